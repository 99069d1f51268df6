// The HTTP client's hot paths over a real socket pair: reading a typical response head, and
// relaying a 1 MB body (counted and chunked) piece by piece as the reply code does.
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_memory.h"

namespace
{

using Pool = VxOwned<MPool, mpoolDestroy>;

// Content-Length is 0, so the blank line ends the whole response and no body bytes follow it on
// the socket.
const std::string typicalHead =
        "HTTP/1.1 200 OK\r\n"
        "Date: Tue, 11 Jun 2024 10:00:00 GMT\r\n"
        "Server: app-server\r\n"
        "Content-Type: text/html; charset=UTF-8\r\n"
        "Content-Language: en-US\r\n"
        "Set-Cookie: JSESSIONID=0000abcdefghijklmnopqrstu:clone1; Path=/\r\n"
        "Cache-Control: no-cache=\"set-cookie, set-cookie2\"\r\n"
        "Expires: Thu, 01 Dec 1994 16:00:00 GMT\r\n"
        "X-Powered-By: Servlet/3.1\r\n"
        "Content-Length: 0\r\n"
        "\r\n";

bool sendAll(int fd, const char *data, size_t n)
{
    // send may accept only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    while (n > 0) {
        ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

void BM_ResponseHead(benchmark::State &state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    int code = 0;
    // The stream reads from fds[0], and fds[1] plays the server. Only fds[1] is closed by hand at
    // the end.
    Stream *stream = openStream(fds[0], 0, 10, nullptr, &code);
    Pool pool(mpoolCreate());
    HtResponse *response = htresponseCreate(pool.get(), 100);
    for (auto _ : state) {
        state.PauseTiming();
        // Sent before the read on the same thread, which works because one head is small enough
        // for the socket buffer.
        sendAll(fds[1], typicalHead.data(), typicalHead.size());
        // Clearing the pool invalidates the previous response, so a new one has to be created from
        // it before the next read.
        mpoolClear(pool.get());
        response = htresponseCreate(pool.get(), 100);
        state.ResumeTiming();
        if (htresponseRead(response, stream) != 1) {
            state.SkipWithError("read failed");
            break;
        }
        int length = 0;
        // The empty body is read as well, which takes this response to its end before the next
        // head is sent.
        benchmark::DoNotOptimize(htresponseReadBody(response, stream, 0, &length));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(typicalHead.size()));
    destroyStream(stream);
    close(fds[1]);
}
BENCHMARK(BM_ResponseHead);

// One 1 MB response relayed in pieces of the default block size; the server side writes from
// its own thread.
void BM_RelayBody(benchmark::State &state)
{
    const bool chunked = state.range(0) != 0;
    constexpr size_t bodySize = 1 << 20;
    std::string wire = "HTTP/1.1 200 OK\r\n";
    const std::string body(bodySize, 'b');
    if (chunked) {
        wire += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < bodySize; at += 8192) {
            // Chunk sizes are in hex: 2000 is 8192 bytes, so the 1 MB body makes 128 chunks. The
            // zero chunk and blank line after the loop end it.
            wire += "2000\r\n" + body.substr(at, 8192) + "\r\n";
        }
        wire += "0\r\n\r\n";
    } else {
        wire += "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n" + body;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    int code = 0;
    Stream *stream = openStream(fds[0], 0, 10, nullptr, &code);
    Pool pool(mpoolCreate());
    for (auto _ : state) {
        // A separate thread writes because a blocking send of 1 MB could fill the socket buffer
        // and wait for a reader that never runs. Starting and joining the thread are part of the
        // measured time.
        std::thread server([&] { sendAll(fds[1], wire.data(), wire.size()); });
        mpoolClear(pool.get());
        HtResponse *response = htresponseCreate(pool.get(), 100);
        size_t total = 0;
        if (htresponseRead(response, stream) == 1) {
            int length = 0;
            // A null pointer or a length of zero or less ends the body. Whether it arrived whole
            // is decided by the total below.
            while (char *data = htresponseReadBody(response, stream, 0, &length)) {
                if (length <= 0) {
                    break;
                }
                benchmark::DoNotOptimize(data);
                total += static_cast<size_t>(length);
            }
        }
        // Joined before the check, since leaving the scope with a joinable thread would terminate
        // the program. It also keeps two writers from mixing their bytes on the socket.
        server.join();
        if (total != bodySize) {
            state.SkipWithError("short body");
            break;
        }
    }
    // Counts body bytes without head or chunk framing, so the counted and chunked rates can be
    // compared directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bodySize));
    destroyStream(stream);
    close(fds[1]);
}
// Wall time is used because the writing happens on another thread, whose CPU time the benchmark
// thread's own clock would miss.
BENCHMARK(BM_RelayBody)->ArgName("chunked")->Arg(0)->Arg(1)->UseRealTime();

} // namespace
