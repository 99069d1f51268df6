// One application server of a cluster: its configured data, its transports and the run-time
// state that selection and failover keep for it.
//
// Run-time state (weights, mark-down, retrying mark, use counts) belongs to the server's
// group: every function below marked "Caller holds the group's mutex." reads or changes it
// and must be called with serverGroupGetMutex() of the server's group held.
#ifndef VX_SERVER_H
#define VX_SERVER_H

#include <cstdint>
#include <ctime>

struct List;
struct ListElement;
struct RequestInfo;
struct Server;
struct Transport;

// New server with its defaults (I/O time-out 900 s, weight 1) and two empty transport lists;
// none when memory is short.
[[nodiscard]] Server *serverCreate();
// Releases name, clone ID, both transport lists with their transports, and the server; none
// is accepted. Always 1.
int serverDestroy(Server *server);

// Copies; 0 when the copy cannot be made.
int serverSetName(Server *server, const char *name);
int serverSetCloneID(Server *server, const char *cloneID);
int serverSetWaitForContinue(Server *server, int32_t flag);
int serverSetUseExtendedHandshake(Server *server, int32_t flag);
int serverSetConnectTimeout(Server *server, int64_t seconds);
// Stores the absolute value; a negative value also sets the marks-down-on-time-out flag.
int serverSetServerIOTimeout(Server *server, int64_t seconds);
// Seconds of the server I/O time-out for this request: the absolute value of the request's
// override when it carries one (at most INT32_MAX), else the server's. `info` may be none.
int64_t serverGetServerIOTimeout(const Server *server, const RequestInfo *info);
// Whether a time-out marks the server down for this request: with an override, 1 when the
// override is negative; without, the server's flag.
int serverGetServerIOTimeoutDown(const Server *server, const RequestInfo *info);

const char *serverGetName(const Server *server);
const char *serverGetCloneID(const Server *server);
int32_t serverGetWaitForContinue(const Server *server);
int32_t serverGetUseExtendedHandshake(const Server *server);
int64_t serverGetConnectTimeout(const Server *server);
int32_t serverGetTransportCount(const Server *server);
int32_t serverGetSSLTransportCount(const Server *server);
Transport *serverGetFirstTransport(Server *server, ListElement **cursor);
Transport *serverGetNextTransport(Server *server, ListElement **cursor);
Transport *serverGetFirstSSLTransport(Server *server, ListElement **cursor);
Transport *serverGetNextSSLTransport(Server *server, ListElement **cursor);

// The server takes `transport` in every case: it is either kept (added to the head of the
// plain or the secure list) or destroyed. Returns 0 when its address cannot be resolved
// (the caller drops the server) or its protocol is neither "HTTP" nor "HTTPS" (any letter
// case); 1 otherwise, also when an HTTPS transport had to be left out because its security
// could not be set up. A transport without protocol is plain HTTP, with a warning. The
// remaining arguments are the configuration's security settings for HTTPS.
int serverAddTransport(Server *server, Transport *transport, List *securityEnvironments,
                       int32_t consolidate, const char *pkcsDriver, const char *pkcsPassword,
                       int32_t strictSecurity, int32_t autoSecurity,
                       int32_t strictCertificateValidation);

// ---- Run-time state (selection and failover) ----

// The clock of mark-down and retry decisions, in seconds since the epoch. Both sides read
// the same clock, so a retry interval is measured from the moment the server was marked
// down, whatever time a request arrived.
time_t serverCurrentTime();
// Replaces that clock, so tests can step through retry intervals; none restores the
// system's. Set it before the threads that select servers start.
using ServerClockFunc = time_t (*)();
void serverSetClockForTest(ServerClockFunc clock);

// Seconds since the epoch when the server was marked down; 0 while marked up.
int64_t serverGetFailedAt(const Server *server);
// 1 when marked down. Caller holds the group's mutex.
int serverIsMarkedDown(const Server *server);
// 1 when the server is marked down, no request is retrying it and `retryInterval` seconds
// have passed since it failed. Caller holds the group's mutex.
int serverRetryNow(const Server *server, int32_t retryInterval, time_t now);
// Sets or clears the retrying mark, whoever set it. Caller holds the group's mutex.
int serverSetRetrying(Server *server, int32_t flag);
// Sets the retrying mark on behalf of `owner` (a request). Caller holds the group's mutex.
void serverSetRetryingFor(Server *server, const void *owner);
// Clears the retrying mark when `owner` set it; 1 when cleared. A mark that another
// request has set since is left alone. Caller holds the group's mutex.
int serverClearRetryingFor(Server *server, const void *owner);
int serverIsRetrying(const Server *server);

// 1 when a maximum is set (above 0) and the pending connections have reached it.
// Caller holds the group's mutex.
int serverHasReachedMaxConnections(const Server *server);
int serverSetMaxConnectionsCount(Server *server, int32_t count);
int32_t serverGetMaxConnectionsCount(const Server *server);

// An always-up server ignores every request to mark it down (a group's only server).
int serverAlwaysUp(Server *server, int32_t flag);
int32_t serverIsAlwaysUp(const Server *server);

// Configured weight; a negative value is stored as 0. The getter answers 1 for none.
int serverSetWLBMaxWt(Server *server, int32_t weight);
int32_t serverGetWLBMaxWt(const Server *server);
// Current (consumable) weight. Caller holds the group's mutex.
int32_t serverGetCurrentWeight(const Server *server);
void serverSetCurrentWeight(Server *server, int32_t weight);
// 1 when the current weight is above 0. Caller holds the group's mutex.
int wlbAllowsServerToHandle(const Server *server);

// Counters. Caller holds the group's mutex for every change.
uint32_t serverGetPendingConnections(const Server *server);
int64_t serverGetTotalRequests(const Server *server);
int64_t serverGetFailedRequests(const Server *server);
int64_t serverGetAffinityRequests(const Server *server);
// One more pending connection and one more request.
void serverCountConnection(Server *server);
// Gives back a pending connection whose attempt never reported; never below 0.
void serverReleaseConnection(Server *server);
void serverCountAffinityRequest(Server *server);

// Bookkeeping after an attempt with result code `result` (vx_result.h). A failure counts as
// failed and, when the attempt was counted (`notCounted` 0), takes the request back from the
// total. Codes that mark down mark the server down (unless it is always up); any other code
// marks it up. The retrying mark is cleared; a counted attempt gives back its pending
// connection (never below 0). Always 1. Caller holds the group's mutex.
int serverSetFailoverStatus(Server *server, int result, int notCounted);
// The same mark-down and mark-up rule and clearing of the retrying mark, without touching any
// counter: for a failure noticed after the response started. Caller holds the group's mutex.
int serverSetFailoverStatusJustMarkDown(Server *server, int result);
// A busy (503) answer proved the server alive: marked up, no retrying mark, full weight.
// Caller holds the group's mutex.
void serverMarkAvailable(Server *server);

#endif
