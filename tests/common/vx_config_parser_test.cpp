/*
 * Feeds small XML texts to the configuration parser and checks the model, the status code and the
 * log lines that come out. Most tests build a ParsedConfig, which parses as it is constructed, and
 * then walk the result with list cursors. A LogCapture takes over the shared vxLog pointer while
 * it lives, so it has to exist before the parse whose lines a test wants to read. A table of
 * faulty texts drives two parameterised tests, and further groups cover the switch to the log a
 * file names and the masked echo of the file. The last test goes past the parser: it starts the
 * plugin from a file and sends requests through fake browsers to local test backends.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_security.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_config_parser.h"
#include "vx_fake_server.h"
#include "vx_global_settings.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_log_capture.h"
#include "vx_property.h"
#include "vx_reqmetrics.h"
#include "vx_result.h"
#include "vx_route.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"
#include "vx_transport.h"
#include "vx_trusted_proxy.h"
#include "vx_trusted_proxy_group.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

namespace
{

// A group of one server, to complete files whose subject is elsewhere.
const std::string ONE_GROUP = "<ServerGroup Name=\"g\"><Server Name=\"s\">"
                              "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/>"
                              "</Server></ServerGroup>";
// The same group still open, for files that add to it.
const std::string ONE_GROUP_OPEN = ONE_GROUP.substr(0, ONE_GROUP.size() - strlen("</ServerGroup>"));

// Serves the table row that needs more nested elements than the parser accepts. A count of zero or
// less gives an empty string.
std::string repeat(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Keeps the order in which the group hands out its entries, so callers can compare the whole
// vector and check order, content and duplicates at once. The cursor starts as null and is then
// moved by the group's own functions. Each name goes straight into a std::string, so it must not
// be null.
std::vector<std::string> uriNames(UriGroup *group)
{
    std::vector<std::string> names;
    ListElement *cursor = nullptr;
    for (Uri *u = uriGroupGetFirstUri(group, &cursor); u != nullptr;
         u = uriGroupGetNextUri(group, &cursor)) {
        names.push_back(uriGetName(u));
    }
    return names;
}

// The names of the group's servers in the order of a cursor: by default, all of them.
std::vector<std::string>
serverNames(ServerGroup *group,
            Server *(*first)(ServerGroup *, ListElement **) = serverGroupGetFirstServer,
            Server *(*next)(ServerGroup *, ListElement **) = serverGroupGetNextServer)
{
    // The two function pointers choose the list that is walked. The same loop serves all servers,
    // the primary, the backup and the runtime list, as long as the first and next functions passed
    // belong to the same list.
    std::vector<std::string> names;
    ListElement *cursor = nullptr;
    for (Server *s = first(group, &cursor); s != nullptr; s = next(group, &cursor)) {
        names.push_back(serverGetName(s) != nullptr ? serverGetName(s) : "(none)");
    }
    return names;
}

// Returns the first server whose name matches exactly, case included, or null when there is none.
// Nameless servers are skipped before the comparison. The pointer still belongs to the group, so
// it must not be used after the parsed configuration is gone.
Server *serverNamed(ServerGroup *group, const std::string &name)
{
    ListElement *cursor = nullptr;
    for (Server *s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextServer(group, &cursor)) {
        if (serverGetName(s) != nullptr && name == serverGetName(s)) {
            return s;
        }
    }
    return nullptr;
}

Uri *uriNamed(UriGroup *group, const std::string &name)
{
    ListElement *cursor = nullptr;
    for (Uri *u = uriGroupGetFirstUri(group, &cursor); u != nullptr;
         u = uriGroupGetNextUri(group, &cursor)) {
        if (name == uriGetName(u)) {
            return u;
        }
    }
    return nullptr;
}

// One file that uses nearly all the elements together, so that a handler which disturbs its
// neighbours shows up here. Pointers are checked with ASSERT before they are used, because an
// EXPECT would let the test run on into a null pointer.
TEST(ConfigParser, BuildsTheWholeModel)
{
    // Has to come before the parse: the check for the unknown server "c" further down reads a line
    // that is logged while the file is being read.
    LogCapture log(LOG_TRACE);
    // The spellings vary on purpose within one file: TRUE beside true, HTTP beside http, and
    // ServerCluster for an element that is later fetched with configGetServerGroup. The
    // PrimaryServers list also names "B" for the server declared as "b".
    ParsedConfig p(R"(<?xml version="1.0"?>
<!-- a comment with a single - dash -->
<Config RefreshInterval="30" AcceptAllContent="false" HTTPMaxHeaders="500"
        FailoverToNext="true" MarkBusyDown="TRUE" VHostMatchingCompat="true"
        ResponseChunkSize="128" SSLPKCSpassword="pw" TrustedProxyEnable="true">
  <Property Name="esiEnable" Value="false"/>
  <VirtualHostGroup Name="hosts">
    <VirtualHost Name="*:8080"/>
    <VirtualHost Name="shop.example:*"/>
  </VirtualHostGroup>
  <TrustedProxyGroup>
    <TrustedProxy Name="127.0.0.1"/>
  </TrustedProxyGroup>
  <UriGroup Name="uris">
    <Uri Name="/app/*" AffinityCookie="APPSESSION" AffinityURLIdentifier="appid"/>
    <Uri Name="*.jsp"/>
  </UriGroup>
  <ServerCluster Name="cluster" RetryInterval="10" LoadBalance="random" PostSizeLimit="10"
      PostBufferSize="32" RemoveSpecialHeaders="no" CloneSeparatorChange="False"
      IgnoreAffinityRequests="false" ServerIOTimeoutRetry="2" GetDWLMTable="no">
    <Server Name="a" CloneID="ca" LoadBalanceWeight="4" ServerIOTimeout="-300"
        ConnectTimeout="3" MaxConnections="7" WaitForContinue="true" ExtendedHandshake="True">
      <Transport Hostname="127.0.0.1" Port="9081" Protocol="http">
        <Property Name="Keyring" Value="/k.kdb"/>
      </Transport>
      <Transport Hostname="localhost" Port="9091" Protocol="HTTP" ConnectionTTL="5"/>
    </Server>
    <Server Name="b" LoadBalanceWeight="2">
      <Transport Hostname="127.0.0.1" Port="9082" Protocol="http"/>
    </Server>
    <ClusterAddress Name="all">
      <Transport Hostname="127.0.0.1" Port="9089" Protocol="http"/>
    </ClusterAddress>
    <PrimaryServers>
      <Server Name="B"/>
      <Server Name="c"/>
      <Server Name="a"/>
    </PrimaryServers>
    <BackupServers><Server Name="a"/></BackupServers>
  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
  <RequestMetrics rmEnabled="true" loggingEnabled="true" traceLevel="HOPS">
    <filters type="URI" enable="true">
      <filterValues value="/app/*" enable="true"/>
    </filters>
  </RequestMetrics>
</Config>)");
    ASSERT_TRUE(p.ok()) << p.status();
    Config *c = p.config();

    EXPECT_EQ(configGetRefreshInterval(c), 30);
    EXPECT_EQ(configGetAcceptAllContent(c), 0);
    EXPECT_EQ(configGetMaximumHeaders(c), 500);
    // The attribute behind this value is VHostMatchingCompat, which the getter's name does not
    // show.
    EXPECT_EQ(configUsePhysicalPortForMatching(c), 1);
    // The file gives kilobytes and the model keeps bytes, so 128 becomes 131072.
    EXPECT_EQ(configGetResponseChunkSize(c), 128 * 1024);
    EXPECT_STREQ(configGetPKCSPassword(c), "pw");
    EXPECT_EQ(configGetTrustedProxyEnable(c), 1);

    VhostGroup *hosts = configGetVhostGroup(c, "hosts");
    ASSERT_NE(hosts, nullptr);
    ListElement *cursor = nullptr;
    Vhost *v = vhostGroupGetFirstVhost(hosts, &cursor); // newest first
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(vhostGetHostname(v), "shop.example");
    // An asterisk in the port position is stored as -1, so code that compares ports must treat -1
    // as a wildcard and not as a number.
    EXPECT_EQ(vhostGetPort(v), -1);

    TproxyGroup *proxies = configGetTproxyGroup(c);
    ASSERT_NE(proxies, nullptr);
    EXPECT_EQ(tproxyGroupContainsAddress(proxies, "127.0.0.1"), 1);

    // "/app/*" brings "/app" with its cookie name and the default URL identifier.
    UriGroup *uris = configGetUriGroup(c, "uris");
    ASSERT_NE(uris, nullptr);
    EXPECT_EQ(uriNames(uris), (std::vector<std::string>{"*.jsp", "/app", "/app/*"}));
    Uri *exact = uriNamed(uris, "/app");
    ASSERT_NE(exact, nullptr);
    EXPECT_STREQ(uriGetAffinityCookie(exact), "APPSESSION");
    EXPECT_STREQ(uriGetAffinityURL(exact), "jsessionid");
    // The declared entry keeps the identifier from the file. Compared with the line above, this
    // shows that the cookie name is handed on to the derived entry while the URL identifier is
    // not.
    EXPECT_STREQ(uriGetAffinityURL(uriNamed(uris, "/app/*")), "appid");

    ServerGroup *g = configGetServerGroup(c, "cluster");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(serverGroupGetRetryInterval(g), 10);
    EXPECT_EQ(serverGroupGetLoadBalance(g), VX_LB_RANDOM);
    // Given in kilobytes like the buffer size below: 10 times 1024 is 10240 bytes.
    EXPECT_EQ(serverGroupGetPostSizeLimit(g), 10240);
    EXPECT_EQ(serverGroupGetPostBufferSize(g), 32 * 1024);
    EXPECT_EQ(serverGroupRemoveSpecialHeaders(g), 1); // false-word: only "False" is false
    // The same kind of word as the attribute above, this time with the one spelling that does
    // switch it off.
    EXPECT_EQ(serverGroupUsesAlternateCloneSeparator(g), 0);
    EXPECT_EQ(serverGroupIgnoreAffinityRequests(g), 0);
    EXPECT_EQ(serverGroupGetServerIOTimeoutRetry(g), 2);
    EXPECT_EQ(serverGroupGetDWLMTable(g), 0); // boolean: "no" is false
    // FailoverToNext and MarkBusyDown stand on the Config element, yet they are read from the
    // group: the parser hands them down to it.
    EXPECT_EQ(serverGroupGetFailoverToNext(g), 1);
    EXPECT_EQ(serverGroupGetBusyDown(g), 1);
    // Only server "a" has a CloneID, and that is enough for the whole group to count as having
    // session affinity.
    EXPECT_EQ(serverGroupHasSessionAffinity(g), 1);
    // The ClusterAddress entry is kept apart and does not count, and the names inside
    // PrimaryServers and BackupServers refer to servers instead of adding new ones. That leaves
    // "a" and "b".
    EXPECT_EQ(serverGroupGetNumServers(g), 2);

    Server *a = serverNamed(g, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(serverGetCloneID(a), "ca");
    // The largest number that divides both weights is 2, so 4 becomes 2 and 2 becomes 1. The ratio
    // between the servers stays the same.
    EXPECT_EQ(serverGetWLBMaxWt(a), 2); // 4 and 2 divided by their divisor
    EXPECT_EQ(serverGetWLBMaxWt(serverNamed(g, "b")), 1);
    // The file says -300. The number and its sign are stored separately: this getter gives the
    // plain 300, and the next one gives 1 because the value was negative.
    EXPECT_EQ(serverGetServerIOTimeout(a, nullptr), 300);
    EXPECT_EQ(serverGetServerIOTimeoutDown(a, nullptr), 1);
    EXPECT_EQ(serverGetConnectTimeout(a), 3);
    EXPECT_EQ(serverGetMaxConnectionsCount(a), 7);
    EXPECT_EQ(serverGetWaitForContinue(a), 1);
    EXPECT_EQ(serverGetUseExtendedHandshake(a), 1);
    EXPECT_EQ(serverGetTransportCount(a), 2);
    // The cursor still points into the list of virtual hosts, so it is cleared before it walks
    // another list.
    cursor = nullptr;
    Transport *t = serverGetFirstTransport(a, &cursor); // newest first
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(transportGetHostname(t), "localhost");
    EXPECT_EQ(transportGetConnectionTTL(t), 5);
    t = serverGetNextTransport(a, &cursor);
    ASSERT_NE(t, nullptr);
    // The second transport handed out is the first one in the file, which is how the port shows
    // that the list runs newest first.
    EXPECT_EQ(transportGetPort(t), 9081);
    EXPECT_EQ(transportGetConnectionTTL(t), 28); // absent: 28
    ListElement *pc = nullptr;
    // Keyring is nested in the element for port 9081, so it has to be attached to that transport
    // and not to the server or to the newer transport.
    Property *keyring = transportGetFirstProperty(t, &pc);
    ASSERT_NE(keyring, nullptr);
    EXPECT_STREQ(propertyGetName(keyring), "Keyring");
    // The cluster address is stored as a Server of its own with a separate getter, outside the
    // list that the server cursors walk.
    ASSERT_NE(serverGroupGetClusterAddrServer(g), nullptr);
    EXPECT_STREQ(serverGetName(serverGroupGetClusterAddrServer(g)), "all");

    // Names resolve without regard to case, in the file's order; "c" is no server.
    EXPECT_EQ(serverNames(g, serverGroupGetFirstPrimaryServer, serverGroupGetNextPrimaryServer),
              (std::vector<std::string>{"b", "a"}));
    // The list in the file has three names. The one that matches no server is logged and dropped,
    // and it is not counted either.
    EXPECT_EQ(serverGroupGetNumPrimaryServers(g), 2);
    EXPECT_TRUE(log.contains("ERROR: vx_config_parser: converNameListToServerList: Failed to find "
                             "server c"));
    // Server "a" is in both lists of the file, and being a primary server does not keep it out of
    // the backup list.
    EXPECT_EQ(serverNames(g, serverGroupGetFirstBackupServer, serverGroupGetNextBackupServer),
              (std::vector<std::string>{"a"}));

    cursor = nullptr;
    // This is the last use of the group names: after a successful parse a route holds direct
    // pointers to its groups. Comparing addresses proves that it shares the groups of the
    // configuration and has no copies.
    Route *r = configGetFirstRoute(c, &cursor);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(routeGetVhostGroup(r), hosts);
    EXPECT_EQ(routeGetUriGroup(r), uris);
    EXPECT_EQ(routeGetServerGroup(r), g);

    ReqMetrics *rm = configGetReqMetrics(c);
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(reqMetricsIsRmEnabled(rm), 1);
    // The word HOPS from the file is stored as the number 1.
    EXPECT_EQ(reqMetricsGetTraceLevel(rm), 1);
    // Filters are looked up by their type attribute, and their values hang below them in a list of
    // their own. Here there is one value, so the first is enough.
    ReqMetricsFilterConfig *filters = reqMetricsGetFilters(rm, "URI");
    ASSERT_NE(filters, nullptr);
    ASSERT_NE(reqMetricsFilterConfigGetFirstValue(filters), nullptr);
    EXPECT_STREQ(reqMetricsFilterValueGetValue(reqMetricsFilterConfigGetFirstValue(filters)),
                 "/app/*");

    cursor = nullptr;
    Property *esi = configGetFirstProperty(c, &cursor);
    ASSERT_NE(esi, nullptr);
    EXPECT_STREQ(propertyGetName(esi), "esiEnable");
}

// One row of the table of faulty files. Both parameterised tests below read the same rows, so a
// new row is checked for stopping at the first error and for going on past it.
struct BadFile {
    // Shown in place of the whole row when a test fails, so it should say what is wrong with the
    // file.
    const char *name;
    // A std::string and not a plain pointer, because several rows are put together from ONE_GROUP
    // or from repeat().
    std::string text;
    // This is 4 in each row of the table. A file that cannot be opened gives 3 and has a test of
    // its own.
    int status;
    const char *message; // in some error line
};

// GoogleTest finds this function through the type of its argument, so it has to stay in the same
// namespace as BadFile. Without it, a failure would print the bytes of the struct instead of a
// readable name.
void PrintTo(const BadFile &f, std::ostream *os)
{
    *os << f.name;
}

// Empty, but needed: TEST_P takes its fixture by name, and the base class supplies GetParam().
// Each TEST_P on this class runs once for each row of the table.
class ConfigParserBadFile : public testing::TestWithParam<BadFile>
{
};

// Each file shows one fault; the parse fails with the status and a message naming the line.
// Under AddressSanitizer each row also proves that whatever was built is released.
TEST_P(ConfigParserBadFile, FailsWithItsError)
{
    const BadFile &f = GetParam();
    LogCapture log(LOG_ERROR);
    ParsedConfig p(f.text);
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.status(), f.status);
    // The expected text is added to the failure output, since a failed contains() alone would not
    // show which message was looked for.
    EXPECT_TRUE(log.contains(f.message)) << f.message;
    // A second, general line follows the specific one. It is checked for each row, so no way of
    // failing may return without it.
    EXPECT_TRUE(log.contains("vx_config_parser: configParserParse: Failed to parse the config "
                             "file "));
}

// Going on past the error to find more fails the file the same way, and releases what the
// element left out had made.
TEST_P(ConfigParserBadFile, FailsTheSameWhenErrorsAreCollected)
{
    const BadFile &f = GetParam();
    TempConfigFile file(f.text);
    // The parser is driven by hand here because error collection has to be switched on between
    // creating the parser and parsing, and ParsedConfig already parses in its constructor.
    ConfigParser *parser = configParserCreate(file.path().c_str());
    configParserSetConsoleEcho(parser, 0);
    configParserSetUseFileLog(parser, 0);
    configParserSetCollectErrors(parser, 1);
    EXPECT_EQ(configParserParse(parser), 0);
    EXPECT_EQ(configParserGetStatus(parser), f.status);
    // Only a lower bound, because reading on after the first fault can turn up further ones, and
    // how many depends on the row.
    EXPECT_GE(configParserGetErrorCount(parser), 1);
    // A failed parse does not release the parser, so the caller still has to destroy it.
    configParserDestroy(parser, 1);
}

INSTANTIATE_TEST_SUITE_P(
        Table, ConfigParserBadFile,
        testing::Values(
                BadFile{"VhostOutsideGroup", "<Config>\n<VirtualHost Name=\"*:80\"/>\n</Config>", 4,
                        "VirtualHost outside a VirtualHostGroup at line 2"},
                BadFile{"VhostAfterItsGroup",
                        "<Config>\n<VirtualHostGroup Name=\"v\"></VirtualHostGroup>\n"
                        "<VirtualHost Name=\"*:80\"/></Config>",
                        4, "VirtualHost outside a VirtualHostGroup at line 3"},
                BadFile{"UriOutsideGroup", "<Config>\n\n<Uri Name=\"/a\"/></Config>", 4,
                        "Uri outside a UriGroup at line 3"},
                BadFile{"ServerOutsideGroup",
                        "<Config><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
                        "Port=\"80\"/></Server></Config>",
                        4, "Server outside a ServerGroup at line 1"},
                BadFile{"TransportOutsideServer",
                        "<Config><ServerGroup Name=\"g\">\n<Transport Hostname=\"127.0.0.1\" "
                        "Port=\"80\"/></ServerGroup></Config>",
                        4, "Transport outside a Server at line 2"},
                // A server element without attributes creates nothing: its transport has no
                // server (it must not reach the group's previous server).
                BadFile{"TransportInEmptyServer",
                        "<Config><ServerGroup Name=\"g\"><Server Name=\"a\"><Transport "
                        "Hostname=\"127.0.0.1\" Port=\"80\"/></Server>\n<Server><Transport "
                        "Hostname=\"127.0.0.1\" Port=\"81\"/></Server></ServerGroup></Config>",
                        4, "Transport outside a Server at line 2"},
                BadFile{"TproxyOutsideGroup", "<Config><TrustedProxy Name=\"127.0.0.1\"/></Config>",
                        4, "TrustedProxy outside a TrustedProxyGroup at line 1"},
                BadFile{"FiltersOutsideMetrics", "<Config><filters type=\"URI\"/></Config>", 4,
                        "filters outside a RequestMetrics at line 1"},
                BadFile{"FilterValuesOutsideFilters",
                        "<Config><RequestMetrics><filterValues value=\"/\"/></RequestMetrics>"
                        "</Config>",
                        4, "filterValues outside a filters at line 1"},
                BadFile{"PrimaryOutsideGroup", "<Config><PrimaryServers/></Config>", 4,
                        "PrimaryServers outside a ServerGroup at line 1"},
                BadFile{"ElementOutsideConfig", "<Root>\n<VirtualHostGroup Name=\"v\"/></Root>", 4,
                        "VirtualHostGroup outside a Config at line 2"},
                BadFile{"NoConfigAtAll", "<Root></Root>", 4,
                        "handleEndElement: current config is NULL"},
                BadFile{"NestedConfig", "<Config>\n<Config></Config></Config>", 4,
                        "Config inside another Config at line 2"},
                BadFile{"NestedServerGroup",
                        "<Config><ServerGroup Name=\"a\">\n<ServerGroup Name=\"b\"/></ServerGroup>"
                        "</Config>",
                        4, "ServerGroup inside another ServerGroup at line 2"},
                BadFile{"ElementAfterConfig",
                        "<Root><Config>" + ONE_GROUP +
                                "</Config>\n<Route ServerGroup=\"g\"/>"
                                "</Root>",
                        4, "Route after the end of Config at line 2"},
                BadFile{"VhostGroupWithoutName", "<Config>\n<VirtualHostGroup/></Config>", 4,
                        "VirtualHostGroup without Name at line 2"},
                BadFile{"UriGroupWithoutName", "<Config><UriGroup name2=\"x\"/></Config>", 4,
                        "UriGroup without Name at line 1"},
                BadFile{"ServerGroupWithoutName",
                        "<Config><ServerGroup LoadBalance=\"Random\"/></Config>", 4,
                        "ServerGroup without Name at line 1"},
                BadFile{"VhostWithoutName",
                        "<Config><VirtualHostGroup Name=\"v\"><VirtualHost/></VirtualHostGroup>"
                        "</Config>",
                        4, "VirtualHost without Name at line 1"},
                BadFile{"UriWithoutName",
                        "<Config><UriGroup Name=\"u\">\n\n<Uri AffinityCookie=\"C\"/></UriGroup>"
                        "</Config>",
                        4, "Uri without Name at line 3"},
                BadFile{"EmptyUri",
                        "<Config><UriGroup Name=\"u\"><Uri Name=\"\"/></UriGroup></Config>", 4,
                        "Invalid uri || at line 1"},
                BadFile{"TransportWithoutHostname",
                        "<Config><ServerGroup Name=\"g\"><Server Name=\"s\"><Transport "
                        "Port=\"80\"/></Server></ServerGroup></Config>",
                        4, "Transport without Hostname at line 1"},
                BadFile{"BadIPv6Vhost",
                        "<Config><VirtualHostGroup Name=\"v\"><VirtualHost Name=\"[::1\"/>"
                        "</VirtualHostGroup></Config>",
                        4, "Invalid virtual host |[::1| at line 1"},
                BadFile{"RouteToMissingServerGroup",
                        "<Config>" + ONE_GROUP + "<Route ServerGroup=\"nope\"/></Config>", 4,
                        "resolveConfigRoutes: Failed to set the server group"},
                BadFile{"RouteToMissingVhostGroup",
                        "<Config>" + ONE_GROUP +
                                "<Route VirtualHostGroup=\"nope\" "
                                "ServerGroup=\"g\"/></Config>",
                        4, "resolveConfigRoutes: Failed to set the vhost group"},
                BadFile{"RouteToMissingUriGroup",
                        "<Config>" + ONE_GROUP +
                                "<Route UriGroup=\"nope\" ServerGroup=\"g\"/>"
                                "</Config>",
                        4, "resolveConfigRoutes: Failed to set the uri group"},
                BadFile{"PropertyWithOtherAttribute",
                        "<Config><Property Name=\"a\" Value=\"b\" Other=\"c\"/></Config>", 4,
                        "handlePropertyStart: Unknown attribute: Other"},
                BadFile{"NegativeWeight",
                        "<Config><ServerGroup Name=\"g\"><Server Name=\"s\" "
                        "LoadBalanceWeight=\"-1\"/></ServerGroup></Config>",
                        4, "handleServerStart: LoadBalanceWeight must be a positive integer: -1"},
                BadFile{"GroupWithoutServers", "<Config><ServerGroup Name=\"g\"/></Config>", 4,
                        "handleServerGroupEnd: Attempting to add a server group with no servers"},
                BadFile{"UnresolvableTransport",
                        "<Config><ServerGroup Name=\"g\"><Server Name=\"s\">\n<Transport "
                        "Hostname=\"no-such-host.invalid\" Port=\"80\"/></Server></ServerGroup>"
                        "</Config>",
                        4, "handleTransportEnd: Failed to add the transport at line 2"},
                BadFile{"TransportPortOutOfRange",
                        "<Config><ServerGroup Name=\"g\"><Server Name=\"s\"><Transport "
                        "Hostname=\"127.0.0.1\" Port=\"70000\"/></Server></ServerGroup></Config>",
                        4, "handleTransportEnd: Failed to add the transport at line 1"},
                // A group whose only server has no transport at all.
                BadFile{"OnlyServerWithoutTransport",
                        "<Config><ServerGroup Name=\"g\"><Server Name=\"s\"/></ServerGroup>"
                        "</Config>",
                        4,
                        "handleServerGroupEnd: Attempting to add a server group with no servers"},
                BadFile{"UnresolvableTrustedProxy",
                        "<Config><TrustedProxyGroup>\n<TrustedProxy "
                        "Name=\"no-such-proxy.invalid\"/></TrustedProxyGroup></Config>",
                        4, "End element returned FALSE for TrustedProxy. line 2"},
                BadFile{"FilterValueWithoutValue",
                        "<Config><RequestMetrics><filters type=\"URI\"><filterValues "
                        "enable=\"true\"/></filters></RequestMetrics></Config>",
                        4, "handleFilterValuesStart: Failed to add the filter value at line 1"},
                BadFile{"TooDeep", "<Config>" + repeat("<a>", 70), 4,
                        "Elements nested deeper than 64"},
                BadFile{"SyntaxError", "<Config>\n<Log Name \"x\"/></Config>", 4,
                        "Expected '=' token; got"},
                BadFile{"Truncated", "<Config><VirtualHostGroup Name=\"v\">", 4,
                        "File Lexer returned NULL"}));

// Differs from the table in its status: 3 says the file could not be opened, while 4 stands for a
// file that was opened and then rejected.
TEST(ConfigParser, MissingFileIsStatus3)
{
    LogCapture log(LOG_ERROR);
    // Creating a parser for a path that does not exist is accepted. The path is first tried in
    // configParserParse, which is where the error is logged.
    ConfigParser *parser = configParserCreate("/nonexistent/plugin-cfg.xml");
    configParserSetConsoleEcho(parser, 0);
    EXPECT_EQ(configParserParse(parser), 0);
    EXPECT_EQ(configParserGetStatus(parser), 3);
    EXPECT_TRUE(log.contains("configParserParse: Failed to create the sxpParser object for "
                             "/nonexistent/plugin-cfg.xml"));
    configParserDestroy(parser, 1);
}

// Files that load, each with one odd case and what it must give.
TEST(ConfigParser, SlashStarGivesNoEmptyUri)
{
    ParsedConfig p("<Config><UriGroup Name=\"u\"><Uri Name=\"/*\"/></UriGroup></Config>");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(uriNames(configGetUriGroup(p.config(), "u")), (std::vector<std::string>{"/*"}));
}

TEST(ConfigParser, DerivedUrisAreNotDerivedAgain)
{
    // "/a/*/*" yields "/a/*" only; whether "/a" followed depended on where sorting put it.
    ParsedConfig p("<Config><UriGroup Name=\"u\"><Uri Name=\"/a/*/*\"/><Uri Name=\"/zzzzzzzz\"/>"
                   "</UriGroup></Config>");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(uriNames(configGetUriGroup(p.config(), "u")),
              (std::vector<std::string>{"/a/*", "/a/*/*", "/zzzzzzzz"}));
}

TEST(ConfigParser, ServerWithoutAttributesIsIgnoredStartAndEnd)
{
    // Its end must not add the server before it a second time.
    ParsedConfig p("<Config><ServerGroup Name=\"g\"><Server Name=\"a\"><Transport "
                   "Hostname=\"127.0.0.1\" Port=\"80\"/></Server><Server/><Server></Server>"
                   "</ServerGroup></Config>");
    ASSERT_TRUE(p.ok());
    ServerGroup *g = configGetServerGroup(p.config(), "g");
    // The file has three Server elements, and the two without attributes are written in both
    // forms, self-closed and as a start and end pair. Neither may create a server or touch the
    // count.
    EXPECT_EQ(serverGroupGetNumServers(g), 1);
    EXPECT_EQ(serverNames(g), (std::vector<std::string>{"a"}));
}

TEST(ConfigParser, IgnoreDnsFailuresDropsTheServer)
{
    LogCapture log(LOG_WARN);
    ParsedConfig p("<Config IgnoreDNSFailures=\"true\"><ServerGroup Name=\"g\">"
                   "<Server Name=\"bad\"><Transport Hostname=\"127.0.0.1\" Port=\"81\"/>"
                   "<Transport Hostname=\"no-such-host.invalid\" Port=\"80\"/></Server>"
                   "<Server Name=\"good\"><Transport Hostname=\"127.0.0.1\" Port=\"80\"/>"
                   "</Server></ServerGroup></Config>");
    ASSERT_TRUE(p.ok());
    ServerGroup *g = configGetServerGroup(p.config(), "g");
    // Server "bad" also has a transport that works, yet the whole server is gone: with
    // IgnoreDNSFailures, one name that does not resolve takes out its server and not just that
    // transport.
    EXPECT_EQ(serverNames(g), (std::vector<std::string>{"good"}));
    EXPECT_TRUE(log.contains("handleTransportEnd: Ignoring the failed transport"));

    // When that leaves the group empty, the group fails the file.
    ParsedConfig empty("<Config IgnoreDNSFailures=\"true\"><ServerGroup Name=\"g\">"
                       "<Server Name=\"bad\"><Transport Hostname=\"no-such-host.invalid\" "
                       "Port=\"80\"/></Server></ServerGroup></Config>");
    // The setting forgives the lookup failure but not its result. The group ends up as empty as in
    // the GroupWithoutServers row and is refused with the same message.
    EXPECT_FALSE(empty.ok());
    // The capture covers both parses, but the first group kept a server, so this line can come
    // only from the second one.
    EXPECT_TRUE(log.contains("Attempting to add a server group with no servers"));
}

TEST(ConfigParser, ServerWithOnlyUnusableTransportsIsLeftOut)
{
    LogCapture log(LOG_ERROR);
    // ONE_GROUP_OPEN stops before the closing tag, so the text that follows has to close the
    // ServerGroup itself. Server "s" from that constant keeps the group from being empty once the
    // other two are dropped.
    ParsedConfig p("<Config>" + ONE_GROUP_OPEN +
                   "<Server Name=\"tls\"><Transport Hostname=\"127.0.0.1\" Port=\"443\" "
                   "Protocol=\"HTTPS\"/></Server><Server Name=\"none\"/></ServerGroup></Config>");
    ASSERT_TRUE(p.ok());
    ServerGroup *g = configGetServerGroup(p.config(), "g");
    EXPECT_EQ(serverNames(g), (std::vector<std::string>{"s"}));
    // The two servers fail for different reasons, "tls" because its HTTPS transport could not be
    // set up and "none" because it has no transport at all. Both get the same message and neither
    // fails the file.
    EXPECT_TRUE(log.contains("Server tls has no usable transport"));
    EXPECT_TRUE(log.contains("Server none has no usable transport"));
}

// A group whose every server is out because its HTTPS transports could not be set up (here
// no install root names the security toolkit) loads, unusable, with its servers; the error
// names the group and why. It used to fail the whole file.
TEST(ConfigParser, AGroupWithoutAUsableHttpsServerLoadsUnusable)
{
    LogCapture log(LOG_ERROR);
    ParsedConfig p("<Config>" + ONE_GROUP +
                   "\n<ServerGroup Name=\"tls\"><Server Name=\"s1\" CloneID=\"c1\"><Transport "
                   "Hostname=\"127.0.0.1\" Port=\"443\" Protocol=\"https\"/></Server>\n"
                   "<Server Name=\"s2\"><Transport Hostname=\"127.0.0.1\" Port=\"444\" "
                   "Protocol=\"https\"/></Server></ServerGroup>\n"
                   "<Route ServerGroup=\"g\"/><Route ServerGroup=\"tls\"/></Config>");
    ASSERT_TRUE(p.ok()) << p.status();
    ServerGroup *tls = configGetServerGroup(p.config(), "tls");
    // Group "tls" must still be found, because the second route refers to it by name and a route
    // to an unknown group fails the file.
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(serverGroupGetUnusable(tls), 1);
    // Both servers stay in the list, newest first, although each was reported as having no usable
    // transport. Code that picks a server therefore has to look at the unusable flag and cannot
    // take a filled list as a sign that the group works.
    EXPECT_EQ(serverNames(tls), (std::vector<std::string>{"s2", "s1"}));
    // The flag belongs to a single group: the plain group of the same file is not touched by it.
    EXPECT_EQ(serverGroupGetUnusable(configGetServerGroup(p.config(), "g")), 0);
    EXPECT_TRUE(log.contains("handleServerEnd: Server s1 has no usable transport"));
    EXPECT_TRUE(log.contains("handleTransportEnd: The HTTPS transport 127.0.0.1:443 of server s1 "
                             "at line 2 of " +
                             p.file().path() + " is left out: its security could not be set up"));
    // The line in this message is that of the closing tag, because it is not known before the end
    // of the group whether a usable server will follow.
    EXPECT_TRUE(log.contains("ERROR: vx_config_parser: handleServerGroupEnd: Server group tls at "
                             "line 3 of " +
                             p.file().path() +
                             " has no usable server: the HTTPS transports of its servers could "
                             "not be set up; its routes answer as when every server is down"));

    // A group with a usable server keeps only that one, as before.
    ParsedConfig mixed("<Config>" + ONE_GROUP_OPEN +
                       "<Server Name=\"tls\"><Transport Hostname=\"127.0.0.1\" Port=\"443\" "
                       "Protocol=\"https\"/></Server></ServerGroup></Config>");
    ASSERT_TRUE(mixed.ok());
    ServerGroup *g = configGetServerGroup(mixed.config(), "g");
    // The unusable server is kept only when the group has nothing better. Here "s" works, so "tls"
    // is dropped and the flag stays 0.
    EXPECT_EQ(serverNames(g), (std::vector<std::string>{"s"}));
    EXPECT_EQ(serverGroupGetUnusable(g), 0);

    // Nor does anything change for a group emptied by other causes.
    ParsedConfig dns("<Config IgnoreDNSFailures=\"true\"><ServerGroup Name=\"g\"><Server "
                     "Name=\"a\"><Transport Hostname=\"127.0.0.1\" Port=\"443\" "
                     "Protocol=\"https\"/><Transport Hostname=\"no-such-host.invalid\" "
                     "Port=\"80\"/></Server></ServerGroup></Config>");
    // Server "a" lost one transport to the security setup and the other to a failed name lookup.
    // As security is not the only cause, the group is not kept as unusable, and being empty it
    // fails the file.
    EXPECT_FALSE(dns.ok());
}

// Numbers that can be read but make no sense never fail the file. Each gets a replacement value,
// and the log tells which.
TEST(ConfigParser, OutOfRangeNumbersFallBackWithAWarning)
{
    LogCapture log(LOG_WARN);
    ParsedConfig p("<Config ResponseChunkSize=\"0\"><ServerGroup Name=\"g\" "
                   "PostBufferSize=\"3000000\"><Server Name=\"s\" ConnectTimeout=\"-5\" "
                   "MaxConnections=\"-1\" LoadBalanceWeight=\"0\"><Transport "
                   "Hostname=\"127.0.0.1\" Port=\"80\"/></Server></ServerGroup></Config>");
    ASSERT_TRUE(p.ok());
    ServerGroup *g = configGetServerGroup(p.config(), "g");
    Server *s = serverNamed(g, "s");
    // 3000000 KB would be 3072000000 bytes, more than a 32-bit signed integer can hold, so the
    // largest value it can hold is stored.
    EXPECT_EQ(serverGroupGetPostBufferSize(g), INT32_MAX);
    // A negative timeout becomes 0, and so does the negative connection limit below. Neither is
    // turned into its positive value, unlike the sign of ServerIOTimeout in the test of the whole
    // model.
    EXPECT_EQ(serverGetConnectTimeout(s), 0);
    EXPECT_EQ(serverGetMaxConnectionsCount(s), 0);
    EXPECT_EQ(serverGetWLBMaxWt(s), 0); // a weight of 0 is accepted
    // A chunk size of 0 is replaced by the default of 64 KB, which is 65536 bytes, since 0 is not
    // accepted here.
    EXPECT_EQ(configGetResponseChunkSize(p.config()), 64 * 1024);
    EXPECT_TRUE(log.contains("ERROR: vx_config_parser: handleConfigStart: ResponseSizeChunk "
                             "invalid, using default value of 64k."));
    EXPECT_TRUE(log.contains("PostBufferSize 3000000 KB does not fit at line 1; using "
                             "2147483647 bytes"));
    EXPECT_TRUE(log.contains("ConnectTimeout -5 is negative"));
    EXPECT_TRUE(log.contains("MaxConnections -1 is negative"));
}

// 0 buffers nothing and negative sizes buffer a counted body whole: both are kept as they
// are, and only a size whose bytes overflow is clamped, with a warning.
TEST(ConfigParser, PostBufferSizeKeepsZeroAndNegativeSizes)
{
    // The rows sit on both sides of each limit. 2097151 KB is 2147482624 bytes and still fits,
    // while one more gives 2147483648, one above the maximum, and is clamped. On the negative side
    // -2097152 KB is exactly the minimum and needs no warning, while -2097153 KB goes below it.
    const struct {
        // Kept as text because it is pasted into the attribute as it stands, and it also names the
        // row when a check fails.
        const char *kilobytes;
        int32_t bytes;
        bool warned;
    } cases[] = {
            {"0", 0, false},
            {"64", 65536, false},
            {"-1", -1024, false},
            {"2097151", 2147482624, false},
            {"2097152", INT32_MAX, true},
            {"-2097152", INT32_MIN, false},
            {"-2097153", INT32_MIN, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kilobytes);
        // A new capture for each row, so that a warning from an earlier row cannot satisfy the
        // check of a later one.
        LogCapture log(LOG_WARN);
        ParsedConfig p(std::string("<Config><ServerGroup Name=\"g\" PostBufferSize=\"") +
                       c.kilobytes +
                       "\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
                       "Port=\"80\"/></Server></ServerGroup></Config>");
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(serverGroupGetPostBufferSize(configGetServerGroup(p.config(), "g")), c.bytes);
        // Compares for equality instead of only looking for the warning, so the rows marked false
        // also prove that nothing about this attribute is logged.
        EXPECT_EQ(log.contains("PostBufferSize"), c.warned);
    }
}

// RemoveSpecialHeaders off is meant for a trusted proxy in front; without the trusted-proxy
// check the "$" headers are still removed, and the file says so when it loads.
TEST(ConfigParser, RemoveSpecialHeadersOffWithoutTrustedProxiesIsWarnedAbout)
{
    // Both runs switch RemoveSpecialHeaders off and differ only in TrustedProxyEnable, so a change
    // in the outcome can come from that setting alone.
    for (const char *trusted : {"false", "true"}) {
        SCOPED_TRACE(trusted);
        LogCapture log(LOG_WARN);
        ParsedConfig p(std::string("<Config TrustedProxyEnable=\"") + trusted +
                       "\"><ServerGroup Name=\"g\" RemoveSpecialHeaders=\"false\"><Server "
                       "Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"80\"/></Server>"
                       "</ServerGroup></Config>");
        ASSERT_TRUE(p.ok());
        // The warning is expected for "false" and must be absent for "true". It names the group,
        // here "g", because the setting belongs to a group while the proxy check belongs to the
        // whole file.
        EXPECT_EQ(log.contains("WARNING: vx_config_parser: configParserParse: "
                               "RemoveSpecialHeaders is false for g but TrustedProxyEnable is "
                               "false"),
                  strcmp(trusted, "false") == 0);
    }
}

TEST(ConfigParser, WarningsForOddButLoadableFiles)
{
    LogCapture log(LOG_WARN);
    // Puts several oddities into one file: an unknown attribute, a Property without a Name, two
    // WLMLibrary properties in different case, a route without host or URI group, and a route
    // without a server group. Each must be reported, and none may hide another or stop the parse.
    ParsedConfig p("<Config Bogus=\"1\"><Property Value=\"x\"/><Property Name=\"WLMLibrary\" "
                   "Value=\"/lib/first.so\"/><Property name=\"wlmlibrary\" "
                   "Value=\"/lib/last.so\"/>" +
                   ONE_GROUP +
                   "<Route ServerGroup=\"g\"/><Route VirtualHostGroup=\"x\"/>"
                   "<VirtualHostGroup Name=\"x\"><VirtualHost Name=\"*\"/>"
                   "</VirtualHostGroup></Config>");
    // The second Route names group "x" before the file defines it, and that does not fail the
    // file: the order of routes and groups is free.
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_TRUE(log.contains("WARNING: vx_config_parser: handleConfigStart: Unknown property "
                             "Bogus.  It will be ignored."));
    EXPECT_TRUE(log.contains("handlePropertyEnd: Property without Name at line 1 is ignored"));
    EXPECT_TRUE(log.contains("names neither a VirtualHostGroup nor a UriGroup"));
    EXPECT_TRUE(log.contains("names no ServerGroup"));
    // Only the last WLMLibrary of the file is tried; it does not exist.
    EXPECT_TRUE(log.contains("Failed to load wlm library /lib/last.so"));
    // Shows that the first library was not even tried. An attempt would have left its path in the
    // log, as it does for the last one.
    EXPECT_FALSE(log.contains("/lib/first.so"));
    // A library that cannot be loaded leaves the configuration as if none had been named, and the
    // file still loads.
    EXPECT_EQ(configHasCustomWLM(p.config()), 0);
    int properties = 0;
    ListElement *cursor = nullptr;
    for (Property *pr = configGetFirstProperty(p.config(), &cursor); pr != nullptr;
         pr = configGetNextProperty(p.config(), &cursor)) {
        ++properties;
    }
    // Of the three Property elements, the one without a Name is dropped. Both WLMLibrary entries
    // stay in the list, although only the last of them is acted on.
    EXPECT_EQ(properties, 2);
}

TEST(ConfigParser, PrimaryListNamingNoServerIsIgnored)
{
    LogCapture log(LOG_ERROR);
    ParsedConfig p("<Config>" + ONE_GROUP_OPEN +
                   "<PrimaryServers><Server Name=\"ghost\"/></PrimaryServers></ServerGroup>"
                   "</Config>");
    ASSERT_TRUE(p.ok());
    ServerGroup *g = configGetServerGroup(p.config(), "g");
    // When no name in the list matches a server, the list is null and not empty. Code that asks
    // for it has to expect null.
    EXPECT_EQ(serverGroupGetPrimaryServerList(g), nullptr);
    // Without a primary list, the runtime cursor falls back to the servers of the group, so "s"
    // can still be used.
    EXPECT_EQ(serverNames(g, serverGroupGetFirstRuntimeServer, serverGroupGetNextRuntimeServer),
              (std::vector<std::string>{"s"}));
    EXPECT_TRUE(log.contains("No server named in the primary list of server group g exists"));
}

// The ServerGroup in ONE_GROUP has no attribute besides Name. The two settings must come down from
// Config even then, and not only when the group has other attributes to handle.
TEST(ConfigParser, FailoverSettingsReachAGroupWithOnlyItsName)
{
    ParsedConfig p("<Config FailoverToNext=\"true\" MarkBusyDown=\"true\">" + ONE_GROUP +
                   "</Config>");
    ASSERT_TRUE(p.ok());
    ServerGroup *g = configGetServerGroup(p.config(), "g");
    EXPECT_EQ(serverGroupGetFailoverToNext(g), 1);
    EXPECT_EQ(serverGroupGetBusyDown(g), 1);
}

TEST(ConfigParser, NamesAndWordsIgnoreCase)
{
    // Element names, attribute names and words such as RANDOM are each written in an unusual case,
    // so a single comparison that minds the case would fail the test.
    ParsedConfig p("<config refreshinterval=\"-1\"><SERVERGROUP NAME=\"g\" loadbalance=\"RANDOM\">"
                   "<server name=\"s\"><transport hostname=\"127.0.0.1\" port=\"80\"/></server>"
                   "</SERVERGROUP><route servergroup=\"g\"/></config>");
    ASSERT_TRUE(p.ok()) << p.status();
    // A refresh interval of -1 is kept as it is and not replaced, unlike the negative timeout and
    // connection limit tested above.
    EXPECT_EQ(configGetRefreshInterval(p.config()), -1);
    EXPECT_EQ(serverGroupGetLoadBalance(configGetServerGroup(p.config(), "g")), VX_LB_RANDOM);
}

// ---- The file's log ----

class LogSwitch : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Remembers the log in force, so that TearDown can put it back and can tell whether the
        // test left another one installed.
        previous_ = vxLog.load();
    }
    void TearDown() override
    {
        // Puts the old log back first and closes the other one afterwards, so vxLog never points
        // to a closed log. The comparison is needed because a test that installed nothing gets the
        // old log back from the exchange, and closing that would take it away from the tests that
        // follow.
        Log *installed = vxLog.exchange(previous_);
        if (installed != previous_) {
            logClose(installed);
        }
    }
    // Only borrowed, for restoring and comparing. The fixture does not close it.
    Log *previous_ = nullptr;
};

TEST_F(LogSwitch, TheFilesLogBecomesCurrentAfterASuccessfulParse)
{
    // Used only for its directory, in which the log file is created.
    TempConfigFile logDir;
    std::string logPath = logDir.dir() + "/plugin.log";
    ParsedConfig p("<Config><Log Name=\"" + logPath + "\" LogLevel=\"detail\"/>" + ONE_GROUP +
                           "</Config>",
                   /*useFileLog=*/true);
    ASSERT_TRUE(p.ok());
    Log *current = vxLog.load();
    // An ASSERT, because the checks that follow are about the log from the file and would
    // otherwise look at the one that was there before.
    ASSERT_NE(current, previous_);
    EXPECT_STREQ(logGetFilename(current), logPath.c_str());
    EXPECT_EQ(current->level, LOG_DETAIL);
    // The log is still open here. On POSIX systems the name of an open file can be removed, and
    // TearDown closes the Log afterwards.
    unlink(logPath.c_str());
}

TEST_F(LogSwitch, ARejectedFileKeepsTheLogInForce)
{
    // Its errors go to the log in force, and the file's log never becomes current.
    LogCapture log(LOG_ERROR);
    TempConfigFile logDir;
    std::string logPath = logDir.dir() + "/plugin.log";
    // The Log element is valid and comes first. The fault is a route to a group that does not
    // exist, so the parse fails after the file's log is already known.
    ParsedConfig p("<Config><Log Name=\"" + logPath +
                           "\" LogLevel=\"Trace\"/>"
                           "<Route ServerGroup=\"missing\"/></Config>",
                   /*useFileLog=*/true);
    EXPECT_FALSE(p.ok());
    // The capture is the log in force during this test, so an unchanged pointer proves that the
    // file's log was never left installed.
    EXPECT_EQ(vxLog.load(), log.log());
    EXPECT_TRUE(log.contains("Failed to set the server group"));
    unlink(logPath.c_str());
}

TEST_F(LogSwitch, ALogThatCannotBeOpenedIsReportedAndTheParseGoesOn)
{
    LogCapture log(LOG_ERROR);
    ConfigParser *parser = nullptr;
    {
        // The inner block ends the life of the file object right after the parse. The parser
        // outlives it and still answers for its log below.
        TempConfigFile file("<Config><Log Name=\"/nonexistent-dir/x.log\"/>" + ONE_GROUP +
                            "</Config>");
        parser = configParserCreate(file.path().c_str());
        configParserSetConsoleEcho(parser, 0);
        EXPECT_EQ(configParserParse(parser), 1);
    }
    EXPECT_EQ(vxLog.load(), log.log());
    // Null tells the caller that there is no new log to switch to, and the one in force simply
    // stays.
    EXPECT_EQ(configParserGetLog(parser), nullptr);
    // Error number 2 is ENOENT: the directory in the path does not exist, so the file cannot be
    // created there.
    EXPECT_TRUE(log.contains("handleLogEnd: Failed to open log file: '/nonexistent-dir/x.log', "
                             "OS Err: 2"));
    configParserDestroy(parser, 1);
}

// Reloads that go back and forth between log levels (or files) open each Log once: a replaced
// Log stays open for the lines still written through it, and the next file that names it again
// takes it back. Before, every such reload left one more Log and file descriptor open.
TEST_F(LogSwitch, GoingBackToALogTakesBackTheOneStillOpen)
{
    TempConfigFile logDir;
    const std::string logPath = logDir.dir() + "/plugin.log";
    // Each call stands for one reload. The ParsedConfig ends with the lambda, but the Log it
    // installed has to outlive it, because the pointers returned are compared and read later.
    auto parse = [&](const char *level) {
        ParsedConfig p("<Config><Log Name=\"" + logPath + "\" LogLevel=\"" + level + "\"/>" +
                               ONE_GROUP + "</Config>",
                       /*useFileLog=*/true);
        EXPECT_TRUE(p.ok()) << level;
        return vxLog.load();
    };
    Log *detail = parse("Detail");
    Log *error = parse("Error");
    // Both files name the same path, so the level alone is enough to make two separate Logs.
    ASSERT_NE(detail, error);
    // Equal pointers show that the Log from the first two calls is handed out again in each round
    // and no further one is opened.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(parse("Detail"), detail);
        EXPECT_EQ(parse("Error"), error);
    }
    // Taking a Log back must not change it. Each still has the level it was opened with, although
    // both write to the same path.
    EXPECT_EQ(detail->level, LOG_DETAIL);
    EXPECT_EQ(error->level, LOG_ERROR);
    // A file that fails keeps the log in force, and the retired one stays available.
    {
        ParsedConfig bad("<Config><Log Name=\"" + logPath +
                                 "\" LogLevel=\"Detail\"/><Route ServerGroup=\"missing\"/>"
                                 "</Config>",
                         /*useFileLog=*/true);
        EXPECT_FALSE(bad.ok());
        // The rejected file asks for the retired "Detail" log. It must neither make that one
        // current nor close it, and the call after this block shows that it can still be taken
        // back.
        EXPECT_EQ(vxLog.load(), error);
    }
    EXPECT_EQ(parse("Detail"), detail);
    unlink(logPath.c_str());
}

TEST_F(LogSwitch, AnEquivalentLogIsNotOpenedAgain)
{
    // The file below names the path of this capture, and its level Debug matches the one given
    // here. Both have to agree, because another level on the same path would count as a different
    // Log.
    LogCapture log(LOG_DEBUG);
    ParsedConfig p("<Config><Log Name=\"" + log.path() + "\" LogLevel=\"Debug\"/>" + ONE_GROUP +
                           "</Config>",
                   /*useFileLog=*/true);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(vxLog.load(), log.log());
    // The log in force already does what the file asks for, so the parser has opened none and has
    // none to hand over.
    EXPECT_EQ(configParserGetLog(p.parser()), nullptr);
}

// ---- The echo of the file ----

// Every secret of these files must stay out of every log line, whatever its spelling, order,
// quoting or line breaks; the rest of the file is echoed.
TEST(ConfigParserEcho, MasksEveryPassword)
{
    LogCapture log(LOG_TRACE);
    // An echoed line holds at most 1023 characters, as the next test shows. With 1100 characters
    // in front, secretG lies beyond that limit, so the long value tests masking together with
    // cutting.
    std::string longValue(1100, 'x');
    // The letters tell the cases apart: A is an attribute of Config in odd case, B sits in a
    // comment, C has its Value before the Name and on another line, D contains a line break, E has
    // no quotes, F has single quotes, G ends a very long value and H is nested in a Transport.
    ParsedConfig p("<Config sslPKCSPASSWORD=\"secretA\" SSLPKCSdriver=\"/drv.so\">\n"
                   "<!-- <Property Name=\"Password\" Value=\"secretB\"/> -->\n"
                   "<Property Value=\"secretC\"\n   Name=\"Password\"/>\n"
                   "<Property Name=\"keyringPassword\" Value=\"secretD1\nsecretD2\"/>\n"
                   "<Property Name=\"PASSWORD\" Value=secretE/>\n"
                   "<Property Name=\"Password\" Value='secretF'/>\n"
                   "<Property Name=\"Password\" Value=\"" +
                   longValue + "secretG\"/>\n" +
                   "<ServerGroup Name=\"g\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
                   "Port=\"80\">\n<Property Name=\"password\" Value=\"secretH\"/>\n"
                   "</Transport></Server></ServerGroup>\n"
                   "<UriGroup Name=\"u\"><Uri Name=\"/a%20b%s%n\"/></UriGroup>\n"
                   "</Config>\n");
    ASSERT_TRUE(p.ok()) << p.status();
    std::vector<std::string> lines = log.messages();
    int echoed = 0;
    for (const std::string &line : lines) {
        // Each hidden value contains the word "secret", so one search finds a leak of any of them.
        // It runs over all lines at trace level and not only over the echoed ones.
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        if (line.find("vx_config_parser: configParserParse: Config: ") != std::string::npos) {
            ++echoed;
        }
    }
    EXPECT_EQ(echoed, 14); // every line, a masked value's line breaks included
    EXPECT_TRUE(log.contains("Config: <Config sslPKCSPASSWORD=\"********\" "
                             "SSLPKCSdriver=\"/drv.so\">"));
    // The echo keeps the layout of the file: the three leading spaces of this line are still there
    // after the one that belongs to the prefix.
    EXPECT_TRUE(log.contains("Config:    Name=\"Password\"/>"));
    // A URI with percent signs is echoed as it stands, never used as a format.
    EXPECT_TRUE(log.contains("Config: <UriGroup Name=\"u\"><Uri Name=\"/a%20b%s%n\"/></UriGroup>"));
    // Masking applies to the echo alone. The configuration itself has to keep the real value.
    EXPECT_STREQ(configGetPKCSPassword(p.config()), "secretA");
}

TEST(ConfigParserEcho, LongLinesAreCutAndOpenQuotesMasked)
{
    LogCapture log(LOG_DEBUG);
    // The quote after the last Value is never closed. The masking has to cover the rest of the
    // text in that case, and it cannot wait for a closing quote to decide.
    std::string text = "<Config Name=\"" + std::string(2500, 'y') +
                       "\">\r\n<Property "
                       "Name=\"Password\" Value=\"open-secret";
    // Called directly, without a parser, because this text is not a complete file. The length is
    // passed along with the pointer.
    configParserEchoText(text.data(), text.size());
    std::vector<std::string> lines = log.messages();
    size_t longest = 0;
    bool emptyAfterCr = false;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("open-secret"), std::string::npos) << line;
        size_t at = line.find("Config: ");
        if (at != std::string::npos) {
            // The number 8 is the length of the "Config: " prefix, so what is measured is the
            // echoed text alone.
            longest = std::max(longest, line.size() - at - 8);
            emptyAfterCr = emptyAfterCr || line.size() - at - 8 == 0;
        }
    }
    // The first line of the text has more than 2500 characters, and what is left of it in the log
    // is exactly 1023.
    EXPECT_EQ(longest, 1023u);
    EXPECT_TRUE(emptyAfterCr); // CR and LF each end a line
}

// The echo masks by the reader's own tokens; each row gives the echoed lines.
TEST(ConfigParserEcho, MasksByTheReadersTokens)
{
    using namespace std::string_literals;
    using Lines = std::vector<std::string>;
    // Masking follows the names: dbPasswd counts as a password and pass:word does not. In a
    // Property whose Name is a password, the other attributes are masked too, as "Other" shows,
    // while the Name stays readable unless its quote is left open. A masked value still keeps its
    // line breaks, so "a", a break and "b" give two echoed lines.
    struct Case {
        // The rows with a NUL use the s suffix, because a string built from a plain literal would
        // end at the first NUL and lose the part under test.
        std::string text;
        Lines lines;
    } cases[] = {
            {"<a Password=\"p1\" b=\"x\"/>", {"<a Password=\"********\" b=\"x\"/>"}},
            {"<a pass:word=\"x\" dbPasswd=v1 c=\"y\">",
             {"<a pass:word=\"x\" dbPasswd=******** c=\"y\">"}},
            // A quoted '<' opens no tag.
            {"\"<\"Property Name=\"password\" Value=\"v\"",
             {"\"<\"Property Name=\"password\" Value=\"v\""}},
            {"<Property Name=\"password\" Value=\"a\nb\"/>",
             {"<Property Name=\"password\" Value=\"********", "\"/>"}},
            // Quoted text is read on past a NUL, so the Name after it still makes a secret.
            {"<Property Value=\"abc\" Other=\"x\0y\" Name=\"password\"/>"s,
             {"<Property Value=\"********\" Other=\"********\" Name=\"password\"/>"}},
            {"<Property Value=\"v\" Name=\"password",
             {"<Property Value=\"********\" Name=\"********"}},
            // A NUL outside quotes ends the scan, so the text after it is never echoed.
            {"<Config/>\0\n<Property Name=\"password\" Value=\"x\"/>"s, {"<Config/>"}},
    };
    for (const Case &c : cases) {
        // Starts empty for each row, so the lines gathered below belong to this text alone.
        LogCapture log(LOG_DEBUG);
        configParserEchoText(c.text.data(), c.text.size());
        Lines echoed;
        for (const std::string &line : log.messages()) {
            size_t at = line.find("Config: ");
            if (at != std::string::npos) {
                echoed.push_back(line.substr(at + 8));
            }
        }
        // Comparing whole vectors checks the number and order of the lines as well as their text,
        // so an extra line with unmasked content would fail the row.
        EXPECT_EQ(echoed, c.lines) << c.text;
    }
}

// The echo belongs to the debug level. With the log set to DETAIL, the same call that writes lines
// in the tests above has to write none.
TEST(ConfigParserEcho, NothingBelowDebug)
{
    LogCapture log(LOG_DETAIL);
    std::string text = "<Config/>";
    configParserEchoText(text.data(), text.size());
    EXPECT_FALSE(log.contains("Config: "));
}

// ---- A server group without a usable server, through the request path ----

class UnusableGroupRequests : public testing::Test
{
  protected:
    // Clears what earlier tests in the same process may have left behind, since the configuration
    // and the security setup are global and not part of the fixture.
    void SetUp() override
    {
        securityResetForTest();
        varnexSetConfigForTest(nullptr);
        varnexTerminate();
    }
    void TearDown() override
    {
        varnexTerminate();
        securityResetForTest(); // after the configuration: its environments are closed
        // The file in the test sets an install root for the whole process. Other tests here count
        // on having none, such as the one whose HTTPS transports must fail to be set up, so it is
        // cleared again.
        clearPluginInstallRootForTest();
    }
    // Sends one request for the given URI through the plugin. It returns the plugin's result code
    // and copies what the fake browser received into reply, so that two runs can be compared after
    // both browsers are gone.
    static int request(const char *uri, VxFakeReply &reply)
    {
        VxFakeExchange browser({.uri = uri});
        int rc = varnexHandleRequest(browser.info());
        EXPECT_TRUE(browser.clean());
        reply = browser.reply();
        return rc;
    }
    // A member is built before SetUp and destroyed after TearDown, so the fake callbacks are in
    // place for the start and the end of the plugin as well.
    VxFakeCallbacksScope callbacks_;
    // Provides the configuration file and also a directory for the paths of key files that are
    // never created.
    TempConfigFile file_;
};

// The security toolkit loads, but the key database of the only HTTPS transport of group
// "secure" is missing: the file loads, the group's route answers as group "down" does once
// both its servers are marked down, and the route of group "plain" serves.
TEST_F(UnusableGroupRequests, ItsRoutesAnswerAsWhenEveryServerIsDown)
{
    VxTestBackend plain("p1");
    // Started and stopped again to get two port numbers that really belonged to a server and that
    // now have nothing listening on them.
    VxTestBackend d1("d1"), d2("d2");
    ASSERT_TRUE(plain.start());
    ASSERT_TRUE(d1.start());
    ASSERT_TRUE(d2.start());
    d1.stop(); // their ports refuse connections from now on
    d2.stop();
    // Takes the port from the backend object, which still knows it after stop(). The lambda can
    // therefore describe running and stopped backends in the same way.
    auto server = [](const char *name, const VxTestBackend &b) {
        return std::string("<Server Name=\"") + name +
               "\"><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(b.port()) +
               "\" Protocol=\"http\"/></Server>";
    };
    // The directory exists, but nothing is ever written under this name, so both the key database
    // and the stash file are absent.
    const std::string missing = file_.dir() + "/missing";
    // A RetryInterval of 600 seconds keeps "d1" and "d2" marked down from the first request to the
    // second, without which the comparison would have no steady reference. Each group has its own
    // URI prefix, so the path of a request alone decides which group answers.
    ASSERT_TRUE(file_.write(
            "<Config RefreshInterval=\"-1\">\n"
            "<Property Name=\"PluginInstallRoot\" Value=\"" VX_TEST_INSTALL_ROOT "\"/>\n"
            "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>\n"
            "<UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
            "<UriGroup Name=\"tls\"><Uri Name=\"/tls/*\"/></UriGroup>\n"
            "<UriGroup Name=\"down\"><Uri Name=\"/down/*\"/></UriGroup>\n"
            "<ServerGroup Name=\"plain\">" +
            server("p1", plain) +
            "</ServerGroup>\n"
            "<ServerGroup Name=\"secure\"><Server Name=\"s1\">\n"
            "<Transport Hostname=\"127.0.0.1\" Port=\"1\" Protocol=\"https\">\n"
            "<Property Name=\"Keyring\" Value=\"" +
            missing + ".kdb\"/><Property Name=\"Stashfile\" Value=\"" + missing +
            ".sth\"/>\n"
            "</Transport></Server>\n</ServerGroup>\n"
            "<ServerGroup Name=\"down\" RetryInterval=\"600\">" +
            server("d1", d1) + server("d2", d2) +
            "</ServerGroup>\n"
            "<Route VirtualHostGroup=\"v\" UriGroup=\"app\" ServerGroup=\"plain\"/>\n"
            "<Route VirtualHostGroup=\"v\" UriGroup=\"tls\" ServerGroup=\"secure\"/>\n"
            "<Route VirtualHostGroup=\"v\" UriGroup=\"down\" ServerGroup=\"down\"/>\n"
            "</Config>\n"));
    LogCapture log(LOG_ERROR);
    VxStartInfo start{file_.path().c_str(), "test web server"};
    ASSERT_EQ(varnexInit(&start), 0); // the whole file was refused before
    EXPECT_TRUE(log.contains("Server group secure at line 12 of " + file_.path() +
                             " has no usable server"));

    VxFakeReply reply;
    (void) request("/down/x", reply); // marks d1 and d2 down
    // The second request is the reference: both servers are already marked down when it arrives.
    // The reply to the first one is not checked, because at that time they were still being tried.
    VxFakeReply allDown;
    const int allDownRc = request("/down/x", allDown);
    EXPECT_EQ(allDownRc, VX_NO_SERVER);

    VxFakeReply unusable;
    // Compares with the answer just observed and not with fixed numbers. What counts is that an
    // unusable group cannot be told apart from one whose servers are all down, in the result code,
    // the header calls, the status and the body.
    EXPECT_EQ(request("/tls/x", unusable), allDownRc);
    EXPECT_EQ(unusable.writeHeadersCalls, allDown.writeHeadersCalls);
    EXPECT_EQ(unusable.status, allDown.status);
    EXPECT_EQ(unusable.body, allDown.body);
    // This line comes from the choice of a server during the request and not from loading the
    // file, so the reason can also be found in the log at the time of the failure.
    EXPECT_TRUE(log.contains("vx_server_group: NewserverGroupSelectServer: Server group secure "
                             "has no usable server"));

    VxFakeReply served;
    EXPECT_EQ(request("/app/x", served), VX_OK);
    EXPECT_EQ(served.status, 200);
    // One request in all, although four were sent: the ones for the other two groups were not
    // passed on to the healthy backend.
    EXPECT_EQ(plain.requestCount(), 1);
}

} // namespace
