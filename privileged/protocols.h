// The two protocols between the desktop application and the privileged programs, and
// their remote proxies: XPCServiceProtocol, served by the XPC service to the application,
// and HelperToolProtocol, served by the helper tool to its clients. Method names follow
// the selectors they stand for (`doInstallLaunchd:rootPath:withReply:` is
// doInstallLaunchd_rootPath_withReply); the selector names themselves key the rights
// table (privileged/common.h).
//
// Every reply is called at most once, on the caller's queue for the connection (see
// privileged/platform/xpc.h). Arguments are copied, as the platform encodes them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "privileged/platform/xpc.h"

namespace keldon::privileged {

// A command's reply: the authorization check's error (none when the right was granted)
// and a failure message (empty: none).
using command_reply = std::function<void(const error_ref& error, const std::string& message)>;

class XPCServiceProtocol {
public:
    static constexpr const char* kName = "XPCServiceProtocol";
    virtual ~XPCServiceProtocol() = default;

    // Installs the helper tool; the reply's error is none once it is installed.
    virtual void installHelperToolWithReply(std::function<void(const error_ref& error)> reply) = 0;
    // Creates the helper tool's rights that are missing; a one-way message.
    virtual void setupAuthorizationRights() = 0;

    static std::shared_ptr<XPCServiceProtocol> make_proxy(const connection_ref& c, error_handler on_error);
};

class HelperToolProtocol {
public:
    static constexpr const char* kName = "HelperToolProtocol";
    virtual ~HelperToolProtocol() = default;

    virtual void connectWithEndpointReply(std::function<void(const endpoint_ref& endpoint)> reply) = 0;
    virtual void getVersionWithReply(std::function<void(const std::string& version)> reply) = 0;
    // authorization: the 32-byte external form of the client's authorization reference.
    virtual void doInstallLaunchd_rootPath_withReply(const std::string& authorization,
                                                     const std::string& rootPath, command_reply reply) = 0;
    virtual void doUninstallLaunchd_withReply(const std::string& authorization, command_reply reply) = 0;
    virtual void doRepairPermission_withReply(const std::string& authorization, command_reply reply) = 0;

    static std::shared_ptr<HelperToolProtocol> make_proxy(const connection_ref& c, error_handler on_error);
};

}  // namespace keldon::privileged
