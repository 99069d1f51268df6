// Partition tables through the module inside a real apache2: a session's partition follows
// the table the application servers publish, and neither private header of the table ever
// reaches the browser.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_util.h"

#ifndef VX_MODULE_PATH
#define VX_MODULE_PATH ""
#endif

namespace
{

// One group "cluster" of `servers` (clone IDs c<name>) for "/app/*", fetching tables itself.
std::string dwlmXml(const std::string &logPath, const std::vector<const VxTestBackend *> &servers)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Config>\n";
    x += "  <Log LogLevel=\"Warn\" Name=\"" + logPath + "\"/>\n";
    x += "  <VirtualHostGroup Name=\"vh\">\n    <VirtualHost Name=\"*:*\"/>\n"
         "  </VirtualHostGroup>\n";
    x += "  <ServerGroup Name=\"cluster\" RetryInterval=\"60\" GetDWLMTable=\"true\">\n";
    for (const VxTestBackend *s : servers) {
        x += "    <Server Name=\"" + s->name() + "\" CloneID=\"c" + s->name() +
             "\" LoadBalanceWeight=\"1\" ConnectTimeout=\"5\" ServerIOTimeout=\"60\">\n"
             "      <Transport Hostname=\"127.0.0.1\" Port=\"" +
             std::to_string(s->port()) + "\" Protocol=\"http\"/>\n    </Server>\n";
    }
    x += "  </ServerGroup>\n";
    x += "  <UriGroup Name=\"uris\">\n    <Uri Name=\"/app/*\"/>\n  </UriGroup>\n";
    x += "  <Route ServerGroup=\"cluster\" UriGroup=\"uris\" VirtualHostGroup=\"vh\"/>\n";
    x += "</Config>\n";
    return x;
}

// Answers "/_VX/PT" with the table (P1 owned by c<owner>, version `version`), and every
// other request with its name, the table headers included, as a server with a newer table
// would.
void publish(VxTestBackend &backend, const std::string &owner, const std::string &version)
{
    backend.setHandler([owner, version](const VxTestRequest &r) {
        VxTestAnswer answer = VxTestAnswer::ok(r.backend + "\n");
        if (r.target == "/_VX/PT" || r.header("_VX_HAPRT_WLMVERSION") != version) {
            answer.headers = {{"$VXPT", "P1:c" + owner}, {"_VX_HAPRT_WLMVERSION", version}};
        }
        return answer;
    });
}

TEST(ModuleDwlm, PartitionFollowsThePublishedTableAndTheHeadersStayPrivate)
{
    if (!VxTestApache::installed()) {
        GTEST_SKIP() << VX_TEST_APACHE_BINARY << " is not installed";
    }
    if (VX_MODULE_PATH[0] == '\0' || access(VX_MODULE_PATH, R_OK) != 0) {
        GTEST_SKIP() << "the module is not built";
    }
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    publish(s1, "s2", "1");
    publish(s2, "s2", "1");

    VxTestApache apache;
    apache.addLoadModule("vxa_ap20_module", VX_MODULE_PATH);
    apache.addConfig("VarnexPluginConfig \"" + apache.path("plugin-cfg.xml") + "\"\n");
    ASSERT_TRUE(apache.writeFile("plugin-cfg.xml",
                                 dwlmXml(apache.path("logs/plugin.log"), {&s1, &s2})));
    ASSERT_TRUE(apache.start());

    // One browser connection stays in one server process, whose table it sees.
    VxTestHttpClient client(apache.port());
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r =
                client.send({.target = "/app/x", .headers = {{"Cookie", "JSESSIONID=0000abc:P1"}}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "s2\n") << "request " << i;
        EXPECT_FALSE(r.hasHeader("$VXPT")) << "request " << i;
        EXPECT_FALSE(r.hasHeader("_VX_HAPRT_WLMVERSION")) << "request " << i;
    }
    // The partition moves to s1: the next answer carries the new table, and the request
    // after it follows.
    publish(s1, "s1", "2");
    publish(s2, "s1", "2");
    VxTestHttpResponse moved =
            client.send({.target = "/app/y", .headers = {{"Cookie", "JSESSIONID=0000abc:P1"}}});
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.body, "s2\n");
    EXPECT_FALSE(moved.hasHeader("$VXPT"));
    EXPECT_FALSE(moved.hasHeader("_VX_HAPRT_WLMVERSION"));
    VxTestHttpResponse after =
            client.send({.target = "/app/z", .headers = {{"Cookie", "JSESSIONID=0000abc:P1"}}});
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.body, "s1\n");
    ASSERT_GE(s1.requestCount(), 1);
    EXPECT_EQ(s1.requests().back().header("_VX_HAPRT_WLMVERSION"), "2");
    EXPECT_TRUE(apache.stop());
}

} // namespace
