// A fake web server behind the callback table, so that the core's request path runs in unit
// tests without Apache. One VxFakeExchange is one browser request: the test describes it, the
// exchange fills a RequestInfo for it, and the callbacks record everything the browser side
// received.
//
//     VxFakeCallbacksScope callbacks;                       // vxCallbacks = the fake table
//     VxFakeExchange browser({.method = "POST", .uri = "/app/form", .body = "a=1"});
//     int rc = varnexHandleRequest(browser.info());         // the core, as the adapter calls it
//     EXPECT_EQ(browser.reply().status, 200);
//     EXPECT_EQ(browser.reply().body, "s1\n");
//     EXPECT_TRUE(browser.clean());                         // no misuse of the callbacks
//
// The callbacks behave as the Apache adapter's do: getHeaders copies the browser's headers in
// order and drops names beginning with '$' when asked to; getExtendedInfo fills the
// ExtRequestInfo with copies in the RequestInfo's pool (TLS facts only for a secure request,
// then the test's own adjustments); readBody hands the body over piece by piece (0 with 0
// bytes at its clean end); writeHeaders takes the status, reason and every header; writeBody
// writes and flushes one piece; writeBodyHeld writes one without flushing it, and flushBody
// flushes what is held; setStatus reports progress. Browser failures are scripted in
// the request (a browser that goes away while sending its body or while receiving the answer,
// a refused body, a failing header write).
//
// Each exchange belongs to one request thread; read its records once the core has returned.
// Exchanges of many threads share the one table. Callbacks with a RequestInfo that is not an
// exchange's are counted in vxFakeServerStrayCalls() and fail with 7.
#ifndef VX_FAKE_SERVER_H
#define VX_FAKE_SERVER_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vx_request_info.h"
#include "vx_test_util.h"

// The browser's request, and how the browser and the web server behave while it runs.
// Aggregate: VxFakeRequest{.method = "PUT", .uri = "/a", .body = "x"}.
struct VxFakeRequest {
    std::string method = "GET";
    std::string host = "localhost";          // the Host information without its port (RequestInfo)
    int port = 80;                           // the listening port the request arrived on
    int hostHeaderPort = -1;                 // the port the Host information names; -1: `port`
    std::string uri = "/";                   // decoded path
    std::optional<std::string> encodedUri{}; // as forwarded; none: `uri` (set by the adapter)
    std::optional<std::string> queryString{};
    time_t requestTime = 0; // 0: the time the exchange is made

    // Headers in the order the browser sent them. Unless present already (any case), "Host"
    // ("host" or "host:hostHeaderPort" when that port is not 80) goes first and, for a body,
    // "Transfer-Encoding: chunked" or "Content-Length" last. `addHost` / `addFraming` false:
    // exactly `headers`.
    VxTestHeaders headers{};
    bool addHost = true;
    bool addFraming = true;

    // The body: `body`, or `generatedBodyBytes` vxTestPattern bytes made on the fly.
    std::string body{};
    uint64_t generatedBodyBytes = 0;
    bool chunked = false; // the browser sent it chunked (readBody still hands over plain data)
    int readPiece = 0;    // at most this many bytes per readBody call; 0: as many as asked
    // The browser stops sending after this many body bytes: the next readBody returns
    // `readFailResult` (7 a broken connection, 400..499 the web server's refusal). -1: never.
    int64_t readFailAt = -1;
    int readFailResult = 7;
    // What readBody returns once the whole body was handed over: 0 (with 0 bytes), or 7 as
    // Apache's client-block reading does when asked past the end.
    int readEndResult = 0;

    // The connection's facts for getExtendedInfo (none: absent).
    std::optional<std::string> remoteAddr = "127.0.0.1";
    std::optional<std::string> remoteHost{};
    std::optional<std::string> remoteUser{};
    std::optional<std::string> authType{};
    std::optional<std::string> protocol = "HTTP/1.1";
    bool secure = false; // scheme "https", is-secure "true", and the TLS facts below
    std::optional<std::string> cipherSuite{};
    std::optional<std::string> clientCert{};
    std::optional<std::string> sslSessionId{};
    // Runs last in getExtendedInfo, on the facts it filled: a web server that leaves some
    // out or words them its own way (literals are fine, they outlive the request).
    std::function<void(ExtRequestInfo &)> adjustFacts{};

    // Overrides from the request environment, copied into the RequestInfo.
    std::optional<int64_t> serverIOTimeout{};
    std::optional<int32_t> serverIOTimeoutRetry{};
    bool shortenHandshake = false;

    // The browser's side of the answer.
    int getHeadersResult = 0;   // non-zero: getHeaders copies nothing and returns it
    int writeHeadersResult = 0; // non-zero: writeHeaders records the call and returns it
    // The browser goes away after receiving this many body bytes: the writeBody that would
    // pass it delivers what fits and returns `writeFailResult`, as do later ones. -1: never.
    int64_t writeFailAt = -1;
    int writeFailResult = 7;
    bool keepBody = true; // false: only the length and checksum of the answer's body are kept
};

// What the browser side received, and how the callbacks were used.
struct VxFakeReply {
    // getHeaders / getExtendedInfo
    int getHeadersCalls = 0;
    int removeSpecialHeaders = -1; // the argument of the last getHeaders call
    int extendedInfoCalls = 0;
    // readBody
    int readCalls = 0;
    uint64_t bodyBytesRead = 0; // handed to the core
    int largestReadAsked = 0;
    bool readEnded = false;  // the clean end was reported
    bool readFailed = false; // a scripted failure was returned
    // writeHeaders
    int writeHeadersCalls = 0;
    int status = 0;
    std::string reason;
    std::string protocol;
    VxTestHeaders headers; // as the core handed them, in order, Transfer-Encoding included
    // writeBody
    std::string body; // what reached the browser (unless keepBody is false)
    uint64_t bodyLength = 0;
    uint64_t bodyChecksum = VX_TEST_CHECKSUM_INIT; // vxTestChecksum of the body
    std::vector<int> pieces;                       // length of every non-empty writeBody
    int emptyWrites = 0;
    int flushes = 0;        // writeBody flushes each piece it delivers; flushBody counts one
    int heldPieces = 0;     // pieces delivered by writeBodyHeld, left for a flush
    bool unflushed = false; // a held piece that no flushBody followed (yet)
    bool writeFailed = false;
    int writesAfterFailure = 0;
    // setStatus: the status and the transport text of the RequestInfo at the call.
    std::vector<std::pair<int, std::string>> statuses;
    // Misuse of the callbacks seen (also counted as failures by clean()).
    std::vector<std::string> violations;

    std::string header(std::string_view name) const; // first value, or empty
    bool hasHeader(std::string_view name) const;
    int headerCount(std::string_view name) const;
};

class VxFakeExchange
{
  public:
    explicit VxFakeExchange(VxFakeRequest request = {});
    ~VxFakeExchange(); // destroys the RequestInfo's pool unless the core already did
    VxFakeExchange(const VxFakeExchange &) = delete;
    VxFakeExchange &operator=(const VxFakeExchange &) = delete;

    // Zero-filled and initialised as the adapter makes it, with a pool of its own; the
    // callback argument is this exchange. Its texts live as long as the exchange.
    RequestInfo *info();
    const VxFakeRequest &request() const;
    const VxFakeReply &reply() const;
    // The browser's headers as getHeaders hands them over (Host and framing added).
    const VxTestHeaders &browserHeaders() const;
    uint64_t requestBodyLength() const;
    // Success when the callbacks were used as the contract says: no violation recorded.
    ::testing::AssertionResult clean() const;

    // The callbacks' side; public for the table's functions only.
    int getHeaders(HtRequest *request, int removeSpecialHeaders);
    int getExtendedInfo();
    int readBody(char *buffer, int size, int *bytesRead);
    int writeHeaders(HtResponse *response);
    int writeBody(const char *buffer, int length, bool flush = true);
    int flushBody();
    int setStatus(int status);

  private:
    static constexpr uint64_t MAGIC = 0x5678666b65786368ULL;
    uint64_t magic_ = MAGIC;
    VxFakeRequest request_;
    VxFakeReply reply_;
    VxTestHeaders browserHeaders_;
    uint64_t bodyLength_ = 0;
    std::string hostname_, encodedUri_;
    RequestInfo info_{};

    friend VxFakeExchange *vxFakeServerExchangeOf(RequestInfo *info);
};

// The exchange behind a RequestInfo made by VxFakeExchange, or none.
VxFakeExchange *vxFakeServerExchangeOf(RequestInfo *info);

// The table: every slot filled, each forwarding to the exchange of the RequestInfo.
VxCallbacks *vxFakeServerCallbacks();
// Callbacks made with a RequestInfo that is none or not an exchange's, since the start.
int vxFakeServerStrayCalls();

// Installs a table as vxCallbacks for its lifetime (the fake table unless given another,
// such as a copy with some slots emptied) and restores the previous one.
class VxFakeCallbacksScope
{
  public:
    explicit VxFakeCallbacksScope(VxCallbacks *table = vxFakeServerCallbacks());
    ~VxFakeCallbacksScope();
    VxFakeCallbacksScope(const VxFakeCallbacksScope &) = delete;
    VxFakeCallbacksScope &operator=(const VxFakeCallbacksScope &) = delete;

  private:
    VxCallbacks *previous_;
};

#endif
