// A response's Surrogate-Control header, parsed: whether the body is parsed for ESI markup,
// whether and until when it may be cached, its cache-ID rules text and the dependency IDs
// (groups) it belongs to. A control belongs to its response and is read-only once made.
#ifndef ESI_CONTROL_H
#define ESI_CONTROL_H

#include <cstdint>

struct EsiControl;
struct EsiList;

// Parses `headerValue` (not kept). None when the header is rejected as a whole (an unclosed
// quote, a directive that needs a value without one) or memory is short; the error is logged.
// `response` only names the response in the debug line.
[[nodiscard]] EsiControl *esiControlCreate(const void *response, const char *headerValue);
// Releases the rules text, the dependency list and the control; none is accepted.
void esiControlDestroy(EsiControl *control);

// 1 or 0; 0 for none.
int esiControlShouldParse(const EsiControl *control);
int esiControlGetShouldCache(const EsiControl *control);
void esiControlSetShouldCache(EsiControl *control, int flag);
// Seconds since the epoch; 0 for none.
int64_t esiControlGetCreateTime(const EsiControl *control);
int64_t esiControlGetExpireTime(const EsiControl *control);
// The "cacheid" value, or none.
const char *esiControlGetRules(const EsiControl *control);
// Of EsiGroupRef, in header order; none for none.
EsiList *esiControlGetDependencies(const EsiControl *control);

#endif
