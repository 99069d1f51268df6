// Many request threads forward through varnexHandleRequest to a cluster whose servers are
// stopped and restarted while the requests run: every request is answered whole or fails
// with a code the decision table allows, and the servers' state is consistent afterwards.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_fake_server.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"
#include "vx_transport.h"

namespace
{

constexpr int kThreads = 64;
constexpr int kRequestsPerThread = 24;
constexpr uint64_t kPostBytes = 3000; // within the post buffer: resendable

std::string configXml(const std::vector<uint16_t> &ports)
{
    std::string xml = "<Config RefreshInterval=\"-1\">"
                      "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
                      "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
                      "<ServerGroup Name=\"g\" RetryInterval=\"0\">";
    for (size_t i = 0; i < ports.size(); ++i) {
        xml += "<Server Name=\"s" + std::to_string(i + 1) +
               "\" ServerIOTimeout=\"30\" ConnectTimeout=\"10\"><Transport "
               "Hostname=\"127.0.0.1\" Port=\"" +
               std::to_string(ports[i]) + "\" Protocol=\"http\"/></Server>";
    }
    return xml + "</ServerGroup><Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/>"
                 "</Config>";
}

// A restart may find the port briefly taken by a connection's local end: try again.
::testing::AssertionResult restartSoon(VxTestBackend &backend)
{
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (int i = 0; i < 50; ++i) {
        result = backend.restart();
        if (result) {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return result;
}

struct Tally {
    std::mutex mutex;
    int answered = 0;
    int cut = 0; // answered, but the body ended early with its server
    std::map<int, int> failures;
    std::vector<std::string> wrong;
    std::map<std::string, std::set<std::string>> answeredBy; // server -> request ids
};

void oneRequest(int thread, int index, Tally &tally)
{
    const std::string id = std::to_string(thread) + "-" + std::to_string(index);
    const bool isPost = (thread + index) % 2 == 0;
    VxFakeRequest request{.method = isPost ? "POST" : "GET",
                          .uri = "/app/x",
                          .headers = {{"X-Req-Id", id}},
                          .generatedBodyBytes = isPost ? kPostBytes : 0};
    VxFakeExchange browser(request);
    const int rc = varnexHandleRequest(browser.info());
    const VxFakeReply &reply = browser.reply();
    std::lock_guard<std::mutex> lock(tally.mutex);
    if (!browser.clean()) {
        tally.wrong.push_back(id + ": callbacks misused");
    }
    if (rc != 0) {
        // With every body resendable, a request fails only when its attempts ran out.
        if (rc != VX_MARK_DOWN && rc != VX_NO_SERVER && rc != VX_TRY_OTHER) {
            tally.wrong.push_back(id + ": result " + std::to_string(rc));
        }
        if (reply.writeHeadersCalls != 0) {
            tally.wrong.push_back(id + ": failed after writing headers");
        }
        ++tally.failures[rc];
        return;
    }
    const std::string server = reply.header("X-Backend");
    const std::string expected = isPost ? vxTestPattern(kPostBytes) : server + "\n";
    if (reply.status != 200 || server.empty()) {
        tally.wrong.push_back(id + ": status " + std::to_string(reply.status));
        return;
    }
    if (reply.body != expected) {
        if (expected.compare(0, reply.body.size(), reply.body) != 0) {
            tally.wrong.push_back(id + ": wrong body from " + server);
            return;
        }
        ++tally.cut;
    }
    ++tally.answered;
    tally.answeredBy[server].insert(id);
}

TEST(ForwardConcurrency, ServersStoppedAndRestartedWhileManyThreadsForward)
{
    VxFakeCallbacksScope callbacks;
    varnexSetConfigForTest(nullptr);
    varnexTerminate();
    std::vector<std::unique_ptr<VxTestBackend>> backends;
    std::vector<uint16_t> ports;
    for (int i = 1; i <= 3; ++i) {
        backends.push_back(std::make_unique<VxTestBackend>("s" + std::to_string(i)));
        ASSERT_TRUE(backends.back()->start());
        backends.back()->setHandler([](const VxTestRequest &r) {
            // A short pause keeps requests in flight while servers are killed.
            VxTestAnswer answer = r.method == "POST" ? VxTestAnswer{.echoBody = true}
                                                     : VxTestAnswer::ok(r.backend + "\n");
            answer.stallBeforeMs = 2;
            return answer;
        });
        ports.push_back(backends.back()->port());
    }
    TempConfigFile file(configXml(ports));
    VxStartInfo start{file.path().c_str(), "test web server"};
    ASSERT_EQ(varnexInit(&start), 0);

    Tally tally;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &tally, &running] {
            for (int i = 0; i < kRequestsPerThread; ++i) {
                oneRequest(t, i, tally);
            }
            --running;
        });
    }
    // One server at a time is killed (its connections closed) and brought back.
    int restarts = 0;
    for (size_t next = 0; running.load() > 0; next = (next + 1) % backends.size()) {
        backends[next]->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(restartSoon(*backends[next]));
        ++restarts;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread &t : threads) {
        t.join();
    }

    int failed = 0;
    for (const auto &[rc, n] : tally.failures) {
        failed += n;
    }
    EXPECT_TRUE(tally.wrong.empty())
            << tally.wrong.size()
            << " wrong, first: " << (tally.wrong.empty() ? "" : tally.wrong.front());
    EXPECT_EQ(tally.answered + failed, kThreads * kRequestsPerThread); // none lost
    EXPECT_GT(restarts, 0);
    std::string summary = std::to_string(tally.answered) + " answered (" +
                          std::to_string(tally.cut) + " cut short), " + std::to_string(failed) +
                          " failed, " + std::to_string(restarts) + " restarts;";
    for (const auto &[rc, n] : tally.failures) {
        summary += " rc " + std::to_string(rc) + ": " + std::to_string(n);
    }
    RecordProperty("summary", summary);
    printf("%s\n", summary.c_str());
    // Every answer came from a server that recorded that request.
    for (const auto &backend : backends) {
        std::set<std::string> seen;
        for (const VxTestRequest &r : backend->requests()) {
            seen.insert(r.header("X-Req-Id"));
        }
        for (const std::string &id : tally.answeredBy[backend->name()]) {
            EXPECT_TRUE(seen.count(id) == 1) << id << " answered by " << backend->name();
        }
    }

    // Afterwards no request holds a server, none is left retrying, and the counters add up.
    Config *config = varnexGetConfig();
    ASSERT_NE(config, nullptr);
    ServerGroup *group = configGetServerGroup(config, "g");
    ASSERT_NE(group, nullptr);
    int64_t total = 0;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        for (int i = 0; i < serverGroupGetNumServers(group); ++i) {
            Server *server = serverGroupGetServer(group, i);
            EXPECT_EQ(serverGetPendingConnections(server), 0u) << serverGetName(server);
            EXPECT_EQ(serverIsRetrying(server), 0) << serverGetName(server);
            total += serverGetTotalRequests(server);
        }
    }
    // A failed attempt takes back the request its selection counted: what remains is one
    // per answered request.
    EXPECT_EQ(total, tally.answered);
    varnexReleaseConfig(config);

    // With every server back, the cluster serves again.
    for (int i = 0; i < 9; ++i) {
        VxFakeExchange browser({.uri = "/app/x"});
        EXPECT_EQ(varnexHandleRequest(browser.info()), 0) << i;
        EXPECT_EQ(browser.reply().status, 200) << i;
    }
    varnexTerminate();
}

} // namespace
