// Console pages. A page is a wform: the innermost form the URL names writes the whole
// HTML document (head, menu bar with the location of the page among its forms, the
// banners, one row per item of its children, the button row and the footer). Forms
// nested in a form are separate pages reached by their own URL and draw nothing in it.
//
// wautoform is the standard editing page: OK validates its fields, writes them through
// the console's cursor, applies the "init" defaults of an element it creates, and sends
// the browser back to its return path (or shows the restart page with restart="yes");
// Cancel drops what was typed. wlistitemautoform, the edit form of a list item, also
// refuses a key (listkey="yes") that another item of its list already uses.
//
// wlangform is the language page: one button per loaded dictionary, above them each
// dictionary's "choose_language" text in its own language; a button writes its language
// id to the form's data path (root/console/language) and leaves the page. Every dictionary
// must hold "choose_language", or the page cannot be built.
//
// The restart page (the restart_page slot of every widget) saves the configuration and
// stops the server with a one-second grace period; the supervisor starts a new process
// while the browser waits, then reloads the console.
#pragma once

#include <cstdint>

#include "console/fields.h"
#include "console/widget.h"

struct keldon_wform : keldon_wobject {
    keldon_string* retpath;          // where leaving the form goes, relative to its path
    keldon_wbutton* restart_button;  // "restart", also held as a child
    void (*render_head)(keldon_wform* form);
    void (*render_body)(keldon_wform* form);
    void (*render_footer)(keldon_wform* form);
};

struct keldon_wautoform : keldon_wform {
    keldon_wbutton* ok_button;      // named by the form token + "bok"; null once dropped
    keldon_wbutton* cancel_button;  // "bcancel"; null once dropped
    int32_t restart;                // a successful OK restarts the server
    int32_t is_new;                 // set on OK: the data path did not exist before the save
    void (*drop_cancel)(keldon_wautoform* form);
    void (*drop_ok)(keldon_wautoform* form);
};

struct keldon_wlangform : keldon_wform {
    keldon_array* language_buttons;  // one wbutton per dictionary, named by its language id
    keldon_array* language_texts;    // the wstatic of each dictionary's "choose_language"
};

// Messages written by the form banners.
inline constexpr const char* KELDON_MSG_CONSOLE_SAVE_BANNER =
    "Cannot save the configuration file. Check if the disk is full or if you have the permission to write "
    "to the file and retry.";

void keldon_wform_factory(keldon_wobject* w) noexcept;
void keldon_wautoform_factory(keldon_wobject* w) noexcept;
void keldon_wlistitemautoform_factory(keldon_wobject* w) noexcept;
void keldon_wlangform_factory(keldon_wobject* w) noexcept;

int keldon_wform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept;
void keldon_wform_cleanup(keldon_wobject* w) noexcept;
void keldon_wform_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept;
int keldon_wform_handle_page(keldon_wobject* w) noexcept;
void keldon_wform_render(keldon_wobject* w) noexcept;
// The rows of one widget of the form; *frame tells whether a frame of two-column rows is
// open.
void keldon_wform_render_items(keldon_wform* form, keldon_wobject* w, int32_t* frame) noexcept;
// The rows of the widget (when given) and of each widget of the array, in one frame run.
void keldon_wform_render_body(keldon_wform* form, keldon_wobject* w, keldon_array* widgets) noexcept;
// The form's rows and its button row (render_body of wform).
void keldon_wform_render_buttons(keldon_wform* form) noexcept;
// The ACME bot's banner (console/acme.cpp): an order in error always shows it; challenges
// to perform or a new certificate show it until the bot's page has shown the bot's
// current status; never on the bot's page itself, nor without a running bot.
void keldon_wform_acme_banner(keldon_wform* form) noexcept;
// The restart page (the restart_page slot).
void keldon_console_restart_page(keldon_wobject* w) noexcept;
// The refresh delay of the restart page for a start-up of that many seconds (at least 16).
int32_t keldon_console_restart_delay(int32_t startup_seconds) noexcept;

int keldon_wautoform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept;
// Releases the OK and Cancel buttons, then the wform fields.
void keldon_wautoform_cleanup(keldon_wobject* w) noexcept;
void keldon_wautoform_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept;
int keldon_wautoform_handle_page(keldon_wobject* w) noexcept;
void keldon_wautoform_apply_init_values(keldon_wautoform* form) noexcept;
int keldon_wlistitemautoform_validate(keldon_wobject* w) noexcept;

// The language form: init (0 and the form released when a dictionary lacks
// "choose_language"), cleanup, and handle_page (a pressed language button saves the
// language and redirects to the return path; otherwise the page).
int keldon_wlangform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept;
void keldon_wlangform_cleanup(keldon_wobject* w) noexcept;
int keldon_wlangform_handle_page(keldon_wobject* w) noexcept;
