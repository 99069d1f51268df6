// The partition decision on a server group: the owner of a session's partition from the
// group's table, or the server that fetches a fresh table or carries the request instead.
#include <cstring>

#include "lib_mutex.h"
#include "vx_dwlm.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

// Turns the partition IDs of a session into the server that owns the partition, and falls back to
// normal selection when that owner cannot serve. The decision runs in serverGroupFindDwlmServer:
// under the group's mutex it draws clone IDs from the table, resolves each to a server, and stops
// at the first one the group knows. The partition state passed in by pointer steers it, both
// deciding whether the table is consulted and telling the caller what to do with the returned
// server. The list of IDs is used up along the way, so it cannot be searched twice.
bool cloneMatches(const Server *server, const char *cloneID)
{
    const char *clone = serverGetCloneID(server);
    if (clone == nullptr) {
        VX_ERROR("vx_server_group: serverGroupGetServerByID: Null clone ID for %s",
                 vxLogText(serverGetName(server)));
        return false;
    }
    VX_TRACE("vx_server_group: serverGroupGetServerByID: Comparing curCloneID '%s' to server clone "
             "id '%s'",
             vxLogText(cloneID), vxLogText(clone));
    if (strcmp(clone, cloneID) != 0) {
        return false;
    }
    VX_DEBUG("vx_server_group: serverGroupGetServerByID: Match for clone '%s'",
             vxLogText(serverGetName(server)));
    return true;
}

// Result of the table lookup, carried out of the locked block so that logging and the fallback run
// without the mutex.
enum class Lookup {
    NoMatch,
    OwnerUsable,
    OwnerDown
};

} // namespace

// Takes IDs off the list until one is in the table, so a repeated call resumes behind the last
// match. With IDs p1, p2 and a table holding only p2 = c7, the first call drops p1 and returns c7;
// the second finds the list empty and returns null. The result points into the pair and is not a
// copy.
const char *serverGroupMatchPartitionID(ServerGroup *group, List *ids)
{
    VX_DEBUG("vx_server_group: serverGroupMatchPartitionID: Looking for partitionID");
    List *table = serverGroupGetPartitionList(group);
    while (ids != nullptr && listGetHeadElement(ids) != nullptr) {
        auto *id = static_cast<const char *>(listDequeue(ids));
        if (id == nullptr) {
            continue;
        }
        ListElement *cursor = nullptr;
        for (auto *pair = static_cast<const PcPair *>(listGetHead(table, &cursor)); pair != nullptr;
             pair = static_cast<const PcPair *>(listGetNext(table, &cursor))) {
            VX_DEBUG("vx_server_group: serverGroupMatchPartitionID: Comparing curCloneID '%s' to "
                     "partitionID '%s'",
                     vxLogText(id), vxLogText(pcPairGetPartitionID(pair)));
            if (strcmp(pcPairGetPartitionID(pair), id) == 0) {
                VX_DEBUG("vx_server_group: serverGroupMatchPartitionID: Match found for "
                         "partitionID '%s'",
                         vxLogText(id));
                return pcPairGetCloneID(pair);
            }
        }
    }
    return nullptr;
}

// Matches on the clone ID alone: a server that is down is returned as well, and the caller checks
// its status. Runtime servers come before backup servers, so a clone ID present in both yields the
// runtime server.
Server *serverGroupGetServerByID(ServerGroup *group, const char *cloneID)
{
    if (cloneID == nullptr) {
        return nullptr;
    }
    ListElement *cursor = nullptr;
    for (Server *s = serverGroupGetFirstRuntimeServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextRuntimeServer(group, &cursor)) {
        if (cloneMatches(s, cloneID)) {
            return s;
        }
    }
    for (Server *s = serverGroupGetFirstBackupServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextBackupServer(group, &cursor)) {
        if (cloneMatches(s, cloneID)) {
            return s;
        }
    }
    return nullptr;
}

Server *serverGroupFindDwlmServer(ServerGroup *group, List *ids, time_t now, int *status,
                                  VxPartitionState *dwlmStatus, int *failover, Request *request)
{
    VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Looking for dwlm pair");
    // The state on entry is kept because *dwlmStatus is rewritten below, while the choice for an
    // owner that is down depends on the entry value.
    const VxPartitionState s = *dwlmStatus;
    // With any of these four states the table is not consulted, and the request goes straight to
    // normal selection.
    const bool lookUp = !(s == VX_PT_OWNER || s == VX_PT_FETCH_WANTED || s == VX_PT_NONE_RECEIVED ||
                          s == VX_PT_RETRY_OTHER);
    if (lookUp) {
        Lookup found = Lookup::NoMatch;
        Server *owner = nullptr;
        {
            MutexGuard guard(serverGroupGetMutex(group));
            // The clone text belongs to the table: it is used only while the lock is held.
            for (const char *clone = serverGroupMatchPartitionID(group, ids); clone != nullptr;
                 clone = serverGroupMatchPartitionID(group, ids)) {
                owner = serverGroupGetServerByID(group, clone);
                if (owner == nullptr) {
                    continue; // a clone this group does not know: try the next partition ID
                }
                VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Match for clone '%s'",
                         vxLogText(serverGetName(owner)));
                *status = serverGroupCheckServerStatus(owner, serverGroupGetRetryInterval(group),
                                                       now, /*ignoreWeights=*/1, request);
                if (*status == VX_SERVER_USABLE) {
                    // Counted under the same lock as the status check, so no other holder of the
                    // mutex sees the server chosen but not yet charged.
                    serverGroupIncrementConnectionCount(owner);
                    found = Lookup::OwnerUsable;
                } else {
                    found = Lookup::OwnerDown;
                }
                // The first known owner ends the search even when it is down; the remaining
                // partition IDs are not tried.
                break;
            }
        }
        // No selection follows here: the caller gets null with *dwlmStatus and *status as they
        // were on entry.
        if (found == Lookup::NoMatch) {
            VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Failed to find dwlm server");
            *failover = 1;
            return nullptr;
        }
        if (found == Lookup::OwnerUsable) {
            *dwlmStatus = VX_PT_OWNER;
            VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Available dwlm server found "
                     "(dwlmStatus = %d)",
                     *dwlmStatus);
            *failover = 0;
            return owner;
        }
        const char *name = vxLogText(serverGetName(owner));
        if (s == VX_PT_UPDATED) {
            // A fresh table is in hand already: no second fetch for this request.
            *dwlmStatus = VX_PT_RETRY_OTHER;
            VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Server '%s' is down.  Sending "
                     "request to next up dwlm server (dwlmStatus = %d)",
                     name, *dwlmStatus);
        } else {
            *dwlmStatus = VX_PT_OWNER;
            VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Server '%s' is down.  Will "
                     "retrieve updated table from next up dwlm server (dwlmStatus = %d)",
                     name, *dwlmStatus);
        }
    }

    // Reached with the mutex released, either because the lookup was skipped or because the owner
    // is down.
    Server *server = NewserverGroupSelectServer(group, now, status, request);
    if (server == nullptr) {
        *dwlmStatus = VX_PT_NO_SERVER;
        VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Failed to find server to handle "
                 "request (dwlmStatus = %d)",
                 *dwlmStatus);
        *failover = 1;
        return nullptr;
    }
    const char *name = vxLogText(serverGetName(server));
    // OWNER set above for a down owner is only a step on the way and becomes FETCH_WANTED here. An
    // entry state of UPDATED with its owner down arrives as RETRY_OTHER and stays so, while
    // NONE_RECEIVED, which skipped the lookup, also ends as RETRY_OTHER.
    if (*dwlmStatus == VX_PT_OWNER || *dwlmStatus == VX_PT_FETCH_WANTED) {
        *dwlmStatus = VX_PT_FETCH_WANTED;
        VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Retrieve updated dwlm partition "
                 "table from server %s (dwlmStatus = %d)",
                 name, *dwlmStatus);
    } else {
        *dwlmStatus = VX_PT_RETRY_OTHER;
        VX_DEBUG("vx_server_group: serverGroupFindDwlmServer: Retrying request on server %s "
                 "(dwlmStatus = %d)",
                 name, *dwlmStatus);
    }
    *failover = 0;
    return server;
}
