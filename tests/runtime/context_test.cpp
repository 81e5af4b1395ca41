/*
 * Checks the per-thread context, which holds a thread's last error, a saved errno and its base and
 * current pools. The fixture makes sure that the test's own thread has a context, and nothing
 * frees it between tests, so a test that sets a pool takes it off again. Behaviour without a
 * context, or at a thread's end, is tried on a new pthread. Its results come back through a struct
 * or a reference count that is read after the join.
 */
#include "runtime/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <string>

namespace {

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keldon_thread_context_ensure()); }
};

std::string text_of(int32_t code, size_t size = 256) {
    // The filler makes a missing terminator visible: without one, the returned text would run on
    // into the 0x7f bytes.
    std::string buf(size, '\x7f');
    keldon_error_text(code, buf.data(), size);
    return std::string(buf.c_str());
}

// Codes known to neither the library nor errno are printed in decimal: 0x20000042 is 536870978.
// The text for ENOENT is compared with strerror, so its wording may differ between systems.
TEST_F(ContextTest, ErrorTexts) {
    struct Case {
        const char* name;
        int32_t code;
        std::string text;
    } cases[] = {
        {"first library code", KELDON_ERR_OS, "Operating system related error"},
        {"misspelt text kept", KELDON_ERR_VIRTUAL_HOST, "Cannot perorfm operation on a virtual host"},
        {"last library code", KELDON_ERR_NO_DATA, "Host found but no suitable data found"},
        {"timeout", KELDON_ERR_TIMEOUT, "Operation timed out"},
        {"errno value", ENOENT, strerror(ENOENT)},
        {"neither library code nor errno", 0x20000042, "Error #536870978"},
        {"just past the library codes", 0x2000000C, "Error #536870924"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(c.code), c.text);
    }
}

TEST_F(ContextTest, ErrorTextIsCutToFitAndTerminated) {
    // A size of 6 leaves room for five characters and the terminator; a size of 1 holds the
    // terminator alone.
    EXPECT_EQ(text_of(KELDON_ERR_UNKNOWN, 6), "Unkno");
    EXPECT_EQ(text_of(KELDON_ERR_UNKNOWN, 1), "");
    keldon_error_text(KELDON_ERR_UNKNOWN, nullptr, 10);  // nothing to write into
    char buf[64];
    keldon_error_set(KELDON_ERR_PARSE);
    keldon_error_last_text(buf, sizeof buf);
    EXPECT_STREQ(buf, "Parsing error");
}

TEST_F(ContextTest, LastErrorIsPerThread) {
    keldon_error_set(EEXIST);
    struct Result {
        int32_t before, after;
    } r{};
    pthread_t th;
    // The thread function is a lambda without captures, as pthread_create takes a plain function
    // pointer, so the results travel through the void pointer. The join must come before r is
    // read.
    pthread_create(
        &th, nullptr,
        [](void* p) -> void* {
            auto* res = static_cast<Result*>(p);
            keldon_error_set(EPIPE);  // no context yet: ignored
            res->before = keldon_error_get();
            keldon_thread_context_ensure();
            keldon_error_set(ENOSPC);
            res->after = keldon_error_get();
            keldon_thread_context_free();
            return nullptr;
        },
        &r);
    pthread_join(th, nullptr);
    EXPECT_EQ(r.before, 0);
    EXPECT_EQ(r.after, ENOSPC);
    EXPECT_EQ(keldon_error_get(), EEXIST) << "the other thread's error stays its own";
}

// Recording an error must not disturb errno, which the caller may still want to read. The context
// keeps its own copy, here EAGAIN beside the library code EINVAL.
TEST_F(ContextTest, ErrorSetKeepsErrno) {
    errno = EAGAIN;
    keldon_error_set(EINVAL);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(keldon_thread_context_get()->saved_errno, EAGAIN);
}

// Pools nest: each push makes the former current pool the parent, and each pop returns to it. The
// block from keldon_thread_alloc is not freed by itself, because it goes with the outer pool.
TEST_F(ContextTest, PushAndPopPool) {
    ASSERT_EQ(keldon_thread_pool(), nullptr);
    keldon_mempool* outer = keldon_thread_push_pool(0);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(keldon_thread_pool(), outer);
    EXPECT_EQ(outer->pool, nullptr) << "a pool pushed on an empty current pool has no parent";
    void* block = keldon_thread_alloc(100);
    ASSERT_NE(block, nullptr);
    keldon_mempool* inner = keldon_thread_push_pool(0);
    EXPECT_EQ(inner->pool, outer);
    keldon_thread_pop_pool();
    EXPECT_EQ(keldon_thread_pool(), outer);
    keldon_thread_pop_pool();  // gives the whole pool back (the sanitizer build checks)
    EXPECT_EQ(keldon_thread_pool(), nullptr);
    keldon_thread_pop_pool();  // nothing to pop
    EXPECT_EQ(keldon_thread_pool(), nullptr);
}

// The count of 2 is the creator's reference plus the one held by the base slot. Clearing the slot
// drops only its own, so the creator still has to release the pool. The current slot is separate
// and stays empty.
TEST_F(ContextTest, SetPoolHoldsAReference) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    keldon_thread_set_pool(mp, KELDON_BASE);
    EXPECT_EQ(mp->refcount, 2);
    EXPECT_EQ(keldon_thread_get_pool(KELDON_BASE), mp);
    EXPECT_EQ(keldon_thread_get_pool(KELDON_CURRENT), nullptr);
    keldon_thread_set_pool(mp, KELDON_BASE);  // same value: no change
    EXPECT_EQ(mp->refcount, 2);
    keldon_thread_set_pool(nullptr, KELDON_BASE);
    EXPECT_EQ(mp->refcount, 1);
    keldon_object_release(mp);
}

TEST_F(ContextTest, ThreadAllocUsesTheCurrentPool) {
    keldon_mempool* mp = keldon_thread_push_pool(0);
    char* a = static_cast<char*>(keldon_thread_alloc(8));
    char* b = static_cast<char*>(keldon_thread_realloc(a, 8, 64));
    EXPECT_EQ(a, b) << "the newest block grows in place";
    keldon_thread_free(b);
    // The free does not wind the pool back to b: next lies 72 bytes past the block's start.
    EXPECT_EQ(mp->newest->next, b + 72);
    keldon_thread_pop_pool();
}

TEST_F(ContextTest, ThreadWithoutContextHasNoPoolNorError) {
    struct Result {
        void* pool;
        int32_t err;
        // The fields start out as non-null and 1, so the zeros checked below can only come from
        // the calls in the thread.
        void* ctx;
    } r{reinterpret_cast<void*>(1), 1, reinterpret_cast<void*>(1)};
    pthread_t th;
    pthread_create(
        &th, nullptr,
        [](void* p) -> void* {
            auto* res = static_cast<Result*>(p);
            res->pool = keldon_thread_pool();
            res->err = keldon_error_get();
            res->ctx = keldon_thread_context_get();
            keldon_thread_set_pool(nullptr, KELDON_CURRENT);  // ignored
            return nullptr;
        },
        &r);
    pthread_join(th, nullptr);
    EXPECT_EQ(r.pool, nullptr);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.ctx, nullptr);
}

TEST_F(ContextTest, ThreadEndReleasesItsContext) {
    // Two threads change this pool's reference count, the new one through its context, so the pool
    // is created with a mutex of its own.
    keldon_mempool* shared = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
    pthread_t th;
    pthread_create(
        &th, nullptr,
        [](void* p) -> void* {
            keldon_thread_context_ensure();
            keldon_thread_set_pool(static_cast<keldon_mempool*>(p), KELDON_BASE);
            return nullptr;  // ends without freeing its context
        },
        shared);
    pthread_join(th, nullptr);
    EXPECT_EQ(shared->refcount, 1) << "the context's reference went with the thread";
    keldon_object_release(shared);
}

TEST_F(ContextTest, InitSetsUpTheProcess) {
    ASSERT_TRUE(keldon_init());
    EXPECT_NE(keldon_thread_context_get(), nullptr);
    // A null locale only asks for the current setting and changes nothing. The sigaction call
    // below reads the handler in the same way.
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    struct sigaction sa {};
    ASSERT_EQ(sigaction(SIGURG, nullptr, &sa), 0);
    EXPECT_NE(sa.sa_handler, SIG_DFL) << "the wake signal has a handler";
    EXPECT_NE(sa.sa_handler, SIG_IGN) << "ignoring it would not interrupt a wait";
    // raise returns after the handler has run, so reaching the next line already shows that the
    // signal was survived.
    EXPECT_EQ(raise(SIGURG), 0);
    EXPECT_EQ(pthread_kill(pthread_self(), SIGURG), 0) << "the process survives the wake signal";
    EXPECT_TRUE(keldon_init()) << "a second call keeps the context";
}

}  // namespace
