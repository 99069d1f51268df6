/*
 * Checks the two ways a Route is filled: with group names, which it copies, and with pointers to
 * the groups themselves, which it only refers to. Each test holds its route in an owning pointer
 * that ends in routeDestroy, stores values through the setters and reads them back through the
 * getters. A setter answers 1 when it accepts a value and 0 for null, and reads after the refusals
 * show the earlier values still in place.
 */
#include <gtest/gtest.h>

#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_route.h"
#include "vx_server_group.h"
#include "vx_uri_group.h"
#include "vx_vhost_group.h"

namespace
{

using OwnedRoute = VxOwned<Route, routeDestroy>;

TEST(Route, NamesAreCopiesAndNoneIsRefused)
{
    OwnedRoute route(routeCreate());
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(routeGetVhostGroupName(route.get()), nullptr);
    EXPECT_EQ(routeGetUriGroupName(route.get()), nullptr);
    EXPECT_EQ(routeGetServerGroupName(route.get()), nullptr);
    // A writable array, not a literal, so the test can change it after the call: a route that kept
    // the pointer would read back "Xosts" below.
    char name[] = "hosts";
    ASSERT_EQ(routeSetVhostGroupName(route.get(), name), 1);
    ASSERT_EQ(routeSetUriGroupName(route.get(), "uris"), 1);
    ASSERT_EQ(routeSetServerGroupName(route.get(), "cluster"), 1);
    name[0] = 'X';
    EXPECT_STREQ(routeGetVhostGroupName(route.get()), "hosts");
    EXPECT_EQ(routeSetVhostGroupName(route.get(), nullptr), 0);
    EXPECT_EQ(routeSetUriGroupName(route.get(), nullptr), 0);
    EXPECT_EQ(routeSetServerGroupName(route.get(), nullptr), 0);
    EXPECT_STREQ(routeGetVhostGroupName(route.get()), "hosts"); // a refused name changes nothing
    EXPECT_STREQ(routeGetUriGroupName(route.get()), "uris");
    EXPECT_STREQ(routeGetServerGroupName(route.get()), "cluster");
    // Setting a name again replaces the old one.
    ASSERT_EQ(routeSetServerGroupName(route.get(), "other"), 1);
    EXPECT_STREQ(routeGetServerGroupName(route.get()), "other");
}

TEST(Route, GroupsAreReferencesThatTheRouteNeverDestroys)
{
    LogCapture log(LOG_ERROR);
    VxOwned<VhostGroup, vhostGroupDestroy> hosts(vhostGroupCreate());
    VxOwned<UriGroup, uriGroupDestroy> uris(uriGroupCreate());
    VxOwned<ServerGroup, serverGroupDestroy> cluster(serverGroupCreate());
    {
        // The inner block ends the route while all three groups are still alive, so the call on
        // hosts after it would touch freed memory if routeDestroy had destroyed its groups.
        OwnedRoute route(routeCreate());
        EXPECT_EQ(routeGetVhostGroup(route.get()), nullptr);
        EXPECT_EQ(routeGetUriGroup(route.get()), nullptr);
        EXPECT_EQ(routeGetServerGroup(route.get()), nullptr);
        ASSERT_EQ(routeSetVhostGroup(route.get(), hosts.get()), 1);
        ASSERT_EQ(routeSetUriGroup(route.get(), uris.get()), 1);
        ASSERT_EQ(routeSetServerGroup(route.get(), cluster.get()), 1);
        EXPECT_EQ(routeGetVhostGroup(route.get()), hosts.get());
        EXPECT_EQ(routeGetUriGroup(route.get()), uris.get());
        EXPECT_EQ(routeGetServerGroup(route.get()), cluster.get());

        EXPECT_EQ(routeSetVhostGroup(route.get(), nullptr), 0);
        EXPECT_EQ(routeSetUriGroup(route.get(), nullptr), 0);
        EXPECT_EQ(routeSetServerGroup(route.get(), nullptr), 0);
        EXPECT_EQ(routeGetVhostGroup(route.get()), hosts.get());
    }
    // The groups outlive the route (ASan reports a use after free otherwise).
    EXPECT_EQ(vhostGroupSetName(hosts.get(), "still-here"), 1);
    EXPECT_TRUE(log.contains("ERROR: vx_route: routeSetVhostGroup: Attempted to set a NULL vhost "
                             "group for route"));
    EXPECT_TRUE(log.contains(
            "ERROR: vx_route: routeSetUriGroup: Attempted to set a NULL uri group for route"));
    EXPECT_TRUE(log.contains("ERROR: vx_route: routeSetServerGroup: Attempted to set a NULL server "
                             "group for route"));
    // Destroying a null route counts as success.
    EXPECT_EQ(routeDestroy(nullptr), 1);
}

} // namespace
