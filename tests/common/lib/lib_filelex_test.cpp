#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_filelex.h"
#include "vx_guard_page.h"
#include "vx_memory.h"

namespace
{

struct FileClose {
    void operator()(FILE *f) const noexcept
    {
        fclose(f);
    }
};

// Every token of `input`, and the lexer's error and line when it stopped.
struct LexResult {
    std::vector<std::string> tokens;
    int error;
    int line;
};

LexResult lexAll(const std::string &input, int maxLength = 4095)
{
    std::string copy = input; // fmemopen wants a writable buffer of non-zero size
    copy.push_back('\0');
    std::unique_ptr<FILE, FileClose> file(fmemopen(copy.data(), input.size() + 1, "r"));
    VxOwned<Lexer, lexDestroy> lexer(lexCreate(file.get()));
    LexResult result{{}, 0, 0};
    std::vector<char> buffer(static_cast<size_t>(maxLength) + 1);
    while (char *token = lexFile(lexer.get(), buffer.data(), maxLength)) {
        result.tokens.emplace_back(token);
    }
    result.error = lexGetError(lexer.get());
    result.line = lexGetLineNumber(lexer.get());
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
