// The BPF object allocator: eleven per-CPU size classes or one fixed size,
// free lists kept between watermarks by interrupt work, frees diverted to
// extra lists when an interrupt finds a cache busy, and frees through RCU
// and tasks-trace grace periods.
//
// A unit is a header word followed by the object. While the unit is free the
// header links it into a list; while it is handed out the header names the
// cache that handed it out, so that a free finds the unit's size class. A
// per-CPU unit is a block of the header and a pointer to a per-CPU area; the
// caller gets the address after the header, where that pointer lives.
#include <orvek/bitops.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

constinit struct bpf_mem_alloc bpf_global_ma = {};
constinit bool bpf_global_ma_set = false;

namespace {

constexpr int LLIST_NODE_SZ = sizeof(llist_node);
constexpr int BPF_MEM_ALLOC_MAX = 4096;

// Unit sizes of the eleven classes of the any-size allocator.
constexpr int sizes[NUM_CACHES] = {96, 192, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

// The class of a unit of 1 to 192 bytes, by (size - 1) / 8.
constexpr u8 size_index[24] = {2, 2, 3, 3, 4, 4, 4, 4, 0, 0, 0, 0, 5, 5, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1};

int bpf_mem_cache_idx(size_t size)
{
    if (!size || size > BPF_MEM_ALLOC_MAX)
        return -1;
    if (size <= 192)
        return size_index[(size - 1) / 8];
    return fls(unsigned(size - 1)) - 2;
}

inline bpf_mem_cache*& unit_owner(void* unit) { return *static_cast<bpf_mem_cache**>(unit); }
inline void*& unit_pptr(void* unit) { return static_cast<void**>(unit)[1]; }

// Free-list access by this CPU: interrupts off and the activity counter
// raised. True when this is the only access in progress.
inline bool inc_active(bpf_mem_cache* c, unsigned long* flags)
{
    *flags = local_irq_save();
    return ++c->active == 1;
}

inline void dec_active(bpf_mem_cache* c, unsigned long flags)
{
    c->active--;
    local_irq_restore(flags);
}

// Non-atomic list changes, made only by the owning CPU inside an access.
inline bool local_push(llist_node* node, llist_head* head)
{
    node->next = head->first;
    head->first = node;
    return node->next == nullptr;
}

inline llist_node* local_pop(llist_head* head)
{
    llist_node* node = head->first;
    if (node)
        head->first = node->next;
    return node;
}

inline llist_node* local_take_all(llist_head* head)
{
    llist_node* first = head->first;
    head->first = nullptr;
    return first;
}

// A fresh unit from the general allocator: a zeroed plain unit, or a block
// with its 8-aligned per-CPU area (both or neither).
void* new_unit(bpf_mem_cache* c, int node, gfp_t flags)
{
    if (c->percpu_size) {
        void* block = kmalloc_node(size_t(c->percpu_size), flags, node);
        void* pptr = __alloc_percpu_gfp(size_t(c->unit_size), 8, flags);
        if (!block || !pptr) {
            free_percpu(pptr);
            kfree(block);
            return nullptr;
        }
        unit_pptr(block) = pptr;
        return block;
    }
    return kmalloc_node(size_t(c->unit_size), flags | __GFP_ZERO, node);
}

void free_one(void* unit, bool percpu)
{
    if (percpu)
        free_percpu(unit_pptr(unit));
    kfree(unit);
}

int free_all(llist_node* node, bool percpu)
{
    int n = 0;
    while (node) {
        llist_node* next = node->next;
        free_one(node, percpu);
        node = next;
        n++;
    }
    return n;
}

void add_obj_to_free_list(bpf_mem_cache* c, void* unit)
{
    unsigned long flags;
    bool alone = inc_active(c, &flags);
    // Refill runs in interrupt work, which nothing on this CPU interrupts
    // while it changes the list.
    WARN_ON_ONCE(!alone);
    local_push(static_cast<llist_node*>(unit), &c->free_llist);
    c->free_cnt++;
    dec_active(c, flags);
}

// Puts count units on the free list: units back from the trace lists
// (they have passed a normal grace period) first, then fresh ones.
void alloc_bulk(bpf_mem_cache* c, int count, int node, bool atomic)
{
    gfp_t gfp = __GFP_NOWARN | __GFP_ACCOUNT | (atomic ? GFP_NOWAIT : GFP_KERNEL);
    for (int i = 0; i < count; i++) {
        void* unit = llist_del_first(&c->free_by_rcu_ttrace);
        if (!unit)
            unit = llist_del_first(&c->waiting_for_gp_ttrace);
        if (!unit)
            unit = new_unit(c, node, gfp);
        if (!unit)
            break;
        add_obj_to_free_list(c, unit);
    }
}

void free_rcu_ttrace_now(bpf_mem_cache* c)
{
    free_all(llist_del_all(&c->waiting_for_gp_ttrace), c->percpu_size != 0);
    atomic_set(&c->call_rcu_ttrace_in_progress, 0);
}

void __free_rcu_tasks_trace(rcu_head* head)
{
    // A tasks-trace grace period implies a normal one on this system.
    free_rcu_ttrace_now(container_of(head, bpf_mem_cache, rcu_ttrace));
}

// Starts the tasks-trace wait of the units on the trace free list.
void do_call_rcu_ttrace(bpf_mem_cache* c)
{
    if (atomic_xchg(&c->call_rcu_ttrace_in_progress, 1)) {
        if (READ_ONCE(c->draining))
            free_all(llist_del_all(&c->free_by_rcu_ttrace), c->percpu_size != 0);
        return;
    }
    WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp_ttrace));
    llist_node* node = llist_del_all(&c->free_by_rcu_ttrace);
    while (node) {
        llist_node* next = node->next;
        llist_add(node, &c->waiting_for_gp_ttrace);
        node = next;
    }
    if (READ_ONCE(c->draining)) {
        free_rcu_ttrace_now(c);
        return;
    }
    call_rcu_tasks_trace(&c->rcu_ttrace, __free_rcu_tasks_trace);
}

// Trims the free list to halfway between the watermarks; the units go to
// the target's trace free list.
void free_bulk(bpf_mem_cache* c)
{
    bpf_mem_cache* tgt = c->tgt;
    int cnt;
    do {
        unsigned long flags;
        llist_node* node = nullptr;
        cnt = 0;
        if (inc_active(c, &flags)) {
            node = local_pop(&c->free_llist);
            cnt = node ? --c->free_cnt : 0;
        }
        dec_active(c, flags);
        if (!node)
            break;
        llist_add(node, &tgt->free_by_rcu_ttrace);
    } while (cnt > (c->high_watermark + c->low_watermark) / 2);

    llist_node* node = llist_del_all(&c->free_llist_extra);
    while (node) {
        llist_node* next = node->next;
        llist_add(node, &tgt->free_by_rcu_ttrace);
        node = next;
    }
    do_call_rcu_ttrace(tgt);
}

void __free_by_rcu(rcu_head* head)
{
    bpf_mem_cache* c = container_of(head, bpf_mem_cache, rcu);
    bpf_mem_cache* tgt = c->tgt;
    WARN_ON_ONCE(tgt->unit_size != c->unit_size);
    WARN_ON_ONCE(tgt->percpu_size != c->percpu_size);
    llist_node* node = llist_del_all(&c->waiting_for_gp);
    if (node) {
        llist_add_batch(node, c->waiting_for_gp_tail, &tgt->free_by_rcu_ttrace);
        do_call_rcu_ttrace(tgt);
    }
    atomic_set(&c->call_rcu_in_progress, 0);
}

// Hands the RCU free list to a normal grace period, unless one is running.
void check_free_by_rcu(bpf_mem_cache* c)
{
    unsigned long flags;
    if (!llist_empty(&c->free_llist_extra_rcu)) {
        inc_active(c, &flags);
        llist_node* node = llist_del_all(&c->free_llist_extra_rcu);
        while (node) {
            llist_node* next = node->next;
            if (local_push(node, &c->free_by_rcu))
                c->free_by_rcu_tail = node;
            node = next;
        }
        dec_active(c, flags);
    }
    if (llist_empty(&c->free_by_rcu))
        return;
    if (atomic_xchg(&c->call_rcu_in_progress, 1))
        return;
    WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp));
    inc_active(c, &flags);
    WRITE_ONCE(c->waiting_for_gp.first, local_take_all(&c->free_by_rcu));
    c->waiting_for_gp_tail = c->free_by_rcu_tail;
    dec_active(c, flags);
    if (READ_ONCE(c->draining)) {
        free_all(llist_del_all(&c->waiting_for_gp), c->percpu_size != 0);
        atomic_set(&c->call_rcu_in_progress, 0);
    } else {
        call_rcu(&c->rcu, __free_by_rcu);
    }
}

void bpf_mem_refill(irq_work* work)
{
    bpf_mem_cache* c = container_of(work, bpf_mem_cache, refill_work);
    int cnt = READ_ONCE(c->free_cnt);
    if (cnt < c->low_watermark)
        alloc_bulk(c, c->batch, NUMA_NO_NODE, true);
    else if (cnt > c->high_watermark)
        free_bulk(c);
    check_free_by_rcu(c);
}

inline void irq_work_raise(bpf_mem_cache* c) { irq_work_queue(&c->refill_work); }

void init_refill_work(bpf_mem_cache* c)
{
    init_irq_work(&c->refill_work, bpf_mem_refill);
    if (c->unit_size <= 256) {
        c->low_watermark = 32;
        c->high_watermark = 96;
    } else {
        c->low_watermark = max(8192 / c->unit_size, 1);
        c->high_watermark = max(24576 / c->unit_size, 3);
    }
    c->batch = max((c->high_watermark - c->low_watermark) / 4 * 3, 1);
}

void prefill_mem_cache(bpf_mem_cache* c, int cpu)
{
    (void)cpu;
    alloc_bulk(c, c->unit_size <= 256 ? 4 : 1, NUMA_NO_NODE, false);
}

void init_cache(bpf_mem_cache* c, int unit_size, int percpu_size, int cpu)
{
    c->unit_size = unit_size;
    c->objcg = nullptr;
    c->percpu_size = percpu_size;
    c->tgt = c;
    init_refill_work(c);
    prefill_mem_cache(c, cpu);
}

void* unit_alloc(bpf_mem_cache* c)
{
    llist_node* node = nullptr;
    int cnt = 0;
    unsigned long flags;
    if (inc_active(c, &flags)) {
        node = local_pop(&c->free_llist);
        if (node) {
            cnt = --c->free_cnt;
            unit_owner(node) = c;
        }
    }
    dec_active(c, flags);
    WARN_ON_ONCE(cnt < 0);
    if (cnt < c->low_watermark)
        irq_work_raise(c);
    return node;
}

void unit_free(bpf_mem_cache* c, void* ptr)
{
    auto* node = reinterpret_cast<llist_node*>(static_cast<char*>(ptr) - LLIST_NODE_SZ);
    int cnt = 0;
    unsigned long flags;
    // Where the unit came from: a hint for the trim that releases it.
    c->tgt = unit_owner(node);
    if (inc_active(c, &flags)) {
        local_push(node, &c->free_llist);
        cnt = ++c->free_cnt;
    } else {
        // An interrupt in the middle of this CPU's access to the list.
        llist_add(node, &c->free_llist_extra);
    }
    dec_active(c, flags);
    if (cnt > c->high_watermark)
        irq_work_raise(c);
}

void unit_free_rcu(bpf_mem_cache* c, void* ptr)
{
    auto* node = reinterpret_cast<llist_node*>(static_cast<char*>(ptr) - LLIST_NODE_SZ);
    unsigned long flags;
    c->tgt = unit_owner(node);
    if (inc_active(c, &flags)) {
        if (local_push(node, &c->free_by_rcu))
            c->free_by_rcu_tail = node;
    } else {
        llist_add(node, &c->free_llist_extra_rcu);
    }
    dec_active(c, flags);
    if (!atomic_read(&c->call_rcu_in_progress))
        irq_work_raise(c);
}

// Frees every unit of every list; answers the pending callbacks.
int drain_mem_cache(bpf_mem_cache* c)
{
    bool percpu = c->percpu_size != 0;
    WRITE_ONCE(c->draining, true);
    irq_work_sync(&c->refill_work);
    free_all(llist_del_all(&c->free_by_rcu_ttrace), percpu);
    free_all(llist_del_all(&c->waiting_for_gp_ttrace), percpu);
    free_all(local_take_all(&c->free_llist), percpu);
    c->free_cnt = 0;
    free_all(llist_del_all(&c->free_llist_extra), percpu);
    free_all(local_take_all(&c->free_by_rcu), percpu);
    free_all(llist_del_all(&c->free_llist_extra_rcu), percpu);
    free_all(llist_del_all(&c->waiting_for_gp), percpu);
    return atomic_read(&c->call_rcu_in_progress) + atomic_read(&c->call_rcu_ttrace_in_progress);
}

void check_mem_cache(bpf_mem_cache* c)
{
    WARN_ON_ONCE(!llist_empty(&c->free_by_rcu_ttrace));
    WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp_ttrace));
    WARN_ON_ONCE(!llist_empty(&c->free_llist));
    WARN_ON_ONCE(!llist_empty(&c->free_llist_extra));
    WARN_ON_ONCE(!llist_empty(&c->free_by_rcu));
    WARN_ON_ONCE(!llist_empty(&c->free_llist_extra_rcu));
    WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp));
}

void free_mem_alloc_no_barrier(struct bpf_mem_alloc* ma)
{
    if (ma->cache)
        check_mem_cache(this_cpu_ptr(ma->cache));
    if (ma->caches)
        for (auto& c : this_cpu_ptr(ma->caches)->cache)
            check_mem_cache(&c);
    free_percpu(ma->cache);
    free_percpu(ma->caches);
    ma->cache = nullptr;
    ma->caches = nullptr;
}

void free_mem_alloc(struct bpf_mem_alloc* ma)
{
    // The callbacks still queued name the caches: let them run first.
    rcu_barrier();
    rcu_barrier_tasks_trace();
    free_mem_alloc_no_barrier(ma);
}

void free_mem_alloc_deferred(work_struct* work)
{
    auto* ma = container_of(work, struct bpf_mem_alloc, work);
    free_mem_alloc(ma);
    kfree(ma);
}

void destroy_mem_alloc(struct bpf_mem_alloc* ma, int rcu_in_progress)
{
    if (!rcu_in_progress) {
        free_mem_alloc_no_barrier(ma);
        ma->percpu = false;
        return;
    }
    auto* copy = static_cast<struct bpf_mem_alloc*>(kmemdup(ma, sizeof(*ma), GFP_KERNEL));
    if (!copy) {
        free_mem_alloc(ma);
        ma->percpu = false;
        return;
    }
    memset(ma, 0, sizeof(*ma));
    INIT_WORK(&copy->work, free_mem_alloc_deferred);
    queue_work(system_unbound_wq, &copy->work);
}

}  // namespace

int bpf_mem_alloc_init(struct bpf_mem_alloc* ma, int size, bool percpu)
{
    if (percpu && size == 0) {
        WARN_ON_ONCE(true);
        return -EINVAL;
    }
    ma->percpu = percpu;
    if (size) {
        auto* pc = static_cast<bpf_mem_cache*>(__alloc_percpu_gfp(sizeof(bpf_mem_cache), 8, GFP_KERNEL));
        if (!pc)
            return -ENOMEM;
        int unit_size = percpu ? size : size + LLIST_NODE_SZ;
        int percpu_size = percpu ? LLIST_NODE_SZ + int(sizeof(void*)) : 0;
        init_cache(per_cpu_ptr(pc, 0), unit_size, percpu_size, 0);
        ma->cache = pc;
        return 0;
    }
    auto* cc = static_cast<bpf_mem_caches*>(__alloc_percpu_gfp(sizeof(bpf_mem_caches), 8, GFP_KERNEL));
    if (!cc)
        return -ENOMEM;
    for (int i = 0; i < NUM_CACHES; i++)
        init_cache(&per_cpu_ptr(cc, 0)->cache[i], sizes[i], 0, 0);
    ma->caches = cc;
    return 0;
}

void bpf_mem_alloc_destroy(struct bpf_mem_alloc* ma)
{
    int rcu_in_progress = 0;
    if (ma->cache)
        rcu_in_progress += drain_mem_cache(this_cpu_ptr(ma->cache));
    if (ma->caches)
        for (auto& c : this_cpu_ptr(ma->caches)->cache)
            rcu_in_progress += drain_mem_cache(&c);
    if (!ma->cache && !ma->caches)
        return;
    destroy_mem_alloc(ma, rcu_in_progress);
}

void* bpf_mem_alloc(struct bpf_mem_alloc* ma, size_t size)
{
    // Sizes are tested before the header is added, which would wrap the
    // largest ones into a small class.
    if (!size || !ma->caches || size > BPF_MEM_ALLOC_MAX - LLIST_NODE_SZ)
        return nullptr;
    if (!ma->percpu)
        size += LLIST_NODE_SZ;
    int idx = bpf_mem_cache_idx(size);
    if (idx < 0)
        return nullptr;
    void* ret = unit_alloc(&this_cpu_ptr(ma->caches)->cache[idx]);
    return ret ? static_cast<char*>(ret) + LLIST_NODE_SZ : nullptr;
}

namespace {

// The class of an object of the any-size allocator, from its unit's cache.
int any_size_idx(void* ptr)
{
    bpf_mem_cache* c = unit_owner(static_cast<char*>(ptr) - LLIST_NODE_SZ);
    int idx = bpf_mem_cache_idx(size_t(c->unit_size));
    WARN_ON_ONCE(idx < 0);
    return idx;
}

}  // namespace

void bpf_mem_free(struct bpf_mem_alloc* ma, void* ptr)
{
    if (!ptr)
        return;
    int idx = any_size_idx(ptr);
    if (idx < 0)
        return;
    unit_free(&this_cpu_ptr(ma->caches)->cache[idx], ptr);
}

void bpf_mem_free_rcu(struct bpf_mem_alloc* ma, void* ptr)
{
    if (!ptr)
        return;
    int idx = any_size_idx(ptr);
    if (idx < 0)
        return;
    unit_free_rcu(&this_cpu_ptr(ma->caches)->cache[idx], ptr);
}

void* bpf_mem_cache_alloc(struct bpf_mem_alloc* ma)
{
    if (!ma->cache)
        return nullptr;
    void* ret = unit_alloc(this_cpu_ptr(ma->cache));
    return ret ? static_cast<char*>(ret) + LLIST_NODE_SZ : nullptr;
}

void bpf_mem_cache_free(struct bpf_mem_alloc* ma, void* ptr)
{
    if (!ptr)
        return;
    unit_free(this_cpu_ptr(ma->cache), ptr);
}

void bpf_mem_cache_free_rcu(struct bpf_mem_alloc* ma, void* ptr)
{
    if (!ptr)
        return;
    unit_free_rcu(this_cpu_ptr(ma->cache), ptr);
}

void* bpf_mem_cache_alloc_flags(struct bpf_mem_alloc* ma, gfp_t flags)
{
    if (!ma->cache)
        return nullptr;
    bpf_mem_cache* c = this_cpu_ptr(ma->cache);
    void* ret = unit_alloc(c);
    if (!ret && flags == GFP_KERNEL) {
        ret = new_unit(c, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN | __GFP_ACCOUNT);
        if (ret)
            unit_owner(ret) = c;
    }
    return ret ? static_cast<char*>(ret) + LLIST_NODE_SZ : nullptr;
}

void bpf_mem_cache_raw_free(void* ptr)
{
    if (!ptr)
        return;
    kfree(static_cast<char*>(ptr) - LLIST_NODE_SZ);
}

int bpf_global_ma_init()
{
    int ret = bpf_mem_alloc_init(&bpf_global_ma, 0, false);
    bpf_global_ma_set = !ret;
    return ret;
}
late_initcall(bpf_global_ma_init);

}  // namespace orvek
