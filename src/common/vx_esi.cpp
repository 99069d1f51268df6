// The ESI settings of a configuration.
#include "vx_esi.h"

#include <cstdlib>

#include "lib_util.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_property.h"

namespace
{

// 1 for "true", 0 for "false" (any case), −1 for anything else.
int parseBoolean(const char *value)
{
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
    return value != nullptr ? static_cast<int64_t>(strtoll(value, nullptr, 10)) : 0;
}

int32_t clampInt32(int64_t value)
{
    return value > INT32_MAX ? INT32_MAX
                             : (value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value));
}

} // namespace

int esiGetProperties(const Config *config, EsiProperties *properties)
{
    *properties = EsiProperties{1, 0, "VX-ESI", 10, 1024 * 1024, 0, 0, 0};
    // The Config keeps its properties newest first: configuration order is from the tail.
    ListElement *at = nullptr;
    configGetFirstProperty(config, &at);
    while (at != nullptr && at->next != nullptr) {
        at = at->next;
    }
    for (; at != nullptr; at = at->prev) {
        const auto *p = static_cast<const Property *>(at->item);
        const char *name = propertyGetName(p);
        const char *value = propertyGetValue(p);
        if (name == nullptr) {
            continue;
        }
        if (equalsIgnoreCase(name, "esiEnable")) {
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
            properties->deviceName = value != nullptr ? value : "";
        } else if (equalsIgnoreCase(name, "esiMaxIncludeDepth")) {
            properties->maxIncludeDepth = clampInt32(parseNumber(value));
        } else if (equalsIgnoreCase(name, "esiMaxCacheSize")) {
            const int64_t kilobytes = parseNumber(value);
            constexpr int64_t limit = INT64_MAX / 1024;
            properties->maxCacheSize =
                    (kilobytes > limit ? limit : (kilobytes < -limit ? -limit : kilobytes)) * 1024;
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
    if (pluginLogLevel == 42) {
        return 0;
    }
    if (pluginLogLevel == 0) {
        return 1;
    }
    if (pluginLogLevel >= 1 && pluginLogLevel <= 6) {
        return pluginLogLevel;
    }
    VX_WARN("vx_esi: esiInitialize: invalid log value ... assuming ERROR");
    return 1;
}
