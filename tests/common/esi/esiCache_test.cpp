#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esiCache.h"
#include "esiGroup.h"
#include "esiHash.h"
#include "esiUtil.h"
#include "esi_test_callbacks.h"
#include "esi_test_objects.h"

namespace
{

constexpr int64_t now = 1700000000;
// What an element is charged beside its object's size, for the two-character keys below.
constexpr int64_t charge = 2 + ESI_CACHE_ENTRY_OVERHEAD;

class EsiCacheTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        esiTestInit(ESI_LOG_ERROR);
        esiSetTimeForTest(now);
    }
    void TearDown() override
    {
        esiCacheDestroy(cache_);
        esiSetTimeForTest(0);
        // Every object the cache took is destroyed exactly once, by its last reference.
        for (TestObject &o : objects_.all()) {
            EXPECT_EQ(o.destroyed, 1) << o.key;
        }
    }
    // Stores `o` and drops the creator's reference, as the response code does.
    int store(TestObject *o)
    {
        int rc = esiCacheStoreObj(cache_, o);
        esiCacheReleaseObj(cache_, o);
        return rc;
    }
    bool cached(const char *key)
    {
        void *o = esiCacheObtainObj(cache_, key);
        esiCacheReleaseObj(cache_, o);
        return o != nullptr;
    }
    EsiCache *cache_ = nullptr;
    TestObjects objects_;
};

TEST_F(EsiCacheTest, EvictionExampleStepByStep)
{
    // The worked example with every element charged `charge` beyond its size: a maximum of
    // 100 + 2 × charge behaves as 100 does for the sizes alone.
    cache_ = testCacheCreate(100 + 2 * charge);
    TestObject *e1 = objects_.make("E1", 60, now + 10);
    TestObject *e2 = objects_.make("E2", 50, now + 5);
    TestObject *e3 = objects_.make("E3", 40, now + 20);
    TestObject *e4 = objects_.make("E4", 30, now + 30);

    ASSERT_EQ(store(e1), 0);
    ASSERT_EQ(store(e2), 0);
    EXPECT_EQ(e1->destroyed, 1); // the only chained element, evicted before E2 went in
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 1);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 50 + charge);

    ASSERT_EQ(store(e3), 0); // 90 is not above 100
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 1);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 90 + 2 * charge);

    ASSERT_EQ(store(e4), 0); // E2 expires soonest
    EXPECT_EQ(e2->destroyed, 1);
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 2);
    EXPECT_FALSE(cached("E1"));
    EXPECT_FALSE(cached("E2"));
    EXPECT_TRUE(cached("E3"));
    EXPECT_TRUE(cached("E4"));
    EXPECT_EQ(esiCacheGetCurSize(cache_), 70 + 2 * charge);
    EXPECT_EQ(esiCacheGetNumElements(cache_), 2);
}

TEST_F(EsiCacheTest, RefusalAboveTheMaximumLeavesTheCacheAsItWas)
{
    cache_ = testCacheCreate(100 + charge);
    TestObject *small = objects_.make("S1", 10, now + 10);
    ASSERT_EQ(store(small), 0);
    const int64_t before = esiCacheGetCurSize(cache_);
    TestObject *big = objects_.make("B1", 101, now + 10);
    EXPECT_EQ(store(big), -1);
    EXPECT_EQ(big->destroyed, 1); // the creator's release was the last reference
    EXPECT_EQ(esiCacheGetCurSize(cache_), before);
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 0);
    EXPECT_TRUE(cached("S1"));
    // Exactly the maximum fits, once the other is evicted.
    TestObject *exact = objects_.make("X1", 100, now + 10);
    EXPECT_EQ(store(exact), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 100 + charge);
    EXPECT_FALSE(cached("S1"));
}

// Entries of size 0 are charged too: empty bodies cannot fill memory unaccounted.
TEST_F(EsiCacheTest, EmptyObjectsAreCharged)
{
    cache_ = testCacheCreate(10 * charge);
    for (int i = 0; i < 25; ++i) {
        TestObject *o = objects_.make("Z" + std::to_string(i % 10), 0, now + 100 + i);
        ASSERT_EQ(store(o), 0);
        EXPECT_LE(esiCacheGetCurSize(cache_), 10 * charge);
    }
    EXPECT_EQ(esiCacheGetNumElements(cache_), 10);
}

TEST_F(EsiCacheTest, NeverExpiringElementsAreNotEvicted)
{
    cache_ = testCacheCreate(100 + charge);
    ASSERT_EQ(store(objects_.make("N1", 60, 0)), 0);
    EXPECT_EQ(store(objects_.make("N2", 60, now + 10)), -1); // nothing to evict
    EXPECT_TRUE(cached("N1"));
}

// Sizes are 64-bit and every sum is checked: 32-bit sums used to overflow and stop eviction.
TEST_F(EsiCacheTest, MaximumZeroAcceptsAnySizeButNoOverflow)
{
    cache_ = testCacheCreate(0);
    constexpr int64_t huge = int64_t{1} << 40;
    ASSERT_EQ(store(objects_.make("H1", huge, now + 10)), 0);
    ASSERT_EQ(store(objects_.make("H2", INT64_MAX / 2, now + 10)), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache_), huge + INT64_MAX / 2 + 2 * charge);
    EXPECT_EQ(store(objects_.make("H3", INT64_MAX / 2, now + 10)), -1); // the sum would overflow
    EXPECT_EQ(store(objects_.make("H4", INT64_MAX, now + 10)), -1);     // the charge would
    EXPECT_TRUE(cached("H1"));
    EXPECT_TRUE(cached("H2"));
    // A bound set later applies at the next store.
    esiCacheSetMaxSize(cache_, 100 + charge);
    EXPECT_EQ(esiCacheGetMaxSize(cache_), 100 + charge);
    ASSERT_EQ(store(objects_.make("H5", 10, now + 20)), 0);
    EXPECT_FALSE(cached("H1"));
    EXPECT_FALSE(cached("H2"));
    EXPECT_EQ(esiCacheGetCurSize(cache_), 10 + charge);
}

// Replacing used to take the key's table entry, which the new element now holds, out with the
// old element: the new one became unreachable but stayed counted.
TEST_F(EsiCacheTest, ReplacementWhileARequestHoldsTheOldObject)
{
    cache_ = testCacheCreate(0);
    TestObject *first = objects_.make("K1", 10, now + 10, {"g1"});
    TestObject *second = objects_.make("K1", 20, now + 20, {"g2"});
    ASSERT_EQ(store(first), 0);
    void *held = esiCacheObtainObj(cache_, "K1");
    ASSERT_EQ(held, first);
    ASSERT_EQ(store(second), 0);
    EXPECT_EQ(first->destroyed, 0); // the request still holds it
    EXPECT_EQ(first->element, nullptr);
    void *now2 = esiCacheObtainObj(cache_, "K1");
    EXPECT_EQ(now2, second);
    esiCacheReleaseObj(cache_, now2);
    EXPECT_EQ(esiCacheGetNumElements(cache_), 1);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 20 + charge);
    esiCacheReleaseObj(cache_, held);
    EXPECT_EQ(first->destroyed, 1);
    // The old element's group went with it; the new one's works.
    esiCacheInvalidateGroup(cache_, "g1");
    EXPECT_EQ(esiCacheGetNumInvMisses(cache_), 1);
    EXPECT_TRUE(cached("K1"));
    esiCacheInvalidateGroup(cache_, "g2");
    EXPECT_FALSE(cached("K1"));
    EXPECT_EQ(second->destroyed, 1);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 0);
}

TEST_F(EsiCacheTest, LazyExpiryCountsOneExpireAndOneMiss)
{
    cache_ = testCacheCreate(0);
    TestObject *o = objects_.make("T1", 5, now + 10);
    ASSERT_EQ(store(o), 0);
    esiSetTimeForTest(now + 9);
    EXPECT_TRUE(cached("T1"));
    EXPECT_EQ(esiCacheGetNumHits(cache_), 1);
    esiSetTimeForTest(now + 10); // at its expire time
    EXPECT_EQ(o->destroyed, 0);  // nothing happens without a lookup
    EXPECT_FALSE(cached("T1"));
    EXPECT_EQ(esiCacheGetNumExpires(cache_), 1);
    EXPECT_EQ(esiCacheGetNumMisses(cache_), 1);
    EXPECT_EQ(o->destroyed, 1);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 0);
}

TEST_F(EsiCacheTest, GroupInvalidationAcrossGroups)
{
    cache_ = testCacheCreate(0);
    TestObject *x = objects_.make("GX", 1, now + 10, {"g1", "g2"});
    TestObject *y = objects_.make("GY", 1, now + 10, {"g2"});
    TestObject *z = objects_.make("GZ", 1, 0, {"g3"});
    ASSERT_EQ(store(x), 0);
    ASSERT_EQ(store(y), 0);
    ASSERT_EQ(store(z), 0);
    EXPECT_EQ(esiHashTableGetCount(esiCacheGetGroupTable(cache_)), 3);

    esiCacheInvalidateGroup(cache_, "g1");
    EXPECT_EQ(x->destroyed, 1);
    EXPECT_EQ(esiCacheGetNumInvReqs(cache_), 1);
    EXPECT_EQ(esiCacheGetNumInvEles(cache_), 1);
    // X left g2 too: g1 is gone, g2 has Y alone.
    EsiHashTable *groups = esiCacheGetGroupTable(cache_);
    EXPECT_EQ(esiHashGet(groups, "g1", esiHashCompute("g1")), nullptr);
    auto *g2 = static_cast<EsiGroup *>(esiHashGet(groups, "g2", esiHashCompute("g2")));
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(esiGroupGetMemberCount(g2), 1);

    esiCacheInvalidateGroup(cache_, "g2");
    EXPECT_EQ(y->destroyed, 1);
    EXPECT_EQ(esiCacheGetNumInvEles(cache_), 2);

    esiCacheInvalidateGroup(cache_, "nope");
    EXPECT_EQ(esiCacheGetNumInvReqs(cache_), 3);
    EXPECT_EQ(esiCacheGetNumInvMisses(cache_), 1);
    EXPECT_TRUE(cached("GZ"));
    EXPECT_EQ(esiHashTableGetCount(groups), 1);

    esiCacheResetCounters(cache_);
    EXPECT_EQ(esiCacheGetNumInvReqs(cache_), 0);
    EXPECT_EQ(esiCacheGetNumHits(cache_), 0);
    esiCacheInvalidate(cache_);
    EXPECT_EQ(z->destroyed, 1);
    EXPECT_EQ(esiHashTableGetCount(groups), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 0);
    EXPECT_EQ(esiCacheGetNumInvReqs(cache_), 0); // counters stay as they were
}

struct ScanCase {
    int answer;
    int visits;
    int left; // chained elements left
};

class EsiCacheScan : public EsiCacheTest, public testing::WithParamInterface<ScanCase>
{
};

TEST_P(EsiCacheScan, VisitsAndRemoves)
{
    const ScanCase c = GetParam();
    cache_ = testCacheCreate(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(store(objects_.make("S" + std::to_string(i), 1, now + 10 - i)), 0);
    }
    ASSERT_EQ(store(objects_.make("SN", 1, 0)), 0); // never expires: never visited
    struct Visit {
        int answer;
        std::vector<std::string> keys;
    } visit{c.answer, {}};
    esiCacheScan(
            cache_,
            [](void *o, void *arg) {
                auto *v = static_cast<Visit *>(arg);
                v->keys.push_back(esitest::obj(o)->key);
                return v->answer;
            },
            &visit);
    EXPECT_EQ(static_cast<int>(visit.keys.size()), c.visits);
    if (!visit.keys.empty()) {
        EXPECT_EQ(visit.keys[0], "S2"); // soonest first
    }
    EXPECT_EQ(esiCacheGetNumElements(cache_), c.left + 1);
    EXPECT_TRUE(cached("SN"));
}

INSTANTIATE_TEST_SUITE_P(Answers, EsiCacheScan,
                         testing::Values(ScanCase{0, 1, 3}, ScanCase{ESI_SCAN_CONTINUE, 3, 3},
                                         ScanCase{ESI_SCAN_DESTROY | ESI_SCAN_CONTINUE, 3, 0},
                                         ScanCase{ESI_SCAN_DESTROY, 1, 2}));

TEST_F(EsiCacheTest, RulesStyleCacheWithoutSizeExpiryOrGroups)
{
    cache_ = esiCacheCreate("rulesCache", esitest::getKey, nullptr, nullptr, nullptr, esitest::incr,
                            esitest::decr, nullptr, nullptr, 0);
    ASSERT_NE(cache_, nullptr);
    ASSERT_EQ(store(objects_.make("/a", 999, now - 100)), 0); // expiry not consulted
    EXPECT_TRUE(cached("/a"));
    EXPECT_EQ(esiCacheGetCurSize(cache_), 2 + ESI_CACHE_ENTRY_OVERHEAD);
    EXPECT_EQ(esiCacheCreate("x", nullptr, nullptr, nullptr, nullptr, esitest::incr, esitest::decr,
                             nullptr, nullptr, 0),
              nullptr);
}

} // namespace
