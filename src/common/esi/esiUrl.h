// A parsed URL of the ESI processor: full text, path, query string and its parameters, and the
// host it belongs to. A URL never changes once made, so a URL held by a cached response may be
// read by many threads.
#ifndef ESI_URL_H
#define ESI_URL_H

#include <cstddef>
#include <cstdint>

struct EsiList;
struct EsiUrl;

// One query parameter; name and value point into the URL's own copies, not terminated by
// their lengths alone (each is also a terminated string). An absent value is "".
struct EsiQueryParam {
    int32_t nameLength;
    const char *name;
    int32_t valueLength;
    const char *value;
};

// Parses `url` with an optional separate `queryString`:
// - full: url, "?" and the query string (just url when the query string is none or empty);
// - path: after a leading "http://" or "https://" (any case) and the host, from the first "/"
//   on; when there is no "/", the path is empty and the URL has no query and no parameters;
//   otherwise the start of the text; the query part is cut off;
// - query string: the text after the first "?" of the path, else `queryString`;
// - parameters: the query string cut at each "=" and the "&" after it, in order, undecoded;
//   a name runs to the next "=" anywhere ("a&b=1" is the name "a&b"), a last name without "="
//   gets "".
// `host` (none allowed) is not copied: it must outlive the URL. None when `url` is none or
// memory is short (logged).
[[nodiscard]] EsiUrl *esiUrlCreate(const char *url, const char *queryString, const char *host);
// Releases the URL and all it owns; none is accepted.
void esiUrlDestroy(EsiUrl *url);
// The path esiUrlCreate would give `url` (none: none), without making the URL: its start in
// `url` through `path` and its length.
size_t esiUrlPathOf(const char *url, const char **path);

// The text for cache IDs and log lines: host, ":" and the full text when "esiCacheidFull" is
// on and the URL has a host; else the full text. Both forms are made at creation, so this
// only reads. None for no URL.
const char *esiUrlGetFull(const EsiUrl *url);
const char *esiUrlGetPath(const EsiUrl *url);
// None when the URL has none; "" for a present but empty one ("/p?").
const char *esiUrlGetQueryString(const EsiUrl *url);
int32_t esiUrlGetQueryStringLen(const EsiUrl *url);
const char *esiUrlGetHost(const EsiUrl *url);
// The parameters (EsiQueryParam objects) in order; none without a query string.
const EsiList *esiUrlGetParams(const EsiUrl *url);
// Value of the first parameter whose name equals `name` ignoring case, or none.
const char *esiUrlGetQueryValue(const EsiUrl *url, const char *name);

// Host in front of the URL texts of cache IDs ("esiCacheidFull"). 0.
int esiCacheidUrlFullInit(int flag);

#endif
