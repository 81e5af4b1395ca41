// Helpers the widget families share: the children of a widget, releasing the strings and
// widgets a widget owns, and writing markup and escaped text to its response.
#pragma once

#include <cstdint>

#include "console/widget.h"
#include "runtime/array.h"
#include "runtime/string.h"

namespace keldon::detail {

inline keldon_wobject* child_at(const keldon_wobject* w, uint32_t i) noexcept {
    return static_cast<keldon_wobject*>(keldon_array_get(w->children, i));
}

inline uint32_t child_count(const keldon_wobject* w) noexcept {
    return keldon_array_count(w->children);
}

// Releases a string field and clears it.
inline void drop(keldon_string*& s) noexcept {
    if (s != nullptr) {
        keldon_object_release(s);
        s = nullptr;
    }
}

// Releases a widget field through its slot and clears it.
template <class T>
void drop_widget(T*& w) noexcept {
    if (w != nullptr) {
        w->release(w);
        w = nullptr;
    }
}

// Replaces a string field with a copy of the text (null clears it).
inline void set_text(keldon_string*& field, const char* text) noexcept {
    drop(field);
    if (text != nullptr) {
        field = keldon_string_create(text);
    }
}

inline void put(const keldon_wobject* w, const char* markup) noexcept {
    keldon_wobject_write(w->request, markup);
}

inline void esc(const keldon_wobject* w, const keldon_string* s) noexcept {
    keldon_wobject_escaped_write(w->request, keldon_string_cstr(s));
}

// parse_input of every child: 1 when any took a value.
inline int parse_children(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    int took = 0;
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        took |= c->parse_input(c, variables) ? 1 : 0;
    }
    return took;
}

}  // namespace keldon::detail
