// The scripted back end and the test client, against each other.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_backend.h"
#include "vx_test_http.h"

namespace
{

// Gives each test its own back end, named "s1" and listening before the body runs. The fatal
// assertion in SetUp() keeps the body from running when the start fails. The name matters to the
// checks: it comes back in X-Backend, in the default body "s1\n" and in each recorded request.
class Backend : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(s1.start());
    }

    VxTestBackend s1{"s1"};
};

// Separates two numbers that are easily mixed up. X-Connection counts the requests on one
// connection and starts again at 1 for the next one, while X-Connection-Id numbers the connections
// themselves. Client a keeps its connection for three requests and reads 1, 2, 3 under id 1;
// client b then reads 1 under id 2.
TEST_F(Backend, AnswersWithItsNameAndTheRequestCountOfItsConnection)
{
    VxTestHttpClient a(s1.port());
    for (int i = 1; i <= 3; ++i) {
        VxTestHttpResponse r = a.send({.target = "/n"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "s1\n");
        EXPECT_EQ(r.header("X-Backend"), "s1");
        EXPECT_EQ(r.header("X-Connection"), std::to_string(i));
        EXPECT_EQ(r.header("X-Connection-Id"), "1");
    }
    VxTestHttpClient b(s1.port());
    VxTestHttpResponse r = b.send({.target = "/n"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header("X-Connection"), "1");
    EXPECT_EQ(r.header("X-Connection-Id"), "2");
    EXPECT_EQ(s1.connectionCount(), 2);
    EXPECT_EQ(s1.requestsOnConnection(1).size(), 3u);

    // With identity off the answer carries none of the back end's own headers, so a test can check
    // exactly what it scripted.
    s1.pushAnswer({.body = "plain", .identity = false});
    r = b.send({});
    EXPECT_FALSE(r.hasHeader("X-Backend"));
    EXPECT_FALSE(r.hasHeader("X-Connection"));
}

TEST_F(Backend, RecordsTheRequestAsReceived)
{
    VxTestHttpClient client(s1.port());
    VxTestHttpResponse r =
            client.send({.method = "POST",
                         .target = "/app/x?q=1",
                         .headers = {{"$VXRA", "10.0.0.1"}, {"Cookie", "a=1"}, {"cookie", "b=2"}},
                         .body = "name=value"});
    ASSERT_TRUE(r.ok) << r.error;
    // The back end works beside the test, so the record is read only after the wait has succeeded.
    ASSERT_TRUE(s1.waitForRequests(1));
    VxTestRequest seen = s1.requests().at(0);
    EXPECT_EQ(seen.backend, "s1");
    EXPECT_EQ(seen.index, 1);
    EXPECT_EQ(seen.requestLine, "POST /app/x?q=1 HTTP/1.1");
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/app/x?q=1");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    // The client puts Host first and Content-Length last, around the caller's headers.
    // "name=value" is 10 bytes long. The two spellings of Cookie stay separate entries in the
    // order sent; comparing the whole list also fails on a merged, reordered or extra header.
    const VxTestHeaders expected = {{"Host", "127.0.0.1:" + std::to_string(s1.port())},
                                    {"$VXRA", "10.0.0.1"},
                                    {"Cookie", "a=1"},
                                    {"cookie", "b=2"},
                                    {"Content-Length", "10"}};
    EXPECT_EQ(seen.headers, expected);
    // Lookups ignore case although the stored names keep theirs: COOKIE matches both "Cookie" and
    // "cookie", hence 2.
    EXPECT_EQ(seen.headerCount("COOKIE"), 2);
    EXPECT_EQ(seen.header("$vxra"), "10.0.0.1");
    // The raw head runs from the request line up to and including the blank line, byte for byte,
    // so even a change in spacing or line ends would show here.
    EXPECT_EQ(seen.rawHead,
              "POST /app/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s1.port()) +
                      "\r\n$VXRA: 10.0.0.1\r\nCookie: a=1\r\ncookie: b=2\r\n"
                      "Content-Length: 10\r\n\r\n");
    EXPECT_EQ(seen.body, "name=value");
    EXPECT_EQ(seen.rawBody, "name=value");
    EXPECT_TRUE(seen.complete);
    EXPECT_FALSE(seen.chunked);
}

TEST_F(Backend, RecordsAChunkedBodyDecodedAndRaw)
{
    VxTestHttpClient client(s1.port());
    // The echo is framed on its own terms: the ten bytes go back in chunks of 3, 3, 3 and 1,
    // whatever chunk size the request used.
    s1.pushAnswer({.echoBody = true, .chunked = true, .chunkSize = 3});
    VxTestHttpResponse r = client.send({.method = "PUT",
                                        .target = "/c",
                                        .body = "0123456789",
                                        .chunked = true,
                                        .chunkSize = 4});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body, "0123456789");
    VxTestRequest seen = s1.requests().at(0);
    EXPECT_TRUE(seen.chunked);
    EXPECT_TRUE(seen.complete);
    EXPECT_EQ(seen.body, "0123456789");
    // Ten bytes in chunks of 4 make 4, 4 and 2, followed by the zero chunk and the blank line that
    // ends the body. rawBody keeps this framing, while body holds the ten bytes alone.
    EXPECT_EQ(seen.rawBody, "4\r\n0123\r\n4\r\n4567\r\n2\r\n89\r\n0\r\n\r\n");
}

TEST_F(Backend, ChoosesConnectionScriptThenQueueThenHandlerThenDefault)
{
    // The script for connection 1 holds a single answer. The first request uses it up, the second
    // takes the queued answer, and the third finds both empty and gets the default.
    s1.scriptConnection(1, {VxTestAnswer::ok("script")});
    s1.pushAnswer(VxTestAnswer::ok("queued"));
    VxTestHttpClient client(s1.port());
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(client.send({}).body);
    }
    // Set after the first three requests on purpose: a handler ranks above the default, so setting
    // it earlier would replace the "s1\n" that the third request has to show.
    s1.setHandler([](const VxTestRequest &request) {
        return VxTestAnswer::withStatus(404, "handled " + request.target);
    });
    VxTestHttpResponse handled = client.send({.target = "/h"});
    EXPECT_EQ(bodies, (std::vector<std::string>{"script", "queued", "s1\n"}));
    EXPECT_EQ(handled.status, 404);
    EXPECT_EQ(handled.body, "handled /h");
}

// How each scripted misbehaviour looks to a client.
TEST_F(Backend, MisbehavesAsScripted)
{
    struct Case {
        const char *name;
        VxTestAnswer answer;
        bool ok;       // the client reads a whole response
        VxTestIo io;   // how its read ended otherwise
        bool complete; // the back end read the whole request body
    };
    // 100 is no multiple of the chunk size of 64: the first chunk is whole and the cut falls 36
    // bytes into the second, so the client sees the connection end inside a chunk it was promised
    // in full.
    VxTestAnswer chunkCut = VxTestAnswer::misbehave(VxTestAction::CloseMidBody, 100);
    chunkCut.chunked = true;
    chunkCut.chunkSize = 64;
    VxTestAnswer chunkAll = VxTestAnswer::misbehave(VxTestAction::CloseMidBody, 1024);
    chunkAll.chunked = true; // every byte, but no last chunk
    // The busy row is the one whole response in the table. A plain close ends the client's read as
    // Closed, whereas a reset ends it as Error. complete is true in every row because these
    // actions spoil the answer after the request body has been read; giving up on the body itself
    // is tested separately below.
    const Case cases[] = {
            {"busy", VxTestAnswer::busy(), true, VxTestIo::Ok, true},
            {"close after body", VxTestAnswer::misbehave(VxTestAction::CloseAfterBody), false,
             VxTestIo::Closed, true},
            {"close mid headers", VxTestAnswer::misbehave(VxTestAction::CloseMidHeaders), false,
             VxTestIo::Closed, true},
            {"close at 5 of the head", VxTestAnswer::misbehave(VxTestAction::CloseMidHeaders, 5),
             false, VxTestIo::Closed, true},
            {"close mid body", VxTestAnswer::misbehave(VxTestAction::CloseMidBody), false,
             VxTestIo::Closed, true},
            {"reset mid body", VxTestAnswer::misbehave(VxTestAction::ResetMidBody), false,
             VxTestIo::Error, true},
            {"close inside a chunk", chunkCut, false, VxTestIo::Closed, true},
            {"close before the last chunk", chunkAll, false, VxTestIo::Closed, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The back end is shared by all rows. Without this reset the wait for one request would be
        // met by an earlier row, and at(0) would look at that row's request.
        s1.reset();
        s1.pushAnswer(c.answer);
        VxTestHttpClient client(s1.port());
        VxTestHttpResponse r = client.send({.method = "POST", .body = "payload"});
        EXPECT_EQ(r.ok, c.ok) << r.error;
        // For a whole response the end state of the read says nothing more, so io is compared for
        // the failing rows alone.
        if (!c.ok) {
            EXPECT_EQ(r.io, c.io) << r.error;
        }
        ASSERT_TRUE(s1.waitForRequests(1));
        EXPECT_EQ(s1.requests().at(0).complete, c.complete);
    }
}

// The head is recorded although the body is abandoned. The recorded size is checked as less than 8
// MiB and not as zero, since some body bytes may already have been read when the connection
// closes.
TEST_F(Backend, ClosesBeforeReadingALargeBody)
{
    s1.pushAnswer({.action = VxTestAction::CloseBeforeBody});
    VxTestHttpClient client(s1.port());
    VxTestHttpResponse r =
            client.send({.method = "POST", .target = "/big", .generatedBodyBytes = 8 << 20});
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(s1.waitForRequests(1));
    VxTestRequest seen = s1.requests().at(0);
    EXPECT_EQ(seen.requestLine, "POST /big HTTP/1.1");
    EXPECT_FALSE(seen.complete);
    EXPECT_LT(seen.body.size(), 8u << 20);
}

// A server that answers (413 here) without waiting for the body, as servers refuse one.
TEST_F(Backend, AnswersBeforeTheBodyAndCloses)
{
    // Runs once with the client sending its body unasked and once with it announcing the body
    // through Expect. In both cases the client has to hand back the 413 as a whole response, even
    // though its upload was not taken.
    for (bool expectContinue : {false, true}) {
        SCOPED_TRACE(expectContinue ? "Expect: 100-continue" : "no Expect");
        s1.reset();
        s1.pushAnswer({.action = VxTestAction::AnswerBeforeBody, .status = 413, .body = "big\n"});
        VxTestHttpClient client(s1.port());
        VxTestHttpRequest request{.method = "POST", .target = "/up", .generatedBodyBytes = 1 << 20};
        if (expectContinue) {
            request.headers = {{"Expect", "100-continue"}};
        }
        VxTestHttpResponse r = client.send(request);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "big\n");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(r.closed);
        ASSERT_TRUE(s1.waitForRequests(1));
        EXPECT_FALSE(s1.requests().at(0).complete);
        EXPECT_TRUE(s1.requests().at(0).body.empty());
        // The server side closes at its own pace, so the test waits for the count to reach zero
        // instead of reading it once.
        EXPECT_TRUE(s1.waitForOpenConnections(0));
    }
}

// Whether the first answer to "Expect: 100-continue" is the interim 100 or the final one.
TEST_F(Backend, SendsTheInterimContinueUnlessToldNotTo)
{
    for (bool sendContinue : {true, false}) {
        SCOPED_TRACE(sendContinue ? "100 first" : "no 100");
        s1.pushAnswer({.echoBody = true, .sendContinue = sendContinue});
        // A bare socket is used so that the test sees the very first head on the wire, be it the
        // interim or the final one.
        int fd = vxTestConnect(s1.port(), vxTestTimeoutMs());
        ASSERT_GE(fd, 0);
        // Head and body at once: a server without the 100 reads the body all the same.
        ASSERT_TRUE(vxTestSendAll(fd,
                                  "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 4\r\nConnection: close\r\n\r\nbody",
                                  vxTestTimeoutMs()));
        // The second member is a descriptor that interrupts the wait; -1 means there is none.
        VxTestReader reader{fd, -1, vxTestTimeoutMs()};
        std::string head;
        ASSERT_EQ(reader.readHead(head), VxTestIo::Ok);
        // rfind with position 0 can match at the start alone, which makes it a prefix test.
        EXPECT_EQ(head.rfind(sendContinue ? "HTTP/1.1 100 Continue\r\n" : "HTTP/1.1 200 OK\r\n", 0),
                  0u)
                << head;
        // After an interim 100 the remainder holds the final head and the body; without it, the
        // 200 head is already consumed and the body is left. Both end in "body", so the last four
        // bytes are compared. The request's "Connection: close" is what lets the read run to the
        // end of the connection.
        std::string rest;
        EXPECT_EQ(reader.readUntilClose([&](std::string_view piece) { rest.append(piece); }),
                  VxTestIo::Ok);
        EXPECT_EQ(rest.substr(rest.size() - 4), "body");
        close(fd);
    }
}

TEST_F(Backend, KeepAliveOffClosesAfterTheAnswer)
{
    s1.pushAnswer({.body = "once", .keepAlive = false});
    VxTestHttpClient client(s1.port());
    VxTestHttpResponse r = client.send({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(r.closed);
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(s1.waitForOpenConnections(0));

    // A body delimited by the close.
    s1.pushAnswer({.body = "until close", .contentLength = false});
    r = client.send({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_EQ(r.body, "until close");
    // The first answer closed its connection and the client had noticed, so the second send opened
    // another: two connects for two requests.
    EXPECT_EQ(client.connectCount(), 2);
}

TEST_F(Backend, GeneratesHugeBodiesThatArriveIntact)
{
    const uint64_t size = 32ull << 20;
    // The expected sum is computed from the generated pattern, so 32 MiB can be compared without
    // holding a second copy.
    const uint64_t sum = vxTestPatternChecksum(size);
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "content-length");
        // In the chunked round, 32 MiB in chunks of 65536 bytes makes 512 chunks. In the other
        // round the same size is announced by Content-Length.
        s1.pushAnswer({.generatedBodyBytes = size, .chunked = chunked, .chunkSize = 65536});
        VxTestHttpClient client(s1.port());
        // With keepBody off the client still counts and sums the bytes but stores none, which is
        // why body is expected to be empty.
        VxTestHttpResponse r = client.send({.keepBody = false});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.chunked, chunked);
        EXPECT_EQ(r.bodyLength, size);
        EXPECT_EQ(r.bodyChecksum, sum);
        EXPECT_TRUE(r.body.empty());
    }
    // And a 1 MB upload, kept whole by the back end.
    VxTestHttpClient client(s1.port());
    VxTestHttpResponse r = client.send({.method = "POST", .generatedBodyBytes = 1 << 20});
    ASSERT_TRUE(r.ok) << r.error;
    // The two downloads above are on record as well, so the upload is the last entry, not the
    // first.
    VxTestRequest seen = s1.requests().back();
    EXPECT_EQ(seen.body.size(), 1u << 20);
    EXPECT_EQ(vxTestChecksum(seen.body), vxTestPatternChecksum(1 << 20));
}

TEST_F(Backend, StallsUntilTheClientGivesUpAndStopEndsTheStall)
{
    // A pause inside the body: the client waits it out and gets every byte, framed either way.
    VxTestHttpClient client(s1.port());
    VxTestHttpResponse r;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "content-length");
        // The answer stops for 50 ms after the two bytes "st" and then goes on. The one client
        // serves both rounds, so the first body must also end exactly where its framing says.
        s1.pushAnswer({.body = "stalled body\n",
                       .chunked = chunked,
                       .stallWithinMs = 50,
                       .stallAfterBodyBytes = 2});
        r = client.send({});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "stalled body\n");
        EXPECT_EQ(r.chunked, chunked);
    }
    // A body that trickles in, three bytes at a time.
    s1.pushAnswer({.body = "trickled body\n", .chunkSize = 3, .trickleMs = 5});
    r = client.send({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "trickled body\n");
    EXPECT_FALSE(r.chunked);

    // The stall is ten times the normal time-out and the client's patience is cut to 100 ms, so
    // the client gives up long before the answer is due and stop() meets a stall that is still
    // running.
    s1.pushAnswer({.stallBeforeMs = 10 * vxTestTimeoutMs()});
    client.setTimeoutMs(100);
    r = client.send({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.io, VxTestIo::Timeout);
    s1.stop(); // returns although the answer is still stalled
    EXPECT_FALSE(s1.running());
    EXPECT_EQ(s1.openConnectionCount(), 0);
}

TEST_F(Backend, SendsInterimContinueAndSkipsTheBodyOfHead)
{
    s1.pushAnswer({.echoBody = true});
    VxTestHttpClient client(s1.port());
    VxTestHttpResponse r = client.send(
            {.method = "POST", .headers = {{"Expect", "100-continue"}}, .body = "continued"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "continued");

    r = client.send({.method = "HEAD"});
    ASSERT_TRUE(r.ok) << r.error;
    // HEAD announces the length that a GET would have, 3 for "s1\n", and sends no body. The client
    // must not wait for those three bytes.
    EXPECT_EQ(r.header("Content-Length"), "3");
    EXPECT_TRUE(r.body.empty());
    // Had the back end sent a body after HEAD, its bytes would be read here as the start of the
    // next response. X-Connection is 3 because POST, HEAD and this GET shared one connection.
    r = client.send({}); // the connection is still in step
    EXPECT_EQ(r.body, "s1\n");
    EXPECT_EQ(r.header("X-Connection"), "3");
}

TEST_F(Backend, ExpectedRequestCountIsExact)
{
    // The expectation is an exact number, not a minimum: the check fails with one request too many
    // (3 against 2) and with one too few (3 against 4).
    s1.expectRequests(2);
    VxTestHttpClient client(s1.port());
    client.send({});
    client.send({});
    EXPECT_TRUE(s1.checkRequests());
    client.send({});
    ::testing::AssertionResult oneMore = s1.checkRequests();
    EXPECT_FALSE(oneMore);
    EXPECT_NE(std::string(oneMore.message()).find("expected 2 requests, received 3"),
              std::string::npos)
            << oneMore.message();
    s1.expectRequests(4);
    EXPECT_FALSE(s1.checkRequests()); // one short
    // Leaves the expectation equal to the three requests actually received.
    s1.expectRequests(3);
}

TEST_F(Backend, RawConnectionWritesAnyBytes)
{
    // The callback conducts the whole exchange on the socket. It passes stopFd to every read and
    // write so that stopping the back end can end a wait, and it returns as soon as one of them
    // fails.
    s1.setRawConnection([](int fd, int connection, int stopFd) {
        VxTestReader reader{fd, stopFd, vxTestTimeoutMs()};
        std::string head;
        if (reader.readHead(head) != VxTestIo::Ok) {
            return;
        }
        std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Raw: " + std::to_string(connection) +
                "\r\n\r\nbytes";
        for (char c : answer) { // one byte per write
            if (!vxTestSendAll(fd, std::string_view(&c, 1), vxTestTimeoutMs(), stopFd)) {
                return;
            }
        }
    });
    VxTestHttpClient client(s1.port());
    VxTestHttpResponse r = client.send({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.header("X-Raw"), "1");
    EXPECT_EQ(r.body, "bytes");
    EXPECT_EQ(s1.requestCount(), 0); // raw connections record nothing

    // Clearing the callback brings back normal handling. The second client gets a connection of
    // its own, opened after the change.
    s1.setRawConnection(nullptr);
    // Unlike a raw connection, a Raw action comes after the request has been parsed and recorded:
    // the callback supplies just the bytes of the answer. This request is entry 0 because the raw
    // connection above left no record.
    s1.pushAnswer({.action = VxTestAction::Raw, .raw = [](int fd, const VxTestRequest &) {
                       return vxTestSendAll(fd, "HTTP/1.1 2x0 Odd\r\n\r\n", vxTestTimeoutMs());
                   }});
    VxTestHttpClient other(s1.port());
    r = other.send({.target = "/raw"});
    EXPECT_FALSE(r.ok);
    // "2x0" is no status number, so the client reports malformed input rather than a closed
    // connection.
    EXPECT_EQ(r.io, VxTestIo::BadInput);
    EXPECT_EQ(s1.requests().at(0).target, "/raw");
}

TEST_F(Backend, IdleConnectionsCloseOnRequestAndRestartKeepsThePort)
{
    VxTestHttpClient client(s1.port());
    ASSERT_TRUE(client.send({}).ok);
    s1.closeIdleConnections();
    ASSERT_TRUE(s1.waitForOpenConnections(0));
    // The client still believes it is connected and sends on the old connection. It reports the
    // failure and does not retry on a new one; the unchanged request count confirms that nothing
    // arrived.
    VxTestHttpResponse stale = client.send({});
    EXPECT_FALSE(stale.ok); // the kept-alive connection is gone
    EXPECT_EQ(s1.requestCount(), 1);

    // Saved because the checks below contact this port while the back end is down and compare it
    // after the restart.
    const uint16_t port = s1.port();
    s1.stop();
    VxTestHttpResponse refused = vxTestHttpGet(port, "/");
    EXPECT_FALSE(refused.ok);
    ASSERT_TRUE(s1.restart());
    EXPECT_EQ(s1.port(), port);
    VxTestHttpResponse back = vxTestHttpGet(port, "/");
    ASSERT_TRUE(back.ok) << back.error;
    // The number is 2 because the first client had connection 1, its stale send opened none, and
    // the attempt made during the stop was refused.
    EXPECT_EQ(back.header("X-Connection-Id"), "2"); // numbering goes on over the restart
}

TEST_F(Backend, StopClosesOpenConnections)
{
    VxTestHttpClient client(s1.port());
    ASSERT_TRUE(client.send({}).ok);
    // A keep-alive limit of one minute, so that an idle time-out is not what ends the connection.
    s1.setKeepAliveTimeoutMs(60 * 1000);
    s1.stop();
    EXPECT_EQ(s1.openConnectionCount(), 0);
    // Reads from the client's own socket, because an open count of 0 is the back end's view alone;
    // Closed shows that the end of the stream reached the other side.
    VxTestReader reader{client.fd(), -1, vxTestTimeoutMs()};
    EXPECT_EQ(reader.fill(), VxTestIo::Closed); // the server side closed it
}

} // namespace
