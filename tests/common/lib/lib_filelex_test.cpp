#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_filelex.h"
#include "vx_guard_page.h"
#include "vx_memory.h"

// Found by argument-dependent lookup, so beside LexSpan in the global namespace.
static bool operator==(const LexSpan &a, const LexSpan &b)
{
    return a.start == b.start && a.end == b.end && a.quoted == b.quoted && a.open == b.open;
}

static void PrintTo(const LexSpan &s, std::ostream *out)
{
    *out << "{" << s.start << ", " << s.end << ", " << s.quoted << ", " << s.open << "}";
}

namespace
{

struct FileClose {
    void operator()(FILE *f) const noexcept
    {
        fclose(f);
    }
};

// Every token of `input` with its span, and the lexer's error, line and last span when it
// stopped.
struct LexResult {
    std::vector<std::string> tokens;
    std::vector<LexSpan> spans;
    int error;
    int line;
    LexSpan last;
};

LexResult lexEach(Lexer *lexer, int maxLength)
{
    LexResult result{{}, {}, 0, 0, {}};
    std::vector<char> buffer(static_cast<size_t>(maxLength) + 1);
    while (char *token = lexFile(lexer, buffer.data(), maxLength)) {
        result.tokens.emplace_back(token);
        result.spans.push_back(lexGetSpan(lexer));
    }
    result.error = lexGetError(lexer);
    result.line = lexGetLineNumber(lexer);
    result.last = lexGetSpan(lexer);
    return result;
}

// The lexer over a file and over the same bytes in memory must agree in everything.
LexResult lexAll(const std::string &input, int maxLength = 4095)
{
    std::string copy = input; // fmemopen wants a writable buffer of non-zero size
    copy.push_back('\0');
    std::unique_ptr<FILE, FileClose> file(fmemopen(copy.data(), input.size() + 1, "r"));
    VxOwned<Lexer, lexDestroy> fromFile(lexCreate(file.get()));
    LexResult result = lexEach(fromFile.get(), maxLength);
    VxOwned<Lexer, lexDestroy> fromText(lexCreateText(input.data(), input.size()));
    LexResult text = lexEach(fromText.get(), maxLength);
    EXPECT_EQ(text.tokens, result.tokens) << input;
    EXPECT_EQ(text.spans, result.spans) << input;
    EXPECT_EQ(text.error, result.error) << input;
    EXPECT_EQ(text.line, result.line) << input;
    // The file's extra NUL ends the input where the text ends.
    EXPECT_EQ(text.last, result.last) << input;
    return result;
}

using Tokens = std::vector<std::string>;

TEST(FileLex, CutsTokens)
{
    struct Case {
        std::string input;
        Tokens tokens;
    } cases[] = {
            {"<Config a=\"1\"/>", {"<", "Config", "a", "=", "1", "/", ">"}},
            {"<!-- x -->", {"<", "!", "-", "-", "x", "-", "-", ">"}},
            {"<?xml version=\"1.0\"?>", {"<", "?", "xml", "version", "=", "1.0", "?", ">"}},
            {"a.b:c_d", {"a.b:c_d"}},
            {":ns", {":ns"}},
            {"_x .y", {"x", "y"}},                 // '_' and '.' cannot start a name
            {"&amp; 'single'", {"amp", "single"}}, // other bytes are skipped
            {"\"&amp;\"", {"&amp;"}},              // quoted text is kept verbatim
            {"\"a\nb\"", {"a\nb"}},                // newlines inside quotes are kept
            {"\"\"", {""}},                        // an empty quoted string is a token
            {"\"<\"", {"<"}},                      // indistinguishable from the tag byte
            {"caf\xc3\xa9 x", {"caf", "x"}},       // bytes 0x80..0xFE are skipped
            {"a\tb\r\nc", {"a", "b", "c"}},
            {"ab<cd", {"ab", "<", "cd"}}, // the byte after a name is kept
    };
    for (const Case &c : cases) {
        LexResult r = lexAll(c.input);
        EXPECT_EQ(r.tokens, c.tokens) << c.input;
        EXPECT_EQ(r.error, 0) << c.input;
    }
}

TEST(FileLex, EndOfInputBytes)
{
    struct Case {
        std::string input;
        Tokens tokens;
    } cases[] = {
            {std::string("a\0b", 3), {"a"}},
            {"a\xff"
             "b",
             {"a"}},
            {"\"open", {}}, // unterminated quoted string
            {std::string("\"x\0y\"", 5), {}},
            {"", {}},
    };
    for (const Case &c : cases) {
        LexResult r = lexAll(c.input);
        EXPECT_EQ(r.tokens, c.tokens);
        EXPECT_EQ(r.error, 0);
    }
}

TEST(FileLex, CountsLines)
{
    EXPECT_EQ(lexAll("").line, 1);
    EXPECT_EQ(lexAll("a\nb\n\nc").line, 4);
    EXPECT_EQ(lexAll("\"x\ny\nz\"").line, 3);
    EXPECT_EQ(lexAll("name\n").line, 2);
}

TEST(FileLex, LengthLimitCountsEveryStoredByte)
{
    struct Case {
        std::string input;
        int maxLength;
        size_t tokens;
        int error;
    } cases[] = {
            {std::string(4095, 'n'), 4095, 1, 0},
            {std::string(4096, 'n'), 4095, 0, 1},
            {"\"" + std::string(4095, 'q') + "\"", 4095, 1, 0},
            {"\"" + std::string(4096, 'q') + "\"", 4095, 0, 1},
            {"abc", 3, 1, 0},
            {"abcd", 3, 0, 1},
            {"<", 0, 0, 1},
    };
    for (const Case &c : cases) {
        LexResult r = lexAll(c.input, c.maxLength);
        EXPECT_EQ(r.tokens.size(), c.tokens) << c.input.size();
        EXPECT_EQ(r.error, c.error) << c.input.size();
    }
}

// The token buffer ends at a page that cannot be touched: one byte too many would crash.
TEST(FileLex, NeverWritesPastTheTokenBuffer)
{
    for (const std::string &input :
         {std::string(5000, 'n'), "\"" + std::string(5000, 'q') + "\"", std::string(4095, 'n')}) {
        std::string copy = input;
        std::unique_ptr<FILE, FileClose> file(fmemopen(copy.data(), copy.size(), "r"));
        VxOwned<Lexer, lexDestroy> lexer(lexCreate(file.get()));
        GuardedBytes buffer(std::string(4095, ' ')); // 4095 bytes and the NUL: 4096
        ASSERT_NE(buffer.data(), nullptr);
        char *token = lexFile(lexer.get(), buffer.data(), 4095);
        if (input.size() == 4095) {
            ASSERT_NE(token, nullptr);
            EXPECT_EQ(strlen(token), 4095u);
        } else {
            EXPECT_EQ(token, nullptr);
            EXPECT_STREQ(lexGetErrorString(lexer.get()), "token exceeded maximum token length");
        }
    }
}

TEST(FileLex, ReportsWhereEachTokenLies)
{
    using Spans = std::vector<LexSpan>;
    struct Case {
        std::string input;
        Spans spans;
        LexSpan last;
    } cases[] = {
            {"<a b=\"xy\"/>",
             {{0, 1, 0, 0},
              {1, 2, 0, 0},
              {3, 4, 0, 0},
              {4, 5, 0, 0},
              {6, 8, 1, 0},
              {9, 10, 0, 0},
              {10, 11, 0, 0}},
             {11, 11, 0, 0}},
            {"ab<", {{0, 2, 0, 0}, {2, 3, 0, 0}}, {3, 3, 0, 0}}, // the byte after a name
            {" \t'&x", {{4, 5, 0, 0}}, {5, 5, 0, 0}},            // skipped bytes count
            {"\"\"", {{1, 1, 1, 0}}, {2, 2, 0, 0}},
            {"\"<\"", {{1, 2, 1, 0}}, {3, 3, 0, 0}},
            {"a \"open\nsecret", {{0, 1, 0, 0}}, {3, 14, 1, 1}}, // to where the input ends
            {std::string("\"x\0y\"", 5), {}, {1, 2, 1, 1}},      // a NUL ends it
            {std::string("a\0b", 3), {{0, 1, 0, 0}}, {1, 1, 0, 0}},
            {"", {}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        VxOwned<Lexer, lexDestroy> lexer(lexCreateText(c.input.data(), c.input.size()));
        LexResult r = lexEach(lexer.get(), 4095);
        EXPECT_EQ(r.spans, c.spans) << c.input;
        EXPECT_EQ(r.last, c.last) << c.input;
        EXPECT_EQ(lexAll(c.input).spans, c.spans) << c.input;
    }
}

TEST(FileLex, TextLexerWithoutText)
{
    VxOwned<Lexer, lexDestroy> lexer(lexCreateText(nullptr, 5));
    char buffer[8];
    EXPECT_EQ(lexFile(lexer.get(), buffer, 7), nullptr);
    EXPECT_EQ(lexGetError(lexer.get()), 0);
    EXPECT_EQ(lexGetSpan(nullptr).end, 0u);
}

TEST(FileLex, ErrorAccessors)
{
    VxOwned<Lexer, lexDestroy> lexer(lexCreate(nullptr));
    EXPECT_EQ(lexGetError(lexer.get()), 0);
    EXPECT_EQ(lexGetErrorString(lexer.get()), nullptr);
    EXPECT_EQ(lexSetError(lexer.get(), 7), 1);
    EXPECT_EQ(lexGetError(lexer.get()), 7);
    EXPECT_EQ(lexSetErrorString(lexer.get(), "one"), 1);
    EXPECT_EQ(lexSetErrorString(lexer.get(), "two"), 1);
    EXPECT_STREQ(lexGetErrorString(lexer.get()), "two");
    EXPECT_EQ(lexDestroy(nullptr), 1);
}

} // namespace
