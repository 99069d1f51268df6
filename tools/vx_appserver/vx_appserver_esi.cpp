// The invalidation servlet and the admin listener of the sample application server. Each
// servlet connection has a thread of its own that reads the module's replies (the request's
// chunked body); the admin listener's thread writes messages (chunks of the never-ending
// response) and waits for the replies it asked for.

#include "vx_appserver_esi.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr auto replyWait = std::chrono::seconds(5); // per monitor and reply
constexpr size_t adminHeadMax = 8192;

// Tags of a gather reply that are each followed by one int. Tags 6 (end) and 12 (an entry with an
// ID) have a different shape, so appEsiReplyFeed handles them itself and they must stay out of
// this table.
struct TagName {
    int32_t tag;
    const char *name;
};
constexpr TagName tagNames[] = {
        {7, "hits"},
        {8, "misses-by-url"},
        {9, "misses-by-id"},
        {10, "expires"},
        {11, "evictions"},
        {14, "invalidation-requests"},
        {15, "invalidated-elements"},
};

// Returns null for a tag that is not in the table; appEsiReplyFeed relies on that to reject an
// unknown tag.
const char *tagName(int32_t tag)
{
    for (const TagName &t : tagNames) {
        if (t.tag == tag) {
            return t.name;
        }
    }
    return nullptr;
}

// One monitor's connection.
struct Servlet {
    int fd;
    int id;              // 1, 2, ... in order of arrival
    std::string headers; // of the monitor's request
    std::mutex mutex;    // writes and the fields below
    std::condition_variable changed;
    // Goes from true to false once and never back. A write to fd happens under the mutex and only
    // while this is true, because servletRun closes the descriptor after clearing it and the
    // kernel may then reuse the number.
    bool open = true;
    // A reply does not say which kind it is, so broadcast queues the kind here and servletRun pops
    // it when the reply's first byte arrives.
    std::deque<bool> expected;      // replies asked for, in order: gather or pid
    // Runs in step with rawOut: both are pushed and popped together, so the two fronts describe
    // the same reply.
    std::deque<std::string> done;   // decoded replies not yet taken
    std::deque<std::string> rawOut; // their bytes in hex
};

// Guards the list alone. Hold it briefly: socket writes and reply waits are done on a copy from
// openServlets.
std::mutex servletsMutex;
std::vector<std::shared_ptr<Servlet>> servlets;
std::atomic<int> servletCount{0};
std::atomic<int> servletStatus{200};
std::atomic<int> adminFd{-1};
std::atomic<uint64_t> fragmentFetches{0};

// send may take only part of the data, so this loops until nothing is left. MSG_NOSIGNAL turns a
// write to a closed peer into a plain failure instead of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view s)
{
    while (!s.empty()) {
        ssize_t w = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

std::string hex(std::string_view bytes)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps a byte such as 0xff from being sign-extended to ffffffff, which would not
        // fit the two digits.
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        s += b;
    }
    return s;
}

// Reads the chunked request body of a servlet connection, decoding the replies it carries.
struct ChunkReader {
    int fd;
    // Starts with the body bytes that were already read along with the request's headers; read is
    // called only once these are used up.
    std::string buf;
    size_t pos = 0;
    uint64_t left = 0; // bytes of the current chunk
    bool ended = false;

    // Makes sure at least one unread byte is in buf. A refill replaces the whole buffer, so a
    // piece handed out earlier by next is invalid from then on.
    bool fill()
    {
        if (pos < buf.size()) {
            return true;
        }
        char tmp[4096];
        ssize_t r;
        do {
            r = read(fd, tmp, sizeof tmp);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            return false;
        }
        buf.assign(tmp, static_cast<size_t>(r));
        pos = 0;
        return true;
    }
    // Collects one line byte by byte, since it may be spread over several reads. A bare LF ends a
    // line as well as CRLF does.
    bool line(std::string *out)
    {
        out->clear();
        for (;;) {
            if (!fill()) {
                return false;
            }
            char c = buf[pos++];
            if (c == '\n') {
                if (!out->empty() && out->back() == '\r') {
                    out->pop_back();
                }
                return true;
            }
            // Bounds the memory a peer can use up by never sending a line end.
            if (out->size() > 1024) {
                return false;
            }
            out->push_back(c);
        }
    }
    // The next piece of body bytes; false at the end or on an error.
    bool next(std::string_view *piece)
    {
        std::string l;
        // Runs only between chunks. A chunk larger than the buffer is returned in pieces: with 10
        // bytes announced and 4 buffered, the first call returns 4 and leaves left at 6, and the
        // next call reads more without looking for a size line.
        while (left == 0) {
            if (ended || !line(&l)) {
                return false;
            }
            if (l.empty()) {
                continue; // the CRLF after a chunk's data
            }
            char *end = nullptr;
            // Parsing stops at the first character that is not a hex digit, so "1a;x" gives 26 and
            // a chunk extension is ignored. If no digit was read, end still equals the start of
            // the line and the body counts as broken.
            left = strtoull(l.c_str(), &end, 16);
            if (end == l.c_str()) {
                return false;
            }
            if (left == 0) {
                ended = true;
                return false;
            }
        }
        if (!fill()) {
            return false;
        }
        size_t n = std::min<uint64_t>(left, buf.size() - pos);
        *piece = std::string_view(buf).substr(pos, n);
        pos += n;
        left -= n;
        return true;
    }
};

// Ends the connection; with `endBody` the response body first gets its last chunk, so the
// module sees the servlet end it cleanly.
void servletClose(const std::shared_ptr<Servlet> &s, bool endBody = false)
{
    {
        std::lock_guard<std::mutex> guard(s->mutex);
        if (!s->open) {
            return;
        }
        s->open = false;
        if (endBody) {
            writeAll(s->fd, "0\r\n\r\n");
        }
        shutdown(s->fd, SHUT_RDWR);
    }
    // Wakes a broadcast that is waiting for a reply, so it need not sit out the full replyWait.
    s->changed.notify_all();
}

// The connection's thread. Pieces of the body follow chunk borders and reads, not replies: one
// piece may hold several replies, and one reply may span several pieces. So the reply state and
// `active` live outside the loops.
void servletRun(std::shared_ptr<Servlet> s, std::string pending)
{
    ChunkReader reader{s->fd, std::move(pending)};
    AppEsiReply reply{};
    bool active = false;
    std::string_view piece;
    while (reader.next(&piece)) {
        while (!piece.empty()) {
            if (!active) {
                std::lock_guard<std::mutex> guard(s->mutex);
                if (s->expected.empty()) {
                    fprintf(stderr, "vx_appserver: monitor %d: reply bytes nobody asked for\n",
                            s->id);
                    // Without a queued kind the bytes cannot be decoded, so the rest of this piece
                    // is dropped and the connection stays open.
                    piece = {};
                    break;
                }
                appEsiReplyStart(&reply, s->expected.front());
                s->expected.pop_front();
                active = true;
            }
            size_t used = 0;
            int rc = appEsiReplyFeed(&reply, piece.data(), piece.size(), &used);
            // The feed stops right after a complete reply; what remains of the piece belongs to
            // the next one.
            piece.remove_prefix(used);
            if (rc < 0) {
                fprintf(stderr, "vx_appserver: monitor %d: malformed reply\n", s->id);
                // After a malformed reply the start of the next one cannot be found, so the
                // connection is given up.
                reader.ended = true;
                break;
            }
            if (rc == 1) {
                // The lock is taken only to hand over the finished reply; decoding works on data
                // of this thread alone.
                std::lock_guard<std::mutex> guard(s->mutex);
                s->done.push_back(reply.text);
                s->rawOut.push_back(hex(reply.raw));
                active = false;
                s->changed.notify_all();
            }
        }
        if (reader.ended) {
            break;
        }
    }
    // The order matters: first open becomes false so that nobody writes any more, then the entry
    // leaves the list, and only then is the descriptor closed.
    servletClose(s);
    {
        std::lock_guard<std::mutex> guard(servletsMutex);
        for (auto it = servlets.begin(); it != servlets.end(); ++it) {
            if (*it == s) {
                servlets.erase(it);
                break;
            }
        }
    }
    close(s->fd);
}

std::vector<std::shared_ptr<Servlet>> openServlets()
{
    // Returns a copy, so callers can iterate while connection threads remove their entries from
    // the real list.
    std::lock_guard<std::mutex> guard(servletsMutex);
    return servlets;
}

// Sends one message to every monitor; for a pid or gather, waits for each one's reply.
std::string broadcast(int32_t type, int32_t what, std::string_view id, const char *label)
{
    // Built once and sent to each monitor as a single HTTP chunk. For type 5 and the ID "abc" the
    // message is 9 bytes, so the chunk is "9", CRLF, the 9 bytes, CRLF.
    const std::string message = appEsiMessage(type, what, id);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", message.size());
    const std::string chunk = size + message + "\r\n";
    const bool wantsReply = type == 1 || type == 2;
    std::vector<std::shared_ptr<Servlet>> all = openServlets();
    std::string out = "monitors: " + std::to_string(all.size()) + "\n";
    for (const auto &s : all) {
        std::unique_lock<std::mutex> lock(s->mutex);
        if (wantsReply) {
            // Queued before the message goes out, under the lock servletRun needs to pop it, so
            // even an immediate reply finds its kind. True stands for gather, false for pid.
            s->expected.push_back(type == 2);
        }
        const bool sent = s->open && writeAll(s->fd, chunk);
        out += "monitor " + std::to_string(s->id) + ": " + label + (sent ? "" : " (not sent)") +
               "\n";
        if (!sent || !wantsReply) {
            continue;
        }
        // Waiting releases the lock, which lets servletRun store the reply. The wait ends on a
        // reply, on a closed connection or on the timeout. A reply that was stored just before the
        // connection closed is still reported, hence the separate check of done.
        if (!s->changed.wait_for(lock, replyWait, [&] { return !s->done.empty() || !s->open; }) ||
            s->done.empty()) {
            out += "  no reply\n";
            continue;
        }
        out += s->done.front();
        out += "  raw: " + s->rawOut.front() + "\n";
        s->done.pop_front();
        s->rawOut.pop_front();
    }
    return out;
}

std::string monitorsText()
{
    std::vector<std::shared_ptr<Servlet>> all = openServlets();
    std::string out = "monitors: " + std::to_string(all.size()) + "\n";
    for (const auto &s : all) {
        out += "monitor " + std::to_string(s->id) + ":\n" + s->headers;
    }
    return out;
}

// Returns the first parameter with this exact name, with %XX and '+' decoded. A missing parameter
// and an empty one both give an empty string, so callers cannot tell them apart.
std::string queryValue(std::string_view target, std::string_view name)
{
    size_t q = target.find('?');
    if (q == std::string_view::npos) {
        return {};
    }
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            std::string v;
            std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
            for (size_t i = 0; i < raw.size(); ++i) {
                // An escape is decoded only if two characters follow the '%'; otherwise the '%' is
                // kept as it is. For "%41" the size is 3, so 0 + 2 < 3 holds and the result is
                // 'A'.
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    v += static_cast<char>(
                            strtol(std::string(raw.substr(i + 1, 2)).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    v += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return v;
        }
        // Steps past the '&'; after the last pair rest becomes empty, which ends the loop.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return {};
}

// The answer to one admin request: status and text.
std::pair<int, std::string> adminHandle(std::string_view method, std::string_view target)
{
    std::string_view path = target.substr(0, target.find('?'));
    // Listing changes nothing, so it comes before the method check and works with any method. For
    // the other paths the method is checked first: a GET of an unknown path gets 405, not 404.
    if (path == "/admin/monitors") {
        return {200, monitorsText()};
    }
    if (method != "POST") {
        return {405, "POST the admin commands\n"};
    }
    if (path == "/admin/invalidate") {
        std::string id = queryValue(target, "id");
        return {200, broadcast(5, 0, id, ("invalidate id " + id).c_str())};
    }
    if (path == "/admin/invalidate-all") {
        return {200, broadcast(4, 0, {}, "invalidate all")};
    }
    if (path == "/admin/reset") {
        return {200, broadcast(3, 0, {}, "reset counters")};
    }
    if (path == "/admin/pid") {
        return {200, broadcast(1, 0, {}, "pid")};
    }
    if (path == "/admin/gather") {
        std::string what = queryValue(target, "what");
        // Base 0 lets the caller write the mask in hex, octal or decimal: what=4224 asks for the
        // same as the default 0x1080.
        int32_t bits =
                static_cast<int32_t>(strtol(what.empty() ? "0x1080" : what.c_str(), nullptr, 0));
        char label[32];
        snprintf(label, sizeof label, "gather 0x%x", static_cast<unsigned>(bits));
        return {200, broadcast(2, bits, {}, label)};
    }
    if (path == "/admin/send") {
        // Any message type, without waiting for a reply: for trying out the module's checks.
        int32_t type = static_cast<int32_t>(strtol(queryValue(target, "type").c_str(), nullptr, 0));
        return {200, broadcast(type, 0, {}, ("type " + std::to_string(type)).c_str())};
    }
    if (path == "/admin/break") {
        // A chunk-size line that is no number, then the end: the module must call it an error.
        std::vector<std::shared_ptr<Servlet>> all = openServlets();
        for (const auto &s : all) {
            {
                // This guard needs its own scope: servletClose locks the same mutex, and
                // std::mutex must not be locked twice by one thread.
                std::lock_guard<std::mutex> guard(s->mutex);
                if (s->open) {
                    writeAll(s->fd, "zz\r\n");
                }
            }
            servletClose(s);
        }
        return {200, "broken: " + std::to_string(all.size()) + "\n"};
    }
    if (path == "/admin/close") {
        std::vector<std::shared_ptr<Servlet>> all = openServlets();
        for (const auto &s : all) {
            servletClose(s, /*endBody=*/true);
        }
        return {200, "closed: " + std::to_string(all.size()) + "\n"};
    }
    return {404, "unknown admin command\n"};
}

void adminServe(int fd)
{
    std::string head;
    char tmp[2048];
    // A head may arrive in several reads. Reading stops at the blank line or once the size limit
    // is reached; the request line is then taken from what has arrived.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < adminHeadMax) {
        ssize_t r = read(fd, tmp, sizeof tmp);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            close(fd);
            return;
        }
        head.append(tmp, static_cast<size_t>(r));
    }
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    // For "GET /admin/monitors HTTP/1.1" sp1 is 3 and sp2 is 19, so the target is the 15
    // characters from position 4. Without a second space the 400 answer stands.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::pair<int, std::string> answer{400, "bad request\n"};
    if (sp2 != std::string_view::npos) {
        answer = adminHandle(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    const char *reason = answer.first == 200   ? "OK"
                         : answer.first == 404 ? "Not Found"
                         : answer.first == 405 ? "Method Not Allowed"
                                               : "Bad Request";
    std::string out = "HTTP/1.1 " + std::to_string(answer.first) + " " + reason +
                      "\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(answer.second.size()) + "\r\nConnection: close\r\n\r\n" +
                      answer.second;
    writeAll(fd, out);
    close(fd);
}

// Requests are served one after another on this thread, so a broadcast that waits for replies also
// holds up the next admin connection.
void adminRun(int listenFd)
{
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return; // closed by appEsiStop
        }
        adminServe(fd);
    }
}

// The ID goes unescaped into the fragment's HTML and into a quoted header value, so quotes,
// spaces, angle brackets and '%' must not pass.
bool validId(std::string_view id)
{
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (char c : id) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     c == '-' || c == '_' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return true;
}

} // namespace

// Most significant byte first: 4224 becomes 00 00 10 80. The unsigned copy gives negative values
// their two's complement bytes.
void appEsiPut32(std::string *out, int32_t value)
{
    auto v = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

// The type comes first, and only types 2 and 5 carry more. Type 5 with "abc" gives 00 00 00 05, 00
// 03, 61 62 63.
std::string appEsiMessage(int32_t type, int32_t gatherWhat, std::string_view id)
{
    std::string m;
    appEsiPut32(&m, type);
    if (type == 2) {
        appEsiPut32(&m, gatherWhat);
    } else if (type == 5) {
        // The length field is a signed short for the reader, so 32767 is the most it can hold; a
        // longer ID is cut.
        id = id.substr(0, 32767);
        m.push_back(static_cast<char>((id.size() >> 8) & 0xFF));
        m.push_back(static_cast<char>(id.size() & 0xFF));
        m += id;
    }
    return m;
}

// What the next complete item of a reply is. A pid reply is one REPLY_PID item; a gather reply
// starts at REPLY_TYPE and then returns to REPLY_TAG until tag 6 ends it.
enum : int {
    REPLY_PID,       // 4 bytes
    REPLY_TYPE,      // int 2
    REPLY_TAG,       // int tag
    REPLY_VALUE,     // int value of tag
    REPLY_ID_LENGTH, // short
    REPLY_ID,        // the ID's bytes
    REPLY_ID_END,    // int 6
};

// Must be called before the first byte of each reply. It also clears text and raw, so the caller
// has to take them from the previous reply first.
void appEsiReplyStart(AppEsiReply *reply, bool gather)
{
    reply->gather = gather;
    reply->raw.clear();
    reply->text.clear();
    reply->state = gather ? REPLY_TYPE : REPLY_PID;
    reply->tag = 0;
    reply->need = 4;
    reply->item.clear();
}

// Returns 1 when a reply is complete, 0 when it needs more bytes and -1 when it is malformed; used
// tells how much was taken. A gather reply with the ints 2, 7, 42, 12, then the short 3, "abc",
// and the ints 6, 6 yields "hits: 42" and "entry: abc": the first 6 ends the entry, the second the
// reply.
int appEsiReplyFeed(AppEsiReply *r, const char *data, size_t len, size_t *used)
{
    *used = 0;
    while (*used < len) {
        // Takes no more than the current item lacks. A partial item stays in r->item, so a reply
        // may be cut at any byte between calls.
        size_t n = std::min<size_t>(r->need - r->item.size(), len - *used);
        r->item.append(data + *used, n);
        r->raw.append(data + *used, n);
        *used += n;
        if (r->item.size() < r->need) {
            return 0;
        }
        // Big-endian value of the item. It has meaning for the 2- and 4-byte items; for an ID's
        // bytes it is not used.
        uint32_t v = 0;
        for (char c : r->item) {
            v = (v << 8) | static_cast<unsigned char>(c);
        }
        // Copied before the clear because REPLY_ID still needs the bytes. Four is the usual size
        // of the next item; the cases that differ set need again.
        const std::string item = r->item;
        r->item.clear();
        r->need = 4;
        switch (r->state) {
        case REPLY_PID:
            r->text += "  pid: " + std::to_string(static_cast<int32_t>(v)) + "\n";
            return 1;
        case REPLY_TYPE:
            if (v != 2) {
                return -1;
            }
            r->state = REPLY_TAG;
            break;
        case REPLY_TAG:
            r->tag = static_cast<int32_t>(v);
            if (r->tag == 6) {
                return 1;
            }
            if (r->tag == 12) {
                r->state = REPLY_ID_LENGTH;
                r->need = 2;
            } else if (tagName(r->tag) != nullptr) {
                r->state = REPLY_VALUE;
            } else {
                return -1;
            }
            break;
        case REPLY_VALUE:
            r->text += std::string("  ") + tagName(r->tag) + ": " +
                       std::to_string(static_cast<int32_t>(v)) + "\n";
            r->state = REPLY_TAG;
            break;
        case REPLY_ID_LENGTH:
            // The length is a signed short, so 0x8000 and above would be negative and is refused.
            if (static_cast<int16_t>(v) < 0) {
                return -1;
            }
            r->need = v;
            r->state = REPLY_ID;
            // An empty ID has no bytes to wait for, so its entry is written here and the REPLY_ID
            // state is skipped.
            if (v == 0) {
                r->text += "  entry: \n";
                r->need = 4;
                r->state = REPLY_ID_END;
            }
            break;
        case REPLY_ID:
            r->text += "  entry: " + item + "\n";
            r->state = REPLY_ID_END;
            break;
        case REPLY_ID_END:
            if (v != 6) {
                return -1;
            }
            r->state = REPLY_TAG;
            break;
        default:
            return -1;
        }
    }
    return 0;
}

// Takes effect for connections that arrive later; those already open go on.
void appEsiSetServletStatus(int status)
{
    servletStatus.store(status);
}

// True means the descriptor has been taken over: it is closed here after a refusal, or later by
// servletRun. On false it has not been closed here.
bool appEsiServletTake(int fd, std::string_view pending, std::string headers)
{
    const int status = servletStatus.load();
    if (status != 200) {
        const std::string body = "the invalidation servlet is not available\n";
        writeAll(fd,
                 "HTTP/1.1 " + std::to_string(status) +
                         " Servlet Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        shutdown(fd, SHUT_WR);
        close(fd);
        return true;
    }
    // Only the head is sent. The chunked body stays open, and each later broadcast adds a chunk to
    // it.
    if (!writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n")) {
        return false;
    }
    auto s = std::make_shared<Servlet>();
    s->fd = fd;
    s->id = ++servletCount;
    s->headers = std::move(headers);
    {
        std::lock_guard<std::mutex> guard(servletsMutex);
        // Listed before its thread starts, because that thread removes the entry when it ends;
        // added afterwards, a connection that ended at once would stay in the list.
        servlets.push_back(s);
    }
    try {
        // `pending` is copied into a string because the detached thread can outlive the buffer the
        // view points to.
        std::thread(servletRun, s, std::string(pending)).detach();
    } catch (...) {
        std::lock_guard<std::mutex> guard(servletsMutex);
        servlets.pop_back();
        return false;
    }
    return true;
}

bool appEsiAdminStart(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("vx_appserver: admin socket");
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // commands for the caches: loopback only
    socklen_t sl = sizeof a;
    // With port 0 the system picks a free port; getsockname reads it back so that the line printed
    // below names the real one.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &sl) != 0) {
        fprintf(stderr, "vx_appserver: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(fd);
        return false;
    }
    adminFd.store(fd);
    std::thread(adminRun, fd).detach();
    printf("admin listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
    // Flushed so that a program reading the output through a pipe sees the port at once.
    fflush(stdout);
    return true;
}

void appEsiStop()
{
    // The exchange hands the descriptor to one caller, so a second stop does not close it again.
    int fd = adminFd.exchange(-1);
    if (fd >= 0) {
        // On Linux, close alone does not wake a thread blocked in accept; the shutdown does, and
        // adminRun then returns.
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    for (const auto &s : openServlets()) {
        servletClose(s, /*endBody=*/true); // a server that stops ends its answers cleanly
    }
}

// Returns 1 if the path is one of the ESI pages and body and surrogateControl are filled in, or 0
// with both left untouched.
int appEsiPage(std::string_view target, std::string_view server, std::string *body,
               std::string *surrogateControl)
{
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/esi/page") {
        *body = "<html><body>\n<p>page from " + std::string(server) +
                "</p>\n<esi:include src=\"/esi/frag/news\"/>\n"
                "<esi:include src=\"/esi/frag/weather\"/>\n</body></html>\n";
        *surrogateControl = "content=\"ESI/1.0\"";
        return 1;
    }
    constexpr std::string_view frag = "/esi/frag/";
    if (path.starts_with(frag) && validId(path.substr(frag.size()))) {
        // For /esi/frag/news the dependency ID is "news". The fetch number is one counter for all
        // fragments and rises with each one generated here, so a repeated number in a page shows
        // that the fragment came from a cache.
        std::string id(path.substr(frag.size()));
        *body = "<p>fragment " + id + " from " + std::string(server) + ", fetch " +
                std::to_string(++fragmentFetches) + "</p>\n";
        *surrogateControl = "max-age=3600, cacheid=\"URL\", depid=\"" + id + "\"";
        return 1;
    }
    return 0;
}
