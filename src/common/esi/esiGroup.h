// Dependency groups of the ESI cache: a group (dependency ID) lists the elements that belong
// to it, so that invalidating the group removes them all; a group reference is one object's
// membership. Every function here runs under the lock of the group's cache.
#ifndef ESI_GROUP_H
#define ESI_GROUP_H

#include <cstdint>

struct EsiCache;
struct EsiCacheEle;
struct EsiGroup;
struct EsiGroupRef;
struct EsiListElement;

// The group of that name in the cache, created (with no reference, registered in the cache's
// group table) when there is none; none when memory is short. A group lives while it has
// members or references.
EsiGroup *esiGroupGet(const char *name, EsiCache *cache);
void esiGroupObtainRef(EsiGroup *group);
// Destroys the group (and takes it out of the cache's table) when no reference is left.
void esiGroupReleaseRef(EsiGroup *group);
// Appends the element with one group reference for it: the member entry, or none (no
// reference added) when memory is short.
EsiListElement *esiGroupAddMember(EsiGroup *group, EsiCacheEle *element);
// Removes the member entry and drops its reference.
void esiGroupRemoveMember(EsiGroup *group, EsiListElement *member);
EsiCacheEle *esiGroupGetFirstMember(const EsiGroup *group);
int32_t esiGroupGetMemberCount(const EsiGroup *group);
const char *esiGroupGetName(const EsiGroup *group);
// The value destructor of the cache's group table; none is accepted.
void esiGroupDestroy(void *group);

// A membership named `name` (copied), bound to no group; none when memory is short.
[[nodiscard]] EsiGroupRef *esiGroupRefCreate(const char *name);
const char *esiGroupRefGetName(const EsiGroupRef *ref);
EsiGroup *esiGroupRefGetGroup(const EsiGroupRef *ref);
void esiGroupRefInit(EsiGroupRef *ref, EsiGroup *group, EsiListElement *member);
// Releases the name and, when bound, removes the member from its group (under the cache's
// lock). A list destroy function; none is accepted.
void esiGroupRefDestroy(void *ref);

#endif
