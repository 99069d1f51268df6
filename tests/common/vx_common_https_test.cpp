// Requests forwarded through the core to HTTPS application servers: the answer relayed, a
// server whose certificate is refused marked down while the other serves, and kept-alive
// TLS connections reused across requests.
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"
#include "lib_mutex.h"
#include "lib_security.h"
#include "vx_core_test_fixture.h"
#include "vx_global_settings.h"
#include "vx_log_capture.h"
#include "vx_property.h"
#include "vx_test_config.h"

namespace
{

// A server of the rig's group with one HTTPS transport to localhost:`port`.
Server *addHttpsServer(VxCoreRig &rig, const char *name, int port)
{
    Server *server = serverCreate();
    serverSetName(server, name);
    Transport *t = transportCreate();
    transportSetHostname(t, "localhost");
    transportSetPort(t, port);
    transportSetProtocol(t, "HTTPS");
    transportSetConnectionTTL(t, 28);
    // The paths are held as std::string in the pair, so the pointer from c_str() stays valid while
    // the loop body hands it to the property.
    for (const auto &[key, value] : {std::pair<const char *, std::string>{"Keyring", sharedKeyDb()},
                                     {"Stashfile", sharedStash()}}) {
        Property *p = propertyCreate();
        propertySetName(p, key);
        propertySetValue(p, value.c_str());
        transportAddProperty(t, p);
    }
    // EXPECT_EQ and not ASSERT_EQ: a fatal assertion returns without a value, which does not
    // compile in a function returning Server *. A refused transport is therefore reported and the
    // test goes on.
    EXPECT_EQ(serverAddTransport(server, t, configGetSecurityConfigs(rig.config()), 1, nullptr,
                                 nullptr, 0, 1, 1),
              1);
    EXPECT_EQ(serverGetSSLTransportCount(server), 1);
    serverGroupAddServer(rig.group(), server);
    return server;
}

// The VxCoreRequest is a temporary that is gone when this returns, while the exchange belongs to
// the caller. That is why the tests can read browser.reply() afterwards; 0 is the result they
// expect.
int run(VxCoreRig &rig, VxFakeExchange &browser)
{
    return VxCoreRequest(rig, browser).run();
}

// The mark is read under the group's mutex. The guard is a local, so it holds the mutex until the
// result has been worked out and lets go of it on return.
bool markedDown(VxCoreRig &rig, Server *server)
{
    MutexGuard guard(serverGroupGetMutex(rig.group()));
    return serverIsMarkedDown(server) != 0;
}

// Each test starts from a reset security state and a set install root. The capture is a member, so
// it exists before SetUp and is still there in TearDown, which searches the lines of the whole
// test for the key database password.
class CoreHttps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        securityResetForTest();
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs, so
        // the install root is cleared in that case too.
        ASSERT_EQ(setPluginInstallRoot(VX_TEST_INSTALL_ROOT), 1);
    }
    void TearDown() override
    {
        clearPluginInstallRootForTest();
        for (const std::string &line : log.lines()) {
            EXPECT_EQ(line.find(kKeyDbPassword), std::string::npos) << line;
        }
    }
    LogCapture log;
};

} // namespace

TEST_F(CoreHttps, RequestIsForwardedOverTlsAndTheConnectionKeptAlive)
{
    // Declared outside the inner block so that the server outlives the rig: the rig goes first,
    // with the connection it keeps alive, and only then is the security state reset.
    TlsServer backend({.cert = &sharedPki().server, .mode = ServerMode::Http});
    {
        VxCoreRig rig;
        addHttpsServer(rig, "s1", backend.port());
        rig.finish();
        // The requests run one after the other, each finished before the next starts, so a single
        // connection can carry all three. The number in the body rises from 1 to 3 with them.
        for (int i = 1; i <= 3; ++i) {
            VxFakeExchange browser;
            ASSERT_EQ(run(rig, browser), 0);
            EXPECT_EQ(browser.reply().status, 200);
            EXPECT_EQ(browser.reply().body, "hello " + std::to_string(i)); // one connection
        }
        EXPECT_EQ(backend.connections(), 1);
        EXPECT_EQ(backend.handshakes(), 1);
    }
    securityResetForTest(); // after the rig: its environments closed while still bound
}

TEST_F(CoreHttps, RefusedCertificateMarksTheServerDownWhileTheOtherServes)
{
    TlsServer good({.cert = &sharedPki().server, .mode = ServerMode::Http});
    TlsServer impostor({.cert = &sharedPki().serverOtherCa, .mode = ServerMode::Http});
    {
        VxCoreRig rig;
        Server *a = addHttpsServer(rig, "impostor", impostor.port());
        Server *b = addHttpsServer(rig, "good", good.port());
        rig.setPrimary({a, b});
        rig.finish();
        // The answer must be 200 in all four rounds, so the client does not notice the refused
        // server. The mark checked after the loop shows that at least one round did try it.
        for (int i = 0; i < 4; ++i) {
            VxFakeExchange browser;
            ASSERT_EQ(run(rig, browser), 0);
            EXPECT_EQ(browser.reply().status, 200);
            EXPECT_EQ(browser.reply().body.rfind("hello ", 0), 0u) << browser.reply().body;
        }
        EXPECT_TRUE(markedDown(rig, a));
        EXPECT_FALSE(markedDown(rig, b));
        EXPECT_EQ(impostor.handshakes(), 0); // never spoken to past the refused certificate
        EXPECT_TRUE(log.contains("failed certificate validation"));
    }
    securityResetForTest();
}

// The reset of the shipped key database's expiry takes its settings from Config properties
// written before the HTTPS transports; only with all three, and only on the start-up pass.
TEST_F(CoreHttps, ShippedKeyDbResetSettingsComeFromTheFile)
{
    // The same stamp goes into the property and into the .pwexp file, so the two match. The leak
    // check below looks for its tail "67225599", which the malformed "17x67225599" contains as
    // well, so one search covers both.
    constexpr int64_t stamp = 1767225599;
    const std::string known = std::string("<Property Name=\"ShippedKeyDbPassword\" Value=\"") +
                              kKeyDbPassword + "\"/>";
    const std::string temporary =
            "<Property Name=\"shippedkeydbTEMPpassword\" Value=\"tmp-Pw9x!\"/>";
    const std::string expiry = "<Property Name=\"ShippedKeyDbPasswordExpiry\" Value=\"" +
                               std::to_string(stamp) + "\"/>";
    // One configuration and its outcome: `reset` tells whether the .pwexp file must be gone after
    // parsing, and a null `logged` means that no particular line is asked for.
    struct Case {
        const char *what;
        std::string before; // properties before the server group
        std::string after;  // and after it
        bool startup;
        bool reset;
        const char *logged;
    };
    const Case cases[] = {
            {"all three", known + temporary + expiry, "", true, true,
             "Shipped key database reset settings taken"},
            {"no stamp", known + temporary, "", true, false, nullptr},
            {"no temporary password", known + expiry, "", true, false, nullptr},
            {"a stamp that is no number",
             known + temporary +
                     "<Property Name=\"ShippedKeyDbPasswordExpiry\" Value=\"17x67225599\"/>",
             "", true, false, "ShippedKeyDbPasswordExpiry is not a positive number of seconds"},
            {"a stamp of 0",
             known + temporary + "<Property Name=\"ShippedKeyDbPasswordExpiry\" Value=\"0\"/>", "",
             true, false, "ShippedKeyDbPasswordExpiry is not a positive number of seconds"},
            {"after the transport", "", known + temporary + expiry, true, false,
             "follows an HTTPS transport; write it before the first ServerGroup"},
            {"a reload", known + temporary + expiry, "", false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        securityResetForTest();
        TempDir dir;
        // A reset removes the .pwexp file beside the database, so each case works on copies in a
        // directory of its own and the shared database and stash stay as they are for the other
        // tests.
        const std::string keyDb = dir.file("shipped.p12");
        writeFile(keyDb, readFile(sharedKeyDb()), 0600);
        writeFile(keyDb + ".pwexp", std::to_string(stamp) + "\n", 0600);
        const std::string stash = dir.file("shipped.sth");
        writeFile(stash, readFile(sharedStash()), 0600);
        // Set before the ParsedConfig is built, because the reset is decided while the file is
        // parsed. The last case has the same properties as the first and differs only in this
        // flag.
        securitySetStartupPass(c.startup ? 1 : 0);
        LogCapture debug(LOG_DEBUG);
        {
            ParsedConfig p("<Config>\n<Property Name=\"PluginInstallRoot\" Value=\"" +
                           std::string(VX_TEST_INSTALL_ROOT) + "\"/>\n" + c.before +
                           "\n<ServerGroup Name=\"g\"><Server Name=\"s\"><Transport "
                           "Hostname=\"localhost\" Port=\"9443\" Protocol=\"https\">"
                           "<Property Name=\"Keyring\" Value=\"" +
                           keyDb + "\"/><Property Name=\"Stashfile\" Value=\"" + stash +
                           "\"/></Transport></Server></ServerGroup>\n" + c.after + "\n</Config>\n");
            ASSERT_TRUE(p.ok()) << p.status();
            securitySetStartupPass(0);
            struct stat st {
            };
            // A failing stat() means that the file is gone, the visible sign of a reset. In the
            // cases without one it must still be there, even where a warning was logged.
            EXPECT_EQ(stat((keyDb + ".pwexp").c_str(), &st) != 0, c.reset);
            if (c.logged != nullptr) {
                EXPECT_TRUE(debug.contains(c.logged)) << c.logged;
            }
        }
        for (const std::string &line : debug.lines()) {
            EXPECT_EQ(line.find(kKeyDbPassword), std::string::npos) << line;
            EXPECT_EQ(line.find("tmp-Pw9x!"), std::string::npos) << line;
            // The stamp stays out of the echo and the parser's lines (the reset's own debug
            // line shows the database's expiry, which is the stamp when it matches).
            if (line.find("vx_config_parser: ") != std::string::npos) {
                // Only the parser's own lines are searched for the stamp, while both passwords
                // above are searched for in all captured lines.
                EXPECT_EQ(line.find("67225599"), std::string::npos) << line;
            }
        }
        // The echo of the file shows the properties with their values masked.
        EXPECT_TRUE(c.before.empty() ||
                    debug.contains("<Property Name=\"ShippedKeyDbPassword\" Value=\"********\"/>"));
    }
    securityResetForTest();
}
