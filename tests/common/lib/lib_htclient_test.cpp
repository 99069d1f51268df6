/*
 * Tests the HTTP client object's stream ownership, retry accounting and duplication. Clients come
 * from a memory pool, and streams are opened on one end of a socket pair, so a test can watch the
 * far end to learn whether the client really closed a connection. A stream handed to a client
 * belongs to it until it is replaced, cleared with null or detached; after a detach the test must
 * destroy it itself.
 */
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_http_test_util.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_log_capture.h"
#include "vx_memory.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;

// Opens a stream on the pair's near end, or returns null if that fails. On success the connection
// is closed through the stream.
Stream *openOn(SocketPair &pair)
{
    int code = -1;
    Stream *stream = openStream(pair.near, 0, 5, nullptr, &code);
    // The pair gives up its near end only once a stream exists, so a failed open leaves the
    // descriptor with the pair.
    if (stream != nullptr) {
        pair.releaseNear();
    }
    return stream;
}

// The far end sees the near end's close.
bool peerClosed(const SocketPair &pair)
{
    char byte;
    // recv gives 0 only after an orderly close with nothing left to read. MSG_DONTWAIT makes an
    // open, idle connection return -1 instead of blocking. Pending data would give 1 and lose a
    // byte, so call this only when nothing is waiting.
    return recv(pair.far, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(LibHtclient, NewClient)
{
    LogCapture log(LOG_TRACE);
    Pool pool(mpoolCreate());
    HtClient *client = htclientCreate(pool.get(), 7);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(log.contains("lib_htclient: htclientCreate: Creating the client with no stream"));
    EXPECT_NE(htclientGetRequest(client), nullptr);
    EXPECT_NE(htclientGetResponse(client), nullptr);
    EXPECT_EQ(htrequestGetMaxHeaders(htclientGetRequest(client)), 7);
    EXPECT_EQ(htclientGetStream(client), nullptr);
    // -1 means unlimited, so a new client may retry until a limit is set.
    EXPECT_EQ(htclientGetRetryLimit(client), -1);
    EXPECT_EQ(htclientGetRetryCount(client), 0);
}

TEST(LibHtclient, RetryAccounting)
{
    Pool pool(mpoolCreate());
    struct Case {
        int limit; // -2: never set
        int count;
        int allowed;
    } cases[] = {
            {-2, 0, 1}, {-2, 50, 1}, // a new client allows retries until a limit is set
            {-1, 9, 1},              // negative: unlimited
            {2, 0, 1},  {2, 1, 1},   {2, 2, 0},
            {2, 3, 0},  {0, 0, 0},   {0, 5, 0}, // none, whatever the count
    };
    // A retry is allowed while the count is below the limit: with limit 2, a count of 1 gives 1
    // and a count of 2 gives 0. A fresh client for each case keeps counts from carrying over.
    for (const Case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", count " + std::to_string(c.count));
        HtClient *client = htclientCreate(pool.get(), 10);
        ASSERT_NE(client, nullptr);
        if (c.limit != -2) {
            htclientSetRetryLimit(client, c.limit);
        }
        for (int i = 0; i < c.count; ++i) {
            // The increment returns the new count, so the first call gives 1.
            EXPECT_EQ(htclientIncrementRetryCount(client), i + 1);
        }
        EXPECT_EQ(htclientRetryAllowed(client), c.allowed);
    }
    // Without a client a retry is allowed even though the limit reads as 0, which on a real client
    // would forbid it.
    EXPECT_EQ(htclientRetryAllowed(nullptr), 1);
    EXPECT_EQ(htclientGetRetryLimit(nullptr), 0);
    EXPECT_EQ(htclientGetRetryCount(nullptr), 0);
    EXPECT_EQ(htclientIncrementRetryCount(nullptr), 0);
    htclientSetRetryLimit(nullptr, 3); // ignored
}

TEST(LibHtclient, ANewStreamClosesTheOldConnection)
{
    Pool pool(mpoolCreate());
    HtClient *client = htclientCreate(pool.get(), 10);
    ASSERT_NE(client, nullptr);
    SocketPair first;
    SocketPair second;
    Stream *a = openOn(first);
    Stream *b = openOn(second);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(htclientSetStream(client, a), 1);
    EXPECT_EQ(htclientGetStream(client), a);
    EXPECT_EQ(htclientSetStream(client, b), 1);
    EXPECT_TRUE(peerClosed(first));
    EXPECT_FALSE(peerClosed(second));
    // A null stream is a valid argument that destroys the one held; only a null client makes the
    // call return 0.
    EXPECT_EQ(htclientSetStream(client, nullptr), 1);
    EXPECT_TRUE(peerClosed(second));
    EXPECT_EQ(htclientSetStream(nullptr, nullptr), 0);
}

TEST(LibHtclient, SettingTheSameStreamAgainKeepsIt)
{
    Pool pool(mpoolCreate());
    HtClient *client = htclientCreate(pool.get(), 10);
    SocketPair pair;
    Stream *stream = openOn(pair);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(htclientSetStream(client, stream), 1);
    EXPECT_EQ(htclientSetStream(client, stream), 1); // destroying it would leave it dangling
    // Checked before anything is written: after the flush, recv would take the "o" and drain would
    // return just "k\n".
    EXPECT_FALSE(peerClosed(pair));
    EXPECT_EQ(writeLine(htclientGetStream(client), "ok\n", 3), 3); // still usable (ASan)
    flushStream(stream);
    EXPECT_EQ(pair.drain(), "ok\n");
    htclientSetStream(client, nullptr);
}

TEST(LibHtclient, ADetachedStreamIsNeverDestroyedByTheClient)
{
    Pool pool(mpoolCreate());
    HtClient *client = htclientCreate(pool.get(), 10);
    SocketPair pair;
    Stream *stream = openOn(pair);
    ASSERT_NE(stream, nullptr);
    htclientSetStream(client, stream);
    EXPECT_EQ(htclientDetachStream(client), stream); // back to a keep-alive queue
    EXPECT_EQ(htclientGetStream(client), nullptr);
    EXPECT_EQ(htclientSetStream(client, nullptr), 1); // a later clean-up
    EXPECT_FALSE(peerClosed(pair));
    EXPECT_EQ(writeLine(stream, "still mine\n", 11), 11);
    // The client let go of the stream at the detach, so this is its only destruction.
    destroyStream(stream);
    EXPECT_EQ(htclientDetachStream(nullptr), nullptr);
}

TEST(LibHtclient, DuplicateForASubRequest)
{
    LogCapture log(LOG_DEBUG);
    Pool pool(mpoolCreate());
    HtClient *client = htclientCreate(pool.get(), 12);
    ASSERT_NE(client, nullptr);
    HtRequest *request = htclientGetRequest(client);
    htrequestSetURL(request, "/page");
    htrequestSetHeader(request, "Accept", "text/html");
    htclientSetRetryLimit(client, 3);
    // Raises the count to 1, so that the 0 expected from the duplicate proves a reset and not a
    // copy. The limit of 3 does carry over.
    htclientIncrementRetryCount(client);
    SocketPair pair;
    Stream *stream = openOn(pair);
    htclientSetStream(client, stream);

    HtClient *dup = htclientDup(client);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(log.contains("lib_htclient: Initializing response object from ESI inherited "
                             "request object"));
    HtRequest *copy = htclientGetRequest(dup);
    EXPECT_NE(copy, request);
    EXPECT_STREQ(htrequestGetURL(copy), "/page");
    // Set as "Accept" and found as "accept": header lookup ignores case.
    EXPECT_STREQ(htrequestGetHeader(copy, "accept"), "text/html");
    EXPECT_EQ(htrequestGetPostBuffer(copy), nullptr); // never shares the post buffer
    EXPECT_EQ(htrequestGetPostBufferLength(copy), 0);
    EXPECT_EQ(htrequestGetContentBuffered(copy), 0);
    EXPECT_NE(htclientGetResponse(dup), htclientGetResponse(client));
    EXPECT_EQ(htclientGetStream(dup), nullptr);
    EXPECT_EQ(htclientGetRetryLimit(dup), 3);
    EXPECT_EQ(htclientGetRetryCount(dup), 0);
    // The copy's header list is its own.
    htrequestSetHeader(copy, "X-Sub", "1");
    EXPECT_EQ(htrequestGetHeader(request, "X-Sub"), nullptr);
    // The duplicate started with no stream, so the original is the sole owner and clears it here.
    htclientSetStream(client, nullptr);
    EXPECT_EQ(htclientDup(nullptr), nullptr);
}

} // namespace
