// Directory listing. Hooks: host phase 4 (content, priority 0x80ffff, registered after the
// engine's index-file hook of the same priority, so index files win). Keys: host "dirlist"
// (keldon_dirlist_conf).
#include "modules/dirlist.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "http/hooks.h"
#include "http/host.h"
#include "http/output.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/detail/module_support.h"
#include "modules/ssi.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

namespace {

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::fail_null;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;

// Key under which a host keeps its record, shared by all hosts. It is negative until
// keldon_dirlist_install has run: record_of then answers null, and keldon_dirlist_conf_create
// refuses with ENOENT.
int32_t g_key = -1;

constexpr uint64_t kBodyBuffer = 4096;

// The built-in page. The heading is written by the module itself (the request's path,
// decoded and HTML-escaped), so that no text of the request passes through the include
// engine or reaches the page unescaped.
constexpr std::string_view kBuiltinConfig =
    "<!-- #config sizefmt=\"abbrev\" --><!-- #config timefmt=\"%b %d, %Y %X\" -->";
// Closes the heading that write_builtin_head leaves open and opens the table that kBuiltinFooter
// closes, so the three must be changed together. It goes out through write_text, past the include
// engine, and so cannot hold directives.
constexpr std::string_view kBuiltinTable =
    "</H2><HR>\n<TABLE STYLE=\"font-family: monospace; font-size: smaller\">\n"
    "<TR><TH ALIGN=\"left\">Name</TH><TH ALIGN=\"right\">Size</TH><TH ALIGN=\"left\">Date</TH>"
    "<TH ALIGN=\"left\">MIME Type</TH></TR>\n";
// Fed to the include engine once for each entry, after set_entry_vars has set the variables it
// echoes. Its four cells must stay in the order of the column heads in kBuiltinTable.
constexpr std::string_view kBuiltinLine =
    "<TR><TD><A HREF=\"<!--#echo var=\"DIRLIST_FILE_URL\" -->\"><!--#echo var=\"DIRLIST_FILE_NAME\" --></A>"
    "</TD><TD ALIGN=\"right\"><!--#echo var=\"DIRLIST_FILE_SIZE\" --></TD>"
    "<TD><!--#echo var=\"DIRLIST_FILE_LOCAL_DATE\" --></TD>"
    "<TD><!--#echo var=\"DIRLIST_FILE_MIME_TYPE\" --></TD></TR>\n";
constexpr std::string_view kBuiltinFooter = "</TABLE>";

keldon_dirlist_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_dirlist_conf>(host, g_key);
}

// Serves both as the registry's free routine and as the cleanup of keldon_dirlist_conf_create when
// the record is only half made. That works because the record is zeroed first and release_all
// skips null parts. The parts must go before the block that holds their pointers.
void free_conf(void* value, keldon_object* owner) noexcept {
    auto* conf = static_cast<keldon_dirlist_conf*>(value);
    if (conf == nullptr) {
        return;
    }
    release_all(conf->deny, conf->allow, conf->hidden, conf->mime_type, conf->header, conf->line,
                conf->footer, conf->script);
    keldon::detail::free_block(owner, conf);
}

// The vector calls this for an entry it drops. The name is what the entry owns; mime_type is a
// borrowed pointer and is left alone. Clearing the name makes a second call on the same entry
// harmless.
int free_entry(void* element) noexcept {
    auto* e = static_cast<keldon_dirlist_entry*>(element);
    release_all(e->name);
    e->name = nullptr;
    return 1;
}

bool is_folder(const keldon_fileinfo_record& info) noexcept {
    return (info.flags & KELDON_FILEINFO_DIRECTORY) != 0;
}

// ---- configuration --------------------------------------------------------------------------

// The setting as a string of the host's pool; null when it is missing or empty. False only
// when it could not be read or copied.
bool read_text(keldon_host* host, keldon_conf_cursor* cursor, const char* name,
               keldon_string** out) noexcept {
    keldon_string* s = nullptr;
    if (!keldon_conf_get_string(cursor, name, &s, nullptr)) {
        return false;
    }
    // The reader's string is only needed until replace_text has made its copy in the host's pool,
    // which must last as long as the host's record. The holder releases it on return, whether or
    // not the copy succeeded.
    held<keldon_string> text(s);
    return keldon::detail::replace_text(out, pool_of(host), keldon_string_cstr(text.p)) != 0;
}

// ---- enumeration ------------------------------------------------------------------------------

// Sort groups: folders before files; "..", then names beginning with ".", then the others.
int group_of(const keldon_dirlist_entry* e) noexcept {
    const char* name = keldon_string_cstr(e->name);
    // Folders get 0 to 2 and files 3 to 5. For example, the folder ".." gives 0, a folder ".git"
    // 1, a folder "src" 2, a file ".profile" 3 + 1 = 4 and a file "a.txt" 3 + 2 = 5.
    int dotted = name[0] == '.' ? (std::strcmp(name, "..") == 0 ? 0 : 1) : 2;
    return (is_folder(e->info) ? 0 : 3) + dotted;
}

// Order for keldon_vector_sort; both pointers lead to entries inside the vector. The group decides
// first, so a folder "src" comes before a file "a.txt", and names are compared only within a
// group. Each entry must have a name, which keldon_dirlist_enumerate ensures by appending none
// without one.
int compare_entries(const void* a, const void* b) noexcept {
    auto* x = static_cast<const keldon_dirlist_entry*>(a);
    auto* y = static_cast<const keldon_dirlist_entry*>(b);
    int gx = group_of(x);
    int gy = group_of(y);
    if (gx != gy) {
        return gx < gy ? -1 : 1;
    }
    const char* nx = keldon_string_cstr(x->name);
    const char* ny = keldon_string_cstr(y->name);
    int c = strcasecmp(nx, ny);
    // Names equal but for case still get one fixed order.
    return c != 0 ? c : std::strcmp(nx, ny);
}

// Tells whether one of the host's patterns matches the bare name, without its folder. The parent
// entry is exempt before any pattern is tried, so a broad pattern cannot take away the way up.
bool hidden_name(const keldon_dirlist_conf* conf, const char* name) noexcept {
    if (conf->hidden == nullptr || std::strcmp(name, "..") == 0) {
        return false;
    }
    for (uint32_t i = 0; i < conf->hidden->count; ++i) {
        auto* pattern = static_cast<keldon_string*>(conf->hidden->items[i]);
        if (pattern != nullptr && keldon_wildcard_matches(keldon_string_cstr(pattern), name, 1)) {
            return true;
        }
    }
    return false;
}

// The system's reason for a folder that cannot be listed as the response status.
uint32_t status_for(int err) noexcept {
    // Takes the last error left by keldon_dirlist_enumerate. Whatever is not about access or a
    // missing folder ends as 500, such as the EINVAL for a request without a file path.
    if (err == EACCES || err == EPERM) {
        return 403;
    }
    if (err == ENOENT || err == ENOTDIR) {
        return 404;
    }
    return 500;
}

// ---- pages ------------------------------------------------------------------------------------

bool write_text(keldon_request* r, std::string_view text) noexcept {
    // Sends the bytes as they are, while feed below passes them through the include engine, which
    // carries out directives found in them. Text that comes from the request therefore belongs
    // here, and must be HTML-escaped first.
    return keldon_response_write(r, text.data(), text.size()) != 0;
}

bool feed(keldon_ssi_state* st, std::string_view text) noexcept {
    return keldon_ssi_feed(st, text.data(), text.size()) != 0;
}

// A template that was not configured counts as fed, so a host may set only a line and no header or
// footer.
bool feed_string(keldon_ssi_state* st, const keldon_string* text) noexcept {
    return text == nullptr || keldon_ssi_feed(st, keldon_string_cstr(text), keldon_string_length(text)) != 0;
}

// The request's path as the client sent it (before any rewrite), percent-decoded; the raw
// text when it does not decode. Into out.
bool received_path(keldon_request* r, keldon_string* out) noexcept {
    // Without an original path the decoded one is used.
    const keldon_string* path =
        keldon_string_length(r->original_path) > 0 ? r->original_path : r->decoded_path;
    if (!keldon_string_copy(out, path)) {
        return false;
    }
    // Decoding works in place on out, so after a failure its content cannot be relied on and the
    // untouched source is copied again.
    return keldon_string_url_decode(out) || keldon_string_copy(out, path);
}

// Working strings of one listing, made in the request's pool.
struct scratch {
    // The four strings are shared by the page and script helpers, and each helper overwrites or
    // clears the ones it uses. Nothing left in them may be expected to survive a call that is
    // given the same scratch.
    held<keldon_string> a;
    held<keldon_string> b;
    held<keldon_string> c;
    held<keldon_string> d;
    // A constructor without exceptions cannot report a failed allocation, so ok() must be asked
    // before any of the strings is used.
    explicit scratch(keldon_request* r) noexcept
        : a(keldon_string_new(r->pool, 0, "")),
          b(keldon_string_new(r->pool, 0, "")),
          c(keldon_string_new(r->pool, 0, "")),
          d(keldon_string_new(r->pool, 0, "")) {}
    bool ok() const noexcept { return a.p != nullptr && b.p != nullptr && c.p != nullptr && d.p != nullptr; }
};

// The DIRLIST_FILE_* variables of one entry.
bool set_entry_vars(keldon_ssi_state* st, const keldon_dirlist_entry* e, uint32_t index,
                    scratch& s) noexcept {
    bool folder = is_folder(e->info);
    const char* name = keldon_string_cstr(e->name);
    const char* slash = folder ? "/" : "";
    // The slash after a folder's name is added to both the shown name and the link, so the link
    // leads straight to the folder's own address.
    bool ok = keldon_string_set(s.a.p, name) && keldon_string_append(s.a.p, slash) &&
              keldon_ssi_set_var(st, "DIRLIST_FILE_NAME", keldon_string_cstr(s.a.p));
    // Encoding appends to its target, so the string must be emptied first; otherwise the second
    // entry's link would begin with the first entry's.
    keldon_string_clear(s.b.p);
    ok = ok && keldon_string_url_encode(s.b.p, e->name) && keldon_string_append(s.b.p, slash) &&
         keldon_ssi_set_var(st, "DIRLIST_FILE_URL", keldon_string_cstr(s.b.p));

    // Size and dates are formatted through st, the state the header's directives were fed to. For
    // that reason the header must be fed before the first entry. A folder has no size to format
    // and shows "-" instead.
    held<keldon_string> size(folder ? nullptr : keldon_ssi_format_size(st, e->info.size));
    ok = ok && keldon_ssi_set_var(st, "DIRLIST_FILE_SIZE",
                                  folder ? "-" : (size.p != nullptr ? keldon_string_cstr(size.p) : ""));
    auto mtime = static_cast<int64_t>(e->info.mtime);
    // The last argument picks the zone: 0 gives GMT for DIRLIST_FILE_DATE, 1 gives local time for
    // DIRLIST_FILE_LOCAL_DATE.
    held<keldon_string> gmt(keldon_ssi_format_time(st, mtime, 0));
    held<keldon_string> local(keldon_ssi_format_time(st, mtime, 1));
    ok = ok && keldon_ssi_set_var(st, "DIRLIST_FILE_DATE", keldon_string_cstr(gmt.p)) &&
         keldon_ssi_set_var(st, "DIRLIST_FILE_LOCAL_DATE", keldon_string_cstr(local.p));

    // A folder is "Directory" with no sub type; a file's type splits at its first "/".
    const char* type = folder ? "Directory" : (e->mime_type != nullptr ? e->mime_type : "");
    // For "text/html" the cut is at offset 4, which gives the main type "text" and the sub type
    // "html". Without a slash the whole text is the main type and the sub type is empty; an
    // unknown type leaves both empty.
    const char* cut = folder ? nullptr : std::strchr(type, '/');
    keldon_string_clear(s.c.p);
    ok = ok && keldon_string_append_bytes(s.c.p, type, cut != nullptr ? cut - type : std::strlen(type)) &&
         keldon_string_set(s.d.p, cut != nullptr ? cut + 1 : "");
    ok = ok && keldon_ssi_set_var(st, "DIRLIST_FILE_MIME_TYPE", type) &&
         keldon_ssi_set_var(st, "DIRLIST_FILE_MIME_MAIN_TYPE", keldon_string_cstr(s.c.p)) &&
         keldon_ssi_set_var(st, "DIRLIST_FILE_MIME_SUB_TYPE", keldon_string_cstr(s.d.p));

    const char* kind = !folder ? "file" : std::strcmp(name, "..") == 0 ? "parentdir" : "dir";
    // The largest 32-bit number has ten digits, so 16 bytes hold it with its terminator.
    char number[16];
    std::snprintf(number, sizeof number, "%" PRIu32, index);
    return ok && keldon_ssi_set_var(st, "DIRLIST_FILE_TYPE", kind) &&
           keldon_ssi_set_var(st, "DIRLIST_FILE_INDEX", number);
}

// The closing signature: the page footer of the host (or its server), else a rule and the
// server's software name.
bool write_signature(keldon_request* r, scratch& s) noexcept {
    keldon_string* footer = keldon_request_page_footer(r);
    // A configured footer is sent as it stands and may contain markup. The software name below is
    // plain text and is escaped before it goes between the tags.
    if (keldon_string_length(footer) > 0) {
        return keldon_response_write(r, keldon_string_cstr(footer), keldon_string_length(footer)) != 0;
    }
    keldon_string_clear(s.a.p);
    return write_text(r, "<HR><ADDRESS>") && keldon_string_html_escape(s.a.p, keldon_request_software(r)) &&
           keldon_response_write(r, keldon_string_cstr(s.a.p), keldon_string_length(s.a.p)) &&
           write_text(r, "</ADDRESS>");
}

// The built-in page's head: the title and heading "Index of " and the path.
bool write_builtin_head(keldon_request* r, scratch& s) noexcept {
    // Only the escaped copy needs clearing, since escaping appends; received_path replaces what is
    // in the other string.
    keldon_string_clear(s.b.p);
    bool ok = received_path(r, s.a.p) && keldon_string_html_escape(s.b.p, s.a.p);
    // This view points into the scratch string and is written twice, once for the title and once
    // for the heading, so that string must not change before the last write.
    std::string_view path(keldon_string_cstr(s.b.p), keldon_string_length(s.b.p));
    return ok &&
           write_text(r,
                      "<!DOCTYPE html>\n<HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" "
                      "CONTENT=\"width=device-width, initial-scale=1\"><TITLE>Index of ") &&
           write_text(r, path) && write_text(r, "</TITLE></HEAD>\n<BODY><H2>Index of ") &&
           write_text(r, path) && write_text(r, kBuiltinTable);
}

// Templates, or the built-in page (conf null).
void template_page(keldon_request* r, const keldon_dirlist_conf* conf, keldon_vector* entries) noexcept {
    // The include state lives on this stack frame, so each path after a successful begin must
    // reach keldon_ssi_end and the check of the request's data below.
    keldon_ssi_state st{};
    if (!keldon_ssi_begin(&st, r)) {
        keldon_request_set_status(r, 500);
        return;
    }
    // A null conf stands for the built-in page throughout this function, so the host's own type is
    // used only with its templates.
    const char* type = conf != nullptr && keldon_string_length(conf->mime_type) > 0
                           ? keldon_string_cstr(conf->mime_type)
                           : KELDON_DIRLIST_DEFAULT_TYPE;
    keldon_response_set_content_type(r, type);
    keldon_response_set_always_header(r, "Cache-Control", "no-cache");
    keldon_response_set_always_header(r, "Pragma", "no-cache");
    // Status and headers are settled before any body is written. If the working strings could not
    // be made, the 200 is replaced by 500 while nothing of the page has gone out.
    keldon_request_set_status(r, 200);
    scratch s(r);
    if (!s.ok()) {
        keldon_request_set_status(r, 500);
    } else if (r->method != KELDON_METHOD_HEAD) {
        // A HEAD request skips this whole branch but keeps the status and headers set above, and
        // still gets its response finished below.
        keldon_response_set_buffer_size(r, kBodyBuffer);
        uint32_t n = keldon_vector_count(entries);
        char count[16];
        std::snprintf(count, sizeof count, "%" PRIu32, n);
        // Set before the header is fed, so that the header template can already show the number of
        // entries. From here on ok carries the first failure forward and every later step is
        // skipped.
        bool ok = keldon_ssi_set_var(&st, "DIRLIST_FILES_COUNT", count);
        ok = ok && (conf != nullptr ? feed_string(&st, conf->header)
                                    : feed(&st, kBuiltinConfig) && write_builtin_head(r, s));
        // Entries are numbered from 1 for the templates, so the last index equals
        // DIRLIST_FILES_COUNT.
        for (uint32_t i = 0; ok && i < n; ++i) {
            auto* e = static_cast<const keldon_dirlist_entry*>(keldon_vector_get(entries, i));
            ok = set_entry_vars(&st, e, i + 1, s) &&
                 (conf != nullptr ? feed_string(&st, conf->line) : feed(&st, kBuiltinLine));
        }
        ok = ok && (conf != nullptr ? feed_string(&st, conf->footer) : feed(&st, kBuiltinFooter));
        // The signature and the closing tags belong to the built-in page; with templates, the
        // host's footer has to end the document itself.
        if (ok && conf == nullptr) {
            ok = write_signature(r, s) && write_text(r, "</BODY></HTML>\n");
        }
        static_cast<void>(ok);  // a failed write has ended the connection already
    }
    keldon_ssi_end(&st);
    // The pointer is cleared only when it is this state, so data that someone else attached to the
    // request stays. Left in place, it would dangle as soon as this function returns.
    if (keldon_request_data(r) == &st) {
        keldon_request_set_data(r, nullptr);  // the state lived on this stack
    }
    // Without the working strings no page was written, so the response is left unfinished with its
    // status of 500.
    if (s.ok()) {
        keldon_response_finish(r);
    }
}

// ---- listing script ---------------------------------------------------------------------------

// One line of the script's file list: name, URL-encoded name (both with "/" for a folder),
// size, GMT date and MIME type, separated by tabs.
bool append_list_line(keldon_string* list, const keldon_dirlist_entry* e, keldon_string* work) noexcept {
    bool folder = is_folder(e->info);
    // Tabs and line breaks in a name would shift the fields or forge a line: the raw field
    // carries them as "?", the encoded field carries the exact name.
    if (!keldon_string_copy(work, e->name)) {
        return false;
    }
    for (uint64_t i = 0; i < work->length; ++i) {
        // The cast matters where char is signed: the bytes of a UTF-8 name from 128 up would be
        // negative there, and would all be turned into "?".
        if (static_cast<unsigned char>(work->data[i]) < 32) {
            work->data[i] = '?';
        }
    }
    // A 64-bit number has at most 20 digits, which fits with its terminator. Folders report 0
    // whatever the file system says.
    char size[24];
    std::snprintf(size, sizeof size, "%" PRIu64, folder ? uint64_t{0} : e->info.size);
    // Starts empty so that a time gmtime_r cannot convert leaves an empty field, and the fields
    // after it keep their places.
    char date[32] = "";
    auto t = static_cast<time_t>(e->info.mtime);
    struct tm tm {};
    if (gmtime_r(&t, &tm) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    }
    // A folder "src" gives "src/", "src/", "0", its date and an empty type. The type is the last
    // field, with no tab after it; the line break between entries is added by script_request.
    const char* slash = folder ? "/" : "";
    return keldon_string_append_string(list, work) && keldon_string_append(list, slash) &&
           keldon_string_append(list, "\t") && keldon_string_url_encode(list, e->name) &&
           keldon_string_append(list, slash) && keldon_string_append(list, "\t") &&
           keldon_string_append(list, size) && keldon_string_append(list, "\t") &&
           keldon_string_append(list, date) && keldon_string_append(list, "\t") &&
           keldon_string_append(list, folder || e->mime_type == nullptr ? "" : e->mime_type);
}

// The form body the script receives and the URI it is asked for.
bool script_request(keldon_request* r, const keldon_dirlist_conf* conf, keldon_vector* entries,
                    keldon_string* body, keldon_string* target, scratch& s) noexcept {
    // This string gathers the file list, while the third one is lent to append_list_line as its
    // work string and is free for the path only after the loop.
    keldon_string_clear(s.b.p);
    bool ok = true;
    for (uint32_t i = 0, n = keldon_vector_count(entries); ok && i < n; ++i) {
        auto* e = static_cast<const keldon_dirlist_entry*>(keldon_vector_get(entries, i));
        // The break goes before each entry but the first, so the list has no empty last line.
        ok = (i == 0 || keldon_string_append(s.b.p, "\n")) && append_list_line(s.b.p, e, s.c.p);
    }
    // Still holds the last entry's name from the loop, and encoding would append the path to it.
    keldon_string_clear(s.c.p);
    ok = ok && received_path(r, s.a.p) && keldon_string_url_encode(s.c.p, s.a.p);
    // The path is encoded once for "path" and twice for "encoded_path". A "%" in it becomes "%25"
    // in the first field and "%2525" in the second, so after form decoding the script gets the
    // plain path and the URL-encoded one. The list is encoded as a whole, which carries its tabs
    // and line breaks through the form.
    ok = ok && keldon_string_set(body, "path=") && keldon_string_append_string(body, s.c.p) &&
         keldon_string_append(body, "&encoded_path=") && keldon_string_url_encode(body, s.c.p) &&
         keldon_string_append(body, "&files=") && keldon_string_url_encode(body, s.b.p);

    ok = ok && keldon_string_copy(target, conf->script);
    if (ok && keldon_string_length(r->query) > 0) {
        // With the client's query "sort=name", a script "/list" becomes "/list?sort=name", and a
        // script "/list?v=1" becomes "/list?v=1&sort=name".
        bool has_query = keldon_string_find_char(target, 0, '?', 0) >= 0;
        ok = keldon_string_append(target, has_query ? "&" : "?") &&
             keldon_string_append_string(target, r->query);
    }
    return ok;
}

void script_listing(keldon_request* r, const keldon_dirlist_conf* conf, keldon_vector* entries) noexcept {
    // The script is asked for through a nested request, and its address could itself lead to a
    // folder listed by a script. The limit on depth ends such a chain with 500 instead of letting
    // it run on.
    if (keldon_request_depth(r) > KELDON_DIRLIST_MAX_PARENTS) {
        keldon_request_set_status(r, 500);
        return;
    }
    scratch s(r);
    held<keldon_string> body(keldon_string_new(r->pool, 0, ""));
    held<keldon_string> target(keldon_string_new(r->pool, 0, ""));
    if (!s.ok() || body.p == nullptr || target.p == nullptr ||
        !script_request(r, conf, entries, body.p, target.p, s)) {
        keldon_request_set_status(r, 500);
        return;
    }
    // The body and the target are declared before this holder and so are released after it; their
    // bytes stay valid for as long as the inner request exists.
    held<keldon_request> sub(keldon_request_new_internal(keldon_thread_pool(), 0, "POST",
                                                         keldon_string_cstr(target.p), body.p->data,
                                                         keldon_string_length(body.p), r->host, nullptr));
    if (sub.p == nullptr) {
        keldon_request_set_status(r, 500);
        return;
    }
    char length[24];
    std::snprintf(length, sizeof length, "%" PRIu64, keldon_string_length(body.p));
    // The copied headers must not describe a body of the client's: the form is the body.
    bool ok = keldon_request_set_parent(sub.p, r) && keldon_request_copy_all_headers(sub.p, r) &&
              keldon_request_remove_header(sub.p, "Content-Length") &&
              keldon_request_remove_header(sub.p, "Transfer-Encoding") &&
              keldon_request_remove_header(sub.p, "Content-Type") &&
              keldon_request_set_header(sub.p, "Content-Length", length) &&
              keldon_request_set_header(sub.p, "Content-type", "application/x-www-form-urlencoded") &&
              keldon_response_set_writer(
                  sub.p, keldon_subrequest_begin,
                  r->method == KELDON_METHOD_HEAD ? keldon_subreq_discard_body : keldon_subrequest_write,
                  keldon_subrequest_end);
    // Nothing has been processed yet, so a failed preparation can still become a plain 500 of the
    // outer request. Once the inner request runs, its output goes to the writer routines set
    // above, and for HEAD its body is discarded.
    if (!ok) {
        keldon_request_set_status(r, 500);
        return;
    }
    keldon_request_process(sub.p);
    // Completes the outer response if the inner one began it but did not finish it. If nothing was
    // begun, there is no response to complete here.
    if (r->response_begun && !r->finished) {
        keldon_response_finish(r);
    }
}

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_dirlist_install(keldon_module_registries* registries) noexcept {
    // Must run before any host's record is made, because it sets the key that
    // keldon_dirlist_conf_create and conf_of depend on.
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "dirlist",
                                       free_conf, &g_key);
}

int keldon_dirlist_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    if (g_key < 0) {
        return fail(ENOENT);
    }
    keldon_mempool* pool = pool_of(host);
    auto* conf = static_cast<keldon_dirlist_conf*>(keldon_mempool_alloc(pool, sizeof(keldon_dirlist_conf)));
    if (conf == nullptr) {
        return 0;
    }
    // Zeroing comes before the first part is made, so that free_conf finds either a valid pointer
    // or null in every field, however far the construction got.
    std::memset(conf, 0, sizeof *conf);
    conf->order = KELDON_SCOPE_ORDER_AD;
    conf->deny = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    conf->allow = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    conf->hidden = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    // The arrays are checked together after all three attempts; the record is attached to the host
    // only when it is complete.
    if (conf->deny == nullptr || conf->allow == nullptr || conf->hidden == nullptr ||
        !keldon_object_set_data(host, g_key, conf)) {
        // Keeps the error of the step that failed, which the releases in free_conf could otherwise
        // replace before the caller reads it.
        error_keeper keep;
        free_conf(conf, host);
        return 0;
    }
    return 1;
}

int keldon_dirlist_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    keldon_dirlist_conf* conf = conf_of(host);
    if (conf == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    // A type that is 0, missing or unreadable is an ordinary way to have no listing: the answer is
    // success, and no hook is added for this host.
    uint32_t type = 0;
    if (!keldon_conf_get_uint(cursor, "type", &type, 0, KELDON_SEVERITY_ERROR) || type == 0) {
        conf->type = KELDON_DIRLIST_OFF;  // a bad type was reported; the module stays off
        conf->enabled = 0;
        return 1;
    }
    bool ok =
        keldon_scope_read(cursor, conf->deny, conf->allow, &conf->order) &&
        keldon::detail::read_text_list(
            cursor, "hidden", "file", false,
            [&](const char* text) { return keldon::detail::append_copy(conf->hidden, text); }) &&
        read_text(host, cursor, "mimetype", &conf->mime_type) &&
        read_text(host, cursor, "header", &conf->header) && read_text(host, cursor, "line", &conf->line) &&
        read_text(host, cursor, "footer", &conf->footer) && read_text(host, cursor, "script", &conf->script);
    // The chain stops at the first setting that fails. The type is stored only after all were
    // read, so a half-read record is not switched on.
    if (!ok) {
        return 0;
    }
    conf->type = static_cast<int32_t>(type);
    conf->enabled = 1;
    // The hook is added last and only for hosts with listing on, so the handler finds a fully read
    // configuration.
    return keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_MIDDLE, keldon_dirlist_handler);
}

keldon_dirlist_conf* keldon_dirlist_get_conf(keldon_host* host) noexcept {
    return conf_of(host);
}

// ---- listing ------------------------------------------------------------------------------------

keldon_vector* keldon_dirlist_enumerate(keldon_request* request, const keldon_dirlist_conf* conf) noexcept {
    keldon_request* r = request;
    if (r == nullptr || conf == nullptr || r->file_path == nullptr) {
        return fail_null<keldon_vector>(EINVAL);
    }
    // The folder is opened by its file system path, while the scope rules below are tested against
    // virtual paths built from the request's path.
    held<keldon_dir> dir(keldon_dir_open_in(r->pool, 0, keldon_string_cstr(r->file_path)));
    if (dir.p == nullptr) {
        return nullptr;
    }
    held<keldon_string> base(keldon_request_path(r));
    held<keldon_string> vpath(keldon_string_new(r->pool, 0, ""));
    // The list is returned to the caller and so has no holder; every failure from here on must
    // release it by hand.
    keldon_vector* list = keldon_vector_new(r->pool, 0, sizeof(keldon_dirlist_entry), free_entry, nullptr);
    if (base.p == nullptr || vpath.p == nullptr || list == nullptr) {
        error_keeper keep;
        release_all(list);
        return nullptr;
    }
    uint64_t base_length = keldon_string_length(base.p);
    // The root has no parent within the host, so its ".." entry is left out of the listing.
    bool at_root = keldon_string_compare(base.p, "/", 0) == 0;
    // Avoids a doubled slash: "/docs/" and "a.txt" join directly, while "/docs" first gets one,
    // and both give "/docs/a.txt".
    bool slash = base_length > 0 && keldon_string_cstr(base.p)[base_length - 1] == '/';
    keldon_host* host = keldon_request_host(r);
    bool ok = true;
    // Cleared so that an error found after the loop can be taken for a failed read and not for
    // something older.
    keldon_error_set(0);
    // The open directory already holds its first entry, so the loop tests that one before it asks
    // for the next. A continue in the body still moves on, since the step is in the loop's head.
    for (bool more = dir.p->state.current != 0; more && ok; more = keldon_dir_next(dir.p) != 0) {
        const char* name = dir.p->state.entry;
        if (name == nullptr || std::strcmp(name, ".") == 0 || (at_root && std::strcmp(name, "..") == 0) ||
            hidden_name(conf, name)) {
            continue;
        }
        // Rebuilt from the base for each entry, because the name of the one before is still at its
        // end.
        ok = keldon_string_copy(vpath.p, base.p) && (slash || keldon_string_append(vpath.p, "/")) &&
             keldon_string_append(vpath.p, name);
        if (!ok) {
            break;
        }
        if (!keldon_scope_is_path_allowed(vpath.p, conf->deny, conf->allow, conf->order)) {
            continue;
        }
        keldon_dirlist_entry e{};
        // Details and name are copied into the entry, as the directory's state is reused for the
        // next one.
        e.info = dir.p->state.info;
        e.name = keldon_string_new(r->pool, kModuleDataFlags, name);
        e.mime_type = is_folder(e.info) ? nullptr : keldon_host_mime_for_path(host, name, 1);
        ok = e.name != nullptr && keldon_vector_append(list, &e);
        if (!ok) {
            // An entry that was not appended is unknown to the vector, so free_entry will not see
            // it and its name has to be released here.
            error_keeper keep;
            release_all(e.name);
            break;
        }
        // A very large folder is cut off at the limit and still listed. The entries kept are the
        // first ones read, since sorting happens only afterwards.
        if (list->count >= KELDON_DIRLIST_MAX_ENTRIES) {
            break;
        }
    }
    // The walk ends with last error 0; anything else is a failed read.
    if (ok && keldon_error_get() != 0 && list->count < KELDON_DIRLIST_MAX_ENTRIES) {
        ok = false;
    }
    if (!ok || !keldon_vector_sort(list, compare_entries)) {
        error_keeper keep;
        keldon_object_release(list);
        return nullptr;
    }
    keldon_error_set(0);
    return list;
}

int keldon_dirlist_handler(void* first, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Restores the caller's last error on return, so the reason for a failed enumeration must be
    // turned into a status before this function ends.
    error_keeper keep;
    keldon_dirlist_conf* conf = conf_of(keldon_request_host(r));
    // A host without listing, or a target that is not a folder, is passed on to the hooks that
    // follow.
    if (conf == nullptr || conf->type == KELDON_DIRLIST_OFF || !is_folder(r->file_status)) {
        return KELDON_HOOK_CONTINUE;
    }
    held<keldon_string> path(keldon_request_path(r));
    // The scope is applied to the folder itself before the method is looked at. An excluded folder
    // is passed on as if this module were absent, without even an Allow header.
    if (path.p == nullptr || !keldon_scope_is_path_allowed(path.p, conf->deny, conf->allow, conf->order)) {
        return KELDON_HOOK_CONTINUE;
    }
    if (r->method != KELDON_METHOD_GET && r->method != KELDON_METHOD_HEAD) {
        keldon_response_set_always_header(r, "Allow", "HEAD, GET");
        // OPTIONS gets a complete empty answer here. For other methods only the status 405 is set,
        // and the response is not finished here.
        if (r->method == KELDON_METHOD_OPTIONS) {
            keldon_request_set_status(r, 200);
            keldon_response_set_content_length(r, 0);
            keldon_response_finish(r);
        } else {
            keldon_request_set_status(r, 405);
        }
        return KELDON_HOOK_HANDLED;
    }
    held<keldon_vector> entries(keldon_dirlist_enumerate(r, conf));
    if (entries.p == nullptr) {
        keldon_request_set_status(r, status_for(keldon_error_get()));
        return KELDON_HOOK_HANDLED;
    }
    // The script type without a script falls through to the other branch. There the configuration
    // is passed on only for the templates type, so the result is the built-in page.
    if (conf->type == KELDON_DIRLIST_SCRIPT && keldon_string_length(conf->script) > 0) {
        script_listing(r, conf, entries.p);
    } else {
        template_page(r, conf->type == KELDON_DIRLIST_TEMPLATES ? conf : nullptr, entries.p);
    }
    return KELDON_HOOK_HANDLED;
}

// ---- descriptor ---------------------------------------------------------------------------------

extern const keldon_module_def keldon_dirlist_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "dirlist",
    .init = keldon_dirlist_conf_create,
    .install = keldon_dirlist_install,
    .section = "dirlist",
    .configure = keldon_dirlist_configure,
};
