/*
 * Checks how a configured proxy name is turned into an address, how a peer's address is compared
 * with it, and how a group holds and searches several proxies. Objects come from the C create
 * functions; those a test keeps go into an owning wrapper, while proxies added to a group are left
 * to the group. Log lines are read through a capture that has to exist before the call that writes
 * them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_trusted_proxy.h"
#include "vx_trusted_proxy_group.h"

namespace
{

using OwnedTproxy = VxOwned<Tproxy, tproxyDestroy>;
using OwnedGroup = VxOwned<TproxyGroup, tproxyGroupDestroy>;

TEST(TrustedProxy, NamesResolveToAddresses)
{
    // A null address means only that some address must result, since its value depends on the
    // machine.
    struct Case {
        const char *configured;
        const char *hostname;
        const char *address;
    } cases[] = {
            {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
            {"[::1]", "::1", "::1"}, // brackets removed before resolving
            {"::1", "::1", "::1"},
            {"localhost", "localhost", nullptr}, // address depends on the hosts file
    };
    // A new proxy for each row keeps an address resolved by an earlier row from satisfying the
    // check.
    for (const Case &c : cases) {
        OwnedTproxy t(tproxyCreate());
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(tproxySetHostname(t.get(), c.configured), 1) << c.configured;
        EXPECT_STREQ(tproxyGetHostname(t.get()), c.hostname);
        if (c.address != nullptr) {
            EXPECT_STREQ(tproxyGetAddress(t.get()), c.address);
        } else {
            EXPECT_NE(tproxyGetAddress(t.get()), nullptr);
        }
    }
}

TEST(TrustedProxy, FailuresLeaveTheProxyToTheCaller)
{
    LogCapture log(LOG_DEBUG);
    OwnedTproxy t(tproxyCreate());
    EXPECT_EQ(tproxySetHostname(t.get(), nullptr), 0);
    EXPECT_TRUE(log.contains("vx_trusted_proxy: tproxySetHostname: hostname is NULL"));
    EXPECT_EQ(tproxySetHostname(t.get(), "[::1"), 0);
    EXPECT_TRUE(
            log.contains("ERROR: vx_trusted_proxy: tproxySetHostname: invalid IPv6 format |[::1|"));
    // The .invalid domain is reserved and never registered, so this name is a dependable way to
    // make resolution fail.
    EXPECT_EQ(tproxySetHostname(t.get(), "no-such-proxy.invalid"), 0);
    EXPECT_TRUE(log.contains("ERROR: vx_trusted_proxy: tproxySetHostname: Failed to resolve "
                             "address [no-such-proxy.invalid], error "));
    // After three failed calls there is no address, so even loopback must not match.
    EXPECT_EQ(tproxyGetAddress(t.get()), nullptr);
    EXPECT_EQ(tproxyMatchesAddress(t.get(), "127.0.0.1"), 0);
    // Still a live object: it can be set again and is destroyed by its owner only.
    EXPECT_EQ(tproxySetHostname(t.get(), "127.0.0.1"), 1);
    EXPECT_STREQ(tproxyGetAddress(t.get()), "127.0.0.1");
}

// A name match on the peer's reverse-DNS name used to be enough to be trusted.
TEST(TrustedProxy, MatchesByAddressOnly)
{
    OwnedTproxy t(tproxyCreate());
    ASSERT_EQ(tproxySetHostname(t.get(), "127.0.0.1"), 1);
    struct Case {
        const char *remote;
        int expected;
    } cases[] = {
            {"127.0.0.1", 1},
            {"::ffff:127.0.0.1", 1}, // a dual-stack listener reports IPv4 peers this way
            {"127.0.0.2", 0},
            {"localhost", 0}, // a name is never taken for an address
            {"", 0},
            {nullptr, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tproxyMatchesAddress(t.get(), c.remote), c.expected)
                << (c.remote ? c.remote : "(none)");
    }
    OwnedTproxy v6(tproxyCreate());
    ASSERT_EQ(tproxySetHostname(v6.get(), "[::1]"), 1);
    // Both spellings denote the same IPv6 address, so comparing the texts would not be enough
    // here.
    EXPECT_EQ(tproxyMatchesAddress(v6.get(), "0:0:0:0:0:0:0:1"), 1);
    EXPECT_EQ(tproxyMatchesAddress(v6.get(), "127.0.0.1"), 0);
}

TEST(TrustedProxy, MappedConfiguredAddressMatchesPlainPeer)
{
    // This is the reverse of the mapped-peer case above: here the configured side has the ::ffff:
    // form and the peer is plain IPv4.
    OwnedTproxy t(tproxyCreate());
    ASSERT_EQ(tproxySetHostname(t.get(), "::ffff:10.1.2.3"), 1);
    EXPECT_EQ(tproxyMatchesAddress(t.get(), "10.1.2.3"), 1);
}

TEST(TrustedProxyGroup, OwnsEntriesAndIteratesNewestFirst)
{
    LogCapture log(LOG_DEBUG);
    OwnedGroup group(tproxyGroupCreate());
    ASSERT_NE(group, nullptr);
    // The entries stay raw pointers because the group destroys them; a wrapper here would destroy
    // them a second time.
    for (const char *name : {"127.0.0.1", "127.0.0.2", "::1"}) {
        Tproxy *t = tproxyCreate();
        ASSERT_EQ(tproxySetHostname(t, name), 1);
        ASSERT_EQ(tproxyGroupAddTproxy(group.get(), t), 1);
    }
    std::vector<std::string> seen;
    // The cursor carries the position between calls, so the walk has to begin with the GetFirst
    // call before GetNext is used.
    ListElement *cursor = nullptr;
    for (Tproxy *t = tproxyGroupGetFirstTproxy(group.get(), &cursor); t != nullptr;
         t = tproxyGroupGetNextTproxy(group.get(), &cursor)) {
        seen.push_back(tproxyGetHostname(t));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"::1", "127.0.0.2", "127.0.0.1"}));
    EXPECT_EQ(tproxyGroupContainsAddress(group.get(), "127.0.0.2"), 1);
    EXPECT_EQ(tproxyGroupContainsAddress(group.get(), "::ffff:127.0.0.1"), 1);
    EXPECT_EQ(tproxyGroupContainsAddress(group.get(), "10.0.0.1"), 0);
    EXPECT_EQ(tproxyGroupContainsAddress(nullptr, "127.0.0.1"), 0);
    EXPECT_TRUE(log.contains(
            "vx_trusted_proxy_group: tproxyGroupAddTproxy: Adding the tproxy |127.0.0.2|"));
    // The group is destroyed here, not at the end of the scope, so that the destroy messages exist
    // when the next checks look for them.
    group.reset(); // ASan reports any entry the group failed to destroy
    EXPECT_TRUE(log.contains("vx_trusted_proxy: tproxyDestroy: Destroying tproxy : |::1|"));
    EXPECT_TRUE(
            log.contains("vx_trusted_proxy_group: tproxyGroupDestroy: Destroying tproxy group"));
}

} // namespace
