/*
 * Checks how the text of configuration settings becomes numbers and how the plug-in install root
 * is kept. Words that are not recognized fall back to a default, and for the port and priority
 * settings they also leave a warning, which a log capture lets the tests read. The install root is
 * a pointer shared by the whole process, so its test clears it before and after use.
 */
#include <climits>

#include <gtest/gtest.h>

#include "vx_global_settings.h"
#include "vx_log_capture.h"

namespace
{

TEST(GlobalSettings, BooleanIsTrueOnlyForTheWordTrue)
{
    // The whole text must be the word, in any mix of case. A leading blank or an extra letter
    // makes it false, as does a null pointer.
    struct Case {
        const char *text;
        int expected;
    } cases[] = {{"True", 1}, {"true", 1}, {"TRUE", 1},  {"tRuE", 1},  {"yes", 0},   {"1", 0},
                 {"on", 0},   {"", 0},     {" true", 0}, {"truex", 0}, {"false", 0}, {nullptr, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(stringToBoolean(c.text), c.expected) << (c.text ? c.text : "(none)");
    }
}

TEST(GlobalSettings, IntegerTakesTheLeadingDigitsAndClamps)
{
    // Leading blanks and a sign are accepted and reading stops at the first character that is no
    // digit, so "12abc" gives 12 and "abc" gives 0. Values out of range stop at the nearest limit
    // and do not wrap around.
    struct Case {
        const char *text;
        int expected;
    } cases[] = {
            {"60", 60},
            {"-5", -5},
            {"+7", 7},
            {"  42", 42},
            {"12abc", 12},
            {"abc", 0},
            {"", 0},
            {nullptr, 0},
            {"2147483647", INT_MAX},
            {"2147483648", INT_MAX},              // past the 32-bit range
            {"99999999999999999999999", INT_MAX}, // past the long range
            {"-2147483649", INT_MIN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stringToInteger(c.text), c.expected) << (c.text ? c.text : "(none)");
    }
}

TEST(GlobalSettings, PortSwitchWords)
{
    LogCapture log(LOG_WARN);
    EXPECT_EQ(stringToPortSwitch(nullptr), 0);
    EXPECT_EQ(stringToPortSwitch("HostHeader"), 0);
    EXPECT_EQ(stringToPortSwitch("WebServerPort"), 1);
    EXPECT_EQ(stringToPortSwitch("WEBSERVERPORT"), 1);
    // This check has to come before the next call, because the capture keeps what was logged. Up
    // to here a missing value and the known words must have raised no warning.
    EXPECT_FALSE(log.contains("not a recognized"));
    EXPECT_EQ(stringToPortSwitch("physical"), 0);
    EXPECT_TRUE(log.contains("WARNING: vx_config_parser: 'physical' is not a recognized "
                             "AppServerPortPreference, defaulting to 'HostHeader'"));
}

TEST(GlobalSettings, IISPriorityWords)
{
    LogCapture log(LOG_WARN);
    struct Case {
        const char *text;
        int expected;
    } cases[] = {{nullptr, 0}, {"high", 0}, {"Medium", 1}, {"LOW", 2}, {"urgent", 0}};
    // "urgent" gives the same 0 as "high" and as no value, so only the warning tells a mistake
    // from a choice.
    for (const Case &c : cases) {
        EXPECT_EQ(stringToIISPriority(c.text), c.expected) << (c.text ? c.text : "(none)");
    }
    EXPECT_TRUE(log.contains("WARNING: vx_config_parser: 'urgent' is not a recognized "
                             "IISPluginPriority level, defaulting to 'HIGH'"));
}

// Outside text in a warning cannot start a forged line.
TEST(GlobalSettings, WarningEscapesControlBytes)
{
    LogCapture log(LOG_WARN);
    // The newline must come out as the four characters \x0a, which keeps the warning on one line.
    stringToPortSwitch("x\nERROR: forged");
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("'x\\x0aERROR: forged'"));
}

TEST(GlobalSettings, InstallRootKeepsEqualTextAndReplacesOther)
{
    clearPluginInstallRootForTest();
    ASSERT_EQ(setPluginInstallRoot("/opt/a"), 1);
    const char *first = pluginInstallRoot.load();
    ASSERT_EQ(setPluginInstallRoot("/opt/a"), 1);
    // The pointers are compared, not the text: setting an equal path again must keep the stored
    // copy.
    EXPECT_EQ(pluginInstallRoot.load(), first);
    ASSERT_EQ(setPluginInstallRoot("/opt/b"), 1);
    EXPECT_STREQ(pluginInstallRoot.load(), "/opt/b");
    EXPECT_STREQ(first, "/opt/a"); // a reader holding the old text may still use it
    clearPluginInstallRootForTest();
    EXPECT_EQ(pluginInstallRoot.load(), nullptr);
}

} // namespace
