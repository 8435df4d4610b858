// Requeueing: moving waiters from one futex to another without waking them,
// plainly (condition variables over plain futexes) or onto the rt_mutex of a
// PI futex (condition variables whose mutex is a PI futex).
//
// A waiter in wait-requeue-PI and the requeueing task agree through the
// waiter's requeue_state: the requeuer marks a waiter in progress before it
// works on it and done or locked after; a waiter woken early (signal,
// time-out) marks itself ignore, or wait when the requeue is in progress.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "futex.h"

namespace orvek {

namespace {

void requeue_futex(futex_q* q, futex_hash_bucket* hb1, futex_hash_bucket* hb2, const futex_key* key2)
{
    if (hb1 != hb2) {
        plist_del(&q->list, &hb1->chain);
        plist_add(&q->list, &hb2->chain);
        q->lock_ptr = hb2;
    }
    q->key = *key2;
}

bool requeue_pi_prepare(futex_q* q, futex_pi_state* pi_state)
{
    int old = atomic_read(&q->requeue_state);
    for (;;) {
        if (old == Q_REQUEUE_PI_IGNORE)
            return false;
        // A proxy try-lock may have marked it already, and an early wake-up
        // turned that into wait.
        if (old != Q_REQUEUE_PI_NONE)
            break;
        int seen = atomic_cmpxchg(&q->requeue_state, old, Q_REQUEUE_PI_IN_PROGRESS);
        if (seen == old)
            break;
        old = seen;
    }
    q->pi_state = pi_state;
    return true;
}

// locked: 1 the lock was taken for the waiter, 0 it was queued on the
// rt_mutex, negative the requeue failed.
void requeue_pi_complete(futex_q* q, int locked)
{
    int old = atomic_read(&q->requeue_state);
    for (;;) {
        if (old == Q_REQUEUE_PI_IGNORE)
            return;
        int newv;
        if (locked >= 0) {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_IN_PROGRESS && old != Q_REQUEUE_PI_WAIT);
            newv = Q_REQUEUE_PI_DONE + locked;
        } else if (old == Q_REQUEUE_PI_IN_PROGRESS) {
            newv = Q_REQUEUE_PI_NONE;
        } else {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_WAIT);
            newv = Q_REQUEUE_PI_IGNORE;
        }
        int seen = atomic_cmpxchg(&q->requeue_state, old, newv);
        if (seen == old)
            return;
        old = seen;
    }
}

// The waiter's side after it woke: the final state.
int requeue_pi_wakeup_sync(futex_q* q)
{
    int old = atomic_read(&q->requeue_state);
    for (;;) {
        if (old >= Q_REQUEUE_PI_DONE)
            return old;
        int newv = old == Q_REQUEUE_PI_NONE ? Q_REQUEUE_PI_IGNORE : Q_REQUEUE_PI_WAIT;
        int seen = atomic_cmpxchg(&q->requeue_state, old, newv);
        if (seen == old)
            break;
        old = seen;
    }
    // One CPU: a requeuer never sleeps between marking and completing a
    // waiter, so this finds the requeue finished.
    if (old == Q_REQUEUE_PI_IN_PROGRESS) {
        while (atomic_read(&q->requeue_state) == Q_REQUEUE_PI_WAIT)
            cond_resched();
    }
    return atomic_read(&q->requeue_state);
}

// The requeue took the PI futex for the waiter: it leaves the queue owning
// the lock.
void requeue_pi_wake_futex(futex_q* q, const futex_key* key, futex_hash_bucket* hb)
{
    q->key = *key;
    __futex_unqueue(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = hb;
    requeue_pi_complete(q, 1);
    wake_up_state(q->task, TASK_NORMAL);
}

// Tries to take the PI futex for the top waiter of key1: 1 when taken, 0
// when the state exists (a reference is held in *ps) or nobody waits, or a
// negative error.
int futex_proxy_trylock_atomic(u32 __user* pifutex, futex_hash_bucket* hb1, futex_hash_bucket* hb2,
                               futex_key* key1, futex_key* key2, futex_pi_state** ps, task_struct** exiting,
                               int set_waiters)
{
    u32 curval;
    if (futex_get_value_locked(&curval, pifutex))
        return -EFAULT;
    futex_q* top = futex_top_waiter(hb1, key1);
    if (!top)
        return 0;
    if (!top->rt_waiter || top->pi_state)
        return -EINVAL;
    if (!match_futex(top->requeue_pi_key, key2))
        return -EINVAL;
    if (!requeue_pi_prepare(top, nullptr))
        return -EAGAIN;
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, exiting, set_waiters);
    if (ret == 1)
        requeue_pi_wake_futex(top, key2, hb2);
    else if (ret < 0)
        requeue_pi_complete(top, ret);
    return ret;
}

int handle_early_requeue_pi_wakeup(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout)
{
    WARN_ON_ONCE(hb != q->lock_ptr);
    {
        spin_guard guard(&hb->lock);
        if (!plist_node_empty(&q->list))
            plist_del(&q->list, &hb->chain);
    }
    if (timeout && !timeout->task)
        return -ETIMEDOUT;
    if (signal_pending(current))
        return -ERESTARTNOINTR;
    return -EWOULDBLOCK;
}

}  // namespace

int futex_requeue(u32 __user* uaddr1, unsigned int flags, u32 __user* uaddr2, int nr_wake, int nr_requeue,
                  u32* cmpval, int requeue_pi)
{
    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    if (requeue_pi) {
        if (uaddr1 == uaddr2 || nr_wake != 1)
            return -EINVAL;
        if (refill_pi_state_cache())
            return -ENOMEM;
    }
    bool shared = flags & FLAGS_SHARED;
    futex_pi_state* pi_state = nullptr;
    int task_count = 0;
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    futex_key key1, key2;
    futex_hash_bucket *hb1, *hb2;
    int ret;

retry:
    key1 = {};
    key2 = {};
    ret = get_futex_key(uaddr1, shared, &key1, 0);
    if (ret)
        return ret;
    ret = get_futex_key(uaddr2, shared, &key2, requeue_pi ? 1 : 0);
    if (ret)
        return ret;
    // Requeueing a PI waiter onto its own futex cannot work.
    if (requeue_pi && match_futex(&key1, &key2))
        return -EINVAL;
    hb1 = futex_hash(&key1);
    hb2 = futex_hash(&key2);
retry_private:
    double_lock_hb(hb1, hb2);
    if (cmpval) {
        u32 curval;
        ret = futex_get_value_locked(&curval, uaddr1);
        if (ret) {
            double_unlock_hb(hb1, hb2);
            if (get_user(curval, uaddr1))
                return -EFAULT;
            if (!shared)
                goto retry_private;
            goto retry;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out_unlock;
        }
    }

    if (requeue_pi) {
        task_struct* exiting = nullptr;
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue);
        switch (ret) {
        case 0:
            break;
        case 1:
            // The top waiter now owns the PI futex.
            task_count++;
            ret = 0;
            break;
        case -EFAULT:
            double_unlock_hb(hb1, hb2);
            ret = fault_in_user_writeable(uaddr2);
            if (!ret)
                goto retry;
            return ret;
        case -EBUSY:
        case -EAGAIN:
            double_unlock_hb(hb1, hb2);
            wait_for_owner_exiting(ret, exiting);
            cond_resched();
            goto retry;
        default:
            goto out_unlock;
        }
    }

    for_each_futex_q(hb1, [&](futex_q* q) {
        // The limit is tested before each waiter.
        if (task_count - nr_wake >= nr_requeue)
            return false;
        if (!match_futex(&q->key, &key1))
            return true;
        if (bool(q->rt_waiter) != bool(requeue_pi) || q->pi_state) {
            ret = -EINVAL;
            return false;
        }
        if (!requeue_pi) {
            if (++task_count <= nr_wake)
                futex_wake_mark(&wake_q, q);
            else
                requeue_futex(q, hb1, hb2, &key2);
            return true;
        }
        if (!match_futex(q->requeue_pi_key, &key2)) {
            ret = -EINVAL;
            return false;
        }
        get_pi_state(pi_state);
        if (!requeue_pi_prepare(q, pi_state)) {
            // Woke early: it leaves by itself.
            put_pi_state(pi_state);
            return true;
        }
        int r = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
        if (r == 1) {
            requeue_pi_wake_futex(q, &key2, hb2);
            task_count++;
        } else if (r == 0) {
            requeue_futex(q, hb1, hb2, &key2);
            requeue_pi_complete(q, 0);
            task_count++;
        } else {
            q->pi_state = nullptr;
            put_pi_state(pi_state);
            requeue_pi_complete(q, r);
            ret = r;
            return false;
        }
        return true;
    });
    // The reference of the proxy try-lock.
    put_pi_state(pi_state);

out_unlock:
    double_unlock_hb(hb1, hb2);
    wake_up_q(&wake_q);
    return ret ? ret : task_count;
}

int futex_wait_requeue_pi(u32 __user* uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset,
                          u32 __user* uaddr2)
{
    if (uaddr == uaddr2 || !bitset)
        return -EINVAL;
    bool shared = flags & FLAGS_SHARED;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);
    rt_mutex_waiter rt_waiter;
    rt_mutex_init_waiter(&rt_waiter);
    futex_key key2 = {};
    futex_q q = futex_q_init();
    futex_hash_bucket* hb;
    int ret = get_futex_key(uaddr2, shared, &key2, 1);
    if (ret)
        goto out;
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out;
    if (match_futex(&q.key, &key2)) {
        futex_q_unlock(hb);
        ret = -EINVAL;
        goto out;
    }
    futex_wait_queue(hb, &q, to);

    switch (requeue_pi_wakeup_sync(&q)) {
    case Q_REQUEUE_PI_IGNORE:
        // Not requeued: woken by a signal, the time-out or for nothing.
        ret = handle_early_requeue_pi_wakeup(hb, &q, to);
        break;
    case Q_REQUEUE_PI_LOCKED:
        // The requeue took the PI futex for us.
        if (q.pi_state && q.pi_state->owner != current) {
            {
                spin_guard guard(&q.lock_ptr->lock);
                ret = fixup_pi_owner(uaddr2, &q, 1);
                put_pi_state(q.pi_state);
            }
            ret = ret < 0 ? ret : 0;
        }
        break;
    case Q_REQUEUE_PI_DONE: {
        // Requeued onto the rt_mutex: block there.
        rt_mutex_base* pi_mutex = &q.pi_state->pi_mutex;
        ret = rt_mutex_wait_proxy_lock(pi_mutex, to, &rt_waiter);
        {
            spin_guard guard(&q.lock_ptr->lock);
            if (ret && !rt_mutex_cleanup_proxy_lock(pi_mutex, &rt_waiter))
                ret = 0;
            int res = fixup_pi_owner(uaddr2, &q, !ret);
            if (res)
                ret = res < 0 ? res : 0;
            futex_unqueue_pi(&q);
        }
        if (ret == -EINTR)
            ret = -EWOULDBLOCK;
        break;
    }
    default:
        BUG();
    }
out:
    futex_cancel_timer(to);
    return ret;
}

}  // namespace orvek
