// The module inside a real apache2 against back ends that answer at the edges of HTTP/1.1
// framing: answers without a body, HTTP/1.0 answers and heads with more fields than the
// module keeps. Each back end reports its connection numbers, so reuse is seen from outside.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

namespace
{

// An answer of the test's own bytes; the connection then waits for the next request.
VxTestAnswer rawAnswer(std::string bytes)
{
    VxTestAnswer a;
    a.action = VxTestAction::Raw;
    a.raw = [bytes](int fd, const VxTestRequest &) {
        return vxTestSendAll(fd, bytes, vxTestTimeoutMs());
    };
    return a;
}

// A HEAD answer used to be taken for a response whose body was never read, so every HEAD
// cost a new connection to the application server.
TEST(ModuleHardeningTest, AnswersWithoutABodyKeepTheirConnection)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    site.apache.setOneProcess(); // one keep-alive queue for every request
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    struct Case {
        const char *what;
        const char *method;
        VxTestAnswer answer;
        int status;
        std::string length; // the Content-Length the browser gets, empty for none
    };
    std::vector<Case> cases = {
            {"HEAD with a length", "HEAD", VxTestAnswer::ok(std::string(1000, 'x')), 200, "1000"},
            {"HEAD, chunked", "HEAD", {.body = "abc", .chunked = true}, 200, ""},
            {"HEAD, another status", "HEAD", VxTestAnswer::withStatus(404, "gone"), 404, "4"},
            {"204 with both framing headers", "GET",
             rawAnswer("HTTP/1.1 204 No Content\r\nX-Backend: s1\r\nContent-Length: 5\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"),
             204, ""},
            {"304 with a length", "GET", VxTestAnswer::withStatus(304, "12345"), 304, ""},
            {"GET after them", "GET", VxTestAnswer::ok("body\n"), 200, "5"},
    };
    VxTestHttpClient client(site.apache.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s1.pushAnswer(c.answer);
        VxTestHttpResponse r = client.send({.method = c.method, .target = "/app/nobody"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("X-Backend"), "s1");
        EXPECT_EQ(r.header("Content-Length"), c.length);
        EXPECT_EQ(r.body, std::string(c.status == 200 && c.length == "5" ? "body\n" : ""));
    }
    EXPECT_EQ(client.connectCount(), 1);
    ASSERT_EQ(s1.requestCount(), static_cast<int>(cases.size()));
    for (const VxTestRequest &q : s1.requests()) {
        EXPECT_EQ(q.connection, 1) << q.requestLine;
    }
    EXPECT_EQ(s1.connectionCount(), 1);
    EXPECT_TRUE(site.stopClean());
}

// HTTP/1.0 connections used to be reused whatever the answer said, so a server that closes
// after each HTTP/1.0 answer failed the next request on the connection.
TEST(ModuleHardeningTest, AnHttp10AnswerKeepsItsConnectionOnlyWithKeepAliveAndALength)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    site.apache.setOneProcess();
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    struct Case {
        const char *what;
        std::string head;
        std::string body;
        bool kept; // the next request comes on the same connection
    } cases[] = {
            {"no keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", "abc", false},
            {"keep-alive and a length",
             "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
             "Content-Length: 3\r\n",
             "abc", true},
            {"keep-alive, chunked",
             "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
             "Transfer-Encoding: chunked\r\n",
             "3\r\nabc\r\n0\r\n\r\n", false},
            {"HTTP/1.1 for comparison", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "abc", true},
    };
    VxTestHttpClient client(site.apache.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s1.reset();
        s1.closeIdleConnections(); // each case starts on a connection of its own
        ASSERT_TRUE(s1.waitForOpenConnections(0));
        s1.pushAnswer(rawAnswer(c.head + "X-Backend: s1\r\n\r\n" + c.body));
        s1.pushAnswer(VxTestAnswer::ok("next\n"));
        VxTestHttpResponse first = client.send({.target = "/app/ten"});
        ASSERT_TRUE(first.ok) << first.error;
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.body, "abc");
        VxTestHttpResponse next = client.send({.target = "/app/next"});
        ASSERT_TRUE(next.ok) << next.error;
        EXPECT_EQ(next.body, "next\n");
        ASSERT_EQ(s1.requestCount(), 2);
        EXPECT_EQ(s1.connectionCount(), c.kept ? 1 : 2);
        EXPECT_EQ(next.header("X-Connection"), c.kept ? "2" : "1");
    }
    EXPECT_TRUE(site.stopClean());
}

// A status line of another version, or a chunk-size line another parser could read another
// way, used to be relayed as if it were sound.
TEST(ModuleHardeningTest, AMalformedVersionOrChunkLineIsNeverRelayed)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    s1.pushAnswer(rawAnswer("HTTP/2.0 200 OK\r\nX-Backend: s1\r\nContent-Length: 2\r\n\r\nhi"));
    VxTestHttpResponse version = vxTestHttpGet(site.apache.port(), "/app/version");
    ASSERT_TRUE(version.ok) << version.error;
    EXPECT_EQ(version.status, 500);
    EXPECT_FALSE(version.hasHeader("X-Backend"));

    s1.pushAnswer(rawAnswer("HTTP/1.1 200 OK\r\nX-Backend: s1\r\nTransfer-Encoding: chunked\r\n"
                            "\r\n2;a=\"open\r\nhi\r\n0\r\n\r\n"));
    VxTestHttpResponse chunk = vxTestHttpGet(site.apache.port(), "/app/chunk");
    // Refused before a byte went out: Apache answers 502 itself; later, the reply breaks off.
    if (chunk.ok) {
        EXPECT_EQ(chunk.status, 502);
    }
    EXPECT_FALSE(chunk.hasHeader("X-Backend"));
    EXPECT_NE(chunk.body, "hi");
    EXPECT_EQ(s1.requestCount(), 2);
    EXPECT_TRUE(site.stopClean(
            {"Not an HTTP/1 version in the status line: HTTP/2.0",
             "Failed to read from a new stream", "Failed to execute the transaction to 's1'",
             "Failed to find an app server to handle this request", "Failed to handle request rc=2",
             "Failed to scan the chunk length line"}));
}

// Fields past the 300th used to be dropped without a word: the browser got 200 with 299 of
// 500 cookies, and a Content-Length among the dropped ones was lost.
TEST(ModuleHardeningTest, AHeadWithMoreFieldsThanHTTPMaxHeadersIsRefusedWhole)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestHeaders cookies;
    for (int i = 0; i < 500; ++i) {
        cookies.emplace_back("Set-Cookie", "c" + std::to_string(i) + "=v");
    }
    s1.setDefaultAnswer({.headers = cookies, .body = "cookies\n"});

    // The default of 300: refused, none of it relayed.
    {
        VxTestSite site;
        ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/cookies");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 500);
        EXPECT_FALSE(r.hasHeader("Set-Cookie"));
        EXPECT_FALSE(r.hasHeader("X-Backend"));
        EXPECT_NE(r.body, "cookies\n");
        EXPECT_TRUE(site.waitForPluginLog("lib_htresponse: htresponseRead: The response has more "
                                          "header fields than HTTPMaxHeaders (300); it is "
                                          "refused"));
        // The lines of any unreadable answer from the only server.
        EXPECT_TRUE(site.stopClean({"HTTPMaxHeaders (300)", "Failed to read from a new stream",
                                    "Failed to execute the transaction to 's1'",
                                    "Failed to find an app server to handle this request",
                                    "Failed to handle request rc=2"}));
    }
    // Raised above the count: the whole head is relayed.
    {
        VxTestSite site;
        VxTestXml xml = vxTestOneCluster({&s1});
        xml.configAttributes += " HTTPMaxHeaders=\"600\"";
        ASSERT_TRUE(site.start(xml));
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/cookies");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headerCount("Set-Cookie"), 500);
        EXPECT_EQ(r.body, "cookies\n");
        EXPECT_TRUE(site.stopClean());
    }
}

} // namespace
