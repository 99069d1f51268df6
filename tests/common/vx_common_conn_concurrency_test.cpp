// Many request threads share one transport's keep-alive queue.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx_core_test_fixture.h"

namespace
{

// Many threads share one transport's queue.
TEST(KeepAlive, QueueUnderManyThreads)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j) {
                VxFakeExchange browser;
                if (VxCoreRequest(rig, browser).run() != 0 || browser.reply().status != 200) {
                    ++failures;
                }
            }
        });
    }
    // Joining before the checks lets every request finish first, and keeps the rig and back end
    // alive while the lambdas still hold references to them.
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 32 threads times 10 requests; a request sent twice would raise the count.
    EXPECT_EQ(s1.requestCount(), 320);
    // Reuse keeps connections near the 32 simultaneous requests, with one to spare, instead of
    // 320.
    EXPECT_LE(s1.connectionCount(), 32 + 1);
}

} // namespace
