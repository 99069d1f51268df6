#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "lib_http_test_util.h"
#include "lib_rio.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "vx_log_capture.h"

namespace
{

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(LibStream, PlainStreamCarriesItsTimeOuts)
{
    LogCapture log(LOG_DEBUG);
    SocketPair pair;
    int code = -1;
    Stream *stream = openStream(pair.near, 0, 30, nullptr, &code);
    ASSERT_NE(stream, nullptr);
    pair.releaseNear();
    EXPECT_EQ(code, STREAM_OPEN_OK);
    EXPECT_TRUE(log.contains("lib_stream: openStream: Opening the  stream soc=" +
                             std::to_string(streamGetSocket(stream)) + " short_t=0"));
    Rio *rio = streamGetRio(stream);
    EXPECT_EQ(rioGetTimeout(rio), 30);
    EXPECT_EQ(rioGetIOTimeout(rio), 30);
    EXPECT_EQ(rioGetShortTimeout(rio), 0);
    EXPECT_EQ(rioGetSecureHandle(rio), nullptr);
    EXPECT_EQ(streamGetPartnerCert(stream), nullptr);
    EXPECT_EQ(streamIsClosing(stream), 0);
    EXPECT_EQ(setStreamIsClosing(stream, 1), 1);
    EXPECT_EQ(streamIsClosing(stream), 1);
    EXPECT_EQ(streamSetQueuedAt(stream, 1234), 1);
    EXPECT_EQ(streamGetQueuedAt(stream), 1234);
    EXPECT_EQ(destroyStream(stream), 1);
    EXPECT_TRUE(log.contains("lib_stream: destroyStream: Destroying the stream"));
    char byte;
    EXPECT_EQ(recv(pair.far, &byte, 1, 0), 0); // the socket went with the stream
    EXPECT_EQ(destroyStream(nullptr), 1);
}

TEST(LibStream, SecureStreamWithoutEnvironmentIsRefusedAndTheSocketStaysTheCallers)
{
    SocketPair pair;
    int code = -1;
    HtSecurityConfig *config = htsecurityConfigCreate(); // no toolkit environment
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(openStreamTo(pair.near, 5, 30, config, "localhost", &code), nullptr);
    EXPECT_EQ(code, STREAM_OPEN_SECURE_FAILED);
    EXPECT_TRUE(isOpen(pair.near));
    ASSERT_TRUE(pair.send("x")); // and still connected
    htsecurityConfigDestroy(config);
}

TEST(LibStream, ReadBufferGivesWhatCameThenFails)
{
    SocketPair pair;
    int code = -1;
    Stream *stream = openStream(pair.releaseNear(), 0, 5, nullptr, &code);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(pair.send(std::string(40, 'a')));
    pair.closeFar();
    char buffer[100];
    EXPECT_EQ(readBuffer(stream, buffer, 100), 40);
    EXPECT_EQ(readBuffer(stream, buffer, 100), -1);
    EXPECT_EQ(readLine(stream, buffer, sizeof buffer), nullptr);
    destroyStream(stream);
}

TEST(LibStream, FlushDropsUnreadBufferedBytesAndWritesPendingOutput)
{
    LogCapture log(LOG_DEBUG);
    SocketPair pair;
    int code = -1;
    Stream *stream = openStream(pair.releaseNear(), 0, 5, nullptr, &code);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(pair.send("HTTP/1.1 200 OK\r\n123456789012"));
    char line[64];
    ASSERT_STREQ(readLine(stream, line, sizeof line), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(rioBufferedInput(streamGetRio(stream)), 12);
    EXPECT_EQ(writeLine(stream, "ping\r\n", 6), 6);
    EXPECT_EQ(pair.drain(), "");
    EXPECT_EQ(flushStream(stream), 1);
    EXPECT_TRUE(log.contains("lib_stream: flushStream: Flushing the stream"));
    EXPECT_EQ(rioBufferedInput(streamGetRio(stream)), 0);
    EXPECT_EQ(pair.drain(), "ping\r\n");
    destroyStream(stream);
}

TEST(LibStream, WritesFailAfterTheFirstFailure)
{
    SocketPair pair;
    int code = -1;
    Stream *stream = openStream(pair.releaseNear(), 0, 5, nullptr, &code);
    ASSERT_NE(stream, nullptr);
    pair.closeFar();
    const std::string big(10000, 'z');
    EXPECT_EQ(writeBuffer(stream, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(writeBuffer(stream, "a", 1), -1);
    EXPECT_EQ(writeBuffer(stream, "", 0), -1);
    EXPECT_EQ(writeLine(stream, "a", 1), -1);
    destroyStream(stream);
}

} // namespace
