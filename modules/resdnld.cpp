// Hooks host phase 2 at KELDON_HOOK_MIDDLE (hosts with areas); registers the host-level key
// "resdnld".
#include "modules/resdnld.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::kModuleDataFlags;
using keldon::detail::pool_of;
using keldon::detail::release_all;

namespace {

// Serves files through signed links that expire. At start-up the install callback fills g_key,
// conf_create attaches an empty area vector to the host under that key, and configure appends the
// areas and asks for the request hook. For a request, the handler picks an area by path and passes
// the remaining path to serve, which splits it, recomputes the digest with keldon_resdnld_sign and
// looks at the link's age and the disk only once the digest fits. A refusal sets a status and
// reports the request as handled, while a path outside the areas goes on to the next hook.
int32_t g_key = -1;

constexpr size_t kDigestDigits = 32;

// Element destructor of the area vector, also called by keldon_resdnld_add_area for an area that
// never got in. It drops the three string references but not the struct, whose memory belongs to
// the vector or to the caller's stack.
int free_area(void* element) noexcept {
    auto* a = static_cast<keldon_resdnld_area*>(element);
    release_all(a->virtual_path, a->real_path, a->secret);
    return 1;
}

void free_areas(void* value, keldon_object* /*owner*/) {
    release_all(static_cast<keldon_vector*>(value));
}

keldon_vector* areas_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_vector>(host, g_key);
}

// The link's time: exactly KELDON_RESDNLD_TIME_DIGITS hexadecimal digits, nothing else.
bool parse_time(std::string_view text, int64_t& out) noexcept {
    uint32_t v = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign, no "0x" and no blanks; with the fixed width nothing else fits.
    auto [at, err] = std::from_chars(text.data(), end, v, 16);
    // The width test is what makes the time text unambiguous: "5f00000" and "05f000000" are both
    // refused although they parse as numbers. Eight digits fit a uint32_t exactly, so an accepted
    // value cannot overflow, and "at != end" catches trailing characters such as in "5f00000g".
    if (text.size() != KELDON_RESDNLD_TIME_DIGITS || err != std::errc() || at != end) {
        return false;
    }
    out = v;
    return true;
}

// The link's digest against the expected lower-case one: 32 hexadecimal digits in either
// case, compared in constant time.
bool digest_matches(std::string_view given, const keldon_string* expected) noexcept {
    // Both lengths must be checked first, because the loop reads 32 bytes from each side without
    // looking for an end.
    if (given.size() != kDigestDigits || keldon_string_length(expected) != kDigestDigits) {
        return false;
    }
    const char* want = keldon_string_cstr(expected);
    unsigned diff = 0;
    for (size_t i = 0; i < kDigestDigits; ++i) {
        unsigned char c = static_cast<unsigned char>(given[i]);
        // Upper-case letters fold to lower case; anything that is no hex digit stays a mismatch.
        unsigned char folded = (c >= 'A' && c <= 'F') ? static_cast<unsigned char>(c | 0x20) : c;
        // Differences are gathered with OR and the loop has no early exit, so its duration does
        // not tell how many leading digits were right.
        diff |= static_cast<unsigned>(folded ^ static_cast<unsigned char>(want[i]));
    }
    return diff == 0;
}

// The first area whose virtual path equals the path or is a folder prefix of it.
const keldon_resdnld_area* area_for(const keldon_vector* areas, const keldon_string* path) noexcept {
    // Order matters when areas nest: with "/dl" configured before "/dl/private", a link below
    // "/dl/private" is judged with the secret and folder of "/dl".
    for (uint32_t i = 0, n = keldon_vector_count(areas); i < n; ++i) {
        auto* a = static_cast<const keldon_resdnld_area*>(keldon_vector_get(areas, i));
        int c = keldon_string_compare_string(a->virtual_path, path, KELDON_CMP_PREFIX);
        if (c == 0 || c == 1) {
            return a;
        }
    }
    return nullptr;
}

// The parts of a link after the area's virtual path.
struct link_parts {
    std::string_view digest;
    std::string_view time;
    std::string file;  // "/" and the remaining parts
};

// Splits "/D/5f000000/docs/a.pdf" into digest "D", time "5f000000" and file "/docs/a.pdf". The
// digest and time are views into the caller's path, which must outlive them; the file is a copy.
// Field contents are not checked here.
bool split_link(std::string_view rest, link_parts& out) {
    // An area at "/" takes the leading slash with its virtual path, other areas leave it in the
    // rest; skipping slashes makes both cases look alike.
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    size_t first = rest.find('/');
    if (first == std::string_view::npos) {
        return false;
    }
    size_t second = rest.find('/', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    out.digest = rest.substr(0, first);
    out.time = rest.substr(first + 1, second - first - 1);
    // Only the first two separators are used up, so deeper folders stay in the file part. For
    // "D/5f000000/" the file becomes "/", which names the area's folder and ends at the directory
    // test in serve.
    out.file.assign("/").append(rest.substr(second + 1));
    return true;
}

int respond(keldon_request* request, uint32_t status) noexcept {
    keldon_request_set_status(request, status);
    return KELDON_HOOK_HANDLED;
}

// Wall-clock time, since links carry seconds since 1970; a monotonic clock could not be compared
// with them.
int64_t now_seconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// Checks the link and sends the file. Throws std::bad_alloc.
int serve(keldon_request* request, const keldon_resdnld_area* area, std::string_view rest) {
    link_parts link;
    if (!split_link(rest, link)) {
        return respond(request, 404);
    }
    int64_t made = 0;
    if (!parse_time(link.time, made)) {
        return respond(request, 403);
    }
    std::string client;
    // The address text goes into the digest, so it has to be in the same form the link's maker
    // used. For areas without by_ip the client string stays empty and the signing ignores it.
    if (area->by_ip) {
        held<keldon_ip> ip(keldon_request_remote_address(request));
        held<keldon_string> text(keldon_string_new(request->pool, 0, ""));
        if (ip.p == nullptr || text.p == nullptr || !keldon_ip_to_string(ip.p, text.p)) {
            return respond(request, 403);  // a link bound to an address cannot be judged without one
        }
        client = keldon_string_cstr(text.p);
    }
    // The signing takes a C string and a view has no terminator, hence the copy. It keeps the
    // digits as written: "5F000000" and "5f000000" are the same time but give different digests.
    std::string time_text(link.time);
    held<keldon_string> expected(keldon_string_new(request->pool, 0, ""));
    if (expected.p == nullptr ||
        !keldon_resdnld_sign(area, link.file.c_str(), time_text.c_str(), client.c_str(), expected.p)) {
        return respond(request, 500);
    }
    // The digest is compared before the path is cleaned and the time is judged, so it covers the
    // file text as the link carries it, and a 410 is given only to a link whose digest was right.
    if (!digest_matches(link.digest, expected.p)) {
        return respond(request, 403);
    }
    held<keldon_string> cleaned(keldon_string_new(request->pool, 0, link.file.c_str()));
    if (cleaned.p == nullptr) {
        return respond(request, 500);
    }
    if (!keldon_path_normalize(cleaned.p)) {
        return respond(request, 403);
    }
    int64_t now = now_seconds();
    // Sums are made in 64 bits so that a time near the 32-bit limit plus the time-out cannot wrap.
    // With a time-out of 300 and a link made at 1000, the link is served from 700 to 1299, refused
    // with 403 before that and answered with 410 from 1300 on.
    if (made > now + static_cast<int64_t>(area->timeout)) {
        return respond(request, 403);  // dated further ahead than any link of ours can be
    }
    if (now >= made + static_cast<int64_t>(area->timeout)) {
        return respond(request, 410);
    }
    // The real path has lost its trailing slash and the cleaned path begins with one, so
    // "/srv/files" and "/docs/a.pdf" join with a single separator.
    std::string file = std::string(keldon_string_cstr(area->real_path)) + keldon_string_cstr(cleaned.p);
    if (!keldon_request_set_file_path(request, file.c_str())) {
        return KELDON_HOOK_HANDLED;  // the status says why
    }
    // file_status is read only after the mapping above succeeded, as it describes the file just
    // mapped.
    if ((request->file_status.flags & KELDON_FILEINFO_DIRECTORY) != 0) {
        return respond(request, 403);
    }
    if (keldon_response_send_file(request, nullptr) != KELDON_HOOK_HANDLED) {
        keldon_request_set_status(request, 500);
    }
    return KELDON_HOOK_HANDLED;
}

}  // namespace

int keldon_resdnld_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "resdnld",
                                       free_areas, &g_key);
}

int keldon_resdnld_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_vector* areas =
        keldon_vector_new(pool_of(host), kModuleDataFlags, sizeof(keldon_resdnld_area), free_area, nullptr);
    if (areas == nullptr) {
        return 0;
    }
    // Until the attach succeeds the vector belongs to this function, which must release it on
    // failure; afterwards the host's key frees it through free_areas.
    if (!keldon_object_set_data(host, g_key, areas)) {
        error_keeper keep;
        keldon_object_release(areas);
        return 0;
    }
    return 1;
}

keldon_vector* keldon_resdnld_areas(keldon_host* host) noexcept {
    return areas_of(host);
}

// An empty virtual path is accepted and stands for the whole site, while an empty real path or
// secret is refused. Call it during start-up only, since requests read the vector without a lock.
int keldon_resdnld_add_area(keldon_host* host, const char* virtual_path, const char* real_path,
                            const char* secret, uint32_t timeout, int32_t by_ip) noexcept {
    keldon_vector* areas = areas_of(host);
    if (areas == nullptr || virtual_path == nullptr || real_path == nullptr || secret == nullptr ||
        *real_path == '\0' || *secret == '\0') {
        return fail(EINVAL);
    }
    keldon_mempool* pool = pool_of(host);
    keldon_resdnld_area area{};
    area.virtual_path = keldon_string_new(pool, kModuleDataFlags, virtual_path);
    area.real_path = keldon_string_new(pool, kModuleDataFlags, "");
    area.secret = keldon_string_new(pool, kModuleDataFlags, secret);
    area.timeout = timeout;
    area.by_ip = by_ip != 0 ? 1 : 0;
    // The steps run in order and stop at the first failure. "/dl/" is stored as "/dl", and "/"
    // trims to nothing and is put back as "/", so the stored virtual path is not empty.
    bool ok = area.virtual_path != nullptr && area.real_path != nullptr && area.secret != nullptr &&
              keldon_string_trim_right(area.virtual_path, "/") &&
              (keldon_string_length(area.virtual_path) > 0 || keldon_string_set(area.virtual_path, "/")) &&
              keldon_make_absolute_path(real_path, area.real_path) &&
              keldon_string_trim_right(area.real_path, "/");
    // After a successful append the vector owns the strings through its element destructor; if
    // anything failed they are still held by the local struct and are released here.
    if (!ok || !keldon_vector_append(areas, &area)) {
        error_keeper keep;
        free_area(&area);
        return 0;
    }
    return 1;
}

int keldon_resdnld_sign(const keldon_resdnld_area* area, const char* file_path, const char* time_text,
                        const char* client, keldon_string* out) noexcept {
    if (area == nullptr || file_path == nullptr || time_text == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    held<keldon_string> text(keldon_string_create(keldon_string_cstr(area->secret)));
    bool ok = text.p != nullptr && keldon_string_append(text.p, file_path) &&
              keldon_string_append(text.p, time_text) &&
              (!area->by_ip || keldon_string_append(text.p, client != nullptr ? client : ""));
    return ok && keldon_string_md5_hex(out, text.p) ? 1 : 0;
}

int keldon_resdnld_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (areas_of(host) == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    return keldon::detail::configure_hooked(
        host, KELDON_HPHASE_MAPPED, KELDON_HOOK_MIDDLE, keldon_resdnld_handler, [&](bool& read) {
            return keldon::detail::conf_in_section(cursor, "areas", [&] {
                return keldon::detail::conf_each_element(cursor, "area", [&] {
                    held<keldon_string> virtual_path(keldon::detail::text_or_null(cursor, "virtual", true));
                    held<keldon_string> real_path(keldon::detail::text_or_null(cursor, "real", false));
                    held<keldon_string> secret(keldon::detail::text_or_null(cursor, "secret", false));
                    if (virtual_path.p == nullptr || real_path.p == nullptr || secret.p == nullptr) {
                        // Returning true goes on to the next area, whereas false ends the reading
                        // as an error. If all areas are skipped, read stays false and no hook is
                        // added.
                        return true;  // an incomplete area is skipped
                    }
                    uint32_t timeout = KELDON_RESDNLD_DEFAULT_TIMEOUT;
                    int32_t by_ip = 0;
                    if (!keldon_conf_get_uint(cursor, "timeout", &timeout, KELDON_RESDNLD_DEFAULT_TIMEOUT,
                                              KELDON_SEVERITY_ERROR) ||
                        !keldon_conf_get_bool(cursor, "byiplimit", &by_ip, 0, KELDON_SEVERITY_ERROR)) {
                        return false;
                    }
                    if (!keldon_resdnld_add_area(host, keldon_string_cstr(virtual_path.p),
                                                 keldon_string_cstr(real_path.p),
                                                 keldon_string_cstr(secret.p), timeout, by_ip)) {
                        return false;
                    }
                    read = true;
                    return true;
                });
            });
        });
}

int keldon_resdnld_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_vector* areas = areas_of(keldon_request_host(request));
    if (areas == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // The whole path: a link's parts are no PATH_INFO of anything under the document root.
    held<keldon_string> path(keldon_request_decoded_path(request));
    const keldon_resdnld_area* area = path.p != nullptr ? area_for(areas, path.p) : nullptr;
    if (area == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    std::string_view whole(keldon_string_cstr(path.p), keldon_string_length(path.p));
    // The clamp keeps substr from throwing std::out_of_range, which the handler below does not
    // catch and which would end the process in a noexcept function.
    std::string_view rest =
        whole.substr(std::min<size_t>(whole.size(), keldon_string_length(area->virtual_path)));
    try {
        return serve(request, area, rest);
    } catch (const std::bad_alloc&) {
        return respond(request, 500);
    }
}

extern const keldon_module_def keldon_resdnld_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "resdnld",
    .init = keldon_resdnld_conf_create,
    .install = keldon_resdnld_install,
    .section = "resdnld",
    .configure = keldon_resdnld_configure,
};
