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

// Releases the path, the XML reader, every object started and not yet attached, a Log that
// did not become current, and, when `destroyConfig` is 1, the Config under construction
// (pass 0 after a successful parse: the Config belongs to the caller then). None is accepted.
// Always 1.
int configParserDestroy(ConfigParser *parser, int destroyConfig);

// The element handlers given to the XML reader; `parser` is the ConfigParser. 1 to go on, 0
// to fail the parse (status set, error logged).
int handleStartElement(const char *name, List *attributes, void *parser);
int handleEndElement(const char *name, void *parser);

// ==== Resolution at the end of Config (vx_config_parser_resolve.cpp) ====

// Links the finished model's objects: each route to the groups it names, each server group's
// primary and backup names to its servers (names without a server are logged and left out; a
// list left empty counts as none), derives for every URI "/x/*" the URI "/x" in its group,
// and gives the Config its route index. VX_PARSE_OK; VX_PARSE_INVALID when a route names a
// group the file lacks; VX_PARSE_NO_RESOURCE when memory is short (logged with `line`, the
// line of the Config's end).
[[nodiscard]] int configParserResolve(Config *config, int line);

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
