// wbutton and wtext: the buttons of console forms and the text fields almost every field
// class derives from; and the value fields built on wtext, with their validators.
#include "console/fields.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "http/ip.h"
#include "runtime/context.h"
#include "runtime/encoding.h"
#include "runtime/regex.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/helpers.h"
#include "server/idn.h"

using keldon::detail::drop;
using keldon::detail::held;
using keldon::detail::make_string;
using keldon::detail::node_attr;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;
using std::string_view;

using kstr = held<keldon_string>;

namespace {

// Gives console forms their submit buttons and text-based fields through tables of function
// pointers: a factory runs the factory of its base, then replaces the entries in which it differs,
// and init later resets the per-object state. A text field takes its value from the session, the
// configuration or a default when its children are built, and from the request in parse_input.
// Both paths go through the set_value pointer, where a class can normalize the text. Validators
// read the value back through w->value, so they judge the normalized text, and leave a message on
// the field when it fails. Strings returned by value functions belong to the caller, which is why
// most are caught in a kstr.
constexpr const char* kWbuttonChain[] = {"wbutton", "wobject"};
constexpr const char* kWtextChain[] = {"wtext", "wobject"};
constexpr const char* kWhitespace = "\t\n\v\f\r ";

// ---- wbutton ------------------------------------------------------------------------------

void wbutton_cleanup(keldon_wobject* w) noexcept {
    // The image goes before the base cleanup, which ends the handling of this object.
    drop(keldon_wcast<keldon_wbutton>(w)->image);
    keldon_wobject_cleanup(w);
}

int wbutton_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* b = keldon_wcast<keldon_wbutton>(w);
    kstr name(w->path(w));
    if (name.p == nullptr) {
        return 0;
    }
    // A browser reports a click on an image input as name.x and name.y coordinates rather than
    // under the plain name, so a button with path "a" and an image is looked for as "a.x".
    if (b->image != nullptr) {
        keldon_string_append(name.p, ".x");
    }
    if (keldon_strmap_find(variables, keldon_string_cstr(name.p), 0, 1) < 0) {
        return 0;
    }
    // Only a hit sets the flag; nothing here clears it, so pressed stays 1 until init runs again.
    b->pressed = 1;
    return 1;
}

// ---- wtext --------------------------------------------------------------------------------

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

// A field's form row draws whatever its class renders.
void wtext_render_content(keldon_wobject* w) noexcept {
    w->render(w);
}

// A missing attribute gives def. Text that is present goes through strtol, so "12px" gives 12 and
// text without leading digits gives 0, not def.
int32_t attr_number(const keldon_xmlnode* node, const char* name, int32_t def) {
    const char* v = node_attr(node, name);
    return v != nullptr ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : def;
}

}  // namespace

// ---- wbutton ----------------------------------------------------------------------------------

void keldon_wbutton_factory(keldon_wobject* w) noexcept {
    // The base factory has to run first: it fills the table, and the assignments below replace its
    // entries.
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
    // Cleanup and set_image both drop the old image, so the pointer must be null before either can
    // run.
    b->image = nullptr;
    return 1;
}

// Stores a URL-encoded copy of path, and a null path removes the image. If the encoding fails, the
// half-made string is dropped as well, so the button falls back to a plain submit button. This
// relies on drop leaving the pointer null, because rendering and input parsing choose their form
// by testing it.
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

// Draws an image input or a submit input under the field's path, the name that wbutton_parse_input
// looks up later. Path, caption and image are escaped because they stand inside quoted attributes;
// body_attributes is written raw, since it is markup itself.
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
    // Closes the attribute value that either branch left open: NAME for an image, VALUE for a
    // submit button.
    keldon_wobject_write(r, "\"");
    keldon_wobject_write_id_attr(w, nullptr, nullptr);
    keldon_wobject_write(r, " ");
    keldon_wobject_write(r, keldon_string_cstr(w->body_attributes));
    keldon_wobject_write(r, ">");
    w->close_dir(w);
}

// Accepts null and widgets of other classes and answers 0 for them. The isa test must stay before
// the cast, as pressed exists only in a wbutton.
int keldon_wbutton_pressed(const keldon_wobject* w) noexcept {
    return w != nullptr && w->isa(w, "wbutton") && static_cast<const keldon_wbutton*>(w)->pressed;
}

// ---- wtext ------------------------------------------------------------------------------------

void keldon_wtext_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->init = keldon_wtext_init;
    w->cleanup = keldon_wtext_cleanup;
    w->render = wtext_render;
    w->render_content = wtext_render_content;
    w->value = wtext_value;
    w->validate = keldon_wtext_validate;
    w->parse_input = keldon_wtext_parse_input;
    w->save = keldon_wtext_save;
    w->build_children = keldon_wtext_build_children;
    w->isa = keldon_wisa<kWtextChain>;
    auto* t = keldon_wcast<keldon_wtext>(w);
    // The size and row defaults are set here and not in init, so that a derived factory can put
    // its own in place, such as a textsize of 40, and init does not undo it.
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
    // Init resets password to 0, so a class that wants a password field must set the flag after
    // init, and before the children are built, or set_value puts the text into the session.
    t->password = 0;
    w->editable = 1;
    t->trim = 1;
    t->empty_allowed = 0;
    // The pointers are overwritten without a release, so init is for a new object; on one that
    // already holds text it would lose the string.
    t->text = nullptr;
    t->trimchars = nullptr;
    t->setempty = 1;
    t->readonly = 0;
    t->submitted = 0;
    return 1;
}

void keldon_wtext_cleanup(keldon_wobject* w) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    drop(t->trimchars);
    drop(t->text);
    keldon_wobject_cleanup(w);
}

// Reads the options of the node, builds the base children, then sets the first value. The options
// come first because set_value depends on trim and trimchars. The built test makes repeated calls
// harmless, which parse_input, validate and the renderers count on when they call this for
// themselves.
void keldon_wtext_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept {
    if (w->built) {
        return;
    }
    auto* t = keldon_wcast<keldon_wtext>(w);
    const keldon_xmlnode* n = w->node;
    if (keldon::detail::node_attr_is(n, "readonly", "yes")) {
        t->readonly = 1;
    }
    if (keldon::detail::node_attr_is(n, "setempty", "no")) {
        t->setempty = 0;
    }
    // An empty submitted value is refused unless the node says notempty="no".
    if (keldon::detail::node_attr_is(n, "notempty", "no")) {
        t->empty_allowed = 1;
    }
    if (keldon::detail::node_attr_is(n, "trim", "no")) {
        t->trim = 0;
    }
    if (const char* chars = node_attr(n, "trimchars")) {
        drop(t->trimchars);
        t->trimchars = keldon_string_create(chars);
    }
    t->textsize = attr_number(n, "textsize", t->textsize);
    t->rows = attr_number(n, "rows", t->rows);
    // More than one row turns cdata on, and an explicit protected attribute then overrides that
    // either way. With rows="3" and protected="no", cdata is first 1 and ends as 0.
    w->cdata = t->rows > 1 ? 1 : 0;
    if (keldon::detail::node_attr_is(n, "protected", "yes")) {
        w->cdata = 1;
    } else if (keldon::detail::node_attr_is(n, "protected", "no")) {
        w->cdata = 0;
    }
    keldon_wobject_build_children(w, args);
    // The first source that has a value wins: the session, then the configuration, then the
    // default attribute, then "". The session comes first so that text entered but not yet saved
    // is shown again instead of the stored setting.
    kstr initial(w->session_get(w, nullptr));
    if (initial.p == nullptr) {
        initial.p = w->conf_get(w, nullptr, nullptr);
    }
    if (initial.p == nullptr) {
        const char* def = node_attr(n, "default");
        // Going through the pointer lets a derived class normalize even the default: a wbool
        // without one turns "" into "no".
        t->set_value(t, def != nullptr ? def : "");
        return;
    }
    t->set_value(t, keldon_string_cstr(initial.p));
}

// Replaces the text, treating null as "". The old string is dropped before the new one is made, so
// text must not point into the field's own string.
void keldon_wtext_set_value(keldon_wtext* w, const char* text) noexcept {
    drop(w->text);
    w->text = keldon_string_create(text != nullptr ? text : "");
    if (w->text == nullptr) {
        return;
    }
    // Whitespace goes first so that trimchars can reach what it hid: with trimchars "/", the text
    // " /a/ " becomes "/a/" and then "a".
    if (w->trim) {
        keldon_string_trim_left(w->text, kWhitespace);
        keldon_string_trim_right(w->text, kWhitespace);
    }
    if (w->trimchars != nullptr) {
        keldon_string_trim_left(w->text, keldon_string_cstr(w->trimchars));
        keldon_string_trim_right(w->text, keldon_string_cstr(w->trimchars));
    }
    // A password is kept in the object only; other text goes to the session, where a later build
    // finds it.
    if (!w->password) {
        w->session_store(w);
    }
}

int keldon_wtext_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    // The build must come before the lookup. It sets the initial value, so if it ran later it
    // would overwrite what the user sent.
    w->build_children(w, nullptr);
    // Cleared on each call, so the flag speaks of this request alone. A field missing from the
    // request keeps its current value and returns 0.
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

// Refuses an empty value only when it was really sent and the field must not be empty. A field
// absent from the form passes, so a partial form does not fail on fields it never showed.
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
    // An empty value is written when setempty is on or when the setting already exists. With
    // setempty="no", clearing an existing setting therefore still takes effect, while a setting
    // that was never there is not created empty.
    if (keldon_string_length(v.p) > 0 || t->setempty || w->conf_exists(w, nullptr)) {
        keldon_wobject_save(w);
    }
}

// Draws the field as an input, a text area or, when readonly, as bare escaped text. The derived
// renderers share it: type replaces the TEXT or PASSWORD choice, and extra is raw attribute markup
// that follows a closing quote directly, so it must begin with a space. It does not build the
// children, so a caller that needs the node's options must do that first.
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
            // The quote that closes NAME is shared with SIZE: a textsize of 40 gives NAME="a"
            // SIZE="40", and a textsize of 0 leaves just NAME="a", both ended by the same write
            // below.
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
    // A password is not sent back to the browser, so its input comes up empty, and a readonly
    // password field shows nothing. The value is read through w->value, so a class can show
    // something other than its raw text.
    if (!w->password) {
        kstr v(w->value(w));
        keldon_wobject_escaped_write(r, keldon_string_cstr(v.p));
    }
    if (!w->readonly) {
        // The single-line input is still inside VALUE here, so this closes the quote and the tag;
        // the text area needs its end tag instead.
        keldon_wobject_write(r, area ? "</TEXTAREA>" : "\"> ");
    }
    w->close_dir(w);
}

// ---- value fields -----------------------------------------------------------------------------

namespace {

// Each list holds the class's own name and then its bases, nearest first. A class derived from
// another must name it too: wdouble lists wnumber, so that code asking for a wnumber also accepts
// a wdouble.
constexpr const char* kWhiddenChain[] = {"whidden", "wtext", "wobject"};
constexpr const char* kWhiddenvalueChain[] = {"whiddenvalue", "wtext", "wobject"};
constexpr const char* kWphantomChain[] = {"wphantom", "wtext", "wobject"};
constexpr const char* kWemailaddrChain[] = {"wemailaddr", "wtext", "wobject"};
constexpr const char* kWcertdateChain[] = {"wcertdate", "wtext", "wobject"};
constexpr const char* kWheadernameChain[] = {"wheadername", "wtext", "wobject"};
constexpr const char* kWheadervalueChain[] = {"wheadervalue", "wtext", "wobject"};
constexpr const char* kWboolChain[] = {"wbool", "wtext", "wobject"};
constexpr const char* kWnumberChain[] = {"wnumber", "wtext", "wobject"};
constexpr const char* kWdoubleChain[] = {"wdouble", "wnumber", "wtext", "wobject"};
constexpr const char* kWportChain[] = {"wport", "wnumber", "wtext", "wobject"};
constexpr const char* kWiprangeChain[] = {"wiprange", "wtext", "wobject"};
constexpr const char* kWipChain[] = {"wip", "wtext", "wobject"};
constexpr const char* kWhostnameChain[] = {"whostname", "wtext", "wobject"};
constexpr const char* kWpatternChain[] = {"wpattern", "wtext", "wobject"};
constexpr const char* kWregexChain[] = {"wregex", "wtext", "wobject"};
constexpr const char* kWextensionChain[] = {"wextension", "wpattern", "wtext", "wobject"};

constexpr uint64_t kNumberMax = 1073741824;
// Isolates around each unit part, so that a unit keeps its place in right-to-left text.
constexpr const char* kIsolate = "\xE2\x81\xA7";     // U+2067 RIGHT-TO-LEFT ISOLATE
constexpr const char* kPopIsolate = "\xE2\x81\xA9";  // U+2069 POP DIRECTIONAL ISOLATE

// Fills a slot of the table with a function that does nothing, where callers may call through the
// pointer without testing it.
void write_nothing(keldon_wobject*) noexcept {}

// A value-only field: no input and no label, so a form gives it an empty single row.
void without_input(keldon_wobject* w) {
    keldon_wtext_factory(w);
    w->render = write_nothing;
    w->render_label = nullptr;
}

// A check of the value: null when it passes, else the message expression.
using value_check = const char* (*)(keldon_wobject* w, const string& value);

// The prologue, then the check; an empty value skips the check when empty_passes.
int validate_by(keldon_wobject* w, bool empty_passes, value_check check) noexcept {
    // These functions are noexcept, so an exception that left them would end the process. One
    // thrown while the string is handled, such as a failed allocation, is caught and the value is
    // let through, because nothing was found wrong with it.
    try {
        string v;
        if (!keldon::detail::value_for_check(w, &v)) {
            return 0;
        }
        // Only an optional value gets past value_for_check empty, or one that was not submitted.
        // With empty_passes off it still goes to the check, which decides on "" like on other
        // text.
        if (v.empty() && empty_passes) {
            return 1;
        }
        const char* message = check(w, v);
        if (message != nullptr) {
            w->set_error(w, message);
            return 0;
        }
        return 1;
    } catch (...) {
        return 1;
    }
}

const char* check_email(keldon_wobject*, const string& v) {
    // A check of form: the first '@' needs at least one character on either side. "a@b" has it at
    // 1 with 2 < 3 and passes; "a@" stops at 2 < 2, and "@b" has it at 0.
    size_t at = v.find('@');
    return at != string::npos && at > 0 && at + 1 < v.size() ? nullptr : "@invalid_email_addr";
}

const char* check_certdate(keldon_wobject*, const string& v) {
    // Matches the form of a date, four digits, two and two with dashes, and does not consult a
    // calendar. The first two digits are held to 1 or 2 and then 9 or 0, as in 1999 or 2049.
    return keldon_wildcard_matches("[12][90][0-9][0-9]-[01][0-9]-[0-3][0-9]", v.c_str(), 0)
               ? nullptr
               : "@invalid_value";
}

const char* check_header_name(keldon_wobject*, const string& v) {
    return keldon_http_token_valid(v.c_str()) ? nullptr : "@invalid_name";
}

const char* check_header_value(keldon_wobject*, const string& v) {
    // Tab, printable ASCII and bytes from 0x80 up pass; other control characters and 0x7F do not.
    // A CR or LF must be refused since it would end the header line. The loop variable is unsigned
    // because UTF-8 bytes would be negative in a signed char and fail the 0x80 comparison.
    for (unsigned char c : v) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) {
            return "@invalid_value";
        }
    }
    return nullptr;
}

const char* check_ip(keldon_wobject*, const string& v) {
    // The parsed address is needed only for the answer and is released on return. If the object
    // cannot be created, the value is reported as invalid too.
    held<keldon_ip> ip(keldon_ip_create());
    return ip.p != nullptr && keldon_ip_parse(ip.p, v.c_str()) ? nullptr : "@invalid_ip_address";
}

const char* check_iprange(keldon_wobject*, const string& v) {
    held<keldon_iprange> range(keldon_iprange_create(v.c_str()));
    return range.p != nullptr ? nullptr : "@invalid_ip_address_or_range";
}

const char* check_hostname(keldon_wobject* w, const string&) {
    // The value argument is unused: keldon_whostname_ascii reads the field itself, so validation
    // and display apply the same conversion.
    held<keldon_string> ascii(keldon_whostname_ascii(w));
    return ascii.p != nullptr ? nullptr : "@invalid_host_name";
}

const char* check_pattern(keldon_wobject*, const string& v) {
    // Text without wildcard characters is a plain string and has no pattern syntax to test. For
    // the rest, the code from the failed validation picks the message.
    if (!keldon_wildcard_has_special(v.c_str())) {
        return nullptr;
    }
    int code = 0;
    return keldon_wildcard_validate(v.c_str(), &code) ? nullptr : keldon_console_pattern_message(code);
}

// The regular expression check sets its own message (it carries the engine's text).
const char* check_regex(keldon_wobject* w, const string& v) {
    return keldon_wregex_compile(w, v.c_str()) ? nullptr : "";
}

// Kept apart from validate_by, which would pass the returned "" to set_error and replace the
// engine's message that keldon_wregex_compile has already put on the field. Here the result of
// check_regex is tested for null alone.
int wregex_validate(keldon_wobject* w) noexcept {
    try {
        string v;
        if (!keldon::detail::value_for_check(w, &v)) {
            return 0;
        }
        return v.empty() || check_regex(w, v) == nullptr ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// "%g" of a real number.
string real_text(double d) {
    // %g keeps six significant digits and drops trailing zeros, so 0.0 gives "0" and 1e50 gives
    // "1e+50"; 64 bytes are ample for that.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

void write_unit(keldon_wobject* w) {
    auto* n = keldon_wcast<keldon_wnumber>(w);
    if (n->unit != nullptr) {
        put(w, "<span class=\"wunit\">");
        keldon::detail::esc(w, n->unit);
        put(w, "</span>");
    }
}

// A text field with a check of its own (and an input size of its own when given).
template <const auto& Chain, int (*Validate)(keldon_wobject*) noexcept, int32_t TextSize = 0>
void checked_text(keldon_wobject* w) noexcept {
    keldon_wtext_factory(w);
    w->validate = Validate;
    w->isa = keldon_wisa<Chain>;
    if (TextSize != 0) {
        keldon_wcast<keldon_wtext>(w)->textsize = TextSize;
    }
}

}  // namespace

void keldon_whidden_factory(keldon_wobject* w) noexcept {
    without_input(w);
    // The one difference from whiddenvalue: this class answers "" whatever text it holds, while
    // whiddenvalue keeps wtext's value function and returns the real text.
    w->value = keldon_whidden_value;
    w->isa = keldon_wisa<kWhiddenChain>;
}

void keldon_whiddenvalue_factory(keldon_wobject* w) noexcept {
    without_input(w);
    w->isa = keldon_wisa<kWhiddenvalueChain>;
}

void keldon_wphantom_factory(keldon_wobject* w) noexcept {
    without_input(w);
    // A wphantom only displays what its siblings hold, so saving it must not write a setting of
    // its own.
    w->save = write_nothing;
    w->display_value = keldon_wphantom_display_value;
    w->isa = keldon_wisa<kWphantomChain>;
}

void keldon_wemailaddr_factory(keldon_wobject* w) noexcept {
    checked_text<kWemailaddrChain, keldon_wemailaddr_validate>(w);
    w->render = keldon_wemailaddr_render;
}

void keldon_wcertdate_factory(keldon_wobject* w) noexcept {
    checked_text<kWcertdateChain, keldon_wcertdate_validate>(w);
    w->render = keldon_wcertdate_render;
}

void keldon_wheadername_factory(keldon_wobject* w) noexcept {
    checked_text<kWheadernameChain, keldon_wheadername_validate, 40>(w);
}

void keldon_wheadervalue_factory(keldon_wobject* w) noexcept {
    checked_text<kWheadervalueChain, keldon_wheadervalue_validate, 40>(w);
}

void keldon_wbool_factory(keldon_wobject* w) noexcept {
    keldon_wtext_factory(w);
    w->render = keldon_wbool_render;
    // An empty function and not null as in without_input: the field does have a label, but its
    // render draws it behind the checkbox.
    w->render_label = write_nothing;
    w->display_value = keldon_wbool_display_value;
    w->parse_input = keldon_wbool_parse_input;
    w->isa = keldon_wisa<kWboolChain>;
    keldon_wcast<keldon_wtext>(w)->set_value = keldon_wbool_set_value;
}

void keldon_wnumber_factory(keldon_wobject* w) noexcept {
    keldon_wtext_factory(w);
    w->init = keldon_wnumber_init;
    w->cleanup = keldon_wnumber_cleanup;
    w->build_children = keldon_wnumber_build;
    w->validate = keldon_wnumber_validate;
    w->render = keldon_wnumber_render;
    w->value_equals = keldon_wnumber_value_equals;
    w->display_value = keldon_wnumber_display_value;
    w->isa = keldon_wisa<kWnumberChain>;
    auto* n = keldon_wcast<keldon_wnumber>(w);
    // Default bounds, inclusive at both ends. They are set before the node is read, so its min and
    // max attributes replace them one by one.
    n->min = 0;
    n->max = kNumberMax;
}

void keldon_wdouble_factory(keldon_wobject* w) noexcept {
    keldon_wnumber_factory(w);
    w->build_children = keldon_wdouble_build;
    w->validate = keldon_wdouble_validate;
    w->render = keldon_wdouble_render;
    w->value_equals = keldon_wdouble_value_equals;
    w->isa = keldon_wisa<kWdoubleChain>;
    auto* d = keldon_wcast<keldon_wdouble>(w);
    // The real-number bounds live in their own members. The integer bounds of wnumber remain set,
    // but the validation and rendering of this class do not read them.
    d->dmax = 1e50;
    d->dmin = 0.0;
}

void keldon_wport_factory(keldon_wobject* w) noexcept {
    keldon_wnumber_factory(w);
    w->isa = keldon_wisa<kWportChain>;
    auto* n = keldon_wcast<keldon_wnumber>(w);
    // Only the bounds differ from wnumber, so port 0 is refused, and the input is drawn 5 wide,
    // the digits of 65535. A node's min and max can still change them.
    n->min = 1;
    n->max = 65535;
}

void keldon_wiprange_factory(keldon_wobject* w) noexcept {
    checked_text<kWiprangeChain, keldon_wiprange_validate>(w);
}

void keldon_wip_factory(keldon_wobject* w) noexcept {
    checked_text<kWipChain, keldon_wip_validate, 40>(w);
}

void keldon_whostname_factory(keldon_wobject* w) noexcept {
    checked_text<kWhostnameChain, keldon_whostname_validate, 40>(w);
    w->display_value = keldon_whostname_display_value;
}

void keldon_wpattern_factory(keldon_wobject* w) noexcept {
    checked_text<kWpatternChain, keldon_wpattern_validate>(w);
}

void keldon_wregex_factory(keldon_wobject* w) noexcept {
    checked_text<kWregexChain, keldon_wregex_validate>(w);
}

void keldon_wextension_factory(keldon_wobject* w) noexcept {
    keldon_wpattern_factory(w);
    w->isa = keldon_wisa<kWextensionChain>;
    keldon_wcast<keldon_wtext>(w)->set_value = keldon_wextension_set_value;
}

keldon_string* keldon_whidden_value(keldon_wobject*) noexcept {
    return keldon_string_create("");
}

// Finds a widget under the same parent by a path of two parts, the parent's name and then the
// given one, because the search starts at the parent itself. Without a parent or a name there is
// nothing to find, and null is returned.
keldon_wobject* keldon_wphantom_find_sibling(keldon_wobject* w, const char* name) noexcept {
    if (w->parent == nullptr || name == nullptr) {
        return nullptr;
    }
    try {
        keldon_wurl url(2);
        url[0].name = string(view(w->parent->name));
        url[1].name = name;
        return w->parent->find_by_path(w->parent, &url, 0);
    } catch (...) {
        return nullptr;
    }
}

// Joins the displayed values of the siblings named by dpath and dpath2 with the expanded sep
// between them. With values "10" and "20" and sep "-", the result is "10-20". A sibling that is
// not found adds nothing, but the separator stays.
keldon_string* keldon_wphantom_display_value(keldon_wobject* w) noexcept {
    try {
        string out;
        auto sibling_value = [&](const char* name) {
            if (keldon_wobject* s = keldon_wphantom_find_sibling(w, name)) {
                out += take(s->display_value(s));
            }
        };
        sibling_value(node_attr(w->node, "dpath"));
        out += take(keldon_lang_expand(node_attr(w->node, "sep"), nullptr));
        sibling_value(node_attr(w->node, "dpath2"));
        return make_string(out);
    } catch (...) {
        return nullptr;
    }
}

void keldon_wbool_set_value(keldon_wtext* w, const char* text) noexcept {
    // The checkbox is drawn without a VALUE, so a browser sends "on" for it when ticked, while
    // settings hold "yes". Both become "yes", and null or other text becomes "no", so the stored
    // text is one of these two.
    bool yes = text != nullptr && (strcasecmp(text, "yes") == 0 || strcasecmp(text, "on") == 0);
    keldon_wtext_set_value(w, yes ? "yes" : "no");
}

int keldon_wbool_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* t = keldon_wcast<keldon_wtext>(w);
    w->build_children(w, nullptr);
    kstr path(w->path(w));
    string name(view(path.p));
    // A browser sends nothing for an unticked checkbox. The hidden "name.submitted" input tells
    // that case from a form without the field: with the marker but no value, null is set, which
    // means "no"; without the marker, the current value stays.
    if (keldon_strmap_find(variables, (name + ".submitted").c_str(), 0, 1) < 0) {
        return 0;
    }
    int32_t i = keldon_strmap_find(variables, name.c_str(), 0, 1);
    t->set_value(t,
                 i < 0 ? nullptr
                       : keldon_string_cstr(keldon_strmap_value_at_raw(variables, static_cast<uint32_t>(i))));
    return 1;
}

void keldon_wbool_render(keldon_wobject* w) noexcept {
    kstr path(w->path(w));
    kstr v(w->value(w));
    w->open_dir(w);
    put(w, "<INPUT TYPE=\"HIDDEN\" NAME=\"");
    keldon::detail::esc(w, path.p);
    put(w, ".submitted\" VALUE=\"yes\"><INPUT CLASS=\"wcheckbox\" TYPE=\"CHECKBOX\" NAME=\"");
    keldon::detail::esc(w, path.p);
    put(w, "\"");
    keldon_wobject_write_id_attr(w, nullptr, nullptr);
    put(w, " ");
    put(w, keldon_string_cstr(w->body_attributes));
    if (keldon_string_compare(v.p, "yes", KELDON_CMP_NOCASE) == 0) {
        put(w, " CHECKED");
    }
    put(w, " />&nbsp;");
    keldon_wobject_write_label(w, nullptr);
    w->close_dir(w);
}

keldon_string* keldon_wbool_display_value(keldon_wobject* w) noexcept {
    kstr v(w->value(w));
    return keldon_lang_expand(keldon_string_compare(v.p, "yes", KELDON_CMP_NOCASE) == 0 ? "@yes" : "@no",
                              nullptr);
}

int keldon_wnumber_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                        const char* dpath) noexcept {
    if (!keldon_wtext_init(w, request, name, caption, dpath)) {
        return 0;
    }
    // Cleanup drops the unit, so it must start as null even for a field whose node has no unit.
    keldon_wcast<keldon_wnumber>(w)->unit = nullptr;
    return 1;
}

void keldon_wnumber_cleanup(keldon_wobject* w) noexcept {
    drop(keldon_wcast<keldon_wnumber>(w)->unit);
    keldon_wtext_cleanup(w);
}

// Reads min, max and unit, then lets wtext build the rest. The order matters: the test of built
// has to happen while this is still the first build, before the base build runs.
void keldon_wnumber_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    auto* n = keldon_wcast<keldon_wnumber>(w);
    if (!w->built && w->node != nullptr) {
        if (const char* min = node_attr(w->node, "min")) {
            n->min = keldon_strtoul(min, nullptr, 10, nullptr);
        }
        if (const char* max = node_attr(w->node, "max")) {
            n->max = keldon_strtoul(max, nullptr, 10, nullptr);
        }
        if (const char* unit = node_attr(w->node, "unit")) {
            try {
                // Each part between colons gets its own isolate. A unit "a:b" becomes isolate, a,
                // pop, colon, isolate, b, and the last pop is added after the expansion.
                string text = kIsolate;
                for (char c : string_view(unit)) {
                    text += c == ':' ? string(kPopIsolate) + ":" + kIsolate : string(1, c);
                }
                kstr expanded(keldon_lang_expand(text.c_str(), nullptr));
                if (expanded.p != nullptr) {
                    keldon_string_append(expanded.p, kPopIsolate);
                    drop(n->unit);
                    // Ownership passes to the field; clearing expanded.p keeps the holder from
                    // releasing the string at the end of the scope.
                    n->unit = expanded.p;
                    expanded.p = nullptr;
                }
            } catch (...) {
            }
        }
    }
    keldon_wtext_build_children(w, args);
}

void keldon_wdouble_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    auto* d = keldon_wcast<keldon_wdouble>(w);
    if (!w->built && w->node != nullptr) {
        if (const char* min = node_attr(w->node, "min")) {
            // The same attributes are read again as integers in keldon_wnumber_build, so the
            // fractions have to be picked up here.
            d->dmin = std::strtod(min, nullptr);
        }
        if (const char* max = node_attr(w->node, "max")) {
            d->dmax = std::strtod(max, nullptr);
        }
    }
    keldon_wnumber_build(w, args);
}

int keldon_wnumber_validate(keldon_wobject* w) noexcept {
    auto* n = keldon_wcast<keldon_wnumber>(w);
    try {
        string v;
        if (!keldon::detail::value_for_check(w, &v)) {
            return 0;
        }
        // Only an optional field may be empty. An empty value that was not submitted goes on to
        // the parser and is refused there.
        if (v.empty() && n->empty_allowed) {
            return 1;
        }
        const char* end = nullptr;
        int overflow = 0;
        uint64_t number = keldon_strtoul(v.c_str(), &end, 10, &overflow);
        const char* message = nullptr;
        // The parse has to use up the whole text: "80x" gives 80 but stops at the x, so it is no
        // number. For a port, "99999x" first gets that message and then the range message, as
        // 99999 is above 65535.
        if (end == v.c_str() || (end != nullptr && *end != 0)) {
            message = "@invalid_number";
        }
        // The range is checked as well, and its message wins.
        if (number < n->min || number > n->max) {
            message = "@number_out_of_range";
        }
        if (message != nullptr) {
            w->set_error(w, message);
            return 0;
        }
        return 1;
    } catch (...) {
        return 1;
    }
}

int keldon_wdouble_validate(keldon_wobject* w) noexcept {
    auto* d = keldon_wcast<keldon_wdouble>(w);
    try {
        string v;
        if (!keldon::detail::value_for_check(w, &v)) {
            return 0;
        }
        if (v.empty() && d->empty_allowed) {
            return 1;
        }
        char* end = nullptr;
        double number = std::strtod(v.c_str(), &end);
        const char* message = nullptr;
        // NaN compares false with both bounds: it is no number a setting can hold.
        if (end == v.c_str() || *end != 0 || std::isnan(number)) {
            message = "@invalid_number";
        }
        if (number < d->dmin || number > d->dmax) {
            message = "@number_out_of_range";
        }
        if (message != nullptr) {
            w->set_error(w, message);
            return 0;
        }
        return 1;
    } catch (...) {
        return 1;
    }
}

void keldon_wnumber_render(keldon_wobject* w) noexcept {
    auto* n = keldon_wcast<keldon_wnumber>(w);
    w->build_children(w, nullptr);
    size_t lmin = std::to_string(n->min).size();
    size_t lmax = std::to_string(n->max).size();
    // The width comes from the longer bound and replaces a textsize from the node. Bounds of 1 and
    // 65535 have 1 and 5 digits, so the size is 5. The children must be built first, or the node's
    // bounds would be missed.
    n->textsize = static_cast<int32_t>(lmin > lmax ? lmin : lmax);
    keldon_wtext_render_input(n, "NUMBER", " STEP=\"1\"");
    write_unit(w);
}

void keldon_wdouble_render(keldon_wobject* w) noexcept {
    auto* d = keldon_wcast<keldon_wdouble>(w);
    w->build_children(w, nullptr);
    try {
        string lo = real_text(d->dmin);
        string hi = real_text(d->dmax);
        size_t size = lo.size() > hi.size() ? lo.size() : hi.size();
        // At least 8 wide, since the text of a bound says little about how many decimals a user
        // types: the default bounds "0" and "1e+50" would give just 5.
        d->textsize = static_cast<int32_t>(size < 8 ? 8 : size);
        // STEP="any": without it a browser takes a step of 1 and refuses to send 12.5.
        string extra = " MIN=\"" + lo + "\" MAX=\"" + hi + "\" STEP=\"any\"";
        keldon_wtext_render_input(d, "NUMBER", extra.c_str());
    } catch (...) {
    }
    write_unit(w);
}

// Compares as numbers, so "080" equals "80". If either side is null the answer is 0, even when
// both are.
int keldon_wnumber_value_equals(keldon_wobject* w, const char* text) noexcept {
    kstr v(w->value(w));
    if (v.p == nullptr || text == nullptr) {
        return 0;
    }
    return std::atoi(keldon_string_cstr(v.p)) == std::atoi(text) ? 1 : 0;
}

// Replaces the integer comparison of wnumber, which would take 1.2 and 1.7 for equal; "1.50" and
// "1.5" still match here.
int keldon_wdouble_value_equals(keldon_wobject* w, const char* text) noexcept {
    kstr v(w->value(w));
    if (v.p == nullptr || text == nullptr) {
        return 0;
    }
    return std::strtod(keldon_string_cstr(v.p), nullptr) == std::strtod(text, nullptr) ? 1 : 0;
}

keldon_string* keldon_wnumber_display_value(keldon_wobject* w) noexcept {
    auto* n = keldon_wcast<keldon_wnumber>(w);
    keldon_string* v = w->value(w);
    // The unit is appended in place to the copy that value returned, which is then handed to the
    // caller. An empty value stays empty instead of showing a unit on its own.
    if (v != nullptr && n->unit != nullptr && keldon_string_length(v) > 0) {
        keldon_string_append(v, " ");
        keldon_string_append_string(v, n->unit);
    }
    return v;
}

// Converts the host name to its ASCII form and returns it as a string the caller owns, or null if
// the name has none. The error is cleared on failure because null is the whole answer here:
// validation sets its own message, and display simply leaves the form out.
keldon_string* keldon_whostname_ascii(keldon_wobject* w) noexcept {
    kstr v(w->value(w));
    kstr ascii(keldon_string_create(nullptr));
    if (v.p == nullptr || ascii.p == nullptr || !keldon_idn_to_ascii(ascii.p, keldon_string_cstr(v.p))) {
        keldon_error_set(0);
        return nullptr;
    }
    for (unsigned char c : view(ascii.p)) {
        // The conversion alone is not taken as proof: a result with a space, a control character
        // or a byte above 0x7E is refused, since those cannot be part of a host name.
        if (c < 0x21 || c > 0x7E) {
            keldon_error_set(0);
            return nullptr;
        }
    }
    keldon_string* out = ascii.p;
    ascii.p = nullptr;
    return out;
}

keldon_string* keldon_whostname_display_value(keldon_wobject* w) noexcept {
    keldon_string* v = w->value(w);
    kstr ascii(keldon_whostname_ascii(w));
    // The ASCII form is added only when it differs, so "example.com" is shown once, while
    // "bücher.example" is followed by " [xn--bcher-kva.example]".
    if (v != nullptr && ascii.p != nullptr && view(ascii.p) != view(v)) {
        keldon_string_append(v, " [");
        keldon_string_append_string(v, ascii.p);
        keldon_string_append(v, "]");
    }
    return v;
}

void keldon_wemailaddr_render(keldon_wobject* w) noexcept {
    keldon_wtext_render_input(keldon_wcast<keldon_wtext>(w), "EMAIL", nullptr);
}

void keldon_wcertdate_render(keldon_wobject* w) noexcept {
    // The bounds and the date type guide the browser's input; on the server
    // keldon_wcertdate_validate tests the form of the text.
    keldon_wtext_render_input(keldon_wcast<keldon_wtext>(w), "DATE", " MIN='1979-01-02' MAX='2049-12-31'");
}

int keldon_wemailaddr_validate(keldon_wobject* w) noexcept {
    return validate_by(w, true, check_email);
}

int keldon_wcertdate_validate(keldon_wobject* w) noexcept {
    return validate_by(w, false, check_certdate);
}

int keldon_wheadername_validate(keldon_wobject* w) noexcept {
    return validate_by(w, false, check_header_name);
}

int keldon_wheadervalue_validate(keldon_wobject* w) noexcept {
    return validate_by(w, true, check_header_value);
}

int keldon_wiprange_validate(keldon_wobject* w) noexcept {
    return validate_by(w, false, check_iprange);
}

int keldon_wip_validate(keldon_wobject* w) noexcept {
    return validate_by(w, false, check_ip);
}

int keldon_whostname_validate(keldon_wobject* w) noexcept {
    return validate_by(w, true, check_hostname);
}

int keldon_wpattern_validate(keldon_wobject* w) noexcept {
    return validate_by(w, true, check_pattern);
}

int keldon_wregex_validate(keldon_wobject* w) noexcept {
    return wregex_validate(w);
}

// Returns 1 when the text compiles, or when the failure does not lie in it, such as a regex object
// that could not be created. On a syntax error it returns 0 with the message already in w->error,
// so a caller must not set another one.
int keldon_wregex_compile(keldon_wobject* w, const char* text) noexcept {
    held<keldon_regex> re(keldon_regex_create());
    if (re.p == nullptr || keldon_regex_compile(re.p, text, 0)) {
        return 1;
    }
    // Only a syntax error is the value's fault; anything else lets it pass.
    if (keldon_error_get() != EACCES) {
        return 1;
    }
    kstr message(keldon_string_create(nullptr));
    if (message.p != nullptr) {
        keldon_regex_error_text(re.p, message.p);
    }
    const char* args[] = {keldon_string_cstr(message.p)};
    // Formatted in as it is: the engine's text is no expression.
    keldon_string* error = keldon_lang_format("@regex_error", nullptr, 1, args);
    // The field owns its message, so the earlier one is dropped before the new string takes its
    // place.
    drop(w->error);
    w->error = error;
    return 0;
}

void keldon_wextension_set_value(keldon_wtext* w, const char* text) noexcept {
    // The base function has already put the untrimmed text into the session, so it must be stored
    // again after the leading dots and spaces go. ".html" is first stored as it is and then as
    // "html"; without the second store, a later build would start from the dotted text.
    keldon_wtext_set_value(w, text);
    if (w->text != nullptr) {
        keldon_string_trim_left(w->text, ". ");
        w->session_store(w);
    }
}

// The common start of the validators: builds the field, hands out its value and applies the rule
// for empty values. False means that the error is already set and the caller should just fail.
// True does not promise a non-empty value, as an optional field or one that was not submitted may
// still give "".
bool keldon::detail::value_for_check(keldon_wobject* w, std::string* value) {
    auto* t = keldon_wcast<keldon_wtext>(w);
    w->build_children(w, nullptr);
    *value = take(w->value(w));
    if (!t->empty_allowed && t->submitted && value->empty()) {
        w->set_error(w, "@empty_parameter");
        return false;
    }
    return true;
}

// Turns the code from keldon_wildcard_validate into a message expression. Codes without a case of
// their own, 0 among them, get the general message, so the result is never null.
const char* keldon_console_pattern_message(int code) noexcept {
    switch (code) {
        case -4:
            return "@pattern_empty_error";
        case -3:
            return "@pattern_end_error";
        case -2:
            return "@pattern_range_error";
        case -1:
            return "@pattern_escape_error";
        default:
            return "@pattern_error";
    }
}
