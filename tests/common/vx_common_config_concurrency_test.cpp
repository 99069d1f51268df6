// Reloads under load: request threads take, use and release configurations and route
// requests while another thread rewrites the file. A Config destroyed while referenced shows
// up under AddressSanitizer (use after free) or ThreadSanitizer; one destroyed twice or never
// shows in the lifecycle's counts and in the leak check.
#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx_common.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_log_capture.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_route.h"
#include "vx_server_group.h"
#include "vx_test_config.h"
#include "vx_uri.h"
#include "vx_uri_group.h"

namespace
{

constexpr int READERS = 16;
constexpr int REWRITES = 200;

// Version `n` of the file: its server group is named after the version, and the number of
// URIs varies, so each version differs in size as well as in time.
std::string version(int n)
{
    std::string uris;
    for (int i = 0; i <= n % 7; ++i) {
        uris += "<Uri Name=\"/app" + std::to_string(i) + "/*\"/>";
    }
    std::string group = "g" + std::to_string(n);
    return "<Config RefreshInterval=\"0\">"
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\">" +
           uris +
           "</UriGroup>"
           "<ServerGroup Name=\"" +
           group +
           "\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>"
           "</ServerGroup><Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"" +
           group + "\"/></Config>";
}

// Reads the whole routing model of a Config it holds a reference to.
bool readWholeConfig(Config *config)
{
    int routes = 0;
    ListElement *cursor = nullptr;
    for (Route *r = configGetFirstRoute(config, &cursor); r != nullptr;
         r = configGetNextRoute(config, &cursor)) {
        ServerGroup *group = routeGetServerGroup(r);
        if (group == nullptr || serverGroupGetNumServers(group) != 1 ||
            serverGroupGetName(group)[0] != 'g') {
            return false;
        }
        ListElement *uriCursor = nullptr;
        for (Uri *u = uriGroupGetFirstUri(routeGetUriGroup(r), &uriCursor); u != nullptr;
             u = uriGroupGetNextUri(routeGetUriGroup(r), &uriCursor)) {
            if (uriGetName(u)[0] != '/') {
                return false;
            }
        }
        ++routes;
    }
    return routes == 1 && configIsDead(config) >= 0;
}

TEST(LifecycleConcurrency, ReloadsWhileSixteenThreadsHoldAndRoute)
{
    // Parse failures of half-written files are expected; keep their lines out of the output.
    LogCapture log(LOG_ERROR);
    varnexSetConfigForTest(nullptr);
    varnexTerminate();
    int64_t loadedBefore = 0;
    int64_t destroyedBefore = 0;
    varnexGetConfigCountsForTest(&loadedBefore, &destroyedBefore);

    TempConfigFile file(version(0));
    VxStartInfo start{file.path().c_str(), "test web server"};
    ASSERT_EQ(varnexInit(&start), 0);

    std::atomic<bool> writing{true};
    std::atomic<int64_t> clock{static_cast<int64_t>(time(nullptr))};
    std::atomic<int> failures{0};
    std::atomic<int64_t> requests{0};

    auto reader = [&](int id) {
        int64_t done = 0;
        while (writing.load() || done < 50) {
            RequestInfo info;
            requestInfoInit(&info);
            info.hostname = "localhost";
            info.hostHeaderPort = 80;
            info.port = 80;
            info.uri = "/app0/x";
            info.encodedUri = "/app0/x";
            info.requestTime = static_cast<time_t>(clock.fetch_add(1));

            // As the route decision does: a reference, the refresh check, a match, a release.
            if (varnexShouldHandleRequest(&info) != VX_OK) {
                failures.fetch_add(1);
            }
            // As a forwarded request does: a reference held across its whole life.
            Request request;
            requestInit(&request);
            requestSetRequestInfo(&request, &info);
            if (varnexBeginRequest(&request) != 0 || requestGetConfig(&request) == nullptr ||
                varnexFindServerGroup(&request) != VX_OK ||
                !readWholeConfig(requestGetConfig(&request))) {
                failures.fetch_add(1);
            }
            if (id % 2 == 0) {
                std::this_thread::yield(); // hold it while others reload
            }
            Config *second = varnexGetConfig(); // a nested reference, as fragments take
            if (second == nullptr || !readWholeConfig(second)) {
                failures.fetch_add(1);
            }
            varnexReleaseConfig(second);
            varnexReleaseConfig(requestGetConfig(&request));
            ++done;
        }
        requests.fetch_add(done);
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; ++i) {
        threads.emplace_back(reader, i);
    }
    std::thread writer([&] {
        for (int n = 1; n <= REWRITES; ++n) {
            // Mostly atomic replacements; every tenth is rewritten in place, so that a reload
            // may catch it half written and must load it once it is complete.
            if (n % 10 == 0) {
                file.write(version(n));
            } else {
                file.replace(version(n));
            }
            if (n % 3 == 0) {
                (void) varnexUpdateConfig(); // a load that is not a request's
            }
            std::this_thread::yield();
        }
        writing.store(false);
    });
    writer.join();
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(requests.load(), READERS * 50);

    // The last version is the one in force once everything has settled.
    ASSERT_EQ(varnexUpdateConfig(), 0);
    Config *last = varnexGetConfig();
    ASSERT_NE(last, nullptr);
    EXPECT_NE(configGetServerGroup(last, ("g" + std::to_string(REWRITES)).c_str()), nullptr);
    EXPECT_EQ(configGetReferenceCount(last), 1); // every reference was given back
    varnexReleaseConfig(last);

    varnexTerminate();
    int64_t loaded = 0;
    int64_t destroyed = 0;
    varnexGetConfigCountsForTest(&loaded, &destroyed);
    EXPECT_GT(loaded - loadedBefore, 2);
    // Every configuration loaded has been destroyed, each exactly once.
    EXPECT_EQ(destroyed - destroyedBefore, loaded - loadedBefore);
}

} // namespace
