// Custom workload management through the module inside a real apache2: the library's list
// decides where a claimed request goes and in which order servers are tried, a declined
// request is Apache's 404, and a clean run of the sample configuration leaves both logs free
// of the module's warnings.
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

#ifndef VX_WLM_SAMPLE_LIB
#define VX_WLM_SAMPLE_LIB ""
#endif
#ifndef VX_WLM_STEER_LIB
#define VX_WLM_STEER_LIB ""
#endif
#ifndef VX_SAMPLE_CONFIG
#define VX_SAMPLE_CONFIG ""
#endif

namespace
{

std::string port(const VxTestBackend &b)
{
    return std::to_string(b.port());
}

// A port that refuses connections: a back end's, once it has stopped.
uint16_t closedPort()
{
    VxTestBackend gone("gone");
    EXPECT_TRUE(gone.start());
    uint16_t p = gone.port();
    gone.stop();
    return p;
}

// What the plug-in logs about a server at `endPoint` (host:port) that refuses connections.
std::vector<std::string> connectFailures(const std::string &endPoint)
{
    return {"'" + endPoint + "' named by the wlm library; will try the next one",
            "varnexGetStream: Failed to connect to app server on host '127.0.0.1', OS err=111",
            // the refusal as the bounded connect (WLMConnectTimeout) sees it
            "vx_common: varnexGetStream: socket error conditions pending",
            "vx_common: varnexExecute: Failed to create the stream"};
}

// One group for "/app/*" whose only server, `decoy`, must never be asked while the library
// chooses; the library named by "WLMLibrary".
VxTestXml wlmXml(const std::string &library, const VxTestBackend &decoy)
{
    VxTestXml o = vxTestOneCluster({&decoy});
    o.properties = {{"WLMLibrary", library}};
    o.clusters[0].primaryServers = false;
    return o;
}

// The sample library's rule, as its header documents it: the client at `address` starts at
// position FNV-1a(address) mod `count` of the list.
size_t sampleFirst(const std::string &address, size_t count)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : address) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash % count;
}

TEST(ModuleWlmTest, TheSampleLibrarySendsTheClientToItsServerAndFailsOverToTheNext)
{
    ASSERT_TRUE(vxTestFileReadable("the sample wlm library", VX_WLM_SAMPLE_LIB));
    VxTestBackend decoy("decoy");
    VxTestBackend a("a");
    VxTestBackend b("b");
    ASSERT_TRUE(vxTestStartAll({&decoy, &a, &b}));
    // Every browser of these tests is 127.0.0.1: put the server it hashes to first in the
    // list's order, so that the fail-over goes to the other.
    VxTestBackend *first = &a;
    VxTestBackend *next = &b;
    if (sampleFirst("127.0.0.1", 2) == 1) {
        std::swap(first, next);
    }
    VxTestSite site;
    // Read beside the configuration file.
    ASSERT_TRUE(site.apache.writeFile("wlm-servers.conf", "# host port\n127.0.0.1 " + port(a) +
                                                                  "\n127.0.0.1 " + port(b) +
                                                                  "  # second\n"));
    ASSERT_TRUE(site.start(wlmXml(VX_WLM_SAMPLE_LIB, decoy)));

    VxTestHttpClient client(site.apache.port());
    for (int i = 0; i < 3; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/placed/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("X-Backend"), first->name()) << "request " << i;
    }
    // Another browser connection, likely another process: the same client, the same server.
    VxTestHttpResponse other = vxTestHttpGet(site.apache.port(), "/app/placed/other");
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.header("X-Backend"), first->name());
    EXPECT_EQ(first->requestCount(), 4);
    ASSERT_GE(first->requestCount(), 1);
    EXPECT_EQ(first->requests()[0].target, "/app/placed/0");

    // Its port closed, the next server of the list takes the requests, a body included.
    first->stop();
    for (int i = 0; i < 2; ++i) {
        VxTestHttpResponse r = client.send(
                {.method = "POST", .target = "/app/moved/" + std::to_string(i), .body = "k=v"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("X-Backend"), next->name()) << "request " << i;
    }
    ASSERT_EQ(next->requestCount(), 2);
    EXPECT_EQ(next->requests()[1].body, "k=v");
    EXPECT_EQ(decoy.connectionCount(), 0);

    // Requests the module leaves to Apache never reach the library's servers.
    ASSERT_TRUE(site.apache.writeFile("htdocs/own.txt", "apache's own\n"));
    VxTestHttpResponse own = client.send({.target = "/own.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.body, "apache's own\n");
    EXPECT_EQ(next->requestCount(), 2);

    // The only complaints: the closed port, for each request that met it.
    const std::string closed = "127.0.0.1:" + std::to_string(first->port());
    EXPECT_TRUE(site.stopClean(connectFailures(closed)));
    EXPECT_TRUE(vxTestLogClean("error.log", site.apache.errorLog()));
    const std::string log = site.pluginLog();
    EXPECT_NE(log.find("'" + closed + "' named by the wlm library; will try the next"),
              std::string::npos)
            << log;
    EXPECT_NE(log.find("wlm sample: 2 servers from " + site.apache.path("wlm-servers.conf")),
              std::string::npos)
            << log;
}

TEST(ModuleWlmTest, TheSampleLibraryWithAnEmptyListDeclinesWith404)
{
    ASSERT_TRUE(vxTestFileReadable("the sample wlm library", VX_WLM_SAMPLE_LIB));
    VxTestBackend decoy("decoy");
    ASSERT_TRUE(decoy.start());
    VxTestSite site;
    // Named by the environment, which wins over a file beside the configuration.
    ASSERT_TRUE(site.apache.writeFile("empty-list.conf", "# nobody\n"));
    ASSERT_TRUE(site.apache.writeFile("wlm-servers.conf", "127.0.0.1 " + port(decoy) + "\n"));
    site.apache.setEnv("VX_WLM_SERVERS", site.apache.path("empty-list.conf"));
    ASSERT_TRUE(site.start(wlmXml(VX_WLM_SAMPLE_LIB, decoy)));

    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/nobody");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.hasHeader("X-Backend"));
    EXPECT_TRUE(site.apache.waitForErrorLog("/app/nobody not found"));
    EXPECT_EQ(decoy.connectionCount(), 0);
    EXPECT_TRUE(site.stopClean({"vx_common: wlmExecute: Failed to get the server list"}));
    EXPECT_TRUE(vxTestLogClean("error.log", site.apache.errorLog(), {"/app/nobody not found"}));
    EXPECT_NE(site.pluginLog().find("wlm sample: 0 servers from " +
                                    site.apache.path("empty-list.conf")),
              std::string::npos)
            << site.pluginLog();
}

// The test library answers as the request's X-Wlm-* headers tell it.
TEST(ModuleWlmTest, WhatTheLibraryAnswersDecidesTheStatusAndTheServer)
{
    ASSERT_TRUE(vxTestFileReadable("the test wlm library", VX_WLM_STEER_LIB));
    VxTestBackend decoy("decoy");
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&decoy, &s1, &s2}));
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    const std::string to1 = "127.0.0.1:" + port(s1);
    const std::string to2 = "127.0.0.1:" + port(s2);
    VxTestSite site;
    ASSERT_TRUE(site.apache.writeFile("htdocs/own.txt", "apache's own\n"));
    ASSERT_TRUE(site.start(wlmXml(VX_WLM_STEER_LIB, decoy)));

    struct Case {
        const char *what;
        std::string target;
        VxTestHeaders headers;
        int status;
        std::string backend; // empty: none
    };
    const std::vector<Case> cases = {
            {"the one named", "/app/one", {{"X-Wlm-Servers", to2}}, 200, "s2"},
            {"in the list's order", "/app/order", {{"X-Wlm-Servers", to1 + "," + to2}}, 200, "s1"},
            {"past a closed port", "/app/past", {{"X-Wlm-Servers", closed + "," + to2}}, 200, "s2"},
            {"past an HTTPS server the configuration does not know",
             "/app/https",
             {{"X-Wlm-Servers", to2 + ":2," + to1}},
             200,
             "s1"},
            {"declined", "/app/declined", {{"X-Wlm-Mode", "decline"}}, 404, ""},
            {"an error of the library", "/app/error", {{"X-Wlm-Mode", "error"}}, 500, ""},
            {"an empty list",
             "/app/empty",
             {{"X-Wlm-Servers", to1}, {"X-Wlm-Count", "0"}},
             500,
             ""},
            {"only closed ports",
             "/app/closed",
             {{"X-Wlm-Servers", closed + "," + closed}},
             500,
             ""},
            {"not claimed: the library is not asked",
             "/own.txt",
             {{"X-Wlm-Mode", "decline"}},
             200,
             ""},
    };
    VxTestHttpClient client(site.apache.port());
    for (const Case &c : cases) {
        const int before1 = s1.requestCount();
        const int before2 = s2.requestCount();
        VxTestHttpResponse r = client.send({.target = c.target, .headers = c.headers});
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.header("X-Backend"), c.backend) << c.what;
        EXPECT_EQ(s1.requestCount() - before1, c.backend == "s1" ? 1 : 0) << c.what;
        EXPECT_EQ(s2.requestCount() - before2, c.backend == "s2" ? 1 : 0) << c.what;
        if (r.closed) {
            client.close();
        }
    }
    ASSERT_GE(s2.requestCount(), 1);
    EXPECT_EQ(s2.requests()[0].target, "/app/one");
    EXPECT_EQ(decoy.connectionCount(), 0);
    EXPECT_TRUE(site.apache.waitForErrorLog("/app/declined not found"));

    std::vector<std::string> expected = connectFailures(closed);
    expected.insert(expected.end(),
                    {"No HTTPS transport to " + to2,
                     "vx_common: wlmExecute: Failed to get the server list",
                     "Error obtaining servers from WLM library",
                     "Failed to find an app server to handle this request",
                     "[127.0.0.1:/app/empty] vx_common: varnexHandleRequest: Failed to handle",
                     "[127.0.0.1:/app/closed] vx_common: varnexHandleRequest: Failed to handle"});
    EXPECT_TRUE(site.stopClean(expected));
    EXPECT_TRUE(vxTestLogClean("error.log", site.apache.errorLog(), {"/app/declined not found"}));
}

// Replaces every `from` in `text` by `to`; false when there was none.
bool replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    bool found = false;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
        found = true;
    }
    return found;
}

TEST(ModuleWlmTest, TheSampleConfigurationRunsCleanWithoutWarnings)
{
    ASSERT_TRUE(vxTestFileReadable("the sample configuration", VX_SAMPLE_CONFIG));
    std::ifstream in(VX_SAMPLE_CONFIG, std::ios::binary);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VxTestBackend shop1("shop1");
    VxTestBackend shop2("shop2");
    VxTestBackend third("third"); // shop3 and admin1 share its port
    ASSERT_TRUE(vxTestStartAll({&shop1, &shop2, &third}));
    VxTestSite site;
    const std::string web = std::to_string(site.apache.port());
    // The sample's fixed ports become the ones of this run; its log goes to the temp dir, one
    // level up so that a warning would be written.
    for (const auto &[from, to] : std::initializer_list<std::pair<std::string, std::string>>{
                 {"Port=\"9081\"", "Port=\"" + port(shop1) + "\""},
                 {"Port=\"9082\"", "Port=\"" + port(shop2) + "\""},
                 {"Port=\"9083\"", "Port=\"" + port(third) + "\""},
                 {"\"*:8080\"", "\"*:" + web + "\""},
                 {"\"127.0.0.1:8080\"", "\"127.0.0.1:" + web + "\""},
                 {"Name=\"/tmp/varnex-plugin.log\"", "Name=\"" + site.logPath() + "\""},
                 {"LogLevel=\"Error\"", "LogLevel=\"Warn\""},
         }) {
        ASSERT_TRUE(replaceAll(xml, from, to)) << "the sample has no " << from;
    }
    ASSERT_TRUE(site.writeConfig(xml));
    ASSERT_TRUE(site.apache.writeFile("htdocs/own.txt", "apache's own\n"));
    ASSERT_TRUE(site.start());

    VxTestHttpClient client(site.apache.port());
    int fromShop1 = 0;
    int fromShop2 = 0;
    for (const char *target :
         {"/shop/a", "/shop/b", "/cart/c", "/page.jsp", "/shop/d?q=1", "/cart/e"}) {
        VxTestHttpResponse r = client.send({.target = target});
        ASSERT_TRUE(r.ok) << target << ": " << r.error;
        EXPECT_EQ(r.status, 200) << target;
        std::string from = r.header("X-Backend");
        fromShop1 += from == "shop1" ? 1 : 0;
        fromShop2 += from == "shop2" ? 1 : 0;
        EXPECT_TRUE(from == "shop1" || from == "shop2") << target << " went to " << from;
    }
    EXPECT_GT(fromShop1, 0);
    EXPECT_GT(fromShop2, 0);
    // A session of shop2 stays there; the admin cluster and Apache's own files.
    for (int i = 0; i < 2; ++i) {
        VxTestHttpResponse r = client.send(
                {.target = "/shop/cart", .headers = {{"Cookie", "JSESSIONID=0000abc:c9082"}}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.header("X-Backend"), "shop2");
    }
    VxTestHttpResponse admin = client.send({.target = "/admin/users"});
    ASSERT_TRUE(admin.ok) << admin.error;
    EXPECT_EQ(admin.status, 200);
    EXPECT_EQ(admin.header("X-Backend"), "third");
    VxTestHttpResponse own = client.send({.target = "/own.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.body, "apache's own\n");
    EXPECT_FALSE(own.hasHeader("X-Backend"));
    VxTestHttpResponse missing = client.send({.target = "/nothing-here.txt"});
    ASSERT_TRUE(missing.ok) << missing.error;
    EXPECT_EQ(missing.status, 404);

    EXPECT_TRUE(site.stopClean());
    // Apache's own "File does not exist" of the missing file is at info level, below this log.
    EXPECT_TRUE(vxTestLogClean("error.log", site.apache.errorLog()));
    EXPECT_EQ(shop1.requestCount() + shop2.requestCount() + third.requestCount(), 9);
}

// A library that fails leaves the configuration to its own groups, and says why where the
// operator looks: the plug-in log of that configuration.
TEST(ModuleWlmTest, ALibraryThatFailsLeavesTheGroupsToRouteAndSaysWhyInThePluginLog)
{
    ASSERT_TRUE(vxTestFileReadable("the sample wlm library", VX_WLM_SAMPLE_LIB));
    struct Case {
        const char *what;
        std::string library;
        bool listFile; // the sample's wlm-servers.conf is written
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
            {"a library that cannot be loaded",
             "/nonexistent/libnowlm.so",
             false,
             {"vx_wlm: loadWLMLibrary: Failed to load wlm library /nonexistent/libnowlm.so: "
              "cannot open shared object file"}},
            {"an initialisation that fails",
             VX_WLM_SAMPLE_LIB,
             false,
             {"wlm sample: cannot read the server list",
              "vx_wlm: wlmInit: Failed to initialize the wlm library rc = 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VxTestBackend s1("s1");
        ASSERT_TRUE(s1.start());
        VxTestSite site;
        ASSERT_TRUE(site.start(wlmXml(c.library, s1)));
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/grouped");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("X-Backend"), "s1");
        EXPECT_TRUE(site.apache.stop());
        const std::string log = site.pluginLog();
        for (const std::string &line : c.logged) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
    }
}

} // namespace
