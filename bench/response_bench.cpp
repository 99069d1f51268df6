// Reading a response head as the number of its headers grows, from a socket pair that is
// filled ahead with a batch of heads, so that the timed loop reads and parses only. The
// bodies are empty and left unread: reading a body's end drops bytes that follow it, as a
// connection with unasked-for bytes is never reused.
#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_memory.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;

std::string headWith(int headers)
{
    std::string head = "HTTP/1.1 200 OK\r\n"
                       "Date: Tue, 11 Jun 2024 10:00:00 GMT\r\n"
                       "Content-Type: text/html; charset=UTF-8\r\n";
    for (int i = 0; i < headers - 3; ++i) {
        head += "X-Application-Header-";
        head += std::to_string(i);
        head += ": some value of a typical length, " + std::to_string(i * 7919) + "\r\n";
    }
    head += "Content-Length: 0\r\n\r\n";
    return head;
}

bool sendAll(int fd, const std::string &data)
{
    const char *at = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t sent = send(fd, at, left, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        at += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

void BM_ResponseHeadByHeaders(benchmark::State &state)
{
    const int headers = static_cast<int>(state.range(0));
    const std::string head = headWith(headers);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    int buffer = 4 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // As many heads per batch as stay well inside the socket buffers.
    const int batch = std::max(1, static_cast<int>((512u << 10) / head.size()));
    std::string heads;
    for (int i = 0; i < batch; ++i) {
        heads += head;
    }
    int code = 0;
    Stream *stream = openStream(fds[0], 0, 10, nullptr, &code);
    Pool pool(mpoolCreate());
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            sendAll(fds[1], heads);
            left = batch;
            state.ResumeTiming();
        }
        --left;
        mpoolClear(pool.get());
        HtResponse *response = htresponseCreate(pool.get(), 300);
        if (htresponseRead(response, stream) != 1) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(htresponseGetNumHeaders(response));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(head.size()));
    state.SetComplexityN(headers);
    destroyStream(stream);
    close(fds[1]);
}
BENCHMARK(BM_ResponseHeadByHeaders)
        ->ArgName("headers")
        ->RangeMultiplier(4)
        ->Range(4, 256)
        ->Complexity();

} // namespace
