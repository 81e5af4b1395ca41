// The status views: the error view, the statistics rows and pages, and the live view of
// the server's connections.
#include "console/status.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "console/detail/widgets.h"
#include "console/displays.h"
#include "console/lists.h"
#include "http/conn.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/server.h"
#include "modules/gzip.h"
#include "modules/stats.h"
#include "runtime/string.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::console_text;
using keldon::detail::drop_widget;
using keldon::detail::expanded_text;
using keldon::detail::held;
using keldon::detail::html_escaped;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// Renders the server's run-time state into console pages and drives the page that resets its
// counters. Each factory runs its base factory first and then replaces the hooks that differ, and
// the widget tree reaches the functions below through those pointers. The error view turns
// recorded errors into list items and searches the widget tree for the form that edits each key. A
// counter widget takes a new snapshot of the statistics and compression counters whenever its
// value is asked for. The live view collects its HTML under locks and writes it after they are
// released.
constexpr const char* kWerrordumpChain[] = {"werrordump", "wstatic", "wobject"};
// A chain starts with the widget's own type and goes on through its bases. The isa hook answers
// from it, so a missing base would hide the widget from tests such as the one for "wform" in
// make_item.
constexpr const char* kWliveviewChain[] = {"wliveview", "wobject"};
constexpr const char* kWstatChain[] = {"wstat", "wnumber", "wtext", "wobject"};
constexpr const char* kWstatsformChain[] = {"wstatsform", "wautoform", "wform", "wobject"};
constexpr const char* kWresetstatsformChain[] = {"wresetstatsform", "wautoform", "wform", "wobject"};

// ---- the error view ---------------------------------------------------------------------

struct error_item {
    // Plain text, escaped only when written. write_block skips an item whose message is empty.
    string message;
    string link;      // empty: none
    // Also decides whether a link is written at all: write_block leaves out the anchor when this
    // is empty, even if link is set.
    string location;  // captions of the forms leading there, or empty
};

// The widget of the tree that edits the key: the smallest distance wins, the first on
// ties; the children of a candidate that lies above the key are searched too.
void find_editor(keldon_wobject* w, const string& key, int* best, keldon_wobject** winner) {
    string d = keldon::detail::data_path_of(w);
    int distance = keldon_conf_path_compare(d.c_str(), key.c_str());
    // A negative distance means that the widget's path does not lead to the key. The whole subtree
    // is skipped, so the search does not build unrelated pages.
    if (distance < 0) {
        return;
    }
    // best has no meaning until there is a winner, so the null test comes first; the 0 that
    // make_item starts with would otherwise beat every candidate.
    if (*winner == nullptr || distance < *best) {
        *best = distance;
        *winner = w;
    }
    // Nothing can be closer than 0, so the children need not be built. Siblings are still visited
    // by the caller's loop but cannot replace this winner, as the comparison is strict.
    if (distance == 0) {
        return;
    }
    // Children are created on demand. Without this call the search would see only the part of the
    // tree that has already been built.
    w->build_children(w, nullptr);
    for (uint32_t i = 0; i < child_count(w); ++i) {
        find_editor(child_at(w, i), key, best, winner);
    }
}

// Pairs a message with the form that edits its key: climbs from dump to the root, searches down
// from there, then climbs from the winning widget to the form around it. With an empty key, or
// when the root's path does not lead to the key, link and location stay empty and the message
// stands alone.
error_item make_item(keldon_wobject* dump, const string& message, const string& key) {
    error_item item{message, string(), string()};
    keldon_wobject* root = dump;
    while (root->parent != nullptr) {
        root = root->parent;
    }
    int best = 0;
    keldon_wobject* winner = nullptr;
    if (!key.empty()) {
        find_editor(root, key, &best, &winner);
    }
    if (winner == nullptr) {
        return item;
    }
    // The winner can be a single field, so the link goes to the form that holds it, or to the root
    // when no form does.
    keldon_wobject* form = keldon_wobject_ancestor(winner, "wform");
    if (form == nullptr) {
        form = root;
    }
    item.link = take(keldon_wobject_url(form));
    // The error view and its ancestors end the caption walk, so the location names only the steps
    // below the point where the two branches meet. If the form is itself one of these ancestors,
    // no caption is collected and the item gets no link.
    std::set<keldon_wobject*> stops;
    for (keldon_wobject* x = dump; x != nullptr; x = x->parent) {
        stops.insert(x);
    }
    std::vector<string> captions;
    for (keldon_wobject* x = form; x != nullptr && stops.count(x) == 0; x = x->parent) {
        if (x->isa(x, "wform")) {
            captions.emplace_back(view(x->caption));
        }
    }
    // The captions were collected from the inside out, so they are joined in reverse: "Port" then
    // "Hosts" becomes "Hosts :: Port".
    for (auto it = captions.rbegin(); it != captions.rend(); ++it) {
        item.location += (item.location.empty() ? "" : " :: ") + *it;
    }
    return item;
}

// Writes the block of the server (element < 0) or of host element N's plain or secure
// object; false when that host has no object number (the walk over the hosts ends).
bool write_block(keldon_wobject* w, int64_t element, int secure) {
    int32_t context = 0;
    string host;
    if (element >= 0) {
        host = "root/server/host@" + std::to_string(element);
        // The object number comes from the host's id setting and not from its position in the
        // list. Text without digits gives 0, which tells the caller that the walk is over.
        auto number = static_cast<int32_t>(std::strtol(console_text(host + "/id").c_str(), nullptr, 10));
        if (number == 0) {
            return false;
        }
        // The secure object's context is one above the plain one's: a host with id 4 uses base + 4
        // and base + 5. The server's own errors are those with context 0.
        context = KELDON_CONTEXT_HOST_BASE + number + (secure ? 1 : 0);
    }
    std::vector<error_item> items;
    for (uint32_t i = 0;; ++i) {
        const keldon_errlist_entry* e = keldon_errlist_get(i);
        if (e == nullptr) {
            break;
        }
        if (e->context == context) {
            items.push_back(make_item(w, string(view(e->message)), string(view(e->key))));
        }
    }
    // The state is asked only when no error is recorded for this host object, so a failure that is
    // already in the list is not shown twice. The key given to make_item leads to the port or the
    // certificate field.
    if (element >= 0 && items.empty()) {
        int32_t state = keldon_console_host_state(keldon_request_server(w->request),
                                                  static_cast<uint32_t>(element), secure, nullptr);
        if (state == KELDON_CONSOLE_HOST_NOT_LISTENING) {
            items.push_back(make_item(w, expanded_text("@listening_error"), host + "/port"));
        } else if (state == KELDON_CONSOLE_HOST_TLS_UNSHARED) {
            items.push_back(make_item(w, expanded_text("@unshared_ssl_context"), host + "/certificate"));
        }
    }
    // True although nothing is written: the result only says whether the host exists, and the walk
    // has to go on past hosts without errors.
    if (items.empty()) {
        return true;
    }
    string heading;
    if (element < 0) {
        heading = expanded_text("@server");
    } else {
        // Without a URL there is no heading, so the block is left out, but the walk still
        // continues.
        kstr url(keldon_console_host_url(static_cast<uint32_t>(element), secure));
        if (url.p == nullptr) {
            return true;
        }
        heading = string(view(url.p));
    }
    // Heading, message, link and location are plain text up to here, so each is escaped as it is
    // added to the markup.
    string out = html_escaped(heading) + ":<UL>";
    for (const error_item& item : items) {
        if (item.message.empty()) {
            continue;
        }
        out += "<LI>" + html_escaped(item.message);
        if (!item.location.empty()) {
            out += " (<A HREF=\"" + html_escaped(item.link) + "\">" + html_escaped(item.location) + "</A>)";
        }
        out += "</LI>";
    }
    out += "</UL>";
    put(w, out.c_str());
    return true;
}

// ---- statistics ------------------------------------------------------------------------------

struct counters {
    // One snapshot from both counter sources; the initialisers give every field a value before the
    // reads fill them.
    keldon_stats_counters stats{};
    keldon_compress_counters compress{};
};

// Reads the host's counters if the widget has a host object, otherwise the server's. The second
// read is skipped when the first fails, so after a false result out may be partly filled and must
// not be shown.
bool read_counters(keldon_wobject* w, counters* out) {
    keldon_httpd* server = nullptr;
    keldon_host* host = nullptr;
    keldon_wobject_host_objects(w, &server, &host);
    if (host != nullptr) {
        return keldon_stats_get_host(host, &out->stats) &&
               keldon_compress_read_host_counters(host, &out->compress);
    }
    return keldon_stats_get_server(server, &out->stats) &&
           keldon_compress_get_server_counters(server, &out->compress);
}

// Looks the name up in a table built from the snapshot, then tries the two names that are shown as
// durations. An unknown name gives an empty text. Byte counts are shown in units of 1024, rounded
// down, so 1535 bytes show as 1.
string stat_text(const string& name, const counters& c) {
    const keldon_stats_counters& s = c.stats;
    struct row {
        const char* name;
        uint64_t value;
    };
    // The savings are guarded because the counters are unsigned. With original 5000 and compressed
    // 2000 the row holds 3000 / 1024 = 2; with the two swapped, the subtraction would wrap to a
    // huge number, so the row holds 0.
    const row rows[] = {
        {"total", s.total},
        {"h2", s.h2},
        {"https", s.https},
        {"error", s.error},
        {"html", s.html},
        {"image", s.image},
        {"notmodified", s.notmodified},
        {"bytes", s.bytes / 1024},
        {"total-compressed", c.compress.total},
        {"compression-savings", c.compress.original > c.compress.compressed
                                    ? (c.compress.original - c.compress.compressed) / 1024
                                    : 0},
    };
    for (const row& r : rows) {
        if (name == r.name) {
            return std::to_string(r.value);
        }
    }
    if (name == "uptime") {
        return keldon_console_uptime_text(s.uptime);
    }
    if (name == "current-uptime") {
        return keldon_console_uptime_text(s.current_uptime);
    }
    return string();
}

// Takes the place of the number widget's check: the value is computed here and is no setting that
// input could make invalid.
int wstat_validate(keldon_wobject*) noexcept {
    return 1;
}

// Empty, so that saving a form writes nothing for a statistic. keldon_wstatsform_handle_page
// relies on this when it saves its children before opening the reset page.
void wstat_save(keldon_wobject*) noexcept {}

// ---- the live view ---------------------------------------------------------------------------

// Releases a retained request at the end of the scope.
struct held_request {
    // Null until keldon_conn_request_at fills it, so an unfilled slot releases nothing.
    keldon_request* r = nullptr;
    ~held_request() {
        if (r != nullptr) {
            keldon_object_release(r);
        }
    }
};

// Appends the lines of one connection, whose lock the caller holds. An idle HTTP/1 connection
// gives one line or none. Any other gives one line per request, so three requests repeat the
// address three times and a connection without requests does not appear.
void write_connection(keldon_conn* conn, string* out) {
    char address[KELDON_IPADDR_TEXT_SIZE] = {0};
    keldon_ipaddr_to_text(&conn->remote, address);
    string line_start = "<DIV CLASS=\"wliveview_item\">" + html_escaped(address) + " - ";
    // An HTTP/1 connection waiting between two requests keeps its request record for the
    // next one: its slot is empty, and it is listed once.
    if (conn->h2 == nullptr && keldon_conn_phase(conn, nullptr) == KELDON_CONN_IDLE) {
        if (keldon_conn_is_alive(conn)) {
            *out += line_start + html_escaped(expanded_text("@kept_alive_connection")) + "</DIV>";
        }
        return;
    }
    for (uint32_t j = 0;; ++j) {
        // Declared inside the loop, so each request is released before the next one is fetched.
        held_request slot;
        if (!keldon_conn_request_at(conn, j, &slot.r)) {
            break;
        }
        // No request details: no module keeps a monitoring record of requests in flight.
        *out += line_start + "</DIV>";
    }
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

void keldon_werrordump_factory(keldon_wobject* w) noexcept {
    keldon_wstatic_factory(w);
    w->render = keldon_werrordump_render;
    w->isa = keldon_wisa<kWerrordumpChain>;
}

void keldon_wliveview_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->render = keldon_wliveview_render;
    w->isa = keldon_wisa<kWliveviewChain>;
}

void keldon_wstat_factory(keldon_wobject* w) noexcept {
    keldon_wnumber_factory(w);
    w->value = keldon_wstat_value;
    w->render = keldon_wstat_render;
    w->render_content = keldon_wstat_render;
    w->validate = wstat_validate;
    w->save = wstat_save;
    w->isa = keldon_wisa<kWstatChain>;
}

void keldon_wstatsform_factory(keldon_wobject* w) noexcept {
    keldon_wautoform_factory(w);
    w->init = keldon_wstatsform_init;
    w->cleanup = keldon_wstatsform_cleanup;
    w->build_children = keldon_wstatsform_build;
    w->handle_page = keldon_wstatsform_handle_page;
    w->isa = keldon_wisa<kWstatsformChain>;
}

void keldon_wresetstatsform_factory(keldon_wobject* w) noexcept {
    keldon_wautoform_factory(w);
    w->help_anchor = 0;
    w->handle_page = keldon_wresetstatsform_handle_page;
    w->isa = keldon_wisa<kWresetstatsformChain>;
    // render_body is a member of wform and not of the common widget, hence the cast.
    keldon_wcast<keldon_wform>(w)->render_body = keldon_wresetstatsform_render_body;
}

// ---- werrordump -----------------------------------------------------------------------------

void keldon_werrordump_render(keldon_wobject* w) noexcept {
    try {
        w->open_dir(w);
        put(w, "<DIV CLASS=\"werrordump\">");
        write_block(w, -1, 0);
        kstr host(keldon_wobject_host_path(w));
        if (host.p != nullptr) {
            string h(view(host.p));
            // The element number follows the last '@': a path ending in "host@12" gives 12.
            int64_t element = std::strtoll(h.substr(h.rfind('@') + 1).c_str(), nullptr, 10);
            write_block(w, element, 0);
            write_block(w, element, 1);
        } else {
            // Only the call for the plain object decides when the walk ends. The secure block
            // belongs to the same host element, so its result is not needed.
            for (int64_t n = 0; write_block(w, n, 0); ++n) {
                write_block(w, n, 1);
            }
        }
        put(w, "</DIV>");
        w->close_dir(w);
    } catch (...) {
    }
}

// ---- wstat ------------------------------------------------------------------------------------

std::string keldon_console_uptime_text(uint64_t seconds) {
    // Large enough for four 64-bit numbers of up to 20 digits, three colons and the terminator, 84
    // bytes in all.
    char buf[96];
    // 93784 seconds give 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes and 4 seconds:
    // "1:02:03:04". The days are neither padded nor limited.
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 86400,
                  seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return buf;
}

keldon_string* keldon_wstat_value(keldon_wobject* w) noexcept {
    try {
        counters c;
        // A failed read gives an empty text and not zeros, which would pass for real counts.
        if (!read_counters(w, &c)) {
            return keldon_string_create("");
        }
        return keldon::detail::make_string(stat_text(string(view(w->name)), c));
    } catch (...) {
        // An exception leaving a noexcept function would end the process, so a failure is reported
        // as null.
        return nullptr;
    }
}

// Draws the value as plain text with no input field. The string from the value hook is owned here
// and released by the kstr at the end.
void keldon_wstat_render(keldon_wobject* w) noexcept {
    w->open_dir(w);
    w->build_children(w, nullptr);
    kstr value(w->value(w));
    put(w, "<span class=\"wvalue\">");
    keldon::detail::esc(w, value.p);
    put(w, "</span>");
    auto* n = keldon_wcast<keldon_wnumber>(w);
    if (n->unit != nullptr) {
        put(w, " <span class=\"wunit\">");
        keldon::detail::esc(w, n->unit);
        put(w, "</span>");
    }
    w->close_dir(w);
}

// ---- wstatsform ------------------------------------------------------------------------------

int keldon_wstatsform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                           const char* dpath) noexcept {
    auto* f = keldon_wcast<keldon_wstatsform>(w);
    // Cleanup drops both fields, so they need a defined value before anything can fail.
    f->refresh_button = f->reset_button = nullptr;
    if (!keldon_wautoform_init(w, request, name, caption, dpath)) {
        return 0;
    }
    f->reset_button = static_cast<keldon_wbutton*>(
        keldon_wobject_create(request, "wbutton", "breset", "@reset", nullptr, nullptr));
    f->refresh_button = static_cast<keldon_wbutton*>(
        keldon_wobject_create(request, "wbutton", "brefresh", "@refresh", nullptr, nullptr));
    // Either both buttons exist and are in the tree, or the whole init fails and the widget is
    // released.
    if (f->reset_button == nullptr || f->refresh_button == nullptr || !w->add_child(w, f->reset_button) ||
        !w->add_child(w, f->refresh_button)) {
        w->release(w);
        return 0;
    }
    f->drop_cancel(f);
    return 1;
}

// Drops the form's own button references before the base cleans up. reset_button can be null here,
// as b_reset="no" removes it early.
void keldon_wstatsform_cleanup(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wstatsform>(w);
    drop_widget(f->reset_button);
    drop_widget(f->refresh_button);
    keldon_wautoform_cleanup(w);
}

void keldon_wstatsform_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    if (w->built) {
        return;
    }
    auto* f = keldon_wcast<keldon_wstatsform>(w);
    // The button is taken out of the tree first; drop_widget then gives up the separate reference
    // that the form holds in its field.
    if (f->reset_button != nullptr && keldon::detail::node_attr_is_nocase(w->node, "b_reset", "no")) {
        w->remove_child(w, f->reset_button);
        drop_widget(f->reset_button);
    }
    keldon_wautoform_build_children(w, args);
    // This child's name is what the redirect to "/reset" in the page handler leads to, and its
    // return path "/.." leads back up to the statistics page.
    keldon_wobject* reset = w->create_child(w, "wresetstatsform", "reset", "@reset", "", nullptr);
    if (reset != nullptr) {
        keldon::detail::set_text(keldon_wcast<keldon_wform>(reset)->retpath, "/..");
        w->add_child(w, reset);
        // The tree holds the page from here on, so the reference from create_child is given up.
        reset->release(reset);
    }
}

int keldon_wstatsform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wstatsform>(w);
    // Applies b_reset and creates the reset page before the buttons are examined.
    w->build_children(w, nullptr);
    if (keldon_wbutton_pressed(f->reset_button)) {
        // Pressing Reset clears no counter yet; it only opens the question page, and the counters
        // change after OK there.
        w->save_children(w);
        w->redirect(w, "/reset", nullptr);
        return 1;
    }
    if (keldon_wbutton_pressed(f->refresh_button)) {
        // Nothing is saved here; the counters are read again when the page is next drawn.
        w->redirect(w, nullptr, nullptr);
        return 1;
    }
    keldon_wautoform_handle_page(w);
    return 1;
}

// Installed as the form's body, so the page shows a question in place of fields. The press of its
// OK button arrives in keldon_wresetstatsform_handle_page.
void keldon_wresetstatsform_render_body(keldon_wform* form) noexcept {
    keldon_wobject* w = form;
    put(w, "<DIV CLASS=\"wquestion\">");
    keldon_wobject_expanded_write(w->request, "@reset_the_statistics");
    put(w, "</DIV>");
    keldon_wform_render_buttons(form);
}

int keldon_wresetstatsform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    if (keldon_wbutton_pressed(f->ok_button) && w->parent != nullptr) {
        keldon_httpd* server = nullptr;
        keldon_host* host = nullptr;
        // Looked up from the parent, the statistics page, so the reset applies to the host or
        // server that page stands for.
        keldon_wobject_host_objects(w->parent, &server, &host);
        // A host takes precedence even if a server was found as well, the same choice that
        // read_counters makes.
        if (host != nullptr) {
            keldon_stats_reset_host(host);
            keldon_compress_reset_host_counters(host);
        } else if (server != nullptr) {
            keldon_stats_reset_server(server);
            keldon_compress_reset_server_counters(server);
        }
    }
    // Runs for OK as well as for any other request; the reset above is done in addition to the
    // normal form handling.
    keldon_wautoform_handle_page(w);
    return 1;
}

// ---- wliveview --------------------------------------------------------------------------------

void keldon_wliveview_render(keldon_wobject* w) noexcept {
    try {
        keldon_httpd* server = nullptr;
        keldon_wobject_host_objects(w, &server, nullptr);
        w->open_dir(w);
        string out = "<DIV CLASS=\"wliveview\">";
        // The server's lock is taken before any connection's and released after it; keep this
        // order. With no server, or when the lock fails, the frame is drawn empty.
        if (server != nullptr && keldon_object_lock(server)) {
            for (uint32_t i = 0;; ++i) {
                keldon_conn* conn = keldon_httpd_connection_at(server, i);
                if (conn == nullptr) {
                    break;
                }
                // A connection that cannot be locked is left out, and the walk goes on with the
                // next index.
                if (keldon_object_lock(conn)) {
                    write_connection(conn, &out);
                    keldon_object_unlock(conn);
                }
            }
            keldon_object_unlock(server);
        }
        out += "</DIV>";
        // Written only after the locks are released, so no page output is produced while they are
        // held.
        put(w, out.c_str());
        w->close_dir(w);
    } catch (...) {
    }
}
