// The socket lock with its backlog, receive queueing, the protocol memory
// pool with its forward charges, the buffer destructors that return the
// charges, and the send-buffer and option-memory allocators.
//
// Locking model: the owner face of the lock is the owned flag with its wait
// queue, changed with bottom halves disabled; the spin face is the disabled
// section itself (one CPU, no kernel preemption). The backlog is only used
// while the sock is owned and is always empty after release_sock.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/inet_hashtables.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "skbuff_internal.h"

namespace orvek {

// ---- The owner lock ----------------------------------------------------------------

void lock_sock_nested(struct sock* sk, int)
{
    // The flag is tested and set within one bottom-half-disabled section, so no softirq can act on
    // it in between. That section cannot be held across schedule(), so it is dropped for the sleep
    // and the flag is tested again after each wake.
    local_bh_disable();
    while (sk->sk_lock.owned) {
        wait_entry wait;
        init_wait_entry(&wait, WAIT_EXCLUSIVE);
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        if (sk->sk_lock.owned) {
            local_bh_enable();
            schedule();
            local_bh_disable();
        }
        finish_wait(&sk->sk_lock.wq, &wait);
    }
    sk->sk_lock.owned = 1;
    local_bh_enable();
}

namespace {

// Entered and left with bottom halves disabled. The backlog length is
// cleared only at the end, so arrivals during processing still count
// against the limit and a flood cannot keep the owner here for ever.
void __release_sock(struct sock* sk)
{
    unsigned int with_successor = 0;
    sk_buff* skb;
    while ((skb = sk->sk_backlog.head) != nullptr) {
        // The whole chain is detached before bottom halves come back on. The sock is still owned,
        // so new arrivals start a fresh list that the outer loop picks up on its next turn.
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        local_bh_enable();
        do {
            sk_buff* next = skb->next;
            skb->next = nullptr;
            sk_backlog_rcv(sk, skb);
            // Counts buffers that have a successor: a chain of 16 does not yield, a chain of 17
            // yields once, after its sixteenth buffer.
            if (next && ++with_successor % 16 == 0)
                cond_resched();
            skb = next;
        } while (skb);
        local_bh_disable();
    }
    sk->sk_backlog.len = 0;
}

}  // namespace

// The backlog and release_cb both run while the sock is still owned, so no waiter gets ahead of
// queued packets. Bottom halves are not re-enabled here between the last look at the backlog and
// the clearing of the flag; otherwise a late arrival could be left on the backlog of a free sock.
void release_sock(struct sock* sk)
{
    local_bh_disable();
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    local_bh_enable();
}

// The result says how to unlock. False means bottom halves are left disabled and the owned flag is
// not set, so the caller must not sleep and ends with local_bh_enable. True means full ownership,
// which ends with release_sock.
bool __lock_sock_fast(struct sock* sk)
{
    local_bh_disable();
    if (!sk->sk_lock.owned)
        return false;
    local_bh_enable();
    lock_sock(sk);
    return true;
}

void __sk_flush_backlog(struct sock* sk)
{
    // The caller must own the sock, because __release_sock turns bottom halves on while it works
    // and the owned flag is what keeps arrivals on the backlog meanwhile.
    local_bh_disable();
    __release_sock(sk);
    local_bh_enable();
}

// A program setting an option runs with the socket already locked by its
// caller, so the option code takes the lock only outside programs.
void sockopt_lock_sock(struct sock* sk)
{
    if (!has_current_bpf_ctx())
        lock_sock(sk);
}

void sockopt_release_sock(struct sock* sk)
{
    if (!has_current_bpf_ctx())
        release_sock(sk);
}

// Called and left with the sock owned. Nonzero means that the tail of the receive queue is no
// longer skb, the last buffer the caller saw; 0 means a timeout, a signal or no news.
int sk_wait_data(struct sock* sk, long* timeo, const sk_buff* skb)
{
    socket_wq* wq = sk->sk_wq;
    if (!wq)
        return 0;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    int disconnects = sk->sk_disconnects;
    // The task joins the queue before the check and before release_sock, which may itself queue
    // data from the backlog. A wake from there makes schedule_timeout return at once instead of
    // being lost.
    prepare_to_wait(&wq->wait, &wait, TASK_INTERRUPTIBLE);
    set_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags);
    int rc = skb_peek_tail(&sk->sk_receive_queue) != skb;
    if (!rc && *timeo && !signal_pending(current)) {
        release_sock(sk);
        *timeo = schedule_timeout(*timeo);
        lock_sock(sk);
        rc = skb_peek_tail(&sk->sk_receive_queue) != skb;
        // A disconnect while the sock was released makes the queue comparison meaningless, so it
        // overrides rc.
        if (sk->sk_disconnects != disconnects)
            rc = -EPIPE;
    }
    clear_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags);
    finish_wait(&wq->wait, &wait);
    return rc;
}

// ---- Backlog and softirq receive ------------------------------------------------------

int __sk_backlog_rcv(struct sock* sk, sk_buff* skb)
{
    BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
    // Only the PF_MEMALLOC bit is saved. The restore therefore keeps the flag if the task already
    // had it, and preserves other flag changes made by the handler.
    unsigned int old = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    int ret = sk->sk_backlog_rcv(sk, skb);
    current->flags = (current->flags & ~PF_MEMALLOC) | old;
    return ret;
}

int sk_backlog_rcv(struct sock* sk, sk_buff* skb)
{
    if (memalloc_socks && skb->pfmemalloc)
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_backlog_rcv(sk, skb);
}

void __sk_add_backlog(struct sock* sk, sk_buff* skb)
{
    // A borrowed route outlives the sender's RCU section only when counted.
    skb_dst_force(skb);
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    skb->next = nullptr;
    sk->sk_backlog.len += int(skb->truesize);
}

// On either error the buffer still belongs to the caller, which must free it. A pfmemalloc buffer
// is refused for a sock without SOCK_MEMALLOC, since it would later hit the BUG_ON in
// __sk_backlog_rcv.
int sk_add_backlog(struct sock* sk, sk_buff* skb, unsigned int limit)
{
    if (sk_rcvqueues_full(sk, limit))
        return -ENOBUFS;
    if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    __sk_add_backlog(sk, skb);
    return 0;
}

int __sk_receive_skb(struct sock* sk, sk_buff* skb, int nested, unsigned int trim_cap, bool refcounted)
{
    int rc = 0;
    (void)nested;
    if (sk_filter_trim_cap(sk, skb, trim_cap)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        goto out;
    }
    skb->dev = nullptr;
    if (sk_rcvqueues_full(sk, unsigned(sk->sk_rcvbuf))) {
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_RCVBUFF);
        goto out;
    }
    // The ownership test and the backlog insertion share one section. If the owner could release
    // in between, the buffer would wait on the backlog until some later release_sock.
    local_bh_disable();
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
        local_bh_enable();
    } else if (sk_add_backlog(sk, skb, unsigned(sk->sk_rcvbuf))) {
        local_bh_enable();
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_BACKLOG);
    } else {
        local_bh_enable();
    }
out:
    if (refcounted)
        sock_put(sk);
    return rc;
}

// ---- Receive queue --------------------------------------------------------------------

void skb_set_owner_r(sk_buff* skb, struct sock* sk)
{
    // Orphaning first returns the previous owner's charge while skb->sk still names that owner.
    // The forward allocation is lowered below without a check, so callers schedule the memory
    // beforehand.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    if (sk_has_account(sk))
        sk->sk_forward_alloc -= int(skb->truesize);
}

// On an error the buffer stays with the caller. For an accounted sock with 1000 bytes of forward
// allocation and a truesize of 2304, the shortfall of 1304 rounds up to one page; with 4096-byte
// pages that makes 5096, and 2792 remain after skb_set_owner_r.
int __sock_queue_rcv_skb(struct sock* sk, sk_buff* skb)
{
    sk_buff_head* list = &sk->sk_receive_queue;
    // The new buffer's own size is not counted: with sk_rcvbuf 4096 and 4095 bytes charged, a
    // buffer of any size still passes, and the next one is refused until sock_rfree lowers the
    // sum.
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    // Only what the forward allocation does not cover is charged.
    if (sk_has_account(sk) && int(skb->truesize) > sk->sk_forward_alloc &&
        !__sk_mem_schedule(sk, int(skb->truesize) - sk->sk_forward_alloc, SK_MEM_RECV) && !skb->pfmemalloc) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_dst_force(skb);
    {
        spin_irqsave_guard g(&list->lock);
        *sock_skb_dropcount(skb) =
            sock_flag(sk, SOCK_RXQ_OVFL) ? u32(atomic_read(&sk->sk_drops)) : 0;
        __skb_queue_tail(list, skb);
    }
    // Once the list lock is dropped a reader may already have taken and freed the buffer, so
    // nothing from here on touches skb.
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

int sock_queue_rcv_skb_reason(struct sock* sk, sk_buff* skb, skb_drop_reason* reason)
{
    int err = sk_filter_trim_cap(sk, skb, 1);
    if (err) {
        *reason = SKB_DROP_REASON_SOCKET_FILTER;
        return err;
    }
    err = __sock_queue_rcv_skb(sk, skb);
    switch (err) {
    case -ENOMEM:
        *reason = SKB_DROP_REASON_SOCKET_RCVBUFF;
        break;
    case -ENOBUFS:
        *reason = SKB_DROP_REASON_PROTO_MEM;
        break;
    default:
        *reason = SKB_NOT_DROPPED_YET;
        break;
    }
    return err;
}

int sock_queue_rcv_skb(struct sock* sk, sk_buff* skb)
{
    skb_drop_reason reason;
    return sock_queue_rcv_skb_reason(sk, skb, &reason);
}

// ---- The protocol memory pool --------------------------------------------------------

namespace {

// Limits are in pages. As __sk_mem_raise_allocated uses them, index 0 is the level at which
// pressure ends, 1 the level above which it begins, and 2 the ceiling.
long sk_prot_mem_limits(const struct sock* sk, int index) { return READ_ONCE(sk->sk_prot->sysctl_mem[index]); }

bool sk_under_memory_pressure(const struct sock* sk)
{
    return sk->sk_prot->memory_pressure && READ_ONCE(*sk->sk_prot->memory_pressure);
}

// Moves the per-CPU drift into the shared counter once it reaches the
// reserve, so that most charges stay off the shared atomic.
void sk_memory_allocated_add(struct sock* sk, int amt)
{
    // Interrupts are off so that a charge from a softirq cannot break the read and write of the
    // per-CPU count. With a reserve of 256, 250 plus 10 moves 260 to the shared counter, while 5
    // plus 10 stays local; readers of the shared counter may thus lag behind.
    proto* prot = sk->sk_prot;
    irq_save_guard g;
    int local = *prot->per_cpu_fw_alloc + amt;
    if (local >= READ_ONCE(net_core.mem_pcpu_rsv)) {
        atomic_add(local, prot->memory_allocated);
        local = 0;
    }
    *prot->per_cpu_fw_alloc = local;
}

void sk_memory_allocated_sub(struct sock* sk, int amt)
{
    proto* prot = sk->sk_prot;
    irq_save_guard g;
    int local = *prot->per_cpu_fw_alloc - amt;
    if (local <= -READ_ONCE(net_core.mem_pcpu_rsv)) {
        // The local count is negative here, so adding it lowers the shared counter.
        atomic_add(local, prot->memory_allocated);
        local = 0;
    }
    *prot->per_cpu_fw_alloc = local;
}

void sk_leave_memory_pressure(struct sock* sk)
{
    if (sk->sk_prot->leave_memory_pressure) {
        sk->sk_prot->leave_memory_pressure(sk);
    } else {
        unsigned long* memory_pressure = sk->sk_prot->memory_pressure;
        if (memory_pressure && READ_ONCE(*memory_pressure))
            WRITE_ONCE(*memory_pressure, 0ul);
    }
}

void sk_enter_memory_pressure(struct sock* sk)
{
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
}

int sk_get_wmem0(const struct sock* sk, const proto* proto)
{
    if (proto->sysctl_wmem)
        return READ_ONCE(proto->sysctl_wmem[0]);
    if (proto->sysctl_wmem_offset)
        return READ_ONCE(*reinterpret_cast<const int*>(reinterpret_cast<const char*>(sock_net(sk)) +
                                                         proto->sysctl_wmem_offset));
    return 0;
}

int sk_get_rmem0(const struct sock* sk, const proto* proto)
{
    if (proto->sysctl_rmem)
        return READ_ONCE(proto->sysctl_rmem[0]);
    if (proto->sysctl_rmem_offset)
        return READ_ONCE(*reinterpret_cast<const int*>(reinterpret_cast<const char*>(sock_net(sk)) +
                                                         proto->sysctl_rmem_offset));
    return 0;
}

// Rounds up: with 4096-byte pages, 1 and 4096 give 1, 4097 gives 2, and 0 gives 0.
int sk_mem_pages(int amt) { return (amt + int(SOCK_PAGE_SIZE) - 1) / int(SOCK_PAGE_SIZE); }

}  // namespace

int sk_unused_reserved_mem(const struct sock* sk)
{
    if (!sk->sk_reserved_mem)
        return 0;
    int res = int(sk->sk_reserved_mem) - sk->sk_wmem_queued - atomic_read(&sk->sk_backlog.rmem_alloc);
    return res > 0 ? res : 0;
}

long sk_memory_allocated(const struct sock* sk)
{
    long v = atomic_read(sk->sk_prot->memory_allocated);
    return v < 0 ? 0 : v;
}

void sk_stream_moderate_sndbuf(struct sock* sk)
{
    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
        return;
    // The buffer shrinks to half of what is queued, apart from the two floors below: with
    // sk_sndbuf 80000 and 100000 queued it becomes 50000. A size locked by the user was left alone
    // above.
    int val = sk->sk_sndbuf < (sk->sk_wmem_queued >> 1) ? sk->sk_sndbuf : (sk->sk_wmem_queued >> 1);
    int unused = sk_unused_reserved_mem(sk);
    if (val < int(SOCK_MIN_SNDBUF))
        val = int(SOCK_MIN_SNDBUF);
    if (val < unused)
        val = unused;
    WRITE_ONCE(sk->sk_sndbuf, val);
}

// Takes size in bytes and amt in pages. The pages are charged first; each return of 1 keeps that
// charge, and the refusal at the bottom takes it back.
int __sk_mem_raise_allocated(struct sock* sk, int size, int amt, int kind)
{
    proto* prot = sk->sk_prot;
    sk_memory_allocated_add(sk, amt);
    long allocated = sk_memory_allocated(sk);

    if (allocated <= sk_prot_mem_limits(sk, 0)) {
        sk_leave_memory_pressure(sk);
        return 1;
    }
    if (allocated > sk_prot_mem_limits(sk, 1))
        sk_enter_memory_pressure(sk);
    if (allocated <= sk_prot_mem_limits(sk, 2)) {
        // Every socket keeps a guaranteed minimum buffer.
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->sk_backlog.rmem_alloc) < sk_get_rmem0(sk, prot))
                return 1;
        } else {
            int wmem0 = sk_get_wmem0(sk, prot);
            if (sk->sk_type == SOCK_STREAM) {
                if (sk->sk_wmem_queued < wmem0)
                    return 1;
            } else if (int(refcount_read(&sk->sk_wmem_alloc)) < wmem0) {
                return 1;
            }
        }
        // Under pressure a sock passes if all sockets at its size would fit below the ceiling.
        // With a ceiling of 1000 pages and 100 sockets, 9 pages pass (900) and 10 do not (1000).
        // The product is 64 bits wide so that it cannot wrap at 32.
        if (prot->memory_pressure) {
            if (!READ_ONCE(*prot->memory_pressure))
                return 1;
            u64 alloc = prot->sockets_allocated ? u64(*prot->sockets_allocated) : 0;
            u64 pages = u64(sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_backlog.rmem_alloc) +
                                         sk->sk_forward_alloc));
            if (u64(sk_prot_mem_limits(sk, 2)) > alloc * pages)
                return 1;
        }
    }
    // Suppress the allocation, except that a stream socket larger than its
    // buffer may always make progress.
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        // Shrinking comes first and usually makes the test succeed: 100000 queued with a buffer of
        // 80000 becomes 50000, so the charge stands. With 1000 queued, a size of 500 and a buffer
        // locked at 80000, it is refused.
        sk_stream_moderate_sndbuf(sk);
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }
    sk_memory_allocated_sub(sk, amt);
    return 0;
}

int __sk_mem_schedule(struct sock* sk, int size, int kind)
{
    int amt = sk_mem_pages(size);
    // Raised before the pool is asked, because the fair-share test there counts sk_forward_alloc;
    // a refusal takes off the same amount.
    sk->sk_forward_alloc += amt * int(SOCK_PAGE_SIZE);
    int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
    if (!ret)
        sk->sk_forward_alloc -= amt * int(SOCK_PAGE_SIZE);
    return ret;
}

void __sk_mem_reduce_allocated(struct sock* sk, int amount)
{
    sk_memory_allocated_sub(sk, amount);
    if (sk_under_memory_pressure(sk) && sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0))
        sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(struct sock* sk, int amount)
{
    // Whole pages go back and the remainder stays with the sock: with 4096-byte pages, 10000
    // returns 8192 and keeps 1808.
    int pages = amount / int(SOCK_PAGE_SIZE);
    sk->sk_forward_alloc -= pages * int(SOCK_PAGE_SIZE);
    __sk_mem_reduce_allocated(sk, pages);
}

void sk_mem_reclaim(struct sock* sk)
{
    if (!sk_has_account(sk))
        return;
    // The unused part of a reservation is held back, so reclaiming does not give away memory the
    // sock was promised.
    int reclaimable = sk->sk_forward_alloc - sk_unused_reserved_mem(sk);
    if (reclaimable >= int(SOCK_PAGE_SIZE))
        __sk_mem_reclaim(sk, reclaimable);
}

void sk_set_memalloc(struct sock* sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation = sk->sk_allocation | __GFP_MEMALLOC;
    // While this count is zero, sk_backlog_rcv skips the pfmemalloc path, so each call must be
    // paired with one sk_clear_memalloc.
    ++memalloc_socks;
}

void sk_clear_memalloc(struct sock* sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation = sk->sk_allocation & ~__GFP_MEMALLOC;
    --memalloc_socks;
    sk_mem_reclaim(sk);
}

void sk_get_meminfo(const struct sock* sk, u32* mem)
{
    memset(mem, 0, sizeof(*mem) * SK_MEMINFO_VARS);
    mem[SK_MEMINFO_RMEM_ALLOC] = u32(sk_rmem_alloc_get(sk));
    mem[SK_MEMINFO_RCVBUF] = u32(READ_ONCE(sk->sk_rcvbuf));
    mem[SK_MEMINFO_WMEM_ALLOC] = u32(sk_wmem_alloc_get(sk));
    mem[SK_MEMINFO_SNDBUF] = u32(READ_ONCE(sk->sk_sndbuf));
    mem[SK_MEMINFO_FWD_ALLOC] = u32(sk->sk_forward_alloc);
    mem[SK_MEMINFO_WMEM_QUEUED] = u32(READ_ONCE(sk->sk_wmem_queued));
    mem[SK_MEMINFO_OPTMEM] = u32(atomic_read(&sk->sk_omem_alloc));
    mem[SK_MEMINFO_BACKLOG] = u32(READ_ONCE(sk->sk_backlog.len));
    mem[SK_MEMINFO_DROPS] = u32(atomic_read(&sk->sk_drops));
}

// ---- Page fragments -------------------------------------------------------------------

bool skb_page_frag_refill(unsigned int sz, sock_page_frag* pfrag, gfp_t gfp)
{
    if (pfrag->page) {
        // A count of 1 means that the fragment holds the last reference, so the block can be
        // filled again from the start. Otherwise earlier data is still in use and writing goes on
        // after it. The offset is not advanced here; that is left to the user of the fragment.
        if (page_ref_count(pfrag->page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        put_page(pfrag->page);
    }
    pfrag->offset = 0;
    if (!static_key_enabled(&net_core.high_order_alloc_disable)) {
        // The order-3 block is a cheap try, without direct reclaim, retries or a warning. When it
        // fails, a single page is requested with the caller's full flags.
        pfrag->page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, 3);
        if (pfrag->page) {
            pfrag->size = 32768;
            return true;
        }
    }
    pfrag->page = alloc_page(gfp);
    if (pfrag->page) {
        pfrag->size = u16(SOCK_PAGE_SIZE);
        return true;
    }
    return false;
}

sock_page_frag* sk_page_frag(struct sock* sk)
{
    // One fragment per task serves all its sockets: a task that writes to
    // many sockets pins one block, not one per socket.
    if (sk->sk_use_task_frag)
        return &current->task_frag;
    return &sk->sk_frag;
}

bool sk_page_frag_refill(struct sock* sk, sock_page_frag* pfrag)
{
    if (skb_page_frag_refill(32u, pfrag, sk->sk_allocation))
        return true;
    sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}

// ---- Buffer destructors ---------------------------------------------------------------

void skb_set_owner_w(sk_buff* skb, struct sock* sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    if (!sk_fullsock(sk)) {
        // A minisocket or request sends without write memory of its own:
        // the buffer holds a reference, released as whichever kind it is.
        skb->destructor = sock_edemux;
        sock_hold(sk);
        return;
    }
    skb->destructor = sock_wfree;
    if (sk->sk_txhash) {
        skb->hash = sk->sk_txhash;
        skb->l4_hash = 1;
        skb->sw_hash = 0;
    }
    // The charge also keeps the sock's memory alive: whichever destructor takes sk_wmem_alloc to
    // zero calls __sk_free, so a buffer in flight needs no reference in sk_refcnt.
    refcount_add(int(skb->truesize), &sk->sk_wmem_alloc);
}

void sock_wfree(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    unsigned int len = skb->truesize;
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        if (sock_flag(sk, SOCK_RCU_FREE) && sk->sk_write_space == sock_def_write_space) {
            bool free = refcount_sub_and_test(int(len), &sk->sk_wmem_alloc);
            sock_def_write_space(sk);
            if (free)
                __sk_free(sk);
            return;
        }
        // One unit is held back so that the sock cannot be freed during the callback. For a
        // truesize of 768, 767 goes first, then sk_write_space runs, then the last 1 is dropped
        // and may free the sock.
        WARN_ON(refcount_sub_and_test(int(len - 1), &sk->sk_wmem_alloc));
        sk->sk_write_space(sk);
        len = 1;
    }
    if (refcount_sub_and_test(int(len), &sk->sk_wmem_alloc))
        __sk_free(sk);
}

void __sock_wfree(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    if (refcount_sub_and_test(int(skb->truesize), &sk->sk_wmem_alloc))
        __sk_free(sk);
}

bool is_skb_wmem(const sk_buff* skb)
{
    return skb->destructor == sock_wfree || skb->destructor == __sock_wfree || skb->destructor == tcp_wfree;
}

void sock_rfree(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    unsigned int len = skb->truesize;
    // Undoes skb_set_owner_r. The bytes return to the sock's forward allocation first, and
    // sk_mem_reclaim then hands whole pages to the pool.
    atomic_sub(int(len), &sk->sk_backlog.rmem_alloc);
    if (sk_has_account(sk)) {
        sk->sk_forward_alloc += int(len);
        sk_mem_reclaim(sk);
    }
}

void sock_efree(sk_buff* skb) { sock_put(skb->sk); }

void sock_pfree(sk_buff* skb)
{
    struct sock* sk = skb->sk;
    if (sk_fullsock(sk) && sock_flag(sk, SOCK_RCU_FREE))
        return;
    // A request or time-wait sock goes its own way at its last reference.
    sock_gen_put(sk);
}

void sock_ofree(sk_buff* skb) { atomic_sub(int(skb->truesize), &skb->sk->sk_omem_alloc); }

void skb_orphan_partial(sk_buff* skb)
{
    if (skb->truesize == 2)
        return;
    if (skb->destructor == sock_wfree || skb->destructor == tcp_wfree) {
        struct sock* sk = skb->sk;
        // The reference is taken while the write charge still pins the sock, since skb_orphan
        // returns that charge and could otherwise free it. Afterwards the buffer keeps the sock
        // alive without filling its send buffer.
        if (refcount_inc_not_zero(&sk->sk_refcnt)) {
            skb_orphan(skb);
            skb->sk = sk;
            skb->destructor = sock_efree;
            return;
        }
    }
    skb_orphan(skb);
}

// ---- Allocators -------------------------------------------------------------------

sk_buff* sock_wmalloc(struct sock* sk, unsigned long size, int force, gfp_t priority)
{
    if (force || refcount_read(&sk->sk_wmem_alloc) < unsigned(READ_ONCE(sk->sk_sndbuf))) {
        sk_buff* skb = __alloc_skb(unsigned(size), priority, 0, -1);
        if (skb) {
            skb_set_owner_w(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

sk_buff* sock_omalloc(struct sock* sk, unsigned long size, gfp_t priority)
{
    // The test uses an estimate of the overhead, but the charge below is the real truesize, the
    // same figure sock_ofree takes off.
    if (u64(atomic_read(&sk->sk_omem_alloc)) + size + SOCK_SKB_OVERHEAD >
        u64(READ_ONCE(net_core.optmem_max)))
        return nullptr;
    sk_buff* skb = __alloc_skb(unsigned(size), priority, 0, -1);
    if (!skb)
        return nullptr;
    atomic_add(int(skb->truesize), &sk->sk_omem_alloc);
    skb->sk = sk;
    skb->destructor = sock_ofree;
    return skb;
}

void* sock_kmalloc(struct sock* sk, int size, gfp_t priority)
{
    int optmem_max = READ_ONCE(net_core.optmem_max);
    // The unsigned comparison refuses negative sizes. The second is strict: with a limit of 20480
    // and 20000 in use, 479 bytes pass and 480 do not.
    if (unsigned(size) <= unsigned(optmem_max) && atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
        // Charged before kmalloc because that may sleep, and an allocation made meanwhile must see
        // this one; a failure takes the charge back.
        atomic_add(size, &sk->sk_omem_alloc);
        void* mem = kmalloc(size_t(size), priority);
        if (mem)
            return mem;
        atomic_sub(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

namespace {

void __sock_kfree_s(struct sock* sk, void* mem, int size, bool nullify)
{
    // The size must equal the one given to sock_kmalloc, because nothing stored with the memory
    // records it.
    if (WARN_ON_ONCE(!mem))
        return;
    if (nullify)
        kfree_sensitive(mem);
    else
        kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

long sock_wait_for_wmem(struct sock* sk, long timeo)
{
    socket_wq* wq = sk->sk_wq;
    if (sk->sk_socket && wq && wq->fasync_list)
        clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags);
    if (!wq)
        return timeo;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        if (!timeo)
            break;
        if (signal_pending(current))
            break;
        if (sk->sk_socket)
            set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        // Queued before the three tests, so a wake that arrives between them and the sleep is not
        // lost. The remaining ticks are returned without the cause; sock_alloc_send_pskb tests
        // everything again.
        prepare_to_wait(&wq->wait, &wait, TASK_INTERRUPTIBLE);
        if (refcount_read(&sk->sk_wmem_alloc) < unsigned(READ_ONCE(sk->sk_sndbuf)))
            break;
        if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
            break;
        if (READ_ONCE(sk->sk_err))
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(&wq->wait, &wait);
    return timeo;
}

}  // namespace

void sock_kfree_s(struct sock* sk, void* mem, int size) { __sock_kfree_s(sk, mem, size, false); }
void sock_kzfree_s(struct sock* sk, void* mem, int size) { __sock_kfree_s(sk, mem, size, true); }

sk_buff* sock_alloc_send_pskb(struct sock* sk, unsigned long header_len, unsigned long data_len, int noblock,
                              int* errcode, int max_page_order)
{
    long timeo = sock_sndtimeo(sk, noblock);
    int err;
    for (;;) {
        err = sock_error(sk);
        if (err != 0)
            goto failure;
        err = -EPIPE;
        if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
            goto failure;
        if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
            break;
        if (sk->sk_wq && sk->sk_wq->fasync_list)
            set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
        if (sk->sk_socket)
            set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        err = -EAGAIN;
        if (!timeo)
            goto failure;
        if (signal_pending(current)) {
            // A wait without limit can be restarted after the signal. A finite one reports -EINTR,
            // as a restart would begin the full time again.
            err = timeo == MAX_SCHEDULE_TIMEOUT_TICKS ? -ERESTARTSYS : -EINTR;
            goto failure;
        }
        timeo = sock_wait_for_wmem(sk, timeo);
    }
    {
        sk_buff* skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
        if (skb)
            skb_set_owner_w(skb, sk);
        return skb;
    }
failure:
    *errcode = err;
    return nullptr;
}

}  // namespace orvek
