// The callback table of the ESI processor: each slot is the plug-in's own call on a Request.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_mutex.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_esi.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_transport.h"
#include "vx_vhost_group.h"

namespace
{

Request *requestOf(void *request)
{
    return static_cast<Request *>(request);
}

HtRequest *outgoingOf(void *request)
{
    return htclientGetRequest(requestGetClient(requestOf(request)));
}

HtResponse *responseOf(void *request)
{
    return htclientGetResponse(requestGetClient(requestOf(request)));
}

RequestInfo *infoOf(void *request)
{
    return requestGetRequestInfo(requestOf(request));
}

// The library's 1 (success) / 0 as the table's 0 / 1.
int asSetterResult(int ok)
{
    return ok != 0 ? 0 : 1;
}

// A request copy made for a connection of its own (the invalidation monitor's) serves no
// browser: its request information has no callback argument.
bool servesNoBrowser(Request *request)
{
    const RequestInfo *info = requestGetRequestInfo(request);
    return info == nullptr || info->callbackArg == nullptr;
}

// The private headers a copy carries over, with the line logged when one cannot be set.
struct CopiedHeader {
    const char *name;
    const char *failure;
};
constexpr CopiedHeader copiedHeaders[] = {
        {"Host", "host header"},
        {"$VXAT", "PRIVATE_HDR_AUTH_TYPE header"},
        {"$VXCC", "PRIVATE_HDR_CLIENT_CERTIFICATE header"},
        {"$VXCS", "PRIVATE_HDR_CIPHER_SUITE header"},
        {"$VXIS", "PRIVATE_HDR_IS_SECURE header"},
        {"$VXSC", "PRIVATE_HDR_SCHEME header"},
        {"$VXPR", "PRIVATE_HDR_PROTOCOL header"},
        {"$VXRA", "PRIVATE_HDR_REMOTE_ADDR header"},
        {"$VXRH", "PRIVATE_HDR_REMOTE_HOST header"},
        {"$VXRU", "PRIVATE_HDR_REMOTE_USER header"},
        {"$VXSN", "PRIVATE_HDR_SERVER_NAME header"},
        {"$VXSP", "PRIVATE_HDR_SERVER_PORT header"},
        {"$VXSI", "PRIVATE_HDR_SSL_SESSION_ID header"},
        {"rmcorrelator", "PRIVATE_HDR_PMIRM_CORRELATOR header"},
        {"_VX_HAPRT_WLMVERSION", "PRIVATE_HDR_PARTITION_VERSION header"},
};

// `text` copied into the pool of `copy` (none stays none). False when the copy fails.
bool poolCopy(Request *copy, const char *text, const char **out)
{
    RequestInfo *info = requestGetRequestInfo(copy);
    *out = text != nullptr && info != nullptr ? mpoolStrdup(info->pool, text) : nullptr;
    return text == nullptr || *out != nullptr;
}

// The common part of a copy and a duplicate. The groups are looked up by name in the copy's
// own configuration (the source may run on an older one, which can go away while the copy
// lives); names are copied into the copy's pool for the same reason.
bool copyReq(Request *source, Request *copy)
{
    RequestInfo *sourceInfo = requestGetRequestInfo(source);
    RequestInfo *copyInfo = requestGetRequestInfo(copy);
    if (sourceInfo != nullptr && copyInfo != nullptr && sourceInfo != copyInfo) {
        copyInfo->requestTime = sourceInfo->requestTime;
    }

    const Config *config = requestGetConfig(copy);
    const bool sameConfig = config == requestGetConfig(source);
    ServerGroup *sourceGroup = requestGetServerGroup(source);
    ServerGroup *group = sameConfig || sourceGroup == nullptr
                                 ? sourceGroup
                                 : configGetServerGroup(config, serverGroupGetName(sourceGroup));
    if (group == nullptr) {
        VX_ERROR("%s: copyReq: failed to copy server group", "ESI");
        return false;
    }
    requestSetServerGroup(copy, group);
    VhostGroup *sourceVhosts = requestGetVhostGroup(source);
    VhostGroup *vhosts = sameConfig || sourceVhosts == nullptr
                                 ? sourceVhosts
                                 : configGetVhostGroup(config, vhostGroupGetName(sourceVhosts));
    if (sourceVhosts != nullptr && vhosts == nullptr) {
        VX_ERROR("%s: copyReq: failed to copy virtual host", "ESI");
        return false;
    }
    requestSetVhostGroup(copy, vhosts);

    const HtRequest *from = htclientGetRequest(requestGetClient(source));
    HtRequest *to = htclientGetRequest(requestGetClient(copy));
    for (const CopiedHeader &h : copiedHeaders) {
        const char *value = htrequestGetHeader(from, h.name);
        if (value != nullptr && htrequestSetHeader(to, h.name, value) == 0) {
            VX_ERROR("%s: copyReq: failed to copy %s", "ESI", h.failure);
            return false;
        }
    }

    const char *cookie = nullptr;
    if (!poolCopy(copy, requestGetAffinityCookie(source), &cookie)) {
        VX_ERROR("%s: copyReq: failed to copy affinity cookie", "ESI");
        return false;
    }
    requestSetAffinityCookie(copy, cookie);
    const char *url = nullptr;
    if (!poolCopy(copy, requestGetAffinityURL(source), &url)) {
        VX_ERROR("%s: copyReq: failed to copy affinity URL", "ESI");
        return false;
    }
    requestSetAffinityURL(copy, url);
    VX_DEBUG("%s: copyReq: success", "ESI");
    return true;
}

void *esiRequestCreateSlot() noexcept
{
    return requestCreate();
}

void *myRequestCopy(void *source) noexcept
{
    VX_DEBUG("%s: myRequestCopy", "ESI");
    Request *copy = requestCreate();
    if (copy == nullptr) {
        VX_ERROR("%s: myRequestCopy: requestCreate failed", "ESI");
        return nullptr;
    }
    // No callback argument: the copy outlives the browser's request that it was made from.
    RequestInfo *info = requestGetRequestInfo(copy);
    VX_DEBUG("%s: myRequestCopy: x copy->reqInfo is %s", "ESI", info != nullptr ? "OK" : "NULL");
    HtClient *client = requestGetClient(copy);
    htrequestSetRequestInfo(htclientGetRequest(client), info);
    htresponseSetRequestInfo(htclientGetResponse(client), info);
    if (!copyReq(requestOf(source), copy)) {
        requestDestroy(copy);
        return nullptr;
    }
    VX_DEBUG("%s: myRequestCopy: success", "ESI");
    return copy;
}

void *myRequestDup(void *source) noexcept
{
    VX_DEBUG("%s: myRequestDup", "ESI");
    Request *copy = requestDup(requestOf(source));
    if (copy == nullptr) {
        VX_ERROR("%s: myRequestDup: requestDup failed", "ESI");
        return nullptr;
    }
    // A failed duplicate stays in the source's pool; the source is left as it was.
    if (!copyReq(requestOf(source), copy)) {
        return nullptr;
    }
    VX_DEBUG("%s: myRequestDup: success", "ESI");
    return copy;
}

void esiRequestDestroySlot(void *request) noexcept
{
    requestDestroy(requestOf(request));
}

void requestStreamEnd(void *r) noexcept
{
    Request *request = requestOf(r);
    HtClient *client = requestGetClient(request);
    if (Stream *stream = htclientDetachStream(client)) {
        Transport *transport = streamGetTransport(stream);
        if (transport == nullptr) {
            transport = requestGetTransport(request);
        }
        // Back to the queue only when the response was read exactly to its end with no error:
        // the rest of a body left unread would be the next request's (any user's) answer.
        const bool reusable = transport != nullptr && streamIsClosing(stream) == 0 &&
                              htresponseBodyComplete(htclientGetResponse(client)) != 0;
        const char *host = transport != nullptr ? transportGetHostname(transport) : "";
        const int port = transport != nullptr ? transportGetPort(transport) : 0;
        const int socket = streamGetSocket(stream);
        if (reusable) {
            flushStream(stream);
            if (transportStreamEnqueue(transport, stream) != 0) {
                VX_DEBUG("vx_esi: requestStreamEnd: socket %d was added back to %s:%d queue",
                         socket, host, port);
            }
        } else {
            VX_DEBUG("vx_esi: requestStreamEnd: socket %d to %s:%d will be closed", socket, host,
                     port);
            destroyStream(stream);
        }
    }
    // A pending connection the duplicate still holds on its server.
    if (request != nullptr) {
        varnexReleaseServer(request);
    }
}

const char *getRequestServerGroup(void *request) noexcept
{
    const ServerGroup *group = requestGetServerGroup(requestOf(request));
    return group != nullptr ? serverGroupGetName(group) : nullptr;
}

int setRequestServerGroup(void *request, const char *name) noexcept
{
    ServerGroup *group = name != nullptr
                                 ? configGetServerGroup(requestGetConfig(requestOf(request)), name)
                                 : nullptr;
    if (group == nullptr) {
        return -1;
    }
    requestSetServerGroup(requestOf(request), group);
    return 0;
}

int getRequestServerGroupNumberOfMarkedUpServers(void *request) noexcept
{
    ServerGroup *group = requestGetServerGroup(requestOf(request));
    return group != nullptr ? serverGroupGetNumberOfMarkedUpServers(group) : 0;
}

const char *getRequestServer(void *request) noexcept
{
    const Server *server = requestGetServer(requestOf(request));
    return server != nullptr ? serverGetName(server) : nullptr;
}

void *getRequestVHostGroup(void *request) noexcept
{
    return requestGetVhostGroup(requestOf(request));
}

int setRequestVHostGroup(void *request, void *group) noexcept
{
    requestSetVhostGroup(requestOf(request), static_cast<VhostGroup *>(group));
    return 0;
}

const char *getRequestMethod(void *request) noexcept
{
    return requestInfoGetMethod(infoOf(request));
}

int setRequestMethod(void *request, const char *method) noexcept
{
    HtRequest *outgoing = outgoingOf(request);
    if (htrequestSetMethod(outgoing, method) == 0) {
        return 1;
    }
    if (RequestInfo *info = infoOf(request); info != nullptr) {
        info->method = htrequestGetMethod(outgoing);
    }
    return 0;
}

const char *getRequestScheme(void *request) noexcept
{
    RequestInfo *info = infoOf(request);
    return info != nullptr ? info->extRequestInfo.scheme : nullptr;
}

int setRequestScheme(void *request, const char *scheme) noexcept
{
    RequestInfo *info = infoOf(request);
    const char *copy = nullptr;
    if (info == nullptr || !poolCopy(requestOf(request), scheme, &copy)) {
        return 1;
    }
    info->extRequestInfo.scheme = copy;
    return 0;
}

const char *getRequestUrl(void *request) noexcept
{
    return requestInfoGetEncodedUri(infoOf(request));
}

int setRequestUrl(void *request, const char *url) noexcept
{
    return asSetterResult(htrequestSetURL(outgoingOf(request), url));
}

const char *getRequestQuery(void *request) noexcept
{
    return requestInfoGetQueryString(infoOf(request));
}

int setRequestQuery(void *request, const char *query) noexcept
{
    return asSetterResult(htrequestSetQueryString(outgoingOf(request), query));
}

int64_t getRequestContentLength(void *request) noexcept
{
    return htrequestGetContentLength(outgoingOf(request));
}

int setRequestContentLength(void *request, int64_t length) noexcept
{
    return asSetterResult(htrequestSetContentLength(outgoingOf(request), length));
}

const char *getRequestHeader(void *request, const char *name) noexcept
{
    return htrequestGetHeader(outgoingOf(request), name);
}

int setRequestHeader(void *request, const char *name, const char *value) noexcept
{
    HtRequest *outgoing = outgoingOf(request);
    if (outgoing == nullptr || name == nullptr) {
        return 1;
    }
    const int rc = htrequestSetHeader(outgoing, name, value);
    return value == nullptr ? 0 : asSetterResult(rc); // a removal answers the count removed
}

const char *getRequestCookie(void *request, const char *name) noexcept
{
    List *values = htrequestGetCookieValue(outgoingOf(request), name);
    ListElement *cursor = nullptr;
    const auto *first = static_cast<const char *>(listGetHead(values, &cursor));
    listDestroy(values); // the values are pool copies
    return first;
}

int setRequestCookie(void *request, const char *cookie) noexcept
{
    return asSetterResult(htrequestSetCookie(outgoingOf(request), cookie));
}

int writeRequestReadResponse(void *request, int64_t ioTimeoutOverride,
                             int useExistingStream) noexcept
{
    return varnexWriteRequestReadResponse(requestOf(request), ioTimeoutOverride, useExistingStream);
}

int writeRequestBody(void *request, const char *data, int length) noexcept
{
    Stream *stream = htclientGetStream(requestGetClient(requestOf(request)));
    if (stream == nullptr) {
        return 1;
    }
    return asSetterResult(htrequestWriteBody(outgoingOf(request), stream, data, length));
}

int getResponseStatus(void *request) noexcept
{
    return htresponseGetReturnCode(responseOf(request));
}

int setResponseStatus(void *request, int status) noexcept
{
    return asSetterResult(htresponseSetReturnCode(responseOf(request), status));
}

int64_t getResponseContentLength(void *request) noexcept
{
    HtResponse *response = responseOf(request);
    return response != nullptr ? htresponseGetContentLength(response) : -1;
}

const char *getResponseMessage(void *request) noexcept
{
    return htresponseGetMessage(responseOf(request));
}

int setResponseMessage(void *request, const char *message) noexcept
{
    return asSetterResult(htresponseSetMessage(responseOf(request), message));
}

const char *getResponseHeader(void *request, const char *name) noexcept
{
    return htresponseGetHeader(responseOf(request), name);
}

int setResponseHeader(void *request, const char *name, const char *value) noexcept
{
    HtResponse *response = responseOf(request);
    if (response == nullptr || name == nullptr) {
        return 1;
    }
    const int rc = htresponseSetHeader(response, name, value);
    return value == nullptr ? 0 : asSetterResult(rc);
}

const char *getResponseHeaderAtIndex(void *request, int index, const char **value) noexcept
{
    HtHeader *header = htresponseGetHeaderAtIndex(responseOf(request), index);
    if (value != nullptr) {
        *value = header != nullptr ? htheaderGetValue(header) : nullptr;
    }
    return header != nullptr ? htheaderGetName(header) : nullptr;
}

// A body delimited by the close ends normally there, unless the read failed or timed out.
bool endedAtClose(const HtResponse *response, const Rio *rio)
{
    return htresponseGetContentLength(response) < 0 && htresponseGetChunked(response) == 0 &&
           (rerror(rio) & (RIO_READ_FAILED | RIO_TIMED_OUT | RIO_HARD_FAILURE)) == 0;
}

const char *readResponseBody(void *r, int *length) noexcept
{
    if (length == nullptr) {
        return nullptr;
    }
    *length = 0;
    Request *request = requestOf(r);
    const char *method = requestInfoGetMethod(requestGetRequestInfo(request));
    if (equalsIgnoreCase(method, "HEAD")) {
        VX_DEBUG("%s: readResponseBody: Head request so no body to read", "ESI");
        return nullptr;
    }
    HtClient *client = requestGetClient(request);
    HtResponse *response = htclientGetResponse(client);
    Stream *stream = htclientGetStream(client);
    if (response == nullptr || stream == nullptr) {
        return nullptr; // nothing left to read: the connection was dropped
    }
    // A monitor's servlet may stay quiet for hours: only the start of its exchange is
    // bounded. Its stream stays with the request until the monitor is destroyed, because
    // another thread may shut it down (killESISocket) at any time; and when it breaks, the
    // servlet or the plug-in ended it: no fault of the server.
    const bool monitor = servesNoBrowser(request);
    if (monitor) {
        rioSetTimeout(streamGetRio(stream), 0);
    }
    int n = 0;
    char *data = htresponseReadBody(response, stream,
                                    configGetResponseChunkSize(requestGetConfig(request)), &n);
    if (n < 0 && endedAtClose(response, streamGetRio(stream))) {
        n = 0; // the close is the end of such a body
        data = nullptr;
    } else if (n < 0 && !monitor) {
        const int timedOut = (rerror(streamGetRio(stream)) & RIO_TIMED_OUT) != 0 ? 1 : 0;
        const int action = ServerActionfromReadRC(request, client, timedOut);
        Server *server = requestGetServer(request);
        ServerGroup *group = requestGetServerGroup(request);
        if (server != nullptr && group != nullptr) {
            MutexGuard guard(serverGroupGetMutex(group));
            serverSetFailoverStatusJustMarkDown(server, action);
        }
    }
    VX_DEBUG("vx_esi: readResponseBody, len_p=%d", n);
    if (RequestInfo *info = requestGetRequestInfo(request); n > 0 && info != nullptr) {
        reqMetricsDetailAddBytesOut(info->reqMetricsDetail, n);
    }
    *length = n;
    return n > 0 ? data : nullptr;
}

int writeResponseHeaders(void *request) noexcept
{
    if (vxCallbacks == nullptr || vxCallbacks->writeHeaders == nullptr) {
        return VX_BROWSER_IO;
    }
    // A page written anew (assembled, or taken from the cache) says its length in its
    // Content-Length header; the web server's side expects what the response record says.
    HtResponse *response = responseOf(request);
    if (const char *length = htresponseGetHeader(response, "Content-Length"); length != nullptr) {
        char *end = nullptr;
        errno = 0;
        const long long value = strtoll(length, &end, 10);
        if (errno == 0 && end != length && *end == '\0' && value >= 0) {
            htresponseSetContentLength(response, value);
        }
    }
    return vxCallbacks->writeHeaders(infoOf(request), response);
}

int writeResponseBody(void *request, const char *data, int length) noexcept
{
    if (length < 0) {
        return -1;
    }
    if (vxCallbacks == nullptr || vxCallbacks->writeBody == nullptr) {
        return VX_BROWSER_IO;
    }
    // The pieces of an assembled page are all in memory: they may wait in the web server's
    // buffer for the flush at the end of the page. 7 (the browser went away) is passed on:
    // the caller stops writing the page.
    if (requestGetHoldBody(requestOf(request)) != 0 && vxCallbacks->writeBodyHeld != nullptr) {
        return vxCallbacks->writeBodyHeld(infoOf(request), data, length);
    }
    return vxCallbacks->writeBody(infoOf(request), data, length);
}

int killESISocket(void *request) noexcept
{
    Stream *stream = htclientGetStream(requestGetClient(requestOf(request)));
    if (stream == nullptr) {
        return 0;
    }
    // Shut down only: a blocked read returns, and the one close stays with the stream's
    // destruction, which the shut-down mark makes sure happens instead of a queueing. The
    // mark is the one field of the stream another thread may set; it also tells the reader
    // that the end was ours, no error.
    const int socket = streamGetSocket(stream);
    const int rc = streamShutDown(stream);
    VX_DEBUG("vx_esi: killESISocket: shutdown the socket =%d=  rc=%d=", socket, rc);
    return rc;
}

// A marked-up run-time server of the copy's group not named in `taken` becomes its server.
int chooseMonitorServer(void *r, const char *const *taken, int count)
{
    Request *request = requestOf(r);
    ServerGroup *group = requestGetServerGroup(request);
    if (group == nullptr) {
        return -1;
    }
    Server *chosen = nullptr;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        ListElement *cursor = nullptr;
        for (Server *s = serverGroupGetFirstRuntimeServer(group, &cursor);
             s != nullptr && chosen == nullptr;
             s = serverGroupGetNextRuntimeServer(group, &cursor)) {
            const char *name = serverGetName(s);
            bool isTaken = false;
            for (int i = 0; i < count && !isTaken; ++i) {
                isTaken = name != nullptr && strcmp(taken[i], name) == 0;
            }
            if (serverIsMarkedDown(s) == 0 && !isTaken) {
                chosen = s;
            }
        }
    }
    if (chosen == nullptr) {
        return -1;
    }
    requestSetServer(request, chosen);
    return 0;
}

#define VX_ESI_LOG_SLOT_(name, lvl)                                                                \
    __attribute__((format(printf, 1, 0))) void name(const char *format, va_list args) noexcept     \
    {                                                                                              \
        if (Log *log = vxCurrentLog(); log != nullptr && log->level >= (lvl)) {                    \
            logLog(log, (lvl), format, args);                                                      \
        }                                                                                          \
    }
VX_ESI_LOG_SLOT_(logErrorSlot, LOG_ERROR)
VX_ESI_LOG_SLOT_(logWarnSlot, LOG_WARN)
VX_ESI_LOG_SLOT_(logStatsSlot, LOG_STATS)
VX_ESI_LOG_SLOT_(logDetailSlot, LOG_DETAIL)
VX_ESI_LOG_SLOT_(logDebugSlot, LOG_DEBUG)
VX_ESI_LOG_SLOT_(logTraceSlot, LOG_TRACE)
#undef VX_ESI_LOG_SLOT_

} // namespace

const EsiMonitorPluginCalls esiMonitorCalls = {chooseMonitorServer};

const EsiCallBacks esiCallBacks = {
        esiRequestCreateSlot,
        myRequestCopy,
        myRequestDup,
        esiRequestDestroySlot,
        requestStreamEnd,
        getRequestServerGroup,
        setRequestServerGroup,
        getRequestServerGroupNumberOfMarkedUpServers,
        getRequestServer,
        getRequestVHostGroup,
        setRequestVHostGroup,
        getRequestMethod,
        setRequestMethod,
        getRequestScheme,
        setRequestScheme,
        getRequestUrl,
        setRequestUrl,
        getRequestQuery,
        setRequestQuery,
        getRequestContentLength,
        setRequestContentLength,
        getRequestHeader,
        setRequestHeader,
        getRequestCookie,
        setRequestCookie,
        writeRequestReadResponse,
        writeRequestBody,
        getResponseStatus,
        setResponseStatus,
        getResponseContentLength,
        getResponseMessage,
        setResponseMessage,
        getResponseHeader,
        setResponseHeader,
        getResponseHeaderAtIndex,
        readResponseBody,
        writeResponseHeaders,
        writeResponseBody,
        killESISocket,
        logErrorSlot,
        logWarnSlot,
        logStatsSlot,
        logDetailSlot,
        logDebugSlot,
        logTraceSlot,
};
