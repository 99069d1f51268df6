// A generic, thread-safe object cache keyed by strings. It knows objects only through the
// functions given at creation (key, size, dependencies, expiry, reference counting, back-link).
//
// The cache holds one reference to every object it contains and hands out one more on every
// hit; objects are destroyed by their own reference counting (decr at zero), never by the
// cache directly. Every operation that reads or changes the tables, the expiration chain, the
// groups or the counts runs under the cache's lock, dropping a reference included: reference
// counts change only under it, and an object is destroyed while it is held. Object functions
// called under the lock must not call back into the same cache.
//
// Size: an element is charged its object's size (getSize: its own bytes, such as body data
// and saved headers), the length of its key and ESI_CACHE_ENTRY_OVERHEAD, so that entries with
// empty bodies still count. Sizes and sums are 64-bit and checked.
//
// Eviction, worked example (sizes as charged, maximum 100): E1 (60, expires t+10), then E2
// (50, t+5) evicts E1, the only chained element; E3 (40, t+20) evicts nothing (90 is not
// above 100); E4 (30) evicts E2, the soonest to expire, and keeps E3 and E4. Elements that
// never expire (expire time 0) are neither chained nor evicted.
#ifndef ESI_CACHE_H
#define ESI_CACHE_H

#include <cstdint>

struct EsiCache;
struct EsiCacheEle;
struct EsiHashTable;
struct EsiList;

// The bookkeeping of one entry beyond its object's own bytes: the element, its table entry,
// its chain and group member elements and their allocator headers, and the object's records
// (response, header and element lists) — a few hundred bytes, rounded to 256.
inline constexpr int64_t ESI_CACHE_ENTRY_OVERHEAD = 256;

using EsiCacheGetKeyFunc = const char *(*) (void *object);       // owned by the object
using EsiCacheGetSizeFunc = int64_t (*)(void *object);           // bytes, 0 or more
using EsiCacheGetDependenciesFunc = EsiList *(*) (void *object); // of EsiGroupRef
using EsiCacheGetExpireTimeFunc = int64_t (*)(void *object);     // seconds since the epoch; 0 never
using EsiCacheRefFunc = void (*)(void *object);                  // incr; decr destroys at zero
using EsiCacheGetObjectFunc = void *(*) (void *object);
using EsiCacheSetObjectFunc = void (*)(void *object, EsiCacheEle *element); // none on removal
// Returns ESI_SCAN_DESTROY and/or ESI_SCAN_CONTINUE.
using EsiCacheScanFunc = int (*)(void *object, void *argument);

enum : int {
    ESI_SCAN_DESTROY = 1,  // take this element out of the cache
    ESI_SCAN_CONTINUE = 2, // go on with the next one
};

// A cache named `name` (not copied), or none when a part cannot be made. getSize,
// getDependencies, getExpireTime, getObject and setObject are optional; `maxSize` 0 or less is
// unbounded.
[[nodiscard]] EsiCache *
esiCacheCreate(const char *name, EsiCacheGetKeyFunc getKey, EsiCacheGetSizeFunc getSize,
               EsiCacheGetDependenciesFunc getDependencies, EsiCacheGetExpireTimeFunc getExpireTime,
               EsiCacheRefFunc incr, EsiCacheRefFunc decr, EsiCacheGetObjectFunc getObject,
               EsiCacheSetObjectFunc setObject, int64_t maxSize);
// Destroys every element (dropping the cache's references), the groups, the tables, the chain
// and the lock; none is accepted. No other thread may use the cache any more.
void esiCacheDestroy(EsiCache *cache);

// The object stored under `key` with one reference added for the caller, or none. With an
// expiry function, elements whose time has come (at or before the current time) are removed
// first: expiry happens only here.
[[nodiscard]] void *esiCacheObtainObj(EsiCache *cache, const char *key);
// Drops one reference the caller holds (from a lookup, or as the object's creator).
void esiCacheReleaseObj(EsiCache *cache, void *object);
// Stores `object` under its key with the cache's own reference, replacing (and releasing) an
// element stored under the same key, evicting the soonest to expire while the maximum would be
// exceeded. 0; −1 when it cannot be stored (too big, not enough to evict, memory): the caller's
// reference is untouched either way. Hold a reference of your own across the call and drop it
// with esiCacheReleaseObj: once stored, another thread may replace and release the object at
// any time, so an object created without a reference must not be used after it is handed in.
int esiCacheStoreObj(EsiCache *cache, void *object);
// Removes every element and group; current size 0. Counters stay.
void esiCacheInvalidate(EsiCache *cache);
// Removes every element of the group, also from the other groups it belongs to.
void esiCacheInvalidateGroup(EsiCache *cache, const char *groupName);
// Calls `function` on the object of each element of the expiration chain, soonest first,
// while it answers ESI_SCAN_CONTINUE; ESI_SCAN_DESTROY removes that element. Elements that
// never expire are not visited.
void esiCacheScan(EsiCache *cache, EsiCacheScanFunc function, void *argument);

// The maximum is set under the lock and takes effect at the next store; the sizes and
// counters are read without it (hints, not snapshots).
int64_t esiCacheGetMaxSize(const EsiCache *cache);
void esiCacheSetMaxSize(EsiCache *cache, int64_t maxSize);
int64_t esiCacheGetCurSize(const EsiCache *cache);
int64_t esiCacheGetNumElements(const EsiCache *cache);
int64_t esiCacheGetNumHits(const EsiCache *cache);
int64_t esiCacheGetNumMisses(const EsiCache *cache);
int64_t esiCacheGetNumExpires(const EsiCache *cache);
int64_t esiCacheGetNumEvicts(const EsiCache *cache);
int64_t esiCacheGetNumInvReqs(const EsiCache *cache);
int64_t esiCacheGetNumInvEles(const EsiCache *cache);
int64_t esiCacheGetNumInvMisses(const EsiCache *cache);
void esiCacheResetCounters(EsiCache *cache);
// Counts a miss found without a lookup (an empty cache), without taking the lock.
void esiCacheCountMiss(EsiCache *cache);

// ---- For the groups (esiGroup). Caller holds the cache's lock. ----
EsiHashTable *esiCacheGetGroupTable(EsiCache *cache);
// Removes the element from the cache (when it is in it) and frees it.
void esiCacheEleDestroy(void *element);
void *esiCacheEleGetObject(const EsiCacheEle *element);

#endif
