// wform: the console page with its head, banners, rows, button row and footer; and the
// restart page.
#include "console/forms.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/panes.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/run.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::drop;
using keldon::detail::esc;
using keldon::detail::held;
using keldon::detail::node_attr;
using keldon::detail::put;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// Writes a console form as HTML straight into the response, and ends the server once a restart
// page has been sent. A request first fills the form's fields through parse_input; handle_page
// then chooses between the restart page and render, which calls the head, banners, body and footer
// in that order, each closing elements an earlier one opened. Head, body and footer are function
// pointers set by the factory, so a derived form can replace one and keep the rest. The save flags
// and configuration cursor in keldon_console_state link the two pages: a failed save during a
// restart shows up as a banner on the forms.
constexpr const char* kWformChain[] = {"wform", "wobject"};

// The page's own functions: zelement finds an element by id, showItem shows or hides one
// (remembering its first display style), updateItems shows each conditional pane exactly
// when its fields hold the listed values, after hiding the panes' headers.
constexpr const char* kPageScript =
    "function zelement(id){if(document.getElementById)return document.getElementById(id);"
    "if(document.all)return document.all[id];if(document.layers)return document.layers[id];return null;}\n"
    "var disp=new Array();\n"
    "function showItem(id,shown){var e=zelement(id);if(e==null)return;"
    "if(!(id in disp))disp[id]=e.style.display;e.style.display=shown?disp[id]:\"none\";}\n"
    "function updateItems(items){var i,j;for(i=0;i<items.length;i+=2)showItem(items[i]+\"_QHeader\",false);"
    "for(i=0;i<items.length;i+=2){var ok=true,f=items[i+1];for(j=0;j<f.length;j+=2){var e=zelement(f[j]);"
    "if(e!=null&&e.value!=f[j+1])ok=false;}showItem(items[i],ok);}}\n";

void expanded(keldon_wobject* w, const char* expression) {
    keldon_wobject_expanded_write(w->request, expression);
}

// The blanks at both ends let the attribute be written directly after a tag name or another
// attribute.
const char* direction(const keldon_wobject* w) {
    return w->rtl ? " DIR='RTL' " : " DIR='LTR' ";
}

// The enclosing forms of a widget, the outermost first, up to and including the widget
// itself when it is a form.
std::vector<keldon_wobject*> forms_down_to(keldon_wobject* w) {
    // The walk goes from the widget up to the root, so inserting at the front turns the order
    // round. The vector can throw when memory runs out, which is why the noexcept callers wrap
    // this in a try block.
    std::vector<keldon_wobject*> out;
    for (keldon_wobject* x = w; x != nullptr; x = x->parent) {
        if (x->isa(x, "wform")) {
            out.insert(out.begin(), x);
        }
    }
    return out;
}

void write_link(keldon_wobject* w, keldon_wobject* target) {
    kstr url(keldon_wobject_url(target));
    put(w, "<A HREF=\"");
    // A target with an empty URL is linked as "/", because an empty HREF would point back to the
    // current page.
    keldon_wobject_escaped_write(w->request,
                                 keldon_string_length(url.p) == 0 ? "/" : keldon_string_cstr(url.p));
    put(w, "\">");
    esc(w, target->caption);
    put(w, "</A>");
}

void wform_render_head(keldon_wform* form) noexcept {
    keldon_wobject* w = form;
    keldon_request* r = w->request;
    // The children have to exist before the pane map and the onload statements are gathered from
    // the tree further down.
    w->build_children(w, nullptr);
    const char* reload = node_attr(w->node, "reload_every");
    // A missing, non-numeric or negative reload_every gives no automatic reload. With "30" the
    // page asks the browser to load its own path again every 30 seconds; "abc" parses as 0 and
    // passes a null target.
    int32_t seconds = reload != nullptr ? static_cast<int32_t>(std::strtol(reload, nullptr, 10)) : 0;
    kstr decoded(keldon_request_decoded_path(r));
    keldon_console_page_head(w, seconds > 0 ? keldon_string_cstr(decoded.p) : nullptr, seconds);
    put(w, "<TITLE>");
    esc(w, w->caption);
    put(w, "</TITLE><LINK REL=\"StyleSheet\" HREF=\"/2.16.20.1/rsrc/console.css\" TYPE=\"text/css\">");
    // The script is started afresh for this drawing, so text left from an earlier one is released
    // rather than appended to.
    drop(w->script);
    w->script = keldon_string_create(kPageScript);
    try {
        // update() shows the rows of the chosen panes (the pane map: row id, then pairs of
        // switcher id and key); the widgets' onload statements follow it.
        string update = "function update(){updateItems([";
        uint32_t entries = 0;
        keldon_wobject_js_pane_paths(w, &update, &entries);
        update += "]);}\n";
        keldon_string_append(w->script, update.c_str());
        string statements;
        keldon_wobject_js_collect_scripts(w, &statements);
        // The pane update comes first, then the statements of the widgets. If they collected
        // "a()", the body gets onload="update();a()"; with nothing collected it gets
        // onload="update()". This must be added before the body attributes are written below.
        string onload = "onload=\"update()" + (statements.empty() ? string() : ";" + statements) + "\"";
        keldon_wobject_add_body_attribute(w, onload.c_str());
    } catch (...) {
    }
    int32_t open = 0;
    keldon_wobject_write_scripts(w, &open);
    // The script writer reports through this flag whether it left a script element open; it has to
    // be closed before the head ends.
    if (open) {
        put(w, "\n//--></SCRIPT>");
    }
    put(w, "</HEAD><BODY ");
    put(w, direction(w));
    put(w, "  ");
    put(w, keldon_string_cstr(w->body_attributes));
    // The form posts back to the path it was requested from, and the hidden field that follows
    // sends the console's form token along with the fields.
    put(w, "><FORM ID=\"main\" METHOD=POST ACTION=\"");
    esc(w, decoded.p);
    put(w, "\"");
    put(w, direction(w));
    put(w, "><HEADER><nav CLASS=\"cd-primary-nav\"><INPUT TYPE=\"HIDDEN\" NAME=\"$$gumuj\" VALUE=\"");
    keldon_wobject_escaped_write(r, keldon_console_state.form_token.c_str());
    put(w,
        "\"><INPUT ID=\"menu\" TYPE=\"checkbox\"><LABEL FOR=\"menu\" TABINDEX=\"0\"><SPAN "
        "CLASS=\"cd-menu-icon\"></SPAN></LABEL><H2");
    put(w, direction(w));
    put(w, ">");
    esc(w, w->caption);
    put(w, "</H2><DIV CLASS=\"menu\"><OL CLASS=\"wform_location\" ");
    put(w, direction(w));
    put(w, ">");
    // The trail of enclosing forms stays empty if building it runs out of memory; the page is
    // still written, just without its location entries. Enclosing forms become links, while the
    // current one, which comes last, is plain text.
    std::vector<keldon_wobject*> forms;
    try {
        forms = forms_down_to(w);
    } catch (...) {
    }
    for (keldon_wobject* f : forms) {
        put(w, "<LI>");
        if (f != w) {
            write_link(w, f);
        } else {
            esc(w, f->caption);
        }
        put(w, "</LI>");
    }
    put(w, "</OL><DIV CLASS=\"wform_help_bar\"><A HREF=\"");
    kstr help(keldon_wobject_help_url(w));
    keldon_wobject_escaped_write(
        r, help.p != nullptr ? keldon_string_cstr(help.p) : "/2.16.20.1/doc/index.html");
    put(w, "\" TARGET=\"VIRIVU\">");
    expanded(w, "@help");
    put(w,
        "</A></DIV></DIV></NAV></HEADER><MAIN><DIV CLASS=\"wform_form\" SPELLCHECK=\"false\">"
        "<DIV CLASS=\"wform_form_wo_help\">");
}

void wform_render_footer(keldon_wform* form) noexcept {
    keldon_wobject* w = form;
    // The DIV closed here is the outer of the two that the head opened inside MAIN;
    // keldon_wform_render has already closed the inner one. A replacement head or footer has to
    // keep this balance.
    put(w, "</DIV></MAIN></FORM><FOOTER ID=\"copyright\">Keldon Web Server Q5 ");
    put(w, KELDON_VERSION);
    put(w, " &copy; Morvel - <A HREF=\"");
    kstr qs(keldon_lang_expand("@_qs_version_", nullptr));
    string site = string("http://") + KELDON_SITE_HOST + "/?";
    // The expanded version text is written right after the "/?" of the site address, so it forms
    // the query of the link.
    keldon_wobject_escaped_write(w->request, site.c_str());
    esc(w, qs.p);
    put(w, "\" TARGET=\"_blank\">");
    put(w, KELDON_SITE_HOST);
    put(w,
        "</A></FOOTER><SCRIPT TYPE=\"text/javascript\" SRC=\"/2.16.20.1/rsrc/console.js\"></SCRIPT>"
        "</BODY></HTML>");
}

bool editable_child(keldon_wobject* w) {
    // Looks at direct children only; the banner code calls it for one level after another.
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        if (child_at(w, i)->editable) {
            return true;
        }
    }
    return false;
}

void error_box(keldon_wobject* w) {
    // Leaves the DIV and the SPAN open: the caller writes the message and then closes both.
    put(w, "<DIV CLASS=\"wform_error\"><IMG SRC=\"/2.16.20.1/rsrc/error.gif\"><SPAN>");
}

// The banners between the head and the rows.
void render_banners(keldon_wform* form) {
    keldon_wobject* w = form;
    // The banners have a priority: a field error hides the other ones, a failed save hides the
    // "changed" notice and the ACME banner, and those last two can appear together.
    kstr message(w->find_error(w));
    if (message.p != nullptr) {
        error_box(w);
        // The widget comes with a reference that is given back after its last use below. Without a
        // widget the message is shown alone, with no field name.
        keldon_wobject* e = keldon_wobject_find_error_widget(w);
        if (e != nullptr) {
            expanded(w, "@error_in_1");
            put(w, "<B><BDI>");
            esc(w, e->caption);
            put(w, "</BDI></B>");
            keldon_wobject* f = keldon_wobject_ancestor(e, "wform");
            // The faulty field can belong to a form nested below this one, whose page shows the
            // field. The link carries "validate", the variable that a form's parse_input looks
            // for, so that the error is found again there.
            if (f != nullptr && f != w) {
                kstr url(keldon_wobject_url(f));
                put(w, " in <A HREF=\"");
                esc(w, url.p);
                put(w, "?validate\">");
                bool first = true;
                for (keldon_wobject* x : forms_down_to(f)) {
                    bool below = false;
                    // Keeps the forms that lie strictly below the current one, as the reader
                    // already knows where he is. On form A, an error in A, B, C is shown as "B ::
                    // C".
                    for (keldon_wobject* y = x->parent; y != nullptr; y = y->parent) {
                        below = below || y == w;
                    }
                    if (!below) {
                        continue;
                    }
                    if (!first) {
                        put(w, " :: ");
                    }
                    esc(w, x->caption);
                    first = false;
                }
                put(w, "</A>");
            }
            expanded(w, "@error_in_2");
            put(w, ": ");
            esc(w, message.p);
            if (keldon_string_length(e->error_detail) > 0) {
                // A preformatted block keeps the line breaks of the detail text.
                put(w, "<BR/><PRE>");
                esc(w, e->error_detail);
                put(w, "</PRE>");
            }
            e->release(e);
        } else {
            esc(w, message.p);
        }
        put(w, "</SPAN></DIV>");
        return;
    }
    if (keldon_console_state.last_save_ok.load() == 0) {
        error_box(w);
        keldon_wobject_escaped_write(w->request, KELDON_MSG_CONSOLE_SAVE_BANNER);
        put(w, "</SPAN></DIV>");
        return;
    }
    if (keldon_console_state.cursor.changed.load() != 0) {
        put(w, "<DIV CLASS=\"wform_info\"><IMG SRC=\"/2.16.20.1/rsrc/info.gif\"><SPAN>");
        expanded(w, "@the_configuration_has_changed");
        bool editable = false;
        // Checks the form and then its ancestors for an editable direct child. If one is found,
        // the text asks for validation and restart; otherwise the restart button itself is drawn
        // inside the sentence.
        for (keldon_wobject* x = w; x != nullptr && !editable; x = x->parent) {
            editable = editable_child(x);
        }
        if (form->restart_button != nullptr && !editable) {
            expanded(w, " @press_restart_to_apply_modifications_1");
            form->restart_button->render(form->restart_button);
            expanded(w, "@press_restart_to_apply_modifications_2");
        } else {
            expanded(w, " @validate_and_restart_to_apply_modifications");
        }
        put(w, "</SPAN></DIV>");
    }
    keldon_wform_acme_banner(form);
}

void wform_render_body(keldon_wform* form) noexcept {
    keldon_wform_render_buttons(form);
}

}  // namespace

// ---- wform --------------------------------------------------------------------------------

void keldon_wform_factory(keldon_wobject* w) noexcept {
    // The base setup runs first so that the assignments below replace its functions; called later,
    // it could overwrite them.
    keldon_wobject_factory(w);
    w->init = keldon_wform_init;
    w->cleanup = keldon_wform_cleanup;
    w->render = keldon_wform_render;
    w->handle_page = keldon_wform_handle_page;
    w->parse_input = [](keldon_wobject* x, const keldon_strmap* variables) noexcept -> int {
        // The children take their posted values before validation, so the check sees the new
        // input. The result tells whether input was taken and does not depend on whether
        // validation passed.
        int took = keldon::detail::parse_children(x, variables);
        if (keldon_strmap_find(variables, "validate", 0, 1) >= 0) {
            x->validate(x);
        }
        return took;
    };
    w->build_children = keldon_wform_build_children;
    w->isa = keldon_wisa<kWformChain>;
    auto* f = keldon_wcast<keldon_wform>(w);
    f->render_head = wform_render_head;
    f->render_body = wform_render_body;
    f->render_footer = wform_render_footer;
}

int keldon_wform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept {
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* f = keldon_wcast<keldon_wform>(w);
    // Cleared before the steps that can fail, so that cleanup finds a null pointer and not an
    // undefined one.
    f->retpath = nullptr;
    f->restart_button = static_cast<keldon_wbutton*>(
        keldon_wobject_create(request, "wbutton", "restart", "@restart", nullptr, nullptr));
    // When the button cannot be created or added, the form is released here, so the caller must
    // not go on using it after a 0.
    if (f->restart_button == nullptr || !w->add_child(w, f->restart_button)) {
        w->release(w);
        return 0;
    }
    return 1;
}

void keldon_wform_cleanup(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wform>(w);
    drop(f->retpath);
    // The form holds its own reference to the button besides its place among the children, and
    // gives it back before the base cleanup. The pointer is null when init could not create the
    // button.
    if (f->restart_button != nullptr) {
        f->restart_button->release(f->restart_button);
        f->restart_button = nullptr;
    }
    keldon_wobject_cleanup(w);
}

void keldon_wform_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept {
    auto* f = keldon_wcast<keldon_wform>(w);
    // The attribute is read on the first build only, hence the test comes before the base build.
    // Later calls keep the stored path.
    if (!w->built && w->node != nullptr) {
        if (const char* retpath = node_attr(w->node, "retpath")) {
            keldon::detail::set_text(f->retpath, retpath);
        }
    }
    keldon_wobject_build_children(w, args);
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wobject* c = child_at(w, i);
        // A child that is itself a wform comes through this same function, so the forms nested
        // below are built as well.
        c->build_children(c, nullptr);
    }
}

int keldon_wform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wform>(w);
    // The pressed flag is set while posted variables are parsed, so parsing has to come before
    // this call.
    if (f->restart_button != nullptr && f->restart_button->pressed) {
        w->restart_page(w);
        return 1;
    }
    w->render(w);
    return 1;
}

void keldon_wform_render(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wform>(w);
    f->render_head(f);
    try {
        render_banners(f);
    } catch (...) {
    }
    f->render_body(f);
    // Closes the inner DIV opened by the head, even when the banners were cut short by an
    // exception.
    put(w, "</DIV>");
    f->render_footer(f);
}

void keldon_wform_render_items(keldon_wform* form, keldon_wobject* w, int32_t* frame) noexcept {
    keldon_wobject* e = keldon_wobject_find_error_widget(form);
    bool is_error = e == w;
    if (e != nullptr) {
        // Only the address was needed for the comparison, so the reference can go at once. The
        // error style then applies to all items of the widget.
        e->release(e);
    }
    // Nested forms have pages of their own, and buttons without a content column are drawn later
    // in the button row.
    if (w->isa(w, "wform") || (w->isa(w, "wbutton") && w->render_content == nullptr)) {
        return;
    }
    for (uint32_t i = 0;; ++i) {
        keldon_wobject* item = w->form_item(w, i);
        if (item == nullptr) {
            break;
        }
        if (item->isa(item, "wform") || (item->isa(item, "wbutton") && w->render_content == nullptr)) {
            continue;
        }
        // Items with a label and a content share one frame as long as they follow each other;
        // another item closes the frame and stands alone. For labelled, labelled, single,
        // labelled, the frame opens at the first, closes before the third and opens again at the
        // fourth.
        if (item->render_label != nullptr && item->render_content != nullptr) {
            if (!*frame) {
                put(w, "<DIV CLASS=\"wform_frame\">");
            }
            put(w, "<DIV ");
            keldon_wobject_write_id_attr(item, nullptr, "Pane");
            put(w, ">");
            put(w, is_error ? "<DIV CLASS=\"wform_item_name_error\"" : "<DIV CLASS=\"wform_item_name\"");
            put(w, ">");
            item->render_label(item);
            put(w, "</DIV>");
            put(w,
                is_error ? "<DIV CLASS=\"wform_item_content_error\">" : "<DIV CLASS=\"wform_item_content\">");
            item->render_content(item);
            put(w, "</DIV></DIV>");
            *frame = 1;
        } else {
            if (*frame) {
                put(w, "</DIV>");
            }
            put(w,
                is_error ? "<DIV CLASS=\"wform_item_single_error\" " : "<DIV CLASS=\"wform_item_single\" ");
            keldon_wobject_write_id_attr(item, nullptr, "Pane");
            put(w, ">");
            item->render(item);
            put(w, "</DIV>");
            *frame = 0;
        }
    }
}

void keldon_wform_render_body(keldon_wform* form, keldon_wobject* w, keldon_array* widgets) noexcept {
    // The frame state runs across the widgets, so rows of neighbouring widgets can share a frame.
    // The last one may still be open after the loop and is closed here, as the item routine cannot
    // know that nothing follows.
    int32_t frame = 0;
    if (w != nullptr) {
        keldon_wform_render_items(form, w, &frame);
    }
    for (uint32_t i = 0, n = keldon_array_count(widgets); i < n; ++i) {
        keldon_wform_render_items(form, static_cast<keldon_wobject*>(keldon_array_get(widgets, i)), &frame);
    }
    if (frame) {
        put(form, "</DIV>");
    }
}

void keldon_wform_render_buttons(keldon_wform* form) noexcept {
    keldon_wobject* w = form;
    int32_t frame = 0;
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wform_render_items(form, child_at(w, i), &frame);
    }
    if (frame) {
        put(w, "</DIV>");
    }
    put(w, "<DIV CLASS=\"wform_buttons\">");
    // A second pass over the same children draws the buttons the first one skipped. The form's own
    // restart button is left out because the banner draws it.
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wobject* c = child_at(w, i);
        if (c->isa(c, "wbutton") && c->render_content == nullptr && c != form->restart_button) {
            c->render(c);
            put(w, "&nbsp;");
        }
    }
    put(w, "</DIV>");
}

// ---- the restart page -------------------------------------------------------------------------

int32_t keldon_console_restart_delay(int32_t startup_seconds) noexcept {
    // Startup times below 3 seconds count as 3. The delay is about one and a half times the
    // startup time plus a margin, in whole numbers: 0 gives (9 + 3) / 2 + 10 = 16, and 10 gives 33
    // / 2 + 10 = 26.
    int32_t t = startup_seconds < 3 ? 3 : startup_seconds;
    return (3 * t + 3) / 2 + 10;
}

void keldon_console_restart_page(keldon_wobject* w) noexcept {
    keldon_request* r = w->request;
    keldon_conf_cursor* cursor = &keldon_console_state.cursor;
    // What the page promises is a restart with the changes: when they cannot be saved the
    // server keeps running with them still pending, and the page says why.
    if (keldon_conf_is_modified(cursor) && !keldon_conf_save(cursor)) {
        // The exchange lets only the first of several failed attempts write to the log; the flag
        // is cleared again after a successful pass.
        if (!keldon_console_state.save_error_reported.exchange(1)) {
            keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
            keldon_conf_report(cursor, KELDON_SEVERITY_ERROR, KELDON_MSG_CONSOLE_SAVE);
        }
        // Must be set before rendering, since the banner code reads it to show the save failure.
        keldon_console_state.last_save_ok.store(0);
        if (w->isa(w, "wform")) {
            w->render(w);
        }
        return;
    }
    keldon_response_disable_keepalive(r);
    string url = "/";
    kstr host(keldon_request_host_name(r));
    if (keldon_string_length(host.p) > 0) {
        kstr port(keldon_conf_get_string_at(cursor, "root/console/port", nullptr));
        kstr certificate(keldon_conf_get_string_at(cursor, "root/console/certificate", nullptr));
        url = string(keldon_string_length(certificate.p) > 0 ? "https://" : "http://") +
              keldon_string_cstr(host.p) + ":" + (port.p != nullptr ? keldon_string_cstr(port.p) : "9999") +
              "/";
    }
    // The browser loads the new address after the delay, which leaves the server time to stop and
    // start.
    keldon_console_page_head(w, url.c_str(),
                             keldon_console_restart_delay(keldon_server_state.startup_seconds));
    int32_t rtl = 0;
    kstr message(keldon_lang_expand("@restart_message", &rtl));
    put(w, "<TITLE>");
    esc(w, message.p);
    put(w, "</TITLE></HEAD><BODY DIR=\"");
    put(w, rtl ? "RTL" : "LTR");
    put(w, "\"><CENTER>");
    esc(w, message.p);
    put(w, "</CENTER></BODY></HTML>");
    // The response is completed before the stop is requested, so that the browser has the page
    // that brings it back.
    keldon_response_finish(r);
    keldon_console_state.last_save_ok.store(1);
    keldon_console_state.save_error_reported.store(0);
    keldon_console_apply_ipcontrol(cursor, r);
    if (keldon_httpd* server = keldon_request_server(r)) {
        keldon_httpd_stop_after(server, 1000);
    }
}
