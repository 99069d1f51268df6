// ESI requests: the URL stack, the responses gathered for a page and the conditional facts.
#include "esiRequest.h"

#include <atomic>
#include <cassert>
#include <type_traits>

#include "esiCallBacks.h"
#include "esiDate.h"
#include "esiList.h"
#include "esiUrl.h"
#include "esiUtil.h"

namespace
{

// One URL on the stack, with whether the stack made it (and so destroys it at the pop).
struct UrlStackEntry {
    // An entry with owned false holds a URL that belongs to someone else, which must outlive the
    // entry because the pop still reads its text for the trace.
    EsiUrl *url;
    bool owned;
};

// Null until the response unit installs its table. Recording a response is refused while it is
// null, and the release paths then skip the release.
std::atomic<const EsiResponseOps *> responseOps{nullptr};

// Drops the reference of every recorded response. The list itself has no destroy function,
// so that a failed append never releases the reference its caller still holds.
void releaseResponses(EsiList *responses)
{
    // The acquire pairs with the release store in esiRequestSetResponseOps, so a thread that sees
    // the pointer also sees the filled table behind it.
    const EsiResponseOps *ops = responseOps.load(std::memory_order_acquire);
    for (EsiListElement *e = esiListGetHead(responses); e != nullptr; e = esiListGetNext(e)) {
        if (auto *response = static_cast<EsiResponse *>(esiListGetObj(e));
            response != nullptr && ops != nullptr && ops->release != nullptr) {
            ops->release(response);
        }
    }
}

} // namespace

// The date and the ETag flag are read once at creation, while bypassEsi and shouldSend304 change
// as responses are recorded. Of the three callback arguments, only nestCbArg is ended by
// esiRequestDestroy.
struct EsiRequest {
    uint8_t bypassEsi;
    int64_t ifModifiedSince; // 0 absent, −1 invalid
    uint8_t shouldCopyHeaders;
    uint8_t shouldSend304;
    EsiUrl *origUrl;    // owned
    EsiList *urlStack;  // of UrlStackEntry, most recent first
    EsiList *responses; // of EsiResponse, one reference each; none objects are empty entries
    char *cacheId;      // owned
    void *cbArg;        // the plug-in request the callbacks act on now
    void *origCbArg;    // the browser's while cbArg is a copy
    void *nestCbArg;    // the copy for includes
    uint8_t etagsPresent;
    const EsiCallBacks *callbacks; // of the settings the request began with
};
// The struct lives in raw memory from esiMalloc and goes back through esiFree with no constructor
// or destructor run, so a member that needs either, such as std::string, must not be added.
static_assert(std::is_trivial_v<EsiRequest>);

void esiRequestSetResponseOps(const EsiResponseOps *ops)
{
    responseOps.store(ops, std::memory_order_release);
}

EsiRequest *esiRequestCreate(void *cbArg)
{
    ESI_DEBUG("ESI: esiRequestCreate");
    // Read once and kept in the request, so every later callback of this request goes through the
    // same table.
    const EsiCallBacks *cb = esiGetCallBacks();
    if (cb == nullptr) {
        return nullptr;
    }
    EsiUrl *origUrl = esiUrlCreate(cb->getRequestUrl(cbArg), cb->getRequestQuery(cbArg),
                                   cb->getRequestHeader(cbArg, "Host"));
    if (origUrl == nullptr) {
        return nullptr;
    }
    auto *request = static_cast<EsiRequest *>(esiMalloc(sizeof(EsiRequest)));
    if (request == nullptr) {
        // The request does not hold the URL yet, so it is destroyed here by hand. Once the fields
        // are set, esiRequestDestroy does this.
        esiUrlDestroy(origUrl);
        return nullptr;
    }
    request->callbacks = cb;
    request->origUrl = origUrl;
    // ESI stays bypassed until the page's response decides otherwise in esiRequestAddResponse.
    request->bypassEsi = 1;
    request->ifModifiedSince = esiParseDate(cb->getRequestHeader(cbArg, "If-Modified-Since"));
    request->etagsPresent = static_cast<uint8_t>(esiRequestHasETags(cb, cbArg));
    request->shouldCopyHeaders = 1;
    request->cbArg = cbArg;
    // Neither list gets a destroy function, so destroying a list does not free what its entries
    // point to. The stack must be emptied by pops and the responses released before the lists go.
    request->urlStack = esiListCreate(nullptr, nullptr);
    request->responses = esiListCreate(nullptr, nullptr);
    // The stack is still empty here, so there is no query string to inherit and origUrl is pushed
    // as itself with owned false. The pop therefore leaves it alone and esiRequestDestroy destroys
    // it exactly once.
    if (request->urlStack == nullptr || request->responses == nullptr ||
        esiRequestPushUrl(request, origUrl) == nullptr) {
        esiRequestDestroy(request);
        return nullptr;
    }
    ESI_DEBUG("ESI: esiRequestCreate: success");
    return request;
}

int esiRequestHasETags(const EsiCallBacks *callbacks, void *cbArg)
{
    // Presence alone counts: a header with an empty value also answers 1.
    return callbacks->getRequestHeader(cbArg, "If-Match") != nullptr ||
                           callbacks->getRequestHeader(cbArg, "If-None-Match") != nullptr
                   ? 1
                   : 0;
}

void esiRequestDestroy(EsiRequest *request)
{
    if (request == nullptr) {
        return;
    }
    // The stack goes before origUrl because its bottom entry points to origUrl, and the pop reads
    // that URL's text.
    esiRequestUrlStackDestroy(request);
    esiUrlDestroy(request->origUrl);
    esiListDestroy(request->urlStack);
    releaseResponses(request->responses);
    esiListDestroy(request->responses);
    esiFree(request->cacheId);
    if (request->nestCbArg != nullptr) {
        // Needs request->callbacks, so it must come before the request itself is freed.
        request->callbacks->requestStreamEnd(request->nestCbArg);
    }
    esiFree(request);
}

EsiUrl *esiRequestGetUrl(const EsiRequest *request)
{
    // Counts on the list functions answering none for an empty list, as esiRequestCreate makes its
    // first push with nothing on the stack.
    const auto *entry = request != nullptr ? static_cast<const UrlStackEntry *>(esiListGetObj(
                                                     esiListGetHead(request->urlStack)))
                                           : nullptr;
    return entry != nullptr ? entry->url : nullptr;
}

const char *esiRequestGetFullUrl(const EsiRequest *request)
{
    // Like the three getters below, this follows the head of the stack, so the answer changes with
    // each push and pop.
    return esiUrlGetFull(esiRequestGetUrl(request));
}

const char *esiRequestGetUrlPath(const EsiRequest *request)
{
    return esiUrlGetPath(esiRequestGetUrl(request));
}

const char *esiRequestGetQueryString(const EsiRequest *request)
{
    return esiUrlGetQueryString(esiRequestGetUrl(request));
}

const char *esiRequestGetQueryValue(const EsiRequest *request, const char *name)
{
    return esiUrlGetQueryValue(esiRequestGetUrl(request), name);
}

int32_t esiRequestGetUrlCount(const EsiRequest *request)
{
    const int32_t count = request != nullptr ? esiListGetCount(request->urlStack) : 0;
    assert(count >= 0);
    return count;
}

EsiUrl *esiRequestPushUrl(EsiRequest *request, EsiUrl *url)
{
    if (request == nullptr || url == nullptr) {
        return nullptr;
    }
    EsiUrl *pushed = url;
    bool owned = false;
    // An include inherits the page's query string: an empty one has nothing to give.
    const char *inherited = esiUrlGetQueryString(esiRequestGetUrl(request));
    if (inherited != nullptr && *inherited != '\0') {
        // The query comes from the head, not from the browser's URL, so nested includes
        // accumulate: with /inc?x=1&z=3 on top, pushing /leaf?y=2 gives /leaf?x=1&z=3&y=2. The
        // host stays the include's own.
        char *query = esiStrJoin(inherited, '&', esiUrlGetQueryString(url));
        pushed = query != nullptr ? esiUrlCreate(esiUrlGetPath(url), query, esiUrlGetHost(url))
                                  : nullptr;
        esiFree(query);
        if (pushed == nullptr) {
            return nullptr;
        }
        owned = true;
    }
    auto *entry = static_cast<UrlStackEntry *>(esiMalloc(sizeof(UrlStackEntry)));
    if (entry == nullptr || esiListAddHead(request->urlStack, entry) == nullptr) {
        esiFree(entry);
        // Only a URL made here is destroyed on failure; the one passed in remains the caller's.
        if (owned) {
            esiUrlDestroy(pushed);
        }
        return nullptr;
    }
    entry->url = pushed;
    entry->owned = owned;
    ESI_DETAIL("ESI: esiRequestPushUrl: '%.256s'", esiStrVal(esiUrlGetFull(pushed)));
    return pushed;
}

void esiRequestPopUrl(EsiRequest *request)
{
    // Debug builds stop on a pop without a matching push; with asserts compiled out it does
    // nothing.
    assert(request == nullptr || esiListGetCount(request->urlStack) > 0);
    if (request == nullptr || esiListGetCount(request->urlStack) == 0) {
        return;
    }
    auto *entry = static_cast<UrlStackEntry *>(esiListRemoveHead(request->urlStack));
    // Traced before the destroy below, which may take the text with it.
    ESI_DETAIL("ESI: esiRequestPopUrl: '%.256s'", esiStrVal(esiUrlGetFull(entry->url)));
    if (entry->owned) {
        esiUrlDestroy(entry->url);
    }
    esiFree(entry);
}

void esiRequestUrlStackDestroy(EsiRequest *request)
{
    ESI_DEBUG("ESI: esiRequestUrlStackDestroy");
    while (request != nullptr && esiListGetCount(request->urlStack) > 0) {
        esiRequestPopUrl(request);
    }
}

int esiRequestAddResponse(EsiRequest *request, EsiResponse *response)
{
    if (request == nullptr) {
        return -1;
    }
    if (response == nullptr) {
        // An empty entry needs no response table and changes no flag, but it counts as a position:
        // recorded first, it would keep the next response from being treated as the page's.
        return esiListAddTail(request->responses, nullptr) != nullptr ? 0 : -1;
    }
    const EsiResponseOps *ops = responseOps.load(std::memory_order_acquire);
    if (ops == nullptr) {
        ESI_ERROR("ESI: esiRequestAddResponse: no response functions installed");
        return -1;
    }
    // Worked out aside and applied only once the response is recorded.
    bool bypass = request->bypassEsi != 0;
    bool send304 = request->shouldSend304 != 0;
    const int64_t ims = request->ifModifiedSince;
    const bool hasControl = ops->hasControl(response) != 0;
    const bool cacheable = hasControl && ops->shouldCache(response) != 0;
    // An invalid date only warns. The test for ims > 0 below rules out a 304 for it, and the
    // response is still recorded.
    if (cacheable && ims == -1) {
        ESI_WARN("ESI: esiRequestAddResponse: invalid If-Modified-Since header value: 0x%llx",
                 static_cast<unsigned long long>(ims));
    }
    // Only the page decides whether ESI runs and whether a 304 may answer; an include can
    // only take the 304 away.
    if (esiListGetCount(request->responses) == 0) {
        if (!hasControl) {
            bypass = true;
        } else if (cacheable) {
            bypass = false;
            send304 = ims > 0;
        } else {
            // Not cacheable but with a control: shouldParse 1 gives bypass false, 0 gives bypass
            // true. send304 keeps the value the request already had.
            bypass = ops->shouldParse(response) == 0;
        }
    }
    // Checked only while a 304 is still possible. Once one response has cleared the flag, later
    // ones are recorded without their Last-Modified being read, so an invalid date no longer fails
    // them.
    if (send304) {
        const int64_t lastModified = ops->getLastModified(response);
        if (lastModified == -1) {
            ESI_ERROR("ESI: esiRequestAddResponse: invalid Last-Modified header value: 0x%llx",
                      static_cast<unsigned long long>(lastModified));
            // Leaves before the append, so the request is unchanged and the caller still holds its
            // reference.
            return -1;
        }
        if (lastModified == 0) {
            ESI_DEBUG("ESI: getResponseFromCache: unknown response date");
            // Equal times keep the 304. With ims 1000, a Last-Modified of 900 or 1000 leaves it
            // standing and 1001 clears it.
            send304 = false;
        } else if (lastModified > ims) {
            ESI_DEBUG("ESI: getResponseFromCache: 0x%llx > 0x%llx",
                      static_cast<unsigned long long>(lastModified),
                      static_cast<unsigned long long>(ims));
            send304 = false;
        }
    }
    if (esiListAddTail(request->responses, response) == nullptr) {
        return -1;
    }
    // Written only after the append succeeded, so a failed call never leaves flags from a response
    // that is not in the list.
    request->bypassEsi = bypass ? 1 : 0;
    request->shouldSend304 = send304 ? 1 : 0;
    return 0;
}

int32_t esiRequestGetResponseCount(const EsiRequest *request)
{
    return request != nullptr ? esiListGetCount(request->responses) : 0;
}

void esiRequestTruncateResponses(EsiRequest *request, int32_t count)
{
    if (request == nullptr) {
        return;
    }
    const EsiResponseOps *ops = responseOps.load(std::memory_order_acquire);
    // A negative count is taken as 0 and empties the list. With 5 entries and count 2, the fifth,
    // fourth and third go, in that order. The flags those responses set or cleared are not
    // restored.
    while (esiListGetCount(request->responses) > (count > 0 ? count : 0)) {
        auto *response = static_cast<EsiResponse *>(esiListRemoveTail(request->responses));
        if (response != nullptr && ops != nullptr && ops->release != nullptr) {
            ops->release(response);
        }
    }
}

// A walk must end when *position is none, not when the returned response is, because an empty
// entry in the middle also answers none.
EsiResponse *esiRequestGetFirstResponse(const EsiRequest *request, EsiListElement **position)
{
    EsiListElement *first = request != nullptr ? esiListGetHead(request->responses) : nullptr;
    if (position != nullptr) {
        *position = first;
    }
    return static_cast<EsiResponse *>(esiListGetObj(first));
}

EsiResponse *esiRequestGetNextResponse(const EsiRequest *request, EsiListElement **position)
{
    // Unlike the first call, this one needs a position, since it is the only record of where the
    // walk stands.
    if (request == nullptr || position == nullptr) {
        return nullptr;
    }
    *position = esiListGetNext(*position);
    return static_cast<EsiResponse *>(esiListGetObj(*position));
}

EsiResponse *esiRequestGetLastResponse(const EsiRequest *request)
{
    // None can mean an empty list or an empty entry at the tail.
    return request != nullptr
                   ? static_cast<EsiResponse *>(esiListGetObj(esiListGetTail(request->responses)))
                   : nullptr;
}

const char *esiRequestGetHeader(const EsiRequest *request, const char *name)
{
    // Asks about cbArg as it is now, so after esiRequestSetCbArg the answers come from the new
    // object. The date and ETag getters below keep the values read at creation.
    return request != nullptr ? request->callbacks->getRequestHeader(request->cbArg, name)
                              : nullptr;
}

const char *esiRequestGetCookie(const EsiRequest *request, const char *name)
{
    return request != nullptr ? request->callbacks->getRequestCookie(request->cbArg, name)
                              : nullptr;
}

const char *esiRequestGetMethod(const EsiRequest *request)
{
    return request != nullptr ? request->callbacks->getRequestMethod(request->cbArg) : nullptr;
}

const char *esiRequestGetScheme(const EsiRequest *request)
{
    return request != nullptr ? request->callbacks->getRequestScheme(request->cbArg) : nullptr;
}

int64_t esiRequestGetIfModSince(const EsiRequest *request)
{
    return request != nullptr ? request->ifModifiedSince : 0;
}

int esiRequestETagsPresent(const EsiRequest *request)
{
    return request != nullptr ? request->etagsPresent : 0;
}

int esiRequestShouldSend304(const EsiRequest *request)
{
    return request != nullptr ? request->shouldSend304 : 0;
}

int esiRequestShouldCopyHeaders(const EsiRequest *request)
{
    return request != nullptr ? request->shouldCopyHeaders : 0;
}

void esiRequestSetShouldCopyHeaders(EsiRequest *request, int flag)
{
    if (request != nullptr) {
        request->shouldCopyHeaders = flag != 0 ? 1 : 0;
    }
}

int esiRequestByPassESI(const EsiRequest *request)
{
    return request != nullptr ? request->bypassEsi : 0;
}

void esiRequestSetByPassESI(EsiRequest *request, int flag)
{
    if (request != nullptr) {
        // A value set here survives later includes: esiRequestAddResponse starts from it and
        // decides anew only when the response list is empty.
        request->bypassEsi = flag != 0 ? 1 : 0;
    }
}

void esiRequestPutCacheId(EsiRequest *request, char *id)
{
    if (request == nullptr) {
        // Ownership passes even without a request, so the ID is freed here and the caller must not
        // use it afterwards.
        esiFree(id);
        return;
    }
    // The held ID is freed first, so id must be a different allocation. Passing none just clears
    // it.
    esiFree(request->cacheId);
    request->cacheId = id;
}

char *esiRequestTakeCacheId(EsiRequest *request)
{
    if (request == nullptr) {
        return nullptr;
    }
    char *id = request->cacheId;
    // Cleared so that esiRequestDestroy does not free the ID the caller now owns.
    request->cacheId = nullptr;
    return id;
}

void *esiRequestGetCbArg(const EsiRequest *request)
{
    return request != nullptr ? request->cbArg : nullptr;
}

void esiRequestSetCbArg(EsiRequest *request, void *cbArg)
{
    if (request != nullptr) {
        // Just swaps the pointer: the previous object is neither ended nor remembered, so a caller
        // that needs it back keeps it, for instance in origCbArg.
        request->cbArg = cbArg;
    }
}

void *esiRequestGetOrigCbArg(const EsiRequest *request)
{
    return request != nullptr ? request->origCbArg : nullptr;
}

void esiRequestSetOrigCbArg(EsiRequest *request, void *cbArg)
{
    if (request != nullptr) {
        request->origCbArg = cbArg;
    }
}

void *esiRequestGetNestCbArg(const EsiRequest *request)
{
    return request != nullptr ? request->nestCbArg : nullptr;
}

void esiRequestSetNestCbArg(EsiRequest *request, void *cbArg)
{
    if (request != nullptr) {
        // The previous copy is not ended here. esiRequestDestroy ends whichever copy is held at
        // that time, so a caller that ends one itself must set this to none first.
        request->nestCbArg = cbArg;
    }
}
