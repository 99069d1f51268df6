// The ESI processor's string-keyed hash table.
#include "esiHash.h"

#include <cstring>
#include <type_traits>

#include "esiUtil.h"

// Stores caller-owned pointers in singly linked chains, choosing the bucket from the low bits of a
// hash that the caller supplies. Lookup, insertion, replacement and removal all start from the
// link found by findLink, so one search serves every case. Growth happens only inside esiHashPut
// and walks the old chains with the public iterator. The destructor runs only when the table is
// cleaned, never when a put replaces or unlinks a value.
struct EsiHashEntry {
    EsiHashEntry *next;
    uint32_t hash;
    const char *key; // the caller's
    void *value;
};

struct EsiHashTable {
    EsiHashEntry **buckets; // mask + 1 chain heads
    int32_t count;
    int32_t mask; // 2^k − 1
    EsiValueDestructor destructor;
};
static_assert(std::is_trivial_v<EsiHashTable> && std::is_trivial_v<EsiHashEntry>);

namespace
{

constexpr int32_t initialMask = 15;

// Stands in for a missing destructor, so cleaning can call the pointer without a test.
void nullDestructor(void *)
{
}

void resizeArray(EsiHashTable *table)
{
    // Doubling plus one keeps the mask all ones, 15 then 31 then 63, which lets "hash & mask" pick
    // a bucket. An entry with hash 50 moves from bucket 2 to bucket 18 when the mask goes from 15
    // to 31.
    const int32_t newMask = table->mask * 2 + 1;
    ESI_DEBUG("ESI: esiResizeArray: growing from %d to %d", table->mask, newMask);
    auto *buckets = static_cast<EsiHashEntry **>(
            esiMalloc(static_cast<size_t>(newMask + 1) * sizeof(EsiHashEntry *)));
    if (buckets == nullptr) {
        return; // the table keeps its size
    }
    EsiHashIterator it;
    esiHashIteratorStart(table, &it);
    // Relinking overwrites entry->next, which works because the iterator has already saved the
    // following entry. The table must keep its old array and mask until the walk ends, since the
    // iterator reads both.
    while (esiHashNext(&it) != nullptr) {
        EsiHashEntry *entry = it.current;
        EsiHashEntry **head = &buckets[entry->hash & static_cast<uint32_t>(newMask)];
        entry->next = *head;
        *head = entry;
    }
    esiFree(table->buckets);
    table->buckets = buckets;
    table->mask = newMask;
    ESI_DEBUG("ESI: esiResizeArray: done");
}

// The link that points at the entry for `key` (or at the chain's end when there is none).
EsiHashEntry **findLink(EsiHashTable *table, const char *key, uint32_t hash)
{
    ESI_DEBUG("ESI: esiFindEntry: key = '%.256s'; hash = %x", key, hash);
    // Returning the address of the link, not the entry, lets esiHashPut append or unlink by
    // writing *link, with no special case for the chain head.
    EsiHashEntry **link = &table->buckets[hash & static_cast<uint32_t>(table->mask)];
    for (; *link != nullptr; link = &(*link)->next) {
        if ((*link)->hash == hash && strcmp((*link)->key, key) == 0) {
            ESI_DEBUG("ESI: esiFindEntry: found");
            return link;
        }
    }
    return link;
}

} // namespace

EsiHashTable *esiHashTableCreate(EsiValueDestructor destructor)
{
    auto *table = static_cast<EsiHashTable *>(esiMalloc(sizeof(EsiHashTable)));
    if (table == nullptr) {
        return nullptr;
    }
    // The buckets and the count are not set one by one, so both depend on zeroed memory from
    // esiMalloc.
    table->buckets = static_cast<EsiHashEntry **>(
            esiMalloc(static_cast<size_t>(initialMask + 1) * sizeof(EsiHashEntry *)));
    if (table->buckets == nullptr) {
        esiFree(table);
        return nullptr;
    }
    table->mask = initialMask;
    table->destructor = destructor != nullptr ? destructor : nullDestructor;
    return table;
}

void esiHashTableClean(EsiHashTable *table)
{
    if (table == nullptr) {
        return;
    }
    for (int32_t i = 0; i <= table->mask; ++i) {
        // The whole chain leaves its bucket first, so a destructor that looks keys up (or
        // takes its own entry out) finds nothing half-freed.
        EsiHashEntry *entry = table->buckets[i];
        table->buckets[i] = nullptr;
        while (entry != nullptr) {
            EsiHashEntry *next = entry->next;
            --table->count;
            // The destructor may free the memory that holds the key, as esiGroupDestroy does, so
            // the key must not be read after this call.
            table->destructor(entry->value);
            esiFree(entry);
            entry = next;
        }
    }
    table->count = 0;
}

void esiHashTableDestroy(EsiHashTable *table)
{
    if (table == nullptr) {
        return;
    }
    esiHashTableClean(table);
    esiFree(table->buckets);
    esiFree(table);
}

int32_t esiHashTableGetCount(const EsiHashTable *table)
{
    return table != nullptr ? table->count : 0;
}

int32_t esiHashTableGetMask(const EsiHashTable *table)
{
    return table != nullptr ? table->mask : 0;
}

void *esiHashGet(EsiHashTable *table, const char *key, uint32_t hash)
{
    if (table == nullptr || key == nullptr) {
        return nullptr;
    }
    EsiHashEntry *entry = *findLink(table, key, hash);
    return entry != nullptr ? entry->value : nullptr;
}

void *esiHashPut(EsiHashTable *table, const char *key, uint32_t hash, void *value)
{
    if (table == nullptr || key == nullptr) {
        return nullptr;
    }
    // Grows before the search, because the link found may lie inside the bucket array that growth
    // frees. With mask 15, sixteen entries fit, and the next put with a value grows the table
    // first, even if it only replaces one.
    if (value != nullptr && table->count > table->mask) {
        resizeArray(table);
    }
    EsiHashEntry **link = findLink(table, key, hash);
    EsiHashEntry *entry = *link;
    if (entry == nullptr) {
        if (value == nullptr) {
            return nullptr;
        }
        ESI_DEBUG("ESI: esiFindEntry: not found ... adding new entry");
        entry = static_cast<EsiHashEntry *>(esiMalloc(sizeof(EsiHashEntry)));
        if (entry == nullptr) {
            return nullptr;
        }
        entry->hash = hash;
        entry->key = key;
        entry->value = value;
        *link = entry;
        ++table->count;
        return nullptr;
    }
    void *previous = entry->value;
    if (value == nullptr) {
        *link = entry->next;
        --table->count;
        esiFree(entry);
        return previous;
    }
    // Null tells the caller there is nothing to dispose of; returning the value would invite
    // freeing what the table still holds.
    if (previous == value) {
        return nullptr;
    }
    // The key is replaced too, since the old one may belong to the previous value, which the
    // caller is about to release.
    entry->key = key;
    entry->value = value;
    return previous;
}

EsiHashIterator *esiHashIteratorCreate(EsiHashTable *table)
{
    auto *iterator = static_cast<EsiHashIterator *>(esiMalloc(sizeof(EsiHashIterator)));
    if (iterator != nullptr) {
        esiHashIteratorStart(table, iterator);
    }
    return iterator;
}

void esiHashIteratorStart(EsiHashTable *table, EsiHashIterator *iterator)
{
    if (iterator == nullptr) {
        return;
    }
    iterator->table = table;
    iterator->current = nullptr;
    iterator->next = nullptr;
    iterator->index = 0;
}

// Only the current entry may be unlinked during a walk: the saved next one would be left dangling.
// A put that grows the table also upsets the walk, as entries change buckets while index stays.
EsiHashIterator *esiHashNext(EsiHashIterator *iterator)
{
    if (iterator == nullptr || iterator->table == nullptr) {
        return nullptr;
    }
    EsiHashTable *table = iterator->table;
    EsiHashEntry *entry = iterator->next;
    // Skips empty buckets. After the last one index stays at mask + 1, so further calls keep
    // returning null.
    while (entry == nullptr && iterator->index <= table->mask) {
        entry = table->buckets[iterator->index++];
    }
    iterator->current = entry;
    if (entry == nullptr) {
        iterator->next = nullptr;
        return nullptr;
    }
    iterator->next = entry->next;
    return iterator;
}

const char *esiHashThisKey(const EsiHashIterator *iterator)
{
    return iterator != nullptr && iterator->current != nullptr ? iterator->current->key : nullptr;
}

void *esiHashThisVal(const EsiHashIterator *iterator)
{
    return iterator != nullptr && iterator->current != nullptr ? iterator->current->value : nullptr;
}

void esiHashIteratorDestroy(EsiHashIterator *iterator)
{
    esiFree(iterator);
}
