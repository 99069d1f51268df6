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
// Points the transport at `config` (none clears it) without releasing the one it had; 0 for a
// none transport.
int transportSetSecurityConfig(Transport *transport, HtSecurityConfig *config);
// Lets go of the transport's security configuration: destroyed when the transport owns it
// (not common), only forgotten when the Config's list of security environments does.
void transportDropSecurityConfig(Transport *transport);
Property *transportGetFirstProperty(Transport *transport, ListElement **cursor);
Property *transportGetNextProperty(Transport *transport, ListElement **cursor);

// The keep-alive queue and the lock held for each single operation on it.
List *transportGetStreamQueue(Transport *transport);
Mutex *transportGetStreamQueueMutex(Transport *transport);

// ---- Security set-up of HTTPS transports (vx_transport_security.cpp) ----

// Builds the transport's security configuration from its properties ("Keyring",
// "Stashfile", "Password", "certLabel" or "SSLServerCert", names without regard to case) and
// the toolkit environment for it, loading the toolkit from <PluginInstallRoot>/bxt8/bxt8_64
// the first time. With `consolidate` and an environment list, a transport whose keyring and
// label equal those of a listed record shares that record (the list owns it); otherwise the
// new record is listed when sharing is on, or owned by the transport. The last six arguments
// are the Config's SSLConsolidate, SSLPKCSdriver, SSLPKCSpassword, StrictSecurity,
// AutoSecurity and certificate_validation_strict_rfc5280. 1 when the transport has a usable
// security configuration; 0, logged, when it has none.
int transportInitializeSecurity(Transport *transport, List *environments, int32_t consolidate,
                                const char *pkcsDriver, const char *pkcsPassword,
                                int32_t strictSecurity, int32_t autoSecurity,
                                int32_t strictCertificateValidation);

// ---- Keep-alive queue and transport cache (vx_transport_queue.cpp) ----
struct Stream;

// Flushes `stream` (pending output written, buffered input dropped), stamps it with the
// current time and appends it to the queue. 1; 0 for a none stream or transport, or when the
// queue cannot take it (the stream is destroyed then: the caller has given it away).
int transportStreamEnqueue(Transport *transport, Stream *stream);
// The stream queued longest, removed from the queue; none when it is empty.
Stream *transportStreamDequeue(Transport *transport);
// Puts `stream` at the head of the queue. 1; 0 as transportStreamEnqueue.
int transportStreamPush(Transport *transport, Stream *stream);
// Streams queued now (a snapshot).
int transportStreamQueueLength(Transport *transport);

// The cache of transports made on the fly for servers a custom WLM library names. Creates the
// cache lock; 1 (also when it exists already).
int transportCacheInitialize();
// The cached transport for host (letters without regard to case), port and protocol code (2
// "https", any other "http"), else a new one, resolved and cached. None when the host cannot
// be resolved or, for "https", when no security set-up is available: a secure end point is
// never spoken to in plain text.
Transport *transportCacheGetTransport(const char *host, int port, int protocolCode);
// 1; the cached transports stay in memory for the life of the process.
int transportCacheDestroy();

#endif
