/*
 * Keeps the two per-request records opaque: their structs are complete only here, so other code
 * must go through these functions. A request's records come zeroed from its pool and are not freed
 * here, while markers come from the heap. A none record is accepted everywhere: changing functions
 * answer 0, getters 0 or none. Nothing locks, so a marker must stay unchanged once it is shared.
 */
#include "vx_reqmetrics_correlator.h"

#include <cinttypes>
#include <cstdlib>
#include <type_traits>

#include "lib_mpool.h"
#include "vx_log.h"

struct ReqMetricsCorrelator {
    int32_t version;  // 1 for a request's correlator; -1, -2, -3 for the markers
    const char *ip;   // borrowed from the ReqMetrics; "n/a" for markers
    int32_t pid;      // process id
    int64_t time;     // process time, milliseconds
    uint64_t reqCtr;  // drawn from the process's request counter
    int64_t eventCtr; // 0 at creation
};
// The record is used straight from zeroed memory, with no constructor or destructor run. A member
// that needs either, such as a std::string, must stop the build here.
static_assert(std::is_trivial_v<ReqMetricsCorrelator>);

struct ReqMetricsDetail {
    int64_t time;     // request start, milliseconds since the epoch
    int64_t bytesIn;  // request body bytes written to the application server
    int64_t bytesOut; // response body bytes relayed to the browser
    int32_t rc;       // the core's result code
};
static_assert(std::is_trivial_v<ReqMetricsDetail>);

// ---- Correlator ----

ReqMetricsCorrelator *reqMetricsCorrelatorCreate(MPool *pool, int32_t version, const char *ip,
                                                 int32_t pid, int64_t time, uint64_t reqCtr)
{
    // The zeroed memory gives eventCtr its 0, since no assignment below sets it. The first
    // reqMetricsCorrelatorIncEventCtr then makes it 1.
    auto *correlator = static_cast<ReqMetricsCorrelator *>(
            mpoolCalloc(pool, 1, static_cast<int32_t>(sizeof(ReqMetricsCorrelator))));
    if (correlator == nullptr) {
        return nullptr;
    }
    correlator->version = version;
    correlator->ip = ip;
    correlator->pid = pid;
    correlator->time = time;
    correlator->reqCtr = reqCtr;
    return correlator;
}

ReqMetricsCorrelator *reqMetricsCorrelatorCreateMarker(int32_t version)
{
    // Heap memory rather than a pool: a marker is answered to many requests, so it has to outlast
    // each request's pool.
    auto *marker = static_cast<ReqMetricsCorrelator *>(calloc(1, sizeof(ReqMetricsCorrelator)));
    if (marker == nullptr) {
        return nullptr;
    }
    marker->version = version;
    // A string literal, valid for the whole process; it must never be freed.
    marker->ip = "n/a";
    return marker;
}

int32_t reqMetricsCorrelatorGetVersion(const ReqMetricsCorrelator *correlator)
{
    // 0 is not one of the declared versions, so a none correlator cannot be taken for a request's
    // or a marker.
    return correlator != nullptr ? correlator->version : 0;
}

const char *reqMetricsCorrelatorGetIP(const ReqMetricsCorrelator *correlator)
{
    return correlator != nullptr ? correlator->ip : nullptr;
}

int32_t reqMetricsCorrelatorGetPid(const ReqMetricsCorrelator *correlator)
{
    return correlator != nullptr ? correlator->pid : 0;
}

int64_t reqMetricsCorrelatorGetTime(const ReqMetricsCorrelator *correlator)
{
    return correlator != nullptr ? correlator->time : 0;
}

uint64_t reqMetricsCorrelatorGetReqCtr(const ReqMetricsCorrelator *correlator)
{
    return correlator != nullptr ? correlator->reqCtr : 0;
}

int64_t reqMetricsCorrelatorGetEventCtr(const ReqMetricsCorrelator *correlator)
{
    return correlator != nullptr ? correlator->eventCtr : 0;
}

int reqMetricsCorrelatorIncEventCtr(ReqMetricsCorrelator *correlator)
{
    // Only version 1 passes. A marker is shared between request threads, and an unlocked increment
    // on it would be a data race.
    if (correlator == nullptr || correlator->version != REQMETRICS_COR_REQUEST) {
        return 0;
    }
    ++correlator->eventCtr;
    return 1;
}

// ---- Detail ----

ReqMetricsDetail *reqMetricsDetailCreate(MPool *pool)
{
    // The byte counts are only ever added to, so they depend on starting from zeroed memory.
    return static_cast<ReqMetricsDetail *>(
            mpoolCalloc(pool, 1, static_cast<int32_t>(sizeof(ReqMetricsDetail))));
}

int reqMetricsDetailSetRc(ReqMetricsDetail *detail, int32_t rc)
{
    if (detail == nullptr) {
        return 0;
    }
    VX_TRACE("vx_reqmetrics_correlator: reqMetricsDetailSetRc: rc=%d", rc);
    detail->rc = rc;
    return 1;
}

int reqMetricsDetailSetTime(ReqMetricsDetail *detail, int64_t time)
{
    if (detail == nullptr) {
        return 0;
    }
    // PRId64 supplies the right format for int64_t, whose underlying type differs between
    // platforms.
    VX_TRACE("vx_reqmetrics_correlator: reqMetricsDetailSetTime: time=%" PRId64, time);
    detail->time = time;
    return 1;
}

int reqMetricsDetailAddBytesIn(ReqMetricsDetail *detail, int32_t count)
{
    if (detail == nullptr) {
        return 0;
    }
    // Counts of 500, -1 and 300 leave a total of 800. The sum is 64 bits wide, so a body may
    // exceed what one int32_t count can hold.
    if (count > 0) {
        detail->bytesIn += count;
    }
    VX_TRACE("vx_reqmetrics_correlator: reqMetricsDetailAddBytesIn: count=%d, bytesIn=%" PRId64,
             count, detail->bytesIn);
    return 1;
}

int reqMetricsDetailAddBytesOut(ReqMetricsDetail *detail, int32_t count)
{
    if (detail == nullptr) {
        return 0;
    }
    if (count > 0) {
        detail->bytesOut += count;
    }
    // Written after the addition, so the line shows the new total; a skipped count is traced too,
    // with the total unchanged.
    VX_TRACE("vx_reqmetrics_correlator: reqMetricsDetailAddBytesOut: count=%d, bytesOut=%" PRId64,
             count, detail->bytesOut);
    return 1;
}

int32_t reqMetricsDetailGetRc(const ReqMetricsDetail *detail)
{
    // 0 is ambiguous: no detail record, no code stored yet, or a stored code of 0.
    return detail != nullptr ? detail->rc : 0;
}

int64_t reqMetricsDetailGetTime(const ReqMetricsDetail *detail)
{
    // An elapsed time computed from this 0 would span everything since the epoch, so check for a
    // detail record first.
    return detail != nullptr ? detail->time : 0;
}

int64_t reqMetricsDetailGetBytesIn(const ReqMetricsDetail *detail)
{
    return detail != nullptr ? detail->bytesIn : 0;
}

int64_t reqMetricsDetailGetBytesOut(const ReqMetricsDetail *detail)
{
    return detail != nullptr ? detail->bytesOut : 0;
}
