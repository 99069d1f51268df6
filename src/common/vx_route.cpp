/*
 * Keeps one route of the configuration: three group names and the three groups they are resolved
 * to. The names are stored first, and whoever resolves them stores the groups through the group
 * setters; nothing here checks that a group fits its name. The names are copies that die with the
 * route, while the groups are borrowed from the Config and must outlive their use through the
 * route.
 */
#include "vx_route.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "vx_log.h"
#include "vx_memory.h"

struct Route {
    char *vhostGroupName;     // owned; none at creation
    char *uriGroupName;       // owned; none at creation
    char *serverGroupName;    // owned; none at creation
    VhostGroup *vhostGroup;   // owned by the Config; none: every host
    UriGroup *uriGroup;       // owned by the Config; none: every URI
    ServerGroup *serverGroup; // owned by the Config
};
// The record comes from calloc and goes to free, with no constructor or destructor run, so a
// member such as std::string must not be added.
static_assert(std::is_trivial_v<Route>);

namespace
{

// A null name is refused without a log line and leaves the earlier name in place; a failed copy is
// logged.
int replaceName(char **field, const char *name)
{
    if (name == nullptr) {
        return 0;
    }
    if (vxReplaceCopy(field, name) == 0) {
        VX_ERROR("vx_route: replaceName: Failed to copy a group name");
        return 0;
    }
    return 1;
}

} // namespace

Route *routeCreate()
{
    // The zero fill makes the names and groups null, so a fresh route has no host or URI
    // restriction.
    auto *route = static_cast<Route *>(calloc(1, sizeof(Route)));
    if (route == nullptr) {
        VX_ERROR("vx_route: routeCreate: Failed to create route");
    }
    return route;
}

int routeSetVhostGroupName(Route *route, const char *name)
{
    return route != nullptr ? replaceName(&route->vhostGroupName, name) : 0;
}

int routeSetUriGroupName(Route *route, const char *name)
{
    return route != nullptr ? replaceName(&route->uriGroupName, name) : 0;
}

int routeSetServerGroupName(Route *route, const char *name)
{
    return route != nullptr ? replaceName(&route->serverGroupName, name) : 0;
}

const char *routeGetVhostGroupName(const Route *route)
{
    return route != nullptr ? route->vhostGroupName : nullptr;
}

const char *routeGetUriGroupName(const Route *route)
{
    return route != nullptr ? route->uriGroupName : nullptr;
}

const char *routeGetServerGroupName(const Route *route)
{
    return route != nullptr ? route->serverGroupName : nullptr;
}

int routeSetVhostGroup(Route *route, VhostGroup *group)
{
    // Tested before the route, so a null group is logged even when the route is null as well. A
    // group once stored cannot be cleared this way.
    if (group == nullptr) {
        VX_ERROR("vx_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route");
        return 0;
    }
    if (route == nullptr) {
        return 0;
    }
    route->vhostGroup = group;
    return 1;
}

int routeSetUriGroup(Route *route, UriGroup *group)
{
    if (group == nullptr) {
        VX_ERROR("vx_route: routeSetUriGroup: Attempted to set a NULL uri group for route");
        return 0;
    }
    if (route == nullptr) {
        return 0;
    }
    route->uriGroup = group;
    return 1;
}

int routeSetServerGroup(Route *route, ServerGroup *group)
{
    if (group == nullptr) {
        VX_ERROR("vx_route: routeSetServerGroup: Attempted to set a NULL server group for route");
        return 0;
    }
    if (route == nullptr) {
        return 0;
    }
    route->serverGroup = group;
    return 1;
}

VhostGroup *routeGetVhostGroup(const Route *route)
{
    return route != nullptr ? route->vhostGroup : nullptr;
}

UriGroup *routeGetUriGroup(const Route *route)
{
    return route != nullptr ? route->uriGroup : nullptr;
}

ServerGroup *routeGetServerGroup(const Route *route)
{
    return route != nullptr ? route->serverGroup : nullptr;
}

int routeDestroy(Route *route)
{
    if (route != nullptr) {
        // free accepts null, so a route with some names unset needs no special case. The groups
        // are left alone because the Config releases them.
        free(route->vhostGroupName);
        free(route->uriGroupName);
        free(route->serverGroupName);
        free(route);
    }
    return 1;
}
