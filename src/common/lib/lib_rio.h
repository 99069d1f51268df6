// Buffered I/O over one connected socket to an application server: 4096-byte read and
// write buffers, line reads, an I/O time-out enforced with poll, and sticky error state.
#ifndef LIB_RIO_H
#define LIB_RIO_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct Rio;

// Error flag bits, ORed together; once any is set the Rio transfers nothing more.
enum : int {
    RIO_WRITE_FAILED = 1,
    RIO_READ_FAILED = 2,
    RIO_TIMED_OUT = 4,
    RIO_HARD_FAILURE = 8,
    RIO_HANDSHAKE_FAILED = 16, // set by the connection code: the interim or handshake wait failed
};

inline constexpr int RIO_BUFFER_SIZE = 4096;

// Outcome of rgetline.
enum : int {
    RIO_LINE_NONE = 0,     // nothing read: end of file, an error flag, or a buffer under 2 bytes
    RIO_LINE_COMPLETE = 1, // the text ends with its LF
    RIO_LINE_LAST = 2,     // a final line without LF, at end of file
    RIO_LINE_TOO_LONG = 3, // the buffer filled before the LF; the rest follows on the next call
};

// New Rio over `socket` (which it owns from now on and rclose closes). `timeout` > 0: every
// would-block waits up to that many seconds, whatever the socket's blocking mode; <= 0: no
// bound. With a secure handle (the toolkit's connection, whose handshake is done) every read
// and write goes through the toolkit, which waits in its I/O callbacks; the handle stays the
// caller's (rclose does not close it). None when memory is short; nothing is left allocated.
[[nodiscard]] Rio *rdopen(int socket, int64_t timeout, void *secureHandle, const char *description);

// Whole items read (bytes ÷ size): returns when all have arrived, at end of file or on an
// error. 0 at once when a flag is set, the destination is none or the byte count is 0 or
// overflows. Never negative today; callers treat a negative result as a failure too.
ptrdiff_t rread(void *destination, size_t size, size_t count, Rio *rio);
// Whole items accepted (buffered or written); 0 at once when a flag is set, the source is
// none, or the byte count is 0 or overflows; 0 on a write failure.
ptrdiff_t rwrite(const void *source, size_t size, size_t count, Rio *rio);
// At most n − 1 bytes up to and including the first LF, NUL-terminated. `buffer`, or none if
// nothing was read or an error flag is set. A final line without LF is returned as it is.
// A line longer than the buffer comes back in pieces: use rgetline to tell them apart.
char *rgets(char *buffer, int n, Rio *rio);
// As rgets, and says what ended the text (RIO_LINE_*); *length gets the bytes stored (the
// text may hold NUL bytes). Callers that parse lines use this one.
int rgetline(char *buffer, int n, Rio *rio, int *length);
// Its length when rwrite accepted all of it, else −1.
int rputs(const char *text, Rio *rio);

// Writes the pending output. 1; 0 for none.
int rflushout(Rio *rio);
// Until the next rflushout, output that overflows the buffer is held in the kernel (TCP_CORK)
// so that what is written up to that flush leaves in full segments, not in pieces that Nagle
// and the peer's delayed acknowledgement hold up. 1; 0 for none.
int rcork(Rio *rio);
// Drops all buffered unread input. 1; 0 for none.
int rflushin(Rio *rio);
// rflushout then rflushin. 1; 0 for none.
int rflush(Rio *rio);
// Flushes, frees the buffers and the Rio, closes the socket. Always 1; none is accepted.
int rclose(Rio *rio);

int rerror(const Rio *rio);
int reof(const Rio *rio);
int rerrno(const Rio *rio);

// Refills the read buffer: the first new byte (0..255), consumed; −1 at end of file or on
// failure (recorded in the Rio).
int getdata(Rio *rio);
// Writes the pending output; a failure sets the flags and drops it. −1 if a flag was
// already set, else 0.
int putdata(Rio *rio);
// Writes all n bytes, resuming partial writes and waiting within the time-out. n on
// success; 0 or −1 on failure (recorded in the Rio).
int r_writen(Rio *rio, const char *data, int n, void *secureHandle);
// One send on the socket (never raising SIGPIPE), repeated on EINTR; its result.
ssize_t just_send(Rio *rio, const char *data, size_t n);

// Waits until `socket` is readable (direction 1) or writable (otherwise), at most `timeout`
// seconds; a timeout <= 0 waits without bound. > 0 ready, 0 timed out, < 0 failed. The
// bound holds across signals.
int wait_on_socket_for_read_ex(int socket, int64_t timeout, int direction);
// As above on the Rio's socket (direction 1 read, 0 write); a failure or time-out is
// recorded in the flags and the saved error.
int wait_on_socket(Rio *rio, int64_t timeout, int direction);
// Adds O_NONBLOCK; 0, or the system error number.
int setnonblock(int socket);

int rioGetSocket(const Rio *rio);
void *rioGetSecureHandle(const Rio *rio);
int64_t rioGetTimeout(const Rio *rio);
// The time-out in force from now on (seconds); 1, 0 for none.
int rioSetTimeout(Rio *rio, int64_t timeout);
int64_t rioGetIOTimeout(const Rio *rio);
int rioSetIOTimeout(Rio *rio, int64_t timeout);
int64_t rioGetShortTimeout(const Rio *rio);
int rioSetShortTimeout(Rio *rio, int64_t timeout);
// ORs bits into the error flags (RIO_HANDSHAKE_FAILED by the connection code); 1, 0 for none.
int rioAddErrorFlags(Rio *rio, int flags);
// Bytes read from the socket and not yet consumed.
int rioBufferedInput(const Rio *rio);
// Puts `length` bytes back before the unread input, so that the next read returns them first
// (a line read to look at it, left for another reader). 1 when they fit in the read buffer
// beside the unread input; else 0, and nothing changes.
int rioUnread(Rio *rio, const char *data, int length);

#endif
