// Forwarding a claimed request: the failover loop over the group's servers, one attempt
// against a server, and the decision table that turns each failure into a retry, a move to
// another server, a mark-down, or giving up.
#include <cstdio>
#include <cstring>
#include <poll.h>

#include "lib_bxt.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_arm.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_dwlm.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_transport.h"
#include "vx_wlm.h"

// The writer's results become the attempt's results as they are (sendAttempt): each of its
// codes means what the core's code of that number means.
static_assert(int{HTREQUEST_WRITE_OK} == VX_OK);
static_assert(int{HTREQUEST_CONTINUE_TIMEOUT} == VX_MARK_DOWN);
static_assert(int{HTREQUEST_NO_MEMORY} == VX_NO_MEMORY);
static_assert(int{HTREQUEST_NOT_ACCEPTABLE} == VX_NOT_ACCEPTABLE);
static_assert(int{HTREQUEST_BROWSER_FAILED} == VX_BROWSER_IO);
static_assert(int{HTREQUEST_BODY_TOO_LARGE} == VX_BODY_TOO_LARGE);
static_assert(int{HTREQUEST_RETRY} == VX_TRY_OTHER);
static_assert(int{HTREQUEST_NO_RETRY} == VX_BODY_CONSUMED);

namespace
{

constexpr int DEFAULT_POST_BUFFER_SIZE = 65536;

bool isBodyMethod(const char *method)
{
    return equalsIgnoreCase(method, "POST") || equalsIgnoreCase(method, "PUT");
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
// read; busy: it was a 503): VX_TABLE_FETCHED when answered, with the request's partition
// state telling whether a table came. The browser's request was not sent, so it stays
// sendable whatever its body, and the table's answer is never relayed: the connection goes.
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
        return VX_TABLE_FETCHED;
    }
    // No answer: the state stays VX_PT_FETCH_WANTED, so that the next attempt fetches from
    // another server.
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

// The group's body limits: the post size limit (bytes, negative for none) and the post
// buffer size; without a group, none and 64 KB.
void bodyLimits(const Request *request, int64_t *postSizeLimit, int *postBufferSize)
{
    ServerGroup *group = requestGetServerGroup(request);
    *postSizeLimit = group != nullptr ? serverGroupGetPostSizeLimit(group) : -1;
    *postBufferSize =
            group != nullptr ? serverGroupGetPostBufferSize(group) : DEFAULT_POST_BUFFER_SIZE;
}

// A body that fits the post buffer is read from the browser before any server is chosen: a
// slow upload then holds no connection to an application server (the buffer exists for
// resending anyway). 0, or the browser-side result that ends the request.
int bufferBodyAhead(Request *request)
{
    int64_t postSizeLimit = -1;
    int postBufferSize = DEFAULT_POST_BUFFER_SIZE;
    bodyLimits(request, &postSizeLimit, &postBufferSize);
    const int rc = htrequestBufferBody(htclientGetRequest(requestGetClient(request)), postSizeLimit,
                                       postBufferSize);
    if (rc != 0) {
        VX_WARN("vx_common: varnexWriteRequestReadResponse: Error reading post data from client");
    }
    return rc;
}

// The fixed inputs of one attempt, as varnexExecute takes them.
struct AttemptSettings {
    int waitForContinue;
    int64_t connectTimeout;
    int64_t ioTimeout;
    int useExtendedHandshake;
    int32_t ttl;
    int useExistingStream;
};

// What one try on a connection came to.
struct TryOutcome {
    int rc;               // the result when settled; the writer's result after a failed write
    bool settled;         // rc is the attempt's result as it stands
    bool wrote;           // the failure was in the write, not in the read
    bool isNew;           // the connection was a new one
    bool timedOut;        // the failed write or read timed out
    bool staleConnection; // a reused connection failed while the request can still be sent and
                          // nothing timed out: the idle connection, not the server, is to blame
};

TryOutcome settledWith(int rc)
{
    return {rc, true, false, false, false, false};
}

bool staleConnection(bool isNew, const HtRequest *outgoing, bool timedOut)
{
    return !isNew && htrequestGetRetriable(outgoing) != 0 && !timedOut;
}

// The connection for one try, attached to the client: the client's own with
// `useExistingStream` (treated as new: its failures neither empty the queue nor resend on
// this server), a new one with `newOnly`, else a queued or new one. An extended-handshake
// connection whose socket already reads as closed is replaced by one without the handshake.
// None, with *code set, when no connection could be made.
Stream *acquireStream(Request *request, const AttemptSettings &settings, bool newOnly, bool *isNew,
                      int *code)
{
    RequestInfo *info = requestGetRequestInfo(request);
    HtClient *client = requestGetClient(request);
    Transport *transport = requestGetTransport(request);
    const Config *config = requestGetConfig(request);
    int fresh = 1;
    Stream *stream = nullptr;
    if (settings.useExistingStream != 0 && htclientGetStream(client) != nullptr) {
        stream = htclientGetStream(client);
        VX_DEBUG("vx_common: varnexExecute: Using existing stream with socket %d",
                 streamGetSocket(stream));
    } else if (newOnly) {
        stream = varnexGetNewStream(transport, info, code, settings.connectTimeout,
                                    settings.ioTimeout, settings.useExtendedHandshake, config);
    } else {
        stream = varnexGetStream(transport, info, code, &fresh, settings.connectTimeout,
                                 settings.ioTimeout, settings.useExtendedHandshake, settings.ttl,
                                 config);
    }
    if (settings.useExtendedHandshake != 0 && stream != nullptr &&
        varnexSocketIsClosed(streamGetSocket(stream))) {
        VX_DEBUG("vx_common: varnexExecute: Destroying ExtendedHandshake stream; socket already "
                 "closed");
        if (stream == htclientGetStream(client)) {
            htclientSetStream(client, nullptr);
        } else {
            destroyStream(stream);
        }
        stream = varnexGetStream(transport, info, code, &fresh, settings.connectTimeout,
                                 settings.ioTimeout, /*useExtendedHandshake=*/0, settings.ttl,
                                 config);
    }
    *isNew = fresh != 0;
    if (stream != nullptr) {
        htclientSetStream(client, stream);
    }
    return stream;
}

// Sends one try on `stream`: the partition-table request when the attempt fetches one, else
// the browser's request with this attempt's version header, within the group's body limits.
// 0 when written, else the writer's result.
int sendAttempt(Request *request, Stream *stream, int waitForContinue, bool fetchTable)
{
    RequestInfo *info = requestGetRequestInfo(request);
    HtClient *client = requestGetClient(request);
    HtRequest *outgoing = htclientGetRequest(client);
    ServerGroup *group = requestGetServerGroup(request);
    htrequestSetWaitForContinue(outgoing, waitForContinue);
    int64_t postSizeLimit = -1;
    int postBufferSize = DEFAULT_POST_BUFFER_SIZE;
    bodyLimits(request, &postSizeLimit, &postBufferSize);
    if (group != nullptr) {
        htclientSetRetryLimit(client, info != nullptr && info->hasServerIOTimeoutRetry != 0
                                              ? info->serverIOTimeoutRetry
                                              : serverGroupGetServerIOTimeoutRetry(group));
    }
    if (fetchTable) {
        return varnexGetDWLMTable(stream, dwlmGetVersionCopy(group, info->pool));
    }
    // One version header per attempt, whatever an earlier attempt sent; the version is copied
    // under the group's lock, as another request may replace it.
    htrequestSetHeader(outgoing, "_VX_HAPRT_WLMVERSION", nullptr);
    htrequestSetHeader(outgoing, "_VX_HAPRT_WLMVERSION",
                       dwlmGetVersionCopy(group, info != nullptr ? info->pool : nullptr));
    startArmBlock(configGetReqMetrics(requestGetConfig(request)), info);
    return htrequestWrite(outgoing, stream, postSizeLimit, postBufferSize);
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

// A write that failed with `rc`. The connection goes; a reused one takes the transport's
// idle ones with it.
TryOutcome writeOutcome(Request *request, Stream *stream, int rc, bool isNew)
{
    HtClient *client = requestGetClient(request);
    HtRequest *outgoing = htclientGetRequest(client);
    Transport *transport = requestGetTransport(request);
    const int flags = rerror(streamGetRio(stream));
    const bool timedOut = (flags & RIO_TIMED_OUT) != 0;
    const bool setupFailed = (flags & RIO_HANDSHAKE_FAILED) != 0;
    const bool browserSide = rc == VX_BROWSER_IO || rc == VX_BODY_TOO_LARGE ||
                             rc == VX_NOT_ACCEPTABLE || rc == VX_NO_MEMORY;
    // Read while the stream is still there: a refusal by the server's alert.
    char tls[512];
    const bool refused = !browserSide && !timedOut && !setupFailed && isNew &&
                         secureWriteRefused(streamGetRio(stream), tls, sizeof tls);
    htclientSetStream(client, nullptr);
    if (browserSide) {
        VX_WARN("vx_common: varnexExecute: Error reading post data from client");
        return settledWith(rc);
    }
    if (!isNew) {
        closeKeepAliveStreams(transport);
    }
    if (setupFailed) {
        const char *host = transportGetHostname(transport);
        VX_DETAIL("vx_common: varnexExecute: SSL handhshake, Extended Handshake, or 100-Continue "
                  "timed out for %s:%d",
                  host != nullptr ? host : "(null)", transportGetPort(transport));
        htrequestSetRetriable(outgoing, 1);
        return settledWith(VX_MARK_DOWN);
    }
    if (refused) {
        VX_ERROR("vx_common: varnexExecute: Failed to write to %s:%d; the TLS connection "
                 "failed: %s",
                 transportGetHostname(transport), transportGetPort(transport), tls);
    }
    return {rc, false, true, isNew, timedOut, staleConnection(isNew, outgoing, timedOut)};
}

// Reads the answer to a written try. Partition-table headers are the plug-in's own: they never
// reach the browser, also not with a 503 that may be relayed.
TryOutcome readOutcome(Request *request, Stream *stream, bool isNew, bool fetchTable,
                       int64_t ioTimeout)
{
    HtClient *client = requestGetClient(request);
    HtRequest *outgoing = htclientGetRequest(client);
    HtResponse *response = htclientGetResponse(client);
    VX_DEBUG("vx_common: varnexExecute: Wrote the request; reading the response (timeout %d)",
             static_cast<int>(ioTimeout > INT32_MAX ? INT32_MAX : ioTimeout));
    htresponseSetRequestMethod(response, fetchTable ? "GET" : htrequestGetMethod(outgoing));
    const int read = htresponseRead(response, stream);
    if (!fetchTable) {
        stopArmBlock(configGetReqMetrics(requestGetConfig(request)),
                     requestGetRequestInfo(request));
    }
    const bool timedOut = (rerror(streamGetRio(stream)) & RIO_TIMED_OUT) != 0;
    const bool busy = read == 0 && answered503(response);
    const bool gotTable = (read != 0 || busy) && varnexTakePartitionTable(request, response);
    if (fetchTable) {
        return settledWith(fetchOutcome(request, read != 0, busy, gotTable, isNew, timedOut));
    }
    if (read != 0) {
        VX_DEBUG("vx_common: varnexExecute: Read the response; breaking out of loop");
        VX_DEBUG("vx_common: varnexExecute: Done with Request to app server processing");
        return settledWith(VX_OK);
    }
    // A 503 is an answer: the request stays retriable and the idle connections are good.
    if (busy) {
        return settledWith(ServerActionfromReadRC(request, client, timedOut ? 1 : 0));
    }
    if (isNew || htrequestGetRetriable(outgoing) == 0) {
        char tls[512];
        if (!timedOut && secureReadFailure(streamGetRio(stream), tls, sizeof tls)) {
            Transport *transport = requestGetTransport(request);
            VX_ERROR("vx_common: varnexExecute: Failed to read from a new stream to %s:%d; "
                     "the TLS connection failed: %s",
                     transportGetHostname(transport), transportGetPort(transport), tls);
        } else if (!timedOut) {
            VX_ERROR("vx_common: varnexExecute: Failed to read from a new stream; App Server may "
                     "have gone down during read");
        }
        htrequestSetRetriable(outgoing, 0);
    } else {
        if (!timedOut) {
            VX_DEBUG("vx_common: varnexExecute: Failed to read from an old stream; probably "
                     "Keep-Alive timeout fired");
        }
        closeKeepAliveStreams(requestGetTransport(request));
    }
    return {0, false, false, isNew, timedOut, staleConnection(isNew, outgoing, timedOut)};
}

// The result of a failed write or read that is not tried again on this server.
int settleFailure(Request *request, const TryOutcome &outcome)
{
    HtClient *client = requestGetClient(request);
    if (!outcome.wrote) {
        return ServerActionfromReadRC(request, client, outcome.timedOut ? 1 : 0);
    }
    int rc = outcome.rc;
    if (rc != VX_BODY_CONSUMED) {
        rc = VX_MARK_DOWN;
        htrequestSetRetriable(htclientGetRequest(client), 1);
    }
    VX_DEBUG("vx_common: varnexExecute: Failed to write with a %s stream; App Server may have gone "
             "down during write %s %s",
             outcome.isNew ? "new" : "existing", outcome.timedOut ? "(write timed out)" : "",
             rc == VX_BODY_CONSUMED ? "(will not retry)" : "(will retry)");
    return rc;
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
        const char *name = server != nullptr ? serverGetName(server) : "";
        VX_WARN("vx_common: Received 503; server %s available", name != nullptr ? name : "(null)");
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
    VX_DEBUG("vx_common: varnexExecute: Executing the transaction with the app server reqInfo is "
             "%suseExistingStream=%d, client->stream=%p",
             info != nullptr ? "OK" : "NULL", useExistingStream,
             static_cast<void *>(htclientGetStream(client)));
    if (client == nullptr || htclientGetRequest(client) == nullptr) {
        return VX_NO_MEMORY;
    }
    varnexReportState(info, 2);

    const AttemptSettings settings{
            waitForContinue,  connectTimeout, ioTimeout, useExtendedHandshake, ttl,
            useExistingStream};
    for (bool newOnly = false;; newOnly = true) {
        bool isNew = true;
        int code = VX_OK;
        Stream *stream = acquireStream(request, settings, newOnly, &isNew, &code);
        if (stream == nullptr) {
            VX_ERROR("vx_common: varnexExecute: Failed to create the stream");
            return code != 0 ? code : VX_MARK_DOWN;
        }
        // This attempt fetches a partition table instead of carrying the request.
        const bool fetchTable = info != nullptr && info->dwlmStatus == VX_PT_FETCH_WANTED;
        const int sent = sendAttempt(request, stream, waitForContinue, fetchTable);
        // The transaction waits on the application server from the write to the response
        // head: one block per try, closed here when the write failed. A server that answered
        // before the whole body was sent is read like any other: its answer is the browser's.
        if (sent != 0 && sent != HTREQUEST_ANSWERED && !fetchTable) {
            stopArmBlock(configGetReqMetrics(requestGetConfig(request)), info);
        }
        const TryOutcome outcome =
                sent != 0 && sent != HTREQUEST_ANSWERED
                        ? writeOutcome(request, stream, sent, isNew)
                        : readOutcome(request, stream, isNew, fetchTable, ioTimeout);
        if (outcome.settled) {
            return outcome.rc;
        }
        // A dead idle connection says nothing about the server: ask it once more on a new
        // connection, within this attempt. Moving on instead spends an attempt, and the next
        // choice may be a server that another request just found down.
        if (!outcome.staleConnection || newOnly) {
            return settleFailure(request, outcome);
        }
        if (outcome.wrote) {
            VX_DEBUG("vx_common: varnexExecute: Failed to write with an old stream, retrying on "
                     "same server.");
        } else {
            VX_DEBUG("vx_common: varnexExecute: Failed to read with an old stream, retrying on "
                     "same server.");
        }
        htclientSetStream(client, nullptr);
    }
}

int varnexWriteRequestReadResponse(Request *request, int64_t ioTimeoutOverride,
                                   int useExistingStream) noexcept
{
    RequestInfo *info = requestGetRequestInfo(request);
    VX_DEBUG("vx_common: varnexWriteRequestReadResponse: Enter reqInfo is %s",
             info != nullptr ? "OK" : "NULL");
    if (useExistingStream == 0) {
        const int rc = bufferBodyAhead(request);
        if (rc != 0) {
            varnexReportState(info, 0);
            return rc;
        }
    }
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
                varnexReportState(info, 0);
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
            varnexReportState(info, 0);
            return rc;
        }
        varnexReportServerStatus(request, rc);
        const char *name = serverGetName(server);
        const char *host = transportGetHostname(transport);
        name = name != nullptr ? name : "(null)";
        host = host != nullptr ? host : "(null)";
        if (rc == VX_TABLE_FETCHED && info->dwlmStatus == VX_PT_UPDATED) {
            VX_DEBUG("vx_common: varnexHandleRequest: Updated DWLM table retrieved from '%s' on "
                     "host '%s'",
                     name, host);
        } else if (rc == VX_TABLE_FETCHED) { // VX_PT_NONE_RECEIVED
            VX_ERROR("vx_common: varnexHandleRequest: Failed to retrieve update DWLM table "
                     "retrieved from '%s' on host '%s'; using WLM to route request",
                     name, host);
        } else {
            VX_ERROR("vx_common: varnexHandleRequest: Failed to execute the transaction to '%s' on "
                     "host '%s'; will try another one",
                     name, host);
        }
    }
    VX_ERROR("vx_common: varnexWriteRequestReadResponse: Failed to find an app server to handle "
             "this request");
    if (rc == VX_TABLE_FETCHED) {
        rc = VX_MARK_DOWN;
    }
    varnexReportState(info, 0);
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
    VxRequestIdentity who = varnexRequestIdentity(htclientGetRequest(requestGetClient(request)));
    VX_ERROR("[%s:/%s] vx_common: varnexRequestHandler: Failed to reply to the browser rc=%d",
             who.client, who.url, rc);
    return rc;
}
