// Scriptable application servers for tests: threads of the test process on 127.0.0.1, each
// answering with its name and connection facts and recording every request it received.
//
//     VxTestBackend s1("s1");
//     ASSERT_TRUE(s1.start());                              // 127.0.0.1, port picked now
//     s1.pushAnswer(VxTestAnswer::busy());                  // the next request gets 503
//     s1.pushAnswer({.status = 200, .body = "hello"});      // the one after that, 200
//     s1.expectRequests(2);
//     ... drive the code under test against s1.port() ...
//     EXPECT_TRUE(s1.checkRequests());                      // 1 or 3 requests fail here
//     EXPECT_EQ(s1.requests()[1].body, postedBody);         // what the retry carried
//
// Choice of the answer for a request, first match wins: the script of its connection
// (scriptConnection), then the shared queue (pushAnswer), then the page set for its target
// (setPage), then the handler (setHandler), then the default answer (setDefaultAnswer;
// initially 200 with the body "<name>\n").
//
// An application server of pages, counted per path:
//
//     s1.setPage("/app/page", {.headers = {{"Surrogate-Control", "content=\"ESI/1.0\""}},
//                               .body = "A<esi:include src=\"/app/f\"/>B"});
//     s1.setPage("/app/f", VxTestAnswer::ok("x"));
//     ... EXPECT_EQ(s1.requestCountFor("/app/f"), 1);
// Every answer carries "X-Backend: <name>", "X-Connection: <requests so far on this
// connection, this one included>" and "X-Connection-Id: <connection number>" unless
// `identity` is false. Every wait is bounded by vxTestTimeoutMs(); stop() joins every thread.
#ifndef VX_TEST_BACKEND_H
#define VX_TEST_BACKEND_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_util.h"

struct VxTestRequest;

// What the back end does with one request.
enum class VxTestAction {
    Answer,           // read the whole request, send the answer
    CloseBeforeBody,  // read the head only, then close (unread body bytes make it a reset)
    AnswerBeforeBody, // read the head only, send the answer (no 100 Continue), then close,
                      // reading what the client still sends so that it gets the answer
    CloseAfterBody,   // read the whole request, close without a byte of answer
    CloseMidHeaders,  // send the first `cutAt` bytes of the answer's head, then close
    CloseMidBody,     // send the head and `cutAt` body bytes, then close (FIN)
    ResetMidBody,     // send the head and `cutAt` body bytes, then reset (SO_LINGER 0)
    Raw,              // read the whole request, then hand the socket to `raw`
};

// One scripted answer. Aggregate: VxTestAnswer{.status = 404, .body = "gone"}.
struct VxTestAnswer {
    VxTestAction action = VxTestAction::Answer;
    int status = 200;
    std::string reason{};            // empty: the usual phrase of `status`
    VxTestHeaders headers{};         // sent in this order, after the identity headers
    std::string body{};              // unless `generatedBodyBytes` or `echoBody`
    uint64_t generatedBodyBytes = 0; // > 0: that many vxTestPattern bytes, made on the fly
    bool echoBody = false;           // the body is the request's body
    bool chunked = false;            // Transfer-Encoding: chunked, in pieces of `chunkSize`
    size_t chunkSize = 4096;
    bool contentLength = true; // false (and not chunked): the body ends at the close
    bool keepAlive = true;     // false: "Connection: close", closed after the answer
    bool identity = true;      // the X-Backend / X-Connection / X-Connection-Id headers
    int stallBeforeMs = 0;     // pause after reading the request, before the first byte
    int stallWithinMs = 0;     // pause after the head and `stallAfterBodyBytes` body bytes
    uint64_t stallAfterBodyBytes = 0;
    int64_t cutAt = -1; // for the Close*/Reset* actions; -1: half of the head/body
    // Raw: called with the socket after the request was read and recorded. Return true to
    // read the next request on the connection, false to close it. Never close `fd`.
    std::function<bool(int fd, const VxTestRequest &request)> raw{};
    // Answer "Expect: 100-continue" with an interim 100 before reading the body. False: read
    // the body without one, as servers that ignore Expect do.
    bool sendContinue = true;
    // > 0: the body trickles in, in pieces of `chunkSize` (also when not chunked) with this
    // pause before each piece after the first.
    int trickleMs = 0;

    static VxTestAnswer ok(std::string body);
    static VxTestAnswer withStatus(int status, std::string body = {});
    static VxTestAnswer busy(); // 503
    static VxTestAnswer misbehave(VxTestAction action, int64_t cutAt = -1);
};

// One request as the back end received it.
struct VxTestRequest {
    std::string backend;  // the back end's name
    int index = 0;        // 1-based among all requests of this back end
    int connection = 0;   // 1-based connection number (accept order, kept over restarts)
    int onConnection = 0; // 1-based request number on its connection
    std::string requestLine;
    std::string method, target, version;
    VxTestHeaders headers;  // in order, as received
    std::string rawHead;    // every byte of the head, request line to the blank line
    std::string body;       // the body, de-chunked when chunked
    std::string rawBody;    // the body's bytes as they came, chunk framing included
    VxTestHeaders trailers; // of a chunked body
    bool chunked = false;
    bool complete = false; // the whole body was read (false after CloseBeforeBody or a
                           // peer that stopped early)

    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    int headerCount(std::string_view name) const;
};

// Called with the socket of every new connection before any byte is read (raw mode). The
// back end closes `fd` when the function returns; make that a reset with
// vxTestSetLingerZero(fd). Reads and writes should use vxTestTimeoutMs() and `stopFd`.
using VxTestRawConnection = std::function<void(int fd, int connection, int stopFd)>;

// Decides the answer from the request's head (its body is not read yet).
using VxTestHandler = std::function<VxTestAnswer(const VxTestRequest &request)>;

class VxTestBackend
{
  public:
    explicit VxTestBackend(std::string name = "s1");
    ~VxTestBackend(); // stop(), and the expectation check when not done
    VxTestBackend(const VxTestBackend &) = delete;
    VxTestBackend &operator=(const VxTestBackend &) = delete;

    // Listens on 127.0.0.1:`port` (0: a free port, kept for restarts) and starts accepting.
    ::testing::AssertionResult start(uint16_t port = 0);
    // Stops accepting, closes every connection (a killed server), joins every thread.
    void stop();
    // stop(), then start() on the same port.
    ::testing::AssertionResult restart();
    bool running() const;
    uint16_t port() const;
    const std::string &name() const;

    void setDefaultAnswer(VxTestAnswer answer);
    void pushAnswer(VxTestAnswer answer);
    // Answers for the requests of connection `connection` (1-based), in order.
    void scriptConnection(int connection, std::vector<VxTestAnswer> answers);
    void setHandler(VxTestHandler handler);
    // The answer for every request whose target (path and query, as received) is `target`.
    void setPage(std::string target, VxTestAnswer answer);
    // Raw mode for every connection accepted from now on (none: back to HTTP).
    void setRawConnection(VxTestRawConnection raw);
    // Idle kept-alive connections are closed after this long (default vxTestTimeoutMs()).
    void setKeepAliveTimeoutMs(int ms);
    // Closes every connection open now once it waits for its next request, as a keep-alive
    // time-out would; connections busy with a request finish it first.
    void closeIdleConnections();

    int connectionCount() const;     // accepted since creation or reset()
    int openConnectionCount() const; // open now
    int requestCount() const;        // requests recorded (each once fully read or given up)
    int requestCountFor(std::string_view target) const; // those whose target is `target`
    std::vector<VxTestRequest> requests() const;
    std::vector<VxTestRequest> requestsOnConnection(int connection) const;
    // True once `n` requests are recorded, false after the time-out.
    bool waitForRequests(int n) const;
    // True once at most `n` connections are open, false after the time-out.
    bool waitForOpenConnections(int n) const;
    // Forgets the records and counters (scripts stay).
    void reset();

    // The back end must receive exactly `n` requests; checkRequests() says whether it did.
    // Left unchecked, the destructor reports a mismatch as a test failure.
    void expectRequests(int n);
    ::testing::AssertionResult checkRequests();

    struct State; // shared with the back end's threads

  private:
    std::shared_ptr<State> state_;
};

#endif
