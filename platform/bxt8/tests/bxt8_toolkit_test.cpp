// The toolkit as the plug-in uses it: bound by name, environments from PKCS#12 key databases,
// client handshakes to loopback TLS servers, certificate checks, time-outs, key management.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"

namespace
{

// Checks the toolkit by running it against real files and loopback sockets and comparing the exact
// result codes. In the handshake tests, EnvOptions feeds makeEnv, which sets the attributes before
// initialising the environment, and Connection then opens a socket, attaches it and runs the
// handshake in its constructor, leaving the outcome in rc. Certificates, key databases and
// callback counters are shared across the process, so tests that change a file work on a copy and
// counters are compared as differences. Where the Env wrapper is used it is declared ahead of its
// Connection, because reverse destruction then closes the connection before its environment.
const BxtApi &api()
{
    return bxtApi();
}

// The defaults give a working environment on the shared key database, so a test names only what it
// changes. Emptying password without naming a stash leaves the toolkit with no password source at
// all, which one test does on purpose.
struct EnvOptions {
    std::string keyDb = sharedKeyDb();
    std::string password = kKeyDbPassword; // empty: use the stash
    std::string stash;
    std::string label;
    bool callbacks = true;
    int autoSecurity = 1;
};

// An environment, initialised; rc of the init in *initRc (the handle is closed on failure).
bxt_handle makeEnv(const EnvOptions &o, int *initRc = nullptr)
{
    bxt_handle env = nullptr;
    // These checks are EXPECT and not ASSERT because the ASSERT macros return without a value,
    // which a function returning a handle does not allow.
    EXPECT_EQ(api().environment_open(&env), BXT_OK);
    EXPECT_EQ(api().attribute_set_buffer(env, BXT_KEYRING_FILE, o.keyDb.c_str(), 0), BXT_OK);
    // An empty option is not set at all, rather than set to an empty string, so the toolkit sees
    // the attribute as never given. Text attributes go in as NUL-terminated strings with length 0.
    if (!o.password.empty()) {
        EXPECT_EQ(api().attribute_set_buffer(env, BXT_KEYRING_PW, o.password.c_str(), 0), BXT_OK);
    }
    if (!o.stash.empty()) {
        EXPECT_EQ(api().attribute_set_buffer(env, BXT_KEYRING_STASH_FILE, o.stash.c_str(), 0),
                  BXT_OK);
    }
    if (!o.label.empty()) {
        EXPECT_EQ(api().attribute_set_buffer(env, BXT_KEYRING_LABEL, o.label.c_str(), 0), BXT_OK);
    }
    EXPECT_EQ(api().attribute_set_enum(env, BXT_AUTO_SECURITY, o.autoSecurity), BXT_OK);
    if (o.callbacks) {
        bxt_iocallback cb = testCallbacks();
        EXPECT_EQ(api().attribute_set_callback(env, BXT_IO_CALLBACK, &cb), BXT_OK);
    }
    // Initialisation comes after the attributes, since it is the step that opens the key database
    // and reports a bad password, label or file.
    int rc = api().environment_init(env);
    if (initRc != nullptr) {
        *initRc = rc;
    }
    // Closing also sets env to null, so the return below yields null after a failed init. Callers
    // compare with nullptr and have nothing left to close.
    if (rc != BXT_OK) {
        api().environment_close(&env);
    }
    return env;
}

// A connection to the server, handshake run; its code in *rc.
struct Connection {
    int fd = -1;
    bxt_handle soc = nullptr;
    int rc = -1;
    // With a time-out the socket is non-blocking, as the plug-in makes it: a would-block then
    // waits in the callbacks, bounded.
    Connection(bxt_handle env, int port, const char *peer, int64_t timeoutSeconds = 0)
    {
        // The descriptor belongs to this object and not to the toolkit handle; the destructor
        // closes both.
        fd = connectLoopback(port);
        // The flag is added to the flags already set, and before the handshake, so that the
        // handshake is bounded too. With 0 the socket stays blocking and nothing limits the wait.
        if (timeoutSeconds > 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        EXPECT_EQ(api().secure_soc_open(env, &soc), BXT_OK);
        EXPECT_EQ(api().attribute_set_numeric_value(soc, BXT_FD, fd), BXT_OK);
        if (peer != nullptr) {
            EXPECT_EQ(api().attribute_set_buffer(soc, BXT_PEER_HOST_NAME, peer, 0), BXT_OK);
        }
        // The fields are handshake done, zero and seconds, so a time-out of 1 gives {0, 0, 1}. The
        // struct holds zero bytes, so its size is passed explicitly. It is a local that ends with
        // the constructor; later I/O uses the toolkit's own copy.
        UserData ud{0, 0, timeoutSeconds};
        EXPECT_EQ(api().attribute_set_buffer(soc, BXT_USER_DATA, reinterpret_cast<char *>(&ud),
                                             sizeof ud),
                  BXT_OK);
        // The code is stored and not checked here, because the refusal and time-out tests need a
        // failed handshake as their result.
        rc = api().secure_soc_init(soc);
    }
    ~Connection()
    {
        // The toolkit handle goes first, while the descriptor is still open, as anything sent on
        // closing needs it.
        if (soc != nullptr) {
            api().secure_soc_close(&soc);
        }
        close(fd);
    }
    // What the echo server sent back; "" when writing failed.
    std::string exchange(const std::string &out)
    {
        int written = 0;
        // A short write counts as a failure, because the loop below would otherwise wait for bytes
        // the server never received.
        if (api().secure_soc_write(soc, out.data(), static_cast<int>(out.size()), &written) !=
                    BXT_OK ||
            written != static_cast<int>(out.size())) {
            return "";
        }
        std::string in;
        char buf[4096];
        // One read may bring only part of the echo: for "ping" the loop goes on until 4 bytes are
        // in. An error or a zero count ends it early and the shorter text is returned, so the
        // caller's comparison fails instead of the test hanging on a closed connection.
        while (in.size() < out.size()) {
            int count = 0;
            if (api().secure_soc_read(soc, buf, sizeof buf, &count) != BXT_OK || count == 0) {
                break;
            }
            in.append(buf, static_cast<size_t>(count));
        }
        return in;
    }
    std::string buffer(int id)
    {
        char *v = nullptr;
        int n = 0;
        // The value is copied by its length, so the result does not depend on the toolkit's buffer
        // afterwards. A failed call and an empty value both give "".
        return api().attribute_get_buffer(soc, id, &v, &n) == BXT_OK ? std::string(v, n) : "";
    }
};

// Owns one environment handle. A failed init shows only as a null h, since the code is not passed
// on; tests that need the code call makeEnv themselves.
struct Env {
    bxt_handle h;
    explicit Env(const EnvOptions &o = {}) : h(makeEnv(o))
    {
    }
    ~Env()
    {
        if (h != nullptr) {
            api().environment_close(&h);
        }
    }
};

} // namespace

TEST(Bxt8Api, EveryEntryPointIsExportedByName)
{
    const BxtApi &a = api();
    ASSERT_NE(a.ssl, nullptr) << dlerror();
    ASSERT_NE(a.km, nullptr);
    // The list is kept by hand: an entry point added to BxtApi must be added here as well, or its
    // missing symbol would go unnoticed by this test.
    const void *all[] = {
            reinterpret_cast<void *>(a.environment_open),
            reinterpret_cast<void *>(a.environment_close),
            reinterpret_cast<void *>(a.environment_init),
            reinterpret_cast<void *>(a.secure_soc_open),
            reinterpret_cast<void *>(a.secure_soc_init),
            reinterpret_cast<void *>(a.secure_soc_read),
            reinterpret_cast<void *>(a.secure_soc_write),
            reinterpret_cast<void *>(a.secure_soc_close),
            reinterpret_cast<void *>(a.secure_soc_misc),
            reinterpret_cast<void *>(a.attribute_set_buffer),
            reinterpret_cast<void *>(a.attribute_get_buffer),
            reinterpret_cast<void *>(a.attribute_set_numeric_value),
            reinterpret_cast<void *>(a.attribute_get_numeric_value),
            reinterpret_cast<void *>(a.attribute_set_enum),
            reinterpret_cast<void *>(a.attribute_get_enum),
            reinterpret_cast<void *>(a.attribute_set_callback),
            reinterpret_cast<void *>(a.strerror_),
            reinterpret_cast<void *>(a.attribute_get_cert_info),
            reinterpret_cast<void *>(a.get_last_validation_error),
            reinterpret_cast<void *>(a.km_init),
            reinterpret_cast<void *>(a.km_expiry),
            reinterpret_cast<void *>(a.km_changepw),
    };
    for (const void *f : all) {
        EXPECT_NE(f, nullptr);
    }
    // The libraries export nothing of their internals.
    EXPECT_EQ(dlsym(a.ssl, "bxtKeyDbDecode"), nullptr);
    // A lookup through a library handle also searches that library's dependencies, so this shows
    // too that the SSL library does not pull in the key management one.
    EXPECT_EQ(dlsym(a.ssl, "BXTKM_Init"), nullptr);
}

TEST(Bxt8Api, EveryCodeHasItsOwnTextAndUnknownCodesHaveOne)
{
// Turns each entry of the code table into a {value, text} row and drops the name, so a code added
// to the table is tested without a change here.
#define BXT8_CODE_(name, value, text) {value, text},
    struct Row {
        int code;
        const char *text;
    } rows[] = {BXT_CODE_TABLE(BXT8_CODE_)};
#undef BXT8_CODE_
    for (const Row &r : rows) {
        EXPECT_STREQ(api().strerror_(r.code), r.text) << r.code;
    }
    // Pinned as plain numbers, because the loop above takes both sides from the same table and
    // would still pass if the codes were renumbered.
    EXPECT_EQ(BXT_OK, 0);
    EXPECT_EQ(BXT_ERR_WOULD_BLOCK, 502);
    for (int code : {-1, 7777, 503}) {
        // ASSERT, since strlen on a null pointer in the next check would crash the test run.
        ASSERT_NE(api().strerror_(code), nullptr);
        EXPECT_GT(strlen(api().strerror_(code)), 0u);
    }
}

TEST(Bxt8Handshake, RequestAndAnswerThroughTheCallbacksWithPartnerFacts)
{
    TlsServer server({.cert = &sharedPki().server});
    Env env;
    ASSERT_NE(env.h, nullptr);
    // The counters cover the whole process and earlier tests have raised them, so only an increase
    // from this point says anything about this connection.
    int readsBefore = callbackStats().reads.load();
    Connection c(env.h, server.port(), "localhost");
    ASSERT_EQ(c.rc, BXT_OK) << api().strerror_(c.rc);
    EXPECT_EQ(c.exchange("GET / HTTP/1.1\r\n\r\n"), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_GT(callbackStats().reads.load(), readsBefore); // all I/O went through ours
    bxt_cert_data_elem *e = nullptr;
    int n = 0;
    ASSERT_EQ(api().attribute_get_cert_info(c.soc, BXT_CERT_INFO_PARTNER, &e, &n), BXT_OK);
    std::string dn;
    std::string serial;
    // The elements come in an array of n entries found by id, not by position, and each value is
    // taken with its own length. An id that is absent leaves its string empty and fails the checks
    // below.
    for (int i = 0; i < n; i++) {
        if (e[i].id == BXT_CERT_SUBJECT_DN) {
            dn.assign(e[i].value, e[i].length);
        }
        if (e[i].id == BXT_CERT_SERIAL_NUMBER) {
            serial.assign(e[i].value, e[i].length);
        }
    }
    EXPECT_NE(dn.find("CN=localhost"), std::string::npos) << dn;
    EXPECT_EQ(serial, "1234");
    // The user data the callbacks get is the toolkit's own copy, the one get_buffer gives.
    char *ud = nullptr;
    int len = 0;
    ASSERT_EQ(api().attribute_get_buffer(c.soc, BXT_USER_DATA, &ud, &len), BXT_OK);
    EXPECT_EQ(len, 16);
    // Compares addresses, not contents: the callbacks must have been handed the very buffer that
    // get_buffer returns.
    EXPECT_EQ(callbackStats().lastUserData.load(), ud);
}

TEST(Bxt8Handshake, IpAddressIsCheckedAgainstTheIpSubjectAltName)
{
    TlsServer server({.cert = &sharedPki().server});
    Env env;
    Connection ok(env.h, server.port(), "127.0.0.1");
    EXPECT_EQ(ok.rc, BXT_OK) << api().strerror_(ok.rc);
}

// One refused handshake. The certificate is given as a function because the parameter values are
// built when the tests are registered; calling it inside the test delays making the shared PKI
// until it is needed.
struct Refusal {
    const char *name;
    const TestCert *(*cert)();
    const char *peer;
    int code;
    const char *logText;
};

class Bxt8Refusal : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(Bxt8Refusal, ServerCertificateIsRefusedWithItsFacts)
{
    const Refusal &r = GetParam();
    TlsServer server({.cert = r.cert()});
    Env env;
    Connection c(env.h, server.port(), r.peer);
    EXPECT_EQ(c.rc, r.code) << api().strerror_(c.rc);
    // Validation facts are expected only for codes of 600 and above. An empty logText would match
    // any log, so a case in that range needs a real text to prove anything.
    if (r.code >= 600) {
        EXPECT_EQ(api().get_last_validation_error(c.soc), r.code);
        EXPECT_NE(c.buffer(BXT_VALIDATION_LOG).find(r.logText), std::string::npos)
                << c.buffer(BXT_VALIDATION_LOG);
        EXPECT_NE(c.buffer(BXT_VALIDATION_FAILED_SUBJECT).find("CN="), std::string::npos);
    }
    int count = 0;
    char buf[16];
    // A refused connection must stay unusable: a caller that ignores the handshake code still gets
    // no data.
    EXPECT_NE(api().secure_soc_read(c.soc, buf, sizeof buf, &count), BXT_OK);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, Bxt8Refusal,
        ::testing::Values(Refusal{"other_ca", [] { return &sharedPki().serverOtherCa; },
                                  "localhost", BXT_ERR_CERT_UNTRUSTED,
                                  "issuer=\"CN=other CA,O=bxt8 test\""},
                          Refusal{"expired", [] { return &sharedPki().serverExpired; }, "localhost",
                                  BXT_ERR_CERT_EXPIRED, "valid from"},
                          Refusal{"other_name", [] { return &sharedPki().serverWrongName; },
                                  "localhost", BXT_ERR_CERT_NAME_MISMATCH,
                                  "expected \"localhost\""},
                          Refusal{"other_ip", [] { return &sharedPki().server; }, "127.0.0.2",
                                  BXT_ERR_CERT_NAME_MISMATCH, "expected \"127.0.0.2\""},
                          Refusal{"no_peer_name", [] { return &sharedPki().server; }, nullptr,
                                  BXT_ERR_NO_PEER_NAME, ""}),
        [](const auto &param) { return std::string(param.param.name); });

TEST(Bxt8Handshake, ClientCertificateChosenByLabelIsWhatTheServerChecks)
{
    TlsServer server({.cert = &sharedPki().server, .clientCa = &sharedPki().ca});
    {
        // The inner scope closes the first connection before the second begins. This server
        // handles one connection at a time, so the second handshake would otherwise wait behind
        // the first, without a time-out.
        Env env({.label = "client-a"});
        ASSERT_NE(env.h, nullptr);
        Connection c(env.h, server.port(), "localhost");
        ASSERT_EQ(c.rc, BXT_OK) << api().strerror_(c.rc);
        EXPECT_EQ(c.exchange("ping"), "ping");
        EXPECT_EQ(server.clientCn(), "client-a");
    }
    // Without a label no client certificate is sent, and this server insists on one.
    Env plain;
    Connection c(plain.h, server.port(), "localhost");
    // Either step may show the refusal. In TLS 1.3 the client can finish its handshake before the
    // server has judged the client certificate, so the failure may appear only in the exchange,
    // which is skipped when the handshake already failed.
    bool refused = c.rc != BXT_OK || c.exchange("ping") != "ping";
    EXPECT_TRUE(refused);
}

TEST(Bxt8Environment, UnknownLabelWrongPasswordAndNoTrustFailInit)
{
    int rc = 0;
    // Each case changes one option of a working set, so the code can come only from that option.
    // The null result also shows that makeEnv left no handle open.
    EXPECT_EQ(makeEnv({.label = "client-z"}, &rc), nullptr);
    EXPECT_EQ(rc, BXT_ERR_LABEL_NOT_FOUND);
    EXPECT_EQ(makeEnv({.password = "wrong"}, &rc), nullptr);
    EXPECT_EQ(rc, BXT_ERR_KEYDB_PASSWORD);
    EXPECT_EQ(makeEnv({.keyDb = sharedPki().dir.file("missing.p12")}, &rc), nullptr);
    EXPECT_EQ(rc, BXT_ERR_KEYDB_OPEN);
    EXPECT_EQ(makeEnv({.password = ""}, &rc), nullptr);
    EXPECT_EQ(rc, BXT_ERR_NO_PASSWORD);
    std::string notP12 = sharedPki().dir.file("not.p12");
    // Mode 0600 keeps the permission check out of the way, so the content is what gets refused.
    writeFile(notP12, "not a key database", 0600);
    EXPECT_EQ(makeEnv({.keyDb = notP12}, &rc), nullptr);
    EXPECT_EQ(rc, BXT_ERR_KEYDB_FORMAT);
}

TEST(Bxt8Environment, StashFileOpensTheKeyDatabase)
{
    TlsServer server({.cert = &sharedPki().server});
    // With the password empty makeEnv never sets it, so the stash is the only way to open the
    // database.
    Env env({.password = "", .stash = sharedStash()});
    ASSERT_NE(env.h, nullptr);
    Connection c(env.h, server.port(), "localhost");
    EXPECT_EQ(c.rc, BXT_OK);
}

TEST(Bxt8Environment, FilesOthersMayReadAreRefused)
{
    const TestPki &pki = sharedPki();
    // Copies, because the modes are changed below and other tests rely on the shared files staying
    // usable.
    std::string keyDb = pki.dir.file("open.p12");
    writeFile(keyDb, readFile(sharedKeyDb()), 0600);
    std::string stash = pki.dir.file("open.sth");
    writeFile(stash, readFile(sharedStash()), 0600);
    // A single group or other bit is enough for refusal, and write access counts as well as read:
    // 0620 fails although nobody else can read the file. 0400 passes, as the owner only needs to
    // read.
    struct Case {
        std::string path;
        unsigned mode;
        bool isStash;
        int code;
    } cases[] = {
            {keyDb, 0640, false, BXT_ERR_KEYDB_PERMISSIONS},
            {keyDb, 0604, false, BXT_ERR_KEYDB_PERMISSIONS},
            {keyDb, 0620, false, BXT_ERR_KEYDB_PERMISSIONS},
            {keyDb, 0400, false, BXT_OK},
            {stash, 0640, true, BXT_ERR_STASH_PERMISSIONS},
            {stash, 0644, true, BXT_ERR_STASH_PERMISSIONS},
            {stash, 0600, true, BXT_OK},
    };
    for (const Case &c : cases) {
        // Only the file under test gets the odd mode and the other is set back to 0600. For
        // {stash, 0640} the database is 0600, so the stash code cannot be hidden by an error about
        // the database, nor by a mode left from an earlier row.
        chmod(keyDb.c_str(), c.isStash ? 0600 : c.mode);
        chmod(stash.c_str(), c.isStash ? c.mode : 0600);
        int rc = -1;
        EnvOptions o{.keyDb = keyDb};
        if (c.isStash) {
            o.password = "";
            o.stash = stash;
        }
        bxt_handle env = makeEnv(o, &rc);
        EXPECT_EQ(rc, c.code) << c.path << " mode " << std::oct << c.mode;
        if (env != nullptr) {
            api().environment_close(&env);
        }
    }
}

TEST(Bxt8Environment, OptionalFacilitiesFailClearlyWhenAbsent)
{
    bxt_handle env = nullptr;
    ASSERT_EQ(api().environment_open(&env), BXT_OK);
    // No PKCS#11 provider is installed here.
    EXPECT_EQ(api().attribute_set_buffer(env, BXT_PKCS11_DRIVER_PATH, "/no/such/driver.so", 0),
              BXT_ERR_PKCS11_UNAVAILABLE);
    EXPECT_EQ(api().attribute_set_enum(env, BXT_ACCELERATOR_NCIPHER_NF,
                                       BXT_ACCELERATOR_NCIPHER_NF_ON),
              BXT_ERR_ACCELERATOR_UNAVAILABLE);
    EXPECT_EQ(api().attribute_set_enum(env, BXT_ACCELERATOR_NCIPHER_NF,
                                       BXT_ACCELERATOR_NCIPHER_NF_OFF),
              BXT_OK);
    EXPECT_EQ(api().attribute_set_enum(env, BXT_CRYPTO_OFFLOAD, BXT_CRYPTO_OFFLOAD_OFF), BXT_OK);
    // FIPS: the provider's answer, and never a quiet success without it.
    int fips = api().attribute_set_enum(env, BXT_FIPS_MODE, BXT_FIPS_MODE_ON);
    // Both answers are accepted since they depend on the OpenSSL installation. After a refusal the
    // mode must still read as off, so a caller cannot take a failed request for an active one.
    EXPECT_TRUE(fips == BXT_OK || fips == BXT_ERR_FIPS_UNAVAILABLE) << fips;
    if (fips != BXT_OK) {
        int value = 0;
        EXPECT_EQ(api().attribute_get_enum(env, BXT_FIPS_MODE, &value), BXT_OK);
        EXPECT_EQ(value, BXT_FIPS_MODE_OFF);
    }
    // Secrets are write-only.
    EXPECT_EQ(api().attribute_set_buffer(env, BXT_KEYRING_PW, "pw", 0), BXT_OK);
    char *v = nullptr;
    int n = 0;
    // The password was accepted just above, so this code means reading is refused and not that the
    // value is unset.
    EXPECT_EQ(api().attribute_get_buffer(env, BXT_KEYRING_PW, &v, &n), BXT_ERR_WRITE_ONLY);
    EXPECT_EQ(api().attribute_get_buffer(env, BXT_LIB_VERSION_TEXT, &v, &n), BXT_OK);
    EXPECT_NE(std::string(v, n).find("OpenSSL"), std::string::npos);
    EXPECT_EQ(api().attribute_set_buffer(env, BXT_TLS12_SIGALGS, "BXT_TLS_SIGALG_NONSENSE", 0),
              BXT_ERR_BAD_VALUE);
    api().environment_close(&env);
    // makeEnv depends on this: it returns the handle after closing it and its callers expect null.
    EXPECT_EQ(env, nullptr);
}

TEST(Bxt8Protocols, AutomaticSecurityRefusesServersBelowTls12)
{
    TlsServer old({.cert = &sharedPki().server, .maxVersion = TLS1_1_VERSION});
    Env env;
    Connection c(env.h, old.port(), "localhost");
    // Only failure is required, not a particular code, as either side may end the negotiation.
    EXPECT_NE(c.rc, BXT_OK);
    // TLS 1.2 only, one by one.
    TlsServer tls12({.cert = &sharedPki().server, .maxVersion = TLS1_2_VERSION});
    // Built by hand because makeEnv always sets BXT_AUTO_SECURITY and has no options for single
    // protocols. No callbacks are set either, so this connection also covers the toolkit's own
    // socket I/O.
    bxt_handle h = nullptr;
    ASSERT_EQ(api().environment_open(&h), BXT_OK);
    api().attribute_set_buffer(h, BXT_KEYRING_FILE, sharedKeyDb().c_str(), 0);
    api().attribute_set_buffer(h, BXT_KEYRING_PW, kKeyDbPassword, 0);
    EXPECT_EQ(api().attribute_set_enum(h, BXT_PROTOCOL_TLSV13, 0), BXT_OK);
    EXPECT_EQ(api().attribute_set_buffer(h, BXT_TLS12_SIGALGS,
                                         "BXT_TLS_SIGALG_ECDSA_WITH_SHA256,"
                                         "BXT_TLS_SIGALG_RSA_WITH_SHA256",
                                         0),
              BXT_OK);
    ASSERT_EQ(api().environment_init(h), BXT_OK);
    Connection c12(h, tls12.port(), "localhost");
    EXPECT_EQ(c12.rc, BXT_OK) << api().strerror_(c12.rc);
    api().environment_close(&h);
}

TEST(Bxt8Timeouts, SilentServerGivesTheWouldBlockCode)
{
    // Handshake against a server that never answers, then a read from one that answers the
    // handshake only: both end with 502 after the user data's time-out.
    TlsServer tcp({.cert = &sharedPki().server, .mode = ServerMode::SilentTcp});
    TlsServer tls({.cert = &sharedPki().server, .mode = ServerMode::SilentAfterTls});
    Env env;
    {
        // The 1 makes the socket non-blocking and bounds the wait in the callbacks to one second.
        // With the default of 0 the handshake would wait on the silent server without end.
        Connection c(env.h, tcp.port(), "localhost", 1);
        EXPECT_EQ(c.rc, BXT_ERR_WOULD_BLOCK);
    }
    Connection c(env.h, tls.port(), "localhost", 1);
    // The handshake has to succeed first, otherwise the read below would fail for another reason
    // than the time-out.
    ASSERT_EQ(c.rc, BXT_OK);
    char buf[4096];
    int count = 0;
    EXPECT_EQ(api().secure_soc_read(c.soc, buf, sizeof buf, &count), BXT_ERR_WOULD_BLOCK);
    EXPECT_EQ(count, 0);
}

TEST(Bxt8KeyManagement, PasswordChangeRewritesAtomicallyAndKeepsTheMode)
{
    const TestPki &pki = sharedPki();
    // A copy of its own, since the password change would lock every later test out of the shared
    // database.
    std::string keyDb = pki.dir.file("change.p12");
    writeFile(keyDb, readFile(sharedKeyDb()), 0600);
    // Taken before any change, so that the inode number can be compared afterwards.
    struct stat before;
    ASSERT_EQ(stat(keyDb.c_str(), &before), 0);
    EXPECT_EQ(api().km_init(), BXT_OK);
    int64_t expiry = -1;
    EXPECT_EQ(api().km_expiry(keyDb.c_str(), kKeyDbPassword, &expiry), BXT_OK);
    EXPECT_EQ(expiry, 0); // none recorded
    EXPECT_EQ(api().km_expiry(keyDb.c_str(), "wrong", &expiry), BXT_ERR_KEYDB_PASSWORD);

    // A wrong old password changes nothing.
    std::string original = readFile(keyDb);
    EXPECT_EQ(api().km_changepw(keyDb.c_str(), "wrong", "new-pass", 0), BXT_ERR_KEYDB_PASSWORD);
    // Compares the whole content, so a rewrite that merely kept the old password would be noticed
    // too.
    EXPECT_EQ(readFile(keyDb), original);

    ASSERT_EQ(api().km_changepw(keyDb.c_str(), kKeyDbPassword, "new-pass", 1893456000), BXT_OK);
    struct stat after;
    ASSERT_EQ(stat(keyDb.c_str(), &after), 0);
    // A different inode shows that a new file took the name. A reader therefore finds either the
    // old database or the new one, not a half-written one.
    EXPECT_NE(after.st_ino, before.st_ino); // replaced by rename, never rewritten in place
    // The new file does not inherit the mode by itself, so it is checked. The mask drops the file
    // type and keeps the permission bits.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(api().km_expiry(keyDb.c_str(), "new-pass", &expiry), BXT_OK);
    EXPECT_EQ(expiry, 1893456000);
    int rc = 0;
    // The password is left at its default, the old one, which must no longer open the database.
    EXPECT_EQ(makeEnv({.keyDb = keyDb}, &rc), nullptr);
    EXPECT_EQ(rc, BXT_ERR_KEYDB_PASSWORD);
    // The label and the trusted CA survive the rewrite.
    TlsServer server({.cert = &pki.server, .clientCa = &pki.ca});
    Env env({.keyDb = keyDb, .password = "new-pass", .label = "client-a"});
    ASSERT_NE(env.h, nullptr);
    Connection c(env.h, server.port(), "localhost");
    EXPECT_EQ(c.rc, BXT_OK);
    EXPECT_EQ(c.exchange("x"), "x");
    EXPECT_EQ(server.clientCn(), "client-a");

    // Back, without expiry.
    ASSERT_EQ(api().km_changepw(keyDb.c_str(), "new-pass", kKeyDbPassword, 0), BXT_OK);
    EXPECT_EQ(api().km_expiry(keyDb.c_str(), kKeyDbPassword, &expiry), BXT_OK);
    EXPECT_EQ(expiry, 0);
    // Clearing the expiry must also leave no ".pwexp" file beside the database; a non-zero result
    // means the file does not exist.
    EXPECT_NE(access((keyDb + ".pwexp").c_str(), F_OK), 0);
    // Still a PKCS#12 file the openssl tool reads, and no temporary file is left beside it.
    EXPECT_EQ(runOpenssl({"pkcs12", "-in", keyDb, "-passin", std::string("pass:") + kKeyDbPassword,
                          "-noout"}),
              0);
    DIR *dir = opendir(pki.dir.path.c_str());
    ASSERT_NE(dir, nullptr);
    // rfind with position 0 is a test for a prefix. "change.p12" itself lacks the final dot and
    // passes, while a leftover such as "change.p12.tmp" would give 0 and fail.
    for (dirent *d = readdir(dir); d != nullptr; d = readdir(dir)) {
        EXPECT_NE(std::string(d->d_name).rfind("change.p12.", 0), 0u) << d->d_name;
    }
    closedir(dir);
}

TEST(Bxt8KeyManagement, ReadableByOthersIsRefusedToo)
{
    std::string keyDb = sharedPki().dir.file("km-open.p12");
    // The password given below is the right one, so the mode alone can cause the refusal, for
    // reading the expiry as well as for changing the password.
    writeFile(keyDb, readFile(sharedKeyDb()), 0644);
    int64_t expiry = 0;
    EXPECT_EQ(api().km_expiry(keyDb.c_str(), kKeyDbPassword, &expiry), BXT_ERR_KEYDB_PERMISSIONS);
    EXPECT_EQ(api().km_changepw(keyDb.c_str(), kKeyDbPassword, "x", 0), BXT_ERR_KEYDB_PERMISSIONS);
}
