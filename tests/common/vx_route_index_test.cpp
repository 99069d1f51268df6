// The route index must give exactly the walk's answer. Random configurations over a small
// alphabet make patterns, host names and request paths collide often: prefixes shared
// across groups, stars, escapes, path parameters, scores longer than the path, ties.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_common.h"
#include "vx_log_capture.h"
#include "vx_result.h"
#include "vx_route_fixture.h"
#include "vx_server_group.h"
#include "vx_uri_index.h"

namespace
{

// The full outcome of one request, kept so that the walk and the index can be compared as a whole.
// Groups are compared by address, and the affinity names by content, as copies that do not depend
// on the Request they came from.
struct Decision {
    int claimed;
    int found;
    const ServerGroup *serverGroup;
    const VhostGroup *vhostGroup;
    std::string cookie;
    std::string url;

    bool operator==(const Decision &) const = default;
};

// Asks two questions with separate RouteRequests, so the lookup starts from a fresh record.
// varnexShouldHandleRequest takes no Config and relies on the one installed by
// varnexSetConfigForTest, while varnexFindServerGroup gets its Config through the Request. If the
// lookup fails, the pointers stay null and the strings empty, so two failures are equal when
// claimed and the result code agree.
Decision decide(Config *config, const char *host, int port, const char *uri)
{
    Decision d{};
    RouteRequest r(host, port, uri);
    d.claimed = varnexShouldHandleRequest(&r.info);
    RouteRequest again(host, port, uri);
    Request request = routeDecisionRequest(config, &again.info);
    d.found = varnexFindServerGroup(&request);
    if (d.found == VX_OK) {
        d.serverGroup = requestGetServerGroup(&request);
        d.vhostGroup = requestGetVhostGroup(&request);
        // A std::string cannot be assigned from null, so a successful lookup has to supply both
        // names, even for a URI that was added without a URL name.
        d.cookie = requestGetAffinityCookie(&request);
        d.url = requestGetAffinityURL(&request);
    }
    return d;
}

// Draws configurations and requests from one seeded generator. The same seed with the same order
// of draws repeats the same case, so adding or moving a draw changes what follows for that seed.
class RandomConfig
{
  public:
    explicit RandomConfig(uint32_t seed) : rng_(seed)
    {
    }

    // Both lengths are inclusive and may be 0, but the alphabet must not be empty: pick would then
    // be called with a high of -1.
    std::string text(const char *alphabet, int minLength, int maxLength)
    {
        std::string alpha(alphabet);
        int length = pick(minLength, maxLength);
        std::string s;
        for (int i = 0; i < length; ++i) {
            s += alpha[static_cast<size_t>(pick(0, static_cast<int>(alpha.size()) - 1))];
        }
        return s;
    }

    // Both ends are included and low must not exceed high; pick(0, 2) == 0 is therefore true about
    // one time in three.
    int pick(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(rng_);
    }

    // Returns a reference into the vector, which must not be empty and must outlive the use.
    template <typename T>
    const T &oneOf(const std::vector<T> &items)
    {
        return items[static_cast<size_t>(pick(0, static_cast<int>(items.size()) - 1))];
    }

    // Paths and patterns over a few bytes, with structured ones mixed in.
    std::string uriPattern()
    {
        static const std::vector<std::string> fixed = {
                "/app/*", "/app",   "/app/x.jsp", "*.jsp",      "*",     "/*",   "/a/*",   "/a/b/*",
                "*/b/*",  "/a\\*b", "/A/*",       "/app/*.jsp", "*.png", "/a/b", "/ab*ba", "/a;b"};
        if (pick(0, 2) == 0) {
            return oneOf(fixed);
        }
        std::string s = "/";
        // The alphabet includes the star and the backslash, so stars fall anywhere and a pattern
        // may even end in a lone backslash. With the leading slash it has at most 8 characters.
        s += text("ab/*.\\", 0, 7);
        return s;
    }

    std::string path()
    {
        static const std::vector<std::string> fixed = {
                "/app",   "/app/", "/app/x.jsp",    "/app/x.jsp;jsessionid=abc:1",
                "/a/b/c", "/a",    "/static/y.png", "/a*b",
                "/x.jsp", "/",     "/A/b",          "/app/deep/path/x.jsp"};
        if (pick(0, 2) == 0) {
            return oneOf(fixed);
        }
        std::string s = "/";
        // Here the star is an ordinary byte of the path, and the semicolon begins a path
        // parameter, often in an odd place.
        s += text("ab/.;*", 0, 9);
        return s;
    }

    // Creates the groups first, since routes refer to them by name and draw their numbers from the
    // counts made here. Groups may stay empty. It returns void because ASSERT_EQ requires that; a
    // failure there leaves this method but not the calling test.
    void build(RouteFixture &f)
    {
        static const std::vector<const char *> hosts = {"*",
                                                        "*:*",
                                                        "*:80",
                                                        "*:443",
                                                        "alpha",
                                                        "alpha:8080",
                                                        "ALPHA:*",
                                                        "*.example.com",
                                                        "beta*",
                                                        "b*a",
                                                        "localhost",
                                                        "[::1]:80",
                                                        "www.example.com",
                                                        "WWW.Example.COM:443",
                                                        "al\\pha",
                                                        "*.EXAMPLE.*:*"};
        int vhostGroups = pick(1, 4);
        for (int g = 0; g < vhostGroups; ++g) {
            std::string name = "v" + std::to_string(g);
            VhostGroup *group = f.vhostGroup(name.c_str(), {});
            int count = pick(0, 6);
            for (int i = 0; i < count; ++i) {
                Vhost *vhost = vhostCreate();
                ASSERT_EQ(vhostSetHostname(vhost, oneOf(hosts)), 1);
                vhostGroupAddVhost(group, vhost);
            }
        }
        int uriGroups = pick(1, 5);
        for (int g = 0; g < uriGroups; ++g) {
            std::string name = "u" + std::to_string(g);
            UriGroup *group = f.uriGroup(name.c_str(), {});
            int count = pick(0, 9);
            for (int i = 0; i < count; ++i) {
                // The name identifies the single URI: C2_5 is the sixth one of group u2. Equal
                // cookies therefore show that the same URI won, not merely one from the same
                // group.
                std::string cookie = "C" + std::to_string(g) + "_" + std::to_string(i);
                Uri *uri = f.addUri(group, uriPattern().c_str(), cookie.c_str(),
                                    pick(0, 1) == 0 ? "u" : nullptr);
                // Now and then a score set after insertion, out of the list's order.
                if (uri != nullptr && pick(0, 15) == 0) {
                    uriSetScore(uri, pick(0, 12));
                }
            }
        }
        int serverGroups = pick(1, 3);
        for (int g = 0; g < serverGroups; ++g) {
            f.serverGroup(("s" + std::to_string(g)).c_str());
        }
        int routes = pick(1, 7);
        for (int r = 0; r < routes; ++r) {
            std::string v = "v" + std::to_string(pick(0, vhostGroups - 1));
            std::string u = "u" + std::to_string(pick(0, uriGroups - 1));
            std::string s = "s" + std::to_string(pick(0, serverGroups - 1));
            // About one route in six has no virtual host group, and as many have no URI group. The
            // server group is always named, because uriIndexCreate refuses a Config with a route
            // that lacks one.
            f.route(pick(0, 5) == 0 ? nullptr : v.c_str(), pick(0, 5) == 0 ? nullptr : u.c_str(),
                    s.c_str());
        }
    }

  private:
    std::mt19937 rng_;
};

class RouteIndex : public ::testing::Test
{
  protected:
    // Runs even when an ASSERT has left the test body early, so the installed Config does not
    // carry over into the next test.
    void TearDown() override
    {
        varnexSetConfigForTest(nullptr);
    }
};

TEST_F(RouteIndex, GivesTheWalksAnswerOnRandomConfigurations)
{
    const std::vector<const char *> hosts = {
            "alpha", "ALPHA", "beta", "www.example.com", "x.EXAMPLE.com", nullptr, "localhost",
            "ba",    "::1",   "bxa"};
    const std::vector<int> ports = {80, 443, 8080, 9};
    int decided = 0;
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        RouteFixture f;
        RandomConfig random(seed);
        random.build(f);
        varnexSetConfigForTest(f.config());
        struct Ask {
            const char *host;
            int port;
            // Owns its text because path() returns a temporary; the host pointers can stay bare,
            // as they refer to literals.
            std::string uri;
        };
        std::vector<Ask> asks;
        std::vector<Decision> walked;
        for (int i = 0; i < 150; ++i) {
            // The braces fix the three draws to left-to-right order, which keeps a seed's sequence
            // of requests well defined.
            asks.push_back({random.oneOf(hosts), random.oneOf(ports), random.path()});
            // Recorded while the Config has no index yet, so this is the walk's own answer.
            walked.push_back(decide(f.config(), asks.back().host, asks.back().port,
                                    asks.back().uri.c_str()));
        }
        UriIndex *index = uriIndexCreate(f.config());
        ASSERT_NE(index, nullptr) << "seed " << seed;
        configSetUriIndex(f.config(), index);
        for (size_t i = 0; i < asks.size(); ++i) {
            Decision indexed = decide(f.config(), asks[i].host, asks[i].port, asks[i].uri.c_str());
            ASSERT_EQ(indexed, walked[i])
                    << "seed " << seed << " host " << (asks[i].host ? asks[i].host : "(none)")
                    << ":" << asks[i].port << " uri " << asks[i].uri;
            UriIndexAnswer answer{};
            // The index is also asked directly, because decide gives the same result whether the
            // index answered or left the request to the walk. Each answered lookup adds 1, so the
            // sum must reach 400 * 150 = 60000.
            decided += uriIndexFindRoute(index, asks[i].host, asks[i].port, asks[i].uri.c_str(),
                                         &answer);
            if (walked[i].found == VX_OK) {
                ASSERT_NE(answer.route, nullptr);
            }
        }
    }
    // Every lookup was answered by the index, none left to the walk.
    EXPECT_EQ(decided, 400 * 150);
}

// Ties between routes, URIs and virtual hosts go the walk's way: the route added last, the
// URI added first, whichever virtual host.
TEST_F(RouteIndex, BreaksTiesAsTheWalk)
{
    RouteFixture f;
    f.vhostGroup("hosts", {"alpha:80", "ALPHA:80", "*:80"});
    UriGroup *first = f.uriGroup("first", {});
    f.addUri(first, "/app/*", "FIRST");
    // Same pattern as the line before, so the cookie is what tells which of the two won.
    f.addUri(first, "/app/*", "SECOND");
    f.uriGroup("other", {"/app/*"});
    ServerGroup *older = f.serverGroup("older");
    ServerGroup *newer = f.serverGroup("newer");
    f.route("hosts", "first", "older");
    f.route("hosts", "other", "newer");
    configSetUriIndex(f.config(), uriIndexCreate(f.config()));
    ASSERT_NE(configGetUriIndex(f.config()), nullptr);
    Decision d = decide(f.config(), "Alpha", 80, "/app/a");
    EXPECT_EQ(d.serverGroup, newer);
    // Repeats the first route at the end of the list. Hosts and URIs are unchanged, so the switch
    // from newer to older comes from route order alone.
    f.route("hosts", "first", "older"); // now the last added, and the index is rebuilt
    configSetUriIndex(f.config(), uriIndexCreate(f.config()));
    d = decide(f.config(), "Alpha", 80, "/app/a");
    EXPECT_EQ(d.serverGroup, older);
    EXPECT_EQ(d.cookie, "FIRST");
}

// A route without server group fails the decision at the point the walk meets it, so the
// index leaves such a Config to the walk; so does trace logging, whose lines the walk writes.
TEST_F(RouteIndex, LeavesToTheWalkWhatOnlyTheWalkCanAnswer)
{
    RouteFixture f;
    f.vhostGroup("hosts", {"*:80"});
    f.uriGroup("app", {"/app/*"});
    f.serverGroup("cluster");
    f.route("hosts", "app", "cluster");
    UriIndex *index = uriIndexCreate(f.config());
    ASSERT_NE(index, nullptr);
    UriIndexAnswer answer{};
    EXPECT_EQ(uriIndexFindRoute(index, "alpha", 80, nullptr, &answer), 0);
    {
        // Trace level lasts as long as this block; the same request is answered again once the
        // capture is gone.
        LogCapture log(LOG_TRACE);
        EXPECT_EQ(uriIndexFindRoute(index, "alpha", 80, "/app/x", &answer), 0);
    }
    EXPECT_EQ(uriIndexFindRoute(index, "alpha", 80, "/app/x", &answer), 1);
    EXPECT_EQ(answer.score, 1 + 5);
    // This index was never handed to a Config, so the test has to destroy it.
    uriIndexDestroy(index);

    // No server group was added under this name, which leaves the route without one.
    f.route("hosts", "app", "missing");
    EXPECT_EQ(uriIndexCreate(f.config()), nullptr);
    EXPECT_EQ(configSetUriIndex(nullptr, uriIndexCreate(f.config())), 0);
}

} // namespace
