/*
 * Exercises the runtime's objects through their calls: reference counts, destructors, registries,
 * keyed attachments, locks, item visits and the mark flag. Most tests build objects with make(),
 * whose destructor writes to log_, so one vector shows which objects died and in what order. A
 * registry installed in the thread's current or base slot lists the objects made afterwards, so a
 * test fills the slot before creating them. It then empties the slot before dropping its own
 * reference, because the slot holds one too. Refusals are judged by the return value together with
 * the thread's error code.
 */
#include "runtime/object.h"

#include <gtest/gtest.h>

#include "tests/support/pool_fixture.h"

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"

namespace {

// A small object class whose destructor logs its tag.
struct tagged : keldon_object {
    int tag;
    // Borrowed from the fixture. It must be set before the last release, because the destructor
    // follows it without a check.
    std::vector<int>* log;
};

void tagged_destroy(keldon_object* o) {
    auto* t = static_cast<tagged*>(o);
    t->log->push_back(t->tag);
}

class ObjectTest : public keldon::test::PoolTest {
protected:
    // Both slots are emptied first, so a test that stopped at a failed ASSERT with a registry
    // installed does not leave it in the thread for the next test.
    void TearDown() override {
        keldon_thread_set_registry(nullptr, KELDON_CURRENT);
        keldon_thread_set_registry(nullptr, KELDON_BASE);
        PoolTest::TearDown();
    }
    // The size handed to keldon_object_new is what comes on top of the keldon_object header, hence
    // the subtraction. The caller gets the single initial reference. The flags decide which
    // registry, if any, the object goes to.
    tagged* make(int tag, uint32_t flags = 0) {
        auto* t =
            static_cast<tagged*>(keldon_object_new(pool_, sizeof(tagged) - sizeof(keldon_object), flags));
        t->tag = tag;
        t->log = &log_;
        EXPECT_TRUE(keldon_object_set_destructor(t, tagged_destroy, nullptr));
        return t;
    }
    // A fixture member, so it is still there while PoolTest::TearDown runs and a destructor called
    // that late can write to it.
    std::vector<int> log_;
};

TEST_F(ObjectTest, CountsReferencesAndDestroysOnce) {
    tagged* t = make(1);
    EXPECT_EQ(t->refcount, 1);
    EXPECT_EQ(t->pool, pool_);
    ASSERT_TRUE(keldon_object_retain(t));
    EXPECT_EQ(t->refcount, 2);
    ASSERT_TRUE(keldon_object_release(t));
    EXPECT_TRUE(log_.empty());
    // The count goes 1, 2, 1, 0, and only this last step runs the destructor. From here on t is
    // gone, so the check reads the log and not the object.
    ASSERT_TRUE(keldon_object_release(t));
    EXPECT_EQ(log_, std::vector<int>{1});
}

TEST_F(ObjectTest, NullArgumentsFailWithEinval) {
    keldon_error_set(0);
    EXPECT_FALSE(keldon_object_retain(nullptr));
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // The calls run while the table is being initialised; the loop below merely compares the
    // stored results, and the trace names the call that did not return 0.
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"release", keldon_object_release(nullptr)},
        {"lock", keldon_object_lock(nullptr)},
        {"unlock", keldon_object_unlock(nullptr)},
        {"trylock", keldon_object_trylock(nullptr)},
        {"set_destructor", keldon_object_set_destructor(nullptr, nullptr, nullptr)},
        {"set_data", keldon_object_set_data(nullptr, 1, nullptr)},
        {"set_keyreg", keldon_object_set_keyreg(nullptr, nullptr)},
        {"set_registered", keldon_object_set_registered(nullptr, 1)},
        {"registry_add", keldon_registry_add(nullptr, nullptr)},
        {"registry_remove", keldon_registry_remove(nullptr, nullptr)},
        {"registry_contains", keldon_registry_contains(nullptr, nullptr)},
        {"keyreg_remove", keldon_keyreg_remove(nullptr, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, 0);
    }
    // Null from get_data is ambiguous, since a registered key with nothing attached gives null as
    // well. The error code tells the two apart, so it is cleared before the call.
    keldon_error_set(0);
    EXPECT_EQ(keldon_object_get_data(nullptr, 1), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_keyreg_register(nullptr, "x", nullptr), -1);
    EXPECT_EQ(keldon_keyreg_find(nullptr, "x"), -1);
    EXPECT_EQ(keldon_keyreg_has(nullptr, 1), 0);
    keldon_object_set_flag8(nullptr, 1);  // ignored
}

TEST_F(ObjectTest, RegistryReleasesNewestFirstAndDetachesSurvivors) {
    keldon_registry* reg = keldon_registry_new(pool_);
    ASSERT_NE(reg, nullptr);
    keldon_thread_set_registry(reg, KELDON_CURRENT);
    tagged* a = make(1);
    tagged* b = make(2);
    tagged* c = make(3);
    EXPECT_TRUE(keldon_registry_contains(reg, a));
    EXPECT_TRUE(keldon_registry_contains(reg, c));
    // b now has two references: the initial one, which the registry gives up when it goes, and
    // this one, which keeps b alive.
    keldon_object_retain(b);
    keldon_thread_set_registry(nullptr, KELDON_CURRENT);  // the context's reference goes
    // With the slot emptied this is the last reference to the registry. Its members are released
    // in the order 3, 2, 1: c dies, b drops from 2 to 1, a dies.
    keldon_object_release(reg);
    EXPECT_EQ(log_, (std::vector<int>{3, 1})) << "newest first; the one with an extra reference survives";
    // b is released after the registry is gone, so a pointer left here would lead to freed memory.
    EXPECT_EQ(b->registry, nullptr) << "the survivor belongs to no registry any more";
    EXPECT_EQ(b->refcount, 1);
    ASSERT_TRUE(keldon_object_release(b));
    EXPECT_EQ(log_, (std::vector<int>{3, 1, 2}));
}

// An object that owns another listed object releases it from its destructor, while the
// registry walk is going on.
struct owner : tagged {
    // The owner's destructor uses up the child's one reference, although the registry lists the
    // child too.
    tagged* child;
};

void owner_destroy(keldon_object* o) {
    auto* w = static_cast<owner*>(o);
    w->log->push_back(w->tag);
    keldon_object_release(w->child);
}

// The walk destroys 3, then the owner 2, whose destructor releases object 1 in the middle of the
// walk. Object 1 must leave the list at that moment; a walk that had already remembered it as the
// next member would release it a second time.
TEST_F(ObjectTest, RegistryWalkSurvivesMembersThatReleaseOtherMembers) {
    keldon_registry* reg = keldon_registry_new(pool_);
    keldon_thread_set_registry(reg, KELDON_CURRENT);
    tagged* first = make(1);
    // Built by hand because make() allocates a tagged and installs tagged_destroy, and a listed
    // object refuses a second destructor with EEXIST.
    auto* w = static_cast<owner*>(keldon_object_new(pool_, sizeof(owner) - sizeof(keldon_object), 0));
    w->tag = 2;
    w->log = &log_;
    w->child = first;
    keldon_object_set_destructor(w, owner_destroy, nullptr);
    make(3);
    keldon_thread_set_registry(nullptr, KELDON_CURRENT);
    keldon_object_release(reg);
    EXPECT_EQ(log_, (std::vector<int>{3, 2, 1})) << "each listed object destroyed exactly once";
}

TEST_F(ObjectTest, RegistryMembership) {
    keldon_registry* reg = keldon_registry_new(pool_);
    tagged* t = make(1);  // no current registry: listed nowhere
    EXPECT_EQ(t->registry, nullptr);
    ASSERT_TRUE(keldon_registry_add(reg, t));
    keldon_error_set(0);
    EXPECT_FALSE(keldon_registry_add(reg, t));
    EXPECT_EQ(keldon_error_get(), EEXIST);
    // With 0 as the last argument the object is unlisted but keeps its reference, so t can be
    // listed again below. Plain keldon_registry_remove also releases it.
    ASSERT_TRUE(keldon_registry_remove_ex(reg, t, 0));
    EXPECT_FALSE(keldon_registry_contains(reg, t));
    EXPECT_FALSE(keldon_registry_remove_ex(reg, t, 0));
    EXPECT_EQ(keldon_error_get(), ENOENT);
    ASSERT_TRUE(keldon_registry_add(reg, t));
    ASSERT_TRUE(keldon_registry_remove(reg, t));  // releases it
    EXPECT_EQ(log_, std::vector<int>{1});
    // The list is empty by now. Ending the scope does not use up the registry itself, which still
    // needs its release.
    keldon_registry_end_scope(reg);
    keldon_object_release(reg);
}

TEST_F(ObjectTest, SecondSetDestructorOnListedObjectReportsEexist) {
    keldon_registry* reg = keldon_registry_new(pool_);
    keldon_thread_set_registry(reg, KELDON_CURRENT);
    tagged* t = make(1);
    keldon_error_set(0);
    EXPECT_FALSE(keldon_object_set_destructor(t, tagged_destroy, nullptr));
    EXPECT_EQ(keldon_error_get(), EEXIST);
    // Releasing a listed object directly also takes it off the list. Otherwise the registry's own
    // release would destroy it again and the log would hold two entries.
    keldon_object_release(t);
    EXPECT_FALSE(keldon_registry_contains(reg, t));
    keldon_thread_set_registry(nullptr, KELDON_CURRENT);
    keldon_object_release(reg);
    EXPECT_EQ(log_, std::vector<int>{1});
}

// Without flags an object goes to the current registry, with KELDON_OBJ_OWN_MUTEX to the base one,
// and with KELDON_OBJ_UNREGISTERED to none.
TEST_F(ObjectTest, FlagsChooseTheRegistry) {
    keldon_registry* cur = keldon_registry_new(pool_);
    keldon_registry* base = keldon_registry_new(pool_);
    keldon_thread_set_registry(cur, KELDON_CURRENT);
    keldon_thread_set_registry(base, KELDON_BASE);
    tagged* plain = make(1);
    tagged* shared = make(2, KELDON_OBJ_OWN_MUTEX);
    tagged* kept = make(3, KELDON_OBJ_UNREGISTERED);
    EXPECT_EQ(plain->registry, cur);
    EXPECT_EQ(shared->registry, base);
    EXPECT_EQ(kept->registry, nullptr);
    EXPECT_TRUE(keldon_registry_contains(base, shared));
    EXPECT_FALSE(keldon_registry_contains(cur, kept));

    keldon_error_set(0);
    // The argument reads the opposite way from the function's name: 1 means unregistered and 0
    // means listed. An object created without a registry has none to go back to.
    EXPECT_FALSE(keldon_object_set_registered(kept, 0)) << "created unregistered: no registry to enter";
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_TRUE(keldon_object_set_registered(kept, 1)) << "no change";

    ASSERT_TRUE(keldon_object_set_registered(plain, 1));
    EXPECT_FALSE(keldon_registry_contains(cur, plain));
    EXPECT_TRUE(plain->flags & KELDON_OBJ_UNREGISTERED);
    // plain was created in cur, so 0 brings it back there. Neither direction changes who holds its
    // reference, and the test still releases it at the end.
    ASSERT_TRUE(keldon_object_set_registered(plain, 0));
    EXPECT_TRUE(keldon_registry_contains(cur, plain));
    ASSERT_TRUE(keldon_object_set_registered(plain, 1));

    keldon_thread_set_registry(nullptr, KELDON_CURRENT);
    keldon_thread_set_registry(nullptr, KELDON_BASE);
    keldon_object_release(cur);   // plain left it: survives
    keldon_object_release(base);  // destroys shared
    EXPECT_EQ(log_, std::vector<int>{2});
    keldon_object_release(plain);
    keldon_object_release(kept);
    EXPECT_EQ(log_, (std::vector<int>{2, 1, 3}));
}

struct freed_value {
    std::vector<std::string>* log;
    std::string name;
};

// Stands in for a key's free routine. The values live on the test's stack, so it records the name
// and frees nothing; they must outlive their attachment.
void free_value(void* value, keldon_object*) {
    auto* v = static_cast<freed_value*>(value);
    v->log->push_back(v->name);
}

TEST_F(ObjectTest, AttachmentsAreFreedByTheirKeys) {
    std::vector<std::string> freed;
    keldon_keyreg* kr = keldon_keyreg_new(pool_, 0);
    ASSERT_NE(kr, nullptr);
    EXPECT_EQ(keldon_keyreg_register(kr, "first", free_value), 1);
    EXPECT_EQ(keldon_keyreg_register(kr, "second", nullptr), 2);
    EXPECT_EQ(keldon_keyreg_register(kr, "third", free_value), 3);
    keldon_error_set(0);
    // The duplicate is refused before a number is taken, so the next new name gets 4 and not 5.
    EXPECT_EQ(keldon_keyreg_register(kr, "first", nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EEXIST);
    EXPECT_EQ(keldon_keyreg_register(kr, "fourth", nullptr), 4) << "a refused name hands out no key";

    tagged* t = make(1);
    keldon_error_set(0);
    EXPECT_FALSE(keldon_object_set_data(t, 1, nullptr)) << "no key registry yet";
    EXPECT_EQ(keldon_error_get(), ENOENT);
    ASSERT_TRUE(keldon_object_set_keyreg(t, kr));
    keldon_object_release(kr);  // the object holds its own reference

    freed_value a{&freed, "a"}, b{&freed, "b"};
    ASSERT_TRUE(keldon_object_set_data(t, 1, &a));
    // The old value must not be freed here, because it is also the new one and stays attached.
    ASSERT_TRUE(keldon_object_set_data(t, 1, &a)) << "same value";
    EXPECT_TRUE(freed.empty()) << "setting the value it holds frees nothing";
    ASSERT_TRUE(keldon_object_set_data(t, 1, &b));
    EXPECT_EQ(freed, std::vector<std::string>{"a"});
    EXPECT_EQ(keldon_object_get_data(t, 1), &b);

    // A stale code is planted to show that a lookup which finds an empty slot resets it to 0.
    // Callers can then tell "nothing attached" from a failure.
    keldon_error_set(EBUSY);
    EXPECT_EQ(keldon_object_get_data(t, 3), nullptr);
    EXPECT_EQ(keldon_error_get(), 0) << "registered key, nothing attached";
    EXPECT_EQ(keldon_object_get_data(t, 99), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_FALSE(keldon_object_set_data(t, 99, &a));
    EXPECT_EQ(keldon_error_get(), ENOENT);

    freed_value c{&freed, "c"};
    ASSERT_TRUE(keldon_object_set_data_by_name(t, "third", &c));
    EXPECT_EQ(keldon_object_get_data_by_name(t, "third"), &c);
    EXPECT_EQ(keldon_object_get_data_by_name(t, "nope"), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOENT);
    EXPECT_EQ(keldon_object_get_data_by_name(t, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);

    keldon_object_release(t);
    // "a" was freed when b replaced it. Destroying t frees what is still attached, key 1 (b)
    // before key 3 (c). The refused set with key 99 freed nothing.
    EXPECT_EQ(freed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(log_, std::vector<int>{1});
}

TEST_F(ObjectTest, ReplacingTheKeyRegistryFreesAttachments) {
    std::vector<std::string> freed;
    keldon_keyreg* one = keldon_keyreg_new(pool_, 0);
    keldon_keyreg* two = keldon_keyreg_new(pool_, 0);
    keldon_keyreg_register(one, "k", free_value);
    keldon_keyreg_register(two, "k", nullptr);
    tagged* t = make(1);
    keldon_object_set_keyreg(t, one);
    freed_value a{&freed, "a"};
    keldon_object_set_data(t, 1, &a);
    ASSERT_TRUE(keldon_object_set_keyreg(t, one)) << "same registry: nothing happens";
    EXPECT_TRUE(freed.empty());
    // Key 1 exists in both registries but has a free routine only in the first, so the entry in
    // freed proves that the old registry's routine is used before the switch.
    ASSERT_TRUE(keldon_object_set_keyreg(t, two));
    EXPECT_EQ(freed, std::vector<std::string>{"a"});
    EXPECT_EQ(keldon_object_get_data(t, 1), nullptr);
    keldon_object_release(t);
    keldon_object_release(one);
    keldon_object_release(two);
}

TEST_F(ObjectTest, KeyRegistryLookups) {
    keldon_keyreg* kr = keldon_keyreg_new(pool_, 0);
    keldon_keyreg_register(kr, "ab", nullptr);
    keldon_keyreg_register(kr, "ba", free_value);
    EXPECT_EQ(keldon_keyreg_find(kr, "ba"), 2) << "equal hashes are told apart";
    EXPECT_EQ(keldon_keyreg_find(kr, "AB"), -1) << "case-sensitive";
    EXPECT_EQ(keldon_error_get(), ENOENT);
    // Key 1 was registered with a null routine, so a key's presence does not depend on having one.
    EXPECT_TRUE(keldon_keyreg_has(kr, 1));
    EXPECT_FALSE(keldon_keyreg_has(kr, 3));
    EXPECT_EQ(keldon_keyreg_free_routine(kr, 2), free_value);
    EXPECT_EQ(keldon_keyreg_free_routine(kr, 7), nullptr);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    ASSERT_TRUE(keldon_keyreg_remove(kr, 1));
    EXPECT_FALSE(keldon_keyreg_has(kr, 1));
    EXPECT_FALSE(keldon_keyreg_remove(kr, 1));
    EXPECT_EQ(keldon_error_get(), ERANGE);
    // The name returns under a new number, so a value still stored under key 1 cannot be mistaken
    // for one that belongs to the new registration.
    EXPECT_EQ(keldon_keyreg_register(kr, "ab", nullptr), 3) << "keys are never reused";
    keldon_object_release(kr);
}

TEST_F(ObjectTest, LocksAreRecursiveAndTrylockSeesOtherThreads) {
    keldon_lock* lock = keldon_lock_new(pool_);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->registry, nullptr);
    ASSERT_TRUE(keldon_lock_acquire(lock));
    ASSERT_TRUE(keldon_lock_acquire(lock)) << "recursive";
    pthread_t th;
    int result = -1;
    // pthread_create takes a plain function pointer, so the routine captures nothing and gets its
    // data through this struct. It stays valid on the stack because the thread is joined before
    // the scope ends.
    struct Arg {
        keldon_lock* lock;
        int* result;
    } arg{lock, &result};
    pthread_create(
        &th, nullptr,
        [](void* p) -> void* {
            // The error code belongs to the thread, so the context is set up before the try. Bit 0
            // of the result holds the try's return value and bit 1 whether the code was ENOLCK: 0
            // | (1 << 1) = 2.
            auto* a = static_cast<Arg*>(p);
            keldon_thread_context_ensure();
            *a->result = keldon_lock_try(a->lock);
            *a->result |= (keldon_error_get() == ENOLCK) << 1;
            keldon_thread_context_free();
            return nullptr;
        },
        &arg);
    pthread_join(th, nullptr);
    EXPECT_EQ(result, 2) << "busy in another thread: 0 with ENOLCK";
    // Two acquires need two releases before the lock is free.
    ASSERT_TRUE(keldon_lock_release(lock));
    ASSERT_TRUE(keldon_lock_release(lock));
    keldon_object_release(lock);

    tagged* t = make(1);
    EXPECT_TRUE(keldon_object_lock(t)) << "objects without a mutex lock at once";
    EXPECT_TRUE(keldon_object_unlock(t));
    keldon_object_release(t);
}

TEST_F(ObjectTest, SharedObjectCountsStayExactAcrossThreads) {
    tagged* t = make(1, KELDON_OBJ_OWN_MUTEX);
    constexpr int kThreads = 4, kRounds = 10000;
    std::vector<pthread_t> threads(kThreads);
    for (auto& th : threads) {
        pthread_create(
            &th, nullptr,
            [](void* p) -> void* {
                // Four threads make 40000 retain and release pairs in all. The main thread's
                // reference keeps the count at 1 or more meanwhile, so a lost update shows as a
                // wrong final count or an early destruction.
                for (int i = 0; i < kRounds; i++) {
                    keldon_object_retain(p);
                    keldon_object_release(p);
                }
                return nullptr;
            },
            t);
    }
    for (auto& th : threads) {
        pthread_join(th, nullptr);
    }
    EXPECT_EQ(t->refcount, 1);
    keldon_object_release(t);
    EXPECT_EQ(log_, std::vector<int>{1});
}

TEST_F(ObjectTest, VisitItemRoutines) {
    struct counter : keldon_visitor {
        int n = 0;
    } v;
    // Returns 1 on the first call and 0 on the second. The null item is answered with 1 without
    // calling it, which is why n ends at 2 and not 3.
    v.visit = [](void*, keldon_visitor* self) -> int { return ++static_cast<counter*>(self)->n < 2; };
    int x;
    EXPECT_EQ(keldon_object_visit_item(nullptr, &v), 1);
    EXPECT_EQ(keldon_object_visit_item(&x, &v), 1);
    EXPECT_EQ(keldon_object_visit_item(&x, &v), 0);
    EXPECT_EQ(v.n, 2);
    EXPECT_EQ(keldon_object_visit_item_with(nullptr, nullptr), 1);
    // A non-zero answer of 7 comes back as 1, so callers see just 0 or 1.
    EXPECT_EQ(keldon_object_visit_item_with(&x, [](void*, keldon_visitor*) { return 7; }), 1);
}

TEST_F(ObjectTest, MarkFlag) {
    tagged* t = make(1, KELDON_OBJ_MARK | 0x100);
    // The mask limits the comparison to the low nine bits, so flags the library may set higher up
    // do not matter.
    EXPECT_EQ(t->flags & 0x1ff, KELDON_OBJ_MARK | 0x100u) << "creation flags are stored whole";
    keldon_object_set_flag8(t, 0);
    EXPECT_FALSE(t->flags & KELDON_OBJ_MARK);
    keldon_object_set_flag8(t, 1);
    EXPECT_TRUE(t->flags & KELDON_OBJ_MARK);
    keldon_object_release(t);
}

}  // namespace
