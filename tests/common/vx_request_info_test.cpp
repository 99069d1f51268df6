/*
 * Checks the record that carries what is known about one web request: initialisation over dirty
 * memory, creation with a pool of its own, the bounded transport text, and getters that accept a
 * null record. Tests that keep the record on the stack run requestInfoInit before they read or set
 * a field, since its bytes are undefined until then. The heap record takes another path, from
 * requestInfoCreate to requestInfoDestroy, and strings can be drawn from its pool meanwhile.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "vx_memory.h"
#include "vx_request_info.h"

namespace
{

TEST(RequestInfo, InitClearsEverythingAndSetsTheDwlmStatus)
{
    RequestInfo info;
    memset(&info, 0xab, sizeof info); // as the web server's request memory may hold
    ASSERT_EQ(requestInfoInit(&info), 1);
    EXPECT_EQ(requestInfoGetHostname(&info), nullptr);
    EXPECT_EQ(requestInfoGetPort(&info), 0);
    EXPECT_EQ(info.hostHeaderPort, 0);
    EXPECT_EQ(requestInfoGetMethod(&info), nullptr);
    EXPECT_EQ(requestInfoGetUri(&info), nullptr);
    EXPECT_EQ(requestInfoGetEncodedUri(&info), nullptr);
    EXPECT_EQ(requestInfoGetQueryString(&info), nullptr);
    EXPECT_EQ(requestInfoGetTime(&info), 0);
    EXPECT_EQ(requestInfoGetCallbackArg(&info), nullptr);
    EXPECT_EQ(requestInfoGetReqMetricsDetail(&info), nullptr);
    EXPECT_EQ(info.reqMetricsCorrelator, nullptr);
    EXPECT_EQ(info.pool, nullptr);
    EXPECT_EQ(info.armReq, nullptr);
    EXPECT_EQ(info.armHandle, nullptr);
    EXPECT_EQ(info.dwlmStatus, 20);
    EXPECT_STREQ(info.transportInfo, "");
    EXPECT_EQ(info.hasServerIOTimeout, 0);
    EXPECT_EQ(info.hasServerIOTimeoutRetry, 0);
    EXPECT_EQ(info.shortenHandshake, 0);
    ExtRequestInfo *ext = requestInfoGetExtRequestInfo(&info);
    ASSERT_EQ(ext, &info.extRequestInfo);
    // These getters share one signature, so a single function pointer can step through them. Each
    // is asked on the cleared record and again on null, which has to give the same answer.
    for (const char *(*get)(const ExtRequestInfo *) :
         {extRequestInfoGetAuthType, extRequestInfoGetClientCert, extRequestInfoGetCipherSuite,
          extRequestInfoGetIsSecure, extRequestInfoGetProtocol, extRequestInfoGetRemoteAddr,
          extRequestInfoGetRemoteHost, extRequestInfoGetRemoteUser, extRequestInfoGetServerName,
          extRequestInfoGetServerPort, extRequestInfoGetScheme, extRequestInfoGetSSLSessionID,
          extRequestInfoGetRMCorrelator}) {
        EXPECT_EQ(get(ext), nullptr);
        EXPECT_EQ(get(nullptr), nullptr);
    }
}

TEST(RequestInfo, CreateGivesItsOwnPool)
{
    VxOwned<RequestInfo, requestInfoDestroy> info(requestInfoCreate());
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->pool, nullptr);
    EXPECT_EQ(info->dwlmStatus, 20);
    // The copy comes from the record's pool, so the test does not free it separately.
    EXPECT_NE(mpoolStrdup(info->pool, "kept until the record goes"), nullptr);
    requestInfoDestroy(nullptr);
}

TEST(RequestInfo, TransportTextFitsItsField)
{
    const std::string host40(40, 'h');
    const std::string host30(30, 'h');
    const std::string host26(26, 'h');
    // When the text is too long the host is cut and the port kept whole. The field holds 31
    // characters and a terminator: ":9443" takes 5 and leaves 26 for the host, ":1" leaves 29, and
    // ":-2147483648" takes 12 and leaves 19. A null host gives the same text as an empty one.
    struct Case {
        const char *host;
        // The lowest int is spelled -2147483647 - 1 below because 2147483648 does not fit an int,
        // so negating that literal would start from a wider type.
        int port;
        std::string text;
    } cases[] = {
            {"app1.example", 9080, "app1.example:9080"},
            {host40.c_str(), 9443, std::string(26, 'h') + ":9443"}, // 31 characters
            {host26.c_str(), 9443, std::string(26, 'h') + ":9443"},
            {host30.c_str(), 1, std::string(29, 'h') + ":1"},
            {host30.c_str(), -2147483647 - 1, std::string(19, 'h') + ":-2147483648"},
            {host30.c_str(), 2147483647, std::string(20, 'h') + ":2147483647"},
            {"", 80, ":80"},
            {nullptr, 80, ":80"},
    };
    for (const Case &c : cases) {
        RequestInfo info;
        requestInfoInit(&info);
        // Bytes after the field are watched: nothing may be written past its 32 bytes.
        info.serverIOTimeout = 0x1122334455667788;
        requestInfoSetTransportInfo(&info, c.host, c.port);
        EXPECT_EQ(std::string(info.transportInfo), c.text) << c.port;
        EXPECT_LE(strlen(info.transportInfo), 31u);
        EXPECT_EQ(info.serverIOTimeout, 0x1122334455667788);
    }
    requestInfoSetTransportInfo(nullptr, "h", 1);
}

TEST(RequestInfo, GettersAnswerNoneForNone)
{
    EXPECT_EQ(requestInfoGetHostname(nullptr), nullptr);
    EXPECT_EQ(requestInfoGetPort(nullptr), 0);
    EXPECT_EQ(requestInfoGetUri(nullptr), nullptr);
    // The extended record is a member inside RequestInfo, so an address worked out from null need
    // not be null; the getter has to test its argument first.
    EXPECT_EQ(requestInfoGetExtRequestInfo(nullptr), nullptr);
    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = "alpha";
    info.port = 8080;
    info.method = "POST";
    info.uri = "/app/x";
    info.encodedUri = "/app/x";
    info.queryString = "a=1";
    info.requestTime = 1234;
    int handle = 0;
    info.callbackArg = &handle;
    EXPECT_STREQ(requestInfoGetHostname(&info), "alpha");
    EXPECT_EQ(requestInfoGetPort(&info), 8080);
    EXPECT_STREQ(requestInfoGetMethod(&info), "POST");
    EXPECT_STREQ(requestInfoGetQueryString(&info), "a=1");
    EXPECT_EQ(requestInfoGetTime(&info), 1234);
    EXPECT_EQ(requestInfoGetCallbackArg(&info), &handle);
}

} // namespace
