// The hosts page and the icon menus. whostslist lists the host elements of root/server;
// its items (whostitem) show each host's URLs (the plain one, and the secure one of a
// host that serves both) and its states read from the running server, with a Start or
// Stop button, which writes the host's "running" element and restarts the server, and a
// Configure button. Moving hosts marks none as changed, and neither does deleting one
// (wdelhostitemform): the hosts after it only move up a place. wiconpanel is the menu of
// icons of the first page and of the host, server and console pages; an icon whose
// "system" condition fails or that lacks its image, caption or link is left out.
#pragma once

#include <cstdint>
#include <string>

#include "console/fields.h"
#include "console/lists.h"
#include "console/widget.h"

struct keldon_array;

struct keldon_whostitem : keldon_wlistitem {
    keldon_wbutton* start_button;  // "start"
    keldon_wbutton* stop_button;   // "stop"
    keldon_wtext* running_field;   // "running", the host's "running" element; not editable
    int32_t running;               // set by the values: either host object runs
};

struct keldon_wiconpanel : keldon_wobject {
    keldon_array* icon_images;    // image names (strings), one per icon
    keldon_array* icon_links;     // links, absolute or relative to the panel's parent
    keldon_array* icon_captions;  // caption expressions
    int32_t width;                // "width", 150; no effect on the output
    int32_t rowsize;              // "rowsize", 3; likewise
};

void keldon_whostslist_factory(keldon_wobject* w) noexcept;
void keldon_whostitem_factory(keldon_wobject* w) noexcept;
void keldon_wdelhostitemform_factory(keldon_wobject* w) noexcept;
void keldon_wiconpanel_factory(keldon_wobject* w) noexcept;

// The item's init: the list item's, the edit button reading Configure without image,
// then Start, Stop and the running field as children. 0 with the item released.
int keldon_whostitem_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept;
// The two columns: the URLs (the second after " \t+ ", shown on its own line) and the
// state markup (links to the host's errors page or the ACME bot page, "(Updated)" after a
// change); sets running. A new array of two strings: the first is text, the second markup.
keldon_array* keldon_whostitem_values(keldon_wlistitem* item) noexcept;
// Appends the markup of the state of the item's plain or secure host object to html and
// gives the state code; *modified (may be null) tells whether the host changed since the
// start.
int32_t keldon_whostitem_state_html(keldon_whostitem* item, int secure, int32_t* modified,
                                    std::string* html) noexcept;
