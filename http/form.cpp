/*
 * Gathers URL-encoded form bodies and turns name=value text into entries of a string map. Reading
 * and parsing are separate steps, which keldon_request_read_params joins: it parses the query,
 * collects the body in a scratch string, then parses that into the same list. The calls return 1
 * or 0, and a failure does not take back text or pairs added before it.
 */
#include <strings.h>

#include <cerrno>
#include <string_view>

#include "http/body.h"
#include "http/detail/body.h"
#include "http/request.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/form.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::fail;
using std::string_view;

namespace {

constexpr uint64_t kFormPiece = 512;

using scratch = keldon::detail::scratch_string;

// Clearing first lets one string serve pair after pair; text must not point into s itself.
bool set_decoded(keldon_string* s, string_view text) noexcept {
    keldon_string_clear(s);
    return keldon_string_append_bytes(s, text.data(), text.size()) && keldon_string_url_decode_form(s);
}

}  // namespace

// Appends to string without clearing it. A body of another content type is left unread and still
// gives 1, so success does not mean that anything was appended. A max of 0 selects the default
// bound.
int keldon_request_read_form(keldon_request* request, keldon_string* string, uint64_t max) noexcept {
    if (request == nullptr || string == nullptr) {
        return fail(EINVAL);
    }
    keldon_request* r = request;
    if (!keldon::detail::request_header_is(r, "Content-Type", "application/x-www-form-urlencoded")) {
        return 1;
    }
    // A form is held whole in memory: never more than its bound, checked before a byte
    // is read.
    uint64_t bound = max != 0 ? max : KELDON_FORM_DEFAULT_MAX;
    if (r->content_length > bound) {
        return fail(E2BIG);
    }
    char piece[kFormPiece];
    // A body without a length (an HTTP/2 stream ended by its last frame) is bounded as it
    // comes.
    uint64_t taken = 0;
    for (;;) {
        int64_t n = keldon_request_read(r, piece, sizeof piece);
        if (n < 0) {
            return 0;
        }
        if (n == 0) {
            return 1;
        }
        taken += static_cast<uint64_t>(n);
        // Checked before the append, so at most bound bytes reach string. With a bound of 1000 and
        // two full pieces, taken goes 512, then 1024: the second piece is refused with E2BIG while
        // the first stays in string.
        if (taken > bound) {
            return fail(E2BIG);
        }
        for (int64_t i = 0; i < n; ++i) {
            // Only raw NUL bytes are replaced here; an escaped %00 passes through as three
            // ordinary characters.
            if (piece[i] == '\0') {
                piece[i] = ' ';
            }
        }
        if (!keldon_string_append_bytes(string, piece, static_cast<uint64_t>(n))) {
            return 0;
        }
    }
}

int keldon_form_parse(keldon_strmap* list, const keldon_string* text, int decode) noexcept {
    if (list == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    if (!decode) {
        // The slices lie inside text with no NUL of their own, hence the explicit lengths.
        bool ok = keldon::detail::form_pairs(
            string_view(keldon_string_cstr(text), keldon_string_length(text)),
            [&](string_view n, string_view v) {
                return keldon_strmap_add_bytes(list, n.data(), n.size(), v.data(), v.size()) != 0;
            });
        return ok ? 1 : 0;
    }
    scratch name(text->pool), value(text->pool);
    if (name.get() == nullptr || value.get() == nullptr) {
        return 0;
    }
    // Decoding follows the split, so in "a=b%26c" the escaped & ends up inside the value "b&c"
    // instead of starting a new pair.
    bool ok = keldon::detail::form_pairs(
        string_view(keldon_string_cstr(text), keldon_string_length(text)), [&](string_view n, string_view v) {
            return set_decoded(name.get(), n) && set_decoded(value.get(), v) &&
                   keldon_strmap_add_bytes(list, keldon_string_cstr(name.get()),
                                           keldon_string_length(name.get()), keldon_string_cstr(value.get()),
                                           keldon_string_length(value.get()));
        });
    return ok ? 1 : 0;
}

int keldon_form_parse_decoded(keldon_strmap* list, const keldon_string* text) noexcept {
    return keldon_form_parse(list, text, 1);
}

int keldon_request_read_params(keldon_request* request, keldon_strmap* list, uint32_t reserved,
                               uint64_t max) noexcept {
    (void)reserved;
    if (request == nullptr || list == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_form_parse(list, request->query, 1)) {
        return 0;
    }
    scratch body(request->pool);
    if (body.get() == nullptr) {
        return 0;
    }
    // For a body of another type the scratch string stays empty, and the second parse runs over
    // empty text.
    return keldon_request_read_form(request, body.get(), max) && keldon_form_parse(list, body.get(), 1);
}
