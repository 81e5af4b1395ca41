/*
 * Builds the application's windows, dialogs and menus and connects them to the controller. The
 * dialogs are made before the menus because menu items call them. Most connections are bare
 * pointers: the returned interface, directly or through its windows and menus, holds the shared
 * pointers that keep their targets alive, so it must outlive any use of the controller and the
 * dialogs. The Hosts menu gets only its fixed items here; WebServer::doUpdateHosts later puts the
 * hosts above them.
 */
#include "desktop/interface.h"

#include "desktop/platform/platform.h"

namespace keldon::desktop {

namespace {

// Binds the object by bare pointer, so the action does not keep its target alive: the target must
// outlive every item or button, and every copy of one, that carries the action.
template <typename T, typename M>
action target_action(const std::shared_ptr<T>& target, M method) {
    T* t = target.get();
    return [t, method](object* sender) { (t->*method)(sender); };
}

std::shared_ptr<menu_item> add(menu& m, const char* title, action act = {}) {
    auto item = std::make_shared<menu_item>(title, std::move(act));
    m.add_item(item);
    return item;
}

// Returns the control with its own type, which the panel's list of plain controls loses. The panel
// holds a reference too, so callers may keep the bare pointer after dropping the returned one.
template <typename T>
std::shared_ptr<T> put(panel& p, std::shared_ptr<T> c) {
    p.add(c);
    return c;
}

}  // namespace

// Compares the whole title and looks only at the menu bar: "Host", the title of host_template,
// gives null.
std::shared_ptr<menu> interface::find_menu(const std::string& title) const {
    for (const auto& m : main_menu) {
        if (m->title() == title) {
            return m;
        }
    }
    return nullptr;
}

std::shared_ptr<panel> interface::find_panel(const std::string& title) const {
    for (const auto& p : panels) {
        if (p->title() == title) {
            return p;
        }
    }
    return nullptr;
}

std::unique_ptr<interface> load_interface() {
    WebServer::initialize();
    auto ui = std::make_unique<interface>();
    auto ws = std::make_shared<WebServer>();
    ui->controller = ws;

    // The main window and its log.
    ui->main_window = std::make_shared<desktop::window>("Keldon Web Server");
    auto view = std::make_shared<text_view>("Log");
    ui->main_window->add(view);
    ui->log = std::make_shared<TTY>();
    ui->log->textView = view.get();
    ws->tty = ui->log.get();
    ws->window = ui->main_window.get();

    // The dialogs.
    auto console_panel = std::make_shared<panel>("Console Port");
    auto console = std::make_shared<ConsoleDialog>();
    console->panel = console_panel.get();
    console->portInput = put(*console_panel, std::make_shared<text_field>("Port")).get();
    console->webServer = ws.get();
    put(*console_panel,
        std::make_shared<button>("Auto Detect", target_action(console, &ConsoleDialog::autoDetectPort)));
    put(*console_panel, std::make_shared<button>("OK", target_action(console, &ConsoleDialog::setPort)));
    // The action holds the panel by bare pointer. A shared pointer would close a circle, panel to
    // button to action to panel, and the panel would never be freed.
    put(*console_panel,
        std::make_shared<button>("Cancel", [p = console_panel.get()](object*) { p->close(); }));
    ui->console_dialog = console;

    auto about_panel = std::make_shared<panel>("About");
    auto about = std::make_shared<AboutDialog>();
    about->panel = about_panel.get();
    about->versionText = put(*about_panel, std::make_shared<text_field>("Version")).get();
    about->copyrightText = put(*about_panel, std::make_shared<text_field>("Copyright")).get();
    put(*about_panel,
        std::make_shared<button>("Visit Keldon", target_action(about, &AboutDialog::VisitKeldon)));
    put(*about_panel,
        std::make_shared<button>("Visit Morvel", target_action(about, &AboutDialog::VisitMorvel)));
    put(*about_panel,
        std::make_shared<button>("Check for Updates", target_action(about, &AboutDialog::CheckUpdates)));
    put(*about_panel, std::make_shared<button>("Close", [p = about_panel.get()](object*) { p->close(); }));
    ui->about_dialog = about;

    auto startup_panel = std::make_shared<panel>("Startup");
    auto startup = std::make_shared<StartupDialog>();
    startup->panel = startup_panel.get();
    // Both buttons sit in the same panel, which is what makes them exclude each other in
    // radio_button::set_state. Neither is on yet.
    startup->manualStartup = put(*startup_panel, std::make_shared<radio_button>("Manual")).get();
    startup->automaticStartup = put(*startup_panel, std::make_shared<radio_button>("Automatic")).get();
    put(*startup_panel,
        std::make_shared<button>("OK", target_action(startup, &StartupDialog::setStartupMethod)));
    put(*startup_panel,
        std::make_shared<button>("Cancel", [p = startup_panel.get()](object*) { p->close(); }));
    ui->startup_dialog = startup;
    ui->panels = {console_panel, about_panel, startup_panel};

    // The menus.
    auto app_menu = std::make_shared<menu>("Keldon Web Server");
    add(*app_menu, "About\u2026", target_action(about, &AboutDialog::show));
    add(*app_menu, "Console Port\u2026", target_action(console, &ConsoleDialog::show));
    add(*app_menu, "Startup\u2026", target_action(startup, &StartupDialog::show));
    app_menu->add_item(menu_item::separator_item());
    ws->FixSetUidMenuItem =
        add(*app_menu, "Activate Ports Below 1024\u2026", target_action(ws, &WebServer::doFixSetuid)).get();
    app_menu->add_item(menu_item::separator_item());
    // The layer is looked up when the item is chosen, not while the menu is built.
    add(*app_menu, "Quit", [](object* sender) { platform().app->terminate(sender); });

    auto hosts = std::make_shared<menu>("Hosts");
    ws->HostsAddMenuItem = add(*hosts, "Add Host\u2026", target_action(ws, &WebServer::doHostAdd)).get();
    // With neither action nor submenu, this item cannot be chosen until it is given one.
    ws->BrowseSiteMenuItem = add(*hosts, "Browse Site").get();
    ws->ConsoleMenuItem = add(*hosts, "Console", target_action(ws, &WebServer::showConsole)).get();
    add(*hosts, "Start Server", target_action(ws, &WebServer::run));
    // doUpdateHosts uses HostsMenu and HostPopUp without a null check, so both must be set before
    // its first call. It inserts from index 0, which moves the fixed items down; the item pointers
    // kept above stay right where indexes would not.
    ws->HostsMenu = hosts.get();

    auto help = std::make_shared<menu>("Help");
    add(*help, "Getting Started", target_action(ws, &WebServer::doGettingStarted));
    ui->main_menu = {app_menu, hosts, help};

    // A host's submenu: start, stop, edit and browse, tagged 0 to 3, without actions
    // (the Hosts menu gives each copy the actions its host's state allows).
    ui->host_template = std::make_shared<menu>("Host");
    // The order must follow host_action in hosts.cpp, where an entry is known only by its tag:
    // "Stop" at index 1 is kStop.
    const char* titles[] = {"Start", "Stop", "Edit", "Browse"};
    for (int64_t tag = 0; tag < 4; ++tag) {
        add(*ui->host_template, titles[tag])->set_tag(tag);
    }
    ws->HostPopUp = ui->host_template.get();
    return ui;
}

}  // namespace keldon::desktop
