/*
 * Gathers trusted proxies in one list and tells whether a peer address belongs to one of them.
 * Creation gives the list a function that destroys entries, so destroying the list takes the
 * proxies with it. The lookup walks the entries with the same first and next calls that are
 * offered to callers and stops at the first match. Iteration state stays in the caller's cursor,
 * not in the group.
 */
#include "vx_trusted_proxy_group.h"

#include <cstdlib>
#include <type_traits>

#include "vx_list.h"
#include "vx_log.h"
#include "vx_trusted_proxy.h"

struct TproxyGroup {
    // Null only while creation is failing; a group that was handed out has a list.
    List *tproxies;
};
static_assert(std::is_trivial_v<TproxyGroup>);

TproxyGroup *tproxyGroupCreate()
{
    VX_DEBUG("vx_trusted_proxy_group: tproxyGroupCreate: Creating trusted proxy group");
    auto *group = static_cast<TproxyGroup *>(calloc(1, sizeof(TproxyGroup)));
    if (group == nullptr) {
        // The message keeps the wording operators' log filters know.
        logAt(LOG_ERROR, vxCurrentLog(),
              "vx_tusted_proxy_group: tproxyGroupCreate: Failed to create trusted proxy group");
        return nullptr;
    }
    group->tproxies = listCreate();
    if (group->tproxies == nullptr) {
        // calloc left the list pointer null, which the destruction accepts.
        tproxyGroupDestroy(group);
        return nullptr;
    }
    // Set before an entry can be added; the lambda only turns the list's untyped item back into a
    // proxy.
    listSetDestroyFunc(group->tproxies,
                       [](void *item) { return tproxyDestroy(static_cast<Tproxy *>(item)); });
    return group;
}

int tproxyGroupAddTproxy(TproxyGroup *group, Tproxy *tproxy)
{
    if (group == nullptr || tproxy == nullptr) {
        return 0;
    }
    const char *host = tproxyGetHostname(tproxy);
    VX_DEBUG("vx_trusted_proxy_group: tproxyGroupAddTproxy: Adding the tproxy |%s|",
             host != nullptr ? host : "(null)");
    return listAdd(group->tproxies, tproxy);
}

Tproxy *tproxyGroupGetFirstTproxy(TproxyGroup *group, ListElement **iterator)
{
    // `iterator` must not be null; for a null group the cursor is cleared as well.
    if (group == nullptr) {
        *iterator = nullptr;
        return nullptr;
    }
    return static_cast<Tproxy *>(listGetHead(group->tproxies, iterator));
}

Tproxy *tproxyGroupGetNextTproxy(TproxyGroup *group, ListElement **iterator)
{
    if (group == nullptr) {
        return nullptr;
    }
    return static_cast<Tproxy *>(listGetNext(group->tproxies, iterator));
}

int tproxyGroupContainsAddress(TproxyGroup *group, const char *remoteAddr)
{
    // A null group yields no first entry, so the answer is 0. The peer text is parsed anew for
    // each entry, and a null or non-numeric one matches none.
    ListElement *cursor = nullptr;
    for (Tproxy *t = tproxyGroupGetFirstTproxy(group, &cursor); t != nullptr;
         t = tproxyGroupGetNextTproxy(group, &cursor)) {
        if (tproxyMatchesAddress(t, remoteAddr) != 0) {
            return 1;
        }
    }
    return 0;
}

int tproxyGroupDestroy(TproxyGroup *group)
{
    if (group == nullptr) {
        return 1;
    }
    VX_DEBUG("vx_trusted_proxy_group: tproxyGroupDestroy: Destroying tproxy group");
    // The list goes before the group that holds its pointer.
    if (group->tproxies != nullptr) {
        listDestroy(group->tproxies);
    }
    free(group);
    return 1;
}
