/*
 * Reads, decodes and rewrites PKCS#12 key databases, and turns base64 stash files into passwords.
 * File bytes come in through bxtReadPrivateFd, which refuses files that the group or others can
 * access, and go on to bxtKeyDbDecode, which flattens the nested safes and bags into one array of
 * entries. bxtKeyDbWrite takes such an array the other way and hands the encoded result to
 * bxtWriteFileAtomic. No state is kept between calls: results land in structures of the caller,
 * who releases them with bxtBytesFree and bxtKeyDbFree.
 */
#include "bxt8_keydb.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "bxt8.h"

namespace
{

// Lets the early returns of bxtKeyDbDecode release the parsed file without cleanup code of their
// own.
struct P12Free {
    void operator()(PKCS12 *p) const noexcept
    {
        PKCS12_free(p);
    }
};
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;

// Frees the contained PKCS7 elements together with the stack; freeing the stack alone would leak
// them.
struct SafesFree {
    void operator()(STACK_OF(PKCS7) * s) const noexcept
    {
        sk_PKCS7_pop_free(s, PKCS7_free);
    }
};
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;

// Each safe's bags are freed at the end of its loop pass in bxtKeyDbDecode, so decodeBags must
// store only objects that the entry owns, not pointers into a bag.
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const noexcept
    {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// Like a private SSH key: no access at all for the group or other users.
constexpr mode_t kForbiddenBits = S_IRWXG | S_IRWXO;

// Appends a zeroed entry, growing the array from 8 to 16, 32 and so on. The returned pointer holds
// only until the next call, because realloc may move the array.
BxtKeyEntry *keyDbAdd(BxtKeyDb *db) noexcept
{
    if (db->count == db->capacity) {
        int capacity = db->capacity ? db->capacity * 2 : 8;
        void *grown = realloc(db->entries, sizeof(BxtKeyEntry) * static_cast<size_t>(capacity));
        // A failed realloc leaves the old block in place, so db is still valid and bxtKeyDbFree
        // can release it.
        if (grown == nullptr) {
            return nullptr;
        }
        db->entries = static_cast<BxtKeyEntry *>(grown);
        db->capacity = capacity;
    }
    BxtKeyEntry *e = &db->entries[db->count++];
    memset(e, 0, sizeof *e);
    return e;
}

// Copies the name and local key id from the bag into an entry that keyDbAdd has just zeroed;
// whatever the bag lacks stays null or 0.
void entryAttributes(PKCS12_SAFEBAG *bag, BxtKeyEntry *e) noexcept
{
    e->name = PKCS12_get_friendlyname(bag); // OPENSSL_malloc'd or null
    const ASN1_TYPE *id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (id != nullptr && id->type == V_ASN1_OCTET_STRING) {
        int n = ASN1_STRING_length(id->value.octet_string);
        // An id longer than the 64-byte field is dropped whole, not truncated, and keyIdLen stays
        // 0 as if it were absent.
        if (n > 0 && n <= static_cast<int>(sizeof e->keyId)) {
            memcpy(e->keyId, ASN1_STRING_get0_data(id->value.octet_string), static_cast<size_t>(n));
            e->keyIdLen = n;
        }
    }
}

// Appends one entry for each key or X.509 certificate bag and calls itself for nested bags. On an
// error the entries added so far stay in db; bxtKeyDbDecode frees them.
int decodeBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char *pass, BxtKeyDb *db,
               int depth) noexcept
{
    // The nesting comes from the file, so it needs a limit to bound the recursion. The first call
    // has depth 0, hence five levels are accepted and a sixth is a format error.
    if (depth > 4) {
        return BXT_ERR_KEYDB_FORMAT;
    }
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        int nid = PKCS12_SAFEBAG_get_nid(bag);
        if (nid == NID_safeContentsBag) {
            int rc = decodeBags(PKCS12_SAFEBAG_get0_safes(bag), pass, db, depth + 1);
            if (rc != BXT_OK) {
                return rc;
            }
            continue;
        }
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        if (nid == NID_keyBag) {
            key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
            if (key == nullptr) {
                return BXT_ERR_KEYDB_FORMAT;
            }
        } else if (nid == NID_pkcs8ShroudedKeyBag) {
            PKCS8_PRIV_KEY_INFO *p8 = PKCS12_decrypt_skey(bag, pass, -1);
            // A failed decryption is reported as a wrong password, whereas a key that decrypts but
            // cannot be converted, below, is a format error.
            if (p8 == nullptr) {
                return BXT_ERR_KEYDB_PASSWORD;
            }
            key = EVP_PKCS82PKEY(p8);
            PKCS8_PRIV_KEY_INFO_free(p8);
            if (key == nullptr) {
                return BXT_ERR_KEYDB_FORMAT;
            }
        } else if (nid == NID_certBag) {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
                continue; // SDSI certificates and the like are not used
            }
            // The get1 call yields a certificate that the caller owns, so it outlives the bag.
            cert = PKCS12_SAFEBAG_get1_cert(bag);
            if (cert == nullptr) {
                return BXT_ERR_KEYDB_FORMAT;
            }
        } else {
            continue; // CRL and secret bags are not used
        }
        BxtKeyEntry *e = keyDbAdd(db);
        // Until an entry takes them, the key and certificate belong to this function. One of the
        // two is null here, which both free functions accept.
        if (e == nullptr) {
            EVP_PKEY_free(key);
            X509_free(cert);
            return BXT_ERR_NO_MEMORY;
        }
        e->key = key;
        e->cert = cert;
        entryAttributes(bag, e);
    }
    return BXT_OK;
}

// Writes back what entryAttributes read. A missing name or id is left out of the bag and does not
// count as a failure.
bool addEntryAttributes(PKCS12_SAFEBAG *bag, const BxtKeyEntry *e) noexcept
{
    if (e->name != nullptr && !PKCS12_add_friendlyname_utf8(bag, e->name, -1)) {
        return false;
    }
    if (e->keyIdLen > 0 &&
        !PKCS12_add_localkeyid(bag, const_cast<unsigned char *>(e->keyId), e->keyIdLen)) {
        return false;
    }
    return true;
}

} // namespace

// The bytes may be a password or private keys, so they are wiped before the memory is returned.
// Resetting the fields makes a second call, or a call on a zeroed structure, do nothing.
void bxtBytesFree(BxtBytes *bytes) noexcept
{
    if (bytes->data != nullptr) {
        OPENSSL_cleanse(bytes->data, bytes->len);
        free(bytes->data);
    }
    bytes->data = nullptr;
    bytes->len = 0;
}

// Each member goes back to the allocator it came from: the name was allocated by OpenSSL, the
// array by realloc. The reset afterwards makes repeated calls harmless, and callers rely on that
// after a failed decode.
void bxtKeyDbFree(BxtKeyDb *db) noexcept
{
    for (int i = 0; i < db->count; i++) {
        X509_free(db->entries[i].cert);
        EVP_PKEY_free(db->entries[i].key);
        OPENSSL_free(db->entries[i].name);
    }
    free(db->entries);
    db->entries = nullptr;
    db->count = db->capacity = 0;
}

// Checks and reads through the same descriptor, so the file whose permissions were tested is the
// file that is read, even if the path is replaced meanwhile. An empty file succeeds with len 0.
int bxtReadPrivateFd(int fd, size_t maxSize, int openCode, int permCode, BxtBytes *out) noexcept
{
    out->data = nullptr;
    out->len = 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxSize) {
        return openCode;
    }
    // Modes 0600 and 0700 pass; 0640 or 0604 gives permCode.
    if ((st.st_mode & kForbiddenBits) != 0) {
        return permCode;
    }
    size_t cap = static_cast<size_t>(st.st_size);
    // The extra byte holds the terminating NUL, which is not counted in len.
    char *buf = static_cast<char *>(malloc(cap + 1));
    if (buf == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    size_t got = 0;
    while (got < cap) {
        // pread takes an explicit offset, so the read starts at the beginning wherever the
        // descriptor stands, and a short read resumes at got.
        ssize_t n = pread(fd, buf + got, cap - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // shorter than fstat said: keep what is there
        }
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    out->data = buf;
    out->len = got;
    return BXT_OK;
}

int bxtReadPrivateFile(const char *path, size_t maxSize, int openCode, int permCode,
                       BxtBytes *out) noexcept
{
    // Emptied before the first return, so the caller may pass out to bxtBytesFree whatever the
    // result.
    out->data = nullptr;
    out->len = 0;
    if (path == nullptr || *path == '\0') {
        return openCode;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return openCode;
    }
    int rc = bxtReadPrivateFd(fd, maxSize, openCode, permCode, out);
    close(fd);
    return rc;
}

// Compacts the base64 text in place, decodes it and returns a NUL-terminated password that the
// caller frees with bxtBytesFree. Each exit wipes the buffers it has filled.
int bxtStashRead(const char *path, BxtBytes *password) noexcept
{
    password->data = nullptr;
    password->len = 0;
    BxtBytes file{};
    int rc = bxtReadPrivateFile(path, 4096, BXT_ERR_STASH_OPEN, BXT_ERR_STASH_PERMISSIONS, &file);
    if (rc != BXT_OK) {
        return rc;
    }
    // Only base64 characters, blanks and line breaks are allowed; blanks are dropped.
    size_t n = 0;
    for (size_t i = 0; i < file.len; i++) {
        char c = file.data[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '/' || c == '=';
        if (!b64) {
            bxtBytesFree(&file);
            return BXT_ERR_STASH_FORMAT;
        }
        // n never exceeds i, so the write cannot overtake the characters still to be read.
        file.data[n++] = c;
    }
    // Base64 comes in groups of four. This also guarantees n >= 4, which the look at the last two
    // characters below needs.
    if (n == 0 || n % 4 != 0) {
        bxtBytesFree(&file);
        return BXT_ERR_STASH_FORMAT;
    }
    // Four characters give three bytes, plus one for the NUL: n = 8 allocates 7.
    char *plain = static_cast<char *>(malloc(n / 4 * 3 + 1));
    if (plain == nullptr) {
        bxtBytesFree(&file);
        return BXT_ERR_NO_MEMORY;
    }
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(plain),
                                  reinterpret_cast<const unsigned char *>(file.data),
                                  static_cast<int>(n));
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (decoded >= 0 && file.data[n - 1] == '=') {
        // For example "YWI=" decodes to 3 bytes and is cut to the 2 of "ab"; "YQ==" is cut to 1.
        decoded--;
        if (file.data[n - 2] == '=') {
            decoded--;
        }
    }
    // Must come after the padding test, which still reads file.data.
    bxtBytesFree(&file);
    // The password is used as a C string, so an embedded NUL would silently shorten it. Testing
    // decoded first keeps a negative result from reaching memchr as a huge length.
    if (decoded <= 0 || memchr(plain, '\0', static_cast<size_t>(decoded)) != nullptr) {
        OPENSSL_cleanse(plain, n / 4 * 3 + 1);
        free(plain);
        return BXT_ERR_STASH_FORMAT;
    }
    plain[decoded] = '\0';
    password->data = plain;
    password->len = static_cast<size_t>(decoded);
    return BXT_OK;
}

// Checks the MAC if there is one, then unpacks each safe and collects its bags. The password must
// not be null. On failure db is left empty; on success the caller owns the entries.
int bxtKeyDbDecode(const BxtBytes *file, const char *password, BxtKeyDb *db) noexcept
{
    db->entries = nullptr;
    db->count = db->capacity = 0;
    // d2i_PKCS12 takes the length as a long, so a larger value would not survive the cast.
    if (file->len > LONG_MAX) {
        return BXT_ERR_KEYDB_FORMAT;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(file->data);
    P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file->len)));
    if (!p12) {
        return BXT_ERR_KEYDB_FORMAT;
    }
    // An empty password may have been encoded as none at all; try both, as OpenSSL does.
    const char *pass = password;
    // Without a MAC, a wrong password shows up only when something fails to decrypt.
    if (PKCS12_mac_present(p12.get())) {
        if (!PKCS12_verify_mac(p12.get(), pass, -1)) {
            if (*password != '\0' || !PKCS12_verify_mac(p12.get(), nullptr, 0)) {
                return BXT_ERR_KEYDB_PASSWORD;
            }
            // The form of the empty password that matched the MAC is also the one to decrypt with.
            pass = nullptr;
        }
    }
    SafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) {
        return BXT_ERR_KEYDB_FORMAT;
    }
    int rc = BXT_OK;
    for (int i = 0; rc == BXT_OK && i < sk_PKCS7_num(safes.get()); i++) {
        PKCS7 *p7 = sk_PKCS7_value(safes.get(), i);
        int nid = OBJ_obj2nid(p7->type);
        BagsPtr bags;
        if (nid == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(p7));
        } else if (nid == NID_pkcs7_encrypted) {
            // Decrypts and parses in one call, so a null result is taken as a wrong password.
            bags.reset(PKCS12_unpack_p7encdata(p7, pass, -1));
            if (!bags) {
                rc = BXT_ERR_KEYDB_PASSWORD;
                break;
            }
        } else {
            continue;
        }
        if (!bags) {
            rc = BXT_ERR_KEYDB_FORMAT;
            break;
        }
        rc = decodeBags(bags.get(), pass, db, 0);
    }
    // Drops entries gathered before the failure, so callers never see a partial database.
    if (rc != BXT_OK) {
        bxtKeyDbFree(db);
    }
    return rc;
}

// Fills a temporary file beside the target and renames it over path, so readers find either the
// old content or the new, never a mixture. A negative uid leaves the ownership alone.
int bxtWriteFileAtomic(const char *path, const unsigned char *data, size_t len, unsigned mode,
                       int uid, int gid) noexcept
{
    size_t pathLen = strlen(path);
    char *tmp = static_cast<char *>(malloc(pathLen + 8));
    if (tmp == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    memcpy(tmp, path, pathLen);
    // The suffix is seven characters and a NUL, the 8 bytes added above. Keeping the directory of
    // path keeps the rename within one file system.
    memcpy(tmp + pathLen, ".XXXXXX", 8);
    int fd = mkstemp(tmp);
    if (fd < 0) {
        free(tmp);
        return BXT_ERR_KEYDB_WRITE;
    }
    // Set on the descriptor before any data is written, so the content is never exposed under a
    // different mode.
    bool ok = fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
    if (ok && uid >= 0 && fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        // Only a privileged process can give the file away; keep it ours then.
        errno = 0;
    }
    size_t done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 counts as a failure; retrying it could loop forever.
        ok = n > 0;
        if (ok) {
            done += static_cast<size_t>(n);
        }
    }
    // The data must reach the disk before the rename, or a crash could leave path naming an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step has failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, path) == 0;
    if (!ok) {
        unlink(tmp);
        free(tmp);
        return BXT_ERR_KEYDB_WRITE;
    }
    free(tmp);
    // Make the rename itself durable.
    char *dir = strdup(path);
    // Best effort: the file is already in place, so failures from here on do not change the
    // result.
    if (dir != nullptr) {
        char *slash = strrchr(dir, '/');
        const char *dirName = ".";
        // "/a.p12" gives "/", "a.p12" gives "." and "/etc/a.p12" gives "/etc".
        if (slash == dir) {
            dirName = "/";
        } else if (slash != nullptr) {
            *slash = '\0';
            dirName = dir;
        }
        int dfd = open(dirName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            (void) fsync(dfd);
            close(dfd);
        }
        free(dir);
    }
    return BXT_OK;
}

// Collects certificates and keys in separate bag stacks, packs each stack into a safe, adds the
// MAC and writes the DER. An entry holding both a key and a certificate becomes two bags with the
// same name and id.
int bxtKeyDbWrite(const BxtKeyDb *db, const char *path, const char *password) noexcept
{
    STACK_OF(PKCS12_SAFEBAG) *certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG) *keyBags = nullptr;
    STACK_OF(PKCS7) *safes = nullptr;
    // Every jump to done before the file is written reports this value.
    int rc = BXT_ERR_INTERNAL;
    for (int i = 0; i < db->count; i++) {
        const BxtKeyEntry *e = &db->entries[i];
        if (e->key != nullptr) {
            // nid -1 with a password: the default PBES2 AES-256-CBC shrouding.
            PKCS12_SAFEBAG *bag = PKCS12_add_key(&keyBags, e->key, 0, PKCS12_DEFAULT_ITER,
                                                 NID_aes_256_cbc, password);
            if (bag == nullptr || !addEntryAttributes(bag, e)) {
                goto done;
            }
        }
        if (e->cert != nullptr) {
            PKCS12_SAFEBAG *bag = PKCS12_add_cert(&certBags, e->cert);
            if (bag == nullptr || !addEntryAttributes(bag, e)) {
                goto done;
            }
        }
    }
    if (certBags != nullptr &&
        !PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password)) {
        goto done;
    }
    // With nid -1 the safe itself is not encrypted; each key bag in it has already been encrypted
    // by PKCS12_add_key.
    if (keyBags != nullptr && !PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr)) {
        goto done;
    }
    {
        // The enclosing block ends before done, because C++ forbids a goto past the initialisation
        // of p12 into its scope.
        P12Ptr p12(PKCS12_add_safes(safes, 0));
        if (!p12 || !PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                                    EVP_sha256())) {
            goto done;
        }
        unsigned char *der = nullptr;
        int derLen = i2d_PKCS12(p12.get(), &der);
        if (derLen <= 0) {
            goto done;
        }
        struct stat st;
        // For a new file: owner access only, which bxtReadPrivateFd will accept, and no change of
        // owner.
        unsigned mode = 0600;
        int uid = -1;
        int gid = -1;
        if (stat(path, &st) == 0) {
            mode = st.st_mode & 07777;
            uid = static_cast<int>(st.st_uid);
            gid = static_cast<int>(st.st_gid);
        }
        rc = bxtWriteFileAtomic(path, der, static_cast<size_t>(derLen), mode, uid, gid);
        OPENSSL_free(der);
    }
done:
    // Packing encodes the bags without taking them over, so the stacks are still owned here on
    // success as well as failure. Null stacks are accepted.
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return rc;
}
