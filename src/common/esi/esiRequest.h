// The ESI processor's view of one browser request while its page and includes are fetched and
// assembled: the conditional-request facts, the stack of URLs being fetched, the responses
// gathered for the page, and the plug-in request objects the callbacks act on. Belongs to
// the thread serving the browser request; nothing here is shared.
#ifndef ESI_REQUEST_H
#define ESI_REQUEST_H

#include <cstdint>

struct EsiListElement;
struct EsiCallBacks;
struct EsiRequest;
struct EsiResponse;
struct EsiUrl;

// What recording a response needs to know of it, and how a recorded reference is dropped.
// The response unit installs its table once, before the first request; the functions must
// not call back into the request.
struct EsiResponseOps {
    // 1 when a Surrogate-Control header came with the response.
    int (*hasControl)(const EsiResponse *response);
    // 1 when its control allows caching.
    int (*shouldCache)(const EsiResponse *response);
    // 1 when its control asks for ESI parsing.
    int (*shouldParse)(const EsiResponse *response);
    // Its Last-Modified time: 0 when absent, −1 when invalid, else seconds since the epoch.
    int64_t (*getLastModified)(const EsiResponse *response);
    // Drops one reference.
    void (*release)(EsiResponse *response);
};
// `ops` must stay valid for the life of the process.
void esiRequestSetResponseOps(const EsiResponseOps *ops);

// A request for the plug-in request `cbArg` (the browser's), with the URL of the browser's
// request (its Host header as the host) on the URL stack. None when the URL is missing or
// memory is short; nothing is left allocated.
[[nodiscard]] EsiRequest *esiRequestCreate(void *cbArg);
// 1 when the plug-in request `cbArg` carries If-Match or If-None-Match: its page then goes
// without our Surrogate-Capability.
int esiRequestHasETags(const EsiCallBacks *callbacks, void *cbArg);
// Pops every URL, destroys the browser's URL, releases every recorded response once and the
// cache ID, and ends the connection of the include copy (requestStreamEnd) when there is one.
// None is accepted.
void esiRequestDestroy(EsiRequest *request);

// The current URL (head of the stack) and its texts.
EsiUrl *esiRequestGetUrl(const EsiRequest *request);
const char *esiRequestGetFullUrl(const EsiRequest *request);
const char *esiRequestGetUrlPath(const EsiRequest *request);
const char *esiRequestGetQueryString(const EsiRequest *request);
const char *esiRequestGetQueryValue(const EsiRequest *request, const char *name);
int32_t esiRequestGetUrlCount(const EsiRequest *request);

// Pushes the URL of an include. When the current URL has a non-empty query string, a new URL
// is pushed instead: the include's path with the current query string and the include's own
// joined by "&" (the page /page?x=1 gives the include /inc?z=3 the URL /inc?x=1&z=3), owned
// by the stack; otherwise `url` itself, which stays its creator's. The URL pushed, or none.
EsiUrl *esiRequestPushUrl(EsiRequest *request, EsiUrl *url);
// Removes the head, destroying it exactly when the stack owns it (as recorded at the push).
void esiRequestPopUrl(EsiRequest *request);
// Pops until the stack is empty.
void esiRequestUrlStackDestroy(EsiRequest *request);

// Records a response obtained for the page (the first one) or an include, taking over the
// caller's reference; none records an empty entry (an include that yielded nothing).
// The first response sets bypassEsi (no control: bypass; cacheable: no bypass; else bypass
// unless the control asks for parsing) and, when cacheable with a valid If-Modified-Since,
// shouldSend304. Every response may clear shouldSend304: no Last-Modified, or one later than
// If-Modified-Since. 0; −1 for an invalid Last-Modified while shouldSend304 holds, or when the
// list cannot grow: the response is then not recorded, nothing changes, and the caller keeps
// its reference (and releases it).
int esiRequestAddResponse(EsiRequest *request, EsiResponse *response);
int32_t esiRequestGetResponseCount(const EsiRequest *request);
// Takes out every entry recorded after the first `count`, releasing their responses: what a
// failed include attempt had recorded (its own includes too).
void esiRequestTruncateResponses(EsiRequest *request, int32_t count);
// The response at the first (next) position, none for an empty entry; *position becomes none
// at the end.
EsiResponse *esiRequestGetFirstResponse(const EsiRequest *request, EsiListElement **position);
EsiResponse *esiRequestGetNextResponse(const EsiRequest *request, EsiListElement **position);
EsiResponse *esiRequestGetLastResponse(const EsiRequest *request);

// The callbacks' answers for the request object the callbacks act on now (cbArg).
const char *esiRequestGetHeader(const EsiRequest *request, const char *name);
const char *esiRequestGetCookie(const EsiRequest *request, const char *name);
const char *esiRequestGetMethod(const EsiRequest *request);
const char *esiRequestGetScheme(const EsiRequest *request);

// If-Modified-Since of the browser: 0 absent, −1 invalid, else seconds since the epoch.
int64_t esiRequestGetIfModSince(const EsiRequest *request);
int esiRequestETagsPresent(const EsiRequest *request);
int esiRequestShouldSend304(const EsiRequest *request);
int esiRequestShouldCopyHeaders(const EsiRequest *request);
void esiRequestSetShouldCopyHeaders(EsiRequest *request, int flag);
int esiRequestByPassESI(const EsiRequest *request);
void esiRequestSetByPassESI(EsiRequest *request, int flag);

// Keeps `id` (malloc'd, owned from now on), releasing the previous one.
void esiRequestPutCacheId(EsiRequest *request, char *id);
// The cache ID, handed to the caller; none is left in the request.
[[nodiscard]] char *esiRequestTakeCacheId(EsiRequest *request);

void *esiRequestGetCbArg(const EsiRequest *request);
void esiRequestSetCbArg(EsiRequest *request, void *cbArg);
void *esiRequestGetOrigCbArg(const EsiRequest *request);
void esiRequestSetOrigCbArg(EsiRequest *request, void *cbArg);
void *esiRequestGetNestCbArg(const EsiRequest *request);
void esiRequestSetNestCbArg(EsiRequest *request, void *cbArg);

#endif
