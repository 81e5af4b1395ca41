/*
 * Carries out the actions of the console, about and startup panels. The console port goes from the
 * field through a range and availability check into the configuration, after which the server is
 * stopped and started through WebServer::run. The startup choice is compared with the property
 * list on disk, and a difference is sent to the helper tool through the application's delegate.
 * The dialogs keep no server state of their own: they ask the shared supervisor record or the file
 * system each time.
 */
#include "desktop/dialogs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/app.h"
#include "desktop/platform/platform.h"
#include "desktop/webserver.h"

// The maker's pages and the copyright notice are settings of the build.
#ifndef KELDON_DESKTOP_PRODUCT_PAGE
#define KELDON_DESKTOP_PRODUCT_PAGE "https://www.keldonws.example/keldonws/"
#endif
#ifndef KELDON_DESKTOP_HOME_PAGE
#define KELDON_DESKTOP_HOME_PAGE "https://www.keldonws.example/"
#endif
#ifndef KELDON_DESKTOP_COPYRIGHT
#define KELDON_DESKTOP_COPYRIGHT "Copyright \u00a9 2001-%d Keldon Web Server project. All rights reserved."
#endif

namespace keldon::desktop {

namespace {

constexpr const char* kPlistName = "com.morvel.KeldonWebServer.plist";
constexpr int32_t kDefaultConsolePort = 9999;
// Button codes count up from the first button, so with a first code of 1000 this is 1001.
constexpr int32_t kSecondButton = KELDON_ALERT_FIRST_BUTTON + 1;

bool launch_daemon_installed() {
    struct stat st {};
    // Any failure of stat counts as not installed, including a folder that cannot be searched or a
    // link whose target is gone.
    return ::stat(launch_daemon_plist_path().c_str(), &st) == 0;
}

}  // namespace

std::string launch_daemon_plist_path() {
    // Joined without a separator, so the folder has to end in "/".
    return platform().system->launch_daemons_folder() + kPlistName;
}

// ---- console port -------------------------------------------------------------------------

void ConsoleDialog::show(object*) {
    int32_t port = keldon_app_srvctl.console_port;
    // A record without a port (0) gives 9999 as the proposal.
    setPortValue(port != 0 ? port : kDefaultConsolePort);
    panel->make_key_and_order_front();
}

int32_t ConsoleDialog::getPortValue() {
    int32_t value = portInput->int_value();
    // Both limits lie just outside the valid ports, so setPort rejects them: -5 gives 0 and 70000
    // gives 65536. The upper limit also keeps the addition in autoDetectPort from overflowing.
    return value <= 0 ? 0 : value >= 65536 ? 65536 : value;
}

void ConsoleDialog::setPortValue(int32_t port) {
    // Enough for any 32-bit value: at most 11 characters and the terminating null.
    char text[16];
    std::snprintf(text, sizeof text, "%d", port);
    portInput->set_string_value(text);
}

void ConsoleDialog::autoDetectPort(object*) {
    // Begins one above the field's value, so 9999 passes 10000 in. The field takes the port that
    // the call leaves in the variable, and keeps its old value when no port is found.
    int32_t port = getPortValue() + 1;
    if (keldon_srvctl_freeport(&keldon_app_srvctl, nullptr, 1024, 65535, &port)) {
        setPortValue(port);
    } else {
        keldon_app_alert_warning("Cannot detect a free port.", nullptr, nullptr, nullptr);
    }
}

void ConsoleDialog::setPort(object*) {
    keldon_srvctl* s = &keldon_app_srvctl;
    int32_t p = getPortValue();
    bool usable = false;
    if (p >= 1 && p <= 65535) {
        int32_t probe = p;
        // The port already in use by this server would look taken, so it is accepted without a
        // probe. With no server running there is no probe either. Otherwise the range p to p tests
        // just this port, on a copy that leaves p unchanged.
        usable = p == s->console_port || !keldon_srvctl_is_running(s) ||
                 keldon_srvctl_freeport(s, nullptr, p, p, &probe);
    }
    if (!usable) {
        keldon_app_alert_warning(
            "Cannot use the port.",
            "You entered a wrong port value, the port is already used by anther application, or "
            "you do not have the right to access this port.",
            nullptr, nullptr);
        return;
    }
    panel->close();
    // An unchanged port needs no new configuration and no restart; the panel just closes.
    if (p == s->console_port) {
        return;
    }
    // "Yes" is the second button. Any other answer leaves both the configuration and the server as
    // they were, although the panel is already closed.
    if (keldon_app_alert_warning("Start/Restart the server to apply changes?", "", "No", "Yes") !=
        kSecondButton) {
        return;
    }
    // Written before the server is stopped, so a failure here leaves the running server alone.
    if (!keldon_srvctl_consoleport(s, nullptr, p)) {
        keldon_app_alert_warning("Cannot update the configuration",
                                 "An error occured while updating the configuration file.", nullptr, nullptr);
        return;
    }
    // The old child must be halted, reaped and its record freed before run, which returns at once
    // while a server is still running.
    if (keldon_srvctl_is_running(s)) {
        keldon_srvctl_command(s, nullptr, "HALT");
        keldon_srvctl_reap(s, nullptr);
        keldon_srvctl_free(s);
    }
    webServer->run(this);
}

// ---- about --------------------------------------------------------------------------------

void AboutDialog::show(object*) {
    // Starts as null so that the free below is harmless when the query fails. In that case the
    // panel still opens, with the texts it already had.
    char* version = nullptr;
    int32_t year = 0;
    if (keldon_srvctl_version_year(&keldon_app_srvctl, nullptr, &version, &year)) {
        versionText->set_string_value(version);
        char notice[256];
        // The year fills the "%d" of the notice, so a notice set by the build needs exactly one
        // int conversion. A text longer than 255 bytes is cut.
        std::snprintf(notice, sizeof notice, KELDON_DESKTOP_COPYRIGHT, year);
        copyrightText->set_string_value(notice);
    }
    std::free(version);
    panel->make_key_and_order_front();
}

void AboutDialog::VisitKeldon(object*) {
    keldon_app_open_url(KELDON_DESKTOP_PRODUCT_PAGE);
}

void AboutDialog::VisitMorvel(object*) {
    keldon_app_open_url(KELDON_DESKTOP_HOME_PAGE);
}

void AboutDialog::CheckUpdates(object*) {
    char* url = nullptr;
    if (keldon_srvctl_updateurl(&keldon_app_srvctl, nullptr, &url)) {
        keldon_app_open_url(url);
    }
    // The string belongs to this method once the query returns; it is freed after the page has
    // been opened.
    std::free(url);
}

// ---- startup ------------------------------------------------------------------------------

void StartupDialog::show(object*) {
    bool installed = launch_daemon_installed();
    (installed ? automaticStartup : manualStartup)->set_state(true);
    panel->make_key_and_order_front();
}

void StartupDialog::setStartupMethod(object*) {
    bool automatic = automaticStartup->state();
    // Looked up again instead of remembered from show, since the file may have changed while the
    // panel was open. The helper is needed just when choice and disk differ: automatic with the
    // file present does nothing but close the panel.
    bool installed = launch_daemon_installed();
    if (automatic && !installed) {
        doInstallLaunchDaemon();
    } else if (!automatic && installed) {
        doUninstallLaunchDaemon();
    }
    panel->close();
}

void StartupDialog::doInstallLaunchDaemon() {
    if (keldon_app_alert_info(
            "Administrator authentication required",
            "Only an administrator of this computer can install Keldon Web Server as a Launch "
            "Daemon. \r\rProceed with the authentication of the administrator?",
            "Proceed", "Cancel") != KELDON_ALERT_FIRST_BUTTON) {
        // Cancelling sends no command, so the file stays absent and the next show selects manual
        // startup again.
        return;
    }
    doInstallUninstall_then_whenError(
        true,
        [] {
            keldon_app_alert_info("Launch Daemon installation successful",
                                  "Keldon Web Server is now installed as a Launch Daemon. It will be run "
                                  "automatically every time the computer starts up.",
                                  nullptr, nullptr);
        },
        [](const std::string& text) {
            keldon_app_alert_info("Launch Daemon installation failed", text.c_str(), nullptr, nullptr);
        });
}

void StartupDialog::doUninstallLaunchDaemon() {
    if (keldon_app_alert_info(
            "Administrator authentication required",
            "Only an administrator of this computer can remove Keldon Web Server from Launch "
            "Daemons list. \r\rProceed with the authentication of the administrator?",
            "Proceed", "Cancel") != KELDON_ALERT_FIRST_BUTTON) {
        return;
    }
    doInstallUninstall_then_whenError(
        false,
        [] {
            keldon_app_alert_info("Launch Daemon removal successful",
                                  "Keldon Web Server is now removed from Launch Daemons list.", nullptr,
                                  nullptr);
        },
        [](const std::string& text) {
            keldon_app_alert_info("Launch Daemon removal failed", text.c_str(), nullptr, nullptr);
        });
}

void StartupDialog::doInstallUninstall_then_whenError(
    bool install, std::function<void()> then, std::function<void(const std::string& text)> whenError) {
    // The helper is reached through the WebServer controller. With no delegate, or one of another
    // type, the method returns and neither callback runs.
    auto* controller = dynamic_cast<WebServer*>(platform().app->delegate());
    if (controller == nullptr) {
        return;
    }
    // The callbacks are moved into the handlers, which may run after this method has returned. The
    // controller is captured as a plain pointer and has to outlive them.
    controller->HelperToolExecute_then_whenError_whenWarning(
        install ? KELDON_HELPER_INSTALL_LAUNCHD : KELDON_HELPER_UNINSTALL_LAUNCHD, std::move(then),
        [controller, whenError = std::move(whenError)](const error_ref& error, const std::string& message) {
            controller->logText(message);
            controller->logError(error);
            // Without an error there is no description to add (the text ends with the
            // separating blank lines).
            std::string text = (message.empty() ? std::string("Unknown Error") : message) + "\r\r" +
                               (error != nullptr ? error->description() : std::string());
            // Calling an empty std::function would throw.
            if (whenError) {
                whenError(text);
            }
        },
        [controller](const error_ref& error, const std::string& message) {
            // Warnings go to the log alone and raise no alert.
            controller->logText(message);
            controller->logError(error);
        });
}

}  // namespace keldon::desktop
