/*
 * Checks the system helpers: bounded formatting with a heap retry, the tests on error numbers, and
 * check_file, which turns a failed stat into one log line and returns the error number. For
 * check_file most tests put in a fake stat that fails with a chosen errno, while the last test
 * uses real files to show that the system reports the same conditions. Log captures confirm both
 * the exact text and, where expected, silence.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vx_log_capture.h"
#include "vx_os.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ 12 ships no header for it): the size a block was asked for.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

namespace
{

TEST(VxOs, SnprintfReportsTheNeededLength)
{
    struct Case {
        size_t capacity;
        const char *text;
        int rc;        // 0: it fit
        size_t needed; // stored back, without the terminator
    } cases[] = {
            {16, "hello", 0, 5}, {6, "hello", 0, 5}, // exactly room for the terminator
            {5, "hello", 1, 5},                      // the terminator does not fit
            {1, "hello", 1, 5},  {1, "", 0, 0},
    };
    for (const Case &c : cases) {
        char buffer[16];
        // Goes in as the buffer size and comes back as the length the text needs, so a caller can
        // add one and allocate.
        size_t length = c.capacity;
        EXPECT_EQ(osSnprintf(buffer, &length, "%s", c.text), c.rc) << c.capacity << c.text;
        EXPECT_EQ(length, c.needed) << c.capacity << c.text;
        // When the text does not fit, the buffer still holds a terminated beginning: "hello" in 5
        // bytes leaves "hell", min(5, 4) = 4 characters.
        EXPECT_EQ(strlen(buffer), std::min(strlen(c.text), c.capacity - 1));
    }
    EXPECT_NE(osSnprintf(nullptr, nullptr, "x"), 0);
}

TEST(VxOs, SafeSnprintfReturnsTheCallersBufferWhenItFits)
{
    char buffer[32];
    char *result = osSafeSnprintf(buffer, sizeof buffer, "%s-%d", "abc", 42);
    // Getting the same pointer back is how a caller can tell that nothing was allocated.
    ASSERT_EQ(result, buffer);
    EXPECT_STREQ(result, "abc-42");
    osSafeSnprintfFree(buffer, result); // must leave the stack buffer alone
}

// The second pass formats the same arguments again: many of them, so that a reused
// va_list (already consumed by the first pass) would print garbage or crash.
TEST(VxOs, SafeSnprintfFormatsTheWholeTextASecondTime)
{
    LogCapture capture(LOG_DEBUG);
    // Far too small for the text, which forces the second pass into an allocated buffer.
    char buffer[8];
    const char *words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
    char *result = osSafeSnprintf(buffer, sizeof buffer, "%s %s %s %s %s %s %s %d %.1f %ld",
                                  words[0], words[1], words[2], words[3], words[4], words[5],
                                  words[6], 123456, 2.5, 9876543210L);
    const std::string expected =
            "alpha bravo charlie delta echo foxtrot golf 123456 2.5 9876543210";
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result, buffer);
    EXPECT_EQ(std::string(result), expected);
#if defined(__SANITIZE_ADDRESS__)
    // Exactly the needed length plus the terminator.
    EXPECT_EQ(__sanitizer_get_allocated_size(result), expected.size() + 1);
#endif
    // Takes both pointers because comparing them tells whether there is a heap block to release.
    osSafeSnprintfFree(buffer, result);
    EXPECT_TRUE(capture.contains(
            "DEBUG: vx_os: osSafeSnprintf: Buffer overrun, trying with alloc'd buffer."));
}

TEST(VxOs, SafeSnprintfLogsTheRetryOnlyAtDebugLevel)
{
    // One level below debug, so the retry still happens but must leave no line.
    LogCapture capture(LOG_DETAIL);
    char buffer[4];
    char *result = osSafeSnprintf(buffer, sizeof buffer, "%s", "too long for it");
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "too long for it");
    osSafeSnprintfFree(buffer, result);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(VxOs, OutOfHandles)
{
    struct Case {
        int error;
        int expected;
    } cases[] = {{EMFILE, 1}, {ENFILE, 1}, {24, 1}, {23, 1}, {0, 0}, {EINTR, 0}, {ENOMEM, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(osIsOutOfHandles(c.error), c.expected) << c.error;
    }
}

TEST(VxOs, SocketErrorText)
{
    char buffer[128];
    EXPECT_STREQ(socket_strerror(ECONNREFUSED, buffer, sizeof buffer), strerror(ECONNREFUSED));
    // An unknown error number must still give some text, so that callers can print the result
    // without testing it.
    EXPECT_NE(socket_strerror(99999, buffer, sizeof buffer), nullptr);
}

// Global because the fake replaces a plain function and can't carry state of its own. A test sets
// fakeError before it calls check_file.
int fakeError = 0;
int fakeCalls = 0;

// Follows the contract of stat: 0 on success, otherwise -1 with the reason in errno. It leaves the
// stat structure unfilled.
int fakeStat(const char *, struct stat *)
{
    ++fakeCalls;
    errno = fakeError;
    return fakeError == 0 ? 0 : -1;
}

class CheckFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Only the counter is reset; fakeError keeps its value from the previous test, so each
        // test has to set its own.
        fakeCalls = 0;
        osSetStatForTest(fakeStat);
    }
    void TearDown() override
    {
        // Null puts the real stat back, which the file system test below depends on.
        osSetStatForTest(nullptr);
    }
};

TEST_F(CheckFile, MessageByErrorNumber)
{
    const std::string head = "ERROR: vx_os: check_file: Error accessing /cfg/plugin-key.kdb. ";
    struct Case {
        // Written as numbers where the Linux errno value itself is part of what is expected. The
        // result of check_file must be this same number.
        int error;
        const char *text;
    } cases[] = {
            {13, "Search permission is denied for a component of the path prefix. Check the "
                 "filename and correct the plugin-cfg.xml if necessary."},
            {5, "An error occurred while reading from the file system. If the file exists, "
                "remove it and retry."},
            {36, "The length of the path is too large. Shorten the path and regenerate the "
                 "plugin-cfg.xml with the new value."},
            {2, "A component of path does not name an existing file or path is an empty "
                "string.  Check the filename and correct the plugin-cfg.xml if necessary."},
            {20, "A component of path prefix is not a directory. Check the filename and correct "
                 "the plugin-cfg.xml if necessary."},
            {40, "A loop exists in the symbolic links encountered during resolution of the path. "
                 "Correct the loop or specify a new file in plugin-cfg.xml."},
            {75, "If the file exists, delete it and try again."},
            {ENOMEM, "OS specific return code 12 "}, // any other number, trailing blank kept
    };
    for (const Case &c : cases) {
        LogCapture capture(LOG_ERROR);
        fakeError = c.error;
        EXPECT_EQ(check_file("/cfg/plugin-key.kdb"), c.error);
        std::vector<std::string> messages = capture.messages();
        // Exactly one line per failure; the test stops otherwise, as the next line reads the first
        // message.
        ASSERT_EQ(messages.size(), 1u) << c.error;
        EXPECT_EQ(messages[0], head + c.text);
    }
}

TEST_F(CheckFile, ReadableFileIsZeroAndSafkeyringIsNeverExamined)
{
    LogCapture capture(LOG_ERROR);
    fakeError = 0;
    EXPECT_EQ(check_file("/cfg/key.kdb"), 0);
    EXPECT_EQ(fakeCalls, 1);
    // From here on stat would fail, so the zero results and the unchanged call count show that the
    // two names below skip it. They also show that the word is matched in any case and behind a
    // directory.
    fakeError = ENOENT;
    EXPECT_EQ(check_file("SAFKEYRING://USER/RING"), 0);
    EXPECT_EQ(check_file("/x/SafKeyRing"), 0);
    EXPECT_EQ(fakeCalls, 1);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CheckFile, ControlBytesInThePathAreEscaped)
{
    LogCapture capture(LOG_ERROR);
    fakeError = ENOENT;
    EXPECT_EQ(check_file("/cfg/a\nERROR: forged"), ENOENT);
    std::vector<std::string> lines = capture.lines();
    // An unescaped newline would give a second line beginning with "ERROR: forged".
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/cfg/a\\x0aERROR: forged"), std::string::npos);
}

// The real stat, on files of a temporary directory.
TEST(VxOsCheckFile, RealFileSystem)
{
    char dir[] = "/tmp/vxcheckXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/file";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string loop = std::string(dir) + "/loop";
    // A link that points to itself, so following it can never end and stat gives ELOOP.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);

    LogCapture capture(LOG_ERROR);
    struct Case {
        std::string path;
        int error;
    } cases[] = {
            {file, 0},     {std::string(dir) + "/missing", ENOENT},
            {"", ENOENT},  {file + "/child", ENOTDIR},
            {loop, ELOOP}, {std::string(dir) + "/" + std::string(NAME_MAX + 1, 'n'), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check_file(c.path.c_str()), c.error) << c.path;
    }
    // Five of the six cases fail with one line each and the readable file writes none. The null
    // path is tried after this count, so it does not affect it.
    EXPECT_EQ(capture.lines().size(), 5u);
    EXPECT_EQ(check_file(nullptr), EINVAL);
    // unlink removes the link itself without following it. Both entries must go before rmdir,
    // which accepts only an empty directory.
    unlink(loop.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
