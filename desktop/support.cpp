/*
 * Wraps the platform object in plain functions that report through status codes, optionals and
 * caller-supplied buffers. Both path routines take a location from the platform, map a
 * translocated copy back to its original, and copy the result out only if it fits. The
 * translocation functions are looked up by name at run time, so their absence is handled as "not
 * translocated" or "original unknown".
 */
#include "desktop/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "desktop/platform/platform.h"
#include "runtime/dll.h"

using keldon::desktop::platform;

namespace {

// These names are looked up as symbols in the loaded library and must match its exports exactly.
constexpr const char* kIsTranslocated = "SecTranslocateIsTranslocatedURL";
constexpr const char* kOriginalPath = "SecTranslocateCreateOriginalPathForURL";

constexpr int32_t kNotFound = -43;  // the platform's "file not found"
constexpr int32_t kBadParameter = -50;

// Closes the library on every way out.
struct library {
    void* handle = nullptr;
    library() = default;
    // Copying is disabled because two owners of one handle would close it twice.
    library(const library&) = delete;
    library& operator=(const library&) = delete;
    ~library() {
        if (handle != nullptr) {
            keldon_dll_close(handle);
        }
    }
};

int write_path(const std::optional<std::string>& url, char* buffer) {
    // The terminator needs a byte too: a path of 1023 bytes fits the 1024-byte buffer, one of 1024
    // does not. On failure the buffer is left untouched.
    if (!url || url->empty() || url->size() >= KELDON_APP_PATH_SIZE) {
        return 0;
    }
    std::memcpy(buffer, url->c_str(), url->size() + 1);
    return 1;
}

}  // namespace

std::string keldon::detail::latin1_to_utf8(const char* bytes) {
    std::string out;
    for (const char* p = bytes != nullptr ? bytes : ""; *p != 0; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test
        // below, hence the cast.
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Two bytes are enough for every Latin-1 value. For example, 0xE9 gives 0xC0 | 3 =
            // 0xC3 and then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void keldon_app_open_url(const std::string& url) noexcept {
    platform().system->open_url(url);
}

int32_t keldon_app_alert(int32_t style, const char* title, const char* text, const char* first,
                         const char* second) noexcept {
    keldon::desktop::alert a;
    // Any style other than KELDON_ALERT_INFO is shown as a warning.
    a.style = style == KELDON_ALERT_INFO ? keldon::desktop::alert_style::informational
                                         : keldon::desktop::alert_style::warning;
    // Missing buttons are skipped, not kept as gaps, so a second button given without a first
    // takes the first position.
    for (const char* b : {first, second}) {
        if (b != nullptr && b[0] != 0) {
            a.buttons.emplace_back(b);
        }
    }
    if (title != nullptr) {
        a.message = title;
    }
    if (text != nullptr) {
        a.informative = text;
    }
    return platform().presenter->run_alert(a);
}

int32_t keldon_app_alert_warning(const char* title, const char* text, const char* first,
                                 const char* second) noexcept {
    return keldon_app_alert(KELDON_ALERT_WARNING, title, text, first, second);
}

int32_t keldon_app_alert_info(const char* title, const char* text, const char* first,
                              const char* second) noexcept {
    return keldon_app_alert(KELDON_ALERT_INFO, title, text, first, second);
}

bool keldon_app_is_translocated(const std::optional<std::string>& url,
                                std::optional<std::string>* location) noexcept {
    if (!url) {
        return false;
    }
    // Function pointers obtained from the library are valid only while this object lives, so all
    // calls through them stay within this scope.
    library lib;
    std::string path = platform().system->translocation_library();
    if (!keldon_dll_open(&lib.handle, path.c_str(), nullptr, 0)) {
        return false;
    }
    auto is_translocated = reinterpret_cast<keldon_translocate_is_translocated_fn>(
        keldon_dll_symbol(lib.handle, kIsTranslocated, nullptr, 0));
    bool flag = false;
    // The function's return value tells whether the query worked, and flag holds the answer; both
    // must be true.
    if (is_translocated == nullptr || !is_translocated(url->c_str(), &flag, nullptr) || !flag) {
        return false;
    }
    if (location != nullptr) {
        // Cleared first, so that a failed lookup does not leave the caller's old value looking
        // like a result.
        location->reset();
        auto original = reinterpret_cast<keldon_translocate_original_path_fn>(
            keldon_dll_symbol(lib.handle, kOriginalPath, nullptr, 0));
        if (char* found = original != nullptr ? original(url->c_str(), nullptr) : nullptr) {
            *location = found;
            // The returned string is owned here; it is freed once its text has been copied into
            // location.
            std::free(found);
        }
    }
    return true;
}

std::optional<std::string> keldon_app_untranslocate_url(std::optional<std::string> url) noexcept {
    std::optional<std::string> location;
    if (keldon_app_is_translocated(url, &location)) {
        // This may be empty: when the original cannot be found, callers get no path instead of the
        // translocated one.
        return location;
    }
    return url;
}

int keldon_app_bundle_path(char* buffer) noexcept {
    std::optional<std::string> url = platform().system->main_bundle_url();
    return url ? write_path(keldon_app_untranslocate_url(url), buffer) : 0;
}

int keldon_app_aux_executable_path(const char* name, char* buffer) noexcept {
    std::optional<std::string> url = platform().system->aux_executable_url(name);
    if (!url) {
        return 0;
    }
    std::optional<std::string> path = keldon_app_untranslocate_url(url);
    struct stat st {};
    // The checks apply to the mapped path, the one the caller receives, and not to the
    // translocated copy.
    if (!path || ::stat(path->c_str(), &st) != 0 || ::access(path->c_str(), X_OK) != 0) {
        return 0;
    }
    return write_path(path, buffer);
}

int32_t keldon_app_help_register() noexcept {
    std::optional<std::string> bundle = platform().system->main_bundle_url();
    return bundle ? platform().system->help_register(*bundle) : kNotFound;
}

int32_t keldon_app_help_goto_page(const char* page, const char* anchor) noexcept {
    if (!platform().system->main_bundle_url()) {
        return kNotFound;
    }
    keldon::desktop::info_value book = platform().system->bundle_info("CFBundleHelpBookName");
    // A missing key and a value of the wrong type are kept apart, giving -43 and -50.
    if (book.kind == keldon::desktop::info_value::missing) {
        return kNotFound;
    }
    if (book.kind != keldon::desktop::info_value::text) {
        return kBadParameter;
    }
    std::string mark = anchor != nullptr ? anchor : "";
    // A null pointer means no anchor, while an empty anchor is still passed on as a string. A null
    // page becomes an empty one.
    return platform().system->help_goto_page(book.value, page != nullptr ? page : "",
                                             anchor != nullptr ? &mark : nullptr);
}
