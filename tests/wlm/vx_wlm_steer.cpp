// A workload-management library for tests, steered by the request's own headers:
//   X-Wlm-Servers: host:port[:protocol],...   the records, in order ("-" as host: none,
//                                             "_" as host: empty); at most 16 listed
//   X-Wlm-Count: n                            numServers instead of the number listed
//   X-Wlm-Mode: decline | error | scribble    rc -1, rc 7, or overwrite the header records
// vplInit fails (rc 3) when the configuration file's path contains "initfail". Built a second
// time with VX_WLM_STEER_NO_HELLO, without vplHelloWorld.
//
// Extra exports let the tests see how it was called.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "vx_wlm.h"

extern "C" {
VX_WLM_EXPORT int vplTestInitCount(void);
VX_WLM_EXPORT int vplTestCallCount(void);
VX_WLM_EXPORT int vplTestHelloCount(void);
VX_WLM_EXPORT int vplTestViolations(void);
VX_WLM_EXPORT void vplTestLastConfigFile(char *buffer, int size);
}

struct HtHeader {
    char *name;
    char *value;
};

namespace
{

std::atomic<int> initCalls{0};
std::atomic<int> listCalls{0};
std::atomic<int> helloCalls{0};
std::atomic<int> violations{0};
std::mutex lastMutex;
std::string lastConfigFile; // guarded by lastMutex

const char *headerOf(const WlmHttpInfo *info, const char *name)
{
    for (int i = 0; i < info->numHeaders; ++i) {
        const HtHeader *h = info->headers[i];
        if (h != nullptr && h->name != nullptr && strcasecmp(h->name, name) == 0) {
            return h->value;
        }
    }
    return nullptr;
}

// Host texts live until this thread's next call; the plug-in copies them before that.
thread_local std::vector<std::string> hosts;

int fillServers(WlmHttpInfo *info, const char *list)
{
    hosts.clear();
    hosts.reserve(16);
    int listed = 0;
    std::string text = list;
    size_t start = 0;
    while (start <= text.size() && listed < 16) {
        size_t end = text.find(',', start);
        std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        if (item.empty()) {
            continue;
        }
        size_t colon = item.find(':');
        std::string host = item.substr(0, colon);
        int port = 0;
        int protocol = 1;
        if (colon != std::string::npos) {
            sscanf(item.c_str() + colon + 1, "%d:%d", &port, &protocol);
        }
        if (listed < WLM_MAX_SERVERS) {
            WlmServer &s = info->servers[listed];
            if (host == "-") {
                s.host = nullptr;
            } else {
                hosts.push_back(host == "_" ? std::string() : host);
                s.host = hosts.back().data();
            }
            s.port = port;
            s.protocol = protocol;
        }
        ++listed;
    }
    return listed;
}

} // namespace

extern "C" {

VX_WLM_EXPORT void vplInit(WlmHttpInfo *info)
{
    initCalls.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(lastMutex);
        lastConfigFile = info->configFile != nullptr ? info->configFile : "";
    }
    info->log(2, "steer: init %s", info->configFile != nullptr ? info->configFile : "(none)");
    info->rc =
            info->configFile != nullptr && strstr(info->configFile, "initfail") != nullptr ? 3 : 0;
}

VX_WLM_EXPORT void vplGetServerList(WlmHttpInfo *info)
{
    listCalls.fetch_add(1);
    if (info->rc != 0 || info->numServers != 0 || info->log == nullptr) {
        violations.fetch_add(1);
    }
    const char *mode = headerOf(info, "X-Wlm-Mode");
    if (mode != nullptr && strcmp(mode, "decline") == 0) {
        info->rc = -1;
        return;
    }
    if (mode != nullptr && strcmp(mode, "error") == 0) {
        info->rc = 7;
        return;
    }
    const char *list = headerOf(info, "X-Wlm-Servers");
    int listed = list != nullptr ? fillServers(info, list) : 0;
    const char *count = headerOf(info, "X-Wlm-Count");
    info->numServers = count != nullptr ? atoi(count) : listed;
    if (mode != nullptr && strcmp(mode, "scribble") == 0 && info->numHeaders > 0) {
        static char scribbled[] = "X-Scribbled";
        for (int i = 0; i < info->numHeaders; ++i) {
            info->headers[i]->name = scribbled;
        }
        info->headers[0] = nullptr;
    }
    info->rc = 0;
    info->log(1, "steer: %d servers for %s from %s", static_cast<int>(info->numServers),
              info->uri != nullptr ? info->uri : "(none)",
              info->remoteAddr != nullptr ? info->remoteAddr : "(none)");
}

#ifndef VX_WLM_STEER_NO_HELLO
VX_WLM_EXPORT int vplHelloWorld(void)
{
    helloCalls.fetch_add(1);
    return 42;
}
#endif

VX_WLM_EXPORT int vplTestInitCount(void)
{
    return initCalls.load();
}

VX_WLM_EXPORT int vplTestCallCount(void)
{
    return listCalls.load();
}

VX_WLM_EXPORT int vplTestHelloCount(void)
{
    return helloCalls.load();
}

VX_WLM_EXPORT int vplTestViolations(void)
{
    return violations.load();
}

VX_WLM_EXPORT void vplTestLastConfigFile(char *buffer, int size)
{
    std::lock_guard<std::mutex> guard(lastMutex);
    snprintf(buffer, static_cast<size_t>(size), "%s", lastConfigFile.c_str());
}

} // extern "C"
