// The container side of the Config: defaults, lists and their orders, lookups by name,
// ownership. The global settings have their own tests.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_config.h"
#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_property.h"
#include "vx_route.h"
#include "vx_server_group.h"
#include "vx_trusted_proxy_group.h"
#include "vx_uri_group.h"
#include "vx_vhost_group.h"

namespace
{

using OwnedConfig = VxOwned<Config, configDestroy>;

TEST(Config, CreationDefaults)
{
    // Opened before the Config is created, because the creation message is one of the things
    // checked.
    LogCapture log(LOG_DEBUG);
    // The next check is the creation time plus the refresh interval of 60 seconds. Reading the
    // clock before and after creation gives bounds that hold even if a second passes in between.
    time_t before = time(nullptr);
    OwnedConfig config(configCreate());
    time_t after = time(nullptr);
    ASSERT_NE(config, nullptr);
    // Creating a Config does not count as a reference; the count starts at 0 and moves only with
    // the increment and decrement calls.
    EXPECT_EQ(configGetReferenceCount(config.get()), 0);
    EXPECT_EQ(configIsDead(config.get()), 0);
    EXPECT_EQ(configHasCustomWLM(config.get()), 0);
    EXPECT_EQ(configGetRefreshInterval(config.get()), 60);
    EXPECT_GE(configGetNextStatTime(config.get()), before + 60);
    EXPECT_LE(configGetNextStatTime(config.get()), after + 60);
    EXPECT_EQ(configGetMaximumHeaders(config.get()), 300);
    EXPECT_EQ(configGetReqMetrics(config.get()), nullptr);
    EXPECT_EQ(configGetTproxyGroup(config.get()), nullptr);
    ListElement *cursor = nullptr;
    EXPECT_EQ(configGetFirstRoute(config.get(), &cursor), nullptr);
    EXPECT_EQ(configGetFirstVhostGroup(config.get(), &cursor), nullptr);
    EXPECT_EQ(configGetFirstUriGroup(config.get(), &cursor), nullptr);
    EXPECT_EQ(configGetFirstServerGroup(config.get(), &cursor), nullptr);
    EXPECT_EQ(configGetFirstProperty(config.get(), &cursor), nullptr);
    char expected[128];
    // The address differs from run to run, so the expected line is formatted here from the same
    // pointer. The cast is there because %p takes a void pointer.
    snprintf(expected, sizeof expected,
             "DEBUG: vx_config: configCreate: Created a new config at %p",
             static_cast<void *>(config.get()));
    EXPECT_TRUE(log.contains(expected));
    // Destroys the Config now and not at the end of the test, so that its message can still be
    // checked.
    config.reset();
    EXPECT_TRUE(log.contains("DEBUG: vx_config: configDestroy: Destroying the config"));
    // Destroying a null Config is accepted and reported as success.
    EXPECT_EQ(configDestroy(nullptr), 1);
}

TEST(Config, ListsIterateNewestFirst)
{
    OwnedConfig config(configCreate());
    // Kept only to compare the order. Once added, the routes belong to the Config, and the test
    // must not destroy them.
    std::vector<Route *> routes;
    for (int i = 0; i < 3; ++i) {
        routes.push_back(routeCreate());
        ASSERT_EQ(configAddRoute(config.get(), routes.back()), 1);
    }
    ListElement *cursor = nullptr;
    // Routes 0, 1 and 2 were added in that order and come back as 2, 1, 0 and then null. The First
    // call starts the cursor and each Next call moves it on, which is why one cursor can serve the
    // lists below one after the other.
    EXPECT_EQ(configGetFirstRoute(config.get(), &cursor), routes[2]);
    EXPECT_EQ(configGetNextRoute(config.get(), &cursor), routes[1]);
    EXPECT_EQ(configGetNextRoute(config.get(), &cursor), routes[0]);
    EXPECT_EQ(configGetNextRoute(config.get(), &cursor), nullptr);

    VhostGroup *v1 = vhostGroupCreate();
    VhostGroup *v2 = vhostGroupCreate();
    configAddVhostGroup(config.get(), v1);
    configAddVhostGroup(config.get(), v2);
    EXPECT_EQ(configGetFirstVhostGroup(config.get(), &cursor), v2);
    EXPECT_EQ(configGetNextVhostGroup(config.get(), &cursor), v1);
    UriGroup *u1 = uriGroupCreate();
    UriGroup *u2 = uriGroupCreate();
    configAddUriGroup(config.get(), u1);
    configAddUriGroup(config.get(), u2);
    EXPECT_EQ(configGetFirstUriGroup(config.get(), &cursor), u2);
    EXPECT_EQ(configGetNextUriGroup(config.get(), &cursor), u1);
    ServerGroup *s1 = serverGroupCreate();
    ServerGroup *s2 = serverGroupCreate();
    configAddServerGroup(config.get(), s1);
    configAddServerGroup(config.get(), s2);
    EXPECT_EQ(configGetFirstServerGroup(config.get(), &cursor), s2);
    EXPECT_EQ(configGetNextServerGroup(config.get(), &cursor), s1);
    TproxyGroup *t1 = tproxyGroupCreate();
    TproxyGroup *t2 = tproxyGroupCreate();
    configAddTproxyGroup(config.get(), t1);
    configAddTproxyGroup(config.get(), t2);
    // There is no list here: the Config gives out a single group, and the second add takes the
    // place of the first. The first group still has to be freed by the Config, as the test no
    // longer touches it.
    EXPECT_EQ(configGetTproxyGroup(config.get()), t2);
    Property *p1 = propertyCreate();
    Property *p2 = propertyCreate();
    configAddProperty(config.get(), p1);
    configAddProperty(config.get(), p2);
    EXPECT_EQ(configGetFirstProperty(config.get(), &cursor), p2);
    EXPECT_EQ(configGetNextProperty(config.get(), &cursor), p1);
    // Everything added is destroyed with the Config: LeakSanitizer reports what is not.
}

TEST(Config, AddingNoneIsRefused)
{
    OwnedConfig config(configCreate());
    // An add answers 0 when there is nothing to add, and the same when there is no Config, as
    // below.
    EXPECT_EQ(configAddRoute(config.get(), nullptr), 0);
    EXPECT_EQ(configAddVhostGroup(config.get(), nullptr), 0);
    EXPECT_EQ(configAddUriGroup(config.get(), nullptr), 0);
    EXPECT_EQ(configAddServerGroup(config.get(), nullptr), 0);
    EXPECT_EQ(configAddTproxyGroup(config.get(), nullptr), 0);
    EXPECT_EQ(configAddProperty(config.get(), nullptr), 0);
    Route *route = routeCreate();
    EXPECT_EQ(configAddRoute(nullptr, route), 0);
    routeDestroy(route); // refused: still the caller's
    ListElement *cursor = nullptr;
    EXPECT_EQ(configGetFirstRoute(nullptr, &cursor), nullptr);
    EXPECT_EQ(configGetVhostGroup(nullptr, "x"), nullptr);
}

// The functions are template arguments, so the same checks run for each kind of group without a
// copy of the test. `kind` must be spelled as in the name of the lookup function, because the
// expected log prefix is put together from "configGet" and it.
template <typename Group, Group *(*Create)(), int (*SetName)(Group *, const char *),
          int (*Add)(Config *, Group *), Group *(*Get)(const Config *, const char *)>
void checkLookups(const char *kind)
{
    // Trace level takes in both messages checked at the end: the trace of a lookup and the error
    // of a failed one.
    LogCapture log(LOG_TRACE);
    OwnedConfig config(configCreate());
    Group *unnamed = Create(); // a group written without a name
    Group *first = Create();
    Group *other = Create();
    Group *second = Create();
    SetName(first, "same");
    SetName(other, "Same");
    SetName(second, "same");
    // The unnamed group goes in between the named ones, so a search that finds nothing has to pass
    // it. Newest first, the order is second, other, unnamed, first; "same" therefore stops at
    // `second` and never reaches `first`.
    Add(config.get(), first);
    Add(config.get(), unnamed);
    Add(config.get(), other);
    Add(config.get(), second);
    EXPECT_EQ(Get(config.get(), "same"), second) << kind; // the one added last
    EXPECT_EQ(Get(config.get(), "Same"), other) << kind;  // names keep case
    // The whole name has to match; the beginning of one is not enough.
    EXPECT_EQ(Get(config.get(), "sam"), nullptr) << kind;
    EXPECT_EQ(Get(config.get(), ""), nullptr) << kind; // a group without name never matches
    // A null name finds nothing, and in particular does not match the group that has no name.
    EXPECT_EQ(Get(config.get(), nullptr), nullptr) << kind;
    const std::string prefix = std::string("vx_config: configGet") + kind + ": ";
    EXPECT_TRUE(log.contains("TRACE: " + prefix + "Getting")) << kind;
    EXPECT_TRUE(log.contains("ERROR: " + prefix + "Failed to find")) << kind;
}

TEST(Config, LookupsByNameTakeTheGroupAddedLastAndSkipUnnamedGroups)
{
    // Each call starts with its own Config and its own capture, so the three kinds cannot
    // influence each other.
    checkLookups<VhostGroup, vhostGroupCreate, vhostGroupSetName, configAddVhostGroup,
                 configGetVhostGroup>("VhostGroup");
    checkLookups<UriGroup, uriGroupCreate, uriGroupSetName, configAddUriGroup, configGetUriGroup>(
            "UriGroup");
    checkLookups<ServerGroup, serverGroupCreate, serverGroupSetName, configAddServerGroup,
                 configGetServerGroup>("ServerGroup");
}

TEST(Config, LookupMessages)
{
    LogCapture log(LOG_TRACE);
    OwnedConfig config(configCreate());
    VhostGroup *hosts = vhostGroupCreate();
    vhostGroupSetName(hosts, "default_host");
    configAddVhostGroup(config.get(), hosts);
    UriGroup *uris = uriGroupCreate();
    uriGroupSetName(uris, "app\nuris"); // names are file text: escaped in the log
    configAddUriGroup(config.get(), uris);
    // The lookup returns the very group that was added and not a copy, so it stays the Config's to
    // destroy.
    EXPECT_EQ(configGetVhostGroup(config.get(), "default_host"), hosts);
    // No server group was added, so this searches an empty list. It answers null and logs an error
    // like any other miss.
    EXPECT_EQ(configGetServerGroup(config.get(), "cluster"), nullptr);
    EXPECT_TRUE(
            log.contains("TRACE: vx_config: configAddVhostGroup: Adding vhost group default_host"));
    // The newline in the name appears as the four characters \x0a, which keeps a name taken from
    // the file from breaking a log entry into two lines.
    EXPECT_TRUE(log.contains("TRACE: vx_config: configAddUriGroup: Adding uri group app\\x0auris"));
    EXPECT_TRUE(log.contains(
            "TRACE: vx_config: configGetVhostGroup: Getting vhost group default_host"));
    EXPECT_TRUE(log.contains(
            "ERROR: vx_config: configGetServerGroup: Failed to find server group for cluster"));
    EXPECT_EQ(configGetUriGroup(config.get(), "missing"), nullptr);
    EXPECT_TRUE(log.contains(
            "ERROR: vx_config: configGetUriGroup: Failed to find uri group for missing"));
    EXPECT_EQ(configGetVhostGroup(config.get(), "missing"), nullptr);
    EXPECT_TRUE(log.contains(
            "ERROR: vx_config: configGetVhostGroup: Failed to find vhost group for missing"));
}

TEST(Config, LifecycleState)
{
    OwnedConfig config(configCreate());
    configIncReferenceCount(config.get());
    configIncReferenceCount(config.get());
    configDecReferenceCount(config.get());
    // Two increments and one decrement leave 1.
    EXPECT_EQ(configGetReferenceCount(config.get()), 1);
    EXPECT_EQ(configSetDead(config.get(), 1), 1);
    EXPECT_EQ(configIsDead(config.get()), 1);
    EXPECT_EQ(configSetHasCustomWLM(config.get(), 1), 1);
    EXPECT_EQ(configHasCustomWLM(config.get()), 1);
    // Set before the next check time, because the setter below adds the interval in force at that
    // moment.
    configSetRefreshInterval(config.get(), 10);
    // The argument is the time to count from and not the time of the check itself: 1000 plus the
    // interval of 10 is stored as 1010.
    EXPECT_EQ(configSetNextStatTime(config.get(), 1000), 1);
    EXPECT_EQ(configGetNextStatTime(config.get()), 1010);
    // Without a Config the count reads 0 and the dead flag reads 0, so a caller has to test for
    // null itself if the difference matters.
    EXPECT_EQ(configGetReferenceCount(nullptr), 0);
    EXPECT_EQ(configIsDead(nullptr), 0);
}

} // namespace
