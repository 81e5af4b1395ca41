/*
 * Converts host names in two directions with two different decoders of effort: towards ASCII the
 * whole name becomes code points, is prepared in one piece and only then cut into labels for
 * libwind to encode; towards Unicode each label goes through the local Punycode decoder and
 * libwind writes the UTF-8. The ASCII result is gathered in a local string and reaches the
 * caller's string in one append, while the Unicode direction writes label by label. Vectors and
 * strings may throw, so both public conversions catch everything and return 0.
 */
#include "server/idn.h"

// libwind's header has no C++ linkage block of its own.
extern "C" {
#include <wind.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

// RFC 3492 section 5.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTmin = 1;
constexpr uint32_t kTmax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr char kDelimiter = '-';
// The decoder's overflow tests divide this limit instead of multiplying first, so unsigned
// arithmetic cannot wrap before it is checked.
constexpr uint32_t kMaxInt = UINT32_MAX;

constexpr uint32_t kIdeographicFullStop = 0x3002;

// Nameprep's normalisation can turn one code point into many (up to 18 for U+FDFA), so a
// room of twice the input is tried first and widened when libwind reports an overrun.
constexpr size_t kMaxGrowth = 64;

// Letters of either case give 0 to 25 and the digits 26 to 35, so 'k' is 10 and '9' is 35. Any
// other byte gives kBase, which the caller rejects as not a digit.
uint32_t decode_digit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0' + 26;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    return kBase;
}

bool upper(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z';
}

// Computes the bias for the next delta from the size of the last one. The loop shrinks delta to at
// most 455, so the final multiplication by 36 stays small. For a first delta of 745 with 6 points:
// 745 / 700 is 1, 1 / 6 adds 0, and 36 * 1 / 39 gives a bias of 0.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) noexcept {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

bool prepare(const std::vector<uint32_t>& in, std::vector<uint32_t>* out) {
    size_t least = std::max<size_t>(in.size(), 1);
    // One code point is tried with rooms of 2, 4, 8 and so on up to 64. An empty input counts as
    // one, otherwise the room would be 0 and doubling would never end the loop.
    for (size_t room = least * 2; room <= least * kMaxGrowth; room *= 2) {
        out->assign(room, 0);
        size_t n = room;
        int r = wind_stringprep(in.data(), in.size(), out->data(), &n, WIND_PROFILE_NAME);
        if (r == 0) {
            out->resize(n);
            return true;
        }
        // Only an overrun can be cured by more room; any other result is a verdict on the name and
        // ends the attempt.
        if (r != WIND_ERR_OVERRUN) {
            return false;
        }
    }
    return false;
}

// An all-ASCII label, the empty one included, is copied as it stands; one code point of 128 or
// more sends the whole label to libwind.
bool append_label(std::string* ascii, const uint32_t* label, size_t n) {
    bool plain = true;
    for (size_t i = 0; i < n; ++i) {
        plain = plain && label[i] < 128;
    }
    if (plain) {
        for (size_t i = 0; i < n; ++i) {
            *ascii += static_cast<char>(label[i]);
        }
        return true;
    }
    char buf[KELDON_IDN_MAX_ASCII];
    size_t len = sizeof buf;
    if (wind_punycode_label_toascii(label, n, buf, &len) != 0) {
        return false;
    }
    ascii->append(buf, len);
    return true;
}

bool to_ascii(const char* name, std::string* ascii) {
    size_t count = 0;
    if (wind_utf8ucs4_length(name, &count) != 0) {
        return false;
    }
    std::vector<uint32_t> points(count);
    if (count > 0 && wind_utf8ucs4(name, points.data(), &count) != 0) {
        return false;
    }
    // The conversion reports through count how many code points it wrote, and only those may go on
    // to preparation.
    points.resize(count);
    std::vector<uint32_t> prepared;
    if (!prepare(points, &prepared)) {
        return false;
    }
    size_t start = 0;
    // The index runs one past the last code point so that the final label is flushed without a
    // separator. "a.b" flushes at 1 and 3; "a." flushes "a", then an empty label, and so keeps its
    // trailing dot.
    for (size_t i = 0; i <= prepared.size(); ++i) {
        bool end = i == prepared.size();
        // Splitting comes after preparation because normalisation itself can produce separators:
        // the fullwidth full stop U+FF0E becomes "." and the halfwidth U+FF61 becomes U+3002.
        if (!end && prepared[i] != '.' && prepared[i] != kIdeographicFullStop) {
            continue;
        }
        if (!append_label(ascii, prepared.data() + start, i - start)) {
            return false;
        }
        if (!end) {
            *ascii += '.';
        }
        // The 1 stands for the terminator, so at most 1023 characters pass. Checking after each
        // label also stops a long name early.
        if (ascii->size() + 1 > KELDON_IDN_MAX_ASCII) {
            return false;
        }
        start = i + 1;
    }
    return true;
}

bool append_decoded(keldon_string* out, std::string_view puny) {
    // Each decoded code point uses up at least one input character, so a room equal to the input
    // length is always enough.
    std::vector<uint32_t> points(puny.size());
    uint32_t n = static_cast<uint32_t>(points.size());
    if (keldon_punycode_decode(static_cast<uint32_t>(puny.size()), puny.data(), &n, points.data(), nullptr) !=
        KELDON_PUNYCODE_SUCCESS) {
        return false;
    }
    // A label that is just "xn--" decodes to nothing and adds nothing.
    if (n == 0) {
        return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (points[i] >= 0xD800 && points[i] <= 0xDFFF) {
            return false;  // libwind would write it, but no UTF-8 text may hold a surrogate
        }
    }
    // libwind's length routine cannot be relied on; four bytes a code point and the
    // terminator always suffice.
    std::string utf8(size_t{n} * 4 + 2, '\0');
    size_t room = utf8.size();
    if (wind_ucs4utf8(points.data(), n, utf8.data(), &room) != 0) {
        return false;  // a code point beyond U+10FFFF
    }
    return keldon_string_append_bytes(out, utf8.data(), room) != 0;
}

}  // namespace

int keldon_idn_to_ascii(keldon_string* out, const char* name) noexcept {
    if (out == nullptr || name == nullptr) {
        return 0;
    }
    // The append may change the thread's last error; the saved value is put back after it whether
    // it succeeded or not, and the result alone tells the caller.
    int32_t saved = keldon_error_get();
    try {
        std::string ascii;
        if (!to_ascii(name, &ascii)) {
            return 0;
        }
        int ok = keldon_string_append_bytes(out, ascii.data(), ascii.size());
        keldon_error_set(saved);
        return ok;
    } catch (...) {
        return 0;
    }
}

int keldon_punycode_decode(uint32_t input_length, const char* input, uint32_t* output_length,
                           uint32_t* output, unsigned char* case_flags) noexcept {
    if ((input == nullptr && input_length > 0) || output_length == nullptr ||
        (output == nullptr && *output_length > 0)) {
        return KELDON_PUNYCODE_BAD_INPUT;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(input);
    uint32_t max_out = *output_length;
    uint32_t b = 0;
    // Finds the last delimiter, since earlier hyphens belong to the literal part. In "bcher-kva" b
    // is 5: "bcher" is copied and "kva" holds the insertions. Without a delimiter b stays 0 and
    // the whole input is digits.
    for (uint32_t j = 0; j < input_length; ++j) {
        if (in[j] == kDelimiter) {
            b = j;
        }
    }
    if (b > max_out) {
        return KELDON_PUNYCODE_BIG_OUTPUT;
    }
    uint32_t out = 0;
    for (; out < b; ++out) {
        if (in[out] >= 0x80) {
            return KELDON_PUNYCODE_BAD_INPUT;
        }
        if (case_flags != nullptr) {
            case_flags[out] = upper(in[out]);
        }
        output[out] = in[out];
    }
    uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    // Each round reads one variable-length number and inserts one code point. A delimiter at index
    // 0 also leaves b at 0, so it is read as a digit and refused as bad input.
    for (uint32_t pos = b > 0 ? b + 1 : 0; pos < input_length; ++out) {
        uint32_t oldi = i, w = 1;
        for (uint32_t k = kBase;; k += kBase) {
            // The input ended inside a number, whose last digit must be below its threshold.
            if (pos >= input_length) {
                return KELDON_PUNYCODE_BAD_INPUT;
            }
            uint32_t digit = decode_digit(in[pos++]);
            if (digit >= kBase) {
                return KELDON_PUNYCODE_BAD_INPUT;
            }
            if (digit > (kMaxInt - i) / w) {
                return KELDON_PUNYCODE_OVERFLOW;
            }
            i += digit * w;
            // The threshold is k - bias held between 1 and 26; a digit below it ends the number.
            // For "kva" with bias 72 the thresholds are 1, 1 and 26, so i grows to 10, then to 10
            // + 21 * 35 = 745, and the 'a' (0) ends it.
            uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
            if (digit < t) {
                break;
            }
            if (w > kMaxInt / (kBase - t)) {
                return KELDON_PUNYCODE_OVERFLOW;
            }
            w *= kBase - t;
        }
        // Must run before i is reduced below, because it needs the full distance travelled since
        // the previous insertion.
        bias = adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > kMaxInt - n) {
            return KELDON_PUNYCODE_OVERFLOW;
        }
        // The quotient advances the code point and the remainder is the insertion place. With 745
        // and five characters already out, 745 / 6 = 124 makes n 252 (U+00FC) and 745 % 6 = 1 puts
        // it after the "b", giving "bücher".
        n += i / (out + 1);
        i %= out + 1;
        if (out >= max_out) {
            return KELDON_PUNYCODE_BIG_OUTPUT;
        }
        if (case_flags != nullptr) {
            std::memmove(case_flags + i + 1, case_flags + i, out - i);
            // The letter case of the number's last digit carries the flag for the inserted code
            // point. The flags shift along with the output so both stay aligned.
            case_flags[i] = upper(in[pos - 1]);
        }
        std::memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        // Stepping past the inserted code point makes the next number count from the place after
        // it.
        output[i++] = n;
    }
    *output_length = out;
    return KELDON_PUNYCODE_SUCCESS;
}

int keldon_idn_to_unicode(keldon_string* out, const keldon_string* name) noexcept {
    if (out == nullptr || name == nullptr) {
        return 0;
    }
    int32_t saved = keldon_error_get();
    try {
        std::string_view all(keldon_string_cstr(name), keldon_string_length(name));
        size_t start = 0;
        // The loop ends only after a label without a following dot, so an empty name is one empty
        // label and empty labels between dots are kept.
        for (bool first = true;; first = false) {
            size_t dot = all.find('.', start);
            std::string_view part = all.substr(start, dot == std::string_view::npos ? all.npos : dot - start);
            if (!first && !keldon_string_append(out, ".")) {
                return 0;
            }
            if (part.substr(0, 4) == "xn--") {
                if (!append_decoded(out, part.substr(4))) {
                    keldon_error_set(saved);
                    return 0;
                }
            } else if (!keldon_string_append_bytes(out, part.data(), part.size())) {
                return 0;
            }
            if (dot == std::string_view::npos) {
                break;
            }
            start = dot + 1;
        }
        keldon_error_set(saved);
        return 1;
    } catch (...) {
        return 0;
    }
}
