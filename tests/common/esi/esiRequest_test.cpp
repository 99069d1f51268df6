/*
 * Tests the object that carries one browser request through ESI processing. The fixture fills a
 * fake plug-in request with URL, query and headers and creates the request object from it. A test
 * then pushes include URLs, records responses or swaps callback arguments, reads back the
 * resulting URLs, flags and counts, and destroys the object. Responses are plain structs reached
 * through a table of functions, and each struct counts its own releases. That table and the
 * full-URL switch are process-wide, so the setup puts them back before each test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esiRequest.h"
#include "esiUrl.h"
#include "esi_test_callbacks.h"

namespace
{

// A response as recording sees it; handed to the request as an opaque FakeResponse.
struct FakeResponse {
    bool control;
    bool cacheable;
    bool parse;
    // Seconds since 1970; 0 stands for no Last-Modified and -1 for one that could not be parsed.
    int64_t lastModified;
    // Raised by the release function in fakeOps: 2 would show a double release, 0 a response left
    // to its caller. It is read after the request is gone, so the struct has to outlive the
    // request.
    int releases;
};

const FakeResponse *fakeOf(const EsiResponse *r)
{
    return reinterpret_cast<const FakeResponse *>(r);
}

EsiResponse *asResponse(FakeResponse *r)
{
    return reinterpret_cast<EsiResponse *>(r);
}

// None of these functions checks for null, so the request has to deal with a null entry before it
// consults the table; ResponsesWalkInOrderWithEmptyEntries records one.
const EsiResponseOps fakeOps = {
        [](const EsiResponse *r) { return fakeOf(r)->control ? 1 : 0; },
        [](const EsiResponse *r) { return fakeOf(r)->cacheable ? 1 : 0; },
        [](const EsiResponse *r) { return fakeOf(r)->parse ? 1 : 0; },
        [](const EsiResponse *r) { return fakeOf(r)->lastModified; },
        [](EsiResponse *r) { ++reinterpret_cast<FakeResponse *>(r)->releases; },
};

// 25567 days of 86400 seconds, against a signed 32-bit limit of 2147483647. It must name the same
// second as ims2040, because the rows at equality, one second later and five seconds earlier are
// built from it.
constexpr int64_t t2040 = 2208988800; // 2040-01-01: past the 32-bit range
constexpr const char *ims2040 = "Sun, 01 Jan 2040 00:00:00 GMT";

class EsiRequestTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        esiTestInit(ESI_LOG_WARN);
        esiRequestSetResponseOps(&fakeOps);
        // CreateReadsTheBrowsersRequest turns this switch on and leaves it on; without the reset,
        // later tests in the same process would find the host in front of their full URLs.
        esiCacheidUrlFullInit(0);
    }
    // The request keeps the address of browser_, so browser_ has to outlive it. Headers persist
    // between calls within one test: a null ims adds no date, but does not remove one set earlier
    // either.
    EsiRequest *create(const char *url, const char *query, const char *ims = nullptr)
    {
        browser_.url = url;
        browser_.query = query;
        browser_.headers["Host"] = "h1";
        if (ims != nullptr) {
            browser_.headers["If-Modified-Since"] = ims;
        }
        return esiRequestCreate(&browser_);
    }
    FakePluginRequest browser_;
};

TEST_F(EsiRequestTest, CreateReadsTheBrowsersRequest)
{
    browser_.headers["If-None-Match"] = "\"e1\"";
    EsiRequest *request = create("/a/b", "x=1&y", ims2040);
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(esiRequestGetFullUrl(request), "/a/b?x=1&y");
    EXPECT_STREQ(esiRequestGetUrlPath(request), "/a/b");
    EXPECT_STREQ(esiRequestGetQueryValue(request, "X"), "1");
    EXPECT_STREQ(esiUrlGetHost(esiRequestGetUrl(request)), "h1");
    EXPECT_EQ(esiRequestGetIfModSince(request), t2040);
    EXPECT_EQ(esiRequestETagsPresent(request), 1);
    // Before any response is recorded, bypass is 1 and the 304 flag is 0, even with a valid
    // If-Modified-Since. The page's response decides both.
    EXPECT_EQ(esiRequestByPassESI(request), 1);
    EXPECT_EQ(esiRequestShouldCopyHeaders(request), 1);
    EXPECT_EQ(esiRequestShouldSend304(request), 0);
    EXPECT_EQ(esiRequestGetCbArg(request), &browser_);
    EXPECT_EQ(esiRequestGetUrlCount(request), 1);
    // Flipped after the request was created, yet the next lookup shows the host: the full text
    // follows the switch as it stands at the call.
    esiCacheidUrlFullInit(1);
    EXPECT_STREQ(esiRequestGetFullUrl(request), "h1:/a/b?x=1&y");
    esiRequestDestroy(request);
    EXPECT_EQ(browser_.streamEnds, 0);

    browser_.url = nullptr;
    EXPECT_EQ(esiRequestCreate(&browser_), nullptr); // no URL: nothing is left behind
}

// Each stack entry records at the push whether the stack made it; the pop destroys exactly
// those. A page "/p?" (present, empty query) used to make the pop destroy the include's own
// URL. ASan checks ownership: a double free or a leak fails the run.
TEST_F(EsiRequestTest, UrlStackOwnership)
{
    struct Case {
        const char *page;
        const char *pageQuery;
        const char *include;
        const char *pushedFull; // the URL the include is fetched with
        bool madeNew;
    };
    // The page's parameters go first: x=1 with z=3 gives x=1&z=3. With no page query, or an empty
    // one, there is nothing to merge and the include's own URL is pushed as it is. The row with a
    // host shows that the merged text is path and query alone while the switch is off.
    const Case cases[] = {
            {"/page", "x=1", "/inc?z=3", "/inc?x=1&z=3", true},
            {"/page", "x=1", "/inc", "/inc?x=1", true},
            {"/page", "x=1", "http://other/inc?z=3", "/inc?x=1&z=3", true},
            {"/page", nullptr, "/inc?z=3", "/inc?z=3", false},
            {"/page?", nullptr, "/inc?z=3", "/inc?z=3", false},
            {"/page", "", "/inc?z=3", "/inc?z=3", false},
    };
    for (const Case &c : cases) {
        EsiRequest *request = create(c.page, c.pageQuery);
        ASSERT_NE(request, nullptr);
        EsiUrl *include = esiUrlCreate(c.include, nullptr, nullptr);
        EsiUrl *pushed = esiRequestPushUrl(request, include);
        ASSERT_NE(pushed, nullptr);
        EXPECT_EQ(pushed != include, c.madeNew) << c.page << " " << c.include;
        EXPECT_STREQ(esiRequestGetFullUrl(request), c.pushedFull);
        EXPECT_EQ(esiRequestGetUrlCount(request), 2);
        // A nested include inherits the merged query string in turn.
        EsiUrl *nested = esiUrlCreate("/deep", "d=4", nullptr);
        EsiUrl *pushedNested = esiRequestPushUrl(request, nested);
        ASSERT_NE(pushedNested, nullptr);
        // Pops run in reverse order: first the nested URL, then the include. Merged URLs are
        // destroyed here, while nested and include must survive for the explicit destroys below.
        esiRequestPopUrl(request);
        esiRequestPopUrl(request);
        EXPECT_EQ(esiRequestGetUrlCount(request), 1);
        EXPECT_STREQ(esiRequestGetUrlPath(request), "/page");
        // The include's own URL survived the pop and belongs to its creator.
        EXPECT_STREQ(esiUrlGetFull(include), c.include);
        esiUrlDestroy(nested);
        esiUrlDestroy(include);
        esiRequestDestroy(request);
    }
}

TEST_F(EsiRequestTest, DestroyPopsWhatIsStillPushed)
{
    EsiRequest *request = create("/page", "x=1");
    EsiUrl *include = esiUrlCreate("/inc", nullptr, nullptr);
    ASSERT_NE(esiRequestPushUrl(request, include), nullptr);
    esiRequestDestroy(request); // the merged URL goes with the stack
    EXPECT_STREQ(esiUrlGetFull(include), "/inc");
    esiUrlDestroy(include);
}

struct AddCase {
    const char *name;
    const char *ims;                     // the browser's If-Modified-Since, none: absent
    std::vector<FakeResponse> responses; // page first
    // One expected return value per response, matched by index, so both lists need the same
    // length; 0 means recorded, -1 refused.
    std::vector<int> results;
    int bypass;
    int send304;
};

class EsiRequestAdd : public EsiRequestTest, public testing::WithParamInterface<AddCase>
{
};

constexpr FakeResponse noControl{false, false, false, 0, 0};
constexpr FakeResponse cacheable(int64_t lastModified)
{
    return {true, true, false, lastModified, 0};
}
constexpr FakeResponse parseOnly{true, false, true, 0, 0};
constexpr FakeResponse controlOnly{true, false, false, 0, 0};

TEST_P(EsiRequestAdd, FlagsAndResults)
{
    const AddCase &c = GetParam();
    EsiRequest *request = create("/page", nullptr, c.ims);
    // A copy, because the parameter is const and releases are counted in the structs. The request
    // holds pointers into this vector, so it must not be resized before the request is destroyed.
    std::vector<FakeResponse> responses = c.responses;
    for (size_t i = 0; i < responses.size(); ++i) {
        EXPECT_EQ(esiRequestAddResponse(request, asResponse(&responses[i])), c.results[i]) << i;
    }
    EXPECT_EQ(esiRequestByPassESI(request), c.bypass);
    EXPECT_EQ(esiRequestShouldSend304(request), c.send304);
    int recorded = 0;
    for (int r : c.results) {
        recorded += r == 0 ? 1 : 0;
    }
    EXPECT_EQ(esiRequestGetResponseCount(request), recorded);
    esiRequestDestroy(request);
    // Each recorded response released once; a refused one is still the caller's.
    for (size_t i = 0; i < responses.size(); ++i) {
        EXPECT_EQ(responses[i].releases, c.results[i] == 0 ? 1 : 0) << i;
    }
}

// In IncludeKeeps304 the page is dated exactly at If-Modified-Since, which sets the 304, and an
// include five seconds older leaves it set. A date of -1 is refused while a 304 is still possible;
// in the last row there is no If-Modified-Since, so the same date is recorded. Row names become
// test names and have to be unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Table, EsiRequestAdd,
        testing::Values(
                AddCase{"NoControlBypasses", ims2040, {noControl}, {0}, 1, 0},
                AddCase{"ParseWithoutCaching", ims2040, {parseOnly}, {0}, 0, 0},
                AddCase{"ControlNeitherCachesNorParses", ims2040, {controlOnly}, {0}, 1, 0},
                AddCase{"CacheableNoImsNo304", nullptr, {cacheable(t2040)}, {0}, 0, 0},
                AddCase{"LastModifiedEqualKeeps304", ims2040, {cacheable(t2040)}, {0}, 0, 1},
                AddCase{"LastModifiedLaterClears", ims2040, {cacheable(t2040 + 1)}, {0}, 0, 0},
                AddCase{"NoLastModifiedClears", ims2040, {cacheable(0)}, {0}, 0, 0},
                AddCase{"InvalidImsNo304", "yesterday", {cacheable(t2040)}, {0}, 0, 0},
                // Refused: nothing recorded, nothing changed.
                AddCase{"InvalidLastModifiedRefused", ims2040, {cacheable(-1)}, {-1}, 1, 0},
                // Includes never change bypassEsi and may only clear the 304.
                AddCase{"IncludeLeavesBypass", ims2040, {noControl, parseOnly}, {0, 0}, 1, 0},
                AddCase{"IncludeKeeps304",
                        ims2040,
                        {cacheable(t2040), cacheable(t2040 - 5)},
                        {0, 0},
                        0,
                        1},
                AddCase{"IncludeWithoutDateClears304",
                        ims2040,
                        {cacheable(t2040), noControl},
                        {0, 0},
                        0,
                        0},
                AddCase{"IncludeClears304",
                        ims2040,
                        {cacheable(t2040), cacheable(t2040 + 9)},
                        {0, 0},
                        0,
                        0},
                // A page newer than If-Modified-Since cleared the 304; a cacheable include
                // used to switch it back on.
                AddCase{"IncludeCannotSet304",
                        ims2040,
                        {cacheable(t2040 + 9), cacheable(t2040 - 9)},
                        {0, 0},
                        0,
                        0},
                AddCase{"IncludeCannotSet304AfterDynamicPage",
                        ims2040,
                        {parseOnly, cacheable(t2040 - 9)},
                        {0, 0},
                        0,
                        0},
                AddCase{"InvalidIncludeLastModifiedRefused",
                        ims2040,
                        {cacheable(t2040), cacheable(-1)},
                        {0, -1},
                        0,
                        1},
                AddCase{"InvalidIncludeLastModifiedIgnoredWithout304",
                        nullptr,
                        {cacheable(t2040), cacheable(-1)},
                        {0, 0},
                        0,
                        0}),
        [](const testing::TestParamInfo<AddCase> &row) { return std::string(row.param.name); });

TEST_F(EsiRequestTest, InvalidImsIsWarnedForEachCacheableResponse)
{
    EsiRequest *request = create("/page", nullptr, "not a date");
    EXPECT_EQ(esiRequestGetIfModSince(request), -1);
    EsiTestLog::instance().take();
    FakeResponse page = cacheable(t2040);
    FakeResponse include = cacheable(t2040);
    // Not cacheable, so the browser's date is not considered for it: three responses give two
    // warnings. The hex number in the message is -1 seen as 64 bits.
    FakeResponse dynamic = parseOnly;
    esiRequestAddResponse(request, asResponse(&page));
    esiRequestAddResponse(request, asResponse(&include));
    esiRequestAddResponse(request, asResponse(&dynamic));
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiRequestAddResponse: invalid If-Modified-Since "
                                           "header value: 0xffffffffffffffff"),
              2);
    EXPECT_EQ(esiRequestShouldSend304(request), 0);
    esiRequestDestroy(request);
}

TEST_F(EsiRequestTest, ResponsesWalkInOrderWithEmptyEntries)
{
    EsiRequest *request = create("/page", nullptr);
    FakeResponse page = noControl;
    FakeResponse include = noControl;
    ASSERT_EQ(esiRequestAddResponse(request, asResponse(&page)), 0);
    ASSERT_EQ(esiRequestAddResponse(request, nullptr), 0); // an include that yielded nothing
    ASSERT_EQ(esiRequestAddResponse(request, asResponse(&include)), 0);
    EsiListElement *position = nullptr;
    std::vector<EsiResponse *> seen;
    // The position ends the loop, not the returned pointer: the second entry is a null response,
    // and testing r would stop after one of three.
    for (EsiResponse *r = esiRequestGetFirstResponse(request, &position); position != nullptr;
         r = esiRequestGetNextResponse(request, &position)) {
        seen.push_back(r);
    }
    std::vector<EsiResponse *> expected = {asResponse(&page), nullptr, asResponse(&include)};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(esiRequestGetLastResponse(request), asResponse(&include));
    esiRequestDestroy(request);
    EXPECT_EQ(page.releases, 1);
    EXPECT_EQ(include.releases, 1);
}

TEST_F(EsiRequestTest, CacheIdAndCallbackArguments)
{
    EsiRequest *request = create("/page", nullptr);
    esiRequestPutCacheId(request, strdup("id-1"));
    esiRequestPutCacheId(request, strdup("id-2")); // the first is released
    // Taking hands the string to the caller, who has to free it, and leaves the request with none,
    // so a second take gives null.
    char *id = esiRequestTakeCacheId(request);
    EXPECT_STREQ(id, "id-2");
    free(id);
    EXPECT_EQ(esiRequestTakeCacheId(request), nullptr);
    esiRequestPutCacheId(request, strdup("id-3")); // released with the request

    FakePluginRequest copy;
    esiRequestSetOrigCbArg(request, &browser_);
    esiRequestSetCbArg(request, &copy);
    // Registering the copy as the nested argument gets its connection ended at the destroy. It has
    // to stay alive until then.
    esiRequestSetNestCbArg(request, &copy);
    EXPECT_EQ(esiRequestGetOrigCbArg(request), &browser_);
    EXPECT_EQ(esiRequestGetCbArg(request), &copy);
    copy.headers["X-Only-On-Copy"] = "1";
    EXPECT_STREQ(esiRequestGetHeader(request, "X-Only-On-Copy"), "1");
    esiRequestDestroy(request);
    EXPECT_EQ(copy.streamEnds, 1); // the include copy's connection is ended
    EXPECT_EQ(browser_.streamEnds, 0);
}

} // namespace
