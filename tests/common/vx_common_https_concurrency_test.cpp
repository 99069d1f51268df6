// Many request threads use the HTTPS transports of one shared TLS environment at once:
// handshakes, kept-alive secure connections taken from and given back to the queues, and
// reads and writes through the I/O callbacks, all at the same time.
//
// Built where the toolkit is (the normal and AddressSanitizer builds): OpenSSL is not built
// with ThreadSanitizer, whose build leaves the toolkit and its fixtures out.
#ifdef VX_TEST_INSTALL_ROOT

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"
#include "lib_security.h"
#include "vx_core_test_fixture.h"
#include "vx_global_settings.h"
#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_property.h"

namespace
{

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
                                     {"Stashfile", sharedStash()},
                                     {"certLabel", "client-a"}}) {
        Property *p = propertyCreate();
        propertySetName(p, key);
        propertySetValue(p, value.c_str());
        transportAddProperty(t, p);
    }
    // Consolidated: both servers' transports share one environment.
    EXPECT_EQ(serverAddTransport(server, t, configGetSecurityConfigs(rig.config()), 1, nullptr,
                                 nullptr, 0, 1, 1),
              1);
    serverGroupAddServer(rig.group(), server);
    return server;
}

int environmentCount(VxCoreRig &rig)
{
    int n = 0;
    ListElement *cursor = nullptr;
    List *list = configGetSecurityConfigs(rig.config());
    for (void *e = listGetHead(list, &cursor); e != nullptr; e = listGetNext(list, &cursor)) {
        ++n;
    }
    return n;
}

TEST(HttpsConcurrency, ManyThreadsShareOneEnvironmentAndTheKeptAliveConnections)
{
    securityResetForTest();
    ASSERT_EQ(setPluginInstallRoot(VX_TEST_INSTALL_ROOT), 1);
    LogCapture log(LOG_WARN);
    const TestPki &pki = sharedPki();
    // Client certificates required, so that every handshake also signs with the shared key.
    TlsServer a({.cert = &pki.server,
                 .clientCa = &pki.ca,
                 .mode = ServerMode::Http,
                 .concurrent = true});
    TlsServer b({.cert = &pki.server,
                 .clientCa = &pki.ca,
                 .mode = ServerMode::Http,
                 .concurrent = true});
    constexpr int threads = 16;
    constexpr int perThread = 20;
    std::atomic<int> failures{0};
    {
        VxCoreRig rig;
        Server *sa = addHttpsServer(rig, "a", a.port());
        Server *sb = addHttpsServer(rig, "b", b.port());
        rig.setPrimary({sa, sb});
        rig.finish();
        ASSERT_EQ(environmentCount(rig), 1);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&] {
                for (int j = 0; j < perThread; ++j) {
                    VxFakeExchange browser;
                    VxCoreRequest req(rig, browser);
                    int rc = req.createClient();
                    rc = rc != 0 ? rc : req.handle();
                    if (rc != 0 || browser.reply().status != 200 ||
                        browser.reply().body.rfind("hello ", 0) != 0) {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread &t : workers) {
            t.join();
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // Connections were kept alive and reused: never more than one per thread and server
    // (a few more when a queue was full), and each connection saw one handshake.
    EXPECT_LE(a.connections() + b.connections(), 2 * threads + 2);
    EXPECT_EQ(a.handshakes(), a.connections());
    EXPECT_EQ(b.handshakes(), b.connections());
    EXPECT_EQ(a.clientCn(), "client-a");
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find(kKeyDbPassword), std::string::npos) << line;
        ADD_FAILURE() << "unexpected log line: " << line;
    }
    securityResetForTest(); // after the rig: its environments closed while still bound
    clearPluginInstallRootForTest();
}

} // namespace

#endif
