// The three dialogs of the desktop application, each a panel of the interface file with
// its outlets: ConsoleDialog changes the console port and restarts the server,
// AboutDialog shows the version and opens the maker's pages and the update check,
// StartupDialog chooses between starting the server from the application and at system
// start as a Launch Daemon. Each show: fills its panel afresh and brings it to the front.
//
// Thread rule: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/platform/object.h"
#include "desktop/platform/ui.h"

namespace keldon::desktop {

class WebServer;

// The Launch Daemon's property list; it counts as installed while the file exists. Its
// folder is a setting of the platform layer ("/Library/LaunchDaemons/" by default).
std::string launch_daemon_plist_path();

class ConsoleDialog : public object {
public:
    desktop::panel* panel = nullptr;
    text_field* portInput = nullptr;
    WebServer* webServer = nullptr;

    void show(object* sender);
    void autoDetectPort(object* sender);
    void setPort(object* sender);
    // The field's number: 0 when it is not positive, 65536 when it is 65536 or more.
    int32_t getPortValue();
    void setPortValue(int32_t port);
};

class AboutDialog : public object {
public:
    text_field* copyrightText = nullptr;
    desktop::panel* panel = nullptr;
    text_field* versionText = nullptr;

    void show(object* sender);
    void VisitKeldon(object* sender);
    void VisitMorvel(object* sender);
    void CheckUpdates(object* sender);
};

class StartupDialog : public object {
public:
    radio_button* automaticStartup = nullptr;
    radio_button* manualStartup = nullptr;
    desktop::panel* panel = nullptr;

    void show(object* sender);
    void setStartupMethod(object* sender);
    void doInstallLaunchDaemon();
    void doUninstallLaunchDaemon();
    // Runs the helper tool's install (or uninstall) command through the application's
    // controller; whenError gets the text to show.
    void doInstallUninstall_then_whenError(bool install, std::function<void()> then,
                                           std::function<void(const std::string& text)> whenError);
};

}  // namespace keldon::desktop
