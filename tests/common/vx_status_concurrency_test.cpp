// The status page beside request threads: snapshots taken and rendered while servers are
// selected, fail and are retried, kept-alive connections are queued and taken, and the
// configuration is replaced. Under ThreadSanitizer a run-time field read outside the lock
// the request path uses shows up; under AddressSanitizer a Config the snapshot still reads
// after its last release does.
#include <atomic>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib_stream.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_status.h"
#include "vx_test_config.h"
#include "vx_transport.h"

namespace
{

constexpr int REQUEST_THREADS = 8;
constexpr int RELOADS = 20;

// Version `n`: three servers retried at once when marked down, so that marks come and go all
// the time; the group's name follows the version.
std::string version(int n)
{
    std::string servers;
    for (int i = 1; i <= 3; ++i) {
        servers += "<Server Name=\"s" + std::to_string(i) + "\" MaxConnections=\"" +
                   std::to_string(i + 2) + "\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
                   std::to_string(9080 + i) + "\"/></Server>";
    }
    return "<Config RefreshInterval=\"-1\">"
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
           "<ServerGroup Name=\"g" +
           std::to_string(n) + "\" RetryInterval=\"0\">" + servers +
           "</ServerGroup><Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g" +
           std::to_string(n) + "\"/></Config>";
}

int discard(void *arg, const char *, size_t length)
{
    *static_cast<size_t *>(arg) += length;
    return 1;
}

TEST(StatusConcurrency, SnapshotsWhileRequestsSelectFailQueueAndReload)
{
    LogCapture log(LOG_ERROR); // selection failures at the connection limits are expected
    varnexSetConfigForTest(nullptr);
    varnexTerminate();
    TempConfigFile file(version(0));
    VxStartInfo start{file.path().c_str(), "test web server"};
    ASSERT_EQ(varnexInit(&start), 0);

    std::atomic<bool> running{true};
    std::atomic<int> failures{0};
    auto requests = [&](int id) {
        uint32_t state = static_cast<uint32_t>(id) * 2654435761u + 1;
        for (int done = 0; running.load() || done < 200; ++done) {
            Config *config = varnexGetConfig();
            ListElement *cursor = nullptr;
            ServerGroup *group = configGetFirstServerGroup(config, &cursor);
            RequestInfo info{};
            requestInfoInit(&info);
            info.requestTime = time(nullptr);
            Request request{};
            requestInit(&request);
            requestSetRequestInfo(&request, &info);
            requestSetServerGroup(&request, group);
            if (varnexFindServer(&request) == VX_OK) {
                state = state * 1103515245u + 12345u;
                bool fail = (state >> 16) % 4 == 0;
                if ((state >> 16) % 3 == 0) {
                    // A kept-alive connection queued and taken again, as a request's end and
                    // the next request's start do.
                    ListElement *tc = nullptr;
                    Transport *t = serverGetFirstTransport(requestGetServer(&request), &tc);
                    int sv[2];
                    int code = -1;
                    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
                        Stream *s = openStream(sv[0], 0, 0, nullptr, &code);
                        if (s == nullptr || transportStreamEnqueue(t, s) != 1) {
                            failures.fetch_add(1);
                        }
                        destroyStream(transportStreamDequeue(t));
                        close(sv[1]);
                    }
                }
                varnexReportServerStatus(&request, fail ? VX_MARK_DOWN : VX_OK);
            }
            varnexReleaseServer(&request);
            varnexReleaseConfig(config);
        }
    };

    std::atomic<int> snapshots{0};
    auto pages = [&] {
        VxStatusOrigin origin{file.path().c_str(), 1, 1, nullptr};
        for (int done = 0; running.load() || done < 20; ++done) {
            VxOwned<VxStatus, statusDestroy> status(statusTake(&origin));
            if (!status || status->hasConfig != 1 || status->serverGroupCount != 1 ||
                status->serverGroups[0].serverCount != 3) {
                failures.fetch_add(1);
                continue;
            }
            for (int32_t k = 0; k < 3; ++k) {
                const VxStatusServer &s = status->serverGroups[0].servers[k];
                // never above its limit: selection counts under the same lock
                if (s.pending > static_cast<uint32_t>(s.maxConnections) || s.pooled < 0 ||
                    s.pooled > REQUEST_THREADS) {
                    failures.fetch_add(1);
                }
            }
            for (int32_t format : {VX_STATUS_HTML, VX_STATUS_JSON, VX_STATUS_PROMETHEUS}) {
                size_t written = 0;
                VxStatusView view{format, 1, 0};
                if (statusRender(status.get(), &view, discard, &written) != 1 || written == 0) {
                    failures.fetch_add(1);
                }
            }
            snapshots.fetch_add(1);
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < REQUEST_THREADS; ++i) {
        threads.emplace_back(requests, i);
    }
    threads.emplace_back(pages);
    threads.emplace_back(pages);
    for (int n = 1; n <= RELOADS; ++n) {
        ASSERT_TRUE(file.replace(version(n)));
        ASSERT_EQ(varnexUpdateConfig(), 0);
        std::this_thread::yield();
    }
    running.store(false);
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(snapshots.load(), 40);

    // Quiet again: nothing is pending, nothing is pooled, and the page shows the last version.
    VxOwned<VxStatus, statusDestroy> last(statusTake(nullptr));
    ASSERT_TRUE(last);
    EXPECT_GE(last->configGeneration, RELOADS + 1);
    ASSERT_EQ(last->serverGroupCount, 1);
    EXPECT_EQ(std::string(last->serverGroups[0].name), "g" + std::to_string(RELOADS));
    for (int32_t k = 0; k < last->serverGroups[0].serverCount; ++k) {
        EXPECT_EQ(last->serverGroups[0].servers[k].pending, 0u);
        EXPECT_EQ(last->serverGroups[0].servers[k].pooled, 0);
    }
    varnexTerminate();
}

} // namespace
