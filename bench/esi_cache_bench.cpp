// The ESI cache on its hot paths: a hit (lookup and release, two trips through the cache's
// lock) at 1, 4 and 16 threads on one cache, and a store that evicts the soonest to expire.
// The objects are shaped as responses are: a key, a size, an expire time and a group.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "esiCache.h"
#include "esiGroup.h"
#include "esiList.h"
#include "esiUtil.h"

namespace
{

constexpr int64_t farFuture = int64_t{1} << 40;

struct BenchObject {
    int refs;
    char key[32];
    int64_t size;
    int64_t expireTime;
    EsiList *dependencies;
};

BenchObject *bo(void *o)
{
    return static_cast<BenchObject *>(o);
}

const char *getKey(void *o)
{
    return bo(o)->key;
}
int64_t getSize(void *o)
{
    return bo(o)->size;
}
EsiList *getDependencies(void *o)
{
    return bo(o)->dependencies;
}
int64_t getExpireTime(void *o)
{
    return bo(o)->expireTime;
}
void incr(void *o)
{
    ++bo(o)->refs;
}
void decr(void *o)
{
    if (--bo(o)->refs == 0) {
        esiListDestroy(bo(o)->dependencies);
        free(o);
    }
}

BenchObject *makeObject(const char *key, int64_t expireTime, const char *group)
{
    auto *o = static_cast<BenchObject *>(calloc(1, sizeof(BenchObject)));
    o->refs = 1;
    snprintf(o->key, sizeof o->key, "%s", key);
    o->size = 1024;
    o->expireTime = expireTime;
    o->dependencies = esiListCreate(nullptr, esiGroupRefDestroy);
    esiListAddTail(o->dependencies, esiGroupRefCreate(group));
    return o;
}

EsiCache *newCache(int64_t maxSize)
{
    return esiCacheCreate("benchCache", getKey, getSize, getDependencies, getExpireTime, incr, decr,
                          nullptr, nullptr, maxSize);
}

std::string keyOf(int i)
{
    return "/frag/news?id=" + std::to_string(i);
}

constexpr int hitKeys = 1024;

// One cache of 1024 elements shared by every thread count, made once.
EsiCache *hitCache()
{
    static EsiCache *cache = [] {
        EsiCache *c = newCache(0);
        for (int i = 0; i < hitKeys; ++i) {
            BenchObject *o = makeObject(keyOf(i).c_str(), farFuture + i, "g");
            esiCacheStoreObj(c, o);
            esiCacheReleaseObj(c, o);
        }
        return c;
    }();
    return cache;
}

// Time per hit as one thread sees it: every eighth hit is timed on its own, and each
// thread's median and 99th percentile are averaged over the threads (p50_ns, p99_ns). The
// Time column is the wall time over all hits of all threads (the inverse of throughput).
void BM_CacheHit(benchmark::State &state)
{
    EsiCache *cache = hitCache();
    std::vector<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        keys.push_back(keyOf((state.thread_index() * 64 + i * 17) % hitKeys));
    }
    std::vector<int64_t> samples;
    samples.reserve(1 << 20);
    size_t next = 0;
    for (auto _ : state) {
        const bool timed = (next & 7) == 0 && samples.size() < samples.capacity();
        const auto begin =
                timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        void *o = esiCacheObtainObj(cache, keys[next % keys.size()].c_str());
        benchmark::DoNotOptimize(o);
        esiCacheReleaseObj(cache, o);
        if (timed) {
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - begin)
                                      .count());
        }
        ++next;
    }
    state.SetItemsProcessed(state.iterations());
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["p50_ns"] = benchmark::Counter(
                static_cast<double>(samples[samples.size() / 2]), benchmark::Counter::kAvgThreads);
        state.counters["p99_ns"] =
                benchmark::Counter(static_cast<double>(samples[samples.size() * 99 / 100]),
                                   benchmark::Counter::kAvgThreads);
    }
}
BENCHMARK(BM_CacheHit)
        ->Threads(1)
        ->Threads(4)
        ->Threads(16)
        ->UseRealTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);

// Every store into the full cache evicts the element that expires soonest; the creator's
// reference is dropped, so each evicted object is destroyed on the spot.
void BM_CacheStoreWithEviction(benchmark::State &state)
{
    constexpr int capacity = 1024;
    const int64_t perEntry = 1024 + 32 + ESI_CACHE_ENTRY_OVERHEAD;
    EsiCache *cache = newCache(capacity * perEntry);
    int64_t serial = 0;
    std::vector<std::string> keys;
    for (int i = 0; i < 4 * capacity; ++i) {
        keys.push_back(keyOf(i));
    }
    for (int i = 0; i < capacity; ++i) {
        BenchObject *o =
                makeObject(keys[static_cast<size_t>(i)].c_str(), farFuture + serial++, "g");
        esiCacheStoreObj(cache, o);
        esiCacheReleaseObj(cache, o);
    }
    for (auto _ : state) {
        const std::string &key = keys[static_cast<size_t>(serial % (4 * capacity))];
        BenchObject *o = makeObject(key.c_str(), farFuture + serial++, "g");
        benchmark::DoNotOptimize(esiCacheStoreObj(cache, o));
        esiCacheReleaseObj(cache, o);
    }
    state.counters["evicts"] = static_cast<double>(esiCacheGetNumEvicts(cache));
    esiCacheDestroy(cache);
}
BENCHMARK(BM_CacheStoreWithEviction);

} // namespace
