// Futex keys, the hash table of waiters, and the locked accessors of the
// user word that every futex operation shares.
//
// On this single-CPU build without kernel preemption a bucket's lock holds
// no state: a task in this code runs until it sleeps or returns, and a
// waiter sets its task state before it queues itself, so a wake that comes
// between queueing and schedule() only makes schedule() return at once.
#include <orvek/arch/barrier.h>
#include <orvek/atomic64.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jhash.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/sched/task.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "futex.h"

namespace orvek {

namespace {

futex_hash_bucket* futex_queues;
unsigned long futex_hashsize;

// Sequence numbers of inodes that carry shared futexes: drawn once per
// inode, never reused before the 64-bit counter wraps.
atomic64_t i_seq = ATOMIC64_INIT(0);

}  // namespace

futex_q futex_q_init()
{
    futex_q q = {};
    q.bitset = FUTEX_BITSET_MATCH_ANY;
    plist_node_init(&q.list, 0);
    return q;
}

u64 get_inode_sequence_number(inode* ino)
{
    auto* field = reinterpret_cast<atomic64_t*>(&ino->i_sequence);
    u64 old = u64(generic_atomic64_read(field));
    if (old)
        return old;
    for (;;) {
        u64 newv = u64(generic_atomic64_add_return(1, &i_seq));
        if (WARN_ON_ONCE(!newv))
            continue;
        old = u64(generic_atomic64_cmpxchg(field, 0, s64(newv)));
        return old ? old : newv;
    }
}

int get_futex_key(u32 __user* uaddr, bool fshared, futex_key* key, int rw)
{
    unsigned long address = reinterpret_cast<unsigned long>(uaddr);
    mm_struct* mm = current->mm;
    key->both.w[3] = u32(address % PAGE_SIZE);
    if (address % sizeof(u32))
        return -EINVAL;
    if (address > LAST_USER_WORD)
        return -EFAULT;
    address -= key->both.w[3];

    if (!fshared) {
        key->priv.mm = mm;
        key->priv.pad = 0;
        key->priv.address = address;
        return 0;
    }

    for (;;) {
        page* pg = nullptr;
        bool ro = false;
        int err = get_user_pages_fast(address, 1, FOLL_WRITE, &pg);
        if (err == -EFAULT && rw == 0) {
            // A read-only mapping is good enough to wait on.
            err = get_user_pages_fast(address, 1, 0, &pg);
            ro = true;
        }
        if (err < 0)
            return err;
        page* head = compound_head(pg);
        void* mapping = READ_ONCE(head->mapping);
        if (!mapping) {
            // Truncated or being set up: look again under the page lock.
            folio_lock(page_folio(head));
            bool now = READ_ONCE(head->mapping) != nullptr;
            unlock_page(head);
            put_page(pg);
            if (now)
                continue;
            return -EFAULT;
        }
        if (reinterpret_cast<unsigned long>(mapping) & PAGE_MAPPING_ANON) {
            // A read-only anonymous page can never be written by another
            // task that would wake us.
            if (ro) {
                put_page(pg);
                return -EFAULT;
            }
            key->both.w[3] |= FUT_OFF_MMSHARED;
            key->priv.mm = mm;
            key->priv.pad = 0;
            key->priv.address = address;
        } else {
            auto* as = static_cast<address_space*>(READ_ONCE(head->mapping));
            if (as != mapping || !as->host) {
                put_page(pg);
                continue;
            }
            key->both.w[3] |= FUT_OFF_INODE;
            key->shared.i_seq = get_inode_sequence_number(as->host);
            key->shared.pgoff = head->index + static_cast<unsigned long>(pg - head);
        }
        put_page(pg);
        return 0;
    }
}

futex_hash_bucket* futex_hash(const futex_key* key)
{
    u32 hash = jhash2(key->both.w, 3, key->both.w[3]);
    return &futex_queues[hash & (futex_hashsize - 1)];
}

futex_hash_bucket* futex_q_lock(futex_q* q)
{
    futex_hash_bucket* hb = futex_hash(&q->key);
    q->lock_ptr = hb;
    spin_lock(&hb->lock);
    return hb;
}

void futex_q_unlock(futex_hash_bucket* hb) { spin_unlock(&hb->lock); }

void __futex_queue(futex_q* q, futex_hash_bucket* hb)
{
    // Real-time waiters in priority order, everybody else first come first
    // served.
    int prio = min(current->normal_prio, MAX_RT_PRIO);
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
}

void futex_queue(futex_q* q, futex_hash_bucket* hb)
{
    __futex_queue(q, hb);
    spin_unlock(&hb->lock);
}

void __futex_unqueue(futex_q* q)
{
    if (WARN_ON(plist_node_empty(&q->list)))
        return;
    plist_del(&q->list, &q->lock_ptr->chain);
}

int futex_unqueue(futex_q* q)
{
    for (;;) {
        futex_hash_bucket* lock_ptr = READ_ONCE(q->lock_ptr);
        if (!lock_ptr)
            return 0;
        spin_guard lock(&lock_ptr->lock);
        // A requeue may have moved the record to another bucket.
        if (lock_ptr != READ_ONCE(q->lock_ptr))
            continue;
        __futex_unqueue(q);
        BUG_ON(q->pi_state);
        return 1;
    }
}

void futex_unqueue_pi(futex_q* q)
{
    // Called with the bucket locked.
    if (!plist_node_empty(&q->list))
        __futex_unqueue(q);
    BUG_ON(!q->pi_state);
    put_pi_state(q->pi_state);
    q->pi_state = nullptr;
}

void futex_wake_mark(wake_q_head* wake_q, futex_q* q)
{
    task_struct* p = q->task;
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    get_task_struct(p);
    __futex_unqueue(q);
    // After this store the waiter may free the record at any time.
    smp_store_release(&q->lock_ptr, nullptr);
    wake_q_add_safe(wake_q, p);
}

futex_q* futex_top_waiter(futex_hash_bucket* hb, const futex_key* key)
{
    futex_q* found = nullptr;
    for_each_futex_q(hb, [&](futex_q* q) {
        if (match_futex(&q->key, key))
            found = q;
        return !found;
    });
    return found;
}

int futex_get_value_locked(u32* dest, u32 __user* from)
{
    pagefault_disable();
    unsigned long left = access_ok(from, sizeof(u32)) ? raw_copy_from_user(dest, from, sizeof(u32)) : sizeof(u32);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

int futex_cmpxchg_value_locked(u32* curval, u32 __user* uaddr, u32 uval, u32 newval)
{
    if (reinterpret_cast<unsigned long>(uaddr) > LAST_USER_WORD)
        return -EFAULT;
    // One CPU: with interrupts off nothing else runs between the load and
    // the store, so the pair is atomic.
    int ret = 0;
    pagefault_disable();
    {
        irq_save_guard guard;
        u32 old;
        if (raw_copy_from_user(&old, uaddr, sizeof old)) {
            ret = -EFAULT;
        } else {
            *curval = old;
            if (old == uval && raw_copy_to_user(uaddr, &newval, sizeof newval))
                ret = -EFAULT;
        }
    }
    pagefault_enable();
    return ret;
}

int fault_in_user_writeable(u32 __user* uaddr)
{
    mm_struct* mm = current->mm;
    if (mm)
        mmap_read_lock(mm);
    int ret = fixup_user_fault(mm, reinterpret_cast<unsigned long>(uaddr), FAULT_FLAG_WRITE, nullptr);
    if (mm)
        mmap_read_unlock(mm);
    return ret < 0 ? ret : 0;
}

hrtimer_sleeper* futex_setup_timer(ktime_t* time, hrtimer_sleeper* timeout, unsigned int flags, u64 range_ns)
{
    if (!time)
        return nullptr;
    hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
    return timeout;
}

void futex_cancel_timer(hrtimer_sleeper* timeout)
{
    if (timeout)
        hrtimer_cancel(&timeout->timer);
}

int futex_init()
{
    unsigned int shift = 0;
    futex_queues = static_cast<futex_hash_bucket*>(alloc_large_system_hash(
        "futex", sizeof(futex_hash_bucket), 256, 0, 0, &shift, nullptr, 256, 256));
    futex_hashsize = 1ul << shift;
    for (unsigned long i = 0; i < futex_hashsize; ++i) {
        atomic_set(&futex_queues[i].waiters, 0);
        spin_lock_init(&futex_queues[i].lock);
        plist_head_init(&futex_queues[i].chain);
    }
    return 0;
}
core_initcall(futex_init);

}  // namespace orvek
