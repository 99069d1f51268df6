// State-free string helpers for protocol lines, URIs and Host headers.
#ifndef LIB_UTIL_H
#define LIB_UTIL_H

#include <cstdint>

struct MPool;
struct HtHeader;

// First byte that is not space, tab, CR or LF (the terminator if none).
const char *skipWS(const char *s);
char *skipWS(char *s);
// Cuts the string at its last LF, then at the last CR of what remains. Always 1.
int trim(char *s);
// 1 when every byte is space, tab, LF or CR (also for ""), else 0.
int isempty(const char *s);
// Percent-escapes the bytes of the encode table into a pool copy; none on failure.
[[nodiscard]] char *encodeURI(MPool *pool, const char *uri);
// Splits a Host header into host (cut to hostBufLen − 1 bytes) and port. Missing Host: the
// defaults. Missing port: by scheme (443 for https, else 80). A port outside 1..65535 or
// without digits: the default port. 1 on success, 0 for none arguments or a bad IPv6 literal.
int parseHostHeader(const char *host, const char *scheme, char *hostBuf, int hostBufLen, int *port,
                    const char *defaultHost, int defaultPort);
// True for an HTTP token character: a letter, a digit or one of !#$%&'*+-.^_`|~.
bool isTokenChar(unsigned char c);
// First occurrence of `needle` in `haystack`, letters compared without regard to case.
const char *PLG_strcasestr(const char *haystack, const char *needle);
// h = h × 33 + byte over the unsigned bytes, modulo 2^32.
uint32_t esiHashCompute(const char *s);
// 1 when a header with the same name and value (case-sensitive) is among the first
// `maxHeaders` slots, which end at the first empty one.
int isDuplicateHeader(HtHeader *const *headers, int maxHeaders, const char *name,
                      const char *value);

#endif
