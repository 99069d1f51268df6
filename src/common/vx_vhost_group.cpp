/*
 * Collects virtual hosts under a name and owns them. Vhosts are handed in ready made, kept in a
 * list and released through vhostDestroy when the group goes. A walk starts with
 * vhostGroupGetFirstVhost and goes on with vhostGroupGetNextVhost, passing the same cursor to
 * both.
 */
#include "vx_vhost_group.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_vhost.h"

struct VhostGroup {
    char *name;   // owned; none until set
    List *vhosts; // of Vhost, owned, newest first
};
static_assert(std::is_trivial_v<VhostGroup>);

VhostGroup *vhostGroupCreate()
{
    auto *group = static_cast<VhostGroup *>(calloc(1, sizeof(VhostGroup)));
    if (group != nullptr) {
        group->vhosts = listCreate();
        // A group never leaves here without its list, which is why vhostGroupAddVhost can use the
        // list unchecked.
        if (group->vhosts == nullptr) {
            free(group);
            group = nullptr;
        }
    }
    if (group == nullptr) {
        VX_ERROR("vx_vhost_group: vhostGroupCreate: Failed to create vhost group");
        return nullptr;
    }
    // Set before any vhost can be added, so the list knows how to release each one. The lambda
    // only adapts the untyped item to vhostDestroy's parameter.
    listSetDestroyFunc(group->vhosts,
                       [](void *item) { return vhostDestroy(static_cast<Vhost *>(item)); });
    return group;
}

int vhostGroupSetName(VhostGroup *group, const char *name)
{
    if (group == nullptr || name == nullptr) {
        return 0;
    }
    if (vxReplaceCopy(&group->name, name) == 0) {
        VX_ERROR("vx_vhost_group: vhostGroupSetName: Failed to copy the name");
        return 0;
    }
    return 1;
}

const char *vhostGroupGetName(const VhostGroup *group)
{
    return group != nullptr ? group->name : nullptr;
}

int vhostGroupAddVhost(VhostGroup *group, Vhost *vhost)
{
    if (group == nullptr || vhost == nullptr) {
        return 0;
    }
    return listAdd(group->vhosts, vhost);
}

Vhost *vhostGroupGetFirstVhost(const VhostGroup *group, ListElement **cursor)
{
    return static_cast<Vhost *>(listGetHead(group != nullptr ? group->vhosts : nullptr, cursor));
}

Vhost *vhostGroupGetNextVhost(const VhostGroup *group, ListElement **cursor)
{
    return static_cast<Vhost *>(listGetNext(group != nullptr ? group->vhosts : nullptr, cursor));
}

int vhostGroupDestroy(VhostGroup *group)
{
    // Vhost pointers obtained from a walk end here too, as does the text from vhostGroupGetName.
    if (group != nullptr) {
        free(group->name);
        listDestroy(group->vhosts);
        free(group);
    }
    return 1;
}
