/*
 * Checks the sample server's HTTP parsing functions directly, without a socket. Table rows hold a
 * whole input and what must come out of it; a row first goes through the search for the end of the
 * head, then the head parser, then the body decoder, which starts from the parsed head. Head
 * search and body decoding are repeated for a cut at every byte, because a server sees its input
 * in arbitrary pieces and must reach the same result. Further tests cover the checksum, the size
 * limits of a head, and how session IDs are found in cookies and URLs and matched to a clone.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vx_appserver_http.h"

namespace
{

// For a head that is not accepted, the test stops after comparing the head result, so the
// remaining fields of such a row carry no meaning. For a bad body, decoded holds what was
// delivered before the error and next starts at the first byte not consumed.
struct ParseRow {
    const char *input; // one request, possibly followed by the start of the next
    int head;          // appParseHead's answer
    bool keepAlive;
    int body;            // appBodyFeed's answer over the rest of the input
    const char *decoded; // the body once framing is removed
    const char *next;    // input left for the following request
};

// The oversized chunk row shows where decoding stops: 1 and fifteen zeros still fit in 64 bits,
// the sixteenth zero would make 2 to the power 64, so that digit and its line end stay unread. In
// the row with chunk size 1, "a" is delivered and "b" stands where the line end must be, so "b" is
// the first byte left.
const ParseRow parseRows[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET", APP_HEAD_OK, true, APP_BODY_DONE, "", "GET"},
        // blank lines before a request are skipped
        {"\r\n\r\nGET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", APP_HEAD_OK, true,
         APP_BODY_DONE, "", ""},
        {"GET / HTTP/1.0\r\n\r\n", APP_HEAD_OK, false, APP_BODY_DONE, "", ""},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", APP_HEAD_OK, false,
         APP_BODY_DONE, "", ""},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /", APP_HEAD_OK, true,
         APP_BODY_DONE, "hello", "GET /"},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\nPOST",
         APP_HEAD_OK, true, APP_BODY_DONE, "hello, world", "POST"},
        // bare LF line ends, upper-case hex, no trailer
        {"PUT /p HTTP/1.1\nTransfer-Encoding: Chunked\n\nC\nhello world!\n0\n\n", APP_HEAD_OK, true,
         APP_BODY_DONE, "hello world!", ""},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", APP_HEAD_OK, true,
         APP_BODY_BAD, "", "zz\r\n"},
        // a chunk size over 64 bits
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", APP_HEAD_OK,
         true, APP_BODY_BAD, "", "0\r\n"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", APP_HEAD_OK, true,
         APP_BODY_BAD, "a", "b\r\n"},
        // two framings could be read two ways by the hops in front: refused
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", APP_HEAD_BAD,
         false, 0, "", ""},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", APP_HEAD_BAD, false,
         0, "", ""},
        {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", APP_HEAD_BAD, false, 0, "", ""},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", APP_HEAD_BAD, false, 0, "", ""},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", APP_HEAD_NOT_IMPLEMENTED,
         false, 0, "", ""},
        {"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", APP_HEAD_BAD, false, 0, "", ""},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", APP_HEAD_BAD, false, 0, "", ""},
        {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", APP_HEAD_BAD, false, 0, "", ""},
        {"GET / HTTP/2.0\r\n\r\n", APP_HEAD_VERSION, false, 0, "", ""},
        {"GET /\r\n\r\n", APP_HEAD_BAD, false, 0, "", ""},
};

TEST(AppServerHttp, RequestsParseTheSameAtEverySplit)
{
    for (const ParseRow &row : parseRows) {
        SCOPED_TRACE(row.input);
        std::string in = row.input;
        size_t headEnd = appFindHeadEnd(in.data(), in.size(), 0);
        // Zero means that no end was found, so a row without a complete head would make the
        // comparisons below pointless.
        ASSERT_GT(headEnd, 0u);
        // the end of the head is found the same when the bytes arrive in two parts
        for (size_t split = 0; split <= in.size(); ++split) {
            size_t first = appFindHeadEnd(in.data(), split, 0);
            // The second search resumes at the split. It still has to find a blank line that began
            // before that point, for example when the split falls between the two line ends, so
            // the function must look back a few bytes by itself.
            size_t found = first != 0 ? first : appFindHeadEnd(in.data(), in.size(), split);
            ASSERT_EQ(found, headEnd) << "split " << split;
        }
        auto head = std::make_unique<AppHead>();
        ASSERT_EQ(appParseHead(in.data(), headEnd, head.get()), row.head);
        if (row.head != APP_HEAD_OK) {
            continue;
        }
        EXPECT_EQ(head->keepAlive, row.keepAlive);
        std::string rest = in.substr(headEnd);
        for (size_t split = 0; split <= rest.size(); ++split) {
            // The decoder keeps its state between feeds, so each split needs a newly started one.
            AppBody body;
            appBodyStart(&body, head.get());
            size_t used1 = 0;
            size_t used2 = 0;
            int rc = appBodyFeed(&body, rest.data(), split, &used1);
            if (rc == APP_BODY_MORE) {
                // When more input is wanted, everything offered must have been consumed. The
                // second feed starts at the split, and bytes left over from the first would be
                // lost.
                ASSERT_EQ(used1, split);
                rc = appBodyFeed(&body, rest.data() + split, rest.size() - split, &used2);
            }
            ASSERT_EQ(rc, row.body) << "split " << split;
            std::string_view decoded = row.decoded;
            EXPECT_EQ(body.length, decoded.size());
            // The running checksum starts with all bits set and is inverted at the end; appBodyCrc
            // gives the finished value, while appCrcUpdate gives the raw one, hence the inversion
            // here.
            EXPECT_EQ(appBodyCrc(&body),
                      ~appCrcUpdate(0xFFFFFFFFu, decoded.data(), decoded.size()));
            // What follows the body must stay untouched for the next request: in the first row the
            // GET has no body, so nothing is used and "GET" is still there.
            EXPECT_EQ(rest.substr(used1 + used2), row.next) << "split " << split;
        }
    }
}

TEST(AppServerHttp, CrcIsTheOneOfZlib)
{
    // values from zlib.crc32
    EXPECT_EQ(~appCrcUpdate(0xFFFFFFFFu, "hello", 5), 0x3610a686u);
    EXPECT_EQ(~appCrcUpdate(0xFFFFFFFFu, "hello, world", 12), 0xffab723au);
}

TEST(AppServerHttp, HeadLimits)
{
    std::string head = "GET / HTTP/1.1\r\n";
    // The loop runs to appHeaderMax inclusive and so writes one header more than the limit.
    for (size_t i = 0; i <= appHeaderMax; ++i) {
        head += "A: b\r\n";
    }
    head += "\r\n";
    auto h = std::make_unique<AppHead>();
    EXPECT_EQ(appParseHead(head.data(), head.size(), h.get()), APP_HEAD_TOO_LARGE);
    // A single header keeps the count low, while its value alone has appHeadMax bytes, so here the
    // length of the head is what exceeds a limit.
    std::string big = "GET / HTTP/1.1\r\nA: " + std::string(appHeadMax, 'x') + "\r\n\r\n";
    EXPECT_EQ(appParseHead(big.data(), big.size(), h.get()), APP_HEAD_TOO_LARGE);
}

TEST(AppServerHttp, SessionIdentifiers)
{
    struct {
        const char *cookie;
        const char *found; // JSESSIONID values, '|' between them
    } cookies[] = {
            {"JSESSIONID=abc:c1", "abc:c1"},
            {"XJSESSIONID=x; JSESSIONIDX=y; a=b", ""}, // whole names only
            {"a=b;JSESSIONID=1:c1 ;  JSESSIONID=\"2:c2\"", "1:c1|2:c2"},
    };
    for (const auto &row : cookies) {
        std::string seen;
        // The position carries the search from one call to the next and must start at 0 for a new
        // cookie text. In the last row, the calls give 1:c1, without the space behind it, and then
        // 2:c2, without its quotes.
        size_t pos = 0;
        std::string_view v;
        while (appCookieNext(row.cookie, "JSESSIONID", &pos, &v)) {
            seen += (seen.empty() ? "" : "|") + std::string(v);
        }
        EXPECT_EQ(seen, row.found) << row.cookie;
    }

    // Clone IDs follow the first colon, may be several, and are compared whole: c10 does not count
    // as c1, while the part from an asterisk on is ignored. A plus sign does not separate.
    struct {
        const char *id;
        int names; // does it name clone "c1"?
    } clones[] = {
            {"abc:c1", 1},  {"abc:c2:c1", 1}, {"abc:c1*x", 1},
            {"c1", 0}, // the text before the first separator is no clone ID
            {"abc:c10", 0}, {"abc:", 0},      {"abc+c1", 0},
    };
    for (const auto &row : clones) {
        EXPECT_EQ(appSessionNamesClone(row.id, "c1"), row.names) << row.id;
    }

    // The value ends at the next semicolon or at the question mark. A semicolon inside the query
    // starts no path parameter, and the name must match completely.
    EXPECT_EQ(appPathParameter("/a/b;jsessionid=0001:c1?x=1", "jsessionid"), "0001:c1");
    EXPECT_EQ(appPathParameter("/a;v=1;jsessionid=7:c2;x=2", "jsessionid"), "7:c2");
    EXPECT_EQ(appPathParameter("/a?;jsessionid=7:c2", "jsessionid"), "");
    EXPECT_EQ(appPathParameter("/a;xjsessionid=7:c2", "jsessionid"), "");
}

} // namespace
