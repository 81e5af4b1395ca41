/*
 * Serves the application's system requests from plain files, the environment and the transcript.
 * settings::from_environment gathers the paths once, and system_services keeps them and builds the
 * defaults from the home folder. The bundle is worked out from the executable's path on each
 * request, and the auxiliary programs, Info.plist values and help pages are looked up under it.
 * Without a recognised bundle those lookups find nothing, but a help request is still written to
 * the transcript.
 */
#include "desktop/headless/services.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "privileged/headless/layer.h"
#include "privileged/plist.h"

namespace keldon::desktop::headless {

namespace {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a path without a slash gives an
// empty one. The root's slash is kept so that it does not turn into an empty path.
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::string name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    // stat follows symbolic links, so a dangling link counts as missing, as does a path that
    // cannot be reached.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The top dictionary of the property list at the path; none when it cannot be read as one.
std::optional<privileged::plist_value> read_dictionary(const std::string& path) {
    privileged::plist_value v;
    if (!privileged::plist_read_file(path, &v) || !v.is(privileged::plist_value::kind::dict)) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

settings settings::from_environment() {
    settings s;
    char exe[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink writes no terminating zero, hence the length it returns. On failure the path stays
    // empty and main_bundle_url finds no bundle.
    if (n > 0) {
        s.executable.assign(exe, static_cast<size_t>(n));
    }
    const char* home = std::getenv("HOME");
    s.home = home != nullptr ? home : "";
    const char* library = std::getenv("KELDON_DESKTOP_TRANSLOCATION_LIBRARY");
    s.translocation_library =
        library != nullptr ? library : "/System/Library/Frameworks/Security.framework/Security";
    const char* daemons = std::getenv("KELDON_DESKTOP_LAUNCH_DAEMONS");
    s.launch_daemons = daemons != nullptr ? daemons : "/Library/LaunchDaemons/";
    // A folder given without its final slash gets one, so "/tmp/daemons" becomes "/tmp/daemons/"
    // and matches the form of the default.
    if (!s.launch_daemons.empty() && s.launch_daemons.back() != '/') {
        s.launch_daemons += '/';
    }
    s.rights_file = privileged::headless::settings::rights_file_from_environment();
    return s;
}

// ---- user defaults ------------------------------------------------------------------------

defaults_file::defaults_file(std::string home, transcript& out) : out_(out) {
    // Without a home, path_ stays empty: load finds nothing, and save reports success without
    // writing, so values last as long as this object.
    if (!home.empty()) {
        path_ = home + "/Library/Preferences/com.morvel.KeldonWebServer.plist";
    }
    load();
}

void defaults_file::load() {
    std::optional<privileged::plist_value> kept = path_.empty() ? std::nullopt : read_dictionary(path_);
    if (!kept) {
        return;
    }
    for (const auto& [key, value] : kept->entries()) {
        // Integers and strings are both held as text, which integer_for_key parses, so a stored
        // string "8080" also reads as 8080.
        if (value.is(privileged::plist_value::kind::integer)) {
            values_[key] = std::to_string(value.integer_value());
        } else if (value.is(privileged::plist_value::kind::string)) {
            values_[key] = value.string_value();
        }
    }
}

bool defaults_file::save() {
    if (path_.empty()) {
        return true;
    }
    // mkdir makes one level at a time, so Library comes before Preferences. The results are
    // ignored, since the folders usually exist already.
    std::string folder = parent_of(path_);
    ::mkdir(parent_of(folder).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    privileged::plist_value kept = privileged::plist_value::dictionary();
    for (const auto& [key, value] : values_) {
        kept.set(key, privileged::plist_value::number(std::strtoll(value.c_str(), nullptr, 10)));
    }
    return privileged::plist_save(path_, kept, 0600);
}

void defaults_file::register_defaults(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        // Kept apart from values_, so a registered default is not written to the file; registering
        // a key again replaces its earlier default.
        registered_[key] = value;
    }
}

// A set or loaded value wins over a registered default, and a key found in neither gives 0. Text
// that does not begin with a number also reads as 0.
int64_t defaults_file::integer_for_key(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) {
        it = registered_.find(key);
        if (it == registered_.end()) {
            return 0;
        }
    }
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

void defaults_file::set_integer(const std::string& key, int64_t value) {
    // Changed in memory before saving, so the new value holds for this run even when the file
    // cannot be written; the failure is then noted in the transcript.
    values_[key] = std::to_string(value);
    if (!save()) {
        out_.line("syslog " + transcript::escape("Cannot save the user defaults in " + path_));
    }
}

// ---- services -----------------------------------------------------------------------------

system_services::system_services(settings s, transcript& out)
    : settings_(std::move(s)), out_(out), defaults_(settings_.home, out) {}

void system_services::open_url(const std::string& url) {
    out_.line("open " + transcript::escape(url));
}

// Returns a plain path, not a URL with a scheme. "/Applications/X.app/Contents/MacOS/x" gives
// "/Applications/X.app"; another folder layout gives none. The length test refuses a bare ".app"
// and keeps the subtraction below from wrapping round.
std::optional<std::string> system_services::main_bundle_url() {
    std::string macos = parent_of(settings_.executable);
    std::string contents = parent_of(macos);
    std::string bundle = parent_of(contents);
    std::string name = name_of(bundle);
    if (name_of(macos) != "MacOS" || name_of(contents) != "Contents" || name.size() <= 4 ||
        name.compare(name.size() - 4, 4, ".app") != 0) {
        return std::nullopt;
    }
    return bundle;
}

std::optional<std::string> system_services::aux_executable_url(const std::string& name) {
    std::optional<std::string> bundle = main_bundle_url();
    // A name holding a slash is refused, so the lookup stays with direct entries of
    // Contents/MacOS.
    if (!bundle || name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string path = *bundle + "/Contents/MacOS/" + name;
    return exists(path) ? std::optional<std::string>(path) : std::nullopt;
}

// Reads Info.plist anew on each call. A missing bundle, file or key leaves the result as
// info_value starts out; a value that is not a string is reported as other, with empty text.
info_value system_services::bundle_info(const std::string& key) {
    info_value result;
    std::optional<std::string> bundle = main_bundle_url();
    std::optional<privileged::plist_value> info =
        bundle ? read_dictionary(*bundle + "/Contents/Info.plist") : std::nullopt;
    const privileged::plist_value* value = info ? info->find(key) : nullptr;
    if (value != nullptr) {
        bool text = value->is(privileged::plist_value::kind::string);
        result.kind = text ? info_value::text : info_value::other;
        result.value = text ? value->string_value() : "";
    }
    return result;
}

int32_t system_services::help_register(const std::string& bundle_url) {
    // Checks the path and records nothing, so help_goto_page does not depend on an earlier
    // registration.
    return exists(bundle_url) ? 0 : -43;
}

// Returns 0 even when the page is not found; the transcript line then ends in "(none)" in place of
// the file. The anchor is shown after the page as "page#anchor" but plays no part in the file
// lookup.
int32_t system_services::help_goto_page(const std::string& book, const std::string& page,
                                        const std::string* anchor) {
    std::string where = "(none)";
    info_value folder = bundle_info("CFBundleHelpBookFolder");
    std::optional<std::string> bundle = main_bundle_url();
    if (bundle && folder.kind == info_value::text) {
        std::string file = *bundle + "/Contents/Resources/" + folder.value + "/" + page;
        if (exists(file)) {
            where = file;
        }
    }
    out_.line("help " + transcript::quote(book) + " " +
              transcript::quote(page + (anchor ? "#" + *anchor : "")) + " " + transcript::quote(where));
    return 0;
}

void system_services::system_log(const std::string& text) {
    out_.line("syslog " + transcript::escape(text));
}

}  // namespace keldon::desktop::headless
