// keldon_regex: one PCRE2 pattern (8-bit, always in UTF mode) matched against
// NUL-terminated subjects; captured substrings come back as new strings.
//
// Patterns come from the configuration and subjects from requests, so every match runs
// under bounded limits: a pattern that would backtrack without end fails with EACCES
// instead of holding the thread (see KELDON_REGEX_MATCH_LIMIT below).
//
// A compiled object may be matched from several threads at once; compiling must not
// overlap with matches of the same object.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct keldon_array;
struct keldon_mempool;
struct keldon_string;
struct pcre2_real_code_8;

// The one option callers pass: match without regard to case (PCRE2_CASELESS).
inline constexpr uint32_t KELDON_REGEX_CASELESS = 0x00000008u;

// Limits of every match. The match limit counts calls of PCRE2's internal match routine
// (its default is 10,000,000); the depth limit bounds nested backtracking points; the
// heap limit (in KiB) bounds the memory a single match may take for them.
inline constexpr uint32_t KELDON_REGEX_MATCH_LIMIT = 1000000;
inline constexpr uint32_t KELDON_REGEX_DEPTH_LIMIT = 100000;
inline constexpr uint32_t KELDON_REGEX_HEAP_LIMIT_KIB = 65536;

struct keldon_regex : keldon_object {
    pcre2_real_code_8* code;  // owned; null before a successful compilation
    uint64_t error_offset;    // where the last compilation failed
    int32_t error_code;       // PCRE2's code of the last compilation
    uint32_t capture_count;   // capturing groups of the compiled pattern
};

// A new empty object; null on failure (the pool's error).
keldon_regex* keldon_regex_new(keldon_mempool* pool, uint32_t flags) noexcept;
// The same in the calling thread's current pool with flags 0.
keldon_regex* keldon_regex_create() noexcept;

// Frees any earlier pattern and compiles this one with the options plus UTF mode.
// 1 on success. 0 with EACCES on a syntax error (the object then has no code, and keeps
// the error code and offset), EINVAL for a null object or pattern, ENOMEM when PCRE2
// cannot get memory.
int keldon_regex_compile(keldon_regex* re, const char* pattern, uint32_t options) noexcept;

// Appends PCRE2's message for the kept error code (cut to 255 bytes). Nothing is
// appended, with result 1, when PCRE2 knows no message for the code. Otherwise the
// append's result; EINVAL for a null object or string.
int keldon_regex_error_text(const keldon_regex* re, keldon_string* out) noexcept;

// The kept error code; -1 with EINVAL for a null object.
int32_t keldon_regex_error_code(const keldon_regex* re) noexcept;

// Matches the whole subject from its start. 1 on a match. With an output array, appends
// up to max_pairs new strings (made in the array's pool with KELDON_OBJ_UNREGISTERED, owned
// by the array): the whole match, then each group in order, a group that did not take
// part giving an empty string. 0 on failure: ENOENT for no match (the array unchanged),
// EACCES for any other matching error (invalid UTF-8 subject, a match or depth limit
// reached), ENOMEM when match data cannot be made, EINVAL for a null object or subject or
// an object without compiled code; a string that cannot be made or appended stops the
// filling with that error, the strings appended before it staying in the array.
int keldon_regex_match(const keldon_regex* re, const char* subject, uint32_t max_pairs,
                       keldon_array* out) noexcept;
