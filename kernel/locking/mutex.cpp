// Mutexes and wound/wait mutexes. One CPU and no kernel preemption: there is
// no spinning on a running owner, the waiter list is only touched in task
// context, and every change of `owner` is an atomic operation, which is what
// orders lockers against an unlock.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

task_struct* owner_task(unsigned long owner) { return reinterpret_cast<task_struct*>(owner & ~MUTEX_FLAGS); }
unsigned long task_word(task_struct* t) { return reinterpret_cast<unsigned long>(t); }

bool owner_cmpxchg(mutex* lock, unsigned long* old, unsigned long newv) { return try_cmpxchg(&lock->owner, old, newv); }

// The trylock rule; with handoff_first, a first waiter that finds the lock
// owned asks for a hand-off instead.
bool mutex_trylock_common(mutex* lock, bool handoff_first)
{
    task_struct* curr = current;
    unsigned long owner = smp_load_acquire(&lock->owner);
    for (;;) {
        unsigned long flags = owner & MUTEX_FLAGS;
        task_struct* task = owner_task(owner);
        unsigned long newv;
        if (!task) {
            newv = task_word(curr) | flags;
        } else if ((flags & MUTEX_PICKUP) && task == curr) {
            newv = task_word(curr) | (flags & ~MUTEX_PICKUP);
        } else if (handoff_first && !(flags & (MUTEX_PICKUP | MUTEX_HANDOFF))) {
            if (owner_cmpxchg(lock, &owner, owner | MUTEX_HANDOFF))
                return false;
            continue;
        } else {
            return false;
        }
        if (owner_cmpxchg(lock, &owner, newv))
            return true;
    }
}

bool __mutex_trylock(mutex* lock) { return mutex_trylock_common(lock, false); }

bool mutex_waiter_is_first(mutex* lock, mutex_waiter* waiter) { return lock->waiters.next == &waiter->link; }

// A zeroed mutex has a zeroed list: it is empty.
void mutex_waiters_ready(mutex* lock)
{
    if (!lock->waiters.next)
        INIT_LIST_HEAD(&lock->waiters);
}

void __mutex_add_waiter(mutex* lock, mutex_waiter* waiter, list_head* before)
{
    list_add_tail(&waiter->link, before);
    if (mutex_waiter_is_first(lock, waiter))
        fetch_or(&lock->owner, MUTEX_WAITERS);
}

void __mutex_remove_waiter(mutex* lock, mutex_waiter* waiter)
{
    list_del(&waiter->link);
    if (list_empty(&lock->waiters))
        fetch_andnot(&lock->owner, MUTEX_FLAGS);
}

// ---- Wound/wait ----------------------------------------------------------------

// Whether a is younger than b.
bool stamp_after(const ww_acquire_context* a, const ww_acquire_context* b)
{
    return s32(a->stamp - b->stamp) > 0;
}

// The waiting context `ww` wounds a younger holder `hold`, which backs off at
// its next wait. Returns whether the rule applied.
bool __ww_mutex_wound(mutex* lock, ww_acquire_context* ww, ww_acquire_context* hold)
{
    task_struct* owner = __mutex_owner(lock);
    if (!hold || !owner)
        return false;
    if (ww->acquired > 0 && stamp_after(hold, ww)) {
        hold->wounded = 1;
        if (owner != current)
            wake_up_process(owner);
        return true;
    }
    return false;
}

// Under wait-die: wakes a waiter that holds locks and is younger than ctx,
// so that it dies at its next check.
bool __ww_mutex_die(mutex_waiter* waiter, ww_acquire_context* ctx)
{
    if (waiter->ctx->acquired > 0 && stamp_after(waiter->ctx, ctx)) {
        wake_up_process(waiter->task);
        return true;
    }
    return false;
}

// Called by a new holder with its context.
void __ww_mutex_check_waiters(mutex* lock, ww_acquire_context* ctx)
{
    mutex_waiters_ready(lock);
    for (list_head* l = lock->waiters.next; l != &lock->waiters; l = l->next) {
        mutex_waiter* cur = container_of(l, mutex_waiter, link);
        if (!cur->ctx)
            continue;
        if (ctx->is_wait_die) {
            __ww_mutex_die(cur, ctx);
            return;
        }
        if (__ww_mutex_wound(lock, cur->ctx, ctx))
            return;
    }
}

void ww_mutex_take(ww_mutex* lock, ww_acquire_context* ctx)
{
    ctx->acquired++;
    lock->ctx = ctx;
}

void ww_mutex_fastpath_bookkeeping(ww_mutex* lock, ww_acquire_context* ctx)
{
    ww_mutex_take(lock, ctx);
    if (smp_load_acquire(&lock->base.owner) & MUTEX_WAITERS)
        __ww_mutex_check_waiters(&lock->base, ctx);
}

// Queues a waiter with a context: contexts stand oldest first, waiters
// without one keep their places. -EDEADLK (nothing queued) when a wait-die
// context that holds locks is younger than one already waiting.
int __ww_mutex_add_waiter(mutex_waiter* waiter, ww_mutex* ww, ww_acquire_context* ctx)
{
    mutex* lock = &ww->base;
    mutex_waiter* pos = nullptr;
    for (list_head* l = lock->waiters.prev; l != &lock->waiters; l = l->prev) {
        mutex_waiter* cur = container_of(l, mutex_waiter, link);
        if (!cur->ctx)
            continue;
        if (stamp_after(ctx, cur->ctx)) {
            if (ctx->is_wait_die && ctx->acquired > 0)
                return -EDEADLK;
            break;
        }
        pos = cur;
        if (ctx->is_wait_die)
            __ww_mutex_die(cur, ctx);
    }
    __mutex_add_waiter(lock, waiter, pos ? &pos->link : &lock->waiters);
    if (!ctx->is_wait_die)
        __ww_mutex_wound(lock, ctx, ww->ctx);
    return 0;
}

int __ww_mutex_check_kill(ww_mutex* ww, mutex_waiter* waiter, ww_acquire_context* ctx)
{
    if (!ctx->acquired)
        return 0;
    if (!ctx->is_wait_die)
        return ctx->wounded ? -EDEADLK : 0;
    if (ww->ctx && stamp_after(ctx, ww->ctx))
        return -EDEADLK;
    for (list_head* l = waiter->link.prev; l != &ww->base.waiters; l = l->prev) {
        if (container_of(l, mutex_waiter, link)->ctx)
            return -EDEADLK;
    }
    return 0;
}

// ---- The slow paths ----------------------------------------------------------------

// The lock slow path for plain mutexes (ww null) and wound/wait mutexes.
__sched int __mutex_lock_common(mutex* lock, long state, ww_mutex* ww, ww_acquire_context* ctx)
{
    if (ctx) {
        if (ww->ctx == ctx)
            return -EALREADY;
        if (!ctx->acquired)
            ctx->wounded = 0;
    }
    if (__mutex_trylock(lock)) {
        if (ctx)
            ww_mutex_fastpath_bookkeeping(ww, ctx);
        return 0;
    }
    mutex_waiters_ready(lock);
    if (__mutex_trylock(lock)) {
        if (ctx) {
            __ww_mutex_check_waiters(lock, ctx);
            ww_mutex_take(ww, ctx);
        }
        return 0;
    }

    mutex_waiter waiter = {.link = {}, .task = current, .ctx = ctx};
    if (!ctx) {
        __mutex_add_waiter(lock, &waiter, &lock->waiters);
    } else {
        int ret = __ww_mutex_add_waiter(&waiter, ww, ctx);
        if (ret)
            return ret;
    }
    set_current_state(state);
    int ret = 0;
    for (;;) {
        if (__mutex_trylock(lock))
            break;
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        if (ctx && (ret = __ww_mutex_check_kill(ww, &waiter, ctx)))
            break;
        schedule_preempt_disabled();
        bool first = mutex_waiter_is_first(lock, &waiter);
        set_current_state(state);
        if (mutex_trylock_common(lock, first))
            break;
    }
    __set_current_state(TASK_RUNNING);
    if (!ret && ctx && !ctx->is_wait_die && !mutex_waiter_is_first(lock, &waiter))
        __ww_mutex_check_waiters(lock, ctx);
    __mutex_remove_waiter(lock, &waiter);
    if (!ret && ctx)
        ww_mutex_take(ww, ctx);
    return ret;
}

// The old word compared by value: the reservation's own compare decides,
// with no flag copied out of the condition register.
bool mutex_fast_lock(mutex* lock) { return cmpxchg(&lock->owner, 0UL, task_word(current)) == 0; }

// Out of line, so that the unlock's fast path needs no frame of its own.
__noinline void __mutex_unlock_slowpath(mutex* lock)
{
    unsigned long owner = smp_load_acquire(&lock->owner);
    for (;;) {
        if (owner & MUTEX_HANDOFF)
            break;
        if (owner_cmpxchg(lock, &owner, owner & MUTEX_FLAGS)) {
            if (!(owner & MUTEX_WAITERS))
                return;
            break;
        }
    }
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    task_struct* next = nullptr;
    if (!list_empty(&lock->waiters)) {
        next = list_first_entry(&lock->waiters, mutex_waiter, link)->task;
        wake_q_add(&wake_q, next);
    }
    if (owner & MUTEX_HANDOFF) {
        unsigned long cur = smp_load_acquire(&lock->owner);
        unsigned long newv;
        do {
            newv = (cur & MUTEX_WAITERS) | task_word(next);
            if (next)
                newv |= MUTEX_PICKUP;
        } while (!owner_cmpxchg(lock, &cur, newv));
    }
    wake_up_q(&wake_q);
}

}  // namespace

void __mutex_init(mutex* lock, const char*, void*)
{
    lock->owner = 0;
    spin_lock_init(&lock->lock);
    INIT_LIST_HEAD(&lock->waiters);
}

__sched void mutex_lock(mutex* lock)
{
    if (!mutex_fast_lock(lock))
        __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr, nullptr);
}

__sched int mutex_lock_interruptible(mutex* lock)
{
    return mutex_fast_lock(lock) ? 0 : __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr, nullptr);
}

__sched int mutex_lock_killable(mutex* lock)
{
    return mutex_fast_lock(lock) ? 0 : __mutex_lock_common(lock, TASK_KILLABLE, nullptr, nullptr);
}

__sched void mutex_lock_io(mutex* lock)
{
    int token = io_schedule_prepare();
    mutex_lock(lock);
    io_schedule_finish(token);
}

int mutex_trylock(mutex* lock) { return __mutex_trylock(lock); }

void mutex_unlock(mutex* lock)
{
    // The owner word compared by value, the slow path a tail call.
    unsigned long curr = task_word(current);
    if (cmpxchg(&lock->owner, curr, 0UL) != curr) [[unlikely]]
        __mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock)
{
    int old = atomic_read(cnt);
    while (old != 1) {
        int seen = atomic_cmpxchg(cnt, old, old - 1);
        if (seen == old)
            return 0;
        old = seen;
    }
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

__sched int ww_mutex_lock(ww_mutex* lock, ww_acquire_context* ctx)
{
    if (mutex_fast_lock(&lock->base)) {
        if (ctx)
            ww_mutex_fastpath_bookkeeping(lock, ctx);
        return 0;
    }
    return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, lock, ctx);
}

__sched int ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_context* ctx)
{
    if (mutex_fast_lock(&lock->base)) {
        if (ctx)
            ww_mutex_fastpath_bookkeeping(lock, ctx);
        return 0;
    }
    return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, lock, ctx);
}

int ww_mutex_trylock(ww_mutex* lock, ww_acquire_context* ctx)
{
    if (!ctx)
        return mutex_trylock(&lock->base);
    if (!ctx->acquired)
        ctx->wounded = 0;
    if (!__mutex_trylock(&lock->base))
        return 0;
    ww_mutex_fastpath_bookkeeping(lock, ctx);
    return 1;
}

void ww_mutex_unlock(ww_mutex* lock)
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}

}  // namespace orvek
