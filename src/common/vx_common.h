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

#include <atomic>
#include <cstdint>

struct Config;
struct Request;
struct RequestInfo;
struct Server;
struct UriGroup;
struct VhostGroup;
struct HtClient;
struct HtRequest;
struct List;
struct MPool;
struct Stream;
struct Transport;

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

// A Config varnexShouldHandleRequest matches on instead of the reference-counted current
// configuration. The caller keeps it alive while requests are matched; none clears it.
void varnexSetConfigForTest(Config *config) noexcept;

// ==== Server selection (vx_common_select.cpp) ====
// Every pending connection that selection counts for a request is given back exactly once:
// by varnexReportServerStatus for the attempt, or else by the next varnexFindServer or by
// varnexReleaseServer when the request ends. A retrying mark the request set is cleared on
// the same paths.

// Chooses the server for the next attempt and sets it in the Request: for a group with
// clone IDs first the session's server (varnexHandleSessionAffinity; 2 when it says the
// attempt fails), then the group's cluster address server when it has one (not counted),
// else round robin or random selection, then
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

// ==== Session affinity (vx_common_affinity.cpp) ====
// Parsing works on the request's own copies in its pool; the clone search and the charging
// take the group's mutex.

// The affinity step of varnexFindServer, on the Request's client (its outgoing request must
// exist): session identifiers from the "SSLJSESSION" cookies, then the affinity cookie, then
// the affinity URL parameter, each searched by clone ID. Sets or removes "$VXFO" on the
// outgoing request. VX_AFFINITY_SET when it has set the Request's server (one pending
// connection held, as selection would).
enum VxAffinityOutcome : int {
    VX_AFFINITY_SET = 0,
    VX_AFFINITY_UNDECIDED = 1, // normal selection follows
    VX_AFFINITY_FAILED = 25,   // no server for the partition (VX_PT_NO_SERVER): the attempt fails
};
[[nodiscard]] VxAffinityOutcome varnexHandleSessionAffinity(Request *request) noexcept;
// Clone IDs of session identifier `id`: the segments after each `separator`, each cut at its
// first "*", as pool copies in order; at most 32 are taken. An empty list without
// separator; none when a copy cannot be made. `id` is left unchanged.
[[nodiscard]] List *varnexParseCloneIDs(MPool *pool, const char *id, char separator) noexcept;
// Session identifiers of `url` for parameter `name` (case-sensitive, found anywhere, the
// "=" right after it): each the text from the name to the next ";" or the end, as pool
// copies in order (at most 32). None when there is none.
[[nodiscard]] List *varnexParseSessionID(MPool *pool, const char *url, const char *name) noexcept;

// ==== Connections to application servers (vx_common_conn.cpp) ====
// Queue operations hold the transport's mutex for one list operation; checks of a dequeued
// stream, connecting and handshakes run outside it on a stream no other thread can see.

// Chooses the transport of the Request's server for its scheme (plain or secure, then the
// virtual host ports of the route) and stores it in the Request and the RequestInfo. 0, or
// 4 when none fits (also without server).
[[nodiscard]] int varnexFindTransport(Request *request) noexcept;
// A connection to `transport`: the oldest queued one still young enough and still open
// (given this request's time-outs and blocking mode), else a new one with a connect bounded
// by `connectTimeout` seconds (0: the system's), a socket that is non-blocking exactly when
// `ioTimeout` > 0, TCP_NODELAY when `config` says "ASDisableNagle", and the extended
// handshake when asked. *code: 0 with a stream; 2 no connection on any address; 5 no socket.
// *isNew: 1 for a new connection, 0 for a reused one. `ttl` 0: no age limit.
[[nodiscard]] Stream *varnexGetStream(Transport *transport, RequestInfo *info, int *code,
                                      int *isNew, int64_t connectTimeout, int64_t ioTimeout,
                                      int useExtendedHandshake, int32_t ttl,
                                      const Config *config = nullptr) noexcept;
// As varnexGetStream, never taking a queued connection.
[[nodiscard]] Stream *varnexGetNewStream(Transport *transport, RequestInfo *info, int *code,
                                         int64_t connectTimeout, int64_t ioTimeout,
                                         int useExtendedHandshake,
                                         const Config *config = nullptr) noexcept;
// 1 when `socket` is readable right now (the peer closed an idle connection, or sent bytes
// nobody asked for), else 0.
int varnexSocketIsClosed(int socket) noexcept;
// Sends "HEAD /_VX/EH HTTP/1.1" and reads the answer's head. 1 when it was status 200 and
// its header block ended with an empty line, else 0.
int varnexExtendedHandshake(Stream *stream) noexcept;
// TCP_NODELAY on `socket` when `config` says "ASDisableNagle"; a failure is only a warning.
void maybeDisableNagling(const Config *config, int socket) noexcept;
// Destroys every stream in the transport's queue. The number destroyed.
int closeKeepAliveStreams(Transport *transport) noexcept;
// Destroys the client's connection, if any, so that it never goes back to a queue. 1.
int varnexCloseConnection(Request *request) noexcept;
// The port text for "$VXSP": the listening port with "AppServerPortPreference" 1
// ("webserverport"), else the server port of the extended information. None without
// RequestInfo.
const char *varnexGetPortForAppServer(RequestInfo *info, const Config *config) noexcept;

// ==== The outgoing request (vx_common_client.cpp) ====

// Builds the Request's client and outgoing request: request line, the browser's headers
// (getHeaders callback), "Host" when absent, the private headers (the browser's copies of
// the module's own removed first), and the body rules. 0; 3 out of memory (or no room left
// for a private header); 6 a body not allowed or a bad Content-Length; 9 over
// `postSizeLimit` (bytes, negative for none) or beyond what the writer supports; or the
// callback's code.
[[nodiscard]] int varnexCreateClient(Request *request, int removeSpecialHeaders,
                                     int64_t postSizeLimit) noexcept;
// The protocol library reaches the web server only through these, all given `info`: the
// browser's body (readBody), progress (setStatus, once the callback argument is set) and the
// body bytes written (into the request's metrics). varnexCreateClient and requestCreate
// install them.
void varnexSetClientHooks(HtClient *client, RequestInfo *info) noexcept;
// Adds the private headers in order. With `keepProxyHeaders` (the request came through a
// listed trusted proxy) a "$VXRA" or "$VXRH" already present is kept; otherwise the
// plug-in's own value replaces any. 0, or 3/6 when a header cannot be added.
[[nodiscard]] int varnexAddSpecialHeaders(RequestInfo *info, HtRequest *request,
                                          int keepProxyHeaders, const Config *config) noexcept;
// 0 when the browser's peer address is one of a listed trusted proxy's addresses, else 12.
// Host names are never compared.
[[nodiscard]] int checkIfRequestIsFromTrustedProxy(Request *request) noexcept;

// ==== Forwarding with failover (vx_common_forward.cpp) ====

// Forwards with failover, then relays the response (a browser that went away is 0).
[[nodiscard]] int varnexRequestHandler(Request *request) noexcept;
// The failover loop. `ioTimeoutOverride` −1: the server's time-out; any other value is the
// I/O time-out in seconds. With `useExistingStream` the first attempt keeps the Request's
// server and connection. 0 with the response head read and ready to relay.
[[nodiscard]] int varnexWriteRequestReadResponse(Request *request, int64_t ioTimeoutOverride,
                                                 int useExistingStream) noexcept;
// One attempt against the Request's current server and transport. VX_TABLE_FETCHED when the
// attempt fetched a partition table and was answered (the request's partition state says
// whether a table came).
[[nodiscard]] int varnexExecute(Request *request, int waitForContinue, int64_t connectTimeout,
                                int64_t ioTimeout, int useExtendedHandshake, int32_t ttl,
                                int useExistingStream) noexcept;
// The result code after a failed response read (`timedOut`: the read timed out). Drops the
// connection except after a 503, whose answer may still be relayed.
[[nodiscard]] int ServerActionfromReadRC(Request *request, HtClient *client, int timedOut) noexcept;

// ==== Reply to the browser (vx_common_reply.cpp) ====

// Relays the response head through the writeHeaders callback and the body in pieces of at
// most the response chunk size through writeBody; the body is never held whole. 0, or the
// failed callback's code (7 when the browser went away). A failure of the application
// server in the body is charged to it and ends the body early (result 0); whenever the body
// ends before its framing end the connection is dropped.
[[nodiscard]] int varnexReplyToBrowser(Request *request) noexcept;

// ==== Configuration lifecycle (vx_common_config.cpp) ====
// One current configuration per process. Requests take counted references and read their
// Config without locks; a newer configuration may replace the current one at any time, and
// a replaced one lives until its last reference is released. A load parses outside the lock
// that references take (one load at a time), so a slow file or resolver never holds up
// requests; the lock is held only to swap the current configuration.

// What the web-server adapter hands to the start-up.
struct VxStartInfo {
    const char *configFilename;   // the configuration file; none gives result 4
    const char *webServerVersion; // written into the log's system information
};

// Start-up, once per web-server configuration pass, while no request runs: keeps a copy of
// the path, creates the log and request-metrics mutexes anew and loads the file, changed or
// not. 0; 4 without a file name; 3 when a copy, the file's status or the parser fails, or the
// parser's status (3 or 4); 5 when a mutex cannot be created. After a failure the current
// configuration, if any (one a restart kept), stays current.
[[nodiscard]] int varnexInit(const VxStartInfo *startInfo) noexcept;
// Loads the file when it differs from the one last tried (modification time to the
// nanosecond and size) or when there is no current configuration. A file that failed is not
// tried again until it changes. 0 (also when unchanged), 3 or 4 as varnexInit; the current
// configuration stays after a failure.
[[nodiscard]] int varnexUpdateConfig() noexcept;
// The current Config with its reference count raised by one; none when there is none.
[[nodiscard]] Config *varnexGetConfig() noexcept;
// Drops one reference; a replaced Config is destroyed by its last release. None is
// accepted. 1.
int varnexReleaseConfig(Config *config) noexcept;
// 1 when the file should be reloaded now: the refresh interval of `config` is not negative,
// the request time (now without `info`) is past its next check time, and the file differs
// from the one last tried. An unchanged file, or one that cannot be examined (logged once
// until it can be again), moves the next check time on by the interval and gives 0.
int varnexCheckConfig(const RequestInfo *info, Config *config) noexcept;
// A reference for a request: the current Config, reloaded first when varnexCheckConfig says
// so (a failed reload keeps the old one). While another thread loads, the current one is
// taken without waiting. `caller` names the entry point in the log lines. None when there is
// no configuration. Release it with varnexReleaseConfig.
[[nodiscard]] Config *varnexTakeRequestConfig(const RequestInfo *info, const char *caller) noexcept;
// The default configuration file: $VXA_PLUGIN_CONFIG_FILE, else
// $VXA_HOME/config/cells/plugin-cfg.xml (VXA_HOME defaulting to /opt/Zalvo/Varnex/Plugins).
// 1 with the path in `buffer` when it fits `size` bytes and the file exists; else 0 (logged)
// with an empty buffer.
int varnexGetConfigFilename(char *buffer, int size) noexcept;
// 1 when a current configuration exists.
int varnexHasConfig() noexcept;
// Clean-up at stop or restart: the current configuration is retired (destroyed now, or by
// its last release) and forgotten with the file's signature, so that the next varnexInit
// loads anew. The log is the caller's (logCloseCurrent).
void varnexTerminate() noexcept;
// Configurations the lifecycle has loaded and destroyed since the process started.
void varnexGetConfigCountsForTest(int64_t *loaded, int64_t *destroyed) noexcept;

// ==== A request's life (vx_common_request.cpp) ====
// Begun, handled and ended in one place; the other areas report on it through the two
// helpers at the end.

// The handler run once the client is built: varnexRequestHandler unless ESI replaces it.
// Replaced under configMutex at a load, read without it by every request: hence atomic.
using VxRequestHandler = int (*)(Request *request);
extern std::atomic<VxRequestHandler> requestHandler;

// The core's whole flow for a claimed request (a result code of vx_result.h). Every path
// after the request began ends it exactly once.
[[nodiscard]] int varnexHandleRequest(RequestInfo *info) noexcept;
// First step of a claimed request: "localhost" for a missing host, then the request's
// Config reference (varnexTakeRequestConfig) stored in the Request, unless it holds one
// already. 0, also when there is no configuration (the Request's Config stays none); 6 when
// the request has no RequestInfo, URI or encoded URI.
[[nodiscard]] int varnexBeginRequest(Request *request) noexcept;
// Ends the Request, in this order: request metrics; the client's connection (queued on the
// transport it was opened to only when the response was read exactly to its framing end and
// the connection is not closing, else destroyed); the server's pending connection and
// retrying mark under the group's mutex; the request's pool; the Config reference last.
// Safe on a Request that holds none of these. 0.
int varnexEndRequest(Request *request) noexcept;
// The request's state to the web server (the setStatus callback), when one is installed and
// the RequestInfo carries the web server's side of the request.
void varnexReportState(RequestInfo *info, int state) noexcept;
// Who asked, and for what, for "[client:/url]" at the head of a failed request's log lines.
struct VxRequestIdentity {
    const char *client; // "$VXRH", else "$VXRA", of the outgoing request; else ""
    const char *url;    // its URL without the leading "/"; else ""
};
// Both texts point into `outgoing` (or are literals) and live as long as it does.
VxRequestIdentity varnexRequestIdentity(const HtRequest *outgoing) noexcept;

#endif
