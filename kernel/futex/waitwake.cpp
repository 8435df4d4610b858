// Waiting on a futex word, waking its waiters, the wake with an operation on
// a second word, and waiting on many words at once.
//
// A waiter reads the word with its bucket locked and queues itself before it
// drops the lock; a waker changes the word in user space first and then takes
// the bucket. So a wake that comes after the waiter's check finds the waiter
// queued, and a wake that came before it makes the check fail (-EAGAIN).
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "futex.h"

namespace orvek {

namespace {

constexpr s32 sign_extend12(u32 v) { return s32(v << 20) >> 20; }

// The operation of a wake-op on the user word, with page faults disabled:
// 0 with the old value, -ENOSYS for an unknown operation (the word is left
// alone), -EFAULT.
int futex_atomic_op(int op, u32 oparg, u32* oval, u32 __user* uaddr)
{
    if (reinterpret_cast<unsigned long>(uaddr) > USER_ADDR_LIMIT - sizeof(u32))
        return -EFAULT;
    if (op < 0 || op > 4)
        return -ENOSYS;
    irq_save_guard guard;
    u32 old;
    if (raw_copy_from_user(&old, uaddr, sizeof old))
        return -EFAULT;
    u32 newv = 0;
    switch (op) {
    case 0: newv = oparg; break;
    case 1: newv = old + oparg; break;
    case 2: newv = old | oparg; break;
    case 3: newv = old & ~oparg; break;
    case 4: newv = old ^ oparg; break;
    }
    if (raw_copy_to_user(uaddr, &newv, sizeof newv))
        return -EFAULT;
    *oval = old;
    return 0;
}

// Applies the encoded operation to the word at uaddr: whether the comparison
// of its old value holds (0 or 1), or a negative error.
int futex_atomic_op_inuser(u32 encoded_op, u32 __user* uaddr)
{
    int op = int((encoded_op >> 28) & 7);
    int cmp = int((encoded_op >> 24) & 15);
    s32 oparg = sign_extend12(encoded_op >> 12);
    s32 cmparg = sign_extend12(encoded_op);
    if (encoded_op & 0x80000000u) {
        if (u32(oparg) > 31) {
            printk_ratelimited(KERN_INFO "futex_wake_op: %s tries to shift op by %d; fix this program\n",
                               current->comm, oparg);
            oparg &= 31;
        }
        oparg = s32(1u << oparg);
    }
    u32 oldval = 0;
    pagefault_disable();
    int ret = futex_atomic_op(op, u32(oparg), &oldval, uaddr);
    pagefault_enable();
    if (ret)
        return ret;
    s32 old = s32(oldval);
    switch (cmp) {
    case 0: return old == cmparg;
    case 1: return old != cmparg;
    case 2: return old < cmparg;
    case 3: return old <= cmparg;
    case 4: return old > cmparg;
    case 5: return old >= cmparg;
    default: return -ENOSYS;
    }
}

// Marks up to nr matching waiters of a bucket for waking; a PI or
// requeue-PI waiter ends the walk with -EINVAL.
int wake_matching(wake_q_head* wake_q, futex_hash_bucket* hb, const futex_key* key, int nr, u32 bitset,
                  int* count)
{
    int ret = 0;
    for_each_futex_q(hb, [&](futex_q* q) {
        if (!match_futex(&q->key, key))
            return true;
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            return false;
        }
        if (!(q->bitset & bitset))
            return true;
        futex_wake_mark(wake_q, q);
        return ++*count < nr;
    });
    return ret;
}

}  // namespace

int futex_wake(u32 __user* uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_key key = {};
    int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 0);
    if (ret)
        return ret;
    futex_hash_bucket* hb = futex_hash(&key);
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    int count = 0;
    {
        spin_guard guard(&hb->lock);
        ret = wake_matching(&wake_q, hb, &key, nr_wake, bitset, &count);
    }
    wake_up_q(&wake_q);
    return ret ? ret : count;
}

int futex_wake_op(u32 __user* uaddr1, unsigned int flags, u32 __user* uaddr2, int nr_wake, int nr_wake2, int op)
{
    bool shared = flags & FLAGS_SHARED;
    for (;;) {
        futex_key key1 = {}, key2 = {};
        int ret = get_futex_key(uaddr1, shared, &key1, 0);
        if (ret)
            return ret;
        ret = get_futex_key(uaddr2, shared, &key2, 1);
        if (ret)
            return ret;
        futex_hash_bucket* hb1 = futex_hash(&key1);
        futex_hash_bucket* hb2 = futex_hash(&key2);
        for (;;) {
            double_lock_hb(hb1, hb2);
            int op_ret = futex_atomic_op_inuser(u32(op), uaddr2);
            if (op_ret < 0) {
                double_unlock_hb(hb1, hb2);
                if (op_ret != -EFAULT)
                    return op_ret;
                ret = fault_in_user_writeable(uaddr2);
                if (ret)
                    return ret;
                cond_resched();
                if (shared)
                    break;  // the keys may have changed: build them again
                continue;
            }
            wake_q_head wake_q;
            wake_q_init(&wake_q);
            int count = 0;
            ret = wake_matching(&wake_q, hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY, &count);
            if (!ret && op_ret > 0) {
                int count2 = 0;
                ret = wake_matching(&wake_q, hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY, &count2);
                count += count2;
            }
            double_unlock_hb(hb1, hb2);
            wake_up_q(&wake_q);
            return ret ? ret : count;
        }
    }
}

int futex_wait_setup(u32 __user* uaddr, u32 val, unsigned int flags, futex_q* q, futex_hash_bucket** hb)
{
    bool shared = flags & FLAGS_SHARED;
    for (;;) {
        int ret = get_futex_key(uaddr, shared, &q->key, 0);
        if (ret)
            return ret;
        for (;;) {
            *hb = futex_q_lock(q);
            u32 uval;
            ret = futex_get_value_locked(&uval, uaddr);
            if (!ret) {
                if (uval != val) {
                    futex_q_unlock(*hb);
                    return -EWOULDBLOCK;
                }
                return 0;  // the bucket stays locked
            }
            // Resolve the fault with the bucket unlocked, then look again.
            futex_q_unlock(*hb);
            if (get_user(uval, uaddr))
                return -EFAULT;
            if (shared)
                break;
        }
    }
}

void futex_wait_queue(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout)
{
    // The state is set before queueing, so a wake-up between here and
    // schedule() is not lost.
    set_current_state(FUTEX_SLEEP_STATE);
    futex_queue(q, hb);
    if (timeout)
        hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
    if (!plist_node_empty(&q->list) && (!timeout || timeout->task))
        schedule();
    __set_current_state(TASK_RUNNING);
}

int futex_wait(u32 __user* uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_q q = futex_q_init();
    q.bitset = bitset;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);
    int ret;
    for (;;) {
        futex_hash_bucket* hb;
        ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
        if (ret)
            break;
        futex_wait_queue(hb, &q, to);
        // Dequeued by a waker: woken.
        ret = 0;
        if (!futex_unqueue(&q))
            break;
        ret = -ETIMEDOUT;
        if (to && !to->task)
            break;
        if (!signal_pending(current))
            continue;  // a spurious wake-up
        ret = -ERESTARTSYS;
        if (!abs_time)
            break;
        restart_block* restart = &current->restart_block;
        restart->futex.uaddr = uaddr;
        restart->futex.val = val;
        restart->futex.time = u64(*abs_time);
        restart->futex.bitset = bitset;
        restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
        restart->fn = futex_wait_restart;
        ret = -ERESTART_RESTARTBLOCK;
        break;
    }
    futex_cancel_timer(to);
    return ret;
}

long futex_wait_restart(restart_block* restart)
{
    u32 __user* uaddr = restart->futex.uaddr;
    ktime_t t, *tp = nullptr;
    if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
        t = ktime_t(restart->futex.time);
        tp = &t;
    }
    // A second interruption is not restarted again.
    restart->fn = do_no_restart_syscall;
    long ret = futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
    if (ret == -ERESTART_RESTARTBLOCK)
        restart->fn = do_no_restart_syscall;
    return ret;
}

// ---- waiting on many words ------------------------------------------------------

namespace {

u32 __user* waitv_uaddr(const futex_vector* v) { return reinterpret_cast<u32 __user*>(uintptr_t(u32(v->w.uaddr))); }

// Dequeues the first count entries: the highest index of those a waker had
// already dequeued, or -1.
int futex_unqueue_multiple(futex_vector* v, unsigned int count)
{
    int ret = -1;
    for (unsigned int i = 0; i < count; ++i) {
        if (!futex_unqueue(&v[i].q))
            ret = int(i);
    }
    return ret;
}

// 0 with every entry queued, 1 with *woken set to an entry already woken, or
// a negative error.
int futex_wait_multiple_setup(futex_vector* vs, unsigned int count, int* woken)
{
    bool retry = false;
    for (;;) {
        for (unsigned int i = 0; i < count; ++i) {
            bool priv = vs[i].w.flags & FUTEX2_PRIVATE;
            if (retry && priv)
                continue;
            int ret = get_futex_key(waitv_uaddr(&vs[i]), !priv, &vs[i].q.key, 0);
            if (ret)
                return ret;
        }
        set_current_state(FUTEX_SLEEP_STATE);
        bool again = false;
        for (unsigned int i = 0; i < count; ++i) {
            futex_q* q = &vs[i].q;
            u32 __user* uaddr = waitv_uaddr(&vs[i]);
            u32 val = u32(vs[i].w.val);
            futex_hash_bucket* hb = futex_q_lock(q);
            u32 uval;
            int ret = futex_get_value_locked(&uval, uaddr);
            if (!ret && uval == val) {
                futex_queue(q, hb);
                continue;
            }
            futex_q_unlock(hb);
            __set_current_state(TASK_RUNNING);
            *woken = futex_unqueue_multiple(vs, i);
            if (*woken >= 0)
                return 1;
            if (ret) {
                if (get_user(uval, uaddr))
                    return -EFAULT;
                retry = again = true;
                break;
            }
            return -EWOULDBLOCK;
        }
        if (!again)
            return 0;
    }
}

void futex_sleep_multiple(futex_vector* vs, unsigned int count, hrtimer_sleeper* to)
{
    if (to && !to->task)
        return;
    for (unsigned int i = 0; i < count; ++i) {
        if (!READ_ONCE(vs[i].q.lock_ptr))
            return;
    }
    schedule();
}

}  // namespace

int futex_wait_multiple(futex_vector* vs, unsigned int count, hrtimer_sleeper* to)
{
    for (;;) {
        int hint = 0;
        int ret = futex_wait_multiple_setup(vs, count, &hint);
        if (ret)
            return ret > 0 ? hint : ret;
        futex_sleep_multiple(vs, count, to);
        __set_current_state(TASK_RUNNING);
        ret = futex_unqueue_multiple(vs, count);
        if (ret >= 0)
            return ret;
        if (to && !to->task)
            return -ETIMEDOUT;
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
}

}  // namespace orvek
