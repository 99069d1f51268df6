// Cuts a configuration file into tokens: quoted strings, names and single punctuation bytes.
#ifndef LIB_FILELEX_H
#define LIB_FILELEX_H

#include <cstdio>

struct Lexer;

// Lexer over `file` (borrowed) at line 1 with no error; none when memory is short.
[[nodiscard]] Lexer *lexCreate(FILE *file);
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

#endif
