// The binding to an ARM 4.0 agent: loading and resolving the library, the application of this
// process, the transaction of each forwarded request, and correlators as text.
//
// Locks: each application handle's initMutex is held while its registration steps run (agent
// calls, no other lock). The function table is published in one atomic store and never freed.
#include "vx_arm.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <unistd.h>

#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_global_settings.h"
#include "vx_log.h"
#include "vx_os.h"
#include "vx_reqmetrics.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_trusted_proxy_group.h"

namespace
{

// The nineteen functions, in the order they are resolved and checked.
#define VX_ARM_FUNCTIONS(X)                                                                        \
    X(register_application)                                                                        \
    X(destroy_application)                                                                         \
    X(start_application)                                                                           \
    X(register_transaction)                                                                        \
    X(start_transaction)                                                                           \
    X(stop_transaction)                                                                            \
    X(update_transaction)                                                                          \
    X(discard_transaction)                                                                         \
    X(block_transaction)                                                                           \
    X(unblock_transaction)                                                                         \
    X(bind_thread)                                                                                 \
    X(unbind_thread)                                                                               \
    X(report_transaction)                                                                          \
    X(generate_correlator)                                                                         \
    X(get_correlator_length)                                                                       \
    X(get_correlator_flags)                                                                        \
    X(get_arrival_time)                                                                            \
    X(get_error_message)                                                                           \
    X(is_charset_supported)

// One pointer per entry of VX_ARM_FUNCTIONS, typed by decltype from the agent's own declaration.
// decltype does not use the function, so the program needs no link against the agent library. A
// table is not changed once it is published.
struct ArmFunctions {
#define VX_ARM_SLOT(name) decltype(&arm_##name) r_arm_##name;
    VX_ARM_FUNCTIONS(VX_ARM_SLOT)
#undef VX_ARM_SLOT
    const ArmFunctions *next; // every table made, so that loading the same library reuses one
};
static_assert(std::is_trivial_v<ArmFunctions>);

// The line for each missing function, in the order of VX_ARM_FUNCTIONS.
constexpr const char *missingFunctionLines[] = {
        "vx_arm: loadArmLibrary: r_arm_register_application function undefined",
        "vx_arm: loadArmLibrary: r_arm_destroy_application function undefined",
        "vx_arm: loadArmLibrary: r_arm_start_application function undefined",
        "vx_arm: loadArmLibrary: r_arm_register_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_start_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_stop_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_update_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_discard_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_block_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_unblock_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_bind_thread function undefined",
        "vx_arm: loadArmLibrary: r_arm_unbind_thread function undefined",
        "vx_arm: loadArmLibrary: r_arm_report_transaction function undefined",
        "vx_arm: loadArmLibrary: r_arm_generate_correlator function undefined",
        "vx_arm: loadArmLibrary: r_arm_get_correlator_length function undefined",
        "vx_arm: loadArmLibrary: r_arm_get_correlator_flags  function undefined",
        "vx_arm: loadArmLibrary: r_arm_get_arrival_time function undefined",
        "vx_arm: loadArmLibrary: r_arm_get_error_message function undefined",
        "vx_arm: loadArmLibrary: r_arm_is_charset_supported function undefined",
};

// The table every request uses; none until a library was loaded whole.
std::atomic<const ArmFunctions *> boundFunctions{nullptr};

std::mutex madeMutex;                        // guards madeFunctions
const ArmFunctions *madeFunctions = nullptr; // guarded by madeMutex

// Holds the caller's pointer, not a copy; null means the normal search of openLibrary.
std::atomic<const char *> libraryFile{nullptr};
// Claimed by the first armUpdateOSLibpath, so that the variable is extended once per process.
std::atomic<bool> libpathPrepared{false};

constexpr const char *ARM_LIBRARY_NAME = "libarm4.so";
// These views are passed on through data() as C strings, which works because each covers a whole
// literal with its terminator.
constexpr std::string_view LIBPATH_VARIABLE = "LD_LIBRARY";
constexpr std::string_view LIBPATH_DEFAULT = "/usr/lib:/lib";
constexpr std::string_view LIBPATH_SUFFIX = ":/usr/lib:/lib";

// Registered once with the transaction type; each start then sends values only. The agent pairs
// them by position, so this order has to match the values array in armStart, and both have nine
// entries.
const char *contextNames[9] = {"HostInfo",   "Port",       "RemoteAddress",
                               "Protocol",   "Scheme",     "QueryString",
                               "RemoteUser", "ServerName", "ServerVersion"};

// The acquire pairs with the release store in loadArmLibrary: whoever sees the pointer also sees a
// completely filled table. The pointer stays valid for the life of the process, so callers may
// keep it in a local.
const ArmFunctions *functions()
{
    return boundFunctions.load(std::memory_order_acquire);
}

bool sameFunctions(const ArmFunctions &a, const ArmFunctions &b)
{
#define VX_ARM_SAME(name) &&a.r_arm_##name == b.r_arm_##name
    // Expands to "true && a.r_arm_x == b.r_arm_x && ..." over the whole list. The `next` link is
    // left out, since it says where a table is chained and not which library it came from.
    return true VX_ARM_FUNCTIONS(VX_ARM_SAME);
#undef VX_ARM_SAME
}

// The table for these functions: one made before (the loader hands back a library already
// open under the same name), else a new one. None when memory is short.
const ArmFunctions *internFunctions(const ArmFunctions &found)
{
    // Held over both the search and the insertion, so two threads that load the same library at
    // once end up with one table.
    std::lock_guard<std::mutex> guard(madeMutex);
    for (const ArmFunctions *f = madeFunctions; f != nullptr; f = f->next) {
        if (sameFunctions(*f, found)) {
            return f;
        }
    }
    // Copies the pointers found; `next` is set below, while no other thread can reach the new
    // table.
    auto *made = new (std::nothrow) ArmFunctions(found);
    if (made == nullptr) {
        return nullptr;
    }
    made->next = madeFunctions;
    madeFunctions = made;
    return made;
}

// Lets a plain int32_t field be read and written atomically, so that armInitArgs can remain a
// struct made with calloc. The const_cast is for armIsInitialized, which has a const handle and
// only loads.
std::atomic_ref<int32_t> initializedFlag(const armInitArgs *handle)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(handle->initialized));
}

// Half of a 128-bit id, widened to the type that the "%.16llx" in the log lines expects.
unsigned long long word(const arm_id_t &id, int i)
{
    return static_cast<unsigned long long>(id.id_u.uint64[i]);
}

// Null in, null out. Callers therefore need the original text to tell "no text" from "no memory".
char *copyText(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

// "<host name, at most 231 bytes>/PID=<process id text>" in a zero-filled 256-byte buffer.
void instanceName(const armInitArgs *handle, char (&out)[256])
{
    memset(out, 0, sizeof out);
    // The call is given one byte less than the zeroed buffer holds, so a name that was cut still
    // ends in a terminator.
    char host[232] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    host[231] = '\0';
    // 231 bytes of host name and 5 of "/PID=" leave 19 for the process id before snprintf cuts it.
    // Without a host name the text is just "/PID=" and the id.
    snprintf(out, sizeof out, "%s/PID=%s", host, handle->pid != nullptr ? handle->pid : "");
}

// The three registration steps that have not succeeded yet. Caller holds initMutex.
void initializeLocked(armInitArgs *handle, time_t now)
{
    VX_DEBUG("vx_arm: _armInitialize: In _armInitialize");
    // Set before anything can fail, so that a missing library also has to wait out the retry
    // interval.
    handle->nextAttempt = now + ARM_INIT_RETRY_SECONDS;
    const ArmFunctions *arm = functions();
    if (arm == nullptr) {
        VX_ERROR("vx_arm: _armInitialize: The arm library is not loaded");
        return;
    }
    int rc = -1;
    // Each step has its own bit, set only on success. If starting the application fails while both
    // registrations succeed, the next attempt makes just the start call and does not register
    // anything twice.
    if ((handle->steps & ARM_STEP_REGISTER_APPLICATION) == 0) {
        arm_property_t property{"PluginType", "Varnex"};
        // The header names the kind of sub-buffer; after it come one property, and no context
        // names. The buffer below is a count with an array of pointers to such headers. They are
        // all locals and live only for this call.
        arm_subbuffer_app_identity_t identity{
                {ARM_SUBBUFFER_APP_IDENTITY}, 1, &property, 0, nullptr};
        arm_subbuffer_t *subs[] = {&identity.header};
        arm_buffer4_t buffer{1, subs};
        arm_id_t id{};
        rc = arm->r_arm_register_application(ARM_APPLICATION_NAME, nullptr, 0, &buffer, &id);
        // The same reading of the result is used for each agent call in these steps: negative is a
        // failure, positive a warning that still counts as success, zero plain success.
        if (rc < 0) {
            VX_ERROR("vx_arm: _armInitialize: %d: %d", 5, rc);
        } else {
            if (rc > 0) {
                VX_WARN("vx_arm: _armInitialize: %d: %d", 6, rc);
            }
            // Kept in the handle because both later steps, and a retry of them, pass this id to
            // the agent.
            handle->appId = id;
            handle->steps |= ARM_STEP_REGISTER_APPLICATION;
        }
        VX_DEBUG("vx_arm: _armInitialize: %d: %.16llx%.16llx", 10, word(handle->appId, 0),
                 word(handle->appId, 1));
        VX_DEBUG("vx_arm: _armInitialize: %d: Application Name: %s", 11, ARM_APPLICATION_NAME);
        VX_DEBUG("vx_arm: _armInitialize: %d: Application Identity: %s=%s", 12, "PluginType",
                 "Varnex");
    }
    // Starting the application and registering its transaction type need its id.
    if ((handle->steps & ARM_STEP_REGISTER_APPLICATION) != 0 &&
        (handle->steps & ARM_STEP_START_APPLICATION) == 0) {
        // The host name with the process id tells apart the processes that start the same
        // application.
        char instance[256];
        instanceName(handle, instance);
        arm_app_start_handle_t started = 0;
        rc = arm->r_arm_start_application(&handle->appId, handle->groupName, instance, 0, nullptr,
                                          &started);
        if (rc < 0) {
            VX_ERROR("vx_arm: _armInitialize: %d: %d", 15, rc);
        } else {
            if (rc > 0) {
                VX_WARN("vx_arm: _armInitialize: %d: %d", 16, rc);
            }
            // armStart passes this handle with each transaction it starts.
            handle->appHandle = started;
            handle->steps |= ARM_STEP_START_APPLICATION;
        }
        VX_DEBUG("vx_arm: _armInitialize: %d: %.16llx", 20,
                 static_cast<unsigned long long>(handle->appHandle));
        VX_DEBUG("vx_arm: _armInitialize: %d: Group Name: %s: Instance Name: %s", 21,
                 handle->groupName != nullptr ? handle->groupName : "", instance);
    }
    // Needs the application's id but not its start, so it is tried even when the step above has
    // failed.
    if ((handle->steps & ARM_STEP_REGISTER_APPLICATION) != 0 &&
        (handle->steps & ARM_STEP_REGISTER_TRANSACTION) == 0) {
        // No identity properties here, only the nine context names that armStart supplies values
        // for.
        arm_subbuffer_tran_identity_t identity{
                {ARM_SUBBUFFER_TRAN_IDENTITY}, 0, nullptr, 9, contextNames, nullptr};
        arm_subbuffer_t *subs[] = {&identity.header};
        arm_buffer4_t buffer{1, subs};
        arm_id_t id{};
        rc = arm->r_arm_register_transaction(&handle->appId, ARM_TRANSACTION_NAME, nullptr, 0,
                                             &buffer, &id);
        if (rc < 0) {
            VX_ERROR("vx_arm: _armInitialize: %d: %d", 25, rc);
        } else {
            if (rc > 0) {
                VX_WARN("vx_arm: _armInitialize: %d: %d", 26, rc);
            }
            handle->tranId = id;
            handle->steps |= ARM_STEP_REGISTER_TRANSACTION;
        }
        VX_DEBUG("vx_arm: _armInitialize: %d: %.16llx%.16llx", 30, word(handle->tranId, 0),
                 word(handle->tranId, 1));
    }
    VX_DEBUG("vx_arm: _armInitialize: %d: %d", 100, rc);
    // A partial success leaves the flag at 0, so requests keep coming back through initializeIfDue
    // until the remaining steps are done.
    if (handle->steps == ARM_STEPS_ALL) {
        // The ids and the handle above are visible to whoever reads the flag as 1.
        initializedFlag(handle).store(1, std::memory_order_release);
    }
}

// A secondary initialisation from a request: only one thread at a time, only while the
// handle is still uninitialised, and only when the retry time has come. True when it ran.
bool initializeIfDue(armInitArgs *handle, time_t now)
{
    // Requests that arrive together wait here. The first one through does the work; the others
    // then find the flag set or nextAttempt moved into the future, and return false.
    MutexGuard guard(&handle->initMutex);
    // The flag is tested again because armStart looked at it without the lock. nextAttempt is read
    // only under the mutex.
    if (armIsInitialized(handle) != 0 || now < handle->nextAttempt) {
        return false;
    }
    initializeLocked(handle, now);
    return true;
}

// The first `limit` characters of `text` in lower case; empty for none.
void lowerCopy(const char *text, char *out, size_t size)
{
    size_t n = 0;
    // `size` counts the terminator, so a 256-byte buffer takes 255 characters and longer text is
    // cut. `size` must be at least 1.
    for (; text != nullptr && text[n] != '\0' && n + 1 < size; ++n) {
        out[n] = asciiLower(text[n]);
    }
    out[n] = '\0';
}

// Accepts both cases and gives -1 for anything else, which _deStringifyCorrelator uses as its test
// for valid text.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Clears the front of a correlator whose text was rejected. The bytes behind it stay as they were,
// so callers go by the return value and not by the content.
void zeroLength(arm_correlator_t *correlator)
{
    memset(correlator->opaque, 0, 6);
}

// The parent flag for the incoming text (steps of the transaction start).
int32_t parentFlag(const ArmFunctions *arm, armReqArgs *req, const char *text, int trace)
{
    // The number of bytes decoded, -1 for malformed text, 0 for an empty one. The last two both
    // end at the warning below, and the transaction then starts without a parent.
    int decoded = _deStringifyCorrelator(&req->parentCorrelator, text);
    if (decoded > 0) {
        arm_correlator_length_t length = 0;
        int rc = arm->r_arm_get_correlator_length(&req->parentCorrelator, &length);
        if (rc < 0) {
            VX_WARN("vx_arm: armStart: %d: %d: r_arm_get_correlator_length", 17, rc);
            return 0;
        }
        // The agent would read as many bytes as the correlator says it has: no more than came
        // in.
        if (length > 0 && length <= decoded) {
            if (trace != 0) {
                VX_DEBUG("vx_arm: armStart: %d: Valid Parent Correlator: %s", 18, text);
            } else {
                VX_DEBUG("vx_arm: armStart: %d: Valid Parent Correlator", 18);
            }
            return 1;
        }
    }
    VX_WARN("vx_arm: armStart: %d: Invalid Parent Correlator: %s", 19, text);
    return 0;
}

bool blockableCorrelator(const RequestInfo *info, const char *function)
{
    // Decides for both armBlock and armUnBlock, so a request that was not blocked is not unblocked
    // either, as long as its correlator stays the same.
    const ReqMetricsCorrelator *correlator = info->reqMetricsCorrelator;
    if (correlator == nullptr) {
        return false;
    }
    int32_t version = reqMetricsCorrelatorGetVersion(correlator);
    if (version == REQMETRICS_COR_REQUEST || version == REQMETRICS_COR_LOG_DISABLED) {
        return true;
    }
    // `function` only chooses the log line and has no part in the answer.
    if (strcmp(function, "armBlock") == 0) {
        VX_DEBUG("vx_arm: armBlock: %d: %d", 30, -1);
    } else {
        VX_DEBUG("vx_arm: armUnBlock: %d: %d", 30, -1);
    }
    return false;
}

bool hasStartedTransaction(const ReqMetrics *rm, const RequestInfo *info)
{
    // The order lets `info` and `armReq` be tested before they are read. armStart sets `started`
    // only after the agent has accepted the transaction.
    return reqMetricsIsArmEnabled(rm) != 0 && info != nullptr && info->armReq != nullptr &&
           info->armReq->started != 0;
}

// The agent to bind: the test's file when one is set; else ours under the install root,
// where the project installs it, when it is there; else the plain name, for the dynamic
// loader's search (LD_LIBRARY_PATH, the ldconfig cache). None when nothing opens.
void *openLibrary()
{
    // RTLD_LAZY puts off resolving the library's function references until they are first called;
    // RTLD_GLOBAL offers its symbols to libraries loaded after it.
    constexpr int flags = RTLD_LAZY | RTLD_GLOBAL;
    // A file set by a test is the only candidate: if it does not open, the search below is not
    // tried.
    if (const char *file = libraryFile.load(std::memory_order_acquire)) {
        return dlopen(file, flags);
    }
    const char *root = pluginInstallRoot.load(std::memory_order_acquire);
    if (root != nullptr && root[0] != '\0') {
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, "%s/arm4/lib/%s", root, ARM_LIBRARY_NAME);
        // The checks on `n` refuse a path that was cut to fit the buffer. access() then lets a
        // file that is simply absent pass without a log line, while one that exists but cannot be
        // loaded has its reason logged.
        if (n > 0 && static_cast<size_t>(n) < sizeof path && access(path, F_OK) == 0) {
            if (void *library = dlopen(path, flags)) {
                VX_DEBUG("lib_arm: loadArmLibrary: loaded %s", path);
                return library;
            }
            // Read straight after the failed dlopen, because dlerror describes the latest error
            // and then forgets it.
            const char *reason = dlerror();
            VX_DEBUG("lib_arm: loadArmLibrary: %s", reason != nullptr ? reason : "unknown error");
        }
    }
    // When this fails too, loadArmLibrary reads the reason from dlerror.
    return dlopen(ARM_LIBRARY_NAME, flags);
}

} // namespace

// ---- Library ----

void armUpdateOSLibpath() noexcept
{
    bool expected = false;
    // Only the caller that turns false into true goes on. Another one returns at once, without
    // waiting for the first to finish, and a failure further down is not tried again.
    if (!libpathPrepared.compare_exchange_strong(expected, true)) {
        return;
    }
    // The variable is the agent's to read; the dynamic loader does not look at it. setenv
    // copies, and this runs once per process, normally in the parent at start-up.
    const char *current = getenv(LIBPATH_VARIABLE.data());
    if (current == nullptr) {
        if (setenv(LIBPATH_VARIABLE.data(), LIBPATH_DEFAULT.data(), 1) != 0) {
            VX_ERROR("vx_arm: updateOSLibpath: Setting the LD_LIBRARY for arm failed.");
        }
        return;
    }
    std::string_view value(current);
    // A value that already ends in the default directories stays as it is. Child processes inherit
    // the variable, so without this test it would grow with each generation.
    if (value == LIBPATH_DEFAULT || value.ends_with(LIBPATH_SUFFIX)) {
        return;
    }
    // The suffix takes 14 bytes and the terminator one, so 40 is ample: "/opt/a" becomes
    // "/opt/a:/usr/lib:/lib", 21 bytes with its terminator in a buffer of 46.
    size_t size = value.size() + 40;
    char *extended = static_cast<char *>(malloc(size));
    if (extended == nullptr) {
        VX_ERROR("vx_arm: updateOSLibpath: Setting the LD_LIBRARY for arm failed, could not "
                 "append /usr/lib.");
        return;
    }
    snprintf(extended, size, "%s%s", current, LIBPATH_SUFFIX.data());
    if (setenv(LIBPATH_VARIABLE.data(), extended, 1) != 0) {
        VX_ERROR("vx_arm: updateOSLibpath: Setting the LD_LIBRARY for arm failed, could not "
                 "append /usr/lib.");
    }
    // setenv has made its own copy, so the buffer can go.
    free(extended);
}

int loadArmLibrary() noexcept
{
    VX_TRACE("lib_arm: loadArmLibrary: In load armlibrary");
    // Done before the library is opened, so that an agent which reads the variable while loading
    // finds it prepared.
    armUpdateOSLibpath();
    void *library = openLibrary();
    if (library == nullptr) {
        const char *reason = dlerror();
        VX_ERROR("lib_arm: loadArmLibrary: Failed to load arm library");
        VX_DEBUG("lib_arm: loadArmLibrary: %s", reason != nullptr ? reason : "unknown error");
        return 0;
    }
    // Starts with null in each slot and is filled from dlsym. Nothing is published from it until
    // the whole set has been checked.
    ArmFunctions found{};
// The name is pasted into both the slot and the looked-up string: start_application fills
// r_arm_start_application from "arm_start_application".
#define VX_ARM_RESOLVE(name)                                                                       \
    found.r_arm_##name = reinterpret_cast<decltype(&arm_##name)>(dlsym(library, "arm_" #name));
    VX_ARM_FUNCTIONS(VX_ARM_RESOLVE)
#undef VX_ARM_RESOLVE
    const void *resolved[] = {
#define VX_ARM_ADDRESS(name) reinterpret_cast<const void *>(found.r_arm_##name),
            VX_ARM_FUNCTIONS(VX_ARM_ADDRESS)
#undef VX_ARM_ADDRESS
    };
    // Compares the counts only. The order of the messages has to be kept in step with
    // VX_ARM_FUNCTIONS by hand, or a missing function is reported under another's name.
    static_assert(std::size(resolved) == std::size(missingFunctionLines));
    for (size_t i = 0; i < std::size(resolved); ++i) {
        // One missing function refuses the whole library, so code that holds a table can call any
        // slot without a test. A table bound earlier remains in use.
        if (resolved[i] == nullptr) {
            VX_ERROR("%s", missingFunctionLines[i]);
            return 0;
        }
    }
    const ArmFunctions *table = internFunctions(found);
    if (table == nullptr) {
        VX_ERROR("lib_arm: loadArmLibrary: Failed to allocate the arm function table");
        return 0;
    }
    // The only place that binds a table. The library is not closed afterwards, because the table
    // points into it.
    boundFunctions.store(table, std::memory_order_release);
    VX_DEBUG("lib_arm: loadArmLibrary: arm library loaded successfully");
    return 1;
}

int armIsLoaded() noexcept
{
    return functions() != nullptr ? 1 : 0;
}

int isArmEnabledIn(const Config *config) noexcept
{
    return config != nullptr && reqMetricsIsArmEnabled(configGetReqMetrics(config)) != 0 ? 1 : 0;
}

int isArmEnabled() noexcept
{
    // The configuration is held only for this question; each get needs its release, so the answer
    // is worked out before the release and returned after it.
    Config *config = varnexGetConfig();
    int enabled = isArmEnabledIn(config);
    varnexReleaseConfig(config);
    return enabled;
}

int armIsParentTrusted(const Config *config, const char *remoteAddr) noexcept
{
    // Gives 1 only when the configuration has the check switched on and its proxy group contains
    // the address. A missing configuration, address or group gives 0.
    if (config == nullptr || remoteAddr == nullptr || configGetTrustedProxyEnable(config) == 0) {
        return 0;
    }
    TproxyGroup *group = configGetTproxyGroup(config);
    return group != nullptr && tproxyGroupContainsAddress(group, remoteAddr) != 0 ? 1 : 0;
}

int armGetPID() noexcept
{
    return static_cast<int>(getpid());
}

// ---- Application ----

armInitArgs *armCreate() noexcept
{
    // Zeroed memory means no step done, flag at 0 and nextAttempt at 0, so a first attempt is due
    // at once. If the mutex cannot be made, only the memory has to be given back; free accepts the
    // null of a failed calloc.
    auto *handle = static_cast<armInitArgs *>(calloc(1, sizeof(armInitArgs)));
    if (handle == nullptr || pthread_mutex_init(&handle->initMutex.mutex, nullptr) != 0) {
        free(handle);
        VX_WARN("vx_arm: armInitCreate: failed to create armInitArgs");
        return nullptr;
    }
    return handle;
}

int armInitArgsSetGroupName(armInitArgs *handle, const char *text) noexcept
{
    // Copied before the old text is freed, so a failure leaves the handle as it was. Null clears
    // the name. initMutex is not taken, although initializeLocked reads this text under it, so set
    // it before other threads use the handle.
    char *copy = copyText(text);
    if (handle == nullptr || (text != nullptr && copy == nullptr)) {
        free(copy);
        return 0;
    }
    free(handle->groupName);
    handle->groupName = copy;
    return 1;
}

int armInitArgsSetProcessId(armInitArgs *handle, const char *text) noexcept
{
    // Works as armInitArgsSetGroupName does. The text is used only for the instance name, which is
    // built when the application is started, so a later change has no effect on a running one.
    char *copy = copyText(text);
    if (handle == nullptr || (text != nullptr && copy == nullptr)) {
        free(copy);
        return 0;
    }
    free(handle->pid);
    handle->pid = copy;
    return 1;
}

void _armInitialize(armInitArgs *handle, time_t now) noexcept
{
    if (handle == nullptr) {
        return;
    }
    // Unlike initializeIfDue this looks at neither the flag nor the retry time: it runs at once,
    // though steps that are already done are still skipped.
    MutexGuard guard(&handle->initMutex);
    initializeLocked(handle, now);
}

int armIsInitialized(const armInitArgs *handle) noexcept
{
    // The acquire pairs with the release store at the end of initializeLocked. A caller that gets
    // 1 may read appHandle and tranId without initMutex, as armStart does.
    return handle != nullptr && initializedFlag(handle).load(std::memory_order_acquire) == 1 ? 1
                                                                                             : 0;
}

void _armUnInitialize(armInitArgs *handle) noexcept
{
    if (handle == nullptr) {
        return;
    }
    MutexGuard guard(&handle->initMutex);
    VX_DEBUG("vx_arm: _armUnInitialize: In _armUnInitialize");
    const ArmFunctions *arm = functions();
    // Without a registered application there is nothing for the agent to destroy. A failure is
    // only logged, and the handle is reset either way.
    if (arm != nullptr && (handle->steps & ARM_STEP_REGISTER_APPLICATION) != 0) {
        int rc = arm->r_arm_destroy_application(&handle->appId, 0, nullptr);
        if (rc < 0) {
            VX_ERROR("vx_arm: _armUnInitialize: %d: %d", 15, rc);
        } else if (rc > 0) {
            VX_WARN("vx_arm: _armUnInitialize: %d: %d", 16, rc);
        }
        VX_DEBUG("vx_arm: _armUnInitialize: %d: %.16llx%.16llx", 20, word(handle->appId, 0),
                 word(handle->appId, 1));
    }
    // With the flag at 0, no steps and no waiting time, the next armStart that uses this handle
    // registers again from the beginning. Requests therefore have to be finished before this is
    // called for good.
    initializedFlag(handle).store(0, std::memory_order_release);
    handle->steps = 0;
    handle->nextAttempt = 0;
}

void armDestroy(armInitArgs *handle) noexcept
{
    if (handle == nullptr) {
        return;
    }
    // Tells the agent nothing, so _armUnInitialize has to come first. No thread may still hold or
    // wait for the mutex that is destroyed here.
    free(handle->groupName);
    free(handle->pid);
    pthread_mutex_destroy(&handle->initMutex.mutex);
    free(handle);
}

// ---- Request ----

armReqArgs *armReqCreate(const ReqMetrics *rm) noexcept
{
    auto *req = static_cast<armReqArgs *>(calloc(1, sizeof(armReqArgs)));
    if (req == nullptr) {
        VX_WARN("vx_arm: armInitCreate: failed to create armReqArgs");
        return nullptr;
    }
    const ArmFunctions *arm = functions();
    // The time is taken when the request object is created, so create it as early as possible:
    // armStart passes it on, and the agent can then count what passed before the start.
    int rc = arm != nullptr ? arm->r_arm_get_arrival_time(&req->arrivalTime.opaque_time) : -1;
    if (rc < 0) {
        VX_ERROR("vx_arm: armReqCreate: %d: %d", 15, rc);
        // The object is returned all the same, but armReqCanStart will answer 0 for it.
        req->hasArrivalTime = 0;
    } else {
        if (rc > 0) {
            VX_WARN("vx_arm: armReqCreate: %d: %d", 20, rc);
        }
        req->hasArrivalTime = 1;
        if (reqMetricsIsTraceEnabled(rm) != 0) {
            VX_DEBUG("vx_arm: armReqCreate: %d: %.16llx", 30,
                     static_cast<unsigned long long>(req->arrivalTime.opaque_time));
        }
    }
    // Marks the sub-buffer's kind for the agent. Set in either case; armStart leaves the
    // sub-buffer out when the time is not valid.
    req->arrivalTime.header.format = ARM_SUBBUFFER_ARRIVAL_TIME;
    req->hasParent = 0;
    req->started = 0;
    return req;
}

int armReqCanStart(const armReqArgs *req) noexcept
{
    // Ask this before armStart, which does not itself look at `started`. A request without an
    // arrival time, or with a transaction already running, is not to be started.
    return req != nullptr && req->hasArrivalTime == 1 && req->started == 0 ? 1 : 0;
}

void armStart(RequestInfo *info, const char *parent, const ReqMetrics *rm) noexcept
{
    VX_DEBUG("vx_arm: armStart: In armStart");
    // Read once, so the agent calls made directly in this function go to one and the same table.
    const ArmFunctions *arm = functions();
    if (info == nullptr || info->armReq == nullptr || info->armHandle == nullptr ||
        arm == nullptr) {
        return;
    }
    armReqArgs *req = info->armReq;
    armInitArgs *handle = info->armHandle;
    int enabled = reqMetricsIsArmEnabled(rm) != 0 ? 1 : 0;
    int trace = reqMetricsIsTraceEnabled(rm);
    int rc = -1;

    // The usual case is this one atomic read; the mutex comes into play only while the handle is
    // not yet registered.
    if (armIsInitialized(handle) == 0) {
        VX_DEBUG("vx_arm: armStart: Secondary Initialization: %d: %d", 2, enabled);
        // The request's own time spares a call to the clock; it is read only when that time is not
        // set.
        time_t now = info->requestTime > 0 ? info->requestTime : time(nullptr);
        bool attempted = initializeIfDue(handle, now);
        // Asked again whatever initializeIfDue answered: another thread may have finished the
        // registration while this one waited for the mutex.
        if (armIsInitialized(handle) == 0) {
            // Between two attempts a request goes unreported without an error line each.
            if (attempted) {
                VX_ERROR("vx_arm: armStart: Secondary Initialization Failed: %d", 3);
            } else {
                VX_DEBUG("vx_arm: armStart: Secondary Initialization not due yet: %d", 4);
            }
            VX_DEBUG("vx_arm: armStart: %d: %d", 100, rc);
            return;
        }
    }

    const ExtRequestInfo &ext = info->extRequestInfo;
    char host[256];
    lowerCopy(info->hostname, host, sizeof host);
    char port[16];
    snprintf(port, sizeof port, "%d", static_cast<int>(info->port));
    char scheme[128];
    lowerCopy(ext.scheme, scheme, sizeof scheme);
    // In the order of contextNames, position by position. The entries point into the local buffers
    // and into `info`, which have to stay valid until the start call returns.
    const char *values[9] = {host,           port,           ext.remoteAddr,
                             ext.protocol,   scheme,         info->queryString,
                             ext.remoteUser, ext.serverName, ""};

    if (trace != 0) {
        VX_DEBUG("vx_arm: armStart: %d: %d", 5, enabled);
        VX_DEBUG("vx_arm: armStart: %d: %s", 6, host);
        VX_DEBUG("vx_arm: armStart: %d: %d", 7, static_cast<int>(info->port));
        struct Shown {
            int step;
            const char *value;
        };
        for (const Shown &shown :
             {Shown{9, ext.remoteAddr}, Shown{10, ext.protocol}, Shown{11, scheme},
              Shown{12, info->queryString}, Shown{13, ext.remoteUser}, Shown{14, ext.serverName},
              Shown{15, values[8]}, Shown{16, info->uri}}) {
            // Fields the request does not have are null and must not reach "%s". The step number
            // is only a label in the log.
            if (shown.value != nullptr) {
                VX_DEBUG("vx_arm: armStart: %d: %s", shown.step, shown.value);
            }
        }
    }

    // Zero for a missing or unusable parent, which does not stop the transaction: it then begins
    // without one.
    req->hasParent = parent != nullptr ? parentFlag(arm, req, parent, trace) : 0;

    arm_subbuffer_tran_context_t context{{ARM_SUBBUFFER_TRAN_CONTEXT}, 9, values, info->uri};
    arm_subbuffer_t *subs[2] = {&context.header, &req->arrivalTime.header};
    // Counts the context alone. The arrival time is second in `subs`, so raising the count to 2 is
    // enough to add it.
    arm_buffer4_t buffer{1, subs};
    if (req->hasArrivalTime == 1) {
        buffer.count = 2;
    } else if (trace != 0) {
        VX_WARN("vx_arm: armStart: %d: Invalid Arrival Time Buffer; Response time may be "
                "truncated",
                25);
    }

    // Fills tranHandle, which stop and block need, and currentCorrelator, which identifies this
    // transaction to the next server. ARM_FLAG_BIND_THREAD ties the transaction to the calling
    // thread.
    rc = arm->r_arm_start_transaction(handle->appHandle, &handle->tranId,
                                      req->hasParent == 1 ? &req->parentCorrelator : nullptr,
                                      ARM_FLAG_BIND_THREAD, &buffer, &req->tranHandle,
                                      &req->currentCorrelator);
    if (rc < 0) {
        VX_ERROR("vx_arm: armStart: %d: %d", 27, rc);
        // The request object is freed and its pointer cleared, so armBlock, armUnBlock and
        // hasStartedTransaction later find none. A caller must not keep its own copy of armReq
        // across armStart.
        armReqDestroy(req);
        info->armReq = nullptr;
    } else {
        if (rc > 0) {
            VX_WARN("vx_arm: armStart: %d: %d", 28, rc);
        }
        // Set for a warning as well, since the agent has then accepted the transaction and expects
        // its stop.
        req->started = 1;
        VX_DEBUG("vx_arm: armStart: %d: %.16llx", 30,
                 static_cast<unsigned long long>(req->tranHandle));
        // Kept as text in the request object, which holds it until armReqDestroy.
        _stringifyCorrelator(&req->currentCorrelator, req->correlatorText, trace);
    }
    VX_DEBUG("vx_arm: armStart: %d: %d", 100, rc);
}

int armStopStatus(int httpStatus) noexcept
{
    // Tested first, so that the value for "no status" is not sorted into one of the ranges below.
    if (httpStatus == ARM_HTTP_STATUS_UNKNOWN) {
        return ARM_STATUS_UNKNOWN;
    }
    // From the top down: 503 is aborted, 404 failed, and 200 or 304 good.
    if (httpStatus > 499) {
        return ARM_STATUS_ABORTED;
    }
    if (httpStatus > 399) {
        return ARM_STATUS_FAILED;
    }
    return ARM_STATUS_GOOD;
}

void armStop(arm_tran_start_handle_t handle, int httpStatus) noexcept
{
    VX_DEBUG("vx_arm: armStop: In armStop");
    const ArmFunctions *arm = functions();
    if (arm == nullptr) {
        return;
    }
    // Takes only the handle, so the request object is not touched. The handle has to come from an
    // armStart that succeeded.
    int rc = arm->r_arm_stop_transaction(handle, armStopStatus(httpStatus), 0, nullptr);
    if (rc < 0) {
        VX_ERROR("vx_arm: armStop: %d: %d", 15, rc);
    } else if (rc > 0) {
        VX_WARN("vx_arm: armStop: %d: %d", 16, rc);
    }
    VX_DEBUG("vx_arm: armStop: %d: %.16llx", 20, static_cast<unsigned long long>(handle));
}

void armBlock(RequestInfo *info) noexcept
{
    VX_DEBUG("vx_arm: armBlock: In armBlock");
    const ArmFunctions *arm = functions();
    if (info == nullptr || info->armReq == nullptr || arm == nullptr ||
        !blockableCorrelator(info, "armBlock")) {
        return;
    }
    armReqArgs *req = info->armReq;
    // The agent's handle for this wait is kept in the request for armUnBlock. There is room for
    // one, so a second armBlock before the armUnBlock would overwrite it. `started` is not tested
    // here; startArmBlock does that.
    int rc = arm->r_arm_block_transaction(req->tranHandle, 0, nullptr, &req->blockHandle);
    if (rc < 0) {
        VX_ERROR("vx_arm: armBlock: %d: %d", 15, rc);
    } else if (rc > 0) {
        VX_WARN("vx_arm: armBlock: %d: %d", 16, rc);
    }
    VX_DEBUG("vx_arm: armBlock: %d: %.16llx", 20,
             static_cast<unsigned long long>(req->blockHandle));
}

void armUnBlock(RequestInfo *info) noexcept
{
    VX_DEBUG("vx_arm: armUnBlock: In armUnBlock");
    const ArmFunctions *arm = functions();
    if (info == nullptr || info->armReq == nullptr || arm == nullptr ||
        !blockableCorrelator(info, "armUnBlock")) {
        return;
    }
    armReqArgs *req = info->armReq;
    // Gives back the handle that armBlock stored, so it has to follow an armBlock on the same
    // request.
    int rc = arm->r_arm_unblock_transaction(req->tranHandle, req->blockHandle, 0, nullptr);
    if (rc < 0) {
        VX_ERROR("vx_arm: armUnBlock: %d: %d", 15, rc);
    } else if (rc > 0) {
        VX_WARN("vx_arm: armUnBlock: %d: %d", 16, rc);
    }
    VX_DEBUG("vx_arm: armUnBlock: %d: %.16llx", 20,
             static_cast<unsigned long long>(req->blockHandle));
}

int startArmBlock(const ReqMetrics *rm, RequestInfo *info) noexcept
{
    if (!hasStartedTransaction(rm, info)) {
        return 0;
    }
    // The 1 below says that armBlock was called, not that the agent accepted it: armBlock returns
    // nothing and may itself decline because of the correlator.
    armBlock(info);
    return 1;
}

int stopArmBlock(const ReqMetrics *rm, RequestInfo *info) noexcept
{
    if (!hasStartedTransaction(rm, info)) {
        return 0;
    }
    // Tests the same conditions as startArmBlock, so call the two as a pair around the wait.
    armUnBlock(info);
    return 1;
}

void armReqDestroy(armReqArgs *req) noexcept
{
    // One free is enough, since the correlators and the text lie inside the object. It does not
    // stop a transaction; armStop has to be called for that.
    free(req);
}

// ---- Correlator text ----

int _stringifyCorrelator(const arm_correlator_t *correlator, char *text, int trace) noexcept
{
    static constexpr char digits[] = "0123456789ABCDEF";
    const ArmFunctions *arm = functions();
    // `text` needs room for two digits per byte and the terminator, up to 2 × ARM_CORR_MAX_LENGTH
    // + 1 characters.
    if (correlator == nullptr || text == nullptr) {
        return -1;
    }
    arm_correlator_length_t length = 0;
    // Without a library, or when the agent cannot tell the length, the result is an empty text and
    // 0, not -1.
    if (arm == nullptr || arm->r_arm_get_correlator_length(correlator, &length) < 0) {
        length = 0;
    }
    // The length comes from the agent and limits the loop over `opaque`, so a larger one is
    // refused; `text` is not written in that case.
    if (length > ARM_CORR_MAX_LENGTH) {
        VX_ERROR("vx_arm: _stringifyCorrelator: %d: %s: %d", 10,
                 "Correlator length > ARM_CORR_MAX_LENGTH: ", static_cast<int>(length));
        return -1;
    }
    // A negative length is treated as none, so the terminator below is not written in front of the
    // buffer.
    int bytes = std::max<int>(length, 0);
    for (int i = 0; i < bytes; ++i) {
        // High four bits first: the byte 0x2F becomes "2F".
        text[2 * i] = digits[correlator->opaque[i] >> 4];
        text[2 * i + 1] = digits[correlator->opaque[i] & 15];
    }
    text[2 * bytes] = '\0';
    if (trace != 0) {
        VX_DEBUG("vx_arm: _stringifyCorrelator: arm_correlator: %s", text);
    } else {
        VX_DEBUG("vx_arm: _stringifyCorrelator: arm_correlator: %d", 100);
    }
    return bytes;
}

int _deStringifyCorrelator(arm_correlator_t *correlator, const char *text) noexcept
{
    if (correlator == nullptr) {
        return -1;
    }
    if (text == nullptr) {
        zeroLength(correlator);
        return -1;
    }
    size_t length = strlen(text);
    // Only for the log lines, whose "%d" takes an int; the checks use the full length.
    int shownLength = static_cast<int>(std::min<size_t>(length, INT_MAX));
    // Two digits make one byte, so an odd number cannot be a whole correlator.
    if (length % 2 != 0) {
        VX_ERROR("vx_arm: _deStringifyCorrelator: %d: %d: Odd length correlator", 10, shownLength);
        zeroLength(correlator);
        return -1;
    }
    // Has to come before the decoding, which writes length / 2 bytes into `opaque`.
    if (length > 2 * ARM_CORR_MAX_LENGTH) {
        VX_ERROR("vx_arm: _deStringifyCorrelator: %d: %d: %s", 20, shownLength,
                 "Incoming Correlator too large");
        zeroLength(correlator);
        return -1;
    }
    // The whole text is checked before the first byte is written, so a bad digit near the end
    // leaves no half-decoded correlator.
    for (size_t i = 0; i < length; ++i) {
        if (hexValue(text[i]) < 0) {
            VX_ERROR("vx_arm: _deStringifyCorrelator: %d: %d: %s", 30, shownLength,
                     "Incoming Correlator not hexadecimal");
            zeroLength(correlator);
            return -1;
        }
    }
    // "001A" gives 2 bytes, 0x00 and 0x1A. An empty text gives 0, which parentFlag treats as no
    // valid parent.
    int bytes = static_cast<int>(length / 2);
    for (int i = 0; i < bytes; ++i) {
        correlator->opaque[i] =
                static_cast<arm_uint8_t>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
    }
    // Nothing of an earlier content for the agent to read beyond what came in.
    memset(correlator->opaque + bytes, 0, ARM_CORR_MAX_LENGTH - bytes);
    VX_DEBUG("vx_arm: _deStringifyCorrelator: arm_correlator: %d: %d bytes", 100, bytes);
    return bytes;
}

// ---- Logging helpers ----

int levelFor(int rc) noexcept
{
    return rc == VX_BROWSER_IO ? 42 : 1;
}

void logIfHandleShortage(Log *log, int error, const char *prefix) noexcept
{
    // The level of the current log decides whether anything is written, but the line goes to the
    // log that was passed in. Errors other than a shortage of handles are ignored.
    Log *current = vxCurrentLog();
    if (log == nullptr || osIsOutOfHandles(error) == 0 || current == nullptr ||
        current->level == 0) {
        return;
    }
    logError(log, "%s Out of file/socket handles during request.", prefix != nullptr ? prefix : "");
}

// ---- Test hooks ----

void armSetLibraryForTest(const char *path) noexcept
{
    // Keeps the pointer itself, so the string has to outlive its use; null brings back the normal
    // search.
    libraryFile.store(path, std::memory_order_release);
}

void armResetOSLibpathForTest() noexcept
{
    // Lets armUpdateOSLibpath run once more. The environment variable keeps its value, so a test
    // has to restore that itself.
    libpathPrepared.store(false);
}
