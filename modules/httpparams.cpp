// HTTP parameters. Hooks: host phase 2 (request bodies; plain requests for protected paths),
// host phase 4 (path information after a file), host phase 10 (custom headers), host phase
// 12 (Range, conditional requests, expiry headers). Key: host-level "http".
#include "modules/httpparams.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "http/body.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

namespace {

using keldon::detail::conf_each_element;
using keldon::detail::conf_in_section;
using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::release_all;

// Holds -1 until keldon_httpparams_install has install_key fill it in. conf_of and
// keldon_httpparams_conf_create both look the record up by this key, so install has to run before
// the first host object gets its record.
int32_t g_http_key = -1;

constexpr uint32_t kFlags = keldon::detail::kModuleDataFlags;

keldon_httpparams_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_httpparams_conf>(host, g_http_key);
}

// Releases what the element points to and leaves the element's own bytes alone. That lets the
// vector use it for its elements and keldon_httpparams_add_header use it on a local that never
// reached the vector. Fields may be null, because a failed copy leaves them so.
int header_free(void* element) {
    auto* h = static_cast<keldon_httpparams_header*>(element);
    release_all(h->path, h->name, h->value);
    return 1;
}

int restriction_free(void* element) {
    release_all(static_cast<keldon_httpparams_restriction*>(element)->path);
    return 1;
}

int expire_free(void* element) {
    auto* e = static_cast<keldon_httpparams_expire*>(element);
    release_all(e->path, e->mime_type);
    return 1;
}

// Runs as the destructor registered with the key, and also from keldon_httpparams_conf_create when
// some containers could not be made, so members may be null. The vectors release their elements
// through the callbacks given at creation. The block goes last because the container pointers are
// read from it.
void conf_free(void* value, keldon_object* owner) {
    auto* c = static_cast<keldon_httpparams_conf*>(value);
    if (c == nullptr) {
        return;
    }
    release_all(c->range_deny, c->ifmodified_deny, c->pathinfo_deny, c->headers, c->restrictions,
                c->unsecure_deny, c->expires);
    keldon::detail::free_block(owner, c);
}

// Uses the prefix matcher as the comparison function of the array search: an index of 0 or more
// means some path matched, a negative one that none did. The keeper is there because finding
// nothing is a normal answer here and must not disturb the last error.
bool matches(const keldon_array* paths, const keldon_string* path) noexcept {
    error_keeper keep;
    return keldon_array_find(paths, keldon_path_match_prefix, path, KELDON_PATH_MATCH_FLAGS) >= 0;
}

// Tests a single rule under the same matcher and flags as matches(), so lists and rule vectors
// agree on what a path covers. A pattern "/docs" covers "/docs" and "/Docs/a.html" but not
// "/docs2". The cast only fits the matcher's non-const first parameter.
bool path_matches(const keldon_string* pattern, const keldon_string* path) noexcept {
    return keldon_path_match_prefix(const_cast<keldon_string*>(pattern), path, KELDON_PATH_MATCH_FLAGS) == 0;
}

// Compares the whole header value without regard to case; a missing header gives false. The value
// is held, so it is released on either result.
bool header_is(keldon_request* request, const char* name, const char* text) noexcept {
    error_keeper keep;
    held<keldon_string> value(keldon_request_header(request, name));
    return value.p != nullptr && strcasecmp(keldon_string_cstr(value.p), text) == 0;
}

// Asked in two places: read_headers turns a hit into a warning and goes on, while
// keldon_httpparams_add_header refuses it with EINVAL. The second test keeps the rule for callers
// that do not come through the configuration.
bool is_framing_header(const char* name) noexcept {
    for (const char* framing : KELDON_HTTPPARAMS_FRAMING_HEADERS) {
        if (strcasecmp(name, framing) == 0) {
            return true;
        }
    }
    return false;
}

// The record's pool and a copy of the text in it; null with the string's error.
keldon_string* copy_in(keldon_host* host, const char* text) noexcept {
    return keldon_string_new(keldon::detail::pool_of(host), kFlags, text);
}

// Appends a copy of the path to one of the record's path lists.
int add_path(keldon_host* host, keldon_array* keldon_httpparams_conf::*list, const char* path) noexcept {
    if (host == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    keldon_httpparams_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    // The member pointer picks the list, so the four path adders share these checks and differ
    // only in the member they pass. A new list of plain paths needs just another one-line adder.
    return keldon::detail::append_copy(c->*list, path);
}

// A size in MB as the configuration gives it, in whole bytes. False (reported) for a value
// that is no size at all.
bool read_megabytes(keldon_conf_cursor* cursor, const char* name, uint64_t* out) noexcept {
    float mb = 0;
    if (!keldon_conf_get_float(cursor, name, &mb, KELDON_SEVERITY_ERROR, 4.0f)) {
        return false;
    }
    // NaN needs its own test, since every comparison with it is false and it would slip past the
    // check for negative values. Past this point the number is zero or more, which the conversion
    // to an unsigned integer below depends on.
    if (std::isnan(mb) || mb < 0) {
        keldon_conf_report(cursor, KELDON_SEVERITY_ERROR, "Bad floating number");
        return false;
    }
    // The product is formed in double and rounded down: 0.5 gives 524288 bytes and 0.1 gives
    // 104857. Converting a double of 2^64 or more to uint64_t is undefined, so such values,
    // infinity included, become UINT64_MAX. Zero stays zero, which the restrictions read as no
    // limit.
    double bytes = std::floor(static_cast<double>(mb) * static_cast<double>(KELDON_HTTPPARAMS_MB));
    *out = bytes >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(bytes);
    return true;
}

// A string read from the section, null when missing or empty; released at scope end.
struct text {
    held<keldon_string> s;
    text(keldon_conf_cursor* cursor, const char* name, bool vpath) noexcept
        : s(keldon::detail::text_or_null(cursor, name, vpath)) {}
    // Meant to be called after empty() has said false; the readers below test first and leave
    // early when a needed text is missing.
    const char* c_str() const noexcept { return keldon_string_cstr(s.p); }
    bool empty() const noexcept { return s.p == nullptr; }
};

// The inner function returns true to go on to the next element, also for one it skips, and false
// to end the reading as a failure. The other element readers follow the same convention.
bool read_headers(keldon_host* host, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "customheaders", [&] {
        return conf_each_element(cursor, "header", [&] {
            text path(cursor, "path", true);
            if (path.empty()) {
                return true;  // a header without path is skipped
            }
            // The getters write to raw pointers, and each pointer passes to a holder right after
            // its call, so every return below releases both. When the name fails, the value is not
            // read and its holder stays empty.
            keldon_string* n = nullptr;
            keldon_string* v = nullptr;
            bool ok = keldon_conf_get_header_name(cursor, "name", &n, nullptr, KELDON_SEVERITY_ERROR) != 0;
            held<keldon_string> name(n);
            ok = ok && keldon_conf_get_header_value(cursor, "value", &v, "", KELDON_SEVERITY_ERROR) != 0;
            held<keldon_string> value(v);
            if (!ok) {
                return false;
            }
            // Tested before the adder is called, because the adder would answer EINVAL and so fail
            // the whole section. Here the one header is dropped with a warning and the rest are
            // still read.
            if (is_framing_header(keldon_string_cstr(name.p))) {
                keldon_conf_report(cursor, KELDON_SEVERITY_WARNING, KELDON_HTTPPARAMS_MSG_FRAMING);
                return true;
            }
            return keldon_httpparams_add_header(host, path.c_str(), keldon_string_cstr(name.p),
                                                keldon_string_cstr(value.p)) != 0;
        });
    });
}

bool read_restrictions(keldon_host* host, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "requestbody", [&] {
        return conf_each_element(cursor, "restriction", [&] {
            text path(cursor, "path", true);
            if (path.empty()) {
                return true;  // a restriction without path is skipped
            }
            int32_t dechunk = 1;
            uint64_t max_dechunk = 0;
            uint64_t max_length = 0;
            // The chain stops at the first value that cannot be read, so a restriction is appended
            // only when all its settings are known. The order in which restrictions are appended
            // matters: keldon_httpparams_request_body lets the last match win.
            return keldon_conf_get_bool(cursor, "dechunk", &dechunk, 1, KELDON_SEVERITY_ERROR) &&
                   read_megabytes(cursor, "maxdechunklength", &max_dechunk) &&
                   read_megabytes(cursor, "maxlength", &max_length) &&
                   keldon_httpparams_add_restriction(host, path.c_str(), dechunk, max_dechunk, max_length);
        });
    });
}

bool read_expires(keldon_host* host, keldon_conf_cursor* cursor) {
    return conf_in_section(cursor, "expires", [&] {
        return conf_each_element(cursor, "expire", [&] {
            text path(cursor, "path", true);
            text type(cursor, "mimetype", false);
            if (path.empty() || type.empty()) {
                return true;  // a rule needs both
            }
            // The base is optional. Only the word "modification", in any case, selects the
            // modification time; a missing or different word means the time of access.
            text base(cursor, "base", false);
            uint32_t delta = 0;
            if (!keldon_conf_get_uint(cursor, "delta", &delta, 0, KELDON_SEVERITY_ERROR)) {
                return false;
            }
            int32_t b = !base.empty() && strcasecmp(base.c_str(), "modification") == 0
                            ? KELDON_HTTPPARAMS_BASE_MODIFICATION
                            : KELDON_HTTPPARAMS_BASE_ACCESS;
            // The rule keeps a signed 32-bit delta while the configuration gives an unsigned one,
            // so large values are capped: 4000000000 becomes 2147483647 instead of turning
            // negative.
            int32_t d = delta > INT32_MAX ? INT32_MAX : static_cast<int32_t>(delta);
            // The MIME type is first parsed inside the adder, which only sets the last error. The
            // report has to be made here, where the cursor is at hand.
            if (!keldon_httpparams_add_expire(host, path.c_str(), type.c_str(), b, d)) {
                keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
                return false;
            }
            return true;
        });
    });
}

// Decides from the lists as they stand at the moment of the call, so it must run after the whole
// section has been read. The adders install nothing: a rule added later to a list that was empty
// here has no hook to apply it.
int install_hooks(keldon_host* host, const keldon_httpparams_conf* c) noexcept {
    if (keldon_array_count(c->pathinfo_deny) > 0 &&
        !keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST,
                              keldon_httpparams_pathinfo_check)) {
        return 0;
    }
    // One hook serves three lists, so any of them being filled is enough. The hook itself copes
    // with the other two being empty.
    if ((keldon_array_count(c->range_deny) > 0 || keldon_array_count(c->ifmodified_deny) > 0 ||
         keldon_vector_count(c->expires) > 0) &&
        !keldon_host_add_hook(host, KELDON_HPHASE_STATIC_FILE, KELDON_HOOK_MIDDLE,
                              keldon_httpparams_static_file)) {
        return 0;
    }
    if (keldon_vector_count(c->headers) > 0 &&
        !keldon_host_add_hook(host, KELDON_HPHASE_HEADERS, KELDON_HOOK_MIDDLE,
                              keldon_httpparams_custom_headers)) {
        return 0;
    }
    // Installed without a condition, because the default dechunking and its limit apply even when
    // no restriction is configured.
    if (!keldon_host_add_hook(host, KELDON_HPHASE_MAPPED, KELDON_HOOK_MIDDLE,
                              keldon_httpparams_request_body)) {
        return 0;
    }
    // Shares the phase with the body hook but is placed FIRST where that one is MIDDLE. The
    // position, not the order of these calls, puts the redirect ahead of reading a body that would
    // then be of no use.
    if (keldon_array_count(c->unsecure_deny) > 0 &&
        !keldon_host_add_hook(host, KELDON_HPHASE_MAPPED, KELDON_HOOK_FIRST,
                              keldon_httpparams_unsecure_check)) {
        return 0;
    }
    return 1;
}

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_httpparams_install(keldon_module_registries* registries) noexcept {
    // Registers conf_free along with the name, so that the record attached to a host is released
    // through it.
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "http",
                                       conf_free, &g_http_key);
}

int keldon_httpparams_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = keldon::detail::pool_of(host);
    auto* c =
        static_cast<keldon_httpparams_conf*>(keldon_mempool_alloc(pool, sizeof(keldon_httpparams_conf)));
    if (c == nullptr) {
        return 0;
    }
    // The block is cleared because nothing below sets twin_port, which has to be 0 until
    // keldon_httpparams_set_twin_port is called.
    std::memset(c, 0, sizeof *c);
    // The path lists hold string objects and release them with keldon_object_release. The three
    // rule lists are vectors instead: they store the structures by value and need a callback that
    // knows the fields.
    auto strings = [pool] { return keldon_array_new(pool, kFlags, keldon_object_release, nullptr); };
    c->range_deny = strings();
    c->ifmodified_deny = strings();
    c->pathinfo_deny = strings();
    c->unsecure_deny = strings();
    c->headers = keldon_vector_new(pool, kFlags, sizeof(keldon_httpparams_header), header_free, nullptr);
    c->restrictions =
        keldon_vector_new(pool, kFlags, sizeof(keldon_httpparams_restriction), restriction_free, nullptr);
    c->expires = keldon_vector_new(pool, kFlags, sizeof(keldon_httpparams_expire), expire_free, nullptr);
    bool made = c->range_deny != nullptr && c->ifmodified_deny != nullptr && c->pathinfo_deny != nullptr &&
                c->unsecure_deny != nullptr && c->headers != nullptr && c->restrictions != nullptr &&
                c->expires != nullptr;
    // The record is attached only when every container exists, so code that finds a record can use
    // its lists without null checks. Until set_data succeeds the record still belongs to this
    // function and is freed here, with the error that caused the failure kept.
    if (!made || !keldon_object_set_data(host, g_http_key, c)) {
        error_keeper keep;
        conf_free(c, host);
        return 0;
    }
    return 1;
}

int keldon_httpparams_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_httpparams_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    using keldon::detail::read_vpath_list;
    // Binds the host so that an adder fits the reader's callback, which passes only a path. The
    // inner function captures by value because it outlives the call that makes it.
    auto adder = [host](int (*add)(keldon_host*, const char*)) {
        return [host, add](const char* path) { return add(host, path); };
    };
    bool ok = false;
    // The function is noexcept, so an exception that left it would end the process. It is turned
    // into an ordinary failure with ENOMEM.
    try {
        ok =
            read_vpath_list(cursor, "filewithpathinfo", "deny", adder(keldon_httpparams_add_pathinfo_deny)) &&
            read_headers(host, cursor) &&
            read_vpath_list(cursor, "unsecure", "deny", adder(keldon_httpparams_add_unsecure)) &&
            read_vpath_list(cursor, "range", "deny", adder(keldon_httpparams_add_range_deny)) &&
            read_vpath_list(cursor, "ifmodified", "deny", adder(keldon_httpparams_add_ifmodified_deny)) &&
            read_restrictions(host, cursor) && read_expires(host, cursor);
    } catch (...) {
        return fail(ENOMEM);
    }
    // Hooks are installed only after a complete read. After a failure the entries read so far stay
    // in the record; nothing is rolled back.
    return ok && install_hooks(host, c);
}

int keldon_httpparams_set_twin_port(keldon_host* host, uint32_t port) noexcept {
    // A host without a record is passed over and still counts as success. The port is looked up at
    // each request by keldon_httpparams_unsecure_check, so it may be set after the section was
    // read and the hooks installed.
    if (keldon_httpparams_conf* c = conf_of(host)) {
        c->twin_port = port;
    }
    return 1;
}

keldon_httpparams_conf* keldon_httpparams_get(keldon_host* host) noexcept {
    return conf_of(host);
}

// ---- adders -------------------------------------------------------------------------------------

int keldon_httpparams_add_header(keldon_host* host, const char* path, const char* name,
                                 const char* value) noexcept {
    if (host == nullptr || path == nullptr || name == nullptr || value == nullptr ||
        is_framing_header(name)) {
        return fail(EINVAL);
    }
    keldon_httpparams_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    // All three copies are tried before any is checked, and header_free then releases those that
    // were made. After a successful append the references belong to the vector, so nothing is
    // released here.
    keldon_httpparams_header h{copy_in(host, path), copy_in(host, name), copy_in(host, value)};
    if (h.path == nullptr || h.name == nullptr || h.value == nullptr ||
        !keldon_vector_append(c->headers, &h)) {
        error_keeper keep;
        header_free(&h);
        return 0;
    }
    return 1;
}

int keldon_httpparams_add_expire(keldon_host* host, const char* path, const char* mime_type, int32_t base,
                                 int32_t delta) noexcept {
    if (host == nullptr || path == nullptr || mime_type == nullptr) {
        return fail(EINVAL);
    }
    keldon_httpparams_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    keldon_httpparams_expire e{copy_in(host, path), nullptr, base, delta};
    // The type is parsed only if the path was copied, so the error of a failed copy is not
    // replaced by a later one.
    if (e.path != nullptr) {
        e.mime_type = keldon_hdrparam_new(keldon::detail::pool_of(host), kFlags, mime_type);
    }
    if (e.path == nullptr || e.mime_type == nullptr || !keldon_vector_append(c->expires, &e)) {
        error_keeper keep;
        expire_free(&e);
        return 0;
    }
    return 1;
}

int keldon_httpparams_add_restriction(keldon_host* host, const char* path, int32_t dechunk,
                                      uint64_t max_dechunk_length, uint64_t max_length) noexcept {
    if (host == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    keldon_httpparams_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    // Any nonzero dechunk is stored as 1. The limits are kept as given, zero included, and are
    // interpreted only when a request is checked.
    keldon_httpparams_restriction r{copy_in(host, path), dechunk != 0, max_dechunk_length, max_length};
    if (r.path == nullptr || !keldon_vector_append(c->restrictions, &r)) {
        error_keeper keep;
        restriction_free(&r);
        return 0;
    }
    return 1;
}

int keldon_httpparams_add_unsecure(keldon_host* host, const char* path) noexcept {
    return add_path(host, &keldon_httpparams_conf::unsecure_deny, path);
}

int keldon_httpparams_add_pathinfo_deny(keldon_host* host, const char* path) noexcept {
    return add_path(host, &keldon_httpparams_conf::pathinfo_deny, path);
}

int keldon_httpparams_add_range_deny(keldon_host* host, const char* path) noexcept {
    return add_path(host, &keldon_httpparams_conf::range_deny, path);
}

int keldon_httpparams_add_ifmodified_deny(keldon_host* host, const char* path) noexcept {
    return add_path(host, &keldon_httpparams_conf::ifmodified_deny, path);
}

// ---- hooks --------------------------------------------------------------------------------------

int keldon_httpparams_pathinfo_check(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_httpparams_conf* c = request != nullptr ? conf_of(keldon_request_host(request)) : nullptr;
    if (c == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // The path information is looked at before the list, so requests without any leave without a
    // path search.
    held<keldon_string> info(keldon_request_path_info(request));
    if (keldon_string_length(info.p) == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(request));
    if (path.p == nullptr || !matches(c->pathinfo_deny, path.p)) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_request_set_status(request, 404);
    return KELDON_HOOK_RESPOND;
}

int keldon_httpparams_unsecure_check(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_httpparams_conf* c = request != nullptr ? conf_of(keldon_request_host(request)) : nullptr;
    if (c == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Taken before the call so that a 403 already present on the request is not mistaken for one
    // set by the redirect.
    int32_t before = keldon_request_status(request);
    int result = keldon_https_redirect(request, c->twin_port, c->unsecure_deny);
    // Without a Host name there is no address to send the client to: the refusal must be
    // the answer, or the later phases would serve the protected path in clear after all.
    if (result == KELDON_HOOK_CONTINUE && before != 403 && keldon_request_status(request) == 403) {
        return KELDON_HOOK_RESPOND;
    }
    return result;
}

int keldon_httpparams_request_body(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_httpparams_conf* c = request != nullptr ? conf_of(keldon_request_host(request)) : nullptr;
    if (c == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // A chunked request goes on whatever its content length says. Any other request with a length
    // of zero or less has no body to limit and leaves here.
    bool chunked = header_is(request, "Transfer-Encoding", "chunked");
    if (!chunked && keldon_request_content_length(request) <= 0) {
        return KELDON_HOOK_CONTINUE;
    }
    int32_t dechunk = 1;
    uint64_t max_dechunk = KELDON_HTTPPARAMS_DEFAULT_DECHUNK;
    uint64_t max_length = 0;
    held<keldon_string> path(keldon_request_path(request));
    // Walks from the end so that the first hit is the last configured match. With three entries i
    // takes the values 2, 1 and 0; with none the loop is not entered, and the unsigned counter
    // never serves as an index after wrapping. Without a path no restriction matches and the
    // defaults above stay.
    for (uint32_t i = keldon_vector_count(c->restrictions); i-- > 0;) {
        auto* r = static_cast<const keldon_httpparams_restriction*>(keldon_vector_get(c->restrictions, i));
        if (path.p != nullptr && path_matches(r->path, path.p)) {
            dechunk = r->dechunk;
            max_dechunk = r->max_dechunk_length;
            max_length = r->max_length;
            break;
        }
    }
    if (chunked && dechunk) {
        // Takes the smallest of the ceiling and the nonzero limits. With 4 MB for dechunking and 1
        // MB as maximum length the limit is 1 MB; with both zero it stays at 1024 MB. Because
        // max_length takes part, a chunked body that is too long already fails while being read,
        // with the reader's status and not the 413 below.
        uint64_t limit = KELDON_HTTPPARAMS_DECHUNK_CEILING;
        for (uint64_t m : {max_dechunk, max_length}) {
            if (m != 0 && m < limit) {
                limit = m;
            }
        }
        if (!keldon_request_read_body(request, limit)) {
            return KELDON_HOOK_RESPOND;  // with the reader's status
        }
    }
    // The length is asked for again because the body may have been read in between. A negative
    // length would become a huge unsigned number in the cast, so with a nonzero maximum it counts
    // as too long.
    if (max_length == 0 || static_cast<uint64_t>(keldon_request_content_length(request)) <= max_length) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_request_set_status(request, header_is(request, "Expect", "100-continue") ? 417 : 413);
    return KELDON_HOOK_RESPOND;
}

int keldon_httpparams_custom_headers(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_httpparams_conf* c = request != nullptr ? conf_of(keldon_request_host(request)) : nullptr;
    if (c == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(request));
    if (path.p == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Setting a header is done as far as possible: a failure is neither reported nor allowed to
    // stop the request, and the last error stays as it was.
    error_keeper keep;
    for (uint32_t i = 0, n = keldon_vector_count(c->headers); i < n; ++i) {
        auto* h = static_cast<const keldon_httpparams_header*>(keldon_vector_get(c->headers, i));
        if (path_matches(h->path, path.p)) {
            keldon_response_set_header(request, keldon_string_cstr(h->name), keldon_string_cstr(h->value));
        }
    }
    return KELDON_HOOK_CONTINUE;
}

int keldon_httpparams_static_file(void* first, void* second) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    auto* options = static_cast<keldon_static_options*>(second);
    keldon_httpparams_conf* c = request != nullptr ? conf_of(keldon_request_host(request)) : nullptr;
    if (c == nullptr || options == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // The hook is called twice for a file. The expire rules need the content type, so they wait
    // for the second call, while the switches below belong to the first. The result of
    // keldon_httpparams_expires is dropped: a file is served even if its expiry headers could not
    // be made.
    if (options->second_call) {
        if (options->content_type != nullptr) {
            error_keeper keep;
            keldon_httpparams_expires(request, options->content_type);
        }
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(request));
    if (path.p == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Only ever switched off here, so that what an earlier hook turned off stays off.
    if (matches(c->range_deny, path.p)) {
        options->ranges = 0;
    }
    if (matches(c->ifmodified_deny, path.p)) {
        options->conditional = 0;
    }
    return KELDON_HOOK_CONTINUE;
}

int keldon_httpparams_expires(keldon_request* request, const keldon_string* content_type) noexcept {
    if (request == nullptr || content_type == nullptr) {
        return fail(EINVAL);
    }
    keldon_httpparams_conf* c = conf_of(keldon_request_host(request));
    // Headers set earlier in the request take precedence over the rules. Either of the two is
    // enough to leave both alone, so the response does not get a pair from different sources.
    if (c == nullptr || keldon_vector_count(c->expires) == 0 ||
        keldon_response_has_header(request, "Cache-Control") ||
        keldon_response_has_header(request, "Expires")) {
        return 1;
    }
    held<keldon_string> path(keldon_request_path(request));
    held<keldon_hdrparam> type(keldon_hdrparam_parse(keldon_string_cstr(content_type)));
    if (path.p == nullptr || type.p == nullptr) {
        return 1;  // a type that does not parse matches no rule
    }
    // The loop condition ends the search at the first match, unlike the restrictions, where the
    // last one wins. Specific rules therefore have to be configured before general ones.
    const keldon_httpparams_expire* rule = nullptr;
    for (uint32_t i = 0, n = keldon_vector_count(c->expires); i < n && rule == nullptr; ++i) {
        auto* e = static_cast<const keldon_httpparams_expire*>(keldon_vector_get(c->expires, i));
        if (path_matches(e->path, path.p) && keldon_hdrparam_compare(e->mime_type, type.p, 18) == 0) {
            rule = e;
        }
    }
    if (rule == nullptr) {
        return 1;
    }
    held<keldon_time> now(keldon_time_new(request->pool, 0));
    if (now.p == nullptr || !keldon_time_now(now.p)) {
        return 0;
    }
    // Kept in 64 bits because a 32-bit difference may be added to the 32-bit delta below, and
    // their sum can exceed 32 bits.
    int64_t max_age = rule->delta;
    held<keldon_time> expiry;
    if (rule->base == KELDON_HTTPPARAMS_BASE_MODIFICATION) {
        expiry.p = keldon_request_last_modified(request);
        // The difference between the modification time and now has to be taken before the delta is
        // added to expiry further down, since that changes the same object.
        int32_t age = 0;
        if (expiry.p == nullptr || !keldon_time_diff(expiry.p, now.p, &age)) {
            return 0;
        }
        max_age += age;
    } else {
        // For the access base expiry starts as a separate copy of now, and max_age remains the
        // plain delta.
        expiry.p = keldon_time_new(request->pool, 0);
        if (expiry.p == nullptr || !keldon_time_copy(expiry.p, now.p)) {
            return 0;
        }
    }
    if (!keldon_time_add_seconds(expiry.p, rule->delta)) {
        return fail(ERANGE);
    }
    // For a delta of 3600, a difference of -600 gives 3000; -5000 gives -1400, which is raised to
    // 0; and 50 gives 3650, which is lowered to 3600. The result lies between 0 and INT32_MAX, so
    // the cast to int below loses nothing.
    max_age = max_age < 0 ? 0 : (max_age > rule->delta ? rule->delta : max_age);
    char date[KELDON_DATE_HTTP_SIZE];
    // Large enough for the longest text: "max-age=" with ten digits and the terminator takes 19
    // bytes.
    char cache[32];
    if (!keldon_time_format_buf(expiry.p, date, KELDON_TIME_HTTP)) {
        return 0;
    }
    std::snprintf(cache, sizeof cache, "max-age=%d", static_cast<int>(max_age));
    return keldon_response_add_header(request, "Expires", date) &&
           keldon_response_add_header(request, "Cache-Control", cache);
}

// ---- descriptor ---------------------------------------------------------------------------------

extern const keldon_module_def keldon_http_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "http",
    .init = keldon_httpparams_conf_create,
    .install = keldon_httpparams_install,
    .section = "http",
    .configure = keldon_httpparams_configure,
};
