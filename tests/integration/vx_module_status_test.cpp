// The status page inside a real apache2: "SetHandler vxa-status" in a protected <Location>,
// its JSON checked against the state the test's requests produced, its Prometheus text
// against promtool, its HTML against the DOM headless Chromium builds from it.
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_apache.h"
#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"

namespace
{

// Drives the module's status page over HTTP and compares what it reports with what the test's own
// backends and requests produced. Each test adds the protected page to a site before the server
// starts, sends traffic or tries a refused request, then reads the page in one or more formats.
// Small helpers write a response into the site's temp dir and hand it to an outside tool, so that
// the JSON and metrics are judged by independent parsers and the HTML by a real browser. The tests
// share this location block; backends, site and configuration are built afresh in each.
const char *const STATUS_LOCATION = "<Location \"/vxa-status\">\n"
                                    "    SetHandler vxa-status\n"
                                    "    Require local\n"
                                    "</Location>\n";

// The status page at /vxa-status, and one child process, so that the page and the requests
// the test sends meet the same process state.
void addStatusPage(VxTestSite &site)
{
    // "Require local" here, and "Require ip" in the access test, are provided by mod_authz_host.
    // All of this has to be set up before the site starts, since Apache reads it at startup.
    site.apache.loadModule("authz_host");
    site.apache.addConfig(STATUS_LOCATION);
    site.apache.setOneProcess();
}

// `xml` with the LoadBalanceWeight of server `name` set to `weight`.
std::string withWeight(std::string xml, const std::string &name, int weight)
{
    // The whole run of attributes is matched, closing quotes included, so "s1" cannot hit a server
    // named "search1". The match also relies on the generated weight being 1. If nothing matches,
    // the text comes back unchanged and the server keeps its old weight.
    std::string from = "Name=\"" + name + "\" CloneID=\"c" + name + "\" LoadBalanceWeight=\"1\"";
    size_t at = xml.find(from);
    if (at != std::string::npos) {
        xml.replace(at, from.size(),
                    "Name=\"" + name + "\" CloneID=\"c" + name + "\" LoadBalanceWeight=\"" +
                            std::to_string(weight) + "\"");
    }
    return xml;
}

// Runs `command` with `text` in the file path(`name`) of the site's temp dir, which stands
// for the "%s" of the command.
VxTestCommand runOn(const VxTestSite &site, const std::string &text, const std::string &name,
                    std::string command)
{
    // The name is fixed per caller, so a second call with the same name in one site overwrites the
    // earlier text.
    std::string path = site.apache.path(name);
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return {};
    }
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    // Only the first "%s" is filled in. A command without one would make replace() throw, because
    // find() then returns npos.
    command.replace(command.find("%s"), 2, path);
    return vxTestRun(command);
}

// Every value of a JSON document by its path ("serverGroups.0.servers.1.state"), as Python's
// json module reads it (strictly: anything that is not JSON fails).
::testing::AssertionResult parseJson(const VxTestSite &site, const std::string &text,
                                     std::map<std::string, std::string> *values)
{
    // The script sits in single quotes for the shell, so it uses double quotes only. It prints one
    // "path=value" line per leaf, the value again as JSON: a string keeps its quotes and a line
    // break inside it stays escaped, so a leaf never spans two lines. An empty object or list
    // prints nothing. With stderr joined to stdout, a Python traceback ends up in the failure
    // message.
    VxTestCommand c = runOn(site, text, "status.json",
                            "python3 -c 'import json,sys\n"
                            "def walk(p, v):\n"
                            "    if isinstance(v, dict):\n"
                            "        [walk(p + [k], x) for k, x in v.items()]\n"
                            "    elif isinstance(v, list):\n"
                            "        [walk(p + [str(i)], x) for i, x in enumerate(v)]\n"
                            "    else:\n"
                            "        print(\".\".join(p) + \"=\" + json.dumps(v))\n"
                            "walk([], json.load(open(sys.argv[1], encoding=\"utf-8\")))' "
                            "%s 2>&1");
    if (c.status != 0) {
        return ::testing::AssertionFailure() << "not JSON: " << c.out << "\n" << text;
    }
    // Splits the output into lines. A last line without a newline ends at the size of the text,
    // and start then moves past it and ends the loop.
    for (size_t start = 0; start < c.out.size();) {
        size_t end = c.out.find('\n', start);
        end = end == std::string::npos ? c.out.size() : end;
        std::string line = c.out.substr(start, end - start);
        // The first "=" ends the path, so the value may contain more of them. A line without any
        // is passed over.
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            (*values)[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end + 1;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult promtoolPasses(const VxTestSite &site, const std::string &text)
{
    ::testing::AssertionResult installed = vxTestToolInstalled("promtool");
    // A missing tool is returned as a failure, so the calling test fails instead of quietly
    // leaving the check out.
    if (!installed) {
        return installed;
    }
    // promtool reads the metrics from standard input, hence the redirection in front of the file's
    // path.
    VxTestCommand c = runOn(site, text, "status.prom", "promtool check metrics < %s 2>&1");
    if (c.status != 0) {
        return ::testing::AssertionFailure() << "promtool check metrics: " << c.out << "\n" << text;
    }
    return ::testing::AssertionSuccess();
}

// Headless Chromium on `target` of the site: `what` is "--dump-dom" (the DOM it built, into
// *out) or "--screenshot=<file>".
::testing::AssertionResult chromium(const VxTestSite &site, const std::string &target,
                                    const std::string &what, std::string *out)
{
    ::testing::AssertionResult installed = vxTestToolInstalled("chromium");
    if (!installed) {
        return installed;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(site.apache.port()) + target;
    // The time limit turns a hanging browser into a nonzero status. The profile lives in the
    // site's own directory, apart from any other Chromium on the machine. The URL is quoted
    // because its "?" is special to the shell, and stderr goes to a log so that the output holds
    // nothing but the DOM.
    VxTestCommand c = vxTestRun("timeout 120 chromium --headless --no-sandbox --disable-gpu "
                                "--hide-scrollbars --window-size=1200,900 --user-data-dir=" +
                                site.apache.path("chromium") + " " + what + " '" + url + "' 2>" +
                                site.apache.path("logs/chromium.log"));
    if (c.status != 0) {
        return ::testing::AssertionFailure()
               << "chromium " << what << " " << url << " exited with " << c.status << ":\n"
               << site.apache.readFile("logs/chromium.log");
    }
    if (out != nullptr) {
        *out = c.out;
    }
    return ::testing::AssertionSuccess();
}

// The rows of the DOM's server table that belong to `group`, in order: "<server> <state>".
std::vector<std::string> serverRows(const std::string &dom, const std::string &group)
{
    std::vector<std::string> rows;
    const std::string mark = "<tr class=\"server ";
    // Works on the text of the dump. From <tr class="server up" data-group="shop"
    // data-server="s1"> it takes the state "up", the group "shop" and the server "s1", giving the
    // row "s1 up".
    for (size_t at = dom.find(mark); at != std::string::npos; at = dom.find(mark, at + 1)) {
        // The tag is cut at the first ">", so a ">" within an attribute value has to be escaped in
        // the dump.
        size_t end = dom.find('>', at);
        std::string tag = dom.substr(at, end - at);
        std::string state = tag.substr(mark.size(), tag.find('"', mark.size()) - mark.size());
        size_t g = tag.find("data-group=\"");
        size_t s = tag.find("data-server=\"");
        if (g == std::string::npos || s == std::string::npos) {
            continue;
        }
        // 12 and 13 are the lengths of data-group=" and data-server=", so each value starts right
        // after its opening quote and runs to the next one.
        std::string groupName = tag.substr(g + 12, tag.find('"', g + 12) - g - 12);
        std::string server = tag.substr(s + 13, tag.find('"', s + 13) - s - 13);
        // The names are compared as they stand in the dump, entities included: a caller looking
        // for a group with "<" in its name passes "&lt;".
        if (groupName == group) {
            rows.push_back(server + " " + state);
        }
    }
    return rows;
}

// One server refuses connections while the other answers every request, so the page has a failure,
// a mark-down time and a used-up weight to show. JSON and Prometheus are then read from the same
// state and must agree.
TEST(ModuleStatusTest, JsonAndPrometheusShowAStoppedServerMarkedDownWithItsCounters)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2}));
    VxTestSite site;
    addStatusPage(site);
    std::string xml = vxTestPluginXml(vxTestOneCluster({&s1, &s2}), site.logPath());
    ASSERT_TRUE(site.writeConfig(withWeight(xml, "s2", 3)));
    // The server is stopped only after the configuration is written, so the module is still
    // pointed at it and finds its port closed.
    s1.stop(); // its port refuses connections now
    ASSERT_TRUE(site.start());
    site.apache.allowLogLine("Connection refused");

    VxTestHttpClient client(site.apache.port());
    // The two clock readings bracket the requests. The mark-down happens during one of them, so
    // its time must fall between the two, both ends included.
    time_t before = time(nullptr);
    for (int i = 0; i < 4; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/f/" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        // The request that first tried s1 is answered by s2 as well: the browser sees nothing of
        // the failed connect.
        EXPECT_EQ(r.header("X-Backend"), "s2");
    }
    time_t after = time(nullptr);

    VxTestHttpResponse page = client.send({.target = "/vxa-status?format=json"});
    ASSERT_TRUE(page.ok) << page.error;
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "application/json");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    std::map<std::string, std::string> v;
    ASSERT_TRUE(parseJson(site, page.body, &v));
    const std::string g = "serverGroups.0.";
    const std::string a = g + "servers.0.";
    const std::string b = g + "servers.1.";
    // Values are in the form parseJson stores, so strings carry their JSON quotes while numbers
    // and booleans are bare. Servers are indexed in the order of the configuration: 0 is s1, 1 is
    // s2.
    const std::map<std::string, std::string> expected = {
            {"configuration.loaded", "true"},
            {"configuration.file", "\"" + site.configPath() + "\""},
            {"configuration.generation", "1"},
            {"configuration.routes", "1"},
            {g + "name", "\"cluster1\""},
            {g + "serversUp", "1"},
            {g + "partitionTable.used", "false"},
            {a + "name", "\"s1\""},
            {a + "role", "\"primary\""},
            {a + "state", "\"down\""},
            {a + "weight.configured", "1"},
            {a + "failures", "1"}, // tried once, then left alone for the retry interval
            {a + "requests", "0"},
            {a + "connections.pending", "0"},
            {a + "connections.pooled", "0"},
            {b + "name", "\"s2\""},
            {b + "state", "\"up\""},
            {b + "weight.configured", "3"},
            {b + "weight.current", "2"}, // 3, three used, refilled to 3, one used
            {b + "requests", "4"},
            {b + "failures", "0"},
            {b + "connections.pending", "0"},
            {b + "connections.pooled", "1"}, // one kept-alive connection, used four times
            {b + "transports.0.port", std::to_string(s2.port())},
    };
    for (const auto &[key, value] : expected) {
        // A path the page does not have reads as an empty string and fails here under its own
        // name.
        EXPECT_EQ(v[key], value) << key;
    }
    EXPECT_EQ(s2.connectionCount(), 1);
    // A missing or null value converts to 0, which the lower bound rejects.
    int64_t markedDownAt = std::atoll(v[a + "markedDownAt"].c_str());
    EXPECT_GE(markedDownAt, before);
    EXPECT_LE(markedDownAt, after);
    // The server must still be waiting for its retry, so zero is wrong, and no more than 60
    // seconds may remain.
    int64_t retryIn = std::atoll(v[a + "retryIn"].c_str());
    EXPECT_GT(retryIn, 0);
    EXPECT_LE(retryIn, 60);
    int pid = std::atoi(v["process.pid"].c_str());
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, site.apache.pid()); // a child's page, not the parent's

    VxTestHttpResponse metrics = client.send({.target = "/vxa-status?format=prometheus"});
    ASSERT_TRUE(metrics.ok) << metrics.error;
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(promtoolPasses(site, metrics.body));
    // Each line is matched with its newline, so a value of 1 cannot be satisfied by 10. The weight
    // here is the configured 3, not the 2 that JSON gives as the current weight.
    for (const char *line : {
                 "vxa_server_up{group=\"cluster1\",server=\"s1\"} 0\n",
                 "vxa_server_up{group=\"cluster1\",server=\"s2\"} 1\n",
                 "vxa_server_failures_total{group=\"cluster1\",server=\"s1\"} 1\n",
                 "vxa_server_requests_total{group=\"cluster1\",server=\"s2\"} 4\n",
                 "vxa_server_weight{group=\"cluster1\",server=\"s2\"} 3\n",
                 "vxa_server_pooled_connections{group=\"cluster1\",server=\"s2\"} 1\n",
         }) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
    // The version is left open: only the start of the line and its end with the child's pid are
    // checked, the pid being the one the JSON page reported.
    EXPECT_NE(metrics.body.find("vxa_module_info{version=\"", 0), std::string::npos);
    EXPECT_NE(metrics.body.find(",pid=\"" + std::to_string(pid) + "\"} 1\n"), std::string::npos);

    // HEAD: the head only.
    VxTestHttpResponse head = client.send({.method = "HEAD", .target = "/vxa-status"});
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(s2.requestCount(), 4); // the page sent nothing to the servers
    EXPECT_TRUE(site.apache.stop());
}

// Two server groups, one with a stopped member, are checked in the DOM that Chromium builds rather
// than in the raw HTML. A screenshot shows that the page also renders.
TEST(ModuleStatusTest, ChromiumFindsTheServerRowsAndTheScreenshotIsTaken)
{
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    VxTestBackend s3("s3");
    VxTestBackend search1("search1");
    ASSERT_TRUE(vxTestStartAll({&s1, &s2, &s3, &search1}));
    VxTestSite site;
    addStatusPage(site);
    VxTestXml o = vxTestOneCluster({&s1, &s2, &s3});
    o.clusters[0].name = "shop";
    o.clusters[0].servers[1].attributes = "MaxConnections=\"50\"";
    VxTestXmlCluster search;
    search.name = "search";
    search.uris = "/search/*";
    search.servers = {vxTestXmlServer(search1)};
    o.clusters.push_back(search);
    // The weight is changed in the finished XML text, so this comes after both groups are in place
    // and before the file is written.
    std::string xml = withWeight(vxTestPluginXml(o, site.logPath()), "s1", 2);
    ASSERT_TRUE(site.writeConfig(xml));
    s3.stop();
    ASSERT_TRUE(site.start());
    site.apache.allowLogLine("Connection refused");

    VxTestHttpClient client(site.apache.port());
    for (int i = 0; i < 12; ++i) {
        // Every third request goes to the search group: 2, 5, 8 and 11, four in all. The other
        // eight go to shop, enough for its stopped server to be tried and marked down.
        std::string target = (i % 3 == 2 ? "/search/q" : "/app/p") + std::to_string(i);
        VxTestHttpResponse r = client.send({.target = target});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
    }

    std::string dom;
    ASSERT_TRUE(chromium(site, "/vxa-status", "--dump-dom", &dom));
    // The comparison covers order as well as content: rows must follow the order of the
    // configuration.
    EXPECT_EQ(serverRows(dom, "shop"), (std::vector<std::string>{"s1 up", "s2 up", "s3 down"}))
            << dom;
    EXPECT_EQ(serverRows(dom, "search"), (std::vector<std::string>{"search1 up"}));
    // The rows above were read from attributes. This checks that the state is also in the text a
    // person sees.
    EXPECT_NE(dom.find("<span class=\"state down\">down</span>"), std::string::npos);

    std::string detail;
    ASSERT_TRUE(chromium(site, "/vxa-status?detail=1", "--dump-dom", &detail));
    EXPECT_NE(detail.find("<code>/search/*</code>"), std::string::npos) << detail;

    const std::string png = site.apache.path("status-page.png");
    ASSERT_TRUE(chromium(site, "/vxa-status", "--screenshot=" + png, nullptr));
    std::string image = site.apache.readFile("status-page.png");
    // A lower bound on the size catches an image with next to nothing in it. The exact size is
    // left open, as rendering varies.
    ASSERT_GT(image.size(), 10000u) << "screenshot " << png;
    // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of
    // 1.
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // VX_STATUS_SCREENSHOT=docs/status-page.png keeps it for the operator's guide.
    if (const char *keep = getenv("VX_STATUS_SCREENSHOT"); keep != nullptr && *keep != '\0') {
        EXPECT_EQ(vxTestRun("cp '" + png + "' '" + keep + "'").status, 0);
    }
    EXPECT_TRUE(site.apache.stop());
}

TEST(ModuleStatusTest, AScriptInAConfigurationNameStaysText)
{
    const std::string name = "<script>alert(1)</script>";
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    addStatusPage(site);
    VxTestXml o = vxTestOneCluster({&s1});
    o.clusters[0].name = name;
    ASSERT_TRUE(site.start(o));
    // A forwarded request first shows that the configuration was accepted with this name and that
    // its server is up, which the later checks rely on.
    VxTestHttpResponse forwarded = vxTestHttpGet(site.apache.port(), "/app/x");
    ASSERT_TRUE(forwarded.ok) << forwarded.error;
    ASSERT_EQ(forwarded.status, 200);

    VxTestHttpResponse page = vxTestHttpGet(site.apache.port(), "/vxa-status?detail=1");
    ASSERT_TRUE(page.ok) << page.error;
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    // The heading is matched up to the tag that follows the name, so the whole name must be there
    // in escaped form.
    EXPECT_NE(page.body.find("Server group &lt;script&gt;alert(1)&lt;/script&gt;<span"),
              std::string::npos);
    // The detail view also shows a name formed from the group's with "_uris" added, which needs
    // the same escaping.
    EXPECT_NE(page.body.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;_uris</td>"),
              std::string::npos);
    // The policy header is a second barrier: with this default, a browser refuses to run a script
    // even if one did get into the page.
    EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

    // The browser built no script element: the name is a text node and an attribute value.
    std::string dom;
    ASSERT_TRUE(chromium(site, "/vxa-status", "--dump-dom", &dom));
    EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
    // The group is given in escaped form because serverRows compares the dump's text without
    // decoding it.
    EXPECT_EQ(serverRows(dom, "&lt;script&gt;alert(1)&lt;/script&gt;"),
              (std::vector<std::string>{"s1 up"}))
            << dom;

    VxTestHttpResponse json = vxTestHttpGet(site.apache.port(), "/vxa-status?format=json");
    ASSERT_TRUE(json.ok) << json.error;
    EXPECT_EQ(json.body.find("<script"), std::string::npos);
    std::map<std::string, std::string> v;
    ASSERT_TRUE(parseJson(site, json.body, &v));
    EXPECT_NE(json.body.find("\"name\":\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""),
              std::string::npos);
    EXPECT_EQ(v["serverGroups.0.name"], "\"" + name + "\""); // the same name once decoded

    VxTestHttpResponse metrics = vxTestHttpGet(site.apache.port(), "/vxa-status?format=prometheus");
    ASSERT_TRUE(metrics.ok) << metrics.error;
    // The name appears unchanged here: the Prometheus text format escapes only backslash, double
    // quote and newline in a label value, and the response is plain text.
    EXPECT_NE(metrics.body.find("vxa_server_up{group=\"" + name + "\",server=\"s1\"} 1\n"),
              std::string::npos)
            << metrics.body;
    EXPECT_TRUE(promtoolPasses(site, metrics.body));
    EXPECT_TRUE(site.stopClean());
}

// Covers who may read the page and how: a client outside the allowed range, a method that is not
// for reading, an unknown format, and repeated reads that must change nothing.
TEST(ModuleStatusTest, OnlyTheAllowedReadIt)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    VxTestSite site;
    addStatusPage(site);
    // The same handler at a second location, open only to an address the test's client does not
    // have, so the refusal comes from Apache's access rules.
    site.apache.addConfig("<Location \"/vxa-status-elsewhere\">\n    SetHandler vxa-status\n"
                          "    Require ip 192.0.2.1\n</Location>\n");
    // A route that claims every URI, the status page's included.
    VxTestXml o = vxTestOneCluster({&s1});
    o.clusters[0].uris = "/*";
    ASSERT_TRUE(site.start(o));

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse denied = client.send({.target = "/vxa-status-elsewhere"});
    ASSERT_TRUE(denied.ok) << denied.error;
    EXPECT_EQ(denied.status, 403);
    // The refusal must not give away the name of a server group either.
    EXPECT_EQ(denied.body.find("cluster1"), std::string::npos);

    VxTestHttpResponse post = client.send({.method = "POST", .target = "/vxa-status", .body = "x"});
    ASSERT_TRUE(post.ok) << post.error;
    EXPECT_EQ(post.status, 405);
    // HTTP requires a 405 answer to list the permitted methods in Allow.
    EXPECT_NE(post.header("Allow").find("GET"), std::string::npos) << post.rawHead;

    VxTestHttpResponse bad = client.send({.target = "/vxa-status?format=xml"});
    ASSERT_TRUE(bad.ok) << bad.error;
    // An unknown format is an error and does not fall back to the HTML page.
    EXPECT_EQ(bad.status, 400);

    // Read-only: reading the page three times leaves every counter where it was.
    std::string first;
    for (int i = 0; i < 3; ++i) {
        VxTestHttpResponse page = client.send({.target = "/vxa-status?format=prometheus"});
        ASSERT_TRUE(page.ok) << page.error;
        ASSERT_EQ(page.status, 200);
        // Keeps only the block of per-server metrics, from the first HELP line up to the one that
        // opens the next block, so values outside it may differ between reads. Without the first
        // marker, substr() would throw.
        std::string servers = page.body.substr(page.body.find("# HELP vxa_server_up"));
        servers = servers.substr(0, servers.find("# HELP vxa_request_metrics_enabled"));
        // The first read is the baseline, so the comparison below starts to count with the second.
        if (i == 0) {
            first = servers;
        }
        EXPECT_EQ(servers, first);
    }
    // The counter is not only stable but zero: neither the refused requests nor the page reads
    // were booked to the server.
    EXPECT_NE(first.find("vxa_server_requests_total{group=\"cluster1\",server=\"s1\"} 0\n"),
              std::string::npos)
            << first;
    EXPECT_EQ(s1.requestCount(), 0); // claimed by the route, but served by the page
    EXPECT_TRUE(site.stopClean());
}

} // namespace
