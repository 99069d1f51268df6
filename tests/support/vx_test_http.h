// A small blocking HTTP/1.1 client for tests, on 127.0.0.1: one request at a time on one
// connection, kept alive when both sides agree. Every wait is bounded by the client's
// time-out (vxTestTimeoutMs() unless set); failures come back in the response, never thrown.
//
//     VxTestHttpClient client(apache.port());
//     VxTestHttpResponse r = client.send({.method = "POST", .target = "/app", .body = "a=1"});
//     ASSERT_TRUE(r.ok) << r.error;
//     EXPECT_EQ(r.status, 200);
//     EXPECT_EQ(r.header("X-Backend"), "s1");
#ifndef VX_TEST_HTTP_H
#define VX_TEST_HTTP_H

#include <cstdint>
#include <string>
#include <string_view>

#include "vx_test_util.h"

struct VxTestHttpRequest {
    std::string method = "GET";
    std::string target = "/";
    VxTestHeaders headers{};         // sent in order; Host is added unless present
    std::string body{};              // unless `generatedBodyBytes`
    uint64_t generatedBodyBytes = 0; // > 0: that many vxTestPattern bytes, made on the fly
    bool chunked = false;            // Transfer-Encoding: chunked in pieces of `chunkSize`
    size_t chunkSize = 4096;
    bool contentLength = true; // Content-Length when not chunked and a body or a POST/PUT
    bool keepAlive = true;     // false: "Connection: close", closed after the answer
    bool keepBody = true;      // false: only the length and checksum of the body are kept
    std::string version = "HTTP/1.1";
};

struct VxTestHttpResponse {
    bool ok = false;            // a whole response was read
    std::string error;          // why not
    VxTestIo io = VxTestIo::Ok; // how reading ended
    int status = 0;
    std::string statusLine;
    std::string version;
    std::string reason;
    VxTestHeaders headers; // of the final response; interim 1xx answers are skipped
    std::string rawHead;
    std::string body; // de-chunked; empty when the request said keepBody = false
    uint64_t bodyLength = 0;
    uint64_t bodyChecksum = VX_TEST_CHECKSUM_INIT; // vxTestChecksum of the body
    bool chunked = false;
    VxTestHeaders trailers;
    bool closed = false; // the connection is closed after this response

    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    int headerCount(std::string_view name) const;
};

class VxTestHttpClient
{
  public:
    explicit VxTestHttpClient(uint16_t port);
    ~VxTestHttpClient();
    VxTestHttpClient(const VxTestHttpClient &) = delete;
    VxTestHttpClient &operator=(const VxTestHttpClient &) = delete;

    // Sends `request` on the open connection (connecting first when there is none) and
    // reads the response.
    VxTestHttpResponse send(const VxTestHttpRequest &request);
    // Lower level, for requests that misbehave: connect, bytes as they stand, one response.
    bool connect();
    bool sendRaw(std::string_view bytes);
    VxTestHttpResponse readResponse(std::string_view method = "GET", bool keepBody = true);
    void close();
    void reset(); // close with a reset (SO_LINGER 0)
    bool connected() const;
    int fd() const;
    int connectCount() const; // connections opened so far
    void setTimeoutMs(int ms);

  private:
    uint16_t port_;
    int fd_ = -1;
    int connects_ = 0;
    int timeoutMs_;
    VxTestReader reader_;
};

// One request on a connection of its own.
VxTestHttpResponse vxTestHttpGet(uint16_t port, std::string_view target);

#endif
