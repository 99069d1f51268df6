// The ESI processor's start-up, its entry point for claimed requests and its clean-up.
#include "esi.h"

#include "esiMonitor.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiRules.h"
#include "esiUrl.h"
#include "esiUtil.h"

int esiInit(const char *deviceName, int32_t maxIncludeDepth, int64_t maxCacheSizeBytes,
            int invalidationMonitor, int32_t esiLogLevel, int enableToPassCookies,
            const EsiCallBacks *callbacks, int cacheidFull, int oldByPass)
{
    // Every step may run while requests of the previous configuration are still inside the
    // processor: settings are published as new generations, caches only get new limits.
    int rc = esiUtilInit(deviceName, maxIncludeDepth, esiLogLevel, callbacks);
    if (rc != 0) {
        return rc;
    }
    ESI_DEBUG("ESI: esiInit: initializing ...");
    if ((rc = esiRulesInit()) != 0) {
        return rc;
    }
    if ((rc = esiResponseInit(maxCacheSizeBytes, enableToPassCookies, oldByPass)) != 0) {
        return rc;
    }
    if ((rc = esiMonitorInit(invalidationMonitor)) != 0) {
        return rc;
    }
    ESI_TRACE("ESI:  esiInit->esiCacheidFull %d", cacheidFull);
    if ((rc = esiCacheidUrlFullInit(cacheidFull)) != 0) {
        return rc;
    }
    ESI_DEBUG("ESI: esiInit: successful initialization");
    return 0;
}

int esiHandleRequest(void *pluginRequest)
{
    ESI_DEBUG("ESI: esiHandleRequest");
    int rc = -1;
    // A page no cached response can answer is fetched before anything else is made for it:
    // most pages carry no Surrogate-Control and are relayed as they came, as without ESI.
    const bool fetched = esiResponsePageMayBeCached(pluginRequest) == 0;
    if (fetched) {
        const int fetch = esiResponseFetchPage(pluginRequest, &rc);
        if (fetch < 0) {
            ESI_DEBUG("ESI: esiHandleRequest: failed to get response");
            return rc;
        }
        if (fetch > 0) {
            rc = esiResponsePassThru(pluginRequest);
            if (rc != 0 && rc != 7) {
                ESI_ERROR("ESI: esiHandleRequest: failed to write response");
            }
            return rc;
        }
    }
    EsiRequest *request = esiRequestCreate(pluginRequest);
    if (request == nullptr) {
        ESI_ERROR("ESI: esiHandleRequest: failed to create request");
        return -1;
    }
    EsiResponse *page =
            fetched ? esiResponseGetFetched(request, &rc) : esiResponseGet(request, 0, false, &rc);
    if (page == nullptr) {
        ESI_DEBUG("ESI: esiHandleRequest: failed to get response");
        esiRequestDestroy(request);
        return rc;
    }
    // A page the request did not record (relayed as the application sent it) is still ours.
    const bool recorded = esiRequestGetFirstResponse(request, nullptr) == page;
    rc = esiResponseWrite(request);
    if (!recorded) {
        esiResponseRelease(page);
    }
    if (rc == 0) {
        esiRequestDestroy(request);
        ESI_DEBUG("ESI: esiHandleRequest: success");
        return 0;
    }
    if (rc != 7) {
        ESI_ERROR("ESI: esiHandleRequest: failed to write response");
    }
    esiRequestDestroy(request);
    return rc;
}

void esiClean()
{
    ESI_DEBUG("ESI: esiClean: stopping invalidators and cleaning cache");
    // Monitors are only told to stop and cached responses only lose the cache's reference:
    // requests that still hold one keep using it.
    esiMonitorClean();
    esiRulesCacheInvalidate();
    esiResponseCacheInvalidate();
}
