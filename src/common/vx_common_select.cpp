// Server selection for one attempt of a request, and the request's side of the failover
// bookkeeping.
#include <ctime>

#include "lib_mutex.h"
#include "vx_common.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

// Caller holds the group's mutex.
void releaseHeld(Request *request, Server *held)
{
    serverReleaseConnection(held);
    serverClearRetryingFor(held, request);
}

} // namespace

// A second call finds no held server and returns at once, so one selection is given back once. The
// server that requestGetServer returns is left as it was.
void varnexReleaseServer(Request *request) noexcept
{
    Server *held = requestGetHeldServer(request);
    ServerGroup *group = requestGetServerGroup(request);
    if (held == nullptr || group == nullptr) {
        return;
    }
    {
        MutexGuard guard(serverGroupGetMutex(group));
        releaseHeld(request, held);
    }
    // The held mark belongs to the request, not to the group, so it is cleared after the group's
    // mutex is let go.
    requestSetHeldServer(request, nullptr);
}

// Tries session affinity, then the cluster address server, then selection from the group. The
// first that gives a server ends the search with VX_OK.
int varnexFindServer(Request *request) noexcept
{
    ServerGroup *group = requestGetServerGroup(request);
    if (group == nullptr) {
        VX_ERROR("vx_common: varnexFindServer: Failed to find a server");
        return VX_NO_SERVER;
    }
    // An earlier attempt that never reported (no transport, no connection) gives its
    // pending connection and retrying mark back before this one takes a new one.
    varnexReleaseServer(request);

    if (serverGroupHasSessionAffinity(group) != 0) {
        const VxAffinityOutcome affinity = varnexHandleSessionAffinity(request);
        if (affinity == VX_AFFINITY_SET) {
            return VX_OK;
        }
        // A failed affinity ends the attempt instead of trying another server. Outcomes other than
        // these two fall through to the steps below.
        if (affinity == VX_AFFINITY_FAILED) {
            return VX_MARK_DOWN;
        }
    }

    Server *cluster = serverGroupGetClusterAddrServer(group);
    if (cluster != nullptr) {
        const char *name = serverGetName(cluster);
        VX_DEBUG("vx_common: varnexFindServer: Have a cluster address server so using it: %s",
                 name != nullptr ? name : "(null)");
        // The server is set but not held, so a later report passes 1 as its last argument and
        // there is nothing to give back.
        requestSetServer(request, cluster);
        return VX_OK;
    }

    const RequestInfo *info = requestGetRequestInfo(request);
    time_t now = info != nullptr ? requestInfoGetTime(info) : time(nullptr);
    int status = VX_SERVER_USABLE;
    Server *server = NewserverGroupSelectServer(group, now, &status, request);
    if (server != nullptr) {
        requestSetServer(request, server);
        // Holding the server is what lets a later report, release or new attempt settle the
        // connection this selection took.
        requestSetHeldServer(request, server);
        return VX_OK;
    }
    if (status == VX_SERVER_AT_LIMIT) {
        VX_WARN("vx_common: varnexFindServer: Application servers have reached maximum "
                "connection limit");
        return VX_SERVER_BUSY;
    }
    VX_ERROR("vx_common: varnexFindServer: Failed to find a server");
    return VX_NO_SERVER;
}

int varnexReportServerStatus(Request *request, int result) noexcept
{
    Server *server = requestGetServer(request);
    ServerGroup *group = requestGetServerGroup(request);
    if (server == nullptr || group == nullptr) {
        return 0;
    }
    // True when the server reported on is the one held. A different held server is left in place,
    // to be released by the next varnexFindServer or varnexUseCurrentServer.
    bool counted = requestGetHeldServer(request) == server;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        serverSetFailoverStatus(server, result, counted ? 0 : 1);
    }
    if (counted) {
        requestSetHeldServer(request, nullptr);
    }
    return 1;
}

int varnexUseCurrentServer(Request *request) noexcept
{
    Server *server = requestGetServer(request);
    ServerGroup *group = requestGetServerGroup(request);
    if (server == nullptr || group == nullptr) {
        return 0;
    }
    Server *held = requestGetHeldServer(request);
    {
        MutexGuard guard(serverGroupGetMutex(group));
        // The old hold is released before the new one is counted. If both are the same server, a
        // repeated call gives one connection back and adds one, so the count stays level.
        if (held != nullptr) {
            releaseHeld(request, held);
        }
        lockedServerGroupUseServer(server, /*consumeWeight=*/1, /*affinityRequest=*/0,
                                   serverGroupIgnoreAffinityRequests(group));
        serverGroupIncrementConnectionCount(server);
    }
    requestSetHeldServer(request, server);
    return 1;
}
