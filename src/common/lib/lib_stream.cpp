#include "lib_stream.h"

#include <climits>
#include <cstdlib>
#include <type_traits>

#include "lib_rio.h"
#include "vx_log.h"

struct Stream {
    int socket;
    Rio *rio;
    void *secureHandle; // toolkit handle; none for a plain stream
    int closing;
    char *partnerCert;
    int64_t queuedAt;
    Transport *transport; // the end point it was opened to; none until set
};
static_assert(std::is_trivial_v<Stream>);

Stream *openStream(int socket, int64_t shortTimeout, int64_t ioTimeout,
                   HtSecurityConfig *securityConfig, int *code)
{
    int ignored = 0;
    int *result = code != nullptr ? code : &ignored;
    const bool secure = securityConfig != nullptr;
    VX_DEBUG("lib_stream: openStream: Opening the %s stream soc=%d short_t=%ld",
             secure ? "SSL" : "", socket, static_cast<long>(shortTimeout));
    auto *stream = static_cast<Stream *>(calloc(1, sizeof(Stream)));
    if (stream == nullptr) {
        VX_ERROR("lib_stream: openStream: Failed to create stream");
        *result = STREAM_OPEN_NO_MEMORY;
        return nullptr;
    }
    stream->socket = socket;
    if (secure) {
        // The TLS handshake through the security toolkit belongs here; the toolkit binding
        // does not exist yet, so an HTTPS transport is refused rather than spoken to in
        // plain text.
        VX_ERROR("lib_stream: openStream: secure streams are not available");
        destroyStream(stream); // no Rio yet: the caller's socket stays open
        *result = STREAM_OPEN_SECURE_FAILED;
        return nullptr;
    }
    stream->rio = rdopen(socket, ioTimeout, stream->secureHandle, stream->partnerCert);
    if (stream->rio == nullptr) {
        destroyStream(stream);
        *result = STREAM_OPEN_NO_MEMORY;
        return nullptr;
    }
    rioSetIOTimeout(stream->rio, ioTimeout);
    rioSetShortTimeout(stream->rio, shortTimeout);
    *result = STREAM_OPEN_OK;
    return stream;
}

char *readLine(Stream *stream, char *buffer, int size)
{
    return stream != nullptr ? rgets(buffer, size, stream->rio) : nullptr;
}

int readLineEx(Stream *stream, char *buffer, int size, int *length)
{
    if (stream == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return RIO_LINE_NONE;
    }
    return rgetline(buffer, size, stream->rio, length);
}

int writeLine(Stream *stream, const char *text, int length)
{
    if (stream == nullptr || text == nullptr || length < 0) {
        return -1;
    }
    return writeBuffer(stream, text, length);
}

int readBuffer(Stream *stream, char *buffer, int count)
{
    if (stream == nullptr || count <= 0) {
        return -1;
    }
    ptrdiff_t got = rread(buffer, 1, static_cast<size_t>(count), stream->rio);
    return got > 0 ? static_cast<int>(got) : -1;
}

int writeBuffer(Stream *stream, const char *data, int count)
{
    if (stream == nullptr || data == nullptr || count < 0) {
        return -1;
    }
    if (count == 0) {
        return rerror(stream->rio) == 0 ? 0 : -1;
    }
    return rwrite(data, 1, static_cast<size_t>(count), stream->rio) == count ? count : -1;
}

int flushStream(Stream *stream)
{
    VX_DEBUG("lib_stream: flushStream: Flushing the stream");
    if (stream != nullptr) {
        rflush(stream->rio);
    }
    return 1;
}

int streamIsClosing(const Stream *stream)
{
    return stream != nullptr ? stream->closing : 0;
}

int setStreamIsClosing(Stream *stream, int flag)
{
    if (stream != nullptr) {
        stream->closing = flag;
    }
    return 1;
}

int destroyStream(Stream *stream)
{
    if (stream == nullptr) {
        return 1;
    }
    VX_DEBUG("lib_stream: destroyStream: Destroying the stream");
    // Order: pending output, then the secure handle (its close alert still needs the
    // descriptor), then the socket. The secure close joins here with the toolkit binding.
    if (stream->rio != nullptr) {
        rflushout(stream->rio);
        rclose(stream->rio);
    }
    free(stream->partnerCert);
    free(stream);
    return 1;
}

Rio *streamGetRio(const Stream *stream)
{
    return stream != nullptr ? stream->rio : nullptr;
}

int streamGetSocket(const Stream *stream)
{
    return stream != nullptr ? stream->socket : -1;
}

const char *streamGetPartnerCert(const Stream *stream)
{
    return stream != nullptr ? stream->partnerCert : nullptr;
}

int64_t streamGetQueuedAt(const Stream *stream)
{
    return stream != nullptr ? stream->queuedAt : 0;
}

int streamSetQueuedAt(Stream *stream, int64_t when)
{
    if (stream == nullptr) {
        return 0;
    }
    stream->queuedAt = when;
    return 1;
}

Transport *streamGetTransport(const Stream *stream)
{
    return stream != nullptr ? stream->transport : nullptr;
}

int streamSetTransport(Stream *stream, Transport *transport)
{
    if (stream == nullptr) {
        return 0;
    }
    stream->transport = transport;
    return 1;
}
