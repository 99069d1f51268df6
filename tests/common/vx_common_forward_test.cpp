// The failover loop and the reply: for each row of the decision table, which servers are
// tried, which are marked down, the result code and what the browser received.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_core_test_fixture.h"
#include "vx_result.h"

namespace
{

bool markedDown(VxCoreRig &rig, Server *server)
{
    MutexGuard guard(serverGroupGetMutex(rig.group()));
    return serverIsMarkedDown(server) != 0;
}

uint16_t closedPort()
{
    uint16_t port = 0;
    int fd = vxTestListen(0, &port);
    close(fd);
    return port;
}

// Two servers in configured order under round robin. The rotation starts at a random
// position; each test that depends on the first choice names it with firstIs.
struct Pair {
    VxTestBackend s1{"s1"};
    VxTestBackend s2{"s2"};
    VxCoreRig rig;
    Server *a = nullptr;
    Server *b = nullptr;
    explicit Pair(bool startFirst = true)
    {
        if (startFirst) {
            EXPECT_TRUE(s1.start());
        }
        EXPECT_TRUE(s2.start());
        a = rig.addServer("s1", startFirst ? s1.port() : closedPort());
        b = rig.addServer("s2", s2.port());
        rig.setPrimary({a, b});
        rig.finish();
    }
    // The next request's first choice is `first`: the rotation is placed on the other one,
    // so no random draw decides. (Predicting the draw from the seed went wrong whenever the
    // selection advanced the seed differently from the prediction.)
    void firstIs(Server *first)
    {
        MutexGuard guard(serverGroupGetMutex(rig.group()));
        ASSERT_EQ(serverGroupGetServerIterator(rig.group(), first == a ? 1 : 0), 1);
    }
};

int run(VxCoreRig &rig, VxFakeExchange &browser)
{
    return VxCoreRequest(rig, browser).run();
}

TEST(Failover, RefusedConnectionMarksDownAndTheNextServerAnswers)
{
    Pair p(/*startFirst=*/false);
    int served = 0;
    for (int i = 0; i < 4; ++i) {
        VxFakeExchange browser;
        ASSERT_EQ(run(p.rig, browser), 0);
        EXPECT_EQ(browser.reply().body, "s2\n");
        served += browser.reply().status == 200 ? 1 : 0;
    }
    EXPECT_EQ(served, 4);
    EXPECT_TRUE(markedDown(p.rig, p.a));
    EXPECT_FALSE(markedDown(p.rig, p.b));
}

TEST(Failover, BothBusyRelaysTheLast503AndMarksNoneDown)
{
    Pair p;
    p.s1.setDefaultAnswer(VxTestAnswer::busy());
    p.s2.setDefaultAnswer(VxTestAnswer::busy());
    VxFakeExchange browser;
    ASSERT_EQ(run(p.rig, browser), 0);
    EXPECT_EQ(browser.reply().status, 503);
    EXPECT_EQ(p.s1.requestCount() + p.s2.requestCount(), 2);
    EXPECT_FALSE(markedDown(p.rig, p.a));
    EXPECT_FALSE(markedDown(p.rig, p.b));
}

// A busy server does not starve a healthy one.
TEST(Failover, HealthyServerAnswersEveryRequestBesideABusyOne)
{
    Pair p;
    p.s1.setDefaultAnswer(VxTestAnswer::busy());
    for (int i = 0; i < 6; ++i) {
        VxFakeExchange browser;
        ASSERT_EQ(run(p.rig, browser), 0);
        EXPECT_EQ(browser.reply().status, 200) << i;
        EXPECT_EQ(browser.reply().body, "s2\n");
    }
    EXPECT_FALSE(markedDown(p.rig, p.a));
}

TEST(Failover, MarkBusyDownMarksTheBusyServerDown)
{
    Pair p;
    serverGroupSetBusyDown(p.rig.group(), 1);
    p.s1.setDefaultAnswer(VxTestAnswer::busy());
    p.firstIs(p.a);
    VxFakeExchange browser;
    ASSERT_EQ(run(p.rig, browser), 0);
    EXPECT_EQ(browser.reply().body, "s2\n");
    EXPECT_TRUE(markedDown(p.rig, p.a));
}

// Response read failed on a new connection: the server is marked down, the buffered body is
// sent again byte for byte to the next one.
TEST(Failover, BufferedBodyIsResentToTheNextServer)
{
    Pair p;
    p.s1.setDefaultAnswer(VxTestAnswer::misbehave(VxTestAction::CloseAfterBody));
    p.s2.setDefaultAnswer({.echoBody = true});
    p.firstIs(p.a);
    const std::string body = vxTestPattern(20000);
    VxFakeExchange browser({.method = "POST", .body = body}); // with its Content-Length
    ASSERT_EQ(run(p.rig, browser), 0);
    EXPECT_EQ(browser.reply().body, body);
    ASSERT_EQ(p.s1.requestCount(), 1);
    EXPECT_EQ(p.s1.requests()[0].body, body);
    EXPECT_EQ(p.s2.requests()[0].body, body);
    EXPECT_TRUE(markedDown(p.rig, p.a));
}

// A body larger than the post buffer, consumed and lost with the server: never sent again.
TEST(Failover, UnbufferedBodyIsNeverSentToASecondServer)
{
    Pair p;
    serverGroupSetPostBufferSize(p.rig.group(), 1024);
    p.s1.setDefaultAnswer(VxTestAnswer::misbehave(VxTestAction::CloseAfterBody));
    p.firstIs(p.a);
    VxFakeExchange browser({.method = "POST", .body = vxTestPattern(200000)});
    EXPECT_EQ(run(p.rig, browser), 11);
    EXPECT_EQ(p.s2.requestCount(), 0);
    EXPECT_EQ(browser.reply().writeHeadersCalls, 0);
}

TEST(Failover, ReadTimeoutTriesTheNextServerThenGivesUpAtTheRetryLimit)
{
    Pair p;
    serverSetServerIOTimeout(p.a, 1);
    serverSetServerIOTimeout(p.b, 1);
    serverGroupSetServerIOTimeoutRetry(p.rig.group(), 1);
    p.s1.setDefaultAnswer({.stallBeforeMs = 3000});
    p.s2.setDefaultAnswer({.stallBeforeMs = 3000});
    VxFakeExchange browser;
    EXPECT_EQ(run(p.rig, browser), 14);
    EXPECT_EQ(p.s1.requestCount() + p.s2.requestCount(), 2);
    EXPECT_FALSE(markedDown(p.rig, p.a));
    EXPECT_FALSE(markedDown(p.rig, p.b));
}

TEST(Failover, NegativeIoTimeoutMarksTheTimedOutServerDown)
{
    Pair p;
    serverSetServerIOTimeout(p.a, -1);
    serverSetServerIOTimeout(p.b, -1);
    p.s1.setDefaultAnswer({.stallBeforeMs = 3000});
    p.firstIs(p.a);
    VxFakeExchange browser;
    ASSERT_EQ(run(p.rig, browser), 0);
    EXPECT_EQ(browser.reply().body, "s2\n");
    EXPECT_TRUE(markedDown(p.rig, p.a));
}

// Response read failed on a reused connection: idle connections discarded, the same
// server asked again on a new connection, no mark-down.
TEST(Failover, ReadFailureOnAReusedConnectionIsRetriedOnANewConnection)
{
    Pair p;
    p.s1.scriptConnection(
            1, {VxTestAnswer::ok("one"), VxTestAnswer::misbehave(VxTestAction::CloseAfterBody)});
    p.firstIs(p.a);
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) { // s1, s2, then s1 again on its kept-alive connection
        VxFakeExchange browser;
        ASSERT_EQ(run(p.rig, browser), 0);
        bodies.push_back(browser.reply().body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "s2\n", "s1\n"}));
    EXPECT_EQ(p.s1.requestCount(), 3);
    EXPECT_EQ(p.s1.connectionCount(), 2);
    EXPECT_EQ(p.s2.requestCount(), 1);
    EXPECT_FALSE(markedDown(p.rig, p.a));
}

// s1 dies while a request waits on its kept-alive connection; meanwhile another request's
// connect to s1 fails (s1 marked down) and another takes s2's turn. The dead connection
// must neither mark s1 up again nor cost the request its move to s2.
TEST(Failover, DeadKeptAliveConnectionToAServerJustMarkedDownStillFailsOver)
{
    Pair p;
    ServerGroup *group = p.rig.group();
    Server *a = p.a;
    Server *b = p.b;
    p.s1.scriptConnection(
            1, {VxTestAnswer::ok("one"),
                {.action = VxTestAction::Raw, .raw = [group, a, b](int, const VxTestRequest &) {
                     MutexGuard guard(serverGroupGetMutex(group));
                     serverSetFailoverStatus(a, VX_MARK_DOWN, /*notCounted=*/1);
                     lockedServerGroupUseServer(b, 1, 0, serverGroupIgnoreAffinityRequests(group));
                     return false; // closed without an answer
                 }}});
    p.firstIs(p.a);
    for (const char *expected : {"one", "s2\n"}) { // s1 keeps its connection; s2 next
        VxFakeExchange browser;
        ASSERT_EQ(run(p.rig, browser), 0);
        ASSERT_EQ(browser.reply().body, expected);
    }
    // From now on s1 drops every new connection at once.
    p.s1.setRawConnection([](int fd, int, int) { vxTestSetLingerZero(fd); });
    VxFakeExchange browser;
    EXPECT_EQ(run(p.rig, browser), 0);
    EXPECT_EQ(browser.reply().status, 200);
    EXPECT_EQ(browser.reply().body, "s2\n");
    EXPECT_TRUE(markedDown(p.rig, p.a));
    EXPECT_EQ(p.s2.requestCount(), 2);
}

// A time-out (10) on s1 while another request's connect to s1 fails: the time-out proves
// nothing about s1 and must not mark it up again.
TEST(Failover, ReadTimeoutLeavesAMarkDownMadeMeanwhile)
{
    Pair p;
    serverSetServerIOTimeout(p.a, 1);
    serverSetServerIOTimeout(p.b, 1);
    ServerGroup *group = p.rig.group();
    Server *a = p.a;
    p.s1.setHandler([group, a](const VxTestRequest &) {
        MutexGuard guard(serverGroupGetMutex(group));
        serverSetFailoverStatus(a, VX_MARK_DOWN, /*notCounted=*/1);
        return VxTestAnswer{.stallBeforeMs = 3000};
    });
    p.firstIs(p.a);
    VxFakeExchange browser;
    ASSERT_EQ(run(p.rig, browser), 0);
    EXPECT_EQ(browser.reply().body, "s2\n");
    EXPECT_EQ(p.s1.requestCount(), 1);
    EXPECT_TRUE(markedDown(p.rig, p.a));
}

TEST(Reply, BrowserGoneMidBodyDropsTheConnection)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.generatedBodyBytes = 1 << 20});
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    configSetResponseChunkSize(rig.config(), 64);
    // Gone once two pieces went out.
    VxFakeExchange browser({.writeFailAt = 65536 * 2, .keepBody = false});
    EXPECT_EQ(run(rig, browser), 0); // not a failure of the plug-in
    EXPECT_EQ(transportStreamQueueLength(rig.transportOf(server)), 0);
    EXPECT_FALSE(markedDown(rig, server));
}

TEST(Reply, OneMegabyteInSixteenPiecesOf64KiB)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.generatedBodyBytes = 1 << 20});
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    configSetResponseChunkSize(rig.config(), 64);
    VxFakeExchange browser({.keepBody = false});
    ASSERT_EQ(run(rig, browser), 0);
    EXPECT_EQ(browser.reply().bodyLength, 1u << 20);
    EXPECT_EQ(browser.reply().bodyChecksum, vxTestPatternChecksum(1 << 20));
    EXPECT_EQ(browser.reply().pieces, std::vector<int>(16, 65536));
    EXPECT_EQ(browser.reply().emptyWrites, 0);
    EXPECT_EQ(transportStreamQueueLength(rig.transportOf(server)), 1); // read to its end
}

TEST(Reply, ChunkedAndCloseDelimitedBodiesArriveWhole)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.pushAnswer({.generatedBodyBytes = 100000, .chunked = true, .chunkSize = 7000});
    s1.pushAnswer({.generatedBodyBytes = 100000, .contentLength = false, .keepAlive = false});
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    for (int i = 0; i < 2; ++i) {
        VxFakeExchange browser;
        ASSERT_EQ(run(rig, browser), 0);
        EXPECT_EQ(browser.reply().body, vxTestPattern(100000)) << i;
        EXPECT_FALSE(markedDown(rig, server)); // the close is the end, not a failure
    }
}

TEST(Reply, ServerClosingMidBodyEndsTheBodyAndDropsTheConnection)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.pushAnswer(
            {.action = VxTestAction::CloseMidBody, .body = std::string(1000, 'x'), .cutAt = 500});
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    VxFakeExchange browser;
    ASSERT_EQ(run(rig, browser), 0);
    EXPECT_EQ(browser.reply().body, std::string(500, 'x'));
    EXPECT_EQ(transportStreamQueueLength(rig.transportOf(server)), 0);
}

TEST(Reply, HeadWritesHeadersOnly)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    VxFakeExchange browser({.method = "HEAD"});
    ASSERT_EQ(run(rig, browser), 0);
    EXPECT_EQ(browser.reply().writeHeadersCalls, 1);
    EXPECT_TRUE(browser.reply().pieces.empty());
    EXPECT_EQ(browser.reply().emptyWrites, 0);
}

TEST(Failover, ClusterAddressOnlyGroupGetsOneAttempt)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    Server *cluster = serverCreate();
    serverSetName(cluster, "cluster-address");
    Transport *t = transportCreate();
    transportSetHostname(t, "127.0.0.1");
    transportSetPort(t, s1.port());
    transportSetProtocol(t, "HTTP");
    ASSERT_EQ(serverAddTransport(cluster, t, nullptr, 0, nullptr, nullptr, 0, 0, 0), 1);
    serverGroupSetClusterAddrServer(rig.group(), cluster);
    VxFakeExchange browser;
    ASSERT_EQ(run(rig, browser), 0);
    EXPECT_EQ(browser.reply().body, "s1\n");
}

} // namespace
