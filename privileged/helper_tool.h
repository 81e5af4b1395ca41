// The helper tool com.morvel.KeldonWebServer.HelperTool: the program launchd runs as root,
// on demand, as the Mach service of the same name. It serves HelperToolProtocol to clients
// that are the desktop application signed by the maker's team (checked by the audit
// token of their connection), and runs a command only once the rights database granted
// the command's right (privileged/common.h) to the client's authorization. Its commands
// write and remove the Launch Daemon property list that makes launchd run keldonws at
// system start, and make the server executable root's and set-user-ID so that it can
// bind ports below 1024.
//
// Files it touches are checked first: the server executable and the program the Launch
// Daemon runs must lie in folders that are root's and closed to others all the way from
// "/", the executable is opened without following a link, and modes are set exactly.
//
// Thread rule: the listener's delegate and the commands run on the connections' queues;
// the routines below may be called from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "privileged/platform/xpc.h"
#include "privileged/plist.h"
#include "privileged/protocols.h"

namespace keldon::privileged {

inline constexpr const char* kHelperToolLabel = "com.morvel.KeldonWebServer.HelperTool";
// The protocol version the application expects (the bundle's own version is "1.6").
inline constexpr const char* kHelperToolVersion = "1.5";
inline constexpr const char* kLaunchDaemonLabel = "com.morvel.KeldonWebServer";
inline constexpr const char* kLaunchDaemonPlistName = "com.morvel.KeldonWebServer.plist";
// The maker's code-signing team.
inline constexpr const char* kTeamIdentifier = "QP3RV8NM6K";

// The property lists the executable carries in sections of its own, as the installation
// of privileged helper tools requires: the Info list (identifier, versions, the clients
// allowed to install the tool) and the launchd list (label, Mach service). NUL-terminated
// XML texts.
extern const char keldon_helper_info_plist[];
extern const char keldon_helper_launchd_plist[];

// The requirement a client of the helper tool must satisfy: the maker's team and the
// desktop application's identifier.
std::string helper_client_requirement();

// The Launch Daemon property list: in the platform's Launch Daemons folder.
std::string launch_daemon_plist_path();
// Its content for the program and the root path: label, the program's arguments
// (program, "--root-path", root, "-d", "--nodetach"), KeepAlive on a crash, RunAtLoad.
plist_value launchd_plist_template(const std::string& program, const std::string& root);

// Whether every folder above the file, from "/" down, is a real folder (no link) owned by
// root and not writable by others; false for a relative path.
bool folders_are_root_only(const std::string& file);

// Creates a new file that will replace path: a random name beside it, opened with the
// flags and O_CREAT|O_EXCL|O_NOFOLLOW, owned by root and given exactly the mode. The
// descriptor and, in *made, the name used; -1 after "Cannot create file %s: %s\n" with
// path and the system's error text on standard error.
int create_file(const std::string& path, int flags, mode_t mode, std::string* made);

// Writes the Launch Daemon property list for the two paths (0644, root's, a new file
// renamed over the old one). 0; -1 when the program lies in folders that fail the check
// above (launchd runs it as root), when a path cannot be written in a property list, or
// the file cannot be created, written or renamed (each said on standard error).
int install_launchd(const std::string& program, const std::string& root);
// Removes the list. 0; -1 after "Cannot remove %s: %s\n" on standard error.
int uninstall_launchd();
// Makes the server executable root's with mode exactly 04755. 0; -1 when it cannot be
// opened (no link followed) or locked, -2 unless it is a regular file whose folders pass
// the check above, -3 when its owner cannot be changed, -4 its mode.
int self_repair(const std::string& path);

// The listener's delegate (the object main makes, without a guest path) and the object
// each accepted connection gets (holding that client's path).
class HelperTool : public object, public xpc_listener_delegate, public HelperToolProtocol {
public:
    // The listener for the Mach service; the delegate is this object.
    HelperTool();
    explicit HelperTool(listener_ref listener, std::string guest_path);

    // Takes connections for ever.
    void run();

    bool listener_shouldAcceptNewConnection(xpc_listener& listener, const connection_ref& c) override;
    // None when the reference rebuilt from the form holds the command's right; else an
    // NSOSStatusErrorDomain error with the status (errSecParam for a form that is not 32
    // bytes long).
    error_ref checkAuthorization_command(const std::string& authorization, const std::string& selector);

    void connectWithEndpointReply(std::function<void(const endpoint_ref&)> reply) override;
    void getVersionWithReply(std::function<void(const std::string&)> reply) override;
    void doInstallLaunchd_rootPath_withReply(const std::string& authorization, const std::string& rootPath,
                                             command_reply reply) override;
    void doUninstallLaunchd_withReply(const std::string& authorization, command_reply reply) override;
    void doRepairPermission_withReply(const std::string& authorization, command_reply reply) override;

    const listener_ref listener;
    // The path of the client's bundle; empty for the listener's delegate.
    const std::string guestPath;
};

// The helper tool's main: 1 should its run loop ever end.
int keldon_helpertool_main();

}  // namespace keldon::privileged
