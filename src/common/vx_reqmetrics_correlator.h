// The identity of one measured request (its correlator) and the measurements of one request
// (its detail record). Both belong to one request and live in its pool; nothing here locks.
#ifndef VX_REQMETRICS_CORRELATOR_H
#define VX_REQMETRICS_CORRELATOR_H

#include <cstdint>

struct MPool;
struct ReqMetricsCorrelator;
struct ReqMetricsDetail;

// Versions of a correlator: one made for a request, and the three process-wide markers that
// reqMetricsReqStart answers for requests it does not measure.
enum : int32_t {
    REQMETRICS_COR_REQUEST = 1,
    REQMETRICS_COR_NOT_IN_FILTER = -1,              // log enabled, filters not passed
    REQMETRICS_COR_LOG_DISABLED = -2,               // log not enabled, filters passed
    REQMETRICS_COR_LOG_DISABLED_NOT_IN_FILTER = -3, // log not enabled, filters not passed
};

// ---- Correlator ----

// A correlator in `pool` with the given identity and an event counter of 0. `ip` is borrowed
// (it belongs to the request-metrics settings, which outlive the request). None without a
// pool or when the pool is out of memory.
[[nodiscard]] ReqMetricsCorrelator *reqMetricsCorrelatorCreate(MPool *pool, int32_t version,
                                                               const char *ip, int32_t pid,
                                                               int64_t time, uint64_t reqCtr);
// A marker from the general heap: `version` (-1, -2 or -3), ip "n/a", pid, time and request
// number 0. Markers are never freed: they live as long as the process. None when memory is
// short.
[[nodiscard]] ReqMetricsCorrelator *reqMetricsCorrelatorCreateMarker(int32_t version);

// The fields; 0 or none for a none correlator.
int32_t reqMetricsCorrelatorGetVersion(const ReqMetricsCorrelator *correlator);
const char *reqMetricsCorrelatorGetIP(const ReqMetricsCorrelator *correlator);
int32_t reqMetricsCorrelatorGetPid(const ReqMetricsCorrelator *correlator);
int64_t reqMetricsCorrelatorGetTime(const ReqMetricsCorrelator *correlator);
uint64_t reqMetricsCorrelatorGetReqCtr(const ReqMetricsCorrelator *correlator);
int64_t reqMetricsCorrelatorGetEventCtr(const ReqMetricsCorrelator *correlator);
// Adds 1 to the event counter of a request's correlator. 1, or 0 for none or a marker
// (markers are shared by every request and stay read-only).
int reqMetricsCorrelatorIncEventCtr(ReqMetricsCorrelator *correlator);

// ---- Detail ----

// A detail record in `pool` with every field 0; none without a pool or memory.
[[nodiscard]] ReqMetricsDetail *reqMetricsDetailCreate(MPool *pool);
// Store the core's result code; store the start (milliseconds since the epoch); add request
// body bytes written to the application server; add response body bytes relayed to the
// browser. A negative count (a failed write's result) adds nothing. Each writes a trace line
// and returns 1, or 0 for a none detail.
int reqMetricsDetailSetRc(ReqMetricsDetail *detail, int32_t rc);
int reqMetricsDetailSetTime(ReqMetricsDetail *detail, int64_t time);
int reqMetricsDetailAddBytesIn(ReqMetricsDetail *detail, int32_t count);
int reqMetricsDetailAddBytesOut(ReqMetricsDetail *detail, int32_t count);
// The fields; 0 for a none detail.
int32_t reqMetricsDetailGetRc(const ReqMetricsDetail *detail);
int64_t reqMetricsDetailGetTime(const ReqMetricsDetail *detail);
int64_t reqMetricsDetailGetBytesIn(const ReqMetricsDetail *detail);
int64_t reqMetricsDetailGetBytesOut(const ReqMetricsDetail *detail);

#endif
