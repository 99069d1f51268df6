// Fixtures shared by the HTTP client library's tests: a connected socket pair whose far end
// the test plays, a feeder thread that hands bytes over in exact pieces, and a fake reader
// of the browser's body.
#ifndef LIB_HTTP_TEST_UTIL_H
#define LIB_HTTP_TEST_UTIL_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "vx_test_util.h"

// A connected AF_UNIX stream pair: `near` is handed to the code under test, `far` is the
// peer the test plays. Both are closed by the destructor unless released.
struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            near = fds[0];
            far = fds[1];
        }
    }
    ~SocketPair()
    {
        closeNear();
        closeFar();
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    // The near end now belongs to a Rio or stream, which closes it.
    int releaseNear()
    {
        return std::exchange(near, -1);
    }
    void closeNear()
    {
        if (near >= 0) {
            close(std::exchange(near, -1));
        }
    }
    void closeFar()
    {
        if (far >= 0) {
            close(std::exchange(far, -1));
        }
    }
    bool send(std::string_view bytes) const
    {
        return vxTestSendAll(far, bytes, vxTestTimeoutMs());
    }
    // Every byte that has arrived at the far end so far (none waits).
    std::string drain() const
    {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(far, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
};

// Bytes waiting unread in the receive queue of `fd`.
inline int unreadBytes(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Sends `pieces` into `fd` one by one, each only once the reader at `readerFd` has taken
// every byte of the one before, so that each read sees exactly one piece. Shuts the
// writing side after the last piece when `closeAfter`. Joined by join() or the destructor;
// a reader that stops reading only delays it until stop() or the test time-out.
class Feeder
{
  public:
    Feeder(int fd, int readerFd, std::vector<std::string> pieces, bool closeAfter)
        : thread_([this, fd, readerFd, pieces = std::move(pieces), closeAfter] {
              for (const std::string &piece : pieces) {
                  if (stop_ || !vxTestSendAll(fd, piece, vxTestTimeoutMs())) {
                      break;
                  }
                  waitDrained(readerFd);
              }
              if (closeAfter) {
                  shutdown(fd, SHUT_WR);
              }
          })
    {
    }
    ~Feeder()
    {
        stop();
        join();
    }
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;
    void stop()
    {
        stop_ = true;
    }
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void waitDrained(int readerFd)
    {
        auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
        while (!stop_ && unreadBytes(readerFd) > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `text` cut at the given offsets (ascending, inside the text).
inline std::vector<std::string> cutAt(std::string_view text, const std::vector<size_t> &cuts)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t cut : cuts) {
        pieces.emplace_back(text.substr(from, cut - from));
        from = cut;
    }
    pieces.emplace_back(text.substr(from));
    return pieces;
}

inline std::vector<std::string> oneBytePieces(std::string_view text)
{
    std::vector<std::string> pieces;
    for (char c : text) {
        pieces.emplace_back(1, c);
    }
    return pieces;
}

// Up to `maxCuts` distinct random cut points, drawn from `rng`.
inline std::vector<std::string> randomPieces(std::string_view text, std::mt19937 &rng, int maxCuts)
{
    std::vector<size_t> cuts;
    if (text.size() > 1) {
        std::uniform_int_distribution<size_t> at(1, text.size() - 1);
        for (int i = 0; i < maxCuts; ++i) {
            cuts.push_back(at(rng));
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cutAt(text, cuts);
}

// CPU time this thread has used, in milliseconds: a wait that spins shows here.
inline double threadCpuMillis()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline double wallMillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
}

// The browser's body as a script of pieces: each call hands out the next one; after the
// last, `endRc` with `endCount` bytes (0 and 0: the clean end).
struct FakeBody {
    std::vector<std::string> pieces;
    int endRc = 0;
    int endCount = 0;
    size_t next = 0;
    std::vector<int> asked;                  // the size of every call
    std::function<void(size_t call)> before; // runs first in every call (0-based)

    static int read(void *context, char *buffer, int size, int *bytesRead)
    {
        auto *body = static_cast<FakeBody *>(context);
        if (body->before) {
            body->before(body->asked.size());
        }
        body->asked.push_back(size);
        if (body->next >= body->pieces.size()) {
            *bytesRead = body->endCount;
            return body->endRc;
        }
        const std::string &piece = body->pieces[body->next++];
        size_t n =
                piece.size() < static_cast<size_t>(size) ? piece.size() : static_cast<size_t>(size);
        memcpy(buffer, piece.data(), n);
        *bytesRead = static_cast<int>(n);
        return 0;
    }
};

#endif
