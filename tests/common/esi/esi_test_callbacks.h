// A callback table standing in for the plug-in in the ESI library's tests: requests are
// FakePluginRequest records, log lines are kept in memory.
#ifndef ESI_TEST_CALLBACKS_H
#define ESI_TEST_CALLBACKS_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "esiCallBacks.h"
#include "esiUtil.h"

// Declared ahead because FakePluginRequest points to its site before the site is defined.
struct FakeSite;

// An application server's answer in the fake site: head, then the body in pieces.
struct FakeAnswer {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;
    bool readFails = false; // a read failure after the pieces
    int fetchRc = 0;        // non-zero: the fetch itself fails with it
    // readBody advances this in the request's own copy of the answer, so the page in the site
    // stays at its start.
    size_t next = 0;        // pieces handed out
    // Set when a read finds the end of the body, and by a read for HEAD; a read failure leaves it
    // false.
    bool bodyDone = false;
};

// What one fetch sent to the fake site.
struct FakeSent {
    std::string method;
    // The URL set through the table if there is one, otherwise the request's own.
    std::string url;
    std::string query; // "" when none
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> cookies;
    // Recorded for tests to look at; it has no influence on the answer chosen.
    int useExisting = 0;
};

// The plug-in request as the ESI library sees it through the table.
struct FakePluginRequest {
    // The keys are case-sensitive. The plain table finds a header by exact spelling only, while
    // the site table searches through requestHeader, which ignores case.
    std::map<std::string, std::string> headers; // names as the test spells them
    // Borrowed, so the text must outlive the request and its duplicates.
    const char *url = "/";
    const char *query = nullptr;
    int streamEnds = 0; // requestStreamEnd calls
    const char *method = "GET";
    const char *scheme = "http";
    std::map<std::string, std::string> cookies;

    // ---- With the site table (esiSiteCallBacks) ----
    FakeSite *site = nullptr;
    // While unset, fetch uses `url`. The table's URL getter keeps answering `url` even after this
    // is set.
    std::optional<std::string> outUrl;   // set by setRequestUrl
    // Unset and "" differ: unset lets fetch fall back to `query`, while "" hides it.
    std::optional<std::string> outQuery; // set by setRequestQuery ("" removed)
    bool queryRemoved = false;
    int64_t contentLength = 0;
    // A copy, so changes to its status, reason or headers and the read position do not reach the
    // site's page.
    FakeAnswer response; // the answer of the last fetch
    // True from a successful fetch until the next stream end.
    bool stream = false; // a connection is held
    // A list because pointers to its elements are handed to the library and must stay valid as
    // more are added, which a vector would not ensure. The duplicates live as long as this
    // request.
    std::list<FakePluginRequest> dups;
    // The browser's side.
    int headerWrites = 0;
    int writtenStatus = 0;
    std::vector<std::pair<std::string, std::string>> writtenHeaders;
    std::string body;
    // Non-zero makes body writes return it and append nothing.
    int writeRc = 0; // answer of writeResponseBody
    int relayed = 0; // pass-throughs by the plug-in's relay
};

// Pages by path ("/f") or by path and query ("/f?a=1", tried first); what was sent, in order.
struct FakeSite {
    std::map<std::string, FakeAnswer> pages;
    std::vector<FakeSent> sent;
    // Compares the URL alone: a fetch of "/f" with the separate query "a=1" counts for "/f", but a
    // query held inside the URL itself is part of the text compared.
    int fetches(const std::string &url) const
    {
        int n = 0;
        for (const FakeSent &s : sent) {
            n += s.url == url ? 1 : 0;
        }
        return n;
    }
};

// Every line written through the table's log slots since the last take().
class EsiTestLog
{
  public:
    // The log slots receive no context argument, so they need one log that can be reached from
    // anywhere in the process.
    static EsiTestLog &instance()
    {
        static EsiTestLog log;
        return log;
    }
    void add(const char *format, va_list args)
    {
        char line[1024];
        // Keeps at most 1023 characters of a line. The buffer is local, so formatting needs no
        // lock.
        vsnprintf(line, sizeof line, format, args);
        // Library threads may log at the same time, and the append must not run beside another
        // append or a take().
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        // Swapping under the lock empties the log in one step, so a line from another thread lands
        // either in this result or in the next one.
        out.swap(lines_);
        return out;
    }
    // Lines holding `text`, taking every line.
    int count(const std::string &text)
    {
        int n = 0;
        // A line holding the text twice counts once. The log is empty afterwards, so to check
        // several texts keep the result of one take(). Locking is left to take(), since one thread
        // cannot lock mutex_ twice.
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

// Valid only for pointers that started as FakePluginRequest *, because the cast from void * checks
// nothing.
inline FakePluginRequest *fake(void *request)
{
    return static_cast<FakePluginRequest *>(request);
}

// Fills all six log slots and does not record which one was used, so tests tell lines apart by
// their text. The last 0 in the attribute says that the arguments come as a va_list, which limits
// the compiler to checking the format itself. An exception here would end the program because of
// noexcept.
__attribute__((format(printf, 1, 0))) inline void logLine(const char *format, va_list args) noexcept
{
    EsiTestLog::instance().add(format, args);
}

} // namespace esitest

// For tests that need no site: getters answer from the request or with fixed values, and the
// setters and the fetch report 0 without doing anything.
inline const EsiCallBacks *esiTestCallBacks()
{
    using esitest::fake;
    // Entries are matched to slots by position, so they must follow the order in EsiCallBacks;
    // swapping two with the same signature would still compile. The table is one static object for
    // the whole program, so its address can be compared, as with esiGetCallBacks().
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
                // An exact match: a stored "Host" is not found as "host". The returned text
                // belongs to the map entry and is valid until that header changes or goes.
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
                // Null with length 0 is the end of the body, so responses are empty with this
                // table.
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

namespace esitest
{

// A null name matches nothing; the check comes first because strcasecmp needs two strings.
inline bool sameName(const std::string &a, const char *b)
{
    return b != nullptr && strcasecmp(a.c_str(), b) == 0;
}

// Returns the first match, so later headers of the same name can be reached only by index. The
// pointer is good until the headers change.
inline const char *findHeader(const std::vector<std::pair<std::string, std::string>> &headers,
                              const char *name)
{
    for (const auto &[n, v] : headers) {
        if (sameName(n, name)) {
            return v.c_str();
        }
    }
    return nullptr;
}

// Null removes all headers of that name, whatever their case. A value is added behind existing
// ones, so after setting the same name twice findHeader still returns the first value; to replace
// it, remove it with null before setting.
inline void setHeader(std::vector<std::pair<std::string, std::string>> &headers, const char *name,
                      const char *value)
{
    if (value == nullptr) {
        std::erase_if(headers, [name](const auto &h) { return sameName(h.first, name); });
    } else {
        headers.emplace_back(name, value);
    }
}

// Searches one by one because the map's own lookup tells "Host" from "host".
inline const char *requestHeader(FakePluginRequest *r, const char *name)
{
    for (const auto &[n, v] : r->headers) {
        if (sameName(n, name)) {
            return v.c_str();
        }
    }
    return nullptr;
}

// Records the request as sent, then copies the matching page into the response. An unknown page is
// not a failure: it gives a 404 answer with the body "missing" and still returns 0. A non-zero
// result comes only from the page's fetchRc.
inline int fetch(FakePluginRequest *r, int useExisting)
{
    FakeSent sent;
    sent.method = r->method;
    // The request's url is turned into a string only when outUrl is unset, so it may be null only
    // if outUrl holds a value.
    sent.url = r->outUrl.value_or(r->url);
    // A query set through the table wins even when it is "". Without one the request's own query
    // is used, and null becomes "".
    sent.query = r->outQuery.value_or(r->queryRemoved || r->query == nullptr ? "" : r->query);
    sent.headers = r->headers;
    sent.cookies = r->cookies;
    sent.useExisting = useExisting;
    // Recorded before the lookup, so fetches that end in a 404 or a failure are counted too.
    r->site->sent.push_back(sent);
    // With URL "/f" and query "a=1" this looks for "/f?a=1", and the plain "/f" is tried only if
    // that is absent. Without a query the first key tried is "/f?".
    auto it = r->site->pages.find(sent.url + "?" + sent.query);
    if (it == r->site->pages.end()) {
        it = r->site->pages.find(sent.url);
    }
    if (it == r->site->pages.end()) {
        r->response = FakeAnswer{404, "Not Found", {}, {"missing"}};
    } else {
        // Replaces the whole previous answer, read position included, so a repeated fetch delivers
        // the body from its start.
        r->response = it->second;
    }
    // The response is already replaced at this point, but `stream` is left as it was.
    if (r->response.fetchRc != 0) {
        return r->response.fetchRc;
    }
    r->stream = true;
    return 0;
}

// Gives a piece with its length, null with 0 at the end, or null with -1 for a read failure. The
// piece stays owned by the response and is valid until the next fetch replaces it.
inline const char *readBody(FakePluginRequest *r, int *length)
{
    *length = 0;
    FakeAnswer &resp = r->response;
    // HEAD has no body, so pieces and a planned read failure in the page are both ignored.
    if (strcmp(r->method, "HEAD") == 0) {
        resp.bodyDone = true;
        return nullptr;
    }
    if (resp.next < resp.chunks.size()) {
        // The position moves on with each call: pieces "a" and "b" come out in turn, and the third
        // call finds none left.
        const std::string &piece = resp.chunks[resp.next++];
        *length = static_cast<int>(piece.size());
        return piece.c_str();
    }
    // Checked after the pieces, so a test can deliver part of a body before the failure. Further
    // reads fail again.
    if (resp.readFails) {
        *length = -1;
        return nullptr;
    }
    resp.bodyDone = true;
    return nullptr;
}

} // namespace esitest

// The table over a fake site: requests are FakePluginRequest records with `site` set; fetches
// answer from the site's pages and what the browser is written is kept in the request.
inline const EsiCallBacks *esiSiteCallBacks()
{
    using namespace esitest;
    // Has the same slot order as esiTestCallBacks, which also depends on position. The request
    // setters change what the next fetch sends, and the response setters change this request's
    // copy of the answer.
    static const EsiCallBacks table = {
            []() noexcept -> void * { return nullptr; },
            [](void *) noexcept -> void * { return nullptr; },
            [](void *r) noexcept -> void * {
                FakePluginRequest *source = fake(r);
                // The duplicate takes the incoming fields but not outUrl, outQuery, the response
                // or anything written, so it starts unfetched with an empty body. Its headers and
                // cookies are copies, so changing them leaves the source alone.
                FakePluginRequest &dup = source->dups.emplace_back();
                dup.site = source->site;
                dup.method = source->method;
                dup.scheme = source->scheme;
                dup.url = source->url;
                dup.query = source->query;
                dup.headers = source->headers;
                dup.cookies = source->cookies;
                dup.contentLength = source->contentLength;
                return &dup;
            },
            [](void *) noexcept {},
            [](void *r) noexcept {
                // Counted as well as cleared, so a test can tell one end from several.
                ++fake(r)->streamEnds;
                fake(r)->stream = false;
            },
            [](void *) noexcept -> const char * { return "group"; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *) noexcept -> int { return 1; },
            [](void *) noexcept -> const char * { return "server"; },
            [](void *) noexcept -> void * { return nullptr; },
            [](void *, void *) noexcept -> int { return 0; },
            [](void *r) noexcept -> const char * { return fake(r)->method; },
            [](void *, const char *) noexcept -> int { return 1; },
            [](void *r) noexcept -> const char * { return fake(r)->scheme; },
            [](void *, const char *) noexcept -> int { return 0; },
            [](void *r) noexcept -> const char * { return fake(r)->url; },
            [](void *r, const char *url) noexcept -> int {
                // Must not be null, since a string is built from it; the query setter below does
                // accept null.
                fake(r)->outUrl = url;
                return 0;
            },
            [](void *r) noexcept -> const char * { return fake(r)->query; },
            [](void *r, const char *q) noexcept -> int {
                // Null stores "" so that fetch does not fall back to the original query;
                // queryRemoved keeps this apart from a query set to "".
                fake(r)->outQuery = q != nullptr ? q : "";
                fake(r)->queryRemoved = q == nullptr;
                return 0;
            },
            [](void *r) noexcept -> int64_t { return fake(r)->contentLength; },
            [](void *r, int64_t length) noexcept -> int {
                fake(r)->contentLength = length;
                return 0;
            },
            [](void *r, const char *name) noexcept -> const char * {
                return requestHeader(fake(r), name);
            },
            [](void *r, const char *name, const char *value) noexcept -> int {
                // The map would hold "host" and "Host" side by side, so every spelling is erased
                // before the new one goes in. With a null value the erasing is all that happens.
                std::erase_if(fake(r)->headers,
                              [name](const auto &h) { return sameName(h.first, name); });
                if (value != nullptr) {
                    fake(r)->headers[name] = value;
                }
                return 0;
            },
            [](void *r, const char *name) noexcept -> const char * {
                auto it = fake(r)->cookies.find(name);
                return it != fake(r)->cookies.end() ? it->second.c_str() : nullptr;
            },
            [](void *r, const char *cookie) noexcept -> int {
                // Splits at the first "=", so "a=b=c" sets a to "b=c" and replaces an earlier a.
                // Text without "=" is refused with 1 and changes nothing.
                const char *eq = strchr(cookie, '=');
                if (eq == nullptr) {
                    return 1;
                }
                fake(r)->cookies[std::string(cookie, eq)] = eq + 1;
                return 0;
            },
            [](void *r, int64_t, int useExisting) noexcept -> int {
                return fetch(fake(r), useExisting);
            },
            [](void *, const char *, int) noexcept -> int { return 0; },
            [](void *r) noexcept -> int { return fake(r)->response.status; },
            [](void *r, int status) noexcept -> int {
                fake(r)->response.status = status;
                return 0;
            },
            [](void *r) noexcept -> int64_t {
                const char *length = findHeader(fake(r)->response.headers, "Content-Length");
                // -1 means that there is no such header; text that does not start with a number
                // gives 0.
                return length != nullptr ? strtoll(length, nullptr, 10) : -1;
            },
            [](void *r) noexcept -> const char * { return fake(r)->response.reason.c_str(); },
            [](void *r, const char *m) noexcept -> int {
                fake(r)->response.reason = m;
                return 0;
            },
            [](void *r, const char *name) noexcept -> const char * {
                return findHeader(fake(r)->response.headers, name);
            },
            [](void *r, const char *name, const char *value) noexcept -> int {
                setHeader(fake(r)->response.headers, name, value);
                return 0;
            },
            [](void *r, int index, const char **value) noexcept -> const char * {
                auto &headers = fake(r)->response.headers;
                // Lets a caller count up from 0 until null. `value` is not touched past the end,
                // and removing a header moves the later ones down by one index.
                if (index < 0 || static_cast<size_t>(index) >= headers.size()) {
                    return nullptr;
                }
                *value = headers[index].second.c_str();
                return headers[index].first.c_str();
            },
            [](void *r, int *length) noexcept -> const char * { return readBody(fake(r), length); },
            [](void *r) noexcept -> int {
                // Keeps the status and headers as they are at this moment, so later changes to the
                // response do not alter what the browser got. A second write replaces them, which
                // headerWrites reveals.
                ++fake(r)->headerWrites;
                fake(r)->writtenStatus = fake(r)->response.status;
                fake(r)->writtenHeaders = fake(r)->response.headers;
                return 0;
            },
            [](void *r, const char *data, int length) noexcept -> int {
                // Tested before the append, so `body` holds only what was accepted.
                if (fake(r)->writeRc != 0) {
                    return fake(r)->writeRc;
                }
                fake(r)->body.append(data, static_cast<size_t>(length));
                return 0;
            },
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
    // Runs before take(), so lines written by the initialisation itself are forgotten too.
    esiUtilInit(deviceName, maxIncludeDepth, logLevel, esiTestCallBacks());
    EsiTestLog::instance().take();
}

#endif
