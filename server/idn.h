// International host names: the ASCII form (each non-ASCII label as "xn--" and its
// Punycode) in which the server compares and serves names, and back to Unicode for
// display. The conversion to ASCII prepares names with the nameprep profile of
// stringprep (case mapping, normalisation, prohibited characters, bidirectional check).
//
// No routine here sets the last error: a failure is a 0 result; callers report
// "Invalid host name" where the name came from the configuration. Thread-safe.
#pragma once

#include <cstdint>

struct keldon_string;

// Results of keldon_punycode_decode.
inline constexpr int KELDON_PUNYCODE_SUCCESS = 0;
inline constexpr int KELDON_PUNYCODE_BAD_INPUT = 1;
inline constexpr int KELDON_PUNYCODE_BIG_OUTPUT = 2;
inline constexpr int KELDON_PUNYCODE_OVERFLOW = 3;

// The ASCII form of a whole ASCII form must fit, with its terminator, in this many bytes.
inline constexpr uint32_t KELDON_IDN_MAX_ASCII = 1024;

// Appends the ASCII form of the UTF-8 name: labels split at "." and U+3002 (both become
// "."), an ASCII label copied, any other Punycode-encoded behind "xn--". An empty name
// gives an empty result and 1. 0 with nothing appended: invalid UTF-8, a name the
// profile refuses, a label that cannot be encoded, an ASCII form of 1024 bytes or more,
// a null argument, or a failed append.
int keldon_idn_to_ascii(keldon_string* out, const char* name) noexcept;

// RFC 3492 decoder. *output_length: room in code points on entry, code points written on
// success (unchanged on failure, when the output means nothing). case_flags (or null)
// receives per code point whether it was written in upper case. KELDON_PUNYCODE_*.
int keldon_punycode_decode(uint32_t input_length, const char* input, uint32_t* output_length,
                           uint32_t* output, unsigned char* case_flags) noexcept;

// Appends the name label by label with "." between: a label beginning with "xn--"
// (exactly, lower case) decoded from Punycode into UTF-8, any other unchanged. 1, or 0
// when a label cannot be decoded (the labels before it stay in the output) or for a
// null argument.
int keldon_idn_to_unicode(keldon_string* out, const keldon_string* name) noexcept;
