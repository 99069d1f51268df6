// The core's request path end to end: varnexHandleRequest with the fake web server's
// callbacks, the configuration loaded from a file, and a loopback application server in
// this process. Reports requests per second over kept-alive connections (GETs, and POSTs
// whose body fits the post buffer or streams), and the growth of the peak resident set while
// a 100 MB answer is relayed (it stays near the chunk size, whatever the body's size).
#include <string>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "vx_common.h"
#include "vx_fake_server.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"

namespace
{

std::string configXml(uint16_t port)
{
    return "<Config RefreshInterval=\"-1\" ResponseChunkSize=\"64\">"
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
           "<ServerGroup Name=\"g\"><Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" "
           "Port=\"" +
           std::to_string(port) +
           "\" Protocol=\"http\"/></Server></ServerGroup>"
           "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/></Config>";
}

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One loaded configuration and one application server for a benchmark's run.
struct Rig {
    VxFakeCallbacksScope callbacks;
    VxTestBackend backend{"s1"};
    TempConfigFile file;
    bool ok = false;
    explicit Rig(const VxTestAnswer &answer)
    {
        if (!backend.start()) {
            return;
        }
        backend.setDefaultAnswer(answer);
        varnexTerminate();
        file.write(configXml(backend.port()));
        VxStartInfo start{file.path().c_str(), "bench"};
        ok = varnexInit(&start) == 0;
    }
    ~Rig()
    {
        varnexTerminate();
    }
};

void BM_ForwardKeptAlive(benchmark::State &state)
{
    Rig rig(VxTestAnswer::ok(std::string(static_cast<size_t>(state.range(0)), 'x')));
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        VxFakeExchange browser({.uri = "/app/x"});
        if (varnexHandleRequest(browser.info()) != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["connections"] = rig.backend.connectionCount();
}
BENCHMARK(BM_ForwardKeptAlive)->Arg(16)->Arg(16384)->UseRealTime();

// POSTs over kept-alive connections, the body echoed: one that fits the post buffer (read
// from the browser before a server is chosen) and one that streams through.
void BM_ForwardPostKeptAlive(benchmark::State &state)
{
    Rig rig(VxTestAnswer{.echoBody = true});
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const auto bytes = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        VxFakeRequest request{.method = "POST", .uri = "/app/x", .generatedBodyBytes = bytes};
        request.keepBody = false;
        VxFakeExchange browser(request);
        if (varnexHandleRequest(browser.info()) != 0 || browser.reply().bodyLength != bytes) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["connections"] = rig.backend.connectionCount();
}
BENCHMARK(BM_ForwardPostKeptAlive)->Arg(1024)->Arg(32768)->Arg(262144)->UseRealTime();

void BM_Relay100MB(benchmark::State &state)
{
    const uint64_t size = 100ull << 20;
    Rig rig(VxTestAnswer{.generatedBodyBytes = size});
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const long before = peakRssKiB();
    for (auto _ : state) {
        VxFakeRequest request{.uri = "/app/x"};
        request.keepBody = false;
        VxFakeExchange browser(request);
        if (varnexHandleRequest(browser.info()) != 0 || browser.reply().bodyLength != size) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakRssKiB() - before);
}
BENCHMARK(BM_Relay100MB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
