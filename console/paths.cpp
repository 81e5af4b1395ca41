// Path fields (wpath, wrpath, wvpath) and the path browser (wpathform, wrpathform,
// wvpathform, wpathset).
#include "console/paths.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/helpers.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::drop;
using keldon::detail::drop_widget;
using keldon::detail::held;
using keldon::detail::literal_expression;
using keldon::detail::make_string;
using keldon::detail::node_attr;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;
using std::string_view;

using kstr = held<keldon_string>;

namespace {

// These chains are what isa answers from. The field classes wrpath and wvpath must keep "wpath" in
// theirs, because field_of recognises the owner of a browser widget by that name; without it the
// browser would find no field and could neither normalize a path nor list entries.
constexpr const char* kWpathChain[] = {"wpath", "wtext", "wobject"};
constexpr const char* kWrpathChain[] = {"wrpath", "wpath", "wtext", "wobject"};
constexpr const char* kWvpathChain[] = {"wvpath", "wpath", "wtext", "wobject"};
constexpr const char* kWpathsetChain[] = {"wpathset", "wtext", "wobject"};
constexpr const char* kWpathformChain[] = {"wpathform", "wform", "wobject"};
constexpr const char* kWrpathformChain[] = {"wrpathform", "wpathform", "wform", "wobject"};
constexpr const char* kWvpathformChain[] = {"wvpathform", "wpathform", "wform", "wobject"};

// The callers are the methods of path fields themselves, or field_of, which has asked isa before
// it casts.
keldon_wpath* path_field(keldon_wobject* w) {
    return keldon_wcast<keldon_wpath>(w);
}

// The path field a browser widget belongs to (its parent), or null.
keldon_wpath* field_of(keldon_wobject* w) {
    // A browser or a wpathset is created as a child of its field, so one step up is enough.
    keldon_wobject* p = w->parent;
    return p != nullptr && p->isa(p, "wpath") ? path_field(p) : nullptr;
}

// Empty and "." segments go, ".." takes the segment before it with it and is dropped when
// there is none; a leading "/" and a trailing one stay.
string simplify(string_view path) {
    bool absolute = !path.empty() && path.front() == '/';
    bool trailing = !path.empty() && path.back() == '/';
    std::vector<string_view> kept;
    size_t pos = 0;
    // The bound includes path.size() so that the piece after a trailing slash is still visited, as
    // an empty segment; setting pos to size + 1 ends the loop after the last piece.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        string_view seg = path.substr(pos, slash == string_view::npos ? string_view::npos : slash - pos);
        pos = slash == string_view::npos ? path.size() + 1 : slash + 1;
        if (seg.empty() || seg == ".") {
            continue;
        }
        if (seg == "..") {
            // A ".." with nothing before it is dropped, so the result never climbs above its
            // start: "/../a" becomes "/a".
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(seg);
    }
    string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        out += (i == 0 ? "" : "/") + string(kept[i]);
    }
    // The trailing slash returns only behind a kept segment. "/a/./b/../c/" keeps a and c and
    // gives "/a/c/", while "/" stays "/" and does not become "//", and "./" gives an empty string.
    if (trailing && !kept.empty()) {
        out += "/";
    }
    return out;
}

// The part before the last "/" ("/" when that is the first byte, "" without one).
string cut_at_last_slash(const string& text) {
    size_t at = text.rfind('/');
    if (at == string::npos) {
        return string();
    }
    // "/a/b" gives "/a" and "/a" gives "/", so the parent of a top-level name is the root and not
    // an empty string.
    return at == 0 ? string("/") : text.substr(0, at);
}

bool is_directory(const char* path) {
    // A path that cannot be examined counts as no directory, so a false result does not prove that
    // a file is there.
    held<keldon_fileinfo> info(keldon_fileinfo_stat(path));
    return info.p != nullptr && (keldon_fileinfo_flags(info.p) & KELDON_FILEINFO_DIRECTORY) != 0;
}

bool exists(const char* path) {
    held<keldon_fileinfo> info(keldon_fileinfo_stat(path));
    return info.p != nullptr;
}

// Whether the server can write the file: an existing one is opened at its end, never
// truncated; a missing one is created exclusively without following a link and, being the
// test's own, removed again. Nothing is written.
bool can_write(const string& path) {
    // Two rounds cover a file that vanishes between the two opens. A link to a missing target
    // fails the same way in both rounds, with EEXIST and then ENOENT, and ends as not writable.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_EXCL guarantees that this call created the file, and only for that reason may it be
        // removed here.
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
            return true;
        }
        // Any other error, such as a missing parent folder or a lack of permission, is final.
        // EEXIST alone means that something has the name already and should be tried by opening
        // it.
        if (errno != EEXIST) {
            return false;
        }
        // A FIFO without a reader must not hold the console's thread: it is not writable.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // A directory ends here as well, because opening one for writing fails with another error
        // than ENOENT.
        if (errno != ENOENT) {
            return false;
        }
        // Removed in between: try creating it once more.
    }
    return false;
}

// The start of the path checks: 0 for a refused empty value, 1 for an allowed one, -1 to
// go on checking the value.
int path_prologue(keldon_wobject* w, string* v) {
    if (!keldon::detail::value_for_check(w, v)) {
        return 0;
    }
    // The condition covers both parts: 1 needs an empty value and a field that accepts one.
    // Callers return any result from 0 up as it is and go on only with -1.
    return v->empty() && keldon_wcast<keldon_wtext>(w)->empty_allowed ? 1 : -1;
}

// ---- entries ------------------------------------------------------------------------------

int free_entry(void* element) noexcept {
    // The vector runs this for its elements, and add_entry runs it for an entry that was not
    // taken. It releases the two strings but not the element's own memory.
    auto* e = static_cast<keldon_path_entry*>(element);
    drop(e->caption);
    drop(e->path);
    return 1;
}

keldon_vector* new_entries() {
    return keldon_vector_create(sizeof(keldon_path_entry), free_entry, nullptr);
}

void add_entry(keldon_vector* entries, const string& caption, const string& path, int32_t flags) {
    keldon_path_entry e{make_string(caption), make_string(path), flags};
    // The vector copies the structure and with it takes over both strings. If a string could not
    // be made or the append fails, they are still owned here and are released.
    if (e.caption == nullptr || e.path == nullptr || !keldon_vector_append(entries, &e)) {
        free_entry(&e);
    }
}

string expanded(const char* expression) {
    return take(keldon_lang_expand(expression, nullptr));
}

// Segments of a path without the empty ones.
std::vector<string> segments(const string& path) {
    std::vector<string> out;
    size_t pos = 0;
    // The loop is the one from simplify, but "." and ".." are kept as segments. "/a//b/" gives a
    // and b, and "/" gives an empty list.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        string seg = path.substr(pos, slash == string::npos ? string::npos : slash - pos);
        pos = slash == string::npos ? path.size() + 1 : slash + 1;
        if (!seg.empty()) {
            out.push_back(seg);
        }
    }
    return out;
}

// Whether a is a prefix of b, segment by segment without regard to case.
bool segments_prefix(const std::vector<string>& a, const std::vector<string>& b) {
    // Equal lists count as a prefix, and an empty list is a prefix of every other. The alias "/"
    // therefore covers any folder, which keldon_wvpathform_list_entries relies on.
    if (a.size() > b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (strcasecmp(a[i].c_str(), b[i].c_str()) != 0) {
            return false;
        }
    }
    return true;
}

const char* icon_of(int32_t flags) {
    // The order of the tests decides, since entries carry several flags: a root is OTHER and
    // DIRECTORY, the way up is PARENT and DIRECTORY. Testing DIRECTORY first would give them all
    // the plain folder icon.
    if (flags & KELDON_PATH_OTHER) {
        return "drive.gif";
    }
    if (flags & KELDON_PATH_PARENT) {
        return "pfolder.gif";
    }
    if (flags & KELDON_PATH_DIRECTORY) {
        return "folder.gif";
    }
    return "file.gif";
}

void write_entry(keldon_wobject* w, keldon_wpath* field, const keldon_path_entry& e) {
    bool directory = (e.flags & KELDON_PATH_DIRECTORY) != 0;
    // Folders are linked even if the field accepts files only, because they have to be opened to
    // reach the files. A file that the field does not accept is shown as plain text.
    bool linked = directory || field->file_allowed;
    // The path is escaped twice, here as part of a widget name in a link and by esc below for the
    // HTML attribute.
    kstr escaped(keldon_console_escape_name(keldon_string_cstr(e.path)));
    put(w, "<DIV CLASS=\"wpath_item\"><IMG BORDER=0 SRC=\"/2.16.20.1/rsrc/");
    put(w, icon_of(e.flags));
    put(w, "\"> <SPAN DIR=\"LTR\">");
    if (linked) {
        // The prefixes are the names of the field's two children, "browse" and "set", which
        // keldon_wpath_build creates. The path after the underscore reaches their builds as the
        // first argument, so these names have to change together.
        put(w, directory ? "<A href=\"browse_" : "<A href=\"set_");
        keldon::detail::esc(w, escaped.p);
        put(w, "\">");
    }
    bool italic = (e.flags & KELDON_PATH_VIRTUAL) != 0;
    put(w, italic ? "<I>" : "");
    keldon::detail::esc(w, e.caption);
    put(w, italic ? "</I>" : "");
    if (linked) {
        put(w, "</A>");
    }
    put(w, "</SPAN>");
    // Clicking a folder's name opens it, so choosing the folder itself needs a second link,
    // offered only when the field accepts directories.
    if (directory && field->directory_allowed) {
        put(w, " <A href=\"set_");
        keldon::detail::esc(w, escaped.p);
        put(w, "\">[");
        keldon_wobject_expanded_write(w->request, "@select");
        put(w, "]</A>");
    }
    put(w, "</DIV>");
}

}  // namespace

// ---- factories ----------------------------------------------------------------------------------

void keldon_wpath_factory(keldon_wobject* w) noexcept {
    // The text field's factory fills the slots first and the path methods then replace some of
    // them; the reverse order would undo the replacements.
    keldon_wtext_factory(w);
    w->init = keldon_wpath_init;
    w->cleanup = keldon_wpath_cleanup;
    w->build_children = keldon_wpath_build;
    w->render = keldon_wpath_render;
    w->parse_input = keldon_wpath_parse_input;
    w->handle_page = keldon_wpath_handle_page;
    w->isa = keldon_wisa<kWpathChain>;
    w->compare_mode = 4;
    auto* p = path_field(w);
    p->textsize = 40;
    // These three hooks hold what differs between kinds of path. The browser calls them through
    // its field, so a derived field changes the browser's behaviour by replacing them.
    p->normalize = keldon_wpath_normalize;
    p->to_absolute = keldon_wpath_to_absolute;
    p->parent_dir = keldon_wpath_parent_dir;
    // keldon_wpath_build passes this name to create_child, so each kind of field opens its own
    // kind of browser.
    p->browse_form_class = "wpathform";
    p->directory_allowed = 1;
    p->file_allowed = 1;
    p->write_file = 0;
}

void keldon_wrpath_factory(keldon_wobject* w) noexcept {
    // The base factory runs first, as it would otherwise overwrite the hooks and the browser class
    // set below.
    keldon_wpath_factory(w);
    w->build_children = keldon_wrpath_build;
    w->validate = keldon_wrpath_validate;
    w->isa = keldon_wisa<kWrpathChain>;
    auto* p = path_field(w);
    p->normalize = keldon_wrpath_normalize;
    p->to_absolute = keldon_wrpath_to_absolute;
    p->parent_dir = keldon_wrpath_parent_dir;
    p->browse_form_class = "wrpathform";
}

void keldon_wvpath_factory(keldon_wobject* w) noexcept {
    // The path hooks of wpath are kept: a virtual path is normalized as text and is never resolved
    // against the server's root folder.
    keldon_wpath_factory(w);
    w->validate = keldon_wvpath_validate;
    w->isa = keldon_wisa<kWvpathChain>;
    path_field(w)->browse_form_class = "wvpathform";
}

void keldon_wpathset_factory(keldon_wobject* w) noexcept {
    keldon_wtext_factory(w);
    w->build_children = keldon_wpathset_build;
    w->handle_page = keldon_wpathset_handle_page;
    w->isa = keldon_wisa<kWpathsetChain>;
}

void keldon_wpathform_factory(keldon_wobject* w) noexcept {
    keldon_wform_factory(w);
    w->help_anchor = 0;
    w->init = keldon_wpathform_init;
    w->cleanup = keldon_wpathform_cleanup;
    w->build_children = keldon_wpathform_build;
    w->isa = keldon_wisa<kWpathformChain>;
    auto* f = keldon_wcast<keldon_wpathform>(w);
    // The shared render_body asks list_entries for its content and the build goes through
    // set_current_path, so the derived browsers replace these two hooks and keep the rest.
    f->render_body = keldon_wpathform_render_body;
    f->list_entries = keldon_wpathform_list_entries;
    f->set_current_path = keldon_wpathform_set_current_path;
}

void keldon_wrpathform_factory(keldon_wobject* w) noexcept {
    keldon_wpathform_factory(w);
    w->isa = keldon_wisa<kWrpathformChain>;
    auto* f = keldon_wcast<keldon_wpathform>(w);
    f->list_entries = keldon_wrpathform_list_entries;
    f->set_current_path = keldon_wrpathform_set_current_path;
}

void keldon_wvpathform_factory(keldon_wobject* w) noexcept {
    keldon_wpathform_factory(w);
    w->isa = keldon_wisa<kWvpathformChain>;
    auto* f = keldon_wcast<keldon_wpathform>(w);
    f->list_entries = keldon_wvpathform_list_entries;
    f->set_current_path = keldon_wvpathform_set_current_path;
}

// ---- path fields ----------------------------------------------------------------------------

int keldon_wpath_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept {
    if (!keldon_wtext_init(w, request, name, caption, dpath)) {
        return 0;
    }
    // The button is made only in the build and not for every field. A null here lets cleanup,
    // render and handle_page tell that there is none.
    path_field(w)->browse_button = nullptr;
    return 1;
}

void keldon_wpath_cleanup(keldon_wobject* w) noexcept {
    // The field holds a reference to the button besides the one in its child list. It is given up
    // here, before the base cleanup.
    drop_widget(path_field(w)->browse_button);
    keldon_wtext_cleanup(w);
}

void keldon_wpath_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    auto* p = path_field(w);
    // A repeated build would add the children a second time, so it returns before anything is
    // touched.
    if (w->built) {
        return;
    }
    const keldon_xmlnode* n = w->node;
    // Only the exact value "no" forbids a kind, and a missing attribute allows it.
    p->directory_allowed = keldon::detail::node_attr_is(n, "directory", "no") ? 0 : 1;
    p->file_allowed = keldon::detail::node_attr_is(n, "file", "no") ? 0 : 1;
    // The child list keeps its own reference after add_child, so the one from create_child is
    // released. The browse button does not go through here because the field keeps that reference
    // for itself.
    auto adopt = [w](keldon_wobject* c) {
        if (c != nullptr) {
            w->add_child(w, c);
            c->release(c);
        }
    };
    // The "set" child is created even when browse is "no", which leaves out just the button and
    // the browser.
    adopt(w->create_child(w, "wpathset", "set", "Set", "", nullptr));
    if (!keldon::detail::node_attr_is_nocase(n, "browse", "no")) {
        try {
            string own(view(w->name));
            // The button's name is derived from the field's: a field named "root" gets
            // "root.b_browse".
            p->browse_button = static_cast<keldon_wbutton*>(
                w->create_child(w, "wbutton", (own + ".b_browse").c_str(), "@browse;...", nullptr, nullptr));
            if (p->browse_button != nullptr && !w->add_child(w, p->browse_button)) {
                drop_widget(p->browse_button);
            }
            // The caption is joined to an expression that begins with "@browse", so the field's
            // own caption is first turned into a literal that belongs in such an expression.
            string caption = "@browse - " + literal_expression(view(w->caption));
            adopt(w->create_child(w, p->browse_form_class, "browse", caption.c_str(), "", nullptr));
        } catch (...) {
        }
    }
    keldon_wtext_build_children(w, args);
}

void keldon_wrpath_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // The flag is read before the base build, since it may be set when that returns.
    bool first = !w->built;
    keldon_wpath_build(w, args);
    // This has to follow the base build, which sets both permissions from the attributes. With
    // file="write" the base leaves directories allowed by default; here the field is narrowed to a
    // file that may still have to be created.
    if (first && keldon::detail::node_attr_is(w->node, "file", "write")) {
        auto* p = path_field(w);
        p->write_file = 1;
        p->directory_allowed = 0;
        p->file_allowed = 1;
    }
}

void keldon_wpath_render(keldon_wobject* w) noexcept {
    auto* p = path_field(w);
    keldon_wtext_render_input(p, nullptr, nullptr);
    if (p->browse_button != nullptr) {
        p->browse_button->render(p->browse_button);
    }
}

int keldon_wpath_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    // The button and the browser must exist before their input can be parsed.
    w->build_children(w, nullptr);
    // Both results are stored before they are combined. Writing the calls into one "or" would skip
    // the field's own text whenever a child had input.
    int child = keldon::detail::parse_children(w, variables);
    int own = keldon_wtext_parse_input(w, variables);
    return own || child ? 1 : 0;
}

int keldon_wpath_handle_page(keldon_wobject* w) noexcept {
    auto* p = path_field(w);
    if (p->browse_button == nullptr || !p->browse_button->pressed) {
        return 0;
    }
    // The browser opens at the folder of the current value. For "/a/b.txt" the absolute path stays
    // the same, parent_dir gives "/a", and the redirect goes to the "browse" child with the
    // escaped "/a" as its argument.
    kstr value(w->value(w));
    kstr absolute(p->to_absolute(p, keldon_string_cstr(value.p)));
    // parent_dir may shorten the string it is given, which is harmless here because absolute is a
    // separate copy.
    kstr folder(absolute.p != nullptr ? p->parent_dir(p, absolute.p) : nullptr);
    kstr escaped(keldon_console_escape_name(keldon_string_cstr(folder.p)));
    w->redirect(w, "/browse_", keldon_string_cstr(escaped.p));
    return 1;
}

int keldon_wrpath_validate(keldon_wobject* w) noexcept {
    auto* p = path_field(w);
    try {
        string v;
        int early = path_prologue(w, &v);
        if (early >= 0) {
            return early;
        }
        // A file to be written need not exist yet, so it is tested by opening it and the checks
        // below, which demand an existing path, are skipped.
        if (p->write_file) {
            if (!can_write(v)) {
                w->set_error(w, "@cant_open_create_file");
                return 0;
            }
            return 1;
        }
        held<keldon_fileinfo> info(keldon_fileinfo_stat(v.c_str()));
        if (info.p == nullptr) {
            // The message names what the field would have accepted: either kind, a directory only,
            // or otherwise a file.
            w->set_error(w, p->directory_allowed && p->file_allowed ? "@file_directory_not_found"
                            : p->directory_allowed                  ? "@directory_not_found"
                                                                    : "@file_not_found");
            return 0;
        }
        bool directory = (keldon_fileinfo_flags(info.p) & KELDON_FILEINFO_DIRECTORY) != 0;
        // The path exists at this point, so what remains is whether its kind is allowed. With
        // file="no" a plain file fails the second test, and with directory="no" a folder fails
        // this one.
        if (directory && !p->directory_allowed) {
            w->set_error(w, "@must_be_a_file");
            return 0;
        }
        if (!directory && !p->file_allowed) {
            w->set_error(w, "@must_be_a_directory");
            return 0;
        }
        return 1;
    } catch (...) {
        return 1;
    }
}

int keldon_wvpath_validate(keldon_wobject* w) noexcept {
    try {
        string v;
        int early = path_prologue(w, &v);
        if (early >= 0) {
            return early;
        }
        // A value without wildcard characters, or any value when pattern is "no", is judged as a
        // plain path and must begin with a slash. Otherwise only the pattern's syntax counts, so
        // "*.html" is not asked for a leading slash.
        if (keldon::detail::node_attr_is_nocase(w->node, "pattern", "no") ||
            !keldon_wildcard_has_special(v.c_str())) {
            if (!v.empty() && v[0] == '/') {
                return 1;
            }
            bool url = keldon::detail::node_attr_is_nocase(w->node, "url", "yes");
            // With url="yes" a colon anywhere in the value is enough for it to pass as a URL; its
            // scheme and the rest are not examined.
            if (url && v.find(':') != string::npos) {
                return 1;
            }
            w->set_error(w, url ? "@bad_url_or_virtual_path" : "@virtual_path_must_begin_with_slash");
            return 0;
        }
        int code = 0;
        // The validator reports the kind of error in code, which is then turned into the message
        // for the field.
        if (!keldon_wildcard_validate(v.c_str(), &code)) {
            w->set_error(w, keldon_console_pattern_message(code));
            return 0;
        }
        return 1;
    } catch (...) {
        return 1;
    }
}

keldon_string* keldon_wpath_normalize(keldon_wpath*, const char* path) noexcept {
    try {
        return make_string(simplify(path != nullptr ? path : ""));
    } catch (...) {
        return nullptr;
    }
}

keldon_string* keldon_wpath_to_absolute(keldon_wpath*, const char* path) noexcept {
    // A plain path field has no base folder to resolve against, so the result is a copy of the
    // text, with null read as empty.
    return keldon_string_create(path != nullptr ? path : "");
}

keldon_string* keldon_wpath_parent_dir(keldon_wpath*, keldon_string* path) noexcept {
    if (path == nullptr) {
        return keldon_string_create("");
    }
    // This shortens the caller's string in place. keldon_wpathform_list_entries passes its
    // current_path, so "/a/" becomes "/a" there, and "/" becomes empty.
    // keldon_wvpathform_list_entries builds on that when it appends "/" and a name.
    keldon_string_trim_right(path, "/");
    try {
        // After the trim "/a/b" gives "/a" and "/a" gives "/". The root has become empty and gives
        // an empty string, equal to the trimmed path, which is how the browser knows there is
        // nothing above it.
        return make_string(cut_at_last_slash(string(view(path))));
    } catch (...) {
        return nullptr;
    }
}

keldon_string* keldon_wrpath_simplify(const char* path, int parent) noexcept {
    try {
        string_view text = path != nullptr ? path : "";
        bool absolute = !text.empty() && text.front() == '/';
        // Leading slashes are removed before simplifying and a single one is put back at the end,
        // so "//a/b" becomes "/a/b". A path made of slashes alone leaves an empty rest.
        string rest = simplify(text.substr(
            text.find_first_not_of('/') == string_view::npos ? text.size() : text.find_first_not_of('/')));
        if (parent) {
            // A trailing slash has to go first, or cutting at the last slash would only remove it.
            // "/a/b/" leaves "a/b/", then "a/b", then "a", and the result is "/a". For "/a" no
            // slash is left, so the result is "/", and the root is its own parent.
            while (!rest.empty() && rest.back() == '/') {
                rest.pop_back();
            }
            size_t at = rest.rfind('/');
            rest = at == string::npos ? string() : rest.substr(0, at);
        }
        if (!absolute) {
            return make_string(rest);
        }
        return make_string("/" + rest);
    } catch (...) {
        return nullptr;
    }
}

keldon_string* keldon_wrpath_normalize(keldon_wpath*, const char* path) noexcept {
    return keldon_wrpath_simplify(path, 0);
}

keldon_string* keldon_wrpath_to_absolute(keldon_wpath*, const char* path) noexcept {
    try {
        string text = path != nullptr ? path : "";
        if (!text.empty() && text[0] == '/') {
            return make_string(text);
        }
        // A relative value is taken from the server's root folder: the root "/srv" and "logs" give
        // "/srv/logs". The result is joined only, so ".." segments remain in it.
        string full = take(keldon_console_server_root()) + "/" + text;
        if (!full.empty() && full[0] == '/') {
            return make_string(full);
        }
        kstr out(keldon_string_create(nullptr));
        // This is reached when the root itself does not begin with a slash. If no absolute path
        // can be made, the joined text is returned as it is.
        if (out.p == nullptr || !keldon_make_absolute_path(full.c_str(), out.p)) {
            return make_string(full);
        }
        // Clearing out.p hands the string to the caller; otherwise the holder would release it at
        // the end of the block.
        keldon_string* result = out.p;
        out.p = nullptr;
        return result;
    } catch (...) {
        return nullptr;
    }
}

keldon_string* keldon_wrpath_parent_dir(keldon_wpath*, keldon_string* path) noexcept {
    return keldon_wrpath_simplify(keldon_string_cstr(path), 1);
}

keldon_string* keldon_console_server_root() noexcept {
    // A root changed in the session but not yet saved comes before the configured one, so paths
    // are resolved against the value the user sees. The caller owns the returned string.
    keldon_string* pending = keldon_console_session_get("/server/parameters/root", nullptr);
    if (pending != nullptr) {
        return pending;
    }
    keldon_string* configured =
        keldon_conf_get_string_at(&keldon_console_state.cursor, "root/server/parameters/root", nullptr);
    return configured != nullptr ? configured : keldon_string_create("");
}

// ---- the browser ------------------------------------------------------------------------------

int keldon_wpathform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept {
    if (!keldon_wform_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* f = keldon_wcast<keldon_wpathform>(w);
    // This is a placeholder until a build with arguments sets the real path.
    f->current_path = keldon_string_create("./");
    if (f->current_path == nullptr) {
        w->release(w);
        return 0;
    }
    return 1;
}

void keldon_wpathform_cleanup(keldon_wobject* w) noexcept {
    drop(keldon_wcast<keldon_wpathform>(w)->current_path);
    keldon_wform_cleanup(w);
}

void keldon_wpathform_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wform_build_children(w, args);
    // Null arguments mean that no path was given, and the current one stays. An empty list counts
    // as an empty path, whose meaning is left to the set_current_path hook.
    if (args != nullptr) {
        auto* f = keldon_wcast<keldon_wpathform>(w);
        f->set_current_path(f, args->empty() ? "" : (*args)[0].c_str());
    }
}

void keldon_wpathform_set_current_path(keldon_wpathform* form, const char* text) noexcept {
    keldon_wpath* field = field_of(form);
    // The old string is released before text is read, so text must not point into it. Without a
    // field the path becomes null, which the list functions test for.
    drop(form->current_path);
    form->current_path = field != nullptr ? field->normalize(field, text) : nullptr;
}

void keldon_wrpathform_set_current_path(keldon_wpathform* form, const char* text) noexcept {
    keldon_wpath* field = field_of(form);
    try {
        kstr absolute(keldon_string_create(nullptr));
        // If no absolute path can be made, the method leaves the previous path in place.
        if (absolute.p == nullptr || !keldon_make_absolute_path(text != nullptr ? text : "", absolute.p)) {
            return;
        }
        string path(view(absolute.p));
        // A missing path leads back to the server's root and not to the nearest existing folder. A
        // file leads to its folder, so "/a/b.txt" opens "/a" when the field's value names a file.
        if (!exists(path.c_str())) {
            path = take(keldon_console_server_root());
        } else if (!is_directory(path.c_str()) && field != nullptr) {
            kstr folder(keldon_string_create(path.c_str()));
            path = take(field->parent_dir(field, folder.p));
        }
        // The old path is dropped only now that the new one is known, so an exception further up
        // leaves it usable.
        drop(form->current_path);
        form->current_path = field != nullptr ? field->normalize(field, path.c_str()) : nullptr;
    } catch (...) {
    }
}

void keldon_wvpathform_set_current_path(keldon_wpathform* form, const char* text) noexcept {
    // Normalizing an empty text would give an empty path, so the host's root is named here.
    keldon_wpathform_set_current_path(form, text == nullptr || *text == 0 ? "/" : text);
}

keldon_vector* keldon_wpathform_list_entries(keldon_wpathform* form) noexcept {
    keldon_vector* entries = new_entries();
    keldon_wpath* field = field_of(form);
    // Without a field or a path the vector is returned empty. It is null only if it could not be
    // created, and in both cases the caller owns it.
    if (entries == nullptr || field == nullptr || form->current_path == nullptr) {
        return entries;
    }
    try {
        // For fields that use keldon_wpath_parent_dir this call also trims current_path itself, so
        // the comparison below sees the trimmed text. At the top both sides are equal and no entry
        // for the parent is added.
        kstr parent(field->parent_dir(field, form->current_path));
        if (parent.p != nullptr &&
            keldon_string_compare_string(parent.p, form->current_path, KELDON_CMP_NOCASE) != 0) {
            add_entry(entries, expanded("@parent_path"), string(view(parent.p)),
                      KELDON_PATH_PARENT | KELDON_PATH_DIRECTORY);
        }
    } catch (...) {
    }
    return entries;
}

keldon_vector* keldon_wrpathform_list_entries(keldon_wpathform* form) noexcept {
    // The base list comes first and supplies the way up; the folder's content and the system's
    // roots are added to it.
    keldon_vector* entries = keldon_wpathform_list_entries(form);
    if (entries == nullptr || field_of(form) == nullptr || form->current_path == nullptr) {
        return entries;
    }
    const char* current = keldon_string_cstr(form->current_path);
    // For a real path the folder that is read and the prefix of the entries' paths are the same.
    keldon_path_entries_add_dir(entries, current, current);
    held<keldon_array> roots(keldon_array_create(keldon_object_release, nullptr));
    if (roots.p != nullptr && keldon_os_list_roots(roots.p)) {
        for (uint32_t i = 0; i < keldon_array_count(roots.p); ++i) {
            string root(view(static_cast<keldon_string*>(keldon_array_get(roots.p, i))));
            // The OTHER flag moves the roots out of the folder's listing into the separate section
            // that keldon_wpathform_render_body writes last.
            add_entry(entries, root, root, KELDON_PATH_OTHER | KELDON_PATH_DIRECTORY);
        }
    }
    return entries;
}

keldon_strmap* keldon_console_host_alias_map(keldon_wobject* w) noexcept {
    kstr host(keldon_wobject_host_path(w));
    if (host.p == nullptr) {
        return nullptr;
    }
    keldon_strmap* map = keldon_strmap_create(1);
    if (map == nullptr) {
        return nullptr;
    }
    try {
        keldon_conf_cursor* c = &keldon_console_state.cursor;
        string base(view(host.p));
        for (uint32_t n = 0;; ++n) {
            string alias = base + "/aliases/alias@" + std::to_string(n);
            bool has_virtual = keldon_conf_exists(c, (alias + "/virtual").c_str()) != 0;
            bool has_real = keldon_conf_exists(c, (alias + "/real").c_str()) != 0;
            // Aliases are numbered from 0, and the first number with neither half ends the search:
            // after alias@0 a missing alias@1 hides alias@2. An alias with only one half is
            // skipped without ending it.
            if (!has_virtual && !has_real) {
                break;
            }
            if (has_virtual && has_real) {
                keldon_strmap_add(map, keldon::detail::conf_value(c, alias + "/virtual").c_str(),
                                  keldon::detail::conf_value(c, alias + "/real").c_str());
            }
        }
        // The host's own folder is entered as the alias "/", so callers can treat it like the
        // others.
        if (keldon_conf_exists(c, (base + "/path").c_str())) {
            keldon_strmap_add(map, "/", keldon::detail::conf_value(c, base + "/path").c_str());
        }
    } catch (...) {
    }
    return map;
}

keldon_vector* keldon_wvpathform_list_entries(keldon_wpathform* form) noexcept {
    keldon_vector* entries = keldon_wpathform_list_entries(form);
    if (entries == nullptr || form->current_path == nullptr) {
        return entries;
    }
    try {
        // The base call has already trimmed trailing slashes, so for the root this is an empty
        // string and "/" plus a name gives "/docs" and not "//docs".
        string current(view(form->current_path));
        std::vector<string> here = segments(current);
        add_entry(entries, expanded("/ (@host_root;)"), "/", KELDON_PATH_OTHER | KELDON_PATH_DIRECTORY);
        held<keldon_strmap> aliases(keldon_console_host_alias_map(form));
        for (uint32_t i = 0; i < keldon_strmap_count(aliases.p); ++i) {
            kstr virt(keldon_strmap_name_at(aliases.p, i));
            string real(view(keldon_strmap_value_at_raw(aliases.p, i)));
            std::vector<string> there = segments(string(view(virt.p)));
            // An alias deeper than the current folder shows up as its next segment only. At
            // "/docs" the alias "/docs/img/old" adds "img" with the path "/docs/img", even if no
            // real folder has that name.
            if (there.size() > here.size() && segments_prefix(here, there)) {
                add_entry(entries, there[here.size()], current + "/" + there[here.size()],
                          KELDON_PATH_VIRTUAL | KELDON_PATH_DIRECTORY);
            }
            // An alias at or above the current folder supplies real content. At "/docs/a" the
            // alias "/docs" for "/srv/d" leaves the segment "a", so "/srv/d/a" is read. Every
            // alias that matches is read, not just the longest, and render_body merges equal names
            // that end up next to each other.
            if (segments_prefix(there, here)) {
                string folder = real;
                for (size_t k = there.size(); k < here.size(); ++k) {
                    folder += "/" + here[k];
                }
                // The entries carry the virtual path as their prefix while the real folder is
                // read, so links never contain the real location.
                keldon_path_entries_add_dir(entries, current.c_str(), folder.c_str());
            }
        }
    } catch (...) {
    }
    return entries;
}

void keldon_path_entries_add_dir(keldon_vector* entries, const char* base, const char* folder) noexcept {
    // A folder that cannot be opened adds nothing and raises no error, so the entries found so far
    // are still shown.
    held<keldon_dir> dir(keldon_dir_open(folder));
    if (dir.p == nullptr) {
        return;
    }
    try {
        string prefix = base != nullptr ? base : "";
        // Without this, listing "/" would produce paths such as "//etc"; the empty prefix gives
        // "/etc".
        while (!prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\')) {
            prefix.pop_back();
        }
        // Opening makes the first entry current.
        for (bool more = dir.p->state.current != 0; more;
             more = keldon_dir_next(dir.p) && dir.p->state.current) {
            string name = take(keldon_dir_name(dir.p));
            if (name.empty() || name == "." || name == "..") {
                continue;
            }
            held<keldon_fileinfo> info(keldon_dir_info(dir.p));
            // An entry whose information cannot be read is listed as a file, so no link to open it
            // as a folder is offered.
            bool directory =
                info.p != nullptr && (keldon_fileinfo_flags(info.p) & KELDON_FILEINFO_DIRECTORY) != 0;
            add_entry(entries, name, prefix + "/" + name,
                      directory ? KELDON_PATH_DIRECTORY : KELDON_PATH_FILE);
        }
    } catch (...) {
    }
}

void keldon_wpathform_render_body(keldon_wform* form) noexcept {
    auto* f = keldon_wcast<keldon_wpathform>(form);
    keldon_wobject* w = form;
    keldon_wpath* field = field_of(w);
    // The entries are gathered before the current path is written, because listing may trim
    // current_path. The holder also keeps them alive until the end of the method.
    held<keldon_vector> entries(f->list_entries(f));
    put(w, "<DIV CLASS=\"wpath_current_path\">");
    keldon_wobject_expanded_write(w->request, "@current_path;: ");
    put(w, "<SPAN CLASS=\"wpath_current_path_content\" DIR=\"LTR\">");
    keldon::detail::esc(w, f->current_path);
    put(w, "</SPAN></DIV>");
    if (field == nullptr || keldon_vector_count(entries.p) == 0) {
        return;
    }
    try {
        std::vector<keldon_path_entry> list;
        for (uint32_t i = 0; i < keldon_vector_count(entries.p); ++i) {
            // These are shallow copies whose strings still belong to entries, so they must not be
            // released here.
            list.push_back(*static_cast<keldon_path_entry*>(keldon_vector_get(entries.p, i)));
        }
        std::stable_sort(
            list.begin(), list.end(), [](const keldon_path_entry& a, const keldon_path_entry& b) {
                // The VIRTUAL flag is left out of the comparison so that an alias folder and a
                // real folder of one name sort next to each other. The merge below compares
                // neighbours only and depends on this. Larger flag values come first, then
                // captions without regard to case.
                int32_t fa = a.flags & ~KELDON_PATH_VIRTUAL;
                int32_t fb = b.flags & ~KELDON_PATH_VIRTUAL;
                if (fa != fb) {
                    return fa > fb;
                }
                return strcasecmp(keldon_string_cstr(a.caption), keldon_string_cstr(b.caption)) < 0;
            });
        // Of two entries of one name the one with more flags stays, at the earlier place: an
        // alias folder wins over a real one.
        std::vector<keldon_path_entry> shown;
        for (const keldon_path_entry& e : list) {
            if (!shown.empty() &&
                strcasecmp(keldon_string_cstr(shown.back().caption), keldon_string_cstr(e.caption)) == 0) {
                // For the folder "img" found both ways, the flags differ just by VIRTUAL, so the
                // alias entry has the larger value and replaces the real one.
                if (e.flags > shown.back().flags) {
                    shown.back() = e;
                }
                continue;
            }
            shown.push_back(e);
        }
        // The merged list is written in two passes, first the folder's own entries and then, below
        // the heading, the ones marked OTHER.
        for (const keldon_path_entry& e : shown) {
            if (!(e.flags & KELDON_PATH_OTHER)) {
                write_entry(w, field, e);
            }
        }
        put(w, "<BR CLEAR=LEFT><DIV CLASS=\"wpath_other_paths\">");
        keldon_wobject_expanded_write(w->request, "@other_paths;:");
        put(w, "</DIV>");
        for (const keldon_path_entry& e : shown) {
            if (e.flags & KELDON_PATH_OTHER) {
                write_entry(w, field, e);
            }
        }
    } catch (...) {
    }
}

void keldon_wpathset_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wtext_build_children(w, args);
    keldon_wpath* field = field_of(w);
    // A build without a chosen path, as when the field creates this child for an ordinary page,
    // must not touch the field's value.
    if (args == nullptr || args->empty() || (*args)[0].empty() || field == nullptr) {
        return;
    }
    kstr chosen(field->normalize(field, (*args)[0].c_str()));
    // The choice is stored in the parent field during the build, before
    // keldon_wpathset_handle_page sends the browser back. A path that normalizes to nothing, such
    // as "./", is ignored and the old value stays.
    if (chosen.p != nullptr && keldon_string_length(chosen.p) > 0) {
        field->set_value(field, keldon_string_cstr(chosen.p));
    }
}

int keldon_wpathset_handle_page(keldon_wobject* w) noexcept {
    try {
        string up;
        // One "/.." is added for each widget from this one up to the form, which is not counted.
        // For a field directly in the form that makes two steps, one for "set" and one for the
        // field, and the redirect leads back to the form's page.
        for (keldon_wobject* x = w; x != nullptr && !x->isa(x, "wform"); x = x->parent) {
            up += "/..";
        }
        w->redirect(w, up.c_str(), nullptr);
    } catch (...) {
    }
    // The page counts as handled, so a request for this widget ends in the redirect and not in a
    // page of its own.
    return 1;
}
