/*
 * Keeps a cursor over an XML configuration tree and moves it, reads typed values from it and
 * writes to it. Entering and leaving keep the path text, the current node and a count of missing
 * levels in step; readers look below the current node, while writers join their path to the
 * cursor's and walk down from the top node. Writes mark the document modified and can call the
 * change handler with the path's segments. A cursor must be initialised or cloned before use and
 * closed afterwards. Functions that hold the cursor's lock call others that take it again, so the
 * lock has to admit its holder repeatedly.
 */
#include "server/config.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/text.h"
#include "runtime/xml.h"
#include "server/cmdline.h"
#include "server/errors.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::fail_null;

using keldon::detail::view;

namespace {

// Everything the cursor keeps lives as long as the cursor, never in a request's registry.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;

// Accepts null, so a failure path can hand over whatever was made so far without testing each
// piece.
void release(void* obj) noexcept {
    if (obj != nullptr) {
        keldon_object_release(obj);
    }
}

// The range from tab to carriage return also holds newline, vertical tab and form feed, so with
// the space this is the isspace set of the C locale, whatever locale is set. Unlike isspace it may
// be given a negative char.
bool is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// ---- paths ------------------------------------------------------------------------------

struct segment {
    // Points into the text that was parsed, so that text has to outlive the segment.
    std::string_view name;
    int32_t index;
};

// The index is read from the text after the last "@": "-" first makes -1, else the
// leading digits (none: 0). The name is the text before that "@".
segment parse_segment(std::string_view s) noexcept {
    // The last "@" decides, so "a@b@2" is the name "a@b" with index 2.
    size_t at = s.rfind('@');
    if (at == std::string_view::npos) {
        return {s, 0};
    }
    std::string_view after = s.substr(at + 1);
    int32_t index = 0;
    // nth_child never matches -1, so a write to "host@-" finds no element in prepare_target and
    // makes a new one.
    if (!after.empty() && after[0] == '-') {
        index = -1;
    } else {
        // The cap below keeps v at or under INT32_MAX after each digit, so the next v * 10 + 9
        // cannot overflow 64 bits however long the digit run is.
        uint64_t v = 0;
        for (char c : after) {
            if (c < '0' || c > '9') {
                break;
            }
            // An index beyond any real list saturates instead of wrapping to a small one.
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > INT32_MAX) {
                v = INT32_MAX;
            }
        }
        index = static_cast<int32_t>(v);
    }
    return {s.substr(0, at), index};
}

// Splits at "/", drops empty segments and resolves "..". The views point into text.
std::vector<std::string_view> resolve(std::string_view text) {
    // For example "a//b/../c" gives "a" and "c". Index suffixes stay in the segments;
    // parse_segment takes them off later.
    std::vector<std::string_view> out;
    size_t pos = 0;
    // With "<=" a text that ends in "/" gets one more round, whose empty segment is dropped; pos
    // then becomes size + 1 and the loop ends. An empty text takes the same way and gives no
    // segments.
    while (pos <= text.size()) {
        size_t slash = text.find('/', pos);
        if (slash == std::string_view::npos) {
            slash = text.size();
        }
        std::string_view seg = text.substr(pos, slash - pos);
        pos = slash + 1;
        // Callers rely on segments having at least one character: has_dollar reads the first one
        // without a test.
        if (seg.empty()) {
            continue;
        }
        if (seg == "..") {
            // A ".." with nothing left to remove is ignored, so a path cannot climb above the top
            // node.
            if (!out.empty()) {
                out.pop_back();
            }
            continue;
        }
        out.push_back(seg);
    }
    return out;
}

// At the root the cursor's path is empty and the result starts with "/", which resolve drops as an
// empty segment. The views from resolve point into the returned string, so callers keep it in a
// local for as long as they use the segments.
std::string joined(const keldon_conf_cursor* c, const char* path) {
    std::string s(view(c->path));
    s += '/';
    s += path;
    return s;
}

bool has_dollar(const std::vector<std::string_view>& segs) noexcept {
    for (std::string_view s : segs) {
        if (s[0] == '$') {
            return true;
        }
    }
    return false;
}

// With the wildcard, "*" accepts a child of any type, text nodes included; a plain name accepts
// elements only.
bool name_matches(const keldon_xmlnode* child, std::string_view name, bool wildcard) noexcept {
    if (wildcard && name == "*") {
        return true;
    }
    return child->type == KELDON_XMLNODE_ELEMENT && view(child->name) == name;
}

// A node without children may have no array at all, which counts as 0.
uint32_t child_count(const keldon_xmlnode* n) noexcept {
    return n->children ? n->children->count : 0;
}

// The caller has to keep i below child_count; that also guarantees that the children array exists.
keldon_xmlnode* child_at(const keldon_xmlnode* n, uint32_t i) noexcept {
    return static_cast<keldon_xmlnode*>(n->children->items[i]);
}

// The index-th child matching the name; -1 never matches.
keldon_xmlnode* nth_child(const keldon_xmlnode* n, std::string_view name, int32_t index,
                          bool wildcard) noexcept {
    if (index < 0) {
        return nullptr;
    }
    int32_t seen = 0;
    for (uint32_t i = 0; i < child_count(n); ++i) {
        keldon_xmlnode* c = child_at(n, i);
        // The counter is touched only after the name has matched, so it counts matches and not
        // positions: index 2 returns the third child of that name.
        if (c != nullptr && name_matches(c, name, wildcard) && seen++ == index) {
            return c;
        }
    }
    return nullptr;
}

// Forgets where the last enter found its element: a write may have moved the siblings.
void forget_walk(keldon_conf_cursor* c) noexcept {
    // The pointer holds no reference. enter_child reads through it only after finding the same
    // pointer among the present children, and writers forget it before they change the tree.
    c->walk_child = nullptr;
    c->walk_position = c->walk_siblings = 0;
    // Here -1 stands for no place: it would fit only a search for index 0, which enter_child
    // starts from the beginning anyway.
    c->walk_index = -1;
}

// The index-th child element of the name below the cursor's node (no wildcard). After
// name@N was entered, name@N+1 is sought from the place where name@N stands, so that
// reading every host of a large configuration stays linear; that place is trusted only
// while the same element stands there among as many siblings.
keldon_xmlnode* enter_child(keldon_conf_cursor* c, std::string_view name, int32_t index) noexcept {
    const keldon_xmlnode* n = c->node;
    uint32_t count = child_count(n);
    uint32_t from = 0;
    int32_t seen = 0;
    // The order of the tests matters: the position must be known to be below count before child_at
    // uses it, and the child must be the remembered one before its name is read.
    if (index > 0 && c->walk_child != nullptr && c->walk_index == index - 1 && c->walk_siblings == count &&
        c->walk_position < count && child_at(n, c->walk_position) == c->walk_child &&
        name_matches(c->walk_child, name, false)) {
        // If host@4 was found at position 9, the search for host@5 starts at position 10 with seen
        // already 5, so the first host met there is the answer.
        from = c->walk_position + 1;
        seen = index;
    }
    // A negative index never enters the loop, so "@-" counts as not found when entering.
    for (uint32_t i = from; index >= 0 && i < count; ++i) {
        keldon_xmlnode* child = child_at(n, i);
        if (child != nullptr && name_matches(child, name, false) && seen++ == index) {
            c->walk_child = child;
            c->walk_position = i;
            c->walk_siblings = count;
            c->walk_index = index;
            return child;
        }
    }
    // A failed search leaves the remembered place as it was, since it still describes the last
    // element found.
    return nullptr;
}

// Lookups let "*" match any child; writes (wildcard false) take it as a name.
keldon_xmlnode* find_node(const keldon_xmlnode* top, const std::vector<std::string_view>& segs,
                          bool wildcard = true) noexcept {
    // Without segments the loop is skipped and the top node itself is the result.
    const keldon_xmlnode* n = top;
    if (n == nullptr) {
        return nullptr;  // a clone holds no document
    }
    for (std::string_view s : segs) {
        segment g = parse_segment(s);
        n = nth_child(n, g.name, g.index, wildcard);
        if (n == nullptr) {
            return nullptr;
        }
    }
    return const_cast<keldon_xmlnode*>(n);
}

// The text of an element (its text and CDATA children joined) or of a text node; false
// when there is none.
bool text_of(const keldon_xmlnode* n, std::string* out) {
    // Text and CDATA nodes carry their content in the name field.
    if (n->type == KELDON_XMLNODE_TEXT || n->type == KELDON_XMLNODE_CDATA) {
        out->assign(view(n->name));
        return true;
    }
    if (n->type != KELDON_XMLNODE_ELEMENT) {
        return false;
    }
    // Kept apart from the length of the text: an element with one empty text child has a value,
    // the empty string, while an element without text children has none and readers fall back to
    // the default.
    bool any = false;
    out->clear();
    for (uint32_t i = 0; i < child_count(n); ++i) {
        const keldon_xmlnode* c = child_at(n, i);
        if (c->type == KELDON_XMLNODE_TEXT || c->type == KELDON_XMLNODE_CDATA) {
            out->append(view(c->name));
            any = true;
        }
    }
    return any;
}

// Turns "\r\n" and a lone "\r" into "\n", so "a\r\nb\rc" becomes "a\nb\nc".
std::string newlines_normalized(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // Skips the "\n" of a pair, which would otherwise give a second line end.
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += s[i];
        }
    }
    return out;
}

// Copies by length, because a view need not end in a zero byte. The caller owns the result; null
// means that the string could not be made.
keldon_string* new_text(std::string_view s) noexcept {
    keldon_string* r = keldon_string_create("");
    if (r != nullptr && !keldon_string_append_bytes(r, s.data(), s.size())) {
        release(r);
        return nullptr;
    }
    return r;
}

// ---- locking ----------------------------------------------------------------------------

class cursor_guard {
public:
    // Stays unlocked for a null cursor, for one without a lock, such as a closed one, and when the
    // lock cannot be taken. The constructor cannot report this, so each user has to ask locked()
    // before touching the cursor.
    explicit cursor_guard(keldon_conf_cursor* c) noexcept
        : c_(c), locked_(c != nullptr && c->lock != nullptr && keldon_lock_acquire(c->lock) != 0) {}
    ~cursor_guard() {
        if (locked_) {
            // Keeps the unlocking from disturbing the error that the guarded operation has just
            // set for its caller.
            error_keeper keep;
            keldon_lock_release(c_->lock);
        }
    }
    cursor_guard(const cursor_guard&) = delete;
    cursor_guard& operator=(const cursor_guard&) = delete;
    bool locked() const noexcept { return locked_; }

private:
    keldon_conf_cursor* c_;
    bool locked_;
};

// 0 with the reason why an operation cannot start.
int refuse(const keldon_conf_cursor* c) noexcept {
    // A null cursor or one without a lock is the caller's mistake and gives EINVAL; a lock that
    // exists but could not be taken gives ENOLCK.
    return fail(c == nullptr || c->lock == nullptr ? EINVAL : ENOLCK);
}

// Thrown by a reader whose lock fails, so that the reader fails instead of giving its
// default; guarded turns it into ENOLCK.
struct lock_failure {};

// Runs an operation body, turning an allocation failure into ENOMEM.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
    // The public functions are noexcept, so an exception that got past this point would end the
    // process. That is why the last handler catches all other types as well.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        keldon_error_set(ENOMEM);
        return failure;
    } catch (const lock_failure&) {
        keldon_error_set(ENOLCK);
        return failure;
    } catch (...) {
        keldon_error_set(KELDON_ERR_UNKNOWN);
        return failure;
    }
}

// Runs an operation body with the cursor's lock held; 0 (or null) when the lock cannot
// be taken.
template <class R, class F>
R with_lock(keldon_conf_cursor* c, R failure, F&& body) noexcept {
    // The guard lives outside guarded, so the lock is still held while an exception from the body
    // is turned into an error code, and is released only when the result is ready.
    cursor_guard guard(c);
    if (!guard.locked()) {
        refuse(c);
        return failure;
    }
    return guarded(failure, body);
}

// ---- change notification ----------------------------------------------------------------

keldon_array* segment_array(const std::vector<std::string_view>& segs) noexcept {
    keldon_mempool* pool = keldon_thread_pool();
    // The array is given keldon_object_release for its elements, so an appended string belongs to
    // it and is not released here. A string whose append failed still belongs to this function,
    // which is why the failure branch releases both.
    keldon_array* a = keldon_array_new(pool, 0, keldon_object_release, nullptr);
    if (a == nullptr) {
        return nullptr;
    }
    for (std::string_view s : segs) {
        keldon_string* str = keldon_string_new(pool, kOwned, "");
        if (str == nullptr || !keldon_string_append_bytes(str, s.data(), s.size()) ||
            !keldon_array_append(a, str)) {
            release(str);
            release(a);
            return nullptr;
        }
    }
    return a;
}

// After a write with notify: a document left modified marks the cursor changed and
// tells the owner.
void notify(keldon_conf_cursor* c, const std::vector<std::string_view>& segs) noexcept {
    // The flag is not reset by a notification. Once a write has changed the document, a later
    // write that succeeds without changing anything is announced too.
    if (!c->modified) {
        return;
    }
    // Set before the handler runs, and also when there is no handler or the segment array cannot
    // be made.
    c->changed = 1;
    if (c->on_change != nullptr) {
        if (keldon_array* a = segment_array(segs)) {
            // Runs with the cursor's lock held, and its result is ignored. The array is released
            // right after the call, so a handler that wants to keep it needs a reference of its
            // own.
            c->on_change(c, a);
            release(a);
        }
    }
}

// ---- writing ----------------------------------------------------------------------------

keldon_xmlnode* new_element(keldon_xmlnode* top, std::string_view name) noexcept {
    // The name is a view into the middle of a path, without a zero byte at its end, so the element
    // is made with an empty name and the bytes are appended by length.
    keldon_xmlnode* e = keldon_xmlnode_new(top->pool, kOwned, "", nullptr, KELDON_XMLNODE_ELEMENT, 0, 0, 0);
    if (e != nullptr && !keldon_string_append_bytes(e->name, name.data(), name.size())) {
        release(e);
        return nullptr;
    }
    return e;
}

// Where a write lands: the last element of the path, and, when part of the path had to
// be made, the detached chain that holds it and the node it will be appended to. The
// chain is attached only once the write has succeeded, so a failure leaves the document
// as it was.
struct write_target {
    // Borrowed: it is kept alive by the document or by the chain.
    keldon_xmlnode* leaf = nullptr;
    keldon_xmlnode* chain = nullptr;  // owned until attached
    keldon_xmlnode* parent = nullptr;
    // Drops a chain that was never attached, so callers can simply return on failure. After attach
    // the pointer is null and nothing is released twice.
    ~write_target() { release(chain); }
};

// On success leaf is set, and chain is non-null exactly when some part of the path was missing.
// Writing "a/b/c" where only "a" exists sets parent to "a", chain to a new "b" and leaf to a new
// "c" inside it.
bool prepare_target(keldon_conf_cursor* c, const std::vector<std::string_view>& segs,
                    write_target* t) noexcept {
    keldon_xmlnode* n = c->top;
    size_t i = 0;
    // Walks down as far as the path exists; i stays at the first missing segment, where the
    // building below takes over.
    for (; i < segs.size(); ++i) {
        segment g = parse_segment(segs[i]);
        keldon_xmlnode* next = nth_child(n, g.name, g.index, false);
        if (next == nullptr) {
            break;
        }
        n = next;
    }
    if (i == segs.size()) {
        t->leaf = n;
        return true;
    }
    t->parent = n;
    keldon_xmlnode* below = nullptr;
    for (; i < segs.size(); ++i) {
        // Only the name of a missing segment is used. Its index is not kept, so writing to
        // "host@5" where two hosts exist appends one host, which becomes the third.
        keldon_xmlnode* e = new_element(c->top, parse_segment(segs[i]).name);
        if (e == nullptr) {
            return false;
        }
        if (below == nullptr) {
            // Ownership passes to the target at once, so a later failure in this loop releases the
            // elements made so far through its destructor.
            t->chain = e;
        } else {
            if (!keldon_xmlnode_append_child(below, e)) {
                release(e);
                return false;
            }
            release(e);  // the chain holds it
        }
        below = e;
    }
    t->leaf = below;
    return true;
}

bool attach(keldon_conf_cursor* c, write_target* t) noexcept {
    if (t->chain == nullptr) {
        return true;
    }
    // The one step that makes new elements visible in the document. If it fails, the target still
    // owns the chain and the document has not changed.
    if (!keldon_xmlnode_append_child(t->parent, t->chain)) {
        return false;
    }
    // The parent holds the chain from here on, so the reference from its creation is given up.
    release(t->chain);
    t->chain = nullptr;
    c->modified = 1;
    return true;
}

bool remove_text_children(keldon_xmlnode* e) noexcept {
    bool removed = false;
    // Goes from the last child to the first, so that removing one does not shift those still to be
    // visited. Child elements are kept.
    for (uint32_t i = child_count(e); i-- > 0;) {
        keldon_xmlnode* k = child_at(e, i);
        if (k->type == KELDON_XMLNODE_TEXT || k->type == KELDON_XMLNODE_CDATA) {
            keldon_xmlnode_remove_child(e, k);
            removed = true;
        }
    }
    return removed;
}

int set_text(keldon_conf_cursor* c, const std::vector<std::string_view>& segs, const char* value,
             bool cdata) {
    write_target t;
    if (!prepare_target(c, segs, &t)) {
        return 0;
    }
    std::string old;
    // Also false for a newly made leaf, which has no children yet.
    bool had = text_of(t.leaf, &old);
    bool same;
    // A null value means no text at all and equals only a leaf without text. An empty value on
    // such a leaf counts as a change and adds an empty text node.
    if (value == nullptr || !had) {
        same = value == nullptr && !had;
    } else if (cdata) {
        // An XML parser reads "\r\n" in a file as "\n", so CDATA that differs only in its line
        // ends is treated as unchanged. Plain text is compared byte for byte.
        same = newlines_normalized(old) == newlines_normalized(value);
    } else {
        same = old == value;
    }
    if (same) {
        // For a leaf already in the document attach does nothing, so rewriting the present value
        // does not mark the document modified.
        return attach(c, &t) ? 1 : 0;
    }
    if (t.chain == nullptr) {
        // The leaf is in the document: make the new text first, so a failure keeps the old.
        keldon_xmlnode* fresh = nullptr;
        if (value != nullptr) {
            fresh = keldon_xmlnode_new(c->top->pool, kOwned, value, nullptr,
                                       cdata ? KELDON_XMLNODE_CDATA : KELDON_XMLNODE_TEXT, 0, 0, 0);
            if (fresh == nullptr) {
                return 0;
            }
        }
        // From here the old text is gone, which is why a failed append below still marks the
        // document modified.
        remove_text_children(t.leaf);
        if (fresh != nullptr) {
            int ok = keldon_xmlnode_append_child(t.leaf, fresh);
            release(fresh);
            if (!ok) {
                c->modified = 1;
                return 0;
            }
        }
        c->modified = 1;
        return 1;
    }
    // The text goes into the detached chain before the chain is attached, so a failure at either
    // step leaves the document untouched.
    if (value != nullptr) {
        keldon_xmlnode* k = keldon_xmlnode_append_text(t.leaf, value, std::strlen(value), cdata ? 1 : 0);
        if (k == nullptr) {
            return 0;
        }
        // The element keeps the text node; this drops the extra reference that came back with it.
        release(k);
    }
    if (!attach(c, &t)) {
        return 0;
    }
    c->modified = 1;
    return 1;
}

int set_node(keldon_conf_cursor* c, const std::vector<std::string_view>& segs, const keldon_xmlnode* node) {
    // Copied before anything is changed, so the source may be a node of this same document, as it
    // is for keldon_conf_copy_node.
    keldon_xmlnode* copy = keldon_xmlnode_clone_in(c->top->pool, kOwned, node);
    if (copy == nullptr) {
        return 0;
    }
    keldon_xmlnode_normalize(copy, 1);
    write_target t;
    if (!prepare_target(c, segs, &t)) {
        release(copy);
        return 0;
    }
    // Text children are removed only from a leaf that was already in the document, as a new one
    // has none. Its child elements stay, so the copy is added after them and replaces none.
    bool removed = t.chain == nullptr && remove_text_children(t.leaf);
    int ok = keldon_xmlnode_append_child(t.leaf, copy);
    release(copy);
    // Recorded before the append is checked, because the removal has changed the document even if
    // the copy could not be added.
    if (removed) {
        c->modified = 1;
    }
    if (!ok || !attach(c, &t)) {
        return 0;
    }
    c->modified = 1;
    return 1;
}

// ---- reading ----------------------------------------------------------------------------

// Looks the value up below the current element, sets key, line and column. true when a
// value (an element or text node with text) was found. Runs inside guarded.
bool read_value(keldon_conf_cursor* c, const char* name, std::string* text) {
    cursor_guard guard(c);
    if (!guard.locked()) {
        throw lock_failure{};
    }
    // The key is what a later report names: with the cursor at "server/host" and the name "port"
    // it is "server/host/port". A null name stands for the current element and gives the path
    // alone.
    std::string key(view(c->path));
    if (name != nullptr) {
        if (!key.empty()) {
            key += '/';
        }
        key += name;
    }
    if (c->key == nullptr || !keldon_string_set(c->key, key.c_str())) {
        // The report would name the wrong key; a missing key says less but nothing false.
        keldon_string_clear(c->key);
    }
    // Cleared first, so that a report about a missing value does not carry the position of an
    // earlier one.
    c->line = c->column = 0;
    // While levels are missing, node is still the last element that existed. Searching there could
    // find a value of that ancestor and pass it off as one of the missing element.
    if (c->missing > 0 || c->node == nullptr) {
        return false;
    }
    // Both branches must yield a reference of their own, because found is released below; hence
    // the retain when the current node itself is read.
    keldon_xmlnode* found = name != nullptr ? keldon_xmlnode_find(c->node, name, '/', nullptr, nullptr)
                                            : (keldon_object_retain(c->node), c->node);
    if (found == nullptr) {
        return false;
    }
    // The text is copied out before the node is released and the lock is dropped, so callers can
    // parse it without the lock.
    bool has = text_of(found, text);
    if (has) {
        c->line = static_cast<uint32_t>(found->line);
        c->column = static_cast<uint32_t>(found->column);
    }
    release(found);
    return has;
}

// Reads as strtoul does in base 10 with a 32-bit unsigned long: white space, one sign,
// digits; "-1" is 4294967295. A magnitude that does not fit in 32 bits is refused rather
// than cut to its low bits, which would turn 4294967297 into 1.
bool parse_uint(const std::string& s, uint32_t* out) noexcept {
    const char* p = s.c_str();
    while (is_space(*p)) {
        ++p;
    }
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    // Holds only for a text with no characters at all. For " " or "+" p has already moved, so
    // these reach the test for missing digits and are refused.
    if (*p == 0 && p == s.c_str()) {
        *out = 0;  // an empty text reads as 0, as strtoul leaves nothing unconsumed
        return true;
    }
    uint64_t v = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so v never exceeds UINT32_MAX before the next multiplication
        // and the 64-bit sum cannot wrap.
        if (v > UINT32_MAX) {
            return false;
        }
        ++p;
    }
    // The whole text must be used up: "80 " and "80x" are refused.
    if (p == digits || *p != 0) {
        return false;
    }
    *out = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return true;
}

// Returns 0 so that a reader can report and fail in one statement. With severity 0 nothing is
// reported, but the reader still fails.
int bad(keldon_conf_cursor* c, int32_t severity, const char* message) noexcept {
    keldon_conf_report(c, severity, message);
    return 0;
}

int store_string(keldon_string** out, const char* text) noexcept {
    // A missing value without a default is stored as null and counts as success, so callers have
    // to be ready for a null string after a result of 1.
    if (text == nullptr) {
        *out = nullptr;
        return 1;
    }
    // The new string belongs to the caller. If it cannot be made, the place keeps what it held.
    keldon_string* s = keldon_string_create(text);
    if (s == nullptr) {
        return 0;
    }
    *out = s;
    return 1;
}

int read_words(keldon_conf_cursor* c, const char* name, int32_t* out, int32_t def, int32_t severity,
               const char* word_true, const char* word_false, const char* error_text) {
    std::string text;
    // The default is stored as given, without being compared with the two words.
    if (!read_value(c, name, &text)) {
        *out = def;
        return 1;
    }
    // Case is ignored, so "YES" matches "yes", but the whole text must match: "yes " is refused.
    if (strcasecmp(text.c_str(), word_true) == 0) {
        *out = 1;
        return 1;
    }
    if (strcasecmp(text.c_str(), word_false) == 0) {
        *out = 0;
        return 1;
    }
    return bad(c, severity, error_text);
}

// A reader of one parsed type: the default when missing, a report when the text does
// not parse, the place untouched then.
template <class T, class P>
int read_parsed(keldon_conf_cursor* c, const char* name, T* out, T def, int32_t severity, const char* message,
                P parse) noexcept {
    // The name is not tested, since a null name is valid and reads the text of the current
    // element.
    if (c == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    return guarded(0, [&] {
        std::string text;
        if (!read_value(c, name, &text)) {
            *out = def;
            return 1;
        }
        // Parsed into a local first, because a parser may write its output before it finds the
        // text bad.
        T v{};
        if (!parse(text, &v)) {
            return bad(c, severity, message);
        }
        *out = v;
        return 1;
    });
}

// A text reader whose value (the default too; "" when there is none) must pass a check.
int read_checked(keldon_conf_cursor* c, const char* name, keldon_string** out, const char* def,
                 int32_t severity, int (*check)(const char*) noexcept, const char* message) noexcept {
    if (c == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    return guarded(0, [&] {
        std::string text;
        // The pointer is into text or is the caller's default; both last until store_string has
        // made its copy.
        const char* value = read_value(c, name, &text) ? text.c_str() : def;
        // A null default is checked as an empty string but still stored as null. A check that
        // refuses empty text therefore turns a missing value into an error.
        if (!check(value != nullptr ? value : "")) {
            return bad(c, severity, message);
        }
        return store_string(out, value);
    });
}

bool parse_float(const std::string& s, float* out) noexcept {
    char* end = nullptr;
    // strtod takes the decimal point from the current locale. For an empty text it converts
    // nothing and leaves end at the terminating zero, so the test below accepts it as 0; trailing
    // characters are refused.
    double v = std::strtod(s.c_str(), &end);
    *out = static_cast<float>(v);
    return end != nullptr && *end == 0;
}

bool parse_u64(const std::string& s, uint64_t* out) noexcept {
    const char* end = nullptr;
    *out = keldon_conf_parse_u64(s.c_str(), &end);
    // A rejected number comes back with end at the start of the text, so the first test catches
    // it, the empty text included. The second refuses trailing characters.
    return end != s.c_str() && *end == 0;
}

// The name serves as a path below the cursor's own path, and the value is written as plain text,
// not as CDATA.
int write_exchange(keldon_conf_cursor* c, const char* name, const char* text, int notify_flag) noexcept {
    return keldon_conf_set_string(c, name, text, 0, notify_flag);
}

// Overwrites the pointers without releasing them, so it suits only a raw record or one whose
// fields have just been released.
void clear_record(keldon_conf_cursor* c) noexcept {
    c->pool = nullptr;
    c->key = c->path = c->file = nullptr;
    c->column = c->line = 0;
    c->report_context = c->report_sub = 0;
    c->node = c->top = nullptr;
    c->missing = 0;
    c->lock = nullptr;
    c->modified = 0;
    c->changed = 0;
    c->write_mode = 0;
    c->owner_uid = c->owner_gid = -1;
    c->on_change = nullptr;
    forget_walk(c);
}

void release_fields(keldon_conf_cursor* c) noexcept {
    error_keeper keep;
    release(c->key);
    release(c->path);
    release(c->file);
    release(c->node);
    release(c->top);
    release(c->lock);
    // The pool goes last, because the other objects were made from it.
    release(c->pool);
    clear_record(c);
}

}  // namespace

// ---- lifecycle and state ------------------------------------------------------------------

int keldon_conf_init(keldon_conf_cursor* cursor, keldon_mempool* pool) noexcept {
    if (cursor == nullptr || pool == nullptr) {
        return fail(EINVAL);
    }
    // Done before anything can fail, so closing the cursor after a failed init finds a null pool
    // and does nothing. A cursor still in use must be closed first, since its references would be
    // overwritten.
    clear_record(cursor);
    if (!keldon_object_retain(pool)) {
        return 0;
    }
    cursor->pool = pool;
    keldon_xmlparser* parser = nullptr;
    // The one way out for all later failures: it releases the parser, if there is one yet, and the
    // fields set so far, and leaves the record cleared.
    auto failed = [&]() noexcept {
        error_keeper keep;
        release(parser);
        release_fields(cursor);
        return 0;
    };
    // The four objects are made without tests in between and checked together, which works because
    // release accepts those that are null.
    cursor->lock = keldon_lock_new(pool);
    cursor->key = keldon_string_new(pool, kOwned, "");
    cursor->path = keldon_string_new(pool, kOwned, "");
    cursor->file = keldon_string_new(pool, kOwned, "");
    if (cursor->lock == nullptr || cursor->key == nullptr || cursor->path == nullptr ||
        cursor->file == nullptr) {
        return failed();
    }
    // A new cursor starts on an empty document, so node and top are not null and writes by path
    // have an element to append to.
    static constexpr char kEmpty[] = "<root/>";
    parser = keldon_xmlparser_new(pool, kOwned);
    // The length leaves out the closing zero byte. The second feed, with null and 0, ends the
    // input.
    if (parser == nullptr || !keldon_xmlparser_feed(parser, kEmpty, sizeof kEmpty - 1) ||
        !keldon_xmlparser_feed(parser, nullptr, 0)) {
        return failed();
    }
    keldon_xmlnode* root = keldon_xmlparser_root(parser);
    // The cursor needs two references, one for node and one for top, since release_fields releases
    // both. The root comes with one and this adds the other.
    if (root == nullptr || !keldon_object_retain(root)) {
        release(root);
        return failed();
    }
    release(parser);
    keldon_xmlnode_normalize(root, 1);
    cursor->node = cursor->top = root;
    return 1;
}

void keldon_conf_close(keldon_conf_cursor* cursor) noexcept {
    // A null pool marks a cursor that was never set up or is already closed, so closing twice does
    // no harm.
    if (cursor == nullptr || cursor->pool == nullptr) {
        return;
    }
    release_fields(cursor);
}

int keldon_conf_clone(keldon_conf_cursor* clone, keldon_conf_cursor* source) noexcept {
    // The clone may not be the source itself, because clearing the record below would wipe the
    // fields that are about to be copied.
    if (clone == nullptr || source == nullptr || source->pool == nullptr || clone == source) {
        return fail(EINVAL);
    }
    // Only the source is locked. The clone is filled without a lock, so no other thread may use it
    // yet.
    cursor_guard guard(source);
    if (!guard.locked()) {
        return refuse(source);
    }
    clear_record(clone);
    if (!keldon_object_retain(source->pool)) {
        return 0;
    }
    clone->pool = source->pool;
    // The clone gets a lock of its own and does not share the source's.
    clone->lock = keldon_lock_new(clone->pool);
    clone->key = keldon_string_new(clone->pool, kOwned, keldon_string_cstr(source->key));
    clone->path = keldon_string_new(clone->pool, kOwned, keldon_string_cstr(source->path));
    clone->file = keldon_string_new(clone->pool, kOwned, keldon_string_cstr(source->file));
    if (clone->lock == nullptr || clone->key == nullptr || clone->path == nullptr || clone->file == nullptr) {
        error_keeper keep;
        release_fields(clone);
        return 0;
    }
    // The tree is deliberately absent from the copied fields: node and top stay null and missing
    // stays 0. Readers of a clone thus give their defaults and writes by path fail with EINVAL
    // until keldon_conf_set_root gives it a document.
    clone->line = source->line;
    clone->column = source->column;
    clone->report_context = source->report_context;
    clone->report_sub = source->report_sub;
    clone->modified = source->modified.load();
    clone->changed = source->changed.load();
    clone->write_mode = source->write_mode;
    clone->owner_uid = source->owner_uid;
    clone->owner_gid = source->owner_gid;
    clone->on_change = source->on_change;
    return 1;
}

int keldon_conf_visit(keldon_conf_cursor* cursor, keldon_visitor* visitor) noexcept {
    if (cursor == nullptr || visitor == nullptr) {
        return 1;
    }
    // Node and top are listed separately even when they are the same object, because each holds
    // its own reference. No lock is taken here.
    void* items[] = {cursor->pool, cursor->key, cursor->path, cursor->file,
                     cursor->node, cursor->top, cursor->lock};
    for (void* item : items) {
        // The first refusal by the visitor ends the walk and is passed on as 0.
        if (item != nullptr && !visitor->visit(item, visitor)) {
            return 0;
        }
    }
    return 1;
}

int keldon_conf_set_root(keldon_conf_cursor* cursor, keldon_xmlnode* node) noexcept {
    if (cursor == nullptr || node == nullptr) {
        return fail(EINVAL);
    }
    cursor_guard guard(cursor);
    if (!guard.locked()) {
        return refuse(cursor);
    }
    // Both references, for node and for top, are taken before the old ones are dropped. A failure
    // thus leaves the cursor as it was, and passing the present root is harmless.
    if (!keldon_object_retain(node)) {
        return 0;
    }
    if (!keldon_object_retain(node)) {
        error_keeper keep;
        keldon_object_release(node);
        return 0;
    }
    release(cursor->node);
    release(cursor->top);
    cursor->node = cursor->top = node;
    cursor->missing = 0;
    // The remembered place belongs to the old tree.
    forget_walk(cursor);
    // The path must be empty whenever the cursor stands at the top, or reads and writes by path
    // would go to different elements.
    keldon_string_clear(cursor->path);
    cursor->modified = 0;
    cursor->changed = 0;
    return 1;
}

int keldon_conf_set_file(keldon_conf_cursor* cursor, const char* name, int in_config_folder) noexcept {
    if (cursor == nullptr || name == nullptr || cursor->file == nullptr) {
        return fail(EINVAL);
    }
    // The name is appended directly to the folder's text; no separator is put between them here.
    keldon_string* raw =
        keldon_string_create(in_config_folder ? keldon_string_cstr(keldon_config_folder) : "");
    if (raw == nullptr || !keldon_string_append(raw, name)) {
        release(raw);
        return 0;
    }
    keldon_string* clean = keldon_string_create("");
    // Each step runs only if the one before it succeeded, and the cursor's own file name is
    // written by the last one alone.
    int ok = clean != nullptr && keldon_path_clean(clean, raw) && keldon_string_copy(cursor->file, clean);
    error_keeper keep;
    release(clean);
    release(raw);
    return ok;
}

const char* keldon_conf_get_file(const keldon_conf_cursor* cursor) noexcept {
    // The pointer is to the cursor's own string and no copy, so it should not be kept past the
    // next keldon_conf_set_file or the close.
    return cursor != nullptr ? keldon_string_cstr(cursor->file) : "";
}

int keldon_conf_is_modified(const keldon_conf_cursor* cursor) noexcept {
    return cursor != nullptr ? cursor->modified.load() : 0;
}

void keldon_conf_set_owner(keldon_conf_cursor* cursor, int32_t uid, int32_t gid) noexcept {
    if (cursor != nullptr) {
        // The ids are only stored here; clones inherit them.
        cursor->owner_uid = uid;
        cursor->owner_gid = gid;
    }
}

void keldon_conf_set_write_mode(keldon_conf_cursor* cursor, int on) noexcept {
    if (cursor != nullptr) {
        // Chooses the direction of the keldon_conf_exchange functions: on makes them write, off
        // makes them read. The plain readers and writers do not look at it.
        cursor->write_mode = on ? 1 : 0;
    }
}

int keldon_conf_is_write_mode(const keldon_conf_cursor* cursor) noexcept {
    return cursor != nullptr ? cursor->write_mode : 0;
}

int keldon_conf_set_report_context(keldon_conf_cursor* cursor, int32_t sub, int32_t context) noexcept {
    // The guard copes with a null cursor, so no separate test is needed before it; refuse then
    // reports EINVAL.
    cursor_guard guard(cursor);
    if (!guard.locked()) {
        return refuse(cursor);
    }
    cursor->report_sub = sub;
    cursor->report_context = context;
    return 1;
}

int keldon_conf_lock(keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr || cursor->lock == nullptr) {
        return fail(EINVAL);
    }
    // Lets a caller keep the cursor steady over several calls, for instance while it uses a
    // borrowed node. Each successful call needs one keldon_conf_unlock.
    return keldon_lock_acquire(cursor->lock);
}

int keldon_conf_unlock(keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr || cursor->lock == nullptr) {
        return fail(EINVAL);
    }
    return keldon_lock_release(cursor->lock);
}

int keldon_conf_call_change_handler(keldon_conf_cursor* cursor, keldon_array* segments) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    // Unlike notify, this marks the cursor changed whether or not the document was modified, and
    // it takes no lock. The handler's result is passed on, or 0 without a handler.
    cursor->changed = 1;
    return cursor->on_change != nullptr ? cursor->on_change(cursor, segments) : 0;
}

// ---- navigation ---------------------------------------------------------------------------

int keldon_conf_enter(keldon_conf_cursor* cursor, const char* name, int32_t index) noexcept {
    if (cursor == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return with_lock(cursor, 0, [&] {
        std::string path(view(cursor->path));
        if (!path.empty()) {
            path += '/';
        }
        // The name has to be a single segment. Leaving cuts the path at its last "/", so a name
        // with a "/" in it would not be taken off whole; keldon_conf_enter_path splits such paths.
        path += name;
        // The index is written the way parse_segment reads it: below "server", the name "host"
        // with index 2 gives "server/host@2". Index 0 is left out because a bare name already
        // means the first.
        if (index == -1) {
            path += "@-";
        } else if (index != 0) {
            path += '@';
            path += std::to_string(index);
        }
        keldon_xmlnode* child = nullptr;
        // Below a missing element nothing can exist, so no search is made and only the count
        // grows.
        if (cursor->missing == 0 && cursor->node != nullptr) {
            child = enter_child(cursor, name, index);
        }
        // The path is made first: a position whose path cannot follow would break the
        // balance of enter and leave.
        if (!keldon_string_set(cursor->path, path.c_str())) {
            return 0;
        }
        // A name that is not found is still entered: the path has grown and missing is one higher.
        // The caller gets 0 with ENOENT, yet owes a leave as after a success, and reads in between
        // give their defaults.
        if (child == nullptr || !keldon_object_retain(child)) {
            ++cursor->missing;
            return fail(ENOENT);
        }
        release(cursor->node);
        cursor->node = child;
        return 1;
    });
}

int keldon_conf_leave(keldon_conf_cursor* cursor) noexcept {
    cursor_guard guard(cursor);
    if (!guard.locked()) {
        return refuse(cursor);
    }
    // The node did not move for missing levels, so leaving one only lowers the count. After
    // entering "a", which exists, and "b" and "c", which do not, two leaves are back at "a" and
    // the third goes to its parent.
    if (cursor->missing > 0) {
        --cursor->missing;
    } else {
        keldon_xmlnode* parent = cursor->node != nullptr ? cursor->node->parent : nullptr;
        // A node without a parent cannot be left; the call fails before the path is touched, so
        // path and node still agree.
        if (parent == nullptr || !keldon_object_retain(parent)) {
            return 0;
        }
        release(cursor->node);
        cursor->node = parent;
    }
    // Cuts at the last "/": "server/host@2" becomes "server", and "server", having none, becomes
    // empty.
    int64_t slash = keldon_string_find_char(cursor->path, keldon_string_length(cursor->path), '/', 1);
    keldon_string_set_length(cursor->path, slash < 0 ? 0 : static_cast<uint64_t>(slash));
    return 1;
}

int keldon_conf_enter_existing(keldon_conf_cursor* cursor, const char* name, int32_t index) noexcept {
    cursor_guard guard(cursor);
    if (!guard.locked()) {
        return refuse(cursor);
    }
    // Noted because keldon_conf_enter can fail in two ways: before the path was changed, when
    // there is nothing to undo, or after it, when the level has to be left again.
    uint64_t before = keldon_string_length(cursor->path);
    int32_t missing = cursor->missing;
    if (keldon_conf_enter(cursor, name, index)) {
        return 1;
    }
    // The caller should see why entering failed, not an error from the leave that undoes it.
    error_keeper keep;
    if (cursor->missing > missing || keldon_string_length(cursor->path) != before) {
        keldon_conf_leave(cursor);
    }
    return 0;
}

int keldon_conf_enter_path(keldon_conf_cursor* cursor, const char* path, int join) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    return with_lock(cursor, 0, [&] {
        std::string text = join ? joined(cursor, path) : std::string(path);
        // The segments are views into text, which lives through the loop. Each name is copied into
        // a string because keldon_conf_enter needs one that ends in a zero byte.
        for (std::string_view s : resolve(text)) {
            segment g = parse_segment(s);
            std::string name(g.name);
            // A missing segment does not stop the loop, so each segment is entered and the caller
            // leaves once per resolved segment, whether or not the path exists. Other errors end
            // the call.
            if (!keldon_conf_enter(cursor, name.c_str(), g.index) && keldon_error_get() != ENOENT) {
                return 0;
            }
        }
        return 1;
    });
}

keldon_xmlnode* keldon_conf_current_node(keldon_conf_cursor* cursor) noexcept {
    cursor_guard guard(cursor);
    if (!guard.locked()) {
        refuse(cursor);
        return nullptr;
    }
    // Cleared so that null for a missing element, with error 0, can be told from null for a lock
    // that could not be taken.
    keldon_error_set(0);
    // The node is borrowed. A caller that uses it while others may change the cursor should hold
    // the lock or take a reference.
    return cursor->missing > 0 ? nullptr : cursor->node;
}

keldon_array* keldon_conf_split_path(keldon_conf_cursor* cursor, const char* path, int join) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail_null<keldon_array>(EINVAL);
    }
    return with_lock<keldon_array*>(cursor, nullptr, [&]() -> keldon_array* {
        std::string text = join ? joined(cursor, path) : std::string(path);
        // The strings are copies, so they outlive text. They keep their indexes: "a//b@2" gives
        // "a" and "b@2".
        return segment_array(resolve(text));
    });
}

keldon_xmlnode* keldon_conf_find_node(keldon_conf_cursor* cursor, const char* path) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail_null<keldon_xmlnode>(EINVAL);
    }
    return with_lock<keldon_xmlnode*>(cursor, nullptr, [&]() -> keldon_xmlnode* {
        std::string text = joined(cursor, path);
        // The search starts at the top with the cursor's path in front and not at the current
        // node. The result carries no reference of its own, so callers here keep the lock while
        // they use it.
        keldon_xmlnode* n = find_node(cursor->top, resolve(text));
        return n != nullptr ? n : fail_null<keldon_xmlnode>(ENOENT);
    });
}

// ---- typed readers ------------------------------------------------------------------------

int keldon_conf_get_string(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                           const char* def) noexcept {
    if (cursor == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    return guarded(0, [&] {
        std::string text;
        // An element that exists but has no text gives the default, just like a missing one.
        return store_string(out, read_value(cursor, name, &text) ? text.c_str() : def);
    });
}

int keldon_conf_get_vpath(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                          const char* def) noexcept {
    if (cursor == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    return guarded(0, [&] {
        std::string text;
        if (!read_value(cursor, name, &text)) {
            if (def == nullptr) {
                *out = nullptr;
                return 1;
            }
            text = def;
        }
        // Takes off trailing slashes but keeps a root: "/docs//" becomes "/docs", "///" becomes
        // "/", and an empty text stays empty. A default passes through here too.
        if (!text.empty()) {
            while (!text.empty() && text.back() == '/') {
                text.pop_back();
            }
            if (text.empty()) {
                text = "/";
            }
        }
        return store_string(out, text.c_str());
    });
}

int keldon_conf_get_header_name(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                                const char* def, int32_t severity) noexcept {
    return read_checked(cursor, name, out, def, severity, keldon_http_header_name_valid, "Bad header name");
}

int keldon_conf_get_header_value(keldon_conf_cursor* cursor, const char* name, keldon_string** out,
                                 const char* def, int32_t severity) noexcept {
    return read_checked(cursor, name, out, def, severity, keldon_http_header_value_valid, "Bad header value");
}

int keldon_conf_get_uint(keldon_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t def,
                         int32_t severity) noexcept {
    return read_parsed(cursor, name, out, def, severity, "Bad integer", parse_uint);
}

int keldon_conf_get_port(keldon_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t def,
                         int32_t severity) noexcept {
    if (cursor == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    // Read into a local, so a number outside the port range leaves the caller's variable alone.
    uint32_t v = 0;
    if (!keldon_conf_get_uint(cursor, name, &v, def, severity)) {
        return 0;
    }
    // The default is tested as well: with a default of 0, a missing value is reported as a bad
    // port.
    if (v < 1 || v > 65535) {
        return bad(cursor, severity, "Bad port value");
    }
    *out = v;
    return 1;
}

int keldon_conf_get_bool(keldon_conf_cursor* cursor, const char* name, int32_t* out, int32_t def,
                         int32_t severity) noexcept {
    return keldon_conf_get_bool_words(cursor, name, out, def, severity, "yes", "no", "Bad Boolean");
}

int keldon_conf_get_bool_words(keldon_conf_cursor* cursor, const char* name, int32_t* out, int32_t def,
                               int32_t severity, const char* word_true, const char* word_false,
                               const char* error_text) noexcept {
    if (cursor == nullptr || out == nullptr || word_true == nullptr || word_false == nullptr) {
        return fail(EINVAL);
    }
    return guarded(0, [&] {
        return read_words(cursor, name, out, def, severity, word_true, word_false,
                          error_text != nullptr ? error_text : "Bad value");
    });
}

int keldon_conf_get_order(keldon_conf_cursor* cursor, const char* name, int32_t* out, int32_t def,
                          int32_t severity) noexcept {
    // Stores 1 for "ad" and 0 for "da", in either case of letters.
    return keldon_conf_get_bool_words(cursor, name, out, def, severity, "ad", "da", "Bad value");
}

int keldon_conf_get_float(keldon_conf_cursor* cursor, const char* name, float* out, int32_t severity,
                          float def) noexcept {
    return read_parsed(cursor, name, out, def, severity, "Bad floating number", parse_float);
}

namespace {

// The frame of every write by path: the lock, the joined and resolved path, "$" segments
// that are never written, and the notification. The body returns 1/0, or -1 when it
// wrote nothing on purpose (a success that notifies nobody).
template <class F>
int write_at(keldon_conf_cursor* cursor, const char* path, int notify_flag, F&& body) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    return with_lock(cursor, 0, [&] {
        // A clone has no document until it is given one, so there is nothing to write to.
        if (cursor->top == nullptr) {
            return fail(EINVAL);
        }
        std::string text = joined(cursor, path);
        std::vector<std::string_view> segs = resolve(text);
        // The segments include the cursor's own path, so while the cursor stands below a "$" name
        // all writes by path succeed without effect.
        if (has_dollar(segs)) {
            return 1;
        }
        // Done before the body runs, because it may add or remove siblings and so shift the
        // remembered position.
        forget_walk(cursor);
        int r = body(segs);
        if (r < 0) {
            return 1;
        }
        if (r > 0 && notify_flag) {
            notify(cursor, segs);
        }
        return r;
    });
}

}  // namespace

// ---- writers and lookups by path ----------------------------------------------------------

int keldon_conf_set_string(keldon_conf_cursor* cursor, const char* path, const char* value, int cdata,
                           int notify_flag) noexcept {
    return write_at(cursor, path, notify_flag, [&](const std::vector<std::string_view>& segs) {
        // On an existing element null removes the text and "" leaves an empty text node. On a
        // missing one both succeed without creating it.
        bool empty = value == nullptr || *value == 0;
        // Searches without the wildcard, as prepare_target does, so both agree on whether the
        // element exists.
        if (empty && find_node(cursor->top, segs, false) == nullptr) {
            return -1;  // nothing to write where nothing is
        }
        return set_text(cursor, segs, value, cdata != 0);
    });
}

int keldon_conf_set_uint(keldon_conf_cursor* cursor, const char* path, uint32_t value, int cdata,
                         int notify_flag) noexcept {
    // The largest value, 4294967295, takes ten digits and the closing zero.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", value);
    return keldon_conf_set_string(cursor, path, buf, cdata, notify_flag);
}

int keldon_conf_set_node(keldon_conf_cursor* cursor, const char* path, const keldon_xmlnode* node,
                         int notify_flag) noexcept {
    if (node == nullptr) {
        return fail(EINVAL);
    }
    return write_at(cursor, path, notify_flag,
                    [&](const std::vector<std::string_view>& segs) { return set_node(cursor, segs, node); });
}

int keldon_conf_copy_node(keldon_conf_cursor* cursor, const char* destination, const char* source,
                          int notify_flag) noexcept {
    if (cursor == nullptr || destination == nullptr || source == nullptr) {
        return fail(EINVAL);
    }
    // Held over both steps, because the source node is borrowed and must stay in place until
    // keldon_conf_set_node has copied it.
    return with_lock(cursor, 0, [&] {
        keldon_xmlnode* from = keldon_conf_find_node(cursor, source);
        return from != nullptr ? keldon_conf_set_node(cursor, destination, from, notify_flag) : 0;
    });
}

int keldon_conf_copy_children(keldon_conf_cursor* cursor, const char* destination, const char* source,
                              int notify_flag) noexcept {
    if (cursor == nullptr || destination == nullptr || source == nullptr) {
        return fail(EINVAL);
    }
    return with_lock(cursor, 0, [&] {
        keldon_xmlnode* from = keldon_conf_find_node(cursor, source);
        if (from == nullptr) {
            // A missing source means there are no children to copy, which is a success, so the
            // ENOENT from the lookup is taken back.
            keldon_error_set(0);
            return 1;
        }
        // Only the children present now: a destination inside the source would otherwise
        // receive copies of its own copies without end.
        uint32_t n = child_count(from);
        // Keeps the source alive through the loop, whose writes may run the change handler.
        if (!keldon_object_retain(from)) {
            return 0;
        }
        int ok = 1;
        for (uint32_t i = 0; i < n && ok; ++i) {
            // Each child is a write of its own with its own notification. The loop stops at the
            // first failure, and copies made before it stay.
            ok = keldon_conf_set_node(cursor, destination, child_at(from, i), notify_flag);
        }
        error_keeper keep;
        release(from);
        return ok;
    });
}

int keldon_conf_exists(keldon_conf_cursor* cursor, const char* path) noexcept {
    // The answer "no" is no failure, so the ENOENT of the lookup should not be left for the
    // caller.
    error_keeper keep;
    return keldon_conf_find_node(cursor, path) != nullptr;
}

uint32_t keldon_conf_count(keldon_conf_cursor* cursor, const char* path) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    return with_lock(cursor, 0u, [&] {
        // One pass over the parent's children: probing path@0, path@1 ... would scan them
        // again for each index, which a configuration with many hosts makes quadratic.
        std::string probe = joined(cursor, path) + "@0";
        // With "@0" appended the last segment is never empty and never "..", so segs has at least
        // one entry and back() is valid even for an empty path. The path should end in a bare
        // name: "host@2" would be sought as an element of that name.
        std::vector<std::string_view> segs = resolve(probe);
        std::string_view name = parse_segment(segs.back()).name;
        segs.pop_back();
        const keldon_xmlnode* parent = find_node(cursor->top, segs);
        uint32_t n = 0;
        // A missing parent gives 0. The count stops at INT32_MAX, the largest index a path can
        // name.
        for (uint32_t i = 0; parent != nullptr && i < child_count(parent) && n < INT32_MAX; ++i) {
            const keldon_xmlnode* c = child_at(parent, i);
            n += c != nullptr && name_matches(c, name, true) ? 1 : 0;
        }
        return n;
    });
}

keldon_string* keldon_conf_get_string_at(keldon_conf_cursor* cursor, const char* path,
                                         keldon_string* def) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return with_lock<keldon_string*>(cursor, nullptr, [&]() -> keldon_string* {
        std::string where = joined(cursor, path);
        keldon_xmlnode* n = find_node(cursor->top, resolve(where));
        std::string text;
        if (n != nullptr && text_of(n, &text)) {
            // A copy: the document's own strings must not be shared outside the lock.
            return new_text(text);
        }
        // With the error cleared, null means that there is no value; a null from a failure comes
        // with an error set.
        if (def == nullptr) {
            keldon_error_set(0);
            return nullptr;
        }
        // The default is returned with a new reference, so the caller releases the result in the
        // same way whether it was found or defaulted.
        return keldon_object_retain(def) ? def : nullptr;
    });
}

int keldon_conf_delete(keldon_conf_cursor* cursor, const char* path, int notify_flag) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    return with_lock(cursor, 0, [&] {
        std::string text = joined(cursor, path);
        std::vector<std::string_view> segs = resolve(text);
        keldon_xmlnode* n = find_node(cursor->top, segs);
        // Deleting what does not exist counts as done. The top of the document has no parent to be
        // removed from and is left alone, also with success.
        if (n == nullptr || n->parent == nullptr) {
            return 1;
        }
        // Must come before the removal, which may free the remembered child.
        forget_walk(cursor);
        if (!keldon_xmlnode_remove_child(n->parent, n)) {
            return 0;
        }
        cursor->modified = 1;
        if (notify_flag) {
            // The segments point into the path text and not into the tree, so they are still valid
            // after the node is gone.
            notify(cursor, segs);
        }
        return 1;
    });
}

int keldon_conf_move_node(keldon_conf_cursor* cursor, const char* first, const char* second,
                          int notify_flag) noexcept {
    if (cursor == nullptr || first == nullptr || second == nullptr) {
        return fail(EINVAL);
    }
    return with_lock(cursor, 0, [&] {
        std::string ta = joined(cursor, first), tb = joined(cursor, second);
        std::vector<std::string_view> sa = resolve(ta), sb = resolve(tb);
        keldon_xmlnode* a = find_node(cursor->top, sa);
        keldon_xmlnode* b = find_node(cursor->top, sb);
        if (a == nullptr || b == nullptr) {
            return fail(ENOENT);
        }
        // Both paths lead to the same node, so there is nothing to swap and the document is not
        // marked modified.
        if (a == b) {
            return 1;
        }
        // The two nodes exchange places under one parent; nodes with different parents, and the
        // top node, are refused.
        if (a->parent == nullptr || a->parent != b->parent) {
            return fail(EINVAL);
        }
        keldon_xmlnode* parent = a->parent;
        forget_walk(cursor);
        int32_t ia = keldon_xmlnode_child_index(parent, a), ib = keldon_xmlnode_child_index(parent, b);
        if (ia < 0 || ib < 0 ||
            !keldon_xmlnode_swap_children(parent, static_cast<uint32_t>(ia), static_cast<uint32_t>(ib))) {
            return 0;
        }
        cursor->modified = 1;
        if (notify_flag) {
            // Both places changed, so the handler is called once for each path.
            notify(cursor, sa);
            notify(cursor, sb);
        }
        return 1;
    });
}

// ---- reports ------------------------------------------------------------------------------

void keldon_conf_report(keldon_conf_cursor* cursor, int32_t severity, const char* message) noexcept {
    // Severity 0 is how a caller of the readers asks for a bad value to fail without a report.
    if (cursor == nullptr || severity == 0) {
        return;
    }
    // Readers report while failing, and reporting should not replace the error they return with.
    error_keeper keep;
    cursor_guard guard(cursor);
    if (!guard.locked()) {
        return;
    }
    // An empty file name or key is passed as null, so that the list can tell it from a real one.
    const char* file = keldon_string_length(cursor->file) > 0 ? keldon_string_cstr(cursor->file) : nullptr;
    const char* key = keldon_string_length(cursor->key) > 0 ? keldon_string_cstr(cursor->key) : nullptr;
    keldon_errlist_add(cursor->report_sub, cursor->report_context, severity,
                       message != nullptr ? message : "", file, static_cast<int32_t>(cursor->line),
                       static_cast<int32_t>(cursor->column), key);
}

void keldon_conf_report_last_error(keldon_conf_cursor* cursor, int32_t severity) noexcept {
    char text[1024];
    // The text is fetched first, before the report takes the lock and does work that could set
    // another error.
    keldon_error_last_text(text, sizeof text);
    keldon_conf_report(cursor, severity, text);
}

// ---- exchange operations ------------------------------------------------------------------

uint64_t keldon_conf_parse_u64(const char* text, const char** end) noexcept {
    if (text == nullptr) {
        keldon_error_set(EINVAL);
        return 0;
    }
    // Puts end back to the very start of the text, before any white space or sign, which is how
    // parse_u64 recognises a refusal.
    auto reject = [&](int32_t err) noexcept {
        if (end != nullptr) {
            *end = text;
        }
        keldon_error_set(err);
        return uint64_t{0};
    };
    const char* p = text;
    while (is_space(*p)) {
        ++p;
    }
    bool neg = false;
    // Any number of signs is taken and each "-" flips the sign, so "--5" is 5 while "-+5" is
    // negative and refused below.
    while (*p == '+' || *p == '-') {
        neg ^= *p == '-';
        ++p;
    }
    const char* digits = p;
    uint64_t v = 0;
    bool overflow = false;
    while (*p >= '0' && *p <= '9') {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Tests v * 10 + d > UINT64_MAX without computing it. With v = 1844674407370955161, the
        // digit 5 gives a limit of 1844674407370955161 and fits exactly, while 6 gives a limit one
        // lower and overflows.
        if (v > (UINT64_MAX - d) / 10) {
            overflow = true;
        } else {
            v = v * 10 + d;
        }
        // The remaining digits are still consumed after an overflow, so the whole number is judged
        // and refused with ERANGE.
        ++p;
    }
    if (p == digits) {
        return reject(EINVAL);
    }
    if (overflow) {
        return reject(ERANGE);
    }
    // "-0" is accepted as 0. Other negative numbers are refused rather than wrapped, unlike in
    // parse_uint.
    if (neg && v != 0) {
        return reject(EINVAL);
    }
    // Set to the first character after the digits; whether trailing text is allowed is left to the
    // caller.
    if (end != nullptr) {
        *end = p;
    }
    return v;
}

int keldon_conf_exchange_u64(keldon_conf_cursor* cursor, const char* name, uint64_t* value, uint64_t def,
                             int32_t severity, int notify_flag) noexcept {
    if (cursor == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    // When writing, the default and the severity play no part; when reading, the notify flag plays
    // none.
    if (cursor->write_mode) {
        // The largest 64-bit value takes 20 digits and the closing zero.
        char buf[24];
        std::snprintf(buf, sizeof buf, "%" PRIu64, *value);
        return write_exchange(cursor, name, buf, notify_flag);
    }
    return read_parsed(cursor, name, value, def, severity, "Bad integer", parse_u64);
}

int keldon_conf_exchange_uint(keldon_conf_cursor* cursor, const char* name, uint32_t* value, uint32_t def,
                              int32_t severity, int notify_flag) noexcept {
    if (cursor == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    if (cursor->write_mode) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%u", *value);
        return write_exchange(cursor, name, buf, notify_flag);
    }
    return keldon_conf_get_uint(cursor, name, value, def, severity);
}

int keldon_conf_exchange_date(keldon_conf_cursor* cursor, const char* name, keldon_time* value,
                              const keldon_time*, int32_t severity, int notify_flag) noexcept {
    if (cursor == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    if (cursor->write_mode) {
        char buf[KELDON_DATE_HTTP_SIZE];
        if (!keldon_time_format_buf(value, buf, KELDON_TIME_HTTP)) {
            return 0;
        }
        return write_exchange(cursor, name, buf, notify_flag);
    }
    return guarded(0, [&] {
        std::string text;
        // The default parameter is not used: if the value is missing, *value stays as the caller
        // set it. A date that does not parse is reported, yet the call still returns 1.
        if (read_value(cursor, name, &text) && !keldon_time_parse(value, text.c_str())) {
            bad(cursor, severity, "Bad date");
        }
        return 1;
    });
}

int keldon_conf_exchange_ip(keldon_conf_cursor* cursor, const char* name, keldon_ip* value, const keldon_ip*,
                            int32_t severity, int notify_flag) noexcept {
    if (cursor == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    if (cursor->write_mode) {
        keldon_string* s = keldon_string_create("");
        // The write happens only if the address could be turned into text, so a failure does not
        // store an empty value.
        int ok = s != nullptr && keldon_ip_to_string(value, s) &&
                 write_exchange(cursor, name, keldon_string_cstr(s), notify_flag);
        error_keeper keep;
        release(s);
        return ok;
    }
    return guarded(0, [&] {
        std::string text;
        // As with dates, a missing address leaves *value alone and a bad one is reported while the
        // call still succeeds.
        if (read_value(cursor, name, &text) && !keldon_ip_parse(value, text.c_str())) {
            bad(cursor, severity, "Bad IP address");
        }
        return 1;
    });
}

keldon_string* keldon_conf_normalize_newlines(const char* text) noexcept {
    if (text == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    // Building the text can throw when memory runs out; guarded turns that into null with ENOMEM.
    // The caller owns the string.
    return guarded<keldon_string*>(nullptr, [&] { return new_text(newlines_normalized(text)); });
}
