// Forwarded client addresses. Hooks: server phase 7 (client address and Host name from the
// headers of a trusted proxy). Key: server-level "rpaf".
#include "modules/rpaf.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/conn.h"
#include "http/hooks.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/server.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

namespace {

using keldon::detail::conf_in_section;
using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::read_text_list;

// Gives requests that arrive through a configured proxy the client address and Host name found in
// that proxy's headers. The create callback attaches an empty record under g_rpaf_key, and
// configure fills its lists and adds the hook only when the module is enabled. For a request, the
// handler first matches the connection's peer against the proxy list, then runs take_host and
// take_address. Both go through their header names in configured order, let the first one present
// decide, and use up what they accepted. The handler returns KELDON_HOOK_CONTINUE in every case,
// so a bad header does not stop a request.
int32_t g_rpaf_key = -1;

constexpr uint32_t kFlags = keldon::detail::kModuleDataFlags;

keldon_rpaf_conf* conf_of(keldon_httpd* server) noexcept {
    return keldon::detail::record_of<keldon_rpaf_conf>(server, g_rpaf_key);
}

// Runs when the key's data is freed and also for a half-built record from keldon_rpaf_conf_create,
// so some lists may still be null. The lists go first, since the record holds the only pointers to
// them here.
void conf_free(void* value, keldon_object* owner) {
    auto* c = static_cast<keldon_rpaf_conf*>(value);
    if (c == nullptr) {
        return;
    }
    keldon::detail::release_all(c->host_headers, c->for_headers, c->proxies);
    keldon::detail::free_block(owner, c);
}

// The member pointer selects the list, so both kinds of header name share the same checks: EINVAL
// for a null argument, ENOENT when the server has no record yet.
int add_name(keldon_httpd* server, keldon_array* keldon_rpaf_conf::*list, const char* name) noexcept {
    if (server == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    keldon_rpaf_conf* c = conf_of(server);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    return keldon::detail::append_copy(c->*list, name);
}

// The header's entry in the request's list (names compared without regard to case), or -1.
int32_t header_index(keldon_request* request, const char* name) noexcept {
    // A missing header is an ordinary result here, so the error state the caller had is kept
    // across the search.
    error_keeper keep;
    return keldon_strmap_find(request->headers, name, 0, 1);
}

// The index must be non-negative and come from a search made after the last change to the list; an
// older one may name another header.
void drop_header(keldon_request* request, int32_t index) noexcept {
    keldon_strmap_remove_at(request->headers, static_cast<uint32_t>(index));
}

bool is_name_byte(char c) noexcept {
    // The ranges are spelled out so that the answer does not depend on the locale. Blanks, commas
    // and slashes fail, which also rejects a header holding a list such as "a.example, b.example".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A forwarded host is a name (or a bracketed IPv6 literal) with an optional port; whether
// the port is one is left to keldon_request_set_host_name, which cuts it.
bool is_host_name(std::string_view value) noexcept {
    std::string_view host = value;
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        // The limit guards the buffer below: with the bracket at index 64 at most, the literal has
        // up to 63 characters and its terminator still fits in the 65 bytes.
        if (close == std::string_view::npos || close > 64) {
            return false;
        }
        char literal[65];
        // For "[::1]:8080" the bracket closes at index 4, so three characters are copied from
        // index 1, giving "::1". For "[]" nothing is copied and the parse has to reject an empty
        // text.
        value.copy(literal, close - 1, 1);
        literal[close - 1] = 0;
        uint8_t bytes[16];
        if (keldon_ipaddr_parse_raw(AF_INET6, literal, bytes) != 1) {
            return false;
        }
        std::string_view rest = value.substr(close + 1);
        // Only a port may follow the bracket: "[::1]" and "[::1]:8080" pass, "[::1]x" does not.
        return rest.empty() || rest.front() == ':';
    }
    size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
        host = value.substr(0, colon);
    }
    // Only the part before the first colon is measured and checked, so "example.com:80" is judged
    // as "example.com" and ":80" is refused as empty.
    if (host.empty() || host.size() > 255) {
        return false;
    }
    for (char c : host) {
        if (!is_name_byte(c)) {
            return false;
        }
    }
    return true;
}

// Replaces the request's host name by the one in the first configured header that is present. If
// that value is malformed or cannot be set, the host name stays as it was, the header is left in
// place and later names are not tried.
void take_host(keldon_request* request, const keldon_rpaf_conf* c) noexcept {
    for (uint32_t i = 0, n = keldon_array_count(c->host_headers); i < n; ++i) {
        auto* name = static_cast<keldon_string*>(keldon_array_get(c->host_headers, i));
        int32_t index = header_index(request, keldon_string_cstr(name));
        if (index < 0) {
            continue;
        }
        keldon_string* value = keldon_strmap_value_at_raw(request->headers, static_cast<uint32_t>(index));
        const char* text = keldon_string_cstr(value);
        if (is_host_name(text) && keldon_request_set_host_name(request, text)) {
            // Setting the Host header may have moved entries: look the header up again.
            int32_t again = header_index(request, keldon_string_cstr(name));
            if (again >= 0) {
                drop_header(request, again);
            }
        }
        return;  // the first header present decides, whether or not it was taken
    }
}

// The part as an IPv4 or IPv6 address; "*" and ranges are no client address.
bool parse_address(const keldon_string* part, keldon_ipaddr* out) noexcept {
    const char* text = keldon_string_cstr(part);
    uint8_t bytes[16];
    // IPv4 is tried before IPv6. The 16 bytes hold either result, and the family passed on tells
    // how many of them count.
    if (keldon_ipaddr_parse_raw(AF_INET, text, bytes) == 1) {
        return keldon_ipaddr_set_raw(out, AF_INET, bytes) != 0;
    }
    if (keldon_ipaddr_parse_raw(AF_INET6, text, bytes) == 1) {
        return keldon_ipaddr_set_raw(out, AF_INET6, bytes) != 0;
    }
    return false;
}

void take_address(keldon_request* request, const keldon_rpaf_conf* c) noexcept {
    for (uint32_t i = 0, n = keldon_array_count(c->for_headers); i < n; ++i) {
        auto* name = static_cast<keldon_string*>(keldon_array_get(c->for_headers, i));
        int32_t index = header_index(request, keldon_string_cstr(name));
        if (index < 0) {
            continue;
        }
        keldon_string* value = keldon_strmap_value_at_raw(request->headers, static_cast<uint32_t>(index));
        held<keldon_array> parts(keldon_string_split(value, ','));
        uint32_t count = keldon_array_count(parts.p);
        // No parts means that there is nothing to use or that the split failed; the request keeps
        // its address and the header stays.
        if (count == 0) {
            return;
        }
        for (uint32_t p = 0; p < count; ++p) {
            // Splitting at commas leaves the blank that usually follows each one, and the address
            // would not parse with it.
            keldon_string_collapse_spaces(static_cast<keldon_string*>(keldon_array_get(parts.p, p)));
        }
        keldon_ipaddr address{};
        if (!parse_address(static_cast<keldon_string*>(keldon_array_get(parts.p, count - 1)), &address)) {
            return;  // garbage: the request keeps the proxy's address
        }
        held<keldon_ip> ip(keldon_ip_new(request->pool, 0));
        // The header is changed only after the new address has been set, so a failure up to this
        // point leaves both the address and the header as they were.
        if (ip.p == nullptr || !keldon_ip_set(ip.p, &address) ||
            !keldon_request_set_remote_address(request, ip.p)) {
            return;
        }
        // The entry now in use is removed before the rest is joined again; otherwise whoever reads
        // the header later would count the same hop twice.
        keldon_array_remove(parts.p, count - 1);
        // With a single entry nothing would be left, so the header goes away altogether instead of
        // staying with an empty value. The index is still the one found at the top, so no step in
        // between may move entries of the header list.
        if (count == 1) {
            drop_header(request, index);
            return;
        }
        held<keldon_string> rest(keldon_string_create_join(parts.p, ", "));
        if (rest.p != nullptr) {
            keldon_strmap_set_value_at(request->headers, static_cast<uint32_t>(index),
                                       keldon_string_cstr(rest.p));
        }
        return;  // only the first header present is used
    }
}

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_rpaf_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::server_registry, "rpaf",
                                       conf_free, &g_rpaf_key);
}

int keldon_rpaf_conf_create(void* server) noexcept {
    if (server == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = keldon::detail::pool_of(server);
    auto* c = static_cast<keldon_rpaf_conf*>(keldon_mempool_alloc(pool, sizeof(keldon_rpaf_conf)));
    if (c == nullptr) {
        return 0;
    }
    // Zeroing comes before the first list is made: it gives conf_free null pointers for lists that
    // were not created, and leaves enabled at 0, which keeps the handler idle until configure has
    // run.
    std::memset(c, 0, sizeof *c);
    c->host_headers = keldon_array_new(pool, kFlags, keldon_object_release, nullptr);
    c->for_headers = keldon_array_new(pool, kFlags, keldon_object_release, nullptr);
    c->proxies = keldon_array_new(pool, kFlags, keldon_object_release, nullptr);
    if (c->host_headers == nullptr || c->for_headers == nullptr || c->proxies == nullptr ||
        !keldon_object_set_data(server, g_rpaf_key, c)) {
        // The record is not attached at this point, so it is freed here. The error that made the
        // set-up fail is kept while the cleanup runs.
        error_keeper keep;
        conf_free(c, static_cast<keldon_object*>(server));
        return 0;
    }
    return 1;
}

int keldon_rpaf_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* server = static_cast<keldon_httpd*>(object);
    if (server == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_rpaf_conf* c = conf_of(server);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    if (!keldon_conf_get_bool(cursor, "enabled", &c->enabled, 0, KELDON_SEVERITY_CRITICAL)) {
        return 0;
    }
    // A disabled module succeeds without reading its lists and without adding a hook, so it costs
    // nothing per request.
    if (!c->enabled) {
        return 1;
    }
    bool ok = false;
    try {
        // The readers run in this order and stop at the first failure. Each hands its texts to the
        // public add functions, which look the record up again through the server.
        ok =
            read_text_list(
                cursor, "forwardedhostheaders", "header", false,
                [server](const char* name) { return keldon_rpaf_add_host_header(server, name); }) &&
            read_text_list(cursor, "forwardedforheaders", "header", false,
                           [server](const char* name) { return keldon_rpaf_add_for_header(server, name); }) &&
            conf_in_section(cursor, "proxies", [&] {
                return read_text_list(cursor, "allowed", "ip", false, [server](const char* range) {
                    return keldon_rpaf_add_proxy(server, range);
                });
            });
    } catch (...) {
        return fail(ENOMEM);
    }
    // The hook is added last, so that a section that failed to read leaves no handler working with
    // incomplete lists.
    return ok && keldon_httpd_add_hook(server, KELDON_SPHASE_PARSED, KELDON_HOOK_FIRST, keldon_rpaf_handler);
}

keldon_rpaf_conf* keldon_rpaf_get(keldon_httpd* server) noexcept {
    return conf_of(server);
}

int keldon_rpaf_add_proxy(keldon_httpd* server, const char* range) noexcept {
    if (server == nullptr || range == nullptr) {
        return fail(EINVAL);
    }
    keldon_rpaf_conf* c = conf_of(server);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    // The text is stored as an address range, not as a string, because the handler searches this
    // list with keldon_ip_match_cb.
    return keldon::detail::append_range(c->proxies, range);
}

int keldon_rpaf_add_for_header(keldon_httpd* server, const char* name) noexcept {
    return add_name(server, &keldon_rpaf_conf::for_headers, name);
}

int keldon_rpaf_add_host_header(keldon_httpd* server, const char* name) noexcept {
    return add_name(server, &keldon_rpaf_conf::host_headers, name);
}

// ---- the hook -----------------------------------------------------------------------------------

int keldon_rpaf_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    // An internal request already answers to the address its parent was given; its copied
    // headers must not peel off another hop.
    if (request == nullptr || request->conn == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Covers all that follows, so failed lookups and parses in here do not change the error state
    // seen by the caller.
    error_keeper keep;
    keldon_rpaf_conf* c = conf_of(keldon_request_server(request));
    if (c == nullptr || !c->enabled) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_ip> peer(keldon_ip_new(request->pool, 0));
    // The address tested is that of the connection itself, not the request's remote address, which
    // take_address may replace. With an empty proxy list nothing matches and forwarded headers are
    // ignored for everyone.
    if (peer.p == nullptr || !keldon_ip_set(peer.p, keldon_conn_remote_ipaddr(request->conn)) ||
        keldon_array_find(c->proxies, keldon_ip_match_cb, peer.p, 0) < 0) {
        return KELDON_HOOK_CONTINUE;
    }
    // Both calls depend on the match above, for they believe whatever the headers say. They are
    // independent of each other: a refused host name does not keep the address from being taken.
    take_host(request, c);
    take_address(request, c);
    return KELDON_HOOK_CONTINUE;
}

// ---- descriptor ---------------------------------------------------------------------------------

extern const keldon_module_def keldon_rpaf_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "rpaf",
    .init = keldon_rpaf_conf_create,
    .install = keldon_rpaf_install,
    .section = "rpaf",
    .configure = keldon_rpaf_configure,
};
