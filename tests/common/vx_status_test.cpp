/*
 * Checks status snapshots of a plugin configuration and the pages made from them. A test parses
 * one shared XML text, changes servers through the server API under the group's mutex, takes a
 * snapshot, and then checks the snapshot's fields or renders it as HTML, JSON or Prometheus text.
 * JSON goes through Python and several Prometheus pages through promtool, so python3 and promtool
 * have to be on the path. The fixture puts a fixed clock in place of the real one. That clock is a
 * variable shared by the tests, so one that moves it has to move it back.
 */
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "esiCache.h"
#include "lib_mutex.h"
#include "lib_stream.h"
#include "vx_config.h"
#include "vx_dwlm.h"
#include "vx_list.h"
#include "vx_memory.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_status.h"
#include "vx_test_config.h"
#include "vx_test_site.h"
#include "vx_transport.h"

namespace
{

using StatusPtr = VxOwned<VxStatus, statusDestroy>;

// Held at namespace scope because the clock hook is given a plain function, which has no other way
// to reach a test's time. A test that sets it back to record an event in the past must restore it
// before taking the snapshot, or the ages and retry times come out wrong.
time_t fixedNow = 1'700'000'000;

time_t fixedClock()
{
    return fixedNow;
}

// Three servers of which two are primary; every secret the file can hold, in places the
// page must never show.
const char *const CLUSTER_XML = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<Config RefreshInterval="30">
  <Property Name="WLMLibrary" Value="/nonexistent/libstatus-wlm.so"/>
  <Property Name="SomeSetting" Value="config-property-value-1"/>
  <VirtualHostGroup Name="default_host">
    <VirtualHost Name="*:*"/>
    <VirtualHost Name="www.example.com:8443"/>
  </VirtualHostGroup>
  <ServerGroup Name="cluster1" RetryInterval="60">
    <Server Name="s1" CloneID="c1" LoadBalanceWeight="4" MaxConnections="10">
      <Transport Hostname="127.0.0.1" Port="9081" Protocol="http">
        <Property Name="Password" Value="transport-password-2"/>
        <Property Name="Keyring" Value="/secret/keyring-3.kdb"/>
        <Property Name="Stashfile" Value="/secret/stash-4.sth"/>
        <Property Name="certLabel" Value="label-5"/>
      </Transport>
    </Server>
    <Server Name="s2" CloneID="c2" LoadBalanceWeight="2">
      <Transport Hostname="127.0.0.1" Port="9082" Protocol="http"/>
    </Server>
    <Server Name="s3" LoadBalanceWeight="1">
      <Transport Hostname="127.0.0.1" Port="9083" Protocol="http"/>
    </Server>
    <PrimaryServers>
      <Server Name="s1"/>
      <Server Name="s2"/>
    </PrimaryServers>
    <BackupServers>
      <Server Name="s3"/>
    </BackupServers>
  </ServerGroup>
  <ServerGroup Name="lonely">
    <Server Name="only">
      <Transport Hostname="127.0.0.1" Port="9090" Protocol="http"/>
    </Server>
  </ServerGroup>
  <UriGroup Name="cluster1_uris">
    <Uri Name="/app/*"/>
    <Uri Name="/shop/*"/>
  </UriGroup>
  <Route ServerGroup="cluster1" UriGroup="cluster1_uris" VirtualHostGroup="default_host"/>
  <Route ServerGroup="lonely" VirtualHostGroup="default_host"/>
  <RequestMetrics armEnabled="false" rmEnabled="true" traceLevel="HOPS" loggingEnabled="true">
    <filters enable="true" type="URI">
      <filterValues enable="true" value="/app/secret-uri-filter"/>
      <filterValues enable="false" value="/shop"/>
    </filters>
  </RequestMetrics>
</Config>
)";

// Each entry must match a value in CLUSTER_XML letter for letter, since a misspelt one would never
// be found and its check would pass for nothing. They use only letters, digits, "-", "/" and ".",
// which the formats write unchanged, so a plain search would find a leak. The filter value "/shop"
// cannot be listed, because the detail view rightly shows the same text as a URI.
const char *const SECRETS[] = {"config-property-value-1",
                               "transport-password-2",
                               "/secret/keyring-3.kdb",
                               "/secret/stash-4.sth",
                               "label-5",
                               "/app/secret-uri-filter"};

// Collects the whole page in a string. The view takes its detail flag from the snapshot, so the
// page never asks for lists that the snapshot was taken without. A refresh of 0 means no automatic
// reload.
std::string render(const VxStatus *status, int32_t format, int32_t refresh = 0)
{
    std::string page;
    VxStatusView view{format, status->detail, refresh};
    // The lambda captures nothing, so it can serve as a C callback; the string travels through the
    // void pointer instead. Returning 1 asks for more output, while 0 would end the rendering, as
    // the last test checks.
    auto append = [](void *arg, const char *data, size_t length) {
        static_cast<std::string *>(arg)->append(data, length);
        return 1;
    };
    EXPECT_EQ(statusRender(status, &view, append, &page), 1);
    return page;
}

// Runs `command` with `text` in a file whose name stands for the first "%s" of it.
VxTestCommand runOn(const std::string &text, std::string command)
{
    // It has to be a writable array, not a pointer to a literal, because mkstemp overwrites the
    // six X characters with the name it picked.
    char path[] = "/tmp/vx-status-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // Only the first "%s" is replaced, and no printf is involved, so other percent signs in the
    // command stay as they are. A command without "%s" makes find return npos, and replace then
    // throws std::out_of_range.
    command.replace(command.find("%s"), 2, path);
    VxTestCommand result = vxTestRun(command);
    unlink(path);
    return result;
}

// Every JSON value as "path=value" lines, parsed by Python's json module (strict: NaN and
// stray text are errors).
std::string flattenJson(const std::string &text)
{
    // The script walks nested objects and arrays and joins keys and array indexes with dots, so
    // {"a":[{"b":1}]} prints "a.0.b=1". Values go through json.dumps: strings keep their quotes,
    // and true, false and null appear in JSON spelling. An empty object or array prints nothing.
    // Standard error is merged into the output, so a parse error shows up in the failure message.
    VxTestCommand c = runOn(text, "python3 -c 'import json,sys\n"
                                  "def walk(p, v):\n"
                                  "    if isinstance(v, dict):\n"
                                  "        [walk(p + [k], x) for k, x in v.items()]\n"
                                  "    elif isinstance(v, list):\n"
                                  "        [walk(p + [str(i)], x) for i, x in enumerate(v)]\n"
                                  "    else:\n"
                                  "        print(\".\".join(p) + \"=\" + json.dumps(v))\n"
                                  "walk([], json.load(open(sys.argv[1], encoding=\"utf-8\")))' "
                                  "%s 2>&1");
    EXPECT_EQ(c.status, 0) << c.out << "\n" << text;
    return c.out;
}

// Swaps the server clock for fixedClock before each test and passes null afterwards. Its helpers
// look up a server by name and take a snapshot with a fixed origin: the configuration path, web
// server generation 3, and the caller's detail flag and ESI cache.
class StatusTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        serverSetClockForTest(fixedClock);
    }
    void TearDown() override
    {
        serverSetClockForTest(nullptr);
    }

    // Walks the group with the first/next pair, which keeps its place in the cursor; the cursor
    // starts out null. Returns null when no server has that name, and most callers pass the result
    // straight on, so the name must exist in CLUSTER_XML.
    static Server *server(ServerGroup *group, const char *name)
    {
        ListElement *cursor = nullptr;
        for (Server *s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
             s = serverGroupGetNextServer(group, &cursor)) {
            if (std::string(serverGetName(s)) == name) {
                return s;
            }
        }
        return nullptr;
    }

    // The config may be null, which gives a snapshot without a configuration, and the cache may be
    // null, which leaves the ESI part inactive. The caller owns the result and wraps it in
    // StatusPtr.
    static VxStatus *take(Config *config, int detail = 0, const EsiCache *esi = nullptr)
    {
        VxStatusOrigin origin{"/etc/apache2/varnex/plugin-cfg.xml", 3, detail, esi};
        return statusTakeOf(config, &origin);
    }
};

TEST_F(StatusTest, SnapshotCopiesEachServersStateAndCounters)
{
    ParsedConfig parsed(CLUSTER_XML);
    ASSERT_TRUE(parsed.ok());
    ServerGroup *group = configGetServerGroup(parsed.config(), "cluster1");
    Server *s1 = server(group, "s1");
    Server *s2 = server(group, "s2");
    Server *s3 = server(group, "s3");
    ASSERT_TRUE(s1 && s2 && s3);
    // A socket pair gives the pooled stream a real descriptor without a network server. sv[0] goes
    // into the stream and with it into the pool of s2's transport, so the test itself closes only
    // sv[1], and does so at the end to keep the peer open while the pool is counted.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int code = -1;
    Stream *pooled = openStream(sv[0], 0, 0, nullptr, &code);
    ASSERT_NE(pooled, nullptr);
    ListElement *cursor = nullptr;
    ASSERT_EQ(transportStreamEnqueue(serverGetFirstTransport(s2, &cursor), pooled), 1);
    // Three pairs over only two clone IDs: partitionPairs must come out as 3, so pairs are counted
    // and not distinct servers.
    List *pairs = ParsePartitionIDs("P1:c1;P2:c2;P3:c1");
    ASSERT_NE(pairs, nullptr);
    {
        MutexGuard guard(serverGroupGetMutex(group));
        // s1: three requests, the third failed and marked it down 25 s ago.
        for (int i = 0; i < 3; ++i) {
            serverCountConnection(s1);
        }
        // The two successes and the later failure settle the three counted connections, so pending
        // goes from 3 to 0. The failed request is counted under failures and not in the total,
        // which is why the row for s1 expects total 2 and failed 1.
        serverSetFailoverStatus(s1, VX_OK, 0);
        serverSetFailoverStatus(s1, VX_OK, 0);
        // Moves the clock back only for the mark-down, so that the failure is 25 s old when the
        // snapshot is taken. With a RetryInterval of 60 this leaves 60 - 25 = 35 s until the
        // retry.
        fixedNow -= 25;
        serverSetFailoverStatus(s1, VX_MARK_DOWN, 0);
        fixedNow += 25;
        // s2: two in flight, one by affinity, weight partly used.
        serverCountConnection(s2);
        serverCountConnection(s2);
        serverCountAffinityRequest(s2);
        serverSetCurrentWeight(s2, 1);
        // s3: marked down, and a request is trying it again.
        serverSetFailoverStatus(s3, VX_MARK_DOWN, 1);
        serverSetRetrying(s3, 1);
        serverGroupSetDWLMTable(group, 1);
        List *oldList = nullptr;
        char *oldVersion = nullptr;
        // The list and the heap copy of the version are handed over to the group. The call gives
        // back whatever table it replaced through the last two arguments; this is the group's
        // first table, so the old list must be null.
        serverGroupSetPartitionTable(group, pairs, strdup("v42"), &oldList, &oldVersion);
        ASSERT_EQ(oldList, nullptr);
    }

    StatusPtr status(take(parsed.config()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, getpid());
    EXPECT_STREQ(status->configFile, "/etc/apache2/varnex/plugin-cfg.xml");
    EXPECT_EQ(status->webServerGeneration, 3);
    EXPECT_EQ(status->hasConfig, 1);
    EXPECT_EQ(status->refreshInterval, 30);
    ASSERT_EQ(status->serverGroupCount, 2);
    // Refers into the snapshot and not to the live group, so it is valid only as long as status
    // lives. The check at the end of the test relies on this.
    const VxStatusGroup &g = status->serverGroups[0]; // configured order
    EXPECT_STREQ(g.name, "cluster1");
    EXPECT_STREQ(status->serverGroups[1].name, "lonely");
    EXPECT_EQ(g.loadBalance, VX_LB_ROUND_ROBIN);
    EXPECT_EQ(g.retryInterval, 60);
    EXPECT_EQ(g.sessionAffinity, 1);
    EXPECT_EQ(g.partitionTable, 1);
    EXPECT_STREQ(g.partitionVersion, "v42");
    EXPECT_EQ(g.partitionPairs, 3);
    ASSERT_EQ(g.serverCount, 3);
    // Only s2 counts as up: s1 is down, and s3 does not count while it is merely being retried.
    EXPECT_EQ(g.serversUp, 1);

    // The rows below fill this by position, so a field added or moved here has to be added or
    // moved in each row too. Neighbouring fields often share a type, and the compiler would not
    // notice a swap.
    struct Expected {
        const char *name;
        int32_t role, state;
        int64_t failedAt, retryIn;
        int32_t maxWeight, currentWeight, maxConnections;
        uint32_t pending;
        int64_t total, failed, affinity;
        int32_t pooled;
        int32_t port;
    };
    // s2 was never marked down, so its failedAt and retryIn are 0. s3 failed at the present clock
    // time but has retryIn 0 rather than 60, because a request is already trying it. A server
    // without MaxConnections reports 0, and the current weight is 0 except for s2, where the test
    // set it to 1.
    const Expected rows[] = {
            {"s1", VX_STATUS_ROLE_PRIMARY, VX_STATUS_DOWN, fixedNow - 25, 35, 4, 0, 10, 0, 2, 1, 0,
             0, 9081},
            {"s2", VX_STATUS_ROLE_PRIMARY, VX_STATUS_UP, 0, 0, 2, 1, 0, 2, 2, 0, 1, 1, 9082},
            {"s3", VX_STATUS_ROLE_BACKUP, VX_STATUS_RETRYING, fixedNow, 0, 1, 0, 0, 0, 0, 1, 0, 0,
             9083},
    };
    for (int k = 0; k < 3; ++k) {
        const Expected &e = rows[k];
        const VxStatusServer &s = g.servers[k];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(s.name, e.name);
        EXPECT_EQ(s.role, e.role);
        EXPECT_EQ(s.state, e.state);
        EXPECT_EQ(s.failedAt, e.failedAt);
        EXPECT_EQ(s.retryIn, e.retryIn);
        EXPECT_EQ(s.maxWeight, e.maxWeight);
        EXPECT_EQ(s.currentWeight, e.currentWeight);
        EXPECT_EQ(s.maxConnections, e.maxConnections);
        EXPECT_EQ(s.pending, e.pending);
        EXPECT_EQ(s.totalRequests, e.total);
        EXPECT_EQ(s.failedRequests, e.failed);
        EXPECT_EQ(s.affinityRequests, e.affinity);
        EXPECT_EQ(s.pooled, e.pooled);
        // With a single transport per server, the server's pooled count and that of its transport
        // have to agree: 1 for s2 and 0 for the others. The ASSERT guards the array access that
        // follows.
        ASSERT_EQ(s.transportCount, 1);
        EXPECT_STREQ(s.transports[0].hostname, "127.0.0.1");
        EXPECT_EQ(s.transports[0].port, e.port);
        EXPECT_EQ(s.transports[0].pooled, e.pooled);
    }
    EXPECT_STREQ(g.servers[0].cloneID, "c1");
    EXPECT_EQ(g.servers[2].cloneID, nullptr);
    const VxStatusGroup &lonely = status->serverGroups[1];
    ASSERT_EQ(lonely.serverCount, 1);
    // A group with neither PrimaryServers nor BackupServers gives its server the neutral role, and
    // as the only server of its group it is reported as always up.
    EXPECT_EQ(lonely.servers[0].role, VX_STATUS_ROLE_SERVER);
    EXPECT_EQ(lonely.servers[0].alwaysUp, 1);
    EXPECT_EQ(lonely.partitionTable, 0);
    EXPECT_EQ(lonely.partitionVersion, nullptr);

    // Counts are filled in at either detail level; only the arrays behind them stay null without
    // detail. Code that reads the lists therefore has to check the pointer and not the count.
    EXPECT_EQ(status->routeCount, 2);
    EXPECT_EQ(status->routes, nullptr); // lists on the detail view only
    ASSERT_EQ(status->vhostGroupCount, 1);
    EXPECT_EQ(status->vhostGroups[0].count, 2);
    EXPECT_EQ(status->vhostGroups[0].items, nullptr);
    ASSERT_EQ(status->uriGroupCount, 1);
    EXPECT_EQ(status->uriGroups[0].count, 4); // with the "/app" and "/shop" the parser adds

    const VxStatusReqMetrics &rm = status->reqMetrics;
    EXPECT_EQ(rm.configured, 1);
    EXPECT_EQ(rm.enabled, 1);
    EXPECT_EQ(rm.traceLevel, 1);
    EXPECT_EQ(rm.armEnabled, 0);
    EXPECT_EQ(rm.uriFiltersEnabled, 1);
    // Both filter values are counted, including the one with enable="false". The trace level
    // "HOPS" comes out as the number 1.
    EXPECT_EQ(rm.uriFilters, 2);
    EXPECT_EQ(rm.sourceFilters, 0);
    EXPECT_EQ(status->wlm.configured, 1);
    EXPECT_EQ(status->wlm.active, 0); // the library does not exist
    EXPECT_STREQ(status->wlm.library, "/nonexistent/libstatus-wlm.so");
    EXPECT_EQ(status->esi.active, 0);

    // The snapshot is a copy: later changes do not reach it.
    {
        MutexGuard guard(serverGroupGetMutex(group));
        serverCountConnection(s2);
    }
    // s2 now has three connections in flight, while the snapshot still says 2.
    EXPECT_EQ(g.servers[1].pending, 2u);
    close(sv[1]);
}

TEST_F(StatusTest, DetailViewListsRoutesAndGroupMembersInConfiguredOrder)
{
    ParsedConfig parsed(CLUSTER_XML);
    ASSERT_TRUE(parsed.ok());
    StatusPtr status(take(parsed.config(), /*detail=*/1));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->routeCount, 2);
    EXPECT_STREQ(status->routes[0].serverGroup, "cluster1");
    EXPECT_STREQ(status->routes[0].uriGroup, "cluster1_uris");
    EXPECT_STREQ(status->routes[0].vhostGroup, "default_host");
    EXPECT_STREQ(status->routes[1].serverGroup, "lonely");
    // The second Route names no UriGroup. That is a null pointer in the snapshot and must become
    // null in the JSON, not an empty string.
    EXPECT_EQ(status->routes[1].uriGroup, nullptr);
    const VxStatusNamedList &hosts = status->vhostGroups[0];
    ASSERT_EQ(hosts.count, 2);
    EXPECT_STREQ(hosts.items[0], "*:*");
    EXPECT_STREQ(hosts.items[1], "www.example.com:8443");
    const VxStatusNamedList &uris = status->uriGroups[0];
    // "/app/*" also matches "/app": the parser adds it; the group keeps ascending scores
    ASSERT_EQ(uris.count, 4);
    EXPECT_STREQ(uris.items[0], "/app");
    EXPECT_STREQ(uris.items[1], "/app/*");
    EXPECT_STREQ(uris.items[3], "/shop/*");

    std::string page = render(status.get(), VX_STATUS_HTML);
    EXPECT_NE(page.find("<code>www.example.com:8443</code>"), std::string::npos);
    EXPECT_NE(page.find("<code>/shop/*</code>"), std::string::npos);
    std::string json = flattenJson(render(status.get(), VX_STATUS_JSON));
    EXPECT_NE(json.find("routes.1.serverGroup=\"lonely\""), std::string::npos) << json;
    EXPECT_NE(json.find("routes.1.uriGroup=null"), std::string::npos) << json;
    EXPECT_NE(json.find("uriGroups.0.uris.3=\"/shop/*\""), std::string::npos) << json;
}

// Takes the detail view because it puts the most configuration text on the page. The PKCS password
// is set through the API, as the XML does not contain it.
TEST_F(StatusTest, NoFormatShowsASecret)
{
    ParsedConfig parsed(CLUSTER_XML);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(configSetPKCSPassword(parsed.config(), "pkcs-password-6"), 1);
    StatusPtr status(take(parsed.config(), /*detail=*/1));
    ASSERT_TRUE(status);
    for (int32_t format : {VX_STATUS_HTML, VX_STATUS_JSON, VX_STATUS_PROMETHEUS}) {
        std::string page = render(status.get(), format);
        SCOPED_TRACE(format);
        // Shows that the page has real content; without this, an empty page would pass all the
        // searches for secrets below.
        EXPECT_NE(page.find("cluster1"), std::string::npos);
        for (const char *secret : SECRETS) {
            EXPECT_EQ(page.find(secret), std::string::npos) << secret;
        }
        EXPECT_EQ(page.find("pkcs-password-6"), std::string::npos);
    }
}

// A name as it could stand in a file, or be set through the API, and what each format must
// make of it.
struct EscapeCase {
    const char *name;
    const char *html;
    const char *json; // as the JSON text spells it
    const char *label;
};

const EscapeCase ESCAPES[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
         "\\u003cscript\\u003ealert(1)\\u003c/script\\u003e", "<script>alert(1)</script>"},
        {"a\"b'c&d", "a&quot;b&#39;c&amp;d", "a\\\"b'c\\u0026d", "a\\\"b'c&d"},
        {"back\\slash\nline", "back\\slash\xEF\xBF\xBDline", "back\\\\slash\\u000aline",
         "back\\\\slash\\nline"},
        // a byte that starts no UTF-8 sequence is the ISO-8859-1 character; UTF-8 stays
        {"caf\xE9 na\xC3\xAFve", "caf&#xE9; na\xC3\xAFve", "caf\\u00e9 na\xC3\xAFve",
         "caf\xC3\xA9 na\xC3\xAFve"},
};

TEST_F(StatusTest, NamesAreEscapedForWhereTheyStand)
{
    for (const EscapeCase &c : ESCAPES) {
        SCOPED_TRACE(c.name);
        // Parsed afresh for each case, because the names are changed in the configuration itself.
        // The same name goes to the group and to s2, so one case covers both places.
        ParsedConfig parsed(CLUSTER_XML);
        ASSERT_TRUE(parsed.ok());
        ServerGroup *group = configGetServerGroup(parsed.config(), "cluster1");
        ASSERT_EQ(serverGroupSetName(group, c.name), 1);
        ASSERT_EQ(serverSetName(server(group, "s2"), c.name), 1);
        StatusPtr status(take(parsed.config()));
        ASSERT_TRUE(status);

        std::string html = render(status.get(), VX_STATUS_HTML);
        EXPECT_EQ(html.find(c.name), std::string::npos);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        // The name is checked both as element text and inside a quoted attribute; the second is
        // where an unescaped double quote would end the value early.
        EXPECT_NE(html.find(std::string("Server group ") + c.html + "<span"), std::string::npos);
        EXPECT_NE(html.find(std::string("data-server=\"") + c.html + "\""), std::string::npos);

        std::string json = render(status.get(), VX_STATUS_JSON);
        EXPECT_EQ(json.find("<script"), std::string::npos);
        EXPECT_NE(json.find(std::string("\"name\":\"") + c.json + "\""), std::string::npos) << json;
        // Looks for the key only. The point is that Python accepts the page; the value would be
        // spelled by json.dumps and could differ from c.json, which the search above has already
        // checked in the raw text.
        EXPECT_NE(flattenJson(json).find("serverGroups.0.servers.1.name="), std::string::npos);

        std::string prometheus = render(status.get(), VX_STATUS_PROMETHEUS);
        std::string series = std::string("vxa_server_up{group=\"") + c.label + "\",server=\"" +
                             c.label + "\"} 1\n";
        EXPECT_NE(prometheus.find(series), std::string::npos) << prometheus;
        VxTestCommand check = runOn(prometheus, "promtool check metrics < %s 2>&1");
        EXPECT_EQ(check.status, 0) << check.out;
    }
}

TEST_F(StatusTest, HtmlShowsStatesInColourAndNumbersInHumanUnits)
{
    ParsedConfig parsed(CLUSTER_XML);
    ASSERT_TRUE(parsed.ok());
    ServerGroup *group = configGetServerGroup(parsed.config(), "cluster1");
    {
        MutexGuard guard(serverGroupGetMutex(group));
        Server *s1 = server(group, "s1");
        // A seven-digit count is needed to see digit grouping twice: 1234567 must appear as 1 234
        // 567, with the narrow no-break space &#8239; between the groups.
        for (int i = 0; i < 1234567; ++i) {
            serverCountConnection(s1);
        }
        fixedNow -= 25;
        serverSetFailoverStatus(s1, VX_MARK_DOWN, 1);
        fixedNow += 25;
    }
    StatusPtr status(take(parsed.config()));
    ASSERT_TRUE(status);
    // Set by hand so that the age on the page is exact: fixedNow minus the mark-down time gives 25
    // s, and 60 - 25 gives a retry in 35 s.
    status->takenAt = fixedNow; // the page measures "since" from when it was taken
    std::string page = render(status.get(), VX_STATUS_HTML, /*refresh=*/10);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"server down\" data-group=\"cluster1\" data-server=\"s1\">"),
              std::string::npos);
    EXPECT_NE(page.find("<tr class=\"server up\" data-group=\"cluster1\" data-server=\"s2\">"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"state down\">down</span>"), std::string::npos);
    EXPECT_NE(page.find("(25&nbsp;s), retry in 35&nbsp;s"), std::string::npos);
    EXPECT_NE(page.find("1&#8239;234&#8239;567"), std::string::npos);
    EXPECT_NE(page.find("2 of 3 up"), std::string::npos);
    EXPECT_NE(page.find("ESI page assembly is not active."), std::string::npos);
    EXPECT_NE(page.find("/nonexistent/libstatus-wlm.so</code> is configured but not active"),
              std::string::npos);
    // With refresh left at 0 the page must have no reload tag at all, rather than one with content
    // 0.
    EXPECT_EQ(render(status.get(), VX_STATUS_HTML).find("http-equiv"), std::string::npos);
}

// The objects of the ESI cache test: a key and a size, counted references.
struct CacheObject {
    const char *key;
    int64_t size;
    int refs;
};

// Fills a cache with two objects, then makes one hit and one miss, and takes the snapshot without
// a configuration to show that the ESI part does not depend on one. The objects live on the stack
// and the cache holds pointers to them, so it has to be destroyed before the test returns.
TEST_F(StatusTest, EsiCacheCountersAndSizeWhenACacheIsSetUp)
{
    EsiCache *cache = esiCacheCreate(
            "status", [](void *o) { return static_cast<CacheObject *>(o)->key; },
            [](void *o) { return static_cast<CacheObject *>(o)->size; }, nullptr, nullptr,
            [](void *o) { ++static_cast<CacheObject *>(o)->refs; },
            [](void *o) { --static_cast<CacheObject *>(o)->refs; }, nullptr, nullptr,
            /*maxSize=*/4 * 1024 * 1024);
    ASSERT_NE(cache, nullptr);
    CacheObject a{"/a", 3 * 1024 * 1024, 1};
    CacheObject b{"/b", 100, 1};
    ASSERT_EQ(esiCacheStoreObj(cache, &a), 0);
    ASSERT_EQ(esiCacheStoreObj(cache, &b), 0);
    void *hit = esiCacheObtainObj(cache, "/a");
    ASSERT_EQ(hit, &a);
    // Gives back the reference that the successful lookup took; the missed lookup returned null
    // and has nothing to release.
    esiCacheReleaseObj(cache, hit);
    EXPECT_EQ(esiCacheObtainObj(cache, "/missing"), nullptr);

    StatusPtr status(take(nullptr, 0, cache));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->hasConfig, 0);
    const VxStatusEsi &e = status->esi;
    EXPECT_EQ(e.active, 1);
    // The size covers more than the objects: 3145728 + 100 bytes of data, plus for each of the two
    // entries its key length, 2 for "/a" or "/b", and the fixed overhead. The total stays below
    // the 4 MiB limit, so both entries are kept.
    EXPECT_EQ(e.size, 3 * 1024 * 1024 + 100 + 2 * (2 + ESI_CACHE_ENTRY_OVERHEAD));
    EXPECT_EQ(e.maxSize, 4 * 1024 * 1024);
    EXPECT_EQ(e.entries, 2);
    EXPECT_EQ(e.hits, 1);
    EXPECT_EQ(e.misses, 1);
    // Destroyed before the rendering on purpose of order: the pages below have to come from the
    // numbers copied into the snapshot, not from the cache.
    esiCacheDestroy(cache);

    std::string page = render(status.get(), VX_STATUS_HTML);
    EXPECT_NE(page.find("<tr><th>Size</th><td>3.0&nbsp;MiB of 4.0&nbsp;MiB</td></tr>"),
              std::string::npos);
    std::string prometheus = render(status.get(), VX_STATUS_PROMETHEUS);
    // The leading newline ties the match to the start of a line, so the name inside a # HELP or #
    // TYPE line does not count, and the trailing one keeps 1 from matching 10.
    EXPECT_NE(prometheus.find("\nvxa_esi_cache_hits_total 1\n"), std::string::npos);
    EXPECT_NE(prometheus.find("\nvxa_esi_cache_entries 2\n"), std::string::npos);
    std::string json = flattenJson(render(status.get(), VX_STATUS_JSON));
    EXPECT_NE(json.find("esi.misses=1"), std::string::npos) << json;
}

TEST_F(StatusTest, WithoutConfigurationEachFormatSaysSo)
{
    StatusPtr status(take(nullptr));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->hasConfig, 0);
    EXPECT_NE(render(status.get(), VX_STATUS_HTML).find("No configuration is loaded"),
              std::string::npos);
    std::string json = flattenJson(render(status.get(), VX_STATUS_JSON));
    EXPECT_NE(json.find("configuration.loaded=false"), std::string::npos) << json;
    std::string prometheus = render(status.get(), VX_STATUS_PROMETHEUS);
    EXPECT_NE(prometheus.find("\nvxa_config_loaded 0\n"), std::string::npos);
    VxTestCommand check = runOn(prometheus, "promtool check metrics < %s 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(StatusTest, PrometheusOutputPassesPromtoolAndCarriesTheNumbers)
{
    ParsedConfig parsed(CLUSTER_XML);
    ASSERT_TRUE(parsed.ok());
    ServerGroup *group = configGetServerGroup(parsed.config(), "cluster1");
    {
        MutexGuard guard(serverGroupGetMutex(group));
        serverCountConnection(server(group, "s2"));
        serverSetFailoverStatus(server(group, "s1"), VX_MARK_DOWN, 1);
        // Switches the partition table on without supplying one, so the series for its partitions
        // must still appear, with the value 0.
        serverGroupSetDWLMTable(group, 1);
    }
    StatusPtr status(take(parsed.config()));
    ASSERT_TRUE(status);
    std::string text = render(status.get(), VX_STATUS_PROMETHEUS);
    // Each entry ends in a newline so that the whole value is compared. Two of the three servers
    // in cluster1 count as up because only s1 is marked down.
    for (const char *line : {
                 "vxa_server_up{group=\"cluster1\",server=\"s1\"} 0\n",
                 "vxa_server_up{group=\"lonely\",server=\"only\"} 1\n",
                 "vxa_server_failures_total{group=\"cluster1\",server=\"s1\"} 1\n",
                 "vxa_server_requests_total{group=\"cluster1\",server=\"s2\"} 1\n",
                 "vxa_server_pending_connections{group=\"cluster1\",server=\"s2\"} 1\n",
                 "vxa_server_weight{group=\"cluster1\",server=\"s1\"} 4\n",
                 "vxa_server_max_connections{group=\"cluster1\",server=\"s1\"} 10\n",
                 "vxa_group_servers_up{group=\"cluster1\"} 2\n",
                 "vxa_group_partition_table_partitions{group=\"cluster1\"} 0\n",
                 "vxa_routes 2\n",
                 "vxa_request_metrics_enabled 1\n",
                 "# TYPE vxa_server_requests_total counter\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    // only a marked-down server has a mark-down time
    EXPECT_NE(
            text.find(
                    "vxa_server_marked_down_timestamp_seconds{group=\"cluster1\",server=\"s1\"} " +
                    std::to_string(fixedNow) + "\n"),
            std::string::npos);
    // The sample has to be missing altogether for s2; a value of 0 would read as a mark-down in
    // 1970.
    EXPECT_EQ(
            text.find("vxa_server_marked_down_timestamp_seconds{group=\"cluster1\",server=\"s2\"}"),
            std::string::npos);
    VxTestCommand check = runOn(text, "promtool check metrics < %s 2>&1");
    EXPECT_EQ(check.status, 0) << check.out << text;
}

TEST_F(StatusTest, JsonIsValidAndCarriesTheNumbers)
{
    ParsedConfig parsed(CLUSTER_XML);
    ASSERT_TRUE(parsed.ok());
    ServerGroup *group = configGetServerGroup(parsed.config(), "cluster1");
    {
        MutexGuard guard(serverGroupGetMutex(group));
        serverSetFailoverStatus(server(group, "s1"), VX_MARK_DOWN, 1);
    }
    StatusPtr status(take(parsed.config()));
    ASSERT_TRUE(status);
    std::string json = flattenJson(render(status.get(), VX_STATUS_JSON));
    const std::string markedDownAt = std::to_string(fixedNow);
    // The element type is spelled out because the list mixes literals with one computed
    // std::string, from which no common type could be deduced. retryIn is the full 60 here, as the
    // clock does not move between the mark-down and the snapshot.
    for (const std::string &line : std::initializer_list<std::string>{
                 "configuration.file=\"/etc/apache2/varnex/plugin-cfg.xml\"",
                 "configuration.routes=2",
                 "process.webServerGeneration=3",
                 "serverGroups.0.name=\"cluster1\"",
                 "serverGroups.0.serversUp=2",
                 "serverGroups.0.servers.0.name=\"s1\"",
                 "serverGroups.0.servers.0.state=\"down\"",
                 "serverGroups.0.servers.0.markedDownAt=" + markedDownAt,
                 "serverGroups.0.servers.0.retryIn=60",
                 "serverGroups.0.servers.0.failures=1",
                 "serverGroups.0.servers.0.weight.configured=4",
                 "serverGroups.0.servers.0.connections.maximum=10",
                 "serverGroups.0.servers.2.role=\"backup\"",
                 "serverGroups.0.servers.1.transports.0.port=9082",
                 "serverGroups.1.servers.0.alwaysUp=true",
                 "requestMetrics.traceLevel=1",
                 "customWlm.library=\"/nonexistent/libstatus-wlm.so\"",
                 "esi.active=false",
         }) {
        // flattenJson ends each value with a newline, so adding one here stops "retryIn=60" from
        // matching 600.
        EXPECT_NE(json.find(line + "\n"), std::string::npos) << line << "\n" << json;
    }
}

TEST(StatusQuery, ParsesFormatDetailAndRefresh)
{
    struct Case {
        const char *query;
        int ok;
        VxStatusView view;
    };
    // Only an unknown format makes the parser return 0, and an empty or upper-case one counts as
    // unknown. A bad detail or refresh falls back to 0 and the query is still accepted. Refresh
    // takes whole numbers up to 3600: 3601, a negative number, trailing letters and a number too
    // long for an integer all give 0.
    const Case cases[] = {
            {nullptr, 1, {VX_STATUS_HTML, 0, 0}},
            {"", 1, {VX_STATUS_HTML, 0, 0}},
            {"format=json", 1, {VX_STATUS_JSON, 0, 0}},
            {"detail=1&format=prometheus", 1, {VX_STATUS_PROMETHEUS, 1, 0}},
            {"format=html&refresh=5", 1, {VX_STATUS_HTML, 0, 5}},
            {"refresh=3600&detail=1", 1, {VX_STATUS_HTML, 1, 3600}},
            {"refresh=3601", 1, {VX_STATUS_HTML, 0, 0}},
            {"refresh=99999999999999999999", 1, {VX_STATUS_HTML, 0, 0}},
            {"refresh=0", 1, {VX_STATUS_HTML, 0, 0}},
            {"refresh=-5", 1, {VX_STATUS_HTML, 0, 0}},
            {"refresh=5s", 1, {VX_STATUS_HTML, 0, 0}},
            {"detail=yes", 1, {VX_STATUS_HTML, 0, 0}},
            {"formats=json&x=1", 1, {VX_STATUS_HTML, 0, 0}}, // not the format parameter
            {"format=JSON", 0, {}},                          // names are lower case
            {"format=xml", 0, {}},
            {"format=", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query != nullptr ? c.query : "(none)");
        // Starts with -1 in each field, a value no case expects, so a default that the parser
        // failed to write would show up.
        VxStatusView view{-1, -1, -1};
        ASSERT_EQ(statusParseQuery(c.query, &view), c.ok);
        if (c.ok != 0) {
            EXPECT_EQ(view.format, c.view.format);
            EXPECT_EQ(view.detail, c.view.detail);
            EXPECT_EQ(view.refresh, c.view.refresh);
        }
    }
    EXPECT_STREQ(statusContentType(VX_STATUS_PROMETHEUS),
                 "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_STREQ(statusContentType(VX_STATUS_JSON), "application/json");
    EXPECT_STREQ(statusContentType(VX_STATUS_HTML), "text/html; charset=utf-8");
}

// A callback that returns 0 stands for a closed connection. The renderer must then return 0 itself
// and not call again, so exactly one call is expected in each format, even for the longer detail
// view.
TEST_F(StatusTest, RenderingStopsWhenTheReaderGoesAway)
{
    ParsedConfig parsed(CLUSTER_XML);
    ASSERT_TRUE(parsed.ok());
    StatusPtr status(take(parsed.config(), 1));
    ASSERT_TRUE(status);
    for (int32_t format : {VX_STATUS_HTML, VX_STATUS_JSON, VX_STATUS_PROMETHEUS}) {
        int calls = 0;
        VxStatusView view{format, 1, 0};
        auto refuse = [](void *arg, const char *, size_t) {
            ++*static_cast<int *>(arg);
            return 0;
        };
        EXPECT_EQ(statusRender(status.get(), &view, refuse, &calls), 0);
        EXPECT_EQ(calls, 1);
    }
}

} // namespace
