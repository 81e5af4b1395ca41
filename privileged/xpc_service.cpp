/*
 * Runs the service that prepares the helper tool for the application. Construction fetches the
 * listener and makes one authorization reference; run then starts the listener, and each new
 * connection gets this same object to call. Its messages end in the install or the rights setup,
 * which both work with that one reference until the destructor frees it.
 */
#include "privileged/xpc_service.h"

#include <cstdio>
#include <cstdlib>

#include "privileged/common.h"
#include "privileged/helper_tool.h"
#include "privileged/platform/platform.h"

namespace keldon::privileged {

namespace {

// Unlike assert, this check also works in builds that define NDEBUG.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "XPCService: %s\n", what);
        std::abort();
    }
}

}  // namespace

XPCService::XPCService() : listener(privileged_platform().xpc->service_listener()) {
    require(listener != nullptr, "listener != nil");
    listener->set_delegate(this);
    authorization_services& a = *privileged_platform().authorization;
    require(a.AuthorizationCreate(nullptr, kAuthorizationFlagDefaults, &_authRef) == errAuthorizationSuccess,
            "AuthorizationCreate(NULL, NULL, 0, &_authRef) == errAuthorizationSuccess");
    AuthorizationExternalForm form{};
    require(a.AuthorizationMakeExternalForm(_authRef, &form) == errAuthorizationSuccess,
            "AuthorizationMakeExternalForm(_authRef, &extForm) == errAuthorizationSuccess");
    // The form is raw bytes that may include zeros, so the length is given instead of relying on a
    // terminator.
    authorization.assign(reinterpret_cast<const char*>(form.data()), form.size());
}

XPCService::~XPCService() {
    if (_authRef != nullptr) {
        privileged_platform().authorization->AuthorizationFree(_authRef, kAuthorizationFlagDefaults);
    }
}

void XPCService::run() {
    listener->resume();
}

bool XPCService::listener_shouldAcceptNewConnection(xpc_listener&, const connection_ref& c) {
    // Interface and object must be in place before resume, because messages can arrive once the
    // connection runs. shared_from_this needs a shared_ptr that owns the service, hence
    // make_shared in keldon_xpcservice_main.
    c->set_exported_interface(XPCServiceProtocol::kName);
    c->set_exported_object(shared_from_this());
    c->resume();
    return true;
}

void XPCService::installHelperToolWithReply(std::function<void(const error_ref&)> reply) {
    error_ref failure;
    if (privileged_platform().jobs->SMJobBless(kSMDomainSystemLaunchd, kHelperToolLabel, _authRef,
                                               &failure)) {
        // A null error means success; the return keeps the reply from being called a second time
        // below.
        reply(nullptr);
        return;
    }
    // The platform always says why; should it not, the caller still learns of the failure.
    reply(failure != nullptr ? failure
                             : std::make_shared<error>(kSMErrorDomainLaunchd, kSMErrorInternalFailure,
                                                       "The helper tool could not be installed."));
}

void XPCService::setupAuthorizationRights() {
    Common::setupAuthorizationRights(_authRef);
}

int keldon_xpcservice_main() {
    auto service = std::make_shared<XPCService>();
    service->run();
    return 1;
}

}  // namespace keldon::privileged
