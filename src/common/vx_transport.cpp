/*
 * Keeps what is needed to reach one server endpoint: where it is, how to talk to it, and the idle
 * streams that can be reused. A caller creates the record, fills it through the setters, and then
 * calls transportSetServerAddress, which turns the stored host name and port into a socket address
 * list. The getters hand out the stored pointers themselves, so the record must outlive their use.
 * The stream queue and its mutex are handed out separately, and no function here takes the lock.
 * Setters and transportDestroy return 1 for success.
 */
#include "vx_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <type_traits>

#include "lib_mutex.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_property.h"

struct Transport {
    char *hostname;                   // owned
    int32_t port;                     // 1..65535 once resolved
    char *protocol;                   // owned, "HTTP" or "HTTPS"
    addrinfo *serverAddress;          // owned resolver result
    HtSecurityConfig *securityConfig; // HTTPS only; set by the security set-up
    List *properties;                 // owned Property objects
    Mutex *streamQueueLock;           // guards streamQueue, one list operation at a time
    List *streamQueue;                // idle kept-alive streams
    int32_t connectionTTL;            // seconds an idle stream may be reused
};
// The record comes from calloc and goes back through free, so no constructor or destructor ever
// runs. A member that needs one, such as std::string, must fail the build here.
static_assert(std::is_trivial_v<Transport>);

Transport *transportCreate()
{
    // Until release(), an early return passes the half-built record to transportDestroy. calloc
    // has zeroed it, so members not yet created are null there.
    VxOwned<Transport, transportDestroy> transport(
            static_cast<Transport *>(calloc(1, sizeof(Transport))));
    if (!transport) {
        VX_ERROR("vx_transport: transportCreate: Failed to create transport");
        return nullptr;
    }
    transport->properties = listCreate();
    if (transport->properties == nullptr) {
        VX_ERROR("vx_transport: transportCreate: Failed to create properties list");
        return nullptr;
    }
    // From here on the list owns its elements, and destroying the list destroys each Property.
    listSetDestroyFunc(transport->properties,
                       [](void *p) { return propertyDestroy(static_cast<Property *>(p)); });
    transport->streamQueue = listCreate();
    if (transport->streamQueue == nullptr) {
        VX_ERROR("vx_transport: transportCreate: Failed to create streams queue");
        return nullptr;
    }
    listSetDestroyFunc(transport->streamQueue,
                       [](void *p) { return destroyStream(static_cast<Stream *>(p)); });
    transport->streamQueueLock = mutexCreate();
    if (transport->streamQueueLock == nullptr) {
        VX_ERROR("vx_transport: transportCreate: Failed to create streams queue mutex");
        return nullptr;
    }
    VX_TRACE("vx_transport: transportCreate: Created transport at %p",
             static_cast<void *>(transport.get()));
    // Ownership passes to the caller, who ends it with transportDestroy.
    return transport.release();
}

int transportDestroy(Transport *transport)
{
    // Null counts as already destroyed and reports success.
    if (transport == nullptr) {
        return 1;
    }
    VX_DEBUG("vx_transport: transportDestroy: Destroying transport");
    free(transport->hostname);
    free(transport->protocol);
    listDestroy(transport->properties);
    // The queue's destroy function closes the streams still in it.
    listDestroy(transport->streamQueue);
    // The mutex is not locked during teardown, so no other thread may still be using the
    // transport.
    mutexDestroy(transport->streamQueueLock);
    // After the streams: their secure connections were opened in this environment. A shared
    // record belongs to the Config's list of security environments.
    transportDropSecurityConfig(transport);
    if (transport->serverAddress != nullptr) {
        freeaddrinfo(transport->serverAddress);
    }
    free(transport);
    return 1;
}

// An address already resolved is left as it is. After a new host name or port,
// transportSetServerAddress has to run again.
int transportSetHostname(Transport *transport, const char *hostname)
{
    VX_TRACE("vx_transport: transportSetHostname: Setting the hostname %s", vxLogText(hostname));
    return vxReplaceCopy(&transport->hostname, hostname);
}

int transportSetProtocol(Transport *transport, const char *protocol)
{
    VX_TRACE("vx_transport: transportSetProtocol: Setting the protocol %s", vxLogText(protocol));
    return vxReplaceCopy(&transport->protocol, protocol);
}

// Any value is stored and 1 returned. The range is checked only on resolving, so 70000 is accepted
// here and refused there.
int transportSetPort(Transport *transport, int32_t port)
{
    VX_TRACE("vx_transport: transportSetPort: Setting the port %d", port);
    transport->port = port;
    return 1;
}

int transportSetConnectionTTL(Transport *transport, int32_t seconds)
{
    VX_TRACE("vx_transport: transportSetConnectionTTL: Setting the ConnectionTTL %d", seconds);
    transport->connectionTTL = seconds;
    return 1;
}

// Takes ownership of the property whatever the outcome: if the list refuses it, it is destroyed
// here, so the caller must not touch it after a 0.
int transportAddProperty(Transport *transport, Property *property)
{
    VX_TRACE("vx_transport: transportAddProperty: Adding property %s",
             vxLogText(propertyGetName(property)));
    if (listAdd(transport->properties, property) == 0) {
        propertyDestroy(property);
        return 0;
    }
    return 1;
}

int transportSetServerAddress(Transport *transport)
{
    // Without a host name the resolver answers with the loopback address: traffic meant
    // for an application server would silently go to this machine.
    if (transport->hostname == nullptr || transport->hostname[0] == '\0') {
        VX_ERROR("vx_transport: transportSetServerAddress: Transport has no host name");
        return 0;
    }
    // A port that was never set is still 0 from calloc and stops here.
    if (transport->port < 1 || transport->port > 65535) {
        VX_ERROR("vx_transport: transportSetServerAddress: Port %d of host [%s] is not in 1..65535",
                 transport->port, vxLogText(transport->hostname));
        return 0;
    }
    // The longest text is "65535", 6 bytes with its terminator.
    char portText[16];
    snprintf(portText, sizeof portText, "%d", transport->port);
    // getaddrinfo requires the unused hint fields to be zero, hence the braces.
    addrinfo hints{};
    // Accepts both IPv4 and IPv6, so the result can be a list of several addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = getaddrinfo(transport->hostname, portText, &hints, &result);
    if (rc != 0) {
        VX_ERROR("vx_transport: transportSetServerAddress: Failed to resolve address [%s] and port "
                 "[%s], error %d",
                 vxLogText(transport->hostname), portText, rc);
        return 0;
    }
    // The old list is freed only once the new lookup has succeeded; a failed one leaves the
    // previous address usable. Pointers from transportGetServerAddress are invalid after this.
    if (transport->serverAddress != nullptr) {
        freeaddrinfo(transport->serverAddress);
    }
    transport->serverAddress = result;
    return 1;
}

const char *transportGetHostname(const Transport *transport)
{
    return transport->hostname;
}

int32_t transportGetPort(const Transport *transport)
{
    return transport->port;
}

const char *transportGetProtocol(const Transport *transport)
{
    return transport->protocol;
}

// Case is ignored, so "https" counts as secure too.
int transportIsSecure(const Transport *transport)
{
    return equalsIgnoreCase(transport->protocol, "HTTPS");
}

int32_t transportGetConnectionTTL(const Transport *transport)
{
    return transport->connectionTTL;
}

const addrinfo *transportGetServerAddress(const Transport *transport)
{
    return transport->serverAddress;
}

HtSecurityConfig *transportGetSecurityConfig(const Transport *transport)
{
    return transport->securityConfig;
}

// Only stores the pointer. A record already held is not released, so call
// transportDropSecurityConfig before replacing one.
int transportSetSecurityConfig(Transport *transport, HtSecurityConfig *config)
{
    if (transport == nullptr) {
        return 0;
    }
    transport->securityConfig = config;
    return 1;
}

// A record whose common flag is 0 belongs to this transport alone and is destroyed; a shared one
// is merely forgotten. Clearing the pointer makes a second call harmless, which matters because
// transportDestroy calls this as well.
void transportDropSecurityConfig(Transport *transport)
{
    if (transport != nullptr && transport->securityConfig != nullptr) {
        if (htsecurityConfigGetCommon(transport->securityConfig) == 0) {
            htsecurityConfigDestroy(transport->securityConfig);
        }
        transport->securityConfig = nullptr;
    }
}

// The position lives in the caller's cursor, which this call sets up for transportGetNextProperty.
// The returned Property stays owned by the list.
Property *transportGetFirstProperty(Transport *transport, ListElement **cursor)
{
    return static_cast<Property *>(listGetHead(transport->properties, cursor));
}

Property *transportGetNextProperty(Transport *transport, ListElement **cursor)
{
    return static_cast<Property *>(listGetNext(transport->properties, cursor));
}

// Hold the mutex from transportGetStreamQueueMutex around each operation on this list.
List *transportGetStreamQueue(Transport *transport)
{
    return transport->streamQueue;
}

Mutex *transportGetStreamQueueMutex(Transport *transport)
{
    return transport->streamQueueLock;
}
