/*
 * Checks the thread and lock wrappers: a new thread really runs its function, a missing function
 * is refused, and a lock keeps concurrent increments whole.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esiLock.h"
#include "esi_test_callbacks.h"

namespace
{

// Shared by the test and its thread. It lives on the test's stack, so the test has to wait for the
// thread before it returns.
struct Started {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;
};

// A thread id may be any value, 0 included: success is the result alone.
TEST(EsiLock, ThreadStartsDetachedAndReportsSuccessApart)
{
    esiTestInit(ESI_LOG_ERROR);
    Started started;
    EsiThreadId id{};
    const int rc = esiThreadCreate(
            [](void *arg) -> void * {
                auto *s = static_cast<Started *>(arg);
                // Held across the notify: the waiter cannot return and destroy the condition
                // variable while the thread is still using it.
                std::lock_guard<std::mutex> guard(s->mutex);
                s->ran = true;
                s->changed.notify_all();
                return nullptr;
            },
            &started, &id);
    ASSERT_EQ(rc, 1);
    // The predicate also covers a thread that ran before the wait began, when the notification has
    // already passed.
    std::unique_lock<std::mutex> lock(started.mutex);
    EXPECT_TRUE(
            started.changed.wait_for(lock, std::chrono::seconds(10), [&] { return started.ran; }));
    esiThreadDestroy(id);
    EXPECT_EQ(esiThreadCreate(nullptr, nullptr, &id), 0);
}

TEST(EsiLock, SerialisesItsHolders)
{
    EsiLock *lock = esiLockCreate("test");
    ASSERT_NE(lock, nullptr);
    int counter = 0; // plain: only the lock keeps the increments whole
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // Taken and released once per increment, so that the four threads contend 40000
                // times.
                EsiLockGuard guard(lock, "test");
                ++counter;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
    esiLockDestroy(lock);
    esiLockDestroy(nullptr);
}

} // namespace
