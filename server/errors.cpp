/*
 * Keeps an append-only, process-wide list of problem reports that can be read without a lock.
 * keldon_errlist_create must run first: it builds the list in a pool of its own and publishes it
 * through g_list, and until then reports are dropped and lookups find nothing. keldon_errlist_add
 * copies the texts, takes the list's lock, writes the record into its slot and only then raises
 * the count. Readers load the count first, so an index below it leads to a finished record. The
 * severity scan takes the same lock as the writers.
 */
#include "server/errors.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;

namespace {

// Records live in blocks that never move: block b holds 64 << b records, so readers may
// take a record without the lock while writers append. The 26 blocks hold more records
// than a 32-bit index can name.
constexpr uint32_t kFirstBlock = 64;
constexpr int kBlocks = 26;

// Lives inside its own pool. The pool and lock pointers are set before the list is published and
// do not change afterwards; only the count and the block pointers move.
struct errlist {
    keldon_mempool* pool;  // strings and blocks; never released (the list lives to the end)
    // Serializes appends and the severity scan; keldon_errlist_get and keldon_errlist_count do
    // without it.
    keldon_lock* lock;
    std::atomic<uint32_t> count;
    // Null until the first record that falls into the block is added.
    std::atomic<keldon_errlist_entry*> blocks[kBlocks];
};

// Set once, with release order, so a thread that sees the pointer also sees the pool and the lock
// behind it.
std::atomic<errlist*> g_list{nullptr};
std::mutex g_create;

struct slot {
    int block;
    uint32_t offset;
};

// Finds the block and the place in it for a record number. Index 200: 200 / 64 + 1 = 4, whose bit
// width is 3, so b = 2; blocks 0 and 1 hold 64 + 128 = 192 records, which leaves offset 8.
slot slot_of(uint32_t index) noexcept {
    uint64_t n = uint64_t{index} / kFirstBlock + 1;
    int b = std::bit_width(n) - 1;
    uint64_t start = (uint64_t{kFirstBlock} << b) - kFirstBlock;
    return {b, static_cast<uint32_t>(index - start)};
}

// The copy belongs to the list's pool, so the caller's text may go away after the report.
keldon_string* copy_text(keldon_mempool* pool, const char* text) noexcept {
    return keldon_string_new(pool, KELDON_OBJ_UNREGISTERED, text);
}

// Scoped hold on the list's lock. Taking it can fail, so users must ask locked() before they touch
// the list; the destructor releases only a lock that was taken.
class list_guard {
public:
    explicit list_guard(errlist* l) noexcept : list_(l), locked_(keldon_lock_acquire(l->lock) != 0) {}
    ~list_guard() {
        if (locked_) {
            keldon_lock_release(list_->lock);
        }
    }
    list_guard(const list_guard&) = delete;
    list_guard& operator=(const list_guard&) = delete;
    bool locked() const noexcept { return locked_; }

private:
    errlist* list_;
    bool locked_;
};

}  // namespace

int keldon_errlist_create() noexcept {
    try {
        // Two threads creating at once must not build two lists: the second waits here and then
        // finds the first one's. Locking a std::mutex may throw, which the catch below turns into
        // ENOLCK.
        std::lock_guard<std::mutex> hold(g_create);
        if (g_list.load(std::memory_order_acquire) != nullptr) {
            return 1;
        }
        // A heap pool of its own with its own mutex: connection threads report while
        // other threads allocate from the base pool, whose chunks would then be shared.
        keldon_mempool* pool = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
        if (pool == nullptr) {
            return 0;
        }
        void* block = keldon_mempool_alloc(pool, sizeof(errlist));
        keldon_lock* lock = block != nullptr ? keldon_lock_new(pool) : nullptr;
        // Covers a failed block as well as a failed lock. Releasing the pool gives back whatever
        // was taken from it, and error_keeper holds on to the error that caused the failure.
        if (lock == nullptr) {
            error_keeper keep;
            keldon_object_release(pool);
            return 0;
        }
        // Value initialization starts the count at 0 and leaves each block pointer null, which
        // keldon_errlist_add relies on.
        auto* list = new (block) errlist{};
        list->pool = pool;
        list->lock = lock;
        g_list.store(list, std::memory_order_release);
        return 1;
    } catch (...) {
        return fail(ENOLCK);
    }
}

int keldon_errlist_exists() noexcept {
    return g_list.load(std::memory_order_acquire) != nullptr;
}

void keldon_errlist_add(int32_t subcontext, int32_t context, int32_t severity, const char* message,
                        const char* file, int32_t line, int32_t column, const char* key) noexcept {
    errlist* list = g_list.load(std::memory_order_acquire);
    if (list == nullptr || severity == KELDON_SEVERITY_NONE) {
        return;
    }
    error_keeper keep;
    keldon_errlist_entry e{};
    // The texts are copied before the lock is taken, which keeps the locked part short. A null
    // message becomes an empty text, so a null e.message below can only mean a failed copy.
    e.message = copy_text(list->pool, message != nullptr ? message : "");
    e.key = key != nullptr ? copy_text(list->pool, key) : nullptr;
    e.file = file != nullptr ? copy_text(list->pool, file) : nullptr;
    e.context = context;
    e.subcontext = subcontext;
    e.severity = severity;
    e.line = line;
    e.column = column;
    bool copied = e.message != nullptr && (key == nullptr || e.key != nullptr) &&
                  (file == nullptr || e.file != nullptr);
    list_guard guard(list);
    // Relaxed order is enough here, because the count changes only under the lock.
    uint32_t n = list->count.load(std::memory_order_relaxed);
    // The test for UINT32_MAX keeps the count from wrapping to 0. Copies already made are released
    // on this path.
    if (!copied || !guard.locked() || n == UINT32_MAX) {
        keldon_errlist_entry_free(&e);
        return;
    }
    slot s = slot_of(n);
    keldon_errlist_entry* block = list->blocks[s.block].load(std::memory_order_relaxed);
    // The first record of a block allocates it whole: block 2, for example, takes room for 256
    // records.
    if (block == nullptr) {
        size_t size = sizeof(keldon_errlist_entry) * (size_t{kFirstBlock} << s.block);
        block = static_cast<keldon_errlist_entry*>(keldon_mempool_alloc(list->pool, size));
        if (block == nullptr) {
            keldon_errlist_entry_free(&e);
            return;
        }
        list->blocks[s.block].store(block, std::memory_order_release);
    }
    block[s.offset] = e;
    // The record is complete before the count lets readers see it.
    list->count.store(n + 1, std::memory_order_release);
}

const keldon_errlist_entry* keldon_errlist_get(uint32_t index) noexcept {
    errlist* list = g_list.load(std::memory_order_acquire);
    // The acquire load pairs with the release store in keldon_errlist_add, so for an index below
    // the count the block pointer and the record are both visible.
    if (list == nullptr || index >= list->count.load(std::memory_order_acquire)) {
        return nullptr;
    }
    slot s = slot_of(index);
    return list->blocks[s.block].load(std::memory_order_acquire) + s.offset;
}

uint32_t keldon_errlist_count() noexcept {
    errlist* list = g_list.load(std::memory_order_acquire);
    return list == nullptr ? 0 : list->count.load(std::memory_order_acquire);
}

int32_t keldon_errlist_max_severity(int32_t subcontext, int32_t context) noexcept {
    errlist* list = g_list.load(std::memory_order_acquire);
    if (list == nullptr) {
        return 0;
    }
    // Holding the lock fixes the count for the scan. keldon_errlist_get takes no lock, so calling
    // it from here cannot deadlock.
    list_guard guard(list);
    if (!guard.locked()) {
        return 0;
    }
    int32_t worst = 0;
    uint32_t n = list->count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_errlist_entry* e = keldon_errlist_get(i);
        if (e->subcontext == subcontext && e->context == context && e->severity > worst) {
            worst = e->severity;
        }
    }
    return worst;
}

int keldon_errlist_entry_free(void* entry) noexcept {
    auto* e = static_cast<keldon_errlist_entry*>(entry);
    if (e == nullptr) {
        return 1;
    }
    // Goes through the addresses of the fields so that each can be set to null after its release;
    // a second call on the same record then does nothing.
    for (keldon_string** s : {&e->message, &e->key, &e->file}) {
        if (*s != nullptr) {
            keldon_object_release(*s);
            *s = nullptr;
        }
    }
    return 1;
}

int keldon_errlist_entry_visit(void* entry, keldon_visitor* visitor) noexcept {
    auto* e = static_cast<keldon_errlist_entry*>(entry);
    if (e == nullptr || visitor == nullptr) {
        return 1;
    }
    // Stops at the first string the visitor refuses; the ones after it are not shown.
    for (keldon_string* s : {e->message, e->key, e->file}) {
        if (s != nullptr && !visitor->visit(s, visitor)) {
            return 0;
        }
    }
    return 1;
}
