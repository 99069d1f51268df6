// The ESI processor's start-up and entry point: initialisation with the plug-in's callback
// table and settings, the handler the forwarding path calls for every claimed request when
// ESI is on, and the clean-up when it is turned off.
#ifndef ESI_H
#define ESI_H

#include <cstdint>

struct EsiCallBacks;

// Initialises (or re-initialises, at a reload) every part of the processor: 0, or the first
// failing step's result.
int esiInit(const char *deviceName, int32_t maxIncludeDepth, int64_t maxCacheSizeBytes,
            int invalidationMonitor, int32_t esiLogLevel, int enableToPassCookies,
            const EsiCallBacks *callbacks, int cacheidFull, int oldByPass);
// Serves one claimed request (the plug-in request): 0, or a result code (7: the browser left).
int esiHandleRequest(void *request);
// Stops the monitors and empties both caches. Objects a request still holds stay valid.
void esiClean();

#endif
