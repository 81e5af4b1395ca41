// Buttons and text fields of console forms.
//
// wbutton: a submit button, drawn as a text button or as an image; it learns from the
// posted variables whether it was the one pressed (its path, or path + ".x" for an
// image). It has no value and no content column, so forms draw it in their button row.
//
// wtext: a one-line input or a text area bound to a configuration value. Building it
// takes its text from the session values, else the configuration, else the "default"
// attribute; a post replaces the text (trimmed), validation refuses an empty submitted
// text ("Empty Parameter") unless notempty="no", and saving writes it to the data path
// and forgets the session value. Most field classes derive from it.
//
// The value fields each hold one configuration value and differ from wtext only in how
// they show, convert and check it: whidden (always writes an empty value, so it empties an
// existing element and creates none), whiddenvalue (carries a value through a form),
// wphantom (shows two sibling values in lists, never writes), wbool (a check box storing
// "yes" or "no"), wnumber, wport and wdouble (numbers with bounds and a unit), wemailaddr,
// wcertdate, wheadername, wheadervalue, wip, wiprange, whostname (international names
// shown with their ASCII form), wpattern and wextension (wildcard patterns), wregex.
// Every validator first refuses an empty submitted value unless notempty="no", then runs
// its own check; a failure sets the widget's error (the expanded message) and gives 0.
#pragma once

#include <cstdint>
#include <string>

#include "console/widget.h"

struct keldon_wbutton : keldon_wobject {
    int32_t pressed;       // the button's variable arrived with this request
    keldon_string* image;  // URL-encoded path of the image, or null for a text button
};

struct keldon_wtext : keldon_wobject {
    keldon_string* text;       // the current text; null until first set
    keldon_string* trimchars;  // trimmed from both ends of every new text, or null
    int32_t password;          // drawn as a PASSWORD input; no session copy
    int32_t trim;              // white space trimmed from both ends
    int32_t empty_allowed;     // an empty submitted text passes validation
    int32_t setempty;          // an empty text is written even to a missing element
    int32_t readonly;          // shown, not edited
    int32_t submitted;         // the variable arrived with this request
    int32_t textsize;          // SIZE or COLS; 0 for none
    int32_t rows;              // above 1: a TEXTAREA
    void (*set_value)(keldon_wtext* w, const char* text);
};

// wnumber, wport and wdouble (wstat builds on wnumber too).
struct keldon_wnumber : keldon_wtext {
    uint64_t min;         // smallest accepted value (0; wport 1)
    uint64_t max;         // largest accepted value (1073741824; wport 65535)
    keldon_string* unit;  // shown after the input and after the value in lists, or null
};

struct keldon_wdouble : keldon_wnumber {
    double dmax;  // 1e50
    double dmin;  // 0.0
};

void keldon_wbutton_factory(keldon_wobject* w) noexcept;
void keldon_wtext_factory(keldon_wobject* w) noexcept;
void keldon_whidden_factory(keldon_wobject* w) noexcept;
void keldon_whiddenvalue_factory(keldon_wobject* w) noexcept;
void keldon_wphantom_factory(keldon_wobject* w) noexcept;
void keldon_wemailaddr_factory(keldon_wobject* w) noexcept;
void keldon_wcertdate_factory(keldon_wobject* w) noexcept;
void keldon_wheadername_factory(keldon_wobject* w) noexcept;
void keldon_wheadervalue_factory(keldon_wobject* w) noexcept;
void keldon_wbool_factory(keldon_wobject* w) noexcept;
void keldon_wnumber_factory(keldon_wobject* w) noexcept;
void keldon_wdouble_factory(keldon_wobject* w) noexcept;
void keldon_wport_factory(keldon_wobject* w) noexcept;
void keldon_wiprange_factory(keldon_wobject* w) noexcept;
void keldon_wip_factory(keldon_wobject* w) noexcept;
void keldon_whostname_factory(keldon_wobject* w) noexcept;
void keldon_wpattern_factory(keldon_wobject* w) noexcept;
void keldon_wregex_factory(keldon_wobject* w) noexcept;
void keldon_wextension_factory(keldon_wobject* w) noexcept;

int keldon_wbutton_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                        const char* dpath) noexcept;
void keldon_wbutton_render(keldon_wobject* w) noexcept;
// image := the URL encoding of the path; null makes a text button.
void keldon_wbutton_set_image(keldon_wbutton* button, const char* path) noexcept;
// Whether the widget is a button that was pressed.
int keldon_wbutton_pressed(const keldon_wobject* w) noexcept;

int keldon_wtext_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept;
void keldon_wtext_cleanup(keldon_wobject* w) noexcept;
void keldon_wtext_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wtext_set_value(keldon_wtext* w, const char* text) noexcept;
int keldon_wtext_validate(keldon_wobject* w) noexcept;
int keldon_wtext_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept;
void keldon_wtext_save(keldon_wobject* w) noexcept;
// The drawing routine derived classes call with a type ("TEXT", "HIDDEN" ...) and extra
// attributes of their own (written as they are); null for the defaults.
void keldon_wtext_render_input(keldon_wtext* w, const char* type, const char* extra) noexcept;

// ---- value fields ---------------------------------------------------------------------------
// Results that are strings are new strings the caller releases.

// An empty string, whatever the widget holds.
keldon_string* keldon_whidden_value(keldon_wobject* w) noexcept;
// The display value of the sibling named by "dpath", the expanded "sep", then that of the
// sibling named by "dpath2" (a missing sibling adds nothing).
keldon_string* keldon_wphantom_display_value(keldon_wobject* w) noexcept;
// The parent's child of that name (exactly), building the parent; borrowed, or null.
keldon_wobject* keldon_wphantom_find_sibling(keldon_wobject* w, const char* name) noexcept;

// "yes" for "yes" or "on" in any case, else "no".
void keldon_wbool_set_value(keldon_wtext* w, const char* text) noexcept;
// Takes the box only when path + ".submitted" arrived (an unticked box sends nothing):
// 1 then, else 0 and the value stays.
int keldon_wbool_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept;
void keldon_wbool_render(keldon_wobject* w) noexcept;
// "Yes" or "No" in the current language.
keldon_string* keldon_wbool_display_value(keldon_wobject* w) noexcept;

int keldon_wnumber_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                        const char* dpath) noexcept;
void keldon_wnumber_cleanup(keldon_wobject* w) noexcept;
// "min", "max" (decimal) and "unit" (parts separated by ":", each isolated for the text
// direction and expanded), then the wtext build. Once.
void keldon_wnumber_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
// "min" and "max" read as real numbers too, then keldon_wnumber_build.
void keldon_wdouble_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
int keldon_wnumber_value_equals(keldon_wobject* w, const char* text) noexcept;
int keldon_wdouble_value_equals(keldon_wobject* w, const char* text) noexcept;
// The value followed by a space and the unit (when both are there).
keldon_string* keldon_wnumber_display_value(keldon_wobject* w) noexcept;
// The value, followed by " [" its ASCII form "]" when that differs.
keldon_string* keldon_whostname_display_value(keldon_wobject* w) noexcept;
// The ASCII form of the value, or null (last error 0) when it is no valid host name.
keldon_string* keldon_whostname_ascii(keldon_wobject* w) noexcept;
void keldon_wemailaddr_render(keldon_wobject* w) noexcept;
void keldon_wcertdate_render(keldon_wobject* w) noexcept;
void keldon_wnumber_render(keldon_wobject* w) noexcept;
void keldon_wdouble_render(keldon_wobject* w) noexcept;

// The validators: 1 when the value passes; else 0 with the widget's error set.
int keldon_wemailaddr_validate(keldon_wobject* w) noexcept;
int keldon_wcertdate_validate(keldon_wobject* w) noexcept;
int keldon_wheadername_validate(keldon_wobject* w) noexcept;
int keldon_wheadervalue_validate(keldon_wobject* w) noexcept;
int keldon_wnumber_validate(keldon_wobject* w) noexcept;
int keldon_wdouble_validate(keldon_wobject* w) noexcept;
int keldon_wiprange_validate(keldon_wobject* w) noexcept;
int keldon_wip_validate(keldon_wobject* w) noexcept;
int keldon_whostname_validate(keldon_wobject* w) noexcept;
int keldon_wpattern_validate(keldon_wobject* w) noexcept;
int keldon_wregex_validate(keldon_wobject* w) noexcept;
// 1 when the text compiles (or the expression object cannot be made); 0 with the error
// "Bad regular expression: " and the engine's message on a syntax error.
int keldon_wregex_compile(keldon_wobject* w, const char* text) noexcept;
// The wtext set_value, then every leading "." and blank removed (".php" keeps "php").
void keldon_wextension_set_value(keldon_wtext* w, const char* text) noexcept;

// The message expression for a wildcard pattern that does not validate (the code of
// keldon_wildcard_validate), shared by the pattern and virtual path fields.
const char* keldon_console_pattern_message(int code) noexcept;

namespace keldon::detail {
// The start of every value check: builds the field and takes its value. An empty value
// submitted where empty ones are not allowed is refused with "Empty Parameter": the error
// is set and the result false.
bool value_for_check(keldon_wobject* w, std::string* value);
}  // namespace keldon::detail
