// The map type table: each map type number's operations, or none.
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>

namespace orvek {

namespace {

constexpr const bpf_map_ops* bpf_map_types[BPF_MAP_TYPE_TABLE_SIZE] = {
    nullptr,  // 0
    &htab_map_ops,  // 1 BPF_MAP_TYPE_HASH
    &array_map_ops,  // 2 BPF_MAP_TYPE_ARRAY
    &prog_array_map_ops,  // 3 BPF_MAP_TYPE_PROG_ARRAY
    &perf_event_array_map_ops,  // 4 BPF_MAP_TYPE_PERF_EVENT_ARRAY
    &htab_percpu_map_ops,  // 5 BPF_MAP_TYPE_PERCPU_HASH
    &percpu_array_map_ops,  // 6 BPF_MAP_TYPE_PERCPU_ARRAY
    nullptr,  // 7
    nullptr,  // 8
    &htab_lru_map_ops,  // 9 BPF_MAP_TYPE_LRU_HASH
    &htab_lru_percpu_map_ops,  // 10 BPF_MAP_TYPE_LRU_PERCPU_HASH
    &trie_map_ops,  // 11 BPF_MAP_TYPE_LPM_TRIE
    &array_of_maps_map_ops,  // 12 BPF_MAP_TYPE_ARRAY_OF_MAPS
    &htab_of_maps_map_ops,  // 13 BPF_MAP_TYPE_HASH_OF_MAPS
    &dev_map_ops,  // 14 BPF_MAP_TYPE_DEVMAP
    &sock_map_ops,  // 15 BPF_MAP_TYPE_SOCKMAP
    &cpu_map_ops,  // 16 BPF_MAP_TYPE_CPUMAP
    nullptr,  // 17
    &sock_hash_ops,  // 18 BPF_MAP_TYPE_SOCKHASH
    nullptr,  // 19
    &reuseport_array_ops,  // 20 BPF_MAP_TYPE_REUSEPORT_SOCKARRAY
    nullptr,  // 21
    &queue_map_ops,  // 22 BPF_MAP_TYPE_QUEUE
    &stack_map_ops,  // 23 BPF_MAP_TYPE_STACK
    &sk_storage_map_ops,  // 24 BPF_MAP_TYPE_SK_STORAGE
    &dev_map_hash_ops,  // 25 BPF_MAP_TYPE_DEVMAP_HASH
    &bpf_struct_ops_map_ops,  // 26 BPF_MAP_TYPE_STRUCT_OPS
    &ringbuf_map_ops,  // 27 BPF_MAP_TYPE_RINGBUF
    nullptr,  // 28
    &task_storage_map_ops,  // 29 BPF_MAP_TYPE_TASK_STORAGE
    &bloom_filter_map_ops,  // 30 BPF_MAP_TYPE_BLOOM_FILTER
    &user_ringbuf_map_ops,  // 31 BPF_MAP_TYPE_USER_RINGBUF
};

}  // namespace

const bpf_map_ops* bpf_map_type_ops(u32 type)
{
    return type < BPF_MAP_TYPE_TABLE_SIZE ? bpf_map_types[type] : nullptr;
}

}  // namespace orvek
