// Plain routines the whole desktop application shares: opening a URL, modal alerts with
// fixed button codes, undoing App Translocation, the paths of the application bundle and
// of its auxiliary executables, and the help book.
//
// Texts are UTF-8. Thread rule: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The size of the path buffers of the routines below.
inline constexpr size_t KELDON_APP_PATH_SIZE = 1024;

// Alert styles of keldon_app_alert.
inline constexpr int32_t KELDON_ALERT_WARNING = 0;
inline constexpr int32_t KELDON_ALERT_INFO = 1;

// Opens the URL in the user's default application for it (the browser for http, https).
void keldon_app_open_url(const std::string& url) noexcept;

// Runs an alert modally: the title (when given) is its message, the text (when given) its
// informative text, a first and a second button when given and not empty. The pressed
// button's code: 1000 the first (also the platform's one default button when none is
// given), 1001 the second.
int32_t keldon_app_alert(int32_t style, const char* title, const char* text, const char* first,
                         const char* second) noexcept;
int32_t keldon_app_alert_warning(const char* title, const char* text, const char* first,
                                 const char* second) noexcept;
int32_t keldon_app_alert_info(const char* title, const char* text, const char* first,
                              const char* second) noexcept;

// Whether the URL is a translocated copy of a bundle, asked of the App Translocation
// functions of the platform's security library (loaded for the call); false without a
// URL, without the library or its first function. With location given and the URL
// translocated, *location is the URL where the user keeps it (none when the second
// function is missing or fails).
bool keldon_app_is_translocated(const std::optional<std::string>& url,
                                std::optional<std::string>* location) noexcept;
// The URL where the user keeps it (possibly none) for a translocated URL, else the URL.
std::optional<std::string> keldon_app_untranslocate_url(std::optional<std::string> url) noexcept;

// The main bundle's path, not translocated, into a buffer of KELDON_APP_PATH_SIZE bytes.
// 1; 0 without a bundle, when its location cannot be found or does not fit.
int keldon_app_bundle_path(char* buffer) noexcept;
// The same for the bundle's auxiliary executable of that name; 1 only when the file
// exists and the user may run it.
int keldon_app_aux_executable_path(const char* name, char* buffer) noexcept;

// Registers the main bundle's help book: the platform's status, -43 without a bundle.
int32_t keldon_app_help_register() noexcept;
// Opens the page (and the anchor, when given) of the help book the bundle's information
// key "CFBundleHelpBookName" names: the platform's status; -43 without a bundle or that
// key, -50 when its value is not a text.
int32_t keldon_app_help_goto_page(const char* page, const char* anchor) noexcept;

namespace keldon::detail {

// The bytes read as ISO Latin-1, in UTF-8.
std::string latin1_to_utf8(const char* bytes);

}  // namespace keldon::detail
