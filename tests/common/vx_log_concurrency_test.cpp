/*
 * Lets sixteen threads write through the current log at once and then reads the captured files to
 * see that lines stayed whole, in order and complete. The first test holds a log mutex, the second
 * runs without one, and the third swaps the current log between two captures while threads write.
 * Threads are joined before a capture is read, so the checks see finished files.
 */
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_log.h"
#include "vx_log_capture.h"

namespace
{

// Must stay at 26 or below: payload turns thread t into the letter 'a' + t, and the line pattern
// accepts only a to z.
constexpr int threadCount = 16;
constexpr int linesPerThread = 400;

// Long enough that a line split by another thread's write would show.
std::string payload(int thread)
{
    return std::string(300, static_cast<char>('a' + thread));
}

// Installs a log mutex as plug-in initialisation does, and removes it afterwards.
class LogMutexFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        logMutex = mutexCreate();
        ASSERT_NE(logMutex, nullptr);
    }
    void TearDown() override
    {
        // The pointer goes back to null after the mutex is gone, because the fallback test
        // requires a null logMutex whichever test ran before it.
        mutexDestroy(logMutex);
        logMutex = nullptr;
    }
};

void checkWholeLines(const LogCapture &capture, int expectedPerThread)
{
    const std::regex line(
            R"(^\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d\.\d{5}\] [0-9a-f]{8} )"
            R"([0-9a-f]{8} - ERROR: vx_log_concurrency_test: t(\d+) n(\d+) ([a-z]+)$)");
    // Holds the number each thread's next line must carry. A lost, doubled or reordered line
    // breaks the sequence for its thread, while lines of different threads may mix freely.
    std::vector<int> next(threadCount, 0);
    for (const std::string &text : capture.lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 120);
        int thread = std::stoi(m[1].str());
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, threadCount);
        EXPECT_EQ(std::stoi(m[2].str()), next[thread]) << "lines of one thread keep their order";
        EXPECT_EQ(m[3].str(), payload(thread));
        ++next[thread];
    }
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(next[t], expectedPerThread) << "thread " << t;
    }
}

TEST_F(LogMutexFixture, SixteenThreadsNeverInterleaveLines)
{
    LogCapture capture(LOG_ERROR);
    ASSERT_TRUE(capture.opened());
    // Threads spin on this flag until the last one exists, so that early ones don't finish before
    // the others begin.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            std::string text = payload(t);
            for (int n = 0; n < linesPerThread; ++n) {
                VX_ERROR("vx_log_concurrency_test: t%d n%d %s", t, n, text.c_str());
            }
        });
    }
    go.store(true);
    for (std::thread &th : threads) {
        th.join();
    }
    checkWholeLines(capture, linesPerThread);
}

// Before initialisation creates logMutex, the fallback lock keeps lines whole too.
TEST(VxLogConcurrency, FallbackLockKeepsLinesWhole)
{
    ASSERT_EQ(logMutex, nullptr);
    LogCapture capture(LOG_ERROR);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t] {
            std::string text = payload(t);
            // A quarter of the usual count: 400 / 4 is 100 lines per thread, 1600 in total.
            for (int n = 0; n < linesPerThread / 4; ++n) {
                VX_ERROR("vx_log_concurrency_test: t%d n%d %s", t, n, text.c_str());
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    checkWholeLines(capture, linesPerThread / 4);
}

// A reload replaces vxLog while request threads log; the replaced log stays open.
TEST_F(LogMutexFixture, CurrentLogIsReplacedWhileThreadsLog)
{
    LogCapture first(LOG_ERROR);
    LogCapture second(LOG_ERROR, /*install=*/false);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                VX_ERROR("vx_log_concurrency_test: swap %d", 1);
                // Counted after the write, and a thread looks at stop only between rounds, so
                // after the joins the count equals the number of lines written.
                written.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Even rounds install second and odd rounds first, so both files receive lines while
        // writers are active.
        vxLog.store(i % 2 == 0 ? second.log() : first.log());
        std::this_thread::yield();
    }
    while (written.load() < 1000) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread &th : threads) {
        th.join();
    }
    vxLog.store(first.log()); // `first` puts the previous log back when it ends
    // A line may land in either file, so only the sum can be compared; a line lost during a swap
    // would make it too small.
    size_t total = first.lines().size() + second.lines().size();
    EXPECT_EQ(total, static_cast<size_t>(written.load()));
}

} // namespace
