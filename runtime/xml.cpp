/*
 * Keeps XML documents as trees of reference-counted nodes, fills such trees from expat events and
 * writes them back as text. A parent's child array holds a counted reference to each child, while
 * a child's parent pointer is plain and is cleared when the two separate. keldon_xmlparser_feed
 * passes bytes to expat, whose handlers append nodes at the parser's current node below an
 * artificial ROOT element; the tree is handed out once an empty feed has closed the document. Path
 * lookups walk a tree and backtrack over siblings of the same name. The writers share write_node
 * and differ in the sink behind it, and saving goes through a temporary file renamed over the
 * target.
 */
#include "runtime/xml.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/debug.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::fail_index;
using keldon::detail::fail_null;

// Stops the build if expat's handle type is ever something other than a pointer to
// XML_ParserStruct, so that code naming the struct directly stays in step with expat.
static_assert(std::is_same_v<XML_Parser, XML_ParserStruct*>);

using keldon::detail::view;

namespace {

// Flag for the objects that belong to a tree: its strings, child arrays, attribute maps and inner
// nodes live by the references the tree holds on them.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;

// Blank, or one of the codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage return).
// Unlike isspace it ignores the locale and takes negative char values.
bool is_space(char c) noexcept {
    return c == ' ' || (c >= 9 && c <= 13);
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// A string of the tree's own, holding exactly these bytes.
keldon_string* make_string(keldon_mempool* pool, std::string_view bytes) noexcept {
    // The string starts empty and the bytes are appended with their length, because the view need
    // not end in a zero byte.
    keldon_string* s = keldon_string_new(pool, kOwned, "");
    if (s != nullptr && !keldon_string_append_bytes(s, bytes.data(), bytes.size())) {
        error_keeper keep;
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

// Drops a reference on cleanup paths. Null is accepted, so callers need not track how far
// construction got, and the error_keeper is there so that the cleanup does not replace the error
// that led to it.
void release(void* obj) noexcept {
    if (obj != nullptr) {
        error_keeper keep;
        keldon_object_release(obj);
    }
}

// Turns a borrowed pointer into a new reference for the caller. A null pointer is no failure here:
// the last error is set to 0, so a getter's caller can tell "there is none" from an error.
template <class T>
T* retained(T* obj) noexcept {
    if (obj == nullptr) {
        keldon_error_set(0);
        return nullptr;
    }
    return keldon_object_retain(obj) ? obj : nullptr;
}

// A node has no child array until its first child arrives, and the loops here run over such nodes
// as well: they rely on a count of 0 for a null array.
uint32_t count_of(const keldon_xmlnode* n) noexcept {
    return keldon_array_count(n->children);
}

// Borrowed pointer without a range check: i must be below count_of(n), which also guarantees that
// the child array exists.
keldon_xmlnode* child_at(const keldon_xmlnode* n, uint32_t i) noexcept {
    return static_cast<keldon_xmlnode*>(n->children->items[i]);
}

// Finds the child by identity, not by name, in a linear search; -1 when the parent does not list
// it.
int32_t index_in(const keldon_xmlnode* parent, const keldon_xmlnode* child) noexcept {
    for (uint32_t i = 0; i < count_of(parent); ++i) {
        if (child_at(parent, i) == child) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Runs when the last reference to a node is dropped. Links in both directions are cut before
// anything is released, so no surviving node points at this one.
void node_destroy(keldon_object* obj) {
    error_keeper keep;
    auto* n = static_cast<keldon_xmlnode*>(obj);
    // Still listed by a parent (a reference was dropped that the parent held): take the
    // slot out without releasing it again.
    if (n->parent != nullptr) {
        // The parent may already have taken the node out of its array, in which case the search
        // gives -1 and only the pointer is cleared.
        int32_t i = index_in(n->parent, n);
        if (i >= 0) {
            n->parent->children->items[i] = nullptr;
            keldon_array_remove(n->parent->children, static_cast<uint32_t>(i));
        }
        n->parent = nullptr;
    }
    if (n->children != nullptr) {
        // Children that survive (held elsewhere) must not point at a freed parent.
        for (uint32_t i = 0; i < n->children->count; ++i) {
            if (auto* c = static_cast<keldon_xmlnode*>(n->children->items[i])) {
                // Cleared before the array is released below: a child destroyed by that release
                // would otherwise find its parent set and search and edit the very array being
                // torn down.
                c->parent = nullptr;
            }
        }
        keldon_object_release(n->children);
        n->children = nullptr;
    }
    release(n->attributes);
    release(n->name);
    release(n->value);
    n->attributes = nullptr;
    n->name = n->value = nullptr;
}

// Shows the visitor each object the node points to, including the uncounted parent link. It stops
// at the first item for which the visitor returns 0.
int node_visit(void* obj, keldon_visitor* visitor) {
    auto* n = static_cast<keldon_xmlnode*>(obj);
    return keldon_object_visit_item(n->parent, visitor) && keldon_object_visit_item(n->attributes, visitor) &&
           keldon_object_visit_item(n->children, visitor) && keldon_object_visit_item(n->name, visitor) &&
           keldon_object_visit_item(n->value, visitor);
}

// Common constructor. The name and value come as pointers to views so that "absent" (null pointer)
// and "empty" (pointer to an empty view) stay different: writing a declaration, for example,
// leaves out an absent version.
keldon_xmlnode* node_make(keldon_mempool* pool, uint32_t flags, std::string_view* name,
                          std::string_view* value, int32_t type, int32_t extra, int32_t line,
                          int32_t column) noexcept {
    auto* n = keldon::detail::new_object<keldon_xmlnode>(pool, flags);
    if (n == nullptr) {
        return nullptr;
    }
    n->type = type;
    n->extra = extra;
    n->line = line;
    n->column = column;
    // All owned pointers are null before the destructor is installed, since release(n) on a later
    // failure runs node_destroy, which frees whatever is set by then.
    n->attributes = nullptr;
    n->name = n->value = nullptr;
    n->children = nullptr;
    n->parent = nullptr;
    if (!keldon_object_set_destructor(n, node_destroy, node_visit)) {
        release(n);
        return nullptr;
    }
    if ((name != nullptr && (n->name = make_string(pool, *name)) == nullptr) ||
        (value != nullptr && (n->value = make_string(pool, *value)) == nullptr)) {
        release(n);
        return nullptr;
    }
    return n;
}

// Variant for zero-terminated strings; a null string stays an absent name or value instead of
// becoming an empty one.
keldon_xmlnode* node_make(keldon_mempool* pool, uint32_t flags, const char* name, const char* value,
                          int32_t type, int32_t extra, int32_t line, int32_t column) noexcept {
    std::string_view nv = name ? std::string_view(name) : std::string_view();
    std::string_view vv = value ? std::string_view(value) : std::string_view();
    return node_make(pool, flags, name ? &nv : nullptr, value ? &vv : nullptr, type, extra, line, column);
}

// Follows the parent links upwards from node. keldon_xmlnode_append_child uses it to refuse rings:
// a node placed below itself would hold a reference to its own ancestor, and the count of neither
// would reach zero.
bool is_ancestor_or_self(const keldon_xmlnode* candidate, const keldon_xmlnode* node) noexcept {
    for (const keldon_xmlnode* p = node; p != nullptr; p = p->parent) {
        if (p == candidate) {
            return true;
        }
    }
    return false;
}

// Text, CDATA and comment nodes keep their content in name, so that is the string that grows. It
// is made here when the node had none.
int append_raw(keldon_xmlnode* n, const char* bytes, uint64_t length) noexcept {
    if (n->name == nullptr && (n->name = make_string(n->pool, {})) == nullptr) {
        return 0;
    }
    return keldon_string_append_bytes(n->name, bytes, length);
}

// keldon_xmlnode_append_text with the position of new nodes.
keldon_xmlnode* add_text(keldon_xmlnode* node, const char* bytes, uint64_t length, int32_t kind, int32_t line,
                         int32_t column) noexcept {
    uint32_t count = count_of(node);
    // Text that follows text of the same kind is added to that node instead of making a new one:
    // "ab" and then "cd" leave one node "abcd" at the position of "ab". Only the last child
    // counts, so a comment or an element in between starts a new node.
    if (count > 0) {
        keldon_xmlnode* last = child_at(node, count - 1);
        if (last != nullptr && last->type == kind) {
            // Retained so that both ways out of the function give the caller one reference to
            // release, whether the node is old or new.
            return append_raw(last, bytes, length) && keldon_object_retain(last) ? last : nullptr;
        }
    }
    std::string_view content(bytes, length);
    keldon_xmlnode* t = node_make(node->pool, kOwned, &content, nullptr, kind, 0, line, column);
    if (t == nullptr) {
        return nullptr;
    }
    // The append takes a reference of its own for the tree. If it fails, the creation reference is
    // the only one and releasing it destroys the node.
    if (!keldon_xmlnode_append_child(node, t)) {
        release(t);
        return nullptr;
    }
    return t;  // the creation reference goes to the caller
}

}  // namespace

// ---- nodes ---------------------------------------------------------------------------------

keldon_xmlnode* keldon_xmlnode_new(keldon_mempool* pool, uint32_t flags, const char* name, const char* value,
                                   int32_t type, int32_t extra, int32_t line, int32_t column) noexcept {
    return node_make(pool, flags, name, value, type, extra, line, column);
}

// Same as keldon_xmlnode_new with the calling thread's pool and no flags. The creation reference
// is the caller's, and the node has no parent yet.
keldon_xmlnode* keldon_xmlnode_create(const char* name, const char* value, int32_t type, int32_t extra,
                                      int32_t line, int32_t column) noexcept {
    return node_make(keldon_thread_pool(), 0, name, value, type, extra, line, column);
}

// Deep copy: strings, attributes and children are made anew in the given pool, so the copy shares
// nothing with the source and can outlive it. The copy has no parent, and its line and column are
// 0 because it was not read from a document. The recursion goes as deep as the tree.
keldon_xmlnode* keldon_xmlnode_clone_in(keldon_mempool* pool, uint32_t flags,
                                        const keldon_xmlnode* node) noexcept {
    if (node == nullptr) {
        return fail_null<keldon_xmlnode>(EINVAL);
    }
    std::string_view name = view(node->name), value = view(node->value);
    // Null pointers are passed on for a missing name or value, since a view alone would turn
    // "absent" into "empty".
    keldon_xmlnode* c = node_make(pool, flags, node->name ? &name : nullptr, node->value ? &value : nullptr,
                                  node->type, node->extra, 0, 0);
    if (c == nullptr) {
        return nullptr;
    }
    if (node->attributes != nullptr) {
        c->attributes = keldon_strmap_new(pool, kOwned, 0);
        if (c->attributes == nullptr || !keldon_strmap_add_all(c->attributes, node->attributes)) {
            release(c);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < count_of(node); ++i) {
        // Nodes below the top belong to the tree, never to a live-object registry.
        keldon_xmlnode* k = keldon_xmlnode_clone_in(pool, kOwned, child_at(node, i));
        // On failure k may be null or may be a child not yet attached; release copes with both,
        // and releasing c frees everything copied so far.
        if (k == nullptr || !keldon_xmlnode_append_child(c, k)) {
            release(k);
            release(c);
            return nullptr;
        }
        // Appending took a reference for the tree, so the creation reference is given back and c
        // alone keeps the child alive.
        keldon_object_release(k);
    }
    return c;
}

keldon_xmlnode* keldon_xmlnode_clone(const keldon_xmlnode* node) noexcept {
    return keldon_xmlnode_clone_in(keldon_thread_pool(), 0, node);
}

int32_t keldon_xmlnode_type(const keldon_xmlnode* node) noexcept {
    return node ? node->type : fail_index(EINVAL);
}
int32_t keldon_xmlnode_extra(const keldon_xmlnode* node) noexcept {
    return node ? node->extra : fail_index(EINVAL);
}
int32_t keldon_xmlnode_line(const keldon_xmlnode* node) noexcept {
    return node ? node->line : fail_index(EINVAL);
}
int32_t keldon_xmlnode_column(const keldon_xmlnode* node) noexcept {
    return node ? node->column : fail_index(EINVAL);
}

// New reference to the parent. Null with last error 0 means that the node is a top node; null with
// EINVAL means that no node was given.
keldon_xmlnode* keldon_xmlnode_parent(const keldon_xmlnode* node) noexcept {
    return node ? retained(node->parent) : fail_null<keldon_xmlnode>(EINVAL);
}
// New reference to the node's own string, not a copy. What it holds depends on the type: the tag
// of an element, the content of text, CDATA and comments, the target of a processing instruction,
// the version of a declaration.
keldon_string* keldon_xmlnode_name(const keldon_xmlnode* node) noexcept {
    return node ? retained(node->name) : fail_null<keldon_string>(EINVAL);
}
// Like the name, a shared string. The parser fills it for two types: the data of a processing
// instruction and the encoding of a declaration.
keldon_string* keldon_xmlnode_value(const keldon_xmlnode* node) noexcept {
    return node ? retained(node->value) : fail_null<keldon_string>(EINVAL);
}

int32_t keldon_xmlnode_child_count(const keldon_xmlnode* node) noexcept {
    return node ? static_cast<int32_t>(count_of(node)) : fail_index(EINVAL);
}

keldon_xmlnode* keldon_xmlnode_child(const keldon_xmlnode* node, uint32_t index) noexcept {
    // A node that never had a child has no array and gives EINVAL; ERANGE is for an index past the
    // end of an existing array.
    if (node == nullptr || node->children == nullptr) {
        return fail_null<keldon_xmlnode>(EINVAL);
    }
    if (index >= count_of(node)) {
        return fail_null<keldon_xmlnode>(ERANGE);
    }
    return retained(child_at(node, index));
}

int32_t keldon_xmlnode_child_index(const keldon_xmlnode* node, const keldon_xmlnode* child) noexcept {
    // -1 rather than 0 for null arguments: 0 would name the first child.
    if (node == nullptr || child == nullptr) {
        return fail_index(EINVAL);
    }
    return index_in(node, child);
}

int keldon_xmlnode_swap_children(keldon_xmlnode* node, uint32_t a, uint32_t b) noexcept {
    if (node == nullptr || node->children == nullptr) {
        return fail(EINVAL);
    }
    if (a >= count_of(node) || b >= count_of(node)) {
        return fail(ERANGE);
    }
    // Only the two pointers change places. Parent links and reference counts stay right because
    // both nodes remain in the same array, and a equal to b changes nothing.
    std::swap(node->children->items[a], node->children->items[b]);
    return 1;
}

// Finds the match number n, counted from 0, among the children whose type shares a bit with mask
// and, unless name is null, whose name compares equal under flags. New reference, or null with
// ENOENT.
keldon_xmlnode* keldon_xmlnode_find_child(const keldon_xmlnode* node, const char* name, uint32_t flags,
                                          uint32_t mask, uint32_t n) noexcept {
    if (node == nullptr) {
        return fail_null<keldon_xmlnode>(EINVAL);
    }
    for (uint32_t i = 0; i < count_of(node); ++i) {
        keldon_xmlnode* c = child_at(node, i);
        if (c == nullptr || (static_cast<uint32_t>(c->type) & mask) == 0) {
            continue;
        }
        if (name != nullptr && keldon_string_compare(c->name, name, flags) != 0) {
            continue;
        }
        // Counts down only on a match: with n = 2 the first two matches lower it to 0 and the
        // third is returned.
        if (n-- == 0) {
            return retained(c);
        }
    }
    return fail_null<keldon_xmlnode>(ENOENT);
}

// Moves or adds a child and takes a reference for the tree; the caller keeps its own. A child that
// already has a parent is taken out there first, so a node is listed in one place at most.
// Declarations go to the front, since XML allows one only at the very start, and other types go to
// the end.
int keldon_xmlnode_append_child(keldon_xmlnode* node, keldon_xmlnode* child) noexcept {
    if (node == nullptr || child == nullptr || is_ancestor_or_self(child, node)) {
        return fail(EINVAL);
    }
    if (node->children == nullptr &&
        (node->children = keldon_array_new(node->pool, kOwned, keldon_object_release, nullptr)) == nullptr) {
        return 0;
    }
    // Make room before the child leaves its old place, so a failure loses nothing.
    bool first = child->type == KELDON_XMLNODE_DECLARATION;
    // The new slot is empty for now. It is at index 0 for a declaration and last otherwise, and
    // the failure paths below remove that same slot again.
    if (!(first ? keldon_array_insert_empty(node->children, 0, 1)
                : keldon_array_append(node->children, nullptr))) {
        return 0;
    }
    // Taken before the child leaves its old parent, whose array gives up its reference on removal;
    // without this one the child could be destroyed half way through the move.
    if (!keldon_object_retain(child)) {
        keldon_array_remove(node->children, first ? 0 : node->children->count - 1);
        return 0;
    }
    // The old parent may be node itself. Appending A to [A, B, C] makes [A, B, C, empty], removing
    // the old entry gives [B, C, empty], and the slot is filled last: [B, C, A].
    if (keldon_xmlnode* old = child->parent) {
        int32_t i = index_in(old, child);
        if (i < 0) {
            keldon_array_remove(node->children, first ? 0 : node->children->count - 1);
            release(child);
            return fail(ENOENT);
        }
        // Cleared before the removal, so that the child no longer claims a place in an array it is
        // leaving.
        child->parent = nullptr;
        keldon_array_remove(old->children, static_cast<uint32_t>(i));  // our own reference keeps it
    }
    // The position is worked out again from the current count, because the removal above may have
    // shortened this same array by one.
    node->children->items[first ? 0 : node->children->count - 1] = child;
    child->parent = node;
    return 1;
}

// Detaches the child and drops the tree's reference, which destroys the child unless someone else
// holds it. ENOENT when it is not a child of this node.
int keldon_xmlnode_remove_child(keldon_xmlnode* node, keldon_xmlnode* child) noexcept {
    if (node == nullptr || child == nullptr) {
        return fail(EINVAL);
    }
    int32_t i = child->parent == node ? index_in(node, child) : -1;
    if (i < 0) {
        return fail(ENOENT);
    }
    // Must come before the removal: if that drops the last reference, node_destroy runs inside the
    // array call, and with the parent still set it would try to remove the same entry again.
    child->parent = nullptr;
    return keldon_array_remove(node->children, static_cast<uint32_t>(i));
}

// Appends to the last child when that has the requested kind, else adds a new child with line and
// column 0. The result is a new reference in both cases and must be released.
keldon_xmlnode* keldon_xmlnode_append_text(keldon_xmlnode* node, const char* bytes, uint64_t length,
                                           int cdata) noexcept {
    if (node == nullptr || bytes == nullptr) {
        return fail_null<keldon_xmlnode>(EINVAL);
    }
    return add_text(node, bytes, length, cdata ? KELDON_XMLNODE_CDATA : KELDON_XMLNODE_TEXT, 0, 0);
}

// Extends the node's own name string, not a child. Meant for nodes whose content is the name; a
// null pointer is accepted when the length is 0.
int keldon_xmlnode_append_text_raw(keldon_xmlnode* node, const char* bytes, uint64_t length) noexcept {
    if (node == nullptr || (bytes == nullptr && length > 0)) {
        return fail(EINVAL);
    }
    return append_raw(node, bytes, length);
}

// ---- attributes ----------------------------------------------------------------------------

int keldon_xmlnode_set_attr(keldon_xmlnode* node, const char* name, const char* value) noexcept {
    // Only elements carry attributes; other types give ENOENT. The map is made with the first
    // attribute, so a null map simply means "no attributes" in the functions below.
    if (node == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    if (node->type != KELDON_XMLNODE_ELEMENT) {
        return fail(ENOENT);
    }
    if (node->attributes == nullptr &&
        (node->attributes = keldon_strmap_new(node->pool, kOwned, 0)) == nullptr) {
        return 0;
    }
    return keldon_strmap_add(node->attributes, name, value);
}

int32_t keldon_xmlnode_attr_count(const keldon_xmlnode* node) noexcept {
    return node ? static_cast<int32_t>(keldon_strmap_count(node->attributes)) : fail_index(EINVAL);
}

keldon_string* keldon_xmlnode_attr_name_at(const keldon_xmlnode* node, uint32_t index) noexcept {
    if (node == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    // Without a map no index can be valid, hence ERANGE, while the lookup by name further down
    // answers ENOENT in the same situation.
    return node->attributes ? keldon_strmap_name_at(node->attributes, index)
                            : fail_null<keldon_string>(ERANGE);
}

keldon_string* keldon_xmlnode_attr_value_at(const keldon_xmlnode* node, uint32_t index) noexcept {
    if (node == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return node->attributes ? keldon_strmap_value_at(node->attributes, index)
                            : fail_null<keldon_string>(ERANGE);
}

keldon_string* keldon_xmlnode_attr_get(const keldon_xmlnode* node, const char* name) noexcept {
    if (node == nullptr || name == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    return node->attributes ? keldon_strmap_get(node->attributes, name) : fail_null<keldon_string>(ENOENT);
}

// Collapses white space in the text of the whole subtree and removes text nodes that end up empty,
// such as the indentation between elements. Attribute values and the strings of declarations are
// treated only when asked; CDATA, comments and processing instructions stay as they are.
int keldon_xmlnode_normalize(keldon_xmlnode* node, int attributes) noexcept {
    if (node == nullptr) {
        return fail(EINVAL);
    }
    switch (node->type) {
        case KELDON_XMLNODE_TEXT:
            if (node->name != nullptr) {
                keldon_string_collapse_spaces(node->name);
            }
            break;
        case KELDON_XMLNODE_ELEMENT:
            if (attributes) {
                for (uint32_t i = 0; i < keldon_strmap_count(node->attributes); ++i) {
                    if (keldon_string* v = keldon_strmap_value_at_raw(node->attributes, i)) {
                        keldon_string_collapse_spaces(v);
                    }
                }
            }
            // Runs backwards because removing child i shifts the later ones down: counting up
            // would skip the node that moved into the gap.
            for (uint32_t i = count_of(node); i-- > 0;) {
                keldon_xmlnode* c = child_at(node, i);
                // The child is normalized first, so the test for empty text sees the collapsed
                // string.
                keldon_xmlnode_normalize(c, attributes);
                if (c->type == KELDON_XMLNODE_TEXT && keldon_string_length(c->name) == 0) {
                    keldon_xmlnode_remove_child(node, c);
                }
            }
            break;
        case KELDON_XMLNODE_DECLARATION:
            if (attributes) {
                if (node->name != nullptr) {
                    keldon_string_collapse_spaces(node->name);
                }
                if (node->value != nullptr) {
                    keldon_string_collapse_spaces(node->value);
                }
            }
            break;
        default:
            break;
    }
    return 1;
}

// ---- paths ---------------------------------------------------------------------------------

namespace {

// Reads a decimal index; a number too large for 32 bits becomes UINT32_MAX (past any end).
uint32_t read_index(std::string_view digits) noexcept {
    // Stops at the first byte that is not a digit, so "12ab" reads as 12. The limit is tested
    // after each digit, which keeps the 64-bit value from overflowing however long the number is.
    uint64_t v = 0;
    for (char c : digits) {
        if (!is_digit(c)) {
            break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) {
            return UINT32_MAX;
        }
    }
    return static_cast<uint32_t>(v);
}

// Resolves one path segment and recurses for the rest. A segment that starts with a digit is first
// taken as an index among all children, text and comments included; otherwise it names an element
// child. When a branch ends in ENOENT the next sibling of the same name is tried, so "a/b" is
// found even if only the second "a" has a "b".
keldon_xmlnode* find_in(const keldon_xmlnode* node, const char* path, char sep, const char** rest,
                        const keldon_xmlnode** last) noexcept {
    // Separators in a row (or a leading one) make empty segments, which are skipped.
    while (sep != 0 && *path == sep) {
        ++path;
    }
    // rest and last are overwritten on each level entered, also in branches that fail later.
    // keldon_xmlnode_get_value relies on them to read a final "@name" or "text()", which names no
    // child.
    if (rest != nullptr) {
        *rest = path;
    }
    if (last != nullptr) {
        *last = node;
    }
    // An empty rest means that the node itself is meant, so "" or a path of separators alone finds
    // the starting node.
    if (*path == 0) {
        return retained(const_cast<keldon_xmlnode*>(node));
    }
    if (node->type != KELDON_XMLNODE_ELEMENT) {
        return fail_null<keldon_xmlnode>(ENOENT);
    }
    // With separator 0 the whole path is one segment, which allows names that contain any
    // character.
    const char* end = sep != 0 ? std::strchr(path, sep) : nullptr;
    if (end == nullptr) {
        end = path + std::strlen(path);
    }
    std::string_view segment(path, static_cast<size_t>(end - path));
    // The segment has at least one byte: the end of the path was handled above and leading
    // separators were skipped.
    if (is_digit(segment[0])) {
        uint32_t i = read_index(segment);
        if (i >= count_of(node)) {
            return fail_null<keldon_xmlnode>(ERANGE);
        }
        // On ENOENT the search goes on with element names. Any other error ends it, here and in
        // the loop below, so that a failed retain or an index out of range is not hidden by trying
        // further siblings.
        if (keldon_xmlnode* r = find_in(child_at(node, i), end, sep, rest, last)) {
            return r;
        }
        if (keldon_error_get() != ENOENT) {
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < count_of(node); ++i) {
        const keldon_xmlnode* c = child_at(node, i);
        if (c->type != KELDON_XMLNODE_ELEMENT || view(c->name) != segment) {
            continue;
        }
        if (keldon_xmlnode* r = find_in(c, end, sep, rest, last)) {
            return r;
        }
        if (keldon_error_get() != ENOENT) {
            return nullptr;
        }
    }
    return fail_null<keldon_xmlnode>(ENOENT);
}

// Decides whether an attribute is meant by index; the empty string is no number.
bool all_digits(std::string_view s) noexcept {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// Text of a text or CDATA node, or the joined direct text children of an element; text of deeper
// elements is not included. The first case returns the node's own string, the second a fresh one,
// and the caller releases either.
keldon_string* text_of(const keldon_xmlnode* n) noexcept {
    if (n->type == KELDON_XMLNODE_TEXT || n->type == KELDON_XMLNODE_CDATA) {
        return retained(n->name);
    }
    if (n->type != KELDON_XMLNODE_ELEMENT) {
        return fail_null<keldon_string>(ENOENT);
    }
    keldon_string* s = nullptr;
    for (uint32_t i = 0; i < count_of(n); ++i) {
        const keldon_xmlnode* c = child_at(n, i);
        if (c->type != KELDON_XMLNODE_TEXT && c->type != KELDON_XMLNODE_CDATA) {
            continue;
        }
        // Made with the first piece of text, so an element without text children gives ENOENT
        // rather than an empty string.
        if (s == nullptr && (s = keldon_string_create("")) == nullptr) {
            return nullptr;
        }
        if (!keldon_string_append_bytes(s, view(c->name).data(), view(c->name).size())) {
            release(s);
            return nullptr;
        }
    }
    return s != nullptr ? s : fail_null<keldon_string>(ENOENT);
}

}  // namespace

// New reference to the node a path leads to. rest and last are optional; they tell where the
// search stood, with rest pointing into the caller's path.
keldon_xmlnode* keldon_xmlnode_find(const keldon_xmlnode* node, const char* path, char sep, const char** rest,
                                    const keldon_xmlnode** last) noexcept {
    if (node == nullptr || path == nullptr) {
        return fail_null<keldon_xmlnode>(EINVAL);
    }
    return find_in(node, path, sep, rest, last);
}

// First looks the path up as a node, which must then be text or CDATA. If that fails with ENOENT,
// the unresolved rest may be "@name", "@0" for an attribute by position, or "text()". For
// "a/b/@id" the search stops below b with rest "@id" and last on b, and the attribute is read from
// there.
keldon_string* keldon_xmlnode_get_value(const keldon_xmlnode* node, const char* path, char sep) noexcept {
    const char* rest = nullptr;
    const keldon_xmlnode* last = nullptr;
    keldon_xmlnode* found = keldon_xmlnode_find(node, path, sep, &rest, &last);
    if (found != nullptr) {
        keldon_string* s = nullptr;
        if (found->type == KELDON_XMLNODE_TEXT || found->type == KELDON_XMLNODE_CDATA) {
            s = retained(found->name);
        } else {
            keldon_error_set(ENOENT);
        }
        release(found);
        return s;
    }
    // Errors other than ENOENT are final. rest and last are still null when the arguments were
    // refused before any search began.
    if (keldon_error_get() != ENOENT || rest == nullptr || last == nullptr) {
        return nullptr;
    }
    std::string_view r(rest);
    if (r.size() > 1 && r[0] == '@') {
        std::string_view attr = r.substr(1);
        // An attribute has nothing below it, so a separator after the "@" cannot lead anywhere.
        if (sep != 0 && attr.find(sep) != std::string_view::npos) {
            return fail_null<keldon_string>(ENOENT);
        }
        if (all_digits(attr)) {
            return keldon_xmlnode_attr_value_at(last, read_index(attr));
        }
        // attr runs to the end of the caller's path, so its data ends in a zero byte and can be
        // used as a C string.
        return keldon_xmlnode_attr_get(last, attr.data());
    }
    if (r == "text()") {
        return text_of(last);
    }
    return fail_null<keldon_string>(ENOENT);
}

// Reads a 32-bit integer. A value that cannot be found gives def and success; only running out of
// memory is reported from the lookup. Text that is present but no number fails with EINVAL and
// leaves *out untouched.
int keldon_xmlnode_get_int(const keldon_xmlnode* node, const char* path, char sep, int32_t* out,
                           int32_t def) noexcept {
    if (node == nullptr || path == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* s = keldon_xmlnode_get_value(node, path, sep);
    if (s == nullptr) {
        if (keldon_error_get() == ENOMEM) {
            return 0;
        }
        *out = def;
        return 1;
    }
    std::string_view t = view(s);
    size_t i = 0;
    while (i < t.size() && is_space(t[i])) {
        ++i;
    }
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i++] == '-';
    }
    size_t digits = i;
    uint64_t v = 0;
    bool too_big = false;
    // Once the value exceeds 32 bits it is held at 4294967296, so the next step gives at most
    // 42949672969 and the 64-bit variable cannot overflow; too_big remembers the fact.
    for (; i < t.size() && is_digit(t[i]); ++i) {
        v = v * 10 + static_cast<uint64_t>(t[i] - '0');
        too_big = too_big || v > UINT32_MAX;
        if (too_big) {
            v = uint64_t{UINT32_MAX} + 1;
        }
    }
    // The digits must reach the end of the text, so trailing blanks are refused while leading ones
    // were skipped. Empty text counts as 0, but blanks or a sign alone do not. Decided before the
    // release because t points into s.
    bool number = i == t.size() && (i > digits || t.empty());
    release(s);
    if (!number) {
        return fail(EINVAL);
    }
    // Values above INT32_MAX wrap as the unsigned conversion does (4294967295 reads as -1);
    // anything that fits neither 32-bit form fails instead of being cut.
    if (too_big || (negative && v > uint64_t{1} << 31)) {
        return fail(ERANGE);
    }
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v))
                    : static_cast<int32_t>(static_cast<uint32_t>(v));
    return 1;
}

// Accepts exactly "yes" and "no" in lower case, with white space around them. The rules for a
// missing value and for memory are those of keldon_xmlnode_get_int; other text gives EINVAL.
int keldon_xmlnode_get_bool(const keldon_xmlnode* node, const char* path, char sep, int32_t* out,
                            int32_t def) noexcept {
    if (node == nullptr || path == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* s = keldon_xmlnode_get_value(node, path, sep);
    if (s == nullptr) {
        if (keldon_error_get() == ENOMEM) {
            return 0;
        }
        *out = def;
        return 1;
    }
    // Collapsing can only leave "yes" or "no" when the text has no inner white space, so
    // trimming both ends decides the same.
    std::string_view t = view(s);
    while (!t.empty() && is_space(t.front())) {
        t.remove_prefix(1);
    }
    while (!t.empty() && is_space(t.back())) {
        t.remove_suffix(1);
    }
    // Compared before the release below, since the view points into the string.
    int value = t == "yes" ? 1 : t == "no" ? 0 : -1;
    release(s);
    if (value < 0) {
        return fail(EINVAL);
    }
    *out = value;
    return 1;
}

// Appends the path from the top node to out, parents first by recursion. The top node adds
// nothing, an element adds "/" and its name, other types only the "/". out is not cleared, and a
// failure can leave part of the path in it.
int keldon_xmlnode_path(const keldon_xmlnode* node, keldon_string* out) noexcept {
    if (node == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    const keldon_xmlnode* parent = node->parent;
    if (parent == nullptr) {
        return 1;
    }
    if (!keldon_xmlnode_path(parent, out) || !keldon_string_append(out, "/")) {
        return 0;
    }
    if (node->type != KELDON_XMLNODE_ELEMENT) {
        return 1;
    }
    if (!keldon_string_append_bytes(out, view(node->name).data(), view(node->name).size())) {
        return 0;
    }
    // An index is added only when siblings share the name, counted from 0 among those elements
    // alone: the second of three "item" elements ends in "/item@1", a single one in "/item".
    int same = 0, index = 0;
    for (uint32_t i = 0; i < count_of(parent); ++i) {
        const keldon_xmlnode* c = child_at(parent, i);
        if (c->type == KELDON_XMLNODE_ELEMENT && view(c->name) == view(node->name)) {
            if (c == node) {
                index = same;
            }
            ++same;
        }
    }
    if (same < 2) {
        return 1;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "@%d", index);
    return keldon_string_append(out, buf);
}

// ---- writing -------------------------------------------------------------------------------

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i] that XML 1.0 allows, or 0.
size_t utf8_char(std::string_view s, size_t i) noexcept {
    // Positions past the end read as 0, which is no continuation byte, so a sequence cut off at
    // the end of the text is refused without separate length checks. ASCII bytes also give 0:
    // callers handle those before they ask.
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    unsigned c = b(0);
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;  // no overlong, no surrogate
        if (b(1) < lo || b(1) > hi || !cont(2)) {
            return 0;
        }
        return (c == 0xEF && b(1) == 0xBF && b(2) >= 0xBE) ? 0 : 3;  // U+FFFE and U+FFFF are no characters
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // The second byte is limited so that F0 starts no overlong form and F4 does not pass
        // U+10FFFF, the last code point.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return (b(1) >= lo && b(1) <= hi && cont(2) && cont(3)) ? 4 : 0;
    }
    return 0;
}

bool valid_utf8(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
        } else if (size_t n = utf8_char(s, i)) {
            i += n;
        } else {
            return false;
        }
    }
    return true;
}

// The ASCII part of XML's Name production; other characters are taken as name characters.
bool valid_name(std::string_view s) noexcept {
    if (s.empty() || !valid_utf8(s)) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        // Looks at single bytes, which is enough here: after the UTF-8 check, bytes from 0x80 on
        // belong to complete characters. Digits, "." and "-" are allowed, but not in first place.
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        if (!start && (i == 0 || !(is_digit(static_cast<char>(c)) || c == '.' || c == '-'))) {
            return false;
        }
    }
    return true;
}

// The context decides what must be replaced: text between tags, a quoted attribute value, or
// content in which no references are recognized (CDATA, comments, processing instructions).
enum class escape { text, attribute, raw };

// Where the text goes: a file (indented) or a writer routine (not indented).
class sink {
public:
    // Both functions return false on failure, which ends the writing. The node and depth go along
    // for writer routines that want to know what the bytes belong to.
    virtual ~sink() = default;
    virtual bool put(const keldon_xmlnode* n, int32_t depth, std::string_view bytes) noexcept = 0;
    virtual bool indent(const keldon_xmlnode* n, int32_t depth) noexcept = 0;

    // Writes s with the bytes that may not stand there replaced. Unchanged bytes are passed on in
    // runs, not singly: run marks the start of the pending one. For "a<b" as text the sink gets
    // "a", then the reference for "<", then "b".
    bool escaped(const keldon_xmlnode* n, int32_t depth, std::string_view s, escape how) noexcept {
        size_t run = 0;
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            std::string_view rep;
            size_t step = 1;
            if (c >= 0x80) {
                step = utf8_char(s, i);
                if (step != 0) {
                    i += step;
                    continue;
                }
                // Only the one bad byte is replaced and the scan resumes right behind it, so a
                // valid character after a broken sequence is kept.
                step = 1;
                rep = kReplacement;
            } else if (how != escape::raw && c == '&') {
                rep = "&amp;";
            } else if (how != escape::raw && c == '<') {
                rep = "&lt;";
            } else if (how != escape::raw && c == '>') {
                rep = "&gt;";
            } else if (how != escape::raw && c == '"') {
                rep = "&quot;";
            } else if (how != escape::raw && c == '\'') {
                rep = "&#39;";
            } else if (c == '\r' && how != escape::raw) {
                rep = "&#13;";  // a raw one would come back as a line feed
            } else if (c == '\t' || c == '\n' || c == '\r') {
                // An attribute value carries tabs and line feeds only as references; raw
                // ones would come back as blanks.
                if (how == escape::attribute) {
                    // A carriage return in an attribute was caught by the branch above, so only a
                    // tab or a line feed gets here.
                    rep = c == '\t' ? "&#9;" : "&#10;";
                } else {
                    ++i;
                    continue;
                }
            } else if (c < 0x20) {
                rep = kReplacement;  // XML 1.0 has no way to carry it
            } else {
                ++i;
                continue;
            }
            if (!put(n, depth, s.substr(run, i - run)) || !put(n, depth, rep)) {
                return false;
            }
            i += step;
            // The replaced byte is already dealt with, so the next run starts behind it.
            run = i;
        }
        return put(n, depth, s.substr(run));
    }
};

// Accepts "utf-8" and "utf8" in any case; the length picks the spelling to compare with.
bool is_utf8_name(std::string_view enc) noexcept {
    if (enc.size() != 5 && enc.size() != 4) {
        return false;
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    std::string_view want = enc.size() == 5 ? "utf-8" : "utf8";
    for (size_t i = 0; i < enc.size(); ++i) {
        if (lower(enc[i]) != want[i]) {
            return false;
        }
    }
    return true;
}

// The characters expat takes in a version number.
bool valid_version(std::string_view v) noexcept {
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '.' ||
                  c == ':' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Checks what escaping cannot mend before anything of the node is written.
bool writable(const keldon_xmlnode* n) noexcept {
    // References and splitting can carry any text or CDATA, but names, comments and processing
    // instructions know no escaping, so bad ones are refused. The check covers this node only;
    // children are checked when their turn comes.
    std::string_view name = view(n->name);
    switch (n->type) {
        case KELDON_XMLNODE_ELEMENT: {
            if (!valid_name(name)) {
                return false;
            }
            uint32_t count = keldon_strmap_count(n->attributes);
            for (uint32_t i = 0; i < count; ++i) {
                auto* e =
                    static_cast<const keldon_strmap_entry*>(keldon_vector_get(n->attributes->entries, i));
                if (!valid_name(view(e->name))) {
                    return false;
                }
                // XML forbids two attributes of the same name on one element, so each name is
                // compared with all earlier ones.
                for (uint32_t k = 0; k < i; ++k) {
                    auto* o =
                        static_cast<const keldon_strmap_entry*>(keldon_vector_get(n->attributes->entries, k));
                    if (view(o->name) == view(e->name)) {
                        return false;
                    }
                }
            }
            return true;
        }
        case KELDON_XMLNODE_COMMENT:
            // A comment may neither contain "--" nor end in "-", which would run into the closing
            // mark.
            return name.find("--") == std::string_view::npos && (name.empty() || name.back() != '-');
        case KELDON_XMLNODE_PI:
            // The target "xml" in any case is reserved for the declaration.
            return valid_name(name) &&
                   !(name.size() == 3 && (name[0] | 32) == 'x' && (name[1] | 32) == 'm' &&
                     (name[2] | 32) == 'l') &&
                   view(n->value).find("?>") == std::string_view::npos;
        case KELDON_XMLNODE_DECLARATION:
            return n->name == nullptr || valid_version(name);
        default:
            return true;
    }
}

// Writes one node and, by recursion, its subtree. A node that cannot be written stops everything
// with EINVAL; since what came before has already gone to the sink, a failed call can leave
// partial output.
bool write_node(sink& out, const keldon_xmlnode* n, int32_t depth) noexcept {
    if (n == nullptr) {
        return true;
    }
    if (!writable(n)) {
        keldon_error_set(EINVAL);
        return false;
    }
    std::string_view name = view(n->name);
    auto put = [&](std::string_view s) { return out.put(n, depth, s); };
    switch (n->type) {
        case KELDON_XMLNODE_ELEMENT: {
            if (!out.indent(n, depth) || !put("<") || !put(name)) {
                return false;
            }
            uint32_t count = keldon_strmap_count(n->attributes);
            for (uint32_t i = 0; i < count; ++i) {
                auto* e =
                    static_cast<const keldon_strmap_entry*>(keldon_vector_get(n->attributes->entries, i));
                std::string_view v = view(e->value);
                // Both kinds of quote are replaced inside the value anyway, so the choice affects
                // only the looks of the output.
                std::string_view q = v.find('"') != std::string_view::npos ? "'" : "\"";
                if (!put(" ") || !put(view(e->name)) || !put("=") || !put(q) ||
                    !out.escaped(n, depth, v, escape::attribute) || !put(q)) {
                    return false;
                }
            }
            if (count_of(n) == 0) {
                // An element without children takes the short form. In the long form the line
                // breaks and tabs put around the children are new content: a parser reports them
                // as text.
                return put("/>\n");
            }
            if (!put(">\n")) {
                return false;
            }
            for (uint32_t i = 0; i < count_of(n); ++i) {
                if (!write_node(out, child_at(n, i), depth + 1)) {
                    return false;
                }
            }
            return out.indent(n, depth) && put("</") && put(name) && put(">\n");
        }
        case KELDON_XMLNODE_TEXT:
            if (!out.indent(n, depth)) {
                return false;
            }
            return name.empty() || (out.escaped(n, depth, name, escape::text) && put("\n"));
        case KELDON_XMLNODE_CDATA: {
            if (!out.indent(n, depth)) {
                return false;
            }
            size_t at;
            // "]]>" would end the section early, so it is written as escaped text between two
            // sections: for "a]]>b" there is a section with "a", the escaped mark, and a section
            // with "b".
            while ((at = name.find("]]>")) != std::string_view::npos) {
                if (!put("<![CDATA[") || !out.escaped(n, depth, name.substr(0, at), escape::raw) ||
                    !put("]]>\n") || !put("]]&gt;")) {
                    return false;
                }
                name.remove_prefix(at + 3);
            }
            return put("<![CDATA[") && out.escaped(n, depth, name, escape::raw) && put("]]>\n");
        }
        case KELDON_XMLNODE_COMMENT:
            return out.indent(n, depth) && put("<!--") && out.escaped(n, depth, name, escape::raw) &&
                   put("-->\n");
        case KELDON_XMLNODE_PI:
            return out.indent(n, depth) && put("<?") && put(name) && put(" ") &&
                   out.escaped(n, depth, view(n->value), escape::raw) && put("?>\n");
        case KELDON_XMLNODE_DECLARATION: {
            if (!out.indent(n, depth) || !put("<?xml")) {
                return false;
            }
            if (n->name != nullptr && !(put(" version=\"") && put(name) && put("\""))) {
                return false;
            }
            // The tree holds UTF-8 whatever the document was read from.
            if (n->value != nullptr &&
                !(put(" encoding=\"") && put(is_utf8_name(view(n->value)) ? view(n->value) : "UTF-8") &&
                  put("\""))) {
                return false;
            }
            // extra is expat's standalone value plus 1: 0 when the declaration does not mention
            // it, 1 for "no", 2 for "yes".
            if (n->extra == 1 && !put(" standalone=\"no\"")) {
                return false;
            }
            if (n->extra == 2 && !put(" standalone=\"yes\"")) {
                return false;
            }
            return put("?>\n");
        }
        default:
            return true;
    }
}

// Collects the text in a buffer and hands it to the file in large writes.
class file_sink final : public sink {
public:
    explicit file_sink(keldon_file* f) noexcept : file_(f) {}
    // Bytes may stay in the buffer after a successful call, and the destructor does not write
    // them. Whoever uses the sink must call flush at the end and check its result.
    bool put(const keldon_xmlnode*, int32_t, std::string_view bytes) noexcept override {
        while (!bytes.empty()) {
            if (used_ == sizeof buf_ && !flush()) {
                return false;
            }
            // Copies what fits and loops for the rest, so a piece longer than the 8192 bytes of
            // the buffer is spread over several writes.
            size_t n = std::min(bytes.size(), sizeof buf_ - used_);
            std::memcpy(buf_ + used_, bytes.data(), n);
            used_ += n;
            bytes.remove_prefix(n);
        }
        return true;
    }
    bool indent(const keldon_xmlnode* n, int32_t depth) noexcept override {
        for (int32_t i = 0; i < depth; ++i) {
            if (!put(n, depth, "\t")) {
                return false;
            }
        }
        return true;
    }
    bool flush() noexcept {
        bool ok = used_ == 0 || keldon_file_write(file_, buf_, used_);
        // The buffer counts as empty even after a failed write, so the same bytes are not sent
        // twice.
        used_ = 0;
        return ok;
    }

private:
    keldon_file* file_;
    char buf_[8192];
    size_t used_ = 0;
};

// Hands each piece straight to the caller's routine, which returns nonzero to go on. Empty pieces,
// which escaping produces between adjacent replacements, are not passed on. Indentation is left
// out, although the line breaks written by write_node remain.
class writer_sink final : public sink {
public:
    explicit writer_sink(keldon_xmlwriter* w) noexcept : w_(w) {}
    bool put(const keldon_xmlnode* n, int32_t depth, std::string_view bytes) noexcept override {
        return bytes.empty() || w_->write(n, depth, w_, bytes.data(), bytes.size()) != 0;
    }
    bool indent(const keldon_xmlnode*, int32_t) noexcept override { return true; }

private:
    keldon_xmlwriter* w_;
};

// Writer routine behind keldon_xmlnode_to_string; the writer's context is the string that grows.
int append_to_string(const keldon_xmlnode*, int32_t, keldon_xmlwriter* w, const char* bytes,
                     uint64_t length) {
    return keldon_string_append_bytes(static_cast<keldon_string*>(w->context), bytes, length);
}

}  // namespace

int keldon_xmlnode_write(const keldon_xmlnode* node, int32_t depth, keldon_file* file) noexcept {
    if (node == nullptr || file == nullptr) {
        return fail(EINVAL);
    }
    file_sink out(file);
    // The last buffer is flushed only when the whole tree could be written; earlier full buffers
    // may have reached the file by then.
    return write_node(out, node, depth) && out.flush();
}

int keldon_xmlnode_write_cb(const keldon_xmlnode* node, int32_t depth, keldon_xmlwriter* writer) noexcept {
    if (node == nullptr || writer == nullptr || writer->write == nullptr) {
        return fail(EINVAL);
    }
    writer_sink out(writer);
    return write_node(out, node, depth);
}

// Appends to what out already holds. After a failure the string can end in an incomplete piece of
// the tree.
int keldon_xmlnode_to_string(const keldon_xmlnode* node, keldon_string* out) noexcept {
    if (out == nullptr) {
        return fail(EINVAL);
    }
    keldon_xmlwriter w{append_to_string, out};
    return keldon_xmlnode_write_cb(node, 0, &w);
}

// Debug output straight from the tree: nothing is escaped or checked, so it also shows nodes that
// write_node would refuse, and the result need not be well-formed XML.
void keldon_xmlnode_dump(const keldon_xmlnode* node, int32_t depth) noexcept {
    if (node == nullptr) {
        return;
    }
    // Two blanks per level, so depth 3 gives 6. A negative depth becomes 0 because printf takes a
    // negative width as left alignment and would still pad.
    int pad = depth > 0 ? depth * 2 : 0;
    const char* name = keldon_string_cstr(node->name);
    switch (node->type) {
        case KELDON_XMLNODE_ELEMENT: {
            keldon_debug_print("%*s<%s", pad, "", name);
            for (uint32_t i = 0; i < keldon_strmap_count(node->attributes); ++i) {
                auto* e =
                    static_cast<const keldon_strmap_entry*>(keldon_vector_get(node->attributes->entries, i));
                const char* v = keldon_string_cstr(e->value);
                char q = std::strchr(v, '"') ? '\'' : '"';
                keldon_debug_print(" %s=%c%s%c", keldon_string_cstr(e->name), q, v, q);
            }
            if (count_of(node) == 0) {
                keldon_debug_print("/>");
                break;
            }
            keldon_debug_print(">");
            for (uint32_t i = 0; i < count_of(node); ++i) {
                keldon_xmlnode_dump(child_at(node, i), depth + 1);
            }
            keldon_debug_print("%*s</%s>", pad, "", name);
            break;
        }
        case KELDON_XMLNODE_TEXT:
            if (keldon_string_length(node->name) > 0) {
                keldon_debug_print("%*s%s", pad, "", name);
            }
            break;
        case KELDON_XMLNODE_CDATA:
            keldon_debug_print("%*s<![CDATA[%s]]>", pad, "", name);
            break;
        case KELDON_XMLNODE_COMMENT:
            keldon_debug_print("%*s<!--%s-->", pad, "", name);
            break;
        case KELDON_XMLNODE_PI:
            keldon_debug_print("%*s<?%s %s?>", pad, "", name, keldon_string_cstr(node->value));
            break;
        case KELDON_XMLNODE_DECLARATION:
            keldon_debug_print("%*s<?xml%s%s%s%s%s%s?>", pad, "", node->name ? " version=\"" : "",
                               node->name ? name : "", node->name ? "\"" : "",
                               node->value ? " encoding=\"" : "",
                               node->value ? keldon_string_cstr(node->value) : "", node->value ? "\"" : "");
            if (node->extra == 1 || node->extra == 2) {
                keldon_debug_print(" standalone=\"%s\"", node->extra == 2 ? "yes" : "no");
            }
            break;
        default:
            break;
    }
}

// ---- atomic save ---------------------------------------------------------------------------

namespace {

// The new file until it has replaced the old one: removed again on every failure.
class temp_file {
public:
    // Releases the file object and then removes the file by its path. An empty path means that
    // there is nothing to remove: no file was created, or keep() was called.
    ~temp_file() {
        if (file_ != nullptr) {
            error_keeper keep;
            keldon_object_release(file_);
        }
        if (!path_.empty()) {
            error_keeper keep;
            ::unlink(path_.c_str());
        }
    }
    // Creates the file beside the target under a random suffix. Being in the same folder matters,
    // because a rename replaces the target in one step only within one file system.
    int open(const std::string& target) noexcept {
        unsigned char r[8];
        if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            return fail(errno != 0 ? errno : EIO);
        }
        char hex[2 * sizeof r + 1];
        for (size_t i = 0; i < sizeof r; ++i) {
            // Each byte becomes two hex digits and a zero byte that the next round overwrites:
            // 0x0a and 0xff give "0aff". Eight bytes need 16 digits and one final zero, the 17
            // bytes of hex.
            std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
        }
        try {
            std::string p = target + ".tmp-" + hex;
            file_ = keldon_file_open_in(nullptr, p.c_str(), KELDON_FILE_EXCLUSIVE, KELDON_OBJ_UNREGISTERED);
            if (file_ == nullptr) {
                return 0;
            }
            // Set only after the exclusive open succeeded. Were it set earlier, a failed open
            // could make the destructor delete a file that someone else created under that name.
            path_ = std::move(p);
        } catch (const std::bad_alloc&) {
            return fail(ENOMEM);
        }
        return 1;
    }
    keldon_file* file() const noexcept { return file_; }
    const std::string& path() const noexcept { return path_; }
    // Flushes the data to the disk and closes the descriptor, reporting either failure.
    int sync_and_close() noexcept {
        int fd = file_->fd;
        // The file object gives up the descriptor before it is closed here, since the object
        // itself is released later, when the number may already belong to another file.
        file_->fd = -1;
        int rc = ::fsync(fd);
        // errno is saved at once because close may change it. The descriptor is closed even if the
        // sync failed, and the first of the two errors is the one reported.
        int err = errno;
        if (::close(fd) != 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
        return rc == 0 ? 1 : fail(err);
    }
    // Once renamed, the file is the target and must stay.
    void keep() noexcept { path_.clear(); }

private:
    keldon_file* file_ = nullptr;
    std::string path_;
};

// A rename changes the folder, which has to be synced separately from the file. "a/b.xml" opens
// "a", "b.xml" opens "." and "/b.xml" opens "/". Failures are ignored, because by now the new file
// is in place.
void sync_folder(const std::string& path) noexcept {
    try {
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);  // the rename is done either way; this only makes it durable sooner
            ::close(fd);
        }
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

// Writes the children of document, not its own tag, to a new file and then renames that over path.
// Until the rename the old file is untouched, and each earlier failure removes the new one through
// the destructor of tmp.
int keldon_xmlnode_save(const keldon_xmlnode* document, const char* path, keldon_xmlsave_fn prepare,
                        void* argument) noexcept {
    if (document == nullptr || path == nullptr || *path == 0) {
        return fail(EINVAL);
    }
    try {
        std::string target(path);
        temp_file tmp;
        if (!tmp.open(target)) {
            return 0;
        }
        // The callback sees the new file open and still empty, before any XML is written; a 0 from
        // it abandons the save.
        if (prepare != nullptr && !prepare(tmp.file(), argument)) {
            return 0;
        }
        file_sink out(tmp.file());
        // The output is UTF-8 whatever the source was, so a fixed declaration is written and those
        // of the tree are skipped in the loop below.
        if (!out.put(document, 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) {
            return 0;
        }
        for (uint32_t i = 0; i < count_of(document); ++i) {
            const keldon_xmlnode* c = child_at(document, i);
            if (c->type != KELDON_XMLNODE_DECLARATION && !write_node(out, c, 0)) {
                return 0;
            }
        }
        // The order matters: buffer to file, file to disk, close, then rename. Renaming first
        // could leave an incomplete file under the target's name after a crash.
        if (!out.flush() || !tmp.sync_and_close() || !keldon_file_rename(tmp.path().c_str(), path)) {
            return 0;
        }
        tmp.keep();
        sync_folder(target);
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// ---- parser --------------------------------------------------------------------------------

namespace {

constexpr const char* kTooDeep = "elements nested too deeply";

keldon_xmlparser* self(void* user) noexcept {
    return static_cast<keldon_xmlparser*>(user);
}

// Line and column are kept in 32 bits; larger positions stick at INT32_MAX instead of turning
// negative.
int32_t clip(XML_Size v) noexcept {
    return v > static_cast<XML_Size>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

// Stops the parse from inside a handler; feed reports the error.
void abort_parse(keldon_xmlparser* p, int32_t err, const char* text) noexcept {
    // Only the first fault is recorded, with its position at that moment. Expat may still call
    // some handlers after a stop, which is why each of them checks fault before it acts.
    if (p->fault == 0) {
        p->fault = err;
        p->error_line = clip(XML_GetCurrentLineNumber(p->parser));
        p->error_column = clip(XML_GetCurrentColumnNumber(p->parser));
        p->error_text = text;
    }
    // XML_FALSE makes the stop final: XML_Parse returns an error and the parse cannot be resumed.
    XML_StopParser(p->parser, XML_FALSE);
}

void out_of_memory(keldon_xmlparser* p) noexcept {
    // Takes the error the failed call left behind, so a cause other than memory is kept as the
    // fault code; ENOMEM stands in when none was set.
    int32_t err = keldon_error_get();
    abort_parse(p, err != 0 ? err : ENOMEM, XML_ErrorString(XML_ERROR_NO_MEMORY));
}

keldon_xmlnode* make_node(keldon_xmlparser* p, const char* name, const char* value, int32_t type,
                          int32_t extra) noexcept {
    // Line and column are those of the event expat is reporting, so this must be called from
    // within its handler.
    return node_make(p->pool, kOwned, name, value, type, extra, clip(XML_GetCurrentLineNumber(p->parser)),
                     clip(XML_GetCurrentColumnNumber(p->parser)));
}

// Appends a new node to the current one; it becomes current when asked.
void add_node(keldon_xmlparser* p, keldon_xmlnode* n, bool enter) noexcept {
    // n may be null when making the node failed; that case and a failed append are reported here,
    // so handlers can pass the result of make_node unchecked.
    if (n == nullptr || !keldon_xmlnode_append_child(p->current, n)) {
        release(n);
        out_of_memory(p);
        return;
    }
    if (enter) {
        // current is a borrowed pointer. It stays valid because the node is held by its parent, up
        // to the root that the parser holds.
        p->current = n;
    }
    keldon_object_release(n);  // the tree holds it
}

// Handles an opening tag, and is also called by keldon_xmlparser_feed to make the artificial ROOT
// element before any input is read.
void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** atts) {
    keldon_xmlparser* p = self(user);
    if (p->fault != 0) {
        return;
    }
    // ROOT itself is not counted, so KELDON_XML_MAX_DEPTH nested elements are accepted and the
    // next one stops the parse. Clone, write and normalize recurse once per level, so the limit
    // also bounds the stack they need for a parsed tree.
    if (p->root != nullptr && p->depth >= KELDON_XML_MAX_DEPTH) {
        abort_parse(p, KELDON_ERR_PARSE, kTooDeep);
        return;
    }
    keldon_xmlnode* n = make_node(p, name, nullptr, KELDON_XMLNODE_ELEMENT, 0);
    // Expat passes names and values in turn, ended by a null. If one cannot be stored, n becomes
    // null, which ends the loop and lets the code below report the fault.
    for (int i = 0; n != nullptr && atts[i] != nullptr; i += 2) {
        if (!keldon_xmlnode_set_attr(n, atts[i], atts[i + 1])) {
            release(n);
            n = nullptr;
        }
    }
    if (p->root == nullptr) {
        if (n == nullptr) {
            out_of_memory(p);
            return;
        }
        p->root = p->current = n;  // the creation reference is the parser's
        return;
    }
    add_node(p, n, true);
    ++p->depth;
}

void XMLCALL on_end(void* user, const XML_Char*) {
    keldon_xmlparser* p = self(user);
    // ROOT has no parent, so the walk up stops there and current is not null after the last
    // element has closed.
    if (p->fault == 0 && p->current->parent != nullptr) {
        p->current = p->current->parent;
        --p->depth;
    }
}

void XMLCALL on_declaration(void* user, const XML_Char* version, const XML_Char* encoding, int standalone) {
    keldon_xmlparser* p = self(user);
    if (p->fault == 0) {
        // Expat gives -1 when standalone is not mentioned, 0 for "no" and 1 for "yes"; adding 1
        // makes the 0, 1 and 2 that write_node expects in extra.
        add_node(p, make_node(p, version, encoding, KELDON_XMLNODE_DECLARATION, standalone + 1), false);
    }
}

void XMLCALL on_cdata_start(void* user) {
    keldon_xmlparser* p = self(user);
    if (p->fault == 0) {
        // The section becomes current, so that on_text adds to it. Each section gets a node of its
        // own, even directly after another one.
        add_node(p, make_node(p, "", nullptr, KELDON_XMLNODE_CDATA, 0), true);
    }
}

void XMLCALL on_cdata_end(void* user) {
    keldon_xmlparser* p = self(user);
    // Goes back to the element around the section. The type check keeps an unmatched call from
    // leaving an ordinary element.
    if (p->fault == 0 && p->current->type == KELDON_XMLNODE_CDATA && p->current->parent != nullptr) {
        p->current = p->current->parent;
    }
}

// Expat may deliver one stretch of text in several calls, for example at line ends or where two
// feeds meet. Both branches therefore append: to the open CDATA node, or through add_text to the
// last text child.
void XMLCALL on_text(void* user, const XML_Char* s, int len) {
    keldon_xmlparser* p = self(user);
    if (p->fault != 0) {
        return;
    }
    if (p->current->type == KELDON_XMLNODE_CDATA) {
        if (!append_raw(p->current, s, static_cast<uint64_t>(len))) {
            out_of_memory(p);
        }
        return;
    }
    keldon_xmlnode* t =
        add_text(p->current, s, static_cast<uint64_t>(len), KELDON_XMLNODE_TEXT,
                 clip(XML_GetCurrentLineNumber(p->parser)), clip(XML_GetCurrentColumnNumber(p->parser)));
    if (t == nullptr) {
        out_of_memory(p);
        return;
    }
    // add_text returns a reference of its own, which is not needed since the tree holds the node.
    keldon_object_release(t);
}

void XMLCALL on_pi(void* user, const XML_Char* target, const XML_Char* data) {
    keldon_xmlparser* p = self(user);
    if (p->fault == 0) {
        add_node(p, make_node(p, target, data, KELDON_XMLNODE_PI, 0), false);
    }
}

void XMLCALL on_comment(void* user, const XML_Char* data) {
    keldon_xmlparser* p = self(user);
    if (p->fault == 0) {
        add_node(p, make_node(p, data, nullptr, KELDON_XMLNODE_COMMENT, 0), false);
    }
}

// Remaining markup (document type, references to declared entities) is dropped, except
// inside a CDATA section.
void XMLCALL on_default(void* user, const XML_Char* s, int len) {
    keldon_xmlparser* p = self(user);
    if (p->fault == 0 && p->current != nullptr && p->current->type == KELDON_XMLNODE_CDATA &&
        !append_raw(p->current, s, static_cast<uint64_t>(len))) {
        out_of_memory(p);
    }
}

// Releases the parser's reference to the tree. A root handed out by keldon_xmlparser_root has its
// own reference and survives.
void parser_destroy(keldon_object* obj) {
    error_keeper keep;
    auto* p = static_cast<keldon_xmlparser*>(obj);
    release(p->root);
    p->root = p->current = nullptr;
    if (p->parser != nullptr) {
        XML_ParserFree(p->parser);
        p->parser = nullptr;
    }
}

int parser_visit(void* obj, keldon_visitor* visitor) {
    return keldon_object_visit_item(static_cast<keldon_xmlparser*>(obj)->root, visitor);
}

int parse_failed(keldon_xmlparser* p) noexcept {
    // State 2 is final: later feeds return the same fault. A fault recorded by a handler keeps its
    // own position and text; otherwise the details come from expat.
    p->state = 2;
    if (p->fault == 0) {
        p->error_line = clip(XML_GetCurrentLineNumber(p->parser));
        p->error_column = clip(XML_GetCurrentColumnNumber(p->parser));
        p->error_text = XML_ErrorString(XML_GetErrorCode(p->parser));
        p->fault = KELDON_ERR_PARSE;
    }
    return fail(p->fault);
}

}  // namespace

keldon_xmlparser* keldon_xmlparser_new(keldon_mempool* pool, uint32_t flags) noexcept {
    auto* p = keldon::detail::new_object<keldon_xmlparser>(pool, flags);
    if (p == nullptr) {
        return nullptr;
    }
    // Everything is set before the destructor is installed, so that a failure from then on can
    // simply release the object and parser_destroy frees only what exists.
    p->parser = nullptr;
    p->pool = pool;
    p->root = p->current = nullptr;
    p->error_line = p->error_column = 0;
    p->error_text = nullptr;
    p->state = p->depth = p->fault = 0;
    if (!keldon_object_set_destructor(p, parser_destroy, parser_visit)) {
        release(p);
        return nullptr;
    }
    p->parser = XML_ParserCreate(nullptr);
    if (p->parser == nullptr) {
        release(p);
        return fail_null<keldon_xmlparser>(ENOMEM);
    }
    XML_SetUserData(p->parser, p);
    XML_SetXmlDeclHandler(p->parser, on_declaration);
    XML_SetElementHandler(p->parser, on_start, on_end);
    XML_SetCdataSectionHandler(p->parser, on_cdata_start, on_cdata_end);
    XML_SetCharacterDataHandler(p->parser, on_text);
    XML_SetProcessingInstructionHandler(p->parser, on_pi);
    XML_SetCommentHandler(p->parser, on_comment);
    // This call, unlike XML_SetDefaultHandlerExpand, also turns off the expansion of internal
    // entities in content. Their references go to on_default and are dropped, so nested entity
    // definitions cannot blow up the text of the tree.
    XML_SetDefaultHandler(p->parser, on_default);
    return p;
}

// Takes the document in pieces of any size; null or length 0 ends it. state is 0 while reading, 1
// once the document is complete and 2 after an error. The caller must send the closing empty
// piece, as the tree is not handed out before it.
int keldon_xmlparser_feed(keldon_xmlparser* parser, const char* bytes, uint64_t length) noexcept {
    if (parser == nullptr) {
        return fail(EINVAL);
    }
    keldon_xmlparser* p = parser;
    // A piece of length 0 counts as the end of the document, so a reader must not pass one on just
    // because no data has arrived yet.
    bool finish = bytes == nullptr || length == 0;
    if (p->state == 2) {
        return fail(p->fault);
    }
    // Ending twice is harmless. Data after the end is an error, but state stays 1 and the finished
    // tree remains available.
    if (p->state == 1) {
        if (finish) {
            return 1;
        }
        p->error_text = XML_ErrorString(XML_ERROR_FINISHED);
        return fail(KELDON_ERR_PARSE);
    }
    if (p->root == nullptr) {
        const XML_Char* none[] = {nullptr};
        on_start(p, "ROOT", none);
        if (p->root == nullptr) {
            return parse_failed(p);
        }
    }
    if (finish) {
        // The final call makes expat check that the document is complete: a truncated
        // file is an error, never a tree with its end missing.
        if (XML_Parse(p->parser, nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
            return parse_failed(p);
        }
        p->state = 1;
        p->current = p->root;
        return 1;
    }
    while (length > 0) {
        // XML_Parse takes an int, so long input is cut into slices of at most 1073741823 bytes:
        // 3000000000 bytes go in as two full slices and one of 852516354.
        int n = length > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(length);
        if (XML_Parse(p->parser, bytes, n, XML_FALSE) != XML_STATUS_OK) {
            return parse_failed(p);
        }
        bytes += n;
        length -= static_cast<uint64_t>(n);
    }
    return 1;
}

// Reads the file in small pieces and feeds them. An empty file fails, because expat misses the
// document element when the first read already ends the input.
int keldon_xmlparser_parse_file(keldon_xmlparser* parser, const char* path) noexcept {
    if (parser == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    keldon_file* f =
        keldon_file_open_in(parser->pool, path, KELDON_FILE_READONLY | 0x20, KELDON_OBJ_UNREGISTERED);
    if (f == nullptr) {
        return 0;
    }
    char buf[1024];
    int ok = 1;
    for (;;) {
        int32_t n = keldon_file_read(f, buf, sizeof buf);
        if (n < 0) {
            ok = 0;
            break;
        }
        // At the end of the file the read gives 0, which becomes the closing feed; its result
        // still counts, since only then does expat notice a truncated document.
        if (!keldon_xmlparser_feed(parser, n == 0 ? nullptr : buf, static_cast<uint64_t>(n))) {
            ok = 0;
            break;
        }
        if (n == 0) {
            break;
        }
    }
    release(f);
    return ok;
}

// New reference to the artificial ROOT element, whose children are the top-level nodes of the
// document. Null comes with the fault after an error, with error 0 when nothing was fed yet, and
// with EAGAIN while the closing feed is still to come, so an incomplete tree is not handed out.
keldon_xmlnode* keldon_xmlparser_root(const keldon_xmlparser* parser) noexcept {
    if (parser == nullptr) {
        return fail_null<keldon_xmlnode>(EINVAL);
    }
    if (parser->state == 2) {
        return fail_null<keldon_xmlnode>(parser->fault);
    }
    if (parser->root == nullptr) {
        return retained<keldon_xmlnode>(nullptr);
    }
    if (parser->state == 0) {
        return fail_null<keldon_xmlnode>(EAGAIN);
    }
    return retained(parser->root);
}
