// Counting semaphores. The lock around the count and the waiter list is the
// interrupt mask of the one CPU.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/memory_poison.h>
#include <orvek/sched.h>
#include <orvek/semaphore.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Keeps a count of free units and a first-in, first-out list of sleepers, both changed with
// interrupts off. A down takes a unit when the count is above zero and otherwise queues a record
// from its own stack. When someone waits, up hands the unit straight to the first sleeper through
// granted and leaves the count at 0, so a newcomer cannot take it first.
struct semaphore_waiter {
    list_head link;
    task_struct* task;
    bool granted;
};

// Entered with interrupts off and count 0.
__sched int ___down_common(semaphore* sem, long state, long timeout)
{
    semaphore_waiter waiter = {.link = {}, .task = current, .granted = false};
    list_add_tail(&waiter.link, &sem->waiters);
    for (;;) {
        if (signal_pending_state(state, waiter.task)) {
            list_del(&waiter.link);
            return -EINTR;
        }
        // A timeout of 0 on a busy semaphore returns -ETIME without sleeping.
        if (timeout <= 0) {
            list_del(&waiter.link);
            return -ETIME;
        }
        // Set before interrupts come back on, so an up that runs before schedule_timeout makes the
        // task runnable and its wake-up is not lost.
        __set_current_state(state);
        local_irq_enable();
        timeout = schedule_timeout(timeout);
        local_irq_disable();
        __set_current_state(TASK_RUNNING);
        // Tested before the signal and timeout checks of the next turn, because a granted unit
        // must be kept; up has already unlinked the record.
        if (waiter.granted)
            return 0;
    }
}

template <long State>
__sched int down_common(semaphore* sem, long timeout)
{
    unsigned long flags = local_irq_save();
    int ret = 0;
    if (sem->count > 0)
        --sem->count;
    else
        ret = ___down_common(sem, State, timeout);
    local_irq_restore(flags);
    return ret;
}

}  // namespace

__sched void down(semaphore* sem) { down_common<TASK_UNINTERRUPTIBLE>(sem, MAX_SCHEDULE_TIMEOUT); }
__sched int down_interruptible(semaphore* sem) { return down_common<TASK_INTERRUPTIBLE>(sem, MAX_SCHEDULE_TIMEOUT); }
__sched int down_killable(semaphore* sem) { return down_common<TASK_KILLABLE>(sem, MAX_SCHEDULE_TIMEOUT); }
__sched int down_timeout(semaphore* sem, long timeout) { return down_common<TASK_UNINTERRUPTIBLE>(sem, timeout); }

int down_trylock(semaphore* sem)
{
    unsigned long flags = local_irq_save();
    // Returns 0 when the unit was taken and 1 when busy, the reverse of down_read_trylock.
    int busy = sem->count == 0;
    if (!busy)
        --sem->count;
    local_irq_restore(flags);
    return busy;
}

void up(semaphore* sem)
{
    task_struct* wake = nullptr;
    unsigned long flags = local_irq_save();
    if (list_empty(&sem->waiters)) {
        ++sem->count;
    } else {
        auto* w = list_first_entry(&sem->waiters, semaphore_waiter, link);
        list_del(&w->link);
        w->granted = true;
        // Saved while interrupts are off, as the record may vanish once the sleeper runs.
        wake = w->task;
    }
    local_irq_restore(flags);
    if (wake)
        wake_up_process(wake);
}

EXPORT_SYMBOL(down);
EXPORT_SYMBOL(down_interruptible);
EXPORT_SYMBOL(down_killable);
EXPORT_SYMBOL(down_timeout);
EXPORT_SYMBOL(down_trylock);
EXPORT_SYMBOL(up);

}  // namespace orvek
