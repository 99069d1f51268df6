// The keep-alive queue of a transport, and the process-wide cache of transports made on the
// fly for servers that a custom WLM library names.
#include <cstring>
#include <ctime>

#include "lib_mutex.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_transport.h"

namespace
{

// Created on first use, kept for the life of the process.
Mutex *cacheMutex()
{
    static Mutex *mutex = mutexCreate();
    return mutex;
}

List *cacheList = nullptr; // guarded by cacheMutex()
int cacheCount = 0;        // guarded by cacheMutex()

// Cached transports are never freed (a request may be using one), and a library may name
// hosts taken from request data: the cache does not grow past this.
constexpr int CACHE_LIMIT = 1024;

constexpr int32_t DEFAULT_CONNECTION_TTL = 28;

const char *protocolFor(int protocolCode)
{
    return protocolCode == 2 ? "https" : "http";
}

// Caller holds cacheMutex().
Transport *findCached(const char *host, int port, const char *protocol)
{
    ListElement *cursor = nullptr;
    for (auto *t = static_cast<Transport *>(listGetHead(cacheList, &cursor)); t != nullptr;
         t = static_cast<Transport *>(listGetNext(cacheList, &cursor))) {
        const char *cachedHost = transportGetHostname(t);
        const char *cachedProtocol = transportGetProtocol(t);
        if (equalsIgnoreCase(cachedHost, host) && transportGetPort(t) == port &&
            cachedProtocol != nullptr && equalsIgnoreCase(cachedProtocol, protocol)) {
            return t;
        }
    }
    return nullptr;
}

int addToQueue(Transport *transport, Stream *stream, bool atHead)
{
    if (transport == nullptr) {
        destroyStream(stream);
        return 0;
    }
    int added = 0;
    {
        MutexGuard guard(transportGetStreamQueueMutex(transport));
        List *queue = transportGetStreamQueue(transport);
        added = atHead ? listPush(queue, stream) : listEnqueue(queue, stream);
    }
    if (added == 0) {
        VX_ERROR("vx_transport: transportStreamEnqueue: Failed to add the stream to the queue");
        destroyStream(stream);
    }
    return added;
}

} // namespace

int transportStreamEnqueue(Transport *transport, Stream *stream)
{
    VX_DEBUG("vx_transport: transportStreamEnqueue: Adding existing stream to the queue");
    if (stream == nullptr) {
        VX_ERROR("vx_transport: transportStreamEnqueue: Tried to enqueue a NULL stream");
        return 0;
    }
    flushStream(stream);
    streamSetQueuedAt(stream, static_cast<int64_t>(time(nullptr)));
    return addToQueue(transport, stream, /*atHead=*/false);
}

Stream *transportStreamDequeue(Transport *transport)
{
    VX_DEBUG("vx_transport: transportStreamDequeue: Checking for existing stream from the queue");
    if (transport == nullptr) {
        return nullptr;
    }
    MutexGuard guard(transportGetStreamQueueMutex(transport));
    return static_cast<Stream *>(listDequeue(transportGetStreamQueue(transport)));
}

int transportStreamPush(Transport *transport, Stream *stream)
{
    VX_DEBUG("vx_transport: transportStreamPush: Pushing stream back on queue");
    if (stream == nullptr) {
        VX_ERROR("vx_transport: transportStreamPush: Tried to push a NULL stream");
        return 0;
    }
    return addToQueue(transport, stream, /*atHead=*/true);
}

int transportStreamQueueLength(Transport *transport)
{
    if (transport == nullptr) {
        return 0;
    }
    MutexGuard guard(transportGetStreamQueueMutex(transport));
    int count = 0;
    for (ListElement *e = listGetHeadElement(transportGetStreamQueue(transport)); e != nullptr;
         e = e->next) {
        ++count;
    }
    return count;
}

int transportCacheInitialize()
{
    return cacheMutex() != nullptr ? 1 : 0;
}

Transport *transportCacheGetTransport(const char *host, int port, int protocolCode)
{
    Mutex *mutex = cacheMutex();
    if (host == nullptr || mutex == nullptr) {
        return nullptr;
    }
    const char *protocol = protocolFor(protocolCode);
    {
        MutexGuard guard(mutex);
        if (Transport *cached = findCached(host, port, protocol)) {
            return cached;
        }
        if (cacheCount >= CACHE_LIMIT) {
            VX_ERROR("vx_transport: transportCacheGetTransport: The transport cache is full (%d "
                     "transports); %s:%d is not used",
                     cacheCount, host, port);
            return nullptr; // no name is resolved for a transport that cannot be kept
        }
    }
    if (protocolCode == 2) {
        // No default security set-up exists for these end points; plain text to a TLS port
        // (or TLS silently dropped) is never the fallback.
        VX_ERROR("vx_transport: transportCacheGetTransport: No security configuration for "
                 "https transport %s:%d",
                 host, port);
        return nullptr;
    }
    // Resolving may block for seconds: never under the cache's lock.
    VxOwned<Transport, transportDestroy> created(transportCreate());
    if (!created || !transportSetHostname(created.get(), host) ||
        !transportSetProtocol(created.get(), protocol) || !transportSetPort(created.get(), port) ||
        !transportSetConnectionTTL(created.get(), DEFAULT_CONNECTION_TTL) ||
        !transportSetServerAddress(created.get())) {
        return nullptr;
    }
    MutexGuard guard(mutex);
    if (Transport *cached = findCached(host, port, protocol)) {
        return cached; // another thread made it meanwhile; ours is discarded
    }
    if (cacheList == nullptr && (cacheList = listCreate()) == nullptr) {
        return nullptr;
    }
    if (cacheCount >= CACHE_LIMIT) {
        VX_ERROR("vx_transport: transportCacheGetTransport: The transport cache is full (%d "
                 "transports); %s:%d is not used",
                 cacheCount, host, port);
        return nullptr;
    }
    if (!listAddToTail(cacheList, created.get())) {
        return nullptr;
    }
    ++cacheCount;
    return created.release();
}

int transportCacheDestroy()
{
    return 1;
}
