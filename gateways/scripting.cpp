// The scripting modules: host phases 4 (scripts), 13 (scripts for missing files), 11
// (X-Sendfile) and 12 (the X-Sendfile file's type); keys "scripting" (host level) and
// "scripting_server" (server level).
#include "gateways/scripting.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gateways/fcgi.h"
#include "gateways/isapi.h"
#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/output.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/static.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/detail/conf_read.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/module.h"
#include "server/tasks.h"

using keldon::detail::conf_each_element;
using keldon::detail::conf_in_section;
using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;

namespace {

// Both keys hold -1 until the install callbacks below store the registry's values in them. conf_of
// and state_of find their records through these keys, so installation has to come before a record
// is attached or looked up.
int32_t g_host_key = -1;
int32_t g_server_key = -1;
// Values of the pipe base names of interpreters on local pipes; the start-up thread alone
// counts.
uint32_t g_pipe_counter = 0;

// Pacing of the pre-spawn task: the interval goes to the task scheduler, and the pause and rest
// are milliseconds for keldon_sleep_ms. A pause follows each successful start request, and a rest
// is added after each group of kPrespawnBatch successes.
constexpr uint32_t kPrespawnInterval = 5000;
constexpr int32_t kPrespawnPause = 200;
constexpr int32_t kPrespawnRest = 1000;
constexpr uint32_t kPrespawnBatch = 6;
constexpr int32_t kError = KELDON_SEVERITY_ERROR;

// Callers test the result for null. keldon_scripting_dispatch relies on this even for a null host,
// which it passes on when there is no request.
keldon_scripting_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_scripting_conf>(host, g_host_key);
}

keldon_scripting_server_state* state_of(keldon_httpd* server) noexcept {
    return keldon::detail::record_of<keldon_scripting_server_state>(server, g_server_key);
}

// Serves two callers: the paths vector as its element destructor, and keldon_scripting_add_path
// for a rule that never got into the vector. It must therefore cope with a half-filled rule, such
// as one whose xsendfile_root is null. It releases what the element points to, not the element
// itself.
int path_rule_free(void* element) {
    auto* p = static_cast<keldon_scripting_path_rule*>(element);
    release_all(p->vpath, p->xsendfile_root);
    return 1;
}

// As with path_rule_free, this runs for vector elements and for the stack record of a failed
// keldon_scripting_add_interpreter. A new owned field in the interpreter record has to be added to
// this list, or both routes leak it.
int interpreter_free(void* element) {
    auto* i = static_cast<keldon_scripting_interpreter*>(element);
    release_all(i->exts, i->file, i->file_ext, i->arguments, i->remote_addr, i->pipe_name, i->monitoredfile,
                i->maxrequestsenvvar);
    return 1;
}

// Releases the record's references and then its block. isapi_extensions, fcgi_servers and
// interp_table are references taken by share(), so this gives back the host's share while the
// server record holds its own.
void conf_free(void* value, keldon_object* owner) {
    auto* c = static_cast<keldon_scripting_conf*>(value);
    if (c == nullptr) {
        return;
    }
    release_all(c->interpreters, c->paths, c->environment, c->cgi_errorfile, c->isapi_extensions,
                c->isapi_exts, c->isapi_errorfile, c->fcgi_errorfile, c->fcgi_servers, c->interp_table);
    keldon::detail::free_block(owner, c);
}

void state_free(void* value, keldon_object* owner) {
    auto* s = static_cast<keldon_scripting_server_state*>(value);
    if (s == nullptr) {
        return;
    }
    release_all(s->fcgi_servers, s->isapi_extensions, s->interp_table);
    keldon::detail::free_block(owner, s);
}

// A reference to a list of the server's for a host's record; none without it.
template <class T>
bool share(T* from, T** to) noexcept {
    // A missing source is a success that leaves *to as it was. That is how a host without server
    // state ends up with null lists, which keldon_scripting_dispatch checks before it uses FastCGI
    // or ISAPI.
    if (from == nullptr) {
        return true;
    }
    // The pointer is stored only after the retain succeeds, so a failed share leaves nothing in
    // the record for conf_free to release by mistake.
    if (!keldon_object_retain(from)) {
        return false;
    }
    *to = from;
    return true;
}

// A null result has two meanings: the text was null or empty, or the allocation failed. Callers
// that accept a missing value can use it directly; where the string is required, keldon_string_new
// is called and checked instead.
keldon_string* new_text(keldon_mempool* pool, const char* text) noexcept {
    return text != nullptr && *text != '\0' ? keldon_string_new(pool, kModuleDataFlags, text) : nullptr;
}

bool is_empty(const keldon_string* s) noexcept {
    return keldon_string_length(s) == 0;
}

// Turns an unset or empty string into a null pointer, for call fields where "not configured" is
// told apart from text.
const char* cstr_or_null(const keldon_string* s) noexcept {
    return is_empty(s) ? nullptr : keldon_string_cstr(s);
}

template <class T>
T* element(keldon_vector* v, uint32_t i) noexcept {
    return static_cast<T*>(keldon_vector_get(v, i));
}

// path_match_prefix over a rule's pattern: wildcards must match the whole path, a plain
// pattern the path and what lies below it; both ignore case.
bool vpath_matches(const keldon_string* pattern, const keldon_string* path) noexcept {
    // A mismatch is an ordinary outcome while rules are being searched, so the keeper guards the
    // caller's error state. The match function reports a match as 0, and its first parameter is
    // not const, hence the cast.
    error_keeper keep;
    return keldon_path_match_prefix(const_cast<keldon_string*>(pattern), path, KELDON_PATH_MATCH_FLAGS) == 0;
}

bool text_in(const keldon_array* list, const keldon_string* text) noexcept {
    for (uint32_t i = 0, n = keldon_array_count(list); i < n; ++i) {
        auto* item = static_cast<const keldon_string*>(keldon_array_get(list, i));
        if (keldon_string_compare_string(item, text, KELDON_CMP_NOCASE) == 0) {
            return true;
        }
    }
    return false;
}

// An extension the interpreter takes: "**" (exactly), or a pattern that matches it.
bool takes_extension(const keldon_scripting_interpreter* in, const keldon_string* extension) noexcept {
    for (uint32_t i = 0, n = keldon_array_count(in->exts); i < n; ++i) {
        auto* pattern = static_cast<const keldon_string*>(keldon_array_get(in->exts, i));
        // The first comparison uses no flags, so the pattern "**" is compared as plain text and
        // takes a request without any extension too. Other patterns are compared as wildcards
        // without regard to case, so "php*" takes "PHP5".
        if (keldon_string_compare(pattern, "**", 0) == 0 ||
            keldon_string_compare_string(pattern, extension, KELDON_CMP_WILDCARD | KELDON_CMP_NOCASE) == 0) {
            return true;
        }
    }
    return false;
}

// A file the server may run as a program or load as a library: a regular file its owner
// may execute.
bool runnable(const char* path) noexcept {
    // stat follows symbolic links, so a link is judged by its target. The test reads the owner's
    // execute bit and does not ask whether the current user may execute: mode 0744 passes, mode
    // 0655 does not.
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Opens an error or debug log for appending; a failure is reported at the cursor.
bool open_log(keldon_host* host, keldon_conf_cursor* cursor, keldon_file** slot) {
    std::string path = keldon::detail::conf_text(cursor, "errorfile");
    // No configured log is not an error; the slot keeps its value, and a null log is what the
    // record starts with.
    if (path.empty()) {
        return true;
    }
    auto open = [&] {
        return keldon_file_open_owned(pool_of(host), path.c_str(), KELDON_FILE_APPEND,
                                      KELDON_OBJ_OWN_MUTEX | kModuleDataFlags);
    };
    keldon_file* f = open();
    // The default configuration logs into the log folder, which a fresh root does not
    // have yet when the hosts are configured.
    if (f == nullptr && keldon_error_get() == ENOENT && keldon_make_parent_folders(path.c_str())) {
        f = open();
    }
    if (f == nullptr) {
        keldon_conf_report_last_error(cursor, kError);
        return false;
    }
    // The old log is released only once the new one is open, so a failed open leaves the slot
    // usable. The slot then owns the new file.
    release_all(*slot);
    *slot = f;
    return true;
}

// ---- configure --------------------------------------------------------------------------

bool read_paths(keldon_host* host, keldon_conf_cursor* cursor, bool* xsendfile) {
    return conf_in_section(cursor, "paths", [&] {
        return conf_each_element(cursor, "path", [&] {
            keldon_string* vpath = nullptr;
            keldon_string* root = nullptr;
            uint32_t type = 0;
            uint32_t buffer = 0;
            int32_t on = 0;
            // The chain stops at the first getter that fails, but strings read before that are
            // already allocated. The two holders are therefore set up before the result is tested,
            // so they cover every way out.
            bool good = keldon_conf_get_vpath(cursor, "vpath", &vpath, nullptr) &&
                        keldon_conf_get_string(cursor, "xsendfilepath", &root, nullptr) &&
                        keldon_conf_get_uint(cursor, "type", &type, 0, kError) &&
                        keldon_conf_get_bool(cursor, "xsendfile", &on, 0, kError) &&
                        keldon_conf_get_uint(cursor, "outputbuffersize", &buffer, 0, kError);
            held<keldon_string> hold_vpath(vpath);
            held<keldon_string> hold_root(root);
            if (!good || is_empty(vpath)) {
                return true;  // a path without its virtual path, or with a bad value, is left out
            }
            // X-Sendfile needs both the switch and a folder; either alone gives a rule without a
            // root. The out flag gathers this over all paths, and configure registers the
            // X-Sendfile hooks only if at least one path has a root.
            const char* sendfile = on && !is_empty(root) ? keldon_string_cstr(root) : nullptr;
            *xsendfile = *xsendfile || sendfile != nullptr;
            return keldon_scripting_add_path(host, keldon_string_cstr(vpath), type, 0, sendfile, buffer) == 1;
        });
    });
}

bool read_environment(keldon_scripting_conf* c, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "environment", [&] {
        return conf_each_element(cursor, "var", [&] {
            std::string name = keldon::detail::conf_text(cursor, "name");
            if (name.empty()) {
                return true;
            }
            std::string value = keldon::detail::conf_text(cursor, "value");
            // Setting by name means that a variable listed twice ends with its last value. The
            // finished map is laid over the request's own variables in
            // keldon_scripting_environment.
            return keldon_strmap_set(c->environment, name.c_str(), value.c_str()) == 1;
        });
    });
}

// One interpreter element; any_missing_ok grows once an interpreter has "checkexists" "no".
bool read_interpreter(keldon_host* host, keldon_conf_cursor* cursor, uint32_t ordinal,
                      int32_t* any_missing_ok) {
    // Zero-initialised so that fields no getter reaches have a defined value. checkexists starts
    // at 1, so an interpreter is for existing files unless the configuration says otherwise.
    keldon_scripting_interpreter_settings s{};
    int32_t updatepaths = 0;
    int32_t checkexists = 1;
    bool good = keldon_conf_get_uint(cursor, "interface", &s.interface, 0, kError) &&
                keldon_conf_get_uint(cursor, "type", &s.type, 0, kError) &&
                keldon_conf_get_bool(cursor, "updatepaths", &updatepaths, 0, kError) &&
                keldon_conf_get_bool(cursor, "checkexists", &checkexists, 1, kError) &&
                keldon_conf_get_uint(cursor, "maxprocesses", &s.maxprocesses, 0, kError) &&
                keldon_conf_get_uint(cursor, "minprocesses", &s.minprocesses, 0, kError) &&
                keldon_conf_get_uint(cursor, "conservativethreshold", &s.conservativethreshold, 0, kError) &&
                keldon_conf_get_uint(cursor, "maxrequests", &s.maxrequests, 0, kError) &&
                keldon_conf_get_uint(cursor, "maxage", &s.maxage, 0, kError);
    if (!good) {
        return false;
    }
    // The console's page names the polling interval "conservativepollingtimeout".
    const char* interval = keldon_conf_exists(cursor, "conservativetimeout") ? "conservativetimeout"
                                                                             : "conservativepollingtimeout";
    if (!keldon_conf_get_uint(cursor, interval, &s.conservativetimeout, 1000, kError)) {
        return false;
    }
    // A remote address needs a real port, so that interface uses the port getter. For the others
    // the port is read as a plain number.
    if (s.interface == KELDON_SCRIPTING_FCGI_REMOTE) {
        if (!keldon_conf_get_port(cursor, "port", &s.port, 0, kError)) {
            return false;
        }
    } else if (!keldon_conf_get_uint(cursor, "port", &s.port, 0, kError)) {
        return false;
    }
    std::string addr = keldon::detail::conf_text(cursor, "addr");
    std::string pipe = keldon::detail::conf_text(cursor, "pipe");
    std::string file = keldon::detail::conf_text(cursor, "file");
    std::string arguments = keldon::detail::conf_text(cursor, "arguments");
    std::string monitored = keldon::detail::conf_text(cursor, "monitoredfile");
    std::string kind = keldon::detail::conf_text(cursor, "maxrequeststype");
    std::string variable;
    // Three cases. "envvar" takes the variable's name from the configuration. "value" leaves the
    // name empty and keeps maxrequests as read. With anything else, including no setting, a file
    // such as "/usr/bin/php-cgi" matches "*php*" and gets the PHP variable, and the PHP constant
    // replaces the maxrequests read above.
    if (kind == "envvar") {
        variable = keldon::detail::conf_text(cursor, "maxrequestsenvvar");
    } else if (kind != "value" && keldon_wildcard_matches("*php*", file.c_str(), 1)) {
        variable = KELDON_FCGI_PHP_REQUESTS_VAR;
        s.maxrequests = KELDON_FCGI_PHP_MAX_REQUESTS;
    }
    // The settings merely point into the local strings above. They must stay alive and unchanged
    // until keldon_scripting_add_interpreter returns.
    s.file = file.c_str();
    s.arguments = arguments.c_str();
    s.updatepaths = updatepaths ? 1 : 0;
    s.missing_ok = checkexists ? 0 : 1;
    s.addr = addr.c_str();
    s.pipe = pipe.c_str();
    s.monitoredfile = monitored.c_str();
    s.ordinal = ordinal;
    s.maxrequestsenvvar = variable.c_str();
    int32_t index = keldon_scripting_add_interpreter(host, &s);
    if (index < 0) {
        // EINVAL is how keldon_scripting_add_interpreter marks an address that did not parse, so
        // this one error gets its own message at the cursor. It depends on the failure path there
        // preserving the error while it cleans up.
        if (keldon_error_get() == EINVAL) {
            keldon_conf_report(cursor, kError, "Bad IP address");
        }
        return false;
    }
    if (s.missing_ok) {
        *any_missing_ok = 1;
    }
    // Extensions are added by index after the interpreter is in the vector, because
    // keldon_scripting_add_extension looks it up there. Empty elements are skipped.
    return conf_each_element(cursor, "ext", [&] {
        std::string ext = keldon::detail::conf_text(cursor, nullptr);
        return ext.empty() || keldon_scripting_add_extension(host, index, ext.c_str(), *any_missing_ok) == 1;
    });
}

// Reads one host's section and registers the hooks it calls for. A disabled module returns success
// before any hook is added, so it costs requests nothing. The steps are chained through ok: the
// first failure skips the remaining sections and the optional hooks, and the caller gets false.
bool configure(keldon_host* host, keldon_scripting_conf* c, keldon_conf_cursor* cursor) {
    int32_t enabled = 0;
    if (!keldon_conf_get_bool(cursor, "enabled", &enabled, 0, kError)) {
        return false;
    }
    if (!enabled) {
        return true;
    }
    if (!keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST, keldon_scripting_handler)) {
        return false;
    }
    bool ok = conf_in_section(cursor, "cgi", [&] {
        int32_t shebang = 0;
        int32_t registry = 0;
        uint32_t timeout = 30;
        bool good = keldon_conf_get_bool(cursor, "useshebang", &shebang, 0, kError) &&
                    keldon_conf_get_bool(cursor, "useregistry", &registry, 0, kError) &&
                    keldon_conf_get_uint(cursor, "timeout", &timeout, 30, kError);
        c->useshebang = shebang ? 1 : 0;
        c->useregistry = registry ? 1 : 0;
        // The configuration counts in seconds and the record in milliseconds, so 30 becomes 30000.
        // The same holds for the two FastCGI timeouts below.
        c->cgi_timeout = timeout * 1000;
        return good && open_log(host, cursor, &c->cgi_errorfile);
    });
    ok = ok && conf_in_section(cursor, "isapi", [&] {
             bool good = conf_each_element(cursor, "ext", [&] {
                 std::string ext = keldon::detail::conf_text(cursor, nullptr);
                 return ext.empty() || keldon::detail::append_copy(c->isapi_exts, ext.c_str()) == 1;
             });
             return good && open_log(host, cursor, &c->isapi_errorfile) &&
                    keldon_conf_get_uint(cursor, "debuglevel", &c->isapi_debuglevel, 0, kError);
         });
    ok = ok && conf_in_section(cursor, "fastcgi", [&] {
             uint32_t timeout = 120;
             uint32_t io = 30;
             bool good = open_log(host, cursor, &c->fcgi_errorfile) &&
                         keldon_conf_get_uint(cursor, "debuglevel", &c->fcgi_debuglevel, 0, kError) &&
                         keldon_conf_get_uint(cursor, "timeout", &timeout, 120, kError) &&
                         keldon_conf_get_uint(cursor, "iotimeout", &io, 30, kError);
             c->fcgi_timeout = timeout * 1000;
             c->fcgi_iotimeout = io * 1000;
             return good;
         });
    bool xsendfile = false;
    ok = ok && read_paths(host, cursor, &xsendfile) && read_environment(c, cursor);
    int32_t any_missing_ok = 0;
    bool alias_exchange = false;
    ok = ok && conf_in_section(cursor, "interpreters", [&] {
             uint32_t ordinal = 0;
             return conf_each_element(cursor, "interpreter", [&] {
                 // The ordinal rises for each element, and together with the host's number it
                 // forms the interpreter's id. Reordering the elements therefore changes which id
                 // belongs to which interpreter.
                 if (!read_interpreter(host, cursor, ordinal++, &any_missing_ok)) {
                     return false;
                 }
                 // A successful read_interpreter has appended exactly one interpreter, so the last
                 // element is the one just read.
                 auto* in = element<keldon_scripting_interpreter>(c->interpreters,
                                                                  keldon_vector_count(c->interpreters) - 1);
                 alias_exchange = alias_exchange || (in->type & KELDON_SCRIPTING_TYPE_ALIAS) != 0;
                 return true;
             });
         });
    if (!ok) {
        return false;
    }
    // An application's alias changes the host's aliases while it serves.
    if (alias_exchange && !keldon_host_share_aliases(host)) {
        return false;
    }
    // Scripts for missing files get two more chances, registered only if some interpreter allows
    // them: in the handler phase at a later position than the main handler, and in the phase for
    // requests nobody handled. Both lead to the second pass of keldon_scripting_dispatch.
    if (any_missing_ok && (!keldon_host_add_hook(host, KELDON_HPHASE_NO_HANDLER, KELDON_HOOK_MIDDLE,
                                                 keldon_scripting_handler_404) ||
                           !keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_MIDDLE,
                                                 keldon_scripting_handler_missing))) {
        return false;
    }
    // The two hooks belong together. The first replaces the response by the named file; the second
    // keeps the content type that the script has set for it.
    if (xsendfile &&
        (!keldon_host_add_hook(host, KELDON_HPHASE_BEGIN, KELDON_HOOK_FIRST, keldon_xsendfile_handler) ||
         !keldon_host_add_hook(host, KELDON_HPHASE_STATIC_FILE, KELDON_HOOK_MIDDLE,
                               keldon_xsendfile_static_hook))) {
        return false;
    }
    return true;
}

// ---- dispatch -------------------------------------------------------------------------------

struct route {
    // The decision of keldon_scripting_dispatch: how to run the request, with which interpreter,
    // and which path rule let it in.
    enum kind_t : uint8_t { cgi, fastcgi, isapi } kind = cgi;
    const keldon_scripting_interpreter* interpreter = nullptr;  // null: the file is the program
    // Not null once dispatch has passed its rule search. run_fastcgi depends on this when there is
    // no interpreter and the rule has to say whether a pipe is used.
    const keldon_scripting_path_rule* rule = nullptr;
};

// Words of a query without "=": form-decoded, valid UTF-8, split at spaces; none that
// starts with "-", which a program would take for an option.
bool append_query_words(keldon_request* r, keldon_array* args) noexcept {
    // The test looks at the query as sent, before decoding, so "a=b" yields no words while "a%3Db"
    // yields the single word "a=b".
    if (is_empty(r->query) || keldon_string_find_char(r->query, 0, '=', 0) >= 0) {
        return true;
    }
    // Decoding changes the string in place, so it works on a copy and leaves r->query as the
    // client sent it.
    keldon_string* text = keldon_string_new(r->pool, kModuleDataFlags, keldon_string_cstr(r->query));
    if (text == nullptr) {
        return false;
    }
    held<keldon_string> hold(text);
    {
        error_keeper keep;
        // A query that cannot be decoded is not an error for the request: the program simply runs
        // without extra words. The false results of this function are for failed allocations.
        if (!keldon_string_url_decode_form(text) || !keldon_string_is_utf8(text, 0)) {
            return true;
        }
    }
    std::string_view rest{keldon_string_cstr(text), keldon_string_length(text)};
    while (!rest.empty()) {
        // Runs of spaces give empty words, which are dropped. For example "one+-x++two" decodes to
        // "one -x  two" and adds "one" and "two". Without a further space, find returns npos,
        // substr takes the whole rest, and the loop ends.
        size_t sp = rest.find(' ');
        std::string_view word = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        if (word.empty() || word.front() == '-') {
            continue;
        }
        keldon_string* s = keldon_string_new(r->pool, kModuleDataFlags, nullptr);
        // After a successful append the array owns the string. On failure it is still owned here
        // and has to be released.
        if (s == nullptr || !keldon_string_append_bytes(s, word.data(), word.size()) ||
            !keldon_array_append(args, s)) {
            release_all(s);
            return false;
        }
    }
    return true;
}

void run_cgi(keldon_request* r, const keldon_scripting_conf* c, const char* program,
             const route& how) noexcept {
    // Without an interpreter the file itself is the program, and it gets the standard set of
    // variables.
    const uint32_t type = how.interpreter != nullptr ? how.interpreter->type : KELDON_SCRIPTING_TYPE_STANDARD;
    keldon_strmap* env = keldon_scripting_environment(r, c->environment, type);
    if (env == nullptr) {
        keldon_request_set_status(r, 500);
        return;
    }
    held<keldon_strmap> hold_env(env);
    keldon_array* args = nullptr;
    if (how.interpreter != nullptr) {
        // A PHP interpreter gets an empty script word, because keldon_scripting_environment gives
        // it the script's path in PATH_TRANSLATED. Other types get the file name alone, which fits
        // the file's directory being passed to keldon_cgi_run below.
        const char* script = type == KELDON_SCRIPTING_TYPE_PHP ? "" : keldon_string_cstr(r->file_name);
        args = keldon_interp_build_argv(r->pool, kModuleDataFlags, 1, program,
                                        keldon_string_cstr(how.interpreter->arguments), script, 1);
    } else {
        // The program is the requested file, so no script is appended and there are no configured
        // arguments. Query words can follow it, as plain CGI allows.
        args = keldon_interp_build_argv(r->pool, kModuleDataFlags, 0, program, nullptr, "", 0);
        if (args != nullptr && !append_query_words(r, args)) {
            // Dropping the half-filled list and setting null lets the check below answer both
            // kinds of failure with 500.
            release_all(args);
            args = nullptr;
        }
    }
    if (args == nullptr) {
        keldon_request_set_status(r, 500);
        return;
    }
    held<keldon_array> hold_args(args);
    keldon_cgi_run(r, args, env, keldon_string_cstr(r->file_directory), c->cgi_errorfile, 0, c->cgi_timeout);
}

void run_fastcgi(keldon_request* r, keldon_scripting_conf* c, const char* program,
                 const route& how) noexcept {
    const keldon_scripting_interpreter* in = how.interpreter;
    // Every field not set here stays zero or null. keldon_scripting_fcgi_prespawn fills the same
    // structure without a request, so a setting added here usually has to be added there as well.
    keldon_fcgi_call call{};
    call.request = r;
    call.host = keldon_request_host(r);
    call.servers = c->fcgi_servers;
    call.interp_table = c->interp_table;
    call.program = program;
    call.arguments = in != nullptr ? keldon_string_cstr(in->arguments) : nullptr;
    call.type = in != nullptr ? in->type : 0;
    call.environment = c->environment;
    call.timeout_ms = c->fcgi_timeout;
    call.debuglevel = c->fcgi_debuglevel;
    call.log = c->fcgi_errorfile;
    // The interpreter decides between pipe and address if there is one; otherwise the path rule
    // does, where type 1 means a pipe.
    call.pipe = in != nullptr ? static_cast<int32_t>(in->pipe) : static_cast<int32_t>(how.rule->pipe);
    call.remote_addr = in != nullptr ? in->remote_addr : nullptr;
    call.port = in != nullptr ? in->port : 0;
    call.pipe_name = in != nullptr && in->pipe_name != nullptr ? keldon_string_cstr(in->pipe_name) : "";
    // A program that runs without an interpreter has no entry in the interpreter table, and the
    // reserved id says so.
    call.interp_id = in != nullptr ? in->id : KELDON_SCRIPTING_NO_INTERPRETER;
    call.io_timeout_ms = c->fcgi_iotimeout;
    call.monitoredfile = in != nullptr ? cstr_or_null(in->monitoredfile) : nullptr;
    call.maxrequestsenvvar = in != nullptr ? cstr_or_null(in->maxrequestsenvvar) : nullptr;
    // The second argument reports whether a process was started. Only the pre-spawn code needs
    // that, so a request passes null.
    keldon_fcgi_handle_request(&call, nullptr);
}

// The X-Sendfile file's path under the root: "/" in front, percent-decoded, valid UTF-8
// without NUL, "\" as "/", dot segments resolved; false when it climbs out.
bool xsendfile_path(keldon_request* r, const keldon_string* value, keldon_string* out) noexcept {
    error_keeper keep;
    // The checks come after decoding, so that encoded bytes are judged by what they stand for. A
    // value "a%00b" becomes four bytes including the leading slash, but strlen stops after two,
    // and the mismatch rejects it. An empty value becomes "/".
    if (!keldon_string_set(out, keldon_string_cstr(value)[0] == '/' ? "" : "/") ||
        !keldon_string_append_string(out, value) || !keldon_string_url_decode(out) ||
        !keldon_string_is_utf8(out, 0) || std::strlen(keldon_string_cstr(out)) != keldon_string_length(out)) {
        return false;
    }
    // Must come before the dot segments are resolved, or a segment written with backslashes would
    // not be seen as one. With both steps "docs\..\a.pdf" ends as "/a.pdf".
    keldon_string_replace_char(out, '\\', '/');
    (void)r;
    return keldon_path_normalize(out) == 1;
}

}  // namespace

// ---- descriptor callbacks --------------------------------------------------------------------

int keldon_scripting_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "scripting",
                                       conf_free, &g_host_key);
}

int keldon_scripting_server_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::server_registry,
                                       "scripting_server", state_free, &g_server_key);
}

int keldon_scripting_server_create(void* server) noexcept {
    return keldon::detail::attach_pool_record<keldon_scripting_server_state>(
        server, g_server_key, state_free, [](keldon_scripting_server_state* s, keldon_mempool* pool) {
            // Builds the lists that all hosts of the server share. The FastCGI servers are created
            // last and only if the other two exist, so a non-null fcgi_servers proves that the
            // whole record is complete.
            s->isapi_extensions = keldon_isapi_list_create(pool);
            s->interp_table = keldon_fcgi_interp_table_create(pool);
            s->fcgi_servers = s->isapi_extensions != nullptr && s->interp_table != nullptr
                                  ? keldon_fcgi_servers_create(pool)
                                  : nullptr;
            return s->fcgi_servers != nullptr;
        });
}

int keldon_scripting_server_post_configure(void* server) noexcept {
    // Runs once the configuration is read, so that the timer finds the interpreters. The server
    // pointer is handed back to the timer function as its argument.
    return keldon_tasks_add(keldon_scripting_prespawn_timer, server, kPrespawnInterval);
}

void keldon_scripting_server_shutdown(void* server, int32_t /*restart*/) noexcept {
    if (keldon_scripting_server_state* s = state_of(static_cast<keldon_httpd*>(server))) {
        // Stops the FastCGI side for the whole server; a single host is taken out by
        // keldon_scripting_shutdown.
        keldon_fcgi_shutdown(s->fcgi_servers);
    }
}

int keldon_scripting_conf_create(void* host) noexcept {
    keldon_host* h = static_cast<keldon_host*>(host);
    keldon_scripting_server_state none{};
    keldon_scripting_server_state* state = nullptr;
    if (h != nullptr) {
        error_keeper keep;
        keldon_httpd* server = h->server;
        state = server != nullptr ? state_of(server) : nullptr;
    }
    // A host read without the server's modules (a configuration check) runs CGI scripts
    // only: FastCGI and ISAPI need the server's lists.
    if (state == nullptr) {
        state = &none;
    }
    return keldon::detail::attach_pool_record<keldon_scripting_conf>(
        host, g_host_key, conf_free, [state](keldon_scripting_conf* c, keldon_mempool* pool) {
            c->interpreters = keldon_vector_new(pool, kModuleDataFlags, sizeof(keldon_scripting_interpreter),
                                                interpreter_free, nullptr);
            c->paths = keldon_vector_new(pool, kModuleDataFlags, sizeof(keldon_scripting_path_rule),
                                         path_rule_free, nullptr);
            c->environment = keldon_strmap_new(pool, kModuleDataFlags, 0);
            c->isapi_exts = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
            // Defaults in milliseconds. They match those of the getters in configure and stay in
            // force if a section is absent, because its reader then does not run.
            c->cgi_timeout = 30000;
            c->fcgi_timeout = 120000;
            c->fcgi_iotimeout = 30000;
            // The chain stops at the first failed share. References already taken sit in the
            // record, where conf_free releases them.
            bool shared = share(state->isapi_extensions, &c->isapi_extensions) &&
                          share(state->fcgi_servers, &c->fcgi_servers) &&
                          share(state->interp_table, &c->interp_table);
            return shared && c->interpreters != nullptr && c->paths != nullptr && c->environment != nullptr &&
                   c->isapi_exts != nullptr;
        });
}

int keldon_scripting_configure(void* host, keldon_conf_cursor* cursor) noexcept {
    keldon_host* h = static_cast<keldon_host*>(host);
    keldon_scripting_conf* c = conf_of(h);
    if (c == nullptr || cursor == nullptr) {
        return fail(c == nullptr ? ENOENT : EINVAL);
    }
    // Reading the configuration builds std::string values, which can throw. The function is
    // noexcept, so an exception that got out would end the process; running out of memory becomes
    // an ENOMEM failure instead.
    try {
        return configure(h, c, cursor) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

void keldon_scripting_shutdown(void* host, int32_t /*restart*/) noexcept {
    keldon_host* h = static_cast<keldon_host*>(host);
    if (keldon_scripting_conf* c = conf_of(h)) {
        // The list of FastCGI servers belongs to the whole server and can outlive this host, so
        // the host has to be taken out of it while its pointer is still valid.
        keldon_fcgi_remove_host(c->fcgi_servers, h);
    }
}

keldon_scripting_conf* keldon_scripting_get(keldon_host* host) noexcept {
    return conf_of(host);
}

keldon_scripting_server_state* keldon_scripting_server_get(keldon_httpd* server) noexcept {
    return state_of(server);
}

// ---- configuration ----------------------------------------------------------------------------

int keldon_scripting_add_path(keldon_host* host, const char* vpath, uint32_t type, uint32_t existing_only,
                              const char* xsendfile_root, uint32_t outputbuffersize) noexcept {
    keldon_scripting_conf* c = conf_of(host);
    if (c == nullptr || vpath == nullptr) {
        return fail(c == nullptr ? ENOENT : EINVAL);
    }
    keldon_mempool* pool = pool_of(host);
    keldon_scripting_path_rule rule{};
    rule.vpath = keldon_string_new(pool, kModuleDataFlags, vpath);
    // Type 0 is CGI, 1 is FastCGI over a pipe, and any other number is FastCGI without a pipe.
    rule.fastcgi = type != 0 ? 1 : 0;
    rule.pipe = type == 1 ? 1 : 0;
    rule.existing_only = existing_only ? 1 : 0;
    rule.outputbuffersize = outputbuffersize;
    bool ok = rule.vpath != nullptr;
    if (ok && xsendfile_root != nullptr) {
        rule.xsendfile_root = keldon_string_new(pool, kModuleDataFlags, nullptr);
        ok = rule.xsendfile_root != nullptr && keldon_make_absolute_path(xsendfile_root, rule.xsendfile_root);
        // The path made by xsendfile_path begins with "/", so the root must not end with one:
        // "/srv/files//" is cut to "/srv/files". The length test keeps the root "/" from becoming
        // empty.
        while (ok && keldon_string_length(rule.xsendfile_root) > 1 &&
               keldon_string_cstr(rule.xsendfile_root)[keldon_string_length(rule.xsendfile_root) - 1] ==
                   '/') {
            keldon_string_set_length(rule.xsendfile_root, keldon_string_length(rule.xsendfile_root) - 1);
        }
    }
    // A successful append hands the rule's strings to the vector. If it fails they still belong to
    // this function, and the keeper holds on to the error that caused the failure while they are
    // released.
    if (!ok || !keldon_vector_append(c->paths, &rule)) {
        error_keeper keep;
        path_rule_free(&rule);
        return 0;
    }
    return 1;
}

// Puts the host's number above the lower 16 bits and the ordinal in them, then shifts the result
// by 1000. Host 2 with ordinal 3 gives 131075 + 1000 = 132075. Ordinals must stay below 65536 for
// the ids of different hosts to remain apart.
uint32_t keldon_scripting_interpreter_id(int32_t host_number, uint32_t ordinal) noexcept {
    return ((static_cast<uint32_t>(host_number) << 16) | ordinal) + 1000;
}

int32_t keldon_scripting_add_interpreter(keldon_host* host,
                                         const keldon_scripting_interpreter_settings* settings) noexcept {
    keldon_scripting_conf* c = conf_of(host);
    if (c == nullptr || settings == nullptr) {
        return keldon::detail::fail_index(c == nullptr ? ENOENT : EINVAL);
    }
    const keldon_scripting_interpreter_settings& s = *settings;
    keldon_mempool* pool = pool_of(host);
    keldon_scripting_interpreter in{};
    in.id = keldon_scripting_interpreter_id(keldon_hostid_get_number(host), s.ordinal);
    // The table is shared by the server's hosts. An entry that already has this id is kept with
    // its present limits, and a host without server state has no table, so its interpreters get no
    // limits entry.
    if (c->interp_table != nullptr && keldon_fcgi_find_interpreter(c->interp_table, in.id) == nullptr) {
        keldon_fcgi_interp_entry limits{};
        limits.maxprocesses = s.maxprocesses;
        limits.minprocesses = s.minprocesses;
        limits.conservativethreshold = s.conservativethreshold;
        limits.conservativetimeout = s.conservativetimeout;
        limits.maxrequests = s.maxrequests;
        limits.maxage = s.maxage;
        limits.id = in.id;
        if (keldon_fcgi_add_interpreter(c->interp_table, &limits) == nullptr) {
            // A plain return is enough here, because the record does not own anything yet. From
            // the allocations below onwards, failures have to go through interpreter_free.
            return -1;
        }
    }
    in.type = s.type;
    in.fastcgi = s.interface != KELDON_SCRIPTING_CGI ? 1 : 0;
    in.pipe = s.interface == KELDON_SCRIPTING_FCGI_PIPE || s.interface == KELDON_SCRIPTING_FCGI_RPIPE ? 1 : 0;
    in.updatepaths = s.updatepaths;
    in.missing_ok = s.missing_ok;
    in.port = static_cast<uint16_t>(s.port);
    in.exts = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    // file_ext exists for every interpreter, empty where no local file is set, so that dispatch
    // can compare it with the ISAPI extensions without a null check.
    in.file_ext = keldon_string_new(pool, kModuleDataFlags, "");
    in.monitoredfile = new_text(pool, s.monitoredfile);
    in.maxrequestsenvvar = new_text(pool, s.maxrequestsenvvar);
    // Only the required objects are checked. monitoredfile and maxrequestsenvvar may be null,
    // since that is what new_text returns for a setting that was left empty.
    bool ok = in.exts != nullptr && in.file_ext != nullptr;
    if (ok && s.interface == KELDON_SCRIPTING_FCGI_PIPE) {
        // An interpreter on a local pipe needs a base name of its own; the rising counter keeps
        // two of them in this process from sharing one. Unlike the remote interfaces, it also goes
        // through the last branch below for its file and arguments.
        in.pipe_name =
            keldon_string_new(pool, kModuleDataFlags, keldon_fcgi_pipe_name(g_pipe_counter++).c_str());
        ok = in.pipe_name != nullptr;
    }
    if (ok && s.interface == KELDON_SCRIPTING_FCGI_REMOTE) {
        in.remote_addr = keldon_ip_new(pool, kModuleDataFlags);
        if (in.remote_addr == nullptr) {
            ok = false;
        } else if (s.addr == nullptr || !keldon_ip_parse(in.remote_addr, s.addr)) {
            // Sets the error that read_interpreter turns into its message about the address. A
            // missing address is treated like one that does not parse.
            keldon_error_set(EINVAL);
            ok = false;
        }
    } else if (ok && s.interface == KELDON_SCRIPTING_FCGI_RPIPE) {
        // A remote pipe is reached by its configured name. Like a remote address, it has no
        // program to start here, so file and arguments stay unset.
        in.pipe_name = new_text(pool, s.pipe);
    } else if (ok) {
        in.file = new_text(pool, s.file);
        in.arguments = new_text(pool, s.arguments);
        if (in.file != nullptr) {
            // Only the extension is wanted, and the other parts are passed as null. Dispatch uses
            // it to see whether the interpreter is itself an ISAPI library.
            ok = keldon_path_split(in.file, nullptr, nullptr, nullptr, in.file_ext);
        }
    }
    if (!ok || !keldon_vector_append(c->interpreters, &in)) {
        // The keeper has to be in place before the release, because read_interpreter reads the
        // error code after this returns -1.
        error_keeper keep;
        interpreter_free(&in);
        return -1;
    }
    // The new interpreter is the last element, and its index is what
    // keldon_scripting_add_extension expects.
    return static_cast<int32_t>(keldon_vector_count(c->interpreters) - 1);
}

int keldon_scripting_add_extension(keldon_host* host, int32_t index, const char* extension,
                                   int32_t /*any_missing_ok*/) noexcept {
    keldon_scripting_conf* c = conf_of(host);
    if (c == nullptr || extension == nullptr || index < 0) {
        return fail(c == nullptr ? ENOENT : EINVAL);
    }
    auto* in = element<keldon_scripting_interpreter>(c->interpreters, static_cast<uint32_t>(index));
    if (in == nullptr || !keldon::detail::append_copy(in->exts, extension)) {
        return 0;
    }
    // Dispatch first needs a matching path rule and only then looks for an interpreter. With
    // updatepaths the rule is added here, so the administrator need not list a path for the
    // extension as well.
    if (!in->updatepaths) {
        return 1;
    }
    if (std::strcmp(extension, "**") == 0) {
        // An interpreter for everything opens the whole host, but with existing_only set, so that
        // the first pass leaves directories alone.
        return keldon_scripting_add_path(host, "/", 0, 1, nullptr, 0);
    }
    std::string vpath = std::string("/*.") + extension;
    return keldon_scripting_add_path(host, vpath.c_str(), 0, 0, nullptr, 0);
}

// ---- requests -------------------------------------------------------------------------------

int keldon_scripting_dispatch(keldon_request* request, int second_pass, int missing_file) noexcept {
    // Works in three steps: find a path rule that allows scripts, choose an interpreter or the
    // file itself, and run it by the chosen interface. Up to the point where the response is first
    // touched, each way out returns CONTINUE and leaves the request to other hooks. After that the
    // result is HANDLED, even for an error.
    keldon_request* r = request;
    keldon_host* host = r != nullptr ? keldon_request_host(r) : nullptr;
    keldon_scripting_conf* c = conf_of(host);
    if (c == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(r));
    if (path.p == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // A directory does not count as an existing file. This matters for rules with existing_only,
    // such as the "/" rule made for the extension "**".
    const bool file_exists = !missing_file && (r->file_status.flags & KELDON_FILEINFO_DIRECTORY) == 0;
    route how;
    // The first matching rule in the configured order wins. A rule with existing_only is passed
    // over for a directory in the first pass; on the second pass missing_file is set and the rule
    // takes part again.
    for (uint32_t i = 0, n = keldon_vector_count(c->paths); i < n && how.rule == nullptr; ++i) {
        auto* rule = element<keldon_scripting_path_rule>(c->paths, i);
        if (rule->existing_only && !missing_file && !file_exists) {
            continue;
        }
        if (vpath_matches(rule->vpath, path.p)) {
            how.rule = rule;
        }
    }
    // No interpreter is considered without a rule, even if the extension would fit.
    if (how.rule == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    for (uint32_t i = 0, n = keldon_vector_count(c->interpreters); i < n && how.interpreter == nullptr; ++i) {
        auto* in = element<keldon_scripting_interpreter>(c->interpreters, i);
        // The first pass takes any interpreter whose extension fits. The second takes only those
        // with "checkexists" "no", since their program can deal with a script that is not there.
        if ((!second_pass || (in->missing_ok && missing_file)) && takes_extension(in, r->file_extension)) {
            how.interpreter = in;
        }
    }
    const char* program = nullptr;
    uint32_t type = KELDON_SCRIPTING_TYPE_STANDARD;
    if (how.interpreter != nullptr) {
        program = keldon_string_cstr(how.interpreter->file);
        type = how.interpreter->type;
        // The kind follows the interpreter, not the path rule. An interpreter file with an ISAPI
        // extension is loaded as a library whatever its interface says; otherwise its own FastCGI
        // flag decides.
        how.kind = text_in(c->isapi_exts, how.interpreter->file_ext) ? route::isapi
                   : how.interpreter->fastcgi                        ? route::fastcgi
                                                                     : route::cgi;
    } else {
        // Without an interpreter the file itself would have to run, and on the second pass there
        // is no file to run.
        if (second_pass) {
            return KELDON_HOOK_CONTINUE;
        }
        program = keldon_string_cstr(r->file_path);
        // A program or library runs only where its owner may execute it.
        if (!runnable(program)) {
            return KELDON_HOOK_CONTINUE;
        }
        // Here the rule's FastCGI setting comes before the ISAPI extension, the reverse of the
        // interpreter case above. An ISAPI library is thus loaded directly only under a path of
        // the CGI type.
        how.kind = !how.rule->fastcgi && text_in(c->isapi_exts, r->file_extension) ? route::isapi
                   : how.rule->fastcgi                                             ? route::fastcgi
                                                                                   : route::cgi;
    }
    uint32_t buffer = 0;
    for (uint32_t i = 0, n = keldon_vector_count(c->paths); i < n; ++i) {
        auto* rule = element<keldon_scripting_path_rule>(c->paths, i);
        if (rule->outputbuffersize > buffer && vpath_matches(rule->vpath, path.p)) {
            buffer = rule->outputbuffersize;
        }
    }
    if (buffer != 0) {
        keldon_response_set_buffer_size(r, buffer);
    }
    // The script decides the status, also for a request that came here as a 404.
    keldon_request_set_status(r, 0);
    // A host read without server state has no such lists. The path is meant for scripts, so the
    // answer is 500 rather than the script's source from another handler.
    if ((how.kind == route::isapi && c->isapi_extensions == nullptr) ||
        (how.kind == route::fastcgi && c->fcgi_servers == nullptr)) {
        keldon_request_set_status(r, 500);
        return KELDON_HOOK_HANDLED;
    }
    switch (how.kind) {
        case route::isapi:
            keldon_isapi_handle_request(r, c->isapi_extensions, program, type, c->environment,
                                        c->isapi_debuglevel, c->isapi_errorfile);
            break;
        case route::fastcgi:
            run_fastcgi(r, c, program, how);
            break;
        case route::cgi:
            run_cgi(r, c, program, how);
            break;
    }
    return KELDON_HOOK_HANDLED;
}

// Builds the argument list in two passes. The first splits the arguments into words and remembers
// which characters a backslash made ordinary; the second strips quotes and fills in the script.
// Two passes are needed because "%1" in a late word decides whether the script is appended at all.
// The result belongs to the caller and is null on failure.
keldon_array* keldon_interp_build_argv(keldon_mempool* pool, uint32_t array_flags, int append_script,
                                       const char* program, const char* arguments, const char* script,
                                       int escaping) noexcept {
    keldon_array* args = keldon_array_new(pool, array_flags, keldon_object_release, nullptr);
    if (args == nullptr) {
        return nullptr;
    }
    if (script == nullptr) {
        script = "";
    }
    auto add = [&](const std::string& word) {
        keldon_string* s = keldon_string_new(pool, kModuleDataFlags, nullptr);
        if (s == nullptr || !keldon_string_append_bytes(s, word.data(), word.size()) ||
            !keldon_array_append(args, s)) {
            release_all(s);
            return false;
        }
        return true;
    };
    try {
        bool ok = program == nullptr || add(program);
        std::string text = arguments != nullptr ? arguments : "";
        // One character of a word and whether a backslash made it ordinary.
        struct part {
            char c;
            bool escaped;
        };
        std::vector<std::vector<part>> words;
        for (size_t i = 0; i < text.size();) {
            // Tabs and other control characters separate words just as spaces do.
            if (static_cast<unsigned char>(text[i]) <= ' ') {
                ++i;
                continue;
            }
            std::vector<part> word;
            // A quote opens a quoted word only at the word's start. In the middle it is an
            // ordinary character, and a following space still ends the word.
            const bool quoted = text[i] == '"';
            if (quoted) {
                word.push_back({'"', false});
                ++i;
            }
            while (i < text.size()) {
                char ch = text[i];
                // The backslash is dropped and the next character is marked, so \" does not close
                // a word and \%1 is not a placeholder. A backslash at the very end has nothing to
                // mark and stays as it is. Without escaping, backslashes are plain characters.
                if (escaping && ch == '\\' && i + 1 < text.size()) {
                    word.push_back({text[i + 1], true});
                    i += 2;
                    continue;
                }
                if (quoted ? ch == '"' : static_cast<unsigned char>(ch) <= ' ') {
                    // The closing quote is kept in the word so that the second pass can recognise
                    // and strip it. It also ends the word at once: "a"b becomes the words a and b.
                    if (quoted) {
                        word.push_back({'"', false});
                        ++i;
                    }
                    break;
                }
                word.push_back({ch, false});
                ++i;
            }
            words.push_back(std::move(word));
        }
        // "%1" that no backslash made ordinary places the script; then it is not appended.
        bool placeholder = false;
        // All words are searched before any is written out, because the answer affects how "$1" is
        // treated in earlier words too.
        for (const auto& w : words) {
            for (size_t k = 0; k + 1 < w.size(); ++k) {
                placeholder =
                    placeholder || (w[k].c == '%' && !w[k].escaped && w[k + 1].c == '1' && !w[k + 1].escaped);
            }
        }
        for (auto& w : words) {
            bool quotes = false;
            // Quotes made ordinary by a backslash are kept. The flag remembers that a quote was
            // removed, so that "" still yields an empty argument instead of vanishing.
            if (!w.empty() && w.front().c == '"' && !w.front().escaped) {
                w.erase(w.begin());
                quotes = true;
            }
            if (!w.empty() && w.back().c == '"' && !w.back().escaped) {
                w.pop_back();
                quotes = true;
            }
            std::string out;
            bool literal = quotes;
            for (size_t k = 0; k < w.size(); ++k) {
                const part& p = w[k];
                // A marker is "%" or "$" followed by an unescaped character. "%*" and "$*" are
                // removed. "%1" and "$1" become the script, but "$1" does so only if a "%1" stands
                // somewhere; otherwise it is kept as text and the script is appended.
                bool marker =
                    !p.escaped && (p.c == '%' || p.c == '$') && k + 1 < w.size() && !w[k + 1].escaped;
                if (marker && w[k + 1].c == '*') {
                    ++k;
                    continue;
                }
                if (marker && w[k + 1].c == '1' && placeholder) {
                    // literal is left alone here, so an unquoted "%1" with an empty script
                    // disappears instead of becoming an empty argument.
                    out += script;
                    ++k;
                    continue;
                }
                if (!escaping && p.escaped) {
                    out += '\\';
                }
                out += p.c;
                literal = true;
            }
            if (out.empty() && !literal) {
                continue;  // nothing but placeholders that vanished
            }
            ok = ok && add(out);
        }
        // With program "php", arguments "-q" and script "/w/a.php" the list is php, -q, /w/a.php.
        // With the arguments "%1 -q" the script moves to the front and is not added again.
        if (ok && append_script && !placeholder) {
            ok = add(script);
        }
        if (!ok) {
            error_keeper keep;
            keldon_object_release(args);
            return nullptr;
        }
        return args;
    } catch (const std::bad_alloc&) {
        // No exception may leave a noexcept function, and the list is still owned here, so it is
        // released before ENOMEM is reported.
        keldon_object_release(args);
        return keldon::detail::fail_null<keldon_array>(ENOMEM);
    }
}

keldon_strmap* keldon_scripting_environment(keldon_request* request, const keldon_strmap* custom,
                                            uint32_t type) noexcept {
    keldon_strmap* base = keldon_request_cgi_environment(request);
    if (base == nullptr) {
        return nullptr;
    }
    // The variables go into a new map, so neither the request's own environment nor the host's
    // configured one is changed by what is added for this run.
    keldon_strmap* env = keldon_strmap_new(request->pool, kModuleDataFlags, 0);
    if (env == nullptr) {
        return nullptr;
    }
    error_keeper keep;
    // The order sets the precedence: the configured variables are set after the request's and
    // replace those of the same name.
    bool ok = keldon_strmap_add_all(env, base) && keldon_strmap_set_all(env, custom);
    if (ok && type == KELDON_SCRIPTING_TYPE_PHP) {
        // Comes after the configured variables and so overrides them for these two names. The
        // values are read from the request's own environment, so a configured SCRIPT_NAME or
        // SCRIPT_FILENAME does not change them.
        ok = keldon_strmap_set(env, "PATH_INFO",
                               keldon_string_cstr(keldon_strmap_get_raw(base, "SCRIPT_NAME"))) &&
             keldon_strmap_set(env, "PATH_TRANSLATED",
                               keldon_string_cstr(keldon_strmap_get_raw(base, "SCRIPT_FILENAME")));
    }
    if (!ok) {
        keldon_object_release(env);
        return nullptr;
    }
    return env;
}

// Matches the rules against the path of the request, not against the file the script names. The
// string returned belongs to the rule, so the caller must not release it.
const keldon_string* keldon_xsendfile_find_root(keldon_request* request) noexcept {
    keldon_scripting_conf* c = request != nullptr ? conf_of(keldon_request_host(request)) : nullptr;
    if (c == nullptr) {
        return nullptr;
    }
    held<keldon_string> path(keldon_request_path(request));
    if (path.p == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0, n = keldon_vector_count(c->paths); i < n; ++i) {
        auto* rule = element<keldon_scripting_path_rule>(c->paths, i);
        // Rules without a root are passed over, so this may settle on a later rule than the one
        // that let the script run.
        if (rule->xsendfile_root != nullptr && vpath_matches(rule->vpath, path.p)) {
            return rule->xsendfile_root;
        }
    }
    return nullptr;
}

// ---- hooks ------------------------------------------------------------------------------------

int keldon_scripting_handler(void* request, void* /*unused*/) noexcept {
    return keldon_scripting_dispatch(static_cast<keldon_request*>(request), 0, 0);
}

int keldon_scripting_handler_missing(void* request, void* /*unused*/) noexcept {
    // Treats the request as a missing file without looking at its status. This also gives a
    // directory, which existing_only rules leave out in the first pass, a second chance with
    // interpreters that allow it.
    return keldon_scripting_dispatch(static_cast<keldon_request*>(request), 1, 1);
}

int keldon_scripting_handler_404(void* request, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    // The phase can see requests with other statuses, and those must keep them: dispatch clears
    // the status as soon as it has found something to run.
    if (r == nullptr || keldon_request_status(r) != 404) {
        return KELDON_HOOK_CONTINUE;
    }
    return keldon_scripting_dispatch(r, 1, 1);
}

// Swaps a script's answer for the file it names in X-Sendfile. Failures before the file is sent
// return RESPOND with an error status. Once a head has gone out the result is ABORT, since no
// second answer can follow it.
int keldon_xsendfile_handler(void* request, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_string* value = nullptr;
    {
        error_keeper keep;
        value = keldon_response_header(r, "X-Sendfile");
    }
    if (value == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> hold_value(value);
    const keldon_string* root = keldon_xsendfile_find_root(r);
    // Without a root for this path the feature is off, and the response goes on with its header
    // untouched.
    if (root == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_string* rest = keldon_string_new(r->pool, kModuleDataFlags, nullptr);
    if (rest == nullptr) {
        keldon_request_set_status(r, 500);
        return KELDON_HOOK_RESPOND;
    }
    held<keldon_string> hold_rest(rest);
    if (!xsendfile_path(r, value, rest)) {
        keldon_request_set_status(r, 500);
        return KELDON_HOOK_RESPOND;
    }
    // These headers describe the body the script would have sent and would be wrong for the file.
    // Content-Type stays on purpose, and keldon_xsendfile_static_hook looks for it.
    for (const char* name : {"X-Sendfile", "Content-Encoding", "Content-Range", "Last-Modified"}) {
        keldon_response_remove_header(r, name);
    }
    // Plain joining is enough: the root has no slash at its end, unless it is "/" itself, and the
    // rest begins with one. "/srv/files" and "/a.pdf" give "/srv/files/a.pdf".
    keldon_string* file = keldon_string_new(r->pool, kModuleDataFlags, keldon_string_cstr(root));
    if (file == nullptr || !keldon_string_append_string(file, rest)) {
        release_all(file);
        keldon_request_set_status(r, 500);
        return KELDON_HOOK_RESPOND;
    }
    held<keldon_string> hold_file(file);
    if (!keldon_request_set_file_path(r, keldon_string_cstr(file))) {
        return KELDON_HOOK_RESPOND;  // with 403, 404 or 500
    }
    // Setting the path also refreshes file_status, which is why the directory test can come only
    // now.
    if ((r->file_status.flags & KELDON_FILEINFO_DIRECTORY) != 0) {
        keldon_request_set_status(r, 403);
        return KELDON_HOOK_RESPOND;
    }
    // Clears the status the script left, so that the file's own answer decides it.
    keldon_request_set_status(r, 0);
    int sent = keldon_response_send_file(r, nullptr);
    if (sent != KELDON_HOOK_HANDLED) {
        keldon_request_set_status(r, 500);
        if (!keldon_response_headers_sent(r)) {
            return KELDON_HOOK_RESPOND;
        }
    }
    if (!keldon_response_headers_sent(r)) {
        // The file's own answer has no head yet (an error status): it is the error page.
        return KELDON_HOOK_RESPOND;
    }
    return KELDON_HOOK_ABORT;
}

int keldon_xsendfile_static_hook(void* request, void* options) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    auto* o = static_cast<keldon_static_options*>(options);
    // Acts on the first call for a file only.
    if (r == nullptr || o == nullptr || o->second_call != 0) {
        return KELDON_HOOK_CONTINUE;
    }
    error_keeper keep;
    // keldon_xsendfile_handler has removed the X-Sendfile header by now, so the file is recognised
    // by other signs: a content type is already set and the path has a root. Switching off type
    // resolution keeps the script's type from being replaced by one derived from the file.
    if (keldon_response_has_header(r, "Content-Type") == 1 && keldon_xsendfile_find_root(r) != nullptr) {
        o->resolve_type = 0;
    }
    return KELDON_HOOK_CONTINUE;
}

// ---- pre-spawn ---------------------------------------------------------------------------------

void keldon_scripting_prespawn_timer(void* server) noexcept {
    auto* s = static_cast<keldon_httpd*>(server);
    for (uint32_t i = 0;; ++i) {
        keldon_host* host = keldon_httpd_get_host(s, i);
        // The first null host ends the list. The stop request is checked between hosts because
        // starting the processes of one host can take several seconds of pauses.
        if (host == nullptr || keldon_tasks_stop_requested()) {
            return;
        }
        keldon_scripting_fcgi_prespawn(host);
    }
}

uint32_t keldon_scripting_fcgi_prespawn(keldon_host* host) noexcept {
    keldon_scripting_conf* c = conf_of(host);
    if (c == nullptr) {
        return 0;
    }
    uint32_t started_total = 0;
    uint32_t successes = 0;
    for (uint32_t i = 0, n = keldon_vector_count(c->interpreters); i < n; ++i) {
        auto* in = element<keldon_scripting_interpreter>(c->interpreters, i);
        // The limits are kept in the shared table, not in the interpreter record, and the id links
        // the two. Interpreters without a minimum are started by requests as needed.
        keldon_fcgi_interp_entry* entry = keldon_fcgi_find_interpreter(c->interp_table, in->id);
        if (!in->fastcgi || entry == nullptr || entry->minprocesses == 0) {
            continue;
        }
        // The request field stays null, since no client is waiting. The rest must match what
        // run_fastcgi passes for the same interpreter, so that a later request can find the
        // process started here.
        keldon_fcgi_call call{};
        call.host = host;
        call.servers = c->fcgi_servers;
        call.interp_table = c->interp_table;
        call.program = keldon_string_cstr(in->file);
        call.arguments = keldon_string_cstr(in->arguments);
        call.type = in->type;
        call.environment = c->environment;
        call.timeout_ms = c->fcgi_timeout;
        call.debuglevel = c->fcgi_debuglevel;
        call.log = c->fcgi_errorfile;
        call.pipe = static_cast<int32_t>(in->pipe);
        call.remote_addr = in->remote_addr;
        call.port = in->port;
        call.pipe_name = in->pipe_name != nullptr ? keldon_string_cstr(in->pipe_name) : "";
        call.interp_id = in->id;
        call.io_timeout_ms = c->fcgi_iotimeout;
        call.monitoredfile = cstr_or_null(in->monitoredfile);
        call.maxrequestsenvvar = cstr_or_null(in->maxrequestsenvvar);
        // One call is made for each process of the minimum, and a stop request ends the loop
        // early.
        for (uint32_t k = 0; k < entry->minprocesses && !keldon_tasks_stop_requested(); ++k) {
            int started = 0;
            if (!keldon_fcgi_handle_request(&call, &started)) {
                continue;
            }
            // A successful call need not have started a process. Only those that did are counted
            // in the result, while the pauses below follow every success.
            started_total += started ? 1 : 0;
            keldon_sleep_ms(kPrespawnPause);
            // The count runs on across the host's interpreters. Twelve successes take 12 pauses of
            // 200 ms and 2 rests of 1000 ms, 4400 ms in all.
            if (++successes % kPrespawnBatch == 0) {
                keldon_sleep_ms(kPrespawnRest);
            }
        }
    }
    return started_total;
}

// ---- descriptors -------------------------------------------------------------------------------

namespace {

// Both descriptors name the section "scripting". The server module has nothing to read from it and
// just accepts it; the host module does the reading.
int server_configure(void* /*server*/, keldon_conf_cursor* /*cursor*/) noexcept {
    return 1;
}

}  // namespace

// A const object at namespace scope has internal linkage in C++, so extern is needed for other
// sources to see it. The server's record has to exist before the hosts are created, because
// keldon_scripting_conf_create takes its shared lists from it.
extern const keldon_module_def keldon_scripting_server_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "scripting_server",
    .init = keldon_scripting_server_create,
    .install = keldon_scripting_server_install,
    .section = "scripting",
    .configure = server_configure,
    .post_configure = keldon_scripting_server_post_configure,
    .persist = nullptr,
    .shutdown = keldon_scripting_server_shutdown,
};

// The host side has no post_configure step, as its hooks are registered while the section is read
// and pre-spawning is driven by the server module's timer.
extern const keldon_module_def keldon_scripting_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "scripting",
    .init = keldon_scripting_conf_create,
    .install = keldon_scripting_install,
    .section = "scripting",
    .configure = keldon_scripting_configure,
    .post_configure = nullptr,
    .persist = nullptr,
    .shutdown = keldon_scripting_shutdown,
};
