// Pane switchers (wmultipane, wboolpane, wtripane), their panes (wpane), the three-state
// list (wtristatelist), and the pane map and onload statements of a page's script.
#include "console/panes.h"

#include <cstdio>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/helpers.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::held;
using keldon::detail::node_attr;
using keldon::detail::node_child;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// Each chain lists a class and then its bases, nearest first, and the factories below hand it to
// keldon_wisa as the widget's isa. A derived switcher must still answer to its bases: pane_render
// asks its parent for "wdropdown" before casting it, and a wboolpane passes because that name is
// in its chain.
constexpr const char* kWpaneChain[] = {"wpane", "wobject"};
constexpr const char* kWmultipaneChain[] = {"wmultipane", "wdropdown", "wtext", "wobject"};
constexpr const char* kWboolpaneChain[] = {"wboolpane", "wmultipane", "wdropdown", "wtext", "wobject"};
constexpr const char* kWtripaneChain[] = {"wtripane", "wmultipane", "wdropdown", "wtext", "wobject"};
constexpr const char* kWtristatelistChain[] = {"wtristatelist", "wlist", "wobject"};

bool is_pane(keldon_wobject* w) {
    return w->isa(w, "wpane") != 0;
}

// ---- wpane ------------------------------------------------------------------------------------

int pane_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
              const char* dpath) noexcept {
    return keldon_wobject_init(w, request, name, caption, dpath != nullptr ? dpath : "");
}

// The fields of a pane are stored beside its switcher.
keldon_string* pane_dpath(keldon_wobject* w) noexcept {
    // Two steps up lead past the switcher to the widget that holds it, whose data path the pane
    // shares. A pane with no grandparent gets an empty path.
    keldon_wobject* holder = w->parent != nullptr ? w->parent->parent : nullptr;
    return holder != nullptr ? holder->dpath(holder) : keldon_string_create("");
}

void pane_render(keldon_wobject* w) noexcept {
    try {
        string label;
        keldon_wobject* sw = w->parent;
        if (sw != nullptr && sw->isa(sw, "wdropdown")) {
            auto* d = keldon_wcast<keldon_wdropdown>(sw);
            // The pane's caption is the option key given to it by keldon_wmultipane_fill_options,
            // so it serves to look up the label the drop-down shows for that option. A key that is
            // not among the options leaves the label empty, and the header is still written.
            int32_t i = keldon_strmap_find(d->options, keldon_string_cstr(w->caption), 0, 1);
            if (i >= 0) {
                label = string(view(keldon_strmap_value_at_raw(d->options, static_cast<uint32_t>(i))));
            }
        }
        const char* args[] = {label.c_str()};
        kstr header(keldon_lang_format("@parameters_for", nullptr, 1, args));
        put(w, "<DIV CLASS=\"wform_pane_header\" ");
        keldon_wobject_write_id_attr(w, nullptr, "Pane_QHeader");
        put(w, ">");
        keldon::detail::esc(w, header.p);
        put(w, "</DIV>");
        keldon_wobject* form = keldon_wobject_ancestor(w, "wform");
        if (form == nullptr) {
            return;
        }
        // One frame variable is shared by the calls for the pane's children, so a DIV left open
        // after one child carries over to the next. It is closed once, after the last child;
        // resetting it inside the loop would lose track of the open DIV.
        int32_t frame = 0;
        for (uint32_t i = 0; i < child_count(w); ++i) {
            keldon_wform_render_items(keldon_wcast<keldon_wform>(form), child_at(w, i), &frame);
        }
        if (frame) {
            put(w, "</DIV>");
        }
    } catch (...) {
    }
}

int pane_handle_page(keldon_wobject* w) noexcept {
    // The first child that handles the page ends the search, and the children after it are not
    // asked.
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        if (c->handle_page(c)) {
            return 1;
        }
    }
    return 0;
}

int pane_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    // The fields come into being in the build, so it has to run before their input can be parsed.
    w->build_children(w, nullptr);
    return keldon::detail::parse_children(w, variables);
}

void pane_conf_delete(keldon_wobject* w) noexcept {
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        c->conf_delete(c);
    }
}

void pane_save(keldon_wobject* w) noexcept {
    w->save_children(w);
}

int pane_collect_values(keldon_wobject* w, keldon_array* list) noexcept {
    // The children's results are ignored and 1 is returned even for an empty pane.
    // pane_collect_captions walks the same children in the same order, which keeps headings and
    // values in step.
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        c->collect_values(c, list);
    }
    return 1;
}

int pane_collect_captions(keldon_wobject* w, keldon_array* list) noexcept {
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        c->collect_captions(c, list);
    }
    return 1;
}

void pane_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // The pane's own children are made first and only then built one by one, so that nested
    // widgets exist before the pane is rendered or parsed.
    keldon_wobject_build_children(w, args);
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        c->build_children(c, nullptr);
    }
}

// ---- wmultipane -------------------------------------------------------------------------------

void switcher_render(keldon_wobject* w) noexcept {
    put(w, "<DIV CLASS=\"wform_multipane\">");
    // The search starts at the parent, and without an enclosing form only the empty DIV is
    // written.
    keldon_wobject* form = w->parent != nullptr ? keldon_wobject_ancestor(w->parent, "wform") : nullptr;
    if (form != nullptr) {
        // The switcher's own row holds its label and the SELECT; each pane follows as a row.
        w->render_content = keldon_wdropdown_render;
        keldon_wform_render_body(keldon_wcast<keldon_wform>(form), w, w->children);
        w->render_content = nullptr;
    }
    put(w, "</DIV>");
}

int switcher_handle_page(keldon_wobject* w) noexcept {
    // Without a matching pane the page counts as not handled, and fields in the other panes are
    // never asked.
    keldon_wobject* pane = keldon_wmultipane_selected(w);
    return pane != nullptr ? pane->handle_page(pane) : 0;
}

int switcher_validate(keldon_wobject* w) noexcept {
    w->build_children(w, nullptr);
    keldon_wobject* selected = keldon_wmultipane_selected(w);
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        // Children that are not panes are checked in any case, a pane only when it is the selected
        // one. With panes "a" and "b" and the value "b", a bad field in "a" does not stop the
        // form. The first failure ends the check.
        if ((!is_pane(c) || c == selected) && !c->validate(c)) {
            return 0;
        }
    }
    return 1;
}

int switcher_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    w->build_children(w, nullptr);
    int result = 0;
    kstr path(w->path(w));
    // The submitted choice has to be stored before the selected pane is looked up below, because
    // that lookup compares the current text. If the text was "a" and the request brings "b", the
    // fields of "b" are parsed. When the variable is missing, the old text stays and its pane is
    // parsed.
    int32_t i = keldon_strmap_find(variables, keldon_string_cstr(path.p), 0, 1);
    if (i >= 0) {
        t->set_value(t, keldon_string_cstr(keldon_strmap_value_at_raw(variables, static_cast<uint32_t>(i))));
        t->submitted = 1;
        result = 1;
    } else {
        t->submitted = 0;
    }
    keldon_wobject* selected = keldon_wmultipane_selected(w);
    for (uint32_t c = 0; c < child_count(w); ++c) {
        keldon_wobject* child = child_at(w, c);
        if (!is_pane(child) || child == selected) {
            // The child is parsed whatever the result so far is; only the outcome is merged, so
            // one successful child is enough for 1.
            result |= child->parse_input(child, variables) ? 1 : 0;
        }
    }
    return result;
}

void switcher_save(keldon_wobject* w) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    kstr v(w->value(w));
    // An empty value is written only if the widget asks for that through setempty or the
    // configuration already has an entry, which would otherwise keep its old value. A new, empty
    // choice leaves no entry behind.
    if (v.p != nullptr && (keldon_string_length(v.p) > 0 || t->setempty || w->conf_exists(w, nullptr))) {
        keldon_wobject_save(w);
    }
    // Just the selected pane is saved, and nothing here removes what the fields of other panes
    // have stored before.
    if (keldon_wobject* pane = keldon_wmultipane_selected(w)) {
        pane->save(pane);
    }
}

// The switcher's own column when it is listable; the chosen pane's fields in any case.
int switcher_collect_values(keldon_wobject* w, keldon_array* list) noexcept {
    w->build_children(w, nullptr);
    if (w->is_listable(w)) {
        if (keldon_string* v = w->display_value(w)) {
            // The list owns the string once the append succeeds; after a failed append the
            // reference is still held here and must be released.
            if (!keldon_array_append(list, v)) {
                keldon_object_release(v);
            }
        }
    }
    if (keldon_wobject* pane = keldon_wmultipane_selected(w)) {
        pane->collect_values(pane, list);
    }
    return 1;
}

int switcher_collect_captions(keldon_wobject* w, keldon_array* list) noexcept {
    w->build_children(w, nullptr);
    if (w->is_listable(w)) {
        kstr v(w->display_value(w));
        // A caption is added only when there is a display value, the same condition under which
        // switcher_collect_values adds one. Changing one side alone would shift the columns
        // against their headings.
        keldon_string* c = v.p != nullptr ? keldon::detail::make_string(view(w->caption)) : nullptr;
        if (c != nullptr && !keldon_array_append(list, c)) {
            keldon_object_release(c);
        }
    }
    if (keldon_wobject* pane = keldon_wmultipane_selected(w)) {
        pane->collect_captions(pane, list);
    }
    return 1;
}

// The text of a value beside the widget's parent: the session value of the parent's path
// + "/" + sub when there is one, else the configuration beside the parent. *found says
// whether the session held it.
string beside_parent(keldon_wobject* w, const char* sub, bool* from_session) {
    *from_session = false;
    keldon_wobject* p = w->parent;
    if (p == nullptr || sub == nullptr) {
        return string();
    }
    string path = take(p->path(p)) + "/" + sub;
    keldon_string* kept = keldon_console_session_get(path.c_str(), nullptr);
    // Only a null result falls through to the configuration. An empty string kept in the session
    // counts as held, so a value cleared but not yet saved is seen as empty.
    if (kept != nullptr) {
        *from_session = true;
        return take(kept);
    }
    return take(p->conf_get(p, sub, nullptr));
}

// The first choice of a wboolpane or wtripane, once, when the session holds none of the
// switcher's own.
template <class F>
void first_choice(keldon_wobject* w, const keldon_wargs* args, F choose) noexcept {
    // The built flag and the session value are read before the build below, which may change what
    // they report.
    bool was_built = w->built != 0;
    kstr own(w->session_get(w, nullptr));
    keldon_wmultipane_fill_options(w, args);
    // A later build, a widget without a node to read the tests from, or a choice kept in the
    // session leaves the text alone, so the user's choice is not overwritten.
    if (was_built || w->node == nullptr || own.p != nullptr) {
        return;
    }
    try {
        // The choice is made after the options are built, so it replaces whatever text the build
        // left. An empty string means that no choice could be worked out.
        string value = choose(w);
        if (!value.empty()) {
            auto* t = keldon_wcast<keldon_wtext>(w);
            t->set_value(t, value.c_str());
        }
    } catch (...) {
    }
}

void boolpane_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    first_choice(w, args, [](keldon_wobject* x) -> string {
        const char* test = node_attr(x->node, "testdpath");
        if (test == nullptr) {
            return string();
        }
        bool kept = false;
        // With testdpath "port" and a parent path "p", the session is asked for "p/port" first.
        // Any non-empty text gives "yes", even "0", since the value is not interpreted.
        return beside_parent(x, test, &kept).empty() ? "no" : "yes";
    });
}

void tripane_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // The number becomes the option key, so the switcher needs options with the keys "0", "1" and
    // "2" for a pane to match.
    first_choice(w, args, [](keldon_wobject* x) { return std::to_string(keldon_console_tristate(x)); });
}

keldon_wobject* no_form_item(keldon_wobject*, uint32_t) noexcept {
    return nullptr;
}

void tristatelist_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // The state is tested once, before the first build. In states 0 and 1 the form_item hook is
    // replaced by one that returns null for every index, and nothing here puts the old hook back
    // later.
    if (!w->built && keldon_console_tristate(w) != 2) {
        w->form_item = no_form_item;
    }
    keldon_wlist_build_children(w, args);
}

// A text as a JavaScript string between single quotes.
string js_quoted(std::string_view text) {
    string out = "'";
    // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
    // unchanged. The angle brackets are escaped so that a value cannot close the script element
    // around it. For example, it's becomes 'it\x27s'.
    for (unsigned char c : text) {
        if (c == '\'' || c == '\\' || c == '<' || c == '>' || c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

string html_id(keldon_wobject* w) {
    kstr id(keldon_string_create(nullptr));
    if (id.p == nullptr || !keldon_wobject_html_id(w, id.p)) {
        return string();
    }
    return string(view(id.p));
}

}  // namespace

// ---- factories ----------------------------------------------------------------------------------

void keldon_wpane_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->init = pane_init;
    w->dpath = pane_dpath;
    w->render = pane_render;
    w->handle_page = pane_handle_page;
    w->parse_input = pane_parse_input;
    w->conf_delete = pane_conf_delete;
    w->save = pane_save;
    w->build_children = pane_build;
    w->collect_values = pane_collect_values;
    w->collect_captions = pane_collect_captions;
    w->isa = keldon_wisa<kWpaneChain>;
}

void keldon_wmultipane_factory(keldon_wobject* w) noexcept {
    // The drop-down's factory has to run first, since it fills the same slots that are replaced
    // below.
    keldon_wdropdown_factory(w);
    w->help_anchor = 1;
    w->render_content = nullptr;
    w->render = switcher_render;
    w->handle_page = switcher_handle_page;
    w->validate = switcher_validate;
    w->parse_input = switcher_parse_input;
    w->save = switcher_save;
    w->build_children = keldon_wmultipane_fill_options;
    w->collect_values = switcher_collect_values;
    w->collect_captions = switcher_collect_captions;
    w->isa = keldon_wisa<kWmultipaneChain>;
}

void keldon_wboolpane_factory(keldon_wobject* w) noexcept {
    keldon_wmultipane_factory(w);
    w->build_children = boolpane_build;
    w->isa = keldon_wisa<kWboolpaneChain>;
}

void keldon_wtripane_factory(keldon_wobject* w) noexcept {
    keldon_wmultipane_factory(w);
    w->build_children = tripane_build;
    w->isa = keldon_wisa<kWtripaneChain>;
}

void keldon_wtristatelist_factory(keldon_wobject* w) noexcept {
    keldon_wlist_factory(w);
    w->build_children = tristatelist_build;
    w->isa = keldon_wisa<kWtristatelistChain>;
}

// ---- shared -------------------------------------------------------------------------------------

void keldon_wmultipane_fill_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // Panes are created in the first build only; a second pass would add each of them again.
    if (!w->built && w->node != nullptr) {
        const keldon_xmlnode* options = node_child(w->node, "options");
        keldon::detail::each_node_child(options, "option", [&](const keldon_xmlnode* o) {
            const char* key = node_attr(o, "key");
            if (key == nullptr) {
                key = node_attr(o, "value");
            }
            // An option with neither "key" nor "value", or whose system condition fails, gets no
            // pane.
            if (key == nullptr || !keldon_console_system_condition(node_attr(o, "system"))) {
                return;
            }
            string name = string(key) + "Pane";
            // The key "yes" gives a pane named "yesPane" with the caption "yes". That caption is
            // what keldon_wmultipane_selected compares with the value, so it must stay the bare
            // key.
            keldon_wobject* pane = w->create_child(w, "wpane", name.c_str(), key, "", node_child(o, "pane"));
            if (pane != nullptr) {
                w->add_child(w, pane);
                // The tree keeps its own reference after add_child, and the one from create_child
                // is given up here.
                pane->release(pane);
            }
        });
        for (uint32_t i = 0; i < child_count(w); ++i) {
            keldon_wobject* c = child_at(w, i);
            c->build_children(c, nullptr);
        }
        keldon_wobject_add_body_attribute(w, "onchange=\"update()\"");
    }
    keldon_wdropdown_build_options(w, args);
}

keldon_wobject* keldon_wmultipane_selected(keldon_wobject* w) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    std::string_view value = view(t->text);
    // A null text means that nothing is chosen. An empty text goes on to the search and can match
    // a pane whose key is empty.
    if (t->text == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        // The comparison is exact and respects case. Panes appear with the switcher's build, so
        // before it the result is null.
        if (is_pane(c) && view(c->caption) == value) {
            return c;
        }
    }
    return nullptr;
}

int keldon_console_tristate(keldon_wobject* w) noexcept {
    try {
        bool kept = false;
        string a = beside_parent(w, node_attr(w->node, "testdpath"), &kept);
        string b = beside_parent(w, node_attr(w->node, "testdpath2"), &kept);
        // The second value is tested first, so a set testdpath alone still gives 0. With testdpath
        // and testdpath2 as "" and "443" the result is 1, with "80" and "443" it is 2, and with
        // "80" and "" it is 0.
        if (b.empty()) {
            return 0;
        }
        return a.empty() ? 1 : 2;
    } catch (...) {
        return 0;
    }
}

void keldon_wobject_js_pane_paths(keldon_wobject* w, std::string* text, uint32_t* count) {
    std::vector<keldon_wobject*> panes;
    // The walk starts at w itself, so a pane gets an entry too, with its own key as the first
    // pair.
    for (keldon_wobject* x = w; x != nullptr; x = x->parent) {
        if (is_pane(x)) {
            panes.push_back(x);
        }
    }
    // For a widget with the id "f" in the pane "yes" of a switcher with the id "s", the entry
    // reads 'f_Pane', [ 's', 'yes']. Widgets outside any pane add nothing and are not counted.
    if (!panes.empty()) {
        if (*count != 0) {
            *text += ", ";
        }
        *text += js_quoted(html_id(w) + "_Pane") + ", [ ";
        for (size_t i = 0; i < panes.size(); ++i) {
            keldon_wobject* p = panes[i];
            if (i != 0) {
                *text += ", ";
            }
            *text += js_quoted(p->parent != nullptr ? html_id(p->parent) : string()) + ", " +
                     js_quoted(view(p->caption));
        }
        *text += "]";
        ++*count;
    }
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        // Only children are tested for being a list, so a list passed in as the root is still
        // walked.
        if (!c->isa(c, "wlist")) {
            keldon_wobject_js_pane_paths(c, text, count);
        }
    }
}

void keldon_wobject_js_collect_scripts(keldon_wobject* w, std::string* text) {
    if (keldon_string_length(w->onload) > 0) {
        // The separator depends on the text and not on the widget, so statements already in the
        // buffer are kept apart from the first one added here.
        if (!text->empty()) {
            *text += ";";
        }
        *text += view(w->onload);
    }
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject_js_collect_scripts(child_at(w, i), text);
    }
}
