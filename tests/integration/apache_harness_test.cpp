// The harness itself against the real server: start, serve, stop cleanly under each MPM;
// configuration, environment, error log checks; no server outlives its test; the module's
// site and the checks of its log.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"

namespace
{

// Holds no state of its own: the parameter is an MPM name that the test body passes to
// VxTestApache, so each instance builds, starts and stops a separate server.
class ApacheHarness : public ::testing::TestWithParam<const char *>
{
};

TEST_P(ApacheHarness, ServesAStaticFileOverOneKeptAliveConnectionAndStopsCleanly)
{
    VxTestApache apache(GetParam());
    const std::string page = "static page\n" + vxTestPattern(20000);
    ASSERT_TRUE(apache.writeFile("htdocs/page.txt", page));
    ASSERT_TRUE(apache.start());

    VxTestHttpClient client(apache.port());
    for (int i = 0; i < 3; ++i) {
        VxTestHttpResponse r = client.send({.target = "/page.txt"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, page);
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
    }
    // A count above 1 would mean a reconnect between the three requests, so this is the actual
    // proof of keep-alive; the equal bodies alone would not show it.
    EXPECT_EQ(client.connectCount(), 1);

    // Comes last because keepAlive = false ends the connection with this response, which the
    // closed flag confirms.
    VxTestHttpResponse missing = client.send({.target = "/absent.txt", .keepAlive = false});
    ASSERT_TRUE(missing.ok) << missing.error;
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.closed);

    EXPECT_TRUE(apache.stop());
    EXPECT_FALSE(apache.running());
    // Read only after the stop, because Apache writes the access log line after it has sent the
    // response; an earlier read could miss it.
    EXPECT_NE(apache.readFile("logs/access.log").find("\"GET /page.txt HTTP/1.1\" 200"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mpm, ApacheHarness, ::testing::ValuesIn(VX_TEST_MPMS), vxTestMpmName);

TEST(ApacheHarnessTeardown, ReportsAnAlertLineInTheErrorLog)
{
    VxTestApache apache("event");
    ASSERT_TRUE(apache.start());
    // What a module's [alert] line looks like in Apache 2.4's error log.
    ASSERT_TRUE(apache.writeFile(
            "logs/error.log",
            apache.errorLog() + "[Mon Jan 01 00:00:00.000000 2024] [vxa:alert] [pid 1] test\n",
            /*writable=*/true));
    ::testing::AssertionResult stopped = apache.stop();
    // The result is kept in a variable because both its outcome and its message are checked:
    // stop() has to fail and also quote the offending line.
    EXPECT_FALSE(stopped);
    EXPECT_NE(std::string(stopped.message()).find("[vxa:alert]"), std::string::npos)
            << stopped.message();
}

// Which error.log lines fail a test, checked on a running server.
TEST(ApacheHarnessTeardown, FailsOnEveryKindOfBadLineUnlessAllowed)
{
    // line is the text after the timestamp; fails tells whether checkLogs() must reject a log that
    // holds it.
    struct Case {
        const char *line;
        bool fails;
    };
    // Goes before the sanitizer lines too, so those reports must be recognised even when they do
    // not begin the line.
    const std::string when = "[Mon Jan 01 00:00:00.000000 2024] ";
    // Alert, crit and emerg fail by their level, with or without a module name. The notice line
    // fails for its child exit signal, not for its level, and error and warn pass.
    const Case cases[] = {
            {"[vxa:alert] [pid 1] plugin configuration unreadable", true},
            {"[alert] [pid 1] without a module", true},
            {"[core:crit] [pid 1] crit", true},
            {"[core:emerg] [pid 1] emerg", true},
            {"[mpm_event:notice] [pid 1] AH00052: child pid 9 exit signal Segmentation fault (11)",
             true},
            {"==123==ERROR: AddressSanitizer: heap-use-after-free on address 0x1", true},
            {"vx_stream.cpp:10:5: runtime error: signed integer overflow", true},
            {"AddressSanitizer:DEADLYSIGNAL", true},
            {"[vxa:alert] [pid 1] vx-allowed: an alert the test provokes", false},
            {"[vxa:error] [pid 1] an error is the module's own business", false},
            {"[vxa:warn] [pid 1] so is a warning", false},
    };
    VxTestApache apache("event");
    // The allowed case is an alert like the first one and differs by this text, so it passes only
    // because of the allowance.
    apache.allowLogLine("vx-allowed:");
    ASSERT_TRUE(apache.start());
    // The log as it stands after startup. Each round rewrites the file as this text plus one line,
    // so a bad line from one round cannot fail the next.
    const std::string clean = apache.errorLog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(apache.writeFile("logs/error.log", clean + when + c.line + "\n", true));
        ::testing::AssertionResult checked = apache.checkLogs();
        // !checked is true when the check failed, which makes it directly comparable with c.fails.
        EXPECT_EQ(!checked, c.fails) << checked.message();
        if (c.fails) {
            EXPECT_NE(std::string(checked.message()).find(c.line), std::string::npos)
                    << checked.message();
        }
    }
    // A report in the sanitizer's own log files counts as well.
    ASSERT_TRUE(apache.writeFile("logs/error.log", clean, true));
    // error.log was put back to its startup content just before, so the failure can only come from
    // this report.
    ASSERT_TRUE(apache.writeFile("asan/asan.42", "==42==ERROR: AddressSanitizer: SEGV\n"));
    EXPECT_FALSE(apache.checkLogs());
    // An empty report file counts as no report. Without emptying it, the stop below would fail on
    // the planted text.
    ASSERT_TRUE(apache.writeFile("asan/asan.42", ""));
    EXPECT_TRUE(apache.stop());
}

// What the integration tests of the module build on: extra modules and directives, the
// server's environment, the error log as it grows, and a graceful restart.
TEST(ApacheHarnessConfig, ModulesDirectivesEnvironmentAndErrorLog)
{
    VxTestApache apache("event");
    apache.loadModule("setenvif");
    apache.addLoadModule("headers_module", std::string(VX_TEST_APACHE_MODULES) + "/mod_headers.so");
    // Set before start() because Apache replaces ${VX_TEST_GREETING} while it reads the
    // configuration, not per request.
    apache.setEnv("VX_TEST_GREETING", "hello from the environment");
    apache.setLogLevel("info");
    // SetEnvIf sets VX_PAGE per request, for paths that begin with /page, and X-Page is sent only
    // when it is set. So /page.txt gets "matched" and /nothing-here.txt gets no such header.
    apache.addConfig("SetEnvIf Request_URI \"^/page\" VX_PAGE=matched\n"
                     "Header always set X-Page \"%{VX_PAGE}e\" env=VX_PAGE\n"
                     "Header always set X-Greeting \"${VX_TEST_GREETING}\"\n"
                     "Header always set X-Dir \"${VX_TEST_DIR}\"");
    ASSERT_TRUE(apache.writeFile("htdocs/page.txt", "page\n"));
    ASSERT_TRUE(apache.start());

    VxTestHttpClient client(apache.port());
    VxTestHttpResponse r = client.send({.target = "/page.txt"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header("X-Page"), "matched");
    EXPECT_EQ(r.header("X-Greeting"), "hello from the environment");
    EXPECT_EQ(r.header("X-Dir"), apache.dir());

    // Taken before the request, so that the searches below see only what the log gained since.
    const size_t mark = apache.errorLogSize();
    r = client.send({.target = "/nothing-here.txt"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 404);
    // "Header always" applies to error responses as well, so the header is absent because the path
    // did not match, not because of the 404.
    EXPECT_FALSE(r.hasHeader("X-Page"));
    // Apache logs a missing file at info level (AH00128).
    ASSERT_TRUE(apache.waitForErrorLog("nothing-here.txt", mark)) << apache.errorLog();
    EXPECT_EQ(apache.errorLogLines("nothing-here.txt", mark).size(), 1u);
    // Searching from the present end finds nothing, which shows that the offset is honoured.
    EXPECT_TRUE(apache.errorLogLines("nothing-here.txt", apache.errorLogSize()).empty());

    // New directives take effect over a graceful restart on the same port.
    client.close(); // an old child would serve its kept-alive connection to the end
    apache.addConfig("Header always set X-Restarted yes");
    const pid_t parent = apache.pid();
    ASSERT_TRUE(apache.gracefulRestart());
    // A graceful restart rereads the configuration in the same parent process; another pid would
    // mean a full stop and start.
    EXPECT_EQ(apache.pid(), parent);
    r = vxTestHttpGet(apache.port(), "/page.txt");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header("X-Restarted"), "yes");
    EXPECT_TRUE(apache.stop());
}

TEST(ApacheHarnessConfig, ARefusedConfigurationFailsTheStartWithTheServersWords)
{
    // Checked first so that a start failing for lack of a server is not mistaken for the refused
    // directive.
    ASSERT_TRUE(VxTestApache::installed());
    VxTestApache apache("event");
    apache.addConfig("NoSuchDirective here");
    ::testing::AssertionResult started = apache.start();
    EXPECT_FALSE(started);
    EXPECT_NE(std::string(started.message()).find("NoSuchDirective"), std::string::npos)
            << started.message();
    EXPECT_FALSE(apache.running());
}

// A process state from /proc: 0 when the process is gone.
char processState(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    // Zero-filled and read one byte short, so the text stays terminated for strrchr.
    char buffer[1024] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    // The process name stands in parentheses and may itself contain ')' or spaces, so the state is
    // found after the last one: "42 (a) b) S 1" gives 'S'.
    const char *paren = strrchr(buffer, ')');
    return n > 0 && paren != nullptr && paren[1] == ' ' ? paren[2] : 0;
}

// A test program that dies without its destructors (crash, ctest's kill) takes its server
// along.
TEST(ApacheHarnessTeardown, TheServerEndsWhenTheTestProgramDies)
{
    ASSERT_TRUE(VxTestApache::installed());
    int pipeFds[2];
    // O_CLOEXEC keeps the write end out of the server that the child executes; otherwise the read
    // loop below would see no end of file while that server runs.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        // Sent unchanged if the start fails. It does not parse as a number, so the parent's sscanf
        // check fails and prints it.
        std::string said = "failed";
        {
            auto *apache = new VxTestApache("event"); // never deleted: the program dies
            if (apache->start()) {
                said = std::to_string(apache->pid()) + " " + std::to_string(apache->port()) + " " +
                       apache->dir();
            }
        }
        (void) !write(pipeFds[1], said.data(), said.size());
        // _exit runs no destructors and no exit handlers, so nothing in this process stops the
        // server in an orderly way.
        _exit(0);
    }
    // The parent's own copy of the write end must go, or read() would never report the end of the
    // data.
    close(pipeFds[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    long pid = 0;
    unsigned port = 0;
    char dir[4096] = {};
    ASSERT_EQ(sscanf(said.c_str(), "%ld %u %4095s", &pid, &port, dir), 3) << said;
    const std::string dirText = dir;
    // Guards the remove_all below: the last path component must begin with vx-apache-. For
    // "/tmp/vx-apache-1" both positions are 4; for "/tmp/other" the first is npos and the test
    // stops here.
    ASSERT_EQ(dirText.rfind("/vx-apache-"), dirText.find_last_of('/')) << dirText;

    // The server is the child's process, not this one's, so waitpid cannot wait for it and its
    // state is polled instead.
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    char state = processState(static_cast<pid_t>(pid));
    // 'Z' counts as ended: a zombie no longer runs and only waits to be reaped.
    while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = processState(static_cast<pid_t>(pid));
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "apache " << pid << " still runs: " << state;
    if (state != 0 && state != 'Z') {
        // The negative pid addresses the process group of that number, so that server children in
        // it do not linger after a failed test.
        kill(-static_cast<pid_t>(pid), SIGKILL);
    }
    // The child's VxTestApache was never destroyed, so its directory is removed here.
    std::filesystem::remove_all(dirText);
}

TEST(ApacheHarnessProxy, ABackEndRecordsWhatTheServerForwards)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestApache apache("event");
    apache.loadModule("proxy");
    apache.loadModule("proxy_http");
    // Both sides end in a slash, so the prefix is swapped whole: /app/form reaches the back end as
    // /form.
    apache.addConfig("ProxyPass /app/ http://127.0.0.1:" + std::to_string(s1.port()) + "/\n");
    ASSERT_TRUE(apache.start());

    s1.expectRequests(1);
    VxTestHttpClient client(apache.port());
    VxTestHttpResponse r = client.send(
            {.method = "POST", .target = "/app/form", .headers = {{"X-Test", "1"}}, .body = "a=b"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Backend"), "s1");
    EXPECT_EQ(r.body, "s1\n");
    // An ASSERT, so that at(0) below is not reached when the recorded requests are not as
    // expected.
    ASSERT_TRUE(s1.checkRequests());
    VxTestRequest seen = s1.requests().at(0);
    EXPECT_EQ(seen.requestLine, "POST /form HTTP/1.1");
    EXPECT_EQ(seen.header("X-Test"), "1");
    EXPECT_EQ(seen.body, "a=b");
    EXPECT_TRUE(apache.stop());
}

// Which lines of the plug-in log or Apache's fail a test, unless the test expects them.
TEST(ModuleSiteLogs, ProblemLinesFailUnlessExpected)
{
    struct Case {
        const char *line;
        bool fails;
    };
    // Stricter than checkLogs() above: errors and warnings fail here in both log formats, while
    // DETAIL and notice lines pass.
    const Case cases[] = {
            {"[01/01/24 00:00:00:000] 00000001 00000002 - ERROR: vx_common: a: b", true},
            {"[01/01/24 00:00:00:000] 00000001 00000002 - WARNING: vx_common: a: b", true},
            {"[Mon Jan 01 00:00:00.000000 2024] [vxa:error] [pid 1] an error", true},
            {"[Mon Jan 01 00:00:00.000000 2024] [core:warn] [pid 1] a warning", true},
            {"[01/01/24 00:00:00:000] 00000001 00000002 - ERROR: an expected error", false},
            {"[01/01/24 00:00:00:000] 00000001 00000002 - DETAIL: vx_common: a: b", false},
            {"[Mon Jan 01 00:00:00.000000 2024] [core:notice] [pid 1] resuming", false},
    };
    // Put before and after the line under test, so a problem must be found in the middle of a log.
    const std::string clean = "[01/01/24 00:00:00:000] 00000001 00000002 - TRACE: a\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ::testing::AssertionResult checked =
                vxTestLogClean("the log", clean + c.line + "\n" + clean, {"an expected error"});
        EXPECT_EQ(!checked, c.fails) << checked.message();
        if (c.fails) {
            // The expected text joins the label directly to the line, so the clean line before it
            // must not be reported.
            EXPECT_NE(std::string(checked.message()).find(std::string("the log:\n  ") + c.line),
                      std::string::npos)
                    << checked.message();
        }
    }
    EXPECT_TRUE(vxTestLogClean("the log", ""));
}

// The module loaded, its file read, and a clean stop that fails on a problem line of the
// plug-in log, which the module appends to.
TEST(ModuleSite, TheCleanStopFailsOnAnErrorOfThePluginLog)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    const std::string error = "[01/01/24 00:00:00:000] 00000001 00000002 - ERROR: planted";
    // Planted before the start; it has to survive the module opening the log for the stop to find
    // it.
    ASSERT_TRUE(site.apache.writeFile("logs/plugin.log", error + "\n", true));
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/x");
    ASSERT_TRUE(r.ok) << r.error;
    // Shows that the site really served through s1, so the start and the request worked despite
    // the planted line.
    EXPECT_EQ(r.header("X-Backend"), "s1");
    ::testing::AssertionResult stopped = site.stopClean();
    EXPECT_FALSE(stopped);
    EXPECT_NE(std::string(stopped.message()).find("plug-in log:\n  " + error), std::string::npos)
            << stopped.message();
    // A failed log check must not keep the server alive: stopClean() reports the problem and still
    // ends it.
    EXPECT_FALSE(site.apache.running());
}

} // namespace
