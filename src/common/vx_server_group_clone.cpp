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

// Names in log lines: "(null)" when there is none.
const char *orNull(const char *text)
{
    return text != nullptr ? text : "(null)";
}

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
             orNull(serverGetName(server)));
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

    const bool hasPrimaryList = serverGroupGetPrimaryServerList(group) != nullptr;
    Server *chosen = nullptr;
    bool backupChosen = false;
    Server *unusableMatch = nullptr;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        ListElement *idCursor = nullptr;
        for (auto *clone = static_cast<const char *>(listGetHead(cloneIDs, &idCursor));
             clone != nullptr && chosen == nullptr;
             clone = static_cast<const char *>(listGetNext(cloneIDs, &idCursor))) {
            ListElement *cursor = nullptr;
            for (Server *s = serverGroupGetFirstRuntimeServer(group, &cursor); s != nullptr;
                 s = serverGroupGetNextRuntimeServer(group, &cursor)) {
                const char *serverClone = serverGetCloneID(s);
                if (serverClone == nullptr) {
                    logNullClone(s);
                    continue;
                }
                VX_DEBUG("vx_server_group: serverGroupFindClone: Comparing curCloneID '%s' to "
                         "server clone id '%s'",
                         orNull(clone), orNull(serverClone));
                if (strcmp(clone, serverClone) != 0) {
                    continue;
                }
                VX_DEBUG("vx_server_group: serverGroupFindClone: Match for clone '%s'",
                         orNull(serverGetName(s)));
                if (usable(group, s, now, statusOut, owner)) {
                    serverGroupIncrementConnectionCount(s);
                    chosen = s;
                    *failoverOut = 0;
                    break;
                }
                unusableMatch = s;
            }
        }
        if (chosen != nullptr) {
            return chosen;
        }

        if (!hasPrimaryList) {
            VX_WARN("vx_server_group: serverGroupFindClone: PrimaryServer tag missing from "
                    "config");
            *failoverOut = 1;
            return nullptr;
        }

        const int numPrimary = serverGroupGetNumPrimaryServers(group);
        if (unusableMatch != nullptr) {
            ListElement *at = primaryElementOf(group, unusableMatch);
            if (serverGroupGetFailoverToNext(group) != 0) {
                VX_DEBUG("vx_server_group: serverGroupFindClone: Getting next server by "
                         "failoverToNext");
                chosen = serverGroupGetNextUpPrimaryServer(group, &at, now, statusOut, numPrimary,
                                                           owner);
            } else {
                int steps = static_cast<int>(getRandom(numPrimary - 1, now)) + 1;
                VX_DEBUG("vx_server_group: serverGroupFindClone: Getting next server by "
                         "distribution serv=%d",
                         steps);
                chosen = serverGroupGetRandomUpPrimaryServer(group, &at, now, statusOut, steps,
                                                             numPrimary, owner);
            }
            if (chosen != nullptr) {
                serverGroupIncrementConnectionCount(chosen);
            } else {
                VX_DEBUG("vx_server_group: serverGroupFindClone: No primary servers found; "
                         "searching for backup server");
                if (serverGroupGetNumBackupServers(group) > 0) {
                    // Counts the connection of the server it returns.
                    chosen = serverGroupGetNextUpBackupServer(group, now, statusOut, owner);
                    backupChosen = chosen != nullptr;
                }
            }
        } else {
            VX_DEBUG("vx_server_group: serverGroupFindClone: No match in primaryservers, are "
                     "any available ?");
            if (anyUsablePrimary(group, now, statusOut, owner)) {
                VX_DEBUG("vx_server_group: serverGroupFindClone: Primary servers available, not "
                         "searching backup servers for a match");
                *failoverOut = 1;
                return nullptr;
            }
            VX_DEBUG("vx_server_group: serverGroupFindClone: No match in primaryservers, "
                     "checking backups for match");
            idCursor = nullptr;
            for (auto *clone = static_cast<const char *>(listGetHead(cloneIDs, &idCursor));
                 clone != nullptr && chosen == nullptr;
                 clone = static_cast<const char *>(listGetNext(cloneIDs, &idCursor))) {
                ListElement *cursor = nullptr;
                for (Server *s = serverGroupGetFirstBackupServer(group, &cursor); s != nullptr;
                     s = serverGroupGetNextBackupServer(group, &cursor)) {
                    const char *serverClone = serverGetCloneID(s);
                    if (serverClone == nullptr) {
                        logNullClone(s);
                        continue;
                    }
                    if (strcmp(clone, serverClone) == 0 &&
                        usable(group, s, now, statusOut, owner)) {
                        serverGroupIncrementConnectionCount(s);
                        chosen = s;
                        break;
                    }
                }
            }
            if (chosen != nullptr) {
                *failoverOut = 0;
                return chosen;
            }
        }
    }

    if (chosen == nullptr) {
        VX_DEBUG("vx_server_group: serverGroupFindClone: Failed to find server that matched the "
                 "clone id");
        *failoverOut = 1;
        return nullptr;
    }
    const char *name = orNull(serverGetName(chosen));
    if (!backupChosen) {
        VX_DEBUG("vx_server_group: serverGroupFindClone: Returning primary server (match not "
                 "found) %s",
                 name);
        *failoverOut = 1;
        return chosen;
    }
    VX_DEBUG("vx_server_group: serverGroupFindClone: Returning next up backup server %s", name);
    // A backup server that holds one of the session's clone IDs is the session's own.
    *failoverOut = 1;
    const char *backupClone = serverGetCloneID(chosen);
    ListElement *idCursor = nullptr;
    for (auto *clone = static_cast<const char *>(listGetHead(cloneIDs, &idCursor));
         clone != nullptr && backupClone != nullptr;
         clone = static_cast<const char *>(listGetNext(cloneIDs, &idCursor))) {
        if (strcmp(clone, backupClone) == 0) {
            *failoverOut = 0;
            break;
        }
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
