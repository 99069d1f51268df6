// The request path's side of a workload-management library: asking it for the servers of a
// request, and the failover loop over the servers it returned.

#include "lib_mpool.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_transport.h"
#include "vx_wlm.h"

namespace
{

// Host case is ignored but the texts must otherwise match: a name and the IP address of the same
// machine are different end points here.
bool sameEndPoint(const Transport *transport, const char *host, int port)
{
    const char *name = transportGetHostname(transport);
    return equalsIgnoreCase(name, host) && transportGetPort(transport) == port;
}

// An HTTPS transport of `config` to host:port with its security set-up, or none.
Transport *configSecureTransport(const Config *config, const char *host, int port)
{
    ListElement *groupCursor = nullptr;
    // Goes through groups, servers and their SSL transports with a separate cursor for each level,
    // so an inner walk does not disturb an outer one. The first match wins.
    for (ServerGroup *group = configGetFirstServerGroup(config, &groupCursor); group != nullptr;
         group = configGetNextServerGroup(config, &groupCursor)) {
        ListElement *serverCursor = nullptr;
        for (Server *server = serverGroupGetFirstServer(group, &serverCursor); server != nullptr;
             server = serverGroupGetNextServer(group, &serverCursor)) {
            ListElement *cursor = nullptr;
            for (Transport *t = serverGetFirstSSLTransport(server, &cursor); t != nullptr;
                 t = serverGetNextSSLTransport(server, &cursor)) {
                // A transport to the right host and port but without a security set-up is passed
                // over and the search goes on.
                if (sameEndPoint(t, host, port) && transportGetSecurityConfig(t) != nullptr) {
                    return t;
                }
            }
        }
    }
    return nullptr;
}

// The host texts stay the library's: the loop reads copies in the request's pool.
bool copyHostTexts(WlmHttpInfo *info, RequestInfo *requestInfo)
{
    MPool *pool = requestInfo != nullptr ? requestInfo->pool : nullptr;
    for (int i = 0; i < info->numServers; ++i) {
        // The copy replaces the pointer in the record itself. When a copy fails, the records
        // before it already point to their copies, and wlmExecute turns the false into
        // VX_NO_SOCKET.
        info->servers[i].host = mpoolStrdup(pool, info->servers[i].host);
        if (info->servers[i].host == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

// Leaves the server list on the request for wlmWriteRequestReadResponse, so it has to run first.
// Without a record on the request, that loop makes no attempt and gives VX_NO_SERVER.
int wlmExecute(Request *request) noexcept
{
    WlmHttpInfo *info = requestGetWLMInfo(request);
    // The record is made once and kept on the request, so a later call reuses it. It starts
    // zeroed, with a numServers of 0.
    if (info == nullptr) {
        RequestInfo *requestInfo = requestGetRequestInfo(request);
        info = static_cast<WlmHttpInfo *>(
                mpoolCalloc(requestInfo != nullptr ? requestInfo->pool : nullptr, 1,
                            static_cast<int32_t>(sizeof(WlmHttpInfo))));
        requestSetWLMInfo(request, info);
    }
    // A missing record or a failed populate gives VX_NO_SOCKET without asking for the list.
    // Otherwise the result of wlmGetServerList is passed on unchanged.
    int rc = info != nullptr && wlmPopulateHttpInfo(info, request) == 0 ? wlmGetServerList(info)
                                                                        : VX_NO_SOCKET;
    if (rc == 0 && !copyHostTexts(info, requestGetRequestInfo(request))) {
        VX_ERROR("vx_common: wlmExecute: Failed to copy the server names");
        rc = VX_NO_SOCKET;
    }
    if (rc != 0) {
        VX_ERROR("vx_common: wlmExecute: Failed to get the server list");
        return rc;
    }
    return VX_OK;
}

// Null means that this record cannot be used, and the loop in wlmWriteRequestReadResponse then
// moves to the next one.
Transport *wlmFindTransport(Request *request, const WlmServer *server) noexcept
{
    if (server == nullptr || server->host == nullptr) {
        return nullptr;
    }
    if (server->protocol != WLM_PROTOCOL_HTTPS) {
        return transportCacheGetTransport(server->host, server->port, server->protocol);
    }
    // The security set-up of an end point is the configuration's: an HTTPS server the
    // configuration does not know is refused rather than spoken to without one.
    Transport *transport =
            configSecureTransport(requestGetConfig(request), server->host, server->port);
    if (transport == nullptr) {
        VX_ERROR("vx_common: wlmFindTransport: No HTTPS transport to %s:%d in the configuration; "
                 "the server the wlm library named is skipped",
                 server->host, static_cast<int>(server->port));
    }
    return transport;
}

// Tries the servers in the order of the list until one gives a final result. If none does, the
// result of the last attempt is returned.
int wlmWriteRequestReadResponse(Request *request) noexcept
{
    RequestInfo *info = requestGetRequestInfo(request);
    const WlmHttpInfo *wlm = requestGetWLMInfo(request);
    const int count = wlm != nullptr ? wlm->numServers : 0;
    int rc = VX_NO_SERVER; // until a record gets an attempt
    for (int i = 0; i < count; ++i) {
        const WlmServer *server = &wlm->servers[i];
        Transport *transport = wlmFindTransport(request, server);
        if (transport == nullptr) {
            continue;
        }
        requestSetTransport(request, transport);
        requestInfoSetTransportInfo(info, transportGetHostname(transport),
                                    transportGetPort(transport));
        // No Server element bounds these servers: the configuration's WLM time-outs do.
        const Config *config = requestGetConfig(request);
        rc = varnexExecute(request, /*waitForContinue=*/0, configGetWLMConnectTimeout(config),
                           configGetWLMServerIOTimeout(config),
                           /*useExtendedHandshake=*/0, transportGetConnectionTTL(transport),
                           /*useExistingStream=*/0);
        const bool last = i == count - 1;
        // With three servers that all answer busy, the first two are closed and passed over, while
        // at i = 2 the result becomes VX_OK and goes on to the test for a final result.
        if (rc == VX_SERVER_BUSY && last) {
            rc = VX_OK; // the last server's 503 is the answer the browser gets
        }
        // Busy is kept out of the final results so that the next server gets its turn.
        if (vxResultIsFinal(rc) && rc != VX_SERVER_BUSY) {
            varnexReportServerStatus(request, rc);
            // A browser I/O error is the one final result that is not followed by
            // varnexReportState.
            if (rc != VX_BROWSER_IO) {
                varnexReportState(info, 0);
            }
            return rc;
        }
        // The attempt is reported before the loop goes on. The call does nothing when the request
        // has no server or no server group.
        varnexReportServerStatus(request, rc);
        if (rc == VX_SERVER_BUSY) {
            varnexCloseConnection(request);
            continue;
        }
        const char *host = transportGetHostname(transport);
        VX_ERROR("vx_common: varnexWriteRequestReadResponse: Failed to execute the transaction on "
                 "host '%s:%d' named by the wlm library; will try the next one",
                 host != nullptr ? host : "(null)", transportGetPort(transport));
    }
    VX_ERROR("vx_common: varnexWriteRequestReadResponse: Failed to find an app server to handle "
             "this request");
    varnexReportState(info, 0);
    return rc;
}
