// Small helpers of the console's own code: library strings made from C++ text, borrowed
// reads of the shared page description (whose nodes and strings must never be retained
// or released by request threads, since their counts are not locked), and the text of a
// configuration value.
#pragma once

#include <string>
#include <string_view>

#include "runtime/array.h"
#include "runtime/detail/string_view.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/xml.h"

struct keldon_conf_cursor;

namespace keldon::detail {

// A new string holding the bytes (current pool); null on failure.
inline keldon_string* make_string(std::string_view text) noexcept {
    keldon_string* s = keldon_string_create(nullptr);
    if (s != nullptr && !keldon_string_append_bytes(s, text.data(), text.size())) {
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

// Takes the new string a slot returned: its text ("" for none), the string released.
inline std::string take(keldon_string* s) {
    struct releaser {
        keldon_string* s;
        ~releaser() {
            if (s != nullptr) {
                keldon_object_release(s);
            }
        }
    } r{s};
    return std::string(view(s));
}

// The attribute's value, borrowed from the node; null when absent.
inline const char* node_attr(const keldon_xmlnode* node, const char* name) noexcept {
    if (node == nullptr || node->attributes == nullptr) {
        return nullptr;
    }
    int32_t i = keldon_strmap_find(node->attributes, name, 0, 1);
    if (i < 0) {
        return nullptr;
    }
    return keldon_string_cstr(keldon_strmap_value_at_raw(node->attributes, static_cast<uint32_t>(i)));
}

// Whether the attribute is there and equals the value: exactly, or without regard to case.
inline bool node_attr_is(const keldon_xmlnode* node, const char* name, std::string_view value) noexcept {
    const char* v = node_attr(node, name);
    return v != nullptr && std::string_view(v) == value;
}
bool node_attr_is_nocase(const keldon_xmlnode* node, const char* name, const char* value) noexcept;

// The first child element of that name (exactly), borrowed; null when none.
inline const keldon_xmlnode* node_child(const keldon_xmlnode* node, std::string_view name) noexcept {
    if (node == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0, n = keldon_array_count(node->children); i < n; ++i) {
        auto* c = static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
        if (c != nullptr && c->type == KELDON_XMLNODE_ELEMENT && view(c->name) == name) {
            return c;
        }
    }
    return nullptr;
}

// The concatenated text and CDATA content of an element.
inline std::string node_content(const keldon_xmlnode* node) {
    std::string out;
    for (uint32_t i = 0, n = keldon_array_count(node != nullptr ? node->children : nullptr); i < n; ++i) {
        auto* c = static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
        if (c != nullptr && (c->type == KELDON_XMLNODE_TEXT || c->type == KELDON_XMLNODE_CDATA)) {
            out += view(c->name);
        }
    }
    return out;
}

// Calls f(element) for every child element of that name, in document order.
template <class F>
void each_node_child(const keldon_xmlnode* node, std::string_view name, F f) {
    if (node == nullptr) {
        return;
    }
    for (uint32_t i = 0, n = keldon_array_count(node->children); i < n; ++i) {
        auto* c = static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
        if (c != nullptr && c->type == KELDON_XMLNODE_ELEMENT && view(c->name) == name) {
            f(c);
        }
    }
}

// An expression that expands to the text itself: each "@" written "@@;".
inline std::string literal_expression(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c == '@' ? std::string("@@;") : std::string(1, c);
    }
    return out;
}

// The text at an absolute path of the cursor, "" when it is missing.
std::string conf_value(keldon_conf_cursor* cursor, const std::string& path);
// 1 when the text at the path exists (an element, possibly empty).
bool conf_has(keldon_conf_cursor* cursor, const std::string& path);

}  // namespace keldon::detail
