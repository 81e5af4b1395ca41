// What the console's own code and its tests need of the console state beyond the public
// header: the page description can be replaced by a text (the tests give small ones), and
// the state be released.
#pragma once

#include <cstdint>
#include <string>

#include "console/widget.h"

namespace keldon::detail {

// Parses a page description, from the text when given, else from the embedded zlib data
// of stored_size bytes, and makes its "root" element the console's page root. 1/0 (the
// old description stays when the new one does not parse or has no root element). Not
// while console requests run.
int console_set_pages(const void* data, uint32_t stored_size, const char* text) noexcept;

// Releases the cursor, the page description and the dictionaries (keldon_console_state_init
// does it before it loads them again). Not while console requests run.
void console_state_release() noexcept;

// A normalised console path split into levels for find_by_path: segments at "/", empty
// ones dropped but the first (the root's empty name); each segment split at "_" into the
// widget name and its arguments, each part unescaped (a part with a bad escape becomes
// empty).
keldon_wurl console_split_url(const std::string& path);

}  // namespace keldon::detail
