/*
 * Checks how a virtual host's text is split into host, port and match scores, and how a group
 * stores virtual hosts. A host of "*" is represented by a null hostname and a null pattern, so
 * code that reads them has to expect null. Setting a hostname replaces the earlier host and
 * scores, but the port changes only when the text gives one.
 */
#include <string>

#include <gtest/gtest.h>

#include "lib_pattern.h"
#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

namespace
{

using OwnedVhost = VxOwned<Vhost, vhostDestroy>;

TEST(Vhost, StartsAsTheWildcardOnPort80)
{
    OwnedVhost v(vhostCreate());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vhostGetHostname(v.get()), nullptr);
    EXPECT_EQ(vhostGetPattern(v.get()), nullptr);
    EXPECT_EQ(vhostGetPort(v.get()), 80);
    EXPECT_EQ(vhostGetScore(v.get()), 1);
    EXPECT_EQ(vhostGetExactMatch(v.get()), 0);
}

TEST(Vhost, SetHostnameParsesHostAndPort)
{
    struct Case {
        const char *text;
        const char *host; // none: the wildcard
        int port;
        int score;
        int exact;
    } cases[] = {
            {"*:8080", nullptr, 8080, 1, 0},
            {"*", nullptr, 80, 1, 0},
            {"*:*", nullptr, -1, 1, 0},
            {"alpha:*", "alpha", -1, 5, 5}, // the score is the pattern's, not 1 + 5
            {"alpha", "alpha", 80, 5, 5},
            {"www.*.com:443", "www.*.com", 443, 8, 4},
            {"[::1]:9080", "::1", 9080, 3, 3},
            {"[::1]", "::1", 80, 3, 3},
            {"[fe80::1]:*", "fe80::1", -1, 7, 7},
            {"host:abc", "host", 0, 4, 4},         // no digits
            {"host:12x", "host", 12, 4, 4},        // leading digits
            {"host:99999999999", "host", 0, 4, 4}, // does not fit: 0
            {"host:", "host", 0, 4, 4},
    };
    for (const Case &c : cases) {
        OwnedVhost v(vhostCreate());
        ASSERT_EQ(vhostSetHostname(v.get(), c.text), 1) << c.text;
        if (c.host == nullptr) {
            EXPECT_EQ(vhostGetHostname(v.get()), nullptr) << c.text;
            EXPECT_EQ(vhostGetPattern(v.get()), nullptr) << c.text;
        } else {
            // This one is fatal because the string comparison after it needs a hostname to
            // compare.
            ASSERT_NE(vhostGetHostname(v.get()), nullptr) << c.text;
            EXPECT_STREQ(vhostGetHostname(v.get()), c.host);
            EXPECT_NE(vhostGetPattern(v.get()), nullptr) << c.text;
        }
        EXPECT_EQ(vhostGetPort(v.get()), c.port) << c.text;
        EXPECT_EQ(vhostGetScore(v.get()), c.score) << c.text;
        EXPECT_EQ(vhostGetExactMatch(v.get()), c.exact) << c.text;
    }
}

TEST(Vhost, RejectsAnIPv6LiteralWithoutClosingBracket)
{
    LogCapture log(LOG_ERROR);
    OwnedVhost v(vhostCreate());
    EXPECT_EQ(vhostSetHostname(v.get(), "[::1"), 0);
    EXPECT_TRUE(log.contains("ERROR: vx_vhost: vhostSetHostname: invalid IPv6 format |[::1|"));
    EXPECT_EQ(vhostSetHostname(v.get(), nullptr), 0);
}

TEST(Vhost, ASecondHostnameStartsAfresh)
{
    OwnedVhost v(vhostCreate());
    // The score goes from 5 for "alpha" to 1 for the wildcard and then 2 for "ab", so nothing is
    // added up across calls.
    ASSERT_EQ(vhostSetHostname(v.get(), "alpha:9080"), 1);
    ASSERT_EQ(vhostSetHostname(v.get(), "*"), 1);
    EXPECT_EQ(vhostGetHostname(v.get()), nullptr);
    EXPECT_EQ(vhostGetScore(v.get()), 1);
    EXPECT_EQ(vhostGetExactMatch(v.get()), 0);
    EXPECT_EQ(vhostGetPort(v.get()), 9080); // no port given: it stays
    ASSERT_EQ(vhostSetHostname(v.get(), "ab"), 1);
    EXPECT_EQ(vhostGetScore(v.get()), 2);
}

TEST(Vhost, HostnameInTheLogIsEscaped)
{
    LogCapture log(LOG_TRACE);
    OwnedVhost v(vhostCreate());
    ASSERT_EQ(vhostSetHostname(v.get(), "a\nb"), 1);
    EXPECT_TRUE(log.contains("vx_vhost: vhostSetHostname: Setting the hostname: |a\\x0ab|"));
    // Finding the same position from both ends means the word occurs at most once in a line; a
    // line without it passes too, as both searches then return npos.
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find("TRACE"), line.rfind("TRACE")) << line;
    }
}

TEST(VhostGroup, HoldsVhostsNewestFirst)
{
    VxOwned<VhostGroup, vhostGroupDestroy> group(vhostGroupCreate());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(vhostGroupGetName(group.get()), nullptr);
    ASSERT_EQ(vhostGroupSetName(group.get(), "default_host"), 1);
    EXPECT_STREQ(vhostGroupGetName(group.get()), "default_host");
    EXPECT_EQ(vhostGroupSetName(group.get(), nullptr), 0);
    // The test never destroys these two; once added they are left to the group. Comparing pointers
    // shows that the group hands back the same objects, not copies.
    Vhost *first = vhostCreate();
    Vhost *second = vhostCreate();
    ASSERT_EQ(vhostGroupAddVhost(group.get(), first), 1);
    ASSERT_EQ(vhostGroupAddVhost(group.get(), second), 1);
    ListElement *cursor = nullptr;
    EXPECT_EQ(vhostGroupGetFirstVhost(group.get(), &cursor), second);
    EXPECT_EQ(vhostGroupGetNextVhost(group.get(), &cursor), first);
    EXPECT_EQ(vhostGroupGetNextVhost(group.get(), &cursor), nullptr);
    EXPECT_EQ(vhostGroupDestroy(nullptr), 1);
}

} // namespace
