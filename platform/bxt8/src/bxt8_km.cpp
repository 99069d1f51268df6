// Key management library: password expiry and password change of a PKCS#12 key database.
//
// PKCS#12 has no place for a password expiry, so it is recorded beside the key database in
// "<key database>.pwexp": one line with the expiry in seconds since the epoch. No file means
// no expiry.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bxt8.h"
#include "bxt8_keydb.h"

#define BXT_API __attribute__((visibility("default")))

namespace
{

// 64 MiB, the largest key database either function below will read.
constexpr size_t kMaxKeyDb = 64 << 20;

// Returns a malloc'd path that the caller frees, or null. sizeof ".pwexp" is 7 with its NUL, so a
// 10-character path needs 17 bytes.
char *expiryPath(const char *keyDb) noexcept
{
    size_t n = strlen(keyDb);
    auto *path = static_cast<char *>(malloc(n + sizeof ".pwexp"));
    if (path != nullptr) {
        memcpy(path, keyDb, n);
        memcpy(path + n, ".pwexp", sizeof ".pwexp");
    }
    return path;
}

// Sets expiry to 0 first, so a missing file reads as no expiry. Other failures to open are errors.
int readExpiry(const char *keyDb, int64_t *expiry) noexcept
{
    *expiry = 0;
    char *path = expiryPath(keyDb);
    if (path == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    FILE *f = fopen(path, "re");
    free(path);
    if (f == nullptr) {
        return errno == ENOENT ? BXT_OK : BXT_ERR_KEYDB_OPEN;
    }
    char line[64] = {0};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    char *end = nullptr;
    errno = 0;
    long long v = ok ? strtoll(line, &end, 10) : 0;
    // Accepts one non-negative number ended by a newline or the end of the text: "1700000000\n"
    // passes, while "12x", "-5", an empty file or an overflowing number is a format error.
    if (!ok || errno != 0 || end == line || (*end != '\n' && *end != '\0') || v < 0) {
        return BXT_ERR_KEYDB_FORMAT;
    }
    *expiry = v;
    return BXT_OK;
}

// An expiry of 0 removes the file, and finding none to remove is also a success. Otherwise the
// file takes its owner from the key database.
int writeExpiry(const char *keyDb, int64_t expiry, const struct stat *keyDbStat) noexcept
{
    char *path = expiryPath(keyDb);
    if (path == nullptr) {
        return BXT_ERR_NO_MEMORY;
    }
    int rc = BXT_OK;
    if (expiry == 0) {
        if (unlink(path) != 0 && errno != ENOENT) {
            rc = BXT_ERR_KEYDB_WRITE;
        }
    } else {
        // The longest int64_t value has 19 digits, so with newline and NUL it needs 21 bytes.
        char line[32];
        int n = snprintf(line, sizeof line, "%" PRId64 "\n", expiry);
        // The mask drops execute bits and all access for others: a database of mode 0700 gives
        // 0600.
        rc = bxtWriteFileAtomic(path, reinterpret_cast<const unsigned char *>(line),
                                static_cast<size_t>(n), keyDbStat->st_mode & 0640,
                                static_cast<int>(keyDbStat->st_uid),
                                static_cast<int>(keyDbStat->st_gid));
    }
    free(path);
    return rc;
}

// Opens the key database and takes an exclusive lock on it, so that two processes never
// rewrite it at once. The file may have been replaced while we waited: then lock the new one.
int openLocked(const char *keyDb, int *outFd) noexcept
{
    for (int attempt = 0; attempt < 8; attempt++) {
        // Read-only is enough, since the database is replaced by rename and not written through
        // this descriptor.
        int fd = open(keyDb, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return BXT_ERR_KEYDB_OPEN;
        }
        int r;
        while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held;
        struct stat now;
        // A rename gives the path a different inode, so a mismatch means the lock is on a file
        // that has been replaced. Without this test the caller would rewrite the database from
        // outdated content.
        if (r == 0 && fstat(fd, &held) == 0 && stat(keyDb, &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
            *outFd = fd;
            return BXT_OK;
        }
        close(fd);
        // A failed flock is final; a replaced file is tried again, up to eight times in all.
        if (r != 0) {
            return BXT_ERR_KEYDB_OPEN;
        }
    }
    return BXT_ERR_KEYDB_OPEN;
}

} // namespace

extern "C" {

BXT_API int BXTKM_Init(void) noexcept
{
    return OPENSSL_init_ssl(0, nullptr) == 1 ? BXT_OK : BXT_ERR_INTERNAL;
}

// Decodes the whole database only to check the password, then discards the entries. The expiry is
// read only if that succeeds, and is 0 when none is recorded.
BXT_API int BXTKM_GetKeyDbPwdExpireTime(const char *keyDb, const char *password,
                                        int64_t *expiry) noexcept
{
    if (keyDb == nullptr || password == nullptr || expiry == nullptr) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    *expiry = 0;
    BxtBytes file{};
    int rc = bxtReadPrivateFile(keyDb, kMaxKeyDb, BXT_ERR_KEYDB_OPEN, BXT_ERR_KEYDB_PERMISSIONS,
                                &file);
    BxtKeyDb db{};
    if (rc == BXT_OK) {
        rc = bxtKeyDbDecode(&file, password, &db);
    }
    bxtBytesFree(&file);
    bxtKeyDbFree(&db);
    if (rc != BXT_OK) {
        return rc;
    }
    return readExpiry(keyDb, expiry);
}

// Locks, reads, decodes, rewrites and then records the expiry; each step runs only if the one
// before succeeded, while the cleanup always runs. An expiry of 0 means none.
BXT_API int BXTKM_ChangeKeyDbPwd(const char *keyDb, const char *oldPassword,
                                 const char *newPassword, int64_t expiry) noexcept
{
    if (keyDb == nullptr || oldPassword == nullptr || newPassword == nullptr || expiry < 0) {
        return BXT_ERR_BAD_ARGUMENT;
    }
    int fd = -1;
    int rc = openLocked(keyDb, &fd);
    if (rc != BXT_OK) {
        return rc;
    }
    struct stat st;
    BxtBytes file{};
    BxtKeyDb db{};
    // Taken before the rewrite, because writeExpiry needs the mode and owner of the original file.
    rc = fstat(fd, &st) == 0 ? BXT_OK : BXT_ERR_KEYDB_OPEN;
    if (rc == BXT_OK) {
        // Reads through the locked descriptor; opening the path again could reach a different
        // file.
        rc = bxtReadPrivateFd(fd, kMaxKeyDb, BXT_ERR_KEYDB_OPEN, BXT_ERR_KEYDB_PERMISSIONS, &file);
    }
    if (rc == BXT_OK) {
        rc = bxtKeyDbDecode(&file, oldPassword, &db);
    }
    bxtBytesFree(&file);
    if (rc == BXT_OK) {
        rc = bxtKeyDbWrite(&db, keyDb, newPassword);
    }
    bxtKeyDbFree(&db);
    if (rc == BXT_OK) {
        // Comes after the database has been replaced, so an error from this step is returned with
        // the new password already in effect.
        rc = writeExpiry(keyDb, expiry, &st);
    }
    close(fd); // releases the lock
    return rc;
}

} // extern "C"
