// Partition tables through the module inside a real apache2: a session's partition follows
// the table the application servers publish, and neither private header of the table ever
// reaches the browser.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

namespace
{

// One group of `servers` (clone IDs c<name>) for "/app/*", fetching tables itself.
VxTestXml dwlmXml(const std::vector<const VxTestBackend *> &servers)
{
    VxTestXml o = vxTestOneCluster(servers, "GetDWLMTable=\"true\"");
    o.clusters[0].primaryServers = false;
    return o;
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
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    publish(s1, "s2", "1");
    publish(s2, "s2", "1");

    VxTestSite site;
    ASSERT_TRUE(site.start(dwlmXml({&s1, &s2})));

    // One browser connection stays in one server process, whose table it sees.
    VxTestHttpClient client(site.apache.port());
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
    EXPECT_TRUE(site.apache.stop());
}

} // namespace
