#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "vx_memory.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;

TEST(MPool, RoundsToTheNextMultipleOfEightAbove)
{
    Pool pool(mpoolCreate());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->capacity, 16200);
    struct Case {
        int32_t size;
        int32_t advance;
    } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {13, 16}, {16, 24}};
    for (const Case &c : cases) {
        char *before = pool->nextFree;
        void *p = mpoolAlloc(pool.get(), c.size);
        EXPECT_EQ(p, before) << c.size;
        EXPECT_EQ(pool->nextFree - before, c.advance) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    }
}

TEST(MPool, LargeRequestGetsABlockOfItsRoundedSize)
{
    Pool pool(mpoolCreate());
    auto *a = static_cast<char *>(mpoolAlloc(pool.get(), 8));
    auto *b = static_cast<char *>(mpoolAlloc(pool.get(), 8));
    EXPECT_EQ(b - a, 16);
    ASSERT_NE(mpoolAlloc(pool.get(), 20000), nullptr);
    ASSERT_NE(pool->next, nullptr);
    EXPECT_EQ(pool->next->capacity, 20008);
    EXPECT_EQ(pool->next->remaining, 0);
    // The first block still serves small pieces; a full chain grows by 16200.
    EXPECT_GE(mpoolAlloc(pool.get(), 8), static_cast<void *>(pool->start));
    ASSERT_NE(mpoolAlloc(pool.get(), 16190), nullptr);
    ASSERT_NE(pool->next->next, nullptr);
    EXPECT_EQ(pool->next->next->capacity, 16200);

    mpoolClear(pool.get());
    EXPECT_EQ(pool->next, nullptr);
    EXPECT_EQ(mpoolAlloc(pool.get(), 1), pool->start);
}

TEST(MPool, RejectsSizesThatWouldCorruptTheChain)
{
    Pool pool(mpoolCreate());
    int32_t remaining = pool->remaining;
    EXPECT_EQ(mpoolAlloc(pool.get(), -1), nullptr);
    EXPECT_EQ(mpoolAlloc(pool.get(), -9), nullptr);
    EXPECT_EQ(mpoolAlloc(pool.get(), INT32_MAX), nullptr);
    EXPECT_EQ(mpoolCalloc(pool.get(), 0x10000, 0x10000), nullptr); // wraps to 0 in 32 bits
    EXPECT_EQ(mpoolCalloc(pool.get(), -1, 8), nullptr);
    EXPECT_EQ(pool->remaining, remaining);
    EXPECT_EQ(mpoolAlloc(nullptr, 8), nullptr);
}

TEST(MPool, CallocZeroesAndStrdupCopies)
{
    Pool pool(mpoolCreate());
    auto *p = static_cast<unsigned char *>(mpoolCalloc(pool.get(), 10, 3));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(p[i], 0);
    }
    EXPECT_EQ(mpoolStrdup(pool.get(), nullptr), nullptr);
    char *s = mpoolStrdup(pool.get(), "abc");
    EXPECT_STREQ(s, "abc");
}

} // namespace
