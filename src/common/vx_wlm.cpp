// Loading a workload-management library, binding its entry points, and the exchange of one
// request's facts for its list of servers.
#include "vx_wlm.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>

#include "lib_htclient.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_transport.h"

// The library reads header records as a name text address followed by a value text address.
static_assert(std::is_standard_layout_v<HtHeader>);
static_assert(offsetof(HtHeader, name) == 0 && offsetof(HtHeader, value) == sizeof(char *));

namespace
{

// Results of the library interface, in the core's codes.
constexpr int WLM_LOAD_FAILED = VX_NO_SOCKET; // 5
constexpr int WLM_INIT_FAILED = VX_NO_SERVER; // 4
constexpr int WLM_ERROR = VX_NO_SOCKET;       // 5

using WlmInitFunction = void (*)(WlmHttpInfo *info);
using WlmGetServerListFunction = void (*)(WlmHttpInfo *info);
using WlmHelloWorldFunction = int (*)();

// One library's entry points. Never changed and never freed once made: a request thread may be
// calling through a set that a reload has just replaced.
struct WlmEntryPoints {
    void *handle;
    WlmInitFunction r_wlmInit;
    WlmGetServerListFunction r_wlmGetServerList;
    WlmHelloWorldFunction r_wlmHelloWorld;
    const WlmEntryPoints *next; // every set made, so that reloading a library reuses its set
};

// The set every request uses; replaced in one store, so it is never half bound or empty
// once a library has been loaded.
std::atomic<const WlmEntryPoints *> boundEntryPoints{nullptr};

std::mutex entryPointsMutex;                     // guards madeEntryPoints
const WlmEntryPoints *madeEntryPoints = nullptr; // guarded by entryPointsMutex

// The set for these entry points: one made earlier (the system hands back the library already
// loaded under the same name), else a new one. None when memory is short.
const WlmEntryPoints *internEntryPoints(const WlmEntryPoints &found)
{
    std::lock_guard<std::mutex> guard(entryPointsMutex);
    for (const WlmEntryPoints *e = madeEntryPoints; e != nullptr; e = e->next) {
        if (e->handle == found.handle && e->r_wlmInit == found.r_wlmInit &&
            e->r_wlmGetServerList == found.r_wlmGetServerList &&
            e->r_wlmHelloWorld == found.r_wlmHelloWorld) {
            return e;
        }
    }
    auto *made = new (std::nothrow) WlmEntryPoints(found);
    if (made == nullptr) {
        return nullptr;
    }
    made->next = madeEntryPoints;
    madeEntryPoints = made;
    return made;
}

template <typename F>
F lookUp(void *handle, const char *name)
{
    return reinterpret_cast<F>(dlsym(handle, name));
}

// Opens the library and resolves its entry points without binding them. None, logged, when
// the name is refused, the library cannot be opened or an entry point is missing.
const WlmEntryPoints *resolveLibrary(const char *library)
{
    VX_DEBUG("vx_wlm: loadWLMLibrary: In load wlm library");
    if (library == nullptr || library[0] == '\0') {
        VX_ERROR("vx_wlm: loadWLMLibrary: Failed to load wlm library: no library name given");
        return nullptr;
    }
    if (library[0] != '/') {
        if (strchr(library, '/') != nullptr) {
            // Resolved against the web server's working directory, which nobody chose for it.
            VX_ERROR("vx_wlm: loadWLMLibrary: Refusing the wlm library %s: give an absolute path",
                     library);
            return nullptr;
        }
        VX_WARN("vx_wlm: loadWLMLibrary: The wlm library %s is not an absolute path; it is "
                "searched along the system's library path",
                library);
    }
    void *handle = dlopen(library, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        VX_ERROR("vx_wlm: loadWLMLibrary: Failed to load wlm library %s",
                 reason != nullptr ? reason : "unknown error");
        return nullptr;
    }
    // The library stays open whatever follows: the system may hand the same handle to a set
    // already in use.
    WlmEntryPoints found{};
    found.handle = handle;
    found.r_wlmInit = lookUp<WlmInitFunction>(handle, "vplInit");
    found.r_wlmGetServerList = lookUp<WlmGetServerListFunction>(handle, "vplGetServerList");
    found.r_wlmHelloWorld = lookUp<WlmHelloWorldFunction>(handle, "vplHelloWorld");
    if (found.r_wlmInit == nullptr || found.r_wlmGetServerList == nullptr ||
        found.r_wlmHelloWorld == nullptr) {
        VX_ERROR("vx_wlm: loadWLMLibrary: Failed to resolve the wlm library functions");
        return nullptr;
    }
    const WlmEntryPoints *entryPoints = internEntryPoints(found);
    if (entryPoints == nullptr) {
        VX_ERROR("vx_wlm: loadWLMLibrary: Failed to allocate the wlm library entry points");
        return nullptr;
    }
    if (vxLogEnabled(LOG_DEBUG)) {
        int hello = entryPoints->r_wlmHelloWorld();
        VX_DEBUG("vx_wlm: loadWLMLibrary: HelloWorld returns %d", hello);
    }
    return entryPoints;
}

bool usableServer(const WlmServer &server)
{
    return server.host != nullptr && server.host[0] != '\0' && server.port >= 1 &&
           server.port <= 65535;
}

// Keeps the first WLM_MAX_SERVERS records the library counted, dropping the unusable ones
// and moving the rest up in order. 0; 5 for a negative count.
int keepUsableServers(WlmHttpInfo *info)
{
    int count = info->numServers;
    if (count < 0) {
        VX_ERROR("vx_wlm: wlmGetServerList: The wlm library returned a negative server count %d",
                 count);
        return WLM_ERROR;
    }
    if (count > WLM_MAX_SERVERS) {
        VX_WARN("vx_wlm: wlmGetServerList: The wlm library returned %d servers; only the first %d "
                "are used",
                count, WLM_MAX_SERVERS);
        count = WLM_MAX_SERVERS;
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const WlmServer &server = info->servers[i];
        if (!usableServer(server)) {
            VX_WARN("vx_wlm: wlmGetServerList: Skipping server record %d: no host, or port %d "
                    "outside 1..65535",
                    i, static_cast<int>(server.port));
            continue;
        }
        VX_DEBUG("vx_wlm: wlmGetServerList: Server %d: %s:%d protocol %d", kept,
                 server.host != nullptr ? server.host : "(null)", static_cast<int>(server.port),
                 static_cast<int>(server.protocol));
        if (kept != i) {
            info->servers[kept] = server;
        }
        ++kept;
    }
    for (int i = kept; i < WLM_MAX_SERVERS; ++i) {
        info->servers[i] = WlmServer{};
    }
    info->numServers = kept;
    return VX_OK;
}

// The header slots of the outgoing request, copied with their records into the request's
// pool: what the library does with them cannot change the request that is sent.
int copyHeaders(WlmHttpInfo *info, const HtRequest *outgoing, MPool *pool)
{
    info->headers = nullptr;
    info->numHeaders = 0;
    HtHeader **slots = htrequestGetHeaders(outgoing);
    int count = htrequestGetNumHeaders(outgoing);
    if (slots == nullptr || count <= 0) {
        return VX_OK;
    }
    auto **copy = static_cast<HtHeader **>(
            mpoolCalloc(pool, count + 1, static_cast<int32_t>(sizeof(HtHeader *))));
    auto *records = static_cast<HtHeader *>(
            mpoolCalloc(pool, count, static_cast<int32_t>(sizeof(HtHeader))));
    if (copy == nullptr || records == nullptr) {
        return VX_NO_MEMORY;
    }
    int used = 0;
    for (int i = 0; i < count && slots[i] != nullptr; ++i) {
        records[used] = *slots[i];
        copy[used] = &records[used];
        ++used;
    }
    info->headers = copy;
    info->numHeaders = used;
    return VX_OK;
}

} // namespace

int loadWLMLibrary(const char *library) noexcept
{
    const WlmEntryPoints *entryPoints = resolveLibrary(library);
    if (entryPoints == nullptr) {
        return 0;
    }
    boundEntryPoints.store(entryPoints, std::memory_order_release);
    return 1;
}

int wlmInit(const char *library, const char *configFile) noexcept
{
    VX_DEBUG("vx_wlm: wlmInit: In wlmInit");
    // Resolved into a set of its own: the set in use stays bound until this one is ready.
    const WlmEntryPoints *entryPoints = resolveLibrary(library);
    if (entryPoints == nullptr) {
        VX_ERROR("vx_wlm: wlmInit: Failed to load the wlm library");
        return WLM_LOAD_FAILED;
    }
    (void) transportCacheInitialize();

    WlmHttpInfo init{};
    init.configFile = const_cast<char *>(configFile);
    init.log = wlmLog;
    entryPoints->r_wlmInit(&init);
    if (init.rc != 0) {
        VX_ERROR("vx_wlm: wlmInit: Failed to initialize the wlm library rc = %d",
                 static_cast<int>(init.rc));
        return WLM_INIT_FAILED;
    }
    boundEntryPoints.store(entryPoints, std::memory_order_release);
    return VX_OK;
}

int wlmIsLoaded() noexcept
{
    return boundEntryPoints.load(std::memory_order_acquire) != nullptr ? 1 : 0;
}

int wlmPopulateHttpInfo(WlmHttpInfo *info, Request *request) noexcept
{
    if (info == nullptr) {
        return VX_NO_MEMORY;
    }
    RequestInfo *requestInfo = requestGetRequestInfo(request);
    const ExtRequestInfo *ext =
            requestInfo != nullptr ? requestInfoGetExtRequestInfo(requestInfo) : nullptr;
    const char *scheme = ext != nullptr ? extRequestInfoGetScheme(ext) : nullptr;
    info->uri = const_cast<char *>(requestInfoGetUri(requestInfo));
    info->hostname = const_cast<char *>(requestInfoGetHostname(requestInfo));
    info->port = requestInfoGetPort(requestInfo);
    info->remoteAddr =
            const_cast<char *>(ext != nullptr ? extRequestInfoGetRemoteAddr(ext) : nullptr);
    info->scheme = equalsIgnoreCase(scheme, "https") ? WLM_SCHEME_HTTPS : WLM_SCHEME_HTTP;
    // Cleared, so that a record the library counts but does not fill has no host.
    for (WlmServer &server : info->servers) {
        server = WlmServer{};
    }
    info->numServers = 0;
    info->rc = 0;
    info->log = wlmLog;
    return copyHeaders(info, htclientGetRequest(requestGetClient(request)),
                       requestInfo != nullptr ? requestInfo->pool : nullptr);
}

int wlmGetServerList(WlmHttpInfo *info) noexcept
{
    VX_DEBUG("vx_wlm: wlmGetServerList: Getting the server list");
    const WlmEntryPoints *entryPoints = boundEntryPoints.load(std::memory_order_acquire);
    if (entryPoints == nullptr || info == nullptr) {
        VX_ERROR("vx_wlm: wlmGetServerList: Error obtaining servers from WLM library");
        return WLM_ERROR;
    }
    entryPoints->r_wlmGetServerList(info);
    if (info->rc == 0) {
        VX_DEBUG("vx_wlm: wlmGetServerList: Got the server list");
        return keepUsableServers(info);
    }
    if (info->rc == WLM_RC_DECLINE) {
        VX_DEBUG("vx_wlm: wlmGetServerList: Declining the request");
        return VX_WLM_DECLINED;
    }
    VX_ERROR("vx_wlm: wlmGetServerList: Error obtaining servers from WLM library");
    return WLM_ERROR;
}

void wlmLog(int level, const char *format, ...) noexcept
{
    Log *log = vxCurrentLog();
    if (log == nullptr || format == nullptr || (level == 1 && log->level < LOG_TRACE)) {
        return;
    }
    char line[4096];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    size_t end = strnlen(line, sizeof line);
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) {
        line[--end] = '\0';
    }
    // The library may log request data: the writer escapes it, so no line can be forged.
    logTrace(log, "%s", line);
}

int wlmDestroy() noexcept
{
    VX_DEBUG("vx_wlm: wlmDestroy: In wlmDestroy");
    (void) transportCacheDestroy();
    return 0;
}
