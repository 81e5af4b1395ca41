// The headless privileged layer: the code identity, the authorization services and the
// XPC broker, installed as the privileged platform while the layer lives, with the
// bundle's XPC service and helper tool as the broker's programs. keldon-desktop makes one
// inside its desktop layer, on the desktop run loop's queues and transcript; a test may
// make one of its own.
#pragma once

#include <string>

#include "desktop/headless/transcript.h"
#include "desktop/platform/runloop.h"
#include "privileged/headless/authority.h"
#include "privileged/headless/broker.h"
#include "privileged/headless/identity.h"

namespace keldon::privileged::headless {

struct settings {
    std::string rights_file;     // KELDON_DESKTOP_RIGHTS, else "/var/db/auth.plist"
    std::string launch_daemons;  // the folder of the Launch Daemon property lists, ending in "/"
    std::string bundle;          // the application bundle; empty when the program runs from none
    std::string identifier;      // the application's identifier; empty: its code is not signed
    // The rights file as the environment names it.
    static std::string rights_file_from_environment();
};

class layer {
public:
    // Installs itself; the application's own signature is entered under the host's token.
    layer(const settings& s, desktop::run_loop& loop, desktop::headless::transcript& out);
    ~layer();
    layer(const layer&) = delete;
    layer& operator=(const layer&) = delete;

    // Ends the broker's processes and connections (before the objects their handlers
    // reach go away); the layer is then uninstalled.
    void shutdown();

    // Where the bundle's programs' code lies, as their signatures say.
    static std::string service_path(const std::string& bundle);
    static std::string helper_path();

    code_identity identity;
    authority auth;
    broker xpc;

private:
    bool installed_ = false;
};

}  // namespace keldon::privileged::headless
