// TODO(interim): wait queues, until the sleeping primitives replace them.
// See <orvek/wait.h>; schedule and the wake-ups are the scheduler's.
#include <orvek/irqflags.h>
#include <orvek/wait.h>

namespace orvek {

// Provides a small wait queue: a waiter queues its entry and sets its state under the queue lock,
// and a waker walks the list under the same lock, calling each entry's function, which by default
// wakes the task and unlinks the entry.
void __init_waitqueue_head(wait_queue_head* wq_head, const char*, void*)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(wait_queue_entry* wq_entry, int flags)
{
    wq_entry->flags = static_cast<unsigned>(flags);
    wq_entry->private_ = get_current();
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state)
{
    unsigned long flags = spin_lock_irqsave(&wq_head->lock);
    // A wake-up unlinks the entry, so a waiter that loops must queue again; adding one still
    // linked would corrupt the list.
    if (list_empty(&wq_entry->entry))
        list_add_tail(&wq_entry->entry, &wq_head->head);
    set_current_state(state);
    spin_unlock_irqrestore(&wq_head->lock, flags);
    return 0;
}

void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    __set_current_state(TASK_RUNNING);
    // Taking the lock waits out a walk in progress, so the entry can go out of scope afterwards.
    unsigned long flags = spin_lock_irqsave(&wq_head->lock);
    if (!list_empty(&wq_entry->entry))
        list_del_init(&wq_entry->entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned, int, void*)
{
    int ret = wake_up_process(static_cast<task_struct*>(wq_entry->private_));
    list_del_init(&wq_entry->entry);
    return ret;
}

void __wake_up(wait_queue_head* wq_head, unsigned int mode, int nr_exclusive, void* key)
{
    unsigned long flags = spin_lock_irqsave(&wq_head->lock);
    list_head* pos = wq_head->head.next;
    while (pos != &wq_head->head) {
        // Read before the call, which may unlink the entry and point its link at itself.
        list_head* next = pos->next;
        auto* e = container_of(pos, wait_queue_entry, entry);
        // A count of 0 wakes all; 2 stops after the second successful wake-up.
        if (e->func(e, mode, 0, key) && nr_exclusive && !--nr_exclusive)
            break;
        pos = next;
    }
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

}  // namespace orvek
