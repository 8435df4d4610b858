// Order-0 allocate/free pairs and bursts of 10,000 allocations then frees,
// through the page allocator on the simulated RAM and through the host's
// malloc(4096)/free in the same run. Neither side touches the memory it
// hands out.
#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

#include <cstdlib>
#include <malloc.h>

#include "../../tests/unit/mm/boot_memory.h"
#include <vector>

namespace {

constexpr int BURST = 10000;

// Hands the simulated RAM to the page allocator as start-up does.
void boot_page_allocator()
{
    mmtest::describe_host_memory_and_zones();
    orvek::mm_core_init();
    orvek::setup_per_cpu_pageset();
    orvek::init_per_zone_wmark_min();
}

void BM_PageAllocFreePair(benchmark::State& state)
{
    for (auto _ : state) {
        orvek::page* p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
        benchmark::DoNotOptimize(p);
        orvek::__free_pages(p, 0);
    }
}

void BM_MallocFreePair(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = std::malloc(4096);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void BM_PageAllocBurst(benchmark::State& state)
{
    std::vector<orvek::page*> pages(BURST);
    for (auto _ : state) {
        for (auto& p : pages)
            p = orvek::alloc_pages(orvek::GFP_KERNEL, 0);
        benchmark::DoNotOptimize(pages.data());
        for (auto* p : pages)
            orvek::__free_pages(p, 0);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

void BM_MallocBurst(benchmark::State& state)
{
    std::vector<void*> blocks(BURST);
    for (auto _ : state) {
        for (auto& b : blocks)
            b = std::malloc(4096);
        benchmark::DoNotOptimize(blocks.data());
        for (auto* b : blocks)
            std::free(b);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

BENCHMARK(BM_PageAllocFreePair);
BENCHMARK(BM_MallocFreePair);
BENCHMARK(BM_PageAllocBurst);
BENCHMARK(BM_MallocBurst);

}  // namespace

int main(int argc, char** argv)
{
    boot_page_allocator();
    // Like with like: the page allocator's memory stays resident, so the
    // host's heap keeps what a burst freed instead of returning it to the
    // system and faulting it back in on the next burst.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
