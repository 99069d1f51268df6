// ESI URL and query parsing with a fuzzer-chosen URL, separate query string and host,
// checked against a plain model of the same rules: the full text with and without the host,
// the path, the query string and every parameter in order, and the first-match lookup of each
// parameter's name. Every log line is formatted through the plug-in's log slots.
//
// Input: byte 0 bit 0 gives a separate query string, bit 1 a host, bit 2 turns
// "esiCacheidFull" on; then the URL, the query string and the host, separated by LF (each cut
// at its first NUL).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

#include "../fuzz_log.h"
#include "esiList.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "vx_esi.h"

namespace
{

struct Model {
    std::string full;
    std::string path;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> params;
};

[[noreturn]] void fail(const char *what, const std::string &url)
{
    fprintf(stderr, "esiurl_fuzz: %s\nurl: %s\n", what, url.c_str());
    abort();
}

// As esiStrJoin joins two texts: an empty side gives the other alone.
std::string join(const std::string &a, char separator, const std::string &b)
{
    return a.empty() ? b : (b.empty() ? a : a + separator + b);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

void parseParams(std::string_view rest, Model &m)
{
    while (!rest.empty()) {
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) {
            m.params.emplace_back(rest, "");
            return;
        }
        std::string_view name = rest.substr(0, eq);
        std::string_view after = rest.substr(eq + 1);
        size_t amp = after.find('&');
        m.params.emplace_back(name, after.substr(0, amp));
        if (amp == std::string_view::npos) {
            return;
        }
        rest = after.substr(amp + 1);
    }
}

Model model(const std::string &url, const std::optional<std::string> &query)
{
    Model m;
    m.full = query ? join(url, '?', *query) : url;
    size_t start = 0;
    const size_t scheme = startsWithIgnoringCase(url, "http://")    ? 7
                          : startsWithIgnoringCase(url, "https://") ? 8
                                                                    : 0;
    if (scheme > 0) {
        start = url.find('/', scheme);
        if (start == std::string::npos) {
            return m; // a host alone: no path, no query
        }
    }
    std::string_view rest = std::string_view(url).substr(start);
    size_t mark = rest.find('?');
    if (mark != std::string_view::npos) {
        m.path = rest.substr(0, mark);
        m.query = std::string(rest.substr(mark + 1));
    } else {
        m.path = rest;
        m.query = query;
    }
    if (m.query) {
        parseParams(*m.query, m);
    }
    return m;
}

std::string field(std::string_view &rest)
{
    size_t lf = rest.find('\n');
    std::string_view f = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    return std::string(f.substr(0, f.find('\0')));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzLog();
        return esiUtilInit("VX-ESI", 10, ESI_LOG_TRACE, &esiCallBacks) == 0;
    }();
    if (!ready || size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string url = field(rest);
    std::optional<std::string> query = field(rest);
    std::optional<std::string> host = field(rest);
    if ((flags & 1) == 0) {
        query.reset();
    }
    if ((flags & 2) == 0) {
        host.reset();
    }
    esiCacheidUrlFullInit((flags & 4) != 0 ? 1 : 0);

    EsiUrl *parsed = esiUrlCreate(url.c_str(), query ? query->c_str() : nullptr,
                                  host ? host->c_str() : nullptr);
    if (parsed == nullptr) {
        fail("not created", url);
    }
    const Model want = model(url, query);
    const std::string full = (flags & 4) != 0 && host ? join(*host, ':', want.full) : want.full;
    if (full != esiUrlGetFull(parsed)) {
        fail("full text", url);
    }
    if (want.path != esiUrlGetPath(parsed)) {
        fail("path", url);
    }
    const char *gotQuery = esiUrlGetQueryString(parsed);
    if (want.query.has_value() != (gotQuery != nullptr) ||
        (gotQuery != nullptr &&
         (*want.query != gotQuery ||
          static_cast<size_t>(esiUrlGetQueryStringLen(parsed)) != want.query->size()))) {
        fail("query string", url);
    }
    const EsiList *params = esiUrlGetParams(parsed);
    if ((params != nullptr) != want.query.has_value()) {
        fail("parameter list", url);
    }
    size_t i = 0;
    for (EsiListElement *e = esiListGetHead(params); e != nullptr; e = esiListGetNext(e), ++i) {
        const auto *p = static_cast<const EsiQueryParam *>(esiListGetObj(e));
        if (i >= want.params.size() || want.params[i].first != p->name ||
            want.params[i].second != p->value ||
            static_cast<size_t>(p->nameLength) != want.params[i].first.size() ||
            static_cast<size_t>(p->valueLength) != want.params[i].second.size()) {
            fail("parameter", url);
        }
    }
    if (i != want.params.size()) {
        fail("parameter count", url);
    }
    for (const auto &[name, value] : want.params) {
        const std::pair<std::string, std::string> *first = nullptr;
        for (const auto &candidate : want.params) {
            if (strcasecmp(candidate.first.c_str(), name.c_str()) == 0) {
                first = &candidate;
                break;
            }
        }
        const char *got = esiUrlGetQueryValue(parsed, name.c_str());
        if (got == nullptr || first->second != got) {
            fail("query value", url);
        }
    }
    esiUrlDestroy(parsed);
    return 0;
}
