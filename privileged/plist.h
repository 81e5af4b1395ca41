// Property lists, our own writer and reader: the values the desktop application, the XPC
// service, the helper tool and their stand-ins keep in XML property lists (texts,
// integers, truth values, arrays and dictionaries whose keys keep the order they were
// written in).
//
// The writer gives the platform's XML form: the XML declaration, the property-list
// document type, "\n" line ends and four spaces of indentation per level below the top
// value; & < > " ' are written as entity references. The reader takes any well-formed
// property list of those kinds, blanks between elements ignored.
//
// Values are plain data; the functions hold no lock and may be called from any thread
// (the reader needs the calling thread's runtime context, which it makes when missing).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldon::privileged {

class plist_value {
public:
    enum class kind { string, integer, boolean, array, dict };

    plist_value() = default;  // an empty dictionary
    static plist_value text(std::string s);
    static plist_value number(int64_t n);
    static plist_value truth(bool b);
    static plist_value list(std::vector<plist_value> items = {});
    static plist_value dictionary();

    kind type() const { return kind_; }
    bool is(kind k) const { return kind_ == k; }
    // The value of a text (empty for other kinds), of an integer, of a truth value.
    const std::string& string_value() const { return text_; }
    int64_t integer_value() const { return number_; }
    bool bool_value() const { return truth_; }

    // Arrays.
    const std::vector<plist_value>& items() const { return items_; }
    void append(plist_value v) { items_.push_back(std::move(v)); }

    // Dictionaries: the entries in order; the value of a key (null when absent or when
    // this is no dictionary); set replaces the value of a key in place or appends it.
    const std::vector<std::pair<std::string, plist_value>>& entries() const { return entries_; }
    const plist_value* find(std::string_view key) const;
    void set(const std::string& key, plist_value v);
    // Removes the key; false when it was absent.
    bool erase(std::string_view key);

    bool operator==(const plist_value& other) const;

private:
    kind kind_ = kind::dict;
    std::string text_;
    int64_t number_ = 0;
    bool truth_ = false;
    std::vector<plist_value> items_;
    std::vector<std::pair<std::string, plist_value>> entries_;
};

// The value's XML text, appended to out. False (out then holds part of it) when a text
// cannot be carried by XML: bytes that are not UTF-8 or control characters other than
// tab, line feed and carriage return; a carriage return is written as "&#13;".
bool plist_write(const plist_value& value, std::string* out);

// Reads the text of a property list. False when it is not well-formed XML, its top
// element is not "plist" with exactly one value, or a value is of a kind above's list
// does not hold (dates, data, reals), or a dictionary's keys and values do not pair up.
bool plist_parse(std::string_view text, plist_value* out);
// Reads the file the same way (errno set when it cannot be read; EINVAL when it is no
// property list).
bool plist_read_file(const std::string& path, plist_value* out);

// Replacing a file whole: open_replacement makes a new file beside path under a random
// name (O_CREAT|O_EXCL|O_NOFOLLOW with the flags, mode exactly as given whatever the
// umask), owned by owner and group unless both are -1 (fchown on the descriptor); the
// descriptor and, in *temp, its name, or -1 with errno (nothing left behind).
// finish_replacement writes the text into it, flushes it to disk, closes it and renames
// it over path; false with errno after removing the new file, so the old one stays whole.
int open_replacement(const std::string& path, int flags, mode_t mode, uid_t owner, gid_t group,
                     std::string* temp);
bool finish_replacement(int fd, const std::string& temp, const std::string& path, const std::string& text);

// The value's text as the whole new content of path, through the two above. False with
// errno set (EINVAL for a value the writer refuses).
bool plist_save(const std::string& path, const plist_value& value, mode_t mode, uid_t owner = -1,
                gid_t group = -1);

}  // namespace keldon::privileged
