/*
 * Does the root side of the application's privileged commands. The listening object accepts a
 * connection only when the client's code meets the requirement, and gives it an object of its own
 * that holds the client's bundle path. Install, uninstall and repair first have the client's
 * authorization checked for the command's right, then change the file system and reply; version
 * and endpoint requests need no authorization. The file routines return 0 or a negative code,
 * which the commands put into the reply text.
 */
#include "privileged/helper_tool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "privileged/common.h"
#include "privileged/platform/platform.h"

// The desktop application's identifier, which the helper tool's clients must carry.
#ifndef KELDON_DESKTOP_IDENTIFIER
#define KELDON_DESKTOP_IDENTIFIER "com.morvel.KeldonWebServer"
#endif

namespace keldon::privileged {

// The client named here is the XPC service, which may install the tool; connections are tested
// against helper_client_requirement, which names the desktop application instead. The backslashes
// among the question marks keep the last two and the following "<" from being read as a trigraph.
const char keldon_helper_info_plist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>CFBundleIdentifier</key>\n"
    "    <string>com.morvel.KeldonWebServer.HelperTool</string>\n"
    "    <key>CFBundleInfoDictionaryVersion</key>\n"
    "    <string>6.0</string>\n"
    "    <key>CFBundleName</key>\n"
    "    <string>HelperTool</string>\n"
    "    <key>CFBundleShortVersionString</key>\n"
    "    <string>1.6</string>\n"
    "    <key>CFBundleSignature</key>\n"
    "    <string>??\?\?</string>\n"
    "    <key>CFBundleVersion</key>\n"
    "    <string>1.6</string>\n"
    "    <key>SMAuthorizedClients</key>\n"
    "    <array>\n"
    "        <string>anchor apple generic and identifier &quot;com.morvel.KeldonWebServer.XPCService&quot; "
    "and "
    "(certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* "
    "exists */ and certificate leaf[subject.OU] = QP3RV8NM6K)</string>\n"
    "    </array>\n"
    "</dict>\n"
    "</plist>\n";

// The label and the Mach service name must both stay equal to kHelperToolLabel, the name under
// which the tool asks for its listener.
const char keldon_helper_launchd_plist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>com.morvel.KeldonWebServer.HelperTool</string>\n"
    "    <key>MachServices</key>\n"
    "    <dict>\n"
    "        <key>com.morvel.KeldonWebServer.HelperTool</key>\n"
    "        <true/>\n"
    "    </dict>\n"
    "</dict>\n"
    "</plist>\n";

namespace {

// Wraps a status so that the number survives in both the code and the text: -60005 ends in
// "(OSStatus error -60005.)".
error_ref status_error(OSStatus status) {
    return std::make_shared<error>(
        NSOSStatusErrorDomain, status,
        "The operation couldn\u2019t be completed. (OSStatus error " + std::to_string(status) + ".)");
}

std::string program_path(const std::string& guest) {
    return guest + "/Contents/MacOS/keldonws";
}

// The compiled client requirement, made once and kept while the process exits; a built-in
// text that does not compile is a fault of this program, which then stops.
SecRequirementRef client_requirement() {
    // A function-local static is initialised once even when connections arrive on several queues
    // together. The heap object is never deleted, so no destructor runs at exit while a queue may
    // still be using it.
    static const SecRequirementRef* compiled = new SecRequirementRef([] {
        SecRequirementRef r;
        OSStatus status = privileged_platform().security->SecRequirementCreateWithString(
            helper_client_requirement(), kSecCSDefaultFlags, &r);
        // A null requirement must not get past this point: the validity check would then ask only
        // whether the code is validly signed, not by whom.
        if (status != errSecSuccess || r == nullptr) {
            std::fprintf(stderr, "HelperTool: the client requirement does not compile (%d)\n",
                         static_cast<int>(status));
            std::abort();
        }
        return r;
    }());
    return *compiled;
}

}  // namespace

// The anchor clause ties the certificate chain to Apple; without it a self-made certificate could
// carry the same team in its subject. The identifier can be replaced at build time by defining the
// macro.
std::string helper_client_requirement() {
    return std::string("anchor apple generic and identifier \"") + KELDON_DESKTOP_IDENTIFIER +
           "\" and certificate leaf[subject.OU] = \"" + kTeamIdentifier + "\"";
}

// ---- files --------------------------------------------------------------------------------

std::string launch_daemon_plist_path() {
    // The name is appended directly, so the platform's folder must end in "/".
    return privileged_platform().process->launch_daemons_folder() + kLaunchDaemonPlistName;
}

plist_value launchd_plist_template(const std::string& program, const std::string& root) {
    plist_value keep_alive = plist_value::dictionary();
    // With Crashed alone, a server that exits by itself stays stopped; only one ended by a signal
    // is started again.
    keep_alive.set("Crashed", plist_value::truth(true));
    plist_value list = plist_value::dictionary();
    list.set("Label", plist_value::text(kLaunchDaemonLabel));
    // Each argument is an element of its own, so spaces in either path need no quoting.
    list.set("ProgramArguments",
             plist_value::list({plist_value::text(program), plist_value::text("--root-path"),
                                plist_value::text(root), plist_value::text("-d"),
                                plist_value::text("--nodetach")}));
    list.set("KeepAlive", std::move(keep_alive));
    list.set("RunAtLoad", plist_value::truth(true));
    return list;
}

// Cuts the path at each slash in turn: for "/a/b/c" the ends 0, 2 and 4 give "/", "/a" and "/a/b".
// The last component is never examined, so the caller must check the file itself where that
// matters.
bool folders_are_root_only(const std::string& file) {
    if (file.empty() || file[0] != '/') {
        return false;
    }
    for (size_t end = 0; end != std::string::npos; end = file.find('/', end + 1)) {
        std::string folder = end == 0 ? "/" : file.substr(0, end);
        struct stat st {};
        // lstat reports a symbolic link as a link, so a linked folder fails the S_ISDIR test even
        // when its target would pass.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & S_IWOTH) != 0) {
            return false;
        }
    }
    return true;
}

int create_file(const std::string& path, int flags, mode_t mode, std::string* made) {
    int fd = open_replacement(path, flags, mode, 0, 0, made);
    if (fd < 0) {
        // Saved before printing, because the output call may change errno.
        int err = errno;
        std::fprintf(stderr, "Cannot create file %s: %s\n", path.c_str(), std::strerror(err));
    }
    return fd;
}

// The folder check and the conversion to text come before any file is made, so a refusal there
// leaves an existing list untouched. This only writes the list; it does not ask launchd to load
// it.
int install_launchd(const std::string& program, const std::string& root) {
    if (!folders_are_root_only(program)) {
        std::fprintf(stderr,
                     "Cannot install %s: a folder on its path is not root's or can be written by others\n",
                     program.c_str());
        return -1;
    }
    std::string text;
    if (!plist_write(launchd_plist_template(program, root), &text)) {
        std::fprintf(stderr, "Cannot write these paths in a property list: %s, %s\n", program.c_str(),
                     root.c_str());
        return -1;
    }
    std::string path = launch_daemon_plist_path();
    std::string temp;
    int fd = create_file(path, O_WRONLY, 0644, &temp);
    if (fd < 0) {
        return -1;
    }
    // The text goes into the temporary file, which is then renamed over the list, so a reader
    // finds either the old list or the new one, not half of one.
    if (!finish_replacement(fd, temp, path, text)) {
        int err = errno;
        std::fprintf(stderr, "Cannot write file %s: %s\n", path.c_str(), std::strerror(err));
        return -1;
    }
    return 0;
}

// Only the file goes; a server already running is not stopped. A list that does not exist counts
// as a failure, since unlink then fails.
int uninstall_launchd() {
    std::string path = launch_daemon_plist_path();
    if (::unlink(path.c_str()) != 0) {
        int err = errno;
        std::fprintf(stderr, "Cannot remove %s: %s\n", path.c_str(), std::strerror(err));
        return -1;
    }
    return 0;
}

// Works through one descriptor, so the lock, the type test and the changes of owner and mode all
// concern the same file even if the name is given to another meanwhile.
int self_repair(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test below then
    // turns away.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int result = 0;
    struct stat st {};
    // Does not wait for another holder of the lock but gives -1 at once. Closing the descriptor
    // releases the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = -1;
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !folders_are_root_only(path)) {
        // The owner must change before the mode: changing it can clear the set-user-ID bit, and
        // setting that bit first would briefly make the program run as its former owner. The group
        // is left as it is.
        result = -2;
    } else if (st.st_uid != 0 && ::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) {
        result = -3;
    } else if (::fchmod(fd, 04755) != 0) {
        // Exactly this mode: no write for group or others, no set-group-ID, no sticky bit.
        result = -4;
    }
    ::close(fd);
    return result;
}

// ---- the tool -----------------------------------------------------------------------------

HelperTool::HelperTool() : listener(privileged_platform().xpc->mach_service_listener(kHelperToolLabel)) {
    listener->set_delegate(this);
}

// Leaves the delegate alone: a connection's object shares the listener only to hand out its
// endpoint, while new connections are still judged by the object main made.
HelperTool::HelperTool(listener_ref l, std::string guest_path)
    : listener(std::move(l)), guestPath(std::move(guest_path)) {}

void HelperTool::run() {
    listener->resume();
    privileged_platform().process->run_forever();
}

// Returning false refuses the connection, and nothing is exported before every check has passed. A
// wrong listener or a null connection is a programming error and stops the process.
bool HelperTool::listener_shouldAcceptNewConnection(xpc_listener& l, const connection_ref& c) {
    if (&l != listener.get() || c == nullptr) {
        std::fprintf(stderr, "HelperTool: a connection of another listener\n");
        std::abort();
    }
    code_signing& security = *privileged_platform().security;
    // By the audit token only: a process id can be reused by another program.
    guest_attributes attributes;
    attributes.audit = c->auditToken();
    SecCodeRef guest;
    if (security.SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &guest) !=
            errSecSuccess ||
        guest == nullptr) {
        return false;
    }
    SecRequirementRef requirement = client_requirement();
    std::string url;
    if (security.SecCodeCopyPath(guest, kSecCSDefaultFlags, &url) != errSecSuccess) {
        return false;
    }
    // The path comes from the client's code, not from a message, so a client cannot name some
    // other bundle. It is used only if the validity check that follows succeeds.
    std::optional<std::string> path = file_url_path(url);
    if (!path || security.SecCodeCheckValidityWithErrors(guest, kSecCSDefaultFlags, requirement, nullptr) !=
                     errSecSuccess) {
        return false;
    }
    // Interface and object are set before resume, since messages may be delivered as soon as the
    // connection runs.
    c->set_exported_interface(HelperToolProtocol::kName);
    c->set_exported_object(std::make_shared<HelperTool>(listener, *path));
    c->resume();
    return true;
}

// Rebuilds the client's authorization from its external form, asks for the right that belongs to
// the selector, and frees the reference again. An empty selector is a caller's mistake, not a
// client's, and aborts.
error_ref HelperTool::checkAuthorization_command(const std::string& authorization,
                                                 const std::string& selector) {
    if (selector.empty()) {
        std::fprintf(stderr, "HelperTool: an authorization check without a command\n");
        std::abort();
    }
    // The form comes from the client; this test ensures that the copy below reads exactly 32
    // bytes.
    if (authorization.size() != kAuthorizationExternalFormLength) {
        return status_error(errSecParam);
    }
    authorization_services& a = *privileged_platform().authorization;
    AuthorizationExternalForm form{};
    std::memcpy(form.data(), authorization.data(), form.size());
    AuthorizationRef ref = nullptr;
    OSStatus status = a.AuthorizationCreateFromExternalForm(form, &ref);
    if (status != errAuthorizationSuccess) {
        return status_error(status);
    }
    std::string right = Common::authorizationRightForCommand(selector);
    // Extending lets the reference gain a right it does not hold yet, and interaction lets an
    // administrator be asked, so this call may last as long as a person takes to answer.
    status = a.AuthorizationCopyRights(ref, {AuthorizationItem{right}},
                                       kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed);
    // Freed before the status is looked at, so a refusal does not leak the reference. The default
    // flags release it without destroying the rights shared with the client's session.
    a.AuthorizationFree(ref, kAuthorizationFlagDefaults);
    return status == errAuthorizationSuccess ? nullptr : status_error(status);
}

// Whoever connects through this endpoint reaches the same listener and so passes the same client
// check.
void HelperTool::connectWithEndpointReply(std::function<void(const endpoint_ref&)> reply) {
    reply(listener->endpoint());
}

void HelperTool::getVersionWithReply(std::function<void(const std::string&)> reply) {
    reply(kHelperToolVersion);
}

// The error argument reports only a refused authorization. A failed installation arrives with a
// null error and a text such as "install_launchd failure: -1", so callers must look at both.
void HelperTool::doInstallLaunchd_rootPath_withReply(const std::string& authorization,
                                                     const std::string& rootPath, command_reply reply) {
    if (error_ref e = checkAuthorization_command(authorization, kSelInstallLaunchd)) {
        reply(e, "Authorization Error");
        return;
    }
    // Only the root path is taken from the message; the program is the one inside the client's
    // checked bundle.
    int result = install_launchd(program_path(guestPath), rootPath);
    reply(nullptr, result == 0 ? "" : "install_launchd failure: " + std::to_string(result));
}

void HelperTool::doUninstallLaunchd_withReply(const std::string& authorization, command_reply reply) {
    if (error_ref e = checkAuthorization_command(authorization, kSelUninstallLaunchd)) {
        reply(e, "Authorization Error");
        return;
    }
    int result = uninstall_launchd();
    reply(nullptr, result == 0 ? "" : "uninstall_launchd failure: " + std::to_string(result));
}

void HelperTool::doRepairPermission_withReply(const std::string& authorization, command_reply reply) {
    if (error_ref e = checkAuthorization_command(authorization, kSelRepairPermission)) {
        reply(e, "Authorization Error");
        return;
    }
    // Without a client's bundle there is nothing to repair, and the reply is the same as for
    // success.
    if (guestPath.empty()) {
        reply(nullptr, "");
        return;
    }
    int result = self_repair(program_path(guestPath));
    reply(nullptr, result == 0 ? "" : "self_repair failure code: " + std::to_string(result));
}

int keldon_helpertool_main() {
    // This reference keeps the listener's delegate alive for as long as run does not return.
    auto tool = std::make_shared<HelperTool>();
    tool->run();
    return 1;
}

}  // namespace keldon::privileged
