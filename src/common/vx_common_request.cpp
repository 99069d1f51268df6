// One request's life in the core: begun (its Config reference), handled (route, outside
// information, trusted proxy, metrics, the outgoing request, the handler), and ended exactly
// once (metrics, its connection, its server hold, its pool, its Config reference); and the
// two reports every step makes about it, its state to the web server and who asked.
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_reqmetrics.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server_group.h"
#include "vx_transport.h"
#include "vx_wlm.h"

std::atomic<VxRequestHandler> requestHandler{varnexRequestHandler};

void varnexReportState(RequestInfo *info, int state) noexcept
{
    if (vxCallbacks != nullptr && vxCallbacks->setStatus != nullptr && info != nullptr &&
        info->callbackArg != nullptr) {
        vxCallbacks->setStatus(info, state);
    }
}

VxRequestIdentity varnexRequestIdentity(const HtRequest *outgoing) noexcept
{
    const char *host = htrequestGetHeader(outgoing, "$VXRH");
    const char *client = host != nullptr ? host : htrequestGetHeader(outgoing, "$VXRA");
    const char *url = htrequestGetURL(outgoing);
    if (url != nullptr && url[0] == '/') {
        ++url;
    }
    return {client != nullptr ? client : "", url != nullptr ? url : ""};
}

int varnexBeginRequest(Request *request) noexcept
{
    VX_TRACE("vx_common: varnexBeginRequest: Beginning a client request");
    RequestInfo *info = requestGetRequestInfo(request);
    if (info == nullptr) {
        VX_ERROR("vx_common: varnexBeginRequest: Request Info is NULL");
        return VX_NOT_ACCEPTABLE;
    }
    if (info->hostname == nullptr) {
        info->hostname = "localhost";
    }
    if (info->uri == nullptr) {
        VX_ERROR("vx_common: varnexBeginRequest: Request Info URI is NULL");
        return VX_NOT_ACCEPTABLE;
    }
    if (info->encodedUri == nullptr) {
        VX_ERROR("vx_common: varnexBeginRequest: Request Info Encoded URI is NULL");
        return VX_NOT_ACCEPTABLE;
    }
    // A request that already holds a reference keeps it: taking a second one would leave one
    // release short, and the route it was claimed for was decided on that Config.
    if (requestGetConfig(request) == nullptr) {
        Config *config = varnexTakeRequestConfig(info, "varnexBeginRequest");
        if (config == nullptr) {
            VX_ERROR("vx_common: varnexBeginRequest: No configuration is loaded");
        }
        requestSetConfig(request, config);
    }
    VX_DETAIL("vx_common: varnexBeginRequest: Request is: host='%s'; uri='%s'", info->hostname,
              info->uri);
    return VX_OK;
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

    rc = requestHandler.load(std::memory_order_acquire)(&request);
    reqMetricsDetailSetRc(info->reqMetricsDetail, rc);
    if (rc != 0) {
        if (rc != VX_BROWSER_IO) {
            VxRequestIdentity who =
                    varnexRequestIdentity(htclientGetRequest(requestGetClient(&request)));
            VX_ERROR("[%s:/%s] vx_common: varnexHandleRequest: Failed to handle request rc=%d",
                     who.client, who.url, rc);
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

int varnexEndRequest(Request *request) noexcept
{
    VX_DETAIL("vx_common: varnexEndRequest: Ending the request");
    if (request == nullptr) {
        return VX_OK;
    }
    RequestInfo *info = requestGetRequestInfo(request);
    Config *config = requestGetConfig(request);
    HtClient *client = requestGetClient(request);

    // The trace line reads the correlator text and the detail, which live in the pool.
    const ReqMetrics *metrics = configGetReqMetrics(config);
    if (info != nullptr && reqMetricsIsRmEnabled(metrics) != 0) {
        reqMetricsReqStop(metrics, info);
    }

    // The connection: back to the queue of the transport it was opened to only when this
    // request's exchange ended exactly at its framing end; anything else would hand the
    // next request (perhaps another user's) the rest of this one.
    if (Stream *stream = htclientDetachStream(client)) {
        Transport *transport = streamGetTransport(stream);
        if (transport == nullptr) {
            transport = requestGetTransport(request);
        }
        const bool reusable = transport != nullptr && !streamIsClosing(stream) &&
                              htresponseBodyComplete(htclientGetResponse(client)) != 0;
        const char *host = transport != nullptr ? transportGetHostname(transport) : "";
        host = host != nullptr ? host : "(null)";
        const int port = transport != nullptr ? transportGetPort(transport) : 0;
        const int socket = streamGetSocket(stream);
        if (reusable) {
            flushStream(stream);
            if (transportStreamEnqueue(transport, stream)) {
                VX_DEBUG("vx_common: varnexEndRequest: socket %d was added back to %s:%d queue",
                         socket, host, port);
            }
        } else {
            VX_DEBUG("vx_common: varnexEndRequest: socket %d to %s:%d will be closed", socket, host,
                     port);
            destroyStream(stream);
        }
    }
    requestSetClient(request, nullptr);

    // Pending connection and retrying mark, under the group's mutex, while the Config (and
    // so the server) is still referenced.
    varnexReleaseServer(request);

    if (info != nullptr && info->pool != nullptr) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
        // Its texts lived in the pool.
        extRequestInfoInit(&info->extRequestInfo);
        info->reqMetricsDetail = nullptr;
        info->reqMetricsCorrelator = nullptr;
    }
    requestSetServer(request, nullptr);
    requestSetTransport(request, nullptr);
    requestSetServerGroup(request, nullptr);
    requestSetVhostGroup(request, nullptr);
    if (config != nullptr) {
        requestSetConfig(request, nullptr);
        varnexReleaseConfig(config);
    }
    return VX_OK;
}
