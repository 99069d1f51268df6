/*
 * Holds one HTTP request for an application server and sends it: request line, headers, an
 * optional wait for 100 Continue, then the body, counted or chunked. Setters fill the request
 * first; htrequestBufferBody may then read the body ahead, and htrequestWrite sends everything and
 * returns a code that tells the caller whether to retry. Body bytes come from the reader callback
 * and are kept in the post buffer while they fit, so that a later attempt can replay them. The
 * buffer length, contentBuffered and bodyBytesTaken must agree, since they decide whether a body
 * can be sent again.
 */
#include "lib_htrequest.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <type_traits>

#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_list.h"
#include "vx_log.h"

struct HtRequest {
    char *protocol;
    char *url;
    char *queryString;
    char *method;
    int64_t contentLength;
    int errorSet;
    int errorCode;
    // Set by the caller, or by htrequestWriteHeaders when an Expect: 100-Continue header goes out.
    int waitForContinue;
    MPool *pool;
    HtHeader **headers; // maxHeaders slots, used ones contiguous from the first
    int numHeaders;
    int hostHeaderSet;
    // Tells htrequestWriteBody to frame its pieces as chunks; htrequestWrite sets it when a
    // Transfer-Encoding header is present.
    int chunkedBody;
    RequestInfo *requestInfo;
    // 0 means that the request ends with its head, whatever contentLength says.
    int expectContent;
    char *postBuffer;
    // Bytes held so far. A retry replays exactly these before it asks the reader for more.
    int postBufferLength;
    // 1 while the post buffer holds the body bytes taken so far, which is what makes a replay
    // possible.
    int contentBuffered;
    int maxHeaders;
    // Starts at 1; cleared when the server answers during the continue wait or when body bytes are
    // taken for sending. Nothing here acts on it: the caller reads it through
    // htrequestGetRetriable.
    int retriable;
    int postBufferCapacity; // bytes allocated for the post buffer
    int postBufferLimit;    // the most it may hold in this body's mode
    int bufferingDropped;   // once 1, the body is never buffered again for this request
    int shortenHandshake;
    int64_t bodyBytesTaken; // bytes taken from the browser over all attempts
    int bufferedAhead;      // the post buffer holds a body read before any server was chosen,
                            // not yet written to one
    int bodyEnded;          // the browser's chunked body was read to its end
    HtBodyReadFunc bodyReader;
    void *bodyContext;
    HtStatusFunc statusFunc;
    void *statusContext;
    HtBytesFunc bodyCounter;
    void *counterContext;
};
// The request is zero-filled by mpoolCalloc and duplicated by plain assignment, with no
// constructor or destructor run.
static_assert(std::is_trivial_v<HtRequest>);

namespace
{

// Largest piece of a body read at a time, and the first size of the post buffer when its limit
// allows it. Chunked reads ask for one byte less, 65535, which keeps the size of a streamed chunk
// at four hex digits (FFFF).
constexpr int copyBufferSize = 65536;
constexpr int lineBufferSize = 8192;
// Bytes of an interim response (status line and header lines) read before giving up.
constexpr int maxInterimBytes = 409600;
// Interim responses other than 100 skipped before giving up.
constexpr int maxInterimResponses = 32;
// The post buffer is a pool piece: its size stays within what one allocation may ask.
constexpr int maxPostBuffer = INT_MAX - 4096;

// Credentials never reach the log in clear.
bool isSecretHeader(const char *name)
{
    return equalsIgnoreCase(name, "Authorization") ||
           equalsIgnoreCase(name, "Proxy-Authorization") || equalsIgnoreCase(name, "Cookie");
}

bool holdsLineBreak(const char *s)
{
    return s != nullptr && strpbrk(s, "\r\n") != nullptr;
}

// A URL or query string that cannot end the request line early or add a line: no control
// characters, no blanks.
bool isRequestTargetSafe(const char *s)
{
    for (; s != nullptr && *s != '\0'; ++s) {
        // Without the cast a byte such as 0xC3 is negative where char is signed and would be
        // refused as a control character; as 195 it passes.
        auto c = static_cast<unsigned char>(*s);
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Null URL and query strings pass here. Callers check the URL for null themselves, and a null
// query string means that no question mark is written.
bool requestLineIsSafe(const HtRequest *request)
{
    return isToken(request->method) && isRequestTargetSafe(request->url) &&
           isRequestTargetSafe(request->queryString);
}

bool headerIsSafe(const HtHeader *header)
{
    return isToken(header->name) && header->value != nullptr && !holdsLineBreak(header->value);
}

bool writeText(Stream *stream, const char *text)
{
    // writeBuffer takes an int, so a longer text is refused rather than cut to a wrong length.
    size_t length = strlen(text);
    return length <= static_cast<size_t>(INT_MAX) &&
           writeBuffer(stream, text, static_cast<int>(length)) == static_cast<int>(length);
}

// Progress to the web server's status module, through the request's status function.
void reportStatus(const HtRequest *request, int state)
{
    if (request->statusFunc != nullptr && request->statusContext != nullptr) {
        request->statusFunc(request->statusContext, state);
    }
}

// Body bytes written to the application server, to the request's counter.
void countBytesIn(const HtRequest *request, int64_t count)
{
    if (request->bodyCounter != nullptr && count > 0) {
        request->bodyCounter(request->counterContext, count);
    }
}

// Takes the timeout back to the I/O timeout on every way out of the interim wait.
struct TimeoutRestore {
    Rio *rio;
    ~TimeoutRestore()
    {
        // Sets the configured I/O timeout, not the value that was in force before. When the wait
        // ends with HTREQUEST_ANSWERED, htrequestWrite returns without setting the timeout itself,
        // so the response would otherwise be read with the shortened one.
        rioSetTimeout(rio, rioGetIOTimeout(rio));
    }
};

// Status of an interim or final status line "word SP 3DIGIT [SP reason]"; −1 when the line
// is not one.
int parseStatus(const char *line)
{
    const char *p = skipWS(line);
    const char *word = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') {
        ++p;
    }
    if (p == word) {
        return -1;
    }
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    int status = 0;
    int digits = 0;
    // Stops after four digits, enough to recognise a number that is too long and too few to
    // overflow. "HTTP/1.1 200 OK" gives 200; "HTTP/1.1 2000" counts four digits and "HTTP/1.1 20"
    // two, so both give −1.
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) {
        status = status * 10 + (*p - '0');
    }
    if (digits != 3 || (*p != '\0' && *p != ' ' && *p != '\t')) {
        return -1;
    }
    return status;
}

// Reads one whole line of an interim response's head (all pieces of an over-long one),
// counting its bytes against *budget. 1 for the empty line that ends the head, 0 for any
// other line (its last piece left in `line`), −1 when it could not be read whole.
int readHeadLine(Stream *stream, char *line, int *budget)
{
    int length = 0;
    int status = readLineEx(stream, line, lineBufferSize, &length);
    *budget -= length;
    // Judged on the first piece only. The last piece of an over-long line can be a bare line end,
    // which must not pass for the empty line that ends the head.
    const bool empty =
            status == RIO_LINE_COMPLETE && (strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0);
    while (status == RIO_LINE_TOO_LONG && *budget > 0) {
        status = readLineEx(stream, line, lineBufferSize, &length);
        *budget -= length;
    }
    // Using up the budget counts as a failure even when the line itself came whole, so a server
    // that keeps sending header lines cannot keep the callers looping without end.
    if (status != RIO_LINE_COMPLETE || *budget <= 0) {
        return -1;
    }
    return empty ? 1 : 0;
}

// Room for `n` more bytes at the end of the post buffer, which grows within its limit; none
// when they do not fit or cannot be allocated.
char *postBufferReserve(HtRequest *request, int n)
{
    // Written as a subtraction so that it cannot overflow. With a limit of 100000 and 65000 bytes
    // held, n may be at most 35000.
    if (n > request->postBufferLimit - request->postBufferLength) {
        return nullptr;
    }
    int need = request->postBufferLength + n;
    if (need > request->postBufferCapacity || request->postBuffer == nullptr) {
        // Grows with what arrives, never to a size the browser only declared.
        int64_t grown = static_cast<int64_t>(request->postBufferCapacity) * 2;
        // Doubling keeps the copies few. With 65536 allocated, 65000 held and n = 1000, need is
        // 66000 and doubling gives 131072, then cut to the limit if that is smaller. The cut
        // cannot go below need, because the check above already bounded it.
        int capacity = static_cast<int>(grown < need ? need : grown);
        if (capacity > request->postBufferLimit) {
            capacity = request->postBufferLimit;
        }
        auto *bigger = static_cast<char *>(mpoolAlloc(request->pool, capacity));
        if (bigger == nullptr) {
            return nullptr;
        }
        if (request->postBufferLength > 0) {
            memcpy(bigger, request->postBuffer, static_cast<size_t>(request->postBufferLength));
        }
        request->postBuffer = bigger;
        request->postBufferCapacity = capacity;
    }
    return request->postBuffer + request->postBufferLength;
}

// A count of zero or less is a success that changes nothing. On false the buffer still holds the
// earlier bytes but misses these, so the caller must call dropBuffering before it goes on.
bool postBufferAppend(HtRequest *request, const char *data, int n)
{
    if (n <= 0) {
        return true;
    }
    char *room = postBufferReserve(request, n);
    if (room == nullptr) {
        return false;
    }
    memcpy(room, data, static_cast<size_t>(n));
    request->postBufferLength += n;
    return true;
}

// Gives up replay for good. The buffer and its length are left alone, but with contentBuffered at
// 0 they are not replayed, and htrequestWrite refuses another attempt once body bytes were taken.
// Resuming later would leave a gap in the stored body, hence bufferingDropped.
void dropBuffering(HtRequest *request)
{
    request->contentBuffered = 0;
    request->bufferingDropped = 1;
}

// Starts buffering the body up to `limit` bytes, unless it was given up earlier.
void startBuffering(HtRequest *request, int64_t limit)
{
    if (request->bufferingDropped) {
        request->contentBuffered = 0;
        return;
    }
    request->contentBuffered = 1;
    // Cut before the cast, since a declared length may exceed an int. Such a body starts out
    // buffered, and buffering is dropped when it outgrows the limit.
    request->postBufferLimit = static_cast<int>(limit > maxPostBuffer ? maxPostBuffer : limit);
    // On a retry the buffer is already there and keeps its length, which is how the writers know
    // what to replay.
    if (request->postBuffer == nullptr) {
        int first = request->postBufferLimit < copyBufferSize ? request->postBufferLimit
                                                              : copyBufferSize;
        VX_DEBUG("lib_htrequest: htrequestWrite: Allocating buffer of %d for POST content ", first);
        request->postBuffer = static_cast<char *>(mpoolAlloc(request->pool, first));
        if (request->postBuffer == nullptr) {
            VX_ERROR("lib_htrequest: htrequestWrite: Allocation failed for %d bytes of POST "
                     "content ",
                     first);
            dropBuffering(request);
            return;
        }
        request->postBufferCapacity = first;
        request->postBufferLength = 0;
    }
}

// The return code of a failed write once body bytes may have been taken.
int writeFailure(HtRequest *request)
{
    htrequestSetError(request, HTREQUEST_WRITE_FAILED, "WRITE_FAILED", __LINE__);
    // Another attempt is possible when the body can be replayed from the buffer or none of it was
    // taken yet. Otherwise the browser's bytes are gone and the next server would get a body with
    // its start missing.
    if (request->contentBuffered || request->bodyBytesTaken == 0) {
        VX_ERROR("lib_htrequest: htrequestWrite: Write failed and request will be retried");
        return HTREQUEST_RETRY;
    }
    VX_ERROR("lib_htrequest: htrequestWrite: Write failed and request is not retried");
    return HTREQUEST_NO_RETRY;
}

// Final flush: the request only counts as written once its last bytes left.
int flushAndFinish(HtRequest *request, Stream *stream)
{
    Rio *rio = streamGetRio(stream);
    // Writes may only have filled the stream's buffer, so a broken connection can show up here
    // first. The error flags are read after the flush for that reason.
    rflushout(rio);
    if (rerror(rio) != 0) {
        return writeFailure(request);
    }
    return HTREQUEST_WRITE_OK;
}

bool writeChunk(Stream *stream, const char *data, int n)
{
    char size[24];
    // The size is in hexadecimal and counts the data only, not the line ends: 300 bytes go out as
    // "12C", CR LF, the data, CR LF. n must not be 0, since a size of 0 would end the body early.
    snprintf(size, sizeof size, "%X\r\n", static_cast<unsigned>(n));
    VX_DEBUG("lib_htrequest: htrequestWrite: Writing chunk of size %s %d", size, n);
    return writeText(stream, size) && writeBuffer(stream, data, n) == n &&
           writeBuffer(stream, "\r\n", 2) == 2;
}

// Writes the body held in the post buffer. The first time, the bytes were read from the
// browser before any server was chosen: writing them consumes the request as taking them
// from the browser would.
bool writeBuffered(HtRequest *request, Stream *stream, bool chunked)
{
    // Cleared before writing, so a failed write already counts as having consumed the request. A
    // replay on a later attempt skips this.
    if (request->bufferedAhead) {
        request->bufferedAhead = 0;
        request->retriable = 0;
    }
    // The whole buffer becomes one chunk, however many reads filled it; the receiver sees the same
    // body.
    return chunked ? writeChunk(stream, request->postBuffer, request->postBufferLength)
                   : writeBuffer(stream, request->postBuffer, request->postBufferLength) ==
                             request->postBufferLength;
}

// Turns a reader's failure into a return code of htrequestWrite. A reader code of 413 gives
// HTREQUEST_NOT_ACCEPTABLE; 500 gives HTREQUEST_BROWSER_FAILED. Neither asks for a retry, since
// another server would not make the browser's body readable.
int bodyReadFailure(HtRequest *request, int rc)
{
    if (rc != HTREQUEST_BROWSER_FAILED) {
        VX_ERROR("lib_htrequest: htrequestWrite: Failed to read the body 1");
    }
    htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
    return rc >= 400 && rc <= 499 ? HTREQUEST_NOT_ACCEPTABLE : HTREQUEST_BROWSER_FAILED;
}

// Result 0 with *n at 0 means the body ended. With no reader set the call fails instead, so a body
// that cannot be read is not mistaken for an empty one.
int callReader(HtRequest *request, char *buffer, int size, int *n)
{
    *n = 0;
    if (request->bodyReader == nullptr) {
        VX_ERROR("lib_htrequest: htrequestWrite: No reader for the request body");
        return HTREQUEST_BROWSER_FAILED;
    }
    int rc = request->bodyReader(request->bodyContext, buffer, size, n);
    if (rc == 0 && *n > size) {
        VX_ERROR("lib_htrequest: htrequestWrite: The body reader returned %d bytes for %d", *n,
                 size);
        return HTREQUEST_BROWSER_FAILED;
    }
    return rc;
}

// One status line of the server's answer, read into the caller's line buffer.
struct StatusLine {
    int status;      // −1: not a status line; −2: nothing could be read
    const char *raw; // the line as it came (a pool copy), none unless whole and NUL-free
    int length;      // of `raw`
};

StatusLine readStatusLine(HtRequest *request, Stream *stream, char *line, int *budget)
{
    int length = 0;
    const int got = readLineEx(stream, line, lineBufferSize, &length);
    *budget -= length;
    if (got == RIO_LINE_NONE) {
        return {-2, nullptr, 0};
    }
    // A status line must be whole and free of NUL bytes to be parsed at all.
    const bool whole =
            got == RIO_LINE_COMPLETE && memchr(line, '\0', static_cast<size_t>(length)) == nullptr;
    // Copied before trim changes the line, because putBack must return the exact bytes, line end
    // included.
    const char *raw = whole ? mpoolStrdup(request->pool, line) : nullptr;
    trim(line);
    VX_DETAIL("lib_htrequest: htrequestWrite: %s", line);
    return {whole ? parseStatus(line) : -1, raw, length};
}

// Leaves the line for the response reader, which reads the answer as a whole. 1 when it fits.
bool putBack(Stream *stream, const StatusLine &line)
{
    return line.raw != nullptr && rioUnread(streamGetRio(stream), line.raw, line.length) != 0;
}

// Reads and drops the rest of an answer's head, up to its empty line. False when it could not
// be read whole.
bool skipHead(Stream *stream, char *line, int *budget)
{
    for (;;) {
        // The budget is shared with the status lines, so the limit covers the whole run of interim
        // answers and not each one.
        int next = readHeadLine(stream, line, budget);
        if (next != 0) {
            return next == 1;
        }
        trim(line);
        VX_DETAIL("lib_htrequest: htrequestWrite: %s", line);
    }
}

// An answer that asks nothing of the client and precedes the one that counts (100 unasked,
// 102, 103); a client must read past it (RFC 9110 section 15.2).
bool isInterim(int status)
{
    // 101 is not interim here: it switches the connection to another protocol, so no ordinary
    // answer to the head would follow. A negative status, for a bad line or a closed connection,
    // is not interim either.
    return status >= 100 && status <= 199 && status != 101;
}

// Waits for "100 Continue", skipping other interim responses. 0 when it came, else the
// return code of htrequestWrite: HTREQUEST_ANSWERED when a final answer came instead (RFC 9110
// section 10.1.1), left on the stream for the response reader.
int awaitContinue(HtRequest *request, Stream *stream, char *line)
{
    Rio *rio = streamGetRio(stream);
    TimeoutRestore restore{rio};
    const bool shortened = request->shortenHandshake != 0 && rioGetShortTimeout(rio) > 0;
    if (shortened) {
        rioSetTimeout(rio, rioGetShortTimeout(rio));
    }
    int budget = maxInterimBytes;
    // The bound is inclusive: after 32 skipped answers one more is read, and it may still be the
    // 100. A 33rd interim answer ends the wait.
    for (int interim = 0; interim <= maxInterimResponses; ++interim) {
        VX_DEBUG("lib_htrequest: htrequestWrite: Waiting for the continue response");
        const StatusLine got = readStatusLine(request, stream, line, &budget);
        const int status = got.status;
        if (status == -2) {
            // A timeout gets its own code and marks the handshake as failed, while a close or
            // another read failure asks for a retry.
            if ((rerror(rio) & RIO_TIMED_OUT) != 0) {
                rioAddErrorFlags(rio, RIO_HANDSHAKE_FAILED);
                if (shortened) {
                    VX_DETAIL("lib_htrequest: htrequestWrite: Timeout reading the first line of "
                              "the continue response using shortened timeout (connectTimeout) "
                              "$d");
                } else {
                    VX_DETAIL("lib_htrequest: htrequestWrite: Timeout reading the first line of "
                              "the continue response");
                }
                htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
                return HTREQUEST_CONTINUE_TIMEOUT;
            }
            VX_DEBUG("lib_htrequest: htrequestWrite: Failed to read the first line of the "
                     "continue response");
            htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
            return HTREQUEST_RETRY;
        }
        if (status < 0) {
            VX_ERROR("lib_htrequest: htrequestWrite: Failed to read correct number of args for "
                     "continue response");
            htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
            return HTREQUEST_RETRY;
        }
        // The server has answered, so it has seen the request, even if that answer turns out to be
        // of no use.
        request->retriable = 0;
        // When the line cannot be put back, a final answer falls through to the refusal below: 413
        // then gives HTREQUEST_NOT_ACCEPTABLE and 503 gives HTREQUEST_RETRY.
        if (status >= 200 && putBack(stream, got)) {
            // The browser gets this answer. The body is not sent, so the connection ends
            // with it.
            VX_DEBUG("lib_htrequest: htrequestWrite: Read %d instead of 100 Continue; the answer "
                     "is relayed and the body not sent",
                     status);
            if (request->expectContent) {
                setStreamIsClosing(stream, 1);
            }
            return HTREQUEST_ANSWERED;
        }
        // Must come before the status is acted on. Header lines left unread would later be taken
        // for the start of the real answer.
        if (!skipHead(stream, line, &budget)) {
            htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
            return HTREQUEST_RETRY;
        }
        if (status == 100) {
            return 0;
        }
        if (isInterim(status)) {
            continue; // 102, 103: informational only, the answer to Expect is still to come
        }
        VX_ERROR("lib_htrequest: htrequestWrite: Read %d; not sending the post content", status);
        htrequestSetError(request, HTREQUEST_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        return status >= 400 && status <= 499 ? HTREQUEST_NOT_ACCEPTABLE : HTREQUEST_RETRY;
    }
    VX_ERROR("lib_htrequest: htrequestWrite: Too many interim responses");
    htrequestSetError(request, HTREQUEST_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
    return HTREQUEST_RETRY;
}

// Whether the application server spoke before the whole body went out, checked between body
// pieces without waiting. Interim answers (an unasked 100, 102, 103) are read and dropped. A
// final answer to the head (RFC 9110 section 10.1.1) is left for the response reader; after
// it, or the server's close, the rest of the body is not wanted and the connection is not
// used again.
bool answeredEarly(HtRequest *request, Stream *stream)
{
    Rio *rio = streamGetRio(stream);
    char *line = nullptr;
    int budget = maxInterimBytes;
    for (int interim = 0; interim <= maxInterimResponses; ++interim) {
        pollfd entry{rioGetSocket(rio), POLLIN, 0};
        // Bytes already in the read buffer no longer show on the socket, so the buffer is checked
        // first. The poll has a timeout of 0; a closed connection also makes it return above 0,
        // and the read that follows then finds nothing.
        if (rioBufferedInput(rio) == 0 && poll(&entry, 1, 0) <= 0) {
            return false;
        }
        // Allocated only once there is input, as this function runs again for further body pieces
        // and gives no pool memory back.
        if (line == nullptr &&
            (line = static_cast<char *>(mpoolAlloc(request->pool, lineBufferSize))) == nullptr) {
            break;
        }
        const StatusLine got = readStatusLine(request, stream, line, &budget);
        if (!isInterim(got.status) || !skipHead(stream, line, &budget)) {
            (void) putBack(stream, got); // what the response reader then refuses, if not valid
            break;
        }
    }
    VX_DEBUG("lib_htrequest: htrequestWrite: The application server answered before the whole "
             "body was sent");
    // Reached for a final answer, a close, a broken head, no memory, or too many interim answers.
    // In all of them the body stops before its end, so the connection cannot carry another
    // request.
    setStreamIsClosing(stream, 1);
    return true;
}

int writeCountedBody(HtRequest *request, Stream *stream, char *copy, int postBufferSize)
{
    const int64_t length = request->contentLength;
    // A negative size buffers a body of any length, up to maxPostBuffer; 0 buffers nothing,
    // because length is above 0 here. With a size of 65536, a body of 65536 bytes is kept and one
    // of 65537 streams without a copy.
    if (length <= postBufferSize || postBufferSize < 0) {
        startBuffering(request, length);
    } else {
        dropBuffering(request);
        VX_DEBUG("lib_htrequest: htrequestWrite: Post content is not buffered. Content length- "
                 "%" PRId64 " Buffer size- %d",
                 length, postBufferSize);
    }
    int64_t sent = 0;
    // Replays what an earlier attempt or htrequestBufferBody stored, then the loop reads only the
    // rest. With 65536 of 100000 bytes held, the reader is asked for the remaining 34464.
    if (request->contentBuffered && request->postBufferLength > 0) {
        if (answeredEarly(request, stream)) {
            return HTREQUEST_ANSWERED;
        }
        if (!writeBuffered(request, stream, /*chunked=*/false)) {
            htrequestSetError(request, HTREQUEST_WRITE_FAILED, "WRITE_FAILED", __LINE__);
            VX_ERROR("lib_htrequest: htrequestWrite: Failed to write the buffered content and "
                     "request will be retried");
            return HTREQUEST_RETRY;
        }
        sent = request->postBufferLength;
        countBytesIn(request, sent);
    }
    while (sent < length) {
        if (answeredEarly(request, stream)) {
            return HTREQUEST_ANSWERED;
        }
        int64_t left = length - sent;
        // 150000 bytes are read as 65536, 65536 and 18928; a reader may return less, and the loop
        // then asks for what is still missing. Asking for more than `left` could take bytes beyond
        // the declared body.
        int want = left < copyBufferSize ? static_cast<int>(left) : copyBufferSize;
        int n = 0;
        int rc = callReader(request, copy, want, &n);
        if (rc != 0) {
            return bodyReadFailure(request, rc);
        }
        if (n <= 0) {
            // The browser's body ended before its declared length: never pass a truncated
            // body on as complete.
            VX_ERROR("lib_htrequest: htrequestWrite: The request body ended after %" PRId64
                     " of %" PRId64 " bytes",
                     sent, length);
            htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
            return HTREQUEST_BROWSER_FAILED;
        }
        request->retriable = 0;
        request->bodyBytesTaken += n;
        // Stored before the write, so that if the write fails the next attempt can replay this
        // piece too. If it does not fit, this attempt goes on and only the replay is lost.
        if (request->contentBuffered && !postBufferAppend(request, copy, n)) {
            dropBuffering(request);
        }
        if (writeBuffer(stream, copy, n) != n) {
            return writeFailure(request);
        }
        countBytesIn(request, n);
        sent += n;
        VX_DEBUG("lib_htrequest: htrequesWrite: Read %" PRId64 " of the expected %" PRId64
                 " bytes so far",
                 sent, length);
    }
    VX_DEBUG("lib_htrequest: htrequestWrite: Done reading content with a contentLength %" PRId64,
             length);
    return flushAndFinish(request, stream);
}

int writeChunkedBody(HtRequest *request, Stream *stream, char *copy, int64_t postSizeLimit,
                     int postBufferSize)
{
    const char *coding = htrequestGetHeader(request, "Transfer-Encoding");
    if (coding != nullptr && startsWithIgnoreCase(coding, "chunked")) {
        VX_DEBUG("lib_htrequest: htrequestWrite: transfer-encoding value is chunked");
    } else {
        VX_DEBUG("lib_htrequest: htrequestWrite: transfer-encoding value is not chunked");
    }
    // Unlike a counted body, a negative size means no buffering here: the length is unknown, so
    // the size itself is the limit.
    if (postBufferSize > 0) {
        startBuffering(request, postBufferSize);
    } else {
        dropBuffering(request);
        VX_DEBUG("lib_htrequest: htrequestWrite: Post content is not buffered. Buffer size- %d",
                 postBufferSize);
    }
    int64_t total = 0;
    if (request->contentBuffered && request->postBufferLength > 0) {
        if (answeredEarly(request, stream)) {
            return HTREQUEST_ANSWERED;
        }
        if (!writeBuffered(request, stream, /*chunked=*/true)) {
            htrequestSetError(request, HTREQUEST_WRITE_FAILED, "WRITE_FAILED", __LINE__);
            VX_ERROR("lib_htrequest: htrequestWrite: Write failed and request will be retried");
            return HTREQUEST_RETRY;
        }
        // Replayed bytes count towards postSizeLimit, which applies to the whole body.
        total = request->postBufferLength;
        countBytesIn(request, total);
    }
    VX_DEBUG("lib_htrequest: htrequestWrite: Chunked request content");
    for (;;) {
        // Not asked when the body was read to its end: only the last chunk is left to send.
        if (!request->bodyEnded && answeredEarly(request, stream)) {
            return HTREQUEST_ANSWERED;
        }
        int n = 0;
        // A body read to its end before a server was chosen: its last chunk follows at once.
        int rc = request->bodyEnded ? 0 : callReader(request, copy, copyBufferSize - 1, &n);
        if (rc != 0 || n < 0) {
            // Only a clean end writes the last chunk: a failed read must not look complete.
            VX_ERROR("lib_htrequest: htrequestWrite: just_read is %d; reading of chunked "
                     "content failed rc=%d",
                     n, rc);
            htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
            return rc >= 400 && rc <= 499 ? HTREQUEST_NOT_ACCEPTABLE : HTREQUEST_BROWSER_FAILED;
        }
        if (n == 0) {
            VX_DEBUG("lib_htrequest: htrequestWrite: just_read is 0; end chunked content");
            if (!writeText(stream, "0\r\n\r\n")) {
                return writeFailure(request);
            }
            return flushAndFinish(request, stream);
        }
        total += n;
        request->retriable = 0;
        request->bodyBytesTaken += n;
        if (request->contentBuffered && !postBufferAppend(request, copy, n)) {
            dropBuffering(request);
        }
        // Checked before the piece is sent, and no last chunk follows, so the piece that crosses
        // the limit stays back and the body is visibly incomplete. With a limit of 100000, a first
        // piece of 65535 goes out and a second brings total to 131070 and is refused; exactly
        // 100000 passes. A negative limit turns the check off.
        if (postSizeLimit >= 0 && total > postSizeLimit) {
            VX_ERROR("lib_htrequest: htrequestWrite: POST (request content) greater than the "
                     "size limit; please adjust PostSizeLimit attribute for this server group if "
                     "you wish to allow for this. %" PRId64 " > %" PRId64 ".",
                     total, postSizeLimit);
            return HTREQUEST_BODY_TOO_LARGE;
        }
        if (!writeChunk(stream, copy, n)) {
            return writeFailure(request);
        }
        countBytesIn(request, n);
    }
}

} // namespace

HtRequest *htrequestCreate(MPool *pool, int maxHeaders)
{
    VX_TRACE("lib_htrequest: htrequestCreate: Creating the request object");
    // A negative count becomes 0 and a large one HTREQUEST_MAX_HEADERS. One extra slot is
    // allocated and stays null, so the array ends in a null even when full.
    int slots = maxHeaders < 0
                        ? 0
                        : (maxHeaders > HTREQUEST_MAX_HEADERS ? HTREQUEST_MAX_HEADERS : maxHeaders);
    auto *request = static_cast<HtRequest *>(mpoolCalloc(pool, 1, sizeof(HtRequest)));
    auto *headers = static_cast<HtHeader **>(
            mpoolCalloc(pool, slots + 1, static_cast<int32_t>(sizeof(HtHeader *))));
    char *protocol = mpoolStrdup(pool, "HTTP/1.1");
    char *method = mpoolStrdup(pool, "GET");
    if (request == nullptr || headers == nullptr || protocol == nullptr || method == nullptr) {
        VX_ERROR("lib_htrequest: htrequestCreate: Failed to create request object");
        return nullptr;
    }
    request->pool = pool;
    request->headers = headers;
    request->maxHeaders = slots;
    request->protocol = protocol;
    request->method = method;
    request->retriable = 1;
    return request;
}

// A shallow copy: strings and header objects are shared with the source, the header array is not.
// Sharing works because the setters replace pointers and do not change the strings behind them.
// Callbacks and error state are taken over as they are.
HtRequest *htrequestDup(const HtRequest *source)
{
    VX_DEBUG("lib_htrequest: htrequestDup: Duplicating the request object");
    if (source == nullptr) {
        return nullptr;
    }
    auto *copy = static_cast<HtRequest *>(mpoolAlloc(source->pool, sizeof(HtRequest)));
    auto *headers = static_cast<HtHeader **>(mpoolAlloc(
            source->pool, static_cast<int32_t>(sizeof(HtHeader *)) * (source->maxHeaders + 1)));
    if (copy == nullptr || headers == nullptr) {
        VX_ERROR("lib_htrequest: htrequestDup: Failed to duplicate request object");
        return nullptr;
    }
    *copy = *source;
    memcpy(headers, source->headers,
           sizeof(HtHeader *) * static_cast<size_t>(source->maxHeaders + 1));
    copy->headers = headers;
    // Two requests appending into one post buffer would corrupt both bodies.
    copy->postBuffer = nullptr;
    copy->postBufferLength = 0;
    copy->postBufferCapacity = 0;
    copy->contentBuffered = 0;
    copy->bufferingDropped = 0;
    copy->bodyBytesTaken = 0;
    copy->bufferedAhead = 0;
    copy->bodyEnded = 0;
    return copy;
}

// Only copies: the URL is checked for blanks and control characters when the request line is
// written. The old URL stays in place if the copy fails.
int htrequestSetURL(HtRequest *request, const char *url)
{
    if (request == nullptr || url == nullptr) {
        return 0;
    }
    VX_DEBUG("lib_htrequest: htrequestSetURL: Setting the url |%s|", url);
    char *copy = mpoolStrdup(request->pool, url);
    if (copy == nullptr) {
        return 0;
    }
    request->url = copy;
    return 1;
}

int htrequestSetMethod(HtRequest *request, const char *method)
{
    if (request == nullptr || method == nullptr) {
        return 0;
    }
    VX_DEBUG("lib_htrequest: htrequestSetMethod: Setting the method |%s|", method);
    char *copy = mpoolStrdup(request->pool, method);
    if (copy == nullptr) {
        return 0;
    }
    request->method = copy;
    return 1;
}

// None removes the query string. An empty one is different: the question mark is still written.
int htrequestSetQueryString(HtRequest *request, const char *query)
{
    if (request == nullptr) {
        return 0;
    }
    VX_DEBUG("lib_htrequest: htrequestSetURL: Setting the query string |%s|",
             query != nullptr ? query : "null");
    if (query == nullptr) {
        request->queryString = nullptr;
        return 1;
    }
    char *copy = mpoolStrdup(request->pool, query);
    if (copy == nullptr) {
        return 0;
    }
    request->queryString = copy;
    return 1;
}

// A positive length makes htrequestWrite send a counted body; with 0 or less a Transfer-Encoding
// header decides whether there is one.
int htrequestSetContentLength(HtRequest *request, int64_t length)
{
    if (request == nullptr) {
        return 0;
    }
    VX_DEBUG("lib_htrequest: htrequestSetContentLength: Setting the content length |%" PRId64 "|",
             length);
    request->contentLength = length;
    return 1;
}

int htrequestSetWaitForContinue(HtRequest *request, int flag)
{
    if (request == nullptr) {
        return 0;
    }
    request->waitForContinue = flag;
    return 1;
}

int htrequestSetExpectContent(HtRequest *request, int flag)
{
    if (request == nullptr) {
        return 0;
    }
    request->expectContent = flag;
    return 1;
}

int htrequestSetChunkedBody(HtRequest *request, int flag)
{
    if (request == nullptr) {
        return 0;
    }
    request->chunkedBody = flag;
    return 1;
}

int htrequestSetShortenHandshake(HtRequest *request, int flag)
{
    if (request == nullptr) {
        return 0;
    }
    request->shortenHandshake = flag;
    return 1;
}

int htrequestSetRetriable(HtRequest *request, int flag)
{
    if (request == nullptr) {
        return 0;
    }
    request->retriable = flag != 0 ? 1 : 0;
    return 1;
}

int htrequestSetRequestInfo(HtRequest *request, RequestInfo *info)
{
    if (request == nullptr) {
        return 0;
    }
    request->requestInfo = info;
    return 1;
}

// The reader fills the buffer, sets the count and returns 0; a count of 0 ends the body. Codes
// from 400 to 499 are reported as HTREQUEST_NOT_ACCEPTABLE, others as HTREQUEST_BROWSER_FAILED.
int htrequestSetBodyReader(HtRequest *request, HtBodyReadFunc reader, void *context)
{
    if (request == nullptr) {
        return 0;
    }
    request->bodyReader = reader;
    request->bodyContext = context;
    return 1;
}

int htrequestSetStatusFunc(HtRequest *request, HtStatusFunc function, void *context)
{
    if (request == nullptr) {
        return 0;
    }
    request->statusFunc = function;
    request->statusContext = context;
    return 1;
}

int htrequestSetBodyCounter(HtRequest *request, HtBytesFunc function, void *context)
{
    if (request == nullptr) {
        return 0;
    }
    request->bodyCounter = function;
    request->counterContext = context;
    return 1;
}

// Appends a header; a name already present is not overwritten, and htrequestGetHeader returns the
// first one. To replace a header, pass a null value first, which removes the headers of that name
// and returns how many there were.
int htrequestSetHeader(HtRequest *request, const char *name, const char *value)
{
    if (request == nullptr) {
        return 0;
    }
    if (name == nullptr) {
        VX_DEBUG("lib_htrequest: htrequestSetHeader: header name cannot be NULL");
        return 0;
    }
    // Hop-by-hop: never forwarded. The browser's Connection header is among them, so the
    // names it lists are dropped where the browser's headers are read. Transfer-Encoding is
    // not: the core sets the one framing header the body goes out with.
    if (isHopByHopHeader(name)) {
        return 1;
    }
    if (value == nullptr) {
        VX_DEBUG("lib_htrequest: htrequestSetHeader: removing the header name |%s|", name);
        // Most removals find nothing: the list is only rewritten from the first match on.
        int first = 0;
        while (first < request->maxHeaders && request->headers[first] != nullptr &&
               !equalsIgnoreCase(htheaderGetName(request->headers[first]), name)) {
            ++first;
        }
        int removed = 0;
        // Removing A from A, B, A, C: `kept` starts at 0, B moves to slot 0 and C to slot 1, and
        // slots 2 and 3 stay null. The loops elsewhere stop at the first null slot, so no gap may
        // be left.
        int kept = first;
        for (int i = first; i < request->maxHeaders && request->headers[i] != nullptr; ++i) {
            HtHeader *header = request->headers[i];
            request->headers[i] = nullptr;
            if (equalsIgnoreCase(htheaderGetName(header), name)) {
                ++removed;
            } else {
                request->headers[kept++] = header;
            }
        }
        request->numHeaders -= removed;
        return removed;
    }
    // CR or LF in a value would start a new header line on the wire.
    if (!isToken(name) || holdsLineBreak(value)) {
        VX_ERROR("lib_htrequest: htrequestSetHeader: refusing header |%s|: its name is not "
                 "a token or its value holds CR or LF",
                 name);
        return 0;
    }
    // Comes before the check for room, so repeating a header succeeds even when the array is full.
    if (isDuplicateHeader(request->headers, request->maxHeaders, name, value)) {
        return 1;
    }
    VX_DEBUG("lib_htrequest: htrequestSetHeader: Setting the header name |%s| to value |%s|", name,
             isSecretHeader(name) ? "(hidden)" : value);
    if (request->numHeaders >= request->maxHeaders) {
        VX_DEBUG("lib_htrequest: htrequestSetHeader: maximum number of request headers allowed "
                 "has been reached.");
        return 0;
    }
    HtHeader *header = htheaderCreate(name, value, request->pool);
    if (header == nullptr) {
        return 0;
    }
    if (equalsIgnoreCase(name, "Host")) {
        request->hostHeaderSet = 1;
    }
    request->headers[request->numHeaders++] = header;
    return 1;
}

// Takes one "name=value" text. If a Cookie header has a pair of that name, the first such pair is
// replaced, which needs no free slot; otherwise a new Cookie header is added. Cookie names are
// compared with case, the header name without.
int htrequestSetCookie(HtRequest *request, const char *text)
{
    if (request == nullptr || text == nullptr) {
        return 0;
    }
    const char *equals = strchr(text, '=');
    std::string_view name(text, equals != nullptr ? static_cast<size_t>(equals - text) : 0);
    VX_DEBUG("lib_htrequest: htrequestSetCookie: setting cookie header to |%.*s=(hidden)|",
             static_cast<int>(name.size()), name.data());
    if (equals == nullptr) {
        VX_ERROR("lib_htrequest: htrequestSetCookie: no '=' in cookie");
        return 0;
    }
    if (holdsLineBreak(text)) {
        VX_ERROR("lib_htrequest: htrequestSetCookie: refusing a cookie that holds CR or LF");
        return 0;
    }
    for (int i = 0; i < request->maxHeaders && request->headers[i] != nullptr; ++i) {
        HtHeader *header = request->headers[i];
        if (!equalsIgnoreCase(htheaderGetName(header), "Cookie") ||
            htheaderGetValue(header) == nullptr) {
            continue;
        }
        std::string_view line(htheaderGetValue(header));
        size_t pos = 0;
        // `pos` is the first byte of a pair and `end` the separator after it or the end of the
        // line. In "a=1; id=7; b=2" the pair id=7 has pos 5 and end 9.
        while (pos < line.size()) {
            while (pos < line.size() && strchr(" \t\r\n", line[pos]) != nullptr) {
                ++pos;
            }
            size_t end = line.find_first_of(";,", pos);
            if (end == std::string_view::npos) {
                end = line.size();
            }
            std::string_view pair = line.substr(pos, end - pos);
            // The byte after the name must be '=', so that "id" does not match "idx=1".
            if (pair.size() > name.size() && pair[name.size()] == '=' && pair.starts_with(name)) {
                // Only this pair changes; the line's other cookies stay as they were.
                size_t textLength = strlen(text);
                // For the text "id=9" in that line, total is 5 + 4 + (14 − 9) = 14, and the result
                // is "a=1; id=9; b=2".
                size_t total = pos + textLength + (line.size() - end);
                if (total > static_cast<size_t>(INT_MAX - 16)) {
                    return 0;
                }
                auto *value = static_cast<char *>(
                        mpoolAlloc(request->pool, static_cast<int32_t>(total + 1)));
                if (value == nullptr) {
                    return 0;
                }
                memcpy(value, line.data(), pos);
                memcpy(value + pos, text, textLength);
                memcpy(value + pos + textLength, line.data() + end, line.size() - end);
                value[total] = '\0';
                // A new header takes the slot, because a duplicate request may still point to the
                // old one. It is created without a value so that the text built above is used
                // directly and not copied again.
                HtHeader *replacement = htheaderCreate("Cookie", nullptr, request->pool);
                if (replacement == nullptr) {
                    return 0;
                }
                replacement->value = value;
                VX_DEBUG("lib_htrequest: htrequestSetCookie: replacing the cookie in header %d", i);
                request->headers[i] = replacement;
                return 1;
            }
            pos = end + 1;
        }
    }
    if (request->numHeaders >= request->maxHeaders) {
        VX_ERROR("lib_htrequest: htrequestSetCookie: too many headers");
        return 0;
    }
    HtHeader *header = htheaderCreate("Cookie", text, request->pool);
    if (header == nullptr) {
        return 0;
    }
    VX_DEBUG("lib_htrequest: htrequestSetCookie: adding new cookie");
    request->headers[request->numHeaders++] = header;
    return 1;
}

// Only the latest code is kept; the text and line go to the log. A later attempt does not clear
// the state.
void htrequestSetError(HtRequest *request, int code, const char *text, int line)
{
    if (request == nullptr) {
        return;
    }
    VX_DEBUG("lib_htrequest: htrequestSetError: Setting the error to: |%s|(%d, Line: %d)",
             text != nullptr ? text : "", code, line);
    request->errorSet = 1;
    request->errorCode = code;
}

const char *htrequestGetURL(const HtRequest *request)
{
    return request != nullptr ? request->url : nullptr;
}

const char *htrequestGetQueryString(const HtRequest *request)
{
    return request != nullptr ? request->queryString : nullptr;
}

const char *htrequestGetMethod(const HtRequest *request)
{
    return request != nullptr ? request->method : nullptr;
}

const char *htrequestGetProtocol(const HtRequest *request)
{
    return request != nullptr ? request->protocol : nullptr;
}

int64_t htrequestGetContentLength(const HtRequest *request)
{
    return request != nullptr ? request->contentLength : 0;
}

int htrequestGetWaitForContinue(const HtRequest *request)
{
    return request != nullptr ? request->waitForContinue : 0;
}

int htrequestGetExpectContent(const HtRequest *request)
{
    return request != nullptr ? request->expectContent : 0;
}

int htrequestGetContentBuffered(const HtRequest *request)
{
    return request != nullptr ? request->contentBuffered : 0;
}

int htrequestGetChunkedBody(const HtRequest *request)
{
    return request != nullptr ? request->chunkedBody : 0;
}

int htrequestGetShortenHandshake(const HtRequest *request)
{
    return request != nullptr ? request->shortenHandshake : 0;
}

RequestInfo *htrequestGetRequestInfo(const HtRequest *request)
{
    return request != nullptr ? request->requestInfo : nullptr;
}

int htrequestHostHeaderIsSet(const HtRequest *request)
{
    return request != nullptr ? request->hostHeaderSet : 0;
}

int htrequestGetNumHeaders(const HtRequest *request)
{
    return request != nullptr ? request->numHeaders : 0;
}

int htrequestGetMaxHeaders(const HtRequest *request)
{
    return request != nullptr ? request->maxHeaders : 0;
}

// The live array, not a copy: entries run from the first slot up to the first null.
HtHeader **htrequestGetHeaders(const HtRequest *request)
{
    return request != nullptr ? request->headers : nullptr;
}

const char *htrequestGetHeader(const HtRequest *request, const char *name)
{
    if (request == nullptr || name == nullptr) {
        return nullptr;
    }
    // The first header of that name wins; a header stored without a value gives none, as a missing
    // one does.
    for (int i = 0; i < request->maxHeaders && request->headers[i] != nullptr; ++i) {
        if (equalsIgnoreCase(htheaderGetName(request->headers[i]), name)) {
            return htheaderGetValue(request->headers[i]);
        }
    }
    return nullptr;
}

int htrequestGetRetriable(const HtRequest *request)
{
    return request != nullptr ? request->retriable : 0;
}

int htrequestGetErrorSet(const HtRequest *request)
{
    return request != nullptr ? request->errorSet : 0;
}

int htrequestGetErrorCode(const HtRequest *request)
{
    return request != nullptr ? request->errorCode : 0;
}

int htrequestGetPostBufferLength(const HtRequest *request)
{
    return request != nullptr ? request->postBufferLength : 0;
}

// Not NUL terminated; htrequestGetPostBufferLength gives the bytes in use, and growing the buffer
// moves it.
const char *htrequestGetPostBuffer(const HtRequest *request)
{
    return request != nullptr ? request->postBuffer : nullptr;
}

// Collects the values of the named cookie over all Cookie headers, in order, as NUL terminated
// pool copies. From "id=7; x=1, id=a=b" the name id yields "7" and "a=b", since only the first '='
// splits a pair. None means not found or out of memory; a partly filled list is destroyed, not
// returned.
List *htrequestGetCookieValue(const HtRequest *request, const char *name)
{
    if (request == nullptr || name == nullptr) {
        return nullptr;
    }
    VX_DEBUG("lib_htrequest: htrequestGetCookieValue: Looking for cookie: '%s'", name);
    const std::string_view wanted(name);
    List *found = nullptr;
    for (int i = 0; i < request->maxHeaders && request->headers[i] != nullptr; ++i) {
        const HtHeader *header = request->headers[i];
        if (!equalsIgnoreCase(htheaderGetName(header), "Cookie") ||
            htheaderGetValue(header) == nullptr) {
            continue;
        }
        std::string_view rest(htheaderGetValue(header));
        while (!rest.empty()) {
            size_t start = rest.find_first_not_of(" \t\r\n");
            if (start == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(start);
            size_t stop = rest.find_first_of("=;,");
            if (stop == std::string_view::npos) {
                break; // a trailing name without "=" is ignored
            }
            std::string_view cookieName = rest.substr(0, stop);
            // A name with no value, like flag in "flag; id=7", is passed over.
            if (rest[stop] != '=') {
                rest.remove_prefix(stop + 1);
                continue;
            }
            rest.remove_prefix(stop + 1);
            size_t valueEnd = rest.find_first_of(";,");
            std::string_view value = rest.substr(0, valueEnd);
            // Moves on before the comparison, so the `continue` below cannot read the same pair
            // again.
            rest = valueEnd == std::string_view::npos ? std::string_view{}
                                                      : rest.substr(valueEnd + 1);
            // Exact and with case. A blank before '=' belongs to the name, so "id =7" does not
            // match id.
            if (cookieName != wanted) {
                continue;
            }
            auto *copy = static_cast<char *>(
                    mpoolAlloc(request->pool, static_cast<int32_t>(value.size() + 1)));
            if (copy == nullptr) {
                listDestroy(found);
                return nullptr;
            }
            memcpy(copy, value.data(), value.size());
            copy[value.size()] = '\0';
            VX_DEBUG("lib_htrequest: htrequestGetCookieValue: name='%s', value='(hidden, "
                     "%zu bytes)'",
                     name, value.size());
            if (found == nullptr && (found = listCreate()) == nullptr) {
                VX_ERROR("lib_htrequest: htrequestGetCookieValue: failed to create list for "
                         "%s cookie",
                         name);
                return nullptr;
            }
            if (!listAddToTail(found, copy)) {
                listDestroy(found);
                return nullptr;
            }
        }
    }
    if (found == nullptr) {
        VX_DEBUG("lib_htrequest: htrequestGetCookieValue: No cookie found for: '%s'", name);
    }
    return found;
}

int htrequestWriteRequestLine(HtRequest *request, Stream *stream)
{
    if (request == nullptr || request->method == nullptr || request->url == nullptr ||
        request->protocol == nullptr) {
        return 0;
    }
    // Checked before the first write, so a refused request line leaves nothing on the stream.
    if (!requestLineIsSafe(request)) {
        VX_ERROR("lib_htrequest: htrequestWriteRequestLine: Refusing a method, URL or query "
                 "string that holds control characters or blanks");
        return 0;
    }
    struct Piece {
        const char *text;
        const char *failure;
    };
    // "/a" with the query "x=1" gives "GET /a?x=1 HTTP/1.1" for the default method and protocol.
    // Without a query string, empty texts stand in for the question mark and the query.
    const bool query = request->queryString != nullptr;
    const Piece pieces[] = {
            {request->method,
             "lib_htrequest: htrequestWriteRequestLine: Failed writing the method"},
            {" ",
             "lib_htrequest: htrequestWriteRequestLine: Failed writing the space after method"},
            {request->url, "lib_htrequest: htrequestWriteRequestLine: Failed writing the URL"},
            {query ? "?" : "",
             "lib_htrequest: htrequestWriteRequestLine: Failed writing the question mark"},
            {query ? request->queryString : "",
             "lib_htrequest: htrequestWriteRequestLine: Failed writing the query string"},
            {" ", "lib_htrequest: htrequestWriteRequestLine: Failed writing the space after URL"},
            {request->protocol,
             "lib_htrequest: htrequestWriteRequestLine: Failed writing the protocol"},
            {"\r\n", "lib_htrequest: htrequestWriteRequestLine: Failed writing the new line"},
    };
    for (const Piece &piece : pieces) {
        if (!writeText(stream, piece.text)) {
            VX_ERROR("%s", piece.failure);
            return 0;
        }
    }
    if (query) {
        VX_DETAIL("lib_htrequest: htrequestWriteRequestLine: %s %s?%s %s", request->method,
                  request->url, request->queryString, request->protocol);
    } else {
        VX_DETAIL("lib_htrequest: htrequestWriteRequestLine: %s %s %s", request->method,
                  request->url, request->protocol);
    }
    return 1;
}

// Writes the headers in array order and then the blank line that ends the head. It can also turn
// on the continue wait, so htrequestWrite must look at waitForContinue again after this call.
int htrequestWriteHeaders(HtRequest *request, Stream *stream)
{
    if (request == nullptr) {
        return 0;
    }
    for (int i = 0; i < request->maxHeaders && request->headers[i] != nullptr; ++i) {
        const HtHeader *header = request->headers[i];
        if (!headerIsSafe(header)) {
            // Headers normally pass htrequestSetHeader; this guards any added another way.
            VX_ERROR("lib_htrequest: htrequestWriteHeaders: Refusing a header whose name is not "
                     "a token or whose value holds CR or LF");
            return 0;
        }
        if (!writeText(stream, header->name)) {
            VX_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the headerName");
            return 0;
        }
        if (!writeText(stream, ": ")) {
            VX_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the colon");
            return 0;
        }
        if (!writeText(stream, header->value)) {
            VX_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the headerValue");
            return 0;
        }
        if (!writeText(stream, "\r\n")) {
            VX_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the new line");
            return 0;
        }
        VX_DETAIL("lib_htrequest: htrequestWriteHeaders: %s: %s", header->name,
                  isSecretHeader(header->name) ? "(hidden)" : header->value);
        // The browser's own Expect, or the one the server's WaitForContinue added: nothing
        // else asks for the interim answer, which a server may withhold until the body comes.
        if (equalsIgnoreCase(header->name, "Expect") &&
            equalsIgnoreCase(header->value, "100-Continue")) {
            request->waitForContinue = 1;
        }
    }
    if (!writeText(stream, "\r\n")) {
        VX_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the blank line");
        return 0;
    }
    return 1;
}

// Can be called again with a new stream after HTREQUEST_RETRY: the body state carries over in the
// request, and bytes taken before are replayed from the post buffer.
int htrequestWrite(HtRequest *request, Stream *stream, int64_t postSizeLimit, int postBufferSize)
{
    if (request == nullptr || stream == nullptr) {
        return HTREQUEST_RETRY;
    }
    auto *copy = static_cast<char *>(mpoolAlloc(request->pool, copyBufferSize));
    if (copy == nullptr) {
        htrequestSetError(request, HTREQUEST_ALLOCATION_FAILURE, "ALLOCATION_FAILURE", __LINE__);
        VX_ERROR("lib_htrequest: htrequestWrite: Failed to allocate memory");
        return HTREQUEST_NO_MEMORY;
    }
    VX_DEBUG("lib_htrequest: htrequestWrite: Writing the request reqInfo is %s:",
             request->requestInfo != nullptr ? "OK" : "NULL");
    reportStatus(request, 3);
    if (request->method == nullptr || request->url == nullptr || !requestLineIsSafe(request)) {
        VX_ERROR("lib_htrequest: htrequestWrite: The request line cannot be written safely");
        htrequestSetError(request, HTREQUEST_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        return HTREQUEST_NOT_ACCEPTABLE;
    }
    // The head leaves in one piece at the flush after the headers, also when it is larger
    // than the stream's buffer.
    rcork(streamGetRio(stream));
    if (!htrequestWriteRequestLine(request, stream)) {
        VX_ERROR("lib_htrequest: htrequestWrite: Failed writing the request line");
        htrequestSetError(request, HTREQUEST_WRITE_FAILED, "WRITE_FAILED", __LINE__);
        return HTREQUEST_RETRY;
    }
    // Runs before the headers are written: the wait was asked for through the setter or an earlier
    // attempt, and the added header must be in the array before htrequestWriteHeaders sends it.
    if (request->waitForContinue) {
        const char *expect = htrequestGetHeader(request, "Expect");
        if (!equalsIgnoreCase(expect, "100-Continue")) {
            VX_DEBUG("lib_htrequest: htrequestWrite:   WaitForContinue specified in config, "
                     "adding Expect: 100-Continue header");
            htrequestSetHeader(request, "Expect", "100-Continue");
        }
    }
    if (!htrequestWriteHeaders(request, stream)) {
        VX_ERROR("lib_htrequest: htrequestWrite: Failed writing the request headers");
        htrequestSetError(request, HTREQUEST_WRITE_FAILED, "WRITE_FAILED", __LINE__);
        return HTREQUEST_RETRY;
    }
    Rio *rio = streamGetRio(stream);
    // The head goes at once to wait for the interim answer or when the body streams. A body
    // held whole follows the head in the same segments: sent apart, a small body would wait
    // for the server to acknowledge the head, which it delays while it waits for the rest
    // (some 40 ms).
    const bool bodyHeld =
            request->bufferedAhead &&
            (request->contentLength > 0 ? request->postBufferLength == request->contentLength
                                        : request->bodyEnded != 0);
    // When neither holds, the head stays in the stream until flushAndFinish sends it, together
    // with a held body if there is one.
    if (request->waitForContinue || (request->expectContent && !bodyHeld)) {
        rflushout(rio);
    }
    if (request->waitForContinue) {
        char *line = static_cast<char *>(mpoolAlloc(request->pool, lineBufferSize));
        if (line == nullptr) {
            htrequestSetError(request, HTREQUEST_ALLOCATION_FAILURE, "ALLOCATION_FAILURE",
                              __LINE__);
            VX_ERROR("lib_htrequest: htrequestWrite: Failed to allocate memory");
            return HTREQUEST_NO_MEMORY;
        }
        int rc = awaitContinue(request, stream, line);
        if (rc != 0) {
            return rc;
        }
    }
    // Covers the case without a continue wait, where awaitContinue has not set the timeout.
    rioSetTimeout(rio, rioGetIOTimeout(rio));
    if (htrequestGetHeader(request, "Transfer-Encoding") != nullptr) {
        request->chunkedBody = 1;
    }
    if (!request->expectContent) {
        return flushAndFinish(request, stream);
    }
    reportStatus(request, 4);
    VX_DEBUG("lib_htrequest: htrequestWrite: Writing the request content");
    VX_DEBUG("lib_htrequest: htrequestWrite: content length is %" PRId64, request->contentLength);
    // bodyBytesTaken counts over all attempts. With 10000 bytes taken and 8000 held, 2000 are
    // lost; with nothing buffered, all of them are. At the first attempt after htrequestBufferBody
    // the two counts are equal and the check passes.
    if (request->bodyBytesTaken > request->postBufferLength ||
        (request->bodyBytesTaken > 0 && !request->contentBuffered)) {
        // Part of the body was consumed and not kept: sending the rest would corrupt it.
        VX_ERROR("lib_htrequest: htrequestWrite: The request body was partly consumed and "
                 "cannot be sent again");
        htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
        return HTREQUEST_NO_RETRY;
    }
    // The length wins when a Transfer-Encoding header is there too. With neither, the head is all
    // there is to send.
    if (request->contentLength > 0) {
        return writeCountedBody(request, stream, copy, postBufferSize);
    }
    if (htrequestGetHeader(request, "Transfer-Encoding") != nullptr) {
        return writeChunkedBody(request, stream, copy, postSizeLimit, postBufferSize);
    }
    return flushAndFinish(request, stream);
}

// Sends one piece that the caller supplies, outside the buffering and counting of htrequestWrite,
// and flushes it. In chunked mode 300 bytes go out as one chunk and length 0 ends the body; in
// counted mode length 0 writes nothing but still flushes.
int htrequestWriteBody(HtRequest *request, Stream *stream, const char *data, int length)
{
    VX_DEBUG("lib_htrequest: htrequestWriteBody");
    if (request == nullptr || length < 0 || (length > 0 && data == nullptr)) {
        return 0;
    }
    bool ok = true;
    if (request->chunkedBody) {
        // Length 0 is the last chunk: it needs the empty trailer line to end the body.
        ok = length > 0 ? writeChunk(stream, data, length) : writeText(stream, "0\r\n\r\n");
    } else if (length > 0) {
        ok = writeBuffer(stream, data, length) == length;
    }
    Rio *rio = streamGetRio(stream);
    // writeBuffer may only have filled the buffer; the flush lets a broken connection show as a 0
    // for this very piece.
    if (ok) {
        rflushout(rio);
        ok = rerror(rio) == 0;
    }
    if (!ok) {
        htrequestSetError(request, HTREQUEST_WRITE_FAILED, "WRITE_FAILED", __LINE__);
        return 0;
    }
    return 1;
}

// Reads the body into the post buffer without needing a stream, so waiting for the browser ties up
// no server connection. HTREQUEST_WRITE_OK also covers bodies that are not read ahead or only in
// part: htrequestWrite then streams the rest. A second call does nothing once bytes were taken.
int htrequestBufferBody(HtRequest *request, int64_t postSizeLimit, int postBufferSize)
{
    if (request == nullptr || !request->expectContent || postBufferSize <= 0 ||
        request->bodyBytesTaken > 0 || request->bufferingDropped) {
        return HTREQUEST_WRITE_OK;
    }
    const bool chunked = request->contentLength <= 0;
    if (chunked && htrequestGetHeader(request, "Transfer-Encoding") == nullptr) {
        return HTREQUEST_WRITE_OK; // no body to read
    }
    const int64_t length = request->contentLength;
    if (!chunked && length > postBufferSize) {
        return HTREQUEST_WRITE_OK; // larger bodies stream
    }
    startBuffering(request, chunked ? postBufferSize : length);
    if (!request->contentBuffered) {
        return HTREQUEST_WRITE_OK; // no buffer: the body streams as it comes
    }
    VX_DEBUG("lib_htrequest: htrequestBufferBody: Reading the body before choosing a server");
    // A counted body up to its length; a chunked one up to its end or a full buffer.
    while (chunked || request->postBufferLength < length) {
        const int64_t left =
                (chunked ? request->postBufferLimit : length) - request->postBufferLength;
        // Pieces as large as the writer asks for when it streams the body.
        const int piece = chunked ? copyBufferSize - 1 : copyBufferSize;
        // At most 65536, so the cast holds; 0 once a chunked body has filled its limit, even if
        // its end has not been seen.
        int want = static_cast<int>(left < piece ? left : piece);
        if (want <= 0) {
            break; // the buffer is full: the rest streams once a server is chosen
        }
        // The reader writes straight into the buffer. Reserving does not raise postBufferLength,
        // so a short read leaves no gap. For a limit of 100000 with 100 bytes held, want is 65535,
        // need 65635 exceeds the 65536 allocated, and doubling is cut to 100000.
        char *room = postBufferReserve(request, want);
        if (room == nullptr) {
            break; // what was read is held; the rest streams
        }
        int n = 0;
        int rc = callReader(request, room, want, &n);
        if (rc != 0 || n < 0) {
            // A negative count with result 0 is passed on as 7, a code outside 400 to 499, so it
            // ends as HTREQUEST_BROWSER_FAILED.
            return bodyReadFailure(request, rc != 0 ? rc : 7);
        }
        if (n == 0) {
            if (chunked) {
                request->bodyEnded = 1;
                break;
            }
            VX_ERROR("lib_htrequest: htrequestBufferBody: The request body ended after %d of "
                     "%" PRId64 " bytes",
                     request->postBufferLength, length);
            htrequestSetError(request, HTREQUEST_READ_FAILED, "READ_FAILED", __LINE__);
            return HTREQUEST_BROWSER_FAILED;
        }
        // The three change together: equal counts tell htrequestWrite that nothing was lost, and
        // bufferedAhead marks the bytes as not yet sent to a server.
        request->postBufferLength += n;
        request->bodyBytesTaken += n;
        request->bufferedAhead = 1;
        if (chunked && postSizeLimit >= 0 && request->postBufferLength > postSizeLimit) {
            VX_ERROR("lib_htrequest: htrequestBufferBody: POST (request content) greater than "
                     "the size limit; please adjust PostSizeLimit attribute for this server "
                     "group if you wish to allow for this. %d > %" PRId64 ".",
                     request->postBufferLength, postSizeLimit);
            return HTREQUEST_BODY_TOO_LARGE;
        }
    }
    VX_DEBUG("lib_htrequest: htrequestBufferBody: Read %d bytes of the body%s",
             request->postBufferLength, request->bodyEnded || !chunked ? ", all of it" : "");
    return HTREQUEST_WRITE_OK;
}
