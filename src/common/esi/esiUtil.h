// The ESI processor's own foundation: the process-wide settings, memory and string helpers,
// name lists, the cached current time and logging through the callback table.
//
// Settings live in one immutable record published through one atomic pointer. A
// (re)initialisation publishes a new record and keeps the one it replaced for the life of the
// process, so a request that read a setting (device name, capabilities string, callback
// table, include depth) may go on using it while another thread reloads.
#ifndef ESI_UTIL_H
#define ESI_UTIL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

struct EsiCallBacks;

// One generation of the settings; never changed or freed once published.
struct EsiSettings {
    const EsiCallBacks *callbacks; // not owned; the plug-in's table lives as long as the process
    int32_t logLevel;              // 0 nothing; 1 error ... 6 trace
    int32_t maxIncludeDepth;       // deepest nesting of includes allowed
    const char *deviceName;        // in the record's own allocation
    const char *capabilities;      // deviceName="ESI/1.0+", in the record's own allocation
    const EsiSettings *replaced;   // the generation before this one, kept alive
};

// The current generation; none before the first esiUtilInit.
extern std::atomic<const EsiSettings *> esiSettings;

inline const EsiSettings *esiGetSettings() noexcept
{
    return esiSettings.load(std::memory_order_acquire);
}

// Publishes a new generation: 0, or −1 when it cannot be allocated (the previous one stays in
// force). Called at every (re)initialisation, also while requests run. `callbacks` must stay
// valid for the life of the process.
int esiUtilInit(const char *deviceName, int32_t maxIncludeDepth, int32_t logLevel,
                const EsiCallBacks *callbacks);
// Fields of the current generation (none or 0 before the first initialisation). The texts stay
// valid for the life of the process.
const char *esiGetMyName();
const char *esiGetMyCapabilities();
int32_t esiGetMaxIncludeDepth();
const EsiCallBacks *esiGetCallBacks();

int64_t esiGetMyPid();
uint64_t esiGetMyThreadId();

// The cached current time, in seconds since the epoch: esiUpdateCurTime reads the clock (or
// the test time, when one is set), esiGetCurTime only reads the cached value.
void esiUpdateCurTime();
int64_t esiGetCurTime();
// A fixed time for esiUpdateCurTime; 0 goes back to the system clock.
void esiSetTimeForTest(int64_t now);

// Zero-filled block, or none after logging "ESI: esiMalloc: malloc failure".
[[nodiscard]] void *esiMalloc(size_t size);
// Copy, or none (for none, or after logging the failure).
[[nodiscard]] char *esiStrDup(const char *s);
void esiFree(void *p);
// a, the separator and b in a new string; a copy of the other one when either is none or
// empty; none when both are none or memory is short.
[[nodiscard]] char *esiStrJoin(const char *a, char separator, const char *b);
// `s`, or "null" for none (for log lines).
const char *esiStrVal(const char *s);
// Cuts `s` at the first `c` (overwritten by a terminator): the text after it, or none when
// there is no `c`.
char *esiSkip(char *s, char c);
// The white-space separated words of `text` as one allocation: a none-terminated array of
// pointers followed by the words. None when memory is short.
[[nodiscard]] char **esiNameListCreate(const char *text);
void esiNameListDestroy(char **list);

// ---- Logging ----
// A line of a kind is written when the ESI log level is at least its number. Every line
// starts with "ESI: " and the function's name. Text from outside is passed as an argument,
// never as the format, and limited to 256 bytes ("%.256s").
enum : int {
    ESI_LOG_ERROR = 1,
    ESI_LOG_WARN = 2,
    ESI_LOG_STATS = 3,
    ESI_LOG_DETAIL = 4,
    ESI_LOG_DEBUG = 5,
    ESI_LOG_TRACE = 6,
};
inline bool esiLogEnabled(int level) noexcept
{
    const EsiSettings *settings = esiGetSettings();
    return settings != nullptr && settings->logLevel >= level;
}

// Writes one line through the callback table's slot for `level`; does not test the level.
void esiLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#define ESI_LOG_AT_(level, ...)                                                                    \
    do {                                                                                           \
        if (esiLogEnabled(level))                                                                  \
            esiLog((level), __VA_ARGS__);                                                          \
    } while (0)

#define ESI_ERROR(...)  ESI_LOG_AT_(ESI_LOG_ERROR, __VA_ARGS__)
#define ESI_WARN(...)   ESI_LOG_AT_(ESI_LOG_WARN, __VA_ARGS__)
#define ESI_STATS(...)  ESI_LOG_AT_(ESI_LOG_STATS, __VA_ARGS__)
#define ESI_DETAIL(...) ESI_LOG_AT_(ESI_LOG_DETAIL, __VA_ARGS__)
#define ESI_DEBUG(...)  ESI_LOG_AT_(ESI_LOG_DEBUG, __VA_ARGS__)
#define ESI_TRACE(...)  ESI_LOG_AT_(ESI_LOG_TRACE, __VA_ARGS__)

#endif
