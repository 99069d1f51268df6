// The module inside a real apache2 forwarding to HTTPS application servers on loopback: the
// answer relayed over TLS, refused certificates, client certificates by label, kept-alive TLS
// connections, shared environments, the shipped key database's expiry reset from the
// configuration, and no secret in any log at the most verbose levels.
//
// The certificates and key databases are made at run time by the toolkit's test fixtures;
// the toolkit itself is loaded from the build's install root, as an installation would.
#ifdef VX_TEST_INSTALL_ROOT

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"
#include "vx_test_apache.h"
#include "vx_test_http.h"
#include "vx_test_util.h"

#ifndef VX_MODULE_PATH
#define VX_MODULE_PATH ""
#endif

namespace
{

using Clock = std::chrono::steady_clock;

// What the reset of the shipped key database is told through the configuration file.
constexpr const char *kTemporaryPassword = "tmp-Pw9x!";
constexpr int64_t kShippedStamp = 1767225599;

bool moduleBuilt()
{
    return VX_MODULE_PATH[0] != '\0' && access(VX_MODULE_PATH, R_OK) == 0;
}

bool eventually(const std::function<bool()> &condition)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct HttpsServer {
    std::string name;
    int port;
    std::string label = "";      // certLabel property when set
    bool clearPassword = false;  // Password property instead of the stash file
    std::string keyDb = "keydb"; // which key database of the site
};

struct HttpsCluster {
    std::string name;
    std::string uri; // one pattern, "/app/*"
    std::vector<HttpsServer> servers;
};

struct HttpsXml {
    std::string configAttributes = "RefreshInterval=\"60\"";
    std::vector<HttpsCluster> clusters;
    std::string extraProperties = ""; // Config-level Property elements before the groups
};

// One apache2 with the module, one server process (so that every request meets the same
// connection pool and the same marks), the plug-in log and Apache's log at their most
// verbose, and the key database files copied into its directory for the children's user.
class HttpsSite
{
  public:
    explicit HttpsSite(const std::string &mpm) : apache(mpm)
    {
        apache.addLoadModule("vxa_ap20_module", VX_MODULE_PATH);
        apache.addConfig("VarnexPluginConfig \"" + apache.path("plugin-cfg.xml") + "\"\n");
        apache.setLogLevel("trace8");
        if (mpm == "prefork") {
            apache.setMpmConfig("StartServers 1\nMinSpareServers 1\nMaxSpareServers 1\n"
                                "ServerLimit 1\nMaxRequestWorkers 1\n");
        } else {
            apache.setMpmConfig("StartServers 1\nServerLimit 1\nThreadsPerChild 8\n"
                                "MinSpareThreads 1\nMaxSpareThreads 8\nMaxRequestWorkers 8\n");
        }
        stash_ = readFile(sharedStash());
        while (!stash_.empty() && (stash_.back() == '\n' || stash_.back() == '\r')) {
            stash_.pop_back();
        }
    }

    // Copies a key database (and its stash file) under `name`.p12 / `name`.sth, private to
    // the children's user as the toolkit demands.
    ::testing::AssertionResult installKeyDb(const std::string &name, const std::string &from)
    {
        for (const auto &[suffix, source] :
             {std::pair<std::string, std::string>{".p12", from}, {".sth", sharedStash()}}) {
            ::testing::AssertionResult w =
                    apache.writeFile("keys/" + name + suffix, readFile(source), true);
            if (!w) {
                return w;
            }
            if (chmod(apache.path("keys/" + name + suffix).c_str(), 0600) != 0) {
                return ::testing::AssertionFailure() << "chmod " << name << suffix;
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::string keyPath(const std::string &name, const char *suffix) const
    {
        return apache.path("keys/" + name + suffix);
    }

    std::string xml(const HttpsXml &o) const
    {
        std::string x = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
        x += "<Config " + o.configAttributes + ">\n";
        x += "  <Log LogLevel=\"Trace\" Name=\"" + logPath() + "\"/>\n";
        x += "  <Property Name=\"PluginInstallRoot\" Value=\"" VX_TEST_INSTALL_ROOT "\"/>\n";
        x += o.extraProperties;
        x += "  <VirtualHostGroup Name=\"default_host\">\n    <VirtualHost Name=\"*:*\"/>\n"
             "  </VirtualHostGroup>\n";
        for (const HttpsCluster &c : o.clusters) {
            x += "  <ServerGroup Name=\"" + c.name + "\" RetryInterval=\"600\">\n";
            for (const HttpsServer &s : c.servers) {
                x += "    <Server Name=\"" + s.name + "\" CloneID=\"c" + s.name +
                     "\" LoadBalanceWeight=\"1\" ConnectTimeout=\"5\" ServerIOTimeout=\"30\">\n"
                     "      <Transport Hostname=\"localhost\" Port=\"" +
                     std::to_string(s.port) + "\" Protocol=\"https\">\n";
                x += "        <Property Name=\"Keyring\" Value=\"" + keyPath(s.keyDb, ".p12") +
                     "\"/>\n";
                if (s.clearPassword) {
                    x += "        <Property Name=\"Password\" Value=\"" +
                         std::string(kKeyDbPassword) + "\"/>\n";
                } else {
                    x += "        <Property Name=\"Stashfile\" Value=\"" +
                         keyPath(s.keyDb, ".sth") + "\"/>\n";
                }
                if (!s.label.empty()) {
                    x += "        <Property Name=\"certLabel\" Value=\"" + s.label + "\"/>\n";
                }
                x += "      </Transport>\n    </Server>\n";
            }
            x += "    <PrimaryServers>\n";
            for (const HttpsServer &s : c.servers) {
                x += "      <Server Name=\"" + s.name + "\"/>\n";
            }
            x += "    </PrimaryServers>\n  </ServerGroup>\n";
            x += "  <UriGroup Name=\"" + c.name + "_uris\">\n    <Uri Name=\"" + c.uri +
                 "\"/>\n  </UriGroup>\n";
            x += "  <Route ServerGroup=\"" + c.name + "\" UriGroup=\"" + c.name +
                 "_uris\" VirtualHostGroup=\"default_host\"/>\n";
        }
        x += "</Config>\n";
        return x;
    }

    ::testing::AssertionResult writeConfig(const HttpsXml &o)
    {
        return apache.writeFile("plugin-cfg.xml", xml(o));
    }

    // Rewrites the file with a modification time clearly after the last one, so that a
    // rewrite within the same second still counts as a change.
    ::testing::AssertionResult rewriteConfig(const HttpsXml &o)
    {
        ::testing::AssertionResult w = writeConfig(o);
        if (!w) {
            return w;
        }
        generation_ += 10;
        return apache.setModifiedAhead("plugin-cfg.xml", generation_);
    }

    std::string logPath() const
    {
        return apache.path("logs/plugin.log");
    }

    std::string pluginLog() const
    {
        return apache.readFile("logs/plugin.log");
    }

    // The connection of a request goes back to its queue when the request ends, which may be
    // just after the browser has the answer: waits until `n` have gone back to `port`'s.
    bool waitForReturns(int port, int n) const
    {
        const std::string line = "was added back to localhost:" + std::to_string(port) + " queue";
        return eventually([&] { return countOf(pluginLog(), line) >= n; });
    }

    // Stops the server, then: the plug-in log was written at trace level, and neither it nor
    // Apache's error log holds the key database password, the stash file's text or the
    // reset's temporary password.
    ::testing::AssertionResult stopAndCheckSecrets()
    {
        ::testing::AssertionResult stopped = apache.stop();
        if (!stopped) {
            return stopped;
        }
        const std::string plugin = pluginLog();
        if (plugin.find(" - TRACE: ") == std::string::npos) {
            return ::testing::AssertionFailure() << "the plug-in log has no trace line";
        }
        const std::string apacheLog = apache.errorLog();
        for (const auto &[where, text] :
             {std::pair<const char *, const std::string &>{"plug-in log", plugin},
              {"error.log", apacheLog}}) {
            for (const std::string &secret :
                 {std::string(kKeyDbPassword), stash_, std::string(kTemporaryPassword)}) {
                size_t at = text.find(secret);
                if (at != std::string::npos) {
                    size_t begin = text.rfind('\n', at);
                    begin = begin == std::string::npos ? 0 : begin + 1;
                    return ::testing::AssertionFailure()
                           << "a secret in the " << where << ": "
                           << text.substr(begin, text.find('\n', at) - begin);
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    VxTestApache apache;

  private:
    std::string stash_;
    int generation_ = 0;
};

class ModuleHttps : public ::testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        if (!VxTestApache::installed()) {
            GTEST_SKIP() << VX_TEST_APACHE_BINARY << " is not installed";
        }
        if (!moduleBuilt()) {
            GTEST_SKIP() << "the module is not built";
        }
    }
};

class ModuleHttpsEvent : public ModuleHttps
{
};

std::string mpmName(const ::testing::TestParamInfo<const char *> &info)
{
    return info.param;
}

HttpsXml oneCluster(std::vector<HttpsServer> servers, std::string attributes = "")
{
    HttpsXml o;
    if (!attributes.empty()) {
        o.configAttributes += " " + attributes;
    }
    o.clusters.push_back({"cluster1", "/app/*", std::move(servers)});
    return o;
}

} // namespace

TEST_P(ModuleHttps, ForwardsOverTlsAndReusesTheKeptAliveConnection)
{
    TlsServer backend({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
    HttpsSite site(GetParam());
    ASSERT_TRUE(site.installKeyDb("keydb", sharedKeyDb()));
    ASSERT_TRUE(site.writeConfig(oneCluster({{"s1", backend.port()}})));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    for (int i = 1; i <= 3; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/hello?n=" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        // The n-th request of one TLS connection, which saw one handshake.
        EXPECT_EQ(r.body, "hello " + std::to_string(i));
        EXPECT_EQ(r.header("X-Handshake"), "1");
        ASSERT_TRUE(site.waitForReturns(backend.port(), i));
    }
    // A second browser connection still meets the pooled TLS connection.
    VxTestHttpResponse other = vxTestHttpGet(site.apache.port(), "/app/again");
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.body, "hello 4");
    EXPECT_EQ(backend.connections(), 1);
    EXPECT_EQ(backend.handshakes(), 1);
    EXPECT_TRUE(site.stopAndCheckSecrets());
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleHttps, ::testing::Values("event", "worker", "prefork"),
                         mpmName);

TEST_P(ModuleHttpsEvent, RefusedCertificatesMarkTheirServersDownWhileTheGoodOneServes)
{
    const TestPki &pki = sharedPki();
    TlsServer good({.cert = &pki.server, .mode = ServerMode::Http, .concurrent = true});
    struct Impostor {
        const char *name;
        const TestCert *cert;
        const char *reason; // OpenSSL's text in the validation log
    };
    const Impostor impostors[] = {
            {"otherca", &pki.serverOtherCa, "unable to get local issuer certificate"},
            {"expired", &pki.serverExpired, "certificate has expired"},
            {"wrongname", &pki.serverWrongName, "hostname mismatch"},
    };
    std::vector<std::unique_ptr<TlsServer>> bad;
    std::vector<HttpsServer> servers;
    for (const Impostor &i : impostors) {
        bad.push_back(std::make_unique<TlsServer>(
                TlsServerOptions{.cert = i.cert, .mode = ServerMode::Http, .concurrent = true}));
        servers.push_back({i.name, bad.back()->port()});
    }
    servers.push_back({"good", good.port()});
    HttpsSite site(GetParam());
    ASSERT_TRUE(site.installKeyDb("keydb", sharedKeyDb()));
    ASSERT_TRUE(site.writeConfig(oneCluster(servers)));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    for (int n = 1; n <= 8; ++n) {
        VxTestHttpResponse r = client.send({.target = "/app/x"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.rfind("hello ", 0), 0u) << r.body;
        ASSERT_TRUE(site.waitForReturns(good.port(), n));
    }
    EXPECT_EQ(good.connections(), 1); // all on one kept-alive connection
    const std::string log = site.pluginLog();
    for (size_t k = 0; k < std::size(impostors); ++k) {
        SCOPED_TRACE(impostors[k].name);
        // Refused at the handshake, before a byte of the request was sent.
        EXPECT_EQ(bad[k]->handshakes(), 0);
        EXPECT_GE(bad[k]->connections(), 1);
        EXPECT_NE(log.find(std::string("Marking ") + impostors[k].name + " down"),
                  std::string::npos);
        EXPECT_NE(log.find(impostors[k].reason), std::string::npos);
    }
    EXPECT_NE(log.find("failed certificate validation"), std::string::npos);
    EXPECT_EQ(log.find("Marking good down"), std::string::npos);
    EXPECT_TRUE(site.stopAndCheckSecrets());
}

TEST_P(ModuleHttpsEvent, ClientCertificateChosenByLabelAndCheckedByTheServer)
{
    const TestPki &pki = sharedPki();
    TlsServer mutual({.cert = &pki.server,
                      .clientCa = &pki.ca,
                      .mode = ServerMode::Http,
                      .concurrent = true});
    TlsServer mutual2({.cert = &pki.server,
                       .clientCa = &pki.ca,
                       .mode = ServerMode::Http,
                       .concurrent = true});
    HttpsSite site(GetParam());
    ASSERT_TRUE(site.installKeyDb("keydb", sharedKeyDb()));
    ASSERT_TRUE(site.installKeyDb("trust", sharedTrustOnlyKeyDb()));
    HttpsXml o;
    o.clusters.push_back({"labelled", "/app/*", {{"s1", mutual.port(), "client-a"}}});
    // The same kind of server, reached with a key database that holds no client certificate.
    o.clusters.push_back({"anonymous", "/anon/*", {{"s2", mutual2.port(), "", false, "trust"}}});
    ASSERT_TRUE(site.writeConfig(o));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpClient client(site.apache.port());
    VxTestHttpResponse r = client.send({.target = "/app/mtls"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello 1");
    EXPECT_EQ(mutual.clientCn(), "client-a");
    EXPECT_EQ(mutual.handshakes(), 1);

    VxTestHttpResponse refused = vxTestHttpGet(site.apache.port(), "/anon/mtls");
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_GE(refused.status, 500);
    EXPECT_EQ(mutual2.handshakes(), 0); // the server never accepted the handshake
    EXPECT_GE(mutual2.connections(), 1);
    EXPECT_TRUE(site.stopAndCheckSecrets());
}

// The lines of a configuration's set-up reach the plug-in log only once that log is in force:
// on a reload. The reload meets new servers, so that no connection of the first
// configuration stands in the way.
TEST_P(ModuleHttpsEvent, SslConsolidateSharesOneEnvironmentBetweenTransports)
{
    for (bool consolidate : {true, false}) {
        SCOPED_TRACE(consolidate ? "SSLConsolidate true" : "SSLConsolidate false");
        const std::string attributes = std::string("RefreshInterval=\"1\" SSLConsolidate=\"") +
                                       (consolidate ? "true" : "false") + "\"";
        TlsServer a({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
        TlsServer b({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
        TlsServer c({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
        TlsServer d({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
        HttpsSite site(GetParam());
        ASSERT_TRUE(site.installKeyDb("keydb", sharedKeyDb()));
        HttpsXml first = oneCluster({{"a", a.port(), "client-a"}, {"b", b.port(), "client-a"}});
        first.configAttributes = attributes;
        ASSERT_TRUE(site.writeConfig(first));
        ASSERT_TRUE(site.apache.start());
        VxTestHttpClient client(site.apache.port());
        VxTestHttpResponse r = client.send({.target = "/app/x"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);

        const size_t mark = site.pluginLog().size();
        HttpsXml second = oneCluster({{"c", c.port(), "client-a"}, {"d", d.port(), "client-a"}});
        second.configAttributes = attributes;
        ASSERT_TRUE(site.rewriteConfig(second));
        ASSERT_TRUE(eventually([&] {
            VxTestHttpResponse q = client.send({.target = "/app/x"});
            EXPECT_TRUE(q.ok && q.status == 200) << q.error << " " << q.status;
            return c.handshakes() + d.handshakes() > 0;
        }));
        // Round robin: both new servers answer (connection reuse is the first test's).
        for (int n = 0; n < 4; ++n) {
            VxTestHttpResponse q = client.send({.target = "/app/x"});
            ASSERT_TRUE(q.ok) << q.error;
            EXPECT_EQ(q.status, 200);
        }
        EXPECT_GE(c.handshakes(), 1);
        EXPECT_GE(d.handshakes(), 1);
        const std::string log = site.pluginLog().substr(mark);
        const int made = countOf(log, "transportInitializeSecurity: Initialized SSLconfig @");
        const int shared = countOf(log, "transportInitializeSecurity: Using initted SSL env @");
        EXPECT_EQ(made, consolidate ? 1 : 2);
        EXPECT_EQ(shared, consolidate ? 1 : 0);
        EXPECT_TRUE(site.stopAndCheckSecrets());
    }
}

// A password in clear in the file, and the reset settings of the shipped key database: the
// file's echo at Debug masks them, no line at Trace shows them, the reset runs on the
// start-up pass and leaves the database under its password without the expiry.
TEST_P(ModuleHttpsEvent, ShippedKeyDbResetFromTheFileAndNoSecretInAnyLog)
{
    TlsServer backend({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
    HttpsSite site(GetParam());
    ASSERT_TRUE(site.installKeyDb("shipped", sharedKeyDb()));
    ASSERT_TRUE(site.apache.writeFile("keys/shipped.p12.pwexp",
                                      std::to_string(kShippedStamp) + "\n", true));
    ASSERT_EQ(chmod(site.keyPath("shipped", ".p12.pwexp").c_str(), 0600), 0);
    HttpsXml o = oneCluster({{"s1", backend.port(), "", true, "shipped"}});
    o.extraProperties = "  <Property Name=\"ShippedKeyDbPassword\" Value=\"" +
                        std::string(kKeyDbPassword) +
                        "\"/>\n"
                        "  <Property Name=\"ShippedKeyDbTempPassword\" Value=\"" +
                        kTemporaryPassword +
                        "\"/>\n"
                        "  <Property Name=\"ShippedKeyDbPasswordExpiry\" Value=\"" +
                        std::to_string(kShippedStamp) + "\"/>\n";
    ASSERT_TRUE(site.writeConfig(o));
    const std::string before = readFile(site.keyPath("shipped", ".p12"));
    ASSERT_TRUE(site.apache.start());

    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/x");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    // The start-up pass precedes the plug-in log's coming into force, so the reset is seen in
    // the files: the expiry is gone, the database rewritten and still owned by the children's user.
    struct stat st {
    };
    EXPECT_NE(stat(site.keyPath("shipped", ".p12.pwexp").c_str(), &st), 0);
    EXPECT_NE(readFile(site.keyPath("shipped", ".p12")), before);
    struct stat dir {
    };
    ASSERT_EQ(stat(site.apache.dir().c_str(), &dir), 0);
    ASSERT_EQ(stat(site.keyPath("shipped", ".p12").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, dir.st_uid);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The echo of the file: each secret masked.
    const std::string log = site.pluginLog();
    EXPECT_NE(log.find("Config:         <Property Name=\"Password\" Value=\"********\"/>"),
              std::string::npos);
    for (const char *name :
         {"ShippedKeyDbPassword", "ShippedKeyDbTempPassword", "ShippedKeyDbPasswordExpiry"}) {
        EXPECT_NE(log.find(std::string("<Property Name=\"") + name + "\" Value=\"********\"/>"),
                  std::string::npos)
                << name;
    }
    EXPECT_TRUE(site.stopAndCheckSecrets());
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleHttpsEvent, ::testing::Values("event"), mpmName);

#endif
