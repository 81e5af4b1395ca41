/*
 * Turns the argument vector into one global options record and derives from it the absolute folder
 * strings that the process keeps in globals. Parsing is driven by a table: each argument is looked
 * up by exact name, and its row says whether to store a number, copy the next argument or read a
 * port. Folder setup is a second step that builds each path from an earlier one and undoes all of
 * them if one fails. It reads the configuration root from the options record, so parsing has to
 * come first. Failures return 0.
 */
#include "server/cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/text.h"
#include "server/errors.h"

keldon_cmdline_options_record keldon_cmdline_options = {};

// Null until keldon_dirs_init succeeds, and null again after it fails. The folder strings end in a
// slash, so a file name can be appended directly; the program path does not get one.
keldon_string* keldon_exe_path = nullptr;
keldon_string* keldon_exe_folder = nullptr;
keldon_string* keldon_resources_folder = nullptr;
keldon_string* keldon_root_folder = nullptr;
keldon_string* keldon_config_folder = nullptr;
keldon_string* keldon_keystore_folder = nullptr;

char keldon_status_message[KELDON_STATUS_MESSAGE_SIZE] = {};

namespace {

using keldon::detail::fail;

// Process-wide strings outlive every pool and registry of the thread that made them.
keldon_string* new_text(const char* text) noexcept {
    return keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, text);
}

// Takes the pointer by reference and nulls it, so dropping the same field twice is harmless and a
// null check is enough to tell whether a field is set.
void drop(keldon_string*& s) noexcept {
    if (s != nullptr) {
        keldon_object_release(s);
        s = nullptr;
    }
}

// Replaces a field with a copy of the text; 0 when the copy fails (the field is then none).
int take_copy(keldon_string*& field, const char* text) noexcept {
    // The old string goes before the copy is made, so the text must not point into it. An option
    // given twice ends up with its last value.
    drop(field);
    field = new_text(text);
    return field != nullptr;
}

// The console port as atoi reads it: leading digits after optional blanks and a sign.
bool parse_port(const char* text, uint16_t* port) noexcept {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // Checked after every digit, so the value never exceeds 65535 before the next
        // multiplication and cannot wrap 32 bits: "65536" reaches 6553 * 10 + 6 and is refused.
        if (value > 65535) {
            return false;
        }
    }
    // Text without leading digits leaves 0 and is refused here, as are "0" and anything with a
    // minus sign. Characters after the digits are ignored, so "80x" gives 80.
    if (negative || value < 1) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

using record = keldon_cmdline_options_record;

// What an option does: sets a flag (or stop_mode) to a number, copies its value into a
// text field, or reads the console port.
enum class effect { set, copy, port };

// The member pointers name a field of the options record; only the one that fits the effect is set
// and the other is null. A port row has neither, since apply writes the port field directly.
struct option_row {
    std::string_view name;
    effect what;
    int32_t record::*flag;
    keldon_string* record::*text;
    int32_t number;
};

constexpr option_row set(std::string_view name, int32_t record::*flag, int32_t number = 1) {
    return {name, effect::set, flag, nullptr, number};
}
constexpr option_row copy(std::string_view name, keldon_string* record::*text) {
    return {name, effect::copy, nullptr, text, 0};
}
constexpr option_row port(std::string_view name) {
    return {name, effect::port, nullptr, nullptr, 0};
}

// In the order the options are tested; names compare exactly.
constexpr option_row kOptions[] = {
    set("--stop", &record::stop_mode, 1),
    set("--restart", &record::stop_mode, 2),
    copy("--root-path", &record::root_path),
    set("--slave", &record::slave),
    set("--daemon", &record::daemon),
    set("-d", &record::daemon),
    set("--service", &record::daemon),
    set("--nodetach", &record::nodetach),
    set("--interactive", &record::interactive),
    set("--allow-root", &record::allow_root),
    set("-r", &record::allow_root),
    port("--console-port"),
    port("-p"),
    copy("--configuration", &record::config_file),
    copy("-c", &record::config_file),
    copy("--configuration-root", &record::config_root),
    copy("-cr", &record::config_root),
};

// The argument must not be null, because converting it to a string view measures its length. The
// whole name has to match, so "-cr" is never taken for "-c", and "--root-path=/srv" matches
// nothing.
const option_row* find_option(std::string_view arg) noexcept {
    for (const option_row& row : kOptions) {
        if (row.name == arg) {
            return &row;
        }
    }
    return nullptr;
}

// Default root path: the program path up to and with its last "/", or "./".
int set_default_root(const char* program) noexcept {
    drop(keldon_cmdline_options.root_path);
    const char* slash = program != nullptr ? std::strrchr(program, '/') : nullptr;
    if (slash == nullptr) {
        return take_copy(keldon_cmdline_options.root_path, "./");
    }
    keldon_string* s = new_text(nullptr);
    if (s == nullptr) {
        return 0;
    }
    // The + 1 keeps the slash: for "/opt/k/bin/srv" the last slash is at offset 10, so 11 bytes
    // are copied, giving "/opt/k/bin/".
    if (!keldon_string_append_bytes(s, program, static_cast<uint64_t>(slash - program) + 1)) {
        keldon_object_release(s);
        return 0;
    }
    keldon_cmdline_options.root_path = s;
    return 1;
}

// The value is null for a set row and must be non-null for the other two, which
// keldon_cmdline_parse ensures. A refused port returns 0 without setting an error of its own.
int apply(const option_row& row, const char* value) noexcept {
    record& o = keldon_cmdline_options;
    switch (row.what) {
        case effect::set:
            o.*row.flag = row.number;
            return 1;
        case effect::copy:
            return take_copy(o.*row.text, value);
        case effect::port:
            return parse_port(value, &o.console_port) ? 1 : 0;
    }
    return 0;
}

// A new heap string holding the text with a "/" appended unless it ends in "/" or "\".
keldon_string* as_folder(const keldon_string* text) noexcept {
    keldon_string* s = new_text(nullptr);
    if (s == nullptr) {
        return nullptr;
    }
    uint64_t n = keldon_string_length(text);
    // Empty text has no last character; the 0 used instead counts as no separator, so an empty
    // path becomes "/".
    char last = n > 0 ? keldon_string_cstr(text)[n - 1] : 0;
    if (!keldon_string_copy(s, text) || (last != '/' && last != '\\' && !keldon_string_append(s, "/"))) {
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

// A new folder string: the path made absolute against the working folder, cleaned, then
// ended in "/". The server changes into its root folder before it opens anything there, so
// a relative folder would be resolved a second time from inside itself.
keldon_string* absolute_folder(const keldon_string* path) noexcept {
    keldon_string* cleaned = new_text(nullptr);
    if (cleaned == nullptr) {
        return nullptr;
    }
    keldon_string* folder = nullptr;
    if (keldon_path_clean_native(keldon_string_cstr(path), cleaned)) {
        folder = as_folder(cleaned);
    }
    // Declared ahead of the release so that the caller still sees the error of the cleaning or
    // folder step when the result is null.
    keldon::detail::error_keeper keep;
    keldon_object_release(cleaned);
    return folder;
}

void release_folders() noexcept {
    drop(keldon_exe_path);
    drop(keldon_exe_folder);
    drop(keldon_resources_folder);
    drop(keldon_root_folder);
    drop(keldon_config_folder);
    drop(keldon_keystore_folder);
}

// Needs all the folder globals to be null on entry, because several steps detect failure by a
// global that is still null. On failure it returns at once with some of them set; keldon_dirs_init
// releases those.
int make_folders(const char* program, const keldon_string* root_path) noexcept {
    keldon_exe_path = new_text(nullptr);
    if (keldon_exe_path == nullptr || !keldon_path_clean_native(program, keldon_exe_path)) {
        return 0;
    }
    keldon_string* dir = new_text(nullptr);
    if (dir == nullptr) {
        return 0;
    }
    int ok = keldon_path_split(keldon_exe_path, nullptr, dir, nullptr, nullptr);
    if (ok) {
        keldon_exe_folder = as_folder(dir);
    }
    keldon_object_release(dir);
    // Covers both a failed split, which leaves the folder null, and a failed as_folder; the
    // temporary string is already released on either path.
    if (keldon_exe_folder == nullptr) {
        return 0;
    }

    keldon_string* res = new_text(keldon_string_cstr(keldon_exe_folder));
    if (res == nullptr) {
        return 0;
    }
    // With the program in "/opt/k/bin/" the text handed on for cleaning is
    // "/opt/k/bin/../Resources".
    if (keldon_string_append(res, "../Resources")) {
        keldon_resources_folder = absolute_folder(res);
    }
    keldon_object_release(res);
    if (keldon_resources_folder == nullptr) {
        return 0;
    }

    keldon_root_folder = absolute_folder(root_path);
    if (keldon_root_folder == nullptr) {
        return 0;
    }
    // Without a configuration root the root folder's text is copied as it stands, since it is
    // already absolute and ends in a slash. The copy keeps the two globals separately owned.
    keldon_config_folder = keldon_cmdline_options.config_root != nullptr
                               ? absolute_folder(keldon_cmdline_options.config_root)
                               : new_text(keldon_string_cstr(keldon_root_folder));
    if (keldon_config_folder == nullptr) {
        return 0;
    }
    keldon_keystore_folder = new_text(keldon_string_cstr(keldon_config_folder));
    // Relies on the configuration folder's trailing slash: "/srv/" becomes "/srv/kcstore/".
    return keldon_keystore_folder != nullptr && keldon_string_append(keldon_keystore_folder, "kcstore/");
}

}  // namespace

int keldon_cmdline_parse(int argc, const char* const* argv) noexcept {
    keldon_cmdline_options_record& o = keldon_cmdline_options;
    drop(o.config_file);
    drop(o.config_root);
    o.console_port = 0;
    o.slave = o.interactive = o.daemon = o.nodetach = o.allow_root = 0;
    if (argc < 1 || argv == nullptr) {
        return fail(EINVAL);
    }
    // Runs before the options are read so that --root-path replaces the default. It also discards
    // the root path of an earlier parse.
    if (!set_default_root(argv[0])) {
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const option_row* row = argv[i] != nullptr ? find_option(argv[i]) : nullptr;
        if (row == nullptr) {
            // An unknown or null argument ends the parse; options already handled stay applied in
            // the record.
            return fail(EINVAL);
        }
        const char* value = nullptr;
        if (row->what != effect::set) {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                return fail(EINVAL);
            }
            // The next argument is taken as the value whatever it looks like, so "-c -d" names a
            // configuration file "-d" and does not set the daemon flag. Advancing the index keeps
            // the loop from reading the value as an option.
            value = argv[++i];
        }
        if (!apply(*row, value)) {
            // Supplies an error for a refused port, which sets none, while leaving one that a
            // failed string copy has already recorded.
            if (keldon_error_get() == 0) {
                keldon_error_set(EINVAL);
            }
            return 0;
        }
    }
    return 1;
}

// Writes to stderr. A null program name gets a fallback because passing null for %s is undefined.
void keldon_cmdline_usage(const char* program) noexcept {
    std::fprintf(stderr,
                 "Usage: %s [-d] [-h] [-p console port] [-c configuration file]\n"
                 "\n"
                 " -d : Run as a daemon\n"
                 " -h : Show this help\n"
                 " -r : Allow running as root\n"
                 " -c configuration file : Specify configuration file path\n"
                 " -p console port : Console port (overrides the console port specified in the configuration "
                 "file)\n"
                 "\n",
                 program != nullptr ? program : "keldonws");
}

// The old folders are released before the arguments are used, so root_path must not be one of the
// folder globals unless the caller holds its own reference. Either all the folders are set or
// none: a failure part way releases what was built and keeps the error that caused it.
int keldon_dirs_init(const char* program, const keldon_string* root_path) noexcept {
    release_folders();
    if (program == nullptr || root_path == nullptr) {
        return fail(EINVAL);
    }
    if (!make_folders(program, root_path)) {
        keldon::detail::error_keeper keep;
        release_folders();
        return 0;
    }
    return 1;
}

// The error list is created first, and if that fails the status message and the folders stay as
// they were.
int keldon_slave_init(const char* program, const keldon_string* root_path) noexcept {
    if (!keldon_errlist_create()) {
        return 0;
    }
    keldon_status_message[0] = 0;
    return keldon_dirs_init(program, root_path);
}
