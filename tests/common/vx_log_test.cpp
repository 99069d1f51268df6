/*
 * Checks the log writers down to the byte, mostly by writing through a capture object and reading
 * its lines back. A capture is either installed as the current log, for the macros, or left
 * uninstalled and passed directly to the writer functions. The tests cover the line prefix, level
 * mapping, escaping of control bytes, line functions, the life of a Log and the system information
 * block. Several of them depend on the current log being the initial one again once a capture has
 * ended.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vx_log.h"
#include "vx_log_capture.h"

namespace
{

// [dd/Mon/yyyy:hh:mm:ss.fffff] pppppppp tttttttt - WORD: message
const std::regex lineFormat(R"(^\[(\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4})"
                            R"(:\d\d:\d\d:\d\d)\.\d{5}\] ([0-9a-f]{8}) ([0-9a-f]{8}) - )"
                            R"((PLUGIN|ERROR|WARNING|STATS|DETAIL|DEBUG|TRACE): (.*)$)");

// Pads to eight digits with leading zeros, as the prefix does: 255 becomes 000000ff.
std::string hex8(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

// "dd/Mon/yyyy:hh:mm:ss" of a local time, as the log prints it.
std::string localStamp(time_t t)
{
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Local time, not UTC, and the reentrant call keeps the result in this frame. tm_mon counts
    // from 0 and so indexes the table directly, while tm_year counts from 1900: 126 prints as
    // 2026.
    struct tm cal;
    localtime_r(&t, &cal);
    char text[32];
    snprintf(text, sizeof text, "%02d/%s/%4d:%02d:%02d:%02d", cal.tm_mday, months[cal.tm_mon],
             cal.tm_year + 1900, cal.tm_hour, cal.tm_min, cal.tm_sec);
    return text;
}

TEST(VxLog, EveryWriterWritesThePrefixByteForByte)
{
    LogCapture capture(LOG_TRACE, /*install=*/false);
    ASSERT_TRUE(capture.opened());
    Log *log = capture.log();
    // The clock may pass into a new second while the seven lines are written, so a stamp is
    // accepted if it equals any second from before to after.
    time_t before = time(nullptr);
    logError(log, "vx_log_test: e %d", 1);
    logWarn(log, "vx_log_test: w %s", "two");
    logStats(log, "vx_log_test: s");
    logDetail(log, "vx_log_test: d");
    logDebug(log, "vx_log_test: g");
    logTrace(log, "vx_log_test: t");
    logAt(0, log, "vx_log_test: p");
    time_t after = time(nullptr);

    // In the order of the calls above; PLUGIN is last because level 0 is written last, through
    // logAt.
    const char *words[] = {"ERROR", "WARNING", "STATS", "DETAIL", "DEBUG", "TRACE", "PLUGIN"};
    const char *texts[] = {"vx_log_test: e 1", "vx_log_test: w two", "vx_log_test: s",
                           "vx_log_test: d",   "vx_log_test: g",     "vx_log_test: t",
                           "vx_log_test: p"};
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 7u);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, lineFormat)) << lines[i];
        std::string stamp = m[1].str();
        bool inWindow = false;
        for (time_t t = before; t <= after; ++t) {
            inWindow = inWindow || stamp == localStamp(t);
        }
        EXPECT_TRUE(inWindow) << stamp;
        // The fraction is the microseconds with the last digit dropped.
        std::string expected = "[" + lines[i].substr(1, 26) + "] " + hex8(currentProcessId()) +
                               " " + hex8(currentThreadId()) + " - " + words[i] + ": " + texts[i];
        EXPECT_EQ(lines[i], expected);
        // Ties the first hex field to the system's own process id, not merely to what
        // currentProcessId returns.
        EXPECT_EQ(m[3].str(), hex8(static_cast<uint32_t>(getpid())));
    }
}

TEST(VxLog, TimestampHasExactlyFiveFractionDigits)
{
    char buffer[32];
    for (int i = 0; i < 50; ++i) {
        std::string stamp = getTime(buffer, sizeof buffer);
        // A small fraction has to keep its leading zeros: 42 microseconds is 000042, and without
        // the last digit 00004. Dropping zeros would make the stamp shorter than 26.
        ASSERT_EQ(stamp.size(), 26u) << stamp;
        EXPECT_TRUE(std::regex_match(
                stamp, std::regex(R"(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d\.\d{5})")))
                << stamp;
    }
}

// Numbers outside 0 to 6 have no word of their own and come out as TRACE, negative ones included.
TEST(VxLog, LevelWords)
{
    struct Case {
        int level;
        const char *word;
    } cases[] = {{0, "PLUGIN"}, {1, "ERROR"}, {2, "WARNING"}, {3, "STATS"},  {4, "DETAIL"},
                 {5, "DEBUG"},  {6, "TRACE"}, {7, "TRACE"},   {42, "TRACE"}, {-1, "TRACE"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(getLevelString(c.level), c.word) << c.level;
    }
}

TEST(VxLog, LogAtMapsAndTestsTheLevel)
{
    struct Case {
        int level;         // passed to logAt
        // Unsigned on purpose in the table: UINT32_MAX taken as a signed number would be -1 and
        // would refuse level 2, whereas the last row expects a WARNING line.
        uint32_t logLevel; // the Log's level
        const char *word;  // word of the line written, or none
    } cases[] = {
            {42, 6, nullptr}, // 42 writes nothing at all
            {0, 0, "PLUGIN"}, {0, 1, "PLUGIN"},
            {1, 1, "ERROR"},  {1, 0, nullptr},
            {2, 1, nullptr},  {2, 2, "WARNING"},
            {3, 3, nullptr}, // 3, 4 and 5 become TRACE: only a level-6 log writes them
            {3, 5, nullptr},  {3, 6, "TRACE"},
            {4, 6, "TRACE"},  {5, 5, nullptr},
            {5, 6, "TRACE"},  {6, 5, nullptr},
            {6, 6, "TRACE"},  {7, 6, "TRACE"},
            {-1, 6, "TRACE"}, {2, UINT32_MAX, "WARNING"}, // the comparison is unsigned
    };
    for (const Case &c : cases) {
        // A new capture per row, so that messages holds at most the line of this row.
        LogCapture capture(c.logLevel, /*install=*/false);
        logAt(c.level, capture.log(), "vx_log_test: at %d", c.level);
        std::vector<std::string> messages = capture.messages();
        if (c.word == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.level << " at " << c.logLevel;
        } else {
            ASSERT_EQ(messages.size(), 1u) << c.level << " at " << c.logLevel;
            // The text carries the level as it was passed, the word shows what it was mapped to.
            // Level 3 on a level 6 log gives "TRACE: vx_log_test: at 3".
            EXPECT_EQ(messages[0],
                      std::string(c.word) + ": vx_log_test: at " + std::to_string(c.level));
        }
    }
}

TEST(VxLog, LevelZeroIsWrittenAtEveryLevel)
{
    for (uint32_t level = 0; level <= LOG_TRACE; ++level) {
        LogCapture capture(level);
        VX_PLUGIN("vx_log_test: always");
        VX_ERROR("vx_log_test: error");
        std::vector<std::string> messages = capture.messages();
        // Stops here if nothing was written, since the next line reads the first message.
        ASSERT_GE(messages.size(), 1u) << level;
        EXPECT_EQ(messages[0], "PLUGIN: vx_log_test: always");
        // At level 0 the PLUGIN line stands alone; from level 1 upward the ERROR line joins it.
        EXPECT_EQ(messages.size(), level >= 1 ? 2u : 1u);
    }
}

TEST(VxLog, MacrosDoNotEvaluateArgumentsAboveTheLevel)
{
    LogCapture capture(LOG_DETAIL);
    // Counts how often an argument was evaluated. Callers rely on skipped arguments costing
    // nothing, and in turn must not put a needed side effect into a log call.
    int evaluated = 0;
    VX_DEBUG("vx_log_test: %d", ++evaluated);
    VX_TRACE("vx_log_test: %d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    VX_DETAIL("vx_log_test: %d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_FALSE(vxLogEnabled(LOG_DEBUG));
    EXPECT_TRUE(vxLogEnabled(LOG_DETAIL));
}

TEST(VxLog, InitialLogWritesNothingAndLogWithoutFileIsSilent)
{
    // Holds only if earlier tests put the initial log back, so a test that replaces vxLog has to
    // restore it before it ends.
    ASSERT_EQ(vxCurrentLog(), &initialLog);
    EXPECT_EQ(initialLog.level, LOG_ERROR);
    EXPECT_EQ(initialLog.file, nullptr);
    EXPECT_EQ(initialLog.fileName, nullptr);
    VX_ERROR("vx_log_test: nowhere");
    VX_PLUGIN("vx_log_test: nowhere");

    Log *log = logCreate();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->level, LOG_ERROR);
    logError(log, "vx_log_test: no file");
    EXPECT_EQ(logOpen(log), 0); // no name
    EXPECT_EQ(logOpen(nullptr), 0);
    // Setting a name succeeds even though the directory does not exist; the path is first tried by
    // logOpen, which then returns 0.
    EXPECT_EQ(logSetFilename(log, "/nonexistent-dir/x/y.log"), 1);
    EXPECT_STREQ(logGetFilename(log), "/nonexistent-dir/x/y.log");
    EXPECT_EQ(logOpen(log), 0);
    EXPECT_EQ(logSetFilename(nullptr, "x"), 0);
    EXPECT_EQ(logSetLevel(nullptr, 1), 0);
    EXPECT_EQ(logSetLogFunc(nullptr, nullptr), 0);
    logClose(log);
}

// Global because a line function gets no context pointer through which it could reach a test's own
// variables. Tests clear it before use.
std::vector<std::string> funcLines;

void recordLine(int level, const char *format, va_list args)
{
    char text[256];
    // Keeps at most 255 characters, so compare short lines only. The level is put in front, giving
    // for example "2|vx_log_test: w 2".
    vsnprintf(text, sizeof text, format, args);
    funcLines.push_back(std::to_string(level) + "|" + text);
}

TEST(VxLog, LineFunctionTakesEveryLineWithoutPrefix)
{
    funcLines.clear();
    LogCapture capture(LOG_TRACE, /*install=*/false);
    ASSERT_EQ(logSetLogFunc(capture.log(), recordLine), 1);
    logWarn(capture.log(), "vx_log_test: %s %d", "w", 2);
    // The function receives the mapped level, not the one passed in: 4 goes in and "6|" comes out.
    logAt(4, capture.log(), "vx_log_test: mapped");
    EXPECT_EQ(funcLines, (std::vector<std::string>{"2|vx_log_test: w 2", "6|vx_log_test: mapped"}));
    EXPECT_TRUE(capture.lines().empty()); // nothing goes to the file
    // A Log with a line function survives logClose; ASan would report the use otherwise.
    Log *log = logCreate();
    logSetLogFunc(log, recordLine);
    EXPECT_EQ(logClose(log), 1);
    EXPECT_EQ(log->logFunc, recordLine);
    // The function is taken off first, because logClose leaves a Log in place while one is set, as
    // the check above shows.
    logSetLogFunc(log, nullptr);
    logClose(log);
}

TEST(VxLog, LogsAreEquivalentTable)
{
    // Installed at debug level because logsAreEquivalent reports a missing name or Log to the
    // current log, and two checks below look for those lines.
    LogCapture capture(LOG_DEBUG);
    Log *a = logCreate();
    Log *b = logCreate();
    struct Case {
        const char *nameA;
        uint32_t levelA;
        const char *nameB;
        uint32_t levelB;
        int expected;
    } cases[] = {
            {"/tmp/x.log", 1, "/tmp/x.log", 1, 1}, {"/tmp/x.log", 6, "/tmp/x.log", 6, 1},
            {"/tmp/x.log", 1, "/tmp/x.log", 2, 0}, // same file, other level
            {"/tmp/x.log", 1, "/tmp/X.log", 1, 0}, // names compared case-sensitively
            {"/tmp/x.log", 1, "/tmp/y.log", 1, 0}, {nullptr, 1, "/tmp/x.log", 1, 0},
            {"/tmp/x.log", 1, nullptr, 1, 0},      {nullptr, 1, nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        // The names are heap copies owned by the Log, so the previous row's copy is released
        // before it is replaced. In the first round there is none, and free accepts null. The
        // fields are set directly so that a row can leave a Log without a name.
        free(a->fileName);
        free(b->fileName);
        a->fileName = c.nameA != nullptr ? strdup(c.nameA) : nullptr;
        b->fileName = c.nameB != nullptr ? strdup(c.nameB) : nullptr;
        a->level = c.levelA;
        b->level = c.levelB;
        EXPECT_EQ(logsAreEquivalent(a, b), c.expected)
                << (c.nameA ? c.nameA : "none") << " " << (c.nameB ? c.nameB : "none");
    }
    EXPECT_TRUE(capture.contains("DEBUG: vx_log: logsAreEquivalent: Null file ("));
    EXPECT_EQ(logsAreEquivalent(nullptr, b), 0);
    EXPECT_EQ(logsAreEquivalent(a, nullptr), 0);
    EXPECT_TRUE(capture.contains("DEBUG: vx_log: logsAreEquivalent:  Null logger ("));
    logClose(a);
    logClose(b);
}

TEST(VxLog, CloseNeverFreesTheInitialLogAndCleanupReturnsToIt)
{
    EXPECT_EQ(logClose(nullptr), 1);
    // Freeing the static log would be reported by ASan.
    EXPECT_EQ(logClose(&initialLog), 1);
    EXPECT_EQ(initialLog.level, LOG_ERROR);

    // The current log is the initial one (no Log element in the file): clean-up is harmless.
    ASSERT_EQ(vxCurrentLog(), &initialLog);
    EXPECT_EQ(logCloseCurrent(), 1);
    EXPECT_EQ(vxCurrentLog(), &initialLog);

    // A configured log is closed and vxLog points back at the initial one, never at none,
    // so the next start-up can test the level before any log is configured.
    Log *log = logCreate();
    // mkstemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/vxlogcloseXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed: logOpen opens the file by itself.
    close(fd);
    logSetFilename(log, path);
    ASSERT_EQ(logOpen(log), 1);
    vxLog.store(log);
    // This closes the Log that the local pointer still names, so the pointer is not used again
    // below.
    EXPECT_EQ(logCloseCurrent(), 1);
    EXPECT_EQ(vxCurrentLog(), &initialLog);
    VX_ERROR("vx_log_test: after clean-up");
    unlink(path);
}

TEST(VxLog, ARetiredLogIsKeptUntilTakenBackOrClosed)
{
    // Sets name and level but does not open the Log, so the path need not exist.
    auto make = [](const char *name, uint32_t level) {
        Log *log = logCreate();
        logSetFilename(log, name);
        logSetLevel(log, level);
        return log;
    };
    Log *kept = make("/tmp/vx-retired.log", LOG_WARN);
    Log *like = make("/tmp/vx-retired.log", LOG_WARN);
    // Same name but another level, which is enough to make it no match for the kept one.
    Log *other = make("/tmp/vx-retired.log", LOG_DEBUG);
    EXPECT_EQ(logRetire(kept), 1);
    EXPECT_EQ(logRetire(kept), 1); // kept once
    EXPECT_EQ(logTakeRetired(other), nullptr);
    // The Log handed back is the one that was retired, not the equal one used to look for it.
    EXPECT_EQ(logTakeRetired(like), kept);
    // Also proves that retiring twice stored a single entry; a second entry would be found here.
    EXPECT_EQ(logTakeRetired(like), nullptr); // taken back: no longer kept
    logRetire(kept);
    logClose(kept); // a closed Log is forgotten, never handed out again
    EXPECT_EQ(logTakeRetired(like), nullptr);
    EXPECT_EQ(logRetire(&initialLog), 1);
    EXPECT_EQ(logTakeRetired(&initialLog), nullptr); // the initial log is never kept
    logClose(like);
    logClose(other);
}

TEST(VxLog, EscapeWritesControlBytesAsHex)
{
    struct Case {
        const char *text;
        // The whole buffer size, terminator included, and at most the 64 bytes of the buffer
        // below. An escape takes four bytes, so a, b and an escaped newline need 2 + 4 + 1 = 7:
        // with 7 they fit and the rest is cut, with 6 the result ends after "ab".
        size_t length;
        const char *expected;
    } cases[] = {
            {"plain /a?b=c", 64, "plain /a?b=c"},
            {"a\r\nb", 64, "a\\x0d\\x0ab"},
            {"\t\x01\x1f\x7f", 64, "\\x09\\x01\\x1f\\x7f"},
            {"\x1b[31mred", 64, "\\x1b[31mred"},
            {"caf\xc3\xa9 \x80\xff", 64, "caf\xc3\xa9 \x80\xff"}, // bytes above 0x7f stay
            {"abcdef", 4, "abc"},                                 // cut, always terminated
            {"ab\ncd", 6, "ab"},                                  // an escape is never cut in half
            {"ab\ncd", 7, "ab\\x0a"},                             // exactly room for it
            {"", 1, ""},
    };
    for (const Case &c : cases) {
        char buffer[64];
        EXPECT_STREQ(logEscape(buffer, c.length, c.text), c.expected) << c.text;
    }
    char buffer[8];
    // "(null)" needs seven bytes with its terminator, so it fits into the eight here.
    EXPECT_STREQ(logEscape(buffer, sizeof buffer, nullptr), "(null)");
    // With no room at all there is nowhere to write a terminator, yet the caller still gets an
    // empty string it can print.
    EXPECT_STREQ(logEscape(nullptr, 0, "x"), "");
}

TEST(VxLog, WriterEscapesEveryControlByteOfTheWholeLine)
{
    // Every byte value, in the argument and in the format alike: the writer escapes the
    // line it formats, so no caller has to.
    LogCapture capture(LOG_ERROR);
    std::string expected;
    // Starts at 1 because a zero byte would end the string and leave nothing to print.
    for (int b = 1; b < 256; ++b) {
        char one[2] = {static_cast<char>(b), '\0'};
        VX_ERROR("vx_log_test: [%s]", one);
        char shown[8];
        // The control bytes are those below 0x20 and 0x7F. The others, those above 0x7F included,
        // must come through unchanged.
        if (b < 0x20 || b == 0x7F) {
            snprintf(shown, sizeof shown, "\\x%02x", b);
        } else {
            snprintf(shown, sizeof shown, "%c", b);
        }
        expected += std::string("vx_log_test: [") + shown + "]\n";
    }
    VX_ERROR("vx_log_test: tab\tin the format");
    expected += "vx_log_test: tab\\x09in the format\n";
    std::string written;
    for (const std::string &line : capture.lines()) {
        std::smatch m;
        // A raw newline in the message would split the line in two, and the second part would lack
        // the prefix this pattern asks for.
        ASSERT_TRUE(std::regex_match(line, m, lineFormat)) << line;
        // Group 6 is the text after the level word; groups 1 to 5 are the stamp, its month, the
        // two ids and the word.
        written += m[6].str() + "\n";
    }
    EXPECT_EQ(written, expected);
}

TEST(VxLog, OutsideTextCannotForgeALine)
{
    LogCapture capture(LOG_ERROR);
    // The text after the line break is a complete, well-formed prefix, so if the break got
    // through, the file would show an extra line that looks real.
    const char *host = "evil\r\n[01/Jan/2026:00:00:00.00000] 00000001 00000001 - ERROR: forged";
    VX_ERROR("vx_log_test: host '%s'", host);
    std::string longHost(10000, 'h');
    longHost += "\n- ERROR: forged";
    VX_ERROR("vx_log_test: long host '%s'", longHost.c_str()); // past the writer's buffers
    std::vector<std::string> lines = capture.lines();
    // Two calls must give exactly two lines, however many line breaks the arguments hold.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], lineFormat));
    EXPECT_NE(lines[0].find("evil\\x0d\\x0a["), std::string::npos);
    size_t run = lines[1].find(std::string(10000, 'h') + "\\x0a- ERROR");
    // Has to stop the test on failure: replace below would throw if given npos as its position.
    ASSERT_NE(run, std::string::npos);
    // std::regex recurses per character: match the line with its long run folded.
    EXPECT_TRUE(std::regex_match(lines[1].replace(run, 10000, "h"), lineFormat));
}

TEST(VxLog, LineFunctionGetsTheEscapedLine)
{
    funcLines.clear();
    LogCapture capture(LOG_TRACE, /*install=*/false);
    ASSERT_EQ(logSetLogFunc(capture.log(), recordLine), 1);
    logError(capture.log(), "vx_log_test: %s", "a\r\nb");
    // recordLine formats what it is given and escapes nothing itself, so the escapes must already
    // be in the text handed to it.
    EXPECT_EQ(funcLines, (std::vector<std::string>{"1|vx_log_test: a\\x0d\\x0ab"}));
}

TEST(VxLog, WritingKeepsErrno)
{
    LogCapture capture(LOG_ERROR);
    // Code that logs a failed call may look at errno afterwards, so the writer's own system calls
    // must not change it.
    errno = ENOENT;
    VX_ERROR("vx_log_test: keeps errno");
    EXPECT_EQ(errno, ENOENT);
}

TEST(VxLog, RlimitString)
{
    char buffer[32];
    EXPECT_STREQ(rlimitString(RLIM_INFINITY, buffer, sizeof buffer), "INFINITE");
    EXPECT_STREQ(rlimitString(1024, buffer, sizeof buffer), "1024");
    EXPECT_STREQ(rlimitString(0, buffer, sizeof buffer), "0");
    char small[4];
    // A limit that does not fit gives null instead of a cut number: 123456 needs seven bytes, and
    // "123" would pass for a valid limit.
    EXPECT_EQ(rlimitString(123456, small, sizeof small), nullptr); // printed as "[ERROR]"
    EXPECT_EQ(rlimitString(RLIM_INFINITY, small, sizeof small), nullptr);
}

TEST(VxLog, ResourceLimitLineShowsHardAndSoftApart)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) {
        GTEST_SKIP() << "needs a finite open-file limit";
    }
    struct rlimit lowered = saved;
    // Makes the two values differ by one, so that printing them in the wrong order is noticed.
    // With a hard limit of 4096 the line must show soft 4095.
    lowered.rlim_cur = saved.rlim_max - 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    LogCapture capture(LOG_ERROR);
    log_rlimit(capture.log(), LOG_PLUGIN, "NOFILES", RLIMIT_NOFILE);
    // Restored before the checks that could leave the test early, since the limit applies to the
    // whole process and so to later tests.
    setrlimit(RLIMIT_NOFILE, &saved);
    std::vector<std::string> messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "PLUGIN: NOFILES = hard: " + std::to_string(saved.rlim_max) +
                                   ", soft: " + std::to_string(saved.rlim_max - 1));
}

TEST(VxLog, SystemInformationBlock)
{
    // Level 1 log: every line of the block is level 0 and written all the same.
    LogCapture capture(LOG_ERROR);
    osLogSysInfo(capture.log(), "Apache/2.4.99 (Unix)");
    std::vector<std::string> m = capture.messages();
    // The checks below read by position up to m[10], so a wrong count has to stop the test here.
    ASSERT_EQ(m.size(), 11u);
    for (const std::string &line : m) {
        // Searching backward from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(line.rfind("PLUGIN: ", 0), 0u) << line;
    }
    EXPECT_EQ(m[0], "PLUGIN: Plugins loaded.");
    EXPECT_EQ(m[1], "PLUGIN: --------------------System Information-----------------------");
    EXPECT_TRUE(std::regex_match(m[2], std::regex(R"(PLUGIN: Bld version: [0-9.]+)"))) << m[2];
    EXPECT_TRUE(std::regex_match(m[3], std::regex(R"(PLUGIN: Bld date: .+, \d\d:\d\d:\d\d)")))
            << m[3];
    EXPECT_EQ(m[4], "PLUGIN: Webserver: Apache/2.4.99 (Unix)");
    EXPECT_TRUE(std::regex_match(m[5], std::regex(R"(PLUGIN: OS : Linux.*)"))) << m[5];
    // Zero-filled, and gethostname is given one byte less, so the name is terminated even if it
    // fills the space.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(m[6], std::string("PLUGIN: Hostname = ") + host);
    const std::regex limit(R"(PLUGIN: (NOFILES|MAX COREFILE SZ|DATA) = hard: (INFINITE|\d+), )"
                           R"(soft: (INFINITE|\d+))");
    std::smatch match;
    // The pattern accepts any of the three names; the check after each match then fixes which
    // limit belongs on which line.
    ASSERT_TRUE(std::regex_match(m[7], match, limit)) << m[7];
    EXPECT_EQ(match[1].str(), "NOFILES");
    ASSERT_TRUE(std::regex_match(m[8], match, limit)) << m[8];
    EXPECT_EQ(match[1].str(), "MAX COREFILE SZ");
    ASSERT_TRUE(std::regex_match(m[9], match, limit)) << m[9];
    EXPECT_EQ(match[1].str(), "DATA");
    EXPECT_EQ(m[10], "PLUGIN: --------------------------------------------------------------");
}

} // namespace
