// The byte format of an invalidation monitor's connection, both ways, and the loop that
// serves the servlet's messages. It reads from a source of input pieces and writes to a sink
// of output pieces, so the monitor runs it on its connection while tests and the fuzzer feed
// it bytes. All integers are big-endian two's complement; a string is a signed 16-bit length
// followed by that many bytes.
#ifndef ESI_MONITOR_WIRE_H
#define ESI_MONITOR_WIRE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The next piece of input: data with *length > 0; none or *length <= 0 ends the input.
using EsiMonitorSource = const char *(*) (void *context, int *length);
// Writes one piece of output: 0, or non-zero when the write failed.
using EsiMonitorSink = int (*)(void *context, const char *data, int length);

// What the messages act on: the caches and the process, or a test's stand-ins.
struct EsiMonitorActions {
    int64_t (*pid)();
    void (*resetCounters)();                         // message 3: both caches' counters
    void (*invalidateAll)();                         // message 4: empties both caches
    void (*invalidateGroup)(const char *id);         // message 5: one dependency ID
    long long (*counter)(int tag);                   // a gather's counter by its tag (7 to 15)
    void (*cacheIds)(std::vector<std::string> *ids); // copies, soonest expiry first
};

// Message types from the servlet, and the tags of the gather reply.
enum : int32_t {
    ESI_MSG_PID = 1,
    ESI_MSG_GATHER = 2,
    ESI_MSG_RESET = 3,
    ESI_MSG_INVALIDATE_ALL = 4,
    ESI_MSG_INVALIDATE_ID = 5,
    ESI_TAG_END = 6,
    ESI_TAG_HITS = 7,
    ESI_TAG_MISSES_BY_URL = 8,
    ESI_TAG_MISSES_BY_ID = 9,
    ESI_TAG_EXPIRES = 10,
    ESI_TAG_EVICTIONS = 11,
    ESI_TAG_CACHE_ENTRY = 12,
    ESI_TAG_INV_REQUESTS = 14,
    ESI_TAG_INV_ELEMENTS = 15,
};

// Gather bits that ask for the cache's entries.
inline constexpr int32_t ESI_GATHER_ENTRIES = 0x1000;
inline constexpr int32_t ESI_MONITOR_OUT_CAPACITY = 4196; // bytes collected before a flush
inline constexpr int32_t ESI_MONITOR_STRING_MAX = 32767;  // longest string either way

// One connection's reading and writing state.
struct EsiMonitorWire {
    EsiMonitorSource source;
    EsiMonitorSink sink;
    void *context; // handed to source and sink
    const EsiMonitorActions *actions;
    std::atomic<int> stopped; // set by any thread; the loop ends at its next check
    const char *inCursor;     // the unread part of the last piece
    const char *inEnd;
    char *str;           // the last string read, terminated; grown up to STRING_MAX + 1
    int32_t strCap;      // bytes of str
    int32_t outLen;      // bytes waiting in out
    int32_t writeFailed; // a write to the sink failed
    char out[ESI_MONITOR_OUT_CAPACITY];
};

// Why the loop ended.
enum : int {
    ESI_MONITOR_END_STOPPED = 0, // stopped from outside, or the input ended
    ESI_MONITOR_END_WRITE = 1,   // a write failed
    ESI_MONITOR_END_INVALID = 2, // an invalid message type
};

void esiMonitorWireInit(EsiMonitorWire *wire, EsiMonitorSource source, EsiMonitorSink sink,
                        void *context, const EsiMonitorActions *actions);
// Releases the string buffer.
void esiMonitorWireClean(EsiMonitorWire *wire);
// Reads and serves messages until the input ends, a write fails, an invalid type arrives or
// the wire is stopped. One of ESI_MONITOR_END_*.
int esiMonitorServe(EsiMonitorWire *wire);

// The items, for the loop and its tests. A failed read or write stops the wire; reads then
// answer false.
bool esiMonitorReadInt(EsiMonitorWire *wire, int32_t *value);
bool esiMonitorReadShort(EsiMonitorWire *wire, int16_t *value);
// The string is in wire->str (terminated) until the next string; a negative length fails.
bool esiMonitorReadStr(EsiMonitorWire *wire, int32_t *length);
bool esiMonitorWriteInt(EsiMonitorWire *wire, int32_t value);
bool esiMonitorWriteShort(EsiMonitorWire *wire, int16_t value);
// Strings longer than ESI_MONITOR_STRING_MAX bytes are not written (false, the wire goes on):
// their length does not fit the field.
bool esiMonitorWriteStr(EsiMonitorWire *wire, const char *s, size_t length);
bool esiMonitorFlushOut(EsiMonitorWire *wire);

#endif
