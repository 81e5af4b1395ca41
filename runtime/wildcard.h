// Wildcard patterns: "*", "?", sets "[a-z]" (negated by a first "!" or "^") and a
// backslash making the next byte literal.
#pragma once

inline constexpr int KELDON_WILD_MATCH = 1;
inline constexpr int KELDON_WILD_PATTERN_ENDED = 2;  // text remained
inline constexpr int KELDON_WILD_TEXT_ENDED = 3;     // pattern remained (abort)
inline constexpr int KELDON_WILD_SET_MISS = 4;       // outside a set, or inside a negated one
inline constexpr int KELDON_WILD_LITERAL_MISS = 5;
inline constexpr int KELDON_WILD_MALFORMED = 6;

// 1 when the text holds "*", "?", "[" or a backslash.
int keldon_wildcard_has_special(const char* text) noexcept;
// 1 and *code 0 for a well-formed pattern; else 0 and EINVAL with *code -1 (lone
// backslash at the end), -2 (range without end), -3 (set without "]") or -4 (empty set).
// A null argument gives 0 and EINVAL with *code untouched.
int keldon_wildcard_validate(const char* pattern, int* code) noexcept;
// One of the KELDON_WILD_* codes; fold compares ASCII letters without regard to case.
// Work is bounded by text length times pattern length, stack use by a constant. A null
// argument gives KELDON_WILD_MALFORMED and EINVAL.
int keldon_wildcard_match(const char* pattern, const char* text, int fold) noexcept;
// Matching from a "*" of the pattern on: 1, 3 or 6 (null arguments: 6, EINVAL).
int keldon_wildcard_match_after_star(const char* pattern, const char* text, int fold) noexcept;
// 1 when keldon_wildcard_match gives 1.
int keldon_wildcard_matches(const char* pattern, const char* text, int fold) noexcept;
