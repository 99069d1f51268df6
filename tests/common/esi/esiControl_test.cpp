/*
 * Feeds Surrogate-Control header values to esiControlCreate and compares the resulting control
 * with tables of expected flags, lifetime, rules and dependencies. The fixture fixes the clock
 * before each test, so an expire time is an exact distance from the creation time. Rejected
 * headers yield null plus one message, read back through the shared EsiTestLog, which has to be
 * emptied between headers. The remaining tests pin the debug lines and the answers for a null
 * control.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esiControl.h"
#include "esiGroup.h"
#include "esiList.h"
#include "esi_test_callbacks.h"

namespace
{

constexpr int64_t now = 1800000000;
// The lifetime a control gets when no max-age applies to it, whether absent or aimed at another
// device.
constexpr int64_t day = 86400;
// The cap on max-age, 365 × 86400 seconds; the table probes it exactly and one second above.
constexpr int64_t year = 31536000;

// Copies the group names in list order, so the comparison also checks that dependencies keep the
// order of their depid directives.
std::vector<std::string> dependenciesOf(const EsiControl *control)
{
    std::vector<std::string> out;
    for (EsiListElement *e = esiListGetHead(esiControlGetDependencies(control)); e != nullptr;
         e = esiListGetNext(e)) {
        out.emplace_back(esiGroupRefGetName(static_cast<EsiGroupRef *>(esiListGetObj(e))));
    }
    return out;
}

class EsiControlTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        esiTestInit(ESI_LOG_WARN);
        esiSetTimeForTest(now);
    }
    void TearDown() override
    {
        esiSetTimeForTest(0);
    }
};

TEST_F(EsiControlTest, HeaderTable)
{
    struct Case {
        const char *header;
        int parse;
        int cache;
        int64_t lifetime;  // expire − create
        const char *rules; // none: none
        std::vector<std::string> dependencies;
    };
    // The cache flag needs a cacheid and no no-store, in either order; the rules are kept even
    // when no-store wins. A repeated cacheid replaces the earlier one, while each depid that
    // applies adds a name. A directive with a foreign target is dropped alone: max-age=10;other
    // leaves the lifetime at a day, and no-store;other leaves the cache flag at 1. Quotes protect
    // commas and spaces, so (id [lang],user) stays one value.
    const Case cases[] = {
            {"max-age=300, content=\"ESI/1.0\", cacheid=\"URL\", depid=\"news\"",
             1,
             1,
             300,
             "URL",
             {"news"}},
            {"no-store", 0, 0, day, nullptr, {}},
            {"content=\"x\"", 1, 0, day, nullptr, {}},
            {"cacheid=URL, no-store", 0, 0, day, "URL", {}},
            {"no-store cacheid=URL", 0, 0, day, "URL", {}},
            // Leading digits; none count as 0.
            {"max-age=abc, cacheid=URL", 0, 1, 0, "URL", {}},
            {"max-age=12abc", 0, 0, 12, nullptr, {}},
            {"max-age=-5", 0, 0, 0, nullptr, {}},
            // Saturating at one year, however long the digits.
            {"max-age=31536000", 0, 0, year, nullptr, {}},
            {"max-age=31536001", 0, 0, year, nullptr, {}},
            {"max-age=99999999999999999999999999999999", 0, 0, year, nullptr, {}},
            // Targets: whole words compared with the device name ("VX-ESI").
            {"max-age=10;other, cacheid=URL", 0, 1, day, "URL", {}},
            {"max-age=10;VX-ESI, cacheid=URL", 0, 1, 10, "URL", {}},
            {"max-age=10;VX-ESI", 0, 0, 10, nullptr, {}},
            {"max-age=10 ; VX-ESI content=x", 1, 0, 10, nullptr, {}},
            {"max-age=10;VX", 0, 0, day, nullptr, {}},
            {"max-age=10;VX-ESI2", 0, 0, day, nullptr, {}},
            {"max-age=10;vx-esi", 0, 0, day, nullptr, {}},
            {"content=\"ESI/1.0\";other", 0, 0, day, nullptr, {}},
            {"no-store;other, cacheid=URL", 0, 1, day, "URL", {}},
            // White space alone separates; the last unquoted value runs to the end.
            {"cacheid=URL max-age=60", 0, 1, 60, "URL", {}},
            {"max-age = 30", 0, 0, 30, nullptr, {}},
            {"cacheid=\"(a)\", cacheid=\"URL\"", 0, 1, day, "URL", {}},
            {"cacheid=\"(id [lang],user)\"", 0, 1, day, "(id [lang],user)", {}},
            // Backslashes stay in a quoted value.
            {"cacheid=\"a\\\"b\"", 0, 1, day, "a\\\"b", {}},
            {"depid=a, depid=b;other, depid=\"c d\"", 0, 0, day, nullptr, {"a", "c d"}},
            {"serial, cacheid=()", 0, 1, day, "()", {}},
            {"", 0, 0, day, nullptr, {}},
            {" , ,", 0, 0, day, nullptr, {}},
            {"cacheid=,max-age=5", 0, 1, 5, "", {}},
    };
    for (const Case &c : cases) {
        EsiControl *control = esiControlCreate(nullptr, c.header);
        ASSERT_NE(control, nullptr) << c.header;
        EXPECT_EQ(esiControlShouldParse(control), c.parse) << c.header;
        EXPECT_EQ(esiControlGetShouldCache(control), c.cache) << c.header;
        EXPECT_EQ(esiControlGetCreateTime(control), now) << c.header;
        EXPECT_EQ(esiControlGetExpireTime(control) - now, c.lifetime) << c.header;
        // Null means that no cacheid applied; the last row has a cacheid with nothing before the
        // comma and expects an empty string instead.
        if (c.rules == nullptr) {
            EXPECT_EQ(esiControlGetRules(control), nullptr) << c.header;
        } else {
            EXPECT_STREQ(esiControlGetRules(control), c.rules) << c.header;
        }
        EXPECT_EQ(dependenciesOf(control), c.dependencies) << c.header;
        esiControlDestroy(control);
    }
}

TEST_F(EsiControlTest, RejectedHeaders)
{
    struct Case {
        const char *header;
        const char *error;
    };
    // One bad directive rejects the whole header, even after a good one such as max-age=60. An
    // equals sign that ends the header counts as no value. In the last row the backslash escapes
    // the second quote, so the quoted value has no end.
    const Case cases[] = {
            {"content", "ESI: esiControlCreate: no value for 'content'"},
            {"max-age=60, content", "ESI: esiControlCreate: no value for 'content'"},
            {"content=", "ESI: esiControlCreate: no value for 'content'"},
            {"cacheid", "ESI: esiControlCreate: no value for 'cacheid'"},
            {"depid, cacheid=URL", "ESI: esiControlCreate: no value for 'depid'"},
            {"max-age=", "ESI: esiControlCreate: no value for 'max-age'"},
            {"max-age;VX-ESI", "ESI: esiControlCreate: no value for 'max-age'"},
            {"cacheid=\"(a)", "ESI: esiControlCreate: no closing \" in Surrogate-Control header "
                              "value"},
            {"cacheid=\"(a)\\\"", "ESI: esiControlCreate: no closing \" in Surrogate-Control "
                                  "header value"},
    };
    for (const Case &c : cases) {
        // Empties the log first, so that the lines taken after the call belong to this header.
        EsiTestLog::instance().take();
        EXPECT_EQ(esiControlCreate(nullptr, c.header), nullptr) << c.header;
        const std::vector<std::string> lines = EsiTestLog::instance().take();
        ASSERT_EQ(lines.size(), 1U) << c.header;
        EXPECT_EQ(lines[0], c.error) << c.header;
    }
    // A directive for another device is not read at all, its missing value included.
    EsiControl *control = esiControlCreate(nullptr, "content;other");
    EXPECT_NE(control, nullptr);
    esiControlDestroy(control);
    // A null header is refused too, whereas an empty one gives a control with the defaults.
    EXPECT_EQ(esiControlCreate(nullptr, nullptr), nullptr);
}

TEST_F(EsiControlTest, LogLines)
{
    // The fixture's warning level keeps these lines out of the log, so the level is changed first.
    esiTestInit(ESI_LOG_DEBUG);
    EsiControl *control =
            esiControlCreate(nullptr, "max-age=10;other, foo=1, serial, no-store, cacheid=URL");
    ASSERT_NE(control, nullptr);
    std::vector<std::string> lines = EsiTestLog::instance().take();
    // The skipped max-age gets no name/value line, an unknown directive is logged and passed over,
    // and no-store still lets the following cacheid be read. The caching verdict comes once, after
    // the last directive.
    const std::vector<std::string> expected = {
            "ESI: esiControlCreate: skipping 'max-age'; targetted for 'other'",
            "ESI: esiControlCreate: name='foo', value='1'",
            "ESI: esiControlCreate: unknown directive: foo",
            "ESI: esiControlCreate: name='serial', value='null'",
            "ESI: esiControlCreate: serial",
            "ESI: esiControlCreate: name='no-store', value='null'",
            "ESI: esiControlCreate: no store",
            "ESI: esiControlCreate: name='cacheid', value='URL'",
            "ESI: esiControlCreate: don't cache it",
            "ESI: esiControlCreate: success",
    };
    ASSERT_GE(lines.size(), 1U);
    // With position 0, rfind tests for a prefix; what follows 0x is not compared. The line is then
    // removed so the rest can be matched exactly.
    EXPECT_EQ(lines[0].rfind("ESI: esiControlCreate: response=0x", 0), 0U) << lines[0];
    lines.erase(lines.begin());
    EXPECT_EQ(lines, expected);
    esiControlDestroy(control);

    control = esiControlCreate(nullptr, "max-age=60, content=ESI/1.0, cacheid=()");
    lines = EsiTestLog::instance().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ESI: esiControlCreate: expire time: " + std::to_string(now + 60)),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ESI: esiControlCreate: content: ESI/1.0"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ESI: esiControlCreate: do cache it"),
              lines.end());
    esiControlDestroy(control);
}

TEST_F(EsiControlTest, AccessorsAcceptNone)
{
    EXPECT_EQ(esiControlShouldParse(nullptr), 0);
    EXPECT_EQ(esiControlGetShouldCache(nullptr), 0);
    EXPECT_EQ(esiControlGetCreateTime(nullptr), 0);
    EXPECT_EQ(esiControlGetExpireTime(nullptr), 0);
    EXPECT_EQ(esiControlGetRules(nullptr), nullptr);
    EXPECT_EQ(esiControlGetDependencies(nullptr), nullptr);
    esiControlSetShouldCache(nullptr, 1);
    esiControlDestroy(nullptr);

    EsiControl *control = esiControlCreate(nullptr, "cacheid=URL");
    ASSERT_NE(control, nullptr);
    esiControlSetShouldCache(control, 0);
    EXPECT_EQ(esiControlGetShouldCache(control), 0);
    // A nonzero argument is reduced to 1: 7 goes in, 1 comes out.
    esiControlSetShouldCache(control, 7);
    EXPECT_EQ(esiControlGetShouldCache(control), 1);
    // Without a depid the list exists but is empty, so it can be walked without a null check; a
    // null control gives a null list.
    EXPECT_NE(esiControlGetDependencies(control), nullptr);
    EXPECT_EQ(esiListGetCount(esiControlGetDependencies(control)), 0);
    esiControlDestroy(control);
}

} // namespace
