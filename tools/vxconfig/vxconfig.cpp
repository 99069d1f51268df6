// vxconfig: answers two questions about a configuration file before it is deployed.
//
//   vxconfig check FILE          parses FILE exactly as the module does and prints every error
//                                and warning as FILE:LINE: message (going on past the first
//                                error), then a summary (groups, servers with their
//                                transports, routes) of a file the module would load.
//   vxconfig route FILE URL      which route, virtual host, URI pattern and server group would
//                                claim a request for URL, with the scores that decided it, or
//                                why no route claims it.
//   vxconfig cacheid --rules TEXT --url URL [...]
//                                the cache ID the ESI processor gives a fragment with that
//                                Surrogate-Control "cacheid" rules text for a request (method,
//                                scheme, URL, cookies, headers), the rule that produced it and
//                                what each element contributed, or why no rule gives one.
//
// Safe on a production host: it writes no file, the file's own log included, unless --log
// asks for one. The exit statuses are explained by usage().
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

#include "esiCallBacks.h"
#include "esiRequest.h"
#include "esiRules.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "lib_pattern.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_config_parser.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_property.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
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

namespace
{

// Reads a configuration file, or a cache ID rules text, with the code the server itself uses, and
// explains the outcome in text and in the exit status. main turns the command line into options,
// installs a log whose lines go to captureLine, and then runs one of check, route or cacheId. The
// first two go through parse, which prints the diagnostics and the verdict, and work on the
// resulting Config while its Parsed object lives. cacheId works on a request assembled from the
// options and served through callbacks. File-level variables carry state between these steps, so
// the program handles one command per run.
constexpr int WARN_LEVEL = static_cast<int>(LOG_WARN);

// Exit statuses.
constexpr int EXIT_VALID = 0;    // check: loads as written; route: claimed
// Also returned by cacheid when the rules are valid but none of them gives an ID.
constexpr int EXIT_INVALID = 1;  // check: refused; route: not claimed
// Also returned by cacheid for an invalid rules text, and when memory for its request runs out.
constexpr int EXIT_USAGE = 2;    // usage error, or (route) a file the module refuses
// Kept apart from EXIT_INVALID so that a deployment script can tell a file that loads with a part
// missing from one that is refused.
constexpr int EXIT_DEGRADED = 3; // check: loads, but a part of it cannot work

// A line another unit logged while the file was read: told under the diagnostic it led to
// (the parser's diagnostic for a problem follows the details other units log about it).
struct LogLine {
    int level;
    std::string text;
    // Equals the number of diagnostics recorded when the line was logged, which is the index the
    // next diagnostic will get. Two lines logged before the first diagnostic both carry 0 and are
    // shown under diagnostic 0.
    int diagnostic; // the index of the diagnostic it belongs to
};

// Filled by captureLine in the order of logging, so the diagnostic indexes never decrease during a
// parse. printDiagnostics relies on that to walk the list once.
std::vector<LogLine> captured;
FILE *logFile = nullptr;
// Limits just the copy written to --log. The report takes errors and warnings whatever this says.
int logFileLevel = WARN_LEVEL;
// Set by parse around its work, because the log callback has no argument through which the parser
// could be passed.
const ConfigParser *reading = nullptr; // the parse running, whose diagnostics the lines join
// The count at the previous log line. parse sets it back to 0 before it starts, otherwise the
// comparison in captureLine would begin from a stale number.
int diagnosticsSeen = 0;

// Every line the core writes comes here: kept for the report, and copied to --log. A
// parser's diagnostic is logged as soon as it is recorded, so a line that comes with a new
// diagnostic is that diagnostic's own, reported from the parser's list.
__attribute__((format(printf, 2, 0))) void captureLine(int level, const char *format, va_list args)
{
    // Lines longer than 8191 characters are cut; vsnprintf still terminates them.
    char line[8192];
    vsnprintf(line, sizeof line, format, args);
    const int diagnostics = configParserGetDiagnosticCount(reading);
    // The count grows between two log lines exactly when a diagnostic was recorded, and the line
    // that follows is the diagnostic's own. With 0 seen and a count of 1, the line is own and is
    // not captured, or it would be printed twice.
    const bool own = diagnostics > diagnosticsSeen;
    diagnosticsSeen = diagnostics;
    // A smaller number is a more serious level, so this keeps errors and warnings and drops
    // details and traces from the report.
    if (level <= WARN_LEVEL && !own) {
        captured.push_back({level, line, diagnostics});
    }
    if (logFile != nullptr && level <= logFileLevel) {
        fprintf(logFile, "%s: %s\n", getLevelString(level), line);
    }
}

// The stream is a parameter because help that was asked for goes to standard output and a usage
// error to standard error. The tests search for several of these lines literally, the exit status
// texts among them.
void printUsage(FILE *to)
{
    fprintf(to,
            "usage: vxconfig check FILE [--strict] [--log PATH] [--level LEVEL]\n"
            "       vxconfig route FILE URL [--port N] [--strict] [--log PATH] [--level LEVEL]\n"
            "       vxconfig cacheid --rules TEXT --url URL [--method M] [--scheme S]\n"
            "                [--cookie NAME=VALUE]... [--header 'NAME: VALUE']... [--host H]\n"
            "                [--full]\n"
            "  check    read FILE as the module does; print every error and warning as\n"
            "           FILE:LINE: error|warning: message, then a summary of what it configures\n"
            "  route    which route and server group would claim a request for URL, and why\n"
            "  URL      [http[s]://]host[:port][/path]; the port defaults by scheme (80, 443)\n"
            "  --port   the port the request arrives on, when it differs from the URL's\n"
            "  --strict what the module would read leniently is an error: unknown elements and\n"
            "           attributes, and values it would coerce (Port=\"90x1\" taken as 90)\n"
            "  --log    append the parser's log lines to PATH (nothing is written otherwise)\n"
            "  --level  of those lines: error, warn, stats, detail, debug, trace (warn)\n"
            "  cacheid  the ESI cache ID the rules text (a Surrogate-Control cacheid value)\n"
            "           gives the request, which rule produced it and what each element\n"
            "           added, or why no rule gives one\n"
            "  --url    path and query of the request (/shop/item?id=7); --method (GET) and\n"
            "           --scheme (http) as the browser sent them; --cookie and --header may be\n"
            "           repeated; --host the Host header, put in front of URL rule IDs with\n"
            "           --full (the property esiCacheidFull)\n"
            "exit status:\n"
            "  0  check: the module loads the file as written (warnings may be printed)\n"
            "     route: a route claims the request\n"
            "     cacheid: a rule gives a cache ID\n"
            "  1  check: the module refuses the file and routes nothing (errors printed)\n"
            "     route: no route claims the request\n"
            "     cacheid: no rule gives a cache ID (the fragment is not cached)\n"
            "  2  a usage error; route: the module refuses the file\n"
            "     cacheid: the rules text is invalid (the ESI processor refuses it)\n"
            "  3  check: the module loads the file, but a part of it cannot work (errors\n"
            "     printed: a server left out, a server group without a usable server)\n");
}

int usage()
{
    printUsage(stderr);
    return EXIT_USAGE;
}

// Returns the level number of a word, compared without regard to case, or -1 for an unknown one.
int levelOf(const char *word)
{
    // The index in this table is the level number, so the order must follow the numbering of the
    // log levels.
    static constexpr const char *words[] = {"plugin", "error", "warn", "stats",
                                            "detail", "debug", "trace"};
    // Starts at 1, so "plugin" holds place 0 in the numbering but is not accepted from the command
    // line.
    for (int i = 1; i < 7; ++i) {
        if (strcasecmp(word, words[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// The two functions are the first and next pair of one list, and T is deduced from both, so a pair
// of different element types does not compile. The result holds borrowed pointers: the elements
// stay with the configuration and must not be used after its Parsed object has ended. An empty
// list gives an empty vector.
template <typename T>
std::vector<T *> inFileOrder(T *(*first)(const Config *, ListElement **),
                             T *(*next)(const Config *, ListElement **), const Config *config)
{
    std::vector<T *> items;
    ListElement *cursor = nullptr;
    for (T *item = first(config, &cursor); item != nullptr; item = next(config, &cursor)) {
        items.insert(items.begin(), item); // the lists are newest first
    }
    return items;
}

// Constructing a string from a null pointer, or printing one with %s, is undefined, so optional
// names pass through here first. Where callers use c_str() on the result, the temporary lives
// until the end of the printf statement.
std::string orNone(const char *text)
{
    return text != nullptr ? text : "(none)";
}

// Shows what a virtual host matches, with "*" for a missing host name and for port -1, which both
// stand for no restriction. No host name with port 8080 gives "*:8080".
std::string vhostText(const Vhost *vhost)
{
    std::string host = vhostGetHostname(vhost) != nullptr ? vhostGetHostname(vhost) : "*";
    if (host.find(':') != std::string::npos) {
        // A colon in the host means an IPv6 address. Without brackets "::1" and port 80 would read
        // "::1:80", where the port can't be told from the address.
        host = "[" + host + "]";
    }
    int port = vhostGetPort(vhost);
    return host + ":" + (port == -1 ? std::string("*") : std::to_string(port));
}

// The role is the label in front of the name, so that ordinary servers and the cluster address
// share this output.
void printServer(const char *role, Server *server)
{
    printf("    %s %s", role, orNone(serverGetName(server)).c_str());
    // Counts plain and TLS transports together: a server is marked when both lists are empty, for
    // example when its single HTTPS transport was left out during the parse.
    if (serverGetTransportCount(server) + serverGetSSLTransportCount(server) == 0) {
        printf(", no usable transport");
    }
    if (serverGetCloneID(server) != nullptr) {
        printf(", clone ID %s", serverGetCloneID(server));
    }
    printf(", weight %d", serverGetWLBMaxWt(server));
    // A limit of 0 or less is not shown, which leaves the line short for servers without one.
    if (serverGetMaxConnectionsCount(server) > 0) {
        printf(", at most %d connections", serverGetMaxConnectionsCount(server));
    }
    printf("\n");
    ListElement *cursor = nullptr;
    for (Transport *t = serverGetFirstTransport(server, &cursor); t != nullptr;
         t = serverGetNextTransport(server, &cursor)) {
        printf("      transport http://%s:%d\n", orNone(transportGetHostname(t)).c_str(),
               transportGetPort(t));
    }
    for (Transport *t = serverGetFirstSSLTransport(server, &cursor); t != nullptr;
         t = serverGetNextSSLTransport(server, &cursor)) {
        printf("      transport https://%s:%d\n", orNone(transportGetHostname(t)).c_str(),
               transportGetPort(t));
    }
}

// Joins the names in the order of the list, without the reversal that inFileOrder applies. The
// function pair selects the primary or the backup list of the same group.
std::string serverNames(Server *(*first)(ServerGroup *, ListElement **),
                        Server *(*next)(ServerGroup *, ListElement **), ServerGroup *group)
{
    std::string names;
    ListElement *cursor = nullptr;
    for (Server *s = first(group, &cursor); s != nullptr; s = next(group, &cursor)) {
        names += (names.empty() ? "" : ", ") + orNone(serverGetName(s));
    }
    return names;
}

// Writes to standard output for a configuration that loaded. fileLog is the log the file asks for,
// or null when there is none; its name and level are reported and nothing is opened.
void printSummary(Config *config, Log *fileLog)
{
    if (fileLog != nullptr) {
        printf("log: %s at level %s (not opened by vxconfig)\n",
               orNone(logGetFilename(fileLog)).c_str(), getLevelString(fileLog->level));
    }
    int refresh = configGetRefreshInterval(config);
    if (refresh < 0) {
        printf("refresh: never\n");
    } else {
        printf("refresh: every %d s\n", refresh);
    }

    printf("virtual host groups:\n");
    for (VhostGroup *group :
         inFileOrder(configGetFirstVhostGroup, configGetNextVhostGroup, config)) {
        std::string hosts;
        std::vector<Vhost *> vhosts;
        ListElement *cursor = nullptr;
        for (Vhost *v = vhostGroupGetFirstVhost(group, &cursor); v != nullptr;
             v = vhostGroupGetNextVhost(group, &cursor)) {
            // Inserting at the front turns the newest-first list back into the order of the file.
            // The URIs further down are printed in the order their list has.
            vhosts.insert(vhosts.begin(), v);
        }
        for (Vhost *v : vhosts) {
            hosts += (hosts.empty() ? "" : ", ") + vhostText(v);
        }
        printf("  %s: %s\n", orNone(vhostGroupGetName(group)).c_str(), hosts.c_str());
    }

    printf("uri groups:\n");
    for (UriGroup *group : inFileOrder(configGetFirstUriGroup, configGetNextUriGroup, config)) {
        std::string uris;
        ListElement *cursor = nullptr;
        for (Uri *u = uriGroupGetFirstUri(group, &cursor); u != nullptr;
             u = uriGroupGetNextUri(group, &cursor)) {
            uris += (uris.empty() ? "" : ", ") + orNone(uriGetName(u));
        }
        printf("  %s: %s\n", orNone(uriGroupGetName(group)).c_str(), uris.c_str());
    }

    printf("server groups:\n");
    for (ServerGroup *group :
         inFileOrder(configGetFirstServerGroup, configGetNextServerGroup, config)) {
        printf("  %s: %s, retry interval %d s%s\n", orNone(serverGroupGetName(group)).c_str(),
               getLoadSchemeString(serverGroupGetLoadBalance(group)),
               serverGroupGetRetryInterval(group),
               serverGroupGetUnusable(group) != 0 ? "; unusable: no server can be used" : "");
        std::vector<Server *> servers;
        ListElement *cursor = nullptr;
        for (Server *s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
             s = serverGroupGetNextServer(group, &cursor)) {
            servers.insert(servers.begin(), s);
        }
        for (Server *s : servers) {
            printServer("server", s);
        }
        // The cluster address is held outside the server list, so the loop above does not print
        // it.
        if (Server *cluster = serverGroupGetClusterAddrServer(group); cluster != nullptr) {
            printServer("cluster address", cluster);
        }
        // Asks for the list itself first: a group that declares no primary servers gets no line at
        // all, rather than one with nothing after the colon.
        if (serverGroupGetPrimaryServerList(group) != nullptr) {
            printf("    primary: %s\n", serverNames(serverGroupGetFirstPrimaryServer,
                                                    serverGroupGetNextPrimaryServer, group)
                                                .c_str());
        }
        if (serverGroupGetBackupServerList(group) != nullptr) {
            printf("    backup: %s\n", serverNames(serverGroupGetFirstBackupServer,
                                                   serverGroupGetNextBackupServer, group)
                                               .c_str());
        }
    }

    printf("routes:\n");
    for (Route *route : inFileOrder(configGetFirstRoute, configGetNextRoute, config)) {
        // A route without a host or URI group is not restricted by it, hence "(any)". A missing
        // server group leaves nowhere to send the request, hence "(none)".
        printf("  VirtualHostGroup %s, UriGroup %s -> ServerGroup %s\n",
               routeGetVhostGroupName(route) != nullptr ? routeGetVhostGroupName(route) : "(any)",
               routeGetUriGroupName(route) != nullptr ? routeGetUriGroupName(route) : "(any)",
               orNone(routeGetServerGroupName(route)).c_str());
    }

    std::string properties;
    for (Property *p : inFileOrder(configGetFirstProperty, configGetNextProperty, config)) {
        properties += (properties.empty() ? "" : ", ") + orNone(propertyGetName(p));
    }
    if (!properties.empty()) {
        printf("properties: %s\n", properties.c_str()); // names only: a value may be a secret
    }
    // The module uses the last WLMLibrary of the file: the head of the list.
    ListElement *propertyCursor = nullptr;
    for (Property *p = configGetFirstProperty(config, &propertyCursor); p != nullptr;
         p = configGetNextProperty(config, &propertyCursor)) {
        // The name is compared without regard to case, so "wlmlibrary" counts as well.
        if (propertyGetName(p) != nullptr && strcasecmp(propertyGetName(p), "WLMLibrary") == 0) {
            printf("custom WLM library: %s (not loaded by vxconfig)\n",
                   orNone(propertyGetValue(p)).c_str());
            // Stopping at the first hit is what selects the last one in the file. Going on would
            // also print entries that the module does not use.
            break;
        }
    }
    if (TproxyGroup *proxies = configGetTproxyGroup(config); proxies != nullptr) {
        std::string names;
        ListElement *cursor = nullptr;
        for (Tproxy *t = tproxyGroupGetFirstTproxy(proxies, &cursor); t != nullptr;
             t = tproxyGroupGetNextTproxy(proxies, &cursor)) {
            names += (names.empty() ? "" : ", ") + orNone(tproxyGetHostname(t));
        }
        // A group that exists but holds no proxy is reported as "(none)"; without a group the line
        // is left out.
        printf("trusted proxies: %s\n", names.empty() ? "(none)" : names.c_str());
    }
}

// The message of a parser's line without its "unit: function: " prefix, and without the
// place the FILE:LINE before it gives, fit for a terminal.
std::string messageOf(const char *text, const char *path, int line)
{
    // The text is a view until the prefixes are gone and is copied before anything is erased from
    // it.
    std::string_view message(text);
    // At most two parts are removed, the unit and the function. A message that itself begins with
    // a word and a colon keeps that word when both prefixes were there.
    for (int part = 0; part < 2; ++part) {
        size_t colon = message.find(": ");
        // A prefix is a single word. In "LoadBalanceWeight must be a positive integer: -2" the
        // text before the colon has blanks, so it belongs to the message and the loop ends.
        if (colon == std::string_view::npos ||
            message.substr(0, colon).find(' ') != std::string_view::npos) {
            break;
        }
        message.remove_prefix(colon + 2);
    }
    std::string shown(message);
    if (line > 0) {
        const std::string at = " at line " + std::to_string(line);
        for (const std::string &place :
             {at + " of " + path, at, " (line " + std::to_string(line) + ")"}) {
            if (size_t found = shown.find(place); found != std::string::npos) {
                shown.erase(found, place.size());
                break;
            }
        }
    }
    char escaped[8192];
    // The return type is std::string, so the text is copied before the local buffer goes out of
    // scope.
    return logEscape(escaped, sizeof escaped, shown.c_str());
}

// Everything but LOG_ERROR is called a warning, since the report knows just these two kinds.
const char *kindOf(int level)
{
    return level == static_cast<int>(LOG_ERROR) ? "error" : "warning";
}

// Every diagnostic as FILE:LINE: kind: message on standard error, each followed by what other
// units logged about it just before; lines after the last diagnostic close the list.
void printDiagnostics(const char *path, const ConfigParser *parser)
{
    // Gathers a diagnostic with its details, so that sorting moves them together.
    struct Shown {
        int level;
        int line;
        std::string text;
        std::vector<std::string> details;
    };
    std::vector<Shown> shown;
    // The position in captured. It runs on across both loops below, so a line shown as a detail is
    // not shown again at the end.
    size_t next = 0;
    for (int i = 0; i < configParserGetDiagnosticCount(parser); ++i) {
        Shown d{};
        const char *text = configParserGetDiagnostic(parser, i, &d.level, &d.line);
        d.text = messageOf(text, path, d.line);
        // Details are attached before the sort, because their index counts diagnostics in the
        // order of recording. With indexes 0, 0 and 2, diagnostic 0 takes the first two lines,
        // diagnostic 1 none and diagnostic 2 the third.
        for (; next < captured.size() && captured[next].diagnostic <= i; ++next) {
            d.details.push_back(captured[next].text);
        }
        shown.push_back(std::move(d));
    }
    // In the order of the file: the links between elements are resolved at its end.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const Shown &a, const Shown &b) { return a.line < b.line; });
    for (const Shown &d : shown) {
        // A line of 0 means that no place in the file is known. Such messages were sorted to the
        // front and are printed without a number.
        if (d.line > 0) {
            fprintf(stderr, "%s:%d: %s: %s\n", path, d.line, kindOf(d.level), d.text.c_str());
        } else {
            fprintf(stderr, "%s: %s: %s\n", path, kindOf(d.level), d.text.c_str());
        }
        for (const std::string &detail : d.details) {
            fprintf(stderr, "    %s\n", detail.c_str());
        }
    }
    // What is left was logged after the last diagnostic, or without any diagnostic, and so belongs
    // to none of them.
    for (; next < captured.size(); ++next) {
        // The parser's closing line of a refused file: the verdict below says it.
        if (captured[next].text.starts_with(
                    "vx_config_parser: configParserParse: Failed to parse")) {
            continue;
        }
        fprintf(stderr, "%s: %s: %s\n", path, kindOf(captured[next].level),
                captured[next].text.c_str());
    }
}

// Adds an "s" unless the number is exactly 1: "0 errors", "1 warning", "4 errors".
std::string counted(int n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The parse the module runs, without its log file and without console copies, going on past
// the first error.
struct Parsed {
    ConfigParser *parser = nullptr;
    // Stays null until parse has succeeded. It is obtained from the parser and is not released
    // separately here.
    Config *config = nullptr;
    // Runs on every way out of check and route, early returns included. Pass a Parsed by
    // reference: a copy would destroy the same parser a second time.
    ~Parsed()
    {
        configParserDestroy(parser, 1);
    }
};

// Set by main from --strict. It must have its final value before parse runs, which holds because
// main reads the whole command line first.
bool strictReading = false;

// Prints the diagnostics and the verdict itself, so a caller that gets false needs only to choose
// its exit status. The verdict on a refused file goes to standard error, that on a loaded one to
// standard output.
bool parse(const char *path, Parsed &parsed)
{
    parsed.parser = configParserCreate(path);
    if (parsed.parser == nullptr) {
        fprintf(stderr, "vxconfig: out of memory\n");
        return false;
    }
    // These settings must precede configParserParse. They keep the parser from opening the file's
    // log and from printing lines that the report shows anyway.
    configParserSetUseFileLog(parsed.parser, 0);
    configParserSetConsoleEcho(parsed.parser, 0);
    configParserSetLoadLibraries(parsed.parser, 0); // a check runs no code of the file's
    configParserSetCollectErrors(parsed.parser, 1);
    configParserSetStrict(parsed.parser, strictReading ? 1 : 0);
    // From here captureLine can relate log lines to this parser's diagnostics. The pointer is
    // cleared again after printing, before the caller can destroy the parser.
    reading = parsed.parser;
    diagnosticsSeen = 0;
    // True means that the file loads, not that it is free of errors: the error count is examined
    // separately below.
    const bool ok = configParserParse(parsed.parser) != 0;
    printDiagnostics(path, parsed.parser);
    reading = nullptr;
    const int errors = configParserGetErrorCount(parsed.parser);
    const int warnings = configParserGetWarningCount(parsed.parser);
    if (!ok) {
        const int status = configParserGetStatus(parsed.parser);
        // The file is opened once more merely to learn from errno why it cannot be read, for
        // example "No such file or directory". When it opens, the reason lies in the content and
        // nothing is added.
        if (FILE *file = fopen(path, "r"); file != nullptr) {
            fclose(file);
        } else {
            fprintf(stderr, "%s: error: cannot be read: %s\n", path, strerror(errno));
        }
        fprintf(stderr, "%s: invalid (status %d: %s): %s, %s; the module refuses it\n", path,
                status,
                status == VX_PARSE_NO_RESOURCE ? "the file cannot be read, or memory is short"
                                               : "the configuration is invalid",
                counted(errors, "error").c_str(), counted(warnings, "warning").c_str());
        return false;
    }
    parsed.config = configParserGetConfig(parsed.parser);
    // Errors in a file that nevertheless loads mean that parts were left out. They take precedence
    // over warnings, of which the count is printed alongside.
    if (errors > 0) {
        printf("%s: loads, but a part of it cannot work: %s, %s\n", path,
               counted(errors, "error").c_str(), counted(warnings, "warning").c_str());
    } else if (warnings > 0) {
        printf("%s: valid, %s\n", path, counted(warnings, "warning").c_str());
    } else {
        printf("%s: valid\n", path);
    }
    return true;
}

// Maps the outcome to an exit status: 1 when refused, 3 when loaded with errors, 0 otherwise.
// Warnings alone do not change the 0.
int check(const char *path)
{
    Parsed parsed;
    if (!parse(path, parsed)) {
        return EXIT_INVALID;
    }
    printSummary(parsed.config, configParserGetLog(parsed.parser));
    return configParserGetErrorCount(parsed.parser) > 0 ? EXIT_DEGRADED : EXIT_VALID;
}

// ---- route ----

std::string percentDecoded(std::string_view text)
{
    // Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. "%73hop"
    // becomes "shop", 0x73 being the letter s.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hexadecimal digits must be present. A '%' at the end of the text, or one followed
        // by other characters, is copied as it stands. The casts are needed because isxdigit is
        // undefined for negative char values.
        if (text[i] == '%' && i + 2 < text.size() &&
            isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
            isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            char hex[3] = {text[i + 1], text[i + 2], '\0'};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            // Skips the two digits; the loop's own step passes the last of the three characters.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The best match found so far within one group, with the text to show for it. A score of 0 is how
// the caller recognises that nothing matched.
struct Candidate {
    std::string text;
    int score = 0;
    int exact = 0;
};

// The virtual host of `group` that wins for host:port, by the rules of varnexVhostMatch.
Candidate bestVhost(const VhostGroup *group, const char *host, int port)
{
    Candidate best;
    ListElement *cursor = nullptr;
    for (const Vhost *v = vhostGroupGetFirstVhost(group, &cursor); v != nullptr;
         v = vhostGroupGetNextVhost(group, &cursor)) {
        // Port -1 and a missing host name match everything, so an entry is rejected just for a
        // restriction that it really sets.
        bool portMatches = vhostGetPort(v) == -1 || vhostGetPort(v) == port;
        bool hostMatches = vhostGetHostname(v) == nullptr ||
                           patternCaseMatch(vhostGetPattern(v), host) != nullptr;
        if (!portMatches || !hostMatches) {
            continue;
        }
        int score = vhostGetScore(v);
        int exact = vhostGetExactMatch(v);
        // The score decides and the exact count breaks a tie. Both comparisons are strict, so of
        // two equal entries the one that comes first in the list stays.
        if (score > best.score || (score == best.score && exact > best.exact)) {
            best = {vhostText(v), score, exact};
        }
    }
    return best;
}

// The URI of `group` that wins for `uri`, by the rules of varnexUriMatch.
Candidate bestUri(const UriGroup *group, const std::string &uri)
{
    Candidate best;
    std::string_view path(uri);
    // Path parameters do not take part in the match: "/a;jsessionid=X" is matched as "/a". Without
    // a ';' the whole path is kept.
    path = path.substr(0, path.find(';'));
    ListElement *cursor = nullptr;
    for (const Uri *u = uriGroupGetFirstUri(group, &cursor); u != nullptr;
         u = uriGroupGetNextUri(group, &cursor)) {
        int score = uriGetScore(u);
        if (score > 0 && uri.size() < static_cast<size_t>(score)) {
            break;
        }
        if (!patternMatchesText(uriGetPattern(u), path, false)) {
            continue;
        }
        int exact = uriGetExactMatch(u);
        if (score > best.score || (score == best.score && exact > best.exact)) {
            best = {orNone(uriGetName(u)), score, exact};
        }
    }
    return best;
}

// Splits the URL, loads the file, explains each route's score and then asks the module's own
// lookup for the decision. Returns 0 when a route claims the request, 1 when none does or the
// route that claims it fails, and 2 for an unreadable host or a refused file.
int route(const char *path, const char *url, int listenPort)
{
    std::string_view rest(url);
    std::string scheme = "http";
    if (size_t at = rest.find("://"); at != std::string_view::npos) {
        scheme = std::string(rest.substr(0, at));
        rest.remove_prefix(at + 3);
    }
    // The host ends at the first '/', '?' or '#'. "localhost:8080?x=1" thus has the host part
    // "localhost:8080", and the rest becomes "/?x=1" below.
    size_t slash = rest.find_first_of("/?#");
    std::string hostPart(rest.substr(0, slash));
    std::string target(slash == std::string_view::npos ? "/" : std::string(rest.substr(slash)));
    if (target[0] != '/') {
        target = "/" + target;
    }
    // The fragment goes before the query is looked for. In "/a#b?c" the '?' belongs to the
    // fragment, and the other order would report a query "c".
    target = target.substr(0, target.find('#'));
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
        query = target.substr(q + 1);
        target.resize(q);
    }
    char host[256];
    int port = 0;
    // A URL that begins with its path has no host to match and is refused here, before the file is
    // read. Without a port in the URL the default is 443 for https and 80 for other schemes.
    if (hostPart.empty() ||
        parseHostHeader(hostPart.c_str(), scheme.c_str(), host, sizeof host, &port, "localhost",
                        scheme == "https" ? 443 : 80) == 0) {
        fprintf(stderr, "vxconfig: cannot read the host of %s\n", url);
        return 2;
    }

    Parsed parsed;
    if (!parse(path, parsed)) {
        return EXIT_USAGE;
    }
    Config *config = parsed.config;
    // Only the path is decoded, and after the query was split off, so an encoded %3F stays part of
    // the path. target keeps the encoded form, since the request carries both.
    std::string uri = percentDecoded(target);

    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = host;
    info.hostHeaderPort = port;
    info.port = listenPort > 0 ? listenPort : port;
    info.method = "GET";
    info.uri = uri.c_str();
    info.encodedUri = target.c_str();
    // The info is given pointers into host, uri, target and query, so these locals must stay
    // unchanged until the lookup below has finished. An empty query is passed as null, the same as
    // no query.
    info.queryString = query.empty() ? nullptr : query.c_str();
    info.requestTime = time(nullptr);
    // The core decides, from the request and the configuration, which of the two ports the virtual
    // hosts are compared with. The explanation uses its answer, so that both follow the same rule.
    int matchPort = varnexPortNumberForMatching(&info, config);
    printf("request: host %s, port %d, path %s", host, port, uri.c_str());
    if (info.port != port) {
        printf(", arriving on port %d", info.port);
    }
    printf("; virtual hosts are matched on port %d\n", matchPort);

    std::vector<Route *> routes = inFileOrder(configGetFirstRoute, configGetNextRoute, config);
    const Route *winner = nullptr;
    // Counted from 1 in the order of the file, like the numbers in the "route N" lines.
    int winnerIndex = 0;
    int highScore = 0;
    int highExact = 0;
    // The module walks the routes newest first: among equal scores the last in the file wins.
    for (int i = static_cast<int>(routes.size()); i >= 1; --i) {
        const Route *r = routes[i - 1];
        // Both matchers work on the same two variables and their contributions add up, so these
        // must start at 0 for each route. Host score 1 and URI score 6 give the 7 that is
        // compared.
        int score = 0;
        int exact = 0;
        if (varnexVhostMatch(routeGetVhostGroup(r), host, matchPort, &score, &exact) == 0 ||
            varnexUriMatch(routeGetUriGroup(r), uri.c_str(), &score, &exact, nullptr, nullptr) ==
                    0) {
            continue;
        }
        // A later candidate must be strictly better, which lets the route nearest the end of the
        // file win a tie. As the best values start at 0, a route that scores 0, exact 0 does not
        // become the winner.
        if (score > highScore || (score == highScore && exact > highExact)) {
            highScore = score;
            highExact = exact;
            winner = r;
            winnerIndex = i;
        }
    }
    // A second pass, in the order of the file, that explains the scores. It finds the winning host
    // and URI of each route by itself and has no influence on which route wins.
    for (size_t i = 0; i < routes.size(); ++i) {
        const Route *r = routes[i];
        printf("route %zu: VirtualHostGroup %s, UriGroup %s -> ServerGroup %s\n", i + 1,
               routeGetVhostGroupName(r) != nullptr ? routeGetVhostGroupName(r) : "(any)",
               routeGetUriGroupName(r) != nullptr ? routeGetUriGroupName(r) : "(any)",
               orNone(routeGetServerGroupName(r)).c_str());
        int total = 0;
        int totalExact = 0;
        bool matches = true;
        // A route without a group skips the search: it matches with score 0, in contrast to a
        // group in which nothing matches.
        if (const VhostGroup *group = routeGetVhostGroup(r); group != nullptr) {
            Candidate v = bestVhost(group, host, matchPort);
            if (v.score == 0) {
                printf("  no virtual host matches %s:%d\n", host, matchPort);
                matches = false;
            } else {
                printf("  virtual host %s: score %d, exact %d\n", v.text.c_str(), v.score, v.exact);
                total += v.score;
                totalExact += v.exact;
            }
        } else {
            printf("  any virtual host: score 0\n");
        }
        if (const UriGroup *group = routeGetUriGroup(r); group != nullptr) {
            Candidate u = bestUri(group, uri);
            if (u.score == 0) {
                printf("  no uri matches %s\n", uri.c_str());
                matches = false;
            } else {
                printf("  uri %s: score %d, exact %d\n", u.text.c_str(), u.score, u.exact);
                total += u.score;
                totalExact += u.exact;
            }
        } else {
            printf("  any uri: score 0\n");
        }
        // The total is left out when a part did not match, because the route is then no candidate
        // whatever the other part scored.
        if (matches) {
            printf("  total: score %d, exact %d%s\n", total, totalExact,
                   total == 0 ? " (a score of 0 claims nothing)" : "");
        }
    }

    Request request;
    requestInit(&request);
    requestSetRequestInfo(&request, &info);
    requestSetConfig(&request, config);
    // The lines from the parse have already been printed. Emptying the list leaves just those of
    // the lookup for the loop below.
    captured.clear();
    int rc = varnexFindServerGroup(&request);
    for (const LogLine &line : captured) {
        fprintf(stderr, "%s: %s\n", getLevelString(line.level), line.text.c_str());
    }
    // The scores found a winner, yet the lookup reports no route: it refused the path itself. This
    // has to be tested before the general case below, which would otherwise hide the reason.
    if (rc == VX_NO_ROUTE && winner != nullptr) {
        printf("not claimed: the path has a \".\" or \"..\" segment\n");
        return 1;
    }
    if (rc == VX_NO_ROUTE || winner == nullptr) {
        printf("not claimed: no route matches with a score above 0\n");
        return 1;
    }
    if (rc != VX_OK) {
        printf("claimed by route %d, but it fails: the route has no server group (result %d)\n",
               winnerIndex, rc);
        return 1;
    }
    // The group and the affinity names come from the module's lookup, the route number and the
    // scores from the loop above.
    printf("claimed by route %d -> server group %s (score %d, exact %d); affinity cookie %s, "
           "URL identifier %s\n",
           winnerIndex, orNone(serverGroupGetName(requestGetServerGroup(&request))).c_str(),
           highScore, highExact, orNone(requestGetAffinityCookie(&request)).c_str(),
           orNone(requestGetAffinityURL(&request)).c_str());
    return 0;
}

// ---- cacheid ----

// The request as the ESI processor reads it, through a callback table of the tool's own.
struct CacheIdRequest {
    std::string method = "GET";
    std::string scheme = "http";
    // Path and query together, as in "/shop/item?id=7".
    std::string url;
    std::vector<std::pair<std::string, std::string>> cookies; // the first of a name counts
    std::vector<std::pair<std::string, std::string>> headers; // names ignore case
};

// Filled by main while it reads the options and read through the callbacks afterwards. It must not
// change while the ESI code may hold pointers into its strings.
CacheIdRequest cacheIdRequest;
// Collects what the ESI code logs as errors. When no ID results, an entry here tells invalid rules
// from valid ones that did not apply.
std::vector<std::string> esiErrors;

// The untyped pointer is the one given to esiRequestCreate, which must be a CacheIdRequest for the
// cast to be valid.
CacheIdRequest *toolRequest(void *request)
{
    return static_cast<CacheIdRequest *>(request);
}

__attribute__((format(printf, 1, 0))) void esiErrorLine(const char *format, va_list args) noexcept
{
    char line[8192];
    vsnprintf(line, sizeof line, format, args);
    esiErrors.emplace_back(line);
}

// Accepts the less serious levels and drops them, so that each log entry of the table has a
// function to call.
__attribute__((format(printf, 1, 0))) void esiOtherLine(const char *, va_list) noexcept
{
}

// The table is built on the first call and is static, so the returned pointer stays valid until
// the program ends. The lambdas capture nothing, which is what allows them to become plain
// function pointers.
const EsiCallBacks *toolCallBacks()
{
    static const EsiCallBacks table = [] {
        // Value initialisation makes every callback that is not assigned below a null pointer
        // instead of an undefined one.
        EsiCallBacks t{};
        t.requestStreamEnd = [](void *) noexcept {};
        t.getRequestMethod = [](void *r) noexcept -> const char * {
            return toolRequest(r)->method.c_str();
        };
        t.getRequestScheme = [](void *r) noexcept -> const char * {
            return toolRequest(r)->scheme.c_str();
        };
        t.getRequestUrl = [](void *r) noexcept -> const char * {
            return toolRequest(r)->url.c_str();
        };
        // No separate query is supplied, because the URL already contains it.
        t.getRequestQuery = [](void *) noexcept -> const char * { return nullptr; };
        // Header names ignore case, and the first of a name is returned. The pointer refers to the
        // stored string; null means absent.
        t.getRequestHeader = [](void *r, const char *name) noexcept -> const char * {
            for (const auto &[n, v] : toolRequest(r)->headers) {
                if (strcasecmp(n.c_str(), name) == 0) {
                    return v.c_str();
                }
            }
            return nullptr;
        };
        // Unlike headers, cookie names are compared exactly. With user=u1 given first and user=u2
        // later, the answer is u1.
        t.getRequestCookie = [](void *r, const char *name) noexcept -> const char * {
            for (const auto &[n, v] : toolRequest(r)->cookies) {
                if (n == name) {
                    return v.c_str();
                }
            }
            return nullptr;
        };
        t.err = esiErrorLine;
        t.warn = t.stats = t.detail = t.debug = t.trace = esiOtherLine;
        return t;
    }();
    return &table;
}

std::string escapedText(const std::string &text)
{
    char escaped[8192];
    return logEscape(escaped, sizeof escaped, text.c_str());
}

// Receives the explanation line by line; argument is the vector that cacheId passes along. The
// text is copied, so it need not outlive the call.
void explainLine(void *argument, const char *line)
{
    static_cast<std::vector<std::string> *>(argument)->emplace_back(line);
}

// Prints the request, the errors, the steps and the result in that order. Returns 0 with an ID, 1
// when no rule gives one and 2 for invalid rules or lack of memory.
int cacheId(const char *rules, bool full)
{
    if (esiUtilInit("VX-ESI", 10, ESI_LOG_ERROR, toolCallBacks()) != 0) {
        fprintf(stderr, "vxconfig: out of memory\n");
        return EXIT_USAGE;
    }
    // Decides whether URL rule IDs begin with the host, so it has to be set before the rules are
    // evaluated.
    esiCacheidUrlFullInit(full ? 1 : 0);
    EsiRequest *request = esiRequestCreate(&cacheIdRequest);
    if (request == nullptr) {
        fprintf(stderr, "vxconfig: out of memory\n");
        return EXIT_USAGE;
    }
    printf("request: %s %s %s\n", escapedText(cacheIdRequest.method).c_str(),
           escapedText(cacheIdRequest.scheme).c_str(), escapedText(cacheIdRequest.url).c_str());
    for (const auto &[name, value] : cacheIdRequest.cookies) {
        printf("  cookie %s=%s\n", escapedText(name).c_str(), escapedText(value).c_str());
    }
    for (const auto &[name, value] : cacheIdRequest.headers) {
        printf("  header %s: %s\n", escapedText(name).c_str(), escapedText(value).c_str());
    }
    printf("rules: %s\n", escapedText(rules).c_str());
    std::vector<std::string> steps;
    int matched = 0;
    // Returns an ID that this function must free, or null. The steps arrive through explainLine,
    // and matched receives the number of the rule that gave the ID.
    char *id = esiRulesExplainCacheId(request, rules, explainLine, &steps, &matched);
    esiRequestDestroy(request);
    // Standard output may be buffered while standard error is not. Without the flush the errors
    // could appear above the request they refer to when both go to the same place.
    fflush(stdout);
    for (const std::string &error : esiErrors) {
        fprintf(stderr, "rules: error: %s\n", messageOf(error.c_str(), "", 0).c_str());
    }
    for (const std::string &step : steps) {
        printf("%s\n", escapedText(step).c_str());
    }
    if (id != nullptr) {
        printf("cache id: %s\n", escapedText(id).c_str());
        // The rule's own line, "rule N, kind: text", names its text.
        const std::string head = "rule " + std::to_string(matched) + ", ";
        // The comma in the searched text matters: "rule 1, " fits neither "rule 10, ..." nor "rule
        // 1 gives no ID".
        for (const std::string &step : steps) {
            if (step.starts_with(head)) {
                // Cuts at the first ": ", so "rule 1, generic rule: (id [lang],user)" leaves "(id
                // [lang],user)". A line without it is shown whole.
                const size_t colon = step.find(": ");
                printf("produced by rule %d: %s\n", matched,
                       escapedText(colon != std::string::npos ? step.substr(colon + 2) : step)
                               .c_str());
                break;
            }
        }
        free(id);
        return EXIT_VALID;
    }
    // Consulted only when there is no ID, so the two reasons for its absence get different texts
    // and exit statuses.
    if (!esiErrors.empty()) {
        printf("no cache id: the rules text is invalid, so the fragment is not cached\n");
        return EXIT_USAGE;
    }
    printf("no cache id: no rule gives one, so the fragment is not cached\n");
    return EXIT_INVALID;
}

// "NAME=VALUE", or several joined by ";" as in a Cookie header.
void addCookies(std::string_view text)
{
    // Takes one piece off the front per round. "a=1; user=u2" gives "a=1" and then " user=u2",
    // whose leading blank is removed.
    while (!text.empty()) {
        const size_t semicolon = text.find(';');
        std::string_view one = text.substr(0, semicolon);
        text = semicolon == std::string_view::npos ? std::string_view()
                                                   : text.substr(semicolon + 1);
        while (!one.empty() && one.front() == ' ') {
            one.remove_prefix(1);
        }
        // Skips the empty pieces that doubled or trailing semicolons leave.
        if (one.empty()) {
            continue;
        }
        // Splits at the first '=', so "a=b=c" has the value "b=c". A piece without '=' becomes a
        // cookie with an empty value.
        const size_t eq = one.find('=');
        cacheIdRequest.cookies.emplace_back(one.substr(0, eq), eq == std::string_view::npos
                                                                       ? std::string_view()
                                                                       : one.substr(eq + 1));
    }
}

// "NAME: VALUE"; false without the colon.
bool addHeader(std::string_view text)
{
    const size_t colon = text.find(':');
    // A colon in first place would give an empty name and is refused like a missing one.
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view value = text.substr(colon + 1);
    // Removes blanks in front of the value; those at its end are kept.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    cacheIdRequest.headers.emplace_back(text.substr(0, colon), value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<const char *> positional;
    const char *logPath = nullptr;
    int level = WARN_LEVEL;
    int listenPort = 0;
    const char *rules = nullptr;
    bool haveUrl = false;
    bool full = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        // The options that take a value. A new one must be entered here too, because the branches
        // below read argv[++i] without checking that it exists.
        static constexpr std::string_view withValue[] = {
                "--log", "--level",  "--port",   "--rules",  "--method",
                "--url", "--scheme", "--cookie", "--header", "--host"};
        if (std::find(std::begin(withValue), std::end(withValue), arg) != std::end(withValue) &&
            i + 1 >= argc) {
            return usage();
        }
        if (arg == "--rules") {
            rules = argv[++i];
        } else if (arg == "--url") {
            cacheIdRequest.url = argv[++i];
            haveUrl = true;
        } else if (arg == "--method") {
            cacheIdRequest.method = argv[++i];
        } else if (arg == "--scheme") {
            cacheIdRequest.scheme = argv[++i];
        } else if (arg == "--cookie") {
            // Cookies accumulate over repeated options, whereas a repeated --url, --method or
            // --scheme replaces the earlier value.
            addCookies(argv[++i]);
        } else if (arg == "--header") {
            if (!addHeader(argv[++i])) {
                return usage();
            }
        } else if (arg == "--host") {
            // The host is stored as an ordinary header, so a Host given earlier with --header
            // comes first in the list and is the one found.
            cacheIdRequest.headers.emplace_back("Host", argv[++i]);
        } else if (arg == "--full") {
            full = true;
        } else if (arg == "--log") {
            logPath = argv[++i];
        } else if (arg == "--level") {
            level = levelOf(argv[++i]);
            if (level < 0) {
                return usage();
            }
        } else if (arg == "--port") {
            char *end = nullptr;
            long port = strtol(argv[++i], &end, 10);
            // The text must be a number up to its last character: "80x" stops at the x and is
            // refused. An empty value gives 0 and fails the range test.
            if (*end != '\0' || port < 1 || port > 65535) {
                return usage();
            }
            listenPort = static_cast<int>(port);
        } else if (arg == "--strict") {
            strictReading = true;
        } else if (arg == "-h" || arg == "--help") {
            // Returns at once, so what follows on the command line is not examined, and a missing
            // file name does not matter.
            printUsage(stdout);
            return EXIT_VALID;
        } else {
            // Unknown options land here too. They make the number of arguments wrong for the
            // commands below, which then answer with the usage text.
            positional.push_back(argv[i]);
        }
    }
    if (positional.empty()) {
        return usage();
    }
    if (logPath != nullptr) {
        // Opened for appending, so the lines of earlier runs are kept.
        logFile = fopen(logPath, "a");
        if (logFile == nullptr) {
            fprintf(stderr, "vxconfig: cannot open %s: %s\n", logPath, strerror(errno));
            return 2;
        }
    }
    Log *log = logCreate();
    if (log == nullptr) {
        return 2;
    }
    logFileLevel = level;
    // The log must let warnings through even for --level error, since the report is built from
    // them. The narrower choice is applied in captureLine, to the copy in the file.
    logSetLevel(log, static_cast<uint32_t>(level > WARN_LEVEL ? level : WARN_LEVEL));
    logSetLogFunc(log, captureLine);
    // The core logs through this global, so it has to be set before a command runs.
    vxLog.store(log);

    std::string_view command(positional[0]);
    int rc = 2;
    // The number of arguments must be exact, the command itself included: 2 for check, 3 for
    // route, 1 for cacheid.
    if (command == "check" && positional.size() == 2) {
        rc = check(positional[1]);
    } else if (command == "route" && positional.size() == 3) {
        rc = route(positional[1], positional[2], listenPort);
    } else if (command == "cacheid" && positional.size() == 1 && rules != nullptr && haveUrl) {
        rc = cacheId(rules, full);
    } else {
        rc = usage();
    }
    // The global gets its initial log back before this one is closed, so that it does not refer to
    // a closed log. The file is closed last, because captureLine writes to it for as long as it is
    // installed.
    vxLog.store(&initialLog);
    logSetLogFunc(log, nullptr);
    logClose(log);
    if (logFile != nullptr) {
        fclose(logFile);
    }
    return rc;
}
