// Reading helpers of the configuration readers (the server core's and the modules').
#pragma once

#include <cstdint>
#include <string>

#include "runtime/string.h"
#include "server/config.h"
#include "server/helpers.h"

namespace keldon::detail {

// The text of a value below the cursor (the element itself for a null name); empty when
// it is missing. May throw std::bad_alloc.
inline std::string conf_text(keldon_conf_cursor* cursor, const char* name) {
    keldon_string* s = nullptr;
    if (!keldon_conf_get_string(cursor, name, &s, nullptr) || s == nullptr) {
        return {};
    }
    held<keldon_string> h(s);
    return {keldon_string_cstr(s), keldon_string_length(s)};
}

// Runs the body inside each element name@0, name@1 ... below the cursor until one is
// missing; stops at the first body that returns false. False when a body did.
template <class F>
bool conf_each_element(keldon_conf_cursor* cursor, const char* name, F&& body) {
    for (int32_t i = 0; keldon_conf_enter_existing(cursor, name, i); ++i) {
        bool go_on = body();
        keldon_conf_leave(cursor);
        if (!go_on) {
            return false;
        }
    }
    return true;
}

// Runs the body inside the child element when it exists; true without it.
template <class F>
bool conf_in_section(keldon_conf_cursor* cursor, const char* section, F&& body) {
    if (!keldon_conf_enter_existing(cursor, section, 0)) {
        return true;
    }
    bool ok = body();
    keldon_conf_leave(cursor);
    return ok;
}

}  // namespace keldon::detail
