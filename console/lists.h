// Lists of repeated configuration elements. A wlist shows the elements named by its
// "single" attribute (S) under its data path as table rows, one item widget per element
// S@N with edit and delete buttons (and move buttons for ordered lists). Editing and
// deleting happen on the item's sub-pages "edit" (a wlistitemautoform by default) and
// "del" (a wdellistitemform); adding opens the edit form of the list's new item, the one
// for the first index that does not exist. A row's columns are the displayed values of
// the edit form's fields, so one description subtree describes both.
//
// wstringlist / wstringlistitem: a list whose value is its items' values joined, for
// lists of extensions or paths that appear as one column of an enclosing list.
// wsingleedit: a button row that opens a sub-form for the widget's own data path.
//
// Special lists show, in front of (or instead of) the configured items, rows the server
// adds by itself, without buttons: wscriptpathslist the script paths "/*.<extension>" of
// the host's interpreters whose automatic script paths are on, wlocalhostinlist the fixed
// row of the loopback addresses the console always admits, winternalmimetypeslist the
// built-in MIME list (read from the program's own list at every drawing, one row per type
// that has an extension, and none of the configured items).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/fields.h"
#include "console/forms.h"
#include "console/widget.h"

struct keldon_wlistitem;

struct keldon_wlist : keldon_wobject {
    void (*render_head)(keldon_wlist* list);
    void (*render_rows)(keldon_wlist* list, uint32_t first);
    void (*render_footer)(keldon_wlist* list);
    int32_t readonly;            // no Add row
    keldon_wbutton* add_button;  // "<name>.badd"
    keldon_wlistitem* new_item;  // the item of the first missing index
    keldon_string* itemclass;    // class of the items
    keldon_string* single;       // element name of the items
    int32_t topname;             // the caption above the table; the list takes a single row
    int32_t ordered;             // items get move buttons
    uint32_t last_index;         // index of the last existing element; all bits set for none
    int (*add_item)(keldon_wlist* list);
    int32_t humanidindex;  // which displayed value names an item
};

struct keldon_wlistitem : keldon_wobject {
    void (*render_row)(keldon_wlistitem* item, uint32_t n);
    keldon_wbutton* up_button;    // null unless the list is ordered
    keldon_wbutton* down_button;  // likewise
    keldon_wbutton* delete_button;
    keldon_wbutton* edit_button;
    keldon_wobject* edit_form;
    keldon_wobject* delete_form;
    int32_t is_new;
    uint32_t index;
    // The column captions and values of the row (arrays of new strings, not escaped).
    keldon_array* (*captions)(keldon_wlistitem* item);
    keldon_array* (*values)(keldon_wlistitem* item);
    // The buttons of the action columns (an array without references; entries may be
    // null) and their number.
    keldon_array* (*action_buttons)(keldon_wlistitem* item);
    int32_t (*action_count)(keldon_wlistitem* item);
    void (*render_head)(keldon_wlistitem* item);
    keldon_string* (*display_name)(keldon_wlistitem* item);
};

inline constexpr uint32_t KELDON_WLIST_NONE = 0xFFFFFFFFu;

void keldon_wlist_factory(keldon_wobject* w) noexcept;
void keldon_wstringlist_factory(keldon_wobject* w) noexcept;
void keldon_wlistitem_factory(keldon_wobject* w) noexcept;
void keldon_wstringlistitem_factory(keldon_wobject* w) noexcept;
void keldon_wdellistitemform_factory(keldon_wobject* w) noexcept;
void keldon_wsingleedit_factory(keldon_wobject* w) noexcept;
void keldon_wscriptpathslist_factory(keldon_wobject* w) noexcept;
void keldon_wlocalhostinlist_factory(keldon_wobject* w) noexcept;
void keldon_winternalmimetypeslist_factory(keldon_wobject* w) noexcept;

void keldon_wlist_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wlist_render_rows(keldon_wlist* list, uint32_t first) noexcept;

int keldon_wlistitem_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept;
void keldon_wlistitem_build_children(keldon_wobject* w, const keldon_wargs* args) noexcept;
// Releases the buttons and forms of the item, then the wobject fields.
void keldon_wlistitem_cleanup(keldon_wobject* w) noexcept;
// OK with a parent item: deletes the item's element, clears the list's session values and
// returns; otherwise the auto-form page.
int keldon_wdellistitemform_handle_page(keldon_wobject* w) noexcept;
keldon_array* keldon_wlistitem_values(keldon_wlistitem* item) noexcept;
keldon_array* keldon_wlistitem_captions(keldon_wlistitem* item) noexcept;
int keldon_wlistitem_handle_page(keldon_wobject* w) noexcept;
// One table row: each value HTML-escaped once (tabs as line breaks), then the action
// buttons (a null entry an empty cell). Nothing without captions, values or actions. A
// value whose bit is set in markup_columns (bit 0 the first) is markup, written as it is.
void keldon_wlistitem_write_row(keldon_wlistitem* item, keldon_array* values, keldon_array* actions,
                                uint32_t n, uint32_t markup_columns = 0) noexcept;

// The render_rows of the special lists.
void keldon_wscriptpathslist_render_rows(keldon_wlist* list, uint32_t first) noexcept;
void keldon_wlocalhostinlist_render_rows(keldon_wlist* list, uint32_t first) noexcept;
void keldon_winternalmimetypeslist_render_rows(keldon_wlist* list, uint32_t first) noexcept;
// The extensions of the interpreters of the host the widget lies in whose "updatepaths" is
// exactly "yes", in order; empty outside a host.
std::vector<std::string> keldon_console_script_extensions_of_host(keldon_wobject* w);
