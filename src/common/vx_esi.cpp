// The ESI settings of a configuration.
#include "vx_esi.h"

#include <cstdlib>

#include "esi.h"
#include "esiResponse.h"
#include "lib_htclient.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_property.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"

namespace
{

// 1 for "true", 0 for "false" (any case), −1 for anything else.
int parseBoolean(const char *value)
{
    // The whole value has to match, so "yes", "on" or "1" give −1. Callers use the third result to
    // tell a mistyped value, which earns a warning, from a plain "false".
    if (equalsIgnoreCase(value, "true")) {
        return 1;
    }
    if (equalsIgnoreCase(value, "false")) {
        return 0;
    }
    return -1;
}

// The leading decimal number of `value` (sign allowed), clamped to the 64-bit range; 0 without
// digits.
int64_t parseNumber(const char *value)
{
    // strtoll stops at the first character that is no digit and saturates on overflow: "20MB"
    // gives 20, "abc" gives 0.
    return value != nullptr ? static_cast<int64_t>(strtoll(value, nullptr, 10)) : 0;
}

// Saturates where a bare cast would change the value: 3000000000 becomes 2147483647, not a
// negative number.
int32_t clampInt32(int64_t value)
{
    return value > INT32_MAX ? INT32_MAX
                             : (value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value));
}

} // namespace

// The defaults are filled in by position, so their order must follow the fields of EsiProperties.
// Names that match no branch are ignored, since the list holds the properties of the whole
// configuration.
int esiGetProperties(const Config *config, EsiProperties *properties)
{
    *properties = EsiProperties{1, 0, "VX-ESI", 10, 1024 * 1024, 0, 0, 0, 1000};
    // The Config keeps its properties newest first: configuration order is from the tail.
    ListElement *at = nullptr;
    // With no properties `at` stays null and both loops are skipped, which leaves the defaults.
    configGetFirstProperty(config, &at);
    while (at != nullptr && at->next != nullptr) {
        at = at->next;
    }
    // Going back from the tail lets the newest entry write last. For a list of esiMaxIncludes 50
    // then 20, 20 is stored first and 50 replaces it.
    for (; at != nullptr; at = at->prev) {
        const auto *p = static_cast<const Property *>(at->item);
        const char *name = propertyGetName(p);
        const char *value = propertyGetValue(p);
        if (name == nullptr) {
            continue;
        }
        if (equalsIgnoreCase(name, "esiEnable")) {
            // Anything but "true" stores 0, even though the default is 1: a mistyped value turns
            // ESI off, it does not fall back to the default.
            properties->enable = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' "
                        "... ESI disabled");
            }
        } else if (equalsIgnoreCase(name, "esiInvalidationMonitor")) {
            properties->invalidationMonitor = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiInvalidationMonitor' must be "
                        "'true' or 'false' ... disabling invalidation monitor");
            }
        } else if (equalsIgnoreCase(name, "esiDeviceName")) {
            // Only the pointer is kept, so it is valid no longer than the property's own text.
            properties->deviceName = value != nullptr ? value : "";
        } else if (equalsIgnoreCase(name, "esiMaxIncludeDepth")) {
            // Only the width is limited here: zero and negative depths are passed on as they are,
            // and a value without digits stores 0, not the default 10.
            properties->maxIncludeDepth = clampInt32(parseNumber(value));
        } else if (equalsIgnoreCase(name, "esiMaxCacheSize")) {
            const int64_t kilobytes = parseNumber(value);
            // The largest kilobyte count whose product with 1024 still fits in 64 bits,
            // 9007199254740991.
            constexpr int64_t limit = INT64_MAX / 1024;
            if (kilobytes < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiMaxCacheSize' must not be "
                        "negative ... using 1024");
                properties->maxCacheSize = 1024 * 1024;
            } else {
                // The clamp comes before the multiplication because signed overflow is undefined.
                // 2048 gives 2097152 bytes, and 0 is accepted as 0.
                properties->maxCacheSize = (kilobytes > limit ? limit : kilobytes) * 1024;
            }
        } else if (equalsIgnoreCase(name, "esiMaxIncludes")) {
            const int64_t count = parseNumber(value);
            // A value without digits was parsed as 0, so it lands here together with zero and
            // negative counts.
            if (count < 1) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiMaxIncludes' must be a positive "
                        "number ... using 1000");
            }
            properties->maxIncludes = count < 1 ? 1000 : clampInt32(count);
        } else if (equalsIgnoreCase(name, "esiEnableToPassCookies")) {
            properties->enableToPassCookies = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiEnableToPassCookies' must be "
                        "'true' or 'false' ... esiEnableToPassCookies defaulting to false");
            }
        } else if (equalsIgnoreCase(name, "esiCacheidFull")) {
            properties->cacheidFull = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or "
                        "'false' ... esiCacheidFull defaulting to False");
            }
            VX_TRACE("vx_esi: esiInitialize: setting esiCacheidFull to %d",
                     properties->cacheidFull);
        } else if (equalsIgnoreCase(name, "ESIOldByPass")) {
            properties->oldByPass = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiOldByPass' must be 'true' or "
                        "'false' ... esiOldByPass defaulting to false");
            }
            VX_TRACE("vx_esi: esiInitialize: setting esiOldByPass to %d", properties->oldByPass);
        }
    }
    return 1;
}

int32_t esiLogLevelForPluginLevel(int pluginLogLevel)
{
    // Tested ahead of the range below, which would otherwise send 42 to the warning.
    if (pluginLogLevel == 42) {
        return 0;
    }
    if (pluginLogLevel == 0) {
        return 1;
    }
    if (pluginLogLevel >= 1 && pluginLogLevel <= 6) {
        return pluginLogLevel;
    }
    // Reached by negative levels and by those above 6 other than 42.
    VX_WARN("vx_esi: esiInitialize: invalid log value ... assuming ERROR");
    return 1;
}

namespace
{

// The processor hands requests around as void pointers; the cast holds only for a pointer that
// began as a Request.
HtClient *clientOf(void *request)
{
    return requestGetClient(static_cast<Request *>(request));
}

int pluginHasStream(void *request)
{
    // Turns 0 once requestStreamEnd has detached the stream from the client.
    return htclientGetStream(clientOf(request)) != nullptr ? 1 : 0;
}

int pluginStreamReusable(void *request)
{
    HtClient *client = clientOf(request);
    Stream *stream = htclientGetStream(client);
    // The same conditions on stream and response under which requestStreamEnd queues a connection,
    // so the two should change together. A body not read to its end would be taken for the answer
    // to the next request. This call only asks; the stream stays attached.
    return stream != nullptr && streamIsClosing(stream) == 0 &&
                           htresponseBodyComplete(htclientGetResponse(client)) != 0
                   ? 1
                   : 0;
}

// The relay of a page that needs no ESI, with the results and lines varnexRequestHandler
// gives for it.
int pluginReplyToBrowser(void *r)
{
    auto *request = static_cast<Request *>(r);
    const int rc = varnexReplyToBrowser(request);
    if (rc == VX_OK || rc == VX_BROWSER_IO) {
        return VX_OK; // a browser that went away is not a failure of the plug-in
    }
    // The identity is looked up only on this failure path, where the log line needs it.
    VxRequestIdentity who = varnexRequestIdentity(htclientGetRequest(requestGetClient(request)));
    VX_ERROR("[%s:/%s] vx_esi: esiRequestHandler: Failed to reply to the browser rc=%d", who.client,
             who.url, rc);
    return rc;
}

void pluginPageFetchFailed(void *, int rc)
{
    // A browser that went away says nothing about the app servers, so that result is not logged as
    // one.
    if (rc != VX_BROWSER_IO) {
        VX_ERROR("vx_esi: esiRequestHandler: Failed to find an app server to handle this "
                 "request");
    }
}

// Holding ends with one flush of what the web server kept.
int pluginHoldBody(void *r, int hold)
{
    auto *request = static_cast<Request *>(r);
    // Read before the setter overwrites it, because the flush depends on the change from held to
    // not held.
    const bool held = requestGetHoldBody(request) != 0;
    requestSetHoldBody(request, hold);
    // Calls with hold 1, 0, 0 flush once, at the second call: the third finds the flag already
    // clear. While the flag is set, writeResponseBody sends its pieces through writeBodyHeld if
    // the web server offers it.
    if (hold != 0 || !held || vxCallbacks == nullptr || vxCallbacks->flushBody == nullptr) {
        return VX_OK;
    }
    return vxCallbacks->flushBody(requestGetRequestInfo(request));
}

// Filled by position, so the order must match EsiPluginCalls. Its static storage keeps the address
// given to esiResponseSetPluginCalls valid after esiInitialize returns.
constexpr EsiPluginCalls pluginCalls = {pluginHasStream, pluginStreamReusable, pluginReplyToBrowser,
                                        pluginPageFetchFailed, pluginHoldBody};

} // namespace

// Being noexcept, it ends the process if an exception leaves esiHandleRequest; failures have to
// come back as result codes.
int esiRequestHandler(Request *request) noexcept
{
    VX_DEBUG("vx_esi: esiRequestHandler");
    return esiHandleRequest(request);
}

VxRequestHandler esiInitialize(const Config *config, int pluginLogLevel)
{
    VX_TRACE("vx_esi: esiInitialize");
    EsiProperties p{};
    esiGetProperties(config, &p);
    // Leaves before the log level is mapped, so an invalid level brings a warning only when ESI is
    // enabled.
    if (p.enable == 0) {
        VX_DEBUG("vx_esi: esiInitialize: ESI processor disabled");
        esiClean();
        return nullptr;
    }
    const int32_t level = esiLogLevelForPluginLevel(pluginLogLevel);
    // Both call tables and the include limit are in place before esiInit runs.
    esiResponseSetPluginCalls(&pluginCalls);
    esiMonitorSetPluginCalls(&esiMonitorCalls);
    esiResponseSetMaxIncludes(p.maxIncludes);
    // Here 0 means success, unlike esiGetProperties, which returns 1. The device name passed still
    // points into `config`.
    if (esiInit(p.deviceName, p.maxIncludeDepth, p.maxCacheSize, p.invalidationMonitor, level,
                p.enableToPassCookies, &esiCallBacks, p.cacheidFull, p.oldByPass) != 0) {
        VX_WARN("vx_esi: esiInitialize: failed to initialize ESI processor ... ESI disabled");
        return nullptr;
    }
    VX_DEBUG("vx_esi: esiInitialize: ESI processor enabled");
    return esiRequestHandler;
}
