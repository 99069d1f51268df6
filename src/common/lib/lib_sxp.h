// Event-driven reader for the XML subset of configuration files: elements with attributes,
// comments and processing instructions; no text content, entities, CDATA or DTDs.
//
// For the producers of files: values are taken verbatim, so "&amp;" stays five characters;
// and comments are cut into tokens like tags, so a double quote inside a comment opens a
// quoted string that runs to the next double quote, past any "-->" (what lies between is
// then part of the comment), and a word longer than 4095 bytes fails the parse there too.
#ifndef LIB_SXP_H
#define LIB_SXP_H

struct Lexer;
struct List;
struct Sxp;

// Called for every start tag with its attributes: a List of NVPair (owned by the reader,
// destroyed as soon as the handler returns; copy what you keep), newest first, so the LAST
// attribute of the tag is the head. None when the tag has no attributes. Nonzero to go on,
// zero to fail the parse.
using SxpStartFunc = int (*)(const char *name, List *attributes, void *callbackArg);
// Called for every end of an element with its name. Nonzero to go on, zero to fail.
using SxpEndFunc = int (*)(const char *name, void *callbackArg);

// Reader over the file at `path`, opened for reading; none when memory is short or the file
// cannot be opened (logged). Set both handlers and the argument before sxpParse.
[[nodiscard]] Sxp *sxpCreate(const char *path);
void sxpSetStartFunc(Sxp *sxp, SxpStartFunc function);
void sxpSetEndFunc(Sxp *sxp, SxpEndFunc function);
void sxpSetCallbackArg(Sxp *sxp, void *callbackArg);
const char *sxpGetFilename(const Sxp *sxp);
Lexer *sxpGetLexer(const Sxp *sxp);
// The lexer's current line.
int sxpGetLineNumber(const Sxp *sxp);
// 1 when the document's root element has been closed by its end tag; 0 on any error, logged
// with its line. The end handler is only ever called for an open element. Whatever the
// handlers built before a failure is the caller's to undo.
int sxpParse(Sxp *sxp);
// Frees the name, closes the file, destroys the lexer and the reader; none is accepted. 1.
int sxpDestroy(Sxp *sxp);

#endif
