// Costs that every request pays: pool allocation, and log calls above the current level.
#include <benchmark/benchmark.h>

#include "lib_mpool.h"
#include "vx_log.h"
#include "vx_memory.h"

namespace
{

void BM_PoolRequestLifetime(benchmark::State &state)
{
    const auto pieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        VxOwned<MPool, mpoolDestroy> pool(mpoolCreate());
        for (int i = 0; i < pieces; ++i) {
            benchmark::DoNotOptimize(mpoolAlloc(pool.get(), 40));
        }
    }
    state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_PoolRequestLifetime)->Arg(16)->Arg(256)->Arg(1024);

void BM_LogBelowLevel(benchmark::State &state)
{
    // The default log is at ERROR: a debug line must cost a load and a compare.
    const char *uri = "/app/some/path";
    for (auto _ : state) {
        VX_DEBUG("vx_common: bench: uri='%s' port=%d", uri, 80);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogBelowLevel);

} // namespace
