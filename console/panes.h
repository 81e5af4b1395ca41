// Panes. A pane switcher (wmultipane) is a drop-down with one group of fields per option,
// a wpane named by the option's key and "Pane"; only the group of the chosen option is in
// effect: on the server only it is parsed, validated, saved, listed and asked to handle the
// page, and in the browser the page's script shows it and hides the others whenever the
// drop-down changes. A pane adds nothing to its fields' data paths: they are stored beside
// the switcher. wboolpane ("yes"/"no") and wtripane ("0", "1", "2") work out their first
// choice from other values: whether testdpath is set, and which of testdpath and testdpath2
// are (with port and secureport: HTTP only, HTTPS only, or both). wtristatelist is a list
// shown only when both of its two values are set; hidden, it still parses, validates and
// handles the page.
//
// The two walks that feed the page's script: the pane map (which form rows show for which
// switcher values) and the onload statements of a widget tree.
#pragma once

#include <cstdint>
#include <string>

#include "console/dropdowns.h"
#include "console/lists.h"
#include "console/widget.h"

void keldon_wpane_factory(keldon_wobject* w) noexcept;
void keldon_wmultipane_factory(keldon_wobject* w) noexcept;
void keldon_wboolpane_factory(keldon_wobject* w) noexcept;
void keldon_wtripane_factory(keldon_wobject* w) noexcept;
void keldon_wtristatelist_factory(keldon_wobject* w) noexcept;

// The switcher's build: once, one wpane per option whose "system" holds (its "pane"
// element as node, the data path of the switcher's parent), each pane built, and
// onchange="update()" on the SELECT; then the drop-down build.
void keldon_wmultipane_fill_options(keldon_wobject* w, const keldon_wargs* args) noexcept;
// The pane of the chosen option (the first wpane whose caption equals the value),
// borrowed; null when none matches.
keldon_wobject* keldon_wmultipane_selected(keldon_wobject* w) noexcept;

// The three-state test of a wtripane or a wtristatelist: 0 when testdpath2 is empty or
// missing, 1 when only it is set, 2 when testdpath is set too (session values first,
// then the configuration beside the widget's parent).
int keldon_console_tristate(keldon_wobject* w) noexcept;

// Appends the pane-map entries of the tree at w (", " between entries; *count counts
// them): for a widget inside panes, its row id ("_Pane" after its HTML id) and the pairs
// of each enclosing switcher's id and the pane's key, innermost first. Lists are not
// entered: the rows of list items are not switched.
void keldon_wobject_js_pane_paths(keldon_wobject* w, std::string* text, uint32_t* count);
// Appends the onload statements of the tree, depth first, separated by ";".
void keldon_wobject_js_collect_scripts(keldon_wobject* w, std::string* text);
