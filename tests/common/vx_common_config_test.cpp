/*
 * Checks how a configuration file is loaded at start-up, reloaded once it changes, counted by
 * reference and destroyed, and how its default path is derived from the environment. The tests
 * write small files, set modification times and pass request times ahead of now_, so refresh
 * intervals elapse without waiting. A reload is mostly told by the server group's name, a
 * destruction by a running count of destroyed configurations. The current configuration and log
 * are shared by the whole process, so Lifecycle retires whatever is loaded before and after each
 * test. Two tests measure memory and are built without AddressSanitizer only.
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx_common.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_log_capture.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server_group.h"
#include "vx_test_config.h"

namespace
{

// A loadable file: one route for every host on port 80 and `uri`, its group named `group`.
std::string configText(int refresh, const std::string &group = "g", const std::string &extra = "",
                       const std::string &uri = "/app/*")
{
    // The group name appears twice, in the ServerGroup and in the Route, so going from "first" to
    // "second" makes the file two bytes longer. The tests that keep the modification time rely on
    // such a difference in size.
    return "<Config RefreshInterval=\"" + std::to_string(refresh) + "\">" + extra +
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"" +
           uri +
           "\"/></UriGroup>"
           "<ServerGroup Name=\"" +
           group +
           "\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" "
           "Protocol=\"http\"/></Server></ServerGroup>"
           "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"" +
           group + "\"/></Config>";
}

// Sets the file's modification time exactly.
void setModTime(const TempConfigFile &file, time_t seconds, long nanoseconds)
{
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.path().c_str(), times, 0), 0);
}

RequestInfo requestAt(time_t when)
{
    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = "localhost";
    info.hostHeaderPort = 80;
    info.port = 80;
    info.uri = "/app/x";
    info.encodedUri = "/app/x";
    info.requestTime = when;
    return info;
}

// The server group name of the current configuration; "" without one.
std::string currentGroupName()
{
    Config *config = varnexGetConfig();
    std::string name;
    ListElement *cursor = nullptr;
    if (ServerGroup *g = configGetFirstServerGroup(config, &cursor); g != nullptr) {
        name = serverGroupGetName(g);
    }
    // name is already a copy: this release may be the last one and destroy the configuration that
    // the group belongs to.
    varnexReleaseConfig(config);
    return name;
}

// The count runs on from test to test, so callers compare two readings instead of expecting a
// fixed number.
int64_t destroyedSoFar()
{
    int64_t destroyed = 0;
    varnexGetConfigCountsForTest(nullptr, &destroyed);
    return destroyed;
}

// Counts the messages that contain `text`, each once however often the text occurs in it. Tests
// use it where a repeated message would be wrong, which log.contains cannot tell.
int countLines(const LogCapture &log, const std::string &text)
{
    int n = 0;
    for (const std::string &m : log.messages()) {
        n += m.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

class Lifecycle : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Either kind of configuration may be left from earlier in the process: one installed for
        // a test or one loaded by varnexInit.
        varnexSetConfigForTest(nullptr);
        varnexTerminate();
    }
    void TearDown() override
    {
        varnexTerminate();
    }
    static int init(const TempConfigFile &file)
    {
        VxStartInfo start{file.path().c_str(), "test web server"};
        return varnexInit(&start);
    }
    // Read once per test, so that sums such as now_ + 15 stay exact even if the clock moves on
    // while the test runs.
    const time_t now_ = time(nullptr);
};

TEST_F(Lifecycle, InitLoadsAndTerminateRetires)
{
    LogCapture log(LOG_DEBUG);
    TempConfigFile file(configText(60));
    int64_t destroyed = destroyedSoFar();
    ASSERT_EQ(init(file), 0);
    EXPECT_EQ(varnexHasConfig(), 1);
    Config *config = varnexGetConfig();
    ASSERT_NE(config, nullptr);
    // The count covers holders alone. Being the current configuration adds nothing to it, so it is
    // 1 here and 0 after the release, and the configuration still lives on until varnexTerminate
    // retires it.
    EXPECT_EQ(configGetReferenceCount(config), 1);
    varnexReleaseConfig(config);
    EXPECT_EQ(configGetReferenceCount(config), 0);
    EXPECT_EQ(varnexUpdateConfig(), 0); // unchanged: nothing loaded
    EXPECT_TRUE(log.contains("vx_common: varnexUpdateConfig: plug-in config not modified"));
    EXPECT_EQ(destroyedSoFar(), destroyed);
    varnexTerminate();
    EXPECT_EQ(varnexHasConfig(), 0);
    EXPECT_EQ(varnexGetConfig(), nullptr);
    // Nobody held a reference, so varnexTerminate destroyed the configuration at once instead of
    // leaving that to a last release.
    EXPECT_EQ(destroyedSoFar(), destroyed + 1);
    // The next start-up loads the same file anew.
    ASSERT_EQ(init(file), 0);
    EXPECT_EQ(varnexHasConfig(), 1);
}

TEST_F(Lifecycle, InitFailures)
{
    LogCapture log(LOG_ERROR);
    VxStartInfo none{nullptr, "x"};
    EXPECT_EQ(varnexInit(&none), 4);
    EXPECT_TRUE(log.contains("vx_common: varnexInit: no configuration filename specified"));
    VxStartInfo missing{"/nonexistent/plugin-cfg.xml", "x"};
    EXPECT_EQ(varnexInit(&missing), 3);
    EXPECT_TRUE(log.contains("Failed to stat plugin config file: /nonexistent/plugin-cfg.xml"));
    // This file exists and is well-formed, but its route names a server group that is not defined.
    // That gives 4, as a missing filename does, while a file that cannot be examined gives 3.
    TempConfigFile invalid("<Config><Route ServerGroup=\"nope\"/></Config>");
    EXPECT_EQ(init(invalid), 4);
    EXPECT_TRUE(log.contains("vx_common: varnexInit: Failed to load the config file"));
    EXPECT_EQ(varnexHasConfig(), 0);
}

TEST_F(Lifecycle, TouchingTheFileReloadsAfterTheInterval)
{
    TempConfigFile file(configText(5, "first"));
    // A known time in the past, so that the rewritten file below can be given exactly the same
    // one.
    setModTime(file, now_ - 100, 0);
    ASSERT_EQ(init(file), 0);
    Config *old = varnexGetConfig();
    RequestInfo early = requestAt(now_);
    EXPECT_EQ(varnexCheckConfig(&early, old), 0); // within the interval: not even examined

    RequestInfo later = requestAt(now_ + 10);
    EXPECT_EQ(varnexCheckConfig(&later, old), 0); // unchanged: the next check moves on
    // The next check is the request's time plus the interval: 10 + 5 = 15 seconds after now_. The
    // request at now_ + 20 is therefore due for a check again.
    EXPECT_EQ(configGetNextStatTime(old), now_ + 15);

    ASSERT_TRUE(file.write(configText(5, "second")));
    setModTime(file, now_ - 100, 0); // same time...
    RequestInfo evenLater = requestAt(now_ + 20);
    EXPECT_EQ(varnexCheckConfig(&evenLater, old), 1); // ...but another size

    setModTime(file, now_ - 50, 0);
    RequestInfo info = requestAt(now_ + 30);
    // Does in one call what a request needs: the refresh check, the load and the taking of a
    // reference. The caller must release the result, while `old` keeps the separate reference
    // taken at the start of the test.
    Config *fresh = varnexTakeRequestConfig(&info, "test");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(currentGroupName(), "second");
    // The old configuration lives while it is held and goes with its last release.
    int64_t destroyed = destroyedSoFar();
    EXPECT_EQ(configIsDead(old), 1);
    EXPECT_EQ(configGetServerGroup(old, "first") != nullptr, true);
    varnexReleaseConfig(old);
    EXPECT_EQ(destroyedSoFar(), destroyed + 1);
    varnexReleaseConfig(fresh);
    EXPECT_EQ(destroyedSoFar(), destroyed + 1); // the current one stays

    // Touching alone (nanoseconds only) is a change too.
    Config *current = varnexGetConfig();
    setModTime(file, now_ - 50, 1);
    RequestInfo touched = requestAt(now_ + 100);
    EXPECT_EQ(varnexCheckConfig(&touched, current), 1);
    varnexReleaseConfig(current);
}

TEST_F(Lifecycle, AFileCompletedWithinTheSameSecondIsStillLoaded)
{
    // A reload caught the file half written; the writer finished within the same second.
    LogCapture log(LOG_ERROR);
    std::string whole = configText(0, "complete");
    TempConfigFile file(configText(0, "before"));
    ASSERT_EQ(init(file), 0);
    ASSERT_TRUE(file.write(whole.substr(0, whole.size() / 2)));
    // The half file and the whole one get the same time to the nanosecond, so size is all that
    // tells them apart. If a failed load were remembered by its time alone, the completed file
    // would be skipped for good.
    setModTime(file, now_, 500);
    // The failed load returns 4 and leaves the configuration in force untouched.
    EXPECT_EQ(varnexUpdateConfig(), 4);
    EXPECT_EQ(currentGroupName(), "before");
    ASSERT_TRUE(file.write(whole));
    setModTime(file, now_, 500);
    EXPECT_EQ(varnexUpdateConfig(), 0);
    EXPECT_EQ(currentGroupName(), "complete");
}

TEST_F(Lifecycle, AnInvalidReplacementKeepsTheOldOneAndFailsOnce)
{
    LogCapture log(LOG_ERROR);
    TempConfigFile file(configText(1, "good"));
    ASSERT_EQ(init(file), 0);
    ASSERT_TRUE(file.replace("<Config><UriGroup Name=\"u\"><Uri/></UriGroup></Config>"));
    // With an interval of 1 second, requests 10 seconds apart are each due for a check. The
    // failure must still be logged once in five rounds, because a file that failed is not tried
    // again until it changes.
    for (int i = 1; i <= 5; ++i) {
        RequestInfo info = requestAt(now_ + 10 * i);
        Config *config = varnexTakeRequestConfig(&info, "test");
        ASSERT_NE(config, nullptr);
        EXPECT_NE(configGetServerGroup(config, "good"), nullptr);
        varnexReleaseConfig(config);
    }
    EXPECT_EQ(countLines(log, "vx_common: test: Config reloading FAILED; using old config"), 1);
    // This message comes from reading the file itself, so a count of 1 shows that the bad file was
    // not parsed again on the later requests.
    EXPECT_EQ(countLines(log, "Uri without Name"), 1);

    ASSERT_TRUE(file.replace(configText(1, "fixed")));
    RequestInfo info = requestAt(now_ + 100);
    // The reload is what matters here, so the reference it returns is given back at once.
    varnexReleaseConfig(varnexTakeRequestConfig(&info, "test"));
    EXPECT_EQ(currentGroupName(), "fixed");
}

TEST_F(Lifecycle, ANegativeRefreshIntervalNeverReloads)
{
    for (int interval : {-1, -5}) {
        LogCapture log(LOG_DEBUG);
        TempConfigFile file(configText(interval, "kept"));
        ASSERT_EQ(init(file), 0);
        // The new name is three letters longer and appears twice, and a space is added: the file
        // grows by 7 bytes. A check that did look at it would see a change.
        ASSERT_TRUE(file.replace(configText(interval, "ignored") + " "));
        // The last of these lies more than three years ahead, so no interval, however long it was
        // taken to be, explains the missing reload.
        for (time_t later : {now_ + 1, now_ + 1000, now_ + 100000000}) {
            RequestInfo info = requestAt(later);
            Config *config = varnexTakeRequestConfig(&info, "test");
            EXPECT_NE(configGetServerGroup(config, "kept"), nullptr) << interval;
            varnexReleaseConfig(config);
        }
        EXPECT_TRUE(log.contains("vx_common: varnexCheckConfig: Config refresh disabled"));
        // TearDown runs after the whole loop, so each pass has to retire its own configuration
        // before the next init.
        varnexTerminate();
    }
}

TEST_F(Lifecycle, AFileThatCannotBeExaminedCountsAsUnchangedLoggedOnce)
{
    LogCapture log(LOG_ERROR);
    TempConfigFile file(configText(1, "first"));
    ASSERT_EQ(init(file), 0);
    Config *config = varnexGetConfig();
    ASSERT_TRUE(file.remove());
    for (int i = 1; i <= 4; ++i) {
        RequestInfo info = requestAt(now_ + 10 * i);
        // Treating a missing file as unchanged keeps the loaded configuration in use, for instance
        // while the file is being swapped.
        EXPECT_EQ(varnexCheckConfig(&info, config), 0);
    }
    EXPECT_EQ(countLines(log, "varnexCheckConfig: Failed to stat plugin config file"), 1);
    // The last request came at now_ + 40 and the interval is 1 second, hence 41.
    EXPECT_EQ(configGetNextStatTime(config), now_ + 41); // moved on each time
    ASSERT_TRUE(file.write(configText(1, "second")));
    RequestInfo back = requestAt(now_ + 100);
    // The file can be examined again and is two bytes longer than the one loaded, so it counts as
    // changed.
    EXPECT_EQ(varnexCheckConfig(&back, config), 1);
    varnexReleaseConfig(config);
}

TEST_F(Lifecycle, AReleaseWithoutItsTakeIsRefused)
{
    LogCapture log(LOG_ERROR);
    TempConfigFile file(configText(60));
    ASSERT_EQ(init(file), 0);
    Config *config = varnexGetConfig();
    varnexReleaseConfig(config);
    // The count is already 0 here. The extra release is logged and leaves it at 0 instead of
    // taking it to -1; the pointer may still be used because the configuration is the current one.
    varnexReleaseConfig(config);
    EXPECT_EQ(configGetReferenceCount(config), 0);
    EXPECT_TRUE(log.contains("varnexReleaseConfig: Release of a config that holds no reference"));
    EXPECT_EQ(varnexReleaseConfig(nullptr), 1);
}

TEST_F(Lifecycle, BeginRequest)
{
    LogCapture log(LOG_ERROR);
    TempConfigFile file(configText(60));
    ASSERT_EQ(init(file), 0);

    Request request;
    requestInit(&request);
    RequestInfo info = requestAt(now_);
    info.hostname = nullptr;
    info.uri = nullptr;
    requestSetRequestInfo(&request, &info);
    // A missing URI and a missing encoded URI both give 6, so the log line is what tells the two
    // cases apart.
    EXPECT_EQ(varnexBeginRequest(&request), 6);
    EXPECT_TRUE(log.contains("vx_common: varnexBeginRequest: Request Info URI is NULL"));
    info.uri = "/app/x";
    info.encodedUri = nullptr;
    EXPECT_EQ(varnexBeginRequest(&request), 6);
    EXPECT_TRUE(log.contains("vx_common: varnexBeginRequest: Request Info Encoded URI is NULL"));
    info.encodedUri = "/app/x";

    ASSERT_EQ(varnexBeginRequest(&request), 0);
    // The hostname was set to null above; a request without one goes on as localhost.
    EXPECT_STREQ(info.hostname, "localhost");
    Config *config = requestGetConfig(&request);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(configGetReferenceCount(config), 1);
    // A request that holds its reference already is not given a second one.
    ASSERT_EQ(varnexBeginRequest(&request), 0);
    EXPECT_EQ(requestGetConfig(&request), config);
    EXPECT_EQ(configGetReferenceCount(config), 1);
    // The reference belongs to whoever began the request and has to be given back explicitly, as
    // here.
    varnexReleaseConfig(config);

    varnexTerminate();
    // A new Request is needed: the first one still points to its configuration, which
    // varnexTerminate has just destroyed.
    Request bare;
    requestInit(&bare);
    requestSetRequestInfo(&bare, &info);
    // Having no configuration is not an error to varnexBeginRequest. It returns 0 and leaves the
    // request's configuration null, so a caller must check the pointer as well as the code.
    EXPECT_EQ(varnexBeginRequest(&bare), 0);
    EXPECT_EQ(requestGetConfig(&bare), nullptr);
}

TEST_F(Lifecycle, TheRouteDecisionTakesAndReleasesAReference)
{
    TempConfigFile file(configText(60));
    RequestInfo info = requestAt(now_);
    // Without a configuration the answer is the same as for a request that matches no route.
    EXPECT_EQ(varnexShouldHandleRequest(&info), VX_NO_ROUTE); // nothing loaded yet
    ASSERT_EQ(init(file), 0);
    EXPECT_EQ(varnexShouldHandleRequest(&info), VX_OK);
    // encodedUri still says /app/x, yet the answer changes: the decision goes by uri.
    info.uri = "/other";
    EXPECT_EQ(varnexShouldHandleRequest(&info), VX_NO_ROUTE);
    Config *config = varnexGetConfig();
    EXPECT_EQ(configGetReferenceCount(config), 1); // only this one
    varnexReleaseConfig(config);

    // The decision reloads a changed file before it matches.
    ASSERT_TRUE(file.replace(configText(60, "g", "", "/other/*")));
    // 1000 seconds ahead lies well past the interval of 60, so this decision is due for a check.
    RequestInfo later = requestAt(now_ + 1000);
    later.uri = "/other";
    later.encodedUri = "/other";
    EXPECT_EQ(varnexShouldHandleRequest(&later), VX_OK);
    later.uri = "/app/x";
    EXPECT_EQ(varnexShouldHandleRequest(&later), VX_NO_ROUTE);
}

TEST_F(Lifecycle, TheFilesLogBecomesCurrent)
{
    // Loading a file with a Log element replaces the process-wide log, so the one in use before is
    // kept to be put back.
    Log *previous = vxLog.load();
    TempConfigFile file;
    // The log's path depends on the temporary directory, which is why the file is created first
    // and written afterwards.
    std::string logPath = file.dir() + "/plugin.log";
    ASSERT_TRUE(
            file.write(configText(60, "g", "<Log Name=\"" + logPath + "\" LogLevel=\"Stats\"/>")));
    ASSERT_EQ(init(file), 0);
    // Puts the earlier log back and takes out the new one in a single step. From here on this test
    // holds the new log and closes it, and TearDown writes to the earlier one.
    Log *current = vxLog.exchange(previous);
    EXPECT_STREQ(logGetFilename(current), logPath.c_str());
    EXPECT_EQ(current->level, LOG_STATS);
    logClose(current);
    struct stat info {
    };
    EXPECT_EQ(stat(logPath.c_str(), &info), 0);
    EXPECT_GT(info.st_size, 0); // the system information block
    unlink(logPath.c_str());
}

// The sanitizer's allocator holds freed memory in its quarantine by design: measured in the
// plain build only.
#if !defined(__SANITIZE_ADDRESS__)
// The resident anonymous memory of this process, in kB.
long residentAnonKiB()
{
    FILE *status = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        // The label is 8 characters long, so the number is read from line + 8; strtol skips the
        // blanks before it and stops at the unit. The result stays -1 if the file cannot be opened
        // or has no such line.
        if (strncmp(line, "RssAnon:", 8) == 0) {
            kib = strtol(line + 8, nullptr, 10);
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib;
}

// One file with `servers` servers in one group, checked every `refresh` seconds.
std::string manyServers(int servers, int refresh = -1)
{
    // The default interval of -1 switches off the check on requests, which leaves loading to
    // explicit calls. Every server gets its own name, clone ID and port; 8000 servers use ports
    // 1024 to 9023, still below the limit of 65535.
    std::string text = "<Config RefreshInterval=\"" + std::to_string(refresh) +
                       "\"><VirtualHostGroup Name=\"v\"><VirtualHost "
                       "Name=\"*:80\"/></VirtualHostGroup><UriGroup Name=\"u\"><Uri "
                       "Name=\"/app/*\"/></UriGroup><ServerGroup Name=\"g\">";
    for (int i = 0; i < servers; ++i) {
        text += "<Server Name=\"s" + std::to_string(i) + "\" CloneID=\"c" + std::to_string(i) +
                "\"><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(1024 + i) +
                "\" Protocol=\"http\"/></Server>";
    }
    return text + "</ServerGroup><Route VirtualHostGroup=\"v\" UriGroup=\"u\" "
                  "ServerGroup=\"g\"/></Config>";
}

TEST_F(Lifecycle, ARetiredConfigurationsPagesGoBackToTheSystem)
{
    // A configuration of some megabytes replaced by a small one: the small one is built
    // above it in the heap, so the big one's pages lie below memory in use when it goes, and
    // without a trim they would stay resident until the heap happened to reuse them.
    TempConfigFile file(manyServers(1));
    ASSERT_EQ(init(file), 0);
    const long before = residentAnonKiB();
    ASSERT_TRUE(file.replace(manyServers(8000)));
    // varnexUpdateConfig loads a changed file even though the interval of -1 disables the check
    // made for requests.
    ASSERT_EQ(varnexUpdateConfig(), 0);
    const long big = residentAnonKiB();
    // Guards the comparison at the end: if the big configuration took little memory, a quarter of
    // it would be lost in the ordinary variation of the heap.
    ASSERT_GT(big - before, 4096) << "the big configuration should take some megabytes";
    ASSERT_TRUE(file.replace(manyServers(2)));
    // Read after the big configuration came into force, so the destruction of the first small one
    // is not counted.
    int64_t destroyed = destroyedSoFar();
    ASSERT_EQ(varnexUpdateConfig(), 0);
    ASSERT_EQ(destroyedSoFar(), destroyed + 1);
    const long after = residentAnonKiB();
    // If the big configuration added 8000 kB, less than 2000 kB of that may remain.
    EXPECT_LT(after - before, (big - before) / 4)
            << "kB resident: " << before << " before, " << big << " with the big configuration, "
            << after << " after it was retired";
}

// Worker threads that live on, as a web server's do, each seeing one reload of a file of some
// hundred servers: what those threads keep for themselves afterwards (glibc's per-thread
// caches count as memory in use) must be no more than the same threads keep when they only
// take and release the configuration.
TEST_F(Lifecycle, ReloadsOnManyThreadsLeaveTheirHeapsAsTheyWere)
{
    constexpr int threads = 24;
    // The numbered XML comment makes each version a different file while the servers stay the
    // same, so every reload builds a configuration of the same content.
    TempConfigFile file(manyServers(300, 0) + "<!-- 0 -->");
    ASSERT_EQ(init(file), 0);
    // Runs on through both measurements, so the request times, 10 seconds apart, go on rising. The
    // workers change it while they hold the mutex.
    int generation = 0;
    std::atomic<int> loaded{0};
    // Bytes in use after threads 4 to `threads` had their turn, over those after the first 4
    // (which set up what every thread needs once), all of them still alive.
    auto keptByThreads = [&](bool reload) {
        std::mutex mutex;
        std::condition_variable turn;
        int next = 0;      // the thread whose turn it is; `threads`: all done
        bool done = false; // measured: the threads may end
        long atFour = 0;   // in use after the first four; the others wait for it
        long atEnd = 0;
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                std::unique_lock<std::mutex> lock(mutex);
                // The threads run strictly one after another. Thread 4 also waits for atFour,
                // since otherwise it could take its turn before the main thread had measured the
                // first four.
                turn.wait(lock, [&] { return next == i && (i < 4 || atFour != 0); });
                // The file changes; with `reload`, this thread's request sees it and loads it.
                ++generation;
                if (file.replace(manyServers(300, 0) + "<!-- " + std::to_string(generation) +
                                 " -->")) {
                    RequestInfo info = requestAt(now_ + 10 * generation);
                    // Held until after the comparison below: as long as it is referenced it cannot
                    // be freed, so a new configuration cannot appear at the same address and pass
                    // for the old one.
                    Config *before = varnexGetConfig();
                    Config *config =
                            reload ? varnexTakeRequestConfig(&info, "test") : varnexGetConfig();
                    loaded += config != before ? 1 : 0;
                    varnexReleaseConfig(config);
                    varnexReleaseConfig(before);
                }
                // Counted even if the file could not be replaced. Such a failure then shows up in
                // `loaded` and does not leave the other threads waiting for ever.
                ++next;
                turn.notify_all();
                // Keeps the thread alive until both measurements are taken; a thread that ended
                // would give back its cache, which is the very thing being measured.
                turn.wait(lock, [&] { return done; });
            });
        }
        auto inUse = [] {
            malloc_trim(0);
            // The cast to a signed type lets the differences come out negative instead of wrapping
            // round.
            return static_cast<long>(mallinfo2().uordblks);
        };
        {
            // The main thread holds the mutex while it measures, so no worker is in the middle of
            // its turn then.
            std::unique_lock<std::mutex> lock(mutex);
            turn.notify_all();
            turn.wait(lock, [&] { return next == 4; });
            atFour = inUse();
            turn.notify_all();
            turn.wait(lock, [&] { return next == threads; });
            atEnd = inUse();
            done = true;
        }
        turn.notify_all();
        for (std::thread &t : workers) {
            t.join();
        }
        return atEnd - atFour;
    };
    const long keptWithout = keptByThreads(false);
    EXPECT_EQ(loaded, 0);
    const long keptWith = keptByThreads(true);
    // loaded is not reset between the runs: it was 0 after the first, so 24 means that each thread
    // of the second run loaded once.
    EXPECT_EQ(loaded, threads);
    // Spread over the 20 threads measured, this allows each about 1600 bytes more than it keeps
    // without a reload.
    EXPECT_LT(keptWith - keptWithout, 32 * 1024)
            << "bytes kept by " << threads - 4 << " threads: " << keptWith
            << " after a reload each, " << keptWithout << " without";
}
#endif

// Takes both variables out of the environment before the test and puts them back afterwards, as
// the environment is shared by every test in the process.
class DefaultFilename : public testing::Test
{
  protected:
    void SetUp() override
    {
        save("VXA_PLUGIN_CONFIG_FILE", file_);
        save("VXA_HOME", home_);
    }
    void TearDown() override
    {
        restore("VXA_PLUGIN_CONFIG_FILE", file_);
        restore("VXA_HOME", home_);
    }

  private:
    static void save(const char *name, std::pair<bool, std::string> &slot)
    {
        const char *value = getenv(name);
        // The flag tells an unset variable from one set to an empty string, so that restore can
        // bring back either state. The value is copied before unsetenv, after which getenv's
        // pointer need not be valid.
        slot = {value != nullptr, value != nullptr ? value : ""};
        unsetenv(name);
    }
    static void restore(const char *name, const std::pair<bool, std::string> &slot)
    {
        if (slot.first) {
            setenv(name, slot.second.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::pair<bool, std::string> file_;
    std::pair<bool, std::string> home_;
};

TEST_F(DefaultFilename, FromTheEnvironment)
{
    LogCapture log(LOG_ERROR);
    char buffer[512];
    setenv("VXA_HOME", "/srv/x", 1);
    // A derived path that does not exist gives 0 and an empty buffer, so no unusable name is left
    // in it.
    EXPECT_EQ(varnexGetConfigFilename(buffer, sizeof buffer), 0); // derived, but missing
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(log.contains("vx_common: varnexInit: Failed to stat file "
                             "/srv/x/config/cells/plugin-cfg.xml. "));
    EXPECT_TRUE(log.contains("set the VXA_PLUGIN_CONFIG_FILE environment variable"));

    TempConfigFile home;
    std::string cells = home.dir() + "/config/cells";
    // An empty file is enough, because the lookup checks that the file exists and does not load
    // it.
    ASSERT_EQ(system(("mkdir -p '" + cells + "' && touch '" + cells + "/plugin-cfg.xml'").c_str()),
              0);
    setenv("VXA_HOME", home.dir().c_str(), 1);
    EXPECT_EQ(varnexGetConfigFilename(buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), cells + "/plugin-cfg.xml");
    // The needed length is the base plus 29; one byte short is refused.
    int needed = static_cast<int>(home.dir().size()) + 29;
    EXPECT_EQ(varnexGetConfigFilename(buffer, needed), 1);
    EXPECT_EQ(varnexGetConfigFilename(buffer, needed - 1), 0);
    EXPECT_TRUE(log.contains("varnexGetConfigFilename: Config file path too long"));

    TempConfigFile direct(configText(60));
    // VXA_HOME is still set and its file still exists, so the result shows that the variable
    // naming the file directly takes precedence.
    setenv("VXA_PLUGIN_CONFIG_FILE", direct.path().c_str(), 1);
    EXPECT_EQ(varnexGetConfigFilename(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, direct.path().c_str());
    ASSERT_EQ(system(("rm -rf '" + home.dir() + "/config'").c_str()), 0);
}

} // namespace
