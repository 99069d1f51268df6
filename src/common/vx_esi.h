// The plug-in's side of the ESI processor: the callback table through which the processor
// reaches the plug-in, and the ESI settings read from the configuration's properties.
//
// One unit in two source files: vx_esi.cpp (settings) and vx_esi_callbacks.cpp (the table).
// Log lines start with "vx_esi: ", or with "ESI: " where the processor's own lines are named.
#ifndef VX_ESI_H
#define VX_ESI_H

#include <cstdint>

#include "esiCallBacks.h"
#include "esiMonitor.h"

struct Config;
struct Request;

// ==== Callback table (vx_esi_callbacks.cpp) ====
// Every slot filled; a request is a plug-in Request. Safe to call from a request thread and
// from a monitor thread: a copy (myRequestCopy) refers only to its own configuration and
// never to the browser's request object.
extern const EsiCallBacks esiCallBacks;
// The monitor's choice of server (esiMonitor.h), on the same requests.
extern const EsiMonitorPluginCalls esiMonitorCalls;

// ==== Settings (vx_esi.cpp) ====

// The ESI properties of a configuration, with their defaults.
struct EsiProperties {
    int32_t enable;              // "esiEnable": true
    int32_t invalidationMonitor; // "esiInvalidationMonitor": false
    const char *deviceName;      // "esiDeviceName": "VX-ESI"; points into the Config
    int32_t maxIncludeDepth;     // "esiMaxIncludeDepth": 10
    int64_t maxCacheSize;        // bytes: "esiMaxCacheSize" in kilobytes × 1024 (1048576)
    int32_t enableToPassCookies; // "esiEnableToPassCookies": false
    int32_t cacheidFull;         // "esiCacheidFull": false
    int32_t oldByPass;           // "ESIOldByPass": false
    int32_t maxIncludes;         // "esiMaxIncludes": 1000 includes per page; below 1: 1000
};

// Reads the ESI properties of `config` (names ignoring case, in configuration order, so a
// later one overrides an earlier one). A boolean that is neither "true" nor "false" (any
// case) turns its setting off with a warning; numbers are read from their leading decimal
// digits (none: 0). `config` may be none (the defaults). Always 1.
int esiGetProperties(const Config *config, EsiProperties *properties);
// The ESI log level for a plug-in log level: 0 gives 1, 1 to 6 the same, 42 gives 0; any other
// gives 1 with a warning.
int32_t esiLogLevelForPluginLevel(int pluginLogLevel);

// ==== Start-up (vx_esi.cpp) ====

using VxRequestHandler = int (*)(Request *request);

// Sets the ESI processor up from the properties of `config` (the plug-in's log level gives
// the ESI level): the handler to install, esiRequestHandler, or none when ESI is off or its
// initialisation failed (then the processor's caches are cleaned). Called by the
// configuration lifecycle after every successful load, under configMutex.
VxRequestHandler esiInitialize(const Config *config, int pluginLogLevel);
// Serves a claimed request through the ESI processor. A page without Surrogate-Control goes
// through the plug-in's own relay, with the results varnexRequestHandler gives.
int esiRequestHandler(Request *request) noexcept;

#endif
