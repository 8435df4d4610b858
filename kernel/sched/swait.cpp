// Simple wait queues. The lock is the interrupt mask of the one CPU.
#include <orvek/arch/barrier.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/sched/core.h>
#include <orvek/swait.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Keeps tasks asleep on a queue until a waker or a signal releases them. A sleeper links its
// waiter and sets its task state in one critical section, tests its condition, sleeps, and ends
// with finish_swait. Wakers take waiters from the front and unlink each one they wake, so a
// wake-up is used once. The list and its links change under the queue's lock, and a waiter whose
// link points to itself is on no list.
bool waiter_queued(const swait_waiter* w) { return !list_empty(&w->link); }

void queue_waiter(swait_queue_head* head, swait_waiter* waiter, int state)
{
    waiter->task = current;
    if (!waiter_queued(waiter))
        list_add_tail(&waiter->link, &head->entries);
    set_current_state(state);
}

}  // namespace

void __init_swait_queue_head(swait_queue_head* head, const char*, void*)
{
    spin_lock_init(&head->lock);
    INIT_LIST_HEAD(&head->entries);
}

void prepare_to_swait_exclusive(swait_queue_head* head, swait_waiter* waiter, int state)
{
    spin_irqsave_guard guard(&head->lock);
    queue_waiter(head, waiter, state);
}

long prepare_to_swait_event(swait_queue_head* head, swait_waiter* waiter, int state)
{
    long ret = 0;
    spin_irqsave_guard guard(&head->lock);
    if (signal_pending_state(state, current)) {
        // Leaving the queue here keeps a later swake_up_one from spending its wake-up on a task
        // that is about to return with the error.
        list_del_init(&waiter->link);
        ret = -ERESTARTSYS;
    } else {
        queue_waiter(head, waiter, state);
    }
    return ret;
}

void finish_swait(swait_queue_head* head, swait_waiter* waiter)
{
    __set_current_state(TASK_RUNNING);
    // The lock is skipped only if both links point to the waiter itself. A half-finished removal
    // fails this test and is waited out under the lock, since the waiter's storage may vanish once
    // this returns.
    list_head* next = smp_load_acquire(&waiter->link.next);
    list_head* prev = READ_ONCE(waiter->link.prev);
    if (next == &waiter->link && prev == &waiter->link)
        return;
    spin_irqsave_guard guard(&head->lock);
    list_del_init(&waiter->link);
}

void swake_up_locked(swait_queue_head* head, int wake_flags)
{
    if (list_empty(&head->entries))
        return;
    swait_waiter* w = list_first_entry(&head->entries, swait_waiter, link);
    // The task is read and woken before the unlink, because an unlinked waiter may be gone at any
    // moment. The caller holds head->lock.
    try_to_wake_up(w->task, TASK_NORMAL, wake_flags);
    list_del_init(&w->link);
}

void swake_up_one(swait_queue_head* head)
{
    spin_irqsave_guard guard(&head->lock);
    swake_up_locked(head, 0);
}

void swake_up_all(swait_queue_head* head)
{
    LIST_HEAD(tmp);
    spin_lock_irq(&head->lock);
    // Moving the waiters to a private list bounds the loop: tasks that queue up during the
    // unlocked gaps are not woken by this call.
    list_splice_init(&head->entries, &tmp);
    while (!list_empty(&tmp)) {
        swait_waiter* w = list_first_entry(&tmp, swait_waiter, link);
        wake_up_state(w->task, TASK_NORMAL);
        list_del_init(&w->link);
        if (list_empty(&tmp))
            break;
        // Interrupts are briefly enabled between two wake-ups.
        spin_unlock_irq(&head->lock);
        spin_lock_irq(&head->lock);
    }
    spin_unlock_irq(&head->lock);
}

EXPORT_SYMBOL(finish_swait);
EXPORT_SYMBOL(__init_swait_queue_head);
EXPORT_SYMBOL(prepare_to_swait_event);
EXPORT_SYMBOL(prepare_to_swait_exclusive);
EXPORT_SYMBOL(swake_up_all);
EXPORT_SYMBOL(swake_up_locked);
EXPORT_SYMBOL(swake_up_one);

}  // namespace orvek
