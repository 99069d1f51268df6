#include "vx_config_parser.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "lib_nvpair.h"
#include "lib_security.h"
#include "lib_sxp.h"
#include "vx_config.h"
#include "vx_global_settings.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_property.h"
#include "vx_reqmetrics.h"
#include "vx_route.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_transport.h"
#include "vx_trusted_proxy.h"
#include "vx_trusted_proxy_group.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"
#include "vx_wlm.h"

namespace
{

struct Element;

// Deeper nesting than any sound file has; it bounds the parser's own record of open elements.
constexpr int MAX_DEPTH = 64;
constexpr int DEFAULT_CONNECTION_TTL = 28;
constexpr int DEFAULT_RESPONSE_CHUNK_KB = 64;
// A start handler's result beside 1 and 0: the element goes on but created nothing, so its
// end does nothing.
constexpr int CREATED_NOTHING = 2;

} // namespace

struct ConfigParser {
    char *filename;
    int32_t inPrimaryServers;
    int32_t inBackupServers;
    int32_t ignoreDnsFailures;
    int32_t dnsFailed;
    int32_t status;
    Config *config;
    int32_t configEnded;  // resolution has run: nothing may be added any more
    Log *log;             // of the Log element; not current until the parse succeeded
    int32_t logInstalled; // the Log became the current log: no longer ours to close
    int32_t logRetired;   // the Log is a retired one taken back (logTakeRetired): never closed
    // Objects started and not yet attached; a slot is emptied as soon as its object has been
    // handed to its owner or destroyed.
    Property *property;
    Route *route;
    Server *server;
    ServerGroup *serverGroup;
    Transport *transport;
    Uri *uri;
    UriGroup *uriGroup;
    Vhost *vhost;
    VhostGroup *vhostGroup;
    TproxyGroup *tproxyGroup;
    Tproxy *tproxy;
    ReqMetrics *reqMetrics;
    ReqMetricsFilterConfig *reqMetricsFilter;
    Sxp *sxp;
    int32_t useFileLog;
    int32_t consoleEcho;
    int32_t loadLibraries;       // 0: a WLMLibrary is named but not loaded
    int32_t secureTransportSeen; // an HTTPS transport has been set up in this file
    int32_t depth;
    const Element *open[MAX_DEPTH]; // none: unknown, or its start created nothing
};

namespace
{

const char *orNone(const char *text)
{
    return text != nullptr ? text : "(none)";
}

int lineOf(const ConfigParser *p)
{
    return p->sxp != nullptr ? sxpGetLineNumber(p->sxp) : 0;
}

// Fails the element: `status` is kept when a handler already set one.
int fail(ConfigParser *p, int status)
{
    if (p->status == VX_PARSE_OK) {
        p->status = status;
    }
    return 0;
}

// The failure messages of a load go to the log and, for the module, to the web server's
// error log through standard error and standard output, escaped there as the log writer
// escapes its lines.
void console(const ConfigParser *p, const char *message)
{
    if (p->consoleEcho != 0) {
        char shown[4 * 1024 + 1];
        logEscape(shown, sizeof shown, message);
        fprintf(stderr, "%s\n", shown);
        fflush(stderr);
        fprintf(stdout, "%s\n", shown);
        fflush(stdout);
    }
}

bool is(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// "False" in any case is false; every other word is true.
int falseWord(const char *value)
{
    return is(value, "False") ? 0 : 1;
}

// Walks the attributes in the order the reader hands them (the last written first).
template <typename F>
bool forEachAttribute(List *attributes, F &&f)
{
    ListElement *cursor = nullptr;
    for (auto *pair = static_cast<NVPair *>(listGetHead(attributes, &cursor)); pair != nullptr;
         pair = static_cast<NVPair *>(listGetNext(attributes, &cursor))) {
        const char *name = nvpairGetName(pair);
        const char *value = nvpairGetValue(pair);
        if (name == nullptr) {
            continue;
        }
        if (!f(name, value != nullptr ? value : "")) {
            return false;
        }
    }
    return true;
}

bool hasAttributes(List *attributes)
{
    ListElement *cursor = nullptr;
    return listGetHead(attributes, &cursor) != nullptr;
}

bool hasAttribute(List *attributes, const char *wanted)
{
    return !forEachAttribute(
            attributes, [wanted](const char *name, const char *) { return !is(name, wanted); });
}

// An element whose object would attach to a parent that is not open fails the file.
int parentMissing(ConfigParser *p, const char *element, const char *parent)
{
    VX_ERROR("vx_config_parser: handleStartElement: %s outside a %s at line %d", element, parent,
             lineOf(p));
    return fail(p, VX_PARSE_INVALID);
}

// A second element of a kind opened inside the first would overwrite its slot.
int nested(ConfigParser *p, const char *element)
{
    VX_ERROR("vx_config_parser: handleStartElement: %s inside another %s at line %d", element,
             element, lineOf(p));
    return fail(p, VX_PARSE_INVALID);
}

int missingName(ConfigParser *p, const char *function, const char *element, const char *attr)
{
    VX_ERROR("vx_config_parser: %s: %s without %s at line %d", function, element, attr, lineOf(p));
    return fail(p, VX_PARSE_INVALID);
}

int noMemory(ConfigParser *p, const char *function, const char *element)
{
    VX_ERROR("vx_config_parser: %s: Failed to create the %s object at line %d", function, element,
             lineOf(p));
    return fail(p, VX_PARSE_NO_RESOURCE);
}

// The end of an element whose object joins its owner with `add`. The slot is emptied in every
// case; an empty slot (the start made nothing) is no failure.
template <auto destroy, typename T, typename Owner>
int attach(ConfigParser *p, T *&slot, Owner *owner, int (*add)(Owner *, T *), const char *function,
           const char *list)
{
    VxOwned<T, destroy> object(slot);
    slot = nullptr;
    if (object && add(owner, object.get()) == 0) {
        return noMemory(p, function, list);
    }
    object.release();
    return 1;
}

// ---- Attributes ----

// One attribute an element takes: `set` reads the value into the object; false fails the
// element.
template <typename T>
struct Attribute {
    const char *name;
    bool (*set)(ConfigParser *p, T *object, const char *value);
};

const char *verbatim(const char *value)
{
    return value;
}

// Row setters: `set` given the value as `read` converts it.
template <auto set, auto read>
constexpr auto as = [](ConfigParser *, auto *object, const char *value) {
    set(object, read(value));
    return true;
};
template <auto set>
constexpr auto asText = as<set, verbatim>;
template <auto set>
constexpr auto asNumber = as<set, stringToInteger>;
template <auto set>
constexpr auto asFlag = as<set, stringToBoolean>;
template <auto set>
constexpr auto asNotFalse = as<set, falseWord>;
// A setter that may refuse the value: the element fails then.
template <auto set>
constexpr auto asChecked =
        [](ConfigParser *, auto *object, const char *value) { return set(object, value) != 0; };

template <typename T, size_t N>
const Attribute<T> *attributeNamed(const Attribute<T> (&rows)[N], const char *name)
{
    for (const Attribute<T> &row : rows) {
        if (is(name, row.name)) {
            return &row;
        }
    }
    return nullptr;
}

// Sets each attribute `rows` name, in the reader's order, and ignores the others; false as
// soon as a setter fails.
template <typename T, size_t N>
bool setAttributes(ConfigParser *p, T *object, List *attributes, const Attribute<T> (&rows)[N])
{
    return forEachAttribute(attributes, [p, object, &rows](const char *name, const char *value) {
        const Attribute<T> *row = attributeNamed(rows, name);
        return row == nullptr || row->set(p, object, value);
    });
}

// ---- Config ----

bool setIgnoreDnsFailures(ConfigParser *p, Config *, const char *value)
{
    p->ignoreDnsFailures = stringToBoolean(value);
    return true;
}

bool setResponseChunkSize(ConfigParser *, Config *config, const char *value)
{
    int kilobytes = stringToInteger(value);
    if (kilobytes < 1 || kilobytes > 2000000) {
        VX_ERROR("vx_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default "
                 "value of 64k.");
        kilobytes = DEFAULT_RESPONSE_CHUNK_KB;
    }
    configSetResponseChunkSize(config, kilobytes);
    return true;
}

constexpr Attribute<Config> configAttributes[] = {
        {"RefreshInterval", asNumber<configSetRefreshInterval>},
        {"IgnoreDNSFailures", setIgnoreDnsFailures},
        {"VHostMatchingCompat", asFlag<configSetUsePhysicalPortForMatching>},
        {"ResponseChunkSize", setResponseChunkSize},
        {"ASDisableNagle", asFlag<configSetShouldDisableASNagle>},
        {"IISDisableFlushFlag", asFlag<configSetShouldDisableIISFlushFlag>},
        {"KillWebServerStartUpOnParseErr", asFlag<configSetShouldKillWebServerStartUp>},
        {"IISDisableNagle", asFlag<configSetShouldDisableIISNagle>},
        {"AcceptAllContent", asFlag<configSetAcceptAllContent>},
        {"ChunkedResponse", asFlag<configSetChunkedResponse>},
        {"AppServerPortPreference", as<configSetAppserverPortPref, stringToPortSwitch>},
        {"IISPluginPriority", as<configSetIISPriority, stringToIISPriority>},
        {"FIPSEnable", asFlag<configSetFipsEnable>},
        {"HTTPMaxHeaders", asNumber<configSetMaximumHeaders>},
        {"FailoverToNext", asFlag<configSetFailoverToNext>},
        {"TrustedProxyEnable", asFlag<configSetTrustedProxyEnable>},
        {"MarkBusyDown", asFlag<configSetBusyDown>},
        {"SSLConsolidate", asFlag<configSetSSLConsolidation>},
        {"StrictSecurity", asFlag<configSetStrictSecurity>},
        {"AutoSecurity", asFlag<configSetAutoSecurity>},
        {"certificate_validation_strict_rfc5280", asFlag<configSetCertValidate>},
        {"SSLPKCSdriver", asText<configSetPKCSDriver>},
        {"SSLPKCSpassword", asText<configSetPKCSPassword>},
        {"ZP900ConvertQueryStringToJobCCSID", asFlag<configSetZP900ConvertQueryStringToJobCCSID>},
        {"WLMConnectTimeout", asNumber<configSetWLMConnectTimeout>},
        {"WLMServerIOTimeout", asNumber<configSetWLMServerIOTimeout>},
};

int handleConfigStart(ConfigParser *p, List *attributes)
{
    if (p->config != nullptr) {
        return nested(p, "Config");
    }
    p->config = configCreate();
    if (p->config == nullptr) {
        return noMemory(p, "handleConfigStart", "Config");
    }
    // Each file states its own reset settings: none until its properties say otherwise.
    securitySetKeyDbReset(nullptr, nullptr, 0);
    forEachAttribute(attributes, [p](const char *name, const char *value) {
        if (const Attribute<Config> *row = attributeNamed(configAttributes, name)) {
            row->set(p, p->config, value);
        } else {
            VX_WARN("vx_config_parser: handleConfigStart: Unknown property %s.  It will be "
                    "ignored.",
                    name);
        }
        return true;
    });
    return 1;
}

int handleConfigEnd(ConfigParser *p)
{
    p->configEnded = 1;
    int status = configParserResolve(p->config, lineOf(p));
    return status == VX_PARSE_OK ? 1 : fail(p, status);
}

// ---- Log ----

// Lets go of a Log that did not become current: closed, or kept again when it was a retired
// one taken back.
void dropLog(ConfigParser *p)
{
    if (p->log != nullptr && p->logInstalled == 0) {
        if (p->logRetired != 0) {
            logRetire(p->log);
        } else {
            logClose(p->log);
        }
    }
    p->log = nullptr;
    p->logRetired = 0;
}

int handleLogStart(ConfigParser *p, List *attributes)
{
    // A later Log element replaces an earlier one that did not become current.
    dropLog(p);
    p->log = logCreate();
    p->logInstalled = 0;
    if (p->log == nullptr) {
        return noMemory(p, "handleLogStart", "Log");
    }
    logSetLevel(p->log, LOG_ERROR);
    Log *log = p->log;
    forEachAttribute(attributes, [log](const char *name, const char *value) {
        if (is(name, "Name")) {
            logSetFilename(log, value);
        } else if (is(name, "LogLevel")) {
            static constexpr struct {
                const char *word;
                uint32_t level;
            } levels[] = {{"Trace", LOG_TRACE}, {"Debug", LOG_DEBUG}, {"Detail", LOG_DETAIL},
                          {"Stats", LOG_STATS}, {"Warn", LOG_WARN},   {"Error", LOG_ERROR}};
            for (const auto &l : levels) {
                if (is(value, l.word)) {
                    logSetLevel(log, l.level);
                }
            }
        }
        return true;
    });
    return 1;
}

// The log is opened here and becomes current only once the whole file has been read, so the
// errors of a rejected file still go to the log in force.
int handleLogEnd(ConfigParser *p)
{
    if (p->log == nullptr || p->useFileLog == 0) {
        return 1;
    }
    if (logsAreEquivalent(p->log, vxCurrentLog()) != 0) {
        logClose(p->log);
        p->log = nullptr;
        return 1;
    }
    // A log this process had before (a reload that puts a level or file back): the one still
    // open, not one more.
    if (Log *kept = logTakeRetired(p->log)) {
        logClose(p->log);
        p->log = kept;
        p->logRetired = 1;
        return 1;
    }
    if (logOpen(p->log) != 1) {
        int error = errno;
        char message[1024];
        snprintf(message, sizeof message,
                 "vx_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d",
                 orNone(logGetFilename(p->log)), error);
        VX_ERROR("%s", message);
        console(p, message);
        logClose(p->log);
        p->log = nullptr;
    }
    return 1;
}

// ---- Virtual hosts, URIs, trusted proxies ----

constexpr Attribute<VhostGroup> vhostGroupAttributes[] = {{"Name", asText<vhostGroupSetName>}};

int handleVhostGroupStart(ConfigParser *p, List *attributes)
{
    if (p->vhostGroup != nullptr) {
        return nested(p, "VirtualHostGroup");
    }
    p->vhostGroup = vhostGroupCreate();
    if (p->vhostGroup == nullptr) {
        return noMemory(p, "handleVhostGroupStart", "VirtualHostGroup");
    }
    setAttributes(p, p->vhostGroup, attributes, vhostGroupAttributes);
    if (vhostGroupGetName(p->vhostGroup) == nullptr) {
        return missingName(p, "handleVhostGroupStart", "VirtualHostGroup", "Name");
    }
    return 1;
}

int handleVhostGroupEnd(ConfigParser *p)
{
    return attach<vhostGroupDestroy>(p, p->vhostGroup, p->config, configAddVhostGroup,
                                     "handleVhostGroupEnd", "vhost group list");
}

bool setVhostName(ConfigParser *p, Vhost *vhost, const char *value)
{
    if (vhostSetHostname(vhost, value) == 0) {
        VX_ERROR("vx_config_parser: handleVhostStart: Invalid virtual host |%s| at line %d", value,
                 lineOf(p));
        return false;
    }
    return true;
}

constexpr Attribute<Vhost> vhostAttributes[] = {{"Name", setVhostName}};

int handleVhostStart(ConfigParser *p, List *attributes)
{
    if (p->vhostGroup == nullptr) {
        return parentMissing(p, "VirtualHost", "VirtualHostGroup");
    }
    if (p->vhost != nullptr) {
        return nested(p, "VirtualHost");
    }
    p->vhost = vhostCreate();
    if (p->vhost == nullptr) {
        return noMemory(p, "handleVhostStart", "VirtualHost");
    }
    if (!setAttributes(p, p->vhost, attributes, vhostAttributes)) {
        return fail(p, VX_PARSE_INVALID);
    }
    if (!hasAttribute(attributes, "Name")) {
        return missingName(p, "handleVhostStart", "VirtualHost", "Name");
    }
    return 1;
}

int handleVhostEnd(ConfigParser *p)
{
    return attach<vhostDestroy>(p, p->vhost, p->vhostGroup, vhostGroupAddVhost, "handleVhostEnd",
                                "vhost list");
}

constexpr Attribute<UriGroup> uriGroupAttributes[] = {{"Name", asText<uriGroupSetName>}};

int handleUriGroupStart(ConfigParser *p, List *attributes)
{
    if (p->uriGroup != nullptr) {
        return nested(p, "UriGroup");
    }
    p->uriGroup = uriGroupCreate();
    if (p->uriGroup == nullptr) {
        return noMemory(p, "handleUriGroupStart", "UriGroup");
    }
    setAttributes(p, p->uriGroup, attributes, uriGroupAttributes);
    if (uriGroupGetName(p->uriGroup) == nullptr) {
        return missingName(p, "handleUriGroupStart", "UriGroup", "Name");
    }
    return 1;
}

int handleUriGroupEnd(ConfigParser *p)
{
    return attach<uriGroupDestroy>(p, p->uriGroup, p->config, configAddUriGroup,
                                   "handleUriGroupEnd", "uri group list");
}

bool setUriName(ConfigParser *p, Uri *uri, const char *value)
{
    if (uriSetName(uri, value) == 0) {
        VX_ERROR("vx_config_parser: handleUriStart: Invalid uri |%s| at line %d", value, lineOf(p));
        return false;
    }
    return true;
}

constexpr Attribute<Uri> uriAttributes[] = {
        {"Name", setUriName},
        {"AffinityCookie", asText<uriSetAffinityCookie>},
        {"AffinityURLIdentifier", asText<uriSetAffinityURL>},
};

int handleUriStart(ConfigParser *p, List *attributes)
{
    if (p->uriGroup == nullptr) {
        return parentMissing(p, "Uri", "UriGroup");
    }
    if (p->uri != nullptr) {
        return nested(p, "Uri");
    }
    p->uri = uriCreate();
    if (p->uri == nullptr) {
        return noMemory(p, "handleUriStart", "Uri");
    }
    if (!setAttributes(p, p->uri, attributes, uriAttributes)) {
        return fail(p, VX_PARSE_INVALID);
    }
    if (!hasAttribute(attributes, "Name")) {
        return missingName(p, "handleUriStart", "Uri", "Name");
    }
    return 1;
}

int handleUriEnd(ConfigParser *p)
{
    return attach<uriDestroy>(p, p->uri, p->uriGroup, uriGroupAddUri, "handleUriEnd", "uri list");
}

int handleTproxyGroupStart(ConfigParser *p, List *)
{
    if (p->tproxyGroup != nullptr) {
        return nested(p, "TrustedProxyGroup");
    }
    p->tproxyGroup = tproxyGroupCreate();
    if (p->tproxyGroup == nullptr) {
        return noMemory(p, "handleTproxyGroupStart", "TrustedProxyGroup");
    }
    return 1;
}

int handleTproxyGroupEnd(ConfigParser *p)
{
    return attach<tproxyGroupDestroy>(p, p->tproxyGroup, p->config, configAddTproxyGroup,
                                      "handleTproxyGroupEnd", "trusted proxy group list");
}

// A name that cannot be used leaves the slot empty; the element's end then fails the file.
int handleTproxyStart(ConfigParser *p, List *attributes)
{
    if (p->tproxyGroup == nullptr) {
        return parentMissing(p, "TrustedProxy", "TrustedProxyGroup");
    }
    if (p->tproxy != nullptr) {
        return nested(p, "TrustedProxy");
    }
    p->tproxy = tproxyCreate();
    if (p->tproxy == nullptr) {
        return noMemory(p, "handleTproxyStart", "TrustedProxy");
    }
    bool usable = false;
    forEachAttribute(attributes, [p, &usable](const char *name, const char *value) {
        if (is(name, "Name")) {
            usable = tproxySetHostname(p->tproxy, value) != 0;
        }
        return true;
    });
    if (!usable) {
        VX_ERROR("vx_config_parser: handleTproxyStart: TrustedProxy without a usable Name at "
                 "line %d",
                 lineOf(p));
        tproxyDestroy(p->tproxy);
        p->tproxy = nullptr;
    }
    return 1;
}

int handleTproxyEnd(ConfigParser *p)
{
    if (p->tproxy == nullptr) {
        return fail(p, VX_PARSE_INVALID); // its name could not be used (logged at its start)
    }
    return attach<tproxyDestroy>(p, p->tproxy, p->tproxyGroup, tproxyGroupAddTproxy,
                                 "handleTproxyEnd", "trusted proxy list");
}

// ---- Server groups, servers, transports ----

bool setLoadBalance(ConfigParser *, ServerGroup *group, const char *value)
{
    if (is(value, "Round Robin")) {
        serverGroupSetLoadBalance(group, VX_LB_ROUND_ROBIN);
    } else if (is(value, "Random")) {
        serverGroupSetLoadBalance(group, VX_LB_RANDOM);
    }
    return true;
}

bool setPostBufferSize(ConfigParser *p, ServerGroup *group, const char *value)
{
    // 0 and negative sizes mean something (no buffering; a counted body whole): only a size
    // whose bytes do not fit 32 bits is changed.
    const int kilobytes = stringToInteger(value);
    const int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
    const int64_t stored = bytes > INT32_MAX ? INT32_MAX : (bytes < INT32_MIN ? INT32_MIN : bytes);
    if (stored != bytes) {
        VX_WARN("vx_config_parser: handleServerGroupStart: PostBufferSize %d KB does not fit at "
                "line %d; using %lld bytes",
                kilobytes, lineOf(p), static_cast<long long>(stored));
    }
    serverGroupSetPostBufferSize(group, static_cast<int32_t>(stored));
    return true;
}

constexpr Attribute<ServerGroup> serverGroupAttributes[] = {
        {"Name", asText<serverGroupSetName>},
        {"RetryInterval", asNumber<serverGroupSetRetryInterval>},
        {"ServerIOTimeoutRetry", asNumber<serverGroupSetServerIOTimeoutRetry>},
        {"RemoveSpecialHeaders", asNotFalse<serverGroupSetRemoveSpecialHeaders>},
        {"CloneSeparatorChange", asNotFalse<serverGroupSetUseAlternateCloneSeparator>},
        {"LoadBalance", setLoadBalance},
        {"IgnoreAffinityRequests", asNotFalse<serverGroupSetIgnoreAffinityRequests>},
        {"PostSizeLimit", asNumber<serverGroupSetPostSizeLimit>},
        {"PostBufferSize", setPostBufferSize},
        {"GetDWLMTable", asFlag<serverGroupSetDWLMTable>},
};

int handleServerGroupStart(ConfigParser *p, List *attributes)
{
    if (p->serverGroup != nullptr) {
        return nested(p, "ServerGroup");
    }
    p->serverGroup = serverGroupCreate();
    if (p->serverGroup == nullptr) {
        return noMemory(p, "handleServerGroupStart", "ServerGroup");
    }
    ServerGroup *group = p->serverGroup;
    // Copied at creation, so a group element without attributes carries them too.
    serverGroupSetFailoverToNext(group, configGetFailoverToNext(p->config));
    serverGroupSetBusyDown(group, configGetBusyDown(p->config));
    setAttributes(p, group, attributes, serverGroupAttributes);
    if (serverGroupGetName(group) == nullptr) {
        return missingName(p, "handleServerGroupStart", "ServerGroup", "Name");
    }
    return 1;
}

int handleServerGroupEnd(ConfigParser *p)
{
    ServerGroup *group = p->serverGroup;
    p->serverGroup = nullptr;
    if (group == nullptr) {
        return 1;
    }
    VxOwned<ServerGroup, serverGroupDestroy> owned(group);
    if (serverGroupGetNumServers(group) == 0) {
        VX_ERROR("vx_config_parser: handleServerGroupEnd: Attempting to add a server group with "
                 "no servers");
        return fail(p, VX_PARSE_INVALID);
    }
    normalizeServerGroupWeights(group);
    ensureLoneServerFailover(group);
    if (configAddServerGroup(p->config, group) == 0) {
        return noMemory(p, "handleServerGroupEnd", "server group list");
    }
    owned.release();
    return 1;
}

// A negative number where only 0 and more make sense falls back to `fallback` with a warning.
int64_t nonNegative(ConfigParser *p, const char *attribute, const char *value, int64_t fallback)
{
    int number = stringToInteger(value);
    if (number >= 0) {
        return number;
    }
    VX_WARN("vx_config_parser: handleServerStart: %s %d is negative at line %d; using %lld",
            attribute, number, lineOf(p), static_cast<long long>(fallback));
    return fallback;
}

bool setWeight(ConfigParser *, Server *server, const char *value)
{
    int weight = stringToInteger(value);
    if (weight < 0) {
        VX_ERROR("vx_config_parser: handleServerStart: %s must be a positive integer: %d",
                 "LoadBalanceWeight", weight);
        return false;
    }
    serverSetWLBMaxWt(server, weight);
    return true;
}

bool setConnectTimeout(ConfigParser *p, Server *server, const char *value)
{
    serverSetConnectTimeout(server, nonNegative(p, "ConnectTimeout", value, 0));
    return true;
}

bool setMaxConnections(ConfigParser *p, Server *server, const char *value)
{
    serverSetMaxConnectionsCount(server,
                                 static_cast<int32_t>(nonNegative(p, "MaxConnections", value, 0)));
    return true;
}

constexpr Attribute<Server> serverAttributes[] = {
        {"Name", asText<serverSetName>},
        {"CloneID", asText<serverSetCloneID>},
        {"LoadBalanceWeight", setWeight},
        {"WaitForContinue", asFlag<serverSetWaitForContinue>},
        {"ExtendedHandshake", asFlag<serverSetUseExtendedHandshake>},
        {"ConnectTimeout", setConnectTimeout},
        {"ServerIOTimeout", asNumber<serverSetServerIOTimeout>},
        {"MaxConnections", setMaxConnections},
};

// Server and ClusterAddress. Inside PrimaryServers or BackupServers only names are taken; a
// server element without attributes creates nothing.
template <bool clusterAddress>
int handleServerStart(ConfigParser *p, List *attributes)
{
    const char *element = clusterAddress ? "ClusterAddress" : "Server";
    if (p->serverGroup == nullptr) {
        return parentMissing(p, element, "ServerGroup");
    }
    if (p->inPrimaryServers != 0 || p->inBackupServers != 0) {
        bool ok = forEachAttribute(attributes, [p](const char *name, const char *value) {
            if (!is(name, "Name")) {
                return true;
            }
            return (p->inPrimaryServers != 0
                            ? serverGroupAddPrimaryServerName(p->serverGroup, value)
                            : serverGroupAddBackupServerName(p->serverGroup, value)) != 0;
        });
        return ok ? CREATED_NOTHING : noMemory(p, "handleServerStart", "server name");
    }
    if (!hasAttributes(attributes)) {
        return CREATED_NOTHING;
    }
    if (p->server != nullptr) {
        return nested(p, element);
    }
    p->server = serverCreate();
    if (p->server == nullptr) {
        return noMemory(p, "handleServerStart", element);
    }
    return setAttributes(p, p->server, attributes, serverAttributes) ? 1
                                                                     : fail(p, VX_PARSE_INVALID);
}

template <bool clusterAddress>
int handleServerEnd(ConfigParser *p)
{
    Server *server = p->server;
    p->server = nullptr;
    if (server == nullptr) {
        return 1;
    }
    if (p->dnsFailed != 0) {
        p->dnsFailed = 0;
        serverDestroy(server);
        return 1;
    }
    // A server without any transport it can use (none given, or only HTTPS ones that could
    // not be set up) would fail every request sent to it.
    if (serverGetTransportCount(server) + serverGetSSLTransportCount(server) == 0) {
        VX_ERROR("vx_config_parser: handleServerEnd: Server %s has no usable transport; it is "
                 "left out (line %d)",
                 orNone(serverGetName(server)), lineOf(p));
        serverDestroy(server);
        return 1;
    }
    if (clusterAddress) {
        serverGroupSetClusterAddrServer(p->serverGroup, server);
    } else {
        serverGroupAddServer(p->serverGroup, server);
    }
    return 1;
}

template <bool primary>
int handleServerListStart(ConfigParser *p, List *)
{
    const char *element = primary ? "PrimaryServers" : "BackupServers";
    if (p->serverGroup == nullptr) {
        return parentMissing(p, element, "ServerGroup");
    }
    List *names = listCreate();
    if (names == nullptr) {
        return noMemory(p, "handleServerListStart", element);
    }
    if (primary) {
        serverGroupSetPrimaryServerList(p->serverGroup, names);
        p->inPrimaryServers = 1;
    } else {
        serverGroupSetBackupServerList(p->serverGroup, names);
        p->inBackupServers = 1;
    }
    return 1;
}

template <bool primary>
int handleServerListEnd(ConfigParser *p)
{
    (primary ? p->inPrimaryServers : p->inBackupServers) = 0;
    return 1;
}

constexpr Attribute<Transport> transportAttributes[] = {
        {"Hostname", asText<transportSetHostname>},
        {"Port", asNumber<transportSetPort>},
        {"Protocol", asText<transportSetProtocol>},
        {"ConnectionTTL", asNumber<transportSetConnectionTTL>},
};

int handleTransportStart(ConfigParser *p, List *attributes)
{
    if (p->server == nullptr) {
        return parentMissing(p, "Transport", "Server");
    }
    if (p->transport != nullptr) {
        return nested(p, "Transport");
    }
    p->transport = transportCreate();
    if (p->transport == nullptr) {
        return noMemory(p, "handleTransportStart", "Transport");
    }
    setAttributes(p, p->transport, attributes, transportAttributes);
    if (!hasAttribute(attributes, "ConnectionTTL")) {
        transportSetConnectionTTL(p->transport, DEFAULT_CONNECTION_TTL);
    }
    if (transportGetHostname(p->transport) == nullptr) {
        return missingName(p, "handleTransportStart", "Transport", "Hostname");
    }
    return 1;
}

int handleTransportEnd(ConfigParser *p)
{
    Transport *transport = p->transport;
    p->transport = nullptr; // the server takes it in every case
    if (transport == nullptr || p->server == nullptr) {
        transportDestroy(transport);
        return 1;
    }
    if (transportIsSecure(transport) != 0) {
        p->secureTransportSeen = 1;
    }
    if (serverAddTransport(p->server, transport, configGetSecurityConfigs(p->config),
                           configGetSSLConsolidation(p->config), configGetPKCSDriver(p->config),
                           configGetPKCSPassword(p->config), configGetStrictSecurity(p->config),
                           configGetAutoSecurity(p->config),
                           configGetCertValidate(p->config)) != 0) {
        return 1;
    }
    if (p->ignoreDnsFailures != 0) {
        VX_WARN("vx_config_parser: handleTransportEnd: Ignoring the failed transport at line %d; "
                "its server is left out",
                lineOf(p));
        p->dnsFailed = 1;
        return 1;
    }
    VX_ERROR("vx_config_parser: handleTransportEnd: Failed to add the transport at line %d",
             lineOf(p));
    return fail(p, VX_PARSE_INVALID);
}

// ---- Properties, routes, request metrics ----

// The reset of the shipped key database's password expiry (the known password, the temporary
// one and the expiry stamp that identifies the shipped database) comes from Config-level
// properties. Their names hold "Password", so the file's echo masks their values; the values
// themselves are never logged.
constexpr const char *RESET_KNOWN_PASSWORD = "ShippedKeyDbPassword";
constexpr const char *RESET_TEMPORARY_PASSWORD = "ShippedKeyDbTempPassword";
constexpr const char *RESET_EXPIRY = "ShippedKeyDbPasswordExpiry";

bool isKeyDbResetProperty(const char *name)
{
    return name != nullptr && (is(name, RESET_KNOWN_PASSWORD) ||
                               is(name, RESET_TEMPORARY_PASSWORD) || is(name, RESET_EXPIRY));
}

// The value of the Config property `name` written last in the file (the head of the list).
const char *configPropertyValue(const Config *config, const char *name)
{
    ListElement *cursor = nullptr;
    for (Property *property = configGetFirstProperty(config, &cursor); property != nullptr;
         property = configGetNextProperty(config, &cursor)) {
        const char *n = propertyGetName(property);
        if (n != nullptr && is(n, name)) {
            return propertyGetValue(property);
        }
    }
    return nullptr;
}

// Hands the reset settings as they stand after each of their properties, so that the HTTPS
// transports after them in the file are set up with them. Only all three together turn the
// reset on: a stamp of 0 would match every database without an expiry.
void applyKeyDbReset(ConfigParser *p)
{
    const char *known = configPropertyValue(p->config, RESET_KNOWN_PASSWORD);
    const char *temporary = configPropertyValue(p->config, RESET_TEMPORARY_PASSWORD);
    const char *stamp = configPropertyValue(p->config, RESET_EXPIRY);
    if (p->secureTransportSeen != 0) {
        VX_WARN("vx_config_parser: handlePropertyEnd: The shipped key database reset property at "
                "line %d follows an HTTPS transport; write it before the first ServerGroup",
                lineOf(p));
    }
    int64_t expiry = 0;
    if (stamp != nullptr) {
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(stamp, &end, 10);
        if (errno != 0 || end == stamp || *end != '\0' || v <= 0) {
            // The value stays out of the line: it identifies the shipped database.
            VX_ERROR("vx_config_parser: handlePropertyEnd: %s is not a positive number of "
                     "seconds; the shipped key database reset is off",
                     RESET_EXPIRY);
            securitySetKeyDbReset(nullptr, nullptr, 0);
            return;
        }
        expiry = static_cast<int64_t>(v);
    }
    if (known == nullptr || temporary == nullptr || expiry == 0) {
        securitySetKeyDbReset(nullptr, nullptr, 0);
        return;
    }
    if (securitySetKeyDbReset(known, temporary, expiry) == 0) {
        VX_ERROR("vx_config_parser: handlePropertyEnd: Not enough memory for the shipped key "
                 "database reset settings; the reset is off");
        return;
    }
    VX_DEBUG("vx_config_parser: handlePropertyEnd: Shipped key database reset settings taken");
}

int handlePropertyStart(ConfigParser *p, List *attributes)
{
    if (p->property != nullptr) {
        return nested(p, "Property");
    }
    p->property = propertyCreate();
    if (p->property == nullptr) {
        return noMemory(p, "handlePropertyStart", "Property");
    }
    Property *property = p->property;
    bool ok = forEachAttribute(attributes, [property](const char *name, const char *value) {
        if (is(name, "Name")) {
            propertySetName(property, value);
        } else if (is(name, "Value")) {
            propertySetValue(property, value);
        } else {
            VX_ERROR("vx_config_parser: handlePropertyStart: Unknown attribute: %s", name);
            return false;
        }
        return true;
    });
    return ok ? 1 : fail(p, VX_PARSE_INVALID);
}

int handlePropertyEnd(ConfigParser *p)
{
    Property *property = p->property;
    p->property = nullptr;
    if (property == nullptr) {
        return 1;
    }
    if (propertyGetName(property) == nullptr) {
        VX_WARN("vx_config_parser: handlePropertyEnd: Property without Name at line %d is "
                "ignored",
                lineOf(p));
        propertyDestroy(property);
        return 1;
    }
    if (p->transport != nullptr) {
        transportAddProperty(p->transport, property); // owned by the transport in every case
        return 1;
    }
    if (configAddProperty(p->config, property) == 0) {
        propertyDestroy(property);
        return noMemory(p, "handlePropertyEnd", "property list");
    }
    if (isKeyDbResetProperty(propertyGetName(property))) {
        applyKeyDbReset(p);
    }
    return 1;
}

constexpr Attribute<Route> routeAttributes[] = {
        {"VirtualHostGroup", asChecked<routeSetVhostGroupName>},
        {"UriGroup", asChecked<routeSetUriGroupName>},
        {"ServerGroup", asChecked<routeSetServerGroupName>},
        {"ServerCluster", asChecked<routeSetServerGroupName>},
};

int handleRouteStart(ConfigParser *p, List *attributes)
{
    if (p->route != nullptr) {
        return nested(p, "Route");
    }
    p->route = routeCreate();
    if (p->route == nullptr) {
        return noMemory(p, "handleRouteStart", "Route");
    }
    Route *route = p->route;
    bool ok = setAttributes(p, route, attributes, routeAttributes);
    if (!ok) {
        VX_ERROR("vx_config_parser: handleRouteStart: Failed to set the route's names at line %d",
                 lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    if (routeGetVhostGroupName(route) == nullptr && routeGetUriGroupName(route) == nullptr) {
        VX_WARN("vx_config_parser: handleRouteStart: Route at line %d names neither a "
                "VirtualHostGroup nor a UriGroup: it claims every request",
                lineOf(p));
    }
    if (routeGetServerGroupName(route) == nullptr) {
        VX_WARN("vx_config_parser: handleRouteStart: Route at line %d names no ServerGroup: the "
                "requests it claims fail",
                lineOf(p));
    }
    return 1;
}

int handleRouteEnd(ConfigParser *p)
{
    return attach<routeDestroy>(p, p->route, p->config, configAddRoute, "handleRouteEnd",
                                "route list");
}

constexpr Attribute<ReqMetrics> reqMetricsAttributes[] = {
        {"rmEnabled", asChecked<reqMetricsSetRmEnabled>},
        {"armEnabled", asChecked<reqMetricsSetArmEnabled>},
        {"loggingEnabled", asChecked<reqMetricsSetLogEnabled>},
        {"traceLevel", asChecked<reqMetricsSetTraceLevel>},
};

int handleRequestMetricsStart(ConfigParser *p, List *attributes)
{
    if (p->reqMetrics != nullptr) {
        return nested(p, "RequestMetrics");
    }
    p->reqMetrics = reqMetricsCreate();
    if (p->reqMetrics == nullptr) {
        return noMemory(p, "handleRequestMetricsStart", "RequestMetrics");
    }
    bool ok = setAttributes(p, p->reqMetrics, attributes, reqMetricsAttributes);
    if (!ok) {
        VX_ERROR("vx_config_parser: handleRequestMetricsStart: Failed to set the request metrics "
                 "at line %d",
                 lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    return 1;
}

int handleRequestMetricsEnd(ConfigParser *p)
{
    ReqMetrics *rm = p->reqMetrics;
    p->reqMetrics = nullptr;
    if (rm != nullptr) {
        configSetReqMetrics(p->config, rm);
        reqMetricsPrintConfig(rm);
    }
    return 1;
}

constexpr Attribute<ReqMetricsFilterConfig> filtersAttributes[] = {
        {"type", asChecked<reqMetricsSetFiltersType>},
        {"enable", asChecked<reqMetricsSetFiltersEnable>},
};

int handleFiltersStart(ConfigParser *p, List *attributes)
{
    if (p->reqMetrics == nullptr) {
        return parentMissing(p, "filters", "RequestMetrics");
    }
    if (p->reqMetricsFilter != nullptr) {
        return nested(p, "filters");
    }
    p->reqMetricsFilter = reqMetricsFilterConfigCreate();
    if (p->reqMetricsFilter == nullptr) {
        return noMemory(p, "handleFiltersStart", "filters");
    }
    bool ok = setAttributes(p, p->reqMetricsFilter, attributes, filtersAttributes);
    if (!ok) {
        VX_ERROR("vx_config_parser: handleFiltersStart: Failed to set the filters at line %d",
                 lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    return 1;
}

int handleFilterValuesStart(ConfigParser *p, List *attributes)
{
    if (p->reqMetricsFilter == nullptr) {
        return parentMissing(p, "filterValues", "filters");
    }
    if (!hasAttributes(attributes)) {
        return 1;
    }
    const char *value = nullptr;
    int enable = 0;
    forEachAttribute(attributes, [&value, &enable](const char *name, const char *text) {
        if (is(name, "value")) {
            value = text;
        } else if (is(name, "enable")) {
            enable = is(text, "true") ? 1 : 0;
        }
        return true;
    });
    char *copy = value != nullptr ? strdup(value) : nullptr;
    if (copy == nullptr || reqMetricsAddFilterValue(p->reqMetricsFilter, copy, enable) == 0) {
        free(copy);
        VX_ERROR("vx_config_parser: handleFilterValuesStart: Failed to add the filter value at "
                 "line %d",
                 lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    return 1;
}

int handleFiltersEnd(ConfigParser *p)
{
    ReqMetricsFilterConfig *filters = p->reqMetricsFilter;
    p->reqMetricsFilter = nullptr;
    if (filters != nullptr && reqMetricsAddFilterConfig(p->reqMetrics, filters) == 0) {
        reqMetricsFilterConfigDestroy(filters);
    }
    return 1;
}

// ---- Elements ----

// An element the parser knows: its start (1 to go on, 0 to fail, CREATED_NOTHING) and its
// end (none: it does nothing). Every other name is ignored, start and end.
struct Element {
    const char *name;
    int (*start)(ConfigParser *p, List *attributes);
    int (*end)(ConfigParser *p);
};

constexpr Element elements[] = {
        {"Config", handleConfigStart, handleConfigEnd},
        {"Log", handleLogStart, handleLogEnd},
        {"Property", handlePropertyStart, handlePropertyEnd},
        {"VirtualHostGroup", handleVhostGroupStart, handleVhostGroupEnd},
        {"VirtualHost", handleVhostStart, handleVhostEnd},
        {"TrustedProxyGroup", handleTproxyGroupStart, handleTproxyGroupEnd},
        {"TrustedProxy", handleTproxyStart, handleTproxyEnd},
        {"UriGroup", handleUriGroupStart, handleUriGroupEnd},
        {"Uri", handleUriStart, handleUriEnd},
        {"ServerGroup", handleServerGroupStart, handleServerGroupEnd},
        {"ServerCluster", handleServerGroupStart, handleServerGroupEnd},
        {"Server", handleServerStart<false>, handleServerEnd<false>},
        {"ClusterAddress", handleServerStart<true>, handleServerEnd<true>},
        {"PrimaryServers", handleServerListStart<true>, handleServerListEnd<true>},
        {"BackupServers", handleServerListStart<false>, handleServerListEnd<false>},
        {"Transport", handleTransportStart, handleTransportEnd},
        {"Route", handleRouteStart, handleRouteEnd},
        {"RequestMetrics", handleRequestMetricsStart, handleRequestMetricsEnd},
        {"filters", handleFiltersStart, handleFiltersEnd},
        {"filterValues", handleFilterValuesStart, nullptr},
};
// Every other element needs an open Config.
constexpr const Element *CONFIG_ELEMENT = &elements[0];
static_assert(std::string_view(elements[0].name) == "Config");

const Element *elementNamed(const char *name)
{
    for (const Element &e : elements) {
        if (is(name, e.name)) {
            return &e;
        }
    }
    return nullptr;
}

// 0 when the library was loaded and initialised; any other result leaves this configuration
// with the built-in selection (the reason is logged).
int initializeCustomWLM(const char *library, const char *configFile)
{
    return wlmInit(library, configFile);
}

// RemoveSpecialHeaders off is for a trusted proxy in front; without the trusted-proxy check
// the request path removes the headers all the same. Said once the file's log is current.
void warnSpecialHeadersWithoutTrustedProxies(const Config *config)
{
    if (configGetTrustedProxyEnable(config) != 0) {
        return;
    }
    ListElement *cursor = nullptr;
    for (ServerGroup *group = configGetFirstServerGroup(config, &cursor); group != nullptr;
         group = configGetNextServerGroup(config, &cursor)) {
        if (serverGroupRemoveSpecialHeaders(group) == 0) {
            VX_WARN("vx_config_parser: configParserParse: RemoveSpecialHeaders is false for %s "
                    "but TrustedProxyEnable is false: any browser could state the client's "
                    "identity, so headers beginning with '$' are removed all the same",
                    orNone(serverGroupGetName(group)));
        }
    }
}

// Only the WLMLibrary property written last in the file (the head of the list) is used.
// Runs once the whole file has been read and its Config element resolved.
void loadCustomWLM(ConfigParser *p)
{
    if (p->loadLibraries == 0 || p->configEnded == 0 || p->config == nullptr) {
        return;
    }
    ListElement *cursor = nullptr;
    for (Property *property = configGetFirstProperty(p->config, &cursor); property != nullptr;
         property = configGetNextProperty(p->config, &cursor)) {
        const char *name = propertyGetName(property);
        if (name != nullptr && is(name, "WLMLibrary")) {
            int result = initializeCustomWLM(propertyGetValue(property), p->filename);
            configSetHasCustomWLM(p->config, result == 0 ? 1 : 0);
            return;
        }
    }
}

} // namespace

ConfigParser *configParserCreate(const char *path)
{
    auto *parser = static_cast<ConfigParser *>(calloc(1, sizeof(ConfigParser)));
    if (parser == nullptr) {
        VX_ERROR("vx_config_parser: configParserCreate: Failed to create the parser");
        return nullptr;
    }
    parser->filename = path != nullptr ? strdup(path) : nullptr;
    if (parser->filename == nullptr) {
        VX_ERROR("vx_config_parser: configParserCreate: Failed to create the parser");
        free(parser);
        return nullptr;
    }
    parser->useFileLog = 1;
    parser->consoleEcho = 1;
    parser->loadLibraries = 1;
    return parser;
}

int configParserSetUseFileLog(ConfigParser *parser, int flag)
{
    if (parser != nullptr) {
        parser->useFileLog = flag != 0 ? 1 : 0;
    }
    return 1;
}

int configParserSetConsoleEcho(ConfigParser *parser, int flag)
{
    if (parser != nullptr) {
        parser->consoleEcho = flag != 0 ? 1 : 0;
    }
    return 1;
}

int configParserSetLoadLibraries(ConfigParser *parser, int flag)
{
    if (parser != nullptr) {
        parser->loadLibraries = flag != 0 ? 1 : 0;
    }
    return 1;
}

int configParserParse(ConfigParser *parser)
{
    if (parser == nullptr) {
        return 0;
    }
    char message[1024];
    parser->sxp = sxpCreate(parser->filename);
    if (parser->sxp == nullptr) {
        snprintf(message, sizeof message,
                 "vx_config_parser: configParserParse: Failed to create the sxpParser object for "
                 "%s",
                 parser->filename);
        VX_ERROR("%s", message);
        console(parser, message);
        parser->status = VX_PARSE_NO_RESOURCE;
        return 0;
    }
    sxpSetStartFunc(parser->sxp, handleStartElement);
    sxpSetEndFunc(parser->sxp, handleEndElement);
    sxpSetCallbackArg(parser->sxp, parser);
    if (sxpParse(parser->sxp) == 0 || parser->config == nullptr) {
        snprintf(message, sizeof message,
                 "vx_config_parser: configParserParse: Failed to parse the config file %s",
                 parser->filename);
        VX_ERROR("%s", message);
        console(parser, message);
        if (parser->status == VX_PARSE_OK) {
            parser->status = VX_PARSE_INVALID;
        }
        return 0;
    }
    if (parser->log != nullptr && parser->useFileLog != 0) {
        // The previous Log stays open for the lines still being written through it.
        logRetire(vxLog.exchange(parser->log, std::memory_order_acq_rel));
        parser->logInstalled = 1;
    }
    warnSpecialHeadersWithoutTrustedProxies(parser->config);
    // Once the file's log is current: why a library failed, and what it logs while it starts,
    // belong in it (at start-up the log before it writes nothing).
    loadCustomWLM(parser);
    configParserEchoFile(parser->filename);
    return 1;
}

int configParserGetStatus(const ConfigParser *parser)
{
    return parser != nullptr ? parser->status : VX_PARSE_NO_RESOURCE;
}

Config *configParserGetConfig(const ConfigParser *parser)
{
    return parser != nullptr ? parser->config : nullptr;
}

Log *configParserGetLog(const ConfigParser *parser)
{
    return parser != nullptr ? parser->log : nullptr;
}

int configParserDestroy(ConfigParser *parser, int destroyConfig)
{
    if (parser == nullptr) {
        return 1;
    }
    // Every slot holds an object no owner has taken yet.
    propertyDestroy(parser->property);
    routeDestroy(parser->route);
    serverDestroy(parser->server);
    serverGroupDestroy(parser->serverGroup);
    transportDestroy(parser->transport);
    uriDestroy(parser->uri);
    uriGroupDestroy(parser->uriGroup);
    vhostDestroy(parser->vhost);
    vhostGroupDestroy(parser->vhostGroup);
    tproxyDestroy(parser->tproxy);
    tproxyGroupDestroy(parser->tproxyGroup);
    reqMetricsFilterConfigDestroy(parser->reqMetricsFilter);
    reqMetricsDestroy(parser->reqMetrics);
    if (destroyConfig != 0) {
        configDestroy(parser->config);
    }
    dropLog(parser);
    sxpDestroy(parser->sxp);
    free(parser->filename);
    free(parser);
    return 1;
}

int handleStartElement(const char *name, List *attributes, void *arg)
{
    auto *p = static_cast<ConfigParser *>(arg);
    if (p == nullptr || name == nullptr) {
        return 0;
    }
    if (p->depth >= MAX_DEPTH) {
        VX_ERROR("vx_config_parser: handleStartElement: Elements nested deeper than %d at line %d",
                 MAX_DEPTH, lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    const Element *element = elementNamed(name);
    if (element != nullptr && element != CONFIG_ELEMENT && p->config == nullptr) {
        return parentMissing(p, name, "Config");
    }
    if (element != nullptr && p->configEnded != 0) {
        VX_ERROR("vx_config_parser: handleStartElement: %s after the end of Config at line %d",
                 name, lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    int started = element != nullptr ? element->start(p, attributes) : CREATED_NOTHING;
    if (started == 0) {
        return 0;
    }
    p->open[p->depth++] = started == CREATED_NOTHING ? nullptr : element;
    return 1;
}

int handleEndElement(const char * /*name*/, void *arg)
{
    auto *p = static_cast<ConfigParser *>(arg);
    if (p == nullptr) {
        return 0;
    }
    if (p->config == nullptr) {
        VX_ERROR("vx_config_parser: handleEndElement: current config is NULL");
        return fail(p, VX_PARSE_INVALID);
    }
    if (p->depth <= 0) {
        return 1; // the reader only ends elements that it started
    }
    const Element *element = p->open[--p->depth];
    return element != nullptr && element->end != nullptr ? element->end(p) : 1;
}
