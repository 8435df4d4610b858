// Maple tree against a std::map interval map: inserting, looking up and
// erasing ranges, and finding a free range of a given size.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/maple_tree.h>
#include <orvek/rcupdate.h>

namespace {

// Runs the maple tree and interval_map, an ordered map keyed by range start, through matching
// pairs of benchmarks over the same ranges. Both sides of a pair draw their order or their random
// indexes from the same seed, so they see identical sequences. Each maple benchmark calls
// init_once before it touches a tree, and destroys the tree it made.
constexpr unsigned long STRIDE = 16;  // range k is [k*16, k*16+9]

// Adding one keeps the entry for k = 0 from being null, and the shift leaves the low three bits
// clear as in an aligned pointer: k = 0 gives 8, k = 2 gives 24.
void* val(unsigned long k) { return reinterpret_cast<void*>((k + 1) << 3); }

void init_once()
{
    // A benchmark function may be entered several times and in any selection, so the first one to
    // arrive does the set-up. There is no locking; the benchmarks here are single-threaded.
    static bool done;
    if (!done) {
        orvek::maple_tree_init();
        done = true;
    }
}

// Holds ranges with an inclusive end. The lookups rely on the ranges not overlapping, which insert
// does not check; a range with an existing start replaces the old one.
struct interval_map {
    struct item {
        unsigned long last;
        void* entry;
    };
    std::map<unsigned long, item> m;

    void insert(unsigned long first, unsigned long last, void* e) { m[first] = {last, e}; }
    void* load(unsigned long index) const
    {
        // Finds the first range that starts beyond index, so the one before it is the only
        // candidate. With [0,9] and [16,25], index 12 lands on 16, steps back to 0, and misses
        // because 9 < 12.
        auto it = m.upper_bound(index);
        if (it == m.begin())
            return nullptr;
        --it;
        return it->second.last >= index ? it->second.entry : nullptr;
    }
    void erase(unsigned long index)
    {
        // Any index inside a range removes the whole range. The test against begin() comes first
        // because stepping back from it is not allowed.
        auto it = m.upper_bound(index);
        if (it != m.begin() && (--it)->second.last >= index)
            m.erase(it);
    }
    // The lowest free window of size at or above min.
    bool empty_area(unsigned long min, unsigned long size, unsigned long* start) const
    {
        // The lowest address not yet ruled out. With [0,4] and [8,12] and size 8, it moves from 0
        // to 5, where 8 >= 13 fails, and then to 13, which is the answer.
        unsigned long next = min;
        for (auto it = m.lower_bound(min); it != m.end(); ++it) {
            if (it->first >= next + size) {
                *start = next;
                return true;
            }
            next = std::max(next, it->second.last + 1);
        }
        *start = next;
        // There is no upper limit, so the space after the last range is always accepted.
        return true;
    }
};

std::vector<unsigned long> shuffled(unsigned long n)
{
    std::vector<unsigned long> v(n);
    for (unsigned long i = 0; i < n; i++)
        v[i] = i;
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
    return v;
}

void fill(orvek::maple_tree* mt, unsigned long n)
{
    // Ascending order, with six free indexes between neighbours: [0,9], [16,25] and so on.
    for (unsigned long k = 0; k < n; k++)
        (void)orvek::mtree_store_range(mt, k * STRIDE, k * STRIDE + 9, val(k), orvek::GFP_KERNEL);
}

void BM_MapleInsert(benchmark::State& state)
{
    init_once();
    unsigned long n = state.range(0);
    auto order = shuffled(n);
    for (auto _ : state) {
        orvek::maple_tree mt;
        orvek::mt_init_flags(&mt, orvek::MT_FLAGS_ALLOC_RANGE);
        for (unsigned long k : order)
            (void)orvek::mtree_store_range(&mt, k * STRIDE, k * STRIDE + 9, val(k), orvek::GFP_KERNEL);
        // Teardown is part of the timed work, as it is for the std::map version, whose destructor
        // runs at the end of each iteration.
        orvek::mtree_destroy(&mt);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_MapInsert(benchmark::State& state)
{
    unsigned long n = state.range(0);
    auto order = shuffled(n);
    for (auto _ : state) {
        interval_map im;
        for (unsigned long k : order)
            im.insert(k * STRIDE, k * STRIDE + 9, val(k));
        benchmark::DoNotOptimize(im.m.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_MapleLookup(benchmark::State& state)
{
    init_once();
    unsigned long n = state.range(0);
    orvek::maple_tree mt;
    orvek::mt_init_flags(&mt, orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU);
    fill(&mt, n);
    std::mt19937 rng(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(orvek::mtree_load(&mt, rng() % (n * STRIDE)));
    state.SetItemsProcessed(state.iterations());
    orvek::mtree_destroy(&mt);
    // Waits for the node frees that the RCU-mode tree deferred, so that they do not run during a
    // later benchmark.
    orvek::rcu_barrier();
}

void BM_MapLookup(benchmark::State& state)
{
    unsigned long n = state.range(0);
    interval_map im;
    for (unsigned long k = 0; k < n; k++)
        im.insert(k * STRIDE, k * STRIDE + 9, val(k));
    std::mt19937 rng(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(im.load(rng() % (n * STRIDE)));
    state.SetItemsProcessed(state.iterations());
}

void BM_MapleErase(benchmark::State& state)
{
    init_once();
    unsigned long n = state.range(0);
    auto order = shuffled(n);
    for (auto _ : state) {
        // Erasing empties the tree, so each iteration needs a new one, built off the clock.
        state.PauseTiming();
        orvek::maple_tree mt;
        orvek::mt_init_flags(&mt, orvek::MT_FLAGS_ALLOC_RANGE);
        fill(&mt, n);
        state.ResumeTiming();
        for (unsigned long k : order)
            benchmark::DoNotOptimize(orvek::mtree_erase(&mt, k * STRIDE));
        orvek::mtree_destroy(&mt);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_MapErase(benchmark::State& state)
{
    unsigned long n = state.range(0);
    auto order = shuffled(n);
    for (auto _ : state) {
        state.PauseTiming();
        interval_map im;
        for (unsigned long k = 0; k < n; k++)
            im.insert(k * STRIDE, k * STRIDE + 9, val(k));
        state.ResumeTiming();
        for (unsigned long k : order)
            im.erase(k * STRIDE);
        benchmark::DoNotOptimize(im.m.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Ranges packed edge to edge, so that only the top end has a window of 8.
void BM_MapleGap(benchmark::State& state)
{
    init_once();
    unsigned long n = state.range(0);
    orvek::maple_tree mt;
    orvek::mt_init_flags(&mt, orvek::MT_FLAGS_ALLOC_RANGE);
    // Each range leaves three free indexes behind it, too few for 8. With n = 1000 the last range
    // ends at 7996, so the first fitting window starts at 7997.
    for (unsigned long k = 0; k < n; k++)
        (void)orvek::mtree_store_range(&mt, k * 8, k * 8 + 4, val(k), orvek::GFP_KERNEL);
    for (auto _ : state) {
        // The search leaves its result in the state, so each iteration starts from a new one.
        MA_STATE(mas, &mt, 0, 0);
        benchmark::DoNotOptimize(orvek::mas_empty_area(&mas, 0, 0xfffffffful, 8));
    }
    state.SetItemsProcessed(state.iterations());
    orvek::mtree_destroy(&mt);
}

// No gap before the end fits, so each search visits all n ranges.
void BM_MapGap(benchmark::State& state)
{
    unsigned long n = state.range(0);
    interval_map im;
    for (unsigned long k = 0; k < n; k++)
        im.insert(k * 8, k * 8 + 4, val(k));
    unsigned long start;
    for (auto _ : state) {
        // Together with the clobber below, this makes the compiler assume the map may have
        // changed, so the search cannot be moved out of the loop.
        benchmark::DoNotOptimize(im);
        benchmark::DoNotOptimize(im.empty_area(0, 8, &start));
        benchmark::DoNotOptimize(start);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MapleInsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapInsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapleLookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MapLookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MapleErase)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapErase)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapleGap)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MapGap)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
