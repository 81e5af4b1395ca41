// The interface file of the desktop application, as code: the main menu, the Hosts
// menu's template of a host's submenu, the main window with its log view, the three
// dialog panels, and the objects it creates and connects (the WebServer controller, the
// log view TTY and the dialogs). The platform loads it once before the launch finishes.
#pragma once

#include <memory>
#include <vector>

#include "desktop/dialogs.h"
#include "desktop/platform/ui.h"
#include "desktop/webserver.h"

namespace keldon::desktop {

struct interface {
    // The menu bar, left to right: "Keldon Web Server", "Hosts", "Help".
    std::vector<std::shared_ptr<menu>> main_menu;
    std::shared_ptr<menu> host_template;
    std::shared_ptr<desktop::window> main_window;
    std::vector<std::shared_ptr<desktop::panel>> panels;  // "Console Port", "About", "Startup"

    std::shared_ptr<WebServer> controller;  // the application's delegate
    std::shared_ptr<TTY> log;
    std::shared_ptr<ConsoleDialog> console_dialog;
    std::shared_ptr<AboutDialog> about_dialog;
    std::shared_ptr<StartupDialog> startup_dialog;

    // The top menu or panel of that title, or null.
    std::shared_ptr<menu> find_menu(const std::string& title) const;
    std::shared_ptr<desktop::panel> find_panel(const std::string& title) const;
};

// Main thread: runs WebServer::initialize, then creates and connects everything.
std::unique_ptr<interface> load_interface();

}  // namespace keldon::desktop
