// Lists that show rows the server adds by itself: the automatic script paths of a host
// (wscriptpathslist), the loopback row of an address list (wlocalhostinlist) and the
// built-in MIME list (winternalmimetypeslist).
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/lists.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/helpers.h"
#include "server/hosts.h"

using keldon::detail::held;
using keldon::detail::make_string;
using keldon::detail::view;
using std::string;
using std::string_view;

namespace {

// Class names run from the class itself up to the root. Each factory below hands its chain to
// keldon_wisa, so the order is part of the class's identity.
constexpr const char* kWscriptpathslistChain[] = {"wscriptpathslist", "wlist", "wobject"};
constexpr const char* kWlocalhostinlistChain[] = {"wlocalhostinlist", "wlist", "wobject"};
constexpr const char* kWinternalmimetypeslistChain[] = {"winternalmimetypeslist", "wlist", "wobject"};

constexpr const char* kLocalhostRow = "localhost ( 127.0.0.1 / ::1 )";

// One row the server adds: its values (escaped where written) and an empty cell for each
// action column, on the list's new item (whose columns the table head has).
void write_fixed_row(keldon_wlist* list, const std::vector<string>& values, uint32_t n) {
    // Without a new item there are no columns to match, so nothing is written. The callers count
    // the row number up all the same.
    keldon_wlistitem* item = list->new_item;
    if (item == nullptr) {
        return;
    }
    // The cells array owns its strings and releases them through keldon_object_release. The
    // actions array needs no release function because it is only ever filled with nulls.
    held<keldon_array> cells(keldon_array_create(keldon_object_release, nullptr));
    held<keldon_array> actions(
        keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, nullptr, nullptr));
    if (cells.p == nullptr || actions.p == nullptr) {
        return;
    }
    for (const string& v : values) {
        keldon_string* s = make_string(v);
        // A string that was not appended still belongs to this function and is released here. The
        // whole row is then given up, so a row with too few values is never written.
        if (s == nullptr || !keldon_array_append(cells.p, s)) {
            if (s != nullptr) {
                keldon_object_release(s);
            }
            return;
        }
    }
    // One null per action column keeps the row as wide as the table head: an action count of 2
    // appends two nulls.
    for (int32_t i = 0, count = item->action_count(item); i < count; ++i) {
        keldon_array_append(actions.p, nullptr);
    }
    keldon_wlistitem_write_row(item, cells.p, actions.p, n);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The MIME type and its extensions joined by single blanks; false for a line with no
// extension.
bool mime_row(string_view line, string* type, string* extensions) {
    // The position is shared by all calls of the lambda, so each call returns the next word, and
    // an empty one at the end of the line. For "text/html  html htm" the type is "text/html" and
    // the extensions become "html htm".
    size_t pos = 0;
    auto word = [&]() {
        while (pos < line.size() && is_blank(line[pos])) {
            ++pos;
        }
        size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos])) {
            ++pos;
        }
        return line.substr(start, pos - start);
    };
    *type = string(word());
    // The caller passes the same strings for every line, so the previous line's extensions must go
    // first.
    extensions->clear();
    for (string_view ext = word(); !ext.empty(); ext = word()) {
        *extensions += (extensions->empty() ? "" : " ") + string(ext);
    }
    return !type->empty() && !extensions->empty();
}

}  // namespace

void keldon_wscriptpathslist_factory(keldon_wobject* w) noexcept {
    // The list factory has to run first, so that the class chain and row function set after it are
    // the ones that stay.
    keldon_wlist_factory(w);
    w->isa = keldon_wisa<kWscriptpathslistChain>;
    keldon_wcast<keldon_wlist>(w)->render_rows = keldon_wscriptpathslist_render_rows;
}

void keldon_wlocalhostinlist_factory(keldon_wobject* w) noexcept {
    keldon_wlist_factory(w);
    w->isa = keldon_wisa<kWlocalhostinlistChain>;
    keldon_wcast<keldon_wlist>(w)->render_rows = keldon_wlocalhostinlist_render_rows;
}

void keldon_winternalmimetypeslist_factory(keldon_wobject* w) noexcept {
    keldon_wlist_factory(w);
    w->isa = keldon_wisa<kWinternalmimetypeslistChain>;
    keldon_wcast<keldon_wlist>(w)->render_rows = keldon_winternalmimetypeslist_render_rows;
}

// Collects in configuration order and keeps duplicates. The result is empty when the widget has no
// host path. It may throw, so a noexcept caller must catch.
std::vector<string> keldon_console_script_extensions_of_host(keldon_wobject* w) {
    std::vector<string> out;
    held<keldon_string> host(keldon_wobject_host_path(w));
    if (host.p == nullptr) {
        return out;
    }
    keldon_conf_cursor* c = &keldon_console_state.cursor;
    // Interpreters are numbered from 0 without gaps: with @0, @1 and @3 present, the loop returns
    // at @2 and never reads @3.
    for (uint32_t n = 0;; ++n) {
        string interpreter =
            string(view(host.p)) + "/scripting/interpreters/interpreter@" + std::to_string(n);
        if (!keldon_conf_exists(c, interpreter.c_str())) {
            return out;
        }
        // Only the exact text "yes" lets an interpreter contribute its extensions.
        if (keldon::detail::conf_value(c, interpreter + "/updatepaths") != "yes") {
            continue;
        }
        for (uint32_t e = 0;; ++e) {
            string ext = interpreter + "/ext@" + std::to_string(e);
            if (!keldon_conf_exists(c, ext.c_str())) {
                // The first missing extension ends this interpreter only; the outer loop goes on
                // with the next.
                break;
            }
            out.push_back(keldon::detail::conf_value(c, ext));
        }
    }
}

void keldon_wscriptpathslist_render_rows(keldon_wlist* list, uint32_t first) noexcept {
    try {
        std::vector<string> extensions = keldon_console_script_extensions_of_host(list);
        uint32_t n = 0;
        for (const string& ext : extensions) {
            write_fixed_row(list, {"/*." + ext}, first + n++);
        }
        keldon_wlist_render_rows(list, first + n);
    } catch (...) {
    }
}

void keldon_wlocalhostinlist_render_rows(keldon_wlist* list, uint32_t first) noexcept {
    try {
        // The loopback row takes the number first, so the list's own rows must start one later.
        write_fixed_row(list, {kLocalhostRow}, first);
        keldon_wlist_render_rows(list, first + 1);
    } catch (...) {
    }
}

// Unlike the other two lists, this one does not go on to keldon_wlist_render_rows, so the built-in
// types are the only rows it draws.
void keldon_winternalmimetypeslist_render_rows(keldon_wlist* list, uint32_t first) noexcept {
    try {
        // Read from the program's own list at every drawing; nothing is kept.
        const char* list_text = keldon_builtin_mime_list();
        string_view text = list_text != nullptr ? list_text : "";
        uint32_t n = 0;
        string type;
        string extensions;
        size_t pos = 0;
        while (pos < text.size()) {
            // Either character ends a line, so "\r\n" yields an extra empty line, which mime_row
            // turns down.
            size_t end = text.find_first_of("\r\n", pos);
            string_view line = text.substr(pos, end == string_view::npos ? string_view::npos : end - pos);
            pos = end == string_view::npos ? text.size() : end + 1;
            // The row number advances only for accepted lines, so skipped ones leave no gap in the
            // numbering.
            if (mime_row(line, &type, &extensions)) {
                write_fixed_row(list, {type, extensions}, first + n++);
            }
        }
    } catch (...) {
    }
}
