// Cuts a configuration file into tokens: quoted strings, names and single punctuation bytes.
#ifndef LIB_FILELEX_H
#define LIB_FILELEX_H

#include <cstddef>
#include <cstdio>

struct Lexer;

// Lexer over `file` (borrowed) at line 1 with no error; none when memory is short.
[[nodiscard]] Lexer *lexCreate(FILE *file);
// Lexer over the `length` bytes at `text` (borrowed, not NUL terminated), with the rules of
// a file lexer; none when memory is short.
[[nodiscard]] Lexer *lexCreateText(const char *text, size_t length);
// Frees the error text and the lexer; none is accepted. Always 1.
int lexDestroy(Lexer *lexer);

int lexGetError(const Lexer *lexer);
int lexSetError(Lexer *lexer, int code);
// Borrowed; none until set.
const char *lexGetErrorString(const Lexer *lexer);
// Stores a copy, freeing the previous text; 0 when the copy cannot be made.
int lexSetErrorString(Lexer *lexer, const char *text);
// 1 plus the newlines consumed so far (those inside quoted strings included).
int lexGetLineNumber(const Lexer *lexer);

// The next token written into `buffer`, which holds at least maxLength + 1 bytes, NUL
// terminated; returns `buffer`. None at end of input (end of file, a 0x00 or 0xFF byte),
// inside an unterminated quoted string, or when a token is longer than maxLength bytes (then
// the error is 1, "token exceeded maximum token length"). Tokens: the bytes of a double-quoted
// string without the quotes (no escapes); a name (a letter, digit or ':' followed by letters,
// digits, '.', ':' or '_'); one of  < = / ! - > ?  alone. Space, tab, CR and LF separate
// tokens; every other byte is skipped.
char *lexFile(Lexer *lexer, char *buffer, int maxLength);

// Where the last token lies in the input, as byte offsets from the lexer's first byte.
struct LexSpan {
    size_t start; // its first byte; of a quoted string, the byte after the opening quote
    size_t end;   // one past its last byte; of a quoted string, the closing quote
    int quoted;   // 1 for a quoted string, which is never punctuation whatever it holds
    int open;     // 1 when the input ended inside this quoted string: `end` is where it ended
};

// The span of the token lexFile returned last; after lexFile returned none, the quoted
// string the input ended inside (`open` 1), else an empty span where the input ended (or
// where the token that was too long started). All zero before the first token.
LexSpan lexGetSpan(const Lexer *lexer);

#endif
