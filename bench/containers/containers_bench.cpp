// Red-black tree and XArray against std::map and std::unordered_map, at
// 1k, 100k and 1M elements, in one run.
//
//   cmake --build build/host --target bench_containers
//   build/host/bench/bench_containers
#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/radix-tree.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/xarray.h>

namespace {

// The tree links live inside the element, so linking one allocates nothing and the tree holds
// pointers into whatever storage owns the elements. That storage must neither move nor be freed
// while elements are linked, which is why the benchmarks size their vectors before the first
// rb_add.
struct keyed {
    uint32_t key;
    orvek::rb_node node;
};

// The fixed seed gives the tree and std::map the same key sequence at each size. Keys are raw
// 32-bit draws and duplicates are not removed: at 1,000,000 keys about n*n/2^33, some 116 pairs,
// can be expected to collide.
std::vector<uint32_t> shuffled_keys(size_t n)
{
    std::vector<uint32_t> keys(n);
    std::mt19937 rng(42);
    for (auto& k : keys)
        k = static_cast<uint32_t>(rng());
    return keys;
}

// A strict order: for equal keys it returns false both ways round.
inline bool keyed_less(orvek::rb_node* a, orvek::rb_node* b)
{
    return orvek::owner_of<&keyed::node>(a)->key < orvek::owner_of<&keyed::node>(b)->key;
}

// Walks down from the root, going left for a smaller key and right for a larger one, and returns
// the first node whose key is equal. An empty tree or a missing key ends at a null child. The
// order must agree with keyed_less, or the walk would turn away from the inserted node.
orvek::rb_node* rb_lookup(const orvek::rb_root* root, uint32_t key)
{
    orvek::rb_node* n = root->rb_node;
    while (n) {
        uint32_t k = orvek::owner_of<&keyed::node>(n)->key;
        if (key < k)
            n = n->left;
        else if (key > k)
            n = n->right;
        else
            return n;
    }
    return nullptr;
}

// ---- red-black tree ------------------------------------------------------------

void BM_RbTreeInsertErase(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    auto keys = shuffled_keys(n);
    // Allocated once, outside the timed loop, so the tree's figure covers linking and rebalancing
    // only, while std::map also pays for allocating and freeing its nodes.
    std::vector<keyed> nodes(n);
    for (size_t i = 0; i < n; ++i)
        nodes[i].key = keys[i];
    for (auto _ : state) {
        orvek::rb_root root = RB_ROOT;
        for (auto& k : nodes)
            orvek::rb_add(&k.node, &root, keyed_less);
        // Erasing every node leaves the tree empty, so the next iteration can link the same nodes
        // under a new root.
        for (auto& k : nodes)
            orvek::rb_erase(&k.node, &root);
        benchmark::DoNotOptimize(root.rb_node);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_StdMapInsertErase(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    auto keys = shuffled_keys(n);
    for (auto _ : state) {
        std::map<uint32_t, uint32_t> map;
        // A repeated key is not inserted again, and its second erase below removes nothing.
        for (uint32_t k : keys)
            map.emplace(k, k);
        for (uint32_t k : keys)
            map.erase(k);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RbTreeLookup(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    auto keys = shuffled_keys(n);
    std::vector<keyed> nodes(n);
    orvek::rb_root root = RB_ROOT;
    for (size_t i = 0; i < n; ++i) {
        nodes[i].key = keys[i];
        orvek::rb_add(&nodes[i].node, &root, keyed_less);
    }
    // Reordering the keys makes the lookup order differ from the order in which the nodes were
    // laid out and inserted. BM_StdMapLookup uses the same seed and so visits the keys in the same
    // order.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (auto _ : state)
        for (uint32_t k : keys)
            benchmark::DoNotOptimize(rb_lookup(&root, k));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_StdMapLookup(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    auto keys = shuffled_keys(n);
    std::map<uint32_t, uint32_t> map;
    for (uint32_t k : keys)
        map.emplace(k, k);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (auto _ : state)
        for (uint32_t k : keys)
            benchmark::DoNotOptimize(map.find(k)->second);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// ---- XArray, dense indices ---------------------------------------------------------

void* value_for(uint32_t i) { return orvek::xa_mk_value(i); }

void BM_XArrayStoreErase(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        DEFINE_XARRAY(xa);
        for (uint32_t i = 0; i < n; ++i)
            orvek::xa_store(&xa, i, value_for(i), orvek::GFP_KERNEL);
        // The entries are integers encoded in the pointer, so erasing them leaves no objects to
        // free.
        for (uint32_t i = 0; i < n; ++i)
            orvek::xa_erase(&xa, i);
        // This wait is inside the timed loop and counts towards the XArray's figure.
        orvek::rcu_barrier();  // the freed nodes go back to the cache
        benchmark::DoNotOptimize(xa.head);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_UnorderedMapStoreErase(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        // Starts empty with no reserve, so growth and rehashing are part of the measured time.
        std::unordered_map<uint32_t, void*> map;
        for (uint32_t i = 0; i < n; ++i)
            map[i] = value_for(i);
        for (uint32_t i = 0; i < n; ++i)
            map.erase(i);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A permutation of 0 to n-1: each index appears exactly once, so every load is a hit. The fixed
// seed gives both load benchmarks the same order.
std::vector<uint32_t> shuffled_dense(uint32_t n)
{
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    return order;
}

void BM_XArrayLoad(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    DEFINE_XARRAY(xa);
    for (uint32_t i = 0; i < n; ++i)
        orvek::xa_store(&xa, i, value_for(i), orvek::GFP_KERNEL);
    auto order = shuffled_dense(n);
    for (auto _ : state)
        for (uint32_t i : order)
            benchmark::DoNotOptimize(orvek::xa_load(&xa, i));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    // Frees the array's nodes before the head goes out of scope; the barrier then waits for the
    // RCU callbacks that release them.
    orvek::xa_destroy(&xa);
    orvek::rcu_barrier();
}

void BM_UnorderedMapLoad(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    std::unordered_map<uint32_t, void*> map;
    for (uint32_t i = 0; i < n; ++i)
        map[i] = value_for(i);
    auto order = shuffled_dense(n);
    for (auto _ : state)
        for (uint32_t i : order)
            benchmark::DoNotOptimize(map.find(i)->second);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Loads in index order, the pattern of a page-cache scan.
void BM_XArrayLoadSequential(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    DEFINE_XARRAY(xa);
    for (uint32_t i = 0; i < n; ++i)
        orvek::xa_store(&xa, i, value_for(i), orvek::GFP_KERNEL);
    for (auto _ : state)
        for (uint32_t i = 0; i < n; ++i)
            benchmark::DoNotOptimize(orvek::xa_load(&xa, i));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    orvek::xa_destroy(&xa);
    orvek::rcu_barrier();
}

void BM_UnorderedMapLoadSequential(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    std::unordered_map<uint32_t, void*> map;
    for (uint32_t i = 0; i < n; ++i)
        map[i] = value_for(i);
    for (auto _ : state)
        for (uint32_t i = 0; i < n; ++i)
            benchmark::DoNotOptimize(map.find(i)->second);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Times are per iteration, which is a pass over all n elements; the items rate gives the
// per-element figure.
void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RbTreeInsertErase)->Apply(sizes);
BENCHMARK(BM_StdMapInsertErase)->Apply(sizes);
BENCHMARK(BM_RbTreeLookup)->Apply(sizes);
BENCHMARK(BM_StdMapLookup)->Apply(sizes);
BENCHMARK(BM_XArrayStoreErase)->Apply(sizes);
BENCHMARK(BM_UnorderedMapStoreErase)->Apply(sizes);
BENCHMARK(BM_XArrayLoad)->Apply(sizes);
BENCHMARK(BM_UnorderedMapLoad)->Apply(sizes);
BENCHMARK(BM_XArrayLoadSequential)->Apply(sizes);
BENCHMARK(BM_UnorderedMapLoadSequential)->Apply(sizes);

}  // namespace

int main(int argc, char** argv)
{
    // The board is not booted here, so the node cache the XArray allocates from has to be set up
    // before any benchmark stores an entry.
    orvek::radix_tree_init();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the options it knows, so anything left over is a mistyped argument and
    // ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
