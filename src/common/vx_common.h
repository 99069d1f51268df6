// The web-server-neutral core: the entry points of the request path and the steps they share.
//
// One unit in several source files. Each area has one section below, headed
//     // ==== Area (vx_common_<area>.cpp) ====
// holding its declarations, and its code in that source file; the route decision lives in
// vx_common.cpp itself. A new area appends its own section at the end of this header and
// adds its type names to the forward declarations. Log lines of every file of the unit start
// with "vx_common: ".
#ifndef VX_COMMON_H
#define VX_COMMON_H

struct Config;
struct Request;
struct RequestInfo;
struct Server;
struct UriGroup;
struct VhostGroup;

// ==== Route decision (vx_common.cpp) ====
// Matching reads the Config without locks, allocates nothing and never writes into the
// request's host or URI strings; it writes only the caller's counters, the Request and the
// log.

// 0 when a route claims the request, 16 when none does (or there is no configuration). A
// route claims when its virtual host group and URI group match with a total score above 0,
// the rule varnexFindServerGroup applies, so every claimed request can be routed. A missing
// host name is set to "localhost". A path with a "." or ".." segment (path parameters
// removed, as in "/app/..;/admin") is never claimed.
[[nodiscard]] int varnexShouldHandleRequest(RequestInfo *info) noexcept;

// Chooses the winning route on the Request's Config and RequestInfo: the highest total score
// (virtual host + URI), then the greater exact-match number, then the route added last. 0
// after storing its server group, virtual host group and affinity names ("JSESSIONID" and
// "jsessionid" when its URI group gave none) in the Request; 16 when no route matches (also
// for a path with a "." or ".." segment, in the decoded or the encoded URI); 6 when the
// winning route has no server group, or the Request lacks its Config or RequestInfo.
[[nodiscard]] int varnexFindServerGroup(Request *request) noexcept;

// 1 when the group matches `host` (letters without regard to case; none counts as
// "localhost") on `port`, adding the best virtual host's score and exact-match number to the
// counters; a none group matches every host and adds nothing. 0 otherwise.
int varnexVhostMatch(const VhostGroup *group, const char *host, int port, int *score,
                     int *exact) noexcept;

// 1 when the group matches `uri` (letters with regard to case; path parameters after the
// first ";" take no part), adding the best URI's score and exact-match number to the
// counters and reporting its affinity names (either out pointer may be none); a none group
// matches every URI and adds and reports nothing. 0 otherwise, also for a none URI.
int varnexUriMatch(const UriGroup *group, const char *uri, int *score, int *exact,
                   const char **affinityCookie, const char **affinityURL) noexcept;

// The port virtual hosts are matched on: the listening port when the Config says
// "VHostMatchingCompat", else the port of the Host information; 0 (logged) without a
// RequestInfo.
int varnexPortNumberForMatching(const RequestInfo *info, const Config *config) noexcept;

// The Config varnexShouldHandleRequest matches on until the reference-counted current
// configuration exists. The caller keeps it alive while requests are matched; none clears it.
void varnexSetConfigForTest(Config *config) noexcept;

// ==== Server selection (vx_common_select.cpp) ====
// Every pending connection that selection counts for a request is given back exactly once:
// by varnexReportServerStatus for the attempt, or else by the next varnexFindServer or by
// varnexReleaseServer when the request ends. A retrying mark the request set is cleared on
// the same paths.

// Chooses the server for the next attempt and sets it in the Request: the group's cluster
// address server when it has one (not counted), else round robin or random selection, then
// the backup servers. 0 when a server is set; 8 when none was found and the last one
// examined had reached its maximum connections; 4 when none was found otherwise (also
// without a server group).
[[nodiscard]] int varnexFindServer(Request *request) noexcept;

// The bookkeeping after an attempt on the Request's current server, under its group's mutex
// (serverSetFailoverStatus): counted when the request holds that server's pending connection,
// which is given back. 1; 0 without a current server or group.
int varnexReportServerStatus(Request *request, int result) noexcept;

// Charges the Request's current server for an attempt that reuses its existing connection
// (weight and a pending connection, as a selection would), settling any earlier hold first.
// 1; 0 without a current server or group.
int varnexUseCurrentServer(Request *request) noexcept;

// Gives back a pending connection the Request still holds without a report, and clears a
// retrying mark it set on that server. Called when the request ends or moves on; a request
// holding nothing is left as it is.
void varnexReleaseServer(Request *request) noexcept;

#endif
