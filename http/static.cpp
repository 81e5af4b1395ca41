#include "http/static.h"

#include <linux/limits.h>

#include <cerrno>

#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::fail;

int keldon_request_map_file(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (!keldon_request_normalize_path(r)) {
        keldon_request_set_status(r, 400);
        return fail(KELDON_ERR_BAD_URI);
    }
    if (r->host == nullptr) {
        return fail(EINVAL);
    }
    switch (keldon_host_run_hooks(r->host, KELDON_HPHASE_MAP, r, nullptr)) {
        case KELDON_HOOK_HANDLED:
            break;
        case KELDON_HOOK_ABORT:
            return fail(EINTR);
        case KELDON_HOOK_CONTINUE:
            if (!keldon_request_map_root(r)) {
                return 0;
            }
            break;
        default:
            return 0;
    }
    return keldon_request_split_file_path(r);
}

int keldon_hook_map_alias(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr || r->host == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    if (keldon_host_map_alias(r->host, keldon_string_cstr(r->decoded_path), nullptr, r->file_path, nullptr,
                              nullptr)) {
        return KELDON_HOOK_HANDLED;
    }
    if (keldon_error_get() == ENOENT) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_request_set_status(r, 500);
    return KELDON_HOOK_HANDLED;
}

int keldon_request_map_root(keldon_request* request) noexcept {
    if (request == nullptr || request->host == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    keldon_string* root = keldon_host_get_root(r->host, 1);
    if (root == nullptr || keldon_string_length(root) == 0) {
        keldon_request_set_status(r, 404);
        return fail(ENOENT);
    }
    if (!keldon_host_map_root(r->host, keldon_string_cstr(r->decoded_path), r->file_path)) {
        keldon::detail::error_keeper keep;
        keldon_request_set_status(r, 414);
        return 0;
    }
    // A path the file system cannot take is refused here, before any lookup.
    if (keldon_string_length(r->file_path) >= PATH_MAX) {
        keldon_request_set_status(r, 414);
        return fail(ENAMETOOLONG);
    }
    return 1;
}
