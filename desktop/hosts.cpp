/*
 * Shows the daemon's hosts in the Hosts menu and carries out what is chosen there. doUpdateHosts
 * asks for the hosts by position, copies the submenu template for each and puts position and
 * action into the entries' tags; doHostAction later splits the tag and sends a command or opens a
 * page. hostsCount links one rebuild to the next: it must equal the number of host items at the
 * top of the menu, since they are removed by that count.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/app.h"
#include "desktop/platform/platform.h"
#include "desktop/webserver.h"
#include "server/terminal.h"

namespace keldon::desktop {

namespace {

// A host action's tag is 4 × host number + action.
enum host_action : uint32_t { kStart = 0, kStop = 1, kEdit = 2, kBrowse = 3 };
constexpr uint32_t kActions = 4;

struct state_row {
    int32_t code;
    const char* label;
    bool start, stop;  // which of the two the state enables; edit always is, browse below
};

constexpr state_row kStates[] = {
    {KELDON_HOSTSTATE_RUNNING, "Running", false, true},
    {KELDON_HOSTSTATE_LISTEN_PROBLEM, "Listening problem", true, false},
    {KELDON_HOSTSTATE_STOPPED, "Stopped", true, false},
    {KELDON_HOSTSTATE_UNSHARED_TLS, "has an unshared SSL/TLS context problem", true, false},
};
// Stopped with errors, waiting for a certificate and any other code.
constexpr state_row kOtherState = {-1, "Error", false, false};

// A code not in the table gets kOtherState, whose start and stop are both false, so such a host
// can only be edited. The reference stays valid because the rows and the fallback are static.
const state_row& state_of(int32_t code) {
    for (const state_row& row : kStates) {
        if (row.code == code) {
            return row;
        }
    }
    return kOtherState;
}

bool enabled_for(uint32_t act, int32_t state, bool has_local_url) {
    const state_row& row = state_of(state);
    switch (act) {
        case kStart:
            return row.start;
        case kStop:
            return row.stop;
        case kEdit:
            return true;
        case kBrowse:
            return state == KELDON_HOSTSTATE_RUNNING && has_local_url;
        default:
            return false;
    }
}

// The strings a host description hands over, freed on every way out.
struct host_info {
    int32_t tls = 0, port = -1, state = 0, named = 0;
    uint32_t severity = 0;
    char* name = nullptr;
    char* description = nullptr;
    char* local = nullptr;
    host_info() = default;
    host_info(const host_info&) = delete;
    host_info& operator=(const host_info&) = delete;
    ~host_info() {
        std::free(name);
        std::free(description);
        std::free(local);
    }
    // Meant for one call per object: the destructor frees only the pointers held last, which is
    // why doUpdateHosts makes a new host_info each turn. The preset port of -1 makes an answer
    // that sets no port look like the end of the list.
    bool ask(uint32_t position) {
        return keldon_daemon_host_description(&keldon_app_srvctl, static_cast<int32_t>(position), &tls, &port,
                                              &state, &severity, &name, &description, &local, &named) != 0;
    }
};

std::string console_address() {
    char text[64];
    std::snprintf(text, sizeof text, "http%s://127.0.0.1:%d", keldon_app_srvctl.console_tls ? "s" : "",
                  keldon_app_srvctl.console_port);
    return text;
}

void open_edit_page(int32_t element) {
    keldon_app_open_url(console_address() + "/hosts/host@" + std::to_string(element) + "/edit/");
}

}  // namespace

void WebServer::showConsole(object*) {
    keldon_app_open_url(console_address());
}

void WebServer::doHostAdd(object*) {
    // The preset -1 remains if the call fills in no count, and then no page opens. Otherwise the
    // count itself serves as the element number: a count of 3 opens /hosts/host@3/edit/.
    int32_t count = -1;
    keldon_srvctl_hconfindex(&keldon_app_srvctl, nullptr, 0, &count);
    if (count < 0) {
        return;
    }
    open_edit_page(count);
}

void WebServer::doHostAction(object* sender) {
    auto* item = dynamic_cast<menu_item*>(sender);
    if (item == nullptr) {
        return;
    }
    uint32_t tag = static_cast<uint32_t>(item->tag());
    // Undoes the tag made in doUpdateHosts: 9 gives host 2 and action 1, which is kStop.
    uint32_t host = tag / kActions;
    uint32_t act = tag % kActions;
    if (host >= static_cast<uint32_t>(hostsCount)) {
        return;  // an item of a menu that was rebuilt since
    }
    switch (act) {
        case kStart:
        case kStop: {
            char command[64];
            std::snprintf(command, sizeof command, act == kStart ? "HSTART %u" : "HSTOP %u", host);
            keldon_srvctl_command(&keldon_app_srvctl, nullptr, command);
            break;
        }
        case kEdit: {
            int32_t count = -1;
            // The edit page goes by the configuration's element number, not by the daemon's
            // position, so the number is looked up at the time of the click.
            int32_t element = keldon_srvctl_hconfindex(&keldon_app_srvctl, nullptr, host, &count);
            if (element < 0) {
                keldon_app_alert_info(
                    "Error", "This host has been deleted from the configuration and is no more available.",
                    nullptr, nullptr);
                return;
            }
            open_edit_page(element);
            break;
        }
        case kBrowse: {
            host_info info;
            if (!info.ask(host) || info.port < 0) {
                return;
            }
            if (info.local != nullptr) {
                keldon_app_open_url(keldon::detail::latin1_to_utf8(info.local));
            }
            break;
        }
        default:
            break;
    }
}

void WebServer::doUpdateHosts() {
    if (hostsCount != 0) {
        // Removes one item more than there are hosts, because a separator follows them: 3 hosts
        // mean 4 removals, each at index 0 as the rest moves up. Without hosts there is no
        // separator, and the check above spares the fixed items.
        for (int32_t i = 0; i <= hostsCount; ++i) {
            HostsMenu->remove_item_at(0);
        }
    }
    hostsCount = 0;
    int32_t p = 0;
    for (uint32_t n = 0;; ++n) {
        host_info info;
        if (!info.ask(n) || info.port < 0) {
            break;
        }
        if (info.named) {
            continue;  // the server's internal hosts (the ACME responder) get no item
        }
        std::string title =
            keldon::detail::latin1_to_utf8(info.description) + " [" + state_of(info.state).label + "]";
        auto item = std::make_shared<menu_item>(title, action{}, "");
        // Each host needs a copy of its own, since tags and actions are set on the entries; the
        // template must keep tags 0 to 3 for the next lookup.
        std::shared_ptr<menu> actions = HostPopUp->copy();
        for (uint32_t j = 0; j < kActions; ++j) {
            std::shared_ptr<menu_item> entry = actions->item_with_tag(j);
            if (entry == nullptr) {
                continue;
            }
            entry->set_tag(kActions * n + j);
            // An entry left without an action counts as disabled in menu_item::enabled. The action
            // holds a bare this, so the controller must outlive the menu's items.
            if (enabled_for(j, info.state, info.local != nullptr)) {
                entry->set_action([this](object* sender) { doHostAction(sender); });
            }
        }
        item->set_submenu(actions);
        HostsMenu->insert_item(item, p);
        ++p;
    }
    if (p > 0) {
        HostsMenu->insert_item(menu_item::separator_item(), p);
    }
    hostsCount = p;
}

void WebServer::doGettingStarted(object*) {
    keldon_app_help_goto_page("start.html", nullptr);
}

}  // namespace keldon::desktop
