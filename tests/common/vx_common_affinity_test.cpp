// Session affinity: identifiers from cookies and URLs, clone IDs, the server chosen and
// "$VXFO".
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "lib_mutex.h"
#include "vx_core_test_fixture.h"

namespace
{

// Turns the session identifier in a cookie or URL into a server choice and checks it in steps: the
// two parsers alone on string tables, then affinity and server selection on a rig of two or three
// servers. In rig tests the servers, primaries and options go in before finish(), a server is
// marked down under the group mutex after it, and createClient() must succeed before a server is
// asked for. Outcomes are read from the return code, the request's server and "$VXFO" in the
// outgoing request. This helper copies a parser's list into strings, so results can be compared by
// value.
std::vector<std::string> texts(List *list)
{
    std::vector<std::string> out;
    ListElement *c = nullptr;
    for (auto *s = static_cast<const char *>(listGetHead(list, &c)); s != nullptr;
         s = static_cast<const char *>(listGetNext(list, &c))) {
        out.emplace_back(s);
    }
    return out;
}

// Text before the first separator is the session part and is dropped; the rest is split at each
// separator, and a piece is cut at "*". So "0000A1b2C3:cl1:cl2*x" gives cl1 and cl2. No clone
// gives an empty list, not null.
TEST(VarnexParseCloneIDs, Table)
{
    struct Row {
        const char *id;
        char sep;
        std::vector<std::string> want;
    } rows[] = {
            {"0000A1b2C3:cl1:cl2*x", ':', {"cl1", "cl2"}},
            {"0000abc+cloneA", '+', {"cloneA"}},
            {"0000abc:cloneA", '+', {}}, // the alternate separator only
            {"noseparator", ':', {}},
            {"a:b*:c", ':', {"b", "c"}},
    };
    MPool *pool = mpoolCreate();
    for (const Row &row : rows) {
        List *list = varnexParseCloneIDs(pool, row.id, row.sep);
        ASSERT_NE(list, nullptr) << row.id;
        EXPECT_EQ(texts(list), row.want) << row.id;
        listDestroy(list);
    }
    // A client cannot make one identifier cost more than a bounded search.
    std::string many = "s";
    // Builds "s:c0:c1" and so on up to ":c999": 1000 clone IDs, of which the parser keeps 32.
    for (int i = 0; i < 1000; ++i) {
        many += ":c" + std::to_string(i);
    }
    List *list = varnexParseCloneIDs(pool, many.c_str(), ':');
    EXPECT_EQ(texts(list).size(), 32u);
    listDestroy(list);
    mpoolDestroy(pool);
}

// A match starts at the name, even inside a longer word ("xjsessionid"), needs "=" right after it,
// and runs to the next ";" or the end. Several matches come back in URL order.
TEST(VarnexParseSessionID, Table)
{
    struct Row {
        const char *url;
        std::vector<std::string> want;
    } rows[] = {
            {"/app/x;jsessionid=0000abc:cloneB", {"jsessionid=0000abc:cloneB"}},
            {"/app/x;xjsessionid=0000abc:cloneB", {"jsessionid=0000abc:cloneB"}},
            {"/app;jsessionid=a:c1;jsessionid=b:c2", {"jsessionid=a:c1", "jsessionid=b:c2"}},
            // the name not followed by "=" once looped for ever
            {"/jsessionidx/y;jsessionid=z:c3", {"jsessionid=z:c3"}},
            {"/jsessionid", {}},
            {"/plain", {}},
    };
    MPool *pool = mpoolCreate();
    for (const Row &row : rows) {
        List *list = varnexParseSessionID(pool, row.url, "jsessionid");
        EXPECT_EQ(texts(list), row.want) << row.url;
        listDestroy(list);
    }
    mpoolDestroy(pool);
}

// Three servers with clone IDs cA, cB, cC (ports never contacted).
struct AffinityCase {
    const char *name;
    const char *cookie;     // Cookie header, or none
    const char *uri;        //
    bool alternate;         // "+" separator
    bool downB;             // server cB marked down (not due)
    // True makes sA, sB and sC primaries in that order; false leaves the group without a primary
    // list.
    bool primaryList;       //
    // With cB down and primaries set, the choice moves on to sC.
    bool failoverToNext;    //
    const char *wantServer; // none: affinity does not decide
    bool wantFailover;      // "$VXFO: TRUE"
};

class AffinityTable : public ::testing::TestWithParam<AffinityCase>
{
};

// Each case builds its own rig, so the server's affinity count starts from zero and must be
// exactly 1 after one successful call.
TEST_P(AffinityTable, ChoosesServer)
{
    const AffinityCase &c = GetParam();
    VxCoreRig rig;
    Server *a = rig.addServer("sA", 9, "cA");
    Server *b = rig.addServer("sB", 9, "cB");
    Server *cc = rig.addServer("sC", 9, "cC");
    if (c.primaryList) {
        rig.setPrimary({a, b, cc});
    }
    serverGroupSetUseAlternateCloneSeparator(rig.group(), c.alternate ? 1 : 0);
    serverGroupSetFailoverToNext(rig.group(), c.failoverToNext ? 1 : 0);
    rig.finish();
    if (c.downB) {
        // The guard's scope ends before the affinity call, so the mutex is not still held here
        // when the code under test runs.
        MutexGuard guard(serverGroupGetMutex(rig.group()));
        serverSetFailoverStatus(b, 2, 1);
    }
    VxTestHeaders sent;
    if (c.cookie != nullptr) {
        sent.emplace_back("Cookie", c.cookie);
    }
    VxFakeExchange browser({.uri = c.uri, .requestTime = 1000010, .headers = sent});
    VxCoreRequest req(rig, browser);
    ASSERT_EQ(req.createClient(), 0);
    int rc = varnexHandleSessionAffinity(req.request());
    if (c.wantServer != nullptr) {
        // Fatal on purpose: the lines below read the request's server, which is expected only
        // after a return of 0.
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_STREQ(serverGetName(requestGetServer(req.request())), c.wantServer) << c.name;
        EXPECT_EQ(serverGetAffinityRequests(requestGetServer(req.request())), 1);
    } else {
        // Undecided does not mean no failover: the unknown clone cZ returns 1 and still sets
        // "$VXFO".
        EXPECT_EQ(rc, 1) << c.name;
    }
    const char *fo = htrequestGetHeader(req.outgoing(), "$VXFO");
    EXPECT_EQ(fo != nullptr, c.wantFailover) << c.name;
    if (fo != nullptr) {
        EXPECT_STREQ(fo, "TRUE");
    }
    // A second attempt never adds the header twice.
    varnexReleaseServer(req.request());
    (void) varnexHandleSessionAffinity(req.request());
    // A lookup by name cannot show a duplicate, so the null-terminated header array is walked.
    // Zero is also fine, as for cases without failover.
    int count = 0;
    HtHeader **headers = htrequestGetHeaders(req.outgoing());
    for (int i = 0; headers[i] != nullptr; ++i) {
        count += strcmp(htheaderGetName(headers[i]), "$VXFO") == 0 ? 1 : 0;
    }
    EXPECT_LE(count, 1) << c.name;
}

// The cases pin precedence: SSLJSESSION beats JSESSIONID, and a cookie beats the URL. Two cases
// reach sC with cB down: "0000abc:cB:cC" names cC itself, so no "$VXFO" is sent, while
// "0000abc:cB" gets there by failover and sends it.
INSTANTIATE_TEST_SUITE_P(
        Sessions, AffinityTable,
        ::testing::Values(AffinityCase{"cookie", "JSESSIONID=0000abc:cB", "/app", false, false,
                                       true, false, "sB", false},
                          AffinityCase{"ssl cookie wins",
                                       "JSESSIONID=0000abc:cB; SSLJSESSION=0000x:cC", "/app", false,
                                       false, true, false, "sC", false},
                          AffinityCase{"cookie wins over url", "JSESSIONID=0000abc:cA",
                                       "/app;jsessionid=0000abc:cB", false, false, true, false,
                                       "sA", false},
                          AffinityCase{"url", nullptr, "/app/x;jsessionid=0000abc:cB", false, false,
                                       true, false, "sB", false},
                          AffinityCase{"second clone when first down", "JSESSIONID=0000abc:cB:cC",
                                       "/app", false, true, true, false, "sC", false},
                          AffinityCase{"alternate separator", "JSESSIONID=0000abc+cB", "/app", true,
                                       false, true, false, "sB", false},
                          AffinityCase{"alternate separator ignores colon", "JSESSIONID=0000abc:cB",
                                       "/app", true, false, true, false, nullptr, false},
                          AffinityCase{"unknown clone, primaries up", "JSESSIONID=0000abc:cZ",
                                       "/app", false, false, true, false, nullptr, true},
                          AffinityCase{"down, failover to next", "JSESSIONID=0000abc:cB", "/app",
                                       false, true, true, true, "sC", true},
                          AffinityCase{"down, no primary list", "JSESSIONID=0000abc:cB", "/app",
                                       false, true, false, false, nullptr, true},
                          AffinityCase{"no identifier", nullptr, "/app", false, false, true, false,
                                       nullptr, false}),
        [](const auto &param) {
            // GoogleTest parameter names may hold only letters, digits and underscores, and must
            // be unique. "down, no primary list" becomes "down__no_primary_list", so two case
            // names must not differ in punctuation alone.
            std::string n = param.param.name;
            for (char &ch : n) {
                // isalnum is undefined for negative values, which a plain char can hold.
                if (!isalnum(static_cast<unsigned char>(ch))) {
                    ch = '_';
                }
            }
            return n;
        });

TEST(SessionAffinity, DownServerRandomFailoverPicksAnotherPrimary)
{
    VxCoreRig rig;
    Server *a = rig.addServer("sA", 9, "cA");
    Server *b = rig.addServer("sB", 9, "cB");
    // With sB down, sA is the one primary left, so the expected server is fixed however the pick
    // is made.
    rig.setPrimary({a, b});
    rig.finish();
    {
        MutexGuard guard(serverGroupGetMutex(rig.group()));
        serverSetFailoverStatus(b, 2, 1);
    }
    VxFakeExchange browser({.uri = "/app",
                            .requestTime = 1000010,
                            .headers = {{"Cookie", "JSESSIONID=0000abc:cB"}}});
    VxCoreRequest req(rig, browser);
    ASSERT_EQ(req.createClient(), 0);
    ASSERT_EQ(varnexFindServer(req.request()), 0);
    EXPECT_EQ(requestGetServer(req.request()), a);
    EXPECT_STREQ(htrequestGetHeader(req.outgoing(), "$VXFO"), "TRUE");
    // The request must end before the count is read, since until then it still holds its
    // connection on sA.
    req.end();
    // Declared last, so it is destroyed first and unlocks while the rig still exists.
    MutexGuard guard(serverGroupGetMutex(rig.group()));
    EXPECT_EQ(serverGetPendingConnections(a), 0u); // the held connection was given back
}

// A browser's own "$VXFO" never survives: only the plug-in states a failover.
TEST(SessionAffinity, BrowserFailoverHeaderRemoved)
{
    VxCoreRig rig;
    rig.addServer("sA", 9, "cA");
    rig.addServer("sB", 9, "cB");
    rig.finish();
    VxFakeExchange browser({.headers = {{"Cookie", "JSESSIONID=0000abc:cA"}, {"$VXFO", "TRUE"}}});
    VxCoreRequest req(rig, browser);
    // Even with removeSpecial at 0 the browser's "$VXFO" must go.
    ASSERT_EQ(req.createClient(/*removeSpecial=*/0), 0);
    // Checked before affinity runs, to show that creating the client already removed it. The
    // second check shows that affinity, finding cA up, adds none of its own.
    EXPECT_EQ(htrequestGetHeader(req.outgoing(), "$VXFO"), nullptr);
    ASSERT_EQ(varnexHandleSessionAffinity(req.request()), 0);
    EXPECT_EQ(htrequestGetHeader(req.outgoing(), "$VXFO"), nullptr);
}

} // namespace
