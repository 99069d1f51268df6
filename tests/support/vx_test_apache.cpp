/*
 * Runs a real Apache httpd in a private temporary directory and judges how it behaved. The
 * constructor prepares the directory and holds a free port; the setters gather text that
 * configText() assembles and start() writes out before forking the server into its own process
 * group. start() succeeds once a connection is accepted, and gracefulRestart() rewrites the
 * configuration and waits for the old children to go. stop() ends the group and then has
 * checkLogs() search the logs, so a crashed child fails the test even if the responses looked
 * right. pid_ is above zero while there is a server to stop.
 */
#include "vx_test_apache.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "vx_test_util.h"

namespace
{

using Clock = std::chrono::steady_clock;

// *set tells whether the variable has a non-empty value, which lets the caller tell "off" from
// "not given". With VX_APACHE_ASAN=0, *set is true and the result false, so ASan stays off even in
// an ASan build.
bool envFlag(const char *name, bool *set)
{
    const char *v = getenv(name);
    *set = v != nullptr && *v != '\0';
    return *set && strcmp(v, "0") != 0;
}

bool builtWithAsan()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// Asks the compiler once per test program; the static keeps the answer, empty when g++ could not
// be run.
std::string asanRuntime()
{
    static const std::string path = [] {
        std::string out;
        FILE *p = popen("g++ -print-file-name=libasan.so 2>/dev/null", "r");
        if (p == nullptr) {
            return out;
        }
        char line[4096];
        if (fgets(line, sizeof line, p) != nullptr) {
            out = line;
        }
        pclose(p);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        return out;
    }();
    return path;
}

// A file that cannot be opened reads as empty. Reading to the end of the stream, rather than by
// file size, also works for /proc files, whose size is reported as 0.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The last `lines` lines of `text` (all of it when it has fewer).
std::string tail(const std::string &text, size_t lines)
{
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') {
        --end; // a final newline ends the last line rather than starting an empty one
    }
    // Walks back one newline per line. For "a\nb\nc\n" and 2 lines, end is 5, the newlines found
    // are at 3 and 1, and the result starts at 2: "b\nc\n".
    size_t start = end;
    for (size_t n = 0; n < lines; ++n) {
        // At start 0 there is nothing before to search, and start - 1 would wrap around.
        size_t nl = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
        if (nl == std::string::npos) {
            return text;
        }
        start = nl;
        if (n + 1 == lines) {
            return text.substr(start + 1);
        }
    }
    return std::string();
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    // A failed removal is ignored: returning non-zero would stop nftw and leave the rest of the
    // tree behind.
    remove(path);
    return 0;
}

// Without "." and "..", in directory order. A directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

// A socket bound (not listening) to a free port with SO_REUSEADDR: while it is held, the
// kernel hands that port to no other bind(0) or outgoing connection, yet the server, which
// also sets SO_REUSEADDR, can bind it and listen.
int holdFreePort(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0, so the kernel picks one, and getsockname reads the choice back.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Reaps `pid` within `ms`. True when it ended; *status gets its wait status.
bool reapWithin(pid_t pid, int ms, int *status)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it counts as ended; *status
        // then keeps the value the caller gave it.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The processes of group `pgid` that still run. Zombies do not count: orphans are reaped by
// whatever runs as process 1, which in a container may never do it.
std::vector<pid_t> groupMembers(pid_t pgid)
{
    std::vector<pid_t> members;
    for (const std::string &name : listDir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = slurp("/proc/" + name + "/stat");
        // The second field is the program's name in parentheses and may itself hold spaces or ')',
        // so parsing starts after the last ')'. From "42 (a) b) S 1 40" the state is S, the parent
        // 1 and the group 40.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) {
            continue; // ended while we looked
        }
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid && state != 'Z' && state != 'X') {
            members.push_back(static_cast<pid_t>(strtol(name.c_str(), nullptr, 10)));
        }
    }
    return members;
}

bool groupAlive(pid_t pgid)
{
    return !groupMembers(pgid).empty();
}

// Waits up to `ms` for every process of group `pgid` to end.
bool groupEndsWithin(pid_t pgid, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (groupAlive(pgid)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

// A constructor has no result to return, so the first failure goes into setupError_ and start()
// reports it. Later steps are skipped then, which leaves dir_ empty or portHold_ negative for the
// destructor to check.
VxTestApache::VxTestApache(std::string mpm) : mpm_(std::move(mpm))
{
    bool set = false;
    bool asan = envFlag("VX_APACHE_ASAN", &set);
    // An explicit setting wins over how the test program was built.
    asan_ = set ? asan : builtWithAsan();
    root_ = geteuid() == 0;
    uid_ = geteuid();
    gid_ = getegid();
    // Apache started as root runs its children as another user, so the files made here must be
    // handed to that user; otherwise everything stays with the current one.
    if (root_) {
        passwd *pw = getpwnam("www-data");
        group *gr = getgrnam("www-data");
        if (pw == nullptr || gr == nullptr) {
            setupError_ = "no user or group www-data for the server's children";
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = gr->gr_gid;
        user_ = "www-data";
        group_ = "www-data";
    }
    if (mpm_ != "event" && mpm_ != "worker" && mpm_ != "prefork") {
        setupError_ = "unknown MPM " + mpm_;
        return;
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vx-apache-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        setupError_ = "mkdtemp " + pattern + ": " + strerror(errno);
        return;
    }
    // Set only after mkdtemp has made the directory, because the destructor deletes the tree that
    // dir_ names.
    dir_ = pattern;
    // mkdtemp creates the directory with mode 0700; own() opens it to 0755 so that the children
    // can reach the files below.
    own(dir_, true);
    for (const char *sub : {"htdocs", "logs", "run", "lock", "asan", "core"}) {
        std::string p = path(sub);
        if (mkdir(p.c_str(), 0755) != 0 || !own(p, true)) {
            setupError_ = "mkdir " + p + ": " + strerror(errno);
            return;
        }
    }
    // The port is fixed here, before any start, so tests can put port() into their configuration.
    // The socket stays bound until the server listens.
    portHold_ = holdFreePort(&port_);
    if (portHold_ < 0) {
        setupError_ = std::string("no free port: ") + strerror(errno);
    }
}

VxTestApache::~VxTestApache()
{
    // A server still running is stopped here, and a bad stop or a bad log becomes a test failure,
    // so a test that never calls stop() is checked too.
    if (pid_ > 0) {
        ::testing::AssertionResult r = stop();
        if (!r) {
            ADD_FAILURE() << r.message();
        }
    }
    if (portHold_ >= 0) {
        close(portHold_);
    }
    if (dir_.empty()) {
        return;
    }
    // VX_TEST_LEAVE=1 keeps the logs and the configuration for inspection after the run.
    const char *leave = getenv("VX_TEST_LEAVE");
    if (leave != nullptr && strcmp(leave, "1") == 0) {
        fprintf(stderr, "VX_TEST_LEAVE: apache dir kept: %s\n", dir_.c_str());
        return;
    }
    // FTW_DEPTH visits a directory after its contents, as it must be empty to be removed. FTW_PHYS
    // does not follow symbolic links, so a link is removed and its target left alone.
    nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string vxTestMpmName(const ::testing::TestParamInfo<const char *> &info)
{
    return info.param;
}

::testing::AssertionResult VxTestApache::installed()
{
    if (access(VX_TEST_APACHE_BINARY, X_OK) != 0) {
        return ::testing::AssertionFailure() << VX_TEST_APACHE_BINARY << " is not installed";
    }
    return ::testing::AssertionSuccess();
}

const std::string &VxTestApache::dir() const
{
    return dir_;
}

std::string VxTestApache::path(std::string_view relative) const
{
    return dir_ + "/" + std::string(relative);
}

std::string VxTestApache::docRoot() const
{
    return path("htdocs");
}

std::string VxTestApache::errorLogPath() const
{
    return path("logs/error.log");
}

uint16_t VxTestApache::port() const
{
    return port_;
}

const std::string &VxTestApache::mpm() const
{
    return mpm_;
}

bool VxTestApache::asan() const
{
    return asan_;
}

pid_t VxTestApache::pid() const
{
    return pid_;
}

bool VxTestApache::running() const
{
    return pid_ > 0;
}

// The short name gives both the identifier and the file: "rewrite" loads rewrite_module from
// mod_rewrite.so.
void VxTestApache::loadModule(std::string_view shortName)
{
    std::string name(shortName);
    addLoadModule(name + "_module", std::string(VX_TEST_APACHE_MODULES) + "/mod_" + name + ".so");
}

// The modules load in the order of the calls, after the MPM and the two basic modules and before
// the text given to addConfig.
void VxTestApache::addLoadModule(std::string_view identifier, std::string_view modulePath)
{
    modules_ += "LoadModule " + std::string(identifier) + " \"" + std::string(modulePath) + "\"\n";
}

void VxTestApache::addConfig(std::string_view text)
{
    config_ += text;
    // Closes an unfinished last line, so that the next piece of text starts a line of its own.
    if (!config_.empty() && config_.back() != '\n') {
        config_ += '\n';
    }
}

// Replaces the whole default process set-up in configText(); nothing of the default is merged in.
// Like the other configuration setters, it takes effect at the next start() or gracefulRestart().
void VxTestApache::setMpmConfig(std::string text)
{
    mpmConfig_ = std::move(text);
}

// Makes the server use a single child, so consecutive requests meet the same process state. Under
// prefork that child serves one connection at a time, and a second one waits until the first is
// closed; the threaded MPMs get 1 process with 8 threads, hence 8 workers.
void VxTestApache::setOneProcess()
{
    if (mpm_ == "prefork") {
        setMpmConfig("StartServers 1\nMinSpareServers 1\nMaxSpareServers 1\nServerLimit 1\n"
                     "MaxRequestWorkers 1\n");
    } else {
        setMpmConfig("StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMinSpareThreads 1\n"
                     "MaxSpareThreads 8\nMaxRequestWorkers 8\n");
    }
}

void VxTestApache::setLogLevel(std::string level)
{
    logLevel_ = std::move(level);
}

// Read by start() alone: a graceful restart keeps the environment the server was started with.
void VxTestApache::setEnv(std::string name, std::string value)
{
    env_.emplace_back(std::move(name), std::move(value));
}

// `text` is matched as a substring of an error.log line. It does not excuse sanitizer reports in
// other files or core files. An empty text would match, and so excuse, every line.
void VxTestApache::allowLogLine(std::string text)
{
    allowed_.push_back(std::move(text));
}

bool VxTestApache::own(const std::string &p, bool writable) const
{
    struct stat st {
    };
    if (stat(p.c_str(), &st) != 0) {
        return false;
    }
    // A directory gets 0755 whatever `writable` says; the flag chooses between 0664 and 0644 for
    // files.
    mode_t mode = S_ISDIR(st.st_mode) ? 0755 : (writable ? 0664 : 0644);
    if (chmod(p.c_str(), mode) != 0) {
        return false;
    }
    // Owned by the children's user, so that they may also write it.
    return !root_ || chown(p.c_str(), uid_, gid_) == 0;
}

::testing::AssertionResult VxTestApache::setModifiedAhead(std::string_view relative,
                                                          int secondsAhead)
{
    // The first entry is the access time and the second the modification time. Both become the
    // current time plus `secondsAhead`; a negative value dates the file back.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += secondsAhead;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path(relative).c_str(), times, 0) != 0) {
        return ::testing::AssertionFailure()
               << "utimensat " << path(relative) << ": " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult VxTestApache::writeFile(std::string_view relative,
                                                   std::string_view content, bool writable)
{
    if (dir_.empty()) {
        return ::testing::AssertionFailure() << setupError_;
    }
    std::string rel(relative);
    // Makes each parent in turn: "htdocs/a/b.txt" needs "htdocs" and then "htdocs/a". One that
    // exists already is fine.
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
        std::string d = path(rel.substr(0, slash));
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
            return ::testing::AssertionFailure() << "mkdir " << d << ": " << strerror(errno);
        }
        own(d, true);
    }
    std::string p = path(rel);
    // The temporary file sits beside its target because rename replaces a file atomically only
    // within one file system.
    std::string temp = p + ".tmp";
    {
        // The inner scope closes the stream, and with that flushes it, before the file is renamed.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            return ::testing::AssertionFailure() << "cannot write " << temp;
        }
    }
    // Renamed into place so that a server re-reading the file never sees half of it.
    if (!own(temp, writable) || rename(temp.c_str(), p.c_str()) != 0) {
        return ::testing::AssertionFailure() << "cannot place " << p << ": " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

std::string VxTestApache::readFile(std::string_view relative) const
{
    return slurp(path(relative));
}

std::string VxTestApache::errorLog() const
{
    return slurp(errorLogPath());
}

// Take this as a mark before an action and pass it as `from` to errorLogLines() or
// waitForErrorLog(), to see only what was logged since. It is 0 while there is no log.
size_t VxTestApache::errorLogSize() const
{
    struct stat st {
    };
    return stat(errorLogPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// `from` is a byte offset and should be the start of a line. In "a\nbc\nd" with `from` 2, the line
// "bc" is examined and the unfinished "d" is left for a later call.
std::vector<std::string> VxTestApache::errorLogLines(std::string_view text, size_t from) const
{
    std::vector<std::string> lines;
    std::string log = errorLog();
    if (from > log.size()) {
        return lines;
    }
    // Only whole lines: a child may be half way through writing the last one.
    size_t pos = from;
    for (size_t nl = log.find('\n', pos); nl != std::string::npos; nl = log.find('\n', pos)) {
        std::string_view line(log.data() + pos, nl - pos);
        if (line.find(text) != std::string_view::npos) {
            lines.emplace_back(line);
        }
        pos = nl + 1;
    }
    return lines;
}

bool VxTestApache::waitForErrorLog(std::string_view text, size_t from) const
{
    auto deadline = Clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    // The log is searched before the clock is read, so a line that is already there is found
    // without waiting.
    while (errorLogLines(text, from).empty()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The order matters: a module must be loaded before a directive it provides is read, so all
// LoadModule lines come first and the test's own text last. The paths the server writes to lie
// under dir_, which keeps servers of parallel tests apart.
std::string VxTestApache::configText() const
{
    const std::string m = VX_TEST_APACHE_MODULES;
    const std::string port = std::to_string(port_);
    std::string c;
    c += "# Written by the test harness for one test run.\n";
    // The test's own configuration can refer to these as ${VX_TEST_DIR} and ${VX_TEST_PORT}.
    c += "Define VX_TEST_DIR \"" + dir_ + "\"\n";
    c += "Define VX_TEST_PORT " + port + "\n";
    c += "ServerRoot \"" + dir_ + "\"\n";
    c += "LoadModule mpm_" + mpm_ + "_module " + m + "/mod_mpm_" + mpm_ + ".so\n";
    // These two provide directives used below: Require comes from authz_core and TypesConfig from
    // mime.
    c += "LoadModule authz_core_module " + m + "/mod_authz_core.so\n";
    c += "LoadModule mime_module " + m + "/mod_mime.so\n";
    c += modules_;
    c += "ServerName 127.0.0.1\n";
    c += "Listen 127.0.0.1:" + port + "\n";
    c += "PidFile \"" + dir_ + "/run/httpd.pid\"\n";
    c += "DefaultRuntimeDir \"" + dir_ + "/run\"\n";
    c += "Mutex \"file:" + dir_ + "/lock\" default\n";
    c += "ErrorLog \"" + dir_ + "/logs/error.log\"\n";
    c += "LogLevel " + logLevel_ + "\n";
    c += "LogFormat \"%h \\\"%r\\\" %>s %b %D\" vxtest\n";
    c += "CustomLog \"" + dir_ + "/logs/access.log\" vxtest\n";
    c += "CoreDumpDirectory \"" + dir_ + "/core\"\n";
    if (root_) {
        c += "User " + user_ + "\nGroup " + group_ + "\n";
    }
    c += "TypesConfig /etc/mime.types\n";
    // Apache takes whole seconds here, so the division drops the rest: 2500 ms gives 2.
    c += "Timeout " + std::to_string(vxTestTimeoutMs() / 1000) + "\n";
    c += "KeepAlive On\nKeepAliveTimeout 5\nMaxKeepAliveRequests 1000\n";
    c += "DocumentRoot \"" + dir_ + "/htdocs\"\n";
    // Everything outside htdocs is refused, so a test that serves another directory has to grant
    // access to it in its own text.
    c += "<Directory />\n    AllowOverride None\n    Require all denied\n</Directory>\n";
    c += "<Directory \"" + dir_ + "/htdocs\">\n    Require all granted\n</Directory>\n";
    if (!mpmConfig_.empty()) {
        c += mpmConfig_;
    } else if (mpm_ == "prefork") {
        c += "StartServers 4\nMinSpareServers 2\nMaxSpareServers 8\nServerLimit 96\n"
             "MaxRequestWorkers 96\n";
    } else {
        // MaxRequestWorkers may not exceed ServerLimit times ThreadsPerChild; here 4 times 32
        // gives exactly 128.
        c += "StartServers 2\nServerLimit 4\nThreadsPerChild 32\nMinSpareThreads 32\n"
             "MaxSpareThreads 96\nMaxRequestWorkers 128\n";
    }
    // The leading newline also ends a text from setMpmConfig() that has no final newline.
    c += "\n# Added by the test\n";
    c += config_;
    return c;
}

::testing::AssertionResult VxTestApache::start()
{
    if (!setupError_.empty()) {
        return ::testing::AssertionFailure() << setupError_;
    }
    // A second start would overwrite pid_, and the first server could then no longer be stopped.
    if (pid_ > 0) {
        return ::testing::AssertionFailure() << "apache already runs, pid " << pid_;
    }
    ::testing::AssertionResult installed = VxTestApache::installed();
    if (!installed) {
        return installed;
    }
    ::testing::AssertionResult written = writeFile("httpd.conf", configText());
    if (!written) {
        return written;
    }
    std::string conf = path("httpd.conf");

    // Everything the child needs is made before the spawn.
    std::vector<std::string> env = {
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG=C",
            "APACHE_RUN_DIR=" + dir_ + "/run",
            "APACHE_LOCK_DIR=" + dir_ + "/lock",
            "APACHE_LOG_DIR=" + dir_ + "/logs",
            "APACHE_PID_FILE=" + dir_ + "/run/httpd.pid",
            "APACHE_RUN_USER=" + (root_ ? user_ : std::string()),
            "APACHE_RUN_GROUP=" + (root_ ? group_ : std::string()),
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=" + dir_ + "/asan/ubsan",
    };
    // The Apache binary itself need not be instrumented, but a module built with ASan needs the
    // runtime loaded ahead of all other libraries, hence the preload. Reports go to files under
    // asan/, where checkLogs() looks, and leak detection is off.
    if (asan_) {
        std::string runtime = asanRuntime();
        // g++ prints the bare name back when it does not find the library, so only an absolute
        // path counts as an answer.
        if (runtime.empty() || runtime[0] != '/' || access(runtime.c_str(), R_OK) != 0) {
            return ::testing::AssertionFailure()
                   << "no ASan runtime from g++ -print-file-name=libasan.so: '" << runtime << "'";
        }
        env.push_back("LD_PRELOAD=" + runtime);
        env.push_back("ASAN_OPTIONS=log_path=" + dir_ + "/asan/asan:detect_leaks=0");
    }
    for (const auto &kv : env_) {
        env.push_back(kv.first + "=" + kv.second);
    }
    // These pointers lead into the strings of `env`, which must not change or grow from here on.
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string binary = VX_TEST_APACHE_BINARY;
    std::string f = "-f";
    std::string fg = "-DFOREGROUND";
    // FOREGROUND keeps Apache from detaching itself, so the forked pid stays the server's parent
    // process, and waiting for it and signalling its group work.
    std::vector<char *> argv = {binary.data(), f.data(), conf.data(), fg.data(), nullptr};
    std::string out = path("logs/stderr.log");
    const pid_t parent = getpid();

    // fork rather than posix_spawn: the child must ask for a signal when this test program
    // dies, so that a crashed or killed test leaves no server behind. Only async-signal-safe
    // calls between fork and exec.
    pid_t pid = fork();
    if (pid < 0) {
        return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    }
    if (pid == 0) {
        // Its own process group, so that a hung server is killed with all its children.
        setpgid(0, 0);
        // The kernel counts the thread that forked as the parent, so start() must be called from a
        // thread that outlives the server.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127); // the test died before the request took hold
        }
        struct sigaction dfl {
        };
        // Ignored signals and the signal mask survive exec, so both are reset; a server started
        // with SIGTERM ignored or blocked might not stop. The calls for SIGKILL and SIGSTOP fail
        // without effect.
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        // Appending keeps the output of an earlier run of the same object. It catches what Apache
        // prints before its error log is open.
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
            _exit(126);
        }
        // Nothing of the test program (back end sockets, pipes) goes to the server.
        close_range(3, ~0U, 0);
        execve(binary.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. start() prints the raw wait status, in which exit code
        // 127 shows as 32512 and the 126 above as 32256.
        _exit(127);
    }
    // Also here, so that a kill(-pid) right after the fork reaches the group.
    setpgid(pid, pid);
    pid_ = pid;

    auto deadline = Clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    for (;;) {
        int status = 0;
        // Looked at before connecting, so a server that refuses its configuration is reported at
        // once with its output instead of after the full time-out.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process has been reaped and its pid may be reused, so nothing may signal it any
            // more.
            pid_ = 0;
            return ::testing::AssertionFailure()
                   << "apache exited at start (status " << status << "); stderr:\n"
                   << tail(readFile("logs/stderr.log"), 20) << "\nerror.log:\n"
                   << tail(errorLog(), 20);
        }
        // A successful connection is the sign of readiness. The held socket is bound but not
        // listening, so it cannot be the one that accepts.
        int fd = vxTestConnect(port_, 200);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (Clock::now() >= deadline) {
            ::testing::AssertionResult stopped = stop();
            return ::testing::AssertionFailure()
                   << "apache did not listen on port " << port_ << " within " << vxTestTimeoutMs()
                   << " ms; error.log:\n"
                   << tail(errorLog(), 20) << "\n"
                   << stopped.message();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The server listens on the number now; the hold has done its work.
    if (portHold_ >= 0) {
        close(portHold_);
        portHold_ = -1;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult VxTestApache::stop()
{
    if (pid_ <= 0) {
        return ::testing::AssertionFailure() << "apache is not running";
    }
    const pid_t pid = pid_;
    // Cleared before anything can go wrong, so that running() is false and the destructor does not
    // stop the server a second time, whatever the outcome.
    pid_ = 0;
    std::string problem;
    int status = 0;
    // Only the parent process gets the signal; ending the children is its task, and the group
    // check below verifies it.
    kill(pid, SIGTERM);
    if (!reapWithin(pid, vxTestTimeoutMs(), &status)) {
        problem = "apache did not stop within the time-out after SIGTERM; killed";
        // The negative number addresses the whole process group, whose id is the parent's pid.
        kill(-pid, SIGKILL);
        if (!reapWithin(pid, vxTestTimeoutMs(), &status)) {
            problem += "; not reaped after SIGKILL";
        }
    } else if (WIFSIGNALED(status)) {
        problem = std::string("apache ended by signal ") + strsignal(WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        problem = "apache exited with status " + std::to_string(WEXITSTATUS(status));
    }
    // Children that outlived their parent would keep the port and the temp dir busy.
    if (!groupEndsWithin(pid, std::min(vxTestTimeoutMs(), 5000))) {
        kill(-pid, SIGKILL);
        problem += problem.empty() ? "" : "; ";
        problem += "children of apache outlived it; killed";
        if (!groupEndsWithin(pid, vxTestTimeoutMs())) {
            problem += "; still there after SIGKILL";
        }
    }
    ::testing::AssertionResult logs = checkLogs();
    // The logs were read after the wait for the group, so reports written by exiting children are
    // included. They are read whole: a bad line from an earlier run of this object counts again.
    if (problem.empty()) {
        return logs;
    }
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << problem;
    if (!logs) {
        r << "\n" << logs.message();
    }
    r << "\nerror.log:\n" << tail(errorLog(), 20);
    return r;
}

::testing::AssertionResult VxTestApache::gracefulRestart()
{
    if (pid_ <= 0) {
        return ::testing::AssertionFailure() << "apache is not running";
    }
    ::testing::AssertionResult written = writeFile("httpd.conf", configText());
    if (!written) {
        return written;
    }
    // The children of the old generation go on serving the connections they hold, and may
    // accept more until they notice the restart: the restart is done once they are gone.
    std::vector<pid_t> old = groupMembers(pid_);
    old.erase(std::remove(old.begin(), old.end(), pid_), old.end());
    // Apache logs the same "resuming" line at its first start, so only text after this mark
    // counts.
    const size_t mark = errorLogSize();
    kill(pid_, SIGUSR1);
    // One deadline covers both waits, for the resume message and for the old children to leave.
    auto deadline = Clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    while (errorLogLines("resuming normal operations", mark).empty()) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A configuration it refused ends it; its children go with it.
            const pid_t gone = pid_;
            // waitpid has reaped the parent, so stop() has nothing left to end; the children are
            // dealt with here.
            pid_ = 0;
            if (!groupEndsWithin(gone, std::min(vxTestTimeoutMs(), 5000))) {
                kill(-gone, SIGKILL);
            }
            return ::testing::AssertionFailure() << "apache exited at the graceful restart (status "
                                                 << status << "); error.log:\n"
                                                 << tail(errorLog(), 20);
        }
        if (Clock::now() >= deadline) {
            // pid_ stays set on this path and on the one for lingering children, so the server
            // still counts as running and has to be stopped.
            return ::testing::AssertionFailure()
                   << "apache did not resume within " << vxTestTimeoutMs()
                   << " ms after a graceful restart; error.log:\n"
                   << tail(errorLog(), 20);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (;;) {
        std::vector<pid_t> now = groupMembers(pid_);
        std::vector<pid_t> left;
        // Only children from before the signal are looked for; those of the new generation may
        // come and go.
        for (pid_t p : old) {
            if (std::find(now.begin(), now.end(), p) != now.end()) {
                left.push_back(p);
            }
        }
        if (left.empty()) {
            return ::testing::AssertionSuccess();
        }
        if (Clock::now() >= deadline) {
            ::testing::AssertionResult r = ::testing::AssertionFailure();
            r << "children of the old generation still run " << vxTestTimeoutMs()
              << " ms after a graceful restart (a connection still open?):";
            for (pid_t p : left) {
                r << " " << p;
            }
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

::testing::AssertionResult VxTestApache::checkLogs() const
{
    std::vector<std::string> found;
    // A sanitizer writes to the server's stderr, which is error.log once the server runs,
    // when its log_path cannot be opened.
    // Plain searches: std::regex trips a false maybe-uninitialized warning in g++ 12 with
    // the sanitizers.
    static constexpr std::string_view levels[] = {":emerg]", ":alert]", ":crit]",
                                                  "[emerg]", "[alert]", "[crit]"};
    static constexpr std::string_view texts[] = {"exit signal", "possible coredump",
                                                 "Sanitizer:DEADLYSIGNAL",
                                                 "WARNING: ThreadSanitizer", "runtime error:"};
    // The texts are needed besides the levels because Apache reports a crashed child at a mild
    // level: "child pid 42 exit signal Segmentation fault" is only a notice.
    auto isBad = [](const std::string &line) {
        for (std::string_view t : levels) {
            if (line.find(t) != std::string::npos) {
                return true;
            }
        }
        for (std::string_view t : texts) {
            if (line.find(t) != std::string::npos) {
                return true;
            }
        }
        // "Sanitizer" must follow "ERROR: " on the same line, as in "==7==ERROR: AddressSanitizer:
        // ...".
        size_t at = line.find("ERROR: ");
        return at != std::string::npos && line.find("Sanitizer", at) != std::string::npos;
    };
    std::istringstream log(errorLog());
    for (std::string line; std::getline(log, line);) {
        if (!isBad(line)) {
            continue;
        }
        bool allowed = false;
        for (const std::string &a : allowed_) {
            // One matching text is enough to excuse the line.
            allowed = allowed || line.find(a) != std::string::npos;
        }
        if (!allowed) {
            found.push_back("error.log: " + line);
        }
    }
    // These files are searched as whole texts, and the lines allowed by allowLogLine() are not
    // taken into account.
    std::vector<std::pair<std::string, std::string>> sanitizerFiles;
    for (const std::string &name : listDir(path("asan"))) {
        sanitizerFiles.emplace_back("asan/" + name, readFile("asan/" + name));
    }
    sanitizerFiles.emplace_back("logs/stderr.log", readFile("logs/stderr.log"));
    for (const auto &[name, text] : sanitizerFiles) {
        if (text.find("ERROR: AddressSanitizer:") != std::string::npos ||
            text.find("runtime error:") != std::string::npos ||
            text.find("ERROR: LeakSanitizer:") != std::string::npos ||
            text.find("Sanitizer:DEADLYSIGNAL") != std::string::npos) {
            // The last 40 lines are quoted and the file name is given, since a report can be long.
            found.push_back("sanitizer report in " + name + ":\n" + tail(text, 40));
        }
    }
    // A core file means that a process crashed, even if no log mentions it.
    for (const std::string &name : listDir(path("core"))) {
        found.push_back("core file core/" + name);
    }
    if (found.empty()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << "apache in " << dir_ << " (" << mpm_ << "):";
    for (const std::string &f : found) {
        r << "\n  " << f;
    }
    return r;
}
