#include "desktop/headless/services.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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

// Holds a runtime object until the end of the scope.
struct held_object {
    keldon_object* p = nullptr;
    held_object() = default;
    held_object(const held_object&) = delete;
    held_object& operator=(const held_object&) = delete;
    ~held_object() {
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
    // Without the blanks of the file's layout around it.
    size_t first = text.find_first_not_of(" \t\r\n");
    size_t last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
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

// One entry of a property list's dictionary: the key, its value element's name
// ("string", "integer"...) and text.
struct plist_entry {
    std::string key;
    std::string kind;
    std::string text;
};

// The entries of the property list's top dictionary; false when the file cannot be read
// as one.
bool read_plist(const std::string& path, std::vector<plist_entry>* entries) {
    if (!keldon_thread_context_ensure()) {
        return false;
    }
    held_object pool;
    pool.p = keldon_mempool_new(nullptr, 0, 0);
    held_object parser;
    auto* p = pool.p != nullptr ? keldon_xmlparser_new(static_cast<keldon_mempool*>(pool.p), 0) : nullptr;
    parser.p = p;
    if (p == nullptr || !keldon_xmlparser_parse_file(p, path.c_str())) {
        return false;
    }
    held_object root;
    auto* top = keldon_xmlparser_root(p);
    root.p = top;
    const keldon_xmlnode* dict =
        top != nullptr ? child_element(child_element(top, "plist"), "dict") : nullptr;
    if (dict == nullptr) {
        return false;
    }
    // A dictionary is a row of key elements, each followed by its value element.
    const keldon_xmlnode* key = nullptr;
    for (uint32_t i = 0, n = children(dict); i < n; ++i) {
        const keldon_xmlnode* child = child_at(dict, i);
        std::string kind = element_name(child);
        if (kind.empty()) {
            continue;
        }
        if (key != nullptr) {
            entries->push_back({element_text(key), kind, element_text(child)});
            key = nullptr;
        } else if (kind == "key") {
            key = child;
        }
    }
    return true;
}

// Adds an element with the text (none: empty) to the node; false on failure.
bool add_element(keldon_mempool* pool, keldon_xmlnode* node, const char* name, const std::string* text,
                 keldon_xmlnode** made = nullptr) {
    held_object element;
    auto* e = keldon_xmlnode_new(pool, 0, name, nullptr, KELDON_XMLNODE_ELEMENT, 0, 0, 0);
    element.p = e;
    if (e == nullptr || !keldon_xmlnode_append_child(node, e)) {
        return false;
    }
    if (text != nullptr) {
        held_object content;
        content.p = keldon_xmlnode_append_text(e, text->data(), text->size(), 0);
        if (content.p == nullptr) {
            return false;
        }
    }
    if (made != nullptr) {
        *made = e;  // the parent's reference keeps it
    }
    return true;
}

// Writes the entries as a property list, replacing the file whole (a new file renamed
// over it; a failure leaves the old one).
bool write_plist(const std::string& path, const std::vector<plist_entry>& entries) {
    if (!keldon_thread_context_ensure()) {
        return false;
    }
    held_object pool;
    pool.p = keldon_mempool_new(nullptr, 0, 0);
    auto* in = static_cast<keldon_mempool*>(pool.p);
    held_object document;
    auto* root =
        in != nullptr ? keldon_xmlnode_new(in, 0, "ROOT", nullptr, KELDON_XMLNODE_ELEMENT, 0, 0, 0) : nullptr;
    document.p = root;
    keldon_xmlnode* plist = nullptr;
    keldon_xmlnode* dict = nullptr;
    if (root == nullptr || !add_element(in, root, "plist", nullptr, &plist) ||
        !keldon_xmlnode_set_attr(plist, "version", "1.0") ||
        !add_element(in, plist, "dict", nullptr, &dict)) {
        return false;
    }
    for (const plist_entry& e : entries) {
        if (!add_element(in, dict, "key", &e.key) || !add_element(in, dict, e.kind.c_str(), &e.text)) {
            return false;
        }
    }
    return keldon_xmlnode_save(root, path.c_str(), nullptr, nullptr) != 0;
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
        path_ = home + "/Library/Preferences/com.morvel.KeldonWebServer.plist";
    }
    load();
}

void defaults_file::load() {
    std::vector<plist_entry> entries;
    if (!path_.empty() && read_plist(path_, &entries)) {
        for (const plist_entry& e : entries) {
            values_[e.key] = e.text;
        }
    }
}

bool defaults_file::save() {
    if (path_.empty()) {
        return true;
    }
    std::string folder = parent_of(path_);
    ::mkdir(parent_of(folder).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    std::vector<plist_entry> entries;
    for (const auto& [key, value] : values_) {
        entries.push_back({key, "integer", value});
    }
    return write_plist(path_, entries);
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
    std::vector<plist_entry> entries;
    if (!bundle || !read_plist(*bundle + "/Contents/Info.plist", &entries)) {
        return result;
    }
    for (const plist_entry& e : entries) {
        if (e.key == key) {
            result.kind = e.kind == "string" ? info_value::text : info_value::other;
            result.value = e.kind == "string" ? e.text : "";
            break;
        }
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
