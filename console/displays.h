// Static displays and the password field.
//
// wstatic shows one message (its caption), wversion the product banner, wurllist a list of
// links with descriptions (an href "$checkupdates" leads to the update check), whtml a block
// of HTML carried by the page description (its expressions translated), shown only while
// its form reports an error when displayonerror="yes". None of them holds a value; each
// takes a form row of its own.
//
// wpassword sets a password: two password inputs ("$pass1", "$pass2", never written to the
// configuration and never kept among the session values, and always drawn empty) that must
// match; what it stores is not the password but credentials_hash of the login (read from
// the configuration at "dlogin" beside it, saved before it by the same OK) and the password,
// the login upper-cased when the setting at "dcasesensitive" is "no" (in any case). When
// neither input was sent the stored hash is written back unchanged.
#pragma once

#include <cstdint>

#include "console/fields.h"
#include "console/widget.h"

struct keldon_whtml : keldon_wobject {
    int32_t display_on_error;  // draw only while the parent's subtree holds an error
};

struct keldon_wpassword : keldon_wtext {
    keldon_wobject* first_password;   // "$pass1", "Password", also held as a child
    keldon_wobject* second_password;  // "$pass2", "Password Again", likewise
    keldon_string* login_path;        // configuration path of the login, or null
    keldon_string* case_path;         // configuration path of the case-sensitivity setting, or null
};

// The product banner's first line.
inline constexpr const char* KELDON_CONSOLE_BANNER = "Keldon Web Server Q5 (v 2.16.20.1)";

void keldon_wstatic_factory(keldon_wobject* w) noexcept;
void keldon_wversion_factory(keldon_wobject* w) noexcept;
void keldon_wurllist_factory(keldon_wobject* w) noexcept;
void keldon_whtml_factory(keldon_wobject* w) noexcept;
void keldon_wpassword_factory(keldon_wobject* w) noexcept;

void keldon_wstatic_render(keldon_wobject* w) noexcept;
void keldon_wversion_render(keldon_wobject* w) noexcept;
void keldon_wurllist_render(keldon_wobject* w) noexcept;

int keldon_whtml_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept;
// The base build, then displayonerror: exactly "yes" sets display_on_error.
void keldon_whtml_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_whtml_render(keldon_wobject* w) noexcept;

// 1, or 0 when a child cannot be made (the widget then released).
int keldon_wpassword_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept;
void keldon_wpassword_cleanup(keldon_wobject* w) noexcept;
// "dlogin" and "dcasesensitive" beside the parent's data path, then the wtext build (the
// stored hash).
void keldon_wpassword_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
// The two password inputs as the field's rows: index 0 and 1; null otherwise.
keldon_wobject* keldon_wpassword_form_item(keldon_wobject* w, uint32_t index) noexcept;
// 1 when either input arrived.
int keldon_wpassword_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept;
// Passes when nothing was entered; else the first input must not be empty ("Empty
// Parameter") and the two must match ("Passwords do not match"), both on the first row.
int keldon_wpassword_validate(keldon_wobject* w) noexcept;
// Entered: the hash of the login and the password (null without "dlogin", a login or a
// valid entry); not entered: the stored hash. A new string or null.
keldon_string* keldon_wpassword_value(keldon_wobject* w) noexcept;
