#include "privileged/platform/security.h"

#include "runtime/context.h"
#include "runtime/encoding.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace keldon::privileged {

namespace {

// A runtime string on the heap, released at the end of the scope.
struct held_string {
    // Null when the thread has no runtime context or the string was not made, so it is tested
    // before use.
    keldon_string* s;
    explicit held_string(const char* text)
        : s(keldon_thread_context_ensure() ? keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, text)
                                           : nullptr) {}
    held_string(const held_string&) = delete;
    held_string& operator=(const held_string&) = delete;
    ~held_string() {
        if (s != nullptr) {
            keldon_object_release(s);
        }
    }
};

}  // namespace

std::optional<std::string> file_url_path(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    // The runtime string is made from a C string, so a zero byte would silently cut the path
    // short.
    if (url.compare(0, scheme.size(), scheme) != 0 || url.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // A malformed escape, or one that gives the byte 0, is no path.
    held_string path(url.c_str() + scheme.size());
    if (path.s == nullptr || !keldon_string_url_decode(path.s)) {
        return std::nullopt;
    }
    std::string decoded(keldon_string_cstr(path.s), keldon_string_length(path.s));
    if (decoded.empty() || decoded[0] != '/') {
        return std::nullopt;
    }
    // Stops at one character: "/a/b//" becomes "/a/b", while "/" stays.
    while (decoded.size() > 1 && decoded.back() == '/') {
        decoded.pop_back();
    }
    return decoded;
}

std::string file_url(const std::string& path) {
    held_string plain(path.c_str());
    held_string encoded("");
    if (plain.s == nullptr || encoded.s == nullptr || !keldon_string_url_encode(encoded.s, plain.s)) {
        return std::string();
    }
    return "file://" + std::string(keldon_string_cstr(encoded.s), keldon_string_length(encoded.s));
}

}  // namespace keldon::privileged
