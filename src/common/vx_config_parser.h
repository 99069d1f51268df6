// Turns one XML configuration file into a complete Config: drives the XML reader, builds one
// model object per element, attaches it to the object it belongs to, and at the end of the
// Config element resolves the names that link objects (routes to groups, primary and backup
// names to servers) and derives the exact-match URIs.
//
// A parser lives for one load: created, parsed once, destroyed; it is used by one thread.
// Every object it built and did not hand on is released by configParserDestroy, whatever
// point the parse failed at.
#ifndef VX_CONFIG_PARSER_H
#define VX_CONFIG_PARSER_H

#include <cstddef>

struct Config;
struct ConfigParser;
struct List;
struct Log;

// Why a parse failed (configParserGetStatus).
enum : int {
    VX_PARSE_OK = 0,
    VX_PARSE_NO_RESOURCE = 3, // an object could not be created, or the file not opened
    VX_PARSE_INVALID = 4,     // the configuration is invalid
};

// New parser for the file at `path` (copied), with the module's behaviour: the file's Log
// element becomes the process's log once the whole file has been read, and load failures are
// also written to standard error and standard output. None when memory is short.
[[nodiscard]] ConfigParser *configParserCreate(const char *path);

// With 0, the Log element is read (configParserGetLog) but its file is neither opened nor
// made the current log: for tools that check a file without writing the module's log.
// Set before configParserParse. Always 1.
int configParserSetUseFileLog(ConfigParser *parser, int flag);
// With 0, failures go to the log only, not also to standard error and standard output.
// Always 1.
int configParserSetConsoleEcho(ConfigParser *parser, int flag);
// With 0, a custom WLM library the file names is not loaded (nor its code run): for tools
// and tests that only read the file. Always 1.
int configParserSetLoadLibraries(ConfigParser *parser, int flag);
// With 1, the parse goes on after an element's error to find the errors after it (the
// element is left out, its children unread); the file still fails to load, with the status
// of the first error. For tools that report every error. Always 1.
int configParserSetCollectErrors(ConfigParser *parser, int flag);
// With 1, what the parser would otherwise read leniently (an unknown element or attribute, a
// value it had to coerce or replace) is an error that fails the parse. Always 1.
int configParserSetStrict(ConfigParser *parser, int flag);

// 1 when the whole file has been read into a Config; 0 otherwise, with the status saying
// why and every error logged (each with its line where one applies). On success the file's
// log (when it names one that can be opened and differs from the current one) has become the
// current log, and the file has been echoed into the log at debug level with every password
// value masked.
int configParserParse(ConfigParser *parser);

int configParserGetStatus(const ConfigParser *parser);
// The Config under construction; after a successful parse, the finished one.
Config *configParserGetConfig(const ConfigParser *parser);
// The Log of the file's Log element; none when the file has none, when it was equivalent to
// the current log or could not be opened.
Log *configParserGetLog(const ConfigParser *parser);

// What the parse found wrong with the file: every error and every warning, in the order
// found, each with the line of the file it concerns (0: none, as for a file that cannot be
// opened). The text is the log line's message ("vx_config_parser: function: ..."); the
// level is LOG_ERROR or LOG_WARN. An error that does not fail the parse means a part of the
// file cannot work (a server left out, a server group without a usable server). The list
// keeps the first VX_PARSE_MAX_DIAGNOSTICS; the counts count them all.
constexpr int VX_PARSE_MAX_DIAGNOSTICS = 1000;
int configParserGetDiagnosticCount(const ConfigParser *parser);
int configParserGetErrorCount(const ConfigParser *parser);
int configParserGetWarningCount(const ConfigParser *parser);
// The `index`th diagnostic (0 is the first) with its level and line; none out of range.
const char *configParserGetDiagnostic(const ConfigParser *parser, int index, int *level, int *line);

// Releases the path, the XML reader, every object started and not yet attached, a Log that
// did not become current, and, when `destroyConfig` is 1, the Config under construction
// (pass 0 after a successful parse: the Config belongs to the caller then). None is accepted.
// Always 1.
int configParserDestroy(ConfigParser *parser, int destroyConfig);

// The element handlers given to the XML reader; `parser` is the ConfigParser. 1 to go on, 0
// to fail the parse (status set, error logged).
int handleStartElement(const char *name, List *attributes, void *parser);
int handleEndElement(const char *name, void *parser);

// ==== Between the parser's source files ====

// What a diagnostic says of the file.
enum : int {
    VX_NOTE_ERROR = 1,   // the file, or a part of it, cannot be used as written
    VX_NOTE_WARNING = 2, // loads as written, but likely not as meant
    VX_NOTE_LENIENT = 3, // read otherwise than written: a warning, an error when strict
};
// Logs the message (`format`, which starts "vx_config_parser: function: ") at the level of
// `kind` and records it as a diagnostic of `line`. A lenient reading under strict checking
// is logged as an error and sets the status VX_PARSE_INVALID. Always 1.
int configParserNote(ConfigParser *parser, int kind, int line, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
// 1 when the parse goes on after errors (configParserSetCollectErrors).
int configParserCollectsErrors(const ConfigParser *parser);
// The line of the element that made `object` (a Route or a ServerGroup of the Config); 0 when
// the parser did not make it.
int configParserGetLineOf(ConfigParser *parser, const void *object);

// ==== Resolution at the end of Config (vx_config_parser_resolve.cpp) ====

// Links the finished model's objects: each route to the groups it names, each server group's
// primary and backup names to its servers (names without a server are reported and left out;
// a list left empty counts as none), derives for every URI "/x/*" the URI "/x" in its group,
// and gives the Config its route index. Each error is reported at the line of its Route or
// ServerGroup; the first route that names a group the file lacks ends the resolution, unless
// errors are collected. VX_PARSE_OK; VX_PARSE_INVALID when a route names a group the file
// lacks; VX_PARSE_NO_RESOURCE when memory is short (reported at `line`, the line of the
// Config's end).
[[nodiscard]] int configParserResolve(ConfigParser *parser, Config *config, int line);

// ==== The masked echo (vx_config_parser_echo.cpp) ====

// Writes `text`, a configuration file's contents, as debug lines "Config: <line>" with the
// secret values masked, whatever their letter case, order or line breaks: the value of an
// attribute whose name contains "password", "passwd", "passphrase" or "secret", and the
// Value of a Property whose Name contains one of them. Quoted text left open at the end is masked
// too. Lines end at LF or CR and are cut into pieces of at most 1023 characters. Nothing is written
// unless debug is enabled.
void configParserEchoText(const char *text, size_t length);
// The file at `path` read whole and echoed as configParserEchoText does; nothing when debug
// is off or the file cannot be read.
void configParserEchoFile(const char *path);

#endif
