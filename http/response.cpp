/*
 * Builds and sends the response of a request: status, headers, body framing, body and end, along
 * with generated error pages and redirects. Writing or finishing a response first passes through
 * keldon_response_send_headers, which runs the host's hooks, may follow a local 302, decides the
 * framing and locks the head by setting headers_sent; later status changes through the setters are
 * ignored. Headers live in two lists on the request, a normal one and one that error pages keep,
 * and both are merged when the head is written. An internal request can hand its output to its
 * parent through writer routines, so the same path then runs again one level up. Two thread-local
 * variables keep hooks and redirects from recursing without end.
 */
#include "http/response.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "http/cgi.h"
#include "http/conn.h"
#include "http/detail/output.h"
#include "http/h2.h"
#include "http/host.h"
#include "http/output.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"

using keldon::detail::fail;
using keldon::detail::fail_null;

namespace {

struct status_text {
    uint32_t status;
    const char* text;
};

// Rows must stay in ascending order of status, because the lookup is a binary search.
constexpr status_text kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
// Pins the number of rows, so a row dropped or added by accident stops the build; change it
// together with the table.
static_assert(std::size(kReasons) == 60);
// The binary search would miss codes in an unsorted table. Two rows with the same code would still
// pass this check, and the lookup would then answer the first of them.
static_assert(std::is_sorted(std::begin(kReasons), std::end(kReasons),
                             [](const status_text& a, const status_text& b) { return a.status < b.status; }));

// Limit on nesting for following redirects and for error page hooks. A request with 15 ancestors
// may still follow a redirect; the internal request made for it has 16 and may not.
constexpr int kMaxAncestors = 15;
constexpr uint32_t kNoCaseWild = KELDON_CMP_WILDCARD | KELDON_CMP_NOCASE;

// A request whose error page was asked for by host phase 11 sends that page without
// running phase 11 again, so a hook that always answers 4 cannot recurse for ever.
thread_local const keldon_request* begin_phase_skipped = nullptr;

// Requests of this thread that are following a local redirect right now. A followed
// target that redirects back must reach the client as a 302 instead of being followed
// again from inside its own following.
struct following_link {
    // One link of a stack whose nodes are local variables of follow_local_redirect, so a link must
    // be taken off before that function returns.
    const keldon_request* request;
    following_link* outer;
};
thread_local following_link* following = nullptr;

bool is_following(const keldon_request* r) noexcept {
    for (const following_link* l = following; l != nullptr; l = l->outer) {
        if (l->request == r) {
            return true;
        }
    }
    return false;
}

// Counts the parents above the request, not the request itself: 0 for a request without a parent.
int ancestors(const keldon_request* r) noexcept {
    int n = 0;
    for (const keldon_request* p = r->parent; p != nullptr; p = p->parent) {
        n++;
    }
    return n;
}

const keldon_strmap_entry* entry_at(const keldon_strmap* m, uint32_t i) noexcept {
    return static_cast<const keldon_strmap_entry*>(keldon_vector_get(m->entries, i));
}

// A null list counts as one that does not hold the name. Not finding a name is an ordinary answer
// here, not a failure.
bool in_list(const keldon_strmap* m, const char* name) noexcept {
    keldon::detail::error_keeper keep;
    return m != nullptr && keldon_strmap_find(m, name, 0, 1) >= 0;
}

// Borrowed value from the normal list, else the always-sent list; null when absent.
keldon_string* header_raw(const keldon_request* r, const char* name) noexcept {
    keldon::detail::error_keeper keep;
    // One look per list; a list that does not hold the name answers null.
    keldon_string* v = keldon_strmap_get_raw(r->response_headers, name);
    // The normal list comes first, the same precedence put_headers uses, so callers see the value
    // that will be sent.
    return v != nullptr ? v : keldon_strmap_get_raw(r->always_headers, name);
}

bool has_header(const keldon_request* r, const char* name) noexcept {
    return in_list(r->response_headers, name) || in_list(r->always_headers, name);
}

// Takes a pattern, matched without regard to case: "Content-*" removes Content-Type and
// Content-Length alike. Both lists are cleaned, since an entry left in the always-sent list would
// still go out.
void remove_both(keldon_request* r, const char* pattern) noexcept {
    keldon::detail::error_keeper keep;
    keldon_strmap_remove_matching(r->response_headers, pattern, kNoCaseWild);
    keldon_strmap_remove_matching(r->always_headers, pattern, kNoCaseWild);
}

void clear_list(keldon_strmap* m) noexcept {
    if (m != nullptr) {
        keldon_strmap_remove(m, 0, keldon_strmap_count(m));
    }
}

// Compares the whole value, so "Chunked" matches but "gzip, chunked" does not.
bool is_chunked_value(const keldon_string* v) noexcept {
    return v != nullptr && strcasecmp(keldon_string_cstr(v), "chunked") == 0;
}

bool is_set_cookie(const keldon_string* name) noexcept {
    const char* n = keldon_string_cstr(name);
    return strcasecmp(n, "set-cookie") == 0 || strcasecmp(n, "set-cookie2") == 0;
}

// Answers true even when the head is already out and the status stays as it was, so success from
// the setters built on this does not prove that the status changed.
bool lockable_set(keldon_request* r, uint32_t status) noexcept {
    if (!r->headers_sent) {
        r->status = status;
    }
    return true;
}

// Engine headers are known to be valid; they go straight into the normal list.
void set_engine_header(keldon_request* r, const char* name, const char* value) noexcept {
    keldon_strmap_set(r->response_headers, name, value);
}

// The HTTP text of the date, formatted once per second on each thread: the answers of one
// second all carry the same Date.
bool format_date_cached(const keldon_date& d, char* out) noexcept {
    // The buffer at out must hold KELDON_DATE_HTTP_SIZE bytes, since a hit copies the whole cached
    // array whatever the length of the text.
    thread_local keldon_date last{};
    thread_local char text[KELDON_DATE_HTTP_SIZE] = "";
    // The first test keeps the zeroed date of a fresh thread from counting as a hit before a text
    // has been formatted.
    if (text[0] != 0 && d.second == last.second && d.minute == last.minute && d.hour == last.hour &&
        d.day == last.day && d.month == last.month && d.year == last.year) {
        std::memcpy(out, text, sizeof text);
        return true;
    }
    if (!keldon_date_format_http(&d, out)) {
        return false;
    }
    // The cache is filled after a successful format, so a failure leaves the previous date and
    // text as a matching pair.
    last = d;
    std::memcpy(text, out, sizeof text);
    return true;
}

// Connection, Keep-Alive, Date and Server as the response's framing decided them.
void add_engine_headers(keldon_request* r, bool close) noexcept {
    bool h2 = r->h2_stream != nullptr;
    // A 101 answer needs the Connection header its handler chose for the upgrade, and HTTP/2 does
    // not permit connection headers at all.
    if (r->status != 101 && !h2) {
        if (close) {
            // HTTP/1.1 connections persist by default, so that version is told about closing
            // alone; an HTTP/1.0 client has to be told when the connection stays open.
            set_engine_header(r, "Connection", "Close");
        } else if (r->major == 1 && r->minor == 0 && r->keepalive_requested) {
            set_engine_header(r, "Connection", "Keep-Alive");
            // An internal request has no connection and therefore no server settings to announce
            // here.
            keldon_httpd* server = r->conn != nullptr ? r->conn->server : nullptr;
            if (server != nullptr) {
                // The division drops the fraction: a setting of 1500 is announced as 1, and one of
                // 999 as 0.
                char value[64];
                // The field is kept in milliseconds; the header's "timeout=" means seconds.
                std::snprintf(value, sizeof value, "timeout=%u, max=%u", server->keepalive_announce / 1000,
                              server->max_requests);
                set_engine_header(r, "Keep-Alive", value);
            }
        }
    }
    // Interim 1xx answers get no Date, and a Date already set in either list is kept. The time is
    // that of the request's receipt, not of this call.
    if (r->status > 199 && !has_header(r, "Date")) {
        char date[KELDON_DATE_HTTP_SIZE];
        if (format_date_cached(r->received, date)) {
            set_engine_header(r, "Date", date);
        }
    }
    keldon_string* software = keldon_request_software(r);
    if (software != nullptr) {
        keldon_string* existing = header_raw(r, "Server");
        keldon_httpd* own = keldon_request_server(r);
        if (existing == nullptr) {
            // No Server header was set, so the configured text goes out alone.
            set_engine_header(r, "Server", keldon_string_cstr(software));
        } else if (own != nullptr && own->server_prefix) {
            // With the prefix setting on, the server's own text goes before the value already set:
            // "A" and an existing "B" become "A B". Without the setting the existing value is left
            // as it is.
            keldon_string* joined =
                keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, keldon_string_cstr(software));
            if (joined != nullptr && keldon_string_append(joined, " ") &&
                keldon_string_append_string(joined, existing)) {
                // The result goes to the normal list even if the old value came from the
                // always-sent one; put_headers then skips the older entry, so one Server line is
                // sent.
                set_engine_header(r, "Server", keldon_string_cstr(joined));
            }
            if (joined != nullptr) {
                keldon_object_release(joined);
            }
        }
    }
}

// Decides the body framing and whether the connection closes (step by step as the
// head is built); returns close.
bool decide_framing(keldon_request* r) noexcept {
    uint32_t s = r->status;
    // These statuses carry no body by definition, so headers that describe one are removed before
    // the framing below looks for them.
    if ((s >= 100 && s <= 199) || s == 204 || s == 205 || s == 304) {
        r->no_body = 1;
        remove_both(r, "Content-*");
        remove_both(r, "Transfer-*");
        r->chunked = 0;
    }
    // Closing is the starting point. The connection stays open when the client can tell where the
    // body ends, and statuses from 400 up close it regardless.
    bool close = true;
    if (s <= 399 && r->keepalive_requested && r->keepalive_allowed) {
        // A Content-Length is looked at first and rules out chunking, as a message must not be
        // framed by both.
        if (has_header(r, "Content-Length")) {
            r->chunked = 0;
            close = false;
        } else if (keldon_string* te = header_raw(r, "Transfer-Encoding"); te != nullptr) {
            // A Transfer-Encoding set by the handler switches the chunked flag off. With "chunked"
            // the body marks its own end and the connection can stay; with another value, such as
            // "gzip", it closes.
            r->chunked = 0;
            close = !is_chunked_value(te);
        } else if (r->chunked && r->chunking_allowed) {
            // If the header cannot be stored, the client would not know the body is chunked, so
            // the response falls back to closing, which also clears the chunked flag below.
            close = !keldon_strmap_set(r->response_headers, "Transfer-Encoding", "Chunked");
        } else {
            // Nothing marks the end of a body here, so the connection can stay open just when
            // there is no body.
            close = !r->no_body;
        }
    }
    // This comes after the framing so that HEAD gets the same keep-alive decision as GET.
    // Content-Length stays, because it tells the client the size a GET would have.
    if (r->method == KELDON_METHOD_HEAD) {
        r->no_body = 1;
        remove_both(r, "Transfer-*");
    }
    // Clearing the request flag makes keldon_request_keep_alive answer 0 from now on, in step with
    // the Connection header about to be added.
    if (close) {
        r->keepalive_requested = 0;
        r->chunked = 0;
    }
    return close;
}

// A body whose head announces a Content-Length is held to it: bytes past it are dropped
// and a shorter one is cut off at the finish, so that neither a peer's next response nor
// the client's idea of this one is corrupted.
void keep_announced_length(keldon_request* r) noexcept {
    r->length_kept = 0;
    keldon_string* v = header_raw(r, "Content-Length");
    // A request with a body writer passes its bytes elsewhere, and one without a body has nothing
    // to count.
    if (v == nullptr || r->no_body || r->writer_write != nullptr) {
        return;
    }
    const char* end = nullptr;
    int overflow = 0;
    keldon::detail::error_keeper keep;
    uint64_t n = keldon_strtoul_plain(keldon_string_cstr(v), &end, 10, &overflow);
    // The value must be decimal digits to its end. "120" is kept to, while "120x", a value without
    // digits and one too large for 64 bits leave the length unchecked.
    if (end != keldon_string_cstr(v) && *end == '\0' && !overflow) {
        r->length_kept = 1;
        r->length_left = n;
    }
}

// Adds one line "name: value\r\n" at p (or only counts it when p is null).
size_t put_line(char* p, const keldon_string* name, const keldon_string* value) noexcept {
    // Counts the separator and the line end with two bytes each: a name of 4 and a value of 29
    // make 4 + 2 + 29 + 2 = 37.
    size_t n = name->length + 2 + keldon_string_length(value) + 2;
    if (p != nullptr) {
        std::memcpy(p, keldon_string_cstr(name), name->length);
        p += name->length;
        *p++ = ':';
        *p++ = ' ';
        std::memcpy(p, keldon_string_cstr(value), keldon_string_length(value));
        p += keldon_string_length(value);
        *p++ = '\r';
        *p++ = '\n';
    }
    return n;
}

// The header lines in sending order: the normal list, then the always-sent entries the
// normal list does not override (Set-Cookie and Set-Cookie2 always go).
size_t put_headers(const keldon_request* r, char* p) noexcept {
    // Called twice by write_head, with null to measure and then with a buffer to fill. The two
    // lists must not change between the calls, or the text would no longer fit the block measured
    // for it.
    size_t total = 0;
    uint32_t n = keldon_strmap_count(r->response_headers);
    for (uint32_t i = 0; i < n; i++) {
        const keldon_strmap_entry* e = entry_at(r->response_headers, i);
        // An entry without a name would give a line starting with a colon, so it is left out.
        if (keldon_string_length(e->name) > 0) {
            total += put_line(p != nullptr ? p + total : nullptr, e->name, e->value);
        }
    }
    n = keldon_strmap_count(r->always_headers);
    for (uint32_t i = 0; i < n; i++) {
        const keldon_strmap_entry* e = entry_at(r->always_headers, i);
        if (keldon_string_length(e->name) == 0) {
            continue;
        }
        // Cookies are exempt from overriding because each Set-Cookie line carries its own cookie;
        // dropping one for sharing the name would lose it.
        if (!is_set_cookie(e->name) && in_list(r->response_headers, keldon_string_cstr(e->name))) {
            continue;
        }
        total += put_line(p != nullptr ? p + total : nullptr, e->name, e->value);
    }
    return total;
}

// Status line and headers built in one block of the request's pool, so that they leave
// in a single write.
int write_head(keldon_request* r) noexcept {
    // Versions above 1.1 are answered as 1.1, and 1.0 as 1.0.
    bool v11 = r->major > 1 || (r->major == 1 && r->minor >= 1);
    // "HTTP/1.x " then the status as three places ("%3u": blank-padded; a status of more
    // digits is written whole), a blank, the reason and the line end.
    const char* reason = keldon_http_status_reason(r->status);
    size_t reason_length = std::strlen(reason);
    char digits[12];
    size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, r->status).ptr - digits);
    size_t pad = n < 3 ? 3 - n : 0;
    // Length of the status line: 9 for the version and its blank, the padding and digits, a blank,
    // the reason and the line end. "HTTP/1.1 200 OK" gives 9 + 0 + 3 + 1 + 2 + 2 = 17.
    size_t sl = 9 + pad + n + 1 + reason_length + 2;
    // The last two bytes are the empty line that ends the head.
    size_t len = sl + put_headers(r, nullptr) + 2;
    auto* block = static_cast<char*>(keldon_mempool_alloc(r->pool, len));
    if (block == nullptr) {
        return 0;
    }
    char* p = block;
    std::memcpy(p, v11 ? "HTTP/1.1 " : "HTTP/1.0 ", 9);
    p += 9;
    std::memset(p, ' ', pad);
    p += pad;
    std::memcpy(p, digits, n);
    p += n;
    *p++ = ' ';
    std::memcpy(p, reason, reason_length);
    p += reason_length;
    *p++ = '\r';
    *p++ = '\n';
    // The header lines start right behind the status line, and the returned length gives the place
    // of the closing empty line.
    size_t at = sl + put_headers(r, block + sl);
    block[at++] = '\r';
    block[at++] = '\n';
    return keldon_request_write_raw(r, block, at);
}

// The local-redirect following of a 302 to a path of this host: the target is served as
// an internal request whose writers pass everything to this one. True when this
// request's head went out meanwhile.
bool follow_local_redirect(keldon_request* r) noexcept {
    // A request that is already being followed gets here again when its target writes through it;
    // is_following stops it then, so the target's own redirect goes to the client.
    if (!r->follow_local_redirects || ancestors(r) > kMaxAncestors || is_following(r)) {
        return false;
    }
    keldon_string* location = header_raw(r, "Location");
    // A Location that does not start with "/" belongs to the client to resolve. With cookies set
    // the redirect is also left to the client, since following clears both lists and would lose
    // them.
    if (location == nullptr || keldon_string_cstr(location)[0] != '/' || has_header(r, "set-cookie") ||
        has_header(r, "set-cookie2")) {
        return false;
    }
    // The target is fetched with GET, without a body and without a connection of its own, on the
    // same host. If it cannot be made, the caller goes on to send a 500.
    keldon_request* sub = keldon_request_new_internal(
        keldon_thread_pool(), 0, "GET", keldon_string_cstr(location), nullptr, 0, r->host, nullptr);
    if (sub == nullptr) {
        lockable_set(r, 500);
        return false;
    }
    keldon_request_discard_body(r);
    // The headers of the 302 must go before the target runs, as keldon_subrequest_begin adds the
    // target's headers to these lists and the old Location would be sent with them.
    clear_list(r->response_headers);
    clear_list(r->always_headers);
    // Back to undecided, so that a target which never sets a status can be told apart afterwards.
    r->status = 0;
    r->chunking_allowed = 1;
    keldon_request_set_parent(sub, r);
    // From here the target's status and headers are copied into this request, and its body and end
    // go through this request's own write and finish.
    keldon_response_set_writer(sub, keldon_subrequest_begin, keldon_subrequest_write, keldon_subrequest_end);
    keldon_request_copy_headers(sub, r);
    following_link link{r, following};
    // Pushed before the target runs and popped right after, because the link lies on this stack
    // frame. Links of outer requests stay reachable through it.
    following = &link;
    keldon_request_process(sub);
    following = link.outer;
    keldon_object_release(sub);
    if (r->headers_sent) {
        return true;
    }
    // The target ended without causing a head to be sent. The caller continues and sends one
    // itself, with the status the target left or with 500.
    if (r->status == 0) {
        r->status = 500;
    }
    return false;
}

int send_error_page(keldon_request* r) noexcept {
    // The old mark is saved and restored because error pages can nest, for instance when an
    // internal request fails inside another one.
    const keldon_request* saved = begin_phase_skipped;
    begin_phase_skipped = r;
    keldon_response_send_error(r);
    begin_phase_skipped = saved;
    // Reports failure although the page was sent. keldon_response_write and keldon_response_finish
    // stop on it, so the body the handler meant to write is not added behind the error page.
    return 0;
}

bool is_redirection(uint32_t status) noexcept {
    return status >= 300 && status <= 399;
}

// The generated page of an error or a redirection; what it quotes is HTML-escaped.
int build_page(keldon_request* r, keldon_string* page) noexcept {
    // Each later step is tied to this result, so the first append that fails skips the rest and
    // the function answers 0.
    int ok = keldon_string_set(page,
                               "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" "
                               "CONTENT=\"width=device-width, initial-scale=1\"><TITLE>");
    // A redirection without a Location, such as a plain 304, gets the error form of the page
    // instead of a link.
    keldon_string* location = is_redirection(r->status) ? header_raw(r, "Location") : nullptr;
    if (location != nullptr) {
        ok = ok && keldon_string_append(page, "Redirection</TITLE></HEAD><BODY><P><A HREF=\"") &&
             keldon_string_html_escape(page, location) && keldon_string_append(page, "\">") &&
             keldon_string_html_escape(page, location) && keldon_string_append(page, "</A>");
    } else {
        // Two statuses of ten digits each make 65 characters, which fits with the terminating
        // zero.
        char head[96];
        std::snprintf(head, sizeof head, "Error %u</TITLE></HEAD><BODY><H1>Error %u</H1><P>", r->status,
                      r->status);
        ok = ok && keldon_string_append(page, head) &&
             keldon_string_append(page, keldon_http_status_reason(r->status));
    }
    keldon_string* footer = keldon_request_page_footer(r);
    return ok && keldon_string_append(page, "</P>") && keldon_string_append_string(page, footer) &&
           keldon_string_append(page, "</BODY></HTML>");
}

// Shared front of the header setters. The list is handed in by the caller, who must cope with a
// null request while choosing it; the check here then refuses the call before the list is used.
int write_to_list(keldon_request* r, keldon_strmap* list, const char* name, const char* value,
                  int (*op)(keldon_strmap*, const char*, const char*)) noexcept {
    if (r == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    // A name or value that is not valid for a header is refused before the list is touched.
    if (!keldon_http_header_valid(name, value)) {
        return 0;
    }
    return op(list, name, value);
}

// Gives the append call the same shape as the other list operations: adding "b" to a stored "a"
// leaves "a, b".
int append_with_comma(keldon_strmap* m, const char* name, const char* value) noexcept {
    return keldon_strmap_append_value(m, name, value, ", ");
}

}  // namespace

// ---- status --------------------------------------------------------------------------

int keldon_request_set_status(keldon_request* request, uint32_t status) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    return lockable_set(request, status);
}

// Answers 0 while the status is undecided and -1 with EINVAL for a null request.
int32_t keldon_request_status(const keldon_request* request) noexcept {
    if (request == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    return static_cast<int32_t>(request->status);
}

// Maps EACCES to 403 and ENOENT to 404; other values, 0 among them, become 500.
int keldon_request_set_status_errno(keldon_request* request, int err) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    return lockable_set(request, err == EACCES ? 403 : err == ENOENT ? 404 : 500);
}

// Reads leading blanks, an optional sign and digits, and ignores what follows: " 404 Not Found"
// sets 404. Text without digits sets 0, which means undecided.
int keldon_request_set_status_text(keldon_request* request, const char* text) noexcept {
    if (request == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        p++;
    }
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so the value stops at four digits and cannot overflow however
        // long the text is: "1000" fails at its last digit.
        if (value > 999) {
            return fail(ERANGE);
        }
    }
    // "-0" is accepted as 0, while "-5" is out of range.
    if (negative && value != 0) {
        return fail(ERANGE);
    }
    return lockable_set(request, static_cast<uint32_t>(value));
}

// Answers null for a code that is not in the table. For 306 the search lands on 307, the next
// higher row, and the comparison of the codes then rejects it.
const char* keldon_http_status_lookup(uint32_t status) noexcept {
    auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                               [](const status_text& e, uint32_t s) { return e.status < s; });
    return it != std::end(kReasons) && it->status == status ? it->text : nullptr;
}

const char* keldon_http_status_reason(uint32_t status) noexcept {
    const char* text = keldon_http_status_lookup(status);
    return text != nullptr ? text : "No Reason";
}

// Acts on HTTP/2 streams alone, where it marks the request and sets 505. On other connections it
// changes nothing and still answers 1.
int keldon_request_require_http11(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    if (request->h2_stream != nullptr) {
        request->http11_required = 1;
        lockable_set(request, 505);
    }
    return 1;
}

// ---- headers -------------------------------------------------------------------------

int keldon_response_add_header(keldon_request* request, const char* name, const char* value) noexcept {
    // The list is chosen before write_to_list can check the request, hence the null test here and
    // in the setters below.
    return write_to_list(request, request ? request->response_headers : nullptr, name, value,
                         keldon_strmap_add);
}

int keldon_response_set_header(keldon_request* request, const char* name, const char* value) noexcept {
    return write_to_list(request, request ? request->response_headers : nullptr, name, value,
                         keldon_strmap_set);
}

int keldon_response_append_header(keldon_request* request, const char* name, const char* value) noexcept {
    return write_to_list(request, request ? request->response_headers : nullptr, name, value,
                         append_with_comma);
}

int keldon_response_add_always_header(keldon_request* request, const char* name, const char* value) noexcept {
    return write_to_list(request, request ? request->always_headers : nullptr, name, value,
                         keldon_strmap_add);
}

int keldon_response_set_always_header(keldon_request* request, const char* name, const char* value) noexcept {
    return write_to_list(request, request ? request->always_headers : nullptr, name, value,
                         keldon_strmap_set);
}

// Looks in the normal list, then in the always-sent one, and returns a reference the caller has to
// release. A missing header is reported as ENOENT, apart from EINVAL for null arguments.
keldon_string* keldon_response_header(keldon_request* request, const char* name) noexcept {
    if (request == nullptr || name == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    keldon_string* v = header_raw(request, name);
    if (v == nullptr) {
        return fail_null<keldon_string>(ENOENT);
    }
    keldon_object_retain(v);
    return v;
}

int keldon_response_has_header(keldon_request* request, const char* name) noexcept {
    if (request == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return has_header(request, name);
}

// Accepts wildcards and answers 1 even if nothing matched. The always-sent list is left alone, so
// an entry of the same name there is no longer overridden and will be sent.
int keldon_response_remove_header(keldon_request* request, const char* pattern) noexcept {
    if (request == nullptr || pattern == nullptr) {
        return fail(EINVAL);
    }
    keldon::detail::error_keeper keep;
    keldon_strmap_remove_matching(request->response_headers, pattern, kNoCaseWild);
    return 1;
}

int keldon_response_remove_always_header(keldon_request* request, const char* pattern) noexcept {
    if (request == nullptr || pattern == nullptr) {
        return fail(EINVAL);
    }
    keldon::detail::error_keeper keep;
    keldon_strmap_remove_matching(request->always_headers, pattern, kNoCaseWild);
    return 1;
}

// Adds to the target's lists without clearing them first. If the normal list fails, the
// always-sent one is not copied.
int keldon_response_copy_headers(keldon_request* request, keldon_request* from) noexcept {
    if (request == nullptr || from == nullptr) {
        return fail(EINVAL);
    }
    return keldon_strmap_add_all(request->response_headers, from->response_headers) &&
           keldon_strmap_add_all(request->always_headers, from->always_headers);
}

// The type is held twice, as a header and in the content_type field, and this function updates
// both.
int keldon_response_set_content_type(keldon_request* request, const char* type) noexcept {
    if (request == nullptr || type == nullptr) {
        return fail(EINVAL);
    }
    // The static-file handler sets the type the type hook has just set: nothing to change.
    if (request->content_type != nullptr &&
        std::strcmp(keldon_string_cstr(request->content_type), type) == 0) {
        keldon::detail::error_keeper keep;
        // The field alone proves nothing: keldon_response_send_error clears the header list but
        // leaves the field, so an equal type may still need its header set again.
        keldon_string* current = keldon_strmap_get_raw(request->response_headers, "Content-Type");
        if (current != nullptr && std::strcmp(keldon_string_cstr(current), type) == 0) {
            return 1;
        }
    }
    if (!keldon_response_set_header(request, "Content-Type", type)) {
        return 0;
    }
    if (request->content_type == nullptr) {
        request->content_type = keldon_string_new(request->pool, KELDON_OBJ_UNREGISTERED, type);
        return request->content_type != nullptr;
    }
    return keldon_string_set(request->content_type, type);
}

int keldon_response_set_content_length(keldon_request* request, uint64_t n) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // The largest 64-bit number has 20 digits. One byte is held back from the conversion for the
    // terminating zero, which to_chars does not write.
    char value[24];
    *std::to_chars(value, value + sizeof value - 1, n).ptr = 0;
    return keldon_strmap_set(request->response_headers, "Content-Length", value);
}

// Has to come before the head is sent to make it announce the close, since decide_framing reads
// this flag then.
int keldon_response_disable_keepalive(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    request->keepalive_requested = 0;
    return 1;
}

// Without chunks, a body that has no Content-Length can be ended just by closing the connection,
// and decide_framing chooses that.
int keldon_response_disable_chunking(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    request->chunking_allowed = 0;
    return 1;
}

int keldon_response_headers_sent(const keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    return request->headers_sent ? 1 : 0;
}

// Both flags are needed: one holds what was asked for, the other whether it is permitted.
// decide_framing clears the first when it chooses to close.
int keldon_request_keep_alive(const keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    return request->keepalive_requested && request->keepalive_allowed;
}

int keldon_request_is_static_file(const keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    return request->static_file ? 1 : 0;
}

// For a handler that produces the head itself. Marking it as sent makes
// keldon_response_send_headers return at once, so no status line or headers are added in front of
// the bytes written next.
int keldon_response_set_raw(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    request->headers_sent = 1;
    request->chunking_allowed = 0;
    request->keepalive_requested = 0;
    request->response_begun = 1;
    return 1;
}

// Climbs from the request through its parents to the first host that has a server and sends the
// Server header. The string is borrowed, and null without an error means the header is not wanted.
keldon_string* keldon_request_software(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    for (keldon_request* q = request; q != nullptr; q = q->parent) {
        if (q->host != nullptr && q->host->send_server_header && q->host->server != nullptr) {
            return q->host->server->software;
        }
    }
    return nullptr;
}

// ---- sending -------------------------------------------------------------------------

int keldon_response_send_headers(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    // Write and finish call this each time, so the repeated call must cost nothing and send
    // nothing.
    if (r->headers_sent) {
        return 1;
    }
    if (r->host != nullptr && begin_phase_skipped != r) {
        int p = keldon_host_run_hooks(r->host, KELDON_HPHASE_BEGIN, r, nullptr);
        if (p == KELDON_HOOK_RESPOND) {
            return send_error_page(r);
        }
        // The hook has already sent output of its own. The body is ended and no_body set, so that
        // later writes are dropped quietly.
        if (p == KELDON_HOOK_ABORT && r->headers_sent) {
            keldon::detail::end_response_body(r);
            r->no_body = 1;
            r->headers_sent = 1;
            return 1;
        }
    }
    // Comes before the headers hooks and the framing, because a followed target has by then sent
    // the head through a nested call of this function.
    if (r->status == 302 && follow_local_redirect(r)) {
        return 1;
    }
    if (r->status == 0) {
        r->status = 500;
    }
    r->response_begun = 1;
    if (r->host != nullptr) {
        // The last point at which hooks can change headers and still have the framing take them
        // into account. Their answer is not used.
        keldon_host_run_hooks(r->host, KELDON_HPHASE_HEADERS, r, nullptr);
    }
    if (r->writer_begin != nullptr) {
        // The routine receives the status and headers as they are now. Framing and engine headers
        // are left out on this path; with the subrequest routines the parent adds them when its
        // own head goes out.
        r->writer_begin(r, 0);
        r->headers_sent = 1;
        return 1;
    }
    if (r->h2_stream == nullptr && r->major == 0) {
        // HTTP/0.9: the body alone, no status line and no headers.
        r->chunked = 0;
        r->headers_sent = 1;
        return 1;
    }
    // A stream frames its body itself: never chunked.
    r->chunked = (r->h2_stream == nullptr && (r->major > 1 || r->minor >= 1)) ? 1 : 0;
    // The order matters: the engine headers need the closing decision, and the announced length is
    // read after the framing has removed body headers and settled no_body.
    bool close = decide_framing(r);
    add_engine_headers(r, close);
    keep_announced_length(r);
    int ok;
    if (r->h2_stream != nullptr) {
        const keldon::detail::h2_output_routines* h2 = keldon::detail::h2_output();
        ok = h2 != nullptr ? h2->send_headers(r->h2_stream) : fail(ENOSYS);
    } else {
        ok = write_head(r);
        if (ok) {
            ok = r->headers_sent ? keldon::detail::end_response_body(r)
                                 : keldon_request_write_raw(r, nullptr, 0);
        }
    }
    // A head that failed half-way must not be sent again after it.
    r->headers_sent = 1;
    return ok;
}

int keldon_response_write(keldon_request* request, const void* bytes, uint64_t n) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // A failed head and a response replaced by an error page both end here, so no body bytes
    // follow either.
    if (!keldon_response_send_headers(request)) {
        return 0;
    }
    // Tested before the pointer, so a null pointer with length 0 is a valid way to send the head
    // alone.
    if (n == 0) {
        return 1;
    }
    if (bytes == nullptr) {
        return fail(EINVAL);
    }
    // Dropping the bytes counts as success, which lets a handler treat HEAD like GET without
    // checking for it.
    if (request->no_body || request->finished) {
        return 1;
    }
    if (request->writer_write != nullptr) {
        return request->writer_write(request, bytes, n);
    }

    if (request->body_buffer == nullptr) {
        return keldon_request_write_raw(request, bytes, n);
    }
    // Flushes as soon as the new bytes would fill the buffer. With a capacity of 4096 and 4000
    // bytes waiting, a write of 96 sends the 4000 first and then stores the 96.
    if (request->body_fill + n >= request->body_capacity && !keldon::detail::flush_body_buffer(request)) {
        return 0;
    }
    // A block larger than the buffer goes out directly. The flush above has emptied the buffer by
    // now, so the bytes keep their order.
    if (n > request->body_capacity) {
        return keldon_request_write_raw(request, bytes, n);
    }
    // This copy relies on the flush having reset body_fill: a block of exactly the capacity then
    // fills the buffer to its end and no further.
    std::memcpy(request->body_buffer + request->body_fill, bytes, n);
    request->body_fill += n;
    return 1;
}

int keldon_response_write_string(keldon_request* request, const char* text) noexcept {
    if (text == nullptr) {
        return fail(EINVAL);
    }
    return keldon_response_write(request, text, std::strlen(text));
}

int keldon_response_finish(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // A response without any body written gets its head here.
    if (!keldon_response_send_headers(request)) {
        return 0;
    }
    if (request->finished) {
        return 1;
    }
    if (request->length_kept && !request->no_body) {
        // What the body buffer still holds counts toward the length.
        keldon::detail::flush_body_buffer(request);
        // Bytes are still owed: with 100 announced and 80 written, the client would wait for 20
        // more or take them from the next response. Ending the stream or connection shows it that
        // the body is incomplete.
        if (request->length_left > 0) {
            return keldon_response_cut_off(request);
        }
    }
    // Set before the ending steps, so a finish reached again from within them returns at once.
    request->finished = 1;
    if (request->no_body) {
        return request->headers_sent ? keldon::detail::end_response_body(request) : 1;
    }
    // For an internal request this finishes the parent's response instead of writing an end mark
    // here.
    if (request->writer_end != nullptr) {
        return request->writer_end(request, 0);
    }
    int ok = request->headers_sent ? keldon::detail::end_response_body(request)
                                   : keldon_request_write_raw(request, nullptr, 0);
    // A body framed by neither chunks nor a length ends with the connection.
    if (!is_chunked_value(header_raw(request, "Transfer-Encoding")) &&
        !has_header(request, "Content-Length")) {
        request->keepalive_requested = 0;
        request->chunking_allowed = 0;
    }
    return ok;
}

// Ends a response that cannot be completed. On HTTP/1 the client learns it from the closing
// connection, which is why both keep-alive flags are cleared even if the response is already
// finished.
int keldon_response_cut_off(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    r->keepalive_requested = 0;
    r->keepalive_allowed = 0;
    if (r->finished) {
        return 1;
    }
    r->finished = 1;
    if (r->h2_stream != nullptr) {
        // A reset ends this stream alone; other streams of the connection go on.
        keldon_h2_stream_reset(r->h2_stream);
        return 1;
    }
    // With a body writer set, the bytes went to that routine and this request has nothing of its
    // own to flush.
    if (r->headers_sent && r->writer_write == nullptr) {
        // What was written still goes on; only the end mark stays out.
        keldon::detail::error_keeper keep;
        keldon::detail::flush_body_buffer(r);
    }
    return 1;
}

int keldon_response_send_error(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    // Taken before the default of 500, since the decision below depends on the status the caller
    // had set.
    uint32_t at_entry = r->status;
    if (r->status == 0) {
        lockable_set(r, 500);
    }
    // Headers meant for the failed content, such as its length, would not fit the page. A
    // redirection keeps them because the client and the page both need Location; the always-sent
    // list stays in either case.
    if (!is_redirection(at_entry)) {
        clear_list(r->response_headers);
    }
    if (ancestors(r) <= kMaxAncestors && r->host != nullptr) {
        int p = keldon_host_run_hooks(r->host, KELDON_HPHASE_ERROR_PAGE, r, nullptr);
        // The hook has supplied the page, so what remains is to end the response.
        if (p == KELDON_HOOK_HANDLED) {
            keldon_response_finish(r);
            return 1;
        }
        if (p == KELDON_HOOK_ABORT) {
            return fail(EINTR);
        }
    }
    // A status of 200 gets no generated page; finishing then sends whatever the hooks have
    // prepared.
    if (r->status != 200) {
        keldon_string* page = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, nullptr);
        // The page is built first because its length goes into the head, and the first write sends
        // that head.
        bool built = page != nullptr && build_page(r, page) &&
                     keldon_response_set_content_type(r, "text/html") &&
                     keldon_response_set_content_length(r, page->length);
        if (built) {
            keldon_response_write(r, page->data, page->length);
        }
        if (page != nullptr) {
            keldon_object_release(page);
        }
    }
    // Also covers a page that could not be built: the client still gets the status and headers.
    keldon_response_finish(r);
    return 1;
}

// Null routines leave the request writing to its own connection or stream;
// keldon_response_send_headers, write and finish each test the routine they need.
int keldon_response_set_writer(keldon_request* request, keldon_writer_fn begin, keldon_body_writer_fn write,
                               keldon_writer_fn end) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    request->writer_begin = begin;
    request->writer_write = write;
    request->writer_end = end;
    return 1;
}

// Copies status and headers up without sending them. The parent's head goes out with the first
// body bytes or at the end, and its status stays if that head is already sent.
int keldon_subrequest_begin(keldon_request* request, uintptr_t) noexcept {
    if (request == nullptr || request->parent == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* parent = request->parent;
    lockable_set(parent, request->status);
    return keldon_response_copy_headers(parent, request);
}

int keldon_subrequest_write(keldon_request* request, const void* bytes, uint64_t n) noexcept {
    if (request == nullptr || request->parent == nullptr) {
        return fail(EINVAL);
    }
    return keldon_response_write(request->parent, bytes, n);
}

// Finishes the parent's whole response, so nothing can be added to the parent's body after the
// internal request ends.
int keldon_subrequest_end(keldon_request* request, uintptr_t) noexcept {
    if (request == nullptr || request->parent == nullptr) {
        return fail(EINVAL);
    }
    return keldon_response_finish(request->parent);
}

// ---- redirects -----------------------------------------------------------------------

int keldon_response_redirect(keldon_request* request, const char* target, int permanent, int external,
                             uint32_t flags) noexcept {
    if (request == nullptr || target == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (target[0] != '/' || external) {
        // Turned off up the whole chain because an internal request's 302 and Location are copied
        // to its parent, which could otherwise follow a redirect meant for the client.
        for (keldon_request* q = r; q != nullptr; q = q->parent) {
            q->follow_local_redirects = 0;
        }
        if (!keldon_response_set_header(r, "Location", target)) {
            return 0;
        }
        lockable_set(r, permanent ? 301 : 302);
        return 1;
    }
    // This bit asks for the new target to be fetched with GET. The body and its headers go along
    // with the method, as they describe a request that no longer has one.
    if (flags & 2) {
        keldon_request_discard_body(r);
        if (!keldon_request_set_method(r, "GET")) {
            lockable_set(r, 500);
            return 0;
        }
        keldon_request_drop_body_headers(r);
    }
    // The CGI environment is built once per request, so the one made for the old URI has to be
    // dropped before the new URI is set.
    keldon_request_reset_cgi_environment(r);
    if (!keldon_request_set_uri(r, target)) {
        keldon::detail::error_keeper keep;
        lockable_set(r, 500);
        return 0;
    }
    // A local redirect sets neither a status nor a Location; the new URI and this flag carry it,
    // and permanent has no effect on this path.
    r->restart = 1;
    r->redirect_count++;
    return 1;
}

int keldon_response_redirect_to(keldon_request* request, const char* target, int permanent,
                                int external) noexcept {
    // The value 1 lacks the bit that switches to GET, so a local target keeps the method and body.
    return keldon_response_redirect(request, target, permanent, external, 1);
}

int keldon_response_redirect_keep_status(keldon_request* request, const char* target) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    // Read first, because a target that does not start with "/" makes the call below set 302. A
    // 307 from before is put back, while a 404 is left as 302.
    uint32_t before = request->status;
    int ok = keldon_response_redirect(request, target, 0, 0, 1);
    if (ok && is_redirection(before)) {
        lockable_set(request, before);
    }
    return ok;
}
