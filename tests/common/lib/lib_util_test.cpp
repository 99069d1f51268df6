#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib_htheader.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "vx_guard_page.h"
#include "vx_log_capture.h"
#include "vx_memory.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;

// Every input below is placed at the end of readable memory: a read past its NUL crashes.

TEST(LibUtil, SkipWS)
{
    struct Case {
        const char *text;
        size_t skipped;
    } cases[] = {
            {"\t \r\nabc", 4}, {"   ", 3},  {"", 0},
            {"abc ", 0},       {"\v x", 0}, // vertical tab and form feed are not white space here
            {"\f", 0},
    };
    for (const Case &c : cases) {
        GuardedBytes in(c.text);
        const char *s = in.data();
        EXPECT_EQ(skipWS(s), s + c.skipped) << c.text;
        EXPECT_EQ(skipWS(in.data()), in.data() + c.skipped); // the char * overload
    }
}

TEST(LibUtil, IsEmpty)
{
    struct Case {
        const char *text;
        int expected;
    } cases[] = {{"", 1}, {" \r\n", 1}, {"\t\t", 1}, {" x", 0}, {"x ", 0}, {"\v", 0}};
    for (const Case &c : cases) {
        GuardedBytes in(c.text);
        EXPECT_EQ(isempty(in.data()), c.expected) << c.text;
    }
}

TEST(LibUtil, TrimCutsAtTheLastLfThenTheLastCr)
{
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
            {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK"},
            {"a\rb\n", "a"}, // the last CR is cut after the last LF
            {"abc", "abc"},
            {"a\nb", "a"}, // wherever they stand
            {"a\r\nb\r\n", "a\r\nb"},
            {"\r\n", ""},
            {"x\n\r", "x"}, // the CR went with the LF cut
            {"", ""},
    };
    for (const Case &c : cases) {
        GuardedBytes in(c.text);
        EXPECT_EQ(trim(in.data()), 1);
        EXPECT_STREQ(in.data(), c.expected);
    }
}

// Escaped bytes, written independently of the code's table.
bool shouldEscape(unsigned char c)
{
    return (c >= 0x01 && c <= 0x20) || strchr("\"#%<>?[\\]^`{|}", c) != nullptr || c >= 0x7F;
}

TEST(LibUtil, EncodeURITable)
{
    Pool pool(mpoolCreate());
    struct Case {
        std::string uri;
        const char *expected;
    } cases[] = {
            {"/a b?x=1", "/a%20b%3Fx=1"},
            {"~user/x%41", "~user/x%2541"}, // an escaped URI is escaped again
            {"\xE9", "%E9"},
            {"", ""},
            {"/p#frag", "/p%23frag"},
            {"!$&'()*+,-./:;=_~@AZaz09", "!$&'()*+,-./:;=_~@AZaz09"},
            {"\x01\x1f\x7f\x80\xff", "%01%1F%7F%80%FF"},
            {"<>[\\]^`{|}\"", "%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%22"},
    };
    for (const Case &c : cases) {
        GuardedBytes in(c.uri);
        char *out = encodeURI(pool.get(), in.data());
        ASSERT_NE(out, nullptr) << c.uri;
        EXPECT_STREQ(out, c.expected) << c.uri;
    }
    for (int b = 1; b < 256; ++b) {
        char in[2] = {static_cast<char>(b), '\0'};
        char expected[4];
        if (shouldEscape(static_cast<unsigned char>(b))) {
            snprintf(expected, sizeof expected, "%%%02X", b);
        } else {
            snprintf(expected, sizeof expected, "%c", b);
        }
        EXPECT_STREQ(encodeURI(pool.get(), in), expected) << b;
    }
}

TEST(LibUtil, EncodeURIAllocatesTheWorstCaseFromThePool)
{
    Pool pool(mpoolCreate());
    char *before = pool->nextFree;
    ASSERT_NE(encodeURI(pool.get(), ""), nullptr);
    EXPECT_EQ(pool->nextFree - before, 8); // one byte, rounded
    std::string spaces(6000, ' ');
    char *out = encodeURI(pool.get(), spaces.c_str()); // 18001 bytes: a block of its own
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(strlen(out), 18000u);
    ASSERT_NE(pool->next, nullptr);
    EXPECT_EQ(pool->next->capacity, 18008);
}

TEST(LibUtil, EncodeURIRefusesNone)
{
    LogCapture capture(LOG_ERROR);
    Pool pool(mpoolCreate());
    EXPECT_EQ(encodeURI(nullptr, "/x"), nullptr);
    EXPECT_EQ(encodeURI(pool.get(), nullptr), nullptr);
    std::vector<std::string> m = capture.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].rfind("ERROR: lib_util: encodeURI: Null memory pool or uri (", 0), 0u);
}

struct HostCase {
    const char *host; // none: no Host header
    const char *scheme;
    int bufLen;
    int rc;
    const char *expectedHost;
    int expectedPort;
};

const HostCase hostCases[] = {
        // A missing Host gives both defaults, not the port by scheme.
        {nullptr, "https", 64, 1, "default.host", 9080},
        {"www.example.com", "http", 64, 1, "www.example.com", 80},
        {"www.example.com", "https", 64, 1, "www.example.com", 443},
        {"www.example.com", "HTTPS", 64, 1, "www.example.com", 443},
        {"www", "ftp", 64, 1, "www", 80}, // unknown scheme: 80 with a warning
        {"www:8080", "https", 64, 1, "www", 8080},
        {"www:0", "http", 64, 1, "www", 9080},
        {"www:-5", "http", 64, 1, "www", 9080},
        {"www:abc", "http", 64, 1, "www", 9080}, // no digits convert to 0
        {"www:", "https", 64, 1, "www", 9080},
        {"www:80abc", "http", 64, 1, "www", 80}, // leading digits
        {"www:65535", "http", 64, 1, "www", 65535},
        {"www:65536", "http", 64, 1, "www", 9080},        // beyond a TCP port
        {"www:99999999999", "http", 64, 1, "www", 9080},  // beyond int
        {"www:-99999999999", "http", 64, 1, "www", 9080}, // below int
        {"www:1:2", "http", 64, 1, "www", 1},             // the first colon is the port's
        {"[fe80::1]:8443", "http", 64, 1, "fe80::1", 8443},
        {"[fe80::1]", "https", 64, 1, "fe80::1", 443},
        {"[::1]", "http", 64, 1, "::1", 80},
        {"[::1]:", "http", 64, 1, "::1", 9080},
        {"[::1]:70000", "http", 64, 1, "::1", 9080},
        {"[::1]x:81", "http", 64, 1, "::1", 81}, // the colon is looked for after the bracket
        {"[]:81", "http", 64, 1, "", 81},
        {"[::1", "http", 64, 0, nullptr, 0}, // no right bracket
        {"[", "http", 64, 0, nullptr, 0},
        {"abcdefgh", "http", 4, 1, "abc", 80}, // cut to hostBufLen - 1
        {"abcdefgh:81", "http", 1, 1, "", 81},
        {"", "http", 64, 1, "", 80},
        {"www", "http", 0, 0, nullptr, 0}, // no room even for the terminator
        {"www", "http", -1, 0, nullptr, 0},
};

TEST(LibUtil, ParseHostHeaderTable)
{
    for (const HostCase &c : hostCases) {
        // The host buffer has exactly hostBufLen bytes, so ASan sees any write outside it.
        size_t size = c.bufLen > 0 ? static_cast<size_t>(c.bufLen) : 1;
        std::unique_ptr<char[]> hostBuf(new char[size]);
        memset(hostBuf.get(), '#', size);
        int port = -7;
        std::unique_ptr<GuardedBytes> in;
        if (c.host != nullptr) {
            in = std::make_unique<GuardedBytes>(c.host);
        }
        int rc = parseHostHeader(in ? in->data() : nullptr, c.scheme, hostBuf.get(), c.bufLen,
                                 &port, "default.host", 9080);
        const char *label = c.host != nullptr ? c.host : "(no Host)";
        ASSERT_EQ(rc, c.rc) << label;
        if (rc == 1) {
            EXPECT_STREQ(hostBuf.get(), c.expectedHost) << label;
            EXPECT_EQ(port, c.expectedPort) << label;
        } else {
            EXPECT_EQ(hostBuf[0], '#') << label; // a failure writes neither result
            EXPECT_EQ(port, -7) << label;
        }
    }
}

TEST(LibUtil, ParseHostHeaderCopiesAt511Bytes)
{
    // The work copy is 511 bytes: a port beyond them is not seen.
    std::string host = std::string(600, 'a') + ":81";
    char hostBuf[1024];
    int port = 0;
    ASSERT_EQ(parseHostHeader(host.c_str(), "http", hostBuf, sizeof hostBuf, &port, "d", 9080), 1);
    EXPECT_EQ(std::string(hostBuf), std::string(511, 'a'));
    EXPECT_EQ(port, 80);
}

TEST(LibUtil, ParseHostHeaderRefusesNone)
{
    LogCapture capture(LOG_ERROR);
    char hostBuf[16];
    int port = 0;
    EXPECT_EQ(parseHostHeader("h", nullptr, hostBuf, 16, &port, "d", 80), 0);
    EXPECT_EQ(parseHostHeader("h", "http", nullptr, 16, &port, "d", 80), 0);
    EXPECT_EQ(parseHostHeader("h", "http", hostBuf, 16, nullptr, "d", 80), 0);
    EXPECT_EQ(parseHostHeader("h", "http", hostBuf, 16, &port, nullptr, 80), 0);
    std::vector<std::string> m = capture.messages();
    ASSERT_EQ(m.size(), 4u);
    for (const std::string &line : m) {
        EXPECT_EQ(line.rfind("ERROR: lib_util: parseHostHeader: Null pointer (", 0), 0u);
    }
}

TEST(LibUtil, ParseHostHeaderLogLines)
{
    LogCapture capture(LOG_DEBUG);
    char hostBuf[64];
    int port = 0;
    parseHostHeader("www", "ftp", hostBuf, sizeof hostBuf, &port, "d", 9080);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                      "DEBUG: lib_util: parseHostHeader: Defaulting port for scheme 'ftp'",
                      "WARNING: lib_util: parseHostHeader: Unrecognized scheme 'ftp'",
                      "DEBUG: lib_util: parseHostHeader: Host: 'www', port 80"}));
}

TEST(LibUtil, ParseHostHeaderEscapesTheHostInLogLines)
{
    LogCapture capture(LOG_DEBUG);
    char hostBuf[64];
    int port = 0;
    EXPECT_EQ(parseHostHeader("[::1\r\nERROR: forged", "http", hostBuf, 64, &port, "d", 80), 0);
    EXPECT_EQ(parseHostHeader("a\x1b[2Jb:81", "http", hostBuf, 64, &port, "d", 80), 1);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                      "ERROR: lib_util: parseHostHeader: invalid IPv6 format "
                      "|[::1\\x0d\\x0aERROR: forged|",
                      "DEBUG: lib_util: parseHostHeader: Host: 'a\\x1b[2Jb', port 81"}));
}

TEST(LibUtil, StrcasestrTable)
{
    struct Case {
        const char *haystack;
        const char *needle;
        int at; // -1: none
    } cases[] = {
            {"Content-Type", "TYPE", 8},
            {"Content-Type", "content-type", 0},
            {"abc", "", 0}, // an empty needle matches at the first byte
            {"", "", -1},   // but an empty haystack never matches
            {"", "a", -1},
            {"abc", "abcd", -1}, // the needle runs past the haystack's end
            {"abcab", "abcabX", -1},
            {"xxab", "abc", -1},
            {"ababc", "abc", 2},
            {"aaa", "aa", 0},
            {"xyz", "Z", 2},
            {"/x/SafKeyRing", "safkeyring", 3},
            {"@", "`", -1}, // 0x40 and 0x60 differ by the case bit but are not letters
            {"[", "{", -1},
            {"\xC9", "\xE9", -1}, // only ASCII letters fold
    };
    for (const Case &c : cases) {
        GuardedBytes haystack(c.haystack);
        GuardedBytes needle(c.needle);
        const char *found = PLG_strcasestr(haystack.data(), needle.data());
        if (c.at < 0) {
            EXPECT_EQ(found, nullptr) << c.haystack << " / " << c.needle;
        } else {
            EXPECT_EQ(found, haystack.data() + c.at) << c.haystack << " / " << c.needle;
        }
    }
    EXPECT_EQ(PLG_strcasestr(nullptr, "a"), nullptr);
    EXPECT_EQ(PLG_strcasestr("a", nullptr), nullptr);
}

TEST(LibUtil, HashIsTimes33PlusUnsignedByte)
{
    EXPECT_EQ(esiHashCompute(""), 0u);
    EXPECT_EQ(esiHashCompute("a"), 97u);
    EXPECT_EQ(esiHashCompute("ab"), 97u * 33 + 98);
    EXPECT_EQ(esiHashCompute("\xff"), 255u); // not sign-extended
    EXPECT_EQ(esiHashCompute("Ez"), 2399u);
    EXPECT_EQ(esiHashCompute("FY"), 2399u);
    std::string longText(40, 'z');
    uint32_t h = 0;
    for (char ch : longText) {
        h = h * 33 + static_cast<unsigned char>(ch);
    }
    EXPECT_EQ(esiHashCompute(longText.c_str()), h); // modulo 2^32
}

class Headers : public ::testing::Test
{
  protected:
    HtHeader *make(const char *name, const char *value)
    {
        return htheaderCreate(name, value, pool_.get());
    }
    Pool pool_{mpoolCreate()};
};

TEST_F(Headers, DuplicateTable)
{
    HtHeader *slots[8] = {make("Host", "a"), make("X-Ez", "1"), make("Cookie", "k=v"), nullptr,
                          make("After", "end")};
    struct Case {
        const char *name;
        const char *value;
        int expected;
    } cases[] = {
            {"Host", "a", 1},    {"host", "a", 0}, // case-sensitive
            {"Host", "A", 0},    {"X-Ez", "1", 1},
            {"X-FY", "1", 0}, // same hash as X-Ez: both headers are kept
            {"X-Ez", "2", 0},    {"Cookie", "k=v", 1},
            {"After", "end", 0}, // beyond the first empty slot
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isDuplicateHeader(slots, 8, c.name, c.value), c.expected)
                << c.name << ": " << c.value;
    }
    ASSERT_EQ(esiHashCompute("X-Ez"), esiHashCompute("X-FY"));
    EXPECT_EQ(isDuplicateHeader(slots, 1, "X-Ez", "1"), 0); // only the first slot is looked at
    EXPECT_EQ(isDuplicateHeader(slots, 0, "Host", "a"), 0);
    EXPECT_EQ(isDuplicateHeader(nullptr, 8, "Host", "a"), 0);
}

TEST_F(Headers, DuplicateSkipsHeadersWithoutNameOrValue)
{
    HtHeader *slots[4] = {make(nullptr, "v"), make("N", nullptr), make("N", "v"), nullptr};
    EXPECT_EQ(isDuplicateHeader(slots, 4, "N", "v"), 1);
    EXPECT_EQ(isDuplicateHeader(slots, 4, "M", "v"), 0);
}

TEST_F(Headers, DuplicateLogsAtDebug)
{
    LogCapture capture(LOG_DEBUG);
    HtHeader *slots[2] = {make("A", "b"), nullptr};
    EXPECT_EQ(isDuplicateHeader(slots, 2, "A", "b"), 1);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{
                      "DEBUG: lib_util: isDuplicateHeader: Name - Value pair already exists."});
}

// A full header array has no empty slot: the walk must stop at the request's maximum (and
// never beyond 4000) instead of reading whatever follows. The slot after the last one lies
// in a PROT_NONE page.
TEST_F(Headers, DuplicateWalkIsBoundedByTheMaximum)
{
    struct Case {
        int slots;
        int maxHeaders;
    } cases[] = {{3, 3}, {300, 300}, {4000, 4000}, {4000, 5000}};
    HtHeader *other = make("Other", "x");
    for (const Case &c : cases) {
        std::string bytes(static_cast<size_t>(c.slots) * sizeof(HtHeader *), '\0');
        GuardedBytes memory(bytes, /*terminate=*/false);
        auto *slots = reinterpret_cast<HtHeader **>(memory.data());
        ASSERT_EQ(reinterpret_cast<uintptr_t>(slots) % alignof(HtHeader *), 0u);
        for (int i = 0; i < c.slots; ++i) {
            slots[i] = other;
        }
        EXPECT_EQ(isDuplicateHeader(slots, c.maxHeaders, "Host", "a"), 0) << c.slots;
        slots[c.slots - 1] = make("Host", "a");
        EXPECT_EQ(isDuplicateHeader(slots, c.maxHeaders, "Host", "a"), 1) << c.slots;
    }
}

TEST(TokenChar, LettersDigitsAndTheFifteenMarksOnly)
{
    const std::string marks = "!#$%&'*+-.^_`|~";
    for (int c = 0; c < 256; ++c) {
        bool want = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c != 0 && marks.find(static_cast<char>(c)) != std::string::npos);
        EXPECT_EQ(isTokenChar(static_cast<unsigned char>(c)), want) << c;
    }
}

// Table rows of the text predicates below: one text, or two, and the expected answer.
struct TextCase {
    const char *text;
    bool expected;
};
struct PairCase {
    const char *a;
    const char *b;
    bool expected;
};

const char *shown(const char *text)
{
    return text != nullptr ? text : "(none)";
}

TEST(TokenChar, TokensAreOneTokenCharOrMore)
{
    const TextCase cases[] = {
            {"X-Foo_1.2~!", true}, {"GET", true},    {"!#$%&'*+-.^_`|~", true}, {"", false},
            {"X Foo", false},      {"X:Foo", false}, {"X\rFoo", false},         {"(x)", false},
            {"\xC9", false},       {nullptr, false},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(isToken(c.text), c.expected) << shown(c.text);
    }
    EXPECT_EQ(isToken(std::string_view("a\0b", 3)), false); // a NUL ends no token
}

// ASCII letters fold, nothing else does, whatever the locale.
TEST(CaseFolding, EqualsIgnoreCaseTable)
{
    const PairCase cases[] = {
            {"Content-Length", "content-length", true},
            {"HTTPS", "https", true},
            {"", "", true},
            {"abc", "abd", false},
            {"abc", "ab", false},
            {"ab", "abc", false},
            {"@", "`", false}, // 0x40 and 0x60 differ by the case bit but are not letters
            {"[", "{", false},
            {"\xC9", "\xE9", false},
            {"I", "\xC4\xB1", false}, // no locale's dotless i
            {nullptr, "a", false},
            {"a", nullptr, false},
            {nullptr, nullptr, false},
    };
    for (const PairCase &c : cases) {
        SCOPED_TRACE(std::string(shown(c.a)) + " / " + shown(c.b));
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.expected);
        if (c.a != nullptr && c.b != nullptr) {
            EXPECT_EQ(equalsIgnoreCase(std::string_view(c.a), std::string_view(c.b)), c.expected);
        }
    }
    static_assert(equalsIgnoreCase("Keep-Alive", "KEEP-alive"));
    static_assert(asciiLower('Z') == 'z' && asciiLower('z') == 'z' && asciiLower('[') == '[');
}

TEST(CaseFolding, PrefixAndSearch)
{
    EXPECT_TRUE(startsWithIgnoreCase("$vxra", "$VX"));
    EXPECT_TRUE(startsWithIgnoreCase("abc", ""));
    EXPECT_FALSE(startsWithIgnoreCase("$V", "$VX"));
    EXPECT_FALSE(startsWithIgnoreCase("X-$VX", "$VX"));
    struct Case {
        std::string_view text;
        std::string_view word;
        size_t from;
        size_t at;
    } cases[] = {
            {"my PassWord here", "password", 0, 3},
            {"passwordPASSWORD", "password", 1, 8},
            {"abc", "", 0, 0},
            {"abc", "", 3, 3},
            {"abc", "", 4, std::string_view::npos},
            {"abc", "abcd", 0, std::string_view::npos},
            {"abc", "C", 3, std::string_view::npos},
            {"", "a", 0, std::string_view::npos},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(findIgnoreCase(c.text, c.word, c.from), c.at)
                << c.text << " / " << c.word << " from " << c.from;
    }
}

TEST(HeaderLists, TrimAndItems)
{
    EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
    EXPECT_EQ(trimBlanks("\r a \n"), "\r a \n"); // only blanks: CR and LF are no white space here
    EXPECT_EQ(trimBlanks("  "), "");
    struct Case {
        std::string_view list;
        std::string_view token;
        bool has;
        std::string_view last;
    } cases[] = {
            {"keep-alive, close", "close", true, "close"},
            {"Keep-Alive ,\tCLOSE\t", "close", true, "CLOSE"},
            {"closed", "close", false, "closed"},
            {"gzip, chunked,", "chunked", true, ""}, // a trailing comma leaves an empty last item
            {"", "close", false, ""},
            {"a,,b", "b", true, "b"},
            {"x-close", "close", false, "x-close"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(listHasToken(c.list, c.token), c.has) << c.list;
        EXPECT_EQ(lastListItem(c.list), c.last) << c.list;
    }
}

// One list for both directions: the request writer refuses these names and the adapter
// drops them from the application server's response.
TEST(HopByHop, TheListAndItsNearMisses)
{
    const TextCase cases[] = {
            {"Connection", true},
            {"keep-alive", true},
            {"Proxy-Connection", true},
            {"TE", true},
            {"te", true},
            {"Trailer", true},
            {"UPGRADE", true},
            {"Proxy-Authorization", true},
            {"proxy-authenticate", true},
            // framing is written by each side itself, never dropped by this list
            {"Transfer-Encoding", false},
            {"Content-Length", false},
            // end to end
            {"Authorization", false},
            {"WWW-Authenticate", false},
            {"Set-Cookie", false},
            {"Host", false},
            {"Trailers", false},
            {"T", false},
            {"Connection ", false},
            {"X-Connection", false},
            {"", false},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(isHopByHopHeader(c.text), c.expected) << c.text;
    }
}

// a: the Connection field's value, b: the field name.
TEST(HopByHop, NamesTheConnectionHeaderLists)
{
    const PairCase cases[] = {
            {"close, X-Hop", "x-hop", true},
            {"X-A,X-Hop ,X-B", "X-Hop", true},
            {"X-Hop", "X-Hop-2", false},
            {"close", "close", true}, // not a field name, and harmless
            {"", "X-Hop", false},
            {"a,,b", "", false},
            // the framing stays: each side writes its own
            {"Content-Length, Transfer-Encoding", "content-length", false},
            {"Content-Length, Transfer-Encoding", "Transfer-Encoding", false},
    };
    for (const PairCase &c : cases) {
        EXPECT_EQ(isConnectionOption(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }
}

} // namespace
