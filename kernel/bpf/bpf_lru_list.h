// The recycling structures of preallocated hash maps: the per-CPU free
// list (LIFO stacks of free elements) and the LRU, which hands out free
// elements and, when none is left, takes back elements still in the table,
// preferring those not referenced recently. Both work on nodes embedded in
// the elements and never allocate after set-up; every operation runs with
// interrupts disabled, which on this single-CPU build excludes every other
// user.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

// ---- Per-CPU free list ------------------------------------------------------------------------------

struct pcpu_freelist_node {
    pcpu_freelist_node* next;
};

struct pcpu_freelist_head {
    pcpu_freelist_node* first;
};

struct pcpu_freelist {
    pcpu_freelist_head* freelist;  // per-CPU heads
    pcpu_freelist_head extralist;  // used only when no per-CPU list can be had
};

int pcpu_freelist_init(pcpu_freelist* s);
void pcpu_freelist_destroy(pcpu_freelist* s);
// Spreads nr nodes at buf + i * elem_size over the CPUs, pushed in address
// order (the last node is popped first).
void pcpu_freelist_populate(pcpu_freelist* s, void* buf, u32 elem_size, u32 nr_elems);
// The caller has interrupts disabled; the forms without underscores
// disable them themselves.
void __pcpu_freelist_push(pcpu_freelist* s, pcpu_freelist_node* node);
void pcpu_freelist_push(pcpu_freelist* s, pcpu_freelist_node* node);
pcpu_freelist_node* __pcpu_freelist_pop(pcpu_freelist* s);
pcpu_freelist_node* pcpu_freelist_pop(pcpu_freelist* s);

// ---- LRU ----------------------------------------------------------------------------------------------

enum bpf_lru_list_type : u8 {
    BPF_LRU_LIST_T_ACTIVE = 0,
    BPF_LRU_LIST_T_INACTIVE = 1,
    BPF_LRU_LIST_T_FREE = 2,
    BPF_LRU_LOCAL_LIST_T_FREE = 3,
    BPF_LRU_LOCAL_LIST_T_PENDING = 4,
};

constexpr u32 NR_BPF_LRU_LIST_T = 3;
constexpr u32 NR_BPF_LRU_LIST_COUNT = 2;
constexpr u32 NR_BPF_LRU_LOCAL_LIST_T = 2;
constexpr u32 LOCAL_FREE_TARGET = 128;
constexpr u32 PERCPU_FREE_TARGET = 4;
constexpr u32 COMMON_LRU_NR_SCANS = 128;
constexpr u32 PERCPU_LRU_NR_SCANS = 4;

// Inside the element, three words.
struct bpf_lru_node {
    list_head list;
    u16 cpu;
    u8 type;
    u8 ref;
};

struct bpf_lru_list {
    list_head lists[NR_BPF_LRU_LIST_T];  // active, inactive, free
    u32 counts[NR_BPF_LRU_LIST_COUNT];   // active, inactive
    list_head* next_inactive_rotation;
};

struct bpf_lru_locallist {
    list_head lists[NR_BPF_LRU_LOCAL_LIST_T];  // local free, local pending
    u16 next_steal;
};

struct bpf_common_lru {
    bpf_lru_list lru_list;
    bpf_lru_locallist* local_list;  // per-CPU
};

// Removes the node's element from the table; false when it could not.
using del_from_htab_func = bool (*)(void* arg, bpf_lru_node* node);

struct bpf_lru {
    union {
        bpf_common_lru common_lru;
        bpf_lru_list* percpu_lru;  // per-CPU
    };
    del_from_htab_func del_from_htab;
    void* del_arg;
    u32 hash_offset;  // of the element's hash, from its node
    u32 target_free;
    u32 nr_scans;
    bool percpu;
};

int bpf_lru_init(bpf_lru* lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab, void* del_arg);
void bpf_lru_destroy(bpf_lru* lru);
void bpf_lru_populate(bpf_lru* lru, void* buf, u32 node_offset, u32 elem_size, u32 nr_elems);
// A node for a new element, its hash written, or null.
bpf_lru_node* bpf_lru_pop_free(bpf_lru* lru, u32 hash);
void bpf_lru_push_free(bpf_lru* lru, bpf_lru_node* node);

// Lookups mark the node referenced; it is written only when it changes.
inline void bpf_lru_node_set_ref(bpf_lru_node* node)
{
    if (!READ_ONCE(node->ref))
        WRITE_ONCE(node->ref, u8(1));
}

}  // namespace orvek
