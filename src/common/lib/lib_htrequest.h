// The outgoing HTTP/1.1 request to an application server: request line, headers, cookies,
// and the writer that puts it and the browser's body on a stream. Everything lives in the
// request's pool. One request thread at a time; no locks.
#ifndef LIB_HTREQUEST_H
#define LIB_HTREQUEST_H

#include <cstdint>

#include "lib_htheader.h"

struct HtRequest;
struct List;
struct MPool;
struct Stream;
struct RequestInfo;

inline constexpr int HTREQUEST_MAX_HEADERS = 4000;

// Error codes recorded by htrequestSetError.
enum : int {
    HTREQUEST_READ_FAILED = 1,
    HTREQUEST_WRITE_FAILED = 2,
    HTREQUEST_INVALID_FORMAT = 3,
    HTREQUEST_ALLOCATION_FAILURE = 4,
};

// The next piece of the browser's body, at most `size` bytes into `buffer`.
// 0 with *bytesRead > 0: data; 0 with *bytesRead == 0: the clean end of the body; any other
// result: a failure (HTREQUEST_BROWSER_FAILED the browser's read failed, 400..499 a refusal).
using HtBodyReadFunc = int (*)(void *context, char *buffer, int size, int *bytesRead);
// Told of every piece of body data the writer puts on the stream (also a buffered body
// written again on a retry), `count` > 0 bytes; chunk framing is not counted.
using HtBytesFunc = void (*)(void *context, int64_t count);

// New request in `pool` with room for `maxHeaders` headers (clamped to 0..4000): protocol
// "HTTP/1.1", method "GET", retriable. None when the pool is exhausted.
[[nodiscard]] HtRequest *htrequestCreate(MPool *pool, int maxHeaders);
// Copy in the same pool for an ESI sub-request: shares the header objects and strings of
// `source`; starts with no post buffer. None when the pool is exhausted.
[[nodiscard]] HtRequest *htrequestDup(const HtRequest *source);

// Setters: 1 on success, 0 on failure.
int htrequestSetURL(HtRequest *request, const char *url);
int htrequestSetMethod(HtRequest *request, const char *method);
// None clears it; "" is written as a lone "?".
int htrequestSetQueryString(HtRequest *request, const char *query);
int htrequestSetContentLength(HtRequest *request, int64_t length);
int htrequestSetWaitForContinue(HtRequest *request, int flag);
int htrequestSetExpectContent(HtRequest *request, int flag);
int htrequestSetChunkedBody(HtRequest *request, int flag);
// Set: the wait for "100 Continue" is bounded by the stream's short time-out, when it has one.
int htrequestSetShortenHandshake(HtRequest *request, int flag);
// Kept for the caller (htrequestGetRequestInfo); the writer reaches the web server only
// through the functions below.
int htrequestSetRequestInfo(HtRequest *request, RequestInfo *info);
// Whether the request may still be sent again on the same terms (cleared by the writer once
// body bytes are taken; the forwarding loop sets and clears it per attempt).
int htrequestSetRetriable(HtRequest *request, int flag);
// Where the writer reads the browser's body from. None (the default): a body cannot be
// read, and a write that needs one fails with HTREQUEST_BROWSER_FAILED.
int htrequestSetBodyReader(HtRequest *request, HtBodyReadFunc reader, void *context);
// Where the writer reports states 3 and 4. None (the default), or a none context: no report.
int htrequestSetStatusFunc(HtRequest *request, HtStatusFunc function, void *context);
// Where the writer counts the body bytes it writes. None (the default): not counted.
int htrequestSetBodyCounter(HtRequest *request, HtBytesFunc function, void *context);
// Adds a header (a second value is a second line; an equal name and value pair is not
// added twice). A null value removes every header of that name and returns their number.
// Hop-by-hop names ("Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
// "Upgrade") and "Proxy-Authorization" are never forwarded (1). A name that is not a token or a
// value holding CR or LF is refused (0), so no header can split the request. 0 when the list is
// full.
int htrequestSetHeader(HtRequest *request, const char *name, const char *value);
// Sets cookie `text` ("name=value"): replaces the pair of that name inside the first Cookie
// header that holds one, keeping its other pairs, else adds a Cookie header. 0 for a text
// without "=", with CR or LF, a full list or an exhausted pool.
int htrequestSetCookie(HtRequest *request, const char *text);
// Logs and records `code` (HTREQUEST_*).
void htrequestSetError(HtRequest *request, int code, const char *text, int line);

const char *htrequestGetURL(const HtRequest *request);
const char *htrequestGetQueryString(const HtRequest *request);
const char *htrequestGetMethod(const HtRequest *request);
const char *htrequestGetProtocol(const HtRequest *request);
int64_t htrequestGetContentLength(const HtRequest *request);
int htrequestGetWaitForContinue(const HtRequest *request);
int htrequestGetExpectContent(const HtRequest *request);
int htrequestGetContentBuffered(const HtRequest *request);
int htrequestGetChunkedBody(const HtRequest *request);
int htrequestGetShortenHandshake(const HtRequest *request);
RequestInfo *htrequestGetRequestInfo(const HtRequest *request);
int htrequestHostHeaderIsSet(const HtRequest *request);
int htrequestGetNumHeaders(const HtRequest *request);
int htrequestGetMaxHeaders(const HtRequest *request);
// The slot array (htrequestGetMaxHeaders slots, used ones first, then none).
HtHeader **htrequestGetHeaders(const HtRequest *request);
// Value of the first header of that name (ignoring case), or none.
const char *htrequestGetHeader(const HtRequest *request, const char *name);
int htrequestGetRetriable(const HtRequest *request);
int htrequestGetErrorSet(const HtRequest *request);
int htrequestGetErrorCode(const HtRequest *request);
int htrequestGetPostBufferLength(const HtRequest *request);
const char *htrequestGetPostBuffer(const HtRequest *request);

// Every value of cookie `name` (exact, case-sensitive) over all Cookie headers, in order,
// as pool copies in a new List that the caller releases with listDestroy; none when there
// is none.
[[nodiscard]] List *htrequestGetCookieValue(const HtRequest *request, const char *name);

// Return codes of htrequestWrite.
enum : int {
    HTREQUEST_WRITE_OK = 0,
    HTREQUEST_ANSWERED = 1,         // the server answered before the whole body was sent (a
                                    // final status instead of 100, or mid-body): the response
                                    // waits on the stream, which is then not used again
    HTREQUEST_CONTINUE_TIMEOUT = 2, // timed out waiting for the interim response
    HTREQUEST_NO_MEMORY = 3,        // the copy buffer cannot be allocated
    HTREQUEST_NOT_ACCEPTABLE = 6,   // 4xx instead of 100, a 4xx from the body reader, or a
                                    // request line or header that cannot be written safely
    HTREQUEST_BROWSER_FAILED = 7,   // the browser's body could not be read, or ended early
    HTREQUEST_BODY_TOO_LARGE = 9,   // a chunked body over the post size limit
    HTREQUEST_RETRY = 10,           // failed; may be sent again (the body sent is buffered)
    HTREQUEST_NO_RETRY = 11,        // failed after unbuffered body bytes were consumed
};

// "METHOD URL[?query] PROTOCOL" CR LF. 1, or 0 (also for a request line holding control
// characters or blanks, which is written not at all).
int htrequestWriteRequestLine(HtRequest *request, Stream *stream);
// Each header "name: value" CR LF in order, then the empty line; an "Expect: 100-Continue"
// among them (the browser's, or added for the server's WaitForContinue) sets wait for
// continue. Not flushed. 1, or 0.
int htrequestWriteHeaders(HtRequest *request, Stream *stream);
// The whole request and the browser's body; one of the codes above. `postSizeLimit` in
// bytes, negative for none; `postBufferSize` in bytes (negative: buffer a counted body
// whole, a chunked body not at all).
[[nodiscard]] int htrequestWrite(HtRequest *request, Stream *stream, int64_t postSizeLimit,
                                 int postBufferSize);
// Reads the browser's body into the post buffer before any server is chosen, so that a slow
// upload holds no connection to one: a counted body whose length is within `postBufferSize`
// (> 0) whole, a chunked one up to its end or `postBufferSize` bytes. Larger bodies, and
// every body with a post buffer size of 0 or less, are left to stream in htrequestWrite.
// HTREQUEST_WRITE_OK (also when nothing was read), HTREQUEST_BROWSER_FAILED,
// HTREQUEST_NOT_ACCEPTABLE (a 4xx from the body reader) or HTREQUEST_BODY_TOO_LARGE (a chunked
// body over `postSizeLimit`, in bytes, negative for none).
[[nodiscard]] int htrequestBufferBody(HtRequest *request, int64_t postSizeLimit,
                                      int postBufferSize);
// One piece of a body the caller supplies; as a chunk when the body is chunked, where length
// 0 writes the last chunk and the empty trailer. Flushed. 1, or 0.
int htrequestWriteBody(HtRequest *request, Stream *stream, const char *data, int length);

#endif
