// A stream shut down from another thread while its owner reads a never-ending chunked body
// (an invalidation monitor stopped on purpose): the blocked read returns, the stream is not
// to be queued again, and the end is no error of the log. A peer that breaks the framing or
// drops the connection still is one.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib_htresponse.h"
#include "lib_http_test_util.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_log_capture.h"
#include "vx_memory.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(LibStreamShutDown, AChunkReadEndedByOurShutdownIsNoErrorButAPeersFaultIs)
{
    struct Case {
        const char *what;
        std::string after; // sent after the first chunk "hello"
        bool peerCloses;   // else this side shuts the stream down from another thread
        const char *error; // the error line expected, or none
    } cases[] = {
            {"shut down here while the read waits", "", false, nullptr},
            {"shut down here in the middle of a size line", "1", false, nullptr},
            {"shut down here after a chunk's data", "3\r\nabc", false, nullptr},
            {"the peer closes before the next size line", "", true,
             "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk"},
            {"the peer breaks the framing", "3\r\nabcXY\r\n", true,
             "lib_htresponse: htresponseGetChunk: Chunk data not followed by CR LF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LOG_ERROR);
        SocketPair pair;
        int code = -1;
        Stream *stream = openStream(pair.near, 0, 30, nullptr, &code);
        ASSERT_NE(stream, nullptr);
        pair.releaseNear();
        ASSERT_TRUE(vxTestSendAll(pair.far, chunkedHead + "5\r\nhello\r\n" + c.after,
                                  vxTestTimeoutMs()));
        Pool pool(mpoolCreate());
        HtResponse *response = htresponseCreate(pool.get(), 100);
        htresponseSetRequestMethod(response, "POST");
        ASSERT_EQ(htresponseRead(response, stream), 1);
        int length = 0;
        const char *first = htresponseReadBody(response, stream, 0, &length);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(std::string(first, static_cast<size_t>(length)), "hello");

        std::string body;
        int last = 0;
        std::thread reader([&] {
            for (;;) {
                int n = 0;
                char *data = htresponseReadBody(response, stream, 0, &n);
                if (data == nullptr || n <= 0) {
                    last = n;
                    return;
                }
                body.append(data, static_cast<size_t>(n));
            }
        });
        if (c.peerCloses) {
            pair.closeFar();
        } else {
            EXPECT_EQ(streamShutDown(stream), 0);
        }
        reader.join();
        EXPECT_EQ(last, -1);
        EXPECT_TRUE(streamIsClosing(stream) != 0) << "never queued again";
        EXPECT_EQ(streamWasShutDown(stream), c.peerCloses ? 0 : 1);
        if (c.error != nullptr) {
            EXPECT_TRUE(log.contains(c.error)) << c.error;
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        }
        destroyStream(stream);
    }
}

} // namespace
