#include "vx_config_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib_nvpair.h"
#include "lib_security.h"
#include "lib_sxp.h"
#include "lib_util.h"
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

struct Diagnostic {
    int32_t level; // LOG_ERROR or LOG_WARN
    int32_t line;  // 0: none
    char *text;    // owned
};

// The line of the element that made a Route or ServerGroup, for the resolution's messages.
struct ObjectLine {
    const void *object;
    int32_t line;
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
    // What the parse found wrong: the first VX_PARSE_MAX_DIAGNOSTICS kept, all counted.
    Diagnostic *diagnostics;
    int32_t diagnosticCount;
    int32_t diagnosticCapacity;
    int32_t errorCount;
    int32_t warningCount;
    int32_t failures;    // elements failed so far
    int32_t collect;     // go on after an element's error
    int32_t strict;      // lenient readings are errors
    int32_t failedDepth; // 1 + the open[] index of a failed element, whose children are skipped
    // The element and attribute being read, for the messages of the attribute tables.
    const char *element;
    const char *attribute;
    ObjectLine *lines; // of the Routes and ServerGroups attached; sorted before lookups
    int32_t lineCount;
    int32_t lineCapacity;
    int32_t linesSorted;
    int32_t routeLine;      // the start line of the open Route
    int32_t groupLine;      // the start line of the open ServerGroup
    int32_t groupFailures;  // `failures` when the open ServerGroup started
    int32_t serverFailures; // `failures` when the open Server started
    int32_t secureSkipped;  // HTTPS transports of the open Server that could not be set up
    int32_t tproxyUsable;   // the open TrustedProxy's Name could be used
    // Servers of the open group left out for want of a usable transport, in file order; they
    // make up the group when none is left, and of them, these had HTTPS transports that could
    // not be set up.
    List *leftOut;
    int32_t leftOutForTls;
};

namespace
{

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
    ++p->failures;
    return 0;
}

// After an element failed, whether the parse goes on to find more: only when collecting, and
// never when memory ran short.
bool goesOn(const ConfigParser *p)
{
    return p->collect != 0 && p->status != VX_PARSE_NO_RESOURCE;
}

const char *fileOf(const ConfigParser *p)
{
    return vxLogText(p->filename, "(none)");
}

void rememberLine(ConfigParser *p, const void *object, int line)
{
    if (p->lineCount == p->lineCapacity) {
        int32_t capacity = p->lineCapacity > 0 ? p->lineCapacity * 2 : 16;
        auto *grown = static_cast<ObjectLine *>(
                realloc(p->lines, static_cast<size_t>(capacity) * sizeof(ObjectLine)));
        if (grown == nullptr) {
            return; // the object's messages then name no line
        }
        p->lines = grown;
        p->lineCapacity = capacity;
    }
    p->lines[p->lineCount++] = {object, line};
    p->linesSorted = 0;
}

void destroyServers(List *servers)
{
    while (auto *server = static_cast<Server *>(listDequeue(servers))) {
        serverDestroy(server);
    }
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
    return equalsIgnoreCase(a, b);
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
    return !forEachAttribute(attributes, [wanted](const char *name, const char *) {
        return !equalsIgnoreCase(name, wanted);
    });
}

// An element whose object would attach to a parent that is not open fails the file.
int parentMissing(ConfigParser *p, const char *element, const char *parent)
{
    configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                     "vx_config_parser: handleStartElement: %s outside a %s at line %d", element,
                     parent, lineOf(p));
    return fail(p, VX_PARSE_INVALID);
}

// A second element of a kind opened inside the first would overwrite its slot.
int nested(ConfigParser *p, const char *element)
{
    configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                     "vx_config_parser: handleStartElement: %s inside another %s at line %d",
                     element, element, lineOf(p));
    return fail(p, VX_PARSE_INVALID);
}

int missingName(ConfigParser *p, const char *function, const char *element, const char *attr)
{
    configParserNote(p, VX_NOTE_ERROR, lineOf(p), "vx_config_parser: %s: %s without %s at line %d",
                     function, element, attr, lineOf(p));
    return fail(p, VX_PARSE_INVALID);
}

int noMemory(ConfigParser *p, const char *function, const char *element)
{
    configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                     "vx_config_parser: %s: Failed to create the %s object at line %d", function,
                     element, lineOf(p));
    return fail(p, VX_PARSE_NO_RESOURCE);
}

// The one place an unknown name is reported; the reading goes on without it.
bool unknownAttribute(ConfigParser *p, const char *name)
{
    configParserNote(p, VX_NOTE_LENIENT, lineOf(p),
                     "vx_config_parser: handleStartElement: Unknown attribute %s of %s at line %d "
                     "of %s is ignored",
                     name, vxLogText(p->element, "(none)"), lineOf(p), fileOf(p));
    return true;
}

// The one place a value read otherwise than written is reported: `what` says what the
// attribute takes, `used` what was taken instead of `value`.
void coerced(ConfigParser *p, const char *value, const char *what, const char *used)
{
    configParserNote(p, VX_NOTE_LENIENT, lineOf(p),
                     "vx_config_parser: handleStartElement: %s=\"%s\" of %s at line %d of %s is "
                     "not %s; taken as %s",
                     vxLogText(p->attribute, "(none)"), value, vxLogText(p->element, "(none)"),
                     lineOf(p), fileOf(p), what, used);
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

// "False" in any case is false; every other word is true (exact: "True" or "False").
int falseWord(const char *value, int *exact)
{
    const bool no = is(value, "False");
    *exact = no || is(value, "True") ? 1 : 0;
    return no ? 0 : 1;
}

// The readers of the tables: each converts the text and reports a value it had to coerce.
int readNumber(ConfigParser *p, const char *value)
{
    int exact = 1;
    int number = stringToInteger(value, &exact);
    if (exact == 0) {
        coerced(p, value, "a whole number", std::to_string(number).c_str());
    }
    return number;
}

int readFlag(ConfigParser *p, const char *value)
{
    int exact = 1;
    int flag = stringToBoolean(value, &exact);
    if (exact == 0) {
        coerced(p, value, "true or false", flag != 0 ? "true" : "false");
    }
    return flag;
}

int readNotFalse(ConfigParser *p, const char *value)
{
    int exact = 1;
    int flag = falseWord(value, &exact);
    if (exact == 0) {
        coerced(p, value, "true or false", flag != 0 ? "true" : "false");
    }
    return flag;
}

int readPortSwitch(ConfigParser *p, const char *value)
{
    int exact = 1;
    int which = stringToPortSwitch(value, &exact);
    if (exact == 0) {
        coerced(p, value, "HostHeader or WebServerPort", "HostHeader");
    }
    return which;
}

int readIISPriority(ConfigParser *p, const char *value)
{
    int exact = 1;
    int priority = stringToIISPriority(value, &exact);
    if (exact == 0) {
        coerced(p, value, "High, Medium or Low", "High");
    }
    return priority;
}

// Row setters: `set` given the value as `read` converts it.
template <auto set, auto read>
constexpr auto as = [](ConfigParser *p, auto *object, const char *value) {
    set(object, read(p, value));
    return true;
};
template <auto set>
constexpr auto asText = [](ConfigParser *, auto *object, const char *value) {
    set(object, value);
    return true;
};
template <auto set>
constexpr auto asNumber = as<set, readNumber>;
template <auto set>
constexpr auto asFlag = as<set, readFlag>;
template <auto set>
constexpr auto asNotFalse = as<set, readNotFalse>;
// A setter that may refuse the value: the element fails then.
template <auto set>
constexpr auto asChecked =
        [](ConfigParser *, auto *object, const char *value) { return set(object, value) != 0; };
// The same for a setter that reads its text as a flag itself ("true" in any case is true).
template <auto set>
constexpr auto asCheckedFlag = [](ConfigParser *p, auto *object, const char *value) {
    (void) readFlag(p, value);
    return set(object, value) != 0;
};

template <typename T>
const Attribute<T> *attributeNamed(const Attribute<T> *rows, size_t count, const char *name)
{
    for (size_t i = 0; i < count; ++i) {
        if (is(name, rows[i].name)) {
            return &rows[i];
        }
    }
    return nullptr;
}

// The table walk: sets each attribute `rows` names, in the reader's order; an attribute of
// another name goes to `unknown`, which says whether to go on. False as soon as a setter (or
// `unknown`) fails.
template <typename T, typename Unknown>
bool setAttributes(ConfigParser *p, T *object, List *attributes, const Attribute<T> *rows,
                   size_t count, Unknown &&unknown)
{
    bool ok = forEachAttribute(attributes, [&](const char *name, const char *value) {
        p->attribute = name;
        const Attribute<T> *row = attributeNamed(rows, count, name);
        return row != nullptr ? row->set(p, object, value) : unknown(name);
    });
    p->attribute = nullptr;
    return ok;
}

template <typename T, size_t N>
bool setAttributes(ConfigParser *p, T *object, List *attributes, const Attribute<T> (&rows)[N])
{
    return setAttributes(p, object, attributes, rows, N,
                         [p](const char *name) { return unknownAttribute(p, name); });
}

// ---- Config ----

bool setIgnoreDnsFailures(ConfigParser *p, Config *, const char *value)
{
    p->ignoreDnsFailures = readFlag(p, value);
    return true;
}

bool setResponseChunkSize(ConfigParser *p, Config *config, const char *value)
{
    int kilobytes = readNumber(p, value);
    if (kilobytes < 1 || kilobytes > 2000000) {
        VX_ERROR("vx_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default "
                 "value of 64k.");
        coerced(p, value, "between 1 and 2000000",
                std::to_string(DEFAULT_RESPONSE_CHUNK_KB).c_str());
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
        {"AppServerPortPreference", as<configSetAppserverPortPref, readPortSwitch>},
        {"IISPluginPriority", as<configSetIISPriority, readIISPriority>},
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
    setAttributes(p, p->config, attributes, configAttributes, std::size(configAttributes),
                  [p](const char *name) {
                      VX_WARN("vx_config_parser: handleConfigStart: Unknown property %s.  It "
                              "will be ignored.",
                              name);
                      return unknownAttribute(p, name);
                  });
    return 1;
}

int handleConfigEnd(ConfigParser *p)
{
    p->configEnded = 1;
    int status = configParserResolve(p, p->config, lineOf(p));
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

// Any other word leaves the level as it was.
bool setLogLevel(ConfigParser *p, Log *log, const char *value)
{
    static constexpr struct {
        const char *word;
        uint32_t level;
    } levels[] = {{"Trace", LOG_TRACE}, {"Debug", LOG_DEBUG}, {"Detail", LOG_DETAIL},
                  {"Stats", LOG_STATS}, {"Warn", LOG_WARN},   {"Error", LOG_ERROR}};
    for (const auto &l : levels) {
        if (is(value, l.word)) {
            logSetLevel(log, l.level);
            return true;
        }
    }
    const auto *kept = std::find_if(std::begin(levels), std::end(levels),
                                    [log](const auto &l) { return l.level == log->level; });
    coerced(p, value, "Trace, Debug, Detail, Stats, Warn or Error",
            kept != std::end(levels) ? kept->word : "Error");
    return true;
}

constexpr Attribute<Log> logAttributes[] = {
        {"Name", asText<logSetFilename>},
        {"LogLevel", setLogLevel},
};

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
    setAttributes(p, p->log, attributes, logAttributes);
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
                 vxLogText(logGetFilename(p->log), "(none)"), error);
        configParserNote(p, VX_NOTE_ERROR, lineOf(p), "%s", message);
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
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleVhostStart: Invalid virtual host |%s| at line %d",
                         value, lineOf(p));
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
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleUriStart: Invalid uri |%s| at line %d", value,
                         lineOf(p));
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

// The group takes no attributes.
int handleTproxyGroupStart(ConfigParser *p, List *attributes)
{
    if (p->tproxyGroup != nullptr) {
        return nested(p, "TrustedProxyGroup");
    }
    p->tproxyGroup = tproxyGroupCreate();
    if (p->tproxyGroup == nullptr) {
        return noMemory(p, "handleTproxyGroupStart", "TrustedProxyGroup");
    }
    setAttributes<TproxyGroup>(p, p->tproxyGroup, attributes, nullptr, 0,
                               [p](const char *name) { return unknownAttribute(p, name); });
    return 1;
}

int handleTproxyGroupEnd(ConfigParser *p)
{
    return attach<tproxyGroupDestroy>(p, p->tproxyGroup, p->config, configAddTproxyGroup,
                                      "handleTproxyGroupEnd", "trusted proxy group list");
}

bool setTproxyName(ConfigParser *p, Tproxy *tproxy, const char *value)
{
    p->tproxyUsable = tproxySetHostname(tproxy, value) != 0 ? 1 : 0;
    return true;
}

constexpr Attribute<Tproxy> tproxyAttributes[] = {{"Name", setTproxyName}};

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
    p->tproxyUsable = 0;
    setAttributes(p, p->tproxy, attributes, tproxyAttributes);
    if (p->tproxyUsable == 0) {
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleTproxyStart: TrustedProxy without a usable Name "
                         "at line %d",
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

// Any other word leaves the scheme as it was.
bool setLoadBalance(ConfigParser *p, ServerGroup *group, const char *value)
{
    if (equalsIgnoreCase(value, "Round Robin")) {
        serverGroupSetLoadBalance(group, VX_LB_ROUND_ROBIN);
    } else if (equalsIgnoreCase(value, "Random")) {
        serverGroupSetLoadBalance(group, VX_LB_RANDOM);
    } else {
        coerced(p, value, "Round Robin or Random",
                getLoadSchemeString(serverGroupGetLoadBalance(group)));
    }
    return true;
}

bool setPostBufferSize(ConfigParser *p, ServerGroup *group, const char *value)
{
    // 0 and negative sizes mean something (no buffering; a counted body whole): only a size
    // whose bytes do not fit 32 bits is changed.
    const int kilobytes = readNumber(p, value);
    const int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
    const int64_t stored = bytes > INT32_MAX ? INT32_MAX : (bytes < INT32_MIN ? INT32_MIN : bytes);
    if (stored != bytes) {
        configParserNote(p, VX_NOTE_LENIENT, lineOf(p),
                         "vx_config_parser: handleServerGroupStart: PostBufferSize %d KB does not "
                         "fit at line %d; using %lld bytes",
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
    p->groupLine = lineOf(p);
    p->groupFailures = p->failures;
    destroyServers(p->leftOut);
    p->leftOutForTls = 0;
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
    bool refused = false;
    if (serverGroupGetNumServers(group) == 0 && p->leftOutForTls > 0) {
        // Its servers are all out because their HTTPS transports could not be set up: the
        // group stays, with them, and yields no server, so its routes answer as when every
        // server is down while the rest of the file serves.
        while (auto *server = static_cast<Server *>(listDequeue(p->leftOut))) {
            serverGroupAddServer(group, server);
        }
        serverGroupSetUnusable(group, 1);
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleServerGroupEnd: Server group %s at line %d of %s "
                         "has no usable server: the HTTPS transports of its servers could not be "
                         "set up; its routes answer as when every server is down",
                         vxLogText(serverGroupGetName(group), "(none)"), lineOf(p), fileOf(p));
    } else if (serverGroupGetNumServers(group) == 0) {
        // When collecting, servers already reported as failed are the reason.
        if (p->failures == p->groupFailures) {
            configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                             "vx_config_parser: handleServerGroupEnd: Attempting to add a server "
                             "group with no servers");
        }
        fail(p, VX_PARSE_INVALID);
        if (!goesOn(p)) {
            destroyServers(p->leftOut);
            return 0;
        }
        // Collecting, the refused group still joins the Config, so that the routes naming it
        // are not reported as naming a group the file lacks.
        refused = true;
    }
    destroyServers(p->leftOut);
    normalizeServerGroupWeights(group);
    ensureLoneServerFailover(group);
    if (configAddServerGroup(p->config, group) == 0) {
        return noMemory(p, "handleServerGroupEnd", "server group list");
    }
    owned.release();
    rememberLine(p, group, p->groupLine);
    return refused ? 0 : 1;
}

// A negative number where only 0 and more make sense falls back to `fallback` with a warning.
int64_t nonNegative(ConfigParser *p, const char *attribute, const char *value, int64_t fallback)
{
    int number = readNumber(p, value);
    if (number >= 0) {
        return number;
    }
    configParserNote(p, VX_NOTE_LENIENT, lineOf(p),
                     "vx_config_parser: handleServerStart: %s %d is negative at line %d; using "
                     "%lld",
                     attribute, number, lineOf(p), static_cast<long long>(fallback));
    return fallback;
}

bool setWeight(ConfigParser *p, Server *server, const char *value)
{
    int weight = readNumber(p, value);
    if (weight < 0) {
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleServerStart: %s must be a positive integer: %d",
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

bool addListedName(ConfigParser *p, ServerGroup *group, const char *value)
{
    return (p->inPrimaryServers != 0 ? serverGroupAddPrimaryServerName(group, value)
                                     : serverGroupAddBackupServerName(group, value)) != 0;
}

// A server element inside PrimaryServers or BackupServers only names a server of the group.
constexpr Attribute<ServerGroup> listedServerAttributes[] = {{"Name", addListedName}};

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
        bool ok = setAttributes(p, p->serverGroup, attributes, listedServerAttributes);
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
    p->serverFailures = p->failures;
    p->secureSkipped = 0;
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
    // not be set up) would fail every request sent to it. Collecting, a transport already
    // reported as failed is the reason.
    if (serverGetTransportCount(server) + serverGetSSLTransportCount(server) == 0) {
        if (p->failures > p->serverFailures) {
            serverDestroy(server);
            return 1;
        }
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleServerEnd: Server %s has no usable transport; "
                         "it is left out (line %d)",
                         vxLogText(serverGetName(server), "(none)"), lineOf(p));
        // Kept aside: should no server of the group be left, they make it up.
        if (clusterAddress || listAddToTail(p->leftOut, server) == 0) {
            serverDestroy(server);
        } else if (p->secureSkipped > 0) {
            ++p->leftOutForTls;
        }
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
    const bool secure = transportIsSecure(transport) != 0;
    if (secure) {
        p->secureTransportSeen = 1;
    }
    // For the message: the server takes the transport, and drops one it cannot use.
    const std::string host = vxLogText(transportGetHostname(transport), "(none)");
    const int port = transportGetPort(transport);
    const int secureBefore = serverGetSSLTransportCount(p->server);
    if (serverAddTransport(p->server, transport, configGetSecurityConfigs(p->config),
                           configGetSSLConsolidation(p->config), configGetPKCSDriver(p->config),
                           configGetPKCSPassword(p->config), configGetStrictSecurity(p->config),
                           configGetAutoSecurity(p->config),
                           configGetCertValidate(p->config)) != 0) {
        if (secure && serverGetSSLTransportCount(p->server) == secureBefore) {
            ++p->secureSkipped;
            configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                             "vx_config_parser: handleTransportEnd: The HTTPS transport %s:%d of "
                             "server %s at line %d of %s is left out: its security could not be "
                             "set up",
                             host.c_str(), port, vxLogText(serverGetName(p->server), "(none)"),
                             lineOf(p), fileOf(p));
        }
        return 1;
    }
    if (p->ignoreDnsFailures != 0) {
        configParserNote(p, VX_NOTE_WARNING, lineOf(p),
                         "vx_config_parser: handleTransportEnd: Ignoring the failed transport at "
                         "line %d; its server is left out",
                         lineOf(p));
        p->dnsFailed = 1;
        return 1;
    }
    configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                     "vx_config_parser: handleTransportEnd: Failed to add the transport at line %d",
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
    return name != nullptr && (equalsIgnoreCase(name, RESET_KNOWN_PASSWORD) ||
                               equalsIgnoreCase(name, RESET_TEMPORARY_PASSWORD) ||
                               equalsIgnoreCase(name, RESET_EXPIRY));
}

// The value of the Config property `name` written last in the file (the head of the list).
const char *configPropertyValue(const Config *config, const char *name)
{
    ListElement *cursor = nullptr;
    for (Property *property = configGetFirstProperty(config, &cursor); property != nullptr;
         property = configGetNextProperty(config, &cursor)) {
        const char *n = propertyGetName(property);
        if (n != nullptr && equalsIgnoreCase(n, name)) {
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
        configParserNote(p, VX_NOTE_WARNING, lineOf(p),
                         "vx_config_parser: handlePropertyEnd: The shipped key database reset "
                         "property at line %d follows an HTTPS transport; write it before the "
                         "first ServerGroup",
                         lineOf(p));
    }
    int64_t expiry = 0;
    if (stamp != nullptr) {
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(stamp, &end, 10);
        if (errno != 0 || end == stamp || *end != '\0' || v <= 0) {
            // The value stays out of the line: it identifies the shipped database.
            configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                             "vx_config_parser: handlePropertyEnd: %s is not a positive number of "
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
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handlePropertyEnd: Not enough memory for the shipped "
                         "key database reset settings; the reset is off");
        return;
    }
    VX_DEBUG("vx_config_parser: handlePropertyEnd: Shipped key database reset settings taken");
}

constexpr Attribute<Property> propertyAttributes[] = {
        {"Name", asText<propertySetName>},
        {"Value", asText<propertySetValue>},
};

int handlePropertyStart(ConfigParser *p, List *attributes)
{
    if (p->property != nullptr) {
        return nested(p, "Property");
    }
    p->property = propertyCreate();
    if (p->property == nullptr) {
        return noMemory(p, "handlePropertyStart", "Property");
    }
    // Any other attribute fails the element.
    bool ok = setAttributes(p, p->property, attributes, propertyAttributes,
                            std::size(propertyAttributes), [p](const char *name) {
                                configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                                                 "vx_config_parser: handlePropertyStart: Unknown "
                                                 "attribute: %s",
                                                 name);
                                return false;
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
        configParserNote(p, VX_NOTE_LENIENT, lineOf(p),
                         "vx_config_parser: handlePropertyEnd: Property without Name at line %d is "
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
    p->routeLine = lineOf(p);
    bool ok = setAttributes(p, route, attributes, routeAttributes);
    if (!ok) {
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleRouteStart: Failed to set the route's names at "
                         "line %d",
                         lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    if (routeGetVhostGroupName(route) == nullptr && routeGetUriGroupName(route) == nullptr) {
        configParserNote(p, VX_NOTE_WARNING, lineOf(p),
                         "vx_config_parser: handleRouteStart: Route at line %d names neither a "
                         "VirtualHostGroup nor a UriGroup: it claims every request",
                         lineOf(p));
    }
    if (routeGetServerGroupName(route) == nullptr) {
        configParserNote(p, VX_NOTE_WARNING, lineOf(p),
                         "vx_config_parser: handleRouteStart: Route at line %d names no "
                         "ServerGroup: the requests it claims fail",
                         lineOf(p));
    }
    return 1;
}

int handleRouteEnd(ConfigParser *p)
{
    Route *route = p->route;
    int attached = attach<routeDestroy>(p, p->route, p->config, configAddRoute, "handleRouteEnd",
                                        "route list");
    if (attached != 0 && route != nullptr) {
        rememberLine(p, route, p->routeLine);
    }
    return attached;
}

constexpr Attribute<ReqMetrics> reqMetricsAttributes[] = {
        {"rmEnabled", asCheckedFlag<reqMetricsSetRmEnabled>},
        {"armEnabled", asCheckedFlag<reqMetricsSetArmEnabled>},
        {"loggingEnabled", asCheckedFlag<reqMetricsSetLogEnabled>},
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
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleRequestMetricsStart: Failed to set the request "
                         "metrics at line %d",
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
        {"enable", asCheckedFlag<reqMetricsSetFiltersEnable>},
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
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleFiltersStart: Failed to set the filters at line "
                         "%d",
                         lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    return 1;
}

// A filterValues element as read, before it joins its filter set.
struct FilterValue {
    const char *value = nullptr; // the reader's text, valid during the start handler
    int enable = 0;
};

bool setFilterValue(ConfigParser *, FilterValue *read, const char *value)
{
    read->value = value;
    return true;
}

// "true" in any case enables the value; anything else leaves it off.
bool setFilterEnable(ConfigParser *p, FilterValue *read, const char *value)
{
    read->enable = readFlag(p, value);
    return true;
}

constexpr Attribute<FilterValue> filterValueAttributes[] = {
        {"value", setFilterValue},
        {"enable", setFilterEnable},
};

int handleFilterValuesStart(ConfigParser *p, List *attributes)
{
    if (p->reqMetricsFilter == nullptr) {
        return parentMissing(p, "filterValues", "filters");
    }
    if (!hasAttributes(attributes)) {
        return 1;
    }
    FilterValue read;
    setAttributes(p, &read, attributes, filterValueAttributes);
    char *copy = read.value != nullptr ? strdup(read.value) : nullptr;
    if (copy == nullptr || reqMetricsAddFilterValue(p->reqMetricsFilter, copy, read.enable) == 0) {
        free(copy);
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleFilterValuesStart: Failed to add the filter "
                         "value at line %d",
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
        if (equalsIgnoreCase(name, e.name)) {
            return &e;
        }
    }
    return nullptr;
}

// The objects in the slots, to undo what a start that failed had made.
struct Slots {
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
};

Slots slotsOf(const ConfigParser *p)
{
    return {p->property, p->route,      p->server,          p->serverGroup, p->transport,
            p->uri,      p->uriGroup,   p->vhost,           p->vhostGroup,  p->tproxyGroup,
            p->tproxy,   p->reqMetrics, p->reqMetricsFilter};
}

template <auto destroy, typename T>
void undo(T *&slot, T *before)
{
    if (slot != before) {
        destroy(slot);
        slot = before;
    }
}

// An element that failed is left out when collecting errors: what its start made goes.
void discardStarted(ConfigParser *p, const Slots &before)
{
    undo<propertyDestroy>(p->property, before.property);
    undo<routeDestroy>(p->route, before.route);
    undo<serverDestroy>(p->server, before.server);
    undo<serverGroupDestroy>(p->serverGroup, before.serverGroup);
    undo<transportDestroy>(p->transport, before.transport);
    undo<uriDestroy>(p->uri, before.uri);
    undo<uriGroupDestroy>(p->uriGroup, before.uriGroup);
    undo<vhostDestroy>(p->vhost, before.vhost);
    undo<vhostGroupDestroy>(p->vhostGroup, before.vhostGroup);
    undo<tproxyGroupDestroy>(p->tproxyGroup, before.tproxyGroup);
    undo<tproxyDestroy>(p->tproxy, before.tproxy);
    undo<reqMetricsDestroy>(p->reqMetrics, before.reqMetrics);
    undo<reqMetricsFilterConfigDestroy>(p->reqMetricsFilter, before.reqMetricsFilter);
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
                    vxLogText(serverGroupGetName(group), "(none)"));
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
        if (name != nullptr && equalsIgnoreCase(name, "WLMLibrary")) {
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
    parser->leftOut = listCreate();
    if (parser->leftOut == nullptr) {
        VX_ERROR("vx_config_parser: configParserCreate: Failed to create the parser");
        free(parser->filename);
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

int configParserSetCollectErrors(ConfigParser *parser, int flag)
{
    if (parser != nullptr) {
        parser->collect = flag != 0 ? 1 : 0;
    }
    return 1;
}

int configParserSetStrict(ConfigParser *parser, int flag)
{
    if (parser != nullptr) {
        parser->strict = flag != 0 ? 1 : 0;
    }
    return 1;
}

int configParserNote(ConfigParser *parser, int kind, int line, const char *format, ...)
{
    if (parser == nullptr) {
        return 1;
    }
    const bool error = kind == VX_NOTE_ERROR || (kind == VX_NOTE_LENIENT && parser->strict != 0);
    const uint32_t level = error ? LOG_ERROR : LOG_WARN;
    // Formatted whatever the log level: the diagnostic is the parse's, not the log's. Long
    // outside text (a name of thousands of bytes) is kept whole, as the log writer keeps it.
    char stack[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(stack, sizeof stack, format, args);
    va_end(args);
    VxMalloced<char> heap;
    if (length >= static_cast<int>(sizeof stack)) {
        heap.reset(static_cast<char *>(malloc(static_cast<size_t>(length) + 1)));
        if (heap) {
            va_start(args, format);
            vsnprintf(heap.get(), static_cast<size_t>(length) + 1, format, args);
            va_end(args);
        }
    }
    const char *text = heap ? heap.get() : stack;
    ++(error ? parser->errorCount : parser->warningCount);
    if (error && kind == VX_NOTE_LENIENT && parser->status == VX_PARSE_OK) {
        parser->status = VX_PARSE_INVALID;
    }
    if (parser->diagnosticCount < VX_PARSE_MAX_DIAGNOSTICS) {
        if (parser->diagnosticCount == parser->diagnosticCapacity) {
            int32_t capacity = parser->diagnosticCapacity > 0 ? parser->diagnosticCapacity * 2 : 8;
            auto *grown = static_cast<Diagnostic *>(realloc(
                    parser->diagnostics, static_cast<size_t>(capacity) * sizeof(Diagnostic)));
            if (grown != nullptr) {
                parser->diagnostics = grown;
                parser->diagnosticCapacity = capacity;
            }
        }
        char *copy = parser->diagnosticCount < parser->diagnosticCapacity ? strdup(text) : nullptr;
        if (copy != nullptr) {
            parser->diagnostics[parser->diagnosticCount++] = {static_cast<int32_t>(level), line,
                                                              copy};
        }
    }
    if (vxLogEnabled(level)) {
        logAt(static_cast<int>(level), vxCurrentLog(), "%s", text);
    }
    return 1;
}

int configParserCollectsErrors(const ConfigParser *parser)
{
    return parser != nullptr ? parser->collect : 0;
}

int configParserGetLineOf(ConfigParser *parser, const void *object)
{
    if (parser == nullptr || parser->lineCount == 0) {
        return 0;
    }
    auto *begin = parser->lines;
    auto *end = parser->lines + parser->lineCount;
    auto before = [](const ObjectLine &a, const ObjectLine &b) {
        return std::less<const void *>()(a.object, b.object);
    };
    if (parser->linesSorted == 0) {
        std::sort(begin, end, before);
        parser->linesSorted = 1;
    }
    const ObjectLine *found = std::lower_bound(begin, end, ObjectLine{object, 0}, before);
    return found != end && found->object == object ? found->line : 0;
}

int configParserGetDiagnosticCount(const ConfigParser *parser)
{
    return parser != nullptr ? parser->diagnosticCount : 0;
}

int configParserGetErrorCount(const ConfigParser *parser)
{
    return parser != nullptr ? parser->errorCount : 0;
}

int configParserGetWarningCount(const ConfigParser *parser)
{
    return parser != nullptr ? parser->warningCount : 0;
}

const char *configParserGetDiagnostic(const ConfigParser *parser, int index, int *level, int *line)
{
    if (parser == nullptr || index < 0 || index >= parser->diagnosticCount) {
        return nullptr;
    }
    const Diagnostic &d = parser->diagnostics[index];
    if (level != nullptr) {
        *level = d.level;
    }
    if (line != nullptr) {
        *line = d.line;
    }
    return d.text;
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
        configParserNote(parser, VX_NOTE_ERROR, 0, "%s", message);
        console(parser, message);
        parser->status = VX_PARSE_NO_RESOURCE;
        return 0;
    }
    sxpSetStartFunc(parser->sxp, handleStartElement);
    sxpSetEndFunc(parser->sxp, handleEndElement);
    sxpSetCallbackArg(parser->sxp, parser);
    // A status set while the reader went on (errors collected, strict reading) fails it too.
    if (sxpParse(parser->sxp) == 0 || parser->config == nullptr || parser->status != VX_PARSE_OK) {
        snprintf(message, sizeof message,
                 "vx_config_parser: configParserParse: Failed to parse the config file %s",
                 parser->filename);
        if (parser->status == VX_PARSE_OK) {
            // The reader's own error (its line says why), or a file without a Config.
            configParserNote(parser, VX_NOTE_ERROR, lineOf(parser), "%s", message);
        } else {
            VX_ERROR("%s", message);
        }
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
    reqMetricsLoadArm(parser->loadLibraries != 0 ? configGetReqMetrics(parser->config) : nullptr);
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
    destroyServers(parser->leftOut);
    listDestroy(parser->leftOut);
    for (int i = 0; i < parser->diagnosticCount; ++i) {
        free(parser->diagnostics[i].text);
    }
    free(parser->diagnostics);
    free(parser->lines);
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
        // Never gone on from: the elements past it would have no place to be tracked.
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleStartElement: Elements nested deeper than %d at "
                         "line %d",
                         MAX_DEPTH, lineOf(p));
        return fail(p, VX_PARSE_INVALID);
    }
    if (p->failedDepth != 0) {
        p->open[p->depth++] = nullptr; // inside an element left out: nothing of it is read
        return 1;
    }
    const Element *element = elementNamed(name);
    if (element == nullptr) {
        configParserNote(p, VX_NOTE_LENIENT, lineOf(p),
                         "vx_config_parser: handleStartElement: Unknown element %s at line %d of "
                         "%s is ignored",
                         name, lineOf(p), fileOf(p));
        p->open[p->depth++] = nullptr;
        return 1;
    }
    const Slots before = slotsOf(p);
    int started = 0;
    p->element = name;
    if (element != CONFIG_ELEMENT && p->config == nullptr) {
        started = parentMissing(p, name, "Config");
    } else if (p->configEnded != 0) {
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleStartElement: %s after the end of Config at "
                         "line %d",
                         name, lineOf(p));
        started = fail(p, VX_PARSE_INVALID);
    } else {
        started = element->start(p, attributes);
    }
    p->element = nullptr;
    if (started == 0) {
        if (!goesOn(p)) {
            return 0;
        }
        discardStarted(p, before);
        p->open[p->depth++] = nullptr;
        p->failedDepth = p->depth;
        return 1;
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
        configParserNote(p, VX_NOTE_ERROR, lineOf(p),
                         "vx_config_parser: handleEndElement: current config is NULL");
        return fail(p, VX_PARSE_INVALID);
    }
    if (p->depth <= 0) {
        return 1; // the reader only ends elements that it started
    }
    const Element *element = p->open[--p->depth];
    if (p->failedDepth != 0) {
        if (p->depth < p->failedDepth) {
            p->failedDepth = 0; // the end of the element left out
        }
        return 1;
    }
    if (element == nullptr || element->end == nullptr) {
        return 1;
    }
    int ended = element->end(p);
    return ended == 0 && goesOn(p) ? 1 : ended;
}
