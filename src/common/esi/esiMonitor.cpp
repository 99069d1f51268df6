// Invalidation monitors: the container, starting one per marked-up server of a group, the
// monitor thread, stopping and the clean-up. The byte format is esiMonitorWire's.
//
// No lock is held across network I/O: a start marks its group "starting" under the container
// lock, talks to the servlet outside it (bounded by the server's connect and I/O time-outs)
// and lists the monitor under the lock afterwards. Stopping a monitor shuts its socket down,
// so a read blocked on a quiet servlet returns.
#include "esiMonitor.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "esiCache.h"
#include "esiCallBacks.h"
#include "esiList.h"
#include "esiLock.h"
#include "esiMonitorWire.h"
#include "esiResponse.h"
#include "esiRules.h"
#include "esiUtil.h"

namespace
{

constexpr const char *invServlet = "/_OstrelleEsi/esiInvalidator";
// A group whose start attempt gave no monitor is tried again after this long.
constexpr std::chrono::seconds startRetryInterval{60};
// How long esiMonitorClean waits for the monitor threads to end.
constexpr std::chrono::seconds cleanWait{5};
// How long a clean-up at exit tries for the container lock.
constexpr std::chrono::milliseconds exitLockWait{1000};

// The headers that carry the triggering browser's identity: none of them goes to the servlet.
constexpr const char *identityHeaders[] = {
        "$VXAT", "$VXCC", "$VXCS", "$VXIS", "$VXSC", "$VXPR",        "$VXRA",
        "$VXRH", "$VXRU", "$VXSN", "$VXSP", "$VXSI", "rmcorrelator", "Cookie",
};

struct EsiMonitors;

struct EsiMonitor {
    void *request;            // the plug-in request copy carrying the connection, owned
    char *serverGroupName;    // owned copy
    char *serverName;         // owned copy, of the server that answered
    EsiThreadId thread;       // of the monitor thread
    EsiMonitors *container;   // the process-wide container
    EsiListElement *position; // in the container's list; none when not listed
    EsiMonitorWire wire;      // reading and writing state; its stopped flag is the monitor's
};

// Per group: a start in progress, and when a failed one may be tried again.
struct GroupStart {
    bool starting = false;
    std::chrono::steady_clock::time_point notBefore{};
};

struct EsiMonitors {
    EsiLock *lock;                            // "monitor": the list, the counts, the starts
    EsiList *list;                            // of EsiMonitor
    std::map<std::string, GroupStart> starts; // by group name
    uint64_t generation;                      // + 1 at every init and clean: older starts lapse
};

std::atomic<int> enabledSetting{0};
std::atomic<EsiMonitors *> mons{nullptr};
std::atomic<const EsiMonitorPluginCalls *> pluginCalls{nullptr};

// Monitor threads still running, for esiMonitorClean to wait on.
// Never destroyed: a thread that outlives esiMonitorClean's bounded wait may still use them
// while the process runs its exit handlers.
struct MonitorThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
MonitorThreads &monitorThreads()
{
    static MonitorThreads *threads = new MonitorThreads;
    return *threads;
}

const EsiCallBacks *callbacks()
{
    return esiGetCallBacks();
}

int64_t monitorPid()
{
    return esiGetMyPid();
}

void resetCounters()
{
    esiResponseCacheResetCounters();
    esiRulesCacheResetCounters();
}

void invalidateAll()
{
    esiRulesCacheInvalidate();
    esiResponseCacheInvalidate();
}

long long counter(int tag)
{
    switch (tag) {
    case ESI_TAG_HITS:
        return esiResponseCacheGetNumHits();
    case ESI_TAG_MISSES_BY_URL:
        return esiRulesCacheGetNumMisses();
    case ESI_TAG_MISSES_BY_ID:
        return esiResponseCacheGetNumMisses();
    case ESI_TAG_EXPIRES:
        return esiResponseCacheGetNumExpires();
    case ESI_TAG_EVICTIONS:
        return esiResponseCacheGetNumEvicts();
    case ESI_TAG_INV_REQUESTS:
        return esiResponseCacheGetNumInvReqs();
    case ESI_TAG_INV_ELEMENTS:
        return esiResponseCacheGetNumInvEles();
    default:
        return 0;
    }
}

int copyCacheId(void *response, void *argument)
{
    const char *id = esiResponseGetCacheId(static_cast<const EsiResponse *>(response));
    if (id != nullptr) {
        static_cast<std::vector<std::string> *>(argument)->emplace_back(id);
    }
    return ESI_SCAN_CONTINUE;
}

void cacheIds(std::vector<std::string> *ids)
{
    esiResponseCacheScan(copyCacheId, ids);
}

constexpr EsiMonitorActions cacheActions = {
        monitorPid, resetCounters, invalidateAll, esiResponseCacheInvalidateGroup,
        counter,    cacheIds,
};

const char *readPiece(void *request, int *length)
{
    return callbacks()->readResponseBody(request, length);
}

int writePiece(void *request, const char *data, int length)
{
    return callbacks()->writeRequestBody(request, data, length);
}

// Takes a monitor out of the list, under the container lock.
void esiMonitorRemove(EsiMonitors *monitors, EsiMonitor *monitor)
{
    if (monitor->position != nullptr) {
        esiListRemove(monitors->list, monitor->position);
        monitor->position = nullptr;
    }
}

// Sets the stopped flag and shuts the connection down, so that a blocked read returns. The
// monitor must be listed (its request stays alive while it is) and the container locked.
void esiMonitorMarkDown(EsiMonitor *monitor)
{
    ESI_DEBUG("ESI: esiMonitorMarkDown");
    monitor->wire.stopped.store(1, std::memory_order_release);
    if (monitor->request != nullptr) {
        callbacks()->killESISocket(monitor->request);
    }
}

// Under the container lock.
void esiMonitorsMarkDown(EsiMonitors *monitors)
{
    for (EsiListElement *e = esiListGetHead(monitors->list); e != nullptr; e = esiListGetNext(e)) {
        esiMonitorMarkDown(static_cast<EsiMonitor *>(esiListGetObj(e)));
    }
}

// Stops every listed monitor and empties the list; each thread then ends and destroys its
// monitor without listing work of its own.
void esiMonitorsRemoveAllLocked(EsiMonitors *monitors)
{
    esiMonitorsMarkDown(monitors);
    while (EsiListElement *e = esiListGetHead(monitors->list)) {
        auto *monitor = static_cast<EsiMonitor *>(esiListGetObj(e));
        esiMonitorRemove(monitors, monitor);
    }
    ++monitors->generation;
    monitors->starts.clear();
}

void esiMonitorsRemoveAll(EsiMonitors *monitors)
{
    EsiLockGuard guard(monitors->lock, "monitorsRemoveAll");
    esiMonitorsRemoveAllLocked(monitors);
}

// Tries `tryObtain` for up to `bound`: monitor threads hold the locks only briefly, a thread
// that an exit's signal handler interrupted perhaps for ever.
template <typename Try>
bool obtainWithin(Try tryObtain, std::chrono::milliseconds bound)
{
    constexpr std::chrono::milliseconds step{10};
    for (std::chrono::milliseconds waited{0}; waited < bound; waited += step) {
        if (tryObtain()) {
            return true;
        }
        std::this_thread::sleep_for(step);
    }
    return tryObtain();
}

// Closes the connection and releases the monitor. It must not be listed.
void esiMonitorDestroy(EsiMonitor *monitor)
{
    if (monitor == nullptr) {
        return;
    }
    ESI_DEBUG("ESI: esiMonitorDestroy");
    if (monitor->request != nullptr) {
        const int rc = callbacks()->killESISocket(monitor->request);
        ESI_DEBUG("ESI: esiMonitorDestroy: return code from killsocket =%d=", rc);
        callbacks()->requestDestroy(monitor->request); // closes the connection
    }
    esiMonitorWireClean(&monitor->wire);
    esiFree(monitor->serverGroupName);
    esiFree(monitor->serverName);
    delete monitor;
}

// Listed monitors of the group, under the container lock.
int getServerGroupMonitorCount(EsiMonitors *monitors, const char *serverGroupName)
{
    int count = 0;
    for (EsiListElement *e = esiListGetHead(monitors->list); e != nullptr; e = esiListGetNext(e)) {
        const auto *monitor = static_cast<const EsiMonitor *>(esiListGetObj(e));
        count += strcmp(monitor->serverGroupName, serverGroupName) == 0 ? 1 : 0;
    }
    return count;
}

void remove_sync_sigs(sigset_t *signalSet)
{
    for (int sig : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP}) {
        sigdelset(signalSet, sig);
    }
}

void *esiMonitorRun(void *argument)
{
    auto *monitor = static_cast<EsiMonitor *>(argument);
    EsiMonitors *monitors = monitor->container;
    ESI_DEBUG("ESI: esiMonitorRun: Block the synchronous signals");
    sigset_t signalSet;
    sigfillset(&signalSet);
    remove_sync_sigs(&signalSet);
    ESI_DEBUG("ESI: esiMonitorRun: Using pthread_sigmask for blocking signals");
    const int rc = pthread_sigmask(SIG_SETMASK, &signalSet, nullptr);
    ESI_DEBUG("ESI: esiMonitorRun: signal blocking - %d", rc);
    ESI_DEBUG("ESI: esiMonitorRun: entry");

    esiMonitorServe(&monitor->wire);

    ESI_WARN("ESI: esiMonitorRun: monitor for %.256s_%.256s terminating...",
             monitor->serverGroupName, monitor->serverName);
    // Counting and removing in one section: of two monitors ending together, the one that
    // leaves the group without monitors empties the caches.
    bool last = false;
    {
        EsiLockGuard guard(monitors->lock, "esiMonitorRun");
        esiMonitorRemove(monitors, monitor);
        const int count = getServerGroupMonitorCount(monitors, monitor->serverGroupName);
        ESI_DEBUG("ESI: esiMonitorRun: Current number of monitors: '%d'", count);
        last = count == 0;
    }
    if (last) {
        ESI_WARN("ESI: esiMonitorRun: Invalidating cache for %.256s_%.256s.",
                 monitor->serverGroupName, monitor->serverName);
        invalidateAll();
    }
    esiMonitorDestroy(monitor);
    // Told under the mutex: the waiter cannot return (and the process end) before the
    // notification is done with the condition variable.
    MonitorThreads &threads = monitorThreads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    --threads.running;
    threads.ended.notify_all();
    return nullptr;
}

// The request copy the connection is made with: a POST of the servlet path without the
// browser's identity, over HTTPS where the server offers it.
void *monitorRequest(void *request, const char *groupName)
{
    const EsiCallBacks *cb = callbacks();
    void *copy = cb->myRequestCopy(request);
    if (copy == nullptr) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to copy request for '%.256s'", groupName);
        return nullptr;
    }
    if (cb->setRequestMethod(copy, "POST") != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set method for '%.256s'", groupName);
    } else if (cb->setRequestScheme(copy, "https") != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set scheme for '%.256s'", groupName);
    } else if (cb->setRequestUrl(copy, invServlet) != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set URL path for '%.256s'", groupName);
    } else if (cb->setRequestHeader(copy, "Transfer-Encoding", "chunked") != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set Transfer-Encoding header for '%.256s'",
                  groupName);
    } else if (cb->setRequestHeader(copy, "Connection", "Keep-Alive") != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set Connection header for '%.256s'", groupName);
    } else {
        for (const char *name : identityHeaders) {
            cb->setRequestHeader(copy, name, nullptr);
        }
        return copy;
    }
    cb->requestDestroy(copy);
    return nullptr;
}

// Creates one monitor: the exchange with the servlet runs without the container lock; the
// monitor is listed and its thread started under it, unless a monitor of the same server is
// listed already or the container was cleaned meanwhile (then the new one is destroyed).
// 1 when a monitor was started.
int esiMonitorCreate(EsiMonitors *monitors, void *request, const char *groupName,
                     uint64_t generation, std::vector<std::string> *tried)
{
    ESI_DEBUG("ESI: esiMonitorCreate: server group '%.256s'", groupName);
    const EsiCallBacks *cb = callbacks();
    auto *monitor = new (std::nothrow) EsiMonitor{};
    if (monitor == nullptr) {
        return 0;
    }
    monitor->container = monitors;
    monitor->request = monitorRequest(request, groupName);
    monitor->serverGroupName = esiStrDup(groupName);
    if (monitor->request == nullptr || monitor->serverGroupName == nullptr) {
        esiMonitorDestroy(monitor);
        return 0;
    }
    esiMonitorWireInit(&monitor->wire, readPiece, writePiece, monitor->request, &cacheActions);

    // The target: a marked-up server with no monitor that this start has not tried yet.
    int useChosen = 0;
    if (const EsiMonitorPluginCalls *calls = pluginCalls.load(std::memory_order_acquire)) {
        std::vector<std::string> taken = *tried;
        {
            EsiLockGuard guard(monitors->lock, "monitorCreate");
            for (EsiListElement *e = esiListGetHead(monitors->list); e != nullptr;
                 e = esiListGetNext(e)) {
                const auto *other = static_cast<const EsiMonitor *>(esiListGetObj(e));
                if (strcmp(other->serverGroupName, groupName) == 0) {
                    taken.emplace_back(other->serverName);
                }
            }
        }
        std::vector<const char *> names;
        for (const std::string &name : taken) {
            names.push_back(name.c_str());
        }
        if (calls->chooseServer(monitor->request, names.data(), static_cast<int>(names.size())) !=
            0) {
            ESI_DEBUG("ESI: esiMonitorCreate: every marked-up server of '%.256s' has a monitor",
                      groupName);
            esiMonitorDestroy(monitor);
            return 0;
        }
        useChosen = 1;
        if (const char *chosen = cb->getRequestServer(monitor->request); chosen != nullptr) {
            tried->emplace_back(chosen);
        }
    }
    ESI_DEBUG("ESI: esiMonitorCreate: sending request to '%.256s' for server group '%.256s'",
              invServlet, groupName);
    // -1: the server's own I/O time-out bounds the connect and the response head; the body
    // is then read without one. A chosen server is tried first.
    if (cb->varnexWriteRequestReadResponse(monitor->request, -1, useChosen) != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to send request to '%.256s' for server group "
                  "'%.256s'",
                  invServlet, groupName);
        esiMonitorDestroy(monitor);
        return 0;
    }
    const int status = cb->getResponseStatus(monitor->request);
    if (status != 200) {
        // Logged only: the answer is no business of the browser whose request started this.
        ESI_ERROR("ESI: esiMonitorCreate: unable to talk to invalidator servlet '%.256s' for "
                  "server group '%.256s'",
                  invServlet, groupName);
        ESI_DEBUG("ESI: esiMonitorWriteError: status: %d; message: %.256s", status,
                  esiStrVal(cb->getResponseMessage(monitor->request)));
        esiMonitorDestroy(monitor);
        return 0;
    }
    monitor->serverName = esiStrDup(cb->getRequestServer(monitor->request));
    if (monitor->serverName == nullptr) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to get the server name that handled the request "
                  "to invalidator servlet '%.256s' for server group '%.256s'",
                  invServlet, groupName);
        esiMonitorDestroy(monitor);
        return 0;
    }

    EsiLockGuard guard(monitors->lock, "monitorCreate");
    if (monitors->generation != generation || enabledSetting.load() == 0) {
        esiMonitorDestroy(monitor); // cleaned or switched off meanwhile
        return 0;
    }
    for (EsiListElement *e = esiListGetHead(monitors->list); e != nullptr; e = esiListGetNext(e)) {
        const auto *other = static_cast<const EsiMonitor *>(esiListGetObj(e));
        if (strcmp(other->serverGroupName, groupName) == 0 &&
            strcmp(other->serverName, monitor->serverName) == 0) {
            ESI_DEBUG("ESI: esiMonitorCreate: Persistent connection already exists to the server "
                      "%.256s_%.256s",
                      groupName, monitor->serverName);
            esiMonitorDestroy(monitor);
            return 0;
        }
    }
    monitor->position = esiListAddTail(monitors->list, monitor);
    if (monitor->position == nullptr) {
        esiMonitorDestroy(monitor);
        return 0;
    }
    ESI_DEBUG("ESI: esiMonitorCreate: starting invalidation monitor thread for '%.256s_%.256s'",
              groupName, monitor->serverName);
    {
        std::lock_guard<std::mutex> threads(monitorThreads().mutex);
        ++monitorThreads().running;
    }
    if (esiThreadCreate(esiMonitorRun, monitor, &monitor->thread) == 0) {
        {
            std::lock_guard<std::mutex> threads(monitorThreads().mutex);
            --monitorThreads().running;
        }
        ESI_ERROR("ESI: esiMonitorCreate: unable to start the monitor thread for "
                  "'%.256s_%.256s'",
                  groupName, monitor->serverName);
        esiMonitorRemove(monitors, monitor);
        esiMonitorDestroy(monitor);
        return 0;
    }
    ESI_DEBUG("ESI: esiMonitorCreate: successfully created for '%.256s_%.256s'", groupName,
              monitor->serverName);
    return 1;
}

int esiMonitorStart(EsiMonitors *monitors, void *request)
{
    const EsiCallBacks *cb = callbacks();
    const char *name = cb->getRequestServerGroup(request);
    if (name == nullptr) {
        return -1;
    }
    const std::string groupName = name;
    const int markedUp = cb->getRequestServerGroupNumberOfMarkedUpServers(request);
    uint64_t generation = 0;
    int missing = 0;
    {
        EsiLockGuard guard(monitors->lock, "monitorStart");
        const int count = getServerGroupMonitorCount(monitors, groupName.c_str());
        ESI_DEBUG("ESI: esiMonitorStart: Number of monitors: '%d' Number of markedUp servers: "
                  "'%d'",
                  count, markedUp);
        if (count >= markedUp) {
            ESI_DEBUG("ESI: esiMonitorStart: monitor already started for all active servers in "
                      "'%.256s'",
                      groupName.c_str());
            return 0;
        }
        GroupStart &start = monitors->starts[groupName];
        // Another thread is at it, or an attempt failed lately and was reported then: no
        // second report on every fetch until the next attempt.
        if (start.starting || std::chrono::steady_clock::now() < start.notBefore) {
            return 0;
        }
        start.starting = true;
        generation = monitors->generation;
        missing = markedUp - count;
    }

    int started = 0;
    std::vector<std::string> tried;
    for (int i = 0; i < missing; ++i) {
        started += esiMonitorCreate(monitors, request, groupName.c_str(), generation, &tried);
    }

    EsiLockGuard guard(monitors->lock, "monitorStart");
    const int count = getServerGroupMonitorCount(monitors, groupName.c_str());
    if (monitors->generation == generation) {
        GroupStart &start = monitors->starts[groupName];
        start.starting = false;
        if (started == 0) {
            start.notBefore = std::chrono::steady_clock::now() + startRetryInterval;
        }
    }
    ESI_DEBUG("ESI: esiMonitorStart: Current number of monitors: '%d'", count);
    return count > 0 ? 0 : -1;
}

EsiMonitors *esiMonitorsCreate()
{
    auto *monitors = new (std::nothrow) EsiMonitors{};
    if (monitors == nullptr) {
        return nullptr;
    }
    monitors->lock = esiLockCreate("monitor");
    monitors->list = esiListCreate(nullptr, nullptr);
    if (monitors->lock == nullptr || monitors->list == nullptr) {
        esiLockDestroy(monitors->lock);
        esiListDestroy(monitors->list);
        delete monitors;
        return nullptr;
    }
    return monitors;
}

// Waits, bounded, until every monitor thread has ended; with `lock` already held.
void waitForThreads(std::unique_lock<std::mutex> &lock)
{
    MonitorThreads &threads = monitorThreads();
    if (!threads.ended.wait_for(lock, cleanWait, [&threads] { return threads.running == 0; })) {
        ESI_WARN("ESI: esiMonitorClean: %d monitor threads still running", threads.running);
    }
}

} // namespace

void esiMonitorSetPluginCalls(const EsiMonitorPluginCalls *calls)
{
    pluginCalls.store(calls, std::memory_order_release);
}

int esiMonitorInit(int enabled)
{
    ESI_TRACE("ESI: esiMonitorInit");
    enabledSetting.store(enabled, std::memory_order_release);
    EsiMonitors *monitors = mons.load(std::memory_order_acquire);
    if (monitors == nullptr) {
        monitors = esiMonitorsCreate();
        if (monitors == nullptr) {
            return -1;
        }
        mons.store(monitors, std::memory_order_release);
        return 0;
    }
    // A reload: the monitors run on the configuration being replaced; new ones start on the
    // new one with the next requests.
    esiMonitorsRemoveAll(monitors);
    return 0;
}

int esiMonitorStartIfNotStarted(void *request)
{
    if (enabledSetting.load(std::memory_order_acquire) == 0) {
        return 0;
    }
    EsiMonitors *monitors = mons.load(std::memory_order_acquire);
    if (monitors == nullptr || request == nullptr || callbacks() == nullptr) {
        return -1;
    }
    return esiMonitorStart(monitors, request);
}

void esiMonitorClean()
{
    ESI_DEBUG("ESI: esiMonitorClean");
    EsiMonitors *monitors = mons.load(std::memory_order_acquire);
    if (monitors == nullptr) {
        return;
    }
    esiMonitorsRemoveAll(monitors);
    std::unique_lock<std::mutex> lock(monitorThreads().mutex);
    waitForThreads(lock);
}

void esiMonitorCleanAtExit()
{
    ESI_DEBUG("ESI: esiMonitorCleanAtExit");
    enabledSetting.store(0, std::memory_order_release);
    EsiMonitors *monitors = mons.load(std::memory_order_acquire);
    if (monitors == nullptr) {
        return;
    }
    if (!obtainWithin([monitors] { return esiLockTryObtain(monitors->lock); }, exitLockWait)) {
        ESI_DEBUG("ESI: esiMonitorCleanAtExit: the monitor lock is held; the exit closes the "
                  "connections");
        return;
    }
    esiMonitorsRemoveAllLocked(monitors);
    esiLockRelease(monitors->lock);
    std::unique_lock<std::mutex> lock(monitorThreads().mutex, std::defer_lock);
    if (obtainWithin([&lock] { return lock.try_lock(); }, exitLockWait)) {
        waitForThreads(lock);
    }
}

int esiMonitorGetCount()
{
    EsiMonitors *monitors = mons.load(std::memory_order_acquire);
    if (monitors == nullptr) {
        return 0;
    }
    EsiLockGuard guard(monitors->lock, "monitorCount");
    return esiListGetCount(monitors->list);
}
