// The headless system services: opened URLs, help pages and system-log lines go to the
// transcript; the user defaults live in a file under the user's home folder; the main
// bundle is the "X.app" folder whose Contents/MacOS/ holds the running program, with its
// auxiliary executables beside it and its information values in Contents/Info.plist.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "desktop/headless/transcript.h"
#include "desktop/platform/services.h"

namespace keldon::desktop::headless {

struct settings {
    std::string executable;             // the running program: "/proc/self/exe" resolved
    std::string home;                   // where the defaults file goes: $HOME (none: not kept)
    std::string translocation_library;  // KELDON_DESKTOP_TRANSLOCATION_LIBRARY, else the system's
    std::string launch_daemons;         // KELDON_DESKTOP_LAUNCH_DAEMONS, else "/Library/LaunchDaemons/"
    std::string rights_file;  // the rights database: KELDON_DESKTOP_RIGHTS, else "/var/db/auth.plist"
    static settings from_environment();
};

// A property list, <home>/Library/Preferences/com.morvel.KeldonWebServer.plist, written
// whole to a new file in that folder and renamed over the old one.
class defaults_file : public user_defaults {
public:
    defaults_file(std::string home, transcript& out);
    void register_defaults(const std::map<std::string, std::string>& values) override;
    int64_t integer_for_key(const std::string& key) override;
    void set_integer(const std::string& key, int64_t value) override;
    // The file's path ("" when the values are not kept).
    const std::string& path() const { return path_; }

private:
    void load();
    bool save();

    std::string path_;
    transcript& out_;
    std::map<std::string, std::string> registered_;
    std::map<std::string, std::string> values_;
};

class system_services : public services {
public:
    system_services(settings s, transcript& out);

    void open_url(const std::string& url) override;
    user_defaults& defaults() override { return defaults_; }
    std::optional<std::string> main_bundle_url() override;
    std::optional<std::string> aux_executable_url(const std::string& name) override;
    info_value bundle_info(const std::string& key) override;
    int32_t help_register(const std::string& bundle_url) override;
    int32_t help_goto_page(const std::string& book, const std::string& page,
                           const std::string* anchor) override;
    void system_log(const std::string& text) override;
    std::string translocation_library() override { return settings_.translocation_library; }
    std::string launch_daemons_folder() override { return settings_.launch_daemons; }

private:
    settings settings_;
    transcript& out_;
    defaults_file defaults_;
};

}  // namespace keldon::desktop::headless
