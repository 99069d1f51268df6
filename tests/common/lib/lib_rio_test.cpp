/*
 * Exercises the buffered socket layer behind the r* calls against real sockets: local socket
 * pairs, and one TCP connection where the cork option can be observed. A test usually wraps the
 * near end in a RioPair, plays the peer through pair.far, and then checks return values together
 * with the error flags, end-of-file state and errno that the Rio keeps. Those flags are sticky, so
 * the order of calls inside a test matters: a failure provoked early decides what later reads and
 * writes must return. Tests that wait compare wall time with thread CPU time, which tells a
 * sleeping wait from a spinning one.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_http_test_util.h"
#include "lib_rio.h"
#include "vx_log_capture.h"
#include "vx_test_util.h"

namespace
{

// A Rio over the near end of a socket pair; the Rio owns and closes that end.
struct RioPair {
    SocketPair pair;
    Rio *rio = nullptr;
    explicit RioPair(int64_t timeout = 5)
    {
        if (pair.near >= 0) {
            rio = rdopen(pair.near, timeout, nullptr, nullptr);
            // The pair gives up the descriptor after rdopen has succeeded. Releasing it earlier
            // would leak it when the open fails; not releasing it would leave two owners closing
            // one descriptor.
            if (rio != nullptr) {
                pair.releaseNear();
            }
        }
    }
    ~RioPair()
    {
        // Runs before the pair member is destroyed, so the far end is still there while the Rio
        // closes. A null rio from a failed set-up is fine, because rclose accepts null.
        rclose(rio);
    }
    // A copy would hold the same Rio pointer, and the second destructor would close it again.
    RioPair(const RioPair &) = delete;
    RioPair &operator=(const RioPair &) = delete;
    int nearFd() const
    {
        return rioGetSocket(rio);
    }
};

// One rgetline result with its bytes. Equality and the stream operator below let EXPECT_EQ compare
// whole vectors and print readable differences.
struct Line {
    int result;
    std::string text;
    bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Line &line)
{
    return out << "{" << line.result << ", \"" << line.text << "\"}";
}

// Every line rgetline gives with buffer size `n` until it gives none.
std::vector<Line> readLines(Rio *rio, int n)
{
    std::vector<Line> lines;
    // A size of zero or less still gets one byte of storage, while rgetline receives n unchanged.
    std::vector<char> buffer(static_cast<size_t>(n > 0 ? n : 1));
    // The bound ends the loop even if rgetline keeps giving lines without ever reporting
    // RIO_LINE_NONE.
    for (int i = 0; i < 10000; ++i) {
        int length = -1;
        int result = rgetline(buffer.data(), n, rio, &length);
        if (result == RIO_LINE_NONE) {
            break;
        }
        // The reported length sets the size, not a search for the terminator, so a line such as
        // "a\0b\n" keeps its four bytes.
        lines.push_back({result, std::string(buffer.data(), static_cast<size_t>(length))});
    }
    return lines;
}

TEST(LibRio, LinesWholeAndOneBytePerRead)
{
    // 8191 bytes is the room in a buffer of 8192 once the terminating NUL has its place.
    const std::string longLine(8191, 'h');
    struct Case {
        const char *what;
        std::string input; // followed by the peer's close
        int n;
        // Expected pieces in order. With n = 5 there is room for four bytes, so "abcdefgh\n" comes
        // as "abcd", "efgh" and then a complete line holding just "\n".
        std::vector<Line> lines;
    } cases[] = {
            {"two lines",
             "abc\r\ndef\n",
             100,
             {{RIO_LINE_COMPLETE, "abc\r\n"}, {RIO_LINE_COMPLETE, "def\n"}}},
            {"last line without LF",
             "abc\nxyz",
             100,
             {{RIO_LINE_COMPLETE, "abc\n"}, {RIO_LINE_LAST, "xyz"}}},
            {"line longer than the buffer comes in marked pieces",
             "abcdefgh\nz\n",
             5,
             {{RIO_LINE_TOO_LONG, "abcd"},
              {RIO_LINE_TOO_LONG, "efgh"},
              {RIO_LINE_COMPLETE, "\n"},
              {RIO_LINE_COMPLETE, "z\n"}}},
            // exactly n - 1 bytes before the line break: still too long, never a whole line
            {"line of exactly the buffer's room",
             longLine + "\r\nnext\n",
             8192,
             {{RIO_LINE_TOO_LONG, longLine},
              {RIO_LINE_COMPLETE, "\r\n"},
              {RIO_LINE_COMPLETE, "next\n"}}},
            {"NUL inside a line",
             std::string("a\0b\n", 4),
             100,
             {{RIO_LINE_COMPLETE, std::string("a\0b\n", 4)}}},
            {"nothing", "", 100, {}},
    };
    for (const Case &c : cases) {
        // The same result is required however the bytes arrive. Single-byte delivery splits CR
        // from LF and makes the reader refill in the middle of a line.
        for (bool oneByte : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (oneByte ? ", one byte per read" : ", whole"));
            RioPair p;
            ASSERT_NE(p.rio, nullptr);
            auto pieces = oneByte ? oneBytePieces(c.input) : std::vector<std::string>{c.input};
            // Declared after p, so the feeder is destroyed before the Rio closes the descriptor
            // the feeder was given.
            Feeder feeder(p.pair.far, p.nearFd(), pieces, /*closeAfter=*/true);
            EXPECT_EQ(readLines(p.rio, c.n), c.lines);
            EXPECT_EQ(reof(p.rio), 1);
            // The peer's close is a normal end, even after a last line without LF: it sets end of
            // file and no error flag.
            EXPECT_EQ(rerror(p.rio), 0);
            char buffer[8];
            EXPECT_EQ(rgets(buffer, sizeof buffer, p.rio), nullptr); // end of file stays
        }
    }
}

TEST(LibRio, RgetsWithBufferOfOneReadsNothing)
{
    RioPair p;
    ASSERT_TRUE(p.pair.send("abc\n"));
    char buffer[4] = "zz";
    // A size of one has room for the terminator alone, so the call must give null without
    // consuming input.
    EXPECT_EQ(rgets(buffer, 1, p.rio), nullptr);
    EXPECT_EQ(unreadBytes(p.nearFd()), 4); // not a byte taken
    // Four bytes of buffer take "abc" plus the NUL; the line feed stays behind for a later read.
    EXPECT_STREQ(rgets(buffer, sizeof buffer, p.rio), "abc");
}

TEST(LibRio, ReadReturnsWhatArrivedBeforeTheClose)
{
    RioPair p;
    ASSERT_TRUE(p.pair.send("123456"));
    p.pair.closeFar();
    char buffer[10];
    // Ten bytes are wanted and six exist. The close turns this into a short count with end of file
    // set, not into a failure.
    EXPECT_EQ(rread(buffer, 1, sizeof buffer, p.rio), 6);
    EXPECT_EQ(std::string(buffer, 6), "123456");
    EXPECT_EQ(reof(p.rio), 1);
    EXPECT_EQ(rread(buffer, 1, sizeof buffer, p.rio), 0);
    // whole items only
    RioPair q;
    ASSERT_TRUE(q.pair.send("1234567"));
    q.pair.closeFar();
    // Seven bytes in items of two make three whole items; the odd byte is not counted.
    EXPECT_EQ(rread(buffer, 2, 5, q.rio), 3);
}

TEST(LibRio, LargeReadTakesTheBufferedBytesFirst)
{
    RioPair p;
    const std::string rest = vxTestPattern(7900);
    const std::string first = "L\n" + std::string(100, 'b');
    // The far end stays open, so the large read below has to stop because its count is reached and
    // cannot lean on end of file.
    Feeder feeder(p.pair.far, p.nearFd(), {first, rest}, /*closeAfter=*/false);
    char line[8];
    ASSERT_STREQ(rgets(line, sizeof line, p.rio), "L\n");
    EXPECT_EQ(rioBufferedInput(p.rio), 100);
    std::string got(8000, '\0');
    // 8000 is the 100 bytes already buffered plus the 7900 of the second piece. Reading from the
    // socket before emptying the buffer would swap the two parts.
    EXPECT_EQ(rread(got.data(), 1, got.size(), p.rio), 8000);
    EXPECT_EQ(got, std::string(100, 'b') + rest);
    EXPECT_EQ(rioBufferedInput(p.rio), 0);
}

TEST(LibRio, WritesAreBufferedUntilFlushedAndLargeOnesGoDirectly)
{
    RioPair p;
    ASSERT_EQ(rwrite("0123456789", 1, 10, p.rio), 10);
    EXPECT_EQ(p.pair.drain(), ""); // still in the write buffer
    const std::string big = vxTestPattern(5000);
    // Too large to wait in the buffer, so it goes straight out. The ten pending bytes must leave
    // before it or the stream would be out of order.
    ASSERT_EQ(rwrite(big.data(), 1, big.size(), p.rio), 5000);
    EXPECT_EQ(p.pair.drain(), "0123456789" + big); // the pending ten first, in order
    EXPECT_EQ(rputs("tail", p.rio), 4);
    EXPECT_EQ(p.pair.drain(), "");
    EXPECT_EQ(rflushout(p.rio), 1);
    EXPECT_EQ(p.pair.drain(), "tail");
    // Zero is success for an empty string; a failed rputs gives -1.
    EXPECT_EQ(rputs("", p.rio), 0);
}

// After rcork, output that overflows the buffer waits in the kernel and the next flush pushes
// it with the rest, so that a request head larger than the buffer leaves whole instead of in
// pieces that Nagle holds up. Without rcork nothing is corked.
TEST(LibRio, CorkedOutputLeavesWholeAtTheFlush)
{
    // TCP_CORK belongs to TCP sockets, so this test needs a real connection instead of a socket
    // pair.
    uint16_t port = 0;
    const int listenFd = vxTestListen(0, &port);
    ASSERT_GE(listenFd, 0);
    const int near = vxTestConnect(port, vxTestTimeoutMs());
    ASSERT_GE(near, 0);
    const int far = accept(listenFd, nullptr, nullptr);
    ASSERT_GE(far, 0);
    Rio *rio = rdopen(near, 5, nullptr, nullptr);
    ASSERT_NE(rio, nullptr);
    // A failed query gives -1, which matches neither expected state, so it cannot pass for "not
    // corked".
    auto corked = [near] {
        int on = -1;
        socklen_t size = sizeof on;
        return getsockopt(near, IPPROTO_TCP, TCP_CORK, &on, &size) == 0 ? on : -1;
    };
    const std::string big = vxTestPattern(6000);
    const std::string expected = "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n";
    // Both rounds use the same Rio. The uncorked one comes second and so also shows that an
    // earlier rcork does not outlive its flush.
    for (bool withCork : {true, false}) {
        if (withCork) {
            ASSERT_EQ(rcork(rio), 1);
        }
        ASSERT_EQ(rputs("GET / HTTP/1.1\r\nX-Big: ", rio), 23);
        EXPECT_EQ(corked(), 0) << withCork; // nothing overflowed yet
        ASSERT_EQ(rwrite(big.data(), 1, big.size(), rio), 6000);
        // The 6000 bytes overflow the buffer, and this is the moment the cork is set, if one was
        // asked for.
        EXPECT_EQ(corked(), withCork ? 1 : 0) << withCork;
        ASSERT_EQ(rputs("\r\n\r\n", rio), 4);
        EXPECT_EQ(rflushout(rio), 1);
        // Clearing the option is what makes the kernel send a held partial segment at once.
        EXPECT_EQ(corked(), 0) << withCork;
        std::string got;
        char buffer[8192];
        // TCP keeps no message borders, so reads are joined until all 23 + 6000 + 4 = 6027 bytes
        // are there. The poll bounds each wait.
        while (got.size() < expected.size()) {
            pollfd p{far, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, vxTestTimeoutMs()), 1) << withCork;
            ssize_t n = read(far, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << withCork;
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, expected) << withCork;
    }
    EXPECT_EQ(rcork(nullptr), 0);
    rclose(rio);
    close(far);
    close(listenFd);
}

TEST(LibRio, FlushInDropsBufferedInput)
{
    RioPair p;
    ASSERT_TRUE(p.pair.send("line\n123456789012"));
    char line[8];
    ASSERT_STREQ(rgets(line, sizeof line, p.rio), "line\n");
    // The first read took all 17 bytes from the socket; five went to the line and twelve remain in
    // the buffer.
    EXPECT_EQ(rioBufferedInput(p.rio), 12);
    EXPECT_EQ(rflushin(p.rio), 1);
    EXPECT_EQ(rioBufferedInput(p.rio), 0);
    // Sent after the flush, so it must survive: rflushin discards what was buffered and leaves the
    // Rio usable.
    ASSERT_TRUE(p.pair.send("next\n"));
    EXPECT_STREQ(rgets(line, sizeof line, p.rio), "next\n");
    EXPECT_EQ(rflushin(nullptr), 0);
    EXPECT_EQ(rflush(nullptr), 0);
    EXPECT_EQ(rflushout(nullptr), 0);
}

TEST(LibRio, CloseFlushesThenClosesTheSocket)
{
    LogCapture log(LOG_DEBUG);
    SocketPair pair;
    Rio *rio = rdopen(pair.releaseNear(), 5, nullptr, nullptr);
    ASSERT_NE(rio, nullptr);
    // Taken before rclose, since the handle must not be used afterwards and the log line names
    // this number.
    int fd = rioGetSocket(rio);
    ASSERT_EQ(rputs("bye", rio), 3);
    EXPECT_EQ(rclose(rio), 1);
    char buffer[8];
    // There was no explicit flush, so these three bytes arrive because rclose writes out what is
    // pending.
    EXPECT_EQ(recv(pair.far, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(recv(pair.far, buffer, sizeof buffer, 0), 0); // closed
    EXPECT_TRUE(log.contains("lib_rio: rclose: socket " + std::to_string(fd) + " closed"));
    EXPECT_EQ(rclose(nullptr), 1);
}

TEST(LibRio, WriteToAClosedPeerFailsStickilyWithoutSignal)
{
    RioPair p;
    p.pair.closeFar();
    // A SIGPIPE here would end the test binary.
    ASSERT_EQ(rputs("GET / HTTP/1.1\r\n", p.rio), 16); // buffered
    // The flush returns 1 although the write failed. A caller learns of the failure from rerror
    // and rerrno, not from this result.
    EXPECT_EQ(rflushout(p.rio), 1);
    EXPECT_NE(rerror(p.rio) & RIO_WRITE_FAILED, 0);
    EXPECT_EQ(rerrno(p.rio), EPIPE);
    EXPECT_EQ(rputs("more", p.rio), -1);
    const std::string big(10000, 'x');
    // rwrite counts items, so its failure is 0 where rputs gives -1. The reads below are refused
    // as well: one failed write ends both directions.
    EXPECT_EQ(rwrite(big.data(), 1, big.size(), p.rio), 0);
    char buffer[8];
    EXPECT_EQ(rread(buffer, 1, sizeof buffer, p.rio), 0);
    EXPECT_EQ(rgets(buffer, sizeof buffer, p.rio), nullptr);
}

TEST(LibRio, DirectWriteToAClosedPeerFails)
{
    RioPair p;
    p.pair.closeFar();
    const std::string big(10000, 'x');
    // This size bypasses the buffer, so the failure shows in the call itself and needs no flush.
    EXPECT_EQ(rwrite(big.data(), 1, big.size(), p.rio), 0);
    EXPECT_NE(rerror(p.rio) & RIO_WRITE_FAILED, 0);
    EXPECT_EQ(rputs("x", p.rio), -1);
}

TEST(LibRio, SilentPeerTimesTheReadOutWithoutSpinning)
{
    LogCapture log(LOG_DEBUG);
    RioPair p(/*timeout=*/1); // a blocking socket: the time-out holds all the same
    auto start = std::chrono::steady_clock::now();
    double cpu = threadCpuMillis();
    char buffer[64];
    EXPECT_EQ(rgets(buffer, sizeof buffer, p.rio), nullptr);
    double waited = wallMillisSince(start);
    // The bound is a little under the one-second time-out to allow for timer granularity.
    EXPECT_GE(waited, 900.0);
    EXPECT_LT(threadCpuMillis() - cpu, 300.0); // a spinning wait burns the whole second
    EXPECT_EQ(rerror(p.rio) & (RIO_READ_FAILED | RIO_TIMED_OUT), RIO_READ_FAILED | RIO_TIMED_OUT);
    EXPECT_EQ(rerrno(p.rio), EAGAIN);
    EXPECT_TRUE(log.contains("lib_rio: wait_on_socket: ServerIOTimeout fired."));
    // Sticky: bytes that come later are never read through this Rio.
    ASSERT_TRUE(p.pair.send("late\n"));
    EXPECT_EQ(rgets(buffer, sizeof buffer, p.rio), nullptr);
    EXPECT_EQ(rread(buffer, 1, 5, p.rio), 0);
    // A read that timed out blocks writing too, though the peer is still connected.
    EXPECT_EQ(rwrite("x", 1, 1, p.rio), 0);
}

TEST(LibRio, SilentPeerTimesTheDirectReadOut)
{
    RioPair p(/*timeout=*/1);
    ASSERT_TRUE(p.pair.send(std::string(5000, 'a')));
    std::string got(10000, '\0');
    // The 5000 bytes that came before the silence are still delivered. The time-out flag without
    // end of file tells this short count from a peer's close.
    EXPECT_EQ(rread(got.data(), 1, got.size(), p.rio), 5000);
    EXPECT_NE(rerror(p.rio) & RIO_TIMED_OUT, 0);
    EXPECT_EQ(reof(p.rio), 0);
}

TEST(LibRio, PeerThatStopsReadingTimesTheWriteOut)
{
    RioPair p(/*timeout=*/1);
    int small = 4096;
    // A small send buffer makes the kernel stop accepting data sooner.
    setsockopt(p.nearFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string big(4 << 20, 'w'); // far beyond what the socket buffers hold
    auto start = std::chrono::steady_clock::now();
    double cpu = threadCpuMillis();
    // The result is 0 even though the kernel may have taken part of the data, so the caller cannot
    // tell how much left.
    EXPECT_EQ(rwrite(big.data(), 1, big.size(), p.rio), 0);
    EXPECT_GE(wallMillisSince(start), 900.0);
    EXPECT_LT(threadCpuMillis() - cpu, 300.0);
    EXPECT_EQ(rerror(p.rio) & (RIO_WRITE_FAILED | RIO_TIMED_OUT), RIO_WRITE_FAILED | RIO_TIMED_OUT);
    EXPECT_EQ(rputs("x", p.rio), -1);
}

TEST(LibRio, BufferedFlushToAPeerThatStopsReadingTimesOut)
{
    RioPair p(/*timeout=*/1);
    int small = 4096;
    setsockopt(p.nearFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string piece(1000, 'w');
    int accepted = 0;
    // Ends at the first error. The limit of 4096 pieces of 1000 bytes, about 4 MB, keeps the loop
    // finite if no error comes.
    for (int i = 0; i < 4096 && rerror(p.rio) == 0; ++i) {
        accepted += rputs(piece.c_str(), p.rio) > 0 ? 1 : 0;
    }
    EXPECT_NE(rerror(p.rio) & RIO_TIMED_OUT, 0);
    EXPECT_NE(rerror(p.rio) & RIO_HARD_FAILURE, 0); // a failed buffered flush is hard
    EXPECT_GT(accepted, 0);
}

TEST(LibRio, NoTimeOutOnANonBlockingSocketWaitsInPoll)
{
    // Zero means no time-out here: the read has to outlast the 600 ms of silence.
    RioPair p(/*timeout=*/0);
    ASSERT_EQ(setnonblock(p.nearFd()), 0);
    std::thread late([fd = p.pair.far] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        (void) vxTestSendAll(fd, "late\n", vxTestTimeoutMs());
    });
    double cpu = threadCpuMillis();
    char buffer[16];
    EXPECT_STREQ(rgets(buffer, sizeof buffer, p.rio), "late\n");
    EXPECT_LT(threadCpuMillis() - cpu, 200.0); // a read retried at once spins for 600 ms
    // Joined before leaving the test, since destroying a joinable std::thread terminates the
    // program.
    late.join();
    EXPECT_EQ(rerror(p.rio), 0);
}

TEST(LibRio, WaitPrimitive)
{
    SocketPair pair;
    // The second argument is in seconds; the third selects waiting to read (1) or to write (0).
    EXPECT_EQ(wait_on_socket_for_read_ex(pair.near, 1, 1), 0); // nothing to read
    EXPECT_GT(wait_on_socket_for_read_ex(pair.near, 1, 0), 0); // room to write
    ASSERT_TRUE(pair.send("x"));
    EXPECT_GT(wait_on_socket_for_read_ex(pair.near, 1, 1), 0);
    // A time-out too large for poll's milliseconds is clamped, not wrapped to "forever".
    EXPECT_GT(wait_on_socket_for_read_ex(pair.near, INT64_MAX, 1), 0);
}

std::atomic<int> signalsSeen{0};

void countSignal(int)
{
    // Relaxed order is enough because just the count matters and it guards no other data.
    signalsSeen.fetch_add(1, std::memory_order_relaxed);
}

// Signals come every 100 ms for up to eight seconds. A wait that keeps its first deadline ends
// after about one second; one that restarts after each EINTR would end about a second after the
// last signal, beyond the 7000 ms limit.
TEST(LibRio, SignalsDoNotStretchTheWait)
{
    struct sigaction action {
    };
    struct sigaction previous {
    };
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    SocketPair pair;
    std::atomic<bool> done{false};
    // Taken here because pthread_self inside the lambda would name the signalling thread.
    pthread_t waiter = pthread_self();
    std::thread pest([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto start = std::chrono::steady_clock::now();
    int rc = wait_on_socket_for_read_ex(pair.near, 1, 1);
    double waited = wallMillisSince(start);
    done = true;
    // Joined before the old handler returns: a late SIGUSR1 under the default action would kill
    // the test binary.
    pest.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(signalsSeen.load(), 0);
    EXPECT_GE(waited, 900.0);
    EXPECT_LT(waited, 7000.0); // restarted with the full second each time, it never ends
}

TEST(LibRio, ByteCountsThatOverflowTransferNothing)
{
    RioPair p;
    ASSERT_TRUE(p.pair.send("abc"));
    char buffer[4];
    // With 64-bit sizes, SIZE_MAX / 2 * 4 wraps to SIZE_MAX - 3, far beyond the four-byte buffer,
    // so the product has to be checked before use.
    EXPECT_EQ(rread(buffer, SIZE_MAX / 2, 4, p.rio), 0);
    EXPECT_EQ(rwrite(buffer, SIZE_MAX / 2, 4, p.rio), 0);
    EXPECT_EQ(rread(nullptr, 1, 3, p.rio), 0);
    EXPECT_EQ(rread(buffer, 1, 0, p.rio), 0);
    // Refused arguments are not I/O failures. A sticky flag here would make the valid read below
    // fail.
    EXPECT_EQ(rerror(p.rio), 0);
    EXPECT_EQ(rread(buffer, 1, 3, p.rio), 3);
}

TEST(LibRio, SecureRioNeverFallsBackToPlainText)
{
    // Whether or not the toolkit is bound, a handle it does not know fails every call: the
    // bytes on the socket are never read or written in the clear instead.
    SocketPair pair;
    // Readable plain text is already waiting, so a fallback to an ordinary read would succeed and
    // be noticed.
    ASSERT_TRUE(pair.send("HTTP/1.1 200 OK\r\n"));
    // Its address merely serves as a non-null handle that the toolkit never issued.
    int dummy = 0;
    Rio *rio = rdopen(pair.releaseNear(), 5, &dummy, nullptr);
    ASSERT_NE(rio, nullptr);
    EXPECT_EQ(rioGetSecureHandle(rio), &dummy);
    char buffer[64];
    EXPECT_EQ(rgets(buffer, sizeof buffer, rio), nullptr);
    EXPECT_NE(rerror(rio) & RIO_READ_FAILED, 0);
    EXPECT_EQ(r_writen(rio, "GET", 3, &dummy), -1);
    EXPECT_NE(rerror(rio) & RIO_WRITE_FAILED, 0);
    EXPECT_EQ(rclose(rio), 1);
}

TEST(LibRio, HandshakeFlagIsOredIn)
{
    RioPair p(/*timeout=*/1);
    char buffer[8];
    EXPECT_EQ(rgets(buffer, sizeof buffer, p.rio), nullptr);
    EXPECT_EQ(rioAddErrorFlags(p.rio, RIO_HANDSHAKE_FAILED), 1);
    // Compared whole, not masked, so the earlier flags must still be set and no further one may
    // appear.
    EXPECT_EQ(rerror(p.rio), RIO_READ_FAILED | RIO_TIMED_OUT | RIO_HANDSHAKE_FAILED);
}

} // namespace
