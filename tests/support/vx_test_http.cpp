/*
 * Speaks HTTP/1.x over one blocking socket and turns each answer into a VxTestHttpResponse. send()
 * connects if no socket is open, writes head and body, then hands over to readResponse(), which
 * skips interim heads, picks the body framing and decides whether the connection survives. The
 * descriptor and the reader belong together: connect() and close() replace both, so nothing held
 * for an old connection is taken for the start of a new answer. A failed read closes the socket,
 * so the next send() begins on a fresh one.
 */
#include "vx_test_http.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

std::string VxTestHttpResponse::header(std::string_view name) const
{
    return vxTestHeaderValue(headers, name);
}

bool VxTestHttpResponse::hasHeader(std::string_view name) const
{
    return vxTestHasHeader(headers, name);
}

int VxTestHttpResponse::headerCount(std::string_view name) const
{
    return vxTestHeaderCount(headers, name);
}

namespace
{

// Compares whole list items, so "Connection: keep-alive, close" holds the token "close" but
// "closed" would not match it. Repeated headers of the same name are searched one after the other.
bool hasToken(const VxTestHeaders &headers, std::string_view name, std::string_view token)
{
    for (const auto &h : headers) {
        if (!vxTestIequals(h.first, name)) {
            continue;
        }
        std::string_view v = h.second;
        while (!v.empty()) {
            size_t comma = v.find(',');
            std::string_view item = v.substr(0, comma);
            // The last item has no comma and must empty the view here: npos + 1 wraps to 0, and
            // the same text would be scanned forever.
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
            while (!item.empty() && item.front() == ' ') {
                item.remove_prefix(1);
            }
            while (!item.empty() && item.back() == ' ') {
                item.remove_suffix(1);
            }
            if (vxTestIequals(item, token)) {
                return true;
            }
        }
    }
    return false;
}

// Needs statusLine filled by vxTestParseHead() first. "HTTP/1.1 204 No Content" gives version
// "HTTP/1.1", status 2 * 100 + 0 * 10 + 4 = 204 and reason "No Content".
bool parseStatusLine(VxTestHttpResponse &r)
{
    std::string_view line = r.statusLine;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !line.starts_with("HTTP/")) {
        return false;
    }
    r.version = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    if (rest.size() < 3 || !isdigit(static_cast<unsigned char>(rest[0])) ||
        !isdigit(static_cast<unsigned char>(rest[1])) ||
        !isdigit(static_cast<unsigned char>(rest[2]))) {
        return false;
    }
    r.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    // Index 4 lies past the three digits and the blank; "200" or "200 " alone leaves the reason
    // empty.
    r.reason = rest.size() > 4 ? rest.substr(4) : std::string_view{};
    return true;
}

// Takes the response by value, so the head and body read so far stay available beside the error.
// It only marks the connection closed; the callers close the socket themselves.
VxTestHttpResponse failed(VxTestHttpResponse r, VxTestIo io, std::string what)
{
    r.ok = false;
    r.io = io;
    r.error = what + ": " + vxTestIoName(io);
    r.closed = true;
    return r;
}

} // namespace

VxTestHttpClient::VxTestHttpClient(uint16_t port) : port_(port), timeoutMs_(vxTestTimeoutMs())
{
}

VxTestHttpClient::~VxTestHttpClient()
{
    close();
}

bool VxTestHttpClient::connect()
{
    close();
    fd_ = vxTestConnect(port_, timeoutMs_);
    if (fd_ < 0) {
        return false;
    }
    // Counted after success only, so a test can tell a reused connection from a new one.
    connects_++;
    reader_ = VxTestReader{fd_, -1, timeoutMs_};
    return true;
}

void VxTestHttpClient::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close() harmless: the destructor cannot close a descriptor number that
        // has since been given to something else.
        fd_ = -1;
    }
    reader_ = VxTestReader{};
}

void VxTestHttpClient::reset()
{
    if (fd_ >= 0) {
        // Has to come before the close, which then sends a reset instead of an orderly end.
        vxTestSetLingerZero(fd_);
    }
    close();
}

bool VxTestHttpClient::connected() const
{
    return fd_ >= 0;
}

int VxTestHttpClient::fd() const
{
    return fd_;
}

int VxTestHttpClient::connectCount() const
{
    return connects_;
}

void VxTestHttpClient::setTimeoutMs(int ms)
{
    timeoutMs_ = ms;
    // The reader carries its own copy of the time-out, so an open connection needs both updated;
    // later connections take theirs from timeoutMs_.
    reader_.timeoutMs = ms;
}

bool VxTestHttpClient::sendRaw(std::string_view bytes)
{
    // A failed send leaves the socket open, because an answer may still be waiting on it.
    return fd_ >= 0 && vxTestSendAll(fd_, bytes, timeoutMs_);
}

// The method matters because a HEAD answer may announce a length without sending a body.
VxTestHttpResponse VxTestHttpClient::readResponse(std::string_view method, bool keepBody)
{
    VxTestHttpResponse r;
    if (fd_ < 0) {
        r.error = "not connected";
        r.io = VxTestIo::Error;
        r.closed = true;
        return r;
    }
    for (;;) {
        r.rawHead.clear();
        VxTestIo io = reader_.readHead(r.rawHead);
        if (io != VxTestIo::Ok) {
            close();
            return failed(std::move(r), io, "reading the response head");
        }
        if (!vxTestParseHead(r.rawHead, r.statusLine, r.headers) || !parseStatusLine(r)) {
            close();
            return failed(std::move(r), VxTestIo::BadInput, "parsing the response head");
        }
        // 101 is a final answer, since the protocol changes after it. Other 1xx heads are dropped
        // and the next head is read in their place.
        if (r.status >= 100 && r.status < 200 && r.status != 101) {
            continue; // interim answer
        }
        break;
    }
    auto sink = [&](std::string_view piece) {
        r.bodyLength += piece.size();
        // Length and checksum are carried along piece by piece, so a huge body can be verified
        // with keepBody false without being held in memory.
        r.bodyChecksum = vxTestChecksum(r.bodyChecksum, piece.data(), piece.size());
        if (keepBody) {
            r.body.append(piece);
        }
    };
    const bool noBody = method == "HEAD" || r.status == 204 || r.status == 304 ||
                        (r.status >= 100 && r.status < 200);
    bool untilClose = false;
    VxTestIo io = VxTestIo::Ok;
    if (noBody) {
        // nothing follows the head
    } else if (hasToken(r.headers, "Transfer-Encoding", "chunked")) {
        // Tested before Content-Length because chunked framing overrides a length when both are
        // present.
        r.chunked = true;
        io = vxTestReadChunked(reader_, sink, nullptr, &r.trailers);
    } else if (r.hasHeader("Content-Length")) {
        std::string text = r.header("Content-Length");
        char *end = nullptr;
        // strtoull() reports overflow through errno but does not clear it on success, so an old
        // value would look like a failure.
        errno = 0;
        unsigned long long length = strtoull(text.c_str(), &end, 10);
        // Stricter than strtoull(), which accepts "-1" as a huge number and stops quietly at the
        // "x" of "12x".
        if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
            close();
            return failed(std::move(r), VxTestIo::BadInput, "Content-Length");
        }
        io = reader_.readExact(length, sink);
    } else {
        // Without any framing the body ends where the server closes, so this connection cannot
        // carry another request.
        untilClose = true;
        io = reader_.readUntilClose(sink);
    }
    if (io != VxTestIo::Ok) {
        close();
        return failed(std::move(r), io, "reading the response body");
    }
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless it answers "keep-alive".
    r.closed = untilClose || hasToken(r.headers, "Connection", "close") ||
               (r.version == "HTTP/1.0" && !hasToken(r.headers, "Connection", "keep-alive"));
    if (r.closed) {
        close();
    }
    r.ok = true;
    r.io = VxTestIo::Ok;
    return r;
}

// A request is not repeated: if the server has dropped a kept connection, this call fails and the
// next one reconnects.
VxTestHttpResponse VxTestHttpClient::send(const VxTestHttpRequest &request)
{
    if (fd_ < 0 && !connect()) {
        VxTestHttpResponse r;
        r.io = VxTestIo::Error;
        r.error = std::string("connect to port ") + std::to_string(port_) + ": " + strerror(errno);
        r.closed = true;
        return r;
    }
    const uint64_t length =
            request.generatedBodyBytes > 0 ? request.generatedBodyBytes : request.body.size();
    std::string head = request.method + " " + request.target + " " + request.version + "\r\n";
    if (!vxTestHasHeader(request.headers, "Host")) {
        head += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    }
    for (const auto &h : request.headers) {
        head += h.first + ": " + h.second + "\r\n";
    }
    if (request.chunked) {
        // Headers supplied by the test are not searched for a length, so one that sends its own
        // Content-Length should set contentLength to false.
        head += "Transfer-Encoding: chunked\r\n";
    } else if (request.contentLength &&
               (length > 0 || request.method == "POST" || request.method == "PUT")) {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!request.keepAlive) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";

    bool sent = sendRaw(head);
    std::string piece;
    // The minimum of 1 keeps the loop moving, and a chunk of size zero would end the body early.
    // With 4096, a body of 10000 bytes goes out as 4096, 4096 and 1808.
    const size_t pieceSize = request.chunked ? std::max<size_t>(request.chunkSize, 1) : 65536;
    for (uint64_t done = 0; sent && done < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(pieceSize, length - done));
        std::string_view data;
        if (request.generatedBodyBytes > 0) {
            piece.resize(n);
            // Given the position in the whole body, not in the piece.
            vxTestPatternFill(done, piece.data(), n);
            data = piece;
        } else {
            data = std::string_view(request.body).substr(static_cast<size_t>(done), n);
        }
        if (request.chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: 4096 is sent as "1000".
            snprintf(size, sizeof size, "%zx\r\n", n);
            sent = sendRaw(size) && sendRaw(data) && sendRaw("\r\n");
        } else {
            sent = sendRaw(data);
        }
        done += n;
    }
    if (sent && request.chunked) {
        // The zero chunk and the empty trailer section end the body, also when it had no bytes at
        // all.
        sent = sendRaw("0\r\n\r\n");
    }
    // The server may have answered before it stopped reading: read what it sent.
    VxTestHttpResponse r = readResponse(request.method, request.keepBody);
    // The answer is complete and stays ok, but the request was cut short, so the connection cannot
    // be reused.
    if (!sent && r.ok) {
        r.closed = true;
        close();
    } else if (!sent) {
        r.error = "sending the request failed; " + r.error;
    }
    // Closes even if the server's answer did not say it would.
    if (r.ok && !request.keepAlive) {
        r.closed = true;
        close();
    }
    return r;
}

VxTestHttpResponse vxTestHttpGet(uint16_t port, std::string_view target)
{
    VxTestHttpClient client(port);
    VxTestHttpRequest request;
    request.target = std::string(target);
    request.keepAlive = false;
    return client.send(request);
}
