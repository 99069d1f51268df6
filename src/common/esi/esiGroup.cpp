// Dependency groups of the ESI cache and the group references of cached objects.
#include "esiGroup.h"

#include <type_traits>

#include "esiCache.h"
#include "esiHash.h"
#include "esiList.h"
#include "esiUtil.h"

// Ties cache elements to named groups, each registered in its cache's group table. Every member
// entry holds one reference on its group, so removing the last member destroys the group unless
// someone else holds a reference. An object's group reference starts as a bare name, is bound by
// esiGroupRefInit to a group and to the member entry esiGroupAddMember returned, and undoes that
// membership when it is destroyed.
struct EsiGroup {
    char *name; // owned
    uint32_t hash;
    EsiCache *cache;
    int32_t refCount; // 0 at creation
    EsiList *members; // of EsiCacheEle, no destroy function
};
// Instances come from esiMalloc and go to esiFree with no constructor or destructor run, so the
// types have to stay trivial.
static_assert(std::is_trivial_v<EsiGroup>);

struct EsiGroupRef {
    char *name;             // owned
    EsiGroup *group;        // none until the object is added to a cache
    EsiListElement *member; // the object's entry in the group's members
};
static_assert(std::is_trivial_v<EsiGroupRef>);

EsiGroup *esiGroupGet(const char *name, EsiCache *cache)
{
    EsiHashTable *table = esiCacheGetGroupTable(cache);
    if (name == nullptr || table == nullptr) {
        return nullptr;
    }
    const uint32_t hash = esiHashCompute(name);
    if (auto *group = static_cast<EsiGroup *>(esiHashGet(table, name, hash)); group != nullptr) {
        return group;
    }
    auto *group = static_cast<EsiGroup *>(esiMalloc(sizeof(EsiGroup)));
    if (group == nullptr) {
        return nullptr;
    }
    // refCount is not assigned here: the code counts on esiMalloc handing out zeroed memory.
    group->name = esiStrDup(name);
    group->hash = hash;
    group->cache = cache;
    group->members = esiListCreate(nullptr, nullptr);
    if (group->name != nullptr && group->members != nullptr) {
        esiHashPut(table, group->name, hash, group);
    }
    // esiHashPut returns null both for a new entry and for a failed allocation, so only a second
    // lookup shows whether the group was registered.
    if (group->name == nullptr || esiHashGet(table, group->name, hash) != group) {
        esiGroupDestroy(group);
        return nullptr;
    }
    return group;
}

void esiGroupObtainRef(EsiGroup *group)
{
    if (group != nullptr) {
        ++group->refCount;
    }
}

void esiGroupReleaseRef(EsiGroup *group)
{
    // The group may be gone on return, so the caller must not use it again without a reference of
    // its own.
    if (group != nullptr && --group->refCount <= 0) {
        esiGroupDestroy(group);
    }
}

EsiListElement *esiGroupAddMember(EsiGroup *group, EsiCacheEle *element)
{
    EsiListElement *member = group != nullptr ? esiListAddTail(group->members, element) : nullptr;
    if (member != nullptr) {
        esiGroupObtainRef(group);
    }
    return member;
}

void esiGroupRemoveMember(EsiGroup *group, EsiListElement *member)
{
    if (group != nullptr && member != nullptr) {
        // The entry goes first, because releasing the reference may free the group together with
        // its member list.
        esiListRemove(group->members, member);
        esiGroupReleaseRef(group);
    }
}

// Null for an empty group as well. A loop that removes first members needs its own reference, or
// the last removal frees the group under it.
EsiCacheEle *esiGroupGetFirstMember(const EsiGroup *group)
{
    return group != nullptr
                   ? static_cast<EsiCacheEle *>(esiListGetObj(esiListGetHead(group->members)))
                   : nullptr;
}

int32_t esiGroupGetMemberCount(const EsiGroup *group)
{
    return group != nullptr ? esiListGetCount(group->members) : 0;
}

const char *esiGroupGetName(const EsiGroup *group)
{
    return group != nullptr ? group->name : nullptr;
}

void esiGroupDestroy(void *object)
{
    auto *group = static_cast<EsiGroup *>(object);
    if (group == nullptr) {
        return;
    }
    // Out of the table only when it is the one registered under its name (the table may be
    // cleaning itself and have unlinked it already).
    EsiHashTable *table = esiCacheGetGroupTable(group->cache);
    if (group->name != nullptr && esiHashGet(table, group->name, group->hash) == group) {
        esiHashPut(table, group->name, group->hash, nullptr);
    }
    // The table entry uses the group's name as its key, so it had to be unlinked before the name
    // is freed. The member elements themselves are left alone.
    esiListDestroy(group->members);
    esiFree(group->name);
    esiFree(group);
}

EsiGroupRef *esiGroupRefCreate(const char *name)
{
    auto *ref = static_cast<EsiGroupRef *>(esiMalloc(sizeof(EsiGroupRef)));
    if (ref == nullptr) {
        return nullptr;
    }
    ref->name = esiStrDup(name);
    if (ref->name == nullptr) {
        esiFree(ref);
        return nullptr;
    }
    return ref;
}

const char *esiGroupRefGetName(const EsiGroupRef *ref)
{
    return ref != nullptr ? ref->name : nullptr;
}

EsiGroup *esiGroupRefGetGroup(const EsiGroupRef *ref)
{
    return ref != nullptr ? ref->group : nullptr;
}

// Takes no reference of its own; the one counted for the member entry keeps the group alive.
void esiGroupRefInit(EsiGroupRef *ref, EsiGroup *group, EsiListElement *member)
{
    if (ref != nullptr) {
        ref->group = group;
        ref->member = member;
    }
}

void esiGroupRefDestroy(void *object)
{
    auto *ref = static_cast<EsiGroupRef *>(object);
    if (ref == nullptr) {
        return;
    }
    if (ref->group != nullptr && ref->member != nullptr) {
        esiGroupRemoveMember(ref->group, ref->member);
    }
    esiFree(ref->name);
    esiFree(ref);
}
