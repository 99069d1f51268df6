// The ARM tests' rig: our agent (platform/arm4) loaded by path, its call log and record file
// in a temporary directory, and requests as the adapter hands them to vx_arm.
#ifndef VX_ARM_TEST_FIXTURE_H
#define VX_ARM_TEST_FIXTURE_H

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vx_arm.h"
#include "vx_reqmetrics.h"
#include "vx_request_info.h"

// Binds the full build of our agent; every test that calls into ARM starts with it.
inline void vxArmLoadAgent()
{
    armSetLibraryForTest(VX_ARM4_LIB);
    ASSERT_EQ(loadArmLibrary(), 1);
}

// The agent's call log and records switched on for one test, in a directory of its own; the
// fail switch is set with fail() and cleared at both ends.
class ArmAgentFiles
{
  public:
    ArmAgentFiles()
    {
        const char *tmp = getenv("TMPDIR");
        dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vxarmXXXXXX";
        if (mkdtemp(dir_.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        setenv("VX_ARM4_RECORD", records().c_str(), 1);
        setenv("VX_ARM4_CALLS", calls().c_str(), 1);
        unsetenv("VX_ARM4_FAIL");
    }
    ~ArmAgentFiles()
    {
        unsetenv("VX_ARM4_RECORD");
        unsetenv("VX_ARM4_CALLS");
        unsetenv("VX_ARM4_FAIL");
        unlink(records().c_str());
        unlink(calls().c_str());
        rmdir(dir_.c_str());
    }
    ArmAgentFiles(const ArmAgentFiles &) = delete;
    ArmAgentFiles &operator=(const ArmAgentFiles &) = delete;

    void fail(const char *switches) const
    {
        if (switches != nullptr) {
            setenv("VX_ARM4_FAIL", switches, 1);
        } else {
            unsetenv("VX_ARM4_FAIL");
        }
    }
    std::string records() const
    {
        return dir_ + "/records.jsonl";
    }
    std::string calls() const
    {
        return dir_ + "/calls.log";
    }
    static std::vector<std::string> lines(const std::string &path)
    {
        std::vector<std::string> out;
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> recordLines() const
    {
        return lines(records());
    }
    std::vector<std::string> callLines() const
    {
        return lines(calls());
    }
    // The functions called, in order.
    std::vector<std::string> callNames() const
    {
        std::vector<std::string> out;
        for (const std::string &line : callLines()) {
            out.push_back(line.substr(0, line.find(' ')));
        }
        return out;
    }
    // The call lines of one function.
    std::vector<std::string> callsOf(const std::string &function) const
    {
        std::vector<std::string> out;
        for (const std::string &line : callLines()) {
            if (line.rfind(function + " ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    size_t count(const std::string &function) const
    {
        return callsOf(function).size();
    }

  private:
    std::string dir_;
};

// The value of "key=" in a call-log line; "(absent)" when the line has no such field.
inline std::string armCallField(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "(absent)";
    }
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// An application handle as the adapter makes it at child start, not yet initialised.
inline armInitArgs *vxArmNewHandle()
{
    armInitArgs *handle = armCreate();
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(armInitArgsSetGroupName(handle, "Apache/2.4.57 (Debian)"), 1);
    EXPECT_EQ(armInitArgsSetProcessId(handle, "0000004711"), 1);
    return handle;
}

// A claimed request with the facts the transaction start reports, its ARM record made and
// the application handle set.
class ArmRequest
{
  public:
    explicit ArmRequest(armInitArgs *handle, const ReqMetrics *rm = nullptr, time_t now = 1000)
    {
        info_ = requestInfoCreate();
        EXPECT_NE(info_, nullptr);
        info_->hostname = "Shop.Example.COM";
        info_->port = 8080;
        info_->uri = "/shop/cart";
        info_->queryString = "item=7";
        info_->requestTime = now;
        ExtRequestInfo &ext = info_->extRequestInfo;
        ext.remoteAddr = "192.0.2.7";
        ext.protocol = "HTTP/1.1";
        ext.scheme = "HTTPS";
        ext.serverName = "shop.example.com";
        info_->armHandle = handle;
        info_->armReq = armReqCreate(rm);
    }
    ~ArmRequest()
    {
        armReqDestroy(info_->armReq);
        requestInfoDestroy(info_);
    }
    ArmRequest(const ArmRequest &) = delete;
    ArmRequest &operator=(const ArmRequest &) = delete;

    RequestInfo *info() const
    {
        return info_;
    }
    armReqArgs *req() const
    {
        return info_->armReq;
    }

  private:
    RequestInfo *info_ = nullptr;
};

#endif
