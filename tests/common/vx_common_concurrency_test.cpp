// Many request threads decide routes on one Config at the same time: every answer must be
// the one a lone thread gets, with and without trace logging.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_common.h"
#include "vx_log_capture.h"
#include "vx_result.h"
#include "vx_route_fixture.h"

namespace
{

// run() starts thread t at probe t, so 8 threads over 11 probes each begin at a different one.
constexpr int threadCount = 8;

struct Probe {
    const char *host; // none: "localhost"
    int port;
    const char *uri;
};

// The first test picks expected answers by position, expected[4] being the beta:443 probe, so a
// new probe belongs at the end of the table.
const Probe probes[] = {
        {"alpha", 80, "/app/x.jsp"},
        {"ALPHA", 80, "/app/x.jsp;jsessionid=abc"},
        {"alpha", 80, "/app/y"},
        {"beta", 80, "/app/y"},
        {"beta", 443, "/secure/a/b/c"},
        {"beta", 8080, "/app/y"},
        {nullptr, 9080, "/local/x"},
        {"alpha", 80, "/app/..;/admin"},
        {"gamma", 80, "/static/img.png"},
        {"gamma", 80, "/nothing"},
        {"delta.example.com", 80, "/app/" /* ends in the star */},
};

// group and cookie stay empty unless the lookup returned VX_OK, so two refusals compare equal by
// their codes alone.
struct Answer {
    int claimed;
    int found;
    std::string group;
    std::string cookie;
    bool operator==(const Answer &) const = default;
};

// Asks the same question in two ways: varnexShouldHandleRequest uses the configuration SetUp
// installed, varnexFindServerGroup the one passed in. Each gets its own RouteRequest, so nothing
// the first call stores in its info can reach the second, and as these are locals the threads
// share just the Config.
Answer decide(Config *config, const Probe &p)
{
    RouteRequest r(p.host, p.port, p.uri);
    Answer a;
    a.claimed = varnexShouldHandleRequest(&r.info);
    RouteRequest again(p.host, p.port, p.uri);
    Request request = routeDecisionRequest(config, &again.info);
    a.found = varnexFindServerGroup(&request);
    if (a.found == VX_OK) {
        a.group = serverGroupGetName(requestGetServerGroup(&request));
        a.cookie = requestGetAffinityCookie(&request);
    }
    return a;
}

class RouteDecisionConcurrency : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        f.vhostGroup("web", {"*:80", "alpha:*", "*.example.com:80"});
        f.vhostGroup("secure", {"beta:443", "*:443"});
        f.vhostGroup("local", {"localhost:9080"});
        UriGroup *app = f.uriGroup("app", {"/app/*", "/app"});
        f.addUri(app, "/app/x.jsp", "XSESSION", "xsession");
        f.uriGroup("secure", {"/secure/*", "/secure/a/*"});
        f.uriGroup("static", {"*.png", "*.css"});
        f.uriGroup("local", {"/local/*"});
        for (const char *name : {"apps", "secures", "statics", "locals", "all"}) {
            f.serverGroup(name);
        }
        f.route("web", "app", "apps");
        f.route("secure", "secure", "secures");
        f.route("web", "static", "statics");
        f.route("local", "local", "locals");
        f.route(nullptr, "secure", "all"); // every host: loses to the named one on 443
        // Has to come before the loop: varnexShouldHandleRequest takes no configuration argument.
        // The answers are gathered here on one thread and later only read, so expected needs no
        // lock.
        varnexSetConfigForTest(f.config());
        for (const Probe &p : probes) {
            expected.push_back(decide(f.config(), p));
        }
    }
    void TearDown() override
    {
        varnexSetConfigForTest(nullptr);
    }

    // Every thread decides every probe `rounds` times, each from its own starting probe.
    void run(int rounds)
    {
        std::atomic<int> mismatches{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            // t is captured by value because the loop goes on changing it; the references stay
            // valid because run() joins every thread before it returns.
            threads.emplace_back([&, t] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                const size_t n = std::size(probes);
                for (int round = 0; round < rounds; ++round) {
                    for (size_t i = 0; i < n; ++i) {
                        // With 11 probes, thread 7 begins at probe 7 and wraps to probe 0 at i =
                        // 4.
                        size_t k = (i + static_cast<size_t>(t)) % n;
                        if (!(decide(f.config(), probes[k]) == expected[k])) {
                            mismatches.fetch_add(1);
                        }
                    }
                }
            });
        }
        // Opened after the last thread was created, so that early threads do not finish before
        // late ones start.
        go.store(true);
        for (std::thread &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(mismatches.load(), 0);
    }

    RouteFixture f;
    std::vector<Answer> expected;
};

TEST_F(RouteDecisionConcurrency, EveryThreadGetsTheLoneThreadsAnswer)
{
    // The table itself, so that the threads compare against the right answers.
    ASSERT_EQ(expected[0], (Answer{VX_OK, VX_OK, "apps", "XSESSION"}));
    ASSERT_EQ(expected[1], (Answer{VX_OK, VX_OK, "apps", "XSESSION"}));
    ASSERT_EQ(expected[2], (Answer{VX_OK, VX_OK, "apps", "JSESSIONID"}));
    ASSERT_EQ(expected[4], (Answer{VX_OK, VX_OK, "secures", "JSESSIONID"}));
    ASSERT_EQ(expected[5], (Answer{VX_NO_ROUTE, VX_NO_ROUTE, "", ""})); // alpha:* only
    ASSERT_EQ(expected[6], (Answer{VX_OK, VX_OK, "locals", "JSESSIONID"}));
    ASSERT_EQ(expected[7], (Answer{VX_NO_ROUTE, VX_NO_ROUTE, "", ""}));
    ASSERT_EQ(expected[8], (Answer{VX_OK, VX_OK, "statics", "JSESSIONID"}));
    ASSERT_EQ(expected[9], (Answer{VX_NO_ROUTE, VX_NO_ROUTE, "", ""}));
    run(1000);
}

TEST_F(RouteDecisionConcurrency, WithTraceLoggingToo)
{
    Mutex *mutex = mutexCreate();
    ASSERT_NE(mutex, nullptr);
    // Set before the threads start and cleared after run() has joined them, so no thread sees the
    // pointer change.
    logMutex = mutex;
    {
        LogCapture log(LOG_TRACE);
        run(10);
        for (const std::string &line : log.lines()) {
            // rfind with position 0 matches only at the start of the line; a line broken into by
            // another thread's output could begin with something else.
            ASSERT_EQ(line.rfind("[", 0), 0u) << line;
        }
    }
    logMutex = nullptr;
    mutexDestroy(mutex);
}

} // namespace
