#include "lib_stream.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <type_traits>

#include "lib_rio.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "vx_log.h"

struct Stream {
    int socket;
    Rio *rio;
    void *secureHandle; // toolkit handle; none for a plain stream
    int closing;        // the owning thread's only
    int shutDown;       // set by any thread (streamShutDown), read through std::atomic_ref
    char *partnerCert;
    int64_t queuedAt;
    Transport *transport; // the end point it was opened to; none until set
};
static_assert(std::is_trivial_v<Stream>);

namespace
{

constexpr int toolkitTimeout = 502;
constexpr const char *noInformation = "No Information Available";

// The connection's user data (the toolkit keeps its own copy): handshake done, zero, and the
// time-out its I/O callbacks wait.
struct UserData {
    int32_t handshakeDone;
    int32_t zero;
    int64_t timeout;
};
static_assert(sizeof(UserData) == 16 && std::is_trivial_v<UserData>);

// Ends a failed secure step: logged with the toolkit's text, the validation facts reported,
// the stream (without Rio: the socket stays the caller's) destroyed.
Stream *secureFailure(Stream *stream, const char *message, int rc, int *result)
{
    VX_ERROR("lib_stream: openStream: Failed in %s: %s(bxt rc = %d)", message,
             securityErrorText(rc), rc);
    bxt_error(stream->secureHandle);
    destroyStream(stream);
    *result = STREAM_OPEN_SECURE_FAILED;
    return nullptr;
}

// The handshake through the toolkit, as far as the partner certificate; 0 or the failing code
// (*step names the call that failed).
int secureHandshake(Stream *stream, HtSecurityConfig *config, const char *peerName,
                    int64_t shortTimeout, int64_t ioTimeout, const char **step)
{
    UserData block{0, 0, shortTimeout > 0 ? shortTimeout : ioTimeout};
    void *env = htsecurityConfigGetEnvHandle(config);
    *step = "r_bxt_secure_soc_open";
    if (securityLibraryLoaded.load(std::memory_order_acquire) == 0 || env == nullptr) {
        return SECURITY_FUNCTION_MISSING; // no environment: never fall back to plain text
    }
    int rc = r_bxt_secure_soc_open(env, &stream->secureHandle);
    if (rc != 0) {
        return rc;
    }
    *step = "r_bxt_attribute_set_numeric_value";
    rc = r_bxt_attribute_set_numeric_value(stream->secureHandle, BXT_FD, stream->socket);
    if (rc != 0) {
        return rc;
    }
    if (peerName != nullptr && *peerName != '\0') {
        // The server's certificate must be issued for the name the transport connects to.
        *step = "r_bxt_attribute_set_buffer(BXT_PEER_HOST_NAME)";
        rc = r_bxt_attribute_set_buffer(stream->secureHandle, BXT_PEER_HOST_NAME, peerName, 0);
        if (rc != 0) {
            return rc;
        }
    }
    VX_DEBUG("lib_stream: openStream: setting BXT_USER_DATA (timeout=%d)",
             block.timeout > INT32_MAX ? INT32_MAX : static_cast<int>(block.timeout));
    *step = "r_bxt_attribute_set_buffer";
    rc = r_bxt_attribute_set_buffer(stream->secureHandle, BXT_USER_DATA,
                                    reinterpret_cast<const char *>(&block), sizeof block);
    if (rc != 0) {
        return rc;
    }
    // The handshake is the callbacks' first use of the toolkit's copy, which they read at
    // its time-out's offset without knowing its length: only a whole copy may reach them.
    char *copy = nullptr;
    *step = "r_bxt_attribute_get_buffer(BXT_USER_DATA)";
    rc = bxtUserDataBlock(stream->secureHandle, sizeof block, &copy);
    if (rc != 0) {
        return rc;
    }
    const int handshake = r_bxt_secure_soc_init(stream->secureHandle);

    // From now on the callbacks wait the I/O time-out.
    rc = bxtUserDataBlock(stream->secureHandle, sizeof block, &copy);
    if (rc != 0) {
        return rc;
    }
    block.handshakeDone = 1;
    block.timeout = ioTimeout;
    memcpy(copy, &block, sizeof block);
    savePartnerCert(stream->secureHandle, &stream->partnerCert);

    *step = "r_bxt_secure_soc_init";
    if (handshake != 0 && handshake == toolkitTimeout) {
        VX_ERROR("lib_stream: timeout during handshake operation");
    }
    return handshake;
}

} // namespace

char *savePartnerCert(void *secureHandle, char **place)
{
    bxt_cert_data_elem *elements = nullptr;
    int count = 0;
    if (secureHandle == nullptr || place == nullptr || r_bxt_attribute_get_cert_info == nullptr ||
        r_bxt_attribute_get_cert_info(secureHandle, BXT_CERT_INFO_PARTNER, &elements, &count) !=
                0 ||
        elements == nullptr) {
        return nullptr;
    }
    const char *dn = noInformation;
    int dnLength = static_cast<int>(strlen(noInformation));
    const char *serial = noInformation;
    int serialLength = dnLength;
    for (int i = 0; i < count; i++) {
        const bxt_cert_data_elem &e = elements[i];
        if (e.value == nullptr || e.length < 0) {
            continue;
        }
        if (e.id == BXT_CERT_SUBJECT_DN) {
            dn = e.value;
            dnLength = e.length;
        } else if (e.id == BXT_CERT_SERIAL_NUMBER) {
            serial = e.value;
            serialLength = e.length;
        }
    }
#define VX_PARTNER_FORMAT_ "PARTNER CERTIFICATE DN=%.*s, Serial=%.*s"
    int size = snprintf(nullptr, 0, VX_PARTNER_FORMAT_, dnLength, dn, serialLength, serial);
    char *text = size >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (text == nullptr) {
        return nullptr;
    }
    snprintf(text, static_cast<size_t>(size) + 1, VX_PARTNER_FORMAT_, dnLength, dn, serialLength,
             serial);
#undef VX_PARTNER_FORMAT_
    free(*place);
    *place = text;
    return text;
}

Stream *openStream(int socket, int64_t shortTimeout, int64_t ioTimeout,
                   HtSecurityConfig *securityConfig, int *code)
{
    return openStreamTo(socket, shortTimeout, ioTimeout, securityConfig, nullptr, code);
}

Stream *openStreamTo(int socket, int64_t shortTimeout, int64_t ioTimeout,
                     HtSecurityConfig *securityConfig, const char *peerName, int *code)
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
        const char *step = "";
        int rc = secureHandshake(stream, securityConfig, peerName, shortTimeout, ioTimeout, &step);
        if (rc != 0) {
            if (strcmp(step, "r_bxt_secure_soc_init") == 0) {
                VX_ERROR("lib_stream: openStream: Failed in r_bxt_secure_soc_init: %s(bxt rc = "
                         "%d) %s",
                         securityErrorText(rc), rc,
                         stream->partnerCert != nullptr ? stream->partnerCert : "");
                bxt_error(stream->secureHandle);
                destroyStream(stream); // no Rio yet: the caller's socket stays open
                *result = STREAM_OPEN_SECURE_FAILED;
                return nullptr;
            }
            return secureFailure(stream, step, rc, result);
        }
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
    return stream != nullptr && (stream->closing != 0 || streamWasShutDown(stream) != 0) ? 1 : 0;
}

int streamShutDown(Stream *stream)
{
    if (stream == nullptr) {
        return 0;
    }
    // The mark first: a reader woken by the shutdown must find it.
    std::atomic_ref<int>(stream->shutDown).store(1, std::memory_order_release);
    return stream->socket >= 0 ? shutdown(stream->socket, SHUT_RDWR) : 0;
}

int streamWasShutDown(const Stream *stream)
{
    if (stream == nullptr) {
        return 0;
    }
    // atomic_ref takes no const object; the load writes nothing.
    return std::atomic_ref<int>(const_cast<int &>(stream->shutDown))
            .load(std::memory_order_acquire);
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
    // Order: pending output (written through the secure handle), then the secure handle, then
    // the socket, so that the toolkit never acts on a descriptor already closed (and perhaps
    // reused by another thread's connection).
    if (stream->rio != nullptr) {
        rflushout(stream->rio);
    }
    if (stream->secureHandle != nullptr) {
        int rc = r_bxt_secure_soc_close != nullptr ? r_bxt_secure_soc_close(&stream->secureHandle)
                                                   : SECURITY_FUNCTION_MISSING;
        if (rc != 0) {
            VX_ERROR("lib_stream: destroyStream: Failed in r_bxt_secure_soc_close: %s(bxt rc = %d)",
                     securityErrorText(rc), rc);
        }
    }
    if (stream->rio != nullptr) {
        rclose(stream->rio); // nothing is pending any more: the toolkit is not called again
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
