/*
 * Reads one HTTP/1 response from an application server's stream into an HtResponse, head first and
 * then the body in pieces. htresponseRead skips interim responses, parses the final status line
 * and headers, and settles how the body is delimited: not at all, by chunks, by a count or by the
 * close. htresponseReadBody then follows that decision on each call until it returns no data. The
 * request method has to be set before the read, because an answer to HEAD has no body. Where the
 * end of the message becomes doubtful, the stream is marked as closing, so that no later request
 * meets leftover bytes.
 */
#include "lib_htresponse.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_log.h"

namespace
{

// Where the chunk decoder stands between two calls of htresponseGetChunk. A body cycles through
// size line, data and data end until a size of 0 leads to CHUNK_DONE.
enum ChunkState : int {
    CHUNK_SIZE_NEXT = 0, // a chunk-size line comes next
    CHUNK_IN_DATA = 1,   // data of the current chunk remains
    CHUNK_DATA_END = 2,  // the CR LF after a chunk's data comes next
    CHUNK_DONE = 3,      // the last chunk has been read
    // Decoding cannot resume from here: further calls fail without touching the stream, until
    // htresponseInit resets the state.
    CHUNK_FAILED = 4,
};

} // namespace

// Lives in pool memory together with its strings, header array and body buffer, so nothing in it
// is released one by one.
struct HtResponse {
    // Points at a string literal after htresponseInit and at a pool copy after a read, so it must
    // not be written through.
    char *protocol;
    int status;
    char *message;
    // Total of a counted body, −1 otherwise. A chunked body or an answer without a body leaves it
    // at −1 even when a Content-Length header was received.
    int64_t contentLength;
    // Counts down from contentLength as htresponseReadBody hands out data; finishBody runs when it
    // reaches 0.
    int64_t contentRemaining;
    int errorCode;
    int errorSet;
    int chunked;
    // The most one piece may hold. It is fixed when the body buffer is allocated, and later
    // requests for more are cut down to it.
    int bodyCapacity;
    // One buffer used again for each piece: data handed out is overwritten by the next body read.
    char *body;
    // Not reset by htresponseInit; a value above 0 makes the next read start by clearing the
    // previous response.
    int readCount;
    RequestInfo *requestInfo;
    MPool *pool;
    HtHeader **headers; // maxHeaders slots, used ones contiguous from the first
    // Must equal the number of used slots, since htresponseSetHeader appends at this index.
    int numHeaders;
    int maxHeaders;
    int64_t chunkLeft; // data bytes left in the current chunk
    int chunkState;
    int bodyDone; // the body has been read to its framing end
    HtStatusFunc statusFunc;
    void *statusContext;
    int headRequest; // it answers a HEAD: no body, whatever its headers say; kept over init
    int noBody;      // nothing follows the head (HEAD, 1xx, 204, 304)
};
// The object is made from raw pool memory by a cast: no constructor or destructor ever runs, so no
// member may need one.
static_assert(std::is_trivial_v<HtResponse>);

namespace
{

// Size of one read, not a limit on a header line, which may take several reads. A chunk-size line,
// however, has to fit in one.
constexpr int lineBufferSize = 8192;

// Content-Length: digits only, into 64 bits; −1 for anything else.
int64_t parseLength(std::string_view v)
{
    // An empty value is refused rather than taken as 0. Leading zeros count towards the 18 digits.
    if (v.empty() || v.size() > 18) {
        return -1; // 18 digits cannot overflow; larger is no real body
    }
    int64_t value = 0;
    // Signs, blanks and commas all fail here, so a combined value such as "12, 12" is refused
    // instead of being read as 12.
    for (char c : v) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Cookies never reach the log in clear.
bool isSecretHeader(std::string_view name)
{
    return equalsIgnoreCase(name, "Set-Cookie") || equalsIgnoreCase(name, "Cookie");
}

// Progress to the web server's status module, through the response's status function.
void reportStatus(const HtResponse *response, int state)
{
    if (response->statusFunc != nullptr && response->statusContext != nullptr) {
        response->statusFunc(response->statusContext, state);
    }
}

// A growing heap buffer for one logical line; released with the function's scope.
struct LineBytes {
    // Once allocated, the bytes are always followed by a NUL at data[size], and capacity is at
    // least size + 1.
    char *data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    LineBytes() = default;
    // A copy would free the same memory twice; readHeaderBlock therefore exchanges the members of
    // two buffers instead of copying.
    LineBytes(const LineBytes &) = delete;
    LineBytes &operator=(const LineBytes &) = delete;
    ~LineBytes()
    {
        free(data);
    }
    bool append(const char *bytes, size_t n)
    {
        // The extra byte is for the NUL. From empty, appending 100 bytes needs 101 and allocates
        // 357 (101 + 256). Appending 300 more needs 401, and doubling to 714 covers it.
        if (size + n + 1 > capacity) {
            size_t grown = capacity * 2 > size + n + 1 ? capacity * 2 : size + n + 1 + 256;
            // The result goes to a separate variable because a failed realloc leaves the old block
            // allocated; data still owns it and the destructor frees it.
            auto *bigger = static_cast<char *>(realloc(data, grown));
            if (bigger == nullptr) {
                return false;
            }
            data = bigger;
            capacity = grown;
        }
        memcpy(data + size, bytes, n);
        size += n;
        data[size] = '\0';
        return true;
    }
    std::string_view view() const
    {
        // Before the first append there is no buffer, so an empty literal stands in and the view
        // never holds a null pointer.
        return {data != nullptr ? data : "", size};
    }
};

// LINE_TOO_BIG means that the byte budget shared by a whole block is used up, not that one line is
// too long.
enum LineResult : int {
    LINE_OK,
    LINE_FAILED,
    LINE_TOO_BIG,
    LINE_NO_MEMORY
};

// One physical line, whole however many reads it takes, without its LF and the CR before
// it. Counts its bytes against *budget. A line cut by the close is a failure.
LineResult readPhysicalLine(Stream *stream, char *piece, LineBytes &out, int *budget)
{
    // Only the size is reset; the allocated memory is kept for the next line.
    out.size = 0;
    if (out.data != nullptr) {
        out.data[0] = '\0';
    }
    for (;;) {
        int length = 0;
        // A result that is neither a failure nor RIO_LINE_COMPLETE is one part of a longer line:
        // it is appended and the loop reads on.
        int got = readLineEx(stream, piece, lineBufferSize, &length);
        if (got == RIO_LINE_NONE || got == RIO_LINE_LAST) {
            return LINE_FAILED;
        }
        *budget -= length;
        // Line ends count too, and the caller passes the same budget for line after line. Testing
        // before the append keeps the buffer from growing past the limit.
        if (*budget < 0) {
            return LINE_TOO_BIG;
        }
        if (!out.append(piece, static_cast<size_t>(length))) {
            return LINE_NO_MEMORY;
        }
        if (got == RIO_LINE_COMPLETE) {
            break;
        }
    }
    // A complete line ends in LF, so size is at least 1 here. Only one CR is taken off: "a\r\r\n"
    // leaves "a\r", which takeHeader then refuses.
    out.data[--out.size] = '\0'; // the LF
    if (out.size > 0 && out.data[out.size - 1] == '\r') {
        out.data[--out.size] = '\0';
    }
    return LINE_OK;
}

// Everything the header block says about framing.
struct Framing {
    // Kept apart from the value so that a second Content-Length can be compared with the first.
    bool sawLength = false;
    int64_t length = -1;
    // Set by any Transfer-Encoding, even one that is not chunked, because its mere presence
    // overrules Content-Length.
    bool sawCoding = false;
    bool chunked = false;
    const char *connection = nullptr; // the Connection fields' lists, joined (pool memory)
    bool keepAlive = false;           // Connection: keep-alive
    int fields = 0;                   // header fields of the block, folded ones counted once
};

// Keeps what a Connection field lists until the block is read. False when out of memory.
bool addConnectionOptions(MPool *pool, Framing &framing, std::string_view value)
{
    // The first call starts from an empty list, so the joined text begins with a comma: "close"
    // gives ",close", and a further "X-A" gives ",close,X-A".
    std::string_view kept = framing.connection != nullptr ? framing.connection : "";
    // The two extra bytes are the comma and the NUL: ",close" (6) and "X-A" (3) need 6 + 1 + 3 + 1
    // = 11.
    size_t size = kept.size() + 1 + value.size() + 1; // within the head's byte limit
    auto *joined = static_cast<char *>(mpoolAlloc(pool, static_cast<int32_t>(size)));
    if (joined == nullptr) {
        return false;
    }
    memcpy(joined, kept.data(), kept.size());
    joined[kept.size()] = ',';
    memcpy(joined + kept.size() + 1, value.data(), value.size());
    joined[size - 1] = '\0';
    framing.connection = joined;
    return true;
}

// The fields a Connection field lists belong to this connection as well: never relayed,
// wherever they stood in the block.
void dropConnectionOptions(HtResponse *response, std::string_view options)
{
    // Closes the gaps in place. `kept` never passes `i`, and each slot is emptied before its
    // header is put back, so the unused tail stays null. Dropping B from A, B, C leaves A, C,
    // null.
    int kept = 0;
    for (int i = 0; i < response->maxHeaders && response->headers[i] != nullptr; ++i) {
        HtHeader *header = response->headers[i];
        response->headers[i] = nullptr;
        const char *name = htheaderGetName(header);
        if (name != nullptr && isConnectionOption(options, name)) {
            VX_DEBUG("lib_htresponse: htresponseRead: Dropping the header %s, which Connection "
                     "lists",
                     name);
            --response->numHeaders;
        } else {
            response->headers[kept++] = header;
        }
    }
}

// Result of reading a head: 1 read; 0 failed (error recorded).
int failHead(HtResponse *response, LineResult why)
{
    // Returns 0 in each case, so that callers can log, record and leave in one statement. Closing
    // the stream is left to htresponseRead, which does it for every recorded error.
    switch (why) {
    case LINE_TOO_BIG:
        VX_WARN("lib_htresponse: htresponseRead: Response header exceeds %d limit",
                HTRESPONSE_MAX_HEAD_BYTES);
        htresponseSetError(response, HTRESPONSE_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        break;
    case LINE_NO_MEMORY:
        VX_ERROR("lib_htresponse: htresponseRead: Failed to allocate memory");
        htresponseSetError(response, HTRESPONSE_ALLOCATION_FAILURE, "ALLOCATION_FAILURE", __LINE__);
        break;
    default:
        VX_ERROR("lib_htresponse: htresponseRead: The response head ended before its empty "
                 "line");
        htresponseSetError(response, HTRESPONSE_READ_FAILED, "READ_FAILED", __LINE__);
        break;
    }
    return 0;
}

int invalidHeader(HtResponse *response, const char *why)
{
    VX_ERROR("lib_htresponse: htresponseRead: Invalid header line: %s", why);
    htresponseSetError(response, HTRESPONSE_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
    return 0;
}

// Examines one logical header line (folds already joined). `store`: a final response's
// header, kept and applied; otherwise an interim one, only checked. 1, or 0 (recorded).
int takeHeader(HtResponse *response, Stream *stream, LineBytes &line, bool store, Framing &framing)
{
    std::string_view text = line.view();
    // Tested on the whole line before it is cut into C strings, where an embedded NUL would
    // silently shorten the name or value. The head fails as a whole rather than losing one header.
    if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
        return invalidHeader(response, "control character in the line");
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return invalidHeader(response, "no colon");
    }
    // Blanks before the colon are dropped, never relayed; anything else must be a token.
    std::string_view name = text.substr(0, colon);
    // "Server : x" is kept as "Server"; a blank inside the name still fails the token test below.
    while (!name.empty() && isBlank(name.back())) {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return invalidHeader(response, "empty name");
    }
    if (!isToken(name)) {
        return invalidHeader(response, "name is not a token");
    }
    std::string_view value = trimBlanks(text.substr(colon + 1));
    // Terminate both in place: the line is ours.
    line.data[name.size()] = '\0';
    // The name's NUL lands on the colon or a blank before it, so the value behind the colon is
    // untouched. The value's own NUL falls at the latest on the terminator that append keeps after
    // the line.
    const_cast<char *>(value.data())[value.size()] = '\0';
    const char *nameText = line.data;
    const char *valueText = value.data();
    VX_DETAIL("lib_htresponse: htresponseRead: %s: %s", nameText,
              isSecretHeader(name) ? "(hidden)" : valueText);
    // Interim headers stop here: their syntax has been checked, but a Connection or Content-Length
    // among them affects neither the stream nor the final response.
    if (!store) {
        return 1;
    }
    // Relaying part of a head could drop a field the browser needs, its framing included.
    if (++framing.fields > response->maxHeaders) {
        VX_ERROR("lib_htresponse: htresponseRead: The response has more header fields than "
                 "HTTPMaxHeaders (%d); it is refused",
                 response->maxHeaders);
        htresponseSetError(response, HTRESPONSE_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        return 0;
    }
    if (equalsIgnoreCase(name, "Connection")) {
        // Takes effect at once, so the stream stays marked even if a later header makes the head
        // fail.
        if (listHasToken(value, "close")) {
            setStreamIsClosing(stream, 1);
        }
        if (!addConnectionOptions(response->pool, framing, value)) {
            return failHead(response, LINE_NO_MEMORY);
        }
        // Sticky over several Connection fields: a later one without keep-alive does not clear it.
        framing.keepAlive = framing.keepAlive || listHasToken(value, "keep-alive");
        return 1; // hop-by-hop: never relayed
    }
    if (equalsIgnoreCase(name, "Content-Length")) {
        int64_t length = parseLength(value);
        if (length < 0) {
            return invalidHeader(response, "invalid Content-Length");
        }
        // A repeat with the same number is accepted. Two different numbers would leave the end of
        // the body open to interpretation, so the head is refused.
        if (framing.sawLength && framing.length != length) {
            return invalidHeader(response, "differing Content-Length headers");
        }
        framing.sawLength = true;
        framing.length = length;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
        framing.sawCoding = true;
        // Only the last coding delimits the body: "gzip, chunked" is read as chunks, "chunked,
        // gzip" up to the close. With several Transfer-Encoding fields the last field decides.
        framing.chunked = equalsIgnoreCase(lastListItem(value), "chunked");
    }
    htresponseSetHeader(response, nameText, valueText);
    return 1;
}

// Reads a header block up to its empty line. 1, or 0 (recorded).
int readHeaderBlock(HtResponse *response, Stream *stream, char *piece, int *budget, bool store,
                    Framing &framing)
{
    // One line of look-ahead is needed: a header is known to be complete only when the line after
    // it does not start with a blank.
    LineBytes current;
    LineBytes next;
    LineResult got = readPhysicalLine(stream, piece, current, budget);
    for (;;) {
        // From the second round on, `got` is the result of the look-ahead read whose line the swap
        // below has moved into `current`. A failed read thus surfaces only after the header before
        // it has been taken.
        if (got != LINE_OK) {
            return failHead(response, got);
        }
        if (current.size == 0) {
            return 1;
        }
        // Can only be the first line of the block, as later lines that start with a blank are
        // joined to their header by the inner loop.
        if (isBlank(current.data[0])) {
            return invalidHeader(response, "continuation line without a header");
        }
        // Obsolete folding: each fold becomes one space.
        for (;;) {
            got = readPhysicalLine(stream, piece, next, budget);
            if (got != LINE_OK || next.size == 0 || !isBlank(next.data[0])) {
                break;
            }
            VX_DEBUG("lib_htresponse: htresponseRead: Multi-line header...%s", next.data);
            std::string_view more = trimBlanks(next.view());
            // "X-A: one" followed by a line holding a tab and "two" becomes "X-A: one two". Each
            // physical line has already been charged to the budget, so folding is no way round the
            // limit.
            if (!current.append(" ", 1) || !current.append(more.data(), more.size())) {
                return failHead(response, LINE_NO_MEMORY);
            }
        }
        if (!takeHeader(response, stream, current, store, framing)) {
            return 0;
        }
        // The line read ahead becomes the current one, and the old buffer is used again for the
        // next look-ahead.
        std::swap(current.data, next.data);
        std::swap(current.size, next.size);
        std::swap(current.capacity, next.capacity);
    }
}

// "HTTP/1." and one digit, exactly: no other case, major version or number of digits.
bool isHttp1Version(std::string_view version)
{
    // "HTTP/1.1" has 8 characters with the minor digit at index 7; "HTTP/2" and "HTTP/1.10" fail
    // on the length, "http/1.1" on the prefix.
    return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' &&
           version[7] <= '9';
}

// Parses "protocol SP status [SP reason]" in place. 1, or 0 (recorded).
int takeStatusLine(HtResponse *response, LineBytes &line, int *status, const char **protocol,
                   const char **message)
{
    std::string_view text = line.view();
    VX_DETAIL("lib_htresponse: htresponseRead: %s", line.data);
    size_t at = 0;
    // Blanks before the protocol are tolerated and left out of it.
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    size_t wordStart = at;
    while (at < text.size() && !isBlank(text[at])) {
        ++at;
    }
    size_t wordEnd = at;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    int value = 0;
    int digits = 0;
    // Up to four digits are taken so that "2000" shows as four and is refused, instead of passing
    // for 200.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
        value = value * 10 + (text[at++] - '0');
        ++digits;
    }
    int fields = (wordEnd > wordStart ? 1 : 0) + (digits > 0 ? 1 : 0);
    // Without this test "200OK" would be accepted as status 200.
    bool statusEnds = at == text.size() || isBlank(text[at]);
    if (fields < 2 || digits != 3 || !statusEnds) {
        VX_ERROR("lib_htresponse: htresponseRead: Response code %d received. Error occured in "
                 "reading response %d.",
                 value, fields);
        htresponseSetError(response, HTRESPONSE_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        return 0;
    }
    std::string_view version = text.substr(wordStart, wordEnd - wordStart);
    if (!isHttp1Version(version)) {
        VX_ERROR("lib_htresponse: htresponseRead: Not an HTTP/1 version in the status line: %.*s",
                 static_cast<int>(version.size()), version.data());
        htresponseSetError(response, HTRESPONSE_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        return 0;
    }
    // The reason is what follows the status field, possibly nothing.
    std::string_view reason = trimBlanks(text.substr(at));
    if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
        VX_ERROR("lib_htresponse: htresponseRead: Control character in the status line");
        htresponseSetError(response, HTRESPONSE_INVALID_FORMAT, "INVALID_FORMAT", __LINE__);
        return 0;
    }
    // Overwrites the blank between protocol and status, which must exist since digits were found
    // after it. The pointers handed back lie inside this line's buffer and have to be copied
    // before the buffer is read into again.
    line.data[wordEnd] = '\0';
    const_cast<char *>(reason.data())[reason.size()] = '\0';
    *status = value;
    *protocol = line.data + wordStart;
    *message = reason.data();
    return 1;
}

// Decides by status alone; an answer to HEAD has no body either, which readResponse adds from
// headRequest.
bool hasNoBody(int status)
{
    return status == 204 || status == 304 || (status >= 100 && status <= 199);
}

// The body has been read to its end: bytes already buffered beyond it mean the server sent
// more than it framed, so the connection cannot carry another request.
void finishBody(HtResponse *response, Stream *stream)
{
    response->bodyDone = 1;
    // For instance, 12 bytes arriving for a Content-Length of 10 leave 2 in the buffer, and the
    // next request on this connection would take them for its status line.
    if (rioBufferedInput(streamGetRio(stream)) > 0) {
        VX_DEBUG("lib_htresponse: finishBody: Bytes follow the response; the connection will "
                 "not be reused");
        setStreamIsClosing(stream, 1);
    }
    flushStream(stream);
}

// The common end of a failed body read: the error is recorded, the stream will not be reused, and
// the caller gets no data with a length of −1.
char *failBody(HtResponse *response, Stream *stream, int *length)
{
    htresponseSetError(response, HTRESPONSE_READ_FAILED, "READ_FAILED", __LINE__);
    setStreamIsClosing(stream, 1);
    response->bodyDone = 1;
    *length = -1;
    return nullptr;
}

// A quoted-string at the start of `text`: its length with both quotes, or 0 when the quotes
// are not balanced or it holds a byte no quoted-string may.
size_t quotedLength(std::string_view text)
{
    // Leaves out the quote (0x22) and the backslash (0x5C), which the loop handles itself, and DEL
    // and the control characters other than tab.
    auto plain = [](unsigned char c) {
        return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
               (c >= 0x5D && c <= 0x7E) || c >= 0x80;
    };
    // Starts behind the opening quote, which the caller has already seen.
    for (size_t at = 1; at < text.size(); ++at) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            // Turns the index into a length: \"ab\" closes at index 3 and gives 4. Even an empty
            // pair of quotes gives 2, so 0 is free to mean failure.
            return at + 1;
        }
        if (c == '\\') {
            // Steps over the escaped byte, so that an escaped quote does not end the string. A
            // backslash as the last byte has nothing to escape and fails.
            ++at;
            if (at == text.size()) {
                return 0;
            }
            c = static_cast<unsigned char>(text[at]);
            if (c != '\t' && c != ' ' && (c < 0x21 || c == 0x7F)) {
                return 0;
            }
        } else if (!plain(c)) {
            return 0;
        }
    }
    return 0;
}

// 0 means that no token starts here, which validChunkExtensions treats as an error.
size_t tokenLength(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && isTokenChar(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    return at;
}

// What follows the chunk size: *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )
// BWS. Anything else could be read another way by another parser on the path.
bool validChunkExtensions(std::string_view rest)
{
    auto skipBlanks = [&rest] {
        while (!rest.empty() && isBlank(rest.front())) {
            rest.remove_prefix(1);
        }
    };
    for (;;) {
        skipBlanks();
        if (rest.empty()) {
            return true;
        }
        // Also catches leftovers of the round before: in ";a b" the name is "a", and the "b" after
        // the blank is no semicolon.
        if (rest.front() != ';') {
            return false;
        }
        rest.remove_prefix(1);
        skipBlanks();
        size_t name = tokenLength(rest);
        if (name == 0) {
            return false;
        }
        rest.remove_prefix(name);
        skipBlanks();
        // An extension without a value is complete here; the top of the loop judges whether the
        // end or another semicolon follows.
        if (rest.empty() || rest.front() != '=') {
            continue;
        }
        rest.remove_prefix(1);
        skipBlanks();
        size_t value =
                !rest.empty() && rest.front() == '"' ? quotedLength(rest) : tokenLength(rest);
        // "a=" with nothing after it and an unbalanced quoted-string are both refused.
        if (value == 0) {
            return false;
        }
        rest.remove_prefix(value);
    }
}

// Chunk size from its line "HEX [chunk-ext]"; −1 when malformed or too large.
int64_t parseChunkSize(std::string_view line)
{
    int64_t size = 0;
    size_t at = 0;
    int significant = 0;
    for (; at < line.size(); ++at) {
        char c = line[at];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            break;
        }
        // Leading zeros are not counted, so a size padded to twenty digits is still accepted when
        // its value is small.
        if (size > 0 || digit > 0) {
            ++significant;
        }
        // Fifteen hex digits reach at most 2^60 − 1, which fits into the signed 64-bit result.
        if (significant > 15) {
            return -1; // 15 hex digits cannot overflow; larger is no real chunk
        }
        size = size * 16 + digit;
    }
    // At least one digit is required, and the rest must be valid extensions. "1a;x=y" gives 1 * 16
    // + 10 = 26, while "0x10" stops at the x and is refused rather than read as the last chunk.
    if (at == 0 || !validChunkExtensions(line.substr(at))) {
        return -1;
    }
    return size;
}

} // namespace

HtResponse *htresponseCreate(MPool *pool, int maxHeaders)
{
    VX_TRACE("lib_htresponse: htresponseCreate: Creating the response object");
    // Out-of-range values are clamped, not refused: −5 gives 0 slots, and such a response refuses
    // every header field it would have to store.
    int slots = maxHeaders < 0 ? 0
                               : (maxHeaders > HTRESPONSE_MAX_HEADERS ? HTRESPONSE_MAX_HEADERS
                                                                      : maxHeaders);
    auto *response = static_cast<HtResponse *>(mpoolCalloc(pool, 1, sizeof(HtResponse)));
    // One slot more than the limit, so that a null follows the last header even when the array is
    // full.
    auto *headers = static_cast<HtHeader **>(
            mpoolCalloc(pool, slots + 1, static_cast<int32_t>(sizeof(HtHeader *))));
    if (response == nullptr || headers == nullptr) {
        VX_ERROR("lib_htresponse: htresponseCreate: Failed to create the response");
        return nullptr;
    }
    // These three must be set before htresponseInit, which walks the header array up to
    // maxHeaders.
    response->pool = pool;
    response->headers = headers;
    response->maxHeaders = slots;
    htresponseInit(response);
    return response;
}

// Restores the defaults before a further read. The pool, the header array, the read count, the
// request info, the status function and headRequest stay as they are, so the caller need not set
// them again.
int htresponseInit(HtResponse *response)
{
    if (response == nullptr) {
        return 0;
    }
    VX_TRACE("lib_htresponse: htresponseInit: initializing the response object");
    response->protocol = const_cast<char *>("HTTP/1.0");
    response->status = 200;
    response->message = const_cast<char *>("OK");
    response->contentLength = -1;
    response->contentRemaining = -1;
    response->errorCode = 0;
    response->errorSet = 0;
    response->chunked = 0;
    // Capacity and buffer are reset together; the next body read sees the null pointer and
    // allocates anew.
    response->bodyCapacity = 0;
    response->body = nullptr;
    // Runs up to and including maxHeaders to clear the terminating slot too.
    for (int i = 0; i <= response->maxHeaders; ++i) {
        response->headers[i] = nullptr;
    }
    response->numHeaders = 0;
    response->chunkLeft = 0;
    response->chunkState = CHUNK_SIZE_NEXT;
    response->bodyDone = 0;
    response->noBody = 0;
    VX_TRACE("lib_htresponse: htresponseInit: done initializing the response object");
    return 1;
}

namespace
{

int readResponse(HtResponse *response, Stream *stream);

} // namespace

// Returns 1 when the final head has been read, otherwise 0. A 0 without a recorded error is a
// complete 503 response, whose connection is not closed on that account.
int htresponseRead(HtResponse *response, Stream *stream)
{
    if (response == nullptr || stream == nullptr) {
        return 0;
    }
    int ok = readResponse(response, stream);
    if (ok == 0 && response->errorSet) {
        // Where a failed head ends is unknown: the connection can carry nothing more.
        setStreamIsClosing(stream, 1);
    }
    return ok;
}

namespace
{

int readResponse(HtResponse *response, Stream *stream)
{
    VX_DETAIL("lib_htresponse: htresponseRead: Reading the response: %p",
              static_cast<void *>(response));
    // The first read relies on the initialisation done by htresponseCreate; later ones must drop
    // the headers and framing of the response before.
    if (response->readCount > 0) {
        htresponseInit(response);
    }
    ++response->readCount;
    reportStatus(response, 5);

    auto *piece = static_cast<char *>(mpoolAlloc(response->pool, lineBufferSize));
    if (piece == nullptr) {
        return failHead(response, LINE_NO_MEMORY);
    }
    // One budget covers all interim heads together with the final one, so a server that keeps
    // sending 100 responses runs into the limit instead of holding the thread in this loop.
    int budget = HTRESPONSE_MAX_HEAD_BYTES;
    // Declared outside the loop because protocol and message point into it until they are copied
    // below.
    LineBytes statusLine;
    int status = 0;
    const char *protocol = nullptr;
    const char *message = nullptr;
    Framing framing;
    for (;;) {
        LineResult got = readPhysicalLine(stream, piece, statusLine, &budget);
        // Recorded with the code failHead would use, but without its error entry in the log.
        if (got == LINE_FAILED) {
            htresponseSetError(response, HTRESPONSE_READ_FAILED, "READ_FAILED", __LINE__);
            return 0;
        }
        if (got != LINE_OK) {
            return failHead(response, got);
        }
        if (!takeStatusLine(response, statusLine, &status, &protocol, &message)) {
            return 0;
        }
        // Interim responses are read and dropped; the final one follows on the same stream.
        bool interim = status >= 100 && status <= 199 && status != 101;
        // 101 counts as final although it is a 1xx: after it the connection no longer speaks HTTP,
        // so no further status line can be expected.
        if (!interim) {
            break;
        }
        Framing ignored;
        if (!readHeaderBlock(response, stream, piece, &budget, /*store=*/false, ignored)) {
            return 0;
        }
    }
    response->status = status;
    // Copied into the pool because statusLine is released when this function returns.
    response->protocol = mpoolStrdup(response->pool, protocol);
    response->message = mpoolStrdup(response->pool, message);
    if (response->protocol == nullptr || response->message == nullptr) {
        return failHead(response, LINE_NO_MEMORY);
    }
    reportStatus(response, 6);
    if (!readHeaderBlock(response, stream, piece, &budget, /*store=*/true, framing)) {
        return 0;
    }
    // Has to wait for the whole block, as Connection may come after the fields it lists. The
    // framing facts are already held in `framing`, so removing headers does not change how the
    // body is read.
    if (framing.connection != nullptr) {
        dropConnectionOptions(response, framing.connection);
    }

    // A 304 carries no body, and a length in it would describe the representation that was not
    // sent. Passing no value removes every line of that name, equal repeats included.
    if (framing.sawLength && status == 304) {
        htresponseSetHeader(response, "Content-Length", nullptr);
    }
    // Settled before the framing headers are looked at, so that an answer to HEAD with
    // "Content-Length: 500" does not wait for 500 bytes that never come.
    response->noBody = response->headRequest != 0 || hasNoBody(status) ? 1 : 0;
    if (response->noBody) {
        // The head is the whole response, whatever its framing headers say; a HEAD answer's
        // Content-Length is the GET's and is relayed as it stands.
    } else if (framing.sawCoding) {
        // Transfer-Encoding decides; with a Content-Length beside it, or a coding that is not
        // chunked (read to the close), the connection's framing is not to be trusted after.
        response->chunked = framing.chunked ? 1 : 0;
        // contentLength stays −1 in this branch, so a coding other than chunked takes the
        // read-to-the-close path of htresponseReadBody.
        if (framing.sawLength || !framing.chunked) {
            setStreamIsClosing(stream, 1);
        }
    } else if (framing.sawLength) {
        response->contentLength = framing.length;
        response->contentRemaining = framing.length;
    } else {
        setStreamIsClosing(stream, 1); // delimited by the close
    }
    if (status == 101) {
        setStreamIsClosing(stream, 1); // no longer HTTP after the switch
    }
    // An HTTP/1.0 server keeps the connection only when it says so, with a counted body.
    if (strcmp(response->protocol, "HTTP/1.0") == 0 &&
        (!framing.keepAlive || !framing.sawLength || framing.sawCoding)) {
        setStreamIsClosing(stream, 1);
    }
    // Nothing is left to read, so the response counts as complete at once, even if the caller
    // never asks for a body.
    if (response->noBody) {
        finishBody(response, stream);
    }

    // The head is fully stored and no error is set; that is how the caller can tell a 503 from a
    // failed read.
    if (status == 503) {
        VX_ERROR("lib_htresponse: htresponseRead: Response code %d received; retrying", status);
        return 0;
    }
    return 1;
}

} // namespace

// On entry *length holds the bytes wanted, on return the bytes read. Null comes back only when the
// buffer cannot be allocated; a read that brings nothing still returns the buffer, so callers have
// to test *length as well.
char *htresponseGetContentBlock(HtResponse *response, Stream *stream, int blockSize, int *length)
{
    VX_DEBUG("lib_htresponse: htresponseGetContentBlock: Getting the next content block");
    if (response->body == nullptr) {
        // blockSize matters only on the call that allocates. After a first call with 4096, a
        // request for 8192 is cut to 4096.
        int capacity = blockSize > 0 ? blockSize : HTRESPONSE_BODY_PIECE;
        response->body = static_cast<char *>(mpoolAlloc(response->pool, capacity + 3));
        if (response->body == nullptr) {
            VX_ERROR("lib_htresponse: htresponseGetContentBlock: Failed to allocate the content "
                     "block of %d",
                     capacity);
            *length = -1;
            return nullptr;
        }
        response->bodyCapacity = capacity;
    }
    int wanted = *length;
    // Zero or a negative length asks for a full buffer.
    if (wanted <= 0 || wanted > response->bodyCapacity) {
        wanted = response->bodyCapacity;
    }
    int got = readBuffer(stream, response->body, wanted);
    // A body delimited by the close ends in a short read: only a counted one, or a read that
    // failed, was cut.
    if (got != wanted && (response->contentLength >= 0 || rerror(streamGetRio(stream)) != 0)) {
        VX_WARN("lib_htresponse: htresponseGetContentBlock: Read %d; not expected length of %d",
                got, wanted);
    }
    *length = got;
    return response->body;
}

namespace
{

// A chunk read cut by this side's own shutdown (a monitor stopped on purpose): the body ends
// there as failed, but nothing went wrong, so it is no error for the log.
char *chunkReadEndedOnPurpose(HtResponse *response)
{
    VX_DEBUG("lib_htresponse: htresponseGetChunk: the connection was shut down on purpose");
    // *length is still the −1 set on entry to htresponseGetChunk, so htresponseReadBody ends the
    // body as failed.
    response->chunkState = CHUNK_FAILED;
    return nullptr;
}

} // namespace

// Returns data with *length above 0, no data with 0 at the last chunk, or no data with −1 on
// failure. After a 0 the trailer is still on the stream and has to be read by
// htresponseDestroyChunkedFooters.
char *htresponseGetChunk(HtResponse *response, Stream *stream, int *length)
{
    VX_DEBUG("lib_htresponse: htresponseGetChunk: Getting the next chunk");
    *length = -1;
    if (response->body == nullptr) {
        response->body = static_cast<char *>(mpoolAlloc(response->pool, HTRESPONSE_BODY_PIECE + 3));
        if (response->body == nullptr) {
            VX_ERROR("lib_htresponse: htresponseGetChunk: Failed to allocate the chunk");
            return nullptr;
        }
        response->bodyCapacity = HTRESPONSE_BODY_PIECE;
    }
    // Asking again after the end gives the same answer without reading, so the trailer or a
    // following response is not mistaken for a chunk.
    if (response->chunkState == CHUNK_DONE) {
        *length = 0;
        return nullptr;
    }
    if (response->chunkState == CHUNK_FAILED) {
        return nullptr;
    }
    char line[lineBufferSize];
    int lineLength = 0;
    // The line end after a chunk is read on the next call, not right after the data, so a piece
    // already received is handed on without waiting for more bytes.
    if (response->chunkState == CHUNK_DATA_END) {
        int got = readLineEx(stream, line, sizeof line, &lineLength);
        // Tested before the format check, since a deliberate shutdown also yields an incomplete
        // line and would otherwise be logged as an error.
        if (got != RIO_LINE_COMPLETE && streamWasShutDown(stream) != 0) {
            return chunkReadEndedOnPurpose(response);
        }
        if (got != RIO_LINE_COMPLETE || strcmp(line, "\r\n") != 0) {
            VX_ERROR("lib_htresponse: htresponseGetChunk: Chunk data not followed by CR LF");
            response->chunkState = CHUNK_FAILED;
            return nullptr;
        }
        response->chunkState = CHUNK_SIZE_NEXT;
    }
    if (response->chunkState == CHUNK_SIZE_NEXT) {
        int got = readLineEx(stream, line, sizeof line, &lineLength);
        // Tolerates a single blank line before the size. A second one is parsed as an empty size
        // line and fails.
        if (got == RIO_LINE_COMPLETE && strcmp(line, "\r\n") == 0) {
            VX_DEBUG("lib_htresponse: htresponseGetChunk: Extra blank line found; Reading next "
                     "line");
            got = readLineEx(stream, line, sizeof line, &lineLength);
            if (got != RIO_LINE_COMPLETE && streamWasShutDown(stream) != 0) {
                return chunkReadEndedOnPurpose(response);
            }
            if (got != RIO_LINE_COMPLETE) {
                VX_ERROR("lib_htresponse: htresponseGetChunk: Failed to read the length of the "
                         "chunk after extra blank line");
                response->chunkState = CHUNK_FAILED;
                return nullptr;
            }
        }
        if (got != RIO_LINE_COMPLETE && streamWasShutDown(stream) != 0) {
            return chunkReadEndedOnPurpose(response);
        }
        if (got != RIO_LINE_COMPLETE) {
            // Also an over-long size line: its tail must never be read as data.
            VX_ERROR("lib_htresponse: htresponseGetChunk: Failed to read the length of the "
                     "chunk");
            response->chunkState = CHUNK_FAILED;
            return nullptr;
        }
        // lineLength includes the LF of the complete line, which the next statement removes.
        std::string_view text(line, static_cast<size_t>(lineLength));
        text.remove_suffix(1);
        // A bare LF ends no chunk-size line: parsers that disagree on it disagree on the body.
        const bool endsInCrLf = !text.empty() && text.back() == '\r';
        if (endsInCrLf) {
            text.remove_suffix(1);
        }
        // The length 3 is given explicitly because the set begins with a NUL, at which a plain
        // literal would end. A stray CR or NUL in the line makes the size invalid.
        int64_t size = endsInCrLf && text.find_first_of(std::string_view("\0\r\n", 3)) ==
                                               std::string_view::npos
                               ? parseChunkSize(text)
                               : -1;
        if (size < 0) {
            VX_ERROR("lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line");
            response->chunkState = CHUNK_FAILED;
            return nullptr;
        }
        VX_DEBUG("lib_htresponse: htresponseGetChunk: Chunk length hex: %.*s -> %" PRId64,
                 static_cast<int>(text.size()), text.data(), size);
        // Any spelling of zero ends the body, "000" as well as "0".
        if (size == 0) {
            VX_DEBUG("lib_htresponse: htresponseGetChunk: Read 0 chunk length so we are done");
            response->chunkState = CHUNK_DONE;
            *length = 0;
            return nullptr;
        }
        response->chunkLeft = size;
        response->chunkState = CHUNK_IN_DATA;
    }
    // A chunk larger than the buffer is handed on in pieces.
    int wanted = response->chunkLeft < response->bodyCapacity
                         ? static_cast<int>(response->chunkLeft)
                         : response->bodyCapacity;
    int got = readBuffer(stream, response->body, wanted);
    // The part that did arrive is not handed on, unlike in a counted body, where
    // htresponseReadBody first returns what came.
    if (got != wanted) {
        VX_DEBUG("lib_htresponse: htresponseGetChunk: Didn't read the full chunk %d", wanted);
        response->chunkState = CHUNK_FAILED;
        return nullptr;
    }
    // With a buffer of 4096, a chunk of 10000 goes out as 4096, 4096 and 1808. The state remains
    // CHUNK_IN_DATA until nothing is left, so the calls in between read no size line.
    response->chunkLeft -= got;
    if (response->chunkLeft == 0) {
        response->chunkState = CHUNK_DATA_END;
    }
    *length = got;
    return response->body;
}

// Reads the trailer fields after the last chunk and discards them up to the empty line, under a
// fresh byte budget. It returns 1 even on failure, so the caller has to look at errorSet.
int htresponseDestroyChunkedFooters(HtResponse *response, Stream *stream)
{
    VX_DEBUG("lib_htresponse: htresponseDestroyChunkedFooters: Destroying the chunked footers");
    auto *piece = static_cast<char *>(mpoolAlloc(response->pool, lineBufferSize));
    int budget = HTRESPONSE_MAX_HEAD_BYTES;
    LineBytes line;
    // Without a scratch buffer the loop is skipped and the failure path below runs.
    LineResult got = piece != nullptr ? LINE_OK : LINE_NO_MEMORY;
    while (got == LINE_OK) {
        got = readPhysicalLine(stream, piece, line, &budget);
        if (got == LINE_OK && line.size == 0) {
            finishBody(response, stream);
            return 1;
        }
    }
    // A trailer that does not end properly leaves the connection's framing unknown.
    htresponseSetError(response, HTRESPONSE_READ_FAILED, "READ_FAILED", __LINE__);
    setStreamIsClosing(stream, 1);
    response->bodyDone = 1;
    flushStream(stream);
    return 1;
}

// Returns a piece of data, or null with *length 0 at a clean end and −1 on failure. A body
// delimited by the close also ends in −1, so that value alone does not prove an error. The data is
// valid until the next call.
char *htresponseReadBody(HtResponse *response, Stream *stream, int blockSize, int *length)
{
    if (response == nullptr || stream == nullptr || length == nullptr) {
        if (length != nullptr) {
            *length = -1;
        }
        return nullptr;
    }
    if (response->noBody) {
        VX_DEBUG("lib_htresponse: htresponseReadBody: No response body to read");
        *length = 0;
        // readResponse has normally finished such a response already; the test keeps finishBody
        // from running twice.
        if (!response->bodyDone) {
            finishBody(response, stream);
        }
        return nullptr;
    }
    // A failed chunked body is let through on purpose: htresponseGetChunk refuses it without
    // reading, and the caller gets −1 again instead of a clean end.
    if (response->bodyDone && response->chunkState != CHUNK_FAILED) {
        *length = response->errorSet ? -1 : 0;
        return nullptr;
    }
    if (response->chunked) {
        char *data = htresponseGetChunk(response, stream, length);
        if (data != nullptr) {
            return data;
        }
        // The trailer must be consumed before the connection can serve another response. If that
        // fails, the end is reported as −1 although all the data was delivered.
        if (*length == 0) {
            htresponseDestroyChunkedFooters(response, stream);
            if (response->errorSet) {
                *length = -1;
            }
            return nullptr;
        }
        return failBody(response, stream, length);
    }
    // Reached for a body without a count, which simply runs until a read brings nothing.
    if (response->contentLength < 0) {
        char *data = htresponseGetContentBlock(
                response, stream, blockSize > 0 ? blockSize : HTRESPONSE_BODY_PIECE, length);
        if (data == nullptr || *length <= 0) {
            *length = -1; // the close ends this body
            response->bodyDone = 1;
            return nullptr;
        }
        return data;
    }
    // Taken on the first call for "Content-Length: 0"; a longer body is already finished by the
    // call that returns its last piece.
    if (response->contentRemaining <= 0) {
        *length = 0;
        finishBody(response, stream);
        return nullptr;
    }
    int64_t remaining = response->contentRemaining;
    if (blockSize <= 0) {
        blockSize = remaining <= HTRESPONSE_BODY_PIECE - 1 ? static_cast<int>(remaining)
                                                           : HTRESPONSE_BODY_PIECE;
    } else if (blockSize > remaining) {
        // Never asks for more than the body still holds: the read would wait for bytes that are
        // not due or take those of the next response.
        blockSize = static_cast<int>(remaining);
    }
    *length = remaining < blockSize ? static_cast<int>(remaining) : blockSize;
    char *data = htresponseGetContentBlock(response, stream, blockSize, length);
    if (data == nullptr || *length <= 0) {
        return failBody(response, stream, length);
    }
    // Subtracts what was really read, which may be less than asked for. With a count of 10000 and
    // pieces of 4096, the remainder goes 5904, 1808, 0, and the third call finishes the body along
    // with its data.
    response->contentRemaining -= *length;
    if (response->contentRemaining == 0) {
        finishBody(response, stream);
    } else if (reof(streamGetRio(stream)) || rerror(streamGetRio(stream))) {
        // Cut short: hand on what came; the next call reports the failure.
        htresponseSetError(response, HTRESPONSE_READ_FAILED, "READ_FAILED", __LINE__);
        setStreamIsClosing(stream, 1);
    }
    return data;
}

// Adds a header and returns 1, or 0 when it is refused. Without a value it removes every header of
// that name and returns how many there were, so 0 then means that none was found.
int htresponseSetHeader(HtResponse *response, const char *name, const char *value)
{
    if (response == nullptr || name == nullptr) {
        return 0;
    }
    if (value == nullptr) {
        VX_DEBUG("lib_htresponse: htresponseSetHeader: removing header name |%s| from response "
                 "|%p|",
                 name, static_cast<void *>(response));
        int removed = 0;
        int kept = 0;
        for (int i = 0; i < response->maxHeaders && response->headers[i] != nullptr; ++i) {
            HtHeader *header = response->headers[i];
            // Emptied first and refilled from the front, which keeps the used slots contiguous;
            // the loops here stop at the first null.
            response->headers[i] = nullptr;
            if (equalsIgnoreCase(htheaderGetName(header), name)) {
                ++removed;
            } else {
                response->headers[kept++] = header;
            }
        }
        response->numHeaders -= removed;
        return removed;
    }
    // A line break in either part would turn one header into two when the response is relayed.
    if (strpbrk(name, "\r\n") != nullptr || strpbrk(value, "\r\n") != nullptr) {
        VX_ERROR("lib_htresponse: htresponseSetHeader: refusing a header that holds CR or LF");
        return 0;
    }
    if (response->numHeaders >= response->maxHeaders) {
        VX_DEBUG("lib_htresponse: htresponseSetHeader: maximum number of response headers "
                 "allowed has been reached. Ignoring the rest");
        return 0;
    }
    HtHeader *header = htheaderCreate(name, value, response->pool);
    if (header == nullptr) {
        return 0;
    }
    // Appends without looking for an equal name, so repeated fields such as Set-Cookie each keep
    // their own slot and their order.
    response->headers[response->numHeaders++] = header;
    return 1;
}

// Tells whether the body was read to its framing end without an error; before the first read the
// answer is 0.
int htresponseBodyComplete(const HtResponse *response)
{
    if (response == nullptr || response->readCount == 0 || response->errorSet) {
        return 0;
    }
    // bodyDone alone is not enough, since failBody sets it for a broken body too.
    return response->bodyDone != 0 && response->chunkState != CHUNK_FAILED ? 1 : 0;
}

// Ignores case and returns the first match; further values of a repeated header are reached only
// by index.
const char *htresponseGetHeader(const HtResponse *response, const char *name)
{
    if (response == nullptr || name == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < response->maxHeaders && response->headers[i] != nullptr; ++i) {
        if (equalsIgnoreCase(htheaderGetName(response->headers[i]), name)) {
            return htheaderGetValue(response->headers[i]);
        }
    }
    return nullptr;
}

// Unused slots give null, as does an index out of range. Removing a header shifts the later ones
// down, so an index must not be kept across a removal.
HtHeader *htresponseGetHeaderAtIndex(const HtResponse *response, int index)
{
    if (response == nullptr || index < 0 || index >= response->maxHeaders) {
        return nullptr;
    }
    return response->headers[index];
}

int htresponseGetNumHeaders(const HtResponse *response)
{
    return response != nullptr ? response->numHeaders : 0;
}

const char *htresponseGetProtocol(const HtResponse *response)
{
    return response != nullptr ? response->protocol : nullptr;
}

int htresponseGetReturnCode(const HtResponse *response)
{
    return response != nullptr ? response->status : 0;
}

// Changes the stored code only; whether a body follows was settled during the read and is not
// decided again.
int htresponseSetReturnCode(HtResponse *response, int status)
{
    if (response == nullptr) {
        return 0;
    }
    response->status = status;
    return 1;
}

const char *htresponseGetMessage(const HtResponse *response)
{
    return response != nullptr ? response->message : nullptr;
}

int htresponseSetMessage(HtResponse *response, const char *message)
{
    // A line break here would split the status line when the message is written out.
    if (response == nullptr || message == nullptr || strpbrk(message, "\r\n") != nullptr) {
        return 0;
    }
    // The old message stays in place when the copy fails.
    char *copy = mpoolStrdup(response->pool, message);
    if (copy == nullptr) {
        return 0;
    }
    response->message = copy;
    return 1;
}

int64_t htresponseGetContentLength(const HtResponse *response)
{
    return response != nullptr ? response->contentLength : -1;
}

int htresponseSetContentLength(HtResponse *response, int64_t length)
{
    if (response == nullptr) {
        return 0;
    }
    // contentRemaining is left alone, so this does not change how many bytes are still due. A
    // negative length set before the body is read does turn a counted body into one read up to the
    // close.
    response->contentLength = length < 0 ? -1 : length;
    return 1;
}

int htresponseGetChunked(const HtResponse *response)
{
    return response != nullptr ? response->chunked : 0;
}

int htresponseGetErrorSet(const HtResponse *response)
{
    return response != nullptr ? response->errorSet : 0;
}

int htresponseGetErrorCode(const HtResponse *response)
{
    return response != nullptr ? response->errorCode : 0;
}

int htresponseGetReadCount(const HtResponse *response)
{
    return response != nullptr ? response->readCount : 0;
}

// Has to be called before htresponseRead, which uses the method to decide whether a body follows.
// The setting lasts over later reads until it is set again.
int htresponseSetRequestMethod(HtResponse *response, const char *method)
{
    if (response == nullptr) {
        return 0;
    }
    response->headRequest = equalsIgnoreCase(method, "HEAD") ? 1 : 0;
    return 1;
}

int htresponseSetRequestInfo(HtResponse *response, RequestInfo *info)
{
    if (response == nullptr) {
        return 0;
    }
    response->requestInfo = info;
    return 1;
}

RequestInfo *htresponseGetRequestInfo(const HtResponse *response)
{
    return response != nullptr ? response->requestInfo : nullptr;
}

// The context pointer is stored as it is and used during each read, so it must stay valid that
// long. Either argument being null turns the reports off.
int htresponseSetStatusFunc(HtResponse *response, HtStatusFunc function, void *context)
{
    if (response == nullptr) {
        return 0;
    }
    response->statusFunc = function;
    response->statusContext = context;
    return 1;
}

void htresponseSetError(HtResponse *response, int code, const char *text, int line)
{
    if (response == nullptr) {
        return;
    }
    VX_DEBUG("lib_htresponse: htresponseSetError: Setting the error to: |%s|(%d, Line: %d)",
             text != nullptr ? text : "", code, line);
    // Stays set until htresponseInit. A second error replaces the first code, and htresponseRead
    // closes the stream whenever a failed read leaves this flag set.
    response->errorSet = 1;
    response->errorCode = code;
}
