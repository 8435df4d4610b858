// CPU maps (type 16): XDP redirect to a kernel thread per entry
// ("cpumap/%d/map:%d"). A redirected frame waits in its entry's bulk queue
// until the end of the receive poll, then moves into the entry's ring and
// wakes the thread, which runs the entry's own program (if any), turns the
// frames into packet buffers and hands them to the receive path as one
// list. Generic XDP puts its packet buffers into the ring directly.
//
// Ordering: the receive path (softirq context, this CPU) is the ring's only
// producer and the thread its only consumer. Slots of the map change by
// atomic exchange; an entry taken out of its slot is freed by RCU work after
// a grace period, and its free first stops the thread, which drains the
// ring before it exits, so frames in flight always reach a live entry.
#include "cpumap.h"

#include <orvek/arch/atomic.h>
#include <orvek/bottom_half.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/cpumask.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/netdevice.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>
#include <orvek/xdp.h>

namespace orvek {

namespace {

// The bulk queues that hold frames (one CPU on this system).
constinit list_head cpu_map_flush_list = LIST_HEAD_INIT(cpu_map_flush_list);

// The map id a redirect records when the key names no entry.
constexpr u32 NO_ENTRY_MAP_ID = 0x7fffffff;
// The fallback action bits a redirect may carry; no broadcast here.
constexpr u64 CPU_MAP_REDIRECT_FLAGS = 0x3;
// Ticks the thread may keep working before it reports a quiescent state.
constexpr unsigned long CPU_MAP_QS_TICKS = 10;
// Headroom a frame must keep for its frame record after a program ran.
constexpr unsigned CPU_MAP_FRAME_ROOM = 32;

cpu_map* cpu_map_of(bpf_map* map) { return reinterpret_cast<cpu_map*>(map); }

bool cpu_map_cpu_possible(u32 cpu)
{
    return cpu < NR_CPUS && ((cpu_possible_mask->bits[0] >> cpu) & 1);
}

unsigned cpu_map_nr_possible_cpus()
{
    unsigned n = 0;
    for (u32 cpu = 0; cpu < NR_CPUS; cpu++)
        n += cpu_map_cpu_possible(cpu);
    return n;
}

}  // namespace

// ---- The ring ----------------------------------------------------------------------------------------

void cpu_map_ring_init(cpu_map_ring* r, void** queue, u32 size)
{
    r->producer = r->consumer_head = r->consumer_tail = 0;
    r->size = size;
    // Two cache lines of pointers per release, unless that would exceed
    // half the ring.
    r->batch = size >= 32 ? 16 : 1;
    r->queue = queue;
}

int cpu_map_ring_produce(cpu_map_ring* r, void* item)
{
    if (unlikely(!r->size) || READ_ONCE(r->queue[r->producer]))
        return -ENOSPC;
    WRITE_ONCE(r->queue[r->producer], item);
    if (unlikely(++r->producer >= r->size))
        r->producer = 0;
    return 0;
}

bool cpu_map_ring_empty(const cpu_map_ring* r)
{
    return !r->size || !READ_ONCE(r->queue[r->consumer_head]);
}

// Slots are released from the last consumed one back to the tail, so the
// producer never finds a free slot ahead of an occupied one it must not
// overwrite.
void* cpu_map_ring_consume(cpu_map_ring* r)
{
    if (cpu_map_ring_empty(r))
        return nullptr;
    void* item = READ_ONCE(r->queue[r->consumer_head]);
    u32 head = r->consumer_head++;
    if (unlikely(r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size)) {
        for (s64 i = s64(head); i >= s64(r->consumer_tail); i--)
            WRITE_ONCE(r->queue[i], static_cast<void*>(nullptr));
        r->consumer_tail = r->consumer_head;
    }
    if (unlikely(r->consumer_head >= r->size)) {
        r->consumer_head = 0;
        r->consumer_tail = 0;
    }
    return item;
}

namespace {

void cpu_map_free_item(void* item)
{
    if (uintptr_t(item) & CPU_MAP_SKB_BIT)
        kfree_skb(reinterpret_cast<sk_buff*>(uintptr_t(item) & ~CPU_MAP_SKB_BIT));
    else
        xdp_return_frame(static_cast<xdp_frame*>(item));
}

// After the thread stopped the ring is empty; whatever is left is a bug,
// reported and given back.
void cpu_map_ring_cleanup(cpu_map_ring* r)
{
    while (void* item = cpu_map_ring_consume(r)) {
        WARN_ON_ONCE(1);
        cpu_map_free_item(item);
    }
}

// ---- The thread ----------------------------------------------------------------------------------------

// The XDP buffer over a frame, for the entry's program.
void cpu_map_frame_to_buff(xdp_frame* xdpf, xdp_buff* xdp, xdp_rxq_info* rxq)
{
    auto* hard_start = reinterpret_cast<unsigned char*>(xdpf);
    xdp->data_hard_start = hard_start;
    xdp->data = xdpf->data;
    xdp->data_end = static_cast<unsigned char*>(xdpf->data) + xdpf->len;
    xdp->data_meta = static_cast<unsigned char*>(xdpf->data) - (xdpf->metasize & 0xff);
    xdp->frame_sz = xdpf->frame_sz;
    xdp->flags = xdpf->flags;
    rxq->dev = xdpf->dev_rx;
    rxq->mem = xdpf->mem;
    xdp->rxq = rxq;
    xdp->txq = nullptr;
}

// The frame after the program moved its data: -EOVERFLOW when the frame
// record no longer fits in front of it or the data reaches into the
// reserved tail room.
int cpu_map_update_frame(const xdp_buff* xdp, xdp_frame* xdpf)
{
    auto* hard = static_cast<unsigned char*>(xdp->data_hard_start);
    auto* data = static_cast<unsigned char*>(xdp->data);
    auto* meta = static_cast<unsigned char*>(xdp->data_meta);
    u32 metasize = meta > data ? 0 : u32(data - meta);
    s64 headroom = s64(data - hard) - s64(metasize);
    if (unlikely(headroom < s64(CPU_MAP_FRAME_ROOM)))
        return -EOVERFLOW;
    if (unlikely(static_cast<unsigned char*>(xdp->data_end) > hard + xdp->frame_sz - SKB_SHINFO_SIZE)) {
        xdp_warn("Driver BUG: missing reserved tailroom", __func__, __LINE__);
        return -EOVERFLOW;
    }
    xdpf->data = data;
    xdpf->len = u16(static_cast<unsigned char*>(xdp->data_end) - data);
    xdpf->headroom = u16(data - hard - CPU_MAP_FRAME_ROOM);
    xdpf->metasize = metasize;
    return 0;
}

// Runs the entry's program on the frames; the ones it passes are packed
// at the front of the array and counted in the result.
int cpu_map_bpf_prog_run_xdp(cpu_map_entry* rcpu, xdp_frame** frames, int n)
{
    bpf_prog* prog = rcpu->prog;
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    int nframes = 0, redirected = 0;
    // The frames did not come from this context's own receive poll: none
    // may go straight back to a page pool's cache.
    ri->kern_flags |= BPF_RI_F_RF_NO_DIRECT;
    for (int i = 0; i < n; i++) {
        xdp_frame* xdpf = frames[i];
        net_device* dev_rx = xdpf->dev_rx;
        xdp_rxq_info rxq = {};
        xdp_buff xdp;
        cpu_map_frame_to_buff(xdpf, &xdp, &rxq);
        u32 act = bpf_prog_run_xdp(prog, &xdp);
        switch (act) {
        case XDP_PASS:
            if (cpu_map_update_frame(&xdp, xdpf) < 0)
                xdp_return_frame(xdpf);
            else
                frames[nframes++] = xdpf;
            break;
        case XDP_REDIRECT:
            if (xdp_do_redirect(dev_rx, &xdp, prog))
                xdp_return_frame(xdpf);
            else
                redirected++;
            break;
        case XDP_DROP:
            xdp_return_frame(xdpf);
            break;
        default:
            bpf_warn_invalid_xdp_action(dev_rx, prog, act);
            xdp_return_frame(xdpf);
            break;
        }
    }
    ri->kern_flags &= ~BPF_RI_F_RF_NO_DIRECT;
    if (redirected)
        xdp_do_flush();
    return nframes;
}

void cpu_map_skb_unlink(sk_buff* skb)
{
    list_del(&skb->list);
    skb->next = nullptr;
}

// Runs the entry's program on every packet buffer of the list; the ones
// it passes stay on the list.
void cpu_map_bpf_prog_run_skb(cpu_map_entry* rcpu, list_head* skbs)
{
    bpf_prog* prog = rcpu->prog;
    sk_buff* skb;
    sk_buff* tmp;
    list_for_each_entry_safe(skb, tmp, skbs, list) {
        xdp_buff xdp;
        u32 act = bpf_prog_run_generic_xdp(skb, &xdp, prog);
        switch (act) {
        case XDP_PASS:
            break;
        case XDP_REDIRECT:
            cpu_map_skb_unlink(skb);
            if (xdp_do_generic_redirect(skb->dev, skb, &xdp, prog))
                kfree_skb(skb);
            break;
        case XDP_ABORTED:
        case XDP_DROP:
            cpu_map_skb_unlink(skb);
            kfree_skb(skb);
            break;
        default:
            bpf_warn_invalid_xdp_action(skb->dev, prog, act);
            cpu_map_skb_unlink(skb);
            kfree_skb(skb);
            break;
        }
    }
}

// Packet-buffer heads for the frames in one bulk allocation; without them
// every frame is given back and none is left.
int cpu_map_alloc_heads(xdp_frame** frames, int n, void** heads)
{
    if (!n || xdp_alloc_skb_bulk(heads, n, GFP_ATOMIC | __GFP_ZERO) == 0)
        return n;
    for (int i = 0; i < n; i++)
        xdp_return_frame(frames[i]);
    return 0;
}

// Builds a packet buffer around each frame and adds it to the list; a
// frame that cannot be built is given back with its head.
void cpu_map_build_skbs(xdp_frame** frames, int n, void** heads, list_head* skbs)
{
    for (int i = 0; i < n; i++) {
        xdp_frame* xdpf = frames[i];
        sk_buff* skb = __xdp_build_skb_from_frame(xdpf, static_cast<sk_buff*>(heads[i]), xdpf->dev_rx);
        if (!skb) {
            kmem_cache_free(skbuff_cache, heads[i]);
            xdp_return_frame(xdpf);
            continue;
        }
        list_add_tail(&skb->list, skbs);
    }
}

// One pass over at most CPUMAP_BATCH items of the ring.
void cpu_map_pass(cpu_map_entry* rcpu)
{
    xdp_frame* frames[CPUMAP_BATCH];
    int n = 0;
    LIST_HEAD(skbs);
    for (unsigned i = 0; i < CPUMAP_BATCH; i++) {
        void* item = cpu_map_ring_consume(rcpu->queue);
        if (!item)
            break;
        if (uintptr_t(item) & CPU_MAP_SKB_BIT) {
            auto* skb = reinterpret_cast<sk_buff*>(uintptr_t(item) & ~CPU_MAP_SKB_BIT);
            list_add_tail(&skb->list, &skbs);
        } else {
            // Its page record is written when the frame becomes a packet.
            __builtin_prefetch(virt_to_page(item), 1);
            frames[n++] = static_cast<xdp_frame*>(item);
        }
    }
    local_bh_disable();
    {
        rcu_read_guard rcu;
        if (rcpu->prog) {
            n = cpu_map_bpf_prog_run_xdp(rcpu, frames, n);
            if (!list_empty(&skbs))
                cpu_map_bpf_prog_run_skb(rcpu, &skbs);
        }
    }
    local_bh_enable();

    void* heads[CPUMAP_BATCH];
    n = cpu_map_alloc_heads(frames, n, heads);
    local_bh_disable();
    cpu_map_build_skbs(frames, n, heads, &skbs);
    if (!list_empty(&skbs))
        netif_receive_skb_list(&skbs);
    local_bh_enable();
}

}  // namespace

int cpu_map_kthread_run(void* data)
{
    auto* rcpu = static_cast<cpu_map_entry*>(data);
    unsigned long last_qs = jiffies;
    complete(&rcpu->kthread_running);
    set_current_state(TASK_INTERRUPTIBLE);
    // Asked to stop, the thread still drains what the ring holds: those
    // frames were accepted by the receive path.
    while (!kthread_should_stop() || !cpu_map_ring_empty(rcpu->queue)) {
        if (cpu_map_ring_empty(rcpu->queue)) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (cpu_map_ring_empty(rcpu->queue)) {
                schedule();
                last_qs = jiffies;
            } else {
                __set_current_state(TASK_RUNNING);
            }
        } else {
            __set_current_state(TASK_RUNNING);
            if (time_after(jiffies, last_qs + CPU_MAP_QS_TICKS)) {
                rcu_qs();
                last_qs = jiffies;
            }
            cond_resched();
        }
        cpu_map_pass(rcpu);
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

namespace {

// ---- Entries -------------------------------------------------------------------------------------------

void cpu_map_entry_release(cpu_map_entry* rcpu)
{
    if (rcpu->queue) {
        kvfree(rcpu->queue->queue);
        kfree(rcpu->queue);
    }
    free_percpu(rcpu->bulkq);
    kfree(rcpu);
}

int cpu_map_entry_attach_prog(bpf_map* map, cpu_map_entry* rcpu, int fd)
{
    bpf_prog* prog = bpf_prog_get_type_dev(u32(fd), BPF_PROG_TYPE_XDP, false);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    if (prog->expected_attach_type != BPF_XDP_CPUMAP || !bpf_prog_map_compatible(map, prog)) {
        bpf_prog_put(prog);
        return -EINVAL;
    }
    rcpu->value.bpf_prog.id = prog->aux->id;
    rcpu->prog = prog;
    return 0;
}

// A new entry with its ring, program and running thread; null on any
// failure, with everything allocated so far freed.
cpu_map_entry* cpu_map_entry_alloc(bpf_map* map, const cpu_map_value* value, u32 cpu)
{
    gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
    auto* rcpu = static_cast<cpu_map_entry*>(kzalloc_node(sizeof(cpu_map_entry), gfp, map->numa_node));
    if (!rcpu)
        return nullptr;
    rcpu->bulkq = static_cast<cpu_bulk_queue*>(__alloc_percpu_gfp(sizeof(cpu_bulk_queue), sizeof(void*), gfp));
    if (!rcpu->bulkq)
        goto fail;
    per_cpu_ptr(rcpu->bulkq, cpu)->obj = rcpu;
    rcpu->queue = static_cast<cpu_map_ring*>(kzalloc_node(sizeof(cpu_map_ring), gfp, map->numa_node));
    if (!rcpu->queue)
        goto fail;
    {
        void** slots = static_cast<void**>(kvzalloc(size_t(value->qsize) * sizeof(void*), gfp));
        if (!slots)
            goto fail;
        cpu_map_ring_init(rcpu->queue, slots, value->qsize);
    }
    rcpu->cpu = cpu;
    rcpu->map_id = map->id;
    rcpu->value.qsize = value->qsize;
    init_completion(&rcpu->kthread_running);
    if (value->bpf_prog.fd > 0 && cpu_map_entry_attach_prog(map, rcpu, value->bpf_prog.fd))
        goto fail;
    rcpu->kthread = kthread_create_on_node(cpu_map_kthread_run, rcpu, map->numa_node, "cpumap/%d/map:%d",
                                           int(cpu), int(map->id));
    if (IS_ERR(rcpu->kthread))
        goto fail_prog;
    kthread_bind(rcpu->kthread, cpu);
    wake_up_process(rcpu->kthread);
    // The thread reads the entry from its first instruction on; it is
    // published only once the thread runs.
    wait_for_completion(&rcpu->kthread_running);
    return rcpu;
fail_prog:
    if (rcpu->prog)
        bpf_prog_put(rcpu->prog);
fail:
    cpu_map_entry_release(rcpu);
    return nullptr;
}

// After a grace period no redirect can still name the entry and no bulk
// queue holds its frames: the thread drains the ring and exits.
void __cpu_map_entry_free(work_struct* work)
{
    cpu_map_entry* rcpu = container_of(to_rcu_work(work), cpu_map_entry, free_work);
    kthread_stop(rcpu->kthread);
    if (rcpu->prog)
        bpf_prog_put(rcpu->prog);
    cpu_map_ring_cleanup(rcpu->queue);
    cpu_map_entry_release(rcpu);
}

void cpu_map_entry_replace(cpu_map* cmap, u32 key, cpu_map_entry* rcpu)
{
    cpu_map_entry* old = xchg(&cmap->slots[key], rcpu);
    if (old) {
        INIT_RCU_WORK(&old->free_work, __cpu_map_entry_free);
        queue_rcu_work(system_wq, &old->free_work);
    }
}

cpu_map_entry* __cpu_map_lookup_elem(bpf_map* map, u64 key)
{
    if (key >= map->max_entries)
        return nullptr;
    return rcu_dereference(cpu_map_of(map)->slots[u32(key)]);
}

// ---- Map operations ----------------------------------------------------------------------------------

bpf_map* cpu_map_alloc(bpf_attr* attr)
{
    const auto& a = attr->map_create;
    if (a.max_entries == 0 || a.key_size != 4 || (a.value_size != 4 && a.value_size != 8) ||
        (a.map_flags & ~u32(BPF_F_NUMA_NODE)))
        return ERR_PTR<bpf_map>(-EINVAL);
    if (a.max_entries > cpu_map_nr_possible_cpus())
        return ERR_PTR<bpf_map>(-E2BIG);
    auto* cmap = static_cast<cpu_map*>(bpf_map_area_alloc(sizeof(cpu_map), NUMA_NO_NODE));
    if (!cmap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&cmap->map, attr);
    cmap->slots = static_cast<cpu_map_entry**>(
        bpf_map_area_alloc(u64(cmap->map.max_entries) * sizeof(cpu_map_entry*), cmap->map.numa_node));
    if (!cmap->slots) {
        bpf_map_area_free(cmap);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    return &cmap->map;
}

void cpu_map_free(bpf_map* map)
{
    cpu_map* cmap = cpu_map_of(map);
    // No program can use the map any more; a redirect still in flight
    // ends within this grace period.
    synchronize_rcu();
    for (u32 i = 0; i < map->max_entries; i++) {
        cpu_map_entry* rcpu = cmap->slots[i];
        if (!rcpu)
            continue;
        __cpu_map_entry_free(&rcpu->free_work.work);
    }
    bpf_map_area_free(cmap->slots);
    bpf_map_area_free(cmap);
}

void* cpu_map_lookup_elem(bpf_map* map, void* key)
{
    cpu_map_entry* rcpu = __cpu_map_lookup_elem(map, *static_cast<u32*>(key));
    return rcpu ? &rcpu->value : nullptr;
}

int cpu_map_get_next_key(bpf_map* map, void* key, void* next_key)
{
    u32 index = key ? *static_cast<u32*>(key) : U32_MAX;
    auto* next = static_cast<u32*>(next_key);
    if (index >= map->max_entries) {
        *next = 0;
        return 0;
    }
    if (index == map->max_entries - 1)
        return -ENOENT;
    *next = index + 1;
    return 0;
}

long cpu_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    cpu_map_value v = {};
    memcpy(&v, value, map->value_size);
    u32 key_cpu = *static_cast<u32*>(key);
    if (unlikely(map_flags > BPF_EXIST))
        return -EINVAL;
    if (unlikely(key_cpu >= map->max_entries))
        return -E2BIG;
    if (unlikely(map_flags == BPF_NOEXIST))
        return -EEXIST;
    if (unlikely(v.qsize > CPU_MAP_MAX_QSIZE))
        return -EOVERFLOW;
    if (!cpu_map_cpu_possible(key_cpu))
        return -ENODEV;
    cpu_map_entry* rcpu = nullptr;
    if (v.qsize) {
        rcpu = cpu_map_entry_alloc(map, &v, key_cpu);
        if (!rcpu)
            return -ENOMEM;
    }
    rcu_read_guard rcu;
    cpu_map_entry_replace(cpu_map_of(map), key_cpu, rcpu);
    return 0;
}

long cpu_map_delete_elem(bpf_map* map, void* key)
{
    u32 key_cpu = *static_cast<u32*>(key);
    if (key_cpu >= map->max_entries)
        return -EINVAL;
    cpu_map_entry_replace(cpu_map_of(map), key_cpu, nullptr);
    return 0;
}

long cpu_map_redirect(bpf_map* map, u64 key, u64 flags)
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    if (unlikely(flags & ~CPU_MAP_REDIRECT_FLAGS))
        return XDP_ABORTED;
    cpu_map_entry* rcpu = __cpu_map_lookup_elem(map, key);
    ri->tgt_value = rcpu;
    if (unlikely(!rcpu)) {
        ri->map_id = NO_ENTRY_MAP_ID;
        ri->map_type = 0;
        return long(flags);
    }
    ri->tgt_index = key;
    ri->map_id = map->id;
    ri->map_type = map->map_type;
    WRITE_ONCE(ri->map, static_cast<bpf_map*>(nullptr));
    ri->flags = 0;
    return XDP_REDIRECT;
}

u64 cpu_map_mem_usage(const bpf_map* map) { return sizeof(cpu_map) + u64(map->max_entries) * sizeof(void*); }

// Moves the queued frames into the ring; a frame that does not fit is
// dropped.
void bq_flush_to_queue(cpu_bulk_queue* bq)
{
    if (unlikely(!bq->count))
        return;
    cpu_map_ring* q = bq->obj->queue;
    for (unsigned i = 0; i < bq->count; i++) {
        xdp_frame* xdpf = bq->q[i];
        if (cpu_map_ring_produce(q, xdpf))
            xdp_return_frame_rx_napi(xdpf);
    }
    bq->count = 0;
    __list_del(bq->flush_node.prev, bq->flush_node.next);
    bq->flush_node.prev = nullptr;
    bq->flush_node.next = nullptr;
}

int cpu_map_init()
{
    INIT_LIST_HEAD(&cpu_map_flush_list);
    return 0;
}

}  // namespace

subsys_initcall(cpu_map_init);

u32 cpu_map_btf_ids[1];

const bpf_map_ops cpu_map_ops = {
    .map_alloc = cpu_map_alloc,
    .map_free = cpu_map_free,
    .map_get_next_key = cpu_map_get_next_key,
    .map_lookup_elem = cpu_map_lookup_elem,
    .map_update_elem = cpu_map_update_elem,
    .map_delete_elem = cpu_map_delete_elem,
    .map_check_btf = map_check_no_btf,
    .map_redirect = cpu_map_redirect,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = cpu_map_mem_usage,
    .map_btf_id = cpu_map_btf_ids,
};

// ---- The receive path's calls ---------------------------------------------------------------------

int cpu_map_enqueue(cpu_map_entry* rcpu, xdp_frame* xdpf, net_device* dev_rx)
{
    // The thread builds the packet buffer for this device.
    xdpf->dev_rx = dev_rx;
    cpu_bulk_queue* bq = this_cpu_ptr(rcpu->bulkq);
    if (unlikely(bq->count == CPU_MAP_BULK_SIZE))
        bq_flush_to_queue(bq);
    bq->q[bq->count++] = xdpf;
    if (!bq->flush_node.prev)
        list_add(&bq->flush_node, &cpu_map_flush_list);
    return 0;
}

int cpu_map_generic_redirect(cpu_map_entry* rcpu, sk_buff* skb)
{
    skb_pull(skb, skb->mac_len);
    skb->redirected = 1;
    skb->from_ingress = 0;
    if (cpu_map_ring_produce(rcpu->queue, reinterpret_cast<void*>(uintptr_t(skb) | CPU_MAP_SKB_BIT)))
        return -ENOSPC;
    wake_up_process(rcpu->kthread);
    return 0;
}

void __cpu_map_flush()
{
    cpu_bulk_queue* bq;
    cpu_bulk_queue* tmp;
    list_for_each_entry_safe(bq, tmp, &cpu_map_flush_list, flush_node) {
        bq_flush_to_queue(bq);
        wake_up_process(bq->obj->kthread);
    }
}

}  // namespace orvek
