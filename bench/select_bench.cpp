// Server selection under contention: many request threads choosing from one cluster, each
// choice reported and released as a request does, so every step takes the group's mutex.
#include <ctime>
#include <mutex>

#include <benchmark/benchmark.h>

#include "vx_common.h"
#include "vx_memory.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

// A cluster of four weighted servers, one per scheme, shared by every thread of a run.
ServerGroup *cluster(int32_t scheme)
{
    static VxOwned<ServerGroup, serverGroupDestroy> groups[3];
    static std::once_flag once[3];
    std::call_once(once[scheme], [scheme] {
        ServerGroup *group = serverGroupCreate();
        serverGroupSetName(group, "cluster");
        serverGroupSetLoadBalance(group, scheme);
        const char *names[] = {"s4", "s3", "s2", "s1"};
        int32_t weights[] = {1, 2, 3, 4};
        for (int i = 0; i < 4; ++i) {
            Server *server = serverCreate();
            serverSetName(server, names[i]);
            serverSetWLBMaxWt(server, weights[i]);
            serverGroupAddServer(group, server);
        }
        normalizeServerGroupWeights(group);
        groups[scheme].reset(group);
    });
    return groups[scheme].get();
}

void BM_FindServer(benchmark::State &state)
{
    auto scheme = static_cast<int32_t>(state.range(0));
    ServerGroup *group = cluster(scheme);
    RequestInfo info;
    requestInfoInit(&info);
    info.requestTime = time(nullptr);
    for (auto _ : state) {
        Request request;
        requestInit(&request);
        requestSetRequestInfo(&request, &info);
        requestSetServerGroup(&request, group);
        if (varnexFindServer(&request) != VX_OK) {
            state.SkipWithError("no server");
            break;
        }
        varnexReportServerStatus(&request, VX_OK);
        varnexReleaseServer(&request);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindServer)
        ->ArgName("roundrobin1_random2")
        ->Arg(VX_LB_ROUND_ROBIN)
        ->Arg(VX_LB_RANDOM)
        ->ThreadRange(1, 16)
        ->UseRealTime();

} // namespace
