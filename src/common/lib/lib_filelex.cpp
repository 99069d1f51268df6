#include "lib_filelex.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <type_traits>

struct Lexer {
    FILE *file;
    int line;
    int error;
    char *errorString;
    int pushedBack; // a byte read ahead by the last name, or kNone
};
static_assert(std::is_trivial_v<Lexer>);

namespace
{

constexpr int kNone = -2; // distinct from EOF (-1) and every byte value

// getc's result stays an int: with an unsigned plain char, a stored EOF would never compare
// equal to EOF again.
int nextByte(Lexer *lexer)
{
    if (lexer->pushedBack != kNone) {
        int c = lexer->pushedBack;
        lexer->pushedBack = kNone;
        return c;
    }
    return getc(lexer->file);
}

bool isEndOfInput(int c)
{
    return c == EOF || c == 0x00 || c == 0xFF;
}

bool startsName(int c)
{
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == ':';
}

bool continuesName(int c)
{
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' || c == '_';
}

bool isPunctuation(int c)
{
    return c == '<' || c == '=' || c == '/' || c == '!' || c == '-' || c == '>' || c == '?';
}

char *tooLong(Lexer *lexer)
{
    lexer->error = 1;
    lexSetErrorString(lexer, "token exceeded maximum token length");
    return nullptr;
}

} // namespace

Lexer *lexCreate(FILE *file)
{
    auto *lexer = static_cast<Lexer *>(calloc(1, sizeof(Lexer)));
    if (lexer == nullptr) {
        return nullptr;
    }
    lexer->file = file;
    lexer->line = 1;
    lexer->pushedBack = kNone;
    return lexer;
}

int lexDestroy(Lexer *lexer)
{
    if (lexer != nullptr) {
        free(lexer->errorString);
        free(lexer);
    }
    return 1;
}

int lexGetError(const Lexer *lexer)
{
    return lexer != nullptr ? lexer->error : 0;
}

int lexSetError(Lexer *lexer, int code)
{
    if (lexer == nullptr) {
        return 0;
    }
    lexer->error = code;
    return 1;
}

const char *lexGetErrorString(const Lexer *lexer)
{
    return lexer != nullptr ? lexer->errorString : nullptr;
}

int lexSetErrorString(Lexer *lexer, const char *text)
{
    if (lexer == nullptr || text == nullptr) {
        return 0;
    }
    char *copy = strdup(text);
    if (copy == nullptr) {
        return 0;
    }
    free(lexer->errorString);
    lexer->errorString = copy;
    return 1;
}

int lexGetLineNumber(const Lexer *lexer)
{
    return lexer != nullptr ? lexer->line : 0;
}

char *lexFile(Lexer *lexer, char *buffer, int maxLength)
{
    if (lexer == nullptr || buffer == nullptr || maxLength < 0) {
        return nullptr;
    }
    for (;;) {
        int c = nextByte(lexer);
        if (isEndOfInput(c)) {
            return nullptr;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            continue;
        }
        if (c == '\n') {
            ++lexer->line;
            continue;
        }
        if (c == '"') {
            int length = 0;
            for (;;) {
                c = nextByte(lexer);
                if (isEndOfInput(c)) {
                    return nullptr;
                }
                if (c == '"') {
                    break;
                }
                if (c == '\n') {
                    ++lexer->line;
                }
                // Checked before the store: the buffer holds maxLength bytes and the NUL.
                if (length >= maxLength) {
                    return tooLong(lexer);
                }
                buffer[length++] = static_cast<char>(c);
            }
            buffer[length] = '\0';
            return buffer;
        }
        if (isPunctuation(c)) {
            if (maxLength < 1) {
                return tooLong(lexer);
            }
            buffer[0] = static_cast<char>(c);
            buffer[1] = '\0';
            return buffer;
        }
        if (startsName(c)) {
            int length = 0;
            do {
                if (length >= maxLength) {
                    return tooLong(lexer);
                }
                buffer[length++] = static_cast<char>(c);
                c = nextByte(lexer);
            } while (continuesName(c));
            lexer->pushedBack = c;
            buffer[length] = '\0';
            return buffer;
        }
        // Any other byte is skipped.
    }
}
