// TODO(interim): one queue of pending work, run on request. See
// <orvek/workqueue.h>.
#include <orvek/irqflags.h>
#include <orvek/workqueue.h>

namespace orvek {

// Keeps pending work on one singly linked list in queueing order, edited with interrupts off; the
// flush calls unlink items and run them in the caller's own context.
workqueue_struct* system_wq;
workqueue_struct* system_percpu_wq;

namespace {
work_struct* pending_head;

bool unlink(work_struct* work)
{
    // p addresses the link itself, so unlinking the head needs no special case.
    for (work_struct** p = &pending_head; *p; p = &(*p)->next) {
        if (*p == work) {
            *p = work->next;
            work->next = nullptr;
            // Cleared before the function is called, so it may queue its own item again.
            work->pending = false;
            return true;
        }
    }
    return false;
}
}  // namespace

bool queue_work(workqueue_struct*, work_struct* work)
{
    irq_save_guard guard;
    if (work->pending)
        return false;
    work->pending = true;
    work->next = nullptr;
    work_struct** p = &pending_head;
    while (*p)
        p = &(*p)->next;
    *p = work;
    return true;
}

bool flush_work(work_struct* work)
{
    bool was;
    {
        irq_save_guard guard;
        was = unlink(work);
    }
    if (was)
        work->func(work);
    return was;
}

bool cancel_work_sync(work_struct* work)
{
    irq_save_guard guard;
    return unlink(work);
}

void flush_scheduled_work()
{
    // Each pass rereads the head, so items queued by a running function also run before this
    // returns.
    for (;;) {
        work_struct* w;
        {
            irq_save_guard guard;
            w = pending_head;
            if (w)
                unlink(w);
        }
        if (!w)
            return;
        w->func(w);
    }
}

}  // namespace orvek
