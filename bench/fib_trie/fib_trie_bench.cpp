// The FIB trie against 33 per-length hash tables (std::unordered_map,
// probed from /32 down) over the same routes: an Internet-like prefix mix
// (about 60 % /24, 11 % each /22 and /23, 5 % each /20 and /21, 3 % /19, 4 %
// /16-/18, 1 % /8-/15) clustered in a few hundred /8s with nesting, over 16
// shared fib_infos (blackhole routes of 16 priorities). Reported: lookups per second for random addresses and
// for addresses inside prefixes, bytes per route of both (the trie's from
// the simulated board's free memory), and the time to load and to flush.
//
// The route count is the argument that is not a benchmark flag (default
// 1000000). The simulated board has 512 MiB here: its usual 128 MiB hold
// about 500000 routes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/byteorder.h>
#include <orvek/host/platform.h>
#include <orvek/ip_fib.h>
#include <orvek/mm.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/start.h>
#include <orvek/mmzone.h>

#include "fib_lookup.h"
#include "../booted_main.h"

namespace orvek {
unsigned long host_ram_size = 512ul << 20;
}

namespace {

using namespace orvek;

struct route {
    u32 prefix;
    u8 plen;
    u32 prio;
};

unsigned route_count = 1000000;
std::vector<route> routes;
std::vector<u32> inside_keys;
std::vector<u32> random_keys;
fib_table* tb;
std::unordered_map<u32, u32> by_len[33];

u32 mask_of(int plen) { return plen ? ~u32(0) << (32 - plen) : 0; }

int mix_len(std::mt19937& rng)
{
    int p = int(rng() % 100);
    if (p < 60)
        return 24;
    if (p < 71)
        return 22;
    if (p < 82)
        return 23;
    if (p < 87)
        return 20;
    if (p < 92)
        return 21;
    if (p < 95)
        return 19;
    if (p < 99)
        return 16 + int(rng() % 3);
    return 8 + int(rng() % 8);
}

void make_routes()
{
    std::mt19937 rng(2024);
    std::vector<u32> firsts;
    for (int i = 0; i < 300; i++)
        firsts.push_back(1 + rng() % 223);
    std::unordered_map<u64, bool> seen;
    while (routes.size() < route_count) {
        route r;
        r.plen = u8(mix_len(rng));
        // 40 % nest inside an earlier, shorter prefix.
        u32 base;
        if (!routes.empty() && rng() % 10 < 4) {
            const route& outer = routes[rng() % routes.size()];
            if (outer.plen >= r.plen)
                continue;
            base = outer.prefix | (u32(rng()) & ~mask_of(outer.plen));
        } else {
            base = (firsts[rng() % firsts.size()] << 24) | (u32(rng()) & 0x00FFFFFFu);
        }
        r.prefix = base & mask_of(r.plen);
        u64 k = (u64(r.prefix) << 8) | r.plen;
        if (seen[k])
            continue;
        seen[k] = true;
        r.prio = u32(rng() % 16);
        routes.push_back(r);
    }
    for (unsigned i = 0; i < 1 << 16; i++) {
        const route& r = routes[rng() % routes.size()];
        inside_keys.push_back(r.prefix | (u32(rng()) & ~mask_of(r.plen)));
        random_keys.push_back(u32(rng()));
    }
}

fib_config config_of(const route& r)
{
    fib_config cfg = {};
    cfg.fc_dst = cpu_to_be32(r.prefix);
    cfg.fc_dst_len = r.plen;
    // Blackhole routes need no device on the bare board; a match answers
    // with the type's error, found through the same walk as any route.
    cfg.fc_type = RTN_BLACKHOLE;
    cfg.fc_priority = r.prio;  // 16 fib_infos
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_nlflags = NLM_F_CREATE;
    cfg.fc_nlinfo.nl_net = &init_net;
    return cfg;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TrieLookup(benchmark::State& state, const std::vector<u32>* keys)
{
    size_t i = 0;
    ipv4_flow fl4 = {};
    fib_result res;
    for (auto _ : state) {
        fl4.daddr = cpu_to_be32((*keys)[i++ & 0xFFFF]);
        rcu_read_lock();
        int err = fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF);
        rcu_read_unlock();
        benchmark::DoNotOptimize(err);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HashLookup(benchmark::State& state, const std::vector<u32>* keys)
{
    size_t i = 0;
    for (auto _ : state) {
        u32 key = (*keys)[i++ & 0xFFFF];
        u32 found = 0xFFFFFFFFu;
        for (int l = 32; l >= 0; l--) {
            auto it = by_len[l].find(key & mask_of(l));
            if (it != by_len[l].end()) {
                found = it->second;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}

void run_benchmarks(void*)
{
    make_routes();
    rtnl_lock();
    tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
    unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < routes.size(); i++) {
        fib_config cfg = config_of(routes[i]);
        if (fib_table_insert(&init_net, tb, &cfg, nullptr)) {
            std::fprintf(stderr, "insert failed\n");
            std::exit(1);
        }
        // Requests arrive one by one with grace periods between them: let
        // the retired nodes go as they would.
        if (i % 4096 == 4095)
            rcu_barrier();
    }
    rcu_barrier();
    double load = seconds_since(t0);
    unsigned long free_after = global_zone_page_state(NR_FREE_PAGES);
    rtnl_unlock();
    size_t hash_before = 0;
    for (size_t i = 0; i < routes.size(); i++)
        by_len[routes[i].plen][routes[i].prefix] = u32(i);
    for (auto& m : by_len)
        hash_before += m.bucket_count() * sizeof(void*) + m.size() * (sizeof(u32) * 2 + 2 * sizeof(void*));
    std::printf("routes %zu: trie load %.2f s, %.1f bytes per route (free pages); hash tables about %.1f bytes "
                "per route (buckets and nodes)\n",
                routes.size(), load, double(free_before - free_after) * 4096.0 / double(routes.size()),
                double(hash_before) / double(routes.size()));
    benchmark::RegisterBenchmark("Trie/random", BM_TrieLookup, &random_keys);
    benchmark::RegisterBenchmark("Trie/inside", BM_TrieLookup, &inside_keys);
    benchmark::RegisterBenchmark("Hash33/random", BM_HashLookup, &random_keys);
    benchmark::RegisterBenchmark("Hash33/inside", BM_HashLookup, &inside_keys);
    benchmark::RunSpecifiedBenchmarks();
    rtnl_lock();
    t0 = std::chrono::steady_clock::now();
    // Every fib_info marked dead is what a flush removes; the bench drops
    // them all the way a namespace going away does.
    int flushed = 0;
    for (const route& r : routes) {
        fib_config cfg = config_of(r);
        flushed += fib_table_delete(&init_net, tb, &cfg, nullptr) == 0;
        if (flushed % 4096 == 4095)
            rcu_barrier();
    }
    std::printf("deleted %d routes in %.2f s\n", flushed, seconds_since(t0));
    rtnl_unlock();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-')
            route_count = unsigned(std::strtoul(argv[i], nullptr, 10));
    }
    if (!route_count)
        return 1;
    benchboot::boot_and_run(run_benchmarks);
    benchmark::Shutdown();
    return 0;
}
