// The ESI processor in the core: the handler the configuration lifecycle installs after each
// load, and requests through it with the fake web server and a loopback application server.
#include <string>

#include <gtest/gtest.h>

#include "esi.h"
#include "esiResponse.h"
#include "vx_common.h"
#include "vx_core_test_fixture.h"
#include "vx_esi.h"
#include "vx_log_capture.h"
#include "vx_request.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"

namespace
{

std::string configText(const std::string &properties)
{
    return "<Config RefreshInterval=\"60\">" + properties +
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
           "<ServerGroup Name=\"g\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
           "Port=\"9080\" Protocol=\"http\"/></Server></ServerGroup>"
           "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/></Config>";
}

class EsiLifecycle : public testing::Test
{
  protected:
    void SetUp() override
    {
        varnexSetConfigForTest(nullptr);
        varnexTerminate();
    }
    void TearDown() override
    {
        varnexTerminate();
        requestHandler = varnexRequestHandler;
    }
};

TEST_F(EsiLifecycle, EveryLoadSetsTheHandler)
{
    LogCapture log(LOG_DEBUG);
    // ESI is on when nothing says otherwise.
    TempConfigFile file(configText(""));
    VxStartInfo start{file.path().c_str(), "test web server"};
    requestHandler = varnexRequestHandler;
    ASSERT_EQ(varnexInit(&start), 0);
    EXPECT_EQ(requestHandler.load(), &esiRequestHandler);
    EXPECT_TRUE(log.contains("vx_esi: esiInitialize: ESI processor enabled"));

    ASSERT_TRUE(file.write(configText("<Property Name=\"esiEnable\" Value=\"false\"/>")));
    ASSERT_EQ(varnexUpdateConfig(), 0);
    EXPECT_EQ(requestHandler.load(), &varnexRequestHandler);
    EXPECT_TRUE(log.contains("vx_esi: esiInitialize: ESI processor disabled"));

    ASSERT_TRUE(file.write(configText("<Property Name=\"esiEnable\" Value=\"true\"/>"
                                      "<Property Name=\"esiMaxCacheSize\" Value=\"8\"/>")));
    ASSERT_EQ(varnexUpdateConfig(), 0);
    EXPECT_EQ(requestHandler.load(), &esiRequestHandler);

    // A file that fails to load changes nothing.
    ASSERT_TRUE(file.write("<Config><Route ServerGroup=\"nope\"/></Config>"));
    EXPECT_NE(varnexUpdateConfig(), 0);
    EXPECT_EQ(requestHandler.load(), &esiRequestHandler);
}

// Requests through the handler esiInitialize gives, against a real back end.
class EsiCoreRequest : public testing::Test
{
  protected:
    void SetUp() override
    {
        backend.setHandler([](const VxTestRequest &r) {
            VxTestAnswer a;
            if (r.target == "/app/page") {
                a.body = "A<esi:include src=\"/app/f\"/>B";
                a.headers = {{"Surrogate-Control", "content=\"ESI/1.0\""}};
            } else if (r.target == "/app/chunked") {
                a.body = "[<esi:include src=\"/app/f\"/>|<esi:include src=\"/app/f\"/>]";
                a.headers = {{"Surrogate-Control", "content=\"ESI/1.0\""}};
                a.chunked = true;
                a.chunkSize = 5;
            } else if (r.target == "/app/f") {
                a.body = "x";
            } else {
                a.body = "plain " + r.target;
            }
            return a;
        });
        ASSERT_TRUE(backend.start());
        rig.addServer("s1", backend.port());
        rig.finish();
        LogCapture quiet(LOG_ERROR);
        handler = esiInitialize(rig.config(), LOG_ERROR);
        ASSERT_EQ(handler, &esiRequestHandler);
    }
    void TearDown() override
    {
        esiResponseCacheInvalidate();
    }
    VxTestBackend backend{"s1"};
    VxCoreRig rig;
    VxRequestHandler handler = nullptr;
};

TEST_F(EsiCoreRequest, PagesAssembleAndOthersAreRelayed)
{
    struct Case {
        const char *uri;
        const char *body;
        const char *length; // "" when none
    } cases[] = {
            {"/app/page", "AxB", "3"},
            {"/app/chunked", "[x|x]", "5"},
            {"/app/plain", "plain /app/plain", "16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        VxFakeExchange browser({.uri = c.uri});
        {
            VxCoreRequest request(rig, browser);
            ASSERT_EQ(request.createClient(), 0);
            EXPECT_EQ(handler(request.request()), 0);
        }
        EXPECT_EQ(browser.reply().status, 200);
        EXPECT_EQ(browser.reply().body, c.body);
        EXPECT_FALSE(browser.reply().hasHeader("Surrogate-Control"));
        if (*c.length != '\0' && !browser.reply().hasHeader("Transfer-Encoding")) {
            EXPECT_EQ(browser.reply().header("Content-Length"), c.length);
        }
    }
    // What the application server got asked: our capability on every request.
    for (const VxTestRequest &r : backend.requests()) {
        bool capability = false;
        for (const auto &[name, value] : r.headers) {
            capability = capability ||
                         (name == "Surrogate-Capability" && value == "VX-ESI=\"ESI/1.0+\"");
        }
        EXPECT_TRUE(capability) << r.target;
    }
}

// An assembled page is in memory when writing starts: its pieces wait in the web server's
// buffer and go out with one flush. A page relayed as the application server sends it keeps
// flushing every piece, so that it streams.
TEST_F(EsiCoreRequest, AnAssembledPageIsFlushedOnceARelayedOneEveryPiece)
{
    struct Case {
        const char *uri;
        const char *body;
        int pieces; // 0: relayed, as many as the relay writes
    } cases[] = {
            {"/app/page", "AxB", 3},
            {"/app/chunked", "[x|x]", 5},
            {"/app/plain", "plain /app/plain", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        VxFakeExchange browser({.uri = c.uri});
        {
            VxCoreRequest request(rig, browser);
            ASSERT_EQ(request.createClient(), 0);
            EXPECT_EQ(handler(request.request()), 0);
            EXPECT_EQ(requestGetHoldBody(request.request()), 0); // holding ends with the page
        }
        const VxFakeReply &r = browser.reply();
        EXPECT_EQ(r.body, c.body);
        EXPECT_FALSE(r.unflushed);
        EXPECT_TRUE(browser.clean());
        if (c.pieces > 0) {
            EXPECT_EQ(r.pieces.size(), static_cast<size_t>(c.pieces));
            EXPECT_EQ(r.heldPieces, c.pieces);
            EXPECT_EQ(r.flushes, 1);
        } else {
            EXPECT_FALSE(r.pieces.empty());
            EXPECT_EQ(r.heldPieces, 0);
            EXPECT_EQ(r.flushes, static_cast<int>(r.pieces.size()));
        }
    }
}

// A browser that leaves while the page's pieces are held still ends the page with 7, and
// nothing is written after it failed.
TEST_F(EsiCoreRequest, ABrowserThatLeavesDuringAHeldPageEndsIt)
{
    VxFakeExchange browser({.uri = "/app/chunked", .writeFailAt = 2});
    {
        VxCoreRequest request(rig, browser);
        ASSERT_EQ(request.createClient(), 0);
        LogCapture quiet(LOG_ERROR);
        EXPECT_EQ(handler(request.request()), 7);
        EXPECT_EQ(requestGetHoldBody(request.request()), 0);
    }
    const VxFakeReply &r = browser.reply();
    EXPECT_EQ(r.body, "[x");
    EXPECT_TRUE(r.writeFailed);
    EXPECT_EQ(r.writesAfterFailure, 0);
    EXPECT_EQ(r.flushes, 1); // the end of the page still flushes what was held
}

} // namespace
