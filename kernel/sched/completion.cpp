// Completions on simple wait queues. complete and complete_all may run in
// interrupt handlers (saving lock); the waits run in task context and release
// their lock with interrupts enabled.
#include <orvek/completion.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/sched/core.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

using sleep_fn = long (*)(long timeout);

// Entered and left with interrupts off. The result is -ERESTARTSYS after a
// signal, 0 after a time-out, else the time left, at least 1.
__sched long do_wait_for_common(completion* x, sleep_fn sleep, long timeout, long state)
{
    if (!x->done) {
        swait_waiter wait;
        INIT_LIST_HEAD(&wait.link);
        do {
            if (signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            // A time-out of 0 only looks: it never sleeps.
            if (!timeout)
                break;
            wait.task = current;
            if (list_empty(&wait.link))
                list_add_tail(&wait.link, &x->wait.entries);
            __set_current_state(state);
            spin_unlock_irq(&x->wait.lock);
            timeout = sleep(timeout);
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __set_current_state(TASK_RUNNING);
        if (!list_empty(&wait.link))
            list_del_init(&wait.link);
        if (!x->done)
            return timeout;
    }
    if (x->done != COMPLETION_DONE_FOREVER)
        x->done--;
    return timeout ? timeout : 1;
}

__sched long wait_for_common(completion* x, long timeout, long state, sleep_fn sleep = schedule_timeout)
{
    spin_irq_guard guard(&x->wait.lock);
    timeout = do_wait_for_common(x, sleep, timeout, state);
    return timeout;
}

// The forms without a time-out report only a signal.
int untimed_result(long ret) { return ret == -ERESTARTSYS ? int(ret) : 0; }

}  // namespace

void complete(completion* x)
{
    spin_irqsave_guard guard(&x->wait.lock);
    if (x->done != COMPLETION_DONE_FOREVER)
        x->done++;
    swake_up_locked(&x->wait, 0);
}

void complete_all(completion* x)
{
    spin_irqsave_guard guard(&x->wait.lock);
    x->done = COMPLETION_DONE_FOREVER;
    while (swait_active(&x->wait))
        swake_up_locked(&x->wait, 0);
}

bool try_wait_for_completion(completion* x)
{
    if (!READ_ONCE(x->done))
        return false;
    bool ret = true;
    spin_irqsave_guard guard(&x->wait.lock);
    if (!x->done)
        ret = false;
    else if (x->done != COMPLETION_DONE_FOREVER)
        x->done--;
    return ret;
}

bool completion_done(completion* x)
{
    if (!READ_ONCE(x->done))
        return false;
    // A complete running in an interrupt handler has left the record once
    // the lock has been taken and released.
    spin_irqsave_guard guard(&x->wait.lock);
    return true;
}

__sched void wait_for_completion(completion* x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

__sched unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout)
{
    return static_cast<unsigned long>(wait_for_common(x, long(timeout), TASK_UNINTERRUPTIBLE));
}

__sched void wait_for_completion_io(completion* x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, io_schedule_timeout);
}

__sched unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout)
{
    return static_cast<unsigned long>(wait_for_common(x, long(timeout), TASK_UNINTERRUPTIBLE, io_schedule_timeout));
}

__sched int wait_for_completion_interruptible(completion* x)
{
    return untimed_result(wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE));
}

__sched long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout)
{
    return wait_for_common(x, long(timeout), TASK_INTERRUPTIBLE);
}

__sched int wait_for_completion_killable(completion* x)
{
    return untimed_result(wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE));
}

__sched long wait_for_completion_killable_timeout(completion* x, unsigned long timeout)
{
    return wait_for_common(x, long(timeout), TASK_KILLABLE);
}

__sched int wait_for_completion_state(completion* x, unsigned int state)
{
    return untimed_result(wait_for_common(x, MAX_SCHEDULE_TIMEOUT, long(state)));
}

EXPORT_SYMBOL(complete);
EXPORT_SYMBOL(complete_all);
EXPORT_SYMBOL(completion_done);
EXPORT_SYMBOL(try_wait_for_completion);
EXPORT_SYMBOL(wait_for_completion);
EXPORT_SYMBOL(wait_for_completion_interruptible);
EXPORT_SYMBOL(wait_for_completion_interruptible_timeout);
EXPORT_SYMBOL(wait_for_completion_io);
EXPORT_SYMBOL(wait_for_completion_io_timeout);
EXPORT_SYMBOL(wait_for_completion_killable);
EXPORT_SYMBOL(wait_for_completion_killable_timeout);
EXPORT_SYMBOL(wait_for_completion_state);
EXPORT_SYMBOL(wait_for_completion_timeout);

}  // namespace orvek
