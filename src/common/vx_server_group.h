// A cluster of application servers: its configured settings, its servers, primary and backup
// lists, and server selection (weighted round robin, random, backup servers).
//
// Locking: the group's mutex (serverGroupGetMutex) guards every run-time field of the group
// and of its servers. Selection takes it itself; functions marked "Caller holds the group's
// mutex." expect it held. No other lock is taken while it is held, except the log's.
#ifndef VX_SERVER_GROUP_H
#define VX_SERVER_GROUP_H

#include <cstdint>
#include <ctime>

struct List;
struct ListElement;
struct Mutex;
struct Request;
struct Server;
struct ServerGroup;

// Load-balance schemes.
enum : int32_t {
    VX_LB_ROUND_ROBIN = 1,
    VX_LB_RANDOM = 2,
};

// Status of a server for selection (serverGroupCheckServerStatus).
enum : int {
    VX_SERVER_USABLE = 0,
    VX_SERVER_DOWN = 1,      // marked down, not yet due for a retry
    VX_SERVER_NO_WEIGHT = 2, // marked up, current weight used up
    VX_SERVER_AT_LIMIT = 3,  // maximum connections reached
};

// New group with its defaults, its mutex and an empty server list; none when memory is short.
[[nodiscard]] ServerGroup *serverGroupCreate();
// Releases the name, the mutex, the primary and backup lists, the servers, the cluster
// address server and the group; none is accepted. Always 1.
int serverGroupDestroy(ServerGroup *group);

int serverGroupSetName(ServerGroup *group, const char *name); // copy; 0 when it fails
int serverGroupSetRetryInterval(ServerGroup *group, int32_t seconds);
int serverGroupSetRemoveSpecialHeaders(ServerGroup *group, int32_t flag);
int serverGroupSetIgnoreAffinityRequests(ServerGroup *group, int32_t flag);
int serverGroupSetFailoverToNext(ServerGroup *group, int32_t flag);
int serverGroupSetLoadBalance(ServerGroup *group, int32_t scheme);
// Bytes, stored as given: 0 buffers nothing (a request with a body is never sent twice);
// negative buffers a counted body whole and a chunked one not at all.
int serverGroupSetPostBufferSize(ServerGroup *group, int32_t bytes);
// Kilobytes; a positive value is stored as bytes, at most INT32_MAX; 0 or less unchanged
// (−1 = no limit).
int serverGroupSetPostSizeLimit(ServerGroup *group, int32_t kilobytes);
int serverGroupSetDWLMTable(ServerGroup *group, int32_t flag);
int serverGroupSetServerIOTimeoutRetry(ServerGroup *group, int32_t count);
int serverGroupSetBusyDown(ServerGroup *group, int32_t flag);
int serverGroupSetUseAlternateCloneSeparator(ServerGroup *group, int32_t flag);
// 1: no server of the group can be used (the file gave none with a usable transport); the
// group then yields no server, as when all its servers are down. Always 1.
int serverGroupSetUnusable(ServerGroup *group, int32_t flag);

// The group owns `server` from now on. Always 1.
int serverGroupAddServer(ServerGroup *group, Server *server);
// The group owns `server`; a previous cluster address server is destroyed. Always 1.
int serverGroupSetClusterAddrServer(ServerGroup *group, Server *server);

// Primary and backup lists. While the file is read, a list holds server names (owned
// strings) in the order of the file: the head is the name the file gives first. After the
// file has been read, the parser replaces it by a list of references to servers of this
// group, in the same order, which must have no destroy function (the server list owns the
// servers). Setting a list destroys the previous one and counts the new one's items.
int serverGroupSetPrimaryServerList(ServerGroup *group, List *list);
int serverGroupSetBackupServerList(ServerGroup *group, List *list);
// Appends a copy of `name` at the tail of the name list; 0 without a list or when the copy
// fails.
int serverGroupAddPrimaryServerName(ServerGroup *group, const char *name);
int serverGroupAddBackupServerName(ServerGroup *group, const char *name);
// The lists as they are (names while reading, servers afterwards); none without list.
List *serverGroupGetPrimaryServerList(ServerGroup *group);
List *serverGroupGetBackupServerList(ServerGroup *group);

const char *serverGroupGetName(const ServerGroup *group);
int32_t serverGroupGetRetryInterval(const ServerGroup *group);
int32_t serverGroupRemoveSpecialHeaders(const ServerGroup *group);
int32_t serverGroupGetLoadBalance(const ServerGroup *group);
int32_t serverGroupIgnoreAffinityRequests(const ServerGroup *group);
int32_t serverGroupGetFailoverToNext(const ServerGroup *group);
int32_t serverGroupGetPostSizeLimit(const ServerGroup *group);
int32_t serverGroupGetPostBufferSize(const ServerGroup *group);
int32_t serverGroupGetDWLMTable(const ServerGroup *group);
int32_t serverGroupGetBusyDown(const ServerGroup *group);
int32_t serverGroupGetUnusable(const ServerGroup *group);
int32_t serverGroupGetServerIOTimeoutRetry(const ServerGroup *group);
int32_t serverGroupUsesAlternateCloneSeparator(const ServerGroup *group);
Server *serverGroupGetClusterAddrServer(const ServerGroup *group);
int32_t serverGroupHasSessionAffinity(const ServerGroup *group);
int32_t serverGroupGetNumServers(const ServerGroup *group);
int32_t serverGroupGetNumPrimaryServers(const ServerGroup *group);
int32_t serverGroupGetNumBackupServers(const ServerGroup *group);
// The lock of the group's run-time state.
Mutex *serverGroupGetMutex(ServerGroup *group);

// Partition table (vx_dwlm.h works with it). Caller holds the group's mutex for each.
// The PcPair list and the stored version; none while no table is held.
List *serverGroupGetPartitionList(const ServerGroup *group);
const char *serverGroupGetDWLMVersion(const ServerGroup *group);
// The group owns `list` (destroy function pcPairDestroy) and `version` (malloc'd) from now on;
// the previous ones are handed back in *oldList and *oldVersion for the caller to release
// after it has let go of the mutex.
void serverGroupSetPartitionTable(ServerGroup *group, List *list, char *version, List **oldList,
                                  char **oldVersion);
// The group's fetch gate: a request fetching a table now, and the time before which no new
// fetch starts (serverCurrentTime clock).
int32_t serverGroupGetDWLMFetching(const ServerGroup *group);
void serverGroupSetDWLMFetching(ServerGroup *group, int32_t flag);
time_t serverGroupGetDWLMFetchAfter(const ServerGroup *group);
void serverGroupSetDWLMFetchAfter(ServerGroup *group, time_t when);

// All servers, newest first.
Server *serverGroupGetFirstServer(ServerGroup *group, ListElement **cursor);
Server *serverGroupGetNextServer(ServerGroup *group, ListElement **cursor);
// The resolved primary (backup) servers in configured order; none without list.
Server *serverGroupGetFirstPrimaryServer(ServerGroup *group, ListElement **cursor);
Server *serverGroupGetNextPrimaryServer(ServerGroup *group, ListElement **cursor);
Server *serverGroupGetFirstBackupServer(ServerGroup *group, ListElement **cursor);
Server *serverGroupGetNextBackupServer(ServerGroup *group, ListElement **cursor);
// The run-time servers: the primary servers when the group has a primary list, else all.
Server *serverGroupGetFirstRuntimeServer(ServerGroup *group, ListElement **cursor);
Server *serverGroupGetNextRuntimeServer(ServerGroup *group, ListElement **cursor);

// "Round Robin" for 1, "Random" for 2, "Unknown" otherwise.
const char *getLoadSchemeString(int32_t scheme);

// ---- Selection (the group's run-time state) ----

// Chooses a server for one attempt of `request` (round-robin position and retries are kept
// in it; may be none for random selection) at `now`, the request time: the configured scheme
// over the run-time servers, then the backup servers in configured order. The chosen server
// has one pending connection counted, which one counted report must give back. None when no
// server can take the request; *status is then the status of the last server examined (for
// an unusable group, VX_SERVER_DOWN).
Server *NewserverGroupSelectServer(ServerGroup *group, time_t now, int *status, Request *request);
// Weighted round robin. The group's rotation moves one place per request; a request's
// further candidates (and retries) walk on from its own position. A candidate needs weight
// left; when no usable server has any, every marked-up server gets its maximum again. With
// servers A, B, C of weights 2, 1, 1 and the rotation on A, requests get
//     B C A A | C A B A | A B C A
// (request 4 lands on B, finds B and C used up and walks on to A). Takes the group's mutex.
Server *NewserverGroupNextRoundRobinServer(ServerGroup *group, time_t now, int *status,
                                           Request *request);
// Random choice among the run-time servers, weights ignored; none at once without servers.
// Takes the group's mutex around each check. `owner` (a request or none) is recorded with a
// retrying mark the choice sets.
Server *serverGroupNextRandomServer(ServerGroup *group, time_t now, int *status,
                                    const void *owner = nullptr);
// The first usable backup server in configured order, weights ignored. Caller holds the
// group's mutex.
Server *serverGroupGetNextUpBackupServer(ServerGroup *group, time_t now, int *status,
                                         const void *owner = nullptr);

// Status of `server` now (VX_SERVER_*), on the clock of serverCurrentTime: the request time
// is not what a retry interval is measured against. A marked-down server due for a retry is
// usable and gets the retrying mark, on behalf of `owner` when given. Caller holds the
// group's mutex.
int serverGroupCheckServerStatus(Server *server, int32_t retryInterval, time_t requestTime,
                                 int ignoreWeights, const void *owner = nullptr);

// Places the group's round-robin cursor on the run-time server with index `start`; 1, or 0
// when the list is shorter. Caller holds the group's mutex.
int serverGroupGetServerIterator(ServerGroup *group, int32_t start);
// The run-time server with that index, or none.
Server *serverGroupGetServer(ServerGroup *group, int32_t index);

// Replenishes the current weights when no run-time server can take a weighted choice.
// Caller holds the group's mutex.
int assureWeightsValid(ServerGroup *group);
// 1 when no run-time server is marked up, below its connection limit and of weight above 0.
// Caller holds the group's mutex.
int weights_need_reset(ServerGroup *group);
// Charges a chosen server: one unit of weight unless it is an affinity request the group
// ignores; an affinity request is counted. Caller holds the group's mutex.
void lockedServerGroupUseServer(Server *server, int consumeWeight, int affinityRequest,
                                int ignoreAffinityRequests);
// One more pending connection and request. Caller holds the group's mutex.
void serverGroupIncrementConnectionCount(Server *server);

// Run-time servers not marked down; takes the group's mutex.
int serverGroupGetNumberOfMarkedUpServers(ServerGroup *group);

// Run once a group has been read from the file, in this order: normalisation, then the lone-
// server rule. Weights are divided by their greatest common divisor (groups of two or more).
int normalizeServerGroupWeights(ServerGroup *group);
// A group with exactly one server marks it always up. Always 1.
int ensureLoneServerFailover(ServerGroup *group);
// Greatest common divisor (std::gcd); gcd(0, b) = b.
uint32_t gcd(uint32_t a, uint32_t b);
// Greatest common divisor of the non-zero values; 1 when there are none.
uint32_t gcdReduce(const uint32_t *values, int32_t count);

// A number in 0..range−1 (0 for a range of 0 or less, leaving SafetySeed unchanged). Callers
// pass the request time as `extra`.
uint32_t getRandom(int32_t range, time_t extra);
// The shared seed, 0..99999; tests set it to make a run reproducible.
uint32_t getSafetySeed();
void setSafetySeedForTest(uint32_t seed);

// ---- Session affinity (vx_server_group_clone.cpp) ----
// A usable server below is one for which serverGroupCheckServerStatus with weights ignored
// gives VX_SERVER_USABLE (which may set its retrying mark on behalf of `owner`).

// The server for a session whose clone IDs are `cloneIDs` (texts, in order; the caller owns
// the list and releases it, this only reads it), at `now`. Takes the group's mutex. A server
// returned has one pending connection counted. *failover is 1 when the request goes (or is
// left to go) to a server other than the one its session names, else 0; *status is the last
// status examined. None when affinity does not decide: normal selection follows.
Server *serverGroupFindClone(ServerGroup *group, List *cloneIDs, time_t now, int *status,
                             int *failover, const void *owner = nullptr);
// From the primary server after *cursor (the first when none), at most `count` primary
// servers in turn, wrapping round: the first usable one, with *cursor on it. None otherwise.
// Caller holds the group's mutex.
Server *serverGroupGetNextUpPrimaryServer(ServerGroup *group, ListElement **cursor, time_t now,
                                          int *status, int count, const void *owner = nullptr);
// `steps` primary servers on from *cursor (wrapping), then at most `count` of them one at a
// time: the first usable one, with *cursor on it. None otherwise. Caller holds the group's
// mutex.
Server *serverGroupGetRandomUpPrimaryServer(ServerGroup *group, ListElement **cursor, time_t now,
                                            int *status, int steps, int count,
                                            const void *owner = nullptr);
// Charges an affinity choice: round robin consumes weight (unless the group ignores affinity
// requests) after making sure weights are valid; other schemes consume none; the affinity
// counter always rises. Takes the group's mutex.
void serverGroupDecrementAffinityServer(ServerGroup *group, Server *server);

#endif
