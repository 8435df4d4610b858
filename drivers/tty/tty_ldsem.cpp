// The line-discipline semaphore: many holders of a discipline reference
// (readers) against one discipline change (the writer), writer-preferring,
// with time-outs on both sides.
//
// The whole state is one counter word: its low 16 bits count the active
// holders (readers, or 1 for a writer) and the word drops by 0x10000 for
// every waiter, so a negative count tells a new reader that a writer holds
// or waits. Waiter lists are changed with interrupts disabled; on this
// single-processor system that is the semaphore's whole lock.
#include <orvek/arch/barrier.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/timer.h>
#include <orvek/tty_ldisc.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// One sleeping task, on the waiting task's stack. A reader's `task` is
// cleared by the task that grants it the semaphore.
struct ldsem_waiter {
    list_head list;
    task_struct* task;
};

int active_part(int count) { return count & LDSEM_ACTIVE_MASK; }

// Replaces the count by newv if it still is *old; otherwise *old becomes
// the fresh value.
bool ldsem_cmpxchg(int* old, int newv, ld_semaphore* sem)
{
    int prev = atomic_cmpxchg(&sem->count, *old, newv);
    if (prev == *old) {
        *old = newv;
        return true;
    }
    *old = prev;
    return false;
}

task_struct* waiter_task(ldsem_waiter* w) { return smp_load_acquire(&w->task); }

// Grants the semaphore to every waiting reader at once; interrupts are off.
void __ldsem_wake_readers(ld_semaphore* sem)
{
    // Each reader gains an active bias and loses its wait bias.
    int adjust = int(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    int count = atomic_add_return(adjust, &sem->count);
    while (count <= 0) {
        // A writer got in first: take the grant back.
        if (ldsem_cmpxchg(&count, count - adjust, sem))
            return;
    }
    for (ldsem_waiter& w : list_entries<&ldsem_waiter::list>(&sem->reader_list)) {
        task_struct* t = w.task;
        smp_store_release(&w.task, nullptr);
        wake_up_process(t);
        put_task_struct(t);
    }
    INIT_LIST_HEAD(&sem->reader_list);
    sem->wait_readers = 0;
}

// A woken writer takes the semaphore itself: one active bias, kept only when
// it is then the sole holder.
bool writer_trylock(ld_semaphore* sem)
{
    int count = atomic_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
    for (;;) {
        if (active_part(count) == LDSEM_ACTIVE_BIAS)
            return true;
        if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
            return false;
    }
}

// A waiting writer goes first (it retries by itself); otherwise every
// waiting reader is granted. Interrupts are off.
void __ldsem_wake(ld_semaphore* sem)
{
    if (!list_empty(&sem->writer_list)) {
        ldsem_waiter* w = list_first_entry(&sem->writer_list, ldsem_waiter, list);
        wake_up_process(w->task);
    } else if (!list_empty(&sem->reader_list)) {
        __ldsem_wake_readers(sem);
    }
}

void ldsem_wake(ld_semaphore* sem)
{
    irq_save_guard g;
    __ldsem_wake(sem);
}

// The read attempt that made the count non-positive: turn it into a wait.
int down_read_failed(ld_semaphore* sem, int count, long timeout)
{
    const int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
    ldsem_waiter waiter;
    {
        irq_save_guard g;
        // Take back the active bias and add a wait bias in one step; if the
        // count turns positive meanwhile, the read attempt stands after all.
        while (!ldsem_cmpxchg(&count, count + adjust, sem)) {
            if (count > 0)
                return 1;
        }
        list_add_tail(&waiter.list, &sem->reader_list);
        sem->wait_readers++;
        waiter.task = current;
        get_task_struct(current);
        // Nobody holds it: the holder that could wake us has already left.
        if (active_part(count) == 0)
            __ldsem_wake(sem);
    }
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!waiter_task(&waiter) || !timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(TASK_RUNNING);
    if (!timeout) {
        irq_save_guard g;
        if (waiter.task) {
            atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
            sem->wait_readers--;
            list_del(&waiter.list);
            put_task_struct(waiter.task);
            return 0;
        }
    }
    return 1;
}

// The write attempt that found other holders: wait for them to leave.
int down_write_failed(ld_semaphore* sem, int count, long timeout)
{
    ldsem_waiter waiter;
    bool locked = false;
    unsigned long flags = local_irq_save();
    // Take back the active bias (keeping the wait bias), unless we became
    // the sole holder meanwhile.
    while (!ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem)) {
        if (active_part(count) == LDSEM_ACTIVE_BIAS) {
            local_irq_restore(flags);
            return 1;
        }
    }
    list_add_tail(&waiter.list, &sem->writer_list);
    waiter.task = current;
    set_current_state(TASK_UNINTERRUPTIBLE);
    while (timeout) {
        local_irq_restore(flags);
        timeout = schedule_timeout(timeout);
        flags = local_irq_save();
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }
    if (!locked)
        atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
    list_del(&waiter.list);
    // A writer that gives up lets through the readers it held back.
    if (!locked && list_empty(&sem->writer_list))
        __ldsem_wake_readers(sem);
    local_irq_restore(flags);
    __set_current_state(TASK_RUNNING);
    return locked ? 1 : 0;
}

}  // namespace

void __init_ldsem(ld_semaphore* sem, const char*, void*)
{
    atomic_set(&sem->count, 0);
    sem->wait_readers = 0;
    INIT_LIST_HEAD(&sem->reader_list);
    INIT_LIST_HEAD(&sem->writer_list);
}

int ldsem_down_read(ld_semaphore* sem, long timeout)
{
    int count = atomic_add_return(LDSEM_READ_BIAS, &sem->count);
    if (count <= 0)
        return down_read_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_read_trylock(ld_semaphore* sem)
{
    int count = atomic_read(&sem->count);
    while (count >= 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
            return 1;
    }
    return 0;
}

int ldsem_down_write(ld_semaphore* sem, long timeout)
{
    int count = atomic_add_return(LDSEM_WRITE_BIAS, &sem->count);
    if (active_part(count) != LDSEM_ACTIVE_BIAS)
        return down_write_failed(sem, count, timeout);
    return 1;
}

void ldsem_up_read(ld_semaphore* sem)
{
    int count = atomic_sub_return(LDSEM_READ_BIAS, &sem->count);
    if (count < 0 && active_part(count) == 0)
        ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore* sem)
{
    int count = atomic_sub_return(LDSEM_WRITE_BIAS, &sem->count);
    if (count < 0)
        ldsem_wake(sem);
}

}  // namespace orvek
