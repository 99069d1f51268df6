// Fixtures of the toolkit tests: the libraries bound through dlopen, certificates and key
// databases made at run time, and a loopback TLS server thread.
#ifndef BXT8_TEST_SUPPORT_H
#define BXT8_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <thread>
#include <vector>

#include "bxt8.h"

// Every entry point, bound by name from the built libraries.
struct BxtApi {
    void *ssl;
    void *km;
    bxt_environment_open_fn environment_open;
    bxt_environment_close_fn environment_close;
    bxt_environment_init_fn environment_init;
    bxt_secure_soc_open_fn secure_soc_open;
    bxt_secure_soc_init_fn secure_soc_init;
    bxt_secure_soc_read_fn secure_soc_read;
    bxt_secure_soc_write_fn secure_soc_write;
    bxt_secure_soc_close_fn secure_soc_close;
    bxt_secure_soc_misc_fn secure_soc_misc;
    bxt_attribute_set_buffer_fn attribute_set_buffer;
    bxt_attribute_get_buffer_fn attribute_get_buffer;
    bxt_attribute_set_numeric_value_fn attribute_set_numeric_value;
    bxt_attribute_get_numeric_value_fn attribute_get_numeric_value;
    bxt_attribute_set_enum_fn attribute_set_enum;
    bxt_attribute_get_enum_fn attribute_get_enum;
    bxt_attribute_set_callback_fn attribute_set_callback;
    bxt_strerror_fn strerror_;
    bxt_attribute_get_cert_info_fn attribute_get_cert_info;
    bxt_get_last_validation_error_fn get_last_validation_error;
    BXTKM_Init_fn km_init;
    BXTKM_GetKeyDbPwdExpireTime_fn km_expiry;
    BXTKM_ChangeKeyDbPwd_fn km_changepw;
};

// Loaded once; null members when a symbol is missing (the test checks them).
const BxtApi &bxtApi();
std::string bxtLibPath(const char *name);

// A temporary directory removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const
    {
        return path + "/" + name;
    }
};

// A key and certificate made with the OpenSSL API.
struct TestCert {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    TestCert() = default;
    TestCert(const TestCert &) = delete;
    TestCert &operator=(const TestCert &) = delete;
    ~TestCert();
};

struct CertParams {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    bool ca = false;
    bool client = false;
    long notBeforeDays = -1; // relative to now
    long notAfterDays = 30;
    long serial = 1;
};

// Self-signed when issuer is null.
void makeCert(TestCert &out, const CertParams &params, const TestCert *issuer);
void writePem(const TestCert &c, const std::string &certPath, const std::string &keyPath);
void writeFile(const std::string &path, const std::string &text, unsigned mode);
std::string readFile(const std::string &path);

// Runs the openssl command line tool with these arguments (no shell); its exit status.
int runOpenssl(const std::vector<std::string> &args);

// A PKI: a CA, a second unrelated CA, and certificates they signed, as PEM files.
struct TestPki {
    TempDir dir;
    TestCert ca, otherCa, server, serverOtherCa, serverExpired, serverWrongName, clientA, clientB;
    TestPki();
};

// Key database holding the CA as trusted and, optionally, client certificates with labels;
// made with the openssl tool as the README tells operators to. Mode 0600.
std::string makeKeyDb(const TestPki &pki, const std::string &name, const std::string &password,
                      bool withClients);
// Stash file for the password, as the README tells (base64 of the password).
std::string makeStash(const TestPki &pki, const std::string &name, const std::string &password);

// Loopback TLS server in a thread: serves one connection at a time until stopped.
enum class ServerMode {
    Echo,           // echoes every byte back until the client closes
    SilentTcp,      // accepts the TCP connection and sends nothing
    SilentAfterTls, // completes the handshake, then sends nothing
    Http,           // answers each HTTP/1.1 request head on the connection (kept alive):
                    // 200, body "hello <n>" (n: requests on this connection), header
                    // X-Handshake: <handshakes so far>
};

struct TlsServerOptions {
    const TestCert *cert = nullptr;
    const TestCert *chainCa = nullptr;  // sent after the certificate when set
    const TestCert *clientCa = nullptr; // client certificates required and checked when set
    int maxVersion = 0;
    int minVersion = 0;
    ServerMode mode = ServerMode::Echo;
    bool concurrent = false; // each connection served on a thread of its own
};

class TlsServer
{
  public:
    explicit TlsServer(const TlsServerOptions &options);
    ~TlsServer();
    int port() const
    {
        return port_;
    }
    // Subject CN of the client certificate of the last handshake ("" when none).
    std::string clientCn();
    int handshakes() const
    {
        return handshakes_.load();
    }
    // TCP connections accepted so far.
    int connections() const
    {
        return connections_.load();
    }

  private:
    void run();
    void serve(int fd);
    TlsServerOptions options_;
    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> handshakes_{0};
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::string clientCn_;
    std::atomic<int> clientCnReady_{0};
    std::thread thread_;
    std::mutex workersMutex_;
    std::vector<std::thread> workers_; // of concurrent connections, joined at the end
};

int connectLoopback(int port);

// The certificates, key databases and stash file most tests use, made once per process in a
// temporary directory: "keydb.p12" (the CA trusted, client certificate "client-a" with its
// key), password kKeyDbPassword, "keydb.sth" its stash file; "trust.p12" only the CA.
inline constexpr const char *kKeyDbPassword = "s3cret-Kdb!";
const TestPki &sharedPki();
std::string sharedKeyDb();
std::string sharedTrustOnlyKeyDb();
std::string sharedStash();

// I/O callbacks like the plug-in's: the user data is {int32 done, int32 0, int64 seconds};
// a would-block waits up to those seconds (0 or less: without limit).
struct CallbackStats {
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<int> sockopts{0};
    std::atomic<void *> lastUserData{nullptr};
};
CallbackStats &callbackStats();
bxt_iocallback testCallbacks();

struct UserData {
    int32_t handshakeDone;
    int32_t zero;
    int64_t timeoutSeconds;
};
static_assert(sizeof(UserData) == 16);

#endif
