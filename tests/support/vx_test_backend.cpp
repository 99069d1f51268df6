/*
 * Plays a scripted HTTP back end inside the test process. An accept thread gives each connection a
 * thread of its own, which reads a request head, picks the answer, reads the body, records the
 * request and then sends the answer, or breaks off where the answer's action says so. The threads
 * and the test's calls meet in one State, guarded by its mutex, with a condition variable for the
 * waiting calls. start() opens the port; stop() wakes the threads through an eventfd, joins the
 * accept thread first and then ends the connections. Scripts and records survive a stop() and a
 * restart.
 */
#include "vx_test_backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

VxTestAnswer VxTestAnswer::ok(std::string body)
{
    VxTestAnswer a;
    a.body = std::move(body);
    return a;
}

VxTestAnswer VxTestAnswer::withStatus(int status, std::string body)
{
    VxTestAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

VxTestAnswer VxTestAnswer::busy()
{
    return withStatus(503, "busy\n");
}

// `cutAt` counts bytes of the head for CloseMidHeaders and bytes of the body for the two mid-body
// actions; negative means half. The pattern body gives the mid-body actions something to cut: of
// 1024 bytes, 512 go out.
VxTestAnswer VxTestAnswer::misbehave(VxTestAction action, int64_t cutAt)
{
    VxTestAnswer a;
    a.action = action;
    a.cutAt = cutAt;
    a.body = vxTestPattern(1024);
    return a;
}

std::string VxTestRequest::header(std::string_view name) const
{
    return vxTestHeaderValue(headers, name);
}

bool VxTestRequest::hasHeader(std::string_view name) const
{
    return vxTestHasHeader(headers, name);
}

int VxTestRequest::headerCount(std::string_view name) const
{
    return vxTestHeaderCount(headers, name);
}

namespace
{

// One accepted connection. Its thread holds a pointer to it, so the elements live in a std::list,
// where adding or splicing others does not move them. `fd` and `done` change under the state's
// mutex.
struct Connection {
    // Counts from 1 in order of acceptance; the key of scriptConnection().
    int number = 0;
    int fd = -1;                 // -1 once its thread closed it
    int stopFd = -1;             // the stop descriptor of the run that accepted it
    uint64_t idleGeneration = 0; // at the accept: a later closeIdleConnections closes it
    // Set by the thread as its last work under the mutex, so that joining it afterwards takes next
    // to no time.
    bool done = false;
    std::thread thread;
};

using Clock = std::chrono::steady_clock;

} // namespace

// Shared by the VxTestBackend object and its threads through a shared_ptr, so that a thread
// detached by stop() still finds it. The mutex guards the fields; `name` is read without it
// because it stays as constructed.
struct VxTestBackend::State {
    std::string name;
    mutable std::mutex mutex;
    // Notified when a request is recorded and when a connection has closed: the two events that
    // waitForRequests(), waitForOpenConnections() and stop() wait for.
    mutable std::condition_variable changed;

    // script
    VxTestAnswer defaultAnswer;
    // Used up one answer per request, whichever connection asks, unless that connection still has
    // a script of its own.
    std::deque<VxTestAnswer> queue;
    std::map<int, std::deque<VxTestAnswer>> connectionScripts;
    std::map<std::string, VxTestAnswer, std::less<>> pages;
    VxTestHandler handler;
    VxTestRawConnection raw;
    int keepAliveTimeoutMs = 0;
    uint64_t idleGeneration = 0; // bumped by closeIdleConnections

    // run
    bool running = false;
    // Kept after stop(), so that restart() can ask for the same number.
    uint16_t port = 0;
    int listenFd = -1;
    int stopFd = -1;            // eventfd, readable once stop() begins
    std::vector<int> orphanFds; // stop descriptors of threads that outlived stop()
    std::thread acceptThread;
    std::list<Connection> connections;

    // records
    int accepted = 0;
    // Connections whose thread has not closed them yet. Unlike `accepted`, reset() leaves it
    // alone, since those threads will still count it down.
    int open = 0;
    std::vector<VxTestRequest> requests;
    // -1 means no expectation. `checked` records that checkRequests() has reported on it, which
    // keeps the destructor from reporting the same mismatch twice.
    int expected = -1;
    bool checked = false;

    // Runs when the last holder of the state is gone, so no connection thread polls these
    // descriptors any more. Closed earlier, their numbers could be reused for other files while a
    // stuck thread still polled them.
    ~State()
    {
        for (int fd : orphanFds) {
            close(fd);
        }
    }
};

namespace
{

using State = VxTestBackend::State;

const char *reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Request Entity Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// Numbers the request from 1 and stores it in one locked step, so that the index matches its place
// in `requests` even when several connections record at once. The request is moved away: callers
// first copy what they still need for the answer.
void publish(State &s, VxTestRequest request)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    request.index = static_cast<int>(s.requests.size()) + 1;
    s.requests.push_back(std::move(request));
    s.changed.notify_all();
}

// The first source that has something wins: the connection's own script, the shared queue, the
// page for the exact target, the handler, the default answer. With a script of one answer for
// connection 2, its first request takes that answer and its second falls through to the queue.
// Scripts and queue are used up; pages are not.
VxTestAnswer pickAnswer(State &s, const VxTestRequest &request)
{
    VxTestHandler handler;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.connectionScripts.find(request.connection);
        if (it != s.connectionScripts.end() && !it->second.empty()) {
            VxTestAnswer a = std::move(it->second.front());
            it->second.pop_front();
            return a;
        }
        if (!s.queue.empty()) {
            VxTestAnswer a = std::move(s.queue.front());
            s.queue.pop_front();
            return a;
        }
        auto page = s.pages.find(request.target);
        if (page != s.pages.end()) {
            return page->second;
        }
        if (!s.handler) {
            return s.defaultAnswer;
        }
        // Copied so that it runs without the lock: a handler may then call the back end's own
        // methods, which take the same mutex, and a slow one does not hold up other connections.
        // Handlers can therefore run on several threads at once.
        handler = s.handler;
    }
    return handler(request);
}

// Waits for the first byte of the next request. False when the connection is to be closed:
// the peer closed, stop, the keep-alive time-out, or a closeIdleConnections since the
// connection was accepted (also one made while it was busy with a request, which the
// client may see answered before this thread is back here).
bool awaitRequest(State &s, VxTestReader &reader, uint64_t generation)
{
    // Bytes of a pipelined request may have been read along with the previous one. The socket
    // would not report them again, so poll() could wait for nothing.
    if (!reader.buffer.empty()) {
        return true;
    }
    int idleMs;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        idleMs = s.keepAliveTimeoutMs;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(idleMs);
    for (;;) {
        pollfd p[2] = {{reader.fd, POLLIN, 0}, {reader.stopFd, POLLIN, 0}};
        int rc = poll(p, 2, 25); // the tick notices closeIdleConnections
        if (rc < 0 && errno != EINTR) {
            return false;
        }
        // Stop is looked at before the socket, so that a client with more requests ready cannot
        // keep the thread going.
        if (rc > 0 && (p[1].revents & POLLIN) != 0) {
            return false;
        }
        // Any event counts, also a hang-up or an error without POLLIN: fill() then finds out and
        // the connection is closed. As this comes before the generation check, a request that is
        // already in is still served.
        if (rc > 0 && p[0].revents != 0) {
            return reader.fill() == VxTestIo::Ok;
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.idleGeneration != generation) {
                return false;
            }
        }
        // With a time-out of 0 the deadline has passed at once, but the check comes after the
        // first poll, so a request arriving within that tick of 25 ms is still taken.
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

// Splits at the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6, which gives "GET", "/a"
// and "HTTP/1.1". A further space ends up in the version, which then fails the "HTTP/" test, as in
// "GET /a b HTTP/1.1". With fewer than two spaces the three fields stay untouched.
bool splitRequestLine(VxTestRequest &r)
{
    std::string_view line = r.requestLine;
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) {
        return false;
    }
    r.method = line.substr(0, a);
    r.target = line.substr(a + 1, b - a - 1);
    r.version = line.substr(b + 1);
    return !r.method.empty() && !r.target.empty() && r.version.starts_with("HTTP/");
}

// Looks through repeated headers as well as comma lists, and compares whole items without the
// blanks around them: " keep-alive , close" holds the tokens "keep-alive" and "close". A plain
// search in the value would also find a token inside a longer word.
bool headerHasToken(const VxTestHeaders &headers, std::string_view name, std::string_view token)
{
    for (const auto &h : headers) {
        if (!vxTestIequals(h.first, name)) {
            continue;
        }
        std::string_view v = h.second;
        while (!v.empty()) {
            size_t comma = v.find(',');
            std::string_view item = v.substr(0, comma);
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (vxTestIequals(item, token)) {
                return true;
            }
        }
    }
    return false;
}

// Closes after a complete answer the way servers do: FIN first, then read what the peer
// still sends until it closes, so that unread input does not turn the close into a reset.
void lingeringClose(int fd, int stopFd)
{
    shutdown(fd, SHUT_WR);
    // At most 2 seconds, however long the general time-out is: the answer is out, and a client
    // that keeps its side open should not hold the thread. The descriptor itself is closed in
    // serveConnection().
    VxTestReader drain{fd, stopFd, std::min(vxTestTimeoutMs(), 2000)};
    (void) drain.readUntilClose(nullptr);
}

// What an answer needs of its request.
struct AnswerFacts {
    // Copies, because the request has been moved into the records by the time the answer is sent.
    std::string backend;
    std::string method;
    std::string version;
    int connection;
    int onConnection;
    std::string body; // for echoBody
};

// Sends one answer. False when the connection must be closed afterwards.
bool sendAnswer(const VxTestAnswer &a, const AnswerFacts &req, int fd, int stopFd,
                bool clientWantsClose)
{
    const int timeoutMs = vxTestTimeoutMs();
    if (a.stallBeforeMs > 0 && !vxTestPause(a.stallBeforeMs, stopFd)) {
        return false;
    }
    // Two different rules: `noBody` keeps the body back, `statusWithoutBody` also drops the header
    // that would frame it. HTTP lets an answer to HEAD and a 304 state the length of the body they
    // leave out, but not a 1xx or a 204.
    const bool noBody = req.method == "HEAD" || (a.status >= 100 && a.status < 200) ||
                        a.status == 204 || a.status == 304;
    const bool statusWithoutBody = (a.status >= 100 && a.status < 200) || a.status == 204;
    // An echoed body comes first, then a generated one, then `body`. This is the length announced,
    // also when the action sends less.
    const uint64_t length = a.echoBody             ? req.body.size()
                            : a.generatedBodyBytes ? a.generatedBodyBytes
                                                   : a.body.size();
    // With neither chunks nor a length, the close is what tells the client where the body ends, so
    // such a connection cannot be kept, even with `keepAlive` set.
    const bool byClose = !a.chunked && !a.contentLength && !noBody;
    const bool closeAfter = !a.keepAlive || clientWantsClose || byClose;

    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       (a.reason.empty() ? reasonPhrase(a.status) : a.reason) + "\r\n";
    // X-Connection is the place of the request on its connection, X-Connection-Id the connection's
    // number: the second request on connection 3 gets 2 and 3. A test sees from them whether a
    // proxy reused a connection.
    if (a.identity) {
        head += "X-Backend: " + req.backend + "\r\n";
        head += "X-Connection: " + std::to_string(req.onConnection) + "\r\n";
        head += "X-Connection-Id: " + std::to_string(req.connection) + "\r\n";
    }
    for (const auto &h : a.headers) {
        head += h.first + ": " + h.second + "\r\n";
    }
    // Chunked wins when both framings are asked for; a message must not carry both headers.
    if (a.chunked && !statusWithoutBody) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (a.contentLength && !statusWithoutBody) {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (closeAfter) {
        head += "Connection: close\r\n";
    } else if (req.version == "HTTP/1.0") {
        // An HTTP/1.0 client takes the connection as closing unless told otherwise; HTTP/1.1 needs
        // no header to keep it.
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";

    if (a.action == VxTestAction::CloseMidHeaders) {
        // The size includes the blank line that ends the head, so a `cutAt` at or beyond it sends
        // the complete head and then closes without a body.
        size_t cut =
                a.cutAt < 0 ? head.size() / 2 : std::min(static_cast<size_t>(a.cutAt), head.size());
        (void) vxTestSendAll(fd, std::string_view(head).substr(0, cut), timeoutMs, stopFd);
        return false;
    }
    const bool cut =
            a.action == VxTestAction::CloseMidBody || a.action == VxTestAction::ResetMidBody;
    const std::string_view text = a.echoBody ? std::string_view(req.body) : a.body;
    // A small, plain answer leaves in one write, as a real server's would: a stop() then
    // falls between answers, never between a head and its body.
    const bool whole = !noBody && !cut && !a.chunked && a.trickleMs == 0 && a.stallWithinMs <= 0 &&
                       a.generatedBodyBytes == 0 && length <= 65536;
    if (whole) {
        head.append(text.substr(0, static_cast<size_t>(length)));
        if (!vxTestSendAll(fd, head, timeoutMs, stopFd)) {
            return false;
        }
        if (closeAfter) {
            lingeringClose(fd, stopFd);
            return false;
        }
        return true;
    }
    if (!vxTestSendAll(fd, head, timeoutMs, stopFd)) {
        return false;
    }
    if (noBody && !cut) {
        return !closeAfter;
    }
    // `length` is what the head announced, `limit` what really goes out. For a body of 1024 bytes,
    // a negative `cutAt` gives 512, 100 gives 100 and 5000 gives 1024.
    const uint64_t limit = !cut          ? length
                           : a.cutAt < 0 ? length / 2
                                         : std::min(static_cast<uint64_t>(a.cutAt), length);
    // At least 1: a chunk size of 0 would make pieces of no bytes, and the loop below would not
    // advance.
    const size_t pieceSize =
            a.chunked || a.trickleMs > 0 ? std::max<size_t>(a.chunkSize, 1) : 65536;
    std::string buffer;
    bool stallPending = a.stallWithinMs > 0;
    uint64_t sent = 0;
    while (true) {
        // Comes before the test for the end, so that a stall after the last body byte still
        // happens, ahead of the final chunk or the close. A stall point beyond `limit` is not
        // reached.
        if (stallPending && sent >= a.stallAfterBodyBytes) {
            stallPending = false;
            if (!vxTestPause(a.stallWithinMs, stopFd)) {
                return false;
            }
        }
        if (sent >= limit) {
            break;
        }
        // The pause lies between pieces: none before the first one, which follows the head at
        // once.
        if (a.trickleMs > 0 && sent > 0 && !vxTestPause(a.trickleMs, stopFd)) {
            return false;
        }
        // `n` is the piece as announced, `m` below the part of it that is sent; they differ just
        // where a cut falls inside the piece.
        uint64_t n = std::min<uint64_t>(pieceSize, length - sent);
        // Shortens the piece to end exactly at the stall point: with chunks of 1000 and a stall
        // after 1500 bytes, the pieces are 1000, 500, the stall, and then up to 1000 again.
        if (stallPending && a.stallAfterBodyBytes > sent) {
            n = std::min<uint64_t>(n, a.stallAfterBodyBytes - sent);
        }
        // A cut inside a chunk announces the whole chunk, then stops short.
        uint64_t m = std::min<uint64_t>(n, limit - sent);
        std::string_view piece;
        // Made piece by piece, so that a very large body needs no more memory than one piece.
        // `sent` tells vxTestPatternFill where in the body the piece begins.
        if (a.generatedBodyBytes > 0 && !a.echoBody) {
            buffer.resize(static_cast<size_t>(m));
            vxTestPatternFill(sent, buffer.data(), buffer.size());
            piece = buffer;
        } else {
            piece = text.substr(static_cast<size_t>(sent), static_cast<size_t>(m));
        }
        // Declared outside the block because `piece` points into it until the send below.
        std::string framed;
        if (a.chunked) {
            char size[32];
            snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
            framed = size;
            framed.append(piece);
            // The line end belongs to a complete chunk. With chunks of 400 and a cut at 512 of
            // 1024 bytes, the second chunk announces 190 (hex for 400), carries 112 bytes and ends
            // there.
            if (m == n) {
                framed += "\r\n";
            }
            piece = framed;
        }
        if (!vxTestSendAll(fd, piece, timeoutMs, stopFd)) {
            return false;
        }
        sent += m;
    }
    // Returns ahead of the final chunk, so that the client can tell the body is truncated. For
    // ResetMidBody, the zero linger time turns the close() in serveConnection() into a reset
    // instead of an orderly end.
    if (cut) {
        if (a.action == VxTestAction::ResetMidBody) {
            vxTestSetLingerZero(fd);
        }
        return false;
    }
    if (a.chunked && !vxTestSendAll(fd, "0\r\n\r\n", timeoutMs, stopFd)) {
        return false;
    }
    if (closeAfter) {
        lingeringClose(fd, stopFd);
        return false;
    }
    return true;
}

// Reads the body of `req` as its head frames it. Ok when it is complete.
VxTestIo readBody(VxTestReader &reader, VxTestRequest &req)
{
    // Collects the body as it came over the wire, beside the decoded `body`; without chunking the
    // two are equal.
    auto raw = [&](std::string_view piece) { req.rawBody.append(piece); };
    if (headerHasToken(req.headers, "Transfer-Encoding", "chunked")) {
        req.chunked = true;
        return vxTestReadChunked(
                reader, [&](std::string_view piece) { req.body.append(piece); }, raw,
                &req.trailers);
    }
    // A request without either header has no body, by the rules of HTTP, and is complete as it
    // stands.
    if (!vxTestHasHeader(req.headers, "Content-Length")) {
        return VxTestIo::Ok;
    }
    std::string text = req.header("Content-Length");
    char *end = nullptr;
    errno = 0;
    unsigned long long length = strtoull(text.c_str(), &end, 10);
    // strtoull stops at the first foreign character, reports overflow through errno, and turns
    // "-1" into a huge number without an error, hence the separate tests. "12x" fails because
    // `end` is left at the "x".
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
        return VxTestIo::BadInput;
    }
    return reader.readExact(length, [&](std::string_view piece) {
        req.body.append(piece);
        req.rawBody.append(piece);
    });
}

// Serves requests until the client, the answer or stop() ends the connection; a return leads to
// the close in serveConnection(). A request whose head was read is recorded on every path, before
// its final answer is sent; `complete` tells whether its body was read as framed.
void serveHttp(State &s, int fd, int number, int stopFd, uint64_t generation)
{
    VxTestReader reader{fd, stopFd, vxTestTimeoutMs()};
    int onConnection = 0;
    while (awaitRequest(s, reader, generation)) {
        VxTestRequest req;
        req.backend = s.name;
        req.connection = number;
        req.onConnection = ++onConnection;
        // A head that breaks off is not recorded and does not count as a request.
        if (reader.readHead(req.rawHead) != VxTestIo::Ok) {
            return;
        }
        // A malformed request is recorded too, so that a test can look at its raw head.
        if (!vxTestParseHead(req.rawHead, req.requestLine, req.headers) || !splitRequestLine(req)) {
            publish(s, std::move(req));
            (void) vxTestSendAll(
                    fd,
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                    vxTestTimeoutMs(), stopFd);
            return;
        }
        // Picked before the body is read, because the action may be to leave it unread. A handler
        // therefore sees the head and an empty body.
        VxTestAnswer answer = pickAnswer(s, req);
        if (answer.action == VxTestAction::CloseBeforeBody) {
            req.complete = !vxTestHasHeader(req.headers, "Content-Length") &&
                           !vxTestHasHeader(req.headers, "Transfer-Encoding");
            publish(s, std::move(req));
            return;
        }
        // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless told to
        // keep it.
        const bool clientWantsClose = headerHasToken(req.headers, "Connection", "close") ||
                                      (req.version == "HTTP/1.0" &&
                                       !headerHasToken(req.headers, "Connection", "keep-alive"));
        if (answer.action == VxTestAction::AnswerBeforeBody) {
            const bool framed = vxTestHasHeader(req.headers, "Content-Length") ||
                                vxTestHasHeader(req.headers, "Transfer-Encoding");
            req.complete = !framed;
            AnswerFacts facts{req.backend,    req.method,       req.version,
                              req.connection, req.onConnection, std::string()};
            publish(s, std::move(req));
            // Closing after the answer (never keeping a connection with an unread body).
            (void) sendAnswer(answer, facts, fd, stopFd, true);
            return;
        }
        // Has to go out before readBody(): a client that sent the Expect header may hold its body
        // back until it sees this line.
        if (answer.sendContinue && headerHasToken(req.headers, "Expect", "100-continue") &&
            !vxTestSendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", vxTestTimeoutMs(), stopFd)) {
            publish(s, std::move(req));
            return;
        }
        VxTestIo io = readBody(reader, req);
        req.complete = io == VxTestIo::Ok;
        // A body that is cut short or badly framed gets no answer: the end of the next request
        // could no longer be found in the stream.
        if (!req.complete) {
            publish(s, std::move(req));
            return;
        }
        if (answer.action == VxTestAction::CloseAfterBody) {
            publish(s, std::move(req));
            return;
        }
        if (answer.action == VxTestAction::Raw) {
            // The copy is for the raw function, since publish() takes the request itself.
            // Returning true from that function keeps the connection for a further request; false,
            // or no function set, closes it.
            VxTestRequest copy = req;
            publish(s, std::move(req));
            if (!answer.raw || !answer.raw(fd, copy)) {
                return;
            }
            continue;
        }
        // Recorded before the answer goes out: a test that has the answer sees the record.
        AnswerFacts facts{req.backend,      req.method,
                          req.version,      req.connection,
                          req.onConnection, answer.echoBody ? req.body : std::string()};
        publish(s, std::move(req));
        if (!sendAnswer(answer, facts, fd, stopFd, clientWantsClose)) {
            return;
        }
    }
}

// The body of a connection's thread. It takes the shared_ptr by value, which keeps the State in
// place as long as the thread runs.
void serveConnection(std::shared_ptr<State> s, Connection *c)
{
    int fd, number, stopFd;
    uint64_t generation;
    VxTestRawConnection raw;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        fd = c->fd;
        number = c->number;
        stopFd = c->stopFd;
        generation = c->idleGeneration;
        // Read once here: a later setRawConnection() does not change a connection that is already
        // being served.
        raw = s->raw;
    }
    if (raw) {
        raw(fd, number, stopFd);
    } else {
        serveHttp(*s, fd, number, stopFd, generation);
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    // Cleared and closed under the lock that stop() holds while it shuts sockets down. Otherwise
    // stop() could meet a descriptor number that was closed here and already belongs to something
    // else.
    c->fd = -1;
    close(fd);
    c->done = true;
    s->open--;
    s->changed.notify_all();
}

// Works with the descriptors of its own run, passed by value, so that it needs no lock to poll
// them.
void acceptLoop(std::shared_ptr<State> s, int listenFd, int stopFd)
{
    for (;;) {
        std::list<Connection> finished;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            for (auto it = s->connections.begin(); it != s->connections.end();) {
                // Taken before the splice: afterwards `it` belongs to `finished`, and stepping on
                // from it would leave the list being walked.
                auto next = std::next(it);
                if (it->done) {
                    finished.splice(finished.end(), s->connections, it);
                }
                it = next;
            }
        }
        // Joined after the lock is released, so that connections still at work are not held up.
        for (Connection &c : finished) {
            c.thread.join();
        }
        pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // The time-out of 250 ms brings the loop round to join finished threads even when no
        // client connects.
        int rc = poll(p, 2, 250);
        if (rc < 0 && errno != EINTR) {
            return;
        }
        if (rc > 0 && (p[1].revents & POLLIN) != 0) {
            return;
        }
        if (rc <= 0 || (p[0].revents & POLLIN) == 0) {
            continue;
        }
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, such as a client that has already gone, does not end the server.
        if (fd < 0) {
            continue;
        }
        // An answer goes out as head and body in separate writes: with Nagle on, the body
        // would wait for the client's delayed ACK of the head (some 40 ms per request).
        int one = 1;
        (void) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held until `c.thread` is set: the new thread first waits for this lock, so it cannot
        // report `done` before there is a thread to join.
        std::lock_guard<std::mutex> lock(s->mutex);
        Connection &c = s->connections.emplace_back();
        c.number = ++s->accepted;
        c.fd = fd;
        c.stopFd = stopFd;
        c.idleGeneration = s->idleGeneration;
        s->open++;
        c.thread = std::thread(serveConnection, s, &c);
    }
}

} // namespace

VxTestBackend::VxTestBackend(std::string name) : state_(std::make_shared<State>())
{
    state_->name = std::move(name);
    // The default body names the back end ("a\n" for one called "a"), so that a test behind a
    // balancer sees who answered. No port is open before start().
    state_->defaultAnswer = VxTestAnswer::ok(state_->name + "\n");
    state_->keepAliveTimeoutMs = vxTestTimeoutMs();
}

VxTestBackend::~VxTestBackend()
{
    // First, so that no request can still arrive while the count is compared.
    stop();
    std::lock_guard<std::mutex> lock(state_->mutex);
    int received = static_cast<int>(state_->requests.size());
    if (state_->expected >= 0 && !state_->checked && received != state_->expected) {
        ADD_FAILURE() << "back end " << state_->name << " expected " << state_->expected
                      << " requests, received " << received;
    }
}

::testing::AssertionResult VxTestBackend::start(uint16_t port)
{
    State &s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running) {
        return ::testing::AssertionFailure() << "back end " << s.name << " already runs";
    }
    uint16_t bound = 0;
    int listenFd = vxTestListen(port, &bound);
    if (listenFd < 0) {
        return ::testing::AssertionFailure()
               << "back end " << s.name << ": cannot listen on " << port << ": " << strerror(errno);
    }
    // Nothing reads it, so after the one write in stop() it stays readable and wakes every thread
    // that polls it. A new one for each run keeps a restarted server from seeing the old stop.
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        close(listenFd);
        return ::testing::AssertionFailure() << "eventfd: " << strerror(errno);
    }
    // The number vxTestListen reported, which is what port() hands to clients.
    s.port = bound;
    s.listenFd = listenFd;
    s.stopFd = stopFd;
    s.running = true;
    s.acceptThread = std::thread(acceptLoop, state_, listenFd, stopFd);
    return ::testing::AssertionSuccess();
}

// Does nothing when the server is not running, so it may be called again, as the destructor does.
// The flag is cleared and the thread moved out in one locked step, so that a second caller finds
// nothing left to join.
void VxTestBackend::stop()
{
    State &s = *state_;
    std::thread acceptThread;
    int stopFd;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.running) {
            return;
        }
        s.running = false;
        acceptThread = std::move(s.acceptThread);
        stopFd = s.stopFd;
    }
    uint64_t one = 1;
    (void) !write(stopFd, &one, sizeof one);
    // Without the lock, which the accept loop needs to finish its pass. From here on no connection
    // is added, so the list below is complete.
    acceptThread.join();

    std::list<Connection> connections;
    bool allDone;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        // Not before the join: until then the accept thread was polling this descriptor.
        close(s.listenFd);
        s.listenFd = -1;
        // A killed server: every connection goes, also those a raw function blocks on.
        for (Connection &c : s.connections) {
            if (c.fd >= 0) {
                shutdown(c.fd, SHUT_RDWR);
            }
        }
        // The wait releases the mutex, which the connection threads need to mark themselves done.
        allDone = s.changed.wait_for(lock, std::chrono::milliseconds(vxTestTimeoutMs()), [&] {
            return std::all_of(s.connections.begin(), s.connections.end(),
                               [](const Connection &c) { return c.done; });
        });
        // Moved out so that the joins below run without the lock and the next start() begins with
        // an empty list.
        connections.splice(connections.end(), s.connections);
        if (allDone) {
            close(stopFd);
        } else {
            s.orphanFds.push_back(stopFd); // still polled by the stuck threads
        }
        s.stopFd = -1;
    }
    for (Connection &c : connections) {
        if (c.done) {
            c.thread.join();
        } else {
            c.thread.detach(); // it holds the state; reported below
        }
    }
    if (!allDone) {
        ADD_FAILURE() << "back end " << s.name
                      << ": a connection thread did not end within the time-out";
    }
}

::testing::AssertionResult VxTestBackend::restart()
{
    // Records and counters go on: after three connections, the first one after the restart is
    // number 4, unless reset() came between.
    stop();
    return start(port());
}

bool VxTestBackend::running() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
}

uint16_t VxTestBackend::port() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->port;
}

const std::string &VxTestBackend::name() const
{
    return state_->name; // never changes after construction
}

void VxTestBackend::setDefaultAnswer(VxTestAnswer answer)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->defaultAnswer = std::move(answer);
}

void VxTestBackend::pushAnswer(VxTestAnswer answer)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back(std::move(answer));
}

// Replaces what is left of an earlier script. The connection need not exist yet: numbers are given
// in order of acceptance, so a test can script the second connection before the first one arrives.
void VxTestBackend::scriptConnection(int connection, std::vector<VxTestAnswer> answers)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto &q = state_->connectionScripts[connection];
    q.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void VxTestBackend::setHandler(VxTestHandler handler)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
}

// The target is compared as it stands in the request line, query string included: a page for "/a"
// does not answer "/a?x=1".
void VxTestBackend::setPage(std::string target, VxTestAnswer answer)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pages.insert_or_assign(std::move(target), std::move(answer));
}

void VxTestBackend::setRawConnection(VxTestRawConnection raw)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->raw = std::move(raw);
}

void VxTestBackend::setKeepAliveTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A negative time counts as 0. The value is read when a wait begins, so a connection that is
    // already idle keeps its old deadline.
    state_->keepAliveTimeoutMs = std::max(ms, 0);
}

// Returns at once; idle threads notice the new generation at their next tick, and a busy one after
// its request. Follow it with waitForOpenConnections(0) to be sure they are gone. Later
// connections start with the new generation and are not affected.
void VxTestBackend::closeIdleConnections()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->idleGeneration++;
}

int VxTestBackend::connectionCount() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->accepted;
}

int VxTestBackend::openConnectionCount() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->open;
}

int VxTestBackend::requestCount() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->requests.size());
}

int VxTestBackend::requestCountFor(std::string_view target) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(
            std::count_if(state_->requests.begin(), state_->requests.end(),
                          [&](const VxTestRequest &r) { return r.target == target; }));
}

std::vector<VxTestRequest> VxTestBackend::requests() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A copy, so that the caller can walk through it while connection threads add more.
    return state_->requests;
}

std::vector<VxTestRequest> VxTestBackend::requestsOnConnection(int connection) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<VxTestRequest> out;
    for (const VxTestRequest &r : state_->requests) {
        if (r.connection == connection) {
            out.push_back(r);
        }
    }
    return out;
}

bool VxTestBackend::waitForRequests(int n) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // True at once when enough requests are already recorded. They count from the last reset(),
    // not from this call.
    return state_->changed.wait_for(lock, std::chrono::milliseconds(vxTestTimeoutMs()),
                                    [&] { return static_cast<int>(state_->requests.size()) >= n; });
}

bool VxTestBackend::waitForOpenConnections(int n) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Waits for the number to fall to `n` or below, not to rise to it: 0 waits until every
    // connection is closed.
    return state_->changed.wait_for(lock, std::chrono::milliseconds(vxTestTimeoutMs()),
                                    [&] { return state_->open <= n; });
}

// Clears the records and the expectation; answers, scripts, pages and handlers stay. Connection
// numbers start again at 1, while a connection still open keeps its old one.
void VxTestBackend::reset()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.clear();
    state_->accepted = 0;
    state_->expected = -1;
    state_->checked = false;
}

void VxTestBackend::expectRequests(int n)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->expected = n;
    // A new expectation is checked again at destruction, even after an earlier checkRequests().
    state_->checked = false;
}

::testing::AssertionResult VxTestBackend::checkRequests()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set whatever the outcome: the caller has the result now, and the destructor need not repeat
    // it.
    state_->checked = true;
    int received = static_cast<int>(state_->requests.size());
    if (state_->expected < 0) {
        return ::testing::AssertionFailure()
               << "back end " << state_->name << ": no expectation set";
    }
    if (received != state_->expected) {
        ::testing::AssertionResult r = ::testing::AssertionFailure();
        r << "back end " << state_->name << " expected " << state_->expected
          << " requests, received " << received << ":";
        // Lists what did arrive, so that the failure shows which request was repeated or is
        // missing.
        for (const VxTestRequest &q : state_->requests) {
            r << "\n  #" << q.index << " conn " << q.connection << ": " << q.requestLine;
        }
        return r;
    }
    return ::testing::AssertionSuccess() << received << " requests";
}
