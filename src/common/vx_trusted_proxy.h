// One trusted proxy server: its configured name and every address the name resolved to.
#ifndef VX_TRUSTED_PROXY_H
#define VX_TRUSTED_PROXY_H

struct Tproxy;

// New trusted proxy with no name and no address; none when memory is short.
[[nodiscard]] Tproxy *tproxyCreate();
// Stores `text` (IPv6 brackets removed) as the host name and resolves it with the system
// resolver, keeping every address of the answer. 1 on success; 0 for none text, a '[' without
// ']', a name that does not resolve or memory shortage. It never destroys the proxy: on 0 the
// caller still owns it and destroys it.
int tproxySetHostname(Tproxy *tproxy, const char *text);
// Borrowed texts: the stored name; the first resolved address in presentation form (none
// when the name is unset or resolution has not succeeded).
const char *tproxyGetHostname(const Tproxy *tproxy);
const char *tproxyGetAddress(const Tproxy *tproxy);
// 1 when `remoteAddr`, a numeric IPv4 or IPv6 address, equals one of the proxy's resolved
// addresses. IPv4-mapped IPv6 addresses ("::ffff:10.1.2.3") compare as their IPv4 form.
// Names are never compared: a peer's reverse-DNS name is chosen by whoever owns its zone.
int tproxyMatchesAddress(const Tproxy *tproxy, const char *remoteAddr);
// Frees the texts, the addresses and the record; none is accepted. Always 1.
int tproxyDestroy(Tproxy *tproxy);

#endif
