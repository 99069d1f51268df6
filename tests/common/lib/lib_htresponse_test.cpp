/*
 * Feeds raw response bytes through a socket pair into a stream and checks what the HTTP/1 reader
 * makes of them. Most tests go through readFed, which opens the stream, starts a Feeder on the far
 * end and lets readFrom collect the result in an Outcome; two tests drive the stream by hand. Two
 * tables carry the bulk of the cases: well-formed responses, each read under many splittings of
 * the same bytes, and malformed ones, which must be refused or read in one fixed way. Whether the
 * stream ends up marked closing matters throughout, because that mark decides if a second response
 * may be read from it. The remaining tests cover header limits, body piece sizes, log lines, the
 * status callback and the header list.
 */
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib_htheader.h"
#include "lib_htresponse.h"
#include "lib_http_test_util.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_request_info.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Everything a response read gives, comparable between feeds.
struct Outcome {
    // Stays -1 when no response object or stream could be had, so a failed setup differs from a
    // refused read, which gives 0, and from a successful one, which gives 1.
    int read = -1;
    int errorCode = 0;
    int status = 0;
    std::string protocol{};
    std::string message{};
    Headers headers{};
    // The start value -2 cannot be mistaken for the -1 that the reader reports when a response has
    // no usable length.
    int64_t contentLength = -2;
    std::string body{};
    std::vector<int> pieces{}; // the length of every body piece
    int lastLength = -9;       // what ended the body
    bool closing = false;
    int next = 0; // status of the response that follows on the stream, 0 when not read

    // The defaulted comparison takes in each member, so a field added here also takes part in the
    // comparison made for the good rows. A row that leaves a field out of its initializer expects
    // that field's default.
    bool operator==(const Outcome &) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print both sides
// when an EXPECT_EQ on two outcomes fails.
std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    out << "{read " << o.read << ", error " << o.errorCode << ", " << o.protocol << " " << o.status
        << " '" << o.message << "', length " << o.contentLength << ", headers [";
    for (const auto &[n, v] : o.headers) {
        // Long values are cut for the log only: a 9000-character value prints as its first 40
        // characters and "...", while the comparison still uses the full string.
        out << n << ": " << (v.size() > 40 ? v.substr(0, 40) + "..." : v) << "; ";
    }
    out << "], body " << o.body.size() << " bytes '" << o.body.substr(0, 40) << "', pieces [";
    for (int p : o.pieces) {
        out << p << " ";
    }
    return out << "], last " << o.lastLength << ", closing " << o.closing << ", next " << o.next
               << "}";
}

// An aggregate, so a test can name just what it changes, as in {.readBody = false}, and keep the
// other defaults.
struct ReadOptions {
    int maxHeaders = 100;
    // 0 leaves the size to the reader; the block size test shows that this gives pieces of at most
    // 65536 bytes.
    int blockSize = 0;
    bool readBody = true;
    bool readNext = false; // read a following response when the stream is still reusable
    const char *method = "GET";
};

// Reads one response and copies what the getters return into an Outcome. The order matters: head
// first, then the body, then the closing mark, and only then a possible second response on the
// same stream.
Outcome readFrom(Stream *stream, MPool *pool, const ReadOptions &options)
{
    Outcome o;
    HtResponse *response = htresponseCreate(pool, options.maxHeaders);
    if (response == nullptr) {
        return o;
    }
    // The method must be known before the read, because the answer to a HEAD has no body even when
    // its headers announce one.
    htresponseSetRequestMethod(response, options.method);
    o.read = htresponseRead(response, stream);
    o.errorCode = htresponseGetErrorCode(response);
    o.status = htresponseGetReturnCode(response);
    o.protocol = htresponseGetProtocol(response);
    o.message = htresponseGetMessage(response);
    o.contentLength = htresponseGetContentLength(response);
    // Ends at the first null, which the getter returns for an index past the last header. Names
    // and values are copied into strings, so the outcome does not depend on the pool.
    for (int i = 0; HtHeader *h = htresponseGetHeaderAtIndex(response, i); ++i) {
        o.headers.emplace_back(htheaderGetName(h), htheaderGetValue(h));
    }
    if (o.read == 1 && options.readBody) {
        // The bound turns a reader that never reports an end into a failed comparison instead of a
        // test that hangs.
        for (int guard = 0; guard < 100000; ++guard) {
            // Set to the same odd value as the default of lastLength, so a call that leaves the
            // length untouched shows up in the outcome.
            int length = -9;
            char *data = htresponseReadBody(response, stream, options.blockSize, &length);
            // Stored before the test for the end, so after the loop it holds the value that
            // stopped it: 0 for a complete body, -1 for a failure or for a body that runs to the
            // close.
            o.lastLength = length;
            if (data == nullptr || length <= 0) {
                break;
            }
            o.pieces.push_back(length);
            // Appended by length rather than as a C string, so a NUL byte in the body would not
            // cut it short.
            o.body.append(data, static_cast<size_t>(length));
        }
    }
    o.errorCode = htresponseGetErrorCode(response); // body failures included
    // Taken after the body, because reading the body can itself mark the stream: a failed chunk or
    // the server's close is only met there.
    o.closing = streamIsClosing(stream) != 0;
    // A stream marked closing is not read again, which leaves next at 0. Without this test,
    // leftover bytes could be taken for the next response.
    if (options.readNext && o.read == 1 && !o.closing) {
        // A separate object, so the values already gathered from the first response stay
        // untouched. Its body is not read; the response appended by the good rows is a 204, which
        // has none.
        HtResponse *next = htresponseCreate(pool, options.maxHeaders);
        htresponseSetRequestMethod(next, options.method);
        if (htresponseRead(next, stream) == 1) {
            o.next = htresponseGetReturnCode(next);
        }
    }
    return o;
}

// Feeds `pieces` into a fresh stream, one piece per read, and reads the response.
Outcome readFed(const std::vector<std::string> &pieces, bool closeAfter,
                const ReadOptions &options = {})
{
    SocketPair pair;
    int code = -1;
    // Opened on pair.near while the pair still holds that end; releaseNear follows only once a
    // stream exists, so on the early return the pair keeps its descriptor.
    Stream *stream = openStream(pair.near, 0, 10, nullptr, &code);
    if (stream == nullptr) {
        return {};
    }
    pair.releaseNear();
    // The pool lives until this function returns. The outcome can be returned past that point
    // because it holds copies and no pointers into the pool.
    Pool pool(mpoolCreate());
    Outcome o;
    {
        // The feeder sends while this thread reads, so an input larger than the socket's buffer
        // cannot block the test before reading has begun.
        Feeder feeder(pair.far, streamGetSocket(stream), pieces, closeAfter);
        o = readFrom(stream, pool.get(), options);
        // A reader that stopped early must not leave the feeder blocked in a send.
        shutdown(streamGetSocket(stream), SHUT_RDWR);
        // Stop and join come after the shutdown, which releases a blocked send, and before
        // destroyStream, because the feeder was given the stream's socket and must not outlive it.
        feeder.stop();
        feeder.join();
    }
    destroyStream(stream);
    return o;
}

// Sends the text as a single piece, so the head, the body and whatever follows may reach the
// reader's buffer together.
Outcome readWhole(const std::string &text, bool closeAfter, const ReadOptions &options = {})
{
    return readFed({text}, closeAfter, options);
}

// 26 letters to match the chunk size "1a" in the table: 1 * 16 + 10 = 26.
const std::string chunk26 = "abcdefghijklmnopqrstuvwxyz";
// A 204 has neither body nor need of a length, so reading its head consumes it whole. It is what
// expectOutcome looks for as the next status.
const std::string nextResponse = "HTTP/1.1 204 No Content\r\n\r\n";

struct Row {
    const char *what;
    std::string input;
    bool closeAfter; // the server closes after the input
    // The rows leave next at its default; expectOutcome checks the following response apart from
    // the rest.
    Outcome expected;
    const char *method = "GET"; // of the request answered (the next response's as well)
};

// Well-formed responses of every framing. Each is followed by a second response (unless
// delimited by the close), which must be readable whenever the stream is not marked closing.
std::vector<Row> goodRows()
{
    // Some expected values show rules that are easy to miss. "X-A:  b c " loses its outer blanks
    // and becomes "b c"; the folded X-Long joins its three lines with one space each. Connection
    // itself is not stored, and the names it lists go whether they came before or after it, except
    // Content-Length, which frames the body. A HEAD answer and a 204 keep their Content-Length
    // header but report a length of -1; a 304 drops the header as well. An HTTP/1.0 response stays
    // reusable only with keep-alive and a length.
    std::vector<Row> rows = {
            {"counted",
             "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A:  b c \r\n\r\n0123456789",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "OK",
              .headers = {{"Content-Length", "10"}, {"X-A", "b c"}},
              .contentLength = 10,
              .body = "0123456789",
              .pieces = {10},
              .lastLength = 0}},
            {"chunked, with an extension and a trailer",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
             "1a;name=value\r\n" +
                     chunk26 + "\r\n0\r\nX-Trailer: t\r\n\r\n",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "OK",
              .headers = {{"Transfer-Encoding", "chunked"}},
              .contentLength = -1,
              .body = "hello" + chunk26,
              .pieces = {5, 26},
              .lastLength = 0}},
            {"delimited by the close",
             "HTTP/1.0 200 Fine Thanks\r\nServer: s\r\n\r\nbody until the close",
             true,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.0",
              .message = "Fine Thanks",
              .headers = {{"Server", "s"}},
              .contentLength = -1,
              .body = "body until the close",
              .pieces = {20},
              .lastLength = -1, // the close ends it
              .closing = true}},
            {"interim responses are skipped",
             "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
             "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
             false,
             {.read = 1,
              .status = 201,
              .protocol = "HTTP/1.1",
              .message = "Created",
              .headers = {{"Content-Length", "2"}},
              .contentLength = 2,
              .body = "ok",
              .pieces = {2},
              .lastLength = 0}},
            {"no reason phrase, folded header",
             "HTTP/1.1 404\r\nX-Long: part one\r\n  part two\r\n\tthree\r\n"
             "Content-Length: 0\r\n\r\n",
             false,
             {.read = 1,
              .status = 404,
              .protocol = "HTTP/1.1",
              .message = "",
              .headers = {{"X-Long", "part one part two three"}, {"Content-Length", "0"}},
              .contentLength = 0,
              .lastLength = 0}},
            {"Connection close in a list is honoured and not stored",
             "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 3\r\n"
             "\r\nabc",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "OK",
              .headers = {{"Content-Length", "3"}},
              .contentLength = 3,
              .body = "abc",
              .pieces = {3},
              .lastLength = 0,
              .closing = true}},
            {"the names Connection lists are dropped wherever they stand; framing is kept",
             "HTTP/1.1 200 OK\r\nX-Before: 1\r\nConnection: x-before, X-After\r\n"
             "X-Kept: 2\r\nX-After: 3\r\nConnection: Content-Length, x-late\r\n"
             "x-LATE: 4\r\nContent-Length: 3\r\n\r\nabc",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "OK",
              .headers = {{"X-Kept", "2"}, {"Content-Length", "3"}},
              .contentLength = 3,
              .body = "abc",
              .pieces = {3},
              .lastLength = 0}},
            {"304 keeps no Content-Length and has no body",
             "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\nETag: \"x\"\r\n\r\n",
             false,
             {.read = 1,
              .status = 304,
              .protocol = "HTTP/1.1",
              .message = "Not Modified",
              .headers = {{"ETag", "\"x\""}},
              .contentLength = -1,
              .lastLength = 0}},
            {"chunk extensions: names, tokens and quoted strings, blanks around them",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5;a=1;b=\"q \\\" ;=\";c\r\nhello\r\n1 ; x = y ;z\r\n!\r\n0;last\r\n\r\n",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "OK",
              .headers = {{"Transfer-Encoding", "chunked"}},
              .contentLength = -1,
              .body = "hello!",
              .pieces = {5, 1},
              .lastLength = 0}},
            // The answer to a HEAD ends with its head, whatever its framing headers say.
            {"HEAD: the GET's length is relayed, no body follows",
             "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-A: 1\r\n\r\n",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "OK",
              .headers = {{"Content-Length", "1000"}, {"X-A", "1"}},
              .contentLength = -1,
              .lastLength = 0},
             "HEAD"},
            {"HEAD: chunked coding, no chunk follows",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "OK",
              .headers = {{"Transfer-Encoding", "chunked"}},
              .contentLength = -1,
              .lastLength = 0},
             "head"},
            {"HEAD: no length is no body to the close",
             "HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\n",
             false,
             {.read = 1,
              .status = 404,
              .protocol = "HTTP/1.1",
              .message = "Not Found",
              .headers = {{"X-A", "1"}},
              .contentLength = -1,
              .lastLength = 0},
             "HEAD"},
            {"204 with both framing headers has no body and keeps the connection",
             "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
             "\r\n",
             false,
             {.read = 1,
              .status = 204,
              .protocol = "HTTP/1.1",
              .message = "No Content",
              .headers = {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
              .contentLength = -1,
              .lastLength = 0}},
            {"304 with a chunked coding has no body",
             "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n"
             "\r\n",
             false,
             {.read = 1,
              .status = 304,
              .protocol = "HTTP/1.1",
              .message = "Not Modified",
              .headers = {{"Transfer-Encoding", "chunked"}},
              .contentLength = -1,
              .lastLength = 0}},
            {"HTTP/1.0 with keep-alive and a length keeps the connection",
             "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.0",
              .message = "OK",
              .headers = {{"Content-Length", "2"}},
              .contentLength = 2,
              .body = "hi",
              .pieces = {2},
              .lastLength = 0}},
            {"HTTP/1.0 HEAD answer with keep-alive and a length keeps the connection",
             "HTTP/1.0 200 OK\r\nContent-Length: 20\r\nConnection: keep-alive\r\n\r\n",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.0",
              .message = "OK",
              .headers = {{"Content-Length", "20"}},
              .contentLength = -1,
              .lastLength = 0},
             "HEAD"},
            {"HTTP/1.0 with a length but no keep-alive closes",
             "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.0",
              .message = "OK",
              .headers = {{"Content-Length", "2"}},
              .contentLength = 2,
              .body = "hi",
              .pieces = {2},
              .lastLength = 0,
              .closing = true}},
            {"HTTP/1.0 with keep-alive but chunked closes",
             "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
             "2\r\nhi\r\n0\r\n\r\n",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.0",
              .message = "OK",
              .headers = {{"Transfer-Encoding", "chunked"}},
              .contentLength = -1,
              .body = "hi",
              .pieces = {2},
              .lastLength = 0,
              .closing = true}},
            {"HTTP/1.0 304 with keep-alive but no length closes",
             "HTTP/1.0 304 Not Modified\r\nConnection: keep-alive\r\n\r\n",
             false,
             {.read = 1,
              .status = 304,
              .protocol = "HTTP/1.0",
              .message = "Not Modified",
              .contentLength = -1,
              .lastLength = 0,
              .closing = true}},
            {"bare LF line ends; the reason is what follows the status",
             "HTTP/1.1 200 2\nContent-Length: 2\n\nhi",
             false,
             {.read = 1,
              .status = 200,
              .protocol = "HTTP/1.1",
              .message = "2",
              .headers = {{"Content-Length", "2"}},
              .contentLength = 2,
              .body = "hi",
              .pieces = {2},
              .lastLength = 0}},
    };
    // Rows that end by the close get nothing appended, since the extra bytes would become part of
    // their body. Rows that expect closing still get it: readFrom must then leave those bytes
    // alone.
    for (Row &row : rows) {
        if (!row.closeAfter) {
            row.input += nextResponse;
        }
    }
    return rows;
}

// Compares a read with the row's outcome. Where the row leaves the stream reusable, the
// next response must be readable on it, unless its bytes had already been buffered (a whole
// feed), which marks the stream closing instead; `exact` (one byte per read) rules that out.
void expectOutcome(Outcome got, const Outcome &expected, bool exact)
{
    // For a row that expects closing, the final comparison checks the mark itself. Otherwise the
    // mark may depend on how the bytes happened to arrive, so it is judged here and then cleared.
    if (!expected.closing) {
        // With one byte per read, nothing past the end of the first response can have been
        // buffered, so there is no excuse for a closing mark.
        if (exact) {
            EXPECT_FALSE(got.closing);
        }
        // Both ways are accepted, but they must agree: a reusable stream has to deliver the 204,
        // and a closing one must not have been read, leaving 0.
        EXPECT_EQ(got.next, got.closing ? 0 : 204);
        got.closing = false;
    }
    // Reset because the expected outcome never sets it; left at 204, it would make each reusable
    // row fail the comparison.
    got.next = 0;
    EXPECT_EQ(got, expected);
}

// A parser that works on partial input must give the same result wherever the bytes are cut, so
// each row is read whole, byte by byte, at each single cut and at random ones, always against the
// same expected outcome.
TEST(LibHtresponse, EveryFramingFedWholeSplitAndByteByByte)
{
    // The fixed seed gives the same sequence of splits on each run, so a failing random split can
    // be repeated.
    std::mt19937 rng(20240611);
    for (const Row &row : goodRows()) {
        SCOPED_TRACE(row.what);
        ReadOptions options;
        // Without this, next would stay 0 and expectOutcome would fail on each row whose stream
        // remains reusable.
        options.readNext = true;
        options.method = row.method;
        {
            SCOPED_TRACE("whole");
            expectOutcome(readWhole(row.input, row.closeAfter, options), row.expected, false);
        }
        {
            SCOPED_TRACE("one byte per read");
            expectOutcome(readFed(oneBytePieces(row.input), row.closeAfter, options), row.expected,
                          true);
        }
        // Runs from 1 to size - 1, so neither side is empty. As the input already includes the
        // appended response, the cuts also fall inside that one and on the border between the two.
        for (size_t cut = 1; cut < row.input.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            expectOutcome(readFed(cutAt(row.input, {cut}), row.closeAfter, options), row.expected,
                          false);
        }
        // The last argument of randomPieces cycles through 1 to 8: i = 0 gives 1, i = 7 gives 8, i
        // = 8 gives 1 again. Over 20 rounds each value is used at least twice.
        for (int i = 0; i < 20; ++i) {
            auto pieces = randomPieces(row.input, rng, 1 + i % 8);
            SCOPED_TRACE("random split " + std::to_string(i) + " into " +
                         std::to_string(pieces.size()));
            expectOutcome(readFed(pieces, row.closeAfter, options), row.expected, false);
        }
    }
}

// Responses a broken or hostile server may send: each is read by the one rule that makes
// sense of it, or refused. A refusal always marks the stream closing.
struct HostileRow {
    const char *what;
    std::string input;
    int read;      // 1 read, 0 refused
    // Also checked for rows that read 1: there a nonzero code means that the head was accepted and
    // the body then failed. With 0 on such a row, no failure is expected.
    int errorCode; // when refused
    // Compared only when the head was accepted. For a failing body it holds just the data handed
    // over before the failure, which may be nothing.
    std::string body{};
    // When true, the stream must be marked closing. When false, the test asks for an orderly end
    // instead: no error and a last length of 0.
    bool closing = true;
    // False leaves out the byte-by-byte feed, for a row whose surplus bytes are noticed only if
    // they were buffered along with the body.
    bool oneByteToo = true;
};

std::vector<HostileRow> hostileRows()
{
    // A complete status line without headers; the rows append their own header lines and the empty
    // line, or leave that line out to get a truncated head.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Head errors give 0 with HTRESPONSE_INVALID_FORMAT, or HTRESPONSE_READ_FAILED if the input
    // ends early; body errors give 1, then fail. What arrives before a failure differs: a counted
    // body cut short still yields "abc", while the huge chunk, 7fffffff or 2147483647 bytes,
    // yields nothing of its few bytes. Inputs with a NUL pass an explicit size, as a C string
    // would end there: "X-A: a\0b" plus two line ends is 12 bytes. The overflowing length has 20
    // digits, and the largest int64_t, 9223372036854775807, has 19.
    return {
            {"chunked and a length: the coding rules, the connection is not reused",
             ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             1, 0, "hello"},
            {"the coding named last decides",
             ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n", 1, 0, "zz",
             false},
            {"a coding other than chunked is read to the close",
             ok + "Transfer-Encoding: gzip\r\n\r\nraw", 1, 0, "raw"},
            {"differing lengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"equal lengths twice", ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 1, 0,
             "abc", false},
            {"negative length", ok + "Content-Length: -5\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"signed length", ok + "Content-Length: +5\r\n\r\nabcde", 0, HTRESPONSE_INVALID_FORMAT},
            {"length with garbage", ok + "Content-Length: 5abc\r\n\r\nabcde", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"length in a list", ok + "Content-Length: 5, 5\r\n\r\nabcde", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"overflowing length", ok + "Content-Length: 99999999999999999999\r\n\r\n", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"empty length", ok + "Content-Length:\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"length with blanks before the colon is still the length",
             ok + "Content-Length : 3\r\n\r\nabc", 1, 0, "abc", false},
            {"chunk-size line longer than the buffer",
             ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(9000, 'f') + "\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"chunk size beyond 60 bits",
             ok + "Transfer-Encoding: chunked\r\n\r\n"
                  "ffffffffffffffff\r\nabc",
             1, HTRESPONSE_READ_FAILED},
            {"leading zeros are no overflow",
             ok + "Transfer-Encoding: chunked\r\n\r\n"
                  "00000000000000000003\r\nabc\r\n0\r\n\r\n",
             1, 0, "abc", false},
            {"chunk size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"chunk size with junk after it",
             ok + "Transfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n", 1, HTRESPONSE_READ_FAILED},
            {"chunk data not followed by its line end",
             ok + "Transfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabcX\r\n0\r\n\r\n",
             1, HTRESPONSE_READ_FAILED, "abc"},
            {"a huge declared chunk allocates nothing like it",
             ok + "Transfer-Encoding: chunked\r\n\r\n7fffffff\r\nonly a few bytes", 1,
             HTRESPONSE_READ_FAILED},
            {"trailer cut by the close",
             ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: y", 1,
             HTRESPONSE_READ_FAILED, "a"},
            {"body cut short", ok + "Content-Length: 10\r\n\r\nabc", 1, HTRESPONSE_READ_FAILED,
             "abc"},
            // (bytes still in the kernel's queue cannot be seen: only the whole feed shows them)
            {"more body than the length", ok + "Content-Length: 2\r\n\r\nabEXTRA", 1, 0, "ab", true,
             false},
            {"head without its empty line", ok + "Content-Length: 2\r\n", 0,
             HTRESPONSE_READ_FAILED},
            {"status line alone", ok, 0, HTRESPONSE_READ_FAILED},
            {"status line cut", "HTTP/1.1 20", 0, HTRESPONSE_READ_FAILED},
            {"nothing at all", "", 0, HTRESPONSE_READ_FAILED},
            {"NUL in a value", ok + std::string("X-A: a\0b\r\n\r\n", 12), 0,
             HTRESPONSE_INVALID_FORMAT},
            {"bare CR in a value", ok + "X-A: a\rSet-Cookie: evil\r\n\r\n", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"CR in a folded value", ok + "X-A: a\r\n b\rc\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"header without a colon", ok + "NoColon\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"name that is not a token", ok + "X A: b\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"empty name", ok + ": b\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"first header line folded", ok + " X-A: b\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"status glued to the reason", "HTTP/1.1 200OK\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"no status", "HTTP/1.1\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"empty status line", "\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"NUL in the reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), 0,
             HTRESPONSE_INVALID_FORMAT},
            {"a head over the limit", ok + "X-Big: " + std::string(409600, 'v') + "\r\n\r\n", 0,
             HTRESPONSE_INVALID_FORMAT},
            // Only "HTTP/1." and one digit names the version of an HTTP/1 response.
            {"lower-case protocol", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"two-digit minor version", "HTTP/1.10 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"major version 2", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
             HTRESPONSE_INVALID_FORMAT},
            {"major version 0", "HTTP/0.9 200 OK\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"no minor version", "HTTP/1 200 OK\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"letter for a minor version", "HTTP/1.x 200 OK\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"another protocol", "HTTPS/1.1 200 OK\r\n\r\n", 0, HTRESPONSE_INVALID_FORMAT},
            {"an interim response of another version",
             "HTTP/1.1 100 Continue\r\n\r\nHttp/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
             HTRESPONSE_INVALID_FORMAT},
            // Chunk extensions are `;` token [`=` (token / quoted-string)], nothing else.
            {"extension without a name",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"extension with a value but no name",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;=v\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"extension with an empty value",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;a=\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"extension with an unbalanced quote",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;a=\"x\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"extension whose closing quote is escaped",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;a=\"x\\\"\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"text after a quoted value",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;a=\"x\"y\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"two words for a value",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;a=b c\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"name that is not a token",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;a@b\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"control byte in a quoted value",
             ok + "Transfer-Encoding: chunked\r\n\r\n5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            // A bare LF ends no line of the chunk framing.
            {"chunk-size line ended by a bare LF",
             ok + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"last chunk ended by a bare LF",
             ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\n\r\n", 1,
             HTRESPONSE_READ_FAILED, "hello"},
            {"chunk data ended by a bare LF",
             ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED, "hello"},
            {"a bare LF before the first chunk-size line",
             ok + "Transfer-Encoding: chunked\r\n\r\n\n5\r\nhello\r\n0\r\n\r\n", 1,
             HTRESPONSE_READ_FAILED},
            {"switching protocols ends HTTP on the connection",
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 1, 0},
    };
}

// Runs each row whole and byte by byte, since a malformed input must not be judged differently
// because of where a read happened to end.
TEST(LibHtresponse, HostileResponsesAreReadByOneRuleOrRefused)
{
    for (const HostileRow &row : hostileRows()) {
        for (bool oneByte : {false, true}) {
            // The size limit spares the 409600-byte header a read per byte; the 9000-digit
            // chunk-size line stays below it and is fed both ways.
            if (oneByte && (row.input.size() > 20000 || !row.oneByteToo)) {
                continue;
            }
            SCOPED_TRACE(std::string(row.what) + (oneByte ? ", one byte per read" : ", whole"));
            auto pieces = oneByte ? oneBytePieces(row.input) : std::vector<std::string>{row.input};
            // The server closes after each input, so a row that is cut short ends in a read
            // failure instead of waiting for bytes that never come.
            Outcome o = readFed(pieces, /*closeAfter=*/true);
            EXPECT_EQ(o.read, row.read);
            // A refused response has no body to compare, so only the error and the closing mark
            // are checked.
            if (row.read == 0) {
                EXPECT_EQ(o.errorCode, row.errorCode);
                EXPECT_TRUE(o.closing);
                continue;
            }
            // Checked even where the body fails later. For the trailer cut by the close, "a" must
            // have been delivered before the error is reported.
            EXPECT_EQ(o.body, row.body);
            // A body failure has to show twice: in the error code and as -1 from the last body
            // call. Without the code, -1 alone also fits a body that runs to the close.
            if (row.errorCode != 0) {
                EXPECT_EQ(o.errorCode, row.errorCode);
                EXPECT_EQ(o.lastLength, -1);
            }
            if (row.closing) {
                EXPECT_TRUE(o.closing);
            } else {
                // A body that ends by its own framing reports 0 even though the server closes
                // afterwards; the close must not be taken for an error.
                EXPECT_EQ(o.errorCode, 0);
                EXPECT_EQ(o.lastLength, 0);
            }
        }
    }
}

// The value is 9000 characters, the length that the hostile table uses for a line longer than the
// buffer, so the line has to be put together from several fills.
TEST(LibHtresponse, ALongHeaderLineIsOneHeader)
{
    const std::string value(9000, 'v');
    for (bool oneByte : {false, true}) {
        SCOPED_TRACE(oneByte ? "one byte per read" : "whole");
        std::string input =
                "HTTP/1.1 200 OK\r\nX-Big: " + value + "\r\nX-Next: n\r\nContent-Length: 0\r\n\r\n";
        Outcome o = oneByte ? readFed(oneBytePieces(input), true) : readWhole(input, true);
        // An ASSERT, because comparing the headers of a refused response would only add noise to
        // the failure.
        ASSERT_EQ(o.read, 1);
        // X-Next and Content-Length stand after the long line to show that parsing resumes at the
        // right byte once that line has ended.
        Headers expected = {{"X-Big", value}, {"X-Next", "n"}, {"Content-Length", "0"}};
        EXPECT_EQ(o.headers, expected); // the tail never comes back as a header of its own
    }
}

// 512 * 1024 is 524288 bytes of value, well beyond the 409600 that the hostile table already
// expects to be refused. This test adds the check that the refusal is logged.
TEST(LibHtresponse, AHeadOverTheLimitIsRefusedWithAWarning)
{
    // Must be in place before the read, as the warning is written during it.
    LogCapture log(LOG_WARN);
    std::string input = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(512 * 1024, 'v') + "\r\n\r\n";
    Outcome o = readWhole(input, true);
    EXPECT_EQ(o.read, 0);
    EXPECT_EQ(o.errorCode, HTRESPONSE_INVALID_FORMAT);
    EXPECT_TRUE(log.contains("Response header exceeds"));
}

// Fields beyond the maximum used to be dropped without a word, a Content-Length among them.
TEST(LibHtresponse, MoreHeaderFieldsThanTheMaximumRefuseTheResponse)
{
    // Each case is read with a maximum of 3. The folded field takes two lines but one place, so it
    // fits; the Connection case has four fields and is refused although only three of them would
    // be relayed.
    struct Case {
        const char *what;
        std::string fields;
        int read;
    } cases[] = {
            {"at the maximum", "A: 1\r\nB: 2\r\nContent-Length: 4\r\n", 1},
            {"a folded field counts once", "A: 1\r\n  more\r\nB: 2\r\nContent-Length: 4\r\n", 1},
            {"one more, the length last", "A: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 4\r\n", 0},
            {"Connection counts, although it is not relayed",
             "Connection: keep-alive\r\nA: 1\r\nB: 2\r\nContent-Length: 4\r\n", 0},
    };
    for (const Case &c : cases) {
        for (bool oneByte : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (oneByte ? ", one byte per read" : ", whole"));
            LogCapture log(LOG_ERROR);
            // The fields already end in a line end, so the "\r\n" here is the empty line that
            // closes the head. "body" has the 4 bytes that the Content-Length of each case
            // declares.
            std::string input = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\nbody" + nextResponse;
            ReadOptions options;
            options.maxHeaders = 3;
            // The server does not close here, so an accepted response must end by its
            // Content-Length and not by the end of the input.
            Outcome o = oneByte ? readFed(oneBytePieces(input), false, options)
                                : readWhole(input, false, options);
            EXPECT_EQ(o.read, c.read);
            if (c.read == 1) {
                EXPECT_EQ(o.body, "body");
                EXPECT_EQ(o.headers.size(), 3u);
                // Exactly at the limit nothing may be logged; the limit is inclusive.
                EXPECT_TRUE(log.lines().empty());
                continue;
            }
            EXPECT_EQ(o.errorCode, HTRESPONSE_INVALID_FORMAT);
            EXPECT_TRUE(o.closing);
            // The 3 in the message is the maximum handed to htresponseCreate through the options,
            // so changing maxHeaders above changes this text too.
            EXPECT_TRUE(log.contains("lib_htresponse: htresponseRead: The response has more "
                                     "header fields than HTTPMaxHeaders (3); it is refused"));
        }
    }
}

// A 503 is the one status here that makes a well-formed response fail. The return value is 0 but
// the error code stays 0, so a caller can tell a busy server from a broken response, and the
// status can still be read.
TEST(LibHtresponse, ServerBusyIsAFailureWithoutAnError)
{
    LogCapture log(LOG_ERROR);
    Outcome o = readWhole("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", false,
                          {.readBody = false});
    EXPECT_EQ(o.read, 0);
    EXPECT_EQ(o.errorCode, 0);
    EXPECT_EQ(o.status, 503);
    EXPECT_TRUE(log.contains("lib_htresponse: htresponseRead: Response code 503 received; "
                             "retrying"));
}

// Checks the sizes in which a body is handed over, not just its content. By default 150000 bytes
// come as 65536 + 65536 + 18928; with a block of 50000 they come as three equal pieces.
TEST(LibHtresponse, BodyPiecesFollowTheBlockSize)
{
    const std::string body = vxTestPattern(150000);
    struct Case {
        const char *what;
        std::string head;
        std::string wire;
        int blockSize;
        std::vector<int> pieces;
        // 0 where a length or the last chunk ends the body, -1 where only the server's close does.
        int last;
    } cases[] = {
            {"counted, default block",
             "Content-Length: 150000\r\n",
             body,
             0,
             {65536, 65536, 18928},
             0},
            {"counted, block of 50000",
             "Content-Length: 150000\r\n",
             body,
             50000,
             {50000, 50000, 50000},
             0},
            // one chunk larger than the buffer is handed on in buffer-sized pieces
            {"one large chunk",
             "Transfer-Encoding: chunked\r\n",
             "249F0\r\n" + body + "\r\n0\r\n\r\n",
             0,
             {65536, 65536, 18928},
             0},
            {"delimited by the close", "", body, 0, {65536, 65536, 18928}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string input = "HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.wire;
        ReadOptions options;
        options.blockSize = c.blockSize;
        std::vector<std::string> pieces;
        // 7000 divides neither 65536 nor 50000, so the expected pieces can only come out if the
        // reader fills a block over several reads instead of passing on what each one brings. The
        // final substr is simply shorter.
        for (size_t at = 0; at < input.size(); at += 7000) {
            pieces.push_back(input.substr(at, 7000));
        }
        // The close is needed by the case without framing headers, whose body has no other end;
        // the others must finish before they reach it.
        Outcome o = readFed(pieces, /*closeAfter=*/true, options);
        ASSERT_EQ(o.read, 1);
        EXPECT_EQ(o.pieces, c.pieces);
        EXPECT_EQ(o.lastLength, c.last);
        // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 150000 bytes.
        EXPECT_TRUE(o.body == body);
    }
}

// Both chunks arrive in one feed, yet they must come out as pieces of 5 and 3, not merged into one
// of 8.
TEST(LibHtresponse, ChunksComeAsTheirPiecesThenTheEnd)
{
    // The two lines looked for below need the debug level; the capture has to start before the
    // read that writes them.
    LogCapture log(LOG_DEBUG);
    std::string input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
    // The connection stays open after the input, so the 0 that ends the body can only come from
    // the last chunk.
    Outcome o = readWhole(input, false);
    ASSERT_EQ(o.read, 1);
    EXPECT_EQ(o.pieces, (std::vector<int>{5, 3}));
    EXPECT_EQ(o.lastLength, 0);
    EXPECT_TRUE(log.contains("lib_htresponse: htresponseGetChunk: Read 0 chunk length so we are "
                             "done"));
    EXPECT_TRUE(log.contains("lib_htresponse: htresponseDestroyChunkedFooters: Destroying the "
                             "chunked footers"));
}

// Uses one response object for two reads on the same stream. The second must leave nothing of the
// first behind, and the status function must be called during both.
TEST(LibHtresponse, ASecondReadReplacesTheFirstAndReportsProgress)
{
    struct Reports {
        std::vector<int> states;
        // Static, so it can be passed as a plain function pointer; the object to write to comes
        // back through the context pointer given to htresponseSetStatusFunc.
        static int record(void *context, int state)
        {
            static_cast<Reports *>(context)->states.push_back(state);
            return 0;
        }
    } reports;
    SocketPair pair;
    int code = -1;
    Stream *stream = openStream(pair.releaseNear(), 0, 5, nullptr, &code);
    ASSERT_NE(stream, nullptr);
    Pool pool(mpoolCreate());
    HtResponse *response = htresponseCreate(pool.get(), 10);
    htresponseSetStatusFunc(response, Reports::record, &reports);
    // Sent from this thread without a feeder: the few bytes fit into the socket's buffer, so the
    // send can finish before anything is read.
    ASSERT_TRUE(pair.send("HTTP/1.1 404 Gone\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_EQ(htresponseRead(response, stream), 1);
    int length = -9;
    // Even an empty body is read to its end before the next response: the result is null with a
    // length of 0, which is an end and not a failure.
    EXPECT_EQ(htresponseReadBody(response, stream, 0, &length), nullptr);
    EXPECT_EQ(length, 0);
    // Sent only now, after the first response was used up. Had both been sent at once, the second
    // could have been buffered with the first and marked the stream closing.
    ASSERT_TRUE(pair.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_EQ(htresponseRead(response, stream), 1);
    EXPECT_EQ(htresponseGetReadCount(response), 2);
    EXPECT_EQ(htresponseGetReturnCode(response), 200);
    // X-A came with the first response only, so null here shows that the old header list was
    // replaced and not added to.
    EXPECT_EQ(htresponseGetHeader(response, "x-a"), nullptr);
    // Each read reports 5 and then 6, so two reads give the pair twice, in order.
    EXPECT_EQ(reports.states, (std::vector<int>{5, 6, 5, 6}));
    destroyStream(stream);
}

// The reader reaches the web server only through its status function: the callback table
// is never asked, whatever the request information says.
TEST(LibHtresponse, WithoutAStatusFunctionTheCallbackTableIsNotAsked)
{
    struct Seen {
        static int setStatus(RequestInfo *info, int) noexcept
        {
            // The port serves as a call counter: info starts zeroed, so any call would leave it
            // above 0.
            ++info->port;
            return 0;
        }
    };
    VxCallbacks table{};
    table.setStatus = Seen::setStatus;
    // vxCallbacks is global and the table is local to this test, so the old pointer is kept and
    // put back at the end; otherwise later tests would follow a pointer to a dead object.
    VxCallbacks *previous = vxCallbacks;
    vxCallbacks = &table;
    RequestInfo info{};
    SocketPair pair;
    int code = -1;
    Stream *stream = openStream(pair.releaseNear(), 0, 5, nullptr, &code);
    Pool pool(mpoolCreate());
    HtResponse *response = htresponseCreate(pool.get(), 10);
    // With the request information set, the reader has all it would need to call setStatus, which
    // makes the unchanged port below meaningful.
    htresponseSetRequestInfo(response, &info);
    ASSERT_TRUE(pair.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(htresponseRead(response, stream), 1);
    EXPECT_EQ(info.port, 0);
    EXPECT_EQ(htresponseGetRequestInfo(response), &info);
    vxCallbacks = previous;
    destroyStream(stream);
}

// Works on the header list without any stream. The list is created with room for 3 entries, and
// the checks build on each other, so their order matters.
TEST(LibHtresponse, HeaderList)
{
    Pool pool(mpoolCreate());
    HtResponse *response = htresponseCreate(pool.get(), 3);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(htresponseSetHeader(response, "A", "1"), 1);
    EXPECT_EQ(htresponseSetHeader(response, "B", "2"), 1);
    // A second "a" is added beside "A" rather than replacing it, which fills the third and last
    // place.
    EXPECT_EQ(htresponseSetHeader(response, "a", "3"), 1);
    EXPECT_EQ(htresponseSetHeader(response, "C", "4"), 0); // full
    // A null value removes instead of adding and returns the number removed. Names match without
    // regard to case, so both "A" and "a" go.
    EXPECT_EQ(htresponseSetHeader(response, "A", nullptr), 2);
    EXPECT_EQ(htresponseGetNumHeaders(response), 1);
    // B was at index 1 and is now at 0: removal closes the gaps, so indexes taken earlier are no
    // longer valid.
    EXPECT_STREQ(htheaderGetName(htresponseGetHeaderAtIndex(response, 0)), "B");
    // Three ways of being out of range: just past the one header left, negative, and equal to the
    // capacity. Each gives null, which is what ends the loop in readFrom.
    EXPECT_EQ(htresponseGetHeaderAtIndex(response, 1), nullptr);
    EXPECT_EQ(htresponseGetHeaderAtIndex(response, -1), nullptr);
    EXPECT_EQ(htresponseGetHeaderAtIndex(response, 3), nullptr);
    // Two places are free at this point, so the 0 comes from the line break in the value and not
    // from a full list. Written out, such a value would start a header of its own.
    EXPECT_EQ(htresponseSetHeader(response, "X", "a\r\nSet-Cookie: x"), 0);
    // The reason phrase follows the same rule, as a line break in it would end the status line
    // early. The same text without the break is accepted next.
    EXPECT_EQ(htresponseSetMessage(response, "Fine\r\nX: y"), 0);
    EXPECT_EQ(htresponseSetMessage(response, "Fine"), 1);
    EXPECT_STREQ(htresponseGetMessage(response), "Fine");
    // the defaults before any read
    HtResponse *fresh = htresponseCreate(pool.get(), 3);
    // A response that was never read already answers as "HTTP/1.0 200 OK" with an unknown length,
    // so a return code of 200 alone does not prove that anything was received.
    EXPECT_STREQ(htresponseGetProtocol(fresh), "HTTP/1.0");
    EXPECT_EQ(htresponseGetReturnCode(fresh), 200);
    EXPECT_STREQ(htresponseGetMessage(fresh), "OK");
    EXPECT_EQ(htresponseGetContentLength(fresh), -1);
}

} // namespace
