// Session affinity on a server group: the search for the server a session's clone IDs name,
// the failover choice when that server cannot take the request, and the charge of the choice.
#include <cstring>

#include "lib_mutex.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

// Caller holds the group's mutex.
bool usable(ServerGroup *group, Server *server, time_t now, int *status, const void *owner)
{
    *status = serverGroupCheckServerStatus(server, serverGroupGetRetryInterval(group), now,
                                           /*ignoreWeights=*/1, owner);
    return *status == VX_SERVER_USABLE;
}

// The primary server after `element`, wrapping round to the first.
ListElement *nextPrimary(ServerGroup *group, ListElement *element)
{
    if (element != nullptr && element->next != nullptr) {
        return element->next;
    }
    return listGetHeadElement(serverGroupGetPrimaryServerList(group));
}

// The element of the primary list holding `server`; none when it is not a primary server.
ListElement *primaryElementOf(ServerGroup *group, const Server *server)
{
    for (ListElement *e = listGetHeadElement(serverGroupGetPrimaryServerList(group)); e != nullptr;
         e = e->next) {
        if (e->item == server) {
            return e;
        }
    }
    return nullptr;
}

void logNullClone(const Server *server)
{
    VX_ERROR("vx_server_group: serverGroupFindClone: Null clone ID for %s",
             vxLogText(serverGetName(server)));
}

// Checks the primary servers for any usable one (normal selection then decides); a
// retrying mark the check set is given back, since this request does not go there now.
bool anyUsablePrimary(ServerGroup *group, time_t now, int *status, const void *owner)
{
    ListElement *cursor = nullptr;
    for (Server *s = serverGroupGetFirstPrimaryServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextPrimaryServer(group, &cursor)) {
        if (usable(group, s, now, status, owner)) {
            serverClearRetryingFor(s, owner);
            return true;
        }
    }
    return false;
}

// A walk over some of the group's servers, with one cursor.
struct ServerWalk {
    Server *(*first)(ServerGroup *group, ListElement **cursor);
    Server *(*next)(ServerGroup *group, ListElement **cursor);
};
constexpr ServerWalk runtimeServers{serverGroupGetFirstRuntimeServer,
                                    serverGroupGetNextRuntimeServer};
constexpr ServerWalk backupServers{serverGroupGetFirstBackupServer, serverGroupGetNextBackupServer};

struct CloneMatch {
    Server *usable;   // charged one connection
    Server *unusable; // the last server with one of the clone IDs that could not serve
};

// Goes through the session's clone IDs in order and, for each, through the walk's servers in
// order, until a server with that clone ID is usable; that one is charged one connection.
// Servers without clone ID are logged and skipped; `traced` logs each comparison and match.
// Caller holds the group's mutex.
CloneMatch matchClone(ServerGroup *group, List *cloneIDs, ServerWalk walk, bool traced, time_t now,
                      int *status, const void *owner)
{
    CloneMatch match{nullptr, nullptr};
    ListElement *idCursor = nullptr;
    for (auto *clone = static_cast<const char *>(listGetHead(cloneIDs, &idCursor));
         clone != nullptr; clone = static_cast<const char *>(listGetNext(cloneIDs, &idCursor))) {
        ListElement *cursor = nullptr;
        for (Server *s = walk.first(group, &cursor); s != nullptr; s = walk.next(group, &cursor)) {
            const char *serverClone = serverGetCloneID(s);
            if (serverClone == nullptr) {
                logNullClone(s);
                continue;
            }
            if (traced) {
                VX_DEBUG("vx_server_group: serverGroupFindClone: Comparing curCloneID '%s' to "
                         "server clone id '%s'",
                         clone, serverClone);
            }
            if (strcmp(clone, serverClone) != 0) {
                continue;
            }
            if (traced) {
                VX_DEBUG("vx_server_group: serverGroupFindClone: Match for clone '%s'",
                         vxLogText(serverGetName(s)));
            }
            if (usable(group, s, now, status, owner)) {
                serverGroupIncrementConnectionCount(s);
                match.usable = s;
                return match;
            }
            match.unusable = s;
        }
    }
    return match;
}

bool holdsClone(List *cloneIDs, const char *clone)
{
    ListElement *cursor = nullptr;
    for (auto *id = static_cast<const char *>(listGetHead(cloneIDs, &cursor)); id != nullptr;
         id = static_cast<const char *>(listGetNext(cloneIDs, &cursor))) {
        if (strcmp(id, clone) == 0) {
            return true;
        }
    }
    return false;
}

// The session's server is known but cannot serve: the next usable primary after it with
// "failoverToNext", else one a random distance on; with none, the next usable backup server
// (*backup). Charged one connection. Caller holds the group's mutex.
Server *failoverFrom(ServerGroup *group, Server *unusable, time_t now, int *status,
                     const void *owner, bool *backup)
{
    const int numPrimary = serverGroupGetNumPrimaryServers(group);
    ListElement *at = primaryElementOf(group, unusable);
    Server *chosen = nullptr;
    if (serverGroupGetFailoverToNext(group) != 0) {
        VX_DEBUG("vx_server_group: serverGroupFindClone: Getting next server by failoverToNext");
        chosen = serverGroupGetNextUpPrimaryServer(group, &at, now, status, numPrimary, owner);
    } else {
        int steps = static_cast<int>(getRandom(numPrimary - 1, now)) + 1;
        VX_DEBUG("vx_server_group: serverGroupFindClone: Getting next server by distribution "
                 "serv=%d",
                 steps);
        chosen = serverGroupGetRandomUpPrimaryServer(group, &at, now, status, steps, numPrimary,
                                                     owner);
    }
    if (chosen != nullptr) {
        serverGroupIncrementConnectionCount(chosen);
        return chosen;
    }
    VX_DEBUG("vx_server_group: serverGroupFindClone: No primary servers found; searching for "
             "backup server");
    if (serverGroupGetNumBackupServers(group) > 0) {
        // Counts the connection of the server it returns.
        chosen = serverGroupGetNextUpBackupServer(group, now, status, owner);
        *backup = chosen != nullptr;
    }
    return chosen;
}

} // namespace

Server *serverGroupGetNextUpPrimaryServer(ServerGroup *group, ListElement **cursor, time_t now,
                                          int *status, int count, const void *owner)
{
    ListElement *element = *cursor;
    for (int i = 0; i < count; ++i) {
        element = nextPrimary(group, element);
        if (element == nullptr) {
            return nullptr;
        }
        auto *server = static_cast<Server *>(element->item);
        if (usable(group, server, now, status, owner)) {
            *cursor = element;
            return server;
        }
    }
    return nullptr;
}

Server *serverGroupGetRandomUpPrimaryServer(ServerGroup *group, ListElement **cursor, time_t now,
                                            int *status, int steps, int count, const void *owner)
{
    ListElement *element = *cursor;
    for (int i = 0; i < steps; ++i) {
        element = nextPrimary(group, element);
    }
    for (int i = 0; i < count && element != nullptr; ++i) {
        auto *server = static_cast<Server *>(element->item);
        if (usable(group, server, now, status, owner)) {
            *cursor = element;
            return server;
        }
        element = nextPrimary(group, element);
    }
    return nullptr;
}

Server *serverGroupFindClone(ServerGroup *group, List *cloneIDs, time_t now, int *status,
                             int *failover, const void *owner)
{
    int ignored = 0;
    int *statusOut = status != nullptr ? status : &ignored;
    int failoverIgnored = 0;
    int *failoverOut = failover != nullptr ? failover : &failoverIgnored;
    *failoverOut = 1;
    if (group == nullptr || cloneIDs == nullptr) {
        return nullptr;
    }
    VX_TRACE("vx_server_group: serverGroupFindClone: Looking for clone");
    VX_TRACE("vx_server_group: serverGroupFindClone: Searching primary server group for match");

    Server *chosen = nullptr;
    bool backupChosen = false;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        const CloneMatch match =
                matchClone(group, cloneIDs, runtimeServers, /*traced=*/true, now, statusOut, owner);
        if (match.usable != nullptr) {
            *failoverOut = 0;
            return match.usable;
        }
        if (serverGroupGetPrimaryServerList(group) == nullptr) {
            VX_WARN("vx_server_group: serverGroupFindClone: PrimaryServer tag missing from "
                    "config");
            return nullptr;
        }
        if (match.unusable != nullptr) {
            chosen = failoverFrom(group, match.unusable, now, statusOut, owner, &backupChosen);
        } else {
            // No primary knows the session: normal selection decides while one can serve.
            VX_DEBUG("vx_server_group: serverGroupFindClone: No match in primaryservers, are any "
                     "available ?");
            if (anyUsablePrimary(group, now, statusOut, owner)) {
                VX_DEBUG("vx_server_group: serverGroupFindClone: Primary servers available, not "
                         "searching backup servers for a match");
                return nullptr;
            }
            VX_DEBUG("vx_server_group: serverGroupFindClone: No match in primaryservers, "
                     "checking backups for match");
            Server *backup = matchClone(group, cloneIDs, backupServers, /*traced=*/false, now,
                                        statusOut, owner)
                                     .usable;
            if (backup != nullptr) {
                *failoverOut = 0;
                return backup;
            }
        }
    }

    if (chosen == nullptr) {
        VX_DEBUG("vx_server_group: serverGroupFindClone: Failed to find server that matched the "
                 "clone id");
        return nullptr;
    }
    const char *name = vxLogText(serverGetName(chosen));
    if (!backupChosen) {
        VX_DEBUG("vx_server_group: serverGroupFindClone: Returning primary server (match not "
                 "found) %s",
                 name);
        return chosen;
    }
    VX_DEBUG("vx_server_group: serverGroupFindClone: Returning next up backup server %s", name);
    // A backup server that holds one of the session's clone IDs is the session's own.
    const char *backupClone = serverGetCloneID(chosen);
    if (backupClone != nullptr && holdsClone(cloneIDs, backupClone)) {
        *failoverOut = 0;
    }
    return chosen;
}

void serverGroupDecrementAffinityServer(ServerGroup *group, Server *server)
{
    if (group == nullptr || server == nullptr) {
        return;
    }
    MutexGuard guard(serverGroupGetMutex(group));
    if (serverGroupGetLoadBalance(group) == VX_LB_ROUND_ROBIN) {
        assureWeightsValid(group);
        lockedServerGroupUseServer(server, /*consumeWeight=*/1, /*affinityRequest=*/1,
                                   serverGroupIgnoreAffinityRequests(group));
    } else {
        lockedServerGroupUseServer(server, /*consumeWeight=*/0, /*affinityRequest=*/1,
                                   serverGroupIgnoreAffinityRequests(group));
    }
}
