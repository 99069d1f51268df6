// The status snapshot: copies of what the page shows, taken under the locks the request path
// uses, one at a time (a group's mutex, then each of its transports' queue locks), never two
// at once and never while writing to the browser.
#include "vx_status.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "esiCache.h"
#include "lib_mpool.h"
#include "lib_mutex.h"
#include "lib_util.h"
#include "vx_build_stamp.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_property.h"
#include "vx_reqmetrics.h"
#include "vx_route.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_transport.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

namespace
{

// Copies into the snapshot's pool; `ok` turns false at the first allocation that fails.
struct Copier {
    // Borrowed, not owned: the copies live until statusDestroy gives the pool back.
    MPool *pool;
    // Never returns to true, so the copy functions need not report errors; statusTakeOf tests it
    // once at the end.
    bool ok;

    const char *text(const char *s)
    {
        // A missing text stays null and is no failure, so an unnamed item does not cost the whole
        // snapshot.
        if (s == nullptr) {
            return nullptr;
        }
        char *copy = mpoolStrdup(pool, s);
        ok = ok && copy != nullptr;
        return copy;
    }

    template <typename T>
    T *array(int32_t count)
    {
        // An empty array is null with `ok` untouched. Callers therefore test the pointer before
        // filling, and null alone does not mean that memory ran out.
        if (count <= 0) {
            return nullptr;
        }
        auto *items = static_cast<T *>(mpoolCalloc(pool, count, static_cast<int32_t>(sizeof(T))));
        ok = ok && items != nullptr;
        return items;
    }
};

// Items of a newest-first configuration list, in the order of the file.
template <typename T, typename Owner>
int32_t collect(Copier &c, const Owner *owner, T *(*first)(const Owner *, ListElement **),
                T *(*next)(const Owner *, ListElement **), T ***out)
{
    // Two passes: the first counts, the second fills the array from its end, which reverses the
    // list. For items written A, B, C the list runs C, B, A; with count 3, C goes to slot 2, B to
    // 1 and A to 0.
    int32_t count = 0;
    ListElement *cursor = nullptr;
    for (T *item = first(owner, &cursor); item != nullptr; item = next(owner, &cursor)) {
        ++count;
    }
    *out = c.array<T *>(count);
    // Returning 0 keeps the count in step with the missing array, whether the list was empty or
    // the allocation failed.
    if (*out == nullptr) {
        return 0;
    }
    int32_t at = count;
    cursor = nullptr;
    for (T *item = first(owner, &cursor); item != nullptr && at > 0; item = next(owner, &cursor)) {
        (*out)[--at] = item;
    }
    return count;
}

void copyTransports(Copier &c, Server *server, VxStatusServer *out)
{
    // One array takes both kinds of transport, the plain ones first and the SSL ones after them.
    int32_t capacity = serverGetTransportCount(server) + serverGetSSLTransportCount(server);
    out->transports = c.array<VxStatusTransport>(capacity);
    if (out->transports == nullptr) {
        return;
    }
    int32_t n = 0;
    auto add = [&](Transport *t) {
        // Bounds the writes by the allocated size even if the walks yield more transports than the
        // counts promised.
        if (n < capacity) {
            out->transports[n++] = {c.text(transportGetHostname(t)), transportGetPort(t),
                                    transportIsSecure(t), 0};
        }
    };
    ListElement *cursor = nullptr;
    for (Transport *t = serverGetFirstTransport(server, &cursor); t != nullptr;
         t = serverGetNextTransport(server, &cursor)) {
        add(t);
    }
    cursor = nullptr;
    for (Transport *t = serverGetFirstSSLTransport(server, &cursor); t != nullptr;
         t = serverGetNextSSLTransport(server, &cursor)) {
        add(t);
    }
    // Set last, so it counts the filled entries and not the capacity; countPooled uses it as its
    // limit.
    out->transportCount = n;
}

// The queue lengths, each under its transport's own lock; the group's mutex is not held.
void countPooled(Server *server, VxStatusServer *out)
{
    // Entries are matched by position alone, so these walks must visit the transports in the order
    // copyTransports used: plain, then SSL. Changing one without the other would put queue lengths
    // on the wrong transports.
    int32_t n = 0;
    auto count = [&](Transport *t) {
        if (n < out->transportCount) {
            out->transports[n].pooled = transportStreamQueueLength(t);
            out->pooled += out->transports[n].pooled;
            ++n;
        }
    };
    ListElement *cursor = nullptr;
    for (Transport *t = serverGetFirstTransport(server, &cursor); t != nullptr;
         t = serverGetNextTransport(server, &cursor)) {
        count(t);
    }
    cursor = nullptr;
    for (Transport *t = serverGetFirstSSLTransport(server, &cursor); t != nullptr;
         t = serverGetNextSSLTransport(server, &cursor)) {
        count(t);
    }
}

// The group's servers in the order the page lists them, with their roles: primary servers
// and backup servers as configured, then the rest in the order of the file, then the cluster
// address server. The lists are configured data, read without the lock.
int32_t orderServers(Copier &c, ServerGroup *group, Server ***members, VxStatusServer **servers)
{
    // The extra place is for the cluster address server, which is added after the group's own
    // servers.
    int32_t capacity = serverGroupGetNumServers(group) + 1;
    *members = c.array<Server *>(capacity);
    *servers = c.array<VxStatusServer>(capacity);
    if (*members == nullptr || *servers == nullptr) {
        return 0;
    }
    int32_t n = 0;
    auto add = [&](Server *s, int32_t role) {
        // A server already listed keeps its first role, so the order of the add calls sets the
        // precedence: one that is both primary and in the full list appears once, as primary.
        for (int32_t k = 0; k < n; ++k) {
            if ((*members)[k] == s) {
                return;
            }
        }
        if (n < capacity) {
            (*members)[n] = s;
            (*servers)[n].role = role;
            ++n;
        }
    };
    ListElement *cursor = nullptr;
    for (Server *s = serverGroupGetFirstPrimaryServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextPrimaryServer(group, &cursor)) {
        add(s, VX_STATUS_ROLE_PRIMARY);
    }
    cursor = nullptr;
    for (Server *s = serverGroupGetFirstBackupServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextBackupServer(group, &cursor)) {
        add(s, VX_STATUS_ROLE_BACKUP);
    }
    int32_t all = serverGroupGetNumServers(group);
    Server **inFileOrder = c.array<Server *>(all);
    // Filled from the end because this list, too, is newest first.
    int32_t at = all;
    cursor = nullptr;
    for (Server *s = serverGroupGetFirstServer(group, &cursor); s != nullptr && at > 0;
         s = serverGroupGetNextServer(group, &cursor)) {
        inFileOrder[--at] = s;
    }
    // Without a primary list there is nothing for the remaining servers to be distinguished from,
    // so they are shown as plain servers.
    int32_t rest = serverGroupGetPrimaryServerList(group) != nullptr ? VX_STATUS_ROLE_OTHER
                                                                     : VX_STATUS_ROLE_SERVER;
    // Starts at the lowest slot filled. If 3 servers were counted but the walk gave 2, `at` is 1
    // and slot 0 is passed over.
    for (int32_t k = at; inFileOrder != nullptr && k < all; ++k) {
        add(inFileOrder[k], rest);
    }
    if (Server *cluster = serverGroupGetClusterAddrServer(group)) {
        add(cluster, VX_STATUS_ROLE_CLUSTER);
    }
    return n;
}

// Works in three stages: configured values first, then under the mutex the values that requests
// change, and last, with the mutex released, the derived values and queue lengths. Only what has
// to be consistent between servers belongs in the middle stage, since requests wait on that mutex.
void copyGroup(Copier &c, ServerGroup *group, VxStatusGroup *out)
{
    out->name = c.text(serverGroupGetName(group));
    out->loadBalance = serverGroupGetLoadBalance(group);
    out->retryInterval = serverGroupGetRetryInterval(group);
    out->sessionAffinity = serverGroupHasSessionAffinity(group);
    out->partitionTable = serverGroupGetDWLMTable(group);

    // Parallel arrays: servers[k] is the snapshot entry of members[k], and the later stages rely
    // on the shared index.
    Server **members = nullptr;
    VxStatusServer *servers = nullptr;
    int32_t n = orderServers(c, group, &members, &servers);
    for (int32_t k = 0; k < n; ++k) {
        Server *s = members[k];
        VxStatusServer *o = &servers[k];
        o->name = c.text(serverGetName(s));
        o->cloneID = c.text(serverGetCloneID(s));
        o->alwaysUp = serverIsAlwaysUp(s);
        o->maxWeight = serverGetWLBMaxWt(s);
        o->maxConnections = serverGetMaxConnectionsCount(s);
        copyTransports(c, s, o);
    }

    const char *version = nullptr;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        for (int32_t k = 0; k < n; ++k) {
            Server *s = members[k];
            VxStatusServer *o = &servers[k];
            o->failedAt = serverGetFailedAt(s);
            // A failure time of 0 means the server is up; only for a failed server does the
            // retrying mark separate RETRYING from DOWN. Reading both under one lock keeps them
            // from contradicting each other.
            o->state = o->failedAt == 0           ? VX_STATUS_UP
                       : serverIsRetrying(s) != 0 ? VX_STATUS_RETRYING
                                                  : VX_STATUS_DOWN;
            o->currentWeight = serverGetCurrentWeight(s);
            o->pending = serverGetPendingConnections(s);
            o->totalRequests = serverGetTotalRequests(s);
            o->failedRequests = serverGetFailedRequests(s);
            o->affinityRequests = serverGetAffinityRequests(s);
        }
        // Copied while the mutex is held, so that only pool text is used after the lock is gone.
        version = c.text(serverGroupGetDWLMVersion(group));
        ListElement *cursor = nullptr;
        List *pairs = serverGroupGetPartitionList(group);
        for (void *p = listGetHead(pairs, &cursor); p != nullptr; p = listGetNext(pairs, &cursor)) {
            // The pairs are only counted; no pointer into the table is kept.
            ++out->partitionPairs;
        }
    }
    out->partitionVersion = version;

    // Read once, so all servers of the group are measured against the same moment.
    time_t now = serverCurrentTime();
    for (int32_t k = 0; k < n; ++k) {
        VxStatusServer *o = &servers[k];
        if (o->state == VX_STATUS_DOWN) {
            // Seconds left until the retry interval has passed since the failure. With an interval
            // of 60 and a failure at 1000, the time 1025 gives 60 - 25 = 35; at 1070 the result is
            // -10 and is shown as 0.
            int64_t left = out->retryInterval - (static_cast<int64_t>(now) - o->failedAt);
            o->retryIn = left > 0 ? left : 0;
        }
        // The cluster address server is left out of the total, and a retrying server does not
        // count as up.
        if (o->role != VX_STATUS_ROLE_CLUSTER && o->state == VX_STATUS_UP) {
            ++out->serversUp;
        }
        countPooled(members[k], o);
    }
    out->servers = servers;
    out->serverCount = n;
}

// The number of routes is recorded at any detail level; the three group names of each route are
// copied only when detail is asked for.
void copyRoutes(Copier &c, const Config *config, VxStatus *out)
{
    Route **routes = nullptr;
    out->routeCount =
            collect<Route, Config>(c, config, configGetFirstRoute, configGetNextRoute, &routes);
    if (out->detail == 0 || routes == nullptr) {
        return;
    }
    out->routes = c.array<VxStatusRoute>(out->routeCount);
    for (int32_t k = 0; out->routes != nullptr && k < out->routeCount; ++k) {
        out->routes[k] = {c.text(routeGetVhostGroupName(routes[k])),
                          c.text(routeGetUriGroupName(routes[k])),
                          c.text(routeGetServerGroupName(routes[k]))};
    }
}

// "host:port", "*" for the wildcard host or any port.
const char *vhostText(Copier &c, const Vhost *vhost)
{
    const char *host = vhostGetHostname(vhost);
    host = host != nullptr ? host : "*";
    // Stays "*" for a negative port. Sixteen bytes hold any 32-bit int in decimal with its
    // terminator.
    char port[16] = "*";
    if (vhostGetPort(vhost) >= 0) {
        snprintf(port, sizeof port, "%d", vhostGetPort(vhost));
    }
    // One byte for the colon and one for the terminator: host "*" with port "80" needs 1 + 1 + 2 +
    // 1 = 5.
    size_t length = strlen(host) + 1 + strlen(port) + 1;
    // The length is passed to the pool as int32_t, so a larger value would be changed by the cast
    // and the buffer would not fit the text.
    if (length > INT32_MAX) {
        c.ok = false;
        return nullptr;
    }
    auto *text = static_cast<char *>(mpoolAlloc(c.pool, static_cast<int32_t>(length)));
    if (text == nullptr) {
        c.ok = false;
        return nullptr;
    }
    snprintf(text, length, "%s:%s", host, port);
    return text;
}

void copyVhostGroups(Copier &c, const Config *config, VxStatus *out)
{
    VhostGroup **groups = nullptr;
    out->vhostGroupCount = collect<VhostGroup, Config>(c, config, configGetFirstVhostGroup,
                                                       configGetNextVhostGroup, &groups);
    out->vhostGroups = c.array<VxStatusNamedList>(out->vhostGroupCount);
    for (int32_t k = 0; out->vhostGroups != nullptr && k < out->vhostGroupCount; ++k) {
        VxStatusNamedList *o = &out->vhostGroups[k];
        o->name = c.text(vhostGroupGetName(groups[k]));
        Vhost **members = nullptr;
        // Collected even without detail, because the member count comes from this call; only the
        // texts depend on detail.
        o->count = collect<Vhost, VhostGroup>(c, groups[k], vhostGroupGetFirstVhost,
                                              vhostGroupGetNextVhost, &members);
        if (out->detail != 0 && members != nullptr) {
            o->items = c.array<const char *>(o->count);
            for (int32_t m = 0; o->items != nullptr && m < o->count; ++m) {
                o->items[m] = vhostText(c, members[m]);
            }
        }
    }
}

// Names and URI counts are filled at any detail level, the URI names only with detail.
void copyUriGroups(Copier &c, const Config *config, VxStatus *out)
{
    UriGroup **groups = nullptr;
    out->uriGroupCount = collect<UriGroup, Config>(c, config, configGetFirstUriGroup,
                                                   configGetNextUriGroup, &groups);
    out->uriGroups = c.array<VxStatusNamedList>(out->uriGroupCount);
    for (int32_t k = 0; out->uriGroups != nullptr && k < out->uriGroupCount; ++k) {
        VxStatusNamedList *o = &out->uriGroups[k];
        o->name = c.text(uriGroupGetName(groups[k]));
        // The group keeps its URIs in ascending order of score, not newest first.
        ListElement *cursor = nullptr;
        for (Uri *u = uriGroupGetFirstUri(groups[k], &cursor); u != nullptr;
             u = uriGroupGetNextUri(groups[k], &cursor)) {
            ++o->count;
        }
        if (out->detail == 0) {
            continue;
        }
        // Exactly as long as the first walk counted. The second walk has no bound of its own, so
        // the URI list must not change between the two.
        o->items = c.array<const char *>(o->count);
        int32_t m = 0;
        cursor = nullptr;
        // Testing `items` in the condition skips the walk when the group is empty or the
        // allocation failed.
        for (Uri *u = uriGroupGetFirstUri(groups[k], &cursor); o->items != nullptr && u != nullptr;
             u = uriGroupGetNextUri(groups[k], &cursor)) {
            o->items[m++] = c.text(uriGetName(u));
        }
    }
}

int32_t countFilterValues(const ReqMetricsFilterConfig *filters)
{
    int32_t n = 0;
    for (ReqMetricsFilterValue *v = reqMetricsFilterConfigGetFirstValue(filters); v != nullptr;
         v = reqMetricsFilterValueGetNext(v)) {
        ++n;
    }
    return n;
}

// Copies numbers only, so it needs no Copier and cannot fail. Without a metrics configuration it
// returns before writing, and `configured` is left as the caller set it up.
void copyReqMetrics(const Config *config, VxStatusReqMetrics *out)
{
    const ReqMetrics *rm = configGetReqMetrics(config);
    if (rm == nullptr) {
        return;
    }
    out->configured = 1;
    out->enabled = reqMetricsIsRmEnabled(rm);
    out->traceLevel = reqMetricsGetTraceLevel(rm);
    out->logEnabled = reqMetricsIsLogEnabled(rm);
    out->armEnabled = reqMetricsIsArmEnabled(rm);
    const ReqMetricsFilterConfig *uri = reqMetricsGetFilters(rm, "URI");
    const ReqMetricsFilterConfig *source = reqMetricsGetFilters(rm, "SOURCE_IP");
    // A filter type that is absent is reported as not enabled.
    out->uriFiltersEnabled = uri != nullptr ? reqMetricsFilterConfigIsEnable(uri) : 0;
    out->uriFilters = countFilterValues(uri);
    out->sourceFiltersEnabled = source != nullptr ? reqMetricsFilterConfigIsEnable(source) : 0;
    out->sourceFilters = countFilterValues(source);
}

// The one property value shown: the library path, which the parser takes from the
// "WLMLibrary" property written last in the file (the head of the list).
void copyWlm(Copier &c, const Config *config, VxStatusWlm *out)
{
    // Independent of `configured`: this comes from the configuration's own answer, while
    // `configured` only records that the property was found.
    out->active = configHasCustomWLM(config);
    ListElement *cursor = nullptr;
    for (Property *p = configGetFirstProperty(config, &cursor); p != nullptr;
         p = configGetNextProperty(config, &cursor)) {
        const char *name = propertyGetName(p);
        if (equalsIgnoreCase(name, "WLMLibrary")) {
            out->configured = 1;
            out->library = c.text(propertyGetValue(p));
            // Stopping at the first hit keeps a property written earlier in the file from
            // replacing this value.
            return;
        }
    }
}

void copyEsi(const EsiCache *cache, VxStatusEsi *out)
{
    // With no cache the section is left untouched, so `active` is not set.
    if (cache == nullptr) {
        return;
    }
    *out = {.active = 1,
            .maxSize = esiCacheGetMaxSize(cache),
            .size = esiCacheGetCurSize(cache),
            .entries = esiCacheGetNumElements(cache),
            .hits = esiCacheGetNumHits(cache),
            .misses = esiCacheGetNumMisses(cache),
            .expires = esiCacheGetNumExpires(cache),
            .evictions = esiCacheGetNumEvicts(cache),
            .invalidationRequests = esiCacheGetNumInvReqs(cache),
            .invalidatedEntries = esiCacheGetNumInvEles(cache),
            .invalidationMisses = esiCacheGetNumInvMisses(cache)};
}

} // namespace

// Builds the snapshot in a pool of its own and returns it whole or not at all. Both arguments may
// be null: without a configuration only the process and origin details are filled, and without an
// origin there is no file name, cache section or detail. The caller ends the result with
// statusDestroy.
VxStatus *statusTakeOf(Config *config, const VxStatusOrigin *origin)
{
    MPool *pool = mpoolCreate();
    if (pool == nullptr) {
        VX_ERROR("vx_status: statusTakeOf: Failed to create the snapshot's pool");
        return nullptr;
    }
    auto *status =
            static_cast<VxStatus *>(mpoolCalloc(pool, 1, static_cast<int32_t>(sizeof(VxStatus))));
    if (status == nullptr) {
        // The pool is destroyed directly because there is no snapshot yet through which
        // statusDestroy could find it.
        mpoolDestroy(pool);
        VX_ERROR("vx_status: statusTakeOf: Failed to allocate the snapshot");
        return nullptr;
    }
    Copier c{pool, true};
    status->pool = pool;
    status->pid = static_cast<int64_t>(getpid());
    status->takenAt = static_cast<int64_t>(time(nullptr));
    status->moduleVersion = vxBuildVersion;
    // Remains -1 when no origin is given, so it can be told apart from a generation of 0.
    status->webServerGeneration = -1;
    if (origin != nullptr) {
        status->configFile = c.text(origin->configFile);
        status->webServerGeneration = origin->webServerGeneration;
        // Reduced to 0 or 1, and set before the copy functions below, which read it to decide how
        // much to copy.
        status->detail = origin->detail != 0 ? 1 : 0;
        copyEsi(origin->esiCache, &status->esi);
    }
    if (config != nullptr) {
        status->hasConfig = 1;
        status->configLoadedAt = configGetLoadedAt(config);
        status->configGeneration = configGetGeneration(config);
        status->refreshInterval = configGetRefreshInterval(config);
        ServerGroup **groups = nullptr;
        status->serverGroupCount = collect<ServerGroup, Config>(
                c, config, configGetFirstServerGroup, configGetNextServerGroup, &groups);
        status->serverGroups = c.array<VxStatusGroup>(status->serverGroupCount);
        for (int32_t k = 0; status->serverGroups != nullptr && k < status->serverGroupCount; ++k) {
            copyGroup(c, groups[k], &status->serverGroups[k]);
        }
        copyRoutes(c, config, status);
        copyVhostGroups(c, config, status);
        copyUriGroups(c, config, status);
        copyReqMetrics(config, &status->reqMetrics);
        copyWlm(c, config, &status->wlm);
    }
    // The single check for every copy made above. One failed allocation discards the whole
    // snapshot, so a caller never mistakes a missing name for one that is not configured.
    if (!c.ok) {
        VX_ERROR("vx_status: statusTakeOf: Not enough memory for the snapshot");
        statusDestroy(status);
        return nullptr;
    }
    return status;
}

// The configuration is released only after the copy is finished, because statusTakeOf reads names
// and lists straight out of it.
VxStatus *statusTake(const VxStatusOrigin *origin)
{
    Config *config = varnexGetConfig();
    VxStatus *status = statusTakeOf(config, origin);
    varnexReleaseConfig(config);
    return status;
}

// Accepts null. Every text and array copied into the pool goes with the snapshot, so none of them
// may be used afterwards.
void statusDestroy(VxStatus *status)
{
    if (status != nullptr) {
        mpoolDestroy(status->pool); // the snapshot itself lives in its pool
    }
}
