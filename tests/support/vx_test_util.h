// Shared pieces of the test fixtures: the one time-out, a body pattern with its checksum,
// loopback sockets whose every wait is bounded, and an HTTP/1.1 message reader.
#ifndef VX_TEST_UTIL_H
#define VX_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

// Every wait of the fixtures, in milliseconds: VX_TEST_TIMEOUT seconds, default 20.
int vxTestTimeoutMs();

// Running FNV-1a 64 of bytes; start with VX_TEST_CHECKSUM_INIT.
inline constexpr uint64_t VX_TEST_CHECKSUM_INIT = 0xcbf29ce484222325ULL;
uint64_t vxTestChecksum(uint64_t state, const void *data, size_t length);
uint64_t vxTestChecksum(std::string_view data);

// A deterministic body of any size, made piece by piece so that huge bodies are never held:
// the byte at `offset` is vxTestPatternByte(offset).
char vxTestPatternByte(uint64_t offset);
void vxTestPatternFill(uint64_t offset, char *buffer, size_t length);
std::string vxTestPattern(size_t length);
// Checksum of the first `length` pattern bytes (computed, so costly for huge sizes).
uint64_t vxTestPatternChecksum(uint64_t length);

// Headers in the order received, names and values as they stood (value without the
// surrounding blanks).
using VxTestHeaders = std::vector<std::pair<std::string, std::string>>;
// First value of `name` (case-insensitive), or empty.
std::string vxTestHeaderValue(const VxTestHeaders &headers, std::string_view name);
bool vxTestHasHeader(const VxTestHeaders &headers, std::string_view name);
int vxTestHeaderCount(const VxTestHeaders &headers, std::string_view name);
bool vxTestIequals(std::string_view a, std::string_view b);

// Listening TCP socket on 127.0.0.1:`port` (0: any free port) with SO_REUSEADDR; the bound
// port goes to *boundPort. The descriptor, or -1 with errno set.
int vxTestListen(uint16_t port, uint16_t *boundPort);
// Connected socket to 127.0.0.1:`port` within `timeoutMs`, or -1 with errno set.
int vxTestConnect(uint16_t port, int timeoutMs);
// Writes all of `data`, each wait bounded by `timeoutMs`; gives up when `stopFd` (>= 0)
// becomes readable. True when everything was written.
bool vxTestSendAll(int fd, std::string_view data, int timeoutMs, int stopFd = -1);
// Makes the next close of `fd` send a reset (SO_LINGER 0).
void vxTestSetLingerZero(int fd);

// What a read ended with.
enum class VxTestIo {
    Ok,
    Closed,   // the peer closed before the item was complete
    Timeout,  // no byte within the time-out
    Stopped,  // the stop descriptor became readable
    Error,    // a socket error (reset, ...)
    TooLarge, // a head or line beyond the limit
    BadInput, // framing that cannot be parsed
};
const char *vxTestIoName(VxTestIo io);

// Receives from a socket through a buffer; every wait is bounded by `timeoutMs` and ends
// early when `stopFd` becomes readable. Bytes read past one message stay for the next.
struct VxTestReader {
    VxTestReader() = default;
    VxTestReader(int readFd, int readStopFd, int readTimeoutMs)
        : fd(readFd), stopFd(readStopFd), timeoutMs(readTimeoutMs)
    {
    }

    int fd = -1;
    int stopFd = -1;
    int timeoutMs = 0;
    std::string buffer; // received, not yet consumed
    bool eof = false;   // the peer has closed

    // Reads more bytes into `buffer`.
    VxTestIo fill();
    // Consumes up to the blank line that ends a message head (the head includes it).
    VxTestIo readHead(std::string &head, size_t limit = 65536);
    // Consumes one line including its LF.
    VxTestIo readLine(std::string &line, size_t limit = 8192);
    // Hands exactly `length` bytes to `sink`, piece by piece.
    VxTestIo readExact(uint64_t length, const std::function<void(std::string_view)> &sink);
    // Hands every byte to `sink` until the peer closes (Ok at the close).
    VxTestIo readUntilClose(const std::function<void(std::string_view)> &sink);
};

// Splits a head into its start line and headers (obs-fold lines are joined to the value).
bool vxTestParseHead(std::string_view head, std::string &startLine, VxTestHeaders &headers);

// Reads a chunked body: `decoded` gets the data, `raw` every byte of the framing as received
// (either may be empty), `trailers` the trailer fields.
VxTestIo vxTestReadChunked(VxTestReader &reader,
                           const std::function<void(std::string_view)> &decoded,
                           const std::function<void(std::string_view)> &raw,
                           VxTestHeaders *trailers);

// Waits `ms`, or less when `stopFd` (>= 0) becomes readable. False when stopped.
bool vxTestPause(int ms, int stopFd);

#endif
