// Connections to application servers: the transport of an attempt, kept-alive or new
// connections with a bounded connect, and the extended handshake.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "lib_htclient.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_os.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_transport.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

namespace
{

// HEAD makes the server answer with a header block and no body, so once the empty line has been
// read nothing of this exchange is left on the connection.
constexpr char EXTENDED_REQUEST[] = "HEAD /_VX/EH HTTP/1.1\r\nHost: _VX_EH\r\n\r\n";
// The length without the terminating NUL, which must not go on the wire: 23 bytes of request line,
// 14 of Host line and 2 for the empty line.
static_assert(sizeof EXTENDED_REQUEST - 1 == 39);
constexpr int HANDSHAKE_LINE_SIZE = 8192;

// Narrows a 64-bit value for the %d of the log lines; a value out of range is pinned to the
// nearest int limit instead of wrapping.
int clampInt(int64_t value)
{
    return value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int>(value));
}

// poll's wait for `seconds`; a negative time waits without bound.
int pollMillis(int64_t seconds)
{
    if (seconds < 0) {
        return -1;
    }
    // The test comes before the multiplication so that it cannot overflow: 5 gives 5000, 2147483
    // gives 2147483000, and from 2147484 on the result is pinned to INT_MAX.
    return seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
}

// Mind the sense of the flag: true makes the socket non-blocking, false makes it blocking. Returns
// 0 or the errno of the failed fcntl.
int setBlocking(int socket, bool nonBlocking)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return errno;
    }
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The second system call is skipped when the socket is in the wanted mode already; the other
    // status flags are carried over unchanged.
    if (wanted != flags && fcntl(socket, F_SETFL, wanted) < 0) {
        return errno;
    }
    return 0;
}

// The socket's own port in host byte order, for the log lines; 0 when it cannot be read or the
// address is neither IPv4 nor IPv6.
int localPort(int socket)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return 0;
    }
    if (local.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    }
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
    }
    return 0;
}

// The port of a resolved address in host byte order, or 0 for a family other than IPv4 and IPv6;
// it names the target in the connect error line.
int portOf(const addrinfo *address)
{
    if (address->ai_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(address->ai_addr)->sin_port);
    }
    if (address->ai_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(address->ai_addr)->sin6_port);
    }
    return 0;
}

// A connection on a socket of `address`'s kind; -1 when none could be made. *noSocket is set
// when the socket itself could not be created.
int connectAddress(const addrinfo *address, const char *host, int64_t connectTimeout,
                   bool *noSocket)
{
    // SOCK_CLOEXEC closes the descriptor on exec, so a program started by this process does not
    // inherit the connection.
    int socket =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (socket < 0) {
        // errno is copied at once because the logging calls that follow may change it.
        int error = errno;
        VX_ERROR("vx_common: varnexGetStream: Failed to get a socket, OS err=%d", error);
        if (osIsOutOfHandles(error)) {
            VX_ERROR("vx_common: varnexGetStream: the process has run out of file handles");
        }
        *noSocket = true;
        return -1;
    }
    // Zero means a plain blocking connect. Any other value starts the connect without blocking and
    // leaves the waiting to the poll below; a negative one waits there without bound.
    if (connectTimeout != 0) {
        VX_TRACE("vx_common: varnexGetStream: Have a connect timeout of %d; Setting socket to "
                 "not block for the connect",
                 clampInt(connectTimeout));
        setBlocking(socket, true);
    } else {
        VX_DEBUG("vx_common: varnexGetStream: calling blocking connect");
    }
    // Even a non-blocking connect can finish at once, for example to a local address; then no poll
    // is needed.
    if (connect(socket, address->ai_addr, address->ai_addrlen) == 0) {
        return socket;
    }
    int error = errno;
    // After a blocking connect every error is final. With a positive time-out only EINPROGRESS
    // means that the connect is still under way, so every other error ends this attempt here.
    if (connectTimeout == 0 || (connectTimeout > 0 && error != EINPROGRESS)) {
        VX_ERROR("vx_common: varnexGetStream: Failed to connect to app server on host '%s', OS "
                 "err=%d",
                 host != nullptr ? host : "(null)", error);
        close(socket);
        VX_DEBUG("vx_common: varnexGetStream: socket %d closed - failed to connect", socket);
        // Only a connect interrupted by a signal gets a second try, and only one. It needs a new
        // socket because the first has just been closed.
        if (error != EINTR) {
            return -1;
        }
        socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                          address->ai_protocol);
        if (socket < 0) {
            return -1;
        }
        if (connect(socket, address->ai_addr, address->ai_addrlen) != 0) {
            VX_DEBUG("vx_common: Second chance connect failed OS err=%d", errno);
            close(socket);
            return -1;
        }
        VX_DEBUG("vx_common: Second chance connect succeeded");
        return socket;
    }
    // A finished connect makes the socket writable, and a failed one also wakes the poll, so a
    // positive result does not yet tell success from failure.
    pollfd wait{socket, POLLIN | POLLOUT, 0};
    int ready;
    // Only an unbounded wait is resumed after a signal. A bounded one is not restarted with its
    // full time; the interruption counts as a failed connect.
    do {
        ready = poll(&wait, 1, pollMillis(connectTimeout));
    } while (ready < 0 && errno == EINTR && connectTimeout < 0);
    if (ready > 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Only a connected socket has a peer, so this call tells whether the connect that woke the
        // poll succeeded.
        if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
            return socket;
        }
        if (vxLogEnabled(LOG_ERROR)) {
            int pending = 0;
            socklen_t size = sizeof pending;
            // SO_ERROR holds the reason the connect failed in the background; errno is used when
            // that option cannot be read or holds nothing.
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending == 0) {
                pending = errno;
            }
            VX_ERROR("vx_common: varnexGetStream: socket error conditions pending for %s:%d: %s",
                     host, portOf(address), strerror(pending));
        }
    } else if (ready < 0) {
        VX_ERROR("vx_common: varnexGetStream: Failed to connect; OS err = %d", errno);
    } else {
        VX_ERROR("vx_common: varnexGetStream: Connect timeout fired");
    }
    // Each failure after the poll ends up here: the caller receives just -1, so the socket has to
    // be closed before the descriptor is lost.
    close(socket);
    VX_DEBUG("vx_common: varnexGetStream: socket %d closed - failed non-blocking connect", socket);
    return -1;
}

// A queued stream takes this request's time-outs and blocking mode.
void prepareReused(Stream *stream, const RequestInfo *info, int64_t connectTimeout,
                   int64_t ioTimeout)
{
    Rio *rio = streamGetRio(stream);
    // The socket's mode follows the I/O time-out it last had: when that, too, was bounded the
    // socket is non-blocking already (nothing else clears the flag), which saves a system call
    // on every reused connection.
    const bool wasNonBlocking = rioGetIOTimeout(rio) > 0;
    // The stream still carries the time-outs of the request that used it before, so all three are
    // set anew. The short one takes the connect time-out only when the request asks for a
    // shortened handshake.
    rioSetTimeout(rio, ioTimeout);
    rioSetIOTimeout(rio, ioTimeout);
    rioSetShortTimeout(rio, info != nullptr && info->shortenHandshake ? connectTimeout : ioTimeout);
    // Going from 60 to 30 seconds needs no call, since the socket is non-blocking in both cases.
    // Going from 60 to 0 must make it blocking again, and from 0 to 30 non-blocking.
    if (!(wasNonBlocking && ioTimeout > 0)) {
        setBlocking(streamGetSocket(stream), ioTimeout > 0);
    }
}

// Takes streams off the transport's queue until one is usable and prepares it for this request.
// Those too old or closed by the peer are destroyed on the way; null means that the queue ran
// empty.
Stream *takeQueued(Transport *transport, const RequestInfo *info, int64_t connectTimeout,
                   int64_t ioTimeout, int32_t ttl)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    while (Stream *stream = transportStreamDequeue(transport)) {
        int64_t age = now - streamGetQueuedAt(stream);
        // A ttl of zero or less switches the age limit off. With a ttl of 30, a stream queued at
        // second 100 is still used at 130 and destroyed at 131.
        if (ttl > 0 && streamGetQueuedAt(stream) + ttl < now) {
            VX_DEBUG("vx_common: varnexGetStream: Destroying queued stream; socket too old (age "
                     "%d)",
                     clampInt(age));
            // The stream has left the queue, so nobody else would free it; the same holds for the
            // closed one below.
            destroyStream(stream);
            continue;
        }
        // The peer may have closed an idle connection at any time. Checking here lets the loop try
        // the next stream instead of failing the request on its first write or read.
        if (varnexSocketIsClosed(streamGetSocket(stream))) {
            VX_DEBUG("vx_common: varnexGetStream: Destroying queued stream; socket already "
                     "closed (age: %d)",
                     clampInt(age));
            destroyStream(stream);
            continue;
        }
        VX_DETAIL("vx_common: varnexGetStream: Using existing stream from transport %s:%d "
                  "queue, socket = %d Local Port=%d",
                  vxLogText(transportGetHostname(transport)), transportGetPort(transport),
                  streamGetSocket(stream), localPort(streamGetSocket(stream)));
        prepareReused(stream, info, connectTimeout, ioTimeout);
        return stream;
    }
    return nullptr;
}

// openStream's codes mean what the core's codes of their numbers mean: a failed secure set-up
// marks the server down.
static_assert(int{STREAM_OPEN_OK} == VX_OK);
static_assert(int{STREAM_OPEN_SECURE_FAILED} == VX_MARK_DOWN);
static_assert(int{STREAM_OPEN_NO_MEMORY} == VX_NO_MEMORY);

// Tries the transport's addresses in order and returns the first stream that connects, opens and,
// if wanted, passes the extended handshake. A failure at any of these steps moves on to the next
// address.
Stream *openNew(Transport *transport, RequestInfo *info, int *code, int64_t connectTimeout,
                int64_t ioTimeout, int useExtendedHandshake, const Config *config)
{
    const addrinfo *address = transportGetServerAddress(transport);
    *code = VX_MARK_DOWN;
    if (address == nullptr) {
        return nullptr;
    }
    const char *host = transportGetHostname(transport);
    const bool shorten = info != nullptr && info->shortenHandshake != 0;
    // These two choose the code when no address worked. noSocket records a failed socket creation,
    // anySocket a completed connect. VX_NO_SOCKET is reported only if the first happened and the
    // second never did; otherwise the result is VX_MARK_DOWN.
    bool anySocket = false;
    bool noSocket = false;
    for (; address != nullptr; address = address->ai_next) {
        int socket = connectAddress(address, host, connectTimeout, &noSocket);
        if (socket < 0) {
            continue;
        }
        anySocket = true;
        // Non-blocking exactly when an I/O time-out bounds every later read and write.
        if (connectTimeout > 0 && ioTimeout <= 0) {
            VX_DEBUG("vx_common: varnexGetStream: Reseting socket to block");
        }
        if (ioTimeout > 0) {
            VX_DEBUG("vx_common: varnexGetStream: Setting socket to non-block for "
                     "ServerIOTimeout over HTTP");
        }
        // This also undoes the non-blocking mode that a connect with a time-out has left on the
        // socket when no I/O time-out is set.
        setBlocking(socket, ioTimeout > 0);
        VX_DEBUG("vx_common: varnexGetStream: socket %d connected to %s:%d timeout=%d", socket,
                 vxLogText(transportGetHostname(transport)), transportGetPort(transport),
                 clampInt(ioTimeout));
        int openCode = STREAM_OPEN_OK;
        // The host name is what the server's certificate must be issued for.
        Stream *stream = openStreamTo(socket, shorten ? connectTimeout : ioTimeout, ioTimeout,
                                      transportGetSecurityConfig(transport), host, &openCode);
        if (stream == nullptr) {
            VX_ERROR("vx_common: varnexGetStream: Could not open stream");
            // When no stream came about, the socket still belongs to this function. Once a stream
            // exists, the socket goes with it, and the handshake failure below calls destroyStream
            // alone.
            close(socket);
            VX_DEBUG("vx_common: varnexGetStream: socket %d closed - failed to open stream",
                     socket);
            continue;
        }
        streamSetTransport(stream, transport);
        // Needed only for new connections: the option stays with the socket, so a stream taken
        // from the queue later still has it.
        maybeDisableNagling(config, socket);
        if (useExtendedHandshake != 0) {
            Rio *rio = streamGetRio(stream);
            // The handshake gets the connect time-out only if the request asks for shortening and
            // that time-out is positive; otherwise the stream's time-outs stay as they were
            // opened.
            const bool bounded = shorten && connectTimeout > 0;
            if (bounded) {
                rioSetTimeout(rio, connectTimeout);
            }
            int ok = varnexExtendedHandshake(stream);
            // Restored before the result is looked at, so a stream handed to the caller works with
            // the normal I/O time-out for the real request.
            if (bounded) {
                rioSetTimeout(rio, ioTimeout);
            }
            if (ok == 0) {
                if (bounded) {
                    VX_ERROR("vx_common: varnexGetStream: Extended handshake failed using "
                             "shortened timeout of (connectTimeout) %d",
                             clampInt(connectTimeout));
                } else {
                    VX_ERROR("vx_common: varnexGetStream: Extended handshake failed");
                }
                destroyStream(stream);
                VX_DEBUG("vx_common: varnexGetStream: socket %d closed - failed "
                         "ExtendedHandshake",
                         socket);
                continue;
            }
        }
        VX_DETAIL("vx_common: varnexGetStream: Created a new stream; queue was empty, socket = %d "
                  "Local Port=%d",
                  socket, localPort(socket));
        *code = VX_OK;
        return stream;
    }
    *code = noSocket && !anySocket ? VX_NO_SOCKET : VX_MARK_DOWN;
    return nullptr;
}

// The first transport of the kind whose port one of the route's virtual hosts names; else
// the first of the kind. A route without virtual host group matches no port.
Transport *portMatchedTransport(Server *server, bool useSecure, const VhostGroup *vhosts,
                                int *chosenCase)
{
    // The same search serves both kinds of transport; the pair must match, since the cursor set by
    // the first function is moved on by the second.
    auto first = useSecure ? serverGetFirstSSLTransport : serverGetFirstTransport;
    auto next = useSecure ? serverGetNextSSLTransport : serverGetNextTransport;
    ListElement *cursor = nullptr;
    // The server's transport order decides, not that of the virtual hosts: with transports on 9080
    // and 9081 and virtual hosts naming 9081 and then 9080, the one on 9080 is chosen.
    for (Transport *t = first(server, &cursor); t != nullptr; t = next(server, &cursor)) {
        ListElement *vcursor = nullptr;
        for (Vhost *v = vhosts != nullptr ? vhostGroupGetFirstVhost(vhosts, &vcursor) : nullptr;
             v != nullptr; v = vhostGroupGetNextVhost(vhosts, &vcursor)) {
            if (vhostGetPort(v) == transportGetPort(t)) {
                *chosenCase = 5;
                return t;
            }
        }
    }
    *chosenCase = 6;
    // The search has used the cursor up, so it is cleared before the walk starts over for the
    // fallback.
    cursor = nullptr;
    return first(server, &cursor);
}

// The transport of `server` for a secure or plain request, and the case of the choice named
// in the log line: 1 and 2 the only one of the request's kind, 3 and 4 the only one there is
// of the other kind, 5 and 6 as portMatchedTransport, among the secure ones for a secure
// request with several, or for any request when there is no plain one.
Transport *chooseTransport(Server *server, bool secure, const VhostGroup *vhosts, int *chosenCase)
{
    // The four cases with a single candidate are settled by the counts alone and ignore the
    // virtual hosts' ports; ports matter only when there is a choice left.
    const int secureCount = serverGetSSLTransportCount(server);
    const int plainCount = serverGetTransportCount(server);
    ListElement *cursor = nullptr;
    if (secure && secureCount == 1) {
        *chosenCase = 1;
        return serverGetFirstSSLTransport(server, &cursor);
    }
    if (!secure && plainCount == 1) {
        *chosenCase = 2;
        return serverGetFirstTransport(server, &cursor);
    }
    if (secure && secureCount == 0 && plainCount == 1) {
        *chosenCase = 3;
        return serverGetFirstTransport(server, &cursor);
    }
    if (!secure && secureCount == 1 && plainCount == 0) {
        *chosenCase = 4;
        return serverGetFirstSSLTransport(server, &cursor);
    }
    // A secure request with no secure transport and two plain ones searches the plain ones; a
    // plain request with no plain transport and three secure ones searches the secure ones.
    const bool useSecure = (secure && secureCount > 1) || (!secure && plainCount == 0);
    return portMatchedTransport(server, useSecure, vhosts, chosenCase);
}

} // namespace

// Picks the transport for the server already set on the request and stores it there. Without a
// server or a transport the request is left unchanged and VX_NO_SERVER is returned.
int varnexFindTransport(Request *request) noexcept
{
    Server *server = requestGetServer(request);
    RequestInfo *info = requestGetRequestInfo(request);
    const char *scheme = info != nullptr ? info->extRequestInfo.scheme : nullptr;
    const bool secure = equalsIgnoreCase(scheme, "HTTPS");
    int chosenCase = 0;
    Transport *chosen =
            server != nullptr
                    ? chooseTransport(server, secure, requestGetVhostGroup(request), &chosenCase)
                    : nullptr;
    if (chosen == nullptr) {
        VX_ERROR("vx_common: varnexFindTransport: Unable to find a transport");
        return VX_NO_SERVER;
    }
    VX_DETAIL("vx_common: varnexFindTransport: Setting the transport(case %d): %s on port %d",
              chosenCase, vxLogText(transportGetHostname(chosen)), transportGetPort(chosen));
    requestSetTransport(request, chosen);
    // The request information gets host name and port as well, so both records describe the same
    // transport.
    if (info != nullptr) {
        requestInfoSetTransportInfo(info, transportGetHostname(chosen), transportGetPort(chosen));
    }
    return VX_OK;
}

// Prefers a kept-alive stream and opens a new one only when the queue yields none. *isNew tells
// the caller which it got; it is not written when the transport is null.
Stream *varnexGetStream(Transport *transport, RequestInfo *info, int *code, int *isNew,
                        int64_t connectTimeout, int64_t ioTimeout, int useExtendedHandshake,
                        int32_t ttl, const Config *config) noexcept
{
    // Locals take the place of output pointers the caller left null, so the code below can write
    // through them without further checks.
    int ignored = 0;
    int *codeOut = code != nullptr ? code : &ignored;
    int newIgnored = 0;
    int *newOut = isNew != nullptr ? isNew : &newIgnored;
    VX_DEBUG("vx_common: varnexGetStream: Getting the stream to the app server");
    if (transport == nullptr) {
        *codeOut = VX_MARK_DOWN;
        return nullptr;
    }
    // A reused stream does not repeat the extended handshake; only openNew performs it.
    if (Stream *stream = takeQueued(transport, info, connectTimeout, ioTimeout, ttl)) {
        *codeOut = VX_OK;
        *newOut = 0;
        return stream;
    }
    Stream *stream = openNew(transport, info, codeOut, connectTimeout, ioTimeout,
                             useExtendedHandshake, config);
    *newOut = stream != nullptr ? 1 : 0;
    return stream;
}

// Bypasses the queue: even if kept-alive streams are waiting, a new connection is opened. The
// codes are those of openNew.
Stream *varnexGetNewStream(Transport *transport, RequestInfo *info, int *code,
                           int64_t connectTimeout, int64_t ioTimeout, int useExtendedHandshake,
                           const Config *config) noexcept
{
    int ignored = 0;
    int *codeOut = code != nullptr ? code : &ignored;
    VX_DEBUG("vx_common: varnexGetNewStream: Opening a new stream to the app server");
    if (transport == nullptr) {
        *codeOut = VX_MARK_DOWN;
        return nullptr;
    }
    return openNew(transport, info, codeOut, connectTimeout, ioTimeout, useExtendedHandshake,
                   config);
}

// Meant for a connection with no response outstanding. Returns 1 when the peer has closed it or
// sent something unasked for; in both cases it cannot carry a new request.
int varnexSocketIsClosed(int socket) noexcept
{
    VX_DEBUG("vx_common: varnexSocketIsClosed: Checking to see if socket is still open");
    pollfd check{socket, POLLIN, 0};
    int ready;
    do {
        // A wait of 0 only samples the state and returns at once, so the check does not delay the
        // request; a signal merely repeats it.
        ready = poll(&check, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
        VX_DEBUG("vx_common: varnexSocketIsClosed: socket %d was closed by peer", socket);
        return 1;
    }
    return 0;
}

// Sends a small HEAD request and returns 1 only for a status of 200 followed by a complete header
// block. It reads up to and including the empty line, so the next response starts at a clean
// boundary. On 0 the caller must drop the stream.
int varnexExtendedHandshake(Stream *stream) noexcept
{
    if (stream == nullptr) {
        return 0;
    }
    Rio *rio = streamGetRio(stream);
    if (writeBuffer(stream, EXTENDED_REQUEST, sizeof EXTENDED_REQUEST - 1) !=
        static_cast<int>(sizeof EXTENDED_REQUEST - 1)) {
        VX_ERROR("vx_common: varnexExtendedHandshake: Failed writing the extended handshake "
                 "request");
        return 0;
    }
    // The write may only have filled the buffer. Without the flush the server might never see the
    // request while this side waits for the answer, and a send error shows only in rerror
    // afterwards.
    flushStream(stream);
    if (rerror(rio) != 0) {
        VX_ERROR("vx_common: varnexExtendedHandshake: Failed writing the extended handshake "
                 "request");
        return 0;
    }
    VX_DEBUG("vx_common: varnexExtendedHandshake: Waiting for the extended handshake response");
    char line[HANDSHAKE_LINE_SIZE];
    int length = 0;
    // Anything but a complete line counts as failure, including a status line that does not fit
    // the buffer.
    if (readLineEx(stream, line, sizeof line, &length) != RIO_LINE_COMPLETE) {
        rioAddErrorFlags(rio, RIO_HANDSHAKE_FAILED);
        VX_ERROR("vx_common: varnexExtendedHandshake: Failed to read the extended handshake "
                 "response");
        return 0;
    }
    // The view points into the line buffer, as do the fields cut from it, so they hold only until
    // the header loop reads the next line into it.
    std::string_view text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    VX_DEBUG("vx_common: varnexExtendedHandshake: ExtendedHandshake-Response:   %.*s",
             static_cast<int>(text.size()), text.data());
    // "word status word"
    std::string_view fields[3];
    int found = 0;
    std::string_view rest = text;
    // Splits at blanks and tabs and stops after three words: "HTTP/1.1 404 Not Found" yields
    // "HTTP/1.1", "404" and "Not". A line of only "HTTP/1.1 200" yields two and is refused below.
    while (found < 3) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        size_t stop = rest.find_first_of(" \t");
        // At the last word stop is npos, and substr then takes all that remains.
        fields[found++] = rest.substr(0, stop);
        rest = stop == std::string_view::npos ? std::string_view{} : rest.substr(stop);
    }
    if (found < 3) {
        VX_ERROR("vx_common: varnexExtendedHandshake: Failed to read correct number of args for "
                 "response");
        return 0;
    }
    // The status is compared as text, so only exactly "200" passes; other success codes such as
    // 204 are refused.
    if (fields[1] != "200") {
        rioAddErrorFlags(rio, RIO_HANDSHAKE_FAILED);
        VX_ERROR("vx_common: varnexExtendedHandshake: failed to get 200 response, will not send "
                 "request");
        return 0;
    }
    // The header block must end with its empty line; a read failure is not an answer.
    int budget = 409600;
    for (;;) {
        int got = readLineEx(stream, line, sizeof line, &length);
        if (got != RIO_LINE_COMPLETE) {
            VX_ERROR("vx_common: varnexExtendedHandshake: Failed to read the extended handshake "
                     "response");
            return 0;
        }
        // The empty line is accepted as a bare newline or as carriage return and newline; it ends
        // the header block and is the only way to succeed.
        if ((length == 1 && line[0] == '\n') || (length == 2 && line[0] == '\r')) {
            return 1;
        }
        // Bounds the header block, so a server that keeps sending lines cannot hold the request
        // here. A hundred lines of 4096 bytes bring the budget to exactly 0 and still pass; the
        // next non-empty line fails.
        budget -= length;
        if (budget < 0) {
            VX_ERROR("vx_common: varnexExtendedHandshake: Failed to read the extended handshake "
                     "response");
            return 0;
        }
    }
}

// Lets small writes go out at once, if the configuration asks for it, instead of being held back
// to be merged with later ones. A failure is only logged, as the connection works without the
// option.
void maybeDisableNagling(const Config *config, int socket) noexcept
{
    if (configShouldDisableASNagle(config) == 0) {
        return;
    }
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        VX_WARN("vx_common: maybeDisableNagling: setsockopt failed: OSErr = %d", errno);
        return;
    }
    VX_DEBUG("vx_common: maybeDisableNagling: Nagle disabled.");
}

// Empties the transport's queue and returns how many streams were destroyed. Streams taken out by
// requests are not in the queue and are not touched.
int closeKeepAliveStreams(Transport *transport) noexcept
{
    int destroyed = 0;
    while (Stream *stream = transportStreamDequeue(transport)) {
        VX_DEBUG("vx_common: closeKeepAliveStreams: Destroying the stream; from transport %s:%d "
                 "queue, socket = %d",
                 vxLogText(transportGetHostname(transport)), transportGetPort(transport),
                 streamGetSocket(stream));
        destroyStream(stream);
        ++destroyed;
    }
    return destroyed;
}

// Detaches the stream from the request's client by setting it to null. Returns 1 whether or not
// there was a client.
int varnexCloseConnection(Request *request) noexcept
{
    VX_DEBUG("vx_common: varnexCloseConnection");
    HtClient *client = requestGetClient(request);
    if (client != nullptr) {
        htclientSetStream(client, nullptr);
    }
    return 1;
}

const char *varnexGetPortForAppServer(RequestInfo *info, const Config *config) noexcept
{
    if (info == nullptr) {
        VX_ERROR("vx_common: varnexGetPortForAppServer: Reqinfo and extReqinfo should be non "
                 "null at this stage.");
        return nullptr;
    }
    // With preference 1 the number in the request information is turned into text; with any other
    // value the server port string is returned as it is, without a copy.
    if (configGetAppserverPortPref(config) == 1) {
        // Sixteen bytes hold any 32-bit int: the longest, -2147483648, takes 11 characters and the
        // NUL.
        char text[16];
        int n = snprintf(text, sizeof text, "%d", static_cast<int>(info->port));
        // The text array ends with this function, so the result is copied into the request's pool,
        // and the caller must not free it. Without a pool the result is null.
        char *copy = n > 0 && n < static_cast<int>(sizeof text) && info->pool != nullptr
                             ? mpoolStrdup(info->pool, text)
                             : nullptr;
        if (copy == nullptr) {
            VX_ERROR("vx_common: varnexGetPortForAppServer: Conversion error.");
        }
        return copy;
    }
    return info->extRequestInfo.serverPort;
}
