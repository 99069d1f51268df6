// A virtual host: host name pattern and port that a request's Host information is matched
// against.
#ifndef VX_VHOST_H
#define VX_VHOST_H

struct Pattern;
struct Vhost;

// New virtual host: no host name (the wildcard), port 80, score 1; none when memory is short.
[[nodiscard]] Vhost *vhostCreate();
// Sets host and port from host, host:port, host:*, [IPv6-address] or [IPv6-address]:port.
// ":*" makes the port -1 (any); without a port the port stays. The host "*" is the wildcard
// (no name, score 1); any other host is compiled into the pattern, and the score and
// exact-match number become the pattern's. 1 on success; 0 for none, an IPv6 literal without
// "]", or a host that cannot be compiled.
int vhostSetHostname(Vhost *vhost, const char *text);
// Always 1.
int vhostSetPort(Vhost *vhost, int port);
// None for the wildcard host.
const char *vhostGetHostname(const Vhost *vhost);
int vhostGetPort(const Vhost *vhost);
int vhostGetScore(const Vhost *vhost);
int vhostSetScore(Vhost *vhost, int score);
int vhostGetExactMatch(const Vhost *vhost);
// None for the wildcard host.
const Pattern *vhostGetPattern(const Vhost *vhost);
// Releases name, pattern and the object; none is accepted. Always 1.
int vhostDestroy(Vhost *vhost);

#endif
