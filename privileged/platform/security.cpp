#include "privileged/platform/security.h"

namespace keldon::privileged {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::optional<std::string> file_url_path(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return std::nullopt;
    }
    std::string path;
    for (size_t i = scheme.size(); i < url.size(); ++i) {
        if (url[i] != '%') {
            path.push_back(url[i]);
            continue;
        }
        int high = i + 2 < url.size() ? hex_digit(url[i + 1]) : -1;
        int low = i + 2 < url.size() ? hex_digit(url[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string file_url(const std::string& path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            url.push_back(ch);
        } else {
            url.push_back('%');
            url.push_back(digits[c >> 4]);
            url.push_back(digits[c & 15]);
        }
    }
    return url;
}

}  // namespace keldon::privileged
