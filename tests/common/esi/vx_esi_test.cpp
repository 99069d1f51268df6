// The plug-in's side of the ESI processor: the ESI properties, and each slot of the callback
// table against the real core, a configuration loaded and reloaded by the lifecycle and
// loopback application servers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esiUtil.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_mutex.h"
#include "lib_stream.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_esi.h"
#include "vx_log_capture.h"
#include "vx_property.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"
#include "vx_transport.h"

namespace
{

// ---- Properties ----

struct PropertyCase {
    const char *name;
    // Pairs rather than a map, so that a row can give the same name twice and keep the order in
    // which the properties are added.
    std::vector<std::pair<const char *, const char *>> properties;
    EsiProperties expected;
    const char *warning; // none: no warning
};

// Each row builds a Config by hand, runs esiGetProperties over it and compares nine fields with
// the expected ones, so a property that changes a field it should leave alone fails as well.
TEST(EsiProperties, Table)
{
    // The cache size is held in bytes while the property is in kilobytes: 1048576 is 1024 * 1024,
    // and that is the 1024 the warning for a negative size names.
    const EsiProperties d{1, 0, "VX-ESI", 10, 1048576, 0, 0, 0, 1000}; // the defaults
    // Copies the defaults and applies one change, so that a row states only what differs from d.
    // It holds d by reference and is used only while d is in scope.
    auto with = [&d](auto change) {
        EsiProperties p = d;
        change(p);
        return p;
    };
    // Cache sizes are multiplied by 1024: "2048" gives 2097152 bytes, and "2097152" gives 2 GiB,
    // which no longer fits a signed 32-bit integer. A number too large for 64 bits ends at the
    // largest multiple of 1024, 9223372036854774784. The limit on includes stops at INT32_MAX
    // instead.
    const PropertyCase cases[] = {
            {"none", {}, d, nullptr},
            {"disabled", {{"esiEnable", "false"}}, with([](auto &p) { p.enable = 0; }), nullptr},
            {"bad enable",
             {{"esiEnable", "no"}},
             with([](auto &p) { p.enable = 0; }),
             "vx_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' ... ESI "
             "disabled"},
            {"names and values ignore case",
             {{"ESIENABLE", "FALSE"}, {"EsiInvalidationMonitor", "True"}},
             with([](auto &p) {
                 // Neither the names nor the values here are written as in the other rows, and no
                 // warning may follow: "FALSE" is a proper value, unlike "no" in the row before.
                 p.enable = 0;
                 p.invalidationMonitor = 1;
             }),
             nullptr},
            {"later wins", {{"esiEnable", "false"}, {"esiEnable", "true"}}, d, nullptr},
            {"bad monitor", {{"esiInvalidationMonitor", "1"}}, d, "disabling invalidation monitor"},
            {"device and depth",
             {{"esiDeviceName", "edge"}, {"esiMaxIncludeDepth", "3x"}},
             with([](auto &p) {
                 p.deviceName = "edge";
                 // The digits before the first other character count: "3x" gives 3. The next row
                 // has no digits at all and gives 0, not the default of 10. Neither is worth a
                 // warning.
                 p.maxIncludeDepth = 3;
             }),
             nullptr},
            {"depth without digits",
             {{"esiMaxIncludeDepth", "x"}},
             with([](auto &p) { p.maxIncludeDepth = 0; }),
             nullptr},
            {"cache size in kilobytes",
             {{"esiMaxCacheSize", "2048"}},
             with([](auto &p) { p.maxCacheSize = 2048 * 1024; }),
             nullptr},
            {"cache size abc",
             {{"esiMaxCacheSize", "abc"}},
             with([](auto &p) { p.maxCacheSize = 0; }),
             nullptr},
            // 2 GiB and far beyond: 64-bit, no overflow.
            {"cache size 2 GiB",
             {{"esiMaxCacheSize", "2097152"}},
             with([](auto &p) { p.maxCacheSize = int64_t{2} << 30; }),
             nullptr},
            {"cache size huge",
             {{"esiMaxCacheSize", "99999999999999999999999"}},
             with([](auto &p) { p.maxCacheSize = INT64_MAX / 1024 * 1024; }),
             nullptr},
            // Negative sizes fall back to the default, with a warning.
            {"cache size negative",
             {{"esiMaxCacheSize", "-5"}},
             d,
             "vx_esi: esiInitialize: value for 'esiMaxCacheSize' must not be negative ... using "
             "1024"},
            {"includes per page",
             {{"esiMaxIncludes", "50"}},
             with([](auto &p) { p.maxIncludes = 50; }),
             nullptr},
            {"includes per page zero",
             {{"esiMaxIncludes", "0"}},
             d,
             "vx_esi: esiInitialize: value for 'esiMaxIncludes' must be a positive number ... "
             "using 1000"},
            {"includes per page huge",
             {{"esiMaxIncludes", "99999999999"}},
             with([](auto &p) { p.maxIncludes = INT32_MAX; }),
             nullptr},
            {"flags",
             {{"esiEnableToPassCookies", "true"},
              {"esiCacheidFull", "TRUE"},
              {"ESIOldByPass", "true"}},
             with([](auto &p) {
                 p.enableToPassCookies = 1;
                 p.cacheidFull = 1;
                 p.oldByPass = 1;
             }),
             nullptr},
            {"bad cookies",
             {{"esiEnableToPassCookies", "on"}},
             d,
             "esiEnableToPassCookies defaulting to false"},
            {"bad cacheid", {{"esiCacheidFull", "on"}}, d, "esiCacheidFull defaulting to False"},
            {"bad old bypass", {{"esiOldByPass", "on"}}, d, "esiOldByPass defaulting to false"},
    };
    for (const PropertyCase &c : cases) {
        // One capture for each row, so that a warning logged for an earlier row can't satisfy or
        // spoil this one.
        LogCapture log(LOG_WARN);
        Config *config = configCreate();
        for (auto [name, value] : c.properties) {
            // Added in the row's order, which decides between duplicates: in "later wins" the
            // "true" added second overrides the "false", and the result equals the defaults.
            Property *p = propertyCreate();
            propertySetName(p, name);
            propertySetValue(p, value);
            configAddProperty(config, p);
        }
        // Starts zeroed, so that defaults such as 10, 1048576 and 1000 can only come from
        // esiGetProperties.
        EsiProperties got{};
        // The result is 1 for every row, also for those with a bad value: such a value costs a
        // warning and a fallback, not a failure.
        EXPECT_EQ(esiGetProperties(config, &got), 1);
        EXPECT_EQ(got.enable, c.expected.enable) << c.name;
        EXPECT_EQ(got.invalidationMonitor, c.expected.invalidationMonitor) << c.name;
        EXPECT_STREQ(got.deviceName, c.expected.deviceName) << c.name;
        EXPECT_EQ(got.maxIncludeDepth, c.expected.maxIncludeDepth) << c.name;
        EXPECT_EQ(got.maxCacheSize, c.expected.maxCacheSize) << c.name;
        EXPECT_EQ(got.enableToPassCookies, c.expected.enableToPassCookies) << c.name;
        EXPECT_EQ(got.cacheidFull, c.expected.cacheidFull) << c.name;
        EXPECT_EQ(got.oldByPass, c.expected.oldByPass) << c.name;
        EXPECT_EQ(got.maxIncludes, c.expected.maxIncludes) << c.name;
        if (c.warning != nullptr) {
            // A part of the message is enough, which is why some rows give only its distinctive
            // end.
            EXPECT_TRUE(log.contains(c.warning)) << c.name;
        } else {
            EXPECT_FALSE(log.contains("WARNING")) << c.name;
        }
        configDestroy(config);
    }
    // No configuration at all is accepted too and gives the default cache size.
    EsiProperties none{};
    esiGetProperties(nullptr, &none);
    EXPECT_EQ(none.maxCacheSize, 1048576);
}

// Through the parser, which keeps properties newest first: the file's order still decides.
TEST(EsiProperties, FromTheFileInItsOrder)
{
    // Two names appear twice with different values, so taking the first instead of the last would
    // show in both enable and deviceName. The cache size is 64 * 1024 = 65536 bytes.
    ParsedConfig parsed("<Config><Property Name=\"esiEnable\" Value=\"false\"/>"
                        "<Property Name=\"esiDeviceName\" Value=\"first\"/>"
                        "<Property Name=\"esiEnable\" Value=\"true\"/>"
                        "<Property Name=\"esiDeviceName\" Value=\"second\"/>"
                        "<Property Name=\"esiMaxCacheSize\" Value=\"64\"/></Config>");
    ASSERT_TRUE(parsed.ok());
    EsiProperties got{};
    esiGetProperties(parsed.config(), &got);
    EXPECT_EQ(got.enable, 1);
    EXPECT_STREQ(got.deviceName, "second");
    EXPECT_EQ(got.maxCacheSize, 65536);
}

// Each pair is a plug-in level and the ESI level expected for it. Levels 0 and 1 both give 1, 2 to
// 6 keep their number, and 42 gives 0. None of these may log a complaint, so the log is checked
// before the unknown level 7 is tried, which falls back to 1 with a warning.
TEST(EsiProperties, LogLevels)
{
    LogCapture log(LOG_WARN);
    const int table[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {42, 0}};
    for (const auto &row : table) {
        EXPECT_EQ(esiLogLevelForPluginLevel(row[0]), row[1]) << row[0];
    }
    EXPECT_FALSE(log.contains("invalid log value"));
    EXPECT_EQ(esiLogLevelForPluginLevel(7), 1);
    EXPECT_TRUE(log.contains("vx_esi: esiInitialize: invalid log value ... assuming ERROR"));
}

// ---- The table ----

TEST(EsiCallBacksTable, EverySlotIsFilled)
{
    using Slot = void (*)();
    // The table is looked at as a plain array of function pointers. The size check keeps
    // ESI_CALLBACK_SLOTS in step with the struct: a slot added without raising the count stops the
    // build instead of going unchecked. The bytes are copied because reading the struct through a
    // pointer to another type would be undefined.
    Slot slots[ESI_CALLBACK_SLOTS];
    static_assert(sizeof slots == sizeof esiCallBacks);
    memcpy(slots, &esiCallBacks, sizeof slots);
    for (int i = 0; i < ESI_CALLBACK_SLOTS; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
}

// The log slots write through the plug-in's log at its level; the writer escapes what came
// from outside.
TEST(EsiCallBacksTable, LogSlotsWriteThePluginsLog)
{
    LogCapture log(LOG_DEBUG);
    // The ESI side is set to its trace level while the plug-in's log stands at debug, so what
    // keeps the trace line out below is the plug-in's level and not the ESI side's own.
    ASSERT_EQ(esiUtilInit("VX-ESI", 10, ESI_LOG_TRACE, &esiCallBacks), 0);
    // The line feed in the value must come out as the four characters \x0a, so that a value can't
    // start a log line of its own.
    ESI_DEBUG("ESI: test: value '%.256s'", "a\nb");
    ESI_TRACE("ESI: test: above the plug-in's level");
    // 2208988800 is above 2147483647, the largest signed 32-bit value, so an argument cut to 32
    // bits on its way through the slot would print another number.
    ESI_ERROR("ESI: test: %lld", static_cast<long long>(2208988800));
    EXPECT_TRUE(log.contains("DEBUG: ESI: test: value 'a\\x0ab'"));
    EXPECT_FALSE(log.contains("above the plug-in's level"));
    EXPECT_TRUE(log.contains("ERROR: ESI: test: 2208988800"));
}

// A table standing in for the web server that tolerates requests serving no browser (a copy
// has no callback argument), as the Apache adapter does.
int browserWriteResult = 0;
VxCallbacks *quietCallbacks()
{
    // Static, because vxCallbacks keeps pointing at the table after this function returns. The
    // lambdas capture nothing, as they must to become plain function pointers; the write slot
    // therefore reads its result from the global browserWriteResult, which a test can change
    // between calls.
    static VxCallbacks table = {
            [](RequestInfo *, HtRequest *, int) noexcept { return 0; },
            [](RequestInfo *) noexcept { return 0; },
            [](RequestInfo *, char *, int, int *bytesRead) noexcept {
                *bytesRead = 0;
                return 0;
            },
            [](RequestInfo *, HtResponse *) noexcept { return 0; },
            [](RequestInfo *, const char *, int) noexcept { return browserWriteResult; },
            [](RequestInfo *, int) noexcept { return 0; },
            nullptr,
            nullptr,
    };
    return &table;
}

// Both servers belong to one group, and the group's name goes into the ServerGroup and the Route
// alike so that the route resolves. The extra text lands inside the Config start tag, so it has to
// be written as attributes.
std::string configXml(uint16_t port1, uint16_t port2, const char *group = "g",
                      const char *extra = "")
{
    return std::string("<Config RefreshInterval=\"-1\" ") + extra +
           "><VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup><ServerGroup Name=\"" +
           group + "\"><Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(port1) +
           "\" Protocol=\"http\"/></Server><Server Name=\"s2\"><Transport "
           "Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(port2) +
           "\" Protocol=\"http\"/></Server></ServerGroup><Route "
           "VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"" +
           group + "\"/></Config>";
}

// The count covers more than one test's configurations, so compare a value taken before a step
// with one taken after it rather than expecting a fixed number.
int64_t destroyedConfigs()
{
    int64_t destroyed = 0;
    varnexGetConfigCountsForTest(nullptr, &destroyed);
    return destroyed;
}

// A browser request routed on the configuration current when it began.
struct BrowserRequest {
    Request request;
    RequestInfo *info;
    // Holds a reference from construction until varnexEndRequest in the destructor. The group
    // pointers set on the request belong to this configuration and are good only as long as that
    // reference is held.
    Config *config;
    char browser = 0; // stands for the web server's request object
    explicit BrowserRequest(const char *method = "GET")
    {
        config = varnexGetConfig();
        info = requestInfoCreate();
        info->method = method;
        info->uri = "/app/x";
        info->encodedUri = "/app/x";
        info->hostname = "h1";
        info->port = 80;
        info->requestTime = 12345;
        // A non-null argument is what makes this a request serving a browser. The copies made from
        // it have null here, and the read failure test depends on that difference.
        info->callbackArg = &browser;
        requestInit(&request);
        requestSetRequestInfo(&request, info);
        requestSetConfig(&request, config);
        requestSetServerGroup(&request, configGetServerGroup(config, "g"));
        requestSetVhostGroup(&request, configGetVhostGroup(config, "v"));
        // Duplicated into the pool of the request information, as the client is created there too;
        // the copy test relies on a copy getting its own strings.
        requestSetAffinityCookie(&request, mpoolStrdup(info->pool, "JSESSIONID"));
        requestSetAffinityURL(&request, mpoolStrdup(info->pool, "jsessionid"));
        HtClient *client = htclientCreate(info->pool, 300);
        requestSetClient(&request, client);
        HtRequest *out = htclientGetRequest(client);
        htrequestSetRequestInfo(out, info);
        htrequestSetURL(out, "/app/x");
        // Host, $VXRA and rmcorrelator are the headers a copy must carry over. X-Not-Copied is
        // there to show that others are left behind.
        htrequestSetHeader(out, "Host", "h1");
        htrequestSetHeader(out, "$VXRA", "192.0.2.7");
        htrequestSetHeader(out, "rmcorrelator", "corr");
        htrequestSetHeader(out, "X-Not-Copied", "1");
    }
    ~BrowserRequest()
    {
        // Ends the request first: its client and affinity names were allocated from info->pool, so
        // info has to outlive it.
        varnexEndRequest(&request); // releases the configuration reference
        requestInfoDestroy(info);
    }
    // A second object made by copying would release the same configuration and information again,
    // and its callbackArg would point at the first object's browser member.
    BrowserRequest(const BrowserRequest &) = delete;
    BrowserRequest &operator=(const BrowserRequest &) = delete;
};

// Runs the slots against two loopback servers in one group, with the web server's callbacks
// replaced by the quiet table. A duplicate (myRequestDup) is finished with requestStreamEnd and
// can still be inspected afterwards; a copy (myRequestCopy) is finished with requestDestroy and
// must not be touched after it.
class EsiSlots : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Clears what an earlier test may have left in the lifecycle, so that load starts from
        // nothing.
        varnexSetConfigForTest(nullptr);
        varnexTerminate();
        previous_ = vxCallbacks;
        vxCallbacks = quietCallbacks();
        // A global, so a 7 set by the test of the leaving browser would otherwise carry over into
        // the next test.
        browserWriteResult = 0;
        // The servers start before the configuration is written because it needs their ports.
        ASSERT_TRUE(s1_.start());
        ASSERT_TRUE(s2_.start());
        load(configXml(s1_.port(), s2_.port()));
    }
    void TearDown() override
    {
        varnexTerminate();
        vxCallbacks = previous_;
    }
    // Goes through varnexInit, as at the web server's start, and gives new server objects with no
    // marks on them. Use reload for a change while requests may still hold the configuration
    // before.
    void load(const std::string &xml)
    {
        ASSERT_TRUE(file_.replace(xml));
        VxStartInfo start{file_.path().c_str(), "test web server"};
        ASSERT_EQ(varnexInit(&start), 0);
    }
    void reload(const std::string &xml)
    {
        ASSERT_TRUE(file_.replace(xml));
        ASSERT_EQ(varnexUpdateConfig(), 0);
    }
    // Every server answers the same way.
    void answerAll(const VxTestAnswer &answer)
    {
        s1_.setDefaultAnswer(answer);
        s2_.setDefaultAnswer(answer);
    }
    static bool markedDown(Request *request)
    {
        // The mark is read under the group's mutex. The request must already have a server, so ask
        // only after it was sent.
        MutexGuard guard(serverGroupGetMutex(requestGetServerGroup(request)));
        return serverIsMarkedDown(requestGetServer(request)) != 0;
    }
    // Reads the body through the slot until it ends; the bytes read, or −1 on a failure.
    static int64_t readAll(void *request)
    {
        int64_t total = 0;
        for (;;) {
            // Three outcomes for each call: a positive length is a piece to count, 0 together with
            // a null pointer is the regular end, and a negative length is a failure. How many
            // pieces a body arrives in doesn't matter to the total.
            int length = 0;
            const char *data = esiCallBacks.readResponseBody(request, &length);
            if (length < 0) {
                return -1;
            }
            if (length == 0) {
                EXPECT_EQ(data, nullptr);
                return total;
            }
            total += length;
        }
    }

    VxTestBackend s1_{"s1"};
    VxTestBackend s2_{"s2"};
    TempConfigFile file_;
    VxCallbacks *previous_ = nullptr;
};

// The monitor's copy used to keep the source's group pointers (of a configuration a reload may
// destroy) and the browser's request object: it now refers to its own configuration only.
TEST_F(EsiSlots, CopyLooksItsGroupsUpInItsOwnConfiguration)
{
    // On the heap so that the test can end the browser's request halfway through, while the copy
    // lives on.
    auto *source = new BrowserRequest();
    Config *old = source->config;
    // The group keeps the name "g", so a lookup by name succeeds in the new configuration but
    // gives a different pointer. The old configuration stays alive through the reference source
    // holds.
    reload(configXml(s1_.port(), s2_.port(), "g", "IgnoreDNSFailures=\"false\""));
    Config *current = varnexGetConfig();
    ASSERT_NE(current, old);

    auto *copy = static_cast<Request *>(esiCallBacks.myRequestCopy(&source->request));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(requestGetConfig(copy), current);
    EXPECT_EQ(requestGetServerGroup(copy), configGetServerGroup(current, "g"));
    EXPECT_NE(requestGetServerGroup(copy), requestGetServerGroup(&source->request));
    EXPECT_EQ(requestGetVhostGroup(copy), configGetVhostGroup(current, "v"));
    RequestInfo *info = requestGetRequestInfo(copy);
    // Without a browser's request object the copy can outlive the request it came from.
    EXPECT_EQ(info->callbackArg, nullptr);
    EXPECT_EQ(info->requestTime, 12345);
    HtRequest *out = htclientGetRequest(requestGetClient(copy));
    // The request information is reachable in three ways, from the copy, its outgoing request and
    // its response. All three must lead to the copy's own, or one would dangle once source is
    // deleted.
    EXPECT_EQ(htrequestGetRequestInfo(out), info);
    EXPECT_EQ(htresponseGetRequestInfo(htclientGetResponse(requestGetClient(copy))), info);
    EXPECT_STREQ(htrequestGetHeader(out, "Host"), "h1");
    EXPECT_STREQ(htrequestGetHeader(out, "$VXRA"), "192.0.2.7");
    EXPECT_STREQ(htrequestGetHeader(out, "rmcorrelator"), "corr");
    EXPECT_EQ(htrequestGetHeader(out, "X-Not-Copied"), nullptr);
    EXPECT_STREQ(requestGetAffinityCookie(copy), "JSESSIONID");
    // The same text at another address: the source's string goes with its pool.
    EXPECT_NE(requestGetAffinityCookie(copy), requestGetAffinityCookie(&source->request));

    // The browser's request ends and the old configuration goes; the copy is unaffected.
    const int64_t destroyed = destroyedConfigs();
    // The last reference to the old configuration goes here, so exactly one more is destroyed. Had
    // the copy taken a reference to it, the count would not move.
    delete source;
    EXPECT_EQ(destroyedConfigs(), destroyed + 1);
    EXPECT_STREQ(esiCallBacks.getRequestServerGroup(copy), "g");
    EXPECT_EQ(esiCallBacks.getRequestServerGroupNumberOfMarkedUpServers(copy), 2);
    answerAll(VxTestAnswer::ok("servlet"));
    // The copy is now used for a whole exchange, which would touch freed memory if anything in it
    // still pointed into source. The answer "servlet" is 7 bytes long.
    ASSERT_EQ(esiCallBacks.setRequestUrl(copy, "/app/servlet"), 0);
    ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(copy, 0, 0), 0);
    EXPECT_EQ(esiCallBacks.getResponseStatus(copy), 200);
    EXPECT_NE(esiCallBacks.getRequestServer(copy), nullptr);
    EXPECT_EQ(readAll(copy), 7);
    esiCallBacks.requestDestroy(copy);
    varnexReleaseConfig(current);
}

// The source was routed on "g", but the reload leaves only a group named "other". The copy looks
// up "g" in the new configuration, finds nothing and must give back what it had already taken.
TEST_F(EsiSlots, CopyFailsWhenItsConfigurationLacksTheGroup)
{
    LogCapture log(LOG_ERROR);
    BrowserRequest source;
    reload(configXml(s1_.port(), s2_.port(), "other"));
    EXPECT_EQ(esiCallBacks.myRequestCopy(&source.request), nullptr);
    EXPECT_TRUE(log.contains("ERROR: ESI: copyReq: failed to copy server group"));
    // Nothing left behind: no reference to the new configuration is held.
    Config *current = varnexGetConfig();
    // The 1 is the reference varnexGetConfig took on the line before; one leaked by the failed
    // copy would make it 2.
    EXPECT_EQ(configGetReferenceCount(current), 1);
    varnexReleaseConfig(current);
}

TEST_F(EsiSlots, FailedDuplicateLeavesTheSourceAsItWas)
{
    LogCapture log(LOG_ERROR);
    BrowserRequest source;
    // Takes away the group to force the failure.
    requestSetServerGroup(&source.request, nullptr);
    HtClient *client = requestGetClient(&source.request);
    const int references = configGetReferenceCount(source.config);
    EXPECT_EQ(esiCallBacks.myRequestDup(&source.request), nullptr);
    EXPECT_TRUE(log.contains("ESI: copyReq: failed to copy server group"));
    // The source goes on being used and is ended by its destructor, which releases one reference.
    // Its client, its pool and the reference count therefore have to be just what they were before
    // the attempt.
    EXPECT_EQ(requestGetClient(&source.request), client);
    EXPECT_EQ(configGetReferenceCount(source.config), references);
    EXPECT_EQ(requestGetRequestInfo(&source.request)->pool, source.info->pool);
}

// A stream goes back to the keep-alive queue only when its response was read exactly to its
// end: an include abandoned with its body unread used to hand the rest of that body to the
// next request on the connection.
TEST_F(EsiSlots, StreamEndQueuesOnlyAResponseReadToItsEnd)
{
    answerAll(VxTestAnswer::ok(std::string(100, 'b')));
    for (bool readBody : {true, false}) {
        BrowserRequest source;
        void *dup = esiCallBacks.myRequestDup(&source.request);
        ASSERT_NE(dup, nullptr);
        // Unlike a copy, a duplicate shares the source's group, as both belong to the same
        // configuration.
        EXPECT_EQ(requestGetServerGroup(static_cast<Request *>(dup)),
                  requestGetServerGroup(&source.request));
        ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(dup, -1, 0), 0);
        Transport *transport = requestGetTransport(static_cast<Request *>(dup));
        ASSERT_NE(transport, nullptr);
        // Taken while the duplicate still holds its stream, so that the comparison below shows
        // only what requestStreamEnd did with it.
        const int queued = transportStreamQueueLength(transport);
        if (readBody) {
            EXPECT_EQ(readAll(dup), 100);
        }
        esiCallBacks.requestStreamEnd(dup);
        // The client lets go of the stream in both rounds, whether it was queued or not; otherwise
        // two owners could use one connection.
        EXPECT_EQ(htclientGetStream(requestGetClient(static_cast<Request *>(dup))), nullptr);
        {
            // Nothing the duplicate counted stays pending on its server.
            Request *d = static_cast<Request *>(dup);
            MutexGuard guard(serverGroupGetMutex(requestGetServerGroup(d)));
            EXPECT_EQ(serverGetPendingConnections(requestGetServer(d)), 0u);
        }
        // With all 100 bytes read the queue grows by one; with the body unread it stays as it was.
        EXPECT_EQ(transportStreamQueueLength(transport), queued + (readBody ? 1 : 0)) << readBody;
        // Empties the queue so that the next round doesn't start with the stream this one left
        // there.
        closeKeepAliveStreams(transport);
    }
}

// The answer to a HEAD states the length a GET would have, 100, but no body follows. Waiting for
// those bytes would block, so the slot must report the end at once.
TEST_F(EsiSlots, HeadRequestHasNoBodyForTheEsiPath)
{
    answerAll(VxTestAnswer::ok(std::string(100, 'b')));
    BrowserRequest source("HEAD");
    void *dup = esiCallBacks.myRequestDup(&source.request);
    ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(dup, -1, 0), 0);
    EXPECT_EQ(esiCallBacks.getResponseContentLength(dup), 100);
    // Neither 0 nor a likely result, so the check below proves that the slot itself writes the
    // length.
    int length = -5;
    EXPECT_EQ(esiCallBacks.readResponseBody(dup, &length), nullptr);
    EXPECT_EQ(length, 0);
    esiCallBacks.requestStreamEnd(dup);
}

TEST_F(EsiSlots, BodyEndingAtTheCloseIsNoFailure)
{
    // With neither a Content-Length nor keep-alive, the close is the only mark of the body's end.
    // It must count as the regular end after 3000 bytes, not as a failure that takes the server
    // out of use.
    answerAll({.body = std::string(3000, 'c'), .contentLength = false, .keepAlive = false});
    BrowserRequest source;
    void *dup = esiCallBacks.myRequestDup(&source.request);
    ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(dup, -1, 0), 0);
    EXPECT_EQ(readAll(dup), 3000);
    EXPECT_FALSE(markedDown(static_cast<Request *>(dup)));
    esiCallBacks.requestStreamEnd(dup);
}

// A read failure on the browser's fetch marks the server down; on a monitor's connection
// (a copy serving no browser) it never does.
TEST_F(EsiSlots, ReadFailureMarksDownOnlyForBrowserRequests)
{
    // The answer announces 1000 bytes and is cut at 10, so the end of the connection comes too
    // early and the read fails.
    answerAll({.action = VxTestAction::CloseMidBody, .body = std::string(1000, 'x'), .cutAt = 10});
    // Not to be sent again: a failure in its body is one that marks the server down.
    auto notRetriable = [](void *request) {
        htrequestSetRetriable(htclientGetRequest(requestGetClient(static_cast<Request *>(request))),
                              0);
    };
    {
        BrowserRequest source;
        void *dup = esiCallBacks.myRequestDup(&source.request);
        ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(dup, -1, 0), 0);
        notRetriable(dup);
        EXPECT_EQ(readAll(dup), -1);
        EXPECT_TRUE(markedDown(static_cast<Request *>(dup)));
        esiCallBacks.requestStreamEnd(dup);
    }
    // The server marked down in the first half would otherwise influence the second.
    load(configXml(s1_.port(), s2_.port())); // fresh servers, none marked down
    BrowserRequest source;
    auto *copy = static_cast<Request *>(esiCallBacks.myRequestCopy(&source.request));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(esiCallBacks.setRequestUrl(copy, "/app/servlet"), 0);
    ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(copy, 0, 0), 0);
    notRetriable(copy);
    EXPECT_EQ(readAll(copy), -1);
    // The same failure as above, but the copy's callbackArg is null, so the server keeps its
    // place.
    EXPECT_FALSE(markedDown(copy));
    esiCallBacks.requestDestroy(copy);
}

// Shut down, not closed: the blocked side returns, and the close stays with the stream's
// destruction (never queued).
TEST_F(EsiSlots, KillSocketShutsDownOnly)
{
    // The head, then a pause before the body: the read after the shutdown finds nothing.
    answerAll({.generatedBodyBytes = 100000, .stallWithinMs = 2000, .stallAfterBodyBytes = 0});
    BrowserRequest source;
    auto *copy = static_cast<Request *>(esiCallBacks.myRequestCopy(&source.request));
    ASSERT_NE(copy, nullptr);
    // Killing a copy that was never connected is allowed and reports success.
    EXPECT_EQ(esiCallBacks.killESISocket(copy), 0); // no connection yet
    ASSERT_EQ(esiCallBacks.setRequestUrl(copy, "/app/servlet"), 0);
    ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(copy, 0, 0), 0);
    Stream *stream = htclientGetStream(requestGetClient(copy));
    ASSERT_NE(stream, nullptr);
    const int socket = streamGetSocket(stream);
    EXPECT_EQ(esiCallBacks.killESISocket(copy), 0);
    EXPECT_EQ(streamGetSocket(stream), socket); // still open: only shut down
    // The closing mark is what keeps the stream out of the keep-alive queue when the copy is
    // destroyed.
    EXPECT_EQ(streamIsClosing(stream), 1);
    EXPECT_EQ(readAll(copy), -1);
    // Fetched before requestDestroy, since the copy can't be asked for it afterwards.
    Transport *transport = requestGetTransport(copy);
    const int queued = transportStreamQueueLength(transport);
    esiCallBacks.requestDestroy(copy);
    EXPECT_EQ(transportStreamQueueLength(transport), queued);
}

// A browser that went away is reported as such (7), never as a success.
TEST_F(EsiSlots, WriteResponseBodyReportsTheBrowserLeaving)
{
    BrowserRequest source;
    EXPECT_EQ(esiCallBacks.writeResponseBody(&source.request, "x", 1), 0);
    browserWriteResult = 7;
    EXPECT_EQ(esiCallBacks.writeResponseBody(&source.request, "x", 1), 7);
    // A negative length gives -1 even though the browser's write would answer 7, so the two
    // failures stay distinguishable.
    EXPECT_EQ(esiCallBacks.writeResponseBody(&source.request, "x", -1), -1);
    EXPECT_EQ(esiCallBacks.writeResponseHeaders(&source.request), 0);
}

// A request that was only initialized has no client, information, group or server. Getters answer
// null, 0 or -1, setters answer 1, and ending its stream must simply return. The second half has a
// group but nothing sent yet, so there is still no server.
TEST_F(EsiSlots, GettersAnswerNoneWithoutGroupOrServer)
{
    Request bare;
    requestInit(&bare);
    EXPECT_EQ(esiCallBacks.getRequestServerGroup(&bare), nullptr);
    EXPECT_EQ(esiCallBacks.getRequestServer(&bare), nullptr);
    EXPECT_EQ(esiCallBacks.getRequestServerGroupNumberOfMarkedUpServers(&bare), 0);
    EXPECT_EQ(esiCallBacks.getRequestVHostGroup(&bare), nullptr);
    EXPECT_EQ(esiCallBacks.getRequestMethod(&bare), nullptr);
    EXPECT_EQ(esiCallBacks.getRequestHeader(&bare, "Host"), nullptr);
    EXPECT_EQ(esiCallBacks.getRequestCookie(&bare, "a"), nullptr);
    EXPECT_EQ(esiCallBacks.getResponseContentLength(&bare), -1);
    EXPECT_EQ(esiCallBacks.setRequestHeader(&bare, "X", "1"), 1);
    int length = 0;
    EXPECT_EQ(esiCallBacks.readResponseBody(&bare, &length), nullptr);
    EXPECT_EQ(length, 0);
    esiCallBacks.requestStreamEnd(&bare);

    BrowserRequest source;
    // An unknown name gives -1; a name from the request's configuration gives 0.
    EXPECT_EQ(esiCallBacks.setRequestServerGroup(&source.request, "nope"), -1);
    EXPECT_EQ(esiCallBacks.setRequestServerGroup(&source.request, "g"), 0);
    EXPECT_STREQ(esiCallBacks.getRequestServerGroup(&source.request), "g");
    EXPECT_EQ(esiCallBacks.getRequestServer(&source.request), nullptr);
}

TEST_F(EsiSlots, RequestAndResponseAccessors)
{
    BrowserRequest source;
    void *r = &source.request;
    const EsiCallBacks &cb = esiCallBacks;
    // Header names are found regardless of case, a null value removes the header, and removing one
    // that is absent still succeeds.
    EXPECT_EQ(cb.setRequestHeader(r, "X-A", "1"), 0);
    EXPECT_STREQ(cb.getRequestHeader(r, "x-a"), "1");
    EXPECT_EQ(cb.setRequestHeader(r, "X-A", nullptr), 0);
    EXPECT_EQ(cb.getRequestHeader(r, "X-A"), nullptr);
    EXPECT_EQ(cb.setRequestHeader(r, "X-Absent", nullptr), 0);
    // A line break would start a second header in what is sent, so the value is refused with 1.
    EXPECT_EQ(cb.setRequestHeader(r, "X-B", "split\r\nX-Evil: 1"), 1);
    EXPECT_EQ(cb.setRequestCookie(r, "a=1"), 0);
    EXPECT_EQ(cb.setRequestCookie(r, "b=2"), 0);
    EXPECT_STREQ(cb.getRequestCookie(r, "b"), "2");
    // A cookie needs the form name=value; without the equals sign it is refused.
    EXPECT_EQ(cb.setRequestCookie(r, "novalue"), 1);
    EXPECT_EQ(cb.setRequestUrl(r, "/app/inc"), 0);
    EXPECT_EQ(cb.setRequestQuery(r, "q=1"), 0);
    EXPECT_STREQ(htrequestGetQueryString(htclientGetRequest(requestGetClient(&source.request))),
                 "q=1");
    EXPECT_EQ(cb.setRequestQuery(r, nullptr), 0);
    EXPECT_STREQ(cb.getRequestUrl(r), "/app/x"); // the request information's
    EXPECT_EQ(cb.setRequestMethod(r, "POST"), 0);
    EXPECT_STREQ(cb.getRequestMethod(r), "POST");
    EXPECT_EQ(cb.setRequestScheme(r, "https"), 0);
    EXPECT_STREQ(cb.getRequestScheme(r), "https");
    EXPECT_EQ(cb.setRequestContentLength(r, 0), 0);
    EXPECT_EQ(cb.getRequestContentLength(r), 0);

    EXPECT_EQ(cb.setResponseStatus(r, 404), 0);
    EXPECT_EQ(cb.getResponseStatus(r), 404);
    EXPECT_EQ(cb.setResponseMessage(r, "Gone Fishing"), 0);
    EXPECT_STREQ(cb.getResponseMessage(r), "Gone Fishing");
    EXPECT_EQ(cb.setResponseMessage(r, "bad\r\n"), 1);
    EXPECT_EQ(cb.setResponseHeader(r, "A", "1"), 0);
    EXPECT_EQ(cb.setResponseHeader(r, "B", "2"), 0);
    EXPECT_EQ(cb.setResponseHeader(r, "C", "3"), 0);
    EXPECT_EQ(cb.setResponseHeader(r, "B", nullptr), 0);
    std::vector<std::string> seen;
    const char *value = nullptr;
    // Indexes run without gaps up to the first null name. After B is removed, index 0 is A, index
    // 1 is C and index 2 ends the loop.
    for (int i = 0; const char *name = cb.getResponseHeaderAtIndex(r, i, &value); ++i) {
        seen.push_back(std::string(name) + "=" + value);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "C=3"}));
    EXPECT_STREQ(cb.getResponseHeader(r, "c"), "3");
    EXPECT_EQ(cb.writeRequestBody(r, "x", 1), 1); // no connection
}

} // namespace

namespace
{

// A page written anew says its length in its Content-Length header; the web server's side
// expects what the response record says (a short body would otherwise cut the connection).
TEST_F(EsiSlots, HeadersWrittenWithTheLengthTheyCarry)
{
    answerAll(VxTestAnswer::ok("0123456789"));
    BrowserRequest source;
    ASSERT_EQ(esiCallBacks.varnexWriteRequestReadResponse(&source.request, -1, 0), 0);
    EXPECT_EQ(esiCallBacks.getResponseContentLength(&source.request), 10);
    EXPECT_EQ(readAll(&source.request), 10);
    // The length in the response record is still 10 from the server's answer; only the header
    // changes here. writeResponseHeaders is the step that brings the record to 3.
    ASSERT_EQ(esiCallBacks.setResponseHeader(&source.request, "Content-Length", nullptr), 0);
    ASSERT_EQ(esiCallBacks.setResponseHeader(&source.request, "Content-Length", "3"), 0);
    EXPECT_EQ(esiCallBacks.writeResponseHeaders(&source.request), 0);
    EXPECT_EQ(esiCallBacks.getResponseContentLength(&source.request), 3);
    // A value that is no length changes nothing.
    ASSERT_EQ(esiCallBacks.setResponseHeader(&source.request, "Content-Length", nullptr), 0);
    // The whole value has to be a number here, unlike esiMaxIncludeDepth, where "3x" counts as 3.
    // The record keeps the 3 from the earlier write.
    ASSERT_EQ(esiCallBacks.setResponseHeader(&source.request, "Content-Length", "3x"), 0);
    EXPECT_EQ(esiCallBacks.writeResponseHeaders(&source.request), 0);
    EXPECT_EQ(esiCallBacks.getResponseContentLength(&source.request), 3);
}

} // namespace
