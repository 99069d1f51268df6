// Fuzzes the configuration parser: the input is a configuration file, parsed as the module
// parses it (all elements, resolution at the end of Config, the echo with its masking), and
// every error path's release of what was built. The file's own log is never opened, and no
// WLM library it names is loaded.
//
// Host names are resolved numerically only: a fuzzer inventing names must not send name
// queries off the machine, so getaddrinfo is wrapped for this binary.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../fuzz_log.h"
#include "vx_config_parser.h"
#include "vx_log.h"

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **result);

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **result)
{
    using Real = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (real == nullptr) {
        return EAI_FAIL;
    }
    struct addrinfo numeric = {};
    if (hints != nullptr) {
        numeric = *hints;
    }
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(node, service, &numeric, result);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzLog();
    int fd = memfd_create("config_fuzz", 0);
    if (fd < 0) {
        return 0;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ConfigParser *parser = configParserCreate(path);
    if (parser != nullptr) {
        configParserSetUseFileLog(parser, 0);
        configParserSetConsoleEcho(parser, 0);
        configParserSetLoadLibraries(parser, 0); // no library a fuzzer names is ever opened
        (void) configParserParse(parser);
        configParserDestroy(parser, 1); // the Config too: nothing keeps it
    }
    close(fd);
    // The echo alone, also for texts the parser rejects.
    configParserEchoText(reinterpret_cast<const char *>(data), size);
    return 0;
}
