// The "&"/"=" pair walk of URL-encoded forms and query strings, shared by the request
// URI check and the form parser.
#pragma once

#include <cstddef>
#include <string_view>

namespace keldon::detail {

// Calls fn(name, value) for each part of text between "&": empty parts and parts that
// start with "=" are skipped; the name runs to the part's first "=" (the whole part when
// there is none) and the value is the rest (empty without "="). fn returns false to
// stop the walk; the result is false then, true otherwise.
template <class Fn>
bool form_pairs(std::string_view text, Fn&& fn) {
    for (;;) {
        size_t amp = text.find('&');
        std::string_view part = text.substr(0, amp);
        if (!part.empty() && part[0] != '=') {
            size_t eq = part.find('=');
            std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            if (!fn(part.substr(0, eq), value)) {
                return false;
            }
        }
        if (amp == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(amp + 1);
    }
}

}  // namespace keldon::detail
