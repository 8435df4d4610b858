// dma_map_page_attrs and dma_unmap_page_attrs of a 1500-byte buffer (a
// full Ethernet frame) to the device, direct and bounced, in the same run.
#include <benchmark/benchmark.h>

#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/host/platform.h>
#include <orvek/page_alloc.h>
#include <orvek/start.h>
#include <orvek/swiotlb.h>

namespace {

orvek::device bench_dev;
// Limits the device to 32-bit bus addresses. The device holds a pointer to this variable, so it
// must outlive the device.
orvek::u64 bench_mask = 0xffffffff;
orvek::page* frame;

// force_bounce is a global setting, so each run sets it before its loop and the benchmarks can run
// in any order.
void map_unmap(benchmark::State& state, bool bounce)
{
    orvek::default_bounce_mem.force_bounce = bounce;
    for (auto _ : state) {
        // The buffer covers bytes 64 to 1563 of the page, so one page is enough. The unmap must
        // repeat the size and direction given here.
        orvek::dma_addr_t a = orvek::dma_map_page_attrs(&bench_dev, frame, 64, 1500, orvek::DMADIR_TO_DEVICE, 0);
        benchmark::DoNotOptimize(a);
        orvek::dma_unmap_page_attrs(&bench_dev, a, 1500, orvek::DMADIR_TO_DEVICE, 0);
    }
    state.SetBytesProcessed(state.iterations() * 1500);
}

void BM_MapDirect(benchmark::State& state) { map_unmap(state, false); }
void BM_MapBounced(benchmark::State& state) { map_unmap(state, true); }

BENCHMARK(BM_MapDirect);
BENCHMARK(BM_MapBounced);

// Runs inside the booted kernel, since it allocates a page. The device and frame must be ready
// before the benchmarks start, as map_unmap uses both unchecked.
void run_benchmarks(void*)
{
    orvek::device_initialize(&bench_dev);
    orvek::dev_set_name(&bench_dev, "bench-dma");
    bench_dev.dma_mask = &bench_mask;
    frame = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    orvek::host_boot(ORVEK_BENCH_DTB, orvek::BOOT_STAGE_WORKQUEUE);
    orvek::host_run_in_kernel(run_benchmarks, nullptr);
    benchmark::Shutdown();
    return 0;
}
