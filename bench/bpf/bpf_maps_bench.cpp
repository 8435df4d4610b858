// Map lookups as a program makes them (the type's lookup operation inside
// an RCU read-side section), against the structures a C++ program or the
// routing code would use for the same job:
// - the hash map (preallocated, random seed) with 4- and 16-byte keys at
//   1K and 64K entries against std::unordered_map over the same keys;
// - the LPM trie over 1000 IPv4 routes against the FIB trie over the same
//   routes, for addresses inside the routes;
// - programs run through the test-run command from user memory, as a
//   loader measures them: a socket filter and an XDP program that read the
//   packet's first bytes, 1000 runs of a 64-byte packet per call, in the
//   interpreter and through the JIT (where the platform has one: the
//   simulated board has none, and the JIT cases report that).
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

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
        int err = fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF);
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

// ---- Programs through the test run --------------------------------------

// The user memory the test-run record and the packet live in.
constexpr unsigned long PROG_UBASE = 0x10000000;
constexpr unsigned long PROG_ATTR = PROG_UBASE, PROG_PACKET = PROG_UBASE + 1024, PROG_INSNS = PROG_UBASE + 2048;
constexpr u32 RUNS_PER_CALL = 1000;

bool map_prog_user_memory()
{
    unsigned long pgdir = host_pgdir_alloc();
    constexpr pte_t USER_RW = _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED;
    if (!pgdir || host_user_map(pgdir, PROG_UBASE, 2 * PAGE_SIZE, USER_RW))
        return false;
    current->thread.page_dir = pgdir;
    return true;
}

// r0 = the packet's byte 12 (a socket filter's skb load, an XDP program's
// bounds-checked direct read), then a verdict: accept 64 bytes, XDP_PASS.
std::vector<bpf_insn> reading_prog(u32 type)
{
    constexpr auto I = bpf_raw_insn;
    if (type == BPF_PROG_TYPE_SOCKET_FILTER)
        return {I(0xbf, 6, 1, 0, 0),   // r6 = skb
                I(0x30, 0, 0, 0, 12),  // r0 = *(u8 *)(skb->data + 12)
                I(0xb7, 0, 0, 0, 64),  // r0 = 64
                I(0x95, 0, 0, 0, 0)};
    return {I(0x61, 2, 1, 0, 0),    // r2 = xdp->data
            I(0x61, 3, 1, 4, 0),    // r3 = xdp->data_end
            I(0xbf, 4, 2, 0, 0),    // r4 = r2
            I(0x07, 4, 0, 0, 14),   // r4 += 14
            I(0xb7, 0, 0, 0, 2),    // r0 = XDP_PASS
            I(0x2d, 4, 3, 1, 0),    // if r4 > r3 goto exit
            I(0x71, 5, 2, 12, 0),   // r5 = *(u8 *)(r2 + 12)
            I(0x95, 0, 0, 0, 0)};
}

// The program loaded with the JIT on or off: its descriptor, or the error.
long load_reading_prog(u32 type, bool jit)
{
    // Loaded as a loader does, from user memory.
    std::vector<bpf_insn> insns = reading_prog(type);
    int saved = bpf_jit_enable;
    bpf_jit_enable = jit ? 1 : 0;
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.prog_load.prog_type = type;
    attr.prog_load.insn_cnt = u32(insns.size());
    attr.prog_load.insns = PROG_INSNS;
    auto* uattr = reinterpret_cast<bpf_attr*>(PROG_ATTR);
    long fd = -EFAULT;
    if (!copy_to_user(reinterpret_cast<void __user*>(PROG_INSNS), insns.data(), insns.size() * sizeof(bpf_insn)) &&
        !copy_to_user(uattr, &attr, sizeof(attr)))
        fd = __sys_bpf(BPF_PROG_LOAD, USER_BPFPTR(uattr), sizeof(attr));
    bpf_jit_enable = saved;
    return fd;
}

void BM_ProgTestRun(benchmark::State& state, u32 type, bool jit)
{
    long fd = load_reading_prog(type, jit);
    if (fd < 0) {
        state.SkipWithError(jit && fd == -ENOTSUPP ? "no JIT on this platform"
                                                   : ("the program did not load: " + std::to_string(fd)).c_str());
        return;
    }
    u8 packet[64] = {};
    packet[12] = 0x08;
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.test.prog_fd = u32(fd);
    attr.test.data_in = PROG_PACKET;
    attr.test.data_size_in = sizeof(packet);
    attr.test.repeat = RUNS_PER_CALL;
    auto* uattr = reinterpret_cast<bpf_attr*>(PROG_ATTR);
    if (copy_to_user(reinterpret_cast<void __user*>(PROG_PACKET), packet, sizeof(packet)) ||
        copy_to_user(uattr, &attr, sizeof(attr))) {
        state.SkipWithError("no user memory");
        close_fd(unsigned(fd));
        return;
    }
    for (auto _ : state)
        if (__sys_bpf(BPF_PROG_TEST_RUN, USER_BPFPTR(uattr), sizeof(attr))) {
            state.SkipWithError("the test run failed");
            break;
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * RUNS_PER_CALL);
    close_fd(unsigned(fd));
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
    if (map_prog_user_memory()) {
        for (bool jit : {false, true}) {
            const char* how = jit ? "jit" : "interpreter";
            benchmark::RegisterBenchmark((std::string("SocketFilterTestRun/") + how).c_str(), BM_ProgTestRun,
                                         u32(BPF_PROG_TYPE_SOCKET_FILTER), jit);
            benchmark::RegisterBenchmark((std::string("XdpTestRun/") + how).c_str(), BM_ProgTestRun,
                                         u32(BPF_PROG_TYPE_XDP), jit);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks); }
