/*
 * Chooses the application server that gets a request, and keeps the settings and shared state
 * behind that choice. A group is filled with servers and optional primary and backup lists, then
 * its weights are normalised; after that NewserverGroupSelectServer runs round robin or random
 * selection and falls back to the backup list. Candidates pass through
 * serverGroupCheckServerStatus, which weighs connection limit, mark-down, retry interval and
 * weight. A chosen server is counted as having one more pending connection, which the later
 * outcome report has to give back. The round-robin and random choosers take the group's mutex
 * themselves, while the helpers they call and the backup chooser expect it to be held.
 */
#include "vx_server_group.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <unistd.h>

#include "lib_mutex.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_request.h"
#include "vx_server.h"

// The setters and getters below take no lock. Selection reads plain settings such as the scheme
// and the server counts without it, so these must be final before requests run. For fields that
// change later, such as the round-robin position or the partition table, the caller holds `lock`.
struct ServerGroup {
    char *name;                     // owned
    int32_t retryInterval;          // seconds a marked-down server is left alone
    int32_t removeSpecialHeaders;   // flag
    int32_t loadBalance;            // VX_LB_*
    int32_t ignoreAffinityRequests; // flag
    int32_t failoverToNext;         // flag
    Mutex *lock;                    // guards every run-time field of the group and its servers
    ListElement *rrCursor;          // the group's round-robin position; none until first use
    int32_t hasSessionAffinity;     // a server has a clone ID
    List *servers;                  // owned servers, newest first
    // Raised by serverGroupAddServer for each server the list accepted; it bounds the random tries
    // and sizes the array used to normalise weights, so it must match the list.
    int32_t numServers;             //
    List *primaryServers;           // names while reading, then server references
    // Taken by counting when the list is set. Adding a name does not raise it, so the filled list
    // has to be set again before selection relies on this number.
    int32_t numPrimaryServers;      //
    List *backupServers;            // likewise
    int32_t numBackupServers;       //
    int32_t useAlternateCloneSeparator;
    int32_t postSizeLimit;        // bytes, −1 = no limit
    int32_t postBufferSize;       // bytes
    Server *clusterAddrServer;    // owned or none
    int32_t getDWLMTable;         // flag
    int32_t busyDown;             // flag, copied from the configuration
    int32_t serverIOTimeoutRetry; // −1 = unlimited
    int32_t unusable;             // flag: no server of the file could be used; none is chosen
    // Partition table: replaced as a whole, under the lock.
    List *partitionList;   // PcPair records, owned; none while no table is held
    char *dwlmVersion;     // owned; none while no table (or no version) is held
    int32_t dwlmFetching;  // flag: a request is fetching a table for the group
    time_t dwlmFetchAfter; // no new fetch before this time (serverCurrentTime clock)
};
// The group is made by calloc and ended by free, with no constructor or destructor run. A member
// with its own constructor, such as std::string, would break that, and this stops the build
// instead.
static_assert(std::is_trivial_v<ServerGroup>);

namespace
{

// Kept in 0..99999; every update is one atomic read-modify-write.
std::atomic<uint32_t> safetySeed{1};

constexpr uint32_t kSeedModulus = 100000;

// Returns the value this call stored. When another thread got in between, the failed exchange
// reloads `old` and the sum is made again, so no step is lost. From 99000 a step of 3571 gives
// 102571, which is stored as 2571.
uint32_t advanceSafetySeed(uint32_t step)
{
    uint32_t old = safetySeed.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = (old + step) % kSeedModulus;
    } while (!safetySeed.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

// Destroy function for lists of names: the strings come from strdup, so free is the matching
// release.
int freeString(void *item)
{
    free(item);
    return 1;
}

// The end is recognised by the cursor and not by the item, so an element that holds a null item
// would still be counted.
int32_t countItems(List *list)
{
    int32_t count = 0;
    ListElement *cursor = nullptr;
    for (void *item = listGetHead(list, &cursor); cursor != nullptr;
         item = listGetNext(list, &cursor)) {
        (void) item;
        ++count;
    }
    return count;
}

// The list that selection works on: the primary servers when such a list is set, otherwise all
// servers of the group. A primary list that is set but empty still wins, and then only backups can
// be chosen. runtimeCount must follow the same rule, because its result bounds loops over this
// list.
List *runtimeList(const ServerGroup *group)
{
    return group->primaryServers != nullptr ? group->primaryServers : group->servers;
}

int32_t runtimeCount(const ServerGroup *group)
{
    return group->primaryServers != nullptr ? group->numPrimaryServers : group->numServers;
}

// The element after `element` in the run-time list, wrapping from the last to the first.
ListElement *nextWrapped(const ServerGroup *group, ListElement *element)
{
    // A null element also leads to the head, so this serves as a starting step too. The result is
    // null only when the run-time list has no head element.
    if (element != nullptr && element->next != nullptr) {
        return element->next;
    }
    return listGetHeadElement(runtimeList(group));
}

int32_t clampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Stores a private copy, so the caller keeps its string. Returns 0 for a missing list, a null name
// or failed memory; a new group has no name lists, so one has to be set before names can be added.
int addName(List *list, const char *name)
{
    if (list == nullptr) {
        return 0;
    }
    char *copy = name != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        return 0;
    }
    // Set along with the first name, so that destroying the list also frees the copies. A list of
    // server references must not get this function, since the servers belong to the group's server
    // list.
    if (list->destroyFunc == nullptr) {
        listSetDestroyFunc(list, freeString);
    }
    // Appended, so that the list keeps the order of the file: backup order is a priority.
    if (listAddToTail(list, copy) == 0) {
        free(copy);
        return 0;
    }
    return 1;
}

// Passing the list that is already held keeps it and only counts it again, which is how a list
// filled in place gets a correct count. A different list destroys the old one; null clears the
// slot and sets the count to 0.
int replaceServerList(List **slot, int32_t *count, List *list)
{
    if (*slot != list) {
        listDestroy(*slot);
    }
    *slot = list;
    *count = list != nullptr ? countItems(list) : 0;
    return 1;
}

} // namespace

ServerGroup *serverGroupCreate()
{
    // The owner calls serverGroupDestroy on the early return below, so that function also meets
    // groups whose lock or server list was never created. Zeroed memory makes those fields null
    // rather than garbage.
    VxOwned<ServerGroup, serverGroupDestroy> group(
            static_cast<ServerGroup *>(calloc(1, sizeof(ServerGroup))));
    if (!group) {
        VX_ERROR("vx_server_group: serverGroupCreate: Failed to create the server group");
        return nullptr;
    }
    group->retryInterval = 60;
    group->removeSpecialHeaders = 1;
    group->loadBalance = VX_LB_ROUND_ROBIN;
    group->ignoreAffinityRequests = 1;
    group->postSizeLimit = -1;
    group->postBufferSize = 65536;
    group->serverIOTimeoutRetry = -1;
    group->lock = mutexCreate();
    group->servers = listCreate();
    if (group->lock == nullptr || group->servers == nullptr) {
        VX_ERROR("vx_server_group: serverGroupCreate: Failed to create the server group");
        return nullptr;
    }
    // This makes the group the owner of its servers: destroying the list destroys them. It is set
    // before any server can be added.
    listSetDestroyFunc(group->servers,
                       [](void *item) { return serverDestroy(static_cast<Server *>(item)); });
    return group.release();
}

int serverGroupDestroy(ServerGroup *group)
{
    if (group == nullptr) {
        return 1;
    }
    VX_DEBUG("vx_server_group: serverGroupDestroy: Destroying server group");
    free(group->name);
    mutexDestroy(group->lock);
    // References (or names) only: the server list below owns the servers.
    listDestroy(group->primaryServers);
    listDestroy(group->backupServers);
    listDestroy(group->servers);
    // Held apart from the server list and destroyed separately, so the same server must not be in
    // both, or it would be released twice.
    serverDestroy(group->clusterAddrServer);
    listDestroy(group->partitionList);
    free(group->dwlmVersion);
    free(group);
    return 1;
}

int serverGroupSetName(ServerGroup *group, const char *name)
{
    VX_TRACE("vx_server_group: serverGroupSetName: Setting the name: %s", vxLogText(name));
    return vxReplaceCopy(&group->name, name);
}

int serverGroupSetRetryInterval(ServerGroup *group, int32_t seconds)
{
    VX_TRACE("vx_server_group: serverGroupSetRetryInterval: Setting retry interval to %d seconds",
             seconds);
    group->retryInterval = seconds;
    return 1;
}

int serverGroupSetRemoveSpecialHeaders(ServerGroup *group, int32_t flag)
{
    group->removeSpecialHeaders = flag;
    return 1;
}

int serverGroupSetIgnoreAffinityRequests(ServerGroup *group, int32_t flag)
{
    group->ignoreAffinityRequests = flag;
    return 1;
}

int serverGroupSetFailoverToNext(ServerGroup *group, int32_t flag)
{
    group->failoverToNext = flag;
    return 1;
}

int serverGroupSetLoadBalance(ServerGroup *group, int32_t scheme)
{
    VX_TRACE("vx_server_group: serverGroupSetLoadBalance: Setting load balance scheme to %s",
             getLoadSchemeString(scheme));
    group->loadBalance = scheme;
    return 1;
}

int serverGroupSetPostBufferSize(ServerGroup *group, int32_t bytes)
{
    group->postBufferSize = bytes;
    return 1;
}

int serverGroupSetPostSizeLimit(ServerGroup *group, int32_t kilobytes)
{
    // Positive limits are turned into bytes: 64 becomes 65536, and 2097152 would be 2147483648,
    // which is clamped to 2147483647. Zero and negative values are stored as they are, so −1 keeps
    // its meaning of no limit.
    if (kilobytes > 0) {
        // 64-bit product: 2 097 152 KB and more would overflow 32 bits into "no limit".
        group->postSizeLimit = clampToInt32(static_cast<int64_t>(kilobytes) * 1024);
        VX_DEBUG("%s : serverGroupSetPostSizeLimit:  Setting postSizeLimit=%d", "vx_server_group",
                 group->postSizeLimit);
    } else {
        group->postSizeLimit = kilobytes;
    }
    return 1;
}

int serverGroupSetDWLMTable(ServerGroup *group, int32_t flag)
{
    group->getDWLMTable = flag;
    return 1;
}

int serverGroupSetServerIOTimeoutRetry(ServerGroup *group, int32_t count)
{
    group->serverIOTimeoutRetry = count;
    return 1;
}

int serverGroupSetBusyDown(ServerGroup *group, int32_t flag)
{
    group->busyDown = flag;
    return 1;
}

int serverGroupSetUseAlternateCloneSeparator(ServerGroup *group, int32_t flag)
{
    group->useAlternateCloneSeparator = flag;
    return 1;
}

int serverGroupSetUnusable(ServerGroup *group, int32_t flag)
{
    group->unusable = flag;
    return 1;
}

// Takes the server in either case: on failure it is destroyed here, and the caller must not touch
// it again. New servers go to the front, so without a primary list rotation runs from the last one
// added to the first.
int serverGroupAddServer(ServerGroup *group, Server *server)
{
    VX_TRACE("vx_server_group: serverGroupAddServer: Adding server %s",
             vxLogText(serverGetName(server)));
    if (serverGetCloneID(server) != nullptr) {
        VX_TRACE("vx_server_group: serverGroupAddServer: Server %s has session affinity",
                 vxLogText(serverGetName(server)));
        group->hasSessionAffinity = 1;
    }
    if (listAdd(group->servers, server) == 0) {
        VX_ERROR("vx_server_group: serverGroupAddServer: Failed to add the server");
        serverDestroy(server);
        return 0;
    }
    group->numServers++;
    return 1;
}

int serverGroupSetClusterAddrServer(ServerGroup *group, Server *server)
{
    // Setting the server that is already held must not destroy it, or the group would keep a
    // dangling pointer.
    if (group->clusterAddrServer != server) {
        serverDestroy(group->clusterAddrServer);
    }
    group->clusterAddrServer = server;
    return 1;
}

int serverGroupSetPrimaryServerList(ServerGroup *group, List *list)
{
    return replaceServerList(&group->primaryServers, &group->numPrimaryServers, list);
}

int serverGroupSetBackupServerList(ServerGroup *group, List *list)
{
    return replaceServerList(&group->backupServers, &group->numBackupServers, list);
}

int serverGroupAddPrimaryServerName(ServerGroup *group, const char *name)
{
    VX_TRACE("vx_server_group: serverGroupAddPrimaryServerName: adding %s to primary server list",
             vxLogText(name));
    return addName(group->primaryServers, name);
}

int serverGroupAddBackupServerName(ServerGroup *group, const char *name)
{
    VX_TRACE("vx_server_group: serverGroupAddBackupServerName: adding %s to backup server list",
             vxLogText(name));
    return addName(group->backupServers, name);
}

List *serverGroupGetPrimaryServerList(ServerGroup *group)
{
    return group->primaryServers;
}

List *serverGroupGetBackupServerList(ServerGroup *group)
{
    return group->backupServers;
}

const char *serverGroupGetName(const ServerGroup *group)
{
    return group->name;
}

int32_t serverGroupGetRetryInterval(const ServerGroup *group)
{
    return group->retryInterval;
}

int32_t serverGroupRemoveSpecialHeaders(const ServerGroup *group)
{
    return group->removeSpecialHeaders;
}

int32_t serverGroupGetLoadBalance(const ServerGroup *group)
{
    return group->loadBalance;
}

int32_t serverGroupIgnoreAffinityRequests(const ServerGroup *group)
{
    return group->ignoreAffinityRequests;
}

int32_t serverGroupGetFailoverToNext(const ServerGroup *group)
{
    return group->failoverToNext;
}

int32_t serverGroupGetPostSizeLimit(const ServerGroup *group)
{
    return group->postSizeLimit;
}

int32_t serverGroupGetPostBufferSize(const ServerGroup *group)
{
    return group->postBufferSize;
}

int32_t serverGroupGetDWLMTable(const ServerGroup *group)
{
    return group->getDWLMTable;
}

// The pointer stays the group's property. Since another request can swap the table, a reader keeps
// the lock for as long as it uses the list.
List *serverGroupGetPartitionList(const ServerGroup *group)
{
    return group->partitionList;
}

const char *serverGroupGetDWLMVersion(const ServerGroup *group)
{
    return group->dwlmVersion;
}

// Exchanges list and version in one go, so that under the lock no reader sees a new list with an
// old version. The group takes both new values; the old ones pass to the caller, who must free
// them and can do so after releasing the lock.
void serverGroupSetPartitionTable(ServerGroup *group, List *list, char *version, List **oldList,
                                  char **oldVersion)
{
    *oldList = group->partitionList;
    *oldVersion = group->dwlmVersion;
    group->partitionList = list;
    group->dwlmVersion = version;
}

int32_t serverGroupGetDWLMFetching(const ServerGroup *group)
{
    return group->dwlmFetching;
}

// To claim a fetch, a request has to test and set this flag within one hold of the lock; otherwise
// two requests could both read 0 and fetch at once.
void serverGroupSetDWLMFetching(ServerGroup *group, int32_t flag)
{
    group->dwlmFetching = flag;
}

time_t serverGroupGetDWLMFetchAfter(const ServerGroup *group)
{
    return group->dwlmFetchAfter;
}

void serverGroupSetDWLMFetchAfter(ServerGroup *group, time_t when)
{
    group->dwlmFetchAfter = when;
}

int32_t serverGroupGetBusyDown(const ServerGroup *group)
{
    return group->busyDown;
}

int32_t serverGroupGetUnusable(const ServerGroup *group)
{
    return group->unusable;
}

int32_t serverGroupGetServerIOTimeoutRetry(const ServerGroup *group)
{
    return group->serverIOTimeoutRetry;
}

int32_t serverGroupUsesAlternateCloneSeparator(const ServerGroup *group)
{
    return group->useAlternateCloneSeparator;
}

Server *serverGroupGetClusterAddrServer(const ServerGroup *group)
{
    return group->clusterAddrServer;
}

int32_t serverGroupHasSessionAffinity(const ServerGroup *group)
{
    return group->hasSessionAffinity;
}

int32_t serverGroupGetNumServers(const ServerGroup *group)
{
    return group->numServers;
}

int32_t serverGroupGetNumPrimaryServers(const ServerGroup *group)
{
    return group->numPrimaryServers;
}

int32_t serverGroupGetNumBackupServers(const ServerGroup *group)
{
    return group->numBackupServers;
}

Mutex *serverGroupGetMutex(ServerGroup *group)
{
    return group->lock;
}

// The cursor belongs to the caller and carries the position to the matching next call, so several
// walks can run side by side. A null result ends the walk.
Server *serverGroupGetFirstServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetFirstServer: getting the first server");
    return static_cast<Server *>(listGetHead(group->servers, cursor));
}

Server *serverGroupGetNextServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetNextServer: getting the next server");
    return static_cast<Server *>(listGetNext(group->servers, cursor));
}

// The items are cast without a check, so this may be used only once the names read from the
// configuration have been replaced by server references. The same holds for the backup and
// run-time walks.
Server *serverGroupGetFirstPrimaryServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetFirstPrimaryServer: getting the first primary "
             "server");
    return static_cast<Server *>(listGetHead(group->primaryServers, cursor));
}

Server *serverGroupGetNextPrimaryServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetNextPrimaryServer: getting the next primary server");
    return static_cast<Server *>(listGetNext(group->primaryServers, cursor));
}

Server *serverGroupGetFirstBackupServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetFirstBackupServer: getting the first backup server");
    return static_cast<Server *>(listGetHead(group->backupServers, cursor));
}

Server *serverGroupGetNextBackupServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetNextBackupServer: getting the next backup server");
    return static_cast<Server *>(listGetNext(group->backupServers, cursor));
}

Server *serverGroupGetFirstRuntimeServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetFirstRuntimeServer: getting the first runtime "
             "server");
    return static_cast<Server *>(listGetHead(runtimeList(group), cursor));
}

Server *serverGroupGetNextRuntimeServer(ServerGroup *group, ListElement **cursor)
{
    VX_TRACE("vx_server_group: serverGroupGetNextRuntimeServer: getting the next runtime server");
    return static_cast<Server *>(listGetNext(runtimeList(group), cursor));
}

// Returns string constants, which the caller must not free. A value outside the known schemes is
// answered with a text and not with null, so it can go straight into a log line.
const char *getLoadSchemeString(int32_t scheme)
{
    switch (scheme) {
    case VX_LB_ROUND_ROBIN:
        return "Round Robin";
    case VX_LB_RANDOM:
        return "Random";
    default:
        return "Unknown";
    }
}

// ---- Selection ----

uint32_t getRandom(int32_t range, time_t extra)
{
    // Guards the modulo at the end, which would divide by zero for an empty list. The 0 returned
    // here is then not a valid index.
    if (range <= 0) {
        return 0;
    }
    // Moves the shared seed on, so that two calls in the same second from the same thread still
    // start from different values.
    uint32_t seed = advanceSafetySeed(3571);
    // Process, time and thread are mixed in because each process starts with the same seed and
    // would otherwise draw the same sequence. The arithmetic is unsigned, so wrapping is harmless.
    seed += (static_cast<uint32_t>(getpid()) + static_cast<uint32_t>(extra)) * currentThreadId();
    // rand_r works on the local copy, so threads share no generator state. The remainder lies in
    // 0..range−1 and can be used directly as a list index.
    return static_cast<uint32_t>(rand_r(&seed)) % static_cast<uint32_t>(range);
}

uint32_t getSafetySeed()
{
    return safetySeed.load(std::memory_order_relaxed);
}

void setSafetySeedForTest(uint32_t seed)
{
    // Reduced like a regular update, so a test cannot put the seed outside its range.
    safetySeed.store(seed % kSeedModulus, std::memory_order_relaxed);
}

// Decides whether one server may take the request. This is not a pure query: a marked-down server
// whose retry is due gets the retrying mark here, so call it only when a usable answer will be
// acted on. The caller holds the group's mutex.
int serverGroupCheckServerStatus(Server *server, int32_t retryInterval, time_t requestTime,
                                 int ignoreWeights, const void *owner)
{
    // The request may have arrived long before (retries, slow bodies): the retry interval is
    // measured on the clock that marked the server down.
    (void) requestTime;
    time_t now = serverCurrentTime();
    int reachedMax = serverHasReachedMaxConnections(server);
    int markedDown = serverIsMarkedDown(server);
    int retryNow = serverRetryNow(server, retryInterval, now);
    // Seconds left until a retry: with an interval of 60 and a failure 20 seconds ago this is 40,
    // after 75 seconds it is −15. For a server that is up the failure time is 0 and the figure
    // means nothing, which is why the log then prints dashes.
    int64_t retryIn = static_cast<int64_t>(retryInterval) -
                      (static_cast<int64_t>(now) - serverGetFailedAt(server));
    if (markedDown != 0) {
        VX_STATS("vx_server_group: serverGroupCheckServerStatus: Checking status of %s, "
                 "ignoreWeights %d, markedDown %d, retryNow %d, retryInSec %d, wlbAllows %d "
                 "reachedMaxConnectionsLimit %d",
                 vxLogText(serverGetName(server)), ignoreWeights, markedDown, retryNow,
                 clampToInt32(retryIn), serverGetCurrentWeight(server), reachedMax);
    } else {
        VX_STATS("vx_server_group: serverGroupCheckServerStatus: Checking status of %s, "
                 "ignoreWeights %d, markedDown %d, retryNow %d, retryInSec --, wlbAllows %d "
                 "reachedMaxConnectionsLimit %d",
                 vxLogText(serverGetName(server)), ignoreWeights, markedDown, retryNow,
                 serverGetCurrentWeight(server), reachedMax);
    }
    // Tested before the mark-down, so a server at its limit is refused even when its retry is due,
    // and no retrying mark is set for a request that will not go there.
    if (reachedMax != 0) {
        VX_WARN("vx_server_group: serverGroupCheckServerStatus: Server %s has reached maximum "
                "connections and is not selected",
                vxLogText(serverGetName(server)));
        return VX_SERVER_AT_LIMIT;
    }
    // An up server needs weight only for round robin; random and backup selection pass
    // ignoreWeights and accept one at 0 or below.
    if (markedDown == 0 && (wlbAllowsServerToHandle(server) != 0 || ignoreWeights != 0)) {
        return VX_SERVER_USABLE;
    }
    // The weight is not asked for here: a server due for a retry is tried even when its weight is
    // used up, since otherwise it might not get the chance to prove itself alive.
    if (markedDown != 0 && retryNow != 0) {
        VX_DEBUG("vx_server_group: serverGroupCheckServerStatus: Time to retry server %s",
                 vxLogText(serverGetName(server)));
        // Only this request retries it until its outcome is reported.
        serverSetRetryingFor(server, owner);
        return VX_SERVER_USABLE;
    }
    // Also reached when the interval is over but another request holds the retrying mark; the
    // logged time is then 0 or negative.
    if (markedDown != 0) {
        VX_DEBUG("vx_server_group: serverGroupCheckServerStatus: Server %s is marked down; retry "
                 "in %d",
                 vxLogText(serverGetName(server)), clampToInt32(retryIn));
        return VX_SERVER_DOWN;
    }
    VX_DEBUG("vx_server_group: serverGroupCheckServerStatus: Server %s is marked up and not "
             "selected; current weight %d",
             vxLogText(serverGetName(server)), serverGetCurrentWeight(server));
    return VX_SERVER_NO_WEIGHT;
}

// Puts the group's round-robin position on the element with index `start`. A negative index or one
// past the end returns 0 and leaves the position unchanged. The caller holds the group's mutex.
int serverGroupGetServerIterator(ServerGroup *group, int32_t start)
{
    VX_TRACE("vx_server_group: serverGroupGetServerIterator: Getting the round robin iterator "
             "starting point %d",
             start);
    ListElement *element = listGetHeadElement(runtimeList(group));
    for (int32_t i = 0; i < start && element != nullptr; ++i) {
        element = element->next;
    }
    if (element == nullptr || start < 0) {
        return 0;
    }
    group->rrCursor = element;
    return 1;
}

// Walks from the head, so the cost grows with the index. An index outside the run-time list gives
// null.
Server *serverGroupGetServer(ServerGroup *group, int32_t index)
{
    if (index < 0) {
        return nullptr;
    }
    ListElement *element = listGetHeadElement(runtimeList(group));
    for (int32_t i = 0; i < index && element != nullptr; ++i) {
        element = element->next;
    }
    return element != nullptr ? static_cast<Server *>(element->item) : nullptr;
}

// Answers 1 when no run-time server could be picked by weight, which includes an empty list. The
// caller holds the group's mutex.
int weights_need_reset(ServerGroup *group)
{
    ListElement *cursor = nullptr;
    for (Server *s = serverGroupGetFirstRuntimeServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextRuntimeServer(group, &cursor)) {
        VX_DEBUG("vx_server_group: weights_need_reset: %s: %u max, %d cur.",
                 vxLogText(serverGetName(s)), static_cast<unsigned>(serverGetWLBMaxWt(s)),
                 serverGetCurrentWeight(s));
        // All three conditions must hold for one server. Weight left on a server that is down or
        // full does not count, or it would block the refill while the others stand at 0.
        if (serverIsMarkedDown(s) == 0 && serverHasReachedMaxConnections(s) == 0 &&
            serverGetCurrentWeight(s) > 0) {
            return 0;
        }
    }
    VX_DEBUG("vx_server_group: weights_need_reset: Time to reset the weights");
    return 1;
}

// Refills once no available server has weight left. One factor serves all servers, so shares stay
// proportional to the configured weights. With maximum 2 and current −5 the factor is 5 / 2 + 1 =
// 3, and adding 6 brings the server to 1; a server with maximum 3 at 0 gets 9. The caller holds
// the group's mutex.
int assureWeightsValid(ServerGroup *group)
{
    VX_DEBUG("vx_server_group: assureWeightsValid: group %s", vxLogText(group->name));
    if (weights_need_reset(group) == 0) {
        return 1;
    }
    // A server driven below 0 by affinity requests gets enough to come back above 0.
    int64_t factor = 1;
    ListElement *cursor = nullptr;
    for (Server *s = static_cast<Server *>(listGetHead(group->servers, &cursor)); s != nullptr;
         s = static_cast<Server *>(listGetNext(group->servers, &cursor))) {
        int64_t current = serverGetCurrentWeight(s);
        int64_t maximum = serverGetWLBMaxWt(s);
        // A maximum of 0 would divide by zero, and no factor could lift such a server anyway. The
        // values are 64-bit, so negating the smallest 32-bit weight does not overflow.
        if (current < 0 && maximum != 0) {
            factor = std::max(factor, -current / maximum + 1);
        }
    }
    VX_DEBUG("vx_server_group: assureWeightsValid: max multiplication factor %d.",
             clampToInt32(factor));
    // The refill covers the whole server list, not just the run-time list that was checked. It
    // adds to what is there, so an up server held back by its connection limit gathers weight over
    // several refills.
    for (Server *s = static_cast<Server *>(listGetHead(group->servers, &cursor)); s != nullptr;
         s = static_cast<Server *>(listGetNext(group->servers, &cursor))) {
        // Servers that are down gain nothing, so a long outage does not build up a stock of weight
        // that would draw a burst of requests on recovery.
        if (serverIsMarkedDown(s) != 0) {
            continue;
        }
        // 64-bit sum, clamped: a large factor times a large weight must not wrap negative.
        serverSetCurrentWeight(
                s, clampToInt32(serverGetCurrentWeight(s) + factor * serverGetWLBMaxWt(s)));
        VX_DEBUG("vx_server_group: assureWeightsValid: Server %s: %u max, %d cur.",
                 vxLogText(serverGetName(s)), static_cast<unsigned>(serverGetWLBMaxWt(s)),
                 serverGetCurrentWeight(s));
    }
    return 1;
}

void lockedServerGroupUseServer(Server *server, int consumeWeight, int affinityRequest,
                                int ignoreAffinityRequests)
{
    // Affinity requests are free of charge when the group ignores them. When it does not, they can
    // push the weight below 0, because the session ties the request to this server whatever its
    // weight; the clamp stops at the smallest value instead of wrapping to a large positive one.
    if (consumeWeight != 0 && !(affinityRequest != 0 && ignoreAffinityRequests != 0)) {
        serverSetCurrentWeight(
                server, clampToInt32(static_cast<int64_t>(serverGetCurrentWeight(server)) - 1));
    }
    if (affinityRequest != 0) {
        serverCountAffinityRequest(server);
    }
    VX_DEBUG("vx_server_group: lockedServerGroupUseServer: Server %s picked, weight %d.",
             vxLogText(serverGetName(server)), serverGetCurrentWeight(server));
}

// Call it within the same hold of the lock as the status check. If the lock were released in
// between, two requests could both take the last free connection.
void serverGroupIncrementConnectionCount(Server *server)
{
    serverCountConnection(server);
    VX_DEBUG("vx_server_group: serverGroupIncrementConnectionCount: Server %s picked, "
             "pendingConnectionCount %d totalConnectionsCount %ld.",
             vxLogText(serverGetName(server)),
             static_cast<int>(serverGetPendingConnections(server)),
             static_cast<long>(serverGetTotalRequests(server)));
}

// The group keeps one rotation and each request its own position. With servers A, B, C and the
// rotation at A, a new request moves it to B; if B is refused, only the request goes on to C, and
// the next request starts at C. With weights 2 for A and 1 for B, six requests starting at full
// weight give A four and B two.
Server *NewserverGroupNextRoundRobinServer(ServerGroup *group, time_t now, int *status,
                                           Request *request)
{
    int32_t n = runtimeCount(group);
    VX_DEBUG("vx_server_group: NewserverGroupNextRoundRobinServer: Round Robin load balancing");
    VX_DEBUG("vx_server_group: NewserverGroupNextRoundRobinServer: numPrimaryServers is %d", n);
    // Without a request every call is a request of its own.
    ListElement *own = request != nullptr ? requestGetRoundRobinCursor(request) : nullptr;
    // Number of candidates this request has looked at so far, over all of its calls; 0 means the
    // shared rotation has not yet moved for it.
    int32_t choices = request != nullptr ? requestGetRoundRobinCount(request) : 0;
    Server *chosen = nullptr;
    {
        MutexGuard guard(group->lock);
        // Done once before the loop and not inside it, so weights stay fixed during the round
        // except for the one unit the pick consumes.
        assureWeightsValid(group);
        // One full round at most. With an empty run-time list the loop does not run, so `own` is
        // not dereferenced while null, and `*status` keeps what the caller put there.
        for (int32_t attempt = 0; attempt < n; ++attempt) {
            advanceSafetySeed(1);
            VX_DEBUG("vx_server_group: NewserverGroupNextRoundRobinServer: New attempts %d "
                     "numberservers %d",
                     attempt, n);
            // The first start is drawn at random, so that separate processes do not all send their
            // first requests to the same server.
            if (group->rrCursor == nullptr) {
                VX_TRACE("vx_server_group: NewserverGroupNextRoundRobinServer: Initializing "
                         "Round Robin Iterator");
                serverGroupGetServerIterator(group, static_cast<int32_t>(getRandom(n, now)));
            }
            if (choices == 0 || own == nullptr) {
                // The request's first choice moves the group's rotation, once per request.
                group->rrCursor = nextWrapped(group, group->rrCursor);
                own = group->rrCursor;
            } else {
                own = nextWrapped(group, own);
            }
            ++choices;
            auto *candidate = static_cast<Server *>(own->item);
            *status = serverGroupCheckServerStatus(candidate, group->retryInterval, now,
                                                   /*ignoreWeights=*/0, request);
            if (*status == VX_SERVER_USABLE) {
                lockedServerGroupUseServer(candidate, /*consumeWeight=*/1, /*affinityRequest=*/0,
                                           group->ignoreAffinityRequests);
                // Check, weight and connection count all happen under the one guard, so the next
                // thread sees this pick before it makes its own.
                serverGroupIncrementConnectionCount(candidate);
                chosen = candidate;
                break;
            }
        }
    }
    // Stored on failure as well, so that a retry of the same request goes on behind the last
    // candidate instead of asking it again first. The data belongs to the request, so the group's
    // lock is not needed.
    if (request != nullptr) {
        requestSetRoundRobinCursor(request, own);
        requestSetRoundRobinCount(request, choices);
    }
    if (chosen != nullptr) {
        VX_DEBUG("vx_server_group: NewserverGroupNextRoundRobinServer: use server %s",
                 vxLogText(serverGetName(chosen)));
    } else {
        VX_ERROR("vx_server_group: NewserverGroupNextRoundRobinServer: Failed to find a server in "
                 "group %s; all could be down or have reached the maximum connections limit",
                 vxLogText(group->name));
    }
    return chosen;
}

// Draws servers without regard to weight and without consuming any. A refused server is struck off
// for the rest of this call, so none is checked twice. `owner` is recorded should the pick turn
// out to be a retry.
Server *serverGroupNextRandomServer(ServerGroup *group, time_t now, int *status, const void *owner)
{
    VX_DEBUG("vx_server_group: serverGroupNextRandomServer: Random load balancing");
    int32_t n = runtimeCount(group);
    Server *chosen = nullptr;
    if (n > 0) {
        // One byte for each run-time index, zeroed; 1 means refused during this call. Failed
        // memory ends the search with null, and NewserverGroupSelectServer then still tries the
        // backups.
        VxMalloced<char> tried(static_cast<char *>(calloc(static_cast<size_t>(n), 1)));
        if (!tried) {
            VX_ERROR("vx_server_group: serverGroupNextRandomServer:unable to allocate space for "
                     "serverList");
            return nullptr;
        }
        int32_t remaining = n;
        int64_t maxTries = 15 * static_cast<int64_t>(group->numServers);
        for (int64_t tries = 0; tries < maxTries && chosen == nullptr; ++tries) {
            auto index = static_cast<int32_t>(getRandom(n, now));
            VX_DEBUG("vx_server_group: serverGroupNextRandomServer:Random disposition selected "
                     "%d",
                     index);
            // A refused index is replaced by the next untried one, wrapping at the end: of 4
            // servers, index 2 leads to 3, then 0, then 1. This way a draw is not wasted on a
            // server already known to be unavailable.
            if (tried.get()[index] != 0) {
                int32_t next = -1;
                for (int32_t step = 1; step < n; ++step) {
                    int32_t probe = (index + step) % n;
                    if (tried.get()[probe] == 0) {
                        next = probe;
                        break;
                    }
                }
                if (next < 0) {
                    continue;
                }
                index = next;
            }
            // The run-time list does not change once read; only the check needs the lock.
            Server *candidate = serverGroupGetServer(group, index);
            if (candidate == nullptr) {
                break;
            }
            {
                MutexGuard guard(group->lock);
                *status = serverGroupCheckServerStatus(candidate, group->retryInterval, now,
                                                       /*ignoreWeights=*/1, owner);
                if (*status == VX_SERVER_USABLE) {
                    serverGroupIncrementConnectionCount(candidate);
                    chosen = candidate;
                }
            }
            // With the last index struck off every server has been refused, so further draws are
            // pointless.
            if (chosen == nullptr) {
                tried.get()[index] = 1;
                if (--remaining == 0) {
                    break;
                }
            }
        }
    }
    if (chosen != nullptr) {
        VX_DETAIL("vx_server_group: serverGroupNextRandomServer: use server %s",
                  vxLogText(serverGetName(chosen)));
        return chosen;
    }
    VX_ERROR("vx_server_group: serverGroupNextRandomServer: Failed to find a server; all could "
             "be down or have reached the maximum connections limit");
    return nullptr;
}

// Starts at the head on each call, so the first backup in the configuration takes the load until
// it is unusable; there is no rotation. Unlike the two choosers above it takes no lock, so the
// caller must hold the group's mutex.
Server *serverGroupGetNextUpBackupServer(ServerGroup *group, time_t now, int *status,
                                         const void *owner)
{
    VX_TRACE("vx_server_group: serverGroupGetNextUpBackupServer: Getting the next up backup "
             "server");
    ListElement *cursor = nullptr;
    for (auto *s = static_cast<Server *>(listGetHead(group->backupServers, &cursor)); s != nullptr;
         s = static_cast<Server *>(listGetNext(group->backupServers, &cursor))) {
        *status = serverGroupCheckServerStatus(s, group->retryInterval, now,
                                               /*ignoreWeights=*/1, owner);
        if (*status == VX_SERVER_USABLE) {
            serverGroupIncrementConnectionCount(s);
            return s;
        }
    }
    VX_DEBUG("vx_server_group: serverGroupGetNextUpBackupServer: No backup servers is selected");
    return nullptr;
}

// A null result means no server could be chosen. `*status` then tells about the last server
// checked, so callers test the pointer and use the status only for the reason.
Server *NewserverGroupSelectServer(ServerGroup *group, time_t now, int *status, Request *request)
{
    if (group->unusable != 0) {
        // The escaped copy of the name is built only when the message will be written.
        if (vxLogEnabled(LOG_ERROR)) {
            LogEscaped name(group->name);
            VX_ERROR("vx_server_group: NewserverGroupSelectServer: Server group %s has no usable "
                     "server",
                     name.text);
        }
        *status = VX_SERVER_DOWN;
        return nullptr;
    }
    *status = VX_SERVER_USABLE;
    Server *server = nullptr;
    // An unknown scheme chooses nothing here and goes straight to the backups.
    switch (group->loadBalance) {
    case VX_LB_ROUND_ROBIN:
        server = NewserverGroupNextRoundRobinServer(group, now, status, request);
        break;
    case VX_LB_RANDOM:
        server = serverGroupNextRandomServer(group, now, status, request);
        break;
    default:
        break;
    }
    // The primary search has released the lock by now, so it is taken again for the backups. Their
    // check overwrites the status left by the primaries.
    if (server == nullptr && group->backupServers != nullptr) {
        MutexGuard guard(group->lock);
        server = serverGroupGetNextUpBackupServer(group, now, status, request);
    }
    return server;
}

// Counts over the run-time list, so backups are left out when a primary list is set. The number is
// a snapshot: once the lock is released, another request may mark a server up or down.
int serverGroupGetNumberOfMarkedUpServers(ServerGroup *group)
{
    int count = 0;
    {
        MutexGuard guard(group->lock);
        ListElement *cursor = nullptr;
        List *list = runtimeList(group);
        for (auto *s = static_cast<Server *>(listGetHead(list, &cursor)); s != nullptr;
             s = static_cast<Server *>(listGetNext(list, &cursor))) {
            if (serverIsMarkedDown(s) == 0) {
                ++count;
            }
        }
    }
    VX_DEBUG("vx_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up "
             "servers: %d",
             count);
    return count;
}

// ---- Weight normalisation ----

uint32_t gcd(uint32_t a, uint32_t b)
{
    return std::gcd(a, b);
}

uint32_t gcdReduce(const uint32_t *values, int32_t count)
{
    // Zero weights take no part (gcd(r, 0) is r): they stay 0 whatever the divisor.
    uint32_t result = 0;
    // Starting from 0 works because gcd(0, x) is x. For 4, 6, 0 the result goes 4, 2, 2.
    for (int32_t i = 0; i < count; ++i) {
        result = std::gcd(result, values[i]);
    }
    // With no values or only zeros the loop leaves 0; returning 1 keeps the caller's division
    // valid and the weights as they are.
    return result == 0 ? 1 : result;
}

// Divides the configured weights by their greatest common divisor: 20, 40, 60 become 1, 2, 3.
// Shares stay the same, but refills come sooner and servers alternate in shorter runs. Run it
// after the last server was added.
int normalizeServerGroupWeights(ServerGroup *group)
{
    // Weights of 0 are never replenished: such a group fails every round-robin request.
    if (group->loadBalance == VX_LB_ROUND_ROBIN && group->numServers > 0) {
        bool anyWeight = false;
        ListElement *cursor = nullptr;
        for (auto *s = static_cast<Server *>(listGetHead(group->servers, &cursor)); s != nullptr;
             s = static_cast<Server *>(listGetNext(group->servers, &cursor))) {
            anyWeight = anyWeight || serverGetWLBMaxWt(s) > 0;
        }
        if (!anyWeight) {
            VX_WARN("%s: normalizeServerGroupWeights: Every server of %s has a load balance weight "
                    "of 0; round robin will choose none of them",
                    "vx_config_parser", vxLogText(group->name));
        }
    }
    // A single server has no share to compare with, so its weight is left alone.
    if (group->numServers < 2) {
        return 1;
    }
    VxMalloced<uint32_t> weights(static_cast<uint32_t *>(
            calloc(static_cast<size_t>(group->numServers), sizeof(uint32_t))));
    // Unreduced weights give the same shares, so failed memory is logged and still counts as
    // success.
    if (!weights) {
        VX_ERROR("%s: normalizeServerGroupWeights: Alloc failure.", "vx_config_parser");
        return 1;
    }
    int32_t count = 0;
    ListElement *cursor = nullptr;
    // The second condition keeps the writes inside the array should the list be longer than the
    // count.
    for (auto *s = static_cast<Server *>(listGetHead(group->servers, &cursor));
         s != nullptr && count < group->numServers;
         s = static_cast<Server *>(listGetNext(group->servers, &cursor))) {
        weights.get()[count++] = static_cast<uint32_t>(serverGetWLBMaxWt(s));
    }
    uint32_t divisor = gcdReduce(weights.get(), count);
    // The divisor divides each weight exactly, so nothing is lost to rounding and no positive
    // weight drops to 0. The casts are fine because stored weights are not negative.
    for (auto *s = static_cast<Server *>(listGetHead(group->servers, &cursor)); s != nullptr;
         s = static_cast<Server *>(listGetNext(group->servers, &cursor))) {
        serverSetWLBMaxWt(
                s, static_cast<int32_t>(static_cast<uint32_t>(serverGetWLBMaxWt(s)) / divisor));
    }
    VX_DEBUG("%s: normalizeServerGroupWeights: Weights for %s reduced by %d.", "vx_config_parser",
             vxLogText(group->name), static_cast<int>(divisor));
    return 1;
}

// Goes by the whole server list and not by the primary list. Call it once all servers are in: the
// flag is not taken back here if a second server joins later.
int ensureLoneServerFailover(ServerGroup *group)
{
    // A group's only server is never marked down: there is nowhere else to go.
    if (group->numServers == 1) {
        ListElement *cursor = nullptr;
        auto *only = static_cast<Server *>(listGetHead(group->servers, &cursor));
        if (only != nullptr) {
            serverAlwaysUp(only, 1);
        }
    }
    return 1;
}
