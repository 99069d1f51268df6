// A chained hash table keyed by strings, growing by doubling. Not synchronised: its users
// hold their own lock around it.
//
// The table does not copy keys: a key must live as long as its entry. Values are never none.
// Hash h×33+b is cheap but easy to collide on purpose; the caches that key it by outside
// text are bounded, which bounds the length a chain can reach.
#ifndef ESI_HASH_H
#define ESI_HASH_H

#include <cstdint>

struct EsiHashEntry;
struct EsiHashTable;

using EsiValueDestructor = void (*)(void *value);

// A cursor over a table, provided by the caller (esiHashIteratorStart) or allocated
// (esiHashIteratorCreate). The next entry is taken before the caller acts on the current one,
// so the current entry may be unlinked during the walk.
struct EsiHashIterator {
    EsiHashTable *table;
    EsiHashEntry *current;
    EsiHashEntry *next;
    int32_t index; // of the next bucket to visit
};

// h = h × 33 + b over the key's bytes (unsigned), modulo 2^32; "" is 0, "ab" is 3299. One
// function for the ESI tables and the plug-in's header checks; it is defined with the latter.
uint32_t esiHashCompute(const char *key);

// Empty table of 16 buckets; none when memory is short. `destructor` (optional) is called on
// every value by esiHashTableClean.
[[nodiscard]] EsiHashTable *esiHashTableCreate(EsiValueDestructor destructor);
// Cleans, then releases the buckets and the table; none is accepted.
void esiHashTableDestroy(EsiHashTable *table);
// Calls the destructor on every value and frees every entry; the bucket array keeps its size.
// A destructor may look keys up in the table meanwhile (an entry is unlinked before its
// value is destroyed).
void esiHashTableClean(EsiHashTable *table);
int32_t esiHashTableGetCount(const EsiHashTable *table);
// Buckets − 1: 15 at creation, then 31, 63 ...
int32_t esiHashTableGetMask(const EsiHashTable *table);

// The value stored under `key`, or none. `hash` is esiHashCompute(key).
void *esiHashGet(EsiHashTable *table, const char *key, uint32_t hash);
// With a value: adds it (none returned), keeps it when the same value is present (none), or
// stores the new key and value in the existing entry and returns the previous value for the
// caller to dispose of. With none: unlinks the entry and returns its value without calling
// the destructor (none when absent). A table with more entries than its mask grows first; a
// failed growth leaves it at its size.
void *esiHashPut(EsiHashTable *table, const char *key, uint32_t hash, void *value);

[[nodiscard]] EsiHashIterator *esiHashIteratorCreate(EsiHashTable *table);
void esiHashIteratorStart(EsiHashTable *table, EsiHashIterator *iterator);
// The iterator on the next entry (bucket order, then chain order), or none at the end.
EsiHashIterator *esiHashNext(EsiHashIterator *iterator);
const char *esiHashThisKey(const EsiHashIterator *iterator);
void *esiHashThisVal(const EsiHashIterator *iterator);
void esiHashIteratorDestroy(EsiHashIterator *iterator);

#endif
