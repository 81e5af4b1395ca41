// Fuzz entry for the request-URI split and the text codecs it rests on: URL and base64
// round trips, UTF-8 checks and the UTF-8/UTF-16 converters over arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/context.h"
#include "runtime/encoding.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/text.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct str {
    keldon_string* s = keldon_string_create(nullptr);
    ~str() { keldon_object_release(s); }
};

bool same(const keldon_string* a, const uint8_t* b, size_t n) {
    return keldon_string_length(a) == n && (n == 0 || std::memcmp(keldon_string_cstr(a), b, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int context = keldon_thread_context_ensure();
    (void)context;
    str in, path, query, a, b;
    check(keldon_string_append_bytes(in.s, data, size) == 1);

    if (keldon_uri_split(in.s, path.s, query.s) == 1) {
        const char* p = keldon_string_cstr(path.s);
        check(p[0] == '/' && keldon_string_is_utf8(path.s, 0) == 1);
        check(std::memchr(p, 0, keldon_string_length(path.s)) == nullptr);
    }

    // URL encoding round trip (an escaped zero byte is refused on the way back).
    check(keldon_string_url_encode(a.s, in.s) == 1);
    if (std::memchr(data, 0, size) == nullptr) {
        check(keldon_string_url_decode(a.s) == 1 && same(a.s, data, size));
    }

    // base64 round trip.
    check(keldon_string_base64_encode(b.s, data, size, 1, 0, 0) == 1);
    str decoded;
    check(keldon_string_base64_decode(decoded.s, b.s) == 1 && same(decoded.s, data, size));

    // UTF-8 to UTF-16 within the area, and back when it was valid.
    std::unique_ptr<uint16_t[]> units(new uint16_t[size + 1]);
    const uint8_t* src = data;
    uint16_t* dst = units.get();
    int r = keldon_utf8_to_utf16(&src, data + size, &dst, units.get() + size, 0);
    check(src >= data && src <= data + size && dst >= units.get() && dst <= units.get() + size);
    int valid = keldon_utf8_validate(data, data + size, 0);
    check((r == KELDON_CONV_OK) == (valid == KELDON_CONV_OK));
    uint64_t count = 0;
    check(keldon_utf8_count(data, data + size, &count) == valid);
    check(count == static_cast<uint64_t>(dst - units.get()));

    std::unique_ptr<uint8_t[]> back(new uint8_t[3 * size + 1]);
    const uint16_t* usrc = units.get();
    uint8_t* bdst = back.get();
    int r8 = keldon_utf16_to_utf8(&usrc, dst, &bdst, back.get() + 3 * size, 0);
    check(r8 == KELDON_CONV_OK && usrc == dst);

    str latin;
    keldon_string_append_utf8_as_latin1(latin.s, data, size, 0, '?');
    str wide;
    keldon_wstring_append_utf8(wide.s, data, size, KELDON_UTF_STRICT);
    str narrow;
    keldon_string_append_utf16(narrow.s, data, size, 0);
    return 0;
}
