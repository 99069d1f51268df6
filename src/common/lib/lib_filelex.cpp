#include "lib_filelex.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <type_traits>

struct Lexer {
    FILE *file;       // none: the bytes come from `text`
    const char *text; // borrowed
    size_t length;    // of `text`
    size_t offset;    // of the next byte to be read
    int line;
    int error;
    char *errorString;
    int pushedBack; // a byte read ahead by the last name, or kNone
    LexSpan span;
};
static_assert(std::is_trivial_v<Lexer>);

namespace
{

constexpr int kNone = -2; // distinct from EOF (-1) and every byte value

// getc's result stays an int: with an unsigned plain char, a stored EOF would never compare
// equal to EOF again.
int nextByte(Lexer *lexer)
{
    int c = EOF;
    if (lexer->pushedBack != kNone) {
        c = lexer->pushedBack;
        lexer->pushedBack = kNone;
    } else if (lexer->file != nullptr) {
        c = getc(lexer->file);
    } else if (lexer->offset < lexer->length) {
        c = static_cast<unsigned char>(lexer->text[lexer->offset]);
    }
    if (c != EOF) {
        ++lexer->offset;
    }
    return c;
}

void pushBack(Lexer *lexer, int c)
{
    lexer->pushedBack = c;
    if (c != EOF) {
        --lexer->offset;
    }
}

// The offset of the byte `c` just read, or of the end of input when it is EOF.
size_t offsetOf(const Lexer *lexer, int c)
{
    return c != EOF ? lexer->offset - 1 : lexer->offset;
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
    lexer->span.end = lexer->span.start;
    lexer->error = 1;
    lexSetErrorString(lexer, "token exceeded maximum token length");
    return nullptr;
}

// The rest of a quoted string whose opening quote has just been read.
char *readQuoted(Lexer *lexer, char *buffer, int maxLength)
{
    lexer->span = {lexer->offset, lexer->offset, 1, 0};
    int length = 0;
    for (;;) {
        int c = nextByte(lexer);
        if (isEndOfInput(c)) {
            lexer->span.end = offsetOf(lexer, c);
            lexer->span.open = 1;
            return nullptr;
        }
        if (c == '"') {
            lexer->span.end = offsetOf(lexer, c);
            buffer[length] = '\0';
            return buffer;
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
}

// The name that `c`, just read, starts; the byte after it is read again next time.
char *readName(Lexer *lexer, int c, char *buffer, int maxLength)
{
    lexer->span = {offsetOf(lexer, c), 0, 0, 0};
    int length = 0;
    do {
        if (length >= maxLength) {
            return tooLong(lexer);
        }
        buffer[length++] = static_cast<char>(c);
        c = nextByte(lexer);
    } while (continuesName(c));
    pushBack(lexer, c);
    lexer->span.end = lexer->offset;
    buffer[length] = '\0';
    return buffer;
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

Lexer *lexCreateText(const char *text, size_t length)
{
    Lexer *lexer = lexCreate(nullptr);
    if (lexer != nullptr && text != nullptr) {
        lexer->text = text;
        lexer->length = length;
    }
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
            lexer->span = {offsetOf(lexer, c), offsetOf(lexer, c), 0, 0};
            return nullptr;
        }
        if (c == '\n') {
            ++lexer->line;
        } else if (c == '"') {
            return readQuoted(lexer, buffer, maxLength);
        } else if (isPunctuation(c)) {
            lexer->span = {offsetOf(lexer, c), lexer->offset, 0, 0};
            if (maxLength < 1) {
                return tooLong(lexer);
            }
            buffer[0] = static_cast<char>(c);
            buffer[1] = '\0';
            return buffer;
        } else if (startsName(c)) {
            return readName(lexer, c, buffer, maxLength);
        }
        // Space, tab and CR separate tokens; any other byte is skipped.
    }
}

LexSpan lexGetSpan(const Lexer *lexer)
{
    return lexer != nullptr ? lexer->span : LexSpan{};
}
