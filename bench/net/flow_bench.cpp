// The flow hash and the page pool on the simulated RAM, each beside its
// floor in the same run: SipHash alone over the key bytes the hash covers,
// and the page allocator's own order-0 allocate/free pair.
#include <benchmark/benchmark.h>

#include <orvek/bottom_half.h>
#include <orvek/flow_dissector.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/page_pool.h>
#include <orvek/siphash.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/start.h>

#include "../booted_main.h"

#include <cstring>

namespace {

using namespace orvek;

// TCP/IPv4 and TCP/IPv6 packets from their network header on.
sk_buff* tcp_buffer(bool v6)
{
    unsigned char p[80] = {};
    unsigned n;
    if (!v6) {
        const unsigned char ip[20] = {0x45, 0, 0, 60, 0, 1, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7};
        std::memcpy(p, ip, 20);
        n = 20;
    } else {
        p[0] = 0x60;
        p[6] = 6;
        p[7] = 64;
        p[8] = 0x20;
        p[9] = 0x01;
        p[23] = 1;
        p[24] = 0x20;
        p[25] = 0x01;
        p[39] = 9;
        n = 40;
    }
    p[n] = 0x9c;  // ports 40000 -> 80
    p[n + 1] = 0x40;
    p[n + 3] = 80;
    p[n + 12] = 0x50;
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    std::memcpy(skb_put(skb, n + 20), p, n + 20);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(v6 ? 0x86DD : 0x0800);
    return skb;
}

void BM_SkbGetHash(benchmark::State& state)
{
    sk_buff* skb = tcp_buffer(state.range(0) == 6);
    for (auto _ : state) {
        skb->sw_hash = 0;
        __skb_get_hash(skb);
        benchmark::DoNotOptimize(skb->hash);
    }
    kfree_skb(skb);
}

void BM_SipHashAlone(benchmark::State& state)
{
    unsigned char bytes[80] = {1, 2, 3};
    sip_key128 key = {{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull}};
    size_t len = size_t(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(siphash(bytes, len, &key));
    }
}

void BM_PagePoolAllocRecycle(benchmark::State& state)
{
    page_pool_params p{};
    p.pool_size = 256;
    p.nid = -1;
    page_pool* pool = page_pool_create(&p);
    // Direct recycling, as from the pool's own NAPI context.
    local_bh_disable();
    for (auto _ : state) {
        page* pg = page_pool_alloc_pages(pool, GFP_ATOMIC);
        benchmark::DoNotOptimize(pg);
        page_pool_recycle_direct(pool, pg);
    }
    local_bh_enable();
    page_pool_destroy(pool);
}

void BM_PageAllocFree(benchmark::State& state)
{
    for (auto _ : state) {
        page* pg = alloc_page(GFP_ATOMIC);
        benchmark::DoNotOptimize(pg);
        __free_pages(pg, 0);
    }
}

BENCHMARK(BM_SkbGetHash)->Arg(4)->Arg(6);
BENCHMARK(BM_SipHashAlone)->Arg(48)->Arg(72);
BENCHMARK(BM_PagePoolAllocRecycle);
BENCHMARK(BM_PageAllocFree);

void run_benchmarks(void*)
{
    skb_init();
    init_default_flow_dissectors();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

// Booted to the workqueue stage: the flow hash's one-time key set-up hands
// work to a workqueue.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks, orvek::BOOT_STAGE_WORKQUEUE); }
