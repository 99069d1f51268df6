// Request metrics: the settings of one configuration with their filters, the start and stop
// of a measured request, the correlator text and the trace record, and the identity of this
// process (machine address, process id, process start, request counter).
//
// The settings are written while their configuration is parsed and only read afterwards; the
// per-request functions run on many request threads at once. The request counter is the one
// value they share, changed only under reqMetricsMutex.
#ifndef VX_REQMETRICS_H
#define VX_REQMETRICS_H

#include <cstdint>

struct MPool;
struct Mutex;
struct ReqMetrics;
struct ReqMetricsCorrelator;
struct ReqMetricsDetail;
struct ReqMetricsFilterConfig;
struct ReqMetricsFilterValue;
struct RequestInfo;

// Guards the request counter. Created (and re-created) by plug-in initialisation while no
// request runs; until then a private fallback mutex serves, so the counter is always locked.
extern Mutex *reqMetricsMutex;

// ---- Settings (called by the configuration parser with the attribute texts as read) ----

// New settings: version 1, this machine's address, trace level 0, metrics and ARM off, log
// on, no filter sets. Also fixes the process start time (once per process tree), records
// this process as the one that created the current settings, and makes the three marker
// correlators if they do not exist yet. None when memory is short (logged).
[[nodiscard]] ReqMetrics *reqMetricsCreate();
// Releases the address, both filter sets and the record; none is accepted. Always 1.
int reqMetricsDestroy(ReqMetrics *rm);

// The flag becomes 1 for "true" (case ignored), else 0. 1, or 0 when either argument is none.
int reqMetricsSetRmEnabled(ReqMetrics *rm, const char *text);
int reqMetricsSetLogEnabled(ReqMetrics *rm, const char *text);
// "true" (case ignored) asks for ARM reporting, any other text switches it off; ARM is on
// only once reqMetricsLoadArm loaded the agent. 1, or 0 when either argument is none.
int reqMetricsSetArmEnabled(ReqMetrics *rm, const char *text);
// Loads the ARM agent when the settings ask for it (loadArmLibrary): the ARM flag becomes 1
// when it loaded whole, else 0. The parser calls it once the whole file was read and its log
// is current, so that the loader's lines reach that log. The flag; 0 for none.
int reqMetricsLoadArm(ReqMetrics *rm);
// "NONE"/"0", "HOPS"/"1", "PERF_DEBUG"/"2", "DEBUG"/"3" (case ignored) set level 0..3; any
// other text leaves the level as it was. 1, or 0 when either argument is none.
int reqMetricsSetTraceLevel(ReqMetrics *rm, const char *text);

// An empty filter set (disabled, no type, no values); none when memory is short.
[[nodiscard]] ReqMetricsFilterConfig *reqMetricsFilterConfigCreate();
// Replaces the type with a copy of `text` ("URI" or "SOURCE_IP" make the set usable).
// 1, or 0 when either argument is none or the copy cannot be made.
int reqMetricsSetFiltersType(ReqMetricsFilterConfig *fconfig, const char *text);
// enable becomes 1 for "true" (case ignored), else 0. 1, or 0 (logged) when either is none.
int reqMetricsSetFiltersEnable(ReqMetricsFilterConfig *fconfig, const char *text);
// A value record that takes over `value` (a heap text: malloc/strdup), not yet in a set;
// none when memory is short (the caller still owns `value` then).
[[nodiscard]] ReqMetricsFilterValue *reqMetricsFilterValueCreate(char *value, int enable);
// Puts a new value record at the head of the set's chain; on 1 the set owns `value` (a heap
// text: malloc/strdup). 0 when the set or the value is none or memory is short: the caller
// still owns and frees `value` then.
int reqMetricsAddFilterValue(ReqMetricsFilterConfig *fconfig, char *value, int enable);
// Hands a filter set to the settings, which own it from then on whatever the outcome: a set
// of type "URI" or "SOURCE_IP" (case ignored) becomes the URI or the source-address filters,
// destroying the set it replaces; a set of any other type, or with none, is destroyed
// unattached. 1; 0 when either argument is none (the caller still owns the set then).
int reqMetricsAddFilterConfig(ReqMetrics *rm, ReqMetricsFilterConfig *fconfig);
// Writes the settings and filters to the log at trace level; nothing below trace.
void reqMetricsPrintConfig(const ReqMetrics *rm);
// Release a set (type, values, record) or a chain of values from `value` on; none is
// accepted. Always 1.
int reqMetricsFilterConfigDestroy(ReqMetricsFilterConfig *fconfig);
int reqMetricsFilterValueDestroy(ReqMetricsFilterValue *value);

// ---- Queries (a none argument answers 0 or none) ----

int reqMetricsIsRmEnabled(const ReqMetrics *rm);
int reqMetricsIsArmEnabled(const ReqMetrics *rm);
int reqMetricsGetTraceLevel(const ReqMetrics *rm);
// 1 when log is on and the trace level is above 0.
int reqMetricsIsLogEnabled(const ReqMetrics *rm);
// 1 when the trace level is above 0.
int reqMetricsIsTraceEnabled(const ReqMetrics *rm);
// This machine's numeric address, none when none was found. Borrowed.
const char *reqMetricsGetIP(const ReqMetrics *rm);
// The URI filters for exactly "URI", the source-address filters for exactly "SOURCE_IP"
// (case-sensitive here); none otherwise or when that set is absent.
ReqMetricsFilterConfig *reqMetricsGetFilters(const ReqMetrics *rm, const char *type);
const char *reqMetricsFilterConfigGetType(const ReqMetricsFilterConfig *fconfig);
int reqMetricsFilterConfigIsEnable(const ReqMetricsFilterConfig *fconfig);
// The chain of values, newest first; walk it with reqMetricsFilterValueGetNext.
ReqMetricsFilterValue *reqMetricsFilterConfigGetFirstValue(const ReqMetricsFilterConfig *fc);
ReqMetricsFilterValue *reqMetricsFilterValueGetNext(const ReqMetricsFilterValue *value);
const char *reqMetricsFilterValueGetValue(const ReqMetricsFilterValue *value);
int reqMetricsFilterValueIsEnable(const ReqMetricsFilterValue *value);

// ---- Per request ----

// 1 when the request passes the filters: with no enabled set every request passes; with one,
// an enabled value of that set must match (the source address for "SOURCE_IP", the decoded
// URI for "URI"); with both, one of each. 0 (warned) when either argument is none.
int reqMetricsIsInFilters(const ReqMetrics *rm, const RequestInfo *requestInfo);
// 1 when `name` matches `filter`: equal character by character (case-sensitive) up to a '*'
// in the filter, which matches any rest ("/shop*" matches "/shop" and "/shopping"); without
// a '*' the lengths must be equal too. 0 when either is none.
int isStrMatched(const char *filter, const char *name);

// Starts the metrics of a request. Called only when reqMetricsIsRmEnabled(rm) is 1. Returns:
// none when either argument is none, metrics are off, or memory is short (warned);
// a marker when the request is not measured (-1: filters not passed, log on; -2: log off,
// filters passed; -3: log off, filters not passed); otherwise a correlator made in the
// request's pool, with event 1, after which the request's detail record exists (pool) with
// its start time. The result is also stored as the RequestInfo's correlator.
ReqMetricsCorrelator *reqMetricsReqStart(const ReqMetrics *rm, RequestInfo *requestInfo);
// The correlator as text: "ver=1,ip=192.0.2.10,time=<process ms>,pid=4242,reqid=17,event=1"
// in `pool` (200 bytes); the constant "filterOut" for marker -1; none for none, markers -2
// and -3, or when the pool is out of memory. A missing machine address reads "0.0.0.0".
const char *reqMetricsCorrelatorGetString(MPool *pool, const ReqMetricsCorrelator *correlator);
// Ends the metrics of a request: when log is on, writes its trace record (no parent, the
// ExtRequestInfo's correlator text as current, the URI as detail). 1, or 0 when either
// argument is none.
int reqMetricsReqStop(const ReqMetrics *rm, RequestInfo *requestInfo);
// Writes " parent:P - current:C type=HTTP detail=D elapsed=MS bytesIn=N bytesOut=N" at level
// 0 (written at every log level). Nothing, and 0, when `current` is none or "filterOut" or
// the request has no detail record. A none parent is the current one. The log writer escapes
// control bytes of the texts, so a request path cannot forge log lines. 1 when written.
int writeRmTraceLog(const ReqMetrics *rm, const char *parent, const char *current,
                    const RequestInfo *requestInfo, const char *detail);

// ---- Process identity ----

// Wall-clock milliseconds since the epoch.
int64_t getTimeMillis();
// The operating system's process id.
int32_t getCurrentPID();
// This process's id, fixed at the first call in the process (a child never reports its
// parent's).
int32_t getMyProcessID();
// This process's time, fixed at the first call in the process: the request-metrics start
// time when this process created the current settings, else the time of that first call.
int64_t getMyProcessTime();
// The next request number of this process, from 0 on. Takes reqMetricsMutex.
uint64_t reqMetricsGetRequestCounter();
// The first numeric address `hostname` resolves to, as a heap text the caller frees; none
// (logged) when it does not resolve.
[[nodiscard]] char *getIP(const char *hostname);

// Test hooks: forget the process start time, the creating process and the cached process id,
// time and machine address, and reset the request counter, as in a freshly loaded process.
void reqMetricsResetProcessForTest();
// The three markers (-1, -2, -3), none until the first reqMetricsCreate.
const ReqMetricsCorrelator *reqMetricsGetMarkerForTest(int32_t version);

#endif
