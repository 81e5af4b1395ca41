// wbutton and wtext: the buttons of console forms and the text fields almost every field
// class derives from.
#include "console/fields.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "runtime/context.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/config.h"
#include "server/helpers.h"

using keldon::detail::drop;
using keldon::detail::held;
using keldon::detail::node_attr;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

constexpr const char* kWbuttonChain[] = {"wbutton", "wobject"};
constexpr const char* kWtextChain[] = {"wtext", "wobject"};
constexpr const char* kWhitespace = "\t\n\v\f\r ";

// ---- wbutton ------------------------------------------------------------------------------

void wbutton_cleanup(keldon_wobject* w) noexcept {
    drop(keldon_wcast<keldon_wbutton>(w)->image);
    keldon_wobject_cleanup(w);
}

int wbutton_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* b = keldon_wcast<keldon_wbutton>(w);
    kstr name(w->path(w));
    if (name.p == nullptr) {
        return 0;
    }
    if (b->image != nullptr) {
        keldon_string_append(name.p, ".x");
    }
    if (keldon_strmap_find(variables, keldon_string_cstr(name.p), 0, 1) < 0) {
        return 0;
    }
    b->pressed = 1;
    return 1;
}

// ---- wtext --------------------------------------------------------------------------------

void wtext_cleanup(keldon_wobject* w) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    drop(t->trimchars);
    drop(t->text);
    keldon_wobject_cleanup(w);
}

keldon_string* wtext_value(keldon_wobject* w) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    if (t->text == nullptr) {
        keldon_error_set(0);
        return nullptr;
    }
    return keldon_string_create(keldon_string_cstr(t->text));
}

void wtext_render(keldon_wobject* w) noexcept {
    keldon_wtext_render_input(keldon_wcast<keldon_wtext>(w), nullptr, nullptr);
}

bool attr_is(const keldon_xmlnode* node, const char* name, const char* value) {
    const char* v = node_attr(node, name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

int32_t attr_number(const keldon_xmlnode* node, const char* name, int32_t def) {
    const char* v = node_attr(node, name);
    return v != nullptr ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : def;
}

}  // namespace

// ---- wbutton ----------------------------------------------------------------------------------

void keldon_wbutton_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->init = keldon_wbutton_init;
    w->cleanup = wbutton_cleanup;
    w->render = keldon_wbutton_render;
    w->parse_input = wbutton_parse_input;
    w->isa = keldon_wisa<kWbuttonChain>;
}

int keldon_wbutton_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                        const char* dpath) noexcept {
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* b = keldon_wcast<keldon_wbutton>(w);
    b->pressed = 0;
    b->image = nullptr;
    return 1;
}

void keldon_wbutton_set_image(keldon_wbutton* button, const char* path) noexcept {
    drop(button->image);
    if (path == nullptr) {
        return;
    }
    kstr raw(keldon_string_create(path));
    button->image = keldon_string_create(nullptr);
    if (button->image != nullptr && !keldon_string_url_encode(button->image, raw.p)) {
        drop(button->image);
    }
}

void keldon_wbutton_render(keldon_wobject* w) noexcept {
    auto* b = keldon_wcast<keldon_wbutton>(w);
    keldon_request* r = w->request;
    kstr path(w->path(w));
    w->open_dir(w);
    if (b->image != nullptr) {
        keldon_wobject_write(r, "<INPUT CLASS=\"wbuttonimg\" TYPE=\"IMAGE\" SRC=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(b->image));
        keldon_wobject_write(r, "\" BORDER=0 ALT=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(w->caption));
        keldon_wobject_write(r, "\" TITLE=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(w->caption));
        keldon_wobject_write(r, "\" NAME=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(path.p));
    } else {
        keldon_wobject_write(r, "<INPUT CLASS=\"wbutton\" TYPE=\"SUBMIT\" NAME=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(path.p));
        keldon_wobject_write(r, "\" VALUE=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(w->caption));
    }
    keldon_wobject_write(r, "\"");
    keldon_wobject_write_id_attr(w, nullptr, nullptr);
    keldon_wobject_write(r, " ");
    keldon_wobject_write(r, keldon_string_cstr(w->body_attributes));
    keldon_wobject_write(r, ">");
    w->close_dir(w);
}

int keldon_wbutton_pressed(const keldon_wobject* w) noexcept {
    return w != nullptr && w->isa(w, "wbutton") && static_cast<const keldon_wbutton*>(w)->pressed;
}

// ---- wtext ------------------------------------------------------------------------------------

void keldon_wtext_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->init = keldon_wtext_init;
    w->cleanup = wtext_cleanup;
    w->render = wtext_render;
    w->render_content = wtext_render;
    w->value = wtext_value;
    w->validate = keldon_wtext_validate;
    w->parse_input = keldon_wtext_parse_input;
    w->save = keldon_wtext_save;
    w->build_children = keldon_wtext_build_children;
    w->isa = keldon_wisa<kWtextChain>;
    auto* t = keldon_wcast<keldon_wtext>(w);
    t->textsize = 0;
    t->rows = 1;
    t->set_value = keldon_wtext_set_value;
}

int keldon_wtext_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept {
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* t = keldon_wcast<keldon_wtext>(w);
    t->password = 0;
    w->editable = 1;
    t->trim = 1;
    t->empty_allowed = 0;
    t->text = nullptr;
    t->trimchars = nullptr;
    t->setempty = 1;
    t->readonly = 0;
    t->submitted = 0;
    return 1;
}

void keldon_wtext_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept {
    if (w->built) {
        return;
    }
    auto* t = keldon_wcast<keldon_wtext>(w);
    const keldon_xmlnode* n = w->node;
    if (attr_is(n, "readonly", "yes")) {
        t->readonly = 1;
    }
    if (attr_is(n, "setempty", "no")) {
        t->setempty = 0;
    }
    if (attr_is(n, "notempty", "no")) {
        t->empty_allowed = 1;
    }
    if (attr_is(n, "trim", "no")) {
        t->trim = 0;
    }
    if (const char* chars = node_attr(n, "trimchars")) {
        drop(t->trimchars);
        t->trimchars = keldon_string_create(chars);
    }
    t->textsize = attr_number(n, "textsize", t->textsize);
    t->rows = attr_number(n, "rows", t->rows);
    w->cdata = t->rows > 1 ? 1 : 0;
    if (attr_is(n, "protected", "yes")) {
        w->cdata = 1;
    } else if (attr_is(n, "protected", "no")) {
        w->cdata = 0;
    }
    keldon_wobject_build_children(w, args);
    kstr initial(w->session_get(w, nullptr));
    if (initial.p == nullptr) {
        initial.p = w->conf_get(w, nullptr, nullptr);
    }
    if (initial.p == nullptr) {
        const char* def = node_attr(n, "default");
        t->set_value(t, def != nullptr ? def : "");
        return;
    }
    t->set_value(t, keldon_string_cstr(initial.p));
}

void keldon_wtext_set_value(keldon_wtext* w, const char* text) noexcept {
    drop(w->text);
    w->text = keldon_string_create(text != nullptr ? text : "");
    if (w->text == nullptr) {
        return;
    }
    if (w->trim) {
        keldon_string_trim_left(w->text, kWhitespace);
        keldon_string_trim_right(w->text, kWhitespace);
    }
    if (w->trimchars != nullptr) {
        keldon_string_trim_left(w->text, keldon_string_cstr(w->trimchars));
        keldon_string_trim_right(w->text, keldon_string_cstr(w->trimchars));
    }
    if (!w->password) {
        w->session_store(w);
    }
}

int keldon_wtext_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    w->build_children(w, nullptr);
    t->submitted = 0;
    kstr name(w->path(w));
    int32_t i = keldon_strmap_find(variables, keldon_string_cstr(name.p), 0, 1);
    if (i < 0) {
        return 0;
    }
    t->set_value(t, keldon_string_cstr(keldon_strmap_value_at_raw(variables, static_cast<uint32_t>(i))));
    t->submitted = 1;
    return 1;
}

int keldon_wtext_validate(keldon_wobject* w) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    w->build_children(w, nullptr);
    if (t->empty_allowed || !t->submitted) {
        return 1;
    }
    kstr v(w->value(w));
    if (keldon_string_length(v.p) == 0) {
        w->set_error(w, "@empty_parameter");
        return 0;
    }
    return 1;
}

void keldon_wtext_save(keldon_wobject* w) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    kstr v(w->value(w));
    if (v.p == nullptr) {
        return;
    }
    if (keldon_string_length(v.p) > 0 || t->setempty || w->conf_exists(w, nullptr)) {
        keldon_wobject_save(w);
    }
}

void keldon_wtext_render_input(keldon_wtext* w, const char* type, const char* extra) noexcept {
    keldon_request* r = w->request;
    kstr path(w->path(w));
    w->open_dir(w);
    bool area = w->rows >= 2;
    if (!w->readonly) {
        if (!area) {
            keldon_wobject_write(r, "<INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=");
            keldon_wobject_write(r, type != nullptr ? type : w->password ? "PASSWORD" : "TEXT");
            keldon_wobject_write_id_attr(w, nullptr, nullptr);
            keldon_wobject_write(r, " ");
            keldon_wobject_write(r, keldon_string_cstr(w->body_attributes));
            keldon_wobject_write(r, " NAME=\"");
            keldon_wobject_escaped_write(r, keldon_string_cstr(path.p));
            if (w->textsize != 0) {
                keldon_wobject_write(r, "\" SIZE=\"");
                keldon_wobject_write(r, std::to_string(w->textsize).c_str());
            }
            keldon_wobject_write(r, "\"");
            keldon_wobject_write(r, extra);
            keldon_wobject_write(r, " VALUE=\"");
        } else {
            keldon_wobject_write(r, "<TEXTAREA CLASS=\"wtext\" onfocus=\"this.select()\" NAME=\"");
            keldon_wobject_escaped_write(r, keldon_string_cstr(path.p));
            keldon_wobject_write(r, "\" ROWS=\"");
            keldon_wobject_write(r, std::to_string(w->rows).c_str());
            keldon_wobject_write(r, "\"");
            if (w->textsize != 0) {
                keldon_wobject_write(r, " COLS=\"");
                keldon_wobject_write(r, std::to_string(w->textsize).c_str());
                keldon_wobject_write(r, "\"");
            }
            keldon_wobject_write_id_attr(w, nullptr, nullptr);
            keldon_wobject_write(r, " ");
            keldon_wobject_write(r, keldon_string_cstr(w->body_attributes));
            keldon_wobject_write(r, extra);
            keldon_wobject_write(r, ">");
        }
    }
    if (!w->password) {
        kstr v(w->value(w));
        keldon_wobject_escaped_write(r, keldon_string_cstr(v.p));
    }
    if (!w->readonly) {
        keldon_wobject_write(r, area ? "</TEXTAREA>" : "\"> ");
    }
    w->close_dir(w);
}
