/*
 * Answers a request by running an external program. The variables come from the server's
 * environment, the request and its parents, and are kept on the request once built. A runner
 * object then starts the program and uses one poll loop both to write the body to it and to read
 * its output. That output is either passed on raw or read as header lines followed by a body. A
 * separate parser takes header bytes piece by piece from its caller and shares the line cleaning
 * and status rules with the runner. The runner reports its outcome through the request's status.
 */
#include "http/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/conn.h"
#include "http/detail/scratch.h"
#include "http/h2.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/process.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "runtime/thread.h"

using keldon::detail::fail;
using keldon::detail::fail_null;

using keldon::detail::view;

namespace {

// Strings and lists of a request belong to the request alone.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;
// Pieces of body and of output moved in one step.
constexpr size_t kPiece = 4095;
// Longest header line the runner keeps; the rest of a longer line is dropped.
constexpr size_t kLineMax = 1023;
// Longest CGI error log line, its newline included.
constexpr size_t kLogMax = 1023;

// Accepts null, so cleanup paths need no test of their own. The keeper is there so that a release
// made while handling a failure leaves the last error of that failure in place.
void release_object(void* obj) noexcept {
    if (obj != nullptr) {
        keldon::detail::error_keeper keep;
        keldon_object_release(obj);
    }
}

using temp_string = keldon::detail::scratch_string;

// ---- the environment ---------------------------------------------------------------------

// Appends prefix + name with the value; sticky failure so a long list of variables reads
// as a list.
class adder {
public:
    // The list, scratch string and prefix are borrowed and must outlive the object. Each add
    // overwrites the scratch string with the full name, so a value must never be that same string.
    adder(keldon_strmap* list, keldon_string* scratch, const char* prefix) noexcept
        : list_(list), scratch_(scratch), prefix_(prefix) {}
    void add(const char* name, const char* value) noexcept {
        // The short circuit means that after one failure no later variable is attempted. Callers
        // can therefore make a long run of calls and test ok() once at its end.
        ok_ = ok_ && keldon_cgi_add_variable(list_, scratch_, prefix_, name, value);
    }
    void add(const char* name, const keldon_string* value) noexcept { add(name, keldon_string_cstr(value)); }
    void add_number(const char* name, uint64_t n) noexcept {
        // The largest 64-bit value has 20 digits, so 24 bytes leave room for it and the
        // terminator.
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIu64, n);
        add(name, text);
    }
    bool ok() const noexcept { return ok_; }
    void failed() noexcept { ok_ = false; }

private:
    keldon_strmap* list_;
    keldon_string* scratch_;
    const char* prefix_;
    bool ok_ = true;
};

bool is_empty(const keldon_string* s) noexcept {
    return keldon_string_length(s) == 0;
}

// A request header's value (borrowed), or null.
keldon_string* header_of(const keldon_request* r, const char* name) noexcept {
    // A missing header is an ordinary answer here, so the lookup must not disturb the caller's
    // last error.
    keldon::detail::error_keeper keep;
    return keldon_strmap_get_raw(r->headers, name);
}

// "HTTP_" + the name with "-" as "_" and a-z in upper case.
bool http_name(keldon_string* out, const keldon_string* name) noexcept {
    // Set replaces the old text, which lets the caller reuse one string for header after header.
    if (!keldon_string_set(out, "HTTP_")) {
        return false;
    }
    for (char c : view(name)) {
        // "X-Forwarded-For" becomes "HTTP_X_FORWARDED_FOR"; digits and other bytes pass unchanged.
        char d = c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (!keldon_string_append_bytes(out, &d, 1)) {
            return false;
        }
    }
    return true;
}

// The request headers as HTTP_ variables, ALL_HTTP and ALL_RAW. A Proxy header is no
// variable of its own, so it cannot pose as the HTTP_PROXY setting of the program.
bool add_header_variables(keldon_request* r, adder& a, keldon_request* owner) noexcept {
    temp_string name(owner);
    temp_string all_http(owner);
    temp_string all_raw(owner);
    if (!name || !all_http || !all_raw) {
        return false;
    }
    uint32_t n = keldon_strmap_count(r->headers);
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(r->headers->entries, i));
        if (e == nullptr || is_empty(e->name)) {
            continue;
        }
        // The name is built before the Proxy test because ALL_HTTP lists that header too, under
        // its HTTP_ name.
        if (!http_name(name.get(), e->name)) {
            return false;
        }
        // A header with an empty value gets no variable but still appears in both lists below.
        if (!is_empty(e->value) && strcasecmp(keldon_string_cstr(e->name), "proxy") != 0) {
            a.add(keldon_string_cstr(name.get()), e->value);
        }
        bool ok = keldon_string_append_string(all_http.get(), name.get()) &&
                  keldon_string_append(all_http.get(), ": ") &&
                  keldon_string_append_string(all_http.get(), e->value) &&
                  keldon_string_append(all_http.get(), "\n") &&
                  keldon_string_append_string(all_raw.get(), e->name) &&
                  keldon_string_append(all_raw.get(), ": ") &&
                  keldon_string_append_string(all_raw.get(), e->value) &&
                  keldon_string_append(all_raw.get(), "\n");
        if (!ok) {
            return false;
        }
    }
    a.add("ALL_HTTP", all_http.get());
    a.add("ALL_RAW", all_raw.get());
    return a.ok();
}

// Null for a request without a host, so callers have to test the result or hand it on as it is.
const keldon_string* absolute_root(keldon_request* r) noexcept {
    return r->host != nullptr ? r->host->absolute_root : nullptr;
}

// Runs for the request itself without a prefix and, for a subrequest, again on its parent with
// "REDIRECT_". The same adder goes on to the header variables, so the prefix reaches those as
// well, as in REDIRECT_HTTP_ACCEPT. On failure the list keeps what was added before.
bool add_request_variables(keldon_request* r, keldon_strmap* list, const char* prefix,
                           keldon_string* scratch) noexcept {
    adder a(list, scratch, prefix);
    // These strings are refilled for one variable after another, which relies on the list holding
    // its own copy of a value once it is added.
    temp_string v(r);
    temp_string virt(r);
    temp_string real(r);
    if (!v || !virt || !real) {
        return false;
    }
    const keldon_string* root = absolute_root(r);

    {
        // A path that no alias matches is not a failure: the host's root stands in, under the path
        // "/", and the lookup's error is put back by the keeper.
        keldon::detail::error_keeper keep;
        if (r->host != nullptr && keldon_host_map_alias(r->host, keldon_string_cstr(r->decoded_path), nullptr,
                                                        v.get(), virt.get(), real.get())) {
            a.add("APPL_MD_PATH", virt.get());
            a.add("APPL_PHYSICAL_PATH", real.get());
        } else {
            a.add("APPL_MD_PATH", "/");
            a.add("APPL_PHYSICAL_PATH", root);
        }
    }

    // A redirected request, or one without a request path, reports the URI it first had. Otherwise
    // the URL is put together again from the path and the path info.
    if (r->request_path == nullptr || r->redirect_count > 0) {
        a.add("URL", r->first_uri);
    } else {
        // The encoder appends, which is how the path and the path info join into one text. The
        // string has to be emptied first because the alias lookup may have filled it.
        keldon_string_clear(v.get());
        if (!keldon_string_url_encode(v.get(), r->request_path) ||
            !keldon_string_url_encode(v.get(), r->path_info)) {
            return false;
        }
        a.add("URL", v.get());
    }

    if (keldon_string* host = header_of(r, "Host"); host != nullptr) {
        bool secure = r->host != nullptr && keldon_host_is_secure(r->host) == 1;
        bool ok = keldon_string_set(v.get(), secure ? "https://" : "http://") &&
                  keldon_string_append_string(v.get(), host) &&
                  keldon_string_append_string(v.get(), r->first_uri);
        if (!ok) {
            return false;
        }
        a.add("SCRIPT_URI", v.get());
    }
    a.add("SCRIPT_URL", r->first_uri);

    if (!is_empty(r->path_info)) {
        a.add("PATH_INFO", r->path_info);
        keldon_string_clear(virt.get());
        // Puts a single "/" between root and path info when the latter lacks one: "/srv/www" with
        // "extra/x" and with "/extra/x" both give "/srv/www/extra/x". The result is then made
        // absolute into the other string, since source and target are separate.
        bool ok = keldon_string_set(virt.get(), keldon_string_cstr(root)) &&
                  (keldon_string_cstr(r->path_info)[0] == '/' || keldon_string_append(virt.get(), "/")) &&
                  keldon_string_append_string(virt.get(), r->path_info);
        keldon_string_clear(v.get());
        if (!ok || !keldon_make_absolute_path(keldon_string_cstr(virt.get()), v.get())) {
            return false;
        }
        a.add("PATH_TRANSLATED", v.get());
    }

    // Unlike URL, this leaves out the path info, so the program can tell its own address from the
    // part that follows it.
    keldon_string_clear(v.get());
    if (!keldon_string_url_encode(v.get(), r->request_path != nullptr ? r->request_path : r->decoded_path)) {
        return false;
    }
    a.add("SCRIPT_NAME", v.get());

    keldon_string_clear(v.get());
    // The mapped file is used when there is one. A first URI that does not begin with "/", an
    // empty one included, also comes here, because there would be no leading slash to drop below.
    if (!is_empty(r->file_path) || keldon_string_cstr(r->first_uri)[0] != '/') {
        if (!keldon_make_absolute_path(keldon_string_cstr(r->file_path), v.get())) {
            return false;
        }
    } else {
        // No file was mapped: the path as the client sent it, without its leading "/".
        if (!keldon_string_append_sub(v.get(), r->original_path, 1, KELDON_NPOS)) {
            return false;
        }
        keldon::detail::error_keeper keep;
        // Decoding works in place: "/a%20b" has become "a%20b" by now and turns into "a b". If an
        // escape is broken, the string is filled again from the original so that the undecoded
        // path is used, and the failure stays hidden from the caller.
        if (!keldon_string_url_decode(v.get())) {
            keldon_string_clear(v.get());
            keldon_string_append_sub(v.get(), r->original_path, 1, KELDON_NPOS);
        }
    }
    a.add("SCRIPT_FILENAME", v.get());
    a.add("REQUEST_FILENAME", v.get());

    a.add("REQUEST_METHOD", r->method_name);
    // An empty query adds no variable, so a program sees QUERY_STRING missing and not empty,
    // unless the server's own environment holds one.
    if (!is_empty(r->query)) {
        a.add("QUERY_STRING", r->query);
    }
    if (keldon_string* type = header_of(r, "Content-Type"); type != nullptr && !is_empty(type)) {
        a.add("CONTENT_TYPE", type);
    }
    // Added even when the length is 0, unlike the optional variables around it.
    a.add_number("CONTENT_LENGTH", r->content_length);
    if (!is_empty(r->auth_type)) {
        a.add("AUTH_TYPE", r->auth_type);
    }
    if (!is_empty(r->auth_user)) {
        a.add("AUTH_USER", r->auth_user);
        a.add("REMOTE_USER", r->auth_user);
    }
    // The header variables come last and are skipped if an earlier add has failed.
    return a.ok() && add_header_variables(r, a, r);
}

// Adds the custom variables of one request whose names the environment lacks.
bool add_custom_absent(keldon_strmap* env, const keldon_strmap* vars) noexcept {
    // A request that never had a custom variable has a null list here, so the loop depends on the
    // count of a null list being 0.
    uint32_t n = keldon_strmap_count(vars);
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(vars->entries, i));
        if (e == nullptr) {
            continue;
        }
        keldon::detail::error_keeper keep;
        // The first value found for a name stays. Callers walk from the request up to its parents,
        // so the nearest request wins, and a name that is already in the environment is left
        // alone.
        if (keldon_strmap_find(env, keldon_string_cstr(e->name), 0, 1) < 0 &&
            !keldon_strmap_add(env, keldon_string_cstr(e->name), keldon_string_cstr(e->value))) {
            return false;
        }
    }
    return true;
}

// The server's own environment, appended in its order: the request's variables follow
// it, so a name both hold occurs twice.
bool add_process_environment(keldon_request* r, keldon_strmap* list) noexcept {
    // Gathered in a list of its own first: if reading the environment fails, the caller's list has
    // gained nothing from it.
    keldon_strmap* own = keldon_strmap_new(r->pool, kOwned, 0);
    if (own == nullptr) {
        return false;
    }
    bool ok = keldon_env_to_dictionary(own) && keldon_strmap_add_all(list, own);
    release_object(own);
    return ok;
}

// ---- the header block --------------------------------------------------------------------

// A status code: the decimal number at the start of the text (blanks before it
// skipped), at most 999.
bool parse_status(const char* text, uint32_t* status) noexcept {
    // Text after the number is ignored, so "404 Not Found" gives 404. On failure the output is
    // left untouched, which is why callers set it to 0 beforehand.
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return false;
    }
    uint32_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Checking inside the loop keeps the sum from overflowing: it is at most 999 before a step
        // and 9999 after it. "1000" fails on its fourth digit, however many follow.
        v = v * 10 + static_cast<uint32_t>(*text - '0');
        if (v > 999) {
            return false;
        }
    }
    *status = v;
    return true;
}

// The status of an "HTTP/x.y NNN ..." line: the number after its first space.
bool parse_status_line(const char* line, uint32_t* status) noexcept {
    // "HTTP/1.1 200 OK" gives 200. A line without a space has no status and fails.
    const char* sp = std::strchr(line, ' ');
    return sp != nullptr && parse_status(sp + 1, status);
}

bool is_status_line(std::string_view line) noexcept {
    // The length is tested first because the view need not end in a terminator. Case does not
    // matter, so "http/1.1" counts as well.
    return line.size() >= 5 && strncasecmp(line.data(), "HTTP/", 5) == 0;
}

// In place: the line ends after its last byte above 31, and control bytes inside become
// spaces. True when the cleaned line ends the header block (empty, or one byte).
bool clean_line(std::string& line) noexcept {
    // This removes the CR of a CRLF ending: "Status: 404\r" becomes "Status: 404", and a line of
    // just "\r" becomes empty. Trailing tabs go too, but trailing spaces stay. The unsigned casts
    // keep bytes from 128 up from counting as control bytes.
    size_t end = line.size();
    while (end > 0 && static_cast<unsigned char>(line[end - 1]) <= 31) {
        --end;
    }
    line.resize(end);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 32) {
            c = ' ';
        }
    }
    return line.size() <= 1;
}

// Both callers go on after added, ignored and status, and both stop on no_colon and bad_status.
// They differ on refused: the runner drops such a header, while the parser reports it as an error.
enum class line_result : uint8_t { added, ignored, status, no_colon, bad_status, refused };

// One cleaned header line applied to the request: a Status sets the status, any other
// name becomes a response header. *value points into the line for the error texts.
line_result apply_header_line(keldon_request* r, std::string& line, char** name, char** value) noexcept {
    keldon::detail::error_keeper keep;
    *name = nullptr;
    *value = nullptr;
    // The split works inside the line's own buffer. Name and value stay valid only while the line
    // is neither changed nor destroyed, and a caller that wants to show the whole line afterwards
    // needs a copy.
    if (!keldon_http_header_split(line.data(), name, value)) {
        return line_result::no_colon;
    }
    // Tested before the name is looked at, so "Status:" with nothing after it is skipped and is
    // not a bad status.
    if (*value == nullptr || **value == '\0') {
        return line_result::ignored;
    }
    if (strcasecmp(*name, "status") == 0) {
        uint32_t status = 0;
        if (!parse_status(*value, &status)) {
            return line_result::bad_status;
        }
        keldon_request_set_status(r, status);
        return line_result::status;
    }
    return keldon_response_add_header(r, *name, *value) ? line_result::added : line_result::refused;
}

// What a finished header block does to the status: none becomes 200, and a 200 that
// carries a Location is a redirection.
void finish_status(keldon_request* r) noexcept {
    // The order matters: a block with a Location and no status goes from 0 to 200 here and then to
    // 302 below. An explicit 200 with a Location also becomes 302, while a 201 keeps its value.
    keldon::detail::error_keeper keep;
    if (r->status == 0) {
        keldon_request_set_status(r, 200);
    }
    if (r->status == 200 && keldon_response_has_header(r, "Location") == 1) {
        keldon_request_set_status(r, 302);
    }
}

// ---- the error log -----------------------------------------------------------------------

// Request values in a log line: control bytes, '"' and '\' as \xHH, so that a line can
// neither be split nor forged.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // A line feed comes out as \x0A. Bytes from 128 up pass unchanged, so UTF-8 text stays
        // readable.
        if (u < 32 || u == 127 || (quotes && (c == '"' || c == '\\'))) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
}

// Builds "[date] CGI: [command line] URI: uri message", with tabs between the parts. The string
// work can throw when memory runs out, so the caller has to catch that.
void write_log(keldon_request* r, keldon_file* log, const keldon_array* args, const char* format,
               va_list ap) {
    std::string line = "[";
    char date[KELDON_DATE_CLF_SIZE] = "";
    if (r != nullptr) {
        keldon_date_format_clf(&r->received, date);
    }
    line += date;
    line += "]\tCGI: [";
    {
        temp_string command(r);
        if (command && args != nullptr) {
            keldon_cgi_build_command_line(command.get(), args);
        }
        append_escaped(line, view(command.get()), false);
    }
    line += "]\tURI: ";
    if (r != nullptr) {
        append_escaped(line, view(r->uri), true);
    }
    line += '\t';
    char message[kLogMax + 1];
    // A message longer than the buffer is cut, and the terminator is written in either case.
    std::vsnprintf(message, sizeof message, format, ap);
    line += message;
    // Leaves room for the newline: at most 1022 bytes of text plus one make 1023. The message
    // comes last, so a long command line or URI shortens it or pushes it out.
    if (line.size() > kLogMax - 1) {
        line.resize(kLogMax - 1);
    }
    line += '\n';
    if (log == KELDON_CGI_LOG_STDERR) {
        // A write may take just part of the line, so the loop goes on with the rest. An error
        // other than an interruption gives the line up, since there is nowhere left to report it.
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
    } else {
        keldon_file_write(log, line.data(), line.size());
    }
}

// ---- the runner --------------------------------------------------------------------------

using clock_type = std::chrono::steady_clock;

// Holds SIGPIPE back from this thread while it writes to the program, so that a program
// that stops reading makes the write fail with EPIPE instead of ending the server; a
// SIGPIPE raised meanwhile is taken before the mask is restored.
class sigpipe_guard {
public:
    // The mask belongs to the calling thread, so the guard must be destroyed on the thread that
    // made it. If blocking fails, the destructor leaves the mask alone.
    sigpipe_guard() noexcept {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        ok_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
    }
    ~sigpipe_guard() {
        if (!ok_) {
            return;
        }
        // The signal calls below can change errno, and this destructor may run while a caller
        // still needs it.
        int saved = errno;
        sigset_t pending;
        // When SIGPIPE was blocked before the guard, a pending one may belong to the caller and is
        // left there. Otherwise it has to be taken now, because restoring the mask would deliver
        // it.
        if (!sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            // A zero time makes the call take a pending signal or return at once.
            timespec zero{0, 0};
            sigtimedwait(&set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

private:
    sigset_t old_;
    bool ok_ = false;
};

// Why the output stopped coming.
enum class wait_end : uint8_t { data, closed, timed_out, failed, stopped, bad_body };

// One program run: the child, its two pipes, and the body being fed to it while its
// output is read.
class cgi_runner {
public:
    // The request, arguments and log are borrowed and must outlive the runner. Nothing is started
    // yet; start() has to succeed before one of the run methods is called.
    cgi_runner(keldon_request* r, const keldon_array* args, keldon_file* log, uint32_t timeout_ms) noexcept
        : r_(r), args_(args), log_(log), timeout_(std::chrono::milliseconds(timeout_ms)) {}
    // Whichever way the run ends, an exception included, the program has ended before this object
    // is gone.
    ~cgi_runner() { stop(); }
    cgi_runner(const cgi_runner&) = delete;
    cgi_runner& operator=(const cgi_runner&) = delete;

    bool start(const keldon_strmap* env, const char* directory) noexcept;
    void run_cgi() noexcept;
    void run_raw() noexcept;
    // Ends the program: its pipes close, it gets SIGTERM, and SIGKILL after the grace;
    // returns once it has ended.
    void stop() noexcept;

private:
    void fail_with(uint32_t status) noexcept { keldon_request_set_status(r_, status); }
    void close_input() noexcept;
    bool has_body() const noexcept;
    bool next_body_piece() noexcept;
    void feed() noexcept;
    wait_end wait_output(char* buf, size_t n, size_t* got) noexcept;
    void copy_rest() noexcept;

    keldon_request* r_;
    const keldon_array* args_;
    keldon_file* log_;
    clock_type::duration timeout_;
    keldon_process* child_ = nullptr;
    keldon_stdhandle* in_ = nullptr;
    keldon_stdhandle* out_ = nullptr;
    // Plain copies of descriptors that the handles own, so they are not closed through these
    // fields. -1 means closed.
    int in_fd_ = -1;
    int out_fd_ = -1;
    // The body piece being written to the program, and the output last read; kept here
    // rather than on the thread's small stack.
    char piece_[kPiece];
    // The bytes from piece_off_ up to piece_len_ still have to be written. Equal values mean the
    // piece is used up and the next one may overwrite it.
    size_t piece_len_ = 0;
    size_t piece_off_ = 0;
    // Set once the body is used up or the program has stopped taking input; after that the request
    // is not read again for this run.
    bool body_done_ = false;
    char output_[kPiece];
    // Blocks the signal for the runner's whole life. The destructor's body runs before members are
    // destroyed, so the pipes are already closed when the mask is restored.
    sigpipe_guard sigpipe_;
};

// Errors of the start that mean the program itself could not be run, as opposed to
// the server running out of processes, memory or descriptors.
bool is_exec_error(int e) noexcept {
    // A missing or forbidden program (ENOENT, EACCES) counts as its own failure and leads to 503.
    // A full descriptor table (EMFILE) is the server's and leads to 500.
    return e != EAGAIN && e != ENOMEM && e != EMFILE && e != ENFILE && e != EINVAL && e != ENOSYS;
}

// On false the status is already set and neither run method may be called. Whatever was created up
// to that point is left for the destructor to release.
bool cgi_runner::start(const keldon_strmap* env, const char* directory) noexcept {
    keldon_mempool* pool = r_->pool;
    in_ = keldon_stdhandle_new(pool, kOwned);
    out_ = keldon_stdhandle_new(pool, kOwned);
    keldon_stdhandle* err = nullptr;
    temp_string message(r_);
    if (in_ == nullptr || out_ == nullptr || !message) {
        keldon_cgi_log(r_, log_, args_, "%s creation failed - OS error %u", "Pipe",
                       static_cast<unsigned>(keldon_error_get()));
        fail_with(500);
        return false;
    }
    // The program's error output goes to the log only when that is a real file. With no log, or
    // with the marker for standard error, the spawn gets a null handle.
    if (log_ != nullptr && log_ != KELDON_CGI_LOG_STDERR) {
        err = keldon_stdhandle_new(pool, kOwned);
        if (err == nullptr || !keldon_stdhandle_set_file(err, log_)) {
            release_object(err);
            keldon_cgi_log(r_, log_, args_, "%s creation failed - OS error %u", "Pipe",
                           static_cast<unsigned>(keldon_error_get()));
            fail_with(500);
            return false;
        }
    }
    // The error is copied right after the spawn, because the choice of status below depends on it
    // and more calls come in between.
    child_ = keldon_process_spawn(pool, kOwned, args_, env, directory, in_, out_, err, message.get());
    int e = keldon_error_get();
    release_object(err);
    if (child_ == nullptr) {
        // A message that begins with "Pipe" is treated as a server failure whatever the error code
        // says. Without a log this case leaves no line, while the other one falls back to standard
        // error.
        if (keldon_string_ncompare(message.get(), 0, "Pipe", 4, 0) == 0 || !is_exec_error(e)) {
            keldon_cgi_log(r_, log_, args_, "%s", keldon_string_cstr(message.get()));
            fail_with(500);
        } else {
            // The program or its folder cannot be used: the failure is the request's,
            // answered with the error page.
            keldon_cgi_log(r_, log_ != nullptr ? log_ : KELDON_CGI_LOG_STDERR, args_, "Execve error - %s",
                           std::strerror(e));
            fail_with(503);
        }
        return false;
    }
    in_fd_ = keldon_stdhandle_fd(in_);
    out_fd_ = keldon_stdhandle_fd(out_);
    // Only this side's end turns non-blocking: the program's ends are other descriptions.
    int flags = ::fcntl(in_fd_, F_GETFL);
    // A blocking write could wait for room in the pipe while the program itself waits for its
    // output to be read, and neither would move. If the mode cannot be set, the input is closed
    // and the program runs without the body.
    if (flags < 0 || ::fcntl(in_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        close_input();
    }
    // Closing the pipe at once lets a program that reads its input see the end instead of waiting
    // for bytes that will not come.
    if (!has_body()) {
        body_done_ = true;
        close_input();
    }
    return true;
}

// The handle itself is kept until stop() releases it; stop() also calls this again after an
// earlier close.
void cgi_runner::close_input() noexcept {
    if (in_ != nullptr) {
        keldon::detail::error_keeper keep;
        keldon_stdhandle_set_none(in_);
    }
    in_fd_ = -1;
}

// Bytes of the body's length not yet read (a chunked body counts once it is decoded).
bool cgi_runner::has_body() const noexcept {
    return r_->body_consumed < r_->content_length;
}

// Reads the next piece of the body (waiting for the client). False when the body could
// not be read.
bool cgi_runner::next_body_piece() noexcept {
    // Call this only when the current piece is used up, since the buffer is overwritten. It can
    // block on the client, and the program's output is not read in that time.
    int64_t n = keldon_request_read(r_, piece_, sizeof piece_);
    if (n < 0) {
        close_input();
        return false;
    }
    // The end of the body counts as success: there is no new piece, and the closed pipe tells the
    // program that its input is complete.
    if (n == 0) {
        body_done_ = true;
        close_input();
        return true;
    }
    piece_len_ = static_cast<size_t>(n);
    piece_off_ = 0;
    return true;
}

// Writes what the input pipe takes of the current piece. A program that no longer reads
// gets no more: the rest of the body stays with the connection.
void cgi_runner::feed() noexcept {
    // Keeps writing until the piece is used up or the pipe is full. On a full pipe the offset
    // remembers where the next call goes on.
    while (in_fd_ >= 0 && piece_off_ < piece_len_) {
        ssize_t n = ::write(in_fd_, piece_ + piece_off_, piece_len_ - piece_off_);
        if (n > 0) {
            piece_off_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // Reached mainly with EPIPE, when the program has closed its input. The offset does not
        // move, so the caller does not take this for progress, and the closed descriptor ends the
        // loop.
        body_done_ = true;
        close_input();
    }
}

// Waits for output while feeding the body; the time-out runs from the last sign of life
// (output, or input taken). On data, *got bytes are in buf. A body that cannot be read
// sets 400.
wait_end cgi_runner::wait_output(char* buf, size_t n, size_t* got) noexcept {
    *got = 0;
    auto deadline = clock_type::now() + timeout_;
    for (;;) {
        // The time-out starts again after the read, so the time spent waiting for a slow client is
        // not charged to the program.
        if (in_fd_ >= 0 && piece_off_ == piece_len_ && !body_done_) {
            if (!next_body_piece()) {
                fail_with(400);
                return wait_end::bad_body;
            }
            deadline = clock_type::now() + timeout_;
        }
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
        // The input pipe is polled only while bytes are waiting for it. An empty pipe is writable
        // at once, so polling it with nothing to write would turn the loop into a busy one.
        uint32_t count = (in_fd_ >= 0 && piece_off_ < piece_len_) ? 2 : 1;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        int ready = keldon_waker_poll(fds, count, left > 0 ? static_cast<int32_t>(left) : 0);
        // An interrupted wait goes round again with the same deadline, so repeated wakes cannot
        // stretch the time-out.
        if (ready < 0) {
            if (keldon_error_get() == EINTR) {
                if (keldon_thread_stop_requested()) {
                    return wait_end::stopped;
                }
                continue;  // a wake for someone else's reason: wait on
            }
            return wait_end::failed;
        }
        if (ready == 0) {
            return wait_end::timed_out;
        }
        // Any event counts, not just POLLOUT: when the program has closed its end, poll reports an
        // error condition, and the write in feed() then finds out and closes the input.
        if (count == 2 && fds[1].revents != 0) {
            size_t before = piece_off_;
            feed();
            if (piece_off_ != before) {
                deadline = clock_type::now() + timeout_;
            }
        }
        // The end of the output can arrive as POLLHUP without POLLIN, so any event leads to a
        // read, and a read of 0 bytes is what marks the end.
        if (fds[0].revents != 0) {
            ssize_t r = ::read(out_fd_, buf, n);
            if (r > 0) {
                *got = static_cast<size_t>(r);
                return wait_end::data;
            }
            if (r == 0) {
                return wait_end::closed;
            }
            if (errno != EINTR && errno != EAGAIN) {
                return wait_end::failed;
            }
        }
    }
}

// By now the header block is over or the output is raw. A time-out, a read error and the program's
// normal end therefore all finish the response in the same way, without a log line. A failed write
// to the client stops the copying too.
void cgi_runner::copy_rest() noexcept {
    for (;;) {
        size_t got = 0;
        if (wait_output(output_, sizeof output_, &got) != wait_end::data ||
            !keldon_response_write(r_, output_, got)) {
            return;
        }
    }
}

void cgi_runner::run_raw() noexcept {
    keldon_response_set_raw(r_);
    copy_rest();
}

// Works through the output line by line until the header block ends or a first status line turns
// the rest into raw output. A line may be spread over several reads, so the partial line and its
// flags live outside the read loop.
void cgi_runner::run_cgi() noexcept {
    keldon_request_set_status(r_, 200);
    std::string line;
    bool cut = false;   // the line passed kLineMax bytes: the rest of it is dropped
    bool first = true;  // no line came yet
    // Points at the buffer that the next wait_output fills again, so bytes left after the header
    // block must be passed on before more is read.
    const char* buf = output_;
    for (;;) {
        size_t got = 0;
        wait_end w = wait_output(output_, sizeof output_, &got);
        // wait_output has already set 400 for this case, and the 500 below must not replace it.
        if (w == wait_end::bad_body) {
            return;
        }
        // The output ended, failed or timed out before the header block was complete, so there is
        // nothing to answer with.
        if (w != wait_end::data) {
            keldon_cgi_log(r_, log_, args_, "Broken pipe");
            fail_with(500);
            return;
        }
        size_t pos = 0;
        while (pos < got) {
            const char* lf = static_cast<const char*>(std::memchr(buf + pos, '\n', got - pos));
            size_t end = lf != nullptr ? static_cast<size_t>(lf - buf) : got;
            if (!cut) {
                // The subtraction cannot wrap: once a line holds 1023 bytes it is marked cut and
                // nothing more is added. With 1000 bytes held, at most 23 more are taken.
                size_t take = std::min(end - pos, kLineMax - line.size());
                line.append(buf + pos, take);
                cut = line.size() >= kLineMax;
            }
            // No line end yet: what was kept stays in the line, and the next read continues it.
            if (lf == nullptr) {
                pos = got;
                break;
            }
            pos = end + 1;
            // Tested before the line is cleaned, so the CR is still there when the line is sent on
            // to the client unchanged.
            if (first && is_status_line(line)) {
                // A program that writes its own status line answers the client itself.
                std::string shown = line;
                clean_line(shown);
                uint32_t status = 0;
                if (!parse_status_line(line.c_str(), &status)) {
                    keldon_cgi_log(r_, log_, args_, "Bad HTTP status line [%s]", shown.c_str());
                    fail_with(500);
                    return;
                }
                // The status is recorded for the server's own use, while the client gets the
                // program's line. The line feed is put back because the search above left it out.
                keldon_request_set_status(r_, status);
                keldon_response_set_raw(r_);
                line += '\n';
                if (!keldon_response_write(r_, line.data(), line.size()) ||
                    !keldon_response_write(r_, buf + pos, got - pos)) {
                    return;
                }
                copy_rest();
                return;
            }
            first = false;
            bool last = clean_line(line);
            if (last) {
                // The status has to be settled before the first body byte is written below.
                finish_status(r_);
                // These bytes came in the same read as the end of the headers. A failed write ends
                // the run if the connection is missing or gone; otherwise the headers are still
                // sent.
                if (pos < got && !keldon_response_write(r_, buf + pos, got - pos) &&
                    (r_->conn == nullptr || !keldon_conn_is_alive(r_->conn))) {
                    return;
                }
                // Sent without waiting for more output, so the client gets them even if the body
                // is slow to come or empty.
                keldon_response_send_headers(r_);
                copy_rest();
                return;
            }
            char* name = nullptr;
            char* value = nullptr;
            switch (apply_header_line(r_, line, &name, &value)) {
                case line_result::no_colon:
                    keldon_cgi_log(r_, log_, args_, "Bad CGI header line [%s]", line.c_str());
                    fail_with(500);
                    return;
                case line_result::bad_status:
                    keldon_cgi_log(r_, log_, args_, "Bad HTTP status value [%s]", value);
                    fail_with(500);
                    return;
                default:
                    break;  // a header the engine refuses is dropped
            }
            line.clear();
            cut = false;
        }
    }
}

// Fields are reset as they are given up, so a second call finds no child left to end. It can block
// for about the length of the grace when the program ignores SIGTERM.
void cgi_runner::stop() noexcept {
    keldon::detail::error_keeper keep;
    // Closed first: a program blocked on a pipe sees the end at once.
    close_input();
    if (out_ != nullptr) {
        keldon_stdhandle_set_none(out_);
        out_fd_ = -1;
    }
    if (child_ != nullptr) {
        // The waits grow as 1, 2, 4, 8, 16, 32 and 64 ms and then stay at 50. A program that ends
        // quickly costs little delay, and a slow one little polling.
        keldon_process_terminate(child_, KELDON_CGI_GRACE_SECONDS);
        // The terminator kills it once the grace has passed, so this wait is bounded.
        int32_t pause = 1;
        while (!keldon_process_has_ended(child_)) {
            keldon_sleep_ms(pause);
            pause = pause < 50 ? pause * 2 : 50;
        }
        release_object(child_);
        child_ = nullptr;
    }
    release_object(in_);
    release_object(out_);
    in_ = nullptr;
    out_ = nullptr;
}

// ---- the parser's line loop --------------------------------------------------------------

int32_t parse_error(keldon_cgi_state* s, std::initializer_list<std::string_view> parts) noexcept {
    // The parts must not point into the error string, because it is emptied first. If memory runs
    // out the text is cut short, but the result is still the bad-output code.
    keldon_string_clear(s->error);
    for (std::string_view p : parts) {
        if (!keldon_string_append_bytes(s->error, p.data(), p.size())) {
            break;
        }
    }
    keldon_error_set(KELDON_CGI_BAD_OUTPUT);
    return KELDON_CGI_BAD_OUTPUT;
}

// Returns 0 at the end of the header block, EAGAIN when no complete line is left,
// KELDON_CGI_BAD_OUTPUT with a text in the error string, or -1 when a line cannot be stored.
int32_t parse_lines(keldon_cgi_state* s) {
    keldon_request* r = s->request;
    for (;;) {
        int64_t lf = keldon_string_find_char(s->input, 0, '\n', 0);
        if (lf < 0) {
            keldon_error_set(EAGAIN);
            return EAGAIN;
        }
        // The line leaves the input before it is looked at. On return 0 the input thus holds just
        // the bytes after the block: "A: b\n\nhello" leaves "hello".
        std::string line(keldon_string_cstr(s->input), static_cast<size_t>(lf));
        keldon_string_cut(s->input, 0, static_cast<uint64_t>(lf) + 1);
        // Keeps the line as received, before cleaning, so a CR is still in it.
        if (!keldon_string_set(s->line, line.c_str())) {
            return -1;
        }
        // The flag lives in the state, so a status line is accepted as the first line alone even
        // when the lines arrive in separate calls.
        if (s->status_line_allowed && is_status_line(line)) {
            s->status_line_allowed = 0;
            uint32_t status = 0;
            clean_line(line);
            if (!parse_status_line(line.c_str(), &status)) {
                return parse_error(s, {"Bad HTTP status line [", line, "]"});
            }
            keldon_request_set_status(r, status);
            // Unlike the runner, which goes raw at this point, the parser notes the fact for its
            // caller and goes on reading header lines.
            s->nph = 1;
            continue;
        }
        s->status_line_allowed = 0;
        if (clean_line(line)) {
            finish_status(r);
            return 0;
        }
        char* name = nullptr;
        char* value = nullptr;
        // Copied beforehand because the split alters the line in place, and the error text should
        // show it whole.
        std::string shown = line;
        switch (apply_header_line(r, line, &name, &value)) {
            case line_result::no_colon:
                return parse_error(s, {"Bad header line [", shown, "]"});
            case line_result::bad_status:
                return parse_error(s, {"Bad HTTP status value [", value, "]"});
            case line_result::refused:
                return parse_error(s, {"Bad HTTP header [", value, "]:[", name, "]"});
            default:
                break;
        }
    }
}

}  // namespace

// ---- the environment ---------------------------------------------------------------------

keldon_strmap* keldon_request_cgi_environment(keldon_request* request) noexcept {
    // The result belongs to the request and is handed out again on later calls. It is built here
    // on first use.
    if (request == nullptr) {
        return fail_null<keldon_strmap>(EINVAL);
    }
    keldon_request* r = request;
    if (r->cgi_env != nullptr) {
        return r->cgi_env;
    }
    keldon_strmap* env = keldon_strmap_new(r->pool, kOwned, 0);
    if (env == nullptr) {
        return nullptr;
    }
    if (!keldon_cgi_build_environment(r, env)) {
        release_object(env);
        return nullptr;
    }
    // The hooks run before the custom variables are added, so a name that a hook puts in takes
    // precedence over a custom variable of that name.
    int phase = r->host != nullptr ? keldon_host_run_hooks(r->host, KELDON_HPHASE_CGI_ENV, r, env)
                                   : KELDON_HOOK_CONTINUE;
    // Any other answer from the hooks refuses the environment: the half-built list is dropped and
    // the caller sees EPERM.
    if (phase != KELDON_HOOK_CONTINUE && phase != KELDON_HOOK_HANDLED) {
        release_object(env);
        return fail_null<keldon_strmap>(EPERM);
    }
    for (keldon_request* q = r; q != nullptr; q = q->parent) {
        if (!add_custom_absent(env, q->cgi_vars)) {
            keldon::detail::error_keeper keep;
            release_object(env);
            return nullptr;
        }
    }
    // Stored only when complete, so a failed attempt leaves nothing behind and the next call
    // starts anew.
    r->cgi_env = env;
    return env;
}

int keldon_request_reset_cgi_environment(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // The custom variables are held in a list of their own and survive this, so the next build
    // takes them in again.
    release_object(request->cgi_env);
    request->cgi_env = nullptr;
    return 1;
}

// Writes to the custom list first and then to an environment that is already built, so no reset is
// needed to make the variable visible. If the second step fails, the custom list still holds the
// value.
int keldon_request_set_cgi_variable(keldon_request* request, const char* name, const char* value) noexcept {
    if (request == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    if (request->cgi_vars == nullptr) {
        request->cgi_vars = keldon_strmap_new(request->pool, kOwned, 0);
        if (request->cgi_vars == nullptr) {
            return 0;
        }
    }
    if (!keldon_strmap_set(request->cgi_vars, name, value)) {
        return 0;
    }
    return request->cgi_env == nullptr || keldon_strmap_set(request->cgi_env, name, value);
}

int keldon_request_http_version_kind(const keldon_request* request) noexcept {
    if (request == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    // HTTP/1.0 and HTTP/1.1 both give 1; only a request with an HTTP/2 stream gives 2.
    return request->h2_stream != nullptr ? 2 : 1;
}

// The order is the server's environment, the server and connection variables, those of the
// request, and for a subrequest those of its parent with a prefix. After a failure the list keeps
// what was added so far, so its owner has to discard it.
int keldon_cgi_build_environment(keldon_request* request, keldon_strmap* list) noexcept {
    if (request == nullptr || list == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    temp_string scratch(r);
    if (!scratch || !add_process_environment(r, list)) {
        return 0;
    }
    adder a(list, scratch.get(), nullptr);

    // The nearest request with a server supplies the name; if there is none up the chain, the
    // variable is left out.
    for (keldon_request* q = r; q != nullptr; q = q->parent) {
        if (q->host != nullptr && q->host->server != nullptr) {
            a.add("SERVER_SOFTWARE", q->host->server->software);
            break;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "HTTP/%u.%u", r->major, r->minor);
    a.add("SERVER_PROTOCOL", text);
    // A subrequest has no connection of its own: the first one up the chain carried it.
    keldon_request* with_conn = r;
    // May end as null when no request in the chain has a connection. HTTPS is then "off", and the
    // address variables are not added.
    while (with_conn != nullptr && with_conn->conn == nullptr) {
        with_conn = with_conn->parent;
    }
    a.add("HTTPS", with_conn != nullptr && keldon_conn_tls(with_conn->conn) != nullptr ? "on" : "off");
    a.add("IS_SUBREQ", r->parent != nullptr ? "true" : "false");
    a.add("HTTP2", r->h2_stream != nullptr ? "on" : "off");
    if (r->h2_stream != nullptr) {
        auto id = static_cast<uint32_t>(keldon_h2_stream_id(r->h2_stream));
        a.add_number("H2_STREAM_ID", id);
        char tag[48];
        // Connection serial 7 and stream 3 give "7-3". Stream ids repeat from one connection to
        // another, so the serial is needed to tell them apart.
        std::snprintf(tag, sizeof tag, "%" PRIu64 "-%" PRIu32,
                      keldon_h2_stream_connection_serial(r->h2_stream), id);
        a.add("H2_STREAM_TAG", tag);
    }
    // A subrequest without cookies of its own takes those of the nearest request above it that has
    // them.
    for (keldon_request* q = r; q != nullptr; q = q->parent) {
        if (keldon_string* cookie = header_of(q, "Cookie"); cookie != nullptr) {
            a.add("COOKIE", cookie);
            break;
        }
    }
    a.add_number("SERVER_PORT", r->port);
    const keldon_string* server_name = nullptr;
    for (keldon_request* q = r; q != nullptr && server_name == nullptr; q = q->parent) {
        if (!is_empty(q->host_name)) {
            server_name = q->host_name;
        }
    }
    a.add("SERVER_NAME", server_name);

    if (with_conn != nullptr) {
        keldon_conn* c = with_conn->conn;
        char addr[KELDON_IPADDR_TEXT_SIZE];
        keldon_ipaddr_to_text(&c->local, addr);
        a.add("SERVER_ADDR", addr);
        a.add("LOCAL_ADDR", addr);
        // An address pair on the request takes the place of the connection's peer address. The
        // port below comes from the connection in both cases.
        const keldon_address_pair* pair = keldon_request_address_pair(with_conn);
        keldon_ipaddr_to_text(pair != nullptr ? &pair->client : &c->remote, addr);
        a.add("REMOTE_ADDR", addr);
        a.add_number("REMOTE_PORT", c->remote_port);
        // Taken from the request that has the connection, so a subrequest reports the URI the
        // client asked for and not its own.
        a.add("REQUEST_URI", with_conn->first_uri);
    } else {
        for (keldon_request* q = r; q != nullptr; q = q->parent) {
            if (!is_empty(q->first_uri)) {
                a.add("REQUEST_URI", q->first_uri);
                break;
            }
        }
    }
    a.add("GATEWAY_INTERFACE", "CGI/1.1");
    if (const keldon_string* root = absolute_root(r); root != nullptr && !is_empty(root)) {
        a.add("DOCUMENT_ROOT", root);
    }
    if (!a.ok() || !keldon_cgi_add_request_variables(r, list, nullptr, scratch.get())) {
        return 0;
    }
    // Only the direct parent is described, not those above it. Its own URL, for example, appears
    // as REDIRECT_URL.
    if (keldon_request* parent = r->parent; parent != nullptr) {
        a.add_number("REDIRECT_STATUS", parent->status);
        a.add_number("REDIRECT_STATUS_CODE", parent->status);
        if (!a.ok() || !keldon_cgi_add_request_variables(parent, list, "REDIRECT_", scratch.get())) {
            return 0;
        }
    }
    return 1;
}

int keldon_cgi_add_request_variables(keldon_request* request, keldon_strmap* list, const char* prefix,
                                     keldon_string* scratch) noexcept {
    if (request == nullptr || list == nullptr || scratch == nullptr) {
        return fail(EINVAL);
    }
    return add_request_variables(request, list, prefix, scratch) ? 1 : 0;
}

// The full name is built in the scratch string: "REDIRECT_" and "URL" give "REDIRECT_URL". A null
// prefix counts as empty, and a null value is stored as an empty one.
int keldon_cgi_add_variable(keldon_strmap* list, keldon_string* scratch, const char* prefix, const char* name,
                            const char* value) noexcept {
    if (list == nullptr || scratch == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_string_set(scratch, prefix != nullptr ? prefix : "") ||
        !keldon_string_append(scratch, name)) {
        return 0;
    }
    return keldon_strmap_add(list, keldon_string_cstr(scratch), value != nullptr ? value : "");
}

// ---- the runner --------------------------------------------------------------------------

int keldon_cgi_run(keldon_request* request, const keldon_array* args, const keldon_strmap* env,
                   const char* directory, keldon_file* error_log, int raw, uint32_t timeout_ms) noexcept {
    // The result is 1 on every path, even for a null request, so success has to be read from the
    // request's status.
    if (request == nullptr) {
        keldon_error_set(EINVAL);
        return 1;
    }
    try {
        // Leaving this block destroys the runner, which waits for the program to end. When memory
        // runs out, that happens before the 500 is set below.
        auto run = std::make_unique<cgi_runner>(request, args, error_log, timeout_ms);
        if (!run->start(env, directory)) {
            return 1;
        }
        if (raw) {
            run->run_raw();
        } else {
            run->run_cgi();
        }
    } catch (const std::bad_alloc&) {
        keldon_request_set_status(request, 500);
        keldon_error_set(ENOMEM);
    }
    return 1;
}

int keldon_cgi_build_command_line(keldon_string* out, const keldon_array* args) noexcept {
    if (out == nullptr || args == nullptr) {
        return fail(EINVAL);
    }
    // Appends to the string and leaves a space after the last argument: "ls" and "my file" give ls
    // "my file" followed by a space. The text is for showing; the spawn gets the argument array
    // itself.
    uint32_t n = keldon_array_count(args);
    for (uint32_t i = 0; i < n; ++i) {
        auto* a = static_cast<const keldon_string*>(keldon_array_get(args, i));
        bool quoted = keldon_string_find_char(a, 0, ' ', 0) >= 0;
        bool ok = (!quoted || keldon_string_append(out, "\"")) && keldon_string_append_string(out, a) &&
                  (!quoted || keldon_string_append(out, "\"")) && keldon_string_append(out, " ");
        if (!ok) {
            return 0;
        }
    }
    return 1;
}

keldon_string* keldon_cgi_command_line(const keldon_array* args) noexcept {
    if (args == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    keldon_string* s = keldon_string_create("");
    if (s == nullptr) {
        return nullptr;
    }
    // A partly built text is released and not returned, so the caller gets the whole command line
    // or null.
    if (!keldon_cgi_build_command_line(s, args)) {
        release_object(s);
        return nullptr;
    }
    return s;
}

void keldon_cgi_log(keldon_request* request, keldon_file* log, const keldon_array* args, const char* format,
                    ...) noexcept {
    // A null log switches logging off, so callers need no test before they log.
    if (log == nullptr || format == nullptr) {
        return;
    }
    // Both the last error and errno are restored at the end, so a caller can log a failure first
    // and still act on its cause afterwards.
    keldon::detail::error_keeper keep;
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    try {
        write_log(request, log, args, format, ap);
    } catch (const std::bad_alloc&) {
        // A log line that cannot be built is lost; the request goes on.
    }
    va_end(ap);
    errno = saved;
}

// ---- the header parser -------------------------------------------------------------------

int keldon_cgi_state_init(keldon_cgi_state* state, keldon_request* request) noexcept {
    if (state == nullptr) {
        return fail(EINVAL);
    }
    // Without a request the strings come from the thread's pool, but keldon_cgi_parse_headers
    // later refuses such a state with EINVAL.
    keldon_mempool* pool = request != nullptr ? request->pool : keldon_thread_pool();
    *state = keldon_cgi_state{};
    state->request = request;
    state->status_line_allowed = 1;
    // The state was cleared above, so when one string cannot be made the free call finds null for
    // those not yet reached. The clearing also means a state in use must be freed before it is set
    // up again.
    keldon_string** strings[] = {&state->input, &state->line, &state->spare, &state->error};
    for (keldon_string** s : strings) {
        if ((*s = keldon_string_new(pool, kOwned, "")) == nullptr) {
            keldon_cgi_state_free(state);
            return 0;
        }
    }
    return 1;
}

// The pointers are cleared, so a second call has nothing left to release. The request is borrowed
// and stays as it is.
void keldon_cgi_state_free(keldon_cgi_state* state) noexcept {
    if (state == nullptr) {
        return;
    }
    keldon_string** strings[] = {&state->input, &state->line, &state->spare, &state->error};
    for (keldon_string** s : strings) {
        release_object(*s);
        *s = nullptr;
    }
}

// Takes output in pieces cut anywhere: after "Content-Ty" the answer is EAGAIN, and "pe:
// text/plain\n" completes the line. The caller keeps adding bytes until the result is something
// other than EAGAIN.
int32_t keldon_cgi_parse_headers(keldon_cgi_state* state, const void* bytes, uint64_t n) noexcept {
    if (state == nullptr || state->input == nullptr || state->request == nullptr ||
        (bytes == nullptr && n != 0)) {
        keldon_error_set(EINVAL);
        return -1;
    }
    // Bytes are stored before parsing, so an unfinished line waits in the input for the next call.
    // Null with a length of 0 is accepted and just parses what is already there.
    if (!keldon_string_append_bytes(state->input, bytes, n)) {
        return -1;
    }
    try {
        return parse_lines(state);
    } catch (const std::bad_alloc&) {
        keldon_error_set(ENOMEM);
        return -1;
    }
}
