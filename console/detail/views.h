// Small helpers of the server views (host list, users, status, keys, certificates):
// texts of the console's cursor by absolute path, expansions and escapes as C++ strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "console/widget.h"

struct keldon_wdropdown;

namespace keldon::detail {

// The text at an absolute path of the console's cursor, "" when missing.
std::string console_text(const std::string& path);
// 1 when the element exists in the console's cursor.
bool console_has(const std::string& path);
// Writes the text (no CDATA) at the path with the notify flag.
void console_write(const std::string& path, const std::string& text, int notify);
// Deletes the element at the path with the notify flag.
void console_remove(const std::string& path, int notify);

// The expansion of the expression through the dictionaries.
std::string expanded_text(const char* expression);
// The expansion with "@0", "@1" ... replaced by the arguments.
std::string formatted_text(const char* expression, const std::vector<std::string>& arguments);
// The text with & < > " ' escaped for HTML.
std::string html_escaped(std::string_view text);
// The text URL-encoded (keldon_string_url_encode).
std::string url_encoded(std::string_view text);

// The widget's data path and path as texts.
std::string data_path_of(keldon_wobject* w);
std::string path_of(keldon_wobject* w);
// A session value of the path, or the default.
std::string session_text(const std::string& path, const char* def);

// The column captions of list rows: for each id its text in the dictionaries, or "@" and
// the id when none has it. A new array of strings.
keldon_array* caption_array(std::initializer_list<const char*> ids);

// Lets each child of the form that is not a form handle the page (a pane switch); true
// when one did, the form then drawn again.
bool form_children_handled(keldon_wobject* form);

// Adds one option per element prefix + N (N from 0 while prefix + N + "/name" exists) to
// the drop-down, key and shown text both the name.
void add_name_options(keldon_wdropdown* d, const char* prefix);
// What a drop-down of configured items shows when there is none: a hidden input that
// submits an empty value, the "none" message and a link to the page that creates one.
void render_no_items(keldon_wobject* w, const char* css_class, const char* none_expression, const char* link,
                     const char* create_expression);

// Clears the restart flag of the page tree's topmost form (the change of a certificate or
// an ACME account asks for no restart), and the session values of the whole tree when asked.
void clear_top_restart(keldon_wobject* w, bool clear_session);

// A new array of strings (owned items), in the thread's pool.
keldon_array* new_string_array();
// Appends a copy of the text to an array of strings; false when it could not.
bool push_text(keldon_array* array, std::string_view text);

}  // namespace keldon::detail
