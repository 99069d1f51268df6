/*
 * Checks how a URI pattern is scored when its name is set, and how a group orders URIs by that
 * score. Names with more literal characters score higher, and a group walk returns lower scores
 * first. The group tests set scores by hand, so the ordering is tested apart from the scoring.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_uri.h"
#include "vx_uri_group.h"

namespace
{

using OwnedUri = VxOwned<Uri, uriDestroy>;
using OwnedUriGroup = VxOwned<UriGroup, uriGroupDestroy>;

TEST(Uri, CarriesTheDefaultAffinityNames)
{
    OwnedUri u(uriCreate());
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(uriGetAffinityCookie(u.get()), "JSESSIONID");
    EXPECT_STREQ(uriGetAffinityURL(u.get()), "jsessionid");
    EXPECT_EQ(uriGetScore(u.get()), 0);
    EXPECT_EQ(uriGetName(u.get()), nullptr);
    ASSERT_EQ(uriSetAffinityCookie(u.get(), "MYSESSION"), 1);
    ASSERT_EQ(uriSetAffinityURL(u.get(), "mysession"), 1);
    // A null name is refused with 0 and the earlier value stays in place.
    EXPECT_EQ(uriSetAffinityCookie(u.get(), nullptr), 0);
    EXPECT_STREQ(uriGetAffinityCookie(u.get()), "MYSESSION");
    EXPECT_STREQ(uriGetAffinityURL(u.get()), "mysession");
}

TEST(Uri, SetNameCompilesScoreAndExactMatch)
{
    struct Case {
        const char *text;
        int result;
        int score;
        int exact;
    } cases[] = {
            {"/app/*", 1, 5, 5}, {"/app/x.jsp", 1, 10, 10},
            {"*.jsp", 1, 4, 0},  {"*", 1, 0, 0}, // matches everything, never wins
            {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        OwnedUri u(uriCreate());
        EXPECT_EQ(uriSetName(u.get(), c.text), c.result) << c.text;
        EXPECT_EQ(uriGetScore(u.get()), c.score) << c.text;
        EXPECT_EQ(uriGetExactMatch(u.get()), c.exact) << c.text;
        EXPECT_STREQ(uriGetName(u.get()), c.text);
    }
    // The first name alone scores 7, so a score carried over would show 9 instead of 2.
    OwnedUri u(uriCreate());
    ASSERT_EQ(uriSetName(u.get(), "/abcdef"), 1);
    ASSERT_EQ(uriSetName(u.get(), "/a*"), 1); // a second name starts from 0
    EXPECT_EQ(uriGetScore(u.get()), 2);
    EXPECT_EQ(uriGetExactMatch(u.get()), 2);
}

// The score has to be set after the name, because setting the name computes one of its own:
// "five-a" would otherwise count 6. The caller passes the raw pointer on to a group.
Uri *scoredUri(const char *name, int score)
{
    Uri *u = uriCreate();
    uriSetName(u, name);
    uriSetScore(u, score);
    return u;
}

std::vector<std::string> names(const UriGroup *group)
{
    std::vector<std::string> out;
    ListElement *cursor = nullptr;
    for (Uri *u = uriGroupGetFirstUri(group, &cursor); u != nullptr;
         u = uriGroupGetNextUri(group, &cursor)) {
        out.push_back(uriGetName(u));
    }
    return out;
}

TEST(UriGroup, KeepsAscendingScoreWithEqualScoresInOrderOfAddition)
{
    LogCapture log(LOG_TRACE);
    OwnedUriGroup group(uriGroupCreate());
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(uriGroupSetName(group.get(), "g"), 1);
    // The list grows as five-a; three, five-a; three, five-a, five-b; then nine goes to the end
    // and four between three and five-a.
    ASSERT_EQ(uriGroupAddUri(group.get(), scoredUri("five-a", 5)), 1);
    ASSERT_EQ(uriGroupAddUri(group.get(), scoredUri("three", 3)), 1);
    ASSERT_EQ(uriGroupAddUri(group.get(), scoredUri("five-b", 5)), 1);
    ASSERT_EQ(uriGroupAddUri(group.get(), scoredUri("nine", 9)), 1);
    ASSERT_EQ(uriGroupAddUri(group.get(), scoredUri("four", 4)), 1);
    EXPECT_EQ(names(group.get()),
              (std::vector<std::string>{"three", "four", "five-a", "five-b", "nine"}));
    EXPECT_TRUE(log.contains("vx_uri_group: uriGroupAddUri: Adding uri three to front of list"));
    EXPECT_TRUE(log.contains(
            "vx_uri_group: uriGroupAddUri: Adding uri nine after five-b(end of list)"));
    EXPECT_TRUE(log.contains("DEBUG: vx_uri_group: uriGroupAddUri: Adding uri four(4) after "
                             "three(3) and before five-a(5)"));
}

TEST(UriGroup, NoneArguments)
{
    OwnedUriGroup group(uriGroupCreate());
    EXPECT_EQ(uriGroupAddUri(group.get(), nullptr), 0);
    EXPECT_EQ(uriGroupAddUri(nullptr, nullptr), 0);
    EXPECT_EQ(uriGroupSetName(group.get(), nullptr), 0);
    ListElement *cursor = nullptr;
    // An empty group yields null at once, so a walk over it ends before its first step.
    EXPECT_EQ(uriGroupGetFirstUri(group.get(), &cursor), nullptr);
    EXPECT_EQ(uriGroupDestroy(nullptr), 1);
}

} // namespace
