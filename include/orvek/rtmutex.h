// Priority-inheriting mutexes.
//
// While a task waits for an rt_mutex, the owner runs at least at the
// waiter's priority, and that boost is handed down a chain of owners each
// blocked on a lock the next one holds. Waiters are kept in priority order
// (deadline tasks by deadline, real-time tasks by priority, every normal task
// as 120, so normal tasks queue in arrival order) and the lock goes to the
// top waiter.
//
// `owner` is the owning task with bit 0 (RT_MUTEX_HAS_WAITERS) set while
// waiters exist or a locker is in the slow path; a word of 0 or 1 means no
// owner. Uncontended lock and unlock are one compare-and-exchange each. The
// lock's `lock` is taken by disabling interrupts; every change of the trees,
// of `owner` and of a task's PI fields happens with interrupts off.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rbtree.h>
#include <orvek/sched.h>
#include <orvek/spinlock_types.h>
#include <orvek/types.h>

namespace orvek {

struct wake_q_head;
struct hrtimer_sleeper;

constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1;

struct rt_mutex_base {
    raw_spinlock_t lock;     // interrupt disabling on this build
    rb_root_cached waiters;  // rt_mutex_waiter lock nodes, top waiter leftmost
    unsigned long owner;     // owning task | RT_MUTEX_HAS_WAITERS
};

struct rt_mutex {
    rt_mutex_base base;
};

#define __RT_MUTEX_BASE_INITIALIZER(name) {{}, RB_ROOT_CACHED, 0}
#define DEFINE_RT_MUTEX(name) ::orvek::rt_mutex name = {__RT_MUTEX_BASE_INITIALIZER(name.base)}

// A node of a waiter in one of the two trees, with its sort keys.
struct rt_waiter_node {
    rb_node entry;
    int prio;      // below 0 deadline, 0-99 real-time, 120 every normal task
    u64 deadline;  // the deadline-class deadline, for deadline priorities
};

// One blocked task: on its stack, or the futex code's for a proxy.
struct rt_mutex_waiter {
    rt_waiter_node lock_node;  // in the lock's waiters
    rt_waiter_node pi_node;    // in the owner's pi_waiters while it is the top waiter
    task_struct* task;         // null while never enqueued
    rt_mutex_base* lock;
    unsigned int wake_state;   // task states its wake-up may wake: TASK_NORMAL
    void* ctx;                 // acquire context; always null on this build
};

// How far a priority-chain walk goes: only while priorities change, or all
// the way, looking for a cycle (deadlock detection).
enum rtmutex_chainwalk {
    RT_MUTEX_MIN_CHAINWALK,
    RT_MUTEX_FULL_CHAINWALK,
};

ORVEK_C_BEGIN
// The greatest number of steps of one priority-chain walk, the sysctl
// "max_lock_depth".
extern int max_lock_depth;

void rt_mutex_base_init(rt_mutex_base* lock);
void __rt_mutex_init(rt_mutex* lock, const char* name, void* key);

void rt_mutex_lock(rt_mutex* lock);
void rt_mutex_lock_nested(rt_mutex* lock, unsigned subclass);
// 0, or -EINTR on a signal (any, or a fatal one).
int rt_mutex_lock_interruptible(rt_mutex* lock);
int rt_mutex_lock_killable(rt_mutex* lock);
// 1 when taken, else 0; never sleeps.
int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);

// ---- The futex code's operations on a lock that stands for a user lock ----
// Names with two leading underscores expect the lock's `lock` held.
void rt_mutex_init_waiter(rt_mutex_waiter* waiter);
void rt_mutex_init_proxy_locked(rt_mutex_base* lock, task_struct* proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex_base* lock);
int rt_mutex_futex_trylock(rt_mutex_base* lock);
int __rt_mutex_futex_trylock(rt_mutex_base* lock);
// True when a waiter was marked for the wake-up: call rt_mutex_postunlock
// once the lock's `lock` is released.
bool __rt_mutex_futex_unlock(rt_mutex_base* lock, wake_q_head* wqh);
void rt_mutex_futex_unlock(rt_mutex_base* lock);
void rt_mutex_postunlock(wake_q_head* wqh);
// 1 when the task took the lock, 0 when it is queued, or -EDEADLK.
int __rt_mutex_start_proxy_lock(rt_mutex_base* lock, rt_mutex_waiter* waiter, task_struct* task);
int rt_mutex_start_proxy_lock(rt_mutex_base* lock, rt_mutex_waiter* waiter, task_struct* task);
// 0, -EINTR or -ETIMEDOUT (the sleeper's timer fired).
int rt_mutex_wait_proxy_lock(rt_mutex_base* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter);
// True when the waiter was removed (the current task did not get the lock).
bool rt_mutex_cleanup_proxy_lock(rt_mutex_base* lock, rt_mutex_waiter* waiter);
// Passes a changed priority of the task on along the chain it blocks.
void rt_mutex_adjust_pi(task_struct* task);
// The task that the lock's owner word names, or null.
task_struct* rt_mutex_owner(const rt_mutex_base* lock);
// The lock's top waiter, or null.
rt_mutex_waiter* rt_mutex_top_waiter(rt_mutex_base* lock);
ORVEK_C_END

inline void rt_mutex_init(rt_mutex* lock) { __rt_mutex_init(lock, "rt_mutex", nullptr); }
inline bool rt_mutex_base_is_locked(const rt_mutex_base* lock)
{
    return READ_ONCE(lock->owner) > RT_MUTEX_HAS_WAITERS;
}
inline bool rt_mutex_is_locked(const rt_mutex* lock) { return rt_mutex_base_is_locked(&lock->base); }

// A new task owns no RT mutex and waits for none.
inline void rt_mutex_init_task(task_struct* p)
{
    p->pi_waiters = RB_ROOT_CACHED;
    p->pi_top_task = nullptr;
    p->pi_blocked_on = nullptr;
}

}  // namespace orvek
