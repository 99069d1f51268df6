// The harness itself against the real server: start, serve, stop cleanly under each MPM.
#include <string>

#include <gtest/gtest.h>

#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"

namespace
{

class ApacheHarness : public ::testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        if (!VxTestApache::available()) {
            GTEST_SKIP() << VX_TEST_APACHE_BINARY << " is not installed";
        }
    }
};

TEST_P(ApacheHarness, ServesAStaticFileOverOneKeptAliveConnectionAndStopsCleanly)
{
    VxTestApache apache(GetParam());
    const std::string page = "static page\n" + vxTestPattern(20000);
    ASSERT_TRUE(apache.writeFile("htdocs/page.txt", page));
    ASSERT_TRUE(apache.start());

    VxTestHttpClient client(apache.port());
    for (int i = 0; i < 3; ++i) {
        VxTestHttpResponse r = client.send({.target = "/page.txt"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, page);
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
    }
    EXPECT_EQ(client.connectCount(), 1);

    VxTestHttpResponse missing = client.send({.target = "/absent.txt", .keepAlive = false});
    ASSERT_TRUE(missing.ok) << missing.error;
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.closed);

    EXPECT_TRUE(apache.stop());
    EXPECT_FALSE(apache.running());
    EXPECT_NE(apache.readFile("logs/access.log").find("\"GET /page.txt HTTP/1.1\" 200"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mpm, ApacheHarness, ::testing::Values("event", "worker", "prefork"),
                         [](const auto &param_info) { return std::string(param_info.param); });

TEST(ApacheHarnessTeardown, ReportsAnAlertLineInTheErrorLog)
{
    if (!VxTestApache::available()) {
        GTEST_SKIP() << VX_TEST_APACHE_BINARY << " is not installed";
    }
    VxTestApache apache("event");
    ASSERT_TRUE(apache.start());
    // What a module's [alert] line looks like in Apache 2.4's error log.
    ASSERT_TRUE(apache.writeFile(
            "logs/error.log",
            apache.errorLog() + "[Mon Jan 01 00:00:00.000000 2024] [vxa:alert] [pid 1] test\n",
            /*writable=*/true));
    ::testing::AssertionResult stopped = apache.stop();
    EXPECT_FALSE(stopped);
    EXPECT_NE(std::string(stopped.message()).find("[vxa:alert]"), std::string::npos)
            << stopped.message();
}

TEST(ApacheHarnessProxy, ABackEndRecordsWhatTheServerForwards)
{
    if (!VxTestApache::available()) {
        GTEST_SKIP() << VX_TEST_APACHE_BINARY << " is not installed";
    }
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestApache apache("event");
    apache.loadModule("proxy");
    apache.loadModule("proxy_http");
    apache.addConfig("ProxyPass /app/ http://127.0.0.1:" + std::to_string(s1.port()) + "/\n");
    ASSERT_TRUE(apache.start());

    s1.expectRequests(1);
    VxTestHttpClient client(apache.port());
    VxTestHttpResponse r = client.send(
            {.method = "POST", .target = "/app/form", .headers = {{"X-Test", "1"}}, .body = "a=b"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Backend"), "s1");
    EXPECT_EQ(r.body, "s1\n");
    ASSERT_TRUE(s1.checkRequests());
    VxTestRequest seen = s1.requests().at(0);
    EXPECT_EQ(seen.requestLine, "POST /form HTTP/1.1");
    EXPECT_EQ(seen.header("X-Test"), "1");
    EXPECT_EQ(seen.body, "a=b");
    EXPECT_TRUE(apache.stop());
}

} // namespace
