#ifndef VX_APPSERVER_HTTP_H
#define VX_APPSERVER_HTTP_H

// Request reading of the sample application server: the head parsed in one piece once it
// is complete, the body decoded as it arrives. Nothing here allocates.

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr size_t appHeadMax = 16384; // longest request head accepted, bytes
inline constexpr size_t appHeaderMax = 100; // most header lines accepted

struct AppHeader {
    std::string_view name;
    std::string_view value; // without surrounding blanks
};

// One parsed request head. The views point into the caller's buffer.
struct AppHead {
    std::string_view method;
    std::string_view target;
    int minor;              // HTTP/1.<minor>, 0 or 1
    bool keepAlive;         // the connection may carry a further request
    bool chunked;           // Transfer-Encoding: chunked
    bool hasLength;         // a Content-Length was given
    bool expectContinue;    // Expect: 100-continue
    uint64_t contentLength; // valid when hasLength
    size_t headerCount;
    AppHeader headers[appHeaderMax];
};

// Outcome of appParseHead: the status an answer should carry when it is not APP_HEAD_OK.
enum : int {
    APP_HEAD_OK = 0,
    APP_HEAD_INCOMPLETE = 1,        // no end of head yet: read more
    APP_HEAD_BAD = 400,             // malformed, or conflicting framing
    APP_HEAD_TOO_LARGE = 431,       // head over appHeadMax or more than appHeaderMax headers
    APP_HEAD_NOT_IMPLEMENTED = 501, // a transfer coding other than chunked
    APP_HEAD_VERSION = 505,         // not HTTP/1.0 or HTTP/1.1
};

// Offset just past the empty line that ends the head in buf[0, len), or 0 when it has not
// arrived. Empty lines before the request line are part of the head. `from` is where a
// previous call stopped looking (0 at first); the scan resumes a little before it.
[[nodiscard]] size_t appFindHeadEnd(const char *buf, size_t len, size_t from);

// Parses buf[0, len), where len is appFindHeadEnd's answer (or the whole buffer, which then
// gives APP_HEAD_INCOMPLETE when it holds no end of head). Fills head on APP_HEAD_OK.
[[nodiscard]] int appParseHead(const char *buf, size_t len, AppHead *head);

// Body decoder: counts and checksums the body's bytes (chunk framing removed).
struct AppBody {
    uint64_t left;   // bytes of the current piece still to come
    uint64_t length; // body bytes seen so far
    uint32_t crc;    // running CRC-32 state (appBodyCrc gives the value)
    int state;       // internal
};

enum : int {
    APP_BODY_MORE = 0, // every byte given was used; the body goes on
    APP_BODY_DONE = 1, // the body ended; *used tells where the next request begins
    APP_BODY_BAD = 2,  // malformed chunk framing
};

// Starts decoding the body that head announces (none, a length, or chunked).
void appBodyStart(AppBody *body, const AppHead *head);

// Takes data[0, len) as the next body bytes; *used is how many belonged to the body.
[[nodiscard]] int appBodyFeed(AppBody *body, const char *data, size_t len, size_t *used);

// CRC-32 (the polynomial of zlib and gzip) of the body bytes decoded so far.
[[nodiscard]] uint32_t appBodyCrc(const AppBody *body);

// CRC-32 running state: start with 0xFFFFFFFF, finish by inverting.
[[nodiscard]] uint32_t appCrcUpdate(uint32_t state, const char *data, size_t len);

// Value of cookie `name` in a Cookie header value, starting the search at *pos and leaving
// *pos after it, so that repeated calls give every cookie of that name. Returns 1 and sets
// *value when one was found, 0 at the end.
[[nodiscard]] int appCookieNext(std::string_view header, std::string_view name, size_t *pos,
                                std::string_view *value);

// 1 when the session identifier `id` carries clone ID `clone` after a ':' separator (a '*'
// and what follows it within a segment do not count), else 0.
[[nodiscard]] int appSessionNamesClone(std::string_view id, std::string_view clone);

// Value of the path parameter `name` ("/a;jsessionid=XYZ?q" gives "XYZ"), empty when absent.
[[nodiscard]] std::string_view appPathParameter(std::string_view target, std::string_view name);

#endif
