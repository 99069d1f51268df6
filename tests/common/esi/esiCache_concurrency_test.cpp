// 32 threads on one ESI cache: lookups and releases, stores that replace and evict, group
// invalidations, scans that remove, expiry as the clock moves, and settings republished
// meanwhile. Reference counts are plain integers changed only under the cache's lock (a race
// on them is a ThreadSanitizer report); a counting destroy function shows that every object
// reached zero exactly once, and ASan that none was used after it was freed.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esiCache.h"
#include "esiGroup.h"
#include "esiList.h"
#include "esiUtil.h"
#include "esi_test_callbacks.h"

namespace
{

constexpr int threads = 32;
constexpr int iterations = 4000;
constexpr int keys = 64;
constexpr int groups = 8;
constexpr int maxObjects = threads * iterations;
constexpr int64_t start = 1800000000;

std::unique_ptr<std::atomic<int>[]> destroyedCount;

struct SharedObject {
    int id;
    int refs; // changed only under the cache's lock
    char key[16];
    int64_t size;
    int64_t expireTime;
    EsiList *dependencies;
};

SharedObject *so(void *o)
{
    return static_cast<SharedObject *>(o);
}

const char *getKey(void *o)
{
    return so(o)->key;
}
int64_t getSize(void *o)
{
    return so(o)->size;
}
EsiList *getDependencies(void *o)
{
    return so(o)->dependencies;
}
int64_t getExpireTime(void *o)
{
    return so(o)->expireTime;
}
void incr(void *o)
{
    ++so(o)->refs;
}
void decr(void *o)
{
    SharedObject *object = so(o);
    if (--object->refs == 0) {
        destroyedCount[object->id].fetch_add(1);
        esiListDestroy(object->dependencies);
        memset(object, 0xdd, sizeof *object); // a later use reads garbage (and ASan, freed memory)
        free(object);
    }
}

SharedObject *makeObject(int id, std::minstd_rand &random, int64_t now)
{
    auto *o = static_cast<SharedObject *>(calloc(1, sizeof(SharedObject)));
    o->id = id;
    o->refs = 1;
    snprintf(o->key, sizeof o->key, "k%d", static_cast<int>(random() % keys));
    o->size = static_cast<int64_t>(random() % 2000);
    // Some never expire; the rest within a few clock steps.
    o->expireTime = random() % 8 == 0 ? 0 : now + 1 + static_cast<int64_t>(random() % 20);
    o->dependencies = esiListCreate(nullptr, esiGroupRefDestroy);
    const int n = static_cast<int>(random() % 3);
    for (int i = 0; i < n; ++i) {
        char name[8];
        snprintf(name, sizeof name, "g%d", static_cast<int>(random() % groups));
        esiListAddTail(o->dependencies, esiGroupRefCreate(name));
    }
    return o;
}

TEST(EsiCacheConcurrency, ThirtyTwoThreadsDestroyEveryObjectExactlyOnce)
{
    esiTestInit(ESI_LOG_ERROR);
    esiSetTimeForTest(start);
    destroyedCount = std::make_unique<std::atomic<int>[]>(maxObjects);
    EsiCache *cache =
            esiCacheCreate("concurrencyCache", getKey, getSize, getDependencies, getExpireTime,
                           incr, decr, nullptr, nullptr, 40 * (1000 + ESI_CACHE_ENTRY_OVERHEAD));
    ASSERT_NE(cache, nullptr);
    std::atomic<int> nextId{0};
    std::atomic<int64_t> clock{start};
    std::atomic<int> badHits{0};
    std::atomic<bool> stop{false};

    std::thread reloader([&] {
        for (int i = 0; !stop.load(); ++i) {
            esiUtilInit(i % 2 == 0 ? "edge-a" : "edge-bb", i % 10, ESI_LOG_ERROR,
                        esiTestCallBacks());
            esiCacheSetMaxSize(cache, (30 + i % 20) * (1000 + ESI_CACHE_ENTRY_OVERHEAD));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            for (int i = 0; i < iterations; ++i) {
                const unsigned op = random() % 100;
                if (op < 55) {
                    char key[16];
                    snprintf(key, sizeof key, "k%d", static_cast<int>(random() % keys));
                    if (void *o = esiCacheObtainObj(cache, key)) {
                        // Ours until released: its key must still be the one looked up.
                        if (strcmp(so(o)->key, key) != 0) {
                            badHits.fetch_add(1);
                        }
                        esiCacheReleaseObj(cache, o);
                    }
                } else if (op < 85) {
                    SharedObject *o = makeObject(nextId.fetch_add(1), random, clock.load());
                    esiCacheStoreObj(cache, o);
                    esiCacheReleaseObj(cache, o); // the creator's reference
                } else if (op < 93) {
                    char name[8];
                    snprintf(name, sizeof name, "g%d", static_cast<int>(random() % groups));
                    esiCacheInvalidateGroup(cache, name);
                } else if (op < 97) {
                    esiCacheScan(
                            cache,
                            [](void *o, void *) {
                                return so(o)->id % 5 == 0 ? ESI_SCAN_DESTROY | ESI_SCAN_CONTINUE
                                                          : ESI_SCAN_CONTINUE;
                            },
                            nullptr);
                } else if (op < 99) {
                    esiSetTimeForTest(clock.fetch_add(1) + 1);
                } else {
                    esiCacheInvalidate(cache);
                }
            }
        });
    }
    for (std::thread &w : workers) {
        w.join();
    }
    stop.store(true);
    reloader.join();

    EXPECT_EQ(badHits.load(), 0);
    EXPECT_LE(esiCacheGetNumElements(cache), keys);
    esiCacheInvalidate(cache);
    EXPECT_EQ(esiCacheGetCurSize(cache), 0);
    EXPECT_EQ(esiCacheGetNumElements(cache), 0);
    esiCacheDestroy(cache);
    esiSetTimeForTest(0);
    const int made = nextId.load();
    ASSERT_GT(made, 0);
    int wrong = 0;
    for (int id = 0; id < made; ++id) {
        wrong += destroyedCount[id].load() == 1 ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0) << "of " << made << " objects";
}

} // namespace
