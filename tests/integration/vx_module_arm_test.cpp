// ARM reporting through the module inside a real apache2, against our agent (platform/arm4):
// each child registers and starts the application and registers "WebRequest" when it starts
// and destroys the application when it exits; every forwarded request is one transaction
// with one block per try on an application server, stopped with a status from the HTTP
// status; correlators come in from a trusted proxy only and go on to the application server;
// without the agent, or with one function missing, ARM stays off and forwarding is as before.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

#ifndef VX_ARM4_LIB
// Lets the file compile where the build passes no path; ArmSite::start checks the path with
// vxTestFileReadable before Apache is started.
#define VX_ARM4_LIB ""
#endif
#ifndef VX_ARM4_NOREPORT_LIB
#define VX_ARM4_NOREPORT_LIB ""
#endif

namespace
{

// ARM on; requests under /app/ pass the request-metrics filter, the rest do not.
constexpr const char *ARM_ON = "  <RequestMetrics rmEnabled=\"true\" armEnabled=\"true\" "
                               "loggingEnabled=\"false\" traceLevel=\"NONE\">\n"
                               "    <filters type=\"URI\" enable=\"true\">\n"
                               "      <filterValues value=\"/app/*\" enable=\"true\"/>\n"
                               "    </filters>\n"
                               "  </RequestMetrics>\n";

// A correlator of our agent's layout: 20 bytes, the first two its length.
constexpr const char *PARENT = "0014010100000D2F000000000000002A65E0A3F1";

// One line of the agent's call log: "<function> rc=<n> pid=<pid> key=value...".
struct ArmCall {
    std::string function;
    // A key that comes twice in one line keeps its last value.
    std::map<std::string, std::string> fields;
    // A missing key gives "(absent)" instead of an empty text, so a failed comparison shows
    // whether the agent left the key out or wrote it without a value.
    std::string field(const std::string &key) const
    {
        auto it = fields.find(key);
        return it != fields.end() ? it->second : "(absent)";
    }
};

// One transaction as the call log shows it: its start's facts, then the functions called
// with its handle, in order.
struct ArmTransaction {
    std::string pid;
    ArmCall start;
    std::vector<std::string> calls; // "block", "unblock", "stop"
    std::string stopStatus;         // of arm_stop_transaction; empty before it
};

// Turns the log into one ArmCall per complete line. For example "arm_stop_transaction rc=0 pid=12
// status=2" becomes the function arm_stop_transaction with the fields rc, pid and status. The
// tests poll the log while children still write to it, so an unfinished last line is left for the
// next read.
std::vector<ArmCall> parseCalls(const std::string &text)
{
    std::vector<ArmCall> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break; // a line still being written
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ArmCall call;
        size_t word = 0;
        for (bool first = true; word < line.size(); first = false) {
            size_t blank = line.find(' ', word);
            // At the last item no blank is found; the line's length stands in, so `word` becomes
            // size() + 1 and the loop ends.
            blank = blank == std::string::npos ? line.size() : blank;
            std::string item = line.substr(word, blank - word);
            word = blank + 1;
            size_t eq = item.find('=');
            if (first) {
                call.function = item;
            } else if (eq != std::string::npos) {
                // Split at the first '=' only, so a value may hold more of them:
                // "identity=PluginType=Varnex;" gives the key "identity" and the value
                // "PluginType=Varnex;".
                call.fields[item.substr(0, eq)] = item.substr(eq + 1);
            }
        }
        out.push_back(std::move(call));
    }
    return out;
}

// Groups the calls by process and handle, because two children can be given the same handle for
// different transactions. The result keeps the order in which the transactions started in the log.
std::vector<ArmTransaction> transactionsOf(const std::vector<ArmCall> &calls)
{
    std::vector<ArmTransaction> out;
    // Holds positions, not pointers: `out` grows while the calls are read, and growing can move
    // its elements.
    std::map<std::pair<std::string, std::string>, size_t> index; // (pid, tran) -> out
    for (const ArmCall &c : calls) {
        const std::pair<std::string, std::string> key{c.field("pid"), c.field("tran")};
        // A start refused with -1 makes no transaction. A handle started again in the same process
        // gets a new entry, and later calls with that handle go to the new one.
        if (c.function == "arm_start_transaction" && c.field("rc") != "-1") {
            // Taken before the push_back, so size() is the position the new entry is about to get.
            index[key] = out.size();
            out.push_back({c.field("pid"), c, {}, {}});
            continue;
        }
        auto it = index.find(key);
        // Registrations and other calls that belong to no started transaction end here, as their
        // key was never put in the index.
        if (it == index.end()) {
            continue;
        }
        ArmTransaction &t = out[it->second];
        if (c.function == "arm_block_transaction") {
            t.calls.push_back("block");
        } else if (c.function == "arm_unblock_transaction") {
            t.calls.push_back("unblock");
        } else if (c.function == "arm_stop_transaction") {
            t.calls.push_back("stop");
            // A non-empty stopStatus is what waitForStop takes as "stopped". A stop line without a
            // status still counts, since field() then gives "(absent)".
            t.stopStatus = c.field("status");
        }
    }
    return out;
}

// One request on a connection of its own.
VxTestHttpResponse get(uint16_t port, const std::string &target, VxTestHeaders headers = {})
{
    VxTestHttpClient client(port);
    return client.send({.target = target, .headers = std::move(headers), .keepAlive = false});
}

// The calls expected of a request that passes the filter and is answered by the first server
// tried.
std::vector<std::string> blockedOnce()
{
    return {"block", "unblock", "stop"};
}

// A site whose plug-in finds `library` (none: nothing) as our agent under its install root,
// with the agent's call log and records in its logs directory.
class ArmSite
{
  public:
    // The two variables are set here, before start(), because Apache's processes get their
    // environment when they are started. A null `library` leaves the install root without an
    // agent.
    explicit ArmSite(std::string mpm = "event", const char *library = VX_ARM4_LIB)
        : site(std::move(mpm)), library_(library)
    {
        site.apache.setEnv("VX_ARM4_CALLS", site.apache.path("logs/arm-calls.log"));
        site.apache.setEnv("VX_ARM4_RECORD", site.apache.path("logs/arm-records.jsonl"));
    }

    // The agent's file is there, and the site starts with `o` plus `elements` (RequestMetrics,
    // TrustedProxyGroup...) at the end of the Config.
    ::testing::AssertionResult start(VxTestXml o, const std::string &elements = ARM_ON)
    {
        ::testing::AssertionResult built = vxTestFileReadable("our ARM agent", VX_ARM4_LIB);
        // VX_ARM4_LIB is checked even when the site links another library or none, so a missing
        // build of the agent is reported here by name and not as a puzzling failure later on.
        if (!built) {
            return built;
        }
        std::error_code error;
        // The error is not looked at: if the directory could not be made, the symlink below fails
        // and reports it.
        std::filesystem::create_directories(site.apache.path("agent/arm4/lib"), error);
        if (library_ != nullptr &&
            symlink(library_, site.apache.path("agent/arm4/lib/libarm4.so").c_str()) != 0) {
            return ::testing::AssertionFailure() << "cannot link the agent into the install root";
        }
        // Both files exist before Apache starts, so a test in which the agent is never called
        // still has files to read and can compare them with an empty text.
        for (const char *file : {"logs/arm-calls.log", "logs/arm-records.jsonl"}) {
            ::testing::AssertionResult made = site.apache.writeFile(file, "", true);
            if (!made) {
                return made;
            }
        }
        ::testing::AssertionResult written = site.writeConfig(text(std::move(o), elements));
        return written ? site.start() : written;
    }

    // Also called by the reload test to write a second configuration for the same site. `o` is a
    // copy, so the caller's object does not gather a PluginInstallRoot with each call. The
    // elements go before the last "</Config>"; without that tag insert() would throw.
    std::string text(VxTestXml o, const std::string &elements) const
    {
        o.properties.emplace_back("PluginInstallRoot", site.apache.path("agent"));
        std::string x = vxTestPluginXml(o, site.logPath());
        return x.insert(x.rfind("</Config>"), elements);
    }

    // Reads the whole log again on each call, so a result shows the state at that moment and a
    // later one may hold more.
    std::vector<ArmCall> calls() const
    {
        return parseCalls(site.apache.readFile("logs/arm-calls.log"));
    }
    std::vector<ArmCall> callsOf(const std::string &function) const
    {
        std::vector<ArmCall> out;
        // The vector returned by calls() lives until the loop ends and belongs to nobody else, so
        // its elements can be moved out.
        for (ArmCall &c : calls()) {
            if (c.function == function) {
                out.push_back(std::move(c));
            }
        }
        return out;
    }
    std::vector<ArmTransaction> transactions() const
    {
        return transactionsOf(calls());
    }
    // The transaction of the request for `uri`, once it has been stopped; none after the
    // time-out.
    bool waitForStop(const std::string &uri, ArmTransaction *out) const
    {
        // Each try parses the log afresh and takes the first stopped transaction with this URI, so
        // a test has to use a different URI for each request it wants to tell apart. `*out` is
        // left as it was when the time runs out.
        return vxTestEventually([&] {
            for (const ArmTransaction &t : transactions()) {
                if (t.start.field("uri") == uri && !t.stopStatus.empty()) {
                    *out = t;
                    return true;
                }
            }
            return false;
        });
    }
    std::string records() const
    {
        return site.apache.readFile("logs/arm-records.jsonl");
    }

    VxTestSite site;

  private:
    // Not owned: the callers pass string literals, which outlive the site, or null for no agent.
    const char *library_;
};

// The parameter is the name of the MPM that Apache runs with.
class ModuleArmMpmTest : public ::testing::TestWithParam<const char *>
{
};

// Sends four forwarded requests and one that Apache answers itself, checking each transaction as
// it ends. The order of calls per child is judged only after the stop, since the application's
// destruction is logged when a child exits.
TEST_P(ModuleArmMpmTest, EachChildRegistersOnceAndEachForwardedRequestIsOneTransaction)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setHandler([](const VxTestRequest &q) {
        // rfind with position 0 looks at the start of the text only, so this tests for a prefix.
        if (q.target.rfind("/app/missing", 0) == 0) {
            return VxTestAnswer::withStatus(404, "gone");
        }
        if (q.target.rfind("/app/broken", 0) == 0) {
            return VxTestAnswer::withStatus(502, "bad gateway");
        }
        return VxTestAnswer::ok("s1");
    });
    ArmSite arm(GetParam());
    ASSERT_TRUE(arm.site.apache.writeFile("htdocs/own.txt", "apache's own\n"));
    VxTestXml o = vxTestOneCluster({&s1});
    o.clusters[0].uris = "/app/* /other/*";
    ASSERT_TRUE(arm.start(o));

    // Each child, and only children: the application, its start, the transaction type.
    ASSERT_TRUE(vxTestEventually([&] { return !arm.callsOf("arm_register_transaction").empty(); }))
            << arm.site.apache.readFile("logs/arm-calls.log") << arm.site.pluginLog();
    const std::string parentPid = std::to_string(arm.site.apache.pid());

    struct Case {
        std::string target;
        // The log's "uri" has no query string, so it differs from the target in the first case and
        // is what waitForStop looks for.
        std::string uri;
        int status;
        std::string armStatus; // 0 good, 1 aborted, 2 failed
        std::vector<std::string> calls;
    };
    // The expected statuses: 200 gives 0, 404 gives 2 and 502 gives 1, although the 502 here is
    // the application server's own answer.
    const std::vector<Case> cases = {
            {"/app/hello?x=1&y=2", "/app/hello", 200, "0", blockedOnce()},
            {"/app/missing", "/app/missing", 404, "2", blockedOnce()},
            {"/app/broken", "/app/broken", 502, "1", blockedOnce()},
            // Left out by the request-metrics filter: started and stopped, never blocked.
            {"/other/filtered", "/other/filtered", 200, "0", {"stop"}},
    };
    VxTestHttpClient client(arm.site.apache.port());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.target);
        VxTestHttpResponse r = client.send({.target = c.target});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, c.status);
        ArmTransaction t;
        ASSERT_TRUE(arm.waitForStop(c.uri, &t)) << arm.site.apache.readFile("logs/arm-calls.log");
        // The transaction must come from a child, never from the parent process.
        EXPECT_NE(t.pid, parentPid);
        EXPECT_EQ(t.calls, c.calls);
        EXPECT_EQ(t.stopStatus, c.armStatus);
        EXPECT_EQ(t.start.field("rc"), "0");
        // This client sends no arm_correlator, so there is no parent to report.
        EXPECT_EQ(t.start.field("parent"), "-");
        EXPECT_EQ(t.start.field("arrival"), "1");
        EXPECT_EQ(t.start.field("ctx.HostInfo"), "127.0.0.1");
        EXPECT_EQ(t.start.field("ctx.Port"), std::to_string(arm.site.apache.port()));
        EXPECT_EQ(t.start.field("ctx.RemoteAddress"), "127.0.0.1");
        EXPECT_EQ(t.start.field("ctx.Protocol"), "HTTP/1.1");
        EXPECT_EQ(t.start.field("ctx.Scheme"), "http");
        // Our correlator goes on to the application server, the one arm_correlator it gets.
        ASSERT_TRUE(s1.waitForRequests(static_cast<int>(i) + 1));
        // The requests go out one after another and all four are forwarded to s1, so the entry at
        // `i` belongs to case `i`.
        const VxTestRequest seen = s1.requests()[i];
        EXPECT_EQ(seen.headerCount("arm_correlator"), 1);
        EXPECT_EQ(seen.header("arm_correlator"), t.start.field("correlator"));
        // 20 bytes in hexadecimal make 40 digits, and the first two bytes, "0014", state that
        // length of 20.
        EXPECT_EQ(t.start.field("correlator").size(), 40U);
    }
    // Only the first case had a query string. It is missing from the URI and reported as a context
    // value of its own.
    ArmTransaction first;
    ASSERT_TRUE(arm.waitForStop("/app/hello", &first));
    EXPECT_EQ(first.start.field("ctx.QueryString"), "x=1&y=2");

    // What Apache serves itself is no transaction of ours.
    VxTestHttpResponse own = client.send({.target = "/own.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.body, "apache's own\n");
    // Once the access log has the line, Apache is done with the request, so the count of zero for
    // own.txt further down is not just a matter of looking too early.
    EXPECT_TRUE(arm.site.waitForAccessLog("/own.txt"));
    client.close();

    // The records: one per transaction, with its status and blocks.
    ASSERT_TRUE(vxTestEventually([&] {
        return vxTestCountOf(arm.records(), "\"transaction\":\"WebRequest\"") == 4;
    })) << arm.records();
    const std::string records = arm.records();
    // From the four cases: /app/hello and /other/filtered are good, the 404 failed and the 502
    // aborted. The three under /app/ were blocked once each, the filtered one not at all.
    EXPECT_EQ(vxTestCountOf(records, "\"status\":\"GOOD\""), 2) << records;
    EXPECT_EQ(vxTestCountOf(records, "\"status\":\"FAILED\""), 1) << records;
    EXPECT_EQ(vxTestCountOf(records, "\"status\":\"ABORTED\""), 1) << records;
    EXPECT_EQ(vxTestCountOf(records, "\"blocks\":1,"), 3) << records;
    EXPECT_EQ(vxTestCountOf(records, "\"blocks\":0,"), 1) << records;
    EXPECT_EQ(vxTestCountOf(records, "own.txt"), 0) << records;

    // The stop comes before the log is read for the last time, because arm_destroy_application is
    // written only as the children exit.
    EXPECT_TRUE(arm.site.stopClean());

    // Per child: register, start, register the type once each, in that order, before any
    // transaction; and at its exit the application is destroyed. The parent calls nothing.
    const std::vector<ArmCall> calls = arm.calls();
    std::map<std::string, std::vector<std::string>> byPid;
    std::map<std::string, std::string> appIds;
    for (const ArmCall &c : calls) {
        // These two calls only ask for a value and are no part of the sequence. Left in, they
        // would shift the positions checked below.
        if (c.function == "arm_get_correlator_length" || c.function == "arm_get_arrival_time") {
            continue;
        }
        byPid[c.field("pid")].push_back(c.function);
        if (c.function == "arm_register_application") {
            EXPECT_EQ(c.field("name"), "Zalvo%20Webserving%20Plugin");
            EXPECT_EQ(c.field("identity"), "PluginType=Varnex;");
            appIds[c.field("pid")] = c.field("app_id");
        } else if (c.function == "arm_start_application") {
            char pid[16];
            // Pads the process ID with zeros to ten digits: 1234 becomes "0000001234". The largest
            // int has ten digits, so the buffer of 16 has room for the text and its end.
            snprintf(pid, sizeof pid, "%.10d", atoi(c.field("pid").c_str()));
            const std::string instance = c.field("instance");
            // substr runs to the end of the instance, so nothing may follow the process ID.
            EXPECT_EQ(instance.substr(instance.find("/PID=")), std::string("/PID=") + pid);
            EXPECT_EQ(c.field("group").rfind("Apache/2.4", 0), 0U) << c.field("group");
        } else if (c.function == "arm_register_transaction") {
            EXPECT_EQ(c.field("name"), "WebRequest");
            EXPECT_EQ(c.field("context"), "HostInfo,Port,RemoteAddress,Protocol,Scheme,"
                                          "QueryString,RemoteUser,ServerName,ServerVersion,");
        } else if (c.function == "arm_destroy_application") {
            // The ID given out at registration in this child must be the one destroyed.
            EXPECT_EQ(c.field("app_id"), appIds[c.field("pid")]);
        }
        EXPECT_EQ(c.field("rc"), "0") << c.function;
    }
    EXPECT_EQ(byPid.count(parentPid), 0U);
    // Without any child in the map the loop below would check nothing and still pass.
    ASSERT_FALSE(byPid.empty());
    for (const auto &[pid, functions] : byPid) {
        SCOPED_TRACE("pid " + pid);
        // A child that served no request has exactly four calls: the three at its start and the
        // destruction at its exit. Transactions come in between.
        ASSERT_GE(functions.size(), 4U);
        EXPECT_EQ(functions[0], "arm_register_application");
        EXPECT_EQ(functions[1], "arm_start_application");
        EXPECT_EQ(functions[2], "arm_register_transaction");
        EXPECT_EQ(functions.back(), "arm_destroy_application");
        EXPECT_EQ(std::count(functions.begin(), functions.end(), "arm_register_application"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleArmMpmTest, ::testing::Values("event", "prefork"),
                         vxTestMpmName);

// The whole request stays one transaction when the first server fails: each try adds a block and
// an unblock, and the single stop carries the status of the answer the browser got.
TEST(ModuleArmTest, AFailoverShowsOneBlockPerServerTried)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    s1.setDefaultAnswer(VxTestAnswer::misbehave(VxTestAction::CloseAfterBody));
    ArmSite arm;
    ASSERT_TRUE(arm.start(vxTestOneCluster({&s1, &s2})));

    // The session names s1's clone: s1 first, which closes without answering, then s2.
    VxTestHttpResponse r =
            get(arm.site.apache.port(), "/app/cart", {{"Cookie", "JSESSIONID=0000abcd:cs1"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Backend"), "s2");
    EXPECT_EQ(s1.requestCount(), 1);
    ArmTransaction t;
    ASSERT_TRUE(arm.waitForStop("/app/cart", &t));
    EXPECT_EQ(t.calls, (std::vector<std::string>{"block", "unblock", "block", "unblock", "stop"}));
    // The second try ended in a 200, which makes the transaction good despite the failed first
    // try.
    EXPECT_EQ(t.stopStatus, "0");
    // Both tries carried the same correlator.
    ASSERT_TRUE(s2.waitForRequests(1));
    EXPECT_EQ(s1.requests()[0].header("arm_correlator"), t.start.field("correlator"));
    EXPECT_EQ(s2.requests()[0].header("arm_correlator"), t.start.field("correlator"));
    EXPECT_TRUE(vxTestEventually([&] {
        return vxTestCountOf(arm.records(), "\"blocks\":2,") == 1;
    })) << arm.records();
    // The failed try leaves these lines in the plug-in log, so they are named as expected to the
    // check for a clean stop.
    EXPECT_TRUE(arm.site.stopClean({"Failed to read from a new stream",
                                    "serverSetFailoverStatus: Marking s1 down",
                                    "Failed to execute the transaction to 's1'"}));
}

// Runs the same site twice, with and without TrustedProxyEnable. The proxy list is in both
// configurations, so the attribute alone makes the difference.
TEST(ModuleArmTest, ABrowsersCorrelatorIsTheParentOnlyFromATrustedProxy)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    const std::string trusting = "  <TrustedProxyGroup>\n"
                                 "    <TrustedProxy Name=\"127.0.0.1\"/>\n"
                                 "  </TrustedProxyGroup>\n";
    struct Case {
        const char *what;
        std::string text;   // sent as "arm_correlator"
        std::string parent; // at the transaction start, "-" for none
        bool trusted;       // TrustedProxyEnable on, the browser's address listed
    };
    // The same 20 bytes as PARENT. The agent logs the parent in upper case, so this case expects
    // PARENT and not its own text.
    const std::string lower = "0014010100000d2f000000000000002a65e0a3f1";
    // The bad texts, in numbers: one more "0" makes 41 digits; "XY" replaces the sixth byte;
    // "0020" states 32 bytes where 20 came; and "0400" with 1022 zeros is 1026 digits, 513 bytes.
    // Each must be dropped, with the request still answered and reported without a parent.
    const std::vector<Case> cases = {
            {"from a trusted proxy", PARENT, PARENT, true},
            {"in lower case", lower, PARENT, true},
            {"odd length", std::string(PARENT) + "0", "-", true},
            {"not hexadecimal", std::string(PARENT).replace(10, 2, "XY"), "-", true},
            {"stating more bytes than came", "0020" + std::string(PARENT).substr(4), "-", true},
            {"too long", "0400" + std::string(1022, '0'), "-", true},
            {"without TrustedProxyEnable", PARENT, "-", false},
    };
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusting" : "not trusting");
        // Empties the server's list of requests, so that the counting below starts from zero for
        // the second Apache too.
        s1.reset();
        ArmSite arm;
        VxTestXml o = vxTestOneCluster({&s1});
        if (trusted) {
            o.configAttributes += " TrustedProxyEnable=\"true\"";
        }
        ASSERT_TRUE(arm.start(o, std::string(ARM_ON) + trusting));
        // Counts the requests to this Apache. It keeps each URI unique for waitForStop and, once
        // raised, is the number of requests s1 must have seen.
        int sent = 0;
        for (const Case &c : cases) {
            if (c.trusted != trusted) {
                continue;
            }
            SCOPED_TRACE(c.what);
            const std::string uri = "/app/parent/" + std::to_string(sent);
            VxTestHttpResponse r = get(arm.site.apache.port(), uri, {{"arm_correlator", c.text}});
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.status, 200);
            ArmTransaction t;
            ASSERT_TRUE(arm.waitForStop(uri, &t));
            EXPECT_EQ(t.start.field("parent"), c.parent);
            EXPECT_EQ(t.calls, blockedOnce());
            // The application server gets our correlator, never the browser's.
            ASSERT_TRUE(s1.waitForRequests(++sent));
            const VxTestRequest seen = s1.requests().back();
            EXPECT_EQ(seen.headerCount("arm_correlator"), 1);
            EXPECT_EQ(seen.header("arm_correlator"), t.start.field("correlator"));
        }
        EXPECT_TRUE(arm.site.stopClean({"vx_arm: armStart: 19: Invalid Parent Correlator: ",
                                        "vx_arm: _deStringifyCorrelator: "}));
        if (trusted) {
            EXPECT_NE(arm.records().find(std::string("\"parent\":\"") + PARENT + "\""),
                      std::string::npos)
                    << arm.records();
        } else {
            // The length comes first in a correlator and in these cases starts with "0", so this
            // short text would find any of them recorded as a parent.
            EXPECT_EQ(arm.records().find("\"parent\":\"0"), std::string::npos) << arm.records();
        }
    }
}

// The second library can be found but lacks one function; that must switch ARM off as completely
// as having no library at all.
TEST(ModuleArmTest, WithoutTheAgentOrWithOneFunctionMissingArmStaysOffAndForwardingIsUnchanged)
{
    struct Case {
        const char *what;
        const char *library; // under the install root; none: no file there
        std::string line;    // the one complaint of the plug-in log
    };
    const std::vector<Case> cases = {
            {"no agent", nullptr, "lib_arm: loadArmLibrary: Failed to load arm library"},
            {"arm_report_transaction missing", VX_ARM4_NOREPORT_LIB,
             "vx_arm: loadArmLibrary: r_arm_report_transaction function undefined"},
    };
    // ArmSite::start checks only VX_ARM4_LIB, and a symbolic link can be made to a file that is
    // not there. Without this check the second case would fail to load the library instead of
    // missing the function.
    ASSERT_TRUE(
            vxTestFileReadable("the agent without arm_report_transaction", VX_ARM4_NOREPORT_LIB));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VxTestBackend s1("s1");
        ASSERT_TRUE(s1.start());
        ArmSite arm("event", c.library);
        ASSERT_TRUE(arm.start(vxTestOneCluster({&s1})));
        VxTestHttpClient client(arm.site.apache.port());
        for (int i = 0; i < 3; ++i) {
            // The browser sends a correlator on purpose: with ARM off it must not reach the
            // application server either.
            VxTestHttpResponse r = client.send({.target = "/app/plain/" + std::to_string(i),
                                                .headers = {{"arm_correlator", PARENT}}});
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("X-Backend"), "s1");
        }
        ASSERT_TRUE(s1.waitForRequests(3));
        for (const VxTestRequest &seen : s1.requests()) {
            EXPECT_FALSE(seen.hasHeader("arm_correlator")) << seen.rawHead;
        }
        EXPECT_TRUE(arm.site.waitForPluginLog(c.line)) << arm.site.pluginLog();
        EXPECT_TRUE(arm.site.stopClean({c.line}));
        // In the second case the library was linked in place, yet none of its functions may have
        // been called.
        EXPECT_EQ(arm.site.apache.readFile("logs/arm-calls.log"), "");
        EXPECT_EQ(arm.records(), "");
    }
}

// The agent accepts the application but refuses the transaction type. The counts at the end hold
// because the five requests follow each other well within a minute.
TEST(ModuleArmTest, ARefusingAgentIsAskedAgainAtMostOnceAMinuteAndRequestsStillGoThrough)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    ArmSite arm;
    // With one child, each count below is that of a single process.
    arm.site.apache.setOneProcess();
    // Makes the agent answer -1 to this one function. Like the log paths it has to be in the
    // environment before Apache starts.
    arm.site.apache.setEnv("VX_ARM4_FAIL", "arm_register_transaction:-1");
    ASSERT_TRUE(arm.start(vxTestOneCluster({&s1})));

    VxTestHttpClient client(arm.site.apache.port());
    for (int i = 0; i < 5; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/refused/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
    }
    ASSERT_TRUE(arm.site.waitForAccessLog("/app/refused/4"));
    client.close();
    EXPECT_TRUE(arm.site.stopClean({"vx_arm: _armInitialize: 25: -1"}));
    // Registered and started once, the type refused once: the application never counts as
    // initialised, no transaction starts, and no request retried before the minute was up.
    EXPECT_EQ(arm.callsOf("arm_register_application").size(), 1U);
    EXPECT_EQ(arm.callsOf("arm_start_application").size(), 1U);
    EXPECT_EQ(arm.callsOf("arm_register_transaction").size(), 1U);
    EXPECT_EQ(arm.callsOf("arm_start_transaction").size(), 0U);
    // The application had been registered before the refusal, so it is still destroyed at exit,
    // although no transaction ever started.
    EXPECT_EQ(arm.callsOf("arm_destroy_application").size(), 1U);
    ASSERT_EQ(s1.requestCount(), 5);
    EXPECT_FALSE(s1.requests()[0].hasHeader("arm_correlator"));
}

// Starts without RequestMetrics, then rewrites the configuration under the running child and sends
// requests until one of them is reported.
TEST(ModuleArmTest, AReloadThatSwitchesArmOnStartsTheApplicationOnTheNextRequest)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    ArmSite arm;
    arm.site.apache.setOneProcess();
    VxTestXml o = vxTestOneCluster({&s1});
    o.configAttributes = "RefreshInterval=\"1\"";
    ASSERT_TRUE(arm.start(o, ""));

    VxTestHttpClient client(arm.site.apache.port());
    VxTestHttpResponse off = client.send({.target = "/app/before"});
    ASSERT_TRUE(off.ok) << off.error;
    EXPECT_EQ(off.status, 200);
    // With ARM off in the configuration the agent is present but not called at all, not even for
    // the correlator length.
    EXPECT_TRUE(arm.calls().empty());

    ASSERT_TRUE(arm.site.writeConfig(arm.text(o, ARM_ON)));
    // Moves the file's modification time ahead, so the rewrite counts as a change even if it falls
    // in the same second as the first version.
    ASSERT_TRUE(arm.site.apache.setModifiedAhead("plugin-cfg.xml", 2));
    int sent = 0;
    // The loop ends with the first request that starts a transaction, so earlier ones went through
    // on the old configuration and the exact list below has just one transaction.
    ASSERT_TRUE(vxTestEventually([&] {
        VxTestHttpResponse r = client.send({.target = "/app/after/" + std::to_string(sent++)});
        return r.ok && r.status == 200 && !arm.callsOf("arm_start_transaction").empty();
    })) << arm.site.pluginLog();
    client.close();
    EXPECT_TRUE(arm.site.stopClean());

    // The one child registered its application on that request, then reported it.
    std::vector<std::string> functions;
    for (const ArmCall &c : arm.calls()) {
        if (c.function != "arm_get_correlator_length" && c.function != "arm_get_arrival_time") {
            functions.push_back(c.function);
        }
    }
    // Comparing the whole list also shows that nothing was registered twice and that the
    // destruction came last.
    EXPECT_EQ(functions,
              (std::vector<std::string>{"arm_register_application", "arm_start_application",
                                        "arm_register_transaction", "arm_start_transaction",
                                        "arm_block_transaction", "arm_unblock_transaction",
                                        "arm_stop_transaction", "arm_destroy_application"}));
}

} // namespace
