// Cache-ID rules: the rules text a fragment's Surrogate-Control carries ("cacheid"), parsed
// into rules, kept per URL path in the process-wide rules cache, and the cache ID each gives
// for a request (method, scheme, URL, query parameters, cookies, headers).
//
// IDs: method "_" scheme "_" then the URL (rule "URL"), the path (rule "()") or the path, "_"
// and the element IDs joined by ":" (a generic rule, "(query params,cookies,headers)").
// Every text taken from the request is escaped ("%", "_", white space and control bytes, and
// in names and values also ":" and "=", as %XX), so no request can produce another's ID.
//
// The rules cache holds one entry per path, each charged its path and text bytes, expiring a
// day after its latest store and evicted oldest first beyond the maximum (8 MB by default):
// an evicted entry only costs a later miss.
#ifndef ESI_RULES_H
#define ESI_RULES_H

#include <cstddef>
#include <cstdint>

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
// 0 when no rules can be stored for the URL path of `length` bytes at `path`: a lookup would
// miss, and the miss is counted as one. 1 when rules may be stored for it. Takes no lock: a
// path whose rules are being stored right now may still get 0, which costs one miss.
int esiRulesMayHaveRules(const char *path, size_t length);
// Empties the rules cache (none yet: nothing).
void esiRulesCacheInvalidate();
long long esiRulesCacheGetNumMisses();
void esiRulesCacheResetCounters();
// The bound of the rules cache in bytes (0 or less: unbounded), taking effect at the next
// store; its entries and evictions so far. Nothing, or 0, before esiRulesInit.
void esiRulesCacheSetMaxSize(int64_t maxSize);
int64_t esiRulesCacheGetNumElements();
int64_t esiRulesCacheGetNumEvicts();

// For tools that explain IDs: receives one line per step of a computation.
using EsiRulesExplainFunc = void (*)(void *argument, const char *line);
// Parses `rulesText` for the request's current URL path, without the rules cache, and
// computes the ID as esiRulesAddAndGetCacheId would, telling `function` (none allowed) each
// rule tried and what each element contributed or why it failed. The ID (malloc'd, the
// caller's) or none; *matchedRule (none allowed) the number of the rule that gave it,
// counting from 1, or 0. A parse error is logged as an ESI error.
[[nodiscard]] char *esiRulesExplainCacheId(EsiRequest *request, const char *rulesText,
                                           EsiRulesExplainFunc function, void *argument,
                                           int *matchedRule);

#endif
