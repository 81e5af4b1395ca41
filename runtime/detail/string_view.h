// The text of a library string as a view; an empty view for null.
#pragma once

#include <string_view>

#include "runtime/string.h"

namespace keldon::detail {

inline std::string_view view(const keldon_string* s) noexcept {
    return s != nullptr ? std::string_view(keldon_string_cstr(s), keldon_string_length(s))
                        : std::string_view();
}

}  // namespace keldon::detail
