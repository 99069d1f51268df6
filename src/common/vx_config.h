// One parsed configuration file: the container that owns every object the file describes.
// A Config that has become current is read by many request threads without locks; nothing
// in it changes then except the reference count, the dead flag and the next stat time (and
// the run-time state of server groups, which has its own lock).
#ifndef VX_CONFIG_H
#define VX_CONFIG_H

#include <cstdint>
#include <ctime>

struct Config;
struct List;
struct ListElement;
struct Property;
struct ReqMetrics;
struct Route;
struct ServerGroup;
struct TproxyGroup;
struct UriGroup;
struct UriIndex;
struct VhostGroup;

// ---- Container ----

// New Config: all lists empty, refresh interval 60 s, next stat time now + 60, reference
// count 0, not dead, no custom WLM, 300 headers at most. None when memory is short (nothing
// is left allocated).
[[nodiscard]] Config *configCreate();
// Destroys the routes, server groups, URI groups, virtual host groups, trusted proxy groups,
// the property list, the security environments, the request-metrics settings, the owned
// global settings and the Config. None is accepted. Always 1.
int configDestroy(Config *config);

// ---- Virtual host groups, URI groups, routes ----

// Add at the head of the list; the Config owns the object from then on. 1, or 0 when memory
// is short (the caller still owns the object then).
int configAddVhostGroup(Config *config, VhostGroup *group);
int configAddUriGroup(Config *config, UriGroup *group);
int configAddRoute(Config *config, Route *route);
// The group named exactly `name` (case-sensitive) that was added last; none (logged) when
// there is none. Groups without a name never match.
VhostGroup *configGetVhostGroup(const Config *config, const char *name);
UriGroup *configGetUriGroup(const Config *config, const char *name);
// Newest first; none at the end. The cursor is the caller's.
VhostGroup *configGetFirstVhostGroup(const Config *config, ListElement **cursor);
VhostGroup *configGetNextVhostGroup(const Config *config, ListElement **cursor);
UriGroup *configGetFirstUriGroup(const Config *config, ListElement **cursor);
UriGroup *configGetNextUriGroup(const Config *config, ListElement **cursor);
Route *configGetFirstRoute(const Config *config, ListElement **cursor);
Route *configGetNextRoute(const Config *config, ListElement **cursor);

// The route index of the complete Config (vx_uri_index.h), which the Config owns and
// destroys with itself; an index it held before is destroyed. None clears it, and the route
// decision walks the routes. 1; 0 for a none Config (the index is destroyed then).
int configSetUriIndex(Config *config, UriIndex *index);
// None until set.
const UriIndex *configGetUriIndex(const Config *config);

// ---- Server groups ----

// Add at the head of the list; the Config owns the group from then on. 1, or 0 when memory
// is short (the caller still owns the group then).
int configAddServerGroup(Config *config, ServerGroup *group);
// The group named exactly `name` (case-sensitive) that was added last; none (logged) when
// there is none.
ServerGroup *configGetServerGroup(const Config *config, const char *name);
// Newest first; none at the end. The cursor is the caller's.
ServerGroup *configGetFirstServerGroup(const Config *config, ListElement **cursor);
ServerGroup *configGetNextServerGroup(const Config *config, ListElement **cursor);

// ---- Trusted proxy groups ----

// Adds at the head; the Config owns the group from then on. 1, or 0 for none arguments or
// memory shortage (the caller still owns the group then).
int configAddTproxyGroup(Config *config, TproxyGroup *group);
// The group added last; none when there is none or for a none Config.
TproxyGroup *configGetTproxyGroup(const Config *config);

// ---- Properties ----

// Adds a configuration-level property at the head; the Config owns it and destroys it with
// itself, so a consumer copies any text it keeps beyond the Config. 1, or 0 for none
// arguments or memory shortage (the caller still owns the property then).
int configAddProperty(Config *config, Property *property);
// Newest first; none at the end. The cursor is the caller's.
Property *configGetFirstProperty(const Config *config, ListElement **cursor);
Property *configGetNextProperty(const Config *config, ListElement **cursor);

// ---- Request metrics ----

// The Config owns the settings from then on and destroys them with itself; settings it held
// before are destroyed (a file has at most one RequestMetrics element). 1, or 0 for a none
// Config (the caller still owns the settings then).
int configSetReqMetrics(Config *config, ReqMetrics *settings);
// None when the file has no RequestMetrics element or for a none Config.
ReqMetrics *configGetReqMetrics(const Config *config);

// ---- Security environments ----

// The Config's list of HtSecurityConfig, which the security set-up of HTTPS transports fills
// and shares; the Config owns it. None for a none Config.
List *configGetSecurityConfigs(Config *config);

// ---- Lifecycle state ----
// Callers hold the configuration mutex for the reference count and the dead flag.

// Always 1.
int configIncReferenceCount(Config *config);
int configDecReferenceCount(Config *config);
int configGetReferenceCount(const Config *config);
// Set when a newer Config has replaced this one. Always 1.
int configSetDead(Config *config, int flag);
int configIsDead(const Config *config);
// Seconds between checks of the file (-1: never); also sets the next stat time to now +
// seconds. Always 1.
int configSetRefreshInterval(Config *config, int seconds);
int configGetRefreshInterval(const Config *config);
// Next stat time = now + refresh interval. Always 1.
int configSetNextStatTime(Config *config, time_t now);
time_t configGetNextStatTime(const Config *config);
// Whether a custom WLM library was loaded for this configuration. Always 1.
int configSetHasCustomWLM(Config *config, int flag);
int configHasCustomWLM(const Config *config);
// When the lifecycle made this configuration current (seconds since the epoch) and its number
// among the configurations this process has loaded (its parent's loads included). Set once,
// before the Config becomes current. Always 1. The readers answer 0 until then.
int configSetLoadStamp(Config *config, time_t loadedAt, int64_t generation);
int64_t configGetLoadedAt(const Config *config);
int64_t configGetGeneration(const Config *config);

// ---- Global settings ----
// Setters ignore a none Config; flag readers answer 0 for it.

// Headers a request or response keeps: `count` when 1..3999; 4000 (logged) above; 300
// (logged) below 1, since a client that keeps no headers cannot work. Always 1.
int configSetMaximumHeaders(Config *config, int count);
// 300 for a none Config.
int configGetMaximumHeaders(const Config *config);
// Virtual-host matching on the port the connection arrived on instead of the Host port.
int configSetUsePhysicalPortForMatching(Config *config, int flag);
int configUsePhysicalPortForMatching(const Config *config);
// Response chunk size in KB, 1..16384, or 0 for the response reader's 64 KB; 16385..2000000
// store 16384 with a warning, any other value stores 64. Always 1. The reader answers bytes
// (KB x 1024).
int configSetResponseChunkSize(Config *config, int kilobytes);
int configGetResponseChunkSize(const Config *config);
// "ASDisableNagle": TCP_NODELAY on connections to application servers.
int configSetShouldDisableASNagle(Config *config, int flag);
int configShouldDisableASNagle(const Config *config);
// "IISDisableNagle", "IISDisableFlushFlag": kept for other adapters, not consulted here.
int configSetShouldDisableIISNagle(Config *config, int flag);
int configShouldDisableIISNagle(const Config *config);
int configSetShouldDisableIISFlushFlag(Config *config, int flag);
int configShouldDisableIISFlushFlag(const Config *config);
// "AcceptAllContent", 1 at creation: when 0, content on methods other than POST and PUT is
// refused.
int configSetAcceptAllContent(Config *config, int flag);
int configGetAcceptAllContent(const Config *config);
// "ChunkedResponse": kept, not consulted.
int configSetChunkedResponse(Config *config, int flag);
int configGetChunkedResponse(const Config *config);
// "AppServerPortPreference": 0 the Host header's port, 1 the web server's listening port.
int configSetAppserverPortPref(Config *config, int preference);
int configGetAppserverPortPref(const Config *config);
// "IISPluginPriority": 0 high, 1 medium, 2 low; kept, not consulted.
int configSetIISPriority(Config *config, int priority);
int configGetIISPriority(const Config *config);
// "TrustedProxyEnable".
int configSetTrustedProxyEnable(Config *config, int flag);
int configGetTrustedProxyEnable(const Config *config);
// "FailoverToNext", copied into every server group by the parser.
int configSetFailoverToNext(Config *config, int flag);
int configGetFailoverToNext(const Config *config);
// "MarkBusyDown", copied into every server group by the parser. 0 for a none Config.
int configSetBusyDown(Config *config, int flag);
int configGetBusyDown(const Config *config);
// "SSLConsolidate": secure transports with the same key database and label share one
// security environment.
int configSetSSLConsolidation(Config *config, int flag);
int configGetSSLConsolidation(const Config *config);
// "StrictSecurity".
int configSetStrictSecurity(Config *config, int flag);
int configGetStrictSecurity(const Config *config);
// "AutoSecurity" and "certificate_validation_strict_rfc5280", both 1 at creation; the
// readers answer 1 only for a stored 1.
int configSetAutoSecurity(Config *config, int flag);
int configGetAutoSecurity(const Config *config);
int configSetCertValidate(Config *config, int flag);
int configGetCertValidate(const Config *config);
// "SSLPKCSdriver" and "SSLPKCSpassword": each setter frees the previous text and stores a
// copy (none clears it); 0 when the copy cannot be made. The password is a secret: nothing
// logs it. The readers lend the stored text, none when absent.
int configSetPKCSDriver(Config *config, const char *path);
const char *configGetPKCSDriver(const Config *config);
int configSetPKCSPassword(Config *config, const char *password);
const char *configGetPKCSPassword(const Config *config);
// "ZP900ConvertQueryStringToJobCCSID": kept, not consulted.
int configSetZP900ConvertQueryStringToJobCCSID(Config *config, int flag);
int configGetZP900ConvertQueryStringToJobCCSID(const Config *config);
// "KillWebServerStartUpOnParseErr" sets the process-wide killWebServerStartUpx
// (vx_global_settings.h). The reader answers the process-wide flag whatever `config` is: the
// module start-up asks after a failed parse, when there is no Config.
int configSetShouldKillWebServerStartUp(Config *config, int flag);
int configGetShouldKillWebServerStartUp(const Config *config);
// "FIPSEnable" sets the process-wide fipsEnable (vx_global_settings.h); a none Config is
// ignored. The reader answers the process-wide flag, which the security toolkit set-up reads.
int configSetFipsEnable(Config *config, int flag);
int configGetFipsEnable(const Config *config);
// "WLMConnectTimeout" and "WLMServerIOTimeout", seconds: the bounds of the connect and of
// every read and write towards a server that a custom WLM library named (it has no Server
// element of its own). 0: no bound; negative: the default (logged). Always 1. The readers
// answer the defaults, 5 and 60, for a none Config.
int configSetWLMConnectTimeout(Config *config, int seconds);
int configGetWLMConnectTimeout(const Config *config);
int configSetWLMServerIOTimeout(Config *config, int seconds);
int configGetWLMServerIOTimeout(const Config *config);

#endif
