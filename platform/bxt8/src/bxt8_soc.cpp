// Secure connections of the toolkit library: socket I/O through the caller's callbacks, the
// client handshake with certificate checks, read/write/close, certificate facts.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "bxt8.h"
#include "bxt8_internal.h"

namespace
{

// bxtVerifyCallback prints this where a name or date text is null, because a null pointer for %s
// is undefined behaviour.
constexpr const char *kNoInfo = "";

// ---- socket BIO over the callbacks -------------------------------------------------------

int bioRead(BIO *bio, char *buf, int len) noexcept
{
    auto *soc = static_cast<BxtSoc *>(BIO_get_data(bio));
    // Flags left over from an earlier blocked call would make SSL_get_error report a retry for
    // what is now a real failure.
    BIO_clear_retry_flags(bio);
    // Callbacks get a pointer into the connection itself, or null while no user data has been set.
    void *ud = soc->userDataLen > 0 ? soc->userData : nullptr;
    for (;;) {
        int n = soc->io.read != nullptr
                        ? soc->io.read(soc->fd, buf, len, ud)
                        : static_cast<int>(recv(soc->fd, buf, static_cast<size_t>(len), 0));
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            soc->ioEof = 1;
            return 0;
        }
        // Only a negative n gets this far, so errno belongs to the call just made. A read callback
        // has to set errno before it returns a negative value.
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            soc->ioWouldBlock = 1;
            // Without this flag SSL_get_error would take the -1 as a fatal error and not as a wait
            // for more data.
            BIO_set_retry_read(bio);
        } else {
            soc->ioErrno = errno;
        }
        return -1;
    }
}

// Write side of bioRead. It may return fewer bytes than len, and OpenSSL then calls again for the
// rest.
int bioWrite(BIO *bio, const char *buf, int len) noexcept
{
    auto *soc = static_cast<BxtSoc *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    void *ud = soc->userDataLen > 0 ? soc->userData : nullptr;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
        // caller's process.
        int n = soc->io.write != nullptr
                        ? soc->io.write(soc->fd, buf, len, ud)
                        : static_cast<int>(
                                  send(soc->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
        if (n > 0) {
            return n;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            soc->ioWouldBlock = 1;
            BIO_set_retry_write(bio);
        } else {
            // A callback that returns 0 sets no errno of its own, so the code records a broken
            // pipe. ioErrno thus stays non-zero and ioCode reports a socket error.
            soc->ioErrno = n < 0 ? errno : EPIPE;
        }
        return -1;
    }
}

long bioCtrl(BIO *bio, int cmd, long, void *) noexcept
{
    switch (cmd) {
    // OpenSSL flushes the BIO during the handshake and treats a result of 0 as failure. Nothing is
    // buffered here, so success is reported at once.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return static_cast<BxtSoc *>(BIO_get_data(bio))->ioEof;
    default:
        return 0;
    }
}

int bioCreate(BIO *bio) noexcept
{
    // BIO_read and BIO_write refuse to work on a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Builds the method table on the first call and shares it between connections for the life of the
// process. Initialisation of a local static is thread-safe. If it fails, the null result is kept,
// and bxt_secure_soc_open then returns BXT_ERR_NO_MEMORY.
BIO_METHOD *bioMethod() noexcept
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bxt8 callbacks");
        if (m != nullptr) {
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// ---- texts --------------------------------------------------------------------------------

char *bioText(BIO *mem) noexcept
{
    char *data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    char *text = static_cast<char *>(malloc(static_cast<size_t>(n > 0 ? n : 0) + 1));
    if (text != nullptr) {
        if (n > 0) {
            memcpy(text, data, static_cast<size_t>(n));
        }
        text[n > 0 ? n : 0] = '\0';
    }
    return text;
}

char *nameText(const X509_NAME *name) noexcept
{
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) {
        return nullptr;
    }
    // Clearing ASN1_STRFLGS_ESC_MSB keeps bytes above 127 as they are, so UTF-8 names stay
    // readable and are not written as backslash escapes.
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *text = bioText(mem);
    BIO_free(mem);
    return text;
}

char *timeText(const ASN1_TIME *t) noexcept
{
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) {
        return nullptr;
    }
    ASN1_TIME_print(mem, t);
    char *text = bioText(mem);
    BIO_free(mem);
    return text;
}

// Appends "part" to *text, "; " between parts.
void appendText(char **text, const char *part) noexcept
{
    size_t old = *text != nullptr ? strlen(*text) : 0;
    size_t n = strlen(part);
    // The 3 extra bytes hold the separator and the terminating null: adding "de" to "abc" needs 3
    // + 2 + 3 = 8 bytes for "abc; de". If realloc fails, the old text is still valid and stays in
    // place without the new part.
    auto *grown = static_cast<char *>(realloc(*text, old + n + 3));
    if (grown == nullptr) {
        return;
    }
    if (old > 0) {
        memcpy(grown + old, "; ", 2);
        old += 2;
    }
    memcpy(grown + old, part, n + 1);
    *text = grown;
}

// Reduces OpenSSL's many verification errors to the few codes callers handle. A broken or
// incomplete chain counts as untrusted, and a reason not listed becomes BXT_ERR_CERT_INVALID.
int certCode(int x509Error) noexcept
{
    switch (x509Error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return BXT_ERR_CERT_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return BXT_ERR_CERT_NOT_YET_VALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return BXT_ERR_CERT_NAME_MISMATCH;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return BXT_ERR_CERT_UNTRUSTED;
    default:
        return BXT_ERR_CERT_INVALID;
    }
}

// Keeps the newest entry of OpenSSL's per-thread error queue as text and empties the queue. With
// an empty queue, the detail from an earlier failure stays.
void recordOpensslError(BxtSoc *soc) noexcept
{
    unsigned long e = ERR_peek_last_error();
    if (e != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        free(soc->errorDetail);
        soc->errorDetail = strdup(text);
    }
    ERR_clear_error();
}

// Maps the outcome of an OpenSSL call on the connection to a code.
int ioCode(BxtSoc *soc, int ret, bool handshake) noexcept
{
    // SSL_get_error looks at the error queue, so it has to run before any of the branches below
    // clears it.
    int err = SSL_get_error(soc->ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || soc->ioWouldBlock) {
        ERR_clear_error();
        return BXT_ERR_WOULD_BLOCK;
    }
    // This test comes before the socket errors: after a rejected certificate the alert to the peer
    // may fail as well, and the certificate is still the cause to report.
    if (handshake && soc->lastValidationError != BXT_OK) {
        recordOpensslError(soc);
        return soc->lastValidationError;
    }
    // The system's reason is more useful here than the OpenSSL queue, so strerror supplies the
    // detail text.
    if (soc->ioErrno != 0) {
        free(soc->errorDetail);
        soc->errorDetail = strdup(strerror(soc->ioErrno));
        ERR_clear_error();
        return BXT_ERR_SOCKET_IO;
    }
    // Only the handshake maps an end of stream to a closed connection; bxt_secure_soc_read has
    // already handled the normal close before it calls ioCode.
    if (handshake && (soc->ioEof || err == SSL_ERROR_ZERO_RETURN)) {
        recordOpensslError(soc);
        return BXT_ERR_CONNECTION_CLOSED;
    }
    recordOpensslError(soc);
    return handshake ? BXT_ERR_HANDSHAKE : BXT_ERR_TLS_PROTOCOL;
}

// Has to run before each SSL call whose result goes to ioCode. Old flags, or old entries in the
// thread's error queue, would otherwise be blamed on the new call. lastValidationError is left
// alone, as it describes the whole connection.
void ioReset(BxtSoc *soc) noexcept
{
    soc->ioWouldBlock = 0;
    soc->ioEof = 0;
    soc->ioErrno = 0;
    ERR_clear_error();
}

bool isIpLiteral(const char *name) noexcept
{
    // Sixteen bytes fit an IPv6 address, the larger of the two forms; the parsed bytes themselves
    // are not used.
    unsigned char addr[16];
    return inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1;
}

void certInfoFree(BxtSoc *soc) noexcept
{
    for (int i = 0; i < soc->certInfoCount; i++) {
        free(soc->certInfo[i].value);
    }
    free(soc->certInfo);
    soc->certInfo = nullptr;
    soc->certInfoCount = 0;
}

// Takes ownership of value, which has to come from malloc because certInfoFree releases it with
// free(). A negative length means "measure the string". A null value, the sign of a failed
// allocation, adds nothing and returns false. The caller guarantees room in elems.
bool addElem(bxt_cert_data_elem *elems, int *count, int id, char *value, int length) noexcept
{
    if (value == nullptr) {
        return false;
    }
    elems[*count].id = id;
    elems[*count].value = value;
    elems[*count].length = length < 0 ? static_cast<int>(strlen(value)) : length;
    (*count)++;
    return true;
}

int buildCertInfo(BxtSoc *soc, X509 *cert) noexcept
{
    // One slot for each addElem call below: DER body, serial number, two dates, two names and the
    // common name. addElem checks no bound, so a new element needs a larger kMax.
    constexpr int kMax = 7;
    auto *elems = static_cast<bxt_cert_data_elem *>(calloc(kMax, sizeof(bxt_cert_data_elem)));
    if (elems == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    int count = 0;
    bool ok = true;

    unsigned char *der = nullptr;
    int derLen = i2d_X509(cert, &der);
    if (derLen > 0) {
        // The DER bytes move to malloc'd memory so that certInfoFree can treat the values alike.
        // The added null byte is not counted in the length.
        auto *copy = static_cast<char *>(malloc(static_cast<size_t>(derLen) + 1));
        if (copy != nullptr) {
            memcpy(copy, der, static_cast<size_t>(derLen));
            copy[derLen] = '\0';
        }
        ok = addElem(elems, &count, BXT_CERT_BODY_DER, copy, derLen) && ok;
    }
    OPENSSL_free(der);

    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char *hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    BN_free(bn);
    if (hex != nullptr) {
        // addElem stands to the left of && so that it still runs, and takes over its string, after
        // an earlier element has failed.
        ok = addElem(elems, &count, BXT_CERT_SERIAL_NUMBER, strdup(hex), -1) && ok;
        OPENSSL_free(hex);
    }
    ok = addElem(elems, &count, BXT_CERT_NOT_BEFORE, timeText(X509_get0_notBefore(cert)), -1) && ok;
    ok = addElem(elems, &count, BXT_CERT_NOT_AFTER, timeText(X509_get0_notAfter(cert)), -1) && ok;
    ok = addElem(elems, &count, BXT_CERT_ISSUER_DN, nameText(X509_get_issuer_name(cert)), -1) && ok;
    ok = addElem(elems, &count, BXT_CERT_SUBJECT_DN, nameText(X509_get_subject_name(cert)), -1) &&
         ok;
    char cn[256];
    // A subject without a common name is not an error; the element is simply left out, so the
    // count can be 6.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
        ok = addElem(elems, &count, BXT_CERT_SUBJECT_CN, strdup(cn), -1) && ok;
    }
    ERR_clear_error();
    // The list is attached even when an element failed, which lets bxt_attribute_get_cert_info
    // release the partial result through certInfoFree.
    soc->certInfo = elems;
    soc->certInfoCount = count;
    return ok ? BXT_OK : BXT_ERR_NO_MEMORY;
}

// Also serves a half-built connection from bxt_secure_soc_open: calloc left the unset pointers
// null, and the free functions used here accept null.
void socFree(BxtSoc *soc) noexcept
{
    SSL_free(soc->ssl); // frees the BIO with it
    free(soc->peerName);
    free(soc->failedSubject);
    free(soc->validationLog);
    free(soc->errorDetail);
    X509_free(soc->peerLeaf);
    certInfoFree(soc);
    // User data may be sensitive, so it is wiped before the memory goes back to the heap.
    // OPENSSL_cleanse is used because a plain memset before free may be optimised away.
    OPENSSL_cleanse(soc->userData, sizeof soc->userData);
    soc->magic = 0;
    free(soc);
}

// Hands out the connection's own string without copying it. The caller must not free it, and it is
// valid only until the connection replaces it or is closed.
int giveText(const char *text, char **value, int *len) noexcept
{
    if (text == nullptr) {
        return BXT_ERR_NOT_SET;
    }
    *value = const_cast<char *>(text);
    *len = static_cast<int>(strlen(text));
    return BXT_OK;
}

} // namespace

// OpenSSL calls this for the certificates of the chain during SSL_connect, with ok telling whether
// the check passed. It keeps the peer's certificate, logs a failure and stores the first failure's
// code for ioCode. Returning 0 ends verification and with it the handshake.
int bxtVerifyCallback(int ok, X509_STORE_CTX *store) noexcept
{
    auto *ssl = static_cast<SSL *>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *soc = ssl != nullptr ? static_cast<BxtSoc *>(SSL_get_app_data(ssl)) : nullptr;
    if (soc == nullptr) {
        return ok;
    }
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    // The extra reference keeps the certificate alive after a failed handshake, so that its facts
    // can still be queried. socFree drops it.
    if (soc->peerLeaf == nullptr && leaf != nullptr && X509_up_ref(leaf)) {
        soc->peerLeaf = leaf;
    }
    if (ok) {
        return ok;
    }
    int err = X509_STORE_CTX_get_error(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    char *subject = cert != nullptr ? nameText(X509_get_subject_name(cert)) : nullptr;
    char *issuer = cert != nullptr ? nameText(X509_get_issuer_name(cert)) : nullptr;
    char line[1024];
    int n = snprintf(line, sizeof line, "depth=%d subject=\"%s\" issuer=\"%s\" error=%d (%s)",
                     depth, subject != nullptr ? subject : kNoInfo,
                     issuer != nullptr ? issuer : kNoInfo, err, X509_verify_cert_error_string(err));
    // snprintf returns the length the full text would have had. If that is 1024 or more, the line
    // was cut and line + n would point outside the buffer, so no suffix is added.
    if (cert != nullptr && n > 0 && static_cast<size_t>(n) < sizeof line &&
        (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID)) {
        char *from = timeText(X509_get0_notBefore(cert));
        char *to = timeText(X509_get0_notAfter(cert));
        snprintf(line + n, sizeof line - static_cast<size_t>(n), " valid from %s to %s",
                 from != nullptr ? from : kNoInfo, to != nullptr ? to : kNoInfo);
        free(from);
        free(to);
    } else if (n > 0 && static_cast<size_t>(n) < sizeof line && soc->peerName != nullptr &&
               (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
        snprintf(line + n, sizeof line - static_cast<size_t>(n), " expected \"%s\"", soc->peerName);
    }
    appendText(&soc->validationLog, line);
    free(issuer);
    // The first failure sets the code and the subject, and failedSubject takes over the string.
    // Later failures only extend the log.
    if (soc->lastValidationError == BXT_OK) {
        soc->lastValidationError = certCode(err);
        free(soc->failedSubject);
        soc->failedSubject = subject;
    } else {
        free(subject);
    }
    return 0;
}

int bxtSocSetBuffer(BxtSoc *soc, int id, const char *value, int len) noexcept
{
    if (id == BXT_USER_DATA) {
        // Binary: the length is required. Rewritten in place, so the pointer the callbacks
        // got stays the same.
        if (value == nullptr || len <= 0 || len > BXT_USER_DATA_MAX) {
            return BXT_ERR_BAD_ARGUMENT;
        }
        memcpy(soc->userData, value, static_cast<size_t>(len));
        soc->userDataLen = len;
        return BXT_OK;
    }
    if (id == BXT_PEER_HOST_NAME) {
        if (soc->handshakeDone || soc->ssl == nullptr) {
            return BXT_ERR_BAD_STATE;
        }
        size_t n = 0;
        // The copy is made before the old name is freed, so a rejected value leaves the earlier
        // name in force.
        char *copy = bxtCopyText(value, len, &n);
        if (copy == nullptr || n == 0) {
            free(copy);
            // A null pointer or negative length is a misuse of the call; other input that yields
            // no usable name is a bad value.
            return value == nullptr || len < 0 ? BXT_ERR_BAD_ARGUMENT : BXT_ERR_BAD_VALUE;
        }
        free(soc->peerName);
        soc->peerName = copy;
        return BXT_OK;
    }
    if (id == BXT_VALIDATION_FAILED_SUBJECT || id == BXT_VALIDATION_LOG ||
        id == BXT_LAST_ERROR_DETAIL) {
        return BXT_ERR_BAD_STATE; // read-only
    }
    return BXT_ERR_BAD_ATTRIBUTE;
}

// The returned pointers lead into the connection, and the caller must not free them. An attribute
// without a value gives BXT_ERR_NOT_SET and leaves the outputs untouched.
int bxtSocGetBuffer(BxtSoc *soc, int id, char **value, int *len) noexcept
{
    switch (id) {
    case BXT_USER_DATA:
        if (soc->userDataLen == 0) {
            return BXT_ERR_NOT_SET;
        }
        *value = reinterpret_cast<char *>(soc->userData);
        *len = soc->userDataLen;
        return BXT_OK;
    case BXT_PEER_HOST_NAME:
        return giveText(soc->peerName, value, len);
    case BXT_VALIDATION_FAILED_SUBJECT:
        return giveText(soc->failedSubject, value, len);
    case BXT_VALIDATION_LOG:
        return giveText(soc->validationLog, value, len);
    case BXT_LAST_ERROR_DETAIL:
        return giveText(soc->errorDetail, value, len);
    default:
        return BXT_ERR_BAD_ATTRIBUTE;
    }
}

int bxtSocSetNumeric(BxtSoc *soc, int id, int value) noexcept
{
    if (id != BXT_FD) {
        return BXT_ERR_BAD_ATTRIBUTE;
    }
    if (value < 0) {
        return BXT_ERR_BAD_VALUE;
    }
    // A finished handshake is tied to its socket, so the descriptor can no longer be exchanged.
    if (soc->handshakeDone) {
        return BXT_ERR_BAD_STATE;
    }
    soc->fd = value;
    // A flag of its own tells bxt_secure_soc_init whether the caller supplied a descriptor.
    soc->fdSet = 1;
    return BXT_OK;
}

int bxtSocGetNumeric(BxtSoc *soc, int id, int *value) noexcept
{
    if (id != BXT_FD) {
        return BXT_ERR_BAD_ATTRIBUTE;
    }
    if (!soc->fdSet) {
        return BXT_ERR_NOT_SET;
    }
    *value = soc->fd;
    return BXT_OK;
}

int bxtSocSetEnum(BxtSoc *soc, int id, int value) noexcept
{
    if (id != BXT_SOCKET_NONBLOCKING) {
        return BXT_ERR_BAD_ATTRIBUTE;
    }
    if (value != 0 && value != 1) {
        return BXT_ERR_BAD_VALUE;
    }
    // Only stored here. The first bxt_secure_soc_init call applies it through the setsocketoptions
    // callback, so a later change does not reach the socket.
    soc->nonblocking = value;
    return BXT_OK;
}

int bxtSocGetEnum(BxtSoc *soc, int id, int *value) noexcept
{
    if (id != BXT_SOCKET_NONBLOCKING) {
        return BXT_ERR_BAD_ATTRIBUTE;
    }
    *value = soc->nonblocking;
    return BXT_OK;
}

extern "C" {

// Creates a connection from an initialised environment. The callbacks and the name-check setting
// are copied, so later changes to the environment do not affect them. On failure *out stays null.
BXT_API int bxt_secure_soc_open(bxt_handle envHandle, bxt_handle *out) noexcept
{
    if (out == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    *out = nullptr;
    BxtEnv *env = bxtAsEnv(envHandle);
    if (env == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (!env->initialized) {
        return BXT_ERR_BAD_STATE;
    }
    BIO_METHOD *method = bioMethod();
    auto *soc = static_cast<BxtSoc *>(calloc(1, sizeof(BxtSoc)));
    if (soc == nullptr || method == nullptr) {
        free(soc);
        return BXT_ERR_NO_MEMORY;
    }
    soc->magic = kBxtSocMagic;
    soc->fd = -1;
    soc->io = env->io;
    soc->peerNameCheck = env->peerNameCheck;
    soc->ssl = SSL_new(env->ctx);
    BIO *bio = soc->ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        socFree(soc);
        ERR_clear_error();
        return BXT_ERR_NO_MEMORY;
    }
    BIO_set_data(bio, soc);
    // Passing the same BIO for both directions hands over a single reference, which SSL_free
    // releases. From here on the BIO must not be freed separately.
    SSL_set_bio(soc->ssl, bio, bio);
    // bxtVerifyCallback finds the connection through this pointer; without it, it would record
    // nothing.
    SSL_set_app_data(soc->ssl, soc);
    *out = soc;
    return BXT_OK;
}

// Runs or resumes the client handshake. After BXT_ERR_WOULD_BLOCK the caller waits for the socket
// and calls again, until BXT_OK or another error comes back.
BXT_API int bxt_secure_soc_init(bxt_handle handle) noexcept
{
    BxtSoc *soc = bxtAsSoc(handle);
    if (soc == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (soc->handshakeDone) {
        return BXT_ERR_BAD_STATE;
    }
    if (!soc->fdSet) {
        return BXT_ERR_NO_SOCKET;
    }
    // True until SSL_connect has started, so a resumed handshake skips this set-up. If the set-up
    // itself fails, the state is unchanged and the caller can correct the name and try again.
    if (SSL_in_before(soc->ssl)) {
        // First call: name checks and SNI, and the socket mode if asked for.
        if (soc->peerName != nullptr) {
            X509_VERIFY_PARAM *param = SSL_get0_param(soc->ssl);
            bool ip = isIpLiteral(soc->peerName);
            int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, soc->peerName)
                        : X509_VERIFY_PARAM_set1_host(param, soc->peerName, 0);
            // Server name indication is defined for host names only, so it is not sent for an IP
            // address.
            if (ok && !ip) {
                ok = SSL_set_tlsext_host_name(soc->ssl, soc->peerName);
            }
            if (!ok) {
                recordOpensslError(soc);
                return BXT_ERR_BAD_VALUE;
            }
        } else if (soc->peerNameCheck) {
            return BXT_ERR_NO_PEER_NAME;
        }
        // The result is ignored: if the socket stays in blocking mode, the handshake still works.
        // Without this callback the setting has no effect on the socket.
        if (soc->nonblocking && soc->io.setsocketoptions != nullptr) {
            int data[2] = {1, 0};
            (void) soc->io.setsocketoptions(soc->fd, BXT_SOCKOPT_NONBLOCKING, data);
        }
    }
    ioReset(soc);
    int ret = SSL_connect(soc->ssl);
    if (ret == 1) {
        soc->handshakeDone = 1;
        return BXT_OK;
    }
    return ioCode(soc, ret, true);
}

// Delivers up to len decrypted bytes. BXT_OK with *count of 0 means that the peer has closed,
// which is why a len of 0 is refused: its result would look the same.
BXT_API int bxt_secure_soc_read(bxt_handle handle, char *buf, int len, int *count) noexcept
{
    if (count != nullptr) {
        *count = 0;
    }
    BxtSoc *soc = bxtAsSoc(handle);
    if (soc == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (buf == nullptr || len <= 0 || count == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    if (!soc->handshakeDone) {
        return BXT_ERR_NOT_CONNECTED;
    }
    ioReset(soc);
    size_t got = 0;
    int ret = SSL_read_ex(soc->ssl, buf, static_cast<size_t>(len), &got);
    if (ret == 1) {
        *count = static_cast<int>(got);
        return BXT_OK;
    }
    int err = SSL_get_error(soc->ssl, ret);
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && soc->ioEof)) {
        ERR_clear_error();
        return BXT_OK; // the peer closed: count 0
    }
    return ioCode(soc, ret, false);
}

// After BXT_ERR_WOULD_BLOCK the call has to be repeated with the same data and length, because
// OpenSSL may already have encrypted part of it.
BXT_API int bxt_secure_soc_write(bxt_handle handle, const char *buf, int len, int *written) noexcept
{
    if (written != nullptr) {
        *written = 0;
    }
    BxtSoc *soc = bxtAsSoc(handle);
    if (soc == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (buf == nullptr || len < 0 || written == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    if (!soc->handshakeDone) {
        return BXT_ERR_NOT_CONNECTED;
    }
    // Nothing to send counts as success and does not reach OpenSSL.
    if (len == 0) {
        return BXT_OK;
    }
    ioReset(soc);
    size_t done = 0;
    int ret = SSL_write_ex(soc->ssl, buf, static_cast<size_t>(len), &done);
    if (ret == 1) {
        *written = static_cast<int>(done);
        return BXT_OK;
    }
    return ioCode(soc, ret, false);
}

BXT_API int bxt_secure_soc_close(bxt_handle *place) noexcept
{
    if (place == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    BxtSoc *soc = bxtAsSoc(*place);
    if (soc == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    // No close alert here: the descriptor may already be closed, or reused by another
    // connection, when the caller closes the secure handle after the socket.
    SSL_set_quiet_shutdown(soc->ssl, 1);
    socFree(soc);
    ERR_clear_error();
    *place = nullptr;
    return BXT_OK;
}

BXT_API int bxt_secure_soc_misc(bxt_handle handle, int operation) noexcept
{
    BxtSoc *soc = bxtAsSoc(handle);
    if (soc == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (operation != BXT_MISC_SEND_CLOSE_NOTIFY) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    if (!soc->handshakeDone) {
        return BXT_ERR_NOT_CONNECTED;
    }
    ioReset(soc);
    int ret = SSL_shutdown(soc->ssl);
    // 0 means our close alert went out, 1 that the peer's has arrived too; both are success for
    // the caller.
    if (ret >= 0) {
        return BXT_OK; // sent; the peer's answer is not awaited
    }
    return ioCode(soc, ret, false);
}

// Builds the list on first use and keeps it, so later calls return the same pointers. The
// connection owns them until it is closed.
BXT_API int bxt_attribute_get_cert_info(bxt_handle handle, int kind, bxt_cert_data_elem **elements,
                                        int *count) noexcept
{
    if (elements == nullptr || count == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    *elements = nullptr;
    *count = 0;
    BxtSoc *soc = bxtAsSoc(handle);
    if (soc == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (kind != BXT_CERT_INFO_PARTNER) {
        return BXT_ERR_BAD_ATTRIBUTE;
    }
    if (soc->certInfo == nullptr) {
        // After a refused certificate the SSL object may have no peer certificate. The reference
        // kept by bxtVerifyCallback then lets the caller still see what was presented.
        X509 *cert = SSL_get0_peer_certificate(soc->ssl);
        if (cert == nullptr) {
            cert = soc->peerLeaf;
        }
        if (cert == nullptr) {
            return BXT_ERR_CERT_NO_PEER;
        }
        if (int rc = buildCertInfo(soc, cert); rc != BXT_OK) {
            // Dropping the partial list leaves certInfo null, so the next call builds it afresh.
            certInfoFree(soc);
            return rc;
        }
    }
    *elements = soc->certInfo;
    *count = soc->certInfoCount;
    return BXT_OK;
}

// Returns the code of the first certificate failure, or BXT_OK if none was recorded. It shares its
// range with BXT_ERR_BAD_HANDLE, which an invalid handle gives.
BXT_API int bxt_get_last_validation_error(bxt_handle handle) noexcept
{
    BxtSoc *soc = bxtAsSoc(handle);
    if (soc == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    return soc->lastValidationError;
}

} // extern "C"
