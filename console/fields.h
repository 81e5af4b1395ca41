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
#pragma once

#include <cstdint>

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

void keldon_wbutton_factory(keldon_wobject* w) noexcept;
void keldon_wtext_factory(keldon_wobject* w) noexcept;

int keldon_wbutton_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                        const char* dpath) noexcept;
void keldon_wbutton_render(keldon_wobject* w) noexcept;
// image := the URL encoding of the path; null makes a text button.
void keldon_wbutton_set_image(keldon_wbutton* button, const char* path) noexcept;
// Whether the widget is a button that was pressed.
int keldon_wbutton_pressed(const keldon_wobject* w) noexcept;

int keldon_wtext_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept;
void keldon_wtext_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wtext_set_value(keldon_wtext* w, const char* text) noexcept;
int keldon_wtext_validate(keldon_wobject* w) noexcept;
int keldon_wtext_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept;
void keldon_wtext_save(keldon_wobject* w) noexcept;
// The drawing routine derived classes call with a type ("TEXT", "HIDDEN" ...) and extra
// attributes of their own (written as they are); null for the defaults.
void keldon_wtext_render_input(keldon_wtext* w, const char* type, const char* extra) noexcept;
