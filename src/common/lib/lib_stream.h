// One connection to an application server: the socket, its buffered I/O and, for HTTPS,
// the toolkit's secure handle. Used by one thread at a time; nothing here is locked, except
// the shut-down mark, which any thread may set.
#ifndef LIB_STREAM_H
#define LIB_STREAM_H

#include <cstdint>

struct Rio;
struct Stream;
struct HtSecurityConfig;
struct Transport;

// Return codes of openStream.
enum : int {
    STREAM_OPEN_OK = 0,
    STREAM_OPEN_SECURE_FAILED = 2,
    STREAM_OPEN_NO_MEMORY = 3,
};

// New stream over a connected socket, which it owns (and destroyStream closes) from then
// on. With a security configuration the stream is secure: the TLS handshake runs in its
// toolkit environment, waiting at most the short time-out (when > 0, else the I/O time-out)
// in each wait; a failed set-up or handshake gives code 2, logged with the certificate facts,
// and the socket stays the caller's. Out of memory: code 3, the socket stays the caller's.
// *code is 0 on success. openStream gives no peer name: the toolkit then refuses the
// handshake, as it checks every server certificate against the name connected to.
[[nodiscard]] Stream *openStream(int socket, int64_t shortTimeout, int64_t ioTimeout,
                                 HtSecurityConfig *securityConfig, int *code);
// As openStream, with the transport's host name (DNS name or IP address literal) that the
// server's certificate must match; also sent as SNI for a DNS name.
[[nodiscard]] Stream *openStreamTo(int socket, int64_t shortTimeout, int64_t ioTimeout,
                                   HtSecurityConfig *securityConfig, const char *peerName,
                                   int *code);
// The text "PARTNER CERTIFICATE DN=..., Serial=..." of the server's certificate, stored in
// *place (replacing what was there) and returned; none (nothing stored) when the toolkit has
// no certificate facts.
char *savePartnerCert(void *secureHandle, char **place);

// One line including its LF (rgets), or none.
char *readLine(Stream *stream, char *buffer, int size);
// As readLine, with the byte count and what ended the line (RIO_LINE_* of lib_rio.h).
int readLineEx(Stream *stream, char *buffer, int size, int *length);
// The length when all of it was accepted, else −1.
int writeLine(Stream *stream, const char *text, int length);
// Bytes read: returns when `count` have arrived, at end of file or on error; −1 when none.
int readBuffer(Stream *stream, char *buffer, int count);
// `count` when all of it was accepted, else −1.
int writeBuffer(Stream *stream, const char *data, int count);
// Writes pending output and drops buffered unread input (bytes still in the kernel or in
// flight are not touched: only a stream read to its framing end may be queued). 1.
int flushStream(Stream *stream);
// 1 when the stream must be closed rather than queued: marked closing, or shut down.
int streamIsClosing(const Stream *stream);
int setStreamIsClosing(Stream *stream, int flag);
// Safe from any thread while the stream lives: marks the stream as shut down on purpose and
// shuts its socket down (both ways, not closed: destroyStream closes it), so that a read
// blocked on it returns. The shutdown's result (0, or −1 with errno).
int streamShutDown(Stream *stream);
// 1 after streamShutDown: a read that failed then was ended by this side, no fault of the peer.
int streamWasShutDown(const Stream *stream);
// Closes the connection and frees everything; none is accepted. 1.
int destroyStream(Stream *stream);

Rio *streamGetRio(const Stream *stream);
int streamGetSocket(const Stream *stream);
// Text naming the server's certificate, or none (plain streams have none).
const char *streamGetPartnerCert(const Stream *stream);
// When the stream last went into a keep-alive queue (seconds since the epoch).
int64_t streamGetQueuedAt(const Stream *stream);
int streamSetQueuedAt(Stream *stream, int64_t when);

// The transport whose keep-alive queue the stream may go back to (set by the connection
// code, which opened it there); none until set. Not owned.
Transport *streamGetTransport(const Stream *stream);
int streamSetTransport(Stream *stream, Transport *transport);

#endif
