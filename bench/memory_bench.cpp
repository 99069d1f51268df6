// Whether the core's memory stays flat: the heap in use (mallinfo2) and the resident set
// after many kept-alive requests through varnexHandleRequest, and after many reloads of the
// configuration file, each measured after a warm-up. The counters are the growth per 100 000
// requests and per 200 reloads; both should stay near 0.
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>

#include <benchmark/benchmark.h>

#include "vx_common.h"
#include "vx_fake_server.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"

namespace
{

// The log level changes with every generation, as an operator raising and lowering it does.
std::string configXml(uint16_t port, int generation, const std::string &logPath)
{
    return std::string("<Config RefreshInterval=\"-1\" ResponseChunkSize=\"64\"><Log LogLevel=\"") +
           (generation % 2 == 0 ? "Error" : "Warn") + "\" Name=\"" + logPath +
           "\"/><!-- generation " + std::to_string(generation) +
           " --><Property Name=\"esiEnable\" Value=\"false\"/>"
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
           "<ServerGroup Name=\"g\"><Server Name=\"s1\" CloneID=\"c1\"><Transport "
           "Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(port) +
           "\" Protocol=\"http\"/></Server></ServerGroup>"
           "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/></Config>";
}

size_t heapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

long residentKiB()
{
    FILE *status = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kib = strtol(line + 6, nullptr, 10);
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib;
}

struct Rig {
    VxFakeCallbacksScope callbacks;
    VxTestBackend backend{"s1"};
    TempConfigFile file;
    TempConfigFile log;
    int generation = 0;
    int requests = 0;
    bool ok = false;
    Rig()
    {
        if (!backend.start()) {
            return;
        }
        varnexTerminate();
        file.write(configXml(backend.port(), generation, log.path()));
        VxStartInfo start{file.path().c_str(), "bench"};
        ok = varnexInit(&start) == 0;
    }
    ~Rig()
    {
        varnexTerminate();
    }
    bool request(const char *uri)
    {
        // The back end keeps a record of every request: forget them, they are not the core's.
        if (++requests % 1000 == 0) {
            backend.reset();
        }
        VxFakeExchange browser(
                {.uri = uri, .headers = {{"Cookie", "JSESSIONID=0000abcd:c1"}}, .keepBody = false});
        return varnexHandleRequest(browser.info()) == 0;
    }
    bool reload()
    {
        return file.replace(configXml(backend.port(), ++generation, log.path())) &&
               varnexUpdateConfig() == 0;
    }
};

// Growth over `rounds` of `step` after `warmUp` of them.
template <typename Step>
bool measure(benchmark::State &state, int warmUp, int rounds, Step step)
{
    for (int i = 0; i < warmUp; ++i) {
        if (!step(i)) {
            return false;
        }
    }
    malloc_trim(0);
    const size_t heapBefore = heapInUse();
    const long rssBefore = residentKiB();
    for (int i = 0; i < rounds; ++i) {
        if (!step(i)) {
            return false;
        }
    }
    malloc_trim(0);
    state.counters["heap_growth_bytes"] = static_cast<double>(static_cast<long long>(heapInUse()) -
                                                              static_cast<long long>(heapBefore));
    state.counters["rss_growth_KiB"] = static_cast<double>(residentKiB() - rssBefore);
    return true;
}

void BM_MemoryOver100000Requests(benchmark::State &state)
{
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!measure(state, 20000, 100000, [&](int i) {
                return rig.request(i % 2 == 0 ? "/app/a" : "/app/b/page;jsessionid=0000ab:c1");
            })) {
            state.SkipWithError("request failed");
        }
    }
}
BENCHMARK(BM_MemoryOver100000Requests)->Iterations(1)->UseRealTime();

void BM_MemoryOver200Reloads(benchmark::State &state)
{
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!measure(state, 20, 200, [&](int) {
                rig.backend.reset();
                return rig.reload() && rig.request("/app/r");
            })) {
            state.SkipWithError("reload failed");
        }
    }
}
BENCHMARK(BM_MemoryOver200Reloads)->Iterations(1)->UseRealTime();

// What the web server's restart does to the core: its clean-up, then the start-up again.
void BM_MemoryOver200Restarts(benchmark::State &state)
{
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    VxStartInfo start{rig.file.path().c_str(), "bench"};
    for (auto _ : state) {
        if (!measure(state, 20, 200, [&](int) {
                rig.backend.reset();
                varnexTerminate();
                return varnexInit(&start) == 0 && rig.request("/app/r");
            })) {
            state.SkipWithError("restart failed");
        }
    }
}
BENCHMARK(BM_MemoryOver200Restarts)->Iterations(1)->UseRealTime();

} // namespace
