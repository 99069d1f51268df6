// The application server's HTTP/1.1 response read from a stream: status line, header block,
// and the body in pieces (counted, chunked, or delimited by the close). Lives in the
// request's pool. One request thread at a time; no locks.
#ifndef LIB_HTRESPONSE_H
#define LIB_HTRESPONSE_H

#include <cstdint>

#include "lib_htheader.h"

struct HtResponse;
struct MPool;
struct Stream;
struct RequestInfo;

inline constexpr int HTRESPONSE_MAX_HEADERS = 4000;
// All status and header lines of one response together, interim ones included.
inline constexpr int HTRESPONSE_MAX_HEAD_BYTES = 409600;
// Body pieces of a chunked body, and of other bodies without a block size, are at most this.
inline constexpr int HTRESPONSE_BODY_PIECE = 65536;

// Error codes recorded by htresponseSetError.
enum : int {
    HTRESPONSE_READ_FAILED = 1,
    HTRESPONSE_INVALID_FORMAT = 3,
    HTRESPONSE_ALLOCATION_FAILURE = 4,
};

// New response in `pool` with room for `maxHeaders` headers (clamped to 0..4000; the
// configuration's HTTPMaxHeaders), initialised. None when the pool is exhausted.
[[nodiscard]] HtResponse *htresponseCreate(MPool *pool, int maxHeaders);
// Back to the defaults ("HTTP/1.0", 200, "OK", no length, no headers), keeping the pool, the
// maximum, the read count, the request information and the status function. 1.
int htresponseInit(HtResponse *response);

// The method of the request the response answers, before it is read: the answer to a HEAD
// has no body, whatever its headers say. Kept over htresponseInit; none is not HEAD. 1, or
// 0 for a none response.
int htresponseSetRequestMethod(HtResponse *response, const char *method);
// Reads the status line and the header block, skipping interim 1xx responses (except 101).
// 1 on success. 0 on failure with the error recorded: READ_FAILED (nothing, or a head cut
// short by the close or a time-out), INVALID_FORMAT (malformed status or header line, a
// version other than "HTTP/1." and a digit, CR, LF or NUL in a value, a bad or conflicting
// Content-Length, more header fields than the maximum, a head over
// HTRESPONSE_MAX_HEAD_BYTES), ALLOCATION_FAILURE; and 0 with no error for status 503, whose
// body is still unread (relay it or drop the stream; never queue it). The answer to a HEAD
// and a 1xx, 204 or 304 end with their head (their body is complete at once). A response
// whose framing cannot be trusted for a next request marks the stream closing, as does an
// HTTP/1.0 one without "Connection: keep-alive" and a Content-Length.
[[nodiscard]] int htresponseRead(HtResponse *response, Stream *stream);
// The next body piece (the response's body buffer) with its length in *length; none with
// *length 0 at the end of the body, none with *length −1 on failure (error recorded, stream
// marked closing). `blockSize` 0: the default. For a close-delimited body the last call gives
// −1 (the close is its end).
char *htresponseReadBody(HtResponse *response, Stream *stream, int blockSize, int *length);
// The next piece of chunked data, at most HTRESPONSE_BODY_PIECE bytes however large the
// chunk; none with *length 0 after the last chunk, none with −1 on failure (also a chunk-size
// line or a chunk's end not ended by CR LF, or an extension other than
// `;` token [`=` (token / quoted-string)]).
char *htresponseGetChunk(HtResponse *response, Stream *stream, int *length);
// Reads *length bytes (0 or above the capacity: the capacity) into the body buffer, which
// is allocated on first use with `blockSize` bytes. *length becomes the count read (−1 when
// none). The body buffer, or none when it cannot be allocated.
char *htresponseGetContentBlock(HtResponse *response, Stream *stream, int blockSize, int *length);
// Reads and drops the trailer after the last chunk, up to its empty line; then flushes. 1.
int htresponseDestroyChunkedFooters(HtResponse *response, Stream *stream);

// Adds a header (1); a null value removes every header of that name and returns their
// number; 0 when no slot is free or the name or value could reach the browser as more than
// one header line (CR, LF or NUL).
int htresponseSetHeader(HtResponse *response, const char *name, const char *value);
// Value of the first header of that name (ignoring case), or none.
const char *htresponseGetHeader(const HtResponse *response, const char *name);
// The header in that slot; none below 0, at or above the maximum, or for an empty slot.
HtHeader *htresponseGetHeaderAtIndex(const HtResponse *response, int index);
int htresponseGetNumHeaders(const HtResponse *response);

const char *htresponseGetProtocol(const HtResponse *response);
int htresponseGetReturnCode(const HtResponse *response);
int htresponseSetReturnCode(HtResponse *response, int status);
const char *htresponseGetMessage(const HtResponse *response);
int htresponseSetMessage(HtResponse *response, const char *message);
// −1 when the body is not counted (chunked or delimited by the close).
int64_t htresponseGetContentLength(const HtResponse *response);
// The length the body is taken to have (−1 not counted), for a response whose body was read
// and is written anew at another length (an assembled ESI page). 1, or 0 for none.
int htresponseSetContentLength(HtResponse *response, int64_t length);
int htresponseGetChunked(const HtResponse *response);
// 1 when the head was read and the body has been read exactly to its framing end (length
// reached, last chunk and trailer read, or a status without body) with no error; only then
// may the connection carry another request.
int htresponseBodyComplete(const HtResponse *response);
int htresponseGetErrorSet(const HtResponse *response);
int htresponseGetErrorCode(const HtResponse *response);
int htresponseGetReadCount(const HtResponse *response);
// Kept for the caller; the reader reaches the web server only through the status function.
int htresponseSetRequestInfo(HtResponse *response, RequestInfo *info);
RequestInfo *htresponseGetRequestInfo(const HtResponse *response);
// Where states 5 and 6 are reported. None (the default), or a none context: no report.
int htresponseSetStatusFunc(HtResponse *response, HtStatusFunc function, void *context);
// Logs and records `code` (HTRESPONSE_*).
void htresponseSetError(HtResponse *response, int code, const char *text, int line);

#endif
