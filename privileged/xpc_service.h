// The XPC service com.morvel.KeldonWebServer.XPCService: it lives in the desktop
// application's bundle, runs as the logged-in user once the application first sends it a
// message, and prepares the helper tool: it installs (blesses) the tool into the system
// domain and creates the tool's rights in the rights database. It accepts every
// connection: the platform lets only the containing application reach it.
//
// Thread rule: messages run on the queues of the connections that delivered them.
#pragma once

#include <memory>
#include <string>

#include "privileged/platform/authorization.h"
#include "privileged/platform/xpc.h"
#include "privileged/protocols.h"

namespace keldon::privileged {

inline constexpr const char* kXPCServiceName = "com.morvel.KeldonWebServer.XPCService";

class XPCService : public object,
                   public xpc_listener_delegate,
                   public XPCServiceProtocol,
                   public std::enable_shared_from_this<XPCService> {
public:
    // The process's service listener with this object as its delegate, and an empty
    // authorization reference with its external form. A failure of either stops the
    // process at once (a fault of the platform).
    XPCService();
    ~XPCService() override;
    XPCService(const XPCService&) = delete;
    XPCService& operator=(const XPCService&) = delete;

    // Takes connections; returns only when the process is ended.
    void run();

    bool listener_shouldAcceptNewConnection(xpc_listener& listener, const connection_ref& c) override;
    void installHelperToolWithReply(std::function<void(const error_ref&)> reply) override;
    void setupAuthorizationRights() override;

    AuthorizationRef _authRef = nullptr;
    const listener_ref listener;
    // The external form of _authRef.
    std::string authorization;
};

// The service's main: 1 should its listener ever return.
int keldon_xpcservice_main();

}  // namespace keldon::privileged
