/*
 * Runs the desktop process around one child server. Startup fills the path buffers, the launch
 * callback starts the child, and a one-second timer follows it until termination halts and reaps
 * it. The start, the timer and the termination share the record keldon_app_srvctl. Event text goes
 * from the record's callback through keldon_tty_print_line to the TTY view, which run sets before
 * it starts the child.
 */
#include "desktop/app.h"

#include <unistd.h>

#include <cstring>

#include "desktop/platform/platform.h"
#include "desktop/webserver.h"
#include "runtime/context.h"
#include "server/entry.h"
#include "server/terminal.h"

char keldon_app_root_path[KELDON_APP_PATH_SIZE];
char keldon_app_server_path[KELDON_APP_PATH_SIZE];
namespace {
// An array rather than a literal, because the argument vector takes writable char pointers.
char g_root_path_option[] = "--root-path";
}  // namespace
// Points at the path buffers themselves, so the paths that keldon_app_main fills in later appear
// here without rebuilding the template.
char* keldon_app_server_argv[4] = {keldon_app_server_path, g_root_path_option, keldon_app_root_path, nullptr};
keldon_srvctl keldon_app_srvctl;
keldon::desktop::TTY* keldon_app_log_view;
uint32_t keldon_app_hosts_stamp;
bool keldon_config_alert_shown;

using keldon::desktop::platform;

int keldon_app_main(int argc, char** argv) noexcept {
    keldon_app_root_path[0] = 0;
    if (keldon_app_bundle_path(keldon_app_root_path)) {
        if (char* slash = std::strrchr(keldon_app_root_path, '/')) {
            // Cuts after the last slash and keeps it: "/Apps/Keldon.app" becomes "/Apps/".
            slash[1] = 0;
            if (::chdir(keldon_app_root_path) != 0) {
                // The working directory stays; the server gets its folder as "--root-path".
            }
        } else {
            keldon_app_root_path[0] = 0;
        }
    }
    if (!keldon_app_aux_executable_path("keldonws", keldon_app_server_path)) {
        // The empty path is the mark that keldon_app_start_server tests before it touches the
        // record.
        keldon_app_server_path[0] = 0;
    }
    if (!keldon_init()) {
        return 1;
    }
    // No hooks: a stop signal ends the application (the child server keeps running), a
    // restart signal ends it with 1; SIGPIPE is ignored so that a write to a dead child
    // fails instead of killing the application.
    keldon_signals_install();
    return keldon::desktop::application_main(argc, argv);
}

void keldon_tty_print_line(const char* text) noexcept {
    std::string line = keldon::detail::latin1_to_utf8(text) + "\n";
    if (keldon_app_log_view != nullptr) {
        keldon_app_log_view->print(line);
    }
}

void keldon_app_log_callback(int32_t type, void*, const char* text) noexcept {
    keldon_tty_print_line(text);
    if (type == 8) {
        std::string shown = keldon::detail::latin1_to_utf8(text);
        keldon_app_alert_warning("Keldon Web Server", shown.c_str(), nullptr, nullptr);
    }
}

int keldon_app_start_server() noexcept {
    keldon_config_alert_shown = false;
    // A record left from an earlier child (it ended without a restart) still holds its
    // lock: free it before the record is cleared, or the lock is lost.
    if (keldon_app_srvctl.lock != nullptr && keldon_app_srvctl.pid == -1) {
        keldon_srvctl_free(&keldon_app_srvctl);
    }
    if (keldon_app_server_path[0] == 0 || !keldon_srvctl_init(&keldon_app_srvctl, keldon_app_server_argv)) {
        keldon_app_log_callback(8, nullptr, "Cannot start the application.\n");
        return 1;
    }
    // Set after keldon_srvctl_init, which clears the record, and before the start, so that events
    // of the launch reach the log.
    keldon_app_srvctl.on_event = keldon_app_log_callback;
    if (!keldon_daemon_start_server(&keldon_app_srvctl)) {
        keldon_srvctl_reap(&keldon_app_srvctl, nullptr);
        keldon_srvctl_free(&keldon_app_srvctl);
    }
    return 0;
}

namespace keldon::desktop {

void TTY::print(const std::string& text) {
    // The old length is the insertion point; replacing 0 characters there appends.
    size_t n = textView->length();
    textView->replace_characters(n, 0, text);
    textView->scroll_range_to_visible(n + text.size(), 0);
    textView->set_editable(false);
}

void WebServer::initialize() {
    platform().system->defaults().register_defaults({{"Setuid", "0"}});
    keldon_app_help_register();
}

void WebServer::applicationDidFinishLaunching(object*) {
    initXPC();
    hostsCount = 0;
    // -1 stands for no child; keldon_app_start_server compares with it when it looks for a
    // leftover lock.
    keldon_app_srvctl.pid = -1;
    ConsoleMenuItem->set_enabled(false);
    HostsAddMenuItem->set_enabled(false);
    doFixSetuid(this);
    run(this);
    platform().loop->schedule_repeating(1.0, [this] { doTimer(nullptr); });
}

void WebServer::applicationWillTerminate(object*) {
    keldon_srvctl_command(&keldon_app_srvctl, nullptr, "HALT");
    keldon_srvctl_reap(&keldon_app_srvctl, nullptr);
}

void WebServer::run(object*) {
    // The first call gets past this test because the log view is still null. Later calls start a
    // child only when none is running, so a restart has to stop the old one first.
    if (keldon_app_log_view != nullptr && keldon_srvctl_is_running(&keldon_app_srvctl)) {
        return;
    }
    keldon_app_log_view = tty;
    keldon_app_start_server();
}

void WebServer::doTimer(object*) {
    keldon_srvctl* s = &keldon_app_srvctl;
    // A lock that is not free skips the report for this tick, and the next tick tries again.
    if (keldon_srvctl_is_running(s) && keldon_srvctl_trylock(s)) {
        keldon_daemon_report_status(s, nullptr);
        // A new start stamp means that the server has started again since the last rebuild, so the
        // Hosts menu may be out of date. Both sides are compared as 32-bit values.
        if (static_cast<uint32_t>(s->start_stamp) != keldon_app_hosts_stamp) {
            doUpdateHosts();
            keldon_app_hosts_stamp = static_cast<uint32_t>(s->start_stamp);
        }
        keldon_srvctl_unlock(s);
    }
    // Read whether or not the lock was obtained, so the menu items follow the last port stored in
    // the record.
    bool console = s->console_port != 0;
    ConsoleMenuItem->set_enabled(console);
    HostsAddMenuItem->set_enabled(console);
    if (console && s->created != 0 && !keldon_config_alert_shown) {
        // Set before the alert, so that a tick arriving while it is open cannot raise a second
        // one. keldon_app_start_server clears it again.
        keldon_config_alert_shown = true;
        keldon_app_alert_warning("A configuration file was created",
                                 "Press OK to continue with the console access configuration.", nullptr,
                                 nullptr);
        showConsole(this);
    }
}

}  // namespace keldon::desktop
