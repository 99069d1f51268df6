// One host:port:protocol end point of an application server: its resolved addresses, its
// properties and its keep-alive connection queue.
#ifndef VX_TRANSPORT_H
#define VX_TRANSPORT_H

#include <cstdint>

struct addrinfo;
struct HtSecurityConfig;
struct List;
struct ListElement;
struct Mutex;
struct Property;
struct Transport;

// New transport without host name, protocol, address or security configuration, with an
// empty property list, an empty stream queue and its lock; none when memory is short
// (nothing is left allocated then).
[[nodiscard]] Transport *transportCreate();
// Frees the texts, the properties, the stream queue, its lock, the resolved addresses and
// the transport; none is accepted. Always 1.
int transportDestroy(Transport *transport);

// Store a copy (the previous text is released); 0 when the copy cannot be made.
int transportSetHostname(Transport *transport, const char *hostname);
int transportSetProtocol(Transport *transport, const char *protocol);
// Any value is stored; transportSetServerAddress rejects a port outside 1..65535.
int transportSetPort(Transport *transport, int32_t port);
int transportSetConnectionTTL(Transport *transport, int32_t seconds);
// The transport owns `property` from now on, also when 0 is returned (it is destroyed then).
int transportAddProperty(Transport *transport, Property *property);

// Resolves host name and port with the system resolver (stream sockets, any family) and keeps
// the whole result, replacing an earlier one. 1 when resolved; 0, logged, when the transport
// has no host name, its port is outside 1..65535, or the resolver fails.
int transportSetServerAddress(Transport *transport);

const char *transportGetHostname(const Transport *transport);
int32_t transportGetPort(const Transport *transport);
// "HTTP" or "HTTPS" as the file spelled it; none until set.
const char *transportGetProtocol(const Transport *transport);
// 1 when the protocol is "HTTPS" in any letter case.
int transportIsSecure(const Transport *transport);
int32_t transportGetConnectionTTL(const Transport *transport);
// The resolver's result list, owned by the transport; none until resolved.
const addrinfo *transportGetServerAddress(const Transport *transport);
HtSecurityConfig *transportGetSecurityConfig(const Transport *transport);
Property *transportGetFirstProperty(Transport *transport, ListElement **cursor);
Property *transportGetNextProperty(Transport *transport, ListElement **cursor);

// The keep-alive queue and the lock held for each single operation on it.
List *transportGetStreamQueue(Transport *transport);
Mutex *transportGetStreamQueueMutex(Transport *transport);

#endif
