// Console widgets. Every console page is a tree of widgets built for one request from the
// page description. A widget is one block of KELDON_WIDGET_BLOCK_SIZE bytes: the base
// fields, a fixed row of 43 operation slots, and behind them the fields and slots of its
// class (each class's area follows its parent's, so a derived widget can be used wherever
// its parent is expected). A class is a factory that fills the block: first as its parent
// does, then with its own routines. The class table maps the names the page description
// uses to factories.
//
// Trees are built lazily: a widget creates its children from its description element the
// first time it is asked (build_children), and the dispatcher walks down the URL with
// find_by_path, building only the branch it needs. A widget tree belongs to the request
// that built it and is used by that request's thread only; no widget operation takes a
// lock of its own (the cursor and the session values lock themselves).
//
// Strings: fields hold keldon_string objects of the request's pool owned by the widget;
// slots that return a "new string" hand one reference to the caller. Texts taken from the
// configuration, a dictionary, a file name or the request are kept as they are and
// HTML-escaped once, where they are written (keldon_wobject_escaped_write).
//
// Names follow the widget model: the C records are keldon_wobject, keldon_wform ...;
// the class names of the page description are "wobject", "wform" ....
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct keldon_array;
struct keldon_httpd;
struct keldon_host;
struct keldon_request;
struct keldon_string;
struct keldon_strmap;
struct keldon_xmlnode;
struct keldon_wobject;

// Bytes of every widget block; static_assert pins each class's record inside it.
inline constexpr size_t KELDON_WIDGET_BLOCK_SIZE = 1024;

// A console URL split into levels: level 0 is the root (empty name).
struct keldon_wurl_level {
    std::string name;
    bool has_args = false;          // the segment held "_"
    std::vector<std::string> args;  // the parts after the name
};
using keldon_wurl = std::vector<keldon_wurl_level>;
// Arguments of build_children: the parts after a segment's name, or null for none.
using keldon_wargs = std::vector<std::string>;

struct keldon_wobject {
    // ---- base fields ----
    keldon_request* request;      // the request being served; output goes to its response
    int32_t refcount;             // 1 after init
    keldon_string* name;          // the widget's URL segment
    keldon_string* caption;       // expanded at init
    keldon_string* own_dpath;     // the data path segment(s) of the description ("dpath")
    keldon_string* error;         // expanded validation message, or null
    keldon_string* error_detail;  // text shown under the message, or null
    keldon_wobject* parent;
    keldon_array* children;          // child widgets in creation order, released through their slot
    int32_t built;                   // build_children has run
    int32_t rtl;                     // the caption came from a right-to-left dictionary
    int32_t notify;                  // writes mark the configuration as changed
    int32_t inherit_notify;          // take notify from the parent instead
    int32_t help_anchor;             // the name joins the help anchors at and below the widget
    const keldon_xmlnode* node;      // the description's obj element, borrowed (read-only)
    int32_t editable;                // holds user input
    int32_t cancellable;             // an enclosing auto-form keeps its Cancel button
    int32_t cdata;                   // the value is stored as CDATA
    int32_t compare_mode;            // flags of value_equals: 0 exact, 4 without regard to case
    keldon_string* joiner;           // separator of joined child values, or null
    keldon_string* script;           // JavaScript added to the page, or null
    keldon_string* body_attributes;  // extra attributes of the widget's tag, or null
    keldon_string* onload;           // statement for the page's onload, or null

    // ---- the 43 operation slots, in this order ----
    int (*init)(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                const char* dpath);
    keldon_string* (*path)(keldon_wobject* w);
    keldon_string* (*dpath)(keldon_wobject* w);
    void (*cleanup)(keldon_wobject* w);
    void (*release)(keldon_wobject* w);
    void (*retain)(keldon_wobject* w);
    void (*open_dir)(keldon_wobject* w);
    void (*close_dir)(keldon_wobject* w);
    void (*render)(keldon_wobject* w);
    void (*render_label)(keldon_wobject* w);
    void (*render_content)(keldon_wobject* w);  // none in wobject
    keldon_wobject* (*form_item)(keldon_wobject* w, uint32_t index);
    keldon_string* (*value)(keldon_wobject* w);
    int (*value_equals)(keldon_wobject* w, const char* text);
    keldon_string* (*display_value)(keldon_wobject* w);
    void (*redirect)(keldon_wobject* w, const char* suffix1, const char* suffix2);
    void (*set_error)(keldon_wobject* w, const char* expression);
    void (*clear_error)(keldon_wobject* w);
    keldon_string* (*find_error)(keldon_wobject* w);
    int (*handle_page)(keldon_wobject* w);
    int (*add_child)(keldon_wobject* w, keldon_wobject* child);
    int (*remove_child)(keldon_wobject* w, keldon_wobject* child);
    int (*validate)(keldon_wobject* w);
    int (*parse_input)(keldon_wobject* w, const keldon_strmap* variables);
    void (*save_children)(keldon_wobject* w);
    void (*conf_delete)(keldon_wobject* w);
    int (*conf_exists)(keldon_wobject* w, const char* sub);
    keldon_string* (*conf_get)(keldon_wobject* w, const char* sub, const char* def);
    int (*text_mode)(keldon_wobject* w);
    void (*save)(keldon_wobject* w);
    keldon_string* (*session_get)(keldon_wobject* w, const char* def);
    void (*session_store)(keldon_wobject* w);
    void (*session_clear)(keldon_wobject* w);
    void (*build_children)(keldon_wobject* w, const keldon_wargs* args);
    keldon_wobject* (*find_by_path)(keldon_wobject* w, const keldon_wurl* list, uint32_t level);
    keldon_wobject* (*create_child)(keldon_wobject* w, const char* class_name, const char* name,
                                    const char* caption, const char* dpath, const keldon_xmlnode* node);
    int (*isa)(const keldon_wobject* w, const char* class_name);
    void (*restart_page)(keldon_wobject* w);
    void (*debug_dump)(keldon_wobject* w, const char* label);
    int (*collect_values)(keldon_wobject* w, keldon_array* list);
    int (*collect_captions)(keldon_wobject* w, keldon_array* list);
    int (*is_listable)(keldon_wobject* w);
    int (*move_notifies)(keldon_wobject* w);
};

static_assert(offsetof(keldon_wobject, move_notifies) - offsetof(keldon_wobject, init) == 42 * sizeof(void*),
              "the base block carries exactly 43 operation slots, in a row");

// A class: its name in the page description and its factory, which fills every slot and
// the class's field defaults and allocates nothing.
using keldon_wfactory = void (*)(keldon_wobject* w);
struct keldon_wclass_entry {
    const char* name;
    keldon_wfactory factory;
};

// The class table in its fixed order, ending with an empty row.
extern const keldon_wclass_entry keldon_wclass_table[];
// The row of the class (exact name), or null.
const keldon_wclass_entry* keldon_wclass_find(const char* name) noexcept;

// The isa routine of a class whose chain (its own name first, "wobject" last) is Chain.
template <const auto& Chain>
int keldon_wisa(const keldon_wobject*, const char* class_name) noexcept {
    if (class_name == nullptr) {
        return 0;
    }
    for (const char* c : Chain) {
        const char* a = c;
        const char* b = class_name;
        while (*a != 0 && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == *b) {
            return 1;
        }
    }
    return 0;
}

// Casts a widget to a class record; the caller has checked isa.
template <class T>
T* keldon_wcast(keldon_wobject* w) noexcept {
    static_assert(sizeof(T) <= KELDON_WIDGET_BLOCK_SIZE, "every class fits the widget block");
    return static_cast<T*>(w);
}

// ---- system conditions ----------------------------------------------------------------

// Masks of the "system" tokens.
inline constexpr uint32_t KELDON_SYSTEM_UNIX = 0x1;
inline constexpr uint32_t KELDON_SYSTEM_LINUX = 0x20001;
inline constexpr uint32_t KELDON_SYSTEM_MACOSX = 0x10001;
inline constexpr uint32_t KELDON_SYSTEM_SSL = 0x4000;
inline constexpr uint32_t KELDON_SYSTEM_NPIPES = 0x800;
// The platform this program is built for: Linux.
inline constexpr uint32_t KELDON_SYSTEM_AVAILABLE = KELDON_SYSTEM_LINUX;

// Whether the condition (the "system" attribute; null: always) holds on this platform:
// ssl and npipes always do.
int keldon_console_system_condition(const char* value) noexcept;
// The same against a given available set.
int keldon_console_system_condition_for(const char* value, uint32_t available) noexcept;

// ---- creation -------------------------------------------------------------------------

// A new widget of the class (an unknown class is fatal: the page description is part of
// the program), initialised with the request, name, caption expression and data path
// (null: the name), with its description node; one reference for the caller, not yet
// adopted by any parent. Null when the class name or the name is null, or init failed.
keldon_wobject* keldon_wobject_create(keldon_request* request, const char* class_name, const char* name,
                                      const char* caption, const char* dpath,
                                      const keldon_xmlnode* node) noexcept;

// The wobject factory: the defaults of every slot.
void keldon_wobject_factory(keldon_wobject* w) noexcept;

// ---- the wobject defaults, which other classes call from their own ----------------------

int keldon_wobject_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                        const char* dpath) noexcept;
void keldon_wobject_cleanup(keldon_wobject* w) noexcept;
void keldon_wobject_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wobject_save_children(keldon_wobject* w) noexcept;
int keldon_wobject_validate(keldon_wobject* w) noexcept;
void keldon_wobject_save(keldon_wobject* w) noexcept;

// ---- shared routines ------------------------------------------------------------------

// Appends the widget's HTML id: its path with "@" as "Q" and "/" as "_".
int keldon_wobject_html_id(keldon_wobject* w, keldon_string* out) noexcept;
// Writes ' ID="<html id>[_suffix]" ' (another attribute name when given).
void keldon_wobject_write_id_attr(keldon_wobject* w, const char* attribute, const char* suffix) noexcept;
// Writes the LABEL with its help link, then the trailing markup (written as it is).
void keldon_wobject_write_label(keldon_wobject* w, const char* trailing) noexcept;
// The help page URL for the widget, or null (last error 0) when no ancestor names one.
keldon_string* keldon_wobject_help_url(keldon_wobject* w) noexcept;
// No-cache headers and the start of the document, with a refresh to the URL after the
// seconds when a URL is given. The caller goes on with the TITLE.
void keldon_console_page_head(keldon_wobject* w, const char* refresh_url, int32_t seconds) noexcept;
// Writes the scripts of the subtree, opening the SCRIPT element first when *open is 0.
void keldon_wobject_write_scripts(keldon_wobject* w, int32_t* open) noexcept;
void keldon_wobject_add_body_attribute(keldon_wobject* w, const char* text) noexcept;
// caption := the expansion of the expression (rtl with it).
void keldon_wobject_set_caption(keldon_wobject* w, const char* expression) noexcept;
// error_detail := a copy of the text (not expanded).
void keldon_wobject_set_error_detail(keldon_wobject* w, const char* text) noexcept;
// The text writers: raw markup, HTML-escaped text (the one escape of every text that
// comes from data), and an expression expanded then escaped.
void keldon_wobject_write(keldon_request* request, const char* markup) noexcept;
void keldon_wobject_escaped_write(keldon_request* request, const char* text) noexcept;
void keldon_wobject_escaped_write_bytes(keldon_request* request, const char* text, size_t length) noexcept;
void keldon_wobject_expanded_write(keldon_request* request, const char* expression) noexcept;
// The first widget of the subtree in pre-order whose error is set, with a reference; null
// (last error 0) when none.
keldon_wobject* keldon_wobject_find_error_widget(keldon_wobject* w) noexcept;
// The non-empty values of the children joined by the joiner (a space when none). A new
// string.
keldon_string* keldon_wobject_joined_values(keldon_wobject* w) noexcept;
// Swaps the elements dpath/sub@from and dpath/sub@to, notified when move_notifies says so.
void keldon_wobject_move_child(keldon_wobject* w, const char* sub, uint32_t from, uint32_t to) noexcept;
// The notify flag of writes through the widget (the nearest widget that does not inherit).
int keldon_wobject_notify_flag(keldon_wobject* w) noexcept;
// The widget's path as a URL: each name escaped with keldon_console_escape_name.
keldon_string* keldon_wobject_url(keldon_wobject* w) noexcept;
// The first ancestor (the widget included) for which isa(class) holds, borrowed; null.
keldon_wobject* keldon_wobject_ancestor(keldon_wobject* w, const char* class_name) noexcept;

// Session values: texts shown or typed and not yet saved, by widget path.
keldon_string* keldon_console_session_get(const char* path, const char* def) noexcept;
void keldon_console_session_set(const char* path, const char* value) noexcept;
// Removes the value of the path and of every path under it ("/" or "" clears all).
void keldon_console_session_clear_path(const char* path) noexcept;

// The host element the widget edits ("root/server/host@N"), or null (last error 0).
keldon_string* keldon_wobject_host_path(keldon_wobject* w) noexcept;
// The request's server and the host object with that host element's id (either null).
void keldon_wobject_host_objects(keldon_wobject* w, keldon_httpd** server, keldon_host** host) noexcept;
