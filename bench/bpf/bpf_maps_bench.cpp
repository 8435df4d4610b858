// Map lookups as a program makes them (the type's lookup operation inside
// an RCU read-side section), against the structures a C++ program or the
// routing code would use for the same job:
// - the hash map (preallocated, random seed) with 4- and 16-byte keys at
//   1K and 64K entries against std::unordered_map over the same keys;
// - the LPM trie over 1000 IPv4 routes against the FIB trie over the same
//   routes, for addresses inside the routes.
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>

#include "../booted_main.h"

namespace {

using namespace orvek;

bpf_map* make_map(const bpf_map_ops& ops, u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags)
{
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_create.map_type = type;
    attr.map_create.key_size = key_size;
    attr.map_create.value_size = value_size;
    attr.map_create.max_entries = max_entries;
    attr.map_create.map_flags = flags;
    if (ops.map_alloc_check && ops.map_alloc_check(&attr))
        return nullptr;
    bpf_map* map = ops.map_alloc(&attr);
    if (IS_ERR(map))
        return nullptr;
    map->ops = &ops;
    return map;
}

template <size_t N>
struct key_hash {
    size_t operator()(const std::array<u8, N>& k) const
    {
        size_t h = 0;
        for (u8 b : k)
            h = h * 131 + b;
        return h;
    }
};

template <size_t N>
std::vector<std::array<u8, N>> random_keys(size_t n)
{
    std::mt19937 rng(7);
    std::vector<std::array<u8, N>> keys(n);
    for (auto& k : keys)
        for (auto& b : k)
            b = u8(rng());
    return keys;
}

template <size_t N>
void BM_HashMap(benchmark::State& state)
{
    size_t entries = size_t(state.range(0));
    auto keys = random_keys<N>(entries);
    bpf_map* map = make_map(htab_map_ops, BPF_MAP_TYPE_HASH, N, 8, u32(entries), 0);
    if (!map) {
        state.SkipWithError("no map");
        return;
    }
    u64 v = 1;
    for (auto& k : keys)
        map->ops->map_update_elem(map, k.data(), &v, 0);
    size_t i = 0;
    for (auto _ : state) {
        rcu_read_lock();
        void* p = map->ops->map_lookup_elem(map, keys[i++ % entries].data());
        rcu_read_unlock();
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
    map->ops->map_free(map);
}

template <size_t N>
void BM_UnorderedMap(benchmark::State& state)
{
    size_t entries = size_t(state.range(0));
    auto keys = random_keys<N>(entries);
    std::unordered_map<std::array<u8, N>, u64, key_hash<N>> m;
    for (auto& k : keys)
        m[k] = 1;
    size_t i = 0;
    for (auto _ : state) {
        auto it = m.find(keys[i++ % entries]);
        benchmark::DoNotOptimize(it);
    }
    state.SetItemsProcessed(state.iterations());
}

struct route {
    u32 prefix;
    u8 plen;
};
std::vector<route> routes;
std::vector<u32> inside;

u32 mask_of(int plen) { return plen ? ~u32(0) << (32 - plen) : 0; }

void make_routes()
{
    std::mt19937 rng(11);
    while (routes.size() < 1000) {
        int plen = 16 + int(rng() % 9);
        u32 p = (u32(rng()) & mask_of(plen)) | 0x0a000000u;
        routes.push_back({p & mask_of(plen), u8(plen)});
    }
    for (int i = 0; i < 4096; i++) {
        const route& r = routes[rng() % routes.size()];
        inside.push_back(r.prefix | (u32(rng()) & ~mask_of(r.plen)));
    }
}

struct lpm_key4 {
    u32 prefixlen;
    u8 data[4];
};

void BM_LpmTrie(benchmark::State& state)
{
    bpf_map* map = make_map(trie_map_ops, BPF_MAP_TYPE_LPM_TRIE, 8, 8, 2000, BPF_F_NO_PREALLOC);
    if (!map) {
        state.SkipWithError("no map");
        return;
    }
    u64 v = 1;
    for (const route& r : routes) {
        lpm_key4 k{r.plen, {u8(r.prefix >> 24), u8(r.prefix >> 16), u8(r.prefix >> 8), u8(r.prefix)}};
        map->ops->map_update_elem(map, &k, &v, 0);
    }
    size_t i = 0;
    for (auto _ : state) {
        u32 a = inside[i++ & 4095];
        lpm_key4 k{32, {u8(a >> 24), u8(a >> 16), u8(a >> 8), u8(a)}};
        rcu_read_lock();
        void* p = map->ops->map_lookup_elem(map, &k);
        rcu_read_unlock();
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
    map->ops->map_free(map);
}

fib_table* tb;

void BM_FibTrie(benchmark::State& state)
{
    size_t i = 0;
    ipv4_flow fl4 = {};
    fib_result res;
    for (auto _ : state) {
        fl4.daddr = cpu_to_be32(inside[i++ & 4095]);
        rcu_read_lock();
        int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
        rcu_read_unlock();
        benchmark::DoNotOptimize(err);
    }
    state.SetItemsProcessed(state.iterations());
}

void load_fib()
{
    rtnl_lock();
    tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
    for (const route& r : routes) {
        fib_config cfg = {};
        cfg.fc_dst = cpu_to_be32(r.prefix);
        cfg.fc_dst_len = r.plen;
        // Blackhole routes need no device; a match is found by the same walk.
        cfg.fc_type = RTN_BLACKHOLE;
        cfg.fc_table = RT_TABLE_MAIN;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_nlflags = NLM_F_CREATE;
        cfg.fc_nlinfo.nl_net = &init_net;
        fib_table_insert(&init_net, tb, &cfg, nullptr);
    }
    rtnl_unlock();
    rcu_barrier();
}

void run_benchmarks(void*)
{
    make_routes();
    load_fib();
    for (int entries : {1024, 65536}) {
        benchmark::RegisterBenchmark("HashMap/4", BM_HashMap<4>)->Arg(entries);
        benchmark::RegisterBenchmark("UnorderedMap/4", BM_UnorderedMap<4>)->Arg(entries);
        benchmark::RegisterBenchmark("HashMap/16", BM_HashMap<16>)->Arg(entries);
        benchmark::RegisterBenchmark("UnorderedMap/16", BM_UnorderedMap<16>)->Arg(entries);
    }
    benchmark::RegisterBenchmark("LpmTrie/1000", BM_LpmTrie);
    benchmark::RegisterBenchmark("FibTrie/1000", BM_FibTrie);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks); }
