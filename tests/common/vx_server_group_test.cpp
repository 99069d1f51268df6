/*
 * Drives server groups through selection, status reports and release, and compares the chosen
 * servers, weights, counters and log lines with worked values. Helpers build a group from a short
 * description and wrap each forwarded request in an object that releases its server when it is
 * destroyed. Fixture tests run on a clock that moves only when a test changes it, so retry
 * intervals pass without waiting. Weights, pending connections and failover marks are run-time
 * state shared by all requests on a group, so tests that set them directly hold the group's mutex
 * and let go of it before the next selection.
 */
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_common.h"
#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

using GroupPtr = VxOwned<ServerGroup, serverGroupDestroy>;
using ServerPtr = VxOwned<Server, serverDestroy>;

// ---- Fixture: a group built as the parser builds it, a clock the tests step ----

std::atomic<time_t> testNow{1'000'000};

// Matches the plain function pointer that serverSetClockForTest takes, which is why the time lives
// in a global and not in the fixture.
time_t testClock()
{
    return testNow.load();
}

// The name is a borrowed pointer, so the string behind it must outlive the makeGroup call that
// reads it.
struct ServerEntry {
    const char *name;
    int32_t weight;
    int32_t maxConnections;
};

// Every field has a default, so a test names only what matters to it. Entries of primaries and
// backups must also appear in servers, because they are looked up there by name.
struct GroupSetup {
    std::vector<ServerEntry> servers = {}; // in run-time order when there is no primary list
    std::vector<const char *> primaries = {};
    std::vector<const char *> backups = {};
    int32_t loadBalance = VX_LB_ROUND_ROBIN;
    int32_t retryInterval = 60;
    int32_t start = -1; // index the group's cursor is placed on; -1: random start
};

// Walks all servers of the group, not only the run-time ones, so backups are found too. The first
// match wins, so names within one setup must differ; an unknown name gives nullptr.
Server *findServer(ServerGroup *group, const char *name)
{
    ListElement *cursor = nullptr;
    for (Server *s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextServer(group, &cursor)) {
        if (std::string(serverGetName(s)) == name) {
            return s;
        }
    }
    return nullptr;
}

// Keeps the order of the names, which matters for both lists: it is the rotation order of
// primaries and the priority order of backups.
List *referenceList(ServerGroup *group, const std::vector<const char *> &names)
{
    List *list = listCreate(); // references only: no destroy function
    for (const char *name : names) {
        listAddToTail(list, findServer(group, name));
    }
    return list;
}

// Builds a group in a fixed order: servers first, because the two lists are resolved by looking
// names up in the group, then the lists, then the lone-server step, which needs the finished
// group, and last the cursor. Weights are left as configured; a test that wants them divided calls
// normalizeServerGroupWeights itself.
GroupPtr makeGroup(const GroupSetup &setup)
{
    GroupPtr group(serverGroupCreate());
    serverGroupSetName(group.get(), "cluster");
    serverGroupSetLoadBalance(group.get(), setup.loadBalance);
    serverGroupSetRetryInterval(group.get(), setup.retryInterval);
    // Servers are kept newest first: add them backwards to get the listed order.
    for (auto it = setup.servers.rbegin(); it != setup.servers.rend(); ++it) {
        Server *s = serverCreate();
        serverSetName(s, it->name);
        serverSetWLBMaxWt(s, it->weight);
        serverSetMaxConnectionsCount(s, it->maxConnections);
        serverGroupAddServer(group.get(), s);
    }
    // Without primaries no list is set at all. That differs from setting an empty list: with no
    // list every server is a run-time server, with an empty one none is.
    if (!setup.primaries.empty()) {
        serverGroupSetPrimaryServerList(group.get(), referenceList(group.get(), setup.primaries));
    }
    if (!setup.backups.empty()) {
        serverGroupSetBackupServerList(group.get(), referenceList(group.get(), setup.backups));
    }
    ensureLoneServerFailover(group.get());
    // The index counts run-time servers. The first request moves the cursor one place before
    // choosing, so a start of 0 with servers A and B makes B the first choice.
    if (setup.start >= 0) {
        MutexGuard guard(serverGroupGetMutex(group.get()));
        serverGroupGetServerIterator(group.get(), setup.start);
    }
    return group;
}

// One request being forwarded: its RequestInfo and Request, ended when it goes out of scope.
struct TestRequest {
    // The request is handed the address of info, so the two live side by side and end together.
    RequestInfo info{};
    Request request{};

    // The request time is taken from the test clock once, here. A request built before the clock
    // moves keeps its old time, so tests that wait for a retry interval build their requests after
    // the step.
    explicit TestRequest(ServerGroup *group)
    {
        requestInfoInit(&info);
        info.requestTime = testNow.load();
        requestInit(&request);
        requestSetRequestInfo(&request, &info);
        requestSetServerGroup(&request, group);
    }
    ~TestRequest()
    {
        // Gives back whatever the request still holds. After a report the connection has already
        // gone back, and this must not return it a second time.
        varnexReleaseServer(&request);
    }
    // Not copyable, since a copy would release the same attempt again when it is destroyed.
    TestRequest(const TestRequest &) = delete;
    TestRequest &operator=(const TestRequest &) = delete;

    std::string server() const
    {
        Server *s = requestGetServer(&request);
        // The dash keeps a null pointer out of the std::string constructor and gives the tables a
        // printable value for "no server".
        return s != nullptr ? serverGetName(s) : "-";
    }
};

class ServerGroupTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Each test starts from the same time, whatever an earlier test added to the clock.
        testNow = 1'000'000;
        serverSetClockForTest(testClock);
    }
    void TearDown() override
    {
        // Takes the test clock out again, because tests without this fixture run in the same
        // process.
        serverSetClockForTest(nullptr);
    }
};

// ---- Configured data ----

TEST_F(ServerGroupTest, DefaultsAndSetters)
{
    // Pins what a group holds before any setter runs, so a change of a default shows up here and
    // not as a puzzling failure in a selection test.
    GroupPtr g(serverGroupCreate());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(serverGroupGetRetryInterval(g.get()), 60);
    EXPECT_EQ(serverGroupRemoveSpecialHeaders(g.get()), 1);
    EXPECT_EQ(serverGroupGetLoadBalance(g.get()), VX_LB_ROUND_ROBIN);
    EXPECT_EQ(serverGroupIgnoreAffinityRequests(g.get()), 1);
    EXPECT_EQ(serverGroupGetFailoverToNext(g.get()), 0);
    EXPECT_EQ(serverGroupGetPostSizeLimit(g.get()), -1);
    EXPECT_EQ(serverGroupGetPostBufferSize(g.get()), 65536);
    EXPECT_EQ(serverGroupGetServerIOTimeoutRetry(g.get()), -1);
    EXPECT_EQ(serverGroupHasSessionAffinity(g.get()), 0);
    EXPECT_EQ(serverGroupGetClusterAddrServer(g.get()), nullptr);
    EXPECT_EQ(serverGroupGetNumServers(g.get()), 0);
    EXPECT_STREQ(getLoadSchemeString(1), "Round Robin");
    EXPECT_STREQ(getLoadSchemeString(2), "Random");
    // A scheme number without a name still yields a printable string.
    EXPECT_STREQ(getLoadSchemeString(7), "Unknown");
}

TEST_F(ServerGroupTest, PostSizeLimitInKilobytes)
{
    // A limit is multiplied by 1024, except that −1 stays −1 and does not become −1024. The
    // largest value that fits is 2097151 × 1024 = 2147482624; one kilobyte more is 2147483648, one
    // above INT32_MAX. The case 4194304 is there because its product is exactly 2 to the power 32,
    // which cut to 32 bits would be 0 and look like a valid limit.
    const struct {
        int32_t kilobytes;
        int32_t bytes;
    } cases[] = {
            {10, 10240},
            {-1, -1},
            {0, 0},
            {2097151, 2147482624},
            // 2 097 152 KB and more do not fit 32 bits: the largest limit, not "no limit".
            {2097152, INT32_MAX},
            {4194304, INT32_MAX},
            {INT32_MAX, INT32_MAX},
    };
    for (const auto &c : cases) {
        GroupPtr g(serverGroupCreate());
        serverGroupSetPostSizeLimit(g.get(), c.kilobytes);
        EXPECT_EQ(serverGroupGetPostSizeLimit(g.get()), c.bytes) << c.kilobytes;
    }
    // The post buffer size is kept as given: 0 buffers nothing, negative a counted body whole.
    for (int32_t bytes : {0, -1, -1024, 8192, INT32_MAX}) {
        GroupPtr g(serverGroupCreate());
        serverGroupSetPostBufferSize(g.get(), bytes);
        EXPECT_EQ(serverGroupGetPostBufferSize(g.get()), bytes);
    }
}

TEST_F(ServerGroupTest, CloneIdMeansSessionAffinity)
{
    // One server with a clone ID is enough to turn affinity on for the group, even next to a
    // server without one. The flag is read before and after to show that adding a plain server
    // leaves it off.
    GroupPtr g(serverGroupCreate());
    Server *plain = serverCreate();
    serverSetName(plain, "plain");
    serverGroupAddServer(g.get(), plain);
    EXPECT_EQ(serverGroupHasSessionAffinity(g.get()), 0);
    Server *clone = serverCreate();
    serverSetName(clone, "clone");
    serverSetCloneID(clone, "c1");
    serverGroupAddServer(g.get(), clone);
    EXPECT_EQ(serverGroupHasSessionAffinity(g.get()), 1);
    EXPECT_EQ(serverGroupGetNumServers(g.get()), 2);
}

// Backup order is a priority: the names keep the order of the file.
TEST_F(ServerGroupTest, NameListsKeepFileOrder)
{
    GroupPtr g(serverGroupCreate());
    // Adding a name does not create the list: with none set the call reports 0, so a list has to
    // be set first.
    EXPECT_EQ(serverGroupAddPrimaryServerName(g.get(), "a"), 0); // no list yet
    serverGroupSetPrimaryServerList(g.get(), listCreate());
    serverGroupSetBackupServerList(g.get(), listCreate());
    for (const char *name : {"a", "b", "c"}) {
        EXPECT_EQ(serverGroupAddPrimaryServerName(g.get(), name), 1);
        EXPECT_EQ(serverGroupAddBackupServerName(g.get(), name), 1);
    }
    for (List *list :
         {serverGroupGetPrimaryServerList(g.get()), serverGroupGetBackupServerList(g.get())}) {
        std::string order;
        ListElement *cursor = nullptr;
        // Here the list items are name strings, hence the cast to char. In groups from makeGroup
        // the same two lists hold Server references instead, so code that reads a list must know
        // which stage it is in.
        for (void *item = listGetHead(list, &cursor); item != nullptr;
             item = listGetNext(list, &cursor)) {
            order += static_cast<const char *>(item);
        }
        EXPECT_EQ(order, "abc");
    }
    // The owned names are freed when the lists are replaced or the group goes (ASan checks).
    serverGroupSetBackupServerList(g.get(), nullptr);
    // A group without a backup list counts as having no backups.
    EXPECT_EQ(serverGroupGetNumBackupServers(g.get()), 0);
}

TEST_F(ServerGroupTest, RuntimeServersArePrimariesElseAllNewestFirst)
{
    GroupPtr all = makeGroup({.servers = {{"x", 1, 0}, {"y", 1, 0}, {"z", 1, 0}}});
    ListElement *cursor = nullptr;
    // makeGroup adds z first and x last.
    EXPECT_STREQ(serverGetName(serverGroupGetFirstRuntimeServer(all.get(), &cursor)), "x");
    // With no primary list there is no first primary, although the same group does have run-time
    // servers.
    EXPECT_EQ(serverGroupGetFirstPrimaryServer(all.get(), &cursor), nullptr);

    // The primaries are listed as z, y while the group itself holds x, y, z, so the expected "zy"
    // can only come from the order of the primary list.
    GroupPtr primaries = makeGroup({.servers = {{"x", 1, 0}, {"y", 1, 0}, {"z", 1, 0}},
                                    .primaries = {"z", "y"},
                                    .backups = {"x"}});
    EXPECT_EQ(serverGroupGetNumPrimaryServers(primaries.get()), 2);
    EXPECT_EQ(serverGroupGetNumBackupServers(primaries.get()), 1);
    std::string order;
    for (Server *s = serverGroupGetFirstRuntimeServer(primaries.get(), &cursor); s != nullptr;
         s = serverGroupGetNextRuntimeServer(primaries.get(), &cursor)) {
        order += serverGetName(s);
    }
    EXPECT_EQ(order, "zy");
    EXPECT_STREQ(serverGetName(serverGroupGetServer(primaries.get(), 1)), "y");
    // Indexes count run-time servers, here z at 0 and y at 1, so 2 is past the end and gives
    // nullptr even though the group has a third server.
    EXPECT_EQ(serverGroupGetServer(primaries.get(), 2), nullptr);
    EXPECT_STREQ(serverGetName(serverGroupGetFirstBackupServer(primaries.get(), &cursor)), "x");
}

// The group owns its servers and its cluster address server; the resolved lists only refer
// to servers. A double free or a leak here is reported by ASan.
TEST_F(ServerGroupTest, DestroyReleasesEverythingOnce)
{
    // Server b sits in the group, in the primary list and in the backup list, so a list that freed
    // its items would free b more than once.
    GroupPtr g = makeGroup(
            {.servers = {{"a", 1, 0}, {"b", 1, 0}}, .primaries = {"a", "b"}, .backups = {"b"}});
    Server *first = serverCreate();
    serverSetName(first, "first");
    serverGroupSetClusterAddrServer(g.get(), first);
    Server *second = serverCreate();
    serverSetName(second, "second");
    serverGroupSetClusterAddrServer(g.get(), second); // the first is destroyed
    // The setter takes ownership of the new server and ends the old one, so first must not be used
    // from here on.
    EXPECT_EQ(serverGroupGetClusterAddrServer(g.get()), second);
}

// ---- Weights ----

TEST(ServerGroupWeights, SteinGcd)
{
    // Zero is neutral: the result is the other number, and 0 only when both are 0. The remaining
    // pairs cover coprime numbers, shared powers of two such as 64 and 48 giving 16, and values
    // that need the full unsigned range.
    const struct {
        uint32_t a, b, gcd;
    } cases[] = {
            {0, 0, 0},  {0, 7, 7},       {7, 0, 7},        {12, 18, 6},
            {17, 5, 1}, {64, 48, 16},    {1u << 31, 6, 2}, {UINT32_MAX, UINT32_MAX, UINT32_MAX},
            {9, 27, 9}, {1000000, 1, 1}, {48, 180, 12},    {3u * 1024, 5u * 1024, 1024},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << "," << c.b;
    }
    // All zeros reduce to 1, not to 0 as gcd alone would give, so the result can serve as a
    // divisor.
    const uint32_t zeros[] = {0, 0};
    EXPECT_EQ(gcdReduce(zeros, 2), 1u);
    // A zero does not disturb the result: 0 and 3 give 3, then 3 and 9 give 3.
    const uint32_t mixed[] = {0, 3, 9};
    EXPECT_EQ(gcdReduce(mixed, 3), 3u);
}

TEST_F(ServerGroupTest, NormalisationDividesByTheCommonDivisor)
{
    // The divisor of 4, 2, 6 is 2, and that of 1000000 and 500000 is 500000. Zero weights stay
    // zero and do not affect the divisor, so 0, 3, 9 becomes 0, 1, 3. A lone weight of 4 would
    // become 1 if it were divided like the others.
    const struct {
        std::vector<int32_t> weights;
        std::vector<int32_t> normalised;
    } cases[] = {
            {{4, 2, 6}, {2, 1, 3}},
            {{0, 3, 9}, {0, 1, 3}},
            {{4}, {4}}, // a single server keeps its weight
            {{0, 0}, {0, 0}},
            {{5, 7}, {5, 7}},
            {{1000000, 500000}, {2, 1}},
    };
    for (const auto &c : cases) {
        GroupSetup setup;
        std::vector<std::string> names;
        // All names are stored before any c_str() is taken. Merging the two loops would leave
        // dangling pointers in the setup, because a growing vector moves its strings and short
        // strings keep their characters inside the object.
        for (size_t i = 0; i < c.weights.size(); ++i) {
            names.push_back("s" + std::to_string(i));
        }
        for (size_t i = 0; i < c.weights.size(); ++i) {
            setup.servers.push_back({names[i].c_str(), c.weights[i], 0});
        }
        GroupPtr g = makeGroup(setup);
        normalizeServerGroupWeights(g.get());
        for (size_t i = 0; i < c.weights.size(); ++i) {
            EXPECT_EQ(serverGetWLBMaxWt(serverGroupGetServer(g.get(), static_cast<int32_t>(i))),
                      c.normalised[i])
                    << "server " << i << " of " << c.weights.size();
        }
    }
}

TEST_F(ServerGroupTest, AllWeightsZeroIsWarnedAtLoad)
{
    // The capture has to exist before the weights are normalised, since that call writes the
    // warning.
    LogCapture capture(LOG_WARN);
    GroupPtr zero = makeGroup({.servers = {{"a", 0, 0}, {"b", 0, 0}}});
    normalizeServerGroupWeights(zero.get());
    EXPECT_TRUE(capture.contains("vx_config_parser: normalizeServerGroupWeights: Every server of "
                                 "cluster has a load balance weight of 0"));
    // Both servers are up and have free connections, yet round robin finds none: replenishing a
    // maximum weight of 0 leaves nothing to spend.
    TestRequest r(zero.get());
    EXPECT_EQ(varnexFindServer(&r.request), VX_NO_SERVER);
}

// A server driven to −3 by affinity requests, maximum 2: the factor is 3/2 + 1 = 2.
TEST_F(ServerGroupTest, ReplenishingMakesUpForNegativeWeight)
{
    GroupPtr g = makeGroup({.servers = {{"a", 2, 0}, {"b", 3, 0}, {"down", 4, 0}}});
    Server *a = findServer(g.get(), "a");
    Server *b = findServer(g.get(), "b");
    Server *down = findServer(g.get(), "down");
    MutexGuard guard(serverGroupGetMutex(g.get()));
    // This server stays outside the calculation altogether: its weight neither enters the factor
    // nor is topped up while it is marked down.
    serverSetFailoverStatus(down, VX_MARK_DOWN, 1);
    serverSetCurrentWeight(a, -3);
    serverSetCurrentWeight(down, -1);
    // A reset is due because no server that is up has weight left: a stands at −3 and b at 0.
    EXPECT_EQ(weights_need_reset(g.get()), 1);
    assureWeightsValid(g.get());
    // With factor 2, a gets −3 + 2 × 2 = 1 and b gets 0 + 2 × 3 = 6. One plain top-up would have
    // left a at −1, still unable to serve.
    EXPECT_EQ(serverGetCurrentWeight(a), 1);
    EXPECT_EQ(serverGetCurrentWeight(b), 6);
    EXPECT_EQ(serverGetCurrentWeight(down), -1); // marked down: left as it is
    EXPECT_EQ(weights_need_reset(g.get()), 0);
}

// A huge factor times a huge weight must not wrap into a negative weight.
TEST_F(ServerGroupTest, ReplenishingSaturates)
{
    GroupPtr g = makeGroup({.servers = {{"a", 1, 0}, {"b", INT32_MAX, 0}}});
    Server *a = findServer(g.get(), "a");
    Server *b = findServer(g.get(), "b");
    MutexGuard guard(serverGroupGetMutex(g.get()));
    // One above INT32_MIN, so its magnitude 2147483647 still fits. By the formula of the previous
    // test the factor is 2147483647 / 1 + 1 = 2147483648, which is already too large for int32_t
    // before it is multiplied by any weight.
    serverSetCurrentWeight(a, INT32_MIN + 1);
    assureWeightsValid(g.get());
    // The product for b is far beyond 32 bits and is held at INT32_MAX. Server a ends just above
    // zero, because −2147483647 + 2147483648 is 1.
    EXPECT_EQ(serverGetCurrentWeight(b), INT32_MAX);
    EXPECT_GT(serverGetCurrentWeight(a), 0);
}

TEST_F(ServerGroupTest, ChargingAServer)
{
    GroupPtr g = makeGroup({.servers = {{"a", 5, 0}, {"b", 5, 0}}});
    Server *a = findServer(g.get(), "a");
    MutexGuard guard(serverGroupGetMutex(g.get()));
    // Fresh servers have a current weight of 0, so the test gives one a weight to spend.
    serverSetCurrentWeight(a, 5);
    // The last three arguments are whether to charge at all, whether this is an affinity request,
    // and whether the group ignores affinity requests. An ordinary request costs one unit even in
    // a group that ignores affinity.
    lockedServerGroupUseServer(a, 1, 0, 1);
    EXPECT_EQ(serverGetCurrentWeight(a), 4);
    lockedServerGroupUseServer(a, 1, 1, 1); // an affinity request the group ignores
    EXPECT_EQ(serverGetCurrentWeight(a), 4);
    lockedServerGroupUseServer(a, 1, 1, 0);
    EXPECT_EQ(serverGetCurrentWeight(a), 3);
    // Both affinity requests were counted, the one that cost no weight as well as the one that
    // did.
    EXPECT_EQ(serverGetAffinityRequests(a), 2);
    // With the first flag at 0 the weight stays as it is.
    lockedServerGroupUseServer(a, 0, 0, 0);
    EXPECT_EQ(serverGetCurrentWeight(a), 3);
}

// ---- Random numbers ----

TEST(ServerGroupRandom, RangeAndSeed)
{
    // The highest seed in range, so that the very next advance has to wrap.
    setSafetySeedForTest(99999);
    EXPECT_EQ(getRandom(0, 5), 0u);
    EXPECT_EQ(getRandom(-3, 5), 0u);
    EXPECT_EQ(getSafetySeed(), 99999u); // untouched for an empty range
    EXPECT_EQ(getRandom(1, 5), 0u);
    // One draw moves the seed by 3571 modulo 100000: 99999 + 3571 = 103570, which leaves 3570. The
    // draw before it had only 0 to choose from and still moved the seed.
    EXPECT_EQ(getSafetySeed(), (99999u + 3571u) % 100000u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        uint32_t r = getRandom(7, i);
        ASSERT_LT(r, 7u);
        seen.insert(r);
        ASSERT_LT(getSafetySeed(), 100000u);
    }
    // Every value from 0 to 6 came up at least once, so neither end of the range is cut off.
    EXPECT_EQ(seen.size(), 7u);
}

// ---- Selection, request by request ----

// Weighted round robin over the run-time servers A, B, C. The group's cursor starts on the
// `start` server; each request first moves it one place, takes that server when it is marked
// up with weight left, and otherwise walks on from there on its own. When no server has weight
// left, every marked-up server gets its maximum weight again. For weights 2, 1, 1 from A:
//
//   request  1  2  3  4 | 5  6  7  8 | 9 10 11 12
//   server   B  C  A  A | C  A  B  A | A  B  C  A     (A twice, B and C once per cycle)
TEST_F(ServerGroupTest, WeightedRoundRobinOrder)
{
    // Second case, weights 3, 1, 0 from C: request 1 moves to A and refills, giving A; 2 takes B;
    // 3 lands on C, which has no weight, and walks on to A; 4 takes the last unit of A. Request 5
    // lands on B, finds everything spent, refills and takes B. Each block of four, ABAA, BAAA,
    // AABA, therefore holds three A and one B, although the order inside shifts with the cursor.
    const struct {
        std::vector<int32_t> weights; // of A, B, C
        int32_t start;
        const char *order;
    } cases[] = {
            {{2, 1, 1}, 0, "BCAACABAABCA"},
            {{3, 1, 0}, 2, "ABAABAAAAABA"}, // C is never chosen, and costs no extra turn
            {{1, 1, 1}, 1, "CABCABCAB"},
            {{1, 1, 1}, 2, "ABCABC"},
            {{0, 5, 0}, 0, "BBBBBBB"},
            {{1, 0, 0}, 0, "AAAA"},
    };
    for (const auto &c : cases) {
        GroupPtr g = makeGroup({.servers = {{"A", c.weights[0], 0},
                                            {"B", c.weights[1], 0},
                                            {"C", c.weights[2], 0}},
                                .start = c.start});
        std::string order;
        // One pick for each letter of the expected order. The request is reported and ended within
        // the turn, so no pending connection carries over to the next pick.
        for (size_t i = 0; order.size() < std::string(c.order).size(); ++i) {
            TestRequest r(g.get());
            ASSERT_EQ(varnexFindServer(&r.request), VX_OK);
            order += r.server();
            ASSERT_EQ(varnexReportServerStatus(&r.request, VX_OK), 1);
        }
        EXPECT_EQ(order, c.order) << "weights " << c.weights[0] << ":" << c.weights[1] << ":"
                                  << c.weights[2] << " from " << c.start;
    }
}

// Over thousands of requests every server gets exactly its share, whatever the random start.
TEST_F(ServerGroupTest, WeightedRoundRobinShares)
{
    std::set<std::string> firsts;
    // No start is given, so each of the 40 groups begins at its own place. The 400 requests are
    // 100 full cycles of 3 + 1 picks, which makes the shares exactly 300 and 100 with no tolerance
    // needed.
    for (int group = 0; group < 40; ++group) {
        GroupPtr g = makeGroup({.servers = {{"A", 3, 0}, {"B", 1, 0}, {"C", 0, 0}}});
        std::map<std::string, int> counts;
        for (int i = 0; i < 400; ++i) {
            TestRequest r(g.get());
            ASSERT_EQ(varnexFindServer(&r.request), VX_OK);
            ++counts[r.server()];
            varnexReportServerStatus(&r.request, VX_OK);
        }
        EXPECT_EQ(counts["A"], 300);
        EXPECT_EQ(counts["B"], 100);
        EXPECT_EQ(counts["C"], 0);
    }
    // Equal weights make the first pick depend on the starting place alone, and one request per
    // group is enough to see it. Forty groups make it practically impossible for a random start to
    // give the same server each time.
    for (int group = 0; group < 40; ++group) {
        GroupPtr g = makeGroup({.servers = {{"A", 1, 0}, {"B", 1, 0}, {"C", 1, 0}}});
        TestRequest r(g.get());
        ASSERT_EQ(varnexFindServer(&r.request), VX_OK);
        firsts.insert(r.server());
    }
    // The rotation of a fresh group starts at a random place.
    EXPECT_GT(firsts.size(), 1u);
}

// A retry walks on from the server the request tried, not from the group's position, and
// moves the group's rotation no further.
TEST_F(ServerGroupTest, RetryWalksOnFromTheRequestsOwnPosition)
{
    // Weights of 9 are more than the test can use up, so no refill or empty server influences the
    // order and only the positions matter.
    GroupPtr g = makeGroup(
            {.servers = {{"A", 9, 0}, {"B", 9, 0}, {"C", 9, 0}, {"D", 9, 0}}, .start = 0});
    TestRequest r1(g.get());
    ASSERT_EQ(varnexFindServer(&r1.request), VX_OK);
    EXPECT_EQ(r1.server(), "B");
    {
        TestRequest r2(g.get());
        ASSERT_EQ(varnexFindServer(&r2.request), VX_OK);
        EXPECT_EQ(r2.server(), "C");
        TestRequest r3(g.get());
        ASSERT_EQ(varnexFindServer(&r3.request), VX_OK);
        EXPECT_EQ(r3.server(), "D");
    }
    // The group's cursor now stands on D. A retry that used it would go to A; walking on from B,
    // the request's own last server, gives C.
    varnexReportServerStatus(&r1.request, VX_TRY_OTHER);
    ASSERT_EQ(varnexFindServer(&r1.request), VX_OK);
    EXPECT_EQ(r1.server(), "C");
    ASSERT_EQ(varnexFindServer(&r1.request), VX_OK); // moved on without a report
    EXPECT_EQ(r1.server(), "D");
    // The requests in the inner block have ended, so only r1 could still hold C, and moving on to
    // D has to have given that connection back.
    EXPECT_EQ(serverGetPendingConnections(findServer(g.get(), "C")), 0u);
    TestRequest r4(g.get());
    ASSERT_EQ(varnexFindServer(&r4.request), VX_OK);
    // The two retries did not move the group's cursor: it is still on D, and one step from there
    // is A.
    EXPECT_EQ(r4.server(), "A");
}

// ---- Failover scenarios, step by step ----

enum class Op {
    // A later Find with the same `r` is a retry by the same request, which carries on from its
    // last server; a number not used before starts a new request.
    Find,     // request `r` asks for a server: result `arg`, server `name` ("-" for none)
    Report,   // request `r` reports result `arg` for its current server
    Release,  // request `r` ends without a report
    MarkDown, // server `name` is marked down by some other request
    Tick,     // the clock moves `arg` seconds
    Pending,  // server `name` has `arg` pending connections
    Retrying, // server `name` has the retrying mark (`arg` 1) or not (0)
    Logged,   // the log has a line containing `name`
};

// One row of a scenario. Fields that an operation does not read are filled with 0 or nullptr; Find
// compares `name` even when no server is expected, so there it has to be "-" and not nullptr.
struct Step {
    Op op;
    int r;
    int arg;
    const char *name;
};

// The steps share one group and one clock, so each row depends on all rows above it: inserting a
// Find shifts the turn of every later one.
struct Scenario {
    const char *title;
    GroupSetup group;
    std::vector<Step> steps;
};

// Plays the steps in order on a fresh group and checks after each where it stands. However the
// steps end, it then closes all requests and requires every server to be without pending
// connections and retrying marks.
void runScenario(const Scenario &scenario)
{
    SCOPED_TRACE(scenario.title);
    LogCapture capture(LOG_DEBUG);
    GroupPtr g = makeGroup(scenario.group);
    std::map<int, std::unique_ptr<TestRequest>> requests;
    // Creates a request on its first use and not in advance, so that its request time includes
    // every Tick that came before. Later steps with the same number get the same object back.
    auto request = [&](int r) -> TestRequest & {
        auto &slot = requests[r];
        if (!slot) {
            slot = std::make_unique<TestRequest>(g.get());
        }
        return *slot;
    };
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step &s = scenario.steps[i];
        // Failure messages name the scenario and the step, counted from 1, as all checks below
        // share the same few source lines.
        SCOPED_TRACE("step " + std::to_string(i + 1));
        switch (s.op) {
        case Op::Find: {
            TestRequest &t = request(s.r);
            EXPECT_EQ(varnexFindServer(&t.request), s.arg);
            // After a failed search the request's server is not looked at; the row itself must say
            // "-", which catches a table entry that expects both a failure and a server.
            EXPECT_EQ(s.arg == VX_OK ? t.server() : std::string("-"), s.name);
            break;
        }
        case Op::Report:
            EXPECT_EQ(varnexReportServerStatus(&request(s.r).request, s.arg), 1);
            break;
        case Op::Release:
            // Destroying the object is what ends the request, through the release in its
            // destructor. Using the number again afterwards starts a fresh request.
            requests.erase(s.r);
            break;
        case Op::MarkDown: {
            // The braces around each such case end the guard with the step, so the next Find or
            // Report does not run with the mutex still held.
            MutexGuard guard(serverGroupGetMutex(g.get()));
            serverSetFailoverStatus(findServer(g.get(), s.name), VX_MARK_DOWN, 1);
            break;
        }
        case Op::Tick:
            testNow += s.arg;
            break;
        case Op::Pending: {
            MutexGuard guard(serverGroupGetMutex(g.get()));
            EXPECT_EQ(serverGetPendingConnections(findServer(g.get(), s.name)),
                      static_cast<uint32_t>(s.arg))
                    << s.name;
            break;
        }
        case Op::Retrying: {
            MutexGuard guard(serverGroupGetMutex(g.get()));
            EXPECT_EQ(serverIsRetrying(findServer(g.get(), s.name)), s.arg) << s.name;
            break;
        }
        case Op::Logged:
            EXPECT_TRUE(capture.contains(s.name)) << s.name;
            break;
        }
    }
    // Many scenarios leave requests open on purpose. They have to end before the final check,
    // which would otherwise count connections that are rightly still in use, and before the group
    // they point to is destroyed.
    requests.clear();
    ListElement *cursor = nullptr;
    // Covers all servers of the group, so a connection left behind on a backup is noticed too.
    for (Server *s = serverGroupGetFirstServer(g.get(), &cursor); s != nullptr;
         s = serverGroupGetNextServer(g.get(), &cursor)) {
        EXPECT_EQ(serverGetPendingConnections(s), 0u) << serverGetName(s) << " at the end";
        EXPECT_EQ(serverIsRetrying(s), 0) << serverGetName(s) << " at the end";
    }
}

constexpr int OK = VX_OK;

// Reading the first scenario: the cursor starts on B, so request 0 gets A and marks it down. From
// then on every second request is A's turn. At 59 seconds request 4 skips it with one second to
// go; at 60 request 6 gets it as the single retry. Requests 7, 8 and 9 all go to B, 8 on A's turn,
// because a running retry closes A to others; hence 1 pending on A and 3 on B. The good report of
// request 6 brings A back for request 10.
const Scenario kScenarios[] = {
        {"a marked-down server is left alone for the retry interval, then retried by exactly "
         "one request",
         {.servers = {{"A", 1, 0}, {"B", 1, 0}}, .start = 1},
         {
                 {Op::Find, 0, OK, "A"},
                 {Op::Report, 0, VX_MARK_DOWN, nullptr},
                 {Op::Logged, 0, 0, "ERROR: vx_server: serverSetFailoverStatus: Marking A down"},
                 {Op::Pending, 0, 0, "A"},
                 {Op::Find, 1, OK, "B"},
                 {Op::Report, 1, OK, nullptr},
                 {Op::Find, 2, OK, "B"}, // A's turn, but it is down
                 {Op::Report, 2, OK, nullptr},
                 {Op::Tick, 0, 59, nullptr},
                 {Op::Find, 3, OK, "B"},
                 {Op::Report, 3, OK, nullptr},
                 {Op::Find, 4, OK, "B"}, // A's turn
                 {Op::Logged, 0, 0, "Server A is marked down; retry in 1"},
                 {Op::Report, 4, OK, nullptr},
                 {Op::Tick, 0, 1, nullptr},
                 {Op::Find, 5, OK, "B"},
                 {Op::Report, 5, OK, nullptr},
                 {Op::Find, 6, OK, "A"}, // due: this request retries it
                 {Op::Logged, 0, 0, "Time to retry server A"},
                 {Op::Retrying, 0, 1, "A"},
                 {Op::Find, 7, OK, "B"},
                 {Op::Find, 8, OK, "B"}, // A's turn again; the retry is still running
                 {Op::Find, 9, OK, "B"},
                 {Op::Pending, 0, 1, "A"},
                 {Op::Pending, 0, 3, "B"},
                 {Op::Report, 6, OK, nullptr},
                 {Op::Logged, 0, 0, "WARNING: vx_server:serverSetFailoverStatus: Marking A up"},
                 {Op::Retrying, 0, 0, "A"},
                 {Op::Find, 10, OK, "A"},
                 {Op::Report, 10, OK, nullptr},
         }},
        {"a retry that fails marks the server down for another interval",
         {.servers = {{"A", 1, 0}, {"B", 1, 0}}, .start = 1},
         {
                 {Op::MarkDown, 0, 0, "A"},
                 {Op::Tick, 0, 60, nullptr},
                 {Op::Find, 0, OK, "A"},
                 {Op::Tick, 0, 5, nullptr},
                 {Op::Report, 0, VX_MARK_DOWN_FINAL, nullptr},
                 {Op::Retrying, 0, 0, "A"},
                 {Op::Tick, 0, 59, nullptr}, // 124 s after the first failure, 59 after the retry
                 {Op::Find, 1, OK, "B"},
                 {Op::Find, 2, OK, "B"}, // A's turn
                 {Op::Tick, 0, 1, nullptr},
                 {Op::Find, 3, OK, "B"},
                 {Op::Find, 4, OK, "A"},
                 {Op::Report, 4, OK, nullptr},
         }},
        {"a request that leaves its retried server without a report gives the retry back",
         {.servers = {{"A", 1, 0}, {"B", 1, 0}}, .start = 1},
         {
                 {Op::MarkDown, 0, 0, "A"},
                 {Op::Tick, 0, 60, nullptr},
                 {Op::Find, 0, OK, "A"},
                 {Op::Retrying, 0, 1, "A"},
                 {Op::Find, 0, OK, "B"}, // e.g. no transport: it moves on
                 {Op::Retrying, 0, 0, "A"},
                 {Op::Pending, 0, 0, "A"},
                 {Op::Find, 1, OK, "B"},
                 {Op::Find, 2, OK, "A"},       // so another request may retry it
                 {Op::Release, 2, 0, nullptr}, // and ending the request gives it back too
                 {Op::Retrying, 0, 0, "A"},
                 {Op::Pending, 0, 0, "A"},
                 {Op::Find, 3, OK, "B"},
                 {Op::Find, 4, OK, "A"},
                 {Op::Report, 4, OK, nullptr},
         }},
        {"backup servers are used in configured order only when no primary can serve",
         {.servers = {{"P1", 1, 0}, {"P2", 1, 0}, {"K1", 1, 0}, {"K2", 1, 0}},
          .primaries = {"P1", "P2"},
          .backups = {"K2", "K1"},
          .start = 0},
         {
                 {Op::Find, 0, OK, "P2"},
                 {Op::Find, 1, OK, "P1"},
                 {Op::MarkDown, 0, 0, "P1"},
                 {Op::MarkDown, 0, 0, "P2"},
                 {Op::Find, 2, OK, "K2"},
                 {Op::Find, 3, OK, "K2"},
                 {Op::Find, 4, OK, "K2"},
                 {Op::Pending, 0, 3, "K2"},
                 {Op::MarkDown, 0, 0, "K2"},
                 {Op::Find, 5, OK, "K1"},
                 {Op::MarkDown, 0, 0, "K1"},
                 {Op::Find, 6, VX_NO_SERVER, "-"},
                 {Op::Logged, 0, 0, "ERROR: vx_common: varnexFindServer: Failed to find a server"},
                 {Op::Tick, 0, 60, nullptr},
                 {Op::Find, 7, OK, "P1"}, // primaries are retried before backups
                 {Op::Find, 8, OK, "P2"},
                 {Op::Find, 9, OK, "K2"}, // both primary retries are running
         }},
        {"every server at its connection limit: 8, until one gives a connection back",
         {.servers = {{"A", 1, 2}, {"B", 1, 2}}, .start = 0},
         {
                 {Op::Find, 0, OK, "B"},
                 {Op::Find, 1, OK, "A"},
                 {Op::Find, 2, OK, "B"},
                 {Op::Find, 3, OK, "A"},
                 {Op::Find, 4, VX_SERVER_BUSY, "-"},
                 {Op::Logged, 0, 0,
                  "WARNING: vx_common: varnexFindServer: Application servers have reached "
                  "maximum connection limit"},
                 {Op::Logged, 0, 0, "Server A has reached maximum connections and is not selected"},
                 {Op::Report, 2, OK, nullptr},
                 {Op::Find, 4, OK, "B"},
                 {Op::Pending, 0, 2, "A"},
                 {Op::Pending, 0, 2, "B"},
         }},
        {"a group's only server is never marked down",
         {.servers = {{"only", 1, 0}}},
         {
                 {Op::Find, 0, OK, "only"},
                 {Op::Report, 0, VX_MARK_DOWN, nullptr},
                 {Op::Logged, 0, 0,
                  "vx_server: serverSetFailoverStatus: Request to mark only down ignored."},
                 {Op::Find, 1, OK, "only"},
                 {Op::Report, 1, VX_TIMEOUT_MARK_DOWN, nullptr},
                 {Op::Find, 2, OK, "only"},
         }},
};

TEST_F(ServerGroupTest, FailoverScenarios)
{
    for (const Scenario &s : kScenarios) {
        // SetUp runs once for the whole test, but all scenarios share it, so the seconds ticked by
        // one would otherwise carry over to the next.
        testNow = 1'000'000;
        runScenario(s);
    }
}

TEST_F(ServerGroupTest, RandomSelectionScenario)
{
    GroupPtr g = makeGroup({.servers = {{"A", 1, 0}, {"B", 1, 0}}, .loadBalance = VX_LB_RANDOM});
    Server *a = findServer(g.get(), "A");
    Server *b = findServer(g.get(), "B");
    {
        MutexGuard guard(serverGroupGetMutex(g.get()));
        serverSetFailoverStatus(a, VX_MARK_DOWN, 1);
    }
    // With A down and not yet due, every random pick has to fall on B; 200 rounds make it very
    // unlikely that a wrong choice goes unnoticed.
    for (int i = 0; i < 200; ++i) {
        TestRequest r(g.get());
        ASSERT_EQ(varnexFindServer(&r.request), VX_OK);
        ASSERT_EQ(r.server(), "B");
        varnexReportServerStatus(&r.request, VX_OK);
    }
    {
        MutexGuard guard(serverGroupGetMutex(g.get()));
        serverSetFailoverStatus(b, VX_MARK_DOWN, 1);
    }
    // Exactly the retry interval, so both servers are due at once. The three requests are built
    // after this line because each takes its time from the clock when it is constructed.
    testNow += 60;
    TestRequest r1(g.get());
    TestRequest r2(g.get());
    TestRequest r3(g.get());
    ASSERT_EQ(varnexFindServer(&r1.request), VX_OK);
    ASSERT_EQ(varnexFindServer(&r2.request), VX_OK);
    EXPECT_NE(r1.server(), r2.server()); // one retry per server
    // Both servers are due, but each is already being retried by another request, so the third
    // finds nothing.
    EXPECT_EQ(varnexFindServer(&r3.request), VX_NO_SERVER);
    varnexReportServerStatus(&r1.request, VX_OK);
    ASSERT_EQ(varnexFindServer(&r3.request), VX_OK);
    // The good report of r1 brought its server back up, while the other one is still held by the
    // retry of r2. That leaves a single candidate, so the result is fixed even though the scheme
    // is random.
    EXPECT_EQ(r3.server(), r1.server());
}

// Both schemes pick each usable server; random leaves weights alone.
TEST_F(ServerGroupTest, RandomSelectionSpreadsAndIgnoresWeights)
{
    GroupPtr g = makeGroup(
            {.servers = {{"A", 1, 0}, {"B", 0, 0}, {"C", 5, 0}}, .loadBalance = VX_LB_RANDOM});
    std::map<std::string, int> counts;
    for (int i = 0; i < 600; ++i) {
        TestRequest r(g.get());
        ASSERT_EQ(varnexFindServer(&r.request), VX_OK);
        ++counts[r.server()];
        varnexReportServerStatus(&r.request, VX_OK);
    }
    // B has weight 0 and would get nothing under round robin; here it must be picked like the
    // others.
    EXPECT_GT(counts["A"], 0);
    EXPECT_GT(counts["B"], 0);
    EXPECT_GT(counts["C"], 0);
    // Random selection neither refills nor charges, so the weight is still at its initial 0 after
    // 600 requests.
    EXPECT_EQ(serverGetCurrentWeight(findServer(g.get(), "C")), 0);
}

// A primary list that resolved to no server: nothing to choose from, and nothing read out of
// bounds.
// The session's server by clone ID: clone IDs in order, primaries (or all servers) first,
// then the failover choice, then backups. Servers P1..P3 carry c1..c3, backups B1 and B2
// carry b1 and b2; "down" servers are marked down and not yet due.
struct CloneCase {
    const char *name;
    std::vector<const char *> primaries;
    std::vector<const char *> down;
    // When the matched primary is down, true takes the next primary in list order and false leaves
    // the choice to the distribution.
    bool failoverToNext;
    std::vector<const char *> cloneIDs;
    const char *want; // "-": none
    // 0 exactly when the server found holds one of the session's clone IDs, even if it is a
    // backup. It is 1 when another server stands in and also when none is found.
    int wantFailover;
};

// The rows differ mainly in where the search stops. With P2 down and c2 asked for, the next
// primary P3 stands in; with only P1 and P2 listed, P1 is the sole candidate, so that row has a
// fixed result although the distribution picks. An ID that nobody holds gives no server even while
// all primaries are up, and without a primary list a matched server that is down is not replaced,
// although others are up.
const CloneCase kCloneCases[] = {
        {"clone of a usable primary", {"P1", "P2", "P3"}, {}, false, {"c2"}, "P2", 0},
        {"clone order decides, not server order",
         {"P1", "P2", "P3"},
         {},
         false,
         {"c3", "c1"},
         "P3",
         0},
        {"first clone down, second usable",
         {"P1", "P2", "P3"},
         {"P2"},
         false,
         {"c2", "c3"},
         "P3",
         0},
        {"matched primary down: the next one", {"P1", "P2", "P3"}, {"P2"}, true, {"c2"}, "P3", 1},
        {"matched primary down: the other one by distribution",
         {"P1", "P2"},
         {"P2"},
         false,
         {"c2"},
         "P1",
         1},
        {"primaries down: the first backup up",
         {"P1", "P2", "P3"},
         {"P1", "P2", "P3"},
         true,
         {"c2"},
         "B1",
         1},
        {"primaries down: a backup holding a session clone is the session's own",
         {"P1", "P2", "P3"},
         {"P1", "P2", "P3"},
         true,
         {"c2", "b1"},
         "B1",
         0},
        {"unknown clone while primaries are up", {"P1", "P2", "P3"}, {}, false, {"cz"}, "-", 1},
        {"unknown to primaries, known to a backup",
         {"P1", "P2", "P3"},
         {"P1", "P2", "P3"},
         false,
         {"b2"},
         "B2",
         0},
        {"unknown to primaries, its backup down",
         {"P1", "P2", "P3"},
         {"P1", "P2", "P3", "B2"},
         false,
         {"b2"},
         "-",
         1},
        {"no primary list and the matched server down", {}, {"P2"}, false, {"c2"}, "-", 1},
        {"no primary list: any server by clone", {}, {}, false, {"b2"}, "B2", 0},
};

TEST_F(ServerGroupTest, FindCloneTable)
{
    for (const CloneCase &c : kCloneCases) {
        // Without primaries the backup list is left out as well, so all five servers are run-time
        // servers and B2 can be matched directly by its clone ID.
        GroupPtr g = makeGroup(
                {.servers = {{"P1", 1, 0}, {"P2", 1, 0}, {"P3", 1, 0}, {"B1", 1, 0}, {"B2", 1, 0}},
                 .primaries = c.primaries,
                 .backups = c.primaries.empty() ? std::vector<const char *>{}
                                                : std::vector<const char *>{"B1", "B2"}});
        const std::map<std::string, const char *> clones = {
                {"P1", "c1"}, {"P2", "c2"}, {"P3", "c3"}, {"B1", "b1"}, {"B2", "b2"}};
        for (const auto &[name, clone] : clones) {
            serverSetCloneID(findServer(g.get(), name.c_str()), clone);
        }
        serverGroupSetFailoverToNext(g.get(), c.failoverToNext ? 1 : 0);
        {
            // The block releases the mutex before the search below. The servers go down at the
            // current test time, which is also the time passed to the search, so 0 of the 60
            // seconds have gone by and none is due for a retry.
            MutexGuard guard(serverGroupGetMutex(g.get()));
            for (const char *name : c.down) {
                serverSetFailoverStatus(findServer(g.get(), name), VX_MARK_DOWN, 1);
            }
        }
        List *ids = listCreate();
        for (const char *id : c.cloneIDs) {
            // The list takes a non-const pointer, hence the cast. It has no destroy function, so
            // listDestroy frees only the list and leaves the string literals alone.
            listAddToTail(ids, const_cast<char *>(id));
        }
        int status = 0;
        // Starts at a value that no row expects, so a search that returns without setting the flag
        // fails the check.
        int failover = -1;
        Server *found = serverGroupFindClone(g.get(), ids, testNow.load(), &status, &failover);
        listDestroy(ids);
        EXPECT_EQ(found != nullptr ? serverGetName(found) : "-", std::string(c.want)) << c.name;
        EXPECT_EQ(failover, c.wantFailover) << c.name;
        if (found != nullptr) {
            // The search itself counts the connection on the server it returns, so its caller owes
            // that server a report or a release. This test gives neither, as each row builds a new
            // group.
            EXPECT_EQ(serverGetPendingConnections(found), 1u) << c.name;
        }
    }
}

TEST_F(ServerGroupTest, EmptyRuntimeListSelectsNothing)
{
    for (int32_t scheme : {int32_t{VX_LB_ROUND_ROBIN}, int32_t{VX_LB_RANDOM}, int32_t{9}}) {
        GroupPtr g = makeGroup({.servers = {{"A", 1, 0}}, .loadBalance = scheme});
        // An empty primary list is still a primary list: the group does not fall back to all of
        // its servers, so A is not chosen although it is up and has weight.
        serverGroupSetPrimaryServerList(g.get(), listCreate());
        TestRequest r(g.get());
        // Scheme 9 is neither round robin nor random; with an unknown number the search must also
        // end cleanly with no server.
        EXPECT_EQ(varnexFindServer(&r.request), VX_NO_SERVER) << scheme;
        EXPECT_EQ(serverGetPendingConnections(findServer(g.get(), "A")), 0u);
    }
}

// The cluster address server stands for the whole cluster; it is never counted, so its
// report gives nothing back.
TEST_F(ServerGroupTest, ClusterAddressServerIsUsedUncounted)
{
    LogCapture capture(LOG_DEBUG);
    GroupPtr g = makeGroup({.servers = {{"A", 1, 0}, {"B", 1, 0}}});
    Server *cluster = serverCreate();
    serverSetName(cluster, "vip");
    // The group takes ownership, so the test does not destroy this server. While it is set,
    // selection returns it ahead of A and B.
    serverGroupSetClusterAddrServer(g.get(), cluster);
    TestRequest r(g.get());
    ASSERT_EQ(varnexFindServer(&r.request), VX_OK);
    EXPECT_EQ(r.server(), "vip");
    EXPECT_TRUE(capture.contains("vx_common: varnexFindServer: Have a cluster address server so "
                                 "using it: vip"));
    EXPECT_EQ(varnexReportServerStatus(&r.request, VX_TRY_OTHER), 1);
    // Declared after the request, so the mutex is released before the request's destructor runs
    // and releases its server.
    MutexGuard guard(serverGroupGetMutex(g.get()));
    // The count is unsigned, so giving back a connection that was not counted would show up here
    // as a huge number and not as −1.
    EXPECT_EQ(serverGetPendingConnections(cluster), 0u);
    // Only the pending count is left out for this server; the failure itself is recorded.
    EXPECT_EQ(serverGetFailedRequests(cluster), 1);
    EXPECT_EQ(serverGetPendingConnections(findServer(g.get(), "A")), 0u);
}

// A report for an attempt that selection counted gives its connection back once; a second
// report, or one for a server never counted, gives nothing.
TEST_F(ServerGroupTest, PendingConnectionsGoBackExactlyOnce)
{
    GroupPtr g = makeGroup({.servers = {{"A", 5, 0}, {"B", 5, 0}}, .start = 0});
    Server *b = findServer(g.get(), "B");
    TestRequest keep(g.get());
    // Starting on A, the first step leads to B. Its connection stays open to the end, so that one
    // returned too often by the other request would be missing from the count.
    ASSERT_EQ(varnexFindServer(&keep.request), VX_OK); // B, held throughout
    TestRequest r(g.get());
    ASSERT_EQ(varnexFindServer(&r.request), VX_OK);
    EXPECT_EQ(r.server(), "A");
    ASSERT_EQ(varnexFindServer(&r.request), VX_OK); // retried on B without a report
    EXPECT_EQ(r.server(), "B");
    // One connection for each of the two requests; the attempt on A gave its own back when the
    // second search moved on.
    EXPECT_EQ(serverGetPendingConnections(b), 2u);
    varnexReportServerStatus(&r.request, VX_TRY_OTHER);
    varnexReportServerStatus(&r.request, VX_TRY_OTHER);
    // The first report brings the count from 2 to 1. If the second one also gave a connection
    // back, it would be 0 and the open request would have lost its own.
    EXPECT_EQ(serverGetPendingConnections(b), 1u);
    // Failed reports are counted each time, unlike connections.
    EXPECT_EQ(serverGetFailedRequests(b), 2);
    // Two selections were counted on B, one for each request, and the first failed report took one
    // off again: 2 − 1 = 1. The second report takes off nothing.
    EXPECT_EQ(serverGetTotalRequests(b), 1); // the counted failure was taken back
    EXPECT_EQ(serverGetPendingConnections(findServer(g.get(), "A")), 0u);
}

TEST_F(ServerGroupTest, MarkedUpServersAreCounted)
{
    LogCapture capture(LOG_DEBUG);
    GroupPtr g = makeGroup(
            {.servers = {{"A", 1, 0}, {"B", 1, 0}, {"C", 1, 0}}, .primaries = {"A", "B"}});
    {
        MutexGuard guard(serverGroupGetMutex(g.get()));
        serverSetFailoverStatus(findServer(g.get(), "B"), VX_MARK_DOWN, 1);
    }
    // Only run-time servers count. A is up, B is down, and C is up but not in the primary list, so
    // the answer is 1 and not 2.
    EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(g.get()), 1);
    EXPECT_TRUE(capture.contains("vx_server_group: serverGroupGetNumberOfMarkedUpServers: Number "
                                 "of marked up servers: 1"));
}

TEST_F(ServerGroupTest, WithoutServerGroupNothingIsFound)
{
    // Only initialised, with neither a server group nor request info attached, so each of the
    // three calls has to notice that there is nothing to work on. A report answers 0 here, where
    // an accepted one answers 1.
    Request request{};
    requestInit(&request);
    EXPECT_EQ(varnexFindServer(&request), VX_NO_SERVER);
    EXPECT_EQ(varnexReportServerStatus(&request, VX_OK), 0);
    varnexReleaseServer(&request);
}

} // namespace
