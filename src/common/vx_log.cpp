/*
 * Formats, escapes and writes log lines, and manages the life of the Log objects behind them. The
 * level writers and logAt end in logLog, which builds the text in local buffers, escapes it and
 * hands it to a line function or, under the line mutex, to the file. Callers reach the current Log
 * through an atomic pointer that starts at a static silent Log. A replaced Log is retired rather
 * than closed, because another thread may still hold it, and can be taken back later. The
 * system-information block is written through logAt like other lines.
 */
#include "vx_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

#include "lib_mutex.h"
#include "vx_build_stamp.h"

// Logs come from calloc and go back with free, so no constructor or destructor runs for them.
static_assert(std::is_trivial_v<Log>);

// With neither file nor line function, logLog returns at once for this Log, yet its level can be
// read from the start.
Log initialLog = {nullptr, LOG_ERROR, nullptr, nullptr};
std::atomic<Log *> vxLog{&initialLog};
Mutex *logMutex = nullptr;

namespace
{

// Serves until plug-in initialisation creates logMutex.
pthread_mutex_t fallbackLogMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr const char *levelWords[] = {"PLUGIN", "ERROR", "WARNING", "STATS",
                                      "DETAIL", "DEBUG", "TRACE"};
constexpr const char *monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class LogLineGuard
{
  public:
    // Keeps the pointer it locked, so the destructor releases that same mutex even if logMutex has
    // been set in the meantime.
    LogLineGuard() noexcept : mutex_(logMutex)
    {
        if (mutex_ != nullptr) {
            mutexLock(mutex_);
        } else {
            pthread_mutex_lock(&fallbackLogMutex);
        }
    }
    ~LogLineGuard()
    {
        if (mutex_ != nullptr) {
            mutexUnlock(mutex_);
        } else {
            pthread_mutex_unlock(&fallbackLogMutex);
        }
    }
    LogLineGuard(const LogLineGuard &) = delete;
    LogLineGuard &operator=(const LogLineGuard &) = delete;

  private:
    Mutex *mutex_;
};

} // namespace

Log *logCreate()
{
    auto *log = static_cast<Log *>(calloc(1, sizeof(Log)));
    if (log == nullptr) {
        return nullptr;
    }
    // Set explicitly, since the zero left by calloc would be LOG_PLUGIN and would silence errors.
    log->level = LOG_ERROR;
    return log;
}

int logSetFilename(Log *log, const char *name)
{
    if (log == nullptr || name == nullptr) {
        return 0;
    }
    // Copied before the old name is freed, so a failure keeps the old name and `name` may be the
    // Log's own text. An open file is not affected until logOpen is called.
    char *copy = strdup(name);
    if (copy == nullptr) {
        return 0;
    }
    free(log->fileName);
    log->fileName = copy;
    return 1;
}

int logSetLevel(Log *log, uint32_t level)
{
    if (log == nullptr) {
        return 0;
    }
    log->level = level;
    return 1;
}

int logSetLogFunc(Log *log, LogFunc function)
{
    if (log == nullptr) {
        return 0;
    }
    log->logFunc = function;
    return 1;
}

const char *logGetFilename(const Log *log)
{
    return log != nullptr ? log->fileName : nullptr;
}

int logOpen(Log *log)
{
    if (log == nullptr || log->fileName == nullptr) {
        return 0;
    }
    // Opened before the old file is closed, so a failure leaves the Log writing where it did. No
    // other thread may be writing through this Log during the switch, since logLog uses the file
    // pointer it read.
    FILE *file = fopen(log->fileName, "at");
    if (file == nullptr) {
        return 0;
    }
    if (log->file != nullptr) {
        fclose(log->file);
    }
    log->file = file;
    return 1;
}

namespace
{

// Formats one message into `stack`, or into a heap buffer when it does not fit; the caller
// frees `*heap`. Returns the text, or none when formatting failed.
__attribute__((format(printf, 4, 0))) const char *
formatMessage(char *stack, size_t size, char **heap, const char *format, va_list args)
{
    va_list again;
    // The first vsnprintf consumes `args`; the second pass for a long message needs its own copy.
    va_copy(again, args);
    // The count leaves out the terminator, so with a 2048-byte buffer a message of 2047 bytes fits
    // and one of 2048 goes to a heap buffer of 2049.
    int needed = vsnprintf(stack, size, format, args);
    const char *text = stack;
    if (needed < 0) {
        text = nullptr;
    } else if (static_cast<size_t>(needed) >= size) {
        *heap = static_cast<char *>(malloc(static_cast<size_t>(needed) + 1));
        text = *heap != nullptr ? *heap : stack; // out of memory: the cut text still goes out
        if (*heap != nullptr) {
            vsnprintf(*heap, static_cast<size_t>(needed) + 1, format, again);
        }
    }
    va_end(again);
    return text;
}

// Hands an already formatted and escaped line to a line function, which takes a format.
void callLineFunc(LogFunc function, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void callLineFunc(LogFunc function, int level, const char *format, ...)
{
    // LogFunc takes a va_list, which only a variadic function can build; this one exists to wrap
    // the finished line in one.
    va_list args;
    va_start(args, format);
    function(level, format, args);
    va_end(args);
}

} // namespace

// Does not look at log->level: the macros and logAt have decided that before the call. The message
// needs no newline of its own, as one would come out as \x0a; the writer adds the line end.
void logLog(Log *log, int level, const char *format, va_list args)
{
    if (log == nullptr || format == nullptr || (log->logFunc == nullptr && log->file == nullptr)) {
        return;
    }
    int savedErrno = errno; // callers often log and then report errno
    char formatted[2048];
    char *formattedHeap = nullptr;
    const char *message = formatMessage(formatted, sizeof formatted, &formattedHeap, format, args);
    if (message == nullptr) {
        message = "(unformattable log line)";
    }
    // Every byte below 0x20 and 0x7F becomes \xNN here, in the one writer, so no outside
    // text reaching a line can start a line of its own or move the terminal, whatever the
    // caller passed. An escape takes four bytes.
    size_t escapedSize = strlen(message) * 4 + 1;
    char escapedStack[4096];
    char *escapedHeap = nullptr;
    char *escapedBuffer = escapedStack;
    // A message of 1023 bytes needs at most 4093 and stays on the stack; one of 1024 may need 4097
    // and takes the heap.
    if (escapedSize > sizeof escapedStack) {
        escapedHeap = static_cast<char *>(malloc(escapedSize));
        // Without heap memory the stack buffer is used at its own size, and logEscape cuts the
        // line to fit.
        escapedBuffer = escapedHeap != nullptr ? escapedHeap : escapedStack;
        escapedSize = escapedHeap != nullptr ? escapedSize : sizeof escapedStack;
    }
    const char *line = logEscape(escapedBuffer, escapedSize, message);
    if (log->logFunc != nullptr) {
        // Passed as an argument to "%s", so percent signs in the message are not read as
        // conversions.
        callLineFunc(log->logFunc, level, "%s", line);
    } else {
        FILE *file = log->file;
        {
            // The time stamp is taken inside the lock, so lines reach the stream in the order they
            // were stamped. The scope ends before fflush, which keeps the flush out of the locked
            // section.
            LogLineGuard guard;
            char stamp[40];
            fprintf(file, "[%s] %08x %08x - %s: %s\n", getTime(stamp, sizeof stamp),
                    currentProcessId(), currentThreadId(), getLevelString(level), line);
        }
        fflush(file);
    }
    // `line` may point into this buffer, so it is freed only after the write.
    free(escapedHeap);
    free(formattedHeap);
    // Restored last, since the calls above may change errno.
    errno = savedErrno;
}

// Each level needs a variadic body of its own, because va_start and va_end must run in the
// function that received the arguments.
#define VX_LOG_WRITER_(name, lvl)                                                                  \
    void name(Log *log, const char *format, ...)                                                   \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        logLog(log, (lvl), format, args);                                                          \
        va_end(args);                                                                              \
    }

VX_LOG_WRITER_(logError, LOG_ERROR)
VX_LOG_WRITER_(logWarn, LOG_WARN)
VX_LOG_WRITER_(logStats, LOG_STATS)
VX_LOG_WRITER_(logDetail, LOG_DETAIL)
VX_LOG_WRITER_(logDebug, LOG_DEBUG)
VX_LOG_WRITER_(logTrace, LOG_TRACE)
#undef VX_LOG_WRITER_

void logAt(int level, Log *log, const char *format, ...)
{
    if (level == 42 || log == nullptr) {
        return;
    }
    // Levels 3, 4 and 5 become 6 here: a line passed as LOG_STATS is written only by a Log at
    // level 6 or higher, and is labelled TRACE.
    if (level != 0 && level != 1 && level != 2 && level != 6) {
        level = LOG_TRACE;
    }
    // The mapping above has left only 0, 1, 2 or 6, so the cast cannot turn a negative level into
    // a huge one. Level 0 passes for any Log.
    if (static_cast<uint32_t>(level) > log->level) {
        return;
    }
    va_list args;
    va_start(args, format);
    logLog(log, level, format, args);
    va_end(args);
}

namespace
{

// Logs that stopped being current. They stay open, since a thread may still write a line
// through one it read before the switch; a later configuration that names the same file and
// level takes its Log back, so switching among a few logs opens no more of them. Beyond the
// last slot a retired Log is left open untracked.
constexpr int MAX_RETIRED_LOGS = 64;
// The first retiredLogCount slots are in use, in no particular order; guarded by retiredLogsMutex.
Log *retiredLogs[MAX_RETIRED_LOGS];
int retiredLogCount = 0; // under retiredLogsMutex
pthread_mutex_t retiredLogsMutex = PTHREAD_MUTEX_INITIALIZER;

// Removes `log` from the retired logs; true when it was one.
bool forgetRetired(const Log *log)
{
    for (int i = 0; i < retiredLogCount; ++i) {
        if (retiredLogs[i] == log) {
            // The last entry fills the gap, so no shifting is needed; for the last entry itself
            // this is a harmless self-assignment.
            retiredLogs[i] = retiredLogs[--retiredLogCount];
            return true;
        }
    }
    return false;
}

} // namespace

int logRetire(Log *log)
{
    // Call this after vxLog points elsewhere. The static Log is skipped because it remains
    // available without being kept.
    if (log == nullptr || log == &initialLog) {
        return 1;
    }
    pthread_mutex_lock(&retiredLogsMutex);
    // With two entries for one Log, logTakeRetired could hand it out twice, or one entry could
    // outlive logClose.
    forgetRetired(log); // kept once
    if (retiredLogCount < MAX_RETIRED_LOGS) {
        retiredLogs[retiredLogCount++] = log;
    }
    pthread_mutex_unlock(&retiredLogsMutex);
    return 1;
}

Log *logTakeRetired(const Log *like)
{
    Log *found = nullptr;
    pthread_mutex_lock(&retiredLogsMutex);
    for (int i = 0; i < retiredLogCount && found == nullptr; ++i) {
        // May write a debug line while retiredLogsMutex is held; logLog takes only the line mutex,
        // so it does not wait on this one. A `like` without a file name matches nothing.
        if (logsAreEquivalent(retiredLogs[i], like) != 0) {
            found = retiredLogs[i];
            retiredLogs[i] = retiredLogs[--retiredLogCount];
        }
    }
    pthread_mutex_unlock(&retiredLogsMutex);
    return found;
}

int logClose(Log *log)
{
    if (log == nullptr) {
        return 1;
    }
    // Forgotten before anything is released, so logTakeRetired cannot hand out a Log that is being
    // torn down.
    pthread_mutex_lock(&retiredLogsMutex);
    forgetRetired(log);
    pthread_mutex_unlock(&retiredLogsMutex);
    free(log->fileName);
    log->fileName = nullptr;
    if (log->file != nullptr) {
        fclose(log->file);
        log->file = nullptr;
    }
    // A Log with a line function keeps its memory and only loses its name and file, so its pointer
    // remains valid after the close.
    if (log != &initialLog && log->logFunc == nullptr) {
        free(log);
    }
    return 1;
}

int logCloseCurrent()
{
    // Switch first, so that a line written meanwhile goes to the silent initial log.
    Log *old = vxLog.exchange(&initialLog, std::memory_order_acq_rel);
    // The old Log is closed here, not retired, so no thread may still be writing through it. If
    // the initial Log was current, it stays allocated.
    return logClose(old);
}

int logsAreEquivalent(const Log *a, const Log *b)
{
    if (a == nullptr || b == nullptr) {
        VX_DEBUG("vx_log: logsAreEquivalent:  Null logger (%p, %p)", (const void *) a,
                 (const void *) b);
        return 0;
    }
    // A Log without a name equals nothing, not even itself.
    if (a->fileName == nullptr || b->fileName == nullptr) {
        VX_DEBUG("vx_log: logsAreEquivalent: Null file (%p, %p)", (const void *) a->fileName,
                 (const void *) b->fileName);
        return 0;
    }
    // Names are compared as text, so "a.log" and "./a.log" count as different files.
    return strcmp(a->fileName, b->fileName) == 0 && a->level == b->level ? 1 : 0;
}

const char *getLevelString(int level)
{
    // Level 6 and every value outside the range share one word, so the table is indexed only with
    // 0 to 5.
    if (level < 0 || level > 5) {
        return "TRACE";
    }
    return levelWords[level];
}

char *getTime(char *buffer, size_t length)
{
    if (buffer == nullptr || length == 0) {
        return buffer;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm cal;
    time_t seconds = now.tv_sec;
    // Fills the caller's own struct, unlike localtime with its shared one, so threads can call
    // this without a lock.
    if (localtime_r(&seconds, &cal) == nullptr) {
        buffer[0] = '\0';
        return buffer;
    }
    int n = snprintf(buffer, length, "%02d/%s/%4d:%02d:%02d:%02d.%06d", cal.tm_mday,
                     monthNames[cal.tm_mon], cal.tm_year + 1900, cal.tm_hour, cal.tm_min,
                     cal.tm_sec, static_cast<int>(now.tv_usec));
    // Five fraction digits: the microseconds' last digit is dropped.
    if (n > 0 && static_cast<size_t>(n) < length) {
        // For 123456 microseconds the text ends in ".123456" and becomes ".12345". A text already
        // cut by snprintf is left as it is.
        buffer[n - 1] = '\0';
    }
    return buffer;
}

uint32_t currentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

uint32_t currentThreadId()
{
    // Keeps the low 32 bits of the pthread handle: 0x7f1234567700 is logged as 34567700. This is
    // not the kernel's thread id.
    return static_cast<uint32_t>(
            reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(pthread_self())));
}

const char *logEscape(char *buffer, size_t length, const char *text)
{
    if (text == nullptr) {
        return "(null)";
    }
    if (buffer == nullptr || length == 0) {
        return "";
    }
    static constexpr char hex[] = "0123456789abcdef";
    size_t out = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, do not compare as
        // negative and are copied unchanged.
        auto c = static_cast<unsigned char>(*p);
        bool control = c < 0x20 || c == 0x7F;
        size_t need = control ? 4 : 1;
        // Leaves room for the terminator and never writes part of an escape. With a length of 5 a
        // lone newline fits as \x0a, but "a" followed by a newline is cut to "a".
        if (out + need >= length) {
            break;
        }
        if (control) {
            buffer[out++] = '\\';
            buffer[out++] = 'x';
            // High half first: byte 0x1b gives 1 and then b. The result has no control bytes left,
            // so escaping it again in logLog changes nothing.
            buffer[out++] = hex[c >> 4];
            buffer[out++] = hex[c & 0xF];
        } else {
            buffer[out++] = static_cast<char>(c);
        }
    }
    buffer[out] = '\0';
    return buffer;
}

const char *rlimitString(unsigned long long value, char *buffer, size_t length)
{
    int n = value == RLIM_INFINITY ? snprintf(buffer, length, "INFINITE")
                                   : snprintf(buffer, length, "%ld", static_cast<long>(value));
    // snprintf returns the length it wanted, so a result that reaches `length` means the digits
    // were cut; none is returned rather than a wrong number.
    if (n < 0 || static_cast<size_t>(n) >= length) {
        return nullptr;
    }
    return buffer;
}

void log_rlimit(Log *log, int level, const char *label, int resource)
{
    struct rlimit limit;
    // The cast is needed because glibc declares the parameter as an enumeration in C++, which an
    // int does not convert to.
    if (getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) {
        logAt(level, log, "%s - Could not get value.", label);
        return;
    }
    char hard[32];
    char soft[32];
    // 32 bytes hold any 64-bit value, which takes at most 20 characters including a sign.
    const char *hardText = rlimitString(limit.rlim_max, hard, sizeof hard);
    const char *softText = rlimitString(limit.rlim_cur, soft, sizeof soft);
    logAt(level, log, "%s = hard: %s, soft: %s", label, hardText ? hardText : "[ERROR]",
          softText ? softText : "[ERROR]");
}

void log_header(int level, Log *log, const char *webServer)
{
    logAt(level, log, "Plugins loaded.");
    logAt(level, log, "--------------------System Information-----------------------");
    logAt(level, log, "Bld version: %s", vxBuildVersion);
    logAt(level, log, "Bld date: %s, %s", vxBuildDate, vxBuildTime);
    logAt(level, log, "Webserver: %s", webServer != nullptr ? webServer : "");
#if defined(__x86_64__)
    logAt(level, log, "OS : Linux x86_64");
#elif defined(__aarch64__)
    logAt(level, log, "OS : Linux aarch64");
#elif defined(__powerpc64__)
    logAt(level, log, "OS : Linux ppc64");
#else
    logAt(level, log, "OS : Linux");
#endif
    char host[256];
    if (gethostname(host, sizeof host) == 0) {
        host[sizeof host - 1] = '\0'; // not terminated when the name was cut
        logAt(level, log, "Hostname = %s", host);
    } else {
        logAt(level, log, "Hostname = %s", "[COULD NOT GET HOST]");
    }
    log_rlimit(log, level, "NOFILES", RLIMIT_NOFILE);
    log_rlimit(log, level, "MAX COREFILE SZ", RLIMIT_CORE);
    log_rlimit(log, level, "DATA", RLIMIT_DATA);
}

void log_footer(int level, Log *log)
{
    logAt(level, log, "--------------------------------------------------------------");
}

// Writes at level 0, so the block appears whatever the Log's level is, provided the Log has a file
// or a line function.
void osLogSysInfo(Log *log, const char *webServer)
{
    log_header(LOG_PLUGIN, log, webServer);
    log_footer(LOG_PLUGIN, log);
}
