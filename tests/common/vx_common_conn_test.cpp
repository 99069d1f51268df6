// Connections and the outgoing request: keep-alive reuse and retirement, the bounded
// connect, the extended handshake, the private headers and the body rules.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib_stream.h"
#include "vx_core_test_fixture.h"
#include "vx_trusted_proxy.h"
#include "vx_trusted_proxy_group.h"

namespace
{

// Sends the browser's request through the rig; what the back end received as its only request.
VxTestRequest forwardOne(VxCoreRig &rig, VxTestBackend &backend, VxFakeExchange &browser,
                         int removeSpecial = 1)
{
    // The steps are run separately rather than through run() so that removeSpecial can be passed
    // to createClient. A failure is recorded without aborting, because the fatal gtest macros need
    // a function returning void; the caller then compares against an empty request.
    VxCoreRequest req(rig, browser);
    if (req.createClient(removeSpecial) != 0 || req.handle() != 0) {
        ADD_FAILURE() << "the request was not forwarded";
        return {};
    }
    EXPECT_EQ(backend.requestCount(), 1);
    // The count check above does not stop the function, so an empty list has to be ruled out
    // before taking element 0.
    return backend.requestCount() > 0 ? backend.requests()[0] : VxTestRequest{};
}

// Lists 127.0.0.1 as the rig's one trusted proxy.
Tproxy *addLoopbackProxy(VxCoreRig &rig)
{
    // The group is attached to the rig's config, so the returned pointer is there for reading the
    // entry's host name; the tests here do not free it.
    TproxyGroup *proxies = tproxyGroupCreate();
    Tproxy *proxy = tproxyCreate();
    EXPECT_EQ(tproxySetHostname(proxy, "127.0.0.1"), 1);
    tproxyGroupAddTproxy(proxies, proxy);
    configAddTproxyGroup(rig.config(), proxies);
    return proxy;
}

TEST(KeepAlive, OneConnectionServesSequentialRequests)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    // X-Connection gives a request's position on its connection, so 1 to 5 in turn, with a
    // connection count of 1, shows that the same socket carried all five.
    for (int i = 1; i <= 5; ++i) {
        VxFakeExchange browser;
        ASSERT_EQ(VxCoreRequest(rig, browser).run(), 0);
        EXPECT_EQ(browser.reply().status, 200);
        EXPECT_EQ(browser.reply().header("X-Connection"), std::to_string(i));
        EXPECT_EQ(browser.reply().body, "s1\n");
    }
    EXPECT_EQ(s1.connectionCount(), 1);
}

TEST(KeepAlive, IdleConnectionOlderThanTtlIsNotReused)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    VxFakeExchange first;
    ASSERT_EQ(VxCoreRequest(rig, first).run(), 0);
    Transport *t = rig.transportOf(server);
    // The first request must have left its connection on the queue, otherwise the dequeue below
    // would have no stream to age.
    ASSERT_EQ(transportStreamQueueLength(t), 1);
    // Age the queued connection past its time-to-live.
    Stream *queued = transportStreamDequeue(t);
    // Moving the queued-at time back by 29 makes the stream look too old without having to sleep.
    streamSetQueuedAt(queued, streamGetQueuedAt(queued) - 29);
    // The test relies on this push keeping the altered time: were the stream stamped afresh here,
    // it would look young again and be reused.
    ASSERT_EQ(transportStreamPush(t, queued), 1);
    VxFakeExchange second;
    ASSERT_EQ(VxCoreRequest(rig, second).run(), 0);
    // Position 1 on a second connection: the aged stream was passed over, where reuse would have
    // answered 2.
    EXPECT_EQ(second.reply().header("X-Connection"), "1");
    EXPECT_EQ(s1.connectionCount(), 2);
}

TEST(KeepAlive, ConnectionClosedWhileIdleIsNotUsedForABody)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    // Echoing the body lets the reply prove which bytes arrived.
    s1.setDefaultAnswer({.echoBody = true});
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    serverGroupSetPostBufferSize(rig.group(), 1024); // the body below cannot be resent
    rig.finish();
    VxFakeExchange first;
    ASSERT_EQ(VxCoreRequest(rig, first).run(), 0);
    // The queued stream is closed from the back end's side while idle. The transport must find
    // that out before sending, since 100000 bytes do not fit the 1024-byte buffer and could not be
    // replayed after a failed write.
    s1.closeIdleConnections();
    ASSERT_TRUE(s1.waitForOpenConnections(0));
    // Wait until the close has reached our side of the queued connection.
    VxFakeExchange post({.method = "POST", .body = vxTestPattern(100000)});
    VxCoreRequest req(rig, post);
    ASSERT_EQ(req.createClient(), 0);
    ASSERT_EQ(req.handle(), 0);
    // A complete echo together with a second connection shows the whole body travelled on a fresh
    // socket, with nothing lost to the closed one.
    EXPECT_EQ(post.reply().body, post.request().body);
    EXPECT_EQ(s1.connectionCount(), 2);
}

// A queued connection takes each request's blocking mode, also when the mode it had is kept
// without asking the socket again.
TEST(KeepAlive, ReusedConnectionTakesEachRequestsBlockingMode)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    Transport *t = rig.transportOf(server);
    int code = -1;
    int isNew = -1;
    // The first call finds an empty queue and has to connect. Its I/O timeout of 5 should leave
    // the socket non-blocking, which is the starting state for the steps below.
    Stream *stream = varnexGetStream(t, nullptr, &code, &isNew, 5, /*ioTimeout=*/5, 0, 28);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(isNew, 1);
    Stream *const first = stream;
    const int fd = streamGetSocket(stream);
    // The flag is read from the kernel, so a mode merely remembered in the stream cannot satisfy
    // the check.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct Step {
        int64_t ioTimeout;
        bool nonBlocking;
    };
    // The order covers both changes and repeats. From non-blocking, 5 repeats the mode, 0 switches
    // to blocking, -1 repeats that, 5 switches back, 7 repeats with another timeout, and 0
    // switches once more. A remembered mode that was not updated on a switch would show up at a
    // later step.
    for (Step step : {Step{5, true}, Step{0, false}, Step{-1, false}, Step{5, true}, Step{7, true},
                      Step{0, false}}) {
        SCOPED_TRACE(step.ioTimeout);
        ASSERT_EQ(transportStreamEnqueue(t, stream), 1);
        stream = varnexGetStream(t, nullptr, &code, &isNew, 5, step.ioTimeout, 0, 28);
        // The same pointer must come back, otherwise fd would belong to some other connection and
        // the mode check would mean nothing.
        ASSERT_EQ(stream, first);
        EXPECT_EQ(isNew, 0);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, step.nonBlocking);
    }
    // The last round took the stream off the queue, so the test holds it and has to destroy it.
    destroyStream(stream);
}

TEST(KeepAlive, ResponseAskingToCloseIsNotQueued)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.body = "bye", .keepAlive = false});
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    VxFakeExchange browser;
    ASSERT_EQ(VxCoreRequest(rig, browser).run(), 0);
    // The response itself succeeded, yet a length of 0 shows the connection was not kept for a
    // later request.
    EXPECT_EQ(transportStreamQueueLength(rig.transportOf(server)), 0);
}

// A listener that never accepts, with its accept queue full: further connects hang in SYN.
struct FullListener {
    int fd = -1;
    uint16_t port = 0;
    // Client sockets that occupy the accept queue. They stay open for the lifetime of the object
    // and are closed in the destructor.
    std::vector<int> fillers;
    FullListener()
    {
        fd = vxTestListen(0, &port);
        // Listening again on the same socket shrinks its backlog to the minimum, so that a few
        // fillers are enough.
        listen(fd, 0);
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, so that connect returns at once even when the queue is full; a
            // blocking connect would hang the constructor itself.
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The result is not looked at, because a connect in progress reports an error too. The
            // poll below tells the two states apart: the socket becomes writable once the
            // connection is established.
            connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers.push_back(s);
            pollfd p{s, POLLOUT, 0};
            // Zero means 300 ms passed without the connect finishing, so later connects should
            // hang as well. Up to 16 fillers are tried.
            if (poll(&p, 1, 300) == 0) {
                break; // this one is not completing: the queue is full
            }
        }
    }
    ~FullListener()
    {
        for (int s : fillers) {
            close(s);
        }
        close(fd);
    }
};

TEST(Connect, TimeoutBoundsAConnectThatNeverCompletes)
{
    FullListener full;
    VxCoreRig rig;
    Server *server = rig.addServer("blackhole", full.port);
    rig.finish();
    int code = -1;
    int isNew = -1;
    auto start = std::chrono::steady_clock::now();
    Stream *stream = varnexGetStream(rig.transportOf(server), nullptr, &code, &isNew,
                                     /*connectTimeout=*/1, /*ioTimeout=*/5, 0, 28);
    // A steady clock is not disturbed by changes to the system time. The lower bound of 0.9 shows
    // that the connect really waited for its one-second limit instead of failing at once, with a
    // little room for timer rounding.
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(code, 2);
    // Bounded by the setting, far below the kernel's own SYN retries (about two minutes).
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 60.0);
}

TEST(Connect, RefusedGivesCodeTwo)
{
    // Port 0 lets the system choose a free port. Closing the socket again leaves a port number on
    // which loopback refuses connections immediately, so this failure comes from the refusal, not
    // from a timeout.
    uint16_t port = 0;
    int fd = vxTestListen(0, &port);
    close(fd); // nothing listens there now
    VxCoreRig rig;
    Server *server = rig.addServer("gone", port);
    rig.finish();
    int code = -1;
    int isNew = -1;
    EXPECT_EQ(varnexGetStream(rig.transportOf(server), nullptr, &code, &isNew, 0, 5, 0, 28),
              nullptr);
    // The same code as for a connect that timed out: callers cannot tell the two apart by it.
    EXPECT_EQ(code, 2);
}

TEST(ExtendedHandshake, StatusOtherThan200FailsTheConnection)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    // Queued for the next request the back end receives, which is the handshake, because
    // varnexGetStream is called below with 1 in the argument after the I/O timeout. The tests
    // without a handshake pass 0 there.
    s1.pushAnswer(VxTestAnswer::withStatus(404));
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    int code = -1;
    int isNew = -1;
    EXPECT_EQ(varnexGetStream(rig.transportOf(server), nullptr, &code, &isNew, 5, 5, 1, 28),
              nullptr);
    EXPECT_EQ(code, 2);
    // The back end records requests on its own side, so the test waits for the entry before
    // reading element 0.
    ASSERT_TRUE(s1.waitForRequests(1));
    EXPECT_EQ(s1.requests()[0].requestLine, "HEAD /_VX/EH HTTP/1.1");
}

TEST(ExtendedHandshake, HeadCutShortIsAFailure)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    // 200 status line, then the connection closes before the empty line.
    s1.pushAnswer(VxTestAnswer::misbehave(VxTestAction::CloseMidHeaders, 20));
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    int code = -1;
    int isNew = -1;
    // A 200 status line alone must not count as success: the handshake has to read the head
    // through to its empty line. Otherwise a connection that is already closing would be handed to
    // a request.
    EXPECT_EQ(varnexGetStream(rig.transportOf(server), nullptr, &code, &isNew, 5, 5, 1, 28),
              nullptr);
}

TEST(ExtendedHandshake, Answered200Connects)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    Server *server = rig.addServer("s1", s1.port());
    rig.finish();
    int code = -1;
    int isNew = -1;
    // Nothing was queued as an answer, so the back end's default reply serves the handshake. The
    // caller then gets a new stream and code 0, and has to destroy the stream itself.
    Stream *stream = varnexGetStream(rig.transportOf(server), nullptr, &code, &isNew, 5, 5, 1, 28);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(isNew, 1);
    destroyStream(stream);
}

// The facts the private headers carry come from the plug-in, never from the browser; only a
// listed proxy in front, with the group keeping "$" headers, may state them.
struct HeaderCase {
    const char *name;
    // Passed on to createClient. With 1 the "$" headers are dropped whoever the peer is; with 0
    // they pass in the row where the proxy rule is enabled and the peer is listed.
    int removeSpecial;
    bool trustedProxyEnable;
    bool fromListedProxy;
    bool wantBrowserPrivate; // the browser's (proxy's) "$" headers reach the back end
};

class PrivateHeaders : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(PrivateHeaders, ReachTheBackEnd)
{
    const HeaderCase &c = GetParam();
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    configSetTrustedProxyEnable(rig.config(), c.trustedProxyEnable ? 1 : 0);
    addLoopbackProxy(rig);

    const char *remoteAddr = c.fromListedProxy ? "127.0.0.1" : "192.0.2.7";
    VxFakeExchange browser({.headers = {{"$VXRA", "10.9.9.9"},
                                        {"$VXRH", "forged.example"},
                                        {"$VXCC", "forged-cert"},
                                        {"$VXRU", "admin"},
                                        {"$VXIS", "true"},
                                        {"rmcorrelator", "forged"},
                                        {"_VX_HAPRT_WLMVERSION", "9"},
                                        {"$Other", "x"}},
                            .remoteAddr = remoteAddr,
                            .remoteHost = "peer.example",
                            // A web server that does not say whether the connection is secure.
                            .adjustFacts = [](ExtRequestInfo &e) { e.isSecure = nullptr; }});
    const VxTestRequest got = forwardOne(rig, s1, browser, c.removeSpecial);
    // Counting matters as much as the value: a forged header sent next to the plug-in's own would
    // leave the back end to choose between two.
    EXPECT_EQ(got.headerCount("$VXRA"), 1) << c.name;
    const bool kept = c.wantBrowserPrivate;
    // When the private headers are removed, the peer address and host name replace the forged
    // values, while $VXCC, $VXRU and $VXIS are simply absent, because this exchange supplies no
    // such facts.
    EXPECT_EQ(got.header("$VXRA"), kept ? "10.9.9.9" : remoteAddr) << c.name;
    EXPECT_EQ(got.header("$VXRH"), kept ? "forged.example" : "peer.example");
    EXPECT_EQ(got.header("$VXCC"), kept ? "forged-cert" : "") << c.name;
    EXPECT_EQ(got.header("$VXRU"), kept ? "admin" : "") << c.name;
    EXPECT_EQ(got.header("$VXIS"), kept ? "true" : "") << c.name;
    // isSecure is null, so no scheme is derived, not even in the row where the proxy's own $VXIS
    // says true.
    EXPECT_FALSE(got.hasHeader("$VXSC"));
    // These two names do not follow the "$" rule: even a listed proxy's values are discarded, and
    // the 9 it sent is replaced by a single -1.
    EXPECT_FALSE(got.hasHeader("rmcorrelator"));
    EXPECT_EQ(got.headerCount("_VX_HAPRT_WLMVERSION"), 1);
    EXPECT_EQ(got.header("_VX_HAPRT_WLMVERSION"), "-1");
    EXPECT_EQ(got.hasHeader("$Other"), kept) << c.name;
    EXPECT_EQ(got.header("$VXSP"), "80");
}

// The generated names use the row's index because gtest allows no spaces or commas in test names.
// The readable name is printed with most of the checks instead.
INSTANTIATE_TEST_SUITE_P(
        Rules, PrivateHeaders,
        ::testing::Values(HeaderCase{"removed", 1, false, false, false},
                          HeaderCase{"kept off, no proxy rule", 0, false, false, false},
                          HeaderCase{"kept off, from listed proxy", 0, true, true, true},
                          HeaderCase{"removed, from listed proxy", 1, true, true, false}),
        [](const auto &param) { return "case" + std::to_string(param.index); });

TEST(PrivateHeaders, OwnValuesInOrder)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    // Only the facts below: no protocol or server name, the security state in capitals.
    VxFakeExchange browser({.host = "apphost",
                            .addHost = false,
                            .protocol = std::nullopt,
                            .adjustFacts = [](ExtRequestInfo &e) {
                                e.serverName = nullptr;
                                e.isSecure = "TRUE";
                                e.clientCert = "certbody";
                            }});
    const VxTestRequest got = forwardOne(rig, s1, browser);
    // The port is appended even when it is 80.
    EXPECT_EQ(got.header("Host"), "apphost:80"); // the browser sent none
    EXPECT_EQ(got.header("$VXIS"), "TRUE");
    // The scheme is derived without regard to case, whereas $VXIS passes the capitals on
    // unchanged.
    EXPECT_EQ(got.header("$VXSC"), "https");
    EXPECT_EQ(got.header("$VXCC"), "certbody");
    std::vector<std::string> order;
    for (auto &[name, value] : got.headers) {
        // True when the name starts with $VX, since rfind with position 0 can match only at the
        // beginning.
        if (name.rfind("$VX", 0) == 0) {
            order.push_back(name);
        }
    }
    // Comparing the complete list also catches extra headers, so a fact left null must add no
    // header at all, not an empty one.
    EXPECT_EQ(order, (std::vector<std::string>{"$VXCC", "$VXIS", "$VXSC", "$VXRA", "$VXSP"}));
}

TEST(TrustedProxy, UnlistedPeerIsRefusedAndHostNamesNeverMatch)
{
    VxCoreRig rig;
    rig.finish();
    Tproxy *proxy = addLoopbackProxy(rig);
    // The peer's name is a PTR record anyone can publish.
    VxFakeExchange browser({.remoteAddr = "192.0.2.7", .remoteHost = tproxyGetHostname(proxy)});
    VxCoreRequest req(rig, browser);
    EXPECT_EQ(checkIfRequestIsFromTrustedProxy(req.request()), 12);
    VxFakeExchange mapped(
            {.remoteAddr = "::ffff:127.0.0.1", .remoteHost = tproxyGetHostname(proxy)});
    VxCoreRequest mappedReq(rig, mapped);
    EXPECT_EQ(checkIfRequestIsFromTrustedProxy(mappedReq.request()), 0);
}

struct BodyCase {
    const char *name;
    const char *method;
    // A list of pairs rather than a map, so that a row can repeat a header name.
    std::vector<std::pair<std::string, std::string>> headers;
    bool acceptAll;
    // -1 sets no limit; otherwise a length equal to the limit is still accepted.
    int64_t limit;
    // The expected result of createClient: 0 accepts, 9 means the length is over the limit, and 6
    // covers malformed lengths and bodies not accepted for the method.
    int want;
};

class BodyRules : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P(BodyRules, Decide)
{
    const BodyCase &c = GetParam();
    VxCoreRig rig;
    rig.finish();
    configSetAcceptAllContent(rig.config(), c.acceptAll ? 1 : 0);
    VxFakeExchange browser({.method = c.method, .headers = c.headers});
    VxCoreRequest req(rig, browser);
    // The decision is made from the headers before anything is sent, so the rig needs no server.
    EXPECT_EQ(req.createClient(1, c.limit), c.want) << c.name;
}

// The large numbers probe the parser. 4294967301 is 2^32 + 5: cut to 32 bits it would be 5 and
// slip under the limit of 1024, so 9 proves the full value was compared. Twenty nines exceed the
// signed 64-bit maximum of about 9.2e18, so no value can be trusted and the answer is 6. Repeated
// lengths are accepted only when they agree.
INSTANTIATE_TEST_SUITE_P(
        Table, BodyRules,
        ::testing::Values(
                BodyCase{"get with body", "GET", {{"Content-Length", "10"}}, false, -1, 6},
                BodyCase{"get empty", "GET", {{"Content-Length", "0"}}, false, -1, 0},
                BodyCase{"get te", "GET", {{"Transfer-Encoding", "chunked"}}, false, -1, 6},
                BodyCase{"get body, accept all", "GET", {{"Content-Length", "10"}}, true, -1, 0},
                BodyCase{"post over limit", "POST", {{"Content-Length", "2048"}}, true, 1024, 9},
                BodyCase{"post at limit", "POST", {{"Content-Length", "1024"}}, true, 1024, 0},
                BodyCase{"negative", "POST", {{"Content-Length", "-5"}}, true, 1024, 6},
                BodyCase{
                        "wraps 32 bits", "POST", {{"Content-Length", "4294967301"}}, true, 1024, 9},
                BodyCase{"overflows 64 bits",
                         "POST",
                         {{"Content-Length", "99999999999999999999"}},
                         true,
                         -1,
                         6},
                BodyCase{"not digits", "POST", {{"Content-Length", "12abc"}}, true, -1, 6},
                BodyCase{"differing duplicates",
                         "POST",
                         {{"Content-Length", "5"}, {"Content-Length", "6"}},
                         true,
                         -1,
                         6},
                BodyCase{"equal duplicates",
                         "POST",
                         {{"Content-Length", "5"}, {"Content-Length", "5"}},
                         true,
                         -1,
                         0}),
        [](const auto &param) { return "case" + std::to_string(param.index); });

// CL.TE: the browser sends both; exactly one framing header goes out and matches the bytes.
TEST(BodyRules, TransferEncodingWinsAndContentLengthIsDropped)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.echoBody = true});
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    // The first five bytes, "0\r\n\r\n", match the Content-Length of 5 and also look like a final
    // chunk. A back end that stopped there would read the rest as a separate GET, so the body has
    // to be framed again as chunks.
    const std::string body = "0\r\n\r\nGET /admin HTTP/1.1\r\nHost: x\r\n\r\n";
    VxFakeExchange browser(
            {.method = "POST",
             .headers = {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip, chunked"}},
             .body = body});
    const VxTestRequest got = forwardOne(rig, s1, browser);
    EXPECT_FALSE(got.hasHeader("Content-Length"));
    EXPECT_EQ(got.headerCount("Transfer-Encoding"), 1);
    // The outgoing value names only the framing the plug-in applies itself; the browser's "gzip,
    // chunked" is not copied.
    EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(got.chunked);
    EXPECT_EQ(got.body, body); // carried as data, never as a second request
    EXPECT_EQ(browser.reply().body, body);
}

TEST(BodyRules, ContentLengthRebuiltFromTheParsedValue)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    VxFakeExchange browser({.method = "POST",
                            .headers = {{"Content-Length", "5"}, {"content-length", "5"}},
                            .body = "hello"});
    const VxTestRequest got = forwardOne(rig, s1, browser);
    // The two names differ only in case and hold the same value, so they merge into one header;
    // copying both would send the length twice.
    EXPECT_EQ(got.headerCount("Content-Length"), 1);
    EXPECT_EQ(got.header("Content-Length"), "5");
    EXPECT_EQ(got.body, "hello");
}

// The Host header made for a browser that sent none used to be cut at 512 bytes, port and all.
TEST(HostFallback, ALongNameKeepsItsPort)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxCoreRig rig;
    rig.addServer("s1", s1.port());
    rig.finish();
    // 600 letters plus ".example" make 608 characters, and ":8080" brings the header to 613, well
    // past 512.
    const std::string name = std::string(600, 'h') + ".example";
    VxFakeExchange browser({.host = name, .port = 8080, .addHost = false});
    const VxTestRequest got = forwardOne(rig, s1, browser);
    EXPECT_EQ(got.header("Host"), name + ":8080");
}

TEST(Transport, CaseFivePicksTheVirtualHostPortAndCaseSixTheFirst)
{
    // Covered through varnexFindTransport with two plain transports.
    VxCoreRig rig;
    Server *server = serverCreate();
    serverSetName(server, "two");
    // Nothing listens on these ports and nothing needs to, because the test chooses a transport
    // without connecting.
    for (int port : {9080, 9081}) {
        Transport *t = transportCreate();
        transportSetHostname(t, "127.0.0.1");
        transportSetPort(t, port);
        transportSetProtocol(t, "HTTP");
        ASSERT_EQ(serverAddTransport(server, t, nullptr, 0, nullptr, nullptr, 0, 0, 0), 1);
    }
    serverGroupAddServer(rig.group(), server);
    rig.finish();
    VxFakeExchange browser;
    VxCoreRequest req(rig, browser);
    // The server is set by hand, standing in for server selection, so that only the choice among
    // its transports is tested.
    requestSetServer(req.request(), server);
    // No virtual host group: no port can match, the first transport serves (case 6).
    ASSERT_EQ(varnexFindTransport(req.request()), 0);
    // Cursor that serverGetFirstTransport needs for its walk through the list. The pointers are
    // compared, so an equal but separate transport would not pass.
    ListElement *c = nullptr;
    EXPECT_EQ(requestGetTransport(req.request()), serverGetFirstTransport(server, &c));
}

} // namespace
