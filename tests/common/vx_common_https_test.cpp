// Requests forwarded through the core to HTTPS application servers: the answer relayed, a
// server whose certificate is refused marked down while the other serves, and kept-alive
// TLS connections reused across requests.
#include <string>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"
#include "lib_mutex.h"
#include "lib_security.h"
#include "vx_core_test_fixture.h"
#include "vx_global_settings.h"
#include "vx_log_capture.h"
#include "vx_property.h"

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
    for (const auto &[key, value] : {std::pair<const char *, std::string>{"Keyring", sharedKeyDb()},
                                     {"Stashfile", sharedStash()}}) {
        Property *p = propertyCreate();
        propertySetName(p, key);
        propertySetValue(p, value.c_str());
        transportAddProperty(t, p);
    }
    EXPECT_EQ(serverAddTransport(server, t, configGetSecurityConfigs(rig.config()), 1, nullptr,
                                 nullptr, 0, 1, 1),
              1);
    EXPECT_EQ(serverGetSSLTransportCount(server), 1);
    serverGroupAddServer(rig.group(), server);
    return server;
}

int run(VxCoreRig &rig, VxFakeBrowser &browser)
{
    VxCoreRequest req(rig, browser);
    int rc = req.createClient();
    return rc != 0 ? rc : req.handle();
}

bool markedDown(VxCoreRig &rig, Server *server)
{
    MutexGuard guard(serverGroupGetMutex(rig.group()));
    return serverIsMarkedDown(server) != 0;
}

class CoreHttps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        securityResetForTest();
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
    TlsServer backend({.cert = &sharedPki().server, .mode = ServerMode::Http});
    {
        VxCoreRig rig;
        addHttpsServer(rig, "s1", backend.port());
        rig.finish();
        for (int i = 1; i <= 3; ++i) {
            VxFakeBrowser browser;
            ASSERT_EQ(run(rig, browser), 0);
            EXPECT_EQ(browser.status, 200);
            EXPECT_EQ(browser.respBody, "hello " + std::to_string(i)); // one connection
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
        for (int i = 0; i < 4; ++i) {
            VxFakeBrowser browser;
            ASSERT_EQ(run(rig, browser), 0);
            EXPECT_EQ(browser.status, 200);
            EXPECT_EQ(browser.respBody.rfind("hello ", 0), 0u) << browser.respBody;
        }
        EXPECT_TRUE(markedDown(rig, a));
        EXPECT_FALSE(markedDown(rig, b));
        EXPECT_EQ(impostor.handshakes(), 0); // never spoken to past the refused certificate
        EXPECT_TRUE(log.contains("failed certificate validation"));
    }
    securityResetForTest();
}
