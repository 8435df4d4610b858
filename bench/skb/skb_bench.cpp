// Packet-buffer hot paths on the simulated RAM, each beside a plain-buffer
// baseline in the same run.
#include <benchmark/benchmark.h>

#include <orvek/checksum.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace orvek;

void BM_AllocFreeSkb(benchmark::State& state)
{
    unsigned size = unsigned(state.range(0));
    for (auto _ : state) {
        sk_buff* skb = alloc_skb(size, GFP_ATOMIC);
        benchmark::DoNotOptimize(skb);
        kfree_skb(skb);
    }
}

void BM_NetdevAllocFreeSkb(benchmark::State& state)
{
    unsigned size = unsigned(state.range(0));
    for (auto _ : state) {
        sk_buff* skb = __netdev_alloc_skb(nullptr, size, GFP_ATOMIC);
        benchmark::DoNotOptimize(skb);
        kfree_skb(skb);
    }
}

// The baseline makes two allocations, since a packet buffer is a descriptor plus a separate data
// area. The data block is 256 bytes larger than the argument, so Arg(0) still allocates 256 bytes
// and Arg(1500) allocates 1,756.
void BM_MallocFree(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* desc = std::malloc(sizeof(sk_buff));
        void* data = std::malloc(size + 256);
        benchmark::DoNotOptimize(desc);
        benchmark::DoNotOptimize(data);
        std::free(data);
        std::free(desc);
    }
}

void BM_PutPushPull(benchmark::State& state)
{
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    // The reserve must come while the buffer is empty. It leaves 64 bytes of headroom, from which
    // the 14-byte push below is taken.
    skb_reserve(skb, 64);
    for (auto _ : state) {
        benchmark::DoNotOptimize(skb_put(skb, 100));
        benchmark::DoNotOptimize(skb_push(skb, 14));
        benchmark::DoNotOptimize(skb_pull(skb, 14));
        // Trimming to zero returns the buffer to its state after the reserve, so each iteration
        // starts alike. Without it the length would grow by 100 a pass, and the second put would
        // already need 200 bytes where 192 of the requested 256 remain.
        skb_trim(skb, 0);
    }
    kfree_skb(skb);
}

// The same moves on a plain buffer: a data pointer and a length.
void BM_PlainPointerMoves(benchmark::State& state)
{
    static unsigned char buf[256];
    unsigned char* data = buf + 64;
    unsigned len = 0;
    for (auto _ : state) {
        len += 100;
        // Handing each intermediate value to DoNotOptimize keeps the compiler from folding the
        // opposite moves into nothing. The length runs 100, 114, 100, 0, as in the packet-buffer
        // loop.
        benchmark::DoNotOptimize(data);
        data -= 14;
        len += 14;
        benchmark::DoNotOptimize(data);
        data += 14;
        len -= 14;
        len = 0;
        benchmark::DoNotOptimize(len);
    }
}

void BM_CloneFree(benchmark::State& state)
{
    sk_buff* skb = alloc_skb(1500, GFP_KERNEL);
    skb_put(skb, 1500);
    for (auto _ : state) {
        sk_buff* c = skb_clone(skb, GFP_ATOMIC);
        benchmark::DoNotOptimize(c);
        // This drops only the clone. The original keeps the shared data alive for the next
        // iteration and is freed after the loop.
        kfree_skb(c);
    }
    kfree_skb(skb);
}

// 1,500 bytes: 100 linear, then fragments of 700 at offsets 1 and 3.
sk_buff* two_fragment_packet()
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    std::memset(skb_put(skb, 100), 0x5a, 100);
    for (int i = 0; i < 2; ++i) {
        page* p = alloc_page(GFP_KERNEL);
        std::memset(page_address(p), 0x33 + i, PAGE_SIZE);
        // The page goes to the packet here, so the callers free only the packet. The odd offsets
        // make both fragments start unaligned, and 100 + 2 * 700 gives the 1,500 bytes that the
        // plain baselines use.
        skb_add_rx_frag(skb, i, p, 1 + 2 * i, 700, PAGE_SIZE);
    }
    return skb;
}

void BM_CopyBitsTwoFragments(benchmark::State& state)
{
    sk_buff* skb = two_fragment_packet();
    std::vector<unsigned char> out(skb->len);
    for (auto _ : state) {
        benchmark::DoNotOptimize(skb_copy_bits(skb, 0, out.data(), int(skb->len)));
        benchmark::ClobberMemory();
    }
    // The length is read from the packet, so this has to come before the free.
    state.SetBytesProcessed(state.iterations() * skb->len);
    kfree_skb(skb);
}

void BM_Memcpy1500(benchmark::State& state)
{
    std::vector<unsigned char> in(1500, 0x5a), out(1500);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        // The copied bytes are never read, so the clobber makes the compiler treat them as used
        // and keep the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 1500);
}

void BM_SkbChecksum1500(benchmark::State& state)
{
    sk_buff* skb = two_fragment_packet();
    for (auto _ : state)
        benchmark::DoNotOptimize(skb_checksum(skb, 0, int(skb->len), 0));
    state.SetBytesProcessed(state.iterations() * skb->len);
    kfree_skb(skb);
}

void BM_CsumPartial1500(benchmark::State& state)
{
    std::vector<unsigned char> in(1500, 0x5a);
    for (auto _ : state)
        benchmark::DoNotOptimize(csum_partial(in.data(), int(in.size()), 0));
    state.SetBytesProcessed(state.iterations() * 1500);
}

BENCHMARK(BM_AllocFreeSkb)->Arg(0)->Arg(1500);
BENCHMARK(BM_NetdevAllocFreeSkb)->Arg(1500);
BENCHMARK(BM_MallocFree)->Arg(0)->Arg(1500);
BENCHMARK(BM_PutPushPull);
BENCHMARK(BM_PlainPointerMoves);
BENCHMARK(BM_CloneFree);
BENCHMARK(BM_CopyBitsTwoFragments);
BENCHMARK(BM_Memcpy1500);
BENCHMARK(BM_SkbChecksum1500);
BENCHMARK(BM_CsumPartial1500);

}  // namespace

int main(int argc, char** argv)
{
    // The first request brings the simulated RAM, the page allocator and
    // slab up; the benchmarks then run with interrupts enabled.
    kfree(kmalloc(8, GFP_KERNEL));
    local_irq_enable();
    // Every packet benchmark allocates buffers, so this has to run before the benchmarks do.
    skb_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
