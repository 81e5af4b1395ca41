/*
 * Keeps lists of callback records, puts each list into run order when needed, and calls its
 * routines one after another until a result ends the run. Adding an entry or a dependency only
 * clears the list's sorted flag. The next run or dump passes through hooks_prepare, which sorts
 * under one process-wide mutex and then sets the flag, so later runs pay for a single atomic load.
 * The entry vector is shared by all these steps and is reordered in place, so a record is
 * identified by its rank and not by its index.
 */
#include "http/hooks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "http/detail/hooks.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/debug.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::fail;
using keldon::detail::fail_index;

namespace {

// Lists are shared by every connection thread; the first run after start-up sorts under
// this guard so that two first runs cannot race.
std::mutex sort_guard;

// The field is a plain int32_t, so threads that may meet on it go through this view. The direct
// write in keldon_hooks_new needs none, as no other thread has the list yet.
std::atomic_ref<int32_t> sorted_flag(keldon_hooks* list) noexcept {
    return std::atomic_ref<int32_t>(list->sorted);
}

// Element callback of the entry vector, also called by keldon_hooks_add on a local record whose
// append failed. Clearing the pointers makes a second call harmless. owner is left alone because
// it points back to the vector holding the record and is not a counted reference.
int hook_entry_free(void* element) {
    auto* h = static_cast<keldon_hook*>(element);
    if (h->name != nullptr) {
        keldon_object_release(h->name);
        h->name = nullptr;
    }
    if (h->after != nullptr) {
        keldon_object_release(h->after);
        h->after = nullptr;
    }
    return 1;
}

// Reports the same two references that hook_entry_free releases, so a new owned field has to be
// added to both. A refusal from the visitor stops the walk with 0.
int hook_entry_visit(void* element, keldon_visitor* visitor) {
    auto* h = static_cast<keldon_hook*>(element);
    if (h->name != nullptr && !visitor->visit(h->name, visitor)) {
        return 0;
    }
    return h->after == nullptr || visitor->visit(h->after, visitor);
}

// keldon_hooks_new also calls this by hand when the destructor could not be registered, possibly
// with no entries yet, hence the null test.
void hooks_destroy(keldon_object* obj) {
    auto* list = static_cast<keldon_hooks*>(obj);
    if (list->entries != nullptr) {
        keldon_object_release(list->entries);
        list->entries = nullptr;
    }
}

int hooks_visit(void* obj, keldon_visitor* visitor) {
    auto* list = static_cast<keldon_hooks*>(obj);
    return list->entries == nullptr || visitor->visit(list->entries, visitor);
}

keldon_hook* entry_at(const keldon_vector* v, uint32_t i) noexcept {
    return reinterpret_cast<keldon_hook*>(v->elements) + i;
}

// A missing name equals nothing, not even another missing name, so unnamed entries can never be
// the target of a dependency. Lengths are compared first, which keeps memcmp within both strings.
bool names_equal(const keldon_string* a, const keldon_string* b) noexcept {
    return a != nullptr && b != nullptr && a->length == b->length &&
           std::memcmp(keldon_string_cstr(a), keldon_string_cstr(b), a->length) == 0;
}

bool names_after(const keldon_hook* a, const keldon_string* name) noexcept {
    for (uint32_t i = 0; a->after != nullptr && i < a->after->count; i++) {
        if (names_equal(static_cast<const keldon_string*>(a->after->items[i]), name)) {
            return true;
        }
    }
    return false;
}

// a runs after b directly, or through a chain of named entries of the same list. depth
// bounds the walk so that a cycle (refused on add, but possible in a hand-built list)
// cannot loop for ever.
bool runs_after(const keldon_hook* a, const keldon_hook* b, uint32_t depth) noexcept {
    // b can only be waited for by name, so a nameless b ends the search at once.
    if (a->after == nullptr || b->name == nullptr) {
        return false;
    }
    if (names_after(a, b->name)) {
        return true;
    }
    if (depth == 0 || a->owner == nullptr) {
        return false;
    }
    const keldon_vector* v = a->owner;
    for (uint32_t i = 0; i < v->count; i++) {
        const keldon_hook* c = entry_at(v, i);
        // One step along the chain: a names c, and c must reach b with one level less. If a names
        // "x" and x names "b", the direct test on a fails, then c = x succeeds in the nested call.
        if (c != a && c->name != nullptr && names_after(a, c->name) && runs_after(c, b, depth - 1)) {
            return true;
        }
    }
    return false;
}

// A chain that repeats no entry cannot be longer than the list, so the entry count is a sufficient
// bound. A record without an owner gets 0 and is tested on its direct names alone.
uint32_t depth_of(const keldon_hook* a) noexcept {
    return a->owner != nullptr ? a->owner->count : 0;
}

// Ranks are unique within a list, so this never leaves two of its entries tied. Priority 20 rank 9
// comes before priority 10 rank 3, which comes before priority 10 rank 5.
bool base_before(const keldon_hook& a, const keldon_hook& b) noexcept {
    if (a.priority != b.priority) {
        return a.priority > b.priority;
    }
    return a.rank < b.rank;
}

// Priority and registration order first; then each entry waits until every entry it
// runs after has been placed. Cycles are refused on add, so the walk always finishes.
bool sort_entries(keldon_hooks* list) noexcept {
    keldon_vector* v = list->entries;
    uint32_t n = v->count;
    try {
        // The sort works on plain copies that take no references. Writing back a permutation of
        // the same records keeps each name and after array owned exactly once. The vector itself
        // must stay unchanged until the final copy, because runs_after walks it through owner.
        std::vector<keldon_hook> base(entry_at(v, 0), entry_at(v, 0) + n);
        std::stable_sort(base.begin(), base.end(), base_before);
        bool any_after = false;
        for (const keldon_hook& h : base) {
            any_after = any_after || h.after != nullptr;
        }
        // Without dependencies the base order is already the run order, and the repeated search
        // below is skipped.
        if (!any_after) {
            std::copy(base.begin(), base.end(), entry_at(v, 0));
            return true;
        }
        std::vector<keldon_hook> order;
        std::vector<bool> placed(n, false);
        order.reserve(n);
        // Each pass places the first ready entry in base order and then starts again from the top,
        // so an entry that was waiting goes in as soon as it can. With A (priority 10, after "C"),
        // B (5) and C (1), the passes place B, then C, then A; C is not moved ahead of B.
        while (order.size() < n) {
            bool progress = false;
            for (uint32_t i = 0; i < n; i++) {
                if (placed[i]) {
                    continue;
                }
                bool ready = true;
                for (uint32_t j = 0; j < n && ready; j++) {
                    ready = placed[j] || j == i || !runs_after(&base[i], &base[j], depth_of(&base[i]));
                }
                if (ready) {
                    placed[i] = true;
                    order.push_back(base[i]);
                    progress = true;
                    break;
                }
            }
            if (!progress) {
                // A cycle: keep the rest in base order rather than fail every request.
                for (uint32_t i = 0; i < n; i++) {
                    if (!placed[i]) {
                        order.push_back(base[i]);
                    }
                }
            }
        }
        std::copy(order.begin(), order.end(), entry_at(v, 0));
        return true;
    } catch (...) {
        // The vectors above may throw when memory runs out. That happens before anything is
        // written back, so the list keeps its old order and its cleared flag, and the next run
        // tries again.
        keldon_error_set(ENOMEM);
        return false;
    }
}

// Searches linearly because sorting moves records: rank 0 may sit at any index.
keldon_hook* find_rank(keldon_hooks* list, int32_t rank) noexcept {
    keldon_vector* v = list->entries;
    for (uint32_t i = 0; i < v->count; i++) {
        if (entry_at(v, i)->rank == rank) {
            return entry_at(v, i);
        }
    }
    return nullptr;
}

}  // namespace

namespace keldon::detail {

int hooks_prepare(keldon_hooks* list) noexcept {
    // Pairs with the release store below: a thread that reads 1 here also sees the reordered
    // entries, without taking the mutex.
    if (sorted_flag(list).load(std::memory_order_acquire)) {
        return 1;
    }
    try {
        std::lock_guard<std::mutex> hold(sort_guard);
        // Another thread may have finished the sort while this one waited. The mutex already
        // orders the two, so a relaxed load is enough.
        if (sorted_flag(list).load(std::memory_order_relaxed)) {
            return 1;
        }
        if (!sort_entries(list)) {
            return 0;
        }
        sorted_flag(list).store(1, std::memory_order_release);
        return 1;
    } catch (...) {
        // Locking a std::mutex can throw, and an exception leaving this noexcept function would
        // end the process.
        return fail(ENOLCK);
    }
}

}  // namespace keldon::detail

keldon_hooks* keldon_hooks_new(keldon_mempool* pool, uint32_t flags) noexcept {
    auto* list = keldon::detail::new_object<keldon_hooks>(pool, flags);
    if (list == nullptr) {
        return nullptr;
    }
    list->next_rank = 0;
    // An empty list is in order, so running it before any add does not sort.
    list->sorted = 1;
    list->entries = keldon_vector_new(pool, KELDON_OBJ_UNREGISTERED, sizeof(keldon_hook), hook_entry_free,
                                      hook_entry_visit);
    if (list->entries == nullptr || !keldon_object_set_destructor(list, hooks_destroy, hooks_visit)) {
        keldon::detail::error_keeper keep;
        hooks_destroy(list);
        keldon_object_release(list);
        return nullptr;
    }
    return list;
}

int32_t keldon_hooks_add(keldon_hooks* list, const char* name, int32_t priority,
                         keldon_hook_fn routine) noexcept {
    if (list == nullptr || routine == nullptr) {
        return fail_index(EINVAL);
    }
    // A routine is listed once per list. Adding it again returns the old rank and ignores the new
    // name and priority.
    int32_t existing = keldon_hooks_rank_of(list, routine);
    if (existing >= 0) {
        return existing;
    }
    keldon_hook h{};
    if (name != nullptr) {
        h.name = keldon_string_new(list->pool, KELDON_OBJ_UNREGISTERED, name);
        if (h.name == nullptr) {
            return -1;
        }
    }
    h.priority = priority;
    h.rank = list->next_rank;
    h.after = nullptr;
    h.routine = routine;
    h.owner = list->entries;
    if (!keldon_vector_append(list->entries, &h)) {
        keldon::detail::error_keeper keep;
        hook_entry_free(&h);
        return -1;
    }
    // The rank is used up only after the append succeeded, so a failed add leaves no gap.
    list->next_rank++;
    sorted_flag(list).store(0, std::memory_order_release);
    return h.rank;
}

int keldon_hooks_add_dependency(keldon_hooks* list, int32_t rank, const char* name) noexcept {
    if (list == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    keldon_hook* e = find_rank(list, rank);
    if (e == nullptr) {
        return fail(ERANGE);
    }
    keldon_string* copy = keldon_string_new(list->pool, KELDON_OBJ_UNREGISTERED, name);
    if (copy == nullptr) {
        return 0;
    }
    // Refuse a name that would close a cycle: an entry of that name is e itself or
    // already runs after e.
    keldon_vector* v = list->entries;
    for (uint32_t i = 0; i < v->count; i++) {
        const keldon_hook* c = entry_at(v, i);
        // If B already runs after A, giving A the name "B" is refused with ELOOP, as is A's own
        // name. A name that no entry carries is accepted and has no effect until such an entry is
        // added.
        if (names_equal(c->name, copy) && (c == e || runs_after(c, e, v->count))) {
            keldon_object_release(copy);
            return fail(ELOOP);
        }
    }
    if (e->after == nullptr) {
        e->after = keldon_array_new(list->pool, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
        if (e->after == nullptr) {
            keldon::detail::error_keeper keep;
            keldon_object_release(copy);
            return 0;
        }
    }
    if (!keldon_array_append(e->after, copy)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(copy);
        return 0;
    }
    sorted_flag(list).store(0, std::memory_order_release);
    return 1;
}

int keldon_hooks_run(keldon_hooks* list, void* first, void* second) noexcept {
    if (list == nullptr) {
        return fail_index(EINVAL);
    }
    if (!keldon::detail::hooks_prepare(list)) {
        return -1;
    }
    // Base pointer and count are read once for the whole run, so a routine must not add hooks to
    // the list that is running it.
    const keldon_hook* entries = keldon::detail::hooks_entries(list);
    uint32_t n = keldon::detail::hooks_size(list);
    for (uint32_t i = 0; i < n;) {
        keldon_hook_fn routine = entries[i].routine;
        if (routine == nullptr) {
            i++;
            continue;
        }
        int r = routine(first, second);
        if (r == KELDON_HOOK_CONTINUE) {
            i++;
        } else if (r == KELDON_HOOK_RESTART) {
            // Entries that have already run are called again. If B in A, B, C restarts once, the
            // calls are A, B, A, B, C. A routine must stop asking for a restart at some point, as
            // nothing here limits the number.
            i = 0;
        } else {
            return r;
        }
    }
    return KELDON_HOOK_CONTINUE;
}

int32_t keldon_hooks_count(const keldon_hooks* list) noexcept {
    if (list == nullptr) {
        return fail_index(EINVAL);
    }
    return static_cast<int32_t>(list->entries->count);
}

int32_t keldon_hooks_rank_of(const keldon_hooks* list, keldon_hook_fn routine) noexcept {
    if (list == nullptr) {
        return -1;
    }
    const keldon_vector* v = list->entries;
    for (uint32_t i = 0; i < v->count; i++) {
        if (entry_at(v, i)->routine == routine) {
            return entry_at(v, i)->rank;
        }
    }
    return -1;
}

// Judges one pair only and is not a consistent order for a comparison sort. With A (priority 10,
// after "C"), B (5) and C (1), A precedes B and B precedes C, yet C precedes A. sort_entries
// therefore places entries step by step.
int keldon_hooks_compare(const keldon_hook* a, const keldon_hook* b) noexcept {
    if (keldon_hooks_runs_after(a, b)) {
        return 1;
    }
    if (keldon_hooks_runs_after(b, a)) {
        return -1;
    }
    if (a->priority == b->priority) {
        return a->rank < b->rank ? -1 : a->rank > b->rank ? 1 : 0;
    }
    return a->priority > b->priority ? -1 : 1;
}

int keldon_hooks_runs_after(const keldon_hook* a, const keldon_hook* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    return runs_after(a, b, depth_of(a)) ? 1 : 0;
}

int keldon_hooks_dump(keldon_hooks* list) noexcept {
    if (list == nullptr) {
        return fail(EINVAL);
    }
    // A failed sort does not stop the dump; the entries are then printed in their present order.
    keldon::detail::hooks_prepare(list);
    const keldon_vector* v = list->entries;
    for (uint32_t i = 0; i < v->count; i++) {
        const keldon_hook* h = entry_at(v, i);
        keldon_debug_print("rank=%3d pri=%x routine= %lx name=[%s]", h->rank,
                           static_cast<unsigned>(h->priority), reinterpret_cast<unsigned long>(h->routine),
                           keldon_string_cstr(h->name));
    }
    return 1;
}
