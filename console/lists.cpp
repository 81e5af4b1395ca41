// Lists of repeated configuration elements and their items, string lists, the delete
// form of an item, and the single-edit button that opens a sub-form.
#include "console/lists.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "server/helpers.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::drop;
using keldon::detail::drop_widget;
using keldon::detail::esc;
using keldon::detail::held;
using keldon::detail::literal_expression;
using keldon::detail::make_string;
using keldon::detail::node_attr;
using keldon::detail::node_child;
using keldon::detail::put;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;
using karray = held<keldon_array>;

namespace {

// Each chain names the class itself first and then its bases, and the factories pass it to
// keldon_wisa. Because "wlist" also stands in the chain of wstringlist, parent_list and other isa
// tests accept the derived class; a base left out here would make those tests fail.
constexpr const char* kWlistChain[] = {"wlist", "wobject"};
constexpr const char* kWstringlistChain[] = {"wstringlist", "wlist", "wobject"};
constexpr const char* kWlistitemChain[] = {"wlistitem", "wobject"};
constexpr const char* kWstringlistitemChain[] = {"wstringlistitem", "wlistitem", "wobject"};
constexpr const char* kWdellistitemformChain[] = {"wdellistitemform", "wautoform", "wform", "wobject"};
constexpr const char* kWsingleeditChain[] = {"wsingleedit", "wbutton", "wobject"};

constexpr const char* kImageEdit = "/2.16.20.1/rsrc/edit.gif";
constexpr const char* kImageDelete = "/2.16.20.1/rsrc/delete.gif";
constexpr const char* kImageUp = "/2.16.20.1/rsrc/up.gif";
constexpr const char* kImageDown = "/2.16.20.1/rsrc/down.gif";
constexpr const char* kImageFirst = "/2.16.20.1/rsrc/first.gif";
constexpr const char* kImageLast = "/2.16.20.1/rsrc/last.gif";

// The array is given keldon_object_release for its entries, so it owns the strings put in and lets
// them go with itself. The array of action buttons further down is made without it, since it only
// borrows.
keldon_array* string_array() {
    return keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
}

// The caller owns the returned button, which may be null. A null image leaves the button without
// one, as the Add button of a list has it.
keldon_wbutton* new_button(keldon_wobject* owner, const string& name, const char* caption,
                           const char* image) {
    auto* b = static_cast<keldon_wbutton*>(
        keldon_wobject_create(owner->request, "wbutton", name.c_str(), caption, nullptr, nullptr));
    if (b != nullptr && image != nullptr) {
        keldon_wbutton_set_image(b, image);
    }
    return b;
}

// Creates a button and adopts it; the field keeps the creation reference. False when it
// could not be made or adopted.
bool add_button(keldon_wobject* owner, keldon_wbutton** field, const string& name, const char* caption,
                const char* image) {
    *field = new_button(owner, name, caption, image);
    // The field is filled before the adoption is tried, so a button that could not be adopted
    // still has an owner: the cleanup of the widget drops it through the field.
    return *field != nullptr && owner->add_child(owner, *field);
}

// The return path of a form the widget made (nothing for a class that is no form).
void set_retpath(keldon_wobject* w, const char* text) {
    // The class of the widget can come from an editclass or delclass attribute, so it need not be
    // a form. The test must come before the cast, which reaches for a field only a wform has.
    if (w->isa(w, "wform")) {
        keldon::detail::set_text(keldon_wcast<keldon_wform>(w)->retpath, text);
    }
}

// Gives a borrowed pointer, or null when the item has no parent or one that is no list. Callers
// have to treat null as a case of its own: no move buttons, and the first value as the name.
keldon_wlist* parent_list(keldon_wlistitem* item) {
    keldon_wobject* p = item->parent;
    return p != nullptr && p->isa(p, "wlist") ? keldon_wcast<keldon_wlist>(p) : nullptr;
}

// The children of a list that are rows: neither its Add button nor its new item.
template <class F>
void each_row(keldon_wlist* list, F f) {
    // The walk goes in child order and cannot be stopped from inside. A caller that wants just one
    // row keeps its own mark, as first_row_or_new and wlist_handle_page do.
    for (uint32_t i = 0; i < child_count(list); ++i) {
        keldon_wobject* c = child_at(list, i);
        if (c != list->add_button && c != list->new_item && c->isa(c, "wlistitem")) {
            f(keldon_wcast<keldon_wlistitem>(c));
        }
    }
}

// Column captions come from an item's edit form, so the table needs some item even when it has no
// rows; the new item then stands in. The result is null when that one could not be created either.
keldon_wlistitem* first_row_or_new(keldon_wlist* list) {
    keldon_wlistitem* first = nullptr;
    each_row(list, [&](keldon_wlistitem* item) {
        if (first == nullptr) {
            first = item;
        }
    });
    return first != nullptr ? first : list->new_item;
}

// One entry per listable field of the item's edit form (values or captions), not escaped.
template <class F>
keldon_array* collect_columns(keldon_wlistitem* item, F collect) {
    keldon_array* out = string_array();
    // Two stages are needed: building the item makes its edit form, and building the form makes
    // the fields asked below. During the item's own build this call returns at once, as its built
    // mark is already set.
    item->build_children(item, nullptr);
    keldon_wobject* form = item->edit_form;
    // An item without a form gives an empty array, while a failed allocation gives null.
    if (out == nullptr || form == nullptr) {
        return out;
    }
    form->build_children(form, nullptr);
    for (uint32_t i = 0; i < child_count(form); ++i) {
        collect(child_at(form, i), out);
    }
    return out;
}

int32_t columns_of(keldon_wlistitem* item) {
    if (item == nullptr) {
        return 0;
    }
    // The captions are fetched before the actions are counted because that call builds the item,
    // and only then do its move buttons exist. Three captions with edit and delete make 5 columns;
    // with both move buttons they make 7.
    karray captions(item->captions(item));
    return static_cast<int32_t>(keldon_array_count(captions.p)) + item->action_count(item);
}

// ---- wlist --------------------------------------------------------------------------------

int wlist_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
               const char* dpath) noexcept {
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* l = keldon_wcast<keldon_wlist>(w);
    // The pointer fields must be null before the Add button is made, since the failure path below
    // releases the widget and wlist_cleanup drops whatever these fields hold.
    l->readonly = 0;
    l->add_button = nullptr;
    l->new_item = nullptr;
    l->itemclass = nullptr;
    l->single = nullptr;
    l->topname = 0;
    l->ordered = 0;
    l->last_index = 0;
    l->humanidindex = 0;
    w->cancellable = 0;
    // The content of a list is its whole table. The slot is read from the widget rather than
    // naming wlist_render, so a class that has put in its own render gets that one;
    // keldon_wlist_build_children takes the value away again for topname lists.
    w->render_content = w->render;
    if (!add_button(w, &l->add_button, string(view(w->name)) + ".badd", "@add", nullptr)) {
        w->release(w);
        return 0;
    }
    return 1;
}

void wlist_cleanup(keldon_wobject* w) noexcept {
    auto* l = keldon_wcast<keldon_wlist>(w);
    drop_widget(l->add_button);
    drop_widget(l->new_item);
    drop(l->single);
    drop(l->itemclass);
    keldon_wobject_cleanup(w);
}

// Asks the configuration for the lowest free index instead of reading new_item. With S@0 and S@1
// present the loop stops at S@2 and redirects to "/S@2" with "/edit", the page of the item that
// the build made for the same index.
int wlist_add_item(keldon_wlist* list) noexcept {
    keldon_wobject* w = list;
    string single(view(list->single));
    for (uint32_t n = 0;; ++n) {
        string sub = single + "@" + std::to_string(n);
        if (!w->conf_exists(w, sub.c_str())) {
            string suffix = "/" + sub;
            w->redirect(w, suffix.c_str(), "/edit");
            return 1;
        }
    }
}

int wlist_handle_page(keldon_wobject* w) noexcept {
    auto* l = keldon_wcast<keldon_wlist>(w);
    w->build_children(w, nullptr);
    int handled = 0;
    // Once a row has handled the page, the mark keeps the remaining rows from being asked, so one
    // request leads to one action. The new item is not among the rows, and the Add button is
    // looked at only when no row took the request.
    each_row(l, [&](keldon_wlistitem* item) {
        if (!handled && item->handle_page(item)) {
            handled = 1;
        }
    });
    if (handled) {
        return 1;
    }
    if (l->add_button != nullptr && l->add_button->pressed) {
        return l->add_item(l);
    }
    return 0;
}

int wlist_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    // The items and their buttons must exist before the variables can be handed to them, so the
    // build comes first.
    w->build_children(w, nullptr);
    return keldon::detail::parse_children(w, variables);
}

void wlist_render_head(keldon_wlist* list) noexcept {
    keldon_wobject* w = list;
    // The build reads the topname attribute, so it has to precede the test below. The directory,
    // the two DIVs, the TABLE and the TBODY opened here stay open until wlist_render_footer closes
    // them; the two calls belong together, with the rows between.
    w->build_children(w, nullptr);
    w->open_dir(w);
    put(w, "<DIV CLASS=\"wlist_frame\"");
    keldon_wobject_write_id_attr(w, nullptr, nullptr);
    put(w, ">");
    if (list->topname) {
        put(w, "<DIV CLASS=\"wlist_name\">");
        esc(w, w->caption);
        put(w, ":</DIV>");
    }
    put(w, "<DIV CLASS=\"wlist_secondary_frame\"><TABLE CLASS=\"wlist\">");
    if (keldon_wlistitem* head = first_row_or_new(list)) {
        head->render_head(head);
    }
    put(w, "<TBODY>");
}

void wlist_render_footer(keldon_wlist* list) noexcept {
    keldon_wobject* w = list;
    put(w, "</TBODY>");
    keldon_wlistitem* item = first_row_or_new(list);
    if (!list->readonly && list->add_button != nullptr) {
        put(w, "<TFOOT><TR><TD CLASS=\"wlist_footer\" COLSPAN=");
        // The Add cell spans the full table width, action columns included, so the count is taken
        // from the same item that supplied the head.
        put(w, std::to_string(columns_of(item)).c_str());
        put(w, ">");
        list->add_button->render(list->add_button);
        put(w, "</TD></TR></TFOOT>");
    }
    put(w, "</TABLE></DIV></DIV>");
    w->close_dir(w);
}

void wlist_render(keldon_wobject* w) noexcept {
    auto* l = keldon_wcast<keldon_wlist>(w);
    // The three parts go through the slots, so a derived list can replace the rows alone and keep
    // the frame. The 0 says that no row was drawn before the configured ones.
    l->render_head(l);
    l->render_rows(l, 0);
    l->render_footer(l);
}

keldon_string* wstringlist_display_value(keldon_wobject* w) noexcept {
    return keldon_wobject_joined_values(w);
}

// ---- wlistitem ----------------------------------------------------------------------------

}  // namespace

void keldon_wlistitem_cleanup(keldon_wobject* w) noexcept {
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    // Each of these fields holds a reference of its own besides the one the child list takes on
    // adoption, so they are dropped here and the base cleanup follows for the rest.
    drop_widget(item->up_button);
    drop_widget(item->down_button);
    drop_widget(item->edit_button);
    drop_widget(item->delete_button);
    drop_widget(item->edit_form);
    drop_widget(item->delete_form);
    keldon_wobject_cleanup(w);
}

namespace {

keldon_array* wlistitem_values_slot(keldon_wlistitem* item) noexcept {
    return keldon_wlistitem_values(item);
}

keldon_array* wlistitem_captions_slot(keldon_wlistitem* item) noexcept {
    return keldon_wlistitem_captions(item);
}

keldon_string* wlistitem_display_name(keldon_wlistitem* item) noexcept {
    karray values(item->values(item));
    keldon_wlist* list = parent_list(item);
    // A negative index or a missing list counts as 0. With humanidindex 1 and the values "a" and
    // "b" the item is called "b"; when nothing is found at the index, the first value is used.
    uint32_t index =
        list != nullptr && list->humanidindex >= 0 ? static_cast<uint32_t>(list->humanidindex) : 0;
    auto* v = static_cast<keldon_string*>(keldon_array_get(values.p, index));
    if (v == nullptr) {
        v = static_cast<keldon_string*>(keldon_array_get(values.p, 0));
    }
    // The name has to be a new string, because the values array and its strings are released on
    // return.
    return make_string(view(v));
}

keldon_array* wlistitem_action_buttons(keldon_wlistitem* item) noexcept {
    keldon_array* a = keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, nullptr, nullptr);
    if (a == nullptr) {
        return nullptr;
    }
    // Edit and delete are appended without a test, so a null one keeps its column as an empty
    // cell. The caller owns the array but not the buttons in it.
    keldon_array_append(a, item->edit_button);
    keldon_array_append(a, item->delete_button);
    keldon_wlist* list = parent_list(item);
    // A last index of 0 means a single element with nowhere to move, so its move buttons are left
    // out. A list with no elements holds KELDON_WLIST_NONE, which is not 0 and passes this test.
    if (list != nullptr && list->last_index != 0) {
        if (item->up_button != nullptr) {
            keldon_array_append(a, item->up_button);
        }
        if (item->down_button != nullptr) {
            keldon_array_append(a, item->down_button);
        }
    }
    return a;
}

int32_t wlistitem_action_count(keldon_wlistitem* item) noexcept {
    keldon_wlist* list = parent_list(item);
    // The 2 stands for edit and delete, counted even when null. This arithmetic has to stay in
    // step with wlistitem_action_buttons, because the head cells and the COLSPAN values rely on it
    // while the rows draw from the array.
    int32_t n = 2;
    if (list != nullptr && list->last_index != 0) {
        n += item->up_button != nullptr ? 1 : 0;
        n += item->down_button != nullptr ? 1 : 0;
    }
    return n;
}

void wlistitem_render_head(keldon_wlistitem* item) noexcept {
    keldon_wobject* w = item;
    // Fetching the captions also builds the item, which action_count below needs in order to see
    // the move buttons.
    karray captions(item->captions(item));
    put(w, "<THEAD><TR>");
    for (uint32_t i = 0, n = keldon_array_count(captions.p); i < n; ++i) {
        put(w, "<TD CLASS=\"wlist_item_content_head\">");
        esc(w, static_cast<keldon_string*>(keldon_array_get(captions.p, i)));
        put(w, "&nbsp;</TD>");
    }
    // One blank head cell per action column keeps the head as wide as the rows.
    for (int32_t i = 0, n = item->action_count(item); i < n; ++i) {
        put(w, "<TD CLASS=\"wlist_item_action_head\">&nbsp;</TD>");
    }
    put(w, "</TR></THEAD>");
}

void wlistitem_render_row(keldon_wlistitem* item, uint32_t n) noexcept {
    // The values come first for their side effect too: they build the item, and only afterwards
    // can the array of actions contain the move buttons.
    karray values(item->values(item));
    karray actions(item->action_buttons(item));
    keldon_wlistitem_write_row(item, values.p, actions.p, n);
}

void wlistitem_render(keldon_wobject* w) noexcept {
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    item->render_row(item, 0);
}

int wlistitem_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    w->build_children(w, nullptr);
    return keldon::detail::parse_children(w, variables);
}

int wlistitem_validate(keldon_wobject* w) noexcept {
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    // The new item stands for an element that does not exist yet, so its fields must not make the
    // enclosing page invalid.
    if (item->is_new) {
        return 1;
    }
    w->build_children(w, nullptr);
    // The form is a child of the item and is validated in the loop below, but its fields exist
    // only after its own build.
    if (item->edit_form != nullptr) {
        item->edit_form->build_children(item->edit_form, nullptr);
    }
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        if (!c->validate(c)) {
            return 0;
        }
    }
    return 1;
}

keldon_string* wstringlistitem_value(keldon_wobject* w) noexcept {
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    karray values(item->values(item));
    // The displayed values become one text with a blank between them: "a" and "b" give "a b".
    return keldon_string_create_join(values.p, " ");
}

// ---- wdellistitemform -----------------------------------------------------------------------

}  // namespace

int keldon_wdellistitemform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    keldon_wobject* item = w->parent;
    if (f->ok_button != nullptr && f->ok_button->pressed && item != nullptr) {
        item->conf_delete(item);
        if (item->parent != nullptr) {
            item->parent->session_clear(item->parent);
        }
        // The way back was set on the form when wlistitem_build_children made it, from the item's
        // retpath attribute or the default.
        w->redirect(w, keldon_string_cstr(f->retpath), nullptr);
        return 1;
    }
    return keldon_wautoform_handle_page(w);
}

namespace {

void wdellistitemform_render_body(keldon_wform* form) noexcept {
    keldon_wobject* w = form;
    keldon_wobject* parent = w->parent;
    kstr name;
    if (parent != nullptr && parent->isa(parent, "wlistitem")) {
        auto* item = keldon_wcast<keldon_wlistitem>(parent);
        name.p = item->display_name(item);
    }
    // The array borrows the bytes of the name, so the holder above must live until the question
    // has been formatted.
    const char* args[] = {keldon_string_cstr(name.p)};
    // The name is a value of the configuration: formatted in as it is, escaped once here.
    kstr question(keldon_lang_format("@delete_item_question", nullptr, 1, args));
    put(w, "<DIV CLASS=\"wquestion\">");
    esc(w, question.p);
    put(w, "</DIV>");
    keldon_wform_render_buttons(form);
}

// ---- wsingleedit --------------------------------------------------------------------------

void wsingleedit_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept {
    if (w->built) {
        return;
    }
    // Without a "child" element in the description no sub-form is made, and the build is just that
    // of the base.
    if (const keldon_xmlnode* child = node_child(w->node, "child")) {
        const char* caption = node_attr(w->node, "caption");
        const char* editclass = node_attr(w->node, "editclass");
        const char* retpath = node_attr(w->node, "retpath");
        // create_child takes an expression as caption, while the widget's caption is finished
        // text, hence the call that turns it into a literal. A caption Ports with no attribute
        // gives "@edit; - " followed by the literal for Ports.
        string expression =
            string(caption != nullptr ? caption : "@edit;") + " - " + literal_expression(view(w->caption));
        keldon_wobject* form = w->create_child(w, editclass != nullptr ? editclass : "wautoform", "edit",
                                               expression.c_str(), "", child);
        if (form != nullptr) {
            set_retpath(form, retpath != nullptr ? retpath : "/../..");
            form->help_anchor = 0;
            // The child list takes its own reference, and this class has no field for the form, so
            // the creation reference is given up right after.
            w->add_child(w, form);
            form->release(form);
        }
    }
    keldon_wobject_build_children(w, args);
}

int wsingleedit_handle_page(keldon_wobject* w) noexcept {
    if (!keldon_wcast<keldon_wbutton>(w)->pressed) {
        return 0;
    }
    // The path matches the name "edit" under which the build creates the sub-form; the two must
    // change together.
    w->redirect(w, "/edit", nullptr);
    return 1;
}

void wsingleedit_render_content(keldon_wobject* w) noexcept {
    const char* caption = node_attr(w->node, "caption");
    string expression = string(caption != nullptr ? caption : "@edit;") + "...";
    // The button drawing uses the widget's caption, so the label is swapped in for the call and
    // the real caption and direction are put back afterwards. If the expansion fails, nothing is
    // drawn, yet the caption is still restored.
    keldon_string* own = w->caption;
    int32_t rtl = w->rtl;
    w->caption = keldon_lang_expand(expression.c_str(), nullptr);
    if (w->caption != nullptr) {
        keldon_wbutton_render(w);
        keldon_object_release(w->caption);
    }
    w->caption = own;
    w->rtl = rtl;
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

void keldon_wlist_factory(keldon_wobject* w) noexcept {
    // The base factory must run first, since it fills the slots that the lines below replace;
    // called later it would undo them. The other factories here follow the same order.
    keldon_wobject_factory(w);
    w->init = wlist_init;
    w->cleanup = wlist_cleanup;
    w->render = wlist_render;
    w->handle_page = wlist_handle_page;
    w->parse_input = wlist_parse_input;
    w->build_children = keldon_wlist_build_children;
    w->isa = keldon_wisa<kWlistChain>;
    auto* l = keldon_wcast<keldon_wlist>(w);
    l->render_head = wlist_render_head;
    l->render_rows = keldon_wlist_render_rows;
    l->render_footer = wlist_render_footer;
    l->add_item = wlist_add_item;
}

void keldon_wstringlist_factory(keldon_wobject* w) noexcept {
    keldon_wlist_factory(w);
    w->display_value = wstringlist_display_value;
    // The list factory has just set the shorter chain, so the class's own has to be set after it.
    w->isa = keldon_wisa<kWstringlistChain>;
}

void keldon_wlistitem_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->help_anchor = 0;
    w->init = keldon_wlistitem_init;
    w->cleanup = keldon_wlistitem_cleanup;
    w->render = wlistitem_render;
    w->handle_page = keldon_wlistitem_handle_page;
    w->validate = wlistitem_validate;
    w->parse_input = wlistitem_parse_input;
    w->build_children = keldon_wlistitem_build_children;
    w->isa = keldon_wisa<kWlistitemChain>;
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    item->render_row = wlistitem_render_row;
    item->captions = wlistitem_captions_slot;
    item->values = wlistitem_values_slot;
    item->action_buttons = wlistitem_action_buttons;
    item->action_count = wlistitem_action_count;
    item->render_head = wlistitem_render_head;
    item->display_name = wlistitem_display_name;
}

void keldon_wstringlistitem_factory(keldon_wobject* w) noexcept {
    keldon_wlistitem_factory(w);
    w->value = wstringlistitem_value;
    w->isa = keldon_wisa<kWstringlistitemChain>;
}

void keldon_wdellistitemform_factory(keldon_wobject* w) noexcept {
    keldon_wautoform_factory(w);
    w->help_anchor = 0;
    // Only the press of OK and the body differ from an auto form; other presses go back to
    // keldon_wautoform_handle_page.
    w->handle_page = keldon_wdellistitemform_handle_page;
    w->isa = keldon_wisa<kWdellistitemformChain>;
    keldon_wcast<keldon_wform>(w)->render_body = wdellistitemform_render_body;
}

void keldon_wsingleedit_factory(keldon_wobject* w) noexcept {
    keldon_wbutton_factory(w);
    w->help_anchor = 1;
    w->render_content = wsingleedit_render_content;
    w->handle_page = wsingleedit_handle_page;
    w->build_children = wsingleedit_build_children;
    w->isa = keldon_wisa<kWsingleeditChain>;
}

// ---- wlist ------------------------------------------------------------------------------------

void keldon_wlist_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept {
    auto* l = keldon_wcast<keldon_wlist>(w);
    if (w->built) {
        return;
    }
    const keldon_xmlnode* n = w->node;
    const char* single = node_attr(n, "single");
    const char* itemclass = node_attr(n, "itemclass");
    drop(l->single);
    l->single = keldon_string_create(single != nullptr ? single : "");
    drop(l->itemclass);
    l->itemclass = keldon_string_create(itemclass != nullptr ? itemclass : "wlistitem");
    // topname is set to 1 here but not reset, as wlist_init has already cleared it and the built
    // mark lets this part run once.
    if (keldon::detail::node_attr_is(n, "topname", "yes")) {
        l->topname = 1;
        w->render_content = nullptr;
    }
    l->ordered = keldon::detail::node_attr_is(n, "ordered", "yes") ? 1 : 0;
    const char* human = node_attr(n, "humanidindex");
    // Text that is no number gives 0, the first value. A negative number is stored as it is and
    // treated as 0 by wlistitem_display_name.
    l->humanidindex = human != nullptr ? static_cast<int32_t>(std::strtol(human, nullptr, 10)) : 0;
    l->readonly = keldon::detail::node_attr_is(n, "readonly", "yes") ? 1 : 0;
    const keldon_xmlnode* elements = node_child(n, "elements");
    // Items are made up to the first index whose element is missing: that one is the new
    // item, the one Add edits.
    string caption = literal_expression(view(w->caption));
    uint32_t index = 0;
    // With S@0 and S@1 present, items 0 and 1 become rows and item 2 the new item. The indexes
    // must have no gap: with S@0 and S@2 alone the loop ends at 1, and S@2 is not shown.
    for (;; ++index) {
        string name = string(view(l->single)) + "@" + std::to_string(index);
        bool exists = w->conf_exists(w, name.c_str()) != 0;
        keldon_wobject* c = w->create_child(w, keldon_string_cstr(l->itemclass), name.c_str(),
                                            caption.c_str(), nullptr, elements);
        // When an item cannot be made the list ends early and new_item stays null, which is why
        // its users check for null.
        if (c == nullptr) {
            break;
        }
        auto* item = keldon_wcast<keldon_wlistitem>(c);
        // The item's init leaves both fields at 0, and its build reads them to choose the form
        // description, the title and the move buttons, so they are set before anything builds the
        // item.
        item->is_new = exists ? 0 : 1;
        item->index = index;
        w->add_child(w, c);
        if (!exists) {
            // The creation reference of the new item passes to the field, so this path leaves
            // without the release that ordinary rows get below.
            drop_widget(l->new_item);
            l->new_item = item;
            break;
        }
        c->release(c);
    }
    // Two elements end the loop at index 2 and give 1; none gives the marker instead of letting 0
    // - 1 wrap unannounced. Items compare their index with this value when they are built, so it
    // must be set before that.
    l->last_index = index == 0 ? KELDON_WLIST_NONE : index - 1;
    keldon_wobject_build_children(w, args);
}

void keldon_wlist_render_rows(keldon_wlist* list, uint32_t first) noexcept {
    keldon_wobject* w = list;
    uint32_t rows = 0;
    each_row(list, [&](keldon_wlistitem* item) {
        // A special list passes the number of rows it has already drawn, so the striping goes on:
        // after 2 fixed rows the configured ones are numbered 2, 3 and so on.
        item->render_row(item, first + rows);
        ++rows;
    });
    // The empty message appears only if neither the caller nor this loop drew a row. Its width
    // comes from the new item, the one item an empty list has.
    if (first + rows == 0) {
        put(w, "<TR><TD CLASS=\"wlist_none\" COLSPAN=\"");
        put(w, std::to_string(columns_of(list->new_item)).c_str());
        put(w, "\">");
        keldon_wobject_expanded_write(w->request, "@empty_list");
        put(w, "</TD></TR>");
    }
}

// ---- wlistitem ----------------------------------------------------------------------------------

int keldon_wlistitem_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept {
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    // The fields are cleared before the first button is made, because a failure below releases the
    // item and its cleanup drops them. The move buttons wait for the build, when the parent list
    // and its ordered mark can be read.
    item->up_button = item->down_button = item->delete_button = item->edit_button = nullptr;
    item->edit_form = item->delete_form = nullptr;
    item->is_new = 0;
    item->index = 0;
    string own(view(w->name));
    if (!add_button(w, &item->edit_button, own + ".bedit", "@edit", kImageEdit) ||
        !add_button(w, &item->delete_button, own + ".bdel", "@delete", kImageDelete)) {
        w->release(w);
        return 0;
    }
    return 1;
}

void keldon_wlistitem_build_children(keldon_wobject* w, const keldon_wargs*) noexcept {
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    if (w->built) {
        return;
    }
    // The item's own description children are never built: its node describes its form.
    w->built = 1;
    string own(view(w->name));
    keldon_wlist* list = parent_list(item);
    if (list != nullptr && list->ordered) {
        // The ends wrap around. With last_index 2, item 0 offers "make last" and "move down", item
        // 1 the plain moves, and item 2 "move up" and "make first". The captions must agree with
        // the targets computed in keldon_wlistitem_handle_page.
        bool first = item->index == 0;
        bool last = item->index == list->last_index;
        add_button(w, &item->up_button, own + ".bup", first ? "@make_last" : "@move_up",
                   first ? kImageLast : kImageUp);
        add_button(w, &item->down_button, own + ".bdown", last ? "@make_first" : "@move_down",
                   last ? kImageFirst : kImageDown);
    }
    // A new item may have a form description of its own in "add"; without one it uses the same
    // description as existing items.
    const keldon_xmlnode* add = item->is_new ? node_child(w->node, "add") : nullptr;
    const keldon_xmlnode* form_node = add != nullptr ? add : w->node;
    const char* editclass = node_attr(w->node, "editclass");
    const char* delclass = node_attr(w->node, "delclass");
    const char* retpath = node_attr(w->node, "retpath");
    const char* back = retpath != nullptr ? retpath : "/../../..";

    keldon_wobject* edit = w->create_child(w, editclass != nullptr ? editclass : "wlistitemautoform", "edit",
                                           nullptr, "", form_node);
    if (edit != nullptr) {
        set_retpath(edit, back);
        w->add_child(w, edit);
        // The field must be set before the title is made, since the name is read from the fields
        // of this form. It keeps the creation reference, so there is no release here.
        item->edit_form = edit;
        // The title: the list's caption, Add or Edit, and the item's name (which builds the
        // form's fields).
        int32_t rtl = w->rtl;
        string title = string(view(w->caption)) + " - ";
        int32_t word_rtl = 0;
        kstr word(keldon_lang_expand(item->is_new ? "@add" : "@edit", &word_rtl));
        title += view(word.p);
        if (!item->is_new) {
            kstr name(item->display_name(item));
            title += " - ";
            title += view(name.p);
        }
        // The old caption is dropped only once the new one exists, so a failed allocation leaves
        // the form with a caption. A list captioned Hosts and an item named a give "Hosts - Edit -
        // a", or "Hosts - Add" for the new item, if the words expand to Edit and Add. The title
        // counts as right-to-left if either the caption or the word does.
        if (keldon_string* caption = make_string(title)) {
            drop(edit->caption);
            edit->caption = caption;
            edit->rtl = rtl | word_rtl;
        }
    }
    string del_caption = "@delete; - " + literal_expression(view(w->caption));
    // The delete form gets no description node, as the default class draws a question in place of
    // fields.
    keldon_wobject* del = w->create_child(w, delclass != nullptr ? delclass : "wdellistitemform", "del",
                                          del_caption.c_str(), "", nullptr);
    if (del != nullptr) {
        set_retpath(del, back);
        w->add_child(w, del);
        item->delete_form = del;
    }
}

keldon_array* keldon_wlistitem_values(keldon_wlistitem* item) noexcept {
    // Values and captions are gathered in two separate walks over the same fields, and
    // keldon_wlistitem_write_row pairs them by position. A field therefore has to add as many
    // entries to the one as to the other.
    return collect_columns(item, [](keldon_wobject* c, keldon_array* out) { c->collect_values(c, out); });
}

keldon_array* keldon_wlistitem_captions(keldon_wlistitem* item) noexcept {
    return collect_columns(item, [](keldon_wobject* c, keldon_array* out) { c->collect_captions(c, out); });
}

int keldon_wlistitem_handle_page(keldon_wobject* w) noexcept {
    auto* item = keldon_wcast<keldon_wlistitem>(w);
    // The move buttons are made by the build, so it must come before their pressed marks are read.
    w->build_children(w, nullptr);
    if (item->edit_button != nullptr && item->edit_button->pressed && w->parent != nullptr) {
        w->redirect(w, "/edit", nullptr);
        return 1;
    }
    if (item->delete_button != nullptr && item->delete_button->pressed) {
        w->redirect(w, "/del", nullptr);
        return 1;
    }
    keldon_wlist* list = parent_list(item);
    if (list == nullptr) {
        return 0;
    }
    bool up = item->up_button != nullptr && item->up_button->pressed;
    bool down = item->down_button != nullptr && item->down_button->pressed;
    if (!up && !down) {
        return 0;
    }
    uint32_t from = item->index;
    uint32_t to = 0;
    // Down is looked at first and wins if both are pressed. With last_index 2, down on item 2 goes
    // to 0 and on item 1 to 2; up on item 0 goes to 2 and on item 1 to 0.
    if (down) {
        to = item->index < list->last_index ? item->index + 1 : 0;
    } else {
        to = item->index == 0 ? list->last_index : item->index - 1;
    }
    keldon_wobject_move_child(list, keldon_string_cstr(list->single), from, to);
    // After the move an index can stand for another element, so the values the session holds for
    // the list are cleared before the redirect.
    list->session_clear(list);
    list->redirect(list, "/..", nullptr);
    return 1;
}

void keldon_wlistitem_write_row(keldon_wlistitem* item, keldon_array* values, keldon_array* actions,
                                uint32_t n, uint32_t markup_columns) noexcept {
    keldon_wobject* w = item;
    karray captions(item->captions(item));
    if (captions.p == nullptr || values == nullptr || actions == nullptr) {
        return;
    }
    // Rows are numbered from 0 but named as if counted from 1, so row 0 gets the odd class.
    put(w, n % 2 == 0 ? "<TR CLASS=\"wlist_item_odd\">" : "<TR CLASS=\"wlist_item_even\">");
    for (uint32_t i = 0, count = keldon_array_count(values); i < count; ++i) {
        put(w, "<TD CLASS=\"wlist_item_content\" data-label=\"");
        esc(w, static_cast<keldon_string*>(keldon_array_get(captions.p, i)));
        put(w, "\">");
        auto* v = static_cast<keldon_string*>(keldon_array_get(values, i));
        std::string_view text = view(v);
        if (text.empty()) {
            put(w, "&nbsp;");
        }
        // The mask has 32 bits, and a shift by 32 or more is undefined, so the range is tested
        // first; columns from index 32 on are escaped whatever the mask says. A mask of 5 marks
        // the columns 0 and 2.
        if (i < 32 && (markup_columns & (1u << i)) != 0) {
            // Written without escaping and with its tabs kept, so a caller may set the bit only
            // for a value that already is proper markup.
            keldon_wobject_write(w->request, std::string(text).c_str());
            put(w, "</TD>");
            continue;
        }
        // Each tab shows as a line break; the text between is escaped.
        size_t start = 0;
        // The text "a<tab>b" gives a, a break and b. Two tabs in a row write an empty piece
        // between two breaks, and a tab at the end leaves its break and ends the loop.
        while (start < text.size()) {
            size_t tab = text.find('\t', start);
            size_t end = tab == std::string_view::npos ? text.size() : tab;
            keldon_wobject_escaped_write_bytes(w->request, text.data() + start, end - start);
            if (tab == std::string_view::npos) {
                break;
            }
            put(w, "<BR/>");
            start = tab + 1;
            if (start == text.size()) {
                break;
            }
        }
        put(w, "</TD>");
    }
    for (uint32_t i = 0, count = keldon_array_count(actions); i < count; ++i) {
        auto* b = static_cast<keldon_wobject*>(keldon_array_get(actions, i));
        put(w, "<TD CLASS=\"wlist_item_action");
        // A missing button still gets a cell, with a second class, so that the columns of the rows
        // stay aligned.
        if (b != nullptr) {
            put(w, "\">");
            b->render(b);
        } else {
            put(w, " wlist_item_action_none\">&nbsp;");
        }
        put(w, "</TD>");
    }
    put(w, "</TR>");
}
