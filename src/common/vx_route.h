// A route: binds a virtual host group and a URI group to a server group. The names come from
// the configuration file; the groups are resolved once the whole file has been read.
#ifndef VX_ROUTE_H
#define VX_ROUTE_H

struct Route;
struct ServerGroup;
struct UriGroup;
struct VhostGroup;

// New route with no names and no groups; none when memory is short.
[[nodiscard]] Route *routeCreate();
// Replace the name with a copy. 0 for none or when memory is short, else 1.
int routeSetVhostGroupName(Route *route, const char *name);
int routeSetUriGroupName(Route *route, const char *name);
int routeSetServerGroupName(Route *route, const char *name);
const char *routeGetVhostGroupName(const Route *route);
const char *routeGetUriGroupName(const Route *route);
const char *routeGetServerGroupName(const Route *route);
// Store a reference to a group the Config owns. 0 (logged) for a none group, else 1. A route
// whose virtual host group or URI group stays none matches every host or every URI.
int routeSetVhostGroup(Route *route, VhostGroup *group);
int routeSetUriGroup(Route *route, UriGroup *group);
int routeSetServerGroup(Route *route, ServerGroup *group);
VhostGroup *routeGetVhostGroup(const Route *route);
UriGroup *routeGetUriGroup(const Route *route);
ServerGroup *routeGetServerGroup(const Route *route);
// Releases the three names and the route, never the groups; none is accepted. Always 1.
int routeDestroy(Route *route);

#endif
