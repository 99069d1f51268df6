#include "vx_config_parser.h"

#include <cerrno>
#include <climits>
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

// The elements the parser knows; every other name is ignored, start and end.
enum class Kind : uint8_t {
    Unknown,
    Config,
    Log,
    Property,
    VhostGroup,
    Vhost,
    TproxyGroup,
    Tproxy,
    UriGroup,
    Uri,
    ServerGroup,
    Server,
    ClusterAddress,
    PrimaryServers,
    BackupServers,
    Transport,
    Route,
    RequestMetrics,
    Filters,
    FilterValues,
};

struct ElementName {
    const char *name;
    Kind kind;
};

constexpr ElementName elementNames[] = {
        {"Config", Kind::Config},
        {"Log", Kind::Log},
        {"Property", Kind::Property},
        {"VirtualHostGroup", Kind::VhostGroup},
        {"VirtualHost", Kind::Vhost},
        {"TrustedProxyGroup", Kind::TproxyGroup},
        {"TrustedProxy", Kind::Tproxy},
        {"UriGroup", Kind::UriGroup},
        {"Uri", Kind::Uri},
        {"ServerGroup", Kind::ServerGroup},
        {"ServerCluster", Kind::ServerGroup},
        {"Server", Kind::Server},
        {"ClusterAddress", Kind::ClusterAddress},
        {"PrimaryServers", Kind::PrimaryServers},
        {"BackupServers", Kind::BackupServers},
        {"Transport", Kind::Transport},
        {"Route", Kind::Route},
        {"RequestMetrics", Kind::RequestMetrics},
        {"filters", Kind::Filters},
        {"filterValues", Kind::FilterValues},
};

Kind kindOf(const char *name)
{
    for (const ElementName &e : elementNames) {
        if (strcasecmp(e.name, name) == 0) {
            return e.kind;
        }
    }
    return Kind::Unknown;
}

// Deeper nesting than any sound file has; it bounds the parser's own record of open elements.
constexpr int MAX_DEPTH = 64;
constexpr int DEFAULT_CONNECTION_TTL = 28;
constexpr int DEFAULT_RESPONSE_CHUNK_KB = 64;
constexpr int DEFAULT_POST_BUFFER_KB = 64;

// One open element: its kind, and whether its start created nothing (its end does nothing).
struct OpenElement {
    Kind kind;
    bool inert;
};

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
    OpenElement open[MAX_DEPTH];
};

namespace
{

// Configuration text for a log line: control bytes escaped, cut to the buffer.
class Shown
{
  public:
    explicit Shown(const char *text) noexcept
    {
        logEscape(text_, sizeof text_, text != nullptr ? text : "(none)");
    }
    const char *get() const noexcept
    {
        return text_;
    }

  private:
    char text_[512];
};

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
// error log through standard error and standard output.
void console(const ConfigParser *p, const char *message)
{
    if (p->consoleEcho != 0) {
        fprintf(stderr, "%s\n", message);
        fflush(stderr);
        fprintf(stdout, "%s\n", message);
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

// An element whose object would attach to a parent that is not open fails the file.
int parentMissing(ConfigParser *p, const char *element, const char *parent)
{
    Shown shown(element);
    VX_ERROR("vx_config_parser: handleStartElement: %s outside a %s at line %d", shown.get(),
             parent, lineOf(p));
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

// ---- Config ----

using ConfigSetter = void (*)(ConfigParser *p, Config *config, const char *value);

struct ConfigAttribute {
    const char *name;
    ConfigSetter set;
};

void setResponseChunkSize(ConfigParser *, Config *config, const char *value)
{
    int kilobytes = stringToInteger(value);
    if (kilobytes < 1 || kilobytes > 2000000) {
        VX_ERROR("vx_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default "
                 "value of 64k.");
        kilobytes = DEFAULT_RESPONSE_CHUNK_KB;
    }
    configSetResponseChunkSize(config, kilobytes);
}

constexpr ConfigAttribute configAttributes[] = {
        {"RefreshInterval", [](ConfigParser *, Config *c,
                               const char *v) { configSetRefreshInterval(c, stringToInteger(v)); }},
        {"IgnoreDNSFailures", [](ConfigParser *p, Config *,
                                 const char *v) { p->ignoreDnsFailures = stringToBoolean(v); }},
        {"VHostMatchingCompat",
         [](ConfigParser *, Config *c, const char *v) {
             configSetUsePhysicalPortForMatching(c, stringToBoolean(v));
         }},
        {"ResponseChunkSize", setResponseChunkSize},
        {"ASDisableNagle",
         [](ConfigParser *, Config *c, const char *v) {
             configSetShouldDisableASNagle(c, stringToBoolean(v));
         }},
        {"IISDisableFlushFlag",
         [](ConfigParser *, Config *c, const char *v) {
             configSetShouldDisableIISFlushFlag(c, stringToBoolean(v));
         }},
        {"KillWebServerStartUpOnParseErr",
         [](ConfigParser *, Config *c, const char *v) {
             configSetShouldKillWebServerStartUp(c, stringToBoolean(v));
         }},
        {"IISDisableNagle",
         [](ConfigParser *, Config *c, const char *v) {
             configSetShouldDisableIISNagle(c, stringToBoolean(v));
         }},
        {"AcceptAllContent",
         [](ConfigParser *, Config *c, const char *v) {
             configSetAcceptAllContent(c, stringToBoolean(v));
         }},
        {"ChunkedResponse", [](ConfigParser *, Config *c,
                               const char *v) { configSetChunkedResponse(c, stringToBoolean(v)); }},
        {"AppServerPortPreference",
         [](ConfigParser *, Config *c, const char *v) {
             configSetAppserverPortPref(c, stringToPortSwitch(v));
         }},
        {"IISPluginPriority",
         [](ConfigParser *, Config *c, const char *v) {
             configSetIISPriority(c, stringToIISPriority(v));
         }},
        {"FIPSEnable", [](ConfigParser *, Config *c,
                          const char *v) { configSetFipsEnable(c, stringToBoolean(v)); }},
        {"HTTPMaxHeaders", [](ConfigParser *, Config *c,
                              const char *v) { configSetMaximumHeaders(c, stringToInteger(v)); }},
        {"FailoverToNext", [](ConfigParser *, Config *c,
                              const char *v) { configSetFailoverToNext(c, stringToBoolean(v)); }},
        {"TrustedProxyEnable",
         [](ConfigParser *, Config *c, const char *v) {
             configSetTrustedProxyEnable(c, stringToBoolean(v));
         }},
        {"MarkBusyDown", [](ConfigParser *, Config *c,
                            const char *v) { configSetBusyDown(c, stringToBoolean(v)); }},
        {"SSLConsolidate", [](ConfigParser *, Config *c,
                              const char *v) { configSetSSLConsolidation(c, stringToBoolean(v)); }},
        {"StrictSecurity", [](ConfigParser *, Config *c,
                              const char *v) { configSetStrictSecurity(c, stringToBoolean(v)); }},
        {"AutoSecurity", [](ConfigParser *, Config *c,
                            const char *v) { configSetAutoSecurity(c, stringToBoolean(v)); }},
        {"certificate_validation_strict_rfc5280",
         [](ConfigParser *, Config *c, const char *v) {
             configSetCertValidate(c, stringToBoolean(v));
         }},
        {"SSLPKCSdriver",
         [](ConfigParser *, Config *c, const char *v) { configSetPKCSDriver(c, v); }},
        {"SSLPKCSpassword",
         [](ConfigParser *, Config *c, const char *v) { configSetPKCSPassword(c, v); }},
        {"ZP900ConvertQueryStringToJobCCSID",
         [](ConfigParser *, Config *c, const char *v) {
             configSetZP900ConvertQueryStringToJobCCSID(c, stringToBoolean(v));
         }},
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
        for (const ConfigAttribute &a : configAttributes) {
            if (is(name, a.name)) {
                a.set(p, p->config, value);
                return true;
            }
        }
        if (vxLogEnabled(LOG_WARN)) {
            Shown shown(name);
            VX_WARN("vx_config_parser: handleConfigStart: Unknown property %s.  It will be "
                    "ignored.",
                    shown.get());
        }
        return true;
    });
    return 1;
}

// ---- Log ----

int handleLogStart(ConfigParser *p, List *attributes)
{
    // A later Log element replaces an earlier one that did not become current.
    if (p->log != nullptr && p->logInstalled == 0) {
        logClose(p->log);
    }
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
    if (logOpen(p->log) != 1) {
        int error = errno;
        Shown shown(logGetFilename(p->log));
        VX_ERROR("vx_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d",
                 shown.get(), error);
        if (p->consoleEcho != 0) {
            for (FILE *stream : {stdout, stderr}) {
                fprintf(stream,
                        "vx_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: "
                        "%d\n",
                        shown.get(), error);
                fflush(stream);
            }
        }
        logClose(p->log);
        p->log = nullptr;
    }
    return 1;
}

// ---- Virtual hosts, URIs, trusted proxies ----

int handleVhostGroupStart(ConfigParser *p, List *attributes)
{
    if (p->vhostGroup != nullptr) {
        return nested(p, "VirtualHostGroup");
    }
    p->vhostGroup = vhostGroupCreate();
    if (p->vhostGroup == nullptr) {
        return noMemory(p, "handleVhostGroupStart", "VirtualHostGroup");
    }
    VhostGroup *group = p->vhostGroup;
    forEachAttribute(attributes, [group](const char *name, const char *value) {
        if (is(name, "Name")) {
            vhostGroupSetName(group, value);
        }
        return true;
    });
    if (vhostGroupGetName(group) == nullptr) {
        return missingName(p, "handleVhostGroupStart", "VirtualHostGroup", "Name");
    }
    return 1;
}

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
    bool named = false;
    bool ok = forEachAttribute(attributes, [p, &named](const char *name, const char *value) {
        if (!is(name, "Name")) {
            return true;
        }
        named = true;
        if (vhostSetHostname(p->vhost, value) == 0) {
            Shown shown(value);
            VX_ERROR("vx_config_parser: handleVhostStart: Invalid virtual host |%s| at line %d",
                     shown.get(), lineOf(p));
            return false;
        }
        return true;
    });
    if (!ok) {
        return fail(p, VX_PARSE_INVALID);
    }
    if (!named) {
        return missingName(p, "handleVhostStart", "VirtualHost", "Name");
    }
    return 1;
}

int handleUriGroupStart(ConfigParser *p, List *attributes)
{
    if (p->uriGroup != nullptr) {
        return nested(p, "UriGroup");
    }
    p->uriGroup = uriGroupCreate();
    if (p->uriGroup == nullptr) {
        return noMemory(p, "handleUriGroupStart", "UriGroup");
    }
    UriGroup *group = p->uriGroup;
    forEachAttribute(attributes, [group](const char *name, const char *value) {
        if (is(name, "Name")) {
            uriGroupSetName(group, value);
        }
        return true;
    });
    if (uriGroupGetName(group) == nullptr) {
        return missingName(p, "handleUriGroupStart", "UriGroup", "Name");
    }
    return 1;
}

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
    bool named = false;
    bool ok = forEachAttribute(attributes, [p, &named](const char *name, const char *value) {
        if (is(name, "Name")) {
            named = true;
            if (uriSetName(p->uri, value) == 0) {
                Shown shown(value);
                VX_ERROR("vx_config_parser: handleUriStart: Invalid uri |%s| at line %d",
                         shown.get(), lineOf(p));
                return false;
            }
        } else if (is(name, "AffinityCookie")) {
            uriSetAffinityCookie(p->uri, value);
        } else if (is(name, "AffinityURLIdentifier")) {
            uriSetAffinityURL(p->uri, value);
        }
        return true;
    });
    if (!ok) {
        return fail(p, VX_PARSE_INVALID);
    }
    if (!named) {
        return missingName(p, "handleUriStart", "Uri", "Name");
    }
    return 1;
}

int handleTproxyGroupStart(ConfigParser *p)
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

// ---- Server groups, servers, transports ----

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
    forEachAttribute(attributes, [p, group](const char *name, const char *value) {
        if (is(name, "Name")) {
            serverGroupSetName(group, value);
        } else if (is(name, "RetryInterval")) {
            serverGroupSetRetryInterval(group, stringToInteger(value));
        } else if (is(name, "ServerIOTimeoutRetry")) {
            serverGroupSetServerIOTimeoutRetry(group, stringToInteger(value));
        } else if (is(name, "RemoveSpecialHeaders")) {
            serverGroupSetRemoveSpecialHeaders(group, falseWord(value));
        } else if (is(name, "CloneSeparatorChange")) {
            serverGroupSetUseAlternateCloneSeparator(group, falseWord(value));
        } else if (is(name, "LoadBalance")) {
            if (is(value, "Round Robin")) {
                serverGroupSetLoadBalance(group, VX_LB_ROUND_ROBIN);
            } else if (is(value, "Random")) {
                serverGroupSetLoadBalance(group, VX_LB_RANDOM);
            }
        } else if (is(name, "IgnoreAffinityRequests")) {
            serverGroupSetIgnoreAffinityRequests(group, falseWord(value));
        } else if (is(name, "PostSizeLimit")) {
            serverGroupSetPostSizeLimit(group, stringToInteger(value));
        } else if (is(name, "PostBufferSize")) {
            int kilobytes = stringToInteger(value);
            if (kilobytes < 1 || kilobytes > INT32_MAX / 1024) {
                VX_WARN("vx_config_parser: handleServerGroupStart: PostBufferSize %d is out of "
                        "range at line %d; using %d",
                        kilobytes, lineOf(p), DEFAULT_POST_BUFFER_KB);
                kilobytes = DEFAULT_POST_BUFFER_KB;
            }
            serverGroupSetPostBufferSize(group, kilobytes * 1024);
        } else if (is(name, "GetDWLMTable")) {
            serverGroupSetDWLMTable(group, stringToBoolean(value));
        }
        return true;
    });
    if (serverGroupGetName(group) == nullptr) {
        return missingName(p, "handleServerGroupStart", "ServerGroup", "Name");
    }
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

// Server and ClusterAddress. Inside PrimaryServers or BackupServers only names are taken; a
// server element without attributes creates nothing.
int handleServerStart(ConfigParser *p, List *attributes, const char *element, bool *inert)
{
    if (p->serverGroup == nullptr) {
        return parentMissing(p, element, "ServerGroup");
    }
    if (p->inPrimaryServers != 0 || p->inBackupServers != 0) {
        *inert = true;
        bool ok = forEachAttribute(attributes, [p](const char *name, const char *value) {
            if (!is(name, "Name")) {
                return true;
            }
            return (p->inPrimaryServers != 0
                            ? serverGroupAddPrimaryServerName(p->serverGroup, value)
                            : serverGroupAddBackupServerName(p->serverGroup, value)) != 0;
        });
        return ok ? 1 : noMemory(p, "handleServerStart", "server name");
    }
    if (!hasAttributes(attributes)) {
        *inert = true;
        return 1;
    }
    if (p->server != nullptr) {
        return nested(p, element);
    }
    p->server = serverCreate();
    if (p->server == nullptr) {
        return noMemory(p, "handleServerStart", element);
    }
    Server *server = p->server;
    bool ok = forEachAttribute(attributes, [p, server](const char *name, const char *value) {
        if (is(name, "Name")) {
            serverSetName(server, value);
        } else if (is(name, "CloneID")) {
            serverSetCloneID(server, value);
        } else if (is(name, "LoadBalanceWeight")) {
            int weight = stringToInteger(value);
            if (weight < 0) {
                VX_ERROR("vx_config_parser: handleServerStart: %s must be a positive integer: %d",
                         "LoadBalanceWeight", weight);
                return false;
            }
            serverSetWLBMaxWt(server, weight);
        } else if (is(name, "WaitForContinue")) {
            serverSetWaitForContinue(server, stringToBoolean(value));
        } else if (is(name, "ExtendedHandshake")) {
            serverSetUseExtendedHandshake(server, stringToBoolean(value));
        } else if (is(name, "ConnectTimeout")) {
            serverSetConnectTimeout(server, nonNegative(p, "ConnectTimeout", value, 0));
        } else if (is(name, "ServerIOTimeout")) {
            serverSetServerIOTimeout(server, stringToInteger(value));
        } else if (is(name, "MaxConnections")) {
            serverSetMaxConnectionsCount(
                    server, static_cast<int32_t>(nonNegative(p, "MaxConnections", value, 0)));
        }
        return true;
    });
    return ok ? 1 : fail(p, VX_PARSE_INVALID);
}

int handleServerListStart(ConfigParser *p, bool primary)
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
    Transport *transport = p->transport;
    bool ttlGiven = false;
    forEachAttribute(attributes, [transport, &ttlGiven](const char *name, const char *value) {
        if (is(name, "Hostname")) {
            transportSetHostname(transport, value);
        } else if (is(name, "Port")) {
            transportSetPort(transport, stringToInteger(value));
        } else if (is(name, "Protocol")) {
            transportSetProtocol(transport, value);
        } else if (is(name, "ConnectionTTL")) {
            transportSetConnectionTTL(transport, stringToInteger(value));
            ttlGiven = true;
        }
        return true;
    });
    if (!ttlGiven) {
        transportSetConnectionTTL(transport, DEFAULT_CONNECTION_TTL);
    }
    if (transportGetHostname(transport) == nullptr) {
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

int handleServerEnd(ConfigParser *p, bool clusterAddress)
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
        Shown shown(serverGetName(server));
        VX_ERROR("vx_config_parser: handleServerEnd: Server %s has no usable transport; it is "
                 "left out (line %d)",
                 shown.get(), lineOf(p));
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
            Shown shown(name);
            VX_ERROR("vx_config_parser: handlePropertyStart: Unknown attribute: %s", shown.get());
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
    bool ok = forEachAttribute(attributes, [route](const char *name, const char *value) {
        if (is(name, "VirtualHostGroup")) {
            return routeSetVhostGroupName(route, value) != 0;
        }
        if (is(name, "UriGroup")) {
            return routeSetUriGroupName(route, value) != 0;
        }
        if (is(name, "ServerGroup") || is(name, "ServerCluster")) {
            return routeSetServerGroupName(route, value) != 0;
        }
        return true;
    });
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

int handleRequestMetricsStart(ConfigParser *p, List *attributes)
{
    if (p->reqMetrics != nullptr) {
        return nested(p, "RequestMetrics");
    }
    p->reqMetrics = reqMetricsCreate();
    if (p->reqMetrics == nullptr) {
        return noMemory(p, "handleRequestMetricsStart", "RequestMetrics");
    }
    ReqMetrics *rm = p->reqMetrics;
    bool ok = forEachAttribute(attributes, [rm](const char *name, const char *value) {
        if (is(name, "rmEnabled")) {
            return reqMetricsSetRmEnabled(rm, value) != 0;
        }
        if (is(name, "armEnabled")) {
            return reqMetricsSetArmEnabled(rm, value) != 0;
        }
        if (is(name, "loggingEnabled")) {
            return reqMetricsSetLogEnabled(rm, value) != 0;
        }
        if (is(name, "traceLevel")) {
            return reqMetricsSetTraceLevel(rm, value) != 0;
        }
        return true;
    });
    if (!ok) {
        VX_ERROR("vx_config_parser: handleRequestMetricsStart: Failed to set the request metrics "
                 "at line %d",
                 lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    return 1;
}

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
    ReqMetricsFilterConfig *filters = p->reqMetricsFilter;
    bool ok = forEachAttribute(attributes, [filters](const char *name, const char *value) {
        if (is(name, "type")) {
            return reqMetricsSetFiltersType(filters, value) != 0;
        }
        if (is(name, "enable")) {
            return reqMetricsSetFiltersEnable(filters, value) != 0;
        }
        return true;
    });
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

// 0 when the library was loaded and initialised; any other result leaves this configuration
// with the built-in selection (the reason is logged).
int initializeCustomWLM(const char *library, const char *configFile)
{
    return wlmInit(library, configFile);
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

int handleConfigEnd(ConfigParser *p)
{
    p->configEnded = 1;
    int status = configParserResolve(p->config, lineOf(p));
    return status == VX_PARSE_OK ? 1 : fail(p, status);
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
    Shown file(parser->filename);
    char message[1024];
    parser->sxp = sxpCreate(parser->filename);
    if (parser->sxp == nullptr) {
        snprintf(message, sizeof message,
                 "vx_config_parser: configParserParse: Failed to create the sxpParser object for "
                 "%s",
                 file.get());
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
                 file.get());
        VX_ERROR("%s", message);
        console(parser, message);
        if (parser->status == VX_PARSE_OK) {
            parser->status = VX_PARSE_INVALID;
        }
        return 0;
    }
    if (parser->log != nullptr && parser->useFileLog != 0) {
        vxLog.store(parser->log, std::memory_order_release); // the previous Log stays open
        parser->logInstalled = 1;
    }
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
    if (parser->log != nullptr && parser->logInstalled == 0) {
        logClose(parser->log);
    }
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
    Kind kind = kindOf(name);
    if (kind != Kind::Config && kind != Kind::Unknown && p->config == nullptr) {
        return parentMissing(p, name, "Config");
    }
    if (kind != Kind::Unknown && p->configEnded != 0) {
        Shown shown(name);
        VX_ERROR("vx_config_parser: handleStartElement: %s after the end of Config at line %d",
                 shown.get(), lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    bool inert = false;
    int ok = 1;
    switch (kind) {
    case Kind::Unknown:
        inert = true;
        break;
    case Kind::Config:
        ok = handleConfigStart(p, attributes);
        break;
    case Kind::Log:
        ok = handleLogStart(p, attributes);
        break;
    case Kind::Property:
        ok = handlePropertyStart(p, attributes);
        break;
    case Kind::VhostGroup:
        ok = handleVhostGroupStart(p, attributes);
        break;
    case Kind::Vhost:
        ok = handleVhostStart(p, attributes);
        break;
    case Kind::TproxyGroup:
        ok = handleTproxyGroupStart(p);
        break;
    case Kind::Tproxy:
        ok = handleTproxyStart(p, attributes);
        break;
    case Kind::UriGroup:
        ok = handleUriGroupStart(p, attributes);
        break;
    case Kind::Uri:
        ok = handleUriStart(p, attributes);
        break;
    case Kind::ServerGroup:
        ok = handleServerGroupStart(p, attributes);
        break;
    case Kind::Server:
        ok = handleServerStart(p, attributes, "Server", &inert);
        break;
    case Kind::ClusterAddress:
        ok = handleServerStart(p, attributes, "ClusterAddress", &inert);
        break;
    case Kind::PrimaryServers:
        ok = handleServerListStart(p, true);
        break;
    case Kind::BackupServers:
        ok = handleServerListStart(p, false);
        break;
    case Kind::Transport:
        ok = handleTransportStart(p, attributes);
        break;
    case Kind::Route:
        ok = handleRouteStart(p, attributes);
        break;
    case Kind::RequestMetrics:
        ok = handleRequestMetricsStart(p, attributes);
        break;
    case Kind::Filters:
        ok = handleFiltersStart(p, attributes);
        break;
    case Kind::FilterValues:
        ok = handleFilterValuesStart(p, attributes);
        break;
    }
    if (ok == 0) {
        return 0;
    }
    p->open[p->depth++] = {kind, inert};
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
    OpenElement element = p->open[--p->depth];
    if (element.inert) {
        return 1;
    }
    switch (element.kind) {
    case Kind::Unknown:
    case Kind::FilterValues:
        return 1;
    case Kind::Config:
        return handleConfigEnd(p);
    case Kind::Log:
        return handleLogEnd(p);
    case Kind::Property:
        return handlePropertyEnd(p);
    case Kind::VhostGroup: {
        VxOwned<VhostGroup, vhostGroupDestroy> group(p->vhostGroup);
        p->vhostGroup = nullptr;
        if (group && configAddVhostGroup(p->config, group.get()) == 0) {
            return noMemory(p, "handleVhostGroupEnd", "vhost group list");
        }
        group.release();
        return 1;
    }
    case Kind::Vhost: {
        VxOwned<Vhost, vhostDestroy> vhost(p->vhost);
        p->vhost = nullptr;
        if (vhost && vhostGroupAddVhost(p->vhostGroup, vhost.get()) == 0) {
            return noMemory(p, "handleVhostEnd", "vhost list");
        }
        vhost.release();
        return 1;
    }
    case Kind::TproxyGroup: {
        VxOwned<TproxyGroup, tproxyGroupDestroy> group(p->tproxyGroup);
        p->tproxyGroup = nullptr;
        if (group && configAddTproxyGroup(p->config, group.get()) == 0) {
            return noMemory(p, "handleTproxyGroupEnd", "trusted proxy group list");
        }
        group.release();
        return 1;
    }
    case Kind::Tproxy: {
        VxOwned<Tproxy, tproxyDestroy> tproxy(p->tproxy);
        p->tproxy = nullptr;
        if (!tproxy) {
            return fail(p, VX_PARSE_INVALID); // its name could not be used (logged at its start)
        }
        if (tproxyGroupAddTproxy(p->tproxyGroup, tproxy.get()) == 0) {
            return noMemory(p, "handleTproxyEnd", "trusted proxy list");
        }
        tproxy.release();
        return 1;
    }
    case Kind::UriGroup: {
        VxOwned<UriGroup, uriGroupDestroy> group(p->uriGroup);
        p->uriGroup = nullptr;
        if (group && configAddUriGroup(p->config, group.get()) == 0) {
            return noMemory(p, "handleUriGroupEnd", "uri group list");
        }
        group.release();
        return 1;
    }
    case Kind::Uri: {
        VxOwned<Uri, uriDestroy> uri(p->uri);
        p->uri = nullptr;
        if (uri && uriGroupAddUri(p->uriGroup, uri.get()) == 0) {
            return noMemory(p, "handleUriEnd", "uri list");
        }
        uri.release();
        return 1;
    }
    case Kind::ServerGroup:
        return handleServerGroupEnd(p);
    case Kind::Server:
        return handleServerEnd(p, false);
    case Kind::ClusterAddress:
        return handleServerEnd(p, true);
    case Kind::PrimaryServers:
        p->inPrimaryServers = 0;
        return 1;
    case Kind::BackupServers:
        p->inBackupServers = 0;
        return 1;
    case Kind::Transport:
        return handleTransportEnd(p);
    case Kind::Route: {
        VxOwned<Route, routeDestroy> route(p->route);
        p->route = nullptr;
        if (route && configAddRoute(p->config, route.get()) == 0) {
            return noMemory(p, "handleRouteEnd", "route list");
        }
        route.release();
        return 1;
    }
    case Kind::RequestMetrics: {
        ReqMetrics *rm = p->reqMetrics;
        p->reqMetrics = nullptr;
        if (rm != nullptr) {
            configSetReqMetrics(p->config, rm);
            reqMetricsPrintConfig(rm);
        }
        return 1;
    }
    case Kind::Filters: {
        ReqMetricsFilterConfig *filters = p->reqMetricsFilter;
        p->reqMetricsFilter = nullptr;
        if (filters != nullptr && reqMetricsAddFilterConfig(p->reqMetrics, filters) == 0) {
            reqMetricsFilterConfigDestroy(filters);
        }
        return 1;
    }
    }
    return 1;
}
