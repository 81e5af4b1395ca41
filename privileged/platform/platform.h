// The platform layer the XPC service, the helper tool and the desktop application's
// privileged client run on: connections, authorization, code signing, the installation
// of helper tools and the process services below. The program installs one before the
// first connection (privileged/headless/ has the one for Linux); the code reaches it only
// through privileged_platform().
#pragma once

#include <string>

#include "privileged/platform/authorization.h"
#include "privileged/platform/security.h"
#include "privileged/platform/service_management.h"
#include "privileged/platform/xpc.h"

namespace keldon::privileged {

// What a privileged program needs of its process besides the above. Thread rule: any
// thread.
class process_services {
public:
    virtual ~process_services() = default;
    // The system log: the text unchanged.
    virtual void system_log(const std::string& text) = 0;
    // Runs the calling thread's run loop: returns only when the process is ended.
    virtual void run_forever() = 0;
    // The folder of the system's Launch Daemon property lists, ending in "/".
    virtual std::string launch_daemons_folder() = 0;
};

struct privileged_layer {
    xpc_services* xpc = nullptr;
    authorization_services* authorization = nullptr;
    code_signing* security = nullptr;
    service_management* jobs = nullptr;
    process_services* process = nullptr;
};

// Installs the layer (its objects are borrowed) or, with an empty one, removes it; before
// the privileged programs start and after they ended.
void set_privileged_platform(const privileged_layer& layer);
// The layer installed; every pointer is set once a layer is.
const privileged_layer& privileged_platform();

}  // namespace keldon::privileged
