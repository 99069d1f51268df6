// Settings, memory and strings, name lists, time and logging of the ESI processor.
#include "esiUtil.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "esiCallBacks.h"

std::atomic<const EsiSettings *> esiSettings{nullptr};

namespace
{

// Stays 0 until the first esiUpdateCurTime, so esiGetCurTime gives 0 before that.
std::atomic<int64_t> curTime{0};
// 0 stands for no test time, so the epoch itself cannot be set as one.
std::atomic<int64_t> testTime{0};

constexpr const char *whiteSpace = " \t\n\v\f\r";

// Level 6 has no case of its own: it and any number outside 1 to 5 end at the trace slot.
EsiLogSlot slotFor(const EsiCallBacks *callbacks, int level)
{
    switch (level) {
    case ESI_LOG_ERROR:
        return callbacks->err;
    case ESI_LOG_WARN:
        return callbacks->warn;
    case ESI_LOG_STATS:
        return callbacks->stats;
    case ESI_LOG_DETAIL:
        return callbacks->detail;
    case ESI_LOG_DEBUG:
        return callbacks->debug;
    default:
        return callbacks->trace;
    }
}

// Takes the settings as an argument so that esiUtilInit can log through a record not yet
// published. The slot uses up `args`, so the list may be handed on only once.
__attribute__((format(printf, 3, 0))) void logThrough(const EsiSettings *settings, int level,
                                                      const char *format, va_list args)
{
    if (settings == nullptr || settings->callbacks == nullptr || settings->logLevel < level) {
        return;
    }
    if (EsiLogSlot slot = slotFor(settings->callbacks, level); slot != nullptr) {
        slot(format, args);
    }
}

__attribute__((format(printf, 3, 4))) void logWith(const EsiSettings *settings, int level,
                                                   const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logThrough(settings, level, format, args);
    va_end(args);
}

} // namespace

// ESI_LOG_AT_ has tested the level on an earlier load of the settings. A reload may come between,
// so logThrough tests it again on the generation loaded here, whose table it uses.
void esiLog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logThrough(esiGetSettings(), level, format, args);
    va_end(args);
}

int esiUtilInit(const char *deviceName, int32_t maxIncludeDepth, int32_t logLevel,
                const EsiCallBacks *callbacks)
{
    // The lines of this call go through the new table and level even before it is published.
    const EsiSettings announced{callbacks, logLevel, maxIncludeDepth, nullptr, nullptr, nullptr};
    logWith(&announced, ESI_LOG_TRACE, "ESI: esiUtilInit enter");
    static constexpr char capabilitiesTail[] = "=\"ESI/1.0+\"";
    // A null name ends in the same −1 as a failed allocation. For the name "abc" the record is
    // followed by 4 bytes for the name and its terminator, then 3 + 12 bytes for abc="ESI/1.0+"
    // and its terminator.
    const size_t nameLength = deviceName != nullptr ? strlen(deviceName) : 0;
    // Record, device name and capabilities string in one block.
    const size_t size = sizeof(EsiSettings) + nameLength + 1 + nameLength + sizeof capabilitiesTail;
    auto *block = deviceName != nullptr ? static_cast<char *>(calloc(1, size)) : nullptr;
    if (block == nullptr) {
        logWith(&announced, ESI_LOG_ERROR, "ESI: esiMalloc: malloc failure");
        return -1;
    }
    auto *settings = reinterpret_cast<EsiSettings *>(block);
    char *name = block + sizeof(EsiSettings);
    char *capabilities = name + nameLength + 1;
    // The name is copied without a terminator: calloc has left a zero byte after the first copy,
    // and the tail brings its own for the second.
    memcpy(name, deviceName, nameLength);
    memcpy(capabilities, deviceName, nameLength);
    memcpy(capabilities + nameLength, capabilitiesTail, sizeof capabilitiesTail);
    *settings = announced;
    settings->deviceName = name;
    settings->capabilities = capabilities;
    // Each generation points at the one it replaced, so every generation stays reachable and
    // none is freed while a request may still read it.
    const EsiSettings *previous = esiSettings.load(std::memory_order_relaxed);
    // When another thread publishes first, the failed exchange loads that record into `previous`,
    // so the link is set again each round. The release order pairs with the acquire load in
    // esiGetSettings: a reader that sees the pointer also sees the filled record.
    do {
        settings->replaced = previous;
    } while (!esiSettings.compare_exchange_weak(previous, settings, std::memory_order_release,
                                                std::memory_order_relaxed));
    ESI_TRACE("ESI: esiUtilInit exit");
    return 0;
}

// Each getter loads the pointer afresh, so two calls around a reload may answer from different
// generations.
const char *esiGetMyName()
{
    const EsiSettings *settings = esiGetSettings();
    return settings != nullptr ? settings->deviceName : nullptr;
}

const char *esiGetMyCapabilities()
{
    const EsiSettings *settings = esiGetSettings();
    return settings != nullptr ? settings->capabilities : nullptr;
}

int32_t esiGetMaxIncludeDepth()
{
    const EsiSettings *settings = esiGetSettings();
    return settings != nullptr ? settings->maxIncludeDepth : 0;
}

const EsiCallBacks *esiGetCallBacks()
{
    const EsiSettings *settings = esiGetSettings();
    return settings != nullptr ? settings->callbacks : nullptr;
}

int64_t esiGetMyPid()
{
    return static_cast<int64_t>(getpid());
}

uint64_t esiGetMyThreadId()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

void esiUpdateCurTime()
{
    int64_t now = testTime.load(std::memory_order_relaxed);
    if (now == 0) {
        now = static_cast<int64_t>(time(nullptr));
    }
    // Written only when it changes: every lookup refreshes it, and a store on each would
    // bounce the word between the processors.
    if (curTime.load(std::memory_order_relaxed) != now) {
        curTime.store(now, std::memory_order_relaxed);
    }
}

int64_t esiGetCurTime()
{
    return curTime.load(std::memory_order_relaxed);
}

// esiGetCurTime shows the new time only after the next esiUpdateCurTime.
void esiSetTimeForTest(int64_t now)
{
    testTime.store(now, std::memory_order_relaxed);
}

void *esiMalloc(size_t size)
{
    // calloc may give null for size 0, which would look like a failure, so at least one byte is
    // requested. The zero fill matters to callers: esiUrlDestroy can release a half-built URL
    // because its unset pointers are null.
    void *p = calloc(1, size != 0 ? size : 1);
    if (p == nullptr) {
        ESI_ERROR("ESI: esiMalloc: malloc failure");
    }
    return p;
}

char *esiStrDup(const char *s)
{
    if (s == nullptr) {
        return nullptr;
    }
    char *copy = strdup(s);
    if (copy == nullptr) {
        ESI_ERROR("ESI: esiStrdup: strdup failure");
    }
    return copy;
}

void esiFree(void *p)
{
    free(p);
}

char *esiStrJoin(const char *a, char separator, const char *b)
{
    if (a == nullptr) {
        return esiStrDup(b);
    }
    if (b == nullptr) {
        return esiStrDup(a);
    }
    if (*a == '\0') {
        return esiStrDup(b);
    }
    if (*b == '\0') {
        return esiStrDup(a);
    }
    // "h", ':' and "/p" take 1 + 1 + 2 + 1 = 5 bytes; copying lb + 1 bytes brings b's terminator
    // along.
    const size_t la = strlen(a);
    const size_t lb = strlen(b);
    auto *joined = static_cast<char *>(esiMalloc(la + 1 + lb + 1));
    if (joined == nullptr) {
        return nullptr;
    }
    memcpy(joined, a, la);
    joined[la] = separator;
    memcpy(joined + la + 1, b, lb + 1);
    return joined;
}

const char *esiStrVal(const char *s)
{
    return s != nullptr ? s : "null";
}

char *esiSkip(char *s, char c)
{
    char *at = s != nullptr ? strchr(s, c) : nullptr;
    // For '\0' strchr finds the terminator itself, and the text after it would lie outside the
    // string. Cutting "a=1" at '=' leaves "a" and returns "1".
    if (at == nullptr || c == '\0') {
        return nullptr;
    }
    *at = '\0';
    return at + 1;
}

char **esiNameListCreate(const char *text)
{
    if (text == nullptr) {
        text = "";
    }
    // The first pass measures, the second copies, and both must split alike or the copy would
    // overrun the block. " ab c" gives 2 words and 3 + 2 = 5 chars, so the block holds 3 pointers
    // and 5 bytes. Null or blank text gives just the ending null pointer.
    size_t words = 0;
    size_t chars = 0;
    for (const char *p = text + strspn(text, whiteSpace); *p != '\0'; p += strspn(p, whiteSpace)) {
        const size_t n = strcspn(p, whiteSpace);
        ++words;
        chars += n + 1;
        p += n;
    }
    auto *list = static_cast<char **>(esiMalloc((words + 1) * sizeof(char *) + chars));
    if (list == nullptr) {
        return nullptr;
    }
    char *out = reinterpret_cast<char *>(list + words + 1);
    size_t i = 0;
    for (const char *p = text + strspn(text, whiteSpace); *p != '\0'; p += strspn(p, whiteSpace)) {
        const size_t n = strcspn(p, whiteSpace);
        memcpy(out, p, n);
        out[n] = '\0';
        list[i++] = out;
        out += n + 1;
        p += n;
    }
    list[i] = nullptr;
    return list;
}

// One free releases pointers and words together; a single word must not be freed.
void esiNameListDestroy(char **list)
{
    free(list);
}
