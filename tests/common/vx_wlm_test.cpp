// The workload-management library interface: loading and binding, the request's record, how
// the library's answers are read, and the forwarding loop over the servers it returns, driven
// through the core's request path with loopback back ends.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_fake_server.h"
#include "vx_log_capture.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"
#include "vx_transport.h"
#include "vx_wlm.h"

namespace
{

// The test library's own counters, through the handle the plug-in also gets.
struct SteerLibrary {
    // The handle is never closed, so the function pointers below and the library's counters stay
    // valid for the whole process.
    void *handle = nullptr;
    int (*initCount)() = nullptr;
    int (*callCount)() = nullptr;
    int (*helloCount)() = nullptr;
    int (*violations)() = nullptr;
    void (*lastConfigFile)(char *, int) = nullptr;

    // Loading the same path again returns the instance that is already in memory, so the counts
    // include calls made by the plug-in. The check is a non-fatal one because a fatal GoogleTest
    // assertion returns from its function and cannot be used in a constructor.
    explicit SteerLibrary(const char *path = VX_WLM_STEER_LIB)
    {
        handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        initCount = reinterpret_cast<int (*)()>(dlsym(handle, "vplTestInitCount"));
        callCount = reinterpret_cast<int (*)()>(dlsym(handle, "vplTestCallCount"));
        helloCount = reinterpret_cast<int (*)()>(dlsym(handle, "vplTestHelloCount"));
        violations = reinterpret_cast<int (*)()>(dlsym(handle, "vplTestViolations"));
        lastConfigFile =
                reinterpret_cast<void (*)(char *, int)>(dlsym(handle, "vplTestLastConfigFile"));
    }
    // The buffer size is passed along so that the library can limit what it copies.
    std::string configFile() const
    {
        char buffer[512];
        lastConfigFile(buffer, sizeof buffer);
        return buffer;
    }
};

// Listening on port 0 lets the system pick a free port. Closing the socket again leaves nothing
// listening there, so a connection attempt is refused at once instead of timing out.
uint16_t closedPort()
{
    uint16_t port = 0;
    int fd = vxTestListen(0, &port);
    close(fd);
    return port;
}

std::string at(uint16_t port, int protocol = 1)
{
    return "127.0.0.1:" + std::to_string(port) + ":" + std::to_string(protocol);
}

// A request with its own RequestInfo and pool and an outgoing request carrying `headers`, as
// the forwarding path has it when it asks the library.
class MiniRequest
{
  public:
    // The order matters: the request is initialised before anything is stored in it, and the info
    // has to exist first because the client is created from its pool. The address and scheme are
    // stored as bare pointers, so the caller's strings must outlive the object; the literals used
    // here do.
    explicit MiniRequest(const VxTestHeaders &headers, const char *remoteAddr = "192.0.2.9",
                         const char *scheme = "HTTPS")
    {
        info_ = requestInfoCreate();
        info_->uri = "/app/page";
        info_->hostname = "shop.example";
        info_->port = 8443;
        info_->extRequestInfo.remoteAddr = remoteAddr;
        info_->extRequestInfo.scheme = scheme;
        requestInit(&request_);
        requestSetRequestInfo(&request_, info_);
        HtClient *client = htclientCreate(info_->pool, 64);
        for (const auto &[name, value] : headers) {
            htrequestSetHeader(htclientGetRequest(client), name.c_str(), value.c_str());
        }
        requestSetClient(&request_, client);
    }
    // The client was created from the pool inside the info, so it has no separate release here.
    ~MiniRequest()
    {
        requestInfoDestroy(info_);
    }
    // A copy would hold the same info pointer, and the second destructor would destroy it again.
    MiniRequest(const MiniRequest &) = delete;
    MiniRequest &operator=(const MiniRequest &) = delete;
    Request *request()
    {
        return &request_;
    }
    // The record is there to read once wlmExecute has run on this request; the tests look at it
    // only after that.
    WlmHttpInfo *wlm()
    {
        return requestGetWLMInfo(&request_);
    }

  private:
    RequestInfo *info_ = nullptr;
    Request request_{};
};

// Counts messages that contain the text, not occurrences: a message holding it twice still adds
// one.
int countLines(const LogCapture &log, const std::string &text)
{
    int n = 0;
    for (const std::string &m : log.messages()) {
        n += m.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// ---- Loading and binding ----

TEST(WlmLoad, LoadsInitialisesWithTheConfigFileAndSaysHelloAtDebug)
{
    SteerLibrary lib;
    LogCapture log(LOG_DEBUG);
    // Other tests in the same process load this library too, so the checks compare with these
    // starting values instead of fixed numbers.
    int inits = lib.initCount();
    int hellos = lib.helloCount();
    ASSERT_EQ(wlmInit(VX_WLM_STEER_LIB, "/etc/plugin/plugin-cfg.xml"), 0);
    EXPECT_EQ(wlmIsLoaded(), 1);
    EXPECT_EQ(lib.initCount(), inits + 1);
    EXPECT_EQ(lib.configFile(), "/etc/plugin/plugin-cfg.xml");
    EXPECT_EQ(lib.helloCount(), hellos + 1);
    EXPECT_TRUE(log.contains("DEBUG: vx_wlm: wlmInit: In wlmInit"));
    EXPECT_TRUE(log.contains("DEBUG: vx_wlm: loadWLMLibrary: HelloWorld returns 42"));
    // The library's own line, written through the function it was handed.
    EXPECT_TRUE(log.contains("TRACE: steer: init /etc/plugin/plugin-cfg.xml"));
}

TEST(WlmLoad, HelloWorldIsNotCalledBelowDebug)
{
    SteerLibrary lib;
    LogCapture log(LOG_DETAIL);
    // The level is one step short of what the greeting needs, so the load must succeed while this
    // count stays the same.
    int hellos = lib.helloCount();
    ASSERT_EQ(wlmInit(VX_WLM_STEER_LIB, "/x/plugin-cfg.xml"), 0);
    EXPECT_EQ(lib.helloCount(), hellos);
    EXPECT_FALSE(log.contains("HelloWorld returns"));
}

// Refusals leave the library bound before them serving requests.
struct Refusal {
    // One library that must be refused, the log level to capture at, and the pieces of text the
    // refusal has to leave in the log.
    const char *library;
    uint32_t level;
    std::vector<std::string> lines;
};

TEST(WlmLoad, RefusedLibrariesLeaveThePreviousOneBound)
{
    SteerLibrary lib;
    // The table keeps only a pointer to this text, so it needs a named string that lives as long
    // as the table.
    const std::string missing = "/nonexistent/dir/libnowlm.so";
    const Refusal cases[] = {
            // lacking vplHelloWorld, also where it would never be called
            {VX_WLM_NOHELLO_LIB,
             LOG_ERROR,
             {"ERROR: vx_wlm: loadWLMLibrary: Failed to resolve the wlm library functions",
              "ERROR: vx_wlm: wlmInit: Failed to load the wlm library"}},
            // cannot be opened: the system's reason in the line
            {missing.c_str(),
             LOG_ERROR,
             {"ERROR: vx_wlm: loadWLMLibrary: Failed to load wlm library " + missing +
                      ": cannot open shared object file",
              "ERROR: vx_wlm: wlmInit: Failed to load the wlm library"}},
            // a relative path depends on the working directory
            {"lib/libwlm.so",
             LOG_WARN,
             {"ERROR: vx_wlm: loadWLMLibrary: Refusing the wlm library lib/libwlm.so: give an "
              "absolute path"}},
            // a bare name is searched, with a warning
            {"libvx_no_such_wlm.so",
             LOG_WARN,
             {"WARNING: vx_wlm: loadWLMLibrary: The wlm library libvx_no_such_wlm.so is not an "
              "absolute path",
              "ERROR: vx_wlm: loadWLMLibrary: Failed to load wlm library libvx_no_such_wlm.so"}},
            {"",
             LOG_ERROR,
             {"ERROR: vx_wlm: loadWLMLibrary: Failed to load wlm library: no library name"}},
    };
    for (const Refusal &c : cases) {
        // Binding the good library again gives each row the same starting point. The capture
        // starts afterwards, so its lines come from the refusal alone.
        ASSERT_EQ(wlmInit(VX_WLM_STEER_LIB, "/x/plugin-cfg.xml"), 0);
        LogCapture log(c.level);
        // A library that cannot be loaded gives 5 from wlmInit, while loadWLMLibrary reports the
        // same refusal as 0. Both are called, so neither may disturb the bound library.
        EXPECT_EQ(wlmInit(c.library, "/x/plugin-cfg.xml"), 5) << c.library;
        EXPECT_EQ(loadWLMLibrary(c.library), 0) << c.library;
        for (const std::string &line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << c.library << ": " << line;
        }
        // The rise by exactly one shows that the request still went through the earlier library; a
        // return of 0 alone would not say which library answered.
        int calls = lib.callCount();
        MiniRequest mini({});
        EXPECT_EQ(wlmExecute(mini.request()), 0) << c.library;
        EXPECT_EQ(lib.callCount(), calls + 1) << c.library;
    }
}

TEST(WlmLoad, FailedInitialisationReportsFourAndKeepsThePreviousLibrary)
{
    SteerLibrary steer;
    SteerLibrary steer2(VX_WLM_STEER2_LIB);
    ASSERT_EQ(wlmInit(VX_WLM_STEER_LIB, "/x/plugin-cfg.xml"), 0);
    LogCapture log(LOG_ERROR);
    // This file name makes the second library's initialisation fail, with the 3 seen in the log.
    // wlmInit turns that into 4, which lets a caller tell it from the 5 of a failed load.
    EXPECT_EQ(wlmInit(VX_WLM_STEER2_LIB, "/x/initfail.xml"), 4);
    EXPECT_TRUE(
            log.contains("ERROR: vx_wlm: wlmInit: Failed to initialize the wlm library rc = 3"));
    // Both counts are taken after the failed attempt, so only the wlmExecute calls below can
    // change them.
    int calls = steer.callCount();
    int calls2 = steer2.callCount();
    MiniRequest mini({});
    EXPECT_EQ(wlmExecute(mini.request()), 0);
    EXPECT_EQ(steer.callCount(), calls + 1);
    EXPECT_EQ(steer2.callCount(), calls2);
    // A successful load of the other library replaces it.
    ASSERT_EQ(wlmInit(VX_WLM_STEER2_LIB, "/x/plugin-cfg.xml"), 0);
    EXPECT_EQ(wlmExecute(mini.request()), 0);
    EXPECT_EQ(steer2.callCount(), calls2 + 1);
    EXPECT_EQ(steer.callCount(), calls + 1);
}

// ---- The request's record and the library's answers ----

TEST(WlmRecord, CarriesTheRequestFactsAndACopyOfTheHeaders)
{
    ASSERT_EQ(wlmInit(VX_WLM_STEER_LIB, "/x/plugin-cfg.xml"), 0);
    // The scribble mode makes the library write into the headers it is given, which is what shows
    // whether it works on a copy.
    MiniRequest mini({{"Host", "shop.example"}, {"Cookie", "a=1"}, {"X-Wlm-Mode", "scribble"}});
    ASSERT_EQ(wlmExecute(mini.request()), 0);
    WlmHttpInfo *info = mini.wlm();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->uri, "/app/page");
    EXPECT_STREQ(info->hostname, "shop.example");
    EXPECT_EQ(info->port, 8443);
    EXPECT_STREQ(info->remoteAddr, "192.0.2.9");
    EXPECT_EQ(info->scheme, WLM_SCHEME_HTTPS);
    // The path is handed over when the library is initialised; the record of a single request
    // leaves it null.
    EXPECT_EQ(info->configFile, nullptr);
    EXPECT_EQ(info->log, &wlmLog);
    // The three are Host, Cookie and X-Wlm-Mode, so the header that steers the test library is
    // passed on like the others.
    EXPECT_EQ(info->numHeaders, 3);
    // The library overwrote its copy; the request that is sent is untouched.
    HtRequest *outgoing = htclientGetRequest(requestGetClient(mini.request()));
    EXPECT_STREQ(htrequestGetHeader(outgoing, "Cookie"), "a=1");
    EXPECT_EQ(htrequestGetHeader(outgoing, "X-Scribbled"), nullptr);
    EXPECT_EQ(htrequestGetNumHeaders(outgoing), 3);

    // The scheme is given in lower case here and in upper case above, and a request without
    // headers must give a count of 0.
    MiniRequest plain({}, "192.0.2.10", "http");
    ASSERT_EQ(wlmExecute(plain.request()), 0);
    EXPECT_EQ(plain.wlm()->scheme, WLM_SCHEME_HTTP);
    EXPECT_EQ(plain.wlm()->numHeaders, 0);
}

struct Answer {
    // One answer of the library and how it must be read. The host list is compared only when the
    // result is 0, since a refused answer leaves no list to use.
    const char *name;
    VxTestHeaders headers;
    int result;
    std::vector<std::string> hosts; // host:port of the records kept, in order
    const char *line;               // expected in the log (empty: none)
    const char *absent;             // not expected in the log
};

TEST(WlmRecord, TheLibrarysAnswersAreReadSafely)
{
    ASSERT_EQ(wlmInit(VX_WLM_STEER_LIB, "/x/plugin-cfg.xml"), 0);
    // Builds "h1:1001,h2:1002" and so on up to "h12:1012", two more than the ten records that are
    // used.
    std::string twelve;
    for (int i = 1; i <= 12; ++i) {
        twelve += (i > 1 ? "," : "") + std::string("h") + std::to_string(i) + ":" +
                  std::to_string(1000 + i);
    }
    std::vector<std::string> firstTen;
    for (int i = 1; i <= 10; ++i) {
        firstTen.push_back("h" + std::to_string(i) + ":" + std::to_string(1000 + i));
    }
    // X-Wlm-Count replaces the number the library reports without changing the records it fills,
    // so a row can claim more or fewer than exist. Ports from 1 to 65535 are kept: in the row of
    // unusable records 0, 65536 and -5 are dropped and only f:65535 remains.
    const Answer cases[] = {
            {"list",
             {{"X-Wlm-Servers", "a:1,b:2:2"}},
             0,
             {"a:1", "b:2"},
             "Got the server list",
             "Error obtaining"},
            {"empty list", {}, 0, {}, "Got the server list", "Error obtaining"},
            {"decline",
             {{"X-Wlm-Mode", "decline"}},
             1,
             {},
             "Declining the request",
             "Error obtaining"},
            {"error",
             {{"X-Wlm-Mode", "error"}},
             5,
             {},
             "Error obtaining servers from WLM library",
             "Declining"},
            {"negative count",
             {{"X-Wlm-Servers", "a:1"}, {"X-Wlm-Count", "-1"}},
             5,
             {},
             "returned a negative server count -1",
             "Declining"},
            {"more than ten",
             {{"X-Wlm-Servers", twelve}},
             0,
             firstTen,
             "returned 12 servers; only the first 10 are used",
             "Error obtaining"},
            {"count beyond the array",
             {{"X-Wlm-Servers", "a:1"}, {"X-Wlm-Count", "2147483647"}},
             0,
             {"a:1"},
             "only the first 10 are used",
             "Error obtaining"},
            {"unusable records skipped",
             {{"X-Wlm-Servers", "-:80,_:80,c:0,d:65536,e:-5,f:65535"}},
             0,
             {"f:65535"},
             "Skipping server record 0",
             "Error obtaining"},
            // counted but never filled: the cleared records have no host
            {"counted, not filled",
             {{"X-Wlm-Servers", "a:1"}, {"X-Wlm-Count", "3"}},
             0,
             {"a:1"},
             "Skipping server record 2",
             "Error obtaining"},
    };
    for (const Answer &c : cases) {
        // A capture for each row keeps the text of an earlier row from satisfying the check or
        // breaking the one for absent text.
        LogCapture log(LOG_DEBUG);
        MiniRequest mini(c.headers);
        EXPECT_EQ(wlmExecute(mini.request()), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_TRUE(log.contains("ERROR: vx_common: wlmExecute: Failed to get the server list"))
                    << c.name;
        } else {
            std::vector<std::string> kept;
            // After the call numServers is the number of records kept, not the number the library
            // claimed. With a claimed 2147483647 and one filled record this loop runs once.
            for (int i = 0; i < mini.wlm()->numServers; ++i) {
                const WlmServer &s = mini.wlm()->servers[i];
                kept.push_back(std::string(s.host) + ":" + std::to_string(s.port));
            }
            EXPECT_EQ(kept, c.hosts) << c.name;
        }
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_FALSE(log.contains(c.absent)) << c.name;
    }
}

TEST(WlmRecord, NoLibraryBoundIsAnError)
{
    // A request record without any library: wlmGetServerList cannot call through none.
    WlmHttpInfo info{};
    // A library bound by an earlier test in the same process stays bound, so this part runs only
    // when none has been loaded yet.
    if (wlmIsLoaded() == 0) {
        LogCapture log(LOG_ERROR);
        EXPECT_EQ(wlmGetServerList(&info), 5);
        EXPECT_TRUE(log.contains("Error obtaining servers from WLM library"));
    }
    ASSERT_EQ(wlmInit(VX_WLM_STEER_LIB, "/x/plugin-cfg.xml"), 0);
    // A null record gives the same 5 even with a library bound, so the record itself is checked as
    // well.
    EXPECT_EQ(wlmGetServerList(nullptr), 5);
}

// ---- The log function handed to the library ----

void callLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted here and then passed as an argument to "%s". Percent signs in the finished
// text are thus not read as a format a second time, and text beyond 255 characters is cut.
void callLog(int level, const char *format, ...)
{
    // Through the pointer, as the library calls it.
    WlmLogFunction log = wlmLog;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(level, "%s", text);
}

TEST(WlmLog, LevelOneOnlyAtTraceOthersAlwaysAndNoForgedLines)
{
    {
        // Level 1 is dropped unless the plug-in logs at trace level. Level 3 is written even here,
        // and both would carry the TRACE tag.
        LogCapture log(LOG_DEBUG);
        callLog(1, "fine detail %d", 1);
        callLog(3, "always %d", 3);
        EXPECT_FALSE(log.contains("fine detail"));
        EXPECT_TRUE(log.contains("TRACE: always 3"));
    }
    {
        // Even the least talkative setting used here lets level 2 through, so the library's other
        // messages do not depend on the log level.
        LogCapture log(LOG_ERROR);
        callLog(2, "at error level too");
        EXPECT_TRUE(log.contains("TRACE: at error level too"));
    }
    {
        LogCapture log(LOG_TRACE);
        // The text tries to begin a second log line that looks like a real error. The line break
        // inside it must come out as \x0a, which leaves one line.
        callLog(1, "a\n[01/Jan/2000:00:00:00.00000] 1 1 - ERROR: forged\n");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.contains("TRACE: a\\x0a[01/Jan/2000"));
    }
}

TEST(WlmLog, DestroyKeepsTheCacheAndSaysSo)
{
    LogCapture log(LOG_DEBUG);
    EXPECT_EQ(wlmDestroy(), 0);
    EXPECT_TRUE(log.contains("DEBUG: vx_wlm: wlmDestroy: In wlmDestroy"));
}

// ---- The request path with a library named by the configuration ----

std::string configText(const std::string &library, uint16_t groupPort,
                       const std::string &configAttributes = "")
{
    std::string property =
            library.empty() ? "" : "<Property Name=\"WLMLibrary\" Value=\"" + library + "\"/>";
    return "<Config RefreshInterval=\"-1\" " + configAttributes + ">" + property +
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
           "<ServerGroup Name=\"g\"><Server Name=\"grp\"><Transport Hostname=\"127.0.0.1\" "
           "Port=\"" +
           std::to_string(groupPort) +
           "\" Protocol=\"http\"/></Server></ServerGroup>"
           "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/></Config>";
}

class WlmForward : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The plug-in's state belongs to the process, so what an earlier test left is cleared
        // before this one begins.
        varnexSetConfigForTest(nullptr);
        varnexTerminate();
        ASSERT_TRUE(group_.start());
    }
    void TearDown() override
    {
        // This runs before the members are destroyed, so the plug-in has shut down while the
        // callbacks and the back end still exist.
        varnexTerminate();
    }
    // The group's port goes into the file, so its server must already be running, which SetUp
    // ensures. A fatal check in here ends only this helper; the calling test goes on.
    void load(const std::string &library, const std::string &configAttributes = "")
    {
        ASSERT_TRUE(file_.write(configText(library, group_.port(), configAttributes)));
        VxStartInfo start{file_.path().c_str(), "test web server"};
        ASSERT_EQ(varnexInit(&start), 0);
    }
    // Replaces the file (new size and inode) and reloads it.
    void reload(const std::string &library)
    {
        ASSERT_TRUE(file_.replace(configText(library, group_.port()) + "\n<!-- reloaded -->"));
        ASSERT_EQ(varnexUpdateConfig(), 0);
    }
    // The configuration obtained here is held until it is released, so the answer is read before
    // the release and only the flag is returned.
    bool currentHasCustomWLM()
    {
        Config *config = varnexGetConfig();
        bool has = configHasCustomWLM(config) != 0;
        varnexReleaseConfig(config);
        return has;
    }
    static VxFakeRequest get(VxTestHeaders headers)
    {
        return VxFakeRequest{.uri = "/app/x", .headers = std::move(headers)};
    }

    // Members are destroyed in reverse order, so the callbacks outlast the back end and the file.
    VxFakeCallbacksScope callbacks_;
    VxTestBackend group_{"grp"}; // the configuration's own server
    TempConfigFile file_;
};

TEST_F(WlmForward, ServersAreTriedInOrderWithFailover)
{
    SteerLibrary lib;
    VxTestBackend s2("s2"), s3("s3");
    ASSERT_TRUE(s2.start());
    ASSERT_TRUE(s3.start());
    load(VX_WLM_STEER_LIB);
    ASSERT_TRUE(currentHasCustomWLM());
    // Taken after the load, so the difference below counts the calls made for this one request:
    // failing over walks the list already obtained and does not ask the library again.
    int calls = lib.callCount();

    // The first refuses connections: the second answers; the third is never asked.
    VxFakeExchange browser(
            get({{"X-Wlm-Servers", at(closedPort()) + "," + at(s2.port()) + "," + at(s3.port())}}));
    ASSERT_EQ(varnexHandleRequest(browser.info()), 0);
    EXPECT_EQ(browser.reply().status, 200);
    EXPECT_EQ(browser.reply().body, "s2\n");
    EXPECT_EQ(s2.requestCount(), 1);
    EXPECT_EQ(s3.requestCount(), 0);
    EXPECT_EQ(group_.requestCount(), 0);
    EXPECT_EQ(lib.callCount(), calls + 1);
    EXPECT_TRUE(browser.clean());

    // A busy server moves on while servers remain; the last one's 503 is relayed.
    s2.setDefaultAnswer(VxTestAnswer::busy());
    VxFakeExchange busyFirst(get({{"X-Wlm-Servers", at(s2.port()) + "," + at(s3.port())}}));
    ASSERT_EQ(varnexHandleRequest(busyFirst.info()), 0);
    EXPECT_EQ(busyFirst.reply().body, "s3\n");
    // With the order reversed the first server answers, so the busy one behind it does not affect
    // the result.
    VxFakeExchange busyLast(get({{"X-Wlm-Servers", at(s3.port()) + "," + at(s2.port())}}));
    ASSERT_EQ(varnexHandleRequest(busyLast.info()), 0);
    EXPECT_EQ(busyLast.reply().body, "s3\n");
    // With no server left to try, the browser gets the 503 itself. The request does not fall back
    // to the configuration's group.
    VxFakeExchange onlyBusy(get({{"X-Wlm-Servers", at(s2.port())}}));
    ASSERT_EQ(varnexHandleRequest(onlyBusy.info()), 0);
    EXPECT_EQ(onlyBusy.reply().status, 503);
    EXPECT_EQ(group_.requestCount(), 0);
}

// A server the library names has no Server element: the configuration's WLM time-outs bound
// its connect and its answer, so one that accepts and never answers gives way to the next.
TEST_F(WlmForward, ServersOfTheLibraryHaveTheConfiguredTimeouts)
{
    SteerLibrary lib;
    VxTestBackend silent("silent"), s2("s2");
    ASSERT_TRUE(silent.start());
    ASSERT_TRUE(s2.start());
    // The stall of 4000 ms is longer than the answer limit of 1 second set below, so the wait has
    // to end by time-out and not by a late answer.
    silent.setDefaultAnswer({.stallBeforeMs = 4000});
    // The two limits differ, so the log lines below show which one was applied to the connect and
    // which to the response.
    load(VX_WLM_STEER_LIB, "WLMConnectTimeout=\"3\" WLMServerIOTimeout=\"1\"");
    LogCapture log(LOG_TRACE);
    VxFakeExchange browser(get({{"X-Wlm-Servers", at(silent.port()) + "," + at(s2.port())}}));
    ASSERT_EQ(varnexHandleRequest(browser.info()), 0);
    EXPECT_EQ(browser.reply().body, "s2\n");
    // The request did reach the silent server, so it was the missing answer and not a failed
    // connect that led to the next one.
    EXPECT_EQ(silent.requestCount(), 1);
    EXPECT_TRUE(log.contains("vx_common: varnexGetStream: Have a connect timeout of 3"));
    EXPECT_TRUE(log.contains("vx_common: varnexExecute: Wrote the request; reading the response "
                             "(timeout 1)"));
    // A blocking connect would not be bound by the configured limit, so its message must not
    // appear.
    EXPECT_FALSE(log.contains("calling blocking connect"));
}

TEST(WlmTimeouts, DefaultsAndTheConfigurationsValues)
{
    LogCapture log(LOG_WARN);
    // Without a configuration the getters return the defaults, so callers need no null check of
    // their own.
    EXPECT_EQ(configGetWLMConnectTimeout(nullptr), 5);
    EXPECT_EQ(configGetWLMServerIOTimeout(nullptr), 60);
    // Zero is kept as given, while a negative value is replaced by the default with a warning: -1
    // becomes 5 and -9 becomes 60.
    const struct {
        const char *attributes;
        int connect;
        int io;
    } cases[] = {
            {"", 5, 60},
            {"WLMConnectTimeout=\"2\" WLMServerIOTimeout=\"300\"", 2, 300},
            {"WLMConnectTimeout=\"0\" WLMServerIOTimeout=\"0\"", 0, 0}, // no bound
            {"WLMConnectTimeout=\"-1\" WLMServerIOTimeout=\"-9\"", 5, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attributes);
        // Nothing connects in this test, so the port only has to make the text complete.
        ParsedConfig p(configText("", 9080, c.attributes));
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(configGetWLMConnectTimeout(p.config()), c.connect);
        EXPECT_EQ(configGetWLMServerIOTimeout(p.config()), c.io);
    }
    EXPECT_TRUE(log.contains("WARNING: vx_config: setWlmTimeout: WLMConnectTimeout -1 is "
                             "negative; using 5"));
    EXPECT_TRUE(log.contains("WARNING: vx_config: setWlmTimeout: WLMServerIOTimeout -9 is "
                             "negative; using 60"));
}

TEST_F(WlmForward, DeclinedIsOneErrorIsFiveAndNoServerIsAsked)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    load(VX_WLM_STEER_LIB);
    const std::string list = at(s1.port());
    // A null mode or count means that its header is left out of the request.
    struct {
        const char *mode;
        const char *count;
        int result;
    } cases[] = {
            {"decline", nullptr, VX_WLM_DECLINED}, // the adapter answers 404
            {"error", nullptr, 5},
            {nullptr, "-1", 5},
            {nullptr, "0", VX_NO_SERVER}, // a valid, empty list: nothing to try
    };
    for (const auto &c : cases) {
        // The list names a running server in each row, so the count of 0 at the end shows that the
        // library's answer stopped the request and not a lack of servers.
        VxTestHeaders headers{{"X-Wlm-Servers", list}};
        if (c.mode != nullptr) {
            headers.emplace_back("X-Wlm-Mode", c.mode);
        }
        if (c.count != nullptr) {
            headers.emplace_back("X-Wlm-Count", c.count);
        }
        LogCapture log(LOG_DEBUG);
        VxFakeExchange browser(get(headers));
        EXPECT_EQ(varnexHandleRequest(browser.info()), c.result);
        // Nothing has been written to the browser at this point, which leaves the caller free to
        // choose the response from the return code.
        EXPECT_EQ(browser.reply().writeHeadersCalls, 0);
        // An empty list is a successful answer from the library, so the message about a failed
        // call is not expected for it.
        if (c.result != VX_NO_SERVER) {
            EXPECT_TRUE(log.contains("vx_common: varnexHandleRequest: Failed to WLM execute the "
                                     "request"));
        }
    }
    EXPECT_EQ(s1.requestCount(), 0);
    EXPECT_EQ(group_.requestCount(), 0);
}

TEST_F(WlmForward, AnHttpsRecordIsNeverSentInPlainText)
{
    VxTestBackend plain("plain"), other("other");
    ASSERT_TRUE(plain.start());
    ASSERT_TRUE(other.start());
    load(VX_WLM_STEER_LIB);
    LogCapture log(LOG_ERROR);
    // protocol 2 to a port the configuration has no HTTPS transport for, then plain HTTP
    VxFakeExchange browser(
            get({{"X-Wlm-Servers", at(plain.port(), 2) + "," + at(other.port(), 1)}}));
    ASSERT_EQ(varnexHandleRequest(browser.info()), 0);
    EXPECT_EQ(browser.reply().body, "other\n");
    EXPECT_EQ(plain.requestCount(), 0);
    // This is stricter than the request count: not even a connection may be opened to the first
    // server.
    EXPECT_EQ(plain.connectionCount(), 0);
    EXPECT_TRUE(log.contains("No HTTPS transport to 127.0.0.1:" + std::to_string(plain.port())));
    // Cached as http now, the same host and port still get no plain text for protocol 2.
    VxFakeExchange again(get({{"X-Wlm-Servers", at(other.port(), 2)}}));
    // The only record cannot be used, so the result is that of a list with no server left. The
    // request count below stays at 1, from the first exchange.
    EXPECT_EQ(varnexHandleRequest(again.info()), VX_NO_SERVER);
    EXPECT_EQ(other.requestCount(), 1);
}

TEST_F(WlmForward, ALibraryThatCannotBeUsedLeavesTheConfigurationWorking)
{
    // The first library opens but lacks a required function, and the second does not exist. In
    // both cases start-up still succeeds and only the use of the library is switched off.
    for (const std::string &library :
         {std::string(VX_WLM_NOHELLO_LIB), std::string("/nonexistent/libwlm.so")}) {
        LogCapture log(LOG_ERROR);
        load(library);
        EXPECT_FALSE(currentHasCustomWLM()) << library;
        EXPECT_TRUE(log.contains("ERROR: vx_wlm: wlmInit: Failed to load the wlm library"));
        VxFakeExchange browser(get({}));
        ASSERT_EQ(varnexHandleRequest(browser.info()), 0) << library;
        EXPECT_EQ(browser.reply().body, "grp\n");
        // The plug-in is shut down within the loop so that the second library also goes through a
        // complete start.
        varnexTerminate();
    }
}

TEST_F(WlmForward, AReloadThatDropsThePropertyStopsUsingTheLibrary)
{
    SteerLibrary lib;
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    load(VX_WLM_STEER_LIB);
    // Read after the load, so the initialisation at start-up is already included and only later
    // ones show as a difference.
    int inits = lib.initCount();
    EXPECT_EQ(lib.configFile(), file_.path());
    int calls = lib.callCount();
    VxFakeExchange first(get({{"X-Wlm-Servers", at(s1.port())}}));
    ASSERT_EQ(varnexHandleRequest(first.info()), 0);
    EXPECT_EQ(first.reply().body, "s1\n");
    EXPECT_EQ(lib.callCount(), calls + 1);

    reload("");
    EXPECT_FALSE(currentHasCustomWLM());
    // The request still names a server for the library, so the group's answer shows that the
    // header has no effect once the library is dropped.
    VxFakeExchange second(get({{"X-Wlm-Servers", at(s1.port())}}));
    ASSERT_EQ(varnexHandleRequest(second.info()), 0);
    EXPECT_EQ(second.reply().body, "grp\n");
    // Neither count moves: the library stays in memory but is neither asked nor initialised by a
    // reload that does not name it.
    EXPECT_EQ(lib.callCount(), calls + 1);
    EXPECT_EQ(lib.initCount(), inits);

    // Named again: initialised again with the file's path.
    reload(VX_WLM_STEER_LIB);
    EXPECT_TRUE(currentHasCustomWLM());
    EXPECT_EQ(lib.initCount(), inits + 1);
    VxFakeExchange third(get({{"X-Wlm-Servers", at(s1.port())}}));
    ASSERT_EQ(varnexHandleRequest(third.info()), 0);
    EXPECT_EQ(third.reply().body, "s1\n");
}

TEST_F(WlmForward, TheLibrarySeesTheRequestAndLogsThroughThePlugin)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    load(VX_WLM_STEER_LIB);
    LogCapture log(LOG_TRACE);
    // The client address is set apart from the default so that the library's log line can prove
    // which address it was given.
    VxFakeRequest request = get({{"X-Wlm-Servers", at(s1.port())}});
    request.remoteAddr = "198.51.100.4";
    VxFakeExchange browser(request);
    ASSERT_EQ(varnexHandleRequest(browser.info()), 0);
    EXPECT_EQ(countLines(log, "TRACE: steer: 1 servers for /app/x from 198.51.100.4"), 1);
    // The library's header copy carried the browser's headers; the server got them unchanged.
    ASSERT_EQ(s1.requestCount(), 1);
    // The header arrives with its exact value, so passing the request to the library altered
    // nothing in what is forwarded.
    EXPECT_EQ(s1.requests()[0].header("X-Wlm-Servers"), at(s1.port()));
}

// ---- The sample library ----

TEST_F(WlmForward, TheSampleKeepsAClientOnOneServerAndFailsOver)
{
    VxTestBackend a("a"), b("b"), c("c");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    // The sample reads its list from the directory of the configuration file, so the list has to
    // be written there before the load.
    std::string list = file_.dir() + "/wlm-servers.conf";
    {
        FILE *f = fopen(list.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The text mixes a comment, an empty line, an entry with a protocol and one with a
        // trailing comment. Only "bad line", the fifth line, is rejected; it is reported by number
        // and the three good entries are still used.
        fprintf(f,
                "# host port [https]\n127.0.0.1 %d\n\n127.0.0.1 %d http\nbad line\n"
                "127.0.0.1 %d  # third\n",
                a.port(), b.port(), c.port());
        fclose(f);
    }
    // The capture has to start before the load, because the sample reports its server list while
    // it is being initialised.
    LogCapture log(LOG_TRACE);
    load(VX_WLM_SAMPLE_LIB);
    ASSERT_TRUE(currentHasCustomWLM());
    EXPECT_TRUE(log.contains("TRACE: wlm sample: 3 servers from " + list));
    EXPECT_TRUE(log.contains("line 5: expected"));

    // Sends one request as the given client and returns the body, which names the server that
    // answered. Only the client address changes between calls, so a different server can be put
    // down to that address or to a stopped server.
    auto serve = [&](const char *client) {
        VxFakeRequest request = get({});
        request.remoteAddr = client;
        VxFakeExchange browser(request);
        EXPECT_EQ(varnexHandleRequest(browser.info()), 0) << client;
        return browser.reply().body;
    };
    std::vector<std::string> clients = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                        "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"};
    std::vector<std::string> first;
    for (const std::string &client : clients) {
        // The same client asks twice in a row and must get the same server both times.
        first.push_back(serve(client.c_str()));
        EXPECT_EQ(serve(client.c_str()), first.back()) << client; // sticks
    }
    // The clients spread over more than one server.
    EXPECT_NE(std::count(first.begin(), first.end(), first[0]), 8);

    // The server of the first client goes away: it is served by the next one in the list.
    VxTestBackend *servers[] = {&a, &b, &c};
    // The body is mapped back to a position in the list. The remainder below wraps around, so if
    // the third server stops, (2 + 1) % 3 = 0 makes the first one next.
    int index = first[0] == "a\n" ? 0 : first[0] == "b\n" ? 1 : 2;
    servers[index]->stop();
    std::string next = servers[(index + 1) % 3]->name() + "\n";
    EXPECT_EQ(serve(clients[0].c_str()), next);
    unlink(list.c_str());
}

TEST_F(WlmForward, TheSampleDeclinesWhatItCannotPlaceAndFailsWithoutAList)
{
    std::string list = file_.dir() + "/wlm-servers.conf";
    {
        FILE *f = fopen(list.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // A list with only a comment is valid and has no servers: the library initialises and then
        // declines the request. That is a different outcome from a missing list, tested below.
        fputs("# no servers yet\n", f);
        fclose(f);
    }
    load(VX_WLM_SAMPLE_LIB);
    ASSERT_TRUE(currentHasCustomWLM());
    VxFakeExchange browser(get({}));
    EXPECT_EQ(varnexHandleRequest(browser.info()), VX_WLM_DECLINED);
    // The file has to be gone before the reload, as the library reads it again when it is
    // initialised.
    unlink(list.c_str());

    // Without the list file the initialisation fails: the group serves.
    LogCapture log(LOG_ERROR);
    // The reload itself must succeed although the library's initialisation fails; only the use of
    // the library is lost.
    reload(VX_WLM_SAMPLE_LIB);
    EXPECT_FALSE(currentHasCustomWLM());
    EXPECT_TRUE(log.contains("Failed to initialize the wlm library rc = 1"));
    VxFakeExchange after(get({}));
    ASSERT_EQ(varnexHandleRequest(after.info()), 0);
    EXPECT_EQ(after.reply().body, "grp\n");
}

// ---- The transport cache ----

TEST(WlmTransportCache, IsBoundedAndKeysTheProtocol)
{
    // In a child: the cache lives for the process, and this fills it.
    EXPECT_EXIT(
            {
                LogCapture log(LOG_ERROR);
                Transport *http = transportCacheGetTransport("127.0.0.1", 1, 1);
                bool ok = http != nullptr && transportCacheGetTransport("127.0.0.1", 1, 7) == http;
                int made = 1;
                for (int port = 2; port <= 2000 && transportCacheGetTransport("127.0.0.1", port, 1);
                     ++port) {
                    // Counts the transports obtained, with port 1 already included. The loop
                    // normally ends when the full cache returns null; without a limit it would run
                    // on to port 2000 and the check against 1024 would fail.
                    ++made;
                }
                ok = ok && made <= 1024 && log.contains("The transport cache is full");
                // Known end points still work once it is full.
                ok = ok && transportCacheGetTransport("127.0.0.1", 1, 1) == http;
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
}

} // namespace
