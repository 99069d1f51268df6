// Makes a real log file the current log for one test, and reads its lines back.
#ifndef VX_LOG_CAPTURE_H
#define VX_LOG_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vx_log.h"

class LogCapture
{
  public:
    // A fresh file in $TMPDIR (or /tmp) opened at `level`; it becomes vxLog when `install`.
    explicit LogCapture(uint32_t level = LOG_TRACE, bool install = true)
    {
        const char *dir = getenv("TMPDIR");
        path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vxlogXXXXXX";
        int fd = mkstemp(path_.data());
        if (fd >= 0) {
            close(fd);
        }
        log_ = logCreate();
        logSetFilename(log_, path_.c_str());
        logSetLevel(log_, level);
        opened_ = logOpen(log_) == 1;
        if (install) {
            previous_ = vxLog.exchange(log_);
        }
    }
    ~LogCapture()
    {
        if (previous_ != nullptr) {
            vxLog.store(previous_);
        }
        logSetLogFunc(log_, nullptr); // a Log with a line function survives logClose
        logClose(log_);
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    Log *log() const
    {
        return log_;
    }
    bool opened() const
    {
        return opened_;
    }
    const std::string &path() const
    {
        return path_;
    }

    // Every line written so far, whole.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::ifstream in(path_, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // The lines with the prefix "[time] pid tid - " cut off: "WORD: message".
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const std::string &line : lines()) {
            size_t at = line.find(" - ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        return out;
    }

    // Whether some line's message ("WORD: message") contains `text`.
    bool contains(const std::string &text) const
    {
        for (const std::string &m : messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    std::string path_;
    Log *log_ = nullptr;
    Log *previous_ = nullptr;
    bool opened_ = false;
};

#endif
