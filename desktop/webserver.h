// The application controller WebServer, which is the application's delegate: the launch,
// the one-second poll of the server child, quitting, the Hosts menu and the console
// commands, and the entry points of the privileged operations; and the log view TTY.
//
// Method names follow the actions and messages they stand for: `run:` is run(sender),
// `HelperToolExecute:then:whenError:whenWarning:` is
// HelperToolExecute_then_whenError_whenWarning(...). Thread rule: main thread only, but
// for the atomic properties, which the privileged client's reply queues read too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/platform/application.h"
#include "desktop/platform/object.h"
#include "desktop/platform/ui.h"
#include "privileged/platform/authorization.h"
#include "privileged/platform/xpc.h"

namespace keldon::desktop {

class TTY : public object {
public:
    text_view* textView = nullptr;  // outlet

    // Appends the text to the view, scrolls it into view, keeps the view read-only.
    void print(const std::string& text);
};

// Handlers of a privileged command; each is called once, on the main thread. A message
// handler gets an error or none, and a message.
using then_handler = std::function<void()>;
using message_handler = std::function<void(const error_ref& error, const std::string& message)>;

// Command codes of HelperToolExecute_then_whenError_whenWarning.
inline constexpr int32_t KELDON_HELPER_REPAIR_PERMISSION = 0;
inline constexpr int32_t KELDON_HELPER_INSTALL_LAUNCHD = 1;
inline constexpr int32_t KELDON_HELPER_UNINSTALL_LAUNCHD = 2;

// The protocol version the helper tool must answer.
inline constexpr const char* KELDON_HELPER_PROTOCOL_VERSION = "1.5";

class WebServer : public application_delegate {
public:
    // Fields, as the interface file connects them.
    privileged::AuthorizationRef _authRef = nullptr;  // the authorization reference (privileged operations)
    int32_t hostsCount = 0;                           // host items at the top of HostsMenu
    menu_item* ConsoleMenuItem = nullptr;
    menu_item* FixSetUidMenuItem = nullptr;
    menu_item* BrowseSiteMenuItem = nullptr;
    menu_item* HostsAddMenuItem = nullptr;
    TTY* tty = nullptr;
    desktop::window* window = nullptr;
    menu* HostsMenu = nullptr;
    menu* HostPopUp = nullptr;                   // template of a host's submenu: items tagged 0 to 3
    atomic_property<std::string> authorization;  // external form of _authRef (32 bytes)
    atomic_property<privileged::connection_ref> helperToolConnection;
    atomic_property<privileged::connection_ref> xpcServiceConnection;

    // Once, before the class is first used: the registered defaults and the help book.
    static void initialize();

    void applicationDidFinishLaunching(object* notification) override;
    // Halts the server child and waits for it (nothing without one).
    void applicationWillTerminate(object* notification) override;
    // Starts the server unless a child is alive.
    void run(object* sender);
    // The one-second poll.
    void doTimer(object* timer);

    // The Hosts menu and the console.
    void showConsole(object* sender);
    void doHostAdd(object* sender);
    void doHostAction(object* sender);
    // Rebuilds the host items; called by doTimer while it holds the supervisor lock.
    void doUpdateHosts();
    void doGettingStarted(object* sender);

    // Privileged operations, through the XPC service (which installs the helper tool and
    // creates its rights) and the helper tool (which runs the commands). The connect
    // methods stop the program when called off the main thread.
    //
    // initXPC: the authorization reference and its external form (a failure stops the
    // program), then the rights set-up on the XPC service.
    void initXPC();
    void connectToXPCService();
    void connectToHelperTool();
    void connectAndExecuteCommandBlock(const std::function<void(const error_ref& connectError)>& block);
    // Installs the helper tool: then after "Successful installation of Helper Tool\n" is
    // logged; whenError (error, "Error during installation of Helper Tool\n" when the
    // service cannot be reached, "Error after installation of Helper Tool\n" when the
    // installation failed).
    void installHelperTool_whenError(then_handler then, message_handler whenError);
    // Runs a command (KELDON_HELPER_*) on the helper tool once its version is the
    // protocol's, installing the tool first when it is missing, refuses the client or is
    // of another version, at most once per call: the second time the same text goes to
    // whenError. Without whenWarning, warnings go to whenError. A reply with an error or
    // a failure message goes to whenError as "Error while sending command: %s\n"; then
    // only when the reply carries neither.
    void HelperToolExecute_then_whenError_whenWarning(int32_t command, then_handler then,
                                                      message_handler whenError, message_handler whenWarning);
    // The check (sender this: at launch) and the activation of ports below 1024.
    void doFixSetuid(object* sender);
    // The user default "Setuid": 0 never asked, 1 not activated, 2 activated.
    int64_t getToolSetuidSavedState();
    // Measures the server executable's state, stores it and enables the menu item unless
    // it is activated.
    void updateToolSetuidSavedState();

    // The system log: the text unchanged; a formatted text; "error %s / %d\n" with an
    // error's domain and code (nothing for none).
    void logText(const std::string& text);
    void logWithFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logError(const error_ref& error);

private:
    // HelperToolExecute with whether this is the retry after an installation.
    void execute(int32_t command, then_handler then, message_handler whenError, message_handler warn,
                 bool retried);
};

}  // namespace keldon::desktop

// The right to bind ports below 1024 of the executable at the path: 2 when it exists, is
// root's, set-user-ID and writable neither by group nor by others; 1 otherwise.
int32_t keldon_server_setuid_state(const char* path) noexcept;
