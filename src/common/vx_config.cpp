/*
 * Holds one loaded configuration: owned lists of groups, routes, properties and security records,
 * together with scalar settings, two owned texts, request metrics and a URI index. configCreate
 * makes the lists and sets the defaults that are not zero, the add and set functions fill the
 * object, and configDestroy releases what it owns. A null Config is accepted throughout: reads
 * give a neutral value or a default, and writes store nothing. The dead flag and the next check
 * time go through std::atomic_ref because request threads touch them without a lock, while the
 * reference count relies on the caller's mutex. The start-up and FIPS flags are kept in
 * process-wide atomics, not in the object.
 */
#include "vx_config.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib_security_config.h"
#include "vx_global_settings.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_property.h"
#include "vx_reqmetrics.h"
#include "vx_route.h"
#include "vx_server_group.h"
#include "vx_trusted_proxy_group.h"
#include "vx_uri_group.h"
#include "vx_uri_index.h"
#include "vx_vhost_group.h"

// Comes from calloc and is used without a constructor, so a new field starts as zero or null
// unless configCreate gives it another default. A field that owns memory also needs its release in
// configDestroy.
struct Config {
    List *vhostGroups;      // of VhostGroup, owned
    List *tproxyGroups;     // of TproxyGroup, owned (destroy function set with its unit)
    List *uriGroups;        // of UriGroup, owned
    List *serverGroups;     // of ServerGroup, owned (destroy function set with its unit)
    List *routes;           // of Route, owned
    List *properties;       // of Property
    List *securityConfigs;  // of HtSecurityConfig, owned (destroy function set with its unit)
    ReqMetrics *reqMetrics; // none at creation
    int32_t hasCustomWLM;
    int32_t referenceCount; // under the configuration mutex
    int32_t refreshInterval;
    int64_t nextStatTime; // seconds; written by the refresh check on any request thread
    int32_t dead;         // written under the configuration mutex, read without it
    int64_t loadedAt;     // seconds since the epoch; set once, before it becomes current
    int64_t generation;   // how many configurations this process had loaded, this one included
    // Global settings. Other settings go here, with their defaults in configCreate and their
    // owned texts released at the end of configDestroy.
    int32_t maximumHeaders;
    int32_t usePhysicalPortForMatching;
    int32_t responseChunkSize; // KB; 0: the response reader's 64 KB
    int32_t disableASNagle;
    int32_t disableIISFlushFlag;
    int32_t disableIISNagle;
    int32_t acceptAllContent; // 1 at creation
    int32_t chunkedResponse;
    int32_t appserverPortPref; // 0 host header, 1 web server port
    int32_t iisPriority;       // 0 high, 1 medium, 2 low
    int32_t failoverToNext;
    int32_t trustedProxyEnable;
    int32_t busyDown;
    int32_t sslConsolidation;
    int32_t strictSecurity;
    int32_t autoSecurity; // 1 at creation
    int32_t certValidate; // 1 at creation
    char *pkcsDriver;     // owned
    char *pkcsPassword;   // owned; a secret, never logged
    int32_t zp900ConvertQueryStringToJobCCSID;
    UriIndex *uriIndex;         // owned; none: the route decision walks the routes
    int32_t wlmConnectTimeout;  // seconds, for servers a custom WLM library names
    int32_t wlmServerIOTimeout; // seconds, likewise
};
// calloc and free run no constructor or destructor, which is right just for a trivial type. Adding
// a std::string member, for example, stops the build here instead of failing at run time.
static_assert(std::is_trivial_v<Config>);

namespace
{

constexpr int32_t DEFAULT_MAXIMUM_HEADERS = 300;
// A higher count is cut down to this limit, not refused.
constexpr int32_t LIMIT_MAXIMUM_HEADERS = 4000;
constexpr int32_t DEFAULT_REFRESH_INTERVAL = 60;
// A server a WLM library names that accepts and never answers must not hold a request thread
// for ever.
constexpr int32_t DEFAULT_WLM_CONNECT_TIMEOUT = 5;
constexpr int32_t DEFAULT_WLM_SERVER_IO_TIMEOUT = 60;

// A group without a name matches nothing. The caller has to rule out a null `name` first, as
// findByName does, because strcmp cannot take one. The comparison is case-sensitive.
bool sameName(const char *groupName, const char *name)
{
    return groupName != nullptr && strcmp(groupName, name) == 0;
}

// The item of `list` for which getName gives `name`, newest first.
template <typename T, const char *(*GetName)(const T *)>
T *findByName(List *list, const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    ListElement *cursor = nullptr;
    // A linear walk that stops at the first match, so of two items with the same name the one
    // nearer the head of the list hides the other.
    for (auto *item = static_cast<T *>(listGetHead(list, &cursor)); item != nullptr;
         item = static_cast<T *>(listGetNext(list, &cursor))) {
        if (sameName(GetName(item), name)) {
            return item;
        }
    }
    return nullptr;
}

} // namespace

// Gives a complete Config or null. When a list cannot be made, what was built so far is destroyed
// here and the caller has nothing to clean up.
Config *configCreate()
{
    auto *config = static_cast<Config *>(calloc(1, sizeof(Config)));
    if (config == nullptr) {
        VX_ERROR("vx_config: configCreate: Failed to create the config");
        return nullptr;
    }
    // The addresses of the fields are collected so that one loop can fill them. A list field added
    // to Config belongs in this array too, or it stays null.
    List **lists[] = {&config->vhostGroups,    &config->tproxyGroups, &config->uriGroups,
                      &config->serverGroups,   &config->routes,       &config->properties,
                      &config->securityConfigs};
    for (List **list : lists) {
        *list = listCreate();
        if (*list == nullptr) {
            VX_ERROR("vx_config: configCreate: Failed to create a list");
            // The lists not reached yet are still null from calloc, and those already made are
            // empty, so it does not matter that their destroy functions are not set yet.
            configDestroy(config);
            return nullptr;
        }
    }
    // A list stores its items as void pointers, so these lambdas cast each item back to its own
    // type. They capture nothing, which lets them convert to plain function pointers.
    listSetDestroyFunc(config->vhostGroups, [](void *item) {
        return vhostGroupDestroy(static_cast<VhostGroup *>(item));
    });
    listSetDestroyFunc(config->uriGroups,
                       [](void *item) { return uriGroupDestroy(static_cast<UriGroup *>(item)); });
    listSetDestroyFunc(config->routes,
                       [](void *item) { return routeDestroy(static_cast<Route *>(item)); });
    listSetDestroyFunc(config->serverGroups, [](void *item) {
        return serverGroupDestroy(static_cast<ServerGroup *>(item));
    });
    listSetDestroyFunc(config->tproxyGroups, [](void *item) {
        return tproxyGroupDestroy(static_cast<TproxyGroup *>(item));
    });
    // The Config owns its properties; consumers copy what they keep.
    listSetDestroyFunc(config->properties,
                       [](void *item) { return propertyDestroy(static_cast<Property *>(item)); });
    // Shared security environments (common records); a transport's own record is its own.
    listSetDestroyFunc(config->securityConfigs, [](void *item) {
        // The result of the security record's destroy function is reduced to 1 or 0 for the list.
        return htsecurityConfigDestroy(static_cast<HtSecurityConfig *>(item)) ? 1 : 0;
    });

    config->refreshInterval = DEFAULT_REFRESH_INTERVAL;
    // The first check falls one full interval after creation: a Config made at second 1000 has
    // 1060 here.
    config->nextStatTime = static_cast<int64_t>(time(nullptr)) + DEFAULT_REFRESH_INTERVAL;
    config->maximumHeaders = DEFAULT_MAXIMUM_HEADERS;
    config->acceptAllContent = 1;
    config->autoSecurity = 1;
    config->certValidate = 1;
    config->wlmConnectTimeout = DEFAULT_WLM_CONNECT_TIMEOUT;
    config->wlmServerIOTimeout = DEFAULT_WLM_SERVER_IO_TIMEOUT;
    VX_DEBUG("vx_config: configCreate: Created a new config at %p", static_cast<void *>(config));
    return config;
}

// Releases the object and what it owns, and returns 1 for null as well. It does not look at the
// reference count, so the caller must know that no request still uses the Config.
int configDestroy(Config *config)
{
    if (config == nullptr) {
        return 1;
    }
    VX_DEBUG("vx_config: configDestroy: Destroying the config");
    uriIndexDestroy(config->uriIndex);
    listDestroy(config->routes);
    listDestroy(config->serverGroups);
    listDestroy(config->uriGroups);
    listDestroy(config->vhostGroups);
    listDestroy(config->tproxyGroups);
    listDestroy(config->properties);
    // The shared security records go after the server groups, so a transport that uses one is torn
    // down while the record still exists.
    listDestroy(config->securityConfigs);
    reqMetricsDestroy(config->reqMetrics);
    free(config->pkcsDriver);
    if (config->pkcsPassword != nullptr) {
        // A plain memset just before free may be optimised away; explicit_bzero is not. It covers
        // the text up to its terminator, so it has to run before the memory is released.
        explicit_bzero(config->pkcsPassword, strlen(config->pkcsPassword));
        free(config->pkcsPassword);
    }
    free(config);
    return 1;
}

// Once the group is in the list it belongs to the Config and is freed by configDestroy, so the
// caller must not free it. With a null config it stays with the caller and the result is 0.
int configAddVhostGroup(Config *config, VhostGroup *group)
{
    if (config == nullptr || group == nullptr) {
        return 0;
    }
    VX_TRACE("vx_config: configAddVhostGroup: Adding vhost group %s",
             vxLogText(vhostGroupGetName(group)));
    return listAdd(config->vhostGroups, group);
}

// Ownership passes as in configAddVhostGroup: a group that was added is released with the list.
int configAddUriGroup(Config *config, UriGroup *group)
{
    if (config == nullptr || group == nullptr) {
        return 0;
    }
    VX_TRACE("vx_config: configAddUriGroup: Adding uri group %s",
             vxLogText(uriGroupGetName(group)));
    return listAdd(config->uriGroups, group);
}

// An added route belongs to the Config. The list is changed without a lock here, so routes have to
// be added before other threads walk it.
int configAddRoute(Config *config, Route *route)
{
    if (config == nullptr || route == nullptr) {
        return 0;
    }
    VX_TRACE("vx_config: configAddRoute: Adding route");
    return listAdd(config->routes, route);
}

// A miss is logged as an error, so this suits names that are expected to exist, not a test of
// whether a group is there. The group returned still belongs to the Config.
VhostGroup *configGetVhostGroup(const Config *config, const char *name)
{
    VX_TRACE("vx_config: configGetVhostGroup: Getting vhost group %s", vxLogText(name));
    VhostGroup *group =
            config != nullptr ? findByName<VhostGroup, vhostGroupGetName>(config->vhostGroups, name)
                              : nullptr;
    if (group == nullptr) {
        VX_ERROR("vx_config: configGetVhostGroup: Failed to find vhost group for %s",
                 vxLogText(name));
    }
    return group;
}

// Looks up by exact name and logs a miss as an error, like configGetVhostGroup. A null config or a
// null name counts as a miss.
UriGroup *configGetUriGroup(const Config *config, const char *name)
{
    VX_TRACE("vx_config: configGetUriGroup: Getting uri group %s", vxLogText(name));
    UriGroup *group = config != nullptr
                              ? findByName<UriGroup, uriGroupGetName>(config->uriGroups, name)
                              : nullptr;
    if (group == nullptr) {
        VX_ERROR("vx_config: configGetUriGroup: Failed to find uri group for %s", vxLogText(name));
    }
    return group;
}

// Starts a walk whose position is kept in the caller's cursor, not in the Config. Two nested walks
// over the same list therefore need two cursors.
VhostGroup *configGetFirstVhostGroup(const Config *config, ListElement **cursor)
{
    return static_cast<VhostGroup *>(
            listGetHead(config != nullptr ? config->vhostGroups : nullptr, cursor));
}

// Takes the cursor that configGetFirstVhostGroup filled in; the loop ends when the result is null.
VhostGroup *configGetNextVhostGroup(const Config *config, ListElement **cursor)
{
    return static_cast<VhostGroup *>(
            listGetNext(config != nullptr ? config->vhostGroups : nullptr, cursor));
}

UriGroup *configGetFirstUriGroup(const Config *config, ListElement **cursor)
{
    return static_cast<UriGroup *>(
            listGetHead(config != nullptr ? config->uriGroups : nullptr, cursor));
}

UriGroup *configGetNextUriGroup(const Config *config, ListElement **cursor)
{
    return static_cast<UriGroup *>(
            listGetNext(config != nullptr ? config->uriGroups : nullptr, cursor));
}

// ---- Server groups ----

int configAddServerGroup(Config *config, ServerGroup *group)
{
    if (config == nullptr || group == nullptr) {
        return 0;
    }
    VX_TRACE("vx_config: configAddServerGroup: Adding server group %s",
             vxLogText(serverGroupGetName(group)));
    return listAdd(config->serverGroups, group);
}

// The pointer is borrowed from the Config and is valid until configDestroy. A miss gives null and
// an error in the log.
ServerGroup *configGetServerGroup(const Config *config, const char *name)
{
    VX_TRACE("vx_config: configGetServerGroup: Getting server group %s", vxLogText(name));
    ServerGroup *group =
            config != nullptr
                    ? findByName<ServerGroup, serverGroupGetName>(config->serverGroups, name)
                    : nullptr;
    if (group == nullptr) {
        VX_ERROR("vx_config: configGetServerGroup: Failed to find server group for %s",
                 vxLogText(name));
    }
    return group;
}

// The WLM code starts here to search the transports of all server groups for an HTTPS end point,
// with one cursor for this level and others for the levels below.
ServerGroup *configGetFirstServerGroup(const Config *config, ListElement **cursor)
{
    return static_cast<ServerGroup *>(
            listGetHead(config != nullptr ? config->serverGroups : nullptr, cursor));
}

ServerGroup *configGetNextServerGroup(const Config *config, ListElement **cursor)
{
    return static_cast<ServerGroup *>(
            listGetNext(config != nullptr ? config->serverGroups : nullptr, cursor));
}

// Gives the first route in list order. It is borrowed, and a null result means that there is no
// route.
Route *configGetFirstRoute(const Config *config, ListElement **cursor)
{
    return static_cast<Route *>(listGetHead(config != nullptr ? config->routes : nullptr, cursor));
}

Route *configGetNextRoute(const Config *config, ListElement **cursor)
{
    return static_cast<Route *>(listGetNext(config != nullptr ? config->routes : nullptr, cursor));
}

// Takes over the index in both cases: with a null config it is destroyed at once and 0 is
// returned, so the caller must not use it after a failure. A null index removes the present one,
// and route decisions go back to walking the routes.
int configSetUriIndex(Config *config, UriIndex *index)
{
    if (config == nullptr) {
        uriIndexDestroy(index);
        return 0;
    }
    uriIndexDestroy(config->uriIndex);
    config->uriIndex = index;
    return 1;
}

const UriIndex *configGetUriIndex(const Config *config)
{
    return config != nullptr ? config->uriIndex : nullptr;
}

// ---- Lifecycle state ----

int configIncReferenceCount(Config *config)
{
    if (config != nullptr) {
        // A plain increment is enough because the caller holds the configuration mutex. Calling
        // this without the mutex could lose a count when two threads add at the same time.
        ++config->referenceCount;
    }
    return 1;
}

// Reaching zero frees nothing here. The caller reads the count under the same mutex and decides
// whether to call configDestroy.
int configDecReferenceCount(Config *config)
{
    if (config != nullptr) {
        --config->referenceCount;
    }
    return 1;
}

int configGetReferenceCount(const Config *config)
{
    return config != nullptr ? config->referenceCount : 0;
}

int configSetDead(Config *config, int flag)
{
    if (config != nullptr) {
        // Relaxed order makes the access to the flag itself atomic and nothing more: a reader that
        // sees it set may not conclude that other fields written before it are visible too.
        std::atomic_ref<int32_t>(config->dead).store(flag, std::memory_order_relaxed);
    }
    return 1;
}

int configIsDead(const Config *config)
{
    if (config == nullptr) {
        return 0;
    }
    // std::atomic_ref is used on a non-const int32_t, hence the const_cast. The load changes
    // nothing.
    return std::atomic_ref<int32_t>(const_cast<Config *>(config)->dead)
            .load(std::memory_order_relaxed);
}

// Also moves the next check, counted from now and not from the old deadline: an interval of 30 set
// at second 1000 makes it due at 1030. The interval is a plain field, so it is to be set before
// request threads read it.
int configSetRefreshInterval(Config *config, int seconds)
{
    if (config != nullptr) {
        config->refreshInterval = seconds;
        std::atomic_ref<int64_t>(config->nextStatTime)
                .store(static_cast<int64_t>(time(nullptr)) + seconds, std::memory_order_relaxed);
    }
    return 1;
}

int configGetRefreshInterval(const Config *config)
{
    return config != nullptr ? config->refreshInterval : 0;
}

// Expects the present time, not the deadline, since the interval is added here: 5000 with an
// interval of 60 stores 5060. Passing a time that already includes the interval would count it
// twice.
int configSetNextStatTime(Config *config, time_t now)
{
    if (config != nullptr) {
        std::atomic_ref<int64_t>(config->nextStatTime)
                .store(static_cast<int64_t>(now) + config->refreshInterval,
                       std::memory_order_relaxed);
    }
    return 1;
}

// Written and read by several request threads, so the value is loaded atomically. A null config
// gives 0.
time_t configGetNextStatTime(const Config *config)
{
    if (config == nullptr) {
        return 0;
    }
    return static_cast<time_t>(std::atomic_ref<int64_t>(const_cast<Config *>(config)->nextStatTime)
                                       .load(std::memory_order_relaxed));
}

int configSetHasCustomWLM(Config *config, int flag)
{
    if (config != nullptr) {
        config->hasCustomWLM = flag;
    }
    return 1;
}

int configHasCustomWLM(const Config *config)
{
    return config != nullptr ? config->hasCustomWLM : 0;
}

// These are plain writes, so the stamp has to be set before the Config becomes current and other
// threads can read it.
int configSetLoadStamp(Config *config, time_t loadedAt, int64_t generation)
{
    if (config != nullptr) {
        config->loadedAt = static_cast<int64_t>(loadedAt);
        config->generation = generation;
    }
    return 1;
}

int64_t configGetLoadedAt(const Config *config)
{
    return config != nullptr ? config->loadedAt : 0;
}

int64_t configGetGeneration(const Config *config)
{
    return config != nullptr ? config->generation : 0;
}

// ---- Global settings ----

int configSetMaximumHeaders(Config *config, int count)
{
    if (config == nullptr) {
        return 1;
    }
    // 5000 is stored as 4000, while 0 or -7 falls in the next branch and becomes the default of
    // 300. Values from 1 to 3999 are kept.
    if (count >= LIMIT_MAXIMUM_HEADERS) {
        count = LIMIT_MAXIMUM_HEADERS;
        VX_ERROR("vx_config: configSetMaximumHeaders: Maximum number of headers is %d", count);
    } else if (count < 1) {
        VX_WARN("vx_config: configSetMaximumHeaders: Maximum number of headers %d is below 1; "
                "using %d",
                count, DEFAULT_MAXIMUM_HEADERS);
        count = DEFAULT_MAXIMUM_HEADERS;
    }
    config->maximumHeaders = count;
    return 1;
}

// A null config gives the default of 300 and not 0, so a caller without a Config still gets a
// limit above zero.
int configGetMaximumHeaders(const Config *config)
{
    return config != nullptr ? config->maximumHeaders : DEFAULT_MAXIMUM_HEADERS;
}

int configSetUsePhysicalPortForMatching(Config *config, int flag)
{
    if (config != nullptr) {
        config->usePhysicalPortForMatching = flag;
    }
    return 1;
}

int configUsePhysicalPortForMatching(const Config *config)
{
    return config != nullptr ? config->usePhysicalPortForMatching : 0;
}

// ---- Trusted proxy groups ----

int configAddTproxyGroup(Config *config, TproxyGroup *group)
{
    if (config == nullptr || group == nullptr) {
        return 0;
    }
    VX_TRACE("vx_config: configAddTproxyGroup: Adding the trusted proxy group");
    return listAdd(config->tproxyGroups, group);
}

// Returns the head of the list, so further groups are not reached through this function. No group
// is an ordinary case: it is traced, not logged as an error, and the result is null.
TproxyGroup *configGetTproxyGroup(const Config *config)
{
    if (config == nullptr) {
        VX_TRACE("vx_config: configGetTproxyGroup : config object is NULL");
        return nullptr;
    }
    ListElement *cursor = nullptr;
    auto *group = static_cast<TproxyGroup *>(listGetHead(config->tproxyGroups, &cursor));
    if (group == nullptr) {
        VX_TRACE("vx_config: configGetTproxyGroup : No Trusted proxy group is defined");
    }
    return group;
}

// ---- Properties ----

int configAddProperty(Config *config, Property *property)
{
    if (config == nullptr || property == nullptr) {
        return 0;
    }
    VX_TRACE("vx_config: configAddProperty: Adding property");
    // From here on the property is released with the list, so code that needs a value longer than
    // the Config lives must copy it.
    return listAdd(config->properties, property);
}

Property *configGetFirstProperty(const Config *config, ListElement **cursor)
{
    return static_cast<Property *>(
            listGetHead(config != nullptr ? config->properties : nullptr, cursor));
}

Property *configGetNextProperty(const Config *config, ListElement **cursor)
{
    return static_cast<Property *>(
            listGetNext(config != nullptr ? config->properties : nullptr, cursor));
}

// ---- Request metrics ----

int configSetReqMetrics(Config *config, ReqMetrics *settings)
{
    if (config == nullptr) {
        return 0;
    }
    // Setting the same object again must not destroy it, hence the comparison. With a null config
    // the settings stay with the caller, unlike the index given to configSetUriIndex.
    if (config->reqMetrics != settings) {
        reqMetricsDestroy(config->reqMetrics);
        config->reqMetrics = settings;
    }
    return 1;
}

ReqMetrics *configGetReqMetrics(const Config *config)
{
    return config != nullptr ? config->reqMetrics : nullptr;
}

// Hands out the list itself, not a copy. A record added through it belongs to the Config and is
// released by the destroy function set in configCreate.
List *configGetSecurityConfigs(Config *config)
{
    return config != nullptr ? config->securityConfigs : nullptr;
}

// ---- Global settings of the Config element ----

namespace
{

// Above this a size counts as invalid and gets the default. Between the cap below and this limit
// it is cut to the cap.
constexpr int32_t MAX_RESPONSE_CHUNK_KB = 2000000;
// Each response's body buffer has this size: more only costs memory per request.
constexpr int32_t CAP_RESPONSE_CHUNK_KB = 16384;
constexpr int32_t DEFAULT_RESPONSE_CHUNK_KB = 64;

// Stores a flag of the Config; a none Config is ignored. Always 1.
int setFlag(Config *config, int32_t Config::*field, int value)
{
    if (config != nullptr) {
        // The field is chosen by a pointer to member, so one function serves the int32_t settings.
        // The value is stored as given; range checks are the caller's part.
        config->*field = value;
    }
    return 1;
}

// A null config gives 0 even for settings that are 1 at creation, such as acceptAllContent.
int getFlag(const Config *config, int32_t Config::*field)
{
    return config != nullptr ? config->*field : 0;
}

// Replaces an owned text with a copy (none clears it); 0 when the copy cannot be made.
int setText(Config *config, char *Config::*field, const char *text, bool secret)
{
    if (config == nullptr) {
        return 1;
    }
    char *copy = nullptr;
    if (text != nullptr) {
        // The copy is made before the old text is touched. If it fails, the old value stays in
        // force, and `text` may even point to the old value itself.
        copy = strdup(text);
        if (copy == nullptr) {
            return 0;
        }
    }
    char *old = config->*field;
    // A secret is overwritten before its memory goes back to the allocator, so it does not linger
    // in a freed block.
    if (old != nullptr && secret) {
        explicit_bzero(old, strlen(old));
    }
    free(old);
    config->*field = copy;
    return 1;
}

} // namespace

// Keeps 0 to 16384 as given. For example, -1 and 2000001 become 64, and 20000 becomes 16384 with a
// warning. 0 is stored as it is and leaves the size to the response reader.
int configSetResponseChunkSize(Config *config, int kilobytes)
{
    if (kilobytes < 0 || kilobytes > MAX_RESPONSE_CHUNK_KB) {
        kilobytes = DEFAULT_RESPONSE_CHUNK_KB;
    } else if (kilobytes > CAP_RESPONSE_CHUNK_KB) {
        VX_WARN("vx_config: configSetResponseChunkSize: ResponseChunkSize %d KB is above %d KB; "
                "using %d KB",
                kilobytes, CAP_RESPONSE_CHUNK_KB, CAP_RESPONSE_CHUNK_KB);
        kilobytes = CAP_RESPONSE_CHUNK_KB;
    }
    return setFlag(config, &Config::responseChunkSize, kilobytes);
}

// The setting is in KB but the result is in bytes: 64 gives 65536. The cap of 16384 KB gives
// 16777216, well within an int.
int configGetResponseChunkSize(const Config *config)
{
    return getFlag(config, &Config::responseChunkSize) * 1024;
}

int configSetShouldDisableASNagle(Config *config, int flag)
{
    return setFlag(config, &Config::disableASNagle, flag);
}

int configShouldDisableASNagle(const Config *config)
{
    return getFlag(config, &Config::disableASNagle);
}

int configSetShouldDisableIISNagle(Config *config, int flag)
{
    return setFlag(config, &Config::disableIISNagle, flag);
}

int configShouldDisableIISNagle(const Config *config)
{
    return getFlag(config, &Config::disableIISNagle);
}

int configSetShouldDisableIISFlushFlag(Config *config, int flag)
{
    return setFlag(config, &Config::disableIISFlushFlag, flag);
}

int configShouldDisableIISFlushFlag(const Config *config)
{
    return getFlag(config, &Config::disableIISFlushFlag);
}

int configSetAcceptAllContent(Config *config, int flag)
{
    return setFlag(config, &Config::acceptAllContent, flag);
}

int configGetAcceptAllContent(const Config *config)
{
    return getFlag(config, &Config::acceptAllContent);
}

int configSetChunkedResponse(Config *config, int flag)
{
    return setFlag(config, &Config::chunkedResponse, flag);
}

int configGetChunkedResponse(const Config *config)
{
    return getFlag(config, &Config::chunkedResponse);
}

// Stores the preference unchecked, so the caller has to pass one of the values listed at the
// field.
int configSetAppserverPortPref(Config *config, int preference)
{
    return setFlag(config, &Config::appserverPortPref, preference);
}

int configGetAppserverPortPref(const Config *config)
{
    return getFlag(config, &Config::appserverPortPref);
}

// The caller turns the configured priority into 0, 1 or 2 beforehand; another number would be
// stored as it is.
int configSetIISPriority(Config *config, int priority)
{
    return setFlag(config, &Config::iisPriority, priority);
}

int configGetIISPriority(const Config *config)
{
    return getFlag(config, &Config::iisPriority);
}

int configSetTrustedProxyEnable(Config *config, int flag)
{
    return setFlag(config, &Config::trustedProxyEnable, flag);
}

int configGetTrustedProxyEnable(const Config *config)
{
    return getFlag(config, &Config::trustedProxyEnable);
}

int configSetFailoverToNext(Config *config, int flag)
{
    VX_TRACE("vx_config: configSetFailoverToNext: Setting failover to %d", flag);
    return setFlag(config, &Config::failoverToNext, flag);
}

int configGetFailoverToNext(const Config *config)
{
    return getFlag(config, &Config::failoverToNext);
}

// Differs from the other flag setters in its result: a null config gives 0 here, where setFlag
// would give 1.
int configSetBusyDown(Config *config, int flag)
{
    if (config == nullptr) {
        return 0;
    }
    return setFlag(config, &Config::busyDown, flag);
}

int configGetBusyDown(const Config *config)
{
    return getFlag(config, &Config::busyDown);
}

int configSetSSLConsolidation(Config *config, int flag)
{
    return setFlag(config, &Config::sslConsolidation, flag);
}

int configGetSSLConsolidation(const Config *config)
{
    return getFlag(config, &Config::sslConsolidation);
}

int configSetStrictSecurity(Config *config, int flag)
{
    return setFlag(config, &Config::strictSecurity, flag);
}

int configGetStrictSecurity(const Config *config)
{
    return getFlag(config, &Config::strictSecurity);
}

int configSetAutoSecurity(Config *config, int flag)
{
    return setFlag(config, &Config::autoSecurity, flag);
}

int configGetAutoSecurity(const Config *config)
{
    // Exactly 1 counts as on, so a stored 2 or -1 reads as 0. A null config also reads as off,
    // although a new Config starts with 1.
    return getFlag(config, &Config::autoSecurity) == 1 ? 1 : 0;
}

int configSetCertValidate(Config *config, int flag)
{
    return setFlag(config, &Config::certValidate, flag);
}

int configGetCertValidate(const Config *config)
{
    // Same rule as configGetAutoSecurity: values other than 1 read as off.
    return getFlag(config, &Config::certValidate) == 1 ? 1 : 0;
}

// Keeps its own copy, so the caller may free `path` afterwards. Null clears the setting, and 0
// means that the copy failed and the former path still applies.
int configSetPKCSDriver(Config *config, const char *path)
{
    return setText(config, &Config::pkcsDriver, path, /*secret=*/false);
}

// The text belongs to the Config and is freed by the next configSetPKCSDriver or by configDestroy,
// so a caller that needs it longer has to copy it.
const char *configGetPKCSDriver(const Config *config)
{
    return config != nullptr ? config->pkcsDriver : nullptr;
}

// The secret flag makes setText wipe the former password before freeing it. The caller's own
// buffer is not touched and is the caller's to clear.
int configSetPKCSPassword(Config *config, const char *password)
{
    return setText(config, &Config::pkcsPassword, password, /*secret=*/true);
}

// Borrowed in the same way as the driver path; a pointer kept across a new password would point to
// wiped and freed memory.
const char *configGetPKCSPassword(const Config *config)
{
    return config != nullptr ? config->pkcsPassword : nullptr;
}

int configSetZP900ConvertQueryStringToJobCCSID(Config *config, int flag)
{
    VX_TRACE("vx_config: configSetZP900ConvertQueryStringToJobCCSID: Setting "
             "ZP900ConvertQueryStringToJobCCSID to %d",
             flag);
    return setFlag(config, &Config::zp900ConvertQueryStringToJobCCSID, flag);
}

int configGetZP900ConvertQueryStringToJobCCSID(const Config *config)
{
    return getFlag(config, &Config::zp900ConvertQueryStringToJobCCSID);
}

int configSetShouldKillWebServerStartUp(Config *config, int flag)
{
    if (config != nullptr) {
        // The Config serves just as a null check. The value goes to a process-wide atomic, so it
        // outlives this Config and applies to those loaded later until it is set again.
        killWebServerStartUpx.store(flag, std::memory_order_relaxed);
    }
    return 1;
}

// The parameter is unnamed because the flag is not read from it: a null config gives the same
// answer as a loaded one.
int configGetShouldKillWebServerStartUp(const Config *)
{
    int flag = killWebServerStartUpx.load(std::memory_order_relaxed);
    VX_TRACE("vx_config: configGetShouldKillWebServerStartUp: returning killWebServer to %d", flag);
    return flag;
}

int configSetFipsEnable(Config *config, int flag)
{
    if (config != nullptr) {
        // Process-wide like the start-up flag: the last Config to set it decides for the whole
        // process.
        fipsEnable.store(flag, std::memory_order_relaxed);
    }
    return 1;
}

int configGetFipsEnable(const Config *)
{
    return fipsEnable.load(std::memory_order_relaxed);
}

namespace
{

void setWlmTimeout(Config *config, int32_t Config::*field, const char *setting, int seconds,
                   int32_t fallback)
{
    if (config == nullptr) {
        return;
    }
    // Zero is accepted and stored, and a negative value is replaced: -3 for the connect time-out
    // becomes 5, and for the server I/O time-out 60. The setting's name is passed in just for the
    // warning.
    if (seconds < 0) {
        VX_WARN("vx_config: setWlmTimeout: %s %d is negative; using %d", setting, seconds,
                fallback);
        seconds = fallback;
    }
    config->*field = seconds;
}

} // namespace

// Returns 1 even when the value was replaced or the config is null, so the result does not tell
// whether `seconds` was kept.
int configSetWLMConnectTimeout(Config *config, int seconds)
{
    setWlmTimeout(config, &Config::wlmConnectTimeout, "WLMConnectTimeout", seconds,
                  DEFAULT_WLM_CONNECT_TIMEOUT);
    return 1;
}

int configGetWLMConnectTimeout(const Config *config)
{
    // A null config gives the default and not the 0 that getFlag would give, so
    // wlmWriteRequestReadResponse still passes a real time-out to varnexExecute.
    return config != nullptr ? config->wlmConnectTimeout : DEFAULT_WLM_CONNECT_TIMEOUT;
}

int configSetWLMServerIOTimeout(Config *config, int seconds)
{
    setWlmTimeout(config, &Config::wlmServerIOTimeout, "WLMServerIOTimeout", seconds,
                  DEFAULT_WLM_SERVER_IO_TIMEOUT);
    return 1;
}

// Bounds the exchange with a server that the WLM library named, where no Server element supplies a
// time-out. The default of 60 seconds covers a null config here as well.
int configGetWLMServerIOTimeout(const Config *config)
{
    return config != nullptr ? config->wlmServerIOTimeout : DEFAULT_WLM_SERVER_IO_TIMEOUT;
}
