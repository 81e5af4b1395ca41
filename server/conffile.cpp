/*
 * Turns a configuration file on disk into a ready document behind a cursor, and writes it back.
 * keldon_conf_open runs open_config with the cursor in write mode: an existing file is sniffed,
 * then parsed as XML or converted from the old line format, while a missing one is built from the
 * default document. keldon_conf_upgrade then applies the steps due for the stored version and
 * fills gaps, and keldon_conf_save runs if the cursor counts as modified. The helpers share the
 * cursor and address values by path text such as "root/server/host@0".
 */
#include "server/conffile.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/host.h"
#include "http/server.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/text.h"
#include "runtime/wildcard.h"
#include "runtime/xml.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;

using keldon::detail::view;

namespace {

// The default server section; it carries no version, so a new configuration passes
// through every upgrade step before it is first saved.
constexpr const char kDefaultDocument[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<root>
	<server>
		<parameters>
			<root/>
			<timeout>30</timeout>
			<maxconn>20</maxconn>
			<keepalive>100</keepalive>
			<opsys>
				<pidfile>log/keldonws.pid</pidfile>
			</opsys>
		</parameters>
		<host>
			<names/>
			<path>htdocs/</path>
			<running>yes</running>
			<id>1</id>
			<bindip>*</bindip>
			<scripting>
				<enabled>yes</enabled>
				<cgi>
					<timeout>30</timeout>
					<useregistry>no</useregistry>
					<useshebang>yes</useshebang>
					<errorfile>log/cgi.log</errorfile>
				</cgi>
				<isapi>
					<ext>dll</ext>
					<errorfile>log/isapi.log</errorfile>
					<debuglevel>0</debuglevel>
				</isapi>
				<fastcgi>
					<errorfile>log/fastcgi.log</errorfile>
					<timeout>240</timeout>
					<debuglevel>1</debuglevel>
				</fastcgi>
			</scripting>
			<ssi>
				<extensions>
					<ext>shtml</ext>
					<ext>shtm</ext>
					<ext>stm</ext>
				</extensions>
				<enabled>yes</enabled>
				<errormessage/>
				<timeformat/>
				<abbreviatesize>yes</abbreviatesize>
				<execcmd>no</execcmd>
			</ssi>
			<log>
				<file>log/access.log</file>
				<extendedformat>yes</extendedformat>
				<denied/>
			</log>
			<indexes>
				<index>index.html</index>
				<index>index.htm</index>
			</indexes>
			<antileech>
				<paths/>
				<redirect/>
				<strict>no</strict>
				<allowed/>
			</antileech>
			<dirlist>
				<type>1</type>
			</dirlist>
		</host>
		<throttle>
			<maxspeed/>
			<maxspeedperip/>
		</throttle>
		<antihack>
			<enabled>no</enabled>
			<threshold>20</threshold>
			<monitorperiod>20</monitorperiod>
			<banperiod>60</banperiod>
			<logfile/>
			<denied>
				<ip>127.0.0.1</ip>
			</denied>
		</antihack>
	</server>
</root>
)";

constexpr const char* kDefaultFileName = "keldon.conf";

// Everything loaded for a cursor lives as long as the cursor, never in a request's registry.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;

// The set is fixed, so unlike isspace the answer does not depend on the locale, and a negative
// char (a byte of UTF-8 text) is valid input. Line ends count here but not in is_blank.
bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

bool is_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The sizes are compared first because strncasecmp gets one length for both views, which need not
// end in a zero byte. Two empty views are equal without the call, since an empty view may hold a
// null pointer.
bool iequal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

// Cuts a comment: a "#" that starts the line or follows white space ends it; only the
// first "#" is looked at.
void cut_comment(char* line) noexcept {
    // In "path a#b # note" the first "#" follows a letter, so nothing is cut and the rest stays in
    // the value. In "port 80 # note" the line ends after the blank that follows 80.
    char* hash = std::strchr(line, '#');
    if (hash != nullptr && (hash == line || is_space(hash[-1]))) {
        *hash = 0;
    }
}

// ---- cursor shorthands (paths are joined to the cursor's current path) ------------------

void put(keldon_conf_cursor* c, const std::string& path, const char* value, int cdata = 0) noexcept {
    keldon_conf_set_string(c, path.c_str(), value, cdata, 1);
}

bool exists(keldon_conf_cursor* c, const std::string& path) noexcept {
    return keldon_conf_exists(c, path.c_str()) != 0;
}

// The text at the path; none when it is missing or has no text.
std::optional<std::string> text_at(keldon_conf_cursor* c, const std::string& path) {
    // The holder releases the string on return, so the text is copied out first. That copy can
    // throw bad_alloc, which the public functions catch.
    held<keldon_string> s(keldon_conf_get_string_at(c, path.c_str(), nullptr));
    if (s.p == nullptr) {
        return std::nullopt;
    }
    return std::string(view(s.p));
}

// Stricter than exists: an element that is present but empty, such as root under parameters in the
// default document, exists yet has no value. fill_defaults relies on this difference.
bool has_value(keldon_conf_cursor* c, const std::string& path) {
    std::optional<std::string> v = text_at(c, path);
    return v.has_value() && !v->empty();
}

// indexed("a/b", 2) gives "a/b@2". Numbers start at 0, so the count of existing elements is also
// the number of the next new one, which is how the converter picks its base paths.
std::string indexed(const std::string& path, uint32_t n) {
    return path + "@" + std::to_string(n);
}

// Calls f with each path@N that exists, N from 0.
template <class F>
void each(keldon_conf_cursor* c, const std::string& path, F f) {
    // The walk goes by position and stops at the first number that is missing. f may change what
    // lies below p, but it must not add or remove elements at the path itself: after a removal the
    // next element would take the number just visited and be skipped.
    for (uint32_t n = 0;; ++n) {
        std::string p = indexed(path, n);
        if (!exists(c, p)) {
            return;
        }
        f(p);
    }
}

// True when some path@N holds the text (without regard to case).
bool any_holds(keldon_conf_cursor* c, const std::string& path, std::string_view text) {
    bool found = false;
    each(c, path, [&](const std::string& p) {
        std::optional<std::string> v = text_at(c, p);
        found = found || (v && iequal(*v, text));
    });
    return found;
}

// The position comes from the cursor's line, column and key. A caller whose message is not about
// the value read last has to set those fields first, as the conversion and the failed save do.
void report(keldon_conf_cursor* c, int32_t severity, const char* message) noexcept {
    keldon_conf_report(c, severity, message);
}

// Reports straight into the error list at a position of the file (server context).
void report_at(keldon_conf_cursor* c, int32_t severity, const std::string& message, int32_t line,
               int32_t column) noexcept {
    keldon_errlist_add(0, c->report_context, severity, message.c_str(), keldon_conf_get_file(c), line, column,
                       nullptr);
}

// The name of a user id, or "nobody".
std::string user_name(uid_t uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r stores the strings that pw points to in buf, so the name must be copied into the
    // result before buf goes. An entry too large for the buffer gives "nobody", like an unknown
    // id.
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    return "nobody";
}

// ---- loading ------------------------------------------------------------------------------

enum class load_result { ok, cannot_open, cannot_read, malformed, no_memory };

struct parse_failure {
    int32_t line = 0;
    int32_t column = 0;
    std::string text;
};

// Parses the path (or "<root/>" for none) into a normalised document. The open's or
// read's error, or the parser's, stays as the last error.
load_result parse_document(keldon_mempool* pool, const char* path, keldon_xmlnode** out,
                           parse_failure* why) noexcept {
    // The holders release the parser and the file on every return. The root handed out through out
    // is a reference of the caller's, which load_into releases.
    held<keldon_xmlparser> parser(keldon_xmlparser_new(pool, kOwned));
    if (parser.p == nullptr) {
        return load_result::no_memory;
    }
    static constexpr char kEmpty[] = "<root/>";
    bool fed;
    // An empty path counts as none. The bare root element goes through the same parser, so callers
    // get the same kind of document either way.
    if (path == nullptr || *path == 0) {
        fed = keldon_xmlparser_feed(parser.p, kEmpty, sizeof kEmpty - 1) &&
              keldon_xmlparser_feed(parser.p, nullptr, 0);
    } else {
        held<keldon_file> file(keldon_file_open_in(nullptr, path, KELDON_FILE_READONLY, kOwned));
        if (file.p == nullptr) {
            return load_result::cannot_open;
        }
        fed = true;
        char piece[1024];
        for (;;) {
            // A read of 0 bytes is the end of the file. It is passed on as a null feed of length
            // 0, which tells the parser that the input is complete, and the loop ends after that
            // feed, not before it.
            int32_t got = keldon_file_read(file.p, piece, sizeof piece);
            if (got < 0) {
                return load_result::cannot_read;
            }
            if (!keldon_xmlparser_feed(parser.p, got > 0 ? piece : nullptr, static_cast<uint64_t>(got))) {
                fed = false;
                break;
            }
            if (got == 0) {
                break;
            }
        }
    }
    if (!fed) {
        // A feed can fail on bad XML or for want of memory, and the last error tells which.
        // Position and text are copied now because they belong to the parser, which is released on
        // return.
        if (keldon_error_get() != KELDON_ERR_PARSE) {
            return load_result::no_memory;
        }
        if (why != nullptr) {
            why->line = parser.p->error_line;
            why->column = parser.p->error_column;
            why->text = parser.p->error_text != nullptr ? parser.p->error_text : "";
        }
        return load_result::malformed;
    }
    keldon_xmlnode* root = keldon_xmlparser_root(parser.p);
    if (root == nullptr) {
        return load_result::no_memory;
    }
    keldon_xmlnode_normalize(root, 1);
    *out = root;
    return load_result::ok;
}

// Loads the cursor's file; with fallback, a file that cannot be opened gives "<root/>".
load_result load_into(keldon_conf_cursor* c, bool fallback, parse_failure* why) noexcept {
    keldon_xmlnode* root = nullptr;
    const char* path = keldon_conf_get_file(c);
    // Only a failed open falls back to the bare root element. A read error or bad XML is returned
    // as it is, so a damaged file is not taken for an empty configuration.
    load_result r = parse_document(c->pool, path, &root, why);
    if (r == load_result::cannot_open && fallback) {
        r = parse_document(c->pool, nullptr, &root, why);
    }
    if (r != load_result::ok) {
        return r;
    }
    // The cursor takes the document before this function lets go of its own reference. The
    // error_keeper holds the error of a failed keldon_conf_set_root over the release.
    int ok = keldon_conf_set_root(c, root);
    error_keeper keep;
    keldon_object_release(root);
    return ok ? load_result::ok : load_result::no_memory;
}

// ---- saving -------------------------------------------------------------------------------

struct save_context {
    keldon_conf_cursor* cursor;
    const char* path;
};

// Gives the new file what the in-place write it replaces would have kept: the mode of the
// old file and, when the cursor names none, its owner (possible only as root).
int prepare_saved_file(keldon_file* file, void* argument) noexcept {
    auto* ctx = static_cast<save_context*>(argument);
    struct stat old;
    // stat follows a link, so mode and owner are those of the file it points to. Without an old
    // regular file there is nothing to carry over.
    bool have_old = ::stat(ctx->path, &old) == 0 && S_ISREG(old.st_mode);
    if (have_old) {
        ::fchmod(file->fd, old.st_mode & 0777);
    }
    int32_t uid = ctx->cursor->owner_uid;
    int32_t gid = ctx->cursor->owner_gid;
    // Ids named in the cursor go before those of the old file. The old ids are taken for root
    // alone, since another user may not give files away and the fchown below could then fail.
    if (uid == -1 && gid == -1 && have_old && ::geteuid() == 0) {
        uid = static_cast<int32_t>(old.st_uid);
        gid = static_cast<int32_t>(old.st_gid);
    }
    // For fchown an id of -1 means leave it as it is, so a cursor with uid 1000 and gid -1 changes
    // the user alone. With both at -1 the call is skipped.
    if ((uid != -1 || gid != -1) &&
        ::fchown(file->fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        return fail(errno);
    }
    return 1;
}

// ---- the old line format -----------------------------------------------------------------

enum kw_type { kw_text = 1, kw_bool = 2, kw_number = 4, kw_list = 33 };

// A keyword of the old format whose value goes to a single path. The paths are relative to "root",
// which keldon_conf_convert_old_format enters before the first line.
struct keyword_row {
    const char* keyword;
    kw_type type;
    const char* path;
};

// Matched without regard to case. A path ending in "@-" adds a new element for each value, so
// repeated IndexFile or CGIPath lines collect.
constexpr keyword_row kKeywords[] = {
    {"version", kw_text, "version"},
    {"login", kw_text, "console/login"},
    {"password", kw_text, "console/password"},
    {"consoleport", kw_number, "console/port"},
    {"ServerRoot", kw_text, "server/parameters/root"},
    {"maxconnections", kw_number, "server/parameters/maxconn"},
    {"keepalive", kw_number, "server/parameters/keepalive"},
    {"timeout", kw_number, "server/parameters/timeout"},
    {"SysUser", kw_text, "server/parameters/opsys/sysuser"},
    {"PidFile", kw_text, "server/parameters/opsys/pidfile"},
    {"path", kw_text, "server/host/path"},
    {"port", kw_number, "server/host/port"},
    {"IndexFile", kw_list, "server/host/indexes/index@-"},
    {"CGIPath", kw_text, "server/host/scripting/paths/path@-"},
    {"CGIErrorFile", kw_text, "server/host/scripting/cgi/errorfile"},
    {"CGIEnabled", kw_bool, "server/host/scripting/enabled"},
    {"CGIUseScript", kw_bool, "server/host/scripting/cgi/useshebang"},
    {"CGIUseRegistry", kw_bool, "server/host/scripting/cgi/useregistry"},
    {"cgitimeout", kw_number, "server/host/scripting/cgi/timeout"},
    {"LogFile", kw_text, "server/host/log/file"},
    {"ExtendedLog", kw_bool, "server/host/log/extendedformat"},
    {"SSIErrorMsg", kw_text, "server/host/ssi/errormessage"},
    {"SSITimeFmt", kw_text, "server/host/ssi/timeformat"},
    {"SSIEnabled", kw_bool, "server/host/ssi/enabled"},
    {"SSICmdEnabled", kw_bool, "server/host/ssi/execcmd"},
    {"SSISizeAbbrev", kw_bool, "server/host/ssi/abbreviatesize"},
    {"SSIExtension", kw_list, "server/host/ssi/extensions/ext@-"},
    {"CustomErrorDefault", kw_text, "server/host/customerrors/default"},
    {"MIMEFile", kw_text, "server/mimes/file@-"},
};

// A keyword whose line fills one element with several children. "MimeType text/html html htm"
// makes a mime element with type "text/html" and two ext children. Where many is false, as for
// Alias, words past the second are ignored.
struct record_row {
    const char* keyword;
    const char* section;
    const char* element;
    const char* first;
    const char* second;
    bool many;    // any number of following words, else one
    bool quoted;  // words may be in double quotes
};

constexpr record_row kRecords[] = {
    {"MimeType", "server/mimes", "mime", "type", "ext@-", true, false},
    {"CGIInterpreter", "server/host/scripting/interpreters", "interpreter", "file", "ext@-", true, true},
    {"Alias", "server/host/aliases", "alias", "virtual", "real", false, true},
    {"User", "server/host/users", "user", "name", "password", false, true},
    {"CustomError", "server/host/customerrors/errors", "error", "status", "url", false, true},
};

// The words of a value, each plain or (when quoted) in double quotes.
std::vector<std::string> words_of(std::string value, bool quoted) {
    std::vector<std::string> words;
    if (quoted) {
        // The scanner gets a writable pointer into value, which is this function's own copy, so
        // the caller's text is not touched. Each word is copied into the list before the next
        // scan.
        char* cursor = value.data();
        while (*cursor != 0) {
            keldon_scan_skip_blanks(const_cast<const char**>(&cursor));
            if (*cursor == 0) {
                break;
            }
            char* w = keldon_scan_dquoted_word(&cursor);
            if (w != nullptr) {
                words.emplace_back(w);
            }
        }
        return words;
    }
    // Words split at white space alone, so a double quote is an ordinary character here. MimeType
    // lines and MIME files are read this way.
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_space(value[i])) {
            ++i;
        }
        size_t start = i;
        while (i < value.size() && !is_space(value[i])) {
            ++i;
        }
        if (i > start) {
            words.emplace_back(value, start, i - start);
        }
    }
    return words;
}

// State of one conversion: the group names defined so far, to tell members apart.
struct converter {
    keldon_conf_cursor* c;
    std::vector<std::string> groups;

    bool is_group(const std::string& name) const {
        for (const std::string& g : groups) {
            if (iequal(g, name)) {
                return true;
            }
        }
        return false;
    }

    // Only groups whose line has been read already are known, so a name used ahead of its Group
    // line is stored as a user.
    std::string member_entry(const std::string& name) const { return is_group(name) ? "group@-" : "user@-"; }

    void keyword(const keyword_row& row, const std::string& value) {
        switch (row.type) {
            case kw_text:
                put(c, row.path, value.c_str());
                break;
            case kw_bool:
                // Anything but "yes", also an empty value, is stored as "no".
                put(c, row.path, iequal(value, "yes") ? "yes" : "no");
                break;
            case kw_number:
                // An empty value leaves the element as it was. Otherwise strtoul takes the leading
                // digits, so "20 sec" is stored as "20" and text without digits as "0".
                if (!value.empty()) {
                    put(c, row.path,
                        std::to_string(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)))
                            .c_str());
                }
                break;
            case kw_list:
                for (const std::string& w : words_of(value, true)) {
                    put(c, row.path, w.c_str());
                }
                break;
        }
    }

    void record(const record_row& row, const std::string& value) {
        std::vector<std::string> words = words_of(value, row.quoted);
        std::string element = std::string(row.section) + "/" + row.element;
        // The count before anything is added is the number of the new element: with elements 0 and
        // 1 present the base ends in "@2". It is worked out once, because after the first put the
        // count would include the new element and the children would be spread over several.
        std::string base = indexed(element, keldon_conf_count(c, element.c_str()));
        if (words.empty()) {
            return;
        }
        put(c, base + "/" + row.first, words[0].c_str());
        size_t last = row.many ? words.size() : std::min<size_t>(words.size(), 2);
        for (size_t i = 1; i < last; ++i) {
            put(c, base + "/" + row.second, words[i].c_str());
        }
        if (std::strcmp(row.keyword, "CGIInterpreter") == 0) {
            bool php = keldon_wildcard_match("*/php", words[0].c_str(), 1) == KELDON_WILD_MATCH;
            for (size_t i = 1; i < words.size() && !php; ++i) {
                php = keldon_wildcard_match("php*", words[i].c_str(), 1) == KELDON_WILD_MATCH;
            }
            put(c, base + "/type", php ? "1" : "0");
        }
    }

    // False when the line cannot be converted.
    bool cgi_env(const std::string& value) {
        std::vector<std::string> words = words_of(value, true);
        if (words.empty()) {
            return false;
        }
        // The split is at the first "=", so "A=b=c" gives the name "A" and the value "b=c", and
        // "A=" gives an empty value. Words past the first are not used.
        size_t eq = words[0].find('=');
        // A variable needs a name; without "=" there is no value to give it either.
        if (eq == std::string::npos || eq == 0) {
            return false;
        }
        std::string element = "server/host/scripting/environment/var";
        std::string base = indexed(element, keldon_conf_count(c, element.c_str()));
        put(c, base + "/name", words[0].substr(0, eq).c_str());
        put(c, base + "/value", words[0].substr(eq + 1).c_str(), 1);
        return true;
    }

    void group(const std::string& value) {
        std::vector<std::string> words = words_of(value, true);
        if (words.empty()) {
            return;
        }
        std::string element = "server/host/groups/group";
        std::string base = indexed(element, keldon_conf_count(c, element.c_str()));
        put(c, base + "/name", words[0].c_str());
        for (size_t i = 1; i < words.size(); ++i) {
            put(c, base + "/members/" + member_entry(words[i]), words[i].c_str());
        }
        // The name joins the list after its members were sorted, so groups must be defined ahead
        // of the groups and access rules that name them.
        groups.push_back(words[0]);
    }

    // The words are a path, a realm, a sign and then names, with a further sign switching to the
    // other list. "/docs Staff - bob + ann" gives order "da", bob under deny and ann under allow.
    // A line of fewer than three words is skipped without a report, while a third word that is no
    // sign gets the line reported.
    bool access_control(const std::string& value) {
        std::vector<std::string> words = words_of(value, true);
        if (words.size() < 3) {
            return true;
        }
        bool deny;
        if (words[2] == "-") {
            deny = true;
        } else if (words[2] == "+") {
            deny = false;
        } else {
            return false;
        }
        std::string element = "server/host/ac/rules/rule";
        std::string base = indexed(element, keldon_conf_count(c, element.c_str()));
        put(c, base + "/path", words[0].c_str());
        put(c, base + "/realm", words[1].c_str());
        put(c, base + "/order", deny ? "da" : "ad");
        for (size_t i = 3; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w == "-" || w == "+") {
                if (w == "-" && deny) {
                    return false;
                }
                deny = !deny;
                continue;
            }
            put(c, base + (deny ? "/deny/" : "/allow/") + member_entry(w), w.c_str());
        }
        return true;
    }

    // False when the line is to be reported.
    bool line(const std::string& keyword, const std::string& value) {
        // The tables are tried first, then the keywords with code of their own. AdvertizeServer is
        // known but stored nowhere, so it is accepted and dropped. An unknown keyword gives false,
        // which the conversion turns into a warning.
        for (const keyword_row& row : kKeywords) {
            if (iequal(keyword, row.keyword)) {
                this->keyword(row, value);
                return true;
            }
        }
        if (iequal(keyword, "AutoIndex")) {
            put(c, "server/host/dirlist/type", iequal(value, "yes") ? "1" : "0");
            return true;
        }
        for (const record_row& row : kRecords) {
            if (iequal(keyword, row.keyword)) {
                record(row, value);
                return true;
            }
        }
        if (iequal(keyword, "CGIEnv")) {
            return cgi_env(value);
        }
        if (iequal(keyword, "Group")) {
            group(value);
            return true;
        }
        if (iequal(keyword, "AccessControl")) {
            return access_control(value);
        }
        return iequal(keyword, "AdvertizeServer");
    }
};

// Declared ahead for next_old_line; the body stands near the end of the file, in the same unnamed
// namespace.
int read_line_raw(keldon_file* file, char* buffer) noexcept;

// Splits a line into its keyword (which must begin with a letter) and value; false for a
// line to skip.
bool split_line(const char* line, std::string* keyword, std::string* value) {
    const char* p = line;
    while (is_blank(*p)) {
        ++p;
    }
    const char* start = p;
    while (*p != 0 && !is_space(*p)) {
        ++p;
    }
    // Skips empty lines, lines that begin with "#" and those that start with a digit or a sign. "
    // port 80" gives "port" and "80", and a keyword alone gives an empty value. Blanks at the end
    // of the line stay in the value.
    if (p == start || !is_letter(*start)) {
        return false;
    }
    keyword->assign(start, p);
    while (is_blank(*p)) {
        ++p;
    }
    value->assign(p);
    return true;
}

// A "#" after a blank starts a comment, but a system user given by number ("#1000") is a
// value the conversion resolves later, not a comment.
bool next_old_line(keldon_file* file, char* buffer, std::string* keyword, std::string* value, bool* skip) {
    if (!read_line_raw(file, buffer)) {
        return false;
    }
    *skip = false;
    // The uncut line is split first, because cut_comment would take "#1000" for a comment and
    // leave SysUser empty. The value must be a "#" with digits up to its end; any other line is
    // cut and split again.
    if (split_line(buffer, keyword, value) && iequal(*keyword, "SysUser") && value->size() > 1 &&
        (*value)[0] == '#' && value->find_first_not_of("0123456789", 1) == std::string::npos) {
        return true;
    }
    cut_comment(buffer);
    *skip = !split_line(buffer, keyword, value);
    return true;
}

// The defaults every converted file gets, also when the old file could not be read.
void finish_conversion(keldon_conf_cursor* c) {
    // These paths start at "root", so the cursor must have left the section entered for the
    // conversion. The fixed values set here replace what the old file gave at the same paths.
    put(c, "root/server/host/running", "yes");
    std::optional<std::string> user = text_at(c, "root/server/parameters/opsys/sysuser");
    // "#1000" becomes the name of user 1000, or "nobody" when there is none. The check of end
    // leaves a text such as "#12ab" as it stands.
    if (user && user->size() > 1 && (*user)[0] == '#') {
        const char* digits = user->c_str() + 1;
        char* end = nullptr;
        unsigned long uid = std::strtoul(digits, &end, 10);
        if (end != digits && *end == 0) {
            put(c, "root/server/parameters/opsys/sysuser", user_name(static_cast<uid_t>(uid)).c_str());
        }
    }
    put(c, "root/server/host/scripting/isapi/ext", "dll");
    put(c, "root/server/host/scripting/isapi/log", "0");
    put(c, "root/server/host/bindip", "*");
}

// ---- upgrading ----------------------------------------------------------------------------

// "%u.%u.%u.%u" with missing parts kept at 1.0.0.0 and each part above 255 counted as 255.
uint32_t version_number(const std::string& text) noexcept {
    uint32_t parts[4] = {1, 0, 0, 0};
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        const char* q = p;
        while (is_space(*q)) {
            ++q;
        }
        bool negative = false;
        if (*q == '+' || *q == '-') {
            negative = *q == '-';
            ++q;
        }
        if (*q < '0' || *q > '9') {
            break;
        }
        uint64_t v = 0;
        for (; *q >= '0' && *q <= '9'; ++q) {
            // The cap is applied after each digit, while v is far from the limit of 64 bits, so a
            // long run of digits cannot overflow.
            v = v * 10 + static_cast<uint64_t>(*q - '0');
            if (v > 0xFFFFFFFFu) {
                v = 0xFFFFFFFFu;
            }
        }
        // As scanf's %u reads it, a minus sign wraps the number around.
        uint32_t value =
            negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
        parts[i] = value > 255 ? 255 : value;
        if (*q != '.') {
            break;
        }
        p = q + 1;
    }
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

constexpr uint32_t version_of(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

template <class F>
void each_host(keldon_conf_cursor* c, F f) {
    each(c, "root/server/host", f);
}

// Older versions stored the console password as it was typed; it becomes the stored
// form with logins not case-sensitive, and the console must then compare it that way.
void upgrade_console_password(keldon_conf_cursor* c) {
    std::optional<std::string> login = text_at(c, "root/console/login");
    std::optional<std::string> password = text_at(c, "root/console/password");
    // Both texts are needed, as the login goes into the hash too. The step must not run on a
    // password that is hashed already; the version test in keldon_conf_upgrade and the new version
    // stored there keep it to old files.
    if (!login || login->empty() || !password || password->empty()) {
        return;
    }
    held<keldon_string> hash(keldon_credentials_hash(login->c_str(), 0, password->c_str()));
    if (hash.p == nullptr) {
        return;
    }
    put(c, "root/console/password", keldon_string_cstr(hash.p));
    put(c, "root/console/logincasesensitive", "no");
}

void upgrade_dirlist(keldon_conf_cursor* c, const std::string& h) {
    std::string scope = h + "/dirlist/scope";
    if (!exists(c, scope + "/order")) {
        put(c, scope + "/order", "ad");
    }
    if (!exists(c, scope + "/allow")) {
        put(c, scope + "/allow/path", "/");
    }
    std::string denied = h + "/dirlist/denied";
    if (exists(c, denied)) {
        // The old entries are copied under the scope before their section is deleted; the other
        // order would leave nothing to copy.
        keldon_conf_copy_children(c, (scope + "/deny").c_str(), denied.c_str(), 1);
        keldon_conf_delete(c, denied.c_str(), 1);
    }
    bool hidden = false;
    // The pattern is looked for before it is added, so a host that lists ".*" already does not get
    // a second entry.
    each(c, h + "/dirlist/hidden/file", [&](const std::string& p) {
        std::optional<std::string> v = text_at(c, p);
        hidden = hidden || (v && *v == ".*");
    });
    if (!hidden) {
        put(c, h + "/dirlist/hidden/file@-", ".*");
    }
}

// Removes the text and CDATA children of the element at the path (its child elements stay).
void drop_text(keldon_conf_cursor* c, const std::string& path) {
    if (!keldon_conf_lock(c)) {
        return;
    }
    if (keldon_xmlnode* node = keldon_conf_find_node(c, path.c_str())) {
        // Goes from the last child to the first, so a removal does not shift the numbers of the
        // children still to come. The holder keeps the child alive while it is taken from its
        // parent.
        for (int32_t i = keldon_xmlnode_child_count(node) - 1; i >= 0; --i) {
            held<keldon_xmlnode> child(keldon_xmlnode_child(node, static_cast<uint32_t>(i)));
            if (child.p != nullptr && (child.p->type & (KELDON_XMLNODE_TEXT | KELDON_XMLNODE_CDATA)) != 0) {
                keldon_xmlnode_remove_child(node, child.p);
                // The node is changed directly, not through a cursor call, so the change is marked
                // by hand for open_config to save.
                c->modified = 1;
            }
        }
    }
    keldon_conf_unlock(c);
}

void upgrade_scripting_paths(keldon_conf_cursor* c, const std::string& h) {
    // An entry that was plain text becomes an element with children: the text "/cgi" moves to
    // vpath, and type is set to "0". The text is read before drop_text removes it. Entries without
    // text are left alone.
    each(c, h + "/scripting/paths/path", [&](const std::string& p) {
        std::optional<std::string> v = text_at(c, p);
        if (!v || v->empty()) {
            return;
        }
        drop_text(c, p);
        put(c, p + "/vpath", v->c_str());
        put(c, p + "/type", "0");
    });
    put(c, h + "/scripting/fastcgi/timeout", "240");
    put(c, h + "/scripting/fastcgi/debuglevel", "1");
}

void upgrade_compress(keldon_conf_cursor* c, const std::string& h) {
    put(c, h + "/compress/level", "6");
    put(c, h + "/compress/scope/allow/path@0", "/");
    put(c, h + "/compress/scope/order", "ad");
    put(c, h + "/compress/mimes/allow/mime@0", "text/*");
}

void upgrade_ipv6(keldon_conf_cursor* c) {
    // Ranges are added to an access section that exists. A missing one is built later by
    // fill_defaults, whose list holds the same two ranges.
    if (exists(c, "root/console/ipcontrol")) {
        for (const char* range : {"fe80::/10", "fc00::/7"}) {
            if (!any_holds(c, "root/console/ipcontrol/allow", range)) {
                put(c, "root/console/ipcontrol/allow@-", range);
            }
        }
    }
    keldon_conf_add_ipv6_loopback(c, "root/server/antihack/denied", "ip", "ip@-");
    each_host(c, [&](const std::string& h) {
        each(c, h + "/ipcontrol/rules/rule", [&](const std::string& rule) {
            keldon_conf_add_ipv6_loopback(c, rule.c_str(), "allow", "allow@-");
            keldon_conf_add_ipv6_loopback(c, rule.c_str(), "deny", "deny@-");
        });
        std::string log = h + "/log";
        keldon_conf_add_ipv6_loopback(c, (log + "/denied").c_str(), "ip", "ip@-");
        // A log section with a format is left alone. Otherwise the old switch decides: "yes", or
        // no text at all, gives ".combined" and other text gives ".common". The switch is read
        // before it is deleted.
        if (exists(c, log) && !exists(c, log + "/format")) {
            std::optional<std::string> extended = text_at(c, log + "/extendedformat");
            put(c, log + "/format", (!extended || iequal(*extended, "yes")) ? ".combined" : ".common");
            keldon_conf_delete(c, (log + "/extendedformat").c_str(), 1);
        }
    });
}

// maxconnectionsperip became maxrequestsperip; the value is carried over as a number.
void move_request_limit(keldon_conf_cursor* c, const std::string& section) {
    std::string old_path = section + "/maxconnectionsperip";
    if (!exists(c, old_path)) {
        return;
    }
    std::optional<std::string> v = text_at(c, old_path);
    // An empty element or text without leading digits counts as 0. The old element goes last, and
    // its absence is what makes a later call return early.
    uint32_t value = v ? static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10)) : 0;
    put(c, section + "/maxrequestsperip", std::to_string(value).c_str());
    keldon_conf_delete(c, old_path.c_str(), 1);
}

void upgrade_request_limits(keldon_conf_cursor* c) {
    move_request_limit(c, "root/server/throttle");
    each_host(c, [&](const std::string& h) {
        each(c, h + "/throttle/rules/rule", [&](const std::string& rule) { move_request_limit(c, rule); });
        std::string allow = h + "/http2/http11required/allow";
        if (!any_holds(c, allow, "*/nph-*")) {
            put(c, allow + "@-", "*/nph-*");
        }
    });
}

// The first of the ports that can be bound, tried with raised privileges so that ports
// below 1024 count; the fallback when none can. 0 when the privileges cannot be dropped
// again, which must stop the caller.
int first_free_port(std::initializer_list<uint32_t> ports, uint32_t fallback, uint32_t* chosen) noexcept {
    keldon_priv_raise();
    *chosen = fallback;
    for (uint32_t p : ports) {
        uint32_t port = p;
        // The range is a single port, p to p, so the order of the list is the order of preference.
        // With 80 taken and 8000 free, the list 80, 8000, 8080 gives 8000.
        if (keldon_find_free_port(p, p, 0, &port)) {
            *chosen = p;
            break;
        }
    }
    // Reached with or without a free port, so the raised privileges are given up before the caller
    // goes on. *chosen is set even when this returns 0.
    return keldon_priv_drop();
}

constexpr const char* kConsoleAllowed[] = {"192.168.0.1-192.168.255.254", "172.16.0.1-172.31.255.254",
                                           "10.0.0.1-10.255.255.254", "fc00::/7", "fe80::/10"};

int fill_defaults(keldon_conf_cursor* c) {
    // The test is has_value, not exists, because the default document brings an empty element here
    // that must still be filled. The folder is null before keldon_dirs_init, and then nothing is
    // stored.
    if (!has_value(c, "root/server/parameters/root") && keldon_root_folder != nullptr) {
        put(c, "root/server/parameters/root", keldon_string_cstr(keldon_root_folder));
    }
    if (!exists(c, "root/console/port")) {
        uint32_t port = 9999;
        // Runs only when no console port is stored, so a port once saved is kept at later starts.
        // On 0 open_config gives up without saving.
        if (!first_free_port(
                {9999, 8888, 7777, 6666, 5555, 4444, 3333, 2222, 1111, 11111, 22222, 33333, 44444, 55555},
                9999, &port)) {
            return 0;
        }
        put(c, "root/console/port", std::to_string(port).c_str());
    }
    if (!has_value(c, "root/console/bindip")) {
        put(c, "root/console/bindip", "*");
    }
    // A section that exists is left as it is, even with an empty list. A new one gets its five
    // ranges as allow@0 to allow@4.
    if (!exists(c, "root/console/ipcontrol")) {
        put(c, "root/console/ipcontrol/order", "ad");
        uint32_t n = 0;
        for (const char* range : kConsoleAllowed) {
            put(c, indexed("root/console/ipcontrol/allow", n++), range);
        }
    }
    // A process whose real user is not root records that user. Run by root, it leaves the element
    // missing.
    if (!exists(c, "root/server/parameters/opsys/sysuser") && ::getuid() != 0) {
        keldon_conf_set_sysuser(c, ::getuid());
    }
    return 1;
}

// Kind of an existing file, told by its first byte that is not white space (after a
// UTF-8 byte order mark): "<" starts XML; anything else is the old line format. None
// when the file cannot be read.
enum class file_kind { xml, old_format };

std::optional<file_kind> sniff(keldon_file* f) noexcept {
    char buf[1024];
    int32_t got;
    bool first = true;
    while ((got = keldon_file_read(f, buf, sizeof buf)) > 0) {
        int32_t i = 0;
        // A byte order mark can stand only at the start of the file, so it is looked for in the
        // first piece alone. Later pieces are read when the file begins with at least 1024 bytes
        // of white space.
        if (first && got >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) {
            i = 3;
        }
        first = false;
        for (; i < got; ++i) {
            if (!is_space(buf[i])) {
                return buf[i] == '<' ? file_kind::xml : file_kind::old_format;
            }
        }
    }
    if (got < 0) {
        return std::nullopt;
    }
    // An empty or blank file ends up here. The conversion finds no settings in it, and the file
    // comes out with the defaults.
    return file_kind::old_format;
}

std::string last_error_text() {
    char text[1024];
    keldon_error_last_text(text, sizeof text);
    return text;
}

// "Cannot read the configuration file" with the last error's text.
void report_unreadable(keldon_conf_cursor* c) {
    report_at(c, KELDON_SEVERITY_CRITICAL, std::string(KELDON_MSG_CANNOT_READ) + ": " + last_error_text(), 0,
              0);
}

// Reads an existing file into the cursor; false (reported) when it must be left alone.
bool read_existing(keldon_conf_cursor* c, const char* path) {
    // Read once first, so that a file that cannot be read is never mistaken for one in
    // the old format, or for none at all, and replaced.
    std::optional<file_kind> kind;
    {
        // The inner block closes the file before the conversion or the parser opens it again. A
        // failed open leaves kind empty, the same as a failed read.
        held<keldon_file> probe(keldon_file_open_in(nullptr, path, KELDON_FILE_READONLY, kOwned));
        if (probe.p != nullptr) {
            kind = sniff(probe.p);
        }
    }
    if (!kind) {
        report_unreadable(c);
        return false;
    }
    if (*kind == file_kind::old_format) {
        if (!keldon_conf_convert_old_format(c, path)) {
            report_unreadable(c);
            return false;
        }
        return true;
    }
    parse_failure why;
    // No fallback here: should the file vanish after the probe, the load fails instead of giving
    // an empty document that would then be saved.
    load_result r = load_into(c, false, &why);
    switch (r) {
        case load_result::ok:
            break;
        case load_result::malformed: {
            std::string message = KELDON_MSG_MALFORMED;
            if (!why.text.empty()) {
                message += ": " + why.text;
            }
            report_at(c, KELDON_SEVERITY_CRITICAL, message, why.line, why.column);
            return false;
        }
        default:
            report_unreadable(c);
            return false;
    }
    // A document whose top element is not "root" would gain a second top element from
    // the upgrade, and the file saved would no longer be XML.
    keldon_xmlnode* top = c->top;
    bool foreign = false;
    // A comment or a declaration beside the top element is accepted; an element with another name
    // is not. The exists test after the loop catches a document without a root element.
    for (int32_t i = 0; i < keldon_xmlnode_child_count(top); ++i) {
        held<keldon_xmlnode> child(keldon_xmlnode_child(top, static_cast<uint32_t>(i)));
        if (child.p != nullptr && child.p->type == KELDON_XMLNODE_ELEMENT && view(child.p->name) != "root") {
            foreign = true;
        }
    }
    if (foreign || !exists(c, "root")) {
        report_at(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_NOT_CONFIGURATION, 0, 0);
        return false;
    }
    return true;
}

int open_config(keldon_conf_cursor* c, const char* name, int* created) {
    if (created != nullptr) {
        *created = 0;
    }
    // A default that could not be saved was not created: nothing is on disk.
    bool made = false;
    // The last argument says that the name is not absolute. The resulting path is read back from
    // the cursor, and stat and the readers work with that one.
    if (!keldon_conf_set_file(c, name, name[0] != '/')) {
        return 0;
    }
    const char* path = keldon_conf_get_file(c);
    struct stat st;
    if (::stat(path, &st) == 0) {
        // Only a regular file is read: a folder or a pipe in its place is refused (opening
        // a pipe would wait for a writer).
        if (!S_ISREG(st.st_mode)) {
            // stat succeeded and so gave no error of its own; one is set here because
            // report_unreadable adds the last error's text to the message.
            keldon_error_set(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            report_unreadable(c);
            return 0;
        }
        if (!read_existing(c, path)) {
            return 0;
        }
    } else if (errno == ENOENT) {
        // Nothing reaches the disk yet. The default document is built in the cursor and written by
        // the save below.
        if (!keldon_conf_create_default(c)) {
            report_at(c, KELDON_SEVERITY_CRITICAL,
                      std::string(KELDON_MSG_CANNOT_CREATE) + ": " + last_error_text(), 0, 0);
            return 0;
        }
        made = true;
    } else {
        // A folder that cannot be searched hides whether the file exists: building a new
        // configuration then could replace one that is there.
        keldon_error_set(errno);
        report_unreadable(c);
        return 0;
    }
    // Runs for XML, converted and default documents alike. A version newer than this server, or
    // privileges that cannot be dropped, end the open before the save, so the file on disk stays
    // as it was.
    if (!keldon_conf_upgrade(c)) {
        return 0;
    }
    if (keldon_conf_is_modified(c) && !keldon_conf_save(c)) {
        // The failure is the file's, not that of the value the upgrade read last.
        c->line = 0;
        c->column = 0;
        keldon_string_clear(c->key);
        keldon_conf_report_last_error(c, KELDON_SEVERITY_ERROR);
        report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_CANNOT_SAVE);
        return 0;
    }
    if (created != nullptr) {
        *created = made ? 1 : 0;
    }
    return 1;
}

}  // namespace

// ---- public -------------------------------------------------------------------------------

const char* keldon_conf_default_document() noexcept {
    return kDefaultDocument;
}

// The text belongs to keldon_cmdline_options or is a constant, so the caller must not free it. It
// is good until the next keldon_cmdline_parse.
const char* keldon_conf_file_name() noexcept {
    keldon_string* name = keldon_cmdline_options.config_file;
    return name != nullptr ? keldon_string_cstr(name) : kDefaultFileName;
}

int keldon_conf_open_main(keldon_conf_cursor* cursor, int* created) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = keldon_thread_get_pool(KELDON_BASE);
    if (pool != nullptr) {
        if (!keldon_conf_init(cursor, pool)) {
            return 0;
        }
    } else {
        // A thread without a base pool: the cursor gets a pool of its own, which goes
        // with the cursor's reference when it is closed.
        pool = keldon_mempool_new(nullptr, 0, 0);
        if (pool == nullptr) {
            return 0;
        }
        int ok = keldon_conf_init(cursor, pool);
        error_keeper keep;
        keldon_object_release(pool);
        if (!ok) {
            return 0;
        }
    }
    return keldon_conf_open(cursor, keldon_conf_file_name(), created);
}

int keldon_conf_open(keldon_conf_cursor* cursor, const char* name, int* created) noexcept {
    if (cursor == nullptr || name == nullptr || *name == 0) {
        return fail(EINVAL);
    }
    // Write mode spans the whole open, since conversion, defaults and upgrade all change the
    // document. bad_alloc is caught inside that span, so the mode is switched off after a failure
    // too.
    keldon_conf_set_write_mode(cursor, 1);
    int ok;
    try {
        ok = open_config(cursor, name, created);
    } catch (const std::bad_alloc&) {
        ok = fail(ENOMEM);
    }
    keldon_conf_set_write_mode(cursor, 0);
    return ok;
}

int keldon_conf_load(keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    try {
        // A file that cannot be opened gives a bare root element and counts as success, whereas
        // keldon_conf_open builds the default or refuses. Bad XML gives 0, and its position is
        // dropped because no parse_failure is passed.
        return load_into(cursor, true, nullptr) == load_result::ok ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_conf_save(keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    const char* path = keldon_conf_get_file(cursor);
    if (*path == 0) {
        return fail(ENOENT);
    }
    if (!keldon_conf_lock(cursor)) {
        return 0;
    }
    // The declaration is written afresh; an old one (with another encoding) is dropped.
    keldon_xmlnode* top = cursor->top;
    for (int32_t i = keldon_xmlnode_child_count(top) - 1; i >= 0; --i) {
        held<keldon_xmlnode> child(keldon_xmlnode_child(top, static_cast<uint32_t>(i)));
        if (child.p != nullptr && child.p->type == KELDON_XMLNODE_DECLARATION) {
            keldon_xmlnode_remove_child(top, child.p);
        }
    }
    save_context ctx{cursor, path};
    // prepare_saved_file gets ctx and settles mode and owner on the new file. modified is cleared
    // on success alone, so after a failure the cursor still counts as changed.
    int ok = keldon_xmlnode_save(top, path, prepare_saved_file, &ctx);
    if (ok) {
        cursor->modified = 0;
    }
    // Holds the error of a failed save over the unlock, so the caller can tell why it failed.
    error_keeper keep;
    keldon_conf_unlock(cursor);
    return ok;
}

int keldon_conf_apply_owner(keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    if (cursor->owner_uid == -1 && cursor->owner_gid == -1) {
        return 1;
    }
    // A link planted in place of the file must not hand some other file to the owner.
    int fd = ::open(keldon_conf_get_file(cursor), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno);
    }
    // Works on the open descriptor, so the file that O_NOFOLLOW let through is the one changed,
    // even if the name is pointed elsewhere in between.
    int ok = ::fchown(fd, static_cast<uid_t>(cursor->owner_uid), static_cast<gid_t>(cursor->owner_gid)) == 0;
    // close may change errno, so the value left by fchown is put aside first.
    int err = errno;
    ::close(fd);
    if (!ok) {
        return fail(err);
    }
    return 1;
}

int keldon_conf_convert_old_format(keldon_conf_cursor* cursor, const char* path) noexcept {
    if (cursor == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    try {
        held<keldon_file> file(keldon_file_open_in(nullptr, path, KELDON_FILE_READONLY, kOwned));
        // A failed open is remembered rather than returned at once: finish_conversion still runs,
        // and the error comes back at the end.
        int32_t err = file.p == nullptr ? keldon_error_get() : 0;
        if (file.p != nullptr) {
            // From here the table paths are taken below "root". keldon_conf_leave must undo this
            // before finish_conversion, whose paths name "root" themselves.
            keldon_conf_enter(cursor, "root", 0);
            converter conv{cursor, {}};
            std::vector<char> buffer(KELDON_CONF_LINE_SIZE);
            int32_t number = 0;
            for (;;) {
                // A read that fails part way must not pass for the end of the file: the
                // half-converted document would be saved over the user's file.
                keldon_error_set(0);
                std::string keyword;
                std::string value;
                bool skip = false;
                if (!next_old_line(file.p, buffer.data(), &keyword, &value, &skip)) {
                    // At the end of the file read_line_raw leaves the error at 0, so the
                    // conversion counts as complete. A failed read leaves its own code, which is
                    // returned after the defaults are set.
                    err = keldon_error_get();
                    break;
                }
                ++number;
                if (skip) {
                    continue;
                }
                // A line that cannot be converted costs a warning, not the conversion. The line
                // number goes into the cursor first, because the report takes its position from
                // there.
                if (!conv.line(keyword, value)) {
                    cursor->line = static_cast<uint32_t>(number);
                    cursor->column = 0;
                    keldon_string_clear(cursor->key);
                    std::string message =
                        std::string(KELDON_MSG_CANNOT_CONVERT) + keyword + " " + value + "]";
                    report(cursor, KELDON_SEVERITY_WARNING, message.c_str());
                }
            }
            keldon_conf_leave(cursor);
        }
        finish_conversion(cursor);
        if (err != 0) {
            return fail(err);
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_conf_create_default(keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    held<keldon_xmlparser> parser(keldon_xmlparser_new(cursor->pool, kOwned));
    if (parser.p == nullptr || !keldon_embedded_text_load(parser.p, kDefaultDocument, 0) ||
        !keldon_xmlparser_feed(parser.p, nullptr, 0)) {
        return 0;
    }
    held<keldon_xmlnode> document(keldon_xmlparser_root(parser.p));
    if (document.p == nullptr) {
        return 0;
    }
    // The server section alone is taken over and put under the cursor's root. The console section
    // is left for fill_defaults, which keldon_conf_upgrade calls later.
    held<keldon_xmlnode> server(keldon_xmlnode_find(document.p, "root/server", '/', nullptr, nullptr));
    if (server.p == nullptr) {
        return 0;
    }
    try {
        if (!keldon_conf_set_node(cursor, "root", server.p, 1)) {
            return 0;
        }
        // Port 80 is the first choice, then 8000 and 8080; with none free 8000 is stored all the
        // same. host@0 is the single host of the default document.
        uint32_t port = 8000;
        if (!first_free_port({80, 8000, 8080}, 8000, &port)) {
            return 0;
        }
        put(cursor, "root/server/host@0/port", std::to_string(port).c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_conf_upgrade(keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    try {
        keldon_string* text = nullptr;
        keldon_conf_get_string(cursor, "root/version", &text, nullptr);
        uint32_t version = version_number(text != nullptr ? std::string(view(text)) : std::string());
        if (text != nullptr) {
            keldon_object_release(text);
        }
        // Tested before the first put, so a configuration from a newer server is turned down
        // unchanged.
        if (version > KELDON_CONF_VERSION_NUMBER) {
            report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_UNSUPPORTED_VERSION);
            return fail(ERANGE);
        }
        put(cursor, "root/version", KELDON_CONF_VERSION);
        if (version <= version_of(1, 0, 2, 255)) {
            upgrade_console_password(cursor);
        }
        if (version <= version_of(2, 0, 0, 19)) {
            each_host(cursor, [&](const std::string& h) { upgrade_dirlist(cursor, h); });
        }
        if (version <= version_of(2, 0, 6, 1)) {
            each_host(cursor, [&](const std::string& h) { upgrade_scripting_paths(cursor, h); });
        }
        if (version <= version_of(2, 5, 8, 255)) {
            each_host(cursor, [&](const std::string& h) { upgrade_compress(cursor, h); });
        }
        if (version <= version_of(2, 7, 255, 255)) {
            upgrade_ipv6(cursor);
        }
        if (version <= version_of(2, 14, 255, 255)) {
            upgrade_request_limits(cursor);
        }
        // Runs whatever the version was, so a current file that lacks one of these values gets it
        // as well.
        return fill_defaults(cursor);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

void keldon_conf_set_sysuser(keldon_conf_cursor* cursor, uint32_t uid) noexcept {
    if (cursor == nullptr) {
        return;
    }
    try {
        put(cursor, "root/server/parameters/opsys/sysuser", user_name(static_cast<uid_t>(uid)).c_str());
    } catch (const std::bad_alloc&) {
        keldon_error_set(ENOMEM);
    }
}

void keldon_conf_add_ipv6_loopback(keldon_conf_cursor* cursor, const char* section, const char* item,
                                   const char* append) noexcept {
    if (cursor == nullptr || item == nullptr || append == nullptr) {
        return;
    }
    try {
        std::string base = section != nullptr ? std::string(section) + "/" : std::string();
        // Without a section the item is looked up from the cursor's current path. A named section
        // that does not exist is not created.
        if (section != nullptr && !exists(cursor, section)) {
            return;
        }
        // A list that holds the IPv4 loopback gets the IPv6 one as well; a list without it is left
        // alone. The second test makes a repeated call add nothing.
        if (any_holds(cursor, base + item, "127.0.0.1") && !any_holds(cursor, base + item, "::1")) {
            put(cursor, base + append, "::1");
        }
    } catch (const std::bad_alloc&) {
        keldon_error_set(ENOMEM);
    }
}

int keldon_mime_file_load(const char* path, keldon_httpd* server) noexcept {
    if (path == nullptr || server == nullptr) {
        return fail(EINVAL);
    }
    try {
        held<keldon_file> file(keldon_file_open_in(nullptr, path, KELDON_FILE_READONLY, kOwned));
        if (file.p == nullptr) {
            return 0;
        }
        std::vector<char> buffer(KELDON_CONF_LINE_SIZE);
        while (keldon_conf_read_line(file.p, buffer.data())) {
            std::vector<std::string> words = words_of(buffer.data(), false);
            // The first word is the type and the rest are extensions: "text/html html htm"
            // registers html and htm on each host. A blank line has no words, so the loop does not
            // run and words[0] is not touched.
            for (size_t i = 1; i < words.size(); ++i) {
                for (uint32_t h = 0; keldon_host* host = keldon_httpd_get_host(server, h); ++h) {
                    keldon_host_add_mime_type(host, words[i].c_str(), words[0].c_str());
                }
            }
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

namespace {

// keldon_conf_read_line without the comment cut.
int read_line_raw(keldon_file* file, char* buffer) noexcept {
    if (file == nullptr || buffer == nullptr) {
        return fail(EINVAL);
    }
    uint32_t n = 0;
    bool any = false;
    bool ended = false;
    char chunk[1024];
    while (!ended) {
        // Reads up to 1024 bytes at a time. If the line ends at index 9 of a full piece, i is 10
        // and the file is moved back by 1014 bytes, so the file has to allow seeking.
        int32_t got = keldon_file_read(file, chunk, sizeof chunk);
        if (got < 0) {
            buffer[n] = 0;
            return 0;
        }
        if (got == 0) {
            break;
        }
        any = true;
        int32_t i = 0;
        for (; i < got; ++i) {
            char ch = chunk[i];
            // Either character ends a line, so "\r\n" gives an extra empty line, which split_line
            // and the MIME loader pass over.
            if (ch == '\n' || ch == '\r') {
                ended = true;
                ++i;
                break;
            }
            // One byte is kept for the closing zero, and buffer must hold KELDON_CONF_LINE_SIZE
            // bytes. The excess of a longer line is dropped, but reading goes on to its end so
            // that the rest is not taken for a new line.
            if (n < KELDON_CONF_LINE_SIZE - 1) {
                buffer[n++] = ch;
            }
        }
        // Read ahead of the line's end: give those bytes back for the next line.
        if (ended && i < got &&
            !keldon_file_seek(file, -static_cast<int64_t>(got - i), KELDON_SEEK_CURRENT)) {
            buffer[n] = 0;
            return 0;
        }
    }
    buffer[n] = 0;
    // No bytes at all means the end of the file, and the error is cleared to tell it from a failed
    // read. A last line without a line end still counts: it returns 1, and the next call returns
    // 0.
    if (!any) {
        keldon_error_set(0);
        return 0;
    }
    return 1;
}

}  // namespace

// For callers that do not need the SysUser case, which next_old_line handles on the raw line.
// After a 0 the last error tells the end of the file, where it is 0, from a failure.
int keldon_conf_read_line(keldon_file* file, char* buffer) noexcept {
    if (!read_line_raw(file, buffer)) {
        return 0;
    }
    cut_comment(buffer);
    return 1;
}
