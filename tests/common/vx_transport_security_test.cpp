// HTTPS transports against loopback TLS servers with certificates of the tests' own CA: the
// security set-up from transport properties, sharing, and secure connections through the
// connection code (handshake, certificate refusal, client certificates, keep-alive reuse,
// time-outs).
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"
#include "lib_rio.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "vx_common.h"
#include "vx_global_settings.h"
#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_property.h"
#include "vx_server.h"
#include "vx_transport.h"

namespace
{

using Props = std::vector<std::pair<const char *, std::string>>;

// The least a secure transport needs: a key database and its stash file. Without a label the
// certLabel property is left out altogether, not set to an empty value.
Props defaultProps(const char *label = nullptr)
{
    Props p = {{"Keyring", sharedKeyDb()}, {"Stashfile", sharedStash()}};
    if (label != nullptr) {
        p.emplace_back("certLabel", label);
    }
    return p;
}

// Builds an HTTPS transport whose address is already resolved but whose security is not yet set
// up. The transport takes over each property and the caller owns the transport; passing it to
// setUp() leaves its destruction to TearDown(). A failed resolution is reported as a test failure,
// yet the transport is still returned.
Transport *makeTransport(int port, const Props &props, const char *host = "localhost")
{
    Transport *t = transportCreate();
    transportSetHostname(t, host);
    transportSetPort(t, port);
    transportSetProtocol(t, "HTTPS");
    transportSetConnectionTTL(t, 28);
    EXPECT_EQ(transportSetServerAddress(t), 1);
    for (const auto &[name, value] : props) {
        Property *p = propertyCreate();
        propertySetName(p, name);
        propertySetValue(p, value.c_str());
        transportAddProperty(t, p);
    }
    return t;
}

// The security toolkit of the build tree, found through PluginInstallRoot.
class Https : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Starts from a toolkit that is not loaded, so that each test goes through the loading
        // itself and does not depend on the tests before it.
        securityResetForTest();
        ASSERT_EQ(setPluginInstallRoot(VX_TEST_INSTALL_ROOT), 1);
        environments = listCreate();
        // The list destroys its items through a callback that returns an int, so the bool result
        // is turned into 1 or 0.
        listSetDestroyFunc(environments, [](void *item) {
            return htsecurityConfigDestroy(static_cast<HtSecurityConfig *>(item)) ? 1 : 0;
        });
    }
    void TearDown() override
    {
        // The transports go first because they may refer to environments held in the list. The
        // install root and the toolkit are reset after both, since destroying an environment needs
        // the toolkit still bound.
        for (Transport *t : transports) {
            transportDestroy(t);
        }
        listDestroy(environments); // after the transports, as configDestroy does
        clearPluginInstallRootForTest();
        securityResetForTest();
        // Holds for every test of the fixture: whatever was logged, including while transports and
        // environments were destroyed, must not contain the key database password.
        for (const std::string &line : log.lines()) {
            EXPECT_EQ(line.find(kKeyDbPassword), std::string::npos) << line;
        }
    }
    // A transport with its security set up (1) or refused (0).
    int setUp(Transport *t, int consolidate = 0, List *list = nullptr)
    {
        // Recorded before the set-up is tried, so a refused transport is destroyed by TearDown()
        // as well. It also makes transports.back() the one just set up.
        transports.push_back(t);
        // Environments go to the fixture's list unless the test names another. consolidate decides
        // whether transports with equal settings share one.
        return transportInitializeSecurity(t, list != nullptr ? list : environments, consolidate,
                                           nullptr, nullptr, 0, 1, 1);
    }
    // A new connection through the connection code, with these time-outs.
    Stream *connect(Transport *t, int *code, int64_t connectTimeout = 10, int64_t ioTimeout = 10)
    {
        int isNew = 0;
        // The stream belongs to the caller, who destroys it or queues it on the transport again.
        // On failure the result is null and code holds the reason. The final 28 is the same
        // connection lifetime that makeTransport() sets.
        return varnexGetStream(t, nullptr, code, &isNew, connectTimeout, ioTimeout, 0, 28);
    }
    // One GET on the stream; the answer's body ("" when it failed).
    static std::string get(Stream *s)
    {
        std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (writeBuffer(s, request.data(), static_cast<int>(request.size())) < 0) {
            return "";
        }
        flushStream(s);
        char line[512];
        size_t length = 0;
        bool ok = false;
        // Reads the head line by line. Lines keep their CRLF, so the blank line that ends the head
        // is "\r\n" and not an empty string.
        while (readLine(s, line, sizeof line) != nullptr) {
            std::string l(line);
            if (l.rfind("HTTP/1.1 200", 0) == 0) {
                ok = true;
            }
            if (l.rfind("Content-Length: ", 0) == 0) {
                // "Content-Length: " is 16 characters long, so the number starts at offset 16;
                // std::stoul stops at the CR after it.
                length = std::stoul(l.substr(16));
            }
            if (l == "\r\n") {
                break;
            }
        }
        // Reads exactly the announced number of bytes and leaves the connection at the start of
        // the next response, which the reuse test depends on. A status other than 200, a missing
        // or zero length and a short read all give "".
        std::string body(length, '\0');
        if (!ok || length == 0 ||
            readBuffer(s, body.data(), static_cast<int>(length)) != static_cast<int>(length)) {
            return "";
        }
        return body;
    }

    // A member, so it captures from before SetUp() until after TearDown() has searched it.
    LogCapture log;
    List *environments = nullptr;
    // Destroyed by TearDown(). A test that destroys one of these itself must also take it out of
    // here, or it would be destroyed twice.
    std::vector<Transport *> transports;
};

} // namespace

// The plain success path: set-up loads the toolkit from the install root, the connection code
// opens the secure stream, and one request is answered. The subject and serial of the server's
// certificate must then be readable from the stream.
TEST_F(Https, RequestAndAnswerOverTlsWithTheServersCertificateFacts)
{
    TlsServer server({.cert = &sharedPki().server, .mode = ServerMode::Http});
    Transport *t = makeTransport(server.port(), defaultProps());
    ASSERT_EQ(setUp(t), 1);
    EXPECT_TRUE(log.contains("vx_transport: transportInitializeSecurity: security library loading "
                             "from " VX_TEST_INSTALL_ROOT "/bxt8/bxt8_64"));
    int code = -1;
    Stream *s = connect(t, &code);
    ASSERT_NE(s, nullptr) << code;
    EXPECT_EQ(get(s), "hello 1");
    ASSERT_NE(streamGetPartnerCert(s), nullptr);
    EXPECT_NE(std::string(streamGetPartnerCert(s)).find("PARTNER CERTIFICATE DN=CN=localhost"),
              std::string::npos)
            << streamGetPartnerCert(s);
    EXPECT_NE(std::string(streamGetPartnerCert(s)).find("Serial=1234"), std::string::npos);
    EXPECT_TRUE(log.contains("lib_stream: openStream: Opening the SSL stream"));
    // The stream is destroyed here, ahead of the transport and the environment it was opened with.
    destroyStream(s);
}

TEST_F(Https, KeptAliveConnectionIsReusedWithoutANewHandshake)
{
    TlsServer server({.cert = &sharedPki().server, .mode = ServerMode::Http});
    Transport *t = makeTransport(server.port(), defaultProps());
    ASSERT_EQ(setUp(t), 1);
    int code = -1;
    Stream *s = connect(t, &code);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get(s), "hello 1");
    // Gives the live stream back to the transport's queue, where the next varnexGetStream() finds
    // it. From here on the test must not use s as its own until it gets it back.
    ASSERT_EQ(transportStreamEnqueue(t, s), 1);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int isNew = -1;
    Stream *again = varnexGetStream(t, nullptr, &code, &isNew, 10, 10, 0, 28);
    ASSERT_EQ(again, s);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(get(again), "hello 2"); // the second request on the same TLS connection
    // One connection and one handshake for two requests: the second one travelled over the
    // existing TLS session.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.handshakes(), 1);
    destroyStream(again);
}

struct Refused {
    const char *name;
    // A function and not a pointer to the certificate, so that the shared certificates are looked
    // up when the test runs and not while the parameters are being built.
    const TestCert *(*cert)();
    const char *host;
    const char *why;
    int code;
};

// Counts by walking the list with a cursor of its own; an empty list gives 0 because the first
// item is already null.
static int countOf(List *list)
{
    int n = 0;
    ListElement *cursor = nullptr;
    for (void *item = listGetHead(list, &cursor); item != nullptr;
         item = listGetNext(list, &cursor)) {
        n++;
    }
    return n;
}

class HttpsRefused : public Https, public ::testing::WithParamInterface<Refused>
{
};

TEST_P(HttpsRefused, CertificateIsRefusedAndNothingIsSent)
{
    const Refused &r = GetParam();
    TlsServer server({.cert = r.cert(), .mode = ServerMode::Http});
    Transport *t = makeTransport(server.port(), defaultProps(), r.host);
    // Set-up succeeds in every case: the transport's own settings are fine, and the server's
    // certificate is judged only when a connection is made.
    ASSERT_EQ(setUp(t), 1);
    int code = -1;
    EXPECT_EQ(connect(t, &code), nullptr);
    EXPECT_EQ(code, 2); // no connection: the forwarding loop marks the server down
    EXPECT_TRUE(log.contains("lib_stream: openStream: Failed in r_bxt_secure_soc_init: "));
    EXPECT_TRUE(log.contains("failed certificate validation"));
    EXPECT_TRUE(log.contains(r.why)) << r.why;
    // The log line must carry the specific reason as text and as number, so that an expired
    // certificate can be told from an unknown issuer or a wrong name.
    EXPECT_TRUE(log.contains("lib_stream: openStream: Failed in r_bxt_secure_soc_init: " +
                             std::string(securityErrorText(r.code)) +
                             "(bxt rc = " + std::to_string(r.code) + ")"));
    // The server counts no finished handshake, so it had no secure connection on which a request
    // could have reached it.
    EXPECT_EQ(server.handshakes(), 0);
}

// One case each for the issuer, the validity period and the host name. The case names become part
// of the test names, which allow letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Cases, HttpsRefused,
        ::testing::Values(Refused{"other_ca", [] { return &sharedPki().serverOtherCa; },
                                  "localhost", "unable to get local issuer certificate",
                                  BXT_ERR_CERT_UNTRUSTED},
                          Refused{"expired", [] { return &sharedPki().serverExpired; }, "localhost",
                                  "certificate has expired", BXT_ERR_CERT_EXPIRED},
                          Refused{"other_name", [] { return &sharedPki().serverWrongName; },
                                  "localhost", "expected \"localhost\"",
                                  BXT_ERR_CERT_NAME_MISMATCH}),
        [](const auto &param) { return std::string(param.param.name); });

TEST_F(Https, ClientCertificateChosenByLabel)
{
    TlsServer server(
            {.cert = &sharedPki().server, .clientCa = &sharedPki().ca, .mode = ServerMode::Http});
    Transport *t = makeTransport(server.port(), defaultProps("client-a"), "127.0.0.1");
    ASSERT_EQ(setUp(t), 1);
    int code = -1;
    Stream *s = connect(t, &code);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get(s), "hello 1");
    EXPECT_EQ(server.clientCn(), "client-a");
    destroyStream(s);
    // A label the key database does not hold: the transport is refused at set-up.
    Transport *bad = makeTransport(server.port(), defaultProps("client-z"));
    EXPECT_EQ(setUp(bad), 0);
    EXPECT_TRUE(log.contains("(bxt error 110)"));
}

TEST_F(Https, IoTimeOutOnASecureConnection)
{
    TlsServer server({.cert = &sharedPki().server, .mode = ServerMode::SilentAfterTls});
    Transport *t = makeTransport(server.port(), defaultProps());
    ASSERT_EQ(setUp(t), 1);
    int code = -1;
    // Ten seconds to connect but one to read: the handshake succeeds, and the silence after it
    // runs into the short limit.
    Stream *s = connect(t, &code, 10, 1);
    ASSERT_NE(s, nullptr);
    std::string request = "GET / HTTP/1.1\r\n\r\n";
    // "GET / HTTP/1.1" is 14 bytes and the two line ends add 4, which makes 18.
    ASSERT_EQ(writeBuffer(s, request.data(), static_cast<int>(request.size())), 18);
    flushStream(s);
    char line[64];
    EXPECT_EQ(readLine(s, line, sizeof line), nullptr);
    // Both flags must be set, as a caller tells a time-out from another failed read by the second
    // one.
    EXPECT_EQ(rerror(streamGetRio(s)), RIO_READ_FAILED | RIO_TIMED_OUT);
    EXPECT_TRUE(log.contains("(SSL read timeout)"));
    destroyStream(s);
}

TEST_F(Https, HandshakeTimeOutLeavesTheSocketToTheCaller)
{
    TlsServer server({.cert = &sharedPki().server, .mode = ServerMode::SilentTcp});
    Transport *t = makeTransport(server.port(), defaultProps());
    ASSERT_EQ(setUp(t), 1);
    // The test opens the socket itself, which makes it the owner. The server accepts the TCP
    // connection and stays silent, so the handshake can end only through the time-out.
    int fd = connectLoopback(server.port());
    // On a non-blocking socket a read without data returns at once, which leaves the waiting, and
    // so the time limit, to the stream code.
    setnonblock(fd);
    int code = -1;
    EXPECT_EQ(openStreamTo(fd, 1, 10, transportGetSecurityConfig(t), "localhost", &code), nullptr);
    EXPECT_EQ(code, STREAM_OPEN_SECURE_FAILED);
    EXPECT_TRUE(log.contains("lib_stream: timeout during handshake operation"));
    EXPECT_TRUE(log.contains("(bxt rc = 502)"));
    EXPECT_NE(fcntl(fd, F_GETFD), -1); // still open: the caller closes it
    close(fd);
}

TEST_F(Https, ConsolidationSharesOneEnvironmentPerKeyringAndLabel)
{
    TlsServer server({.cert = &sharedPki().server, .mode = ServerMode::Http});
    Transport *a = makeTransport(server.port(), defaultProps());
    Transport *b = makeTransport(server.port(), defaultProps());
    Transport *labelled = makeTransport(server.port(), defaultProps("client-a"));
    ASSERT_EQ(setUp(a, 1), 1);
    ASSERT_EQ(setUp(b, 1), 1);
    ASSERT_EQ(setUp(labelled, 1), 1);
    EXPECT_EQ(transportGetSecurityConfig(a), transportGetSecurityConfig(b));
    EXPECT_NE(transportGetSecurityConfig(a), transportGetSecurityConfig(labelled));
    // Three transports but two environments: a and b have the same key database and no label,
    // while the third differs by its label.
    EXPECT_EQ(countOf(environments), 2);
    EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(a)), 1);
    // The log shows how sharing comes about: the second transport's environment is recognised as a
    // duplicate and destroyed, and the transport uses the first one.
    EXPECT_TRUE(log.contains("duplicate; destroying"));
    // Both transports speak through the one environment; losing one keeps the other working.
    int code = -1;
    Stream *s = connect(b, &code);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get(s), "hello 1");
    destroyStream(s);
    // a was the first transport given to setUp(), so it is the first entry. It is removed before
    // being destroyed so that TearDown() does not touch it again.
    transports.erase(transports.begin());
    transportDestroy(a);
    s = connect(b, &code);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get(s), "hello 1");
    destroyStream(s);

    // Without sharing each transport has its own, owned by the transport.
    Transport *c = makeTransport(server.port(), defaultProps());
    Transport *d = makeTransport(server.port(), defaultProps());
    ASSERT_EQ(setUp(c, 0), 1);
    ASSERT_EQ(setUp(d, 0), 1);
    EXPECT_NE(transportGetSecurityConfig(c), transportGetSecurityConfig(d));
    EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(c)), 0);
    // Still 2: the environments of c and d did not enter the list, so they go when their
    // transports do.
    EXPECT_EQ(countOf(environments), 2);
}

TEST_F(Https, IncompleteOrUnknownPropertiesSkipTheTransport)
{
    struct Case {
        Props props;
        const char *error;
    } cases[] = {
            {{{"certLabel", "client-a"}, {"Stashfile", sharedStash()}},
             "vx_transport: transportInitializeSecurity: Keyring was not set"},
            {{{"Keyring", sharedKeyDb()}, {"certLabel", "client-a"}},
             "vx_transport: transportInitializeSecurity: No stashfile or keyring password given"},
            {{{"Keyring", sharedKeyDb()}, {"Stashfile", ""}},
             "vx_transport: transportInitializeSecurity: No stashfile or keyring password given"},
            {{{"Keyring", sharedKeyDb()}, {"Stashfile", sharedStash()}, {"Colour", "blue"}},
             "vx_transport: transportInitializeSecurity: unknown property: Colour"},
    };
    // No connection is made to port 443; set-up is refused from the properties alone. An empty
    // Stashfile counts as none given, and an unknown name is refused even when everything needed
    // is present. A refused transport must be left without a security configuration.
    for (const Case &c : cases) {
        EXPECT_EQ(setUp(makeTransport(443, c.props)), 0) << c.error;
        EXPECT_TRUE(log.contains(c.error)) << c.error;
        EXPECT_EQ(transportGetSecurityConfig(transports.back()), nullptr);
    }
    // Names ignore case; a password is a password source.
    EXPECT_EQ(setUp(makeTransport(443, {{"KEYRING", sharedKeyDb()},
                                        {"password", kKeyDbPassword},
                                        {"sslservercert", "client-a"}})),
              1);
    EXPECT_STREQ(htsecurityConfigGetCertLabel(transportGetSecurityConfig(transports.back())),
                 "client-a");
}

TEST_F(Https, InstallRootWithOrWithoutSlashAndWithoutOne)
{
    for (std::string root :
         {std::string(VX_TEST_INSTALL_ROOT), VX_TEST_INSTALL_ROOT + std::string("/")}) {
        // Unbinds the toolkit from the round before; otherwise the second root would not be used
        // for loading.
        securityResetForTest();
        ASSERT_EQ(setPluginInstallRoot(root.c_str()), 1);
        // A capture for this round alone, since the fixture's log would still hold the matching
        // line of the previous round.
        LogCapture here;
        EXPECT_EQ(setUp(makeTransport(443, defaultProps())), 1);
        EXPECT_TRUE(here.contains("security library loading from " VX_TEST_INSTALL_ROOT
                                  "/bxt8/bxt8_64"));
        // A root ending in a slash must not lead to a doubled one in the path.
        EXPECT_FALSE(here.contains("//bxt8"));
        transportDestroy(transports.back()); // its environment goes while the toolkit is bound
        transports.pop_back();
    }
    // Without an install root set-up fails before any key database matters, although the
    // properties are complete.
    securityResetForTest();
    clearPluginInstallRootForTest();
    EXPECT_EQ(setUp(makeTransport(443, defaultProps())), 0);
    EXPECT_TRUE(log.contains("vx_transport: transportInitializeSecurity:security library not "
                             "found. PluginInstallRoot is not defined."));
}

TEST_F(Https, ServerKeepsItsSecureTransportOrSkipsIt)
{
    // Declared inside the test, so the server and its transports are destroyed before TearDown()
    // destroys the environments they share.
    VxOwned<Server, serverDestroy> server(serverCreate());
    serverSetName(server.get(), "s1");
    ASSERT_EQ(serverAddTransport(server.get(), makeTransport(443, defaultProps()), environments, 1,
                                 nullptr, nullptr, 0, 1, 1),
              1);
    EXPECT_EQ(serverGetSSLTransportCount(server.get()), 1);
    // The key database comes without a stash file or password, so this transport's set-up is
    // refused. The call still returns 1, because skipping a transport is no error for the server;
    // the unchanged count and the log line are what show the skip.
    ASSERT_EQ(serverAddTransport(server.get(), makeTransport(443, {{"Keyring", sharedKeyDb()}}),
                                 environments, 1, nullptr, nullptr, 0, 1, 1),
              1);
    EXPECT_EQ(serverGetSSLTransportCount(server.get()), 1);
    EXPECT_TRUE(log.contains("vx_server: serverAddTransport: HTTPS Transport is skipped."));
}
