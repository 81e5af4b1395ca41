// Views of the running server rather than of the configuration. werrordump lists the
// errors recorded for the server and for each host object (and a host's listening or
// TLS-context failure), each linked to the console form that edits the faulty setting,
// with the captions of the forms leading there. wstat shows one traffic counter of the
// widget's host (or of the server outside a host, or for a host without a running
// object), chosen by the widget's name. wstatsform is the statistics page with Refresh
// and Reset (none with b_reset="no"); its "reset" page (wresetstatsform) asks, and its OK
// resets the host's statistics and compression counters, or the server's statistics (and
// with them every host's) and the server's compression counters. wliveview lists the
// server's connections and their requests, under the server's lock and each
// connection's, so that none ends while listed.
#pragma once

#include <cstdint>
#include <string>

#include "console/fields.h"
#include "console/forms.h"
#include "console/widget.h"

struct keldon_wstatsform : keldon_wautoform {
    keldon_wbutton* refresh_button;  // "brefresh"
    keldon_wbutton* reset_button;    // "breset"; null with b_reset="no"
};

void keldon_werrordump_factory(keldon_wobject* w) noexcept;
void keldon_wliveview_factory(keldon_wobject* w) noexcept;
void keldon_wstat_factory(keldon_wobject* w) noexcept;
void keldon_wstatsform_factory(keldon_wobject* w) noexcept;
void keldon_wresetstatsform_factory(keldon_wobject* w) noexcept;

void keldon_werrordump_render(keldon_wobject* w) noexcept;
// The counter the widget's name selects, as text ("" when the counters cannot be read or
// the name is unknown); a new string.
keldon_string* keldon_wstat_value(keldon_wobject* w) noexcept;
void keldon_wstat_render(keldon_wobject* w) noexcept;
int keldon_wstatsform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                           const char* dpath) noexcept;
void keldon_wstatsform_cleanup(keldon_wobject* w) noexcept;
void keldon_wstatsform_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
int keldon_wstatsform_handle_page(keldon_wobject* w) noexcept;
void keldon_wresetstatsform_render_body(keldon_wform* form) noexcept;
int keldon_wresetstatsform_handle_page(keldon_wobject* w) noexcept;
void keldon_wliveview_render(keldon_wobject* w) noexcept;

// "%llu:%02llu:%02llu:%02llu" of the seconds (days, hours, minutes, seconds).
std::string keldon_console_uptime_text(uint64_t seconds);
