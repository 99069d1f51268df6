// The core's request path end to end: varnexHandleRequest with the fake web server's
// callbacks, the configuration loaded from a file, and a loopback application server in
// this process. Reports requests per second over kept-alive connections (GETs, and POSTs
// whose body fits the post buffer or streams), and the growth of the peak resident set while
// a 100 MB answer is relayed (it stays near the chunk size, whatever the body's size). With
// request metrics, and with ARM on against our agent: each request then also goes through
// the adapter's ARM steps (record, start, stop), so that the difference to request metrics
// alone is ARM's cost per request.
#include <cstdlib>
#include <string>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "vx_arm.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_fake_server.h"
#include "vx_reqmetrics.h"
#include "vx_request_info.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"

#ifndef VX_ARM4_LIB
#define VX_ARM4_LIB ""
#endif

namespace
{

// Request metrics for every request, no trace line; ARM as `arm` says.
std::string requestMetricsXml(bool arm)
{
    return std::string("<RequestMetrics rmEnabled=\"true\" armEnabled=\"") +
           (arm ? "true" : "false") + "\" loggingEnabled=\"false\" traceLevel=\"NONE\"/>";
}

std::string configXml(uint16_t port, const std::string &more = "")
{
    return "<Config RefreshInterval=\"-1\" ResponseChunkSize=\"64\">"
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
           "<ServerGroup Name=\"g\"><Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" "
           "Port=\"" +
           std::to_string(port) +
           "\" Protocol=\"http\"/></Server></ServerGroup>"
           "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/>" +
           more + "</Config>";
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
    explicit Rig(const VxTestAnswer &answer, const std::string &more = "")
    {
        if (!backend.start()) {
            return;
        }
        backend.setDefaultAnswer(answer);
        varnexTerminate();
        file.write(configXml(backend.port(), more));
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

// The agent's files for one benchmark: none, or the record file (one line per request) in a
// directory of its own.
struct AgentFiles {
    TempConfigFile dir;
    explicit AgentFiles(bool records)
    {
        unsetenv("VX_ARM4_CALLS");
        unsetenv("VX_ARM4_FAIL");
        if (records) {
            setenv("VX_ARM4_RECORD", (dir.dir() + "/records.jsonl").c_str(), 1);
        } else {
            unsetenv("VX_ARM4_RECORD");
        }
    }
    ~AgentFiles()
    {
        if (getenv("VX_ARM4_RECORD") != nullptr) {
            unlink((dir.dir() + "/records.jsonl").c_str());
            unsetenv("VX_ARM4_RECORD");
        }
    }
};

// Arg 0: request metrics only; 1: ARM on, the agent keeping transactions in memory; 2: ARM
// on, the agent also writing each one's record.
void BM_ForwardMeasured(benchmark::State &state)
{
    const bool arm = state.range(0) > 0;
    AgentFiles files(state.range(0) == 2);
    armSetLibraryForTest(VX_ARM4_LIB);
    Rig rig(VxTestAnswer::ok(std::string(16, 'x')), requestMetricsXml(arm));
    Config *config = varnexGetConfig();
    const ReqMetrics *rm = configGetReqMetrics(config);
    armInitArgs *handle = nullptr;
    if (arm) {
        // The child's application, as the adapter makes it at child start.
        handle = armCreate();
        armInitArgsSetGroupName(handle, "bench");
        armInitArgsSetProcessId(handle, "0000000001");
        _armInitialize(handle, time(nullptr));
    }
    if (!rig.ok || config == nullptr || (arm && armIsInitialized(handle) == 0)) {
        state.SkipWithError("set-up failed (ARM agent loaded and initialised?)");
    } else {
        for (auto _ : state) {
            VxFakeExchange browser({.uri = "/app/x"});
            RequestInfo *info = browser.info();
            if (arm) {
                // The adapter's steps: the record at the claim, the start in fixups.
                info->armReq = armReqCreate(rm);
                info->armHandle = handle;
                armStart(info, nullptr, rm);
            }
            const int rc = varnexHandleRequest(info);
            if (arm && info->armReq != nullptr) {
                // The stop in the logger.
                armStop(info->armReq->tranHandle, 200);
                armReqDestroy(info->armReq);
                info->armReq = nullptr;
            }
            if (rc != 0) {
                state.SkipWithError("request failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    varnexReleaseConfig(config);
    _armUnInitialize(handle);
    armDestroy(handle);
}
BENCHMARK(BM_ForwardMeasured)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The ARM work of one request on its own, without the exchange, whose time on a loaded
// machine varies far more than ARM costs. Arg 0: ARM off, the two block steps the forwarding
// loop takes per try, which is all a request pays then. 1: ARM on, a request's whole ARM
// work (the adapter's Config reference, record, start, one block, stop) with the agent
// keeping transactions in memory; 2: the same with the agent writing each one's record.
void BM_ArmRequestSteps(benchmark::State &state)
{
    const bool arm = state.range(0) > 0;
    AgentFiles files(state.range(0) == 2);
    armSetLibraryForTest(VX_ARM4_LIB);
    Rig rig(VxTestAnswer::ok("x"), requestMetricsXml(arm));
    Config *config = varnexGetConfig();
    const ReqMetrics *rm = configGetReqMetrics(config);
    armInitArgs *handle = armCreate();
    armInitArgsSetGroupName(handle, "bench");
    armInitArgsSetProcessId(handle, "0000000001");
    if (arm) {
        _armInitialize(handle, time(nullptr));
    }
    VxFakeExchange browser({.uri = "/app/x"});
    RequestInfo *info = browser.info();
    info->reqMetricsCorrelator = reqMetricsReqStart(rm, info);
    if (!rig.ok || config == nullptr || (arm && armIsInitialized(handle) == 0)) {
        state.SkipWithError("set-up failed (ARM agent loaded and initialised?)");
    } else if (!arm) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(startArmBlock(rm, info));
            benchmark::DoNotOptimize(stopArmBlock(rm, info));
        }
    } else {
        for (auto _ : state) {
            Config *held = varnexGetConfig();
            info->armReq = armReqCreate(rm);
            info->armHandle = handle;
            armStart(info, nullptr, rm);
            if (startArmBlock(rm, info) != 1 || stopArmBlock(rm, info) != 1) {
                state.SkipWithError("no block");
                break;
            }
            armStop(info->armReq->tranHandle, 200);
            armReqDestroy(info->armReq);
            info->armReq = nullptr;
            varnexReleaseConfig(held);
        }
    }
    state.SetItemsProcessed(state.iterations());
    info->reqMetricsCorrelator = nullptr;
    varnexReleaseConfig(config);
    _armUnInitialize(handle);
    armDestroy(handle);
}
BENCHMARK(BM_ArmRequestSteps)->Arg(0)->Arg(1)->Arg(2);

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
