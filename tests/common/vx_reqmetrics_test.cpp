/*
 * Exercises request metrics from the settings to the written trace record. Settings and filter
 * sets decide what a starting request receives: nothing, a shared marker, or a correlator of its
 * own with a detail record. The correlator is turned into text, and stopping the request writes
 * one trace record if it was measured. The request counter, process identity and markers belong to
 * the process and not to a settings object, so the fixture resets that state around each test. The
 * remaining tests cover address lookup, forked children and the ownership of settings by the
 * configuration.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "vx_arm.h"
#include "vx_config.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_reqmetrics.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request_info.h"

namespace
{

using OwnedRm = VxOwned<ReqMetrics, reqMetricsDestroy>;
using OwnedFilters = VxOwned<ReqMetricsFilterConfig, reqMetricsFilterConfigDestroy>;
using OwnedInfo = VxOwned<RequestInfo, requestInfoDestroy>;

// Resets the process-wide metrics state around each test, which lets tests expect request numbers
// to start at 0. The static helpers build settings, filter sets and requests, run a request from
// start to stop, and pick the trace records out of a captured log.
class ReqMetricsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reqMetricsResetProcessForTest();
    }
    void TearDown() override
    {
        reqMetricsResetProcessForTest();
    }

    // Settings as the parser builds them from a RequestMetrics element.
    static OwnedRm settings(const char *rmEnabled, const char *traceLevel,
                            const char *loggingEnabled = nullptr)
    {
        OwnedRm rm(reqMetricsCreate());
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns one; this helper and request() use EXPECT instead.
        EXPECT_NE(rm, nullptr);
        // A null argument skips the setter and leaves the default from creation in force, as when
        // the attribute is absent.
        if (rmEnabled != nullptr) {
            EXPECT_EQ(reqMetricsSetRmEnabled(rm.get(), rmEnabled), 1);
        }
        if (traceLevel != nullptr) {
            EXPECT_EQ(reqMetricsSetTraceLevel(rm.get(), traceLevel), 1);
        }
        if (loggingEnabled != nullptr) {
            EXPECT_EQ(reqMetricsSetLogEnabled(rm.get(), loggingEnabled), 1);
        }
        return rm;
    }

    // A filters element with its filterValues, attached to `rm`.
    static void addFilters(ReqMetrics *rm, const char *type, const char *enable,
                           std::vector<std::pair<const char *, int>> values)
    {
        OwnedFilters set(reqMetricsFilterConfigCreate());
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(reqMetricsSetFiltersType(set.get(), type), 1);
        ASSERT_EQ(reqMetricsSetFiltersEnable(set.get(), enable), 1);
        for (auto &[value, on] : values) {
            // The set takes over the string when the call succeeds, so each value has to be a heap
            // copy and not the literal itself.
            ASSERT_EQ(reqMetricsAddFilterValue(set.get(), strdup(value), on), 1);
        }
        // Ownership moves to rm with the attached set. With get() in place of release(), the set
        // would be destroyed both here and with rm.
        ASSERT_EQ(reqMetricsAddFilterConfig(rm, set.release()), 1);
    }

    // The default address falls under the 10.1.* filter used below, so a test that leaves it out
    // varies only the URI.
    static OwnedInfo request(const char *uri, const char *remoteAddr = "10.1.2.3")
    {
        OwnedInfo info(requestInfoCreate());
        EXPECT_NE(info, nullptr);
        info->hostname = "www.example.com";
        info->uri = uri;
        info->extRequestInfo.remoteAddr = remoteAddr;
        return info;
    }

    // What the core does for one request: start, keep the text, stop.
    static const char *runRequest(const ReqMetrics *rm, RequestInfo *info)
    {
        ReqMetricsCorrelator *c = reqMetricsReqStart(rm, info);
        // The text is made with the request's pool. Use it while info is alive, or copy it first.
        const char *text = reqMetricsCorrelatorGetString(info->pool, c);
        info->extRequestInfo.rmCorrelator = text;
        EXPECT_EQ(reqMetricsReqStop(rm, info), 1);
        return text;
    }

    static std::vector<std::string> traceRecords(const LogCapture &log)
    {
        std::vector<std::string> out;
        for (const std::string &m : log.messages()) {
            // rfind with position 0 matches only at the start of the message. The message has two
            // spaces after the colon and the prefix cut off below has one, so "PLUGIN:  parent:x"
            // becomes " parent:x". This is why the expected records begin with a space.
            if (m.rfind("PLUGIN:  parent:", 0) == 0) {
                out.push_back(m.substr(strlen("PLUGIN: ")));
            }
        }
        return out;
    }
};

TEST_F(ReqMetricsTest, CreationDefaults)
{
    OwnedRm rm(reqMetricsCreate());
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(reqMetricsIsRmEnabled(rm.get()), 0);
    EXPECT_EQ(reqMetricsIsArmEnabled(rm.get()), 0);
    EXPECT_EQ(reqMetricsGetTraceLevel(rm.get()), 0);
    EXPECT_EQ(reqMetricsIsLogEnabled(rm.get()), 0); // log flag on, but level 0
    EXPECT_EQ(reqMetricsIsTraceEnabled(rm.get()), 0);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "URI"), nullptr);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "SOURCE_IP"), nullptr);

    // The markers exist from the first creation on and never change.
    for (int32_t version : {-1, -2, -3}) {
        const ReqMetricsCorrelator *m = reqMetricsGetMarkerForTest(version);
        ASSERT_NE(m, nullptr) << version;
        EXPECT_EQ(reqMetricsCorrelatorGetVersion(m), version);
        EXPECT_STREQ(reqMetricsCorrelatorGetIP(m), "n/a");
        EXPECT_EQ(reqMetricsCorrelatorGetPid(m), 0);
        EXPECT_EQ(reqMetricsCorrelatorGetTime(m), 0);
        EXPECT_EQ(reqMetricsCorrelatorGetReqCtr(m), 0u);
    }
    const ReqMetricsCorrelator *first = reqMetricsGetMarkerForTest(-1);
    OwnedRm again(reqMetricsCreate());
    // A second creation must reuse the markers. Requests are compared with them by address, and
    // replacing them would leave requests already under way with old pointers.
    EXPECT_EQ(reqMetricsGetMarkerForTest(-1), first);

    // Every query answers 0 or none without settings.
    EXPECT_EQ(reqMetricsIsRmEnabled(nullptr), 0);
    EXPECT_EQ(reqMetricsIsLogEnabled(nullptr), 0);
    EXPECT_EQ(reqMetricsIsTraceEnabled(nullptr), 0);
    EXPECT_EQ(reqMetricsGetIP(nullptr), nullptr);
    // Destroying nothing counts as success, unlike the queries above, which answer 0 or null.
    EXPECT_EQ(reqMetricsDestroy(nullptr), 1);
}

TEST_F(ReqMetricsTest, FlagsAndTraceLevelWords)
{
    OwnedRm rm(reqMetricsCreate());
    ASSERT_NE(rm, nullptr);
    // The rows run in order on one settings object, so each expected level depends on the rows
    // before it. "Debug" sets 3, and "verbose" and "" leave it there. "1" then sets 1, which "4"
    // and "PERF_DEBUG " with its trailing space do not change. Moving a row can change the results
    // of those after it.
    struct Case {
        const char *text;
        int level; // expected afterwards; unknown words keep the previous level
    } cases[] = {{"HOPS", 1},    {"perf_debug", 2}, {"3", 3},    {"none", 0}, {"Debug", 3},
                 {"verbose", 3}, {"", 3},           {"1", 1},    {"4", 1},    {"PERF_DEBUG ", 1},
                 {"2", 2},       {"NONE", 0},       {"hops", 1}, {"0", 0}};
    for (const Case &c : cases) {
        // The setter returns 1 for unknown words too. Its result tells only that both arguments
        // were present, not that the level changed.
        EXPECT_EQ(reqMetricsSetTraceLevel(rm.get(), c.text), 1) << c.text;
        EXPECT_EQ(reqMetricsGetTraceLevel(rm.get()), c.level) << c.text;
    }
    EXPECT_EQ(reqMetricsSetTraceLevel(rm.get(), nullptr), 0);
    EXPECT_EQ(reqMetricsSetTraceLevel(nullptr, "HOPS"), 0);

    // Only the word "true", in any case, turns the flag on. Everything else turns it off,
    // including "yes" and "1", and is still accepted with 1.
    struct Flag {
        const char *text;
        int expected;
    } flags[] = {{"true", 1}, {"TRUE", 1}, {"True", 1}, {"yes", 0}, {"1", 0}, {"false", 0}};
    for (const Flag &f : flags) {
        EXPECT_EQ(reqMetricsSetRmEnabled(rm.get(), f.text), 1);
        EXPECT_EQ(reqMetricsIsRmEnabled(rm.get()), f.expected) << f.text;
    }
    EXPECT_EQ(reqMetricsSetRmEnabled(rm.get(), nullptr), 0);
    EXPECT_EQ(reqMetricsSetLogEnabled(nullptr, "true"), 0);
    EXPECT_EQ(reqMetricsSetArmEnabled(rm.get(), nullptr), 0);

    // ARM is on only when its agent can be loaded, whole.
    struct Agent {
        const char *library;
        int expected;
    } agents[] = {{"/nonexistent/libarm4.so", 0}, {VX_ARM4_NOREPORT_LIB, 0}, {VX_ARM4_LIB, 1}};
    for (const Agent &a : agents) {
        armSetLibraryForTest(a.library);
        // Setting the flag only records the request: ARM counts as enabled once reqMetricsLoadArm
        // has succeeded. The second half of the loop matters most for the last agent, whose load
        // works: with the flag at "false", another load must answer 0 and leave ARM off.
        EXPECT_EQ(reqMetricsSetArmEnabled(rm.get(), "true"), 1);
        EXPECT_EQ(reqMetricsIsArmEnabled(rm.get()), 0) << "not before the load";
        EXPECT_EQ(reqMetricsLoadArm(rm.get()), a.expected) << a.library;
        EXPECT_EQ(reqMetricsIsArmEnabled(rm.get()), a.expected) << a.library;
        EXPECT_EQ(reqMetricsSetArmEnabled(rm.get(), "false"), 1);
        EXPECT_EQ(reqMetricsLoadArm(rm.get()), 0) << a.library;
        EXPECT_EQ(reqMetricsIsArmEnabled(rm.get()), 0) << a.library;
    }

    // "loggingEnabled" "false" with "traceLevel" "DEBUG": log is not enabled, trace is.
    EXPECT_EQ(reqMetricsSetTraceLevel(rm.get(), "DEBUG"), 1);
    EXPECT_EQ(reqMetricsSetLogEnabled(rm.get(), "false"), 1);
    EXPECT_EQ(reqMetricsIsLogEnabled(rm.get()), 0);
    EXPECT_EQ(reqMetricsIsTraceEnabled(rm.get()), 1);
    // The level is still 3 from the DEBUG above, so turning the flag back on is enough to enable
    // the log.
    EXPECT_EQ(reqMetricsSetLogEnabled(rm.get(), "True"), 1);
    EXPECT_EQ(reqMetricsIsLogEnabled(rm.get()), 1);
}

TEST_F(ReqMetricsTest, StringMatch)
{
    struct Case {
        const char *filter;
        const char *name;
        int expected;
    } cases[] = {
            {"*", "", 1},
            {"*", "/anything", 1},
            {"/shop*", "/shop", 1},
            {"/shop*", "/shopping", 1},
            {"/shop*", "/sho", 0},  // the name ends before the star
            {"/shop*", "/Shop", 0}, // case counts
            {"/shop", "/shop", 1},
            {"/shop", "/shopping", 0},
            {"/shop", "/sho", 0},
            {"10.1.*", "10.1.2.3", 1},
            {"10.1.*", "10.10.2.3", 0},
            {"/a*b", "/axyz", 1}, // whatever follows the star is ignored
            {"", "", 1},
            {"", "x", 0},
            {nullptr, "x", 0},
            {"x", nullptr, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isStrMatched(c.filter, c.name), c.expected)
                << (c.filter ? c.filter : "(none)") << " vs " << (c.name ? c.name : "(none)");
    }
}

TEST_F(ReqMetricsTest, FilterSetsDecideWhichRequestsPass)
{
    struct Request {
        const char *uri;
        const char *addr;
    };
    const Request shopping{"/shopping/cart", "10.1.2.3"};
    const Request upperShop{"/Shop", "10.1.2.3"};
    const Request otherNet{"/shopping/cart", "192.0.2.1"};
    // Covers a request whose client address is unknown.
    const Request noAddr{"/shopping/cart", nullptr};

    struct Case {
        const char *name;
        // The lambdas capture nothing and so convert to plain function pointers, which lets the
        // table hold the steps that build each configuration.
        void (*build)(ReqMetrics *);
        std::vector<std::pair<Request, int>> expected;
    } cases[] = {
            {"no sets: everything passes", [](ReqMetrics *) {}, {{upperShop, 1}, {otherNet, 1}}},
            {"URI set with /shop*",
             [](ReqMetrics *rm) {
                 addFilters(rm, "URI", "true", {{"/shop*", 1}});
             },
             {{shopping, 1}, {upperShop, 0}, {otherNet, 1}}},
            {"both sets: one value of each must match",
             [](ReqMetrics *rm) {
                 addFilters(rm, "URI", "true", {{"/shop*", 1}});
                 // otherNet passes the URI set but fails this one, and noAddr has no address that
                 // any value could match. Both are therefore turned away although their path is
                 // accepted.
                 addFilters(rm, "SOURCE_IP", "true", {{"10.1.*", 1}});
             },
             {{shopping, 1}, {upperShop, 0}, {otherNet, 0}, {noAddr, 0}}},
            {"enabled set whose values are all disabled lets nothing pass",
             [](ReqMetrics *rm) {
                 // Even "*" does not count while it is disabled. The set itself is still enabled
                 // and demands a match, which nothing can supply.
                 addFilters(rm, "URI", "true", {{"*", 0}, {"/shop*", 0}});
             },
             {{shopping, 0}, {upperShop, 0}}},
            {"enabled set without values lets nothing pass",
             [](ReqMetrics *rm) { addFilters(rm, "SOURCE_IP", "true", {}); },
             {{shopping, 0}}},
            {"a disabled set is ignored",
             [](ReqMetrics *rm) {
                 addFilters(rm, "URI", "false", {{"/nothing", 1}});
                 // Only the address decides here. otherNet passes although its path is not
                 // "/nothing", which shows that the URI set above is ignored.
                 addFilters(rm, "SOURCE_IP", "true", {{"192.0.2.1", 1}});
             },
             {{shopping, 0}, {otherNet, 1}}},
            {"the later of two URI sets counts",
             [](ReqMetrics *rm) {
                 addFilters(rm, "URI", "true", {{"/shop*", 1}});
                 // The second set replaces the first instead of adding to it, so /shopping/cart no
                 // longer passes. The lower-case type also shows that attaching ignores case.
                 addFilters(rm, "uri", "true", {{"/Shop", 1}});
             },
             {{shopping, 0}, {upperShop, 1}}},
            {"a set of another type is not attached",
             [](ReqMetrics *rm) {
                 // addFilters expects 1 from the attach call, so the unknown type is accepted but
                 // has no effect, and the request passes as if there were no sets.
                 addFilters(rm, "HOSTNAME", "true", {{"/nothing", 1}});
             },
             {{shopping, 1}}},
    };
    for (const Case &c : cases) {
        // Each case needs new settings, since attached sets stay for the lifetime of the object.
        OwnedRm rm = settings("true", "HOPS");
        c.build(rm.get());
        for (auto &[req, expected] : c.expected) {
            OwnedInfo info = request(req.uri, req.addr);
            EXPECT_EQ(reqMetricsIsInFilters(rm.get(), info.get()), expected)
                    << c.name << ": " << req.uri << " from " << (req.addr ? req.addr : "(none)");
        }
    }
    LogCapture log(LOG_WARN);
    // Without settings the answer is 0, unlike settings without sets, which let everything pass.
    EXPECT_EQ(reqMetricsIsInFilters(nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains("WARNING: vx_reqmetrics: reqMetricsIsInFilters: reqmetrics config "
                             "or requestInfo is NULL"));
}

TEST_F(ReqMetricsTest, FilterSetsAttachByTypeAndAreOwned)
{
    OwnedRm rm(reqMetricsCreate());
    ASSERT_NE(rm, nullptr);
    addFilters(rm.get(), "uri", "true", {{"/a", 1}, {"/b", 0}});
    ReqMetricsFilterConfig *uri = reqMetricsGetFilters(rm.get(), "URI");
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "uri"), nullptr); // the lookup is case-sensitive
    // The set keeps the type as it was written, even though it was attached as the URI set.
    EXPECT_STREQ(reqMetricsFilterConfigGetType(uri), "uri");
    EXPECT_EQ(reqMetricsFilterConfigIsEnable(uri), 1);
    // Values come newest first.
    ReqMetricsFilterValue *v = reqMetricsFilterConfigGetFirstValue(uri);
    EXPECT_STREQ(reqMetricsFilterValueGetValue(v), "/b");
    EXPECT_EQ(reqMetricsFilterValueIsEnable(v), 0);
    v = reqMetricsFilterValueGetNext(v);
    EXPECT_STREQ(reqMetricsFilterValueGetValue(v), "/a");
    EXPECT_EQ(reqMetricsFilterValueIsEnable(v), 1);
    EXPECT_EQ(reqMetricsFilterValueGetNext(v), nullptr);

    // A set without a type is taken and dropped (ASan would report a leak otherwise).
    ReqMetricsFilterConfig *untyped = reqMetricsFilterConfigCreate();
    ASSERT_NE(untyped, nullptr);
    ASSERT_EQ(reqMetricsAddFilterValue(untyped, strdup("/x"), 1), 1);
    // The 1 means that ownership has passed on, not that the set was attached. The caller must not
    // touch untyped afterwards.
    EXPECT_EQ(reqMetricsAddFilterConfig(rm.get(), untyped), 1);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "URI"), uri);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "SOURCE_IP"), nullptr);
    // Handing in the attached set again changes nothing.
    EXPECT_EQ(reqMetricsAddFilterConfig(rm.get(), uri), 1);
    EXPECT_EQ(reqMetricsGetFilters(rm.get(), "URI"), uri);

    // None arguments: nothing is taken.
    OwnedFilters kept(reqMetricsFilterConfigCreate());
    // get() leaves ownership with kept, which is right because a refused call takes nothing; kept
    // frees the set at the end of the test.
    EXPECT_EQ(reqMetricsAddFilterConfig(nullptr, kept.get()), 0);
    EXPECT_EQ(reqMetricsAddFilterConfig(rm.get(), nullptr), 0);
    EXPECT_EQ(reqMetricsAddFilterValue(kept.get(), nullptr, 1), 0);
    char *value = strdup("/y");
    EXPECT_EQ(reqMetricsAddFilterValue(nullptr, value, 1), 0);
    free(value); // still the caller's
    EXPECT_EQ(reqMetricsSetFiltersType(nullptr, "URI"), 0);
    EXPECT_EQ(reqMetricsSetFiltersType(kept.get(), nullptr), 0);

    LogCapture log(LOG_ERROR);
    // The capture is created just before this call, so the message can come from no earlier one.
    EXPECT_EQ(reqMetricsSetFiltersEnable(kept.get(), nullptr), 0);
    EXPECT_TRUE(log.contains("ERROR: vx_reqmetrics: reqMetricsSetFiltersEnable: fconfig or "
                             "enableStr is null"));
    EXPECT_EQ(reqMetricsFilterConfigDestroy(nullptr), 1);
    EXPECT_EQ(reqMetricsFilterValueDestroy(nullptr), 1);
}

// Only "rmEnabled": the level stays 0, so log is off and passing requests share marker -2.
TEST_F(ReqMetricsTest, MetricsWithoutLogGiveTheSharedMarker)
{
    OwnedRm rm = settings("true", nullptr);
    addFilters(rm.get(), "URI", "true", {{"/shop*", 1}});
    LogCapture log(LOG_ERROR);
    struct Case {
        const char *uri;
        int32_t version;
    } cases[] = {{"/shop", -2}, {"/other", -3}};
    for (const Case &c : cases) {
        OwnedInfo info = request(c.uri);
        ReqMetricsCorrelator *cor = reqMetricsReqStart(rm.get(), info.get());
        // With the log off, a passing request gets marker -2 and a filtered one marker -3. With
        // the log on, the filtered one gets -1 instead, as RequestsOutsideTheFiltersCarryFilterOut
        // shows. The comparison is by address, so a copy of the marker would fail.
        EXPECT_EQ(cor, reqMetricsGetMarkerForTest(c.version)) << c.uri;
        EXPECT_EQ(info->reqMetricsCorrelator, cor);
        // Neither marker has a text, and neither request gets a detail record. The stop below
        // therefore has nothing to write but still reports success.
        EXPECT_EQ(reqMetricsCorrelatorGetString(info->pool, cor), nullptr) << c.uri;
        EXPECT_EQ(info->reqMetricsDetail, nullptr);
        EXPECT_EQ(reqMetricsReqStop(rm.get(), info.get()), 1);
    }
    EXPECT_TRUE(traceRecords(log).empty());
    // The markers stay untouched by requests.
    EXPECT_EQ(reqMetricsCorrelatorGetEventCtr(reqMetricsGetMarkerForTest(-2)), 0);
}

TEST_F(ReqMetricsTest, MetricsOffGiveNothing)
{
    // The trace level is set on purpose: rmEnabled alone must be enough to switch everything off.
    OwnedRm rm = settings("false", "HOPS");
    OwnedInfo info = request("/shop");
    EXPECT_EQ(reqMetricsReqStart(rm.get(), info.get()), nullptr);
    EXPECT_EQ(info->reqMetricsDetail, nullptr);
    EXPECT_EQ(reqMetricsReqStart(nullptr, info.get()), nullptr);
    EXPECT_EQ(reqMetricsReqStart(rm.get(), nullptr), nullptr);
    // A stop without settings or request returns 0, whereas one for an unmeasured request returns
    // 1.
    EXPECT_EQ(reqMetricsReqStop(nullptr, info.get()), 0);
    EXPECT_EQ(reqMetricsReqStop(rm.get(), nullptr), 0);
}

// "rmEnabled" "true", "traceLevel" "HOPS": every request is measured and traced.
TEST_F(ReqMetricsTest, MeasuredRequestsCarryCorrelatorsAndTraceRecords)
{
    OwnedRm rm = settings("true", "HOPS");
    const char *ip = reqMetricsGetIP(rm.get());
    // The machine address may not be found, in which case the correlator text shows 0.0.0.0.
    const std::string ipText = ip != nullptr ? ip : "0.0.0.0";
    const std::string pid = std::to_string(getpid());
    // Written at level 0: an "Error" log gets the record too.
    LogCapture log(LOG_ERROR);
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        OwnedInfo info = request("/app/page");
        ReqMetricsCorrelator *cor = reqMetricsReqStart(rm.get(), info.get());
        ASSERT_NE(cor, nullptr);
        EXPECT_EQ(reqMetricsCorrelatorGetVersion(cor), 1);
        // A correlator is created with event count 0 and the start raises it once, hence event=1
        // in the text below.
        EXPECT_EQ(reqMetricsCorrelatorGetEventCtr(cor), 1);
        EXPECT_EQ(reqMetricsCorrelatorGetReqCtr(cor), static_cast<uint64_t>(i));
        ASSERT_NE(info->reqMetricsDetail, nullptr);
        EXPECT_GT(reqMetricsDetailGetTime(info->reqMetricsDetail), 0);
        reqMetricsDetailAddBytesIn(info->reqMetricsDetail, 100);
        reqMetricsDetailAddBytesOut(info->reqMetricsDetail, 2000);
        reqMetricsDetailAddBytesOut(info->reqMetricsDetail, 48);
        const char *text = reqMetricsCorrelatorGetString(info->pool, cor);
        ASSERT_NE(text, nullptr);
        // The copy is needed because info, and its pool with it, is gone at the end of each pass,
        // before the texts are compared.
        texts.push_back(text);
        info->extRequestInfo.rmCorrelator = text;
        EXPECT_EQ(reqMetricsReqStop(rm.get(), info.get()), 1);
    }
    // The time in the text is the start time of the process, not of the request, so all three
    // texts share it and differ only in reqid.
    const std::string time = std::to_string(getMyProcessTime());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts[i], "ver=1,ip=" + ipText + ",time=" + time + ",pid=" + pid +
                                    ",reqid=" + std::to_string(i) + ",event=1");
    }
    std::vector<std::string> records = traceRecords(log);
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The elapsed time varies from run to run. The record is therefore compared up to
        // "elapsed=", and the byte counts are searched for separately: 2000 and 48 bytes out add
        // up to 2048.
        const std::string head = " parent:" + texts[i] + " - current:" + texts[i] +
                                 " type=HTTP detail=/app/page elapsed=";
        EXPECT_EQ(records[i].rfind(head, 0), 0u) << records[i];
        EXPECT_NE(records[i].find(" bytesIn=100 bytesOut=2048"), std::string::npos) << records[i];
    }
}

TEST_F(ReqMetricsTest, RequestsOutsideTheFiltersCarryFilterOut)
{
    OwnedRm rm = settings("true", "DEBUG");
    addFilters(rm.get(), "URI", "true", {{"/shop*", 1}});
    LogCapture log(LOG_ERROR);
    OwnedInfo out = request("/Shop");
    // The filter compares case, so "/Shop" does not match "/shop*". Unlike the other two markers,
    // -1 has a text, which the request carries on.
    EXPECT_STREQ(runRequest(rm.get(), out.get()), "filterOut");
    EXPECT_EQ(out->reqMetricsCorrelator, reqMetricsGetMarkerForTest(-1));
    EXPECT_EQ(out->reqMetricsDetail, nullptr);
    OwnedInfo in = request("/shopping/cart");
    EXPECT_NE(std::string(runRequest(rm.get(), in.get())).find("ver=1,"), std::string::npos);
    std::vector<std::string> records = traceRecords(log);
    // Both requests were stopped, but the filtered one has no detail record and so leaves no trace
    // record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("detail=/shopping/cart "), std::string::npos);
}

TEST_F(ReqMetricsTest, TraceRecordRules)
{
    OwnedRm rm = settings("true", "HOPS");
    OwnedInfo info = request("/a");
    LogCapture log(LOG_ERROR);
    // No detail record yet: nothing.
    EXPECT_EQ(writeRmTraceLog(rm.get(), nullptr, "cur", info.get(), "/a"), 0);
    // Built by hand instead of through reqMetricsReqStart, so that each condition of
    // writeRmTraceLog can be tried by itself.
    info->reqMetricsDetail = reqMetricsDetailCreate(info->pool);
    reqMetricsDetailSetTime(info->reqMetricsDetail, getTimeMillis());
    // With the detail in place, the record is still refused if there is no current correlator text
    // or if that text is "filterOut".
    EXPECT_EQ(writeRmTraceLog(rm.get(), nullptr, nullptr, info.get(), "/a"), 0);
    EXPECT_EQ(writeRmTraceLog(rm.get(), nullptr, "filterOut", info.get(), "/a"), 0);
    EXPECT_TRUE(traceRecords(log).empty());
    // Two different texts show which argument lands in which field; the measured requests above
    // have the same text in both.
    EXPECT_EQ(writeRmTraceLog(rm.get(), "par", "cur", info.get(), "/a"), 1);
    std::vector<std::string> records = traceRecords(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind(" parent:par - current:cur type=HTTP detail=/a elapsed=", 0), 0u);
    EXPECT_NE(records[0].find(" bytesIn=0 bytesOut=0"), std::string::npos);
}

// A decoded request path with CR LF must not start a forged line in the plug-in log.
TEST_F(ReqMetricsTest, TraceRecordEscapesThePath)
{
    OwnedRm rm = settings("true", "HOPS");
    // Each of the 5000 line feeds grows to the four characters \x0a, which turns the path into
    // 20004 characters. Escaping into a buffer sized for the original path would lose the end.
    std::string longPath = "/" + std::string(5000, '\n') + "end";
    for (const std::string &uri : {std::string("/a\r\nERROR: forged"), longPath}) {
        LogCapture log(LOG_ERROR);
        OwnedInfo info = request(uri.c_str());
        runRequest(rm.get(), info.get());
        std::vector<std::string> lines = log.lines();
        // One request has to give exactly one line, however many line breaks its path contains.
        ASSERT_EQ(lines.size(), 1u) << uri.size();
        EXPECT_EQ(lines[0].find('\r'), std::string::npos);
        // The short path is compared in full. For the long one it is enough that its last
        // characters are there, followed by the elapsed field.
        if (uri.size() < 100) {
            EXPECT_NE(lines[0].find("detail=/a\\x0d\\x0aERROR: forged elapsed="), std::string::npos)
                    << lines[0];
        } else {
            EXPECT_NE(lines[0].find("\\x0aend elapsed="), std::string::npos); // not cut
        }
    }
}

TEST_F(ReqMetricsTest, CorrelatorText)
{
    MPool *pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    // The pool-made rows run through the text format, including the largest 64-bit time and
    // request number, which must not be cut or turn negative. The marker rows show that only -1
    // has a text of its own.
    struct Case {
        const char *name;
        ReqMetricsCorrelator *correlator;
        const char *expected; // none: no text
    } cases[] = {
            {"request", reqMetricsCorrelatorCreate(pool, 1, "192.0.2.10", 4242, 1700000000123, 17),
             "ver=1,ip=192.0.2.10,time=1700000000123,pid=4242,reqid=17,event=0"},
            // 64-bit fields keep their full width; a large pid is printed as a 32-bit value
            {"wide values",
             reqMetricsCorrelatorCreate(pool, 1, "2001:db8::1", 2147483647, INT64_MAX, UINT64_MAX),
             "ver=1,ip=2001:db8::1,time=9223372036854775807,pid=2147483647,"
             "reqid=18446744073709551615,event=0"},
            {"no machine address", reqMetricsCorrelatorCreate(pool, 1, nullptr, 7, 5, 0),
             "ver=1,ip=0.0.0.0,time=5,pid=7,reqid=0,event=0"},
            {"marker -1", reqMetricsCorrelatorCreateMarker(-1), "filterOut"},
            {"marker -2", reqMetricsCorrelatorCreateMarker(-2), nullptr},
            {"marker -3", reqMetricsCorrelatorCreateMarker(-3), nullptr},
            {"none", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const char *text = reqMetricsCorrelatorGetString(pool, c.correlator);
        if (c.expected == nullptr) {
            EXPECT_EQ(text, nullptr) << c.name;
        } else {
            ASSERT_NE(text, nullptr) << c.name;
            EXPECT_STREQ(text, c.expected) << c.name;
        }
        // Pool-made correlators have version 1 here and are released with the pool, so freeing
        // them singly would be an error. The negative version tells the markers apart.
        if (c.correlator != nullptr && reqMetricsCorrelatorGetVersion(c.correlator) < 0) {
            free(c.correlator); // markers made here, not the process's
        }
    }
    // Without a pool there is no text (and no crash).
    ReqMetricsCorrelator *c = reqMetricsCorrelatorCreate(pool, 1, "a", 1, 1, 1);
    EXPECT_EQ(reqMetricsCorrelatorGetString(nullptr, c), nullptr);
    mpoolDestroy(pool);
}

TEST_F(ReqMetricsTest, PrintConfigWritesAtTraceOnly)
{
    OwnedRm rm = settings("true", "HOPS");
    addFilters(rm.get(), "URI", "true", {{"/a*", 1}, {"/b", 0}});
    addFilters(rm.get(), "SOURCE_IP", "false", {{"10.*", 1}});
    {
        // The inner scope ends this capture before the one at trace level begins.
        LogCapture log(LOG_DEBUG);
        reqMetricsPrintConfig(rm.get());
        EXPECT_TRUE(log.lines().empty());
    }
    LogCapture log(LOG_TRACE);
    reqMetricsPrintConfig(rm.get());
    // Must print nothing. The whole message list is compared below, so an extra line from this
    // call would fail the test.
    reqMetricsPrintConfig(nullptr);
    const char *ip = reqMetricsGetIP(rm.get());
    // "/b" comes before "/a*" because values are kept newest first. The disabled SOURCE_IP set is
    // printed as well, and logEnable is 1 because HOPS raised the level above 0.
    std::vector<std::string> expected = {
            "TRACE: ReqMetrics config: rmEnable=1, armEnable=0, logEnable=1, traceLevel=1, ip=" +
                    std::string(ip != nullptr ? ip : "(null)") +
                    ", pid=" + std::to_string(getpid()),
            "TRACE: uriFilters: type=URI, enable=1",
            "TRACE: value=/b, enable=0",
            "TRACE: value=/a*, enable=1",
            "TRACE: ipFilters: type=SOURCE_IP, enable=0",
            "TRACE: value=10.*, enable=1",
    };
    EXPECT_EQ(log.messages(), expected);
}

// A second configuration keeps the start time, so correlators made before and after a reload
// carry the same time.
TEST_F(ReqMetricsTest, ReloadKeepsTheProcessTime)
{
    OwnedRm first = settings("true", "HOPS");
    OwnedInfo a = request("/a");
    ReqMetricsCorrelator *before = reqMetricsReqStart(first.get(), a.get());
    ASSERT_NE(before, nullptr);
    // Times are in milliseconds. The pause makes sure that a start time taken anew for the second
    // settings would differ from the first.
    usleep(5000);
    OwnedRm second = settings("true", "HOPS");
    OwnedInfo b = request("/b");
    ReqMetricsCorrelator *after = reqMetricsReqStart(second.get(), b.get());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(reqMetricsCorrelatorGetTime(before), reqMetricsCorrelatorGetTime(after));
    EXPECT_GT(reqMetricsCorrelatorGetTime(before), 0);
    // The first request drew 0. Getting 1 here shows that the counter also runs on across
    // settings, so a reload does not hand out a number twice.
    EXPECT_EQ(reqMetricsCorrelatorGetReqCtr(after), 1u);
    EXPECT_EQ(getMyProcessID(), getpid());
}

// A child forked after its parent cached its identity reports its own process id, so two
// children never make the same correlator.
TEST_F(ReqMetricsTest, ForkedChildHasItsOwnIdentity)
{
    // This call and the next fill the parent's cache before the fork, so the child inherits values
    // that it has to notice are not its own.
    ASSERT_EQ(getMyProcessID(), getpid());
    int64_t parentTime = getMyProcessTime();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child may start within the same millisecond as the parent's recorded time, so an
        // equal time is accepted.
        bool ok = getMyProcessID() == getpid() && getMyProcessTime() >= parentTime;
        // The outcome travels in the exit status, since a failed expectation in the child would
        // not reach the parent's test result. _exit also keeps the child from running the parent's
        // exit handlers and from flushing its copied output buffers a second time.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child worked on its own copy of memory, so the parent's identity and time must be what
    // they were before the fork.
    EXPECT_EQ(getMyProcessID(), getpid());
    EXPECT_EQ(getMyProcessTime(), parentTime);
}

TEST_F(ReqMetricsTest, MachineAddress)
{
    char *local = getIP("localhost");
    ASSERT_NE(local, nullptr);
    // Which address family comes first for localhost depends on the machine, so both loopback
    // forms are accepted.
    EXPECT_TRUE(strcmp(local, "127.0.0.1") == 0 || strcmp(local, "::1") == 0) << local;
    // getIP returns a heap string that the caller has to free.
    free(local);
    char *numeric = getIP("192.0.2.10");
    ASSERT_NE(numeric, nullptr);
    EXPECT_STREQ(numeric, "192.0.2.10");
    free(numeric);

    LogCapture log(LOG_ERROR);
    // The .invalid domain is reserved and does not resolve. The expected message stops after "ret
    // " because the error number depends on the resolver.
    EXPECT_EQ(getIP("no-such-host.invalid"), nullptr);
    EXPECT_TRUE(log.contains("ERROR: vx_reqmetrics: getIP: Failed to get address for "
                             "[no-such-host.invalid], ret "));
    EXPECT_EQ(getIP(nullptr), nullptr);
}

TEST_F(ReqMetricsTest, ConfigOwnsItsSettings)
{
    Config *config = configCreate();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(configGetReqMetrics(config), nullptr);
    ReqMetrics *first = reqMetricsCreate();
    // On success the configuration becomes the owner, which is why first and second are plain
    // pointers and are not destroyed here.
    EXPECT_EQ(configSetReqMetrics(config, first), 1);
    EXPECT_EQ(configGetReqMetrics(config), first);
    // Destroying the old settings before storing the new would free the object being stored, so
    // the same pointer has to be recognised.
    EXPECT_EQ(configSetReqMetrics(config, first), 1); // the same settings again: kept
    ReqMetrics *second = reqMetricsCreate();
    EXPECT_EQ(configSetReqMetrics(config, second), 1); // the first is destroyed, not leaked
    EXPECT_EQ(configGetReqMetrics(config), second);
    // A refused call takes nothing: second still belongs to config and is destroyed just once,
    // below.
    EXPECT_EQ(configSetReqMetrics(nullptr, second), 0);
    EXPECT_EQ(configGetReqMetrics(nullptr), nullptr);
    configDestroy(config); // destroys the settings with it
}

} // namespace
