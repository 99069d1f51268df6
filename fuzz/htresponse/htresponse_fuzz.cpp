// Fuzzes the response reader: status line, header block and body over a real socket, as a
// server would send them. The first byte picks the reader's settings (bit 0 the header limit,
// bits 1-2 the block size, bit 3 a HEAD request); the rest is what the server sends before it
// closes. A second response is read whenever the first left the stream reusable, so that
// framing faults show as well.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "../fuzz_log.h"
#include "lib_htheader.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_log.h"

namespace
{

bool holdsLineBreak(const char *s)
{
    return s != nullptr && strpbrk(s, "\r\n") != nullptr;
}

// Reads one response and its body; aborts on anything that must never come out of it.
void readOne(MPool *pool, Stream *stream, int maxHeaders, int blockSize, const char *method)
{
    HtResponse *response = htresponseCreate(pool, maxHeaders);
    if (response == nullptr) {
        return;
    }
    htresponseSetRequestMethod(response, method);
    int read = htresponseRead(response, stream);
    for (int i = 0; HtHeader *h = htresponseGetHeaderAtIndex(response, i); ++i) {
        if (holdsLineBreak(htheaderGetName(h)) || holdsLineBreak(htheaderGetValue(h))) {
            abort(); // would split the browser's response
        }
    }
    if (htresponseGetNumHeaders(response) > maxHeaders ||
        holdsLineBreak(htresponseGetMessage(response))) {
        abort();
    }
    if (read != 1) {
        return;
    }
    int64_t declared = htresponseGetContentLength(response);
    int64_t total = 0;
    int length = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        char *data = htresponseReadBody(response, stream, blockSize, &length);
        if (strcmp(method, "HEAD") == 0 && (data != nullptr || length != 0)) {
            abort(); // the answer to a HEAD has no body
        }
        if (data == nullptr || length <= 0) {
            break;
        }
        if (blockSize > 0 &&
            length > (blockSize > HTRESPONSE_BODY_PIECE ? blockSize : HTRESPONSE_BODY_PIECE)) {
            abort(); // a piece larger than its buffer
        }
        total += length;
    }
    if (length == 0 && declared >= 0 && htresponseGetErrorSet(response) == 0 &&
        htresponseGetReturnCode(response) != 204 && htresponseGetReturnCode(response) != 304 &&
        total != declared) {
        abort(); // a counted body read to its end with another length
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzLog();
    if (size == 0) {
        return 0;
    }
    const int maxHeaders = (data[0] & 1) != 0 ? 3 : 100;
    static constexpr int blockSizes[] = {0, 1, 7, 4096};
    const int blockSize = blockSizes[(data[0] >> 1) & 3];
    const char *method = (data[0] & 8) != 0 ? "HEAD" : "GET";
    ++data;
    --size;
    if (size > 65536) {
        size = 65536; // what the socket pair holds without a second thread
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break; // the rest does not fit: the server is cut off there
        }
        sent += static_cast<size_t>(n);
    }
    close(fds[1]);
    int code = 0;
    Stream *stream = openStream(fds[0], 0, 1, nullptr, &code);
    if (stream == nullptr) {
        close(fds[0]);
        return 0;
    }
    MPool *pool = mpoolCreate();
    if (pool != nullptr) {
        readOne(pool, stream, maxHeaders, blockSize, method);
        if (streamIsClosing(stream) == 0) {
            readOne(pool, stream, maxHeaders, blockSize, method);
        }
        mpoolDestroy(pool);
    }
    destroyStream(stream);
    return 0;
}
