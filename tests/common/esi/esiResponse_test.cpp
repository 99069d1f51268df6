// Pages assembled by the ESI processor over a fake site: markup, includes and their failures,
// the cache, conditional requests, cookies, connections and the limits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esi.h"
#include "esiCache.h"
#include "esiList.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiResponse_internal.h"
#include "esiRules.h"
#include "esiUrl.h"
#include "esi_test_callbacks.h"

namespace
{

using esitest::fake;
using esitest::findHeader;

int fakeHasStream(void *r)
{
    return fake(r)->stream ? 1 : 0;
}

int fakeReusable(void *r)
{
    // Both conditions count: a connection whose body was not read to the end still holds the rest
    // of the old answer, which the next fetch would take for its own.
    return fake(r)->stream && fake(r)->response.bodyDone ? 1 : 0;
}

// The plug-in's relay: headers as they are, then the rest of the body.
int fakeRelay(void *r)
{
    FakePluginRequest *f = fake(r);
    // Counted apart from headerWrites, so a test can tell a page handed to the plug-in (relayed 1)
    // from one the processor wrote itself (relayed 0, headerWrites 1).
    ++f->relayed;
    ++f->headerWrites;
    f->writtenStatus = f->response.status;
    f->writtenHeaders = f->response.headers;
    int length = 0;
    // A null piece ends the body. Each piece is appended by its length and not as a C string, so a
    // NUL byte does not cut it short.
    while (const char *piece = esitest::readBody(f, &length)) {
        f->body.append(piece, static_cast<size_t>(length));
    }
    return 0;
}

const EsiPluginCalls fakePlugin = {fakeHasStream, fakeReusable, fakeRelay, nullptr, nullptr};

// Asks for ESI parsing without giving a max-age, so what carries it is assembled but fetched anew
// for each request.
constexpr const char *parse = "content=\"ESI/1.0\"";
// Adds a lifetime and an ID taken from the URL, which together let a response be stored and found
// again by the next request for the same URL.
constexpr const char *cacheUrl = "max-age=60, content=\"ESI/1.0\", cacheid=\"URL\"";

// With a null control no Surrogate-Control header is added at all, which is different from an
// empty one. The extra headers follow in the given order; CachedPageWritesItsSavedHeaders relies
// on this when it removes the last one.
FakeAnswer answer(std::vector<std::string> chunks, const char *control = nullptr,
                  std::vector<std::pair<std::string, std::string>> headers = {})
{
    FakeAnswer a;
    a.chunks = std::move(chunks);
    if (control != nullptr) {
        a.headers.emplace_back("Surrogate-Control", control);
    }
    for (auto &h : headers) {
        a.headers.push_back(std::move(h));
    }
    return a;
}

FakeAnswer failing(int rc)
{
    FakeAnswer a;
    a.fetchRc = rc;
    return a;
}

class EsiPageTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        init(10);
    }
    // Both caches and the include limit belong to the process, not to the fixture, so what one
    // test stores or lowers would otherwise reach the next.
    void TearDown() override
    {
        esiResponseCacheInvalidate();
        esiRulesCacheInvalidate();
        esiResponseSetMaxIncludes(ESI_DEFAULT_MAX_INCLUDES);
    }
    // Also called in the middle of a test to switch settings. It empties the caches but leaves
    // site alone, so pages set up before stay in place. The ASSERTs return from this helper alone;
    // the calling test goes on after a failure here.
    void init(int32_t depth, int oldByPass = 0, int passCookies = 0, int64_t cacheSize = 1 << 20)
    {
        esiUtilInit("VX-ESI", depth, ESI_LOG_TRACE, esiSiteCallBacks());
        ASSERT_EQ(esiRulesInit(), 0);
        ASSERT_EQ(esiResponseInit(cacheSize, passCookies, oldByPass), 0);
        esiResponseSetPluginCalls(&fakePlugin);
        esiResponseCacheInvalidate();
        esiRulesCacheInvalidate();
        // Drops what the start-up calls logged, so that the first serve collects lines of its own
        // request alone.
        EsiTestLog::instance().take();
    }
    FakePluginRequest browser(const char *url = "/page", const char *method = "GET")
    {
        FakePluginRequest b;
        // Points at the fixture's member, so a test may assign a fresh FakeSite to site without
        // leaving the browser with a stale pointer.
        b.site = &site;
        b.url = url;
        b.method = method;
        b.headers["Host"] = "shop";
        return b;
    }
    // Serves `b` and keeps the log lines.
    int serve(FakePluginRequest &b)
    {
        const int rc = esiHandleRequest(&b);
        // Replaces the lines of the previous call, so logged answers for the latest request and
        // not for the whole test.
        lines = EsiTestLog::instance().take();
        return rc;
    }
    bool logged(const std::string &text) const
    {
        for (const std::string &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    FakeSite site;
    std::vector<std::string> lines;
};

// ---- Assembly ----

struct PageCase {
    const char *name;
    std::vector<std::string> chunks; // the page's body
    std::vector<std::pair<std::string, FakeAnswer>> fragments;
    int rc;                                           // of esiHandleRequest
    std::string body;                                 // written to the browser
    const char *length;                               // its Content-Length, none: none written
    const char *logLine;                              // a line that must be logged, or none
    // URLs left out of this list are not checked; a count of 0 states that a fetch must not
    // happen.
    std::vector<std::pair<std::string, int>> fetches; // URL, times fetched
};

TEST_F(EsiPageTest, PagesAssemble)
{
    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "A".
    const std::string nul("A\0B", 3);
    // In the nested row /a is parsed because its answer carries a control header: "<", "a(", "b",
    // ")", "|", "c" and ">" join to 8 bytes. In the mutual row /m includes /n, which includes /m
    // again. That repeat fails /n, and /n fails /m, since neither tag has onerror; the page's own
    // tag says continue, so "AB" is left.
    const PageCase cases[] = {
            {"include replaced, length the real total",
             {"A<esi:include src=\"/f\"/>B"},
             {{"/f", answer({"x"})}},
             0,
             "AxB",
             "3",
             nullptr,
             {{"/f", 1}}},
            {"chunked page, tag split across chunks",
             {"A<esi:inc", "lude src=\"/f\"/>", "B"},
             {{"/f", answer({"x"})}},
             0,
             "AxB",
             "3",
             nullptr,
             {{"/f", 1}}},
            {"include inside a comment is data and never fetched",
             {"A<!-- <esi:include src=\"/f\"/> -->B"},
             {{"/f", answer({"x"})}},
             0,
             "A<!-- <esi:include src=\"/f\"/> -->B",
             "34",
             nullptr,
             {{"/f", 0}}},
            {"esi:remove fails the page",
             {"A<esi:remove>x</esi:remove>B<esi:include src=\"/f\"/>"},
             {{"/f", answer({"x"})}},
             -1,
             "",
             nullptr,
             "ESI: esiResponseAddEsiTag: unsupported ESI tag: <esi:remove>",
             {{"/f", 0}}},
            {"no closing />",
             {"A<esi:include src=\"/f\">"},
             {},
             -1,
             "",
             nullptr,
             "ESI: esiResponseProcessBody: no closing '/>'",
             {}},
            {"unterminated comment",
             {"A<!-- <esi:include src=\"/f\"/>"},
             {},
             -1,
             "",
             nullptr,
             "ESI: esiResponseProcessBody: non-terminated HTML comment",
             {}},
            {"alt used when src fails",
             {"[<esi:include src=\"/bad\" alt=\"/good\"/>]"},
             {{"/good", answer({"good"})}},
             0,
             "[good]",
             "6",
             nullptr,
             {{"/bad", 1}, {"/good", 1}}},
            {"src and alt failing with continue: nothing there, the others kept",
             {"1<esi:include src=\"/a\" alt=\"/b\" onerror=\"continue\"/>2<esi:include "
              "src=\"/f\"/>3"},
             {{"/a", failing(2)}, {"/b", failing(2)}, {"/f", answer({"x"})}},
             0,
             "12x3",
             "4",
             "ESI: esiResponseGet: failed ... continuing",
             {{"/a", 1}, {"/b", 1}, {"/f", 1}}},
            // The code of the failed fetch is the page's.
            {"src failing without onerror fails the page",
             {"1<esi:include src=\"/a\" alt=\"/b\"/>2"},
             {{"/a", failing(2)}, {"/b", failing(2)}},
             2,
             "",
             nullptr,
             "ESI: esiResponseGet: failed ... aborting",
             {}},
            {"nested includes, depth first",
             {"<<esi:include src=\"/a\"/>|<esi:include src=\"/c\"/>>"},
             {{"/a", answer({"a(<esi:include src=\"/b\"/>)"}, parse)},
              {"/b", answer({"b"})},
              {"/c", answer({"c"})}},
             0,
             "<a(b)|c>",
             "8",
             nullptr,
             {}},
            {"a NUL byte is data like any other",
             {nul + "<esi:include src=\"/f\"/>C"},
             {{"/f", answer({"x"})}},
             0,
             nul + "xC",
             "5",
             nullptr,
             {}},
            {"empty total still says 0",
             {"<esi:include src=\"/e\"/>"},
             {{"/e", answer({})}},
             0,
             "",
             "0",
             nullptr,
             {}},
            {"an include's invalid Last-Modified leaves its place empty",
             {"1<esi:include src=\"/bad\"/>2<esi:include src=\"/f\"/>3"},
             {{"/bad", answer({"never"}, nullptr, {{"Last-Modified", "garbage"}})},
              {"/f", answer({"x"})}},
             0,
             "12x3",
             "4",
             "ESI: esiResponseCreate: invalid Last-Modified header value",
             {}},
            // The alt takes the failed src's place alone: what the src's own includes had
            // recorded goes with it.
            {"a failed include's own includes go with it",
             {"[<esi:include src=\"/a\" alt=\"/z\"/>]"},
             {{"/a", answer({"A<esi:include src=\"/f\"/><esi:include src=\"/broken\"/>"}, parse)},
              {"/f", answer({"x"})},
              {"/broken", failing(2)},
              {"/z", answer({"Z"})}},
             0,
             "[Z]",
             "3",
             nullptr,
             {{"/f", 1}}},
            {"an include of the page itself fails",
             {"A<esi:include src=\"/page\"/>"},
             {},
             -1,
             "",
             nullptr,
             "includes itself",
             {{"/page", 1}}},
            {"mutual includes stop at the first repeat",
             {"A<esi:include src=\"/m\" onerror=\"continue\"/>B"},
             {{"/m", answer({"m<esi:include src=\"/n\"/>"}, parse)},
              {"/n", answer({"n<esi:include src=\"/m\"/>"}, parse)}},
             0,
             "AB",
             "2",
             "includes itself",
             {{"/m", 1}, {"/n", 1}}},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.name);
        site = FakeSite{};
        // The declared length of 30 matches none of the assembled bodies, so a row passes when the
        // length was computed from the result and not copied from the application.
        site.pages["/page"] = answer(c.chunks, parse, {{"Content-Length", "30"}});
        for (const auto &[url, a] : c.fragments) {
            site.pages[url] = a;
        }
        FakePluginRequest b = browser();
        EXPECT_EQ(serve(b), c.rc);
        EXPECT_EQ(b.body, c.body);
        if (c.rc == 0) {
            EXPECT_EQ(b.writtenStatus, 200);
            EXPECT_EQ(findHeader(b.writtenHeaders, "Surrogate-Control"), nullptr);
            EXPECT_EQ(findHeader(b.writtenHeaders, "Transfer-Encoding"), nullptr);
            ASSERT_NE(findHeader(b.writtenHeaders, "Content-Length"), nullptr);
            EXPECT_STREQ(findHeader(b.writtenHeaders, "Content-Length"), c.length);
            // findHeader gives back a single value and would not show that the application's
            // Content-Length was written next to the computed one, so the matching headers are
            // counted.
            int lengths = 0;
            for (const auto &h : b.writtenHeaders) {
                lengths += esitest::sameName(h.first, "Content-Length") ? 1 : 0;
            }
            EXPECT_EQ(lengths, 1);
        } else {
            // Includes are resolved before the first header goes out. A page that fails has
            // therefore written nothing, neither status nor partial body.
            EXPECT_EQ(b.headerWrites, 0);
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        }
        for (const auto &[url, n] : c.fetches) {
            EXPECT_EQ(site.fetches(url), n) << url;
        }
    }
}

TEST_F(EsiPageTest, DepthLimit)
{
    // The page's include of /f is at depth 1 and allowed; the include of /g inside /f would be at
    // depth 2. It is refused before any fetch, and as neither tag has onerror or alt, the refusal
    // fails the whole page.
    init(1);
    site.pages["/page"] = answer({"A<esi:include src=\"/f\"/>"}, parse);
    site.pages["/f"] = answer({"f<esi:include src=\"/g\"/>"}, parse);
    site.pages["/g"] = answer({"g"});
    FakePluginRequest b = browser();
    EXPECT_EQ(serve(b), -1);
    EXPECT_TRUE(logged("ESI: esiResponseGet: maximum include depth exceeded: 1"));
    EXPECT_EQ(site.fetches("/g"), 0);

    // Depth 0 allows no include at all.
    init(0);
    FakePluginRequest again = browser();
    EXPECT_EQ(serve(again), -1);
    EXPECT_TRUE(logged("ESI: esiResponseGet: maximum include depth exceeded: 0"));
}

TEST_F(EsiPageTest, IncludesPerPageAreCapped)
{
    esiResponseSetMaxIncludes(3);
    site.pages["/f"] = answer({"x"});
    site.pages["/page"] = answer({"<esi:include src=\"/f\"/><esi:include src=\"/f\"/>"
                                  "<esi:include src=\"/f\"/>"},
                                 parse);
    FakePluginRequest three = browser();
    EXPECT_EQ(serve(three), 0);
    EXPECT_EQ(three.body, "xxx");
    // The fourth tag exceeds the limit of 3. Its onerror would excuse a failed fetch, but the
    // limit applies to the page as a whole, so the page still fails.
    site.pages["/page"].chunks[0] += "<esi:include src=\"/f\" onerror=\"continue\"/>";
    FakePluginRequest four = browser();
    EXPECT_EQ(serve(four), -1);
    EXPECT_TRUE(logged("more than 3 includes for one page"));
}

TEST_F(EsiPageTest, PageWithoutControlIsRelayedUnread)
{
    site.pages["/page"] =
            answer({"A<esi:include src=\"/f\"/>", "B"}, nullptr, {{"Content-Length", "23"}});
    FakePluginRequest b = browser();
    EXPECT_EQ(serve(b), 0);
    EXPECT_EQ(b.relayed, 1);
    EXPECT_EQ(b.body, "A<esi:include src=\"/f\"/>B");
    // Passed on as the application sent it. The length is computed anew for pages the processor
    // assembles, not for relayed ones.
    EXPECT_STREQ(findHeader(b.writtenHeaders, "Content-Length"), "23");
    EXPECT_EQ(site.fetches("/f"), 0);
}

TEST_F(EsiPageTest, OldByPassRelaysThroughItsOwnLoop)
{
    // The second argument turns on the old bypass: the processor then copies headers and body
    // itself and the plug-in's relay is not called, hence relayed 0 with one header write.
    init(10, 1);
    site.pages["/page"] = answer({"one", "two"});
    FakePluginRequest b = browser();
    EXPECT_EQ(serve(b), 0);
    EXPECT_EQ(b.relayed, 0);
    EXPECT_EQ(b.headerWrites, 1);
    EXPECT_EQ(b.body, "onetwo");
    EXPECT_TRUE(logged("ESI: esiResponsePassThru: success"));
}

TEST_F(EsiPageTest, InvalidLastModifiedOnThePageIsRelayedAs500)
{
    site.pages["/page"] =
            answer({"A<esi:include src=\"/f\"/>"}, parse, {{"Last-Modified", "not a date"}});
    FakePluginRequest b = browser();
    EXPECT_EQ(serve(b), 0);
    EXPECT_EQ(b.relayed, 1);
    // The relay copies the status it finds in the response, so 500 must have been put there before
    // the plug-in was called. The request as a whole still returns 0.
    EXPECT_EQ(b.writtenStatus, 500);
    EXPECT_EQ(site.fetches("/f"), 0);
}

// ---- What goes to the application ----

TEST_F(EsiPageTest, SurrogateCapability)
{
    site.pages["/page"] = answer({"A<esi:include src=\"/f\"/>"}, parse);
    site.pages["/f"] = answer({"x"});
    struct Case {
        const char *name;
        std::map<std::string, std::string> headers;
        // The name in front of the equals sign is the one init passes to esiUtilInit. In the
        // conditional rows neither this value nor the browser's own goes out, so the application
        // is not invited to answer with markup.
        const char *sent; // none: not sent
    } cases[] = {
            {"ours", {}, "VX-ESI=\"ESI/1.0+\""},
            {"the browser's replaced by ours",
             {{"surrogate-capability", "x=\"ESI/1.0\""}},
             "VX-ESI=\"ESI/1.0+\""},
            {"If-None-Match: none at all",
             {{"If-None-Match", "\"e1\""}, {"Surrogate-Capability", "x=\"ESI/1.0\""}},
             nullptr},
            {"If-Match: none at all", {{"If-Match", "\"e1\""}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site.sent.clear();
        FakePluginRequest b = browser();
        for (const auto &[n, v] : c.headers) {
            b.headers[n] = v;
        }
        serve(b);
        // One request for the page and one for the fragment. Both are checked below, because the
        // header has to be the same, or missing, on each.
        ASSERT_EQ(site.sent.size(), 2u);
        for (const FakeSent &s : site.sent) {
            // Compared without regard to case: the browser's header is spelled in lower case in
            // one row, and a plain map lookup could miss it under that spelling.
            auto it = std::find_if(s.headers.begin(), s.headers.end(), [](const auto &h) {
                return esitest::sameName(h.first, "Surrogate-Capability");
            });
            if (c.sent == nullptr) {
                EXPECT_EQ(it, s.headers.end()) << s.url;
            } else {
                ASSERT_NE(it, s.headers.end()) << s.url;
                EXPECT_EQ(it->second, c.sent) << s.url;
            }
        }
    }
}

TEST_F(EsiPageTest, IncludeRequests)
{
    site.pages["/page"] = answer({"<esi:include src=\"/f?z=3\"/><esi:include src=\"/g\"/>"}, parse);
    site.pages["/f"] = answer({"f"});
    site.pages["/g"] = answer({"g"});
    struct Case {
        const char *method;
        const char *query;
        const char *contentLength; // on the includes
        // The query /f is fetched with, the browser's parameters first: x=1 and the tag's z=3 give
        // x=1&z=3. Without a browser query the tag's own stays as it is.
        const char *firstQuery;
    } cases[] = {
            {"GET", nullptr, nullptr, "z=3"},
            {"GET", "x=1", nullptr, "x=1&z=3"},
            // The method stays; a body-less include of another method says so.
            {"POST", nullptr, "0", "z=3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        site.sent.clear();
        FakePluginRequest b = browser("/page", c.method);
        b.query = c.query;
        // These describe the browser's body, which goes to the page. Repeated on an include they
        // would announce 5 bytes that are not sent, so GET includes must drop both headers and
        // POST includes must say 0.
        b.headers["Content-Length"] = "5";
        b.headers["Transfer-Encoding"] = "chunked";
        b.contentLength = 5;
        ASSERT_EQ(serve(b), 0);
        EXPECT_EQ(b.body, "fg");
        // Index 0 is the page, 1 is /f and 2 is /g, in the order of the tags; the loop below
        // starts at 1 to look at the includes alone.
        ASSERT_EQ(site.sent.size(), 3u);
        EXPECT_EQ(site.sent[1].url, "/f");
        EXPECT_EQ(site.sent[1].query, c.firstQuery);
        EXPECT_EQ(site.sent[2].url, "/g");
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(site.sent[i].method, c.method);
            auto length = site.sent[i].headers.find("Content-Length");
            if (c.contentLength == nullptr) {
                EXPECT_EQ(length, site.sent[i].headers.end());
            } else {
                ASSERT_NE(length, site.sent[i].headers.end());
                EXPECT_EQ(length->second, c.contentLength);
            }
            EXPECT_EQ(site.sent[i].headers.count("Transfer-Encoding"), 0u);
        }
        // Both includes share one copy of the browser's request. Its content length is 0, while
        // the browser's own was set to 5.
        ASSERT_EQ(b.dups.size(), 1u);
        EXPECT_EQ(b.dups.front().contentLength, 0);
    }
}

TEST_F(EsiPageTest, IncludeConnectionReusedOnlyAfterACleanEnd)
{
    site.pages["/page"] = answer({"<esi:include src=\"/f\"/><esi:include src=\"/broken\" "
                                  "onerror=\"continue\"/><esi:include src=\"/g\"/>"},
                                 parse);
    site.pages["/f"] = answer({"f"});
    FakeAnswer broken = answer({"half"});
    // The fetch succeeds and "half" arrives before reading fails. The include then counts as
    // failed: its partial text is left out of the page, and the connection, not read to its end,
    // may not serve /g.
    broken.readFails = true;
    site.pages["/broken"] = broken;
    site.pages["/g"] = answer({"g"});
    FakePluginRequest b = browser();
    ASSERT_EQ(serve(b), 0);
    EXPECT_EQ(b.body, "fg");
    ASSERT_EQ(site.sent.size(), 4u);
    EXPECT_EQ(site.sent[1].useExisting, 0); // the first include opens it
    EXPECT_EQ(site.sent[2].useExisting, 1); // /f was read to its end
    EXPECT_EQ(site.sent[3].useExisting, 0); // /broken's rest is never read by /g
    ASSERT_EQ(b.dups.size(), 1u);
    // Ended once before /g, and once with the request.
    EXPECT_EQ(b.dups.front().streamEnds, 2);
}

// ---- Attributes ----

struct TagCase {
    // The tag as the body scanner cuts it out: from the opening bracket up to, but without, the
    // closing slash and bracket.
    const char *tag;
    bool ok;
    const char *src = nullptr; // full text of the src URL when ok
    const char *alt = nullptr;
    bool continueOnError = false;
};

TEST_F(EsiPageTest, IncludeTags)
{
    // An unquoted value ends at a comma or blank, so src=/a,alt=/b gives two attributes. An
    // escaped quote stays in the value together with its backslash, and an unknown attribute is
    // ignored. A src is required, onerror takes no value but continue, and names are
    // case-sensitive. A URL has to start with a slash or have scheme, host and path, and may hold
    // no blanks or control characters.
    const TagCase cases[] = {
            {"<esi:include src=\"/frag/news\" alt=\"/frag/none\" onerror=\"continue\"", true,
             "/frag/news", "/frag/none", true},
            {"<esi:include src = \"/a\" ", true, "/a", nullptr, false},
            {"<esi:include src=/a,alt=/b", true, "/a", "/b", false},
            {"<esi:include src=\"http://host/a?b=1\"", true, "http://host/a?b=1", nullptr, false},
            {"<esi:include src=\"/a\" other=\"1\"", true, "/a", nullptr, false},
            {"<esi:include src=\"/a\\\"b\"", true, "/a\\\"b", nullptr, false},
            {"<esi:include alt=\"/a\"", false},
            {"<esi:include src=\"/a\" onerror=\"stop\"", false},
            {"<esi:include src", false},
            {"<esi:include src=", false},
            {"<esi:include src=\"/a", false},
            {"<esi:include src=\"/a\" -x=\"1\"", false},
            {"<esi:include  = \"/a\"", false},
            {"<esi:includesrc=\"/a\"", false},
            {"<esi:INCLUDE src=\"/a\"", false},
            {"<esi:include SRC=\"/a\"", false},
            // The request line toward the application.
            {"<esi:include src=\"/a b\"", false},
            {"<esi:include src=\"/a\r\nX-Smuggled: 1\"", false},
            {"<esi:include src=\"/a\tb\"", false},
            {"<esi:include src=\"/a\x7f\"", false},
            {"<esi:include src=\"a\"", false},
            {"<esi:include src=\"\"", false},
            {"<esi:include src=\"http://host\"", false},
            {"<esi:include src=\"http:///a\"", false},
            {"<esi:include src=\"javascript:x\"", false},
            {"<esi:include src=\"/a\" alt=\"b c\"", false},
    };
    for (const TagCase &c : cases) {
        SCOPED_TRACE(c.tag);
        // Zeroed and given just a list, which is all the tag parser needs here; no request, fetch
        // or cache takes part.
        EsiResponse response{};
        response.elements = esiListCreate(nullptr, nullptr);
        const int rc = esiResponseAddEsiTag(&response, c.tag, strlen(c.tag));
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        EXPECT_EQ(esiListGetCount(response.elements), c.ok ? 1 : 0);
        // A refused tag must leave the list empty, so there is a head to look at in the accepted
        // rows alone. Testing the count again keeps a failed expectation above from turning into a
        // null access.
        if (c.ok && esiListGetCount(response.elements) == 1) {
            auto *e = static_cast<EsiElement *>(esiListGetObj(esiListGetHead(response.elements)));
            EXPECT_EQ(e->type, ESI_ELEMENT_INCLUDE);
            EXPECT_STREQ(esiUrlGetFull(e->src), c.src);
            if (c.alt == nullptr) {
                EXPECT_EQ(e->alt, nullptr);
            } else {
                EXPECT_STREQ(esiUrlGetFull(e->alt), c.alt);
            }
            EXPECT_EQ(e->continueOnError != 0, c.continueOnError);
            EXPECT_EQ(response.hasIncludes, 1);
            // The list was created without callbacks, so the test has to release the element's two
            // URLs and then the element itself before the list goes.
            esiUrlDestroy(e->src);
            esiUrlDestroy(e->alt);
            esiFree(e);
        }
        esiListDestroy(response.elements);
    }
}

// ---- The cache ----

TEST_F(EsiPageTest, FragmentsComeFromTheCache)
{
    site.pages["/page"] = answer({"[<esi:include src=\"/c\"/>|<esi:include src=\"/u\"/>]"}, parse);
    site.pages["/c"] = answer({"cached"}, cacheUrl);
    site.pages["/u"] = answer({"fresh"});
    // In the first round all three URLs are fetched. In the next two /c comes from the cache,
    // which gives one fetch and two hits, while the page and /u, having no max-age, are fetched
    // each time.
    for (int i = 0; i < 3; ++i) {
        FakePluginRequest b = browser();
        ASSERT_EQ(serve(b), 0);
        EXPECT_EQ(b.body, "[cached|fresh]");
    }
    EXPECT_EQ(site.fetches("/page"), 3);
    EXPECT_EQ(site.fetches("/c"), 1);
    EXPECT_EQ(site.fetches("/u"), 3);
    EXPECT_EQ(esiResponseCacheGetNumHits(), 2);
}

TEST_F(EsiPageTest, CachedPageWritesItsSavedHeaders)
{
    site.pages["/page"] =
            answer({"A<esi:include src=\"/f\"/>B"}, cacheUrl,
                   {{"Content-Length", "25"}, {"X-App", "1"}, {"Set-Cookie", "s=1; Path=/"}});
    site.pages["/f"] = answer({"x"}, cacheUrl, {{"Set-Cookie2", "t=2"}});
    FakePluginRequest first = browser();
    ASSERT_EQ(serve(first), 0);
    // The page's own cookie stops it from being cached; the fragment is cached without its
    // cookie.
    EXPECT_EQ(esiResponseCacheGetNumElements(), 1);
    EXPECT_STREQ(findHeader(first.writtenHeaders, "Set-Cookie"), "s=1; Path=/");

    // Set-Cookie is the last header because answer appends in order. The second request therefore
    // fetches the page again, now stores it, and raises the count from 1 to 2; the third is served
    // without a fetch, which leaves /page at 2.
    site.pages["/page"].headers.pop_back(); // no Set-Cookie any more: now cacheable
    FakePluginRequest second = browser();
    ASSERT_EQ(serve(second), 0);
    EXPECT_EQ(esiResponseCacheGetNumElements(), 2);
    FakePluginRequest third = browser();
    ASSERT_EQ(serve(third), 0);
    EXPECT_EQ(site.fetches("/page"), 2);
    EXPECT_EQ(third.body, "AxB");
    EXPECT_EQ(third.writtenStatus, 200);
    EXPECT_STREQ(findHeader(third.writtenHeaders, "X-App"), "1");
    // Computed for "AxB"; the 25 the application declared for the unassembled page must not come
    // back out of the saved headers.
    EXPECT_STREQ(findHeader(third.writtenHeaders, "Content-Length"), "3");
    EXPECT_EQ(findHeader(third.writtenHeaders, "Surrogate-Control"), nullptr);
    EXPECT_EQ(findHeader(third.writtenHeaders, "Set-Cookie"), nullptr);
    EXPECT_EQ(findHeader(third.writtenHeaders, "Set-Cookie2"), nullptr);
}

// Whatever the action, a cached response's saved headers never hold a cookie.
TEST_F(EsiPageTest, CookiesAreNeverSavedWithACachedResponse)
{
    struct Case {
        const char *name;
        const char *cacheControl; // of the page
        int passCookies;
    } cases[] = {
            {"include, cookies not passed", nullptr, 0},
            {"include, cookies passed", nullptr, 1},
            {"page marked no-cache=Set-Cookie, cookies passed", "no-cache=\"Set-Cookie\"", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init(10, 0, c.passCookies);
        site = FakeSite{};
        std::vector<std::pair<std::string, std::string>> pageHeaders = {
                {"Set-Cookie", "session=secret; Path=/"}};
        if (c.cacheControl != nullptr) {
            // Names the cookie as the part not to be stored, which lets the page itself be cached
            // although it sets one. In the other rows the fragment is what the scan finds.
            pageHeaders.emplace_back("Cache-Control", c.cacheControl);
        }
        site.pages["/page"] = answer({"<esi:include src=\"/f\"/>"}, cacheUrl, pageHeaders);
        site.pages["/f"] = answer({"x"}, cacheUrl, {{"Set-Cookie", "frag=1"}, {"X-F", "1"}});
        FakePluginRequest b = browser();
        ASSERT_EQ(serve(b), 0);
        int scanned = 0;
        // The callback is a plain function pointer, so the lambda cannot capture anything and the
        // counter travels through the void pointer instead.
        esiResponseCacheScan(
                [](void *r, void *n) {
                    auto *response = static_cast<EsiResponse *>(r);
                    EXPECT_EQ(esiResponseGetSavedHeader(response, "Set-Cookie"), nullptr);
                    EXPECT_NE(esiResponseGetSavedStatus(response), 500);
                    ++*static_cast<int *>(n);
                    return int{ESI_SCAN_CONTINUE};
                },
                &scanned);
        // An empty cache would run none of the checks in the callback and pass unnoticed.
        EXPECT_GE(scanned, 1);
        // The browser still gets the page's own cookie.
        EXPECT_STREQ(findHeader(b.writtenHeaders, "Set-Cookie"), "session=secret; Path=/");
    }
}

TEST_F(EsiPageTest, PageCookieGoesWithItsIncludes)
{
    site.pages["/page"] = answer({"<esi:include src=\"/f\"/><esi:include src=\"/g\"/>"}, cacheUrl,
                                 {{"Set-Cookie", "s=1; Path=/"}});
    site.pages["/f"] = answer({"f"}, nullptr, {{"Set-Cookie", "fromf=2"}});
    site.pages["/g"] = answer({"g"});
    FakePluginRequest b = browser();
    ASSERT_EQ(serve(b), 0);
    EXPECT_EQ(b.body, "fg");
    EXPECT_EQ(esiResponseCacheGetNumElements(), 0); // delivered, not cached
    ASSERT_EQ(site.sent.size(), 3u);
    // Of "s=1; Path=/" just the name and value are sent on; the attributes are for the browser.
    // Index 0 is the page's own request, so the includes start at 1.
    EXPECT_EQ(site.sent[1].cookies, (std::map<std::string, std::string>{{"s", "1"}}));
    // An include's cookie is dropped unless "esiEnableToPassCookies" is on.
    EXPECT_EQ(site.sent[2].cookies, (std::map<std::string, std::string>{{"s", "1"}}));
    EXPECT_TRUE(logged("ignoring 'Set-Cookie: fromf=2' in include response"));

    // The third argument lets cookies pass. What /f sets is then added for the includes after it:
    // /g gets s and fromf, where before it got s alone.
    init(10, 0, 1);
    site.sent.clear();
    FakePluginRequest passing = browser();
    ASSERT_EQ(serve(passing), 0);
    ASSERT_EQ(site.sent.size(), 3u);
    EXPECT_EQ(site.sent[2].cookies,
              (std::map<std::string, std::string>{{"s", "1"}, {"fromf", "2"}}));
}

TEST_F(EsiPageTest, OnlyGetAndHeadUseTheCache)
{
    site.pages["/page"] = answer({"<esi:include src=\"/f\"/>"}, parse);
    site.pages["/f"] = answer({"x"}, cacheUrl);
    for (int i = 0; i < 2; ++i) {
        FakePluginRequest post = browser("/page", "POST");
        ASSERT_EQ(serve(post), 0);
        EXPECT_EQ(post.body, "x");
    }
    // Two POSTs, two fetches and nothing stored. The first GET below makes the third fetch and
    // stores the fragment, and the second GET finds it, so the count stays at 3.
    EXPECT_EQ(site.fetches("/f"), 2);
    EXPECT_EQ(esiResponseCacheGetNumElements(), 0);
    FakePluginRequest get = browser();
    ASSERT_EQ(serve(get), 0);
    FakePluginRequest again = browser();
    ASSERT_EQ(serve(again), 0);
    EXPECT_EQ(site.fetches("/f"), 3);
}

TEST_F(EsiPageTest, NotModified)
{
    const char *lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
    site.pages["/page"] =
            answer({"A<esi:include src=\"/f\"/>"}, cacheUrl, {{"Last-Modified", lastModified}});
    // The fragment needs a date as well: an include without Last-Modified clears the 304 for the
    // whole page, even if the page itself is unchanged.
    site.pages["/f"] = answer({"x"}, cacheUrl, {{"Last-Modified", lastModified}});
    FakePluginRequest fill = browser();
    ASSERT_EQ(serve(fill), 0);
    EXPECT_EQ(fill.body, "Ax");

    // The stored date is 6 November 1994. The same second and a day later both mean the browser's
    // copy is current; a day earlier means it is outdated, and the full page is sent.
    struct Case {
        const char *ims;
        int status;
        const char *body;
    } cases[] = {
            {"Sun, 06 Nov 1994 08:49:37 GMT", 304, ""},
            {"Mon, 07 Nov 1994 08:49:37 GMT", 304, ""},
            {"Sat, 05 Nov 1994 08:49:37 GMT", 200, "Ax"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ims);
        FakePluginRequest b = browser();
        b.headers["If-Modified-Since"] = c.ims;
        // Taken before each request, so the comparison below shows that a 304 was decided without
        // asking the application for page or fragment.
        const size_t before = site.sent.size();
        ASSERT_EQ(serve(b), 0);
        EXPECT_EQ(b.writtenStatus, c.status);
        EXPECT_EQ(b.body, c.body);
        if (c.status == 304) {
            EXPECT_EQ(site.sent.size(), before); // all from the cache
            EXPECT_EQ(findHeader(b.writtenHeaders, "Content-Length"), nullptr);
        }
    }
}

// A browser's If-Modified-Since never becomes a cached response's Last-Modified: without one
// no 304 is ever sent, and later browsers are not misled.
TEST_F(EsiPageTest, NoLastModifiedNo304)
{
    site.pages["/page"] = answer({"A<esi:include src=\"/f\"/>"}, cacheUrl);
    site.pages["/f"] = answer({"x"}, cacheUrl);
    FakePluginRequest fill = browser();
    ASSERT_EQ(serve(fill), 0);
    // One date far ahead and one in the past: with nothing to compare them to, both must give the
    // full page.
    for (const char *ims : {"Fri, 01 Jan 2100 00:00:00 GMT", "Sat, 05 Nov 1994 08:49:37 GMT"}) {
        SCOPED_TRACE(ims);
        FakePluginRequest b = browser();
        b.headers["If-Modified-Since"] = ims;
        ASSERT_EQ(serve(b), 0);
        EXPECT_EQ(b.writtenStatus, 200);
        EXPECT_EQ(b.body, "Ax");
    }
    EXPECT_EQ(site.fetches("/page"), 1);
    esiResponseCacheScan(
            [](void *r, void *) {
                // 0 stands for no date. Had a browser's date been stored here, a later request
                // with the same or a newer date would get a 304 with no basis.
                EXPECT_EQ(static_cast<EsiResponse *>(r)->lastModified, 0);
                return int{ESI_SCAN_CONTINUE};
            },
            nullptr);
}

// Rules that change for a path replace the stored ones at the next store: a fragment that
// becomes personalised is never stored under the shared ID.
TEST_F(EsiPageTest, ChangedRulesReplaceTheStoredOnes)
{
    site.pages["/page"] = answer({"<esi:include src=\"/f\"/>"}, parse);
    site.pages["/f"] = answer({"shared"}, cacheUrl);
    FakePluginRequest first = browser();
    ASSERT_EQ(serve(first), 0);
    EXPECT_EQ(site.fetches("/f"), 1);

    esiResponseCacheInvalidate(); // the rules for /f stay
    // The ID now depends on the cookie named user. u1 causes fetch 2, which stores the new rules
    // and u1's copy; u2 has another ID and causes fetch 3; u1 coming back finds its own copy and
    // the count stays at 3.
    site.pages["/f"] = answer({"mine"}, "max-age=60, content=\"ESI/1.0\", cacheid=\"(,user)\"");
    FakePluginRequest u1 = browser();
    u1.cookies = {{"user", "u1"}};
    ASSERT_EQ(serve(u1), 0);
    EXPECT_EQ(u1.body, "mine");
    EXPECT_EQ(site.fetches("/f"), 2);

    FakePluginRequest u2 = browser();
    u2.cookies = {{"user", "u2"}};
    ASSERT_EQ(serve(u2), 0);
    EXPECT_EQ(site.fetches("/f"), 3); // not u1's fragment
    FakePluginRequest u1again = browser();
    u1again.cookies = {{"user", "u1"}};
    ASSERT_EQ(serve(u1again), 0);
    EXPECT_EQ(site.fetches("/f"), 3);
}

// A cached fragment whose saved status is not 200 or 304 does not count where the include
// has an alt.
TEST_F(EsiPageTest, CachedBadStatusFallsBackToTheAlt)
{
    site.pages["/page"] = answer({"<esi:include src=\"/nf\"/>"}, parse);
    FakeAnswer notFound = answer({"gone"}, cacheUrl);
    // The control header still makes the answer cacheable, so the 404 is stored along with its
    // status.
    notFound.status = 404;
    notFound.reason = "Not Found";
    site.pages["/nf"] = notFound;
    site.pages["/alt"] = answer({"alt"});
    FakePluginRequest fill = browser();
    ASSERT_EQ(serve(fill), 0);
    EXPECT_EQ(fill.body, "gone");
    EXPECT_EQ(esiResponseCacheGetNumElements(), 1);

    // The first page had no alt and showed the 404's body. With an alt the stored status counts:
    // the alt is fetched instead, and /nf is not asked again, so its fetch count stays at 1.
    site.pages["/page"] = answer({"<esi:include src=\"/nf\" alt=\"/alt\"/>"}, parse);
    FakePluginRequest b = browser();
    ASSERT_EQ(serve(b), 0);
    EXPECT_EQ(b.body, "alt");
    EXPECT_EQ(site.fetches("/nf"), 1);
}

// ---- Limits ----

TEST_F(EsiPageTest, BodyCap)
{
    const int64_t cap = esiResponseGetBodyCap();
    // With the cache size of 1 << 20, or 1048576 bytes, that init passes, the cap comes out at its
    // lower limit, which keeps the test bodies small.
    EXPECT_EQ(cap, ESI_BODY_CAP_MIN);
    const std::string big(static_cast<size_t>(cap) + 1, 'b');
    const std::string bigLength = std::to_string(cap + 1);

    // Said up front: the page goes through unprocessed.
    site.pages["/page"] = answer({big}, parse, {{"Content-Length", bigLength}});
    // The declared length is one byte above the cap, so the decision falls before any body is read
    // and the plug-in can still relay the page whole.
    FakePluginRequest relayed = browser();
    EXPECT_EQ(serve(relayed), 0);
    EXPECT_EQ(relayed.relayed, 1);
    EXPECT_EQ(relayed.body.size(), big.size());

    // Found out while reading: the page fails cleanly.
    site.pages["/page"] = answer({big.substr(0, 1000), big.substr(1000)}, parse);
    // No length is declared here, and the first 1000 bytes are within the cap; the second piece
    // takes the total to cap + 1. By then part of the body has been consumed and a relay is no
    // longer possible, so the page fails with nothing written.
    FakePluginRequest failed = browser();
    EXPECT_EQ(serve(failed), -1);
    EXPECT_EQ(failed.headerWrites, 0);
    EXPECT_TRUE(logged("ESI: esiResponseReadBody: body larger than"));

    // An include that is too big fails like any failing include.
    site.pages["/page"] = answer({"[<esi:include src=\"/big\" onerror=\"continue\"/>]"}, parse);
    site.pages["/big"] = answer({big}, nullptr, {{"Content-Length", bigLength}});
    FakePluginRequest include = browser();
    EXPECT_EQ(serve(include), 0);
    EXPECT_EQ(include.body, "[]");

    // Exactly the cap is read.
    site.pages["/page"] = answer({big.substr(1)}, parse);
    // Dropping one byte of big leaves exactly cap bytes, so the comparison has to be "larger than"
    // and not "at least".
    FakePluginRequest atCap = browser();
    EXPECT_EQ(serve(atCap), 0);
    EXPECT_EQ(atCap.body.size(), static_cast<size_t>(cap));
}

TEST_F(EsiPageTest, BrowserLeavingIsNoError)
{
    site.pages["/page"] = answer({"A<esi:include src=\"/f\"/>"}, parse);
    site.pages["/f"] = answer({"x"});
    FakePluginRequest b = browser();
    // Both codes come back to the caller unchanged; they differ in the log alone. 7 is taken as
    // the browser having left and is not reported as a failed write, while 3 is.
    b.writeRc = 7;
    EXPECT_EQ(serve(b), 7);
    EXPECT_FALSE(logged("ESI: esiHandleRequest: failed to write response"));
    b.writeRc = 3;
    // The same browser object is served again, so the text collected in the first run is removed.
    b.body.clear();
    EXPECT_EQ(serve(b), 3);
    EXPECT_TRUE(logged("ESI: esiHandleRequest: failed to write response"));
}

TEST_F(EsiPageTest, FetchFailureGivesItsCode)
{
    site.pages["/page"] = failing(2);
    FakePluginRequest b = browser();
    EXPECT_EQ(serve(b), 2);
    EXPECT_TRUE(logged("ESI: getResponse: failed to get response: rc = 2"));
    // Fetching treats the codes as writing does: 2 is returned and logged as a failure, 7 is
    // returned without that line.
    site.pages["/page"] = failing(7);
    FakePluginRequest gone = browser();
    EXPECT_EQ(serve(gone), 7);
    EXPECT_FALSE(logged("failed to get response: rc"));
}

} // namespace
