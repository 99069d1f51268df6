// The interface to an optional workload-management library that chooses the application
// servers for each request instead of the built-in selection.
//
// The library is a shared object named by the configuration property "WLMLibrary". It exports
// three C entry points:
//   void vplInit(WlmHttpInfo *info)          once per configuration load; only configFile and
//                                            log are set; success is info->rc == 0
//   void vplGetServerList(WlmHttpInfo *info) once per forwarded request, from many threads at
//                                            once, each with its own record; rc 0: the first
//                                            numServers records are valid, in the order to
//                                            try; rc -1: declined; any other rc: an error
//   int vplHelloWorld(void)                  called after loading at log level Debug or higher
//
// The library may call vplInit again on every reload, in the web server's parent before it
// forks and in children afterwards: it must not depend on threads started in vplInit.
// Everything the plug-in hands over is read-only for the library (texts and header records
// alike) and valid only for the call; the texts the library returns in the server records
// must stay valid until the call returns to the plug-in, which copies what it keeps. The
// library keeps no pointer into the record after returning.
//
// This header is self-contained (fixed-width integers only) so that a library can include it.
#ifndef VX_WLM_H
#define VX_WLM_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct HtHeader;
struct Request;
struct Transport;

// Most server records a library may return.
inline constexpr int WLM_MAX_SERVERS = 10;
// Protocol code of an HTTPS server record; any other value is HTTP.
inline constexpr int32_t WLM_PROTOCOL_HTTPS = 2;
// Scheme codes of the browser's request.
inline constexpr int32_t WLM_SCHEME_HTTP = 1;
inline constexpr int32_t WLM_SCHEME_HTTPS = 2;
// rc of a library that declines the request.
inline constexpr int32_t WLM_RC_DECLINE = -1;

// The log function handed to the library: level 1 is written only when the plug-in's log level
// is Trace, any other level always; every line carries the word "TRACE".
using WlmLogFunction = void (*)(int level, const char *format, ...);

// One server address, 40 bytes.
struct WlmServer {
    char *host;       // name or address text; the library's
    int32_t port;     // 1..65535
    int32_t protocol; // WLM_PROTOCOL_HTTPS, else HTTP
    char unused[24];  // not read
};

// The record exchanged with the library, 480 bytes, native byte order.
struct WlmHttpInfo {
    char *configFile;   // the configuration file's path; at initialisation only
    char *uri;          // the request's decoded URI
    char *hostname;     // the request's host name
    int32_t port;       // the port the web server received the request on
    int32_t padding1;   //
    char *remoteAddr;   // the client's address
    int32_t scheme;     // WLM_SCHEME_HTTPS for "https" in any case, else WLM_SCHEME_HTTP
    int32_t padding2;   //
    HtHeader **headers; // numHeaders pointers to records beginning with name, value texts
    int32_t numHeaders; //
    int32_t padding3;   //
    WlmServer servers[WLM_MAX_SERVERS]; // filled by the library, in the order to try
    int32_t numServers; // set 0 by the plug-in; the library's count of valid records
    int32_t rc;         // set 0 by the plug-in; the library's answer
    WlmLogFunction log; // wlmLog
};

static_assert(std::is_standard_layout_v<WlmServer> && std::is_trivial_v<WlmServer>);
static_assert(sizeof(WlmServer) == 40);
static_assert(offsetof(WlmServer, host) == 0);
static_assert(offsetof(WlmServer, port) == 8);
static_assert(offsetof(WlmServer, protocol) == 12);
static_assert(offsetof(WlmServer, unused) == 16);

static_assert(std::is_standard_layout_v<WlmHttpInfo> && std::is_trivial_v<WlmHttpInfo>);
static_assert(sizeof(WlmHttpInfo) == 480);
static_assert(offsetof(WlmHttpInfo, configFile) == 0);
static_assert(offsetof(WlmHttpInfo, uri) == 8);
static_assert(offsetof(WlmHttpInfo, hostname) == 16);
static_assert(offsetof(WlmHttpInfo, port) == 24);
static_assert(offsetof(WlmHttpInfo, remoteAddr) == 32);
static_assert(offsetof(WlmHttpInfo, scheme) == 40);
static_assert(offsetof(WlmHttpInfo, headers) == 48);
static_assert(offsetof(WlmHttpInfo, numHeaders) == 56);
static_assert(offsetof(WlmHttpInfo, servers) == 64);
static_assert(offsetof(WlmHttpInfo, numServers) == 464);
static_assert(offsetof(WlmHttpInfo, rc) == 468);
static_assert(offsetof(WlmHttpInfo, log) == 472);

// ---- The library's side: its entry points, which it exports with VX_WLM_EXPORT ----

#define VX_WLM_EXPORT __attribute__((visibility("default")))
extern "C" {
VX_WLM_EXPORT void vplInit(WlmHttpInfo *info);
VX_WLM_EXPORT void vplGetServerList(WlmHttpInfo *info);
VX_WLM_EXPORT int vplHelloWorld(void);
}

// ---- The plug-in's side (vx_wlm.cpp) ----

// Loads the library as loadWLMLibrary does, initialises the transport cache and calls vplInit with
// `configFile`. The new entry points replace the ones in use only once vplInit reported
// success; until then, and after any failure, requests keep calling the previous library.
// 0 loaded and initialised; 5 the library could not be loaded (not found, a relative path,
// an entry point missing); 4 vplInit reported rc != 0. Runs under the
// configuration load, one at a time.
[[nodiscard]] int wlmInit(const char *library, const char *configFile) noexcept;
// Opens the library (lazy binding, symbols global; never closed) and resolves the three entry
// points. An absolute path is opened as given; a bare name (no '/') is searched along the
// system's library path, with a WARNING; a relative path is refused. On success the entry
// points are bound for every request (replacing the previous ones in one step). 1 when opened
// and every entry point was found, else 0 (logged).
int loadWLMLibrary(const char *library) noexcept;
// Fills the request's facts into `info`: uri, hostname and port, remoteAddr, scheme, a copy of
// the outgoing request's headers (in the request's pool, so the library cannot change the
// request), numServers 0, rc 0, log, and every server record cleared. configFile is left as
// it is. 0; 3 when the header copy cannot be made.
int wlmPopulateHttpInfo(WlmHttpInfo *info, Request *request) noexcept;
// Calls vplGetServerList and reads rc: 0 for a list (cut to the first WLM_MAX_SERVERS with a
// WARNING, unusable records dropped), 1 declined, 5 any other rc, a negative count, or no
// library bound.
int wlmGetServerList(WlmHttpInfo *info) noexcept;
// The log function handed to the library.
void wlmLog(int level, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
// Debug line and transportCacheDestroy. 0. Nothing calls it while the plug-in runs.
int wlmDestroy() noexcept;

// 1 when a library's entry points are bound.
int wlmIsLoaded() noexcept;

// ---- The request path's side (vx_common_wlm.cpp) ----

// Lets the library choose the servers for a forwarded request, once its outgoing request is
// built: the request's record (made in its pool when it has none) is filled and handed to
// vplGetServerList. 0 with the usable server records first in the record (numServers of them,
// at most WLM_MAX_SERVERS; records without host or with a port outside 1..65535 dropped,
// logged); 1 the library declined; 5 an error (also a negative count, or no library bound).
[[nodiscard]] int wlmExecute(Request *request) noexcept;
// The transport for one server record: for HTTPS, the configuration's own HTTPS transport
// with the same host (any case) and port, whose security set-up it uses; none (logged) when
// the configuration has none, so that an HTTPS server is never spoken to in plain text. For
// HTTP, the process-wide cached transport (transportCacheGetTransport). None when it cannot be
// made.
Transport *wlmFindTransport(Request *request, const WlmServer *server) noexcept;
// The failover loop over the servers the library returned, in order: one attempt per record
// whose transport can be found, a non-final result moving on to the next record, a 503 moving
// on while records remain (the last one is relayed). The result code of the last attempt, or
// 4 when no record had a usable transport.
[[nodiscard]] int wlmWriteRequestReadResponse(Request *request) noexcept;

#endif
