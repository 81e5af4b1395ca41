#include "desktop/headless/services.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace keldon::desktop::headless {

namespace {

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::string name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Holds what a parse of the information file made.
struct held_node {
    keldon_object* p = nullptr;
    held_node() = default;
    held_node(const held_node&) = delete;
    held_node& operator=(const held_node&) = delete;
    ~held_node() {
        if (p != nullptr) {
            keldon_object_release(p);
        }
    }
};

std::string element_name(const keldon_xmlnode* node) {
    return node->type == KELDON_XMLNODE_ELEMENT && node->name != nullptr ? keldon_string_cstr(node->name)
                                                                         : "";
}

// The children, borrowed.
uint32_t children(const keldon_xmlnode* node) {
    return node != nullptr ? keldon_array_count(node->children) : 0;
}

const keldon_xmlnode* child_at(const keldon_xmlnode* node, uint32_t i) {
    return static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
}

// The element's text: its text and CDATA children, in order.
std::string element_text(const keldon_xmlnode* node) {
    std::string text;
    for (uint32_t i = 0, n = children(node); i < n; ++i) {
        const keldon_xmlnode* child = child_at(node, i);
        if ((child->type == KELDON_XMLNODE_TEXT || child->type == KELDON_XMLNODE_CDATA) &&
            child->name != nullptr) {
            text += keldon_string_cstr(child->name);
        }
    }
    return text;
}

// The first child element of that name, or null.
const keldon_xmlnode* child_element(const keldon_xmlnode* node, const char* name) {
    for (uint32_t i = 0, n = children(node); i < n; ++i) {
        const keldon_xmlnode* child = child_at(node, i);
        if (element_name(child) == name) {
            return child;
        }
    }
    return nullptr;
}

}  // namespace

settings settings::from_environment() {
    settings s;
    char exe[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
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
    if (!s.launch_daemons.empty() && s.launch_daemons.back() != '/') {
        s.launch_daemons += '/';
    }
    return s;
}

// ---- user defaults ------------------------------------------------------------------------

defaults_file::defaults_file(std::string home, transcript& out) : out_(out) {
    if (!home.empty()) {
        path_ = home + "/.config/keldon-desktop/defaults";
    }
    load();
}

void defaults_file::load() {
    if (path_.empty()) {
        return;
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0) {
            values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
}

bool defaults_file::save() {
    if (path_.empty()) {
        return true;
    }
    std::string folder = parent_of(path_);
    std::string config = parent_of(folder);
    ::mkdir(config.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    std::string text;
    for (const auto& [key, value] : values_) {
        text += key + "=" + value + "\n";
    }
    std::string temp = path_ + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void defaults_file::register_defaults(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        registered_[key] = value;
    }
}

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
    if (!bundle || name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string path = *bundle + "/Contents/MacOS/" + name;
    return exists(path) ? std::optional<std::string>(path) : std::nullopt;
}

info_value system_services::bundle_info(const std::string& key) {
    info_value result;
    std::optional<std::string> bundle = main_bundle_url();
    if (!bundle || !keldon_thread_context_ensure()) {
        return result;
    }
    held_node pool;
    pool.p = keldon_mempool_new(nullptr, 0, 0);
    if (pool.p == nullptr) {
        return result;
    }
    held_node parser;
    auto* p = keldon_xmlparser_new(static_cast<keldon_mempool*>(pool.p), 0);
    parser.p = p;
    std::string file = *bundle + "/Contents/Info.plist";
    if (p == nullptr || !keldon_xmlparser_parse_file(p, file.c_str())) {
        return result;
    }
    held_node root;
    auto* top = keldon_xmlparser_root(p);
    root.p = top;
    const keldon_xmlnode* dict =
        top != nullptr ? child_element(child_element(top, "plist"), "dict") : nullptr;
    if (dict == nullptr) {
        return result;
    }
    // A dictionary is a row of key elements, each followed by its value element.
    bool take_next = false;
    for (uint32_t i = 0, n = children(dict); i < n; ++i) {
        const keldon_xmlnode* child = child_at(dict, i);
        std::string kind = element_name(child);
        if (kind.empty()) {
            continue;
        }
        if (take_next) {
            result.kind = kind == "string" ? info_value::text : info_value::other;
            result.value = kind == "string" ? element_text(child) : "";
            return result;
        }
        take_next = kind == "key" && element_text(child) == key;
    }
    return result;
}

int32_t system_services::help_register(const std::string& bundle_url) {
    return exists(bundle_url) ? 0 : -43;
}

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
