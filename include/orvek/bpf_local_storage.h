// Local storage: per-owner elements of storage maps (one element per owner
// and map), the engine under socket and task storage. A lookup hits one of
// 16 cache slots before it walks the owner's list; creation publishes the
// owner's storage with a compare-and-exchange, and elements are freed after
// a grace period.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/spinlock_types.h>

namespace orvek {

constexpr int BPF_LOCAL_STORAGE_CACHE_SIZE = 16;

struct bpf_local_storage_map;

// The element data: the map, then the value at offset 8. Elements may come
// from the BPF object allocator, whose objects follow a 4-byte header, so
// the record asks for no alignment beyond a word; the offsets keep the
// layout.
struct bpf_local_storage_data {
    bpf_local_storage_map* smap;
    u32 pad_;
    u8 data[];
};
static_assert(offsetof(bpf_local_storage_data, data) == 8);

struct bpf_local_storage {
    bpf_local_storage_data* cache[BPF_LOCAL_STORAGE_CACHE_SIZE];
    bpf_local_storage_map* smap;
    hlist_head list;  // the owner's elements (RCU)
    void* owner;
    rcu_head rcu;
    raw_spinlock_t lock;  // guards list, cache publication and owner
};

struct bpf_local_storage_elem {
    hlist_node map_node;
    hlist_node snode;
    bpf_local_storage* local_storage;
    rcu_head rcu;
    u32 pad_;  // the data starts on the next 32-byte line
    bpf_local_storage_data sdata;
};
static_assert(offsetof(bpf_local_storage_elem, sdata) == 32);

struct bpf_local_storage_map_bucket {
    hlist_head list;  // changed under lock; walked under RCU
    // Guards changes to list; it holds nothing on this one-CPU build and
    // takes no room, so a bucket is the 4 bytes of its list head.
    [[no_unique_address]] raw_spinlock_t lock;
};
static_assert(sizeof(bpf_local_storage_map_bucket) == 4);

struct bpf_local_storage_map {
    bpf_map map;
    bpf_local_storage_map_bucket* buckets;
    u32 bucket_log;
    u16 elem_size;
    u16 cache_idx;
    struct bpf_mem_alloc selem_ma;
    struct bpf_mem_alloc storage_ma;
    bool bpf_ma;
};

// The cache-slot allocator of one map type.
struct bpf_local_storage_cache {
    raw_spinlock_t idx_lock;                             // guards idx_usage_counts
    u64 idx_usage_counts[BPF_LOCAL_STORAGE_CACHE_SIZE];  // under idx_lock
};

ORVEK_C_BEGIN
bpf_local_storage_data* bpf_local_storage_lookup(bpf_local_storage* local_storage,
                                                 bpf_local_storage_map* smap, bool cacheit_lockit);
bpf_local_storage_data* bpf_local_storage_update(void* owner, bpf_local_storage_map* smap, void* value,
                                                 u64 map_flags, gfp_t gfp_flags);
int bpf_local_storage_alloc(void* owner, bpf_local_storage_map* smap, bpf_local_storage_elem* first_selem,
                            gfp_t gfp_flags);
bpf_local_storage_elem* bpf_selem_alloc(bpf_local_storage_map* smap, void* owner, void* value,
                                        bool charge_mem, gfp_t gfp_flags);
void bpf_selem_free(bpf_local_storage_elem* selem, bpf_local_storage_map* smap, bool reuse_now);
void bpf_selem_link_map(bpf_local_storage_map* smap, bpf_local_storage_elem* selem);
void bpf_selem_unlink(bpf_local_storage_elem* selem, bool reuse_now);
void bpf_selem_link_storage_nolock(bpf_local_storage* local_storage, bpf_local_storage_elem* selem);
void bpf_local_storage_destroy(bpf_local_storage* local_storage);
int bpf_local_storage_map_alloc_check(union bpf_attr* attr);
bpf_map* bpf_local_storage_map_alloc(union bpf_attr* attr, bpf_local_storage_cache* cache, bool bpf_ma);
void bpf_local_storage_map_free(bpf_map* map, bpf_local_storage_cache* cache, int* busy_counter);
int bpf_local_storage_map_check_btf(const bpf_map* map, const struct btf* btf, const btf_type* key_type,
                                    const btf_type* value_type);
u64 bpf_local_storage_map_mem_usage(const bpf_map* map);
// The map_get_next_key of storage maps: -ENOTSUPP.
int notsupp_get_next_key(bpf_map* map, void* key, void* next_key);

// Task storage (the task's BPF storage field and its teardown).
void bpf_task_storage_free(struct task_struct* task);
ORVEK_C_END

}  // namespace orvek
