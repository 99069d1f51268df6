// The plug-in's log file: six levels, one writer, lines that never interleave.
#ifndef VX_LOG_H
#define VX_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Mutex;

enum : uint32_t {
    LOG_PLUGIN = 0, // always written once the file is open
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_STATS = 3,
    LOG_DETAIL = 4,
    LOG_DEBUG = 5,
    LOG_TRACE = 6,
};

using LogFunc = void (*)(int level, const char *format, va_list args);

// Defined here, not opaque: every caller reads the level inline before it formats.
struct Log {
    char *fileName;  // owned; none until logSetFilename
    uint32_t level;  // highest level written, 0..6
    FILE *file;      // opened by logOpen, "at"
    LogFunc logFunc; // when set, every line goes here instead of the file
};

// The current log. Replaced by the configuration parser while request threads log, hence
// atomic; a replaced Log is never freed while a configuration that used it may still log.
extern std::atomic<Log *> vxLog;
// The static log in force before any configuration: no file, level 1, writes nothing.
extern Log initialLog;
// Serialises the writing of one line; created (and re-created) by plug-in initialisation,
// while no other thread logs. Until then a private fallback mutex serves.
extern Mutex *logMutex;

inline Log *vxCurrentLog() noexcept
{
    return vxLog.load(std::memory_order_acquire);
}

// True when a line at `level` would be written to the current log.
inline bool vxLogEnabled(uint32_t level) noexcept
{
    Log *log = vxCurrentLog();
    return log != nullptr && log->level >= level;
}

[[nodiscard]] Log *logCreate();
int logSetFilename(Log *log, const char *name);
int logSetLevel(Log *log, uint32_t level);
int logSetLogFunc(Log *log, LogFunc function);
const char *logGetFilename(const Log *log);
// 1 when the named file is open for appending; 0 otherwise (errno left for the caller).
int logOpen(Log *log);

// Write one line at the named level. They do not test the level: callers do (VX_* macros).
void logError(Log *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logWarn(Log *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logStats(Log *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logDetail(Log *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logDebug(Log *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logTrace(Log *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Level computed at run time: 42 writes nothing; 0, 1, 2, 6 stay; any other becomes 6.
// Written when the mapped level is at most the Log's level.
void logAt(int level, Log *log, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The single writer behind all of the above.
void logLog(Log *log, int level, const char *format, va_list args)
        __attribute__((format(printf, 3, 0)));
// Releases name and file, and the Log itself unless a line function is set. The static
// initialLog is never freed. Always 1. Never close the current log this way while vxLog
// still points at it: use logCloseCurrent.
int logClose(Log *log);
// Clean-up at stop or restart: points vxLog back at initialLog (never at none, since every
// caller reads its level), then closes the log that was current. Always 1.
int logCloseCurrent();
// 1 when both have a file name, the names are equal and so are the levels.
int logsAreEquivalent(const Log *a, const Log *b);
// A Log that is no longer current is never closed (a thread may still write through it):
// logRetire keeps it, and logTakeRetired hands back a kept Log equivalent to `like`
// (logsAreEquivalent), no longer kept, or none. So a configuration that goes back to a log it
// had opens no other. logClose forgets a kept Log. The initial log is never kept. Always 1.
int logRetire(Log *log);
[[nodiscard]] Log *logTakeRetired(const Log *like);

const char *getLevelString(int level);
// Timestamp "dd/Mon/yyyy:hh:mm:ss.fffff" into `buffer` (at least 32 bytes); returns it.
char *getTime(char *buffer, size_t length);
uint32_t currentProcessId();
uint32_t currentThreadId();

// A text argument of a log line: `none` ("(null)" unless the unit's lines say otherwise)
// when there is no text.
constexpr const char *vxLogText(const char *text, const char *none = "(null)") noexcept
{
    return text != nullptr ? text : none;
}

// Copies `text` into `buffer`, writing bytes below 0x20 and 0x7F as \xNN, so that outside
// input cannot forge log lines. Always terminated; cut when the buffer is full. Returns
// `buffer`, or "(null)" for none.
const char *logEscape(char *buffer, size_t length, const char *text);

// Configuration or outside text, escaped for one log line: `text` points into `buffer` (or is
// "(null)"), so the object is neither copied nor moved. logEscape terminates the buffer, so
// it needs no clearing first.
template <size_t Size>
struct LogEscapedText {
    char buffer[Size];
    const char *text;
    explicit LogEscapedText(const char *raw) noexcept : text(logEscape(buffer, sizeof buffer, raw))
    {
    }
    LogEscapedText(const LogEscapedText &) = delete;
    LogEscapedText &operator=(const LogEscapedText &) = delete;
};
using LogEscaped = LogEscapedText<512>;

// The system-information block, every line at level 0.
void osLogSysInfo(Log *log, const char *webServer);
void log_header(int level, Log *log, const char *webServer);
void log_footer(int level, Log *log);
void log_rlimit(Log *log, int level, const char *label, int resource);
// "INFINITE" or the decimal value into `buffer`; returns it, or none when it did not fit.
const char *rlimitString(unsigned long long value, char *buffer, size_t length);

// Log at a level only when it is enabled; the arguments are not evaluated otherwise.
#define VX_LOG_AT_(lvl, fn, ...)                                                                   \
    do {                                                                                           \
        Log *vxLog_ = vxCurrentLog();                                                              \
        if (vxLog_ != nullptr && vxLog_->level >= (lvl))                                           \
            fn(vxLog_, __VA_ARGS__);                                                               \
    } while (0)

#define VX_ERROR(...)  VX_LOG_AT_(LOG_ERROR, logError, __VA_ARGS__)
#define VX_WARN(...)   VX_LOG_AT_(LOG_WARN, logWarn, __VA_ARGS__)
#define VX_STATS(...)  VX_LOG_AT_(LOG_STATS, logStats, __VA_ARGS__)
#define VX_DETAIL(...) VX_LOG_AT_(LOG_DETAIL, logDetail, __VA_ARGS__)
#define VX_DEBUG(...)  VX_LOG_AT_(LOG_DEBUG, logDebug, __VA_ARGS__)
#define VX_TRACE(...)  VX_LOG_AT_(LOG_TRACE, logTrace, __VA_ARGS__)
// Level 0 lines: always written once a file is open.
#define VX_PLUGIN(...) logAt(0, vxCurrentLog(), __VA_ARGS__)

#endif
