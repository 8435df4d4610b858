// TODO(interim): timed sleeps on a plain list of sleepers, checked on every
// tick, until the timer wheel exists. See <orvek/timeout_interim.h>.
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

struct timeout_sleeper {
    task_struct* task;
    unsigned long expires;
    timeout_sleeper* next;
};

constinit timeout_sleeper* sleepers = nullptr;

void sleeper_remove(timeout_sleeper* s)
{
    for (timeout_sleeper** p = &sleepers; *p; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            return;
        }
    }
}

}  // namespace

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    timeout_sleeper s = {.task = get_current(), .expires = jiffies + static_cast<unsigned long>(timeout),
                         .next = nullptr};
    {
        irq_save_guard guard;
        s.next = sleepers;
        sleepers = &s;
    }
    schedule();
    {
        irq_save_guard guard;
        sleeper_remove(&s);
    }
    long left = long(s.expires - jiffies);
    return left < 0 ? 0 : left;
}

namespace {

long schedule_timeout_in(long state, long timeout)
{
    __set_current_state(state);
    return schedule_timeout(timeout);
}

}  // namespace

long schedule_timeout_interruptible(long timeout) { return schedule_timeout_in(TASK_INTERRUPTIBLE, timeout); }
long schedule_timeout_killable(long timeout) { return schedule_timeout_in(TASK_KILLABLE, timeout); }
long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout_in(TASK_UNINTERRUPTIBLE, timeout); }
long schedule_timeout_idle(long timeout) { return schedule_timeout_in(TASK_IDLE, timeout); }

long io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare();
    long ret = schedule_timeout(timeout);
    io_schedule_finish(token);
    return ret;
}

void timeout_interim_tick()
{
    irq_save_guard guard;
    for (timeout_sleeper** p = &sleepers; *p;) {
        timeout_sleeper* s = *p;
        if (long(jiffies - s->expires) >= 0) {
            *p = s->next;
            s->next = nullptr;
            wake_up_process(s->task);
        } else {
            p = &s->next;
        }
    }
}

}  // namespace orvek
