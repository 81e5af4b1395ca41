// Hooks host phase 5 at KELDON_HOOK_MIDDLE (hosts with a page); registers the host-level key
// "customerrors".
#include "modules/customerrors.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "http/hooks.h"
#include "http/host.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/detail/module_support.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/thread.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;

namespace {

// Answers failed requests with a page chosen by the host, found by status code or else by a
// default. The configuration fills a map from decimal status text to URI, and the handler builds
// the same text to look it up. A URI that does not begin with "/" becomes a redirect, while a
// local one is run as a child request whose writers pass headers and body up to the waiting
// parent. The writers and the final result use the same status test, so a page that fails sends
// nothing to the parent and the engine can still write its own.
int32_t g_key = -1;

keldon_customerrors_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_customerrors_conf>(host, g_key);
}

// The one test of whether a page was found. Both writers and fetch_page must agree on it: if the
// writers passed on output that fetch_page then called not found, the engine would write its page
// on top.
bool page_status(uint32_t status) noexcept {
    return status >= 200 && status <= 399;
}

// Begin writer of the page's request: a page that was found hands its headers, and a status
// other than 200, to the request with the error.
int pass_page_head(keldon_request* page, uintptr_t /*unused*/) noexcept {
    keldon_request* parent = page->parent;
    if (parent == nullptr || !page_status(page->status)) {
        return 1;
    }
    // A page answered with 200 leaves the parent's status alone, so a 404 is still sent as 404
    // with the custom body. A page answered with 203 would turn it into 203.
    if (page->status != 200) {
        keldon_request_set_status(parent, page->status);
    }
    return keldon_response_copy_headers(parent, page);
}

// Write writer: the body of a page that was found goes to the request with the error.
int pass_page_body(keldon_request* page, const void* bytes, uint64_t n) noexcept {
    if (page->parent == nullptr || !page_status(page->status)) {
        // Reports success although the bytes are dropped, so the failed page runs to its end as
        // usual while nothing of it reaches the parent.
        return 1;
    }
    return keldon_response_write(page->parent, bytes, n);
}

// Fetches the page on the request's host and sends it as the request's response. 3 when the
// page's final status lies from 200 to 399, else 1.
int fetch_page(keldon_request* request, const char* uri) noexcept {
    // The page request is made in the current thread's pool and is released below, before this
    // function returns.
    keldon_request* page = keldon_request_new_internal(keldon_thread_pool(), 0, "GET", uri, nullptr, 0,
                                                       keldon_request_host(request), nullptr);
    if (page == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // The parent must be set before the page runs: the writers send their output to it, and the
    // nesting depth that stops endless error pages is counted from it.
    bool ready =
        keldon_request_set_parent(page, request) && keldon::detail::copy_headers_for_part(page, request);
    // Installed before processing so that the page's output goes through the two functions above
    // from its first byte.
    ready = ready && keldon_response_set_writer(page, pass_page_head, pass_page_body, keldon_subreq_noop);
    if (ready) {
        keldon_request_process(page);
    }
    // The status is read before the release, as the page object may be gone afterwards. When
    // setting up failed, the page never ran and its status is not looked at.
    bool found = ready && page_status(page->status);
    keldon_object_release(page);
    return found ? KELDON_HOOK_HANDLED : KELDON_HOOK_CONTINUE;
}

bool read_section(keldon_host* host, keldon_conf_cursor* cursor, bool& any) {
    keldon_string* d = nullptr;
    if (!keldon_conf_get_string(cursor, "default", &d, nullptr)) {
        return false;
    }
    held<keldon_string> default_page(d);
    // An empty default is treated like a missing one and does not by itself cause the hook to be
    // added.
    if (default_page.p != nullptr && keldon_string_length(default_page.p) > 0) {
        if (!keldon_customerrors_set_default(host, keldon_string_cstr(default_page.p))) {
            return false;
        }
        any = true;
    }
    return keldon::detail::conf_in_section(cursor, "errors", [&] {
        return keldon::detail::conf_each_element(cursor, "error", [&] {
            // The 0 stands for an entry without a status and is skipped below together with
            // entries that have no url.
            uint32_t status = 0;
            if (!keldon_conf_get_uint(cursor, "status", &status, 0, KELDON_SEVERITY_WARNING)) {
                return true;  // reported; the entry is skipped
            }
            held<keldon_string> url(keldon::detail::text_or_null(cursor, "url", false));
            if (status == 0 || url.p == nullptr) {
                return true;
            }
            // Returning false ends the walk and fails the section, whereas the true returns above
            // only move on to the next entry.
            if (!keldon_customerrors_add(host, status, keldon_string_cstr(url.p))) {
                return false;
            }
            any = true;
            return true;
        });
    });
}

}  // namespace

void keldon_customerrors_data_free(void* value, keldon_object* owner) noexcept {
    auto* conf = static_cast<keldon_customerrors_conf*>(value);
    if (conf == nullptr) {
        return;
    }
    // Members first, because the block freed next holds their pointers. The default page may be
    // null when none was set.
    release_all(conf->pages, conf->default_page);
    keldon::detail::free_block(owner, conf);
}

int keldon_customerrors_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "customerrors",
                                       keldon_customerrors_data_free, &g_key);
}

int keldon_customerrors_conf_create(void* object) noexcept {
    return keldon::detail::attach_pool_record<keldon_customerrors_conf>(
        object, g_key, keldon_customerrors_data_free,
        [](keldon_customerrors_conf* conf, keldon_mempool* pool) {
            // Only the map is created here. The default page is left unset, a case the handler
            // tests for before using it.
            conf->pages = keldon_strmap_new(pool, kModuleDataFlags, 1);
            return conf->pages != nullptr;
        });
}

keldon_customerrors_conf* keldon_customerrors_get(keldon_host* host) noexcept {
    return conf_of(host);
}

int keldon_customerrors_add(keldon_host* host, uint32_t status, const char* uri) noexcept {
    keldon_customerrors_conf* conf = conf_of(host);
    if (conf == nullptr || uri == nullptr) {
        return fail(EINVAL);
    }
    // Reports success without storing, so the map never holds a status below 400; the handler's
    // treatment of status 200 rests on this.
    if (status < 400 || *uri == '\0') {
        return 1;
    }
    char code[16];
    // The handler must format its lookup key in the same way: 404 is stored and sought as "404".
    // An unsigned 32-bit value has at most ten digits, so the buffer is large enough.
    std::snprintf(code, sizeof code, "%u", status);
    return keldon_strmap_add(conf->pages, code, uri);
}

int keldon_customerrors_set_default(keldon_host* host, const char* uri) noexcept {
    keldon_customerrors_conf* conf = conf_of(host);
    if (conf == nullptr) {
        return fail(EINVAL);
    }
    // Unlike keldon_customerrors_add, a null URI is not refused here, as it removes the default
    // page.
    return keldon::detail::replace_text(&conf->default_page, pool_of(host), uri);
}

int keldon_customerrors_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (conf_of(host) == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    // The reader sets the flag it is given once a default page or an entry was accepted, and
    // configure_hooked uses it to decide about adding the handler.
    return keldon::detail::configure_hooked(host, KELDON_HPHASE_ERROR_PAGE, KELDON_HOOK_MIDDLE,
                                            keldon_customerrors_handler,
                                            [&](bool& any) { return read_section(host, cursor, any); });
}

int keldon_customerrors_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    const keldon_customerrors_conf* conf = conf_of(keldon_request_host(request));
    // An error page that fails itself comes back to this hook as a request with one more parent.
    // The limit ends that chain: with 16 parents a page is still looked up, with 17 the engine's
    // page is used.
    if (conf == nullptr || keldon_request_depth(request) > KELDON_CUSTOMERRORS_MAX_DEPTH) {
        return KELDON_HOOK_CONTINUE;
    }
    uint32_t status = request->status;
    // Status 200 goes on, but only the default page can serve it, since the map holds no entry
    // below 400.
    if (status < 400 && status != 200) {
        return KELDON_HOOK_CONTINUE;
    }
    // The client's answer waits once; a page that fails with 401 itself is fetched again at
    // each nesting level, and waiting there too would add a second per level.
    if (status == 401 && !keldon_request_has_parent(request)) {
        keldon_sleep_ms(KELDON_CUSTOMERRORS_401_DELAY_MS);
    }
    char code[16];
    std::snprintf(code, sizeof code, "%u", status);
    const keldon_string* page = nullptr;
    {
        error_keeper keep;  // a status without an entry is an ordinary case
        page = keldon_strmap_get_raw(conf->pages, code);
    }
    // The default is used only when the status has no entry of its own. The page pointer is
    // borrowed from the record in both cases and must not be released here.
    if (page == nullptr) {
        page = conf->default_page;
    }
    if (page == nullptr || keldon_string_length(page) == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    const char* uri = keldon_string_cstr(page);
    // The first character alone decides: "/errors/404.html" is fetched on this host, any other
    // text is used as a redirect address. If the redirect cannot be made, the engine's page is
    // sent.
    if (uri[0] != '/') {
        return keldon_response_redirect(request, uri, 0, 1, 1) ? KELDON_HOOK_HANDLED : KELDON_HOOK_CONTINUE;
    }
    return fetch_page(request, uri);
}

extern const keldon_module_def keldon_customerrors_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "customerrors",
    .init = keldon_customerrors_conf_create,
    .install = keldon_customerrors_install,
    .section = "customerrors",
    .configure = keldon_customerrors_configure,
};
