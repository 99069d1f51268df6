// Cache-ID rules: the rules text a fragment's Surrogate-Control carries ("cacheid"), parsed
// into rules, kept per URL path in the process-wide rules cache, and the cache ID each gives
// for a request (method, scheme, URL, query parameters, cookies, headers).
#ifndef ESI_RULES_H
#define ESI_RULES_H

struct EsiRequest;
struct Rules;

// Creates the rules cache on the first call; later calls (a reload) empty it. 0, or −1 when
// it cannot be created.
int esiRulesInit();
// A new cache ID (malloc'd, the caller's) for the request's current URL, computed with the
// rules stored for its path; none when no rules are stored or none gives an ID.
[[nodiscard]] char *esiRulesGetCacheId(EsiRequest *request);
// Parses `rulesText` (not taken over) for the request's current URL path, stores the rules
// for that path (replacing what was stored) and returns the ID they give (malloc'd, the
// caller's); none for no path, unparsable rules or no ID.
[[nodiscard]] char *esiRulesAddAndGetCacheId(EsiRequest *request, const char *rulesText);
// Empties the rules cache (none yet: nothing).
void esiRulesCacheInvalidate();
long long esiRulesCacheGetNumMisses();
void esiRulesCacheResetCounters();

#endif
