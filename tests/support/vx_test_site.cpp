/*
 * Builds plugin-cfg.xml texts from plain records and runs an Apache with the plug-in against them,
 * reporting trouble as gtest results. The text grows top down, from vxTestPluginXml() through
 * clusterXml() to serverXml(). VxTestSite ties it to a server: the constructor registers module
 * and file path, writeConfig() puts the file there, start() checks ready() before launching, and
 * stopClean() passes the plug-in log through vxTestLogClean(). The log path written into the
 * configuration is the one pluginLog() reads back. Waits for log text poll through
 * vxTestEventually().
 */
#include "vx_test_site.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "vx_test_backend.h"
#include "vx_test_util.h"

namespace
{

// Values are inserted as they stand, so a test that needs an ampersand or a quote in one passes it
// already escaped. The indent differs because the lines serve both Config and Transport.
std::string propertyLines(const VxTestProperties &properties, std::string_view indent)
{
    std::string x;
    for (const auto &[name, value] : properties) {
        x += std::string(indent) + "<Property Name=\"" + name + "\" Value=\"" + value + "\"/>\n";
    }
    return x;
}

// A server named "s1" gets CloneID "cs1". The extra attributes follow the fixed ones and must not
// repeat any of them, since XML forbids an attribute twice in one element.
std::string serverXml(const VxTestXmlServer &s)
{
    std::string x = "    <Server Name=\"" + s.name + "\" CloneID=\"c" + s.name +
                    "\" LoadBalanceWeight=\"1\" ConnectTimeout=\"5\" ServerIOTimeout=\"" +
                    std::to_string(s.ioTimeout) + "\"" +
                    (s.attributes.empty() ? "" : " " + s.attributes) + ">\n";
    x += "      <Transport Hostname=\"" + s.hostname + "\" Port=\"" + std::to_string(s.port) +
         "\" Protocol=\"" + s.protocol + "\"";
    if (s.properties.empty()) {
        x += "/>\n";
    } else {
        x += ">\n" + propertyLines(s.properties, "        ") + "      </Transport>\n";
    }
    return x + "    </Server>\n";
}

// The cluster's name links the three elements: "cluster1" names the ServerGroup, "cluster1_uris"
// the UriGroup, and the Route refers to both. Clusters in one file therefore need different names.
std::string clusterXml(const VxTestXmlCluster &c)
{
    std::string x = "  <ServerGroup Name=\"" + c.name + "\" RetryInterval=\"" +
                    std::to_string(c.retryInterval) + "\"" +
                    (c.attributes.empty() ? "" : " " + c.attributes) + ">\n";
    for (const VxTestXmlServer &s : c.servers) {
        x += serverXml(s);
    }
    if (c.primaryServers) {
        x += "    <PrimaryServers>\n";
        for (const VxTestXmlServer &s : c.servers) {
            // Refers by name to the servers defined above.
            x += "      <Server Name=\"" + s.name + "\"/>\n";
        }
        x += "    </PrimaryServers>\n";
    }
    x += "  </ServerGroup>\n";
    x += "  <UriGroup Name=\"" + c.name + "_uris\">\n";
    for (size_t start = 0; start < c.uris.size();) {
        size_t end = c.uris.find(' ', start);
        end = end == std::string::npos ? c.uris.size() : end;
        x += "    <Uri Name=\"" + c.uris.substr(start, end - start) + "\"/>\n";
        start = end + 1;
    }
    x += "  </UriGroup>\n";
    x += "  <Route ServerGroup=\"" + c.name + "\" UriGroup=\"" + c.name +
         "_uris\" VirtualHostGroup=\"default_host\"/>\n";
    return x;
}

} // namespace

std::string vxTestPluginXml(const VxTestXml &xml, std::string_view logPath)
{
    // The environment wins over the record's level; a variable set to nothing counts as unset.
    const char *level = getenv("VX_PLUGIN_LOG_LEVEL");
    std::string x = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    x += "<Config" + (xml.configAttributes.empty() ? "" : " " + xml.configAttributes) + ">\n";
    x += "  <Log LogLevel=\"" +
         (level != nullptr && *level != '\0' ? std::string(level) : xml.logLevel) + "\" Name=\"" +
         std::string(logPath) + "\"/>\n";
    x += propertyLines(xml.properties, "  ");
    // The group's name must match the one clusterXml() writes into each Route.
    x += "  <VirtualHostGroup Name=\"default_host\">\n    <VirtualHost Name=\"*:*\"/>\n"
         "  </VirtualHostGroup>\n";
    for (const VxTestXmlCluster &c : xml.clusters) {
        x += clusterXml(c);
    }
    return x + "</Config>\n";
}

// The port is read now, so the back end must already have the one it will serve on.
VxTestXmlServer vxTestXmlServer(const VxTestBackend &backend)
{
    return {.name = backend.name(), .port = backend.port()};
}

// Keeps the order of the servers and copies their names and ports, so the record does not depend
// on the back ends afterwards. The pointers must not be null.
VxTestXml vxTestOneCluster(const std::vector<const VxTestBackend *> &servers,
                           std::string groupAttributes)
{
    VxTestXmlCluster c;
    for (const VxTestBackend *s : servers) {
        c.servers.push_back(vxTestXmlServer(*s));
    }
    c.attributes = std::move(groupAttributes);
    VxTestXml o;
    o.clusters.push_back(std::move(c));
    return o;
}

::testing::AssertionResult vxTestStartAll(std::initializer_list<VxTestBackend *> backends)
{
    for (VxTestBackend *b : backends) {
        ::testing::AssertionResult started = b->start();
        // Back ends started before the failing one are left running.
        if (!started) {
            return ::testing::AssertionFailure() << b->name() << ": " << started.message();
        }
    }
    return ::testing::AssertionSuccess();
}

// The condition is tested before the deadline, so it runs at least once, and one that comes true
// during the last sleep still counts. The steady clock keeps changes of the system time out of the
// wait.
bool vxTestEventually(const std::function<bool()> &condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int vxTestCountOf(std::string_view text, std::string_view what)
{
    int n = 0;
    // Moves on by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

::testing::AssertionResult vxTestLogClean(std::string_view what, std::string_view log,
                                          const std::vector<std::string> &expected)
{
    // The punctuation is part of each mark, so a message that merely mentions the word ERROR is
    // not taken for a problem.
    static constexpr std::string_view marks[] = {"- ERROR: ", "- WARNING: ", ":warn] ", ":error] "};
    std::vector<std::string_view> found;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        // A last line without a newline is checked too.
        end = end == std::string_view::npos ? log.size() : end;
        std::string_view line = log.substr(start, end - start);
        start = end + 1;
        bool problem = false;
        for (std::string_view m : marks) {
            problem = problem || line.find(m) != std::string_view::npos;
        }
        for (const std::string &e : expected) {
            // An expected text can only excuse a line, never flag one. An empty string in the list
            // would excuse every line, because it is found everywhere.
            problem = problem && line.find(e) == std::string_view::npos;
        }
        if (problem) {
            found.push_back(line);
        }
    }
    if (found.empty()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << what << ":";
    for (std::string_view line : found) {
        r << "\n  " << line;
    }
    return r;
}

::testing::AssertionResult vxTestFileReadable(std::string_view what, std::string_view path)
{
    // The default module path is empty when the build defines none, which deserves a clearer
    // message than a missing file with no name.
    if (path.empty()) {
        return ::testing::AssertionFailure() << what << " is not built: its build names no file";
    }
    if (access(std::string(path).c_str(), R_OK) != 0) {
        return ::testing::AssertionFailure() << what << " is not built: no file " << path;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult vxTestToolInstalled(std::string_view name)
{
    const char *path = getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    // The "<=" lets an empty last entry be visited: in "/bin:" the second pass starts at 5, the
    // size. An empty entry in PATH means the current directory, hence the "." below.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        end = end == std::string_view::npos ? dirs.size() : end;
        std::string dir(dirs.substr(start, end - start));
        std::string file = (dir.empty() ? "." : dir) + "/" + std::string(name);
        if (access(file.c_str(), X_OK) == 0) {
            return ::testing::AssertionSuccess();
        }
        start = end + 1;
    }
    return ::testing::AssertionFailure() << name << " is not installed (not on PATH)";
}

// Captures standard output only; a command that should also report its errors here needs "2>&1".
VxTestCommand vxTestRun(const std::string &command)
{
    VxTestCommand r;
    FILE *p = popen(command.c_str(), "r");
    // The result keeps status -1 and no output.
    if (p == nullptr) {
        return r;
    }
    char buffer[4096];
    // Reads to the end before pclose(), which would otherwise shut the pipe on a command still
    // writing.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) {
        r.out.append(buffer, n);
    }
    int status = pclose(p);
    // An exit with 3 gives 3; an end by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Nothing is checked here; a missing server or module shows up in ready(). The configuration file
// need not exist yet, as only its path is used.
VxTestSite::VxTestSite(std::string mpm, std::string module)
    : apache(std::move(mpm)), module_(std::move(module))
{
    apache.addLoadModule("vxa_ap20_module", module_);
    // The directive belongs to the module, so Apache knows it only once the module is loaded.
    apache.addConfig("VarnexPluginConfig \"" + configPath() + "\"\n");
}

::testing::AssertionResult VxTestSite::ready() const
{
    ::testing::AssertionResult installed = VxTestApache::installed();
    if (!installed) {
        return installed;
    }
    return vxTestFileReadable("the module", module_);
}

std::string VxTestSite::configPath() const
{
    return apache.path("plugin-cfg.xml");
}

std::string VxTestSite::logPath() const
{
    return apache.path("logs/plugin.log");
}

std::string VxTestSite::pluginLog() const
{
    // Reads the file anew on each call, which is what lets the polling waits see fresh lines.
    return apache.readFile("logs/plugin.log");
}

::testing::AssertionResult VxTestSite::writeConfig(const VxTestXml &o)
{
    // The generated string selects the text overload and lives until that call returns.
    return writeConfig(vxTestPluginXml(o, logPath()));
}

::testing::AssertionResult VxTestSite::writeConfig(std::string_view text)
{
    return apache.writeFile("plugin-cfg.xml", text);
}

::testing::AssertionResult VxTestSite::rewriteConfig(const VxTestXml &o)
{
    ::testing::AssertionResult w = writeConfig(o);
    if (!w) {
        return w;
    }
    // Grows with each successful rewrite, 10, then 20, so two rewrites in quick succession still
    // get different times.
    generation_ += 10;
    return apache.setModifiedAhead("plugin-cfg.xml", generation_);
}

::testing::AssertionResult VxTestSite::start()
{
    ::testing::AssertionResult r = ready();
    // Reports a missing server or module by name instead of as a failed launch.
    if (!r) {
        return r;
    }
    return apache.start();
}

::testing::AssertionResult VxTestSite::start(const VxTestXml &o)
{
    ::testing::AssertionResult w = writeConfig(o);
    if (!w) {
        return w;
    }
    return start();
}

::testing::AssertionResult VxTestSite::stopClean(const std::vector<std::string> &expected)
{
    ::testing::AssertionResult stopped = apache.stop();
    ::testing::AssertionResult log = vxTestLogClean("plug-in log", pluginLog(), expected);
    // Both results are gathered before either is judged: the log is read after the stop, so lines
    // written during shutdown count, and a failed stop does not hide them.
    if (stopped && log) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    if (!stopped) {
        r << stopped.message() << (log ? "" : "\n");
    }
    if (!log) {
        r << log.message();
    }
    return r;
}

bool VxTestSite::waitForAccessLog(std::string_view text) const
{
    // Apache logs a request after answering it, so a client can hold the response before the line
    // exists.
    return vxTestEventually(
            [&] { return apache.readFile("logs/access.log").find(text) != std::string::npos; });
}

bool VxTestSite::waitForPluginLog(std::string_view text, int count) const
{
    // Counts from the start of the log, not from this call: to wait for a second occurrence, pass
    // 2. The ">=" matters because several may arrive between two polls.
    return vxTestEventually([&] { return vxTestCountOf(pluginLog(), text) >= count; });
}
