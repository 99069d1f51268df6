/*
 * Drives the stream layer over a connected socket pair: opening, refusal of a secure stream,
 * buffered reads and writes, flushing and destruction. The test talks to the stream from the
 * pair's far end and checks both the return values and what reaches the peer. The near socket
 * belongs to the pair until an open succeeds and to the stream afterwards, so a test gives it up
 * with releaseNear(), in the open call or after it. The user data test binds process-wide toolkit
 * function pointers to a fake and has to unbind them before it ends.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "lib_http_test_util.h"
#include "lib_rio.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "vx_log_capture.h"

namespace
{

// EBADF is the one error that means the number names no open descriptor, so another fcntl()
// failure still counts as open.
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
    // From here destroyStream() closes the socket. If the pair still held the number, a second
    // close could hit an unrelated descriptor that had taken it over.
    pair.releaseNear();
    EXPECT_EQ(code, STREAM_OPEN_OK);
    EXPECT_TRUE(log.contains("lib_stream: openStream: Opening the  stream soc=" +
                             std::to_string(streamGetSocket(stream)) + " short_t=0"));
    Rio *rio = streamGetRio(stream);
    // The single 30 passed to the open sets both the general and the I/O time-out, while the 0
    // before it is the short one.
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
    // Destroying no stream counts as success.
    EXPECT_EQ(destroyStream(nullptr), 1);
}

TEST(LibStream, SecureStreamWithoutEnvironmentIsRefusedAndTheSocketStaysTheCallers)
{
    SocketPair pair;
    int code = -1;
    HtSecurityConfig *config = htsecurityConfigCreate(); // no toolkit environment
    ASSERT_NE(config, nullptr);
    // The pair is not asked to release the socket here: a failed open must leave it to the caller,
    // which the checks below confirm.
    EXPECT_EQ(openStreamTo(pair.near, 5, 30, config, "localhost", &code), nullptr);
    EXPECT_EQ(code, STREAM_OPEN_SECURE_FAILED);
    EXPECT_TRUE(isOpen(pair.near));
    ASSERT_TRUE(pair.send("x")); // and still connected
    htsecurityConfigDestroy(config);
}

// A toolkit that keeps `kept` bytes of the user data and counts the handshakes it runs.
struct ShortCopyToolkit {
    static inline int kept = 0;
    static inline int handshakes = 0;
    // Filled by setBuffer() and handed out by getBuffer(). `kept` must not exceed its size,
    // because that is the only bound on the copying.
    static inline char copy[BXT_USER_DATA_MAX];
    static inline int connection = 0; // its handle's target
    static int open(bxt_handle, bxt_handle *soc) noexcept
    {
        *soc = &connection;
        return 0;
    }
    static int setNumber(bxt_handle, int, int) noexcept
    {
        return 0;
    }
    // Answers success even when it stores less than it was given, so a caller can notice the loss
    // only by reading the attribute back.
    static int setBuffer(bxt_handle, int id, const char *value, int length) noexcept
    {
        if (id == BXT_USER_DATA) {
            memcpy(copy, value, static_cast<size_t>(std::min(length, kept)));
        }
        return 0;
    }
    // Reports `kept` as the length, which is how a shortened copy shows. Other attributes answer
    // that they are not set.
    static int getBuffer(bxt_handle, int id, char **value, int *length) noexcept
    {
        if (id != BXT_USER_DATA) {
            return BXT_ERR_NOT_SET;
        }
        *value = copy;
        *length = kept;
        return 0;
    }
    static int init(bxt_handle) noexcept
    {
        ++handshakes;
        return 0;
    }
    static int close(bxt_handle *soc) noexcept
    {
        *soc = nullptr;
        return 0;
    }
};

// The toolkit's I/O callbacks read the time-out at offset 8 of its copy of the user data and
// cannot see its length: a handshake used to start with a copy of any length.
TEST(LibStream, AUserDataCopyShorterThanTheBlockStopsTheStreamBeforeTheHandshake)
{
    int dummyEnvironment = 0;
    HtSecurityConfig *config = htsecurityConfigCreate();
    ASSERT_NE(config, nullptr);
    htsecurityConfigSetEnvHandle(config, &dummyEnvironment);
    r_bxt_secure_soc_open = ShortCopyToolkit::open;
    r_bxt_attribute_set_numeric_value = ShortCopyToolkit::setNumber;
    r_bxt_attribute_set_buffer = ShortCopyToolkit::setBuffer;
    r_bxt_attribute_get_buffer = ShortCopyToolkit::getBuffer;
    r_bxt_secure_soc_init = ShortCopyToolkit::init;
    r_bxt_secure_soc_close = ShortCopyToolkit::close;
    // Set by hand, since the functions bound above come from the fake and no toolkit library is
    // loaded.
    securityLibraryLoaded.store(1);
    // The block is 16 bytes with an 8-byte time-out at offset 8: a copy of 8 bytes lacks the
    // time-out, one of 15 lacks its last byte, and 16 holds it whole.
    for (int kept : {8, 15, 16}) {
        SCOPED_TRACE(kept);
        LogCapture log(LOG_ERROR);
        ShortCopyToolkit::kept = kept;
        ShortCopyToolkit::handshakes = 0;
        SocketPair pair;
        int code = -1;
        Stream *stream = openStreamTo(pair.near, 0, 30, config, nullptr, &code);
        EXPECT_EQ(ShortCopyToolkit::handshakes, kept >= 16 ? 1 : 0);
        if (kept < 16) {
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(code, STREAM_OPEN_SECURE_FAILED);
            EXPECT_TRUE(log.contains("lib_stream: openStream: Failed in "
                                     "r_bxt_attribute_get_buffer(BXT_USER_DATA)"));
            // The refused open left the socket with the pair, so there is neither a stream to
            // destroy nor a socket to release.
            continue;
        }
        ASSERT_NE(stream, nullptr);
        int64_t timeout = 0;
        // Copied out rather than read through a cast pointer, because a char array promises no
        // alignment for an int64_t.
        memcpy(&timeout, ShortCopyToolkit::copy + 8, sizeof timeout);
        EXPECT_EQ(timeout, 30); // the I/O time-out once the handshake is done
        pair.releaseNear();
        destroyStream(stream);
    }
    // The handle is the address of a local variable, so it is taken out before the config is
    // destroyed.
    htsecurityConfigSetEnvHandle(config, nullptr);
    htsecurityConfigDestroy(config);
    securityResetForTest(); // unbinds every function
}

TEST(LibStream, ReadBufferGivesWhatCameThenFails)
{
    SocketPair pair;
    int code = -1;
    Stream *stream = openStream(pair.releaseNear(), 0, 5, nullptr, &code);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(pair.send(std::string(40, 'a')));
    // Closing after the send leaves the 40 bytes readable, with the end of the connection behind
    // them. The first read therefore returns 40 of the 100 asked for and the next one fails.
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
    // 29 bytes were sent and the line took 17 of them. The other 12 were already fetched from the
    // socket and wait in the input buffer.
    EXPECT_EQ(rioBufferedInput(streamGetRio(stream)), 12);
    EXPECT_EQ(writeLine(stream, "ping\r\n", 6), 6);
    // writeLine() reported 6 bytes, but they are still in the output buffer and the peer has
    // received nothing.
    EXPECT_EQ(pair.drain(), "");
    EXPECT_EQ(flushStream(stream), 1);
    EXPECT_TRUE(log.contains("lib_stream: flushStream: Flushing the stream"));
    // The flush treats the two directions differently: unread input is thrown away, pending output
    // is sent.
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
    // Large enough that the write has to go to the socket. A short one could sit in the output
    // buffer, as the flush test shows, and the closed peer would go unnoticed.
    const std::string big(10000, 'z');
    EXPECT_EQ(writeBuffer(stream, big.data(), static_cast<int>(big.size())), -1);
    // One byte would fit in the buffer, so -1 here shows that the earlier failure is remembered.
    // Even an empty write reports it.
    EXPECT_EQ(writeBuffer(stream, "a", 1), -1);
    EXPECT_EQ(writeBuffer(stream, "", 0), -1);
    EXPECT_EQ(writeLine(stream, "a", 1), -1);
    destroyStream(stream);
}

} // namespace
