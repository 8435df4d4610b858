// Per-CPU reader/writer semaphores for read-mostly paths: while no writer is
// around, readers only change their CPU's counter. A writer first switches
// readers to the slow path with an RCU grace period, then waits for the
// counters to drain. Readers and writers that must wait share one
// first-in-first-out queue.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/irqflags.h>
#include <orvek/irqflags.h>
#include <orvek/rcu_sync.h>
#include <orvek/rcuwait.h>
#include <orvek/wait.h>

namespace orvek {

struct percpu_rwsem {
    rcu_sync rss;        // idle: readers may use the fast path
    int* read_count;     // the per-CPU reader counter
    rcuwait writer;      // where the writer waits for readers to drain
    waitqueue_head waiters;
    atomic_t block;      // 1 while a writer holds or takes the lock
};

ORVEK_C_BEGIN
// 0, or -ENOMEM when the counter cannot be allocated.
int __percpu_init_rwsem(percpu_rwsem* sem, const char* name, void* key);
void percpu_free_rwsem(percpu_rwsem* sem);
bool __percpu_down_read(percpu_rwsem* sem, bool try_only);
void percpu_down_write(percpu_rwsem* sem);
void percpu_up_write(percpu_rwsem* sem);
bool percpu_is_read_locked(percpu_rwsem* sem);
ORVEK_C_END

inline int percpu_init_rwsem(percpu_rwsem* sem) { return __percpu_init_rwsem(sem, "&sem->waiters", nullptr); }

// The reader counter changes with interrupts off: readers in interrupt
// handlers share it.
inline void percpu_read_count_add(percpu_rwsem* sem, int delta)
{
    irq_save_guard guard;
    *sem->read_count += delta;
}

inline void percpu_down_read(percpu_rwsem* sem)
{
    if (rcu_sync_is_idle(&sem->rss))
        percpu_read_count_add(sem, 1);
    else
        __percpu_down_read(sem, false);
}

inline bool percpu_down_read_trylock(percpu_rwsem* sem)
{
    if (!rcu_sync_is_idle(&sem->rss))
        return __percpu_down_read(sem, true);
    percpu_read_count_add(sem, 1);
    return true;
}

inline void percpu_up_read(percpu_rwsem* sem)
{
    percpu_read_count_add(sem, -1);
    if (!rcu_sync_is_idle(&sem->rss))
        rcuwait_wake_up(&sem->writer);
}

}  // namespace orvek
