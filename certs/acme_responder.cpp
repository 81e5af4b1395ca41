// The http-01 challenge responder: a server phase 5 hook answering the CA's validation
// requests on every host, and a host on port 80 so that something listens there.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "certs/acme_bot.h"
#include "certs/acme_order.h"
#include "certs/detail/acme.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::acme_locked;
using keldon::detail::fail;
using keldon::detail::view;

namespace {

constexpr uint16_t kResponderPort = 80;
constexpr std::string_view kPrefix = KELDON_ACME_CHALLENGE_PATH;

// Walks bot->orders without taking a lock, so the caller must already hold bot->lock. One
// automatic order is enough, and the walk stops there.
bool any_automatic(keldon_acme_bot* bot) noexcept {
    for (uint32_t i = 0, n = keldon_vector_count(bot->orders); i < n; ++i) {
        auto* o = static_cast<keldon_acme_order*>(keldon_vector_get(bot->orders, i));
        if (o->http01.mode == KELDON_ACME_MODE_AUTO) {
            return true;
        }
    }
    return false;
}

// The views need not end in NUL, so the sizes are compared first and strncasecmp is bounded by
// them. An empty view may carry a null pointer, so it never reaches strncasecmp.
bool same_text_nocase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

int keldon_acme_responder_install(keldon_acme_bot* bot, keldon_httpd* server) noexcept {
    if (bot == nullptr || !bot->ready || server == nullptr) {
        return fail(EINVAL);
    }
    acme_locked lock(bot->lock);
    if (!lock.held()) {
        return 0;
    }
    // Stored before the early return, so the bot knows its server even when no order is automatic.
    // A call after a successful installation changes nothing else.
    bot->server = server;
    if (bot->responder != nullptr || !any_automatic(bot)) {
        return 1;
    }
    keldon_host* host = keldon_host_new(keldon_thread_get_pool(KELDON_BASE), KELDON_OBJ_OWN_MUTEX, nullptr,
                                        kResponderPort, nullptr, "");
    if (host == nullptr) {
        return 0;
    }
    // The chain stops at the first step that fails, so the options and the display name are only
    // set on a host the server has accepted.
    bool ok =
        keldon_httpd_add_hook(server, KELDON_SPHASE_HOST_KNOWN, KELDON_HOOK_FIRST,
                              keldon_acme_challenge_hook) &&
        keldon_host_add_address_text(host, "*") &&
        keldon_host_add_hook(host, KELDON_HPHASE_ACCESS, KELDON_HOOK_LAST, keldon_acme_responder_deny) &&
        keldon_httpd_add_host(server, host);
    // The server holds the host once it is added; a configured nameless host on port 80 is
    // chosen before this fallback.
    ok = ok &&
         keldon_host_set_options(host, static_cast<uint32_t>(keldon_host_get_options(host)) |
                                           KELDON_HOST_ENABLED | KELDON_HOST_FALLBACK) &&
         keldon_host_set_display_name(host, KELDON_ACME_RESPONDER_NAME);
    // Set only after full success, because a non-null responder makes later calls return early.
    // The reference from the creation is dropped below, so the server's hold keeps this pointer
    // valid.
    if (ok) {
        bot->responder = host;
    }
    keldon::detail::error_keeper keep;
    keldon_object_release(host);
    return ok ? 1 : 0;
}

int keldon_acme_challenge_hook(void* first, void*) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    std::string_view path = view(r->request_path != nullptr ? r->request_path : r->decoded_path);
    // A path equal to the bare prefix has no token and is passed on too. This test comes before
    // any lock, so ordinary requests cost one comparison.
    if (path.size() <= kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) {
        return KELDON_HOOK_CONTINUE;
    }
    // Loaded once into a local, so the tests and the loop below work on the same bot.
    keldon_acme_bot* bot = keldon_acme_bot_current.load();
    if (bot == nullptr || !bot->ready || r->method != KELDON_METHOD_GET) {
        return KELDON_HOOK_CONTINUE;
    }
    std::string_view host_name = view(r->host_name);
    // Held for the whole loop, with each order's lock taken inside it. Code that needs both must
    // keep this order, bot first, or two threads can deadlock.
    acme_locked bot_lock(bot->lock);
    if (!bot_lock.held()) {
        return KELDON_HOOK_CONTINUE;
    }
    bool answered = false;
    for (uint32_t i = 0, n = keldon_vector_count(bot->orders); i < n; ++i) {
        auto* o = static_cast<keldon_acme_order*>(keldon_vector_get(bot->orders, i));
        acme_locked lock(o->lock);
        // The state is read only once the order's lock is held. A negative index is refused
        // because the index is copied into chosen_challenge below.
        if (!lock.held() || o->state < KELDON_ACME_ORDER_CHALLENGES_READY ||
            o->state > KELDON_ACME_ORDER_CHALLENGE_WAITING || o->http01.index < 0 ||
            keldon_string_length(o->http01.token) == 0) {
            continue;
        }
        std::string_view token = view(o->http01.token);
        // The host is compared without case, the token exactly and to the end of the path: after a
        // 43-byte token, one extra "/" makes the sizes differ.
        if (!same_text_nocase(host_name, view(o->identifier)) ||
            path.size() != kPrefix.size() + token.size() ||
            path.compare(kPrefix.size(), token.size(), token) != 0) {
            continue;
        }
        // Several orders may match. Only the first writes the response, since a second body would
        // break the content length, but the loop goes on so that each matching order can advance.
        if (!answered) {
            keldon_request_set_status(r, 200);
            keldon_response_set_content_length(r, keldon_string_length(o->http01.value));
            keldon_response_write_string(r, keldon_string_cstr(o->http01.value));
            answered = true;
        }
        {
            keldon::detail::acme_log_tag tag(&bot->logger, "HTTPResponder");
            keldon_acme_log(&bot->logger, KELDON_ACME_LOG_EVENT,
                            "Got a hit for the HTTP challenge on domain [%s]",
                            keldon_string_cstr(o->identifier));
        }
        // Only the first hit moves the order on and restarts its step count. Later hits are still
        // answered but leave the state alone.
        if (o->state == KELDON_ACME_ORDER_CHALLENGES_READY) {
            o->chosen_challenge = o->http01.index;
            o->state = KELDON_ACME_ORDER_CHALLENGE_TEST;
            o->state_steps = 0;
        }
    }
    return answered ? KELDON_HOOK_HANDLED : KELDON_HOOK_CONTINUE;
}

// Refuses whatever reaches the responder host without having been answered by the challenge hook.
int keldon_acme_responder_deny(void* first, void*) noexcept {
    keldon_request_set_status(static_cast<keldon_request*>(first), 403);
    return KELDON_HOOK_HANDLED;
}
