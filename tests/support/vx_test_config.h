// Configuration files for tests: a temporary file that can be rewritten in place, replaced
// atomically or removed, and a parse of a text with the module's parser.
#ifndef VX_TEST_CONFIG_H
#define VX_TEST_CONFIG_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vx_config_parser.h"

class TempConfigFile
{
  public:
    TempConfigFile()
    {
        const char *dir = getenv("TMPDIR");
        dir_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vxcfgXXXXXX";
        if (mkdtemp(dir_.data()) == nullptr) {
            dir_.clear();
        }
        path_ = dir_ + "/plugin-cfg.xml";
    }
    explicit TempConfigFile(const std::string &text) : TempConfigFile()
    {
        write(text);
    }
    ~TempConfigFile()
    {
        unlink(path_.c_str());
        unlink((path_ + ".new").c_str());
        rmdir(dir_.c_str());
    }
    TempConfigFile(const TempConfigFile &) = delete;
    TempConfigFile &operator=(const TempConfigFile &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    const std::string &dir() const
    {
        return dir_;
    }
    // Rewrites the file in place (a reader may see it half written).
    bool write(const std::string &text) const
    {
        FILE *file = fopen(path_.c_str(), "wb");
        if (file == nullptr) {
            return false;
        }
        bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
        return fclose(file) == 0 && ok;
    }
    // Writes a new file beside it and renames it over the old one.
    bool replace(const std::string &text) const
    {
        std::string fresh = path_ + ".new";
        FILE *file = fopen(fresh.c_str(), "wb");
        if (file == nullptr) {
            return false;
        }
        bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
        ok = fclose(file) == 0 && ok;
        return ok && rename(fresh.c_str(), path_.c_str()) == 0;
    }
    bool remove() const
    {
        return unlink(path_.c_str()) == 0;
    }

  private:
    std::string dir_;
    std::string path_;
};

// A parse of `text` with the module's parser, without the file's log and without copies of
// errors on the console. The parser (and its Config) is destroyed with this object.
class ParsedConfig
{
  public:
    explicit ParsedConfig(const std::string &text, bool useFileLog = false) : file_(text)
    {
        parser_ = configParserCreate(file_.path().c_str());
        configParserSetUseFileLog(parser_, useFileLog ? 1 : 0);
        configParserSetConsoleEcho(parser_, 0);
        ok_ = configParserParse(parser_) != 0;
    }
    ~ParsedConfig()
    {
        configParserDestroy(parser_, 1);
    }
    ParsedConfig(const ParsedConfig &) = delete;
    ParsedConfig &operator=(const ParsedConfig &) = delete;

    bool ok() const
    {
        return ok_;
    }
    int status() const
    {
        return configParserGetStatus(parser_);
    }
    Config *config() const
    {
        return configParserGetConfig(parser_);
    }
    ConfigParser *parser() const
    {
        return parser_;
    }
    const TempConfigFile &file() const
    {
        return file_;
    }

  private:
    TempConfigFile file_;
    ConfigParser *parser_ = nullptr;
    bool ok_ = false;
};

#endif
