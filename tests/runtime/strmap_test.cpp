/*
 * Exercises an ordered list of name/value entries, in which a name may occur more than once,
 * through its public functions and by reading the stored entries directly. Most cases build a list
 * in the fixture's pool, act on it and compare a full snapshot of names and values, so a change to
 * a neighbouring entry shows as well as a wrong result. The cases that feed a list its own text,
 * or the list itself, use a heap list instead. Where an error code is checked, it is first reset
 * to 0, so that a code left by an earlier call cannot satisfy the check.
 */
#include "runtime/strmap.h"

#include <gtest/gtest.h>

#include "tests/support/pool_fixture.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/text.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Copies by length instead of stopping at a terminator, so a comparison covers each byte the
// string claims to hold. It does not release s: a caller that was given a reference still has to
// give it back.
std::string text(const keldon_string* s) {
    return std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// The snapshot keeps list order and duplicates but leaves out hashes, flags and reference counts;
// tests that care about those read them through entry().
pairs contents(const keldon_strmap* m) {
    pairs out;
    for (uint32_t i = 0; i < keldon_strmap_count(m); ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(m->entries, i));
        out.emplace_back(text(e->name), text(e->value));
    }
    return out;
}

// Hands out a pointer into the list without taking a reference. The tests call it again after a
// change instead of keeping the entry pointer.
const keldon_strmap_entry* entry(const keldon_strmap* m, uint32_t i) {
    return static_cast<const keldon_strmap_entry*>(keldon_vector_get(m->entries, i));
}

class StrmapTest : public keldon::test::PoolTest {
protected:
    // Fills the list with add, not set, so repeated names in init become separate entries in the
    // given order. Failures use EXPECT because the ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    keldon_strmap* list(int case_sensitive, const pairs& init = {}) {
        keldon_strmap* m = keldon_strmap_new(pool_, 0, case_sensitive);
        EXPECT_NE(m, nullptr);
        for (const auto& [n, v] : init) {
            EXPECT_TRUE(keldon_strmap_add(m, n.c_str(), v.c_str()));
        }
        return m;
    }
};

// A list on the heap: every string is a block of its own, so a string freed too early
// or never released shows in the sanitizer build.
struct heap_list {
    // Owned: the destructor gives back the reference that keldon_strmap_new returned.
    keldon_strmap* m;
    explicit heap_list(int case_sensitive)
        : m(keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, case_sensitive)) {}
    ~heap_list() { keldon_object_release(m); }
    // A copy would release the same list a second time, so copying is ruled out.
    heap_list(const heap_list&) = delete;
    heap_list& operator=(const heap_list&) = delete;
};

TEST_F(StrmapTest, LookupFollowsTheListsCaseRule) {
    keldon_strmap* loose = list(0, {{"Content-Type", "text/html"}});
    keldon_string* v = keldon_strmap_get(loose, "content-type");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text(v), "text/html");
    EXPECT_EQ(v->refcount, 2);  // retained for the caller
    // Only the caller's reference goes; the list still holds its own, so the entry can be read on
    // the next line.
    keldon_object_release(v);
    // Comparing pointers, not texts, shows that the raw getter hands out the stored string itself.
    // No reference is given back for it here.
    EXPECT_EQ(keldon_strmap_get_raw(loose, "CONTENT-TYPE"), entry(loose, 0)->value);

    keldon_strmap* exact = list(1, {{"Content-Type", "text/html"}});
    keldon_error_set(0);
    EXPECT_EQ(keldon_strmap_get(exact, "content-type"), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_NE(keldon_strmap_get_raw(exact, "Content-Type"), nullptr);
    EXPECT_EQ(exact->case_sensitive, 1u);
    // A nonzero case flag is stored as 1: 7 goes in and 1 comes out, so the field can be compared
    // with 1 directly.
    EXPECT_EQ(keldon_strmap_new(pool_, 0, 7)->case_sensitive, 1u);
}

TEST_F(StrmapTest, DuplicatesKeepTheirOrder) {
    keldon_strmap* m = list(0, {{"Set-Cookie", "a=1"}, {"Host", "x"}, {"set-cookie", "b=2"}});
    EXPECT_EQ(keldon_strmap_count(m), 3u);
    // A lookup by name gives the first of several matches, here index 0 and not index 2.
    EXPECT_EQ(text(keldon_strmap_get_raw(m, "SET-COOKIE")), "a=1");
    // The third argument is the index to start at, which is itself examined, and the last one
    // picks the direction. The matches sit at 0 and 2: forward from 1 passes "Host" and gives 2,
    // backward from 2 gives 2 itself, and backward from 1 gives 0.
    EXPECT_EQ(keldon_strmap_find(m, "Set-Cookie", 0, 1), 0);
    EXPECT_EQ(keldon_strmap_find(m, "Set-Cookie", 1, 1), 2);
    EXPECT_EQ(keldon_strmap_find(m, "Set-Cookie", 2, 0), 2);
    EXPECT_EQ(keldon_strmap_find(m, "Set-Cookie", 1, 0), 0);
    struct row {
        const char* name;
        int32_t start;
        int forward;
    } misses[] = {{"after the last", 3, 1}, {"far outside", 100, 0}, {"negative", -1, 1}};
    // With three entries the valid starts are 0 to 2. A start outside them is not clamped:
    // searching backward from 100 gives -1, not the match at 2. It is reported as a plain miss,
    // ENOENT, not as a bad index.
    for (const row& r : misses) {
        SCOPED_TRACE(r.name);
        keldon_error_set(0);
        EXPECT_EQ(keldon_strmap_find(m, "Set-Cookie", r.start, r.forward), -1);
        EXPECT_EQ(keldon_error_get(), ENOENT);
    }
}

TEST_F(StrmapTest, EqualHashesWithDifferentNamesAreToldApart) {
    keldon_strmap* m = list(0, {{"ab", "1"}, {"ba", "2"}});
    // This collision is what the test rests on. If the hash function changes so that the two names
    // differ in hash, another colliding pair is needed, or the checks below prove nothing.
    EXPECT_EQ(entry(m, 0)->hash, entry(m, 1)->hash);
    EXPECT_EQ(text(keldon_strmap_get_raw(m, "BA")), "2");
    // Starting at 1, the search meets only "ba", whose hash is equal, so a match on the hash alone
    // would wrongly give 1.
    EXPECT_EQ(keldon_strmap_find(m, "ab", 1, 1), -1);
}

TEST_F(StrmapTest, EntriesHoldTheNameHashAndUnregisteredStrings) {
    keldon_strmap* m = list(1, {{"Host", "x"}});
    ASSERT_TRUE(keldon_strmap_add(m, nullptr, nullptr));
    // The stored hash ignores case even in a case-sensitive list: the entry is named "Host" and
    // the hash is that of "host". Case is therefore decided by comparing the names.
    EXPECT_EQ(entry(m, 0)->hash, keldon_hash_nocase("host"));
    EXPECT_EQ(entry(m, 1)->hash, 0);
    EXPECT_EQ(entry(m, 1)->name->data, nullptr);  // null texts make strings without data
    EXPECT_EQ(entry(m, 1)->value->data, nullptr);
    // An entry added with a null name has hash 0 and is found by the empty name, here at index 1.
    EXPECT_EQ(keldon_strmap_find(m, "", 0, 1), 1);
    for (uint32_t i = 0; i < 2; ++i) {
        // The list was made with flags 0, yet its strings and its vector carry the unregistered
        // flag, so the flag does not come from the list's own flags.
        EXPECT_EQ(entry(m, i)->name->flags, KELDON_OBJ_UNREGISTERED);
        EXPECT_EQ(entry(m, i)->value->flags, KELDON_OBJ_UNREGISTERED);
        EXPECT_EQ(entry(m, i)->name->pool, pool_);
    }
    EXPECT_EQ(m->entries->flags, KELDON_OBJ_UNREGISTERED);
}

TEST_F(StrmapTest, TheListsMarkIsPassedOnAndClearedOnRelease) {
    keldon_strmap* m = keldon_strmap_new(pool_, KELDON_OBJ_MARK | KELDON_OBJ_UNREGISTERED, 0);
    ASSERT_TRUE(keldon_strmap_add(m, "a", "1"));
    EXPECT_EQ(entry(m, 0)->name->flags, KELDON_OBJ_UNREGISTERED | KELDON_OBJ_MARK);
    // This takes a reference to the stored string, so it outlives the removal below. The count is
    // back at 1 once the list has dropped its own reference.
    keldon_string* kept = keldon_strmap_value_at(m, 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->flags & KELDON_OBJ_MARK, KELDON_OBJ_MARK);
    ASSERT_TRUE(keldon_strmap_remove_at(m, 0));
    // The caller's reference survives the removal, without the list's mark.
    EXPECT_EQ(text(kept), "1");
    EXPECT_EQ(kept->flags & KELDON_OBJ_MARK, 0u);
    EXPECT_EQ(kept->refcount, 1);
    keldon_object_release(kept);
}

TEST_F(StrmapTest, SetChangesTheFirstEntryOrAppends) {
    keldon_strmap* m = list(0, {{"A", "1"}, {"B", "2"}, {"a", "3"}});
    // "a" matches "A" at index 0. Only the value changes: the name keeps its spelling, and the
    // later entry "a" keeps "3" although it matches too.
    ASSERT_TRUE(keldon_strmap_set(m, "a", "9"));
    ASSERT_TRUE(keldon_strmap_set(m, "C", "4"));
    EXPECT_EQ(contents(m), (pairs{{"A", "9"}, {"B", "2"}, {"a", "3"}, {"C", "4"}}));
    // Finding the name already there counts as success: the call returns nonzero and "B" keeps
    // "2".
    ASSERT_TRUE(keldon_strmap_add_absent(m, "b", "x"));
    ASSERT_TRUE(keldon_strmap_add_absent(m, "D", "5"));
    EXPECT_EQ(contents(m), (pairs{{"A", "9"}, {"B", "2"}, {"a", "3"}, {"C", "4"}, {"D", "5"}}));
    // A null value does not remove the entry; it stays at index 4 with a value that has no data.
    ASSERT_TRUE(keldon_strmap_set(m, "D", nullptr));
    EXPECT_EQ(entry(m, 4)->value->data, nullptr);
}

TEST_F(StrmapTest, AppendValue) {
    keldon_strmap* m = list(0, {{"Accept", "a"}});
    // The separator goes only between an existing value and the new text. When the name is
    // missing, as in the second list, the entry is created with "b" alone, and a null separator
    // joins "b" and "c" directly.
    ASSERT_TRUE(keldon_strmap_append_value(m, "accept", "b", ", "));
    EXPECT_EQ(contents(m), (pairs{{"Accept", "a, b"}}));
    keldon_strmap* other = list(0);
    ASSERT_TRUE(keldon_strmap_append_value(other, "Accept", "b", ", "));
    EXPECT_EQ(contents(other), (pairs{{"Accept", "b"}}));
    ASSERT_TRUE(keldon_strmap_append_value(other, "Accept", "c", nullptr));
    EXPECT_EQ(contents(other), (pairs{{"Accept", "bc"}}));
}

TEST(StrmapAliasTest, SettingAValueToItsOwnTextKeepsIt) {
    // These cases run without the PoolTest fixture, so the thread's context is set up before the
    // first list call.
    ASSERT_TRUE(keldon_thread_context_ensure());
    heap_list h(0);
    ASSERT_TRUE(keldon_strmap_add(h.m, "Name", "0123456789abcd"));
    keldon_string* v = entry(h.m, 0)->value;
    // Source and target are the same text here. Releasing or clearing the old value before copying
    // from it would lose the text.
    ASSERT_TRUE(keldon_strmap_set_value_at(h.m, 0, keldon_string_cstr(v)));
    EXPECT_EQ(contents(h.m), (pairs{{"Name", "0123456789abcd"}}));
    // The value is fetched from the entry again instead of through v, since the call above may
    // have replaced the string that v points to.
    ASSERT_TRUE(keldon_strmap_set(h.m, "name", keldon_string_cstr(entry(h.m, 0)->value)));
    EXPECT_EQ(contents(h.m), (pairs{{"Name", "0123456789abcd"}}));
    // A part of its own text, and the whole entry from its own texts.
    ASSERT_TRUE(keldon_strmap_set_value_at(h.m, 0, keldon_string_cstr(entry(h.m, 0)->value) + 10));
    // Skipping 10 characters of "0123456789abcd" leaves "abcd".
    EXPECT_EQ(contents(h.m), (pairs{{"Name", "abcd"}}));
    // Name and value trade places. Both sources must be read before either is overwritten: writing
    // the name first and then reading it for the value would give "abcd" twice.
    ASSERT_TRUE(keldon_strmap_set_at(h.m, 0, keldon_string_cstr(entry(h.m, 0)->value),
                                     keldon_string_cstr(entry(h.m, 0)->name)));
    EXPECT_EQ(contents(h.m), (pairs{{"abcd", "Name"}}));
    // Appending the value to itself grows the block it is read from.
    ASSERT_TRUE(keldon_strmap_add(h.m, "x", "0123456789abcd"));
    keldon_string* x = entry(h.m, 1)->value;
    // The separator also points into the value: offset 13 of its 14 characters is the last "d".
    // The result is 14 + 1 + 14 = 29 characters, and both sources must survive the growth of the
    // block.
    ASSERT_TRUE(keldon_strmap_append_value(h.m, "x", keldon_string_cstr(x), keldon_string_cstr(x) + 13));
    EXPECT_EQ(text(entry(h.m, 1)->value), "0123456789abcdd0123456789abcd");
}

TEST_F(StrmapTest, ByteRangesMatchExactlyThoseBytes) {
    keldon_strmap* m = list(0, {{"charsets", "no"}, {"Charset", "latin1"}});
    const char* param = "charset=utf-8";
    // Seven bytes of param are "charset", which equals "Charset" at 1 without case. "charsets" at
    // 0 begins with the same bytes but is longer, so it must not match. Six bytes, "charse", begin
    // both names and match neither.
    EXPECT_EQ(keldon_strmap_find_bytes(m, param, 7, 0, 1), 1);
    EXPECT_EQ(keldon_strmap_find_bytes(m, param, 6, 0, 1), -1);
    // param + 8 skips "charset=" and the next 5 bytes are "utf-8". The name range is followed by
    // "=" and not by a terminator, so the length has to be obeyed.
    ASSERT_TRUE(keldon_strmap_set_bytes(m, param, 7, param + 8, 5));
    EXPECT_EQ(contents(m), (pairs{{"charsets", "no"}, {"Charset", "utf-8"}}));
    const char* q = "q=1";
    ASSERT_TRUE(keldon_strmap_add_bytes(m, q, 1, q + 2, 1));
    // A null source gives an empty value whatever the length says; the 3 must not lead to a read.
    ASSERT_TRUE(keldon_strmap_set_value_bytes_at(m, 0, nullptr, 3));
    EXPECT_EQ(contents(m), (pairs{{"charsets", ""}, {"Charset", "utf-8"}, {"q", "1"}}));
    keldon_error_set(0);
    // A null name is a bad argument even with length 0, so the code is EINVAL and not the ENOENT
    // of a miss.
    EXPECT_EQ(keldon_strmap_find_bytes(m, nullptr, 0, 0, 1), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(StrmapTest, AddExFiltersTheName) {
    keldon_strmap* m = list(0);
    // The filter works on the new entry's name, so the list stores "Content-Length" and not the
    // spelling passed in.
    ASSERT_TRUE(keldon_strmap_add_ex(m, "content-length", "5", keldon_string_header_case));
    EXPECT_EQ(contents(m), (pairs{{"Content-Length", "5"}}));
    EXPECT_EQ(text(keldon_strmap_get_raw(m, "CONTENT-LENGTH")), "5");
    ASSERT_TRUE(keldon_strmap_add_ex(m, "x", "y", nullptr));

    // A filter that changes the hash: the stored hash is that of the filtered name.
    keldon_strmap* exact = list(1);
    auto shout = [](keldon_string* s) { return keldon_string_set(s, "SHOUT"); };
    ASSERT_TRUE(keldon_strmap_add_ex(exact, "quiet", "1", shout));
    EXPECT_EQ(keldon_strmap_find(exact, "SHOUT", 0, 1), 0);

    auto refuse = [](keldon_string*) { return 0; };
    // A filter that returns 0 cancels the whole add. The count stays at 2, for "Content-Length"
    // and "x".
    EXPECT_EQ(keldon_strmap_add_ex(m, "bad", "1", refuse), 0);
    EXPECT_EQ(keldon_strmap_count(m), 2u);
}

TEST_F(StrmapTest, IndexedOperations) {
    keldon_strmap* m = list(1, {{"a", "1"}, {"c", "3"}});
    ASSERT_TRUE(keldon_strmap_insert(m, 1, "b", "2"));
    // After the first insert the count is 3, so index 3 is one past the last entry and appends.
    // Any higher index would be refused.
    ASSERT_TRUE(keldon_strmap_insert(m, 3, "d", "4"));
    ASSERT_TRUE(keldon_strmap_insert(m, 0, "0", "0"));
    EXPECT_EQ(contents(m), (pairs{{"0", "0"}, {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
    ASSERT_TRUE(keldon_strmap_set_at(m, 0, "z", "26"));
    // Replacing the name has to replace the stored hash too, or lookups would go on comparing with
    // the hash of "0".
    EXPECT_EQ(entry(m, 0)->hash, keldon_hash_nocase("z"));
    ASSERT_TRUE(keldon_strmap_set_value_at(m, 1, "one"));
    // The arguments are a start and a count: indexes 2 and 3, "b" and "c", go, and "d" moves down
    // to 2.
    ASSERT_TRUE(keldon_strmap_remove(m, 2, 2));
    EXPECT_EQ(contents(m), (pairs{{"z", "26"}, {"a", "one"}, {"d", "4"}}));
    // Removing nothing at the very end is allowed: start 3 equals the count, and the call succeeds
    // without a change.
    ASSERT_TRUE(keldon_strmap_remove(m, 3, 0));
    keldon_string* name = keldon_strmap_name_at(m, 2);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(text(name), "d");
    keldon_object_release(name);
    keldon_string* value = keldon_strmap_value_at(m, 2);
    EXPECT_EQ(text(value), "4");
    keldon_object_release(value);
    EXPECT_EQ(keldon_strmap_value_at_raw(m, 0), entry(m, 0)->value);
}

TEST_F(StrmapTest, BadIndexesAndNullListsChangeNothing) {
    keldon_strmap* m = list(0, {{"a", "1"}});
    // Each row turns its result into an int that is 0 on failure: pointers are compared with null,
    // and find adds 1 so that -1 becomes 0. Insert reports EINVAL for a bad index while the other
    // indexed calls report ERANGE.
    struct row {
        const char* name;
        int (*op)(keldon_strmap*);
        int32_t err;
    } rows[] = {
        {"insert past the count", [](keldon_strmap* x) { return keldon_strmap_insert(x, 2, "b", "2"); },
         EINVAL},
        {"set_at past the end", [](keldon_strmap* x) { return keldon_strmap_set_at(x, 1, "b", "2"); },
         ERANGE},
        {"set_value_at past the end", [](keldon_strmap* x) { return keldon_strmap_set_value_at(x, 1, "2"); },
         ERANGE},
        {"set_value_bytes_at past the end",
         [](keldon_strmap* x) { return keldon_strmap_set_value_bytes_at(x, 5, "2", 1); }, ERANGE},
        {"remove beyond the count", [](keldon_strmap* x) { return keldon_strmap_remove(x, 0, 2); }, ERANGE},
        {"remove with a huge count", [](keldon_strmap* x) { return keldon_strmap_remove(x, 1, UINT32_MAX); },
         ERANGE},
        {"remove_at past the end", [](keldon_strmap* x) { return keldon_strmap_remove_at(x, 1); }, ERANGE},
        {"name_at past the end",
         [](keldon_strmap* x) { return static_cast<int>(keldon_strmap_name_at(x, 1) != nullptr); }, ERANGE},
        {"value_at past the end",
         [](keldon_strmap* x) { return static_cast<int>(keldon_strmap_value_at(x, 1) != nullptr); }, ERANGE},
        {"value_at_raw past the end",
         [](keldon_strmap* x) { return static_cast<int>(keldon_strmap_value_at_raw(x, 9) != nullptr); },
         ERANGE},
        {"find with a null name", [](keldon_strmap* x) { return keldon_strmap_find(x, nullptr, 0, 1) + 1; },
         EINVAL},
        {"get with a null name",
         [](keldon_strmap* x) { return static_cast<int>(keldon_strmap_get(x, nullptr) != nullptr); }, EINVAL},
    };
    // The rows share one list, so its contents are checked after each of them. In the huge count
    // row, 1 + UINT32_MAX wraps to 0 in 32 bits, so a range check on that sum would let the call
    // through.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_error_set(0);
        EXPECT_EQ(r.op(m), 0);
        EXPECT_EQ(keldon_error_get(), r.err);
        EXPECT_EQ(contents(m), (pairs{{"a", "1"}}));
    }
    struct null_row {
        const char* name;
        int (*op)();
    } nulls[] = {
        {"add", [] { return keldon_strmap_add(nullptr, "a", "b"); }},
        {"add_ex", [] { return keldon_strmap_add_ex(nullptr, "a", "b", nullptr); }},
        {"add_bytes", [] { return keldon_strmap_add_bytes(nullptr, "a", 1, "b", 1); }},
        {"insert", [] { return keldon_strmap_insert(nullptr, 0, "a", "b"); }},
        {"set_at", [] { return keldon_strmap_set_at(nullptr, 0, "a", "b"); }},
        {"set_value_at", [] { return keldon_strmap_set_value_at(nullptr, 0, "b"); }},
        {"set_value_bytes_at", [] { return keldon_strmap_set_value_bytes_at(nullptr, 0, "b", 1); }},
        {"remove", [] { return keldon_strmap_remove(nullptr, 0, 0); }},
        {"remove_matching", [] { return keldon_strmap_remove_matching(nullptr, "*", 16); }},
        {"name_at", [] { return static_cast<int>(keldon_strmap_name_at(nullptr, 0) != nullptr); }},
        {"value_at", [] { return static_cast<int>(keldon_strmap_value_at(nullptr, 0) != nullptr); }},
        {"find", [] { return keldon_strmap_find(nullptr, "a", 0, 1) + 1; }},
        {"find_bytes", [] { return keldon_strmap_find_bytes(nullptr, "a", 1, 0, 1) + 1; }},
        {"set", [] { return keldon_strmap_set(nullptr, "a", "b"); }},
        {"set_bytes", [] { return keldon_strmap_set_bytes(nullptr, "a", 1, "b", 1); }},
        {"add_absent", [] { return keldon_strmap_add_absent(nullptr, "a", "b"); }},
        {"append_value", [] { return keldon_strmap_append_value(nullptr, "a", "b", ","); }},
        {"add_all", [] { return keldon_strmap_add_all(nullptr, nullptr); }},
        {"set_all", [] { return keldon_strmap_set_all(nullptr, nullptr); }},
        {"add_all_absent", [] { return keldon_strmap_add_all_absent(nullptr, nullptr); }},
    };
    // A null list is refused with EINVAL even where the second list is null as well, although a
    // null second list is accepted once the first one exists.
    for (const null_row& r : nulls) {
        SCOPED_TRACE(r.name);
        keldon_error_set(0);
        EXPECT_EQ(r.op(), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    // Counting is the exception: a null list reads as empty.
    EXPECT_EQ(keldon_strmap_count(nullptr), 0u);
}

TEST_F(StrmapTest, RemoveMatching) {
    struct row {
        const char* name;
        int case_sensitive;
        const char* pattern;
        uint32_t flags;
        int result;
        pairs left;
    } rows[] = {
        {"wildcard without case", 0, "x-*", 16, 1, {{"Host", "h"}, {"/a", "1"}, {"/a/b", "2"}, {"/ab", "3"}}},
        {"wildcard with case",
         1,
         "x-*",
         16,
         1,
         {{"X-Forwarded-For", "f"}, {"Host", "h"}, {"/a", "1"}, {"/a/b", "2"}, {"/ab", "3"}}},
        {"nothing matched",
         0,
         "y-*",
         16,
         0,
         {{"X-Forwarded-For", "f"}, {"Host", "h"}, {"x-a", "a"}, {"/a", "1"}, {"/a/b", "2"}, {"/ab", "3"}}},
        {"plain equality",
         0,
         "HOST",
         0,
         1,
         {{"X-Forwarded-For", "f"}, {"x-a", "a"}, {"/a", "1"}, {"/a/b", "2"}, {"/ab", "3"}}},
        {"path prefix takes the folder and what lies under it",
         0,
         "/a",
         8,
         1,
         {{"X-Forwarded-For", "f"}, {"Host", "h"}, {"x-a", "a"}, {"/ab", "3"}}},
        {"prefix or wildcard", 0, "/a*", 8 | 16, 1, {{"X-Forwarded-For", "f"}, {"Host", "h"}, {"x-a", "a"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Built afresh for each row, because a removal would otherwise change what the next row
        // starts from.
        keldon_strmap* m = list(r.case_sensitive, {{"X-Forwarded-For", "f"},
                                                   {"Host", "h"},
                                                   {"x-a", "a"},
                                                   {"/a", "1"},
                                                   {"/a/b", "2"},
                                                   {"/ab", "3"}});
        keldon_error_set(0);
        // The result says whether anything was removed, not how many: "x-*" without case takes two
        // entries and still returns 1. The prefix row takes "/a" and "/a/b" but leaves "/ab",
        // since a prefix has to end at a path separator.
        EXPECT_EQ(keldon_strmap_remove_matching(m, r.pattern, r.flags), r.result);
        EXPECT_EQ(contents(m), r.left);
        if (r.result == 0) {
            EXPECT_EQ(keldon_error_get(), ENOENT);
        }
    }
}

TEST_F(StrmapTest, WholeListOperations) {
    keldon_strmap* m = list(0, {{"a", "1"}, {"b", "2"}});
    keldon_strmap* o = list(0, {{"B", "20"}, {"c", "30"}, {"c", "31"}});
    // Each name is looked up as the copy goes along. "B" is already there as "b", the first "c" is
    // added with "30", and the second then finds it present, so "31" is dropped.
    ASSERT_TRUE(keldon_strmap_add_all_absent(m, o));
    EXPECT_EQ(contents(m), (pairs{{"a", "1"}, {"b", "2"}, {"c", "30"}}));
    // Entries are applied in order, so the last duplicate wins: "c" becomes "30" and then "31".
    // The name "b" keeps its spelling.
    ASSERT_TRUE(keldon_strmap_set_all(m, o));
    EXPECT_EQ(contents(m), (pairs{{"a", "1"}, {"b", "20"}, {"c", "31"}}));
    // No lookup takes place here: all three entries are appended, duplicates included, which gives
    // 3 + 3 = 6.
    ASSERT_TRUE(keldon_strmap_add_all(m, o));
    EXPECT_EQ(contents(m),
              (pairs{{"a", "1"}, {"b", "20"}, {"c", "31"}, {"B", "20"}, {"c", "30"}, {"c", "31"}}));
    // A null second list means there is nothing to copy, and that counts as success.
    EXPECT_TRUE(keldon_strmap_add_all(m, nullptr));
    EXPECT_TRUE(keldon_strmap_set_all(m, nullptr));
    EXPECT_TRUE(keldon_strmap_add_all_absent(m, nullptr));
    // Copies are the list's own strings.
    EXPECT_NE(entry(m, 3)->value, entry(o, 0)->value);
}

TEST(StrmapAliasTest, AListGivenAsItsOwnOther) {
    ASSERT_TRUE(keldon_thread_context_ensure());
    heap_list h(0);
    ASSERT_TRUE(keldon_strmap_add(h.m, "a", "1"));
    ASSERT_TRUE(keldon_strmap_add(h.m, "A", "2"));
    // The list grows while it is being read, so the copy has to stop at the two entries present at
    // the start; checking the live count each time would never end.
    ASSERT_TRUE(keldon_strmap_add_all(h.m, h.m));
    EXPECT_EQ(contents(h.m), (pairs{{"a", "1"}, {"A", "2"}, {"a", "1"}, {"A", "2"}}));
    // Each of the four names matches index 0 first, so that value becomes "1", "2", "1" and
    // finally "2" while the others stay. The first step also sets the value from its own text.
    ASSERT_TRUE(keldon_strmap_set_all(h.m, h.m));
    EXPECT_EQ(contents(h.m), (pairs{{"a", "2"}, {"A", "2"}, {"a", "1"}, {"A", "2"}}));
    ASSERT_TRUE(keldon_strmap_add_all_absent(h.m, h.m));
    EXPECT_EQ(keldon_strmap_count(h.m), 4u);
}

TEST_F(StrmapTest, CreateUsesTheThreadsPool) {
    keldon_strmap* m = keldon_strmap_create(0);
    ASSERT_NE(m, nullptr);
    // Unlike list(), which passes pool_, create takes only the case flag and finds the pool
    // itself.
    EXPECT_EQ(m->pool, keldon_thread_pool());
    EXPECT_EQ(m->flags, 0u);
    ASSERT_TRUE(keldon_strmap_add(m, "k", "v"));
    keldon_object_release(m);
}

TEST_F(StrmapTest, ReplaceMapUsesTheListInOrder) {
    keldon_strmap* m = list(1, {{"%h", "host"}, {"%p", "80"}});
    keldon_string* out = keldon_string_new(pool_, 0, nullptr);
    // The list is case-sensitive, so "%h" becomes "host" and "%p" becomes "80", while "%H" has no
    // entry and stays as written.
    ASSERT_TRUE(keldon_string_replace_map(out, keldon_string_new(pool_, 0, "http://%h:%p/%H"), m, 0));
    EXPECT_EQ(text(out), "http://host:80/%H");
}

}  // namespace
