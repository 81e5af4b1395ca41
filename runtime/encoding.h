// Encoders and decoders over keldon_string (base64, URL percent-encoding, HTML and shell
// escaping, backslash unescaping, MD5 in hexadecimal) and the conversions between UTF-8,
// UTF-16, UTF-32 and Latin-1 with their validity checks.
//
// String routines append to (or rewrite) their first argument under the string growth
// rule and return 1/0 with the thread's last error; a null first argument is EINVAL, and
// so is a string given as its own source. UTF-16 text in a string is 16-bit units in the
// machine's byte order; its length counts bytes including the terminating zero unit.
//
// Well-formed UTF-8 here: a byte below 0x80; 0xC2-0xDF plus one continuation byte;
// 0xE0-0xEF plus two; 0xF0-0xF4 plus three; continuation bytes 0x80-0xBF, except that
// the first one is at least 0xA0 after 0xE0, at least 0x90 after 0xF0 and at most 0x8F
// after 0xF4. Encoded surrogates (0xED 0xA0..) are well-formed; strict mode rejects them
// where a routine says so.
#pragma once

#include <cstdint>

struct keldon_string;

// Converter results.
inline constexpr int KELDON_CONV_OK = 1;                // all input converted
inline constexpr int KELDON_CONV_SOURCE_EXHAUSTED = 2;  // the last sequence is cut off by the end
inline constexpr int KELDON_CONV_ILLEGAL = 3;           // an ill-formed or (strict) refused value
inline constexpr int KELDON_CONV_TARGET_EXHAUSTED = 4;  // the output area is full
inline constexpr int KELDON_CONV_UNREPRESENTABLE = 5;   // Latin-1 without a substitute

// Bit of the string routines' flags that selects strict mode.
inline constexpr uint32_t KELDON_UTF_STRICT = 64;

// ---- base64 ---------------------------------------------------------------------------

// Appends the base64 form of count bytes, "+/" or with url_safe "-_", with "=" padding
// when pad is set, no line breaks. whole_groups only selects the loop used for a
// string's own text and never changes the output. Null bytes or count 0: nothing, 1.
int keldon_string_base64_encode(keldon_string* s, const void* bytes, uint64_t count, int pad, int url_safe,
                                int whole_groups) noexcept;
// The padded standard form of the other's bytes. Null other: nothing, 1.
int keldon_string_base64_encode_string(keldon_string* s, const keldon_string* other) noexcept;
// Appends the bytes decoded from the other's text. Bytes outside the standard alphabet
// ("=", "-", "_", blanks, 0x80 and up) are skipped; a trailing group of two or three
// characters gives one or two bytes, a lone character none. Null or empty other: 1.
int keldon_string_base64_decode(keldon_string* s, const keldon_string* other) noexcept;

// ---- URL ------------------------------------------------------------------------------

// Appends the other's bytes with every byte outside A-Z a-z 0-9 ! ' ( ) * - . / _ ~
// written as "%XX" (upper-case hex). Null other: nothing, 1.
int keldon_string_url_encode(keldon_string* s, const keldon_string* other) noexcept;
// Decodes "%XX" (either case) in place, "+" as a space with plus_as_space. A "%" without
// two hex digits, or an escape giving the byte 0, fails with ERANGE: the length is left
// as it was and the contents are partly decoded, not to be used. Null or empty: 1.
int keldon_string_url_decode_ex(keldon_string* s, int plus_as_space) noexcept;
// "+" kept.
int keldon_string_url_decode(keldon_string* s) noexcept;
// "+" read as a space.
int keldon_string_url_decode_form(keldon_string* s) noexcept;

// ---- escaping -------------------------------------------------------------------------

// Appends the other's text with & < > " ' as &amp; &lt; &gt; &quot; &#39; (every
// occurrence, a backslash protects nothing). Null other: nothing, 1.
int keldon_string_html_escape(keldon_string* s, const keldon_string* other) noexcept;
// Appends the other's text with a backslash before each space " & ' ( ) * ? \ and |.
// Null other: nothing, 1.
int keldon_string_shell_escape(keldon_string* s, const keldon_string* other) noexcept;
// In place, removes each backslash and keeps the byte after it. A backslash as the last
// byte fails with ERANGE (contents then not usable). Null string: 1.
int keldon_string_unescape(keldon_string* s) noexcept;

// Appends the MD5 digest of the other's bytes (no bytes for a null other) as 32
// lower-case hex digits.
int keldon_string_md5_hex(keldon_string* s, const keldon_string* other) noexcept;

// ---- character sets -------------------------------------------------------------------

// Appends UTF-8 text as Latin-1: code points up to 255 as their byte, higher ones as the
// substitute (0: refused). Zero bytes at the end of the result are not counted. Any
// converter result but OK fails with ERANGE, the length unchanged and a zero byte
// written at the old end. Null bytes: nothing, 1.
int keldon_string_append_utf8_as_latin1(keldon_string* s, const void* bytes, uint64_t count, uint32_t flags,
                                        uint8_t substitute) noexcept;
// Appends Latin-1 bytes as UTF-8. Null bytes: nothing, 1.
int keldon_string_append_latin1(keldon_string* s, const void* bytes, uint64_t count) noexcept;
// Appends UTF-8 text to UTF-16 text, then a zero unit; the length runs to the end of that
// unit. Strict mode (flag 64) refuses surrogates and code points above U+FFFF; lenient
// mode keeps surrogates and writes the others as a space. A cut-off sequence fails with
// ENOENT, an illegal one with ERANGE (ENOSPC cannot happen), each after writing a zero
// unit where the output stopped, the length unchanged. Null bytes: nothing, 1.
int keldon_wstring_append_utf8(keldon_string* s, const void* bytes, uint64_t count, uint32_t flags) noexcept;
int keldon_wstring_append_utf8_string(keldon_string* s, const keldon_string* other, uint32_t flags) noexcept;
// Appends UTF-16 units (byte_count bytes; an odd count leaves a cut-off unit) as UTF-8.
// Zero bytes at the end of the result are not counted. Failures as for
// keldon_string_append_utf8_as_latin1 (ERANGE). Null data: nothing, 1.
int keldon_string_append_utf16(keldon_string* s, const void* data, uint64_t byte_count,
                               uint32_t flags) noexcept;
int keldon_string_append_utf16_string(keldon_string* s, const keldon_string* other, uint32_t flags) noexcept;

// 1 when the whole text is well-formed UTF-8 (strict with flag 64); a null string or one
// without data is valid. Sets no error.
int keldon_string_is_utf8(const keldon_string* s, uint32_t flags) noexcept;
// Characters of valid UTF-8 text, -1 when it is not valid, 0 for a null or empty string.
int64_t keldon_string_utf8_length(const keldon_string* s) noexcept;

// ---- converters -----------------------------------------------------------------------
//
// Each converts from *src up to src_end into the area from *dst to dst_end and returns a
// KELDON_CONV_* result; on return both cursors show how far the conversion got. On
// SOURCE_EXHAUSTED, ILLEGAL and TARGET_EXHAUSTED the source cursor rests at the start of the
// sequence (UTF-8 lead byte, UTF-16 unit, UTF-32 value) that could not be converted.
// strict is 1 or 0. Null cursors, or a null position with a non-null end, give
// KELDON_CONV_ILLEGAL with EINVAL.

// Code points up to U+FFFF as one unit; surrogates illegal when strict, kept when not;
// above U+FFFF illegal when strict, a space (0x20) when not.
int keldon_utf8_to_utf16(const uint8_t** src, const uint8_t* src_end, uint16_t** dst, uint16_t* dst_end,
                         int strict) noexcept;
// Every well-formed sequence as its value.
int keldon_utf8_to_utf32(const uint8_t** src, const uint8_t* src_end, uint32_t** dst,
                         uint32_t* dst_end) noexcept;
// Values below 256 as their byte, others the substitute; with substitute 0 the
// conversion stops after such a sequence with KELDON_CONV_UNREPRESENTABLE. strict is
// ignored.
int keldon_utf8_to_latin1(const uint8_t** src, const uint8_t* src_end, uint8_t** dst, uint8_t* dst_end,
                          int strict, uint8_t substitute) noexcept;
// A high surrogate and a low one make one code point; other surrogates are illegal when
// strict and encoded as their own value when not; a high surrogate as the last unit is
// encoded as its own value in both modes.
int keldon_utf16_to_utf8(const uint16_t** src, const uint16_t* src_end, uint8_t** dst, uint8_t* dst_end,
                         int strict) noexcept;
int keldon_utf16_to_utf32(const uint16_t** src, const uint16_t* src_end, uint32_t** dst, uint32_t* dst_end,
                          int strict) noexcept;
// Surrogate values illegal when strict (the conversion stops there), kept when not;
// values above U+FFFF a space when not strict, and when strict skipped with the
// conversion going on to end with KELDON_CONV_ILLEGAL.
int keldon_utf32_to_utf16(const uint32_t** src, const uint32_t* src_end, uint16_t** dst, uint16_t* dst_end,
                          int strict) noexcept;
// Surrogate values illegal when strict; values below 0x200000 in 1 to 4 bytes by size,
// larger ones as one space byte.
int keldon_utf32_to_utf8(const uint32_t** src, const uint32_t* src_end, uint8_t** dst, uint8_t* dst_end,
                         int strict) noexcept;

// ---- checks ---------------------------------------------------------------------------

// 1 when the sequence the lead byte at start announces fits before end and is
// well-formed; 0 otherwise (also for null or empty input).
int keldon_utf8_is_legal(const uint8_t* start, const uint8_t* end) noexcept;
// KELDON_CONV_OK when the whole range is well-formed (strict: also no surrogate and no
// code point above U+FFFF), SOURCE_EXHAUSTED when the last sequence is cut off, ILLEGAL
// otherwise.
int keldon_utf8_validate(const uint8_t* start, const uint8_t* end, int strict) noexcept;
// As keldon_utf8_validate without strict mode; *count receives the complete
// well-formed sequences before the point where it stopped.
int keldon_utf8_count(const uint8_t* start, const uint8_t* end, uint64_t* count) noexcept;
