// Shared console utilities: URL names, address and name lists, folder listings,
// configuration path comparison, and the state and address of a host for the host pages.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "http/host.h"
#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/idn.h"
#include "server/module.h"

using keldon::detail::held;
using keldon::detail::make_string;
using keldon::detail::view;
using std::string;
using std::string_view;

using kstr = held<keldon_string>;

namespace {

// Turns names into URL-ready text and back, sorts typed lists into names and addresses, lists
// folders, compares configuration paths, and reports the state and address of a host. The splitter
// feeds both the list parser and the path comparison, while the host functions read settings
// through the console's one shared cursor. Host state joins two sources: the configuration gives
// the id, and the running server is then asked about that id. Functions that build C++ strings
// behind a noexcept signature catch exceptions and turn them into a failure value.
bool needs_escape(unsigned char c) {
    switch (c) {
        case '.':
        case '_':
        case '/':
        case '\\':
        case '$':
        case '"':
        case '\'':
        case '%':
        case '?':
        case '#':
            return true;
        default:
            return c <= 0x20 || c >= 0x7F;
    }
}

// Folds A to F to lower case and uses the position in the table as the value, so 'F' gives 15;
// other characters give -1. NUL is excluded first because strchr would find the table's terminator
// and return 16.
int hex_value(char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c;
    const char* at = lower != 0 ? std::strchr(kDigits, lower) : nullptr;
    return at != nullptr ? static_cast<int>(at - kDigits) : -1;
}

// Base name (without "@N") and index of a configuration path segment.
void segment_parts(string_view seg, string_view* base, int64_t* index) {
    // Without an "@" the whole segment is the base and the index stays 0, so "host" and "host@0"
    // name the same element.
    size_t at = seg.rfind('@');
    *base = seg.substr(0, at);
    *index = 0;
    if (at == string_view::npos) {
        return;
    }
    string_view digits = seg.substr(at + 1);
    // The index "-" becomes -1, which no run of digits can produce.
    if (digits == "-") {
        *index = -1;
        return;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            break;
        }
        *index = *index * 10 + (c - '0');
        // Stopping just past INT32_MAX keeps the 64-bit sum from overflowing on a long run of
        // digits.
        if (*index > INT32_MAX) {
            break;
        }
    }
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The views point into the caller's text, which must outlive them.
std::vector<string_view> split(string_view s, char sep) {
    std::vector<string_view> out;
    size_t pos = 0;
    while (true) {
        size_t next = s.find(sep, pos);
        out.push_back(s.substr(pos, next == string_view::npos ? string_view::npos : next - pos));
        if (next == string_view::npos) {
            return out;
        }
        pos = next + 1;
    }
}

}  // namespace

namespace keldon::detail {

// A missing attribute or a null value never matches, not even when both are absent.
bool node_attr_is_nocase(const keldon_xmlnode* node, const char* name, const char* value) noexcept {
    const char* v = node_attr(node, name);
    return v != nullptr && value != nullptr && strcasecmp(v, value) == 0;
}

// Copies the text out while the held string is still alive, so the result belongs to the caller.
std::string conf_value(keldon_conf_cursor* cursor, const std::string& path) {
    kstr v(keldon_conf_get_string_at(cursor, path.c_str(), nullptr));
    return string(view(v.p));
}

bool conf_has(keldon_conf_cursor* cursor, const std::string& path) {
    return keldon_conf_exists(cursor, path.c_str()) != 0;
}

}  // namespace keldon::detail

keldon_string* keldon_console_escape_name(const char* text) noexcept {
    try {
        static constexpr char kHex[] = "0123456789abcdef";
        string out;
        for (const char* p = text != nullptr ? text : ""; *p != 0; ++p) {
            // The unsigned cast keeps bytes from 0x80 up out of the negative range, so they are
            // escaped and the shift below yields a valid table index.
            auto c = static_cast<unsigned char>(*p);
            if (needs_escape(c)) {
                // Two lower-case digits follow "$": "a.b" becomes "a$2eb" and "_" becomes "$5f".
                // As "$" is escaped too, a plain "$" cannot be mistaken for the start of an escape
                // when the name is read back.
                out += '$';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        return make_string(out);
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

keldon_string* keldon_console_unescape_name(const char* text) noexcept {
    try {
        string out;
        string_view s(text != nullptr ? text : "");
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '$') {
                out += s[i];
                continue;
            }
            // A position past the end counts as a bad digit, so a name cut off as "ab$2" is
            // rejected without reading beyond it.
            int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
            // A broken escape, or one that would put a NUL into the name, makes the
            // whole name unusable.
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
                return keldon::detail::fail_null<keldon_string>(ERANGE);
            }
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step passes the "$".
            i += 2;
        }
        return make_string(out);
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}

// Appends to both arrays in input order and keeps duplicates. On a 0 return, pieces handled before
// the failure remain in the arrays. A null or blank text adds nothing and succeeds.
int keldon_console_parse_ips_and_names(const char* text, keldon_array* names,
                                       keldon_array* addresses) noexcept {
    if (names == nullptr || addresses == nullptr) {
        return keldon::detail::fail(EINVAL);
    }
    try {
        for (string_view piece : split(text != nullptr ? text : "", ' ')) {
            if (piece.empty()) {
                continue;
            }
            // The piece is a view into the longer text without its own terminator, and the parsers
            // need a terminated string.
            string p(piece);
            keldon_ipaddr a{};
            // "*" is kept among the names even if the address parser accepts it.
            if (keldon_ipaddr_parse(&a, p.c_str()) && p != "*") {
                if (!keldon::detail::push_text(addresses, piece)) {
                    return 0;
                }
                continue;
            }
            kstr ascii(keldon_string_create(nullptr));
            if (ascii.p == nullptr || !keldon_idn_to_ascii(ascii.p, p.c_str()) ||
                !keldon::detail::push_text(names, view(ascii.p))) {
                return 0;
            }
        }
        return 1;
    } catch (...) {
        return keldon::detail::fail(ENOMEM);
    }
}

// A null folder or one that cannot be opened gives an empty array, the same as a folder without
// matches; null means the array itself could not be made.
keldon_array* keldon_console_list_dir(const char* folder, const char* pattern) noexcept {
    keldon_array* out =
        keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
    if (out == nullptr || folder == nullptr) {
        return out;
    }
    held<keldon_dir> dir(keldon_dir_open(folder));
    if (dir.p == nullptr) {
        return out;
    }
    // Opening already loads the first entry, so it is examined before the first advance. The
    // advance sits in the loop step, so skipped entries still move on.
    for (bool more = dir.p->state.current != 0; more; more = keldon_dir_next(dir.p) && dir.p->state.current) {
        kstr name(keldon_dir_name(dir.p));
        string_view n = view(name.p);
        if (name.p == nullptr || n == "." || n == "..") {
            continue;
        }
        if (pattern != nullptr && !keldon_wildcard_matches(pattern, keldon_string_cstr(name.p), 0)) {
            continue;
        }
        // The array needs a reference of its own besides the one held by the local name. If the
        // append fails, that extra reference is returned and the entry is left out.
        if (keldon_object_retain(name.p) && !keldon_array_append(out, name.p)) {
            keldon_object_release(name.p);
        }
    }
    return out;
}

// Returns -1 when a shared level differs, otherwise how many levels b has beyond a: "root/server"
// against "root/server/host@1/name" gives 2, and equal paths give 0. When a is the deeper one the
// result is negative, so one extra level in a looks like a mismatch.
int keldon_conf_path_compare(const char* a, const char* b) noexcept {
    try {
        std::vector<string_view> sa = split(a != nullptr ? a : "", '/');
        std::vector<string_view> sb = split(b != nullptr ? b : "", '/');
        for (size_t i = 0, n = std::min(sa.size(), sb.size()); i < n; ++i) {
            string_view ba, bb;
            int64_t ia = 0, ib = 0;
            segment_parts(sa[i], &ba, &ia);
            segment_parts(sb[i], &bb, &ib);
            // Sizes are compared first because the views are not terminated and the comparison
            // length comes from one of them. Case is ignored, so "Host" equals "host@0".
            if (ia != ib || ba.size() != bb.size() || strncasecmp(ba.data(), bb.data(), ba.size()) != 0) {
                return -1;
            }
        }
        return static_cast<int>(sb.size()) - static_cast<int>(sa.size());
    } catch (...) {
        return -1;
    }
}

// The list of changed hosts is searched under its lock, which is released on return.
int keldon_console_host_is_modified(int32_t id) noexcept {
    std::lock_guard<std::mutex> lock(keldon_console_state.hosts_lock);
    const auto& hosts = keldon_console_state.changed_hosts;
    return std::find(hosts.begin(), hosts.end(), id) != hosts.end() ? 1 : 0;
}

int32_t keldon_console_host_state(keldon_httpd* server, uint32_t index, int secure,
                                  int32_t* modified) noexcept {
    // Lets the code below write the flag without testing for null each time.
    int32_t dummy = 0;
    int32_t* m = modified != nullptr ? modified : &dummy;
    *m = 0;
    try {
        string text = keldon::detail::conf_value(&keldon_console_state.cursor,
                                                 "root/server/host@" + std::to_string(index) + "/id");
        auto id = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
        // The secure side of a host has the id one above the stored one: a stored 6 is looked up
        // as 7.
        if (secure && id != 0) {
            ++id;
        }
        // An id of 0 means a new host. This return comes before the modified lookup, so the flag
        // stays 0.
        if (!secure && id == 0) {
            return KELDON_CONSOLE_HOST_NEW;
        }
        *m = keldon_console_host_is_modified(id);
        keldon_host* host = keldon_host_find_by_id(server, static_cast<uint32_t>(id));
        if (host == nullptr) {
            // A missing secure host counts as new, whereas a missing plain host with a stored id
            // is an error.
            return secure ? KELDON_CONSOLE_HOST_NEW : KELDON_CONSOLE_HOST_ERROR;
        }
        auto options = static_cast<uint32_t>(keldon_host_get_options(host));
        if (options & KELDON_HOST_ENABLED) {
            // The order decides when several flags are set: listening wins over everything, then
            // the TLS conflict, then the wait for a certificate.
            if (options & KELDON_HOST_LISTENING) {
                return KELDON_CONSOLE_HOST_RUNNING;
            }
            if (options & KELDON_HOST_TLS_NOT_SHAREABLE) {
                return KELDON_CONSOLE_HOST_TLS_UNSHARED;
            }
            if (options & KELDON_HOST_WAITING_CERT) {
                return KELDON_CONSOLE_HOST_WAITING_CERT;
            }
            return KELDON_CONSOLE_HOST_NOT_LISTENING;
        }
        // A disabled host is shown as stopped unless its error list holds an entry of error
        // severity or worse.
        return keldon_errlist_max_severity(0, KELDON_CONTEXT_HOST_BASE + id) < KELDON_SEVERITY_ERROR
                   ? KELDON_CONSOLE_HOST_STOPPED
                   : KELDON_CONSOLE_HOST_ERROR;
    } catch (...) {
        return KELDON_CONSOLE_HOST_ERROR;
    }
}

// Null with last error 0 means there is no such host or no address to show; a null from an
// exception sets ENOMEM instead.
keldon_string* keldon_console_host_url(uint32_t index, int secure) noexcept {
    try {
        keldon_conf_cursor* c = &keldon_console_state.cursor;
        string host = "root/server/host@" + std::to_string(index);
        if (!keldon_conf_exists(c, host.c_str())) {
            keldon_error_set(0);
            return nullptr;
        }
        using keldon::detail::conf_value;
        string name = conf_value(c, host + "/names/name@0");
        uint32_t port =
            static_cast<uint32_t>(std::strtoul(conf_value(c, host + "/port").c_str(), nullptr, 10));
        uint32_t secure_port =
            static_cast<uint32_t>(std::strtoul(conf_value(c, host + "/secureport").c_str(), nullptr, 10));
        string type = conf_value(c, host + "/certificatetype");
        // "acme" counts as TLS without a certificate entry; an empty type or "store" needs one.
        bool tls = type == "acme" ||
                   ((type.empty() || type == "store") && !conf_value(c, host + "/certificate").empty());
        string scheme;
        uint32_t p = 0;
        if (secure) {
            // The secure address is given only beside a plain one. With port 0, secure port 443
            // and a certificate, the plain call returns the https address and the secure call
            // returns null.
            if (tls && port != 0 && secure_port != 0) {
                scheme = "https";
                p = secure_port;
            }
        } else if (port != 0) {
            scheme = "http";
            p = port;
        } else if (tls) {
            scheme = "https";
            p = secure_port;
        }
        if (scheme.empty() || p == 0) {
            keldon_error_set(0);
            return nullptr;
        }
        // Without a name there is no URL to build, so a dictionary phrase carrying the port is
        // returned.
        if (name.empty()) {
            string number = std::to_string(p);
            const char* args[] = {number.c_str()};
            return keldon_lang_format(
                scheme == "https" ? "@default_secure_host_on_port; " : "@default_host_on_port; ", nullptr, 1,
                args);
        }
        string url = scheme + "://" + name;
        // The port is left out only when it is the scheme's default: https on 443 adds nothing,
        // but http on 443 adds ":443".
        if (!((scheme == "http" && p == 80) || (scheme == "https" && p == 443))) {
            url += ":" + std::to_string(p);
        }
        return make_string(url);
    } catch (...) {
        return keldon::detail::fail_null<keldon_string>(ENOMEM);
    }
}
