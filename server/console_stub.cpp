/*
 * Builds the console's host from a configuration cursor, with a hook that answers in place of real
 * pages. Settings are gathered first, then the host is created and configured, so a failure while
 * reading leaves no host to undo. Failures after the null check go through one helper that reports
 * at the cursor's position and yields null.
 */
#include "server/console_stub.h"

#include <cerrno>
#include <string>

#include "http/hooks.h"
#include "http/host.h"
#include "http/response.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/tlslist.h"

namespace {

using keldon::detail::held;

// Until the console's pages exist, every request to its port is told to come back later.
int console_unavailable(void* request, void*) noexcept {
    keldon_request_set_status(static_cast<keldon_request*>(request), 503);
    return KELDON_HOOK_RESPOND;
}

keldon_host* refuse(keldon_conf_cursor* cursor) noexcept {
    keldon::detail::error_keeper keep;
    keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_CONSOLE_INIT);
    return nullptr;
}

}  // namespace

int keldon_console_state_init(keldon_conf_cursor*) noexcept {
    return 1;
}

keldon_host* keldon_console_create(keldon_conf_cursor* cursor, keldon_keyreg* host_registry) noexcept {
    if (cursor == nullptr) {
        return keldon::detail::fail_null<keldon_host>(EINVAL);
    }
    uint32_t port = keldon_cmdline_options.console_port;
    // Zero means no port was given on the command line; any other value skips the configuration. A
    // configured 70000 is reported and leaves port at 0, so 9999 is used and creation goes on.
    if (port == 0 &&
        !keldon_conf_get_port(cursor, "port", &port, KELDON_CONSOLE_DEFAULT_PORT, KELDON_SEVERITY_ERROR)) {
        port = KELDON_CONSOLE_DEFAULT_PORT;
    }
    keldon_string* b = nullptr;
    if (!keldon_conf_get_string(cursor, "bindip", &b, "*")) {
        return refuse(cursor);
    }
    // Owns the string until return, because bind may point into its text. An empty or null string
    // falls back to "*".
    held<keldon_string> bindip(b);
    const char* bind =
        bindip.p != nullptr && keldon_string_length(bindip.p) > 0 ? keldon_string_cstr(bindip.p) : "*";

    keldon_ssl_ctx_entry* entry = nullptr;
    int32_t sni = 1;
    int32_t acme = 0;
    if (!keldon_conf_read_host_certificate(cursor, nullptr, nullptr, nullptr, &entry, &sni, 1, &acme, 1)) {
        return refuse(cursor);
    }
    keldon_host* host =
        keldon_host_new(keldon_thread_get_pool(KELDON_BASE), KELDON_OBJ_OWN_MUTEX, nullptr,
                        static_cast<uint16_t>(port), entry != nullptr ? &entry->tls : nullptr, "");
    if (host == nullptr) {
        return refuse(cursor);
    }
    // The chain stops at the first failing step, so the release below drops a partly configured
    // host. On success that reference passes to the caller.
    bool ok = keldon_host_add_address_text(host, bind) && keldon_object_set_keyreg(host, host_registry) &&
              keldon_host_set_sni(host, sni) && keldon_host_set_options(host, 0) &&
              keldon_host_set_display_name(host, KELDON_CONSOLE_DISPLAY_NAME) &&
              keldon_host_add_hook(host, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST, console_unavailable);
    if (!ok) {
        keldon_object_release(host);
        return refuse(cursor);
    }
    return host;
}

void keldon_console_assign_host_ids() noexcept {}
