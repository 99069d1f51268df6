// An index of a complete Config's routes, virtual hosts and URI patterns that answers the
// route decision without walking every route, virtual host and URI.
//
// URI patterns are filed under their literal prefix (the text before the first star) in a
// byte trie, so a request's path meets only the patterns whose prefix it starts with, plus
// those that begin with a star; host names without a star are found through one hash lookup.
// Every candidate is still matched with its own compiled pattern, and the winner is chosen
// with the walk's order of preference (score, then exact-match number, then list order), so
// the answer is exactly the walk's.
//
// The index reads the Config's objects; build it once the Config is complete (routes
// resolved, exact-match URIs added) and never change the Config afterwards. Lookups run on
// any number of threads at once.
#ifndef VX_URI_INDEX_H
#define VX_URI_INDEX_H

struct Config;
struct Route;
struct UriIndex;

// The index of `config`; none for a none Config, when memory is short, or when a route
// lacks its server group (the walk reports that case as it meets it, so only the walk can
// answer it).
[[nodiscard]] UriIndex *uriIndexCreate(const Config *config) noexcept;
// None is accepted. Always 1.
int uriIndexDestroy(UriIndex *index) noexcept;

// The route decision's answer: the winning route (none when no route matches), its total
// score and exact-match number, and the affinity names of its best URI (none when its route
// has no URI group).
struct UriIndexAnswer {
    const Route *route;
    int score;
    int exact;
    const char *affinityCookie;
    const char *affinityURL;
};

// Decides for a request (`host` none counts as "localhost"; `port` the port for matching):
// 1 with *answer filled as the walk of varnexFindServerGroup would leave it. 0 when the
// caller must walk instead: no index, no URI, trace logging on (the walk writes the trace
// lines), or no scratch memory for this thread.
int uriIndexFindRoute(const UriIndex *index, const char *host, int port, const char *uri,
                      UriIndexAnswer *answer) noexcept;

#endif
