// Lock-free dentry lookups (__d_lookup_rcu), hits and misses, over 64k cached
// names under one directory, against an std::unordered_map of the same keys,
// in one run.
//
//   cmake --build build/host --target bench_dcache
//   build/host/bench/bench_dcache
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/list_lru.h>

#include "../booted_main.h"

namespace {

// Must stay a power of two: the benchmarks wrap their index with nr_names - 1 as a mask.
constexpr size_t nr_names = 65536;

// The qstrs point into the strings of hits and misses, so neither vector may change once the qstrs
// are made, and the object must not be copied.
struct cached_names {
    orvek::superblock sb{};
    orvek::dentry* root = nullptr;
    std::vector<std::string> hits, misses;
    std::vector<orvek::qstr> hit_q, miss_q;
    std::unordered_map<std::string, orvek::dentry*> map;

    cached_names()
    {
        // Static because the superblock keeps a pointer to it.
        static const orvek::superblock_operations ops = {};
        sb.s_op = &ops;
        sb.s_flags = orvek::SB_ACTIVE;
        INIT_LIST_HEAD(&sb.s_inodes);
        orvek::list_lru_init(&sb.s_dentry_lru);
        orvek::list_lru_init(&sb.s_inode_lru);
        orvek::inode* dir = orvek::new_inode(&sb);
        // Octal mode of a directory with permissions 0755.
        dir->i_mode = 0040755;
        root = orvek::d_make_root(dir);
        char buf[64];
        for (size_t i = 0; i < nr_names; ++i) {
            std::snprintf(buf, sizeof buf, "file-%zu.txt", i);
            hits.emplace_back(buf);
            std::snprintf(buf, sizeof buf, "absent-%zu.txt", i);
            misses.emplace_back(buf);
        }
        // A second loop, run once both string vectors are complete: a growing vector moves its
        // strings, and a short string may hold its characters inside the object, which would leave
        // q.name dangling.
        for (size_t i = 0; i < nr_names; ++i) {
            hit_q.push_back(make_q(hits[i]));
            miss_q.push_back(make_q(misses[i]));
            orvek::dentry* d = orvek::d_alloc(root, &hit_q[i]);
            // A null inode makes a negative dentry. It is hashed under root all the same, so the
            // lookup finds it and no inode per name is needed.
            orvek::d_add(d, nullptr);
            map.emplace(hits[i], d);
        }
    }
    // The hash is salted with the parent, so root must be set before the first call, and lookups
    // must use the same parent.
    orvek::qstr make_q(const std::string& s)
    {
        orvek::qstr q;
        q.len = orvek::u32(s.size());
        q.name = reinterpret_cast<const unsigned char*>(s.c_str());
        q.hash = orvek::full_name_hash(root, s.c_str(), q.len);
        return q;
    }
};

// Built on first use, not at program start, because the constructor needs the booted board's
// caches. Each benchmark calls it ahead of its timed loop.
cached_names& names()
{
    static cached_names n;
    return n;
}

void BM_DLookupRcuHit(benchmark::State& state)
{
    cached_names& n = names();
    size_t i = 0;
    unsigned seq;
    for (auto _ : state) {
        // The read-side section is entered for each lookup, so its cost is part of the figure.
        orvek::rcu_read_lock();
        benchmark::DoNotOptimize(orvek::__d_lookup_rcu(n.root, &n.hit_q[i], &seq));
        orvek::rcu_read_unlock();
        // 7919 is odd and so shares no factor with 65536: the walk visits each name once before it
        // repeats, but not in insertion order. After 63352 comes 71271, which the mask wraps to
        // 5735.
        i = (i + 7919) & (nr_names - 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DLookupRcuHit);

void BM_DLookupRcuMiss(benchmark::State& state)
{
    cached_names& n = names();
    size_t i = 0;
    unsigned seq;
    for (auto _ : state) {
        orvek::rcu_read_lock();
        benchmark::DoNotOptimize(orvek::__d_lookup_rcu(n.root, &n.miss_q[i], &seq));
        orvek::rcu_read_unlock();
        i = (i + 7919) & (nr_names - 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DLookupRcuMiss);

// The map hashes the key in each lookup; the cache is handed the hash that
// the path walk computes while it finds the end of the component.
void BM_UnorderedMapHit(benchmark::State& state)
{
    cached_names& n = names();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(n.map.find(n.hits[i]));
        i = (i + 7919) & (nr_names - 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_UnorderedMapHit);

// The key is absent, but it is still hashed before its bucket is searched.
void BM_UnorderedMapMiss(benchmark::State& state)
{
    cached_names& n = names();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(n.map.find(n.misses[i]));
        i = (i + 7919) & (nr_names - 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_UnorderedMapMiss);

void run_benchmarks(void*) { benchmark::RunSpecifiedBenchmarks(); }

}  // namespace

// The caches and the initial mount tree are the booted board's.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks, orvek::BOOT_STAGE_WORKQUEUE); }
