// Path fields and the path browser.
//
// wrpath holds a real path of the server machine (a file, a folder, either, or a file the
// server will write), wvpath a virtual path of a host (or a wildcard pattern of them, or,
// where allowed, a URL); both build on wpath, which has a factory and no row of the class
// table. A path field is a text field with a browse button ("<name>.b_browse") that opens
// its browser form "browse" on the folder of its value, a hidden child "set" through which
// the browser puts the chosen path into the field, and a check of the value.
//
// The browser (wrpathform: the server's file system; wvpathform: the virtual paths of the
// field's host, made of its aliases and its documents path) keeps no state of its own:
// the folder shown travels in the URL (the field's path, "/browse_" and the folder escaped
// with keldon_console_escape_name), and a choice is a link "set_" + the escaped path that
// changes only the field's session value and returns to the field's form; nothing reaches
// keldon.conf until that form's OK. The browser lists folders and file names, never the
// contents of a file. A ".." with nothing before it is dropped, so neither the field nor
// the browser names a path above "/" or climbs out of a relative base.
#pragma once

#include <cstdint>

#include "console/fields.h"
#include "console/forms.h"
#include "console/widget.h"

struct keldon_vector;

struct keldon_wpath : keldon_wtext {
    // The canonical form of a path the browser hands over. A new string.
    keldon_string* (*normalize)(keldon_wpath* w, const char* path);
    // The path the browser starts from, made absolute where the class can. A new string.
    keldon_string* (*to_absolute)(keldon_wpath* w, const char* path);
    // The folder holding the path. A new string; wpath's removes the trailing "/" of the
    // given text itself first (the browser relies on it).
    keldon_string* (*parent_dir)(keldon_wpath* w, keldon_string* path);
    keldon_wbutton* browse_button;  // null with browse="no"
    const char* browse_form_class;  // "wpathform", "wrpathform" or "wvpathform"
    int32_t directory_allowed;      // a folder is an acceptable value
    int32_t file_allowed;           // a file is an acceptable value
    int32_t write_file;             // (wrpath) the server writes the file: only the write test counts
};

// One line of the browser.
struct keldon_path_entry {
    keldon_string* caption;  // shown as it is
    keldon_string* path;     // the value the entry stands for
    int32_t flags;           // KELDON_PATH_*
};

inline constexpr int32_t KELDON_PATH_FILE = 1;
inline constexpr int32_t KELDON_PATH_DIRECTORY = 2;
inline constexpr int32_t KELDON_PATH_OTHER = 4;     // a file-system root, the host root
inline constexpr int32_t KELDON_PATH_PARENT = 8;    // the parent folder
inline constexpr int32_t KELDON_PATH_VIRTUAL = 16;  // a folder made by an alias

struct keldon_wpathform : keldon_wform {
    keldon_string* current_path;  // the folder shown ("./" after init)
    // A new keldon_vector of keldon_path_entry (it releases the strings), or null.
    keldon_vector* (*list_entries)(keldon_wpathform* form);
    void (*set_current_path)(keldon_wpathform* form, const char* text);
};

void keldon_wpath_factory(keldon_wobject* w) noexcept;
void keldon_wrpath_factory(keldon_wobject* w) noexcept;
void keldon_wvpath_factory(keldon_wobject* w) noexcept;
void keldon_wpathset_factory(keldon_wobject* w) noexcept;
void keldon_wpathform_factory(keldon_wobject* w) noexcept;
void keldon_wrpathform_factory(keldon_wobject* w) noexcept;
void keldon_wvpathform_factory(keldon_wobject* w) noexcept;

// ---- path fields ----------------------------------------------------------------------------

int keldon_wpath_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept;
void keldon_wpath_cleanup(keldon_wobject* w) noexcept;
// Once: "directory" and "file" (anything but "no" allows), the "set" child, unless
// browse="no" the browse button and the browser form, then the wtext build.
void keldon_wpath_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
// keldon_wpath_build, then file="write": only a file the server will write.
void keldon_wrpath_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
// The text input, then the browse button.
void keldon_wpath_render(keldon_wobject* w) noexcept;
// The children's variables (the browse button), then the field's own as wtext takes it.
// 1 when the field's own or any child's variable arrived.
int keldon_wpath_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept;
// Browse pressed: redirects to the field's path + "/browse_" + the escaped folder of the
// value (made absolute) -> 1; otherwise 0.
int keldon_wpath_handle_page(keldon_wobject* w) noexcept;

// Existence and kind of a real path: "Can't open/create file" when the server could not
// write it (file="write": an existing file is opened without truncating, a missing one is
// made with O_CREAT|O_EXCL|O_NOFOLLOW and removed again, nothing is written), else "File
// not found" and its kin, "Must be a file", "Must be a directory". A relative value is
// looked up from the current folder, the root folder.
int keldon_wrpath_validate(keldon_wobject* w) noexcept;
// A virtual path must begin with "/" (url="yes": or hold a ":"); a pattern (unless
// pattern="no") must be well-formed.
int keldon_wvpath_validate(keldon_wobject* w) noexcept;

// Path simplification: empty inner segments and "." removed, ".." removed with the
// segment before it, and dropped when there is none; a leading and a trailing "/" kept.
keldon_string* keldon_wpath_normalize(keldon_wpath* w, const char* path) noexcept;
keldon_string* keldon_wpath_to_absolute(keldon_wpath* w, const char* path) noexcept;
keldon_string* keldon_wpath_parent_dir(keldon_wpath* w, keldon_string* path) noexcept;
// The real path's root, folder part and name simplified; with parent set, the folder that
// holds it ("/" for "/a" and "/", "" for a single name). A new string.
keldon_string* keldon_wrpath_simplify(const char* path, int parent) noexcept;
keldon_string* keldon_wrpath_normalize(keldon_wpath* w, const char* path) noexcept;
// An absolute path as it is; a relative one under the server root (then made absolute
// against the current folder when still relative).
keldon_string* keldon_wrpath_to_absolute(keldon_wpath* w, const char* path) noexcept;
keldon_string* keldon_wrpath_parent_dir(keldon_wpath* w, keldon_string* path) noexcept;

// The base of relative real paths: the server root field's pending value
// (/server/parameters/root) when there is one, else root/server/parameters/root. A new
// string.
keldon_string* keldon_console_server_root() noexcept;

// ---- the browser ------------------------------------------------------------------------------

int keldon_wpathform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept;
void keldon_wpathform_cleanup(keldon_wobject* w) noexcept;
// The wform build, then with URL arguments set_current_path of the first.
void keldon_wpathform_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wpathform_set_current_path(keldon_wpathform* form, const char* text) noexcept;
// Absolute against the current folder; a missing path gives the server root, a file its
// folder.
void keldon_wrpathform_set_current_path(keldon_wpathform* form, const char* text) noexcept;
// An empty text is "/".
void keldon_wvpathform_set_current_path(keldon_wpathform* form, const char* text) noexcept;
// The parent entry (unless the folder is its own parent).
keldon_vector* keldon_wpathform_list_entries(keldon_wpathform* form) noexcept;
// The parent entry, the folder's entries, the file-system roots.
keldon_vector* keldon_wrpathform_list_entries(keldon_wpathform* form) noexcept;
// The parent entry, the host root, the alias folders under the current path (in italics)
// and the entries of the real folders the current path lies in.
keldon_vector* keldon_wvpathform_list_entries(keldon_wpathform* form) noexcept;
// Adds an entry for every name of the folder but "." and "..": its path the base (without
// trailing "/" and "\") + "/" + name, flags folder or file. Nothing when the folder
// cannot be read.
void keldon_path_entries_add_dir(keldon_vector* entries, const char* base, const char* folder) noexcept;
// The host's aliases (virtual -> real, while either exists) and then "/" -> its documents
// path, as pairs in a new case-sensitive list; null when the widget is not under a host.
keldon_strmap* keldon_console_host_alias_map(keldon_wobject* w) noexcept;
// The current path, the entries sorted (folders, then files, each by name without regard
// to case; an alias wins over a real folder of the same name), then the other paths.
void keldon_wpathform_render_body(keldon_wform* form) noexcept;

// Once the wtext build; with URL arguments and a parent path field, the field's value
// becomes the field's normalize of the first argument (an empty one, which is also what a
// broken escape gives, is refused).
void keldon_wpathset_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
// Back to the page of the form that holds the field. 1.
int keldon_wpathset_handle_page(keldon_wobject* w) noexcept;
