// The idle class and the idle loop: the boot task, once start-up is done,
// sleeps the core until an interrupt makes a task runnable.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kthread.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/stacktrace.h>

#include "classes.h"
#include "sched.h"

namespace orvek {

// Nonzero makes do_idle spin instead of sleeping the core. The boot options store 1 or 0 outright,
// while cpu_idle_poll_ctrl counts: after "nohlt", an enable and its matching disable go 1, 2, 1,
// and polling stays on.
constinit int cpu_idle_force_poll = 0;

namespace {

void set_polling() { set_ti_flag_bits(current, TIF_POLLING_NRFLAG); }
void clear_polling() { clear_ti_flag_bits(current, TIF_POLLING_NRFLAG); }

void cpu_idle_poll()
{
    local_irq_enable();
    while (!need_resched() && READ_ONCE(cpu_idle_force_poll))
        barrier();
    local_irq_disable();
    local_irq_enable();
}

// Clearing the polling flag before the last look at need-resched closes the
// race with a wake-up that sets it.
void default_idle_call()
{
    clear_polling();
    if (!need_resched())
        arch_cpu_idle();
    local_irq_enable();
}

}  // namespace

void arch_cpu_idle_prepare() {}
void arch_cpu_idle_enter() {}
void arch_cpu_idle_exit() {}

// One idle period: it sleeps or polls until a reschedule is due, then switches through
// schedule_idle. It returns when the caller runs again, so callers loop around it.
void do_idle()
{
    set_polling();
    while (!need_resched()) {
        mb();
        // An interrupt arriving after the need-resched test below stays pending rather than
        // setting the flag unseen just before the sleep. Each branch turns interrupts on again.
        local_irq_disable();
        arch_cpu_idle_enter();
        if (READ_ONCE(cpu_idle_force_poll)) {
            cpu_idle_poll();
        } else if (need_resched()) {
            local_irq_enable();
        } else {
            default_idle_call();
            // default_idle_call cleared the flag, and the loop's next test expects it set.
            set_polling();
            if (WARN_ON_ONCE(irqs_disabled()))
                local_irq_enable();
        }
        arch_cpu_idle_exit();
    }
    clear_polling();
    schedule_idle();
}

void cpu_startup_entry(int)
{
    current->flags |= PF_IDLE;
    arch_cpu_idle_prepare();
    for (;;)
        do_idle();
}

void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        cpu_idle_force_poll++;
    } else {
        cpu_idle_force_poll--;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

int cpu_idle_poll_setup(char*)
{
    cpu_idle_force_poll = 1;
    return 1;
}

int cpu_idle_nopoll_setup(char*)
{
    cpu_idle_force_poll = 0;
    return 1;
}
__setup("nohlt", cpu_idle_poll_setup);
__setup("hlt", cpu_idle_nopoll_setup);

// Makes idle the running task directly, with no enqueue. Interrupts stay off so that no handler
// here meets a half-filled run queue.
void init_idle(task_struct* idle, int)
{
    unsigned long flags = local_irq_save();
    rq* rq = this_rq();
    idle->state = TASK_RUNNING;
    idle->se.exec_start = sched_clock();
    idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
    kthread_set_per_cpu(idle, 0);
    rq->idle = idle;
    rq->curr = idle;
    idle->on_rq = 1;
    idle->ti.preempt_count = 0;
    idle->sched_class = idle_sched_class();
    local_irq_restore(flags);
}

// ---- Injected idle time ------------------------------------------------------

namespace {

struct idle_timer {
    hrtimer timer;
    int done;
};

}  // namespace

hrtimer_restart idle_inject_timer_fn(hrtimer* timer)
{
    idle_timer* it = container_of(timer, idle_timer, timer);
    WRITE_ONCE(it->done, 1);
    // do_idle's inner loop looks at need-resched and not at done, so without this it would go on
    // idling after the timer fired.
    resched_curr(this_rq());
    return HRTIMER_NORESTART;
}

// Idles the calling kernel thread for duration_ns. The time runs from the timer's start, so
// whatever other tasks use counts too: with 5 ms asked and a wake-up at 2 ms, do_idle switches
// away, and idling resumes only for what is left of the 5 ms.
void play_idle_precise(u64 duration_ns, u64 latency_ns)
{
    task_struct* self = current;
    // One processor: every task is bound to it.
    WARN_ON_ONCE(self->policy != SCHED_FIFO);
    WARN_ON_ONCE(!(self->flags & PF_KTHREAD));
    WARN_ON_ONCE(!(self->flags & PF_NO_SETAFFINITY));
    WARN_ON_ONCE(self->mm);
    WARN_ON_ONCE(!duration_ns);

    self->flags |= PF_IDLE;
    // The timer lives in this frame, which must outlast the callback; the loop below leaves only
    // once the callback has set done.
    idle_timer it;
    it.done = 0;
    hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    it.timer.callback = idle_inject_timer_fn;
    hrtimer_start_range_ns(&it.timer, ktime_t(duration_ns), latency_ns,
                           hrtimer_mode(HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD));
    while (!READ_ONCE(it.done))
        do_idle();
    self->flags &= ~PF_IDLE;
}

// ---- Class slots -----------------------------------------------------------

task_struct* pick_next_task_idle(rq* rq) { return rq->idle; }

void dequeue_task_idle(rq*, task_struct*, int)
{
    local_irq_enable();
    pr_err("bad: scheduling from the idle thread!\n");
    dump_stack();
    local_irq_disable();
}

// The idle task gives way to any woken task, with no comparison of priorities.
void wakeup_preempt_idle(rq* rq, task_struct*, int) { resched_curr(rq); }
void put_prev_task_idle(rq*, task_struct*) {}
void set_next_task_idle(rq*, task_struct*, bool) {}
void task_tick_idle(rq*, task_struct*, int) {}
void update_curr_idle(rq*) {}
// init_idle sets the class directly, without passing through this hook.
void switched_to_idle(rq*, task_struct*) { BUG(); }
void prio_changed_idle(rq*, task_struct*, int) { BUG(); }

}  // namespace orvek
