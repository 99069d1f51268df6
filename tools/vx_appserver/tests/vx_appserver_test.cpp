// Runs the built vx_appserver on a port of its choosing and talks to it over raw sockets.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// Handed to posix_spawn so that the server inherits the environment of the test.
extern char **environ;

namespace
{

constexpr int waitMs = 10000; // any single wait; only a hang reaches it

// The body of /size/N: byte i is this line's byte i % 64.
constexpr std::string_view patternLine =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";

// Byte 63 is the newline and byte 64 is '0' again, so a body that loses or repeats bytes at a
// buffer boundary differs from this one, unless the error is a multiple of 64.
std::string patternBody(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = patternLine[i % patternLine.size()];
    }
    return s;
}

// The server process, started with the given options on 127.0.0.1:0.
struct Server {
    // -1 means no child to signal or reap; stop() and the destructor both rely on it.
    pid_t pid = -1;
    int port = 0;
    std::string pidFile;

    // Starts the child with its standard output on a pipe and takes the port from the first line
    // it prints. Since the server prints that line after its socket is listening, a client can
    // connect as soon as this returns true.
    bool start(std::vector<std::string> args)
    {
        int out[2];
        if (pipe(out) != 0) {
            return false;
        }
        // Inserted in front, so that the binary becomes argv[0] and the options of the test follow
        // the listen address. Port 0 lets the kernel pick a free port, which keeps parallel test
        // runs apart.
        args.insert(args.begin(), {VX_APPSERVER_BINARY, "--listen", "127.0.0.1:0"});
        std::vector<char *> argv;
        for (std::string &a : args) {
            // These pointers lead into the strings of args, so args must not change between here
            // and the spawn.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent has to give up its copy of the write end. Otherwise a child that dies before
        // printing would cause no end of file, and the read below would wait for the full
        // time-out.
        close(out[1]);
        if (rc != 0) {
            // The pid is not specified after a failed spawn; -1 keeps the destructor from
            // signalling some other process.
            pid = -1;
            close(out[0]);
            return false;
        }
        std::string line;
        char c = 0;
        pollfd pfd{out[0], POLLIN, 0};
        // One byte at a time, so that reading stops exactly at the newline. A time-out, an error
        // or the end of the stream also ends the loop, and the incomplete line is then rejected
        // below.
        while (poll(&pfd, 1, waitMs) == 1 && read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        constexpr std::string_view prefix = "listening on 127.0.0.1:";
        if (!line.starts_with(prefix) || line.size() == prefix.size() ||
            line.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            ADD_FAILURE() << "first line: " << line;
            return false;
        }
        port = std::stoi(line.substr(prefix.size()));
        return port > 0;
    }

    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop()
    {
        // Needed before the kill: a pid of -1 there would address every process the user may
        // signal.
        if (pid < 0) {
            return -1;
        }
        kill(pid, SIGTERM);
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        // Once reaped, the number can be given to an unrelated process, so it is forgotten at once
        // and the destructor has nothing left to kill.
        pid = -1;
        return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reached with a live child when stop() was not called. SIGKILL cannot be blocked or handled,
    // so the wait after it ends, and no zombie remains.
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Value of the first header of that name, "" when absent (names compared as sent).
    std::string header(const std::string &name) const
    {
        for (const auto &h : headers) {
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
                return h.second;
            }
        }
        return "";
    }
    // header() gives "" both for an absent header and for an empty one; checks for absence
    // therefore need this method. The case of the name does not matter.
    bool has(const std::string &name) const
    {
        for (const auto &h : headers) {
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
                return true;
            }
        }
        return false;
    }
};

// One client connection with the bytes read past the last response.
struct Client {
    int fd = -1;
    // Several answers can arrive in one recv, so whatever lies behind the current answer stays
    // here for the next read().
    std::string buf;

    // Meant to be called once per client, because a second call would overwrite the descriptor
    // that the destructor closes.
    bool open(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Without this, the kernel may gather the single bytes of a byte-by-byte send into larger
        // segments, and the server would see fewer partial requests.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client()
    {
        if (fd >= 0) {
            close(fd);
        }
    }

    bool send(std::string_view s, bool byteByByte = false)
    {
        while (!s.empty()) {
            size_t n = byteByByte ? 1 : s.size();
            // MSG_NOSIGNAL turns a connection closed by the server into a false return instead of
            // a SIGPIPE that would end the test program. The kernel may take fewer bytes than
            // offered, so the loop goes on with the rest.
            ssize_t w = ::send(fd, s.data(), n, MSG_NOSIGNAL);
            if (w <= 0) {
                return false;
            }
            s.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    // Reads more bytes; 0 at the end of the stream, -1 on a failure or time-out.
    int fill()
    {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, waitMs) != 1) {
            return -1;
        }
        char tmp[65536];
        ssize_t r = recv(fd, tmp, sizeof tmp, 0);
        if (r > 0) {
            buf.append(tmp, static_cast<size_t>(r));
            return 1;
        }
        return r == 0 ? 0 : -1;
    }

    // The next response (Content-Length framed, as the server always sends).
    bool read(Response *r, bool headOnly = false)
    {
        size_t end;
        // The head may already be in buf from an earlier recv, so the search precedes any reading.
        // An end of stream before the blank line makes the read fail.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (fill() <= 0) {
                return false;
            }
        }
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        *r = Response{};
        if (sscanf(head.c_str(), "HTTP/1.1 %d", &r->status) != 1) {
            return false;
        }
        // The head was cut off before its final line ends, so the last header line has none:
        // there, next is npos and the line runs to the end of head. In "HTTP/1.1 200 OK\r\nA: b",
        // pos is 15 and the line is "A: b".
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line =
                    head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
            size_t colon = line.find(": ");
            if (colon == std::string::npos) {
                return false;
            }
            r->headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            pos = next;
        }
        // An interim 100 answer has neither body nor length; the real answer follows it, so
        // reading starts again behind it.
        if (r->status == 100) {
            return read(r, headOnly);
        }
        // The answer to a HEAD announces a length but sends no body. Waiting for those bytes would
        // swallow the start of the next pipelined answer.
        size_t length = headOnly ? 0 : std::stoul(r->header("Content-Length"));
        while (buf.size() < length) {
            if (fill() <= 0) {
                return false;
            }
        }
        r->body = buf.substr(0, length);
        buf.erase(0, length);
        return true;
    }

    // True when nothing is left over and the server has closed. Unexpected extra bytes and a
    // time-out both make it false, which means the call can block for up to waitMs.
    bool atEnd()
    {
        return buf.empty() && fill() == 0;
    }
};

// "JSESSIONID=<16 hex digits>:c1; Path=/"
bool isNewSessionCookie(std::string_view v)
{
    constexpr std::string_view name = "JSESSIONID=";
    constexpr std::string_view tail = ":c1; Path=/";
    // The length is checked first: 11 + 16 + 11 = 38 characters. With it fixed, the name and the
    // tail cannot overlap, and exactly 16 characters lie between them.
    if (v.size() != name.size() + 16 + tail.size() || !v.starts_with(name) || !v.ends_with(tail)) {
        return false;
    }
    return v.substr(name.size(), 16).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Gives every test its own server and checks, for one still running at the end, that SIGTERM leads
// to exit status 0. A test that calls stop() itself leaves pid at -1, and the check is skipped.
class AppServerTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        if (server.pid > 0) {
            EXPECT_EQ(server.stop(), 0);
        }
    }
    Server server;
};

// Requests sent at once on one connection; the last one asks to close it.
constexpr std::string_view pipelined =
        "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /size/100000 HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n$VXRA: 10.1.2.3\r\n"
        "Expect: 100-continue\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nT: x\r\n\r\n"
        "HEAD /size/7 HTTP/1.1\r\nHost: a\r\n\r\n"
        "PUT /put HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n";

TEST_F(AppServerTest, AnswersPipelinedRequestsOnOneConnection)
{
    ASSERT_TRUE(server.start({"--name", "s1"}));
    for (bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "sent byte by byte" : "sent at once");
        Client c;
        ASSERT_TRUE(c.open(server.port));
        ASSERT_TRUE(c.send(pipelined, byteByByte));
        Response r[6];
        for (int i = 0; i < 6; ++i) {
            // Request number 3, counting from 0, is the HEAD.
            ASSERT_TRUE(c.read(&r[i], /*headOnly=*/i == 3)) << "response " << i;
            EXPECT_EQ(r[i].status, 200);
            EXPECT_EQ(r[i].header("X-Backend"), "s1");
            // The server counts requests per connection from 1, and this client is new in each
            // pass, so the numbers restart. The interim 100 answer is no request and does not
            // count.
            EXPECT_EQ(r[i].header("X-Connection"), std::to_string(i + 1));
            EXPECT_FALSE(r[i].has("Set-Cookie")) << "no clone ID, no session";
        }
        EXPECT_NE(r[0].body.find("server: s1\nmethod: GET\npath: /first\nsession: -\n"
                                 "connection-request: 1\n"),
                  std::string::npos)
                << r[0].body;
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 100000-byte bodies on a
        // mismatch.
        EXPECT_TRUE(r[1].body == patternBody(100000));
        EXPECT_NE(r[2].body.find("method: POST\n"), std::string::npos);
        // The page repeats headers whose names begin with $vx in any case, which is how a test
        // sees what reached the server.
        EXPECT_NE(r[2].body.find("\n$VXRA: 10.1.2.3\n"), std::string::npos) << r[2].body;
        // zlib.crc32(b"hello, world")
        EXPECT_NE(r[2].body.find("body-length: 12\nbody-crc32: ffab723a\n"), std::string::npos)
                << r[2].body;
        EXPECT_EQ(r[3].header("Content-Length"), "7");
        EXPECT_NE(r[4].body.find("body-length: 5\nbody-crc32: 3610a686\n"), std::string::npos);
        EXPECT_EQ(r[5].header("Connection"), "close");
        EXPECT_TRUE(c.atEnd()) << "the server closes after Connection: close";
    }
}

TEST_F(AppServerTest, HandsOutASessionOnlyWhenTheCookieDoesNotNameItsClone)
{
    ASSERT_TRUE(server.start({"--name", "s2", "--clone-id", "c1"}));
    // A cookie counts when any clone in its list is c1, as in 00ab:c9:c1*x; a cookie naming just
    // c2 leads to a new one, although the page still shows the old session.
    struct {
        const char *request;
        bool setsCookie;
        const char *session; // the page's session line
    } rows[] = {
            {"GET / HTTP/1.1\r\n\r\n", true, "session: -\n"},
            {"GET / HTTP/1.1\r\nCookie: JSESSIONID=00ab:c1\r\n\r\n", false,
             "session: 00ab:c1 (cookie)\n"},
            {"GET / HTTP/1.1\r\nCookie: a=1; JSESSIONID=00ab:c9:c1*x\r\n\r\n", false,
             "session: 00ab:c9:c1*x (cookie)\n"},
            {"GET / HTTP/1.1\r\nCookie: JSESSIONID=00ab:c2\r\n\r\n", true,
             "session: 00ab:c2 (cookie)\n"},
            {"GET / HTTP/1.1\r\nCookie: XJSESSIONID=00ab:c1\r\n\r\n", true, "session: -\n"},
            // affinity by URL: the cookie is still handed out
            {"GET /a;jsessionid=00cd:c1?q=1 HTTP/1.1\r\n\r\n", true, "session: 00cd:c1 (url)\n"},
            {"GET /size/3 HTTP/1.1\r\nCookie: JSESSIONID=1:c1\r\n\r\n", false, nullptr},
            {"GET /size/3 HTTP/1.1\r\n\r\n", true, nullptr},
    };
    // All rows share one connection, so a cookie decision left over from the previous request
    // would show up as a wrong answer in the next row.
    Client c;
    ASSERT_TRUE(c.open(server.port));
    std::string previous;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.request);
        ASSERT_TRUE(c.send(row.request));
        Response r;
        ASSERT_TRUE(c.read(&r));
        EXPECT_EQ(r.header("X-Backend"), "s2");
        EXPECT_EQ(r.has("Set-Cookie"), row.setsCookie);
        if (row.setsCookie) {
            EXPECT_TRUE(isNewSessionCookie(r.header("Set-Cookie"))) << r.header("Set-Cookie");
            EXPECT_NE(r.header("Set-Cookie"), previous) << "each session is new";
            previous = r.header("Set-Cookie");
        }
        // A null session marks the /size/3 rows, which answer the first three pattern bytes
        // instead of the text page.
        if (row.session != nullptr) {
            EXPECT_NE(r.body.find(row.session), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.body, "012");
        }
    }
}

TEST_F(AppServerTest, FixedBodyOnEveryPath)
{
    // 65536 bytes is above the size the server copies into its output buffer, so this covers the
    // path that sends from the shared pattern.
    ASSERT_TRUE(server.start({"--fixed", "--body-size", "65536", "--threads", "2"}));
    Client c;
    ASSERT_TRUE(c.open(server.port));
    for (const char *path : {"/", "/size/5", "/anything?x"}) {
        ASSERT_TRUE(c.send("GET " + std::string(path) + " HTTP/1.1\r\n\r\n"));
        Response r;
        ASSERT_TRUE(c.read(&r));
        EXPECT_EQ(r.header("X-Backend"), "app1");
        // With --fixed the request counter is left out, and even /size/5 gets the fixed body.
        EXPECT_FALSE(r.has("X-Connection"));
        EXPECT_TRUE(r.body == patternBody(65536)) << path;
    }
}

TEST_F(AppServerTest, RefusesTwoFramingsAndCloses)
{
    ASSERT_TRUE(server.start({}));
    Client c;
    ASSERT_TRUE(c.open(server.port));
    // read either way, the body would hide a second request
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 30\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"));
    Response r;
    ASSERT_TRUE(c.read(&r));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Connection"), "close");
    // No second answer may appear before the end of the stream: the bytes behind the refused head
    // must not be taken as a request.
    EXPECT_TRUE(c.atEnd());
}

TEST_F(AppServerTest, SigtermEndsItCleanlyWithConnectionsOpen)
{
    std::string pidFile = ::testing::TempDir() + "vx_appserver_test.pid";
    ASSERT_TRUE(server.start({"--pid-file", pidFile, "--threads", "3"}));
    // The file can be read right away, because the server writes it before it prints the line that
    // start() waits for.
    std::ifstream in(pidFile);
    long pid = 0;
    in >> pid;
    EXPECT_EQ(pid, static_cast<long>(server.pid));
    Client idle;
    Client midRequest;
    ASSERT_TRUE(idle.open(server.port));
    ASSERT_TRUE(midRequest.open(server.port));
    // 3 of 100 announced bytes keep this request unfinished, so the server has to stop with a
    // connection in the middle of a body.
    ASSERT_TRUE(midRequest.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(idle.atEnd());
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0) << "the pid file is removed";
}

} // namespace
