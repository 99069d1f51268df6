// A claimed request through varnexHandleRequest with the configuration loaded from a file by
// varnexInit, loopback application servers and the fake web server: for every row of the
// forwarding decision table, which servers are tried, which are marked down, the result code
// and what the browser side received.
#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mutex.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_fake_server.h"
#include "vx_log_capture.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"

namespace
{

// One application server to put into a generated configuration. A test starts its back end first,
// since the port is only known then, and passes the entry to configXml. The attributes are pasted
// unescaped into the Server element, so they must be complete pairs such as LoadBalanceWeight="5",
// separated by spaces, or empty.
struct ServerEntry {
    std::string name;
    uint16_t port;
    std::string attributes; // of the Server element
};

std::string configXml(const std::vector<ServerEntry> &servers, const std::string &configAttrs = "",
                      const std::string &groupAttrs = "", const std::string &extra = "")
{
    // RefreshInterval is already set here, so configAttrs must not name it again: XML forbids a
    // repeated attribute in one element.
    std::string xml = "<Config RefreshInterval=\"-1\" " + configAttrs + ">" + extra +
                      "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
                      "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
                      "<ServerGroup Name=\"g\" " +
                      groupAttrs + ">";
    for (const ServerEntry &s : servers) {
        // The blank after the name keeps caller-supplied attributes apart from it. An entry with
        // no attributes just leaves that blank before the closing bracket, which is still
        // well-formed.
        xml += "<Server Name=\"" + s.name + "\" " + s.attributes +
               "><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(s.port) +
               "\" Protocol=\"http\"/></Server>";
    }
    return xml + "</ServerGroup><Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/>"
                 "</Config>";
}

// Fixture that takes a request through the module's real entry points. The order in a test
// matters: start the back ends, load a configuration holding their ports, place the rotation with
// firstIs, then hand the browser's exchange to varnexHandleRequest. The loaded configuration is
// reached through varnexGetConfig without a handle, so it is state shared by the whole process and
// is dropped before and after each test.
class HandleRequest : public testing::Test
{
  protected:
    // Starts from no configuration even when an earlier test in the same process left one behind,
    // whether injected by varnexSetConfigForTest or loaded by varnexInit.
    void SetUp() override
    {
        varnexSetConfigForTest(nullptr);
        varnexTerminate();
    }
    void TearDown() override
    {
        varnexTerminate();
    }
    // Writes the XML to the fixture's file and has varnexInit load it from there. It returns void
    // because the ASSERT macros leave a function with a plain return. Calling it twice within one
    // test needs a varnexTerminate in between, as the private header cases do.
    void load(const std::string &xml)
    {
        ASSERT_TRUE(file_.write(xml));
        VxStartInfo start{file_.path().c_str(), "test web server"};
        ASSERT_EQ(varnexInit(&start), 0);
    }
    // Runs `fn` with the current configuration's group "g".
    void withGroup(const std::function<void(ServerGroup *)> &fn)
    {
        // The configuration is held from here until varnexReleaseConfig below, so fn must not keep
        // the group or server pointers after it returns. An ASSERT that fails inside fn leaves
        // only fn, and the release still happens. The group's mutex is not taken here; a callback
        // that needs it locks it itself.
        Config *config = varnexGetConfig();
        ASSERT_NE(config, nullptr);
        ServerGroup *group = configGetServerGroup(config, "g");
        ASSERT_NE(group, nullptr);
        fn(group);
        varnexReleaseConfig(config);
    }
    // The group's run-time position of the server named `name`.
    static int indexOf(ServerGroup *group, const char *name)
    {
        // Searches by name rather than assuming that the position equals the order in the XML.
        for (int i = 0; i < serverGroupGetNumServers(group); ++i) {
            if (strcmp(serverGetName(serverGroupGetServer(group, i)), name) == 0) {
                return i;
            }
        }
        // A function that returns a value cannot use ASSERT, so the missing name is recorded as a
        // failure and 0 is returned to give the caller an index to go on with.
        ADD_FAILURE() << "no server " << name;
        return 0;
    }
    // Reads the mark-down state under the group's mutex, the same lock firstIs takes to move the
    // rotation. The guard lives only as long as the callback, and the server is looked up before
    // it is taken. The result stays false if the group cannot be found, but withGroup has then
    // already failed the test.
    bool markedDown(const char *name)
    {
        bool down = false;
        withGroup([&](ServerGroup *group) {
            Server *server = serverGroupGetServer(group, indexOf(group, name));
            MutexGuard guard(serverGroupGetMutex(group));
            down = serverIsMarkedDown(server) != 0;
        });
        return down;
    }
    // The next request's first choice is the server named `name` (round robin): the
    // rotation is placed on the one before it.
    void firstIs(const char *name)
    {
        withGroup([&](ServerGroup *group) {
            const int n = serverGroupGetNumServers(group);
            // Adding n before the modulo keeps the value from going negative for the server at
            // position 0. With two servers, position 0 gives (0 + 2 - 1) % 2 = 1 and position 1
            // gives (1 + 2 - 1) % 2 = 0; with a single server the result is 0, the server itself.
            const int before = (indexOf(group, name) + n - 1) % n;
            MutexGuard guard(serverGroupGetMutex(group));
            ASSERT_EQ(serverGroupGetServerIterator(group, before), 1);
        });
    }

    // The fixture's members are destroyed only after TearDown has run, so varnexTerminate still
    // finds the callbacks and the configuration file in place.
    VxFakeCallbacksScope callbacks_;
    TempConfigFile file_;
};

// Requests a back end recorded, waiting for the ones still being given up.
int recorded(VxTestBackend &backend, int expected)
{
    // The back end works beside the test, and varnexHandleRequest can return before the last
    // request has been recorded. Waiting makes the count steady. With 0 expected there is nothing
    // to wait for, so the current count is returned at once. The outcome of the wait is ignored
    // because the caller compares the count itself.
    if (expected > 0) {
        (void) backend.waitForRequests(expected);
    }
    return backend.requestCount();
}

// ---- The decision table ----

struct Row {
    // Also becomes the test's name suffix, so it must be unique among the rows and made of letters
    // and digits. Rows are written with designated initializers, which C++ requires in declaration
    // order: a new field has to go at the matching place in each row that sets it.
    const char *name = "";
    std::string s1Attrs{}, s2Attrs{}; // Server attributes
    std::string configAttrs{};        // Config attributes
    std::string groupAttrs{};         // ServerGroup attributes
    VxTestAnswer s1Answer{}, s2Answer{};
    bool s1Stopped = false; // s1 refuses connections
    VxFakeRequest request{};
    int rc = 0;                          // of varnexHandleRequest
    // A positive count is waited for, 0 is checked straight away. The rows where the browser fails
    // while sending a large body use -1 for s1, because its count is not part of what they pin
    // down.
    int s1Requests = 0, s2Requests = 0;  // recorded by each back end; -1: not checked
    bool s1Down = false, s2Down = false; // marked down afterwards
    // Selects the check as well as the value: 0 demands that no headers were written at all,
    // anything else is compared with the relayed status.
    int status = 0;                      // 0: nothing written to the browser
    // Left empty, the body is not compared. The rows that relay a 503 do this and check the status
    // alone.
    std::string body{};                  // the browser's body when status is set
};

VxFakeRequest get()
{
    return VxFakeRequest{.uri = "/app/x"};
}
// The body is generated from its length alone, so the expected bytes can be rebuilt with
// vxTestPattern(bytes) instead of being carried in the row.
VxFakeRequest post(uint64_t bytes)
{
    return VxFakeRequest{.method = "POST", .uri = "/app/x", .generatedBodyBytes = bytes};
}
// A POST whose body the browser side fails to deliver. The first number is the size, the second
// how far reading gets, the third what the failing read reports. In the table, 7 after 30000 of
// 100000 bytes ends as result 7, and 400 at offset 0 ends as result 6.
VxFakeRequest post(uint64_t bytes, int64_t readFailAt, int readFailResult)
{
    VxFakeRequest r = post(bytes);
    r.readFailAt = readFailAt;
    r.readFailResult = readFailResult;
    return r;
}

// All defaults, so it counts as a plain answer and the table test fills in the back end's name as
// its body. A row using it can therefore tell which server answered.
const VxTestAnswer kOk{};
const VxTestAnswer kEcho{.echoBody = true};
// The 3000 ms pause outlasts the timeouts of 1 and -1 set in the rows that use it, so the module
// gives up before the answer arrives.
const VxTestAnswer kStall{.stallBeforeMs = 3000};

std::vector<Row> rows()
{
    // With 1, a server that is slow to answer is left up: the row that uses it on both servers
    // ends with 14 and no mark-down. Waiting for the interim 100 answer is the exception, where
    // the same value still marks the server down.
    const std::string timeout1 = "ServerIOTimeout=\"1\"";
    // The sign carries a second meaning: a time-out with -1 also marks the server down, so the row
    // that stalls both servers ends with 15 instead of 14.
    const std::string timeoutDown = "ServerIOTimeout=\"-1\"";
    // In each row s1 is asked first. What follows a failure depends on whether the body can be
    // sent again. Bodies of 3000 and 20000 bytes fit the default post buffer, so s2 gets them
    // whole. With PostBufferSize 1 a 200000 byte body does not fit, and with 0 nothing does. Then
    // s2 must see no request, and the result is 11 after a failed read or 13 when s1 was marked
    // down for a time-out or for being busy. A busy s1 without mark-down has its 503 relayed.
    return {
            {.name = "ConnectRefusedMarksDownAndTheNextAnswers",
             .s1Answer = kOk,
             .s2Answer = kOk,
             .s1Stopped = true,
             .request = get(),
             .rc = 0,
             .s1Requests = 0,
             .s2Requests = 1,
             .s1Down = true,
             .s2Down = false,
             .status = 200,
             .body = "s2\n"},
            {.name = "WriteFailedOnANewConnectionResendsTheBufferedBody",
             .s1Attrs = "WaitForContinue=\"true\"",
             .s1Answer = VxTestAnswer::misbehave(VxTestAction::CloseBeforeBody),
             .s2Answer = kEcho,
             .request = post(3000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = true,
             .s2Down = false,
             .status = 200,
             .body = vxTestPattern(3000)},
            {.name = "InterimResponseTimeoutMarksDown",
             .s1Attrs = "WaitForContinue=\"true\" " + timeout1,
             .s1Answer = {.sendContinue = false},
             .s2Answer = kEcho,
             .request = post(3000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = true,
             .s2Down = false,
             .status = 200,
             .body = vxTestPattern(3000)},
            {.name = "BrowserBodyUnreadableIsSeven",
             .s1Answer = kOk,
             .s2Answer = kOk,
             .request = post(100000, 30000, 7),
             .rc = 7,
             .s1Requests = -1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 0},
            {.name = "BrowserBodyRefusedIsSix",
             .s1Answer = kOk,
             .s2Answer = kOk,
             .request = post(100000, 0, 400),
             .rc = 6,
             .s1Requests = -1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 0},
            // A final answer to the head (RFC 9110 section 10.1.1) is the browser's, and the
            // server that gave it did not fail.
            {.name = "AFinalAnswerInsteadOf100IsRelayed",
             .s1Attrs = "WaitForContinue=\"true\"",
             .s1Answer = {.action = VxTestAction::AnswerBeforeBody,
                          .status = 401,
                          .body = "log in\n"},
             .s2Answer = kEcho,
             .request = post(3000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 401,
             .body = "log in\n"},
            {.name = "AnAnswerBeforeASmallBodyIsRelayed",
             .s1Answer = {.action = VxTestAction::AnswerBeforeBody,
                          .status = 413,
                          .body = "too big\n"},
             .s2Answer = kEcho,
             .request = post(3000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 413,
             .body = "too big\n"},
            {.name = "AnAnswerWithinAStreamedBodyIsRelayed",
             .s1Answer = {.action = VxTestAction::AnswerBeforeBody,
                          .status = 413,
                          .body = "too big\n"},
             .s2Answer = kEcho,
             .request = post(2000000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 413,
             .body = "too big\n"},
            {.name = "BodyOverThePostSizeLimitIsNine",
             .groupAttrs = "PostSizeLimit=\"1\"",
             .s1Answer = kOk,
             .s2Answer = kOk,
             .request = post(5000),
             .rc = 9,
             .s1Requests = 0,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 0},
            {.name = "ReadFailedOnANewConnectionMarksDown",
             .s1Answer = VxTestAnswer::misbehave(VxTestAction::CloseAfterBody),
             .s2Answer = kEcho,
             .request = post(20000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = true,
             .s2Down = false,
             .status = 200,
             .body = vxTestPattern(20000)},
            {.name = "ReadTimeoutMovesOnThenGivesUpAtTheRetryLimit",
             .s1Attrs = timeout1,
             .s2Attrs = timeout1,
             .groupAttrs = "ServerIOTimeoutRetry=\"1\"",
             .s1Answer = kStall,
             .s2Answer = kStall,
             .request = get(),
             .rc = 14,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = false,
             .s2Down = false,
             .status = 0},
            {.name = "NegativeTimeoutMarksDownThenGivesUpWithFifteen",
             .s1Attrs = timeoutDown,
             .s2Attrs = timeoutDown,
             .groupAttrs = "ServerIOTimeoutRetry=\"1\"",
             .s1Answer = kStall,
             .s2Answer = kStall,
             .request = get(),
             .rc = 15,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = true,
             .s2Down = true,
             .status = 0},
            {.name = "NegativeTimeoutMarksDownAndTheNextAnswers",
             .s1Attrs = timeoutDown,
             .s2Attrs = timeoutDown,
             .s1Answer = kStall,
             .s2Answer = kOk,
             .request = get(),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = true,
             .s2Down = false,
             .status = 200,
             .body = "s2\n"},
            {.name = "UnbufferedBodyReadFailedIsElevenWithoutRetry",
             .groupAttrs = "PostBufferSize=\"1\"",
             .s1Answer = VxTestAnswer::misbehave(VxTestAction::CloseAfterBody),
             .s2Answer = kOk,
             .request = post(200000),
             .rc = 11,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 0},
            // PostBufferSize 0: nothing is buffered, so a body is never sent twice, however
            // small it is.
            {.name = "PostBufferSizeZeroNeverSendsASmallPostTwice",
             .groupAttrs = "PostBufferSize=\"0\"",
             .s1Answer = VxTestAnswer::misbehave(VxTestAction::CloseAfterBody),
             .s2Answer = kEcho,
             .request = post(3000),
             .rc = 11,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 0},
            {.name = "PostBufferSizeZeroTimedOutWithNegativeTimeoutIsThirteen",
             .s1Attrs = timeoutDown,
             .groupAttrs = "PostBufferSize=\"0\"",
             .s1Answer = kStall,
             .s2Answer = kEcho,
             .request = post(3000),
             .rc = 13,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = true,
             .s2Down = false,
             .status = 0},
            {.name = "UnbufferedBodyTimedOutWithNegativeTimeoutIsThirteen",
             .s1Attrs = timeoutDown,
             .groupAttrs = "PostBufferSize=\"1\"",
             .s1Answer = kStall,
             .s2Answer = kOk,
             .request = post(200000),
             .rc = 13,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = true,
             .s2Down = false,
             .status = 0},
            {.name = "BusyMovesOnWithoutMarkDown",
             .s1Answer = VxTestAnswer::busy(),
             .s2Answer = kOk,
             .request = get(),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = false,
             .s2Down = false,
             .status = 200,
             .body = "s2\n"},
            {.name = "BothBusyRelaysTheLast503",
             .s1Answer = VxTestAnswer::busy(),
             .s2Answer = VxTestAnswer::busy(),
             .request = get(),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = false,
             .s2Down = false,
             .status = 503},
            {.name = "MarkBusyDownMarksTheBusyServerDown",
             .configAttrs = "MarkBusyDown=\"true\"",
             .s1Answer = VxTestAnswer::busy(),
             .s2Answer = kEcho,
             .request = post(3000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 1,
             .s1Down = true,
             .s2Down = false,
             .status = 200,
             .body = vxTestPattern(3000)},
            {.name = "MarkBusyDownWithAnUnbufferedBodyIsThirteen",
             .configAttrs = "MarkBusyDown=\"true\"",
             .groupAttrs = "PostBufferSize=\"1\"",
             .s1Answer = VxTestAnswer::busy(),
             .s2Answer = kOk,
             .request = post(200000),
             .rc = 13,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = true,
             .s2Down = false,
             .status = 0},
            {.name = "BusyWithAnUnbufferedBodyRelaysThe503",
             .groupAttrs = "PostBufferSize=\"1\"",
             .s1Answer = VxTestAnswer::busy(),
             .s2Answer = kOk,
             .request = post(200000),
             .rc = 0,
             .s1Requests = 1,
             .s2Requests = 0,
             .s1Down = false,
             .s2Down = false,
             .status = 503},
    };
}

// GoogleTest finds this through the argument's namespace, so it must stay in the namespace of Row.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// HandleRequest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DecisionTable : public HandleRequest, public testing::WithParamInterface<Row>
{
};

// Runs one row from start to end: both back ends get their scripted answers, the configuration is
// loaded, s1 is made the first choice, and one request is sent. The result code, the request
// counts, the mark-downs and the reply are then compared with the row.
TEST_P(DecisionTable, Row)
{
    const Row &row = GetParam();
    VxTestBackend s1("s1"), s2("s2");
    // Both must be listening before load, since their ports are written into the configuration.
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    // A plain answer carries the back end's name, as the initial default answer does.
    auto named = [](VxTestAnswer answer, const char *name) {
        // Only an answer with nothing of its own to say gets a name. Echoed, generated, non-200
        // and misbehaving answers stay as the row wrote them. kStall qualifies too, so a stalled
        // answer that did get through would show up as "s1" or "s2".
        if (answer.action == VxTestAction::Answer && answer.status == 200 && answer.body.empty() &&
            !answer.echoBody && answer.generatedBodyBytes == 0) {
            answer.body = std::string(name) + "\n";
        }
        return answer;
    };
    s1.setDefaultAnswer(named(row.s1Answer, "s1"));
    s2.setDefaultAnswer(named(row.s2Answer, "s2"));
    load(configXml({{"s1", s1.port(), row.s1Attrs}, {"s2", s2.port(), row.s2Attrs}},
                   row.configAttrs, row.groupAttrs));
    if (row.s1Stopped) {
        // Stopped only after the configuration holds its port, so that s1 is a configured server
        // which then refuses the connection.
        s1.stop();
    }
    // Needs the loaded group, so it cannot move above load. Without it the first choice could be
    // s2, and the request counts in the rows would no longer hold.
    firstIs("s1");

    VxFakeExchange browser(row.request);
    EXPECT_EQ(varnexHandleRequest(browser.info()), row.rc);
    EXPECT_TRUE(browser.clean());
    if (row.s1Requests >= 0) {
        EXPECT_EQ(recorded(s1, row.s1Requests), row.s1Requests);
    }
    if (row.s2Requests >= 0) {
        EXPECT_EQ(recorded(s2, row.s2Requests), row.s2Requests);
    }
    EXPECT_EQ(markedDown("s1"), row.s1Down);
    EXPECT_EQ(markedDown("s2"), row.s2Down);
    if (row.status == 0) {
        EXPECT_EQ(browser.reply().writeHeadersCalls, 0);
    } else {
        EXPECT_EQ(browser.reply().status, row.status);
        // An empty expected body means "not checked", not "must be empty".
        if (!row.body.empty()) {
            EXPECT_EQ(browser.reply().body, row.body);
        }
    }
    // A body that went out again went out whole, byte for byte.
    for (const VxTestRequest &r : s2.requests()) {
        // Applies to requests that carry a body and that s2 received in full. Since the pattern
        // depends only on the length, a resend that began in the middle or lost bytes would differ
        // from it.
        if (browser.requestBodyLength() > 0 && r.complete) {
            EXPECT_EQ(r.body, vxTestPattern(browser.requestBodyLength()));
        }
    }
}

// GoogleTest calls rows() while it registers the tests, before any SetUp. Rows can therefore hold
// attributes and answers, but no port or anything else that exists only once a test runs.
INSTANTIATE_TEST_SUITE_P(HandleRequest, DecisionTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &param) {
                             return std::string(param.param.name);
                         });

// ---- Rows that need more than one request ----

// A body within the post buffer is read before any server is chosen, so a browser that fails
// while sending it never reaches one; a larger body still streams to the server.
TEST_F(HandleRequest, ABodyWithinThePostBufferIsReadBeforeAnyServerIsChosen)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    load(configXml({{"s1", s1.port(), ""}}));
    // Fails after 1000 of 3000 bytes, while the body is still being collected for the post buffer.
    // The check on connections, not just requests, shows that no server was even contacted.
    VxFakeExchange small(post(3000, 1000, 7));
    EXPECT_EQ(varnexHandleRequest(small.info()), VX_BROWSER_IO);
    EXPECT_TRUE(small.clean());
    EXPECT_EQ(s1.connectionCount(), 0);

    // At 100000 bytes the body is over the post buffer and goes to the server as it is read. When
    // the browser fails at 70000, s1 has already been given a part of it.
    VxFakeExchange large(post(100000, 70000, 7));
    EXPECT_EQ(varnexHandleRequest(large.info()), VX_BROWSER_IO);
    EXPECT_TRUE(large.clean());
    ASSERT_TRUE(s1.waitForRequests(1)); // the part it got, given up
    // The recorded request must be incomplete, so the server cannot have taken the partial body
    // for a whole one.
    EXPECT_FALSE(s1.requests()[0].complete);
}

// A kept-alive connection the application server closes as the next request arrives: the
// write fails (here while waiting for the interim answer), the idle connections are
// discarded and the same server gets the request again on a new connection.
TEST_F(HandleRequest, WriteFailureOnAStaleKeptAliveConnectionRetriesOnTheSameServer)
{
    VxTestBackend s1("s1"), s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    // Only connection 1 is scripted: it answers "one", then closes on the next request before
    // taking the body. A later connection gets the default echo answer, which is how the retry can
    // be told from the first attempt.
    s1.scriptConnection(
            1, {VxTestAnswer::ok("one"), VxTestAnswer::misbehave(VxTestAction::CloseBeforeBody)});
    s1.setDefaultAnswer(kEcho);
    // s1's weight lets it take both requests in a row.
    load(configXml({{"s1", s1.port(), "WaitForContinue=\"true\" LoadBalanceWeight=\"5\""},
                    {"s2", s2.port(), ""}}));

    firstIs("s1");
    VxFakeExchange first(post(10));
    ASSERT_EQ(varnexHandleRequest(first.info()), 0);
    ASSERT_EQ(first.reply().body, "one");

    // The first request moved the rotation on, so s1 has to be named again; otherwise s2 could be
    // chosen and the kept-alive connection would not be used.
    firstIs("s1");
    // Begun after the first request, so the message looked for below can only come from the
    // second.
    LogCapture log(LOG_DEBUG);
    VxFakeExchange second(post(5000));
    EXPECT_EQ(varnexHandleRequest(second.info()), 0);
    EXPECT_TRUE(log.contains("vx_common: varnexExecute: Failed to write with an old stream, "
                             "retrying on same server."));
    EXPECT_TRUE(second.clean());
    EXPECT_EQ(second.reply().status, 200);
    EXPECT_EQ(second.reply().body, vxTestPattern(5000));
    EXPECT_EQ(s1.connectionCount(), 2);
    // Two browser requests make three at the back end: the 10 byte one, the 5000 byte one cut off
    // on connection 1, and the same one again on connection 2.
    ASSERT_EQ(recorded(s1, 3), 3);
    const std::vector<VxTestRequest> got = s1.requests();
    EXPECT_FALSE(got[1].complete); // closed on the old connection before its body
    EXPECT_EQ(got[1].connection, 1);
    EXPECT_EQ(got[2].connection, 2);
    EXPECT_EQ(got[2].body, vxTestPattern(5000));
    EXPECT_EQ(s2.requestCount(), 0);
    EXPECT_FALSE(markedDown("s1"));
}

// The same when the read fails: the stale connection is not the server's fault.
TEST_F(HandleRequest, ReadFailureOnAStaleKeptAliveConnectionRetriesOnTheSameServer)
{
    VxTestBackend s1("s1"), s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    s1.scriptConnection(
            1, {VxTestAnswer::ok("one"), VxTestAnswer::misbehave(VxTestAction::CloseAfterBody)});
    load(configXml({{"s1", s1.port(), "LoadBalanceWeight=\"5\""}, {"s2", s2.port(), ""}}));
    LogCapture log(LOG_DEBUG);
    // The first round leaves connection 1 open. The second reuses it, loses it after the request
    // was sent, and gets "s1" and a newline from a new connection, the default answer beyond the
    // script.
    for (const char *expected : {"one", "s1\n"}) {
        firstIs("s1");
        VxFakeExchange browser(get());
        ASSERT_EQ(varnexHandleRequest(browser.info()), 0);
        EXPECT_EQ(browser.reply().body, expected);
    }
    EXPECT_TRUE(log.contains("vx_common: varnexExecute: Failed to read with an old stream, "
                             "retrying on same server."));
    EXPECT_EQ(s1.connectionCount(), 2);
    // One request answered on connection 1, one read there and dropped, and its repeat on
    // connection 2. The repeat must not spill over to s2 or mark s1 down.
    EXPECT_EQ(s1.requestCount(), 3);
    EXPECT_EQ(s2.requestCount(), 0);
    EXPECT_FALSE(markedDown("s1"));
}

// ---- The request as a whole ----

TEST_F(HandleRequest, ClaimedRequestIsForwardedAndItsAnswerRelayed)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.headers = {{"X-Answer", "yes"}}, .echoBody = true});
    load(configXml({{"s1", s1.port(), ""}}));

    // Far over the post buffer, so the body is streamed to the server and not held for a resend.
    const uint64_t size = 1 << 20; // 1 MB request body, relayed back
    VxFakeExchange browser({.method = "POST",
                            .uri = "/app/form",
                            .queryString = "q=1",
                            .headers = {{"Accept", "text/plain"}},
                            .generatedBodyBytes = size,
                            .remoteAddr = "198.51.100.4"});
    ASSERT_EQ(varnexHandleRequest(browser.info()), 0);
    EXPECT_TRUE(browser.clean());
    EXPECT_EQ(browser.reply().status, 200);
    EXPECT_EQ(browser.reply().header("X-Answer"), "yes");
    EXPECT_EQ(browser.reply().header("X-Backend"), "s1");
    EXPECT_EQ(browser.reply().bodyLength, size);
    EXPECT_EQ(browser.reply().bodyChecksum, vxTestPatternChecksum(size));

    ASSERT_EQ(s1.requestCount(), 1);
    const VxTestRequest got = s1.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/app/form?q=1");
    EXPECT_EQ(got.header("Accept"), "text/plain");
    // The length reaches the server as stated by the browser side, and the byte count and checksum
    // below show that the streamed body agrees with it.
    EXPECT_EQ(got.header("Content-Length"), std::to_string(size));
    EXPECT_EQ(got.header("$VXRA"), "198.51.100.4");
    EXPECT_EQ(got.body.size(), size);
    EXPECT_EQ(vxTestChecksum(VX_TEST_CHECKSUM_INIT, got.body.data(), got.body.size()),
              vxTestPatternChecksum(size));

    // Read to its end, the connection serves the next request.
    VxFakeExchange again(get());
    ASSERT_EQ(varnexHandleRequest(again.info()), 0);
    EXPECT_EQ(again.reply().header("X-Connection"), "2");
    // Still one connection after two requests. Had any of the first answer been left unread, the
    // connection could not have been used again.
    EXPECT_EQ(s1.connectionCount(), 1);
}

// 100 MB through the relay in pieces of the configured chunk size; the fake keeps only the
// length and checksum. (Memory per request: see bench/forward_bench.cpp.)
TEST_F(HandleRequest, HundredMegabyteAnswerIsRelayedInChunkSizePieces)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    const uint64_t size = 100ull << 20;
    s1.setDefaultAnswer({.generatedBodyBytes = size});
    load(configXml({{"s1", s1.port(), ""}}, "ResponseChunkSize=\"64\""));
    VxFakeRequest request = get();
    // Keeps the test from holding 100 MB in memory. The piece sizes are still recorded, and they
    // are what the last two checks need.
    request.keepBody = false;
    VxFakeExchange browser(request);
    ASSERT_EQ(varnexHandleRequest(browser.info()), 0);
    EXPECT_TRUE(browser.clean());
    EXPECT_EQ(browser.reply().bodyLength, size);
    EXPECT_EQ(browser.reply().bodyChecksum, vxTestPatternChecksum(size));
    int largest = 0;
    for (int piece : browser.reply().pieces) {
        largest = std::max(largest, piece);
    }
    // ResponseChunkSize 64 stands for 64 KB, so no write to the browser may exceed 65536 bytes.
    EXPECT_LE(largest, 64 * 1024);
    // 104857600 / 65536 = 1600 pieces at the least. More are allowed, since a piece may be smaller
    // than the limit.
    EXPECT_GE(browser.reply().pieces.size(), size / (64 * 1024));
}

TEST_F(HandleRequest, UnlistedPeerIsRefusedBeforeAnyServerAndAListedProxyKeepsItsAddress)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    load(configXml({{"s1", s1.port(), ""}}, "TrustedProxyEnable=\"true\"",
                   "RemoveSpecialHeaders=\"false\"",
                   "<TrustedProxyGroup><TrustedProxy Name=\"192.0.2.1\"/></TrustedProxyGroup>"));

    // The peer is not the listed proxy, although it sends a private header as a proxy would. The
    // refusal comes before a server is chosen, so no connection is opened and nothing is written
    // to the browser.
    VxFakeExchange direct(
            {.uri = "/app/x", .headers = {{"$VXRA", "203.0.113.5"}}, .remoteAddr = "198.51.100.4"});
    EXPECT_EQ(varnexHandleRequest(direct.info()), VX_NOT_TRUSTED_PROXY);
    EXPECT_TRUE(direct.clean());
    EXPECT_EQ(direct.reply().writeHeadersCalls, 0);
    EXPECT_EQ(s1.connectionCount(), 0);

    VxFakeExchange proxied(
            {.uri = "/app/x", .headers = {{"$VXRA", "203.0.113.5"}}, .remoteAddr = "192.0.2.1"});
    ASSERT_EQ(varnexHandleRequest(proxied.info()), 0);
    ASSERT_EQ(s1.requestCount(), 1);
    // The module states the peer's address in this header itself. A count of 1 shows that it did
    // not add its own beside the value the listed proxy sent.
    EXPECT_EQ(s1.requests()[0].headerCount("$VXRA"), 1);
    EXPECT_EQ(s1.requests()[0].header("$VXRA"), "203.0.113.5");
}

// A TLS-terminating proxy in front states the client's certificate and cipher in "$" headers.
// They pass only with RemoveSpecialHeaders off and every request coming through a listed
// proxy; with the check off any browser could set them, so they go as with the switch on.
// The module's own headers are added in every case, and rmcorrelator is never the browser's.
TEST_F(HandleRequest, PrivateHeadersOfAProxyPassOnlyWhenEveryRequestComesThroughOne)
{
    // All four combinations of the two switches are run with the same request from the same listed
    // peer, so a difference in the forwarded headers can only come from the switches.
    const struct {
        const char *name;
        const char *removeSpecialHeaders;
        const char *trustedProxyEnable;
        bool passed;
    } cases[] = {
            {"kept and trusted", "false", "true", true},
            {"kept but not checked", "false", "false", false},
            {"removed and trusted", "true", "true", false},
            {"removed", "true", "false", false},
    };
    for (const auto &c : cases) {
        // Adds the case's name to any failure below, which would otherwise carry the same line
        // number for all four.
        SCOPED_TRACE(c.name);
        VxTestBackend s1("s1");
        ASSERT_TRUE(s1.start());
        load(configXml(
                {{"s1", s1.port(), ""}},
                std::string("TrustedProxyEnable=\"") + c.trustedProxyEnable + "\"",
                std::string("RemoveSpecialHeaders=\"") + c.removeSpecialHeaders + "\"",
                "<TrustedProxyGroup><TrustedProxy Name=\"192.0.2.1\"/></TrustedProxyGroup>"));
        VxFakeExchange proxied({.uri = "/app/x",
                                .headers = {{"$VXCC", "MIIBcert"},
                                            {"$VXCS", "ECDHE-RSA-AES128-GCM-SHA256"},
                                            {"$WSXX", "other"},
                                            {"$VXRA", "203.0.113.5"},
                                            {"rmcorrelator", "forged"}},
                                .remoteAddr = "192.0.2.1"});
        ASSERT_EQ(varnexHandleRequest(proxied.info()), 0);
        ASSERT_EQ(s1.requestCount(), 1);
        const VxTestRequest q = s1.requests()[0];
        EXPECT_EQ(q.header("$VXCC"), c.passed ? "MIIBcert" : "");
        EXPECT_EQ(q.header("$VXCS"), c.passed ? "ECDHE-RSA-AES128-GCM-SHA256" : "");
        EXPECT_EQ(q.header("$WSXX"), c.passed ? "other" : "");
        EXPECT_EQ(q.headerCount("$VXRA"), 1);
        // When the proxy's value is not passed, the module puts in the address of the direct peer,
        // here the proxy itself. The header is thus sent exactly once either way.
        EXPECT_EQ(q.header("$VXRA"), c.passed ? "203.0.113.5" : "192.0.2.1");
        EXPECT_EQ(q.header("$VXIS"), "false"); // the module's own, as always
        EXPECT_FALSE(q.hasHeader("rmcorrelator"));
        // SetUp and TearDown run once for the whole test, so the loop has to drop the
        // configuration itself. The next round loads one with other switches and the port of a new
        // back end.
        varnexTerminate();
    }
}

// Measured requests carry their correlator and end with one trace line counting the body
// bytes in both directions; a request outside the filters carries "filterOut" and writes none.
TEST_F(HandleRequest, RequestMetricsCorrelatorAndTraceLine)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    s1.setDefaultAnswer({.generatedBodyBytes = 5000});
    load(configXml({{"s1", s1.port(), ""}}, "", "",
                   "<RequestMetrics rmEnabled=\"true\" loggingEnabled=\"true\" "
                   "traceLevel=\"HOPS\"><filters type=\"URI\" enable=\"true\">"
                   "<filterValues value=\"/app/shop*\" enable=\"true\"/></filters>"
                   "</RequestMetrics>"));
    LogCapture log(LOG_ERROR);

    // Falls under the /app/shop* filter, so this request is measured. The body sizes of the two
    // directions differ, so swapped counters would be noticed.
    VxFakeExchange measured(
            {.method = "POST", .uri = "/app/shop/cart", .generatedBodyBytes = 1000});
    ASSERT_EQ(varnexHandleRequest(measured.info()), 0);
    EXPECT_EQ(measured.reply().bodyLength, 5000u);
    ASSERT_EQ(s1.requestCount(), 1);
    const std::string correlator = s1.requests()[0].header("rmcorrelator");
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(correlator.rfind("ver=1,ip=", 0), 0u) << correlator;
    EXPECT_NE(correlator.find(",event=1"), std::string::npos) << correlator;
    // The browser sent no correlator, so the request is the start of its own chain, and parent and
    // current are the same value, the one the server received.
    EXPECT_TRUE(log.contains(" parent:" + correlator + " - current:" + correlator +
                             " type=HTTP detail=/app/shop/cart elapsed="));
    EXPECT_TRUE(log.contains("bytesIn=1000 bytesOut=5000"));

    // The path /app/x is outside the filter. The request must still be forwarded and answered;
    // only its correlator changes and its trace line is left out.
    VxFakeExchange other(get());
    ASSERT_EQ(varnexHandleRequest(other.info()), 0);
    ASSERT_EQ(s1.requestCount(), 2);
    EXPECT_EQ(s1.requests()[1].header("rmcorrelator"), "filterOut");
    EXPECT_FALSE(log.contains("detail=/app/x"));
}

} // namespace
