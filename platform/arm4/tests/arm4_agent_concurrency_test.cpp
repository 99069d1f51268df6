// Many request threads on one agent at once: every transaction gets its own handle and
// correlator, every stop writes exactly one whole line, and blocks stay with their
// transactions.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm4_test_support.h"

namespace
{

constexpr int THREADS = 16;
constexpr int PER_THREAD = 300;

TEST(Arm4Concurrency, ThreadsStartBlockAndStopTransactionsOfOneApplication)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            const char *values[9] = {"h",     "80",    nullptr, nullptr, "http",
                                     nullptr, nullptr, nullptr, ""};
            std::string uri = "/t" + std::to_string(t);
            arm_subbuffer_tran_context_t context{
                    {ARM_SUBBUFFER_TRAN_CONTEXT}, 9, values, uri.c_str()};
            arm_subbuffer_t *subs[] = {&context.header};
            arm_buffer4_t buffer{1, subs};
            for (int i = 0; i < PER_THREAD; ++i) {
                arm_tran_start_handle_t tran = 0;
                arm_correlator_t current{};
                arm_tran_block_handle_t block = 0;
                arm_correlator_length_t length = 0;
                int rc = api.start_transaction(web.app, &web.tranId, nullptr, ARM_FLAG_BIND_THREAD,
                                               &buffer, &tran, &current);
                rc |= api.get_correlator_length(&current, &length);
                rc |= api.block_transaction(tran, 0, nullptr, &block);
                rc |= api.unblock_transaction(tran, block, 0, nullptr);
                rc |= api.stop_transaction(tran, i % 4, 0, nullptr);
                if (rc != 0 || length != 20) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);

    std::vector<std::string> lines = files.recordLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * PER_THREAD));
    std::set<std::string> correlators;
    for (const std::string &line : lines) {
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        size_t at = line.find("\"correlator\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        correlators.insert(line.substr(at + 14, 40));
        EXPECT_EQ(recordNumber(line, "blocks"), 1);
    }
    EXPECT_EQ(correlators.size(), lines.size());
    // One call line per call, none torn.
    std::vector<std::string> calls = files.callLines();
    EXPECT_EQ(calls.size(), 3U + 5U * THREADS * PER_THREAD);
    for (const std::string &call : calls) {
        EXPECT_EQ(call.rfind("arm_", 0), 0U) << call;
    }
}

TEST(Arm4Concurrency, ConcurrentRegistrationsOfOneDefinitionAgree)
{
    AgentFiles files;
    std::vector<std::thread> threads;
    std::vector<arm_id_t> appIds(THREADS);
    std::vector<arm_id_t> tranIds(THREADS);
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            WebApplication web;
            appIds[t] = web.appId;
            tranIds[t] = web.tranId;
            if (web.app == 0) {
                failures.fetch_add(1);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int t = 1; t < THREADS; ++t) {
        EXPECT_EQ(memcmp(&appIds[t], &appIds[0], sizeof(arm_id_t)), 0);
        EXPECT_EQ(memcmp(&tranIds[t], &tranIds[0], sizeof(arm_id_t)), 0);
    }
}

} // namespace
