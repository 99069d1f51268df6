// The module inside a real apache2 where a request with a body, or a proxy in front, meets the
// rules that keep it safe: PostBufferSize 0 never sends a body twice, private headers pass
// only from a trusted proxy, a final answer to the request head reaches the browser, and a
// slow upload holds no connection to an application server.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

namespace
{

// `xml` with a TrustedProxyGroup listing 127.0.0.1, where the tests' browser connects from.
std::string withLoopbackProxy(const VxTestXml &xml, const VxTestSite &site)
{
    std::string text = vxTestPluginXml(xml, site.logPath());
    const std::string anchor = "  <VirtualHostGroup";
    text.insert(text.find(anchor), "  <TrustedProxyGroup>\n    <TrustedProxy Name=\"127.0.0.1\"/>\n"
                                   "  </TrustedProxyGroup>\n");
    return text;
}

// A server that closes without a byte of answer once it has read the whole POST: the
// application received it, and only the plug-in could make it receive it again.
TEST(ModuleRequestHardeningTest, PostBufferSizeZeroNeverSendsAPostTwice)
{
    VxTestBackend s1("s1"), s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    for (VxTestBackend *b : {&s1, &s2}) {
        b->setHandler([](const VxTestRequest &q) {
            return q.method == "POST" ? VxTestAnswer::misbehave(VxTestAction::CloseAfterBody)
                                      : VxTestAnswer{};
        });
    }
    VxTestSite site;
    site.apache.setOneProcess();
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1, &s2}, "PostBufferSize=\"0\"")));

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse r =
            client.send({.method = "POST", .target = "/app/order", .body = "item=1&qty=2"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 500);
    ASSERT_TRUE(vxTestEventually([&] { return s1.requestCount() + s2.requestCount() >= 1; }));
    // A GET afterwards goes to a server as usual: by then a resend would have been recorded.
    VxTestHttpResponse after = vxTestHttpGet(site.apache.port(), "/app/after");
    ASSERT_TRUE(after.ok) << after.error;
    int posts = 0;
    for (const VxTestBackend *b : {&s1, &s2}) {
        for (const VxTestRequest &q : b->requests()) {
            posts += q.method == "POST" ? 1 : 0;
        }
    }
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(site.stopClean({"Failed to read from a new stream",
                                "Failed to find an app server to handle this request",
                                "varnexHandleRequest: Failed to handle request rc=11"}));
}

// A TLS-terminating proxy in front passes the client's certificate and cipher in "$" headers.
TEST(ModuleRequestHardeningTest, PrivateHeadersPassFromATrustedProxyOnly)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    const VxTestHeaders fromProxy = {{"$VXCC", "MIIBproxycert"},
                                     {"$VXCS", "ECDHE-RSA-AES128-GCM-SHA256"},
                                     {"$VXRA", "203.0.113.7"}};
    const struct {
        const char *what;
        const char *trustedProxyEnable;
        bool passed;
    } cases[] = {
            {"with the trusted-proxy check", "true", true},
            {"without it", "false", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s1.reset();
        VxTestSite site;
        VxTestXml xml = vxTestOneCluster({&s1}, "RemoveSpecialHeaders=\"false\"");
        xml.configAttributes += std::string(" TrustedProxyEnable=\"") + c.trustedProxyEnable + "\"";
        ASSERT_TRUE(site.writeConfig(withLoopbackProxy(xml, site)));
        ASSERT_TRUE(site.start());
        VxTestHttpResponse r = VxTestHttpClient(site.apache.port())
                                       .send({.target = "/app/who", .headers = fromProxy});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        ASSERT_TRUE(s1.waitForRequests(1));
        const VxTestRequest q = s1.requests().at(0);
        EXPECT_EQ(q.header("$VXCC"), c.passed ? "MIIBproxycert" : "");
        EXPECT_EQ(q.header("$VXCS"), c.passed ? "ECDHE-RSA-AES128-GCM-SHA256" : "");
        EXPECT_EQ(q.headerCount("$VXRA"), 1);
        EXPECT_EQ(q.header("$VXRA"), c.passed ? "203.0.113.7" : "127.0.0.1");
        EXPECT_EQ(q.header("$VXIS"), "false"); // the module's own, as always
        const std::string warning = "RemoveSpecialHeaders is false for cluster1 but "
                                    "TrustedProxyEnable is false";
        EXPECT_EQ(site.pluginLog().find(warning) != std::string::npos, !c.passed);
        EXPECT_TRUE(site.stopClean({warning}));
    }
}

// An application server may answer the head of a request with a body by a final status
// instead of 100 (RFC 9110 section 10.1.1): the browser gets that answer, and the server did
// not fail. "Expect: 100-Continue" goes out only for the server's WaitForContinue or the
// browser's own Expect.
TEST(ModuleRequestHardeningTest, AFinalAnswerToTheRequestHeadReachesTheBrowser)
{
    VxTestBackend s1("s1"), s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    for (VxTestBackend *b : {&s1, &s2}) {
        b->setHandler([](const VxTestRequest &q) {
            if (q.method != "POST") {
                return VxTestAnswer{};
            }
            const int status = q.target.find("login") != std::string::npos ? 401 : 413;
            return VxTestAnswer{.action = VxTestAction::AnswerBeforeBody,
                                .status = status,
                                .body = "refused " + q.target + "\n"};
        });
    }
    const struct {
        const char *what;
        const char *target;
        bool waitForContinue;
        bool browserExpect;
        uint64_t bodyBytes;
        int status;
        bool expectSent;
    } cases[] = {
            {"WaitForContinue", "/app/login", true, false, 5000, 401, true},
            {"the browser's Expect", "/app/upload", false, true, 5000, 413, true},
            {"neither, a body within the post buffer", "/app/upload", false, false, 5000, 413,
             false},
            {"neither, a streamed body", "/app/upload", false, false, 3000000, 413, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s1.reset();
        s2.reset();
        VxTestSite site;
        VxTestXml xml = vxTestOneCluster({&s1, &s2});
        for (VxTestXmlServer &server : xml.clusters[0].servers) {
            server.attributes = c.waitForContinue ? "WaitForContinue=\"true\"" : "";
        }
        // One process and one browser connection: the servers' state is the one seen below.
        site.apache.setOneProcess();
        ASSERT_TRUE(site.start(xml));
        VxTestHttpClient client(site.apache.port());
        VxTestHeaders headers;
        if (c.browserExpect) {
            headers.emplace_back("Expect", "100-continue");
        }
        VxTestHttpResponse r = client.send({.method = "POST",
                                            .target = c.target,
                                            .headers = headers,
                                            .generatedBodyBytes = c.bodyBytes,
                                            .keepAlive = false});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, std::string("refused ") + c.target + "\n");
        ASSERT_TRUE(vxTestEventually([&] { return s1.requestCount() + s2.requestCount() == 1; }));
        const VxTestRequest q = (s1.requestCount() == 1 ? s1 : s2).requests().at(0);
        EXPECT_EQ(q.hasHeader("Expect"), c.expectSent);

        // Neither server was marked down: the next requests still alternate between both.
        VxTestHttpClient next(site.apache.port());
        for (int i = 0; i < 4; ++i) {
            VxTestHttpResponse g = next.send({.target = "/app/after"});
            ASSERT_TRUE(g.ok) << g.error;
            EXPECT_EQ(g.status, 200);
        }
        EXPECT_EQ(s1.requestCount() + s2.requestCount(), 5);
        EXPECT_GE(s1.requestCount(), 2);
        EXPECT_GE(s2.requestCount(), 2);
        EXPECT_TRUE(site.stopClean());
    }
}

// Browsers that send their bodies slowly: a body that fits the post buffer is read whole
// before a server is chosen, so while they trickle in the application server has not a single
// connection from the module.
TEST(ModuleRequestHardeningTest, SlowUploadsHoldNoConnectionToTheServer)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.echoBody = true});
    VxTestSite site;
    VxTestXml xml = vxTestOneCluster({&s1});
    xml.logLevel = "Debug"; // the line that shows each upload being read
    ASSERT_TRUE(site.start(xml));

    constexpr int uploads = 6;
    constexpr size_t size = 2000;
    const std::string body = vxTestPattern(size);
    std::vector<std::unique_ptr<VxTestHttpClient>> browsers;
    for (int i = 0; i < uploads; ++i) {
        auto browser = std::make_unique<VxTestHttpClient>(site.apache.port());
        ASSERT_TRUE(browser->connect());
        ASSERT_TRUE(browser->sendRaw("POST /app/upload/" + std::to_string(i) +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                     std::to_string(size) + "\r\n\r\n" + body.substr(0, 10)));
        browsers.push_back(std::move(browser));
    }
    // Every upload's handler is reading its body now, some bytes in, the rest still to come.
    ASSERT_TRUE(site.waitForPluginLog("cb_read_body: Read from OXR client", uploads))
            << site.pluginLog();
    EXPECT_EQ(s1.connectionCount(), 0);
    // The rest trickles in, a few bytes at a time from each browser in turn.
    for (size_t at = 10; at < size; at += 199) {
        for (auto &browser : browsers) {
            ASSERT_TRUE(browser->sendRaw(body.substr(at, 199)));
        }
    }
    for (auto &browser : browsers) {
        VxTestHttpResponse r = browser->readResponse("POST");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
    }
    ASSERT_TRUE(s1.waitForRequests(uploads));
    for (const VxTestRequest &q : s1.requests()) {
        EXPECT_TRUE(q.complete);
        EXPECT_EQ(q.body, body);
    }
    EXPECT_TRUE(site.stopClean());
}

} // namespace
