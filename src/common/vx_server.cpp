/*
 * Holds one application server: its settings, its plain and HTTPS transports, and the state that
 * server choice and failover work on. Loading the configuration fills it through the setters and
 * serverAddTransport. At run time serverCountConnection records an attempt, and
 * serverSetFailoverStatus later reports its outcome, which takes back the pending count and marks
 * the server down or up. A marked-down server becomes eligible again through serverRetryNow. The
 * marks and counters are plain fields changed without a lock here, so threads that share a server
 * must serialise their calls.
 */
#include "vx_server.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib_util.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_transport.h"

struct Server {
    char *name;                   // owned
    char *cloneID;                // owned or none
    int32_t waitForContinue;      // flag
    List *transports;             // owned plain transports, newest first
    int32_t transportCount;       //
    List *sslTransports;          // owned HTTPS transports, newest first
    int32_t sslTransportCount;    //
    int64_t connectTimeout;       // seconds
    int64_t serverIOTimeout;      // seconds, never negative
    int32_t ioTimeoutDown;        // a time-out marks the server down
    int64_t failedAt;             // seconds since the epoch; 0 = marked up
    int32_t retrying;             // one request is retrying this marked-down server
    // Compared by address and not dereferenced here; null when the mark was set through
    // serverSetRetrying.
    const void *retryOwner;       // the request that set `retrying`, when known
    int32_t maxWeight;            // configured weight after normalisation
    // Dropped to 0 by a mark-down and refilled from maxWeight on recovery.
    int32_t currentWeight;        // consumed by round robin
    int32_t useExtendedHandshake; // flag
    int32_t alwaysUp;             // mark-down requests are ignored
    int32_t maxConnections;       // 0 = no limit
    uint32_t pendingConnections;  // selected, outcome not yet reported
    int64_t failedRequests;       //
    // Raised when the server is selected and lowered again when a counted attempt fails, so such
    // an attempt leaves it unchanged.
    int64_t totalRequests;        //
    int64_t affinityRequests;     //
};
// serverCreate relies on calloc and serverDestroy on free, so the record must stay free of members
// that need construction.
static_assert(std::is_trivial_v<Server>);

namespace
{

// Atomic because the clock can be replaced while other threads read the time; null selects the
// system clock.
std::atomic<ServerClockFunc> serverClock{nullptr};

// Adapts transportDestroy to the untyped item signature that the lists expect.
int destroyTransportItem(void *item)
{
    return transportDestroy(static_cast<Transport *>(item));
}

int64_t absoluteSeconds(int64_t seconds)
{
    // The smallest 64-bit value has no positive counterpart, and negating it would overflow, so it
    // becomes the largest one.
    if (seconds == INT64_MIN) {
        return INT64_MAX;
    }
    return seconds < 0 ? -seconds : seconds;
}

// Steps shared by both bookkeeping functions: mark down or up (or neither, see
// vxResultMarksUp), clear the retrying mark.
// `unit` and the function name make the log lines of either caller.
void applyMarkRule(Server *server, int result, bool justMarkDown)
{
    // The table in vx_result.h decides: 2, 13 and 15 mark down, 10 enters neither branch and
    // leaves the mark as it is, and the other codes mark up, failures such as 8 included.
    if (vxResultMarksDown(result)) {
        // An always-up server keeps its weight and mark, but its retrying mark is still cleared at
        // the end.
        if (server->alwaysUp != 0) {
            if (justMarkDown) {
                VX_DEBUG("vx_server: serverSetFailoverStatusJustMarkDown: Request to mark %s down "
                         "ignored.",
                         vxLogText(server->name));
            } else {
                VX_DEBUG("vx_server: serverSetFailoverStatus: Request to mark %s down ignored.",
                         vxLogText(server->name));
            }
        } else {
            if (justMarkDown) {
                VX_ERROR("vx_server: serverSetFailoverStatusJustMarkDown: Marking %s down",
                         vxLogText(server->name));
            } else {
                VX_ERROR("vx_server: serverSetFailoverStatus: Marking %s down",
                         vxLogText(server->name));
            }
            // 0 means marked up: a clock at the epoch must still mark down.
            server->failedAt = std::max<int64_t>(serverCurrentTime(), 1);
            // Takes the server out of round robin at once, since wlbAllowsServerToHandle asks for
            // a weight above 0.
            server->currentWeight = 0;
        }
    } else if (vxResultMarksUp(result)) {
        // Refills the weight just for a server coming back from a mark-down. A healthy server that
        // has used up its turns (weight 0, failedAt 0) must stay at 0, or a success would give it
        // extra turns.
        if (server->currentWeight <= 0 && server->failedAt != 0) {
            server->currentWeight = server->maxWeight;
            // These two lines keep their historical form, without a blank after the unit.
            if (justMarkDown) {
                VX_WARN("%s:serverSetFailoverStatusJustMarkDown: Marking %s up", "vx_server",
                        vxLogText(server->name));
            } else {
                VX_WARN("%s:serverSetFailoverStatus: Marking %s up", "vx_server",
                        vxLogText(server->name));
            }
        }
        // Outside the inner test, so the mark is also cleared when the weight had already been
        // refilled.
        server->failedAt = 0;
    }
    // Runs for each outcome, or serverRetryNow would hold the server back for good. After code 10
    // failedAt keeps its old value, so the next request may retry without a new wait.
    server->retrying = 0;
    server->retryOwner = nullptr;
}

void logCounters(const Server *server, bool justMarkDown)
{
    // The casts below match %d and %ld, because int64_t is not long on every platform.
    const char *name = vxLogText(server->name);
    if (justMarkDown) {
        VX_STATS("vx_server: serverSetFailoverStatusJustMarkDown: Server %s : pendingRequests %d "
                 "failedRequests %ld affinityRequests %ld totalRequests %ld.",
                 name, static_cast<int>(server->pendingConnections),
                 static_cast<long>(server->failedRequests),
                 static_cast<long>(server->affinityRequests),
                 static_cast<long>(server->totalRequests));
    } else {
        VX_STATS("vx_server: serverSetFailoverStatus: Server %s : pendingRequests %d "
                 "failedRequests %ld affinityRequests %ld totalRequests %ld.",
                 name, static_cast<int>(server->pendingConnections),
                 static_cast<long>(server->failedRequests),
                 static_cast<long>(server->affinityRequests),
                 static_cast<long>(server->totalRequests));
    }
}

} // namespace

Server *serverCreate()
{
    VX_TRACE("vx_server: serverCreate: Creating the server object");
    // Until release() hands the server out, an early return destroys what has been built so far
    // through serverDestroy.
    VxOwned<Server, serverDestroy> server(static_cast<Server *>(calloc(1, sizeof(Server))));
    if (!server) {
        VX_ERROR("vx_server: serverCreate: Failed to create the server object");
        return nullptr;
    }
    server->serverIOTimeout = 900;
    // The current weight stays 0, so round robin passes over a new server until
    // serverSetCurrentWeight or serverMarkAvailable raises it.
    server->maxWeight = 1;
    server->transports = listCreate();
    server->sslTransports = listCreate();
    if (server->transports == nullptr || server->sslTransports == nullptr) {
        VX_ERROR("vx_server: serverCreate: Failed to create the transport lists");
        return nullptr;
    }
    // The lists own their transports through this function; serverDestroy releases the lists and
    // no transport by itself.
    listSetDestroyFunc(server->transports, destroyTransportItem);
    listSetDestroyFunc(server->sslTransports, destroyTransportItem);
    return server.release();
}

int serverDestroy(Server *server)
{
    if (server == nullptr) {
        return 1;
    }
    VX_DEBUG("vx_server: destroyServer: Destroying the server");
    free(server->name);
    free(server->cloneID);
    listDestroy(server->transports);
    listDestroy(server->sslTransports);
    free(server);
    return 1;
}

int serverSetName(Server *server, const char *name)
{
    VX_TRACE("vx_server: serverSetName: Setting name %s", vxLogText(name));
    return vxReplaceCopy(&server->name, name);
}

int serverSetCloneID(Server *server, const char *cloneID)
{
    VX_TRACE("vx_server: serverSetCloneID: Setting clone id %s", vxLogText(cloneID));
    return vxReplaceCopy(&server->cloneID, cloneID);
}

int serverSetWaitForContinue(Server *server, int32_t flag)
{
    server->waitForContinue = flag;
    return 1;
}

int serverSetUseExtendedHandshake(Server *server, int32_t flag)
{
    server->useExtendedHandshake = flag;
    return 1;
}

int serverSetConnectTimeout(Server *server, int64_t seconds)
{
    server->connectTimeout = seconds;
    return 1;
}

int serverSetServerIOTimeout(Server *server, int64_t seconds)
{
    // The sign carries a second setting: -60 means a time-out of 60 seconds that also marks the
    // server down, while 60 sets just the time.
    server->serverIOTimeout = absoluteSeconds(seconds);
    if (seconds < 0) {
        server->ioTimeoutDown = 1;
    }
    return 1;
}

int64_t serverGetServerIOTimeout(const Server *server, const RequestInfo *info)
{
    // An override on the request replaces the server's value. Its sign is dropped here, and the
    // result is capped at 2147483647, so a caller can narrow an override to 32 bits.
    if (info != nullptr && info->hasServerIOTimeout != 0) {
        return std::min<int64_t>(absoluteSeconds(info->serverIOTimeout), INT32_MAX);
    }
    return server->serverIOTimeout;
}

int serverGetServerIOTimeoutDown(const Server *server, const RequestInfo *info)
{
    if (info != nullptr && info->hasServerIOTimeout != 0) {
        // The sign of the override decides alone: with an override of 30 the answer is 0 even for
        // a server configured with -60.
        return info->serverIOTimeout < 0 ? 1 : 0;
    }
    return server->ioTimeoutDown;
}

// The accessors from here on need a valid server; serverGetWLBMaxWt is the exception and accepts
// null.
const char *serverGetName(const Server *server)
{
    return server->name;
}

const char *serverGetCloneID(const Server *server)
{
    return server->cloneID;
}

int32_t serverGetWaitForContinue(const Server *server)
{
    return server->waitForContinue;
}

int32_t serverGetUseExtendedHandshake(const Server *server)
{
    return server->useExtendedHandshake;
}

int64_t serverGetConnectTimeout(const Server *server)
{
    return server->connectTimeout;
}

int32_t serverGetTransportCount(const Server *server)
{
    return server->transportCount;
}

int32_t serverGetSSLTransportCount(const Server *server)
{
    return server->sslTransportCount;
}

// The position is kept in the caller's cursor. Start with this call and continue with
// serverGetNextTransport on the same cursor; the HTTPS pair walks its own list in the same way.
Transport *serverGetFirstTransport(Server *server, ListElement **cursor)
{
    return static_cast<Transport *>(listGetHead(server->transports, cursor));
}

Transport *serverGetNextTransport(Server *server, ListElement **cursor)
{
    return static_cast<Transport *>(listGetNext(server->transports, cursor));
}

Transport *serverGetFirstSSLTransport(Server *server, ListElement **cursor)
{
    return static_cast<Transport *>(listGetHead(server->sslTransports, cursor));
}

Transport *serverGetNextSSLTransport(Server *server, ListElement **cursor)
{
    return static_cast<Transport *>(listGetNext(server->sslTransports, cursor));
}

// Takes over the transport whatever the outcome, so the caller must not use or destroy it after a
// 0. A 1 does not prove that it was added: an HTTPS transport whose security cannot be set up is
// dropped and still gives 1, so that loading can go on with the others.
int serverAddTransport(Server *server, Transport *transport, List *securityEnvironments,
                       int32_t consolidate, const char *pkcsDriver, const char *pkcsPassword,
                       int32_t strictSecurity, int32_t autoSecurity,
                       int32_t strictCertificateValidation)
{
    VxOwned<Transport, transportDestroy> owned(transport);
    const char *host = vxLogText(transportGetHostname(transport));
    VX_TRACE("vx_server: serverAddTransport: Adding transport %s", host);
    const char *protocol = transportGetProtocol(transport);
    // A misspelt word ("HTTPS ", "TLS") must not quietly become clear text.
    if (protocol != nullptr && !equalsIgnoreCase(protocol, "HTTP") &&
        !equalsIgnoreCase(protocol, "HTTPS")) {
        VX_ERROR("vx_server: serverAddTransport: Unknown protocol [%s] for transport %s; only "
                 "HTTP and HTTPS are accepted",
                 protocol, host);
        return 0;
    }
    // Done for both kinds before a list takes the transport, so a listed transport has passed this
    // step.
    if (transportSetServerAddress(transport) == 0) {
        VX_ERROR("vx_server: serverAddTransport: Failed to initialize server address");
        return 0;
    }
    // The default is written into the transport itself, so later readers find a protocol there. It
    // then joins the plain list.
    if (protocol == nullptr) {
        VX_WARN("vx_server: serverAddTransport: Transport %s has no protocol; using HTTP", host);
        if (transportSetProtocol(transport, "HTTP") == 0) {
            VX_ERROR("vx_server: serverAddTransport: Failed to add transport");
            return 0;
        }
    } else if (transportIsSecure(transport)) {
        VX_DEBUG("vx_server: serverAddTransport: Transport is secure. Initializing security");
        if (transportInitializeSecurity(transport, securityEnvironments, consolidate, pkcsDriver,
                                        pkcsPassword, strictSecurity, autoSecurity,
                                        strictCertificateValidation) == 0) {
            VX_ERROR("vx_server: serverAddTransport: Failed to initialize security. Secure "
                     "transports are not possible.");
            VX_ERROR("vx_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a "
                     "HTTP transport is defined, it will be used for communication to the "
                     "application server.");
            return 1; // `owned` destroys the skipped transport
        }
        if (listAdd(server->sslTransports, transport) == 0) {
            VX_ERROR("vx_server: serverAddTransport: Failed to add transport");
            return 0;
        }
        // Ownership passes to the list once the add has succeeded. Releasing earlier would leak
        // the transport on a failed add; not releasing would destroy one the list still holds.
        owned.release();
        server->sslTransportCount++;
        return 1;
    }
    // Reached by HTTP transports and by those that just received HTTP as the default.
    if (listAdd(server->transports, transport) == 0) {
        VX_ERROR("vx_server: serverAddTransport: Failed to add transport");
        return 0;
    }
    owned.release();
    server->transportCount++;
    return 1;
}

// ---- Run-time state ----

time_t serverCurrentTime()
{
    // Loaded once, so the test and the call see the same pointer even if the clock is replaced in
    // between.
    ServerClockFunc clock = serverClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : time(nullptr);
}

void serverSetClockForTest(ServerClockFunc clock)
{
    serverClock.store(clock, std::memory_order_release);
}

int64_t serverGetFailedAt(const Server *server)
{
    return server->failedAt;
}

int serverIsMarkedDown(const Server *server)
{
    return server->failedAt != 0 ? 1 : 0;
}

int serverRetryNow(const Server *server, int32_t retryInterval, time_t now)
{
    // With failedAt 1000 and an interval of 60, the answer is 0 at 1059 and 1 from 1060 on, as
    // long as no other request is retrying. This just reads: the caller that goes ahead must set
    // the retrying mark before another one asks, or both would try the server.
    return server->failedAt != 0 && server->retrying == 0 &&
                           static_cast<int64_t>(now) - server->failedAt >= retryInterval
                   ? 1
                   : 0;
}

int serverSetRetrying(Server *server, int32_t flag)
{
    server->retrying = flag != 0 ? 1 : 0;
    // Dropping the owner means that serverClearRetryingFor cannot remove this mark; an outcome or
    // another call here does.
    server->retryOwner = nullptr;
    return 1;
}

// Recording the owner lets a request that ends without reporting an outcome take back its own mark
// and not that of another request.
void serverSetRetryingFor(Server *server, const void *owner)
{
    server->retrying = 1;
    server->retryOwner = owner;
}

int serverClearRetryingFor(Server *server, const void *owner)
{
    // A null owner is refused because it would match a mark that was set without an owner.
    if (server->retrying == 0 || owner == nullptr || server->retryOwner != owner) {
        return 0;
    }
    server->retrying = 0;
    server->retryOwner = nullptr;
    return 1;
}

int serverIsRetrying(const Server *server)
{
    return server->retrying;
}

int serverHasReachedMaxConnections(const Server *server)
{
    // A negative limit counts as no limit too, which keeps the conversion to unsigned below from
    // turning it into a huge number.
    if (server->maxConnections <= 0) {
        return 0;
    }
    VX_DEBUG("vx_server: serverHasReachedMaxConnections: server %s - currentConnectionsCount %d, "
             "maxConnectionsCount %d.",
             vxLogText(server->name), static_cast<int>(server->pendingConnections),
             server->maxConnections);
    // Reaching the limit is enough: with a limit of 10, the tenth pending connection makes this 1.
    return server->pendingConnections >= static_cast<uint32_t>(server->maxConnections) ? 1 : 0;
}

int serverSetMaxConnectionsCount(Server *server, int32_t count)
{
    server->maxConnections = count;
    return 1;
}

int32_t serverGetMaxConnectionsCount(const Server *server)
{
    return server->maxConnections;
}

int serverAlwaysUp(Server *server, int32_t flag)
{
    server->alwaysUp = flag;
    return 1;
}

int32_t serverIsAlwaysUp(const Server *server)
{
    return server->alwaysUp;
}

int serverSetWLBMaxWt(Server *server, int32_t weight)
{
    // A weight of 0 keeps the server out of round robin even after a refill. The current weight is
    // not adjusted here.
    server->maxWeight = weight < 0 ? 0 : weight;
    return 1;
}

int32_t serverGetWLBMaxWt(const Server *server)
{
    // Null gives 1, the same weight that serverCreate sets.
    return server != nullptr ? server->maxWeight : 1;
}

int32_t serverGetCurrentWeight(const Server *server)
{
    return server->currentWeight;
}

// Stored unchecked, so the weight may be 0 or negative; the tests in this file treat both as used
// up.
void serverSetCurrentWeight(Server *server, int32_t weight)
{
    server->currentWeight = weight;
}

int wlbAllowsServerToHandle(const Server *server)
{
    return server->currentWeight > 0 ? 1 : 0;
}

uint32_t serverGetPendingConnections(const Server *server)
{
    return server->pendingConnections;
}

int64_t serverGetTotalRequests(const Server *server)
{
    return server->totalRequests;
}

int64_t serverGetFailedRequests(const Server *server)
{
    return server->failedRequests;
}

int64_t serverGetAffinityRequests(const Server *server)
{
    return server->affinityRequests;
}

void serverCountConnection(Server *server)
{
    // Stops at the maximum, because wrapping to 0 would make a full server look idle. The total
    // goes up regardless.
    if (server->pendingConnections < UINT32_MAX) {
        server->pendingConnections++;
    }
    server->totalRequests++;
}

void serverReleaseConnection(Server *server)
{
    // Going below 0 would wrap to 4294967295 and make a server with a connection limit look
    // permanently full.
    if (server->pendingConnections > 0) {
        server->pendingConnections--;
    }
}

void serverCountAffinityRequest(Server *server)
{
    server->affinityRequests++;
}

// A nonzero notCounted is for an attempt that serverCountConnection did not record, so neither the
// total nor the pending count is taken back. For a counted attempt with total 10 and pending 3,
// result 2 raises the failures by one, leaves total 9 and pending 2, and marks the server down
// unless it is always up.
int serverSetFailoverStatus(Server *server, int result, int notCounted)
{
    if (result != VX_OK) {
        server->failedRequests++;
        if (notCounted == 0 && server->totalRequests > 0) {
            server->totalRequests--;
        }
    }
    applyMarkRule(server, result, /*justMarkDown=*/false);
    if (notCounted == 0) {
        serverReleaseConnection(server);
    }
    // Comes last, so the line shows the counters after this outcome.
    logCounters(server, /*justMarkDown=*/false);
    return 1;
}

// Applies the mark rule without touching the counters. Despite the name it can also mark up: VX_OK
// clears failedAt just as in serverSetFailoverStatus.
int serverSetFailoverStatusJustMarkDown(Server *server, int result)
{
    applyMarkRule(server, result, /*justMarkDown=*/true);
    logCounters(server, /*justMarkDown=*/true);
    return 1;
}

// Unlike a mark-up by result, this refills the weight even when the server was not down or still
// had turns left. The counters stay as they are.
void serverMarkAvailable(Server *server)
{
    server->failedAt = 0;
    server->retrying = 0;
    server->retryOwner = nullptr;
    server->currentWeight = server->maxWeight;
}
