/*
 * Keeps name/value string pairs in order in a vector of entries, each with a hash of its name, and
 * finds a name by walking that vector. The public functions check their arguments, turn each input
 * form into a small text view and pass it to shared routines: find_entry for lookups, add_entry
 * for growth, set_value for replacement. Those store fresh strings that the list owns, and
 * entry_free is the vector's hook for giving them up. The hash must match the name as stored,
 * because a lookup rejects an entry on its hash before it reads the name.
 */
#include "runtime/strmap.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/text.h"

using keldon::detail::fail;
using keldon::detail::fail_index;
using keldon::detail::fail_null;

namespace {

// A text to store: p null makes a string without data (it reads as "").
struct text {
    const char* p;
    uint64_t n;
    std::string_view view() const noexcept {
        return p == nullptr ? std::string_view() : std::string_view(p, n);
    }
};

// A null pointer is kept as null with length 0, so strlen never sees it and the stored string has
// no data rather than an empty text.
text of(const char* s) noexcept {
    return {s, s == nullptr ? 0 : std::strlen(s)};
}
// A null pointer forces the length to 0 whatever count came with it, so no later copy or compare
// reads n bytes from nowhere.
text of_bytes(const void* b, uint64_t n) noexcept {
    return {static_cast<const char*>(b), b == nullptr ? 0 : n};
}
text of_string(const keldon_string* s) noexcept {
    return (s == nullptr || s->data == nullptr) ? text{nullptr, 0} : text{s->data, s->length};
}

// Folds ASCII letters only, so 'A' (65) becomes 'a' (97); other bytes pass unchanged and the
// result does not depend on the locale.
constexpr char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Compares lengths first, so the loop below can index both texts with one counter. Names may
// contain zero bytes, as the length and not a terminator ends them.
bool same_name(const keldon_string* name, std::string_view want, bool exact) noexcept {
    std::string_view have = of_string(name).view();
    if (have.size() != want.size()) {
        return false;
    }
    if (exact) {
        return have == want;
    }
    for (size_t i = 0; i < have.size(); ++i) {
        if (lower(have[i]) != lower(want[i])) {
            return false;
        }
    }
    return true;
}

// Clears the mark this list may have put on the string, then lets it go.
void drop(keldon_string* s) noexcept {
    if (s != nullptr) {
        keldon::detail::error_keeper keep;
        keldon_object_set_flag8(s, 0);
        keldon_object_release(s);
    }
}

// Gives up both strings of one entry. The fields are nulled so that a second pass over the same
// element finds nothing to release; drop accepts null.
int entry_free(void* element) {
    auto* e = static_cast<keldon_strmap_entry*>(element);
    drop(e->name);
    drop(e->value);
    e->name = nullptr;
    e->value = nullptr;
    return 1;
}

int entry_visit(void* element, keldon_visitor* visitor) {
    auto* e = static_cast<keldon_strmap_entry*>(element);
    return keldon_object_visit_item(e->name, visitor) && keldon_object_visit_item(e->value, visitor);
}

// Also called by hand when construction fails, so it copes with a list that has no vector yet and
// leaves entries null behind it.
void strmap_destroy(keldon_object* obj) {
    auto* m = static_cast<keldon_strmap*>(obj);
    if (m->entries != nullptr) {
        keldon_object_release(m->entries);
        m->entries = nullptr;
    }
}

int strmap_visit(void* obj, keldon_visitor* visitor) {
    return keldon_object_visit_item(static_cast<keldon_strmap*>(obj)->entries, visitor);
}

// Does no range check of its own: callers compare the index with the count first, or use an index
// that find_entry has just returned.
keldon_strmap_entry* entry_at(const keldon_strmap* m, uint32_t index) noexcept {
    return static_cast<keldon_strmap_entry*>(keldon_vector_get(m->entries, index));
}

// A string of the list's own: never registered, carrying the list's mark.
keldon_string* make(const keldon_strmap* m, text t) noexcept {
    return keldon::detail::string_new_bytes(m->pool, KELDON_OBJ_UNREGISTERED | (m->flags & KELDON_OBJ_MARK),
                                            t.p, t.n);
}

// Walks from start in either direction and returns the first match, so a caller resumes after
// index i by passing i + 1, or i - 1 when going backward. A start outside the list ends the loop
// at once and reports ENOENT. The list pointer must not be null here.
int32_t find_entry(const keldon_strmap* m, std::string_view name, int32_t start, bool forward) noexcept {
    int64_t count = keldon_vector_count(m->entries);
    if (count == 0) {
        // Most lookups of a request go to maps that are still empty: no hash for them.
        return fail_index(ENOENT);
    }
    // The hash ignores case even when the list is case-sensitive, so "Host" and "host" share a
    // hash and same_name settles the difference.
    int32_t hash = keldon::detail::hash_nocase(name);
    bool exact = m->case_sensitive != 0;
    // Straight over the elements: every header lookup walks a list this way.
    const auto* entries =
        count > 0 ? reinterpret_cast<const keldon_strmap_entry*>(m->entries->elements) : nullptr;
    // The counter is signed and 64 bits wide: a backward walk ends by reaching -1, and a forward
    // one can be compared with any 32-bit count.
    for (int64_t i = start; i >= 0 && i < count; i += forward ? 1 : -1) {
        const keldon_strmap_entry* e = &entries[i];
        if (e->hash == hash && same_name(e->name, name, exact)) {
            return static_cast<int32_t>(i);
        }
    }
    return fail_index(ENOENT);
}

// Appends (index < 0) or inserts a new entry; whatever was made for a refused pair goes.
int add_entry(keldon_strmap* m, text name, text value, keldon_name_filter_fn filter, int64_t index) noexcept {
    // The index parameter is 64 bits wide so that -1 can mean append while the whole unsigned
    // 32-bit range stays usable for inserts.
    if (m == nullptr) {
        return fail(EINVAL);
    }
    keldon_strmap_entry e{0, make(m, name), nullptr};
    if (e.name == nullptr) {
        return 0;
    }
    // The filter runs on the list's own copy before the value is made, so a refusal has only the
    // name to undo and the caller's text is untouched.
    if (filter != nullptr && !filter(e.name)) {
        drop(e.name);
        return 0;
    }
    // Hashed after the filter, which may have rewritten the name; a hash of the caller's text
    // could then make the entry impossible to find.
    e.hash = keldon::detail::hash_nocase(of_string(e.name).view());
    e.value = make(m, value);
    // Once the vector accepts the entry, the list owns both strings. Until then they belong to
    // this function, which has to drop them on failure.
    if (e.value == nullptr ||
        !(index < 0 ? keldon_vector_append(m->entries, &e)
                    : keldon_vector_insert(m->entries, static_cast<uint32_t>(index), &e))) {
        drop(e.name);
        drop(e.value);
        return 0;
    }
    return 1;
}

// Replaces only the value; the name, its spelling and its hash stay. The replacement is made
// before the old string goes, so a failed allocation leaves the entry as it was, and a text
// pointing into the middle of the old value can still be copied.
int set_value(keldon_strmap* m, uint32_t index, text value) noexcept {
    if (m == nullptr) {
        return fail(EINVAL);
    }
    if (index >= keldon_vector_count(m->entries)) {
        return fail(ERANGE);
    }
    keldon_strmap_entry* e = entry_at(m, index);
    // The entry's own text given back: keep the string rather than free what we copy from.
    text old = of_string(e->value);
    if (e->value != nullptr && value.p == old.p && value.n == old.n) {
        return 1;
    }
    keldon_string* fresh = make(m, value);
    if (fresh == nullptr) {
        return 0;
    }
    keldon_string* prev = e->value;
    e->value = fresh;
    drop(prev);
    return 1;
}

// Only the first entry with the name changes. In a caseless list A=1, B=2, a=3, setting "a" to 9
// gives A=9, B=2, a=3: the stored spelling stays and the later duplicate is left alone.
int set_text(keldon_strmap* m, text name, text value) noexcept {
    int32_t i = find_entry(m, name.view(), 0, true);
    return i >= 0 ? set_value(m, static_cast<uint32_t>(i), value) : add_entry(m, name, value, nullptr, -1);
}

int add_absent_text(keldon_strmap* m, text name, text value) noexcept {
    return find_entry(m, name.view(), 0, true) >= 0 ? 1 : add_entry(m, name, value, nullptr, -1);
}

// Each of the other's entries in order; a list given as its own other sees only the
// entries it had at the start.
template <class Op>
int for_each_of(keldon_strmap* m, const keldon_strmap* other, Op op) noexcept {
    if (m == nullptr) {
        return fail(EINVAL);
    }
    if (other == nullptr) {
        return 1;
    }
    // The count is read once. Adding a two-entry list to itself therefore gives four entries and
    // stops, instead of chasing its own growing end.
    uint32_t n = keldon_vector_count(other->entries);
    for (uint32_t i = 0; i < n; ++i) {
        // The entry is looked up again on each turn, because the operation may grow this same
        // vector and move its elements. The texts passed on point at the strings' data, not into
        // the vector.
        const keldon_strmap_entry* e = entry_at(other, i);
        // The first failure ends the walk, and the entries already handled stay in the target.
        if (!op(m, of_string(e->name), of_string(e->value))) {
            return 0;
        }
    }
    return 1;
}

// The offset of p inside the string's block, or -1.
int64_t offset_in(const keldon_string* s, const char* p) noexcept {
    // Compares addresses as integers against the whole capacity, not just the length. The offset
    // stays meaningful after the block moves, which a pointer would not.
    if (s->data == nullptr || p == nullptr) {
        return -1;
    }
    auto b = reinterpret_cast<uintptr_t>(s->data);
    auto x = reinterpret_cast<uintptr_t>(p);
    return (x >= b && x < b + s->capacity) ? static_cast<int64_t>(x - b) : -1;
}

}  // namespace

keldon_strmap* keldon_strmap_new(keldon_mempool* pool, uint32_t flags, int case_sensitive) noexcept {
    auto* m = keldon::detail::new_object<keldon_strmap>(pool, flags);
    if (m == nullptr) {
        return nullptr;
    }
    m->case_sensitive = case_sensitive ? 1 : 0;
    m->entries = keldon_vector_new(pool, KELDON_OBJ_UNREGISTERED, sizeof(keldon_strmap_entry), entry_free,
                                   entry_visit);
    // A null vector skips the destructor registration. If registration itself fails, releasing the
    // object would not reach the vector, so strmap_destroy is called directly before the release.
    if (m->entries == nullptr || !keldon_object_set_destructor(m, strmap_destroy, strmap_visit)) {
        keldon::detail::error_keeper keep;
        strmap_destroy(m);
        keldon_object_release(m);
        return nullptr;
    }
    return m;
}

keldon_strmap* keldon_strmap_create(int case_sensitive) noexcept {
    return keldon_strmap_new(keldon_thread_pool(), 0, case_sensitive);
}

uint32_t keldon_strmap_count(const keldon_strmap* m) noexcept {
    return m == nullptr ? 0 : keldon_vector_count(m->entries);
}

int keldon_strmap_add(keldon_strmap* m, const char* name, const char* value) noexcept {
    return add_entry(m, of(name), of(value), nullptr, -1);
}

int keldon_strmap_add_ex(keldon_strmap* m, const char* name, const char* value,
                         keldon_name_filter_fn filter) noexcept {
    return add_entry(m, of(name), of(value), filter, -1);
}

int keldon_strmap_add_bytes(keldon_strmap* m, const void* name, uint64_t name_count, const void* value,
                            uint64_t value_count) noexcept {
    return add_entry(m, of_bytes(name, name_count), of_bytes(value, value_count), nullptr, -1);
}

int keldon_strmap_insert(keldon_strmap* m, uint32_t index, const char* name, const char* value) noexcept {
    // An index equal to the count is accepted as the place after the last entry.
    if (m == nullptr || index > keldon_vector_count(m->entries) ||
        !add_entry(m, of(name), of(value), nullptr, index)) {
        return fail(EINVAL);
    }
    return 1;
}

int keldon_strmap_set_at(keldon_strmap* m, uint32_t index, const char* name, const char* value) noexcept {
    if (m == nullptr) {
        return fail(EINVAL);
    }
    if (index >= keldon_vector_count(m->entries)) {
        return fail(ERANGE);
    }
    // The new strings are copies made before the old ones go, so texts taken from the
    // entry itself survive.
    keldon_strmap_entry e{0, make(m, of(name)), nullptr};
    // Nothing in the list has changed yet. Both new strings must exist before the vector is
    // touched, so a failure on the way leaves the old pair in place.
    if (e.name == nullptr) {
        return 0;
    }
    e.hash = keldon::detail::hash_nocase(of_string(e.name).view());
    e.value = make(m, of(value));
    if (e.value == nullptr || !keldon_vector_set(m->entries, index, &e)) {
        drop(e.name);
        drop(e.value);
        return 0;
    }
    return 1;
}

int keldon_strmap_set_value_at(keldon_strmap* m, uint32_t index, const char* value) noexcept {
    return set_value(m, index, of(value));
}

int keldon_strmap_set_value_bytes_at(keldon_strmap* m, uint32_t index, const void* bytes,
                                     uint64_t count) noexcept {
    text t = of_bytes(bytes, count);
    // Null bytes are turned into an empty text here, so the value gets data of length 0, unlike
    // keldon_strmap_set_value_at, where null makes a string without data.
    return set_value(m, index, t.p == nullptr ? text{"", 0} : t);
}

int keldon_strmap_remove(keldon_strmap* m, uint32_t index, uint32_t n) noexcept {
    if (m == nullptr) {
        return fail(EINVAL);
    }
    // The sum is taken in 64 bits: index 4294967295 with n 2 would wrap to 1 in 32 bits and pass
    // the check.
    if (uint64_t{index} + n > keldon_vector_count(m->entries)) {
        return fail(ERANGE);
    }
    return keldon_vector_remove_range(m->entries, index, n);
}

int keldon_strmap_remove_at(keldon_strmap* m, uint32_t index) noexcept {
    return keldon_strmap_remove(m, index, 1);
}

int keldon_strmap_remove_matching(keldon_strmap* m, const char* pattern, uint32_t flags) noexcept {
    if (m == nullptr) {
        return fail(EINVAL);
    }
    // With the swap flag the pattern is the first operand and the name the second.
    uint32_t f = flags | KELDON_CMP_SWAP | (m->case_sensitive ? 0 : KELDON_CMP_NOCASE);
    bool removed = false;
    // The index moves on only when an entry stays. After a removal the next entry has moved into
    // slot i, and stepping forward would skip it; the count is read anew for the same reason.
    for (uint32_t i = 0; i < keldon_vector_count(m->entries);) {
        int r = keldon_string_compare(entry_at(m, i)->name, pattern, f);
        // A path-prefix compare answers 1 for a name under the pattern's folder.
        if (r == 0 || ((flags & KELDON_CMP_PREFIX) && r == 1)) {
            if (!keldon_vector_remove(m->entries, i)) {
                return 0;
            }
            removed = true;
        } else {
            ++i;
        }
    }
    return removed ? 1 : fail(ENOENT);
}

keldon_string* keldon_strmap_value_at_raw(const keldon_strmap* m, uint32_t index) noexcept {
    if (m == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    if (index >= keldon_vector_count(m->entries)) {
        return fail_null<keldon_string>(ERANGE);
    }
    return entry_at(m, index)->value;
}

keldon_string* keldon_strmap_value_at(const keldon_strmap* m, uint32_t index) noexcept {
    keldon_string* v = keldon_strmap_value_at_raw(m, index);
    // The raw getter has already reported a bad argument, so null is simply passed on. A string
    // that cannot be retained is not handed out either.
    return (v != nullptr && keldon_object_retain(v)) ? v : nullptr;
}

keldon_string* keldon_strmap_name_at(const keldon_strmap* m, uint32_t index) noexcept {
    if (m == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    if (index >= keldon_vector_count(m->entries)) {
        return fail_null<keldon_string>(ERANGE);
    }
    keldon_string* s = entry_at(m, index)->name;
    return keldon_object_retain(s) ? s : nullptr;
}

int32_t keldon_strmap_find(const keldon_strmap* m, const char* name, int32_t start, int forward) noexcept {
    if (m == nullptr || name == nullptr) {
        return fail_index(EINVAL);
    }
    return find_entry(m, name, start, forward != 0);
}

int32_t keldon_strmap_find_bytes(const keldon_strmap* m, const void* name, uint64_t count, int32_t start,
                                 int forward) noexcept {
    if (m == nullptr || name == nullptr) {
        return fail_index(EINVAL);
    }
    return find_entry(m, std::string_view(static_cast<const char*>(name), count), start, forward != 0);
}

keldon_string* keldon_strmap_get_raw(const keldon_strmap* m, const char* name) noexcept {
    int32_t i = keldon_strmap_find(m, name, 0, 1);
    return i < 0 ? nullptr : entry_at(m, static_cast<uint32_t>(i))->value;
}

keldon_string* keldon_strmap_get(const keldon_strmap* m, const char* name) noexcept {
    keldon_string* v = keldon_strmap_get_raw(m, name);
    return (v != nullptr && keldon_object_retain(v)) ? v : nullptr;
}

int keldon_strmap_set(keldon_strmap* m, const char* name, const char* value) noexcept {
    if (m == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return set_text(m, of(name), of(value));
}

int keldon_strmap_set_bytes(keldon_strmap* m, const void* name, uint64_t name_count, const void* value,
                            uint64_t value_count) noexcept {
    if (m == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return set_text(m, of_bytes(name, name_count), of_bytes(value, value_count));
}

int keldon_strmap_add_absent(keldon_strmap* m, const char* name, const char* value) noexcept {
    if (m == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    return add_absent_text(m, of(name), of(value));
}

int keldon_strmap_append_value(keldon_strmap* m, const char* name, const char* value,
                               const char* separator) noexcept {
    if (m == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    // Only the first entry with the name is extended. When there is none, the value is added alone
    // and the separator is not used: appending "b" with ", " gives "b" to an empty list but "a, b"
    // where the value was "a".
    int32_t i = find_entry(m, name, 0, true);
    if (i < 0) {
        return add_entry(m, of(name), of(value), nullptr, -1);
    }
    keldon_string* v = entry_at(m, static_cast<uint32_t>(i))->value;
    text sep = of(separator), add = of(value);
    uint64_t total = sep.n + add.n;
    if (total == 0) {
        return 1;
    }
    // The first test catches a wrapped sum of the two lengths, the second a wrapped sum with the
    // present length; otherwise the reserve below would ask for too little.
    if (total < sep.n || total > UINT64_MAX - v->length) {
        return fail(ENOMEM);
    }
    // Either text may come from this very value; find it again after the block grows.
    int64_t sep_off = offset_in(v, sep.p), add_off = offset_in(v, add.p);
    // All the room is reserved before either append. The lengths were fixed earlier, so appending
    // a value "a" to itself with "," copies one byte and gives "a,a", even though the terminator
    // has been overwritten by then.
    if (!keldon::detail::string_reserve(v, v->length + total)) {
        return 0;
    }
    if (sep_off >= 0) {
        sep.p = v->data + sep_off;
    }
    if (add_off >= 0) {
        add.p = v->data + add_off;
    }
    return keldon_string_append_bytes(v, sep.p, sep.n) && keldon_string_append_bytes(v, add.p, add.n);
}

int keldon_strmap_add_all(keldon_strmap* m, const keldon_strmap* other) noexcept {
    return for_each_of(m, other, [](keldon_strmap* list, text name, text value) {
        return add_entry(list, name, value, nullptr, -1);
    });
}

int keldon_strmap_set_all(keldon_strmap* m, const keldon_strmap* other) noexcept {
    // A name repeated in the other list ends with its last value: X=1, X=2 set into an empty list
    // first adds X=1 and then turns it into X=2.
    return for_each_of(m, other, set_text);
}

int keldon_strmap_add_all_absent(keldon_strmap* m, const keldon_strmap* other) noexcept {
    // A name repeated in the other list is added once, because the first copy makes it present for
    // the later ones.
    return for_each_of(m, other, add_absent_text);
}
