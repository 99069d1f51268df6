// The module inside a real apache2, for the integration tests: the harness of vx_test_apache.h
// with the module loaded, its plugin-cfg.xml in the temp dir, its log beside Apache's, and a
// stop that also fails on the module's own errors.
//
//     VxTestBackend s1("s1"), s2("s2");
//     ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
//     VxTestSite site;                                  // or VxTestSite site("prefork")
//     ASSERT_TRUE(site.start(vxTestOneCluster({&s1}))); // writes plugin-cfg.xml, starts
//     ... VxTestHttpClient client(site.apache.port()); ...
//     ASSERT_TRUE(site.rewriteConfig(other));           // read again at the next check
//     EXPECT_TRUE(site.stopClean());                    // Apache's checks, the plug-in log's
//
// The configuration is one record (VxTestXml): clusters of servers, each cluster routed for its
// URI patterns in the one virtual host group "default_host" ("*:*"). VX_PLUGIN_LOG_LEVEL
// (Debug, Trace...) raises the plug-in log's level of every site while investigating.
//
// Nothing here skips a test: a missing apache2, module or tool is a failure that says so.
#ifndef VX_TEST_SITE_H
#define VX_TEST_SITE_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_apache.h"

class VxTestBackend;

// The module's file: its build names it in VX_MODULE_PATH for the test programs that load
// it, not for this library, so it is VxTestSite's default argument, read where a site is made.
#ifdef VX_MODULE_PATH
#define VX_TEST_MODULE_PATH VX_MODULE_PATH
#else
#define VX_TEST_MODULE_PATH ""
#endif

// Name and value of a Property element.
using VxTestProperties = std::vector<std::pair<std::string, std::string>>;

// One Server of a cluster, with its one Transport. CloneID is "c" + name.
struct VxTestXmlServer {
    std::string name;
    uint16_t port = 0;
    std::string protocol = "http";
    std::string hostname = "127.0.0.1";
    int ioTimeout = 60;               // ServerIOTimeout, seconds
    std::string attributes = "";      // more Server attributes: "MaxConnections=\"1\""
    VxTestProperties properties = {}; // Property elements of the Transport
};

// One ServerGroup with the UriGroup "<name>_uris" and the Route between them.
struct VxTestXmlCluster {
    std::string name = "cluster1";
    std::vector<VxTestXmlServer> servers = {};
    std::string uris = "/app/*"; // blank-separated URI patterns
    int retryInterval = 60;
    std::string attributes = ""; // more ServerGroup attributes: "PostSizeLimit=\"1\""
    bool primaryServers = true;  // a PrimaryServers list naming every server
};

// A whole plugin-cfg.xml.
struct VxTestXml {
    std::string configAttributes = "RefreshInterval=\"60\"";
    std::string logLevel = "Warn";
    VxTestProperties properties = {}; // Config-level Property elements, before the groups
    std::vector<VxTestXmlCluster> clusters = {};
};

// The text of `xml`, the plug-in log at `logPath`.
std::string vxTestPluginXml(const VxTestXml &xml, std::string_view logPath);
// A back end as a server of a cluster.
VxTestXmlServer vxTestXmlServer(const VxTestBackend &backend);
// One cluster of `servers` for "/app/*".
VxTestXml vxTestOneCluster(const std::vector<const VxTestBackend *> &servers,
                           std::string groupAttributes = "");

// Starts each of `backends`; the first failure.
::testing::AssertionResult vxTestStartAll(std::initializer_list<VxTestBackend *> backends);
// Polls `condition` until it holds or the one time-out passes.
bool vxTestEventually(const std::function<bool()> &condition);
// How often `what` stands in `text`.
int vxTestCountOf(std::string_view text, std::string_view what);
// The lines of `log` at the plug-in's ERROR or WARNING level, or at Apache's warn or error
// level, unless they contain one of `expected`; `what` names the log in the failure.
::testing::AssertionResult vxTestLogClean(std::string_view what, std::string_view log,
                                          const std::vector<std::string> &expected = {});
// Whether `path` names a readable file; `what` says what it should have been.
::testing::AssertionResult vxTestFileReadable(std::string_view what, std::string_view path);
// Whether the command `name` is on PATH.
::testing::AssertionResult vxTestToolInstalled(std::string_view name);

// A command run through the shell: its exit status (-1 when it did not exit) and output.
struct VxTestCommand {
    int status = -1;
    std::string out;
};
VxTestCommand vxTestRun(const std::string &command);

// One apache2 with the module, "VarnexPluginConfig" naming plugin-cfg.xml of the temp dir.
class VxTestSite
{
  public:
    explicit VxTestSite(std::string mpm = "event", std::string module = VX_TEST_MODULE_PATH);

    // Whether the server and the module are there to be started.
    ::testing::AssertionResult ready() const;
    std::string configPath() const; // plugin-cfg.xml
    std::string logPath() const;    // logs/plugin.log
    std::string pluginLog() const;

    // The file: vxTestPluginXml(o, logPath()), or a text of the test's own.
    ::testing::AssertionResult writeConfig(const VxTestXml &o);
    ::testing::AssertionResult writeConfig(std::string_view text);
    // Rewrites the file with a modification time clearly after the last one, so that a
    // rewrite within the same second still counts as a change.
    ::testing::AssertionResult rewriteConfig(const VxTestXml &o);

    // ready(), then the server's start.
    ::testing::AssertionResult start();
    // writeConfig(o), then start().
    ::testing::AssertionResult start(const VxTestXml &o);
    // The server's stop and its checks, then no problem line (vxTestLogClean) in the plug-in
    // log but those containing one of `expected`.
    ::testing::AssertionResult stopClean(const std::vector<std::string> &expected = {});

    // Waits until the access log holds a line containing `text`.
    bool waitForAccessLog(std::string_view text) const;
    // Waits until `text` stands `count` times in the plug-in log.
    bool waitForPluginLog(std::string_view text, int count = 1) const;

    VxTestApache apache;

  private:
    std::string module_;
    int generation_ = 0;
};

#endif
