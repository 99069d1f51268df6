// A callback table standing in for the plug-in in the ESI library's tests: requests are
// FakePluginRequest records, log lines are kept in memory.
#ifndef ESI_TEST_CALLBACKS_H
#define ESI_TEST_CALLBACKS_H

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "esiCallBacks.h"
#include "esiUtil.h"

// The plug-in request as the ESI library sees it through the table.
struct FakePluginRequest {
    std::map<std::string, std::string> headers; // names as the test spells them
    const char *url = "/";
    const char *query = nullptr;
    int streamEnds = 0; // requestStreamEnd calls
    const char *method = "GET";
    const char *scheme = "http";
    std::map<std::string, std::string> cookies;
};

// Every line written through the table's log slots since the last take().
class EsiTestLog
{
  public:
    static EsiTestLog &instance()
    {
        static EsiTestLog log;
        return log;
    }
    void add(const char *format, va_list args)
    {
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }
    // Lines holding `text`, taking every line.
    int count(const std::string &text)
    {
        int n = 0;
        for (const std::string &line : take()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

namespace esitest
{

inline FakePluginRequest *fake(void *request)
{
    return static_cast<FakePluginRequest *>(request);
}

__attribute__((format(printf, 1, 0))) inline void logLine(const char *format, va_list args) noexcept
{
    EsiTestLog::instance().add(format, args);
}

} // namespace esitest

inline const EsiCallBacks *esiTestCallBacks()
{
    using esitest::fake;
    static const EsiCallBacks table = {
            []() noexcept -> void * { return nullptr; },
            [](void *) noexcept -> void * { return nullptr; },
            [](void *) noexcept -> void * { return nullptr; },
            [](void *) noexcept {},
            [](void *r) noexcept { ++fake(r)->streamEnds; },
            [](void *) noexcept -> const char * { return "group"; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *) noexcept -> int { return 1; },
            [](void *) noexcept -> const char * { return "server"; },
            [](void *) noexcept -> void * { return nullptr; },
            [](void *, void *) noexcept -> int { return 0; },
            [](void *r) noexcept -> const char * { return fake(r)->method; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *r) noexcept -> const char * { return fake(r)->scheme; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *r) noexcept -> const char * { return fake(r)->url; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *r) noexcept -> const char * { return fake(r)->query; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *) noexcept -> int64_t { return 0; },
            [](void *, int64_t) noexcept -> int { return 0; },
            [](void *r, const char *name) noexcept -> const char * {
                auto it = fake(r)->headers.find(name);
                return it != fake(r)->headers.end() ? it->second.c_str() : nullptr;
            },
            [](void *, const char *, const char *) noexcept -> int { return 0; },
            [](void *r, const char *name) noexcept -> const char * {
                auto it = fake(r)->cookies.find(name);
                return it != fake(r)->cookies.end() ? it->second.c_str() : nullptr;
            },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *, int64_t, int) noexcept -> int { return 0; },
            [](void *, const char *, int) noexcept -> int { return 0; },
            [](void *) noexcept -> int { return 200; },
            [](void *, int) noexcept -> int { return 0; },
            [](void *) noexcept -> int64_t { return -1; },
            [](void *) noexcept -> const char * { return "OK"; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *, const char *) noexcept -> const char * { return nullptr; },
            [](void *, const char *, const char *) noexcept -> int { return 0; },
            [](void *, int, const char **) noexcept -> const char * { return nullptr; },
            [](void *, int *length) noexcept -> const char * {
                *length = 0;
                return nullptr;
            },
            [](void *) noexcept -> int { return 0; },
            [](void *, const char *, int) noexcept -> int { return 0; },
            [](void *) noexcept -> int { return 0; },
            esitest::logLine,
            esitest::logLine,
            esitest::logLine,
            esitest::logLine,
            esitest::logLine,
            esitest::logLine,
    };
    return &table;
}

// Publishes settings with the test table at `logLevel` and forgets earlier log lines.
inline void esiTestInit(int32_t logLevel = ESI_LOG_TRACE, const char *deviceName = "VX-ESI",
                        int32_t maxIncludeDepth = 10)
{
    esiUtilInit(deviceName, maxIncludeDepth, logLevel, esiTestCallBacks());
    EsiTestLog::instance().take();
}

#endif
