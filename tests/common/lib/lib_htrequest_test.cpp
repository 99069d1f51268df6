/*
 * Drives the HTTP request builder and writer against a fake application server and checks the
 * bytes, return codes and state that result. A typical test fills a request allocated from a
 * memory pool, gives it a scripted body reader, writes it to a stream on one end of a socket pair,
 * and then drains the other end. Most tests run in one thread, so what the server is to say must
 * be in the socket before the write begins, or be sent from a hook in the body reader. Answers
 * that the writer leaves unread are then read by the response reader from the same stream. The
 * last test repeats the exchange over a real TCP connection.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_http_test_util.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_request_info.h"
#include "vx_test_backend.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Copies the header slots into strings so that a whole table can be compared at once, order
// included.
Headers headersOf(const HtRequest *request)
{
    Headers out;
    HtHeader **slots = htrequestGetHeaders(request);
    // The slots end at the first null or at the table's capacity. The index is tested first
    // because a full table has no null slot to stop at: with 4 slots and 4 headers, slots[4] must
    // not be read.
    for (int i = 0; i < htrequestGetMaxHeaders(request) && slots[i] != nullptr; ++i) {
        out.emplace_back(htheaderGetName(slots[i]), htheaderGetValue(slots[i]));
    }
    return out;
}

// Collects the values found for one cookie name, in the order the library returns them. An empty
// list simply gives an empty vector.
std::vector<std::string> cookieValues(const HtRequest *request, const char *name)
{
    std::vector<std::string> out;
    List *list = htrequestGetCookieValue(request, name);
    ListElement *cursor = nullptr;
    for (void *p = listGetHead(list, &cursor); p != nullptr; p = listGetNext(list, &cursor)) {
        out.emplace_back(static_cast<const char *>(p));
    }
    // The list is the caller's to destroy. Its values were copied into strings above, so the
    // result does not depend on it.
    listDestroy(list);
    return out;
}

// A stream over the near end of a socket pair; the test plays the application server.
struct Wire {
    SocketPair pair;
    Stream *stream = nullptr;
    // Both time-outs are in seconds. The short one matters just for tests that ask for a shortened
    // handshake.
    explicit Wire(int64_t ioTimeout = 5, int64_t shortTimeout = 0)
    {
        int code = -1;
        stream = openStream(pair.near, shortTimeout, ioTimeout, nullptr, &code);
        if (stream != nullptr) {
            // From here the stream owns the near descriptor, so the pair must let go of it or it
            // would be closed twice. If the stream could not be opened, the pair keeps it.
            pair.releaseNear();
        }
    }
    // The destructor body runs before the members are destroyed, so the stream is torn down while
    // the pair still holds the far end.
    ~Wire()
    {
        destroyStream(stream);
    }
    // A copy would hold the same stream pointer and destroy it a second time.
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
};

// A request together with the pool it lives in and the body it reads. The member order matters:
// the request's initializer uses the pool, so the pool must be declared first. The request is not
// destroyed on its own; it goes with the pool.
struct Fixture {
    Pool pool{mpoolCreate()};
    HtRequest *request = htrequestCreate(pool.get(), 100);
    FakeBody body;

    // A POST of the given length whose body comes from `pieces`.
    void post(const char *url, int64_t length, std::vector<std::string> pieces)
    {
        htrequestSetMethod(request, "POST");
        htrequestSetURL(request, url);
        // A negative length stands for a body of unknown size, sent chunked. The tables in the
        // tests below use -1 for it.
        if (length >= 0) {
            htrequestSetContentLength(request, length);
            htrequestSetHeader(request, "Content-Length", std::to_string(length).c_str());
        } else {
            htrequestSetHeader(request, "Transfer-Encoding", "chunked");
            // The header merely announces the coding; this flag is what makes the writer frame the
            // data. Setting one without the other would give a head that contradicts its body.
            htrequestSetChunkedBody(request, 1);
        }
        htrequestSetExpectContent(request, 1);
        // As for a server with WaitForContinue: the body waits for the interim answer.
        htrequestSetWaitForContinue(request, 1);
        body.pieces = std::move(pieces);
        // The request keeps a pointer to this object's body, so the fixture has to stay where it
        // is until the last write is done.
        htrequestSetBodyReader(request, FakeBody::read, &body);
    }
};

// The blank line is part of the answer: the writer reads an interim head up to it, and without it
// would still be waiting for more headers.
const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A new request is a retriable HTTP/1.1 GET with no URL, query, headers or body. The header
// capacity asked for is kept when it is small enough and otherwise cut to the library's maximum.
TEST(LibHtrequest, Defaults)
{
    // The capture has to start before the fixture, because creating the request is what logs the
    // expected message.
    LogCapture log(LOG_TRACE);
    Fixture f;
    ASSERT_NE(f.request, nullptr);
    EXPECT_TRUE(log.contains("lib_htrequest: htrequestCreate: Creating the request object"));
    EXPECT_STREQ(htrequestGetProtocol(f.request), "HTTP/1.1");
    EXPECT_STREQ(htrequestGetMethod(f.request), "GET");
    EXPECT_EQ(htrequestGetURL(f.request), nullptr);
    EXPECT_EQ(htrequestGetQueryString(f.request), nullptr);
    EXPECT_EQ(htrequestGetContentLength(f.request), 0);
    EXPECT_EQ(htrequestGetRetriable(f.request), 1);
    EXPECT_EQ(htrequestGetNumHeaders(f.request), 0);
    EXPECT_EQ(htrequestGetMaxHeaders(f.request), 100);
    Pool pool(mpoolCreate());
    EXPECT_EQ(htrequestGetMaxHeaders(htrequestCreate(pool.get(), 5000)), HTREQUEST_MAX_HEADERS);
}

// The library's one hop-by-hop list: never forwarded. The framing headers are the core's to
// set, so they are taken.
TEST(LibHtrequest, HopByHopNamesAreNeverForwarded)
{
    Pool pool(mpoolCreate());
    HtRequest *r = htrequestCreate(pool.get(), 100);
    for (const char *name : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                             "Upgrade", "Proxy-Authorization", "proxy-authenticate"}) {
        // Dropping a header is reported as success (1), so a caller that copies the browser's
        // headers goes on without treating it as an error. The last two names differ in letter
        // case to show that the match ignores it.
        EXPECT_EQ(htrequestSetHeader(r, name, "x"), 1) << name;
    }
    EXPECT_EQ(htrequestGetNumHeaders(r), 0);
    EXPECT_EQ(htrequestSetHeader(r, "Transfer-Encoding", "chunked"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "Content-Length", "3"), 1);
    EXPECT_EQ(headersOf(r), (Headers{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}));
}

// Walks one table of four slots through adding, removing, refusing and filling up. The steps
// depend on each other: every count below follows from what the earlier lines left in the table.
TEST(LibHtrequest, HeaderList)
{
    Pool pool(mpoolCreate());
    // A small capacity, so that the limit can be reached with a handful of headers.
    HtRequest *r = htrequestCreate(pool.get(), 4);
    EXPECT_EQ(htrequestSetHeader(r, "Connection", "close"), 1); // hop-by-hop: dropped
    EXPECT_EQ(htrequestSetHeader(r, "Keep-Alive", "300"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "Upgrade", "websocket"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "Proxy-Authorization", "Basic eA=="), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 0);
    EXPECT_EQ(htrequestSetHeader(r, "Accept", "a"), 1);
    // Success again, but no slot is used. A different value under the same name does take its own
    // slot, as the next line shows.
    EXPECT_EQ(htrequestSetHeader(r, "Accept", "a"), 1); // the same pair is kept once
    EXPECT_EQ(htrequestSetHeader(r, "Accept", "b"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "Host", "h"), 1);
    EXPECT_EQ(htrequestHostHeaderIsSet(r), 1);
    EXPECT_EQ(headersOf(r), (Headers{{"Accept", "a"}, {"Accept", "b"}, {"Host", "h"}}));
    // A null value means removal. The name is matched without regard to case and the result is the
    // number of entries removed, here the two Accept lines.
    EXPECT_EQ(htrequestSetHeader(r, "accept", nullptr), 2); // removes both, closes the gap
    EXPECT_EQ(headersOf(r), (Headers{{"Host", "h"}}));
    EXPECT_EQ(htrequestGetNumHeaders(r), 1);
    // Matches after others: the ones before stay in place.
    EXPECT_EQ(htrequestSetHeader(r, "X-A", "1"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "X-B", "2"), 1);
    // The table is now full with Host, X-A, X-B, X-A. Removing X-A must therefore take out slots 1
    // and 3 and move X-B down from slot 2 to slot 1.
    EXPECT_EQ(htrequestSetHeader(r, "X-A", "3"), 1);
    // Removing a name that is not there returns 0, which in this use is a count and not an error.
    EXPECT_EQ(htrequestSetHeader(r, "X-C", nullptr), 0);
    EXPECT_EQ(htrequestSetHeader(r, "x-a", nullptr), 2);
    EXPECT_EQ(headersOf(r), (Headers{{"Host", "h"}, {"X-B", "2"}}));
    EXPECT_EQ(htrequestSetHeader(r, "X-B", nullptr), 1);
    EXPECT_EQ(htrequestGetNumHeaders(r), 1);
    EXPECT_EQ(htrequestSetHeader(r, nullptr, "x"), 0);
    // Nothing that could split the request gets in.
    EXPECT_EQ(htrequestSetHeader(r, "X-A", "a\r\nX-Injected: 1"), 0);
    EXPECT_EQ(htrequestSetHeader(r, "X-A", "a\nb"), 0);
    EXPECT_EQ(htrequestSetHeader(r, "X-A\r\nX-B", "1"), 0);
    EXPECT_EQ(htrequestSetHeader(r, "X A", "1"), 0);
    EXPECT_EQ(htrequestSetHeader(r, "", "1"), 0);
    // The refused headers left no trace: Host is still alone in the table, so exactly three more
    // fit.
    EXPECT_EQ(headersOf(r), (Headers{{"Host", "h"}}));
    EXPECT_EQ(htrequestSetHeader(r, "B", "2"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "C", "3"), 1);
    EXPECT_EQ(htrequestSetHeader(r, "D", "4"), 1);
    LogCapture log(LOG_DEBUG);
    // Host, B, C and D fill the four slots. The fifth header is refused with 0 and a log message,
    // and a lookup of it finds nothing.
    EXPECT_EQ(htrequestSetHeader(r, "E", "5"), 0);
    EXPECT_TRUE(log.contains("maximum number of request headers allowed has been reached."));
    EXPECT_STREQ(htrequestGetHeader(r, "c"), "3");
    EXPECT_EQ(htrequestGetHeader(r, "E"), nullptr);
}

// Setting a cookie edits the matching name=value pair inside an existing Cookie header and leaves
// its neighbours and their order alone. If no pair has that exact name, a further Cookie header is
// added. Text without an equals sign, or with a line break, is refused and changes nothing.
TEST(LibHtrequest, SetCookieReplacesOnlyItsPair)
{
    struct Case {
        Headers before;
        const char *cookie;
        int result;
        Headers after;
    } cases[] = {
            {{{"Cookie", "a=1; JSESSIONID=old; b=2"}},
             "JSESSIONID=new",
             1,
             {{"Cookie", "a=1; JSESSIONID=new; b=2"}}},
            {{{"Cookie", "JSESSIONIDX=1"}}, // a longer name is another cookie
             "JSESSIONID=new",
             1,
             {{"Cookie", "JSESSIONIDX=1"}, {"Cookie", "JSESSIONID=new"}}},
            {{{"X", "y"}}, "a=b", 1, {{"X", "y"}, {"Cookie", "a=b"}}},
            {{{"Cookie", "a=1"}}, "noequals", 0, {{"Cookie", "a=1"}}},
            {{{"Cookie", "a=1"}}, "a=1\r\nX: y", 0, {{"Cookie", "a=1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cookie);
        Pool pool(mpoolCreate());
        HtRequest *r = htrequestCreate(pool.get(), 10);
        for (const auto &[n, v] : c.before) {
            ASSERT_EQ(htrequestSetHeader(r, n.c_str(), v.c_str()), 1);
        }
        // The result alone does not tell a replacement from an added header, since both give 1;
        // the comparison of the whole table does.
        EXPECT_EQ(htrequestSetCookie(r, c.cookie), c.result);
        EXPECT_EQ(headersOf(r), c.after);
    }
    Pool pool(mpoolCreate());
    // The single slot is taken by X, and there is no Cookie header to edit, so the new cookie
    // would need a slot that does not exist.
    HtRequest *full = htrequestCreate(pool.get(), 1);
    ASSERT_EQ(htrequestSetHeader(full, "X", "1"), 1);
    EXPECT_EQ(htrequestSetCookie(full, "a=b"), 0); // no slot
}

// Pairs are split at semicolons and commas, and values are gathered across several Cookie headers
// in order. Values come back untouched, with leading blanks and quotes kept. A token without an
// equals sign is not a cookie, while "x=" is one with an empty value.
TEST(LibHtrequest, CookieValues)
{
    struct Case {
        std::vector<const char *> headers;
        const char *name;
        std::vector<std::string> values;
    } cases[] = {
            {{"a=1; JSESSIONID=x, JSESSIONID=y"}, "JSESSIONID", {"x", "y"}},
            {{"JSESSIONID=1", "other=2; JSESSIONID=2"}, "JSESSIONID", {"1", "2"}},
            {{"x =1"}, "x", {}}, // the parsed name is "x "
            {{"x= 1"}, "x", {" 1"}},
            {{"x=\"q\""}, "x", {"\"q\""}},
            {{"jsessionid=1"}, "JSESSIONID", {}}, // names are case-sensitive
            {{"flag; x=2"}, "x", {"2"}},
            {{"x=1; trailing"}, "trailing", {}},
            {{"x="}, "x", {""}},
            {{""}, "x", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers.front());
        Pool pool(mpoolCreate());
        HtRequest *r = htrequestCreate(pool.get(), 10);
        for (const char *h : c.headers) {
            ASSERT_EQ(htrequestSetHeader(r, "Cookie", h), 1);
        }
        // Holds text that would match the name x if headers other than Cookie were searched too.
        ASSERT_EQ(htrequestSetHeader(r, "X-Other", "x=9"), 1); // not a Cookie header
        EXPECT_EQ(cookieValues(r, c.name), c.values);
    }
}

// Headers go out in the order they were set, with their spelling kept and an empty value written
// as a name, colon and space. The replaced cookie stays at its place within the line.
TEST(LibHtrequest, RequestLineAndHeadersOnTheWire)
{
    Wire w;
    Fixture f;
    htrequestSetURL(f.request, "/app/x");
    htrequestSetQueryString(f.request, "a=1&b=%20");
    htrequestSetHeader(f.request, "Host", "h:80");
    htrequestSetHeader(f.request, "Accept", "*/*");
    htrequestSetHeader(f.request, "Cookie", "a=1; JSESSIONID=old; b=2");
    htrequestSetCookie(f.request, "JSESSIONID=new");
    htrequestSetHeader(f.request, "X-Empty", "");
    htrequestSetHeader(f.request, "x-lower", "Case Kept");
    // The arguments after the stream are the post size limit, where -1 sets none, and the post
    // buffer size in bytes.
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    EXPECT_EQ(w.pair.drain(), "GET /app/x?a=1&b=%20 HTTP/1.1\r\n"
                              "Host: h:80\r\n"
                              "Accept: */*\r\n"
                              "Cookie: a=1; JSESSIONID=new; b=2\r\n"
                              "X-Empty: \r\n"
                              "x-lower: Case Kept\r\n"
                              "\r\n");
    EXPECT_TRUE(f.body.asked.empty());
}

// A blank or line break in the method, URL or query would change how the server splits the request
// line, so such a request is refused before output. A null query leaves out the question mark,
// while an empty one keeps it.
TEST(LibHtrequest, RequestLineForms)
{
    struct Case {
        const char *method;
        const char *url;
        const char *query; // none: not set
        int result;
        std::string bytes;
    } cases[] = {
            {"GET", "/a", nullptr, 1, "GET /a HTTP/1.1\r\n"},
            {"GET", "/a", "", 1, "GET /a? HTTP/1.1\r\n"}, // an empty query keeps its "?"
            {"HEAD", "/a", "x=1", 1, "HEAD /a?x=1 HTTP/1.1\r\n"},
            {"GET", "/a b", nullptr, 0, ""},
            {"GET", "/a\r\nX-Injected: 1", nullptr, 0, ""},
            {"GET", "/a", "x=1 HTTP/1.0\r\n", 0, ""},
            {"GE T", "/a", nullptr, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Wire w;
        Fixture f;
        htrequestSetMethod(f.request, c.method);
        htrequestSetURL(f.request, c.url);
        htrequestSetQueryString(f.request, c.query);
        EXPECT_EQ(htrequestWriteRequestLine(f.request, w.stream), c.result);
        // Writing the request line alone may leave it in the stream's buffer, so it is flushed
        // before the far end is read.
        flushStream(w.stream);
        EXPECT_EQ(w.pair.drain(), c.bytes);
        // The same request through the full write, on a fresh connection: the refusal must come
        // before the first byte and be told apart from a connection failure, which another server
        // might cure.
        if (c.result == 0) {
            Wire again;
            EXPECT_EQ(htrequestWrite(f.request, again.stream, -1, 65536), HTREQUEST_NOT_ACCEPTABLE);
            EXPECT_EQ(again.pair.drain(), ""); // not a byte of it goes out
        }
    }
    Fixture f;
    Wire w;
    // A new request has no URL, and without one there is no request line to write.
    EXPECT_EQ(htrequestWriteRequestLine(f.request, w.stream), 0); // no URL
}

TEST(LibHtrequest, CountedBodyAfterTheContinueExchange)
{
    Wire w;
    Fixture f;
    f.post("/app/form", 5, {"hel", "lo"});
    // The answer is put into the socket ahead of time. With one thread nobody could send it once
    // the write is waiting for it.
    ASSERT_TRUE(w.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    EXPECT_EQ(w.pair.drain(), "POST /app/form HTTP/1.1\r\n"
                              "Content-Length: 5\r\n"
                              "Expect: 100-Continue\r\n"
                              "\r\n"
                              "hello");
    // The reader is asked for what is still missing: 5 bytes at first, and after "hel" delivered 3
    // of them, 2. It is not asked again once the length is reached.
    EXPECT_EQ(f.body.asked, (std::vector<int>{5, 2}));
    // The request counts as sent and so is no longer freely retriable, although the whole body is
    // held in the post buffer and could be written again.
    EXPECT_EQ(htrequestGetRetriable(f.request), 0);
    EXPECT_EQ(htrequestGetContentBuffered(f.request), 1);
    EXPECT_EQ(std::string(htrequestGetPostBuffer(f.request),
                          static_cast<size_t>(htrequestGetPostBufferLength(f.request))),
              "hello");
}

// Pieces from the reader become chunks of their own, with the size in upper-case hexadecimal: the
// 26 bytes of z give 1A. The end of the body adds the zero-length chunk.
TEST(LibHtrequest, ChunkedBodyIsReframed)
{
    Wire w;
    Fixture f;
    f.post("/up", -1, {"hello", "abc", std::string(26, 'z')});
    ASSERT_TRUE(w.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    EXPECT_EQ(w.pair.drain(), "POST /up HTTP/1.1\r\n"
                              "Transfer-Encoding: chunked\r\n"
                              "Expect: 100-Continue\r\n"
                              "\r\n"
                              "5\r\nhello\r\n"
                              "3\r\nabc\r\n"
                              "1A\r\n" +
                                      std::string(26, 'z') +
                                      "\r\n"
                                      "0\r\n\r\n");
    // With no length to go by, the first call offers room for 65535 bytes instead of a remaining
    // count.
    EXPECT_EQ(f.body.asked.front(), 65535);
}

// The fixture turns the wait on and the header is present as well. A single Expect line goes out,
// in the lower-case spelling that was given and not in the writer's own "100-Continue".
TEST(LibHtrequest, AnExpectHeaderGivenIsNotRepeated)
{
    Wire w;
    Fixture f;
    f.post("/p", 2, {"ok"});
    htrequestSetHeader(f.request, "Expect", "100-continue");
    ASSERT_TRUE(w.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    EXPECT_EQ(w.pair.drain(), "POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
                              "\r\nok");
}

// Nothing but the server's WaitForContinue or the browser's own Expect asks for the interim
// answer: a server may hold that back until the body comes.
TEST(LibHtrequest, ExpectGoesOutOnlyWhenAskedFor)
{
    const struct {
        const char *what;
        bool waitForContinue;
        const char *browserExpect; // none: the browser sent none
        std::string head;
    } cases[] = {
            {"neither", false, nullptr, "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\n"},
            {"WaitForContinue", true, nullptr,
             "POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-Continue\r\n\r\n"},
            {"the browser's", false, "100-continue",
             "POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        Fixture f;
        f.post("/p", 2, {"ok"});
        // Overrides the setting made by post(), which turns the wait on.
        htrequestSetWaitForContinue(f.request, c.waitForContinue ? 1 : 0);
        if (c.browserExpect != nullptr) {
            htrequestSetHeader(f.request, "Expect", c.browserExpect);
        }
        const bool waits = c.waitForContinue || c.browserExpect != nullptr;
        if (waits) {
            // The interim answer is supplied just for the cases that wait. In the "neither" case
            // the write has to finish with the server silent, which shows that it did not wait.
            ASSERT_TRUE(w.pair.send(continueLine));
        }
        EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
        EXPECT_EQ(w.pair.drain(), c.head + "ok");
        // An Expect header from the browser turns the flag on during the write, so it reads 1
        // afterwards even though it was set to 0 above.
        EXPECT_EQ(htrequestGetWaitForContinue(f.request), waits ? 1 : 0);
    }
}

// Between body pieces the writer looks, without waiting, whether the server spoke: an interim
// answer it did not ask for is read past; a final answer, or the close, stops the body, and
// the answer is left for the response reader on a connection that is not used again.
TEST(LibHtrequest, AnAnswerBeforeTheBodyEndsStopsTheBody)
{
    // The piece counts follow from when the answer is sent. With sentAfterPieces 1 it goes out
    // during the second reader call, which still delivers its piece; the writer then notices the
    // answer and makes no third call, so piecesTaken is 2.
    const struct {
        const char *what;
        std::string answer;
        size_t sentAfterPieces; // the server answers once this many pieces were taken
        bool close;             // then closes its side
        int result;
        size_t piecesTaken;
        int relayed; // status the response reader reads, 0: the read fails
    } cases[] = {
            {"413 before the body", "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n", 0, false,
             HTREQUEST_ANSWERED, 0, 413},
            {"401 within the body", "HTTP/1.1 401 No\r\nContent-Length: 2\r\n\r\nno", 1, false,
             HTREQUEST_ANSWERED, 2, 401},
            {"the close within the body", "", 1, true, HTREQUEST_ANSWERED, 2, 0},
            {"an unasked 100 and a 103", continueLine + "HTTP/1.1 103 Hints\r\n\r\n", 1, false,
             HTREQUEST_WRITE_OK, 3, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        Fixture f;
        f.post("/p", 9, {"abc", "def", "ghi"});
        htrequestSetWaitForContinue(f.request, 0);
        auto answer = [&] {
            // A failed assertion here leaves just the lambda, not the test; the checks after the
            // write still run.
            ASSERT_TRUE(w.pair.send(c.answer));
            if (c.close) {
                // Closes one direction. The writer sees the end of the server's data, while the
                // far end can still be drained below.
                shutdown(w.pair.far, SHUT_WR);
            }
        };
        if (c.sentAfterPieces == 0) {
            answer();
        } else {
            // The hook runs before a reader call delivers and gets the number of calls already
            // made, so call 1 means that one piece was taken.
            f.body.before = [&](size_t call) {
                if (call == c.sentAfterPieces) {
                    answer();
                }
            };
        }
        // A post buffer of 0 keeps the body from being read ahead, so the pieces are fetched one
        // by one with a look at the server in between.
        EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, /*postBufferSize=*/0), c.result);
        EXPECT_EQ(f.body.asked.size(), c.piecesTaken);
        const std::string sent = w.pair.drain();
        EXPECT_EQ(sent.ends_with("\r\n\r\nabcdefghi"), c.result == HTREQUEST_WRITE_OK) << sent;
        // The server may have been promised 9 bytes and got fewer, so after a stopped body this
        // connection cannot carry another request and is marked for closing.
        EXPECT_EQ(streamIsClosing(w.stream), c.result == HTREQUEST_ANSWERED ? 1 : 0);
        if (c.relayed >= 0) {
            HtResponse *response = htresponseCreate(f.pool.get(), 50);
            // The answer must still be unread in the stream. The writer may look at it to decide,
            // but may not consume it. In the case of a bare close there is nothing to read and
            // this fails.
            EXPECT_EQ(htresponseRead(response, w.stream), c.relayed != 0 ? 1 : 0);
            if (c.relayed != 0) {
                EXPECT_EQ(htresponseGetReturnCode(response), c.relayed);
            }
        }
    }
}

// A body that fits the post buffer is read before any server is chosen; larger ones, and every
// body with a post buffer size of 0 or less, stream when the request is written.
TEST(LibHtrequest, ABodyThatFitsThePostBufferIsReadAhead)
{
    // In the chunked case that fits, a third call is needed to learn that the body ended, and the
    // two pieces go out merged as one chunk of 4. In the larger one, two pieces fill the 10 bytes
    // and reading stops; the write sends them as chunk A, then fetches xyz and the end, which
    // makes 4 calls.
    const struct {
        const char *what;
        int64_t length; // -1: chunked
        std::vector<std::string> pieces;
        int postBufferSize;
        size_t askedAhead; // reader calls before the write
        int buffered;      // bytes held then
        std::string wire;  // the body on the wire
        size_t askedInAll;
    } cases[] = {
            {"counted, fits", 5, {"hel", "lo"}, 16, 2, 5, "hello", 2},
            {"counted, larger", 11, {"hello", " world"}, 10, 0, 0, "hello world", 2},
            {"counted, no buffering", 5, {"hello"}, 0, 0, 0, "hello", 1},
            {"counted, negative size", 5, {"hello"}, -1, 0, 0, "hello", 1},
            {"chunked, fits", -1, {"ab", "cd"}, 10, 3, 4, "4\r\nabcd\r\n0\r\n\r\n", 3},
            {"chunked, larger",
             -1,
             {"12345", "67890", "xyz"},
             10,
             2,
             10,
             "A\r\n1234567890\r\n3\r\nxyz\r\n0\r\n\r\n",
             4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.post("/p", c.length, c.pieces);
        htrequestSetWaitForContinue(f.request, 0);
        // Takes no stream: the body is read into the request before a connection exists.
        EXPECT_EQ(htrequestBufferBody(f.request, -1, c.postBufferSize), HTREQUEST_WRITE_OK);
        EXPECT_EQ(f.body.asked.size(), c.askedAhead);
        EXPECT_EQ(htrequestGetPostBufferLength(f.request), c.buffered);
        // Nothing was sent yet: the request may still go anywhere.
        EXPECT_EQ(htrequestGetRetriable(f.request), 1);
        Wire w;
        // Starts with the bytes held from reading ahead and goes to the reader for the rest. For a
        // body that was read whole the number of calls therefore does not grow.
        EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, c.postBufferSize), HTREQUEST_WRITE_OK);
        const std::string sent = w.pair.drain();
        EXPECT_TRUE(sent.ends_with("\r\n\r\n" + c.wire)) << sent;
        EXPECT_EQ(f.body.asked.size(), c.askedInAll);
        EXPECT_EQ(htrequestGetRetriable(f.request), 0);
    }
}

// The reader delivers "abc" and then ends with endRc. An HTTP status such as 413 makes the request
// unacceptable, other failures count as the browser's. A clean end after 3 of 10 bytes is a
// browser failure too. In the last case 3 bytes exceed the limit of 2.
TEST(LibHtrequest, ReadingAheadFailsAsTheBrowserDoes)
{
    const struct {
        const char *what;
        int64_t length; // -1: chunked
        int endRc;
        int64_t postSizeLimit;
        int result;
    } cases[] = {
            {"the browser went away", 10, 7, -1, HTREQUEST_BROWSER_FAILED},
            {"the web server refused it", 10, 413, -1, HTREQUEST_NOT_ACCEPTABLE},
            {"the body ended early", 10, 0, -1, HTREQUEST_BROWSER_FAILED},
            {"chunked, the browser went away", -1, 7, -1, HTREQUEST_BROWSER_FAILED},
            {"chunked, over the size limit", -1, 0, 2, HTREQUEST_BODY_TOO_LARGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.post("/p", c.length, {"abc"});
        f.body.endRc = c.endRc;
        EXPECT_EQ(htrequestBufferBody(f.request, c.postSizeLimit, 65536), c.result);
    }
}

TEST(LibHtrequest, WaitForContinueFromTheConfigurationAddsExpectEvenWithoutABody)
{
    Wire w;
    Fixture f;
    htrequestSetURL(f.request, "/probe");
    htrequestSetWaitForContinue(f.request, 1);
    // Needed even for this GET without a body, because the writer still waits for the interim
    // answer it asked for.
    ASSERT_TRUE(w.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    EXPECT_EQ(w.pair.drain(), "GET /probe HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n");
}

TEST(LibHtrequest, InterimAnswers)
{
    // Interim answers other than 100 are read past until the 100 arrives, except 101, which ends
    // the attempt like an unreadable or broken-off head does. The string with the NUL is built
    // with its length of 18, since otherwise it would stop at the NUL.
    struct Case {
        const char *what;
        std::string answer; // then the server closes when `close`
        bool close;
        int result;
        bool bodySent;
        int relayed = 0; // the status the response reader then reads, for a final answer
    } cases[] = {
            {"100", continueLine, false, HTREQUEST_WRITE_OK, true},
            {"100 without a reason phrase", "HTTP/1.1 100\r\n\r\n", false, HTREQUEST_WRITE_OK,
             true},
            {"100 with headers", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n", false,
             HTREQUEST_WRITE_OK, true},
            {"102 and 103 before the 100",
             "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                     continueLine,
             false, HTREQUEST_WRITE_OK, true},
            // A final answer instead of 100 is the browser's: left for the response reader.
            {"417", "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", false,
             HTREQUEST_ANSWERED, false, 417},
            {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false,
             HTREQUEST_ANSWERED, false, 401},
            {"500", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", false, HTREQUEST_ANSWERED,
             false, 500},
            {"200 at once", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
             HTREQUEST_ANSWERED, false, 200},
            {"413 after a 103", "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 413 Too Big\r\n\r\n",
             true, HTREQUEST_ANSWERED, false, 413},
            {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, HTREQUEST_RETRY, false},
            {"garbage", "garbage\r\n\r\n", false, HTREQUEST_RETRY, false},
            {"status line with a NUL", std::string("HTTP/1.1 1\0 00\r\n\r\n", 18), false,
             HTREQUEST_RETRY, false},
            {"closed without a word", "", true, HTREQUEST_RETRY, false},
            {"closed inside the interim head", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n", true,
             HTREQUEST_RETRY, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        Fixture f;
        f.post("/p", 2, {"ok"});
        ASSERT_TRUE(w.pair.send(c.answer));
        if (c.close) {
            shutdown(w.pair.far, SHUT_WR);
        }
        EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), c.result);
        std::string sent = w.pair.drain();
        EXPECT_EQ(sent.ends_with("\r\n\r\nok"), c.bodySent) << sent;
        // The body is taken from the browser just when the server agreed to it. In the other cases
        // it is untouched, so a retry elsewhere can still read it.
        EXPECT_EQ(f.body.asked.empty(), !c.bodySent);
        if (c.relayed != 0) {
            HtResponse *response = htresponseCreate(f.pool.get(), 50);
            // Reads from the same stream, so this works only if the writer left the final status
            // line and headers in place after any interim ones.
            EXPECT_EQ(htresponseRead(response, w.stream), 1);
            EXPECT_EQ(htresponseGetReturnCode(response), c.relayed);
            // The body was not sent: the connection ends with this answer.
            EXPECT_EQ(streamIsClosing(w.stream), 1);
        }
    }
}

// Nothing is sent from the far end, so the wait runs into the I/O time-out of 1 second. The
// outcome is told apart from a closed connection, which gives a retry.
TEST(LibHtrequest, SilentServerTimesTheContinueWaitOut)
{
    LogCapture log(LOG_DETAIL);
    Wire w(/*ioTimeout=*/1);
    Fixture f;
    f.post("/p", 2, {"ok"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_CONTINUE_TIMEOUT);
    // Somewhat below the full 1000 milliseconds to allow for timer rounding. The check shows that
    // the writer really waited.
    EXPECT_GE(wallMillisSince(start), 900.0);
    Rio *rio = streamGetRio(w.stream);
    // The mask leaves out other error bits; both of these have to be set, one for the time-out and
    // one for the stage at which it happened.
    EXPECT_EQ(rerror(rio) & (RIO_TIMED_OUT | RIO_HANDSHAKE_FAILED),
              RIO_TIMED_OUT | RIO_HANDSHAKE_FAILED);
    EXPECT_EQ(htrequestGetErrorCode(f.request), HTREQUEST_READ_FAILED);
    EXPECT_TRUE(f.body.asked.empty());
    EXPECT_TRUE(log.contains("lib_htrequest: htrequestWrite: Timeout reading the first line of the "
                             "continue response"));
}

// With the short time-out in force the wait ends after about 1 second; if the I/O time-out were
// used it would take 60. The bound of 30 seconds separates the two even on a slow machine.
TEST(LibHtrequest, ShortenedHandshakeUsesTheShortTimeOutForTheWaitOnly)
{
    Wire w(/*ioTimeout=*/60, /*shortTimeout=*/1);
    Fixture f;
    f.post("/p", 2, {"ok"});
    htrequestSetShortenHandshake(f.request, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_CONTINUE_TIMEOUT);
    double waited = wallMillisSince(start);
    EXPECT_GE(waited, 900.0);
    EXPECT_LT(waited, 30000.0); // the 60-second I/O time-out was not the one waited for
    // The short value was put in place for the handshake alone, so the ordinary time-out must be
    // back afterwards, even though the wait failed.
    EXPECT_EQ(rioGetTimeout(streamGetRio(w.stream)), 60);
}

TEST(LibHtrequest, ABodyThatEndsEarlyIsABrowserFailure)
{
    Wire w;
    Fixture f;
    f.post("/p", 10, {"abcd"}); // then 0 bytes with result 0: the browser's body ended
    ASSERT_TRUE(w.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_BROWSER_FAILED);
    // One call brings 4 of the 10 bytes and the second brings none. An empty result has to end the
    // loop, since the missing 6 bytes would otherwise be asked for forever.
    EXPECT_EQ(f.body.asked.size(), 2u); // no endless asking
}

// The reader can fail through its result code or through a negative count with result 0. HTTP
// statuses, here 413 and 400, are kept apart from other failures, and chunked bodies follow the
// same rules as counted ones.
TEST(LibHtrequest, BodyReaderFailures)
{
    struct Case {
        int64_t length; // -1: chunked
        int rc;
        int count;
        int result;
    } cases[] = {
            {10, 7, 0, HTREQUEST_BROWSER_FAILED},  {10, 413, 0, HTREQUEST_NOT_ACCEPTABLE},
            {10, 0, -1, HTREQUEST_BROWSER_FAILED}, {-1, 7, 0, HTREQUEST_BROWSER_FAILED},
            {-1, 0, -1, HTREQUEST_BROWSER_FAILED}, {-1, 400, 0, HTREQUEST_NOT_ACCEPTABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", rc " + std::to_string(c.rc) +
                     ", count " + std::to_string(c.count));
        Wire w;
        Fixture f;
        f.post("/p", c.length, {"abc"});
        f.body.endRc = c.rc;
        f.body.endCount = c.count;
        ASSERT_TRUE(w.pair.send(continueLine));
        EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), c.result);
        // Destroyed by hand before draining, so that bytes still in the buffer are part of what is
        // checked.
        destroyStream(w.stream); // flushes whatever was buffered
        // Keeps the destructor of Wire from destroying the same stream again.
        w.stream = nullptr;
        std::string sent = w.pair.drain();
        // A truncated chunked upload never gets its last chunk.
        EXPECT_EQ(sent.find("0\r\n\r\n"), std::string::npos) << sent;
    }
}

// A chunked body announces no length, so the limit is checked as the data arrives. The first 5
// bytes are within the limit of 10 and go out; 6 more would make 11, and the piece is refused
// before it is written.
TEST(LibHtrequest, ChunkedBodyOverThePostSizeLimit)
{
    Wire w;
    Fixture f;
    f.post("/p", -1, {"12345", "678901"});
    ASSERT_TRUE(w.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, w.stream, /*postSizeLimit=*/10, 65536),
              HTREQUEST_BODY_TOO_LARGE);
    destroyStream(w.stream);
    w.stream = nullptr;
    std::string sent = w.pair.drain();
    EXPECT_NE(sent.find("5\r\n12345\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("678901"), std::string::npos); // nothing of the offending piece
}

// The body is small enough for the post buffer, so the first write keeps a copy of it. The inner
// block closes the first connection before the second one is opened.
TEST(LibHtrequest, ARetryResendsTheBufferedBody)
{
    Fixture f;
    f.post("/p", 11, {"hello", " world"});
    {
        Wire w;
        ASSERT_TRUE(w.pair.send(continueLine));
        ASSERT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    }
    f.body.endRc = 7; // the browser has nothing more: the body must come from the buffer
    Wire again;
    ASSERT_TRUE(again.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, again.stream, -1, 65536), HTREQUEST_WRITE_OK);
    std::string sent = again.pair.drain();
    EXPECT_TRUE(sent.ends_with("\r\n\r\nhello world")) << sent;
    // The first write added the Expect header. The second must find it already there and not add
    // another.
    EXPECT_EQ(sent.find("Expect"), sent.rfind("Expect")); // one Expect line
}

TEST(LibHtrequest, AChunkedResendNeverOverfillsThePostBuffer)
{
    Fixture f;
    f.post("/p", -1, {"12345678"});
    {
        Wire w;
        ASSERT_TRUE(w.pair.send(continueLine));
        ASSERT_EQ(htrequestWrite(f.request, w.stream, -1, /*postBufferSize=*/10),
                  HTREQUEST_WRITE_OK);
    }
    // The first 8 bytes fit into the buffer of 10 and are held for a resend.
    ASSERT_EQ(htrequestGetPostBufferLength(f.request), 8);
    // Makes the reader deliver data after the buffered part, as if the body had gone on. The
    // second write sends the held 8 bytes as one chunk and then has to place 6 more.
    f.body.pieces = {"abcdef"};
    f.body.next = 0;
    Wire again;
    ASSERT_TRUE(again.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, again.stream, -1, 10), HTREQUEST_WRITE_OK);
    EXPECT_TRUE(again.pair.drain().ends_with("8\r\n12345678\r\n6\r\nabcdef\r\n0\r\n\r\n"));
    // 8 + 6 bytes do not fit in 10: buffering stops instead of writing past the buffer.
    EXPECT_LE(htrequestGetPostBufferLength(f.request), 10);
    EXPECT_EQ(htrequestGetContentBuffered(f.request), 0);
    // and the body can no longer be sent again whole
    Wire third;
    ASSERT_TRUE(third.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, third.stream, -1, 10), HTREQUEST_NO_RETRY);
}

// The server reads the head and the first 64 KiB of the body, then goes away.
void writeFailsAfterTheFirstPiece(int postBufferSize, int expected)
{
    Wire w;
    Fixture f;
    const std::string first(65536, 'a');
    // The two pieces are 65536 and 34464 bytes, together the announced 100000.
    const std::string second(100000 - 65536, 'b');
    f.post("/p", 100000, {first, second});
    ASSERT_TRUE(w.pair.send(continueLine));
    // Set by the server thread and polled by the body reader's hook in the test's thread, hence
    // atomic.
    std::atomic<bool> gone{false};
    // A thread is needed here because 64 KiB may not fit into the socket's buffers: someone has to
    // read while the writer writes. It starts after the last assertion that could leave the
    // function early, so it is joined in the end.
    std::thread server([&] {
        VxTestReader reader(w.pair.far, -1, vxTestTimeoutMs());
        std::string head;
        if (reader.readHead(head) == VxTestIo::Ok) {
            (void) reader.readExact(65536, [](std::string_view) {});
        }
        // Close first, then raise the flag. The other way round, the hook could let the next piece
        // go while the far end is still open.
        w.pair.closeFar();
        gone = true;
    });
    // Holds back the second piece until the server is gone, so the write of that piece reliably
    // meets a closed connection. The first call passes straight through.
    f.body.before = [&](size_t call) {
        while (call == 1 && !gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, postBufferSize), expected);
    // The thread uses the socket pair and the flag, both local to this function, so it has to end
    // before they go away.
    server.join();
    EXPECT_EQ(htrequestGetErrorCode(f.request), HTREQUEST_WRITE_FAILED);
}

TEST(LibHtrequest, AWriteFailureAfterUnbufferedBodyBytesCannotBeRetried)
{
    // 100000 bytes do not fit into 65536, so the first piece was passed on without a copy. The
    // browser will not send it again, which rules out a retry.
    writeFailsAfterTheFirstPiece(/*postBufferSize=*/65536, HTREQUEST_NO_RETRY);
}

TEST(LibHtrequest, AWriteFailureWithTheBodyBufferedCanBeRetried)
{
    // With room for 200000 bytes the pieces read so far are held in the request, so the same
    // failure leaves another attempt possible.
    writeFailsAfterTheFirstPiece(/*postBufferSize=*/200000, HTREQUEST_RETRY);
}

// Here the caller hands over the data itself, with no body reader and no head. Each successful
// call can be drained at once without a separate flush.
TEST(LibHtrequest, BodyPiecesSuppliedByTheCaller)
{
    Fixture f;
    Wire w;
    EXPECT_EQ(htrequestWriteBody(f.request, w.stream, "hello", 5), 1);
    EXPECT_EQ(w.pair.drain(), "hello");
    htrequestSetChunkedBody(f.request, 1);
    EXPECT_EQ(htrequestWriteBody(f.request, w.stream, "hello", 5), 1);
    // On a chunked request a null piece of length 0 marks the end of the body and writes the last
    // chunk.
    EXPECT_EQ(htrequestWriteBody(f.request, w.stream, nullptr, 0), 1);
    EXPECT_EQ(w.pair.drain(), "5\r\nhello\r\n0\r\n\r\n"); // the last chunk ends the trailer too
    // With nobody at the far end the write fails, returns 0 and records the reason in the request.
    w.pair.closeFar();
    EXPECT_EQ(htrequestWriteBody(f.request, w.stream, "x", 1), 0);
    EXPECT_EQ(htrequestGetErrorCode(f.request), HTREQUEST_WRITE_FAILED);
}

// The writer reaches the web server only through the request's own functions: without
// them no body is read and no progress is reported, and the callback table is never asked,
// whatever the request information says.
TEST(LibHtrequest, WithoutItsFunctionsTheWriterReadsNoBodyAndReportsNothing)
{
    struct Table {
        static int readBody(RequestInfo *info, char *, int, int *bytesRead) noexcept
        {
            ++info->port; // the fake table records into the info
            *bytesRead = 0;
            return 0;
        }
        static int setStatus(RequestInfo *info, int) noexcept
        {
            ++info->port;
            return 0;
        }
    };
    VxCallbacks table{};
    table.readBody = Table::readBody;
    table.setStatus = Table::setStatus;
    // The callback table is a global shared with other tests, so the old one is remembered and put
    // back after the write.
    VxCallbacks *previous = vxCallbacks;
    vxCallbacks = &table;
    LogCapture log(LOG_ERROR);
    Wire w;
    Fixture f;
    f.post("/p", 3, {"xyz"});
    // Takes away the reader that post() installed, while the request still announces 3 bytes of
    // content.
    htrequestSetBodyReader(f.request, nullptr, nullptr);
    RequestInfo info{};
    htrequestSetRequestInfo(f.request, &info);
    ASSERT_TRUE(w.pair.send(continueLine));
    EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_BROWSER_FAILED);
    vxCallbacks = previous;
    EXPECT_TRUE(log.contains("lib_htrequest: htrequestWrite: No reader for the request body"));
    // Still 0, so neither callback of the table ran, although both the table and the request
    // information were there to be used.
    EXPECT_EQ(info.port, 0);
    EXPECT_EQ(htrequestGetRequestInfo(f.request), &info); // kept for the caller all the same
}

// The function is passed in both rounds, the context just in the second. The two states are
// expected once, so the round without a context must report nothing; a call there would also write
// through a null pointer.
TEST(LibHtrequest, ProgressGoesToTheStatusFunctionWhenItHasAContext)
{
    struct Reports {
        std::vector<int> states;
        static int record(void *context, int state)
        {
            static_cast<Reports *>(context)->states.push_back(state);
            return 0;
        }
    } reports;
    for (bool withContext : {false, true}) {
        SCOPED_TRACE(withContext ? "with context" : "without context");
        Wire w;
        Fixture f;
        f.post("/p", 2, {"ok"});
        htrequestSetStatusFunc(f.request, Reports::record, withContext ? &reports : nullptr);
        ASSERT_TRUE(w.pair.send(continueLine));
        EXPECT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    }
    EXPECT_EQ(reports.states, (std::vector<int>{3, 4}));
}

// Every piece of body data put on the stream is counted, a buffered body written again on
// a retry too, chunk framing not.
TEST(LibHtrequest, BodyBytesWrittenGoToTheCounter)
{
    // Adds up what the writer reports, so a sum can be compared with the body sizes.
    struct Counted {
        int64_t total = 0;
        static void add(void *context, int64_t count)
        {
            static_cast<Counted *>(context)->total += count;
        }
    };
    Fixture f;
    Counted counted;
    f.post("/p", 11, {"hello", " world"});
    htrequestSetBodyCounter(f.request, Counted::add, &counted);
    {
        Wire w;
        ASSERT_TRUE(w.pair.send(continueLine));
        ASSERT_EQ(htrequestWrite(f.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    }
    // 5 bytes of "hello" and 6 of " world".
    EXPECT_EQ(counted.total, 11);
    Wire again; // a retry writes the buffered body once more
    ASSERT_TRUE(again.pair.send(continueLine));
    ASSERT_EQ(htrequestWrite(f.request, again.stream, -1, 65536), HTREQUEST_WRITE_OK);
    // 11 more for the second write, which takes the body from the buffer and not from the reader.
    EXPECT_EQ(counted.total, 22);
    Fixture chunked;
    Counted chunkedCount;
    chunked.post("/p", -1, {"abc", "de"});
    htrequestSetBodyCounter(chunked.request, Counted::add, &chunkedCount);
    Wire w;
    ASSERT_TRUE(w.pair.send(continueLine));
    ASSERT_EQ(htrequestWrite(chunked.request, w.stream, -1, 65536), HTREQUEST_WRITE_OK);
    // 3 bytes of abc and 2 of de. The sizes, line ends and closing chunk are left out.
    EXPECT_EQ(chunkedCount.total, 5); // data, not framing
}

// Through a real loopback connection: what the application server received is exactly what
// was meant, and its answer reads back.
TEST(LibHtrequest, LoopbackExchange)
{
    // The backend runs beside the test and answers by itself, so no interim answer is put in place
    // by hand.
    VxTestBackend backend("s1");
    ASSERT_TRUE(backend.start());
    backend.pushAnswer({.status = 201, .body = "made", .identity = false});
    int fd = vxTestConnect(backend.port(), vxTestTimeoutMs());
    ASSERT_GE(fd, 0);
    int code = -1;
    // No Wire is used here: the stream is opened straight on the connected socket and destroyed at
    // the end of the test.
    Stream *stream = openStream(fd, 0, 10, nullptr, &code);
    ASSERT_NE(stream, nullptr);
    Fixture f;
    f.post("/app/up", -1, {"part one,", " part two"});
    htrequestSetHeader(f.request, "Host", "example:80");
    // The request asks for a 100 and waits for it, so this result also shows that the backend sent
    // one and that the writer read past it.
    EXPECT_EQ(htrequestWrite(f.request, stream, -1, 65536), HTREQUEST_WRITE_OK);
    HtResponse *response = htresponseCreate(f.pool.get(), 50);
    ASSERT_EQ(htresponseRead(response, stream), 1);
    EXPECT_EQ(htresponseGetReturnCode(response), 201);
    int length = 0;
    char *data = htresponseReadBody(response, stream, 0, &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, static_cast<size_t>(length)), "made");
    // The backend records requests at its own pace, so wait for the record before looking at it.
    ASSERT_TRUE(backend.waitForRequests(1));
    VxTestRequest seen = backend.requests().at(0);
    // The headers stand in the order they were set, first by post() and then here; the Expect line
    // is added by the writer after them.
    EXPECT_EQ(seen.rawHead, "POST /app/up HTTP/1.1\r\n"
                            "Transfer-Encoding: chunked\r\n"
                            "Host: example:80\r\n"
                            "Expect: 100-Continue\r\n"
                            "\r\n");
    // The raw bytes show the framing, two chunks of 9 bytes; the decoded body below shows that a
    // server puts them together to the original text.
    EXPECT_EQ(seen.rawBody, "9\r\npart one,\r\n9\r\n part two\r\n0\r\n\r\n");
    EXPECT_EQ(seen.body, "part one, part two");
    EXPECT_TRUE(seen.complete);
    destroyStream(stream);
}

} // namespace
