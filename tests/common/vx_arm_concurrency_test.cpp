// The application handle under the first requests of a process arriving at once: registered
// once, retried once per minute by one thread, and then shared by transactions on many threads.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx_arm.h"
#include "vx_arm_test_fixture.h"
#include "vx_reqmetrics.h"
#include "vx_request_info.h"

namespace
{

// The expected counts scale with this. With 16 threads the first test wants 16 starts and 16
// records, and the last one wants 16 * 100 = 1600 records and 2 * 1600 = 3200 calls of each block
// function.
constexpr int THREADS = 16;

// Runs `body(thread)` on THREADS threads released together.
template <typename Body>
void together(Body body)
{
    // Threads spin on this flag until the last one has been created. Without it an early thread
    // could finish its body before the others exist, and the calls would hardly overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // `t` is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds because the threads are joined before this function returns.
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(t);
        });
    }
    go.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
}

TEST(ArmConcurrency, ConcurrentFirstRequestsRegisterTheApplicationOnce)
{
    vxArmLoadAgent();
    ArmAgentFiles files;
    ReqMetrics *rm = reqMetricsCreate();
    // As on a claimed request in a process that has a handle but no initialised application.
    armInitArgs *handle = vxArmNewHandle();
    std::atomic<int> started{0};
    together([&](int) {
        // Each thread owns its request; only the handle and the settings are shared. The time is
        // 1000 for all of them, so no thread is favoured by the clock.
        ArmRequest request(handle, rm, 1000);
        armStart(request.info(), nullptr, rm);
        if (request.req() != nullptr && request.req()->started == 1) {
            started.fetch_add(1);
            armStop(request.req()->tranHandle, 200);
        }
    });
    // All 16 must have started, so a thread that finds another one busy initialising has to end up
    // with the finished application instead of giving up on its transaction.
    EXPECT_EQ(started.load(), THREADS);
    EXPECT_EQ(armIsInitialized(handle), 1);
    EXPECT_EQ(files.count("arm_register_application"), 1U);
    EXPECT_EQ(files.count("arm_start_application"), 1U);
    EXPECT_EQ(files.count("arm_register_transaction"), 1U);
    EXPECT_EQ(files.count("arm_start_transaction"), size_t(THREADS));
    EXPECT_EQ(files.recordLines().size(), size_t(THREADS));
    // Every transaction was started with the one application handle.
    for (const std::string &line : files.callsOf("arm_start_transaction")) {
        EXPECT_EQ(armCallField(line, "app"), std::to_string(handle->appHandle)) << line;
        EXPECT_EQ(armCallField(line, "rc"), "0") << line;
    }
    _armUnInitialize(handle);
    armDestroy(handle);
    reqMetricsDestroy(rm);
}

TEST(ArmConcurrency, AFailingAgentIsRetriedByOneRequestPerMinute)
{
    vxArmLoadAgent();
    ArmAgentFiles files;
    ReqMetrics *rm = reqMetricsCreate();
    armInitArgs *handle = vxArmNewHandle();
    files.fail("arm_register_application:-1");
    _armInitialize(handle, 1000); // child start
    ASSERT_EQ(armIsInitialized(handle), 0);
    // The minute runs from the latest attempt. After child start at 1000, the rounds at 1000 and
    // 1030 are too early, 1060 is due, 1061 is one second after that attempt, and 1120 is due
    // again. These 80 requests may make two attempts in total.
    for (time_t now : {1000, 1030, 1060, 1061, 1120}) {
        together([&](int) {
            ArmRequest request(handle, rm, now);
            armStart(request.info(), nullptr, rm);
            EXPECT_EQ(request.req()->started, 0);
        });
    }
    // Child start, then one attempt at 1060 and one at 1120.
    EXPECT_EQ(files.count("arm_register_application"), 3U);
    EXPECT_EQ(files.count("arm_start_transaction"), 0U);

    files.fail(nullptr);
    std::atomic<int> started{0};
    together([&](int) {
        // 60 seconds after the failed attempt at 1120, so a retry is due. One thread performs it,
        // and the other 15 must still start their transactions in this same round.
        ArmRequest request(handle, rm, 1180);
        armStart(request.info(), nullptr, rm);
        if (request.req() != nullptr && request.req()->started == 1) {
            started.fetch_add(1);
            armStop(request.req()->tranHandle, 200);
        }
    });
    EXPECT_EQ(started.load(), THREADS);
    // Three failed attempts and this successful one.
    EXPECT_EQ(files.count("arm_register_application"), 4U);
    EXPECT_EQ(files.count("arm_start_application"), 1U);
    EXPECT_EQ(files.count("arm_register_transaction"), 1U);
    _armUnInitialize(handle);
    armDestroy(handle);
    reqMetricsDestroy(rm);
}

TEST(ArmConcurrency, RequestsBlockAndStopTheirOwnTransactions)
{
    vxArmLoadAgent();
    ArmAgentFiles files;
    ReqMetrics *rm = reqMetricsCreate();
    armInitArgs *handle = vxArmNewHandle();
    _armInitialize(handle, 1000);
    ASSERT_EQ(armIsInitialized(handle), 1);
    constexpr int PER_THREAD = 100;
    std::atomic<int> failures{0};
    together([&](int) {
        for (int i = 0; i < PER_THREAD; ++i) {
            ArmRequest request(handle, rm, 1000);
            // Passed the filters with request-metrics logging off: shared by every request.
            request.info()->reqMetricsCorrelator =
                    const_cast<ReqMetricsCorrelator *>(reqMetricsGetMarkerForTest(-2));
            armStart(request.info(), nullptr, rm);
            if (request.req() == nullptr || request.req()->started != 1) {
                failures.fetch_add(1);
                continue;
            }
            for (int attempt = 0; attempt < 2; ++attempt) {
                armBlock(request.info());
                armUnBlock(request.info());
            }
            armStop(request.req()->tranHandle, i % 2 == 0 ? 200 : 503);
        }
    });
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> records = files.recordLines();
    EXPECT_EQ(records.size(), size_t(THREADS * PER_THREAD));
    for (const std::string &record : records) {
        // The comma ends the number, so 20 would not pass for 2. A block booked on another
        // thread's transaction would leave some record with a different count.
        EXPECT_NE(record.find("\"blocks\":2,"), std::string::npos) << record;
    }
    for (const char *function : {"arm_block_transaction", "arm_unblock_transaction"}) {
        std::vector<std::string> calls = files.callsOf(function);
        EXPECT_EQ(calls.size(), size_t(2 * THREADS * PER_THREAD));
        for (const std::string &call : calls) {
            EXPECT_EQ(armCallField(call, "rc"), "0") << call;
        }
    }
    _armUnInitialize(handle);
    armDestroy(handle);
    reqMetricsDestroy(rm);
}

} // namespace
