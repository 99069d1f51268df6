/*
 * Checks that request numbers and the process identity stay consistent when eight threads start
 * 500 measured requests each against one settings object. The threads wait on a shared flag, then
 * record what their correlators report in slots of their own. After the joins the main thread
 * merges the numbers and compares the identities, so the results need no lock.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_memory.h"
#include "vx_reqmetrics.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request_info.h"

namespace
{

constexpr int kThreads = 8;
constexpr int kPerThread = 500;

// Many request threads measuring at once: every request number is drawn exactly once, and
// every thread sees the same process id and time.
TEST(ReqMetricsConcurrency, RequestNumbersAreUniqueAndIdentityIsShared)
{
    reqMetricsResetProcessForTest();
    Mutex *mutex = mutexCreate();
    ASSERT_NE(mutex, nullptr);
    // Installed before the first thread exists and removed only after the last join, so all
    // threads draw their numbers under the same mutex.
    reqMetricsMutex = mutex;
    VxOwned<ReqMetrics, reqMetricsDestroy> rm(reqMetricsCreate());
    ASSERT_NE(rm, nullptr);
    reqMetricsSetRmEnabled(rm.get(), "true");
    // Level 1 is needed here. At level 0 a request gets a shared marker, whose request number is
    // 0, instead of a correlator of its own.
    reqMetricsSetTraceLevel(rm.get(), "HOPS");

    std::atomic<bool> go{false};
    // Sized up front so that no thread makes the outer vectors grow; thread t touches only element
    // t.
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<int64_t> times(kThreads);
    std::vector<int32_t> pids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kPerThread; ++i) {
                VxOwned<RequestInfo, requestInfoDestroy> info(requestInfoCreate());
                info->uri = "/x";
                ReqMetricsCorrelator *c = reqMetricsReqStart(rm.get(), info.get());
                // A failed start is skipped here and shows up later as a total below 4000.
                if (c == nullptr) {
                    continue;
                }
                drawn[t].push_back(reqMetricsCorrelatorGetReqCtr(c));
                times[t] = reqMetricsCorrelatorGetTime(c);
                pids[t] = reqMetricsCorrelatorGetPid(c);
                reqMetricsDetailAddBytesOut(info->reqMetricsDetail, 10);
            }
        });
    }
    go.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    std::vector<uint64_t> all;
    for (const auto &d : drawn) {
        all.insert(all.end(), d.begin(), d.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    std::sort(all.begin(), all.end());
    // Once sorted, the numbers must be 0 to 3999. A number drawn twice, say 5, would put 5 at
    // index 6 and fail there.
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], i);
    }
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(times[t], times[0]);
        EXPECT_EQ(pids[t], pids[0]);
    }
    // The counter holds the next number to hand out, hence 4000 after 0 to 3999.
    EXPECT_EQ(reqMetricsGetRequestCounter(), all.size());

    // The global pointer goes first, so it never refers to a destroyed mutex.
    reqMetricsMutex = nullptr;
    mutexDestroy(mutex);
    reqMetricsResetProcessForTest();
}

} // namespace
