// Environments of the toolkit library: attributes, key database loading, TLS context, and the
// attribute entry points that dispatch to environments or connections.
#include <cstdlib>
#include <cstring>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <string_view>

#include "bxt8.h"
#include "bxt8_internal.h"
#include "bxt8_keydb.h"

namespace
{

struct CodeText {
    int code;
    const char *text;
};
// Each BXT_CODE_TABLE entry becomes one {value, text} row and its name is dropped, so codes and
// messages come from a single list. The macro is undefined right after use.
#define BXT_CODE_ROW_(name, value, text) {value, text},
constexpr CodeText kCodeTexts[] = {BXT_CODE_TABLE(BXT_CODE_ROW_)};
#undef BXT_CODE_ROW_

constexpr const char *kUnknownCode = "unknown toolkit error code";

// BXT_TLS_SIGALG_ names and OpenSSL's names for them.
struct Sigalg {
    std::string_view name;
    const char *openssl;
};
constexpr Sigalg kSigalgs[] = {
        {"BXT_TLS_SIGALG_RSA_WITH_SHA1", "RSA+SHA1"},
        {"BXT_TLS_SIGALG_RSA_WITH_SHA224", "RSA+SHA224"},
        {"BXT_TLS_SIGALG_RSA_WITH_SHA256", "RSA+SHA256"},
        {"BXT_TLS_SIGALG_RSA_WITH_SHA384", "RSA+SHA384"},
        {"BXT_TLS_SIGALG_RSA_WITH_SHA512", "RSA+SHA512"},
        {"BXT_TLS_SIGALG_ECDSA_WITH_SHA1", "ECDSA+SHA1"},
        {"BXT_TLS_SIGALG_ECDSA_WITH_SHA224", "ECDSA+SHA224"},
        {"BXT_TLS_SIGALG_ECDSA_WITH_SHA256", "ECDSA+SHA256"},
        {"BXT_TLS_SIGALG_ECDSA_WITH_SHA384", "ECDSA+SHA384"},
        {"BXT_TLS_SIGALG_ECDSA_WITH_SHA512", "ECDSA+SHA512"},
        {"BXT_TLS_SIGALG_RSA_PSS_WITH_SHA256", "rsa_pss_rsae_sha256"},
        {"BXT_TLS_SIGALG_RSA_PSS_WITH_SHA384", "rsa_pss_rsae_sha384"},
        {"BXT_TLS_SIGALG_RSA_PSS_WITH_SHA512", "rsa_pss_rsae_sha512"},
        {"BXT_TLS_SIGALG_ED25519", "ed25519"},
};
// TLS 1.3 signs only with these; they are added to a TLS 1.2 list when TLS 1.3 is enabled so
// that the list does not rule TLS 1.3 out.
constexpr const char *kTls13Sigalgs[] = {
        "ECDSA+SHA256",        "ECDSA+SHA384",        "ECDSA+SHA512", "rsa_pss_rsae_sha256",
        "rsa_pss_rsae_sha384", "rsa_pss_rsae_sha512", "ed25519"};

// The static initializer runs the lambda once, even when several threads make the first call, so
// later callers read a finished buffer. snprintf cuts the text at 159 characters if OpenSSL's
// version string is long.
const char *versionText() noexcept
{
    static char text[160];
    static bool done = [] {
        snprintf(text, sizeof text, "%s over %s", BXT8_VERSION_TEXT,
                 OpenSSL_version(OPENSSL_VERSION));
        return true;
    }();
    (void) done;
    return text;
}

// The result is a view into the caller's storage, not a copy. Only spaces and tabs are removed; an
// all-blank input gives an empty view.
std::string_view trimmed(std::string_view s) noexcept
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Compares whole items, never parts of them. For "RSA+SHA256:ed25519" and item "ed25519", the
// first round finds the colon at 10 and compares "RSA+SHA256"; the second finds no colon, compares
// the rest and returns true. An empty list holds nothing.
bool listHas(std::string_view list, std::string_view item) noexcept
{
    while (!list.empty()) {
        size_t colon = list.find(':');
        if (list.substr(0, colon) == item) {
            return true;
        }
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return false;
}

// OpenSSL's colon-separated form of a BXT_TLS_SIGALG_ list, or null when a name is unknown.
char *mapSigalgs(std::string_view list) noexcept
{
    // Room for every known name plus a separator each. Since a name is added at most once, the
    // mapped list fits however long the caller's list is.
    size_t cap = 1;
    for (const Sigalg &s : kSigalgs) {
        cap += strlen(s.openssl) + 1;
    }
    for (const char *s : kTls13Sigalgs) {
        cap += strlen(s) + 1;
    }
    // Zeroed memory keeps the text terminated after each append, so no code below writes the final
    // NUL.
    char *out = static_cast<char *>(calloc(1, cap));
    if (out == nullptr) {
        return nullptr;
    }
    size_t used = 0;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view name = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        // Empty items are skipped, so doubled or trailing commas are harmless:
        // "BXT_TLS_SIGALG_RSA_WITH_SHA256, ,BXT_TLS_SIGALG_ED25519" becomes "RSA+SHA256:ed25519".
        if (name.empty()) {
            continue;
        }
        const char *mapped = nullptr;
        for (const Sigalg &s : kSigalgs) {
            if (s.name == name) {
                mapped = s.openssl;
            }
        }
        if (mapped == nullptr) {
            free(out);
            return nullptr;
        }
        if (listHas({out, used}, mapped)) {
            continue; // OpenSSL refuses a list that names one twice
        }
        size_t n = strlen(mapped);
        // The 2 covers the colon before the name and the NUL after it.
        if (used + n + 2 > cap) {
            free(out);
            return nullptr;
        }
        if (used > 0) {
            out[used++] = ':';
        }
        memcpy(out + used, mapped, n);
        used += n;
    }
    // A list of nothing but blanks and commas is refused like an unknown name, so a non-null
    // result names at least one algorithm.
    if (used == 0) {
        free(out);
        return nullptr;
    }
    return out;
}

// Releases everything the environment owns, whether or not it was initialized: fields that were
// never set are null, which the free calls accept. The passwords go through bxtFreeSecret so that
// they are wiped first.
void envFree(BxtEnv *env) noexcept
{
    free(env->keyringFile);
    bxtFreeSecret(&env->keyringPw, &env->keyringPwLen);
    free(env->label);
    free(env->stashFile);
    free(env->pkcs11Driver);
    free(env->pkcs11Token);
    bxtFreeSecret(&env->pkcs11Pw, &env->pkcs11PwLen);
    free(env->sigalgs);
    free(env->sigalgsOpenssl);
    // The TLS context may have been created in fipsCtx, so it has to go before that library
    // context does.
    SSL_CTX_free(env->ctx);
    OSSL_LIB_CTX_free(env->fipsCtx);
    env->magic = 0;
    free(env);
}

// True when an OpenSSL provider named pkcs11 can be loaded here.
bool pkcs11ProviderPresent() noexcept
{
    // The probe uses a library context of its own, so loading the provider does not change which
    // providers the rest of the process sees.
    OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
    if (lib == nullptr) {
        return false;
    }
    OSSL_PROVIDER *prov = OSSL_PROVIDER_load(lib, "pkcs11");
    bool present = prov != nullptr;
    OSSL_PROVIDER_unload(prov);
    OSSL_LIB_CTX_free(lib);
    // A failed load leaves entries in the thread's error queue, where a later SSL_get_error could
    // take them for a connection's failure.
    ERR_clear_error();
    return present;
}

// Replaces a text attribute. A null value or negative length gives BXT_ERR_BAD_ARGUMENT; when
// bxtCopyText refuses for another reason, such as an embedded NUL, the result is
// BXT_ERR_BAD_VALUE.
int setText(char **field, const char *value, int len) noexcept
{
    size_t n = 0;
    char *copy = bxtCopyText(value, len, &n);
    if (copy == nullptr) {
        return value == nullptr || len < 0 ? BXT_ERR_BAD_ARGUMENT : BXT_ERR_BAD_VALUE;
    }
    // The old text is freed only after the copy succeeded. A refused value thus leaves the
    // attribute as it was, and a caller may pass back the pointer it got from the getter.
    free(*field);
    *field = copy;
    return BXT_OK;
}

// Same contract as setText, but the old value is wiped before it is freed, and the length is
// stored because that wipe needs it.
int setSecret(char **field, size_t *fieldLen, const char *value, int len) noexcept
{
    size_t n = 0;
    char *copy = bxtCopyText(value, len, &n);
    if (copy == nullptr) {
        return value == nullptr || len < 0 ? BXT_ERR_BAD_ARGUMENT : BXT_ERR_BAD_VALUE;
    }
    bxtFreeSecret(field, fieldLen);
    *field = copy;
    *fieldLen = n;
    return BXT_OK;
}

// Stores copies, so the caller's buffer is not needed after the call. Values are checked for form
// only; whether a file exists or a password fits shows up in envBuild.
int envSetBuffer(BxtEnv *env, int id, const char *value, int len) noexcept
{
    switch (id) {
    case BXT_KEYRING_FILE:
        return setText(&env->keyringFile, value, len);
    case BXT_KEYRING_PW:
        return setSecret(&env->keyringPw, &env->keyringPwLen, value, len);
    case BXT_KEYRING_LABEL:
        return setText(&env->label, value, len);
    case BXT_KEYRING_STASH_FILE:
        return setText(&env->stashFile, value, len);
    case BXT_PKCS11_DRIVER_PATH:
    case BXT_PKCS11_TOKEN_LABEL:
    case BXT_PKCS11_TOKEN_PWD:
        // Tested before the value is looked at, so without the provider these three attributes
        // report BXT_ERR_PKCS11_UNAVAILABLE even for a bad argument.
        if (!pkcs11ProviderPresent()) {
            return BXT_ERR_PKCS11_UNAVAILABLE;
        }
        if (id == BXT_PKCS11_DRIVER_PATH) {
            return setText(&env->pkcs11Driver, value, len);
        }
        if (id == BXT_PKCS11_TOKEN_LABEL) {
            return setText(&env->pkcs11Token, value, len);
        }
        return setSecret(&env->pkcs11Pw, &env->pkcs11PwLen, value, len);
    case BXT_TLS12_SIGALGS: {
        size_t n = 0;
        char *copy = bxtCopyText(value, len, &n);
        if (copy == nullptr) {
            return value == nullptr || len < 0 ? BXT_ERR_BAD_ARGUMENT : BXT_ERR_BAD_VALUE;
        }
        // Both forms are kept: the caller's spelling for the getter and OpenSSL's for setSigalgs.
        // They are replaced together, and only once the mapping has succeeded, so they always
        // describe the same list.
        char *mapped = mapSigalgs({copy, n});
        if (mapped == nullptr) {
            free(copy);
            return BXT_ERR_BAD_VALUE;
        }
        free(env->sigalgs);
        free(env->sigalgsOpenssl);
        env->sigalgs = copy;
        env->sigalgsOpenssl = mapped;
        return BXT_OK;
    }
    default:
        return BXT_ERR_BAD_ATTRIBUTE;
    }
}

// Lends the stored text instead of copying it. The caller must neither write to nor free it,
// despite the non-const pointer, which the public signature demands.
int giveText(const char *text, char **value, int *len) noexcept
{
    if (text == nullptr) {
        return BXT_ERR_NOT_SET;
    }
    *value = const_cast<char *>(text);
    *len = static_cast<int>(strlen(text));
    return BXT_OK;
}

// The pointer handed out stays valid until the attribute is set again or the environment is
// closed; the version text lives as long as the process.
int envGetBuffer(BxtEnv *env, int id, char **value, int *len) noexcept
{
    switch (id) {
    case BXT_KEYRING_FILE:
        return giveText(env->keyringFile, value, len);
    case BXT_KEYRING_LABEL:
        return giveText(env->label, value, len);
    case BXT_KEYRING_STASH_FILE:
        return giveText(env->stashFile, value, len);
    case BXT_PKCS11_DRIVER_PATH:
        return giveText(env->pkcs11Driver, value, len);
    case BXT_PKCS11_TOKEN_LABEL:
        return giveText(env->pkcs11Token, value, len);
    case BXT_LIB_VERSION_TEXT:
        return giveText(versionText(), value, len);
    case BXT_TLS12_SIGALGS:
        return giveText(env->sigalgs, value, len);
    // Passwords can be set but not read back, and the answer is the same whether or not one is
    // set.
    case BXT_KEYRING_PW:
    case BXT_PKCS11_TOKEN_PWD:
        return BXT_ERR_WRITE_ONLY;
    default:
        return BXT_ERR_BAD_ATTRIBUTE;
    }
}

// FIPS mode: an own library context that has the FIPS provider (and the base provider for
// encoders), so that the rest of the process keeps its default providers.
int fipsOn(BxtEnv *env) noexcept
{
    // Switching FIPS on twice keeps the first context instead of leaking it.
    if (env->fipsCtx != nullptr) {
        return BXT_OK;
    }
    OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
    if (lib == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    // The system configuration tells where the FIPS module's configuration lives.
    char *conf = CONF_get1_default_config_file();
    // A configuration that fails to load is not an error by itself; if the FIPS provider needed
    // it, the load below fails and reports that.
    if (conf != nullptr) {
        (void) OSSL_LIB_CTX_load_config(lib, conf);
        OPENSSL_free(conf);
    }
    OSSL_PROVIDER *fips = OSSL_PROVIDER_load(lib, "fips");
    OSSL_PROVIDER *base = fips != nullptr ? OSSL_PROVIDER_load(lib, "base") : nullptr;
    // The default property makes algorithm fetches from this context ask for FIPS implementations.
    // If any of the three steps fails, the whole context is dropped, so fipsCtx is either fully
    // set up or null.
    if (fips == nullptr || base == nullptr || !EVP_default_properties_enable_fips(lib, 1)) {
        OSSL_PROVIDER_unload(base);
        OSSL_PROVIDER_unload(fips);
        OSSL_LIB_CTX_free(lib);
        ERR_clear_error();
        return BXT_ERR_FIPS_UNAVAILABLE;
    }
    // The providers stay loaded for the life of the context.
    env->fipsCtx = lib;
    return BXT_OK;
}

// Checks a value against the ones its attribute allows and stores it only then, so a refused call
// changes nothing. The TLS versions are not checked against each other here; setVersions does that
// at initialization.
int envSetEnum(BxtEnv *env, int id, int value) noexcept
{
    auto onOff = [](int v, int on, int off) { return v == on || v == off; };
    auto zeroOne = [](int v) { return v == 0 || v == 1; };
    switch (id) {
    case BXT_PROTOCOL_TLS:
        if (!onOff(value, BXT_PROTOCOL_TLS_ON, BXT_PROTOCOL_TLS_OFF)) {
            return BXT_ERR_BAD_VALUE;
        }
        env->tlsSupport = value;
        return BXT_OK;
    case BXT_PKCS11_SYMMETRIC_CIPHER:
        if (!onOff(value, BXT_PKCS11_SYMMETRIC_CIPHER_ON, BXT_PKCS11_SYMMETRIC_CIPHER_OFF)) {
            return BXT_ERR_BAD_VALUE;
        }
        // Order matters: the driver path must be set before this can be switched on. Switching it
        // off is accepted at any time before initialization.
        if (value == BXT_PKCS11_SYMMETRIC_CIPHER_ON &&
            (env->pkcs11Driver == nullptr || !pkcs11ProviderPresent())) {
            return BXT_ERR_PKCS11_UNAVAILABLE;
        }
        env->pkcs11Symmetric = value;
        return BXT_OK;
    case BXT_CRYPTO_OFFLOAD:
        if (!onOff(value, BXT_CRYPTO_OFFLOAD_ON, BXT_CRYPTO_OFFLOAD_OFF)) {
            return BXT_ERR_BAD_VALUE;
        }
        // Off is accepted, so callers that state the default explicitly still work; on is refused,
        // as with the nCipher accelerator below.
        if (value == BXT_CRYPTO_OFFLOAD_ON) {
            return BXT_ERR_ACCELERATOR_UNAVAILABLE;
        }
        env->cryptoOffload = value;
        return BXT_OK;
    case BXT_ACCELERATOR_NCIPHER_NF:
        if (!onOff(value, BXT_ACCELERATOR_NCIPHER_NF_ON, BXT_ACCELERATOR_NCIPHER_NF_OFF)) {
            return BXT_ERR_BAD_VALUE;
        }
        if (value == BXT_ACCELERATOR_NCIPHER_NF_ON) {
            return BXT_ERR_ACCELERATOR_UNAVAILABLE;
        }
        env->acceleratorNf = value;
        return BXT_OK;
    case BXT_FIPS_MODE:
        if (value == BXT_FIPS_MODE_OFF) {
            // No TLS context can be using this library context: attributes can be set only until
            // initialization, and env->ctx exists only after it. Freeing null is a no-op, so off
            // may be repeated.
            OSSL_LIB_CTX_free(env->fipsCtx);
            env->fipsCtx = nullptr;
            env->fips = value;
            return BXT_OK;
        }
        if (value != BXT_FIPS_MODE_ON) {
            return BXT_ERR_BAD_VALUE;
        }
        // The mode is stored only after the providers loaded, so a reading of on means that
        // fipsCtx exists.
        if (int rc = fipsOn(env); rc != BXT_OK) {
            return rc;
        }
        env->fips = value;
        return BXT_OK;
    case BXT_CERT_VALIDATION_MODE:
        if (!onOff(value, BXT_CERT_VALIDATION_STRICT_RFC5280, BXT_CERT_VALIDATION_NON_STRICT)) {
            return BXT_ERR_BAD_VALUE;
        }
        env->certValidation = value;
        return BXT_OK;
    case BXT_PEER_NAME_CHECK:
        if (!zeroOne(value)) {
            return BXT_ERR_BAD_VALUE;
        }
        env->peerNameCheck = value;
        return BXT_OK;
    case BXT_PROTOCOL_TLSV10:
    case BXT_PROTOCOL_TLSV11:
    case BXT_PROTOCOL_TLSV12:
    case BXT_PROTOCOL_TLSV13:
        if (!zeroOne(value)) {
            return BXT_ERR_BAD_VALUE;
        }
        // Switching off a version that OpenSSL was built without succeeds; only switching it on is
        // refused.
        if (id == BXT_PROTOCOL_TLSV10) {
#ifdef OPENSSL_NO_TLS1
            if (value) {
                return BXT_ERR_PROTOCOL_UNAVAILABLE;
            }
#endif
            env->tls10 = value;
        } else if (id == BXT_PROTOCOL_TLSV11) {
#ifdef OPENSSL_NO_TLS1_1
            if (value) {
                return BXT_ERR_PROTOCOL_UNAVAILABLE;
            }
#endif
            env->tls11 = value;
        } else if (id == BXT_PROTOCOL_TLSV12) {
            env->tls12 = value;
        } else {
            env->tls13 = value;
        }
        return BXT_OK;
    case BXT_AUTO_SECURITY:
        if (!zeroOne(value)) {
            return BXT_ERR_BAD_VALUE;
        }
        env->autoSecurity = value;
        return BXT_OK;
    default:
        return BXT_ERR_BAD_ATTRIBUTE;
    }
}

// Returns what was set, not what will be negotiated: with auto security on, setVersions overrides
// the four TLS version values, yet they read back unchanged here.
int envGetEnum(const BxtEnv *env, int id, int *value) noexcept
{
    switch (id) {
    case BXT_PROTOCOL_TLS:
        *value = env->tlsSupport;
        return BXT_OK;
    case BXT_PKCS11_SYMMETRIC_CIPHER:
        *value = env->pkcs11Symmetric;
        return BXT_OK;
    case BXT_CRYPTO_OFFLOAD:
        *value = env->cryptoOffload;
        return BXT_OK;
    case BXT_ACCELERATOR_NCIPHER_NF:
        *value = env->acceleratorNf;
        return BXT_OK;
    case BXT_FIPS_MODE:
        *value = env->fips;
        return BXT_OK;
    // Zero means that the caller has not chosen a mode; the answer then follows auto security, by
    // the same rule envBuild applies.
    case BXT_CERT_VALIDATION_MODE:
        *value = env->certValidation != 0 ? env->certValidation
                 : env->autoSecurity      ? BXT_CERT_VALIDATION_STRICT_RFC5280
                                          : BXT_CERT_VALIDATION_NON_STRICT;
        return BXT_OK;
    case BXT_PEER_NAME_CHECK:
        *value = env->peerNameCheck;
        return BXT_OK;
    case BXT_PROTOCOL_TLSV10:
        *value = env->tls10;
        return BXT_OK;
    case BXT_PROTOCOL_TLSV11:
        *value = env->tls11;
        return BXT_OK;
    case BXT_PROTOCOL_TLSV12:
        *value = env->tls12;
        return BXT_OK;
    case BXT_PROTOCOL_TLSV13:
        *value = env->tls13;
        return BXT_OK;
    case BXT_AUTO_SECURITY:
        *value = env->autoSecurity;
        return BXT_OK;
    default:
        return BXT_ERR_BAD_ATTRIBUTE;
    }
}

// The password that opens the key database: the password attribute, else the stash file.
int envPassword(const BxtEnv *env, BxtBytes *password) noexcept
{
    // An empty password attribute still counts as set and wins over the stash file, since the test
    // is for null and not for length.
    if (env->keyringPw != nullptr) {
        password->data = static_cast<char *>(malloc(env->keyringPwLen + 1));
        if (password->data == nullptr) {
            return BXT_ERR_NO_MEMORY;
        }
        // The copy includes the terminating NUL because bxtKeyDbDecode gets the password as a bare
        // pointer. The caller always owns the result and frees it with bxtBytesFree, whichever
        // source it came from.
        memcpy(password->data, env->keyringPw, env->keyringPwLen + 1);
        password->len = env->keyringPwLen;
        return BXT_OK;
    }
    if (env->stashFile != nullptr && *env->stashFile != '\0') {
        return bxtStashRead(env->stashFile, password);
    }
    return BXT_ERR_NO_PASSWORD;
}

// Entries without a key id never match. Otherwise two entries that both lack one would compare
// equal and pair a key with an unrelated certificate.
bool sameKeyId(const BxtKeyEntry *a, const BxtKeyEntry *b) noexcept
{
    return a->keyIdLen > 0 && a->keyIdLen == b->keyIdLen &&
           memcmp(a->keyId, b->keyId, static_cast<size_t>(a->keyIdLen)) == 0;
}

// A missing name matches nothing, not even another missing name. The comparison is case-sensitive.
bool sameName(const char *a, const char *b) noexcept
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Client certificate and key of the label. Certificates that are not paired with a key are the
// trusted ones; the others are clients' own. Returns the code; *cert and *key are borrowed.
int pickLabel(const BxtKeyDb *db, const char *label, X509 **cert, EVP_PKEY **key) noexcept
{
    *cert = nullptr;
    *key = nullptr;
    // Goes through the keys in database order and stops at the first one whose own name or whose
    // certificate's name is the label. A key for which no certificate is found is passed over,
    // even if its name matches.
    for (int i = 0; i < db->count && *key == nullptr; i++) {
        const BxtKeyEntry *k = &db->entries[i];
        if (k->key == nullptr) {
            continue;
        }
        // The label may be on the key bag or on its certificate bag.
        const BxtKeyEntry *match = nullptr;
        for (int j = 0; j < db->count && match == nullptr; j++) {
            const BxtKeyEntry *c = &db->entries[j];
            if (c->cert != nullptr && sameKeyId(k, c)) {
                match = c;
            }
        }
        // Without a matching key id, the certificate is found by comparing public keys. Each
        // mismatch adds to OpenSSL's error queue, hence the clearing afterwards.
        if (match == nullptr) {
            for (int j = 0; j < db->count && match == nullptr; j++) {
                const BxtKeyEntry *c = &db->entries[j];
                if (c->cert != nullptr && X509_check_private_key(c->cert, k->key) == 1) {
                    match = c;
                }
            }
            ERR_clear_error();
        }
        if (match != nullptr && (sameName(k->name, label) || sameName(match->name, label))) {
            *cert = match->cert;
            *key = k->key;
        }
    }
    if (*key == nullptr) {
        return BXT_ERR_LABEL_NOT_FOUND;
    }
    // A pair found by key id has not been compared cryptographically yet; an id shared by a
    // foreign certificate is caught here.
    if (X509_check_private_key(*cert, *key) != 1) {
        ERR_clear_error();
        return BXT_ERR_KEY_MISMATCH;
    }
    return BXT_OK;
}

// True when the certificate is the certificate of one of the key database's keys.
bool isKeyCert(const BxtKeyDb *db, const BxtKeyEntry *c) noexcept
{
    for (int i = 0; i < db->count; i++) {
        const BxtKeyEntry *k = &db->entries[i];
        if (k->key == nullptr) {
            continue;
        }
        // Needs a non-null c->cert, which envBuild checks first. The public key comparison also
        // recognizes a certificate whose key id is missing or differs from its key's.
        if (sameKeyId(k, c) || X509_check_private_key(c->cert, k->key) == 1) {
            return true;
        }
        ERR_clear_error();
    }
    return false;
}

// Turns four switches into OpenSSL's range plus exclusions. With only TLS 1.1 and 1.3 on, lo is 1
// and hi is 3: the minimum becomes TLS 1.1, the maximum TLS 1.3, and the gap at index 2 is closed
// with SSL_OP_NO_TLSv1_2.
int setVersions(const BxtEnv *env, SSL_CTX *ctx) noexcept
{
    int on[4] = {env->tls10, env->tls11, env->tls12, env->tls13};
    // Auto security overrides the four switches: TLS 1.2 and 1.3 on, the older two off.
    if (env->autoSecurity) {
        on[0] = on[1] = 0;
        on[2] = on[3] = 1;
    }
    static constexpr int kVersions[4] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION,
                                         TLS1_3_VERSION};
    static constexpr long kNoOption[4] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2,
                                          SSL_OP_NO_TLSv1_3};
    int lo = -1;
    int hi = -1;
    for (int i = 0; i < 4; i++) {
        if (on[i]) {
            lo = lo < 0 ? i : lo;
            hi = i;
        }
    }
    // All four versions are off. Going on would index kVersions with -1.
    if (lo < 0) {
        return BXT_ERR_NO_PROTOCOL;
    }
    if (!SSL_CTX_set_min_proto_version(ctx, kVersions[lo]) ||
        !SSL_CTX_set_max_proto_version(ctx, kVersions[hi])) {
        return BXT_ERR_PROTOCOL_UNAVAILABLE;
    }
    for (int i = lo; i < hi; i++) {
        if (!on[i]) {
            SSL_CTX_set_options(ctx, static_cast<uint64_t>(kNoOption[i]));
        }
    }
    return BXT_OK;
}

// With no list set, OpenSSL's defaults stay in force. Otherwise the list goes in the caller's
// order, with the TLS 1.3 names it lacks added at the end.
int setSigalgs(const BxtEnv *env, SSL_CTX *ctx) noexcept
{
    if (env->sigalgsOpenssl == nullptr) {
        return BXT_OK;
    }
    // The first term holds the caller's list and the NUL; each further name needs its length plus
    // one colon, so the appends below cannot run past the end.
    size_t cap = strlen(env->sigalgsOpenssl) + 1;
    for (const char *s : kTls13Sigalgs) {
        cap += strlen(s) + 1;
    }
    char *list = static_cast<char *>(malloc(cap));
    if (list == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    size_t used = strlen(env->sigalgsOpenssl);
    memcpy(list, env->sigalgsOpenssl, used + 1);
    // Must agree with setVersions, where auto security enables TLS 1.3 whatever env->tls13 says.
    bool tls13 = env->autoSecurity || env->tls13;
    for (const char *s : kTls13Sigalgs) {
        // Names already present are skipped because of OpenSSL's rule against duplicates:
        // "RSA+SHA256:ed25519" gains six names, not seven.
        if (tls13 && !listHas({list, used}, s)) {
            size_t n = strlen(s);
            list[used++] = ':';
            memcpy(list + used, s, n + 1);
            used += n;
        }
    }
    int ok = SSL_CTX_set1_sigalgs_list(ctx, list);
    free(list);
    return ok ? BXT_OK : BXT_ERR_BAD_VALUE;
}

// Builds the TLS context from the attributes: opens the key database, picks the client
// certificate, fills the trust store, then applies versions, algorithms and verification. Each
// step runs only while rc is BXT_OK, so the first failure decides the code and all paths meet at
// one cleanup. env->ctx is set only on full success.
int envBuild(BxtEnv *env) noexcept
{
    if (env->tlsSupport != BXT_PROTOCOL_TLS_ON) {
        return BXT_ERR_NO_PROTOCOL;
    }
    if (env->pkcs11Driver != nullptr) {
        return BXT_ERR_PKCS11_UNAVAILABLE; // keys on tokens are not supported by this build
    }
    if (env->keyringFile == nullptr || *env->keyringFile == '\0') {
        return BXT_ERR_NO_KEYDB;
    }
    BxtBytes password{};
    int rc = envPassword(env, &password);
    if (rc != BXT_OK) {
        return rc;
    }
    BxtBytes file{};
    rc = bxtReadPrivateFile(env->keyringFile, 64 << 20, BXT_ERR_KEYDB_OPEN,
                            BXT_ERR_KEYDB_PERMISSIONS, &file);
    BxtKeyDb db{};
    if (rc == BXT_OK) {
        rc = bxtKeyDbDecode(&file, password.data, &db);
    }
    // Freed before rc is examined, so the password copy and the file contents are released on
    // failure too and do not outlive the decoding.
    bxtBytesFree(&file);
    bxtBytesFree(&password);
    if (rc != BXT_OK) {
        return rc;
    }

    // Both are borrowed from db, so db must not be freed until the context has taken them. Without
    // a label they stay null and no client certificate is configured.
    X509 *clientCert = nullptr;
    EVP_PKEY *clientKey = nullptr;
    if (env->label != nullptr && *env->label != '\0') {
        rc = pickLabel(&db, env->label, &clientCert, &clientKey);
    }
    SSL_CTX *ctx = nullptr;
    if (rc == BXT_OK) {
        // A null fipsCtx selects OpenSSL's default library context; in FIPS mode the connection's
        // algorithms come from the environment's own one.
        ctx = SSL_CTX_new_ex(env->fipsCtx, nullptr, TLS_client_method());
        rc = ctx != nullptr ? BXT_OK : BXT_ERR_INTERNAL;
    }
    int trusted = 0;
    if (rc == BXT_OK) {
        X509_STORE *store = SSL_CTX_get_cert_store(ctx);
        for (int i = 0; i < db.count; i++) {
            const BxtKeyEntry *c = &db.entries[i];
            // The client's own certificates are kept out of the trust store; otherwise holding a
            // certificate for oneself would make it a trust anchor for servers.
            if (c->cert != nullptr && !isKeyCert(&db, c)) {
                if (X509_STORE_add_cert(store, c->cert)) {
                    trusted++;
                }
            }
        }
        ERR_clear_error(); // a certificate present twice is not a failure
        // One certificate that cannot be added does not stop the build, but a database that yields
        // none does.
        rc = trusted > 0 ? BXT_OK : BXT_ERR_NO_TRUSTED_CERTS;
    }
    if (rc == BXT_OK) {
        rc = setVersions(env, ctx);
    }
    if (rc == BXT_OK) {
        rc = setSigalgs(env, ctx);
    }
    if (rc == BXT_OK && clientKey != nullptr) {
        // The certificate goes in first so that OpenSSL can compare the key with it. The context
        // takes its own references to both.
        if (SSL_CTX_use_certificate(ctx, clientCert) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, clientKey) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            rc = BXT_ERR_KEY_MISMATCH;
        }
    }
    if (rc == BXT_OK) {
        bool strict = env->certValidation == BXT_CERT_VALIDATION_STRICT_RFC5280 ||
                      (env->certValidation == 0 && env->autoSecurity);
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
        if (strict) {
            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
        }
        // A wildcard must stand for a whole label of the host name: "*" can match one, "w*"
        // cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, bxtVerifyCallback);
        // Servers that close without the TLS close alert are common; HTTP framing tells
        // whether a response is complete.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        // SSL_write may then report success after part of the data, so the writer must loop over
        // the rest, and a retry may pass the same bytes at another address.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    // Safe for the context to outlive db, because store, certificate and key are reference-counted
    // by OpenSSL.
    bxtKeyDbFree(&db);
    if (rc != BXT_OK) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return rc;
    }
    env->ctx = ctx;
    return BXT_OK;
}

} // namespace

// Makes a terminated copy that the caller frees, and sets *outLen only on success. A length of 0
// means that the value is terminated text to be measured; a positive one takes exactly that many
// bytes, so "abc" with 2 gives "ab".
char *bxtCopyText(const char *value, int len, size_t *outLen) noexcept
{
    if (value == nullptr || len < 0) {
        return nullptr;
    }
    size_t n = len == 0 ? strlen(value) : static_cast<size_t>(len);
    // An embedded NUL would make the stored text shorter than its length says. This also refuses a
    // length that reaches past the terminator, such as "ab" with 5.
    if (memchr(value, '\0', n) != nullptr) {
        return nullptr;
    }
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy, value, n);
    copy[n] = '\0';
    *outLen = n;
    return copy;
}

// *len must be the secret's true length, since that many bytes are wiped. OPENSSL_cleanse is used
// because a plain memset before free may be optimized away. Both fields are reset, so a second
// call does nothing.
void bxtFreeSecret(char **secret, size_t *len) noexcept
{
    if (*secret != nullptr) {
        OPENSSL_cleanse(*secret, *len);
        free(*secret);
    }
    *secret = nullptr;
    *len = 0;
}

extern "C" {

// Searches the table in order and returns static text that the caller must not free. An unlisted
// code gets a fixed message, so the result is never null.
BXT_API const char *bxt_strerror(int code) noexcept
{
    for (const CodeText &row : kCodeTexts) {
        if (row.code == code) {
            return row.text;
        }
    }
    return kUnknownCode;
}

BXT_API int bxt_environment_open(bxt_handle *out) noexcept
{
    if (out == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    *out = nullptr;
    // Zeroed memory is part of the defaults: TLS 1.0 and 1.1 and auto security are off, the
    // validation mode is unset, and all owned pointers are null, as envFree and the setters
    // expect.
    auto *env = static_cast<BxtEnv *>(calloc(1, sizeof(BxtEnv)));
    if (env == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    env->magic = kBxtEnvMagic;
    env->tlsSupport = BXT_PROTOCOL_TLS_ON;
    env->pkcs11Symmetric = BXT_PKCS11_SYMMETRIC_CIPHER_OFF;
    env->cryptoOffload = BXT_CRYPTO_OFFLOAD_OFF;
    env->acceleratorNf = BXT_ACCELERATOR_NCIPHER_NF_OFF;
    env->fips = BXT_FIPS_MODE_OFF;
    env->peerNameCheck = 1;
    env->tls12 = 1;
    env->tls13 = 1;
    *out = env;
    return BXT_OK;
}

// Takes the address of the handle so that it can be nulled after the release; closing through the
// same variable again then passes null instead of a stale pointer.
BXT_API int bxt_environment_close(bxt_handle *place) noexcept
{
    if (place == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    BxtEnv *env = bxtAsEnv(*place);
    if (env == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    envFree(env);
    *place = nullptr;
    return BXT_OK;
}

// Succeeds at most once per environment. A failed attempt leaves it uninitialized, so the caller
// can correct the attributes and try again.
BXT_API int bxt_environment_init(bxt_handle handle) noexcept
{
    BxtEnv *env = bxtAsEnv(handle);
    if (env == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (env->initialized) {
        return BXT_ERR_BAD_STATE;
    }
    int rc = envBuild(env);
    if (rc == BXT_OK) {
        env->initialized = 1;
    }
    return rc;
}

// The handle's kind decides who handles the attribute. An environment is frozen once initialized,
// because its TLS context was built from the values and would not follow later changes.
BXT_API int bxt_attribute_set_buffer(bxt_handle handle, int id, const char *value, int len) noexcept
{
    if (BxtEnv *env = bxtAsEnv(handle)) {
        return env->initialized ? BXT_ERR_BAD_STATE : envSetBuffer(env, id, value, len);
    }
    if (BxtSoc *soc = bxtAsSoc(handle)) {
        return bxtSocSetBuffer(soc, id, value, len);
    }
    return BXT_ERR_BAD_HANDLE;
}

BXT_API int bxt_attribute_get_buffer(bxt_handle handle, int id, char **value, int *len) noexcept
{
    if (value == nullptr || len == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    *value = nullptr;
    *len = 0;
    if (BxtEnv *env = bxtAsEnv(handle)) {
        return envGetBuffer(env, id, value, len);
    }
    if (BxtSoc *soc = bxtAsSoc(handle)) {
        return bxtSocGetBuffer(soc, id, value, len);
    }
    return BXT_ERR_BAD_HANDLE;
}

BXT_API int bxt_attribute_set_numeric_value(bxt_handle handle, int id, int value) noexcept
{
    if (bxtAsEnv(handle) != nullptr) {
        return BXT_ERR_BAD_ATTRIBUTE; // environments have no numeric attributes
    }
    if (BxtSoc *soc = bxtAsSoc(handle)) {
        return bxtSocSetNumeric(soc, id, value);
    }
    return BXT_ERR_BAD_HANDLE;
}

BXT_API int bxt_attribute_get_numeric_value(bxt_handle handle, int id, int *value) noexcept
{
    if (value == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    if (bxtAsEnv(handle) != nullptr) {
        return BXT_ERR_BAD_ATTRIBUTE;
    }
    if (BxtSoc *soc = bxtAsSoc(handle)) {
        return bxtSocGetNumeric(soc, id, value);
    }
    return BXT_ERR_BAD_HANDLE;
}

// Environments refuse changes after initialization, as in bxt_attribute_set_buffer; for
// connections the state is left to bxtSocSetEnum to judge.
BXT_API int bxt_attribute_set_enum(bxt_handle handle, int id, int value) noexcept
{
    if (BxtEnv *env = bxtAsEnv(handle)) {
        return env->initialized ? BXT_ERR_BAD_STATE : envSetEnum(env, id, value);
    }
    if (BxtSoc *soc = bxtAsSoc(handle)) {
        return bxtSocSetEnum(soc, id, value);
    }
    return BXT_ERR_BAD_HANDLE;
}

// Reading is allowed before and after initialization. For an environment *value is written only on
// success.
BXT_API int bxt_attribute_get_enum(bxt_handle handle, int id, int *value) noexcept
{
    if (value == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    if (BxtEnv *env = bxtAsEnv(handle)) {
        return envGetEnum(env, id, value);
    }
    if (BxtSoc *soc = bxtAsSoc(handle)) {
        return bxtSocGetEnum(soc, id, value);
    }
    return BXT_ERR_BAD_HANDLE;
}

// Works on environments only; a connection handle is answered with BXT_ERR_BAD_HANDLE. Like the
// other setters it must come before initialization.
BXT_API int bxt_attribute_set_callback(bxt_handle handle, int id,
                                       const bxt_iocallback *callbacks) noexcept
{
    BxtEnv *env = bxtAsEnv(handle);
    if (env == nullptr) {
        return BXT_ERR_BAD_HANDLE;
    }
    if (id != BXT_IO_CALLBACK) {
        return BXT_ERR_BAD_ATTRIBUTE;
    }
    if (callbacks == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    if (env->initialized) {
        return BXT_ERR_BAD_STATE;
    }
    // A record must give both directions: half of the I/O through the caller and half
    // directly would bypass the caller's time-outs.
    if ((callbacks->read == nullptr) != (callbacks->write == nullptr)) {
        return BXT_ERR_BAD_VALUE;
    }
    // The record is copied, so the caller's structure may go away afterwards. One with both
    // functions null is accepted too and replaces callbacks set earlier.
    env->io = *callbacks;
    return BXT_OK;
}

} // extern "C"
