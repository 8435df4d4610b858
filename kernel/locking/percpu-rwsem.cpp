// Per-CPU reader/writer semaphores. Readers synchronise with the writer
// through `block`, the per-CPU counter and an RCU grace period (rcu_sync);
// departing readers wake the writer's slot.
#include <orvek/arch/barrier.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/percpu-rwsem.h>
#include <orvek/percpu_alloc.h>
#include <orvek/sched/core.h>

namespace orvek {

namespace {

bool __percpu_down_read_trylock(percpu_rwsem* sem)
{
    percpu_read_count_add(sem, 1);
    if (!atomic_read(&sem->block))
        return true;
    percpu_read_count_add(sem, -1);
    // A waiting writer re-checks the sum.
    rcuwait_wake_up(&sem->writer);
    return false;
}

bool __percpu_down_write_trylock(percpu_rwsem* sem)
{
    if (atomic_read(&sem->block))
        return false;
    return atomic_xchg(&sem->block, 1) == 0;
}

bool __percpu_rwsem_trylock(percpu_rwsem* sem, bool reader)
{
    return reader ? __percpu_down_read_trylock(sem) : __percpu_down_write_trylock(sem);
}

// Grants the lock kind of a queued waiter. A failed attempt counts as an
// exclusive wake-up, which ends the walk; a granted reader lets the walk go
// on to the next waiter.
int percpu_rwsem_wake_function(wait_entry* entry, unsigned, int, void* key)
{
    bool reader = entry->flags & WAIT_CUSTOM;
    auto* sem = static_cast<percpu_rwsem*>(key);
    if (!__percpu_rwsem_trylock(sem, reader))
        return 1;
    auto* p = static_cast<task_struct*>(entry->task);
    list_del_init(&entry->link);
    smp_store_release(&entry->task, nullptr);
    wake_up_process(p);
    return !reader;
}

__sched void percpu_rwsem_wait(percpu_rwsem* sem, bool reader)
{
    wait_entry entry;
    init_waitqueue_func_entry(&entry, percpu_rwsem_wake_function);
    entry.task = current;
    spin_lock_irq(&sem->waiters.lock);
    bool wait = !__percpu_rwsem_trylock(sem, reader);
    if (wait) {
        entry.flags = WAIT_EXCLUSIVE | (reader ? WAIT_CUSTOM : 0);
        list_add_tail(&entry.link, &sem->waiters.entries);
    }
    spin_unlock_irq(&sem->waiters.lock);
    while (wait) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!smp_load_acquire(&entry.task))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool readers_active_check(percpu_rwsem* sem) { return READ_ONCE(*sem->read_count) == 0; }

}  // namespace

int __percpu_init_rwsem(percpu_rwsem* sem, const char*, void*)
{
    sem->read_count = static_cast<int*>(__alloc_percpu_gfp(sizeof(int), alignof(int), GFP_KERNEL));
    if (!sem->read_count)
        return -ENOMEM;
    rcu_sync_init(&sem->rss);
    rcuwait_init(&sem->writer);
    __init_waitqueue_head(&sem->waiters, "&sem->waiters", nullptr);
    atomic_set(&sem->block, 0);
    return 0;
}

void percpu_free_rwsem(percpu_rwsem* sem)
{
    if (!sem->read_count)
        return;
    rcu_sync_dtor(&sem->rss);
    free_percpu(sem->read_count);
    sem->read_count = nullptr;
}

__sched bool __percpu_down_read(percpu_rwsem* sem, bool try_only)
{
    if (__percpu_down_read_trylock(sem))
        return true;
    if (try_only)
        return false;
    percpu_rwsem_wait(sem, true);
    return true;
}

__sched void percpu_down_write(percpu_rwsem* sem)
{
    rcu_sync_enter(&sem->rss);
    if (!__percpu_down_write_trylock(sem))
        percpu_rwsem_wait(sem, false);
    rcuwait_wait_event(&sem->writer, [sem] { return readers_active_check(sem); }, TASK_UNINTERRUPTIBLE);
}

void percpu_up_write(percpu_rwsem* sem)
{
    smp_store_release(&sem->block.counter, 0);
    __wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
    rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(percpu_rwsem* sem) { return READ_ONCE(*sem->read_count) != 0 && !atomic_read(&sem->block); }

}  // namespace orvek
