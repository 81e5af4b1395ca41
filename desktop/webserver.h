// The application controller WebServer, which is the application's delegate: the launch,
// the one-second poll of the server child, quitting, the Hosts menu and the console
// commands, and the entry points of the privileged operations; and the log view TTY.
//
// Method names follow the actions and messages they stand for: `run:` is run(sender),
// `HelperToolExecute:then:whenError:whenWarning:` is
// HelperToolExecute_then_whenError_whenWarning(...). Thread rule: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/platform/application.h"
#include "desktop/platform/object.h"
#include "desktop/platform/ui.h"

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

class WebServer : public application_delegate {
public:
    // Fields, as the interface file connects them.
    void* _authRef = nullptr;  // the authorization reference (privileged operations)
    int32_t hostsCount = 0;    // host items at the top of HostsMenu
    menu_item* ConsoleMenuItem = nullptr;
    menu_item* FixSetUidMenuItem = nullptr;
    menu_item* BrowseSiteMenuItem = nullptr;
    menu_item* HostsAddMenuItem = nullptr;
    TTY* tty = nullptr;
    desktop::window* window = nullptr;
    menu* HostsMenu = nullptr;
    menu* HostPopUp = nullptr;  // template of a host's submenu: items tagged 0 to 3
    std::string authorization;  // external form of _authRef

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

    // Privileged operations. Until the helper tool is reachable from here, initXPC and
    // doFixSetuid do nothing and a command answers whenError (no error, "Helper Tool is
    // not installed\n") from the main queue.
    void initXPC();
    void doFixSetuid(object* sender);
    void HelperToolExecute_then_whenError_whenWarning(int32_t command, then_handler then,
                                                      message_handler whenError, message_handler whenWarning);

    // The system log: the text unchanged; a formatted text; "error %s / %d\n" with an
    // error's domain and code (nothing for none).
    void logText(const std::string& text);
    void logWithFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logError(const error_ref& error);
};

}  // namespace keldon::desktop
