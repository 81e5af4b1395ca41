#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http/conn.h"
#include "http/detail/object_lock.h"
#include "http/detail/request.h"
#include "http/detail/scratch.h"
#include "http/detail/stopwatch.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/socket.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "runtime/wildcard.h"

using keldon::detail::fail;
using keldon::detail::object_lock;
using std::string_view;

namespace {

// The library's "request refused".
constexpr int32_t kRefused = KELDON_ERR_SESSION;
constexpr uint32_t kDefaultTimeout = 10000;

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool iequals(string_view a, string_view b) noexcept {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

string_view trim_blanks(string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

string_view view(const keldon_string* s) noexcept {
    return {keldon_string_cstr(s), keldon_string_length(s)};
}

// Whether a comma-separated list holds the token (no case).
bool has_token(string_view list, string_view token) noexcept {
    while (true) {
        size_t comma = list.find(',');
        if (iequals(trim_blanks(list.substr(0, comma)), token)) {
            return true;
        }
        if (comma == string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

bool http11_or_later(const keldon_request* r) noexcept {
    return r->major > 1 || (r->major == 1 && r->minor >= 1);
}

int refuse(keldon_request* r, uint32_t status) noexcept {
    keldon_request_set_status(r, status);
    return fail(kRefused);
}

// A storage failure: 500, the store's own error kept.
int store_failed(keldon_request* r) noexcept {
    keldon::detail::error_keeper keep;
    keldon_request_set_status(r, 500);
    return 0;
}

// A failed read of the head: a full line buffer and a time-out are answered; anything
// else ends the connection without a response.
int read_failed(keldon_request* r) noexcept {
    int32_t err = keldon_error_get();
    if (err == ENOSPC) {
        keldon_request_set_status(r, 414);
    } else if (err == KELDON_ERR_TIMEOUT) {
        keldon_request_set_status(r, 408);
    } else {
        err = EPIPE;
    }
    return fail(err);
}

using scratch = keldon::detail::scratch_string;

int conn_read_line(void* context, char** line, uint64_t* length, uint32_t timeout_ms) noexcept {
    auto* c = static_cast<keldon_conn*>(context);
    if (!keldon_conn_read_line(c, line, 1, timeout_ms)) {
        return 0;
    }
    uint64_t n = std::strlen(*line);
    // The read position now stands after the line's LF, which stays in place only behind
    // a dropped CR (else the line's end overwrote it). A text shorter than the bytes
    // before the line end means the client sent a NUL byte inside the line.
    const char* end = c->line != nullptr ? c->line + c->read_pos : nullptr;
    if (end != nullptr && *line >= c->line && *line < end) {
        auto raw = static_cast<uint64_t>(end - *line - 1);
        if (end[-1] == '\n' && raw > 0) {
            raw--;
        }
        if (raw > n) {
            n = raw;
        }
    }
    *length = n;
    return 1;
}

keldon::detail::head_source conn_source(keldon_conn* c) noexcept {
    keldon_httpd* s = c->server;
    return {conn_read_line,
            c,
            s != nullptr ? s->request_timeout : kDefaultTimeout,
            s != nullptr ? s->request_line_limit : KELDON_NEVER,
            s != nullptr ? s->header_limit : KELDON_NEVER,
            keldon_conn_tls(c) != nullptr};
}

// The next blank-separated word, NUL-terminated in place; the cursor moves past the
// blanks after it. Null at the end of the text.
char* next_word(char** cursor) noexcept {
    char* p = *cursor;
    if (*p == 0) {
        return nullptr;
    }
    char* word = p;
    while (*p != 0 && !is_blank(*p)) {
        p++;
    }
    if (*p != 0) {
        *p++ = 0;
        while (is_blank(*p)) {
            p++;
        }
    }
    *cursor = p;
    return word;
}

// "HTTP/" major "." minor, each a decimal number that fits a byte.
bool parse_version(const char* text, uint8_t* major, uint8_t* minor) noexcept {
    if (std::strncmp(text, "HTTP/", 5) != 0) {
        return false;
    }
    const char* p = text + 5;
    uint32_t v[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!is_digit(*p)) {
            return false;
        }
        while (is_digit(*p)) {
            v[i] = v[i] * 10 + static_cast<uint32_t>(*p++ - '0');
            if (v[i] > 255) {
                return false;
            }
        }
        if (i == 0 && *p++ != '.') {
            return false;
        }
    }
    if (*p != 0) {
        return false;
    }
    *major = static_cast<uint8_t>(v[0]);
    *minor = static_cast<uint8_t>(v[1]);
    return true;
}

bool in_skip_list(const keldon_array* skip, const char* name) noexcept {
    uint32_t n = keldon_array_count(skip);
    for (uint32_t i = 0; i < n; ++i) {
        auto* s = static_cast<const keldon_string*>(keldon_array_get(skip, i));
        if (s != nullptr && strcasecmp(keldon_string_cstr(s), name) == 0) {
            return true;
        }
    }
    return false;
}

bool has_header(const keldon_request* r, const char* name) noexcept {
    keldon::detail::error_keeper keep;
    return keldon_strmap_find(r->headers, name, 0, 1) >= 0;
}

// One framing per request: a body is delimited by a Content-Length or by chunked
// coding, never by both and never by another coding last.
int check_framing(keldon_request* r) noexcept {
    int32_t i = keldon_strmap_find(r->headers, "Transfer-Encoding", 0, 1);
    if (i < 0) {
        return 1;
    }
    if (has_header(r, "Content-Length")) {
        return refuse(r, 400);
    }
    string_view codings = view(keldon_strmap_value_at_raw(r->headers, static_cast<uint32_t>(i)));
    size_t comma = codings.rfind(',');
    string_view last = comma == string_view::npos ? codings : codings.substr(comma + 1);
    return iequals(trim_blanks(last), "chunked") ? 1 : refuse(r, 400);
}

// Host selection: enabled, listening, on the request's port (or any) and bound to the
// local address.
bool is_candidate(keldon_host* h, uint16_t port, const keldon_ipaddr* local) noexcept {
    if (h == nullptr) {
        return false;
    }
    int64_t options = keldon_host_get_options(h);
    uint32_t wanted = KELDON_HOST_ENABLED | KELDON_HOST_LISTENING;
    return options >= 0 && (static_cast<uint32_t>(options) & wanted) == wanted &&
           (h->port == 0 || h->port == port) && keldon_bindlist_accepts(h, local);
}

bool name_matches(keldon_host* h, const char* name) noexcept {
    uint32_t n = keldon_array_count(h->names);
    for (uint32_t i = 0; i < n; ++i) {
        auto* pattern = static_cast<const keldon_string*>(keldon_array_get(h->names, i));
        if (pattern != nullptr && keldon_wildcard_matches(keldon_string_cstr(pattern), name, 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- shared pieces --------------------------------------------------------------------

int keldon::detail::host_port_cut(const char* name, uint64_t* cut) noexcept {
    if (cut == nullptr) {
        return fail(EINVAL);
    }
    string_view s = name != nullptr ? string_view(name) : string_view();
    size_t colon = 0;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == string_view::npos || (close + 1 < s.size() && s[close + 1] != ':')) {
            return fail(EINVAL);
        }
        colon = close + 1;
    } else {
        colon = s.find(':');
    }
    if (colon >= s.size()) {
        *cut = s.size();
        return 1;
    }
    // Digit by digit: a value above 65534 takes no further digit.
    uint32_t port = 0;
    for (size_t i = colon + 1; i < s.size(); ++i) {
        if (!is_digit(s[i]) || (i > colon + 1 && port > 65534)) {
            return fail(EINVAL);
        }
        port = port * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    if (colon + 1 == s.size() || port == 0) {
        return fail(EINVAL);
    }
    *cut = colon;
    return 1;
}

int keldon::detail::parse_headers(keldon_request* r, const keldon_array* skip,
                                  const head_source& source) noexcept {
    if (r == nullptr || source.read_line == nullptr) {
        return fail(EINVAL);
    }
    uint64_t total = 0;
    uint32_t lines = 0;
    // The lines share one time-out: a client sending each line just in time would
    // otherwise hold its connection for as many time-outs as it may send lines.
    keldon::detail::stopwatch clock;
    while (true) {
        char* line = nullptr;
        uint64_t length = 0;
        if (!source.read_line(source.context, &line, &length, clock.left(source.timeout_ms))) {
            return read_failed(r);
        }
        if (length == 0) {
            return 1;
        }
        total += length;
        // A folded continuation line would let two parsers see different headers.
        if (++lines > KELDON_MAX_REQUEST_HEADERS || total > source.header_limit || is_blank(line[0]) ||
            std::strlen(line) != length) {
            return refuse(r, 400);
        }
        char* name = nullptr;
        char* value = nullptr;
        if (!keldon_http_header_split(line, &name, &value)) {
            return refuse(r, 400);
        }
        if (value != nullptr) {
            char* end = value + std::strlen(value);
            while (end > value && is_blank(end[-1])) {
                *--end = 0;
            }
        } else if (strcasecmp(name, "Host") == 0 || strcasecmp(name, "Content-Length") == 0 ||
                   strcasecmp(name, "Transfer-Encoding") == 0) {
            // Empty framing and Host lines still count: they are refused or repeated.
            value = line + std::strlen(line);
        }
        if (!keldon_request_add_header(r, name, value, skip, 0)) {
            return 0;
        }
    }
}

int keldon::detail::parse_head(keldon_request* r, const head_source& source) noexcept {
    if (r == nullptr || source.read_line == nullptr) {
        return fail(EINVAL);
    }
    char* line = nullptr;
    uint64_t length = 0;
    do {
        if (!source.read_line(source.context, &line, &length, source.timeout_ms)) {
            return read_failed(r);
        }
    } while (length == 0);
    if (length > source.line_limit) {
        return refuse(r, 414);
    }
    // A NUL or another control byte (a bare CR above all) stands in no request line.
    if (std::strlen(line) != length || !keldon_http_header_value_valid(line)) {
        return refuse(r, 400);
    }
    char* p = line;
    while (is_blank(*p)) {
        p++;
    }
    if (!keldon_string_set(r->request_line, p)) {
        return store_failed(r);
    }
    char* method = next_word(&p);
    char* target = next_word(&p);
    char* version = next_word(&p);
    if (method == nullptr || !keldon_request_set_method(r, method) || target == nullptr || *p != 0) {
        return refuse(r, 400);
    }
    if (version != nullptr) {
        if (!parse_version(version, &r->major, &r->minor)) {
            return refuse(r, 400);
        }
        r->keepalive_requested = r->major > 1 || (r->major == 1 && r->minor == 1);
    } else {
        r->major = 0;
        r->minor = 9;
        r->keepalive_requested = 0;
    }

    // An absolute target names the host itself; it wins over any Host line.
    scratch authority(r);
    bool absolute = target[0] != '*' && target[0] != '/';
    if (absolute) {
        scratch url(r, target), scheme(r), host(r), rest(r);
        int32_t port = 0;
        if (url.get() == nullptr || scheme.get() == nullptr || host.get() == nullptr ||
            rest.get() == nullptr || authority.get() == nullptr) {
            return store_failed(r);
        }
        if (!keldon_url_split(url.get(), nullptr, nullptr, scheme.get(), host.get(), &port, rest.get()) ||
            !iequals(view(scheme.get()), source.secure ? "https" : "http") ||
            keldon_string_length(host.get()) == 0) {
            return refuse(r, 400);
        }
        bool ok = keldon_string_copy(authority.get(), host.get());
        if (ok && port != 0) {
            char digits[12];
            std::snprintf(digits, sizeof digits, ":%d", port);
            ok = keldon_string_append(authority.get(), digits);
        }
        if (!ok) {
            return store_failed(r);
        }
        uint64_t cut = 0;
        if (!keldon::detail::host_port_cut(keldon_string_cstr(authority.get()), &cut)) {
            return refuse(r, 400);
        }
        if (!keldon_request_set_uri(r, keldon_string_cstr(rest.get()))) {
            return fail(kRefused);
        }
    } else if (!keldon_request_set_uri(r, target)) {
        return fail(kRefused);
    }

    if (version != nullptr) {
        if (!keldon::detail::parse_headers(r, nullptr, source) || !check_framing(r)) {
            return 0;
        }
    }
    if (absolute) {
        uint64_t cut = 0;
        keldon::detail::host_port_cut(keldon_string_cstr(authority.get()), &cut);
        if (!keldon_strmap_set(r->headers, "Host", keldon_string_cstr(authority.get())) ||
            !keldon_string_copy(r->host_name, authority.get()) ||
            !keldon_string_set_length(r->host_name, cut)) {
            return store_failed(r);
        }
    }
    if (http11_or_later(r) && !keldon_request_has_header(r, "Host")) {
        // An HTTP/1.1 request must name its host (RFC 9112, section 3.2); the connection
        // ends after the answer.
        r->keepalive_requested = 0;
        return refuse(r, 400);
    }
    if (http11_or_later(r) && keldon_string_length(r->host_name) == 0) {
        // An empty Host names no host: one without names may still take the request.
        return fail(KELDON_ERR_HOST_NOT_FOUND);
    }
    return 1;
}

// ---- parsing --------------------------------------------------------------------------

int keldon_request_parse_line(keldon_request* request) noexcept {
    if (request == nullptr || request->conn == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::parse_head(request, conn_source(request->conn));
}

int keldon_request_parse_headers(keldon_request* request, const keldon_array* skip) noexcept {
    if (request == nullptr || request->conn == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::parse_headers(request, skip, conn_source(request->conn));
}

int keldon_request_add_header(keldon_request* request, const char* name, const char* value,
                              const keldon_array* skip, int normalise_case) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    if (name == nullptr || value == nullptr || in_skip_list(skip, name)) {
        return 1;
    }
    keldon_request* r = request;
    if (!keldon_http_header_valid(name, value)) {
        return refuse(r, 400);
    }
    bool host = strcasecmp(name, "Host") == 0;
    bool length = strcasecmp(name, "Content-Length") == 0;
    uint64_t content_length = 0;
    if (host && has_header(r, "Host")) {
        return refuse(r, 400);
    }
    if (length) {
        if (has_header(r, "Content-Length")) {
            return refuse(r, 400);
        }
        const char* end = value;
        int overflow = 0;
        content_length = keldon_strtoul_plain(value, &end, 10, &overflow);
        if (overflow) {
            return refuse(r, 413);
        }
        if (end == value || *end != 0) {
            return refuse(r, 400);
        }
    }
    int merged = 0;
    if (!keldon_request_merge_header(r, name, value, &merged, normalise_case)) {
        return store_failed(r);
    }
    if (strcasecmp(name, "Expect") == 0) {
        r->expects_continue = http11_or_later(r) && strcasecmp(value, "100-continue") == 0;
    } else if (strcasecmp(name, "Connection") == 0 && r->major > 0) {
        // Judged on every Connection line received so far, joined.
        string_view all = view(keldon_strmap_get_raw(r->headers, name));
        r->keepalive_requested = http11_or_later(r) ? !has_token(all, "close") : has_token(all, "keep-alive");
    } else if (host) {
        if (!keldon_string_set(r->host_name, value)) {
            return store_failed(r);
        }
    } else if (length) {
        r->content_length = content_length;
    }
    return 1;
}

int keldon_request_merge_header(keldon_request* request, const char* name, const char* value, int* merged,
                                int normalise_case) noexcept {
    if (request == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    int found = has_header(request, name);
    if (merged != nullptr) {
        *merged = found;
    }
    if (found) {
        const char* separator = strcasecmp(name, "Cookie") == 0 ? "; " : ", ";
        return keldon_strmap_append_value(request->headers, name, value, separator);
    }
    if (!normalise_case) {
        return keldon_strmap_add(request->headers, name, value);
    }
    scratch cased(request, name);
    if (cased.get() == nullptr || !keldon_string_header_case(cased.get())) {
        return 0;
    }
    return keldon_strmap_add(request->headers, keldon_string_cstr(cased.get()), value);
}

// ---- host selection -------------------------------------------------------------------

int keldon_request_strip_host_port(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    uint64_t cut = 0;
    if (!keldon::detail::host_port_cut(keldon_string_cstr(request->host_name), &cut)) {
        return 0;
    }
    return cut == keldon_string_length(request->host_name)
               ? 1
               : keldon_string_set_length(request->host_name, cut);
}

int keldon_request_select_host(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    keldon_conn* c = r->conn;
    if (c == nullptr) {
        return fail(KELDON_ERR_VIRTUAL_HOST);
    }
    if (r->host != nullptr) {
        return 1;
    }
    keldon_httpd* server = c->server;
    if (server == nullptr) {
        return fail(KELDON_ERR_SESSION_PARAM);
    }

    // A listener on the any-address learns the address this connection reached.
    keldon_ipaddr local;
    if (!keldon_object_lock(c)) {
        return fail(kRefused);
    }
    bool ok = true;
    if (keldon_ipaddr_is_any(&c->local)) {
        keldon_ipaddr real;
        ok = keldon_socket_local_address(c->socket, &real) != 0;
        if (ok) {
            c->local = real;
        }
    }
    local = c->local;
    keldon_object_unlock(c);
    if (!ok) {
        return fail(kRefused);
    }

    const char* name = keldon_string_cstr(r->host_name);
    bool named = name[0] != 0;
    keldon_host* first = nullptr;
    keldon_host* nameless = nullptr;
    keldon_host* chosen = nullptr;
    // The console adds and removes hosts while requests run: the list is read, and the
    // choice recorded, under the host list's lock, so that a removed host is not purged
    // before this request is seen using it. Shared: requests on other connections select
    // their hosts at the same time, and none waits for the accept loop's hold of the
    // server's own lock.
    keldon::detail::rw_lock hosts_lock(&server->host_list_lock, false);
    if (!hosts_lock.ok()) {
        return fail(kRefused);
    }
    uint32_t n = keldon_array_count(server->hosts);
    for (uint32_t i = 0; i < n && chosen == nullptr; ++i) {
        auto* h = static_cast<keldon_host*>(keldon_array_get(server->hosts, i));
        if (!is_candidate(h, r->port, &local)) {
            continue;
        }
        if (first == nullptr) {
            first = h;
        }
        if (keldon_array_count(h->names) > 0) {
            if (named && name_matches(h, name)) {
                chosen = h;
            }
        } else if ((static_cast<uint32_t>(keldon_host_get_options(h)) & KELDON_HOST_FALLBACK) == 0 ||
                   nameless == nullptr) {
            // The last nameless host is the default; a fallback host only stands in.
            nameless = h;
        }
    }
    if (chosen == nullptr) {
        chosen = nameless;
    }
    if (chosen == nullptr && !http11_or_later(r) && !named) {
        chosen = first;
    }
    if (chosen == nullptr) {
        return refuse(r, http11_or_later(r) && !named ? 400 : 403);
    }
    return keldon_request_set_host(r, chosen);
}

// ---- URI and paths --------------------------------------------------------------------

int keldon_request_set_uri(keldon_request* request, const char* uri) noexcept {
    if (request == nullptr || uri == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (r->first_uri == nullptr) {
        r->first_uri = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, uri);
        const char* query = std::strchr(uri, '?');
        if (r->first_uri == nullptr || !keldon_string_set(r->original_path, "") ||
            !keldon_string_append_bytes(r->original_path, uri,
                                        query != nullptr ? query - uri : std::strlen(uri))) {
            return store_failed(r);
        }
    }
    if (uri != keldon_string_cstr(r->uri) && !keldon_string_set(r->uri, uri)) {
        return store_failed(r);
    }
    if (r->request_path != nullptr) {
        keldon_object_release(r->request_path);
        r->request_path = nullptr;
    }
    if (r->method == KELDON_METHOD_OPTIONS && std::strcmp(uri, "*") == 0) {
        keldon_string_clear(r->query);
        return keldon_string_set(r->decoded_path, "*") ? 1 : store_failed(r);
    }
    if (!keldon_uri_split(r->uri, r->decoded_path, r->query)) {
        int32_t err = keldon_error_get();
        keldon_request_set_status(r, err == ERANGE ? 400 : 500);
        return fail(err);
    }
    // Cleaned once, here, so that every later rule sees the same path.
    if (!keldon_request_normalize_path(r)) {
        keldon_request_set_status(r, 400);
        return fail(KELDON_ERR_BAD_URI);
    }
    return 1;
}

int keldon_path_normalize(keldon_string* path) noexcept {
    if (path == nullptr) {
        return fail(EINVAL);
    }
    uint64_t size = keldon_string_length(path);
    if (size == 0 || path->data[0] != '/') {
        return fail(ENOTDIR);
    }
    if (!keldon_string_is_utf8(path, 0)) {
        return fail(ERANGE);
    }
    // In place: the result is never longer than what has been read, so each kept
    // segment moves down to the write position.
    char* d = path->data;
    uint64_t w = 0;
    uint64_t pos = 1;
    while (true) {
        const char* slash = static_cast<const char*>(std::memchr(d + pos, '/', size - pos));
        uint64_t end = slash != nullptr ? static_cast<uint64_t>(slash - d) : size;
        bool last = slash == nullptr;
        string_view seg(d + pos, end - pos);
        if (seg == "..") {
            if (w == 0) {
                return fail(ENOTDIR);
            }
            while (d[--w] != '/') {
            }
        } else if (seg != ".") {
            while (!seg.empty() && (seg.back() == ' ' || seg.back() == '.' || seg.back() == ':')) {
                seg.remove_suffix(1);
            }
            if (!seg.empty() || last) {
                d[w] = '/';
                std::memmove(d + w + 1, seg.data(), seg.size());
                w += 1 + seg.size();
            }
        }
        if (last) {
            break;
        }
        pos = end + 1;
    }
    if (w == 0) {
        d[w++] = '/';
    }
    return keldon_string_set_length(path, w);
}

namespace {

// keldon_path_split_pathinfo once the whole path is known not to exist (or to be empty).
int split_missing_path(keldon_string* path_info, keldon_string* file_path,
                       const keldon_array* names) noexcept {
    uint64_t size = keldon_string_length(file_path);
    char* d = file_path->data;
    uint64_t start = 0;
    for (uint64_t k = 0; k < size; ++k) {
        if (d[k] != '/') {
            continue;
        }
        uint64_t from = start;
        start = k + 1;
        if (k == from) {
            continue;  // the root, or a doubled "/"
        }
        // The path up to this component, and the component alone, as texts for a moment.
        d[k] = 0;
        keldon_fileinfo_record info;
        bool cut = false;
        if (keldon_os_stat(d, &info)) {
            cut = (info.flags & KELDON_FILEINFO_DIRECTORY) == 0;
        } else {
            uint32_t n = keldon_array_count(names);
            for (uint32_t i = 0; i < n && !cut; ++i) {
                auto* pattern = static_cast<const keldon_string*>(keldon_array_get(names, i));
                const char* text = keldon_string_cstr(pattern);
                cut = pattern != nullptr &&
                      (std::strcmp(text, "**") == 0 || keldon_wildcard_matches(text, d + from, 1));
            }
            if (!cut) {
                d[k] = '/';
                return 1;
            }
        }
        d[k] = '/';
        if (cut) {
            if (!keldon_string_append_bytes(path_info, d + k, size - k)) {
                return 0;
            }
            return keldon_string_set_length(file_path, k);
        }
    }
    return 1;
}

// Records that file_status holds the status of the path as it is now.
void remember_status_path(keldon_request* r) noexcept {
    keldon::detail::forget_status_path(r);
    uint64_t n = keldon_string_length(r->file_path);
    auto* copy = static_cast<char*>(keldon_mempool_alloc(r->pool, n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, keldon_string_cstr(r->file_path), n + 1);
    }
    r->file_status_path = copy;
    r->file_status_path_length = n;
}

}  // namespace

int keldon_path_split_pathinfo(keldon_string* path_info, keldon_string* file_path,
                               const keldon_array* names) noexcept {
    if (path_info == nullptr || file_path == nullptr || path_info == file_path) {
        return fail(EINVAL);
    }
    keldon_string_clear(path_info);
    // A path that exists whole has only folders before its last component, so nothing is
    // cut: one look instead of one per component.
    keldon_fileinfo_record whole;
    if (keldon_string_length(file_path) > 0 && keldon_os_stat(file_path->data, &whole)) {
        return 1;
    }
    return split_missing_path(path_info, file_path, names);
}

void keldon::detail::forget_status_path(keldon_request* r) noexcept {
    keldon_mempool_free(r->pool, r->file_status_path);
    r->file_status_path = nullptr;
    r->file_status_path_length = 0;
}

int keldon::detail::stat_file(keldon_request* r) noexcept {
    uint64_t n = keldon_string_length(r->file_path);
    const char* path = keldon_string_cstr(r->file_path);
    if (r->file_status_path != nullptr && r->file_status_path_length == n &&
        std::memcmp(r->file_status_path, path, n) == 0) {
        return 1;
    }
    return keldon_os_stat(path, &r->file_status);
}

int keldon_request_split_file_path(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    keldon::detail::forget_status_path(r);
    if (r->path_info == nullptr || r->file_path == nullptr) {
        return store_failed(r);
    }
    keldon_string_clear(r->path_info);
    // The whole path's status is the one the handlers need when the path exists: kept, so
    // that the pipeline does not read it a second time.
    bool whole = keldon_string_length(r->file_path) > 0 &&
                 keldon_os_stat(keldon_string_cstr(r->file_path), &r->file_status);
    if (whole) {
        remember_status_path(r);
    }
    if ((!whole && !split_missing_path(r->path_info, r->file_path, r->pathinfo_names)) ||
        !keldon_path_split(r->file_path, nullptr, r->file_directory, r->file_name, r->file_extension)) {
        return store_failed(r);
    }
    if (r->request_path == nullptr &&
        (r->request_path = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, "")) == nullptr) {
        return store_failed(r);
    }
    uint64_t n = keldon_string_length(r->decoded_path);
    uint64_t tail = keldon_string_length(r->path_info);
    keldon_string_clear(r->request_path);
    if (!keldon_string_append_bytes(r->request_path, keldon_string_cstr(r->decoded_path),
                                    n > tail ? n - tail : 0)) {
        return store_failed(r);
    }
    return 1;
}
