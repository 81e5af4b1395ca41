// Hooks host phase 0 at KELDON_HOOK_FIRST (hosts with protected paths or allowed names);
// registers the host-level key "antileech".
#include "modules/antileech.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/idn.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;

namespace {

// Checks the Referer of client requests for a host's protected paths and passes, redirects or
// refuses them. The key must be registered first, since its number in g_key is how each record is
// attached and found again. A record then starts with empty lists, and the configuration reader
// fills it through the public setters. At request time the handler narrows down in steps: internal
// request, host without data, unprotected path, acceptable Referer, redirect target. Only a
// request that gets past all of these reaches refuse().
int32_t g_key = -1;

constexpr const char* kInvalidName = "Invalid host name";

// Free routine of the key. The members go first because their pointers are stored inside the block
// that free_block then gives back. The redirect may still be null here, as only the setter fills
// it.
void free_conf(void* value, keldon_object* owner) {
    auto* conf = static_cast<keldon_antileech_conf*>(value);
    if (conf == nullptr) {
        return;
    }
    release_all(conf->paths, conf->redirect, conf->allowed);
    keldon::detail::free_block(owner, conf);
}

keldon_antileech_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_antileech_conf>(host, g_key);
}

// The host part of an http or https URL, or an empty view with false for any other text.
bool url_host_part(std::string_view url, std::string_view& host) noexcept {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (url.size() >= scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) {
            std::string_view rest = url.substr(scheme.size());
            host = rest.substr(0, rest.find_first_of(":/"));
            return true;
        }
    }
    host = {};
    return false;
}

bool same_text_nocase(std::string_view a, std::string_view b) noexcept {
    // Lengths are compared first, since strncasecmp over a.size() characters alone would accept a
    // mere prefix and could read past the end of a shorter b.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the Referer's host may link to this host's protected files.
bool accepted(const keldon_antileech_conf* conf, keldon_request* request, const std::string& referer_host) {
    for (uint32_t i = 0, n = keldon_array_count(conf->allowed); i < n; ++i) {
        auto* name = static_cast<const keldon_string*>(keldon_array_get(conf->allowed, i));
        // The configured name is the pattern and the Referer's host is the text matched against
        // it, so wildcards count only on the configured side.
        if (keldon_wildcard_matches(keldon_string_cstr(name), referer_host.c_str(), 1) == 1) {
            return true;
        }
    }
    error_keeper keep;  // a request without a Host name is an ordinary case
    held<keldon_string> own(keldon_request_host_name(request));
    // An empty Host name matches nothing, so a request without one can pass only through the
    // allowed list.
    return own.p != nullptr && keldon_string_length(own.p) > 0 &&
           same_text_nocase(keldon_string_cstr(own.p), referer_host);
}

// Redirects or refuses the request. 3.
int refuse(const keldon_antileech_conf* conf, keldon_request* request) noexcept {
    const char* target = keldon_string_cstr(conf->redirect);
    // The 403 covers both an empty redirect and a redirect that could not be made, so a refused
    // request gets an answer in either case. The test reads the first character of target, so it
    // relies on keldon_string_cstr giving an empty text for a null redirect.
    if (*target == '\0' || !keldon_response_redirect_to(request, target, 0, 0)) {
        keldon_request_set_status(request, 403);
    }
    return KELDON_HOOK_HANDLED;
}

bool read_section(keldon_host* host, keldon_conf_cursor* cursor, bool& stored) {
    // The setter runs only after a successful read, so a malformed value leaves the record's
    // strict flag as it was.
    int32_t strict = 0;
    // A bad value is reported and leaves strict mode off.
    if (keldon_conf_get_bool(cursor, "strict", &strict, 0, KELDON_SEVERITY_WARNING)) {
        keldon_antileech_set_strict(host, strict);
    }
    if (keldon_conf_exists(cursor, "redirect")) {
        keldon_string* r = nullptr;
        if (!keldon_conf_get_string(cursor, "redirect", &r, "")) {
            return false;
        }
        // Takes over the string just read, so that it is released on the early return as well; the
        // setter receives only its text.
        held<keldon_string> redirect(r);
        if (!keldon_antileech_set_redirect(host, keldon_string_cstr(redirect.p))) {
            return false;
        }
    }
    // The callback's 0 marks a path that could not be stored, and the section then fails before
    // the allowed names are read. Setting stored tells configure_hooked that there is something
    // for the handler to do.
    bool paths = keldon::detail::read_vpath_list(cursor, "paths", "path", [&](const char* path) {
        stored = keldon_antileech_add_path(host, path) == 1;
        return stored ? 1 : 0;
    });
    if (!paths) {
        return false;
    }
    return keldon::detail::read_text_list(cursor, "allowed", "name", false, [&](const char* name) {
        // Scratch string for one name. It is released when the callback returns, which is why the
        // name must reach the list as a copy (append_copy).
        held<keldon_string> ascii(keldon_string_create(""));
        if (ascii.p == nullptr) {
            return 0;
        }
        if (!keldon_idn_to_ascii(ascii.p, name)) {
            keldon_conf_report(cursor, KELDON_SEVERITY_WARNING, kInvalidName);
            return 0;
        }
        // The ASCII form is what gets stored because the handler compares the list with the
        // Referer's host as it was sent, without converting it.
        stored = keldon_antileech_add_allowed(host, keldon_string_cstr(ascii.p)) == 1;
        return stored ? 1 : 0;
    });
}

}  // namespace

int keldon_antileech_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "antileech",
                                       free_conf, &g_key);
}

int keldon_antileech_conf_create(void* object) noexcept {
    // Only the two lists are created here, in the host's pool so that they live as long as the
    // record. If either is missing the callback reports failure, so the handler need not test them
    // for null.
    return keldon::detail::attach_pool_record<keldon_antileech_conf>(
        object, g_key, free_conf, [](keldon_antileech_conf* conf, keldon_mempool* pool) {
            conf->paths = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
            conf->allowed = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
            return conf->paths != nullptr && conf->allowed != nullptr;
        });
}

keldon_antileech_conf* keldon_antileech_get(keldon_host* host) noexcept {
    return conf_of(host);
}

int keldon_antileech_add_path(keldon_host* host, const char* path) noexcept {
    keldon_antileech_conf* conf = conf_of(host);
    if (conf == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::append_copy(conf->paths, path);
}

int keldon_antileech_add_allowed(keldon_host* host, const char* name) noexcept {
    keldon_antileech_conf* conf = conf_of(host);
    if (conf == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    // Does no IDN conversion; a caller other than the configuration reader has to pass the ASCII
    // form itself.
    return keldon::detail::append_copy(conf->allowed, name);
}

int keldon_antileech_set_strict(keldon_host* host, int32_t strict) noexcept {
    keldon_antileech_conf* conf = conf_of(host);
    if (conf == nullptr) {
        return fail(EINVAL);
    }
    // Any nonzero value is stored as 1.
    conf->strict = strict != 0 ? 1 : 0;
    return 1;
}

int keldon_antileech_set_redirect(keldon_host* host, const char* url) noexcept {
    keldon_antileech_conf* conf = conf_of(host);
    if (conf == nullptr) {
        return fail(EINVAL);
    }
    // A null url is passed on instead of being refused as in the list setters, because null is the
    // way to clear the redirect.
    return keldon::detail::replace_text(&conf->redirect, pool_of(host), url);
}

keldon_string* keldon_url_host(const char* url) noexcept {
    std::string_view host;
    if (url == nullptr || !url_host_part(url, host)) {
        // Error 0 lets the caller tell a text that is no http or https URL from a string that
        // could not be made, as both return null.
        keldon_error_set(0);
        return nullptr;
    }
    // Built in two steps because the view is not terminated: it ends in the middle of the URL, so
    // its length has to be passed along.
    keldon_string* out = keldon_string_create("");
    if (out != nullptr && !keldon_string_append_bytes(out, host.data(), host.size())) {
        // Releasing the half-made string must not replace the error of the failed append, which is
        // what the caller is to see.
        error_keeper keep;
        keldon_object_release(out);
        return nullptr;
    }
    return out;
}

int keldon_antileech_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (conf_of(host) == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::configure_hooked(host, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST,
                                            keldon_antileech_handler,
                                            [&](bool& stored) { return read_section(host, cursor, stored); });
}

int keldon_antileech_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    if (keldon_request_is_internal(request)) {
        return KELDON_HOOK_CONTINUE;
    }
    const keldon_antileech_conf* conf = conf_of(keldon_request_host(request));
    if (conf == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(request));
    // The protected list is searched before the Referer is looked at, so requests for other paths
    // skip the header work. A negative index means no entry matched.
    if (path.p == nullptr ||
        keldon_array_find(conf->paths, keldon_path_match_prefix, path.p, KELDON_PATH_MATCH_FLAGS) < 0) {
        return KELDON_HOOK_CONTINUE;
    }
    // std::string may throw when it allocates, and an exception leaving this noexcept function
    // would end the process. Running out of memory is answered with 500 instead of letting the
    // request through unchecked.
    try {
        std::string referer_host;
        bool has_host = false;
        {
            error_keeper keep;  // no Referer is an ordinary case
            held<keldon_string> referer(keldon_request_header(request, "Referer"));
            std::string_view part;
            if (referer.p != nullptr && url_host_part(keldon_string_cstr(referer.p), part)) {
                // Copies the host out, since part points into the referer string, which is
                // released at the end of this block.
                referer_host.assign(part);
                has_host = !referer_host.empty();
            }
        }
        if (!has_host && !conf->strict) {
            return KELDON_HOOK_CONTINUE;
        }
        // In strict mode a request without a host skips this test and goes on to the redirect
        // check and the refusal.
        if (has_host && accepted(conf, request, referer_host)) {
            return KELDON_HOOK_CONTINUE;
        }
    } catch (const std::bad_alloc&) {
        keldon_request_set_status(request, 500);
        return KELDON_HOOK_HANDLED;
    }
    // The redirect target itself is never refused, however it was reached: an internal
    // redirect keeps the Referer, and refusing its target again would loop.
    if (conf->redirect != nullptr) {
        held<keldon_string> uri(keldon_request_uri(request));
        if (keldon_string_compare_string(path.p, conf->redirect, KELDON_CMP_NOCASE) == 0 ||
            (uri.p != nullptr &&
             keldon_string_compare_string(uri.p, conf->redirect, KELDON_CMP_NOCASE) == 0)) {
            return KELDON_HOOK_CONTINUE;
        }
    }
    return refuse(conf, request);
}

extern const keldon_module_def keldon_antileech_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "antileech",
    .init = keldon_antileech_conf_create,
    .install = keldon_antileech_install,
    .section = "antileech",
    .configure = keldon_antileech_configure,
};
