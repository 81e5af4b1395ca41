/*
 * Checks keldon_string, a byte string with a length, a capacity and a zero-terminated block that
 * is replaced when it must grow, together with the functions that edit, compare, search, split and
 * substitute its text. Pool strings from `make` serve the ordinary cases, and heap strings serve
 * those where an argument points into the string being changed. Editing functions return 1 or 0
 * and leave the reason in the last error: EINVAL for null or forbidden arguments, ENOMEM for
 * lengths that cannot exist. Many tests run a table of rows and trace the row's name. Flags are
 * written as plain numbers, and their effect shows in the row names and results.
 */
#include "runtime/string.h"

#include <gtest/gtest.h>

#include "tests/support/pool_fixture.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/strmap.h"

namespace {

// Goes by the stored length, so zero bytes inside the text take part in comparisons. A string
// without data also works, since keldon_string_cstr then gives "".
std::string text(const keldon_string* s) {
    return std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// Walks the chunks from the newest to the oldest and adds up the room behind each header, which
// starts at c + 1. Space not yet handed out counts too, so the sum is what the pool has taken and
// not what its users asked for.
uint64_t pool_bytes(const keldon_mempool* mp) {
    uint64_t n = 0;
    for (const keldon_mempool_chunk* c = mp->newest; c != nullptr; c = c->older) {
        n += static_cast<uint64_t>(c->end - reinterpret_cast<const char*>(c + 1));
    }
    return n;
}

class StringTest : public keldon::test::PoolTest {
protected:
    // A null text gives a string without a block. The check is an EXPECT because GoogleTest's
    // ASSERT macros return without a value and so cannot be used in a function that returns one.
    keldon_string* make(const char* t) {
        keldon_string* s = keldon_string_new(pool_, 0, t);
        EXPECT_NE(s, nullptr);
        return s;
    }
};

// A string on the heap: its old block is really freed when it grows, so text taken from
// the string itself would be read after free (the sanitizer build reports it).
struct heap_string {
    keldon_string* s;
    // The null pool puts the string on the heap, and the unregistered flag leaves its release to
    // the destructor.
    explicit heap_string(const char* t) : s(keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, t)) {}
    ~heap_string() { keldon_object_release(s); }
    // A copy would hold the same pointer, and both destructors would release the string.
    heap_string(const heap_string&) = delete;
    heap_string& operator=(const heap_string&) = delete;
};

// ---- creation, access and growth ------------------------------------------------------

TEST_F(StringTest, CapacityFollowsTheGrowthRule) {
    // Capacity includes the terminator and comes in multiples of 16. "abc" needs 4 bytes and gets
    // 16; 13 more make 16 characters plus the terminator, 17 bytes, and so 32. Further down, a
    // length of 40 needs 41 bytes and gets 48.
    keldon_string* s = make("abc");
    EXPECT_EQ(s->length, 3u);
    EXPECT_EQ(s->capacity, 16u);
    ASSERT_TRUE(keldon_string_append(s, "0123456789abc"));
    EXPECT_EQ(s->length, 16u);
    EXPECT_EQ(s->capacity, 32u);
    // Setting a null text empties the string but keeps its block for later use.
    ASSERT_TRUE(keldon_string_set(s, nullptr));
    EXPECT_EQ(s->length, 0u);
    EXPECT_EQ(s->capacity, 32u);
    EXPECT_STREQ(keldon_string_cstr(s), "");

    keldon_string* t = make("abc");
    ASSERT_TRUE(keldon_string_set_length(t, 40));
    EXPECT_EQ(t->length, 40u);
    EXPECT_EQ(t->capacity, 48u);
    EXPECT_EQ(t->data[40], 0);
    // Growing by length keeps the old bytes. What lies between the old end and the new one is not
    // checked here, so callers should not count on its content.
    EXPECT_EQ(std::string(t->data, 3), "abc");
    ASSERT_TRUE(keldon_string_set_length(t, 2));
    EXPECT_EQ(text(t), "ab");
    EXPECT_EQ(t->capacity, 48u);  // shortening keeps the block
}

// KELDON_NPOS fits in 32 bits, so widened to 64 bits it is a different number from UINT64_MAX.
// Both must mean "leave the length alone"; taken as real lengths they would be requests for huge
// blocks.
TEST_F(StringTest, SetLengthMinusOneChangesNothing) {
    keldon_string* s = make("abc");
    for (uint64_t unchanged : {uint64_t{KELDON_NPOS}, UINT64_MAX}) {
        ASSERT_TRUE(keldon_string_set_length(s, unchanged));
        EXPECT_EQ(text(s), "abc");
        EXPECT_EQ(s->capacity, 16u);
    }
    EXPECT_EQ(keldon_string_set_length(nullptr, 3), 0);

    keldon_string* empty = make(nullptr);
    ASSERT_TRUE(keldon_string_set_length(empty, 0));
    ASSERT_NE(empty->data, nullptr);  // a string without data gets a block
    EXPECT_EQ(empty->capacity, 16u);
}

TEST_F(StringTest, BuildingATextByteByByteInAPoolUsesLinearMemory) {
    // Neighbouring allocations stop the pool from growing the block in place, so every
    // growth leaves the old block behind; with fixed 16-byte steps that is quadratic.
    keldon_string* s = make(nullptr);
    const uint64_t n = 20000;
    uint64_t cap = 0;
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(keldon_string_append_bytes(s, "x", 1));
        // A changed capacity means the block has just been replaced. The small allocation then
        // takes the space right behind the new block, so the next growth has to move again.
        if (s->capacity != cap) {
            cap = s->capacity;
            keldon_mempool_alloc(pool_, 8);
        }
    }
    EXPECT_EQ(s->length, n);
    // The bound is 320000 bytes. Fixed 16-byte steps would leave 1250 blocks of 16, 32, 48 and so
    // on, about 12.5 million bytes in all, while doubling from 16 to 32768 adds up to only 65520.
    EXPECT_LT(pool_bytes(pool_), 16 * n);
}

// No block is allocated until something is written, so code that reads `data` directly must allow
// for null. keldon_string_cstr hides this and gives a readable empty text even for a null string.
TEST_F(StringTest, NullTextMakesAStringWithoutData) {
    keldon_string* s = make(nullptr);
    EXPECT_EQ(s->data, nullptr);
    EXPECT_EQ(s->capacity, 0u);
    EXPECT_EQ(keldon_string_length(s), 0u);
    ASSERT_NE(keldon_string_cstr(s), nullptr);
    EXPECT_STREQ(keldon_string_cstr(s), "");
    EXPECT_STREQ(keldon_string_cstr(nullptr), "");
    EXPECT_EQ(keldon_string_length(nullptr), 0u);
}

TEST_F(StringTest, CreateUsesTheThreadsPoolAndFlagsZero) {
    keldon_mempool* old = keldon_thread_pool();
    if (old != nullptr) {
        // The extra reference keeps the old pool alive while the thread points at another one. It
        // is dropped only after the old pool has been put back.
        keldon_object_retain(old);
    }
    keldon_thread_set_pool(pool_, KELDON_CURRENT);
    keldon_string* s = keldon_string_create("x");
    keldon_thread_set_pool(old, KELDON_CURRENT);
    if (old != nullptr) {
        keldon_object_release(old);
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pool, pool_);
    EXPECT_EQ(s->flags, 0u);
    EXPECT_EQ(text(s), "x");
    keldon_object_release(s);
}

// Ranges outside the text are clipped and are no error: position 4 with count 100 in six bytes
// leaves "ef", and a start past the end leaves "". Only a null source fails. Each row also goes
// through the appending form, where the leading "<" proves that earlier text is kept.
TEST_F(StringTest, SubStringsAreClipped) {
    keldon_string* src = make("abcdef");
    struct row {
        const char* name;
        uint32_t pos, count;
        const char* want;
    } rows[] = {
        {"middle", 1, 3, "bcd"},
        {"minus one runs to the end", 2, KELDON_NPOS, "cdef"},
        {"count past the end", 4, 100, "ef"},
        {"position at the end", 6, 1, ""},
        {"position past the end", 9, 1, ""},
        {"count zero", 0, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* s = keldon_string_new_sub(pool_, 0, src, r.pos, r.count);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(text(s), r.want);
        keldon_string* t = make("<");
        ASSERT_TRUE(keldon_string_append_sub(t, src, r.pos, r.count));
        EXPECT_EQ(text(t), std::string("<") + r.want);
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_new_sub(pool_, 0, nullptr, 0, 1), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// The byte 0xe9 is 233 and reads as 233 - 256 = -23. A result of 0 may be a stored zero byte or a
// refusal, so only the last error tells them apart. Position 2 is the terminator and is already
// out of reach.
TEST_F(StringTest, CharAtReadsSignedBytesAndRefusesPastTheEnd) {
    keldon_string* s = make("a\xe9");
    EXPECT_EQ(keldon_string_char_at(s, 0), 'a');
    EXPECT_EQ(keldon_string_char_at(s, 1), static_cast<int8_t>(-23));
    for (uint64_t pos : {uint64_t{2}, uint64_t{3}, UINT64_MAX}) {
        keldon_error_set(0);
        EXPECT_EQ(keldon_string_char_at(s, pos), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_char_at(nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Writing past the end fills the gap with spaces: with length 2 and position 4, bytes 2 and 3
// become spaces and the length becomes 5. A position equal to the length simply appends one byte.
TEST_F(StringTest, SetCharAtOverwritesOrPadsWithSpaces) {
    keldon_string* s = make("ab");
    ASSERT_TRUE(keldon_string_set_char_at(s, 1, 'B'));
    EXPECT_EQ(text(s), "aB");
    ASSERT_TRUE(keldon_string_set_char_at(s, 4, 'x'));
    EXPECT_EQ(text(s), "aB  x");
    EXPECT_EQ(s->length, 5u);
    ASSERT_TRUE(keldon_string_set_char_at(s, 5, 'y'));
    EXPECT_EQ(text(s), "aB  xy");

    keldon_string* empty = make(nullptr);
    ASSERT_TRUE(keldon_string_set_char_at(empty, 0, 'z'));
    EXPECT_EQ(text(empty), "z");
}

// ---- editing --------------------------------------------------------------------------

TEST_F(StringTest, CopyAndClear) {
    keldon_string* s = make("hello");
    keldon_string* other = make("xy");
    ASSERT_TRUE(keldon_string_copy(s, other));
    EXPECT_EQ(text(s), "xy");
    // A source without data and a null source both empty the target; neither counts as an error.
    ASSERT_TRUE(keldon_string_copy(s, make(nullptr)));
    EXPECT_EQ(text(s), "");
    ASSERT_TRUE(keldon_string_set(s, "back"));
    ASSERT_TRUE(keldon_string_copy(s, nullptr));
    EXPECT_EQ(text(s), "");

    // Built with an explicit count, because `make` takes a C string and would stop at the zero
    // byte. The copy must go by length to bring over all three bytes.
    keldon_string* raw = make(nullptr);
    ASSERT_TRUE(keldon_string_append_bytes(raw, "a\0b", 3));
    ASSERT_TRUE(keldon_string_copy(s, raw));
    EXPECT_EQ(text(s), std::string("a\0b", 3));

    keldon_string_clear(s);
    EXPECT_EQ(s->length, 0u);
    EXPECT_EQ(s->data[0], 0);
    keldon_string_clear(nullptr);
}

// The count is limited to what follows the position: position 4 and count 10 in six bytes remove
// two. A position at or past the end removes nothing. The terminator has to move along with the
// new end, which the loop checks for every row.
TEST_F(StringTest, CutRemovesAClippedRange) {
    struct row {
        const char* name;
        uint64_t pos, count;
        const char* want;
    } rows[] = {
        {"count past the end", 4, 10, "abcd"}, {"position at the end", 6, 1, "abcdef"},
        {"inner part", 1, 2, "adef"},          {"count zero", 2, 0, "abcdef"},
        {"everything", 0, UINT64_MAX, ""},     {"position past the end", 100, 1, "abcdef"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* s = make("abcdef");
        keldon_string_cut(s, r.pos, r.count);
        EXPECT_EQ(text(s), r.want);
        EXPECT_EQ(s->data[s->length], 0);
    }
    keldon_string_cut(nullptr, 0, 1);
}

// A null source adds nothing and still succeeds, even with a count of 5. The count decides how
// much is taken, so "cdef" with 2 adds "cd", and a zero byte with count 1 makes the text five
// bytes long.
TEST_F(StringTest, AppendVariants) {
    keldon_string* s = make("ab");
    ASSERT_TRUE(keldon_string_append(s, nullptr));
    ASSERT_TRUE(keldon_string_append_bytes(s, nullptr, 5));
    ASSERT_TRUE(keldon_string_append_bytes(s, "cdef", 2));
    ASSERT_TRUE(keldon_string_append_bytes_raw(s, "\0", 1));
    EXPECT_EQ(text(s), std::string("abcd\0", 5));
    ASSERT_TRUE(keldon_string_append_string(s, make("xy")));
    ASSERT_TRUE(keldon_string_append_string(s, nullptr));
    ASSERT_TRUE(keldon_string_append_string(s, make(nullptr)));
    EXPECT_EQ(text(s), std::string("abcd\0xy", 7));
}

// Passing the string object as its own source is refused, in contrast to a plain pointer into its
// text, which the append functions accept.
TEST_F(StringTest, AppendingAStringToItselfIsRefused) {
    keldon_string* s = make("ab");
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_append_string(s, s), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_append_sub(s, s, 0, 1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(text(s), "ab");
}

TEST(StringAliasTest, TextTakenFromTheStringItselfSurvivesGrowth) {
    // There is no fixture here to prepare the thread, so the test makes sure of the context before
    // it creates any object.
    ASSERT_TRUE(keldon_thread_context_ensure());
    {
        heap_string h("abcdefghijklmn");  // 14 bytes in a 16-byte block
        ASSERT_TRUE(keldon_string_append(h.s, keldon_string_cstr(h.s)));
        EXPECT_EQ(text(h.s), "abcdefghijklmnabcdefghijklmn");
    }
    {
        // The source lies inside the block being replaced: 10 + 8 characters and the terminator
        // need 19 bytes, more than the 16 there are, so the bytes at offset 2 must be saved before
        // the old block goes.
        heap_string h("0123456789");
        ASSERT_TRUE(keldon_string_append_bytes(h.s, h.s->data + 2, 8));
        EXPECT_EQ(text(h.s), "012345678923456789");
    }
    {
        // Length 15 in a 16-byte block: setting the same text needs a bigger block.
        heap_string h("abc");
        ASSERT_TRUE(keldon_string_set_length(h.s, 15));
        std::memset(h.s->data, 'q', 15);
        ASSERT_TRUE(keldon_string_set(h.s, keldon_string_cstr(h.s)));
        EXPECT_EQ(text(h.s), std::string(15, 'q'));
        // The new text is the string's own tail, so 15 - 10 = 5 bytes remain. Source and target
        // are the same block here.
        ASSERT_TRUE(keldon_string_set(h.s, h.s->data + 10));
        EXPECT_EQ(text(h.s), "qqqqq");
    }
    {
        heap_string h("same");
        // Copying a string onto itself succeeds and changes nothing, although appending it to
        // itself is refused.
        ASSERT_TRUE(keldon_string_copy(h.s, h.s));
        EXPECT_EQ(text(h.s), "same");
    }
}

// The size sums must be checked before they wrap around: 3 + (UINT64_MAX - 2) comes out as 0 and
// would look like a tiny request. The rows stay clear of set_length with UINT64_MAX itself, which
// means "unchanged". In the append rows the source is a one-byte text, so the refusal must also
// come before any byte is copied.
TEST_F(StringTest, OversizedLengthsFailWithEnomemAndChangeNothing) {
    keldon_string* s = make("abc");
    struct row {
        const char* name;
        int (*op)(keldon_string*);
    } rows[] = {
        {"append of a huge count",
         [](keldon_string* x) { return keldon_string_append_bytes(x, "z", UINT64_MAX); }},
        {"append overflowing the length",
         [](keldon_string* x) { return keldon_string_append_bytes(x, "z", UINT64_MAX - 2); }},
        {"set_length near the top",
         [](keldon_string* x) { return keldon_string_set_length(x, UINT64_MAX - 1); }},
        {"set_char_at at the top",
         [](keldon_string* x) { return keldon_string_set_char_at(x, UINT64_MAX, 'z'); }},
        {"set_char_at just below the top",
         [](keldon_string* x) { return keldon_string_set_char_at(x, UINT64_MAX - 1, 'z'); }},
        {"reserve of a huge length",
         [](keldon_string* x) { return keldon::detail::string_reserve(x, UINT64_MAX - 16); }},
    };
    // One string serves all rows, since a refused operation must leave both its text and its
    // capacity as they were.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_error_set(0);
        EXPECT_EQ(r.op(s), 0);
        EXPECT_EQ(keldon_error_get(), ENOMEM);
        EXPECT_EQ(text(s), "abc");
        EXPECT_EQ(s->capacity, 16u);
    }
}

// Each row calls a function with a null string. For copy, append_string and others the second
// argument is null too; that alone could be harmless, so the EINVAL has to come from the missing
// target.
TEST_F(StringTest, NullStringsAreRefusedWithEinval) {
    struct row {
        const char* name;
        int (*op)();
    } rows[] = {
        {"set", [] { return keldon_string_set(nullptr, "x"); }},
        {"copy", [] { return keldon_string_copy(nullptr, nullptr); }},
        {"set_char_at", [] { return keldon_string_set_char_at(nullptr, 0, 'x'); }},
        {"append", [] { return keldon_string_append(nullptr, "x"); }},
        {"append_bytes", [] { return keldon_string_append_bytes(nullptr, "x", 1); }},
        {"append_string", [] { return keldon_string_append_string(nullptr, nullptr); }},
        {"append_sub", [] { return keldon_string_append_sub(nullptr, nullptr, 0, 1); }},
        {"join", [] { return keldon_string_join(nullptr, nullptr, ","); }},
        {"replace_char", [] { return keldon_string_replace_char(nullptr, 'a', 'b'); }},
        {"wstring_replace_char", [] { return keldon_wstring_replace_char(nullptr, 1, 2); }},
        {"replace_all", [] { return keldon_string_replace_all(nullptr, 0, "a", "b"); }},
        {"collapse_spaces", [] { return keldon_string_collapse_spaces(nullptr); }},
        {"trim_left", [] { return keldon_string_trim_left(nullptr, " "); }},
        {"trim_right", [] { return keldon_string_trim_right(nullptr, " "); }},
        {"reserve", [] { return keldon::detail::string_reserve(nullptr, 1); }},
        {"replace_map", [] { return keldon_string_replace_map(nullptr, nullptr, nullptr, 0); }},
        {"replace_one", [] { return keldon_string_replace_one(nullptr, nullptr, "a", "b", 0); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_error_set(0);
        EXPECT_EQ(r.op(), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    // These accept a null string and do nothing.
    EXPECT_EQ(keldon_string_upper_range(nullptr, 0, 1), 1);
    EXPECT_EQ(keldon_string_header_case(nullptr), 1);
    // The searching functions answer as they would for an empty text: position -1 or length 0.
    EXPECT_EQ(keldon_string_find(nullptr, 0, "a"), -1);
    EXPECT_EQ(keldon_string_skip_blanks_escaped(nullptr, 0), -1);
    EXPECT_EQ(keldon_string_token_length_escaped(nullptr, 0), 0u);
    EXPECT_EQ(keldon_string_token_length_quoted(nullptr, 0, 1), 0u);
}

// The second argument is a set of bytes in any order, not a sequence. The right trim with "\t -"
// takes the tab, the blank and the last dash, then stops at 'c', so the leading dash stays. An
// empty set removes nothing, while a null set is an error.
TEST_F(StringTest, TrimsRemoveBytesOfTheSet) {
    keldon_string* s = make(" \t-abc- \t");
    ASSERT_TRUE(keldon_string_trim_left(s, " \t"));
    EXPECT_EQ(text(s), "-abc- \t");
    ASSERT_TRUE(keldon_string_trim_right(s, "\t -"));
    EXPECT_EQ(text(s), "-abc");
    ASSERT_TRUE(keldon_string_trim_right(s, ""));
    EXPECT_EQ(text(s), "-abc");
    keldon_string* all = make("xxx");
    ASSERT_TRUE(keldon_string_trim_left(all, "x"));
    EXPECT_EQ(text(all), "");
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_trim_left(s, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);

    // A zero byte inside the text is not part of any set.
    keldon_string* raw = make(nullptr);
    ASSERT_TRUE(keldon_string_append_bytes(raw, "\0a\0", 3));
    // strchr finds the terminator of the set when asked for a zero byte, so a trim built on it
    // alone would wrongly cut the last byte here.
    ASSERT_TRUE(keldon_string_trim_right(raw, "b"));
    EXPECT_EQ(raw->length, 3u);
}

// ---- joining and splitting ------------------------------------------------------------

TEST_F(StringTest, JoinPutsTheSeparatorBetweenItems) {
    // The array gets no release function, so it only refers to the strings. A null item counts as
    // an empty one and keeps its separators, hence ", , " between "a" and "bc". A null separator
    // joins the items directly.
    keldon_array* a = keldon_array_new(pool_, 0, nullptr, nullptr);
    keldon_array_append(a, make("a"));
    keldon_array_append(a, nullptr);
    keldon_array_append(a, make("bc"));
    keldon_string* s = make(">");
    ASSERT_TRUE(keldon_string_join(s, a, ", "));
    EXPECT_EQ(text(s), ">a, , bc");
    keldon_string* t = keldon_string_new_join(pool_, 0, a, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(text(t), "abc");

    // An array without items is a valid input and gives an empty string; only a missing array
    // fails.
    keldon_array* empty = keldon_array_new(pool_, 0, nullptr, nullptr);
    keldon_string* u = keldon_string_new_join(pool_, 0, empty, "-");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(text(u), "");

    keldon_error_set(0);
    EXPECT_EQ(keldon_string_new_join(pool_, 0, nullptr, ","), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST(StringAliasTest, JoinOfAnArrayHoldingTheTargetItself) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    heap_string h("0123456789");
    keldon_array* a = keldon_array_new(nullptr, KELDON_OBJ_UNREGISTERED, nullptr, nullptr);
    keldon_array_append(a, h.s);
    keldon_array_append(a, h.s);
    // The target is both items, and the separator is its own last byte "9". Each item must be read
    // as the original 10 characters although the target has grown by the time the second is added:
    // 10 + 10 + 1 + 10 = 31 characters. The separator must also outlive the first block.
    ASSERT_TRUE(keldon_string_join(h.s, a, h.s->data + 9));
    EXPECT_EQ(text(h.s), "0123456789012345678990123456789");
    // The array has no release function, so this leaves the string to heap_string.
    keldon_object_release(a);
}

// The number of pieces is the number of separators plus one: "a,,b," has three commas and gives
// four pieces, the last one empty. An empty text, a string without data and a null string
// therefore all give one empty piece and never an empty array.
TEST_F(StringTest, SplitKeepsEmptyPieces) {
    struct row {
        const char* name;
        const char* in;
        std::vector<std::string> want;
    } rows[] = {
        {"text example", "a,,b,", {"a", "", "b", ""}},
        {"no separator", "abc", {"abc"}},
        {"empty string", "", {""}},
        {"string without data", nullptr, {""}},
        {"only separators", ",,", {"", "", ""}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_array* a = keldon_string_split_new(make(r.in), ',', pool_, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(keldon_array_count(a), r.want.size());
        for (uint32_t i = 0; i < r.want.size(); ++i) {
            auto* piece = static_cast<keldon_string*>(keldon_array_get(a, i));
            EXPECT_EQ(text(piece), r.want[i]);
            // The pieces are unregistered whatever flags the array itself was given, which leaves
            // the array to release them.
            EXPECT_EQ(piece->flags, KELDON_OBJ_UNREGISTERED);
        }
        keldon_object_release(a);
    }
    keldon_array* n = keldon_string_split_new(nullptr, ',', pool_, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(keldon_array_count(n), 1u);
}

TEST(StringHeapTest, SplitArrayReleasesItsPieces) {
    // On the heap every piece is a block of its own: a piece not released leaks.
    ASSERT_TRUE(keldon_thread_context_ensure());
    heap_string h("one two three");
    keldon_array* a = keldon_string_split_new(h.s, ' ', nullptr, KELDON_OBJ_UNREGISTERED);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(keldon_array_count(a), 3u);
    EXPECT_EQ(text(static_cast<keldon_string*>(keldon_array_get(a, 2))), "three");
    keldon_object_release(a);
}

// ---- comparison and search ------------------------------------------------------------

TEST_F(StringTest, CompareFlags) {
    // With 8 the string is a path prefix: 0 when equal, 1 when the text goes on at a slash, -1
    // otherwise, so "/docs" covers "/docs/a.html" but not "/docsx". With 16 the string is a
    // wildcard pattern, and 8 | 16 falls back to the prefix rule when it has no wildcard. 32 swaps
    // the operands, and 2 or 4 ignores case. A null operand compares like an empty text.
    struct row {
        const char* name;
        const char* a;
        const char* b;
        uint32_t flags;
        int want;  // for plain comparisons only the sign
    } rows[] = {
        {"prefix of a folder", "/docs", "/docs/a.html", 8, 1},
        {"prefix not at a slash", "/docs", "/docsx", 8, -1},
        {"prefix equal", "/docs", "/docs", 8, 0},
        {"prefix ending in a slash", "/docs/", "/docs/x", 8, 1},
        {"prefix longer than the text", "/docs", "/doc", 8, -1},
        {"prefix differs", "/docs", "/dots/a", 8, -1},
        {"empty prefix of a text", "", "/a", 8, -1},
        {"empty prefix of empty", "", "", 8, 0},
        {"prefix without case", "/DOCS", "/docs/a", 8 | 2, 1},
        {"prefix with case", "/DOCS", "/docs/a", 8, -1},
        {"wildcard pattern with prefix flag", "*.html", "index.html", 8 | 16, 0},
        {"no wildcard with both flags", "/docs", "/docs/a", 8 | 16, 1},
        {"wildcard", "*.html", "index.html", 16, 0},
        {"wildcard miss", "*.html", "index.htm", 16, -1},
        {"wildcard without case", "*.HTML", "index.html", 16 | 4, 0},
        {"wildcard with case", "*.HTML", "index.html", 16, -1},
        {"plain wildcard flag needs a match", "/docs", "/docs/a", 16, -1},
        {"swapped operands", "index.html", "*.html", 16 | 32, 0},
        {"swapped prefix", "/docs/a", "/docs", 8 | 32, 1},
        {"plain equal", "abc", "abc", 0, 0},
        {"plain less", "abc", "abd", 0, -1},
        {"plain greater", "b", "abc", 0, 1},
        {"plain without case", "ABC", "abc", 2, 0},
        {"plain with case", "ABC", "abc", 0, -1},
        {"null string equals empty", nullptr, "", 0, 0},
        {"null text equals empty", "", nullptr, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* s = r.a == nullptr ? nullptr : make(r.a);
        int got = keldon_string_compare(s, r.b, r.flags);
        // Reduces the result to -1, 0 or 1, since a plain comparison promises no more than its
        // sign.
        EXPECT_EQ((got > 0) - (got < 0), r.want);
        // The form that takes two string objects must agree with the one that takes a C string,
        // null operands included.
        keldon_string* other = r.b == nullptr ? nullptr : make(r.b);
        got = keldon_string_compare_string(s, other, r.flags);
        EXPECT_EQ((got > 0) - (got < 0), r.want);
    }
}

// The count limits both sides, so "worlds" with 5 compares as "world". A position outside the text
// reads as an empty string: it equals "" and sorts before "a". A count of 0 makes any two texts
// equal.
TEST_F(StringTest, PartialComparisons) {
    keldon_string* s = make("Hello world");
    keldon_string* o = make("say WORLD!");
    EXPECT_EQ(keldon_string_ncompare(s, 6, "worlds", 5, 0), 0);
    EXPECT_NE(keldon_string_ncompare(s, 6, "WORLD", 5, 0), 0);
    EXPECT_EQ(keldon_string_ncompare(s, 6, "WORLD", 5, 2), 0);
    EXPECT_EQ(keldon_string_ncompare(s, 100, "", 5, 0), 0);  // outside the text reads ""
    EXPECT_LT(keldon_string_ncompare(s, 100, "a", 5, 0), 0);
    EXPECT_EQ(keldon_string_ncompare(s, 0, "xyz", 0, 0), 0);
    EXPECT_EQ(keldon_string_compare_sub(s, 6, o, 4, 5, 4), 0);
    EXPECT_NE(keldon_string_compare_sub(s, 6, o, 4, 5, 0), 0);
    EXPECT_GT(keldon_string_compare_sub(s, 0, o, 50, 3, 0), 0);
    EXPECT_EQ(keldon_string_compare_sub(nullptr, 0, nullptr, 0, 3, 0), 0);
}

// Backwards (flag 1) the search covers only the bytes before the position: from 3 in "a/b/c" it
// skips the slash at 3 and finds the one at 1, and from 0 there is nothing left to search.
// Forwards the position itself is included. A backward start past the end is taken as the end.
TEST_F(StringTest, FindAndFindChar) {
    keldon_string* s = make("a/b/c");
    struct row {
        const char* name;
        uint64_t pos;
        char c;
        uint32_t flags;
        int64_t want;
    } rows[] = {
        {"backwards from past the end", 100, '/', 1, 3},
        {"backwards from a position", 3, '/', 1, 1},
        {"backwards from 0", 0, 'a', 1, -1},
        {"forwards", 2, '/', 0, 3},
        {"forwards from a match", 3, '/', 0, 3},
        {"forwards past the end", 5, 'c', 0, -1},
        {"without case", 0, 'B', 2, 2},
        {"with case", 0, 'B', 0, -1},
        {"backwards without case", 100, 'A', 1 | 4, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(keldon_string_find_char(s, r.pos, r.c, r.flags), r.want);
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_find_char(nullptr, 0, 'a', 0), -1);
    EXPECT_EQ(keldon_string_find_char(make(nullptr), 0, 'a', 1), -1);
    // A missing string or one without data is an ordinary "not found" and leaves the last error
    // untouched.
    EXPECT_EQ(keldon_error_get(), 0);

    keldon_string* t = make("abcabc");
    EXPECT_EQ(keldon_string_find(t, 0, "bc"), 1);
    EXPECT_EQ(keldon_string_find(t, 2, "bc"), 4);
    EXPECT_EQ(keldon_string_find(t, 5, "bc"), -1);
    EXPECT_EQ(keldon_string_find(t, 6, "c"), -1);  // the position must be inside the text
    EXPECT_EQ(keldon_string_find(t, 0, "x"), -1);
    EXPECT_EQ(keldon_string_find(t, 0, nullptr), -1);
}

// ---- replacing ------------------------------------------------------------------------

TEST_F(StringTest, ReplaceChar) {
    keldon_string* s = make("a\\b\\c");
    ASSERT_TRUE(keldon_string_replace_char(s, '\\', '/'));
    EXPECT_EQ(text(s), "a/b/c");

    // The wide form works on 16-bit units inside the byte block, and the length stays in bytes:
    // four units, with the final zero counted, make 8. Replacing a unit cannot change the length.
    const uint16_t units[] = {'a', 'x', 'a', 0};
    keldon_string* w = make(nullptr);
    ASSERT_TRUE(keldon_string_append_bytes(w, units, sizeof units));
    ASSERT_TRUE(keldon_wstring_replace_char(w, 'a', 0x263A));
    ASSERT_EQ(w->length, sizeof units);
    // The units are copied out instead of reading the byte block through a uint16_t pointer, which
    // would break the aliasing and perhaps the alignment rules.
    uint16_t got[4];
    std::memcpy(got, w->data, sizeof got);
    EXPECT_EQ(got[0], 0x263A);
    EXPECT_EQ(got[1], 'x');
    EXPECT_EQ(got[2], 0x263A);
    EXPECT_EQ(got[3], 0);
}

// The search goes from left to right and resumes behind each replacement: "a" to "aa" turns three
// letters into six and then stops, and "aaaa" holds two occurrences of "aa", not three. Text
// before the position is left alone, so the first X in "aXaXa" survives. An empty pattern matches
// nothing; otherwise it would match everywhere.
TEST_F(StringTest, ReplaceAll) {
    struct row {
        const char* name;
        const char* in;
        uint64_t pos;
        const char* pattern;
        const char* with;
        const char* want;
    } rows[] = {
        {"pattern removed", "%v%ab", 0, "%v%", "", "ab"},
        {"replacements are not searched again", "aaa", 0, "a", "aa", "aaaaaa"},
        {"from a position", "aXaXa", 2, "X", "YY", "aXaYYa"},
        {"shrinking several", "x--y--z--", 0, "--", "-", "x-y-z-"},
        {"growing several", "a.b.c", 0, ".", "<dot>", "a<dot>b<dot>c"},
        {"overlapping occurrences", "aaaa", 0, "aa", "b", "bb"},
        {"pattern absent", "abc", 0, "x", "y", "abc"},
        {"empty pattern replaces nothing", "abc", 0, "", "y", "abc"},
        {"position past the end", "abc", 3, "c", "y", "abc"},
        {"whole text", "abc", 0, "abc", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* s = make(r.in);
        ASSERT_TRUE(keldon_string_replace_all(s, r.pos, r.pattern, r.with));
        EXPECT_EQ(text(s), r.want);
        EXPECT_EQ(s->length, std::strlen(r.want));
        EXPECT_EQ(s->data[s->length], 0);
    }
    keldon_string* s = make("abc");
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_replace_all(s, 0, nullptr, "x"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_replace_all(s, 0, "a", nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(text(s), "abc");
}

TEST(StringAliasTest, ReplaceAllWithPatternAndTextFromTheStringItself) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    // Both occurrences of "ab" become "ab-ab". The result needs 12 bytes with its terminator and
    // fits the 16-byte block, so no growth is involved: editing in place would overwrite the
    // pattern and the replacement while both are still needed.
    heap_string h("ab-ab");
    // The pattern "ab" is the string's own tail; the replacement its own whole text.
    ASSERT_TRUE(keldon_string_replace_all(h.s, 0, h.s->data + 3, h.s->data));
    EXPECT_EQ(text(h.s), "ab-ab-ab-ab");
}

TEST_F(StringTest, CstrReplaceFirst) {
    char buf[16] = "one two two";
    // The result points just behind the replacement, here 4 + 1 = 5, so a caller can go on from
    // there. Without a match it is the start of the buffer, and null is kept for failures such as
    // a result that does not fit.
    char* after = keldon_cstr_replace_first(buf, sizeof buf, "two", "2");
    EXPECT_STREQ(buf, "one 2 two");
    EXPECT_EQ(after, buf + 5);
    EXPECT_EQ(keldon_cstr_replace_first(buf, sizeof buf, "zzz", "2"), buf);
    EXPECT_STREQ(buf, "one 2 two");

    // "one 2 three" plus its terminator takes 12 bytes: fits in 12, not in 11.
    char small[12] = "one 2 two";
    EXPECT_NE(keldon_cstr_replace_first(small, 12, "two", "three"), nullptr);
    EXPECT_STREQ(small, "one 2 three");
    char tight[11] = "one 2 two";
    EXPECT_EQ(keldon_cstr_replace_first(tight, 11, "two", "three"), nullptr);
    EXPECT_STREQ(tight, "one 2 two");

    // The replacement is the buffer's own tail "cd". Making room for two bytes in place of one
    // shifts that tail, so it must be saved before anything moves.
    char self[32] = "abXcd";
    EXPECT_NE(keldon_cstr_replace_first(self, sizeof self, "X", self + 3), nullptr);
    EXPECT_STREQ(self, "abcdcd");
    EXPECT_EQ(keldon_cstr_replace_first(nullptr, 4, "a", "b"), nullptr);
}

// At each position the names are tried in the order they were added, so "$v" wins over the longer
// "$vv", and "$vv" in the source gives "9v". A backslash is copied together with the byte behind
// it, which is then not looked up. Results are appended to the target, as the leading ">" shows.
TEST_F(StringTest, ReplaceMapWalksTheSource) {
    keldon_strmap* map = keldon_strmap_new(pool_, 0, 1);
    ASSERT_TRUE(keldon_strmap_add(map, "$v", "9"));
    ASSERT_TRUE(keldon_strmap_add(map, "$vv", "never, $v comes first"));
    ASSERT_TRUE(keldon_strmap_add(map, "", "empty names never match"));
    ASSERT_TRUE(keldon_strmap_add(map, "%N", "name"));
    struct row {
        const char* name;
        std::string in;
        uint32_t flags;
        std::string want;
    } rows[] = {
        {"backslash protects the next byte", std::string("a\\$v$v"), 0, std::string("a\\$v9")},
        {"first entry in order wins", "$vv", 0, "9v"},
        {"case sensitive by default", "%n %N", 0, "%n name"},
        {"case-insensitive with flag 2", "%n %N", 2, "name name"},
        {"backslash at the very end", "x\\", 0, "x\\"},
        {"nothing to replace", "plain", 0, "plain"},
        {"zero bytes are copied", std::string("a\0$v", 4), 0,
         std::string("a\0"
                     "9",
                     3)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* src = make(nullptr);
        ASSERT_TRUE(keldon_string_append_bytes(src, r.in.data(), r.in.size()));
        keldon_string* out = make(">");
        ASSERT_TRUE(keldon_string_replace_map(out, src, map, r.flags));
        EXPECT_EQ(text(out), ">" + r.want);
    }
    keldon_string* out = make("x");
    // A null source has nothing to add and succeeds. The same object as source and target is
    // refused, and so is a missing map.
    EXPECT_EQ(keldon_string_replace_map(out, nullptr, map, 0), 1);
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_replace_map(out, out, map, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_replace_map(out, make("a"), nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(text(out), "x");
}

// "One" means one pattern, not one occurrence: with flag 4, which ignores case, both "b>" and "B>"
// are replaced. A null pattern copies the source unchanged.
TEST_F(StringTest, ReplaceOne) {
    keldon_string* out = make(nullptr);
    ASSERT_TRUE(keldon_string_replace_one(out, make("<b>x</B>"), "b>", "i>", 0));
    EXPECT_EQ(text(out), "<i>x</B>");
    keldon_string* fold = make(nullptr);
    ASSERT_TRUE(keldon_string_replace_one(fold, make("<b>x</B>"), "b>", "i>", 4));
    EXPECT_EQ(text(fold), "<i>x</i>");
    keldon_string* none = make(nullptr);
    ASSERT_TRUE(keldon_string_replace_one(none, make("abc"), nullptr, "x", 0));
    EXPECT_EQ(text(none), "abc");
    keldon_string* same = make("abc");
    keldon_error_set(0);
    EXPECT_EQ(keldon_string_replace_one(same, same, "a", "b", 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Callback for the delimited names. The name comes without its delimiters, and whatever is
// appended to `out` takes its place. `argument` must point to an int, which counts the calls.
int bracket_name(void* argument, keldon_string* name, keldon_string* out) {
    ++*static_cast<int*>(argument);
    return keldon_string_append(out, "[") && keldon_string_append_string(out, name) &&
           keldon_string_append(out, "]");
}

// The map is tried before the delimiters: in "$v$w$" the entry "$v" gives "9", and only then does
// "$w$" reach the routine as "w". An opening delimiter behind a backslash stays plain text.
// Without a closing delimiter the name runs to the end of the source.
TEST_F(StringTest, ReplaceMapExHandsDelimitedNamesToTheRoutine) {
    keldon_strmap* map = keldon_strmap_new(pool_, 0, 1);
    ASSERT_TRUE(keldon_strmap_add(map, "$v", "9"));
    struct row {
        const char* name;
        const char* open;
        const char* close;
        const char* in;
        const char* want;
        int calls;
    } rows[] = {
        {"one-byte delimiters", "{", "}", "a{x}b$v", "a[x]b9", 1},
        {"list names come first", "$", "$", "$v$w$", "9[w]", 1},
        {"unterminated name runs to the end", "{", "}", "a{xy", "a[xy]", 1},
        {"escaped opening", "{", "}", "\\{x}", "\\{x}", 0},
        {"empty name", "{", "}", "{}", "[]", 1},
        {"two names", "${", "}", "${a}-${b}", "[a]-[b]", 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* out = make(nullptr);
        keldon_string* scratch = make(nullptr);
        int calls = 0;
        ASSERT_TRUE(keldon_string_replace_map_ex(out, make(r.in), map, 0, r.open, r.close, bracket_name,
                                                 &calls, scratch));
        EXPECT_EQ(text(out), r.want);
        EXPECT_EQ(calls, r.calls);
        // The names are collected in the scratch string, so it must own a block once the routine
        // has been called.
        if (calls > 0) {
            EXPECT_GE(scratch->capacity, 16u);
        }
    }
    // Without a routine the delimiters are plain text and no scratch string is needed; the map
    // still applies.
    keldon_string* out = make(nullptr);
    ASSERT_TRUE(
        keldon_string_replace_map_ex(out, make("{x}$v"), map, 0, "{", "}", nullptr, nullptr, nullptr));
    EXPECT_EQ(text(out), "{x}9");
    keldon_error_set(0);
    // A routine without a scratch string is refused. This must happen before any call, since
    // bracket_name would write through the null argument.
    EXPECT_EQ(keldon_string_replace_map_ex(out, make("a"), map, 0, "{", "}", bracket_name, nullptr, nullptr),
              0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Both bytes of "}}" must be passed over after the name; skipping only one would leave
// "<[name]}>". The map is empty here, so the delimiters alone do the work.
TEST_F(StringTest, ReplaceMapExSkipsTheWholeClosingDelimiter) {
    keldon_strmap* map = keldon_strmap_new(pool_, 0, 1);
    keldon_string* out = make(nullptr);
    int calls = 0;
    ASSERT_TRUE(keldon_string_replace_map_ex(out, make("<{{name}}>"), map, 0, "{{", "}}", bracket_name,
                                             &calls, make(nullptr)));
    EXPECT_EQ(text(out), "<[name]>");
}

// ---- case, white space and tokens -----------------------------------------------------

TEST_F(StringTest, CaseRoutines) {
    // The first letter and the letter behind each dash become upper case and the others lower
    // case, so "TYPE" ends up as "Type". Doubled and trailing dashes pass through unchanged.
    keldon_string* s = make("content-TYPE");
    EXPECT_EQ(keldon_string_header_case(s), 1);
    EXPECT_EQ(text(s), "Content-Type");
    keldon_string* t = make("x--a-");
    keldon_string_header_case(t);
    EXPECT_EQ(text(t), "X--A-");

    // The range is a position and a count: 1 and 2 change "bc". KELDON_NPOS runs to the end, and a
    // count that is too large is clipped.
    keldon_string* u = make("abcdef");
    EXPECT_EQ(keldon_string_upper_range(u, 1, 2), 1);
    EXPECT_EQ(text(u), "aBCdef");
    keldon_string_upper_range(u, 4, KELDON_NPOS);
    EXPECT_EQ(text(u), "aBCdEF");
    keldon_string_upper_range(u, 0, 100);
    EXPECT_EQ(text(u), "ABCDEF");
    EXPECT_EQ(keldon_string_upper_range(make(nullptr), 0, 1), 1);
}

// Each run of white space shrinks to one blank, and runs at either end vanish. A single inner tab
// also changes, so text without double blanks may still be altered.
TEST_F(StringTest, CollapseSpaces) {
    struct row {
        const char* name;
        const char* in;
        const char* want;
    } rows[] = {
        {"text example", "  a \t\r\n b  ", "a b"},
        {"only white space", " \t\v\f ", ""},
        {"nothing to do", "a b", "a b"},
        {"inner tab becomes a space", "a\tb", "a b"},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_string* s = make(r.in);
        ASSERT_TRUE(keldon_string_collapse_spaces(s));
        EXPECT_EQ(text(s), r.want);
    }
    EXPECT_TRUE(keldon_string_collapse_spaces(make(nullptr)));
}

// A quoted length includes the quotes it finds, so "ab c" in quotes gives 6, and an unterminated
// one runs to the end. The escape flag lets a backslash protect the next byte: the escaped blank
// in the plain token then gives 4 instead of 2. Bytes above 127 are negative in a signed char and
// must still count as token bytes.
TEST_F(StringTest, TokenLengths) {
    struct row {
        const char* name;
        const char* in;
        uint64_t pos;
        int escape;
        uint64_t quoted;
    } rows[] = {
        {"quoted token", "\"ab c\" d", 0, 0, 6},
        {"unterminated quote", "\"ab", 0, 0, 3},
        {"escaped quote with the flag", "\"a\\\"b\" c", 0, 1, 6},
        {"escaped quote without the flag", "\"a\\\"b\" c", 0, 0, 4},
        {"plain token", "abc def", 0, 0, 3},
        {"plain token with escaped blank", "a\\ b c", 0, 1, 4},
        {"backslash plain without the flag", "a\\ b c", 0, 0, 2},
        {"from a position", "abc def", 4, 0, 3},
        {"position at the end", "abc", 3, 0, 0},
        {"escape at the very end", "ab\\", 0, 1, 3},
        {"utf-8 bytes are token bytes", "\xc3\xa9t\xc3\xa9 x", 0, 0, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(keldon_string_token_length_quoted(make(r.in), r.pos, r.escape), r.quoted);
    }
    EXPECT_EQ(keldon_string_token_length_escaped(make("ab\\ c d"), 0), 5u);
    EXPECT_EQ(keldon_string_token_length_escaped(make("ab\\"), 0), 3u);
    EXPECT_EQ(keldon_string_token_length_escaped(make(" ab"), 0), 0u);
    EXPECT_EQ(keldon_string_token_length_escaped(make("ab"), 7), 0u);

    // The result is a position, not a count. An escaped blank is skipped like a plain one, so two
    // blanks, a backslash and a blank lead to position 4. When nothing but blanks or a lone final
    // backslash is left, the answer is -1.
    EXPECT_EQ(keldon_string_skip_blanks_escaped(make("  ab"), 0), 2);
    EXPECT_EQ(keldon_string_skip_blanks_escaped(make("  \\ x"), 0), 4);
    EXPECT_EQ(keldon_string_skip_blanks_escaped(make(" \t\n"), 0), -1);
    EXPECT_EQ(keldon_string_skip_blanks_escaped(make(" \\"), 0), -1);
    EXPECT_EQ(keldon_string_skip_blanks_escaped(make("a \xc3\xa9"), 1), 2);
    EXPECT_EQ(keldon_string_skip_blanks_escaped(make("ab"), 5), -1);
}

}  // namespace
