// The route index is read by many request threads at once, each with its own scratch: every
// thread must get the walk's answer. Run under ThreadSanitizer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx_common.h"
#include "vx_result.h"
#include "vx_route_fixture.h"
#include "vx_server_group.h"
#include "vx_uri_index.h"

namespace
{

struct Ask {
    const char *host;
    int port;
    const char *uri;
};

// Makes the whole decision from locals: the RouteRequest and Request live on the calling thread's
// stack, so concurrent calls share just the Config. A failed lookup returns null, which lets "no
// route" be compared like any other answer.
const ServerGroup *decide(Config *config, const Ask &ask)
{
    RouteRequest r(ask.host, ask.port, ask.uri);
    Request request = routeDecisionRequest(config, &r.info);
    return varnexFindServerGroup(&request) == VX_OK ? requestGetServerGroup(&request) : nullptr;
}

TEST(RouteIndexConcurrency, EveryThreadGetsTheWalksAnswer)
{
    RouteFixture f;
    f.vhostGroup("web", {"*:80", "alpha:*", "*.example.com:80"});
    f.vhostGroup("secure", {"beta:443", "*:443"});
    f.uriGroup("app", {"/app/*", "/app", "/app/x.jsp", "*.jsp"});
    f.uriGroup("static", {"*.png", "/static/*", "/app/img/*"});
    f.uriGroup("api", {"/api/v1/*", "/api/*", "/app/api/*"});
    for (const char *name : {"apps", "statics", "apis", "secures"}) {
        f.serverGroup(name);
    }
    f.route("web", "app", "apps");
    f.route("web", "static", "statics");
    f.route("web", "api", "apis");
    f.route("secure", "app", "secures");
    const std::vector<Ask> asks = {
            {"alpha", 80, "/app/x.jsp"},      {"www.example.com", 80, "/app/img/a.png"},
            {"beta", 443, "/app/y.jsp"},      {"alpha", 8080, "/api/v1/orders"},
            {"gamma", 80, "/static/a.css"},   {"gamma", 443, "/api/x"},
            {"alpha", 80, "/app/api/v2;x=1"}, {"nobody", 9, "/app"},
    };
    // The expected answers must be collected before the index is installed below, because the same
    // decide call then goes through the index.
    std::vector<const ServerGroup *> walked;
    for (const Ask &ask : asks) {
        walked.push_back(decide(f.config(), ask));
    }
    configSetUriIndex(f.config(), uriIndexCreate(f.config()));
    ASSERT_NE(configGetUriIndex(f.config()), nullptr);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Adding t makes neighbouring threads ask different questions at the same step.
                // With 8 asks, thread 3 starts at ask 3 and at i = 6 is back at 9 % 8 = 1.
                size_t k = static_cast<size_t>(i + t) % asks.size();
                if (decide(f.config(), asks[k]) != walked[k]) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // Joining comes before the counter is read and before the locals that the threads hold by
    // reference go away. Destroying a thread that is still joinable would end the program.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
