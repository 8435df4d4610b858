// Map operations in a fuzzed order against models: the first byte picks
// the map type and its size, each following 3-byte record an operation, a
// key and a flag choice. Hash maps (with and without preallocation, per
// CPU) and arrays are checked against a model map, the queue and stack
// against a deque; LRU maps and the LPM trie, whose answers the model does
// not predict, against their invariants (a lookup finds what the last
// update stored, the count never exceeds the size). A CPU map (one slot,
// each update with a queue size building an entry with its own thread, the
// entry it replaces freed after a grace period) is checked against the
// slot's model, its errors in their order. The device map, on a board whose
// network core has not started (no device to name), is written empty slots
// against the array's model of keys and flags, and the memory it reports
// stays that of an empty map. Every map is freed at the end of the input,
// and memory stays flat (fuzz_support.h).
//
// The CPU map's deferred frees each wait in a worker of the system work
// queue for the entry's thread to stop, so a burst of them makes the
// per-CPU pool start one worker per waiting free. The pool lets go of
// workers idle for five minutes, but the board's time only passes when it
// idles, which it never does between inputs: before each memory check the
// target sleeps past that timeout, so that the check sees the pool as on a
// board that has been up for a while.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

// A value as the map keeps it: objects of the BPF allocator are only
// word-aligned on this 32-bit board, so 64-bit values are read by copy.
u64 value_at(const void* v)
{
    u64 x;
    std::memcpy(&x, v, sizeof x);
    return x;
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct kind {
    const bpf_map_ops* ops;
    u32 type, key_size, value_size, flags;
};

const kind KINDS[] = {
    {&htab_map_ops, BPF_MAP_TYPE_HASH, 4, 8, 0},
    {&htab_map_ops, BPF_MAP_TYPE_HASH, 7, 8, BPF_F_NO_PREALLOC},
    {&htab_percpu_map_ops, BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 0},
    {&htab_lru_map_ops, BPF_MAP_TYPE_LRU_HASH, 4, 8, 0},
    {&htab_lru_percpu_map_ops, BPF_MAP_TYPE_LRU_PERCPU_HASH, 4, 8, BPF_F_NO_COMMON_LRU},
    {&array_map_ops, BPF_MAP_TYPE_ARRAY, 4, 8, 0},
    {&queue_map_ops, BPF_MAP_TYPE_QUEUE, 0, 8, 0},
    {&stack_map_ops, BPF_MAP_TYPE_STACK, 0, 8, 0},
    {&trie_map_ops, BPF_MAP_TYPE_LPM_TRIE, 8, 8, BPF_F_NO_PREALLOC},
    {&cpu_map_ops, BPF_MAP_TYPE_CPUMAP, 4, 8, 0},
    {&dev_map_ops, BPF_MAP_TYPE_DEVMAP, 4, 8, 0},
};

// The CPU map's value: a queue size (0 empties the slot, up to 16384, a
// few above) and a program descriptor, none or one that names nothing.
struct cpu_map_request {
    u32 qsize;
    s32 fd;
};
cpu_map_request cpu_map_request_of(u32 kv, unsigned step)
{
    static constexpr u32 SIZES[] = {0, 1, 2, 16, 31, 32, 64, 16384, 16385, 0x80000000u};
    return {SIZES[(kv + step) % std::size(SIZES)], kv >= 0xf0 ? s32(kv) + 1000 : -s32(kv & 1)};
}

long cpu_map_update_want(u32 key, u64 flags, const cpu_map_request& v)
{
    if (flags > 2)
        return -EINVAL;
    if (key >= 1)
        return -E2BIG;
    if (flags == 1)
        return -EEXIST;
    if (v.qsize > 16384)
        return -EOVERFLOW;
    // The descriptor names no program.
    if (v.qsize && v.fd > 0)
        return -ENOMEM;
    return 0;
}

[[noreturn]] void fail(const char* what, unsigned step, long v)
{
    std::fprintf(stderr, "bpf_map_ops: %s at operation %u (%ld)\n", what, step, v);
    std::abort();
}

constexpr u64 FLAG_CHOICES[] = {0, 1, 2, 3, 4, 1ull << 32};

// The device indexes a device-map update names: none, as no device can be
// looked up before the network core starts.
constexpr u32 DEVMAP_IFINDEXES[] = {0};

// One device-map operation against the model of stored indexes; every
// answer follows from the key, the flags and the model.
void devmap_step(bpf_map* map, u8 op, u32 kv, u64 flags, u32 max_entries, std::map<u32, u64>& model,
                 unsigned step)
{
    u32 key = kv % (max_entries + 2);
    bool here = model.count(key);
    if (op < 2) {
        u32 value[2] = {DEVMAP_IFINDEXES[(kv / 7) % std::size(DEVMAP_IFINDEXES)], 0};
        long r = map->ops->map_update_elem(map, &key, value, flags);
        long want = flags > 2 ? -EINVAL : key >= max_entries ? -E2BIG : flags == 1 ? -EEXIST : 0;
        if (r != want)
            fail("device map update", step, r);
        if (!r) {
            if (value[0])
                model[key] = value[0];
            else
                model.erase(key);
        }
    } else if (op == 2) {
        auto* v = static_cast<u32*>(map->ops->map_lookup_elem(map, &key));
        if ((v != nullptr) != here || (v && *v != model[key]))
            fail("device map lookup", step, 0);
    } else {
        long r = map->ops->map_delete_elem(map, &key);
        if (r != (key >= max_entries ? -EINVAL : 0))
            fail("device map delete", step, r);
        model.erase(key);
    }
}

// The memory a device map reports: its fixed part and the same amount for
// each entry it holds.
void devmap_check_usage(bpf_map* map, u64 base, const std::map<u32, u64>& model, u64* per_entry, unsigned step)
{
    u64 usage = map->ops->map_mem_usage(map);
    if (model.empty()) {
        if (usage != base)
            fail("device map memory without entries", step, long(usage - base));
        return;
    }
    if (usage < base || (usage - base) % model.size())
        fail("device map memory", step, long(usage - base));
    u64 each = (usage - base) / model.size();
    if (*per_entry && each != *per_entry)
        fail("device map memory per entry", step, long(each));
    *per_entry = each;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (!in->size)
        return;
    const kind& k = KINDS[in->data[0] % std::size(KINDS)];
    bool cpumap = k.type == BPF_MAP_TYPE_CPUMAP;
    // As many CPU-map slots as CPUs.
    u32 max_entries = cpumap ? 1 : 1 + (in->data[0] / std::size(KINDS)) % 24;
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_create.map_type = k.type;
    attr.map_create.key_size = k.key_size;
    attr.map_create.value_size = k.value_size;
    attr.map_create.max_entries = max_entries;
    attr.map_create.map_flags = k.flags;
    if (k.ops->map_alloc_check && k.ops->map_alloc_check(&attr))
        fail("creation refused", 0, 0);
    bpf_map* map = k.ops->map_alloc(&attr);
    if (IS_ERR(map))
        fail("no map", 0, PTR_ERR(map));
    map->ops = k.ops;
    bool keyless = k.type == BPF_MAP_TYPE_QUEUE || k.type == BPF_MAP_TYPE_STACK;
    bool lru = k.type == BPF_MAP_TYPE_LRU_HASH || k.type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
    bool trie = k.type == BPF_MAP_TYPE_LPM_TRIE;
    bool array = k.type == BPF_MAP_TYPE_ARRAY;
    bool devmap = k.type == BPF_MAP_TYPE_DEVMAP;
    std::map<u32, u64> model;
    std::deque<u64> dq;
    u64 devmap_base = devmap ? map->ops->map_mem_usage(map) : 0, devmap_each = 0;
    for (size_t at = 1, step = 0; at + 3 <= in->size; at += 3, step++) {
        u8 op = in->data[at] % 4;
        u32 kv = in->data[at + 1];
        cpu_map_request request = cpu_map_request_of(kv, unsigned(step));
        u64 flags = FLAG_CHOICES[in->data[at + 2] % std::size(FLAG_CHOICES)];
        if (devmap) {
            rcu_read_lock();
            devmap_step(map, op, kv, flags, max_entries, model, unsigned(step));
            rcu_read_unlock();
            devmap_check_usage(map, devmap_base, model, &devmap_each, unsigned(step));
            continue;
        }
        u64 value = (u64(kv) << 32) | u32(step);
        unsigned char key[8] = {};
        if (trie) {
            u32 plen = kv % 33;
            std::memcpy(key, &plen, 4);
            key[4] = 10;
            key[5] = u8(kv * 7);
            kv = (plen << 16) | (u32(key[5]) & (plen >= 16 ? 0xff : 0));
        } else {
            if (array || cpumap)
                kv %= max_entries + 2;
            std::memcpy(key, &kv, 4);
            key[4] = key[5] = key[6] = u8(kv);
        }
        bool here = model.count(kv);
        if (cpumap) {
            // Updates build threads and wait for them: not in a read section.
            if (op < 2) {
                long r = map->ops->map_update_elem(map, key, &request, flags);
                if (r != cpu_map_update_want(kv, flags, request))
                    fail("cpu map update", unsigned(step), r);
                if (!r && request.qsize)
                    model[kv] = request.qsize;
                else if (!r)
                    model.erase(kv);
            } else if (op == 2) {
                rcu_read_lock();
                auto* v = static_cast<const cpu_map_value*>(map->ops->map_lookup_elem(map, key));
                if ((v != nullptr) != here || (v && (v->qsize != model[kv] || v->bpf_prog.id)))
                    fail("cpu map lookup", unsigned(step), 0);
                rcu_read_unlock();
            } else {
                long r = map->ops->map_delete_elem(map, key);
                if (r != (kv >= 1 ? -EINVAL : 0))
                    fail("cpu map delete", unsigned(step), r);
                model.erase(kv);
            }
            continue;
        }
        rcu_read_lock();
        if (keyless) {
            u64 out = 0;
            if (op < 2) {
                long r = map->ops->map_push_elem(map, &value, flags);
                long want = (flags & 1) || flags > 2 ? -EINVAL : dq.size() == max_entries && flags != 2 ? -E2BIG : 0;
                if (r != want)
                    fail("push", unsigned(step), r);
                if (!r) {
                    if (dq.size() == max_entries)
                        dq.pop_front();
                    dq.push_back(value);
                }
            } else {
                bool pop = op == 2;
                long r = pop ? map->ops->map_pop_elem(map, &out) : map->ops->map_peek_elem(map, &out);
                bool queue = k.type == BPF_MAP_TYPE_QUEUE;
                if (dq.empty() ? r != -ENOENT || out : r || out != (queue ? dq.front() : dq.back()))
                    fail("pop or peek", unsigned(step), r);
                if (!r && pop)
                    queue ? dq.pop_front() : dq.pop_back();
            }
        } else if (op < 2) {
            long r = map->ops->map_update_elem(map, key, &value, flags);
            if (array) {
                u64 plain = flags & ~u64(BPF_F_LOCK);
                long want = plain > 2 ? -EINVAL : kv >= max_entries ? -E2BIG : plain == 1 ? -EEXIST
                            : (flags & BPF_F_LOCK) ? -EINVAL : 0;
                if (r != want)
                    fail("array update", unsigned(step), r);
            } else if (lru || trie) {
                if (r && r != -EEXIST && r != -ENOENT && r != -EINVAL && r != -ENOMEM && r != -ENOSPC)
                    fail("update error", unsigned(step), r);
            } else {
                u64 plain = flags & ~u64(BPF_F_LOCK);
                // No value holds a spin lock, so the lock bit is refused too.
                long want = (flags & BPF_F_LOCK) || plain > 2 ? -EINVAL
                            : here && flags == 1 ? -EEXIST
                            : !here && flags == 2 ? -ENOENT
                            : !here && model.size() == max_entries ? -E2BIG : 0;
                if (r != want)
                    fail("hash update", unsigned(step), r);
            }
            if (!r)
                model[kv] = value;
        } else if (op == 2) {
            void* v = map->ops->map_lookup_elem(map, key);
            if (array) {
                if ((kv < max_entries) != (v != nullptr) || (v && here && value_at(v) != model[kv]))
                    fail("array lookup", unsigned(step), 0);
            } else if (lru || trie) {
                // An LRU may have evicted it; a trie answers a longer match.
                if (v && !trie && here && value_at(v) != model[kv])
                    fail("lookup of a stale value", unsigned(step), 0);
            } else if ((v != nullptr) != here || (v && value_at(v) != model[kv])) {
                fail("hash lookup", unsigned(step), 0);
            }
        } else {
            long r = map->ops->map_delete_elem(map, key);
            if (array) {
                if (r != -EINVAL)
                    fail("array delete", unsigned(step), r);
            } else if (lru) {
                if (r && r != -ENOENT)
                    fail("lru delete", unsigned(step), r);
            } else if (!trie && r != (here ? 0 : -ENOENT)) {
                fail("hash delete", unsigned(step), r);
            }
            if (!array)
                model.erase(kv);
        }
        rcu_read_unlock();
        if (map->elem_count && *map->elem_count > s64(max_entries))
            fail("more elements than room", unsigned(step), long(*map->elem_count));
    }
    map->ops->map_free(map);
    // Elements and nodes unlinked by the input go after a grace period,
    // CPU-map entries in work queued then. A map without preallocation
    // leaves its allocator's caches to work that waits for the tasks-trace
    // grace period first: that work ends with the input too, so what the
    // input allocated never piles up behind a slower flavour.
    rcu_barrier();
    if (cpumap)
        flush_workqueue(system_wq);
    if (k.flags & BPF_F_NO_PREALLOC)
        flush_workqueue(system_unbound_wq);
}

// Lets the board's time pass beyond the work pools' five-minute idle limit
// (and the 512-tick granularity its timer has at that distance): the idle
// workers are stopped and, after a grace period, freed.
void let_idle_workers_go(void*)
{
    msleep(310 * 1000);
    rcu_barrier();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Maps without preallocation free their elements after tasks-trace
    // grace periods: that flavour is set up here, as the boot sequence
    // does after the stage this target stops at, and the board's tick runs
    // so that its grace periods end.
    fuzz::boot([](void*) {
        orvek::rcu_init_tasks_generic();
    });
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    static unsigned long inputs;
    if (++inputs % fuzz::memory_check_interval == 0)
        fuzz::run_in_kernel(orvek::let_idle_workers_go, nullptr);
    return 0;
}
