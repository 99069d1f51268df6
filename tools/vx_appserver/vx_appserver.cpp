// Sample application server: answers with its name, hands out session cookies carrying its
// clone ID, serves bodies of any size and reports what it received. One epoll loop per
// thread; it stands in for a foreign server and so uses nothing of the plug-in's core.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vx_appserver_esi.h"
#include "vx_appserver_http.h"

namespace
{

constexpr size_t patternSize = 65536;   // a multiple of the 64-byte line
constexpr size_t copyBodyMax = 16384;   // bodies up to this size are copied behind the head
constexpr size_t outHighWater = 262144; // stop taking pipelined requests above this backlog
constexpr int lingerSeconds = 2;        // how long a closing connection may drain input
constexpr std::string_view sessionCookie = "JSESSIONID";
constexpr std::string_view sessionParameter = "jsessionid";

// Body byte i is patternLine[i % 64], whatever the size asked for.
constexpr std::string_view patternLine =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";
static_assert(patternLine.size() == 64 && patternSize % 64 == 0);
// Filled once by serve() before the threads start and not written afterwards, so the loops can
// read it without a lock.
char pattern[patternSize];

// The strings are literals or parts of argv and live as long as the process. One object is shared
// by the loops and not changed after parsing.
struct Options {
    const char *listen = "127.0.0.1:9081";
    const char *name = "app1";
    const char *cloneId = nullptr;
    const char *pidFile = nullptr;
    uint64_t bodySize = 1024;
    // Tells a given --body-size from the default. Without --fixed, the default of 1024 must not
    // replace the text page, whereas a given size does.
    bool hasBodySize = false;
    bool fixed = false;
    int threads = 1;
    int adminPort = -1;      // the ESI admin listener's port; -1: none
    int servletStatus = 200; // what the invalidation servlet answers
};

// Growable byte buffer of one connection.
struct Buf {
    // All zero is the valid empty state: realloc on a null pointer allocates, and free on one does
    // nothing. Connections come from calloc and rely on this.
    char *data;
    size_t len;
    size_t cap;
};

// Makes room for more bytes behind len, doubling from 4096. With len 4000, cap 4096 and 5000 bytes
// wanted, 8192 leaves 4192, which is too little, so cap becomes 16384.
bool bufReserve(Buf *b, size_t more)
{
    if (b->cap - b->len >= more) {
        return true;
    }
    size_t cap = b->cap == 0 ? 4096 : b->cap;
    while (cap - b->len < more) {
        cap *= 2;
    }
    // The result goes into its own variable first: when realloc fails, the old block is still
    // valid, stays owned by b and is freed with the connection.
    auto *p = static_cast<char *>(realloc(b->data, cap));
    if (p == nullptr) {
        return false;
    }
    b->data = p;
    b->cap = cap;
    return true;
}

// The text must not lie in b itself, since growing may move the block before the copy. On failure
// nothing has been appended.
bool bufAppend(Buf *b, std::string_view s)
{
    if (!bufReserve(b, s.size())) {
        return false;
    }
    memcpy(b->data + b->len, s.data(), s.size());
    b->len += s.size();
    return true;
}

bool bufAppendNumber(Buf *b, uint64_t n)
{
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    return bufAppend(b, std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

enum : int {
    REPLY_PAGE,  // the text page describing the request
    REPLY_SIZE,  // pattern bytes
    REPLY_ERROR, // a status other than 200, then close
    REPLY_ESI,   // an ESI page or fragment: page holds the body
};

struct Loop;

// State of one connection, created by calloc and released by free without constructors or
// destructors, so every field must be plain data for which zero bytes are a valid start. Input
// waits in the fixed buffer, is decoded in place, and leads to bytes in out, optionally followed
// by bodyLeft pattern bytes. The request fields describe the current request and are overwritten
// by the next head.
struct Conn {
    Conn *prev; // the loop's list of connections
    Conn *next;
    Loop *loop;
    int fd;
    bool inBody;     // the current request's body is being read
    bool closeAfter; // close once the output is written
    bool lingering;  // output written and shut down, draining input
    bool keepAlive;  // of the current request
    bool headOnly;   // the current request is a HEAD
    bool setCookie;  // the current answer hands out a session
    bool hasBody;    // the current request announced a body
    int reply;
    int minor;          // HTTP/1.<minor> of the current request
    uint64_t replySize; // REPLY_SIZE: body bytes
    uint64_t requests;  // requests seen on this connection
    time_t lingerSince;
    AppBody body;
    size_t inStart; // unread input is in[inStart, inLen)
    size_t inLen;
    // Counted from inStart, not from the start of the buffer, so it stays right when the unread
    // input is moved to the front.
    size_t scanFrom; // where the search for the end of the head stopped
    Buf page;        // REPLY_PAGE: the text so far; REPLY_ESI: the body
    Buf surrogate;   // REPLY_ESI: the Surrogate-Control value
    Buf out;         // answer bytes not yet written, from outPos
    size_t outPos;
    uint64_t bodyOff; // pattern bytes to write after out
    uint64_t bodyLeft;
    // A head must fit in here whole to be parsed; bodies pass through in pieces of any total size.
    char in[appHeadMax];
};

// One per thread. Its connections and scratch data are touched by that thread alone, so they need
// no lock. The listening socket and the failure flag are shared between the loops, and serve()
// writes to stopFd from the main thread.
struct Loop {
    int ep;
    int listenFd;
    int stopFd;
    char listenTag; // addresses that mark the two non-connection descriptors
    char stopTag;
    Conn *conns;
    uint64_t rng;
    const Options *opt;
    std::atomic<bool> *failed;
    // The next head on this loop overwrites it, so connTakeHead copies into Conn what the answer
    // needs after the body has arrived.
    AppHead head; // scratch for the head being parsed
};

// The state must not be 0, because shifts and XORs would keep it 0 for good; serve() takes care of
// that. The multiplication changes the returned number, not the stored state.
uint64_t loopRandom(Loop *lp)
{
    // xorshift64*: good enough for session identifiers of a demo server
    lp->rng ^= lp->rng >> 12;
    lp->rng ^= lp->rng << 25;
    lp->rng ^= lp->rng >> 27;
    return lp->rng * 2685821657736338717ull;
}

// Unlinks the connection, closes its socket and frees it; callers must not touch c afterwards. The
// descriptor is -1 when the servlet has taken it over, and must then stay open.
void connDestroy(Conn *c)
{
    Loop *lp = c->loop;
    if (c->prev != nullptr) {
        c->prev->next = c->next;
    } else {
        lp->conns = c->next;
    }
    if (c->next != nullptr) {
        c->next->prev = c->prev;
    }
    if (c->fd >= 0) {
        close(c->fd);
    }
    free(c->surrogate.data);
    free(c->page.data);
    free(c->out.data);
    free(c);
}

// Folds just the letters A to Z, independent of the locale, which fits header names.
bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        if (b >= 'A' && b <= 'Z') {
            b = static_cast<char>(b - 'A' + 'a');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && startsWithNoCase(a, b);
}

// N of a target "/size/N" or "/size/N?...", else -1.
int64_t sizeFromTarget(std::string_view target)
{
    constexpr std::string_view prefix = "/size/";
    if (!target.starts_with(prefix)) {
        return -1;
    }
    std::string_view digits = target.substr(prefix.size());
    // Without a question mark find() gives npos and the whole rest is kept. "/size/100000?x" gives
    // 100000, and "/size/" gives -1.
    digits = digits.substr(0, digits.find('?'));
    // Fifteen digits stay far below the limit of int64_t, so the loop needs no overflow check.
    if (digits.empty() || digits.size() > 15) {
        return -1;
    }
    int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

// Any number without a case of its own is sent as 200 OK. A new error status therefore needs an
// entry here before it is passed to connReplyError.
constexpr std::string_view statusLine(int status)
{
    switch (status) {
    case 400:
        return "HTTP/1.1 400 Bad Request\r\n";
    case 431:
        return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case 501:
        return "HTTP/1.1 501 Not Implemented\r\n";
    case 505:
        return "HTTP/1.1 505 HTTP Version Not Supported\r\n";
    case 500:
        return "HTTP/1.1 500 Internal Server Error\r\n";
    default:
        return "HTTP/1.1 200 OK\r\n";
    }
}

// Appends status line, X-Backend and, when asked, a new session cookie.
bool appendHeadStart(Conn *c, int status)
{
    const Options *opt = c->loop->opt;
    if (!bufAppend(&c->out, statusLine(status)) || !bufAppend(&c->out, "X-Backend: ") ||
        !bufAppend(&c->out, opt->name) || !bufAppend(&c->out, "\r\n")) {
        return false;
    }
    // connTakeHead sets this flag only when a clone ID is configured, so cloneId is not null here.
    if (c->setCookie) {
        char hex[17];
        uint64_t r = loopRandom(c->loop);
        // Filled from the last digit backwards, four bits at a time, so leading zeros are kept: a
        // number of 0xab gives fourteen zeros and "ab".
        for (int i = 15; i >= 0; --i) {
            hex[i] = "0123456789abcdef"[r & 15];
            r >>= 4;
        }
        hex[16] = '\0';
        if (!bufAppend(&c->out, "Set-Cookie: JSESSIONID=") || !bufAppend(&c->out, hex) ||
            !bufAppend(&c->out, ":") || !bufAppend(&c->out, opt->cloneId) ||
            !bufAppend(&c->out, "; Path=/\r\n")) {
            return false;
        }
    }
    return true;
}

bool appendHeadEnd(Conn *c, uint64_t length, bool close, int minor,
                   std::string_view type = "text/plain")
{
    if (!bufAppend(&c->out, "Content-Type: ") || !bufAppend(&c->out, type) ||
        !bufAppend(&c->out, "\r\nContent-Length: ") || !bufAppendNumber(&c->out, length) ||
        !bufAppend(&c->out, "\r\n")) {
        return false;
    }
    if (close) {
        return bufAppend(&c->out, "Connection: close\r\n\r\n");
    }
    // HTTP/1.1 connections persist by default, but an HTTP/1.0 client that asked for keep-alive
    // has to be told that it was granted.
    return bufAppend(&c->out, minor == 0 ? "Connection: keep-alive\r\n\r\n" : "\r\n");
}

// Queues an error answer; the connection closes after it.
bool connReplyError(Conn *c, int status)
{
    // Dropping "HTTP/1.1 " and the line end leaves "400 Bad Request", 15 characters, which with
    // the newline makes a body of 16.
    std::string_view text = statusLine(status).substr(9); // "400 Bad Request\r\n"
    text.remove_suffix(2);
    // When the head could not be parsed, these flags still belong to the previous request; a stale
    // setCookie would put a session on the error answer.
    c->setCookie = false;
    c->closeAfter = true;
    c->inBody = false;
    return appendHeadStart(c, status) && appendHeadEnd(c, text.size() + 1, true, 1) &&
           bufAppend(&c->out, text) && bufAppend(&c->out, "\n");
}

// Queues the answer to the request whose head and body have been read.
bool connReply(Conn *c)
{
    int minor = c->minor;
    const Options *opt = c->loop->opt;
    bool close = !c->keepAlive;
    // Setting closeAfter also stops connProcess, so requests pipelined behind this one get no
    // answer.
    if (close) {
        c->closeAfter = true;
    }
    if (!appendHeadStart(c, 200)) {
        return false;
    }
    if (!opt->fixed) {
        if (!bufAppend(&c->out, "X-Connection: ") || !bufAppendNumber(&c->out, c->requests) ||
            !bufAppend(&c->out, "\r\n")) {
            return false;
        }
    }
    if (c->reply == REPLY_ESI) {
        if (!bufAppend(&c->out, "Surrogate-Control: ") ||
            !bufAppend(&c->out, std::string_view(c->surrogate.data, c->surrogate.len)) ||
            !bufAppend(&c->out, "\r\n") ||
            !appendHeadEnd(c, c->page.len, close, minor, "text/html")) {
            return false;
        }
        // For a HEAD the length above is that of the page, but the page itself is not sent.
        return c->headOnly || bufAppend(&c->out, std::string_view(c->page.data, c->page.len));
    }
    if (c->reply == REPLY_PAGE) {
        // Length and checksum are known only now that the body has been read; the lines above them
        // were written when the head arrived. They must be added before the page length goes into
        // the head.
        if (c->hasBody) {
            char crc[9];
            snprintf(crc, sizeof crc, "%08x", appBodyCrc(&c->body));
            if (!bufAppend(&c->page, "body-length: ") ||
                !bufAppendNumber(&c->page, c->body.length) ||
                !bufAppend(&c->page, "\nbody-crc32: ") || !bufAppend(&c->page, crc) ||
                !bufAppend(&c->page, "\n")) {
                return false;
            }
        }
        if (!appendHeadEnd(c, c->page.len, close, minor)) {
            return false;
        }
        return c->headOnly || bufAppend(&c->out, std::string_view(c->page.data, c->page.len));
    }
    if (!appendHeadEnd(c, c->replySize, close, minor)) {
        return false;
    }
    if (c->headOnly) {
        return true;
    }
    if (c->replySize <= copyBodyMax) {
        return bufAppend(&c->out, std::string_view(pattern, c->replySize));
    }
    // A large body is not copied: connFlush sends it from the shared pattern, so memory use does
    // not grow with the requested size. While bodyLeft is above 0, connProcess adds nothing to
    // out.
    c->bodyOff = 0;
    c->bodyLeft = c->replySize;
    return true;
}

// Writes the text page's lines known once the head is read.
bool connBuildPage(Conn *c, const AppHead *h, std::string_view session, std::string_view from)
{
    Buf *p = &c->page;
    // Empties the page but keeps its memory for the next request on this connection.
    p->len = 0;
    if (!bufAppend(p, "server: ") || !bufAppend(p, c->loop->opt->name) ||
        !bufAppend(p, "\nmethod: ") || !bufAppend(p, h->method) || !bufAppend(p, "\npath: ") ||
        !bufAppend(p, h->target) || !bufAppend(p, "\nsession: ")) {
        return false;
    }
    if (session.empty()) {
        if (!bufAppend(p, "-")) {
            return false;
        }
    } else if (!bufAppend(p, session) || !bufAppend(p, " (") || !bufAppend(p, from) ||
               !bufAppend(p, ")")) {
        return false;
    }
    if (!bufAppend(p, "\nconnection-request: ") || !bufAppendNumber(p, c->requests) ||
        !bufAppend(p, "\n")) {
        return false;
    }
    for (size_t i = 0; i < h->headerCount; ++i) {
        const AppHeader &hd = h->headers[i];
        // Only headers whose names begin with $vx, in any case, are repeated on the page.
        if (startsWithNoCase(hd.name, "$vx") && (!bufAppend(p, hd.name) || !bufAppend(p, ": ") ||
                                                 !bufAppend(p, hd.value) || !bufAppend(p, "\n"))) {
            return false;
        }
    }
    return true;
}

// Hands a monitor's connection to the invalidation servlet, which serves it on a thread of its
// own. False: the connection leaves this loop (closed when the servlet could not take it).
bool connTakeServlet(Conn *c, const AppHead *h)
{
    std::string headers;
    for (size_t i = 0; i < h->headerCount; ++i) {
        headers.append("  ").append(h->headers[i].name).append(": ");
        headers.append(h->headers[i].value).append("\n");
    }
    // Must happen before the hand-over. The descriptor stays open in the servlet, so without this,
    // epoll could still report events for it with a pointer to the freed Conn.
    epoll_ctl(c->loop->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    int flags = fcntl(c->fd, F_GETFL);
    if (flags >= 0) {
        // The loop's sockets are non-blocking; the servlet's own thread gets the socket in
        // blocking mode.
        fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Bytes that arrived behind the head were already taken from the socket, and the servlet could
    // not read them there any more. inStart has moved past the head by now.
    std::string_view pending(c->in + c->inStart, c->inLen - c->inStart);
    if (appEsiServletTake(c->fd, pending, std::move(headers))) {
        c->fd = -1; // the servlet's now
    }
    // The false travels through connProcess as -1, and connRun then destroys the Conn, with or
    // without its descriptor.
    return false;
}

// Takes the complete head in[inStart, inStart + len). False when the connection must end.
bool connTakeHead(Conn *c, size_t len)
{
    Loop *lp = c->loop;
    const Options *opt = lp->opt;
    AppHead *h = &lp->head;
    const char *start = c->in + c->inStart;
    int rc = appParseHead(start, len, h);
    // Advanced before the result is looked at, so a refused head counts as consumed too.
    c->inStart += len;
    if (rc != APP_HEAD_OK) {
        // Apart from an incomplete head, the parser's error results serve directly as the HTTP
        // status to answer.
        return connReplyError(c, rc == APP_HEAD_INCOMPLETE ? 400 : rc);
    }
    ++c->requests;
    c->keepAlive = h->keepAlive;
    c->minor = h->minor;
    c->headOnly = h->method == "HEAD";
    c->hasBody = h->chunked || h->hasLength;

    // The first session cookie is the one shown, but any of them can name the clone. With
    // "JSESSIONID=1:c2; JSESSIONID=2:c1" on clone c1, the page shows 1:c2 and no new cookie is
    // sent.
    std::string_view session;
    std::string_view from = "cookie";
    bool named = false;
    for (size_t i = 0; i < h->headerCount; ++i) {
        if (!equalsNoCase(h->headers[i].name, "Cookie")) {
            continue;
        }
        size_t pos = 0;
        std::string_view value;
        while (appCookieNext(h->headers[i].value, sessionCookie, &pos, &value)) {
            if (session.empty()) {
                session = value;
            }
            if (opt->cloneId != nullptr && appSessionNamesClone(value, opt->cloneId)) {
                named = true;
            }
        }
    }
    c->setCookie = opt->cloneId != nullptr && !named;

    // Checked ahead of every other reply, so it works with --fixed as well. The comparison is
    // exact, and a target with a query does not match.
    if (h->method == "POST" && h->target == appServletPath) {
        return connTakeServlet(c, h);
    }
    std::string esiBody;
    std::string esiControl;
    // The order decides: --fixed beats everything, then /size/N, then --body-size, then the ESI
    // pages, then the text page. With --body-size 100, /size/5 gives 5 bytes and an ESI path gives
    // 100 pattern bytes.
    int64_t size = opt->fixed ? -1 : sizeFromTarget(h->target);
    if (opt->fixed || (size < 0 && opt->hasBodySize)) {
        c->reply = REPLY_SIZE;
        c->replySize = opt->bodySize;
    } else if (size >= 0) {
        c->reply = REPLY_SIZE;
        c->replySize = static_cast<uint64_t>(size);
    } else if (appEsiPage(h->target, opt->name, &esiBody, &esiControl) != 0) {
        c->reply = REPLY_ESI;
        c->page.len = 0;
        c->surrogate.len = 0;
        if (!bufAppend(&c->page, esiBody) || !bufAppend(&c->surrogate, esiControl)) {
            return false;
        }
    } else {
        c->reply = REPLY_PAGE;
        if (session.empty()) {
            // The URL is consulted only for display, after the cookie decision, so a session known
            // from the URL alone still gets a cookie.
            session = appPathParameter(h->target, sessionParameter);
            from = "url";
        }
        if (!connBuildPage(c, h, session, from)) {
            return false;
        }
    }

    appBodyStart(&c->body, h);
    size_t used = 0;
    // Feeding no bytes asks whether the body is already complete. A request without a body is
    // answered here, since no later input might arrive to trigger it.
    if (appBodyFeed(&c->body, nullptr, 0, &used) == APP_BODY_DONE) {
        return connReply(c);
    }
    c->inBody = true;
    // A client that has already sent part of the body is not waiting for permission, so the
    // interim answer is left out. It goes through out like any other answer and so keeps its place
    // behind earlier ones.
    if (h->expectContinue && c->inStart == c->inLen) {
        return bufAppend(&c->out, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
}

// Handles as much buffered input as the output backlog allows. -1: end the connection;
// otherwise 1 when something was consumed or queued, 0 when more input is needed.
int connProcess(Conn *c)
{
    int progress = 0;
    // Stopping while bodyLeft is above 0 keeps the answers in order: pattern bytes are sent after
    // out, so a further head appended to out would overtake them. The backlog limit stops a client
    // that sends requests without reading answers from growing out without bound.
    while (!c->closeAfter && c->bodyLeft == 0 && c->out.len - c->outPos < outHighWater) {
        size_t avail = c->inLen - c->inStart;
        if (avail == 0) {
            break;
        }
        if (c->inBody) {
            size_t used = 0;
            int rc = appBodyFeed(&c->body, c->in + c->inStart, avail, &used);
            c->inStart += used;
            progress = 1;
            if (rc == APP_BODY_BAD) {
                return connReplyError(c, 400) ? 1 : -1;
            }
            if (rc == APP_BODY_MORE) {
                // The decoder has used up the input at hand. With progress at 1, connRun flushes
                // and comes back, and then reads more.
                break;
            }
            c->inBody = false;
            if (!connReply(c)) {
                return -1;
            }
            continue;
        }
        size_t end = appFindHeadEnd(c->in + c->inStart, avail, c->scanFrom);
        if (end == 0) {
            // The bytes searched so far need not be searched again when more arrive, which keeps a
            // head that trickles in cheap.
            c->scanFrom = avail;
            // The buffer is full without a complete head. Going on would make connRun read with a
            // length of 0, and the result 0 would look like a peer that had closed.
            if (avail >= appHeadMax) {
                return connReplyError(c, 431) ? 1 : -1;
            }
            break;
        }
        c->scanFrom = 0;
        progress = 1;
        if (!connTakeHead(c, end)) {
            return -1;
        }
    }
    return progress;
}

// Writes queued output. 1: all written; 0: the socket is full; -1: the connection failed.
int connFlush(Conn *c)
{
    while (c->outPos < c->out.len || c->bodyLeft > 0) {
        iovec iov[2];
        int n = 0;
        if (c->outPos < c->out.len) {
            iov[n].iov_base = c->out.data + c->outPos;
            iov[n].iov_len = c->out.len - c->outPos;
            ++n;
        }
        size_t bodyPiece = 0;
        if (c->bodyLeft > 0) {
            // The pattern is repeated as often as needed: at bodyOff 70000 the offset is 4464, and
            // this piece can have up to 61072 bytes.
            size_t off = static_cast<size_t>(c->bodyOff % patternSize);
            bodyPiece = patternSize - off;
            if (bodyPiece > c->bodyLeft) {
                bodyPiece = static_cast<size_t>(c->bodyLeft);
            }
            iov[n].iov_base = pattern + off;
            iov[n].iov_len = bodyPiece;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        // Head and body piece go out in one call. MSG_NOSIGNAL makes a closed peer an error return
        // instead of a signal.
        ssize_t w = sendmsg(c->fd, &msg, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        auto done = static_cast<size_t>(w);
        size_t fromOut = c->out.len - c->outPos;
        // Part of out is still unsent, so no body byte can have gone yet; only the position moves.
        if (done < fromOut) {
            c->outPos += done;
            continue;
        }
        c->outPos = c->out.len = 0;
        // What exceeds the rest of out belongs to the body. With 150 bytes left in out and 1000
        // written, out is empty and the body advances by 850.
        done -= fromOut;
        c->bodyOff += done;
        c->bodyLeft -= done;
    }
    c->outPos = c->out.len = 0;
    return 1;
}

// Reads and drops input of a connection that has been shut down for writing.
void connDrain(Conn *c)
{
    // Reads until the socket is empty, which edge-triggered events require. At the end of the
    // stream or on an error it destroys c, so the caller must return at once.
    for (;;) {
        ssize_t r = read(c->fd, c->in, sizeof c->in);
        if (r > 0) {
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        connDestroy(c);
        return;
    }
}

// Runs a connection until it would block. Edge-triggered: every path that returns without
// ending the connection has met EAGAIN on the read or the write side.
void connRun(Conn *c)
{
    if (c->lingering) {
        connDrain(c);
        return;
    }
    // Each round writes first, then handles buffered input, then reads. The read is reached only
    // with out empty and nothing more to do with the buffered bytes.
    for (;;) {
        int f = connFlush(c);
        if (f < 0) {
            connDestroy(c);
            return;
        }
        if (f == 0) {
            return; // EPOLLOUT resumes
        }
        if (c->closeAfter) {
            // half-close so that the peer reads the whole answer before the end
            shutdown(c->fd, SHUT_WR);
            c->lingering = true;
            c->lingerSince = time(nullptr);
            // Closing a socket with unread input makes TCP reset the connection, which can discard
            // an answer still on its way. Draining avoids that, and loopSweepLingering limits how
            // long it takes.
            connDrain(c);
            return;
        }
        int p = connProcess(c);
        if (p < 0) {
            connDestroy(c);
            return;
        }
        if (p > 0) {
            continue;
        }
        // Moves the start of an unfinished head to the front to make room behind it. At least one
        // byte is free afterwards, because connProcess has already answered a full buffer with
        // 431.
        if (c->inStart > 0) {
            size_t rest = c->inLen - c->inStart;
            memmove(c->in, c->in + c->inStart, rest);
            c->inLen = rest;
            c->inStart = 0;
        }
        ssize_t r = read(c->fd, c->in + c->inLen, sizeof c->in - c->inLen);
        if (r > 0) {
            c->inLen += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        connDestroy(c); // the peer closed, or failed
        return;
    }
}

void loopAccept(Loop *lp)
{
    // a few per wake-up, so that threads sharing the socket share the connections
    for (int i = 0; i < 16; ++i) {
        // The listening socket is registered level-triggered, so connections beyond these 16 wake
        // a loop again. EAGAIN is normal here, for instance when another thread took the
        // connection first.
        int fd = accept4(lp->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                fprintf(stderr, "vx_appserver: accept: %s\n", strerror(errno));
            }
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Zeroed memory is the complete initial state; only the descriptor, the loop and the list
        // links have to be set.
        auto *c = static_cast<Conn *>(calloc(1, sizeof(Conn)));
        if (c == nullptr) {
            close(fd);
            continue;
        }
        c->fd = fd;
        c->loop = lp;
        c->next = lp->conns;
        if (lp->conns != nullptr) {
            lp->conns->prev = c;
        }
        lp->conns = c;
        epoll_event ev{};
        // Both directions are registered once and never changed. A new socket is writable, so a
        // first event comes soon and connRun also reads input that arrived before the
        // registration.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = c;
        if (epoll_ctl(lp->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            connDestroy(c);
        }
    }
}

void loopSweepLingering(Loop *lp)
{
    time_t now = time(nullptr);
    Conn *c = lp->conns;
    while (c != nullptr) {
        // Fetched before the connection may be destroyed, as its link is gone with it.
        Conn *next = c->next;
        // time() counts whole seconds, so a connection can be dropped a little more than one
        // second after it began to linger.
        if (c->lingering && now - c->lingerSince >= lingerSeconds) {
            connDestroy(c);
        }
        c = next;
    }
}

void loopRun(Loop *lp) noexcept
{
    epoll_event events[256];
    bool lingering = false;
    for (;;) {
        // Wakes every second only while a connection is lingering, since its peer might never
        // cause another event; otherwise it sleeps until something happens.
        int n = epoll_wait(lp->ep, events, 256, lingering ? 1000 : -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "vx_appserver: epoll_wait: %s\n", strerror(errno));
            lp->failed->store(true);
            // The signal reaches sigwait in serve(), which then stops the other loops as well; the
            // flag set before it turns the exit status into 1.
            kill(getpid(), SIGTERM);
            break;
        }
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == &lp->listenTag) {
                loopAccept(lp);
            } else if (tag == &lp->stopTag) {
                // Only noted here, so the remaining events of this batch are still handled.
                stop = true;
            } else {
                // A descriptor appears at most once in a batch, and connRun destroys no connection
                // but its own, so the pointers of later entries stay valid. The sweep comes after
                // the batch for the same reason.
                connRun(static_cast<Conn *>(tag));
            }
        }
        if (stop) {
            break;
        }
        lingering = false;
        for (Conn *c = lp->conns; c != nullptr; c = c->next) {
            if (c->lingering) {
                lingering = true;
                break;
            }
        }
        if (lingering) {
            loopSweepLingering(lp);
        }
    }
    while (lp->conns != nullptr) {
        connDestroy(lp->conns);
    }
}

void usage()
{
    fputs("usage: vx_appserver [--listen HOST:PORT] [--name NAME] [--clone-id ID]\n"
          "                    [--body-size N] [--fixed] [--threads N] [--pid-file PATH]\n"
          "                    [--admin-port N] [--servlet-status N]\n"
          "  --listen     address to serve (default 127.0.0.1:9081; port 0 picks one)\n"
          "  --name       name sent in X-Backend on every answer (default app1)\n"
          "  --clone-id   hand out JSESSIONID=<hex>:<ID> to sessions not naming ID\n"
          "  --body-size  answer N pattern bytes on every path but /size/M\n"
          "  --fixed      every path answers the --body-size body (default 1024)\n"
          "  --threads    event loops (default 1)\n"
          "  --pid-file   file to write the process id to\n"
          "  --admin-port ESI admin listener on 127.0.0.1:N (0 picks one): POST "
          "/admin/invalidate?id=ID,\n"
          "               /admin/invalidate-all, /admin/reset, /admin/pid, "
          "/admin/gather?what=BITS,\n"
          "               /admin/send?type=N, /admin/close, /admin/break\n"
          "  --servlet-status  status the invalidation servlet answers (default 200)\n",
          stderr);
}

// The whole text must be a decimal number up to max: signs, spaces, trailing characters and
// numbers beyond 64 bits are refused. The output may have been written even when this returns
// false.
bool parseCount(const char *s, uint64_t max, uint64_t *out)
{
    std::string_view v(s);
    auto r = std::from_chars(v.data(), v.data() + v.size(), *out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size() && *out <= max;
}

// Names go into headers and cookies verbatim, so only plain characters are allowed.
bool validName(const char *s, bool cookieSafe)
{
    if (*s == '\0' || strlen(s) > 64) {
        return false;
    }
    for (; *s != '\0'; ++s) {
        auto c = static_cast<unsigned char>(*s);
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     c == '-' || c == '_' || c == '.';
        // A server name may hold any visible ASCII character, so "app@1" passes. A clone ID is
        // limited to the plain set, because a colon or semicolon would change how the cookie is
        // read.
        if (!plain && (cookieSafe || c <= 0x20 || c >= 0x7f)) {
            return false;
        }
    }
    return true;
}

// 0: parsed; 2: bad usage (message printed); 1: --help.
int parseOptions(int argc, char **argv, Options *opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 1;
        }
        if (arg == "--fixed") {
            opt->fixed = true;
            continue;
        }
        const char *value = nullptr;
        // Both "--name x" and "--name=x" are accepted. For the second form the value is the tail
        // of the same argument, which is already terminated.
        size_t eq = arg.find('=');
        std::string_view key = arg.substr(0, eq);
        if (eq != std::string_view::npos) {
            value = argv[i] + eq + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            fprintf(stderr, "vx_appserver: %s needs a value\n", argv[i]);
            return 2;
        }
        uint64_t n = 0;
        // A known option whose value fails its check matches no branch and ends in the last else,
        // which reports it. When an option is repeated, the last value counts.
        if (key == "--listen") {
            opt->listen = value;
        } else if (key == "--name" && validName(value, false)) {
            opt->name = value;
        } else if (key == "--clone-id" && validName(value, true)) {
            opt->cloneId = value;
        } else if (key == "--pid-file") {
            opt->pidFile = value;
        } else if (key == "--body-size" && parseCount(value, 1ull << 40, &n)) {
            opt->bodySize = n;
            opt->hasBodySize = true;
        } else if (key == "--threads" && parseCount(value, 256, &n) && n > 0) {
            opt->threads = static_cast<int>(n);
        } else if (key == "--admin-port" && parseCount(value, 65535, &n)) {
            opt->adminPort = static_cast<int>(n);
        } else if (key == "--servlet-status" && parseCount(value, 599, &n) && n >= 200) {
            opt->servletStatus = static_cast<int>(n);
        } else {
            fprintf(stderr, "vx_appserver: bad option or value: %s\n", argv[i]);
            usage();
            return 2;
        }
    }
    return 0;
}

// Opens the listening socket and prints the address it got. -1 on failure (printed).
int openListener(const char *address, char *shown, size_t shownSize)
{
    std::string_view s(address);
    std::string host = "127.0.0.1";
    std::string port;
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) {
        port = s;
    } else {
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        fprintf(stderr, "vx_appserver: cannot resolve %s: %s\n", address, gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    int err = 0;
    // Takes the first resolved address that can be bound. The error number is saved at once
    // because close() may change it before the message is printed.
    for (addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        // Allows a restart on the same port while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) {
        fprintf(stderr, "vx_appserver: cannot listen on %s: %s\n", address, strerror(err));
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    char h[NI_MAXHOST];
    char p[NI_MAXSERV];
    // Asks the kernel for the real address, since with port 0 the number is not known before.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&ss), sl, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        fprintf(stderr, "vx_appserver: cannot read the bound address\n");
        close(fd);
        return -1;
    }
    snprintf(shown, shownSize, ss.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", h, p);
    return fd;
}

bool writePidFile(const char *path)
{
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        fprintf(stderr, "vx_appserver: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    fprintf(f, "%ld\n", static_cast<long>(getpid()));
    // The text is buffered until the file is closed, so a full disk may show only in this result.
    return fclose(f) == 0;
}

int serve(const Options *opt)
{
    for (size_t i = 0; i < patternSize; ++i) {
        pattern[i] = patternLine[i % patternLine.size()];
    }

    // Signals go to the main thread only, which waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before any thread is created, because threads inherit the mask. With a thread that
    // left SIGTERM unblocked, the signal would end the process at once instead of reaching
    // sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char shown[NI_MAXHOST + NI_MAXSERV + 4];
    int listenFd = openListener(opt->listen, shown, sizeof shown);
    if (listenFd < 0) {
        return 1;
    }
    std::atomic<bool> failed{false};
    std::vector<Loop *> loops;
    int status = 0;
    for (int i = 0; i < opt->threads && status == 0; ++i) {
        auto *lp = static_cast<Loop *>(calloc(1, sizeof(Loop)));
        if (lp == nullptr) {
            status = 1;
            break;
        }
        // Stored before the remaining setup, so the clean-up at the end also covers a loop whose
        // setup fails halfway.
        loops.push_back(lp);
        lp->listenFd = listenFd;
        lp->opt = opt;
        lp->failed = &failed;
        lp->ep = epoll_create1(EPOLL_CLOEXEC);
        lp->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (getrandom(&lp->rng, sizeof lp->rng, 0) != sizeof lp->rng) {
            lp->rng = static_cast<uint64_t>(time(nullptr)) ^ static_cast<uint64_t>(getpid());
        }
        // Gives every loop its own sequence even when the fallback seed, made of time and process
        // ID, is the same for all of them.
        lp->rng ^= static_cast<uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull;
        if (lp->rng == 0) {
            lp->rng = 1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (opt->threads > 1) {
            ev.events |= EPOLLEXCLUSIVE; // one thread woken per new connection
        }
        ev.data.ptr = &lp->listenTag;
        epoll_event sev{};
        sev.events = EPOLLIN;
        sev.data.ptr = &lp->stopTag;
        if (lp->ep < 0 || lp->stopFd < 0 || epoll_ctl(lp->ep, EPOLL_CTL_ADD, listenFd, &ev) != 0 ||
            epoll_ctl(lp->ep, EPOLL_CTL_ADD, lp->stopFd, &sev) != 0) {
            fprintf(stderr, "vx_appserver: cannot set up the event loop: %s\n", strerror(errno));
            status = 1;
        }
    }
    bool pidWritten = false;
    if (status == 0 && opt->pidFile != nullptr) {
        // Written before the address is announced, so whoever has read that line can rely on the
        // file.
        pidWritten = writePidFile(opt->pidFile);
        status = pidWritten ? 0 : 1;
    }
    std::vector<std::thread> threads;
    if (status == 0) {
        for (Loop *lp : loops) {
            threads.emplace_back(loopRun, lp);
        }
        printf("listening on %s\n", shown);
        // Standard output to a pipe is buffered, so without the flush a program waiting for this
        // line would not see it.
        fflush(stdout);
        appEsiSetServletStatus(opt->servletStatus);
        if (opt->adminPort >= 0 && !appEsiAdminStart(opt->adminPort)) {
            failed.store(true);
            // The signal is blocked and stays pending until sigwait below takes it, so a failed
            // admin listener goes through the normal shutdown with exit status 1.
            kill(getpid(), SIGTERM);
        }
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        for (Loop *lp : loops) {
            uint64_t one = 1;
            // Each loop watches an eventfd of its own, and nobody reads it, so the wake-up stays
            // visible until the loop has seen it.
            ssize_t w = write(lp->stopFd, &one, sizeof one);
            (void) w;
        }
        for (std::thread &t : threads) {
            t.join();
        }
        // After the joins no loop can hand another connection to the servlet, so the ESI side is
        // stopped last.
        appEsiStop();
        status = failed.load() ? 1 : 0;
    }
    for (Loop *lp : loops) {
        if (lp->ep >= 0) {
            close(lp->ep);
        }
        if (lp->stopFd >= 0) {
            close(lp->stopFd);
        }
        free(lp);
    }
    close(listenFd);
    // A file that could not be written is left alone.
    if (pidWritten) {
        unlink(opt->pidFile);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    int rc = parseOptions(argc, argv, &opt);
    if (rc != 0) {
        // Exit status 0 is for --help and 2 for bad usage; serve() returns 1 for failures at run
        // time.
        return rc == 1 ? 0 : 2;
    }
    return serve(&opt);
}
