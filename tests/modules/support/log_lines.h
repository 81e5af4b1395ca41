// Reading access logs in tests: a file's lines, and whole-line matches through the
// project's regular expressions.
#pragma once

#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/object.h"
#include "runtime/regex.h"
#include "runtime/string.h"

namespace keldon::test {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return out;
}

// True when the whole subject matches the pattern; the first group goes to *group.
inline bool matches(const std::string& subject, const std::string& pattern, std::string* group = nullptr) {
    keldon_regex* re = keldon_regex_create();
    keldon_array* parts = keldon_array_create(keldon_object_release, nullptr);
    bool ok = re != nullptr && parts != nullptr &&
              keldon_regex_compile(re, ("^(?:" + pattern + ")$").c_str(), 0) &&
              keldon_regex_match(re, subject.c_str(), 2, parts);
    if (ok && group != nullptr && keldon_array_count(parts) > 1) {
        *group = keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(parts, 1)));
    }
    if (parts != nullptr) {
        keldon_object_release(parts);
    }
    if (re != nullptr) {
        keldon_object_release(re);
    }
    return ok;
}

}  // namespace keldon::test
