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

// Creates the response cache on the first call with `maxCacheSize` bytes as its maximum;
// later calls (a reload) only set the new maximum. Both flags are stored on every call.
// 0, or −1 when the cache cannot be created.
int esiResponseInit(int64_t maxCacheSize, int enableToPassCookies, int oldByPass);
// The response for the request's current URL with all its includes resolved, or none; *rc
// receives the result code of a failed plug-in call (−1 when none reported one).
[[nodiscard]] EsiResponse *esiResponseGet(EsiRequest *request, int depth, bool mustSucceed,
                                          int *rc);
// Writes the page to the browser: 0, or the code of the failed write (7: the browser left).
int esiResponseWrite(EsiRequest *request);
// Drops one reference under the response cache's lock; destroyed at 0. None is accepted.
void esiResponseRelease(EsiResponse *response);
const char *esiResponseGetCacheId(const EsiResponse *response);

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

#endif
