// The CGI side of a request: its CGI environment (built once, extended by host phase 9,
// with per-request custom variables), the runner that starts a program for a request and
// turns its output into the response, the CGI error log line, and the CGI header parser
// that the FastCGI and ISAPI code feed with program output.
//
// Every routine runs on the request's thread. The runner's child shares nothing with the
// server but its pipes: everything it needs is prepared before it is started.
#pragma once

#include <cstdint>

struct keldon_array;
struct keldon_file;
struct keldon_request;
struct keldon_string;
struct keldon_strmap;

// ---- the environment ---------------------------------------------------------------------

// The request's CGI environment (borrowed; it lives in the request's pool until the
// request goes or the cache is dropped). Built on first use: the server and request
// variables, then host phase 9 with the list as second argument (the list is kept only
// when the phase ends with 1 or 3), then the custom variables of the request and of each
// parent whose names are not yet present. Null when building failed (the builder's error)
// or host phase 9 refused it (EPERM).
keldon_strmap* keldon_request_cgi_environment(keldon_request* request) noexcept;
// Drops the cached CGI environment so that it is built again. 1; 0 with EINVAL for null.
int keldon_request_reset_cgi_environment(keldon_request* request) noexcept;
// Sets (replaces or adds) a custom variable of the request; an environment already built
// gets it too. 1/0: EINVAL for null arguments, the list's error.
int keldon_request_set_cgi_variable(keldon_request* request, const char* name, const char* value) noexcept;
// 2 for a request carried by an HTTP/2 stream, 1 otherwise; -1 with EINVAL for null.
int keldon_request_http_version_kind(const keldon_request* request) noexcept;

// Appends the server, connection and request variables to the list (the server process's
// own environment first, so a name it holds may occur twice). 1/0: EINVAL, the list's
// error.
int keldon_cgi_build_environment(keldon_request* request, keldon_strmap* list) noexcept;
// Appends the per-request variables, each name behind the prefix (null: none); scratch is
// the caller's string, used for building names. 1/0: EINVAL, the list's error.
int keldon_cgi_add_request_variables(keldon_request* request, keldon_strmap* list, const char* prefix,
                                     keldon_string* scratch) noexcept;
// Appends prefix (null: none) + name with the value (null: empty), the name built in
// scratch. 1/0: EINVAL, the list's error.
int keldon_cgi_add_variable(keldon_strmap* list, keldon_string* scratch, const char* prefix, const char* name,
                            const char* value) noexcept;

// ---- the runner --------------------------------------------------------------------------

// Seconds a program gets after SIGTERM before it is killed.
inline constexpr int32_t KELDON_CGI_GRACE_SECONDS = 5;

// Runs args[0] (the program; the other strings are its arguments) for the request with
// exactly the entries of env as its environment, in directory (null: the current one),
// its standard error on the error log when given (else the server's). The request body
// is fed to the program's input while its output is read, so neither side can block the
// other. In CGI mode (raw 0) the output's header block sets the status and the response
// headers and the rest becomes the body; a first line "HTTP/..." makes the whole output go
// to the client unchanged. In raw mode the output goes to the client unchanged.
// timeout_ms bounds each wait for output. The outcome is the request's status and
// response: 500 for a program that cannot be started, bad headers, or output that ends
// (or stops coming) before the header block ended; 503 when the program cannot be
// executed; 400 when the body cannot be read. At the end the program gets SIGTERM, and
// SIGKILL when it has not ended after KELDON_CGI_GRACE_SECONDS; the call returns once it
// has ended. Result 1.
int keldon_cgi_run(keldon_request* request, const keldon_array* args, const keldon_strmap* env,
                   const char* directory, keldon_file* error_log, int raw, uint32_t timeout_ms) noexcept;

// Appends each argument followed by one space, an argument holding a space between
// double quotes. 1/0: EINVAL, the string's error (the string is then the caller's to
// clear).
int keldon_cgi_build_command_line(keldon_string* out, const keldon_array* args) noexcept;
// The same into a new string in the calling thread's current pool (one reference for the
// caller); null with the error.
keldon_string* keldon_cgi_command_line(const keldon_array* args) noexcept;

// The log argument of keldon_cgi_log that writes to standard error.
inline keldon_file* const KELDON_CGI_LOG_STDERR = reinterpret_cast<keldon_file*>(intptr_t{-1});

// Writes "[date]\tCGI: [command line]\tURI: uri\t", the formatted message and "\n" (at
// most 1023 bytes in all) to the log: nothing for null, standard error for
// KELDON_CGI_LOG_STDERR. The caller's last error is kept.
void keldon_cgi_log(keldon_request* request, keldon_file* log, const keldon_array* args, const char* format,
                    ...) noexcept __attribute__((format(printf, 4, 5)));

// ---- the header parser -------------------------------------------------------------------

// State of one header block being parsed. The strings are owned by the state.
struct keldon_cgi_state {
    keldon_string* input;         // bytes received and not yet parsed; after the block, the body's start
    keldon_string* line;          // the line being looked at
    int32_t status_line_allowed;  // 1 until the first line
    int32_t nph;                  // 1 when the output began with an "HTTP/" status line
    keldon_string* spare;         // free for the caller
    keldon_string* error;         // the text of the last error
    keldon_request* request;      // borrowed; receives the status and headers
};

// The result of keldon_cgi_parse_headers for a bad line.
inline constexpr int32_t KELDON_CGI_BAD_OUTPUT = 0x20000009;

// Creates the four strings in the request's pool (the current pool without a request);
// status line allowed. 1/0 with the pool's error (nothing is left made).
int keldon_cgi_state_init(keldon_cgi_state* state, keldon_request* request) noexcept;
// Releases the four strings. Null is ignored.
void keldon_cgi_state_free(keldon_cgi_state* state) noexcept;
// Feeds n bytes of program output: 35 (EAGAIN) when the block needs more bytes, 0 when it
// is complete (the status set, 200 when none came, 302 for a 200 with a Location header;
// the bytes after it stay in state->input), -1 when the bytes cannot be stored (the
// string's error), KELDON_CGI_BAD_OUTPUT for a bad line (state->error tells which).
int32_t keldon_cgi_parse_headers(keldon_cgi_state* state, const void* bytes, uint64_t n) noexcept;
