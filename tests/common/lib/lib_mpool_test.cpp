/*
 * Drives the MPool allocator through size rounding, growth by further blocks, refused requests,
 * clearing and, under ASan, the poisoning of bytes that are not handed out. Each test creates its
 * own pool and holds it in Pool, so mpoolDestroy runs at the end of the scope even when an ASSERT
 * returns early. Besides the returned pointers the tests read the pool's fields (nextFree,
 * remaining, capacity, next), so a change to the block size or the rounding has to be carried over
 * into the numbers here.
 */
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "vx_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;

// A piece takes (size / 8 + 1) * 8 bytes, so an exact multiple still moves up a whole step: 7
// takes 8, but 8 takes 16. Size 0 takes 8 as well, which gives an empty piece an address of its
// own.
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
    // 20000 exceeds the 16200 of an ordinary block, so the piece gets a block of (20000 / 8 + 1) *
    // 8 = 20008 bytes and fills it completely.
    ASSERT_NE(mpoolAlloc(pool.get(), 20000), nullptr);
    ASSERT_NE(pool->next, nullptr);
    EXPECT_EQ(pool->next->capacity, 20008);
    EXPECT_EQ(pool->next->remaining, 0);
    // The first block still serves small pieces; a full chain grows by 16200.
    EXPECT_GE(mpoolAlloc(pool.get(), 8), static_cast<void *>(pool->start));
    // Three small pieces took 3 * 16 = 48 bytes and left 16152 in the first block. 16190 rounds to
    // 16192, which fits neither there nor in the full second block, so a third is appended.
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
    // The next multiple of 8 above INT32_MAX is 2^31, which an int32_t cannot hold.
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

// The product has to be judged before it is narrowed to 32 bits: 0x10001 * 0x10000 is 2^32 + 65536
// and would pass as 65536. -1 * -1 gives a plausible 1, so the signs of the factors count too.
// INT32_MAX - 7 is already a multiple of 8, and the next one above it is 2^31.
TEST(MPool, SizesAtTheLimitsOfThirtyTwoBits)
{
    Pool pool(mpoolCreate());
    struct Case {
        int32_t count;
        int32_t size;
    } cases[] = {
            {0x10000, 0x10000}, // 2^32: wraps to 0 in 32 bits
            {0x10001, 0x10000}, // wraps to a small positive size
            {2, INT32_MAX / 2 + 1},
            {INT32_MAX, INT32_MAX},
            {1, INT32_MAX},
            {1, INT32_MAX - 7}, // fits in int32 but cannot be rounded up
            {-1, -1},
            {1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mpoolCalloc(pool.get(), c.count, c.size), nullptr) << c.count << " x " << c.size;
    }
    // No refused request may have added a block or used up a byte of the first.
    EXPECT_EQ(pool->next, nullptr);
    EXPECT_EQ(pool->remaining, pool->capacity);
    EXPECT_NE(mpoolCalloc(pool.get(), 0, 8), nullptr); // an empty piece is still a piece
    EXPECT_NE(mpoolCalloc(pool.get(), 100, 0), nullptr);
}

TEST(MPool, ClearReleasesLaterBlocksAndRewinds)
{
    Pool pool(mpoolCreate());
    // 16000 rounds to 16008 and leaves 192 bytes, too few for the next request, so each of the
    // five pieces needs a block of its own.
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(mpoolAlloc(pool.get(), 16000), nullptr);
    }
    int blocks = 0;
    for (MPool *b = pool.get(); b != nullptr; b = b->next) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 5);
    mpoolClear(pool.get());
    EXPECT_EQ(pool->next, nullptr);
    EXPECT_EQ(pool->nextFree, pool->start);
    EXPECT_EQ(pool->remaining, pool->capacity);
    // The first block is reused in full after the clear.
    EXPECT_EQ(mpoolAlloc(pool.get(), 16000), pool->start);
    mpoolClear(nullptr);
    mpoolDestroy(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Pieces are rounded up to a multiple of 8 above their size, but only the size asked for is
// usable: one byte more is an overflow that ASan reports.
TEST(MPool, OnlyTheRequestedBytesAreAddressable)
{
    Pool pool(mpoolCreate());
    auto *piece = static_cast<char *>(mpoolAlloc(pool.get(), 20));
    ASSERT_NE(piece, nullptr);
    // ASan's shadow describes 8 bytes at a time and can mark just a leading part of them usable,
    // so a limit of 20 is exact only for a piece that starts at a multiple of 8.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(__asan_address_is_poisoned(piece + i)) << i;
    }
    EXPECT_TRUE(__asan_address_is_poisoned(piece + 20)); // rounded to 24, yet poisoned
    EXPECT_TRUE(__asan_address_is_poisoned(piece + 23));
    auto *next = static_cast<char *>(mpoolAlloc(pool.get(), 8));
    EXPECT_EQ(next, piece + 24);
    EXPECT_FALSE(__asan_address_is_poisoned(next + 7));
    EXPECT_TRUE(__asan_address_is_poisoned(next + 8));
    // Memory not handed out yet, and everything after a clear, is poisoned.
    EXPECT_TRUE(__asan_address_is_poisoned(pool->start + 1000));
    mpoolClear(pool.get());
    // The piece is gone, but its block stays with the pool, and the query consults ASan's shadow
    // without reading the byte.
    EXPECT_TRUE(__asan_address_is_poisoned(piece));
    // A later block too.
    auto *big = static_cast<char *>(mpoolAlloc(pool.get(), 20000));
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(__asan_address_is_poisoned(big + 19999));
    EXPECT_TRUE(__asan_address_is_poisoned(big + 20000));
}

TEST(MPoolDeathTest, WritingOneBytePastAPieceIsReported)
{
    // The threadsafe style starts the test binary afresh for the child process instead of carrying
    // on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                Pool pool(mpoolCreate());
                auto *piece = static_cast<char *>(mpoolAlloc(pool.get(), 20));
                memset(piece, 'x', 21);
            },
            "AddressSanitizer: use-after-poison");
}
#endif

} // namespace
