// Compression. Hooks: host phase 11 (decision), host phase 7 (deflate stage), host phase 9
// (CGI variables). Keys: host "compress" (keldon_compress_conf), server "compress_server"
// (keldon_compress_counters), request "compress" (the deflate stream).
#include "modules/gzip.h"

#include <strings.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/body.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/output.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "modules/detail/module_support.h"
#include "modules/stats.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/text.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

namespace {

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::record_of;

// The three keys are -1 until the install callbacks register them. The host key finds a host's
// settings and counters, the server key the server's totals, the request key the deflate stream of
// one response.
int32_t g_host_key = -1;
int32_t g_server_key = -1;
int32_t g_request_key = -1;

// Bound on the compressed bytes one run of the filter hands on; a longer result goes out over
// several runs.
constexpr uint32_t kOutSize = 4096;

// Lives from the decision hook to the end of the request. It has to stay in this one block,
// because zlib's internal state points back to the z_stream it was initialised with.
struct request_state {
    // Nonzero exactly while the stream is initialised. The filter compresses only then, and
    // free_state calls deflateEnd only then.
    int32_t active;
    z_stream stream;
};

// Working block of the filter for one response, kept in the stage's scratch pointer between runs.
// The piece handed on points into it, so it must outlive the run that filled it.
struct compress_buffer {
    unsigned char out[kOutSize];
    // Set once deflate has ended the stream; the next run then frees this block and passes the end
    // mark on.
    int32_t finished;
    // Byte totals of this response alone. They reach the shared counters only when the stream
    // ends, so a response that breaks off is not counted.
    uint64_t original;
    uint64_t compressed;
};

keldon_compress_conf* host_record(keldon_host* host) noexcept {
    return record_of<keldon_compress_conf>(host, g_host_key);
}

keldon_compress_counters* server_record(keldon_httpd* server) noexcept {
    return record_of<keldon_compress_counters>(server, g_server_key);
}

// Registered as the record's free routine and also called by keldon_compress_conf_create on a
// half-built record, so any of the three lists may still be null here.
void free_conf(void* value, keldon_object* owner) noexcept {
    auto* conf = static_cast<keldon_compress_conf*>(value);
    if (conf == nullptr) {
        return;
    }
    keldon::detail::release_all(conf->deny, conf->allow, conf->mimes);
    keldon::detail::free_block(owner, conf);
}

void free_counters(void* value, keldon_object* owner) noexcept {
    keldon::detail::free_block(owner, value);
}

void free_state(void* value, keldon_object* owner) noexcept {
    auto* s = static_cast<request_state*>(value);
    if (s == nullptr) {
        return;
    }
    // The stream lies inside the block freed below, so deflateEnd has to come first. It returns
    // zlib's memory through zfree, which still needs the request's pool.
    if (s->active) {
        deflateEnd(&s->stream);
        s->active = 0;
    }
    keldon::detail::free_block(owner, s);
}

// Lets zlib draw its memory from the request's pool, passed as the opaque pointer. Widening items
// to 64 bits before multiplying keeps the product from wrapping at 32 bits.
voidpf zalloc(voidpf opaque, uInt items, uInt size) noexcept {
    return keldon_mempool_alloc(static_cast<keldon_mempool*>(opaque), uint64_t{items} * size);
}

void zfree(voidpf opaque, voidpf block) noexcept {
    keldon_mempool_free(static_cast<keldon_mempool*>(opaque), block);
}

// Finds the request's state; with create set, it makes a zeroed one when there is none. The filter
// passes false, so a response that the decision hook left alone gets no state. Null means no
// state, no registered key or a failed allocation.
request_state* state_get(keldon_request* r, bool create) noexcept {
    auto* s = record_of<request_state>(r, g_request_key);
    if (s != nullptr || !create || g_request_key < 0) {
        return s;
    }
    s = static_cast<request_state*>(keldon_mempool_alloc(r->pool, sizeof(request_state)));
    if (s == nullptr) {
        return nullptr;
    }
    // Zeroing leaves active at 0, so free_state skips deflateEnd if deflateInit2 is not reached or
    // fails.
    std::memset(s, 0, sizeof *s);
    // Once attached, the state belongs to the request and goes through free_state; until then it
    // has to be freed here.
    if (!keldon_object_set_data(r, g_request_key, s)) {
        keldon_mempool_free(r->pool, s);
        return nullptr;
    }
    return s;
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    // The size test comes first because views are not null-terminated: it keeps strncasecmp inside
    // both, and stops "gzip" from matching a longer token such as "gzipped".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A weight of "0", "0.", "0.0" ... "0.000" refuses the coding.
bool weight_is_zero(std::string_view q) noexcept {
    // An empty or unreadable weight does not count as zero, so "q=" or "q=x" leaves the coding
    // accepted.
    if (q.empty() || q.front() != '0') {
        return false;
    }
    q.remove_prefix(1);
    if (q.empty()) {
        return true;
    }
    if (q.front() != '.') {
        return false;
    }
    q.remove_prefix(1);
    // Every digit after the point has to be 0: "0.000" gives true, while "0.001" stops at the 1
    // and gives false.
    for (char c : q) {
        if (c != '0') {
            return false;
        }
    }
    return true;
}

bool contains(const char* text, const char* part) noexcept {
    return text != nullptr && std::strstr(text, part) != nullptr;
}

bool mime_allowed(const keldon_compress_conf* conf, const char* type) noexcept {
    // An empty pattern list matches nothing, so a host without configured types compresses no
    // response. A missing or unparsable content type is refused as well.
    if (type == nullptr || conf->mimes == nullptr) {
        return false;
    }
    held<keldon_hdrparam> value(keldon_hdrparam_parse(type));
    if (value.p == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < conf->mimes->count; ++i) {
        auto* pattern = static_cast<keldon_hdrparam*>(conf->mimes->items[i]);
        if (pattern != nullptr && keldon_hdrparam_compare(pattern, value.p, 18) == 0) {
            return true;
        }
    }
    return false;
}

// The counters of one finished stream, under the owner's lock.
void add_counts(void* owner, keldon_compress_counters* c, uint64_t original, uint64_t compressed) noexcept {
    if (owner == nullptr || c == nullptr) {
        return;
    }
    // The result is kept so that the lock is released only if it was taken; the counters are
    // updated either way.
    int locked = keldon_object_lock(owner);
    c->total += 1;
    c->original += original;
    c->compressed += compressed;
    if (locked) {
        keldon_object_unlock(owner);
    }
}

// Copies three counters under the owner's lock, the one their updates take.
void copy_counters(void* owner, const keldon_compress_counters* from, keldon_compress_counters* to) noexcept {
    int locked = keldon_object_lock(owner);
    *to = *from;
    if (locked) {
        keldon_object_unlock(owner);
    }
}

// One routine for both directions, chosen by the cursor's mode. When writing, all three fields are
// tried even after one fails, and the result is 0 if any failed. When reading, a field that cannot
// be read becomes 0 and the result is still 1.
int persist_counters(keldon_compress_counters* c, keldon_conf_cursor* cursor) noexcept {
    bool writing = keldon_conf_is_write_mode(cursor) != 0;
    struct field {
        const char* key;
        uint64_t keldon_compress_counters::*member;
    };
    static constexpr field kFields[] = {
        {"total", &keldon_compress_counters::total},
        {"original", &keldon_compress_counters::original},
        {"compressed", &keldon_compress_counters::compressed},
    };
    bool written = true;
    for (const field& f : kFields) {
        // The exchange works on a local copy, so writing leaves the live counter untouched and a
        // failed read cannot leave a half-read value in it.
        uint64_t value = c->*f.member;
        int ok = keldon_conf_exchange_u64(cursor, f.key, &value, 0, KELDON_SEVERITY_NONE, 0);
        if (writing) {
            written = written && ok;
        } else {
            c->*f.member = ok ? value : 0;
        }
    }
    return written ? 1 : 0;
}

// COMPRESS_OUTPUT carries the compressed size and COMPRESS_ORIGINAL_OUTPUT the size before
// compression. The chain stops at the first variable that cannot be made.
int add_vars(keldon_strmap* env, const keldon_compress_counters* c, int host) noexcept {
    return keldon_stats_make_var(env, "COMPRESS_TOTAL", host, 0, &c->total) &&
           keldon_stats_make_var(env, "COMPRESS_OUTPUT", host, 0, &c->compressed) &&
           keldon_stats_make_var(env, "COMPRESS_ORIGINAL_OUTPUT", host, 0, &c->original);
}

// Steps that leave the response alone regardless of what the client accepts.
bool response_qualifies(keldon_request* r, const keldon_compress_conf* conf) noexcept {
    // A HEAD response has no body to compress. The version test applies only outside HTTP/2: there
    // anything below HTTP/1.1 is left alone.
    if (r->method == KELDON_METHOD_HEAD ||
        (r->h2_stream == nullptr && (r->major < 1 || (r->major == 1 && r->minor < 1)))) {
        return false;
    }
    if (r->parent != nullptr) {
        return false;
    }
    // A 206 carries byte ranges of the identity body: a gzip of them is no range of anything.
    uint32_t status = r->status;
    // Below 400 only 200 passes, so 204, 206 and 304 are left alone. From 400 up the errorpages
    // setting decides: a 404 is compressed only when it is on.
    if (status < 400 ? status != 200 : !conf->errorpages) {
        return false;
    }
    // Over TLS with dynamiconssl off only static files are compressed (secrets that a page
    // echoes must not leak through compressed sizes).
    if (keldon_request_is_secure(r) && !conf->dynamiconssl && !keldon_request_is_static_file(r)) {
        return false;
    }
    // A body that already carries a coding is left as it is; a second one would make the headers
    // describe the body wrongly.
    return !keldon_response_has_header(r, "Transfer-Encoding") &&
           !keldon_response_has_header(r, "Content-Encoding");
}

// Returns true only with an initialised stream, which the caller needs before it announces gzip in
// the headers.
bool start_stream(keldon_request* r, const keldon_compress_conf* conf) noexcept {
    request_state* s = state_get(r, true);
    if (s == nullptr) {
        return false;
    }
    if (s->active) {
        return true;  // a request that restarted its response keeps its stream
    }
    std::memset(&s->stream, 0, sizeof s->stream);
    s->stream.zalloc = zalloc;
    s->stream.zfree = zfree;
    s->stream.opaque = r->pool;
    // Window bits 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
    // and trailer instead of its own format. On failure active stays 0 and the body passes through
    // the filter unchanged.
    if (deflateInit2(&s->stream, conf->level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    s->active = 1;
    return true;
}

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_compress_install(keldon_module_registries* registries) noexcept {
    // The request-level key is registered only after the host-level one succeeded. Both use the
    // name "compress", but in separate registries.
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "compress",
                                       free_conf, &g_host_key) &&
           keldon::detail::register_key(registries->request_registry, "compress", free_state, &g_request_key);
}

int keldon_compress_server_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::server_registry,
                                       "compress_server", free_counters, &g_server_key);
}

int keldon_compress_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = keldon::detail::pool_of(host);
    auto* conf = static_cast<keldon_compress_conf*>(keldon_mempool_alloc(pool, sizeof(keldon_compress_conf)));
    if (conf == nullptr) {
        return 0;
    }
    std::memset(conf, 0, sizeof *conf);
    conf->order = KELDON_SCOPE_ORDER_AD;
    // Just a starting value: the compressing hooks are added by keldon_compress_configure, so a
    // host that is never configured compresses nothing.
    conf->level = 6;
    conf->deny = keldon_array_new(pool, keldon::detail::kModuleDataFlags, keldon_object_release, nullptr);
    conf->allow = keldon_array_new(pool, keldon::detail::kModuleDataFlags, keldon_object_release, nullptr);
    conf->mimes = keldon_array_new(pool, keldon::detail::kModuleDataFlags, keldon_object_release, nullptr);
    // The allocations are checked together, and the record is attached only when all three lists
    // exist. Until it is attached, nothing else would free it.
    if (conf->deny == nullptr || conf->allow == nullptr || conf->mimes == nullptr ||
        !keldon_object_set_data(host, g_host_key, conf)) {
        error_keeper keep;
        free_conf(conf, host);
        return 0;
    }
    // Added at creation, so scripts get the counters even where compression is off. A failure here
    // frees nothing, because the record already belongs to the host.
    return keldon_host_add_hook(host, KELDON_HPHASE_CGI_ENV, KELDON_HOOK_LAST, keldon_compress_cgi_vars);
}

int keldon_compress_server_conf_create(void* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    auto* c = static_cast<keldon_compress_counters*>(
        keldon_mempool_alloc(keldon::detail::pool_of(server), sizeof(keldon_compress_counters)));
    if (c == nullptr) {
        return 0;
    }
    std::memset(c, 0, sizeof *c);
    if (!keldon_object_set_data(server, g_server_key, c)) {
        error_keeper keep;
        free_counters(c, static_cast<keldon_object*>(server));
        return 0;
    }
    return 1;
}

int keldon_compress_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    keldon_compress_conf* conf = host_record(host);
    if (conf == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    uint32_t level = 6;
    if (!keldon_conf_get_uint(cursor, "level", &level, 6, KELDON_SEVERITY_ERROR) ||
        !keldon_conf_get_bool(cursor, "errorpages", &conf->errorpages, 0, KELDON_SEVERITY_ERROR) ||
        !keldon_conf_get_bool(cursor, "dynamiconssl", &conf->dynamiconssl, 0, KELDON_SEVERITY_ERROR) ||
        !keldon_scope_read(cursor, conf->deny, conf->allow, &conf->order)) {
        return 0;
    }
    // deflate takes levels up to 9 and refuses a higher one, so a setting of 12 is stored as 9
    // rather than failing at every response.
    conf->level = level > 9 ? 9 : static_cast<int32_t>(level);
    keldon_mempool* pool = keldon::detail::pool_of(host);
    // Walks mimes/allow/mime and stores each type already parsed, so that a response only has to
    // parse its own content type. A callback that returns false makes the whole configuration
    // fail.
    bool ok = keldon::detail::conf_in_section(cursor, "mimes", [&] {
        return keldon::detail::conf_in_section(cursor, "allow", [&] {
            return keldon::detail::conf_each_element(cursor, "mime", [&] {
                keldon_string* text = keldon::detail::text_or_null(cursor, nullptr, false);
                // An element without text is skipped and the walk goes on.
                if (text == nullptr) {
                    return true;
                }
                keldon_hdrparam* p =
                    keldon_hdrparam_new(pool, keldon::detail::kModuleDataFlags, keldon_string_cstr(text));
                keldon_object_release(text);
                if (p == nullptr) {
                    return false;
                }
                // The list releases its elements itself, so the pattern is released here only when
                // the append failed.
                if (!keldon_array_append(conf->mimes, p)) {
                    keldon_object_release(p);
                    return false;
                }
                return true;
            });
        });
    });
    if (!ok) {
        return 0;
    }
    // Level 0 turns compression off by adding neither hook, which leaves responses without any
    // extra work. The scope and the types have been read by then, so errors in them still show.
    if (conf->level == 0) {
        return 1;
    }
    // If the second hook cannot be added, the first stays behind but does no harm: without a
    // decision no request has an active stream, and the filter passes everything on.
    return keldon_host_add_hook(host, KELDON_HPHASE_OUTPUT, KELDON_HOOK_MIDDLE, keldon_compress_filter) &&
           keldon_host_add_hook(host, KELDON_HPHASE_BEGIN, KELDON_HOOK_LAST, keldon_compress_decide);
}

int keldon_compress_server_configure(void* /*server*/, keldon_conf_cursor* /*cursor*/) noexcept {
    // The server module has no settings of its own; its record holds counters only.
    return 1;
}

int keldon_compress_persist_host(void* host, keldon_conf_cursor* cursor) noexcept {
    if (host == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_compress_conf* conf = host_record(static_cast<keldon_host*>(host));
    // An object without a record has nothing to save or restore, which counts as success.
    return conf == nullptr ? 1 : persist_counters(&conf->counters, cursor);
}

int keldon_compress_persist_server(void* server, keldon_conf_cursor* cursor) noexcept {
    if (server == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_compress_counters* c = server_record(static_cast<keldon_httpd*>(server));
    return c == nullptr ? 1 : persist_counters(c, cursor);
}

// ---- console ----------------------------------------------------------------------------------

int keldon_compress_get_host_counters(keldon_host* host, keldon_compress_conf* out) noexcept {
    if (host == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    keldon_compress_conf* conf = host_record(host);
    if (conf == nullptr) {
        return fail(ENOENT);
    }
    *out = *conf;
    return 1;
}

int keldon_compress_read_host_counters(keldon_host* host, keldon_compress_counters* out) noexcept {
    if (host == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    keldon_compress_conf* conf = host_record(host);
    if (conf == nullptr) {
        return fail(ENOENT);
    }
    // Going through copy_counters gives three values that belong together; reading them singly
    // could mix the numbers before and after a finished response.
    copy_counters(host, &conf->counters, out);
    return 1;
}

int keldon_compress_get_server_counters(keldon_httpd* server, keldon_compress_counters* out) noexcept {
    if (server == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    keldon_compress_counters* c = server_record(server);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    copy_counters(server, c, out);
    return 1;
}

// A response still being compressed keeps its totals in its own buffer, so one that finishes after
// the reset is added in full, including the bytes from before it.
keldon_compress_conf* keldon_compress_reset_host_counters(keldon_host* host) noexcept {
    keldon_compress_conf* conf = host_record(host);
    if (conf != nullptr) {
        keldon_compress_counters zero{};
        copy_counters(host, &zero, &conf->counters);
    }
    return conf;
}

keldon_compress_counters* keldon_compress_reset_server_counters(keldon_httpd* server) noexcept {
    keldon_compress_counters* c = server_record(server);
    if (c != nullptr) {
        keldon_compress_counters zero{};
        copy_counters(server, &zero, c);
    }
    return c;
}

// ---- hooks ------------------------------------------------------------------------------------

int keldon_compress_accepts_gzip(const char* accept_encoding) noexcept {
    if (accept_encoding == nullptr) {
        return 0;
    }
    // Splits the value at commas and each item at semicolons, without copying. For "deflate,
    // gzip;q=0.5" the first item is skipped; the second gives the token "gzip" and the weight
    // "0.5", which is not zero, so the result is 1. An empty value gives 0.
    std::string_view rest(accept_encoding);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view token = trim(item.substr(0, semi));
        if (!iequals(token, "gzip") && !iequals(token, "x-gzip") && token != "*") {
            continue;
        }
        bool refused = false;
        // Goes through the item's parameters; those other than q are ignored, and if q is repeated
        // the last one counts.
        while (semi != std::string_view::npos) {
            item = item.substr(semi + 1);
            semi = item.find(';');
            std::string_view param = trim(item.substr(0, semi));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                refused = weight_is_zero(trim(param.substr(2)));
            }
        }
        if (!refused) {
            return 1;
        }
    }
    return 0;
}

// Checks the response first, then the client and the path, and changes no header until all of
// these have passed. Its outcome reaches the filter as an active stream on the request; the return
// value is the same in every case.
int keldon_compress_decide(void* first, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    error_keeper keep;
    keldon_compress_conf* conf = host_record(keldon_request_host(r));
    if (conf == nullptr || conf->level == 0 || !response_qualifies(r, conf)) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> agent_s(keldon_request_header(r, "User-Agent"));
    held<keldon_string> accept_s(keldon_request_header(r, "Accept-Encoding"));
    held<keldon_string> type_s(keldon_response_header(r, "Content-Type"));
    const char* agent = agent_s.p != nullptr ? keldon_string_cstr(agent_s.p) : "";
    // The response header wins over the request's content_type; with neither, type is null and
    // mime_allowed refuses it.
    const char* type = type_s.p != nullptr          ? keldon_string_cstr(type_s.p)
                       : r->content_type != nullptr ? keldon_string_cstr(r->content_type)
                                                    : nullptr;
    // Agents that contain "MSIE" also begin with "Mozilla/4" in many cases, so they are told apart
    // first and exempted from both restrictions below.
    bool msie = contains(agent, "MSIE");
    bool old_mozilla = !msie && keldon_wildcard_matches("Mozilla/4*", agent, 0);
    // "Mozilla/4.08" gets no compression at all, while "Mozilla/4.7" gets it for text/html only.
    // mime_allowed has to stay ahead of the last test, since it rules out a null type.
    if ((!msie && keldon_wildcard_matches("Mozilla/4.0[678]*", agent, 0)) || !mime_allowed(conf, type) ||
        (old_mozilla && !keldon_wildcard_matches("text/html*", type, 1))) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(r));
    if (path.p == nullptr || !keldon_scope_is_path_allowed(path.p, conf->deny, conf->allow, conf->order)) {
        return KELDON_HOOK_CONTINUE;
    }
    // From here on the client's Accept-Encoding alone decides: caches must know.
    keldon_response_add_header(r, "Vary", "Accept-Encoding");
    // The stream is started last, when the client is known to accept gzip, so no zlib memory is
    // taken for a response that goes out plain.
    if (!keldon_compress_accepts_gzip(accept_s.p != nullptr ? keldon_string_cstr(accept_s.p) : nullptr) ||
        !start_stream(r, conf)) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_response_add_header(r, "Vary", "User-Agent");
    // Set only once the stream is active: this header without a working filter would label a plain
    // body as gzip.
    keldon_response_set_header(r, "Content-Encoding", "gzip");
    // The old length counts uncompressed bytes, and the new one is not known until the stream has
    // ended.
    keldon_response_remove_header(r, "Content-Length");
    return KELDON_HOOK_CONTINUE;
}

// One run takes what it can from stage_in and puts at most one buffer into stage_out. Input left
// in stage_in makes the stage run again after the piece has gone on, and clearing in->data marks
// it as taken.
int keldon_compress_filter(void* first, void* second) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    auto* c = static_cast<keldon_output_chain*>(second);
    if (r == nullptr || c == nullptr) {
        return fail(EINVAL);
    }
    keldon_outbuf* in = c->stage_in;
    keldon_outbuf* out = c->stage_out;
    request_state* s = state_get(r, false);
    // Hands the piece on untouched when there is no active stream, nothing to write to or no data.
    // Bytes that pass before headers_sent is set also stay plain, since the header block must not
    // be compressed.
    if (s == nullptr || !s->active || (r->conn == nullptr && r->h2_stream == nullptr) || !r->headers_sent ||
        in->data == nullptr || in->length == 0) {
        out->data = in->data;
        out->length = in->length;
        in->data = nullptr;
        return KELDON_HOOK_CONTINUE;
    }
    auto* b = static_cast<compress_buffer*>(out->scratch);
    if (b == nullptr) {
        b = static_cast<compress_buffer*>(keldon_mempool_alloc(r->pool, sizeof(compress_buffer)));
        if (b == nullptr) {
            // The headers have already promised gzip, so the body cannot go on uncompressed; the
            // connection has to end with this response.
            keldon_response_disable_keepalive(r);
            return KELDON_HOOK_RESPOND;
        }
        b->finished = 0;
        b->original = b->compressed = 0;
        out->scratch = b;
    }
    if (b->finished) {
        // The stream ended and its bytes went on: what follows is the end mark.
        keldon_mempool_free(r->pool, b);
        // Cleared along with the free, so that no later run takes the released block for a live
        // one.
        out->scratch = nullptr;
        out->data = in->data;
        out->length = in->length;
        in->data = nullptr;
        return KELDON_HOOK_CONTINUE;
    }
    // The end mark is recognised by its length value and holds no body bytes, so deflate gets no
    // input and is told to finish.
    bool end = in->length == KELDON_OUT_END_LENGTH;
    z_stream& z = s->stream;
    z.next_in = end ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(in->data));
    z.avail_in = end ? 0 : static_cast<uInt>(in->length);
    // Every later stage is done with the previous piece before this one runs again.
    z.next_out = b->out;
    z.avail_out = kOutSize;
    unsigned char* start = z.next_out;
    uInt before = z.avail_in;
    int rc = Z_OK;
    // Runs until the buffer is full, the input is used up or, at the end, the stream is complete.
    // deflate may take all of a piece and produce nothing yet, because it gathers input before it
    // writes.
    while (z.avail_out > 0) {
        rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
        if (rc != Z_OK || (!end && z.avail_in == 0)) {
            break;
        }
    }
    // Z_BUF_ERROR only says that no progress was possible this time; the stream stays usable, so
    // it is not treated as a failure.
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        // A body cut here would read as complete to a client that ignores the gzip trailer:
        // the connection ends instead.
        keldon_response_disable_keepalive(r);
        out->data = nullptr;
        in->data = nullptr;
        keldon_error_set(EIO);
        return KELDON_HOOK_RESPOND;
    }
    // Counts the bytes consumed in this run, not the piece's length, so a piece that takes several
    // runs is not counted twice.
    b->original += before - z.avail_in;
    if (end || z.avail_in == 0) {
        in->data = end && rc != Z_STREAM_END ? in->data : nullptr;
    } else {
        // With 10000 bytes given and 1500 left when the buffer filled up, the pointer moves on by
        // 8500 and the length becomes 1500 for the next run.
        in->data += before - z.avail_in;
        in->length = static_cast<int32_t>(z.avail_in);
    }
    if (end && rc != Z_STREAM_END) {
        in->length = KELDON_OUT_END_LENGTH;  // more to finish once this piece went on
    }
    auto filled = static_cast<int32_t>(z.next_out - start);
    // A null pointer with length 0 says that this run has nothing to pass on, which is normal
    // while deflate is still gathering input.
    out->data = filled > 0 ? reinterpret_cast<const char*>(start) : nullptr;
    out->length = filled;
    b->compressed += static_cast<uint64_t>(filled);
    if (rc == Z_STREAM_END) {
        // Reached once per response, when the gzip trailer has been written. Host and server are
        // counted separately, each under its own lock.
        keldon_host* host = keldon_request_host(r);
        keldon_compress_conf* conf = host_record(host);
        add_counts(host, conf != nullptr ? &conf->counters : nullptr, b->original, b->compressed);
        keldon_httpd* server = keldon_request_server(r);
        add_counts(server, server_record(server), b->original, b->compressed);
        b->finished = 1;
        // The end mark follows the last bytes through this stage once more.
        in->data = KELDON_OUT_END;
        in->length = KELDON_OUT_END_LENGTH;
    }
    return KELDON_HOOK_CONTINUE;
}

int keldon_compress_cgi_vars(void* first, void* environment) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    auto* env = static_cast<keldon_strmap*>(environment);
    if (r == nullptr || env == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Host and server variables are added independently, so a missing record drops just its own
    // set. Failures are ignored: a script still runs without these variables.
    error_keeper keep;
    if (keldon_compress_conf* conf = host_record(keldon_request_host(r))) {
        add_vars(env, &conf->counters, 1);
    }
    if (keldon_compress_counters* c = server_record(keldon_request_server(r))) {
        add_vars(env, c, 0);
    }
    return KELDON_HOOK_CONTINUE;
}

// ---- descriptors --------------------------------------------------------------------------------

extern const keldon_module_def keldon_compress_server_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "compress_server",
    .init = keldon_compress_server_conf_create,
    .install = keldon_compress_server_install,
    .section = "compress",
    .configure = keldon_compress_server_configure,
    .persist = keldon_compress_persist_server,
};

// Shares the section name "compress" with the server module; the two differ in scope, module name
// and record. The one persist callback serves both saving and restoring.
extern const keldon_module_def keldon_compress_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "compress",
    .init = keldon_compress_conf_create,
    .install = keldon_compress_install,
    .section = "compress",
    .configure = keldon_compress_configure,
    .persist = keldon_compress_persist_host,
};
