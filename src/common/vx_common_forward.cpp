// The core's flow for a claimed request, the failover loop over the group's servers, one
// attempt against a server, and the decision table that turns each failure into a retry, a
// move to another server, a mark-down, or giving up.
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <strings.h>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_security.h"
#include "lib_stream.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_dwlm.h"
#include "vx_log.h"
#include "vx_reqmetrics.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_transport.h"
#include "vx_wlm.h"

int (*requestHandler)(Request *request) = varnexRequestHandler;

namespace
{

constexpr int DEFAULT_POST_BUFFER_SIZE = 65536;

struct Escaped {
    char buffer[512];
    const char *text;
    explicit Escaped(const char *raw) noexcept
        : buffer{}, text(logEscape(buffer, sizeof buffer, raw))
    {
    }
};

// Who asked, and for what: "$VXRH" (or "$VXRA") and the URL of the outgoing request.
struct Identity {
    Escaped client;
    Escaped url;
    explicit Identity(const Request *request) noexcept
        : client(clientOf(request)), url(urlOf(request))
    {
    }
    static const char *clientOf(const Request *request)
    {
        const HtRequest *outgoing = htclientGetRequest(requestGetClient(request));
        const char *host = htrequestGetHeader(outgoing, "$VXRH");
        const char *addr = host != nullptr ? host : htrequestGetHeader(outgoing, "$VXRA");
        return addr != nullptr ? addr : "";
    }
    static const char *urlOf(const Request *request)
    {
        const char *url = htrequestGetURL(htclientGetRequest(requestGetClient(request)));
        return url != nullptr && url[0] == '/' ? url + 1 : (url != nullptr ? url : "");
    }
};

void reportState(RequestInfo *info, int state)
{
    if (vxCallbacks != nullptr && vxCallbacks->setStatus != nullptr && info != nullptr &&
        info->callbackArg != nullptr) {
        vxCallbacks->setStatus(info, state);
    }
}

// The toolkit's text for `code` on `handle`, with OpenSSL's detail (an alert of the server
// names itself there, "certificate required" for one).
void tlsFailureText(void *handle, int code, char *text, size_t size)
{
    char *detail = nullptr;
    int length = 0;
    if (r_bxt_attribute_get_buffer == nullptr ||
        r_bxt_attribute_get_buffer(handle, BXT_LAST_ERROR_DETAIL, &detail, &length) != 0 ||
        detail == nullptr || length <= 0) {
        snprintf(text, size, "%s", securityErrorText(code));
    } else {
        snprintf(text, size, "%s (%.*s)", securityErrorText(code), length, detail);
    }
}

// Why a read over TLS failed; false when the read was not a secure one that failed.
bool secureReadFailure(const Rio *rio, char *text, size_t size)
{
    void *handle = rioGetSecureHandle(rio);
    const int code = rerrno(rio);
    if (handle == nullptr || (rerror(rio) & RIO_READ_FAILED) == 0 || code == 0) {
        return false;
    }
    tlsFailureText(handle, code, text, size);
    return true;
}

// A new TLS connection whose first write failed: the server may have refused it with an
// alert that waits unread (a required client certificate). The socket is dead or readable
// then, so one read through the toolkit does not wait; true, with its reason, when that read
// fails too.
bool secureWriteRefused(const Rio *rio, char *text, size_t size)
{
    void *handle = rioGetSecureHandle(rio);
    if (handle == nullptr || (rerror(rio) & RIO_WRITE_FAILED) == 0 ||
        r_bxt_secure_soc_read == nullptr) {
        return false;
    }
    pollfd ready{rioGetSocket(rio), POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) {
        return false;
    }
    char byte = 0;
    int count = 0;
    const int code = r_bxt_secure_soc_read(handle, &byte, 1, &count);
    if (code == 0) {
        return false;
    }
    tlsFailureText(handle, code, text, size);
    return true;
}

bool isBodyMethod(const char *method)
{
    return method != nullptr && (strcasecmp(method, "POST") == 0 || strcasecmp(method, "PUT") == 0);
}

// The response head was read and is a 503 (the reader answers 0 for it, without error).
bool answered503(const HtResponse *response)
{
    return response != nullptr && htresponseGetReadCount(response) > 0 &&
           htresponseGetErrorSet(response) == 0 && htresponseGetReturnCode(response) == 503;
}

int attemptsFor(ServerGroup *group)
{
    int servers = serverGroupGetNumServers(group);
    // A group built from a cluster address alone still gets its one attempt.
    if (servers < 1 && serverGroupGetClusterAddrServer(group) != nullptr) {
        servers = 1;
    }
    return servers;
}

// The result of an attempt that fetched a partition table (read: the answer's head was
// read; busy: it was a 503). The browser's request was not sent, so it stays sendable
// whatever its body, and the table's answer is never relayed: the connection goes.
int fetchOutcome(Request *request, bool read, bool busy, bool gotTable, bool isNew, bool timedOut)
{
    RequestInfo *info = requestGetRequestInfo(request);
    HtClient *client = requestGetClient(request);
    htclientSetStream(client, nullptr);
    if (read || busy) {
        info->dwlmStatus = gotTable ? VX_PT_UPDATED : VX_PT_NONE_RECEIVED;
        if (gotTable) {
            VX_DEBUG("vx_common: varnexExecute: Updated DWLM table received; dwlmStatus = %d",
                     info->dwlmStatus);
        } else {
            VX_DEBUG("vx_common: varnexExecute: Did not receive updated DWLM table; dwlmStatus "
                     "= %d",
                     info->dwlmStatus);
        }
        htresponseInit(htclientGetResponse(client));
        return info->dwlmStatus;
    }
    // No answer: the status stays 22, so that the next attempt fetches from another server.
    Server *server = requestGetServer(request);
    if (timedOut) {
        return server != nullptr && serverGetServerIOTimeoutDown(server, info) != 0 ? VX_MARK_DOWN
                                                                                    : VX_TRY_OTHER;
    }
    if (!isNew) {
        closeKeepAliveStreams(requestGetTransport(request));
        return VX_TRY_OTHER;
    }
    return VX_MARK_DOWN;
}

} // namespace

int ServerActionfromReadRC(Request *request, HtClient *client, int timedOut) noexcept
{
    Server *server = requestGetServer(request);
    ServerGroup *group = requestGetServerGroup(request);
    RequestInfo *info = requestGetRequestInfo(request);
    HtRequest *outgoing = htclientGetRequest(client);
    HtResponse *response = htclientGetResponse(client);
    const bool timeoutsDown = server != nullptr && serverGetServerIOTimeoutDown(server, info) != 0;
    const bool busyDown = group != nullptr && serverGroupGetBusyDown(group) != 0;
    const bool bodyNotBuffered =
            htrequestGetExpectContent(outgoing) != 0 && htrequestGetContentBuffered(outgoing) == 0;

    if (answered503(response)) {
        // Alive but busy. The report of this result marks it up and clears its retrying
        // mark; its weight is not refilled, so a busy server cannot starve a healthy one.
        if (vxLogEnabled(LOG_WARN)) {
            Escaped name(server != nullptr ? serverGetName(server) : "");
            VX_WARN("vx_common: Received 503; server %s available", name.text);
        }
        if (bodyNotBuffered) {
            if (busyDown) {
                VX_TRACE("vx_common: ServerActionfromReadRC: 503 received and custom property "
                         "set; marking server down, no retry possible");
                return VX_MARK_DOWN_FINAL;
            }
            return VX_OK; // the 503 answer is relayed
        }
        if (busyDown) {
            VX_TRACE("vx_common: ServerActionfromReadRC: 503 received and custom property set; "
                     "marking server down, trying another");
            return VX_MARK_DOWN;
        }
        return VX_SERVER_BUSY;
    }

    int rc;
    const int postBufferSize =
            group != nullptr ? serverGroupGetPostBufferSize(group) : DEFAULT_POST_BUFFER_SIZE;
    if (postBufferSize == 0 && isBodyMethod(htrequestGetMethod(outgoing))) {
        VX_TRACE("vx_common: ServerActionfromReadRC: Request timed out.  Won't retry since "
                 "PostBufferSize is 0.");
        rc = timedOut != 0 && timeoutsDown ? VX_MARK_DOWN_FINAL : VX_BODY_CONSUMED;
    } else if (bodyNotBuffered) {
        rc = timedOut != 0 && timeoutsDown ? VX_MARK_DOWN_FINAL : VX_BODY_CONSUMED;
    } else if (timedOut != 0) {
        const bool retry = htclientRetryAllowed(client) != 0;
        if (retry) {
            rc = timeoutsDown ? VX_MARK_DOWN : VX_TRY_OTHER;
        } else {
            rc = timeoutsDown ? VX_TIMEOUT_MARK_DOWN : VX_TIMEOUT_FINAL;
        }
        VX_ERROR("vx_common: ServerActionfromReadRC: ServerIOTimeout fired. Time out %d. retry "
                 "count %d. serverIOTimeoutRetry %d, retry %s, rc %d ",
                 static_cast<int>(server != nullptr ? serverGetServerIOTimeout(server, info) : 0),
                 htclientGetRetryCount(client), htclientGetRetryLimit(client), retry ? "YES" : "NO",
                 rc);
        htclientIncrementRetryCount(client);
    } else {
        rc = htrequestGetRetriable(outgoing) != 0 ? VX_TRY_OTHER : VX_MARK_DOWN;
    }
    // Whatever was read of this exchange, the connection is in no state to carry another.
    htclientSetStream(client, nullptr);
    return rc;
}

int varnexExecute(Request *request, int waitForContinue, int64_t connectTimeout, int64_t ioTimeout,
                  int useExtendedHandshake, int32_t ttl, int useExistingStream) noexcept
{
    RequestInfo *info = requestGetRequestInfo(request);
    HtClient *client = requestGetClient(request);
    HtRequest *outgoing = htclientGetRequest(client);
    HtResponse *response = htclientGetResponse(client);
    Transport *transport = requestGetTransport(request);
    ServerGroup *group = requestGetServerGroup(request);
    const Config *config = requestGetConfig(request);
    VX_DEBUG("vx_common: varnexExecute: Executing the transaction with the app server reqInfo is "
             "%suseExistingStream=%d, client->stream=%p",
             info != nullptr ? "OK" : "NULL", useExistingStream,
             static_cast<void *>(htclientGetStream(client)));
    if (client == nullptr || outgoing == nullptr) {
        return VX_NO_MEMORY;
    }
    reportState(info, 2);

    bool retriedOnSameServer = false;
    for (;;) {
        Stream *stream = nullptr;
        int isNew = 1;
        int code = 0;
        if (useExistingStream != 0 && htclientGetStream(client) != nullptr) {
            // Treated as new: its failures neither empty the queue nor resend on this server.
            stream = htclientGetStream(client);
            VX_DEBUG("vx_common: varnexExecute: Using existing stream with socket %d",
                     streamGetSocket(stream));
        } else if (retriedOnSameServer) {
            stream = varnexGetNewStream(transport, info, &code, connectTimeout, ioTimeout,
                                        useExtendedHandshake, config);
        } else {
            stream = varnexGetStream(transport, info, &code, &isNew, connectTimeout, ioTimeout,
                                     useExtendedHandshake, ttl, config);
        }
        if (useExtendedHandshake != 0 && stream != nullptr &&
            varnexSocketIsClosed(streamGetSocket(stream))) {
            VX_DEBUG("vx_common: varnexExecute: Destroying ExtendedHandshake stream; socket "
                     "already closed");
            if (stream == htclientGetStream(client)) {
                htclientSetStream(client, nullptr);
            } else {
                destroyStream(stream);
            }
            stream = varnexGetStream(transport, info, &code, &isNew, connectTimeout, ioTimeout,
                                     /*useExtendedHandshake=*/0, ttl, config);
        }
        if (stream == nullptr) {
            VX_ERROR("vx_common: varnexExecute: Failed to create the stream");
            return code != 0 ? code : VX_MARK_DOWN;
        }
        htclientSetStream(client, stream);
        htrequestSetWaitForContinue(outgoing, waitForContinue);

        int64_t postSizeLimit = -1;
        int postBufferSize = DEFAULT_POST_BUFFER_SIZE;
        if (group != nullptr) {
            postSizeLimit = serverGroupGetPostSizeLimit(group);
            postBufferSize = serverGroupGetPostBufferSize(group);
            htclientSetRetryLimit(client, info != nullptr && info->hasServerIOTimeoutRetry != 0
                                                  ? info->serverIOTimeoutRetry
                                                  : serverGroupGetServerIOTimeoutRetry(group));
        }

        // This attempt fetches a partition table instead of carrying the request.
        const bool fetchTable = info != nullptr && info->dwlmStatus == VX_PT_FETCH_WANTED;
        int rc;
        if (fetchTable) {
            rc = varnexGetDWLMTable(stream, dwlmGetVersionCopy(group, info->pool));
        } else {
            // One version header per attempt, whatever an earlier attempt sent; the version
            // is copied under the group's lock, as another request may replace it.
            htrequestSetHeader(outgoing, "_VX_HAPRT_WLMVERSION", nullptr);
            htrequestSetHeader(outgoing, "_VX_HAPRT_WLMVERSION",
                               dwlmGetVersionCopy(group, info != nullptr ? info->pool : nullptr));
            rc = htrequestWrite(outgoing, stream, postSizeLimit, postBufferSize);
        }
        Rio *rio = streamGetRio(stream);
        if (rc != 0) {
            const int flags = rerror(rio);
            const bool timedOut = (flags & RIO_TIMED_OUT) != 0;
            const bool setupFailed = (flags & RIO_HANDSHAKE_FAILED) != 0;
            const bool browserSide = rc == VX_BROWSER_IO || rc == VX_BODY_TOO_LARGE ||
                                     rc == VX_NOT_ACCEPTABLE || rc == VX_NO_MEMORY;
            // Read while the stream is still there: a refusal by the server's alert.
            char tls[512];
            const bool refused = !browserSide && !timedOut && !setupFailed && isNew != 0 &&
                                 secureWriteRefused(rio, tls, sizeof tls);
            htclientSetStream(client, nullptr);
            if (browserSide) {
                VX_WARN("vx_common: varnexExecute: Error reading post data from client");
                return rc;
            }
            if (isNew == 0) {
                closeKeepAliveStreams(transport);
            }
            if (setupFailed) {
                if (vxLogEnabled(LOG_DETAIL)) {
                    Escaped host(transportGetHostname(transport));
                    VX_DETAIL("vx_common: varnexExecute: SSL handhshake, Extended Handshake, or "
                              "100-Continue timed out for %s:%d",
                              host.text, transportGetPort(transport));
                }
                htrequestSetRetriable(outgoing, 1);
                return VX_MARK_DOWN;
            }
            if (isNew == 0 && htrequestGetRetriable(outgoing) != 0 && !timedOut &&
                !retriedOnSameServer) {
                // Once per attempt, and on a new connection: the idle ones were stale.
                VX_DEBUG("vx_common: varnexExecute: Failed to write with an old stream, retrying "
                         "on same server.");
                retriedOnSameServer = true;
                continue;
            }
            if (rc != VX_BODY_CONSUMED) {
                rc = VX_MARK_DOWN;
                htrequestSetRetriable(outgoing, 1);
            }
            if (refused) {
                VX_ERROR("vx_common: varnexExecute: Failed to write to %s:%d; the TLS connection "
                         "failed: %s",
                         transportGetHostname(transport), transportGetPort(transport), tls);
            }
            VX_DEBUG("vx_common: varnexExecute: Failed to write with a %s stream; App Server may "
                     "have gone down during write %s %s",
                     isNew != 0 ? "new" : "existing", timedOut ? "(write timed out)" : "",
                     rc == VX_BODY_CONSUMED ? "(will not retry)" : "(will retry)");
            return rc;
        }

        VX_DEBUG("vx_common: varnexExecute: Wrote the request; reading the response (timeout %d)",
                 static_cast<int>(ioTimeout > INT32_MAX ? INT32_MAX : ioTimeout));
        int read = htresponseRead(response, stream);
        const bool timedOut = (rerror(rio) & RIO_TIMED_OUT) != 0;
        // Partition-table headers are the plug-in's own: they never reach the browser, also
        // not with a 503 that may be relayed.
        const bool busy = read == 0 && answered503(response);
        const bool gotTable = (read != 0 || busy) && varnexTakePartitionTable(request, response);
        if (fetchTable) {
            return fetchOutcome(request, read != 0, busy, gotTable, isNew != 0, timedOut);
        }
        if (read != 0) {
            VX_DEBUG("vx_common: varnexExecute: Read the response; breaking out of loop");
            VX_DEBUG("vx_common: varnexExecute: Done with Request to app server processing");
            return VX_OK;
        }
        // A 503 is an answer: the request stays retriable and the idle connections are good.
        if (busy) {
            return ServerActionfromReadRC(request, client, timedOut ? 1 : 0);
        }
        if (isNew != 0 || htrequestGetRetriable(outgoing) == 0) {
            char tls[512];
            if (!timedOut && secureReadFailure(rio, tls, sizeof tls)) {
                VX_ERROR("vx_common: varnexExecute: Failed to read from a new stream to %s:%d; "
                         "the TLS connection failed: %s",
                         transportGetHostname(transport), transportGetPort(transport), tls);
            } else if (!timedOut) {
                VX_ERROR("vx_common: varnexExecute: Failed to read from a new stream; App Server "
                         "may have gone down during read");
            }
            htrequestSetRetriable(outgoing, 0);
        } else {
            if (!timedOut) {
                VX_DEBUG("vx_common: varnexExecute: Failed to read from an old stream; probably "
                         "Keep-Alive timeout fired");
            }
            closeKeepAliveStreams(transport);
            if (!timedOut && !retriedOnSameServer) {
                // A dead idle connection says nothing about the server: ask it once more on a
                // new connection, within this attempt. Moving on instead spends an attempt,
                // and the next choice may be a server that another request just found down.
                VX_DEBUG("vx_common: varnexExecute: Failed to read with an old stream, retrying "
                         "on same server.");
                htclientSetStream(client, nullptr);
                retriedOnSameServer = true;
                continue;
            }
        }
        return ServerActionfromReadRC(request, client, timedOut ? 1 : 0);
    }
}

int varnexWriteRequestReadResponse(Request *request, int64_t ioTimeoutOverride,
                                   int useExistingStream) noexcept
{
    RequestInfo *info = requestGetRequestInfo(request);
    VX_DEBUG("vx_common: varnexWriteRequestReadResponse: Enter reqInfo is %s",
             info != nullptr ? "OK" : "NULL");
    // The servers a custom WLM library chose for this request replace the group's.
    if (useExistingStream == 0 && requestGetWLMInfo(request) != nullptr) {
        return wlmWriteRequestReadResponse(request);
    }
    ServerGroup *group = requestGetServerGroup(request);
    if (group == nullptr) {
        VX_ERROR("vx_common: varnexWriteRequestReadResponse: Failed to find a server");
        return VX_NO_SERVER;
    }
    int rc = VX_BODY_CONSUMED;
    bool keepCurrent = useExistingStream != 0 && requestGetServer(request) != nullptr;
    if (keepCurrent) {
        varnexUseCurrentServer(request);
    }
    const int servers = attemptsFor(group);
    int attempts = 0;
    int fetchAttempts = 0;
    while (attempts < servers && fetchAttempts <= servers - 1) {
        if (!keepCurrent) {
            rc = varnexFindServer(request);
            if (rc != 0) {
                VX_ERROR("vx_common: varnexWriteRequestReadResponse: Failed to find a server");
                return rc;
            }
        }
        if (info != nullptr && info->dwlmStatus == VX_PT_FETCH_WANTED) {
            ++fetchAttempts;
        } else {
            ++attempts;
        }
        rc = varnexFindTransport(request);
        if (rc != 0) {
            VX_ERROR("vx_common: varnexWriteRequestReadResponse: Failed to find a transport");
            return rc;
        }
        Server *server = requestGetServer(request);
        Transport *transport = requestGetTransport(request);
        const int64_t ioTimeout = ioTimeoutOverride != -1 ? ioTimeoutOverride
                                                          : serverGetServerIOTimeout(server, info);
        rc = varnexExecute(request, serverGetWaitForContinue(server),
                           serverGetConnectTimeout(server), ioTimeout,
                           serverGetUseExtendedHandshake(server),
                           transportGetConnectionTTL(transport), keepCurrent ? 1 : 0);
        const bool usedExisting = keepCurrent;
        keepCurrent = false;

        if (vxResultIsFinal(rc) && rc != VX_SERVER_BUSY) {
            varnexReportServerStatus(request, rc);
            if (rc != VX_BROWSER_IO) {
                reportState(info, 0);
            }
            return rc;
        }
        if (rc == VX_SERVER_BUSY) {
            if (usedExisting || (attempts < servers && fetchAttempts <= servers - 1)) {
                varnexReportServerStatus(request, rc);
                varnexCloseConnection(request);
                continue;
            }
            // The last server's 503 is the answer the browser gets.
            rc = VX_OK;
            varnexReportServerStatus(request, rc);
            reportState(info, 0);
            return rc;
        }
        varnexReportServerStatus(request, rc);
        if (vxLogEnabled(LOG_DEBUG) || vxLogEnabled(LOG_ERROR)) {
            Escaped name(serverGetName(server));
            Escaped host(transportGetHostname(transport));
            if (rc == VX_PT_UPDATED) {
                VX_DEBUG("vx_common: varnexHandleRequest: Updated DWLM table retrieved from "
                         "'%s' on host '%s'",
                         name.text, host.text);
            } else if (rc == VX_PT_NONE_RECEIVED) {
                VX_ERROR("vx_common: varnexHandleRequest: Failed to retrieve update DWLM table "
                         "retrieved from '%s' on host '%s'; using WLM to route request",
                         name.text, host.text);
            } else {
                VX_ERROR("vx_common: varnexHandleRequest: Failed to execute the transaction to "
                         "'%s' on host '%s'; will try another one",
                         name.text, host.text);
            }
        }
    }
    VX_ERROR("vx_common: varnexWriteRequestReadResponse: Failed to find an app server to handle "
             "this request");
    if (rc == VX_PT_UPDATED || rc == VX_PT_NONE_RECEIVED) {
        rc = VX_MARK_DOWN;
    }
    reportState(info, 0);
    return rc;
}

int varnexRequestHandler(Request *request) noexcept
{
    VX_DEBUG("vx_common: varnexRequestHandler");
    int rc = varnexWriteRequestReadResponse(request, -1, 0);
    if (rc != 0) {
        if (rc != VX_BROWSER_IO) {
            VX_ERROR("vx_common: varnexRequestHandler: Failed to find an app server to handle "
                     "this request");
        }
        return rc;
    }
    rc = varnexReplyToBrowser(request);
    if (rc == VX_OK || rc == VX_BROWSER_IO) {
        return VX_OK; // a browser that went away is not a failure of the plug-in
    }
    if (vxLogEnabled(LOG_ERROR)) {
        Identity who(request);
        VX_ERROR("[%s:/%s] vx_common: varnexRequestHandler: Failed to reply to the browser rc=%d",
                 who.client.text, who.url.text, rc);
    }
    return rc;
}

int varnexHandleRequest(RequestInfo *info) noexcept
{
    VX_DEBUG("vx_common: vx_handle_request: Handling Varnex request");
    if (info == nullptr) {
        return VX_NOT_ACCEPTABLE;
    }
    Request request;
    requestInit(&request);
    requestSetRequestInfo(&request, info);
    if (info->pool == nullptr && (info->pool = mpoolCreate()) == nullptr) {
        VX_ERROR("vx_common: varnexHandleRequest: Failed to create the request's pool");
        return VX_NO_MEMORY;
    }
    auto fail = [&request](int code) {
        varnexEndRequest(&request);
        return code;
    };

    int rc = varnexBeginRequest(&request);
    if (rc == 0 && requestGetConfig(&request) == nullptr) {
        rc = VX_NO_SERVER; // no configuration: nothing can be routed
    }
    if (rc != 0) {
        VX_ERROR("vx_common: varnexHandleRequest: Failed to begin the request");
        return fail(rc);
    }
    Config *config = requestGetConfig(&request);

    // With a custom WLM library the library chooses the servers (below) and no group applies.
    const bool customWLM = configHasCustomWLM(config) != 0;
    int removeSpecialHeaders = 1;
    int64_t postSizeLimit = -1;
    if (!customWLM) {
        VX_DEBUG("vx_common: varnexHandleRequest: Using default plugin WLM");
        rc = varnexFindServerGroup(&request);
        if (rc != 0) {
            VX_DEBUG("vx_common: varnexHandleRequest: Failed to find a server group");
            return fail(rc);
        }
        ServerGroup *group = requestGetServerGroup(&request);
        removeSpecialHeaders = serverGroupRemoveSpecialHeaders(group);
        postSizeLimit = serverGroupGetPostSizeLimit(group);
    }

    extRequestInfoInit(&info->extRequestInfo);
    if (vxCallbacks != nullptr && vxCallbacks->getExtendedInfo != nullptr) {
        rc = vxCallbacks->getExtendedInfo(info);
        if (rc != 0) {
            VX_DEBUG("vx_common: varnexHandleRequest: Failed to get extended info");
            return fail(rc);
        }
    }

    if (configGetTrustedProxyEnable(config) != 0) {
        VX_DEBUG("vx_common: varnexHandleRequest: trusted proxy enabled. Checking if request "
                 "passed through a trusted proxy");
        if (checkIfRequestIsFromTrustedProxy(&request) == VX_NOT_TRUSTED_PROXY) {
            VX_ERROR("vx_common: varnexHandleRequest: request did not pass through a trusted "
                     "proxy");
            return fail(VX_NOT_TRUSTED_PROXY);
        }
    }

    // Measured requests: the correlator goes to the application server with the request.
    const ReqMetrics *metrics = configGetReqMetrics(config);
    if (reqMetricsIsRmEnabled(metrics) != 0) {
        info->reqMetricsCorrelator = reqMetricsReqStart(metrics, info);
        info->extRequestInfo.rmCorrelator =
                reqMetricsCorrelatorGetString(info->pool, info->reqMetricsCorrelator);
    }

    rc = varnexCreateClient(&request, removeSpecialHeaders, postSizeLimit);
    reqMetricsDetailSetRc(info->reqMetricsDetail, rc);
    if (rc != 0) {
        VX_DEBUG("vx_common: varnexHandleRequest: Failed to create the client");
        return fail(rc);
    }

    if (customWLM) {
        rc = wlmExecute(&request);
        reqMetricsDetailSetRc(info->reqMetricsDetail, rc);
        if (rc != 0) {
            VX_DEBUG("vx_common: varnexHandleRequest: Failed to WLM execute the request");
            return fail(rc);
        }
    }

    rc = requestHandler(&request);
    reqMetricsDetailSetRc(info->reqMetricsDetail, rc);
    if (rc != 0) {
        if (rc != VX_BROWSER_IO && vxLogEnabled(LOG_ERROR)) {
            Identity who(&request);
            VX_ERROR("[%s:/%s] vx_common: varnexHandleRequest: Failed to handle request rc=%d",
                     who.client.text, who.url.text, rc);
        }
        varnexCloseConnection(&request);
        return fail(rc);
    }
    rc = varnexEndRequest(&request);
    if (rc != 0) {
        VX_ERROR("vx_common: varnexHandleRequest: Failed to end the config request");
    }
    return rc;
}
