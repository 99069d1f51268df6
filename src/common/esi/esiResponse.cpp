// ESI responses: the record, its elements and saved headers, the response cache, and getting
// a page with its includes (cache lookup, fetching, header processing, storing). Body reading
// and parsing, writing the page and the pass-through are in esiResponse_body.cpp.
#include "esiResponse.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "esiCache.h"
#include "esiCallBacks.h"
#include "esiControl.h"
#include "esiDate.h"
#include "esiList.h"
#include "esiMonitor.h"
#include "esiRequest.h"
#include "esiResponse_internal.h"
#include "esiRules.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "lib_util.h"

namespace
{

// Null until the first esiResponseInit has built the cache. It is published with a release store
// and read with acquire, so a thread that sees the pointer also sees a complete cache. The shown
// code never replaces it; a later esiResponseInit only changes the size limit.
std::atomic<EsiCache *> responseCache{nullptr};
// Consulted only for the ESI_SCA_INCLUDE action, so it governs cookies of includes and of pages
// that buildResponse has marked with cookiesMarked.
std::atomic<int> enableToPassCookies{0};
std::atomic<int> oldByPass{0};
// Counted over the whole page, nested includes too, against PageWalk::includes.
std::atomic<int32_t> maxIncludes{ESI_DEFAULT_MAX_INCLUDES};
// Null is a normal state: each use tests it and then goes on without the plug-in's hooks.
std::atomic<const EsiPluginCalls *> pluginCalls{nullptr};

// ---- Reference counting and the cache's view of a response ----

void responseDestroy(EsiResponse *response);

// Under the cache's lock (or before the response is shared).
void responseIncr(void *object)
{
    ++static_cast<EsiResponse *>(object)->refs;
}

// The last reference destroys the response, so a caller must not touch the object afterwards
// unless it holds another reference.
void responseDecr(void *object)
{
    auto *response = static_cast<EsiResponse *>(object);
    if (--response->refs == 0) {
        responseDestroy(response);
    }
}

// cacheId is null until storeResponseToCache sets it, which is why it does so before handing the
// response to the cache.
const char *responseKey(void *object)
{
    return static_cast<EsiResponse *>(object)->cacheId;
}

// Counts the text only, without terminators or the structs themselves. A reason "OK" and one
// header "Age" with value "10" give 2 + 3 + 2 = 7. No saved headers count as 0.
int64_t hdrInfoBytes(const EsiHdrInfo *info)
{
    if (info == nullptr) {
        return 0;
    }
    int64_t bytes = info->reason != nullptr ? static_cast<int64_t>(strlen(info->reason)) : 0;
    for (EsiListElement *e = esiListGetHead(info->headers); e != nullptr; e = esiListGetNext(e)) {
        const auto *h = static_cast<const EsiHdr *>(esiListGetObj(e));
        bytes += static_cast<int64_t>(strlen(h->name) + strlen(h->value));
    }
    return bytes;
}

// The size the cache is given for an entry: a response of size 1000 with 7 bytes of saved header
// text counts as 1007.
int64_t responseCacheSize(void *object)
{
    const auto *response = static_cast<EsiResponse *>(object);
    return response->size + hdrInfoBytes(response->hdrInfo);
}

EsiList *responseDependencies(void *object)
{
    return esiControlGetDependencies(static_cast<EsiResponse *>(object)->control);
}

int64_t responseExpireTime(void *object)
{
    return esiControlGetExpireTime(static_cast<EsiResponse *>(object)->control);
}

// With responseSetObject this lets the cache keep its own entry pointer inside the response.
// Nothing else here reads cacheEle.
void *responseGetObject(void *object)
{
    return static_cast<EsiResponse *>(object)->cacheEle;
}

void responseSetObject(void *object, EsiCacheEle *element)
{
    static_cast<EsiResponse *>(object)->cacheEle = element;
}

// ---- Elements and header info ----

void eleDestroy(void *object)
{
    auto *element = static_cast<EsiElement *>(object);
    if (element == nullptr) {
        return;
    }
    // Only an include element has more to free here than itself, namely its two URLs. An unknown
    // type is logged, and the element is freed all the same.
    switch (element->type) {
    case ESI_ELEMENT_DATA:
        break;
    case ESI_ELEMENT_INCLUDE:
        esiUrlDestroy(element->src);
        esiUrlDestroy(element->alt);
        break;
    default:
        ESI_ERROR("ESI: esiResponseEleDestroy: unknown element type %d", element->type);
        break;
    }
    esiFree(element);
}

// Also used on a half-built header: hdrInfoAdd calls it when one of the two copies failed, so name
// or value may be null.
void hdrDestroy(void *object)
{
    auto *header = static_cast<EsiHdr *>(object);
    if (header != nullptr) {
        esiFree(header->name);
        esiFree(header->value);
        esiFree(header);
    }
}

// hdrInfoCreate calls this on a partly built record too, where the reason or the header list may
// be null.
void hdrInfoDestroy(EsiHdrInfo *info)
{
    if (info != nullptr) {
        esiFree(info->reason);
        esiListDestroy(info->headers);
        esiFree(info);
    }
}

// All or nothing: the caller gets a complete record with its own copy of the reason, or null. Null
// makes processHeaders fail, and with it the response being built. The list gets hdrDestroy, so
// destroying the list frees its headers.
EsiHdrInfo *hdrInfoCreate(int status, const char *reason)
{
    if (reason == nullptr) {
        ESI_ERROR("ESI: esiHdrInfoCreate: null response message");
        return nullptr;
    }
    auto *info = static_cast<EsiHdrInfo *>(esiMalloc(sizeof(EsiHdrInfo)));
    if (info == nullptr) {
        return nullptr;
    }
    info->status = status;
    info->reason = esiStrDup(reason);
    info->headers = esiListCreate(nullptr, hdrDestroy);
    if (info->reason == nullptr || info->headers == nullptr) {
        hdrInfoDestroy(info);
        return nullptr;
    }
    return info;
}

int hdrInfoAdd(EsiHdrInfo *info, const char *name, const char *value)
{
    auto *header = static_cast<EsiHdr *>(esiMalloc(sizeof(EsiHdr)));
    if (header == nullptr) {
        return -1;
    }
    header->name = esiStrDup(name);
    // A header without a value is saved as an empty string, so hdrInfoBytes can measure it and
    // esiResponseGetSavedHeader can tell it from an absent header.
    header->value = esiStrDup(value != nullptr ? value : "");
    if (header->name == nullptr || header->value == nullptr) {
        hdrDestroy(header);
        return -1;
    }
    return esiListAddTail(info->headers, header) != nullptr ? 0 : -1;
}

// Reached only from responseDecr when the count falls to zero. It must cope with a partly built
// response, since buildResponse releases one whose control could not be created.
void responseDestroy(EsiResponse *response)
{
    esiFree(response->cacheId);
    esiControlDestroy(response->control);
    hdrInfoDestroy(response->hdrInfo);
    esiListDestroy(response->elements);
    esiFree(response->body);
    esiFree(response);
}

// ---- The table esiRequest uses to record responses ----

int opsHasControl(const EsiResponse *response)
{
    // A fetched response has a control only when its answer carried a Surrogate-Control header.
    return response->control != nullptr ? 1 : 0;
}

// The answer can fall to 0 after the response is recorded, because buildResponse adds it to the
// request before it has checked the size and the cookies.
int opsShouldCache(const EsiResponse *response)
{
    return esiControlGetShouldCache(response->control);
}

int opsShouldParse(const EsiResponse *response)
{
    return esiControlShouldParse(response->control);
}

int64_t opsLastModified(const EsiResponse *response)
{
    return response->lastModified;
}

// The way esiRequest gives back the references it took over with esiRequestAddResponse. Going
// through esiResponseRelease keeps the count under the cache's care.
void opsRelease(EsiResponse *response)
{
    esiResponseRelease(response);
}

// esiResponseInit hands over the address, not a copy; the table has static storage, so the pointer
// holds for the whole run.
constexpr EsiResponseOps responseOps = {opsHasControl, opsShouldCache, opsShouldParse,
                                        opsLastModified, opsRelease};

// ---- Getting a response ----

// What one page's walk through its includes has seen: the URLs being fetched (a page that
// includes itself stops at once) and how many includes were taken.
struct PageWalk {
    // Only the path from the page down to the include in hand, pushed and popped around each
    // nested getResponse. The same fragment included twice side by side is therefore no loop. The
    // pointers are borrowed.
    std::vector<const EsiUrl *> ancestors;
    // Never lowered when a nested response is done, so it is a total for the page and not a depth.
    int32_t includes = 0;
};

// Compares path and query only, with case; host and scheme play no part. A null query matches only
// another null, not an empty string. "/a?x=1" and "/a?x=2" differ, so a page that includes itself
// with a changing query is stopped by the depth or include limit instead.
bool sameUrl(const EsiUrl *a, const EsiUrl *b)
{
    const char *qa = esiUrlGetQueryString(a);
    const char *qb = esiUrlGetQueryString(b);
    return strcmp(esiStrVal(esiUrlGetPath(a)), esiStrVal(esiUrlGetPath(b))) == 0 &&
           (qa == nullptr ? qb == nullptr : qb != nullptr && strcmp(qa, qb) == 0);
}

// Decides three things: whether the cache is asked, whether an include's request needs an explicit
// zero Content-Length, and whether the response may be stored.
bool isGetOrHead(const EsiRequest *request)
{
    const char *method = esiRequestGetMethod(request);
    return equalsIgnoreCase(method, "GET") || equalsIgnoreCase(method, "HEAD");
}

// The response cache's answer for the current URL, recorded in the request; none on a miss.
EsiResponse *getResponseFromCache(EsiRequest *request)
{
    EsiCache *cache = responseCache.load(std::memory_order_acquire);
    // Other methods may carry a body the cache key knows nothing of.
    if (cache == nullptr || !isGetOrHead(request)) {
        return nullptr;
    }
    char *id = esiRulesGetCacheId(request);
    if (id == nullptr) {
        return nullptr;
    }
    // Recorded on a miss too. storeResponseToCache later takes this ID out of the request and
    // frees it before it works out a new one.
    esiRequestPutCacheId(request, id);
    // A hit comes with a reference. It passes to the request when esiRequestAddResponse succeeds;
    // on every other way out it is given back with esiResponseRelease.
    auto *response = static_cast<EsiResponse *>(esiCacheObtainObj(cache, id));
    if (response == nullptr) {
        ESI_DETAIL("ESI: getResponseFromCache: cache miss; cache id = '%.256s'", id);
        return nullptr;
    }
    // With a stored Last-Modified of 2000, a request time of 1500 is a miss, since the stored copy
    // is newer than the client's, while 2500 is a hit. A stored 304 is of use only to a request
    // that carries a time itself, and -1 marks a header that could not be read.
    const int64_t ims = esiRequestGetIfModSince(request);
    bool miss = false;
    if (ims == 0 && response->hdrInfo != nullptr && response->hdrInfo->status == 304) {
        ESI_DEBUG("ESI: getResponseFromCache: cache miss: no If-Modified-Since request header and "
                  "response is 304");
        miss = true;
    } else if (ims == -1) {
        ESI_ERROR("ESI: getResponseFromCache: invalid If-Modified-Since header value: 0x%llx",
                  static_cast<unsigned long long>(ims));
        miss = true;
    } else if (ims > 0 && response->lastModified > ims) {
        // A response without Last-Modified stays as stored: no 304 can come from it.
        ESI_DEBUG("ESI: getResponseFromCache: cache miss: Last-Modified(0x%llx) > "
                  "If-Modified-Since(0x%llx)  for '%.256s': 0x%llx > 0x%llx",
                  static_cast<unsigned long long>(response->lastModified),
                  static_cast<unsigned long long>(ims), id,
                  static_cast<unsigned long long>(response->lastModified),
                  static_cast<unsigned long long>(ims));
        miss = true;
    }
    // A refused response is never added, as the test stops at miss. The caller sees null either
    // way and goes on to fetch.
    if (miss || esiRequestAddResponse(request, response) != 0) {
        esiResponseRelease(response);
        return nullptr;
    }
    ESI_DETAIL("ESI: getResponseFromCache: cache hit; cache id = '%.256s'", id);
    return response;
}

// Without saved headers the status is unknown and reported as 500, so a caller that insists on a
// good answer treats the response as failed.
int hdrStatus(const EsiResponse *response)
{
    if (response->hdrInfo == nullptr) {
        ESI_DEBUG("ESI: esiHdrInfoGetStatus: null info");
        return 500;
    }
    return response->hdrInfo->status;
}

// Declared early because getResponse and resolveIncludes call each other, one level deeper each
// time. With fetched set, the answer has already been read: the cache is not asked and nothing is
// sent.
EsiResponse *getResponse(EsiRequest *request, int depth, bool mustSucceed, int *rc, PageWalk *walk,
                         bool fetched = false);
EsiResponse *buildResponse(EsiRequest *request, int depth, bool mustSucceed);

// Resolves the include elements of `response` in document order. 0, or −1 when one fails
// without onerror="continue" (or the depth or include limit is reached).
int resolveIncludes(EsiRequest *request, const EsiResponse *response, int depth, int *rc,
                    PageWalk *walk)
{
    ESI_DEBUG("ESI: esiResponseGet: resolving nested ESI includes");
    for (EsiListElement *e = esiListGetHead(response->elements); e != nullptr;
         e = esiListGetNext(e)) {
        const auto *element = static_cast<const EsiElement *>(esiListGetObj(e));
        if (element->type != ESI_ELEMENT_INCLUDE) {
            continue;
        }
        // The depth is that of the response holding the include. With a limit of 3, includes found
        // at depths 0, 1 and 2 are followed and one found at depth 3 fails. This element's own
        // onerror is not consulted, but the include one level up can still fall back on its alt or
        // its onerror.
        if (depth >= esiGetMaxIncludeDepth()) {
            ESI_ERROR("ESI: esiResponseGet: maximum include depth exceeded: %d", depth);
            return -1;
        }
        // Counted before the test, so a limit of 2 lets two includes through and fails the third.
        // Trying src and then alt counts once. As the count never drops, each later include of the
        // page fails here as well.
        if (++walk->includes > maxIncludes.load(std::memory_order_relaxed)) {
            ESI_ERROR("ESI: esiResponseGet: more than %d includes for one page ... aborting",
                      maxIncludes.load(std::memory_order_relaxed));
            return -1;
        }
        EsiResponse *got = nullptr;
        bool gotEmpty = false;
        const EsiUrl *tries[2] = {element->src, element->alt};
        // The alt is tried only when src gave neither a response nor an empty place. An absent alt
        // is null and ends the loop.
        for (int t = 0; t < 2 && got == nullptr && !gotEmpty && tries[t] != nullptr; ++t) {
            if (t == 0) {
                ESI_DETAIL("ESI: esiResponseGet: including src: '%.256s'",
                           esiStrVal(esiUrlGetFull(tries[t])));
            } else {
                ESI_DEBUG("ESI: esiResponseGet: including alt: '%.256s'",
                          esiStrVal(esiUrlGetFull(tries[t])));
            }
            // The mark to cut back to when this try fails, so that alt starts from the same list
            // of recorded responses.
            const int32_t before = esiRequestGetResponseCount(request);
            // Makes the include the request's current URL, which the cache lookup and the fetch
            // then read. When it fails there is nothing to pop, and the next try follows.
            EsiUrl *pushed = esiRequestPushUrl(request, const_cast<EsiUrl *>(tries[t]));
            if (pushed == nullptr) {
                continue;
            }
            bool loop = false;
            // Compared with the URL as pushed, against the whole chain, so that a includes b
            // includes a is caught too. A loop fails this try only: alt and onerror still apply.
            for (const EsiUrl *a : walk->ancestors) {
                loop = loop || sameUrl(a, pushed);
            }
            if (loop) {
                ESI_ERROR("ESI: esiResponseGet: '%.256s' includes itself",
                          esiStrVal(esiUrlGetFull(pushed)));
            } else {
                walk->ancestors.push_back(pushed);
                // When an alt exists, src counts only with status 200 or 304, so a 404 leads to
                // alt. Without an alt, or for the alt itself, a response of any status is taken.
                const bool wantGood = t == 0 && element->alt != nullptr;
                got = getResponse(request, depth + 1, wantGood, rc, walk);
                walk->ancestors.pop_back();
                // An include whose place was filled with an empty entry (its response was
                // unusable, as an invalid Last-Modified) is resolved.
                gotEmpty = got == nullptr && esiRequestGetResponseCount(request) == before + 1 &&
                           esiRequestGetLastResponse(request) == nullptr;
            }
            // Has to match the push after a loop as well as after a fetch, or the next include
            // would start from the wrong current URL.
            esiRequestPopUrl(request);
            if (got == nullptr && !gotEmpty) {
                // Whatever the attempt recorded (its own includes too) goes with it.
                esiRequestTruncateResponses(request, before);
            }
        }
        if (got == nullptr && !gotEmpty) {
            if (element->continueOnError == 0) {
                ESI_ERROR("ESI: esiResponseGet: failed ... aborting");
                return -1;
            }
            ESI_WARN("ESI: esiResponseGet: failed ... continuing");
            // The empty entry keeps the failed include's place in the list. Responses are recorded
            // before their own includes are resolved: a page with includes a and b, where a
            // includes c, gives page, a, c, b. If c fails with onerror="continue", the third entry
            // is null and b stays fourth.
            if (esiRequestAddResponse(request, nullptr) != 0) {
                return -1;
            }
        }
    }
    ESI_DEBUG("ESI: esiResponseGet: nested ESI includes are resolved");
    return 0;
}

EsiResponse *getResponse(EsiRequest *request, int depth, bool mustSucceed, int *rc, PageWalk *walk,
                         bool fetched)
{
    // Lets a failure remove everything this call recorded, and shows further down whether the
    // response was recorded at all.
    const int32_t before = esiRequestGetResponseCount(request);
    EsiResponse *response =
            fetched ? buildResponse(request, depth, mustSucceed) : getResponseFromCache(request);
    // Needed for responses from the cache; esiResponseCreate tests the live status before it
    // records anything. A cached 404 is not fetched again here: the null return sends
    // resolveIncludes on to the alt.
    if (response != nullptr && mustSucceed) {
        const int status = hdrStatus(response);
        if (status != 200 && status != 304) {
            esiRequestTruncateResponses(request, before);
            return nullptr;
        }
    }
    // The answer on hand was the only one, so when buildResponse cannot use it there is no second
    // fetch.
    if (response == nullptr && fetched) {
        return nullptr;
    }
    if (response == nullptr) {
        response = esiResponseCreate(request, depth, mustSucceed, rc);
        if (response == nullptr) {
            return nullptr;
        }
    }
    // The page may come back unrecorded (relayed as it is); only recorded ones are assembled.
    if (response->hasIncludes != 0 && esiRequestByPassESI(request) == 0 &&
        esiRequestGetResponseCount(request) > before &&
        resolveIncludes(request, response, depth, rc, walk) != 0) {
        // Removes the response itself along with its includes. The request held its reference, so
        // the pointer must not be used after this.
        esiRequestTruncateResponses(request, before);
        return nullptr;
    }
    ESI_DEBUG("ESI: esiResponseGet: success");
    return response;
}

// Cookies the application sets go with the includes fetched after them.
int putCookieInRequest(EsiRequest *request, const char *value)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    // Only the name and value go into a request, not the attributes: "id=7; Path=/" becomes
    // "id=7". A value without a semicolon is taken whole.
    const char *end = strchr(value, ';');
    const size_t length = end != nullptr ? static_cast<size_t>(end - value) : strlen(value);
    std::vector<char> cookie(value, value + length);
    cookie.push_back('\0');
    ESI_DEBUG("ESI: esiResponsePutCookieInRequest: Cookie: '%.256s'", cookie.data());
    return cb->setRequestCookie(esiRequestGetCbArg(request), cookie.data()) == 0 ? 0 : -1;
}

// Walks the answer's headers once, saving them for the cache if asked and treating cookies
// according to the action that buildResponse chose. A return of -1 fails the whole response.
int processHeaders(EsiRequest *request, EsiResponse *response, bool saveHeaders, int action)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    void *cbArg = esiRequestGetCbArg(request);
    if (saveHeaders) {
        // Status and reason are saved first, since the loop adds headers to this record. They stay
        // even if a cookie ends the saving halfway.
        response->hdrInfo =
                hdrInfoCreate(cb->getResponseStatus(cbArg), cb->getResponseMessage(cbArg));
        if (response->hdrInfo == nullptr) {
            return -1;
        }
    }
    // The callback has no count to offer; a null name marks the end.
    for (int index = 0;; ++index) {
        const char *value = nullptr;
        const char *name = cb->getResponseHeaderAtIndex(cbArg, index, &value);
        if (name == nullptr) {
            break;
        }
        // Already acted on through the control, so it is not kept among the saved headers. An
        // include's answer still has it at this point.
        if (equalsIgnoreCase(name, "Surrogate-Control")) {
            continue;
        }
        // Both kinds are kept out of the saved headers and can stop a page from being stored, but
        // only Set-Cookie is passed on to later requests.
        const bool isCookie =
                equalsIgnoreCase(name, "Set-Cookie") || equalsIgnoreCase(name, "Set-Cookie2");
        if (isCookie) {
            const char *text = value != nullptr ? value : "";
            bool pass = true;
            if (action == ESI_SCA_INCLUDE) {
                if (enableToPassCookies.load(std::memory_order_relaxed) == 0) {
                    ESI_DEBUG("ESI: esiResponseProcessHeaders: ignoring 'Set-Cookie: %.256s' in "
                              "include response",
                              text);
                    // The cookie is dropped, but the include may still be stored.
                    pass = false;
                } else {
                    ESI_DEBUG("ESI: esiResponseProcessHeaders: placing 'Set-Cookie: %.256s' in "
                              "include response",
                              text);
                }
            } else if (action == ESI_SCA_NOCACHE) {
                // A page that sets a cookie is not stored: buildResponse asks the control again
                // before storing. Headers after this one are no longer saved.
                esiControlSetShouldCache(response->control, 0);
                saveHeaders = false;
            }
            if (pass && equalsIgnoreCase(name, "Set-Cookie") &&
                putCookieInRequest(request, text) != 0) {
                return -1;
            }
            // One user's cookie is never replayed to another from the cache.
            continue;
        }
        if (saveHeaders && response->hdrInfo != nullptr &&
            hdrInfoAdd(response->hdrInfo, name, value) != 0) {
            return -1;
        }
    }
    return 0;
}

// 1 when the "Cache-control" value says no-cache="...Set-cookie..." (Set-Cookie then followed
// by a comma, a double quote or a space).
bool noCacheSetCookie(const char *cacheControl)
{
    const char *noCache =
            cacheControl != nullptr ? PLG_strcasestr(cacheControl, "no-cache=") : nullptr;
    // The first pass stands on "no-cache=" itself and only moves the search on; later passes stand
    // on a Set-cookie found behind it. A Set-cookie earlier in the value therefore does not count.
    for (const char *at = noCache; at != nullptr; at = PLG_strcasestr(at + 1, "Set-cookie")) {
        if (at != noCache) {
            // At worst this is the terminator, so it stays within the string.
            // no-cache="Set-cookie" matches through its closing quote; no-cache="Set-cookie2" does
            // not, nor does an unquoted Set-cookie that ends the value.
            const char next = at[strlen("Set-cookie")];
            if (next == ',' || next == '"' || next == ' ') {
                return true;
            }
        }
    }
    return false;
}

// Returns nothing on purpose of its callers' flow: whether or not the response is stored,
// buildResponse goes on to return it for the current page.
void storeResponseToCache(EsiRequest *request, EsiResponse *response)
{
    ESI_DEBUG("ESI: storeResponseToCache");
    EsiCache *cache = responseCache.load(std::memory_order_acquire);
    // The ID is always the response's own rules' answer: rules that changed for the path
    // replace the stored ones, so a now personalised fragment never lands under a shared ID.
    esiFree(esiRequestTakeCacheId(request));
    char *id = esiRulesAddAndGetCacheId(request, esiControlGetRules(response->control));
    if (id == nullptr) {
        ESI_ERROR("ESI: storeResponseToCache: unable to determine cache id");
        return;
    }
    // The response owns the ID from here and frees it in responseDestroy. It has to be set before
    // the store, because the cache reads its key through responseKey.
    response->cacheId = id;
    if (cache != nullptr && esiCacheStoreObj(cache, response) != 0) {
        ESI_DEBUG("ESI: storeResponseToCache: not stored '%.256s'", id);
    }
    ESI_DEBUG("ESI: storeResponseToCache: done");
}

// The page's request headers before its fetch: 0, or −1 when ours cannot be set.
int preparePageFetch(const EsiCallBacks *cb, void *cbArg, bool etags)
{
    // The browser's own claim would make the application answer with raw markup.
    cb->setRequestHeader(cbArg, "Surrogate-Capability", nullptr);
    // Surrogate-Capability tells the application that ESI markup will be processed. With ETags in
    // the request it is left out, so the application is not offered ESI for this answer.
    if (!etags) {
        ESI_DEBUG("ESI: esiResponseCreate: adding Surrogate-Capability header");
        if (cb->setRequestHeader(cbArg, "Surrogate-Capability", esiGetMyCapabilities()) != 0) {
            ESI_ERROR("ESI: esiResponseCreate: unable to set Surrogate-Capability header");
            return -1;
        }
    } else {
        ESI_TRACE("ESI: esiResponseCreate: Top level eTags found, going to bypassing caching");
    }
    return 0;
}

// Sends the request of `cbArg` and reads its answer's headers: 0, or the failure's code
// (reported as the plug-in reports its own for a page).
int fetch(const EsiCallBacks *cb, void *cbArg, int depth, int useExisting)
{
    // A monitor that does not start is logged, but the request is still sent.
    if (esiMonitorStartIfNotStarted(cbArg) != 0) {
        ESI_ERROR("ESI: esiResponseCreate: unable to start the invalidation monitor.");
    }
    ESI_DEBUG("ESI: esiResponseCreate: sending request and awaiting response");
    const int result = cb->varnexWriteRequestReadResponse(cbArg, -1, useExisting);
    if (result == 0) {
        return 0;
    }
    const EsiPluginCalls *plugin = pluginCalls.load(std::memory_order_acquire);
    // Only a failed page goes to the plug-in's hook. A failed include is logged here, except for
    // result 7, and can still be covered by alt or onerror. The code is returned in each case.
    if (depth == 0 && plugin != nullptr && plugin->pageFetchFailed != nullptr) {
        // The plug-in reports its own forwarding failures, as it does without ESI.
        ESI_DEBUG("ESI: getResponse: failed to get response: rc = %d", result);
        plugin->pageFetchFailed(cbArg, result);
    } else if (result != 7) {
        ESI_ERROR("ESI: getResponse: failed to get response: rc = %d", result);
    }
    return result;
}

} // namespace

// ---- Fetching ----

EsiResponse *esiResponseCreate(EsiRequest *request, int depth, bool mustSucceed, int *rc)
{
    ESI_DEBUG("ESI: esiResponseCreate: creating new response");
    const EsiCallBacks *cb = esiGetCallBacks();
    const EsiPluginCalls *plugin = pluginCalls.load(std::memory_order_acquire);
    const bool etags = esiRequestETagsPresent(request) != 0;
    // The page is fetched with the client's own request. Includes must not alter that one, so they
    // go out on a duplicate.
    if (depth == 0) {
        if (preparePageFetch(cb, esiRequestGetCbArg(request), etags) != 0) {
            return nullptr;
        }
        esiRequestSetShouldCopyHeaders(request, 0);
    } else {
        void *nest = esiRequestGetNestCbArg(request);
        // The duplicate is made for the first include that has to be fetched and then kept. Later
        // includes, nested ones too, reuse it with only the URL and query set anew.
        if (nest == nullptr) {
            void *orig = esiRequestGetCbArg(request);
            nest = cb->myRequestDup(orig);
            if (nest == nullptr) {
                return nullptr;
            }
            // The original is put aside before the next call replaces it. From then on
            // esiRequestGetCbArg yields the duplicate, so fetch and buildResponse work on the
            // include's answer.
            esiRequestSetOrigCbArg(request, orig);
            esiRequestSetCbArg(request, nest);
            esiRequestSetNestCbArg(request, nest);
            ESI_DEBUG("ESI: esiResponseCreate: saved the nested request");
            ESI_DEBUG("ESI: esiResponseCreate: removing Content-Length for POSTed include");
            // The duplicate starts with the page's headers, but an include is sent without a body.
            // A length or encoding left over from a POSTed page would announce one that never
            // comes.
            cb->setRequestHeader(nest, "Content-Length", nullptr);
            cb->setRequestContentLength(nest, 0);
            ESI_DEBUG("ESI: esiResponseCreate: removing Transfer-Encoding for POSTed include");
            if (cb->setRequestHeader(nest, "Transfer-Encoding", nullptr) != 0) {
                ESI_ERROR("ESI: esiResponseCreate: unable to remove Transfer-Encoding");
                return nullptr;
            }
            // The method stays; a body-less request of another method says so plainly.
            if (!isGetOrHead(request) && cb->setRequestHeader(nest, "Content-Length", "0") != 0) {
                return nullptr;
            }
            cb->setRequestHeader(nest, "Surrogate-Capability", nullptr);
            if (!etags) {
                if (cb->setRequestHeader(nest, "Surrogate-Capability", esiGetMyCapabilities()) !=
                    0) {
                    ESI_ERROR("ESI: esiResponseCreate: unable to set Surrogate-Capability header");
                    return nullptr;
                }
            } else {
                ESI_TRACE("ESI: esiResponseCreate: nested eTags found, going to bypassing "
                          "caching");
            }
        }
        if (cb->setRequestUrl(nest, esiRequestGetUrlPath(request)) != 0) {
            ESI_ERROR("ESI: esiResponseCreate: unable to set URL");
            return nullptr;
        }
        // Set for each include, even when there is none: the request is reused, and the previous
        // include's query would otherwise stay on it. An empty query is passed as null, like a
        // missing one.
        const char *query = esiRequestGetQueryString(request);
        if (cb->setRequestQuery(nest, query != nullptr && *query != '\0' ? query : nullptr) != 0) {
            ESI_ERROR("ESI: esiResponseCreate: unable to set query string");
            return nullptr;
        }
    }
    // Read only now, since the branch above may have switched the request over to the duplicate.
    void *cbArg = esiRequestGetCbArg(request);
    int useExisting = 0;
    if (depth > 0 && plugin != nullptr && plugin->hasStream(cbArg) != 0) {
        // The previous include's connection carries this one only when nothing of the last
        // answer is left on it.
        if (plugin->streamReusable(cbArg) != 0) {
            useExisting = 1;
        } else {
            // What is left of the last answer would be taken for the start of the next one, so the
            // stream is ended and useExisting stays 0.
            cb->requestStreamEnd(cbArg);
        }
    }
    // Only a failed fetch puts its code in rc; other failures leave the -1 set at the start. An
    // include's code stays there even when alt or onerror saves the page, so rc has a meaning only
    // together with a null result.
    if (const int result = fetch(cb, cbArg, depth, useExisting); result != 0) {
        if (rc != nullptr) {
            *rc = result;
        }
        return nullptr;
    }
    return buildResponse(request, depth, mustSucceed);
}

namespace
{

// The response of the request's current URL from the answer just read, recorded in the
// request unless the page is relayed as it is; none when it fails.
EsiResponse *buildResponse(EsiRequest *request, int depth, bool mustSucceed)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    void *cbArg = esiRequestGetCbArg(request);
    const int status = cb->getResponseStatus(cbArg);
    // Tested before anything is allocated or recorded, so there is nothing to undo.
    if (mustSucceed && status != 200 && status != 304) {
        ESI_DEBUG("ESI: esiResponseCreate: bad status: %d", status);
        return nullptr;
    }

    // The code counts on zeroed memory from esiMalloc: control, hdrInfo, body, elements and
    // cacheId are tested or freed later without having been set on every path.
    auto *response = static_cast<EsiResponse *>(esiMalloc(sizeof(EsiResponse)));
    if (response == nullptr) {
        return nullptr;
    }
    response->refs = 1;
    response->lastModified = esiParseDate(cb->getResponseHeader(cbArg, "Last-Modified"));
    // No header leaves control null, which is a normal response. A header that cannot be turned
    // into a control fails the response, which is still ours to release because it is not recorded
    // yet.
    if (const char *sc = cb->getResponseHeader(cbArg, "Surrogate-Control"); sc == nullptr) {
        ESI_DEBUG("ESI: esiResponseCreate: no Surrogate-Control header found");
    } else if ((response->control = esiControlCreate(response, sc)) == nullptr) {
        esiResponseRelease(response);
        return nullptr;
    }
    if (response->lastModified == -1) {
        ESI_ERROR("ESI: esiResponseCreate: invalid Last-Modified header value: 0x%llx",
                  static_cast<unsigned long long>(response->lastModified));
        // A page goes back unrecorded, so getResponse does not look for includes in it. An include
        // leaves one empty entry and a null result, which resolveIncludes takes as resolved, so
        // its alt is not tried.
        cb->setResponseStatus(cbArg, 500);
        if (depth == 0) {
            return response; // relayed with status 500; the caller releases it
        }
        // Its place in the page stays empty.
        esiResponseRelease(response);
        esiRequestAddResponse(request, nullptr);
        return nullptr;
    }
    // Recorded before the body is read and the includes are resolved, which puts a response ahead
    // of its includes in the request's list.
    if (esiRequestAddResponse(request, response) != 0) {
        esiResponseRelease(response);
        return nullptr;
    }
    // From here the request holds the reference: a failure is undone by the caller's
    // truncation of the request's responses.
    // A page relayed as it is needs no room: nothing of it is read or kept.
    const bool relayed = depth == 0 && esiRequestByPassESI(request) != 0;
    // A length of -1 passes both size tests below, for a relayed page as for an answer that states
    // no length.
    const int64_t length = relayed ? -1 : cb->getResponseContentLength(cbArg);
    EsiCache *cache = responseCache.load(std::memory_order_acquire);
    // With a limit of 1000000 and 900000 in use the room is 100000, so an answer of 150000 is too
    // big to store. Without a cache, or with a limit of 0 or less, the room counts as endless.
    const int64_t room = cache != nullptr && esiCacheGetMaxSize(cache) > 0
                                 ? esiCacheGetMaxSize(cache) - esiCacheGetCurSize(cache)
                                 : INT64_MAX;
    // Beyond this cap a body is not taken in at all: a page is passed through without ESI, while
    // an include fails and leaves the caller to try alt or onerror.
    if (length > esiResponseGetBodyCap()) {
        ESI_WARN("ESI: esiResponseCreate: response is too big for ESI processing |%lld|",
                 static_cast<long long>(length));
        if (depth != 0) {
            return nullptr;
        }
        esiRequestSetByPassESI(request, 1);
    } else if (length >= 0 && room < length) {
        ESI_WARN("ESI: esiResponseCreate: response is too big to get cached |%lld|",
                 static_cast<long long>(length));
        // Too big to store but not too big to handle. A page that needs no parsing gains nothing
        // from ESI and is relayed; a page to be parsed, or an include, is still processed and just
        // not stored.
        if (depth == 0 && esiControlShouldParse(response->control) == 0) {
            ESI_DEBUG("ESI: esiResponseCreate: big first response - ESI is bypassed.");
            esiRequestSetByPassESI(request, 1);
        } else {
            ESI_DEBUG("ESI: esiResponseCreate: processing nested include - ESI can not be "
                      "bypassed.");
            esiControlSetShouldCache(response->control, 0);
        }
    }
    // Covers a bypass set before this call as well as one set by the size tests above. The
    // surrogate's own header must not reach the client. The response goes back without elements or
    // body.
    if (depth == 0 && esiRequestByPassESI(request) != 0) {
        ESI_DEBUG("ESI: esiResponseCreate: bypassing ESI");
        cb->setResponseHeader(cbArg, "Surrogate-Control", nullptr);
        return response;
    }

    response->elements = esiListCreate(nullptr, eleDestroy);
    if (response->elements == nullptr) {
        return nullptr;
    }
    // The page itself says that its cookies are not to be cached. It then gets the include action,
    // under which a Set-Cookie does not keep the page out of the cache.
    bool cookiesMarked = false;
    if (depth == 0) {
        const char *cacheControl = cb->getResponseHeader(cbArg, "Cache-control");
        if (cacheControl == nullptr) {
            ESI_DEBUG("ESI: esiResponseCreate: no Cache-control header found");
        } else if (noCacheSetCookie(cacheControl)) {
            ESI_DEBUG("ESI: esiResponseCreate: Set-Cookie header will not be cached");
            cookiesMarked = true;
        }
    }
    int action = ESI_SCA_INCLUDE;
    // A page without that mark gets ESI_SCA_NOCACHE when it is due to be stored, so that a cookie
    // cancels the storing, and ESI_SCA_NORMAL otherwise. Includes and marked pages keep
    // ESI_SCA_INCLUDE.
    if (depth == 0 && !cookiesMarked) {
        action =
                esiControlGetShouldCache(response->control) != 0 ? ESI_SCA_NOCACHE : ESI_SCA_NORMAL;
    }
    // Meant for this surrogate only, whatever the page's cookies say.
    if (depth == 0 && response->control != nullptr &&
        cb->setResponseHeader(cbArg, "Surrogate-Control", nullptr) != 0) {
        return nullptr;
    }
    ESI_DEBUG("ESI: esiResponseCreate: Set-Cookie Action is %d", action);
    if (processHeaders(request, response, esiControlGetShouldCache(response->control) != 0,
                       action) != 0) {
        return nullptr;
    }
    // The body has to be complete before it is parsed into elements. An answer without a body
    // skips the parsing.
    if (esiResponseReadBody(request, response) != 0) {
        return nullptr;
    }
    if (response->body != nullptr && esiResponseProcessBody(response) != 0) {
        return nullptr;
    }
    // Only GET and HEAD are stored: the cache key knows nothing of a request body.
    if (esiControlGetShouldCache(response->control) != 0 && isGetOrHead(request)) {
        // The control is asked anew because the size test or a cookie may have turned storing off.
        // Storing comes after parsing but before the includes are resolved, so a cached page holds
        // its include elements, and each hit resolves them again.
        storeResponseToCache(request, response);
    }
    return response;
}

} // namespace

// Works from the callbacks alone, without an EsiRequest. A 0 means a cache lookup could not hit:
// there is no cache, the method is neither GET nor HEAD, or the path has no rules. A 1 only means
// that it might.
int esiResponsePageMayBeCached(void *cbArg)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    const char *url = cb != nullptr ? cb->getRequestUrl(cbArg) : nullptr;
    if (url == nullptr) {
        return 1; // the full path refuses it
    }
    if (responseCache.load(std::memory_order_acquire) == nullptr) {
        return 0;
    }
    const char *method = cb->getRequestMethod(cbArg);
    if (!equalsIgnoreCase(method, "GET") && !equalsIgnoreCase(method, "HEAD")) {
        return 0;
    }
    const char *path = nullptr;
    const size_t length = esiUrlPathOf(url, &path);
    return esiRulesMayHaveRules(path, length);
}

// Fetches a page before any EsiRequest is needed. Returns -1 on failure, 1 for an answer that
// needs no ESI work, and 0 for one to be taken up with esiResponseGetFetched, which builds on the
// answer already read. rc must not be null and is written only when the fetch itself fails.
int esiResponseFetchPage(void *cbArg, int *rc)
{
    ESI_DEBUG("ESI: esiResponseFetchPage");
    const EsiCallBacks *cb = esiGetCallBacks();
    if (cb == nullptr || preparePageFetch(cb, cbArg, esiRequestHasETags(cb, cbArg) != 0) != 0) {
        return -1;
    }
    if (const int result = fetch(cb, cbArg, 0, 0); result != 0) {
        *rc = result;
        return -1;
    }
    // An invalid Last-Modified is answered with 500 by the full path.
    if (cb->getResponseHeader(cbArg, "Surrogate-Control") != nullptr ||
        esiParseDate(cb->getResponseHeader(cbArg, "Last-Modified")) == -1) {
        return 0;
    }
    ESI_DEBUG("ESI: esiResponseFetchPage: no Surrogate-Control header found");
    return 1;
}

// Second half of the split path, to be called after esiResponseFetchPage has read the answer. It
// differs from esiResponseGet at depth 0 in skipping the cache lookup and the fetch; includes are
// resolved in the same way.
EsiResponse *esiResponseGetFetched(EsiRequest *request, int *rc)
{
    if (rc != nullptr) {
        *rc = -1;
    }
    if (request == nullptr || esiGetCallBacks() == nullptr) {
        return nullptr;
    }
    esiRequestSetShouldCopyHeaders(request, 0);
    PageWalk walk;
    // The page is the first ancestor, so an include of the page itself is caught at the first
    // level.
    walk.ancestors.push_back(esiRequestGetUrl(request));
    return getResponse(request, 0, false, rc, &walk, true);
}

// ---- Public ----

void esiResponseSetPluginCalls(const EsiPluginCalls *calls)
{
    // Keeps the pointer, not a copy, so the table must live as long as responses are processed.
    pluginCalls.store(calls, std::memory_order_release);
}

// Takes over control and body in every case: on failure both are freed here, so the caller must
// not free them again. On success the caller holds the one reference, and the element list is
// still empty.
EsiResponse *esiResponseNewForBody(EsiControl *control, char *body, int64_t length)
{
    auto *response = static_cast<EsiResponse *>(esiMalloc(sizeof(EsiResponse)));
    // A null list stands for either failed allocation, so one test covers both.
    EsiList *elements = response != nullptr ? esiListCreate(nullptr, eleDestroy) : nullptr;
    if (elements == nullptr) {
        esiFree(response);
        esiControlDestroy(control);
        esiFree(body);
        return nullptr;
    }
    response->refs = 1;
    response->control = control;
    response->body = body;
    response->bodyLength = length;
    response->elements = elements;
    return response;
}

const EsiPluginCalls *esiResponsePluginCalls()
{
    return pluginCalls.load(std::memory_order_acquire);
}

int esiResponseOldByPass()
{
    return oldByPass.load(std::memory_order_relaxed);
}

EsiCache *esiResponseCache()
{
    return responseCache.load(std::memory_order_acquire);
}

void esiResponseSetMaxIncludes(int32_t value)
{
    // A value of 0 or -5 gives the default, so includes cannot be switched off this way.
    maxIncludes.store(value >= 1 ? value : ESI_DEFAULT_MAX_INCLUDES, std::memory_order_relaxed);
}

// The cache's limit, but never less than ESI_BODY_CAP_MIN. A small limit, or no cache at all, thus
// still leaves room to process pages that cannot be stored.
int64_t esiResponseGetBodyCap()
{
    EsiCache *cache = responseCache.load(std::memory_order_acquire);
    const int64_t max = cache != nullptr ? esiCacheGetMaxSize(cache) : 0;
    return max > ESI_BODY_CAP_MIN ? max : ESI_BODY_CAP_MIN;
}

// May be called again to change settings: the cache and what it holds stay, and only the limit and
// the two switches change. First calls must not overlap, because testing for a cache and
// publishing one are separate steps.
int esiResponseInit(int64_t maxCacheSize, int passCookies, int byPass)
{
    ESI_DEBUG("ESI: esiResponseInit");
    esiRequestSetResponseOps(&responseOps);
    enableToPassCookies.store(passCookies, std::memory_order_relaxed);
    oldByPass.store(byPass, std::memory_order_relaxed);
    if (EsiCache *cache = responseCache.load(std::memory_order_acquire); cache != nullptr) {
        esiCacheSetMaxSize(cache, maxCacheSize);
        return 0;
    }
    EsiCache *cache =
            esiCacheCreate("responseCache", responseKey, responseCacheSize, responseDependencies,
                           responseExpireTime, responseIncr, responseDecr, responseGetObject,
                           responseSetObject, maxCacheSize);
    if (cache == nullptr) {
        ESI_ERROR("ESI: esiResponseInit: unable to create the response cache");
        return -1;
    }
    // Published last, when the cache is complete and the settings and response operations are in
    // place.
    responseCache.store(cache, std::memory_order_release);
    return 0;
}

// Each call starts its own walk, so the include limit applies per call. A recorded response
// belongs to the request, and the caller must not release it; a page returned unrecorded because
// of an invalid Last-Modified is the caller's to release. rc starts at -1 for failures that come
// before a fetch.
EsiResponse *esiResponseGet(EsiRequest *request, int depth, bool mustSucceed, int *rc)
{
    if (rc != nullptr) {
        *rc = -1;
    }
    if (request == nullptr || esiGetCallBacks() == nullptr) {
        return nullptr;
    }
    PageWalk walk;
    walk.ancestors.push_back(esiRequestGetUrl(request));
    return getResponse(request, depth, mustSucceed, rc, &walk);
}

void esiResponseRelease(EsiResponse *response)
{
    if (response == nullptr) {
        return;
    }
    // With a cache present, even a response that was never stored is released through it, so that
    // the count changes in one place only.
    if (EsiCache *cache = responseCache.load(std::memory_order_acquire); cache != nullptr) {
        esiCacheReleaseObj(cache, response);
    } else {
        responseDecr(response); // never shared without a cache
    }
}

// Null for a response that never got as far as storeResponseToCache. The string belongs to the
// response and goes with it.
const char *esiResponseGetCacheId(const EsiResponse *response)
{
    return response != nullptr ? response->cacheId : nullptr;
}

int64_t esiResponseGetSize(const EsiResponse *response)
{
    return response != nullptr ? response->size : 0;
}

int32_t esiResponseGetElementCount(const EsiResponse *response)
{
    return response != nullptr ? esiListGetCount(response->elements) : 0;
}

int esiResponseHasIncludes(const EsiResponse *response)
{
    return response != nullptr ? response->hasIncludes : 0;
}

// Falls back to 500 like hdrStatus, so a response without saved headers never looks like a good
// one.
int esiResponseGetSavedStatus(const EsiResponse *response)
{
    return response != nullptr && response->hdrInfo != nullptr ? response->hdrInfo->status : 500;
}

// The first match wins when a header was saved twice. Set-Cookie and Surrogate-Control are never
// found, as processHeaders leaves them out. The value belongs to the response.
const char *esiResponseGetSavedHeader(const EsiResponse *response, const char *name)
{
    const EsiHdrInfo *info = response != nullptr ? response->hdrInfo : nullptr;
    for (EsiListElement *e = info != nullptr ? esiListGetHead(info->headers) : nullptr;
         e != nullptr; e = esiListGetNext(e)) {
        const auto *h = static_cast<const EsiHdr *>(esiListGetObj(e));
        if (equalsIgnoreCase(h->name, name)) {
            return h->value;
        }
    }
    return nullptr;
}

// Before esiResponseInit the pointer is null and is passed on as it is, here and in the functions
// below, so the esiCache functions have to accept null.
void esiResponseCacheInvalidate()
{
    esiCacheInvalidate(responseCache.load(std::memory_order_acquire));
}

void esiResponseCacheInvalidateGroup(const char *groupName)
{
    esiCacheInvalidateGroup(responseCache.load(std::memory_order_acquire), groupName);
}

// The cache holds nothing but responses, so the callback may cast its first argument to
// EsiResponse.
void esiResponseCacheScan(int (*function)(void *response, void *argument), void *argument)
{
    esiCacheScan(responseCache.load(std::memory_order_acquire), function, argument);
}

long long esiResponseCacheGetNumHits()
{
    return esiCacheGetNumHits(responseCache.load(std::memory_order_acquire));
}

long long esiResponseCacheGetNumMisses()
{
    return esiCacheGetNumMisses(responseCache.load(std::memory_order_acquire));
}

long long esiResponseCacheGetNumExpires()
{
    return esiCacheGetNumExpires(responseCache.load(std::memory_order_acquire));
}

long long esiResponseCacheGetNumEvicts()
{
    return esiCacheGetNumEvicts(responseCache.load(std::memory_order_acquire));
}

long long esiResponseCacheGetNumInvReqs()
{
    return esiCacheGetNumInvReqs(responseCache.load(std::memory_order_acquire));
}

long long esiResponseCacheGetNumInvEles()
{
    return esiCacheGetNumInvEles(responseCache.load(std::memory_order_acquire));
}

long long esiResponseCacheGetNumInvMisses()
{
    return esiCacheGetNumInvMisses(responseCache.load(std::memory_order_acquire));
}

void esiResponseCacheResetCounters()
{
    esiCacheResetCounters(responseCache.load(std::memory_order_acquire));
}

long long esiResponseCacheGetNumElements()
{
    return esiCacheGetNumElements(responseCache.load(std::memory_order_acquire));
}

// The same figure that buildResponse subtracts from the limit to find the room left.
long long esiResponseCacheGetCurSize()
{
    return esiCacheGetCurSize(responseCache.load(std::memory_order_acquire));
}
