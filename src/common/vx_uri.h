// A URI pattern of a URI group, with the session-affinity names of the requests it matches.
#ifndef VX_URI_H
#define VX_URI_H

struct Pattern;
struct Uri;

// New URI: no name, score 0, affinity cookie "JSESSIONID", affinity URL "jsessionid"; none
// when memory is short.
[[nodiscard]] Uri *uriCreate();
// Stores a copy of `text` and compiles it; the score and exact-match number become the
// pattern's. 1 on success; 0 for none, an empty text or when memory is short. The text "*"
// compiles to a pattern that matches everything with score 0, so it never wins a match.
int uriSetName(Uri *uri, const char *text);
// Replace the name with a copy. 1 on success; 0 for none or when memory is short (the old
// name stays).
int uriSetAffinityCookie(Uri *uri, const char *name);
int uriSetAffinityURL(Uri *uri, const char *name);
const char *uriGetName(const Uri *uri);
const char *uriGetAffinityCookie(const Uri *uri);
const char *uriGetAffinityURL(const Uri *uri);
int uriGetScore(const Uri *uri);
int uriSetScore(Uri *uri, int score);
int uriGetExactMatch(const Uri *uri);
// None until a name has been compiled.
const Pattern *uriGetPattern(const Uri *uri);
// Releases name, pattern, both affinity names and the object; none is accepted. Always 1.
int uriDestroy(Uri *uri);

#endif
