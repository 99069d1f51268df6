// One page or fragment obtained by the ESI processor, and the processing that turns a browser
// request into an assembled page: cache lookup, fetching through the plug-in, header and body
// processing, storing, writing the page, and the pass-through of pages that need no ESI.
// Responses are shared by reference count between requests and the response cache; once
// cached they are read-only.
#ifndef ESI_RESPONSE_H
#define ESI_RESPONSE_H

#include <cstdint>

struct EsiRequest;
struct EsiResponse;

// The few calls into the plug-in that are not in the callback table, installed by the
// plug-in side before the first request. `request` is the plug-in request.
struct EsiPluginCalls {
    // 1 when the request's client holds a connection stream.
    int (*hasStream)(void *request);
    // 1 when that stream may carry the next request: the last response on it was read exactly
    // to its end, no error is set and it is not closing.
    int (*streamReusable)(void *request);
    // The plug-in's own relay: the response's headers, then its body streamed to the browser.
    // 0, or a result code.
    int (*replyToBrowser)(void *request);
    // The page's fetch failed with `rc` (not 0): the plug-in reports it as its own forwarding
    // does. Optional.
    void (*pageFetchFailed)(void *request, int rc);
    // `hold` 1: the body writes that follow are pieces of one page, all in memory, which the
    // plug-in may keep in the web server's buffer; 0: sends what it kept, and writes flush
    // again. 0, or the code of the failed flush (7: the browser left). Optional.
    int (*holdBody)(void *request, int hold);
};
// `calls` must stay valid for the life of the process; none removes them.
void esiResponseSetPluginCalls(const EsiPluginCalls *calls);

// The most includes fetched or taken from the cache for one page ("esiMaxIncludes"); below 1
// gives the default, 1000.
void esiResponseSetMaxIncludes(int32_t maxIncludes);
inline constexpr int32_t ESI_DEFAULT_MAX_INCLUDES = 1000;
// The largest body the processor reads into memory: the larger of 16 MiB and the response
// cache's maximum.
inline constexpr int64_t ESI_BODY_CAP_MIN = 16 * 1024 * 1024;
int64_t esiResponseGetBodyCap();

// Creates the response cache on the first call with `maxCacheSize` bytes as its maximum;
// later calls (a reload) only set the new maximum. Both flags are stored on every call.
// 0, or −1 when the cache cannot be created.
int esiResponseInit(int64_t maxCacheSize, int enableToPassCookies, int oldByPass);
// The response for the request's current URL with all its includes resolved, or none; *rc
// receives the result code of a failed plug-in call (−1 when none reported one).
[[nodiscard]] EsiResponse *esiResponseGet(EsiRequest *request, int depth, bool mustSucceed,
                                          int *rc);
// Pages fetched before the processor's bookkeeping (esiHandleRequest): most carry no
// Surrogate-Control and are relayed as they came.
// 1 when a cached response may answer the page of the plug-in request `cbArg` (a GET or HEAD
// whose path may have rules), so that the cache must be asked before the page is fetched;
// also when the request has no URL, which the full path refuses.
int esiResponsePageMayBeCached(void *cbArg);
// Sets the page's Surrogate-Capability and fetches it as esiResponseGet would: 1 when its
// answer needs no ESI (relay it with esiResponsePassThru), 0 when it does (continue with
// esiResponseGetFetched), −1 when the fetch failed (*rc: the plug-in's code, if it gave one).
int esiResponseFetchPage(void *cbArg, int *rc);
// esiResponseGet for a page esiResponseFetchPage has fetched.
[[nodiscard]] EsiResponse *esiResponseGetFetched(EsiRequest *request, int *rc);
// Relays the answer of `cbArg` as it came: 0, or the code of the failed write.
int esiResponsePassThru(void *cbArg);
// Writes the page to the browser: 0, or the code of the failed write (7: the browser left).
int esiResponseWrite(EsiRequest *request);
// Drops one reference under the response cache's lock; destroyed at 0. None is accepted.
void esiResponseRelease(EsiResponse *response);
const char *esiResponseGetCacheId(const EsiResponse *response);

// For tests and the monitor: what a response holds. The data elements' bytes in document
// order with includes left out; the number of elements; 1 when it has include elements.
int64_t esiResponseGetSize(const EsiResponse *response);
int32_t esiResponseGetElementCount(const EsiResponse *response);
int esiResponseHasIncludes(const EsiResponse *response);
// The saved status (500 without header info) and the value of a saved header, or none.
int esiResponseGetSavedStatus(const EsiResponse *response);
const char *esiResponseGetSavedHeader(const EsiResponse *response, const char *name);

// The response cache's operations, for the invalidation monitor.
void esiResponseCacheInvalidate();
void esiResponseCacheInvalidateGroup(const char *groupName);
// `function` is called under the cache's lock: it must not block or call back into the cache.
void esiResponseCacheScan(int (*function)(void *response, void *argument), void *argument);
long long esiResponseCacheGetNumHits();
long long esiResponseCacheGetNumMisses();
long long esiResponseCacheGetNumExpires();
long long esiResponseCacheGetNumEvicts();
long long esiResponseCacheGetNumInvReqs();
long long esiResponseCacheGetNumInvEles();
long long esiResponseCacheGetNumInvMisses();
void esiResponseCacheResetCounters();
// The number of responses the cache holds and their charged size.
long long esiResponseCacheGetNumElements();
long long esiResponseCacheGetCurSize();

#endif
