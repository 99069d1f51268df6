// The processor's start-up, entry point and clean-up over the fake site.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "esi.h"
#include "esiCache.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiResponse_internal.h"
#include "esiRules.h"
#include "esiUrl.h"
#include "esi_test_callbacks.h"

namespace
{

int noStream(void *)
{
    return 0;
}

int relay(void *r)
{
    FakePluginRequest *f = esitest::fake(r);
    ++f->relayed;
    int length = 0;
    while (const char *piece = esitest::readBody(f, &length)) {
        f->body.append(piece, static_cast<size_t>(length));
    }
    return 0;
}

const EsiPluginCalls plugin = {noStream, noStream, relay, nullptr, nullptr};

class EsiEntry : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(init(), 0);
        esiResponseCacheInvalidate();
        esiResponseCacheResetCounters();
        site.pages["/page"] = FakeAnswer{200,
                                         "OK",
                                         {{"Surrogate-Control", "content=\"ESI/1.0\""}},
                                         {"A<esi:include src=\"/f\"/>B"}};
        site.pages["/f"] = FakeAnswer{
                200, "OK", {{"Surrogate-Control", "max-age=60, cacheid=\"URL\""}}, {"x"}};
        EsiTestLog::instance().take();
    }
    void TearDown() override
    {
        esiClean();
    }
    static int init(int64_t cacheSize = 1 << 20, int32_t depth = 10)
    {
        esiResponseSetPluginCalls(&plugin);
        return esiInit("VX-ESI", depth, cacheSize, 0, ESI_LOG_TRACE, 0, esiSiteCallBacks(), 0, 0);
    }
    FakePluginRequest browser(const char *url = "/page")
    {
        FakePluginRequest b;
        b.site = &site;
        b.url = url;
        b.headers["Host"] = "shop";
        return b;
    }
    FakeSite site;
};

TEST_F(EsiEntry, InitLogsItsSteps)
{
    EXPECT_EQ(init(), 0);
    EsiTestLog &log = EsiTestLog::instance();
    const std::vector<std::string> lines = log.take();
    auto has = [&lines](const char *text) {
        for (const std::string &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has("ESI: esiInit: initializing ..."));
    EXPECT_TRUE(has("ESI:  esiInit->esiCacheidFull 0"));
    EXPECT_TRUE(has("ESI: esiInit: successful initialization"));
    EXPECT_EQ(esiGetMaxIncludeDepth(), 10);
    EXPECT_STREQ(esiGetMyCapabilities(), "VX-ESI=\"ESI/1.0+\"");
}

TEST_F(EsiEntry, HandlesAPage)
{
    FakePluginRequest b = browser();
    EXPECT_EQ(esiHandleRequest(&b), 0);
    EXPECT_EQ(b.body, "AxB");
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiHandleRequest: success"), 1);
}

// A page that no cached response can answer is fetched first; without Surrogate-Control it
// is relayed as it came and nothing of the processor's bookkeeping is made for it. With rules
// stored for its path, the cache is asked first and answers without a fetch.
TEST_F(EsiEntry, PagesAreFetchedFirstUnlessTheCacheMayAnswer)
{
    site.pages["/plain"] = FakeAnswer{200, "OK", {}, {"plain"}};
    site.pages["/cached"] =
            FakeAnswer{200,
                       "OK",
                       {{"Surrogate-Control", "content=\"ESI/1.0\", max-age=60, cacheid=\"URL\""}},
                       {"c"}};
    struct Case {
        const char *url;
        std::map<std::string, std::string> headers;
        const char *capabilitySent; // none: no Surrogate-Capability went
        int relayed;
        const char *body;
    };
    const Case cases[] = {
            {"/plain", {}, "VX-ESI=\"ESI/1.0+\"", 1, "plain"},
            {"/plain",
             {{"Surrogate-Capability", "abc=\"ESI/1.0\""}},
             "VX-ESI=\"ESI/1.0+\"",
             1,
             "plain"},
            {"/plain",
             {{"If-None-Match", "\"e\""}, {"Surrogate-Capability", "abc"}},
             nullptr,
             1,
             "plain"},
            {"/page", {}, "VX-ESI=\"ESI/1.0+\"", 0, "AxB"},
    };
    for (const Case &c : cases) {
        site.sent.clear();
        EsiTestLog::instance().take();
        FakePluginRequest b = browser(c.url);
        for (const auto &[name, value] : c.headers) {
            b.headers[name] = value;
        }
        ASSERT_EQ(esiHandleRequest(&b), 0) << c.url;
        EXPECT_EQ(b.relayed, c.relayed) << c.url;
        EXPECT_EQ(b.body, c.body) << c.url;
        ASSERT_FALSE(site.sent.empty()) << c.url;
        const auto &sent = site.sent.front().headers;
        const auto capability = sent.find("Surrogate-Capability");
        if (c.capabilitySent == nullptr) {
            EXPECT_EQ(capability, sent.end()) << c.url;
        } else {
            ASSERT_NE(capability, sent.end()) << c.url;
            EXPECT_EQ(capability->second, c.capabilitySent) << c.url;
        }
        EXPECT_EQ(EsiTestLog::instance().count("ESI: esiRequestCreate: success"),
                  c.relayed != 0 ? 0 : 1)
                << c.url;
    }
    // Its rules now stored, /cached is answered from the cache the second time.
    for (int round = 0; round < 2; ++round) {
        FakePluginRequest b = browser("/cached");
        ASSERT_EQ(esiHandleRequest(&b), 0);
        EXPECT_EQ(b.body, "c");
    }
    EXPECT_EQ(site.fetches("/cached"), 1);
}

TEST_F(EsiEntry, RequestThatCannotBeMadeFails)
{
    FakePluginRequest b = browser();
    b.url = nullptr;
    EXPECT_EQ(esiHandleRequest(&b), -1);
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiHandleRequest: failed to create request"), 1);
}

// A reload keeps the response cache and gives it its new maximum; the rules start afresh, so
// the first fragment after it is fetched and stored again under the same ID.
TEST_F(EsiEntry, ReinitKeepsTheCache)
{
    FakePluginRequest first = browser();
    ASSERT_EQ(esiHandleRequest(&first), 0);
    ASSERT_EQ(esiResponseCacheGetNumElements(), 1);
    ASSERT_EQ(init(2 << 20), 0);
    EXPECT_EQ(esiResponseCacheGetNumElements(), 1);
    EXPECT_EQ(esiCacheGetMaxSize(esiResponseCache()), 2 << 20);
    FakePluginRequest second = browser();
    ASSERT_EQ(esiHandleRequest(&second), 0);
    EXPECT_EQ(second.body, "AxB");
    EXPECT_EQ(site.fetches("/f"), 2);
    EXPECT_EQ(esiResponseCacheGetNumElements(), 1);
    FakePluginRequest third = browser();
    ASSERT_EQ(esiHandleRequest(&third), 0);
    EXPECT_EQ(site.fetches("/f"), 2);
}

// Cleaning empties the caches, but what a request already holds stays valid until it lets go.
TEST_F(EsiEntry, CleanLeavesHeldResponsesAlone)
{
    FakePluginRequest fill = browser();
    ASSERT_EQ(esiHandleRequest(&fill), 0);

    FakePluginRequest b = browser();
    EsiRequest *request = esiRequestCreate(&b);
    ASSERT_NE(request, nullptr);
    int rc = 0;
    ASSERT_NE(esiResponseGet(request, 0, false, &rc), nullptr); // /f from the cache
    ASSERT_EQ(esiResponseCacheGetNumHits(), 1);
    esiClean();
    EXPECT_EQ(esiResponseCacheGetNumElements(), 0);
    EXPECT_EQ(esiResponseWrite(request), 0);
    EXPECT_EQ(b.body, "AxB");
    esiRequestDestroy(request); // the last reference: ASan sees a double free or a leak

    // And the rules went too: the next /f is fetched.
    FakePluginRequest after = browser();
    ASSERT_EQ(esiHandleRequest(&after), 0);
    EXPECT_EQ(site.fetches("/f"), 2);
}

} // namespace
