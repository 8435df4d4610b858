// kmalloc's size-class paths on the simulated RAM against the host's
// malloc/free in the same run: allocate/free pairs (the per-CPU slab's
// lockless fast path) with the size a run-time value, a compile-time
// constant, and a constant with both fast paths inlined into the loop; and
// bursts of 10,000 objects (slab refills and the partial list).
#include <benchmark/benchmark.h>

#include <orvek/irqflags.h>
#include <orvek/slab.h>

#include "../../mm/slub_fast.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr int BURST = 10000;

void BM_KmallocFreePair(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = orvek::kmalloc(size, orvek::GFP_KERNEL);
        benchmark::DoNotOptimize(p);
        orvek::kfree(p);
    }
}

void BM_MallocFreePair(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// The same pairs with the size known when compiling, as at most kmalloc
// call sites (kmalloc(sizeof(...))); malloc gets the same constant.
template <size_t Size>
void BM_KmallocFreePairConst(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = orvek::kmalloc(Size, orvek::GFP_KERNEL);
        benchmark::DoNotOptimize(p);
        orvek::kfree(p);
    }
}

template <size_t Size>
void BM_MallocFreePairConst(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = std::malloc(Size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// The constant-size pairs with kmalloc's and kfree's fast paths inlined
// into the loop: the same steps without the two calls, which only inlining
// both at every call site in the kernel would remove.
template <size_t Size>
void BM_KmallocFreePairInline(benchmark::State& state)
{
    for (auto _ : state) {
        orvek::kmem_cache* cache = orvek::kmalloc_caches[0][orvek::kmalloc_index_of(Size)];
        void* p = orvek::slab_alloc_node(cache, orvek::GFP_KERNEL, -1);
        benchmark::DoNotOptimize(p);
        orvek::kfree_fast(p);
    }
}

void BM_KmallocBurst(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    std::vector<void*> blocks(BURST);
    for (auto _ : state) {
        for (auto& b : blocks)
            b = orvek::kmalloc(size, orvek::GFP_KERNEL);
        benchmark::DoNotOptimize(blocks.data());
        for (void* b : blocks)
            orvek::kfree(b);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

void BM_MallocBurst(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    std::vector<void*> blocks(BURST);
    for (auto _ : state) {
        for (auto& b : blocks)
            b = std::malloc(size);
        benchmark::DoNotOptimize(blocks.data());
        for (void* b : blocks)
            std::free(b);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

BENCHMARK(BM_KmallocFreePair)->Arg(64)->Arg(512);
BENCHMARK(BM_MallocFreePair)->Arg(64)->Arg(512);
BENCHMARK_TEMPLATE(BM_KmallocFreePairConst, 64);
BENCHMARK_TEMPLATE(BM_KmallocFreePairConst, 512);
BENCHMARK_TEMPLATE(BM_KmallocFreePairInline, 64);
BENCHMARK_TEMPLATE(BM_KmallocFreePairInline, 512);
BENCHMARK_TEMPLATE(BM_MallocFreePairConst, 64);
BENCHMARK_TEMPLATE(BM_MallocFreePairConst, 512);
BENCHMARK(BM_KmallocBurst)->Arg(64)->Arg(512);
BENCHMARK(BM_MallocBurst)->Arg(64)->Arg(512);

}  // namespace

int main(int argc, char** argv)
{
    // The first request brings the simulated RAM, the page allocator and
    // slab up; the benchmarks then run as a task with interrupts enabled.
    orvek::kfree(orvek::kmalloc(8, orvek::GFP_KERNEL));
    orvek::local_irq_enable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
