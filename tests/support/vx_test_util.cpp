#include "vx_test_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int vxTestTimeoutMs()
{
    static const int ms = [] {
        const char *text = getenv("VX_TEST_TIMEOUT");
        long seconds = text != nullptr ? strtol(text, nullptr, 10) : 0;
        if (seconds <= 0 || seconds > 3600) {
            seconds = 20;
        }
        return static_cast<int>(seconds * 1000);
    }();
    return ms;
}

uint64_t vxTestChecksum(uint64_t state, const void *data, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; ++i) {
        state ^= p[i];
        state *= 0x100000001b3ULL;
    }
    return state;
}

uint64_t vxTestChecksum(std::string_view data)
{
    return vxTestChecksum(VX_TEST_CHECKSUM_INIT, data.data(), data.size());
}

char vxTestPatternByte(uint64_t offset)
{
    // 61 letters and digits, a prime period, with the block number mixed in so that a
    // piece delivered at the wrong offset changes the checksum.
    static constexpr char alphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ012345678";
    static_assert(sizeof(alphabet) - 1 == 61);
    return alphabet[(offset + offset / 4096) % 61];
}

void vxTestPatternFill(uint64_t offset, char *buffer, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = vxTestPatternByte(offset + i);
    }
}

std::string vxTestPattern(size_t length)
{
    std::string s(length, '\0');
    vxTestPatternFill(0, s.data(), length);
    return s;
}

uint64_t vxTestPatternChecksum(uint64_t length)
{
    char block[65536];
    uint64_t state = VX_TEST_CHECKSUM_INIT;
    for (uint64_t done = 0; done < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(block), length - done));
        vxTestPatternFill(done, block, n);
        state = vxTestChecksum(state, block, n);
        done += n;
    }
    return state;
}

bool vxTestIequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y && tolower(x) != tolower(y)) {
            return false;
        }
    }
    return true;
}

std::string vxTestHeaderValue(const VxTestHeaders &headers, std::string_view name)
{
    for (const auto &h : headers) {
        if (vxTestIequals(h.first, name)) {
            return h.second;
        }
    }
    return {};
}

bool vxTestHasHeader(const VxTestHeaders &headers, std::string_view name)
{
    return vxTestHeaderCount(headers, name) > 0;
}

int vxTestHeaderCount(const VxTestHeaders &headers, std::string_view name)
{
    return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto &h) {
        return vxTestIequals(h.first, name);
    }));
}

static sockaddr_in loopbackAddress(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int vxTestListen(uint16_t port, uint16_t *boundPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopbackAddress(port);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (boundPort != nullptr) {
        *boundPort = ntohs(a.sin_port);
    }
    return fd;
}

int vxTestConnect(uint16_t port, int timeoutMs)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a = loopbackAddress(port);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, timeoutMs);
        int err = 0;
        socklen_t len = sizeof err;
        if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            rc = 0;
        } else {
            errno = rc == 0 ? ETIMEDOUT : (err != 0 ? err : errno);
            rc = -1;
        }
    }
    if (rc != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits for `events` on fd; 1 ready, 0 time-out, -1 error, -2 stopped.
static int waitFor(int fd, short events, int timeoutMs, int stopFd)
{
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        int rc = poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(left, 0)));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            return -1;
        }
        if (rc == 0) {
            return 0;
        }
        if (stopFd >= 0 && (p[1].revents & POLLIN) != 0) {
            return -2;
        }
        return 1;
    }
}

bool vxTestSendAll(int fd, std::string_view data, int timeoutMs, int stopFd)
{
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLOUT, timeoutMs, stopFd) != 1) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

void vxTestSetLingerZero(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

const char *vxTestIoName(VxTestIo io)
{
    switch (io) {
    case VxTestIo::Ok:
        return "ok";
    case VxTestIo::Closed:
        return "closed";
    case VxTestIo::Timeout:
        return "time-out";
    case VxTestIo::Stopped:
        return "stopped";
    case VxTestIo::Error:
        return "error";
    case VxTestIo::TooLarge:
        return "too large";
    case VxTestIo::BadInput:
        return "bad input";
    }
    return "?";
}

VxTestIo VxTestReader::fill()
{
    if (eof) {
        return VxTestIo::Closed;
    }
    for (;;) {
        int w = waitFor(fd, POLLIN, timeoutMs, stopFd);
        if (w == 0) {
            return VxTestIo::Timeout;
        }
        if (w == -2) {
            return VxTestIo::Stopped;
        }
        if (w < 0) {
            return VxTestIo::Error;
        }
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            return VxTestIo::Ok;
        }
        if (n == 0) {
            eof = true;
            return VxTestIo::Closed;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;
        }
        return VxTestIo::Error;
    }
}

VxTestIo VxTestReader::readHead(std::string &head, size_t limit)
{
    size_t from = 0;
    for (;;) {
        size_t end = buffer.find("\n\r\n", from);
        size_t bare = buffer.find("\n\n", from);
        size_t stop = std::string::npos;
        if (end != std::string::npos) {
            stop = end + 3;
        }
        if (bare != std::string::npos && (stop == std::string::npos || bare + 2 < stop)) {
            stop = bare + 2;
        }
        if (stop != std::string::npos && stop <= limit) {
            head.assign(buffer, 0, stop);
            buffer.erase(0, stop);
            return VxTestIo::Ok;
        }
        if (buffer.size() > limit) {
            return VxTestIo::TooLarge;
        }
        from = buffer.size() >= 2 ? buffer.size() - 2 : 0;
        VxTestIo io = fill();
        if (io != VxTestIo::Ok) {
            return io;
        }
    }
}

VxTestIo VxTestReader::readLine(std::string &line, size_t limit)
{
    for (;;) {
        size_t lf = buffer.find('\n');
        if (lf != std::string::npos && lf < limit) {
            line.assign(buffer, 0, lf + 1);
            buffer.erase(0, lf + 1);
            return VxTestIo::Ok;
        }
        if (buffer.size() >= limit) {
            return VxTestIo::TooLarge;
        }
        VxTestIo io = fill();
        if (io != VxTestIo::Ok) {
            return io;
        }
    }
}

VxTestIo VxTestReader::readExact(uint64_t length, const std::function<void(std::string_view)> &sink)
{
    while (length > 0) {
        if (buffer.empty()) {
            VxTestIo io = fill();
            if (io != VxTestIo::Ok) {
                return io;
            }
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        if (sink) {
            sink(std::string_view(buffer.data(), n));
        }
        buffer.erase(0, n);
        length -= n;
    }
    return VxTestIo::Ok;
}

VxTestIo VxTestReader::readUntilClose(const std::function<void(std::string_view)> &sink)
{
    for (;;) {
        if (!buffer.empty()) {
            if (sink) {
                sink(buffer);
            }
            buffer.clear();
        }
        VxTestIo io = fill();
        if (io == VxTestIo::Closed) {
            return VxTestIo::Ok;
        }
        if (io != VxTestIo::Ok) {
            return io;
        }
    }
}

static std::string_view trimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool vxTestParseHead(std::string_view head, std::string &startLine, VxTestHeaders &headers)
{
    headers.clear();
    bool first = true;
    while (!head.empty()) {
        size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        head = lf == std::string_view::npos ? std::string_view{} : head.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            startLine.assign(line);
            first = false;
            continue;
        }
        if (line.empty()) {
            break;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().second.append(" ").append(trimBlanks(line));
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimBlanks(line.substr(colon + 1))));
    }
    return !first;
}

VxTestIo vxTestReadChunked(VxTestReader &reader,
                           const std::function<void(std::string_view)> &decoded,
                           const std::function<void(std::string_view)> &raw,
                           VxTestHeaders *trailers)
{
    for (;;) {
        std::string line;
        VxTestIo io = reader.readLine(line);
        if (io != VxTestIo::Ok) {
            return io;
        }
        if (raw) {
            raw(line);
        }
        char *end = nullptr;
        errno = 0;
        unsigned long long size = strtoull(line.c_str(), &end, 16);
        if (end == line.c_str() || errno != 0 ||
            (*end != ';' && *end != '\r' && *end != '\n' && *end != ' ')) {
            return VxTestIo::BadInput;
        }
        if (size == 0) {
            break;
        }
        io = reader.readExact(size, [&](std::string_view piece) {
            if (decoded) {
                decoded(piece);
            }
            if (raw) {
                raw(piece);
            }
        });
        if (io != VxTestIo::Ok) {
            return io;
        }
        io = reader.readLine(line);
        if (io != VxTestIo::Ok) {
            return io;
        }
        if (raw) {
            raw(line);
        }
        if (line != "\r\n" && line != "\n") {
            return VxTestIo::BadInput;
        }
    }
    for (;;) {
        std::string line;
        VxTestIo io = reader.readLine(line);
        if (io != VxTestIo::Ok) {
            return io;
        }
        if (raw) {
            raw(line);
        }
        if (line == "\r\n" || line == "\n") {
            return VxTestIo::Ok;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return VxTestIo::BadInput;
        }
        if (trailers != nullptr) {
            trailers->emplace_back(
                    line.substr(0, colon),
                    std::string(trimBlanks(std::string_view(line).substr(colon + 1))));
        }
    }
}

bool vxTestPause(int ms, int stopFd)
{
    if (ms <= 0) {
        return true;
    }
    if (stopFd < 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return true;
    }
    pollfd p{stopFd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        if (left <= 0) {
            return true;
        }
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc > 0) {
            return false;
        }
        if (rc < 0 && errno != EINTR) {
            return true;
        }
    }
}
