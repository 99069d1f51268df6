// The ESI settings of a configuration.
#include "vx_esi.h"

#include <cstdlib>
#include <strings.h>

#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_property.h"

namespace
{

// 1 for "true", 0 for "false" (any case), −1 for anything else.
int parseBoolean(const char *value)
{
    if (value != nullptr && strcasecmp(value, "true") == 0) {
        return 1;
    }
    if (value != nullptr && strcasecmp(value, "false") == 0) {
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
        if (strcasecmp(name, "esiEnable") == 0) {
            properties->enable = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' "
                        "... ESI disabled");
            }
        } else if (strcasecmp(name, "esiInvalidationMonitor") == 0) {
            properties->invalidationMonitor = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiInvalidationMonitor' must be "
                        "'true' or 'false' ... disabling invalidation monitor");
            }
        } else if (strcasecmp(name, "esiDeviceName") == 0) {
            properties->deviceName = value != nullptr ? value : "";
        } else if (strcasecmp(name, "esiMaxIncludeDepth") == 0) {
            properties->maxIncludeDepth = clampInt32(parseNumber(value));
        } else if (strcasecmp(name, "esiMaxCacheSize") == 0) {
            const int64_t kilobytes = parseNumber(value);
            constexpr int64_t limit = INT64_MAX / 1024;
            properties->maxCacheSize =
                    (kilobytes > limit ? limit : (kilobytes < -limit ? -limit : kilobytes)) * 1024;
        } else if (strcasecmp(name, "esiEnableToPassCookies") == 0) {
            properties->enableToPassCookies = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiEnableToPassCookies' must be "
                        "'true' or 'false' ... esiEnableToPassCookies defaulting to false");
            }
        } else if (strcasecmp(name, "esiCacheidFull") == 0) {
            properties->cacheidFull = parseBoolean(value) == 1 ? 1 : 0;
            if (parseBoolean(value) < 0) {
                VX_WARN("vx_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or "
                        "'false' ... esiCacheidFull defaulting to False");
            }
            VX_TRACE("vx_esi: esiInitialize: setting esiCacheidFull to %d",
                     properties->cacheidFull);
        } else if (strcasecmp(name, "ESIOldByPass") == 0) {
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
