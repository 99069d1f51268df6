// Partition tables: the table text, the locked update and its version rule, the partition
// decision, and requests steered by tables that loopback application servers publish.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "lib_mutex.h"
#include "vx_core_test_fixture.h"
#include "vx_dwlm.h"
#include "vx_log_capture.h"
#include "vx_result.h"

namespace
{

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the IDs into strings, so the result can still be compared once the list is destroyed or
// the group's mutex is released.
Pairs pairsOf(List *list)
{
    Pairs out;
    ListElement *c = nullptr;
    for (auto *p = static_cast<const PcPair *>(listGetHead(list, &c)); p != nullptr;
         p = static_cast<const PcPair *>(listGetNext(list, &c))) {
        out.emplace_back(pcPairGetPartitionID(p), pcPairGetCloneID(p));
    }
    return out;
}

// An update replaces the list, so it is walked under the group's mutex. The returned pairs are
// built before the guard unlocks and own their text.
Pairs tableOf(ServerGroup *group)
{
    MutexGuard guard(serverGroupGetMutex(group));
    return pairsOf(serverGroupGetPartitionList(group));
}

// A group without a version gives a null pointer, which a std::string must not be built from;
// "(none)" stands for it and differs from every version used here.
std::string versionOf(ServerGroup *group)
{
    MutexGuard guard(serverGroupGetMutex(group));
    const char *v = serverGroupGetDWLMVersion(group);
    return v != nullptr ? v : "(none)";
}

// Puts the server into a state that selections pass over, without any failed connection. The mutex
// is taken here, for this one change.
void markDown(ServerGroup *group, Server *server)
{
    MutexGuard guard(serverGroupGetMutex(group));
    serverSetFailoverStatus(server, 2, 1);
}

// The tests read this after a request has finished, when 0 shows that each selection of the server
// was given back.
uint32_t pendingOf(ServerGroup *group, Server *server)
{
    MutexGuard guard(serverGroupGetMutex(group));
    return serverGetPendingConnections(server);
}

// Null means a malformed text, while an empty list is a valid table without pairs. The rows "" and
// ";;" therefore expect success with nothing in the list, and one bad pair such as "P2cB" rejects
// the whole text, good pairs included.
TEST(ParsePartitionIDs, Table)
{
    struct Row {
        const char *text;
        bool ok;
        Pairs want;
    } rows[] = {
            {"P1:cA;P2:cB", true, {{"P1", "cA"}, {"P2", "cB"}}},
            {"P1:cA", true, {{"P1", "cA"}}},
            {"P1:cA;", true, {{"P1", "cA"}}},                         // a trailing ";"
            {" P1 : cA ;;P2:cB", true, {{"P1", "cA"}, {"P2", "cB"}}}, // blanks, an empty piece
            {"", true, {}}, // the server holds no partitions
            {";;", true, {}},
            {"P1cA", false, {}},       // no ":" at all
            {"P1:cA;P2cB", false, {}}, // a pair without ":"
            {"P1:a:b", false, {}},     // a second ":" is not guessed at
            {":cA", false, {}},        // empty partition ID
            {"P1:", false, {}},        // empty clone ID
            {"P1:cA;:", false, {}},    // an empty pair
            {"P1: ;P2:cB", false, {}}, // a blank clone ID
    };
    for (const Row &row : rows) {
        List *list = ParsePartitionIDs(row.text);
        EXPECT_EQ(list != nullptr, row.ok) << row.text;
        if (list != nullptr) {
            EXPECT_EQ(pairsOf(list), row.want) << row.text;
        }
        // Rejected rows arrive here with a null list, so listDestroy has to accept null.
        listDestroy(list);
    }
    EXPECT_EQ(ParsePartitionIDs(nullptr), nullptr);
}

TEST(ParsePartitionIDs, BoundsLongTexts)
{
    std::string many;
    // The IDs start at 0 and the bound is inclusive, which gives VX_DWLM_MAX_PAIRS + 1 pairs.
    for (int i = 0; i <= VX_DWLM_MAX_PAIRS; ++i) {
        many += "P" + std::to_string(i) + ":c;";
    }
    EXPECT_EQ(ParsePartitionIDs(many.c_str()), nullptr); // one pair too many
    // With the ":" put at index 1 this is one well-formed pair, partition "x" and a very long
    // clone ID. Only its length, one byte over the limit, can get it rejected.
    std::string longest(VX_DWLM_MAX_TABLE_BYTES + 1, 'x');
    longest[1] = ':';
    EXPECT_EQ(ParsePartitionIDs(longest.c_str()), nullptr);
    // Right at the limits it is still a table.
    many.resize(many.rfind('P'));
    // Cutting at the last "P" removed the final pair, so exactly VX_DWLM_MAX_PAIRS pairs and a
    // trailing ";" are left.
    List *list = ParsePartitionIDs(many.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(pairsOf(list).size(), static_cast<size_t>(VX_DWLM_MAX_PAIRS));
    listDestroy(list);
}

// The steps build on each other, so their order matters: version 7 is held through the repeated
// and the malformed updates, then comes a table without a version, then 9, then 10.
TEST(DwlmUpdateTable, VersionRuleAndMalformedTextsKeepTheTable)
{
    LogCapture log(LOG_TRACE);
    // The group has no servers. An update stores the pairs as they are and does not ask whether a
    // clone ID belongs to a server.
    ServerGroup *group = serverGroupCreate();
    EXPECT_EQ(serverGroupHasPartitionTable(group), 0);
    EXPECT_EQ(dwlmUpdateTable(group, "P1:cA;P2:cB", "7"), VX_DWLM_REPLACED);
    EXPECT_EQ(tableOf(group), (Pairs{{"P1", "cA"}, {"P2", "cB"}}));
    EXPECT_EQ(versionOf(group), "7");

    // The same version: nothing changes, and the trace says so.
    EXPECT_EQ(dwlmUpdateTable(group, "P1:cX", "7", "getPartitionTableForServerGroup"),
              VX_DWLM_SAME_VERSION);
    EXPECT_EQ(tableOf(group), (Pairs{{"P1", "cA"}, {"P2", "cB"}}));
    EXPECT_TRUE(log.contains("Not updating table. Current version 7, obtained version 7"));

    // Malformed texts never replace a good table, whatever their version.
    std::string huge(VX_DWLM_MAX_TABLE_BYTES + 10, 'a');
    // All of these come with version 8 while 7 is held, so the same-version rule cannot be what
    // keeps the table.
    for (const char *bad : {"P1cA", "P1:cA;;:", "P1:a:b", huge.c_str()}) {
        EXPECT_EQ(dwlmUpdateTable(group, bad, "8"), VX_DWLM_REJECTED);
        EXPECT_EQ(tableOf(group), (Pairs{{"P1", "cA"}, {"P2", "cB"}}));
        EXPECT_EQ(versionOf(group), "7");
    }

    // A table without version is held without one; the next requests then carry "-1".
    EXPECT_EQ(dwlmUpdateTable(group, "P3:cC", nullptr), VX_DWLM_REPLACED);
    EXPECT_EQ(versionOf(group), "(none)");
    MPool *pool = mpoolCreate();
    EXPECT_STREQ(dwlmGetVersionCopy(group, pool), "-1");
    // ... and a missing version is never "the same" as another missing one.
    EXPECT_EQ(dwlmUpdateTable(group, "P4:cD", nullptr), VX_DWLM_REPLACED);
    EXPECT_EQ(tableOf(group), (Pairs{{"P4", "cD"}}));

    // An empty table still replaces the table and version.
    EXPECT_EQ(dwlmUpdateTable(group, "", "9"), VX_DWLM_REPLACED);
    EXPECT_EQ(serverGroupHasPartitionTable(group), 1);
    EXPECT_EQ(tableOf(group), Pairs{});
    const char *copy = dwlmGetVersionCopy(group, pool);
    EXPECT_STREQ(copy, "9");
    EXPECT_EQ(dwlmUpdateTable(group, "P1:cA", "10"), VX_DWLM_REPLACED);
    EXPECT_STREQ(copy, "9"); // the request's copy outlives the replaced version
    // Both version copies live in this pool, so it goes only after the last look at copy.
    mpoolDestroy(pool);
    serverGroupDestroy(group);
}

// Three servers with clone IDs cA, cB, cC, never contacted.
struct Decision {
    VxCoreRig rig;
    Server *a, *b, *c;
    Decision()
    {
        a = rig.addServer("sA", 9, "cA");
        b = rig.addServer("sB", 9, "cB");
        c = rig.addServer("sC", 9, "cC");
        rig.setPrimary({a, b, c});
        rig.finish();
        // P9 belongs to cZ, a clone ID that no server here has. It gives the rows below a
        // partition that is in the table but leads to no server.
        EXPECT_EQ(dwlmUpdateTable(rig.group(), "P1:cA;P2:cB;P9:cZ", "7"), VX_DWLM_REPLACED);
    }
    // The decision for partition IDs `ids` starting at `status`.
    Server *decide(std::vector<const char *> ids, VxPartitionState *status, int *failover)
    {
        List *list = listCreate();
        for (const char *id : ids) {
            // The list takes non-const pointers but only refers to the caller's texts, which have
            // to last until listDestroy below.
            listAddToTail(list, const_cast<char *>(id));
        }
        int serverStatus = 0;
        Request request;
        requestInit(&request);
        Server *s = serverGroupFindDwlmServer(rig.group(), list, 1000000, &serverStatus, status,
                                              failover, &request);
        listDestroy(list);
        // Gives the selection back under the group's mutex, so a decision leaves no connection
        // pending. The pointer stays usable for the caller because the rig still holds the server.
        if (s != nullptr) {
            MutexGuard guard(serverGroupGetMutex(rig.group()));
            serverReleaseConnection(s);
        }
        return s;
    }
};

// From VX_PT_START and VX_PT_UPDATED the table is consulted; the other start states go straight to
// normal selection. An owner that is down ends in VX_PT_FETCH_WANTED from the start state, but in
// VX_PT_RETRY_OTHER when the table is already fresh, as another fetch would only bring the same
// answer.
TEST(ServerGroupFindDwlmServer, StatusTransitions)
{
    struct Row {
        const char *name;
        // The IDs are tried in order. For {"P9", "P1"}, P9 leads to the unknown clone cZ, so P1
        // decides and gives sA.
        std::vector<const char *> ids;
        VxPartitionState start;
        bool ownerDown;
        // The value "any" accepts whichever server comes back, as long as there is one.
        const char *want; // none: no server; "other": a server that is not sB
        VxPartitionState end;
        int failover;
    } rows[] = {
            {"owner usable", {"P2"}, VX_PT_START, false, "sB", VX_PT_OWNER, 0},
            {"unknown clone, next ID", {"P9", "P1"}, VX_PT_START, false, "sA", VX_PT_OWNER, 0},
            {"no partition matches", {"Q1"}, VX_PT_START, false, nullptr, VX_PT_START, 1},
            {"owner down: fetch elsewhere",
             {"P2"},
             VX_PT_START,
             true,
             "other",
             VX_PT_FETCH_WANTED,
             0},
            {"owner down with a fresh table",
             {"P2"},
             VX_PT_UPDATED,
             true,
             "other",
             VX_PT_RETRY_OTHER,
             0},
            {"fresh table, owner up", {"P2"}, VX_PT_UPDATED, false, "sB", VX_PT_OWNER, 0},
            {"no table received: normal selection",
             {"P2"},
             VX_PT_NONE_RECEIVED,
             false,
             "any",
             VX_PT_RETRY_OTHER,
             0},
            {"retrying: normal selection",
             {"P2"},
             VX_PT_RETRY_OTHER,
             false,
             "any",
             VX_PT_RETRY_OTHER,
             0},
            {"fetch failed: fetch again",
             {"P2"},
             VX_PT_FETCH_WANTED,
             false,
             "any",
             VX_PT_FETCH_WANTED,
             0},
    };
    for (const Row &row : rows) {
        // A new rig for each row, so a server marked down in one row is up again in the next.
        Decision d;
        if (row.ownerDown) {
            markDown(d.rig.group(), d.b);
        }
        VxPartitionState status = row.start;
        // -1 is not an expected value in any row, so a row passes only if the decision writes
        // failover itself.
        int failover = -1;
        Server *s = d.decide(row.ids, &status, &failover);
        EXPECT_EQ(status, row.end) << row.name;
        EXPECT_EQ(failover, row.failover) << row.name;
        if (row.want == nullptr) {
            EXPECT_EQ(s, nullptr) << row.name;
        } else if (std::string(row.want) == "other") {
            ASSERT_NE(s, nullptr) << row.name;
            EXPECT_NE(s, d.b) << row.name;
        } else if (std::string(row.want) == "any") {
            EXPECT_NE(s, nullptr) << row.name;
        } else {
            ASSERT_NE(s, nullptr) << row.name;
            EXPECT_STREQ(serverGetName(s), row.want) << row.name;
        }
    }
}

// This also ends with no server and failover 1, as an unmatched partition does. The end state
// tells them apart: VX_PT_NO_SERVER here, while the unmatched one stays at VX_PT_START.
TEST(ServerGroupFindDwlmServer, NoServerAtAllGives25)
{
    Decision d;
    for (Server *s : {d.a, d.b, d.c}) {
        markDown(d.rig.group(), s);
    }
    VxPartitionState status = VX_PT_START;
    int failover = 0;
    EXPECT_EQ(d.decide({"P2"}, &status, &failover), nullptr);
    EXPECT_EQ(status, VX_PT_NO_SERVER);
    EXPECT_EQ(failover, 1);
}

// ---- Requests through the failover loop, against loopback application servers ----

const char *const TABLE = "$VXPT";
// The same header carries the version both ways: a server sends it along with its table, and the
// core sends back the version it holds, or "-1" when it has none.
const char *const VERSION = "_VX_HAPRT_WLMVERSION";

bool isTableRequest(const VxTestRequest &r)
{
    return r.target == "/_VX/PT";
}

// An application server that answers "/_VX/PT" with `table` and `version` (no "$VXPT" when
// `table` is none) and everything else with its name.
void publish(VxTestBackend &backend, const char *table, const char *version)
{
    std::string t = table != nullptr ? table : "";
    std::string v = version != nullptr ? version : "";
    // t is empty for a null table as well as for "", so this flag keeps "no table" apart from "a
    // table without pairs".
    bool withTable = table != nullptr;
    // The handler runs after publish has returned, so it captures copies and not the pointers
    // passed in.
    backend.setHandler([t, v, withTable](const VxTestRequest &r) {
        VxTestAnswer answer = VxTestAnswer::ok(r.backend + "\n");
        if (isTableRequest(r)) {
            answer.body = "table";
            if (withTable) {
                answer.headers = {{TABLE, t}, {VERSION, v}};
            }
        }
        return answer;
    });
}

int tableRequests(const VxTestBackend &backend)
{
    int n = 0;
    for (const VxTestRequest &r : backend.requests()) {
        n += isTableRequest(r) ? 1 : 0;
    }
    return n;
}

// The total and the table requests are read one after the other, so the difference is exact only
// when no request is under way.
int appRequests(const VxTestBackend &backend)
{
    return backend.requestCount() - tableRequests(backend);
}

// Three running servers behind one group, with s1, s2, s3 as clones c1, c2, c3. The back ends are
// declared before the rig, so they are destroyed after it, and they are started before addServer
// because their ports go into the transports. A server without a handler answers with its name.
struct Cluster {
    VxTestBackend s1{"s1"}, s2{"s2"}, s3{"s3"};
    VxCoreRig rig;
    Server *a, *b, *c;
    Cluster()
    {
        EXPECT_TRUE(s1.start());
        EXPECT_TRUE(s2.start());
        EXPECT_TRUE(s3.start());
        a = rig.addServer("s1", s1.port(), "c1");
        b = rig.addServer("s2", s2.port(), "c2");
        c = rig.addServer("s3", s3.port(), "c3");
        rig.setPrimary({a, b, c});
        rig.finish();
    }
    ServerGroup *group() const
    {
        return rig.group();
    }
};

struct Outcome {
    // The first non-zero result of createClient() and handle(), else 0.
    int rc;
    VxFakeReply browser; // what the browser received
    int32_t dwlmStatus;
};

// Sends one GET through the core. In a cookie such as "JSESSIONID=0000abc:P2" the part after the
// colon is the partition ID looked up in the table; a null cookie sends no Cookie header and so
// names no partition.
Outcome send(Cluster &cl, const char *cookie)
{
    Outcome out{};
    VxTestHeaders headers;
    if (cookie != nullptr) {
        headers.emplace_back("Cookie", cookie);
    }
    VxFakeExchange browser({.headers = headers});
    {
        // The inner block ends the request before the reply is collected. dwlmStatus has to be
        // taken inside it, since the destructor of VxCoreRequest destroys the request info.
        VxCoreRequest req(cl.rig, browser);
        out.rc = req.createClient();
        if (out.rc == 0) {
            out.rc = req.handle();
        }
        out.dwlmStatus = req.info()->dwlmStatus;
    }
    out.browser = browser.reply();
    return out;
}

bool browserSawPrivateHeaders(const VxFakeReply &browser)
{
    return browser.hasHeader(TABLE) || browser.hasHeader(VERSION);
}

// P2 belongs to c2, which is up, so the request goes straight to s2 with no table fetch, and the
// other two servers hear nothing.
TEST(PartitionRouting, LiveOwnerGetsTheRequestWithTheStoredVersion)
{
    Cluster cl;
    ASSERT_EQ(dwlmUpdateTable(cl.group(), "P1:c1;P2:c2", "7"), VX_DWLM_REPLACED);
    Outcome out = send(cl, "JSESSIONID=0000abc:P2");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.browser.body, "s2\n");
    EXPECT_EQ(out.dwlmStatus, VX_PT_OWNER);
    ASSERT_EQ(cl.s2.requestCount(), 1);
    const VxTestRequest got = cl.s2.requests()[0];
    EXPECT_EQ(got.header(VERSION), "7");
    EXPECT_EQ(got.headerCount(VERSION), 1);
    EXPECT_FALSE(got.hasHeader("$VXFO"));
    EXPECT_EQ(cl.s1.requestCount() + cl.s3.requestCount(), 0);
}

// P2 belongs to c2, which is down, so s1 or s3 is asked for a table first. Version 8 gives P2 to
// c3, and the request must then go to s3 even if s1 was the one that delivered the table.
TEST(PartitionRouting, DownOwnerFetchesAFreshTableAndTheRequestFollowsIt)
{
    Cluster cl;
    ASSERT_EQ(dwlmUpdateTable(cl.group(), "P1:c1;P2:c2", "7"), VX_DWLM_REPLACED);
    markDown(cl.group(), cl.b);
    // Whoever is asked knows that P2 has moved to c3.
    publish(cl.s1, "P1:c1;P2:c3", "8");
    // Either live server may be picked for the fetch, so both publish the same table, and the
    // checks below add up their table requests.
    publish(cl.s3, "P1:c1;P2:c3", "8");
    Outcome out = send(cl, "JSESSIONID=0000abc:P2");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.browser.body, "s3\n");
    EXPECT_EQ(out.dwlmStatus, VX_PT_OWNER);
    EXPECT_FALSE(browserSawPrivateHeaders(out.browser));
    EXPECT_EQ(tableRequests(cl.s1) + tableRequests(cl.s3), 1);
    EXPECT_EQ(appRequests(cl.s3), 1);
    EXPECT_EQ(appRequests(cl.s1), 0);
    EXPECT_EQ(cl.s2.requestCount(), 0);
    EXPECT_EQ(tableOf(cl.group()), (Pairs{{"P1", "c1"}, {"P2", "c3"}}));
    EXPECT_EQ(versionOf(cl.group()), "8");

    // The table request, byte for byte, with the version the group held.
    for (VxTestBackend *s : {&cl.s1, &cl.s3}) {
        for (const VxTestRequest &r : s->requests()) {
            if (isTableRequest(r)) {
                EXPECT_EQ(r.rawHead, "GET /_VX/PT HTTP/1.1\r\nHost: _VX_HAPART_WLMUPD:\r\n"
                                     "_VX_HAPRT_WLMVERSION: 7\r\n\r\n");
            }
        }
    }
    // The table connection was not kept for anyone else.
    for (VxTestBackend *s : {&cl.s1, &cl.s3}) {
        // s3 keeps the one connection of the application request. s1 must have none left, even if
        // it answered the table request.
        EXPECT_TRUE(s->waitForOpenConnections(s == &cl.s3 ? 1 : 0)) << s->name();
    }
    for (Server *s : {cl.a, cl.b, cl.c}) {
        EXPECT_EQ(pendingOf(cl.group(), s), 0u) << serverGetName(s);
    }
}

// Both live servers answer the table request without table headers. One fetch is tried, the old
// table and its version 7 stay, and the request goes to a live server by normal selection.
TEST(PartitionRouting, DownOwnerAndNoFreshTableFallsBackToNormalSelection)
{
    Cluster cl;
    ASSERT_EQ(dwlmUpdateTable(cl.group(), "P2:c2", "7"), VX_DWLM_REPLACED);
    markDown(cl.group(), cl.b);
    publish(cl.s1, nullptr, nullptr);
    publish(cl.s3, nullptr, nullptr);
    Outcome out = send(cl, "JSESSIONID=0000abc:P2");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.browser.status, 200);
    // The browser must get the application's answer, never the body of the internal table request.
    EXPECT_NE(out.browser.body, "table");
    EXPECT_EQ(out.dwlmStatus, VX_PT_RETRY_OTHER);
    EXPECT_EQ(tableRequests(cl.s1) + tableRequests(cl.s3), 1);
    EXPECT_EQ(appRequests(cl.s1) + appRequests(cl.s3), 1);
    EXPECT_EQ(versionOf(cl.group()), "7");
}

// A POST whose owner is down: the table request's failure costs the request nothing, as its
// body was never sent.
TEST(PartitionRouting, FailedTableFetchLeavesAPostSendable)
{
    Cluster cl;
    ASSERT_EQ(dwlmUpdateTable(cl.group(), "P2:c2", "7"), VX_DWLM_REPLACED);
    markDown(cl.group(), cl.b);
    // The first table request finds its server going away; the next one gets no table.
    auto tableAsks = std::make_shared<std::atomic<int>>(0);
    for (VxTestBackend *s : {&cl.s1, &cl.s3}) {
        s->setHandler([tableAsks](const VxTestRequest &r) {
            // Both servers share the counter, so the first table request fails whichever of them
            // it reaches. fetch_add returns the value before the addition, so only that first one
            // sees 0, and the && keeps application requests out of the count.
            if (isTableRequest(r) && tableAsks->fetch_add(1) == 0) {
                return VxTestAnswer::misbehave(VxTestAction::CloseAfterBody);
            }
            return VxTestAnswer::ok(isTableRequest(r) ? "table" : "posted\n");
        });
    }
    VxFakeExchange browser(
            {.method = "POST",
             .headers = {{"Cookie", "JSESSIONID=0000abc:P2"}, {"Content-Length", "5"}},
             .body = "hello"});
    VxCoreRequest req(cl.rig, browser);
    // With no copy to send again, the POST can succeed only if the failed table request left its
    // body unread.
    serverGroupSetPostBufferSize(cl.group(), 1); // the body is not held for a resend
    ASSERT_EQ(req.createClient(), 0);
    ASSERT_EQ(req.handle(), 0);
    EXPECT_EQ(browser.reply().body, "posted\n");
    // One table request was cut off and the next brought no table; after that the POST went out by
    // normal selection.
    EXPECT_EQ(tableAsks->load(), 2);
}

TEST(PartitionRouting, NoTableAnywhereLetsNormalSelectionServeAndBacksOff)
{
    Cluster cl;
    // The group has the setting but no table yet, so a request that names a partition sets off a
    // fetch.
    serverGroupSetDWLMTable(cl.group(), 1);
    for (VxTestBackend *s : {&cl.s1, &cl.s2, &cl.s3}) {
        publish(*s, nullptr, nullptr);
    }
    Outcome out = send(cl, "JSESSIONID=0000abc:P2");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.browser.status, 200);
    EXPECT_NE(out.browser.body, "table");
    // Kept as the baseline: the three requests sent further down must not raise this sum.
    const int fetches = tableRequests(cl.s1) + tableRequests(cl.s2) + tableRequests(cl.s3);
    EXPECT_GE(fetches, 1);
    EXPECT_LE(fetches, 3); // at most one per server
    EXPECT_EQ(serverGroupHasPartitionTable(cl.group()), 0);
    // Every selection of the fetch was reported: nothing stays pending or marked retrying.
    for (Server *s : {cl.a, cl.b, cl.c}) {
        EXPECT_EQ(pendingOf(cl.group(), s), 0u) << serverGetName(s);
    }
    // Within the retry interval the next requests do not fetch again.
    for (int i = 0; i < 3; ++i) {
        // send() leaves the request time at its default, so these requests carry the same time as
        // the first one.
        Outcome next = send(cl, "JSESSIONID=0000abc:P2");
        EXPECT_EQ(next.rc, 0);
    }
    EXPECT_EQ(tableRequests(cl.s1) + tableRequests(cl.s2) + tableRequests(cl.s3), fetches);
}

TEST(PartitionRouting, AffinityFetchBringsTheFirstTable)
{
    Cluster cl;
    serverGroupSetDWLMTable(cl.group(), 1);
    for (VxTestBackend *s : {&cl.s1, &cl.s2, &cl.s3}) {
        // All three publish the same table, so it does not matter which one is asked: P5 leads to
        // s3 in any case.
        publish(*s, "P5:c3", "1");
    }
    Outcome out = send(cl, "JSESSIONID=0000abc:P5");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.browser.body, "s3\n");
    EXPECT_EQ(tableRequests(cl.s1) + tableRequests(cl.s2) + tableRequests(cl.s3), 1);
    EXPECT_EQ(versionOf(cl.group()), "1");
    for (VxTestBackend *s : {&cl.s1, &cl.s2, &cl.s3}) {
        for (const VxTestRequest &r : s->requests()) {
            if (isTableRequest(r)) {
                // The group held no version when it asked, which goes out as "-1".
                EXPECT_EQ(r.header(VERSION), "-1");
            }
        }
    }
}

// The servers and the cookie are those of the test before; only serverGroupSetDWLMTable is left
// out. A partition ID in the cookie is thus not enough to start a fetch.
TEST(PartitionRouting, GroupWithoutTheSettingNeverFetches)
{
    Cluster cl;
    for (VxTestBackend *s : {&cl.s1, &cl.s2, &cl.s3}) {
        publish(*s, "P5:c3", "1");
    }
    Outcome out = send(cl, "JSESSIONID=0000abc:P5");
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(tableRequests(cl.s1) + tableRequests(cl.s2) + tableRequests(cl.s3), 0);
    EXPECT_EQ(serverGroupHasPartitionTable(cl.group()), 0);
}

TEST(PartitionRouting, ResponseWithANewerTableUpdatesTheGroupAndStaysPrivate)
{
    Cluster cl;
    ASSERT_EQ(dwlmUpdateTable(cl.group(), "P1:c1", "7"), VX_DWLM_REPLACED);
    VxTestAnswer newer = VxTestAnswer::ok("s1\n");
    // The table comes with an ordinary response and moves P1 from c1 to c2. The request that
    // brings it has already been served by s1, so only the next one is steered to s2.
    newer.headers = {{TABLE, "P1:c2"}, {VERSION, "9"}};
    cl.s1.pushAnswer(newer);
    Outcome first = send(cl, "JSESSIONID=0000abc:P1");
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.browser.body, "s1\n");
    EXPECT_FALSE(browserSawPrivateHeaders(first.browser));
    EXPECT_EQ(tableOf(cl.group()), (Pairs{{"P1", "c2"}}));
    EXPECT_EQ(versionOf(cl.group()), "9");

    Outcome second = send(cl, "JSESSIONID=0000abc:P1");
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.browser.body, "s2\n");
    ASSERT_EQ(cl.s2.requestCount(), 1);
    EXPECT_EQ(cl.s2.requests()[0].header(VERSION), "9");

    // A malformed table on a response is dropped, and still never shown.
    VxTestAnswer garbled = VxTestAnswer::ok("s2\n");
    // Version 10 differs from the held 9, so it is the malformed text that keeps the table. The
    // version is not taken over on its own either.
    garbled.headers = {{TABLE, "P1c3;;:"}, {VERSION, "10"}};
    cl.s2.pushAnswer(garbled);
    Outcome third = send(cl, "JSESSIONID=0000abc:P1");
    ASSERT_EQ(third.rc, 0);
    EXPECT_FALSE(browserSawPrivateHeaders(third.browser));
    EXPECT_EQ(tableOf(cl.group()), (Pairs{{"P1", "c2"}}));
    EXPECT_EQ(versionOf(cl.group()), "9");
}

// Every server answers busy, so failover finds no better answer and a 503 is relayed with result
// 0. The table headers are removed on this path too, and their version 3 is still stored in the
// group.
TEST(PartitionRouting, ARelayed503ShowsNoPrivateHeaders)
{
    Cluster cl;
    for (VxTestBackend *s : {&cl.s1, &cl.s2, &cl.s3}) {
        VxTestAnswer busy = VxTestAnswer::busy();
        busy.headers = {{TABLE, "P1:c1"}, {VERSION, "3"}};
        s->setDefaultAnswer(busy);
    }
    Outcome out = send(cl, nullptr);
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.browser.status, 503);
    EXPECT_FALSE(browserSawPrivateHeaders(out.browser));
    EXPECT_EQ(versionOf(cl.group()), "3");
}

// The update takes the version text as it is; the check comes when the table request is written,
// which then carries "-1" in its place.
TEST(VarnexGetDWLMTable, AVersionWithControlCharactersIsNotSent)
{
    Cluster cl;
    // The stored version goes back into a request head: a bare CR must not split it.
    ASSERT_EQ(dwlmUpdateTable(cl.group(), "P2:c2", "7\rX-Injected: 1"), VX_DWLM_REPLACED);
    markDown(cl.group(), cl.b);
    publish(cl.s1, "P2:c1", "8");
    publish(cl.s3, "P2:c1", "8");
    Outcome out = send(cl, "JSESSIONID=0000abc:P2");
    ASSERT_EQ(out.rc, 0);
    for (VxTestBackend *s : {&cl.s1, &cl.s3}) {
        for (const VxTestRequest &r : s->requests()) {
            // Looked at on every request, table and application alike, as both can carry a version
            // header.
            EXPECT_FALSE(r.hasHeader("X-Injected"));
            if (isTableRequest(r)) {
                EXPECT_EQ(r.header(VERSION), "-1");
            }
        }
    }
}

} // namespace
