// The records of the response unit, shared by its two source files (esiResponse.cpp and
// esiResponse_body.cpp) and its tests. Not for other units.
#ifndef ESI_RESPONSE_INTERNAL_H
#define ESI_RESPONSE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "esiResponse.h"

struct EsiCache;
struct EsiCacheEle;
struct EsiControl;
struct EsiList;
struct EsiRequest;
struct EsiUrl;

enum : int32_t {
    ESI_ELEMENT_DATA = 0,
    ESI_ELEMENT_INCLUDE = 1,
};

// Set-Cookie actions.
enum : int {
    ESI_SCA_NORMAL = 0,  // passed on to the request
    ESI_SCA_INCLUDE = 1, // passed on only with "esiEnableToPassCookies"
    ESI_SCA_NOCACHE = 2, // the response stops being cacheable; then as ESI_SCA_NORMAL
};

// One piece of a response: literal data pointing into the body, or an include.
struct EsiElement {
    int32_t type;
    const char *data; // data: into the response's body
    int64_t length;   // data: bytes
    EsiUrl *src;      // include: owned
    EsiUrl *alt;      // include: owned, none when absent
    uint8_t continueOnError;
};

struct EsiHdr {
    char *name;  // owned
    char *value; // owned
};

struct EsiHdrInfo {
    int32_t status;
    char *reason;     // owned
    EsiList *headers; // of EsiHdr, in arrival order
};

struct EsiResponse {
    int32_t refs;          // under the response cache's lock once shared
    char *cacheId;         // owned; set when stored
    int64_t size;          // sum of the data elements' lengths
    int64_t lastModified;  // 0 absent, −1 invalid, else seconds since the epoch
    EsiControl *control;   // owned; none without Surrogate-Control
    EsiHdrInfo *hdrInfo;   // owned; only for responses that may be cached
    char *body;            // owned, one zero byte after bodyLength
    int64_t bodyLength;    // bytes of body before that zero byte
    uint8_t hasIncludes;   // set when an include element is added
    EsiList *elements;     // of EsiElement, in document order
    EsiCacheEle *cacheEle; // set by the cache
};

// esiResponse.cpp
[[nodiscard]] EsiResponse *esiResponseCreate(EsiRequest *request, int depth, bool mustSucceed,
                                             int *rc);
// A response holding `body` (malloc'd, `length` bytes and a zero byte after them) and
// `control`, both taken over, with an empty element list; for parsing outside a fetch (tests,
// fuzzing). None when memory is short (both are released then).
[[nodiscard]] EsiResponse *esiResponseNewForBody(EsiControl *control, char *body, int64_t length);
const EsiPluginCalls *esiResponsePluginCalls();
int esiResponseOldByPass();
EsiCache *esiResponseCache();

// esiResponse_body.cpp
// Reads the whole body of the current response object into response->body: 0, or −1 after
// a read failure or a body above esiResponseGetBodyCap().
int esiResponseReadBody(EsiRequest *request, EsiResponse *response);
// Splits response->body into elements (one data element when the control does not ask for
// parsing): 0, or −1 for bad markup.
int esiResponseProcessBody(EsiResponse *response);
// Parses the text of one tag, from "<" up to, not including, "/>": 0, or −1.
int esiResponseAddEsiTag(EsiResponse *response, const char *tag, size_t length);

#endif
