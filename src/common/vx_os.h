// Operating-system utilities: bounded formatting, socket error texts, file checks.
#ifndef VX_OS_H
#define VX_OS_H

#include <cstdarg>
#include <cstddef>

// Format into `buffer` of capacity *length; *length becomes the length the whole text needs
// (without the terminator). 0 when it fit, nonzero when the formatter failed or it did not.
int osVsnprintf(char *buffer, size_t *length, const char *format, va_list args)
        __attribute__((format(printf, 3, 0)));
int osSnprintf(char *buffer, size_t *length, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
// `buffer` when the text fits; else a new heap buffer holding the whole text; else none.
// Release the result with osSafeSnprintfFree.
[[nodiscard]] char *osSafeSnprintf(char *buffer, size_t length, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void osSafeSnprintfFree(char *buffer, char *result);

// The system's message for a socket error number; may use `buffer`.
const char *socket_strerror(int error, char *buffer, size_t length);
// 1 for "too many open files" in the process (24) or the system (23).
int osIsOutOfHandles(int error);
// 0 when the file's status can be read (or the path names a "safkeyring"); else errno, logged.
int check_file(const char *path);

struct stat;
using OsStatFunc = int (*)(const char *path, struct stat *info);
// Replaces the stat call of check_file, so tests can produce every error number; none
// restores the system's.
void osSetStatForTest(OsStatFunc function);

#endif
