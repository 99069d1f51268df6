// The core's hooks into the protocol library: the library reaches the web server only
// through them, so the browser's body, the progress reports and the body bytes of the
// request's metrics all pass here.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lib_http_test_util.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "vx_common.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_test_config.h"

namespace
{

// A callback table that serves the browser's body from `body` and records every state.
struct Table {
    static inline std::string body;
    static inline size_t taken = 0;
    static inline std::vector<int> states;
    static int readBody(RequestInfo *, char *buffer, int size, int *bytesRead) noexcept
    {
        size_t n = std::min(body.size() - taken, static_cast<size_t>(size));
        memcpy(buffer, body.data() + taken, n);
        taken += n;
        *bytesRead = static_cast<int>(n);
        return 0;
    }
    static int setStatus(RequestInfo *, int state) noexcept
    {
        states.push_back(state);
        return 0;
    }
};

class ClientHooks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        table_.readBody = Table::readBody;
        table_.setStatus = Table::setStatus;
        previous_ = vxCallbacks;
        vxCallbacks = &table_;
        Table::body = "hello world";
        Table::taken = 0;
        Table::states.clear();
    }
    void TearDown() override
    {
        vxCallbacks = previous_;
    }

    // Writes a POST of Table::body through `client` to a peer that answers 100 Continue,
    // then reads a 200 back. The bytes the peer received.
    static std::string exchange(HtClient *client)
    {
        HtRequest *request = htclientGetRequest(client);
        htrequestSetMethod(request, "POST");
        htrequestSetURL(request, "/p");
        htrequestSetContentLength(request, static_cast<int64_t>(Table::body.size()));
        htrequestSetHeader(request, "Content-Length", std::to_string(Table::body.size()).c_str());
        htrequestSetExpectContent(request, 1);
        SocketPair pair;
        int code = -1;
        Stream *stream = openStream(pair.releaseNear(), 0, 5, nullptr, &code);
        if (stream == nullptr || !pair.send("HTTP/1.1 100 Continue\r\n\r\n")) {
            destroyStream(stream);
            return {};
        }
        Table::taken = 0;
        EXPECT_EQ(htrequestWrite(request, stream, -1, 65536), HTREQUEST_WRITE_OK);
        std::string sent = pair.drain();
        EXPECT_TRUE(pair.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(htresponseRead(htclientGetResponse(client), stream), 1);
        destroyStream(stream);
        return sent;
    }

  private:
    VxCallbacks table_{};
    VxCallbacks *previous_ = nullptr;
};

TEST_F(ClientHooks, CarryTheBodyTheProgressAndTheBytesWritten)
{
    RequestInfo *info = requestInfoCreate();
    ASSERT_NE(info, nullptr);
    int browser = 0;
    info->callbackArg = &browser; // progress is reported only for a request of the web server
    info->reqMetricsDetail = reqMetricsDetailCreate(info->pool);
    ASSERT_NE(info->reqMetricsDetail, nullptr);
    HtClient *client = htclientCreate(info->pool, 100);
    ASSERT_NE(client, nullptr);
    varnexSetClientHooks(client, info);
    EXPECT_TRUE(exchange(client).ends_with("\r\n\r\nhello world"));
    EXPECT_EQ(Table::states, (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(reqMetricsDetailGetBytesIn(info->reqMetricsDetail), 11);
    EXPECT_TRUE(exchange(client).ends_with("\r\n\r\nhello world")); // a retry, from the buffer
    EXPECT_EQ(reqMetricsDetailGetBytesIn(info->reqMetricsDetail), 22);
    requestInfoDestroy(info);
}

TEST_F(ClientHooks, WithoutTheWebServersArgumentNoProgressIsReported)
{
    RequestInfo *info = requestInfoCreate();
    ASSERT_NE(info, nullptr);
    HtClient *client = htclientCreate(info->pool, 100);
    ASSERT_NE(client, nullptr);
    varnexSetClientHooks(client, info);
    EXPECT_TRUE(exchange(client).ends_with("\r\n\r\nhello world"));
    EXPECT_TRUE(Table::states.empty());
    requestInfoDestroy(info);
}

// A self-contained request (made for a fragment fetched on its own) reads its body and
// reports through the same hooks once its request information names the web server's request.
TEST_F(ClientHooks, ARequestMadeOnItsOwnHasThemToo)
{
    TempConfigFile file("<Config><VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/>"
                        "</VirtualHostGroup><UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
                        "<ServerGroup Name=\"g\"><Server Name=\"s\"><Transport "
                        "Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server>"
                        "</ServerGroup><Route VirtualHostGroup=\"v\" UriGroup=\"u\" "
                        "ServerGroup=\"g\"/></Config>");
    VxStartInfo start{file.path().c_str(), "test web server"};
    ASSERT_EQ(varnexInit(&start), 0);
    Request *request = requestCreate();
    ASSERT_NE(request, nullptr);
    int browser = 0;
    requestGetRequestInfo(request)->callbackArg = &browser;
    EXPECT_TRUE(exchange(requestGetClient(request)).ends_with("\r\n\r\nhello world"));
    EXPECT_EQ(Table::states, (std::vector<int>{3, 4, 5, 6}));
    requestDestroy(request);
    varnexTerminate();
}

} // namespace
