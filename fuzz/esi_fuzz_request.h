// A request the ESI library can read, for the fuzz targets: method, scheme, URL, query,
// cookies and headers held by the target, reached through a callback table of its own whose
// log slots format every line and drop it.
#ifndef ESI_FUZZ_REQUEST_H
#define ESI_FUZZ_REQUEST_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "esiCallBacks.h"
#include "esiRequest.h"
#include "esiUrl.h"
#include "esiUtil.h"

struct FuzzRequest {
    std::string method = "GET";
    std::string scheme = "http";
    std::string url = "/";
    std::string query;
    bool hasQuery = false;
    std::vector<std::pair<std::string, std::string>> cookies; // first of a name wins
    std::vector<std::pair<std::string, std::string>> headers; // names compared whole
};

namespace fuzzesi
{

inline FuzzRequest *of(void *request)
{
    return static_cast<FuzzRequest *>(request);
}

inline const char *find(const std::vector<std::pair<std::string, std::string>> &list,
                        const char *name)
{
    for (const auto &[n, v] : list) {
        if (n == name) {
            return v.c_str();
        }
    }
    return nullptr;
}

__attribute__((format(printf, 1, 0))) inline void logLine(const char *format, va_list args) noexcept
{
    char line[512];
    vsnprintf(line, sizeof line, format, args);
}

inline const EsiCallBacks *callBacks()
{
    static const EsiCallBacks table = [] {
        EsiCallBacks t{};
        t.requestStreamEnd = [](void *) noexcept {};
        t.getRequestMethod = [](void *r) noexcept -> const char * { return of(r)->method.c_str(); };
        t.getRequestScheme = [](void *r) noexcept -> const char * { return of(r)->scheme.c_str(); };
        t.getRequestUrl = [](void *r) noexcept -> const char * { return of(r)->url.c_str(); };
        t.getRequestQuery = [](void *r) noexcept -> const char * {
            return of(r)->hasQuery ? of(r)->query.c_str() : nullptr;
        };
        t.getRequestHeader = [](void *r, const char *name) noexcept -> const char * {
            return find(of(r)->headers, name);
        };
        t.getRequestCookie = [](void *r, const char *name) noexcept -> const char * {
            return find(of(r)->cookies, name);
        };
        t.err = t.warn = t.stats = t.detail = t.debug = t.trace = logLine;
        return t;
    }();
    return &table;
}

// The settings at the trace level with this table, once per process.
inline bool init()
{
    static const bool ready = esiUtilInit("VX-ESI", 10, ESI_LOG_TRACE, callBacks()) == 0;
    return ready;
}

// "%XX" (upper-case hex) back to bytes; false for a raw byte that must have been escaped
// (white space, control bytes, "%", "_" and, in names and values, ":" and "=").
inline bool unescape(std::string_view text, bool value, std::string *out)
{
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    };
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return false;
            }
            const int high = hex(text[i + 1]);
            const int low = hex(text[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c <= 0x20 || c == 0x7F || c == '_' || (value && (c == ':' || c == '='))) {
            return false;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    return true;
}

inline std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Why `id` is not an unambiguous record of facts of the request, or none: it must split at
// its raw "_" into method, scheme and URL (or path), or method, scheme, path and element IDs
// ("name" or "name=value" joined by ":"), each unescaping to what the request holds (an
// element to a query parameter, the whole query for "*", a cookie or a header of that
// name). `request` is the ESI request made over `facts`.
inline const char *idProblem(const std::string &id, const FuzzRequest &facts, EsiRequest *request)
{
    const std::vector<std::string_view> parts = split(id, '_');
    if (parts.size() != 3 && parts.size() != 4) {
        return "not three or four parts";
    }
    std::string text;
    if (!unescape(parts[0], false, &text) || text != facts.method) {
        return "method";
    }
    if (!unescape(parts[1], false, &text) || text != facts.scheme) {
        return "scheme";
    }
    const char *path = esiRequestGetUrlPath(request);
    const char *full = esiRequestGetFullUrl(request);
    if (!unescape(parts[2], false, &text) ||
        !(text == path || (parts.size() == 3 && full != nullptr && text == full))) {
        return "URL or path";
    }
    if (parts.size() == 3 || parts[3].empty()) {
        return nullptr;
    }
    for (std::string_view element : split(parts[3], ':')) {
        const std::vector<std::string_view> nv = split(element, '=');
        std::string name;
        std::string value;
        if (nv.size() > 2 || !unescape(nv[0], true, &name) ||
            (nv.size() == 2 && !unescape(nv[1], true, &value))) {
            return "element text";
        }
        const char *sources[] = {
                name == "*" ? esiRequestGetQueryString(request)
                            : esiRequestGetQueryValue(request, name.c_str()),
                find(facts.cookies, name.c_str()),
                find(facts.headers, name.c_str()),
        };
        bool found = false;
        for (const char *source : sources) {
            found = found || (source != nullptr && (nv.size() == 1 || value == source));
        }
        if (!found) {
            return "element not in the request";
        }
    }
    return nullptr;
}

// True when an element ID of `id` (a generic rule's) is name "=" value.
inline bool idShows(const std::string &id, const std::string &name, const std::string &value)
{
    const std::vector<std::string_view> parts = split(id, '_');
    if (parts.size() != 4 || parts[3].empty()) {
        return false;
    }
    for (std::string_view element : split(parts[3], ':')) {
        const std::vector<std::string_view> nv = split(element, '=');
        std::string n;
        std::string v;
        if (nv.size() == 2 && unescape(nv[0], true, &n) && unescape(nv[1], true, &v) && n == name &&
            v == value) {
            return true;
        }
    }
    return false;
}

} // namespace fuzzesi

#endif
