/*
 * Checks the conversion of date text to seconds since 1970, the conversion of calendar fields that
 * it relies on, and the matching of text against character masks. A refused date gives -1 and a
 * warning, read back from EsiTestLog. The calendar conversion is compared with the platform's
 * timegm, and the mask tests also probe the limit of 256 characters.
 */
#include <string>

#include <gtest/gtest.h>

#include "esiDate.h"
#include "esi_test_callbacks.h"

namespace
{

TEST(EsiDate, ParseTable)
{
    esiTestInit(ESI_LOG_WARN);
    struct Case {
        const char *text;
        int64_t seconds;
    };
    // The first five rows are one instant in three layouts. The weekday is not checked against the
    // date: 1 January 2040 is accepted as both Sunday and Monday. Second 60 rolls over, so
    // 23:59:60 on 31 December 2016 equals the next midnight. Since -1 means refusal, the second
    // before 1970 has no value of its own.
    const Case cases[] = {
            {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
            {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
            {"Sun Nov  6 08:49:37 1994", 784111777},
            {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
            {"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777}, // leading blanks
            {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
            {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
            // Past the 32-bit range: parse and compare as they are.
            {"Sun, 01 Jan 2040 00:00:00 GMT", 2208988800},
            {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
            {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
            {"Monday, 01-Jan-40 00:00:00 GMT", 2208988800}, // two-digit years below 70: 20xx
            {"Sat Dec 31 23:59:60 2016", 1483228800},       // a leap second
            {"Thu, 31 Apr 2003 00:00:00 GMT", -1},
            {"Fri, 29 Feb 2002 00:00:00 GMT", -1},
            {"Thu, 29 Feb 1900 00:00:00 GMT", -1}, // centuries leap only by 400
            {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
            {"Mon, 01 Jan 1870 00:00:00 GMT", -1}, // year < 19xx
            {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
            {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
            {"Sun, 06 Nov 1994 08:00:62 GMT", -1},
            {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
            {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
            {"Sun, 06 Now 1994 08:49:37 GMT", -1}, // no such month
            {"Sun, 06 nov 1994 08:49:37 GMT", -1}, // months are case-sensitive
            {"", -1},
            {"   ", -1},
            {"Sunday", -1},
            {"Sun, 1994-11-06T08:49:37Z", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(esiParseDate(c.text), c.seconds) << c.text;
    }
    // No date at all gives 0, distinct from the -1 for text that cannot be read.
    EXPECT_EQ(esiParseDate(nullptr), 0);
}

TEST(EsiDate, RejectionsAreWarnings)
{
    esiTestInit(ESI_LOG_WARN);
    struct Case {
        const char *text;
        const char *line;
    };
    // Years are counted from 1900. 1894 becomes -6 and is refused by the layout's own check, while
    // 1969 becomes 69, passes that check and is refused later by esiImplodeTime, whose name the
    // message carries.
    const Case cases[] = {
            {"", "ESI: esiParseDate: empty string: ''"},
            {"Sunday", "ESI: esiParseDate: no space after weekday: 'Sunday'"},
            {"Sun, x", "ESI: esiParseDate: unrecognized date format: 'Sun, x'"},
            {"Thu, 31 Apr 2003 00:00:00 GMT", "ESI: esiParseDate: day out of range: "},
            {"Fri, 29 Feb 2002 00:00:00 GMT", "ESI: esiParseDate: leapyear check failure: "},
            {"Sun, 06 Nov 1894 08:49:37 GMT", "ESI: esiParseDate: RFC 1123 format: year < 0: "},
            {"Sun Nov  6 08:49:37 1894", "ESI: esiParseDate: asctime format: year < 0: "},
            {"Wed, 31 Dec 1969 23:59:59 GMT", "ESI: esiDate: esiImplodeTime: invalid year: 69"},
            {"Sun, 06 Jux 1994 08:49:37 GMT", "ESI: esiParseDate: invalid month: "},
            {"Sun, 06 Nov 1994 25:49:37 GMT", "ESI: esiParseDate: hour/min/sec out of range: "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(esiParseDate(c.text), -1) << c.text;
        // The log is not emptied between rows; the expected lines all differ, so earlier messages
        // do not add to the count.
        EXPECT_EQ(EsiTestLog::instance().count(c.line), 1) << c.text;
    }
}

TEST(EsiDate, ImplodeAgreesWithTheCalendar)
{
    // Every first of the month from 1970 to 2100 against timegm.
    for (int year = 70; year <= 200; ++year) {
        for (int month = 0; month < 12; ++month) {
            EsiTimeParts parts{};
            // Years count from 1900 and months from 0, as in struct tm. The last year, 200, is
            // 2100: divisible by 4 but no leap year, which shows from its March on.
            parts.year = year;
            parts.month = month;
            parts.dayOfMonth = 1;
            parts.hours = 13;
            struct tm t {
            };
            t.tm_year = year;
            t.tm_mon = month;
            t.tm_mday = 1;
            t.tm_hour = 13;
            int64_t got = 0;
            ASSERT_EQ(esiImplodeTime(&got, &parts), 1);
            ASSERT_EQ(got, static_cast<int64_t>(timegm(&t))) << year << "/" << month;
        }
    }
    EsiTimeParts parts{};
    parts.year = 100;
    parts.dayOfMonth = 1;
    // A positive offset is subtracted: midnight on 1 January 2000 is 946684800, and with 3600 the
    // result is 946681200.
    parts.utcOffset = 3600;
    int64_t got = 0;
    ASSERT_EQ(esiImplodeTime(&got, &parts), 1);
    EXPECT_EQ(got, 946684800 - 3600);
}

TEST(EsiDate, MaskTable)
{
    esiTestInit(ESI_LOG_ERROR);
    struct Case {
        const char *text;
        const char *mask;
        int match;
    };
    // With the mask "#? @" and the text "6 N", # takes the 6, ? takes nothing, and the space and @
    // match the rest. In "06 N" the ? takes the second digit. In "0x N" it does not take the x,
    // which then fails against the mask's space.
    const Case cases[] = {
            {"A", "@", 1},       {"a", "@", 0},        {"a", "$", 1},   {"A", "$", 0},
            {"7", "#", 1},       {"x", "#", 0},        {"f", "&", 1},   {"F", "&", 1},
            {"g", "&", 0},       {" ", "~", 1},        {"4", "~", 1},   {"x", "~", 0},
            {"6 N", "#? @", 1}, // "?" sees a space: not consumed
            {"06 N", "#? @", 1}, {"0x N", "#? @", 0},  {"ab", "ab", 1}, {"ab", "ac", 0},
            {"abc", "ab", 0}, // the mask's end needs the text's
            {"ab", "abc", 0},    {"abcdef", "ab*", 1}, {"", "*", 1},    {"", "", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(esiCheckMask(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
    }
}

TEST(EsiDate, MaskUndecidedWithin256CharactersFails)
{
    esiTestInit(ESI_LOG_ERROR);
    // With 255 characters the terminator is the 256th position looked at and still decides; with
    // 256 it would be the 257th, beyond the limit, so even identical strings do not match.
    const std::string at255(255, 'a');
    EXPECT_EQ(esiCheckMask(at255.c_str(), at255.c_str()), 1); // decided at its end
    const std::string at256(256, 'a');
    EXPECT_EQ(esiCheckMask(at256.c_str(), at256.c_str()), 0);
    EXPECT_EQ(EsiTestLog::instance().count("ESI: esiCheckMask: mask > 256"), 1);
    const std::string longer = at256 + "bbbb";
    EXPECT_EQ(esiCheckMask(longer.c_str(), longer.c_str()), 0);
    // Decided by "*" well within the limit.
    EXPECT_EQ(esiCheckMask(std::string(300, 'a').c_str(), (std::string(10, 'a') + "*").c_str()), 1);
}

} // namespace
