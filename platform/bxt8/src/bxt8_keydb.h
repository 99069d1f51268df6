// Key database files shared by both libraries: private-file reading, the stash file and the
// PKCS#12 key database (read, and rewritten under a new password).
#ifndef BXT8_KEYDB_H
#define BXT8_KEYDB_H

#include <cstddef>
#include <openssl/evp.h>
#include <openssl/x509.h>

// Bytes of a file or a password; cleansed before they are freed.
struct BxtBytes {
    char *data; // NUL-terminated, data[len] == 0
    size_t len;
};

void bxtBytesFree(BxtBytes *bytes) noexcept;

// One bag of the key database: a certificate, a private key, or both once paired.
struct BxtKeyEntry {
    X509 *cert;
    EVP_PKEY *key;
    char *name; // friendlyName (UTF-8) or null
    unsigned char keyId[64];
    int keyIdLen; // localKeyID length, 0 when absent
};

struct BxtKeyDb {
    BxtKeyEntry *entries;
    int count;
    int capacity;
};

void bxtKeyDbFree(BxtKeyDb *db) noexcept;

// Reads a file that only its owner may access.
// Codes: openCode when it cannot be read or is not a regular file, permCode when its group or
// other users have any access to it.
[[nodiscard]] int bxtReadPrivateFile(const char *path, size_t maxSize, int openCode, int permCode,
                                     BxtBytes *out) noexcept;
[[nodiscard]] int bxtReadPrivateFd(int fd, size_t maxSize, int openCode, int permCode,
                                   BxtBytes *out) noexcept;

// The password held by a stash file: one base64 text (line breaks and surrounding blanks
// allowed).
[[nodiscard]] int bxtStashRead(const char *path, BxtBytes *password) noexcept;

// Decodes the PKCS#12 bytes with the password into db (every certificate and key bag, with
// friendly names and local key ids). BXT_ERR_KEYDB_FORMAT or BXT_ERR_KEYDB_PASSWORD.
[[nodiscard]] int bxtKeyDbDecode(const BxtBytes *file, const char *password, BxtKeyDb *db) noexcept;

// Encodes db as PKCS#12 under the password (AES-256-CBC, PBKDF2, SHA-256 MAC) and replaces
// path atomically: temporary file in the same directory with the mode and owner of the file
// being replaced, fsync, rename.
[[nodiscard]] int bxtKeyDbWrite(const BxtKeyDb *db, const char *path,
                                const char *password) noexcept;

// Writes text to path atomically with the given mode.
[[nodiscard]] int bxtWriteFileAtomic(const char *path, const unsigned char *data, size_t len,
                                     unsigned mode, int uid, int gid) noexcept;

#endif
