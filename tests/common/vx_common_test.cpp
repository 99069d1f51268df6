// The route decision: port for matching, virtual host and URI matching, whether a request is
// claimed, and which route wins.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_common.h"
#include "vx_log_capture.h"
#include "vx_result.h"
#include "vx_route_fixture.h"

namespace
{

// ---- Port for matching ----

TEST(PortForMatching, LogicalUnlessThePhysicalPortIsConfigured)
{
    LogCapture log(LOG_TRACE);
    RouteFixture f;
    // The Host information says 80 and the listening port is 8080, so the returned number alone
    // tells which of the two was used.
    RouteRequest r("alpha", 80, "/", 8080);
    EXPECT_EQ(varnexPortNumberForMatching(&r.info, f.config()), 80);
    EXPECT_TRUE(log.contains("TRACE: vx_common: varnexPortNumberForMatching: Using logical."));
    configSetUsePhysicalPortForMatching(f.config(), 1);
    EXPECT_EQ(varnexPortNumberForMatching(&r.info, f.config()), 8080);
    EXPECT_TRUE(log.contains("TRACE: vx_common: varnexPortNumberForMatching: Using physical."));
    // A null request info is answered with 0 and an error line, even with the physical port
    // configured.
    EXPECT_EQ(varnexPortNumberForMatching(nullptr, f.config()), 0);
    EXPECT_TRUE(log.contains("ERROR: vx_common: varnexPortNumberForMatching: Null req info."));
}

// ---- Virtual host match ----

struct VhostCase {
    std::initializer_list<const char *> hosts; // in order of addition
    const char *host;
    int port;
    int matched;
    int score; // added to counters that start at 100 and 200
    // Added to the second counter. It breaks ties between equal scores, as the "*ab" and "ab*"
    // rows show.
    int exact;
};

TEST(VhostMatch, ChoosesTheBestMatchingVirtualHost)
{
    // In these rows the score is the number of characters in the winning host name other than "*",
    // and the exact number counts those before the first "*": "*.example.com" gives 12 and 0,
    // "ab*" gives 2 and 2. The port and the IPv6 brackets do not count, so "[::1]:8443" gives 3
    // and 3. A bare "*" scores 1, not 0, and so can win.
    const VhostCase cases[] = {
            {{"*:80"}, "alpha", 80, 1, 1, 0},
            {{"*:80"}, "alpha", 443, 0, 0, 0},
            {{"*:*"}, "alpha", 443, 1, 1, 0},
            {{"alpha:80"}, "ALPHA", 80, 1, 5, 5}, // host names ignore case
            {{"Alpha:80"}, "alpha", 80, 1, 5, 5},
            {{"alpha:80"}, "alpha", 8080, 0, 0, 0},
            {{"alpha:*"}, "alpha", 8080, 1, 5, 5},
            {{"alpha:80"}, "alphabet", 80, 0, 0, 0}, // the whole host must match
            {{"*:80", "alpha:80", "al*:80"}, "alpha", 80, 1, 5, 5},
            {{"alpha:80", "*:80"}, "beta", 80, 1, 1, 0}, // the wildcard still matches
            {{"*.example.com:80", "www.*:80"}, "www.example.com", 80, 1, 12, 0},
            // Equal scores: the greater exact-match number wins, whatever the order.
            {{"*ab:80", "ab*:80"}, "ab", 80, 1, 2, 2},
            {{"ab*:80", "*ab:80"}, "ab", 80, 1, 2, 2},
            {{"[::1]:8443"}, "::1", 8443, 1, 3, 3},
            {{"localhost:80"}, nullptr, 80, 1, 9, 9}, // no host name: "localhost"
            {{"*:80"}, nullptr, 80, 1, 1, 0},
    };
    for (const VhostCase &c : cases) {
        RouteFixture f;
        VhostGroup *group = f.vhostGroup("g", c.hosts);
        ASSERT_NE(group, nullptr);
        // Starting above zero tells adding from assigning: a match on "alpha" must leave 105 and
        // 205, and a failed match must leave 100 and 200.
        int score = 100;
        int exact = 200;
        // The label names just the first host of the row, so a row needs at least one.
        std::string label = std::string(c.host != nullptr ? c.host : "(none)") + ":" +
                            std::to_string(c.port) + " in " + *c.hosts.begin();
        EXPECT_EQ(varnexVhostMatch(group, c.host, c.port, &score, &exact), c.matched) << label;
        EXPECT_EQ(score, 100 + c.score) << label;
        EXPECT_EQ(exact, 200 + c.exact) << label;
    }
}

TEST(VhostMatch, NoGroupMatchesEveryHostAndAnEmptyGroupNone)
{
    LogCapture log(LOG_TRACE);
    RouteFixture f;
    // Neither call may touch the counters. A missing group is a match worth nothing, which matters
    // for a route without any group: its total stays 0. An empty group, in contrast, is a failed
    // match.
    int score = 7;
    int exact = 3;
    EXPECT_EQ(varnexVhostMatch(nullptr, "alpha", 80, &score, &exact), 1);
    EXPECT_EQ(score, 7);
    EXPECT_EQ(exact, 3);
    EXPECT_TRUE(log.contains(
            "TRACE: vx_common: varnexVhostMatch: Found a match with no vhost group: alpha"));
    VhostGroup *empty = f.vhostGroup("empty", {});
    EXPECT_EQ(varnexVhostMatch(empty, "alpha", 80, &score, &exact), 0);
    EXPECT_TRUE(log.contains(
            "TRACE: vx_common: varnexVhostMatch: No vhosts in group: empty; Failed the match"));
    EXPECT_EQ(score, 7);
}

TEST(VhostMatch, TracesEachComparison)
{
    LogCapture log(LOG_TRACE);
    RouteFixture f;
    // Both hosts match alpha:80, and the traces below ask for both comparisons, so the walk does
    // not end at the first match. A port given as "*" appears in the trace as -1.
    VhostGroup *group = f.vhostGroup("hosts", {"*:80", "alpha:*"});
    int score = 0;
    int exact = 0;
    ASSERT_EQ(varnexVhostMatch(group, "alpha", 80, &score, &exact), 1);
    EXPECT_TRUE(log.contains("vx_common: varnexVhostMatch: Comparing 'alpha:-1' to 'alpha:80' in "
                             "VhostGroup: hosts (case 2)"));
    EXPECT_TRUE(log.contains("vx_common: varnexVhostMatch: Found a match 'alpha:-1' to "
                             "'alpha:80' in VhostGroup: hosts with score 5, exact match 5"));
    EXPECT_TRUE(log.contains(
            "vx_common: varnexVhostMatch: Comparing '*:80' to 'alpha:80' in VhostGroup: hosts"));
    EXPECT_TRUE(log.contains("vx_common: varnexVhostMatch: Found a match '*:80' to 'alpha:80' in "
                             "VhostGroup: hosts with score 1, exact match 0"));
    // On port 8080 only "alpha:*" can match. The counters still hold the sums of the first call,
    // so they are not compared here.
    ASSERT_EQ(varnexVhostMatch(group, "alpha", 8080, &score, &exact), 1);
    group = f.vhostGroup("only80", {"*:80"});
    ASSERT_EQ(varnexVhostMatch(group, "beta", 443, &score, &exact), 0);
    EXPECT_TRUE(log.contains("vx_common: varnexVhostMatch: Failed to match: beta:443"));
}

// ---- URI match ----

struct UriCase {
    std::initializer_list<const char *> uris; // in order of addition
    const char *uri;
    int matched;
    int score;
    int exact;
};

TEST(UriMatch, ChoosesTheBestMatchingUri)
{
    const UriCase cases[] = {
            {{"/app/*", "/app/x.jsp"}, "/app/x.jsp", 1, 10, 10},
            {{"/app/x.jsp", "/app/*"}, "/app/x.jsp", 1, 10, 10},
            {{"/app/*", "/app/x.jsp"}, "/app/y.jsp", 1, 5, 5},
            {{"/app/*"}, "/app", 0, 0, 0},
            {{"/app/*"}, "/App/x", 0, 0, 0}, // URIs keep case
            {{"/app/*"}, "/app/x.jsp;jsessionid=abc", 1, 5, 5},
            {{"/app/x.jsp"}, "/app/x.jsp;jsessionid=abc", 1, 10, 10},
            {{"/app/x.jsp"}, "/app/x.jsp;a;b", 1, 10, 10}, // cut at the first ";"
            {{"/app/x.jsp"}, "/app/x.jspx", 0, 0, 0},
            {{"*"}, "/anything", 0, 0, 0}, // matches, but a score of 0 never wins
            {{"*", "*.jsp"}, "/a/b.jsp", 1, 4, 0},
            {{"*/ab", "/ab"}, "/ab", 1, 3, 3}, // equal scores: the greater exact number
            {{"/ab", "*/ab"}, "/ab", 1, 3, 3},
            {{"/a/*"}, "", 0, 0, 0},
            {{"/a/*"}, ";/a/x", 0, 0, 0},
    };
    for (const UriCase &c : cases) {
        RouteFixture f;
        UriGroup *group = f.uriGroup("g", c.uris);
        ASSERT_NE(group, nullptr);
        int score = 100;
        int exact = 200;
        // The last two arguments receive the affinity names; null is accepted from a caller that
        // does not want them.
        EXPECT_EQ(varnexUriMatch(group, c.uri, &score, &exact, nullptr, nullptr), c.matched)
                << c.uri;
        EXPECT_EQ(score, 100 + c.score) << c.uri;
        EXPECT_EQ(exact, 200 + c.exact) << c.uri;
    }
}

TEST(UriMatch, ReportsTheAffinityNamesOfTheBestUri)
{
    RouteFixture f;
    UriGroup *group = f.uriGroup("g", {});
    f.addUri(group, "/app/*", "APPCOOKIE", "appid");
    f.addUri(group, "/app/x.jsp", "XCOOKIE", "xid");
    // Equal score and exact-match number: the URI added first stays.
    f.addUri(group, "/a*c", "FIRST", "first");
    // For "/abc" both patterns score 3, from "/", "a" and one more letter, and both have 2
    // characters before the first "*". Nothing is left to tell them apart but the order in which
    // they were added.
    f.addUri(group, "/a*b*", "SECOND", "second");
    struct Case {
        const char *uri;
        const char *cookie;
        const char *url;
    } cases[] = {
            {"/app/x.jsp", "XCOOKIE", "xid"},
            {"/app/y", "APPCOOKIE", "appid"},
            {"/abc", "FIRST", "first"},
    };
    for (const Case &c : cases) {
        // The marker text shows whether a name was really stored: a match must replace it in both
        // variables.
        const char *cookie = "unset";
        const char *url = "unset";
        int score = 0;
        int exact = 0;
        ASSERT_EQ(varnexUriMatch(group, c.uri, &score, &exact, &cookie, &url), 1) << c.uri;
        EXPECT_STREQ(cookie, c.cookie) << c.uri;
        EXPECT_STREQ(url, c.url) << c.uri;
    }
    // No match: the out names are left alone.
    const char *cookie = "unset";
    const char *url = "unset";
    // The counters may be null as well when only the names are of interest.
    EXPECT_EQ(varnexUriMatch(group, "/zzz", nullptr, nullptr, &cookie, &url), 0);
    EXPECT_STREQ(cookie, "unset");
    EXPECT_STREQ(url, "unset");
}

TEST(UriMatch, NoGroupMatchesEveryUriWithoutNamesAndNoUriMatchesNothing)
{
    LogCapture log(LOG_TRACE);
    RouteFixture f;
    int score = 7;
    int exact = 3;
    // Only the cookie name is asked for here, with null for the URL name, so the two can be
    // requested separately. Without a group there is no URI to take a name from, and the marker
    // stays.
    const char *cookie = "unset";
    EXPECT_EQ(varnexUriMatch(nullptr, "/x", &score, &exact, &cookie, nullptr), 1);
    EXPECT_EQ(score, 7);
    EXPECT_EQ(exact, 3);
    EXPECT_STREQ(cookie, "unset");
    EXPECT_TRUE(
            log.contains("TRACE: vx_common: varnexUriMatch: Found a match with no uri group: /x"));
    UriGroup *empty = f.uriGroup("empty", {});
    EXPECT_EQ(varnexUriMatch(empty, "/x", &score, &exact, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains(
            "TRACE: vx_common: varnexUriMatch: No uris in group: empty; Failing the match"));
    // The bare "*" fits "/x" but adds 0, so the result is the same as for no match at all: 0
    // returned, the failure traced and the counter still at 7.
    UriGroup *group = f.uriGroup("g", {"*"});
    EXPECT_EQ(varnexUriMatch(group, nullptr, &score, &exact, nullptr, nullptr), 0);
    EXPECT_EQ(varnexUriMatch(group, "/x", &score, &exact, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains("TRACE: vx_common: varnexUriMatch: Failed to match: /x"));
    EXPECT_EQ(score, 7);
}

TEST(UriMatch, StopsAtTheFirstUriLongerThanTheRequestAndLeavesTheUriAlone)
{
    LogCapture log(LOG_TRACE);
    RouteFixture f;
    // These score 2, 10 and 17. Only the first can match "/abc", what is left of the request once
    // its path parameter is cut off.
    UriGroup *group = f.uriGroup("g", {"/a*", "/abcdefgh/*", "/abcdefghijklmnop"});
    // A string literal is read-only: cutting it in place at ";" would crash.
    const char *uri = "/abc;j=12345";
    int score = 0;
    int exact = 0;
    ASSERT_EQ(varnexUriMatch(group, uri, &score, &exact, nullptr, nullptr), 1);
    // Only "/a*" counts: "/" and "a" make 2. The check after it confirms that the caller's string
    // still has its parameter, so the cut was made without writing to it.
    EXPECT_EQ(score, 2);
    EXPECT_STREQ(uri, "/abc;j=12345");
    // The walk ends at the URI whose score (17) exceeds the request's length.
    EXPECT_TRUE(log.contains("vx_common: varnexUriMatch: uri length smaller than uri defs so "
                             "skipping the rest"));
    EXPECT_TRUE(log.contains(
            "vx_common: varnexUriMatch: Found a match '/a*' to '/abc' in UriGroup: g with score "
            "2, exact match 2"));
}

// ---- Does the plug-in handle the request ----

// Two routes on one cluster: hosts alpha (any port) and *:80 with /app/*, and the host beta
// on 443 with every URI.
class ShouldHandle : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        f.vhostGroup("web", {"*:80", "alpha:*"});
        f.vhostGroup("secure", {"beta:443"});
        f.uriGroup("app", {"/app/*", "/app"});
        f.serverGroup("cluster");
        f.route("web", "app", "cluster");
        // A null URI group matches every path, so this route is decided by host and port alone.
        f.route("secure", nullptr, "cluster");
        // varnexShouldHandleRequest takes only the request info and finds its configuration
        // through this setting. It points into the fixture `f`, so TearDown takes it back before
        // `f` is destroyed.
        varnexSetConfigForTest(f.config());
    }
    void TearDown() override
    {
        varnexSetConfigForTest(nullptr);
    }

    RouteFixture f;
};

TEST_F(ShouldHandle, ClaimsWhatSomeRouteMatches)
{
    struct Case {
        const char *host;
        int hostPort;
        int listenPort;
        const char *uri;
        int result;
    } cases[] = {
            {"gamma", 80, 80, "/app/x", VX_OK},
            {"gamma", 80, 80, "/app", VX_OK},
            {"gamma", 80, 80, "/other", VX_NO_ROUTE},
            {"gamma", 8080, 8080, "/app/x", VX_NO_ROUTE},
            {"ALPHA", 8080, 8080, "/app/x", VX_OK},
            {"beta", 443, 443, "/anything", VX_OK},
            {"beta", 80, 80, "/anything", VX_NO_ROUTE},
            // The port of the Host information decides, not the listening port.
            {"gamma", 80, 8080, "/app/x", VX_OK},
            {"beta", 8443, 443, "/x", VX_NO_ROUTE},
            {"gamma", 80, 80, "/app/x.jsp;jsessionid=abc", VX_OK},
            {"gamma", 80, 80, nullptr, VX_NO_ROUTE},
    };
    for (const Case &c : cases) {
        RouteRequest r(c.host, c.hostPort, c.uri, c.listenPort);
        EXPECT_EQ(varnexShouldHandleRequest(&r.info), c.result)
                << c.host << ":" << c.hostPort << " (" << c.listenPort << ") "
                << (c.uri != nullptr ? c.uri : "(none)");
    }
}

TEST_F(ShouldHandle, PhysicalPortWhenConfigured)
{
    // The two requests below are mirror images: one has port 80 only in the Host information, the
    // other only as the listening port. With this setting just the second one meets "*:80".
    configSetUsePhysicalPortForMatching(f.config(), 1);
    RouteRequest wrong("gamma", 80, "/app/x", 8080);
    EXPECT_EQ(varnexShouldHandleRequest(&wrong.info), VX_NO_ROUTE);
    RouteRequest right("gamma", 8080, "/app/x", 80);
    EXPECT_EQ(varnexShouldHandleRequest(&right.info), VX_OK);
}

TEST_F(ShouldHandle, MissingHostIsLocalhost)
{
    LogCapture log(LOG_DEBUG);
    // Added after SetUp has handed over the configuration. The function works on that same
    // configuration, so the new route takes part in the decision.
    f.vhostGroup("local", {"localhost:9080"});
    f.route("local", "app", "cluster");
    RouteRequest r(nullptr, 9080, "/app/x");
    EXPECT_EQ(varnexShouldHandleRequest(&r.info), VX_OK);
    // The default host is written into the caller's request info. varnexFindServerGroup uses the
    // same default but leaves the info as it was.
    ASSERT_NE(r.info.hostname, nullptr);
    EXPECT_STREQ(r.info.hostname, "localhost");
    EXPECT_TRUE(log.contains("DEBUG: vx_common: varnexShouldHandleRequest: hostname NULL setting "
                             "to localhost"));
}

TEST_F(ShouldHandle, LogsTheDecisionAtDetailLevel)
{
    LogCapture log(LOG_DETAIL);
    RouteRequest yes("gamma", 80, "/app/x");
    ASSERT_EQ(varnexShouldHandleRequest(&yes.info), VX_OK);
    EXPECT_TRUE(log.contains("DETAIL: vx_common: varnexShouldHandleRequest: trying to match a "
                             "route for: vhost='gamma'; uri='/app/x'"));
    RouteRequest no("gamma", 80, "/other");
    ASSERT_EQ(varnexShouldHandleRequest(&no.info), VX_NO_ROUTE);
    EXPECT_TRUE(log.contains("DETAIL: vx_common: varnexShouldHandleRequest: Not Varnex Request."));
}

TEST_F(ShouldHandle, PathWithADotSegmentBehindPathParametersIsNeverClaimed)
{
    LogCapture log(LOG_WARN);
    struct Case {
        const char *uri;
        int result;
    } cases[] = {
            {"/app/..;/admin/x", VX_NO_ROUTE}, // the application server would serve /admin/x
            {"/app/.;x=1/y", VX_NO_ROUTE},
            {"/app/..;jsessionid=1", VX_NO_ROUTE},
            {"/app/x/..", VX_NO_ROUTE},
            {"/app/...;/x", VX_OK}, // three dots are a plain name
            {"/app/..x;/y", VX_OK},
            {"/app/x;..", VX_OK},          // ".." is a parameter here, not a segment
            {"/app/%2e%2e;/admin", VX_OK}, // decoded path: "%2e" is literal text
    };
    for (const Case &c : cases) {
        RouteRequest r("gamma", 80, c.uri);
        EXPECT_EQ(varnexShouldHandleRequest(&r.info), c.result) << c.uri;
    }
    EXPECT_TRUE(log.contains("WARNING: vx_common: varnexShouldHandleRequest: Refusing a path with "
                             "a dot segment: uri='/app/..;/admin/x'"));
}

TEST_F(ShouldHandle, RouteWithoutGroupsClaimsNothing)
{
    // The claim follows the rule of varnexFindServerGroup (a total score above 0), so a
    // claimed request always finds its route.
    RouteFixture bare;
    bare.serverGroup("cluster");
    bare.route(nullptr, nullptr, "cluster");
    varnexSetConfigForTest(bare.config());
    RouteRequest r("gamma", 80, "/app/x");
    EXPECT_EQ(varnexShouldHandleRequest(&r.info), VX_NO_ROUTE);
    // The same request info is put to both functions, which must agree: if the claim were wider
    // than the choice of route, a claimed request would end without a server group.
    Request request = routeDecisionRequest(bare.config(), &r.info);
    EXPECT_EQ(varnexFindServerGroup(&request), VX_NO_ROUTE);
}

// Uses no fixture, so no configuration is set up. The second call passes null and must be declined
// in the same way, not crash.
TEST(ShouldHandleWithoutConfig, DeclinesAndNoneInfoToo)
{
    varnexSetConfigForTest(nullptr);
    RouteRequest r("gamma", 80, "/app/x");
    EXPECT_EQ(varnexShouldHandleRequest(&r.info), VX_NO_ROUTE);
    EXPECT_EQ(varnexShouldHandleRequest(nullptr), VX_NO_ROUTE);
}

// ---- Choosing the route ----

class FindServerGroup : public ::testing::Test
{
  protected:
    // Runs the decision for one request and returns its result; the Request keeps what was
    // stored.
    int find(const char *host, int port, const char *uri, const char *encodedUri = nullptr)
    {
        // The RouteRequest is kept in a member, not a local, so that a test can still look at
        // r->info after the decision. The next find() replaces both it and the Request.
        r = std::make_unique<RouteRequest>(host, port, uri);
        // The raw path is null unless a test gives one; then only the decoded path is there to be
        // checked.
        r->info.encodedUri = encodedUri;
        request = routeDecisionRequest(f.config(), &r->info);
        return varnexFindServerGroup(&request);
    }
    const char *chosen() const
    {
        // Meant for use after a find() that returned VX_OK. After the other results the tests
        // expect the stored server group to be null.
        return serverGroupGetName(requestGetServerGroup(&request));
    }

    RouteFixture f;
    std::unique_ptr<RouteRequest> r;
    Request request{};
};

TEST_F(FindServerGroup, TheLongerUriWins)
{
    f.vhostGroup("hosts", {"*:80"});
    f.uriGroup("a", {"/a/*"});
    f.uriGroup("ab", {"/a/b/*"});
    f.serverGroup("one");
    f.serverGroup("two");
    f.route("hosts", "a", "one");
    f.route("hosts", "ab", "two");
    ASSERT_EQ(find("h", 80, "/a/b/c"), VX_OK);
    EXPECT_STREQ(chosen(), "two");
    ASSERT_EQ(find("h", 80, "/a/x"), VX_OK);
    EXPECT_STREQ(chosen(), "one");
    EXPECT_EQ(requestGetVhostGroup(&request), configGetVhostGroup(f.config(), "hosts"));
    EXPECT_EQ(find("h", 80, "/b"), VX_NO_ROUTE);
    // Each find() starts with a new Request, so this null is the result of the failed decision and
    // nothing is carried over from the one before.
    EXPECT_EQ(requestGetServerGroup(&request), nullptr);
}

TEST_F(FindServerGroup, VirtualHostAndUriScoresAddUp)
{
    f.vhostGroup("any", {"*:80"});       // 1
    f.vhostGroup("named", {"alpha:80"}); // 5
    f.uriGroup("long", {"/app/x/*"});    // 7
    f.uriGroup("short", {"/app/*"});     // 5
    f.serverGroup("anyLong");
    f.serverGroup("namedShort");
    f.route("any", "long", "anyLong");       // 8
    f.route("named", "short", "namedShort"); // 10
    // Judged by the URI alone, 7 against 5, the other route would win; the named host turns it
    // round. For beta the named host does not match, so its route drops out.
    ASSERT_EQ(find("alpha", 80, "/app/x/y"), VX_OK);
    EXPECT_STREQ(chosen(), "namedShort");
    ASSERT_EQ(find("beta", 80, "/app/x/y"), VX_OK);
    EXPECT_STREQ(chosen(), "anyLong");
}

TEST_F(FindServerGroup, OnEqualScoresTheGreaterExactMatchThenTheRouteAddedLast)
{
    f.vhostGroup("hosts", {"*:80"});
    f.uriGroup("prefix", {"/ab*"}); // score 3, exact 3
    f.uriGroup("suffix", {"*/ab"}); // score 3, exact 0
    f.serverGroup("p");
    f.serverGroup("s");
    f.route("hosts", "prefix", "p");
    f.route("hosts", "suffix", "s"); // met first, but its exact-match number is lower
    // Both totals are 1 + 3 = 4, so the exact numbers decide, 3 against 0. The suffix route is met
    // first and has to be replaced on an equal score.
    ASSERT_EQ(find("h", 80, "/ab"), VX_OK);
    EXPECT_STREQ(chosen(), "p");

    RouteFixture g;
    g.vhostGroup("hosts", {"*:80"});
    g.uriGroup("app", {"/app/*"});
    g.serverGroup("first");
    g.serverGroup("second");
    g.route("hosts", "app", "first");
    // Same groups, so the same score and exact number as the route before. Routes are met from the
    // last added to the first and a full tie replaces nothing, so "second" stays.
    g.route("hosts", "app", "second");
    RouteRequest rr("h", 80, "/app/x");
    Request req = routeDecisionRequest(g.config(), &rr.info);
    ASSERT_EQ(varnexFindServerGroup(&req), VX_OK);
    EXPECT_STREQ(serverGroupGetName(requestGetServerGroup(&req)), "second");
}

TEST_F(FindServerGroup, StoresTheAffinityNamesOfTheWinningUri)
{
    f.vhostGroup("hosts", {"*:80"});
    UriGroup *app = f.uriGroup("app", {});
    f.addUri(app, "/app/*", "APPSESSION", "appsession");
    f.serverGroup("cluster");
    f.serverGroup("all");
    f.route("hosts", "app", "cluster");
    // Added last and therefore met first, with a total of 1 from the host. For "/app/x" the other
    // route reaches 1 + 5 = 6 and must bring its own affinity names along with its server group.
    f.route("hosts", nullptr, "all");
    ASSERT_EQ(find("h", 80, "/app/x"), VX_OK);
    EXPECT_STREQ(chosen(), "cluster");
    EXPECT_STREQ(requestGetAffinityCookie(&request), "APPSESSION");
    EXPECT_STREQ(requestGetAffinityURL(&request), "appsession");
    // A route without URI group gives no names of its own: the defaults.
    ASSERT_EQ(find("h", 80, "/other"), VX_OK);
    EXPECT_STREQ(chosen(), "all");
    EXPECT_STREQ(requestGetAffinityCookie(&request), "JSESSIONID");
    EXPECT_STREQ(requestGetAffinityURL(&request), "jsessionid");
}

TEST_F(FindServerGroup, WinningRouteWithoutServerGroupIsNotAcceptable)
{
    LogCapture log(LOG_ERROR);
    f.vhostGroup("hosts", {"*:80"});
    f.uriGroup("app", {"/app/*"});
    f.uriGroup("long", {"/app/long/*"});
    f.serverGroup("cluster");
    f.route("hosts", "long", "missing");       // no such group: none
    f.route("hosts", "app", "cluster");        // met first
    ASSERT_EQ(find("h", 80, "/app/x"), VX_OK); // the route without group does not match
    EXPECT_STREQ(chosen(), "cluster");
    // The route without a server group wins with 1 + 10 = 11 against 6. The cluster route matches
    // too, but it is not used as a substitute: the request fails with an error line.
    EXPECT_EQ(find("h", 80, "/app/long/x"), VX_NOT_ACCEPTABLE);
    EXPECT_EQ(requestGetServerGroup(&request), nullptr);
    EXPECT_TRUE(log.contains(
            "ERROR: vx_common: varnexFindServerGroup: Failed to get the server group"));
}

TEST_F(FindServerGroup, LosingRouteWithoutServerGroupDoesNotMatter)
{
    f.vhostGroup("hosts", {"*:80"});
    f.uriGroup("app", {"/app/*"});
    f.uriGroup("long", {"/app/long/*"});
    f.serverGroup("cluster");
    // This route has no server group either, but it totals only 6 against 11, so the gap has no
    // effect on the result.
    f.route("hosts", "app", "missing");
    f.route("hosts", "long", "cluster"); // met first and scores higher
    ASSERT_EQ(find("h", 80, "/app/long/x"), VX_OK);
    EXPECT_STREQ(chosen(), "cluster");
}

TEST_F(FindServerGroup, MissingHostIsLocalhostAndTheRequestInfoIsLeftAlone)
{
    f.vhostGroup("local", {"localhost:80"});
    f.uriGroup("app", {"/app/*"});
    f.serverGroup("cluster");
    f.route("local", "app", "cluster");
    ASSERT_EQ(find(nullptr, 80, "/app/x"), VX_OK);
    EXPECT_STREQ(chosen(), "cluster");
    // The default host is used for matching only and is not written back, unlike in
    // varnexShouldHandleRequest.
    EXPECT_EQ(r->info.hostname, nullptr);
}

TEST_F(FindServerGroup, DotSegmentInTheDecodedOrTheForwardedPathIsNoRoute)
{
    LogCapture log(LOG_WARN);
    f.vhostGroup("hosts", {"*:80"});
    f.uriGroup("app", {"/app/*"});
    f.serverGroup("cluster");
    f.route("hosts", "app", "cluster");
    EXPECT_EQ(find("h", 80, "/app/..;/admin"), VX_NO_ROUTE);
    // The raw path forwarded with "varnex-nocanon" is checked too, "%2e" being a dot there.
    EXPECT_EQ(find("h", 80, "/app/x", "/app/%2e%2E;/admin"), VX_NO_ROUTE);
    // One dot written plainly and one encoded, followed by a parameter: decoded and cut at the
    // ";", the segment is "..". The decoded path "/app/x" would pass, so the raw path alone causes
    // the refusal.
    EXPECT_EQ(find("h", 80, "/app/x", "/app/.%2e;x/admin"), VX_NO_ROUTE);
    EXPECT_TRUE(log.contains("WARNING: vx_common: varnexFindServerGroup: Refusing a path with a "
                             "dot segment: uri='/app/x'; encoded uri='/app/%2e%2E;/admin'"));
    // Decoded, this segment is "x.", an ordinary name that merely ends in a dot, so the route is
    // found.
    EXPECT_EQ(find("h", 80, "/app/x", "/app/x%2e;y"), VX_OK);
    EXPECT_EQ(find("h", 80, "/app/x", "/app/x"), VX_OK);
}

TEST_F(FindServerGroup, WithoutConfigOrRequestInfo)
{
    RouteRequest rr("h", 80, "/x");
    Request req = routeDecisionRequest(nullptr, &rr.info);
    EXPECT_EQ(varnexFindServerGroup(&req), VX_NOT_ACCEPTABLE);
    // A missing configuration, a missing request info and a null request all give
    // VX_NOT_ACCEPTABLE, while a configuration without routes gives VX_NO_ROUTE. Callers can thus
    // tell a broken set-up from a request that is not theirs.
    req = routeDecisionRequest(f.config(), nullptr);
    EXPECT_EQ(varnexFindServerGroup(&req), VX_NOT_ACCEPTABLE);
    EXPECT_EQ(varnexFindServerGroup(nullptr), VX_NOT_ACCEPTABLE);
    // An empty configuration has no route.
    EXPECT_EQ(find("h", 80, "/x"), VX_NO_ROUTE);
}

TEST_F(FindServerGroup, LogsTheWinnerAndEscapesOutsideText)
{
    LogCapture log(LOG_TRACE);
    f.vhostGroup("hosts", {"*:80"});
    f.uriGroup("app", {"/app/*"});
    f.serverGroup("cluster");
    f.route("hosts", "app", "cluster");
    ASSERT_EQ(find("h\r\nFORGED", 80, "/app/\r\n[01/Jan/2026:00:00:00.00000] FORGED"), VX_OK);
    // The best score starts at 0 and must be exceeded, which is why a route with a total of 0 is
    // not chosen.
    EXPECT_TRUE(log.contains("TRACE: vx_common: varnexFindServerGroup: Setting the server group: "
                             "cluster; curScore of 6 greater than high of 0"));
    EXPECT_TRUE(log.contains("DETAIL: vx_common: varnexFindServerGroup: Setting the server group: "
                             "cluster; highScore: 6; highExactMatch: 5; affinityCookie: "
                             "JSESSIONID; affinityURL: jsessionid"));
    EXPECT_TRUE(log.contains("vx_common: varnexFindServerGroup: trying to match a route for: "
                             "vhost='h\\x0d\\x0aFORGED'; uri='/app/\\x0d\\x0a[01/Jan"));
    // Every line is one whole log line: no text from the request starts a line of its own.
    std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string &line : lines) {
        // A line broken off inside the host would start with "F" and fail here. One broken off
        // inside the path would start with "[", like a real line, so the search for a carriage
        // return is needed as well.
        EXPECT_EQ(line.rfind("[", 0), 0u) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_EQ(find("h", 80, "/other"), VX_NO_ROUTE);
    EXPECT_TRUE(log.contains("TRACE: vx_common: varnexFindServerGroup: Not Varnex Request."));
}

} // namespace
