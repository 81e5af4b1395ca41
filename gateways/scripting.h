// The scripting modules. The host module "scripting" reads a host's scripting section
// (interpreters, script paths, custom environment, CGI, ISAPI and FastCGI settings) and
// decides in its hook routines whether a request is a script and how it runs: as a CGI
// program through the engine's runner, as a FastCGI request (gateways/fcgi.h) or through
// the ISAPI emulation (gateways/isapi.h). It also serves X-Sendfile: a script names a file
// in an "X-Sendfile" response header and the file is sent, from a folder the script path
// allows, instead of the script's output. The server module "scripting_server" owns what
// every host shares: the FastCGI server list, the loaded ISAPI extensions and the
// interpreter table, and runs the task that keeps the minimum of local FastCGI processes.
//
// Hooks: host phase 4 (scripting_handler at 0xffffff, scripting_handler_missing at
// 0x80ffff), 13 (scripting_handler_404 at 0x80ffff), 11 (xsendfile_handler at 0xffffff),
// 12 (xsendfile_static_hook at 0x80ffff). Keys: "scripting" (host level),
// "scripting_server" (server level).
//
// Threads: the records are filled on the start-up thread and only read afterwards; the
// hooks run on connection threads and HTTP/2 workers at once, the pre-spawn task on the
// tasks thread. What changes at run time belongs to gateways/fcgi.h and gateways/isapi.h.
#pragma once

#include <cstdint>

#include "server/module.h"

struct keldon_array;
struct keldon_conf_cursor;
struct keldon_file;
struct keldon_host;
struct keldon_httpd;
struct keldon_ip;
struct keldon_mempool;
struct keldon_object;
struct keldon_request;
struct keldon_string;
struct keldon_strmap;
struct keldon_vector;

// Interpreter types, and the bits of the type the FastCGI client reads.
inline constexpr uint32_t KELDON_SCRIPTING_TYPE_STANDARD = 0;
inline constexpr uint32_t KELDON_SCRIPTING_TYPE_PHP = 1;
inline constexpr uint32_t KELDON_SCRIPTING_TYPE_ACTIVEPERL = 2;
inline constexpr uint32_t KELDON_SCRIPTING_TYPE_ALIAS = 4;
inline constexpr uint32_t KELDON_SCRIPTING_TYPE_PARENT_PATHS = 0x1000;

// Interfaces of an interpreter.
inline constexpr uint32_t KELDON_SCRIPTING_CGI = 0;          // CGI, or ISAPI by the program's extension
inline constexpr uint32_t KELDON_SCRIPTING_FCGI_PIPE = 1;    // FastCGI on local pipes
inline constexpr uint32_t KELDON_SCRIPTING_FCGI_TCP = 2;     // FastCGI on local TCP/IP
inline constexpr uint32_t KELDON_SCRIPTING_FCGI_RPIPE = 3;   // FastCGI on a remote pipe
inline constexpr uint32_t KELDON_SCRIPTING_FCGI_REMOTE = 4;  // FastCGI on remote TCP/IP

// The interpreter id of a program that is the script itself.
inline constexpr uint32_t KELDON_SCRIPTING_NO_INTERPRETER = 0xffffffffu;

// One script path.
struct keldon_scripting_path_rule {
    keldon_string* vpath;           // virtual path pattern
    uint32_t fastcgi;               // executables here are FastCGI programs
    uint32_t pipe;                  // over a local pipe
    uint32_t existing_only;         // only for files that exist and are no folder
    keldon_string* xsendfile_root;  // absolute folder of X-Sendfile files, or null
    uint32_t outputbuffersize;      // response buffer of scripts here; 0 none
};

// One interpreter.
struct keldon_scripting_interpreter {
    keldon_array* exts;        // of strings; "**" stands for every extension
    keldon_string* file;       // program (interfaces 0, 1, 2), or null
    keldon_string* file_ext;   // extension of file ("" for remote interfaces)
    keldon_string* arguments;  // or null
    uint32_t type;
    uint32_t fastcgi;  // interface not 0
    uint32_t pipe;     // interface 1 or 3
    uint32_t updatepaths;
    uint32_t missing_ok;     // "checkexists" "no"
    keldon_ip* remote_addr;  // interface 4, or null
    uint16_t port;
    keldon_string* pipe_name;  // interface 1: pipe base name; 3: remote socket path; or null
    uint32_t id;
    keldon_string* monitoredfile;      // or null
    keldon_string* maxrequestsenvvar;  // or null
};

// A host's data, attached under the host-level key "scripting"; made by init, filled by
// configure, only read afterwards.
struct keldon_scripting_conf {
    keldon_vector* interpreters;  // of keldon_scripting_interpreter, in configuration order
    keldon_vector* paths;         // of keldon_scripting_path_rule, then those interpreters add
    keldon_strmap* environment;   // custom variables
    uint32_t cgi_timeout;         // ms
    keldon_file* cgi_errorfile;   // or null
    uint32_t useshebang;
    uint32_t useregistry;
    keldon_vector* isapi_extensions;  // retained: the server's
    keldon_array* isapi_exts;         // of strings: file name extensions of ISAPI libraries
    keldon_file* isapi_errorfile;
    uint32_t isapi_debuglevel;
    uint32_t fcgi_timeout;    // ms, the idle time-out of processes
    uint32_t fcgi_iotimeout;  // ms
    keldon_file* fcgi_errorfile;
    uint32_t fcgi_debuglevel;
    keldon_array* fcgi_servers;   // retained: the server's
    keldon_vector* interp_table;  // retained: the server's
};

// The server's data, attached under the server-level key "scripting_server".
struct keldon_scripting_server_state {
    keldon_array* fcgi_servers;       // gateways/fcgi.h
    keldon_vector* isapi_extensions;  // gateways/isapi.h
    keldon_vector* interp_table;      // of keldon_fcgi_interp_entry pointers
};

// What keldon_scripting_add_interpreter takes besides the host.
struct keldon_scripting_interpreter_settings {
    const char* file;  // or null
    const char* arguments;
    uint32_t type;
    uint32_t interface;
    uint32_t updatepaths;
    uint32_t missing_ok;
    const char* addr;  // interface 4
    uint32_t port;
    const char* pipe;  // interface 3
    uint32_t maxprocesses, minprocesses, conservativethreshold, conservativetimeout, maxrequests, maxage;
    const char* monitoredfile;      // or null
    uint32_t ordinal;               // of the interpreter in its host, from 0
    const char* maxrequestsenvvar;  // or null
};

extern const keldon_module_def keldon_scripting_module;
extern const keldon_module_def keldon_scripting_server_module;

// ---- descriptor callbacks -------------------------------------------------------------

// Register "scripting" (host level) / "scripting_server" (server level) with the records'
// free routines. 1/0 with the registry's error.
int keldon_scripting_install(keldon_module_registries* registries) noexcept;
int keldon_scripting_server_install(keldon_module_registries* registries) noexcept;
// Host init: an empty record with the defaults (CGI 30 s, FastCGI 120 s idle and 30 s I/O)
// and the server's shared lists. 0 when the server has no record or a list cannot be made.
int keldon_scripting_conf_create(void* host) noexcept;
// Reads the host's scripting section and installs the hooks it needs. A malformed value
// (outside the script paths), an error file that cannot be opened or a bad remote address
// is reported with severity 8 and fails (the host is then not started). 1/0.
int keldon_scripting_configure(void* host, keldon_conf_cursor* cursor) noexcept;
// Host shutdown: the host leaves every FastCGI server.
void keldon_scripting_shutdown(void* host, int32_t restart) noexcept;
// Server init: the three shared lists (and the FastCGI maintenance task). 1/0.
int keldon_scripting_server_create(void* server) noexcept;
// After every host: the pre-spawn task every 5000 ms. 1/0.
int keldon_scripting_server_post_configure(void* server) noexcept;
// Server shutdown: every FastCGI process is stopped.
void keldon_scripting_server_shutdown(void* server, int32_t restart) noexcept;

// The host's record / the server's record (borrowed), or null (the last error kept).
keldon_scripting_conf* keldon_scripting_get(keldon_host* host) noexcept;
keldon_scripting_server_state* keldon_scripting_server_get(keldon_httpd* server) noexcept;

// ---- configuration ----------------------------------------------------------------------

// Adds a script path: type 0 CGI, 1 FastCGI on local pipes, 2 FastCGI on TCP; the
// X-Sendfile root (or null) made absolute against the current folder, without trailing
// "/". 1/0.
int keldon_scripting_add_path(keldon_host* host, const char* vpath, uint32_t type, uint32_t existing_only,
                              const char* xsendfile_root, uint32_t outputbuffersize) noexcept;
// Adds an interpreter (and its entry in the interpreter table when the id is new). The
// index in the host's interpreters, or -1 (EINVAL for a bad remote address).
int32_t keldon_scripting_add_interpreter(keldon_host* host,
                                         const keldon_scripting_interpreter_settings* settings) noexcept;
// Adds an extension to the interpreter; with updatepaths also the script path "/*.ext"
// ("/" for existing files only for "**"). 1/0.
int keldon_scripting_add_extension(keldon_host* host, int32_t index, const char* extension,
                                   int32_t any_missing_ok) noexcept;
// The id of an interpreter: (host number << 16 | ordinal) + 1000.
uint32_t keldon_scripting_interpreter_id(int32_t host_number, uint32_t ordinal) noexcept;

// ---- requests -----------------------------------------------------------------------------

// Decides whether the request is a script and runs it. 1 (not a script here: the phase
// goes on) or 3 (handled: the route set the status and response).
int keldon_scripting_dispatch(keldon_request* request, int second_pass, int missing_file) noexcept;

// The argument vector of a program: the program as one word, then the argument text in
// words (a word opening with a double quote runs to its closing quote; with escaping a
// backslash keeps the byte after it and never ends a word; one leading and one trailing
// double quote go). "%*" and "$*" vanish; a word of nothing else goes. When the text holds
// "%1" (not escaped), "%1" and "$1" become the script path inside their word and nothing is
// appended; otherwise, with append_script, the script path is the last word. A new array of
// new strings in the pool (array flags as given), one reference; null with the pool's
// error.
keldon_array* keldon_interp_build_argv(keldon_mempool* pool, uint32_t array_flags, int append_script,
                                       const char* program, const char* arguments, const char* script,
                                       int escaping) noexcept;

// The variables a script of the type gets: the request's CGI environment with the custom
// variables (null: none) set over it; for PHP-style interpreters PATH_INFO = SCRIPT_NAME
// and PATH_TRANSLATED = SCRIPT_FILENAME. A new list in the request's pool, one reference;
// null with the error of the environment or the list.
keldon_strmap* keldon_scripting_environment(keldon_request* request, const keldon_strmap* custom,
                                            uint32_t type) noexcept;

// The X-Sendfile root of the request's path (borrowed), or null.
const keldon_string* keldon_xsendfile_find_root(keldon_request* request) noexcept;

// ---- hooks --------------------------------------------------------------------------------

// Host phase 4: keldon_scripting_dispatch(request, 0, 0).
int keldon_scripting_handler(void* request, void* unused) noexcept;
// Host phase 4, later: keldon_scripting_dispatch(request, 1, 1).
int keldon_scripting_handler_missing(void* request, void* unused) noexcept;
// Host phase 13: keldon_scripting_dispatch(request, 1, 1) for a request whose status is 404,
// else 1.
int keldon_scripting_handler_404(void* request, void* unused) noexcept;
// Host phase 11: a response with an "X-Sendfile" header on a path with a root sends that
// file instead: 5 once it went (or its error page), 4 with 500 for a name that climbs out
// of the root or is not UTF-8, 4 with 403 for a folder and 404 for a missing file; 1
// without the header or a root.
int keldon_xsendfile_handler(void* request, void* unused) noexcept;
// Host phase 12 (second: the keldon_static_options): on the first call, for a path with an
// X-Sendfile root and a Content-Type set already (by the script), the type is not looked up
// by file name. 1.
int keldon_xsendfile_static_hook(void* request, void* options) noexcept;

// ---- pre-spawn ----------------------------------------------------------------------------

// Every 5 s on the tasks thread: keldon_scripting_fcgi_prespawn for every host of the server.
void keldon_scripting_prespawn_timer(void* server) noexcept;
// Tops up each local FastCGI interpreter of the host to its minprocesses, 200 ms after
// every start and a further 1000 ms after every sixth. The processes started.
uint32_t keldon_scripting_fcgi_prespawn(keldon_host* host) noexcept;
