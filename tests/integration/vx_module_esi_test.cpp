// ESI page assembly through the module inside a real apache2: the tests' own application
// server answers pages and fragments (counting the requests for each path), the browser side
// sees the assembled page, and the back end's records show what was fetched and how.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

namespace
{

using namespace std::string_literals;

// What a page that asks for ESI processing carries; fragments with it are parsed too.
const std::string PARSE = "content=\"ESI/1.0\"";
// The header our module sends to the application server when it may answer with ESI.
const std::string CAPABILITY = "VX-ESI=\"ESI/1.0+\"";

VxTestAnswer esiPage(std::string body, std::string control = PARSE, VxTestHeaders more = {})
{
    VxTestAnswer a = VxTestAnswer::ok(std::move(body));
    a.headers = std::move(more);
    a.headers.emplace_back("Surrogate-Control", std::move(control));
    return a;
}

// A fragment the module may keep for `maxAge` seconds under the ID `rules` give.
VxTestAnswer cacheable(std::string body, int maxAge = 60, std::string rules = "URL")
{
    return esiPage(std::move(body),
                   "max-age=" + std::to_string(maxAge) + ", cacheid=\"" + rules + "\"");
}

VxTestXml esiXml(const VxTestBackend &s1, VxTestProperties properties = {})
{
    VxTestXml o = vxTestOneCluster({&s1});
    o.properties = std::move(properties);
    return o;
}

// One request on a connection of its own, so that prefork's single child is free again.
VxTestHttpResponse get(const VxTestSite &site, std::string target, VxTestHeaders headers = {})
{
    VxTestHttpClient client(site.apache.port());
    return client.send(
            {.target = std::move(target), .headers = std::move(headers), .keepAlive = false});
}

// The server's stop and its checks, and no problem line of the module in either log but
// those containing one of `expected`.
::testing::AssertionResult stopClean(VxTestSite &site,
                                     const std::vector<std::string> &expected = {})
{
    ::testing::AssertionResult stopped = site.stopClean(expected);
    if (!stopped) {
        return stopped;
    }
    // One prefork child that is busy makes Apache say it reached MaxRequestWorkers: its own
    // sizing, not the module's.
    std::vector<std::string> apache = expected;
    apache.push_back("AH00161: server reached MaxRequestWorkers");
    return vxTestLogClean("Apache's error log", site.apache.errorLog(), apache);
}

// A site of one child process, so that every request meets the same ESI cache.
struct EsiSite {
    explicit EsiSite(const char *mpm) : site(mpm)
    {
        site.apache.setOneProcess();
    }
    ::testing::AssertionResult start(VxTestProperties properties = {})
    {
        ::testing::AssertionResult started = s1.start();
        if (!started) {
            return started;
        }
        return site.start(esiXml(s1, std::move(properties)));
    }

    VxTestBackend s1{"s1"};
    VxTestSite site;
};

// The lines of a failed page: the processor's reason and the forwarding path's.
const std::vector<std::string> PAGE_FAILED = {"ESI: ", "Failed to handle request"};

// ---- Under every MPM ----

class ModuleEsiMpmTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(ModuleEsiMpmTest, AssemblesAPageAndReplacesItsContentLength)
{
    EsiSite e(GetParam());
    e.s1.setPage("/app/page", esiPage("A<esi:include src=\"/app/f\"/>B"));
    e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
    ASSERT_TRUE(e.start());

    VxTestHttpResponse r = get(e.site, "/app/page");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "AxB");
    EXPECT_EQ(r.header("Content-Length"), "3");
    EXPECT_FALSE(r.hasHeader("Surrogate-Control")) << "meant for us, not for the browser";
    EXPECT_EQ(e.s1.requestCountFor("/app/page"), 1);
    EXPECT_EQ(e.s1.requestCountFor("/app/f"), 1);
    for (const VxTestRequest &q : e.s1.requests()) {
        SCOPED_TRACE(q.requestLine);
        EXPECT_EQ(q.headerCount("Surrogate-Capability"), 1);
        EXPECT_EQ(q.header("Surrogate-Capability"), CAPABILITY);
    }
    EXPECT_TRUE(stopClean(e.site));
}

TEST_P(ModuleEsiMpmTest, AChunkedPageWithATagSplitAcrossChunksIsAssembled)
{
    EsiSite e(GetParam());
    // Pieces of 5 bytes, 20 ms apart: "A<esi", ":incl", "ude s", ... arrive one by one.
    VxTestAnswer page = esiPage("A<esi:include src=\"/app/f\"/>B<esi:include src=\"/app/g\"/>C");
    page.chunked = true;
    page.chunkSize = 5;
    page.trickleMs = 20;
    e.s1.setPage("/app/page", page);
    e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
    VxTestAnswer g = VxTestAnswer::ok("yy");
    g.chunked = true;
    g.chunkSize = 1;
    e.s1.setPage("/app/g", g);
    ASSERT_TRUE(e.start());

    VxTestHttpResponse r = get(e.site, "/app/page");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "AxByyC");
    EXPECT_EQ(e.s1.requestCountFor("/app/f"), 1);
    EXPECT_EQ(e.s1.requestCountFor("/app/g"), 1);
    EXPECT_TRUE(stopClean(e.site));
}

TEST_P(ModuleEsiMpmTest, APageWithoutSurrogateControlIsRelayedByteForByte)
{
    EsiSite e(GetParam());
    const std::string body = "A<esi:include src=\"/app/f\"/>B<esi:remove>\0\r\n</esi:remove>"s +
                             vxTestPattern(70000);
    VxTestAnswer counted = VxTestAnswer::ok(body);
    counted.headers = {{"X-Own", "kept"}, {"Cache-Control", "max-age=5"}};
    e.s1.setPage("/app/counted", counted);
    VxTestAnswer chunked = counted;
    chunked.chunked = true;
    chunked.chunkSize = 3000;
    e.s1.setPage("/app/chunked", chunked);
    ASSERT_TRUE(e.start());

    for (const char *target : {"/app/counted", "/app/chunked"}) {
        SCOPED_TRACE(target);
        VxTestHttpResponse r = get(e.site, target);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
        EXPECT_EQ(r.header("X-Own"), "kept");
        EXPECT_EQ(r.header("Cache-Control"), "max-age=5");
    }
    EXPECT_EQ(e.s1.requestCountFor("/app/f"), 0);
    EXPECT_TRUE(stopClean(e.site));
}

TEST_P(ModuleEsiMpmTest, ACachedFragmentIsFetchedOnceAndTheRestEveryTime)
{
    EsiSite e(GetParam());
    e.s1.setPage("/app/page", esiPage("<h1><esi:include src=\"/app/menu\"/>|"
                                      "<esi:include src=\"/app/news\"/>"));
    e.s1.setPage("/app/menu", cacheable("menu"));
    e.s1.setPage("/app/news", VxTestAnswer::ok("news"));
    ASSERT_TRUE(e.start());

    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        VxTestHttpResponse r = get(e.site, "/app/page");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<h1>menu|news");
        EXPECT_EQ(e.s1.requestCountFor("/app/page"), i);
        EXPECT_EQ(e.s1.requestCountFor("/app/menu"), 1);
        EXPECT_EQ(e.s1.requestCountFor("/app/news"), i);
    }
    EXPECT_TRUE(stopClean(e.site));
}

TEST_P(ModuleEsiMpmTest, AnIncludeInsideAnHtmlCommentIsWrittenUnchangedAndNeverFetched)
{
    EsiSite e(GetParam());
    const std::string body =
            "A<!-- <esi:include src=\"/app/f\"/> -->B<esi:include src=\"/app/g\"/>";
    e.s1.setPage("/app/page", esiPage(body));
    e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
    e.s1.setPage("/app/g", VxTestAnswer::ok("y"));
    ASSERT_TRUE(e.start());

    VxTestHttpResponse r = get(e.site, "/app/page");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "A<!-- <esi:include src=\"/app/f\"/> -->By");
    EXPECT_EQ(e.s1.requestCountFor("/app/f"), 0);
    EXPECT_EQ(e.s1.requestCountFor("/app/g"), 1);
    EXPECT_TRUE(stopClean(e.site));
}

// Pages the processor refuses: the browser gets the module's error, never the markup, and
// nothing the page names is fetched.
TEST_P(ModuleEsiMpmTest, APageTheProcessorRefusesFailsWithoutFetchingWhatItNames)
{
    struct Case {
        const char *what;
        std::string body;
        const char *logged;          // the processor's reason, in the plug-in log
        std::string control = PARSE; // the page's Surrogate-Control
    };
    const Case cases[] = {
            {"esi:remove", "A<esi:remove><esi:include src=\"/app/f\"/></esi:remove>B",
             "unsupported ESI tag"},
            {"another ESI tag", "A<esi:inline name=\"/app/f\"/>B", "unsupported ESI tag"},
            {"a space in src", "A<esi:include src=\"/app/f x\"/>B", "unusable 'src' URL"},
            {"a CR LF in src", "A<esi:include src=\"/app/f\r\nX-Evil: 1\"/>B",
             "unusable 'src' URL"},
            {"a tab in alt", "A<esi:include src=\"/app/gone\" alt=\"/app/f\t\"/>B",
             "unusable 'alt' URL"},
            {"a path without /", "A<esi:include src=\"app/f\"/>B", "unusable 'src' URL"},
            {"no closing />", "A<esi:include src=\"/app/f\">B", "no closing '/>'"},
            {"an unterminated comment", "A<!-- <esi:include src=\"/app/f\"/>B",
             "non-terminated HTML comment"},
            {"an unreadable Surrogate-Control", "A<esi:include src=\"/app/f\"/>B",
             "no value for 'content'", "content, max-age=60"},
    };
    EsiSite e(GetParam());
    int n = 0;
    for (const Case &c : cases) {
        e.s1.setPage("/app/p" + std::to_string(n++), esiPage(c.body, c.control));
    }
    e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
    ASSERT_TRUE(e.start());

    n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = e.site.pluginLog().size();
        VxTestHttpResponse r = get(e.site, "/app/p" + std::to_string(n++));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body.find("esi:"), std::string::npos) << r.body;
        EXPECT_TRUE(vxTestEventually([&] {
            return e.site.pluginLog().find(c.logged, mark) != std::string::npos;
        })) << e.site.pluginLog().substr(mark);
    }
    // Only the pages themselves reached the application server.
    EXPECT_EQ(e.s1.requestCount(), static_cast<int>(std::size(cases)));
    for (const VxTestRequest &q : e.s1.requests()) {
        EXPECT_EQ(q.target.rfind("/app/p", 0), 0u) << q.requestLine;
    }
    EXPECT_TRUE(stopClean(e.site, PAGE_FAILED));
}

TEST_P(ModuleEsiMpmTest, AltIsUsedWhenSrcFailsAndOnErrorContinueLeavesThePlaceEmpty)
{
    EsiSite e(GetParam());
    // src and alt that fail: a 404 (src with an alt must succeed) and a fragment that does
    // not parse.
    e.s1.setPage("/app/gone", VxTestAnswer::withStatus(404, "not here"));
    e.s1.setPage("/app/broken", esiPage("<esi:remove/>"));
    e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
    e.s1.setPage("/app/alt", esiPage("A<esi:include src=\"/app/gone\" alt=\"/app/f\"/>B"));
    e.s1.setPage("/app/continue", esiPage("A<esi:include src=\"/app/gone\" alt=\"/app/broken\" "
                                          "onerror=\"continue\"/>B<esi:include src=\"/app/f\"/>C"));
    e.s1.setPage("/app/abort", esiPage("A<esi:include src=\"/app/gone\" alt=\"/app/broken\"/>B"
                                       "<esi:include src=\"/app/f\"/>C"));
    ASSERT_TRUE(e.start());

    VxTestHttpResponse alt = get(e.site, "/app/alt");
    ASSERT_TRUE(alt.ok) << alt.error;
    EXPECT_EQ(alt.status, 200);
    EXPECT_EQ(alt.body, "AxB");

    VxTestHttpResponse cont = get(e.site, "/app/continue");
    ASSERT_TRUE(cont.ok) << cont.error;
    EXPECT_EQ(cont.status, 200);
    EXPECT_EQ(cont.body, "ABxC");
    EXPECT_EQ(cont.header("Content-Length"), "4");

    const size_t mark = e.site.pluginLog().size();
    VxTestHttpResponse abort = get(e.site, "/app/abort");
    ASSERT_TRUE(abort.ok) << abort.error;
    EXPECT_EQ(abort.status, 500);
    EXPECT_EQ(abort.body.find("not here"), std::string::npos);
    EXPECT_TRUE(e.site.waitForPluginLog("ESI: esiResponseGet: failed"));
    EXPECT_NE(e.site.pluginLog().find("aborting", mark), std::string::npos);
    EXPECT_EQ(e.s1.requestCountFor("/app/broken"), 2);
    EXPECT_TRUE(stopClean(e.site, PAGE_FAILED));
}

TEST_P(ModuleEsiMpmTest, TheIncludeDepthLimitFailsAPageThatNestsDeeper)
{
    struct Case {
        const char *depth;
        int status;
        const char *body;
    };
    // The page (depth 0) includes /app/outer (depth 1), which includes /app/f (depth 2).
    const Case cases[] = {{"2", 200, "A(x)B"}, {"1", 500, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        EsiSite e(GetParam());
        e.s1.setPage("/app/page", esiPage("A<esi:include src=\"/app/outer\"/>B"));
        e.s1.setPage("/app/outer", esiPage("(<esi:include src=\"/app/f\"/>)"));
        e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
        ASSERT_TRUE(e.start({{"esiMaxIncludeDepth", c.depth}}));
        VxTestHttpResponse r = get(e.site, "/app/page");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_TRUE(stopClean(e.site));
        } else {
            EXPECT_TRUE(e.site.waitForPluginLog(
                    "ESI: esiResponseGet: maximum include depth exceeded: 1"));
            EXPECT_EQ(e.s1.requestCountFor("/app/f"), 0);
            EXPECT_TRUE(stopClean(e.site, PAGE_FAILED));
        }
    }
}

TEST_P(ModuleEsiMpmTest, APageThatIncludesItselfFailsAfterOneFetch)
{
    EsiSite e(GetParam());
    e.s1.setPage("/app/self", esiPage("A<esi:include src=\"/app/self\"/>B"));
    e.s1.setPage("/app/ping", esiPage("<esi:include src=\"/app/pong\"/>"));
    e.s1.setPage("/app/pong", esiPage("<esi:include src=\"/app/ping\"/>"));
    ASSERT_TRUE(e.start());

    VxTestHttpResponse self = get(e.site, "/app/self");
    ASSERT_TRUE(self.ok) << self.error;
    EXPECT_EQ(self.status, 500);
    EXPECT_EQ(e.s1.requestCountFor("/app/self"), 1);

    VxTestHttpResponse ping = get(e.site, "/app/ping");
    ASSERT_TRUE(ping.ok) << ping.error;
    EXPECT_EQ(ping.status, 500);
    EXPECT_EQ(e.s1.requestCountFor("/app/ping"), 1);
    EXPECT_EQ(e.s1.requestCountFor("/app/pong"), 1);
    EXPECT_TRUE(stopClean(e.site, PAGE_FAILED));
}

// The includes of one page, nested ones counted, are capped by esiMaxIncludes.
TEST_P(ModuleEsiMpmTest, TheIncludesOfOnePageAreCapped)
{
    EsiSite e(GetParam());
    const std::string f = "<esi:include src=\"/app/f\"/>";
    e.s1.setPage("/app/three", esiPage("[" + f + f + f + "]"));
    e.s1.setPage("/app/four", esiPage("[" + f + f + f + f + "]"));
    e.s1.setPage("/app/nested", esiPage("[" + f + "<esi:include src=\"/app/two\"/>]"));
    e.s1.setPage("/app/two", esiPage(f + f));
    e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
    ASSERT_TRUE(e.start({{"esiMaxIncludes", "3"}}));

    VxTestHttpResponse three = get(e.site, "/app/three");
    ASSERT_TRUE(three.ok) << three.error;
    EXPECT_EQ(three.status, 200);
    EXPECT_EQ(three.body, "[xxx]");
    EXPECT_EQ(e.s1.requestCountFor("/app/f"), 3);
    for (const char *target : {"/app/four", "/app/nested"}) {
        SCOPED_TRACE(target);
        e.s1.reset();
        VxTestHttpResponse r = get(e.site, target);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 500);
        EXPECT_LE(e.s1.requestCountFor("/app/f"), 3);
    }
    EXPECT_TRUE(stopClean(e.site, PAGE_FAILED));
}

// A page without Surrogate-Control streams through as without ESI: Apache's child grows by
// no more with ESI on than with it off while 64 MB go through.
TEST(ModuleEsiTest, A64MegabytePageWithoutSurrogateControlStreamsInConstantMemory)
{
    constexpr uint64_t SIZE = 64ull << 20;
    auto childOf = [](pid_t parent) -> pid_t {
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream in("/proc/" + name + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            size_t paren = stat.rfind(')');
            long ppid = 0;
            char state = 0;
            if (paren != std::string::npos &&
                sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
                state != 'Z') {
                return static_cast<pid_t>(atol(name.c_str()));
            }
        }
        return 0;
    };
    auto peakKb = [](pid_t pid) -> long {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return atol(line.c_str() + 6);
            }
        }
        return -1;
    };
    long growth[2] = {0, 0}; // kilobytes: ESI off, ESI on
    for (int on = 0; on < 2; ++on) {
        SCOPED_TRACE(on != 0 ? "ESI on" : "ESI off");
        EsiSite e("prefork");
        VxTestAnswer big;
        big.generatedBodyBytes = SIZE;
        e.s1.setPage("/app/big", big);
        e.s1.setPage("/app/small", VxTestAnswer::ok("small"));
        ASSERT_TRUE(e.start({{"esiEnable", on != 0 ? "true" : "false"}}));
        // The first request warms the child (configuration, pools) before the baseline.
        VxTestHttpResponse warm = get(e.site, "/app/small");
        ASSERT_TRUE(warm.ok) << warm.error;
        const pid_t child = childOf(e.site.apache.pid());
        ASSERT_GT(child, 0);
        const long before = peakKb(child);
        VxTestHttpClient client(e.site.apache.port());
        VxTestHttpResponse r =
                client.send({.target = "/app/big", .keepAlive = false, .keepBody = false});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.bodyLength, SIZE);
        EXPECT_EQ(r.bodyChecksum, vxTestPatternChecksum(SIZE));
        ASSERT_EQ(childOf(e.site.apache.pid()), child) << "the same child served both";
        growth[on] = peakKb(child) - before;
        // Relayed unread: no size check, so no warning either.
        EXPECT_TRUE(stopClean(e.site));
    }
    RecordProperty("peak_growth_kb_esi_off", std::to_string(growth[0]));
    RecordProperty("peak_growth_kb_esi_on", std::to_string(growth[1]));
    EXPECT_LE(growth[1], growth[0] + 32 * 1024)
            << "peak RSS growth: ESI off " << growth[0] << " kB, on " << growth[1] << " kB";
}

// The browser's own Surrogate-Capability never reaches the application server; ours goes
// only when the browser sent no entity tag.
TEST_P(ModuleEsiMpmTest, OnlyOurSurrogateCapabilityGoesAndNoneWithAnEntityTag)
{
    EsiSite e(GetParam());
    e.s1.setPage("/app/page", esiPage("A<esi:include src=\"/app/f\"/>B"));
    e.s1.setPage("/app/f", VxTestAnswer::ok("x"));
    e.s1.setPage("/app/plain", VxTestAnswer::ok("plain"));
    ASSERT_TRUE(e.start());

    struct Case {
        const char *what;
        const char *target;
        VxTestHeaders headers;
        const char *expected; // Surrogate-Capability at the back end, or none
    };
    const Case cases[] = {
            {"a page", "/app/plain", {}, "VX-ESI=\"ESI/1.0+\""},
            {"the browser's own",
             "/app/plain",
             {{"Surrogate-Capability", "evil=\"ESI/1.0\""}},
             "VX-ESI=\"ESI/1.0+\""},
            {"If-None-Match", "/app/plain", {{"If-None-Match", "\"v1\""}}, nullptr},
            {"If-Match and the browser's own",
             "/app/plain",
             {{"If-Match", "\"v1\""}, {"Surrogate-Capability", "evil=\"ESI/1.0\""}},
             nullptr},
            {"If-None-Match, page and include",
             "/app/page",
             {{"If-None-Match", "\"v1\""}, {"Surrogate-Capability", "evil=\"ESI/1.0\""}},
             nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        e.s1.reset();
        VxTestHttpResponse r = get(e.site, c.target, c.headers);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        ASSERT_GE(e.s1.requestCount(), 1);
        for (const VxTestRequest &q : e.s1.requests()) {
            SCOPED_TRACE(q.requestLine);
            if (c.expected == nullptr) {
                EXPECT_FALSE(q.hasHeader("Surrogate-Capability")) << q.rawHead;
            } else {
                EXPECT_EQ(q.headerCount("Surrogate-Capability"), 1) << q.rawHead;
                EXPECT_EQ(q.header("Surrogate-Capability"), c.expected);
            }
        }
    }
    EXPECT_TRUE(stopClean(e.site));
}

TEST_P(ModuleEsiMpmTest, AFragmentIsFetchedAgainOnceItsMaxAgeHasPassed)
{
    EsiSite e(GetParam());
    e.s1.setPage("/app/page", esiPage("[<esi:include src=\"/app/clock\"/>]"));
    e.s1.setPage("/app/clock", cacheable("tick", 2));
    ASSERT_TRUE(e.start());

    auto page = [&] {
        VxTestHttpResponse r = get(e.site, "/app/page");
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "[tick]");
    };
    page();
    page();
    EXPECT_EQ(e.s1.requestCountFor("/app/clock"), 1) << "the second within its max-age";
    std::this_thread::sleep_for(std::chrono::milliseconds(3200)); // past its max-age
    page();
    EXPECT_EQ(e.s1.requestCountFor("/app/clock"), 2) << "expired";
    page();
    EXPECT_EQ(e.s1.requestCountFor("/app/clock"), 2) << "cached again";
    EXPECT_TRUE(stopClean(e.site));
}

// A cache of 4 KB holds two of three 1500-byte fragments at most: going over them again
// fetches some again, while a cache large enough fetches each once.
TEST_P(ModuleEsiMpmTest, ASmallCacheKeepsOnlyWhatFits)
{
    struct Case {
        const char *kilobytes;
        bool allKept;
    };
    for (const Case c : {Case{"4", false}, Case{"1024", true}}) {
        SCOPED_TRACE(c.kilobytes);
        EsiSite e(GetParam());
        for (const char *name : {"a", "b", "c"}) {
            e.s1.setPage("/app/frag/"s + name, cacheable(std::string(1500, name[0])));
            e.s1.setPage("/app/page/"s + name,
                         esiPage("<esi:include src=\"/app/frag/"s + name + "\"/>"));
        }
        ASSERT_TRUE(e.start({{"esiMaxCacheSize", c.kilobytes}}));
        for (int round = 0; round < 2; ++round) {
            for (const char *name : {"a", "b", "c"}) {
                VxTestHttpResponse r = get(e.site, "/app/page/"s + name);
                ASSERT_TRUE(r.ok) << r.error;
                EXPECT_EQ(r.body, std::string(1500, name[0]));
            }
        }
        int fetched = 0;
        for (const char *name : {"a", "b", "c"}) {
            fetched += e.s1.requestCountFor("/app/frag/"s + name);
        }
        if (c.allKept) {
            EXPECT_EQ(fetched, 3);
            EXPECT_TRUE(stopClean(e.site));
        } else {
            EXPECT_GT(fetched, 3) << "all three were kept in 4 KB";
            EXPECT_LT(fetched, 6) << "nothing was kept";
            EXPECT_TRUE(stopClean(e.site, {"too big to get cached"}));
        }
    }
}

// With the rules (id [lang],user) each user has a fragment of their own, fetched once; and
// values are escaped in IDs, so that a query cannot spell another user's ID.
TEST_P(ModuleEsiMpmTest, CacheIdRulesGiveEachUserTheirOwnCachedFragment)
{
    EsiSite e(GetParam());
    e.s1.setPage("/app/home", esiPage("Hi <esi:include src=\"/app/greet?id=7\"/>!"));
    e.s1.setPage("/app/card", esiPage("<esi:include src=\"/app/badge?id=7\"/>"));
    e.s1.setPage("/app/forge", esiPage("<esi:include src=\"/app/badge?id=7:user=u1\"/>"));
    e.s1.setHandler([](const VxTestRequest &q) {
        std::string cookie = q.header("Cookie");
        size_t at = cookie.find("user=");
        std::string user = at == std::string::npos ? "nobody" : cookie.substr(at + 5, 2);
        const bool badge = q.target.rfind("/app/badge", 0) == 0;
        return cacheable((badge ? "badge " : "user ") + user, 60,
                         badge ? "(id,[user])" : "(id [lang],user)");
    });
    ASSERT_TRUE(e.start());

    for (int round = 0; round < 2; ++round) {
        for (const char *user : {"u1", "u2"}) {
            SCOPED_TRACE(std::string(user) + " round " + std::to_string(round));
            VxTestHttpResponse r =
                    get(e.site, "/app/home", {{"Cookie", "theme=dark; user="s + user}});
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "Hi user "s + user + "!");
        }
        EXPECT_EQ(e.s1.requestCountFor("/app/greet?id=7"), 2) << "one per user";
    }

    // u1's badge is cached under id=7 and user=u1; a query id of "7:user=u1" without the
    // optional cookie would spell the same ID if values went in unescaped.
    VxTestHttpResponse own = get(e.site, "/app/card", {{"Cookie", "user=u1"}});
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.body, "badge u1");
    VxTestHttpResponse forged = get(e.site, "/app/forge");
    ASSERT_TRUE(forged.ok) << forged.error;
    EXPECT_EQ(forged.status, 200);
    EXPECT_EQ(forged.body, "badge nobody");
    EXPECT_EQ(e.s1.requestCountFor("/app/badge?id=7:user=u1"), 1);
    EXPECT_TRUE(stopClean(e.site));
}

// A cacheable page that sets a cookie is delivered with it, not cached, and its includes
// carry the cookie; a page marked no-cache="Set-Cookie" is cached without the cookie, which is
// never handed to the next browser.
TEST_P(ModuleEsiMpmTest, SetCookieIsDeliveredButNeverCachedOrReplayed)
{
    EsiSite e(GetParam());
    std::atomic<int> served{0};
    e.s1.setHandler([&](const VxTestRequest &q) {
        if (q.target == "/app/who") {
            VxTestAnswer a = VxTestAnswer::ok("[" + q.header("Cookie") + "]");
            return a;
        }
        const std::string sid = "sid=s" + std::to_string(++served) + "; Path=/";
        if (q.target == "/app/login") {
            return esiPage("A<esi:include src=\"/app/who\"/>B",
                           PARSE + ", max-age=60, cacheid=\"URL\"", {{"Set-Cookie", sid}});
        }
        return esiPage("C<esi:include src=\"/app/who\"/>D", PARSE + ", max-age=60, cacheid=\"URL\"",
                       {{"Set-Cookie", sid}, {"Cache-Control", "no-cache=\"Set-Cookie\""}});
    });
    ASSERT_TRUE(e.start());

    VxTestHttpResponse first = get(e.site, "/app/login");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Set-Cookie"), "sid=s1; Path=/");
    EXPECT_EQ(first.body, "A[sid=s1]B");
    VxTestHttpResponse second = get(e.site, "/app/login");
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.header("Set-Cookie"), "sid=s2; Path=/") << "fetched again, not cached";
    EXPECT_EQ(e.s1.requestCountFor("/app/login"), 2);

    VxTestHttpResponse marked = get(e.site, "/app/marked", {{"Cookie", "user=a"}});
    ASSERT_TRUE(marked.ok) << marked.error;
    EXPECT_EQ(marked.status, 200);
    EXPECT_EQ(marked.header("Set-Cookie"), "sid=s3; Path=/") << "its own browser gets it";
    VxTestHttpResponse other = get(e.site, "/app/marked", {{"Cookie", "user=b"}});
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(e.s1.requestCountFor("/app/marked"), 1) << "the marked page is cached";
    EXPECT_FALSE(other.hasHeader("Set-Cookie")) << other.header("Set-Cookie");
    EXPECT_EQ(other.body, "C[user=b]D");
    EXPECT_TRUE(stopClean(e.site));
}

TEST_P(ModuleEsiMpmTest, NotModifiedFromTheCacheWhenIfModifiedSinceIsNotOlder)
{
    const std::string modified = "Tue, 01 Dec 2026 10:00:00 GMT";
    EsiSite e(GetParam());
    e.s1.setPage("/app/page",
                 esiPage("A<esi:include src=\"/app/f\"/>B", PARSE + ", max-age=60, cacheid=\"URL\"",
                         {{"Last-Modified", modified}}));
    // Every part of the page needs a date for a 304: the fragment has one too.
    VxTestAnswer f = cacheable("x");
    f.headers.emplace_back("Last-Modified", "Mon, 30 Nov 2026 09:00:00 GMT");
    e.s1.setPage("/app/f", f);
    e.s1.setPage("/app/undatedpart",
                 esiPage("E<esi:include src=\"/app/plain\"/>F",
                         PARSE + ", max-age=60, cacheid=\"URL\"", {{"Last-Modified", modified}}));
    e.s1.setPage("/app/plain", cacheable("y"));
    e.s1.setPage("/app/undated", esiPage("C<esi:include src=\"/app/f\"/>D",
                                         PARSE + ", max-age=60, cacheid=\"URL\""));
    ASSERT_TRUE(e.start());

    VxTestHttpResponse full = get(e.site, "/app/page");
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, "AxB");

    struct Case {
        const char *ims;
        int status;
        int pageFetches; // after the request
    };
    const Case cases[] = {
            {"Tue, 01 Dec 2026 10:00:00 GMT", 304, 1}, // the same date
            {"Wed, 02 Dec 2026 10:00:00 GMT", 304, 1}, // later
            {"Mon, 30 Nov 2026 10:00:00 GMT", 200, 2}, // older: fetched again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ims);
        VxTestHttpResponse r = get(e.site, "/app/page", {{"If-Modified-Since", c.ims}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, "AxB");
        }
        EXPECT_EQ(e.s1.requestCountFor("/app/page"), c.pageFetches);
    }
    EXPECT_EQ(e.s1.requestCountFor("/app/f"), 1);

    // Without a Last-Modified of its own a cached page is never answered 304, whatever the
    // browser's date.
    for (int i = 0; i < 2; ++i) {
        VxTestHttpResponse r = get(e.site, "/app/undated",
                                   {{"If-Modified-Since", "Wed, 02 Dec 2026 10:00:00 GMT"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "CxD");
    }
    EXPECT_EQ(e.s1.requestCountFor("/app/undated"), 1);
    // Nor when one of its fragments has none.
    for (int i = 0; i < 2; ++i) {
        VxTestHttpResponse r = get(e.site, "/app/undatedpart",
                                   {{"If-Modified-Since", "Wed, 02 Dec 2026 10:00:00 GMT"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "EyF");
    }
    EXPECT_EQ(e.s1.requestCountFor("/app/undatedpart"), 1);
    EXPECT_TRUE(stopClean(e.site));
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleEsiMpmTest, ::testing::ValuesIn(VX_TEST_MPMS), vxTestMpmName);

// Under the threaded MPMs: several browser connections at once meet the one child process.
class ModuleEsiThreadedTest : public ::testing::TestWithParam<const char *>
{
};

// Client threads keep asking for an ESI page while the configuration is read again twice:
// every answer is the whole page, nothing fails, and the cached fragment stays cheap. A
// reload empties the rules of the paths (the response cache keeps its contents), so each
// reload may cost one fetch of the fragment per thread that meets it first.
TEST_P(ModuleEsiThreadedTest, AReloadUnderLoadKeepsServingAssembledPages)
{
    constexpr int THREADS = 4;
    EsiSite e(GetParam());
    e.s1.setPage("/app/page", esiPage("A<esi:include src=\"/app/f\"/>B<esi:include "
                                      "src=\"/app/g\"/>C"));
    e.s1.setPage("/app/f", cacheable("x"));
    e.s1.setPage("/app/g", VxTestAnswer::ok("y"));
    e.s1.setPage("/app/marker", VxTestAnswer::ok("one"));
    ASSERT_TRUE(e.s1.start());
    VxTestXml o = esiXml(e.s1);
    o.configAttributes = "RefreshInterval=\"1\"";
    ASSERT_TRUE(e.site.start(o));

    VxTestHttpResponse first = get(e.site, "/app/page");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.body, "AxByC");

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> clients;
    for (int t = 0; t < THREADS; ++t) {
        clients.emplace_back([&] {
            VxTestHttpClient client(e.site.apache.port());
            while (!stop) {
                VxTestHttpResponse r = client.send({.target = "/app/page"});
                if (!r.ok || r.status != 200 || r.body != "AxByC") {
                    std::lock_guard<std::mutex> lock(mutex);
                    wrong.push_back(r.ok ? std::to_string(r.status) + " " + r.body : r.error);
                    client.close();
                }
                ++served;
            }
        });
    }
    ASSERT_TRUE(vxTestEventually([&] { return served >= 50; }));
    const int before = e.s1.requestCountFor("/app/f");
    // Each reload is seen once a route it adds answers.
    for (int reload = 1; reload <= 2; ++reload) {
        VxTestXml next = o;
        next.clusters[0].uris = "/app/* /more" + std::to_string(reload) + "/*";
        ASSERT_TRUE(e.site.rewriteConfig(next));
        EXPECT_TRUE(vxTestEventually([&] {
            VxTestHttpResponse r = get(e.site, "/more" + std::to_string(reload) + "/x");
            return r.ok && r.status == 200;
        })) << "reload "
            << reload;
        const int at = served;
        EXPECT_TRUE(vxTestEventually([&] { return served >= at + 50; }));
    }
    stop = true;
    for (std::thread &t : clients) {
        t.join();
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
    EXPECT_EQ(before, 1);
    const int fetches = e.s1.requestCountFor("/app/f");
    EXPECT_LE(fetches, 1 + 2 * THREADS) << "of " << served << " pages";
    EXPECT_GT(e.s1.requestCountFor("/app/g"), 150);
    EXPECT_TRUE(stopClean(e.site));
}

const char *const THREADED_MPMS[] = {"event", "worker"};
INSTANTIATE_TEST_SUITE_P(Mpm, ModuleEsiThreadedTest, ::testing::ValuesIn(THREADED_MPMS),
                         vxTestMpmName);

} // namespace
