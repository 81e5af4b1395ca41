// Hooks host phase 2 at KELDON_HOOK_MIDDLE (hosts with a complete rule); registers the
// host-level key "revproxy".
#include "gateways/revproxy.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "gateways/upstream.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;
using keldon::detail::view;

namespace {

// The slot of this module's host data. keldon_revproxy_install fills it in, and each lookup
// through conf_of uses it, so install has to run before a host's data is attached or read.
int32_t g_key = -1;

constexpr uint32_t kDefaultPort = 80;
// These three are in seconds, as in the configuration. Rules store milliseconds, so the values
// pass through to_ms when the rule is added.
constexpr uint32_t kDefaultTimeout = 30;
constexpr uint32_t kDefaultRelayTimeout = 60;
constexpr uint32_t kDefaultConnectTimeout = 30;

// Null when the host carries no data for this module. The callers below test for that before they
// use the rule list.
keldon_revproxy_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_revproxy_conf>(host, g_key);
}

// Multiplies in 64 bits and caps the result, so that a huge setting becomes the longest time-out
// and does not wrap round to a short one: 4294967 s gives 4294967000 ms, while 4294968 s gives
// 4294967295.
uint32_t to_ms(uint32_t seconds) noexcept {
    uint64_t ms = uint64_t{seconds} * 1000;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// The prefix test of the rules: the path is the prefix, or lies below it at a "/".
bool under(std::string_view path, std::string_view prefix) noexcept {
    // A path shorter than the prefix fails here too, because compare then sees fewer characters.
    // Past this point the path is at least as long as the prefix.
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // Stops a match in the middle of a name: prefix "/app" takes "/app" and "/app/x" but not
    // "/apple". A prefix ending in "/" already ends at a boundary, so "/" takes "/x". The last
    // index is in range because equal lengths were accepted first.
    return path.size() == prefix.size() || (!prefix.empty() && prefix.back() == '/') ||
           path[prefix.size()] == '/';
}

// The values of one rule while it is being read. The held strings are given up on each way out of
// the rule's callback, so the stored rule needs copies of its own.
struct rule_values {
    held<keldon_string> localpath, remotepath, remoteip;
    uint32_t port = kDefaultPort;
    int32_t secure = 0, fixcookies = 1, fixlocations = 1, preserve = 0;
    uint32_t timeout = kDefaultTimeout, relay = kDefaultRelayTimeout, connect = kDefaultConnectTimeout;
};

// Every key of the rule under the cursor; false at the first bad value (reported).
bool read_rule(keldon_conf_cursor* cursor, rule_values& v) {
    // The severity given to each typed read below, so a malformed number or Boolean is reported as
    // an error.
    constexpr int32_t sev = KELDON_SEVERITY_ERROR;
    v.localpath.p = keldon::detail::text_or_null(cursor, "localpath", true);
    v.remotepath.p = keldon::detail::text_or_null(cursor, "remotepath", true);
    v.remoteip.p = keldon::detail::text_or_null(cursor, "remoteip", false);
    // The chain stops at the first read that fails. It runs before the caller looks for missing
    // texts, so a bad port fails the configuration even in a rule that would otherwise be skipped
    // as incomplete.
    return keldon_conf_get_port(cursor, "remoteport", &v.port, kDefaultPort, sev) &&
           keldon_conf_get_bool(cursor, "secure", &v.secure, 0, sev) &&
           keldon_conf_get_bool(cursor, "fixcookies", &v.fixcookies, 1, sev) &&
           keldon_conf_get_bool(cursor, "fixlocations", &v.fixlocations, 1, sev) &&
           keldon_conf_get_bool(cursor, "preservehostheader", &v.preserve, 0, sev) &&
           keldon_conf_get_uint(cursor, "timeout", &v.timeout, kDefaultTimeout, sev) &&
           keldon_conf_get_uint(cursor, "fullduplextimeout", &v.relay, kDefaultRelayTimeout, sev) &&
           keldon_conf_get_uint(cursor, "connectiontimeout", &v.connect, kDefaultConnectTimeout, sev);
}

// The rule's extra headers; false at a bad name or value (reported) or a failed append.
bool read_extra_headers(keldon_host* host, keldon_conf_cursor* cursor) {
    return keldon::detail::conf_in_section(cursor, "extraheaders", [&] {
        return keldon::detail::conf_each_element(cursor, "header", [&] {
            if (held<keldon_string> given(keldon::detail::text_or_null(cursor, "name", false));
                given.p == nullptr) {
                return true;  // a header without a name is skipped
            }
            keldon_string* n = nullptr;
            keldon_string* v = nullptr;
            // The name is read a second time, now with the header name check. The plain read above
            // only tells a missing name, which is skipped, from a bad one, which fails.
            if (!keldon_conf_get_header_name(cursor, "name", &n, nullptr, KELDON_SEVERITY_ERROR)) {
                return false;
            }
            held<keldon_string> name(n);
            if (!keldon_conf_get_header_value(cursor, "value", &v, nullptr, KELDON_SEVERITY_ERROR)) {
                return false;
            }
            held<keldon_string> value(v);
            // A header without a value is sent on as an empty string, because
            // keldon_revproxy_add_extra_header refuses null.
            return keldon_revproxy_add_extra_header(host, keldon_string_cstr(name.p),
                                                    value.p != nullptr ? keldon_string_cstr(value.p) : "") !=
                   0;
        });
    });
}

bool read_rules(keldon_host* host, keldon_conf_cursor* cursor, bool& added) {
    return keldon::detail::conf_in_section(cursor, "rules", [&] {
        return keldon::detail::conf_each_element(cursor, "rule", [&] {
            rule_values v;
            if (!read_rule(cursor, v)) {
                return false;
            }
            if (v.localpath.p == nullptr || v.remotepath.p == nullptr || v.remoteip.p == nullptr) {
                return true;  // incomplete: skipped, extra headers and all
            }
            if (!keldon_revproxy_add_rule(host, keldon_string_cstr(v.localpath.p),
                                          keldon_string_cstr(v.remoteip.p), v.port, v.secure,
                                          keldon_string_cstr(v.remotepath.p), v.fixcookies, v.fixlocations,
                                          v.preserve, to_ms(v.connect), to_ms(v.timeout), to_ms(v.relay))) {
                return false;
            }
            // Set before the headers are read and never cleared, so one complete rule is enough to
            // ask for the hook, even if later ones are skipped.
            added = true;
            return read_extra_headers(host, cursor);
        });
    });
}

keldon_string* pool_copy(keldon_mempool* pool, const char* text) noexcept {
    return keldon_string_new(pool, kModuleDataFlags, text);
}

}  // namespace

// Also clears up a rule that was only partly built when keldon_revproxy_add_rule fails, so any
// field may be null here. The error of the failed step is kept, as the caller returns 0 right
// afterwards and reports it.
int keldon_revproxy_rule_free(void* element) noexcept {
    auto* r = static_cast<keldon_revproxy_rule*>(element);
    error_keeper keep;
    release_all(r->localpath, r->remotepath, r->remoteip, r->extra_headers);
    *r = keldon_revproxy_rule{};
    return 1;
}

// Goes through the same four references that keldon_revproxy_rule_free releases; a new reference
// in the rule has to be added to both. A visit that returns 0 ends the walk.
int keldon_revproxy_rule_visit(void* element, keldon_visitor* visitor) noexcept {
    auto* r = static_cast<keldon_revproxy_rule*>(element);
    return keldon_object_visit_item(r->remoteip, visitor) &&
           keldon_object_visit_item(r->localpath, visitor) &&
           keldon_object_visit_item(r->remotepath, visitor) &&
           keldon_object_visit_item(r->extra_headers, visitor);
}

void keldon_revproxy_conf_free(void* value, keldon_object* owner) noexcept {
    auto* conf = static_cast<keldon_revproxy_conf*>(value);
    if (conf == nullptr) {
        return;
    }
    // The list goes before the block that holds the only pointer to it. Its element routine
    // releases what each rule owns.
    release_all(conf->rules);
    keldon::detail::free_block(owner, conf);
}

int keldon_revproxy_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "revproxy",
                                       keldon_revproxy_conf_free, &g_key);
}

int keldon_revproxy_conf_create(void* object) noexcept {
    return keldon::detail::attach_pool_record<keldon_revproxy_conf>(
        object, g_key, keldon_revproxy_conf_free, [](keldon_revproxy_conf* conf, keldon_mempool* pool) {
            // The list stores whole rules of this size, not pointers, and is given the routines
            // that release and visit them. If it cannot be made, false reports the failure.
            conf->rules = keldon_vector_new(pool, kModuleDataFlags, sizeof(keldon_revproxy_rule),
                                            keldon_revproxy_rule_free, keldon_revproxy_rule_visit);
            return conf->rules != nullptr;
        });
}

keldon_revproxy_conf* keldon_revproxy_get(keldon_host* host) noexcept {
    return conf_of(host);
}

int keldon_revproxy_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    // Checked up front because keldon_revproxy_add_rule returns 1 for a host without data, which
    // would let rules vanish without an error.
    if (conf_of(host) == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::configure_hooked(host, KELDON_HPHASE_MAPPED, KELDON_HOOK_MIDDLE,
                                            keldon_revproxy_handler,
                                            [&](bool& added) { return read_rules(host, cursor, added); });
}

int keldon_revproxy_post_configure(void* /*host*/) noexcept {
    return 1;
}

int keldon_revproxy_add_rule(keldon_host* host, const char* localpath, const char* remoteip,
                             uint32_t remoteport, int secure, const char* remotepath, int fixcookies,
                             int fixlocations, int preservehostheader, uint32_t connect_timeout_ms,
                             uint32_t io_timeout_ms, uint32_t relay_timeout_ms) noexcept {
    if (localpath == nullptr || remoteip == nullptr || remotepath == nullptr) {
        return fail(EINVAL);
    }
    keldon_revproxy_conf* conf = conf_of(host);
    if (conf == nullptr) {
        return 1;
    }
    // Starts with everything null or zero, so the rule can be freed at any point below.
    keldon_revproxy_rule rule{};
    std::string_view local(localpath);
    std::string_view remote(remotepath);
    bool local_slash = !local.empty() && local.back() == '/';
    bool remote_slash = !remote.empty() && remote.back() == '/';
    keldon_mempool* pool = pool_of(host);
    rule.localpath = pool_copy(pool, localpath);
    rule.remotepath = pool_copy(pool, remotepath);
    rule.remoteip = pool_copy(pool, remoteip);
    bool ok = rule.localpath != nullptr && rule.remotepath != nullptr && rule.remoteip != nullptr;
    // The handler joins the remote path and the rest of the request path as they are. With local
    // "/" and remote "/srv", a request for "/x" leaves "x", which would give "/srvx"; the added
    // slash makes it "/srv/x".
    if (ok && local_slash && !remote_slash) {
        ok = keldon_string_append(rule.remotepath, "/");
    }
    // For local "/app" and remote "/", a page served at "/app" would have its relative link
    // "x.css" resolved to "/x.css", outside the rule. Redirecting to "/app/" first keeps such
    // links below the local path.
    rule.redirect_exact = remote_slash && !local_slash ? 1 : 0;
    rule.remoteport = remoteport;
    rule.secure = secure ? 1 : 0;
    rule.fixcookies = fixcookies ? 1 : 0;
    rule.fixlocations = fixlocations ? 1 : 0;
    rule.preservehostheader = preservehostheader ? 1 : 0;
    rule.connectiontimeout = connect_timeout_ms;
    rule.timeout = io_timeout_ms;
    rule.fullduplextimeout = relay_timeout_ms;
    // On success the list's element takes over the references held by the local rule, so they are
    // not released here. On failure nothing else owns them and they are freed.
    if (!ok || !keldon_vector_append(conf->rules, &rule)) {
        keldon_revproxy_rule_free(&rule);
        return 0;
    }
    return 1;
}

int keldon_revproxy_add_extra_header(keldon_host* host, const char* name, const char* value) noexcept {
    keldon_revproxy_conf* conf = conf_of(host);
    uint32_t n = conf != nullptr ? keldon_vector_count(conf->rules) : 0;
    if (n == 0 || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    // Points at the stored element itself, so a map assigned below stays with the rule.
    auto* rule = static_cast<keldon_revproxy_rule*>(keldon_vector_get(conf->rules, n - 1));
    // The map is made only when the first header arrives; null means the rule has none. If making
    // it fails the field stays null.
    if (rule->extra_headers == nullptr &&
        (rule->extra_headers = keldon_strmap_new(pool_of(host), kModuleDataFlags, 0)) == nullptr) {
        return 0;
    }
    return keldon_strmap_add(rule->extra_headers, name, value);
}

int keldon_revproxy_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    const keldon_revproxy_conf* conf = conf_of(keldon_request_host(request));
    if (conf == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Held until the handler returns, because path and the pieces cut from it only point into this
    // string.
    held<keldon_string> path_text(keldon_request_path(request));
    std::string_view path = view(path_text.p);
    const keldon_revproxy_rule* rule = nullptr;
    // Stops at the first match, so order matters: with "/app" listed before "/app/v2", a request
    // for "/app/v2/x" goes to the "/app" rule.
    for (uint32_t i = 0, n = keldon_vector_count(conf->rules); i < n && rule == nullptr; ++i) {
        auto* r = static_cast<const keldon_revproxy_rule*>(keldon_vector_get(conf->rules, i));
        if (under(path, view(r->localpath))) {
            rule = r;
        }
    }
    if (rule == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    std::string_view local = view(rule->localpath);
    // Equal length is enough to mean an exact match, since under() has already compared the
    // prefix. If the redirect returns 0, the request is forwarded after all.
    if (path.size() == local.size() && rule->redirect_exact && keldon_response_redirect_slash(request)) {
        return KELDON_HOOK_HANDLED;
    }
    std::string upstream_path;
    // Building the string may throw, and an exception leaving this noexcept function would end the
    // process, so lack of memory becomes a 500.
    try {
        std::string_view rest = path.substr(local.size());
        std::string_view remote = view(rule->remotepath);
        // Remote "/" is left out when the rest brings its own slash: local "/app" turns "/app/x"
        // into "/x", not "//x". With local "/" the rest of "/x" is "x", so the slash is put in.
        // Any other remote path is simply put in front: "/app/x" with remote "/srv" gives
        // "/srv/x".
        if (remote != "/") {
            upstream_path.assign(remote);
        } else if (rest.empty() || rest.front() != '/') {
            upstream_path = "/";
        }
        upstream_path.append(rest);
        if (upstream_path.empty()) {
            upstream_path = "/";
        }
    } catch (const std::bad_alloc&) {
        keldon_request_set_status(request, 500);
        return KELDON_HOOK_RESPOND;
    }
    held<keldon_string> method(keldon_request_method_name(request));
    held<keldon_string> query(keldon_request_query(request));
    // Stays 0 unless the forwarding call sets it, and so selects the ordinary handled result
    // below.
    uint32_t http11 = 0;
    keldon_upstream_proxy_request(request, keldon_string_cstr(method.p), keldon_string_cstr(rule->remoteip),
                                  rule->remoteport, static_cast<int>(rule->secure), upstream_path.c_str(),
                                  keldon_string_cstr(query.p), request, keldon_string_cstr(rule->localpath),
                                  keldon_string_cstr(rule->remotepath), static_cast<int>(rule->fixcookies),
                                  static_cast<int>(rule->fixlocations), rule->extra_headers,
                                  rule->connectiontimeout, rule->timeout, rule->fullduplextimeout, &http11,
                                  static_cast<int>(rule->preservehostheader));
    return http11 != 0 ? KELDON_HOOK_RESPOND : KELDON_HOOK_HANDLED;
}

// The entries depend on each other: init attaches data under the key that install registers, and
// configure fails with EINVAL on a host where init has not attached it.
extern const keldon_module_def keldon_revproxy_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "revproxy",
    .init = keldon_revproxy_conf_create,
    .install = keldon_revproxy_install,
    .section = "revproxy",
    .configure = keldon_revproxy_configure,
    .post_configure = keldon_revproxy_post_configure,
};
