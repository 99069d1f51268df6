// Self-contained requests (made for fragments fetched on their own) and duplicates of a
// request. Kept apart from the record's accessors: these reach the configuration lifecycle
// and the end of a request, which the accessors' users need not link.
#include <cstdlib>

#include "lib_htclient.h"
#include "lib_mpool.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"

Request *requestCreate()
{
    auto *request = static_cast<Request *>(calloc(1, sizeof(Request)));
    if (request == nullptr) {
        VX_ERROR("%s: requestCreate: malloc failed", "VXRequest");
        return nullptr;
    }
    requestInit(request);
    // Each failure undoes exactly the steps before it: the request has not begun, so it is
    // not ended through varnexEndRequest.
    RequestInfo *info = requestInfoCreate();
    if (info == nullptr) {
        VX_ERROR("vx_request: requestCreate: failed to create request info");
        free(request);
        return nullptr;
    }
    requestSetRequestInfo(request, info);
    Config *config = varnexGetConfig();
    if (config == nullptr) {
        VX_ERROR("vx_request: requestCreate: failed to get config");
        requestInfoDestroy(info);
        free(request);
        return nullptr;
    }
    requestSetConfig(request, config);
    HtClient *client = htclientCreate(info->pool, configGetMaximumHeaders(config));
    if (client == nullptr) {
        VX_ERROR("vx_request: requestCreate: failed to create client");
        varnexReleaseConfig(config);
        requestInfoDestroy(info);
        free(request);
        return nullptr;
    }
    requestSetClient(request, client);
    varnexSetClientHooks(client, info);
    return request;
}

Request *requestDup(const Request *source)
{
    RequestInfo *info = requestGetRequestInfo(source);
    MPool *pool = info != nullptr ? info->pool : nullptr;
    auto *request =
            pool != nullptr ? static_cast<Request *>(mpoolAlloc(pool, sizeof(Request))) : nullptr;
    if (request == nullptr) {
        VX_ERROR("%s: requestCreate: malloc failed", "VXRequest");
        return nullptr;
    }
    requestInit(request);
    requestSetRequestInfo(request, info);
    requestSetConfig(request, requestGetConfig(source));
    if (const HtClient *client = requestGetClient(source); client != nullptr) {
        HtClient *copy = htclientDup(client);
        if (copy == nullptr) {
            VX_ERROR("vx_request: requestDup: failed to duplicate the client");
            return nullptr; // the record goes away with the pool
        }
        requestSetClient(request, copy);
    }
    return request;
}

void requestDestroy(Request *request)
{
    if (request == nullptr) {
        return;
    }
    // Ending destroys the request information's pool (and clears it there) and releases the
    // Config; the record itself is ours.
    varnexEndRequest(request);
    requestInfoDestroy(requestGetRequestInfo(request));
    free(request);
}
