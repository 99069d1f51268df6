// The fake web server on its own: the RequestInfo it makes, and each callback driven the way
// the core drives it, the request body through the real request writer; and the core rig
// that puts it under the core's request steps.
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib_htclient.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_common.h"
#include "vx_core_test_fixture.h"
#include "vx_fake_server.h"
#include "vx_test_backend.h"

namespace
{

// Walks the request's headers by index instead of looking them up by name, so repeated names,
// their spelling and their order all reach the comparison. A lookup by name could hide a duplicate
// or a swapped pair.
VxTestHeaders outgoingHeaders(const HtRequest *request)
{
    VxTestHeaders out;
    HtHeader **headers = htrequestGetHeaders(request);
    for (int i = 0; i < htrequestGetNumHeaders(request); ++i) {
        out.emplace_back(htheaderGetName(headers[i]), htheaderGetValue(headers[i]));
    }
    return out;
}

TEST(FakeServer, FillsTheRequestInfoAsTheAdapterDoes)
{
    // Values that could be mixed up are given different ones: listener port 8080 against Host port
    // 443, and the decoded "/a b" against the encoded "/a%20b". A field filled from the wrong
    // source then fails its check below.
    VxFakeExchange browser({.method = "PUT",
                            .host = "apphost",
                            .port = 8080,
                            .hostHeaderPort = 443,
                            .uri = "/a b",
                            .encodedUri = "/a%20b",
                            .queryString = "q=1",
                            .requestTime = 1700000000,
                            .serverIOTimeout = 7,
                            .shortenHandshake = true});
    RequestInfo *info = browser.info();
    // The way back from a RequestInfo to its exchange is what the callbacks depend on, since the
    // core hands them nothing but the RequestInfo.
    EXPECT_EQ(vxFakeServerExchangeOf(info), &browser);
    EXPECT_STREQ(info->hostname, "apphost");
    EXPECT_EQ(info->port, 8080);
    EXPECT_EQ(info->hostHeaderPort, 443);
    EXPECT_STREQ(info->method, "PUT");
    EXPECT_STREQ(info->uri, "/a b");
    EXPECT_STREQ(info->encodedUri, "/a%20b");
    EXPECT_STREQ(info->queryString, "q=1");
    EXPECT_EQ(info->requestTime, 1700000000);
    EXPECT_EQ(info->callbackArg, &browser);
    EXPECT_NE(info->pool, nullptr);
    EXPECT_EQ(info->dwlmStatus, 20);
    EXPECT_EQ(info->serverIOTimeout, 7);
    // Giving a timeout also raises its "has" flag. The retry flag stays 0 because this request
    // sets no such value.
    EXPECT_EQ(info->hasServerIOTimeout, 1);
    EXPECT_EQ(info->hasServerIOTimeoutRetry, 0);
    EXPECT_EQ(info->shortenHandshake, 1);
    EXPECT_EQ(info->extRequestInfo.remoteAddr, nullptr); // until getExtendedInfo

    // With nothing set, a missing query string is a null pointer and not an empty string, the
    // request time is still filled in, and the Host header carries no port.
    VxFakeExchange plain;
    EXPECT_STREQ(plain.info()->encodedUri, "/");
    EXPECT_EQ(plain.info()->queryString, nullptr);
    EXPECT_NE(plain.info()->requestTime, 0);
    EXPECT_EQ(plain.browserHeaders(), (VxTestHeaders{{"Host", "localhost"}}));
}

TEST(FakeServer, CopiesTheBrowsersHeadersInOrderAndDropsPrivateOnesWhenAsked)
{
    VxFakeCallbacksScope callbacks;
    struct Case {
        const char *name;
        VxFakeRequest request;
        int removeSpecial;
        VxTestHeaders expected;
    };
    // Two cookie headers that differ only in case must stay two headers, each with its own
    // spelling and in the order sent. "$VXRA" stands for the private names, which go or stay by
    // the removeSpecial argument.
    const VxTestHeaders sent = {{"$VXRA", "10.9.9.9"}, {"Cookie", "a=1"}, {"cookie", "b=2"}};
    // Host and framing headers are added only where the browser's own list lacks them. Port 8080
    // yields "localhost:8080", while a case that sets no port yields plain "localhost"; a body of
    // ten bytes yields Content-Length 10. In the third case the lower-case "host" already counts
    // as a Host header, so no second one appears. The last case switches both additions off and
    // gets no length even though it has a body.
    const Case cases[] = {
            {"private headers dropped",
             {.port = 8080, .headers = sent, .body = "0123456789"},
             1,
             {{"Host", "localhost:8080"},
              {"Cookie", "a=1"},
              {"cookie", "b=2"},
              {"Content-Length", "10"}}},
            {"private headers kept",
             {.headers = sent},
             0,
             {{"Host", "localhost"}, {"$VXRA", "10.9.9.9"}, {"Cookie", "a=1"}, {"cookie", "b=2"}}},
            {"the browser's own Host and framing",
             {.headers = {{"host", "h:1"}, {"Transfer-Encoding", "chunked"}},
              .body = "abc",
              .chunked = true},
             1,
             {{"host", "h:1"}, {"Transfer-Encoding", "chunked"}}},
            {"chunked framing added",
             {.body = "abc", .chunked = true},
             1,
             {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}}},
            {"exactly the given headers",
             {.headers = {{"X-Only", "1"}}, .addHost = false, .addFraming = false, .body = "abc"},
             1,
             {{"X-Only", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new exchange per case keeps the call counts at one and the headers of one case out of
        // the next.
        VxFakeExchange browser(c.request);
        HtRequest *request = htrequestCreate(browser.info()->pool, 100);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(vxCallbacks->getHeaders(browser.info(), request, c.removeSpecial), 0);
        EXPECT_EQ(outgoingHeaders(request), c.expected);
        EXPECT_EQ(browser.reply().getHeadersCalls, 1);
        // The argument is recorded as passed, so a test of the core can check which value the core
        // chose.
        EXPECT_EQ(browser.reply().removeSpecialHeaders, c.removeSpecial);
        EXPECT_TRUE(browser.clean());
    }

    // A configured result comes back unchanged, and a failing call copies nothing into the
    // request, not even the Host header.
    VxFakeExchange refused({.getHeadersResult = 3});
    HtRequest *request = htrequestCreate(refused.info()->pool, 100);
    EXPECT_EQ(vxCallbacks->getHeaders(refused.info(), request, 1), 3);
    EXPECT_EQ(htrequestGetNumHeaders(request), 0);
}

TEST(FakeServer, ExtendedInfoCarriesTheTlsFactsOnlyForASecureRequest)
{
    VxFakeCallbacksScope callbacks;
    const VxFakeRequest tls = {.host = "shop",
                               .port = 443,
                               .hostHeaderPort = 8443,
                               .remoteAddr = "10.0.0.5",
                               .remoteHost = "client.example",
                               .remoteUser = "alice",
                               .authType = "Basic",
                               .secure = true,
                               .cipherSuite = "AES128-SHA",
                               .clientCert = "MIIB",
                               .sslSessionId = "ab12"};
    VxFakeExchange secure(tls);
    ASSERT_EQ(vxCallbacks->getExtendedInfo(secure.info()), 0);
    // This refers into the exchange's own RequestInfo, so it is valid only while the exchange
    // lives.
    const ExtRequestInfo &e = secure.info()->extRequestInfo;
    EXPECT_STREQ(e.authType, "Basic");
    EXPECT_STREQ(e.protocol, "HTTP/1.1");
    EXPECT_STREQ(e.remoteAddr, "10.0.0.5");
    EXPECT_STREQ(e.remoteHost, "client.example");
    EXPECT_STREQ(e.remoteUser, "alice");
    EXPECT_STREQ(e.serverName, "shop");
    EXPECT_STREQ(e.serverPort, "8443"); // the Host information's port, not the listener's
    EXPECT_STREQ(e.scheme, "https");
    EXPECT_STREQ(e.isSecure, "true");
    EXPECT_STREQ(e.cipherSuite, "AES128-SHA");
    EXPECT_STREQ(e.clientCert, "MIIB");
    EXPECT_STREQ(e.sslSessionID, "ab12");
    EXPECT_EQ(e.rmCorrelator, nullptr);

    // The copy keeps the cipher suite, certificate and session id. The null pointers expected
    // below therefore come from secure being false and not from missing values.
    VxFakeRequest plainRequest = tls;
    plainRequest.secure = false;
    // An unset optional must arrive as a null pointer, not as an empty string.
    plainRequest.remoteHost.reset();
    VxFakeExchange plain(plainRequest);
    ASSERT_EQ(vxCallbacks->getExtendedInfo(plain.info()), 0);
    const ExtRequestInfo &p = plain.info()->extRequestInfo;
    EXPECT_STREQ(p.scheme, "http");
    EXPECT_STREQ(p.isSecure, "false");
    EXPECT_EQ(p.remoteHost, nullptr);
    EXPECT_EQ(p.cipherSuite, nullptr);
    EXPECT_EQ(p.clientCert, nullptr);
    EXPECT_EQ(p.sslSessionID, nullptr);
    EXPECT_EQ(plain.reply().extendedInfoCalls, 1);
}

TEST(FakeServer, TheTestAdjustsTheFactsLast)
{
    VxFakeCallbacksScope callbacks;
    // A web server that does not say whether the connection is secure, and words a
    // certificate its own way.
    VxFakeExchange browser({.adjustFacts = [](ExtRequestInfo &e) {
        // The hook runs after the normal filling, so this null stays. Run earlier, it would be
        // overwritten with "false".
        e.isSecure = nullptr;
        // The fact is a bare pointer, so its text has to outlive the hook. A string literal does;
        // a string local to the lambda would not. The request is not secure either, which shows
        // that the hook can set what the normal filling leaves null.
        e.clientCert = "certbody";
    }});
    ASSERT_EQ(vxCallbacks->getExtendedInfo(browser.info()), 0);
    const ExtRequestInfo &e = browser.info()->extRequestInfo;
    EXPECT_EQ(e.isSecure, nullptr);
    EXPECT_STREQ(e.clientCert, "certbody");
    EXPECT_STREQ(e.scheme, "http"); // the rest as the adapter fills it
    EXPECT_STREQ(e.remoteAddr, "127.0.0.1");
    EXPECT_STREQ(e.serverName, "localhost");
    EXPECT_TRUE(browser.clean());
}

// The browser's body through the library's request writer, which reads it with the table's
// readBody, to a back end that records it.
class FakeServerBody : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a back end that did not start.
        ASSERT_TRUE(s1.start());
    }

    // Writes the request of `browser` to s1 as the core would; the writer's result.
    int forward(VxFakeExchange &browser, int postBufferSize = -1)
    {
        RequestInfo *info = browser.info();
        // The client is made from the exchange's pool and nothing here destroys it, so it must not
        // be used once the exchange is gone.
        HtClient *client = htclientCreate(info->pool, 100);
        if (client == nullptr) {
            return -1;
        }
        varnexSetClientHooks(client, info); // the body comes through the table's readBody
        HtRequest *request = htclientGetRequest(client);
        htrequestSetRequestInfo(request, info);
        htrequestSetMethod(request, info->method);
        htrequestSetURL(request, info->encodedUri);
        // The browser's headers are copied first, with private ones dropped. The framing calls
        // that follow tell the writer how to send the body, which is separate from the header text
        // copied here.
        vxCallbacks->getHeaders(info, request, 1);
        // Three outcomes: a chunked body is announced without a length, a counted body with its
        // exact length, and a request without a body sets neither, so the writer is not told to
        // expect content.
        if (browser.request().chunked) {
            htrequestSetExpectContent(request, 1);
            htrequestSetChunkedBody(request, 1);
        } else if (browser.requestBodyLength() > 0) {
            htrequestSetContentLength(request, static_cast<int64_t>(browser.requestBodyLength()));
            htrequestSetExpectContent(request, 1);
        }
        // A result of -1 from this helper means that setup failed before the writer ran. The tests
        // compare with exact writer results, so such a failure is not taken for the expected one.
        int fd = vxTestConnect(s1.port(), vxTestTimeoutMs());
        if (fd < 0) {
            return -1;
        }
        int code = -1;
        // The timeout is kept in milliseconds and passed on in whole seconds, so the division
        // drops any remainder.
        Stream *stream = openStream(fd, 0, vxTestTimeoutMs() / 1000, nullptr, &code);
        if (stream == nullptr) {
            // The descriptor is closed by hand only when no stream was made for it. Once there is
            // a stream, destroyStream is the one cleanup call.
            close(fd);
            return -1;
        }
        int rc = htrequestWrite(request, stream, -1, postBufferSize);
        // The stream is destroyed whether or not the write succeeded, so the result is kept in rc
        // first.
        destroyStream(stream);
        return rc;
    }

    // Members are built in this order and destroyed in reverse, so the fake table is installed
    // before the back end exists and restored after it is gone.
    VxFakeCallbacksScope callbacks;
    VxTestBackend s1{"s1"};
};

TEST_F(FakeServerBody, HandsTheBodyOverInPiecesCountedOrChunked)
{
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "counted");
        // Clears what the earlier pass recorded, so that waiting for one request and reading entry
        // 0 refer to this pass.
        s1.reset();
        VxFakeExchange browser(
                {.method = "POST", .body = "0123456789abcdef", .chunked = chunked, .readPiece = 5});
        ASSERT_EQ(forward(browser), 0);
        ASSERT_TRUE(s1.waitForRequests(1));
        VxTestRequest seen = s1.requests().at(0);
        EXPECT_TRUE(seen.complete);
        EXPECT_EQ(seen.chunked, chunked);
        EXPECT_EQ(seen.body, "0123456789abcdef");
        EXPECT_EQ(browser.reply().bodyBytesRead, 16u);
        // Sixteen bytes in pieces of five take at least four reads: 5 + 5 + 5 + 1.
        EXPECT_GE(browser.reply().readCalls, 4);       // pieces of at most 5 bytes
        // A chunked body has no announced length, so the writer learns of its end only from a read
        // that gives zero bytes. With a length of 16 it stops after the sixteenth byte and does
        // not ask again.
        EXPECT_EQ(browser.reply().readEnded, chunked); // a counted body is read to its length
        EXPECT_TRUE(browser.clean());
    }
}

TEST_F(FakeServerBody, AGeneratedMegabyteArrivesIntact)
{
    // The body is 1 << 20, or 1048576, bytes, produced from a pattern instead of a stored string.
    // The checksum of what arrived is compared with that of the pattern, which catches bytes lost,
    // repeated or reordered while the total stays right.
    VxFakeExchange browser({.method = "PUT", .generatedBodyBytes = 1 << 20});
    ASSERT_EQ(forward(browser), 0);
    ASSERT_TRUE(s1.waitForRequests(1));
    VxTestRequest seen = s1.requests().at(0);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(1 << 20));
    EXPECT_EQ(seen.body.size(), 1u << 20);
    EXPECT_EQ(vxTestChecksum(seen.body), vxTestPatternChecksum(1 << 20));
    EXPECT_TRUE(browser.clean());
}

TEST_F(FakeServerBody, ABrowserThatStopsSendingOrARefusedBodyFailsTheWrite)
{
    struct Case {
        const char *name;
        int readFailResult;
        int expected; // of the request writer
    };
    // Both cases stop at the same byte and differ only in what readBody returns. The writer must
    // keep the two apart, because 7 means the browser failed and 413 means the body was refused.
    const Case cases[] = {
            {"browser gone", 7, HTREQUEST_BROWSER_FAILED},
            {"web server refuses the body", 413, HTREQUEST_NOT_ACCEPTABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VxFakeExchange browser({.method = "POST",
                                .body = "0123456789",
                                .readFailAt = 4,
                                .readFailResult = c.readFailResult});
        EXPECT_EQ(forward(browser, 0), c.expected);
        // The four bytes before the failure point are still handed over, out of ten.
        EXPECT_EQ(browser.reply().bodyBytesRead, 4u);
        EXPECT_TRUE(browser.reply().readFailed);
        // A failure the test asked for is not a violation. clean() reports misuse of the
        // callbacks, not bad outcomes.
        EXPECT_TRUE(browser.clean());
    }
}

TEST(FakeServer, ReadBodyReportsTheEndAndFlagsReadsPastIt)
{
    VxFakeCallbacksScope callbacks;
    VxFakeExchange browser({.method = "POST", .body = "abc"});
    char buffer[8];
    int n = -1;
    // The buffer is larger than the body, so one read takes all three bytes and still returns 0.
    // The end shows only in the next read, which returns 0 with a count of zero.
    EXPECT_EQ(vxCallbacks->readBody(browser.info(), buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "abc");
    EXPECT_EQ(vxCallbacks->readBody(browser.info(), buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(browser.reply().readEnded);
    EXPECT_TRUE(browser.clean());
    // Reading again after the end was reported still returns 0, so a caller sees nothing wrong;
    // the mistake shows in clean() alone.
    EXPECT_EQ(vxCallbacks->readBody(browser.info(), buffer, sizeof buffer, &n), 0);
    EXPECT_FALSE(browser.clean());

    // As Apache's client-block reading: asked past the end, the callback fails.
    VxFakeExchange apacheLike({.method = "POST", .body = "abc", .readEndResult = 7});
    EXPECT_EQ(vxCallbacks->readBody(apacheLike.info(), buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(vxCallbacks->readBody(apacheLike.info(), buffer, sizeof buffer, &n), 7);
    // n held 3 after the read before, so the zero shows that the failing call sets the count too.
    EXPECT_EQ(n, 0);
}

// A response as the core hands it over.
HtResponse *makeResponse(MPool *pool, int status, const char *reason, const VxTestHeaders &headers)
{
    // The response belongs to the pool passed in and lives no longer than it. A null result is
    // passed on for the caller to check.
    HtResponse *response = htresponseCreate(pool, 100);
    if (response == nullptr) {
        return nullptr;
    }
    htresponseSetReturnCode(response, status);
    htresponseSetMessage(response, reason);
    // Setting a name again must add a second header and not replace the first: the tests pass two
    // Set-Cookie entries and expect both back in order.
    for (const auto &[name, value] : headers) {
        htresponseSetHeader(response, name.c_str(), value.c_str());
    }
    return response;
}

TEST(FakeServer, RecordsWhatTheBrowserReceives)
{
    VxFakeCallbacksScope callbacks;
    VxFakeExchange browser;
    RequestInfo *info = browser.info();
    const VxTestHeaders headers = {{"Content-Type", "text/plain"},
                                   {"Set-Cookie", "a=1"},
                                   {"Set-Cookie", "b=2"},
                                   {"Transfer-Encoding", "chunked"}};
    HtResponse *response = makeResponse(info->pool, 404, "Not Found", headers);
    ASSERT_NE(response, nullptr);
    // Has to come before the setStatus calls, because each recorded status is paired with the
    // server named at that moment, here "app1:9080".
    requestInfoSetTransportInfo(info, "app1", 9080);
    EXPECT_EQ(vxCallbacks->setStatus(info, 7), 0);
    EXPECT_EQ(vxCallbacks->writeHeaders(info, response), 0);
    EXPECT_EQ(vxCallbacks->writeBody(info, "hello ", 6), 0);
    // An empty write succeeds but is counted apart: it adds no entry to the pieces and causes no
    // flush.
    EXPECT_EQ(vxCallbacks->writeBody(info, "", 0), 0);
    EXPECT_EQ(vxCallbacks->writeBody(info, "world", 5), 0);
    EXPECT_EQ(vxCallbacks->setStatus(info, 0), 0);

    const VxFakeReply &r = browser.reply();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(r.headers, headers);
    // The count ignores case, so the lower-case name finds both Set-Cookie headers.
    EXPECT_EQ(r.headerCount("set-cookie"), 2);
    EXPECT_EQ(r.body, "hello world");
    EXPECT_EQ(r.bodyLength, 11u);
    EXPECT_EQ(r.bodyChecksum, vxTestChecksum("hello world"));
    EXPECT_EQ(r.pieces, (std::vector<int>{6, 5}));
    EXPECT_EQ(r.emptyWrites, 1);
    // One flush for each of the two writes that carried data; neither the headers nor the empty
    // write adds one.
    EXPECT_EQ(r.flushes, 2);
    EXPECT_EQ(r.statuses,
              (std::vector<std::pair<int, std::string>>{{7, "app1:9080"}, {0, "app1:9080"}}));
    EXPECT_TRUE(browser.clean());
}

TEST(FakeServer, ABrowserThatGoesAwayMidBodyGetsOnlyWhatFits)
{
    VxFakeCallbacksScope callbacks;
    // The limit of 8 falls inside the second write. The first takes six bytes, and the second gets
    // two of its six through before it fails.
    VxFakeExchange browser({.writeFailAt = 8, .keepBody = true});
    RequestInfo *info = browser.info();
    HtResponse *response = makeResponse(info->pool, 200, "OK", {{"Content-Length", "12"}});
    ASSERT_EQ(vxCallbacks->writeHeaders(info, response), 0);
    EXPECT_EQ(vxCallbacks->writeBody(info, "abcdef", 6), 0);
    EXPECT_EQ(vxCallbacks->writeBody(info, "ghijkl", 6), 7);
    // Once the browser is gone a further write fails too, adds nothing to the body and is counted,
    // so a core that keeps writing can be noticed.
    EXPECT_EQ(vxCallbacks->writeBody(info, "more", 4), 7);
    const VxFakeReply &r = browser.reply();
    EXPECT_EQ(r.body, "abcdefgh");
    EXPECT_TRUE(r.writeFailed);
    EXPECT_EQ(r.writesAfterFailure, 1);
    // Only the write that went through whole was flushed; the partial one was not.
    EXPECT_EQ(r.flushes, 1);

    VxFakeExchange refusing({.writeHeadersResult = 7});
    // The response comes from the first exchange's pool, which is still alive here. The refused
    // call records the status before it fails, so a test can see what was offered.
    EXPECT_EQ(vxCallbacks->writeHeaders(refusing.info(), response), 7);
    EXPECT_EQ(refusing.reply().status, 200);
}

TEST(FakeServer, FlagsMisuseOfTheCallbacks)
{
    VxFakeCallbacksScope callbacks;
    // Four mistakes follow: a body before the headers, headers sent twice, a null body with a
    // length of 3, and a null read buffer with a size of 10. The first two are noted but still
    // return 0; the null pointers fail with 7.
    VxFakeExchange browser({.keepBody = false});
    RequestInfo *info = browser.info();
    EXPECT_EQ(vxCallbacks->writeBody(info, "early", 5), 0);
    HtResponse *response = makeResponse(info->pool, 200, "OK", {});
    EXPECT_EQ(vxCallbacks->writeHeaders(info, response), 0);
    EXPECT_EQ(vxCallbacks->writeHeaders(info, response), 0);
    EXPECT_EQ(vxCallbacks->writeBody(info, nullptr, 3), 7);
    int n = 0;
    EXPECT_EQ(vxCallbacks->readBody(info, nullptr, 10, &n), 7);
    ::testing::AssertionResult clean = browser.clean();
    EXPECT_FALSE(clean);
    EXPECT_EQ(browser.reply().violations.size(), 4u) << clean.message();
    EXPECT_TRUE(browser.reply().body.empty()); // keepBody false: counted only
    // The early body is counted although it was flagged, while the null write adds nothing.
    EXPECT_EQ(browser.reply().bodyLength, 5u);

    // A RequestInfo that is no exchange's fails and is counted.
    const int before = vxFakeServerStrayCalls();
    RequestInfo *stray = requestInfoCreate();
    ASSERT_NE(stray, nullptr);
    // Pointing callbackArg at a real exchange is not enough: the RequestInfo must be the
    // exchange's own. The call therefore fails and does not land in this browser's record.
    stray->callbackArg = &browser;
    EXPECT_EQ(vxCallbacks->writeBody(stray, "x", 1), 7);
    EXPECT_EQ(vxCallbacks->readBody(nullptr, nullptr, 0, &n), 7);
    // The counter is shared by all exchanges and may already have moved, so the difference is
    // checked and not the total.
    EXPECT_EQ(vxFakeServerStrayCalls(), before + 2);
    requestInfoDestroy(stray);
}

TEST(FakeServer, TheScopeInstallsAndRestoresATable)
{
    VxCallbacks *before = vxCallbacks;
    {
        VxFakeCallbacksScope outer;
        EXPECT_EQ(vxCallbacks, vxFakeServerCallbacks());
        // The change is made to a copy, since an edit of the shared table would reach later tests.
        // The copy is declared before the inner scope because the scope installs a pointer to it,
        // so it must live longer.
        VxCallbacks withoutStatus = *vxFakeServerCallbacks();
        withoutStatus.setStatus = nullptr;
        {
            VxFakeCallbacksScope inner(&withoutStatus);
            EXPECT_EQ(vxCallbacks->setStatus, nullptr);
        }
        // Leaving the inner scope brings back the table that was active when it began, so scopes
        // can be nested.
        EXPECT_EQ(vxCallbacks, vxFakeServerCallbacks());
    }
    EXPECT_EQ(vxCallbacks, before);
}

TEST(FakeServer, TheCoreMayDestroyThePool)
{
    VxFakeExchange browser;
    mpoolDestroy(browser.info()->pool); // as the end of a request does
    // The null pointer is how the exchange learns that its pool is already gone.
    browser.info()->pool = nullptr;
    VxFakeCallbacksScope callbacks;
    // A callback after the pool's end still returns 0, but it is flagged as misuse.
    EXPECT_EQ(vxCallbacks->getExtendedInfo(browser.info()), 0);
    EXPECT_FALSE(browser.clean());
} // the exchange's destructor must not destroy it again (ASan would see it)

TEST(CoreRig, InstallsTheFakeTableAndRunsTheExchangesRequest)
{
    VxCallbacks *before = vxCallbacks;
    {
        // The inner block makes the rig's destructor run before the last check. The request and
        // the exchange are declared after the rig, so they are destroyed before it.
        VxCoreRig rig;
        rig.finish();
        EXPECT_EQ(vxCallbacks, vxFakeServerCallbacks());
        VxFakeExchange browser({.remoteAddr = "192.0.2.7"});
        // Making the request ties the exchange's own RequestInfo, not a copy, to the rig's
        // configuration and server group. It also asks for the extended information once, so the
        // remote address is filled in below without a direct call.
        VxCoreRequest req(rig, browser);
        EXPECT_EQ(req.info(), browser.info());
        EXPECT_EQ(requestGetConfig(req.request()), rig.config());
        EXPECT_EQ(requestGetServerGroup(req.request()), rig.group());
        EXPECT_EQ(browser.reply().extendedInfoCalls, 1); // as varnexHandleRequest asks
        EXPECT_STREQ(req.info()->extRequestInfo.remoteAddr, "192.0.2.7");
        req.end();
        EXPECT_EQ(browser.info()->pool, nullptr); // the core's end destroyed it
    }
    EXPECT_EQ(vxCallbacks, before);
}

} // namespace
