// A real Debian apache2 as a child of the test, in a temp dir of its own, on a free
// 127.0.0.1 port.
//
//     VxTestApache apache("event");                        // or "worker", "prefork"
//     apache.loadModule("setenvif");                       // mod_setenvif from Debian
//     apache.addLoadModule("headers_module", path);        // any module by identifier and file
//     apache.addConfig("SetEnvIf Request_URI ^/raw varnex-nocanon=1");  // request environment
//     apache.setEnv("VXA_HOME", apache.dir());             // process environment, also ${VXA_HOME}
//     ASSERT_TRUE(apache.writeFile("htdocs/page.txt", text));
//     ASSERT_TRUE(apache.start());                         // returns once the port answers
//     ... VxTestHttpClient client(apache.port()); ...
//     size_t mark = apache.errorLogSize();                 // later lines only:
//     EXPECT_TRUE(apache.waitForErrorLog("[vxa:error]", mark));
//     EXPECT_TRUE(apache.stop());                          // SIGTERM; then the log checks
//
// VxTestSite (vx_test_site.h) is this server with our module and its configuration.
//
// The temp dir (${TMPDIR:-/tmp}/vx-apache-XXXXXX) holds httpd.conf, htdocs/ (DocumentRoot),
// logs/ (error.log, access.log, stderr.log of the server), run/, lock/, asan/, core/; it is
// removed at destruction unless VX_TEST_LEAVE=1. Run as root, the server's children run as
// www-data, and the dir and every file written through writeFile belong to that user.
// The configuration defines ${VX_TEST_DIR} and ${VX_TEST_PORT} for the caller's text.
//
// Teardown fails on: an [emerg], [alert] or [crit] line in error.log (Apache 2.4 writes
// "[module:alert]"), a child that died of a signal ("exit signal"), a core file, a sanitizer
// report ("ERROR: AddressSanitizer:", "runtime error:", ...) in error.log, stderr.log or the
// sanitizer logs, a server that did not end within the time-out after SIGTERM (it is then
// killed), a child that outlived it, or a non-zero exit.
//
// The server asks for SIGTERM when the thread that called start() ends, so that a test
// program that crashes or is killed leaves no server behind: call start() and stop() from
// the same, long-lived thread (the test's own).
//
// Under AddressSanitizer: with VX_APACHE_ASAN=1, or when this test program is built with it
// and VX_APACHE_ASAN is not 0 (our module is then built with it too), the server runs with
// LD_PRELOAD=<g++ -print-file-name=libasan.so> and ASAN_OPTIONS=log_path=<dir>/asan/asan:
// detect_leaks=0.
#ifndef VX_TEST_APACHE_H
#define VX_TEST_APACHE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

inline constexpr const char *VX_TEST_APACHE_BINARY = "/usr/sbin/apache2";
inline constexpr const char *VX_TEST_APACHE_MODULES = "/usr/lib/apache2/modules";
// The MPMs a test runs under (::testing::ValuesIn(VX_TEST_MPMS)), each test named by its MPM
// (vxTestMpmName as the name generator).
inline constexpr const char *VX_TEST_MPMS[] = {"event", "worker", "prefork"};
std::string vxTestMpmName(const ::testing::TestParamInfo<const char *> &info);

class VxTestApache
{
  public:
    // `mpm`: "event", "worker" or "prefork". Makes the temp dir and reserves the port.
    explicit VxTestApache(std::string mpm = "event");
    ~VxTestApache(); // stop() when running (failures reported), then the temp dir goes
    VxTestApache(const VxTestApache &) = delete;
    VxTestApache &operator=(const VxTestApache &) = delete;

    // Whether the server binary is installed; start() fails with the same words without it.
    static ::testing::AssertionResult installed();

    const std::string &dir() const;
    std::string path(std::string_view relative) const; // dir() + "/" + relative
    std::string docRoot() const;                       // path("htdocs")
    std::string errorLogPath() const;                  // path("logs/error.log")
    uint16_t port() const;
    const std::string &mpm() const;
    bool asan() const;
    pid_t pid() const; // of the running server, else 0

    // Configuration, before start(). A Debian module by its short name ("proxy_http" loads
    // proxy_http_module from mod_proxy_http.so); any module by identifier and path.
    void loadModule(std::string_view shortName);
    void addLoadModule(std::string_view identifier, std::string_view path);
    // Text appended after the base configuration (later directives win).
    void addConfig(std::string_view text);
    // Replaces the default sizing of the MPM (threads and processes).
    void setMpmConfig(std::string text);
    // One child process (under prefork, serving one connection at a time), so that every
    // request meets the same process state.
    void setOneProcess();
    void setLogLevel(std::string level);              // default "warn"
    void setEnv(std::string name, std::string value); // for the server's environment
    // error.log lines containing `text` do not fail the teardown.
    void allowLogLine(std::string text);

    // Writes `content` to path(relative), creating directories, readable (and, when
    // `writable`, writable) by the server's children.
    ::testing::AssertionResult writeFile(std::string_view relative, std::string_view content,
                                         bool writable = false);
    // Sets the modification time of path(relative) `secondsAhead` seconds after now, so
    // that a rewrite within the same second still reads as a change.
    ::testing::AssertionResult setModifiedAhead(std::string_view relative, int secondsAhead);
    // The text of a file of the temp dir, or empty.
    std::string readFile(std::string_view relative) const;
    std::string errorLog() const;
    // The size of error.log now: a mark for the calls below, to look only at later lines.
    size_t errorLogSize() const;
    // The whole lines of error.log from byte `from` on that contain `text`.
    std::vector<std::string> errorLogLines(std::string_view text, size_t from = 0) const;
    // Polls error.log until a line from byte `from` on contains `text`; false after the
    // time-out. The children write their lines when they get to it, so read them this way.
    bool waitForErrorLog(std::string_view text, size_t from = 0) const;

    // Writes httpd.conf, starts `apache2 -f <conf> -DFOREGROUND` and waits until the port
    // accepts connections. Fails, with the server's logs, when it exits or the time-out ends.
    ::testing::AssertionResult start();
    // SIGTERM and a bounded wait (then SIGKILL to its process group), then checkLogs().
    ::testing::AssertionResult stop();
    // Rewrites httpd.conf from the configuration as it stands now and restarts gracefully
    // (SIGUSR1): new children, same parent and port. Returns once the server has resumed and
    // every child of the old generation has ended, so that the next request meets the new
    // configuration. Close kept-alive connections first: old children serve them to the end.
    ::testing::AssertionResult gracefulRestart();
    bool running() const;
    // The teardown checks, also usable while the server runs.
    ::testing::AssertionResult checkLogs() const;

  private:
    std::string mpm_;
    std::string dir_;
    std::string setupError_;
    uint16_t port_ = 0;
    int portHold_ = -1; // keeps the port number taken until the server listens
    pid_t pid_ = 0;
    bool asan_ = false;
    bool root_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string user_, group_;
    std::string logLevel_ = "warn";
    std::string modules_;
    std::string config_;
    std::string mpmConfig_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::string> allowed_;

    bool own(const std::string &path, bool writable) const;
    std::string configText() const;
};

#endif
