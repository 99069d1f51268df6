// The web-server-neutral description of one browser request, and the table of callbacks
// through which the core reads that request and writes the response.
//
// The records are defined here, not opaque: the web-server adapter allocates them from its
// own request memory and fills their fields directly.
#ifndef VX_REQUEST_INFO_H
#define VX_REQUEST_INFO_H

#include <cstdint>
#include <ctime>
#include <type_traits>

struct HtRequest;
struct HtResponse;
struct MPool;
struct ReqMetricsCorrelator;
struct ReqMetricsDetail;
struct armInitArgs;
struct armReqArgs;
enum VxPartitionState : int32_t; // vx_dwlm.h

// The browser connection's and TLS facts, filled on demand by the extended-information
// callback, each a copy in the request's pool; all none at start.
struct ExtRequestInfo {
    const char *authType;
    const char *clientCert;
    const char *cipherSuite;
    const char *isSecure;
    const char *protocol;
    const char *remoteAddr;
    const char *remoteHost;
    const char *remoteUser;
    const char *serverName;
    const char *serverPort; // decimal text
    const char *scheme;
    const char *sslSessionID;
    const char *rmCorrelator;
};

inline constexpr int REQUEST_INFO_TRANSPORT_SIZE = 32;

struct RequestInfo {
    const char *hostname;    // from the Host information, without port; none: "localhost"
    int32_t port;            // the listening port the request arrived on (physical)
    const char *method;      //
    const char *uri;         // decoded path; never written by the core
    const char *encodedUri;  // path as forwarded; set by the adapter before forwarding
    const char *queryString; // text after "?", or none
    time_t requestTime;      // seconds since the epoch at which the request arrived
    void *callbackArg;       // the web server's request handle, passed to every callback
    ExtRequestInfo extRequestInfo;
    ReqMetricsDetail *reqMetricsDetail;         // none at start
    ReqMetricsCorrelator *reqMetricsCorrelator; // none at start
    MPool *pool;                                // everything of this request is allocated from it
    int32_t hostHeaderPort;                     // the port the Host information names (logical)
    armReqArgs *armReq;                         // none at start
    armInitArgs *armHandle;                     // none at start
    VxPartitionState dwlmStatus;                // partition-routing state, VX_PT_START at start
    char transportInfo[REQUEST_INFO_TRANSPORT_SIZE]; // "host:port" of the transport used
    int64_t serverIOTimeout;                         // override, when hasServerIOTimeout
    int32_t hasServerIOTimeout;
    int32_t serverIOTimeoutRetry; // override, when hasServerIOTimeoutRetry
    int32_t hasServerIOTimeoutRetry;
    int32_t shortenHandshake;
};
static_assert(std::is_trivial_v<RequestInfo> && std::is_standard_layout_v<RequestInfo>);

// Callbacks into the web server. Every slot takes the request's RequestInfo first and
// returns a result code (0 for success); a caller skips an empty slot.
struct VxCallbacks {
    // Copies the browser's request headers into the request for the application server.
    int (*getHeaders)(RequestInfo *info, HtRequest *request, int removeSpecialHeaders) noexcept;
    // Fills the ExtRequestInfo.
    int (*getExtendedInfo)(RequestInfo *info) noexcept;
    // Reads the next piece of the browser's request body into buffer[0, size).
    int (*readBody)(RequestInfo *info, char *buffer, int size, int *bytesRead) noexcept;
    // Hands the response status and headers to the web server.
    int (*writeHeaders)(RequestInfo *info, HtResponse *response) noexcept;
    // Writes a piece of the response body and flushes it to the browser.
    int (*writeBody)(RequestInfo *info, const char *buffer, int length) noexcept;
    // Reports a status to the web server.
    int (*setStatus)(RequestInfo *info, int status) noexcept;
    // Writes a piece of the response body that more pieces follow at once: the web server may
    // keep it in its buffer until flushBody (or the end of the response), so that a page made
    // of many pieces goes out in few writes. Optional: without it, callers use writeBody.
    int (*writeBodyHeld)(RequestInfo *info, const char *buffer, int length) noexcept;
    // Sends the browser what the web server holds of the response body. Optional.
    int (*flushBody)(RequestInfo *info) noexcept;
};
static_assert(std::is_standard_layout_v<VxCallbacks>);

// The adapter's table, set once when the module initialises, before any request runs.
extern VxCallbacks *vxCallbacks;

// A zero-filled, initialised RequestInfo with its own pool; none when memory is short
// (nothing is left allocated). Release with requestInfoDestroy.
[[nodiscard]] RequestInfo *requestInfoCreate();
// All texts, handles and the pool none, both ports 0, DWLM status 20, transport text empty,
// the ExtRequestInfo initialised. Always 1.
int requestInfoInit(RequestInfo *info);
// Every text none. Always 1.
int extRequestInfoInit(ExtRequestInfo *ext);
// Destroys the pool, if any, and releases a record made by requestInfoCreate; none is
// accepted.
void requestInfoDestroy(RequestInfo *info);

// Sets the transport text to "host:port", the host cut so that the text fits 31 characters:
// a 40-character host with port 9443 gives its first 26 characters, ":" and "9443". A none
// host counts as empty.
void requestInfoSetTransportInfo(RequestInfo *info, const char *host, int port);

const char *requestInfoGetHostname(const RequestInfo *info);
int requestInfoGetPort(const RequestInfo *info);
const char *requestInfoGetMethod(const RequestInfo *info);
const char *requestInfoGetUri(const RequestInfo *info);
const char *requestInfoGetEncodedUri(const RequestInfo *info);
const char *requestInfoGetQueryString(const RequestInfo *info);
time_t requestInfoGetTime(const RequestInfo *info);
void *requestInfoGetCallbackArg(const RequestInfo *info);
ExtRequestInfo *requestInfoGetExtRequestInfo(RequestInfo *info);
ReqMetricsDetail *requestInfoGetReqMetricsDetail(const RequestInfo *info);

const char *extRequestInfoGetAuthType(const ExtRequestInfo *ext);
const char *extRequestInfoGetClientCert(const ExtRequestInfo *ext);
const char *extRequestInfoGetCipherSuite(const ExtRequestInfo *ext);
const char *extRequestInfoGetIsSecure(const ExtRequestInfo *ext);
const char *extRequestInfoGetProtocol(const ExtRequestInfo *ext);
const char *extRequestInfoGetRemoteAddr(const ExtRequestInfo *ext);
const char *extRequestInfoGetRemoteHost(const ExtRequestInfo *ext);
const char *extRequestInfoGetRemoteUser(const ExtRequestInfo *ext);
const char *extRequestInfoGetServerName(const ExtRequestInfo *ext);
const char *extRequestInfoGetServerPort(const ExtRequestInfo *ext);
const char *extRequestInfoGetScheme(const ExtRequestInfo *ext);
const char *extRequestInfoGetSSLSessionID(const ExtRequestInfo *ext);
const char *extRequestInfoGetRMCorrelator(const ExtRequestInfo *ext);

#endif
