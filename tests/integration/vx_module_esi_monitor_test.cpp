// The invalidation monitor inside a real apache2 (event and prefork), against the sample
// application server's invalidation servlet: its admin listener sends each message to the
// monitors and shows their replies, and its ESI pages count how often each fragment was
// fetched, so a fragment served from the cache and one fetched again tell themselves apart.
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_apache.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

// POSIX leaves the declaration of environ to the program; it is passed on so that the server
// inherits the test's environment.
extern char **environ;

namespace
{

// One vx_appserver with its admin listener; stopped (SIGTERM, then waited for) at the end.
class AppServer
{
  public:
    // Only keeps the values; start() runs the process. `extra` holds further arguments, such as
    // "--servlet-status" and "404".
    explicit AppServer(std::string name, std::vector<std::string> extra = {})
        : name_(std::move(name)), extra_(std::move(extra))
    {
    }
    // Stops the process even when a failed assertion leaves the test early.
    ~AppServer()
    {
        stop();
    }
    // A copy would hold the same process ID, and both destructors would signal and wait for it.
    AppServer(const AppServer &) = delete;
    AppServer &operator=(const AppServer &) = delete;

    ::testing::AssertionResult start()
    {
        // Port 0 lets the system choose free ports, so tests can run side by side; the chosen
        // numbers are read from the server's output below.
        std::vector<std::string> args = {
                VX_APPSERVER_PATH, "--listen", "127.0.0.1:0", "--name", name_, "--admin-port", "0"};
        args.insert(args.end(), extra_.begin(), extra_.end());
        // The pointers lead into the strings of `args`, so `args` must be complete before this and
        // stay unchanged until the spawn. The null pointer at the end is required.
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            return ::testing::AssertionFailure() << "pipe";
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The server's standard output goes into the pipe, and the child has no use for the read
        // end.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // With our write end open, read() would never report the end of the output if the server
        // exited early, and the loop below would wait for its time-out.
        close(out[1]);
        if (rc != 0) {
            // After a failed spawn the process ID has no defined value; -1 keeps stop() from
            // signalling some other process.
            pid_ = -1;
            close(out[0]);
            return ::testing::AssertionFailure() << "cannot run " << VX_APPSERVER_PATH;
        }
        std::string lines;
        char c = 0;
        pollfd pfd{out[0], POLLIN, 0};
        // Reads byte by byte until both port lines are complete. It also ends on a time-out, an
        // error or the end of the output; the pattern then fails and the message shows what was
        // read so far.
        while (vxTestCountOf(lines, "\n") < 2 && poll(&pfd, 1, vxTestTimeoutMs()) == 1 &&
               read(out[0], &c, 1) == 1) {
            lines += c;
        }
        close(out[0]);
        std::smatch m;
        const std::regex re("listening on 127\\.0\\.0\\.1:(\\d+)\nadmin listening on "
                            "127\\.0\\.0\\.1:(\\d+)\n");
        if (!std::regex_search(lines, m, re)) {
            return ::testing::AssertionFailure() << "vx_appserver said: " << lines;
        }
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        adminPort_ = static_cast<uint16_t>(std::stoi(m[2]));
        return ::testing::AssertionSuccess();
    }
    // Can be called again without harm, as the process ID is reset. Waiting after the signal
    // collects the exit status and makes sure the process is gone on return.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    uint16_t port() const
    {
        return port_;
    }
    const std::string &name() const
    {
        return name_;
    }
    // The admin listener's answer to `target` (POST unless it is /admin/monitors).
    std::string admin(const std::string &target) const
    {
        // A failure comes back as text starting with "admin failed: ". The tests search the answer
        // and print it when nothing is found, so the cause shows up there.
        VxTestHttpClient client(adminPort_);
        VxTestHttpResponse r = client.send({.method = target == "/admin/monitors" ? "GET" : "POST",
                                            .target = target,
                                            .keepAlive = false});
        return r.ok && r.status == 200 ? r.body : "admin failed: " + r.error + r.body;
    }
    // Gives -1 when the answer has no count, so a failed admin call is not mistaken for "no
    // monitors".
    int monitors() const
    {
        std::smatch m;
        const std::string text = admin("/admin/monitors");
        return std::regex_search(text, m, std::regex("monitors: (\\d+)")) ? std::stoi(m[1]) : -1;
    }

  private:
    std::string name_;
    std::vector<std::string> extra_;
    // -1 while no process is running.
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t adminPort_ = 0;
};

VxTestXml esiXml(const std::vector<const AppServer *> &servers, bool monitor = true,
                 std::string logLevel = "Warn")
{
    VxTestXml xml;
    xml.configAttributes = "RefreshInterval=\"1\""; // a rewrite is read within a second
    xml.logLevel = std::move(logLevel);
    xml.properties = {{"esiEnable", "true"},
                      {"esiInvalidationMonitor", monitor ? "true" : "false"}};
    VxTestXmlCluster cluster;
    cluster.uris = "/esi/*";
    for (const AppServer *s : servers) {
        VxTestXmlServer server;
        // The name shows up in the plug-in log behind the cluster's, as in "cluster1_a1", which
        // the tests look for.
        server.name = s->name();
        server.port = s->port();
        cluster.servers.push_back(server);
    }
    xml.clusters.push_back(cluster);
    return xml;
}

// The fetch counts of each fragment in a page: "fragment news from a1, fetch 3".
std::map<std::string, int> fetches(const std::string &page)
{
    // A fragment from the cache keeps its number and one fetched again has a higher number, so
    // comparing two of these maps tells which fragments were fetched in between.
    std::map<std::string, int> out;
    const std::regex re("fragment (\\w+) from \\w+, fetch (\\d+)");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator();
         ++it) {
        out[(*it)[1]] = std::stoi((*it)[2]);
    }
    return out;
}

// Lines the monitor's ending writes at the warning level, and the start failures a test
// provokes: expected wherever a monitor ends.
const std::vector<std::string> monitorEndLines = {"ESI: esiMonitorRun: monitor for",
                                                  "ESI: esiMonitorRun: Invalidating cache for",
                                                  "ESI: esiMonitorReadChar"};

// The parameter is the MPM's name. A test normally begins with startOne(), and TearDown() then
// checks that Apache stopped without unexpected log lines.
class EsiMonitorTest : public ::testing::TestWithParam<const char *>
{
  protected:
    // One server, one child process, the page fetched once: the monitor runs and both
    // fragments are cached.
    ::testing::AssertionResult startOne(std::vector<std::string> extra = {}, bool monitor = true,
                                        std::string logLevel = "Warn")
    {
        // The server starts first because its port, known only once it runs, goes into the
        // plug-in's configuration.
        app = std::make_unique<AppServer>("a1", std::move(extra));
        if (auto r = app->start(); !r) {
            return r;
        }
        site = std::make_unique<VxTestSite>(GetParam());
        // With one child, all pages come from the process that holds the monitor, so their fetch
        // counts can be compared.
        site->apache.setOneProcess();
        if (auto r = site->start(esiXml({app.get()}, monitor, std::move(logLevel))); !r) {
            return r;
        }
        first = page();
        return ::testing::AssertionSuccess();
    }
    // Fetches the page on a connection of its own. A status other than 200 is noted as a failure
    // but does not end the test; `status` and `body` are filled only when asked for.
    std::map<std::string, int> page(int *status = nullptr, std::string *body = nullptr)
    {
        VxTestHttpResponse r = vxTestHttpGet(site->apache.port(), "/esi/page");
        if (status != nullptr) {
            *status = r.status;
        }
        if (body != nullptr) {
            *body = r.body;
        }
        EXPECT_EQ(r.status, 200) << r.rawHead << r.body;
        return fetches(r.body);
    }
    void TearDown() override
    {
        // There is no site if the server failed to start, or if the test stopped and reset it
        // itself. The server goes last, so that it is still there while Apache ends its monitors.
        if (site) {
            EXPECT_TRUE(site->stopClean(expectedLines));
        }
        app.reset();
    }

    std::unique_ptr<AppServer> app;
    std::unique_ptr<VxTestSite> site;
    std::map<std::string, int> first;
    // A copy for each test, which adds the lines it provokes; anything else unexpected fails the
    // teardown.
    std::vector<std::string> expectedLines = monitorEndLines;
};

TEST_P(EsiMonitorTest, InvalidatingADependencyIdRefetchesExactlyItsFragments)
{
    ASSERT_TRUE(startOne());
    ASSERT_EQ(first.size(), 2u) << "the page includes news and weather";
    // The monitor must be connected before the message is sent, or there would be nobody to
    // receive it.
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    EXPECT_EQ(page(), first) << "both fragments come from the cache";

    const std::string sent = app->admin("/admin/invalidate?id=news");
    EXPECT_NE(sent.find("monitor 1: invalidate id news"), std::string::npos) << sent;
    std::map<std::string, int> after;
    // The child handles the message in its own time, so the page is fetched until the number
    // changes; `after` then holds that last page.
    ASSERT_TRUE(vxTestEventually([&] {
        after = page();
        return after["news"] != first["news"];
    }));
    // Needed besides the wait: if the fragment were missing, after["news"] would be 0, which also
    // differs from the first count but is not greater.
    EXPECT_GT(after["news"], first["news"]);
    EXPECT_EQ(after["weather"], first["weather"]) << "another dependency ID stays cached";
    EXPECT_EQ(page(), after) << "the fresh fragment is cached again";
}

TEST_P(EsiMonitorTest, InvalidateAllRefetchesEveryFragment)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    app->admin("/admin/invalidate-all");
    std::map<std::string, int> after;
    ASSERT_TRUE(vxTestEventually([&] {
        after = page();
        return after["news"] != first["news"];
    }));
    // Checked on the same page that showed the new news count, so both fragments must have been
    // dropped together.
    EXPECT_NE(after["weather"], first["weather"]);
}

TEST_P(EsiMonitorTest, GatherRepliesInTheByteLayoutAndResetClearsTheCounters)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    // Both fragments come from the cache here, which is why at least two hits are expected below.
    page(); // two hits
    std::string g = app->admin("/admin/gather?what=0x1080");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g, m, std::regex("hits: (\\d+)"))) << g;
    EXPECT_GE(std::stoi(m[1]), 2) << g;
    EXPECT_EQ(vxTestCountOf(g, "  entry: "), 2) << g;
    EXPECT_NE(g.find("/esi/frag/news"), std::string::npos) << g;
    EXPECT_NE(g.find("/esi/frag/weather"), std::string::npos) << g;
    // int 2, tag 7 and its value, then (12, string, 6) per entry, then 6.
    ASSERT_TRUE(std::regex_search(g, m, std::regex("raw: ([0-9a-f]+)"))) << g;
    const std::string raw = m[1];
    // Eight digits make one int. The first 16 are 2 and 7, digits 16 to 23 hold the value of tag
    // 7, and the first entry's 12 (0c) follows at 24. The last 16 are two sixes: the end of the
    // last entry and the end of the reply.
    EXPECT_EQ(raw.substr(0, 16), "0000000200000007") << raw;
    EXPECT_EQ(raw.substr(24, 8), "0000000c") << raw;
    EXPECT_EQ(raw.substr(raw.size() - 16), "0000000600000006") << raw;

    g = app->admin("/admin/gather?what=0");
    // With nothing asked for, only the leading 2 and the closing 6 remain.
    EXPECT_NE(g.find("raw: 0000000200000006\n"), std::string::npos) << g;

    app->admin("/admin/reset");
    g = app->admin("/admin/gather?what=0x80");
    EXPECT_NE(g.find("hits: 0\n"), std::string::npos) << g;
}

TEST_P(EsiMonitorTest, PidIsTheChildProcessServingTheMonitor)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    const std::string text = app->admin("/admin/pid");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("pid: (\\d+)"))) << text;
    // The first four fields of this file are the process ID, the name in brackets, the state and
    // the parent's ID. Reading them by blanks works because apache2's name has none.
    std::ifstream in("/proc/" + std::string(m[1]) + "/stat");
    std::string pidField, comm, state;
    long ppid = 0;
    ASSERT_TRUE(in >> pidField >> comm >> state >> ppid) << "no such process " << m[1];
    const bool child = ppid == site->apache.pid();
    const bool self = std::stol(m[1]) == site->apache.pid(); // an MPM serving in the parent
    EXPECT_TRUE(child || self) << "pid " << m[1] << " ppid " << ppid;
}

TEST_P(EsiMonitorTest, AnInvalidMessageTypeEndsTheMonitor)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    // Marks the end of the log so far, so the search further down sees only what the bad message
    // caused.
    const size_t mark = site->pluginLog().size();
    app->admin("/admin/send?type=7");
    EXPECT_TRUE(site->waitForPluginLog("ESI: esiMonitorRun: invalid message type: 7"));
    EXPECT_TRUE(vxTestEventually([&] { return app->monitors() == 0; }));
    EXPECT_NE(site->pluginLog().find("terminating...", mark), std::string::npos);
    // This line is provoked on purpose, so the teardown has to accept it.
    expectedLines.push_back("ESI: esiMonitorRun: invalid message type: 7");
}

TEST_P(EsiMonitorTest, TheServletClosingEndsTheLastMonitorWhichEmptiesTheCaches)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    app->admin("/admin/close");
    EXPECT_TRUE(site->waitForPluginLog("ESI: esiMonitorRun: Invalidating cache for"));
    // Fetched once, without retrying: both counts must already be higher. A fragment missing from
    // the page would make at() throw and fail the test.
    const std::map<std::string, int> after = page();
    EXPECT_GT(after.at("news"), first.at("news"));
    EXPECT_GT(after.at("weather"), first.at("weather"));
    // A later request replaces the dropped connection.
    EXPECT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
}

TEST_P(EsiMonitorTest, AReloadReplacesTheMonitorsOfTheOldConfiguration)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    VxTestXml xml = esiXml({app.get()});
    // Any changed property would do; the test only needs a different configuration to be read.
    xml.properties.emplace_back("esiMaxIncludes", "500");
    ASSERT_TRUE(site->rewriteConfig(xml));
    // The pages are part of the wait: requests make the child notice the new file and open the new
    // monitor.
    EXPECT_TRUE(vxTestEventually([&] {
        page();
        return site->pluginLog().find("esiMonitorRun: monitor for cluster1_a1 terminating") !=
               std::string::npos;
    }));
    // The new monitor runs on the new configuration: the servlet's second connection.
    EXPECT_TRUE(vxTestEventually([&] {
        page();
        return app->admin("/admin/monitors").find("monitor 2:") != std::string::npos;
    }));
    // The servlet has seen a second connection but counts one monitor, so the old one is gone.
    EXPECT_EQ(app->monitors(), 1);
    // The stopped monitor's read ends in the middle of the servlet's body: a stop of ours,
    // no error (the teardown refuses any line not listed in expectedLines).
}

TEST_P(EsiMonitorTest, AServletBreakingItsChunkFramingIsStillAnError)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    app->admin("/admin/break");
    EXPECT_TRUE(site->waitForPluginLog(
            "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line"));
    EXPECT_TRUE(site->waitForPluginLog("ESI: esiMonitorRun: Invalidating cache for"));
    // Breaking the framing is reported as an error, unlike a stop of our own, and has to be listed
    // for the teardown.
    expectedLines.push_back("htresponseGetChunk: Failed to scan the chunk length line");
}

TEST_P(EsiMonitorTest, AStopEndsTheMonitorsBeforeTheChildExits)
{
    ASSERT_TRUE(startOne());
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    const size_t mark = site->pluginLog().size();
    // The teardown's checks: no crash, no error of Apache's or of the module's.
    EXPECT_TRUE(site->stopClean(expectedLines));
    // Copied before the site is reset, which also keeps TearDown() from stopping it a second time.
    // The server still runs, so it can confirm below that the connection was closed.
    const std::string log = site->pluginLog().substr(mark);
    site.reset();
    EXPECT_NE(log.find("ESI: esiMonitorRun: monitor for cluster1_a1 terminating"),
              std::string::npos)
            << "the child stopped its monitor and waited for it:\n"
            << log;
    EXPECT_TRUE(vxTestEventually([&] { return app->monitors() == 0; }));
}

TEST_P(EsiMonitorTest, MonitoringOffOpensNothing)
{
    ASSERT_TRUE(startOne({}, /*monitor=*/false));
    // The same counts mean that nothing was fetched again.
    EXPECT_EQ(page(), first) << "the cache works without monitors";
    EXPECT_EQ(app->monitors(), 0);
    EXPECT_EQ(site->pluginLog().find("esiMonitor"), std::string::npos);
}

TEST_P(EsiMonitorTest, TheMonitorRequestCarriesNoBrowserIdentity)
{
    // Set up by hand, not with startOne(): that would fetch a page first, and the monitor would be
    // opened by a request without the cookie.
    app = std::make_unique<AppServer>("a1");
    ASSERT_TRUE(app->start());
    site = std::make_unique<VxTestSite>(GetParam());
    site->apache.setOneProcess();
    ASSERT_TRUE(site->start(esiXml({app.get()})));
    VxTestHttpClient client(site->apache.port());
    VxTestHttpResponse r = client.send(
            {.target = "/esi/page",
             .headers = {{"Cookie", "JSESSIONID=secret-of-a-user"}, {"Authorization", "x"}}});
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(vxTestEventually([&] { return app->monitors() == 1; }));
    const std::string seen = app->admin("/admin/monitors");
    EXPECT_EQ(seen.find("$VX"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("$vx"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("rmcorrelator"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("secret-of-a-user"), std::string::npos) << seen;
    // Shows that the text really holds the monitor's request headers; without that, the searches
    // above that must find nothing would prove little.
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen;
}

TEST_P(EsiMonitorTest, AServletRefusalIsLoggedAndNeverReachesTheBrowser)
{
    ASSERT_TRUE(startOne({"--servlet-status", "404"}));
    int status = 0;
    std::string body;
    // startOne() has already fetched the page once, so this also shows that a page after the first
    // refusal is still answered.
    page(&status, &body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.find("servlet is not available"), std::string::npos) << body;
    // Zero, not -1, so the admin listener did answer.
    EXPECT_EQ(app->monitors(), 0);
    EXPECT_TRUE(site->waitForPluginLog("ESI: esiMonitorCreate: unable to talk to invalidator "
                                       "servlet"));
    expectedLines.push_back("ESI: esiMonitorCreate: unable to talk to invalidator servlet");
    expectedLines.push_back("unable to start the invalidation monitor");
}

TEST_P(EsiMonitorTest, AGroupOfThreeServersGetsAtMostThreeMonitors)
{
    // These servers are local and end with the test, before TearDown() runs. Apache is therefore
    // stopped and the site reset at the end of the test itself.
    AppServer a1("a1"), a2("a2"), a3("a3");
    ASSERT_TRUE(a1.start());
    ASSERT_TRUE(a2.start());
    ASSERT_TRUE(a3.start());
    site = std::make_unique<VxTestSite>(GetParam());
    site->apache.setOneProcess();
    ASSERT_TRUE(site->start(esiXml({&a1, &a2, &a3}, true, "Debug")));
    for (int i = 0; i < 9; ++i) {
        page();
    }
    // A sum of three could also be two on one server and none on another, hence the separate
    // checks below, made after six more pages that must not open a fourth.
    EXPECT_TRUE(
            vxTestEventually([&] { return a1.monitors() + a2.monitors() + a3.monitors() == 3; }));
    for (int i = 0; i < 6; ++i) {
        page();
    }
    EXPECT_EQ(a1.monitors(), 1);
    EXPECT_EQ(a2.monitors(), 1);
    EXPECT_EQ(a3.monitors(), 1);
    EXPECT_TRUE(site->waitForPluginLog("ESI: esiMonitorStart: monitor already started for all "
                                       "active servers in 'cluster1'"));
    EXPECT_TRUE(site->stopClean(expectedLines));
    site.reset();
}

// Each test runs once under event and once under prefork, as the monitors must work with both.
INSTANTIATE_TEST_SUITE_P(Mpm, EsiMonitorTest, ::testing::Values("event", "prefork"), vxTestMpmName);

} // namespace
