// ESI URLs: parsing, query parameters and the texts used for cache IDs.
#include "esiUrl.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include "esiList.h"
#include "esiUtil.h"

struct EsiUrl {
    char *full;          // owned
    char *path;          // into `work`
    char *queryString;   // owned copy; none when there is none
    int32_t queryLength; //
    EsiList *params;     // of EsiQueryParam (freed with free); none without query string
    char *work;          // owned copy of the URL text
    char *queryWork;     // owned copy of a separate query string, parsed in place
    const char *host;    // not owned
    char *fullWithHost;  // owned: host ":" full, made when there is a host
};

namespace
{

std::atomic<int> cacheidFull{0};

// Length of a leading "http://" or "https://" in any case; 0 when there is none.
size_t schemeLength(const char *text)
{
    if (strncasecmp(text, "http://", 7) == 0) {
        return 7;
    }
    if (strncasecmp(text, "https://", 8) == 0) {
        return 8;
    }
    return 0;
}

void freeParam(void *param)
{
    esiFree(param);
}

bool addParam(EsiList *list, const char *name, const char *value)
{
    auto *param = static_cast<EsiQueryParam *>(esiMalloc(sizeof(EsiQueryParam)));
    if (param == nullptr) {
        return false;
    }
    param->name = name;
    param->nameLength = static_cast<int32_t>(strlen(name));
    param->value = value;
    param->valueLength = static_cast<int32_t>(strlen(value));
    return esiListAddTail(list, param) != nullptr;
}

// Cuts `text` in place into parameters: none when the list cannot be made.
EsiList *parseQuery(char *text)
{
    EsiList *list = esiListCreate(nullptr, freeParam);
    if (list == nullptr) {
        return nullptr;
    }
    for (char *p = text; p != nullptr && *p != '\0';) {
        char *value = esiSkip(p, '=');
        // Without "=", the rest is one name and the last parameter.
        char *rest = value != nullptr ? esiSkip(value, '&') : nullptr;
        if (!addParam(list, p, value != nullptr ? value : "")) {
            esiListDestroy(list);
            return nullptr;
        }
        p = rest;
    }
    return list;
}

// Copies `query` as the URL's query string.
bool setQuery(EsiUrl *url, const char *query)
{
    url->queryString = esiStrDup(query);
    if (url->queryString == nullptr) {
        return false;
    }
    url->queryLength = static_cast<int32_t>(strlen(query));
    return true;
}

} // namespace

EsiUrl *esiUrlCreate(const char *text, const char *queryString, const char *host)
{
    if (text == nullptr) {
        ESI_ERROR("ESI: esiUrlCreate: null URL");
        return nullptr;
    }
    ESI_DEBUG("ESI: esiUrlCreate: URL='%.256s'; query string='%.256s'", text,
              esiStrVal(queryString));
    auto *url = static_cast<EsiUrl *>(esiMalloc(sizeof(EsiUrl)));
    auto fail = [url] {
        ESI_ERROR("ESI: esiUrlCreate: failed to create URL");
        esiUrlDestroy(url);
        return nullptr;
    };
    if (url == nullptr) {
        return fail();
    }
    url->host = host;
    ESI_DEBUG("ESI: esiUrlCreate: url->host= %.256s", host != nullptr ? host : "NULL");
    url->full = queryString != nullptr && *queryString != '\0' ? esiStrJoin(text, '?', queryString)
                                                               : esiStrDup(text);
    url->work = esiStrDup(text);
    if (url->full == nullptr || url->work == nullptr) {
        return fail();
    }
    if (host != nullptr) {
        url->fullWithHost = esiStrJoin(host, ':', url->full);
        if (url->fullWithHost == nullptr) {
            return fail();
        }
    }
    const char *path = nullptr;
    esiUrlPathOf(url->work, &path);
    url->path = url->work + (path - url->work);
    if (*url->path == '\0' && schemeLength(url->work) > 0) {
        ESI_DEBUG("ESI: esiUrlCreate: empty path");
        ESI_DEBUG("ESI: esiUrlCreate: success");
        return url;
    }
    if (char *query = esiSkip(url->path, '?'); query != nullptr) {
        if (!setQuery(url, query) || (url->params = parseQuery(query)) == nullptr) {
            return fail();
        }
    } else if (queryString != nullptr) {
        if (!setQuery(url, queryString) || (url->queryWork = esiStrDup(queryString)) == nullptr ||
            (url->params = parseQuery(url->queryWork)) == nullptr) {
            return fail();
        }
    }
    ESI_DEBUG("ESI: esiUrlCreate: success");
    return url;
}

size_t esiUrlPathOf(const char *url, const char **path)
{
    *path = url;
    if (url == nullptr) {
        return 0;
    }
    // After a scheme the path starts at the host's "/"; without one the URL is empty.
    if (const size_t scheme = schemeLength(url); scheme > 0) {
        const char *slash = strchr(url + scheme, '/');
        *path = slash != nullptr ? slash : url + strlen(url);
    }
    return strcspn(*path, "?");
}

void esiUrlDestroy(EsiUrl *url)
{
    if (url == nullptr) {
        return;
    }
    ESI_DEBUG("ESI: esiUrlDestroy: '%.256s'", esiStrVal(url->full));
    esiListDestroy(url->params);
    esiFree(url->full);
    esiFree(url->queryString);
    esiFree(url->work);
    esiFree(url->queryWork);
    esiFree(url->fullWithHost);
    esiFree(url);
}

const char *esiUrlGetFull(const EsiUrl *url)
{
    if (url == nullptr) {
        return nullptr;
    }
    const char *text =
            cacheidFull.load(std::memory_order_relaxed) != 0 && url->fullWithHost != nullptr
                    ? url->fullWithHost
                    : url->full;
    ESI_DEBUG("ESI: cacheURL: '%.256s'", text);
    return text;
}

const char *esiUrlGetPath(const EsiUrl *url)
{
    return url != nullptr ? url->path : nullptr;
}

const char *esiUrlGetQueryString(const EsiUrl *url)
{
    return url != nullptr ? url->queryString : nullptr;
}

int32_t esiUrlGetQueryStringLen(const EsiUrl *url)
{
    return url != nullptr ? url->queryLength : 0;
}

const char *esiUrlGetHost(const EsiUrl *url)
{
    return url != nullptr ? url->host : nullptr;
}

const EsiList *esiUrlGetParams(const EsiUrl *url)
{
    return url != nullptr ? url->params : nullptr;
}

const char *esiUrlGetQueryValue(const EsiUrl *url, const char *name)
{
    if (url == nullptr || name == nullptr) {
        return nullptr;
    }
    for (EsiListElement *e = esiListGetHead(url->params); e != nullptr; e = esiListGetNext(e)) {
        const auto *param = static_cast<const EsiQueryParam *>(esiListGetObj(e));
        if (strcasecmp(param->name, name) == 0) {
            return param->value;
        }
    }
    return nullptr;
}

int esiCacheidUrlFullInit(int flag)
{
    ESI_DEBUG("ESI: esiCacheidFullInit");
    cacheidFull.store(flag, std::memory_order_relaxed);
    return 0;
}
