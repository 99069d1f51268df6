// Debian's varnishd as a child of the test, an independent ESI processor to compare pages
// with: on a free 127.0.0.1 port, in a work directory of its own (-n), with a VCL of the
// test's own, stopped by its PID.
//
//     VxTestVarnish varnish;
//     ASSERT_TRUE(varnish.start(vcl, {"max_esi_depth=3"}));  // -p parameters
//     ... vxTestHttpGet(varnish.port(), "/app/page") ...
//     EXPECT_TRUE(varnish.stop());                         // SIGTERM, wait, then the group
//
// The temp dir (${TMPDIR:-/tmp}/vx-varnish-XXXXXX) goes at destruction unless VX_TEST_LEAVE=1.
// A missing varnishd is a failure that says so, never a skip.
#ifndef VX_TEST_VARNISH_H
#define VX_TEST_VARNISH_H

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

inline constexpr const char *VX_TEST_VARNISHD = "/usr/sbin/varnishd";

class VxTestVarnish
{
  public:
    VxTestVarnish();
    ~VxTestVarnish(); // stop() when running (failures reported), then the temp dir goes
    VxTestVarnish(const VxTestVarnish &) = delete;
    VxTestVarnish &operator=(const VxTestVarnish &) = delete;

    static ::testing::AssertionResult installed();

    // Writes `vcl`, starts `varnishd -F` with it and `parameters` (each "name=value", given
    // as -p) and waits until its port accepts connections.
    ::testing::AssertionResult start(std::string_view vcl,
                                     const std::vector<std::string> &parameters = {});
    // SIGTERM to the manager, a bounded wait, then SIGKILL to whatever of its group is left.
    ::testing::AssertionResult stop();
    bool running() const;
    uint16_t port() const;
    pid_t pid() const;
    const std::string &dir() const;
    std::string log() const; // what varnishd wrote to its standard output and error

  private:
    std::string dir_;
    std::string setupError_;
    uint16_t port_ = 0;
    pid_t pid_ = 0;
};

#endif
