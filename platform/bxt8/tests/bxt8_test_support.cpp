/*
 * Gives the tests what they need to drive the library against a real TLS peer on the loopback
 * interface. The library is loaded at run time into a table of function pointers, and a small PKI
 * is generated in a temporary directory that also holds the key databases and stash files.
 * TlsServer accepts connections on its own thread and behaves according to its mode, while the
 * socket callbacks count calls and apply time-outs. The shared fixtures are built on first use and
 * live until the process exits, since the files they name lie in the shared PKI's directory.
 */
#include "bxt8_test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

// Guards clientCn_, which a serving thread writes while the test reads it. One mutex serves all
// TlsServer objects.
std::mutex cnMutex;

// The slot's own type drives the cast, so each pointer gets its signature from BxtApi. A missing
// library or symbol leaves the slot null and reports nothing here.
template <typename F>
void bind(void *lib, const char *name, F &slot)
{
    slot = lib != nullptr ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    // nftw stops at the first non-zero result, so an entry that cannot be removed ends the
    // clean-up.
    return remove(path);
}

void addExt(X509 *x, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets values such as "hash" and "keyid:always" be computed from the keys of the
    // subject and the issuer.
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << "extension " << nid << " " << value;
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

std::string bxtLibPath(const char *name)
{
    return std::string(BXT8_LIB_DIR) + "/" + name;
}

// Loads the libraries on the first call and keeps them open for the rest of the process, so the
// pointers stay valid.
const BxtApi &bxtApi()
{
    static BxtApi api = [] {
        BxtApi a{};
        // Loaded first and with RTLD_GLOBAL, so that its symbols are available when the second
        // library is resolved.
        a.km = dlopen(bxtLibPath("libbxt8km_64.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
        a.ssl = dlopen(bxtLibPath("libbxt8ssl_64.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
        bind(a.ssl, "bxt_environment_open", a.environment_open);
        bind(a.ssl, "bxt_environment_close", a.environment_close);
        bind(a.ssl, "bxt_environment_init", a.environment_init);
        bind(a.ssl, "bxt_secure_soc_open", a.secure_soc_open);
        bind(a.ssl, "bxt_secure_soc_init", a.secure_soc_init);
        bind(a.ssl, "bxt_secure_soc_read", a.secure_soc_read);
        bind(a.ssl, "bxt_secure_soc_write", a.secure_soc_write);
        bind(a.ssl, "bxt_secure_soc_close", a.secure_soc_close);
        bind(a.ssl, "bxt_secure_soc_misc", a.secure_soc_misc);
        bind(a.ssl, "bxt_attribute_set_buffer", a.attribute_set_buffer);
        bind(a.ssl, "bxt_attribute_get_buffer", a.attribute_get_buffer);
        bind(a.ssl, "bxt_attribute_set_numeric_value", a.attribute_set_numeric_value);
        bind(a.ssl, "bxt_attribute_get_numeric_value", a.attribute_get_numeric_value);
        bind(a.ssl, "bxt_attribute_set_enum", a.attribute_set_enum);
        bind(a.ssl, "bxt_attribute_get_enum", a.attribute_get_enum);
        bind(a.ssl, "bxt_attribute_set_callback", a.attribute_set_callback);
        bind(a.ssl, "bxt_strerror", a.strerror_);
        bind(a.ssl, "bxt_attribute_get_cert_info", a.attribute_get_cert_info);
        bind(a.ssl, "bxt_get_last_validation_error", a.get_last_validation_error);
        bind(a.km, "BXTKM_Init", a.km_init);
        bind(a.km, "BXTKM_GetKeyDbPwdExpireTime", a.km_expiry);
        bind(a.km, "BXTKM_ChangeKeyDbPwd", a.km_changepw);
        return a;
    }();
    return api;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bxt8test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        // The path stays empty after a failure, which tells the destructor that there is nothing
        // to remove.
        return;
    }
    path = buf.data();
}

TempDir::~TempDir()
{
    if (!path.empty()) {
        // FTW_DEPTH visits the contents before their directory, because remove() fails on a
        // directory that is not empty. FTW_PHYS keeps the walk from following symbolic links out
        // of the tree.
        nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

TestCert::~TestCert()
{
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Makes a P-256 key and a certificate for it, signed by issuer or, if that is null, by itself. out
// has to be empty, since its pointers are overwritten without being freed.
void makeCert(TestCert &out, const CertParams &params, const TestCert *issuer)
{
    out.key = EVP_EC_gen("P-256");
    ASSERT_NE(out.key, nullptr);
    X509 *x = X509_new();
    // Stored at once, so that TestCert's destructor frees the certificate even if a later
    // assertion leaves this function.
    out.cert = x;
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), params.serial);
    // Day offsets count from now, and negative ones lie in the past: -30 gives -2592000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(x), params.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), params.notAfterDays * 86400L);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("bxt8 test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(params.commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->cert) : name);
    X509_set_pubkey(x, out.key);
    // A self-signed certificate is its own issuer, for the extensions as well.
    X509 *issuerCert = issuer != nullptr ? issuer->cert : x;
    // The order matters for self-signed certificates: the authority key identifier is copied from
    // the issuer's subject key identifier, which here is the one just added. The public key must
    // be set before both.
    addExt(x, issuerCert, NID_subject_key_identifier, "hash");
    addExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (params.ca) {
        addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExt(x, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExt(x, issuerCert, NID_ext_key_usage, params.client ? "clientAuth" : "serverAuth");
    }
    std::string san;
    for (const std::string &d : params.dnsNames) {
        san += (san.empty() ? "DNS:" : ",DNS:") + d;
    }
    for (const std::string &ip : params.ipAddresses) {
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!san.empty()) {
        addExt(x, issuerCert, NID_subject_alt_name, san);
    }
    // Signing comes last, because the signature covers all the fields and extensions set above.
    ASSERT_GT(X509_sign(x, issuer != nullptr ? issuer->key : out.key, EVP_sha256()), 0);
}

// An empty keyPath writes the certificate alone. The key is stored without a passphrase.
void writePem(const TestCert &c, const std::string &certPath, const std::string &keyPath)
{
    FILE *f = fopen(certPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, c.cert);
    fclose(f);
    if (!keyPath.empty()) {
        f = fopen(keyPath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_PrivateKey(f, c.key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        chmod(keyPath.c_str(), 0600);
    }
}

void writeFile(const std::string &path, const std::string &text, unsigned mode)
{
    // The temporary stream is destroyed at the end of this statement, so the data is on file
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the openssl command found on the PATH and returns its exit status: 127 if it could not be
// started, -1 if fork or waitpid failed or a signal ended it. Standard output is discarded; error
// messages still show in the test log.
int runOpenssl(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    std::string prog = "openssl";
    argv.push_back(prog.data());
    // argv points into these strings, so the copy must stay unchanged until execvp has run.
    std::vector<std::string> copy = args;
    for (std::string &a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
        }
        execvp("openssl", argv.data());
        // _exit skips the exit handlers. A normal exit in the child would destroy the static
        // fixtures and delete the directory the parent is still using.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two authorities come first because the others are signed with them. Each faulty server
// certificate differs from the good one in one checked respect: its authority, its dates or its
// name. A test can therefore expect one particular error code.
TestPki::TestPki()
{
    makeCert(ca, {.commonName = "bxt8 test CA", .ca = true, .notAfterDays = 365, .serial = 1},
             nullptr);
    makeCert(otherCa, {.commonName = "other CA", .ca = true, .notAfterDays = 365, .serial = 2},
             nullptr);
    makeCert(server,
             {.commonName = "localhost",
              .dnsNames = {"localhost"},
              .ipAddresses = {"127.0.0.1"},
              .serial = 0x1234},
             &ca);
    makeCert(serverOtherCa, {.commonName = "localhost", .dnsNames = {"localhost"}, .serial = 11},
             &otherCa);
    // Valid from 30 days ago until yesterday, with the right name and authority, so only the
    // expiry check fails.
    makeCert(serverExpired,
             {.commonName = "localhost",
              .dnsNames = {"localhost"},
              .notBeforeDays = -30,
              .notAfterDays = -1,
              .serial = 12},
             &ca);
    makeCert(serverWrongName,
             {.commonName = "other.example", .dnsNames = {"other.example"}, .serial = 13}, &ca);
    makeCert(clientA, {.commonName = "client-a", .client = true, .serial = 21}, &ca);
    makeCert(clientB, {.commonName = "client-b", .client = true, .serial = 22}, &ca);
    writePem(ca, dir.file("ca.pem"), "");
    writePem(clientA, dir.file("client-a.pem"), dir.file("client-a.key"));
    writePem(clientB, dir.file("client-b.pem"), dir.file("client-b.key"));
}

std::string makeKeyDb(const TestPki &pki, const std::string &name, const std::string &password,
                      bool withClients)
{
    std::string out = pki.dir.file(name);
    std::string pass = "pass:" + password;
    if (!withClients) {
        EXPECT_EQ(runOpenssl({"pkcs12", "-export", "-nokeys", "-in", pki.dir.file("ca.pem"),
                              "-caname", "bxt8 test CA", "-out", out, "-passout", pass}),
                  0);
    } else {
        // One file per client, then merged: openssl pkcs12 -export takes one key at a time.
        std::string a = pki.dir.file(name + ".a.pem");
        std::string both =
                readFile(pki.dir.file("client-a.pem")) + readFile(pki.dir.file("client-a.key"));
        writeFile(a, both, 0600);
        EXPECT_EQ(runOpenssl({"pkcs12", "-export", "-in", a, "-name", "client-a", "-certfile",
                              pki.dir.file("ca.pem"), "-caname", "bxt8 test CA", "-out", out,
                              "-passout", pass}),
                  0);
    }
    chmod(out.c_str(), 0600);
    return out;
}

// Writes the password in base64 and returns the file's path. The -A option keeps the output on one
// line, without breaks.
std::string makeStash(const TestPki &pki, const std::string &name, const std::string &password)
{
    std::string plain = pki.dir.file(name + ".plain");
    writeFile(plain, password, 0600);
    std::string out = pki.dir.file(name);
    EXPECT_EQ(runOpenssl({"base64", "-A", "-in", plain, "-out", out}), 0);
    // The clear-text copy is needed only as input for the command.
    unlink(plain.c_str());
    chmod(out.c_str(), 0600);
    return out;
}

// Returns a connected blocking socket that the caller must close, or -1 after adding a test
// failure.
int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect: " << strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Sets up the context and the listening socket before the thread starts, so a client can connect
// as soon as the constructor returns.
TlsServer::TlsServer(const TlsServerOptions &options) : options_(options)
{
    // A client that goes away while the server writes must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, options.cert->cert);
    SSL_CTX_use_PrivateKey(ctx_, options.cert->key);
    if (options.chainCa != nullptr) {
        SSL_CTX_add1_chain_cert(ctx_, options.chainCa->cert);
    }
    if (options.clientCa != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), options.clientCa->cert);
        // With a client authority set, a client that sends no certificate is refused during the
        // handshake.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (options.maxVersion != 0) {
        SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
    }
    if (options.minVersion != 0) {
        SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel picks a free one and getsockname reads it back. Test
    // runs in parallel thus do not compete for a port.
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(wakeFd_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "server socket: " << strerror(errno);
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

// Stops the threads before closing what they use. The accept thread is joined first because it
// adds to workers_; once it has ended, the list can be walked without the lock.
TlsServer::~TlsServer()
{
    stop_ = true;
    if (wakeFd_[1] >= 0) {
        (void) !write(wakeFd_[1], "x", 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (std::thread &w : workers_) {
        w.join();
    }
    close(listenFd_);
    close(wakeFd_[0]);
    close(wakeFd_[1]);
    SSL_CTX_free(ctx_);
}

std::string TlsServer::clientCn()
{
    std::lock_guard<std::mutex> g(cnMutex);
    return clientCn_;
}

// Waits until fd is readable or the server is stopped; false when stopped.
static bool waitReadable(int fd, int wakeFd)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    // Stopping takes priority: if data and the wake-up arrive together, the result is false.
    return (p[1].revents & POLLIN) == 0;
}

// Answers the requests of one connection until the client closes; false then.
static bool serveHttp(SSL *ssl, int fd, int wakeFd, int handshakes)
{
    std::string head;
    int served = 0;
    char buf[4096];
    for (;;) {
        // A request ends at the blank line. Several requests may arrive in one read, and one may
        // be spread over many, so head keeps what has not been answered yet.
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            head.erase(0, end + 4);
            served++;
            std::string body = "hello " + std::to_string(served);
            std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nX-Handshake: " + std::to_string(handshakes) + "\r\n\r\n" + body;
            if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) {
                return false;
            }
            continue;
        }
        // poll cannot see bytes that OpenSSL has already decrypted and holds in its buffer.
        // Waiting without asking SSL_pending could block although data is ready.
        if (SSL_pending(ssl) == 0 && !waitReadable(fd, wakeFd)) {
            return false;
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        head.append(buf, static_cast<size_t>(n));
    }
}

void TlsServer::run()
{
    while (!stop_) {
        if (!waitReadable(listenFd_, wakeFd_[0])) {
            return;
        }
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        connections_++;
        // In concurrent mode each connection gets its own thread. Otherwise the next client waits
        // until the current one is finished.
        if (options_.concurrent) {
            std::lock_guard<std::mutex> g(workersMutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        } else {
            serve(fd);
        }
    }
}

// Owns fd and closes it on both ways out. After the handshake the mode decides what happens:
// answering HTTP requests, reading without a reply, or, by default, echoing each block back.
void TlsServer::serve(int fd)
{
    if (options_.mode == ServerMode::SilentTcp) {
        // Hold the connection until the client gives up or the test ends.
        char c;
        while (waitReadable(fd, wakeFd_[0]) && recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
        return;
    }
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // The handshake is read with a bound so a client that stops mid-way cannot hang us.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
        X509 *peer = SSL_get0_peer_certificate(ssl);
        char cn[256] = "";
        if (peer != nullptr) {
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        }
        {
            // Stored before the echo or HTTP loop begins, so a client that has received an answer
            // can rely on clientCn() being up to date.
            std::lock_guard<std::mutex> g(cnMutex);
            clientCn_ = cn;
        }
        handshakes_++;
        char buf[16384];
        for (;;) {
            if (SSL_pending(ssl) == 0 && !waitReadable(fd, wakeFd_[0])) {
                break;
            }
            if (options_.mode == ServerMode::Http) {
                if (!serveHttp(ssl, fd, wakeFd_[0], handshakes_.load())) {
                    break;
                }
                continue;
            }
            if (options_.mode == ServerMode::SilentAfterTls) {
                // MSG_PEEK detects a closed connection while leaving the bytes in place for
                // SSL_read.
                if (recv(fd, buf, sizeof buf, MSG_PEEK) <= 0) {
                    break;
                }
                // Drain what arrives without answering.
                if (SSL_read(ssl, buf, sizeof buf) <= 0) {
                    break;
                }
                continue;
            }
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || SSL_write(ssl, buf, n) != n) {
                break;
            }
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
}

CallbackStats &callbackStats()
{
    static CallbackStats stats;
    return stats;
}

namespace
{

// Waits for the socket with the time-out from the user data and returns poll's result, 0 when time
// runs out. No user data, or a time-out of 0 or less, means waiting without limit.
int waitFor(int fd, short events, void *userData)
{
    int ms = -1;
    if (userData != nullptr) {
        int64_t seconds = static_cast<const UserData *>(userData)->timeoutSeconds;
        // poll takes milliseconds as an int, so long time-outs are capped: 5 seconds give 5000,
        // and 200000 seconds give 100000000, not a value that could overflow.
        ms = seconds > 0 ? static_cast<int>(seconds > 100000 ? 100000000 : seconds * 1000) : -1;
    }
    pollfd p{fd, events, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r;
}

// One socket call, repeated when interrupted and, on a full or empty socket, once the socket
// is ready within the time-out; -1 with EAGAIN when it is not.
template <typename Call>
int retried(int fd, short events, void *userData, Call call)
{
    for (;;) {
        ssize_t n = call();
        // Zero is passed on as well, since for recv it means that the peer has closed.
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (waitFor(fd, events, userData) <= 0) {
            // poll leaves errno alone on a time-out, so it is set explicitly. The library's BIO
            // functions read it and report BXT_ERR_WOULD_BLOCK.
            errno = EAGAIN;
            return -1;
        }
    }
}

int cbRead(int fd, void *buf, int len, void *userData)
{
    callbackStats().reads++;
    // Recorded so that a test can check which pointer the library passed to the callback.
    callbackStats().lastUserData = userData;
    return retried(fd, POLLIN, userData,
                   [&] { return recv(fd, buf, static_cast<size_t>(len), 0); });
}

int cbWrite(int fd, const void *buf, int len, void *userData)
{
    callbackStats().writes++;
    callbackStats().lastUserData = userData;
    return retried(fd, POLLOUT, userData,
                   [&] { return send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL); });
}

int cbSockopt(int fd, int option, void *data)
{
    callbackStats().sockopts++;
    // The first int is the on/off value; bxt_secure_soc_init passes 1 there. O_NONBLOCK is added
    // to the existing flags so that the others are kept.
    if (option == BXT_SOCKOPT_NONBLOCKING && data != nullptr && *static_cast<int *>(data) > 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return 0;
}

} // namespace

bxt_iocallback testCallbacks()
{
    // Value-initialised, so callbacks not set below stay null.
    bxt_iocallback cb{};
    cb.read = cbRead;
    cb.write = cbWrite;
    cb.setsocketoptions = cbSockopt;
    return cb;
}

const TestPki &sharedPki()
{
    static TestPki pki; // its directory goes at exit
    return pki;
}

std::string sharedKeyDb()
{
    // Created once per process, as running openssl for each test would be slow. The call to
    // sharedPki() ensures that the directory exists first.
    static std::string path = makeKeyDb(sharedPki(), "keydb.p12", kKeyDbPassword, true);
    return path;
}

std::string sharedTrustOnlyKeyDb()
{
    // Holds the authority's certificate without any client key, for connections that only verify
    // the server.
    static std::string path = makeKeyDb(sharedPki(), "trust.p12", kKeyDbPassword, false);
    return path;
}

std::string sharedStash()
{
    // Encodes the same password that protects the shared key databases, so it opens either of
    // them.
    static std::string path = makeStash(sharedPki(), "keydb.sth", kKeyDbPassword);
    return path;
}
