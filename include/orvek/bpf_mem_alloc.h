// The BPF object allocator: per-CPU caches of small units that programs
// allocate and free in any context, refilled and trimmed from interrupt
// work, and freed through a grace period when asked. One allocator serves
// any size up to 4092 bytes in eleven size classes; a fixed-size one serves
// one unit size.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/irq_work.h>
#include <orvek/llist.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

constexpr int NUM_CACHES = 11;

// One size-class cache of one processor.
struct bpf_mem_cache {
    llist_head free_llist;
    long active;  // raised around every free-list access
    llist_head free_llist_extra;
    irq_work refill_work;
    void* objcg;
    int unit_size;
    int free_cnt;
    int low_watermark;
    int high_watermark;
    int batch;
    int percpu_size;
    bool draining;
    bpf_mem_cache* tgt;
    llist_head free_by_rcu;
    llist_node* free_by_rcu_tail;
    llist_head waiting_for_gp;
    llist_node* waiting_for_gp_tail;
    rcu_head rcu;
    atomic_t call_rcu_in_progress;
    llist_head free_llist_extra_rcu;
    llist_head free_by_rcu_ttrace;
    llist_head waiting_for_gp_ttrace;
    rcu_head rcu_ttrace;
    atomic_t call_rcu_ttrace_in_progress;
};

struct bpf_mem_caches {
    bpf_mem_cache cache[NUM_CACHES];
};

// One allocator, embedded in its user's record.
struct bpf_mem_alloc {
    bpf_mem_caches* caches;
    bpf_mem_cache* cache;
    bool percpu;
    work_struct work;
};

ORVEK_C_BEGIN
// size 0: any size (not per-CPU); else one unit size. 0, -EINVAL, -ENOMEM.
int bpf_mem_alloc_init(struct bpf_mem_alloc* ma, int size, bool percpu);
void bpf_mem_alloc_destroy(struct bpf_mem_alloc* ma);
void* bpf_mem_alloc(struct bpf_mem_alloc* ma, size_t size);
void bpf_mem_free(struct bpf_mem_alloc* ma, void* ptr);
void bpf_mem_free_rcu(struct bpf_mem_alloc* ma, void* ptr);
void* bpf_mem_cache_alloc(struct bpf_mem_alloc* ma);
void bpf_mem_cache_free(struct bpf_mem_alloc* ma, void* ptr);
void bpf_mem_cache_free_rcu(struct bpf_mem_alloc* ma, void* ptr);
void* bpf_mem_cache_alloc_flags(struct bpf_mem_alloc* ma, gfp_t flags);
void bpf_mem_cache_raw_free(void* ptr);
// The global any-size allocator of program-allocated objects.
extern struct bpf_mem_alloc bpf_global_ma;
ORVEK_C_END

}  // namespace orvek
