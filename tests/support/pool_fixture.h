// A test fixture with a thread context and a fresh pool without parent for each test.
#pragma once

#include <gtest/gtest.h>

#include "runtime/context.h"
#include "runtime/mempool.h"

namespace keldon::test {

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keldon_thread_context_ensure());
        pool_ = keldon_mempool_new(nullptr, 0, 0);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override { keldon_object_release(pool_); }
    keldon_mempool* pool_ = nullptr;
};

}  // namespace keldon::test
