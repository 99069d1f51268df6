// The configuration lifecycle: start-up, loading and reloading the file, reference counting
// and retirement of replaced configurations, the periodic change check.
//
// Locks: configMutex guards vxConfig and the reference counts and dead flags of every
// configuration, and is held only for those few steps. loadMutex lets one load run at a
// time; it is held across the parse, never while configMutex is wanted by the same thread
// first (order: loadMutex, then configMutex). stateMutex guards the file name and the
// signature of the file last tried; it is never held across I/O.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "lib_mutex.h"
#include "lib_security.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_config_parser.h"
#include "vx_esi.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_reqmetrics.h"
#include "vx_request_info.h"
#include "vx_result.h"

// A load that the parser refused passes its status on as the load's result.
static_assert(int{VX_PARSE_NO_RESOURCE} == VX_CONFIG_NO_RESOURCE);
static_assert(int{VX_PARSE_INVALID} == VX_CONFIG_INVALID);

namespace
{

// What identifies one version of the file: a rewrite within the same second, or a file
// completed after a half-written one was read, still differs.
struct FileSignature {
    int64_t seconds;
    int64_t nanoseconds;
    int64_t size;
    bool valid;
};

bool sameSignature(const FileSignature &a, const FileSignature &b)
{
    return a.valid && b.valid && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds &&
           a.size == b.size;
}

FileSignature signatureOf(const struct stat &info)
{
    return {static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec),
            static_cast<int64_t>(info.st_size), true};
}

Mutex configMutex = {PTHREAD_MUTEX_INITIALIZER};
Config *vxConfig = nullptr; // under configMutex

Mutex loadMutex = {PTHREAD_MUTEX_INITIALIZER};

Mutex stateMutex = {PTHREAD_MUTEX_INITIALIZER};
char *configFilename = nullptr;      // under stateMutex
FileSignature configLastSignature{}; // under stateMutex

// A file that cannot be examined by the change check is reported once until it can be again.
std::atomic<bool> statFailureReported{false};

std::atomic<int64_t> configsLoaded{0};
std::atomic<int64_t> configsDestroyed{0};

// A copy of the file name (malloc'd); none when there is none.
char *copyFilename()
{
    MutexGuard guard(&stateMutex);
    return configFilename != nullptr ? strdup(configFilename) : nullptr;
}

FileSignature lastSignature()
{
    MutexGuard guard(&stateMutex);
    return configLastSignature;
}

// A parser that did not hand its Config on takes the partial one with it.
int destroyParserWithConfig(ConfigParser *parser)
{
    return configParserDestroy(parser, 1);
}

void destroyConfig(Config *config)
{
    configDestroy(config);
    configsDestroyed.fetch_add(1, std::memory_order_relaxed);
}

// A failure of a load goes to the log, standard error and standard output: the web server
// sends the last two to its error log.
void tellConsole(const char *message)
{
    fprintf(stderr, "%s\n", message);
    fflush(stderr);
    fprintf(stdout, "%s\n", message);
    fflush(stdout);
}

// The file name on standard error and standard output, which the log writer does not guard.
using ConsoleText = LogEscapedText<1024>;

int loadConfig();

// Replaces a process-wide mutex: the new one is created first, so a failure leaves the old
// one in place.
bool renewMutex(Mutex *&slot)
{
    Mutex *fresh = mutexCreate();
    if (fresh == nullptr) {
        return false;
    }
    Mutex *old = slot;
    slot = fresh;
    mutexDestroy(old);
    return true;
}

} // namespace

int varnexInit(const VxStartInfo *startInfo) noexcept
{
    VX_DEBUG("vx_common: varnexInit: Initializing Varnex Plug-in");
    if (startInfo == nullptr || startInfo->configFilename == nullptr) {
        VX_ERROR("vx_common: varnexInit: no configuration filename specified");
        return VX_CONFIG_INVALID;
    }
    char *copy = strdup(startInfo->configFilename);
    if (copy == nullptr) {
        VX_ERROR("vx_common: varnexInit: strdup() of config file failed");
        return VX_CONFIG_NO_RESOURCE;
    }
    {
        MutexGuard guard(&stateMutex);
        // Every start-up pass reads the file, changed or not: a restart reopens the file's
        // log and rereads a file that failed before. The current configuration, one that a
        // restart kept, stays when this load fails.
        configLastSignature = {};
        free(configFilename);
        configFilename = copy;
    }
    // The configuration mutex is static and never replaced: nothing can fail there.
    if (!renewMutex(logMutex)) {
        VX_ERROR("vx_common: varnexInit: Failed to create the log mutex");
        return VX_CONFIG_NO_MUTEX;
    }
    if (!renewMutex(reqMetricsMutex)) {
        VX_ERROR("vx_common: varnexInit: Failed to create the reqMetrics mutex");
        return VX_CONFIG_NO_MUTEX;
    }
    // The start-up load, in the parent before any child exists: the only pass on which the
    // shipped key database's password expiry may be reset (never on a reload).
    securitySetStartupPass(1);
    int rc = varnexUpdateConfig();
    securitySetStartupPass(0);
    if (rc != 0) {
        VX_ERROR("vx_common: varnexInit: Failed to load the config file");
        return rc;
    }
    osLogSysInfo(vxCurrentLog(), startInfo->webServerVersion);
    return VX_CONFIG_OK;
}

int varnexUpdateConfig() noexcept
{
    MutexGuard load(&loadMutex);
    return loadConfig();
}

namespace
{

// The load itself. Caller holds loadMutex.
int loadConfig()
{
    VX_DEBUG("vx_common: varnexUpdateConfig: begin updating configuration");
    VxMalloced<char> filename(copyFilename());
    if (!filename) {
        VX_ERROR("vx_common: varnexUpdateConfig: no configuration filename specified");
        return VX_CONFIG_INVALID;
    }
    ConsoleText shown(filename.get());
    char message[1200];
    struct stat info {
    };
    if (stat(filename.get(), &info) != 0) {
        const char *reason = strerror(errno);
        VX_ERROR("vx_common: varnexUpdateConfig: Failed to stat plugin config file: %s: %s",
                 filename.get(), reason);
        fprintf(stderr,
                "vx_common: varnexUpdateConfig: Failed to stat plugin config file: %s: %s\n",
                shown.text, reason);
        fflush(stderr);
        fprintf(stdout, "vx_common: varnexUpdateConfig: Failed to stat plugin config file for %s\n",
                shown.text);
        fflush(stdout);
        return VX_CONFIG_NO_RESOURCE;
    }
    FileSignature signature = signatureOf(info);
    bool haveCurrent = varnexHasConfig() != 0;
    {
        MutexGuard guard(&stateMutex);
        bool same = sameSignature(signature, configLastSignature);
        if (same && haveCurrent) {
            VX_DEBUG("vx_common: varnexUpdateConfig: plug-in config not modified");
            return VX_CONFIG_OK;
        }
        if (!same) {
            VX_DEBUG("vx_common: varnexUpdateConfig: Setting the last mod time");
        }
        // Stored before the parse: a file that fails is not tried again until it changes.
        configLastSignature = signature;
    }

    VxOwned<ConfigParser, destroyParserWithConfig> parser(configParserCreate(filename.get()));
    if (!parser) {
        VX_ERROR("vx_common: varnexUpdateConfig: Failed to create the parser object for %s",
                 filename.get());
        snprintf(message, sizeof message,
                 "vx_common: varnexUpdateConfig: Failed parsing the plugin config file for %s",
                 shown.text);
        tellConsole(message);
        return VX_CONFIG_NO_RESOURCE;
    }
    if (configParserParse(parser.get()) == 0) {
        int status = configParserGetStatus(parser.get());
        VX_ERROR("vx_common: varnexUpdateConfig: Failed parsing plugin config file:");
        tellConsole("vx_common: varnexUpdateConfig: Failed parsing the plugin config file");
        return status != VX_PARSE_OK
                       ? status
                       : VX_CONFIG_INVALID; // `parser` destroys the partial configuration
    }
    Config *fresh = configParserGetConfig(parser.get());
    configParserDestroy(parser.release(), 0);
    configSetLoadStamp(fresh, time(nullptr),
                       configsLoaded.fetch_add(1, std::memory_order_relaxed) + 1);

    // The ESI set-up of the new Config (its log is current already). Loads run one at a time
    // (loadMutex); the processor's monitor and cache locks are never taken under configMutex,
    // so it runs before, and the handler changes with the Config it belongs to.
    const Log *log = vxCurrentLog();
    VxRequestHandler esi = esiInitialize(fresh, log != nullptr ? static_cast<int>(log->level) : 1);

    Config *old = nullptr;
    bool destroyOld = false;
    {
        MutexGuard guard(&configMutex);
        old = vxConfig;
        vxConfig = fresh;
        requestHandler.store(esi != nullptr ? esi : varnexRequestHandler,
                             std::memory_order_release);
        if (old != nullptr) {
            configSetDead(old, 1);
            destroyOld = configGetReferenceCount(old) == 0;
        }
    }
    if (old != nullptr) {
        VX_DEBUG("vx_common: varnexUpdateConfig: Setting old config to dead");
        if (destroyOld) {
            VX_DEBUG("vx_common: varnexUpdateConfig: Destroying old config");
            destroyConfig(old); // dead and unreferenced: no thread can reach it any more
        }
    }
    VX_DEBUG("vx_common: varnexUpdateConfig: Updated configuration");
    return VX_CONFIG_OK;
}

} // namespace

Config *varnexGetConfig() noexcept
{
    MutexGuard guard(&configMutex);
    if (vxConfig != nullptr) {
        configIncReferenceCount(vxConfig);
    }
    return vxConfig;
}

int varnexReleaseConfig(Config *config) noexcept
{
    if (config == nullptr) {
        return 1;
    }
    bool destroy = false;
    bool dead = false;
    {
        MutexGuard guard(&configMutex);
        if (configGetReferenceCount(config) <= 0) {
            // A release without its take: counting on would free a Config still in use.
            VX_ERROR("vx_common: varnexReleaseConfig: Release of a config that holds no "
                     "reference");
            return 1;
        }
        configDecReferenceCount(config);
        dead = configIsDead(config) != 0;
        destroy = dead && configGetReferenceCount(config) == 0;
    }
    if (dead) {
        VX_DEBUG("vx_common: varnexReleaseConfig: Dead config detected");
    }
    if (destroy) {
        VX_DEBUG("vx_common: varnexReleaseConfig: Destroying config");
        destroyConfig(config);
    }
    return 1;
}

int varnexCheckConfig(const RequestInfo *info, Config *config) noexcept
{
    if (config == nullptr) {
        return 0;
    }
    int interval = configGetRefreshInterval(config);
    if (interval < 0) {
        VX_DEBUG("vx_common: varnexCheckConfig: Config refresh disabled");
        return 0;
    }
    time_t now = info != nullptr ? info->requestTime : time(nullptr);
    time_t next = configGetNextStatTime(config);
    VX_DEBUG("vx_common: varnexCheckConfig: Current time is %lld, next stat time is %lld",
             static_cast<long long>(now), static_cast<long long>(next));
    if (now <= next) {
        return 0;
    }
    VxMalloced<char> filename(copyFilename());
    struct stat status {
    };
    if (!filename || stat(filename.get(), &status) != 0) {
        // Counted as unchanged: a file briefly missing during a redeploy must not make every
        // request try a load that fails.
        if (!statFailureReported.exchange(true)) {
            VX_ERROR("vx_common: varnexCheckConfig: Failed to stat plugin config file: %s; it "
                     "counts as unchanged",
                     filename ? filename.get() : "(none)");
        }
        configSetNextStatTime(config, now);
        return 0;
    }
    statFailureReported.store(false);
    FileSignature signature = signatureOf(status);
    FileSignature last = lastSignature();
    VX_DEBUG("vx_common: varnexCheckConfig: Latest config time is %lld, lastModTime is %lld",
             static_cast<long long>(signature.seconds), static_cast<long long>(last.seconds));
    if (!sameSignature(signature, last)) {
        VX_DEBUG("vx_common: varnexConfigCheckConfig: New config detected");
        return 1;
    }
    configSetNextStatTime(config, now);
    return 0;
}

Config *varnexTakeRequestConfig(const RequestInfo *info, const char *caller) noexcept
{
    if (caller == nullptr) {
        caller = "varnexTakeRequestConfig";
    }
    Config *config = varnexGetConfig();
    if (config == nullptr || varnexCheckConfig(info, config) == 0) {
        return config;
    }
    // A request never waits for another thread's load: it goes on with the configuration it
    // holds, and the loader replaces it for the requests after.
    if (pthread_mutex_trylock(&loadMutex.mutex) != 0) {
        VX_DEBUG("vx_common: %s: The config is being reloaded; using the current one", caller);
        return config;
    }
    VX_DEBUG("vx_common: %s: Attempting to reload the config", caller);
    varnexReleaseConfig(config);
    int rc = loadConfig();
    mutexUnlock(&loadMutex);
    if (rc != 0) {
        VX_ERROR("vx_common: %s: Config reloading FAILED; using old config", caller);
        char message[256];
        snprintf(message, sizeof message,
                 "vx_common: %s: Config reloading FAILED; using old config", caller);
        tellConsole(message);
    } else {
        VX_PLUGIN("vx_common: %s: Config was successfully reloaded", caller);
    }
    return varnexGetConfig();
}

int varnexGetConfigFilename(char *buffer, int size) noexcept
{
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    buffer[0] = '\0';
    const char *file = getenv("VXA_PLUGIN_CONFIG_FILE");
    const char *home = getenv("VXA_HOME");
    constexpr const char *DEFAULT_HOME = "/opt/Zalvo/Varnex/Plugins";
    constexpr const char *SUFFIX = "/config/cells/plugin-cfg.xml";
    size_t needed = 0;
    if (file != nullptr && *file != '\0') {
        needed = strlen(file) + 1;
    } else {
        if (home == nullptr || *home == '\0') {
            home = DEFAULT_HOME;
        }
        needed = strlen(home) + strlen(SUFFIX) + 1;
    }
    if (needed > static_cast<size_t>(size)) {
        VX_ERROR("vx_common: varnexGetConfigFilename: Config file path too long: %lld for "
                 "confFile: %d",
                 static_cast<long long>(needed), size);
        return 0;
    }
    if (file != nullptr && *file != '\0') {
        snprintf(buffer, static_cast<size_t>(size), "%s", file);
    } else {
        snprintf(buffer, static_cast<size_t>(size), "%s%s", home, SUFFIX);
    }
    struct stat info {
    };
    if (stat(buffer, &info) != 0) {
        VX_ERROR("vx_common: varnexInit: Failed to stat file %s. ", buffer);
        VX_ERROR("vx_common:    If the plugin-cfg.xml file is not located at %s", buffer);
        VX_ERROR("vx_common:    set the VXA_PLUGIN_CONFIG_FILE environment variable to the correct "
                 "plugin-cfg.xml file");
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

int varnexHasConfig() noexcept
{
    MutexGuard guard(&configMutex);
    return vxConfig != nullptr ? 1 : 0;
}

void varnexTerminate() noexcept
{
    Config *old = nullptr;
    bool destroy = false;
    {
        MutexGuard guard(&configMutex);
        old = vxConfig;
        vxConfig = nullptr;
        if (old != nullptr) {
            configSetDead(old, 1);
            destroy = configGetReferenceCount(old) == 0;
        }
    }
    if (destroy) {
        destroyConfig(old);
    }
    {
        MutexGuard guard(&stateMutex);
        configLastSignature = {};
    }
    statFailureReported.store(false);
}

void varnexGetConfigCountsForTest(int64_t *loaded, int64_t *destroyed) noexcept
{
    if (loaded != nullptr) {
        *loaded = configsLoaded.load();
    }
    if (destroyed != nullptr) {
        *destroyed = configsDestroyed.load();
    }
}
