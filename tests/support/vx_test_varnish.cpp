#include "vx_test_varnish.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "vx_test_util.h"

namespace
{

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A port free now; varnishd binds it a moment later (a clash is retried by start()).
uint16_t freePort()
{
    uint16_t port = 0;
    int fd = vxTestListen(0, &port);
    if (fd < 0) {
        return 0;
    }
    close(fd);
    return port;
}

// Whether the group `pgid` still has a process that is not a zombie.
bool groupAlive(pid_t pgid)
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = slurp("/proc/" + name + "/stat");
        size_t paren = stat.rfind(')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (paren != std::string::npos &&
            sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid && state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

bool reapWithin(pid_t pid, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

VxTestVarnish::VxTestVarnish()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vx-varnish-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        setupError_ = "mkdtemp " + pattern + ": " + strerror(errno);
        return;
    }
    dir_ = pattern;
    // Run as root, varnishd's worker runs as its own user and must reach the work directory.
    chmod(dir_.c_str(), 0755);
}

VxTestVarnish::~VxTestVarnish()
{
    if (pid_ > 0) {
        ::testing::AssertionResult r = stop();
        if (!r) {
            ADD_FAILURE() << r.message();
        }
    }
    if (dir_.empty()) {
        return;
    }
    const char *leave = getenv("VX_TEST_LEAVE");
    if (leave != nullptr && strcmp(leave, "1") == 0) {
        fprintf(stderr, "VX_TEST_LEAVE: varnish dir kept: %s\n", dir_.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

::testing::AssertionResult VxTestVarnish::installed()
{
    if (access(VX_TEST_VARNISHD, X_OK) != 0) {
        return ::testing::AssertionFailure()
               << VX_TEST_VARNISHD << " is not installed (apt-get install varnish; scripts/setup "
               << "installs it)";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult VxTestVarnish::start(std::string_view vcl,
                                                const std::vector<std::string> &parameters)
{
    ::testing::AssertionResult there = installed();
    if (!there) {
        return there;
    }
    if (!setupError_.empty()) {
        return ::testing::AssertionFailure() << setupError_;
    }
    if (pid_ > 0) {
        return ::testing::AssertionFailure() << "varnishd already runs";
    }
    const std::string vclPath = dir_ + "/test.vcl";
    {
        std::ofstream out(vclPath, std::ios::binary | std::ios::trunc);
        out << vcl;
        if (!out) {
            return ::testing::AssertionFailure() << "cannot write " << vclPath;
        }
    }
    chmod(vclPath.c_str(), 0644);
    const std::string logPath = dir_ + "/varnishd.log";
    std::string lastLog;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freePort();
        if (port_ == 0) {
            return ::testing::AssertionFailure() << "no free port: " << strerror(errno);
        }
        std::vector<std::string> args = {VX_TEST_VARNISHD,
                                         "-F",
                                         "-n",
                                         dir_ + "/work",
                                         "-a",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "-T",
                                         "127.0.0.1:0",
                                         "-f",
                                         vclPath,
                                         "-P",
                                         dir_ + "/varnishd.pid",
                                         "-s",
                                         "malloc,64m"};
        for (const std::string &p : parameters) {
            args.push_back("-p");
            args.push_back(p);
        }
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            return ::testing::AssertionFailure() << "fork: " << strerror(errno);
        }
        if (pid == 0) {
            setpgid(0, 0);
            int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid, pid);
        pid_ = pid;
        // The VCL is compiled with the C compiler before the port opens: a few seconds.
        auto deadline = Clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
        bool exited = false;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            int fd = vxTestConnect(port_, 200);
            if (fd >= 0) {
                close(fd);
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        lastLog = slurp(logPath);
        if (!exited) {
            (void) stop();
            return ::testing::AssertionFailure()
                   << "varnishd does not answer on port " << port_ << ":\n"
                   << lastLog;
        }
        pid_ = 0;
        if (kill(-pid, 0) == 0) {
            kill(-pid, SIGKILL);
        }
        // Another process may have taken the port meanwhile: try another one.
        if (lastLog.find("Address already in use") == std::string::npos) {
            break;
        }
    }
    return ::testing::AssertionFailure() << "varnishd did not start:\n" << lastLog;
}

::testing::AssertionResult VxTestVarnish::stop()
{
    if (pid_ <= 0) {
        return ::testing::AssertionSuccess();
    }
    const pid_t pid = pid_;
    pid_ = 0;
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    // In the foreground the manager writes its own PID, the one fork gave.
    const long written = atol(slurp(dir_ + "/varnishd.pid").c_str());
    if (written != 0 && written != pid) {
        r = ::testing::AssertionFailure()
            << "varnishd.pid names " << written << ", the manager is " << pid;
    }
    kill(pid, SIGTERM);
    if (!reapWithin(pid, vxTestTimeoutMs())) {
        kill(-pid, SIGKILL);
        reapWithin(pid, vxTestTimeoutMs());
        r = ::testing::AssertionFailure() << "varnishd did not end within the time-out";
    }
    // The worker process it started belongs to its group.
    auto deadline = Clock::now() + std::chrono::milliseconds(vxTestTimeoutMs());
    while (groupAlive(pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (groupAlive(pid)) {
        kill(-pid, SIGKILL);
        r = ::testing::AssertionFailure() << "a varnishd process outlived the manager";
    }
    return r;
}

bool VxTestVarnish::running() const
{
    return pid_ > 0;
}

uint16_t VxTestVarnish::port() const
{
    return port_;
}

pid_t VxTestVarnish::pid() const
{
    return pid_;
}

const std::string &VxTestVarnish::dir() const
{
    return dir_;
}

std::string VxTestVarnish::log() const
{
    return slurp(dir_ + "/varnishd.log");
}
