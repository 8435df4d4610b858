// Priority-inheritance futexes: the kernel side of a contended PI futex is a
// futex_pi_state whose rt_mutex is owned by the task the user word names, so
// the owner inherits the priority of the tasks that block on the word.
//
// User space takes a free word with a compare-exchange 0 -> TID and releases
// an uncontended one with TID -> 0. The kernel sets the waiters bit as soon
// as a task blocks, which sends the owner's release into the kernel, where
// the word is handed to the top waiter (its TID | waiters bit).
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/mutex.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "futex.h"

namespace orvek {

namespace {

u32 task_tid(task_struct* t) { return u32(__task_pid_nr_ns(t, PIDTYPE_PID, nullptr)); }

futex_pi_state* alloc_pi_state()
{
    futex_pi_state* pi_state = current->pi_state_cache;
    WARN_ON(!pi_state);
    current->pi_state_cache = nullptr;
    return pi_state;
}

// Interrupts off: a fresh state owned by p, on p's list.
void __attach_to_pi_owner(task_struct* p, const futex_key* key, futex_pi_state** ps)
{
    futex_pi_state* pi_state = alloc_pi_state();
    rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
    pi_state->key = *key;
    WARN_ON(!list_empty(&pi_state->list));
    list_add(&pi_state->list, &p->pi_state_list);
    pi_state->owner = p;
    *ps = pi_state;
}

int lock_pi_update_atomic(u32 __user* uaddr, u32 uval, u32 newval)
{
    u32 curval;
    int err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
    if (err)
        return err;
    return curval != uval ? -EAGAIN : 0;
}

// The owner named by the word is gone or going: wait for a dying one, retry
// when the word changed, else there is no such owner.
int handle_exit_race(u32 __user* uaddr, u32 uval, task_struct* tsk)
{
    if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
        return -EBUSY;
    u32 uval2;
    if (futex_get_value_locked(&uval2, uaddr))
        return -EFAULT;
    if (uval2 != uval)
        return -EAGAIN;
    return -ESRCH;
}

// The attach rules for a word whose state exists already.
int attach_to_pi_state(u32 __user* uaddr, u32 uval, futex_pi_state* pi_state, futex_pi_state** ps)
{
    // A plain waiter on a PI word: plain and PI use mixed.
    if (!pi_state)
        return -EINVAL;
    WARN_ON(!refcount_read(&pi_state->refcount));
    irq_save_guard guard;
    u32 uval2;
    if (futex_get_value_locked(&uval2, uaddr))
        return -EFAULT;
    if (uval != uval2)
        return -EAGAIN;
    u32 pid = uval & FUTEX_TID_MASK;
    if (uval & FUTEX_OWNER_DIED) {
        if (!pi_state->owner) {
            // The owner died and nobody took over: only a cleared TID
            // (user space took the dead lock) is consistent.
            if (pid)
                return -EINVAL;
            goto out_attach;
        }
        if (!pid)
            goto out_attach;
    } else if (!pi_state->owner) {
        return -EINVAL;
    }
    if (pid != task_tid(pi_state->owner))
        return -EINVAL;
out_attach:
    get_pi_state(pi_state);
    *ps = pi_state;
    return 0;
}

int attach_to_pi_owner(u32 __user* uaddr, u32 uval, const futex_key* key, futex_pi_state** ps,
                       task_struct** exiting)
{
    int pid = int(uval & FUTEX_TID_MASK);
    if (!pid)
        return -EAGAIN;
    task_struct* p = find_get_task_by_vpid(pid);
    if (!p)
        return handle_exit_race(uaddr, uval, nullptr);
    if (p->flags & PF_KTHREAD) {
        put_task_struct(p);
        return -EPERM;
    }
    int ret = 0;
    {
        irq_save_guard irq;
        if (p->futex_state != FUTEX_STATE_OK)
            ret = handle_exit_race(uaddr, uval, p);
        else
            __attach_to_pi_owner(p, key, ps);
    }
    // The caller waits for the dying owner's clean-up, holding the
    // reference.
    if (ret == -EBUSY)
        *exiting = p;
    else
        put_task_struct(p);
    return ret;
}

// Interrupts off (the state's wait lock) and the bucket locked.
int __fixup_pi_state_owner(u32 __user* uaddr, futex_q* q, task_struct* argowner)
{
    futex_pi_state* pi_state = q->pi_state;
    task_struct* oldowner = pi_state->owner;
    task_struct* newowner;
    for (;;) {
        int err;
        if (!argowner) {
            if (oldowner != current)
                return 0;
            if (__rt_mutex_futex_trylock(&pi_state->pi_mutex))
                return 1;
            // The lock was stolen from us: its new owner becomes the
            // futex's owner.
            newowner = rt_mutex_owner(&pi_state->pi_mutex);
            if (!newowner) {
                err = -EAGAIN;
                goto handle_err;
            }
        } else {
            WARN_ON_ONCE(argowner != current);
            if (oldowner == current)
                return 1;
            newowner = argowner;
        }
        {
            u32 newtid = task_tid(newowner) | FUTEX_WAITERS;
            if (!pi_state->owner)
                newtid |= FUTEX_OWNER_DIED;
            u32 uval, curval;
            err = futex_get_value_locked(&uval, uaddr);
            if (err)
                goto handle_err;
            for (;;) {
                u32 newval = (uval & FUTEX_OWNER_DIED) | newtid;
                err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
                if (err)
                    goto handle_err;
                if (curval == uval)
                    break;
                uval = curval;
            }
            pi_state_update_owner(pi_state, newowner);
            return argowner == current;
        }
handle_err:
        // Resolve the fault or let the lock's new owner get going with the
        // locks dropped.
        local_irq_enable();
        spin_unlock(&q->lock_ptr->lock);
        switch (err) {
        case -EFAULT:
            err = fault_in_user_writeable(uaddr);
            break;
        case -EAGAIN:
            cond_resched();
            err = 0;
            break;
        default:
            WARN_ON_ONCE(1);
            break;
        }
        spin_lock(&q->lock_ptr->lock);
        local_irq_disable();
        // Somebody else fixed it meanwhile.
        if (pi_state->owner != oldowner)
            return argowner == current;
        if (!err)
            continue;
        // The word cannot be written: at least make the kernel state agree
        // with itself.
        pi_state_update_owner(pi_state, rt_mutex_owner(&pi_state->pi_mutex));
        return err;
    }
}

int fixup_pi_state_owner(u32 __user* uaddr, futex_q* q, task_struct* argowner)
{
    local_irq_disable();
    int ret = __fixup_pi_state_owner(uaddr, q, argowner);
    local_irq_enable();
    return ret;
}

// Hands the word and the rt_mutex to the top waiter. Interrupts off on
// entry; enabled on return.
int wake_futex_pi(u32 __user* uaddr, u32 uval, futex_pi_state* pi_state, rt_mutex_waiter* top_waiter)
{
    task_struct* new_owner = top_waiter->task;
    u32 newval = task_tid(new_owner) | FUTEX_WAITERS;
    u32 curval;
    int ret = 0;
    bool postunlock = false;
    wake_q_head wqh;
    wake_q_init(&wqh);
    if (futex_cmpxchg_value_locked(&curval, uaddr, uval, newval)) {
        ret = -EFAULT;
    } else if (curval != uval) {
        // Only the waiters bit appeared: try again; anything else is
        // inconsistent.
        ret = (curval & ~FUTEX_WAITERS) == uval ? -EAGAIN : -EINVAL;
    }
    if (!ret) {
        pi_state_update_owner(pi_state, new_owner);
        postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wqh);
    }
    local_irq_enable();
    if (postunlock)
        rt_mutex_postunlock(&wqh);
    return ret;
}

}  // namespace

int refill_pi_state_cache()
{
    if (current->pi_state_cache)
        return 0;
    auto* pi_state = static_cast<futex_pi_state*>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
    if (!pi_state)
        return -ENOMEM;
    INIT_LIST_HEAD(&pi_state->list);
    pi_state->owner = nullptr;
    refcount_set(&pi_state->refcount, 1);
    pi_state->key = {};
    current->pi_state_cache = pi_state;
    return 0;
}

void get_pi_state(futex_pi_state* pi_state) { WARN_ON_ONCE(!refcount_inc_not_zero(&pi_state->refcount)); }

void put_pi_state(futex_pi_state* pi_state)
{
    if (!pi_state || !refcount_dec_and_test(&pi_state->refcount))
        return;
    // The last reference: detach it from an owner that still has it.
    if (pi_state->owner) {
        irq_save_guard guard;
        pi_state_update_owner(pi_state, nullptr);
        rt_mutex_proxy_unlock(&pi_state->pi_mutex);
    }
    if (current->pi_state_cache) {
        kfree(pi_state);
    } else {
        pi_state->owner = nullptr;
        refcount_set(&pi_state->refcount, 1);
        current->pi_state_cache = pi_state;
    }
}

void pi_state_update_owner(futex_pi_state* pi_state, task_struct* new_owner)
{
    if (pi_state->owner) {
        WARN_ON(list_empty(&pi_state->list));
        list_del_init(&pi_state->list);
    }
    if (new_owner) {
        WARN_ON(!list_empty(&pi_state->list));
        list_add(&pi_state->list, &new_owner->pi_state_list);
        pi_state->owner = new_owner;
    }
}

int futex_lock_pi_atomic(u32 __user* uaddr, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps,
                         task_struct* task, task_struct** exiting, int set_waiters)
{
    u32 uval;
    if (futex_get_value_locked(&uval, uaddr))
        return -EFAULT;
    u32 vpid = task_tid(task);
    if ((uval & FUTEX_TID_MASK) == vpid)
        return -EDEADLK;
    // Waiters exist: attach to their state.
    futex_q* top = futex_top_waiter(hb, key);
    if (top)
        return attach_to_pi_state(uaddr, uval, top->pi_state, ps);
    if (!(uval & FUTEX_TID_MASK)) {
        // Free, perhaps with the owner-died bit, which stays.
        u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
        if (set_waiters)
            newval |= FUTEX_WAITERS;
        int ret = lock_pi_update_atomic(uaddr, uval, newval);
        if (ret)
            return ret;
        if (set_waiters) {
            irq_save_guard guard;
            __attach_to_pi_owner(task, key, ps);
        }
        return 1;
    }
    u32 newval = uval | FUTEX_WAITERS;
    int ret = lock_pi_update_atomic(uaddr, uval, newval);
    if (ret)
        return ret;
    return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

int fixup_pi_owner(u32 __user* uaddr, futex_q* q, int locked)
{
    if (locked) {
        // Got the lock; the state may still name the owner it was stolen
        // from.
        if (q->pi_state->owner != current)
            return fixup_pi_state_owner(uaddr, q, current);
        return 1;
    }
    // Did not get it, but the state names us: somebody stole it.
    if (q->pi_state->owner == current)
        return fixup_pi_state_owner(uaddr, q, nullptr);
    if (WARN_ON_ONCE(rt_mutex_owner(&q->pi_state->pi_mutex) == current))
        return fixup_pi_state_owner(uaddr, q, current);
    return 0;
}

void wait_for_owner_exiting(int ret, task_struct* exiting)
{
    if (ret != -EBUSY) {
        WARN_ON_ONCE(exiting);
        return;
    }
    if (WARN_ON_ONCE(!exiting))
        return;
    // Held while the owner's futex clean-up runs.
    {
        mutex_guard guard(&exiting->futex_exit_mutex);
    }
    put_task_struct(exiting);
}

int futex_lock_pi(u32 __user* uaddr, unsigned int flags, ktime_t* time, int trylock)
{
    int ret = refill_pi_state_cache();
    if (ret)
        return ret;
    bool shared = flags & FLAGS_SHARED;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_setup_timer(time, &timeout, flags, 0);
    futex_q q = futex_q_init();
    futex_hash_bucket* hb;
    rt_mutex_waiter rt_waiter;

retry:
    ret = get_futex_key(uaddr, shared, &q.key, 1);
    if (ret)
        goto out;
retry_private:
    hb = futex_q_lock(&q);
    {
        task_struct* exiting = nullptr;
        ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, 0);
        if (ret) {
            switch (ret) {
            case 1:
                ret = 0;
                goto out_unlock;
            case -EFAULT:
                goto uaddr_faulted;
            case -EBUSY:
            case -EAGAIN:
                // The owner is exiting, or the word changed.
                futex_q_unlock(hb);
                wait_for_owner_exiting(ret, exiting);
                cond_resched();
                goto retry;
            default:
                goto out_unlock;
            }
        }
    }
    WARN_ON(!q.pi_state);
    __futex_queue(&q, hb);

    if (trylock) {
        ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex);
        ret = ret ? 0 : -EWOULDBLOCK;
        goto no_block;
    }

    rt_mutex_init_waiter(&rt_waiter);
    local_irq_disable();
    spin_unlock(&q.lock_ptr->lock);
    ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current);
    local_irq_enable();
    if (ret) {
        if (ret == 1)
            ret = 0;
        goto cleanup;
    }
    if (to)
        hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
    ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);

cleanup:
    spin_lock(&q.lock_ptr->lock);
    // A failed wait may still have been handed the lock at the last moment.
    if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
        ret = 0;

no_block:
    {
        int res = fixup_pi_owner(uaddr, &q, !ret);
        if (res)
            ret = res < 0 ? res : 0;
    }
    futex_unqueue_pi(&q);
    spin_unlock(&q.lock_ptr->lock);
    goto out;

out_unlock:
    futex_q_unlock(hb);
out:
    futex_cancel_timer(to);
    return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
    futex_q_unlock(hb);
    ret = fault_in_user_writeable(uaddr);
    if (ret)
        goto out;
    if (!shared)
        goto retry_private;
    goto retry;
}

int futex_unlock_pi(u32 __user* uaddr, unsigned int flags)
{
    u32 vpid = task_tid(current);
    bool shared = flags & FLAGS_SHARED;
    for (;;) {
        u32 uval, curval;
        if (get_user(uval, uaddr))
            return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != vpid)
            return -EPERM;
        futex_key key = {};
        int ret = get_futex_key(uaddr, shared, &key, 1);
        if (ret)
            return ret;
        futex_hash_bucket* hb = futex_hash(&key);
        spin_lock(&hb->lock);
        futex_q* top = futex_top_waiter(hb, &key);
        if (top) {
            futex_pi_state* pi_state = top->pi_state;
            if (!pi_state || pi_state->owner != current) {
                spin_unlock(&hb->lock);
                return -EINVAL;
            }
            get_pi_state(pi_state);
            local_irq_disable();
            rt_mutex_base* pi_mutex = &pi_state->pi_mutex;
            rt_mutex_waiter* top_waiter = rt_mutex_top_waiter(pi_mutex);
            if (!top_waiter) {
                // The waiter is on its way out: let it leave and look again.
                WARN_ON_ONCE(1);
                local_irq_enable();
                spin_unlock(&hb->lock);
                put_pi_state(pi_state);
                cond_resched();
                continue;
            }
            spin_unlock(&hb->lock);
            ret = wake_futex_pi(uaddr, uval, pi_state, top_waiter);
            put_pi_state(pi_state);
            if (ret == -EAGAIN) {
                cond_resched();
                continue;
            }
            if (ret == -EFAULT) {
                ret = fault_in_user_writeable(uaddr);
                if (!ret)
                    continue;
            }
            return ret;
        }
        // No waiter: release the word in the kernel.
        ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, 0);
        spin_unlock(&hb->lock);
        if (ret == -EFAULT) {
            ret = fault_in_user_writeable(uaddr);
            if (!ret)
                continue;
            return ret;
        }
        return curval == uval ? 0 : -EAGAIN;
    }
}

}  // namespace orvek
