// Records of the toolkit library, shared by its environment and connection units.
#ifndef BXT8_INTERNAL_H
#define BXT8_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>
#include <type_traits>

#include "bxt8.h"

#define BXT_API __attribute__((visibility("default")))

constexpr uint32_t kBxtEnvMagic = 0x42784576; // "BxEv"
constexpr uint32_t kBxtSocMagic = 0x4278536f; // "BxSo"

struct BxtEnv {
    uint32_t magic;
    int initialized;
    char *keyringFile;
    char *keyringPw; // secret: cleansed when replaced or freed
    size_t keyringPwLen;
    char *label;
    char *stashFile;
    char *pkcs11Driver;
    char *pkcs11Token;
    char *pkcs11Pw; // secret
    size_t pkcs11PwLen;
    char *sigalgs;        // as given, BXT_TLS_SIGALG_ names
    char *sigalgsOpenssl; // the same in OpenSSL's notation
    int tlsSupport;       // BXT_PROTOCOL_TLS_ON / _OFF
    int pkcs11Symmetric;
    int cryptoOffload;
    int fips;
    int acceleratorNf;
    int certValidation; // 0 = by automatic security, else 577 / 578
    int peerNameCheck;
    int tls10, tls11, tls12, tls13;
    int autoSecurity;
    bxt_iocallback io;
    OSSL_LIB_CTX *fipsCtx; // own library context with the FIPS provider, when FIPS is on
    SSL_CTX *ctx;          // built by bxt_environment_init
};
static_assert(std::is_trivial_v<BxtEnv>);

struct BxtSoc {
    uint32_t magic;
    int fd;
    int fdSet;
    int handshakeDone;
    int nonblocking;
    int peerNameCheck;
    alignas(8) unsigned char userData[BXT_USER_DATA_MAX];
    int userDataLen;
    bxt_iocallback io;
    char *peerName;
    SSL *ssl;
    // Outcome of the last socket call made for OpenSSL.
    int ioWouldBlock;
    int ioEof;
    int ioErrno;
    // Validation facts of the last handshake.
    int lastValidationError;
    char *failedSubject;
    char *validationLog;
    char *errorDetail;
    X509 *peerLeaf; // the server's certificate as the chain check saw it
    bxt_cert_data_elem *certInfo;
    int certInfoCount;
};
static_assert(std::is_trivial_v<BxtSoc>);

inline BxtEnv *bxtAsEnv(bxt_handle h) noexcept
{
    auto *env = static_cast<BxtEnv *>(h);
    return env != nullptr && env->magic == kBxtEnvMagic ? env : nullptr;
}

inline BxtSoc *bxtAsSoc(bxt_handle h) noexcept
{
    auto *soc = static_cast<BxtSoc *>(h);
    return soc != nullptr && soc->magic == kBxtSocMagic ? soc : nullptr;
}

// Both kinds start with the magic word; this reads it without assuming the kind.
inline uint32_t bxtMagicOf(bxt_handle h) noexcept
{
    return h == nullptr ? 0 : *static_cast<const uint32_t *>(h);
}

// Copy of len bytes (len < 0: NUL-terminated) as a NUL-terminated text; null when short of
// memory or when the bytes hold a NUL.
char *bxtCopyText(const char *value, int len, size_t *outLen) noexcept;
void bxtFreeSecret(char **secret, size_t *len) noexcept;

// Connection attributes (bxt8_soc.cpp).
int bxtSocSetBuffer(BxtSoc *soc, int id, const char *value, int len) noexcept;
int bxtSocGetBuffer(BxtSoc *soc, int id, char **value, int *len) noexcept;
int bxtSocSetNumeric(BxtSoc *soc, int id, int value) noexcept;
int bxtSocGetNumeric(BxtSoc *soc, int id, int *value) noexcept;
int bxtSocSetEnum(BxtSoc *soc, int id, int value) noexcept;
int bxtSocGetEnum(BxtSoc *soc, int id, int *value) noexcept;
// The verify callback the environment installs on its context.
int bxtVerifyCallback(int ok, X509_STORE_CTX *store) noexcept;

#endif
