// The FIB6 tree against 129 per-length hash tables (std::unordered_map, probed from /128 down) over
// the same routes: an Internet-like IPv6 mix (/32 to /64, peaks at /32, /48 and /64, about 45 % /48)
// inside 2000::/3, clustered under a few thousand /24s, a third nested in earlier shorter prefixes.
// Reported: node lookups per second for random addresses and for addresses inside prefixes, bytes
// per route of both (the tree's from the simulated board's free memory: routes and nodes), and the
// time to load and to flush (delete every route).
//
// The route count is the argument that is not a benchmark flag (default 200000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/bottom_half.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/mmzone.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/route_abi.h>

#include "../booted_main.h"
#include "ip6_fib_internal.h"

namespace {

using namespace orvek;

// The prefix is stored already masked to plen, so bits past plen are zero and two routes are equal
// exactly when both fields are.
struct route {
    in6_addr prefix;
    int plen;
};

// The halves hold the address bytes as they lie in memory, so on a little-endian host they are not
// the numeric value; use them for equality and hashing, not for ordering.
struct key128 {
    u64 hi, lo;
    bool operator==(const key128& o) const { return hi == o.hi && lo == o.lo; }
};
struct key_hash {
    size_t operator()(const key128& k) const
    {
        return size_t((k.hi * 0x9E3779B97F4A7C15ull) ^ (k.lo * 0xC2B2AE3D27D4EB4Full) >> 17);
    }
};

unsigned route_count = 200000;
std::vector<route> routes;
std::vector<in6_addr> inside_keys, random_keys;
// Entry i belongs to routes[i] and holds the reference from make_info until the delete loop
// releases it.
std::vector<fib6_info*> infos;
fib6_table* tb;
// Indexed by prefix length 0 to 128; each map takes a masked address to the route's index in
// routes.
std::unordered_map<key128, u32, key_hash> by_len[129];

key128 key_of(const in6_addr& a)
{
    key128 k;
    std::memcpy(&k.hi, a.s6_addr, 8);
    std::memcpy(&k.lo, a.s6_addr + 8, 8);
    return k;
}

in6_addr masked(const in6_addr& a, int plen)
{
    in6_addr p;
    ipv6_addr_prefix(&p, &a, plen);
    return p;
}

in6_addr random_addr(std::mt19937& rng)
{
    in6_addr a;
    for (auto& b : a.s6_addr)
        b = u8(rng());
    return a;
}

// a with the bits from plen on random.
in6_addr fill_from(const in6_addr& pfx, int plen, std::mt19937& rng)
{
    in6_addr a = random_addr(rng);
    // Bits count from the most significant bit of byte 0, so bit 10 is mask 0x20 of byte 1. The
    // first plen bits are copied over the random ones.
    for (int bit = 0; bit < plen; bit++) {
        u8 m = u8(0x80 >> (bit & 7));
        a.s6_addr[bit >> 3] = u8((a.s6_addr[bit >> 3] & ~m) | (pfx.s6_addr[bit >> 3] & m));
    }
    return a;
}

// The thresholds are cumulative: p from 12 to 56 gives /48, which is 45 of 100 values. The last 18
// values spread over /33 to /63 and can therefore also land on the lengths named above.
int mix_len(std::mt19937& rng)
{
    int p = int(rng() % 100);
    if (p < 12)
        return 32;
    if (p < 57)
        return 48;
    if (p < 67)
        return 64;
    if (p < 72)
        return 44;
    if (p < 77)
        return 40;
    if (p < 82)
        return 56;
    return 33 + int(rng() % 31);
}

void make_routes()
{
    // The fixed seed gives the same routes and keys on every run with the same route count.
    std::mt19937 rng(2024);
    std::vector<in6_addr> slash24;
    for (int i = 0; i < 4000; i++) {
        in6_addr a = random_addr(rng);
        // Keeps the low five bits and forces the top three to 001, so 0xE5 becomes 0x25 and the
        // address falls inside 2000::/3.
        a.s6_addr[0] = u8(0x20 | (a.s6_addr[0] & 0x1f));
        slash24.push_back(masked(a, 24));
    }
    // Kept per length, so the same address bits may appear as both a /32 and a /48, while an exact
    // duplicate is drawn again.
    std::unordered_map<key128, bool, key_hash> seen[129];
    while (routes.size() < route_count) {
        route r;
        r.plen = mix_len(rng);
        in6_addr base;
        if (!routes.empty() && rng() % 3 == 0) {
            const route& outer = routes[rng() % routes.size()];
            // An outer prefix that is not shorter discards the whole draw, length included. Short
            // lengths are rejected more often, so the final mix leans somewhat longer than mix_len
            // alone.
            if (outer.plen >= r.plen)
                continue;
            base = fill_from(outer.prefix, outer.plen, rng);
        } else {
            base = fill_from(slash24[rng() % slash24.size()], 24, rng);
        }
        r.prefix = masked(base, r.plen);
        if (seen[r.plen][key_of(r.prefix)])
            continue;
        seen[r.plen][key_of(r.prefix)] = true;
        routes.push_back(r);
    }
    // The 65536 keys match the 0xFFFF index mask in both lookup benchmarks; the two must change
    // together.
    for (unsigned i = 0; i < 1 << 16; i++) {
        const route& r = routes[rng() % routes.size()];
        inside_keys.push_back(fill_from(r.prefix, r.plen, rng));
        random_keys.push_back(random_addr(rng));
    }
}

fib6_info* make_info(const route& r)
{
    fib6_info* f6i = fib6_info_alloc(GFP_KERNEL, true);
    f6i->table = tb;
    f6i->dst.addr = r.prefix;
    f6i->dst.plen = r.plen;
    f6i->metric = 1024;
    f6i->type = RTN_BLACKHOLE;
    f6i->flags = RTF_UP | RTF_REJECT;
    return f6i;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TreeLookup(benchmark::State& state, const std::vector<in6_addr>* keys)
{
    size_t i = 0;
    static const in6_addr any = {};
    for (auto _ : state) {
        rcu_read_lock();
        // The walk must stay inside the RCU read section. Afterwards the node pointer is only
        // handed to DoNotOptimize, not dereferenced. The all-zero address is passed as the source,
        // since the routes set only a destination.
        fib6_node* fn = fib6_node_lookup(&tb->root, &(*keys)[i++ & 0xFFFF], &any);
        rcu_read_unlock();
        benchmark::DoNotOptimize(fn);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HashLookup(benchmark::State& state, const std::vector<in6_addr>* keys)
{
    size_t i = 0;
    for (auto _ : state) {
        const in6_addr& a = (*keys)[i++ & 0xFFFF];
        u32 found = 0xFFFFFFFFu;
        // Going from longest to shortest makes the first hit the longest match: an address in a
        // /48 nested in a /32 stops at the /48.
        for (int l = 128; l >= 0; l--) {
            // Lengths without routes cost only this test, with no masking or hashing; the
            // generated mix fills only lengths from /32 to /64.
            if (by_len[l].empty())
                continue;
            auto it = by_len[l].find(key_of(masked(a, l)));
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
    struct net* net = &init_net;
    // The IPv6 route start-up of the boot has made the node cache and the
    // null route the table roots hold.
    if (!net->ipv6.fib6_null_entry) {
        std::fprintf(stderr, "FIB6 start-up failed\n");
        std::exit(1);
    }
    tb = fib6_new_table(net, 100);
    nl_info info = {};
    info.nl_net = net;
    // Read after the table is created, so the difference covers only what the routes add.
    unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < routes.size(); i++) {
        // Allocated before the lock is taken, because a GFP_KERNEL allocation may sleep. Its time
        // counts towards the load.
        fib6_info* f6i = make_info(routes[i]);
        spin_lock_bh(&tb->lock);
        int err = fib6_add(&tb->root, f6i, &info, nullptr);
        spin_unlock_bh(&tb->lock);
        if (err) {
            std::fprintf(stderr, "add failed: %d\n", err);
            std::exit(1);
        }
        infos.push_back(f6i);
    }
    double load = seconds_since(t0);
    unsigned long free_after = global_zone_page_state(NR_FREE_PAGES);
    // The hash tables are filled after the load time and the free page count are taken, so they
    // affect neither.
    size_t hash_bytes = 0;
    for (size_t i = 0; i < routes.size(); i++)
        by_len[routes[i].plen][key_of(routes[i].prefix)] = u32(i);
    // An estimate: one pointer per bucket, and per entry the key, the value and two more pointers,
    // which is 36 bytes with 64-bit pointers. Padding and allocator overhead are left out.
    for (auto& m : by_len)
        hash_bytes += m.bucket_count() * sizeof(void*) + m.size() * (sizeof(key128) + sizeof(u32) + 2 * sizeof(void*));
    // Whole pages are counted, so 10000 pages used by 200000 routes would print as 204.8 bytes per
    // route.
    std::printf(
        "routes %zu (%u tree nodes): load %.2f s, %.1f bytes per route (free pages); hash tables about "
        "%.1f bytes per route (buckets and nodes)\n",
        routes.size(), net->ipv6.rt6_stats->fib_nodes, load,
        double(free_before - free_after) * 4096.0 / double(routes.size()), double(hash_bytes) / double(routes.size()));
    benchmark::RegisterBenchmark("Fib6/random", BM_TreeLookup, &random_keys);
    benchmark::RegisterBenchmark("Fib6/inside", BM_TreeLookup, &inside_keys);
    benchmark::RegisterBenchmark("Hash129/random", BM_HashLookup, &random_keys);
    benchmark::RegisterBenchmark("Hash129/inside", BM_HashLookup, &inside_keys);
    // The lookups have to finish before the delete loop below empties the tree.
    benchmark::RunSpecifiedBenchmarks();
    t0 = std::chrono::steady_clock::now();
    int flushed = 0;
    for (size_t i = 0; i < infos.size(); i++) {
        spin_lock_bh(&tb->lock);
        flushed += fib6_del(infos[i], &info) == 0;
        spin_unlock_bh(&tb->lock);
        // Drops the reference from make_info; infos[i] must not be used after this.
        fib6_info_release(infos[i]);
        // Deletions arrive one by one with grace periods between them.
        if (i % 4096 == 4095)
            rcu_barrier();
    }
    // Waits for callbacks left from the last partial batch, 3392 routes at the default count, so
    // the printed time includes them.
    rcu_barrier();
    std::printf("deleted %d routes in %.2f s\n", flushed, seconds_since(t0));
}

}  // namespace

int main(int argc, char** argv)
{
    // Removes the flags it recognises from argv, so the loop below sees what remains. If several
    // plain arguments are given, the last one wins.
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-')
            route_count = unsigned(std::strtoul(argv[i], nullptr, 10));
    }
    // Also catches an argument that is not a number, for which strtoul returns 0; with no routes,
    // make_routes would take a remainder by zero.
    if (!route_count)
        return 1;
    benchboot::boot_and_run(run_benchmarks);
    benchmark::Shutdown();
    return 0;
}
