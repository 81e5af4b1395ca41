// The hosts page (the host list, its items and the delete form of a host) and the icon
// panels.
#include "console/hostlist.h"

#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "http/host.h"
#include "http/request.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "server/helpers.h"
#include "server/module.h"

using keldon::detail::drop_widget;
using keldon::detail::expanded_text;
using keldon::detail::held;
using keldon::detail::html_escaped;
using keldon::detail::node_attr;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// The chain runs from the type's own name up to wobject. The factory hands it to keldon_wisa, so a
// type inserted between two of these has to be entered here too, or isa would not know it.
constexpr const char* kWhostslistChain[] = {"whostslist", "wlist", "wobject"};
constexpr const char* kWhostitemChain[] = {"whostitem", "wlistitem", "wobject"};
constexpr const char* kWdelhostitemformChain[] = {"wdelhostitemform", "wdellistitemform", "wautoform",
                                                  "wform", "wobject"};
constexpr const char* kWiconpanelChain[] = {"wiconpanel", "wobject"};

// The second column of a host row is markup.
constexpr uint32_t kStateColumn = 1u << 1;

// Takes the place of the list's move_notifies and answers 0 whatever the list holds.
int whostslist_move_notifies(keldon_wobject*) noexcept {
    return 0;
}

keldon_whostitem* host_item(keldon_wobject* w) {
    return keldon_wcast<keldon_whostitem>(w);
}

// The headings stand in the order in which keldon_whostitem_values pushes its two strings, and bit
// 1 of kStateColumn counts the same columns from 0. Headings, values and mask have to change
// together.
keldon_array* whostitem_captions(keldon_wlistitem*) noexcept {
    return keldon::detail::caption_array({"host", "status"});
}

// The item drops its own three widgets before the base cleanup takes the rest. They can still be
// null here, because keldon_whostitem_init nulls them first and releases the item when a later
// step fails.
void whostitem_cleanup(keldon_wobject* w) noexcept {
    auto* item = host_item(w);
    drop_widget(item->start_button);
    drop_widget(item->stop_button);
    drop_widget(item->running_field);
    keldon_wlistitem_cleanup(w);
}

keldon_array* whostitem_action_buttons(keldon_wlistitem* item) noexcept {
    // The strings are not read here. The call is made for its side effect: it refreshes
    // item->running, which picks the button below, so the choice follows the state of the server
    // at this moment.
    held<keldon_array> values(keldon_whostitem_values(item));
    auto* h = host_item(item);
    keldon_array* a = keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, nullptr, nullptr);
    if (a != nullptr) {
        // Start and Stop share one place: running 1 gives Stop and Configure, running 0 gives
        // Start and Configure. Both cases append two entries, the number whostitem_action_count
        // reports.
        keldon_array_append(a, h->running ? h->stop_button : h->start_button);
        keldon_array_append(a, item->edit_button);
    }
    return a;
}

int32_t whostitem_action_count(keldon_wlistitem*) noexcept {
    return 2;
}

void whostitem_render_row(keldon_wlistitem* item, uint32_t n) noexcept {
    // Both calls go through the item's pointers, so a type that replaces one of them keeps this
    // renderer. The values are worked out twice for a row, here and again inside the action
    // buttons, which need the running state.
    held<keldon_array> values(item->values(item));
    held<keldon_array> actions(item->action_buttons(item));
    keldon_wlistitem_write_row(item, values.p, actions.p, n, kStateColumn);
}

// Handles a press of Start or Stop by storing "yes" or "no" in the host's running field and asking
// for a restart; other requests go on to the list item's handler. Start is tested first, so it
// wins if both count as pressed.
int whostitem_handle_page(keldon_wobject* w) noexcept {
    auto* item = host_item(w);
    w->build_children(w, nullptr);
    const char* value = nullptr;
    if (item->start_button != nullptr && item->start_button->pressed) {
        value = "yes";
    } else if (item->stop_button != nullptr && item->stop_button->pressed) {
        value = "no";
    } else {
        return keldon_wlistitem_handle_page(w);
    }
    if (item->running_field != nullptr) {
        // The value goes into the child widget and save_children stores it from there. Both steps
        // come before restart_page, so that the restarted server reads the new value.
        item->running_field->set_value(item->running_field, value);
        w->save_children(w);
    }
    w->restart_page(w);
    return 1;
}

int wdelhostitemform_handle_page(keldon_wobject* w) noexcept {
    // The hosts after the deleted one move up a place; none of them changed.
    keldon_console_state.host_delete_in_progress.store(1);
    // The flag is shared state of the whole console, raised for just this one call. A return
    // placed between the two stores would leave it at 1, and later changes would be taken for part
    // of a deletion.
    keldon_wdellistitemform_handle_page(w);
    keldon_console_state.host_delete_in_progress.store(0);
    return 1;
}

// ---- wiconpanel -------------------------------------------------------------------------

int wiconpanel_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                    const char* dpath) noexcept {
    auto* p = keldon_wcast<keldon_wiconpanel>(w);
    // The arrays are nulled before the base init can fail, so that a cleanup after a failure finds
    // null and no stray pointers.
    p->icon_images = p->icon_links = p->icon_captions = nullptr;
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    p->icon_images = keldon::detail::new_string_array();
    p->icon_links = keldon::detail::new_string_array();
    p->icon_captions = keldon::detail::new_string_array();
    // These defaults stand until wiconpanel_build_children finds the attributes on the panel's
    // node.
    p->width = 150;
    p->rowsize = 3;
    // One test covers the three arrays, because wiconpanel_cleanup copes with a mix of made and
    // null ones.
    if (p->icon_images == nullptr || p->icon_links == nullptr || p->icon_captions == nullptr) {
        w->release(w);
        return 0;
    }
    return 1;
}

// Takes the pointer by reference so that it can null the field itself; a second call on the same
// field then does nothing.
void release_array(keldon_array*& a) {
    if (a != nullptr) {
        keldon_object_release(a);
        a = nullptr;
    }
}

void wiconpanel_cleanup(keldon_wobject* w) noexcept {
    auto* p = keldon_wcast<keldon_wiconpanel>(w);
    release_array(p->icon_images);
    release_array(p->icon_links);
    release_array(p->icon_captions);
    keldon_wobject_cleanup(w);
}

void wiconpanel_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // Rendering calls this function too, and the loop below appends. Without this guard a second
    // call would add the panel's icons again.
    if (w->built) {
        return;
    }
    keldon_wobject_build_children(w, args);
    auto* p = keldon_wcast<keldon_wiconpanel>(w);
    if (const char* width = node_attr(w->node, "width")) {
        // A present attribute replaces the default even when it is no number: "200" gives 200,
        // while "wide" gives 0, because strtol finds no digits.
        p->width = static_cast<int32_t>(std::strtol(width, nullptr, 10));
    }
    if (const char* rowsize = node_attr(w->node, "rowsize")) {
        p->rowsize = static_cast<int32_t>(std::strtol(rowsize, nullptr, 10));
    }
    try {
        keldon::detail::each_node_child(w->node, "icon", [&](const keldon_xmlnode* icon) {
            const char* img = node_attr(icon, "img");
            const char* fname = node_attr(icon, "fname");
            const char* href = node_attr(icon, "href");
            // The tests come before the first push, so that a skipped icon leaves nothing behind.
            // The three arrays have to stay equally long, since the renderer reads image, link and
            // caption with one index.
            if (!keldon_console_system_condition(node_attr(icon, "system")) || img == nullptr ||
                fname == nullptr || href == nullptr) {
                return;
            }
            keldon::detail::push_text(p->icon_images, img);
            keldon::detail::push_text(p->icon_captions, fname);
            keldon::detail::push_text(p->icon_links, href);
        });
    } catch (...) {
    }
}

// Gives a copy of the text. The index has to be below the array's count; the renderer takes its
// bound from the images and uses it for links and captions as well.
string entry(keldon_array* a, uint32_t i) {
    return string(view(static_cast<keldon_string*>(keldon_array_get(a, i))));
}

void wiconpanel_render(keldon_wobject* w) noexcept {
    auto* p = keldon_wcast<keldon_wiconpanel>(w);
    w->build_children(w, nullptr);
    try {
        string parent_path = w->parent != nullptr ? keldon::detail::path_of(w->parent) : string();
        // The markup is gathered in one string and written by a single put at the end, so an
        // exception on the way writes no half-finished panel.
        string out = "<DIV CLASS=\"wicon_panel\">";
        for (uint32_t i = 0, n = keldon_array_count(p->icon_images); i < n; ++i) {
            out += "<DL CLASS=\"wicon\"";
            if (w->parent != nullptr) {
                out += string(" DIR='") + (w->parent->rtl ? "RTL" : "LTR") + "' ";
            }
            out += "><DT>";
            string link = entry(p->icon_links, i);
            // A link with a leading slash is used as it stands; others hang below the parent. With
            // the parent path "/console", "/server" stays "/server", "log" becomes "/console/log"
            // and an empty link becomes "/console/". Without a parent, "log" becomes "/log".
            string href = !link.empty() && link[0] == '/'
                              ? html_escaped(link)
                              : (w->parent != nullptr ? html_escaped(parent_path) : string()) + "/" +
                                    html_escaped(link);
            // The caption is an expression, so it is expanded first and escaped afterwards. The
            // other order would let markup characters in the expanded text reach the page as
            // markup.
            string caption = html_escaped(expanded_text(entry(p->icon_captions, i).c_str()));
            string image =
                "<IMG SRC=\"/2.16.20.1/rsrc/" + html_escaped(entry(p->icon_images, i)) + ".gif\"/>";
            // The image and the caption carry the same link. The image's has TABINDEX -1, so the
            // Tab key stops once for an icon, at its caption.
            out += "<A HREF=\"" + href + "\" TABINDEX=\"-1\">" + image + "</A></DT><DD><A HREF=\"" + href +
                   "\">" + caption + "</A></DD></DL>";
        }
        out += "</DIV>";
        put(w, out.c_str());
    } catch (...) {
    }
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

void keldon_whostslist_factory(keldon_wobject* w) noexcept {
    // The base factory has to run first, here and in the factories below: it sets the base's
    // functions, and would overwrite the replacements if it came after them.
    keldon_wlist_factory(w);
    w->move_notifies = whostslist_move_notifies;
    w->isa = keldon_wisa<kWhostslistChain>;
}

void keldon_whostitem_factory(keldon_wobject* w) noexcept {
    keldon_wlistitem_factory(w);
    w->help_anchor = 0;
    w->init = keldon_whostitem_init;
    w->cleanup = whostitem_cleanup;
    w->handle_page = whostitem_handle_page;
    w->isa = keldon_wisa<kWhostitemChain>;
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    // These hooks depend on one another: captions, values and the row's markup mask describe the
    // same two columns, and the action count has to match the action buttons.
    item->captions = whostitem_captions;
    item->values = keldon_whostitem_values;
    item->action_buttons = whostitem_action_buttons;
    item->action_count = whostitem_action_count;
    item->render_row = whostitem_render_row;
}

void keldon_wdelhostitemform_factory(keldon_wobject* w) noexcept {
    keldon_wdellistitemform_factory(w);
    w->help_anchor = 0;
    w->handle_page = wdelhostitemform_handle_page;
    w->isa = keldon_wisa<kWdelhostitemformChain>;
}

void keldon_wiconpanel_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->help_anchor = 1;
    w->init = wiconpanel_init;
    w->cleanup = wiconpanel_cleanup;
    w->build_children = wiconpanel_build_children;
    w->render = wiconpanel_render;
    w->isa = keldon_wisa<kWiconpanelChain>;
}

// ---- whostitem --------------------------------------------------------------------------------

int keldon_whostitem_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept {
    auto* item = host_item(w);
    // whostitem_cleanup reads these pointers, so they are nulled before the first step that can
    // fail.
    item->start_button = item->stop_button = nullptr;
    item->running_field = nullptr;
    item->running = 0;
    if (!keldon_wlistitem_init(w, request, name, caption, dpath)) {
        return 0;
    }
    // The edit button belongs to the list item and is there once the base init has succeeded, so
    // it can't be changed any earlier.
    keldon_wobject_set_caption(item->edit_button, "@configure");
    keldon_wbutton_set_image(item->edit_button, nullptr);
    item->start_button = static_cast<keldon_wbutton*>(
        keldon_wobject_create(request, "wbutton", "start", "@start", nullptr, nullptr));
    item->stop_button = static_cast<keldon_wbutton*>(
        keldon_wobject_create(request, "wbutton", "stop", "@stop", nullptr, nullptr));
    item->running_field = static_cast<keldon_wtext*>(
        keldon_wobject_create(request, "wtext", "running", "@running", nullptr, nullptr));
    // The three widgets are tested together before the first one is used; those that were made are
    // dropped by whostitem_cleanup.
    if (item->start_button == nullptr || item->stop_button == nullptr || item->running_field == nullptr) {
        w->release(w);
        return 0;
    }
    // Not editable concerns the form: the value still changes through set_value when Start or Stop
    // is pressed.
    item->running_field->editable = 0;
    if (!w->add_child(w, item->start_button) || !w->add_child(w, item->stop_button) ||
        !w->add_child(w, item->running_field)) {
        w->release(w);
        return 0;
    }
    return 1;
}

int32_t keldon_whostitem_state_html(keldon_whostitem* item, int secure, int32_t* modified,
                                    std::string* html) noexcept {
    try {
        keldon_httpd* server = keldon_request_server(item->request);
        int32_t code = keldon_console_host_state(server, item->index, secure, modified);
        string& out = *html;
        switch (code) {
            case KELDON_CONSOLE_HOST_ERROR:
            case KELDON_CONSOLE_HOST_NOT_LISTENING:
            case KELDON_CONSOLE_HOST_TLS_UNSHARED: {
                // The state code itself is the index into this table, so the three codes of this
                // case have to be 0, 1 and 2 in the order of the words. A new code needs its own
                // case or a word in the matching place.
                static constexpr const char* kWords[] = {"@error", "@listening_error",
                                                         "@unshared_ssl_context"};
                string url = take(keldon_wobject_url(item));
                out += "<A HREF=\"" + url + "/edit/errors\">" + html_escaped(expanded_text(kWords[code])) +
                       "</A>";
                break;
            }
            case KELDON_CONSOLE_HOST_STOPPED:
                out += html_escaped(expanded_text("@stopped"));
                break;
            case KELDON_CONSOLE_HOST_RUNNING:
                out += html_escaped(expanded_text("@running"));
                break;
            case KELDON_CONSOLE_HOST_WAITING_CERT: {
                string id =
                    keldon::detail::console_text("root/server/host@" + std::to_string(item->index) + "/id");
                // The secure host object has the id that follows the plain one's: with the
                // configured id 10, the plain object is looked up as 10 and the secure one as 11.
                auto number = static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10)) + (secure ? 1 : 0);
                string names;
                if (keldon_host* host = keldon_host_find_by_id(server, number)) {
                    keldon_array* list = keldon_host_get_names(host);
                    for (uint32_t i = 0, n = keldon_array_count(list); i < n; ++i) {
                        // The names are joined by slashes, so "a" and "b" give "a/b", and are
                        // URL-encoded as a whole for the fragment of the link. If no host object
                        // has the id, the fragment stays empty.
                        names += (i > 0 ? "/" : "") +
                                 string(view(static_cast<keldon_string*>(keldon_array_get(list, i))));
                    }
                }
                out += "<A HREF=\"/certificates/zididiz/edit#" + keldon::detail::url_encoded(names) + "\">" +
                       html_escaped(expanded_text("@waiting_for_cert")) + "</A>";
                break;
            }
            default:
                out += html_escaped(expanded_text("@new"));
                break;
        }
        return code;
    } catch (...) {
        // The caller gets an error code instead of an exception; html may already hold a part of
        // the markup.
        return KELDON_CONSOLE_HOST_ERROR;
    }
}

keldon_array* keldon_whostitem_values(keldon_wlistitem* list_item) noexcept {
    auto* item = host_item(list_item);
    list_item->build_children(list_item, nullptr);
    keldon_array* out = keldon::detail::new_string_array();
    if (out == nullptr) {
        return nullptr;
    }
    try {
        kstr first(keldon_console_host_url(item->index, 0));
        kstr second(keldon_console_host_url(item->index, 1));
        string urls(view(first.p));
        if (second.p != nullptr) {
            // A null second URL means that the host has no secure side. With both, the texts "A"
            // and "B" become "A \t+ B".
            urls += " \t+ " + string(view(second.p));
        }
        int32_t modified = 0;
        string s1;
        string state;
        int32_t c1 = keldon_whostitem_state_html(item, 0, &modified, &s1);
        // -1 stands for no secure side, so that the running test below can compare both codes in
        // either case.
        int32_t c2 = -1;
        bool both = false;
        if (second.p != nullptr) {
            string s2;
            c2 = keldon_whostitem_state_html(item, 1, nullptr, &s2);
            // Equal markup is shown once without labels. If the plain side runs and the secure one
            // is stopped, the cell reads "HTTP: ", the first state, a break, "HTTPS: " and the
            // second state.
            if (s1 != s2) {
                state = "HTTP: " + s1 + "<BR/>HTTPS: " + s2;
                both = true;
            } else {
                state = s1;
            }
        } else {
            state = s1;
        }
        // Only the plain side was asked for the change, as the call for the secure side passes
        // null. The note gets its own line when there are two states and follows directly when
        // there is one.
        if (modified) {
            state += (both ? "<BR/>" : "") + html_escaped(expanded_text("(@updated;)"));
        }
        item->running = c1 == KELDON_CONSOLE_HOST_RUNNING || c2 == KELDON_CONSOLE_HOST_RUNNING ? 1 : 0;
        // The URLs are text, escaped when the row is written; the state is markup already.
        keldon::detail::push_text(out, urls);
        keldon::detail::push_text(out, state);
    } catch (...) {
    }
    // After an exception the array comes back as far as it was filled, so a caller can't count on
    // two strings.
    return out;
}
