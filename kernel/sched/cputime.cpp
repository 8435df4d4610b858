// The scheduler tick and CPU time: per-task and per-processor time charged by
// ticks, the precise run time, its scaling into user and system time, and the
// scheduler clock.
#include <orvek/irqflags.h>
#include <orvek/math64.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/workqueue.h>

#include "sched.h"

namespace orvek {

// Time is gathered in two ways and joined when it is read. Ticks pass through
// account_process_tick, which charges TICK_NSEC to the interrupted task and its process, or for an
// idle tick to cpustat alone. The precise run time is sum_exec_runtime, which a class's
// update_curr brings up to date. cputime_adjust splits that precise total in the ratio of the
// ticked times and keeps the last split, per task or per process, so that later reports never fall
// below it.
constinit u64 cpustat[NR_STATS] = {};
constinit static_key sched_clock_running = {};

void scheduler_tick()
{
    rq* rq = this_rq();
    task_struct* curr = rq->curr;
    update_rq_clock(rq);
    // The 0 marks the periodic tick; hrtick in core.cpp passes 1 through the same hook.
    curr->sched_class->task_tick(rq, curr, 0);
    calc_global_load_tick(rq);
    if (curr->flags & PF_WQ_WORKER)
        wq_worker_tick(curr);
}

void account_user_time(task_struct* p, u64 cputime)
{
    p->utime += cputime;
    account_group_user_time(p, cputime);
    cpustat[task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER] += cputime;
}

// Guest time is also user time, so it is added to both counters; summing CPUTIME_USER and
// CPUTIME_GUEST would count it twice.
void account_guest_time(task_struct* p, u64 cputime)
{
    p->utime += cputime;
    p->gtime += cputime;
    account_group_user_time(p, cputime);
    if (task_nice(p) > 0) {
        cpustat[CPUTIME_NICE] += cputime;
        cpustat[CPUTIME_GUEST_NICE] += cputime;
    } else {
        cpustat[CPUTIME_USER] += cputime;
        cpustat[CPUTIME_GUEST] += cputime;
    }
}

void account_system_time(task_struct* p, int hardirq_offset, u64 cputime)
{
    // hardirq_offset is the level the tick's own interrupt adds, so a difference of 0 means the
    // tick hit plain task context.
    int nesting = preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK);
    if ((p->flags & PF_VCPU) && nesting - hardirq_offset == 0) {
        account_guest_time(p, cputime);
        return;
    }
    cpu_usage_stat index;
    // Tested before softirq, so a handler that interrupted a softirq is charged as interrupt time.
    if ((preempt_count() & HARDIRQ_MASK) - hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    p->stime += cputime;
    account_group_system_time(p, cputime);
    cpustat[index] += cputime;
}

void account_process_tick(task_struct* p, int user_tick)
{
    if (user_tick) {
        account_user_time(p, TICK_NSEC);
        return;
    }
    rq* rq = this_rq();
    // The idle task is charged system time too when the tick landed in other interrupt work.
    if (p != rq->idle || (preempt_count() & 0xffff00) != HARDIRQ_OFFSET) {
        account_system_time(p, HARDIRQ_OFFSET, TICK_NSEC);
        return;
    }
    cpustat[atomic_read(&rq->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE] += TICK_NSEC;
}

u64 task_sched_runtime(task_struct* p)
{
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    // A running task's current slice is added first; otherwise the sum stands as last updated.
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    u64 ns = p->se.sum_exec_runtime;
    task_rq_unlock(rq, p, &flags);
    return ns;
}

void cputime_adjust(task_cputime* curr, prev_cputime* prev, u64* ut, u64* st)
{
    unsigned long flags = local_irq_save();
    u64 rtime = curr->sum_exec_runtime;
    // Without new run time beyond the last split, that split is returned unchanged.
    if (prev->stime + prev->utime < rtime) {
        u64 stime = curr->stime, utime = curr->utime;
        // This also catches both times being 0, which would make the divisor below 0.
        if (stime == 0) {
            utime = rtime;
        } else if (utime == 0) {
            stime = rtime;
        } else {
            // With ticked times of 1 system and 3 user and a run time of 8, stime becomes 2 and
            // utime 6.
            stime = mul_u64_u64_div_u64(stime, rtime, stime + utime);
            if (stime > rtime)
                stime = rtime;
        }
        // Neither reported time may go backwards.
        if (stime < prev->stime)
            stime = prev->stime;
        utime = rtime - stime;
        // If the last split was 1 system and 5 user, and 8 now splits 4 and 4, utime stays 5 and
        // stime becomes 3. The new pair still sums to rtime.
        if (utime < prev->utime) {
            utime = prev->utime;
            stime = rtime - utime;
        }
        prev->stime = stime;
        prev->utime = utime;
    }
    *ut = prev->utime;
    *st = prev->stime;
    local_irq_restore(flags);
}

void task_cputime_adjusted(task_struct* p, u64* ut, u64* st)
{
    task_cputime cputime = {.utime = p->utime, .stime = p->stime, .sum_exec_runtime = p->se.sum_exec_runtime};
    cputime_adjust(&cputime, &p->prev_cputime_, ut, st);
}

void thread_group_cputime(task_struct* tsk, task_cputime* times)
{
    // The caller's running slice counts when it asks about its own process.
    if (tsk->signal == current->signal)
        (void)task_sched_runtime(current);
    // One processor: with interrupts off neither the process record nor a
    // thread's times change meanwhile, so one pass is a consistent read.
    unsigned long flags = local_irq_save();
    const signal_struct* sig = tsk->signal;
    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;
    task_struct* t;
    for_each_thread(tsk, t)
    {
        times->utime += t->utime;
        times->stime += t->stime;
        times->sum_exec_runtime += t->se.sum_exec_runtime;
    }
    local_irq_restore(flags);
}

void thread_group_cputime_adjusted(task_struct* p, u64* ut, u64* st)
{
    task_cputime cputime = {};
    thread_group_cputime(p, &cputime);
    // The last split lives in the signal record, apart from those of the single threads.
    cputime_adjust(&cputime, &p->signal->prev_cputime_, ut, st);
}

void sched_clock_init()
{
    static_key_enable(&sched_clock_running);
    // Interrupts are on at return, whatever their state at entry.
    local_irq_disable();
    local_irq_enable();
}

}  // namespace orvek
