// wautoform, the standard editing page with OK and Cancel, and wlistitemautoform, the
// edit form of a list item that refuses a key another item already uses.
#include <strings.h>

#include <cstring>
#include <string>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "console/lists.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/helpers.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::held;
using keldon::detail::node_attr;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// Runs an editing form from creation to save. Init adds OK and Cancel buttons, building the
// children applies the form node's attributes, which may remove a button or change the return
// path, and page handling lets the fields act first, then saves on a valid OK or leaves on Cancel.
// A newly created element also gets the node's init values, written after the save because their
// conditions read stored configuration. The list item form reuses all this and replaces the
// validation, adding a search of the enclosing list for a field with an equal key value.
constexpr const char* kWautoformChain[] = {"wautoform", "wform", "wobject"};
constexpr const char* kWlistitemautoformChain[] = {"wlistitemautoform", "wautoform", "wform", "wobject"};

// Takes the pointer by reference so that the form's member is cleared too. The form holds its own
// reference besides the parent's, hence both calls; a button already dropped is skipped, so a
// second drop does nothing.
void drop_button(keldon_wautoform* form, keldon_wbutton*& button) {
    if (button == nullptr) {
        return;
    }
    form->remove_child(form, button);
    button->release(button);
    button = nullptr;
}

void drop_cancel(keldon_wautoform* form) noexcept {
    drop_button(form, form->cancel_button);
}

void drop_ok(keldon_wautoform* form) noexcept {
    drop_button(form, form->ok_button);
}

void go_back(keldon_wobject* w) {
    auto* f = keldon_wcast<keldon_wform>(w);
    w->redirect(w, keldon_string_cstr(f->retpath), nullptr);
}

}  // namespace

// Releases the form's own references to the buttons; one dropped earlier is null here.
void keldon_wautoform_cleanup(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    if (f->ok_button != nullptr) {
        f->ok_button->release(f->ok_button);
        f->ok_button = nullptr;
    }
    if (f->cancel_button != nullptr) {
        f->cancel_button->release(f->cancel_button);
        f->cancel_button = nullptr;
    }
    keldon_wform_cleanup(w);
}

void keldon_wautoform_factory(keldon_wobject* w) noexcept {
    keldon_wform_factory(w);
    w->init = keldon_wautoform_init;
    w->cleanup = keldon_wautoform_cleanup;
    w->handle_page = keldon_wautoform_handle_page;
    w->validate = keldon_wobject_validate;
    w->build_children = keldon_wautoform_build_children;
    w->isa = keldon_wisa<kWautoformChain>;
    auto* f = keldon_wcast<keldon_wautoform>(w);
    // Called through the form, so a form built on this one can put its own functions here.
    f->drop_cancel = drop_cancel;
    f->drop_ok = drop_ok;
}

void keldon_wlistitemautoform_factory(keldon_wobject* w) noexcept {
    // The base factory comes first: it sets validate and isa itself and would undo the lines
    // below.
    keldon_wautoform_factory(w);
    w->validate = keldon_wlistitemautoform_validate;
    w->isa = keldon_wisa<kWlistitemautoformChain>;
    w->help_anchor = 0;
}

int keldon_wautoform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept {
    if (!keldon_wform_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* f = keldon_wcast<keldon_wautoform>(w);
    // Cleared before any creation can fail, so that cleanup finds either null or a live button.
    f->ok_button = nullptr;
    f->cancel_button = nullptr;
    // The OK button's name carries the form token: only a form this process drew can
    // press it.
    string ok_name = keldon_console_state.form_token + "bok";
    f->ok_button = static_cast<keldon_wbutton*>(
        keldon_wobject_create(request, "wbutton", ok_name.c_str(), "@ok", nullptr, nullptr));
    f->cancel_button = static_cast<keldon_wbutton*>(
        keldon_wobject_create(request, "wbutton", "bcancel", "@cancel", nullptr, nullptr));
    if (f->ok_button == nullptr || f->cancel_button == nullptr || !w->add_child(w, f->ok_button) ||
        !w->add_child(w, f->cancel_button)) {
        // Releasing w on failure means a caller given 0 must not use or release it again.
        w->release(w);
        return 0;
    }
    // The default return path; a retpath attribute replaces it when the children are built.
    keldon::detail::set_text(f->retpath, "/..");
    f->restart = 0;
    f->is_new = 0;
    return 1;
}

void keldon_wautoform_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    keldon_wobject_build_children(w, args);
    if (w->node != nullptr) {
        f->restart = keldon::detail::node_attr_is_nocase(w->node, "restart", "yes") ? 1 : 0;
        if (keldon::detail::node_attr_is_nocase(w->node, "b_cancel", "no")) {
            f->drop_cancel(f);
        }
        if (keldon::detail::node_attr_is_nocase(w->node, "b_ok", "no")) {
            f->drop_ok(f);
        }
        if (const char* retpath = node_attr(w->node, "retpath")) {
            keldon::detail::set_text(f->retpath, retpath);
        }
    }
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        c->build_children(c, nullptr);
        if (!c->cancellable) {
            f->drop_cancel(f);
        }
    }
}

int keldon_wautoform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        // A field that handles the request itself gets the page drawn again with nothing saved by
        // this form. Nested forms are passed over here.
        if (!c->isa(c, "wform") && c->handle_page(c)) {
            w->render(w);
            return 1;
        }
    }
    // OK can have been dropped, hence the null test. If validation fails, control goes on past the
    // Cancel test to keldon_wform_handle_page without saving.
    if (f->ok_button != nullptr && f->ok_button->pressed && w->validate(w)) {
        // Must come before save_children, since saving creates the element and a new one would
        // then look like an edit.
        f->is_new = w->conf_exists(w, nullptr) ? 0 : 1;
        w->save_children(w);
        w->session_clear(w);
        if (f->is_new) {
            keldon_wautoform_apply_init_values(f);
        }
        if (f->restart) {
            w->restart_page(w);
            return 1;
        }
        go_back(w);
        return 1;
    }
    if (f->cancel_button != nullptr && f->cancel_button->pressed) {
        w->session_clear(w);
        go_back(w);
        return 1;
    }
    return keldon_wform_handle_page(w);
}

void keldon_wautoform_apply_init_values(keldon_wautoform* form) noexcept {
    keldon_wobject* w = form;
    try {
        // The text is copied before the temporary holder releases the path at the end of the
        // statement.
        string base = string(view(held<keldon_string>(w->dpath(w)).p));
        keldon_conf_cursor* cursor = &keldon_console_state.cursor;
        keldon::detail::each_node_child(w->node, "init", [&](const keldon_xmlnode* init) {
            if (!keldon_console_system_condition(node_attr(init, "system"))) {
                return;
            }
            const char* when = node_attr(init, "if");
            const char* eq = node_attr(init, "eq");
            const char* geq = node_attr(init, "geq");
            bool holds = true;
            // Without an if, or with neither eq nor geq beside it, holds stays true; with both, eq
            // decides. For if="a" and eq="b" the value is written when a, below the element's
            // path, contains exactly b.
            if (when != nullptr && (eq != nullptr || geq != nullptr)) {
                string text = keldon::detail::conf_value(cursor, base + "/" + when);
                // Strings, compared byte by byte: "10.0" is less than "2.0".
                holds = eq != nullptr ? text == eq : text.compare(geq) >= 0;
            }
            const char* dpath = node_attr(init, "dpath");
            const char* value = node_attr(init, "value");
            if (holds && dpath != nullptr && value != nullptr) {
                bool quiet = keldon::detail::node_attr_is_nocase(init, "na", "no");
                keldon_conf_set_string(cursor, (base + "/" + dpath).c_str(), value, 0, quiet ? 0 : 1);
            }
        });
    } catch (...) {
    }
}

int keldon_wlistitemautoform_validate(keldon_wobject* w) noexcept {
    if (!keldon_wobject_validate(w)) {
        return 0;
    }
    // Outside a list there is nothing to clash with, so the ordinary validation is enough.
    if (w->parent == nullptr || w->parent->parent == nullptr || w->node == nullptr) {
        return 1;
    }
    keldon_wobject* list = keldon_wobject_ancestor(w, "wlist");
    if (list == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* f = child_at(w, i);
        const char* listkey = node_attr(f->node, "listkey");
        if (listkey == nullptr || std::strcmp(listkey, "yes") != 0) {
            continue;
        }
        kstr v(f->value(f));
        if (v.p == nullptr) {
            continue;
        }
        for (uint32_t j = 0; j < child_count(list); ++j) {
            keldon_wobject* item = child_at(list, j);
            if (!item->isa(item, "wlistitem")) {
                continue;
            }
            auto* li = keldon_wcast<keldon_wlistitem>(item);
            // The new item has no stored element: nothing of it can clash, not even the
            // defaults its fields show.
            if (li->is_new && li->edit_form != w) {
                continue;
            }
            // An item's edit form and fields may not exist until it is built.
            item->build_children(item, nullptr);
            keldon_wobject* form = li->edit_form;
            if (form == nullptr) {
                continue;
            }
            for (uint32_t k = 0; k < child_count(form); ++k) {
                keldon_wobject* g = child_at(form, k);
                // The list also contains the item being edited, so the field would otherwise find
                // its own value and be refused.
                if (g == f) {
                    continue;
                }
                // Fields correspond if they share the definition node or, failing that, the name.
                // If key a exists, changing b to a is refused on that field and the search ends.
                bool same = (g->node != nullptr && g->node == f->node) || view(g->name) == view(f->name);
                if (same && g->value_equals(g, keldon_string_cstr(v.p))) {
                    f->set_error(f, "@duplicated_item");
                    return 0;
                }
            }
        }
    }
    return 1;
}
