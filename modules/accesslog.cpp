// Access log lines: the host module "log" and the server module "logserver".
#include "modules/accesslog.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "http/body.h"
#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/tasks.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::kModuleDataFlags;
using keldon::detail::record_of;

namespace {

// Slot numbers of the two records. They hold -1 until the install functions store what install_key
// gives, so install must run before a record is created or looked up.
int32_t g_host_key = -1;
int32_t g_server_key = -1;

// The order is a contract: number_in returns position plus one, and those numbers are what
// keldon_log_field_header_name and keldon_log_field_value switch on. Moving or inserting a name
// changes what a field logs; a new attribute goes at the end with a new case.
constexpr const char* kSources[] = {"x-general", "cs", "sc", "x-cgi", "x-static", "x-std-format"};
constexpr const char* kAttributes[] = {
    "date",        "time",         "time-taken", "bytes",        "cached",         "c-ip",
    "s-ip",        "sc-status",    "sc-comment", "cs-method",    "cs-username",    "cs-uri",
    "cs-uri-stem", "cs-uri-query", "cs-host",    "x-std-common", "x-std-combined", "cs-version"};

// Looks a name up without regard to case and gives its position counted from 1, keeping 0 for a
// null or unknown name. "CS-URI" is at index 11 of kAttributes and so gives 12.
template <size_t N>
int16_t number_in(const char* const (&names)[N], const char* name) noexcept {
    for (size_t i = 0; name != nullptr && i < N; ++i) {
        if (strcasecmp(names[i], name) == 0) {
            return static_cast<int16_t>(i + 1);
        }
    }
    return 0;
}

// A library string taken over: its text, and the reference released.
struct held {
    keldon_string* s;
    // Takes over the caller's reference, so the string must not be released elsewhere. Null is
    // accepted and reads as empty text.
    explicit held(keldon_string* str) : s(str) {}
    ~held() {
        if (s != nullptr) {
            // Releasing may touch the last error; the keeper preserves the one the caller is about
            // to report.
            error_keeper keep;
            keldon_object_release(s);
        }
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    // The view borrows from the string and dies with this object. In "raw = held(...).view()" the
    // temporary lasts to the end of the statement, so the text is copied before the release.
    std::string_view view() const {
        return s != nullptr ? std::string_view(keldon_string_cstr(s), keldon_string_length(s))
                            : std::string_view();
    }
};

// Consumes the reference to ip, so callers can pass a getter's result straight in. A null address
// or a failed conversion gives an empty string, which keldon_log_handler takes as "no client".
std::string address_text(keldon_ip* ip) {
    std::string out;
    if (ip == nullptr) {
        return out;
    }
    keldon_string* s = keldon_string_new(nullptr, 0, "");
    if (s != nullptr && keldon_ip_to_string(ip, s)) {
        out = keldon_string_cstr(s);
    }
    error_keeper keep;
    if (s != nullptr) {
        keldon_object_release(s);
    }
    keldon_object_release(ip);
    return out;
}

// Free routine of the host slot, also called directly by keldon_log_conf_create when setting up
// fails; either list may then still be null.
void conf_free(void* value, keldon_object* /*owner*/) {
    auto* c = static_cast<keldon_log_conf*>(value);
    if (c == nullptr) {
        return;
    }
    keldon::detail::release_all(c->denied_paths, c->denied_ips);
    delete c;
}

void server_conf_free(void* value, keldon_object* /*owner*/) {
    delete static_cast<keldon_logserver_conf*>(value);
}

void append_u64(std::string* text, uint64_t v) {
    // The largest 64-bit value has 20 digits, so 32 bytes hold it with its terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
    *text += buf;
}

// The request date (GMT) by a strftime pattern; empty when it has none.
std::string request_date(keldon_request* request, const char* pattern) {
    keldon_time* t = keldon_request_date(request);
    if (t == nullptr) {
        return {};
    }
    keldon_string* s = keldon_string_new(nullptr, 0, "");
    std::string out;
    if (s != nullptr && keldon_time_strftime(t, s, pattern)) {
        out = keldon_string_cstr(s);
    }
    error_keeper keep;
    if (s != nullptr) {
        keldon_object_release(s);
    }
    keldon_object_release(t);
    return out;
}

// Tells whether the request is kept out of the log. A path match decides at once; otherwise the
// client address is tried. A path or address that cannot be had counts as no match, so the request
// is still logged. The last error is left as it was.
bool denied(const keldon_log_conf* c, keldon_request* request) noexcept {
    error_keeper keep;
    if (keldon_array_count(c->denied_paths) > 0) {
        keldon_string* path = keldon_request_path(request);
        bool hit = path != nullptr && keldon_array_find(c->denied_paths, keldon_path_match_prefix, path,
                                                        KELDON_PATH_MATCH_FLAGS) >= 0;
        if (path != nullptr) {
            keldon_object_release(path);
        }
        if (hit) {
            return true;
        }
    }
    if (keldon_array_count(c->denied_ips) > 0) {
        keldon_ip* ip = keldon_request_remote_address(request);
        bool hit = ip != nullptr && keldon_array_find(c->denied_ips, keldon_ip_match_cb, ip, 0) >= 0;
        if (ip != nullptr) {
            keldon_object_release(ip);
        }
        return hit;
    }
    return false;
}

}  // namespace

// ---- names and formats ----------------------------------------------------------------------

int16_t keldon_log_source_number(const char* name) noexcept {
    return number_in(kSources, name);
}

int16_t keldon_log_attribute_number(const char* name) noexcept {
    return number_in(kAttributes, name);
}

// Makes the format ready for keldon_log_format_add_field: earlier fields are dropped, so a record
// can be used again, and a null name becomes "".
int keldon_log_format_create(keldon_log_format* format, const char* name) noexcept {
    if (format == nullptr) {
        return fail(EINVAL);
    }
    try {
        format->name = name != nullptr ? name : "";
        format->fields.clear();
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

int keldon_log_format_add_field(keldon_log_format* format, const char* source,
                                const char* attribute) noexcept {
    if (format == nullptr) {
        return fail(EINVAL);
    }
    try {
        keldon_log_field f;
        f.source = keldon_log_source_number(source);
        f.attribute = keldon_log_attribute_number(attribute);
        // Only an attribute that is not in kAttributes keeps its text; for the header, CGI and
        // static sources that text is the name or literal to use. Source "cs" with "User-Agent"
        // gives source 2, attribute 0 and text "User-Agent"; "x-general" with "bytes" gives 1, 4
        // and no text.
        if (f.attribute == 0 && attribute != nullptr) {
            f.text = attribute;
        }
        format->fields.push_back(std::move(f));
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

// Appends value with control characters, DEL, the double quote and the backslash as \xHH: a tab
// becomes \x09, a quote \x22, a backslash \x5C. Line breaks in request data therefore cannot split
// a log line, and escaping the backslash keeps the result unambiguous. When memory runs out, the
// text appended so far stays and only the last error tells.
void keldon_log_escape(std::string* text, std::string_view value) noexcept {
    try {
        // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be
        // negative, pass the test below 0x20 and be escaped too. As it is, UTF-8 text goes through
        // unchanged.
        for (unsigned char ch : value) {
            if (ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\') {
                // Backslash, x, two digits and the terminator: exactly five bytes.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", ch);
                *text += hex;
            } else {
                *text += static_cast<char>(ch);
            }
        }
    } catch (...) {
        keldon_error_set(ENOMEM);
    }
}

// Appends value so that it stays one column in a line split at spaces. It goes bare when it has no
// space or quote; else it is wrapped in quotes with inner quotes doubled, so a"b becomes "a""b".
// An empty value becomes "", which keeps later columns in place. With parentheses_allowed 0,
// parentheses force quoting as well.
void keldon_log_quote(std::string* text, std::string_view value, int parentheses_allowed) noexcept {
    try {
        bool plain = !value.empty() &&
                     value.find_first_of(parentheses_allowed ? " \"" : " \"()") == std::string_view::npos;
        if (plain) {
            *text += value;
            return;
        }
        *text += '"';
        for (char ch : value) {
            if (ch == '"') {
                *text += '"';
            }
            *text += ch;
        }
        *text += '"';
    } catch (...) {
        keldon_error_set(ENOMEM);
    }
}

int keldon_log_field_header_name(const keldon_log_field* field, std::string* text) noexcept {
    if (field == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    try {
        switch (field->source) {
            case KELDON_LOG_SRC_GENERAL:
            case KELDON_LOG_SRC_STD_FORMAT:
                // Attribute 0 means the name was not known; without this test the index would be
                // -1.
                if (field->attribute > 0) {
                    *text += kAttributes[field->attribute - 1];
                }
                break;
            case KELDON_LOG_SRC_CS:
            case KELDON_LOG_SRC_SC:
            case KELDON_LOG_SRC_CGI:
            case KELDON_LOG_SRC_STATIC:
                *text += kSources[field->source - 1];
                *text += '(';
                // The text stands inside parentheses here, so one with parentheses of its own must
                // be quoted: cs(User-Agent) stays bare, while a(b) becomes cs("a(b)").
                keldon_log_quote(text, field->text, 0);
                *text += ')';
                break;
            default:
                break;
        }
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

// Appends the two directive lines that name the columns. Names are in the order of the fields and
// separated by one space, just as keldon_log_format_custom orders the values; a date and a
// User-Agent field give "#Fields: date cs(User-Agent)".
int keldon_log_w3c_header(const keldon_log_format* format, std::string* text) noexcept {
    if (format == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    try {
        *text += "#Version: 1.0\n#Fields: ";
        for (size_t i = 0; i < format->fields.size(); ++i) {
            if (i > 0) {
                *text += ' ';
            }
            keldon_log_field_header_name(&format->fields[i], text);
        }
        *text += '\n';
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

// Collects the field's plain value in raw and appends it escaped at the end. An unknown source or
// attribute, or a value that is absent, leaves raw empty and still returns 1. Quoting is left to
// keldon_log_format_custom, since it needs the whole value.
int keldon_log_field_value(const keldon_log_field* field, keldon_request* request,
                           std::string* text) noexcept {
    if (field == nullptr || request == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string raw;
        const char* name = field->text.c_str();
        switch (field->source) {
            case KELDON_LOG_SRC_CS:
                raw = held(field->text.empty() ? nullptr : keldon_request_header(request, name)).view();
                break;
            case KELDON_LOG_SRC_SC: {
                held v(field->text.empty() ? nullptr : keldon_response_header(request, name));
                // A header not found on the response itself is looked for among the request's
                // always_headers, so those can be logged too.
                if (v.s == nullptr && !field->text.empty() && request->always_headers != nullptr) {
                    keldon_string* a = keldon_strmap_get(request->always_headers, name);
                    raw = held(a).view();
                } else {
                    raw = v.view();
                }
                break;
            }
            case KELDON_LOG_SRC_CGI: {
                // The environment is asked for only when a variable is named, and may be null.
                keldon_strmap* env = field->text.empty() ? nullptr : keldon_request_cgi_environment(request);
                if (env != nullptr) {
                    raw = held(keldon_strmap_get(env, name)).view();
                }
                break;
            }
            case KELDON_LOG_SRC_STATIC:
                raw = field->text;
                break;
            case KELDON_LOG_SRC_GENERAL:
            case KELDON_LOG_SRC_STD_FORMAT:
                // The case numbers are positions in kAttributes counted from 1: 1 is "date", 6
                // "c-ip", 18 "cs-version". Both sources share the numbering, so either one accepts
                // any of these attributes.
                switch (field->attribute) {
                    case 1:
                        raw = request_date(request, "%Y-%b-%d");
                        break;
                    case 2:
                        raw = request_date(request, "%H:%M:%S");
                        break;
                    case 3: {
                        // Time from processing_start to now. The sign is dropped, so the order in
                        // which keldon_date_diff subtracts does not matter; a clock or difference
                        // that cannot be had logs "0".
                        keldon_date now{};
                        int32_t seconds = 0;
                        if (keldon_date_now(&now) &&
                            keldon_date_diff(&now, &request->processing_start, &seconds)) {
                            raw = std::to_string(seconds < 0 ? -seconds : seconds);
                        } else {
                            raw = "0";
                        }
                        break;
                    }
                    case 4:
                        append_u64(&raw, request->body_bytes_sent);
                        break;
                    case 5:
                        // A constant: the "cached" column keeps its place in the line but carries
                        // no measurement.
                        raw = "0";
                        break;
                    case 6:
                        raw = address_text(keldon_request_remote_address(request));
                        break;
                    case 7:
                        raw = address_text(keldon_request_local_address(request));
                        break;
                    case 8:
                        raw = std::to_string(static_cast<uint32_t>(keldon_request_status(request)));
                        break;
                    case 9: {
                        const char* reason =
                            keldon_http_status_reason(static_cast<uint32_t>(keldon_request_status(request)));
                        raw = reason != nullptr ? reason : "";
                        break;
                    }
                    case 10:
                        raw = held(keldon_request_method_name(request)).view();
                        break;
                    case 11:
                        raw = held(keldon_request_auth_user(request)).view();
                        break;
                    case 12:
                        raw = held(keldon_request_uri(request)).view();
                        break;
                    case 13:
                        raw = held(keldon_request_path(request)).view();
                        break;
                    case 14:
                        raw = held(keldon_request_query(request)).view();
                        break;
                    case 15:
                        raw = held(keldon_request_host_name(request)).view();
                        break;
                    case KELDON_LOG_ATTR_STD_COMMON:
                    case KELDON_LOG_ATTR_STD_COMBINED: {
                        std::string client = address_text(keldon_request_remote_address(request));
                        // The line goes into raw and then straight to text, past the escape at the
                        // end of the function. A second pass would turn the line's own quotes into
                        // \x22 and an existing \x22 into \x5Cx22.
                        keldon_log_format_clf(request, &raw, client.c_str(),
                                              field->attribute == KELDON_LOG_ATTR_STD_COMBINED);
                        // Already escaped; written as it is.
                        text->append(raw);
                        return 1;
                    }
                    case 18: {
                        uint8_t major = 0;
                        uint8_t minor = 0;
                        keldon_request_version(request, &major, &minor);
                        raw = "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
                        break;
                    }
                    default:
                        break;
                }
                break;
            default:
                break;
        }
        keldon_log_escape(text, raw);
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

// Appends one line without its newline; keldon_log_handler adds that.
int keldon_log_format_custom(const keldon_log_format* format, keldon_request* request,
                             std::string* line) noexcept {
    if (format == nullptr || request == nullptr || line == nullptr) {
        return fail(EINVAL);
    }
    try {
        for (size_t i = 0; i < format->fields.size(); ++i) {
            if (i > 0) {
                *line += ' ';
            }
            std::string value;
            // The result is not checked: a field that fails still gets its column, as "" when
            // nothing was produced. Dropping it would shift the columns after it away from the
            // header.
            keldon_log_field_value(&format->fields[i], request, &value);
            keldon_log_quote(line, value, 1);
        }
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

int keldon_log_format_clf(keldon_request* request, std::string* line, const char* client,
                          int combined) noexcept {
    if (request == nullptr || line == nullptr) {
        return fail(EINVAL);
    }
    try {
        held request_line(keldon_request_line(request));
        keldon_time* date = keldon_request_date(request);
        char when[KELDON_DATE_CLF_SIZE] = {};
        // An empty result counts as no date. The text is already in the buffer, so the date object
        // can be released before the line is built.
        bool dated =
            date != nullptr && keldon_time_format_buf(date, when, KELDON_TIME_CLF) && when[0] != '\0';
        if (date != nullptr) {
            keldon_object_release(date);
        }
        if (request_line.s == nullptr || !dated) {
            return 1;
        }
        keldon_log_escape(line, client != nullptr ? client : "");
        *line += " - ";
        held user(keldon_request_auth_user(request));
        // A request without a user gets "-", so the column is never blank.
        if (user.view().empty()) {
            *line += '-';
        } else {
            keldon_log_escape(line, user.view());
        }
        *line += " [";
        *line += when;
        *line += "] \"";
        keldon_log_escape(line, request_line.view());
        *line += "\" ";
        *line += std::to_string(static_cast<uint32_t>(keldon_request_status(request)));
        *line += ' ';
        append_u64(line, request->body_bytes_sent);
        if (combined) {
            // Either header may be missing, and such a lookup must not leave its error as the
            // caller's last error. A missing header gives an empty pair of quotes, not "-".
            error_keeper keep;
            *line += " \"";
            keldon_log_escape(line, held(keldon_request_header(request, "referer")).view());
            *line += "\" \"";
            keldon_log_escape(line, held(keldon_request_header(request, "user-agent")).view());
            *line += '"';
        }
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

// ---- the hook and the minute task ----------------------------------------------------------

int keldon_log_handler(void* object, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(object);
    if (request == nullptr || request->conn == nullptr) {
        return 1;
    }
    keldon_log_conf* c = keldon_log_get(keldon_request_host(request));
    // A negative shared_file means the host has no open log. The cheap tests come first; denied
    // takes references and searches lists.
    if (c == nullptr || c->shared_file < 0 || denied(c, request)) {
        return 1;
    }
    error_keeper keep;
    try {
        std::string line;
        // A custom format wins over the combined flag. The standard form needs the client address
        // up front, while a custom format fetches it only if a field asks for it.
        if (c->custom_format != nullptr) {
            keldon_log_format_custom(c->custom_format, request, &line);
        } else {
            std::string client = address_text(keldon_request_remote_address(request));
            if (!client.empty()) {
                keldon_log_format_clf(request, &line, client.c_str(), c->combined);
            }
        }
        line += '\n';
        keldon_log_write_line(c, line.data(), line.size());
    } catch (...) {
        // A line that cannot be built is dropped, as a failed write is.
    }
    return 1;
}

// Does nothing for a host without a record or without an open file, so callers need not check
// first.
void keldon_log_flush(keldon_host* host) noexcept {
    keldon_log_conf* c = keldon_log_get(host);
    if (c != nullptr && c->shared_file >= 0) {
        keldon_log_flush_conf(c);
    }
}

// Task started by keldon_logserver_create. It visits all hosts of the server, with or without a
// log, and leaves the choice to keldon_log_flush.
void keldon_log_timer(void* object) noexcept {
    auto* server = static_cast<keldon_httpd*>(object);
    if (server == nullptr || server->hosts == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < keldon_array_count(server->hosts); ++i) {
        keldon_log_flush(static_cast<keldon_host*>(keldon_array_get(server->hosts, i)));
    }
}

// ---- records and settings --------------------------------------------------------------------

keldon_log_conf* keldon_log_get(keldon_host* host) noexcept {
    return record_of<keldon_log_conf>(host, g_host_key);
}

keldon_logserver_conf* keldon_logserver_get(keldon_httpd* server) noexcept {
    return record_of<keldon_logserver_conf>(server, g_server_key);
}

// The name "log" is also used by keldon_logserver_install. The two do not collide because one goes
// into the host registry and the other into the server registry.
int keldon_log_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "log", conf_free,
                                       &g_host_key);
}

int keldon_logserver_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::server_registry, "log",
                                       server_conf_free, &g_server_key);
}

// Attaches an empty record to a new host; the setters and keldon_log_configure fail until this has
// run. Once the data is set, the record belongs to the slot and conf_free releases it.
int keldon_log_conf_create(void* object) noexcept {
    if (object == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = keldon::detail::pool_of(object);
    auto* c = new (std::nothrow) keldon_log_conf;
    if (c == nullptr) {
        return fail(ENOMEM);
    }
    c->denied_paths = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    c->denied_ips = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    // Until keldon_object_set_data succeeds nobody else owns the record, so each of these failures
    // must free it here. The keeper holds on to the error that caused the failure.
    if (c->denied_paths == nullptr || c->denied_ips == nullptr ||
        !keldon_object_set_data(object, g_host_key, c)) {
        error_keeper keep;
        conf_free(c, nullptr);
        return 0;
    }
    return 1;
}

int keldon_logserver_create(void* object) noexcept {
    if (object == nullptr) {
        return fail(EINVAL);
    }
    auto* c = new (std::nothrow) keldon_logserver_conf;
    if (c == nullptr) {
        return fail(ENOMEM);
    }
    if (!keldon_object_set_data(object, g_server_key, c)) {
        error_keeper keep;
        delete c;
        return 0;
    }
    // From here on the record belongs to the server's slot, so a failure to add the task must not
    // delete it. The interval of 60000 is the minute between flushes.
    return keldon_tasks_add(keldon_log_timer, object, 60000);
}

// Chooses the line form: ".common" and ".combined" are matched exactly, other names without regard
// to case among the server's formats, the first match winning. The server's "log" section must
// therefore have been read before a host picks a format from it.
int keldon_log_set_format(keldon_host* host, const char* name) noexcept {
    keldon_log_conf* c = keldon_log_get(host);
    if (c == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    // Everything is reset before the search, so an unknown name returns ENOENT with the host on
    // Common lines, not on its previous format. A null name is refused earlier and changes
    // nothing.
    c->custom_format = nullptr;
    c->w3c_header.clear();
    c->combined = 0;
    if (std::strcmp(name, ".common") == 0) {
        return 1;
    }
    if (std::strcmp(name, ".combined") == 0) {
        c->combined = 1;
        return 1;
    }
    keldon_httpd* server = host->server;
    keldon_logserver_conf* s = server != nullptr ? keldon_logserver_get(server) : nullptr;
    if (s != nullptr) {
        for (const keldon_log_format& f : s->formats) {
            if (strcasecmp(f.name.c_str(), name) == 0) {
                // Points into the server's list and copies nothing: that format must neither move
                // nor be freed while the host uses it. The header text, in contrast, is the host's
                // own copy.
                c->custom_format = &f;
                return keldon_log_w3c_header(&f, &c->w3c_header);
            }
        }
    }
    return fail(ENOENT);
}

int keldon_log_set_file(keldon_host* host, const char* path, int32_t kind, const char* prefix,
                        uint64_t size_limit, uint32_t count, uint32_t local_time) noexcept {
    keldon_log_conf* c = keldon_log_get(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    return keldon_log_file_setup(c, path, kind, prefix, size_limit, count, local_time);
}

int keldon_log_add_denied_ip(keldon_host* host, const char* range) noexcept {
    keldon_log_conf* c = keldon_log_get(host);
    if (c == nullptr || range == nullptr) {
        // The missing record is reported first: ENOENT even when range is null too, EINVAL only
        // for a null range on a host that has a record.
        return fail(c == nullptr ? ENOENT : EINVAL);
    }
    return keldon::detail::append_range(c->denied_ips, range);
}

int keldon_log_add_denied_path(keldon_host* host, const char* path) noexcept {
    keldon_log_conf* c = keldon_log_get(host);
    if (c == nullptr || path == nullptr) {
        return fail(c == nullptr ? ENOENT : EINVAL);
    }
    return keldon::detail::append_copy(c->denied_paths, path);
}

// Reads a host's "log" section: file and rotation, then format, then the denied lists, and last
// the hook. Returns 0 when a step fails, except for an unknown format name.
int keldon_log_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    keldon_log_conf* c = keldon_log_get(host);
    if (c == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* file = nullptr;
    keldon_string* format = nullptr;
    if (!keldon_conf_get_string(cursor, "file", &file, "") ||
        !keldon_conf_get_string(cursor, "format", &format, "")) {
        return 0;
    }
    held file_text(file);
    held format_text(format);
    std::string path(file_text.view());
    keldon_log_rotation rotation;
    if (!keldon_log_read_rotation(cursor, path.c_str(), &rotation)) {
        return 0;
    }
    bool ok = true;
    bool with_file = !path.empty();
    // A file that cannot be set up is reported at the cursor, but reading goes on to the format.
    // Clearing ok then skips the denied lists and fails the section at the end.
    if (with_file && !keldon_log_file_setup(c, path.c_str(), rotation.kind, rotation.prefix.c_str(),
                                            rotation.size_limit, rotation.count, rotation.local_time)) {
        keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
        ok = false;
    }
    if (!format_text.view().empty()) {
        std::string name(format_text.view());
        // Hides the ENOENT of an unknown name, since that is no reason to fail the section.
        error_keeper keep;
        keldon_log_set_format(host, name.c_str());  // an unknown name leaves Common lines
    }
    keldon_log_flush(host);
    ok = ok && keldon::detail::read_vpath_list(cursor, "denied", "path", [&](const char* p) {
             return keldon_log_add_denied_path(host, p);
         });
    ok = ok && keldon::detail::read_text_list(cursor, "denied", "ip", false, [&](const char* range) {
             if (!keldon_log_add_denied_ip(host, range)) {
                 // The range is reported here, while the cursor still stands at the list, so the
                 // message can point to the bad entry.
                 keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
                 return false;
             }
             return true;
         });
    if (!ok) {
        return 0;
    }
    // The hook is added only after all settings are read, and only with a file. A section without
    // one is valid: its format and denied lists are kept, but the host logs nothing.
    return with_file ? keldon_host_add_hook(host, KELDON_HPHASE_DONE, KELDON_HOOK_FIRST, keldon_log_handler)
                     : 1;
}

// Reads the named formats that keldon_log_set_format later searches. Missing names, sources and
// attributes become empty strings, and a format of unknown fields is still added, so the reading
// fails only without a record, without a cursor or when memory runs out.
int keldon_logserver_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    keldon_logserver_conf* s = keldon_logserver_get(static_cast<keldon_httpd*>(object));
    if (s == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    try {
        keldon::detail::conf_in_section(cursor, "formats", [&] {
            return keldon::detail::conf_each_element(cursor, "format", [&] {
                // Only a probe: a format without a "fields" section is skipped, not treated as an
                // error. The cursor must leave again at once, because "name" is read at the level
                // of the format.
                if (!keldon_conf_enter_existing(cursor, "fields", 0)) {
                    return true;
                }
                keldon_conf_leave(cursor);
                keldon_string* name = nullptr;
                keldon_conf_get_string(cursor, "name", &name, "");
                // Filled as a local and moved into the list once its fields are read, so the list
                // never holds a half-read format.
                keldon_log_format f;
                keldon_log_format_create(&f, std::string(held(name).view()).c_str());
                keldon::detail::conf_in_section(cursor, "fields", [&] {
                    return keldon::detail::conf_each_element(cursor, "field", [&] {
                        keldon_string* src = nullptr;
                        keldon_string* attr = nullptr;
                        keldon_conf_get_string(cursor, "source", &src, "");
                        keldon_conf_get_string(cursor, "attr", &attr, "");
                        held a(src);
                        held b(attr);
                        keldon_log_format_add_field(&f, std::string(a.view()).c_str(),
                                                    std::string(b.view()).c_str());
                        return true;
                    });
                });
                s->formats.push_back(std::move(f));
                return true;
            });
        });
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

// ---- descriptors --------------------------------------------------------------------------------

extern const keldon_module_def keldon_logserver_module = {
    .scope = KELDON_MODULE_SERVER,
    .name = "logserver",
    .init = keldon_logserver_create,
    .install = keldon_logserver_install,
    .section = "log",
    .configure = keldon_logserver_configure,
};

// init attaches the record, and configure returns EINVAL without one, so init has to come first.
// The section has the same name as the server module's, but this one is read for a host.
extern const keldon_module_def keldon_log_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "log",
    .init = keldon_log_conf_create,
    .install = keldon_log_install,
    .section = "log",
    .configure = keldon_log_configure,
};
