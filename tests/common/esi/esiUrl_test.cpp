/*
 * Checks that a URL built from a text, an optional separate query and an optional host gives back
 * the expected full text, path, query string and parameters. A table drives the parsing cases, and
 * paramsOf turns the linked parameter list into a vector that can be compared in one step. The
 * other tests cover null input, the length of logged URLs, the process-wide switch that puts the
 * host into the full text, and lookup of a value by name. Each test starts with esiTestInit, which
 * publishes the callback table and empties the log, so log counts begin at zero.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "esiList.h"
#include "esiUrl.h"
#include "esi_test_callbacks.h"

namespace
{

using Params = std::vector<std::pair<std::string, std::string>>;

// Keeps list order, so the comparison also checks the order of the parameters. A URL without a
// query has a null list; the walk then ends at once and the result is empty.
Params paramsOf(const EsiUrl *url)
{
    Params out;
    for (EsiListElement *e = esiListGetHead(esiUrlGetParams(url)); e != nullptr;
         e = esiListGetNext(e)) {
        const auto *p = static_cast<const EsiQueryParam *>(esiListGetObj(e));
        EXPECT_EQ(p->nameLength, static_cast<int32_t>(strlen(p->name)));
        EXPECT_EQ(p->valueLength, static_cast<int32_t>(strlen(p->value)));
        out.emplace_back(p->name, p->value);
    }
    return out;
}

TEST(EsiUrl, ParseTable)
{
    esiTestInit(ESI_LOG_ERROR);
    struct Case {
        const char *url;
        // Joined to url with "?" in the full text unless it is empty: "/p" with "" stays "/p", yet
        // the URL then has a query string.
        const char *query; // the separate argument
        const char *full;
        const char *path;
        // Null demands that both the query string and the parameter list be null, which differs
        // from "", a query that is present but empty.
        const char *queryString; // none: none
        Params params;
    };
    // Names end at "=" and values at "&". So "=v&&x" gives an empty name with the value v, and the
    // rest, "&x", has no "=" and becomes a name with an empty value. A trailing "&" adds no
    // parameter.
    const Case cases[] = {
            {"/a/b?x=1&y", nullptr, "/a/b?x=1&y", "/a/b", "x=1&y", {{"x", "1"}, {"y", ""}}},
            {"/a/b", "x=1&y", "/a/b?x=1&y", "/a/b", "x=1&y", {{"x", "1"}, {"y", ""}}},
            // A name runs to the next "=" anywhere.
            {"/p", "a&b=1", "/p?a&b=1", "/p", "a&b=1", {{"a&b", "1"}}},
            {"/p?k=1&k=2&K=3",
             nullptr,
             "/p?k=1&k=2&K=3",
             "/p",
             "k=1&k=2&K=3",
             {{"k", "1"}, {"k", "2"}, {"K", "3"}}},
            // Present but empty: a query string "" with no parameters.
            {"/p?", nullptr, "/p?", "/p", "", {}},
            {"/p", "", "/p", "/p", "", {}},
            {"/p", nullptr, "/p", "/p", nullptr, {}},
            // A host alone: no path, no query, even with a query argument.
            {"http://host", nullptr, "http://host", "", nullptr, {}},
            {"http://host", "q=2", "http://host?q=2", "", nullptr, {}},
            {"http://host/p?q=2", nullptr, "http://host/p?q=2", "/p", "q=2", {{"q", "2"}}},
            // Any case, and https, name the host part too.
            {"HTTP://host/p", nullptr, "HTTP://host/p", "/p", nullptr, {}},
            {"https://host/s/t?u=v", nullptr, "https://host/s/t?u=v", "/s/t", "u=v", {{"u", "v"}}},
            {"ftp://host/p", nullptr, "ftp://host/p", "ftp://host/p", nullptr, {}},
            // The path's own query wins for the parameters; full keeps both.
            {"/p?a=1", "b=2", "/p?a=1?b=2", "/p", "a=1", {{"a", "1"}}},
            {"/p?=v&&x", nullptr, "/p?=v&&x", "/p", "=v&&x", {{"", "v"}, {"&x", ""}}},
            {"/p?a=1&", nullptr, "/p?a=1&", "/p", "a=1&", {{"a", "1"}}},
            {"", nullptr, "", "", nullptr, {}},
    };
    for (const Case &c : cases) {
        EsiUrl *url = esiUrlCreate(c.url, c.query, nullptr);
        ASSERT_NE(url, nullptr) << c.url;
        EXPECT_STREQ(esiUrlGetFull(url), c.full) << c.url;
        EXPECT_STREQ(esiUrlGetPath(url), c.path) << c.url;
        // The path found without making a URL is the same text.
        const char *path = nullptr;
        // The path is compared by the returned length, not by a terminator: for "/a/b?x=1&y" the
        // length must be 4.
        const size_t length = esiUrlPathOf(c.url, &path);
        EXPECT_EQ(std::string(path, length), c.path) << c.url;
        if (c.queryString == nullptr) {
            EXPECT_EQ(esiUrlGetQueryString(url), nullptr) << c.url;
            EXPECT_EQ(esiUrlGetParams(url), nullptr) << c.url;
        } else {
            EXPECT_STREQ(esiUrlGetQueryString(url), c.queryString) << c.url;
            EXPECT_EQ(esiUrlGetQueryStringLen(url), static_cast<int32_t>(strlen(c.queryString)));
        }
        EXPECT_EQ(paramsOf(url), c.params) << c.url;
        esiUrlDestroy(url);
    }
}

TEST(EsiUrl, NullUrlIsRefused)
{
    esiTestInit(ESI_LOG_ERROR);
    EXPECT_EQ(esiUrlCreate(nullptr, "x=1", "h"), nullptr);
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiUrlCreate: null URL"), 1);
    // These getters and the destroy call accept the null that a failed create returns.
    EXPECT_EQ(esiUrlGetFull(nullptr), nullptr);
    EXPECT_EQ(esiUrlGetPath(nullptr), nullptr);
    EXPECT_EQ(esiUrlGetQueryStringLen(nullptr), 0);
    esiUrlDestroy(nullptr);
}

// Outside text reaches the log only as an argument, cut to 256 bytes.
TEST(EsiUrl, LoggedUrlsAreLengthLimited)
{
    esiTestInit(ESI_LOG_DEBUG);
    // 1005 bytes in all, with conversion marks at the end that must never be used as a format.
    const std::string longUrl = "/" + std::string(1000, 'u') + "%s%n";
    EsiUrl *url = esiUrlCreate(longUrl.c_str(), nullptr, nullptr);
    ASSERT_NE(url, nullptr);
    // Without this flag the test would pass even if the expected line were never logged.
    bool seen = false;
    for (const std::string &line : EsiTestLog::instance().take()) {
        // Two arguments of at most 256 bytes each plus 200 bytes of fixed text allow 712.
        EXPECT_LE(line.size(), 200u + 2 * 256) << line.substr(0, 80);
        if (line.rfind("ESI: esiUrlCreate: URL='/uuu", 0) == 0) {
            seen = true;
            EXPECT_EQ(line, "ESI: esiUrlCreate: URL='" + longUrl.substr(0, 256) +
                                    "'; query string='null'");
        }
    }
    EXPECT_TRUE(seen);
    esiUrlDestroy(url);
}

TEST(EsiUrl, FullWithAndWithoutHost)
{
    esiTestInit(ESI_LOG_ERROR);
    EsiUrl *withHost = esiUrlCreate("/a/b", "x=1&y", "h1");
    EsiUrl *noHost = esiUrlCreate("/a/b", "x=1&y", nullptr);
    EXPECT_STREQ(esiUrlGetHost(withHost), "h1");
    EXPECT_STREQ(esiUrlGetFull(withHost), "/a/b?x=1&y");
    // The switch also affects URLs made before the call. The host and a ":" go in front; a URL
    // without a host keeps its plain form.
    esiCacheidUrlFullInit(1);
    EXPECT_STREQ(esiUrlGetFull(withHost), "h1:/a/b?x=1&y");
    EXPECT_STREQ(esiUrlGetFull(noHost), "/a/b?x=1&y");
    // Turned off again by a reload: the URL follows without being changed.
    esiCacheidUrlFullInit(0);
    EXPECT_STREQ(esiUrlGetFull(withHost), "/a/b?x=1&y");
    esiUrlDestroy(withHost);
    esiUrlDestroy(noHost);
}

TEST(EsiUrl, QueryValueIgnoresCaseAndTakesTheFirst)
{
    esiTestInit(ESI_LOG_ERROR);
    // x and X are the same name here, so asking for X finds the first, 1. The value of name keeps
    // its second "=", and empty yields "", while an absent name yields null.
    EsiUrl *url = esiUrlCreate("/p?x=1&X=2&name=v=w&empty", nullptr, nullptr);
    EXPECT_STREQ(esiUrlGetQueryValue(url, "X"), "1");
    EXPECT_STREQ(esiUrlGetQueryValue(url, "empty"), "");
    EXPECT_STREQ(esiUrlGetQueryValue(url, "name"), "v=w");
    EXPECT_EQ(esiUrlGetQueryValue(url, "missing"), nullptr);
    EXPECT_EQ(esiUrlGetQueryValue(url, nullptr), nullptr);
    esiUrlDestroy(url);
}

} // namespace
