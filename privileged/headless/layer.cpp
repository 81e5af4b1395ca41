/*
 * Builds a privileged platform out of its own members and installs it for the process while the
 * object lives. Given a bundle, the constructor first records the application's identity and
 * registers the XPC service and helper tool, each with an entry function and a signature. Shutdown
 * ends the broker first and then withdraws the platform.
 */
#include "privileged/headless/layer.h"

#include <cstdlib>

#include "privileged/helper_tool.h"
#include "privileged/xpc_service.h"

namespace keldon::privileged::headless {

std::string settings::rights_file_from_environment() {
    const char* path = std::getenv("KELDON_DESKTOP_RIGHTS");
    return path != nullptr && *path != 0 ? path : "/var/db/auth.plist";
}

std::string layer::service_path(const std::string& bundle) {
    return bundle + "/Contents/XPCServices/" + kXPCServiceName + ".xpc";
}

std::string layer::helper_path() {
    return std::string("/Library/PrivilegedHelperTools/") + kHelperToolLabel;
}

layer::layer(const settings& s, desktop::run_loop& loop, desktop::headless::transcript& out)
    : auth(s.rights_file, out), xpc(loop, identity, auth, out, s.launch_daemons) {
    if (!s.bundle.empty()) {
        guest app;
        app.url = file_url(s.bundle + "/");
        if (!s.identifier.empty()) {
            app.code = developer_signature(s.identifier, kTeamIdentifier);
        }
        identity.enter_guest(xpc.host()->token, app);

        program service;
        service.main = keldon_xpcservice_main;
        service.identity.url = file_url(service_path(s.bundle) + "/");
        service.identity.code = developer_signature(kXPCServiceName, kTeamIdentifier);
        xpc.add_service(kXPCServiceName, service);

        helper_program helper;
        helper.tool.main = keldon_helpertool_main;
        helper.tool.identity.url = file_url(helper_path());
        helper.tool.identity.code = developer_signature(kHelperToolLabel, kTeamIdentifier);
        helper.info_plist = keldon_helper_info_plist;
        helper.launchd_plist = keldon_helper_launchd_plist;
        xpc.add_helper_tool(kHelperToolLabel, helper);
    }
    // Comes last, once the broker knows its programs. The slots hold bare pointers to this
    // object's members, so they must be withdrawn before the members go.
    set_privileged_platform(privileged_layer{&xpc, &auth, &identity, &xpc, &xpc});
    installed_ = true;
}

layer::~layer() {
    shutdown();
}

void layer::shutdown() {
    xpc.shutdown();
    // Withdraws only its own platform, so another one installed since stays. Clearing installed_
    // makes the destructor's second call skip this step.
    if (installed_ && privileged_platform().xpc == &xpc) {
        set_privileged_platform(privileged_layer{});
    }
    installed_ = false;
}

}  // namespace keldon::privileged::headless
