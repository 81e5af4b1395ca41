/*
 * Holds property list values in memory, converts them to XML text and back, and replaces files on
 * disk with the result. Reading passes the file's bytes through the runtime's XML parser and walks
 * the node tree while its root is held. Saving serializes first, then opens a temporary file
 * beside the target, fills it and renames it over the target; the second of these steps takes over
 * the descriptor and temporary name the first one made. The file functions leave the cause of a
 * failure in errno.
 */
#include "privileged/plist.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace keldon::privileged {

// ---- values -------------------------------------------------------------------------------

plist_value plist_value::text(std::string s) {
    plist_value v;
    v.kind_ = kind::string;
    v.text_ = std::move(s);
    return v;
}

plist_value plist_value::number(int64_t n) {
    plist_value v;
    v.kind_ = kind::integer;
    v.number_ = n;
    return v;
}

plist_value plist_value::truth(bool b) {
    plist_value v;
    v.kind_ = kind::boolean;
    v.truth_ = b;
    return v;
}

plist_value plist_value::list(std::vector<plist_value> items) {
    plist_value v;
    v.kind_ = kind::array;
    v.items_ = std::move(items);
    return v;
}

// A default-constructed value serves as the empty dictionary, so no kind is set here as the other
// makers do.
plist_value plist_value::dictionary() {
    return plist_value();
}

// Linear search. The result points at the stored value itself, so it must not be used after that
// entry is erased; null stands for a missing key as well as for a value that is no dictionary.
const plist_value* plist_value::find(std::string_view key) const {
    if (kind_ != kind::dict) {
        return nullptr;
    }
    for (const auto& [k, v] : entries_) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// A known key keeps its place and gets the new value; a new one goes to the end. This keeps keys
// unique and gives the writer a stable order.
void plist_value::set(const std::string& key, plist_value v) {
    for (auto& [k, old] : entries_) {
        if (k == key) {
            old = std::move(v);
            return;
        }
    }
    entries_.emplace_back(key, std::move(v));
}

bool plist_value::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            // Erasing invalidates the iterator, so the loop must be left at once; as set keeps
            // keys unique, there is no second match to look for.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

bool plist_value::operator==(const plist_value& other) const {
    if (kind_ != other.kind_) {
        return false;
    }
    switch (kind_) {
        case kind::string:
            return text_ == other.text_;
        case kind::integer:
            return number_ == other.number_;
        case kind::boolean:
            return truth_ == other.truth_;
        case kind::array:
            return items_ == other.items_;
        case kind::dict:
            // Entries compare in stored order, so two dictionaries with the same pairs set in a
            // different order are unequal.
            return entries_ == other.entries_;
    }
    return false;
}

// ---- writer -------------------------------------------------------------------------------

namespace {

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The length of the UTF-8 sequence at the text's start that XML can carry, 0 for none.
size_t xml_char(std::string_view s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // the ASCII test. The text must not be empty.
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
        return b >= 0x20 || b == '\t' || b == '\n' || b == '\r' ? 1 : 0;
    }
    // The lead byte gives the length. Continuation bytes (0x80 to 0xBF) cannot start a sequence,
    // and 0xC0 and 0xC1 could only begin overlong forms, so all of these give 0.
    size_t n = b >= 0xF0 ? (b <= 0xF4 ? 4 : 0) : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || s.size() < n) {
        return 0;
    }
    // Keeps the payload bits of the lead byte; each further byte adds six. E2 82 AC starts as 0x2,
    // becomes 0x82 and ends as 0x20AC.
    uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Two-byte sequences need no test,
    // since their lead byte starts at 0xC2.
    bool shortest = (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000) || n == 2;
    // Surrogates, U+FFFE and U+FFFF are well-formed in bit pattern but are not XML characters, so
    // a text with one cannot be written.
    bool allowed = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    return shortest && allowed ? n : 0;
}

// Appends as it goes, so on false *out holds the part before the bad character and the caller has
// to discard it.
bool escaped(std::string_view s, std::string* out) {
    while (!s.empty()) {
        size_t n = xml_char(s);
        if (n == 0) {
            return false;
        }
        switch (s[0]) {
            case '&':
                *out += "&amp;";
                break;
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '"':
                *out += "&quot;";
                break;
            case '\'':
                *out += "&apos;";
                break;
            case '\r':
                *out += "&#13;";  // a raw one would read back as a line feed
                break;
            default:
                out->append(s.data(), n);
        }
        // The replaced characters are single bytes, so n is 1 for them; a longer sequence goes
        // through the default case whole.
        s.remove_prefix(n);
    }
    return true;
}

bool element(const char* name, std::string_view content, const std::string& indent, std::string* out) {
    *out += indent + "<" + name + ">";
    bool ok = escaped(content, out);
    *out += std::string("</") + name + ">\n";
    // The closing tag is added even after a failure; the result alone tells whether the text can
    // be used.
    return ok;
}

// Writes one value and, by recursion, what it contains, four spaces deeper per level. The first
// text that XML cannot carry ends the whole walk with false.
bool write_value(const plist_value& v, int depth, std::string* out) {
    std::string indent(static_cast<size_t>(depth) * 4, ' ');
    switch (v.type()) {
        case plist_value::kind::string:
            return element("string", v.string_value(), indent, out);
        case plist_value::kind::integer:
            return element("integer", std::to_string(v.integer_value()), indent, out);
        case plist_value::kind::boolean:
            *out += indent + (v.bool_value() ? "<true/>\n" : "<false/>\n");
            return true;
        case plist_value::kind::array:
            if (v.items().empty()) {
                *out += indent + "<array/>\n";
                return true;
            }
            *out += indent + "<array>\n";
            for (const plist_value& item : v.items()) {
                if (!write_value(item, depth + 1, out)) {
                    return false;
                }
            }
            *out += indent + "</array>\n";
            return true;
        case plist_value::kind::dict:
            if (v.entries().empty()) {
                *out += indent + "<dict/>\n";
                return true;
            }
            *out += indent + "<dict>\n";
            for (const auto& [key, value] : v.entries()) {
                // The key is indented by hand to the column that depth + 1 gives its value, so
                // both stand one level inside the dictionary.
                if (!element("key", key, indent + "    ", out) || !write_value(value, depth + 1, out)) {
                    return false;
                }
            }
            *out += indent + "</dict>\n";
            return true;
    }
    return false;
}

}  // namespace

// Appends to *out. On false the text is incomplete, without the closing tag, and must not be
// stored.
bool plist_write(const plist_value& value, std::string* out) {
    *out += kHead;
    if (!write_value(value, 0, out)) {
        return false;
    }
    *out += "</plist>\n";
    return true;
}

// ---- reader -------------------------------------------------------------------------------

namespace {

// Holds a runtime object until the end of the scope.
struct held_object {
    keldon_object* p = nullptr;
    explicit held_object(void* object) : p(static_cast<keldon_object*>(object)) {}
    held_object(const held_object&) = delete;
    held_object& operator=(const held_object&) = delete;
    ~held_object() {
        if (p != nullptr) {
            keldon_object_release(p);
        }
    }
};

// The element children, borrowed; false when text other than blanks stands between them.
bool element_children(const keldon_xmlnode* node, std::vector<const keldon_xmlnode*>* out) {
    uint32_t n = node->children != nullptr ? keldon_array_count(node->children) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto* child = static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
        // Nodes that are neither elements nor character data, such as comments, are passed over
        // without an error.
        if (child->type == KELDON_XMLNODE_ELEMENT) {
            out->push_back(child);
        } else if (child->type == KELDON_XMLNODE_TEXT || child->type == KELDON_XMLNODE_CDATA) {
            std::string_view text = child->name != nullptr ? keldon_string_cstr(child->name) : "";
            if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
                return false;
            }
        }
    }
    return true;
}

// The element's whole character content; false when it holds elements.
bool element_text(const keldon_xmlnode* node, std::string* out) {
    uint32_t n = node->children != nullptr ? keldon_array_count(node->children) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto* child = static_cast<const keldon_xmlnode*>(keldon_array_get(node->children, i));
        if (child->type == KELDON_XMLNODE_ELEMENT) {
            return false;
        }
        if ((child->type == KELDON_XMLNODE_TEXT || child->type == KELDON_XMLNODE_CDATA) &&
            child->name != nullptr) {
            *out += keldon_string_cstr(child->name);
        }
    }
    return true;
}

std::string name_of(const keldon_xmlnode* node) {
    return node->name != nullptr ? keldon_string_cstr(node->name) : "";
}

// Converts one element, recursing for arrays and dictionaries. *out is assigned only after the
// element was read completely, so a failure leaves it as it was. An element name not handled
// below, such as "real" or "date", fails the entire document.
bool read_value(const keldon_xmlnode* node, plist_value* out) {
    std::string name = name_of(node);
    std::string text;
    std::vector<const keldon_xmlnode*> children;
    if (name == "string") {
        if (!element_text(node, &text)) {
            return false;
        }
        *out = plist_value::text(std::move(text));
        return true;
    }
    if (name == "integer") {
        if (!element_text(node, &text)) {
            return false;
        }
        size_t first = text.find_first_not_of(" \t\r\n");
        size_t last = text.find_last_not_of(" \t\r\n");
        // Blanks around the number are dropped, while those inside a string element are kept. An
        // element of blanks alone gives an empty text, which is refused below.
        std::string digits = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        char* end = nullptr;
        // strtoll reports overflow through errno and does not clear it on success, so an old
        // ERANGE would otherwise reject a good number.
        errno = 0;
        long long n = std::strtoll(digits.c_str(), &end, 10);
        // The end must be reached: "12 34" stops at the blank and "0x1F" at the x, so both are
        // refused instead of being read as 12 and 0.
        if (digits.empty() || *end != 0 || errno == ERANGE) {
            return false;
        }
        *out = plist_value::number(n);
        return true;
    }
    if (name == "true" || name == "false") {
        if (!element_children(node, &children) || !children.empty() || !element_text(node, &text) ||
            text.find_first_not_of(" \t\r\n") != std::string::npos) {
            return false;
        }
        *out = plist_value::truth(name == "true");
        return true;
    }
    if (name == "array") {
        if (!element_children(node, &children)) {
            return false;
        }
        plist_value list = plist_value::list();
        for (const keldon_xmlnode* child : children) {
            plist_value item;
            if (!read_value(child, &item)) {
                return false;
            }
            list.append(std::move(item));
        }
        *out = std::move(list);
        return true;
    }
    if (name == "dict") {
        // Keys and values alternate as siblings, so an odd count means that one lacks its partner.
        // Checking it first keeps the i + 1 below in range.
        if (!element_children(node, &children) || children.size() % 2 != 0) {
            return false;
        }
        plist_value dict = plist_value::dictionary();
        for (size_t i = 0; i < children.size(); i += 2) {
            std::string key;
            plist_value value;
            if (name_of(children[i]) != "key" || !element_text(children[i], &key) ||
                !read_value(children[i + 1], &value)) {
                return false;
            }
            // A repeated key is no error: the later value replaces the earlier one.
            dict.set(key, std::move(value));
        }
        *out = std::move(dict);
        return true;
    }
    return false;
}

}  // namespace

bool plist_parse(std::string_view text, plist_value* out) {
    if (!keldon_thread_context_ensure()) {
        return false;
    }
    // The order of the holders matters: they are destroyed in reverse, so the root goes first,
    // then the parser, and the pool the parser was made with goes last.
    held_object pool(keldon_mempool_new(nullptr, 0, 0));
    if (pool.p == nullptr) {
        return false;
    }
    held_object parser(keldon_xmlparser_new(reinterpret_cast<keldon_mempool*>(pool.p), 0));
    auto* p = reinterpret_cast<keldon_xmlparser*>(parser.p);
    // The second feed, with no data, marks the end of the input, so that a document cut off in the
    // middle is noticed.
    if (p == nullptr || !keldon_xmlparser_feed(p, text.data(), text.size()) ||
        !keldon_xmlparser_feed(p, nullptr, 0)) {
        return false;
    }
    // The node pointers gathered below are borrowed from this tree and hold only while root does;
    // read_value copies the text it needs into *out.
    held_object root(keldon_xmlparser_root(p));
    auto* top = reinterpret_cast<const keldon_xmlnode*>(root.p);
    std::vector<const keldon_xmlnode*> elements;
    if (top == nullptr || !element_children(top, &elements) || elements.size() != 1 ||
        name_of(elements[0]) != "plist") {
        return false;
    }
    std::vector<const keldon_xmlnode*> values;
    // A plist element holds exactly one value; an empty one or one with two values is refused.
    if (!element_children(elements[0], &values) || values.size() != 1) {
        return false;
    }
    return read_value(values[0], out);
}

bool plist_read_file(const std::string& path, plist_value* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    // Continues after a read interrupted by a signal; n is 0 at the end of the file and negative
    // for a real error.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    // close may change errno, so the read's error is saved first.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        errno = err;
        return false;
    }
    if (!plist_parse(text, out)) {
        // Tells a file that was read but is no valid list from one that could not be read, whose
        // errno comes from the system.
        errno = EINVAL;
        return false;
    }
    return true;
}

// ---- saving -------------------------------------------------------------------------------

int open_replacement(const std::string& path, int flags, mode_t mode, uid_t owner, gid_t group,
                     std::string* temp) {
    // Creates the temporary file in the target's own folder, since rename cannot cross file
    // systems. "/etc/a.plist" gives "/etc/.a.plist." plus eight hex digits; "/a" keeps "/" as its
    // folder and "a" uses ".". Returns the descriptor, owned by the caller, or -1 with errno set
    // and no file left behind.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        uint32_t r = 0;
        if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            return -1;
        }
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", r);
        *temp = folder + "/." + name + suffix;
        // O_EXCL makes the open fail if the name exists, even as a symbolic link, so the
        // descriptor belongs to a file created here. A taken name leads to a new random suffix, up
        // to 16 tries; other errors end the attempt.
        fd = ::open(temp->c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    // The owner on the descriptor, and the mode exactly as asked, whatever the umask took.
    bool owned = (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) ||
                 ::fchown(fd, owner, group) == 0;
    // The mode comes after the owner because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (!owned || ::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp->c_str());
        errno = err;
        return -1;
    }
    return fd;
}

// Takes over fd and temp: the descriptor is closed on success and failure alike, and a failure
// also removes the temporary file. The target keeps its old content until the rename puts the new
// file in place in one step.
bool finish_replacement(int fd, const std::string& temp, const std::string& path, const std::string& text) {
    // The first failing step's error is the one reported.
    int err = 0;
    auto step = [&err](bool good) {
        if (!good && err == 0) {
            err = errno != 0 ? errno : EIO;
        }
        return good;
    };
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = step(n > 0);
        // write may take fewer bytes than offered, so the loop goes on from what was stored; a
        // result of 0 counts as a failure and cannot loop endlessly.
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The data is flushed before the rename, so that after a crash the target's name does not
    // stand for content that had not reached the disk.
    ok = ok && step(::fsync(fd) == 0);
    // step comes first so that close runs even after an earlier failure; the other steps are
    // skipped then.
    ok = step(::close(fd) == 0) && ok;
    ok = ok && step(::rename(temp.c_str(), path.c_str()) == 0);
    if (!ok) {
        ::unlink(temp.c_str());
        // Set after unlink, which may overwrite errno with its own result.
        errno = err;
    }
    return ok;
}

bool plist_save(const std::string& path, const plist_value& value, mode_t mode, uid_t owner, gid_t group) {
    std::string text;
    // Serializing before any file is created means that a value XML cannot carry leaves the disk
    // untouched.
    if (!plist_write(value, &text)) {
        errno = EINVAL;
        return false;
    }
    std::string temp;
    int fd = open_replacement(path, O_WRONLY, mode, owner, group, &temp);
    // With no descriptor the second half is skipped, and errno still holds what open_replacement
    // left.
    return fd >= 0 && finish_replacement(fd, temp, path, text);
}

}  // namespace keldon::privileged
