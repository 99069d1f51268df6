/*
 * Moves bytes between callers that want items, lines or strings and a socket or a toolkit's secure
 * connection, through one buffer per direction. Input comes in through fill, and rread and
 * rgetline copy it out; output collects in rwrite until putdata hands it to r_writen. Both
 * directions share the error flags, end-of-file mark and saved error, and nothing here clears
 * them, so a failed read also stops rwrite and putdata. A Rio starts with rdopen, needs rflushout
 * before the peer can count on seeing small writes, and ends with rclose.
 */
#include "lib_rio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

#include "lib_bxt.h"
#include "vx_log.h"

// Invariants: readBuffer <= readPos <= readEnd <= readBuffer + bufferSize, with the unread input
// between readPos and readEnd; writeBuffer <= writePos <= writeBuffer + bufferSize, with the
// pending output before writePos.
struct Rio {
    int socket;
    void *secureHandle; // toolkit handle of a secure connection; none for plain
    int64_t timeout;    // seconds; > 0 bounds every wait
    int64_t ioTimeout;
    int64_t shortTimeout;
    char *readBuffer;
    char *writeBuffer;
    char *readPos;
    char *writePos;
    int bufferSize;
    char *readEnd;
    // RIO_* bits; bits are added or replaced by other bits but not reset to 0, so the first
    // failure ends buffered transfer for good.
    int flags;
    // Set when a read returns 0 bytes. rwrite refuses new output from then on as well, while
    // putdata still sends what is already pending.
    int eof;
    // A system errno or, for a secure connection, possibly the toolkit's own return code; read it
    // together with flags.
    int savedErrno;
    // Borrowed pointer, used for logging and not freed here, so the text must outlive the Rio.
    const char *description;
    int corkOnOverflow; // rcork: output that overflows the buffer waits for the next flush
    // The state last asked of the kernel; lets cork skip the system call when nothing changes.
    int corked;
};
// A Rio comes from calloc and goes back through free without a constructor or destructor running,
// so a member that needs either must not be added.
static_assert(std::is_trivial_v<Rio>);

namespace
{

constexpr const char *unitName = "lib_rio";

// Monotonic time keeps a deadline right when the wall clock is set forward or back during a wait.
int64_t monotonicMillis()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Output larger than the buffer leaves in several writes before the explicit flush. Without
// the cork, Nagle holds each later small write until the peer acknowledges the earlier one,
// and a peer still waiting for the rest of a request head delays that acknowledgement (some
// 40 ms). Corked, the kernel sends full segments and the flush pushes the rest at once.
// A failure (not a TCP socket) leaves the writes as they were.
void cork(Rio *rio, int on)
{
    if (rio->corked == on) {
        return;
    }
    // Recorded before the call and whatever its result, so a socket that refuses the option is not
    // asked again on each overflow.
    rio->corked = on;
    (void) setsockopt(rio->socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// Seconds to poll milliseconds, kept inside poll's int so a huge value never turns into
// "wait forever" by wrapping negative.
int64_t timeoutMillis(int64_t seconds)
{
    // INT_MAX / 1000 is 2147483, so 2147483 s gives 2147483000 ms, which still fits an int, while
    // 2147484 s is cut to INT_MAX.
    constexpr int64_t maxSeconds = INT_MAX / 1000;
    return seconds > maxSeconds ? static_cast<int64_t>(INT_MAX) : seconds * 1000;
}

// Flags for a receive or send: with a time-out in force each call must not block, whatever
// mode the socket is in, so that the wait that follows is the bounded one.
int ioFlags(const Rio *rio)
{
    return rio->timeout > 0 ? MSG_DONTWAIT : 0;
}

void recordReadFailure(Rio *rio, int error)
{
    // Keeps the first failure: a later one does not overwrite the saved error that explains why
    // the transfer stopped.
    if (rio->flags == 0) {
        rio->flags |= RIO_HARD_FAILURE | RIO_READ_FAILED;
        rio->savedErrno = error;
    }
}

// One plain receive of up to n bytes, waiting within the time-out on a would-block.
// > 0 bytes, 0 end of file, −1 failure (recorded).
ssize_t plainRead(Rio *rio, char *into, size_t n)
{
    for (;;) {
        ssize_t got = recv(rio->socket, into, n, ioFlags(rio));
        if (got >= 0) {
            return got;
        }
        // Copied at once, because the calls that follow may change errno.
        int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // No time-out: the socket is non-blocking anyway, so wait without bound in poll
            // rather than spinning on the receive.
            int ready = wait_on_socket(rio, rio->timeout > 0 ? rio->timeout : 0, 1);
            // Readiness only earns another receive, which then reports the data, the end of file
            // or the socket's error. When the wait itself fails or times out, wait_on_socket has
            // already set the flags, so nothing more is recorded here.
            if (ready > 0) {
                continue;
            }
            return -1;
        }
        recordReadFailure(rio, error);
        VX_DEBUG("%s line %d : Read failed, rc=%d", unitName, __LINE__, error);
        return -1;
    }
}

constexpr int toolkitTimeout = 502; // the toolkit's code for a would-block past the time-out

// One secure read of up to n bytes through the toolkit: the count (0 when the peer closed),
// or −1 with the toolkit's code in *code.
ssize_t secureRead(Rio *rio, char *into, size_t n, int *code)
{
    int count = 0;
    // The toolkit takes an int length, so a larger request is cut to INT_MAX; the bulk loop in
    // rread asks again for the rest.
    const int length = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    *code = r_bxt_secure_soc_read != nullptr
                    ? r_bxt_secure_soc_read(rio->secureHandle, into, length, &count)
                    : SECURITY_FUNCTION_MISSING;
    return *code == 0 ? count : -1;
}

void logSecureReadFailure(const Rio *rio, int code)
{
    if (rio->description != nullptr) {
        VX_DEBUG("lib_rio: rread: %s", rio->description);
    }
    VX_DEBUG("%s line %d : Read failed, rc=%d %s", unitName, __LINE__, rio->savedErrno,
             code == toolkitTimeout ? "(SSL read timeout)" : "");
}

// Refills the read buffer. The count read (> 0), or −1 at end of file or on failure.
ssize_t fill(Rio *rio)
{
    // Reads into the start of the buffer and so overwrites whatever it held: call it only when the
    // unread input has been consumed.
    ssize_t got = 0;
    if (rio->secureHandle != nullptr) {
        int code = 0;
        got = secureRead(rio, rio->readBuffer, static_cast<size_t>(rio->bufferSize), &code);
        if (code != 0) {
            rio->flags = code == toolkitTimeout ? RIO_READ_FAILED | RIO_TIMED_OUT
                                                : RIO_HARD_FAILURE | RIO_READ_FAILED;
            // A time-out is saved as EAGAIN, as wait_on_socket does for a plain socket, so callers
            // see the same error for both kinds of read time-out.
            rio->savedErrno = code == toolkitTimeout ? EAGAIN : code;
            logSecureReadFailure(rio, code);
        }
    } else {
        got = plainRead(rio, rio->readBuffer, static_cast<size_t>(rio->bufferSize));
    }
    if (got == 0) {
        // Both positions go back to the start, leaving the buffer empty so that old bytes are not
        // served again.
        rio->readPos = rio->readEnd = rio->readBuffer;
        rio->eof = 1;
        return -1;
    }
    if (got < 0) {
        rio->readPos = rio->readEnd = rio->readBuffer;
        return -1;
    }
    rio->readPos = rio->readBuffer;
    rio->readEnd = rio->readBuffer + got;
    return got;
}

// Computes size × count, or returns false when it would exceed PTRDIFF_MAX, the largest count that
// rread and rwrite can return.
bool byteTotal(size_t size, size_t count, size_t *total)
{
    // Zero is settled first because the overflow test divides by size.
    if (size == 0 || count == 0) {
        *total = 0;
        return true;
    }
    // Dividing the limit instead of multiplying the operands keeps the test itself from
    // overflowing.
    if (count > static_cast<size_t>(PTRDIFF_MAX) / size) {
        return false;
    }
    *total = size * count;
    return true;
}

} // namespace

Rio *rdopen(int socket, int64_t timeout, void *secureHandle, const char *description)
{
    // The zero fill matters: flags, eof, savedErrno and the two cork fields all have to start at
    // 0.
    auto *rio = static_cast<Rio *>(calloc(1, sizeof(Rio)));
    auto *readBuffer = static_cast<char *>(malloc(RIO_BUFFER_SIZE));
    auto *writeBuffer = static_cast<char *>(malloc(RIO_BUFFER_SIZE));
    // The three allocations are checked together, since free accepts null for those that failed.
    // The socket is not closed on this path and stays with the caller.
    if (rio == nullptr || readBuffer == nullptr || writeBuffer == nullptr) {
        free(rio);
        free(readBuffer);
        free(writeBuffer);
        return nullptr;
    }
    rio->socket = socket;
    rio->secureHandle = secureHandle;
    rio->timeout = timeout;
    rio->readBuffer = rio->readPos = rio->readEnd = readBuffer;
    rio->writeBuffer = rio->writePos = writeBuffer;
    rio->bufferSize = RIO_BUFFER_SIZE;
    rio->description = description;
    return rio;
}

int wait_on_socket_for_read_ex(int socket, int64_t timeout, int direction)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = direction == 1 ? POLLIN : POLLOUT;
    VX_TRACE("lib_rio: Blocking for read, waiting %lld", static_cast<long long>(timeout));
    const bool bounded = timeout > 0;
    // Poll takes −1 as "no limit". The unbounded case keeps that value through every retry.
    const int64_t total = bounded ? timeoutMillis(timeout) : -1;
    const int64_t deadline = bounded ? monotonicMillis() + total : 0;
    int64_t left = total;
    int rc;
    for (;;) {
        // A positive result also covers a hang-up or socket error, which poll reports without
        // being asked; the caller's next receive or send then finds out which it was.
        rc = poll(&entry, 1, static_cast<int>(left));
        if (rc >= 0 || errno != EINTR) {
            break;
        }
        if (bounded) {
            // A signal does not restart the full wait: only what is left of it.
            left = deadline - monotonicMillis();
            // With a 30 s limit and a signal after 12 s, 18000 ms are left and poll runs again;
            // once nothing is left the result becomes 0, the same as an ordinary time-out. Passing
            // a negative remainder to poll would wait forever.
            if (left <= 0) {
                rc = 0;
                break;
            }
        }
    }
    const int error = errno;
    if (rc < 0) {
        VX_DEBUG("lib_rio: wait_on_socket: Problem on the poll=%d= errno=%d.", rc, error);
    } else if (rc == 0) {
        VX_DEBUG("lib_rio: wait_on_socket: ServerIOTimeout fired.");
    }
    errno = error; // the caller records it, whatever logging did to it
    return rc;
}

int wait_on_socket(Rio *rio, int64_t timeout, int direction)
{
    // This call is where a plain socket's time-out becomes sticky state: RIO_TIMED_OUT joins the
    // bit for the direction, so callers of rerror can tell it from other failures.
    int rc = wait_on_socket_for_read_ex(rio->socket, timeout, direction);
    int bit = direction == 1 ? RIO_READ_FAILED : RIO_WRITE_FAILED;
    if (rc < 0) {
        rio->savedErrno = errno;
        rio->flags |= bit;
    } else if (rc == 0) {
        rio->flags |= bit | RIO_TIMED_OUT;
        rio->savedErrno = EAGAIN;
    }
    return rc;
}

int getdata(Rio *rio)
{
    if (rio == nullptr || fill(rio) < 0) {
        return -1;
    }
    // The cast through unsigned char keeps byte 0xFF at 255, distinct from the −1 that means
    // failure. Unread input is discarded by the refill, so the buffer should be empty on entry.
    return static_cast<unsigned char>(*rio->readPos++);
}

ptrdiff_t rread(void *destination, size_t size, size_t count, Rio *rio)
{
    size_t total = 0;
    if (rio == nullptr || destination == nullptr || rio->flags != 0 || rio->eof != 0) {
        return 0;
    }
    if (!byteTotal(size, count, &total) || total == 0) {
        return 0;
    }
    auto *out = static_cast<char *>(destination);
    size_t remaining = total;
    while (remaining > 0) {
        // Buffered bytes go out first, which keeps the stream in order before anything is read
        // straight into the destination.
        size_t available = static_cast<size_t>(rio->readEnd - rio->readPos);
        size_t take = available < remaining ? available : remaining;
        memcpy(out, rio->readPos, take);
        rio->readPos += take;
        out += take;
        remaining -= take;
        if (remaining == 0) {
            break;
        }
        // With 1000 bytes buffered, a request for 10000 leaves 9000, which is at least 4096 and is
        // read directly into the destination to the end. A request for 5000 leaves 4000 and goes
        // through fill, which may also pick up bytes for the next call.
        if (remaining >= static_cast<size_t>(rio->bufferSize)) {
            // Large transfers bypass the buffer.
            while (remaining > 0) {
                ssize_t got = 0;
                if (rio->secureHandle != nullptr) {
                    int code = 0;
                    got = secureRead(rio, out, remaining, &code);
                    if (code != 0) {
                        if (rio->flags == 0) {
                            rio->flags =
                                    RIO_READ_FAILED | (code == toolkitTimeout ? RIO_TIMED_OUT : 0);
                            rio->savedErrno = code == toolkitTimeout ? EAGAIN : code;
                        }
                        logSecureReadFailure(rio, code);
                        return -1;
                    }
                } else {
                    got = plainRead(rio, out, remaining);
                }
                if (got == 0) {
                    rio->eof = 1;
                    break;
                }
                if (got < 0) {
                    break;
                }
                out += got;
                remaining -= static_cast<size_t>(got);
            }
            break;
        }
        if (fill(rio) < 0) {
            break;
        }
    }
    // Integer division drops an incomplete last item: 38 bytes received for items of 4 count as 9,
    // though all 38 have been consumed and stored.
    return static_cast<ptrdiff_t>((total - remaining) / size);
}

ssize_t just_send(Rio *rio, const char *data, size_t n)
{
    ssize_t rc;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE result, where the default
        // SIGPIPE would end the process.
        rc = send(rio->socket, data, n, MSG_NOSIGNAL | ioFlags(rio));
    } while (rc < 0 && errno == EINTR);
    return rc;
}

int r_writen(Rio *rio, const char *data, int n, void *secureHandle)
{
    int left = n;
    if (secureHandle != nullptr) {
        while (left > 0) {
            int written = 0;
            int code = r_bxt_secure_soc_write != nullptr
                               ? r_bxt_secure_soc_write(secureHandle, data, left, &written)
                               : SECURITY_FUNCTION_MISSING;
            // A count outside 1 to left is treated as a failure even with code 0: zero would
            // repeat the loop forever, and more than left would move data past its end.
            if (code != 0 || written <= 0 || written > left) {
                if (rio->description != nullptr) {
                    VX_DEBUG("lib_rio: r_writen: %s", rio->description);
                }
                rio->flags = RIO_HARD_FAILURE | RIO_WRITE_FAILED |
                             (code == toolkitTimeout ? RIO_TIMED_OUT : 0);
                rio->savedErrno = code != 0 ? code : EPIPE;
                VX_DEBUG("%s line %d : Write failed, rc=%d %s", unitName, __LINE__, rio->savedErrno,
                         code == toolkitTimeout ? "(SSL write timeout)" : "");
                return -1;
            }
            data += written;
            left -= written;
        }
        return n;
    }
    while (left > 0) {
        ssize_t sent = just_send(rio, data, static_cast<size_t>(left));
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait for room, within the time-out (or without bound when none is in force).
            if (wait_on_socket(rio, rio->timeout > 0 ? rio->timeout : 0, 0) > 0) {
                continue;
            }
        }
        // Also reached when the wait above did not succeed, with sent still negative from the
        // refused send.
        if (sent <= 0) {
            int error = errno;
            rio->flags |= RIO_WRITE_FAILED;
            // An error that wait_on_socket has just saved, such as EAGAIN for a time-out, is kept.
            // A send of 0 bytes sets no errno, so EPIPE stands in for it.
            if (rio->savedErrno == 0) {
                rio->savedErrno = sent == 0 ? EPIPE : error;
            }
            VX_DEBUG("%s line %d : Write failed, rc=%d", unitName, __LINE__, rio->savedErrno);
            return static_cast<int>(sent);
        }
        data += sent;
        left -= static_cast<int>(sent);
    }
    return n;
}

int putdata(Rio *rio)
{
    if (rio->flags != 0) {
        return -1;
    }
    int pending = static_cast<int>(rio->writePos - rio->writeBuffer);
    // r_writen returns either the full count or a value of 0 or less, so "less than pending" means
    // failure. For a time-out the flags end up as 1 + 4 + 8 = 13: write failed, timed out and hard
    // failure.
    if (pending > 0 && r_writen(rio, rio->writeBuffer, pending, rio->secureHandle) < pending) {
        rio->flags |= RIO_HARD_FAILURE | RIO_WRITE_FAILED;
        if (rio->savedErrno == 0) {
            rio->savedErrno = errno;
        }
        VX_ERROR("%s line %d : Write failed, rc=%d", unitName, __LINE__, rio->savedErrno);
    }
    rio->writePos = rio->writeBuffer; // a failed write's output is dropped
    return 0;
}

ptrdiff_t rwrite(const void *source, size_t size, size_t count, Rio *rio)
{
    size_t total = 0;
    if (rio == nullptr || source == nullptr || rio->flags != 0 || rio->eof != 0) {
        return 0;
    }
    // The INT_MAX limit is there because r_writen counts in int.
    if (!byteTotal(size, count, &total) || total == 0 || total > static_cast<size_t>(INT_MAX)) {
        return 0;
    }
    auto room = [rio] {
        return static_cast<size_t>(rio->writeBuffer + rio->bufferSize - rio->writePos);
    };
    // Output that fits is only copied, even when it fills the buffer exactly; it is sent by a
    // later overflow, a flush or rclose.
    if (room() >= total) {
        memcpy(rio->writePos, source, total);
        rio->writePos += total;
        return static_cast<ptrdiff_t>(count);
    }
    // Has to come before the putdata below, or the first piece would leave uncorked.
    if (rio->corkOnOverflow != 0) {
        cork(rio, 1);
    }
    // putdata returns 0 even when its own write has just failed, so the flags must be looked at
    // too.
    if (rio->writePos > rio->writeBuffer && (putdata(rio) < 0 || rio->flags != 0)) {
        return 0;
    }
    // The buffer is empty here, so this holds only for output larger than the whole buffer. With
    // 100 bytes pending, a write of 4000 exceeds the 3996 free, flushes the 100 and is then
    // buffered; a write of 5000 flushes them and goes out directly.
    if (total > room()) {
        int written = r_writen(rio, static_cast<const char *>(source), static_cast<int>(total),
                               rio->secureHandle);
        if (written <= 0) {
            rio->flags |= RIO_WRITE_FAILED;
            if (rio->savedErrno == 0) {
                rio->savedErrno = errno;
            }
            VX_DEBUG("%s line %d : Write failed, rc=%d", unitName, __LINE__, rio->savedErrno);
            return 0;
        }
        return static_cast<ptrdiff_t>(count);
    }
    memcpy(rio->writePos, source, total);
    rio->writePos += total;
    return static_cast<ptrdiff_t>(count);
}

int rgetline(char *buffer, int n, Rio *rio, int *length)
{
    int stored = 0;
    if (length != nullptr) {
        *length = 0;
    }
    if (buffer == nullptr || n <= 0) {
        return RIO_LINE_NONE;
    }
    buffer[0] = '\0';
    if (rio == nullptr || rio->flags != 0 || rio->eof != 0 || n < 2) {
        return RIO_LINE_NONE;
    }
    // One byte is kept for the terminating NUL. With n = 10, a 12-byte line including its LF comes
    // back as 9 bytes with RIO_LINE_TOO_LONG, then 3 bytes with RIO_LINE_COMPLETE.
    const int room = n - 1;
    bool sawLF = false;
    while (stored < room) {
        if (rio->readPos == rio->readEnd && fill(rio) < 0) {
            break;
        }
        int available = static_cast<int>(rio->readEnd - rio->readPos);
        int take = available < room - stored ? available : room - stored;
        // The search covers just the bytes that would fit, so an LF beyond the caller's room is
        // left unread for the next call.
        if (auto *lf = static_cast<char *>(memchr(rio->readPos, '\n', static_cast<size_t>(take)))) {
            take = static_cast<int>(lf - rio->readPos) + 1;
            sawLF = true;
        }
        memcpy(buffer + stored, rio->readPos, static_cast<size_t>(take));
        rio->readPos += take;
        stored += take;
        if (sawLF) {
            break;
        }
    }
    buffer[stored] = '\0';
    if (length != nullptr) {
        *length = stored;
    }
    // An error after part of a line still gives RIO_LINE_NONE, although the buffer and *length
    // hold the part received.
    if (stored == 0 || rio->flags != 0) {
        return RIO_LINE_NONE;
    }
    if (sawLF) {
        return RIO_LINE_COMPLETE;
    }
    // End of file was not set on entry, so it is set here only if this call ran into it. A final
    // line that fills the buffer exactly is therefore reported as too long, because the end has
    // not been seen yet.
    return rio->eof != 0 ? RIO_LINE_LAST : RIO_LINE_TOO_LONG;
}

char *rgets(char *buffer, int n, Rio *rio)
{
    int length = 0;
    return rgetline(buffer, n, rio, &length) == RIO_LINE_NONE ? nullptr : buffer;
}

int rputs(const char *text, Rio *rio)
{
    if (text == nullptr) {
        return -1;
    }
    size_t length = strlen(text);
    if (length > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    // Handled apart because rwrite returns 0 both for an empty write and for a refusal; this tells
    // a usable Rio from a missing or failed one.
    if (length == 0) {
        return rio != nullptr && rio->flags == 0 ? 0 : -1;
    }
    // An item size of 1 makes the item count equal the byte count.
    return rwrite(text, 1, length, rio) == static_cast<ptrdiff_t>(length) ? static_cast<int>(length)
                                                                          : -1;
}

int rflushout(Rio *rio)
{
    if (rio == nullptr) {
        return 0;
    }
    // The output must reach the kernel before the cork comes off, since removing it is what pushes
    // the last partial segment. A failed write still returns 1 from here; check rerror.
    putdata(rio);
    rio->corkOnOverflow = 0;
    cork(rio, 0);
    return 1;
}

int rcork(Rio *rio)
{
    if (rio == nullptr) {
        return 0;
    }
    rio->corkOnOverflow = 1;
    return 1;
}

int rflushin(Rio *rio)
{
    if (rio == nullptr) {
        return 0;
    }
    // Drops what this buffer holds; bytes still waiting in the kernel or the toolkit will be read
    // next.
    rio->readPos = rio->readEnd = rio->readBuffer;
    return 1;
}

int rflush(Rio *rio)
{
    if (rio == nullptr) {
        return 0;
    }
    rflushout(rio);
    rflushin(rio);
    return 1;
}

int rclose(Rio *rio)
{
    if (rio == nullptr) {
        return 1;
    }
    // Pending output may still go through the secure handle, so the caller must keep that handle
    // open until rclose returns. A failure here is logged but not returned; flush and check rerror
    // first if it matters.
    putdata(rio);
    free(rio->readBuffer);
    free(rio->writeBuffer);
    close(rio->socket);
    VX_DEBUG("lib_rio: rclose: socket %d closed", rio->socket);
    free(rio);
    return 1;
}

int rerror(const Rio *rio)
{
    return rio != nullptr ? rio->flags : 0;
}

int reof(const Rio *rio)
{
    return rio != nullptr ? rio->eof : 0;
}

int rerrno(const Rio *rio)
{
    return rio != nullptr ? rio->savedErrno : 0;
}

int setnonblock(int socket)
{
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        int error = errno;
        VX_DEBUG("lib_rio: setnonblock: fcntl failed");
        return error;
    }
    return 0;
}

int rioGetSocket(const Rio *rio)
{
    // −1 stands for no socket because 0 is a valid descriptor.
    return rio != nullptr ? rio->socket : -1;
}

void *rioGetSecureHandle(const Rio *rio)
{
    return rio != nullptr ? rio->secureHandle : nullptr;
}

int64_t rioGetTimeout(const Rio *rio)
{
    return rio != nullptr ? rio->timeout : 0;
}

int rioSetTimeout(Rio *rio, int64_t timeout)
{
    if (rio == nullptr) {
        return 0;
    }
    rio->timeout = timeout;
    // A secure connection waits in the toolkit's callbacks, with the time-out of its own copy
    // of the connection's user data.
    char *block = nullptr;
    int length = 0;
    // The value takes bytes 8 to 15 of the block, hence the minimum length of 16. If the lookup
    // fails or the block is shorter, only the Rio's own time-out changes and the result is still
    // 1.
    if (rio->secureHandle != nullptr && r_bxt_attribute_get_buffer != nullptr &&
        r_bxt_attribute_get_buffer(rio->secureHandle, BXT_USER_DATA, &block, &length) == 0 &&
        block != nullptr && length >= 16) {
        memcpy(block + 8, &timeout, sizeof timeout);
    }
    return 1;
}

int64_t rioGetIOTimeout(const Rio *rio)
{
    return rio != nullptr ? rio->ioTimeout : 0;
}

int rioSetIOTimeout(Rio *rio, int64_t timeout)
{
    if (rio == nullptr) {
        return 0;
    }
    rio->ioTimeout = timeout;
    return 1;
}

int64_t rioGetShortTimeout(const Rio *rio)
{
    return rio != nullptr ? rio->shortTimeout : 0;
}

int rioSetShortTimeout(Rio *rio, int64_t timeout)
{
    if (rio == nullptr) {
        return 0;
    }
    rio->shortTimeout = timeout;
    return 1;
}

int rioAddErrorFlags(Rio *rio, int flags)
{
    if (rio == nullptr) {
        return 0;
    }
    // Any non-zero value stops further reads and writes through the buffers; the saved error is
    // left as it was.
    rio->flags |= flags;
    return 1;
}

int rioBufferedInput(const Rio *rio)
{
    // These bytes have already left the socket, so polling it does not show them: look here before
    // waiting for more input.
    return rio != nullptr ? static_cast<int>(rio->readEnd - rio->readPos) : 0;
}

int rioUnread(Rio *rio, const char *data, int length)
{
    if (rio == nullptr || data == nullptr || length < 0) {
        return 0;
    }
    const int unread = static_cast<int>(rio->readEnd - rio->readPos);
    // Subtracting the unread count from the capacity avoids the overflow that adding it to a very
    // large length could cause.
    if (length > rio->bufferSize - unread) {
        return 0;
    }
    // Too little space before the unread input, so it is shifted up first. With readPos at 10, 100
    // bytes unread and 30 to put back, the unread bytes move to 30..129 and the returned ones then
    // fill 0..29.
    if (rio->readPos - rio->readBuffer < length) {
        // The old and new ranges can overlap, which memcpy does not allow.
        memmove(rio->readBuffer + length, rio->readPos, static_cast<size_t>(unread));
        rio->readPos = rio->readBuffer + length;
        rio->readEnd = rio->readPos + unread;
    }
    rio->readPos -= length;
    memmove(rio->readPos, data, static_cast<size_t>(length));
    return 1;
}
