// The invalidation monitor's byte format and message loop, on a source and a sink.
#include "esiMonitorWire.h"

#include <algorithm>
#include <cstring>

#include "esiUtil.h"

namespace
{

// Another thread may set the flag through esiMonitorMarkDown while this one serves messages. The
// acquire load pairs with the release stores, so whatever was written before the stop is visible
// here.
bool isStopped(const EsiMonitorWire *wire)
{
    return wire->stopped.load(std::memory_order_acquire) != 0;
}

// Failures inside the reader and writer end up here, so after a failed read or flush the serve
// loop ends at its next check without needing the error passed up.
void stop(EsiMonitorWire *wire)
{
    wire->stopped.store(1, std::memory_order_release);
}

// The next piece when the last is used up; false (and stopped) when no input comes.
bool esiMonitorFillBuf(EsiMonitorWire *wire)
{
    // Bytes already fetched are handed out even after a stop; the flag is consulted only when a
    // new piece is needed. That is why callers test isStopped again after a successful read.
    if (wire->inCursor < wire->inEnd) {
        return true;
    }
    if (isStopped(wire)) {
        return false;
    }
    int length = 0;
    const char *data = wire->source(wire->context, &length);
    if (data == nullptr || length <= 0) {
        ESI_DEBUG("ESI: esiMonitorReadChar: no input read");
        stop(wire);
        return false;
    }
    ESI_DEBUG("ESI: esiMonitorReadChar: read %d chars", length);
    // The piece is not copied: the cursors point into the source's own memory, which must stay
    // valid until the next call of the source.
    wire->inCursor = data;
    wire->inEnd = data + length;
    return true;
}

bool esiMonitorReadChar(EsiMonitorWire *wire, unsigned char *c)
{
    if (!esiMonitorFillBuf(wire)) {
        return false;
    }
    *c = static_cast<unsigned char>(*wire->inCursor++);
    return true;
}

// `count` bytes, big-endian, into an unsigned value.
bool readUnsigned(EsiMonitorWire *wire, int count, uint32_t *value)
{
    // The first byte ends up highest: 00 00 01 02 gives 0x0102, that is 258. On a failed read the
    // bytes consumed so far are lost and *value is left untouched.
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        unsigned char c = 0;
        if (!esiMonitorReadChar(wire, &c)) {
            return false;
        }
        v = (v << 8) | c;
    }
    *value = v;
    return true;
}

// Writes `data` as it is: directly when it is larger than the whole buffer, else into the
// buffer, flushing first when it does not fit.
bool esiMonitorWriteOut(EsiMonitorWire *wire, const char *data, int32_t length)
{
    if (isStopped(wire)) {
        return false;
    }
    // Keeps outLen within the capacity; a write that fills the buffer exactly is still buffered
    // and goes out with a later flush.
    if (wire->outLen + length > ESI_MONITOR_OUT_CAPACITY && !esiMonitorFlushOut(wire)) {
        return false;
    }
    // Anything buffered was flushed just above, since such a length alone exceeds the capacity, so
    // the direct write cannot overtake earlier bytes.
    if (length > ESI_MONITOR_OUT_CAPACITY) {
        if (wire->sink(wire->context, data, length) != 0) {
            ESI_ERROR("ESI: esiMonitorWriteOut: failed to write");
            wire->writeFailed = 1;
            stop(wire);
            return false;
        }
        return true;
    }
    memcpy(wire->out + wire->outLen, data, static_cast<size_t>(length));
    wire->outLen += length;
    return true;
}

// `count` may be at most 4, the size of the local array. With count 2 and value 0x0102 the shifts
// are 8 and 0, giving the bytes 01 02.
bool writeUnsigned(EsiMonitorWire *wire, int count, uint32_t value)
{
    char bytes[4];
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * (count - 1 - i))) & 0xFF);
    }
    return esiMonitorWriteOut(wire, bytes, count);
}

// The gather bits that ask for a counter, in reply order, with their tags and debug lines.
struct GatherCounter {
    int32_t bit;
    int32_t tag;
    const char *line;
};
// The row order is the order of the counters in the reply. A new row also needs a case in the
// `counter` action, which answers 0 for a tag it does not know.
constexpr GatherCounter gatherCounters[] = {
        {0x80, ESI_TAG_HITS, "ESI: esiMonitorRun: cache hits"},
        {0x100, ESI_TAG_MISSES_BY_URL, "ESI: esiMonitorRun: misses by url"},
        {0x200, ESI_TAG_MISSES_BY_ID, "ESI: esiMonitorRun: misses by id"},
        {0x400, ESI_TAG_EXPIRES, "ESI: esiMonitorRun: expires"},
        {0x800, ESI_TAG_EVICTIONS, "ESI: esiMonitorRun: evictions"},
        {0x4000, ESI_TAG_INV_REQUESTS, "ESI: esiMonitorRun: invalidate requests"},
        {0x8000, ESI_TAG_INV_ELEMENTS, "ESI: esiMonitorRun: invalidated elements"},
};

// One cache entry of a gather reply; an ID too long for the length field is left out.
bool esiMonitorWriteEntry(EsiMonitorWire *wire, const std::string &id)
{
    if (id.size() > static_cast<size_t>(ESI_MONITOR_STRING_MAX)) {
        ESI_DEBUG("ESI: esiMonitorWriteEntry: cache ID of %zu bytes left out", id.size());
        // Leaving an ID out is not a failure: the caller goes on with the next one unless the
        // monitor was stopped.
        return !isStopped(wire);
    }
    return esiMonitorWriteInt(wire, ESI_TAG_CACHE_ENTRY) &&
           esiMonitorWriteStr(wire, id.data(), id.size()) && esiMonitorWriteInt(wire, ESI_TAG_END);
}

// Message 2. The cache IDs are copied first and written after the cache's lock is released:
// a servlet that reads slowly holds up this monitor only.
void gather(EsiMonitorWire *wire)
{
    ESI_DEBUG("ESI: esiMonitorRun: gather begin");
    int32_t what = 0;
    if (!esiMonitorReadInt(wire, &what) || isStopped(wire)) {
        return;
    }
    ESI_DEBUG("ESI: esiMonitorRun: gatherWhat = 0x%x", static_cast<unsigned>(what));
    // The results of these writes are ignored on purpose: a failed one has set the stopped flag,
    // so the later ones return false at once. A `what` of 0x180 yields the hits and then the
    // misses by URL.
    esiMonitorWriteInt(wire, ESI_MSG_GATHER);
    for (const GatherCounter &c : gatherCounters) {
        if ((what & c.bit) != 0) {
            ESI_DEBUG("%s", c.line);
            esiMonitorWriteInt(wire, c.tag);
            // Only the low 32 bits of a counter are sent, so it wraps for the servlet: 4294967301
            // arrives as 5.
            esiMonitorWriteInt(wire, static_cast<int32_t>(static_cast<uint32_t>(
                                             wire->actions->counter(c.tag) & 0xFFFFFFFF)));
        }
    }
    if ((what & ESI_GATHER_ENTRIES) != 0) {
        ESI_DEBUG("ESI: esiMonitorRun: begin cache entries");
        std::vector<std::string> ids;
        wire->actions->cacheIds(&ids);
        for (const std::string &id : ids) {
            if (!esiMonitorWriteEntry(wire, id)) {
                break;
            }
        }
        ESI_DEBUG("ESI: esiMonitorRun: end cache entries");
    }
    esiMonitorWriteInt(wire, ESI_TAG_END);
    esiMonitorFlushOut(wire);
    ESI_DEBUG("ESI: esiMonitorRun: gather end");
}

} // namespace

// Expects a wire that holds no string buffer, as the pointer is overwritten without being freed.
// It must run before another thread can see the wire, which is why the relaxed store is enough.
void esiMonitorWireInit(EsiMonitorWire *wire, EsiMonitorSource source, EsiMonitorSink sink,
                        void *context, const EsiMonitorActions *actions)
{
    wire->source = source;
    wire->sink = sink;
    wire->context = context;
    wire->actions = actions;
    wire->stopped.store(0, std::memory_order_relaxed);
    wire->inCursor = wire->inEnd = nullptr;
    wire->str = nullptr;
    wire->strCap = 0;
    wire->outLen = 0;
    wire->writeFailed = 0;
}

// Frees only the string buffer; the context stays the caller's. Pointer and capacity are cleared
// together, so that a later esiMonitorReadStr would allocate afresh.
void esiMonitorWireClean(EsiMonitorWire *wire)
{
    esiFree(wire->str);
    wire->str = nullptr;
    wire->strCap = 0;
}

bool esiMonitorReadInt(EsiMonitorWire *wire, int32_t *value)
{
    uint32_t v = 0;
    if (!readUnsigned(wire, 4, &v)) {
        return false;
    }
    *value = static_cast<int32_t>(v);
    return true;
}

// Goes through uint16_t to restore the sign: FF FE is read as 65534 and becomes -2.
bool esiMonitorReadShort(EsiMonitorWire *wire, int16_t *value)
{
    uint32_t v = 0;
    if (!readUnsigned(wire, 2, &v)) {
        return false;
    }
    *value = static_cast<int16_t>(static_cast<uint16_t>(v));
    return true;
}

// Reads a two-byte length and then that many bytes into wire->str, which the next call overwrites.
// Every false return leaves the wire stopped, because the position in the stream is then unknown.
bool esiMonitorReadStr(EsiMonitorWire *wire, int32_t *length)
{
    int16_t n = 0;
    if (!esiMonitorReadShort(wire, &n)) {
        return false;
    }
    if (n < 0) {
        ESI_ERROR("ESI: esiMonitorReadStr: negative string length %d", n);
        stop(wire);
        return false;
    }
    // A signed 16-bit length keeps the buffer at most STRING_MAX + 1 bytes.
    if (wire->strCap < n + 1) {
        // The old contents need no copying, as the string is read from its start. The old buffer
        // is freed only once the new one exists, so a failed allocation leaves pointer and
        // capacity matching.
        auto *grown = static_cast<char *>(esiMalloc(static_cast<size_t>(n) + 1));
        if (grown == nullptr) {
            stop(wire);
            return false;
        }
        esiFree(wire->str);
        wire->str = grown;
        wire->strCap = n + 1;
    }
    // A string may span several pieces: with n = 10 and 4 bytes left in the current piece, 4 are
    // copied, the next piece is fetched and the other 6 follow.
    for (int32_t i = 0; i < n;) {
        if (!esiMonitorFillBuf(wire)) {
            return false;
        }
        const int32_t piece = static_cast<int32_t>(
                std::min<ptrdiff_t>(wire->inEnd - wire->inCursor, static_cast<ptrdiff_t>(n - i)));
        memcpy(wire->str + i, wire->inCursor, static_cast<size_t>(piece));
        wire->inCursor += piece;
        i += piece;
    }
    // The capacity is at least n + 1, even for an empty string, so there is room for the
    // terminator and str is not null after a success.
    wire->str[n] = '\0';
    *length = n;
    return true;
}

bool esiMonitorWriteInt(EsiMonitorWire *wire, int32_t value)
{
    return writeUnsigned(wire, 4, static_cast<uint32_t>(value));
}

bool esiMonitorWriteShort(EsiMonitorWire *wire, int16_t value)
{
    return writeUnsigned(wire, 2, static_cast<uint16_t>(value));
}

// Sends the length in two bytes and then the bytes without a terminator: "abc" goes out as 00 03
// 61 62 63. A string that is too long is refused before anything is written, and the wire is not
// stopped.
bool esiMonitorWriteStr(EsiMonitorWire *wire, const char *s, size_t length)
{
    if (length > static_cast<size_t>(ESI_MONITOR_STRING_MAX)) {
        return false;
    }
    return esiMonitorWriteShort(wire, static_cast<int16_t>(length)) &&
           esiMonitorWriteOut(wire, s, static_cast<int32_t>(length));
}

bool esiMonitorFlushOut(EsiMonitorWire *wire)
{
    const int32_t length = wire->outLen;
    // Emptied before the outcome is known: bytes are dropped, not sent again, when the monitor is
    // stopped or the sink fails.
    wire->outLen = 0;
    if (isStopped(wire)) {
        return false;
    }
    if (length > 0 && wire->sink(wire->context, wire->out, length) != 0) {
        ESI_ERROR("ESI: esiMonitorFlushOut: failed to write");
        wire->writeFailed = 1;
        stop(wire);
        return false;
    }
    return true;
}

// Runs on the monitor's thread until the wire is stopped, a reply cannot be written or an unknown
// type arrives. Each message starts with a four-byte type, and only messages 'PID' and 'gather'
// are answered.
int esiMonitorServe(EsiMonitorWire *wire)
{
    bool writeFailed = false;
    while (!isStopped(wire)) {
        int32_t type = 0;
        const bool read = esiMonitorReadInt(wire, &type);
        ESI_DEBUG("ESI: esiMonitorRun: show the msgtype =%d= and monstopped=%d= at the start of "
                  "the while.",
                  type, wire->stopped.load(std::memory_order_relaxed));
        // A type taken from bytes still buffered after a stop is not acted on.
        if (!read || isStopped(wire)) {
            break;
        }
        ESI_DEBUG("ESI: esiMonitorRun: msg type %d", type);
        wire->outLen = 0; // what a failed reply left unsent
        switch (type) {
        case ESI_MSG_PID:
            ESI_DEBUG("ESI: esiMonitorRun: get PID");
            writeFailed = !esiMonitorWriteInt(wire, static_cast<int32_t>(wire->actions->pid())) ||
                          !esiMonitorFlushOut(wire);
            break;
        case ESI_MSG_GATHER:
            gather(wire);
            // gather returns nothing, so the wire's own flag tells a failed sink from an ordinary
            // stop.
            writeFailed = wire->writeFailed != 0;
            break;
        case ESI_MSG_RESET:
            ESI_DEBUG("ESI: esiMonitorRun: reset counters");
            wire->actions->resetCounters();
            break;
        case ESI_MSG_INVALIDATE_ALL:
            ESI_DEBUG("ESI: esiMonitorRun: invalidate cache");
            wire->actions->invalidateAll();
            break;
        case ESI_MSG_INVALIDATE_ID: {
            ESI_DEBUG("ESI: esiMonitorRun: invalidate id");
            int32_t length = 0;
            // No else branch is needed: a failed read has stopped the wire, and the loop condition
            // ends the serving.
            if (esiMonitorReadStr(wire, &length)) {
                wire->actions->invalidateGroup(wire->str);
            }
            break;
        }
        default:
            ESI_ERROR("ESI: esiMonitorRun: invalid message type: %d", type);
            // How many bytes follow depends on the type, so after an unknown one the start of the
            // next message cannot be found.
            stop(wire);
            return ESI_MONITOR_END_INVALID;
        }
        if (writeFailed) {
            return ESI_MONITOR_END_WRITE;
        }
    }
    // Also reached when the input ends or a string cannot be read, not just when another thread
    // stops the monitor.
    return ESI_MONITOR_END_STOPPED;
}
