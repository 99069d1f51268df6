// The resolution at the end of the Config element: the names that link objects become the
// objects (routes to their groups, primary and backup names to servers), the exact-match
// URIs are derived and the route index is built.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib_util.h"
#include "vx_config.h"
#include "vx_config_parser.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_route.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_uri_index.h"

namespace
{

// Shared exit for failed allocations: it notes the calling step, the object and the line, and its
// result is always VX_PARSE_NO_RESOURCE, so a caller can report and leave in one return statement.
// The distinct code matters in configParserResolve, which may carry on after VX_PARSE_INVALID but
// not after this one.
int noMemory(ConfigParser *p, const char *function, const char *element, int line)
{
    configParserNote(p, VX_NOTE_ERROR, line,
                     "vx_config_parser: %s: Failed to create the %s object at line %d", function,
                     element, line);
    return VX_PARSE_NO_RESOURCE;
}

// Each failing name is reported at its route's line; without collecting, the first ends it.
int resolveConfigRoutes(ConfigParser *p, Config *config)
{
    VX_TRACE("vx_config_parser: resolveConfigRoutes: Resolving the routes");
    int status = VX_PARSE_OK;
    ListElement *cursor = nullptr;
    for (Route *route = configGetFirstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        // Looked up once per route, because up to three notes below may refer to it.
        const int line = configParserGetLineOf(p, route);
        bool failed = false;
        // A route without a vhost group name skips the lookup and is no failure. The lookup result
        // goes straight into the setter, and a 0 from the setter is what counts as failed.
        if (const char *name = routeGetVhostGroupName(route);
            name != nullptr && routeSetVhostGroup(route, configGetVhostGroup(config, name)) == 0) {
            configParserNote(
                    p, VX_NOTE_ERROR, line,
                    "vx_config_parser: resolveConfigRoutes: Failed to set the vhost group");
            failed = true;
        }
        // The first operand stops this step when an earlier one failed and errors are not being
        // collected. With both the vhost and the URI group unresolvable, a collecting parser gets
        // two notes for the route, any other parser just the first. It must stay ahead of the
        // setter call, which would otherwise still run.
        if (const char *name = routeGetUriGroupName(route);
            !(failed && configParserCollectsErrors(p) == 0) && name != nullptr &&
            routeSetUriGroup(route, configGetUriGroup(config, name)) == 0) {
            configParserNote(p, VX_NOTE_ERROR, line,
                             "vx_config_parser: resolveConfigRoutes: Failed to set the uri group");
            failed = true;
        }
        // Same guard as for the URI group; failed may by now come from either of the two steps
        // above.
        if (const char *name = routeGetServerGroupName(route);
            !(failed && configParserCollectsErrors(p) == 0) && name != nullptr &&
            routeSetServerGroup(route, configGetServerGroup(config, name)) == 0) {
            configParserNote(p, VX_NOTE_ERROR, line,
                             "vx_config_parser: resolveConfigRoutes: Failed to set the server "
                             "group");
            failed = true;
        }
        // One bad name marks the whole run invalid, and later good routes do not reset the status.
        // When collecting, the walk goes on to the next route; otherwise the routes behind this
        // one stay unresolved.
        if (failed) {
            status = VX_PARSE_INVALID;
            if (configParserCollectsErrors(p) == 0) {
                break;
            }
        }
    }
    return status;
}

// For every "/x/*" a URI "/x", so that a group holding /app/* also matches /app. The new URIs
// are collected first and added after the walk: sorted insertion could otherwise place one
// ahead of the cursor and have it derived again. "/*" gives none (an empty path is never
// requested).
int addExactMatchUris(ConfigParser *p, Config *config, int line)
{
    ListElement *groupCursor = nullptr;
    for (UriGroup *group = configGetFirstUriGroup(config, &groupCursor); group != nullptr;
         group = configGetNextUriGroup(config, &groupCursor)) {
        List *derived = listCreate();
        if (derived == nullptr) {
            return noMemory(p, "addExactMatchUris", "uri list", line);
        }
        // Gives the list ownership of its URIs, so that destroying it on an early return also
        // releases those not yet handed to the group.
        listSetDestroyFunc(derived,
                           [](void *item) { return uriDestroy(static_cast<Uri *>(item)); });
        // Declared inside the loop, so each group's list is released at the end of its pass as
        // well as on every return below.
        VxOwned<List, listDestroy> owned(derived);
        ListElement *cursor = nullptr;
        for (Uri *uri = uriGroupGetFirstUri(group, &cursor); uri != nullptr;
             uri = uriGroupGetNextUri(group, &cursor)) {
            std::string_view name(uriGetName(uri) != nullptr ? uriGetName(uri) : "");
            if (name.size() < 3 || !name.ends_with("/*")) {
                continue;
            }
            std::string_view exact = name.substr(0, name.size() - 2);
            // The view points into the longer name and has no terminator of its own at the cut, so
            // a terminated copy is needed for the log and for uriSetName.
            VxMalloced<char> text(strndup(exact.data(), exact.size()));
            if (!text) {
                return noMemory(p, "addExactMatchUris", "Uri", line);
            }
            VX_TRACE("vx_config_parser: addExactMatchUris: Adding exact match URI for |%s|",
                     text.get());
            VxOwned<Uri, uriDestroy> added(uriCreate());
            // The order matters: creation is tested before the pointer is used, and joining the
            // list comes last, so that added is still the sole owner whenever an earlier call
            // fails. The cookie setting is taken from the wildcard URI, so that both forms of the
            // path carry the same one.
            if (!added || uriSetName(added.get(), text.get()) == 0 ||
                uriSetAffinityCookie(added.get(), uriGetAffinityCookie(uri)) == 0 ||
                listAddToTail(derived, added.get()) == 0) {
                return noMemory(p, "addExactMatchUris", "Uri", line);
            }
            // The list owns the URI from here on; without the release it would be destroyed twice.
            added.release();
        }
        // A dequeued URI belongs to neither list, so a failed add has to destroy it by hand. Those
        // still queued go with the list.
        while (auto *uri = static_cast<Uri *>(listDequeue(derived))) {
            if (uriGroupAddUri(group, uri) == 0) {
                uriDestroy(uri);
                return noMemory(p, "addExactMatchUris", "Uri", line);
            }
        }
    }
    return VX_PARSE_OK;
}

// The servers of `group` named in `names`, in the order of the names; names without a server
// are reported at the group's line and skipped. None when the list cannot be created.
List *convertNameListToServerList(ConfigParser *p, ServerGroup *group, List *names)
{
    VX_TRACE("vx_config_parser: convertNameListToServerList: Converting list of server names to "
             "servers");
    const int line = configParserGetLineOf(p, group);
    // No destroy function is set here, unlike for the derived URIs: the entries are servers that
    // still belong to the group, and the list merely refers to them.
    List *servers = listCreate();
    if (servers == nullptr) {
        configParserNote(p, VX_NOTE_ERROR, line,
                         "vx_config_parser: convertNameListToServerList: Failed to create the "
                         "return list");
        return nullptr;
    }
    const char *groupName = vxLogText(serverGroupGetName(group), "(none)");
    ListElement *nameCursor = nullptr;
    for (auto *name = static_cast<const char *>(listGetHead(names, &nameCursor)); name != nullptr;
         name = static_cast<const char *>(listGetNext(names, &nameCursor))) {
        VX_TRACE("vx_config_parser: convertNameListToServerList: Looking for %s in server group %s",
                 name, groupName);
        Server *found = nullptr;
        ListElement *cursor = nullptr;
        for (Server *server = serverGroupGetFirstServer(group, &cursor); server != nullptr;
             server = serverGroupGetNextServer(group, &cursor)) {
            // Names match without regard to case, and the first match in group order wins. A
            // server named twice in the list is added twice, as nothing here looks for duplicates.
            if (equalsIgnoreCase(serverGetName(server), name)) {
                found = server;
                break;
            }
        }
        if (found == nullptr) {
            configParserNote(p, VX_NOTE_ERROR, line,
                             "vx_config_parser: converNameListToServerList: Failed to find server "
                             "%s",
                             name);
            continue;
        }
        VX_TRACE("vx_config_parser: convertNameListToServerList: Adding %s to the list", name);
        if (listAddToTail(servers, found) == 0) {
            listDestroy(servers);
            configParserNote(p, VX_NOTE_ERROR, line,
                             "vx_config_parser: convertNameListToServerList: Failed to create the "
                             "return list");
            return nullptr;
        }
    }
    // The count serves only the trace line below.
    int count = 0;
    ListElement *cursor = nullptr;
    for (void *item = listGetHead(servers, &cursor); item != nullptr;
         item = listGetNext(servers, &cursor)) {
        ++count;
    }
    VX_TRACE("vx_config_parser: convertNameListToServerList: Resolved %d servers", count);
    return servers;
}

// A resolved list with no server would leave the group unable to serve: it counts as no list.
void resolveOneList(ConfigParser *p, ServerGroup *group, bool primary)
{
    List *names = primary ? serverGroupGetPrimaryServerList(group)
                          : serverGroupGetBackupServerList(group);
    if (names == nullptr) {
        return;
    }
    List *servers = convertNameListToServerList(p, group, names);
    ListElement *cursor = nullptr;
    // A null result was already noted by the conversion and skips this branch; an empty list is
    // turned into null here, so both cases reach the setters alike.
    if (servers != nullptr && listGetHead(servers, &cursor) == nullptr) {
        listDestroy(servers);
        servers = nullptr;
        configParserNote(p, VX_NOTE_ERROR, configParserGetLineOf(p, group),
                         "vx_config_parser: resolveServerLists: No server named in the %s list of "
                         "server group %s exists; the list is ignored",
                         primary ? "primary" : "backup",
                         vxLogText(serverGroupGetName(group), "(none)"));
    }
    // The list read above held name texts, the one stored here holds Server pointers. Each group
    // must therefore be resolved once only, since a second pass would read servers as text.
    if (primary) {
        serverGroupSetPrimaryServerList(group, servers);
    } else {
        serverGroupSetBackupServerList(group, servers);
    }
}

// Has no status to return: unknown server names and ignored lists show up as notes alone and do
// not make the configuration invalid.
void resolveServerLists(ConfigParser *p, Config *config)
{
    VX_TRACE("vx_config_parser: resolveServerLists: Resolving the server lists");
    ListElement *cursor = nullptr;
    for (ServerGroup *group = configGetFirstServerGroup(config, &cursor); group != nullptr;
         group = configGetNextServerGroup(config, &cursor)) {
        resolveOneList(p, group, true);
        resolveOneList(p, group, false);
    }
}

} // namespace

// Runs the steps in a fixed order: routes, derived URIs, server lists, index. The index comes last
// so that it is built from groups that already hold the derived URIs. The line is used for
// allocation failures while deriving URIs; the other steps look up the line of the route or group
// concerned.
int configParserResolve(ConfigParser *parser, Config *config, int line)
{
    if (config == nullptr) {
        return VX_PARSE_INVALID;
    }
    // Collecting, every step runs whatever the one before found.
    const bool goOn = configParserCollectsErrors(parser) != 0;
    int status = resolveConfigRoutes(parser, config);
    if (status == VX_PARSE_OK || goOn) {
        int uris = addExactMatchUris(parser, config, line);
        // An earlier route failure is kept, so the result of the URI step counts only if the
        // routes resolved.
        status = status == VX_PARSE_OK ? uris : status;
    }
    // Only VX_PARSE_INVALID while collecting gets past this point. The remaining steps then still
    // run and add their notes, and the final return reports the configuration as invalid all the
    // same.
    if (status != VX_PARSE_OK && !(goOn && status == VX_PARSE_INVALID)) {
        return status;
    }
    resolveServerLists(parser, config);
    // The route index of the finished model; without one the route decision walks.
    configSetUriIndex(config, uriIndexCreate(config));
    return status;
}
