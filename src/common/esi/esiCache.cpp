// The ESI cache: object table, expiration chain, groups, size bound and counters under one
// lock.
#include "esiCache.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "esiGroup.h"
#include "esiHash.h"
#include "esiList.h"
#include "esiLock.h"
#include "esiUtil.h"

namespace
{

// Written under the cache's lock, read anywhere.
class Counter
{
  public:
    void add(int64_t n = 1)
    {
        // Relaxed order is enough because no other data is published through a counter. A reader
        // without the lock may see the size and the element count from different moments.
        value_.fetch_add(n, std::memory_order_relaxed);
    }
    void set(int64_t n)
    {
        value_.store(n, std::memory_order_relaxed);
    }
    int64_t get() const
    {
        return value_.load(std::memory_order_relaxed);
    }

  private:
    std::atomic<int64_t> value_{0};
};

// Misses are also counted without the lock, by every request of a page the cache cannot
// hold: one stripe per group of threads, so that they do not all write one cache line.
class StripedCounter
{
  public:
    void add(int64_t n = 1)
    {
        stripes_[stripe()].value.fetch_add(n, std::memory_order_relaxed);
    }
    void set(int64_t n)
    {
        // Clearing all stripes and giving n to the first makes the sum n. The steps are not atomic
        // together, so an add that runs meanwhile may be kept or lost.
        for (Stripe &s : stripes_) {
            s.value.store(0, std::memory_order_relaxed);
        }
        stripes_[0].value.store(n, std::memory_order_relaxed);
    }
    int64_t get() const
    {
        // The sum is not a snapshot: stripes read early may have grown by the time the last one is
        // read.
        int64_t total = 0;
        for (const Stripe &s : stripes_) {
            total += s.value.load(std::memory_order_relaxed);
        }
        return total;
    }

  private:
    static constexpr size_t kStripes = 16;
    // Padded rather than aligned: the cache record comes from malloc.
    struct Stripe {
        std::atomic<int64_t> value{0};
        // Puts neighbouring values 64 bytes apart, so they fall into different 64-byte cache lines
        // even when the record itself does not start on such a boundary.
        char pad[64 - sizeof(std::atomic<int64_t>)];
    };
    static size_t stripe()
    {
        static std::atomic<size_t> next{0};
        // A thread draws its number once and keeps it for all striped counters. The 17th thread
        // draws 16, and 16 % 16 = 0 puts it on the first thread's stripe.
        thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return mine;
    }
    std::array<Stripe, kStripes> stripes_{};
};

} // namespace

// The lock guards the two tables, the chain and the elements in them. An element with an expiry
// time is in both the object table and the chain; one without is in the table alone. Groups refer
// to elements as members but do not own them.
struct EsiCache {
    const char *name;
    EsiLock *lock;
    EsiHashTable *objects; // key → EsiCacheEle; value destructor esiCacheEleDestroy
    EsiHashTable *groups;  // name → EsiGroup; value destructor esiGroupDestroy
    EsiList *expiration;   // of EsiCacheEle, soonest first; no destroy function
    // getKey, incr and decr are required. Without getSize an object's own size counts as 0,
    // without getExpireTime it does not expire, and without getDependencies it joins no group.
    EsiCacheGetKeyFunc getKey;
    EsiCacheGetSizeFunc getSize;
    EsiCacheGetDependenciesFunc getDependencies;
    EsiCacheGetExpireTimeFunc getExpireTime;
    EsiCacheRefFunc incr;
    EsiCacheRefFunc decr;
    EsiCacheGetObjectFunc getObject;
    EsiCacheSetObjectFunc setObject;
    Counter curSize; // bytes charged, as described in the header
    Counter maxSize; // 0 or less: unbounded
    Counter elements;
    Counter hits;
    StripedCounter misses;
    Counter expires;
    Counter evicts;
    // invReqs counts calls to invalidate a group, invMisses those whose group was unknown, and
    // invEles the elements taken out by the others.
    Counter invReqs;
    Counter invEles;
    Counter invMisses;
};

// Ties one object to its places in the cache. While added is set, the element holds one reference
// to the object and its size is part of curSize; inObjectTable says that the table entry for the
// key is this element and not a successor.
struct EsiCacheEle {
    EsiCache *cache;
    void *object;
    // Borrowed, not copied: it must not be read once the object's last reference may be gone.
    const char *key; // the object's
    uint32_t hash;
    // Fixed when the element is made, so that removal subtracts exactly what was added even if the
    // object would report another size by then.
    int64_t size;       // charged
    int64_t expireTime; // 0: never
    EsiListElement *expirationElement;
    uint8_t inObjectTable;
    uint8_t added;
};
// Elements come from esiMalloc and go to esiFree with no constructor or destructor run, so a
// member that needs either must not be added.
static_assert(std::is_trivial_v<EsiCacheEle>);

namespace
{

// Negative when the existing element expires first. It compares instead of subtracting, so
// far-apart times cannot overflow.
int expirationComparer(const void *existing, const void *added)
{
    const int64_t a = static_cast<const EsiCacheEle *>(existing)->expireTime;
    const int64_t b = static_cast<const EsiCacheEle *>(added)->expireTime;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Outside the lock. None when memory is short, the key is missing or the charge cannot be
// represented.
EsiCacheEle *eleCreate(EsiCache *cache, void *object)
{
    const char *key = cache->getKey(object);
    if (key == nullptr) {
        return nullptr;
    }
    int64_t own = cache->getSize != nullptr ? cache->getSize(object) : 0;
    if (own < 0) {
        own = 0;
    }
    // The charge is the object's size, the key's length and a fixed overhead: 1000 bytes with a
    // 20-character key cost 1020 plus ESI_CACHE_ENTRY_OVERHEAD.
    int64_t charged = 0;
    if (__builtin_add_overflow(own, static_cast<int64_t>(strlen(key)), &charged) ||
        __builtin_add_overflow(charged, ESI_CACHE_ENTRY_OVERHEAD, &charged)) {
        ESI_DEBUG("ESI: esiCacheStoreObj: object '%.256s' too big for cache", key);
        return nullptr;
    }
    auto *element = static_cast<EsiCacheEle *>(esiMalloc(sizeof(EsiCacheEle)));
    if (element == nullptr) {
        return nullptr;
    }
    element->cache = cache;
    element->object = object;
    element->key = key;
    element->hash = esiHashCompute(key);
    element->size = charged;
    element->expireTime = cache->getExpireTime != nullptr ? cache->getExpireTime(object) : 0;
    return element;
}

// Takes an added element out of every structure and drops the cache's reference. Caller
// holds the lock.
void eleRemove(EsiCacheEle *element)
{
    // Makes a second removal harmless: an element that is not added holds no reference and no
    // charge, so nothing may be given back for it.
    if (element->added == 0) {
        return;
    }
    EsiCache *cache = element->cache;
    cache->curSize.add(-element->size);
    cache->elements.add(-1);
    if (element->inObjectTable != 0) {
        element->inObjectTable = 0;
        // Only its own entry: the key may belong to an element that replaced it.
        if (esiHashGet(cache->objects, element->key, element->hash) == element) {
            esiHashPut(cache->objects, element->key, element->hash, nullptr);
        }
    }
    if (element->expirationElement != nullptr) {
        esiListRemove(cache->expiration, element->expirationElement);
        element->expirationElement = nullptr;
    }
    if (cache->getDependencies != nullptr) {
        // Each destruction takes the member out of its group and drops that group reference,
        // so a group whose last member leaves goes with it.
        EsiList *dependencies = cache->getDependencies(element->object);
        // This empties the object's own list. If the same object were stored again, it would join
        // no group unless its list had been filled anew.
        while (esiListGetCount(dependencies) > 0) {
            esiGroupRefDestroy(esiListRemoveHead(dependencies));
        }
    }
    element->added = 0;
    // The object's link back to the element is cleared while the cache's reference still keeps the
    // object alive.
    if (cache->setObject != nullptr) {
        cache->setObject(element->object, nullptr);
    }
    // Must stay last: this may be the final reference, and the object and the key inside it may be
    // gone afterwards.
    cache->decr(element->object);
}

// Adds the element with the cache's own reference. False (nothing left of it in the cache,
// the reference dropped again) when the table or the chain cannot take it. Caller holds the
// lock; the size has been checked.
bool eleAdd(EsiCacheEle *element)
{
    EsiCache *cache = element->cache;
    // Reference, flag and charge come first, so that eleRemove can undo a failure at any later
    // step with the same code as a normal removal.
    cache->incr(element->object);
    element->added = 1;
    cache->curSize.add(element->size);
    cache->elements.add(1);
    auto *replaced = static_cast<EsiCacheEle *>(
            esiHashPut(cache->objects, element->key, element->hash, element));
    // Looking the key up again shows whether the table really took the element; the value returned
    // by the put is used only as the element it replaced.
    if (esiHashGet(cache->objects, element->key, element->hash) != element) {
        eleRemove(element);
        return false;
    }
    element->inObjectTable = 1;
    if (replaced != nullptr) {
        ESI_DEBUG("ESI: esiCacheEleAddToObjHT: replacing '%.256s'", replaced->key);
        // The table's entry now holds the new element: the old one must not take it out.
        replaced->inObjectTable = 0;
        // The old element's charge is given back here, after esiCacheStoreObj has checked the
        // size. During that check old and new both count, so replacing an object can evict others.
        esiCacheEleDestroy(replaced);
    }
    // An element with time 0 stays out of the chain. It therefore does not expire, is not evicted
    // for space and is not visited by esiCacheScan; replacement, group invalidation and a full
    // clear still remove it.
    if (element->expireTime != 0) {
        element->expirationElement = esiListInsert(cache->expiration, element);
        if (element->expirationElement == nullptr) {
            eleRemove(element);
            return false;
        }
    }
    if (cache->getDependencies != nullptr) {
        EsiList *dependencies = cache->getDependencies(element->object);
        for (EsiListElement *e = esiListGetHead(dependencies); e != nullptr;
             e = esiListGetNext(e)) {
            auto *ref = static_cast<EsiGroupRef *>(esiListGetObj(e));
            EsiGroup *group = esiGroupGet(esiGroupRefGetName(ref), cache);
            EsiListElement *member = esiGroupAddMember(group, element);
            if (member == nullptr) {
                // The rest stay unbound; a group made for nothing goes again.
                esiGroupObtainRef(group);
                esiGroupReleaseRef(group);
                break;
            }
            esiGroupRefInit(ref, group, member);
        }
    }
    // The object learns of its element only now, when no later step can fail.
    if (cache->setObject != nullptr) {
        cache->setObject(element->object, element);
    }
    return true;
}

void removeExpired(EsiCache *cache, int64_t now)
{
    // Takes the head afresh each time because destroying an element unlinks it. The chain is
    // sorted, so the first element still valid ends the work. An expiry equal to now counts as
    // expired: with times 100, 105 and 110 at 105, the first two go. The caller holds the lock.
    for (EsiListElement *head = esiListGetHead(cache->expiration); head != nullptr;
         head = esiListGetHead(cache->expiration)) {
        auto *element = static_cast<EsiCacheEle *>(esiListGetObj(head));
        if (element->expireTime > now) {
            break;
        }
        ESI_DEBUG("ESI: esiCacheRemoveExpiredObjs: '%.256s' expired", element->key);
        cache->expires.add();
        esiCacheEleDestroy(element);
    }
}

// Every element out, through the iterator: it has taken the next entry before an element
// unlinks its own. Caller holds the lock.
void removeAll(EsiCache *cache)
{
    EsiHashIterator it;
    esiHashIteratorStart(cache->objects, &it);
    while (esiHashNext(&it) != nullptr) {
        esiCacheEleDestroy(esiHashThisVal(&it));
    }
    // Groups are cleaned after the elements, because each element still has to leave its groups
    // while it is removed. The reverse order would leave elements bound to groups that are gone.
    esiHashTableClean(cache->groups);
    esiListClean(cache->expiration);
    cache->curSize.set(0);
    cache->elements.set(0);
}

} // namespace

EsiCache *esiCacheCreate(const char *name, EsiCacheGetKeyFunc getKey, EsiCacheGetSizeFunc getSize,
                         EsiCacheGetDependenciesFunc getDependencies,
                         EsiCacheGetExpireTimeFunc getExpireTime, EsiCacheRefFunc incr,
                         EsiCacheRefFunc decr, EsiCacheGetObjectFunc getObject,
                         EsiCacheSetObjectFunc setObject, int64_t maxSize)
{
    if (getKey == nullptr || incr == nullptr || decr == nullptr) {
        return nullptr;
    }
    void *memory = esiMalloc(sizeof(EsiCache));
    if (memory == nullptr) {
        return nullptr;
    }
    // The record holds atomics, so the raw memory needs a constructor call; esiCacheDestroy makes
    // the matching destructor call before it frees the memory.
    auto *cache = new (memory) EsiCache{};
    cache->name = name;
    cache->lock = esiLockCreate(name);
    cache->objects = esiHashTableCreate(esiCacheEleDestroy);
    cache->groups = esiHashTableCreate(esiGroupDestroy);
    cache->expiration = esiListCreate(expirationComparer, nullptr);
    cache->getKey = getKey;
    cache->getSize = getSize;
    cache->getDependencies = getDependencies;
    cache->getExpireTime = getExpireTime;
    cache->incr = incr;
    cache->decr = decr;
    cache->getObject = getObject;
    cache->setObject = setObject;
    cache->maxSize.set(maxSize);
    // The parts are checked together at the end, so esiCacheDestroy must cope with a cache where
    // some of them are null.
    if (cache->lock == nullptr || cache->objects == nullptr || cache->groups == nullptr ||
        cache->expiration == nullptr) {
        esiCacheDestroy(cache);
        return nullptr;
    }
    return cache;
}

void esiCacheDestroy(EsiCache *cache)
{
    if (cache == nullptr) {
        return;
    }
    if (cache->objects != nullptr && cache->groups != nullptr && cache->expiration != nullptr) {
        // The guard's block ends before the tables and the lock are destroyed, since a lock must
        // be released before it goes away.
        EsiLockGuard guard(cache->lock, "cacheDestroy");
        removeAll(cache);
    }
    esiHashTableDestroy(cache->objects);
    esiHashTableDestroy(cache->groups);
    esiListDestroy(cache->expiration);
    esiLockDestroy(cache->lock);
    cache->~EsiCache();
    esiFree(cache);
}

void *esiCacheObtainObj(EsiCache *cache, const char *key)
{
    if (cache == nullptr || key == nullptr) {
        return nullptr;
    }
    // Hashing and the clock update are done before locking, to keep the time under the lock short.
    const uint32_t hash = esiHashCompute(key);
    if (cache->getExpireTime != nullptr) {
        esiUpdateCurTime();
    }
    EsiLockGuard guard(cache->lock, "cacheObtainObj");
    if (cache->getExpireTime != nullptr) {
        // Runs before the look-up, so an object past its time cannot be returned. Such a request
        // adds to both expires and misses.
        removeExpired(cache, esiGetCurTime());
    }
    auto *element = static_cast<EsiCacheEle *>(esiHashGet(cache->objects, key, hash));
    if (element == nullptr) {
        cache->misses.add();
        return nullptr;
    }
    // Taken under the lock: otherwise another thread could remove the element and drop the last
    // reference before the caller has its own. The caller gives it back through
    // esiCacheReleaseObj.
    cache->incr(element->object);
    cache->hits.add();
    return element->object;
}

void esiCacheReleaseObj(EsiCache *cache, void *object)
{
    if (cache == nullptr || object == nullptr) {
        return;
    }
    EsiLockGuard guard(cache->lock, "cacheReleaseObj");
    // Works as well for an object the cache has dropped since, because only the reference count is
    // involved and no table is searched.
    cache->decr(object);
}

int esiCacheStoreObj(EsiCache *cache, void *object)
{
    if (cache == nullptr || object == nullptr) {
        return -1;
    }
    // Made before locking, so the callbacks for key, size and expiry run without holding up
    // others. The cache takes a reference of its own on success; the caller's stays with the
    // caller whatever the result.
    EsiCacheEle *element = eleCreate(cache, object);
    if (element == nullptr) {
        return -1;
    }
    EsiLockGuard guard(cache->lock, "cacheStoreObj");
    const int64_t maxSize = cache->maxSize.get();
    bool fits = true;
    if (maxSize > 0) {
        if (element->size > maxSize) {
            ESI_DEBUG("ESI: esiCacheStoreObj: object '%.256s' too big for cache: %lld > %lld",
                      element->key, static_cast<long long>(element->size),
                      static_cast<long long>(maxSize));
            fits = false;
        }
        // Both sides are at most maxSize apart from 0: no sum can overflow.
        while (fits && element->size > maxSize - cache->curSize.get() &&
               esiListGetCount(cache->expiration) > 0) {
            // The element that expires soonest goes first. With a limit of 1000, 900 in use and
            // 250 to store, 250 > 100 evicts; if the victim held 200, 700 remain in use and 250 <=
            // 300 ends the loop.
            auto *victim =
                    static_cast<EsiCacheEle *>(esiListGetObj(esiListGetHead(cache->expiration)));
            ESI_DEBUG("ESI: esiCacheStoreObj: evicting '%.256s'", victim->key);
            cache->evicts.add();
            esiCacheEleDestroy(victim);
        }
        // The chain can run out while elements without an expiry still fill the cache. The object
        // is then refused, and those already evicted are not brought back.
        fits = fits && element->size <= maxSize - cache->curSize.get();
    } else {
        // An unbounded cache accepts everything whose charge can still be added to curSize without
        // overflow; the sum itself is not used.
        int64_t sum = 0;
        fits = !__builtin_add_overflow(cache->curSize.get(), element->size, &sum);
    }
    if (!fits || !eleAdd(element)) {
        // After a failed eleAdd the element has already left the cache and given back its
        // reference, so this just frees the record.
        esiCacheEleDestroy(element);
        return -1;
    }
    return 0;
}

void esiCacheInvalidate(EsiCache *cache)
{
    if (cache == nullptr) {
        return;
    }
    EsiLockGuard guard(cache->lock, "cacheInvalidateAll");
    // Changes the size and element counts alone: a full clear counts as neither an invalidation
    // request, an expiry nor an eviction.
    removeAll(cache);
}

void esiCacheInvalidateGroup(EsiCache *cache, const char *groupName)
{
    if (cache == nullptr || groupName == nullptr) {
        return;
    }
    const uint32_t hash = esiHashCompute(groupName);
    EsiLockGuard guard(cache->lock, "cacheInvalidateId");
    // Counted before the look-up, so requests for unknown groups are included.
    cache->invReqs.add();
    auto *group = static_cast<EsiGroup *>(esiHashGet(cache->groups, groupName, hash));
    if (group == nullptr) {
        cache->invMisses.add();
        ESI_DEBUG("ESI: esiCacheInvalidateGroup: '%.256s' not found", groupName);
        return;
    }
    ESI_DEBUG("ESI: esiCacheInvalidateGroup: invalidating '%.256s' ...", groupName);
    // Our own reference keeps the group while its last members leave.
    esiGroupObtainRef(group);
    for (EsiCacheEle *element = esiGroupGetFirstMember(group); element != nullptr;) {
        esiCacheEleDestroy(element);
        cache->invEles.add();
        // Destroying an element takes it out of its groups, so the first member is now a different
        // one, or null once the group is empty. A saved successor is not needed.
        EsiCacheEle *next = esiGroupGetFirstMember(group);
        if (next == element) {
            break; // its object no longer lists this group: nothing would take it out
        }
        element = next;
    }
    ESI_DEBUG("ESI: esiCacheInvalidateGroup: done invalidating '%.256s'", groupName);
    // May drop the last reference, so the group must not be touched after this.
    esiGroupReleaseRef(group);
}

void esiCacheScan(EsiCache *cache, EsiCacheScanFunc function, void *argument)
{
    if (cache == nullptr || function == nullptr) {
        return;
    }
    EsiLockGuard guard(cache->lock, "cacheScan");
    ESI_DEBUG("ESI: esiCacheScan: beginning scan ...");
    // Follows the expiration chain, so it visits objects that have an expiry time, soonest first.
    // The callback runs with the lock held, and a slow one holds up other users of the cache.
    for (EsiListElement *at = esiListGetHead(cache->expiration); at != nullptr;) {
        // Read before the callback's verdict is carried out, because destroying the element also
        // removes its place in the chain.
        EsiListElement *next = esiListGetNext(at);
        auto *element = static_cast<EsiCacheEle *>(esiListGetObj(at));
        const int result = function(element->object, argument);
        if ((result & ESI_SCAN_DESTROY) != 0) {
            esiCacheEleDestroy(element);
        }
        // The two result bits are independent: destroy without continue removes this element and
        // then ends the scan, and 0 ends it with nothing removed.
        if ((result & ESI_SCAN_CONTINUE) == 0) {
            break;
        }
        at = next;
    }
    ESI_DEBUG("ESI: esiCacheScan: completed scan");
}

int64_t esiCacheGetMaxSize(const EsiCache *cache)
{
    // The 0 for a missing cache is also a value that means unbounded, so the result alone does not
    // tell the two apart.
    return cache != nullptr ? cache->maxSize.get() : 0;
}

void esiCacheSetMaxSize(EsiCache *cache, int64_t maxSize)
{
    if (cache != nullptr) {
        EsiLockGuard guard(cache->lock, "cacheSetMaxSize");
        // Lowering the limit evicts nothing by itself. Going from 1000 to 500 with 800 in use
        // leaves the room at -300, and the next store of an object within the limit evicts until
        // it fits.
        cache->maxSize.set(maxSize);
    }
}

int64_t esiCacheGetCurSize(const EsiCache *cache)
{
    return cache != nullptr ? cache->curSize.get() : 0;
}

int64_t esiCacheGetNumElements(const EsiCache *cache)
{
    return cache != nullptr ? cache->elements.get() : 0;
}

void esiCacheCountMiss(EsiCache *cache)
{
    if (cache != nullptr) {
        // Meant for requests that skip esiCacheObtainObj: that function counts its own misses, so
        // calling this after it would count one twice.
        cache->misses.add();
    }
}

int64_t esiCacheGetNumHits(const EsiCache *cache)
{
    return cache != nullptr ? cache->hits.get() : 0;
}

int64_t esiCacheGetNumMisses(const EsiCache *cache)
{
    return cache != nullptr ? cache->misses.get() : 0;
}

int64_t esiCacheGetNumExpires(const EsiCache *cache)
{
    return cache != nullptr ? cache->expires.get() : 0;
}

int64_t esiCacheGetNumEvicts(const EsiCache *cache)
{
    return cache != nullptr ? cache->evicts.get() : 0;
}

int64_t esiCacheGetNumInvReqs(const EsiCache *cache)
{
    return cache != nullptr ? cache->invReqs.get() : 0;
}

int64_t esiCacheGetNumInvEles(const EsiCache *cache)
{
    return cache != nullptr ? cache->invEles.get() : 0;
}

int64_t esiCacheGetNumInvMisses(const EsiCache *cache)
{
    return cache != nullptr ? cache->invMisses.get() : 0;
}

void esiCacheResetCounters(EsiCache *cache)
{
    if (cache == nullptr) {
        return;
    }
    EsiLockGuard guard(cache->lock, "cacheResetCounters");
    // Size, element count and limit are left alone because they describe the present contents:
    // clearing curSize would let the cache grow past its limit, and later removals would make it
    // negative.
    for (Counter *c : {&cache->hits, &cache->expires, &cache->evicts, &cache->invReqs,
                       &cache->invEles, &cache->invMisses}) {
        c->set(0);
    }
    cache->misses.set(0);
}

EsiHashTable *esiCacheGetGroupTable(EsiCache *cache)
{
    // The lock guards this table but is not taken here, so whoever uses the result needs to hold
    // it.
    return cache != nullptr ? cache->groups : nullptr;
}

// Takes a void pointer so that the object table can use it as its value destructor. It does not
// lock: for an element in the cache the caller must already hold the lock.
void esiCacheEleDestroy(void *object)
{
    auto *element = static_cast<EsiCacheEle *>(object);
    if (element == nullptr) {
        return;
    }
    eleRemove(element);
    esiFree(element);
}

void *esiCacheEleGetObject(const EsiCacheEle *element)
{
    // No reference is taken for the caller, so the pointer may outlive the object unless something
    // else keeps the object alive.
    return element != nullptr ? element->object : nullptr;
}
