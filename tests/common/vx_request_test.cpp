/*
 * Checks the Request, a set of references that routing fills in while it handles one web request.
 * The tests follow it from initialisation through its setters and getters to requestCreate and
 * requestDup. Creation depends on a configuration being available, and duplication depends on the
 * pool of the attached RequestInfo, so both are also tried without what they need. A duplicate
 * shares the request information and configuration, gets a client of its own, and starts with no
 * routing result.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "lib_htclient.h"
#include "vx_log_capture.h"
#include "vx_request.h"
#include "vx_request_info.h"

namespace
{

TEST(Request, InitLeavesEveryFieldNone)
{
    Request request;
    memset(&request, 0xab, sizeof request); // as a frame's memory may hold
    ASSERT_EQ(requestInit(&request), 1);
    EXPECT_EQ(requestGetRequestInfo(&request), nullptr);
    EXPECT_EQ(requestGetVhostGroup(&request), nullptr);
    EXPECT_EQ(requestGetServerGroup(&request), nullptr);
    EXPECT_EQ(requestGetServer(&request), nullptr);
    EXPECT_EQ(requestGetConfig(&request), nullptr);
    EXPECT_EQ(requestGetTransport(&request), nullptr);
    EXPECT_EQ(requestGetClient(&request), nullptr);
    EXPECT_EQ(requestGetWLMInfo(&request), nullptr);
    EXPECT_EQ(requestGetAffinityCookie(&request), nullptr);
    EXPECT_EQ(requestGetAffinityURL(&request), nullptr);
    EXPECT_EQ(requestGetRoundRobinCursor(&request), nullptr);
    EXPECT_EQ(requestGetRoundRobinCount(&request), 0);
    EXPECT_EQ(requestGetHeldServer(&request), nullptr);
}

TEST(Request, SettersStoreReferences)
{
    Request request;
    requestInit(&request);
    // The Request owns nothing it points to: any distinct addresses serve.
    char objects[10];
    // Each setter gets a different address, so one that wrote into a neighbour's field would show
    // up in the getters below. The casts work because the pointers are just stored and compared;
    // an accessor that looked inside its object would break this test.
    requestSetRequestInfo(&request, reinterpret_cast<RequestInfo *>(&objects[0]));
    requestSetVhostGroup(&request, reinterpret_cast<VhostGroup *>(&objects[1]));
    requestSetServerGroup(&request, reinterpret_cast<ServerGroup *>(&objects[2]));
    requestSetServer(&request, reinterpret_cast<Server *>(&objects[3]));
    requestSetConfig(&request, reinterpret_cast<Config *>(&objects[4]));
    requestSetTransport(&request, reinterpret_cast<Transport *>(&objects[5]));
    requestSetClient(&request, reinterpret_cast<HtClient *>(&objects[6]));
    requestSetWLMInfo(&request, reinterpret_cast<WlmHttpInfo *>(&objects[7]));
    requestSetAffinityCookie(&request, "JSESSIONID");
    requestSetAffinityURL(&request, "jsessionid");
    EXPECT_EQ(static_cast<void *>(requestGetRequestInfo(&request)), &objects[0]);
    EXPECT_EQ(static_cast<void *>(requestGetVhostGroup(&request)), &objects[1]);
    EXPECT_EQ(static_cast<void *>(requestGetServerGroup(&request)), &objects[2]);
    EXPECT_EQ(static_cast<void *>(requestGetServer(&request)), &objects[3]);
    EXPECT_EQ(static_cast<void *>(requestGetConfig(&request)), &objects[4]);
    EXPECT_EQ(static_cast<void *>(requestGetTransport(&request)), &objects[5]);
    EXPECT_EQ(static_cast<void *>(requestGetClient(&request)), &objects[6]);
    EXPECT_EQ(static_cast<void *>(requestGetWLMInfo(&request)), &objects[7]);
    // The two affinity names are compared by text, not by address as the objects above are.
    EXPECT_STREQ(requestGetAffinityCookie(&request), "JSESSIONID");
    EXPECT_STREQ(requestGetAffinityURL(&request), "jsessionid");
    // A none Request is tolerated by every accessor.
    EXPECT_EQ(requestSetServer(nullptr, nullptr), 1);
    EXPECT_EQ(requestGetServer(nullptr), nullptr);
    EXPECT_EQ(requestGetRoundRobinCount(nullptr), 0);
}

// Nothing is left behind (ASan's leak check holds this): the request information made in
// step 2 is destroyed, and no Config reference is released that was never taken.
TEST(Request, CreateWithoutConfigurationFails)
{
    // The capture has to exist before requestCreate runs, or the error line would be written with
    // nobody collecting it.
    LogCapture capture(LOG_ERROR);
    EXPECT_EQ(requestCreate(), nullptr);
    EXPECT_TRUE(capture.contains("ERROR: vx_request: requestCreate: failed to get config"));
    requestDestroy(nullptr);
}

TEST(Request, DuplicateSharesInfoAndConfigButNotTheClient)
{
    RequestInfo *info = requestInfoCreate();
    ASSERT_NE(info, nullptr);
    // The client is made from the pool of the same RequestInfo, so destroying that record at the
    // end is the one cleanup this test needs.
    HtClient *client = htclientCreate(info->pool, 300);
    ASSERT_NE(client, nullptr);
    char config = 0; // never dereferenced by a duplicate
    char group = 0;
    Request source;
    requestInit(&source);
    requestSetRequestInfo(&source, info);
    requestSetConfig(&source, reinterpret_cast<Config *>(&config));
    requestSetClient(&source, client);
    requestSetServerGroup(&source, reinterpret_cast<ServerGroup *>(&group));
    requestSetAffinityCookie(&source, "JSESSIONID");
    // A value other than zero, so that the 0 read from the duplicate proves the count was reset
    // and not copied.
    requestSetRoundRobinCount(&source, 3);

    // The source needs its RequestInfo attached before this call, because the duplicate is
    // allocated from that record's pool.
    Request *copy = requestDup(&source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(requestGetRequestInfo(copy), info);
    EXPECT_EQ(static_cast<void *>(requestGetConfig(copy)), &config);
    EXPECT_NE(requestGetClient(copy), nullptr);
    // Together with the check above this means a second client was made: neither missing nor
    // shared, so the two requests do not work on one client's state.
    EXPECT_NE(requestGetClient(copy), client);
    // The routing choice is left behind, so the duplicate has to go through server group selection
    // itself.
    EXPECT_EQ(requestGetServerGroup(copy), nullptr);
    EXPECT_EQ(requestGetAffinityCookie(copy), nullptr);
    EXPECT_EQ(requestGetRoundRobinCount(copy), 0);
    // The duplicate lives in the source's pool and goes with it.
    requestInfoDestroy(info);
}

TEST(Request, DuplicateNeedsThePool)
{
    LogCapture capture(LOG_ERROR);
    Request source;
    requestInit(&source);
    // After requestInit the source has no RequestInfo and therefore no pool to allocate from; the
    // duplicate must fail with null and an error line.
    EXPECT_EQ(requestDup(&source), nullptr);
    EXPECT_TRUE(capture.contains("VXRequest: requestCreate: malloc failed"));
}

} // namespace
