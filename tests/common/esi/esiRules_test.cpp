/*
 * Checks the cache IDs that rules texts give for made-up requests, and the cache that keeps rules
 * by path. A test describes a request as Facts, and the fixture turns it into an EsiRequest. idOf
 * then stores a rules text for the request's path and returns the ID it gives, while lookup relies
 * on what an earlier store left there. The rules cache, its counters, the clock, the log level and
 * the full-URL switch outlive a single test, so SetUp and TearDown put them into a known state.
 * Within a test the calls build on one another, so their order matters.
 */
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esiRequest.h"
#include "esiRules.h"
#include "esiUrl.h"
#include "esi_test_callbacks.h"

namespace
{

// Tests set the clock to this value plus an offset, so expiry and the age of entries follow from
// the offsets and not from when the test runs.
constexpr int64_t now = 1800000000;

// The facts of one request the rules can read.
struct Facts {
    // Facts keeps the bare pointer, so the text must outlive it. Tests that build paths at run
    // time hold the strings in a vector that is complete before the first c_str() is taken.
    const char *url = "/shop/item";
    // Written without the leading "?"; null stands for a request with no query string.
    const char *query = "id=7&x=1";
    // The defaults give the request a user cookie, so a test that needs the cookie absent has to
    // assign an empty map.
    std::map<std::string, std::string> cookies = {{"user", "u1"}};
    std::map<std::string, std::string> headers = {{"Accept-Language", "de"}};
    const char *method = "GET";
    const char *scheme = "http";
};

// Owns all requests a test makes until the fixture is destroyed, which is after TearDown, so a
// test may keep using a request without tracking its lifetime.
class EsiRulesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        esiTestInit(ESI_LOG_WARN);
        esiSetTimeForTest(now);
        // A failed assertion here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_EQ(esiRulesInit(), 0);
        // CacheIsBounded shrinks this bound and does not restore it, so it is set afresh for each
        // test.
        esiRulesCacheSetMaxSize(8 * 1024 * 1024);
        // Tests compare the counters with absolute numbers, such as exactly one miss, so counts
        // from earlier tests must not carry over.
        esiRulesCacheResetCounters();
    }
    void TearDown() override
    {
        // Runs even after a failed expectation, so the rules stored, the fixed time and the
        // full-URL switch that MethodSchemeAndFullUrl turns on do not reach the next test.
        esiRulesCacheInvalidate();
        esiSetTimeForTest(0);
        esiCacheidUrlFullInit(0);
    }
    // An ESI request over a plug-in request holding `facts`; released with the fixture.
    EsiRequest *request(const Facts &facts)
    {
        FakePluginRequest &plugin = plugins_.emplace_back();
        plugin.url = facts.url;
        plugin.query = facts.query;
        plugin.cookies = facts.cookies;
        plugin.headers = facts.headers;
        // Set after the headers are copied, so it replaces a Host given in the facts; the full-URL
        // test expects this "h1" in its ID.
        plugin.headers["Host"] = "h1";
        plugin.method = facts.method;
        plugin.scheme = facts.scheme;
        EsiRequest *r = esiRequestCreate(&plugin);
        // An ASSERT macro cannot be used in a function that returns a value, so a null request is
        // reported here and still returned.
        EXPECT_NE(r, nullptr);
        requests_.emplace_back(r, esiRequestDestroy);
        return r;
    }
    // The ID the rules give for the facts, stored for their path; "" for none.
    std::string idOf(const char *rules, const Facts &facts = Facts())
    {
        // The returned string belongs to the caller and is released with free(), hence the copy
        // into a std::string first. A null result becomes "", and free() accepts null, so both
        // outcomes take the same path.
        char *id = esiRulesAddAndGetCacheId(request(facts), rules);
        std::string out = id != nullptr ? id : "";
        free(id);
        return out;
    }
    // The ID given by the rules already stored for the path, "" for none. A new request is made
    // for each call, so a hit shows that rules are found by path and not by request object.
    std::string lookup(const Facts &facts = Facts())
    {
        char *id = esiRulesGetCacheId(request(facts));
        std::string out = id != nullptr ? id : "";
        free(id);
        return out;
    }

  private:
    // A deque does not move its elements when it grows at the end, so the addresses handed to
    // esiRequestCreate stay valid. Declared before requests_ because members are destroyed in
    // reverse order: the ESI requests go first, then the plug-in requests beneath them.
    std::deque<FakePluginRequest> plugins_;
    std::vector<std::unique_ptr<EsiRequest, void (*)(EsiRequest *)>> requests_;
};

// GET over http of /shop/item?id=7&x=1, cookie user=u1, header Accept-Language: de.
TEST_F(EsiRulesTest, IdTable)
{
    struct Case {
        const char *rules;
        const char *id; // "": none
    };
    // Commas separate query, cookie and header names; [] makes an element optional, <> adds the
    // name without its value, and ={} or !={} restricts the value. With id=7, "(id={1 2})URL"
    // fails its list and falls through to URL. An empty list matches no value, so "(id={})" gives
    // nothing and "(id!={})" accepts 7. The rows share one path: when "X" is tried, the rules of
    // "(,,)" are still stored, yet the result is "", so an invalid text does not fall back on
    // them.
    const Case cases[] = {
            {"(id [lang],user)", "GET_http_/shop/item_id=7:user=u1"},
            {"(id={1 2})", ""},
            {"(id!={1 2})URL", "GET_http_/shop/item_id=7"},
            {"(<id>)", "GET_http_/shop/item_id"},
            {"URL", "GET_http_/shop/item?id=7&x=1"},
            {"()", "GET_http_/shop/item"},
            // A generic rule without an ID passes on; a URL or PATH rule ends the search.
            {"(id={1 2})URL", "GET_http_/shop/item?id=7&x=1"},
            {"(zz)(yy)()", "GET_http_/shop/item"},
            {"()(id)", "GET_http_/shop/item"},
            {"(id={7})(x)", "GET_http_/shop/item_id=7"},
            {"(id={1})(x)", "GET_http_/shop/item_x=1"},
            // Query names ignore case; "*" is the whole query string.
            {"(ID)", "GET_http_/shop/item_ID=7"},
            {"(*)", "GET_http_/shop/item_*=id%3D7&x%3D1"},
            {"(,user)", "GET_http_/shop/item_user=u1"},
            {"(,,Accept-Language)", "GET_http_/shop/item_Accept-Language=de"},
            {"(,,Accept-Language={en de})", "GET_http_/shop/item_Accept-Language=de"},
            {"(,,Accept-Language!={en de})", ""},
            {"(id,,[Accept-Language!={en de}])", "GET_http_/shop/item_id=7"},
            {"(id, missing)", ""},
            {"(id,[missing])", "GET_http_/shop/item_id=7"},
            {"([lang])", "GET_http_/shop/item_"},
            // An optional element failing its list adds nothing and the rule goes on.
            {"([id={1 2}] x)", "GET_http_/shop/item_x=1"},
            {"([id={7 8}] x)", "GET_http_/shop/item_id=7:x=1"},
            {"(x  id={7 8} [<user>])", "GET_http_/shop/item_x=1:id=7"},
            {"(,<user>={u1 u2})", "GET_http_/shop/item_user"},
            {"(id={})", ""},
            {"(id!={})", "GET_http_/shop/item_id=7"},
            {"(,,)", "GET_http_/shop/item_"},
            // Invalid texts: no rules, no ID.
            {"X", ""},
            {"URL(a", ""},
            {"URL ()", ""},
            {"(a=1)", ""},
            {"(a={1)", ""},
            {"(a={1}x)", ""},
            {"(a<b)", ""},
            {"([a)", ""},
            {"(<a)", ""},
            {"([])", ""},
            {"(=x)", ""},
            {"(id,,,x)", ""},
            {"(,,,)", ""},
            {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(idOf(c.rules), c.id) << c.rules;
    }
}

// (a b,c,d): query a, query b, cookie c, header d — each read from its own place.
TEST_F(EsiRulesTest, GroupsNameTheirSource)
{
    Facts facts;
    facts.query = "a=1&b=2";
    facts.cookies = {{"c", "3"}};
    facts.headers = {{"d", "4"}};
    EXPECT_EQ(idOf("(a b,c,d)", facts), "GET_http_/shop/item_a=1:b=2:c=3:d=4");
    // The same four names, now all in the query. With the commas c is still looked for among the
    // cookies, so the rule gives no ID; without them all four are query names and the ID equals
    // the one above.
    Facts moved = facts;
    moved.query = "a=1&b=2&c=3&d=4";
    moved.cookies = {};
    moved.headers = {};
    EXPECT_EQ(idOf("(a b,c,d)", moved), "");
    EXPECT_EQ(idOf("(a b c d)", moved), "GET_http_/shop/item_a=1:b=2:c=3:d=4");
}

TEST_F(EsiRulesTest, MethodSchemeAndFullUrl)
{
    Facts facts;
    facts.method = "HEAD";
    facts.scheme = "https";
    EXPECT_EQ(idOf("(id)", facts), "HEAD_https_/shop/item_id=7");
    // From here a URL rule puts the Host value and ":" before the path. The PATH rule "()" ignores
    // the switch, as its unchanged form below shows.
    esiCacheidUrlFullInit(1);
    EXPECT_EQ(idOf("URL", facts), "HEAD_https_h1:/shop/item?id=7&x=1");
    EXPECT_EQ(idOf("()", facts), "HEAD_https_/shop/item");
    // No path: no ID.
    facts.url = "http://host";
    EXPECT_EQ(idOf("URL", facts), "");
}

// Every text from the request is escaped, so "_", ":" and "=" are raw only as separators.
TEST_F(EsiRulesTest, Escaping)
{
    struct Case {
        const char *rules;
        Facts facts;
        const char *id;
    };
    // Clears the default cookie, so in the first case below "user=u1" can come only from the value
    // of id, where its ":" and "=" must appear as %3A and %3D.
    auto with = [](const char *url, const char *query, const char *method = "GET") {
        Facts f;
        f.url = url;
        f.query = query;
        f.method = method;
        f.cookies = {};
        return f;
    };
    // Holds the separators, "%", a space, two control characters and a two-byte UTF-8 letter. All
    // but the letter and the plain characters are escaped; the letter's bytes pass unchanged.
    Facts cookie;
    cookie.cookies = {{"user", "a:b=c_d%e f\x01\x7f\xc3\xa9"}};
    // The rule must write this name as <a=b>: outside the angle brackets "=" starts a value list
    // and the parser expects "{" after it.
    Facts oddName;
    oddName.cookies = {{"a=b", "1"}};
    // "%" is escaped too, so text that already looks escaped stays distinct: "/a_b%20" becomes
    // "/a%5Fb%2520". In a URL rule the query keeps its "=" but not its "_", so "q=_" becomes
    // "q=%5F".
    const Case cases[] = {
            {"(id,[user])", with("/shop/item", "id=7:user=u1"),
             "GET_http_/shop/item_id=7%3Auser%3Du1"},
            {"(,user)", cookie, "GET_http_/shop/item_user=a%3Ab%3Dc%5Fd%25e%20f%01%7F\xc3\xa9"},
            {"(a_b)", with("/p", "a_b=1"), "GET_http_/p_a%5Fb=1"},
            {"(,<a=b>)", oddName, "GET_http_/shop/item_a%3Db"},
            {"()", with("/a_b%20", nullptr), "GET_http_/a%5Fb%2520"},
            {"URL", with("/a_b", "q=_"), "GET_http_/a%5Fb?q=%5F"},
            {"()", with("/p", nullptr, "M_X"), "M%5FX_http_/p"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(idOf(c.rules, c.facts), c.id) << c.rules;
    }
}

// The collision the escaping prevents: query id="7:user=u1" with the optional [user] cookie
// absent once gave exactly the ID of user u1's fragment.
TEST_F(EsiRulesTest, NoRequestProducesAnothersId)
{
    Facts victim;
    Facts attacker;
    attacker.query = "id=7:user=u1";
    attacker.cookies = {};
    const std::string victimId = idOf("(id,[user])", victim);
    const std::string attackerId = idOf("(id,[user])", attacker);
    EXPECT_EQ(victimId, "GET_http_/shop/item_id=7:user=u1");
    EXPECT_NE(attackerId, victimId);
    // Both requests have the same path and so share one stored rule; the lookups must keep their
    // IDs as distinct as the stores did.
    EXPECT_EQ(lookup(attacker), attackerId);
    EXPECT_EQ(lookup(victim), victimId);

    // A path with "_" cannot pose as a generic rule's path and elements.
    Facts path;
    // Unescaped, this path under "()" would give "GET_http_/shop/item_id=7:user=u1", exactly
    // victimId.
    path.url = "/shop/item_id=7:user=u1";
    path.query = nullptr;
    path.cookies = {};
    EXPECT_NE(idOf("()", path), victimId);
    // Nor can a method carry the scheme.
    Facts method;
    method.method = "GET_http";
    method.scheme = "";
    EXPECT_NE(idOf("(id,[user])", method), victimId);
}

TEST_F(EsiRulesTest, CacheStoresAndReplacesRulesPerPath)
{
    Facts facts;
    EXPECT_EQ(lookup(facts), "");
    EXPECT_EQ(esiRulesCacheGetNumMisses(), 1);
    EXPECT_EQ(idOf("URL", facts), "GET_http_/shop/item?id=7&x=1");
    EXPECT_EQ(lookup(facts), "GET_http_/shop/item?id=7&x=1");
    // The application personalises the fragment: the store uses the response's own rules and
    // replaces the shared ones, so the next lookup is personal too.
    EXPECT_EQ(idOf("(,user)", facts), "GET_http_/shop/item_user=u1");
    EXPECT_EQ(lookup(facts), "GET_http_/shop/item_user=u1");
    // What is stored is the rule, not the ID it gave: the same entry read with another cookie
    // gives u2.
    Facts other = facts;
    other.cookies = {{"user", "u2"}};
    EXPECT_EQ(lookup(other), "GET_http_/shop/item_user=u2");
    // Two stores for one path leave one entry, since the second replaced the first.
    EXPECT_EQ(esiRulesCacheGetNumElements(), 1);
    // The same text again, then rules that give no ID for this request.
    EXPECT_EQ(idOf("(,user)", facts), "GET_http_/shop/item_user=u1");
    // Valid rules are stored even when they give this request no ID, so they displace "(,user)"
    // and the next lookup gives nothing.
    EXPECT_EQ(idOf("(,nouser)", facts), "");
    EXPECT_EQ(lookup(facts), "");
    // An invalid text stores nothing: the rules stored stay.
    EXPECT_EQ(idOf("(", facts), "");
    EXPECT_EQ(lookup(other), "");
    EXPECT_EQ(idOf("()", facts), "GET_http_/shop/item");

    // Paths are independent.
    Facts second = facts;
    second.url = "/other";
    EXPECT_EQ(lookup(second), "");
    EXPECT_EQ(idOf("(id)", second), "GET_http_/other_id=7");
    EXPECT_EQ(lookup(facts), "GET_http_/shop/item");
    EXPECT_EQ(esiRulesCacheGetNumElements(), 2);

    // Counting restarts here, so the single miss expected below is that of the lookup after the
    // invalidation.
    esiRulesCacheResetCounters();
    EXPECT_EQ(esiRulesCacheGetNumMisses(), 0);
    esiRulesCacheInvalidate();
    EXPECT_EQ(lookup(facts), "");
    EXPECT_EQ(esiRulesCacheGetNumMisses(), 1);
    // A second initialisation (reload) empties the cache too.
    EXPECT_EQ(idOf("()", facts), "GET_http_/shop/item");
    EXPECT_EQ(esiRulesInit(), 0);
    EXPECT_EQ(lookup(facts), "");
}

// Paths without rules are answered without the cache (and counted as misses); no path with
// stored rules is ever answered so, however many there are.
TEST_F(EsiRulesTest, PathsWithoutRulesAreMissesWithoutALookup)
{
    // The second argument is the path's length: "/shop/item" has 10 characters.
    EXPECT_EQ(esiRulesMayHaveRules("/shop/item", 10), 0); // nothing stored yet
    Facts facts;
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; ++i) {
        paths.push_back("/p" + std::to_string(i));
    }
    for (const std::string &path : paths) {
        facts.url = path.c_str();
        ASSERT_EQ(idOf("()", facts), "GET_http_" + path);
    }
    // The check and the stores above may have counted misses; from here the count must stay 0
    // while stored paths are asked for.
    esiRulesCacheResetCounters();
    for (const std::string &path : paths) {
        ASSERT_EQ(esiRulesMayHaveRules(path.data(), path.size()), 1) << path;
    }
    facts.url = "/p1999";
    EXPECT_EQ(lookup(facts), "GET_http_/p1999");
    EXPECT_EQ(esiRulesCacheGetNumMisses(), 0);
    // The length decides, not a NUL: "/p19" of "/p1999" has rules too, "/p" has none.
    EXPECT_EQ(esiRulesMayHaveRules("/p1999", 4), 1);
    // The answer 0 is certain, while 1 means only that rules may exist. A path never stored may
    // therefore get 1, but a stored one must not get 0.
    int none = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string other = "/q" + std::to_string(i);
        none += esiRulesMayHaveRules(other.data(), other.size()) == 0 ? 1 : 0;
    }
    EXPECT_GT(none, 900); // a few may share a bit with a stored path
    // Each answer of 0 counts as one miss and an answer of 1 as none, so the two numbers agree
    // exactly, however many paths happen to share a bit.
    EXPECT_EQ(esiRulesCacheGetNumMisses(), none);
    // A null or empty path has no rules, even if the pointer leads to the text of a stored path,
    // as "/p1" is here.
    EXPECT_EQ(esiRulesMayHaveRules(nullptr, 0), 0);
    EXPECT_EQ(esiRulesMayHaveRules("/p1", 0), 0);
}

// Rules expire a day after their latest store; a store refreshes them.
TEST_F(EsiRulesTest, RulesExpireADayAfterTheirLatestStore)
{
    Facts facts;
    EXPECT_EQ(idOf("()", facts), "GET_http_/shop/item");
    esiSetTimeForTest(now + 50000);
    EXPECT_EQ(idOf("()", facts), "GET_http_/shop/item");
    // A full day after the first store, but only 36400 seconds after the second, so the rules are
    // still valid.
    esiSetTimeForTest(now + 86400);
    EXPECT_EQ(lookup(facts), "GET_http_/shop/item");
    // Now the latest store is exactly 86400 seconds old, and that age already counts as expired.
    esiSetTimeForTest(now + 50000 + 86400);
    EXPECT_EQ(lookup(facts), "");
}

// A client varying the path cannot grow the rules cache without bound: the oldest entries
// are evicted, and an evicted rule only costs a later miss.
TEST_F(EsiRulesTest, CacheIsBounded)
{
    esiRulesCacheSetMaxSize(10 * 1024);
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        paths.push_back("/wild/" + std::to_string(i));
    }
    // Each store happens one second after the one before, so the entries have distinct ages and
    // paths.front() is clearly the oldest.
    for (size_t i = 0; i < paths.size(); ++i) {
        esiSetTimeForTest(now + static_cast<int64_t>(i));
        Facts facts;
        facts.url = paths[i].c_str();
        EXPECT_EQ(idOf("(id)", facts), "GET_http_" + paths[i] + "_id=7");
    }
    EXPECT_GT(esiRulesCacheGetNumEvicts(), 0);
    // The limit reckons at least 256 bytes for an entry: 10240 / 256 = 40, so at most 40 of the
    // 200 paths remain. The lower limit shows that eviction makes room without emptying the cache.
    EXPECT_LE(esiRulesCacheGetNumElements(), 10 * 1024 / 256);
    EXPECT_GT(esiRulesCacheGetNumElements(), 10);
    Facts newest;
    newest.url = paths.back().c_str();
    EXPECT_EQ(lookup(newest), "GET_http_" + paths.back() + "_id=7");
    Facts oldest;
    oldest.url = paths.front().c_str();
    EXPECT_EQ(lookup(oldest), "");
    // An evicted path can be stored again although the cache is at its bound, and the next lookup
    // finds it.
    EXPECT_EQ(idOf("(id)", oldest), "GET_http_/wild/0_id=7");
    EXPECT_EQ(lookup(oldest), "GET_http_/wild/0_id=7");
}

TEST_F(EsiRulesTest, LogLines)
{
    esiTestInit(ESI_LOG_DEBUG);
    Facts facts;
    EXPECT_EQ(idOf("(zz)(id [lang])", facts), "GET_http_/shop/item_id=7");
    // The whole text is parsed before the first rule is evaluated, so all create lines come before
    // the ruleGetCacheId lines. "zz" is absent, so the second rule matches, and rules are numbered
    // from 1.
    const std::vector<std::string> expected = {
            "ESI: esiRulesAddAndGetCacheId: URL = '/shop/item?id=7&x=1', rules = '(zz)(id [lang])'",
            "ESI: ruleListCreate: adding generic rule",
            "ESI: ruleEleListCreate: 'zz'",
            "ESI: ruleEleListCreate: About to create 'zz'",
            "ESI: ruleEleListCreate: done",
            "ESI: ruleListCreate: adding generic rule",
            "ESI: ruleEleListCreate: 'id [lang]'",
            "ESI: ruleEleListCreate: About to create 'id'",
            "ESI: ruleEleListCreate: About to create '[lang]'",
            "ESI: ruleEleListCreate: done",
            "ESI: ruleListCreate: success",
            "ESI: ruleGetCacheId: generic rule",
            "ESI: ruleEleGetCacheId: null value ... no match",
            "ESI: ruleGetCacheId: generic rule",
            "ESI: ruleEleGetCacheId: return name and value",
            "ESI: ruleEleGetCacheId: null value, but optional",
            "ESI: rulesGetCacheId: matched rule number 2; cache id = 'GET_http_/shop/item_id=7'",
            "ESI: esiRulesAddAndGetCacheId: cache id is 'GET_http_/shop/item_id=7'",
    };
    std::vector<std::string> lines;
    // take() hands over the lines and empties the log, so a later check sees only what was logged
    // after it. rfind with position 0 tests for a prefix, since it cannot match further on.
    for (const std::string &line : EsiTestLog::instance().take()) {
        // The cache's own lines are not ours to check here.
        if (line.rfind("ESI: esiCache", 0) != 0 && line.rfind("ESI: esiFindEntry", 0) != 0 &&
            line.rfind("ESI: esiRequest", 0) != 0 && line.rfind("ESI: esiUrl", 0) != 0 &&
            line.rfind("ESI: cacheURL", 0) != 0) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, expected);

    struct Case {
        const char *rules;
        const char *error;
    };
    // Each message ends with the rest of the text from where parsing stopped, such as '<b' for
    // "(a<b)"; for a missing closing sign it starts after the opening one.
    const Case errors[] = {
            {"X", "ESI: ruleListCreate: invalid start of rule at 'X'"},
            {"URL(a", "ESI: findClosing: no closing ')' at 'a'"},
            {"(a=1)", "ESI: parseRuleEleValues: expecting '{' at '1'"},
            {"(a={1)", "ESI: findClosing: no closing '}' at '1'"},
            {"(a={1}x)", "ESI: parseRuleEleValues: invalid rule termination at 'x'"},
            {"(a<b)", "ESI: parseRuleEleList: invalid operator at '<b'"},
            {"([a)", "ESI: findClosing: no closing ']' at 'a'"},
            {"([])", "ESI: ruleEleCreate: no name at '[]'"},
            {"(a,b,c,d)", "ESI: ruleEleListCreate: more than three groups at 'd'"},
    };
    // At this level an invalid text must log exactly one line. The size is asserted before got[0]
    // is read, as an empty vector has no first element.
    esiTestInit(ESI_LOG_ERROR);
    for (const Case &c : errors) {
        EXPECT_EQ(idOf(c.rules, facts), "");
        const std::vector<std::string> got = EsiTestLog::instance().take();
        ASSERT_EQ(got.size(), 1U) << c.rules;
        EXPECT_EQ(got[0], c.error);
    }

    esiTestInit(ESI_LOG_DETAIL);
    Facts elsewhere;
    elsewhere.url = "/none";
    EXPECT_EQ(lookup(elsewhere), "");
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiRulesGetCacheId: cache miss; no rule for "
                                           "'/none'"),
              1);
    EXPECT_EQ(idOf("()", elsewhere), "GET_http_/none");
    // Discards the lines of the store, so that the count below covers the lookup alone.
    EsiTestLog::instance().take();
    EXPECT_EQ(lookup(elsewhere), "GET_http_/none");
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiRulesGetCacheId: cache id is "
                                           "'GET_http_/none'"),
              1);
}

TEST_F(EsiRulesTest, ExplainTellsEachStep)
{
    struct Case {
        const char *rules;
        Facts facts;
        const char *id;
        // The number of the rule that gave the ID, counted from 1, or 0 when none did.
        int matched;
        std::vector<std::string> lines;
    };
    Facts noUser;
    noUser.cookies = {};
    // In the second case id=7 is not in {1 2} and the user cookie is missing, so two rules are
    // passed over and the PATH rule, number 3, gives the ID. In the third, !={7} excludes just the
    // value the request has, and no rule is left to try.
    const Case cases[] = {
            {"(id [lang],user)",
             Facts(),
             "GET_http_/shop/item_id=7:user=u1",
             1,
             {"rule 1, generic rule: (id [lang],user)",
              "  query parameter 'id' = '7': adds name and value",
              "  query parameter 'lang': absent, optional: adds nothing",
              "  cookie 'user' = 'u1': adds name and value",
              "rule 1 gives the cache ID 'GET_http_/shop/item_id=7:user=u1'"}},
            {"(id={1 2})(,user)()",
             noUser,
             "GET_http_/shop/item",
             3,
             {"rule 1, generic rule: (id={1 2})",
              "  query parameter 'id' = '7': fails its value list: the rule gives no ID",
              "rule 1 gives no ID: the next rule is tried", "rule 2, generic rule: (,user)",
              "  cookie 'user': absent: the rule gives no ID",
              "rule 2 gives no ID: the next rule is tried", "rule 3, PATH rule: ()",
              "rule 3 gives the cache ID 'GET_http_/shop/item'"}},
            {"(id!={7})",
             Facts(),
             "",
             0,
             {"rule 1, generic rule: (id!={7})",
              "  query parameter 'id' = '7': fails its value list: the rule gives no ID",
              "rule 1 gives no ID: the next rule is tried", "no rule gives an ID"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines;
        // Starts at a value the function does not report, so a matched count left unset would fail
        // the comparison even where 0 is expected.
        int matched = -1;
        // A lambda without captures converts to a plain function pointer, so the vector has to
        // travel through the argument pointer. Each line is copied into a std::string and does not
        // depend on the caller's buffer after the callback returns.
        char *id = esiRulesExplainCacheId(
                request(c.facts), c.rules,
                [](void *argument, const char *line) {
                    static_cast<std::vector<std::string> *>(argument)->emplace_back(line);
                },
                &lines, &matched);
        EXPECT_EQ(id != nullptr ? std::string(id) : std::string(), c.id) << c.rules;
        free(id);
        EXPECT_EQ(matched, c.matched) << c.rules;
        EXPECT_EQ(lines, c.lines) << c.rules;
    }
    // Explaining stores nothing.
    EXPECT_EQ(esiRulesCacheGetNumElements(), 0);
    // An invalid text gives a null ID and sets matched to 0, and the callback may be null when the
    // steps are not wanted.
    int matched = -1;
    EXPECT_EQ(esiRulesExplainCacheId(request(Facts()), "X", nullptr, nullptr, &matched), nullptr);
    EXPECT_EQ(matched, 0);
}

} // namespace
