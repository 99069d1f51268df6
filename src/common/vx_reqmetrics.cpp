/*
 * Holds the request metrics settings, decides for each request whether it is measured, and writes
 * the closing trace record. The settings are filled by the setters and by attaching filter sets;
 * reqMetricsReqStart then reads them and gives the request a null correlator, a shared marker or a
 * new correlator from the request's pool. Only a new correlator comes with a detail record holding
 * the start time, which writeRmTraceLog later needs to compute the elapsed time. Process id,
 * process time, request counter and machine address are kept per process, outside the settings,
 * and so outlive a reload.
 */
#include "vx_reqmetrics.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

#include "lib_mpool.h"
#include "lib_mutex.h"
#include "lib_util.h"
#include "vx_arm.h"
#include "vx_log.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request_info.h"

// One pattern of a filter set, a node in a singly linked list. The text must come from malloc,
// because reqMetricsFilterValueDestroy frees it together with the node.
struct ReqMetricsFilterValue {
    char *value;                 // owned
    // 0 keeps the value in the list, but passesSet skips it.
    int32_t enable;              //
    ReqMetricsFilterValue *next; // the value added before this one
};
static_assert(std::is_trivial_v<ReqMetricsFilterValue>);

// A set of patterns for one property of a request. Its type decides where
// reqMetricsAddFilterConfig attaches it and is not looked at again for that, so it must be set
// before attaching.
struct ReqMetricsFilterConfig {
    int32_t enable;                // 0 at creation
    char *type;                    // owned; "URI" or "SOURCE_IP" make the set usable
    ReqMetricsFilterValue *values; // newest first
};
static_assert(std::is_trivial_v<ReqMetricsFilterConfig>);

struct ReqMetrics {
    int32_t version;    // always 1
    char *ip;           // owned; this machine's numeric address, none when not found
    int32_t traceLevel; // 0..3
    // 0 makes reqMetricsReqStart hand out no correlator at all, whatever the log and filter
    // settings say.
    int32_t rmEnabled;
    int32_t armEnabled;                 // 1 once the agent the file asked for was loaded
    int32_t armRequested;               // the file says armEnabled="true"
    int32_t logEnabled;                 // 1 at creation
    ReqMetricsFilterConfig *uriFilters; // owned
    ReqMetricsFilterConfig *ipFilters;  // owned
};
static_assert(std::is_trivial_v<ReqMetrics>);

// While this is null the request counter is guarded by fallbackCounterMutex. Set it before
// requests run: threads that hold different mutexes do not exclude each other.
Mutex *reqMetricsMutex = nullptr;

namespace
{

constexpr int32_t REQMETRICS_VERSION = 1;
constexpr size_t HOSTNAME_SIZE = 128;
constexpr int32_t CORRELATOR_TEXT_SIZE = 200;
constexpr char FILTER_OUT[] = "filterOut";
// Stands for the machine's address in a correlator when none was found.
constexpr char NO_ADDRESS_TEXT[] = "0.0.0.0";

// Process-wide values. A child process inherits what its parent held, except the cached
// process id and time, which are the child's own (see the fork handler below).
std::atomic<int64_t> reqMetricsStartTime{0}; // set once, by the first reqMetricsCreate
// Compared with the caller's own id in getMyProcessTime to tell the creating process from a child
// forked later.
std::atomic<int32_t> firstPid{-1};           // the process that created the current settings
uint64_t reqMetricsReqCounter = 0;           // under reqMetricsMutex
std::atomic<int32_t> cachedPid{-1};
std::atomic<int64_t> cachedProcessTime{-1};

// The markers; made by the first reqMetricsCreate, never freed, read-only afterwards.
std::atomic<ReqMetricsCorrelator *> notInFilterCor{nullptr};
std::atomic<ReqMetricsCorrelator *> logDisableCor{nullptr};
std::atomic<ReqMetricsCorrelator *> logDisableAndNotInFilterCor{nullptr};

// Serves until plug-in initialisation creates reqMetricsMutex.
Mutex fallbackCounterMutex = {PTHREAD_MUTEX_INITIALIZER};

// This machine's address, resolved once per process: a reload must not wait on the resolver
// while it holds the configuration lock that every request takes.
Mutex machineAddressMutex = {PTHREAD_MUTEX_INITIALIZER};
char *machineAddress = nullptr; // under machineAddressMutex

// A child of a process that already asked must not report the parent's id (and so share its
// correlators): the cached identity belongs to the process that cached it.
void forgetProcessIdentity()
{
    cachedPid.store(-1, std::memory_order_relaxed);
    cachedProcessTime.store(-1, std::memory_order_relaxed);
}

// The initialiser is there for its side effect: it registers the handler during static
// initialisation, so that forks made afterwards reset the cached identity in the child.
const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetProcessIdentity);

struct TraceWord {
    const char *word;
    int32_t level;
};
// Each level can be written as a word or as a digit, so "HOPS" and "1" both give 1.
constexpr TraceWord traceWords[] = {
        {"NONE", 0},       {"0", 0}, {"HOPS", 1},  {"1", 1},
        {"PERF_DEBUG", 2}, {"2", 2}, {"DEBUG", 3}, {"3", 3},
};

int isTrue(const char *text)
{
    return equalsIgnoreCase(text, "true") ? 1 : 0;
}

// The machine's address: the cached text, or a new resolution of its host name. A failed
// resolution is not cached, so a later load tries again. Heap copy for the caller, or none.
char *machineAddressCopy()
{
    // Held during the resolution, so threads arriving together wait for one answer, and also
    // during the copy, because reqMetricsResetProcessForTest frees the cached text under the same
    // lock.
    MutexGuard guard(&machineAddressMutex);
    if (machineAddress == nullptr) {
        char hostname[HOSTNAME_SIZE] = "";
        if (gethostname(hostname, sizeof hostname) != 0) {
            VX_ERROR("vx_reqmetrics: reqMetricsInit: Failed to get the host name, OS Err: %d",
                     errno);
            return nullptr;
        }
        // gethostname need not terminate a name that it had to cut.
        hostname[sizeof hostname - 1] = '\0';
        machineAddress = getIP(hostname);
        if (machineAddress == nullptr) {
            return nullptr;
        }
    }
    return strdup(machineAddress);
}

void reqMetricsInit(ReqMetrics *rm)
{
    // Each settings object gets its own copy, so reqMetricsDestroy can free it without touching
    // the cached address. It stays null when the address could not be found, and the settings are
    // usable all the same.
    rm->ip = machineAddressCopy();
    rm->version = REQMETRICS_VERSION;
    rm->traceLevel = 0;
    rm->rmEnabled = 0;
    rm->armEnabled = 0;
    rm->logEnabled = 1;
    rm->uriFilters = nullptr;
    rm->ipFilters = nullptr;
}

void makeMarker(std::atomic<ReqMetricsCorrelator *> &slot, int32_t version)
{
    // A marker that could not be made leaves the slot null, and the next reqMetricsCreate tries
    // again. The release store pairs with the acquire load in reqMetricsReqStart, so a reader that
    // sees the pointer also sees the finished marker.
    if (slot.load(std::memory_order_acquire) == nullptr) {
        slot.store(reqMetricsCorrelatorCreateMarker(version), std::memory_order_release);
    }
}

// 1 when an enabled value of the set matches `name`.
bool passesSet(const ReqMetricsFilterConfig *set, const char *name)
{
    // The values are alternatives and the first match ends the search. A set without any enabled
    // value matches nothing, so switching such a set on keeps every request out.
    for (const ReqMetricsFilterValue *v = set->values; v != nullptr; v = v->next) {
        if (v->enable != 0 && isStrMatched(v->value, name) != 0) {
            return true;
        }
    }
    return false;
}

bool setIsOn(const ReqMetricsFilterConfig *set)
{
    return set != nullptr && set->enable != 0;
}

void printFilters(Log *log, const char *label, const ReqMetricsFilterConfig *set)
{
    logAt(LOG_TRACE, log, "%s: type=%s, enable=%d", label, vxLogText(set->type), set->enable);
    for (const ReqMetricsFilterValue *v = set->values; v != nullptr; v = v->next) {
        logAt(LOG_TRACE, log, "value=%s, enable=%d", vxLogText(v->value), v->enable);
    }
}

} // namespace

// ---- Settings ----

ReqMetrics *reqMetricsCreate()
{
    int64_t start = reqMetricsStartTime.load(std::memory_order_relaxed);
    // The start time is kept when the settings are created again, so a reload does not give the
    // process a new one.
    if (start > 0) {
        VX_TRACE("vx_reqmetrics: reqMetricsCreate: reqMetricsStartTime stays %" PRId64, start);
    } else {
        start = getTimeMillis();
        reqMetricsStartTime.store(start, std::memory_order_relaxed);
        VX_TRACE("vx_reqmetrics: reqMetricsCreate: reqMetricsStartTime=%" PRId64, start);
    }
    auto *rm = static_cast<ReqMetrics *>(calloc(1, sizeof(ReqMetrics)));
    if (rm == nullptr) {
        VX_WARN("vx_reqmetrics: reqMetricsCreate: failed to create VXReqMetrics");
        return nullptr;
    }
    // Stored at every creation: a child that creates its own settings becomes the creating process
    // for getMyProcessTime.
    firstPid.store(getCurrentPID(), std::memory_order_relaxed);
    reqMetricsInit(rm);
    makeMarker(notInFilterCor, REQMETRICS_COR_NOT_IN_FILTER);
    makeMarker(logDisableCor, REQMETRICS_COR_LOG_DISABLED);
    makeMarker(logDisableAndNotInFilterCor, REQMETRICS_COR_LOG_DISABLED_NOT_IN_FILTER);
    return rm;
}

// Frees the settings with both filter sets. The markers and the cached machine address belong to
// the process and stay, so correlators that point to a marker remain valid.
int reqMetricsDestroy(ReqMetrics *rm)
{
    VX_TRACE("vx_reqmetrics: reqMetricsDestroy");
    if (rm != nullptr) {
        free(rm->ip);
        reqMetricsFilterConfigDestroy(rm->uriFilters);
        reqMetricsFilterConfigDestroy(rm->ipFilters);
        free(rm);
    }
    return 1;
}

int reqMetricsSetRmEnabled(ReqMetrics *rm, const char *text)
{
    if (rm == nullptr || text == nullptr) {
        return 0;
    }
    // Any text other than "true" switches the metrics off and still returns 1: "yes" gives 0. A
    // return of 0 means only that an argument was null.
    rm->rmEnabled = isTrue(text);
    VX_TRACE("vx_reqmetrics: reqMetricsSetRmEnabled: rmEnable=%s, %d", text, rm->rmEnabled);
    return 1;
}

int reqMetricsSetLogEnabled(ReqMetrics *rm, const char *text)
{
    if (rm == nullptr || text == nullptr) {
        return 0;
    }
    rm->logEnabled = isTrue(text);
    VX_TRACE("vx_reqmetrics: reqMetricsSetLogEnabled: logEnable=%s, %d", text, rm->logEnabled);
    return 1;
}

int reqMetricsSetArmEnabled(ReqMetrics *rm, const char *text)
{
    if (rm == nullptr || text == nullptr) {
        return 0;
    }
    rm->armRequested = isTrue(text) != 0 ? 1 : 0;
    // Only the wish is recorded here. Clearing the result of an earlier load keeps ARM off until
    // reqMetricsLoadArm has run, so that call must come after this one.
    rm->armEnabled = 0;
    VX_TRACE("vx_reqmetrics: reqMetricsSetArmEnabled: armEnable=%s, %d", text, rm->armRequested);
    return 1;
}

int reqMetricsLoadArm(ReqMetrics *rm)
{
    if (rm == nullptr) {
        return 0;
    }
    // Loaded again at every configuration load that asks for it; on only when the agent and
    // all its functions are there.
    rm->armEnabled = rm->armRequested != 0 ? loadArmLibrary() : 0;
    VX_TRACE("vx_reqmetrics: reqMetricsLoadArm: armEnable=%d", rm->armEnabled);
    // 0 stands both for an agent that was not asked for and for one that could not be loaded;
    // armRequested tells the two apart.
    return rm->armEnabled;
}

int reqMetricsSetTraceLevel(ReqMetrics *rm, const char *text)
{
    if (rm == nullptr || text == nullptr) {
        return 0;
    }
    // A word that is not in the table leaves the level as it was, and the call still returns 1:
    // after "2", the text "4" keeps level 2.
    for (const TraceWord &w : traceWords) {
        if (equalsIgnoreCase(text, w.word)) {
            rm->traceLevel = w.level;
            break;
        }
    }
    VX_TRACE("vx_reqmetrics: reqMetricsSetTraceLevel: level=%s, %d", text, rm->traceLevel);
    return 1;
}

ReqMetricsFilterConfig *reqMetricsFilterConfigCreate()
{
    return static_cast<ReqMetricsFilterConfig *>(calloc(1, sizeof(ReqMetricsFilterConfig)));
}

int reqMetricsSetFiltersType(ReqMetricsFilterConfig *fconfig, const char *text)
{
    if (fconfig == nullptr || text == nullptr) {
        return 0;
    }
    VX_TRACE("vx_reqmetrics: reqMetricsSetFiltersType: type=%s", text);
    // The copy is made before the old type is freed, so a failure leaves the set unchanged, and
    // `text` may even be the set's current type.
    char *copy = strdup(text);
    if (copy == nullptr) {
        return 0;
    }
    free(fconfig->type);
    fconfig->type = copy;
    return 1;
}

int reqMetricsSetFiltersEnable(ReqMetricsFilterConfig *fconfig, const char *text)
{
    if (fconfig == nullptr || text == nullptr) {
        VX_ERROR("vx_reqmetrics: reqMetricsSetFiltersEnable: fconfig or enableStr is null");
        return 0;
    }
    fconfig->enable = isTrue(text);
    VX_TRACE("vx_reqmetrics: reqMetricsSetFiltersEnable: enable=%d", fconfig->enable);
    return 1;
}

// Takes the pointer itself, not a copy. When it returns none, the text still belongs to the
// caller.
ReqMetricsFilterValue *reqMetricsFilterValueCreate(char *value, int enable)
{
    auto *v = static_cast<ReqMetricsFilterValue *>(calloc(1, sizeof(ReqMetricsFilterValue)));
    if (v == nullptr) {
        VX_TRACE("vx_reqmetrics: reqMetricsFilterValueCreate: return null");
        return nullptr;
    }
    v->value = value;
    v->enable = enable;
    return v;
}

// On 1 the set owns `value` and will free it; on 0 the caller still owns it and must release it.
int reqMetricsAddFilterValue(ReqMetricsFilterConfig *fconfig, char *value, int enable)
{
    if (fconfig == nullptr || value == nullptr) {
        return 0;
    }
    ReqMetricsFilterValue *v = reqMetricsFilterValueCreate(value, enable);
    if (v == nullptr) {
        return 0;
    }
    // Adding at the head needs no walk through the list and makes the newest value the first one
    // tested. The order does not change the outcome of passesSet, as any match is enough.
    v->next = fconfig->values;
    fconfig->values = v;
    return 1;
}

// On 1 the settings have taken the set over, and it may already be freed because its type is
// unknown, so the caller must not use it unless it knows the type was accepted. On 0 the set still
// belongs to the caller.
int reqMetricsAddFilterConfig(ReqMetrics *rm, ReqMetricsFilterConfig *fconfig)
{
    if (rm == nullptr || fconfig == nullptr) {
        return 0;
    }
    // Without this test, attaching a set a second time would destroy it below and then store the
    // pointer to the freed memory.
    if (fconfig == rm->uriFilters || fconfig == rm->ipFilters) {
        return 1; // attached already
    }
    ReqMetricsFilterConfig **slot = nullptr;
    if (equalsIgnoreCase(fconfig->type, "URI")) {
        slot = &rm->uriFilters;
    } else if (equalsIgnoreCase(fconfig->type, "SOURCE_IP")) {
        slot = &rm->ipFilters;
    }
    if (slot == nullptr) {
        // A set no request could be tested against: dropped, as the file's author would
        // expect from an unknown type; the settings own it, so nothing leaks.
        VX_TRACE("vx_reqmetrics: reqMetricsAddFilterConfig: filters of type %s are not used",
                 vxLogText(fconfig->type));
        reqMetricsFilterConfigDestroy(fconfig);
        return 1;
    }
    reqMetricsFilterConfigDestroy(*slot); // a later set of the same type takes its place
    *slot = fconfig;
    return 1;
}

void reqMetricsPrintConfig(const ReqMetrics *rm)
{
    // The level is tested once up front, so the filter lists are not walked when nothing would be
    // written.
    if (rm == nullptr || !vxLogEnabled(LOG_TRACE)) {
        return;
    }
    // These lines describe the settings as a whole and carry no unit prefix.
    Log *log = vxCurrentLog();
    logAt(LOG_TRACE, log,
          "ReqMetrics config: rmEnable=%1d, armEnable=%1d, logEnable=%1d, traceLevel=%1d, "
          "ip=%s, pid=%1d",
          rm->rmEnabled, rm->armEnabled, rm->logEnabled, rm->traceLevel, vxLogText(rm->ip),
          firstPid.load(std::memory_order_relaxed));
    if (rm->uriFilters != nullptr) {
        printFilters(log, "uriFilters", rm->uriFilters);
    }
    if (rm->ipFilters != nullptr) {
        printFilters(log, "ipFilters", rm->ipFilters);
    }
}

int reqMetricsFilterConfigDestroy(ReqMetricsFilterConfig *fconfig)
{
    if (fconfig != nullptr) {
        free(fconfig->type);
        reqMetricsFilterValueDestroy(fconfig->values);
        free(fconfig);
    }
    return 1;
}

int reqMetricsFilterValueDestroy(ReqMetricsFilterValue *value)
{
    while (value != nullptr) {
        // Read before the node is freed. The loop uses no stack per node, so a long list is no
        // problem.
        ReqMetricsFilterValue *next = value->next;
        free(value->value);
        free(value);
        value = next;
    }
    return 1;
}

// ---- Queries ----

int reqMetricsIsRmEnabled(const ReqMetrics *rm)
{
    return rm != nullptr ? rm->rmEnabled : 0;
}

int reqMetricsIsArmEnabled(const ReqMetrics *rm)
{
    return rm != nullptr ? rm->armEnabled : 0;
}

int reqMetricsGetTraceLevel(const ReqMetrics *rm)
{
    return rm != nullptr ? rm->traceLevel : 0;
}

int reqMetricsIsLogEnabled(const ReqMetrics *rm)
{
    // Logging needs a trace level above 0 as well as the switch. Fresh settings have logEnabled 1
    // but traceLevel 0, so this gives 0 until a level is set.
    return rm != nullptr && rm->logEnabled != 0 && rm->traceLevel > 0 ? 1 : 0;
}

int reqMetricsIsTraceEnabled(const ReqMetrics *rm)
{
    return rm != nullptr && rm->traceLevel > 0 ? 1 : 0;
}

// Borrowed from the settings: valid until reqMetricsDestroy, and null when no address was found.
const char *reqMetricsGetIP(const ReqMetrics *rm)
{
    return rm != nullptr ? rm->ip : nullptr;
}

ReqMetricsFilterConfig *reqMetricsGetFilters(const ReqMetrics *rm, const char *type)
{
    if (rm == nullptr || type == nullptr) {
        return nullptr;
    }
    // The match is exact here: asking for "uri" returns none.
    if (strcmp(type, "URI") == 0) {
        return rm->uriFilters;
    }
    if (strcmp(type, "SOURCE_IP") == 0) {
        return rm->ipFilters;
    }
    return nullptr;
}

const char *reqMetricsFilterConfigGetType(const ReqMetricsFilterConfig *fconfig)
{
    return fconfig != nullptr ? fconfig->type : nullptr;
}

int reqMetricsFilterConfigIsEnable(const ReqMetricsFilterConfig *fconfig)
{
    return fconfig != nullptr ? fconfig->enable : 0;
}

ReqMetricsFilterValue *reqMetricsFilterConfigGetFirstValue(const ReqMetricsFilterConfig *fc)
{
    return fc != nullptr ? fc->values : nullptr;
}

ReqMetricsFilterValue *reqMetricsFilterValueGetNext(const ReqMetricsFilterValue *value)
{
    return value != nullptr ? value->next : nullptr;
}

const char *reqMetricsFilterValueGetValue(const ReqMetricsFilterValue *value)
{
    return value != nullptr ? value->value : nullptr;
}

int reqMetricsFilterValueIsEnable(const ReqMetricsFilterValue *value)
{
    return value != nullptr ? value->enable : 0;
}

// ---- Per request ----

int reqMetricsIsInFilters(const ReqMetrics *rm, const RequestInfo *requestInfo)
{
    if (rm == nullptr || requestInfo == nullptr) {
        VX_WARN("vx_reqmetrics: reqMetricsIsInFilters: reqmetrics config or requestInfo is "
                "NULL");
        return 0;
    }
    bool ipOn = setIsOn(rm->ipFilters);
    bool uriOn = setIsOn(rm->uriFilters);
    // With no set switched on there is no restriction, so every request is measured.
    if (!ipOn && !uriOn) {
        return 1;
    }
    // When both sets are on, both must pass: a request with a matching address but an unmatched
    // URI is kept out. A missing address or URI matches no pattern, so a set that is on rejects
    // it.
    if (ipOn && !passesSet(rm->ipFilters, requestInfo->extRequestInfo.remoteAddr)) {
        return 0;
    }
    if (uriOn && !passesSet(rm->uriFilters, requestInfo->uri)) {
        return 0;
    }
    return 1;
}

int isStrMatched(const char *filter, const char *name)
{
    VX_TRACE("vx_reqmetrics: isStrMatched: filter=%s, myname=%s", vxLogText(filter),
             vxLogText(name));
    if (filter == nullptr || name == nullptr) {
        return 0;
    }
    size_t i = 0;
    for (; filter[i] != '\0'; ++i) {
        // Tested before the name's end, so a star also matches an empty rest. Anything after the
        // star in the filter is not looked at.
        if (filter[i] == '*') {
            return 1;
        }
        if (name[i] == '\0' || name[i] != filter[i]) {
            return 0;
        }
    }
    // Without a star the name must end where the filter ends: "/app" does not match "/apps".
    return name[i] == '\0' ? 1 : 0;
}

ReqMetricsCorrelator *reqMetricsReqStart(const ReqMetrics *rm, RequestInfo *requestInfo)
{
    if (rm == nullptr || requestInfo == nullptr) {
        return nullptr;
    }
    // Asked for before the settings are tested, so a child process fixes its time at its first
    // request even while the metrics are off.
    int64_t processTime = getMyProcessTime();
    VX_TRACE("vx_reqmetrics: reqMetricsReqStart: reqInfo->hostname=%s, reqInfo->uri=%s, "
             "extReqInfo->remoteAddr=%s, extReqInfo->remoteHost=%s",
             vxLogText(requestInfo->hostname), vxLogText(requestInfo->uri),
             vxLogText(requestInfo->extRequestInfo.remoteAddr),
             vxLogText(requestInfo->extRequestInfo.remoteHost));
    ReqMetricsCorrelator *result = nullptr;
    // The order of the tests picks the marker. With metrics on, log on and level 0, the log counts
    // as disabled, so a request that passes the filters gets logDisableCor and one that does not
    // gets logDisableAndNotInFilterCor.
    if (rm->rmEnabled == 0) {
        VX_TRACE("vx_reqmetrics: reqMetricsReqStart: reqMetrics is not enabled");
    } else if (reqMetricsIsLogEnabled(rm) == 0) {
        if (reqMetricsIsInFilters(rm, requestInfo) == 0) {
            VX_TRACE("vx_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled and not "
                     "pass filter");
            result = logDisableAndNotInFilterCor.load(std::memory_order_acquire);
        } else {
            VX_TRACE("vx_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled");
            result = logDisableCor.load(std::memory_order_acquire);
        }
    } else if (reqMetricsIsInFilters(rm, requestInfo) == 0) {
        VX_TRACE("vx_reqmetrics: reqMetricsReqStart: not pass filter");
        result = notInFilterCor.load(std::memory_order_acquire);
    } else {
        // Taken before the correlator is made, so that work counts towards the elapsed time.
        int64_t start = getTimeMillis();
        int32_t pid = getMyProcessID();
        // Drawn only for requests that are really measured; those given a marker leave no gaps in
        // the numbering.
        uint64_t reqCtr = reqMetricsGetRequestCounter();
        // Correlator and detail come from the request's pool, unlike the markers, which are shared
        // by all requests.
        result = reqMetricsCorrelatorCreate(requestInfo->pool, rm->version, rm->ip, pid,
                                            processTime, reqCtr);
        if (result == nullptr) {
            VX_WARN("vx_reqmetrics: reqMetricsReqStart: null correlator created");
        } else {
            VX_TRACE("vx_reqmetrics: reqMetricsReqStart: correlator ver=%d, ip=%s, pid=%d, "
                     "time=%" PRId64 ", reqCtr=%" PRIu64,
                     rm->version, vxLogText(rm->ip), pid, processTime, reqCtr);
            reqMetricsCorrelatorIncEventCtr(result);
            VX_TRACE("vx_reqmetrics: reqMetricsDetailCreate");
            ReqMetricsDetail *detail = reqMetricsDetailCreate(requestInfo->pool);
            if (detail == nullptr) {
                VX_WARN("vx_reqmetrics: reqMetricsReqStart: null detail created");
            }
            reqMetricsDetailSetTime(detail, start);
            // The only place here that attaches a detail; writeRmTraceLog writes nothing for a
            // request without one.
            requestInfo->reqMetricsDetail = detail;
        }
    }
    // Stored on every path past the null check, so a null result also replaces a correlator set
    // earlier.
    requestInfo->reqMetricsCorrelator = result;
    return result;
}

const char *reqMetricsCorrelatorGetString(MPool *pool, const ReqMetricsCorrelator *correlator)
{
    if (correlator == nullptr) {
        return nullptr;
    }
    int32_t version = reqMetricsCorrelatorGetVersion(correlator);
    // Neither log-disabled marker has a text, so the caller gets none, whether or not the request
    // passed the filters.
    if (version == REQMETRICS_COR_LOG_DISABLED ||
        version == REQMETRICS_COR_LOG_DISABLED_NOT_IN_FILTER) {
        return nullptr;
    }
    // This text is a constant and not pool memory. writeRmTraceLog recognises it by its content
    // and writes no record for it.
    if (version == REQMETRICS_COR_NOT_IN_FILTER) {
        return FILTER_OUT;
    }
    auto *text = static_cast<char *>(mpoolAlloc(pool, CORRELATOR_TEXT_SIZE));
    if (text == nullptr) {
        return nullptr;
    }
    const char *ip = reqMetricsCorrelatorGetIP(correlator);
    snprintf(text, CORRELATOR_TEXT_SIZE,
             "ver=%d,ip=%s,time=%" PRId64 ",pid=%d,reqid=%" PRIu64 ",event=%" PRId64, version,
             ip != nullptr ? ip : NO_ADDRESS_TEXT, reqMetricsCorrelatorGetTime(correlator),
             reqMetricsCorrelatorGetPid(correlator), reqMetricsCorrelatorGetReqCtr(correlator),
             reqMetricsCorrelatorGetEventCtr(correlator));
    VX_TRACE("vx_reqmetrics: reqMetricsCorrelatorGetString %s", text);
    return text;
}

int reqMetricsReqStop(const ReqMetrics *rm, RequestInfo *requestInfo)
{
    VX_TRACE("vx_reqmetrics: reqMetricsReqStop");
    if (rm == nullptr || requestInfo == nullptr) {
        return 0;
    }
    // The current correlator is the text held in extRequestInfo, not the object made by
    // reqMetricsReqStart. A return of 1 does not mean that a record was written, as the result of
    // writeRmTraceLog is not passed on.
    if (reqMetricsIsLogEnabled(rm) != 0) {
        writeRmTraceLog(rm, nullptr, requestInfo->extRequestInfo.rmCorrelator, requestInfo,
                        requestInfo->uri);
    }
    return 1;
}

// The settings parameter is unnamed because nothing here reads it: testing whether logging is on
// is up to the caller, as reqMetricsReqStop does. Returns 1 only once a record has been passed to
// the log.
int writeRmTraceLog(const ReqMetrics *, const char *parent, const char *current,
                    const RequestInfo *requestInfo, const char *detail)
{
    if (current == nullptr || strcmp(current, FILTER_OUT) == 0) {
        return 0;
    }
    const ReqMetricsDetail *record =
            requestInfo != nullptr ? requestInfo->reqMetricsDetail : nullptr;
    if (record == nullptr) {
        return 0;
    }
    // A request without a parent is written as its own parent, so both fields of the record are
    // always filled.
    if (parent == nullptr) {
        parent = current;
    }
    int64_t elapsed = getTimeMillis() - reqMetricsDetailGetTime(record);
    Log *log = vxCurrentLog();
    if (log == nullptr) {
        return 0;
    }
    // The trace record's layout is read by tools: level 0, no unit prefix, a leading blank.
    logAt(LOG_PLUGIN, log,
          " parent:%s - current:%s type=%s detail=%s elapsed=%" PRId64 " bytesIn=%" PRId64
          " bytesOut=%" PRId64,
          parent, current, "HTTP", vxLogText(detail), elapsed, reqMetricsDetailGetBytesIn(record),
          reqMetricsDetailGetBytesOut(record));
    return 1;
}

// ---- Process identity ----

int64_t getTimeMillis()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // The division drops the rest of the microseconds: 5 seconds and 250999 microseconds give
    // 5250. Widening before the multiplication keeps the product from overflowing where time_t is
    // 32 bits.
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000;
}

int32_t getCurrentPID()
{
    return static_cast<int32_t>(getpid());
}

int32_t getMyProcessID()
{
    int32_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == -1) {
        VX_TRACE("vx_reqmetrics: getMyProcessID calls getCurrentPID");
        int32_t expected = -1;
        pid = getCurrentPID();
        // If another thread stored its value first, the exchange fails and puts that value into
        // `expected`, so all threads return what is cached.
        if (!cachedPid.compare_exchange_strong(expected, pid, std::memory_order_relaxed)) {
            pid = expected;
        }
    }
    return pid;
}

int64_t getMyProcessTime()
{
    int64_t time = cachedProcessTime.load(std::memory_order_relaxed);
    if (time == -1) {
        VX_TRACE("vx_reqmetrics: getMyProcessTime calls getTimeMillis");
        // The creating process reports the time of its first reqMetricsCreate, any other the
        // moment it first asks. If process 100 created the settings at 1000 and its child 101
        // first asks at 5000, they report 1000 and 5000, and keep those values.
        time = getMyProcessID() == firstPid.load(std::memory_order_relaxed)
                       ? reqMetricsStartTime.load(std::memory_order_relaxed)
                       : getTimeMillis();
        int64_t expected = -1;
        if (!cachedProcessTime.compare_exchange_strong(expected, time, std::memory_order_relaxed)) {
            time = expected; // another thread was first: its value holds
        }
    }
    return time;
}

uint64_t reqMetricsGetRequestCounter()
{
    MutexGuard guard(reqMetricsMutex != nullptr ? reqMetricsMutex : &fallbackCounterMutex);
    // Returns the value before the increment, so the first request of a process that inherited no
    // count gets 0. A forked child goes on from the parent's count; its own process id keeps the
    // correlators distinct.
    return reqMetricsReqCounter++;
}

char *getIP(const char *hostname)
{
    if (hostname == nullptr) {
        return nullptr;
    }
    // Empty hints leave the address family open, so the result can be an IPv4 or an IPv6 address.
    addrinfo hints{};
    addrinfo *found = nullptr;
    int rc = getaddrinfo(hostname, nullptr, &hints, &found);
    if (rc != 0) {
        VX_ERROR("vx_reqmetrics: getIP: Failed to get address for [%s], ret %d", hostname, rc);
        return nullptr;
    }
    char host[1025];
    bool converted = false;
    // The resolver's order decides: the first entry that converts to numeric form is used, and one
    // that does not is logged and passed over.
    for (addrinfo *ai = found; ai != nullptr && !converted; ai = ai->ai_next) {
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            converted = true;
        } else {
            VX_ERROR("vx_reqmetrics: getIP: Failed to get IP");
        }
    }
    freeaddrinfo(found);
    if (!converted) {
        VX_ERROR("vx_reqmetrics: getIP: Failed to get IP for [%s]", hostname);
        return nullptr;
    }
    // `host` is a local array, so the caller gets a heap copy to free, or none when memory is
    // short.
    return strdup(host);
}

// ---- Test hooks ----

void reqMetricsResetProcessForTest()
{
    // Puts the process-wide values back to their starting state, except for the markers, which
    // stay because correlator pointers may still refer to them.
    reqMetricsStartTime.store(0, std::memory_order_relaxed);
    firstPid.store(-1, std::memory_order_relaxed);
    forgetProcessIdentity();
    {
        // The inner block releases the counter's mutex before the address mutex is taken, so the
        // two are never held together here.
        MutexGuard guard(reqMetricsMutex != nullptr ? reqMetricsMutex : &fallbackCounterMutex);
        reqMetricsReqCounter = 0;
    }
    MutexGuard guard(&machineAddressMutex);
    free(machineAddress);
    machineAddress = nullptr;
    (void) forkHandlerRegistered;
}

// Returns the shared marker itself, so a test can compare pointers with what reqMetricsReqStart
// returned. It is null until reqMetricsCreate has made the markers.
const ReqMetricsCorrelator *reqMetricsGetMarkerForTest(int32_t version)
{
    switch (version) {
    case REQMETRICS_COR_NOT_IN_FILTER:
        return notInFilterCor.load(std::memory_order_acquire);
    case REQMETRICS_COR_LOG_DISABLED:
        return logDisableCor.load(std::memory_order_acquire);
    case REQMETRICS_COR_LOG_DISABLED_NOT_IN_FILTER:
        return logDisableAndNotInFilterCor.load(std::memory_order_acquire);
    default:
        return nullptr;
    }
}
