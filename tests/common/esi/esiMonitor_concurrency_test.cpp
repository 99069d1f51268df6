// Starting and stopping invalidation monitors, each on a thread of its own, with a plug-in of
// the test's own: one per marked-up server, the exchange outside the container lock, ends
// that empty the caches, reloads, cleaning and the clean-up at exit.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esiMonitor.h"
#include "esiResponse.h"
#include "esiRules.h"
#include "esi_test_callbacks.h"

namespace
{

// The plug-in's side: request copies that "connect" to servers by name and whose reads wait
// for input or for their socket to be shut down.
struct FakeCopy {
    // Empty until an exchange or the plug-in's choice names a server.
    std::string server;
    // Ends a blocked read once the queued input is used up.
    bool killed = false;
    std::deque<std::string> input;
    // Owns the piece last handed out, so that the returned pointer stays valid after the piece has
    // left the queue and the mutex is released.
    std::string current;
};

// State of the fake server side. Tests set status, markedUp and servers before starting a monitor.
// One condition variable serves the reads, the blocked exchange and the waiting test, so signals
// go to all waiters and each checks its own condition again.
struct FakePlugin {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FakeCopy *> copies;
    int destroys = 0;
    int exchanges = 0;
    int browserWrites = 0;
    int status = 200;
    int markedUp = 1;
    std::vector<std::string> servers = {"s1"};
    size_t nextServer = 0;
    bool blockExchange = false;
    bool inExchange = false;
    std::set<std::string> removed;
    std::string scheme;
    // Copies are freed here and not in requestDestroy, so a test can still look at a copy whose
    // connection was closed.
    ~FakePlugin()
    {
        for (FakeCopy *c : copies) {
            delete c;
        }
    }
};
// The callbacks are lambdas without captures, as plain function pointers require, so they find the
// running test's state through this pointer.
FakePlugin *plugin = nullptr;

FakeCopy *copyOf(void *request)
{
    return static_cast<FakeCopy *>(request);
}

// Starts from the common test callbacks and replaces those the monitor tests need to control. The
// table is static, so its address stays valid for as long as it may be used.
const EsiCallBacks *monitorCallBacks()
{
    static const EsiCallBacks table = [] {
        EsiCallBacks t = *esiTestCallBacks();
        t.myRequestCopy = [](void *) noexcept -> void * {
            std::lock_guard<std::mutex> g(plugin->mutex);
            // Copies are kept in order of creation, so copies[0] belongs to the first attempt.
            plugin->copies.push_back(new FakeCopy);
            return plugin->copies.back();
        };
        t.requestDestroy = [](void *r) noexcept {
            std::lock_guard<std::mutex> g(plugin->mutex);
            ++plugin->destroys;
            // Overwrites the name, so that a use after the destroy would show up as a wrong
            // server.
            copyOf(r)->server = "(destroyed)";
        };
        t.getRequestServerGroupNumberOfMarkedUpServers = [](void *) noexcept {
            return plugin->markedUp;
        };
        t.getRequestServer = [](void *r) noexcept -> const char * {
            return copyOf(r)->server.c_str();
        };
        t.setRequestScheme = [](void *, const char *scheme) noexcept -> int {
            plugin->scheme = scheme;
            return 0;
        };
        t.setRequestHeader = [](void *, const char *name, const char *value) noexcept -> int {
            // A null value means that the header is removed. Headers that are set are not
            // recorded.
            if (value == nullptr) {
                plugin->removed.insert(name);
            }
            return 0;
        };
        t.varnexWriteRequestReadResponse = [](void *r, int64_t, int useChosen) noexcept -> int {
            std::unique_lock<std::mutex> g(plugin->mutex);
            ++plugin->exchanges;
            // Announced before waiting, so that a test can tell when a start is in the middle of
            // its exchange.
            plugin->inExchange = true;
            plugin->changed.notify_all();
            // The wait releases the mutex, which lets the test inspect the state and lift the
            // block.
            plugin->changed.wait(g, [] { return !plugin->blockExchange; });
            plugin->inExchange = false;
            // A server chosen beforehand is kept if the caller asks for it. Otherwise the list is
            // walked in turn: with {"s1", "s2"}, the third exchange gives 2 % 2 = 0, s1 again.
            if (useChosen == 0 || copyOf(r)->server.empty()) {
                copyOf(r)->server = plugin->servers[plugin->nextServer++ % plugin->servers.size()];
            }
            return 0;
        };
        t.getResponseStatus = [](void *) noexcept { return plugin->status; };
        t.readResponseBody = [](void *r, int *length) noexcept -> const char * {
            std::unique_lock<std::mutex> g(plugin->mutex);
            FakeCopy *c = copyOf(r);
            // Blocks like a read on an idle socket. Input still queued is delivered before a kill
            // takes effect.
            plugin->changed.wait(g, [c] { return c->killed || !c->input.empty(); });
            if (c->input.empty()) {
                *length = -1;
                return nullptr;
            }
            c->current = c->input.front();
            c->input.pop_front();
            *length = static_cast<int>(c->current.size());
            return c->current.data();
        };
        t.killESISocket = [](void *r) noexcept -> int {
            std::lock_guard<std::mutex> g(plugin->mutex);
            copyOf(r)->killed = true;
            // Readers of other copies wake too, find their own copy unchanged and go on waiting.
            plugin->changed.notify_all();
            return 0;
        };
        t.writeResponseHeaders = [](void *) noexcept -> int {
            // Counts whatever is sent towards the browser, so that a test can demand none.
            ++plugin->browserWrites;
            return 0;
        };
        t.writeResponseBody = [](void *, const char *, int) noexcept -> int {
            ++plugin->browserWrites;
            return 0;
        };
        return t;
    }();
    return &table;
}

// Gives each test a fresh fake plug-in with monitoring switched on, and stops the monitor threads
// before that plug-in goes away.
class EsiMonitorLifeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Set before the callback table is installed, since the callbacks use the pointer without
        // checking it.
        plugin = &fake;
        esiUtilInit("VX-ESI", 10, ESI_LOG_DEBUG, monitorCallBacks());
        EsiTestLog::instance().take();
        ASSERT_EQ(esiResponseInit(1 << 20, 0, 0), 0);
        ASSERT_EQ(esiRulesInit(), 0);
        ASSERT_EQ(esiMonitorInit(1), 0); // a later init also stops what earlier tests left
    }
    void TearDown() override
    {
        // First of all, because running monitor threads still call back into the fake.
        esiMonitorClean();
        esiMonitorInit(0);
        esiTestInit();
        plugin = nullptr;
    }
    // Shuts down the sockets of the listed copies all at once, as a servlet closing them.
    void closeAll()
    {
        // One lock for the whole loop, so that no reader sees its end before the others are marked
        // too.
        std::lock_guard<std::mutex> g(fake.mutex);
        for (FakeCopy *c : fake.copies) {
            c->killed = true;
        }
        fake.changed.notify_all();
    }
    // Polls for about ten seconds at most (5000 times 2 ms) and returns as soon as the condition
    // holds. The condition takes any lock it needs itself, so nothing is held during the sleep.
    static bool eventually(const std::function<bool()> &condition)
    {
        for (int i = 0; i < 5000; ++i) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    FakePlugin fake;
    FakePluginRequest browser;
};

// Switches off what SetUp switched on: a start then reports success without even copying the
// request.
TEST_F(EsiMonitorLifeTest, MonitoringOffOpensNothing)
{
    esiMonitorInit(0);
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    EXPECT_EQ(fake.exchanges, 0);
    EXPECT_TRUE(fake.copies.empty());
}

TEST_F(EsiMonitorLifeTest, OneMonitorPerMarkedUpServerAndADuplicateIsClosed)
{
    fake.markedUp = 3;
    fake.servers = {"s1", "s1", "s2", "s3"}; // the second answer comes from s1 again
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    // The call made three attempts for three servers: s1, s1 again and s2. The duplicate used up
    // one of them, so s3 is left to the next request.
    EXPECT_EQ(esiMonitorGetCount(), 2);
    EXPECT_EQ(fake.destroys, 1) << "the duplicate's connection is closed";
    EXPECT_EQ(EsiTestLog::instance().count("Persistent connection already exists to the server "
                                           "group_s1"),
              1);
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    // This call needed a single exchange, the fourth, which gave s3.
    EXPECT_EQ(esiMonitorGetCount(), 3);
    EXPECT_EQ(fake.exchanges, 4);
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    EXPECT_EQ(fake.exchanges, 4) << "all servers have one";
    EXPECT_EQ(EsiTestLog::instance().count("monitor already started for all active servers in "
                                           "'group'"),
              1);

    // Cleaning shuts the blocked reads down and waits for the threads.
    esiMonitorClean();
    EXPECT_EQ(esiMonitorGetCount(), 0);
    // One for the duplicate and three for the monitors that were just stopped.
    EXPECT_EQ(fake.destroys, 4);
}

// The plug-in's choice: the first of s1, s2, s3 not taken.
int chooseFree(void *request, const char *const *taken, int count)
{
    // With s1 taken, this writes s2 into the copy, where the exchange finds it. The result is -1
    // when none is free.
    for (const char *name : {"s1", "s2", "s3"}) {
        bool isTaken = false;
        for (int i = 0; i < count; ++i) {
            isTaken = isTaken || strcmp(taken[i], name) == 0;
        }
        if (!isTaken) {
            copyOf(request)->server = name;
            return 0;
        }
    }
    return -1;
}

TEST_F(EsiMonitorLifeTest, TheTargetIsAMarkedUpServerWithoutMonitor)
{
    // The fake's own selection would answer s1 every time, so three monitors from three exchanges
    // prove that the choice was used.
    static const EsiMonitorPluginCalls calls = {chooseFree};
    esiMonitorSetPluginCalls(&calls);
    fake.markedUp = 3;
    fake.servers = {"s1"}; // what the normal selection would give every time
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    // The calls are global state and would otherwise carry over into later tests.
    esiMonitorSetPluginCalls(nullptr);
    EXPECT_EQ(esiMonitorGetCount(), 3);
    EXPECT_EQ(fake.exchanges, 3);
    EXPECT_EQ(fake.destroys, 0);
}

TEST_F(EsiMonitorLifeTest, TheServletExchangeRunsWithoutTheContainerLock)
{
    fake.blockExchange = true;
    // Not 0, so that the check after the join shows a result really came back.
    int first = 1;
    std::thread starter([&] { first = esiMonitorStartIfNotStarted(&browser); });
    {
        std::unique_lock<std::mutex> g(fake.mutex);
        // Goes on only when the starter is inside the exchange; before that, the second start
        // below could be the one to open it.
        fake.changed.wait(g, [&] { return fake.inExchange; });
    }
    // While the first start waits on its servlet, other requests go on: no second exchange.
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    // A start that opened its own exchange would have blocked on blockExchange. The pending
    // monitor is not counted until its exchange is done.
    EXPECT_EQ(esiMonitorGetCount(), 0);
    {
        std::lock_guard<std::mutex> g(fake.mutex);
        EXPECT_EQ(fake.exchanges, 1);
        fake.blockExchange = false;
        fake.changed.notify_all();
    }
    // Joined before first is read, as the thread writes it.
    starter.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(esiMonitorGetCount(), 1);
}

// The failed attempt closes its copy, and the next request returns 0 without trying again.
TEST_F(EsiMonitorLifeTest, ARefusalIsLoggedNeverWrittenToTheBrowserAndNotRetriedAtOnce)
{
    fake.status = 404;
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), -1);
    EXPECT_EQ(fake.browserWrites, 0);
    EXPECT_EQ(fake.destroys, 1);
    EXPECT_EQ(EsiTestLog::instance().count("unable to talk to invalidator servlet"), 1);
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0) << "reported once, by the attempt";
    EXPECT_EQ(fake.exchanges, 1) << "one attempt per retry interval";
}

TEST_F(EsiMonitorLifeTest, TheRequestCarriesNoBrowserIdentityAndPrefersHttps)
{
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    for (const char *name : {"$VXAT", "$VXCC", "$VXCS", "$VXIS", "$VXSC", "$VXPR", "$VXRA", "$VXRH",
                             "$VXRU", "$VXSN", "$VXSP", "$VXSI", "rmcorrelator", "Cookie"}) {
        // The set holds only names passed with a null value, so this checks removal and not merely
        // that the header was left unset.
        EXPECT_EQ(fake.removed.count(name), 1u) << name;
    }
    EXPECT_EQ(fake.scheme, "https");
}

TEST_F(EsiMonitorLifeTest, TwoMonitorsEndingTogetherStillEmptyTheCachesOnce)
{
    fake.markedUp = 2;
    fake.servers = {"s1", "s2"};
    ASSERT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    ASSERT_EQ(esiMonitorGetCount(), 2);
    // Drops the lines from starting up, so that the count below covers only the ending.
    EsiTestLog::instance().take();
    closeAll();
    // The count can reach zero before the threads have finished, so the log is read only after the
    // clean-up has waited for them.
    ASSERT_TRUE(eventually([] { return esiMonitorGetCount() == 0; }));
    esiMonitorClean(); // waits for both threads
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiMonitorRun: Invalidating cache for"), 1);
    // The dropped connections are replaced by the next request.
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    // The fake's third and fourth answers are s1 and s2 again, and neither counts as a duplicate
    // because the old monitors are gone.
    EXPECT_EQ(esiMonitorGetCount(), 2);
}

TEST_F(EsiMonitorLifeTest, AReloadStopsTheMonitorsAndNewOnesStartOnDemand)
{
    ASSERT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    ASSERT_EQ(esiMonitorGetCount(), 1);
    ASSERT_EQ(esiMonitorInit(1), 0);
    // The count drops at once, while the old thread may still be closing its connection. That is
    // why the destroy is polled for.
    EXPECT_EQ(esiMonitorGetCount(), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(fake.mutex);
        return fake.destroys == 1;
    }));
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    EXPECT_EQ(esiMonitorGetCount(), 1);
}

TEST_F(EsiMonitorLifeTest, TheCleanUpAtExitStopsEveryMonitorAndStartsNoMore)
{
    fake.markedUp = 2;
    fake.servers = {"s1", "s2"};
    ASSERT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    ASSERT_EQ(esiMonitorGetCount(), 2);
    esiMonitorCleanAtExit();
    EXPECT_EQ(esiMonitorGetCount(), 0);
    {
        // Waited for: both threads have closed their connections.
        std::lock_guard<std::mutex> g(fake.mutex);
        EXPECT_EQ(fake.destroys, 2);
        // The copies can still be read after their destroy, as the fake frees them only in its
        // destructor.
        EXPECT_TRUE(fake.copies[0]->killed && fake.copies[1]->killed);
    }
    EXPECT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    EXPECT_EQ(fake.exchanges, 2) << "nothing starts while the process exits";
}

TEST_F(EsiMonitorLifeTest, MessagesOnTheConnectionReachTheCaches)
{
    ASSERT_EQ(esiMonitorStartIfNotStarted(&browser), 0);
    {
        std::lock_guard<std::mutex> g(fake.mutex);
        std::string m;
        // Two big-endian integers: 4 invalidates everything, and 9 is no message type.
        for (int v : {0, 0, 0, 4, 0, 0, 0, 9}) {
            m.push_back(static_cast<char>(v));
        }
        fake.copies[0]->input.push_back(m);
        fake.changed.notify_all();
    }
    // The monitor ends by itself on the 9; no socket is shut down here.
    EXPECT_TRUE(eventually([] { return esiMonitorGetCount() == 0; }));
    // Waits for the thread, so that its last lines are in the log before it is taken.
    esiMonitorClean();
    const std::vector<std::string> lines = EsiTestLog::instance().take();
    auto has = [&](const std::string &text) {
        for (const std::string &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has("ESI: esiMonitorRun: invalidate cache"));
    EXPECT_TRUE(has("ESI: esiMonitorRun: invalid message type: 9"));
}

} // namespace
