// Access logs: the host module "log" writes one line per request of its host into its log
// file (modules/logfile.h), in the Common Log Format, the Combined Log Format or a custom
// W3C extended format; the server module "logserver" holds the custom formats and runs
// the once-a-minute rotation check of every host's log.
//
// Every value taken from a request has its control bytes, '"' and '\' written as \xHH, so
// a request can neither split a line nor forge one.
//
// Threads: formats and host settings are filled at start-up and only read afterwards; the
// hook runs on every connection and stream thread, writing under the file's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "modules/logfile.h"
#include "server/module.h"

struct keldon_conf_cursor;
struct keldon_host;
struct keldon_httpd;
struct keldon_request;

// Field sources.
inline constexpr int16_t KELDON_LOG_SRC_GENERAL = 1;     // "x-general"
inline constexpr int16_t KELDON_LOG_SRC_CS = 2;          // "cs": a request header
inline constexpr int16_t KELDON_LOG_SRC_SC = 3;          // "sc": a response header
inline constexpr int16_t KELDON_LOG_SRC_CGI = 4;         // "x-cgi": a CGI variable
inline constexpr int16_t KELDON_LOG_SRC_STATIC = 5;      // "x-static": the text itself
inline constexpr int16_t KELDON_LOG_SRC_STD_FORMAT = 6;  // "x-std-format": a whole standard line

// Attributes of x-general and x-std-format (1..18, in the order of their names).
inline constexpr int16_t KELDON_LOG_ATTR_STD_COMMON = 16;
inline constexpr int16_t KELDON_LOG_ATTR_STD_COMBINED = 17;

struct keldon_log_field {
    int16_t source = 0;
    int16_t attribute = 0;
    std::string text;  // kept only when the attribute name is none of the known ones
};

struct keldon_log_format {
    std::string name;
    std::vector<keldon_log_field> fields;
};

// The server's custom formats; a deque, so that hosts' pointers stay valid as it grows.
struct keldon_logserver_conf {
    std::deque<keldon_log_format> formats;
};

// ---- module callbacks ------------------------------------------------------------------------

int keldon_log_install(keldon_module_registries* registries) noexcept;
int keldon_logserver_install(keldon_module_registries* registries) noexcept;
// The host's record: no file, Common format, local time, empty denied lists. 1/0.
int keldon_log_conf_create(void* host) noexcept;
// The server's empty format list; adds the minute task keldon_log_timer. 1/0.
int keldon_logserver_create(void* server) noexcept;
// Reads the host's log section (file, format, rotation, denied). A file that cannot be
// opened is reported with severity 8 and fails. 1/0.
int keldon_log_configure(void* host, keldon_conf_cursor* cursor) noexcept;
// Reads formats/format@N (name, fields/field@N with source and attr). Always 1 unless
// memory runs out.
int keldon_logserver_configure(void* server, keldon_conf_cursor* cursor) noexcept;

// The records (borrowed), or null.
keldon_log_conf* keldon_log_get(keldon_host* host) noexcept;
keldon_logserver_conf* keldon_logserver_get(keldon_httpd* server) noexcept;

// ".common" and ".combined" (exact) select the standard formats; any other name a custom
// format of the server (without regard to case), whose W3C header is then kept. 0
// (ENOENT) when not found: the host logs Common lines.
int keldon_log_set_format(keldon_host* host, const char* name) noexcept;

// ---- formats -------------------------------------------------------------------------------

// Source and attribute numbers of names (without regard to case); 0 for unknown names.
int16_t keldon_log_source_number(const char* name) noexcept;
int16_t keldon_log_attribute_number(const char* name) noexcept;

int keldon_log_format_create(keldon_log_format* format, const char* name) noexcept;
int keldon_log_format_add_field(keldon_log_format* format, const char* source,
                                const char* attribute) noexcept;
// "#Version: 1.0\n#Fields: " and the header names separated by one space, then "\n".
int keldon_log_w3c_header(const keldon_log_format* format, std::string* text) noexcept;
int keldon_log_field_header_name(const keldon_log_field* field, std::string* text) noexcept;
int keldon_log_field_value(const keldon_log_field* field, keldon_request* request,
                           std::string* text) noexcept;
// Appends the value, between double quotes (inner ones doubled) when it is empty, holds a
// space or a double quote, or (unless allowed) a parenthesis.
void keldon_log_quote(std::string* text, std::string_view value, int parentheses_allowed) noexcept;
// Appends the value with bytes below 0x20, 0x7f, '"' and '\' written as \xHH.
void keldon_log_escape(std::string* text, std::string_view value) noexcept;

int keldon_log_format_custom(const keldon_log_format* format, keldon_request* request,
                             std::string* line) noexcept;
// The Common (combined 0) or Combined line; nothing when the request line or date is missing.
int keldon_log_format_clf(keldon_request* request, std::string* line, const char* client,
                          int combined) noexcept;

// Host phase 6 at KELDON_HOOK_FIRST: logs requests that have a connection, unless their
// path or client address is denied. Always 1.
int keldon_log_handler(void* request, void* unused) noexcept;

// Under each host's file lock, the rotation check (the minute task's work). Nothing for a
// host without a log.
void keldon_log_flush(keldon_host* host) noexcept;
void keldon_log_timer(void* server) noexcept;

// Setters with the effect of the configuration keys. 1/0.
int keldon_log_set_file(keldon_host* host, const char* path, int32_t kind, const char* prefix,
                        uint64_t size_limit, uint32_t count, uint32_t local_time) noexcept;
int keldon_log_add_denied_ip(keldon_host* host, const char* range) noexcept;
int keldon_log_add_denied_path(keldon_host* host, const char* path) noexcept;
