// Selection and failover bookkeeping from many request threads on one group. Run under
// ThreadSanitizer: every read and write of run-time state must be under the group's mutex.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_common.h"
#include "vx_list.h"
#include "vx_memory.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

using GroupPtr = VxOwned<ServerGroup, serverGroupDestroy>;

constexpr int kThreads = 32;

struct ServerShape {
    const char *name;
    int32_t weight;
    int32_t maxConnections;
};

GroupPtr makeGroup(const std::vector<ServerShape> &servers, int32_t scheme, int32_t retryInterval)
{
    GroupPtr group(serverGroupCreate());
    serverGroupSetName(group.get(), "cluster");
    serverGroupSetLoadBalance(group.get(), scheme);
    serverGroupSetRetryInterval(group.get(), retryInterval);
    for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
        Server *s = serverCreate();
        serverSetName(s, it->name);
        serverSetWLBMaxWt(s, it->weight);
        serverSetMaxConnectionsCount(s, it->maxConnections);
        serverGroupAddServer(group.get(), s);
    }
    normalizeServerGroupWeights(group.get());
    ensureLoneServerFailover(group.get());
    return group;
}

std::vector<Server *> serversOf(ServerGroup *group)
{
    std::vector<Server *> all;
    ListElement *cursor = nullptr;
    for (Server *s = serverGroupGetFirstRuntimeServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextRuntimeServer(group, &cursor)) {
        all.push_back(s);
    }
    return all;
}

int indexOf(const std::vector<Server *> &servers, const Server *server)
{
    for (size_t i = 0; i < servers.size(); ++i) {
        if (servers[i] == server) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Weighted round robin stays exact under contention: every selection is one step of the same
// rotation, whichever thread makes it.
TEST(ServerGroupConcurrency, WeightsAreHonouredUnderContention)
{
    GroupPtr g = makeGroup({{"A", 3, 0}, {"B", 1, 0}, {"C", 0, 0}}, VX_LB_ROUND_ROBIN, 60);
    std::vector<Server *> servers = serversOf(g.get());
    constexpr int kPerThread = 500; // 16 000 selections: a whole number of 4-choice cycles
    std::vector<std::atomic<int>> chosen(servers.size());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                RequestInfo info{};
                requestInfoInit(&info);
                info.requestTime = time(nullptr);
                Request request{};
                requestInit(&request);
                requestSetRequestInfo(&request, &info);
                requestSetServerGroup(&request, g.get());
                if (varnexFindServer(&request) != VX_OK) {
                    failures.fetch_add(1);
                    continue;
                }
                chosen[indexOf(servers, requestGetServer(&request))].fetch_add(1);
                varnexReportServerStatus(&request, VX_OK);
                varnexReleaseServer(&request);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(chosen[0].load(), kThreads * kPerThread * 3 / 4);
    EXPECT_EQ(chosen[1].load(), kThreads * kPerThread / 4);
    EXPECT_EQ(chosen[2].load(), 0);
    for (Server *s : servers) {
        EXPECT_EQ(serverGetPendingConnections(s), 0u) << serverGetName(s);
        EXPECT_EQ(serverGetFailedRequests(s), 0) << serverGetName(s);
    }
    EXPECT_EQ(serverGetTotalRequests(servers[0]), kThreads * kPerThread * 3 / 4);
}

struct Tally {
    int64_t selections = 0;
    int64_t failedReports = 0;
    int64_t countedFailures = 0; // failed reports on an attempt selection counted
    int64_t busy = 0;
};

// Selections, failures that mark down, retries, moves to another server without a report and
// requests that end without one, all at once. Afterwards every pending connection has come
// back, no retrying mark is left, and the counters add up.
void runMixedLoad(int32_t scheme)
{
    // Retry interval 0: a marked-down server is due for its single retry at once, so the
    // retry path runs all the time.
    GroupPtr g = makeGroup({{"A", 3, 4}, {"B", 2, 4}, {"C", 1, 4}, {"D", 1, 0}}, scheme, 0);
    std::vector<Server *> servers = serversOf(g.get());
    constexpr int kPerThread = 400;
    std::vector<Tally> tallies(kThreads);
    std::atomic<bool> overLimit{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Tally &tally = tallies[static_cast<size_t>(t)];
            uint32_t state = static_cast<uint32_t>(t) * 2654435761u + 1;
            auto next = [&state] {
                state = state * 1103515245u + 12345u;
                return (state >> 16) % 100;
            };
            for (int i = 0; i < kPerThread; ++i) {
                RequestInfo info{};
                requestInfoInit(&info);
                info.requestTime = time(nullptr);
                Request request{};
                requestInit(&request);
                requestSetRequestInfo(&request, &info);
                requestSetServerGroup(&request, g.get());
                for (int attempt = 0; attempt < 3; ++attempt) {
                    int rc = varnexFindServer(&request);
                    if (rc != VX_OK) {
                        tally.busy += rc == VX_SERVER_BUSY ? 1 : 0;
                        break;
                    }
                    ++tally.selections;
                    Server *s = requestGetServer(&request);
                    {
                        MutexGuard guard(serverGroupGetMutex(g.get()));
                        int32_t max = serverGetMaxConnectionsCount(s);
                        if (max > 0 &&
                            serverGetPendingConnections(s) > static_cast<uint32_t>(max)) {
                            overLimit = true;
                        }
                    }
                    uint32_t roll = next();
                    if (roll < 55) {
                        varnexReportServerStatus(&request, VX_OK);
                        break;
                    }
                    if (roll < 70) {
                        varnexReportServerStatus(&request, VX_MARK_DOWN);
                        ++tally.failedReports;
                        ++tally.countedFailures;
                        continue;
                    }
                    if (roll < 80) {
                        varnexReportServerStatus(&request, VX_TRY_OTHER);
                        ++tally.failedReports;
                        ++tally.countedFailures;
                        // A second report of the same attempt is not counted again.
                        varnexReportServerStatus(&request, VX_TRY_OTHER);
                        ++tally.failedReports;
                        continue;
                    }
                    if (roll < 90) {
                        continue; // moves on without a report (no transport, no socket)
                    }
                    break; // ends without a report
                }
                varnexReleaseServer(&request);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    Tally sum;
    for (const Tally &t : tallies) {
        sum.selections += t.selections;
        sum.failedReports += t.failedReports;
        sum.countedFailures += t.countedFailures;
        sum.busy += t.busy;
    }
    EXPECT_FALSE(overLimit.load());
    int64_t total = 0;
    int64_t failed = 0;
    MutexGuard guard(serverGroupGetMutex(g.get()));
    for (Server *s : servers) {
        EXPECT_EQ(serverGetPendingConnections(s), 0u) << serverGetName(s);
        EXPECT_EQ(serverIsRetrying(s), 0) << serverGetName(s);
        total += serverGetTotalRequests(s);
        failed += serverGetFailedRequests(s);
    }
    EXPECT_EQ(failed, sum.failedReports);
    EXPECT_EQ(total, sum.selections - sum.countedFailures);
    EXPECT_GT(sum.selections, 0);
}

TEST(ServerGroupConcurrency, RoundRobinBookkeepingStaysConsistent)
{
    runMixedLoad(VX_LB_ROUND_ROBIN);
}

TEST(ServerGroupConcurrency, RandomBookkeepingStaysConsistent)
{
    runMixedLoad(VX_LB_RANDOM);
}

// The shared seed stays in range when every thread advances it at once.
TEST(ServerGroupConcurrency, SafetySeedUnderContention)
{
    setSafetySeedForTest(1);
    std::vector<std::thread> threads;
    std::atomic<bool> outOfRange{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (getRandom(5, i) >= 5u || getSafetySeed() >= 100000u) {
                    outOfRange = true;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_FALSE(outOfRange.load());
    // Every advance is one indivisible step of 3571: none is lost.
    EXPECT_EQ(getSafetySeed(), (1u + 3571u * kThreads * 2000u) % 100000u);
}

} // namespace
