// RT mutexes: sleeping locks with priority inheritance.
//
// A lock keeps its waiters in a tree ordered by waiter priority; its owner
// keeps the top waiter of each lock it owns in its own tree (`pi_waiters`),
// and runs at the priority of the best of them. When a waiter arrives or its
// priority changes, the change is carried down the chain of owners, each
// blocked on a lock the next one owns (the chain walk), for at most
// `max_lock_depth` steps. The walk runs with interrupts enabled between
// steps and checks at each step that the chain it follows still stands.
//
// The lock's `lock` is interrupt disabling on this single-CPU build, so every
// change of the trees and of `owner` is one interrupt-free section.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/rtmutex.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/wait.h>

namespace orvek {

int max_lock_depth = 1024;

namespace {

// ---- owner word -------------------------------------------------------------

unsigned long owner_word(const rt_mutex_base* lock) { return smp_load_acquire(&lock->owner); }

bool owner_cmpxchg(rt_mutex_base* lock, unsigned long old, unsigned long newv)
{
    return try_cmpxchg(&lock->owner, &old, newv);
}

unsigned long self_word() { return reinterpret_cast<unsigned long>(static_cast<task_struct*>(current)); }

bool has_waiters(const rt_mutex_base* lock) { return lock->waiters.rb_root.rb_node != nullptr; }

void set_owner(rt_mutex_base* lock, task_struct* owner)
{
    unsigned long v = reinterpret_cast<unsigned long>(owner);
    if (has_waiters(lock))
        v |= RT_MUTEX_HAS_WAITERS;
    xchg(&lock->owner, v);
}

void clear_owner(rt_mutex_base* lock) { set_owner(lock, nullptr); }

void mark_waiters(rt_mutex_base* lock) { fetch_or(&lock->owner, RT_MUTEX_HAS_WAITERS); }

// A take attempt set the waiters bit on a lock whose tree is empty: clear it.
void fixup_waiters(rt_mutex_base* lock, bool atomic_store)
{
    unsigned long owner = owner_word(lock);
    if (!(owner & RT_MUTEX_HAS_WAITERS) || has_waiters(lock))
        return;
    if (atomic_store)
        xchg(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS);
    else
        lock->owner = owner & ~RT_MUTEX_HAS_WAITERS;
}

// ---- waiter ordering ----------------------------------------------------------

// Deadline tasks by deadline, real-time tasks by priority; every normal task
// counts as 120 so normal tasks wait in arrival order.
int waiter_prio(const task_struct* task) { return task->prio < MAX_RT_PRIO ? task->prio : DEFAULT_PRIO; }

rt_waiter_node task_node(const task_struct* task)
{
    rt_waiter_node n = {};
    n.prio = waiter_prio(task);
    n.deadline = task->dl.deadline;
    return n;
}

bool node_less(const rt_waiter_node* a, const rt_waiter_node* b)
{
    if (a->prio < b->prio)
        return true;
    return a->prio == b->prio && a->prio < 0 && s64(a->deadline - b->deadline) < 0;
}

bool node_equal(const rt_waiter_node* a, const rt_waiter_node* b)
{
    if (a->prio != b->prio)
        return false;
    return a->prio >= 0 || a->deadline == b->deadline;
}

rt_mutex_waiter* lock_waiter(rb_node* n) { return container_of(n, rt_mutex_waiter, lock_node.entry); }
rt_mutex_waiter* pi_waiter(rb_node* n) { return container_of(n, rt_mutex_waiter, pi_node.entry); }

void update_prio(rt_mutex_waiter* waiter, const task_struct* task)
{
    rt_waiter_node n = task_node(task);
    waiter->lock_node.prio = n.prio;
    waiter->lock_node.deadline = n.deadline;
}

// The PI node carries a copy of the lock node's keys.
void clone_prio(rt_mutex_waiter* waiter)
{
    waiter->pi_node.prio = waiter->lock_node.prio;
    waiter->pi_node.deadline = waiter->lock_node.deadline;
}

void enqueue(rt_mutex_base* lock, rt_mutex_waiter* waiter)
{
    rb_add_cached(&waiter->lock_node.entry, &lock->waiters,
                  [](const rb_node* a, const rb_node* b) {
                      return node_less(&lock_waiter(const_cast<rb_node*>(a))->lock_node,
                                       &lock_waiter(const_cast<rb_node*>(b))->lock_node);
                  });
}

void dequeue(rt_mutex_base* lock, rt_mutex_waiter* waiter)
{
    if (RB_EMPTY_NODE(&waiter->lock_node.entry))
        return;
    rb_erase_cached(&waiter->lock_node.entry, &lock->waiters);
    RB_CLEAR_NODE(&waiter->lock_node.entry);
}

// The PI node is queued with the keys the lock node has now.
void enqueue_pi(task_struct* task, rt_mutex_waiter* waiter)
{
    clone_prio(waiter);
    rb_add_cached(&waiter->pi_node.entry, &task->pi_waiters,
                  [](const rb_node* a, const rb_node* b) {
                      return node_less(&pi_waiter(const_cast<rb_node*>(a))->pi_node,
                                       &pi_waiter(const_cast<rb_node*>(b))->pi_node);
                  });
}

void dequeue_pi(task_struct* task, rt_mutex_waiter* waiter)
{
    if (RB_EMPTY_NODE(&waiter->pi_node.entry))
        return;
    rb_erase_cached(&waiter->pi_node.entry, &task->pi_waiters);
    RB_CLEAR_NODE(&waiter->pi_node.entry);
}

rt_mutex_waiter* top_waiter(rt_mutex_base* lock)
{
    rb_node* n = rb_first_cached(&lock->waiters);
    if (!n)
        return nullptr;
    rt_mutex_waiter* w = lock_waiter(n);
    BUG_ON(w->lock != lock);
    return w;
}

rt_mutex_waiter* task_top_pi_waiter(task_struct* task)
{
    rb_node* n = rb_first_cached(&task->pi_waiters);
    return n ? pi_waiter(n) : nullptr;
}

// Recomputes the task's effective priority from its best PI waiter.
void adjust_prio(task_struct* task)
{
    rt_mutex_waiter* top = task_top_pi_waiter(task);
    rt_mutex_setprio(task, top ? top->task : nullptr);
}

rt_mutex_base* blocked_on_lock(task_struct* task) { return task->pi_blocked_on ? task->pi_blocked_on->lock : nullptr; }

// ---- the take rule ------------------------------------------------------------

// Interrupts off. 1 when the task now owns the lock.
int try_to_take_rt_mutex(rt_mutex_base* lock, task_struct* task, rt_mutex_waiter* waiter)
{
    // Every other locker goes to the slow path from here on.
    mark_waiters(lock);
    if (rt_mutex_owner(lock))
        return 0;
    if (waiter) {
        rt_mutex_waiter* top = top_waiter(lock);
        if (top && waiter != top && !node_less(&waiter->lock_node, &top->lock_node))
            return 0;
        dequeue(lock, waiter);
    } else if (has_waiters(lock)) {
        // A newcomer only steals from a top waiter it orders before.
        rt_waiter_node n = task_node(task);
        if (!node_less(&n, &top_waiter(lock)->lock_node))
            return 0;
    }
    task->pi_blocked_on = nullptr;
    if (has_waiters(lock)) {
        rt_mutex_waiter* top = top_waiter(lock);
        enqueue_pi(task, top);
    }
    set_owner(lock, task);
    return 1;
}

// ---- the chain walk -------------------------------------------------------------

int prev_max_lock_depth;

// Called with interrupts on and a reference on task; drops it.
int rt_mutex_adjust_prio_chain(task_struct* task, rtmutex_chainwalk chwalk, rt_mutex_base* orig_lock,
                      rt_mutex_base* next_lock, rt_mutex_waiter* orig_waiter, task_struct* top_task)
{
    bool detect = chwalk == RT_MUTEX_FULL_CHAINWALK;
    bool requeue = true;
    rt_mutex_waiter* top = orig_waiter;
    int depth = 0;
    int ret = 0;

    for (;;) {
        if (++depth > max_lock_depth) {
            if (prev_max_lock_depth != max_lock_depth) {
                prev_max_lock_depth = max_lock_depth;
                pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                        top_task->pid);
            }
            put_task_struct(task);
            return -EDEADLK;
        }
        local_irq_disable();
        rt_mutex_waiter* waiter = task->pi_blocked_on;
        // The chain ended or changed while interrupts were on.
        if (!waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || waiter->lock != next_lock)
            goto out_unlock;
        if (top) {
            if (!task_top_pi_waiter(task))
                goto out_unlock;
            if (top != task_top_pi_waiter(task)) {
                if (!detect)
                    goto out_unlock;
                requeue = false;
            }
        }
        {
            rt_waiter_node now = task_node(task);
            if (node_equal(&waiter->lock_node, &now)) {
                if (!detect)
                    goto out_unlock;
                requeue = false;
            }
        }
        {
            rt_mutex_base* lock = waiter->lock;
            if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
                ret = -EDEADLK;
                goto out_unlock;
            }
            if (!requeue) {
                put_task_struct(task);
                task_struct* owner = rt_mutex_owner(lock);
                if (!owner) {
                    local_irq_enable();
                    return 0;
                }
                get_task_struct(owner);
                task = owner;
                next_lock = blocked_on_lock(task);
                top = top_waiter(lock);
                local_irq_enable();
                if (!next_lock)
                    goto out_put;
                continue;
            }

            rt_mutex_waiter* before = top_waiter(lock);
            dequeue(lock, waiter);
            update_prio(waiter, task);
            enqueue(lock, waiter);
            put_task_struct(task);

            task_struct* owner = rt_mutex_owner(lock);
            if (!owner) {
                // Handed over: the new top waiter must try to take it.
                rt_mutex_waiter* now_top = top_waiter(lock);
                if (before != now_top)
                    wake_up_state(now_top->task, now_top->wake_state);
                local_irq_enable();
                return 0;
            }
            get_task_struct(owner);
            task = owner;
            if (waiter == top_waiter(lock)) {
                dequeue_pi(task, before);
                enqueue_pi(task, waiter);
                adjust_prio(task);
            } else if (before == waiter) {
                dequeue_pi(task, waiter);
                waiter = top_waiter(lock);
                enqueue_pi(task, waiter);
                adjust_prio(task);
            }
            next_lock = blocked_on_lock(task);
            top = top_waiter(lock);
            local_irq_enable();
            if (!next_lock || (!detect && waiter != top))
                goto out_put;
        }
    }
out_unlock:
    local_irq_enable();
out_put:
    put_task_struct(task);
    return ret;
}

// ---- blocking and removing ----------------------------------------------------------

// Interrupts off; they may be enabled for a chain walk in between.
int task_blocks_on_rt_mutex(rt_mutex_base* lock, rt_mutex_waiter* waiter, task_struct* task,
                            rtmutex_chainwalk chwalk)
{
    task_struct* owner = rt_mutex_owner(lock);
    if (owner == task)
        return -EDEADLK;
    waiter->task = task;
    waiter->lock = lock;
    update_prio(waiter, task);
    clone_prio(waiter);
    rt_mutex_waiter* old_top = has_waiters(lock) ? top_waiter(lock) : waiter;
    enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    if (!owner)
        return 0;
    bool walk = false;
    if (waiter == top_waiter(lock)) {
        dequeue_pi(owner, old_top);
        enqueue_pi(owner, waiter);
        adjust_prio(owner);
        walk = owner->pi_blocked_on != nullptr;
    } else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
        walk = true;
    }
    rt_mutex_base* next_lock = blocked_on_lock(owner);
    if (!walk || !next_lock)
        return 0;
    get_task_struct(owner);
    local_irq_enable();
    int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
    local_irq_disable();
    return res;
}

void remove_waiter(rt_mutex_base* lock, rt_mutex_waiter* waiter)
{
    if (!waiter->task)
        return;
    bool was_top = waiter == top_waiter(lock);
    task_struct* owner = rt_mutex_owner(lock);
    dequeue(lock, waiter);
    waiter->task->pi_blocked_on = nullptr;
    if (!owner || !was_top)
        return;
    dequeue_pi(owner, waiter);
    if (has_waiters(lock))
        enqueue_pi(owner, top_waiter(lock));
    adjust_prio(owner);
    rt_mutex_base* next_lock = blocked_on_lock(owner);
    if (!next_lock)
        return;
    get_task_struct(owner);
    local_irq_enable();
    rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, waiter->task);
    local_irq_disable();
}

// Interrupts off: sleeps until the waiter takes the lock, the time-out
// fires or a signal ends a sleep in that state.
__sched int rt_mutex_slowlock_block(rt_mutex_base* lock, long state, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter)
{
    int ret = 0;
    for (;;) {
        if (try_to_take_rt_mutex(lock, current, waiter))
            break;
        if (timeout && !timeout->task) {
            ret = -ETIMEDOUT;
            break;
        }
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        local_irq_enable();
        schedule();
        local_irq_disable();
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

__sched int rt_mutex_slowlock(rt_mutex_base* lock, long state)
{
    irq_save_guard guard;
    rt_mutex_waiter waiter;
    rt_mutex_init_waiter(&waiter);
    int ret = 0;
    if (!try_to_take_rt_mutex(lock, current, nullptr)) {
        set_current_state(state);
        ret = task_blocks_on_rt_mutex(lock, &waiter, current, RT_MUTEX_MIN_CHAINWALK);
        if (!ret)
            ret = rt_mutex_slowlock_block(lock, state, nullptr, &waiter);
        if (ret) {
            __set_current_state(TASK_RUNNING);
            remove_waiter(lock, &waiter);
            if (ret == -EDEADLK) {
                // A task that deadlocked on a plain lock cannot go on.
                WARN(true, "rtmutex deadlock detected\n");
                for (;;) {
                    set_current_state(TASK_INTERRUPTIBLE);
                    local_irq_enable();
                    schedule();
                    local_irq_disable();
                }
            }
        }
    }
    fixup_waiters(lock, true);
    return ret;
}

__sched int lock_common(rt_mutex* lock, long state)
{
    if (owner_cmpxchg(&lock->base, 0, self_word()))
        return 0;
    return rt_mutex_slowlock(&lock->base, state);
}

int rt_mutex_slowtrylock(rt_mutex_base* lock)
{
    irq_save_guard guard;
    int ret = try_to_take_rt_mutex(lock, current, nullptr);
    fixup_waiters(lock, true);
    return ret;
}

// Interrupts off, waiters present: the top waiter gets the lock handed over.
// The current task is deboosted before the waiter is woken, and `owner`
// becomes 1 (no owner, waiters bit set) so no lower-priority task takes the
// lock in a fast path meanwhile.
void mark_wakeup_next_waiter(wake_q_head* wqh, rt_mutex_base* lock)
{
    rt_mutex_waiter* waiter = top_waiter(lock);
    dequeue_pi(current, waiter);
    adjust_prio(current);
    xchg(&lock->owner, RT_MUTEX_HAS_WAITERS);
    wake_q_add(wqh, waiter->task);
}

void rt_mutex_slowunlock(rt_mutex_base* lock)
{
    wake_q_head wqh;
    wake_q_init(&wqh);
    unsigned long flags = local_irq_save();
    while (!has_waiters(lock)) {
        unsigned long self = self_word();
        xchg(&lock->owner, self);
        local_irq_restore(flags);
        if (owner_cmpxchg(lock, self, 0))
            return;
        // A locker set the waiters bit meanwhile.
        flags = local_irq_save();
    }
    mark_wakeup_next_waiter(&wqh, lock);
    local_irq_restore(flags);
    rt_mutex_postunlock(&wqh);
}

}  // namespace

// ---- the public interface ------------------------------------------------------

task_struct* rt_mutex_owner(const rt_mutex_base* lock)
{
    return reinterpret_cast<task_struct*>(owner_word(lock) & ~RT_MUTEX_HAS_WAITERS);
}

rt_mutex_waiter* rt_mutex_top_waiter(rt_mutex_base* lock) { return top_waiter(lock); }

void rt_mutex_base_init(rt_mutex_base* lock)
{
    lock->owner = 0;
    lock->waiters = RB_ROOT_CACHED;
}

void __rt_mutex_init(rt_mutex* lock, const char*, void*) { rt_mutex_base_init(&lock->base); }

void rt_mutex_init_waiter(rt_mutex_waiter* waiter)
{
    RB_CLEAR_NODE(&waiter->lock_node.entry);
    RB_CLEAR_NODE(&waiter->pi_node.entry);
    waiter->lock_node.prio = waiter->pi_node.prio = 0;
    waiter->lock_node.deadline = waiter->pi_node.deadline = 0;
    waiter->task = nullptr;
    waiter->lock = nullptr;
    waiter->wake_state = TASK_NORMAL;
    waiter->ctx = nullptr;
}

__sched void rt_mutex_lock(rt_mutex* lock) { lock_common(lock, TASK_UNINTERRUPTIBLE); }
__sched void rt_mutex_lock_nested(rt_mutex* lock, unsigned) { lock_common(lock, TASK_UNINTERRUPTIBLE); }
__sched int rt_mutex_lock_interruptible(rt_mutex* lock) { return lock_common(lock, TASK_INTERRUPTIBLE); }
__sched int rt_mutex_lock_killable(rt_mutex* lock) { return lock_common(lock, TASK_KILLABLE); }

int rt_mutex_trylock(rt_mutex* lock)
{
    if (owner_cmpxchg(&lock->base, 0, self_word()))
        return 1;
    return rt_mutex_slowtrylock(&lock->base);
}

void rt_mutex_unlock(rt_mutex* lock)
{
    if (owner_cmpxchg(&lock->base, self_word(), 0))
        return;
    rt_mutex_slowunlock(&lock->base);
}

void rt_mutex_init_proxy_locked(rt_mutex_base* lock, task_struct* proxy_owner)
{
    rt_mutex_base_init(lock);
    set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex_base* lock) { clear_owner(lock); }

int __rt_mutex_futex_trylock(rt_mutex_base* lock)
{
    int ret = try_to_take_rt_mutex(lock, current, nullptr);
    fixup_waiters(lock, true);
    return ret;
}

int rt_mutex_futex_trylock(rt_mutex_base* lock)
{
    if (rt_mutex_owner(lock))
        return 0;
    return rt_mutex_slowtrylock(lock);
}

bool __rt_mutex_futex_unlock(rt_mutex_base* lock, wake_q_head* wqh)
{
    if (!has_waiters(lock)) {
        lock->owner = 0;
        return false;
    }
    mark_wakeup_next_waiter(wqh, lock);
    return true;
}

void rt_mutex_futex_unlock(rt_mutex_base* lock)
{
    wake_q_head wqh;
    wake_q_init(&wqh);
    bool postunlock;
    {
        irq_save_guard guard;
        postunlock = __rt_mutex_futex_unlock(lock, &wqh);
    }
    if (postunlock)
        rt_mutex_postunlock(&wqh);
}

void rt_mutex_postunlock(wake_q_head* wqh) { wake_up_q(wqh); }

int __rt_mutex_start_proxy_lock(rt_mutex_base* lock, rt_mutex_waiter* waiter, task_struct* task)
{
    if (try_to_take_rt_mutex(lock, task, nullptr))
        return 1;
    int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
    // The lock lost its owner during the walk: the waiter sorts it out when
    // it runs.
    if (ret && !rt_mutex_owner(lock))
        ret = 0;
    return ret;
}

int rt_mutex_start_proxy_lock(rt_mutex_base* lock, rt_mutex_waiter* waiter, task_struct* task)
{
    local_irq_disable();
    int ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
    if (ret < 0)
        remove_waiter(lock, waiter);
    local_irq_enable();
    return ret;
}

__sched int rt_mutex_wait_proxy_lock(rt_mutex_base* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter)
{
    local_irq_disable();
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = rt_mutex_slowlock_block(lock, TASK_INTERRUPTIBLE, to, waiter);
    fixup_waiters(lock, true);
    local_irq_enable();
    return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex_base* lock, rt_mutex_waiter* waiter)
{
    bool cleanup = false;
    local_irq_disable();
    // The lock may have been handed over meanwhile: take it if so.
    try_to_take_rt_mutex(lock, current, waiter);
    if (rt_mutex_owner(lock) != current) {
        remove_waiter(lock, waiter);
        cleanup = true;
    }
    fixup_waiters(lock, false);
    local_irq_enable();
    return cleanup;
}

void rt_mutex_adjust_pi(task_struct* task)
{
    rt_mutex_base* next_lock;
    {
        irq_save_guard guard;
        rt_mutex_waiter* waiter = task->pi_blocked_on;
        rt_waiter_node now = task_node(task);
        if (!waiter || node_equal(&waiter->lock_node, &now))
            return;
        next_lock = waiter->lock;
        get_task_struct(task);
    }
    rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

EXPORT_SYMBOL(rt_mutex_lock);
EXPORT_SYMBOL(rt_mutex_lock_interruptible);
EXPORT_SYMBOL(rt_mutex_lock_killable);
EXPORT_SYMBOL(rt_mutex_trylock);
EXPORT_SYMBOL(rt_mutex_unlock);

}  // namespace orvek
