// The module inside a real apache2: claimed requests reach the tests' own application
// servers, the rest stays with Apache, and every rule of the adapter is seen from outside.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_util.h"
#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

namespace
{

// Runs a real apache2 with the module between an HTTP client and application servers owned by the
// test, then compares what both ends saw. Where application servers take part, they are started
// before the configuration naming them is written; Apache starts after that, and requests follow.
// Checks on the server side first wait for the expected number of requests and then read the
// recorded list. The suite of this class runs once per MPM, with GetParam() naming the one the
// site uses, while the ModuleTest cases take the site's default. Some tests change the file, a
// server or Apache itself in mid-run, so the order of their steps is part of what they test.
class ModuleMpmTest : public ::testing::TestWithParam<const char *>
{
};

// One cluster of `servers` in a file read again every second.
VxTestXml reloadingCluster(const std::vector<const VxTestBackend *> &servers)
{
    VxTestXml o = vxTestOneCluster(servers);
    // Needed by the tests that swap the file under a running Apache: they poll for the effect, so
    // a reread has to come round within the polling time.
    o.configAttributes = "RefreshInterval=\"1\"";
    return o;
}

// Sends claimed, unclaimed and claimed requests in turn over one browser connection, so a
// forwarded exchange that left stray bytes behind would spoil the next answer.
TEST_P(ModuleMpmTest, ForwardsAClaimedRequestAndLeavesTheRestToApache)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site(GetParam());
    ASSERT_TRUE(site.apache.writeFile("htdocs/index.txt", "apache's own\n"));
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    // The two are the GET and the HEAD. /index.txt is not counted, because Apache has to answer it
    // from htdocs.
    s1.expectRequests(2);
    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse r = client.send({.target = "/app/hello?x=1&y=2"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Backend"), "s1");
    EXPECT_EQ(r.body, "s1\n");

    VxTestHttpResponse own = client.send({.target = "/index.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "apache's own\n");
    EXPECT_FALSE(own.hasHeader("X-Backend"));

    // A second claimed request on the same browser connection.
    VxTestHttpResponse again = client.send({.method = "HEAD", .target = "/app/head"});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.header("X-Backend"), "s1");
    // A HEAD answer has no body; bytes sent after its headers would be taken for the next
    // response. A count of 1 shows that the client did not have to reconnect for any of the three
    // requests.
    EXPECT_EQ(client.connectCount(), 1);

    // Has to pass before seen[0] and seen[1] are used, since the vector is indexed without a
    // bounds check.
    ASSERT_TRUE(s1.checkRequests());
    std::vector<VxTestRequest> seen = s1.requests();
    // Compares the raw request line, so the query string has to arrive unchanged and in its place.
    EXPECT_EQ(seen[0].requestLine, "GET /app/hello?x=1&y=2 HTTP/1.1");
    EXPECT_EQ(seen[1].method, "HEAD");
    EXPECT_TRUE(site.stopClean());
}

TEST_P(ModuleMpmTest, BodiesCountedAndChunkedArriveWhole)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    // With the body echoed, one comparison at the client covers both directions; the server's own
    // record below tells which direction failed.
    s1.setDefaultAnswer({.echoBody = true});
    VxTestSite site(GetParam());
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    const std::string body = vxTestPattern(300000);
    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse counted =
            client.send({.method = "POST", .target = "/app/form", .body = body});
    ASSERT_TRUE(counted.ok) << counted.error;
    EXPECT_EQ(counted.status, 200);
    EXPECT_EQ(counted.body, body);

    // 300000 bytes in chunks of 7000 make 42 full chunks (294000 bytes) and a last one of 6000, so
    // a short final chunk is covered too.
    VxTestHttpResponse chunked = client.send({.method = "POST",
                                              .target = "/app/upload",
                                              .body = body,
                                              .chunked = true,
                                              .chunkSize = 7000});
    ASSERT_TRUE(chunked.ok) << chunked.error;
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.body, body);

    ASSERT_TRUE(s1.waitForRequests(2));
    std::vector<VxTestRequest> seen = s1.requests();
    for (const VxTestRequest &q : seen) {
        SCOPED_TRACE(q.requestLine);
        EXPECT_TRUE(q.complete);
        EXPECT_EQ(q.body, body);
        // exactly one framing header reaches the application server
        EXPECT_EQ(q.headerCount("Content-Length") + q.headerCount("Transfer-Encoding"), 1);
    }
    // The counted request has to keep its length of 300000. For the chunked upload the loop above
    // accepts either framing header, as long as there is exactly one.
    EXPECT_EQ(seen.at(0).header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(site.stopClean());
}

// Also covers the graceful restart test further down: gtest expands the parameters when the
// program starts, not at this line, so a TEST_P may follow its instantiation.
INSTANTIATE_TEST_SUITE_P(Mpm, ModuleMpmTest, ::testing::ValuesIn(VX_TEST_MPMS), vxTestMpmName);

TEST(ModuleTest, RoundRobinAlternatesBetweenTwoServers)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1, &s2})));

    // Eight requests in strict alternation give four to each server, whichever of them is first.
    s1.expectRequests(4);
    s2.expectRequests(4);
    // One browser connection stays in one server process, whose selection state it sees.
    VxTestHttpClient client(site.apache.port());
    // Starts empty, so the first answer passes with either server's name, but fails if X-Backend
    // is missing.
    std::string previous;
    for (int i = 0; i < 8; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/rr/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.header("X-Backend"), previous) << "request " << i;
        previous = r.header("X-Backend");
    }
    EXPECT_TRUE(s1.checkRequests());
    EXPECT_TRUE(s2.checkRequests());
    EXPECT_TRUE(site.stopClean());
}

// Without affinity the two servers would take turns, as the round-robin test shows, so four
// answers in a row from the same server can only come from the session id.
TEST(ModuleTest, AffinityByCookieAndByUrlPicksTheNamedClone)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1, &s2})));

    VxTestHttpClient client(site.apache.port());
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send(
                {.target = "/app/cart", .headers = {{"Cookie", "JSESSIONID=0000abcd:cs2"}}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.header("X-Backend"), "s2") << "cookie, request " << i;
    }
    for (int i = 0; i < 4; ++i) {
        // The query follows the session id directly, so the clone name has to end at the question
        // mark: it is cs1, not cs1?a=b.
        VxTestHttpResponse r = client.send({.target = "/app/cart;jsessionid=0000abcd:cs1?a=b"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.header("X-Backend"), "s1") << "URL, request " << i;
    }
    EXPECT_TRUE(site.stopClean());
}

TEST(ModuleTest, FailsOverFromAClosedPortAndKeepsThatServerMarkedDown)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    VxTestSite site;
    // Written while s1 still listens, so that the file names a real port, which is then closed
    // before Apache starts.
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s1, &s2})));
    s1.stop(); // its port refuses connections now
    ASSERT_TRUE(site.start());
    // The test provokes this text itself, so it is announced as expected in the log.
    site.apache.allowLogLine("Connection refused");

    VxTestHttpClient client(site.apache.port());
    // The client is kept for both loops, so the requests stay in the server process that found s1
    // down.
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/f/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("X-Backend"), "s2");
    }
    // Back again, but marked down until the retry interval (60 s) has passed.
    ASSERT_TRUE(s1.restart());
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/g/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.header("X-Backend"), "s2");
    }
    // s1 accepts connections again during the second loop, so zero shows that the module did not
    // even try it. A refused connection would not show up here.
    EXPECT_EQ(s1.connectionCount(), 0);
    // Four requests while s1 was closed and four after its return.
    EXPECT_EQ(s2.requestCount(), 8);
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleTest, NoReachableServerIs500)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s1})));
    s1.stop();
    ASSERT_TRUE(site.start());

    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/down");
    ASSERT_TRUE(r.ok) << r.error;
    // The 500 is produced on Apache's side: there is no server to relay a status from, and the
    // missing X-Backend confirms it.
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.hasHeader("X-Backend"));
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleTest, StatusMapping413And503AndARelayedStatusLine)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    // PostSizeLimit is in KB; MaxConnections 1 puts the only server at its limit while one
    // request is in flight.
    VxTestXml xml = vxTestOneCluster({&s1}, "PostSizeLimit=\"1\"");
    xml.clusters[0].servers[0].attributes = "MaxConnections=\"1\"";
    // One server process, so that the connection count is shared by both requests.
    site.apache.setOneProcess();
    ASSERT_TRUE(site.start(xml));

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse big =
            client.send({.method = "POST", .target = "/app/big", .body = vxTestPattern(2048)});
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.status, 413);

    // The usual phrase for 404 is "Not Found". The odd reason shows that the server's own status
    // line is relayed, not one rebuilt from the number.
    s1.pushAnswer({.status = 404, .reason = "Gone Away", .body = "gone\n"});
    VxTestHttpResponse relayed = client.send({.target = "/app/missing"});
    ASSERT_TRUE(relayed.ok) << relayed.error;
    EXPECT_EQ(relayed.status, 404);
    EXPECT_EQ(relayed.statusLine, "HTTP/1.1 404 Gone Away");
    EXPECT_EQ(relayed.body, "gone\n");

    // Clears the earlier exchange, so that the wait for one request below is met by /app/slow and
    // not by /app/missing.
    s1.reset();
    s1.pushAnswer({.body = "slow\n", .stallBeforeMs = 3000});
    VxTestHttpResponse slow;
    std::thread first([&] { slow = vxTestHttpGet(site.apache.port(), "/app/slow"); });
    // The second request may go out only once the first is held by s1; sent earlier, it might take
    // the single connection itself. The stall of 3000 ms leaves the time for it.
    ASSERT_TRUE(s1.waitForRequests(1));
    VxTestHttpResponse busy = vxTestHttpGet(site.apache.port(), "/app/second");
    // The thread writes `slow` through a captured reference, so it may be read only after the
    // join.
    first.join();
    ASSERT_TRUE(busy.ok) << busy.error;
    EXPECT_EQ(busy.status, 503);
    ASSERT_TRUE(slow.ok) << slow.error;
    EXPECT_EQ(slow.body, "slow\n");
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleTest, ABrowserThatGoesAwayMidBodyIsLogged400)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    VxTestHttpClient client(site.apache.port());
    ASSERT_TRUE(client.connect());
    // Announces 100000 bytes and sends 1000. The close then leaves the module waiting for 99000
    // that will not come.
    ASSERT_TRUE(client.sendRaw("POST /app/gone HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 100000\r\n\r\n" +
                               vxTestPattern(1000)));
    client.close();
    // The client has gone and can't read a status, so the access log is where the 400 can be seen.
    // It is written when the request ends, hence the wait.
    EXPECT_TRUE(site.waitForAccessLog("\"POST /app/gone HTTP/1.1\" 400"))
            << site.apache.readFile("logs/access.log");
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleTest, ALargeResponseStreamsThroughWhole)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    // 64 MiB, or 67108864 bytes; in the chunked case that is 2048 chunks of 32768 bytes.
    constexpr uint64_t size = 64ull << 20;
    s1.setHandler([&](const VxTestRequest &q) {
        VxTestAnswer a{.generatedBodyBytes = size};
        // The target picks the framing: /app/large is sent with a length, /app/large-chunked in
        // chunks.
        a.chunked = q.target.find("chunked") != std::string::npos;
        a.chunkSize = 32768;
        return a;
    });
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    const uint64_t checksum = vxTestPatternChecksum(size);
    VxTestHttpClient client(site.apache.port());
    for (const char *target : {"/app/large", "/app/large-chunked"}) {
        SCOPED_TRACE(target);
        // The body is not kept in memory; length and checksum stand in for it, the length catching
        // lost bytes and the checksum altered or misplaced ones.
        VxTestHttpResponse r = client.send({.target = target, .keepBody = false});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.bodyLength, size);
        EXPECT_EQ(r.bodyChecksum, checksum);
    }
    EXPECT_TRUE(site.stopClean());
}

TEST(ModuleTest, ABodyCutShortByTheServerNeverLooksComplete)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "counted");
        // The server closes after 50000 of 200000 bytes. In the counted case the announced length
        // is not reached, in the chunked case the closing chunk is missing, and the browser has to
        // be able to notice either.
        VxTestAnswer cut = VxTestAnswer::misbehave(VxTestAction::CloseMidBody, 50000);
        cut.generatedBodyBytes = 200000;
        cut.chunked = chunked;
        s1.pushAnswer(cut);
        // A fresh client for each pass, because the cut response leaves its connection unusable.
        VxTestHttpClient client(site.apache.port());
        VxTestHttpResponse r = client.send({.target = "/app/cut", .keepBody = false});
        // Names the worst outcome separately. The next check is stricter: a shorter body that
        // looks properly finished is wrong as well.
        EXPECT_FALSE(r.ok && r.bodyLength == 200000) << "a cut body arrived complete";
        EXPECT_FALSE(r.ok) << "status " << r.status << ", " << r.bodyLength << " bytes";
    }
    // Apache serves on after a broken response.
    VxTestHttpResponse next = vxTestHttpGet(site.apache.port(), "/app/after");
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleTest, PrivateHeadersReachTheServerAndTheBrowsersCopiesNever)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    s1.expectRequests(1);
    VxTestHttpResponse r = VxTestHttpClient(site.apache.port())
                                   .send({.target = "/app/who",
                                          .headers = {{"$VXRA", "6.6.6.6"},
                                                      {"$VXCC", "forged"},
                                                      {"$VXSC", "https"},
                                                      {"rmcorrelator", "forged"},
                                                      {"Keep-Alive", "timeout=99"},
                                                      {"X-Kept", "yes"}}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(s1.checkRequests());
    VxTestRequest q = s1.requests().at(0);
    EXPECT_EQ(q.headerCount("$VXRA"), 1);
    EXPECT_EQ(q.header("$VXRA"), "127.0.0.1");
    // The connection is plain HTTP, so there is no value to put in place of the forged one, and
    // the header has to be gone altogether.
    EXPECT_FALSE(q.hasHeader("$VXCC"));
    EXPECT_EQ(q.headerCount("$VXSC"), 1);
    EXPECT_EQ(q.header("$VXSC"), "http");
    EXPECT_EQ(q.header("$VXIS"), "false");
    EXPECT_EQ(q.header("$VXSP"), std::to_string(site.apache.port()));
    EXPECT_EQ(q.header("$VXSN"), "127.0.0.1");
    EXPECT_EQ(q.header("$VXPR"), "HTTP/1.1");
    EXPECT_FALSE(q.hasHeader("rmcorrelator"));
    EXPECT_FALSE(q.hasHeader("Keep-Alive"));
    // The counterpart to the checks above: an ordinary header passes, so the others were removed
    // by name and not with the whole set.
    EXPECT_EQ(q.header("X-Kept"), "yes");
    EXPECT_TRUE(site.stopClean());
}

// Fields of one connection stop at the module in both directions, and so do the fields each
// side's Connection header lists; the body keeps its one framing header.
TEST(ModuleTest, HopByHopHeadersStopAtTheModuleBothWays)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));

    // Values no one else sends, so that Apache's own Keep-Alive or Connection never count.
    const VxTestHeaders hop = {{"Keep-Alive", "timeout=97"},
                               {"Proxy-Connection", "qzra-pc"},
                               {"TE", "qzra-te"},
                               {"Trailer", "X-Qzra-Trailer"},
                               {"Upgrade", "qzra/1"},
                               {"Proxy-Authorization", "Basic cXpyYQ=="},
                               {"Proxy-Authenticate", "Basic realm=\"qzra\""}};
    // Looks for a name, ignoring case, together with part of a value. Testing the name alone would
    // also hit the Connection or Keep-Alive header that Apache writes for its own connection.
    auto holds = [](const VxTestHeaders &headers, std::string_view name, std::string_view value) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto &h) {
            return equalsIgnoreCase(h.first, name) && h.second.find(value) != std::string::npos;
        });
    };
    VxTestHeaders answer = hop;
    answer.insert(answer.end(),
                  {{"Connection", "X-Qzra-Out"}, {"X-Qzra-Out", "1"}, {"X-Kept", "out"}});
    s1.pushAnswer({.headers = answer, .body = "ok"});
    VxTestHeaders sent = hop;
    // Connection also lists Content-Length here. Fields listed there are dropped, but dropping
    // this one would leave the body "abc" without framing, so its length of 3 has to arrive all
    // the same.
    sent.insert(
            sent.end(),
            {{"Connection", "X-Qzra-In, Content-Length"}, {"X-Qzra-In", "1"}, {"X-Kept", "in"}});
    s1.expectRequests(1);
    VxTestHttpResponse r =
            VxTestHttpClient(site.apache.port())
                    .send({.method = "POST", .target = "/app/hop", .headers = sent, .body = "abc"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    ASSERT_TRUE(s1.checkRequests());
    const VxTestRequest q = s1.requests().at(0);
    // The same list was sent from both sides, so one loop checks both directions.
    for (const auto &[name, value] : hop) {
        EXPECT_FALSE(holds(q.headers, name, value)) << "to the server: " << name;
        EXPECT_FALSE(holds(r.headers, name, value)) << "to the browser: " << name;
    }
    EXPECT_FALSE(holds(q.headers, "Connection", "X-Qzra-In"));
    EXPECT_FALSE(q.hasHeader("X-Qzra-In"));
    EXPECT_EQ(q.header("X-Kept"), "in");
    EXPECT_EQ(q.header("Content-Length"), "3");
    EXPECT_EQ(q.body, "abc");
    EXPECT_FALSE(holds(r.headers, "Connection", "X-Qzra-Out"));
    EXPECT_FALSE(r.hasHeader("X-Qzra-Out"));
    EXPECT_EQ(r.header("X-Kept"), "out");
    EXPECT_TRUE(site.stopClean());
}

TEST(ModuleTest, SkipvxaAndNocanonFromSetEnvIf)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s1})));
    // Has to be loaded for Apache to accept the SetEnvIf lines below; an unknown directive would
    // stop the start.
    site.apache.loadModule("setenvif");
    // AllowEncodedSlashes is needed for the %2F paths further down: by default Apache answers them
    // with 404 itself.
    site.apache.addConfig("SetEnvIf Request_URI \"^/app/static/\" skipvxa\n"
                          "SetEnvIf Request_URI \"^/app/raw/\" varnex-nocanon\n"
                          "AllowEncodedSlashes On\n");
    ASSERT_TRUE(site.apache.writeFile("htdocs/app/static/page.txt", "static\n"));
    ASSERT_TRUE(site.start());

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse own = client.send({.target = "/app/static/page.txt"});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "static\n");
    // The path lies under /app/, which is otherwise forwarded, so zero requests show that skipvxa
    // took effect.
    EXPECT_EQ(s1.requestCount(), 0);

    s1.expectRequests(2);
    VxTestHttpResponse raw = client.send({.target = "/app/raw/a%2Fb%7Ec?q=%2F"});
    ASSERT_TRUE(raw.ok) << raw.error;
    VxTestHttpResponse canon = client.send({.target = "/app/enc/a%2Fb%7Ec?q=%2F"});
    ASSERT_TRUE(canon.ok) << canon.error;
    ASSERT_TRUE(s1.checkRequests());
    // With varnex-nocanon the path goes on as the browser wrote it. Without it %2F becomes / and
    // %7E becomes ~, as the next line expects. The %2F in the query stays as it is in both cases.
    EXPECT_EQ(s1.requests()[0].target, "/app/raw/a%2Fb%7Ec?q=%2F");
    EXPECT_EQ(s1.requests()[1].target, "/app/enc/a/b~c?q=%2F");
    EXPECT_TRUE(site.stopClean());
}

TEST(ModuleTest, AChangedConfigurationIsPickedUpWhileApacheServes)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    VxTestSite site;
    ASSERT_TRUE(site.start(reloadingCluster({&s1})));

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse before = client.send({.target = "/app/r"});
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.header("X-Backend"), "s1");

    ASSERT_TRUE(site.rewriteConfig(reloadingCluster({&s2})));
    int served = 0;
    // Polls over the browser connection that s1 answered before, until s2 answers. Each poll also
    // has to return 200, so a request that fails during the switch fails the test even if the new
    // file is picked up later.
    EXPECT_TRUE(vxTestEventually([&] {
        VxTestHttpResponse r = client.send({.target = "/app/r"});
        served += r.ok && r.status == 200 ? 1 : 0;
        EXPECT_TRUE(r.ok && r.status == 200) << r.error << " " << r.status;
        return r.header("X-Backend") == "s2";
    }));
    EXPECT_GT(served, 0);
    EXPECT_TRUE(site.stopClean());
}

TEST(ModuleTest, TlsFactsOfAnHttpsBrowserConnection)
{
    ASSERT_TRUE(vxTestToolInstalled("openssl"));
    ASSERT_TRUE(vxTestToolInstalled("curl"));
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s1})));
    const std::string d = site.apache.dir();
    // Makes two self-signed pairs, one for Apache and one for the browser. The shell chain stops
    // at the first failing command, so status 0 means that the files are there.
    VxTestCommand made = vxTestRun(
            "cd '" + d +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
            "/CN=127.0.0.1 -keyout server.key -out server.crt 2>&1 && openssl req -x509 -newkey "
            "rsa:2048 -nodes -days 2 -subj /CN=browser -keyout client.key -out client.crt 2>&1 "
            "&& chmod 644 server.key client.key");
    ASSERT_EQ(made.status, 0) << made.out;
    site.apache.loadModule("socache_shmcb");
    site.apache.loadModule("ssl");
    // optional_no_ca lets both calls below through: one without a certificate, and one whose
    // self-signed certificate no known authority has issued. The shmcb cache needs the
    // socache_shmcb module loaded above.
    site.apache.addConfig("SSLEngine on\nSSLCertificateFile \"" + d +
                          "/server.crt\"\nSSLCertificateKeyFile \"" + d +
                          "/server.key\"\nSSLVerifyClient optional_no_ca\n"
                          "SSLSessionCache \"shmcb:" +
                          d + "/run/ssl_cache(51200)\"\n");
    ASSERT_TRUE(site.start());

    s1.expectRequests(2);
    const std::string url = "https://127.0.0.1:" + std::to_string(site.apache.port());
    // -k accepts the self-signed server certificate. The two curl runs follow one another, so
    // seen[0] is the call without a client certificate and seen[1] the one with it.
    VxTestCommand plain = vxTestRun("curl -sk -o /dev/null -w '%{http_code}' " + url + "/app/tls");
    EXPECT_EQ(plain.out, "200");
    VxTestCommand withCert =
            vxTestRun("curl -sk --cert '" + d + "/client.crt' --key '" + d +
                      "/client.key' -o /dev/null -w '%{http_code}' " + url + "/app/tls-cert");
    EXPECT_EQ(withCert.out, "200");
    ASSERT_TRUE(s1.checkRequests());

    std::string pem = site.apache.readFile("client.crt");
    std::string body;
    // Builds the value expected in $VXCC: the PEM file without its BEGIN and END lines and with
    // the base64 lines joined, since a header value can't hold line breaks.
    for (size_t start = 0; start < pem.size();) {
        size_t nl = pem.find('\n', start);
        if (nl == std::string::npos) {
            break;
        }
        std::string line = pem.substr(start, nl - start);
        if (line.find("-----") == std::string::npos) {
            body += line;
        }
        start = nl + 1;
    }
    std::vector<VxTestRequest> seen = s1.requests();
    for (const VxTestRequest &q : seen) {
        SCOPED_TRACE(q.target);
        EXPECT_EQ(q.header("$VXIS"), "true");
        EXPECT_EQ(q.header("$VXSC"), "https");
        EXPECT_FALSE(q.header("$VXCS").empty());
        EXPECT_EQ(q.header("$VXCS").find(' '), std::string::npos);
    }
    EXPECT_FALSE(seen[0].hasHeader("$VXCC"));
    EXPECT_EQ(seen[1].header("$VXCC"), body);
    EXPECT_TRUE(site.stopClean());
}

TEST(ModuleTest, TheDirectiveInsideAVirtualHostStopsTheStart)
{
    VxTestSite site;
    ASSERT_TRUE(site.ready());
    ASSERT_TRUE(site.writeConfig(VxTestXml{}));
    // Apache itself replaces ${VX_TEST_PORT} when it reads its configuration. The directive names
    // a file that does exist, so the refusal is due to its place and not to a missing file.
    site.apache.addConfig("<VirtualHost 127.0.0.1:${VX_TEST_PORT}>\n    VarnexPluginConfig \"" +
                          site.configPath() + "\"\n</VirtualHost>\n");
    ::testing::AssertionResult started = site.start();
    ASSERT_FALSE(started);
    // Any configuration mistake would stop the start; the message has to name VirtualHost to show
    // that this rule did it.
    EXPECT_NE(std::string(started.message()).find("VirtualHost"), std::string::npos)
            << started.message();
}

TEST(ModuleTest, AFileThatFailsToParseLeavesEveryRequestToApache)
{
    VxTestSite site;
    // The Config element is left open, so the text is not well-formed XML.
    ASSERT_TRUE(site.writeConfig("<Config><Property Nme=\"x\"/>"));
    ASSERT_TRUE(site.apache.writeFile("htdocs/app/here.txt", "here\n"));
    ASSERT_TRUE(site.start());
    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/here.txt");
    // Other tests have paths under /app/ forwarded. Without a configuration the module claims
    // nothing, and Apache serves the file from htdocs.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "here\n");
    EXPECT_NE(site.apache.errorLog().find("unable to initialize varnex"), std::string::npos);
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleTest, KillWebServerStartUpOnParseErrStopsTheStart)
{
    VxTestSite site;
    ASSERT_TRUE(site.ready());
    ASSERT_TRUE(site.writeConfig(
            "<Config KillWebServerStartUpOnParseErr=\"true\"><Property Nme=\"x\"/></Config>"));
    site.apache.allowLogLine("Configuration Failed");
    // The listener may already take a connection before the start-up is refused.
    if (site.start()) {
        EXPECT_TRUE(site.apache.waitForErrorLog("Configuration Failed"));
        EXPECT_FALSE(site.apache.stop());
    }
    EXPECT_NE(site.apache.errorLog().find("the web server will not be started"), std::string::npos)
            << site.apache.errorLog();
}

TEST(ModuleTest, AnErrorDocumentRedirectToARoutedUriIsForwarded)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.body = "sorry\n"});
    VxTestSite site;
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s1})));
    site.apache.addConfig("ErrorDocument 404 /app/notfound\n");
    ASSERT_TRUE(site.start());

    s1.expectRequests(3);
    VxTestHttpClient client(site.apache.port());
    for (int i = 0; i < 3; ++i) {
        // These paths are not claimed, so Apache finds no file and redirects internally to
        // /app/notfound, which is routed. The server has to see that target and not the missing
        // name.
        VxTestHttpResponse r = client.send({.target = "/missing-" + std::to_string(i) + ".html"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "sorry\n");
    }
    ASSERT_TRUE(s1.checkRequests());
    EXPECT_EQ(s1.requests()[0].target, "/app/notfound");
    EXPECT_TRUE(site.stopClean());
}

TEST_P(ModuleMpmTest, AGracefulRestartStartsTheCoreAgainWithTheNewFile)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    VxTestSite site(GetParam());
    ASSERT_TRUE(site.start(vxTestOneCluster({&s1})));
    VxTestHttpResponse before = vxTestHttpGet(site.apache.port(), "/app/one");
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.header("X-Backend"), "s1");

    // The restart's clean-up destroys the configuration; the new pass loads the file anew.
    ASSERT_TRUE(site.writeConfig(vxTestOneCluster({&s2})));
    // Taken before the restart, so that the load message of the first start does not count as that
    // of the second.
    const size_t mark = site.apache.errorLogSize();
    ASSERT_TRUE(site.apache.gracefulRestart());
    EXPECT_FALSE(site.apache.errorLogLines("Varnex Plugins loaded.", mark).empty());
    // Each poll opens a new connection: after a graceful restart old children may still finish
    // their work, and a kept connection could stay with one of them.
    EXPECT_TRUE(vxTestEventually([&] {
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/two");
        return r.ok && r.header("X-Backend") == "s2";
    }));
    EXPECT_TRUE(site.stopClean());
}

// wrk through the module while one application server is stopped and started again and the
// configuration file is rewritten twice. VX_LOAD_SECONDS sets the duration (default 30).
TEST(ModuleTest, HoldsUnderLoadThroughAServerRestartAndTwoReloads)
{
    ASSERT_TRUE(vxTestToolInstalled("wrk"));
    const char *env = getenv("VX_LOAD_SECONDS");
    // A missing, non-numeric, zero or negative value gives 30, because atoi returns 0 for text
    // that is no number.
    const int seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 30;
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    VxTestBackend s3("s3");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2, &s3}));
    VxTestSite site;
    // s3 is already running but not yet in the file, so a request reaching it later proves the
    // first reload.
    ASSERT_TRUE(site.writeConfig(reloadingCluster({&s1, &s2})));
    // Apache's own keep-alive limit closes connections under wrk, which counts those as read
    // errors: lift it, so that every error counted is one of the module's.
    // Nor may Apache retire a spare child, which closes its kept-alive connections.
    site.apache.addConfig("MaxKeepAliveRequests 0\nKeepAliveTimeout 60\n");
    // Two processes of 64 threads give the 128 workers. With MaxSpareThreads at the same 128, the
    // idle threads can't exceed the limit that would make Apache end a child.
    site.apache.setMpmConfig("StartServers 2\nServerLimit 2\nThreadsPerChild 64\n"
                             "MinSpareThreads 1\nMaxSpareThreads 128\nMaxRequestWorkers 128\n");
    ASSERT_TRUE(site.start());

    const std::string out = site.apache.path("wrk.out");
    std::thread load([&] {
        // A generous per-request time-out: a loaded machine's pause is no error of the module.
        vxTestRun("wrk -t 4 -c 64 --timeout 10s -d " + std::to_string(seconds) +
                  "s http://127.0.0.1:" + std::to_string(site.apache.port()) + "/app/load > '" +
                  out + "' 2>&1");
    });
    // Takes a share of the run, so the steps scale with its length. In 30 s, s1 stops at about 6
    // s, returns at 10.5 s, and the first reload comes at about 15 s.
    auto pause = [&](double fraction) {
        std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<int>(seconds * 1000 * fraction)));
    };
    pause(0.2);
    s1.stop();
    pause(0.15);
    EXPECT_TRUE(s1.restart());
    pause(0.15);
    // First reload: s3 joins. Second: s1 leaves.
    EXPECT_TRUE(site.rewriteConfig(reloadingCluster({&s1, &s2, &s3})));
    // Relies on wrk still running, as no other client sends requests at this point.
    EXPECT_TRUE(vxTestEventually([&] { return s3.requestCount() > 0; })) << "the first reload";
    pause(0.15);
    EXPECT_TRUE(site.rewriteConfig(reloadingCluster({&s2, &s3})));
    pause(0.1);
    load.join();
    // Read after wrk has ended, so the count stands still and a change can only come from the ten
    // requests below.
    const int s1Before = s1.requestCount();
    for (int i = 0; i < 10; ++i) {
        VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/after");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(s1.requestCount(), s1Before) << "the second reload";

    std::string report = site.apache.readFile("wrk.out");
    // Part of wrk's closing summary, so it shows that the run got to its end. The two lines
    // checked next are printed by wrk only when such errors occurred, so their absence means none.
    EXPECT_NE(report.find("requests in"), std::string::npos) << report;
    EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
    EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
    EXPECT_TRUE(site.apache.stop());
    // Apache writes the level as [module:error], so this finds lines of that level from any
    // module. Even the outage of s1 must not leave one.
    EXPECT_EQ(site.apache.errorLog().find(":error]"), std::string::npos) << site.apache.errorLog();
}

} // namespace
