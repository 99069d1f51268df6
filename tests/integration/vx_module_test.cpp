// The module inside a real apache2: claimed requests reach the tests' own application
// servers, the rest stays with Apache, and every rule of the adapter is seen from outside.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_util.h"

#ifndef VX_MODULE_PATH
#define VX_MODULE_PATH ""
#endif

namespace
{

using Clock = std::chrono::steady_clock;

bool moduleBuilt()
{
    return VX_MODULE_PATH[0] != '\0' && access(VX_MODULE_PATH, R_OK) == 0;
}

// Polls `condition` until it holds or the one time-out passes.
bool eventually(const std::function<bool()> &condition)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct ClusterOptions {
    std::string name = "cluster1";
    std::vector<const VxTestBackend *> servers;
    std::string uris = "/app/*";      // blank-separated URI patterns
    std::string groupAttributes = ""; // extra ServerGroup attributes
};

struct XmlOptions {
    std::string configAttributes = "RefreshInterval=\"60\"";
    std::string logLevel = "Warn";
    std::vector<ClusterOptions> clusters;
};

std::string pluginXml(const std::string &logPath, const XmlOptions &o)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    x += "<Config " + o.configAttributes + ">\n";
    // VX_PLUGIN_LOG_LEVEL (Debug, Trace...) raises the plug-in log's level while investigating.
    const char *level = getenv("VX_PLUGIN_LOG_LEVEL");
    x += "  <Log LogLevel=\"" +
         (level != nullptr && *level != '\0' ? std::string(level) : o.logLevel) + "\" Name=\"" +
         logPath + "\"/>\n";
    x += "  <VirtualHostGroup Name=\"default_host\">\n    <VirtualHost Name=\"*:*\"/>\n"
         "  </VirtualHostGroup>\n";
    for (const ClusterOptions &c : o.clusters) {
        x += "  <ServerGroup Name=\"" + c.name + "\" RetryInterval=\"60\" " + c.groupAttributes +
             ">\n";
        for (const VxTestBackend *s : c.servers) {
            x += "    <Server Name=\"" + s->name() + "\" CloneID=\"c" + s->name() +
                 "\" LoadBalanceWeight=\"1\" ConnectTimeout=\"5\" ServerIOTimeout=\"60\">\n"
                 "      <Transport Hostname=\"127.0.0.1\" Port=\"" +
                 std::to_string(s->port()) + "\" Protocol=\"http\"/>\n    </Server>\n";
        }
        x += "    <PrimaryServers>\n";
        for (const VxTestBackend *s : c.servers) {
            x += "      <Server Name=\"" + s->name() + "\"/>\n";
        }
        x += "    </PrimaryServers>\n  </ServerGroup>\n";
        x += "  <UriGroup Name=\"" + c.name + "_uris\">\n";
        size_t start = 0;
        while (start < c.uris.size()) {
            size_t end = c.uris.find(' ', start);
            end = end == std::string::npos ? c.uris.size() : end;
            x += "    <Uri Name=\"" + c.uris.substr(start, end - start) + "\"/>\n";
            start = end + 1;
        }
        x += "  </UriGroup>\n";
        x += "  <Route ServerGroup=\"" + c.name + "\" UriGroup=\"" + c.name +
             "_uris\" VirtualHostGroup=\"default_host\"/>\n";
    }
    x += "</Config>\n";
    return x;
}

XmlOptions oneCluster(std::vector<const VxTestBackend *> servers, std::string groupAttributes = "")
{
    XmlOptions o;
    ClusterOptions c;
    c.servers = std::move(servers);
    c.groupAttributes = std::move(groupAttributes);
    o.clusters.push_back(c);
    return o;
}

// Lines of the plug-in's own log at ERROR or WARNING level.
std::vector<std::string> pluginProblems(const std::string &log)
{
    std::vector<std::string> found;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end;
        std::string line = log.substr(start, end - start);
        if (line.find("- ERROR: ") != std::string::npos ||
            line.find("- WARNING: ") != std::string::npos) {
            found.push_back(line);
        }
        start = end + 1;
    }
    return found;
}

// The output of a command run through the shell, and its exit status.
struct CommandResult {
    int status = -1;
    std::string out;
};

CommandResult runCommand(const std::string &command)
{
    CommandResult r;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        r.out.append(buffer, n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// One apache2 with the module, the configuration file in its temp dir.
class Site
{
  public:
    explicit Site(const std::string &mpm = "event") : apache(mpm)
    {
        apache.addLoadModule("vxa_ap20_module", VX_MODULE_PATH);
        apache.addConfig("VarnexPluginConfig \"" + apache.path("plugin-cfg.xml") + "\"\n");
    }

    std::string logPath() const
    {
        return apache.path("logs/plugin.log");
    }

    ::testing::AssertionResult writeConfig(const XmlOptions &o)
    {
        return apache.writeFile("plugin-cfg.xml", pluginXml(logPath(), o));
    }

    // Rewrites the file with a modification time clearly after the last one, so that a
    // rewrite within the same second still counts as a change.
    ::testing::AssertionResult rewriteConfig(const XmlOptions &o)
    {
        ::testing::AssertionResult w = writeConfig(o);
        if (!w) {
            return w;
        }
        generation_ += 10;
        return apache.setModifiedAhead("plugin-cfg.xml", generation_);
    }

    std::string pluginLog() const
    {
        return apache.readFile("logs/plugin.log");
    }

    // Waits until the access log holds a line containing `text`.
    bool waitForAccessLog(const std::string &text)
    {
        return eventually(
                [&] { return apache.readFile("logs/access.log").find(text) != std::string::npos; });
    }

    ::testing::AssertionResult stopClean()
    {
        ::testing::AssertionResult stopped = apache.stop();
        if (!stopped) {
            return stopped;
        }
        std::vector<std::string> problems = pluginProblems(pluginLog());
        if (!problems.empty()) {
            ::testing::AssertionResult r = ::testing::AssertionFailure();
            r << "plug-in log:";
            for (const std::string &p : problems) {
                r << "\n  " << p;
            }
            return r;
        }
        return ::testing::AssertionSuccess();
    }

    VxTestApache apache;

  private:
    int generation_ = 0;
};

class ModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!VxTestApache::installed()) {
            GTEST_SKIP() << VX_TEST_APACHE_BINARY << " is not installed";
        }
        if (!moduleBuilt()) {
            GTEST_SKIP() << "the module is not built";
        }
    }
};

class ModuleMpmTest : public ::testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        if (!VxTestApache::installed()) {
            GTEST_SKIP() << VX_TEST_APACHE_BINARY << " is not installed";
        }
        if (!moduleBuilt()) {
            GTEST_SKIP() << "the module is not built";
        }
    }
};

std::string mpmName(const ::testing::TestParamInfo<const char *> &info)
{
    return info.param;
}

TEST_P(ModuleMpmTest, ForwardsAClaimedRequestAndLeavesTheRestToApache)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site(GetParam());
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    ASSERT_TRUE(site.apache.writeFile("htdocs/index.txt", "apache's own\n"));
    ASSERT_TRUE(site.apache.start());

    s1.expectRequests(2);
    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse r = client.send({.target = "/app/hello?x=1&y=2"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Backend"), "s1");
    EXPECT_EQ(r.body, "s1\n");

    VxTestHttpResponse own = client.send({.target = "/index.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "apache's own\n");
    EXPECT_FALSE(own.hasHeader("X-Backend"));

    // A second claimed request on the same browser connection.
    VxTestHttpResponse again = client.send({.method = "HEAD", .target = "/app/head"});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.header("X-Backend"), "s1");
    EXPECT_EQ(client.connectCount(), 1);

    ASSERT_TRUE(s1.checkRequests());
    std::vector<VxTestRequest> seen = s1.requests();
    EXPECT_EQ(seen[0].requestLine, "GET /app/hello?x=1&y=2 HTTP/1.1");
    EXPECT_EQ(seen[1].method, "HEAD");
    EXPECT_TRUE(site.stopClean());
}

TEST_P(ModuleMpmTest, BodiesCountedAndChunkedArriveWhole)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.echoBody = true});
    Site site(GetParam());
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    ASSERT_TRUE(site.apache.start());

    const std::string body = vxTestPattern(300000);
    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse counted =
            client.send({.method = "POST", .target = "/app/form", .body = body});
    ASSERT_TRUE(counted.ok) << counted.error;
    EXPECT_EQ(counted.status, 200);
    EXPECT_EQ(counted.body, body);

    VxTestHttpResponse chunked = client.send({.method = "POST",
                                              .target = "/app/upload",
                                              .body = body,
                                              .chunked = true,
                                              .chunkSize = 7000});
    ASSERT_TRUE(chunked.ok) << chunked.error;
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.body, body);

    ASSERT_TRUE(s1.waitForRequests(2));
    std::vector<VxTestRequest> seen = s1.requests();
    for (const VxTestRequest &q : seen) {
        SCOPED_TRACE(q.requestLine);
        EXPECT_TRUE(q.complete);
        EXPECT_EQ(q.body, body);
        // exactly one framing header reaches the application server
        EXPECT_EQ(q.headerCount("Content-Length") + q.headerCount("Transfer-Encoding"), 1);
    }
    EXPECT_EQ(seen.at(0).header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(site.stopClean());
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleMpmTest, ::testing::Values("event", "worker", "prefork"),
                         mpmName);

TEST_F(ModuleTest, RoundRobinAlternatesBetweenTwoServers)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1, &s2})));
    ASSERT_TRUE(site.apache.start());

    s1.expectRequests(4);
    s2.expectRequests(4);
    // One browser connection stays in one server process, whose selection state it sees.
    VxTestHttpClient client(site.apache.port());
    std::string previous;
    for (int i = 0; i < 8; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/rr/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.header("X-Backend"), previous) << "request " << i;
        previous = r.header("X-Backend");
    }
    EXPECT_TRUE(s1.checkRequests());
    EXPECT_TRUE(s2.checkRequests());
    EXPECT_TRUE(site.stopClean());
}

TEST_F(ModuleTest, AffinityByCookieAndByUrlPicksTheNamedClone)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1, &s2})));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send(
                {.target = "/app/cart", .headers = {{"Cookie", "JSESSIONID=0000abcd:cs2"}}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.header("X-Backend"), "s2") << "cookie, request " << i;
    }
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/cart;jsessionid=0000abcd:cs1?a=b"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.header("X-Backend"), "s1") << "URL, request " << i;
    }
    EXPECT_TRUE(site.stopClean());
}

TEST_F(ModuleTest, FailsOverFromAClosedPortAndKeepsThatServerMarkedDown)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1, &s2})));
    s1.stop(); // its port refuses connections now
    ASSERT_TRUE(site.apache.start());
    site.apache.allowLogLine("Connection refused");

    VxTestHttpClient client(site.apache.port());
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/f/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("X-Backend"), "s2");
    }
    // Back again, but marked down until the retry interval (60 s) has passed.
    ASSERT_TRUE(s1.restart());
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/g/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.header("X-Backend"), "s2");
    }
    EXPECT_EQ(s1.connectionCount(), 0);
    EXPECT_EQ(s2.requestCount(), 8);
    EXPECT_TRUE(site.apache.stop());
}

TEST_F(ModuleTest, NoReachableServerIs500)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    s1.stop();
    ASSERT_TRUE(site.apache.start());

    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/down");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.hasHeader("X-Backend"));
    EXPECT_TRUE(site.apache.stop());
}

TEST_F(ModuleTest, StatusMapping413And503AndARelayedStatusLine)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site;
    // PostSizeLimit is in KB; MaxConnections 1 puts the only server at its limit while one
    // request is in flight.
    std::string xml = pluginXml(site.logPath(), oneCluster({&s1}, "PostSizeLimit=\"1\""));
    size_t at = xml.find("ConnectTimeout=");
    xml.insert(at, "MaxConnections=\"1\" ");
    ASSERT_TRUE(site.apache.writeFile("plugin-cfg.xml", xml));
    // One server process, so that the connection count is shared by both requests.
    site.apache.setMpmConfig("StartServers 1\nServerLimit 1\nThreadsPerChild 8\n"
                             "MinSpareThreads 1\nMaxSpareThreads 8\nMaxRequestWorkers 8\n");
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse big =
            client.send({.method = "POST", .target = "/app/big", .body = vxTestPattern(2048)});
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.status, 413);

    s1.pushAnswer({.status = 404, .reason = "Gone Away", .body = "gone\n"});
    VxTestHttpResponse relayed = client.send({.target = "/app/missing"});
    ASSERT_TRUE(relayed.ok) << relayed.error;
    EXPECT_EQ(relayed.status, 404);
    EXPECT_EQ(relayed.statusLine, "HTTP/1.1 404 Gone Away");
    EXPECT_EQ(relayed.body, "gone\n");

    s1.reset();
    s1.pushAnswer({.body = "slow\n", .stallBeforeMs = 3000});
    VxTestHttpResponse slow;
    std::thread first([&] { slow = vxTestHttpGet(site.apache.port(), "/app/slow"); });
    ASSERT_TRUE(s1.waitForRequests(1));
    VxTestHttpResponse busy = vxTestHttpGet(site.apache.port(), "/app/second");
    first.join();
    ASSERT_TRUE(busy.ok) << busy.error;
    EXPECT_EQ(busy.status, 503);
    ASSERT_TRUE(slow.ok) << slow.error;
    EXPECT_EQ(slow.body, "slow\n");
    EXPECT_TRUE(site.apache.stop());
}

TEST_F(ModuleTest, ABrowserThatGoesAwayMidBodyIsLogged400)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.sendRaw("POST /app/gone HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 100000\r\n\r\n" +
                               vxTestPattern(1000)));
    client.close();
    EXPECT_TRUE(site.waitForAccessLog("\"POST /app/gone HTTP/1.1\" 400"))
            << site.apache.readFile("logs/access.log");
    EXPECT_TRUE(site.apache.stop());
}

TEST_F(ModuleTest, ALargeResponseStreamsThroughWhole)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    constexpr uint64_t size = 64ull << 20;
    s1.setHandler([&](const VxTestRequest &q) {
        VxTestAnswer a{.generatedBodyBytes = size};
        a.chunked = q.target.find("chunked") != std::string::npos;
        a.chunkSize = 32768;
        return a;
    });
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    ASSERT_TRUE(site.apache.start());

    const uint64_t checksum = vxTestPatternChecksum(size);
    VxTestHttpClient client(site.apache.port());
    for (const char *target : {"/app/large", "/app/large-chunked"}) {
        SCOPED_TRACE(target);
        VxTestHttpResponse r = client.send({.target = target, .keepBody = false});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.bodyLength, size);
        EXPECT_EQ(r.bodyChecksum, checksum);
    }
    EXPECT_TRUE(site.stopClean());
}

TEST_F(ModuleTest, ABodyCutShortByTheServerNeverLooksComplete)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    ASSERT_TRUE(site.apache.start());

    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "counted");
        VxTestAnswer cut = VxTestAnswer::misbehave(VxTestAction::CloseMidBody, 50000);
        cut.generatedBodyBytes = 200000;
        cut.chunked = chunked;
        s1.pushAnswer(cut);
        VxTestHttpClient client(site.apache.port());
        VxTestHttpResponse r = client.send({.target = "/app/cut", .keepBody = false});
        EXPECT_FALSE(r.ok && r.bodyLength == 200000) << "a cut body arrived complete";
        EXPECT_FALSE(r.ok) << "status " << r.status << ", " << r.bodyLength << " bytes";
    }
    // Apache serves on after a broken response.
    VxTestHttpResponse next = vxTestHttpGet(site.apache.port(), "/app/after");
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(site.apache.stop());
}

TEST_F(ModuleTest, PrivateHeadersReachTheServerAndTheBrowsersCopiesNever)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    ASSERT_TRUE(site.apache.start());

    s1.expectRequests(1);
    VxTestHttpResponse r = VxTestHttpClient(site.apache.port())
                                   .send({.target = "/app/who",
                                          .headers = {{"$VXRA", "6.6.6.6"},
                                                      {"$VXCC", "forged"},
                                                      {"$VXSC", "https"},
                                                      {"rmcorrelator", "forged"},
                                                      {"Keep-Alive", "timeout=99"},
                                                      {"X-Kept", "yes"}}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(s1.checkRequests());
    VxTestRequest q = s1.requests().at(0);
    EXPECT_EQ(q.headerCount("$VXRA"), 1);
    EXPECT_EQ(q.header("$VXRA"), "127.0.0.1");
    EXPECT_FALSE(q.hasHeader("$VXCC"));
    EXPECT_EQ(q.headerCount("$VXSC"), 1);
    EXPECT_EQ(q.header("$VXSC"), "http");
    EXPECT_EQ(q.header("$VXIS"), "false");
    EXPECT_EQ(q.header("$VXSP"), std::to_string(site.apache.port()));
    EXPECT_EQ(q.header("$VXSN"), "127.0.0.1");
    EXPECT_EQ(q.header("$VXPR"), "HTTP/1.1");
    EXPECT_FALSE(q.hasHeader("rmcorrelator"));
    EXPECT_FALSE(q.hasHeader("Keep-Alive"));
    EXPECT_EQ(q.header("X-Kept"), "yes");
    EXPECT_TRUE(site.stopClean());
}

TEST_F(ModuleTest, SkipvxaAndNocanonFromSetEnvIf)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    site.apache.loadModule("setenvif");
    site.apache.addConfig("SetEnvIf Request_URI \"^/app/static/\" skipvxa\n"
                          "SetEnvIf Request_URI \"^/app/raw/\" varnex-nocanon\n"
                          "AllowEncodedSlashes On\n");
    ASSERT_TRUE(site.apache.writeFile("htdocs/app/static/page.txt", "static\n"));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse own = client.send({.target = "/app/static/page.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "static\n");
    EXPECT_EQ(s1.requestCount(), 0);

    s1.expectRequests(2);
    VxTestHttpResponse raw = client.send({.target = "/app/raw/a%2Fb%7Ec?q=%2F"});
    ASSERT_TRUE(raw.ok) << raw.error;
    VxTestHttpResponse canon = client.send({.target = "/app/enc/a%2Fb%7Ec?q=%2F"});
    ASSERT_TRUE(canon.ok) << canon.error;
    ASSERT_TRUE(s1.checkRequests());
    EXPECT_EQ(s1.requests()[0].target, "/app/raw/a%2Fb%7Ec?q=%2F");
    EXPECT_EQ(s1.requests()[1].target, "/app/enc/a/b~c?q=%2F");
    EXPECT_TRUE(site.stopClean());
}

TEST_F(ModuleTest, AChangedConfigurationIsPickedUpWhileApacheServes)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    Site site;
    XmlOptions first = oneCluster({&s1});
    first.configAttributes = "RefreshInterval=\"1\"";
    ASSERT_TRUE(site.writeConfig(first));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse before = client.send({.target = "/app/r"});
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.header("X-Backend"), "s1");

    XmlOptions second = oneCluster({&s2});
    second.configAttributes = "RefreshInterval=\"1\"";
    ASSERT_TRUE(site.rewriteConfig(second));
    int served = 0;
    EXPECT_TRUE(eventually([&] {
        VxTestHttpResponse r = client.send({.target = "/app/r"});
        served += r.ok && r.status == 200 ? 1 : 0;
        EXPECT_TRUE(r.ok && r.status == 200) << r.error << " " << r.status;
        return r.header("X-Backend") == "s2";
    }));
    EXPECT_GT(served, 0);
    EXPECT_TRUE(site.stopClean());
}

TEST_F(ModuleTest, TlsFactsOfAnHttpsBrowserConnection)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    const std::string d = site.apache.dir();
    CommandResult made = runCommand(
            "cd '" + d +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
            "/CN=127.0.0.1 -keyout server.key -out server.crt 2>&1 && openssl req -x509 -newkey "
            "rsa:2048 -nodes -days 2 -subj /CN=browser -keyout client.key -out client.crt 2>&1 "
            "&& chmod 644 server.key client.key");
    ASSERT_EQ(made.status, 0) << made.out;
    site.apache.loadModule("socache_shmcb");
    site.apache.loadModule("ssl");
    site.apache.addConfig("SSLEngine on\nSSLCertificateFile \"" + d +
                          "/server.crt\"\nSSLCertificateKeyFile \"" + d +
                          "/server.key\"\nSSLVerifyClient optional_no_ca\n"
                          "SSLSessionCache \"shmcb:" +
                          d + "/run/ssl_cache(51200)\"\n");
    ASSERT_TRUE(site.apache.start());

    s1.expectRequests(2);
    const std::string url = "https://127.0.0.1:" + std::to_string(site.apache.port());
    CommandResult plain = runCommand("curl -sk -o /dev/null -w '%{http_code}' " + url + "/app/tls");
    EXPECT_EQ(plain.out, "200");
    CommandResult withCert =
            runCommand("curl -sk --cert '" + d + "/client.crt' --key '" + d +
                       "/client.key' -o /dev/null -w '%{http_code}' " + url + "/app/tls-cert");
    EXPECT_EQ(withCert.out, "200");
    ASSERT_TRUE(s1.checkRequests());

    std::string pem = site.apache.readFile("client.crt");
    std::string body;
    for (size_t start = 0; start < pem.size();) {
        size_t nl = pem.find('\n', start);
        if (nl == std::string::npos) {
            break;
        }
        std::string line = pem.substr(start, nl - start);
        if (line.find("-----") == std::string::npos) {
            body += line;
        }
        start = nl + 1;
    }
    std::vector<VxTestRequest> seen = s1.requests();
    for (const VxTestRequest &q : seen) {
        SCOPED_TRACE(q.target);
        EXPECT_EQ(q.header("$VXIS"), "true");
        EXPECT_EQ(q.header("$VXSC"), "https");
        EXPECT_FALSE(q.header("$VXCS").empty());
        EXPECT_EQ(q.header("$VXCS").find(' '), std::string::npos);
    }
    EXPECT_FALSE(seen[0].hasHeader("$VXCC"));
    EXPECT_EQ(seen[1].header("$VXCC"), body);
    EXPECT_TRUE(site.stopClean());
}

TEST_F(ModuleTest, TheDirectiveInsideAVirtualHostStopsTheStart)
{
    Site site;
    ASSERT_TRUE(site.writeConfig(XmlOptions{}));
    site.apache.addConfig("<VirtualHost 127.0.0.1:${VX_TEST_PORT}>\n    VarnexPluginConfig \"" +
                          site.apache.path("plugin-cfg.xml") + "\"\n</VirtualHost>\n");
    ::testing::AssertionResult started = site.apache.start();
    ASSERT_FALSE(started);
    EXPECT_NE(std::string(started.message()).find("VirtualHost"), std::string::npos)
            << started.message();
}

TEST_F(ModuleTest, AFileThatFailsToParseLeavesEveryRequestToApache)
{
    Site site;
    ASSERT_TRUE(site.apache.writeFile("plugin-cfg.xml", "<Config><Property Nme=\"x\"/>"));
    ASSERT_TRUE(site.apache.writeFile("htdocs/app/here.txt", "here\n"));
    ASSERT_TRUE(site.apache.start());
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/here.txt");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "here\n");
    EXPECT_NE(site.apache.errorLog().find("unable to initialize varnex"), std::string::npos);
    EXPECT_TRUE(site.apache.stop());
}

TEST_F(ModuleTest, KillWebServerStartUpOnParseErrStopsTheStart)
{
    Site site;
    ASSERT_TRUE(site.apache.writeFile(
            "plugin-cfg.xml",
            "<Config KillWebServerStartUpOnParseErr=\"true\"><Property Nme=\"x\"/></Config>"));
    site.apache.allowLogLine("Configuration Failed");
    // The listener may already take a connection before the start-up is refused.
    if (site.apache.start()) {
        EXPECT_TRUE(site.apache.waitForErrorLog("Configuration Failed"));
        EXPECT_FALSE(site.apache.stop());
    }
    EXPECT_NE(site.apache.errorLog().find("the web server will not be started"), std::string::npos)
            << site.apache.errorLog();
}

TEST_F(ModuleTest, AnErrorDocumentRedirectToARoutedUriIsForwarded)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.body = "sorry\n"});
    Site site;
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    site.apache.addConfig("ErrorDocument 404 /app/notfound\n");
    ASSERT_TRUE(site.apache.start());

    s1.expectRequests(3);
    VxTestHttpClient client(site.apache.port());
    for (int i = 0; i < 3; ++i) {
        VxTestHttpResponse r = client.send({.target = "/missing-" + std::to_string(i) + ".html"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "sorry\n");
    }
    ASSERT_TRUE(s1.checkRequests());
    EXPECT_EQ(s1.requests()[0].target, "/app/notfound");
    EXPECT_TRUE(site.stopClean());
}

TEST_P(ModuleMpmTest, AGracefulRestartStartsTheCoreAgainWithTheNewFile)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    Site site(GetParam());
    ASSERT_TRUE(site.writeConfig(oneCluster({&s1})));
    ASSERT_TRUE(site.apache.start());
    VxTestHttpResponse before = vxTestHttpGet(site.apache.port(), "/app/one");
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.header("X-Backend"), "s1");

    // The restart's clean-up destroys the configuration; the new pass loads the file anew.
    ASSERT_TRUE(site.writeConfig(oneCluster({&s2})));
    const size_t mark = site.apache.errorLogSize();
    ASSERT_TRUE(site.apache.gracefulRestart());
    EXPECT_FALSE(site.apache.errorLogLines("Varnex Plugins loaded.", mark).empty());
    EXPECT_TRUE(eventually([&] {
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/two");
        return r.ok && r.header("X-Backend") == "s2";
    }));
    EXPECT_TRUE(site.stopClean());
}

// wrk through the module while one application server is stopped and started again and the
// configuration file is rewritten twice. VX_LOAD_SECONDS sets the duration (default 30).
TEST_F(ModuleTest, HoldsUnderLoadThroughAServerRestartAndTwoReloads)
{
    if (access("/usr/bin/wrk", X_OK) != 0) {
        GTEST_SKIP() << "wrk is not installed";
    }
    const char *env = getenv("VX_LOAD_SECONDS");
    const int seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 30;
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    VxTestBackend s3("s3");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    ASSERT_TRUE(s3.start());
    Site site;
    XmlOptions config = oneCluster({&s1, &s2});
    config.configAttributes = "RefreshInterval=\"1\"";
    ASSERT_TRUE(site.writeConfig(config));
    // Apache's own keep-alive limit closes connections under wrk, which counts those as read
    // errors: lift it, so that every error counted is one of the module's.
    // Nor may Apache retire a spare child, which closes its kept-alive connections.
    site.apache.addConfig("MaxKeepAliveRequests 0\nKeepAliveTimeout 60\n");
    site.apache.setMpmConfig("StartServers 2\nServerLimit 2\nThreadsPerChild 64\n"
                             "MinSpareThreads 1\nMaxSpareThreads 128\nMaxRequestWorkers 128\n");
    ASSERT_TRUE(site.apache.start());

    const std::string out = site.apache.path("wrk.out");
    std::thread load([&] {
        // A generous per-request time-out: a loaded machine's pause is no error of the module.
        runCommand("wrk -t 4 -c 64 --timeout 10s -d " + std::to_string(seconds) +
                   "s http://127.0.0.1:" + std::to_string(site.apache.port()) + "/app/load > '" +
                   out + "' 2>&1");
    });
    auto pause = [&](double fraction) {
        std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<int>(seconds * 1000 * fraction)));
    };
    pause(0.2);
    s1.stop();
    pause(0.15);
    EXPECT_TRUE(s1.restart());
    pause(0.15);
    // First reload: s3 joins. Second: s1 leaves.
    XmlOptions withS3 = oneCluster({&s1, &s2, &s3});
    withS3.configAttributes = "RefreshInterval=\"1\"";
    EXPECT_TRUE(site.rewriteConfig(withS3));
    EXPECT_TRUE(eventually([&] { return s3.requestCount() > 0; })) << "the first reload";
    pause(0.15);
    XmlOptions withoutS1 = oneCluster({&s2, &s3});
    withoutS1.configAttributes = "RefreshInterval=\"1\"";
    EXPECT_TRUE(site.rewriteConfig(withoutS1));
    pause(0.1);
    load.join();
    const int s1Before = s1.requestCount();
    for (int i = 0; i < 10; ++i) {
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/after");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(s1.requestCount(), s1Before) << "the second reload";

    std::string report = site.apache.readFile("wrk.out");
    EXPECT_NE(report.find("requests in"), std::string::npos) << report;
    EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
    EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
    EXPECT_TRUE(site.apache.stop());
    EXPECT_EQ(site.apache.errorLog().find(":error]"), std::string::npos) << site.apache.errorLog();
}

} // namespace
