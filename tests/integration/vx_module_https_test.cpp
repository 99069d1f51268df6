// The module inside a real apache2 forwarding to HTTPS application servers on loopback: the
// answer relayed over TLS, refused certificates, client certificates by label, kept-alive TLS
// connections, shared environments, the shipped key database's expiry reset from the
// configuration, and no secret in any log at the most verbose levels.
//
// The certificates and key databases are made at run time by the toolkit's test fixtures;
// the toolkit itself is loaded from the build's install root, as an installation would.
#ifdef VX_TEST_INSTALL_ROOT

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"
#include "vx_test_apache.h"
#include "vx_test_http.h"
#include "vx_test_site.h"

namespace
{

// What the reset of the shipped key database is told through the configuration file.
constexpr const char *kTemporaryPassword = "tmp-Pw9x!";
constexpr int64_t kShippedStamp = 1767225599;

class ModuleHttps : public ::testing::TestWithParam<const char *>
{
};

class ModuleHttpsEvent : public ModuleHttps
{
};

std::string keyPath(const VxTestSite &site, const std::string &name, const char *suffix)
{
    return site.apache.path("keys/" + name + suffix);
}

// Copies a key database (and its stash file) under `name`.p12 / `name`.sth, private to the
// children's user as the toolkit demands.
::testing::AssertionResult installKeyDb(VxTestSite &site, const std::string &name,
                                        const std::string &from)
{
    for (const auto &[suffix, source] :
         {std::pair<std::string, std::string>{".p12", from}, {".sth", sharedStash()}}) {
        ::testing::AssertionResult w =
                site.apache.writeFile("keys/" + name + suffix, readFile(source), true);
        if (!w) {
            return w;
        }
        if (chmod(keyPath(site, name, suffix.c_str()).c_str(), 0600) != 0) {
            return ::testing::AssertionFailure() << "chmod " << name << suffix;
        }
    }
    return ::testing::AssertionSuccess();
}

// Apache's log at its most verbose, one server process (so that every request meets the same
// connection pool and the same marks), and the key database `keyDb` copied in.
::testing::AssertionResult prepare(VxTestSite &site, const std::string &keyDb = "keydb")
{
    site.apache.setLogLevel("trace8");
    site.apache.setOneProcess();
    return installKeyDb(site, keyDb, sharedKeyDb());
}

struct HttpsServer {
    std::string name;
    int port;
    std::string label = "";      // certLabel property when set
    bool clearPassword = false;  // Password property instead of the stash file
    std::string keyDb = "keydb"; // which key database of the site
};

// One cluster of HTTPS servers on localhost for `uri` (one pattern, "/app/*").
VxTestXmlCluster httpsCluster(const VxTestSite &site, std::string name, std::string uri,
                              const std::vector<HttpsServer> &servers)
{
    VxTestXmlCluster c{.name = std::move(name), .uris = std::move(uri), .retryInterval = 600};
    for (const HttpsServer &s : servers) {
        VxTestXmlServer server{.name = s.name,
                               .port = static_cast<uint16_t>(s.port),
                               .protocol = "https",
                               .hostname = "localhost",
                               .ioTimeout = 30};
        server.properties.emplace_back("Keyring", keyPath(site, s.keyDb, ".p12"));
        if (s.clearPassword) {
            server.properties.emplace_back("Password", kKeyDbPassword);
        } else {
            server.properties.emplace_back("Stashfile", keyPath(site, s.keyDb, ".sth"));
        }
        if (!s.label.empty()) {
            server.properties.emplace_back("certLabel", s.label);
        }
        c.servers.push_back(std::move(server));
    }
    return c;
}

// The plug-in log at trace level, the toolkit from the build's install root.
VxTestXml httpsXml(std::vector<VxTestXmlCluster> clusters)
{
    return {.logLevel = "Trace",
            .properties = {{"PluginInstallRoot", VX_TEST_INSTALL_ROOT}},
            .clusters = std::move(clusters)};
}

VxTestXml oneCluster(const VxTestSite &site, const std::vector<HttpsServer> &servers,
                     std::string attributes = "")
{
    VxTestXml o = httpsXml({httpsCluster(site, "cluster1", "/app/*", servers)});
    if (!attributes.empty()) {
        o.configAttributes += " " + attributes;
    }
    return o;
}

// The connection of a request goes back to its queue when the request ends, which may be
// just after the browser has the answer: waits until `n` have gone back to `port`'s.
bool waitForReturns(const VxTestSite &site, int port, int n)
{
    return site.waitForPluginLog("was added back to localhost:" + std::to_string(port) + " queue",
                                 n);
}

// Stops the server, then: the plug-in log was written at trace level, and neither it nor
// Apache's error log holds the key database password, the stash file's text or the reset's
// temporary password.
::testing::AssertionResult stopAndCheckSecrets(VxTestSite &site)
{
    ::testing::AssertionResult stopped = site.apache.stop();
    if (!stopped) {
        return stopped;
    }
    std::string stash = readFile(sharedStash());
    while (!stash.empty() && (stash.back() == '\n' || stash.back() == '\r')) {
        stash.pop_back();
    }
    const std::string plugin = site.pluginLog();
    if (plugin.find(" - TRACE: ") == std::string::npos) {
        return ::testing::AssertionFailure() << "the plug-in log has no trace line";
    }
    const std::string apacheLog = site.apache.errorLog();
    for (const auto &[where, text] :
         {std::pair<const char *, const std::string &>{"plug-in log", plugin},
          {"error.log", apacheLog}}) {
        for (const std::string &secret :
             {std::string(kKeyDbPassword), stash, std::string(kTemporaryPassword)}) {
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

} // namespace

TEST_P(ModuleHttps, ForwardsOverTlsAndReusesTheKeptAliveConnection)
{
    TlsServer backend({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
    VxTestSite site(GetParam());
    ASSERT_TRUE(prepare(site));
    ASSERT_TRUE(site.start(oneCluster(site, {{"s1", backend.port()}})));

    VxTestHttpClient client(site.apache.port());
    for (int i = 1; i <= 3; ++i) {
        VxTestHttpResponse r = client.send({.target = "/app/hello?n=" + std::to_string(i)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        // The n-th request of one TLS connection, which saw one handshake.
        EXPECT_EQ(r.body, "hello " + std::to_string(i));
        EXPECT_EQ(r.header("X-Handshake"), "1");
        ASSERT_TRUE(waitForReturns(site, backend.port(), i));
    }
    // A second browser connection still meets the pooled TLS connection.
    VxTestHttpResponse other = vxTestHttpGet(site.apache.port(), "/app/again");
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.body, "hello 4");
    EXPECT_EQ(backend.connections(), 1);
    EXPECT_EQ(backend.handshakes(), 1);
    EXPECT_TRUE(stopAndCheckSecrets(site));
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleHttps, ::testing::ValuesIn(VX_TEST_MPMS), vxTestMpmName);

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
    VxTestSite site(GetParam());
    ASSERT_TRUE(prepare(site));
    ASSERT_TRUE(site.start(oneCluster(site, servers)));

    VxTestHttpClient client(site.apache.port());
    for (int n = 1; n <= 8; ++n) {
        VxTestHttpResponse r = client.send({.target = "/app/x"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.rfind("hello ", 0), 0u) << r.body;
        ASSERT_TRUE(waitForReturns(site, good.port(), n));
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
    EXPECT_TRUE(stopAndCheckSecrets(site));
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
    VxTestSite site(GetParam());
    ASSERT_TRUE(prepare(site));
    ASSERT_TRUE(installKeyDb(site, "trust", sharedTrustOnlyKeyDb()));
    ASSERT_TRUE(site.start(httpsXml({
            httpsCluster(site, "labelled", "/app/*", {{"s1", mutual.port(), "client-a"}}),
            // The same kind of server, reached with a key database that holds no client
            // certificate.
            httpsCluster(site, "anonymous", "/anon/*",
                         {{"s2", mutual2.port(), "", false, "trust"}}),
    })));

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
    EXPECT_TRUE(stopAndCheckSecrets(site));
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
        VxTestSite site(GetParam());
        ASSERT_TRUE(prepare(site));
        VxTestXml first =
                oneCluster(site, {{"a", a.port(), "client-a"}, {"b", b.port(), "client-a"}});
        first.configAttributes = attributes;
        ASSERT_TRUE(site.start(first));
        VxTestHttpClient client(site.apache.port());
        VxTestHttpResponse r = client.send({.target = "/app/x"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);

        const size_t mark = site.pluginLog().size();
        VxTestXml second =
                oneCluster(site, {{"c", c.port(), "client-a"}, {"d", d.port(), "client-a"}});
        second.configAttributes = attributes;
        ASSERT_TRUE(site.rewriteConfig(second));
        ASSERT_TRUE(vxTestEventually([&] {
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
        const int made = vxTestCountOf(log, "transportInitializeSecurity: Initialized SSLconfig @");
        const int shared =
                vxTestCountOf(log, "transportInitializeSecurity: Using initted SSL env @");
        EXPECT_EQ(made, consolidate ? 1 : 2);
        EXPECT_EQ(shared, consolidate ? 1 : 0);
        EXPECT_TRUE(stopAndCheckSecrets(site));
    }
}

// A password in clear in the file, and the reset settings of the shipped key database: the
// file's echo at Debug masks them, no line at Trace shows them, the reset runs on the
// start-up pass and leaves the database under its password without the expiry.
TEST_P(ModuleHttpsEvent, ShippedKeyDbResetFromTheFileAndNoSecretInAnyLog)
{
    TlsServer backend({.cert = &sharedPki().server, .mode = ServerMode::Http, .concurrent = true});
    VxTestSite site(GetParam());
    ASSERT_TRUE(prepare(site, "shipped"));
    ASSERT_TRUE(site.apache.writeFile("keys/shipped.p12.pwexp",
                                      std::to_string(kShippedStamp) + "\n", true));
    ASSERT_EQ(chmod(keyPath(site, "shipped", ".p12.pwexp").c_str(), 0600), 0);
    VxTestXml o = oneCluster(site, {{"s1", backend.port(), "", true, "shipped"}});
    o.properties.insert(o.properties.end(),
                        {{"ShippedKeyDbPassword", kKeyDbPassword},
                         {"ShippedKeyDbTempPassword", kTemporaryPassword},
                         {"ShippedKeyDbPasswordExpiry", std::to_string(kShippedStamp)}});
    const std::string before = readFile(keyPath(site, "shipped", ".p12"));
    ASSERT_TRUE(site.start(o));

    VxTestHttpResponse r = vxTestHttpGet(site.apache.port(), "/app/x");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    // The start-up pass precedes the plug-in log's coming into force, so the reset is seen in
    // the files: the expiry is gone, the database rewritten and still owned by the children's user.
    struct stat st {
    };
    EXPECT_NE(stat(keyPath(site, "shipped", ".p12.pwexp").c_str(), &st), 0);
    EXPECT_NE(readFile(keyPath(site, "shipped", ".p12")), before);
    struct stat dir {
    };
    ASSERT_EQ(stat(site.apache.dir().c_str(), &dir), 0);
    ASSERT_EQ(stat(keyPath(site, "shipped", ".p12").c_str(), &st), 0);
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
    EXPECT_TRUE(stopAndCheckSecrets(site));
}

INSTANTIATE_TEST_SUITE_P(Mpm, ModuleHttpsEvent, ::testing::Values("event"), vxTestMpmName);

#endif
