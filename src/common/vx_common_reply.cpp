// The reply to the browser: the application server's status and headers, then its body in
// pieces as they arrive, through the web server's callbacks.

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mutex.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

// A body delimited by the close ends normally there, unless the read failed or timed out.
bool endedAtClose(const HtResponse *response, const Rio *rio)
{
    // A negative length together with no chunking means the response carried no framing, so only
    // the close can mark its end. A body announced as 500 bytes that stops at 200 fails the first
    // test whatever the error bits say, and so does a chunked one that breaks off; both count as a
    // server failure.
    return htresponseGetContentLength(response) < 0 && htresponseGetChunked(response) == 0 &&
           (rerror(rio) & (RIO_READ_FAILED | RIO_TIMED_OUT | RIO_HARD_FAILURE)) == 0;
}

// The application server failed in the middle of the body: charge it, without counting the
// request again.
void chargeServer(Request *request, HtClient *client, Rio *rio)
{
    const int timedOut = (rerror(rio) & RIO_TIMED_OUT) != 0 ? 1 : 0;
    // The timeout flag goes into the choice of action, so a server that was too slow can be
    // treated differently from one whose connection broke.
    int action = ServerActionfromReadRC(request, client, timedOut);
    Server *server = requestGetServer(request);
    ServerGroup *group = requestGetServerGroup(request);
    if (server != nullptr && group != nullptr) {
        // The group's mutex is held until the end of this block, because the server's failover
        // status is shared with other requests.
        MutexGuard guard(serverGroupGetMutex(group));
        serverSetFailoverStatusJustMarkDown(server, action);
    }
}

} // namespace

// Sends headers first, then the body one block at a time, so a large reply is never gathered
// whole. A nonzero return means a write callback failed, or that the client or response was
// absent; a failed body read is dealt with here and still returns VX_OK.
int varnexReplyToBrowser(Request *request) noexcept
{
    VX_TRACE("vx_common: varnexReplyToBrowser");
    RequestInfo *info = requestGetRequestInfo(request);
    HtClient *client = requestGetClient(request);
    HtRequest *outgoing = htclientGetRequest(client);
    HtResponse *response = htclientGetResponse(client);
    if (client == nullptr || response == nullptr) {
        return VX_NO_MEMORY;
    }

    int rc = VX_OK;
    if (vxCallbacks != nullptr && vxCallbacks->writeHeaders != nullptr) {
        rc = vxCallbacks->writeHeaders(info, response);
    }
    if (rc != 0) {
        // VX_BROWSER_IO is kept out of the error log here and below, and varnexHandleRequest does
        // the same.
        if (rc != VX_BROWSER_IO) {
            VxRequestIdentity who = varnexRequestIdentity(outgoing);
            VX_ERROR("[%s:/%s] vx_common: varnexReplyToBrowser: Failed to write the headers "
                     "rc=%d",
                     who.client, who.url, rc);
        }
        varnexCloseConnection(request); // its body was never read
        return rc;
    }
    const char *method = htrequestGetMethod(outgoing);
    if (equalsIgnoreCase(method, "HEAD")) {
        VX_DEBUG("vx_common: varnexReplyToBrowser: Head request so no body to read");
        // The connection stays attached to the client; varnexEndRequest decides whether it can be
        // queued again.
        return VX_OK;
    }
    varnexReportState(info, 7);

    Stream *stream = htclientGetStream(client);
    const int blockSize = configGetResponseChunkSize(requestGetConfig(request));
    int length = 0;
    while (stream != nullptr) {
        char *data = htresponseReadBody(response, stream, blockSize, &length);
        if (data == nullptr) {
            break;
        }
        VX_DEBUG("vx_common: varnexReplyToBrowser: Read body of length |%d|", length);
        if (length <= 0) {
            break;
        }
        if (vxCallbacks != nullptr && vxCallbacks->writeBody != nullptr) {
            rc = vxCallbacks->writeBody(info, data, length);
        }
        // Bytes are counted only once the write has succeeded, so a block the browser refused is
        // not in the metrics.
        if (rc == 0 && info != nullptr) {
            reqMetricsDetailAddBytesOut(info->reqMetricsDetail, length);
        }
        if (rc != 0) {
            if (rc != VX_BROWSER_IO) {
                VxRequestIdentity who = varnexRequestIdentity(outgoing);
                VX_ERROR("[%s:/%s] vx_common: varnexReplyToBrowser: Failed to write the chunked "
                         "body to the browser rc=%d",
                         who.client, who.url, rc);
            }
            break;
        }
    }

    if (rc != 0) {
        // The rest of the body is still on the connection.
        varnexCloseConnection(request);
    } else if (stream != nullptr && length < 0) {
        // A negative length is an abnormal stop or a close, while zero leaves the connection for
        // varnexEndRequest to judge.
        Rio *rio = streamGetRio(stream);
        if (!endedAtClose(response, rio)) {
            chargeServer(request, client, rio);
        }
        // Needed even after a normal end at the close, since that connection can't carry another
        // request.
        varnexCloseConnection(request);
    }

    if (rc != VX_BROWSER_IO) {
        varnexReportState(info, 0);
    }
    if (rc != 0) {
        if (rc != VX_BROWSER_IO) {
            VxRequestIdentity who = varnexRequestIdentity(outgoing);
            VX_ERROR("[%s:/%s] vx_common: varnexReplyToBrowser: Failed to reply to the browser "
                     "rc=%d",
                     who.client, who.url, rc);
        }
        return rc;
    }
    return VX_OK;
}
