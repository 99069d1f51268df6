/*
 * Checks the run-time behaviour of a Server: its defaults, which transports it accepts, and how
 * reported results change its marks, weight and counters. Each test builds its own server, which
 * ServerPtr destroys at the end of the scope, so no server state passes between tests. The
 * transport tests go through makeTransport and addTransport; the state tests first count a
 * connection or set a mark, then report a result code and read the getters. Where log lines
 * matter, a LogCapture is declared before the server, so it is already listening and outlives it.
 */
#include <climits>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_transport.h"

namespace
{

using ServerPtr = VxOwned<Server, serverDestroy>;

// Nobody here frees the returned transport: the tests pass it straight to addTransport and keep no
// pointer, so serverAddTransport must take it over even when it refuses it, or the failing cases
// would leak. A null protocol leaves the field unset, which is a different case from setting an
// unknown word. A null host is passed on as it is.
Transport *makeTransport(const char *host, int32_t port, const char *protocol)
{
    Transport *t = transportCreate();
    transportSetHostname(t, host);
    transportSetPort(t, port);
    if (protocol != nullptr) {
        transportSetProtocol(t, protocol);
    }
    return t;
}

// Returns 1 when the configuration may go on and 0 when the transport is an error. A 1 does not
// prove that the transport was kept, so callers check the counts as well. With the remaining
// arguments null or zero, an HTTPS transport cannot be set up.
int addTransport(Server *server, Transport *transport)
{
    return serverAddTransport(server, transport, nullptr, 0, nullptr, nullptr, 0, 0, 0);
}

TEST(Server, Defaults)
{
    ServerPtr s(serverCreate());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(serverGetName(s.get()), nullptr);
    EXPECT_EQ(serverGetCloneID(s.get()), nullptr);
    // With no request info there is no override, so the server's own value answers; it is
    // positive, hence the 0 from the next call.
    EXPECT_EQ(serverGetServerIOTimeout(s.get(), nullptr), 900);
    EXPECT_EQ(serverGetServerIOTimeoutDown(s.get(), nullptr), 0);
    EXPECT_EQ(serverGetConnectTimeout(s.get()), 0);
    EXPECT_EQ(serverGetWLBMaxWt(s.get()), 1);
    EXPECT_EQ(serverGetWLBMaxWt(nullptr), 1);
    EXPECT_EQ(serverGetCurrentWeight(s.get()), 0);
    EXPECT_EQ(serverGetMaxConnectionsCount(s.get()), 0);
    EXPECT_EQ(serverIsMarkedDown(s.get()), 0);
    EXPECT_EQ(serverGetTransportCount(s.get()), 0);
    EXPECT_EQ(serverGetSSLTransportCount(s.get()), 0);
}

// One row of input and expected output. The override value counts only when hasOverride is true;
// timeout and marksDown are what the two getters must return.
struct IOTimeoutCase {
    int64_t configured;
    bool hasOverride;
    int64_t override;
    int64_t timeout;
    int marksDown;
};

TEST(Server, IOTimeoutAndItsOverride)
{
    // The sign carries the mark-down flag and the magnitude the time-out: -300 gives 300 and 1. An
    // override's magnitude is capped at INT32_MAX, so 2^40 becomes 2147483647, while a configured
    // value keeps the 64-bit range. INT64_MIN has no positive counterpart, and plainly negating it
    // would overflow, so INT64_MAX is expected.
    const IOTimeoutCase cases[] = {
            {300, false, 0, 300, 0},
            {-300, false, 0, 300, 1},
            {-300, true, -60, 60, 1},
            {-300, true, 60, 60, 0}, // the override decides, whatever the server's flag
            {300, true, 0, 0, 0},    // an override of 0 is an override: no time-out
            {300, true, INT64_MIN, INT32_MAX, 1},
            {300, true, -(int64_t{1} << 40), INT32_MAX, 1},
            {INT64_MIN, false, 0, INT64_MAX, 1},
    };
    for (const IOTimeoutCase &c : cases) {
        ServerPtr s(serverCreate());
        serverSetServerIOTimeout(s.get(), c.configured);
        RequestInfo info{};
        requestInfoInit(&info);
        // Set after requestInfoInit, so that initialising cannot overwrite the override.
        info.hasServerIOTimeout = c.hasOverride ? 1 : 0;
        info.serverIOTimeout = c.override;
        EXPECT_EQ(serverGetServerIOTimeout(s.get(), &info), c.timeout) << c.configured;
        EXPECT_EQ(serverGetServerIOTimeoutDown(s.get(), &info), c.marksDown) << c.configured;
    }
}

TEST(Server, KeepsPlainAndSkipsHttpsWithoutSecuritySetUp)
{
    LogCapture capture(LOG_TRACE);
    ServerPtr s(serverCreate());
    EXPECT_EQ(addTransport(s.get(), makeTransport("127.0.0.1", 9080, "http")), 1);
    // Skipping still returns 1, so a server that also has a plain transport stays usable. The
    // mixed case of the two words shows that the protocol is compared without regard to case.
    EXPECT_EQ(addTransport(s.get(), makeTransport("127.0.0.1", 9443, "HTTPS")), 1);
    EXPECT_EQ(serverGetTransportCount(s.get()), 1);
    EXPECT_EQ(serverGetSSLTransportCount(s.get()), 0);
    EXPECT_TRUE(capture.contains("ERROR: vx_server: serverAddTransport: Failed to initialize "
                                 "security. Secure transports are not possible."));
    EXPECT_TRUE(capture.contains("ERROR: vx_server: serverAddTransport: HTTPS Transport is "
                                 "skipped. IMPORTANT: If a HTTP transport is defined, it will be "
                                 "used for communication to the application server."));
    ListElement *cursor = nullptr;
    Transport *kept = serverGetFirstTransport(s.get(), &cursor);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(transportGetPort(kept), 9080);
    EXPECT_EQ(serverGetNextTransport(s.get(), &cursor), nullptr);
    EXPECT_EQ(serverGetFirstSSLTransport(s.get(), &cursor), nullptr);
    // The skipped transport was destroyed (ASan's leak check holds this).
}

// Both a name that does not resolve (.invalid is reserved for that) and a missing host return 0,
// unlike the skipped HTTPS transport, which returns 1.
TEST(Server, UnresolvableTransportFailsAndIsNotKept)
{
    LogCapture capture(LOG_ERROR);
    ServerPtr s(serverCreate());
    EXPECT_EQ(addTransport(s.get(), makeTransport("no-such-host.invalid", 80, "HTTP")), 0);
    EXPECT_EQ(addTransport(s.get(), makeTransport(nullptr, 80, "HTTP")), 0);
    EXPECT_EQ(serverGetTransportCount(s.get()), 0);
    EXPECT_TRUE(capture.contains("vx_server: serverAddTransport: Failed to initialize server "
                                 "address"));
}

TEST(Server, TransportWithoutProtocolIsPlainHttp)
{
    LogCapture capture(LOG_WARN);
    ServerPtr s(serverCreate());
    ASSERT_EQ(addTransport(s.get(), makeTransport("127.0.0.1", 9080, nullptr)), 1);
    ASSERT_EQ(addTransport(s.get(), makeTransport("127.0.0.1", 9081, "Http")), 1);
    EXPECT_EQ(serverGetTransportCount(s.get()), 2);
    // Iteration starts with the transport added last, so 9081 comes before 9080. A given protocol
    // keeps its spelling, "Http", while a missing one is filled in as "HTTP".
    ListElement *cursor = nullptr;
    Transport *newest = serverGetFirstTransport(s.get(), &cursor);
    EXPECT_STREQ(transportGetProtocol(newest), "Http");
    Transport *oldest = serverGetNextTransport(s.get(), &cursor);
    ASSERT_NE(oldest, nullptr);
    EXPECT_STREQ(transportGetProtocol(oldest), "HTTP");
    EXPECT_TRUE(capture.contains("has no protocol; using HTTP"));
}

// A misspelt protocol would otherwise send what was meant to be encrypted in clear text.
TEST(Server, UnknownProtocolIsRejected)
{
    // Blanks are not trimmed and part of a word is not enough: "HTTPS " and "SHTTP" both fail.
    for (const char *word : {"tls", "HTTPS ", " HTTP", "", "SHTTP"}) {
        LogCapture capture(LOG_ERROR);
        ServerPtr s(serverCreate());
        EXPECT_EQ(addTransport(s.get(), makeTransport("127.0.0.1", 9081, word)), 0) << word;
        EXPECT_EQ(serverGetTransportCount(s.get()), 0) << word;
        EXPECT_EQ(serverGetSSLTransportCount(s.get()), 0) << word;
        EXPECT_TRUE(capture.contains("vx_server: serverAddTransport: Unknown protocol [" +
                                     std::string(word) + "] for transport 127.0.0.1"))
                << word;
    }
}

// Each result code of the table marks a server down or up again, except 10: a failed
// attempt that does not mark down leaves a marked-down server down.
TEST(Server, EveryResultCodeMarksDownOrUp)
{
    for (const VxResultInfo &r : vxResults) {
        ServerPtr s(serverCreate());
        // A maximum of 3 differs from the default of 1, so a restored weight can be told from one
        // never set.
        serverSetWLBMaxWt(s.get(), 3);
        serverCountConnection(s.get());
        serverSetFailoverStatus(s.get(), VX_MARK_DOWN, 0); // start marked down
        ASSERT_EQ(serverIsMarkedDown(s.get()), 1);
        serverSetRetrying(s.get(), 1);
        // The first report used up the first count, so pending runs 1, 0, 1 and back to 0 after
        // the second report.
        serverCountConnection(s.get());
        serverSetFailoverStatus(s.get(), r.code, 0);
        const bool down = r.marksDown || r.code == VX_TRY_OTHER;
        EXPECT_EQ(serverIsMarkedDown(s.get()), down ? 1 : 0) << r.name;
        EXPECT_EQ(serverGetCurrentWeight(s.get()), down ? 0 : 3) << r.name;
        EXPECT_EQ(serverGetPendingConnections(s.get()), 0u) << r.name;
        EXPECT_EQ(serverIsRetrying(s.get()), 0) << r.name;
    }
}

TEST(Server, CountedAndUncountedReports)
{
    ServerPtr s(serverCreate());
    serverCountConnection(s.get());
    serverCountConnection(s.get());
    EXPECT_EQ(serverGetPendingConnections(s.get()), 2u);
    EXPECT_EQ(serverGetTotalRequests(s.get()), 2);
    // A counted failure takes its request back from pending and total: 2 and 2 become 1 and 1, and
    // failed rises to 1. The uncounted one below only raises failed to 2.
    serverSetFailoverStatus(s.get(), VX_TRY_OTHER, /*notCounted=*/0);
    EXPECT_EQ(serverGetPendingConnections(s.get()), 1u);
    EXPECT_EQ(serverGetTotalRequests(s.get()), 1);
    EXPECT_EQ(serverGetFailedRequests(s.get()), 1);
    serverSetFailoverStatus(s.get(), VX_TRY_OTHER, /*notCounted=*/1);
    EXPECT_EQ(serverGetPendingConnections(s.get()), 1u);
    EXPECT_EQ(serverGetTotalRequests(s.get()), 1);
    EXPECT_EQ(serverGetFailedRequests(s.get()), 2);
    serverSetFailoverStatus(s.get(), VX_OK, 0);
    serverSetFailoverStatus(s.get(), VX_OK, 0);
    // A report without a matching count must not wrap the unsigned count to 4 294 967 295.
    EXPECT_EQ(serverGetPendingConnections(s.get()), 0u);
    serverReleaseConnection(s.get());
    EXPECT_EQ(serverGetPendingConnections(s.get()), 0u);
}

TEST(Server, JustMarkDownTouchesNoCounter)
{
    LogCapture capture(LOG_STATS);
    ServerPtr s(serverCreate());
    serverSetWLBMaxWt(s.get(), 2);
    serverCountConnection(s.get());
    // The pending connection stays at 1, so whoever counted it still has to report or release it.
    serverSetFailoverStatusJustMarkDown(s.get(), VX_TIMEOUT_MARK_DOWN);
    EXPECT_EQ(serverIsMarkedDown(s.get()), 1);
    EXPECT_EQ(serverGetPendingConnections(s.get()), 1u);
    EXPECT_EQ(serverGetFailedRequests(s.get()), 0);
    EXPECT_EQ(serverGetTotalRequests(s.get()), 1);
    serverSetFailoverStatusJustMarkDown(s.get(), VX_OK);
    EXPECT_EQ(serverIsMarkedDown(s.get()), 0);
    EXPECT_EQ(serverGetCurrentWeight(s.get()), 2);
    EXPECT_TRUE(capture.contains("ERROR: vx_server: serverSetFailoverStatusJustMarkDown: Marking "
                                 "(null) down"));
    EXPECT_TRUE(capture.contains("vx_server:serverSetFailoverStatusJustMarkDown: Marking (null) "
                                 "up"));
    EXPECT_TRUE(capture.contains("vx_server: serverSetFailoverStatusJustMarkDown: Server (null) : "
                                 "pendingRequests 1 failedRequests 0 affinityRequests 0 "
                                 "totalRequests 1."));
}

TEST(Server, AlwaysUpIgnoresMarkDown)
{
    LogCapture capture(LOG_DEBUG);
    ServerPtr s(serverCreate());
    serverSetName(s.get(), "lone");
    serverAlwaysUp(s.get(), 1);
    // The weight starts at 0, the same as after a mark-down, so it is raised to 1 to make a
    // wrongly applied mark visible.
    serverSetCurrentWeight(s.get(), 1);
    serverSetFailoverStatus(s.get(), VX_MARK_DOWN_FINAL, 1);
    EXPECT_EQ(serverIsMarkedDown(s.get()), 0);
    EXPECT_EQ(serverGetCurrentWeight(s.get()), 1);
    EXPECT_TRUE(capture.contains("vx_server: serverSetFailoverStatus: Request to mark lone down "
                                 "ignored."));
}

TEST(Server, RetryAfterTheIntervalAndOnlyOnce)
{
    ServerPtr s(serverCreate());
    serverSetFailoverStatus(s.get(), VX_MARK_DOWN, 1);
    // Taking the recorded time instead of reading the clock again makes the boundary exact: 59
    // seconds later is too early, 60 is enough.
    time_t failed = static_cast<time_t>(serverGetFailedAt(s.get()));
    ASSERT_NE(failed, 0);
    EXPECT_EQ(serverRetryNow(s.get(), 60, failed + 59), 0);
    EXPECT_EQ(serverRetryNow(s.get(), 60, failed + 60), 1);
    // Only the addresses matter: they stand for two different requests.
    int owner = 0;
    int other = 0;
    serverSetRetryingFor(s.get(), &owner);
    // The interval has passed, yet the retry mark keeps a second request away.
    EXPECT_EQ(serverRetryNow(s.get(), 60, failed + 61), 0);
    // Only the request that set the mark clears it this way.
    EXPECT_EQ(serverClearRetryingFor(s.get(), &other), 0);
    EXPECT_EQ(serverIsRetrying(s.get()), 1);
    EXPECT_EQ(serverClearRetryingFor(s.get(), &owner), 1);
    EXPECT_EQ(serverRetryNow(s.get(), 60, failed + 61), 1);
    serverSetRetryingFor(s.get(), &owner);
    serverSetFailoverStatus(s.get(), VX_MARK_DOWN, 1); // the outcome clears it too
    EXPECT_EQ(serverIsRetrying(s.get()), 0);
}

TEST(Server, MaxConnections)
{
    ServerPtr s(serverCreate());
    EXPECT_EQ(serverHasReachedMaxConnections(s.get()), 0);
    serverSetMaxConnectionsCount(s.get(), 2);
    serverCountConnection(s.get());
    EXPECT_EQ(serverHasReachedMaxConnections(s.get()), 0);
    serverCountConnection(s.get());
    EXPECT_EQ(serverHasReachedMaxConnections(s.get()), 1);
    // Zero and negative limits both mean unlimited. Two connections are pending here, so a bare 2
    // >= -1 would wrongly report the limit as reached.
    serverSetMaxConnectionsCount(s.get(), -1);
    EXPECT_EQ(serverHasReachedMaxConnections(s.get()), 0);
}

TEST(Server, NamesAreEscapedInLogLines)
{
    LogCapture capture(LOG_TRACE);
    ServerPtr s(serverCreate());
    serverSetName(s.get(), "a\rb");
    // The carriage return must appear as the four characters \x0d, so a name cannot break up a log
    // line. The doubled backslash is needed because "\x0db" would be read as one hex escape that
    // swallows the b.
    EXPECT_TRUE(capture.contains("vx_server: serverSetName: Setting name a\\x0db"));
}

} // namespace
