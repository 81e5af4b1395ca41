/*
 * Maps a request's path to a file, finds its media type, answers conditional and range requests
 * and sends the bytes. The mapping functions fill file_path, which the directory hooks and
 * keldon_response_send_file then read together with file_status. The send handler settles ranges,
 * preconditions and type before the head goes out, because the status is fixed from then on. Small
 * files are sent from memory, larger ones are copied in pieces through a pool buffer. Directory
 * requests are redirected to the same path with a closing slash or to an index file.
 */
#include "http/static.h"

#include <linux/limits.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "http/detail/file_cache.h"
#include "http/detail/object.h"
#include "http/detail/output.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/output.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"

using keldon::detail::fail;
using keldon::detail::fail_null;
using keldon::detail::released;

// Works in three steps: normalize the path, let the MAP hooks or the root mapping fill file_path,
// then split that path. A failure in an early step returns 0 before the split, and a path that
// cannot be normalized also gets status 400.
int keldon_request_map_file(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (!keldon_request_normalize_path(r)) {
        keldon_request_set_status(r, 400);
        return fail(KELDON_ERR_BAD_URI);
    }
    if (r->host == nullptr) {
        return fail(EINVAL);
    }
    // HANDLED means a hook has taken care of the mapping, so the root is tried only on CONTINUE.
    // ABORT becomes EINTR, and any other result returns 0 with the error left as it stands.
    switch (keldon_host_run_hooks(r->host, KELDON_HPHASE_MAP, r, nullptr)) {
        case KELDON_HOOK_HANDLED:
            break;
        case KELDON_HOOK_ABORT:
            return fail(EINTR);
        case KELDON_HOOK_CONTINUE:
            if (!keldon_request_map_root(r)) {
                return 0;
            }
            break;
        default:
            return 0;
    }
    return keldon_request_split_file_path(r);
}

// ENOENT is read as no alias matching, and CONTINUE then lets keldon_request_map_file go on to the
// root. Any other failure is answered with 500 and HANDLED, which keeps the root from being tried
// after a failed alias lookup.
int keldon_hook_map_alias(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr || r->host == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    if (keldon_host_map_alias(r->host, keldon_string_cstr(r->decoded_path), nullptr, r->file_path, nullptr,
                              nullptr)) {
        return KELDON_HOOK_HANDLED;
    }
    if (keldon_error_get() == ENOENT) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_request_set_status(r, 500);
    return KELDON_HOOK_HANDLED;
}

// Maps decoded_path under the host's root into file_path. A missing or empty root gives 404; a
// mapping that fails or comes out too long gives 414. The caller gets 0 in each of these cases and
// stops.
int keldon_request_map_root(keldon_request* request) noexcept {
    if (request == nullptr || request->host == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    keldon_string* root = keldon_host_get_root(r->host, 1);
    if (root == nullptr || keldon_string_length(root) == 0) {
        keldon_request_set_status(r, 404);
        return fail(ENOENT);
    }
    if (!keldon_host_map_root(r->host, keldon_string_cstr(r->decoded_path), r->file_path)) {
        // Holds on to the reason keldon_host_map_root left, so that setting the status does not
        // replace it before the caller reads it.
        keldon::detail::error_keeper keep;
        keldon_request_set_status(r, 414);
        return 0;
    }
    // A path the file system cannot take is refused here, before any lookup.
    if (keldon_string_length(r->file_path) >= PATH_MAX) {
        // PATH_MAX counts the closing null byte: on Linux it is 4096, so 4095 characters is the
        // longest path let through.
        keldon_request_set_status(r, 414);
        return fail(ENAMETOOLONG);
    }
    return 1;
}

// ---- the static-file handler -------------------------------------------------------------

namespace {

// The piece size for files of four such pieces or more.
constexpr uint32_t kLargePiece = 8 * KELDON_STATIC_PIECE;

// Fallback used when no TYPE hook names a type and when the chosen type is empty.
constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kAllowed = "OPTIONS, HEAD, GET";

bool is_directory(const keldon_request* r) noexcept {
    return (r->file_status.flags & KELDON_FILEINFO_DIRECTORY) != 0;
}

// A request header's value, borrowed; null when absent.
const char* header_of(const keldon_request* r, const char* name) noexcept {
    // A missing header is normal here, so the lookup must not leave its error behind.
    keldon::detail::error_keeper keep;
    keldon_string* v = keldon_strmap_get_raw(r->headers, name);
    return v != nullptr ? keldon_string_cstr(v) : nullptr;
}

// The request headers the handler looks at, by bit.
constexpr std::string_view kLookedAt[] = {"Range",
                                          "If-Range",
                                          "If-Match",
                                          "If-None-Match",
                                          "If-Modified-Since",
                                          "If-Unmodified-Since",
                                          "Content-Disposition"};
// Bit k stands for kLookedAt[k], so both lists must keep the same order: kIfNoneMatch is 8, or 1
// << 3, and entry 3 is If-None-Match. A new header needs an entry at the same position in both.
enum looked_at : uint32_t {
    kRange = 1,
    kIfRange = 2,
    kIfMatch = 4,
    kIfNoneMatch = 8,
    kIfModifiedSince = 16,
    kIfUnmodifiedSince = 32,
    kContentDisposition = 64,
};

// Turns a single bit back into its name: for 16, countr_zero gives 4, which is If-Modified-Since.
// The data pointer can serve as a C string because each entry views a whole literal.
constexpr const char* name_of(looked_at bit) noexcept {
    return kLookedAt[std::countr_zero(static_cast<uint32_t>(bit))].data();
}

// Which of them the request carries: one walk over its headers instead of a lookup for
// each, most of which find nothing.
uint32_t headers_present(const keldon_request* r) noexcept {
    uint32_t present = 0;
    uint32_t n = keldon_strmap_count(r->headers);
    for (uint32_t i = 0; i < n; i++) {
        const auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(r->headers->entries, i));
        uint64_t length = keldon_string_length(e->name);
        for (uint32_t k = 0; k < std::size(kLookedAt); k++) {
            // strncasecmp compares only as many characters as the request's name has, so without
            // the equal-length test a header named "If" would match "If-Range".
            if (length == kLookedAt[k].size() &&
                strncasecmp(keldon_string_cstr(e->name), kLookedAt[k].data(), length) == 0) {
                present |= 1u << k;
            }
        }
    }
    return present;
}

// The header's value when the request carries it (by the walk above), else null.
const char* header_if(const keldon_request* r, uint32_t present, looked_at bit) noexcept {
    return (present & bit) != 0 ? header_of(r, name_of(bit)) : nullptr;
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// In a list such as "0-99, 200-299" this removes the blank after the comma. A piece made of blanks
// alone becomes empty, and read_ranges drops it.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal digits to the end. A number too large for 64 bits reads as the largest value,
// which lies past the end of any file.
bool decimal(std::string_view s, uint64_t* out) noexcept {
    if (s.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        auto d = static_cast<uint64_t>(c - '0');
        // The test comes before the multiplication, so nothing wraps. Once v is UINT64_MAX each
        // further digit keeps it there, while the loop still runs on to reject a non-digit.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *out = v;
    return true;
}

// Turns one range into inclusive offsets within length bytes; the outputs are written only on
// success. For 1000 bytes, "0-99" gives 0 to 99, "900-" and "-100" both give 900 to 999, and
// "900-5000" is cut to 900 to 999. An empty file has no valid range.
bool parse_range(std::string_view range, uint64_t length, uint64_t* first, uint64_t* last) noexcept {
    size_t dash = range.find('-');
    if (dash == std::string_view::npos || length == 0) {
        return false;
    }
    uint64_t a = 0;
    uint64_t b = 0;
    // Suffix form: the number counts bytes from the end. "-0" asks for nothing and is invalid. A
    // count of the file's size or more means the whole file, which also keeps length - b from
    // wrapping.
    if (dash == 0) {
        if (!decimal(range.substr(1), &b) || b == 0) {
            return false;
        }
        *first = b >= length ? 0 : length - b;
        *last = length - 1;
        return true;
    }
    if (!decimal(range.substr(0, dash), &a)) {
        return false;
    }
    uint64_t end = length - 1;
    std::string_view tail = range.substr(dash + 1);
    if (!tail.empty()) {
        if (!decimal(tail, &b) || b < a) {
            return false;
        }
        end = std::min(b, end);
    }
    // Catches a start past the end, such as "1000-" for 1000 bytes, where end is 999. A start too
    // large for 64 bits fails here as well.
    if (a > end) {
        return false;
    }
    *first = a;
    *last = end;
    return true;
}

// An inclusive byte range: first 0 and last 0 is one byte. The offsets mean something only when
// valid is set, since parse_range leaves them unwritten otherwise.
struct span {
    uint64_t first;
    uint64_t last;
    bool valid;
};

// The handler needs both numbers: valid of 0 leads to a 416, while a count above 1 selects a
// multipart reply even if just one of the ranges is valid. spans keeps the order the client asked
// in.
struct range_list {
    uint32_t count = 0;  // ranges, valid or not
    uint32_t valid = 0;
    span spans[KELDON_MAX_RANGES];
};

// Splits a "bytes=" Range value into its ranges (empty ones dropped) and checks each
// against the size. False when there are none to honour: no such header, or more ranges
// than the cap.
bool read_ranges(const char* value, uint64_t size, range_list* out) noexcept {
    constexpr std::string_view kUnit = "bytes=";
    if (value == nullptr || std::strlen(value) < kUnit.size() ||
        strncasecmp(value, "bytes=", kUnit.size()) != 0) {
        return false;
    }
    std::string_view rest(value + kUnit.size());
    for (;;) {
        size_t comma = rest.find(',');
        // substr cuts a count of npos down to what is left, so the last piece, which has no comma
        // after it, is taken by the same line.
        std::string_view range = trim(rest.substr(0, comma));
        if (!range.empty()) {
            // Tested before storing, so spans cannot overrun. One range too many makes the caller
            // ignore the header and send the whole file, not the first few ranges.
            if (out->count == KELDON_MAX_RANGES) {
                return false;
            }
            span& s = out->spans[out->count++];
            s.valid = parse_range(range, size, &s.first, &s.last);
            out->valid += s.valid ? 1 : 0;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return out->count > 0;
}

// Whether the valid ranges of a list, taken together, cost no more than the file: none
// overlaps another and they add up to at most its size. A list that does not is answered
// with the whole file.
bool ranges_fit(const range_list& list, uint64_t size) noexcept {
    span sorted[KELDON_MAX_RANGES];
    uint32_t n = 0;
    for (uint32_t i = 0; i < list.count; i++) {
        if (list.spans[i].valid) {
            sorted[n++] = list.spans[i];
        }
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap. A copy is sorted
    // because send_parts needs the client's order in the list itself.
    std::sort(sorted, sorted + n, [](const span& a, const span& b) { return a.first < b.first; });
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; i++) {
        // last is inclusive, so 0-99 next to 100-199 passes, while 0-99 with 99-150 shares a byte
        // and fails.
        if (i > 0 && sorted[i].first <= sorted[i - 1].last) {
            return false;
        }
        total += sorted[i].last - sorted[i].first + 1;
        if (total > size) {
            return false;
        }
    }
    return true;
}

// A missing header, text that is no HTTP date and a date without a time value all give false.
// precondition then passes over the header, while an If-Range value that fails here makes the
// handler drop the ranges.
bool http_date(const char* text, int64_t* out) noexcept {
    keldon_date d{};
    return text != nullptr && keldon_date_parse_http(&d, text) && keldon_date_to_time(&d, out);
}

// The Last-Modified time in Unix seconds (see keldon_request_last_modified).
int64_t last_modified_time(const keldon_request* r) noexcept {
    // The later of the two times counts, so a change that moved only ctime also makes a client's
    // copy stale.
    uint64_t changed = std::max(r->file_status.mtime, r->file_status.ctime);
    auto t = static_cast<int64_t>(std::min<uint64_t>(changed, INT64_MAX));
    int64_t received = 0;
    // A file time ahead of the request's arrival is cut back to it, so Last-Modified does not lie
    // in the future. For such a file the value moves on with later requests.
    if (keldon_date_to_time(&r->received, &received) && t > received) {
        t = received;
    }
    return t;
}

// What an If-Match or If-None-Match value holds. Files carry no entity tags, so only "*"
// can match one; a value that is neither "*" nor a list of entity tags is ignored.
enum class tag_list : uint8_t { absent, any, tags };

// Reads item by item: separators, then a star or a quoted tag with an optional W/ before it, then
// a comma or the end. The value "a", W/"b" yields tags and "a", * yields any. One bad item voids
// the whole value, so an unquoted abc, or "a" "b" without a comma, yields absent.
tag_list read_tags(const char* value) noexcept {
    if (value == nullptr) {
        return tag_list::absent;
    }
    std::string_view s(value);
    bool star = false;
    bool tags = false;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && (is_blank(s[i]) || s[i] == ',')) {
            i++;
        }
        if (i == s.size()) {
            break;
        }
        if (s[i] == '*') {
            star = true;
            i++;
        } else {
            if (s.substr(i, 2) == "W/") {
                i += 2;
            }
            if (i >= s.size() || s[i] != '"') {
                return tag_list::absent;
            }
            for (i++; i < s.size() && s[i] != '"'; i++) {
                // Blanks, control characters and DEL end the parse, while bytes from 0x80 up are
                // allowed. The cast matters for those: as a signed char they would be negative and
                // fail the test.
                auto c = static_cast<unsigned char>(s[i]);
                if (c < 0x21 || c == 0x7f) {
                    return tag_list::absent;
                }
            }
            if (i == s.size()) {
                return tag_list::absent;
            }
            i++;
            tags = true;
        }
        while (i < s.size() && is_blank(s[i])) {
            i++;
        }
        if (i < s.size() && s[i] != ',') {
            return tag_list::absent;
        }
    }
    // A star anywhere in the list outweighs the tags around it. An empty value, or one of commas
    // alone, has set neither flag and counts as absent.
    return star ? tag_list::any : tags ? tag_list::tags : tag_list::absent;
}

// The status a conditional request ends with, or 0 when the file is to be sent. If-Match
// takes the place of If-Unmodified-Since and If-None-Match that of If-Modified-Since.
uint32_t precondition(const keldon_request* r, uint32_t present, int64_t last_modified) noexcept {
    tag_list match = read_tags(header_if(r, present, kIfMatch));
    // A list of tags cannot match a file that has none, so the condition fails. A star matches,
    // and the checks go on.
    if (match == tag_list::tags) {
        return 412;
    }
    tag_list none_match = read_tags(header_if(r, present, kIfNoneMatch));
    if (none_match == tag_list::any) {
        return 304;
    }
    int64_t t = 0;
    // Tags in If-None-Match cannot match either, but their presence still switches
    // If-Modified-Since off, which is why the test is for absent. Equal times count as not
    // modified.
    if (none_match == tag_list::absent && http_date(header_if(r, present, kIfModifiedSince), &t) &&
        last_modified <= t) {
        return 304;
    }
    // Here match is either absent or any, as tags has returned above. A star in If-Match therefore
    // switches this date check off.
    if (match == tag_list::absent && http_date(header_if(r, present, kIfUnmodifiedSince), &t) &&
        last_modified > t) {
        return 412;
    }
    return 0;
}

// Mixes a date into one number for the multipart boundary. The + 1 keeps a second or minute of 0
// from turning the product into 0, and the unsigned factors make an overflow wrap instead of being
// undefined.
uint32_t date_product(const keldon_date& d) noexcept {
    return static_cast<uint32_t>(d.year) * static_cast<uint32_t>(d.day + 1) *
           static_cast<uint32_t>(d.month + 1) * static_cast<uint32_t>(d.second + 1) *
           static_cast<uint32_t>(d.minute + 1);
}

bool is_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int run_static_phase(keldon_request* r, keldon_static_options* options) noexcept {
    return keldon_host_run_hooks(r->host, KELDON_HPHASE_STATIC_FILE, r, options);
}

// A short body cannot be mended once its length went out: the connection ends after it,
// also for the parents an internal request writes through.
void end_keep_alive(keldon_request* r) noexcept {
    for (keldon_request* q = r; q != nullptr; q = q->parent) {
        q->keepalive_requested = 0;
    }
}

// An error that has been answered counts as handled, so the handlers can return this result as it
// is.
int internal_error(keldon_request* r) noexcept {
    keldon_request_set_status(r, 500);
    return KELDON_HOOK_HANDLED;
}

// Copies length bytes of the file from first on, in pieces of the transfer buffer, to the
// output chain (raw) or through the response writer. False when the file ended early or a
// read or write failed.
bool copy_span(keldon_request* r, keldon_file* f, char* buffer, uint64_t first, uint64_t length, bool raw,
               uint32_t piece = KELDON_STATIC_PIECE, bool fresh = false) noexcept {
    // Needs no seek or read, and lets the body of an empty file count as complete.
    if (length == 0) {
        return true;
    }
    // A file just opened is at its start already.
    if ((first != 0 || !fresh) && !keldon_file_seek(f, static_cast<int64_t>(first), KELDON_SEEK_START)) {
        return false;
    }
    while (length > 0) {
        // piece must not exceed the buffer the caller allocated. The minimum is taken in 64 bits
        // before the cast, so a length beyond the 32-bit range is not cut wrongly.
        auto want = static_cast<int32_t>(std::min<uint64_t>(length, piece));
        int32_t n = keldon_file_read(f, buffer, want);
        if (n <= 0) {
            return false;
        }
        auto got = static_cast<uint64_t>(n);
        if (!(raw ? keldon_request_write_raw(r, buffer, got) : keldon_response_write(r, buffer, got))) {
            return false;
        }
        // A short read is no failure: only the bytes got are written and counted, and the loop
        // asks again for the rest. got is at most want, so the subtraction cannot wrap.
        length -= got;
    }
    return true;
}

// The whole file, as long as its status said, read into memory and kept there when it may
// be (see file_cache.h); null when it came up short or no memory was left, and the
// caller then sends it piece by piece from the start.
keldon::detail::file_bytes read_whole(keldon_file* f, const keldon_fileinfo_record& status,
                                      std::string_view path) noexcept {
    std::string bytes;
    try {
        // resize throws when memory runs out, which would end the process if it left a noexcept
        // function. Null makes the caller fall back to the transfer buffer.
        bytes.resize(status.size);
    } catch (...) {
        return nullptr;
    }
    for (uint64_t got = 0; got < bytes.size();) {
        auto want = static_cast<int32_t>(std::min<uint64_t>(bytes.size() - got, INT32_MAX));
        int32_t n = keldon_file_read(f, bytes.data() + got, want);
        if (n <= 0) {
            return nullptr;
        }
        got += static_cast<uint64_t>(n);
    }
    return keldon::detail::keep_file(path, status, std::move(bytes));
}

bool write_text(keldon_request* r, const keldon_string* s) noexcept {
    return keldon_request_write_raw(r, keldon_string_cstr(s), keldon_string_length(s));
}

// The multipart/byteranges body: each valid range as a part, then the closing boundary.
bool send_parts(keldon_request* r, keldon_file* f, char* buffer, const range_list& list, const char* type,
                const keldon_string* boundary, uint64_t size) noexcept {
    keldon_string* text = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, nullptr);
    released hold(text);
    if (text == nullptr) {
        return false;
    }
    // Parts go out in the client's order, and invalid ranges are left out silently. The handler's
    // 416 check ensures that at least one is valid.
    for (uint32_t i = 0; i < list.count; i++) {
        const span& s = list.spans[i];
        if (!s.valid) {
            continue;
        }
        // Fits the worst case exactly: four 20-digit numbers and 47 characters of fixed text make
        // 127, plus the null byte.
        char numbers[128];
        std::snprintf(numbers, sizeof numbers,
                      "\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64
                      "\r\nContent-Length: %" PRIu64 "\r\n\r\n",
                      s.first, s.last, size, s.last - s.first + 1);
        // The chain stops at the first failure, so no file bytes follow a part head that was not
        // written. copy_span runs with its defaults: the standard piece, which fits the larger
        // buffer too, and a seek each time, because the previous part has moved the position.
        bool ok = keldon_string_set(text, "--") && keldon_string_append_string(text, boundary) &&
                  keldon_string_append(text, "\r\nContent-Type: ") && keldon_string_append(text, type) &&
                  keldon_string_append(text, numbers) && write_text(r, text) &&
                  copy_span(r, f, buffer, s.first, s.last - s.first + 1, true) &&
                  keldon_request_write_raw(r, "\r\n", 2);
        if (!ok) {
            return false;
        }
    }
    // For a boundary B the last line is --B--, while each part starts with --B.
    return keldon_string_set(text, "--") && keldon_string_append_string(text, boundary) &&
           keldon_string_append(text, "--\r\n") && write_text(r, text);
}

// The type the file is sent with, as a new string in the request's pool; null when the
// handler is to stop (*result says with what).
keldon_string* choose_type(keldon_request* r, const keldon_static_options& options, int* result) noexcept {
    *result = KELDON_HOOK_HANDLED;
    const char* type = nullptr;
    // With resolve_type set, a Content-Type already on the response is passed over and the lookup
    // runs. Otherwise a header that is not empty wins.
    keldon_string* existing = options.resolve_type ? nullptr : keldon_response_header(r, "Content-Type");
    released hold(existing);
    if (keldon_string_length(existing) > 0) {
        type = keldon_string_cstr(existing);
    } else if (!keldon_request_resolve_type(r)) {
        // EINTR is how keldon_request_resolve_type reports an aborted hook run, so it is turned
        // back into ABORT here. Other failures are answered with 500.
        if (keldon_error_get() == EINTR) {
            *result = KELDON_HOOK_ABORT;
        } else {
            internal_error(r);
        }
        return nullptr;
    } else {
        type = keldon_string_cstr(r->content_type);
    }
    // type may point into existing, which the guard releases on return, so the caller gets a copy
    // of its own to release.
    keldon_string* copy =
        keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, *type != 0 ? type : kOctetStream);
    if (copy == nullptr) {
        internal_error(r);
    }
    return copy;
}

}  // namespace

// The order matters: options, ranges, opening the file, preconditions, type, headers, body. Up to
// keldon_response_send_headers a step can still choose another status and return; after it, a
// failure can only end the connection.
int keldon_response_send_file(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr || is_directory(r)) {
        return KELDON_HOOK_CONTINUE;
    }
    if (r->method != KELDON_METHOD_GET && r->method != KELDON_METHOD_HEAD) {
        keldon_response_set_always_header(r, "Allow", kAllowed);
        keldon_request_set_status(r, r->method == KELDON_METHOD_OPTIONS ? 204 : 405);
        return KELDON_HOOK_HANDLED;
    }
    r->static_file = 1;
    // The hooks get the options by pointer and run twice. The first run can still change ranges,
    // conditional and resolve_type, which are used up before the second. Any result but CONTINUE,
    // from either run, means the handler sends nothing itself.
    keldon_static_options options{1, 1, 1, nullptr, 0};
    if (run_static_phase(r, &options) != KELDON_HOOK_CONTINUE) {
        return KELDON_HOOK_HANDLED;
    }

    const uint64_t size = r->file_status.size;
    const uint32_t present = headers_present(r);
    range_list ranges;
    // A header that read_ranges refuses leads to an ordinary full reply, not to an error. One that
    // parses but holds no valid range goes on to the 416 below.
    bool use_ranges = options.ranges && r->conn != nullptr &&
                      header_if(r, present, kContentDisposition) == nullptr &&
                      read_ranges(header_if(r, present, kRange), size, &ranges);
    const int64_t last_modified = last_modified_time(r);
    if (use_ranges && options.conditional) {
        const char* if_range = header_if(r, present, kIfRange);
        int64_t t = 0;
        // Only a date equal to Last-Modified will do; a later one is not enough. An entity tag
        // does not parse as a date, so it also leads to the whole file.
        if (if_range != nullptr && !(http_date(if_range, &t) && t == last_modified)) {
            use_ranges = false;
        }
    }
    if (use_ranges && ranges.valid == 0) {
        char value[48];
        std::snprintf(value, sizeof value, "bytes */%" PRIu64, size);
        keldon_response_set_always_header(r, "Content-Range", value);
        keldon_request_set_status(r, 416);
        return KELDON_HOOK_HANDLED;
    }
    // A request for "bytes=0-,0-,0-" would cost three times the file; it gets the whole file once,
    // with status 200.
    if (use_ranges && ranges.count > 1 && !ranges_fit(ranges, size)) {
        use_ranges = false;
    }

    // A small file's whole body is sent from memory: kept from an earlier request while
    // the file is unchanged, or read whole now.
    const bool whole = size <= keldon::detail::kCachedFileMax && !(use_ranges && ranges.count > 1) &&
                       r->method == KELDON_METHOD_GET && !r->no_body;
    const std::string_view path(keldon_string_cstr(r->file_path), keldon_string_length(r->file_path));
    // On a hit the file is not opened at all: f stays null and bytes alone feeds the body.
    keldon::detail::file_bytes bytes = whole ? keldon::detail::cached_file(path, r->file_status) : nullptr;
    keldon_file* f = nullptr;
    bool fresh = true;  // the file is still at its start
    if (bytes == nullptr) {
        // HEAD opens the file too, although it sends no body, so a failed open shows in its status
        // as well.
        f = keldon_file_open_in(r->pool, path.data(), KELDON_FILE_READONLY, KELDON_OBJ_UNREGISTERED);
        if (f == nullptr) {
            keldon_request_set_status_errno(r, keldon_error_get());
            return KELDON_HOOK_HANDLED;
        }
        if (whole) {
            bytes = read_whole(f, r->file_status, path);
            // read_whole has moved the position even when it failed, so the copy in pieces that
            // then follows must seek back first.
            fresh = false;
        }
    }
    released hold_file(f);
    // Large files go in larger pieces: fewer reads and writes for the same bytes.
    const uint32_t piece = size >= kLargePiece * 4 ? kLargePiece : KELDON_STATIC_PIECE;
    char* buffer = nullptr;
    // The buffer is needed only when the body is not in memory. It belongs to the request's pool,
    // so no path below frees it.
    if (bytes == nullptr) {
        buffer = static_cast<char*>(keldon_mempool_alloc(r->pool, piece));
        if (buffer == nullptr) {
            return internal_error(r);
        }
    }
    if (options.conditional) {
        if (uint32_t status = precondition(r, present, last_modified); status != 0) {
            keldon_request_set_status(r, status);
            return KELDON_HOOK_HANDLED;
        }
    }

    int stop = KELDON_HOOK_HANDLED;
    keldon_string* type = choose_type(r, options, &stop);
    released hold_type(type);
    if (type == nullptr) {
        return stop;
    }
    // The second run may edit this string in place, and the edited type is what gets sent.
    // Replacing the pointer has no effect, since the code below reads type.
    options.content_type = type;
    options.second_call = 1;
    if (run_static_phase(r, &options) != KELDON_HOOK_CONTINUE) {
        return KELDON_HOOK_HANDLED;
    }

    uint64_t first = 0;
    uint64_t length = size;
    const bool multipart = use_ranges && ranges.count > 1;
    keldon_string* boundary = nullptr;
    bool ok = true;
    if (multipart) {
        // The boundary is derived from the type, so it is built only after the second hook run.
        // The head names the multipart type, while each part carries the file's own.
        boundary = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, nullptr);
        keldon_string* media =
            keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, "multipart/byteranges; boundary=");
        released hold_media(media);
        ok = boundary != nullptr && media != nullptr &&
             keldon_multipart_boundary(r, keldon_string_cstr(type), boundary) &&
             keldon_string_append_string(media, boundary) &&
             keldon_response_set_content_type(r, keldon_string_cstr(media));
        // The body runs to the end of the connection.
        keldon_response_remove_header(r, "Content-Length");
        keldon_response_disable_chunking(r);
        keldon_request_set_status(r, 206);
    } else {
        // A single range that is not valid has left with 416 already, so the else branch is
        // reached only when no range is in use.
        if (use_ranges && ranges.spans[0].valid) {
            first = ranges.spans[0].first;
            // last is inclusive: 500 to 999 of a 1000-byte file gives a length of 500 and "bytes
            // 500-999/1000".
            length = ranges.spans[0].last - first + 1;
            char value[80];
            std::snprintf(value, sizeof value, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, first,
                          ranges.spans[0].last, size);
            ok = keldon_response_set_header(r, "Content-Range", value);
            keldon_request_set_status(r, 206);
        } else {
            keldon_request_set_status(r, 200);
        }
        ok = ok && keldon_response_set_content_length(r, length) &&
             keldon_response_set_content_type(r, keldon_string_cstr(type));
    }
    released hold_boundary(boundary);
    keldon_date date{};
    char text[KELDON_DATE_HTTP_SIZE];
    ok = ok && keldon_date_from_time(&date, &last_modified, 0) && keldon_date_format_http(&date, text) &&
         keldon_response_set_header(r, "Last-Modified", text);
    // Nothing has been sent so far, so a failure in any header step above can still become a 500.
    if (!ok) {
        return internal_error(r);
    }
    // A small body leaves with its head in one write.
    const bool hold = !multipart && r->method != KELDON_METHOD_HEAD && !r->no_body;
    if (hold) {
        keldon::detail::hold_head(r, length);
    }
    if (!keldon_response_send_headers(r) || r->method == KELDON_METHOD_HEAD || r->no_body) {
        keldon::detail::release_head(r);
        return KELDON_HOOK_HANDLED;
    }

    bool complete;
    if (bytes != nullptr) {
        // bytes holds the whole file, so a single range is cut out by its offset; without one,
        // first is 0.
        const char* at = bytes->data() + first;
        complete = r->conn == nullptr ? keldon_response_write(r, at, length) != 0
                                      : keldon_request_write_raw(r, at, length) != 0;
        if (r->conn == nullptr) {
            keldon_response_finish(r);
        }
    } else if (r->conn == nullptr) {
        complete = copy_span(r, f, buffer, first, length, false, piece, fresh);
        keldon_response_finish(r);
    } else if (multipart) {
        complete = send_parts(r, f, buffer, ranges, keldon_string_cstr(type), boundary, size);
    } else {
        complete = copy_span(r, f, buffer, first, length, true, piece, fresh);
    }
    // Letting go of the head can be what writes it out together with the body, so a failure here
    // counts like a failed body write.
    if (!keldon::detail::release_head(r)) {
        complete = false;
    }
    if (!complete) {
        end_keep_alive(r);
    }
    // A body that broke off is still HANDLED, because no second reply can start once the head is
    // out.
    return KELDON_HOOK_HANDLED;
}

// Nonzero means a type is settled, either by a hook or as the octet-stream default when the hooks
// passed. An abort comes back as EINTR, which choose_type tells apart from other failures.
int keldon_request_resolve_type(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    switch (int result = keldon_host_run_hooks(request->host, KELDON_HPHASE_TYPE, request, nullptr)) {
        case KELDON_HOOK_HANDLED:
            return 1;
        case KELDON_HOOK_CONTINUE:
            return keldon_response_set_content_type(request, kOctetStream);
        case KELDON_HOOK_ABORT:
            return fail(EINTR);
        default:
            // A failed run has set its own reason.
            return result == -1 ? 0 : fail(KELDON_ERR_UNKNOWN);
    }
}

// Looks the type up by file extension. No type, or an empty one, gives CONTINUE, which leaves the
// choice to other hooks and finally to the default in keldon_request_resolve_type.
int keldon_hook_content_type(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr || r->host == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    const char* extension =
        keldon_string_length(r->file_extension) > 0 ? keldon_string_cstr(r->file_extension) : nullptr;
    const char* type = keldon_host_mime_for_extension(r->host, extension, 1);
    if (type == nullptr || *type == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    if (!keldon_response_set_content_type(r, type)) {
        keldon_request_set_status(r, 500);
    }
    return KELDON_HOOK_HANDLED;
}

// Returns a new object for the caller to release, holding the same capped time as the
// Last-Modified header. If the time cannot be set, the object is released before ERANGE is
// reported.
keldon_time* keldon_request_last_modified(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail_null<keldon_time>(EINVAL);
    }
    keldon_time* t = keldon_time_new(request->pool, 0);
    if (t != nullptr && !keldon_time_set_time(t, last_modified_time(request))) {
        keldon_object_release(t);
        return fail_null<keldon_time>(ERANGE);
    }
    return t;
}

// Takes one range without the "bytes=" unit, as parse_range does. A null argument gives 0, and on
// 0 nothing is written to the outputs.
int keldon_range_parse(const char* range, uint64_t length, uint64_t* first, uint64_t* last) noexcept {
    if (range == nullptr || first == nullptr || last == nullptr) {
        return 0;
    }
    return parse_range(range, length, first, last) ? 1 : 0;
}

// Joins up to 16 characters of the type, padded with underscores to 18, and two hex numbers made
// from the host's creation date and the request's arrival. "text/html" becomes text_html, nine
// underscores and the numbers. Equal inputs give an equal boundary.
int keldon_multipart_boundary(keldon_request* request, const char* content_type,
                              keldon_string* out) noexcept {
    if (request == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    constexpr size_t kTypePart = 16;
    constexpr size_t kPadded = 18;
    // Room for 18 padded characters, two hex numbers of up to 8 digits, the underscore between
    // them and the null byte: 36 in all.
    char text[kPadded + 2 * 8 + 2];
    size_t n = content_type != nullptr ? std::min(std::strlen(content_type), kTypePart) : 0;
    std::memcpy(text, content_type, n);
    std::memset(text + n, '_', kPadded - n);
    uint32_t host_part = request->host != nullptr ? date_product(request->host->created) : 0;
    std::snprintf(text + kPadded, sizeof text - kPadded, "%x_%x", host_part, date_product(request->received));
    // Characters such as the slash in a type become underscores, so the boundary can stand in the
    // Content-Type header without quotes.
    for (char* p = text; *p != 0; p++) {
        if (!is_alnum(*p)) {
            *p = '_';
        }
    }
    return keldon_string_set(out, text);
}

// ---- directories -------------------------------------------------------------------------

namespace {

bool ends_with_slash(const keldon_string* path) noexcept {
    uint64_t n = keldon_string_length(path);
    return n > 0 && keldon_string_cstr(path)[n - 1] == '/';
}

// The query part ("?" and what follows) of the first URI, or "".
const char* first_query(const keldon_request* r) noexcept {
    const char* q = std::strchr(keldon_string_cstr(r->first_uri), '?');
    return q != nullptr ? q : "";
}

}  // namespace

// When no redirect was set up, because the slash is there already or a step failed, CONTINUE lets
// the request go on to other hooks.
int keldon_hook_directory_slash(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr || !is_directory(r)) {
        return KELDON_HOOK_CONTINUE;
    }
    return keldon_response_redirect_slash(r) ? KELDON_HOOK_HANDLED : KELDON_HOOK_CONTINUE;
}

// A client path /docs with the query ?x=1 gets status 301 and the Location /docs/?x=1. The result
// is 1 only when the redirect is complete; on 0 this function has set no status.
int keldon_response_redirect_slash(keldon_request* request) noexcept {
    if (request == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (ends_with_slash(r->decoded_path)) {
        return 0;
    }
    // The client's own path, cleaned as every path is: after an internal rewrite the path
    // mapped is not one the client may ask for. Encoded again, never taken as received, so
    // that a target like "//other.site/dir" cannot become a Location that leaves the site.
    keldon_string* path = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, nullptr);
    keldon_string* query = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, nullptr);
    keldon_string* location = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, nullptr);
    released hold_path(path);
    released hold_query(query);
    released hold(location);
    if (path == nullptr || query == nullptr || location == nullptr ||
        !keldon_uri_split(r->original_path, path, query)) {
        return 0;
    }
    // Done before normalizing, so that the path is cleaned with one kind of separator in it.
    keldon_string_replace_char(path, '\\', '/');
    // A client path that has its slash already was rewritten to this folder: sending the
    // client back to it would only loop.
    if (!keldon_path_normalize(path) || ends_with_slash(path)) {
        return 0;
    }
    bool ok = keldon_string_url_encode(location, path) && keldon_string_append(location, "/") &&
              keldon_string_append(location, first_query(r)) &&
              keldon_response_set_header(r, "Location", keldon_string_cstr(location));
    if (!ok) {
        return 0;
    }
    // Cleared along the whole parent chain, not just here, so that the 301 is not taken up as a
    // local redirect at any level.
    for (keldon_request* q = r; q != nullptr; q = q->parent) {
        q->follow_local_redirects = 0;
    }
    keldon_request_set_status(r, 301);
    return 1;
}

int keldon_hook_directory_index(void* request, void*) noexcept {
    return keldon_response_index_redirect(static_cast<keldon_request*>(request), nullptr);
}

// Redirects to the first name in the list that exists in the folder and is not a directory itself.
// Null names means the host's own list. CONTINUE means that nothing was found and the request
// stays a directory request.
int keldon_response_index_redirect(keldon_request* request, const keldon_array* names) noexcept {
    keldon_request* r = request;
    if (r == nullptr || !is_directory(r)) {
        return KELDON_HOOK_CONTINUE;
    }
    if (names == nullptr) {
        if (r->host == nullptr) {
            return KELDON_HOOK_CONTINUE;
        }
        names = r->host->index_files;
    }
    keldon_string* candidate = keldon_string_new(r->pool, KELDON_OBJ_UNREGISTERED, nullptr);
    released hold(candidate);
    if (candidate == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    uint32_t count = keldon_array_count(names);
    for (uint32_t i = 0; i < count; i++) {
        auto* name = static_cast<const keldon_string*>(keldon_array_get(names, i));
        keldon_fileinfo_record info{};
        // No separator is added between path and name, so the folder's path is expected to end in
        // a slash by now. A name that cannot be joined or looked up is skipped, and the next one
        // gets its turn.
        if (!keldon_string_copy(candidate, r->file_path) || !keldon_string_append_string(candidate, name) ||
            !keldon_os_stat(keldon_string_cstr(candidate), &info) ||
            (info.flags & KELDON_FILEINFO_DIRECTORY) != 0) {
            continue;
        }
        // The lookup used the mapped path, but the client must be sent to a path of its own:
        // /docs/ with index.html and ?x=1 gives /docs/index.html?x=1. candidate can be
        // overwritten, as the mapped path is no longer needed.
        bool ok = keldon_string_copy(candidate, r->original_path) &&
                  keldon_string_append_string(candidate, name) &&
                  keldon_string_append(candidate, first_query(r));
        if (!ok) {
            return internal_error(r);
        }
        // A failed redirect has set its status.
        keldon_response_redirect(r, keldon_string_cstr(candidate), 0, 0, 1);
        return KELDON_HOOK_HANDLED;
    }
    return KELDON_HOOK_CONTINUE;
}
