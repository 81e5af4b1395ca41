// Drop-downs. A wdropdown offers the options of its description (key: what the
// configuration stores; label: what the page shows) and always holds the key of an
// option: a value that is no key becomes the first option's. Its subclasses add options
// of their own: whosts the host configurations a new host can be copied from, wsysusers
// and wsysgroups the system's accounts and groups, waspnetversion the ASP.NET versions
// (none on this platform), wcustomlogformats the log formats.
//
// wtextselect adds a free-text field, the "other" field (a child "$other" of the class its
// description's "other" element names, wtext by default), used when the wanted value is
// not among the options: the field's value is the other field's text, and the drop-down
// shows the matching option or the free-text entry (the last option, key ""). The page's
// script shows the other field only while that entry is chosen. wbindip offers the
// addresses of the network interfaces and wstatuscode the HTTP status codes the engine
// knows.
//
// The user and group databases are walked under one process-wide lock, since their
// enumeration keeps per-process state.
#pragma once

#include <cstdint>

#include "console/fields.h"
#include "console/widget.h"

struct keldon_wdropdown : keldon_wtext {
    keldon_strmap* options;  // key -> label in display order; keys compare exactly, the first wins
    void (*option_add)(keldon_wdropdown* w, const char* key, const char* label);     // null label: the key
    void (*option_insert)(keldon_wdropdown* w, const char* key, const char* label);  // at the front
};

struct keldon_wtextselect : keldon_wdropdown {
    keldon_wobject* other;  // the free-text field "$other", also held as a child; or null
};

void keldon_wdropdown_factory(keldon_wobject* w) noexcept;
void keldon_whosts_factory(keldon_wobject* w) noexcept;
void keldon_wsysusers_factory(keldon_wobject* w) noexcept;
void keldon_wsysgroups_factory(keldon_wobject* w) noexcept;
void keldon_waspnetversion_factory(keldon_wobject* w) noexcept;
void keldon_wcustomlogformats_factory(keldon_wobject* w) noexcept;
void keldon_wtextselect_factory(keldon_wobject* w) noexcept;
void keldon_wbindip_factory(keldon_wobject* w) noexcept;
void keldon_wstatuscode_factory(keldon_wobject* w) noexcept;

int keldon_wdropdown_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept;
void keldon_wdropdown_cleanup(keldon_wobject* w) noexcept;
void keldon_wdropdown_option_add(keldon_wdropdown* w, const char* key, const char* label) noexcept;
void keldon_wdropdown_option_insert(keldon_wdropdown* w, const char* key, const char* label) noexcept;
// The stored text becomes the option key equal to the text, else the first option's key,
// else "" (no options); then the wtext set_value.
void keldon_wdropdown_set_value(keldon_wtext* w, const char* text) noexcept;
void keldon_wdropdown_render(keldon_wobject* w) noexcept;
// The label of the option holding the text, else the first option's, else "". A new string.
keldon_string* keldon_wdropdown_display_value(keldon_wobject* w) noexcept;

// Adds options of a class's own to a drop-down being built.
using keldon_woptions_fn = void (*)(keldon_wdropdown* w);
// The drop-down build: once, before() (may be null) adds options ahead of the
// description's, the description's "option" elements follow (those whose "system" holds;
// the key, else the raw "value"; the label, the expansion of "value", else of the key),
// then after() (may be null); then the wtext build matches the initial text (session,
// configuration, "default") against the list.
void keldon_wdropdown_build_with(keldon_wobject* w, const keldon_wargs* args, keldon_woptions_fn before,
                                 keldon_woptions_fn after) noexcept;
// The plain wdropdown build (build_children).
void keldon_wdropdown_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_whosts_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wsysusers_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wsysgroups_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_waspnetversion_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wcustomlogformats_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wbindip_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wstatuscode_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept;

// A key N above 0 replaces the parent's element by a copy of host element N - 1 without
// its "id" and "names", and keeps the parent form's "init" defaults from being written.
void keldon_whosts_save(keldon_wobject* w) noexcept;
// The save_children whosts puts into its parent: the whosts children first, so that the
// copy comes before the form's own fields write over it.
void keldon_whosts_save_children(keldon_wobject* parent) noexcept;

int keldon_wtextselect_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                            const char* dpath) noexcept;
void keldon_wtextselect_cleanup(keldon_wobject* w) noexcept;
// The wtextselect build, with before() adding options ahead of the description's.
void keldon_wtextselect_build_with(keldon_wobject* w, const keldon_wargs* args,
                                   keldon_woptions_fn before) noexcept;
void keldon_wtextselect_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
// The drop-down shows the option equal to the text, else the last option (the free-text
// entry); the other field gets the text itself.
void keldon_wtextselect_set_value(keldon_wtext* w, const char* text) noexcept;
// The other field's value; a new string, or null without other field.
keldon_string* keldon_wtextselect_value(keldon_wobject* w) noexcept;
// The other field's value, or the label of the option that has it as key.
keldon_string* keldon_wtextselect_display_value(keldon_wobject* w) noexcept;
void keldon_wtextselect_render(keldon_wobject* w) noexcept;
// The chosen key, or the other field's text when the free-text entry is chosen. 1 when the
// field took a value.
int keldon_wtextselect_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept;
int keldon_wtextselect_handle_page(keldon_wobject* w) noexcept;
// The other field's validation; its message moves to the drop-down's row.
int keldon_wtextselect_validate(keldon_wobject* w) noexcept;
