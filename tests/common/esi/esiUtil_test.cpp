/*
 * Exercises the process-wide settings and the small helpers for logging, strings, word lists and
 * time. Each successful initialisation publishes a new generation of settings that links to the
 * one before it through `replaced`, so pointers taken earlier are read again after later calls.
 * Tests that count log lines rely on esiTestInit having emptied the log first. Joined strings are
 * released with esiFree and word lists with esiNameListDestroy.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esiUtil.h"
#include "esi_test_callbacks.h"

namespace
{

TEST(EsiUtil, InitPublishesSettingsAndCapabilities)
{
    esiTestInit(ESI_LOG_TRACE, "edge-7", 3);
    EXPECT_STREQ(esiGetMyName(), "edge-7");
    EXPECT_STREQ(esiGetMyCapabilities(), "edge-7=\"ESI/1.0+\"");
    EXPECT_EQ(esiGetMaxIncludeDepth(), 3);
    EXPECT_EQ(esiGetCallBacks(), esiTestCallBacks());
    // Called directly because esiTestInit drops the lines its own initialisation writes; here
    // exactly the enter and exit lines are expected.
    esiUtilInit("edge-8", 4, ESI_LOG_TRACE, esiTestCallBacks());
    std::vector<std::string> lines = EsiTestLog::instance().take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ESI: esiUtilInit enter");
    EXPECT_EQ(lines[1], "ESI: esiUtilInit exit");
}

// A reload used to free the device name and capabilities string under the requests that read
// them: every generation now stays readable.
TEST(EsiUtil, ReinitialisationKeepsWhatRequestsRead)
{
    esiTestInit(ESI_LOG_ERROR, "first", 10);
    const char *name = esiGetMyName();
    const char *capabilities = esiGetMyCapabilities();
    const EsiSettings *first = esiGetSettings();
    for (int i = 0; i < 3; ++i) {
        esiTestInit(ESI_LOG_ERROR, "again", 5);
    }
    EXPECT_STREQ(name, "first");
    EXPECT_STREQ(capabilities, "first=\"ESI/1.0+\"");
    const EsiSettings *s = esiGetSettings();
    int hops = 0;
    // Walks from the newest generation back to the first. Three reinitialisations put it three
    // hops away, and the null check ends the walk if the chain does not reach it.
    while (s != nullptr && s != first) {
        s = s->replaced;
        ++hops;
    }
    EXPECT_EQ(s, first);
    EXPECT_EQ(hops, 3);
    EXPECT_EQ(esiUtilInit(nullptr, 1, 1, esiTestCallBacks()), -1);
    EXPECT_STREQ(esiGetMyName(), "again"); // a failed init leaves the generation in force
}

// Readers on other threads while settings are republished (run under TSan in the
// concurrency build too, through the cache test's reloads).
TEST(EsiUtil, ReadersSeeWholeGenerations)
{
    esiTestInit(ESI_LOG_ERROR, "a", 1);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            // Both strings are read through one pointer, so they must match. Separate getter calls
            // could fall on either side of a publication and pair "b" with the capabilities of
            // "cc".
            const EsiSettings *s = esiGetSettings();
            std::string expected = std::string(s->deviceName) + "=\"ESI/1.0+\"";
            // A failed assertion returns from this lambda only, so the reader ends while the
            // publishing loop goes on.
            ASSERT_EQ(expected, s->capabilities);
        }
    });
    for (int i = 0; i < 200; ++i) {
        esiUtilInit(i % 2 == 0 ? "b" : "cc", i, ESI_LOG_ERROR, esiTestCallBacks());
    }
    // Must come before the join, since the reader loops until it sees the flag.
    stop.store(true);
    reader.join();
}

TEST(EsiUtil, LogLevelThresholds)
{
    // The lines are counted, not identified: level 0 must leave none, level 3 three and level 6
    // all six.
    for (int level = 0; level <= 6; ++level) {
        esiTestInit(level);
        ESI_ERROR("ESI: test: error");
        ESI_WARN("ESI: test: warn");
        ESI_STATS("ESI: test: stats");
        ESI_DETAIL("ESI: test: detail");
        ESI_DEBUG("ESI: test: debug");
        ESI_TRACE("ESI: test: trace");
        EXPECT_EQ(EsiTestLog::instance().take().size(), static_cast<size_t>(level))
                << "level " << level;
    }
}

TEST(EsiUtil, StrJoin)
{
    struct Case {
        const char *a;
        const char *b;
        const char *joined; // none: none
    };
    // The separator appears only when both sides have text. The result is null only when both
    // sides are null; two empty strings give "".
    const Case cases[] = {
            {nullptr, nullptr, nullptr},
            {nullptr, "b", "b"},
            {"a", nullptr, "a"},
            {"", "b", "b"},
            {"a", "", "a"},
            {"", "", ""},
            {"x=1", "z=3", "x=1&z=3"},
    };
    for (const Case &c : cases) {
        char *joined = esiStrJoin(c.a, '&', c.b);
        if (c.joined == nullptr) {
            EXPECT_EQ(joined, nullptr);
        } else {
            ASSERT_NE(joined, nullptr);
            EXPECT_STREQ(joined, c.joined);
        }
        esiFree(joined);
    }
    EXPECT_STREQ(esiStrVal(nullptr), "null");
}

TEST(EsiUtil, SkipCutsInPlace)
{
    // A writable array, because esiSkip ends the text at the separator and returns the place after
    // it: "a=b=c" becomes "a" and "b=c".
    char text[] = "a=b=c";
    char *rest = esiSkip(text, '=');
    EXPECT_STREQ(text, "a");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "b=c");
    // rest + 2 is "c", which holds no separator, so there is nothing to return.
    EXPECT_EQ(esiSkip(rest + 2, '='), nullptr);
    EXPECT_EQ(esiSkip(nullptr, '='), nullptr);
}

TEST(EsiUtil, NameLists)
{
    struct Case {
        const char *text;
        std::vector<std::string> words;
    };
    // Runs of whitespace count as one separator. Text without words still gives a list, holding
    // just the ending null, so the loop below needs no special case.
    const Case cases[] = {
            {"  a  bc ", {"a", "bc"}}, {" \t\n\v\f\r", {}},          {"", {}},
            {"one", {"one"}},          {"x\ty\nz", {"x", "y", "z"}},
    };
    for (const Case &c : cases) {
        char **list = esiNameListCreate(c.text);
        ASSERT_NE(list, nullptr);
        std::vector<std::string> got;
        for (char **p = list; *p != nullptr; ++p) {
            got.emplace_back(*p);
        }
        EXPECT_EQ(got, c.words) << c.text;
        esiNameListDestroy(list);
    }
}

TEST(EsiUtil, CurrentTimeIsCachedAndCanBeFixed)
{
    // Above 2147483647, so the value would not fit a signed 32-bit time. It shows in esiGetCurTime
    // after the update call, which refreshes the cached time.
    esiSetTimeForTest(2208988800); // 2040-01-01
    esiUpdateCurTime();
    EXPECT_EQ(esiGetCurTime(), 2208988800);
    // Zero brings back the real clock; otherwise the rest of the process would stay in 2040.
    esiSetTimeForTest(0);
    esiUpdateCurTime();
    EXPECT_GE(esiGetCurTime(), time(nullptr) - 5);
    EXPECT_GT(esiGetMyPid(), 0);
    EXPECT_GT(esiGetMyThreadId(), 0u);
}

} // namespace
