// The wobject defaults of every operation slot, and the shared routines widget classes
// use to write HTML, reach the configuration and the session values, and find the host a
// page belongs to.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "console/widget.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/debug.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/helpers.h"
#include "server/module.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::drop;
using keldon::detail::held;
using keldon::detail::make_string;
using keldon::detail::node_attr;
using keldon::detail::take;
using keldon::detail::view;
using std::string;
using std::string_view;

using kstr = held<keldon_string>;

namespace {

// The list of class names the isa slot is instantiated with in the factory. For this base it holds
// a single name.
constexpr const char* kWobjectChain[] = {"wobject"};

// Every configuration read and write below goes through this one cursor, which lives in the global
// console state.
keldon_conf_cursor* cursor() {
    return &keldon_console_state.cursor;
}

// The result is a copy, so it stays valid after the keldon string is released.
string text_of(keldon_string* s) {
    return string(view(s));
}

// Takes over the caller's reference to value without retaining it again. The old string is dropped
// first, so value must not be the string the field already holds. A null value leaves the field
// empty.
void replace(keldon_string*& field, keldon_string* value) {
    drop(field);
    field = value;
}

// Item callback of the children array set up in keldon_wobject_init. It goes through the child's
// own release slot and balances the retain made in add_child.
int release_item(void* item) noexcept {
    if (auto* c = static_cast<keldon_wobject*>(item)) {
        c->release(c);
    }
    return 1;
}

// ---- the slots ------------------------------------------------------------------------

keldon_string* path(keldon_wobject* w) noexcept {
    // Builds the path from the root down by asking the parent's slot first. A nameless widget adds
    // nothing and shares its parent's path: under a nameless root, "hosts" gives "/hosts", and a
    // child "edit" of that gives "/hosts/edit".
    try {
        string own = text_of(w->name);
        if (w->parent == nullptr) {
            return make_string(own.empty() ? string() : "/" + own);
        }
        string p = take(w->parent->path(w->parent));
        if (!own.empty()) {
            p += "/" + own;
        }
        return make_string(p);
    } catch (...) {
        return nullptr;
    }
}

// Works like path, but over own_dpath, the widget's place in the configuration. An empty own_dpath
// adds no level, so the widget works on its parent's node.
keldon_string* dpath(keldon_wobject* w) noexcept {
    try {
        string own = text_of(w->own_dpath);
        if (w->parent == nullptr) {
            return make_string(own);
        }
        string p = take(w->parent->dpath(w->parent));
        if (!own.empty()) {
            // An own part that starts with '@' is an index on the parent's node and takes no
            // slash. Under "host", "@2" gives "host@2", while "id" gives "host/id".
            p += own[0] == '@' ? own : "/" + own;
        }
        return make_string(p);
    } catch (...) {
        return nullptr;
    }
}

// Gives up one reference. The last one destroys the widget, so the caller must not touch w
// afterwards. This works just for blocks laid out as in keldon_wobject_create, with two pointers
// in front of the widget.
void release(keldon_wobject* w) noexcept {
    if (w->refcount > 1) {
        --w->refcount;
        return;
    }
    // Called through the slot so that a class with its own cleanup gets to run it, and before the
    // block is wiped, because cleanup still needs the fields.
    w->cleanup(w);
    void** block = reinterpret_cast<void**>(w) - 2;
    // The pool has to be read before the memset, which clears this header word too.
    auto* pool = static_cast<keldon_mempool*>(block[0]);
    std::memset(block, 0, KELDON_WIDGET_BLOCK_SIZE + 2 * sizeof(void*));
    keldon_mempool_free(pool, block);
}

void retain(keldon_wobject* w) noexcept {
    ++w->refcount;
}

// Opens a span with the direction of the caption's language. Each call needs a matching close_dir,
// or the span stays open in the page.
void open_dir(keldon_wobject* w) noexcept {
    keldon_wobject_write(w->request, w->rtl ? "<SPAN DIR='RTL'>" : "<SPAN DIR='LTR'>");
}

void close_dir(keldon_wobject* w) noexcept {
    keldon_wobject_write(w->request, "</SPAN>");
}

// The fallback rendering shows the widget's path as text.
void render(keldon_wobject* w) noexcept {
    kstr p(w->path(w));
    keldon_wobject_escaped_write(w->request, keldon_string_cstr(p.p));
}

void render_label(keldon_wobject* w) noexcept {
    keldon_wobject_write_label(w, nullptr);
}

// A plain widget is its own single form item: index 0 gives the widget, any other index gives
// null. The returned pointer carries no new reference.
keldon_wobject* form_item(keldon_wobject* w, uint32_t index) noexcept {
    return index == 0 ? w : nullptr;
}

// The base has no value. Setting the error to 0 lets a caller tell "no value" from a failure.
// Save, session_store and value_equals all depend on the null result.
keldon_string* value(keldon_wobject*) noexcept {
    keldon_error_set(0);
    return nullptr;
}

// Null on either side counts as different, even when both are null. The comparison follows
// compare_mode, which the factory sets to 0.
int value_equals(keldon_wobject* w, const char* text) noexcept {
    kstr v(w->value(w));
    if (v.p == nullptr || text == nullptr) {
        return 0;
    }
    return keldon_string_compare(v.p, text, static_cast<uint32_t>(w->compare_mode)) == 0 ? 1 : 0;
}

// Goes through the value slot, so a class that overrides just value shows the right text here too.
keldon_string* display_value(keldon_wobject* w) noexcept {
    return w->value(w);
}

// Sends the browser to the widget's own URL with both suffixes added. The work is done on a copy
// of the URL, and without memory for that copy no redirect is sent.
void redirect(keldon_wobject* w, const char* suffix1, const char* suffix2) noexcept {
    kstr url(keldon_wobject_url(w));
    kstr target(keldon_string_create(keldon_string_cstr(url.p)));
    if (target.p == nullptr) {
        return;
    }
    keldon_string_append(target.p, suffix1);
    keldon_string_append(target.p, suffix2);
    // Checked after the suffixes are on, so they are covered as well. An empty target, such as a
    // nameless root without suffixes, or one that keldon_path_normalize rejects, becomes "/".
    if (keldon_string_length(target.p) == 0 || !keldon_path_normalize(target.p)) {
        keldon_string_set(target.p, "/");
    }
    keldon_response_redirect_to(w->request, keldon_string_cstr(target.p), 0, 1);
}

// Replaces just the message. The error detail is set separately by
// keldon_wobject_set_error_detail, while clear_error drops both.
void set_error(keldon_wobject* w, const char* expression) noexcept {
    replace(w->error, keldon_lang_expand(expression, nullptr));
}

void clear_error(keldon_wobject* w) noexcept {
    drop(w->error);
    drop(w->error_detail);
}

// Searches depth first, the widget before its children, and returns the first message found. The
// caller owns a reference to the result. Null with error 0 means that no widget in the tree has an
// error. Children are not built here, so the search covers those already present.
keldon_string* find_error(keldon_wobject* w) noexcept {
    if (w->error != nullptr) {
        keldon_object_retain(w->error);
        return w->error;
    }
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wobject* c = child_at(w, i);
        if (keldon_string* e = c->find_error(c)) {
            return e;
        }
    }
    keldon_error_set(0);
    return nullptr;
}

int handle_page(keldon_wobject*) noexcept {
    return 0;
}

// The parent link and the extra reference are set once the append has succeeded, so a failed call
// leaves the child unchanged. The caller keeps its own reference and must still release it.
int add_child(keldon_wobject* w, keldon_wobject* child) noexcept {
    if (child == nullptr || !keldon_array_append(w->children, child)) {
        return 0;
    }
    child->parent = w;
    child->retain(child);
    return 1;
}

// A null child counts as already removed and gives 1, while a child that is not in the list gives
// 0.
int remove_child(keldon_wobject* w, keldon_wobject* child) noexcept {
    if (child == nullptr) {
        return 1;
    }
    int32_t i = keldon_array_find(w->children, nullptr, child, 0);
    if (i < 0) {
        return 0;
    }
    // Cleared before the array drops its reference, since that may be the last one and the child
    // would then be gone.
    child->parent = nullptr;
    return keldon_array_remove(w->children, static_cast<uint32_t>(i));
}

int parse_input(keldon_wobject*, const keldon_strmap*) noexcept {
    return 0;
}

// Joins the widget's configuration path and an optional subpath: "host@1" and "port" give
// "host@1/port", and a null sub gives the path alone. It can throw when memory runs out, so
// noexcept callers wrap it in a try block.
string data_path(keldon_wobject* w, const char* sub) {
    string p = take(w->dpath(w));
    if (sub != nullptr) {
        p += "/";
        p += sub;
    }
    return p;
}

// Deletes the widget's own node. The notify flag is resolved up the parents by
// keldon_wobject_notify_flag. A failure to build the path leaves the configuration as it is.
void conf_delete(keldon_wobject* w) noexcept {
    try {
        keldon_conf_delete(cursor(), data_path(w, nullptr).c_str(), keldon_wobject_notify_flag(w));
    } catch (...) {
    }
}

// Running out of memory while building the path also gives 0, so a 0 is not proof that the node is
// absent.
int conf_exists(keldon_wobject* w, const char* sub) noexcept {
    try {
        return keldon_conf_exists(cursor(), data_path(w, sub).c_str());
    } catch (...) {
        return 0;
    }
}

keldon_string* conf_get(keldon_wobject* w, const char* sub, const char* def) noexcept {
    try {
        // The holder keeps the default alive during the lookup and releases it on return.
        kstr fallback(def != nullptr ? keldon_string_create(def) : nullptr);
        return keldon_conf_get_string_at(cursor(), data_path(w, sub).c_str(), fallback.p);
    } catch (...) {
        return nullptr;
    }
}

// keldon_wobject_save hands this to the configuration as the text mode of the value. The factory
// sets cdata to 0.
int text_mode(keldon_wobject* w) noexcept {
    return w->cdata;
}

// Session values are keyed by the widget's path, so two widgets with the same path share one
// value.
keldon_string* session_get(keldon_wobject* w, const char* def) noexcept {
    kstr p(w->path(w));
    return keldon_console_session_get(keldon_string_cstr(p.p), def);
}

// Keeps the current value for the session without writing the configuration. A widget without a
// value has its stored one removed, so that session_get falls back to its default.
void session_store(keldon_wobject* w) noexcept {
    kstr v(w->value(w));
    if (v.p == nullptr) {
        w->session_clear(w);
        return;
    }
    kstr p(w->path(w));
    keldon_console_session_set(keldon_string_cstr(p.p), keldon_string_cstr(v.p));
}

// Clears the widget's value and those of the widgets below it. An empty path is turned into "/",
// which covers every key that starts with a slash.
void session_clear(keldon_wobject* w) noexcept {
    kstr p(w->path(w));
    keldon_console_session_clear_path(keldon_string_length(p.p) == 0 ? "/" : keldon_string_cstr(p.p));
}

// Matches one entry of the list per tree level. A wrong name, a null list or a level past the end
// gives null. The widget found is not retained for the caller.
keldon_wobject* find_by_path(keldon_wobject* w, const keldon_wurl* list, uint32_t level) noexcept {
    if (list == nullptr || level >= list->size() || view(w->name) != (*list)[level].name) {
        return nullptr;
    }
    const keldon_wurl_level& l = (*list)[level];
    // Children are built only after the name matched, so a lookup builds the branches along the
    // path and not the whole tree. The arguments of this level are passed on for classes whose
    // children depend on them.
    w->build_children(w, l.has_args ? &l.args : nullptr);
    if (level + 1 == list->size()) {
        return w;
    }
    // A child that matches by name but leads nowhere does not end the search; the next sibling is
    // tried.
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wobject* c = child_at(w, i);
        if (keldon_wobject* found = c->find_by_path(c, list, level + 1)) {
            return found;
        }
    }
    return nullptr;
}

// Makes a child on the same request but does not attach it. The parent link and the list entry
// come from add_child, and the caller owns the reference returned.
keldon_wobject* create_child(keldon_wobject* w, const char* class_name, const char* name, const char* caption,
                             const char* dpath, const keldon_xmlnode* node) noexcept {
    return keldon_wobject_create(w->request, class_name, name, caption, dpath, node);
}

void debug_dump(keldon_wobject* w, const char* label) noexcept {
    kstr d(w->dpath(w));
    keldon_debug_print("%s %s - %s", label != nullptr ? label : "", keldon_string_cstr(w->name),
                       keldon_string_cstr(d.p));
}

// Decides whether collect_values and collect_captions count the widget. Names that start with '$'
// are left out, as are nodes marked listable="no". The match is exact, so "No" or a missing
// attribute leaves the widget listable.
int is_listable(keldon_wobject* w) noexcept {
    if (keldon_string_cstr(w->name)[0] == '$') {
        return 0;
    }
    const char* listable = node_attr(w->node, "listable");
    return listable == nullptr || std::strcmp(listable, "no") != 0 ? 1 : 0;
}

// Adds the display value to the list, which takes over the reference. If the append fails, the
// reference is released here instead. The result is 1 in each case, also when nothing was added.
int collect_values(keldon_wobject* w, keldon_array* list) noexcept {
    if (w->is_listable(w)) {
        w->build_children(w, nullptr);
        if (keldon_string* v = w->display_value(w)) {
            if (!keldon_array_append(list, v)) {
                keldon_object_release(v);
            }
        }
    }
    return 1;
}

// Adds the caption under the same conditions as collect_values adds a value. The display value is
// fetched only to test that there is one, which keeps captions and values at matching positions in
// the two lists.
int collect_captions(keldon_wobject* w, keldon_array* list) noexcept {
    if (w->is_listable(w)) {
        w->build_children(w, nullptr);
        kstr v(w->display_value(w));
        if (v.p != nullptr) {
            keldon_string* c = make_string(view(w->caption));
            if (c != nullptr && !keldon_array_append(list, c)) {
                keldon_object_release(c);
            }
        }
    }
    return 1;
}

// Passed by keldon_wobject_move_child as the last argument of the move. A class overrides it to
// change that.
int move_notifies(keldon_wobject*) noexcept {
    return 1;
}

int validate(keldon_wobject* w) noexcept {
    return keldon_wobject_validate(w);
}

// HTML escape of one piece into the response.
void write_escaped(keldon_request* request, string_view text) {
    // The whole piece is built before the single write, so running out of memory here writes
    // nothing rather than half a piece. Bytes other than these five characters pass unchanged,
    // which keeps UTF-8 text intact.
    string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Both kinds of quote are escaped because the same routine also fills attribute
            // values.
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    keldon_response_write(request, out.data(), out.size());
}

}  // namespace

// ---- factory and creation ---------------------------------------------------------------

void keldon_wobject_factory(keldon_wobject* w) noexcept {
    // Runs on a block that keldon_wobject_create has zeroed, before init. A class factory can call
    // this first and then overwrite the slots it wants to change, because init is itself called
    // through its slot.
    w->compare_mode = 0;
    w->cdata = 0;
    w->joiner = nullptr;
    // Lets the widget's name become part of the help anchor in keldon_wobject_help_url.
    w->help_anchor = 1;
    w->init = keldon_wobject_init;
    w->path = path;
    w->dpath = dpath;
    w->cleanup = keldon_wobject_cleanup;
    w->release = release;
    w->retain = retain;
    w->open_dir = open_dir;
    w->close_dir = close_dir;
    w->render = render;
    w->render_label = render_label;
    // This slot has no default, so a caller must test it for null before using it.
    w->render_content = nullptr;
    w->form_item = form_item;
    w->value = value;
    w->value_equals = value_equals;
    w->display_value = display_value;
    w->redirect = redirect;
    w->set_error = set_error;
    w->clear_error = clear_error;
    w->find_error = find_error;
    w->handle_page = handle_page;
    w->add_child = add_child;
    w->remove_child = remove_child;
    w->validate = validate;
    w->parse_input = parse_input;
    w->save_children = keldon_wobject_save_children;
    w->conf_delete = conf_delete;
    w->conf_exists = conf_exists;
    w->conf_get = conf_get;
    w->text_mode = text_mode;
    w->save = keldon_wobject_save;
    w->session_get = session_get;
    w->session_store = session_store;
    w->session_clear = session_clear;
    w->build_children = keldon_wobject_build_children;
    w->find_by_path = find_by_path;
    w->create_child = create_child;
    w->isa = keldon_wisa<kWobjectChain>;
    w->restart_page = keldon_console_restart_page;
    w->debug_dump = debug_dump;
    w->collect_values = collect_values;
    w->collect_captions = collect_captions;
    w->is_listable = is_listable;
    w->move_notifies = move_notifies;
}

// Returns a widget with one reference, owned by the caller, and no parent. A null class or name
// fails with EINVAL. Null is also returned when init fails.
keldon_wobject* keldon_wobject_create(keldon_request* request, const char* class_name, const char* name,
                                      const char* caption, const char* dpath,
                                      const keldon_xmlnode* node) noexcept {
    if (class_name == nullptr || name == nullptr) {
        return keldon::detail::fail_null<keldon_wobject>(EINVAL);
    }
    const keldon_wclass_entry* c = keldon_wclass_find(class_name);
    if (c == nullptr) {
        // The page description is built into the program: a class it names and the
        // table lacks is a programming error.
        keldon_debug_print("console: no widget class \"%s\"", class_name);
        std::abort();
    }
    // The block remembers its pool in front of it, so that it goes back to the pool it
    // came from whatever the thread's current pool is by then.
    keldon_mempool* pool = keldon_thread_pool();
    // The layout is the pool in block[0], a spare zero word in block[1], and the widget from block
    // + 2 on. Release steps back the same two pointers, so both places must change together.
    auto* block =
        static_cast<void**>(keldon_mempool_alloc(pool, KELDON_WIDGET_BLOCK_SIZE + 2 * sizeof(void*)));
    if (block == nullptr) {
        keldon_debug_print("console: no memory for a widget");
        std::abort();
    }
    // Zeroing gives class fields beyond the base a known null start, so cleanup can run even if
    // init stops early.
    std::memset(block, 0, KELDON_WIDGET_BLOCK_SIZE + 2 * sizeof(void*));
    block[0] = pool;
    auto* w = reinterpret_cast<keldon_wobject*>(block + 2);
    c->factory(w);
    if (!w->init(w, request, name, caption, dpath)) {
        return nullptr;  // init released the block
    }
    // Set after init, which clears it. A class therefore cannot read its description node during
    // init and has to wait until its children are built.
    w->node = node;
    return w;
}

// ---- the defaults other classes call ------------------------------------------------------

int keldon_wobject_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                        const char* dpath) noexcept {
    // The count starts at the caller's one reference, which also lets the failure path below
    // destroy the widget with a single release.
    w->refcount = 1;
    w->request = request;
    w->name = keldon_string_create(name);
    int32_t rtl = 0;
    w->caption = keldon_lang_expand(caption, &rtl);
    w->rtl = rtl;
    w->parent = nullptr;
    w->children = keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, release_item, nullptr);
    w->built = 0;
    // Without a configuration path of its own the widget uses its name. An empty string is
    // different: it adds no level in dpath.
    w->own_dpath = keldon_string_create(dpath != nullptr ? dpath : name);
    w->error = nullptr;
    w->error_detail = nullptr;
    // By default the widget asks its parent. Its own notify value counts once inherit_notify is
    // off or there is no parent.
    w->notify = 1;
    w->inherit_notify = 1;
    w->editable = 0;
    w->cancellable = 1;
    w->node = nullptr;
    w->script = nullptr;
    w->body_attributes = nullptr;
    w->onload = nullptr;
    // Tested after all fields are assigned, so cleanup finds each one either valid or null. After
    // the release w no longer exists, and the caller learns that from the 0.
    if (w->name == nullptr || w->caption == nullptr || w->children == nullptr || w->own_dpath == nullptr) {
        w->release(w);
        return 0;
    }
    return 1;
}

void keldon_wobject_cleanup(keldon_wobject* w) noexcept {
    drop(w->onload);
    drop(w->body_attributes);
    drop(w->script);
    drop(w->name);
    drop(w->caption);
    // The array can be missing when init failed to create it. Releasing it lets go of the children
    // through release_item.
    if (w->children != nullptr) {
        keldon_object_release(w->children);
        w->children = nullptr;
    }
    drop(w->joiner);
    drop(w->own_dpath);
    drop(w->error);
    drop(w->error_detail);
}

// Creates the children from the description node, once per widget. The arguments are ignored here
// and serve classes that build their children from them.
void keldon_wobject_build_children(keldon_wobject* w, const keldon_wargs*) noexcept {
    if (w->built) {
        return;
    }
    // Set before any work, so a nested call returns at once and children are not added twice.
    // Callers can therefore call this freely before they look at the children.
    w->built = 1;
    if (w->node == nullptr) {
        return;
    }
    const char* joiner = node_attr(w->node, "joiner");
    replace(w->joiner, joiner != nullptr ? keldon_string_create(joiner) : nullptr);
    const keldon_xmlnode* children = keldon::detail::node_child(w->node, "children");
    keldon::detail::each_node_child(children, "obj", [&](const keldon_xmlnode* obj) {
        // The "system" attribute can exclude an element, and a skipped one leaves no widget
        // behind.
        if (!keldon_console_system_condition(node_attr(obj, "system"))) {
            return;
        }
        keldon_wobject* c = w->create_child(w, node_attr(obj, "class"), node_attr(obj, "name"),
                                            node_attr(obj, "fname"), node_attr(obj, "dpath"), obj);
        if (c == nullptr) {
            return;
        }
        // "no" turns notification off and "yes" turns it on, both regardless of the parent and in
        // any letter case. A missing or different value leaves the decision to the parent.
        const char* na = node_attr(obj, "na");
        bool no = na != nullptr && strcasecmp(na, "no") == 0;
        bool yes = na != nullptr && strcasecmp(na, "yes") == 0;
        c->notify = no ? 0 : 1;
        c->inherit_notify = (no || yes) ? 0 : 1;
        w->add_child(w, c);
        // Gives up the reference from create_child, leaving the one add_child took. If add_child
        // failed, this release destroys the child.
        c->release(c);
    });
}

// Saves the children already built and does not build more. Whether grandchildren are saved
// depends on each child's save slot; the default one writes just the child's own value.
void keldon_wobject_save_children(keldon_wobject* w) noexcept {
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wobject* c = child_at(w, i);
        c->save(c);
    }
}

// Builds the children first so that none is missed, then goes down the tree through the validate
// slots. It stops at the first failure, so later siblings are not checked. A widget without
// children is valid.
int keldon_wobject_validate(keldon_wobject* w) noexcept {
    w->build_children(w, nullptr);
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wobject* c = child_at(w, i);
        if (!c->validate(c)) {
            return 0;
        }
    }
    return 1;
}

// Writes the value to the widget's configuration node. Without a value nothing is written, and
// neither the configuration nor the session changes.
void keldon_wobject_save(keldon_wobject* w) noexcept {
    kstr v(w->value(w));
    if (v.p == nullptr) {
        return;
    }
    kstr d(w->dpath(w));
    keldon_conf_set_string(cursor(), keldon_string_cstr(d.p), keldon_string_cstr(v.p), w->text_mode(w),
                           keldon_wobject_notify_flag(w));
    // Once the value is in the configuration the session copy is dropped, along with values stored
    // below this path.
    w->session_clear(w);
}

// ---- shared routines ----------------------------------------------------------------------

int keldon_wobject_html_id(keldon_wobject* w, keldon_string* out) noexcept {
    // Turns the path into an id by replacing its two separators: "/hosts/host@2" becomes
    // "_hosts_hostQ2". The result is appended, so existing text in out stays in front.
    kstr p(w->path(w));
    string id = text_of(p.p);
    for (char& c : id) {
        if (c == '@') {
            c = 'Q';
        } else if (c == '/') {
            c = '_';
        }
    }
    return keldon_string_append_bytes(out, id.data(), id.size());
}

void keldon_wobject_write_id_attr(keldon_wobject* w, const char* attribute, const char* suffix) noexcept {
    // The id is completed before anything is written, so a failure leaves no half attribute in the
    // tag. The attribute name is written as it is and must be valid markup, and null stands for
    // "ID".
    kstr id(keldon_string_create(nullptr));
    if (id.p == nullptr || !keldon_wobject_html_id(w, id.p)) {
        return;
    }
    if (suffix != nullptr) {
        keldon_string_append(id.p, "_");
        keldon_string_append(id.p, suffix);
    }
    keldon_wobject_write(w->request, " ");
    keldon_wobject_write(w->request, attribute != nullptr ? attribute : "ID");
    keldon_wobject_write(w->request, "=\"");
    keldon_wobject_escaped_write(w->request, keldon_string_cstr(id.p));
    keldon_wobject_write(w->request, "\" ");
}

void keldon_wobject_write_label(keldon_wobject* w, const char* trailing) noexcept {
    keldon_request* r = w->request;
    keldon_wobject_write(r, "<LABEL");
    // This is the id the control gets from keldon_wobject_write_id_attr without a suffix, which is
    // what ties the label to it.
    keldon_wobject_write_id_attr(w, "FOR", nullptr);
    keldon_wobject_write(r, ">");
    keldon_wobject_escaped_write(r, keldon_string_cstr(w->caption));
    keldon_wobject_write(r, "</LABEL>");
    kstr url(keldon_wobject_help_url(w));
    // The help link appears only when a help page was found for the widget or one of its
    // ancestors.
    if (url.p != nullptr) {
        kstr about(keldon_lang_expand("@help_about", nullptr));
        keldon_wobject_write(r, "&nbsp;<A HREF=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(url.p));
        // The negative tab index keeps the help icon out of the way when a user tabs from field to
        // field.
        keldon_wobject_write(r,
                             "\" TARGET=\"VIRIVU\" TABINDEX=\"-1\"><IMG CLASS=\"whelp_icon\" "
                             "SRC=\"/2.16.20.1/rsrc/qm-");
        // Completes the icon's file name, so "qm-rtl.gif" is used for right-to-left captions.
        keldon_wobject_write(r, w->rtl ? "rtl" : "ltr");
        keldon_wobject_write(r, ".gif\" ALT=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(about.p));
        keldon_wobject_write(r, "\" TITLE=\"");
        keldon_wobject_escaped_write(r, keldon_string_cstr(about.p));
        keldon_wobject_write(r, "\" BORDER=\"0\"></A>");
    }
    // Written as markup without escaping, so plain text must be escaped by the caller.
    if (trailing != nullptr) {
        keldon_wobject_write(r, trailing);
    }
}

keldon_string* keldon_wobject_help_url(keldon_wobject* w) noexcept {
    try {
        // Climbs from the widget until an ancestor names a help page, collecting anchor parts on
        // the way. Parts go to the front, so the outermost comes first: "port" inside "net", where
        // "net" has hpage "server", gives "server.html#NET-PORT".
        std::deque<string> anchors;
        auto join_name = [&](keldon_wobject* x) {
            if (x->help_anchor && keldon_string_length(x->name) > 0) {
                anchors.push_front(text_of(x->name));
            }
        };
        for (keldon_wobject* x = w; x != nullptr; x = x->parent) {
            const char* hanchor = node_attr(x->node, "hanchor");
            const char* hpage = node_attr(x->node, "hpage");
            bool stop_here = false;
            if (hanchor == nullptr || *hanchor == 0) {
                join_name(x);
            } else if (std::strcmp(hanchor, ">>") == 0) {
                // ">>" drops everything collected below this level and adds nothing itself.
                anchors.clear();
            } else if (std::strcmp(hanchor, ">") == 0) {
                // ">" also drops the parts from below but starts again with this widget's own
                // name.
                anchors.clear();
                join_name(x);
            } else if (std::strcmp(hanchor, "*") == 0) {
                // On the widget asked about, "*" means there is no help unless its own node names
                // a page. On an ancestor it counts like a missing anchor.
                if (x == w) {
                    stop_here = true;
                } else {
                    join_name(x);
                }
            } else {
                // Any other text is used as the anchor part in place of the name, whatever
                // help_anchor says.
                anchors.push_front(hanchor);
            }
            if (hpage != nullptr && *hpage != 0) {
                string url = string("/2.16.20.1/doc/") + hpage + ".html";
                if (!anchors.empty()) {
                    string fragment;
                    for (const string& a : anchors) {
                        fragment += (fragment.empty() ? "" : "-") + a;
                    }
                    // Upper-cases ASCII letters only, so 'a' (97) becomes 'A' (65). Literal
                    // anchors from hanchor are changed as well.
                    for (char& c : fragment) {
                        if (c >= 'a' && c <= 'z') {
                            c = static_cast<char>(c - 32);
                        }
                    }
                    url += "#" + fragment;
                }
                return make_string(url);
            }
            // Tested after hpage, so a "*" widget with a page of its own still gets its link.
            if (stop_here) {
                break;
            }
        }
        keldon_error_set(0);
        return nullptr;
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

void keldon_console_page_head(keldon_wobject* w, const char* refresh_url, int32_t seconds) noexcept {
    // Writes the start of the page and leaves HEAD open for the caller to fill and close. The
    // headers that forbid caching are added before the first markup.
    keldon_request* r = w->request;
    keldon_response_add_always_header(r, "Cache-Control", "no-cache");
    keldon_response_add_always_header(r, "Pragma", "no-cache");
    keldon_wobject_write(r,
                         "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" "
                         "CONTENT=\"width=device-width, initial-scale=1\">");
    // The delay is used only together with a URL: 5 and "/status" give "5; URL=/status".
    if (refresh_url != nullptr) {
        keldon_wobject_write(r, "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"");
        keldon_wobject_write(r, std::to_string(seconds).c_str());
        keldon_wobject_write(r, "; URL=");
        keldon_wobject_escaped_write(r, refresh_url);
        keldon_wobject_write(r, "\">");
    }
}

void keldon_wobject_write_scripts(keldon_wobject* w, int32_t* open) noexcept {
    // Writes the scripts of the whole tree into one SCRIPT element, parents first. The start tag
    // is written when the first script turns up, and open records it. The caller starts with 0 and
    // must close the HTML comment and the element if it comes back as 1.
    if (keldon_string_length(w->script) > 0) {
        if (!*open) {
            keldon_wobject_write(w->request, "<SCRIPT TYPE=\"text/javascript\">\n<!--\n");
            *open = 1;
        }
        keldon_wobject_write(w->request, keldon_string_cstr(w->script));
    }
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        keldon_wobject_write_scripts(child_at(w, i), open);
    }
}

void keldon_wobject_add_body_attribute(keldon_wobject* w, const char* text) noexcept {
    // The first call creates the string, and later ones append after a space, so several widgets'
    // attributes can sit side by side in one tag.
    if (w->body_attributes == nullptr) {
        w->body_attributes = keldon_string_create(text);
        return;
    }
    keldon_string_append(w->body_attributes, " ");
    keldon_string_append(w->body_attributes, text);
}

void keldon_wobject_set_caption(keldon_wobject* w, const char* expression) noexcept {
    int32_t rtl = 0;
    // Caption and direction change together. If the expansion fails, both keep their old values.
    if (keldon_string* c = keldon_lang_expand(expression, &rtl)) {
        replace(w->caption, c);
        w->rtl = rtl;
    }
}

void keldon_wobject_set_error_detail(keldon_wobject* w, const char* text) noexcept {
    // A copy of the text is kept, and null removes the detail.
    replace(w->error_detail, text != nullptr ? keldon_string_create(text) : nullptr);
}

// Writes markup unchanged, so text from users or the configuration belongs in
// keldon_wobject_escaped_write. Null writes nothing.
void keldon_wobject_write(keldon_request* request, const char* markup) noexcept {
    if (markup != nullptr) {
        keldon_response_write(request, markup, std::strlen(markup));
    }
}

void keldon_wobject_escaped_write(keldon_request* request, const char* text) noexcept {
    if (text != nullptr) {
        keldon_wobject_escaped_write_bytes(request, text, std::strlen(text));
    }
}

// Takes an explicit length, so the text needs no terminating zero. If memory runs out the piece is
// left out of the page, since no exception may leave this function.
void keldon_wobject_escaped_write_bytes(keldon_request* request, const char* text, size_t length) noexcept {
    try {
        write_escaped(request, string_view(text, length));
    } catch (...) {
    }
}

void keldon_wobject_expanded_write(keldon_request* request, const char* expression) noexcept {
    // Escaping comes after the expansion, so markup characters in the expanded text show up as
    // text.
    kstr text(keldon_lang_expand(expression, nullptr));
    keldon_wobject_escaped_write(request, keldon_string_cstr(text.p));
}

// The same search as find_error, but it returns the widget that holds the message. The result is
// retained, and the caller must release it.
keldon_wobject* keldon_wobject_find_error_widget(keldon_wobject* w) noexcept {
    if (w->error != nullptr) {
        w->retain(w);
        return w;
    }
    for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
        if (keldon_wobject* found = keldon_wobject_find_error_widget(child_at(w, i))) {
            return found;
        }
    }
    keldon_error_set(0);
    return nullptr;
}

keldon_string* keldon_wobject_joined_values(keldon_wobject* w) noexcept {
    try {
        // Has to come before the joiner is read, because building the children is what sets it
        // from the node.
        w->build_children(w, nullptr);
        string sep = w->joiner != nullptr ? text_of(w->joiner) : " ";
        string out;
        bool first = true;
        for (uint32_t i = 0, n = child_count(w); i < n; ++i) {
            keldon_wobject* c = child_at(w, i);
            // The child's value may itself be joined from its own children, so those are built
            // first.
            c->build_children(c, nullptr);
            string v = take(c->value(c));
            // Empty values are skipped along with their separator: "a", "" and "c" with the joiner
            // ", " give "a, c".
            if (v.empty()) {
                continue;
            }
            out += (first ? "" : sep) + v;
            first = false;
        }
        return make_string(out);
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

void keldon_wobject_move_child(keldon_wobject* w, const char* sub, uint32_t from, uint32_t to) noexcept {
    try {
        // Both positions are indexes on the same node name: sub "host" with 3 and 1 moves "host@3"
        // to "host@1" under the widget's path.
        string base = data_path(w, sub);
        string a = base + "@" + std::to_string(from);
        string b = base + "@" + std::to_string(to);
        keldon_conf_move_node(cursor(), a.c_str(), b.c_str(), w->move_notifies(w));
    } catch (...) {
    }
}

int keldon_wobject_notify_flag(keldon_wobject* w) noexcept {
    keldon_wobject* x = w;
    // Climbs while the widget inherits and has a parent, then uses the flag of the widget it stops
    // at. A child without a setting under a parent marked "no" gives 0.
    while (x->inherit_notify && x->parent != nullptr) {
        x = x->parent;
    }
    return x->notify;
}

keldon_string* keldon_wobject_url(keldon_wobject* w) noexcept {
    try {
        // Follows the same scheme as path, but passes each name through keldon_console_escape_name
        // so the result can go into a link. A nameless root gives an empty string, which redirect
        // turns into "/".
        string own;
        if (keldon_string_length(w->name) > 0) {
            kstr escaped(keldon_console_escape_name(keldon_string_cstr(w->name)));
            own = "/" + text_of(escaped.p);
        }
        if (w->parent == nullptr) {
            return make_string(own);
        }
        return make_string(take(keldon_wobject_url(w->parent)) + own);
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

keldon_wobject* keldon_wobject_ancestor(keldon_wobject* w, const char* class_name) noexcept {
    // The search starts with the widget itself. The result is not retained for the caller.
    for (keldon_wobject* x = w; x != nullptr; x = x->parent) {
        if (x->isa(x, class_name)) {
            return x;
        }
    }
    return nullptr;
}

keldon_string* keldon_wobject_host_path(keldon_wobject* w) noexcept {
    try {
        // Rebuilds the configuration path one segment at a time and stops after the first that
        // starts with "host@": "server/host@2/port" gives "server/host@2". Null with error 0 means
        // the widget does not belong to a host.
        string d = take(w->dpath(w));
        string out;
        size_t pos = 0;
        while (pos <= d.size()) {
            size_t slash = d.find('/', pos);
            string seg = d.substr(pos, slash == string::npos ? string::npos : slash - pos);
            out += (out.empty() ? "" : "/") + seg;
            if (seg.compare(0, 5, "host@") == 0) {
                return make_string(out);
            }
            if (slash == string::npos) {
                break;
            }
            pos = slash + 1;
        }
        keldon_error_set(0);
        return nullptr;
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

void keldon_wobject_host_objects(keldon_wobject* w, keldon_httpd** server, keldon_host** host) noexcept {
    // Either output pointer may be null when the caller does not need it. The host is set to null
    // before the search, so each way out without a host leaves a defined result.
    keldon_httpd* s = keldon_request_server(w->request);
    if (server != nullptr) {
        *server = s;
    }
    if (host == nullptr) {
        return;
    }
    *host = nullptr;
    kstr p(keldon_wobject_host_path(w));
    if (p.p == nullptr) {
        return;
    }
    try {
        // The configuration path only gives the host's position, so its id is read from the node
        // and used to find the running host. Text that is not a number is read as 0.
        string id = keldon::detail::conf_value(cursor(), text_of(p.p) + "/id");
        *host = keldon_host_find_by_id(s, static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10)));
    } catch (...) {
    }
}

// ---- session values -----------------------------------------------------------------------

keldon_string* keldon_console_session_get(const char* path, const char* def) noexcept {
    try {
        string found;
        bool have = false;
        {
            // The lock covers just the lookup and the copy. The result string is made from the
            // copy after the lock is released.
            std::lock_guard<std::mutex> lock(keldon_console_state.session_lock);
            auto it = keldon_console_state.session_values.find(path != nullptr ? path : "");
            if (it != keldon_console_state.session_values.end()) {
                found = it->second;
                have = true;
            }
        }
        // A separate flag is needed because an empty stored value is a real value and must win
        // over the default.
        if (have) {
            return make_string(found);
        }
        if (def != nullptr) {
            return keldon_string_create(def);
        }
        keldon_error_set(0);
        return nullptr;
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

void keldon_console_session_set(const char* path, const char* value) noexcept {
    try {
        std::lock_guard<std::mutex> lock(keldon_console_state.session_lock);
        // Overwrites an earlier value for the same path. A null value is stored as an empty string
        // and is not a way to remove the entry, which keldon_console_session_clear_path does.
        keldon_console_state.session_values[path != nullptr ? path : ""] = value != nullptr ? value : "";
    } catch (...) {
    }
}

void keldon_console_session_clear_path(const char* path) noexcept {
    try {
        string p = path != nullptr && *path != 0 ? path : "/";
        std::lock_guard<std::mutex> lock(keldon_console_state.session_lock);
        auto& values = keldon_console_state.session_values;
        // The map is sorted, so all keys with the prefix p stand together from lower_bound on, and
        // the first key without it ends the loop.
        for (auto it = values.lower_bound(p); it != values.end();) {
            const string& k = it->first;
            if (k.compare(0, p.size(), p) != 0) {
                break;
            }
            // A shared prefix is not enough: for "/a", the keys "/a" and "/a/b" go but "/ab"
            // stays. Such keys are stepped over rather than ending the loop, since "/a-b" sorts
            // before "/a/b". The size test comes first and keeps the index within the key.
            bool under = k.size() == p.size() || p.back() == '/' || k[p.size()] == '/';
            // Erasing invalidates the iterator, so the loop continues with the one erase returns.
            it = under ? values.erase(it) : std::next(it);
        }
    } catch (...) {
    }
}
