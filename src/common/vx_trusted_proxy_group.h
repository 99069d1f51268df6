// The trusted proxy servers of a configuration; the group owns its entries.
#ifndef VX_TRUSTED_PROXY_GROUP_H
#define VX_TRUSTED_PROXY_GROUP_H

struct ListElement;
struct Tproxy;
struct TproxyGroup;

// New empty group; none when memory is short.
[[nodiscard]] TproxyGroup *tproxyGroupCreate();
// Adds at the head (iteration yields entries newest first; the order carries no meaning).
// The group owns the entry from then on. 1, or 0 for none arguments or memory shortage (the
// caller then still owns the entry).
int tproxyGroupAddTproxy(TproxyGroup *group, Tproxy *tproxy);
// Iteration with a caller-held cursor; none at the end.
Tproxy *tproxyGroupGetFirstTproxy(TproxyGroup *group, ListElement **iterator);
Tproxy *tproxyGroupGetNextTproxy(TproxyGroup *group, ListElement **iterator);
// 1 when `remoteAddr` (numeric) is an address of one of the entries (tproxyMatchesAddress).
int tproxyGroupContainsAddress(TproxyGroup *group, const char *remoteAddr);
// Destroys every entry, the list and the group; none is accepted. Always 1.
int tproxyGroupDestroy(TproxyGroup *group);

#endif
