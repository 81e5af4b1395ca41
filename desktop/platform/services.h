// The system services the desktop application uses: opening a URL in the user's default
// application, the user defaults, the main bundle (its folder, its auxiliary executables
// and the values of its information file), the help viewer, the system log, and the
// layer's settings.
//
// A URL of a file here is its absolute path. Thread rule: main thread only, except
// system_log, which any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The App Translocation functions the support routines look up in the library named by
// translocation_library(), in the form this layer gives them: a URL is a path in UTF-8.
// The original path is a new text (malloc) the caller frees, or null.
extern "C" {
using keldon_translocate_is_translocated_fn = int (*)(const char* url, bool* translocated, void** error);
using keldon_translocate_original_path_fn = char* (*)(const char* url, void** error);
}

namespace keldon::desktop {

// Values kept for the user between runs; a registered default answers for a key the user
// never set. Every change is saved at once, whole (a failed save keeps the old values).
class user_defaults {
public:
    virtual ~user_defaults() = default;
    virtual void register_defaults(const std::map<std::string, std::string>& values) = 0;
    // The integer the value begins with; 0 for a missing key.
    virtual int64_t integer_for_key(const std::string& key) = 0;
    virtual void set_integer(const std::string& key, int64_t value) = 0;
};

// A value of the bundle's information file.
struct info_value {
    enum kind_t { missing, text, other } kind = missing;
    std::string value;  // for text
};

class services {
public:
    virtual ~services() = default;

    // Opens the URL in the user's default application for it (the browser for http).
    virtual void open_url(const std::string& url) = 0;

    virtual user_defaults& defaults() = 0;

    // The main bundle's folder; none when the program does not run from a bundle.
    virtual std::optional<std::string> main_bundle_url() = 0;
    // The bundle's auxiliary executable of that name (it exists, runnable or not); none
    // without a bundle or such a file.
    virtual std::optional<std::string> aux_executable_url(const std::string& name) = 0;
    virtual info_value bundle_info(const std::string& key) = 0;

    // The help viewer: registering the bundle's help book and opening one of its pages;
    // the platform's status (0 when it went well).
    virtual int32_t help_register(const std::string& bundle_url) = 0;
    virtual int32_t help_goto_page(const std::string& book, const std::string& page,
                                   const std::string* anchor) = 0;

    virtual void system_log(const std::string& text) = 0;

    // Settings of the layer: the library with the App Translocation functions, and the
    // folder of the Launch Daemon property lists (ending in "/").
    virtual std::string translocation_library() = 0;
    virtual std::string launch_daemons_folder() = 0;
};

}  // namespace keldon::desktop
