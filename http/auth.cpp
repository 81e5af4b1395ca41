/*
 * Carries HTTP authentication for a request: it writes the 401 challenge, takes the Authorization
 * header apart, decodes Basic credentials, compares secrets and keeps the accepted login on the
 * request. A Basic check runs from the header split through the alphabet test to the base64
 * decoder, and the caller gets the decoded text whole, without a split into user and password.
 * Storing the login is a separate step that verifies nothing, so the caller must have compared the
 * secret first. Temporary strings come from the request's pool.
 */
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/body.h"
#include "http/detail/body.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::fail;
using std::string_view;

namespace {

using scratch = keldon::detail::scratch_string;

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

bool is_base64_digit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The padded standard alphabet only: the lenient decoder would skip anything else and
// turn garbage into some login.
bool is_base64(string_view text) noexcept {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    size_t pad = 0;
    // At most two '=' count as padding, and the length of at least 4 keeps the index in range.
    // "Zg==" gives pad 2 and leaves "Zg" to check; "====" also gives pad 2, but its first two '='
    // then fail as digits.
    while (pad < 2 && text[text.size() - 1 - pad] == '=') {
        pad++;
    }
    for (size_t i = 0; i < text.size() - pad; ++i) {
        if (!is_base64_digit(text[i])) {
            return false;
        }
    }
    return true;
}

// The realm as a quoted string: '"' and '\' take a backslash, so that the realm cannot
// end the string early.
bool append_quoted(keldon_string* out, const keldon_string* latin1) noexcept {
    const char* p = keldon_string_cstr(latin1);
    uint64_t n = keldon_string_length(latin1);
    if (!keldon_string_append(out, "\"")) {
        return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
        // A realm of a"b goes out as "a\"b".
        if ((p[i] == '"' || p[i] == '\\') && !keldon_string_append(out, "\\")) {
            return false;
        }
        if (!keldon_string_append_bytes(out, p + i, 1)) {
            return false;
        }
    }
    return keldon_string_append(out, "\"") != 0;
}

}  // namespace

int keldon_request_auth_challenge(keldon_request* request, const char* realm) noexcept {
    if (request == nullptr || realm == nullptr) {
        return fail(EINVAL);
    }
    scratch latin1(request->pool), value(request->pool);
    if (latin1.get() == nullptr || value.get() == nullptr) {
        return 0;
    }
    if (!keldon_string_append_utf8_as_latin1(latin1.get(), realm, std::strlen(realm), 0, '?')) {
        return 0;
    }
    // The status is set last, so a failure while building the header leaves the request without a
    // 401 that lacks its challenge.
    if (!keldon_string_append(value.get(), "Basic Realm=") || !append_quoted(value.get(), latin1.get()) ||
        !keldon_response_set_always_header(request, "WWW-Authenticate", keldon_string_cstr(value.get()))) {
        return 0;
    }
    return keldon_request_set_status(request, 401);
}

int keldon_request_auth_credentials(keldon_request* request, keldon_string* scheme,
                                    keldon_string* credentials) noexcept {
    if (request == nullptr || scheme == nullptr || credentials == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* header = nullptr;
    {
        // A request without the header is ordinary, so the failed lookup must not replace the
        // caller's last error.
        keldon::detail::error_keeper keep;
        header = keldon_strmap_get_raw(request->headers, "Authorization");
    }
    // Success with both outputs untouched. keldon_request_auth_basic passes fresh strings, so it
    // then sees an empty scheme and answers ENOENT.
    if (header == nullptr) {
        return 1;
    }
    keldon_string_clear(scheme);
    keldon_string_clear(credentials);
    string_view v(keldon_string_cstr(header), keldon_string_length(header));
    size_t start = 0;
    while (start < v.size() && is_blank(v[start])) {
        start++;
    }
    size_t end = start;
    while (end < v.size() && !is_blank(v[end])) {
        // A backslash keeps the byte after it in the token, itself included.
        end += (v[end] == '\\' && end + 1 < v.size()) ? 2 : 1;
    }
    // For "Basic  Zm9v" with two blanks, start is 0, end 5 and rest 7. Blanks after the
    // credentials stay part of them.
    size_t rest = end;
    while (rest < v.size() && is_blank(v[rest])) {
        rest++;
    }
    bool ok = keldon_string_append_bytes(scheme, v.data() + start, end - start) &&
              keldon_string_append_bytes(credentials, v.data() + rest, v.size() - rest);
    return ok ? 1 : 0;
}

int keldon_request_auth_basic(keldon_request* request, keldon_string* presented) noexcept {
    if (request == nullptr || presented == nullptr) {
        return fail(EINVAL);
    }
    scratch scheme(request->pool), credentials(request->pool);
    if (scheme.get() == nullptr || credentials.get() == nullptr ||
        !keldon_request_auth_credentials(request, scheme.get(), credentials.get())) {
        return 0;
    }
    keldon_string_clear(presented);
    // The scheme matches in any case. A missing header, another scheme and empty credentials all
    // give ENOENT, while EBADMSG means Basic credentials that are not strict base64.
    if (strcasecmp(keldon_string_cstr(scheme.get()), "basic") != 0 ||
        keldon_string_length(credentials.get()) == 0) {
        return fail(ENOENT);
    }
    if (!is_base64(
            string_view(keldon_string_cstr(credentials.get()), keldon_string_length(credentials.get())))) {
        return fail(EBADMSG);
    }
    return keldon_string_base64_decode(presented, credentials.get());
}

int keldon_auth_secret_equal(const void* presented, uint64_t n, const void* expected,
                             uint64_t expected_n) noexcept {
    if ((presented == nullptr && n > 0) || (expected == nullptr && expected_n > 0)) {
        return 0;
    }
    const auto* a = static_cast<const unsigned char*>(presented);
    const auto* b = static_cast<const unsigned char*>(expected);
    // Every byte of the expected text is looked at, whatever differs first.
    unsigned diff = n == expected_n ? 0u : 1u;
    for (uint64_t i = 0; i < expected_n; ++i) {
        // Past the presented text a zero stands in, so a[i] is never read beyond n. The length
        // difference seeded into diff is still needed: "ab" against "ab" plus a NUL byte would
        // otherwise compare equal, as would "abcd" against "abc".
        unsigned x = i < n ? a[i] : 0u;
        diff |= x ^ b[i];
    }
    return diff == 0 ? 1 : 0;
}

int keldon_request_set_auth(keldon_request* request, const char* type, const char* user) noexcept {
    if (request == nullptr || type == nullptr || user == nullptr) {
        return fail(EINVAL);
    }
    // The user is converted before either field changes, so a failed conversion leaves the earlier
    // login in place.
    scratch latin1(request->pool);
    if (latin1.get() == nullptr ||
        !keldon_string_append_utf8_as_latin1(latin1.get(), user, std::strlen(user), 0, '?')) {
        return 0;
    }
    return keldon_string_set(request->auth_type, type) &&
           keldon_string_copy(request->auth_user, latin1.get());
}

keldon_string* keldon_request_auth_user(keldon_request* request) noexcept {
    if (request == nullptr) {
        return keldon::detail::fail_null<keldon_string>(EINVAL);
    }
    // Null with error 0 means nobody is logged in, which lets callers tell it from a failure.
    // Otherwise the caller receives a reference of its own and must release it.
    if (keldon_string_length(request->auth_user) == 0) {
        keldon_error_set(0);
        return nullptr;
    }
    return keldon_object_retain(request->auth_user) ? request->auth_user : nullptr;
}
