// Operating the module inside a real apache2: `apache2 -t` checks the plug-in configuration,
// a restart with a broken file keeps the configuration loaded before (and never stops a
// running server), failures say where and why in Apache's own error log, and the access log
// can show which application server answered.
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#ifdef VX_TEST_INSTALL_ROOT
#include "bxt8_test_support.h"
#endif
#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

namespace
{

class ModuleOpsMpmTest : public ::testing::TestWithParam<const char *>
{
};

// One cluster of `servers`, the file checked for changes every second.
VxTestXml reloading(const std::vector<const VxTestBackend *> &servers, const std::string &more = "")
{
    VxTestXml o = vxTestOneCluster(servers);
    o.configAttributes = "RefreshInterval=\"1\"" + (more.empty() ? "" : " " + more);
    return o;
}

// Apache listens before its second reading of the configuration has started the module:
// its lines, and its signal handlers, are there once it says it resumes.
::testing::AssertionResult resumed(const VxTestSite &site)
{
    if (site.apache.waitForErrorLog("resuming normal operations")) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "apache never resumed:\n" << site.apache.errorLog();
}

// `apache2 -t` on the httpd.conf of `apache` (written by its start): exit status and output.
VxTestCommand configTest(const VxTestApache &apache)
{
    const std::string preload = apache.asan() ? "LD_PRELOAD=\"$(g++ -print-file-name=libasan.so)\" "
                                                "ASAN_OPTIONS=detect_leaks=0 "
                                              : "";
    return vxTestRun(preload + VX_TEST_APACHE_BINARY + " -t -f '" + apache.path("httpd.conf") +
                     "' 2>&1");
}

// A broken plug-in configuration, and what Apache's error log must say about it.
struct BrokenFile {
    std::string name;
    std::string text;   // empty: no file at all
    std::string where;  // after the file's path: ":<line>: " (or ": " without a line)
    std::string reason; // the reason given there
};

const std::vector<BrokenFile> &brokenFiles()
{
    static const std::vector<BrokenFile> files = {
            {"unknown attribute", "<Config RefreshInterval=\"1\">\n  <Property Nme=\"x\"/>\n",
             ":2: ", "Unknown attribute: Nme"},
            {"malformed tag",
             "<Config RefreshInterval=\"1\">\n<Log LogLevel=\"Error\" Name=\"x.log\"\n<Foo>\n"
             "</Config>\n",
             ":3: ", "Expected '=' token"},
            {"route to a missing group",
             "<Config RefreshInterval=\"1\">\n<VirtualHostGroup Name=\"v\">\n"
             "<VirtualHost Name=\"*:*\"/>\n</VirtualHostGroup>\n"
             "<Route ServerGroup=\"nope\" VirtualHostGroup=\"v\" UriGroup=\"u\"/>\n</Config>\n",
             ":6: ", "Failed to set the uri group"},
            {"a handled error before the failing one",
             "<Config RefreshInterval=\"1\">\n"
             "  <Property Name=\"PluginInstallRoot\" Value=\"/nonexistent\"/>\n"
             "  <Property Nme=\"x\"/>\n",
             ":3: ", "Unknown attribute: Nme"},
            {"missing file", "", ": ", "No such file or directory"},
    };
    return files;
}

// Whether one line of `text` holds both `a` and `b`.
bool hasLineWith(const std::string &text, const std::string &a, const std::string &b)
{
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

::testing::AssertionResult writeBroken(VxTestSite &site, const BrokenFile &b)
{
    if (b.text.empty()) {
        if (remove(site.configPath().c_str()) != 0) {
            return ::testing::AssertionFailure() << "cannot remove " << site.configPath();
        }
        return ::testing::AssertionSuccess();
    }
    return site.writeConfig(b.text);
}

// What the module writes to the plug-in log about a broken file it met.
const std::vector<std::string> kBrokenFileLines = {"Unknown attribute",
                                                   "Start element returned FALSE",
                                                   "Failed to parse",
                                                   "Failed parsing",
                                                   "Failed to load the config",
                                                   "Expected '=' token",
                                                   "Failed to find uri group",
                                                   "NULL uri group",
                                                   "Failed to set the uri group",
                                                   "End element returned",
                                                   "Failed to stat",
                                                   "unable to load",
                                                   "Config reloading FAILED",
                                                   "path is not valid",
                                                   "non existent location"};

TEST(ModuleOpsTest, ConfigTestFailsOnABrokenFileWithFileLineAndReason)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    VxTestCommand good = configTest(site.apache);
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find("Syntax OK"), std::string::npos) << good.out;

    for (const BrokenFile &b : brokenFiles()) {
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(writeBroken(site, b));
        VxTestCommand bad = configTest(site.apache);
        EXPECT_NE(bad.status, 0) << bad.out;
        EXPECT_EQ(bad.out.find("Syntax OK"), std::string::npos) << bad.out;
        EXPECT_TRUE(hasLineWith(bad.out, site.configPath() + b.where, b.reason)) << bad.out;
    }
    // Loaded without the directive, the module would route nothing: that fails too.
    {
        VxTestApache bare;
        bare.addLoadModule("vxa_ap20_module", VX_TEST_MODULE_PATH);
        ASSERT_TRUE(bare.start());
        VxTestCommand none = configTest(bare);
        EXPECT_NE(none.status, 0) << none.out;
        EXPECT_NE(none.out.find("no VarnexPluginConfig names the plug-in configuration file"),
                  std::string::npos)
                << none.out;
        EXPECT_TRUE(bare.stop());
    }
    // The running server never read any of them.
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s1})));
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/after");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header("X-Backend"), "s1");
    EXPECT_TRUE(site.stopClean());
}

TEST(ModuleOpsTest, AFirstStartWithABrokenFileSaysWhereAndWhyInApachesLog)
{
    for (const BrokenFile &b : brokenFiles()) {
        SCOPED_TRACE(b.name);
        VxTestSite site;
        ASSERT_TRUE(site.ready());
        ASSERT_TRUE(site.writeConfig(VxTestXml{}));
        ASSERT_TRUE(writeBroken(site, b));
        ASSERT_TRUE(site.start());
        ASSERT_TRUE(resumed(site));
        // Apache's own format: its time stamp, the module and the level.
        std::vector<std::string> lines = site.apache.errorLogLines(site.configPath() + b.where);
        bool found = false;
        for (const std::string &line : lines) {
            found = found ||
                    (line.rfind("[", 0) == 0 && line.find(":error] ") != std::string::npos &&
                     line.find(b.reason) != std::string::npos &&
                     line.find("every request is left to the web server") != std::string::npos);
        }
        EXPECT_TRUE(found) << site.apache.errorLog();
        EXPECT_TRUE(site.apache.stop());
    }
}

TEST_P(ModuleOpsMpmTest, ARestartWithABrokenFileKeepsServingThenTakesTheMendedOne)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    VxTestSite site(GetParam());
    ASSERT_TRUE(site.start(reloading({&s1})));
    VxTestHttpResponse before = vxTestHttpGet(site.apache.port(), "/app/before");
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.header("X-Backend"), "s1");

    for (const BrokenFile &b : brokenFiles()) {
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(writeBroken(site, b));
        const size_t mark = site.apache.errorLogSize();
        ASSERT_TRUE(site.apache.gracefulRestart());
        std::vector<std::string> said =
                site.apache.errorLogLines(site.configPath() + b.where, mark);
        ASSERT_FALSE(said.empty()) << site.apache.errorLog();
        EXPECT_NE(said.back().find(":error] "), std::string::npos) << said.back();
        EXPECT_NE(said.back().find(b.reason), std::string::npos) << said.back();
        EXPECT_NE(said.back().find("going on with the configuration loaded before"),
                  std::string::npos)
                << said.back();
        VxTestHttpResponse during = vxTestHttpGet(site.apache.port(), "/app/during");
        ASSERT_TRUE(during.ok) << during.error;
        EXPECT_EQ(during.status, 200);
        EXPECT_EQ(during.header("X-Backend"), "s1");
    }

    // Mended: read at the next check, as any change.
    ASSERT_TRUE(site.rewriteConfig(reloading({&s2})));
    EXPECT_TRUE(vxTestEventually([&] {
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/after");
        return r.ok && r.header("X-Backend") == "s2";
    }));
    EXPECT_TRUE(site.stopClean(kBrokenFileLines));
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleOpsMpmTest, ::testing::ValuesIn(VX_TEST_MPMS), vxTestMpmName);

TEST(ModuleOpsTest, KillWebServerStartUpOnParseErrNeverStopsARunningServer)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    const std::string kill = "KillWebServerStartUpOnParseErr=\"true\"";
    VxTestSite site;
    ASSERT_TRUE(site.start(reloading({&s1}, kill)));
    ASSERT_TRUE(resumed(site));

    ASSERT_TRUE(site.writeConfig("<Config " + kill + "><Property Nme=\"x\"/></Config>\n"));
    const size_t mark = site.apache.errorLogSize();
    ASSERT_TRUE(site.apache.gracefulRestart());
    EXPECT_TRUE(site.apache.running());
    std::vector<std::string> said = site.apache.errorLogLines(site.configPath() + ":1: ", mark);
    ASSERT_FALSE(said.empty()) << site.apache.errorLog();
    EXPECT_NE(said.back().find(":error] "), std::string::npos) << said.back();
    EXPECT_NE(said.back().find("going on with the configuration loaded before"), std::string::npos)
            << said.back();
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/kept");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header("X-Backend"), "s1");
    EXPECT_TRUE(site.stopClean(kBrokenFileLines));
}

TEST(ModuleOpsTest, KillWebServerStartUpOnParseErrAfterAFailedStartLeavesRoutingOff)
{
    // The first start failed without the setting; the restart's file asks for it, and the
    // server that runs goes on, every request still Apache's.
    VxTestSite site;
    ASSERT_TRUE(site.writeConfig("<Config><Property Nme=\"x\"/></Config>\n"));
    ASSERT_TRUE(site.apache.writeFile("htdocs/app/here.txt", "here\n"));
    ASSERT_TRUE(site.start());
    ASSERT_TRUE(resumed(site));
    ASSERT_TRUE(site.writeConfig(
            "<Config KillWebServerStartUpOnParseErr=\"true\"><Property Nme=\"y\"/></Config>\n"));
    const size_t mark = site.apache.errorLogSize();
    ASSERT_TRUE(site.apache.gracefulRestart());
    EXPECT_FALSE(site.apache.errorLogLines("stops only the first start", mark).empty())
            << site.apache.errorLog();
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/here.txt");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "here\n");
    EXPECT_TRUE(site.apache.stop());
}

// The fields the module sets for LogFormat, in a log of their own.
constexpr const char *kUpstreamLogFormat =
        "LogFormat \"%h \\\"%r\\\" %>s server=%{VXA_SERVER}e status=%{VXA_STATUS}e "
        "wait_us=%{VXA_WAIT_US}e attempts=%{VXA_ATTEMPTS}e\" vxupstream\n"
        "CustomLog \"${VX_TEST_DIR}/logs/upstream.log\" vxupstream\n";

// The value of `name=` in `line`, up to the next blank.
std::string fieldOf(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return "(absent)";
    }
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

TEST(ModuleOpsTest, TheAccessLogShowsTheServerThatAnsweredItsStatusWaitAndAttempts)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    s2.setDefaultAnswer({.status = 404, .body = "none here\n", .stallBeforeMs = 200});
    VxTestSite site;
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s1, &s2})));
    s1.stop(); // refuses connections: the affinity to it fails over to s2
    site.apache.addConfig(kUpstreamLogFormat);
    ASSERT_TRUE(site.apache.writeFile("htdocs/own.txt", "own\n"));
    ASSERT_TRUE(site.start());

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse failedOver =
            client.send({.target = "/app/one", .headers = {{"Cookie", "JSESSIONID=0000abcd:cs1"}}});
    ASSERT_TRUE(failedOver.ok) << failedOver.error;
    EXPECT_EQ(failedOver.status, 404);
    VxTestHttpResponse direct = client.send({.target = "/app/two"}); // s1 is marked down now
    ASSERT_TRUE(direct.ok) << direct.error;
    VxTestHttpResponse own = client.send({.target = "/own.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    ASSERT_TRUE(vxTestEventually(
            [&] { return vxTestCountOf(site.apache.readFile("logs/upstream.log"), "\n") >= 3; }));

    const std::string log = site.apache.readFile("logs/upstream.log");
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(log.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u) << log;
    const std::string s2Address = "127.0.0.1:" + std::to_string(s2.port());
    struct Expected {
        const char *request;
        std::string server, status, attempts;
    };
    const Expected expected[] = {{"GET /app/one ", s2Address, "404", "2"},
                                 {"GET /app/two ", s2Address, "404", "1"},
                                 {"GET /own.txt ", "-", "-", "-"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find(expected[i].request), std::string::npos);
        EXPECT_EQ(fieldOf(lines[i], "server"), expected[i].server);
        EXPECT_EQ(fieldOf(lines[i], "status"), expected[i].status);
        EXPECT_EQ(fieldOf(lines[i], "attempts"), expected[i].attempts);
    }
    for (size_t i = 0; i < 2; ++i) {
        // The answering server's own pause is part of the wait, whatever else it holds (the
        // pause is kept to the millisecond).
        const std::string wait = fieldOf(lines[i], "wait_us");
        ASSERT_FALSE(wait.empty()) << lines[i];
        ASSERT_EQ(wait.find_first_not_of("0123456789"), std::string::npos) << lines[i];
        EXPECT_GE(std::stoll(wait), 199000) << lines[i];
    }
    EXPECT_EQ(fieldOf(lines[2], "wait_us"), "-");
    // The failed attempt names the server and its host apart.
    EXPECT_NE(site.pluginLog().find("transaction to 's1' on host '127.0.0.1'"), std::string::npos)
            << site.pluginLog();
    EXPECT_EQ(site.pluginLog().find("'on host"), std::string::npos) << site.pluginLog();
    EXPECT_TRUE(site.stopClean({"Connection refused", "Failed to execute the transaction",
                                "Marking", "Failed to connect", "Failed to create the stream"}));
}

TEST(ModuleOpsTest, ABodyThatEndsAtTheCloseIsNoWarning)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    const std::string body = vxTestPattern(5138);
    s1.setDefaultAnswer({.body = body, .contentLength = false, .keepAlive = false});
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/close-delimited");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(site.pluginLog().find("not expected length"), std::string::npos) << site.pluginLog();
    EXPECT_TRUE(site.stopClean());
}

// A listener that never accepts, its queue full: a connect to it waits in SYN until the
// listener goes, and is refused then.
struct FullListener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;
    FullListener()
    {
        fd = vxTestListen(0, &port);
        listen(fd, 0);
        for (int i = 0; i < 16; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers.push_back(s);
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) {
                break; // this one does not complete: the queue is full
            }
        }
    }
    void closeListener()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    ~FullListener()
    {
        for (int s : fillers) {
            close(s);
        }
        closeListener();
    }
};

TEST(ModuleOpsTest, AConnectRefusedAfterWaitingSaysWhyAndWhere)
{
    FullListener full;
    ASSERT_GE(full.fd, 0);
    VxTestXml o;
    o.logLevel = "Trace"; // the connect's start is a trace line
    o.clusters.push_back({.servers = {{.name = "s1", .port = full.port}}});
    VxTestSite site;
    ASSERT_TRUE(site.start(o));
    VxTestHttpResponse r;
    std::thread ask([&] { r = vxTestHttpGet(site.apache.port(), "/app/wait"); });
    const bool connecting = site.waitForPluginLog("Setting socket to not block for the connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its SYN is out, unanswered
    full.closeListener();                                        // the next one is refused
    ask.join();
    ASSERT_TRUE(connecting) << site.pluginLog();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 500);
    const std::string expected = "varnexGetStream: socket error conditions pending for 127.0.0.1:" +
                                 std::to_string(full.port) + ": Connection refused";
    EXPECT_NE(site.pluginLog().find(expected), std::string::npos) << site.pluginLog();
    EXPECT_TRUE(site.apache.stop());
}

#ifdef VX_TEST_INSTALL_ROOT

// The toolkit's trust-only key database and its stash file in the site, private to the
// children's user as the toolkit demands; the HTTPS cluster of one server on `port`.
::testing::AssertionResult httpsSite(VxTestSite &site, int port, const std::string &installRoot,
                                     VxTestXml &o)
{
    for (const auto &[name, source] :
         {std::pair<std::string, std::string>{"keys/trust.p12", sharedTrustOnlyKeyDb()},
          {"keys/trust.sth", sharedStash()}}) {
        ::testing::AssertionResult w = site.apache.writeFile(name, readFile(source), true);
        if (!w) {
            return w;
        }
        if (chmod(site.apache.path(name).c_str(), 0600) != 0) {
            return ::testing::AssertionFailure() << "chmod " << name;
        }
    }
    VxTestXmlServer server{.name = "s1",
                           .port = static_cast<uint16_t>(port),
                           .protocol = "https",
                           .hostname = "localhost",
                           .properties = {{"Keyring", site.apache.path("keys/trust.p12")},
                                          {"Stashfile", site.apache.path("keys/trust.sth")}}};
    o.logLevel = "Error";
    o.properties = {{"PluginInstallRoot", installRoot}};
    o.clusters = {{.servers = {server}, .retryInterval = 600}};
    return ::testing::AssertionSuccess();
}

TEST(ModuleOpsTest, ATlsAlertOfTheServerIsNamed)
{
    const TestPki &pki = sharedPki();
    // Client certificates required; the key database holds none to present.
    TlsServer mutual({.cert = &pki.server,
                      .clientCa = &pki.ca,
                      .mode = ServerMode::Http,
                      .concurrent = true});
    VxTestSite site;
    VxTestXml o;
    ASSERT_TRUE(httpsSite(site, mutual.port(), VX_TEST_INSTALL_ROOT, o));
    ASSERT_TRUE(site.start(o));
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/mtls");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(r.status, 500);
    // Named where it shows first: on the read of the answer, or on the write of the request
    // when the alert came before it.
    const std::string log = site.pluginLog();
    const std::string at = "localhost:" + std::to_string(mutual.port());
    EXPECT_TRUE(log.find("Failed to read from a new stream to " + at +
                         "; the TLS connection failed: ") != std::string::npos ||
                log.find("Failed to write to " + at + "; the TLS connection failed: ") !=
                        std::string::npos)
            << log;
    EXPECT_NE(log.find("certificate required"), std::string::npos) << log;
    EXPECT_EQ(log.find("App Server may have gone down during read"), std::string::npos) << log;
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleOpsTest, AToolkitThatDoesNotLoadSaysWhichFileAndWhy)
{
    VxTestSite site;
    ASSERT_TRUE(site.apache.writeFile("empty-root/readme.txt", "no toolkit here\n"));
    const std::string root = site.apache.path("empty-root");
    VxTestXml o;
    ASSERT_TRUE(httpsSite(site, 9, root, o));
    ASSERT_TRUE(site.start(o));
    ASSERT_TRUE(resumed(site));
    // Wherever the failure goes (Apache's log while the file cannot load, else the plug-in
    // log), it names the file it looked for and the dynamic loader's reason.
    const std::string said = site.apache.errorLog() + site.pluginLog();
    const std::string file = root + "/bxt8/bxt8_64/lib64/libbxt8ssl_64.so";
    EXPECT_NE(said.find("Failed to load bxt library from " + root + "/bxt8/bxt8_64: " + file +
                        ": cannot open shared object file"),
              std::string::npos)
            << said;
    EXPECT_TRUE(site.apache.stop());
}

#endif

} // namespace
