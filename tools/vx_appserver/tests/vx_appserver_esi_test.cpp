// The sample server's side of the invalidation byte format: the messages it sends and the
// decoding of the module's replies, fed whole and split at every byte.

#include <string>

#include <gtest/gtest.h>

#include "vx_appserver_esi.h"

namespace
{

// Collects what appEsiPut32 appends to an empty string, which gives the four bytes with the
// highest first: be32(0x1080) is 00 00 10 80. A negative number goes in as its two's complement,
// so be32(-1) is four FF bytes.
std::string be32(int32_t v)
{
    std::string s;
    appEsiPut32(&s, v);
    return s;
}

// A string travels as a two-byte length, high byte first, and then its bytes: "news" becomes 00 04
// n e w s. Two bytes can express lengths up to 65535, so longer texts must not be passed here.
std::string str16(const std::string &s)
{
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

TEST(AppEsiMessage, EachTypeCarriesItsPayload)
{
    EXPECT_EQ(appEsiMessage(1, 0, ""), be32(1));
    // The explicit length 8 is needed because the literal contains zero bytes; without it the
    // string would end at the first one and be empty.
    EXPECT_EQ(appEsiMessage(2, 0x1080, ""), std::string("\0\0\0\2\0\0\x10\x80", 8));
    EXPECT_EQ(appEsiMessage(3, 0, ""), be32(3));
    EXPECT_EQ(appEsiMessage(4, 0, ""), be32(4));
    EXPECT_EQ(appEsiMessage(5, 0, "news"), be32(5) + str16("news"));
    // An ID too long for the format is cut, not refused: of 40000 characters 32767 remain, the
    // largest signed 16-bit number, sent as length bytes 7F FF.
    EXPECT_EQ(appEsiMessage(5, 0, std::string(40000, 'x')),
              be32(5) + str16(std::string(32767, 'x')));
}

// One reply and the outcome of feeding it: 1 for a complete reply, 0 when more bytes are needed,
// -1 when it is refused. The text is compared for complete replies only, so the other rows leave
// it empty.
struct ReplyCase {
    const char *name;
    bool gather;
    std::string bytes;
    int result;
    std::string text;
};

TEST(AppEsiReply, DecodesWholeAndSplitAtEveryByte)
{
    // In the gather example, 2 opens the reply, 7 with 5 gives the hits line, 12 with a string
    // opens an entry, the first 6 closes that entry and the second 6 closes the gather. Leaving
    // out one closing 6 would leave the reply unfinished.
    const ReplyCase cases[] = {
            {"pid", false, be32(4242), 1, "  pid: 4242\n"},
            {"gather example", true,
             be32(2) + be32(7) + be32(5) + be32(12) + str16("GET_http_/a") + be32(6) + be32(6), 1,
             "  hits: 5\n  entry: GET_http_/a\n"},
            {"gather nothing", true, be32(2) + be32(6), 1, ""},
            {"counters", true, be32(2) + be32(8) + be32(1) + be32(15) + be32(-1) + be32(6), 1,
             "  misses-by-url: 1\n  invalidated-elements: -1\n"},
            {"empty id", true, be32(2) + be32(12) + str16("") + be32(6) + be32(6), 1,
             "  entry: \n"},
            {"not a gather", true, be32(3), -1, ""},
            {"unknown tag", true, be32(2) + be32(13) + be32(0), -1, ""},
            {"entry not closed", true, be32(2) + be32(12) + str16("a") + be32(7), -1, ""},
            {"cut", true, be32(2) + be32(7), 0, ""},
    };
    for (const ReplyCase &c : cases) {
        // Both ends are included, so the decoder is also fed nothing first (split 0) and nothing
        // second (split at the full size).
        for (size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
            AppEsiReply reply{};
            appEsiReplyStart(&reply, c.gather);
            size_t used = 0;
            int rc = appEsiReplyFeed(&reply, c.bytes.data(), split, &used);
            size_t total = used;
            // A bad tag can lie completely in the first part; the reply is then already refused
            // and must not be fed again, so the first answer stands.
            if (rc == 0) {
                rc = appEsiReplyFeed(&reply, c.bytes.data() + total, c.bytes.size() - total, &used);
                total += used;
            }
            EXPECT_EQ(rc, c.result);
            if (c.result == 1) {
                EXPECT_EQ(reply.text, c.text);
                // A complete reply has to account for its last byte and keep the raw bytes
                // unchanged, wherever the split fell.
                EXPECT_EQ(total, c.bytes.size());
                EXPECT_EQ(reply.raw, c.bytes);
            }
        }
    }
}

TEST(AppEsiPage, FragmentsCarryTheirDependencyIdAndPagesIncludeThem)
{
    std::string body;
    std::string control;
    ASSERT_EQ(appEsiPage("/esi/frag/news?x=1", "app1", &body, &control), 1);
    EXPECT_EQ(control, "max-age=3600, cacheid=\"URL\", depid=\"news\"");
    EXPECT_NE(body.find("fragment news from app1"), std::string::npos);
    ASSERT_EQ(appEsiPage("/esi/page", "app1", &body, &control), 1);
    EXPECT_EQ(control, "content=\"ESI/1.0\"");
    EXPECT_NE(body.find("<esi:include src=\"/esi/frag/news\"/>"), std::string::npos);
    EXPECT_EQ(appEsiPage("/esi/frag/a\"b", "app1", &body, &control), 0);
    EXPECT_EQ(appEsiPage("/other", "app1", &body, &control), 0);
}

} // namespace
