/*
 * Wraps the C library's formatting, error text and stat calls so that callers get a length or a
 * result code back. osVsnprintf does the formatting for osSnprintf and osSafeSnprintf; the latter
 * tries the caller's buffer first and turns to the heap when the text is too long, so its result
 * goes back through osSafeSnprintfFree. check_file reaches the file system through the replaceable
 * pointer statFunc and turns a failure into a logged hint plus the errno value.
 */
#include "vx_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "lib_util.h"
#include "vx_log.h"

namespace
{

int systemStat(const char *path, struct stat *info)
{
    return stat(path, info);
}

// A plain pointer without a lock: change it only while no other thread is inside check_file.
OsStatFunc statFunc = systemStat;

} // namespace

void osSetStatForTest(OsStatFunc function)
{
    statFunc = function != nullptr ? function : systemStat;
}

int osVsnprintf(char *buffer, size_t *length, const char *format, va_list args)
{
    if (length == nullptr) {
        return 1;
    }
    // vsnprintf returns the length of the whole text even when it had to cut it, which is what
    // makes a retry with the right size possible.
    int n = vsnprintf(buffer, *length, format, args);
    if (n < 0) {
        *length = 0; // failed without a needed length
        return 1;
    }
    // The capacity is read before *length is overwritten. The terminator needs a byte too: with
    // capacity 8, seven characters fit and give 0, while eight give 1 and leave only the first
    // seven in the buffer.
    size_t capacity = *length;
    *length = static_cast<size_t>(n);
    return static_cast<size_t>(n) >= capacity ? 1 : 0;
}

int osSnprintf(char *buffer, size_t *length, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = osVsnprintf(buffer, length, format, args);
    va_end(args);
    return rc;
}

char *osSafeSnprintf(char *buffer, size_t length, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args); // a consumed list must not be formatted twice
    size_t needed = length;
    int rc = osVsnprintf(buffer, &needed, format, args);
    va_end(args);
    if (rc == 0) {
        va_end(again);
        return buffer;
    }
    // A length of 0 is how osVsnprintf reports a formatter failure, so there is no size to retry
    // with.
    if (needed < 1) {
        va_end(again);
        VX_ERROR("vx_os: osSafeSnprintf: Couldn't retry, buffer overrun.");
        return nullptr;
    }
    // One more byte for the terminator: "hello" in a buffer of 4 gives needed 5 and capacity 6, so
    // the second try succeeds because 5 is below 6.
    size_t capacity = needed + 1;
    char *grown = static_cast<char *>(malloc(capacity));
    VX_DEBUG("vx_os: osSafeSnprintf: Buffer overrun, trying with alloc'd buffer.");
    if (grown == nullptr) {
        va_end(again);
        VX_ERROR("vx_os: osSafeSnprintf: alloc failed.");
        return nullptr;
    }
    rc = osVsnprintf(grown, &capacity, format, again);
    va_end(again);
    if (rc != 0) {
        VX_ERROR("vx_os: osSafeSnprintf: second try failed.");
        free(grown);
        return nullptr;
    }
    return grown;
}

void osSafeSnprintfFree(char *buffer, char *result)
{
    // Comparing the pointers tells a heap result from the caller's own buffer, so `buffer` must be
    // the one that was given to osSafeSnprintf.
    if (result != nullptr && result != buffer) {
        free(result);
    }
}

const char *socket_strerror(int error, char *buffer, size_t length)
{
    // The GNU strerror_r returns either its own static text or the buffer.
    return strerror_r(error, buffer, length);
}

int osIsOutOfHandles(int error)
{
    return error == EMFILE || error == ENFILE ? 1 : 0;
}

int check_file(const char *path)
{
    if (path == nullptr) {
        return EINVAL;
    }
    // Any path containing this word is accepted before stat is called, so nothing is checked for
    // it.
    if (PLG_strcasestr(path, "safkeyring") != nullptr) {
        return 0;
    }
    struct stat info;
    if (statFunc(path, &info) == 0) {
        return 0;
    }
    // Saved at once, because the logging below may change errno before it is returned.
    int error = errno;
    switch (error) {
    case EACCES:
        VX_ERROR("vx_os: check_file: Error accessing %s. Search permission is denied for a "
                 "component of the path prefix. Check the filename and correct the "
                 "plugin-cfg.xml if necessary.",
                 path);
        break;
    case EIO:
        VX_ERROR("vx_os: check_file: Error accessing %s. An error occurred while reading from "
                 "the file system. If the file exists, remove it and retry.",
                 path);
        break;
    case ENAMETOOLONG:
        VX_ERROR("vx_os: check_file: Error accessing %s. The length of the path is too large. "
                 "Shorten the path and regenerate the plugin-cfg.xml with the new value.",
                 path);
        break;
    case ENOENT:
        VX_ERROR("vx_os: check_file: Error accessing %s. A component of path does not name an "
                 "existing file or path is an empty string.  Check the filename and correct "
                 "the plugin-cfg.xml if necessary.",
                 path);
        break;
    case ENOTDIR:
        VX_ERROR("vx_os: check_file: Error accessing %s. A component of path prefix is not a "
                 "directory. Check the filename and correct the plugin-cfg.xml if necessary.",
                 path);
        break;
    case ELOOP:
        VX_ERROR("vx_os: check_file: Error accessing %s. A loop exists in the symbolic links "
                 "encountered during resolution of the path. Correct the loop or specify a new "
                 "file in plugin-cfg.xml.",
                 path);
        break;
    case EOVERFLOW:
        VX_ERROR("vx_os: check_file: Error accessing %s. If the file exists, delete it and try "
                 "again.",
                 path);
        break;
    default:
        VX_ERROR("vx_os: check_file: Error accessing %s. OS specific return code %d ", path, error);
        break;
    }
    return error;
}
