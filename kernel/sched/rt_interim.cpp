// TODO(interim): the real-time and deadline classes hold their place in the
// class order and pick nothing until they are built. Their enqueue and
// dequeue count the task so that the run queue's totals stay right, and a
// real-time or deadline task that wakes still preempts a fair one.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/sched/core.h>

#include "classes.h"
#include "sched.h"

namespace orvek {

// Supplies the real-time and deadline class operations as counters and empty hooks, and does the
// arithmetic for deadline parameters and bandwidth limits. Enqueue and dequeue adjust the class's
// count and the run queue's nr_running together, while both pick functions return null. The sysctl
// settings, in microseconds, pass through global_rt_period and global_rt_runtime into nanoseconds,
// and to_ratio turns them into the fixed-point fractions kept in the deadline queue. For a task's
// parameters, __checkparam_dl has to accept them before __setparam_dl stores them.
constinit unsigned int sched_rr_timeslice = 10;

void enqueue_task_rt(rq* rq, task_struct*, int)
{
    rq->rt.rt_nr_running++;
    // nr_running also feeds the load average through calc_global_load_tick, so dequeue must take
    // back exactly what is added here.
    rq->nr_running++;
}
void dequeue_task_rt(rq* rq, task_struct*, int)
{
    rq->rt.rt_nr_running--;
    rq->nr_running--;
}
void yield_task_rt(rq*) {}
void wakeup_preempt_rt(rq*, task_struct*, int) {}
task_struct* pick_next_task_rt(rq*) { return nullptr; }
void put_prev_task_rt(rq*, task_struct*) {}
void set_next_task_rt(rq*, task_struct*, bool) {}
void task_tick_rt(rq*, task_struct*, int) {}
void switched_to_rt(rq*, task_struct*) {}
void prio_changed_rt(rq*, task_struct*, int) {}
unsigned int get_rr_interval_rt(rq*, task_struct* p) { return p->policy == SCHED_RR ? sched_rr_timeslice : 0; }
void update_curr_rt(rq*) {}

void enqueue_task_dl(rq* rq, task_struct*, int)
{
    rq->dl.dl_nr_running++;
    rq->nr_running++;
}
void dequeue_task_dl(rq* rq, task_struct*, int)
{
    rq->dl.dl_nr_running--;
    rq->nr_running--;
}
void yield_task_dl(rq*) {}
void wakeup_preempt_dl(rq*, task_struct*, int) {}
task_struct* pick_next_task_dl(rq*) { return nullptr; }
void put_prev_task_dl(rq*, task_struct*) {}
void set_next_task_dl(rq*, task_struct*, bool) {}
void task_tick_dl(rq*, task_struct*, int) {}
void task_fork_dl(task_struct*) {}
void switched_from_dl(rq*, task_struct*) {}
void switched_to_dl(rq*, task_struct*) {}
void prio_changed_dl(rq*, task_struct*, int) {}
void update_curr_dl(rq*) {}

}  // namespace orvek

// ---- Deadline parameters, as the policy calls see them ---------------------

namespace orvek {

namespace {

// The flag bits kept per task: __setparam_dl stores only these, __getparam_dl replaces only these
// and dl_param_changed compares only these.
constexpr u64 DL_PARAM_FLAGS = 0x10000006;

}  // namespace

// Returns runtime / period as a fraction with BW_SHIFT bits, rounded down; the period comes first
// in the arguments. With 20 bits, 950 ms in 1 s gives 996147, about 0.95. No limit counts as the
// whole processor, and a zero period gives 0 instead of a division by zero.
u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return BW_UNIT;
    if (!period)
        return 0;
    return (runtime << BW_SHIFT) / period;
}

// ---- Bandwidth limits from the real-time settings ---------------------------

constinit rt_bandwidth def_rt_bandwidth = {};

void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = s64(period);
    rt_b->rt_runtime = runtime;
    // TODO(interim): the period timer that refills the budget comes with the
    // real-time class.
}

// Widened before multiplying, since a period above 2147483 µs would overflow an int once in
// nanoseconds.
u64 global_rt_period() { return u64(READ_ONCE(sysctl_sched_rt_period)) * 1000; }

u64 global_rt_runtime()
{
    // Read once, so the sign test and the conversion see the same value even if the setting
    // changes meanwhile.
    int runtime = READ_ONCE(sysctl_sched_rt_runtime);
    return runtime < 0 ? RUNTIME_INF : u64(runtime) * 1000;
}

void init_dl_rq_bw_ratio(dl_rq* dl_rq)
{
    if (global_rt_runtime() == RUNTIME_INF) {
        dl_rq->bw_ratio = 1 << RATIO_SHIFT;
        dl_rq->max_bw = dl_rq->extra_bw = BW_UNIT;
    } else {
        // The arguments are swapped to get the inverse, period / runtime. With the default 950 ms
        // in 1 s and 8 fraction bits this is 269, about 1.05. A runtime of 0 lands in to_ratio's
        // zero-period case and gives 0.
        dl_rq->bw_ratio = to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - RATIO_SHIFT);
        dl_rq->max_bw = dl_rq->extra_bw = to_ratio(global_rt_period(), global_rt_runtime());
    }
}

namespace {

// Keeps "no limit" as all ones, where to_ratio alone would turn it into BW_UNIT, a limit of one
// whole processor.
u64 global_dl_bw() { return global_rt_runtime() == RUNTIME_INF ? RUNTIME_INF : to_ratio(global_rt_period(), global_rt_runtime()); }

}  // namespace

void init_dl_rq(dl_rq* dl_rq)
{
    *dl_rq = {};
    dl_rq->dl_bw.bw = global_dl_bw();
    init_dl_rq_bw_ratio(dl_rq);
}

// Refuses settings whose limit would fall below the bandwidth already held by admitted tasks. It
// reads the settings themselves, so the new values must be stored before the call.
int sched_dl_global_validate()
{
    u64 new_bw = to_ratio(global_rt_period(), global_rt_runtime());
    unsigned long flags = local_irq_save();
    int ret = new_bw < this_rq()->dl.dl_bw.total_bw ? -EBUSY : 0;
    local_irq_restore(flags);
    return ret;
}

void sched_dl_do_global()
{
    unsigned long flags = local_irq_save();
    dl_rq* dl_rq = &this_rq()->dl;
    // Only the limits are recomputed; total_bw, what admitted tasks hold, stays as it was.
    dl_rq->dl_bw.bw = global_dl_bw();
    init_dl_rq_bw_ratio(dl_rq);
    local_irq_restore(flags);
}

unsigned int sysctl_sched_dl_period_max = 1u << 22;  // µs
unsigned int sysctl_sched_dl_period_min = 100;       // µs

bool __checkparam_dl(const sched_attributes* attr)
{
    // Such requests skip every check below, so their runtime, deadline and period may hold
    // anything.
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return true;
    if (attr->sched_deadline == 0 || attr->sched_runtime < 1024)
        return false;
    // One test of the OR catches the top bit in either value, so both stay positive when read as
    // s64.
    if ((attr->sched_deadline | attr->sched_period) & (1ull << 63))
        return false;
    // A period of 0 means the deadline serves as the period. Runtime 10 ms, deadline 30 ms and
    // period 0 are judged as a 30 ms period and pass the default range of 0.1 ms to about 4194 ms.
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    if (period < attr->sched_deadline || attr->sched_deadline < attr->sched_runtime)
        return false;
    u64 max = u64(READ_ONCE(sysctl_sched_dl_period_max)) * 1000;
    u64 min = u64(READ_ONCE(sysctl_sched_dl_period_min)) * 1000;
    return period >= min && period <= max;
}

// TODO(interim): admission control keeps the deadline bandwidth pool, which
// comes with the deadline class; until then every request is admitted.
int sched_dl_overflow(task_struct*, int, const sched_attributes*) { return 0; }

void __setparam_dl(task_struct* p, const sched_attributes* attr)
{
    sched_dl_entity* dl = &p->dl;
    dl->dl_runtime = attr->sched_runtime;
    dl->dl_deadline = attr->sched_deadline;
    dl->dl_period = attr->sched_period ? attr->sched_period : dl->dl_deadline;
    dl->flags = unsigned(attr->sched_flags & DL_PARAM_FLAGS);
    // dl_bw is the share of each period and dl_density the share up to the deadline: 10 ms of
    // runtime with a 20 ms deadline and a 40 ms period gives 0.25 and 0.5.
    dl->dl_bw = to_ratio(dl->dl_period, dl->dl_runtime);
    dl->dl_density = to_ratio(dl->dl_deadline, dl->dl_runtime);
}

void __getparam_dl(task_struct* p, sched_attributes* attr)
{
    sched_dl_entity* dl = &p->dl;
    attr->sched_priority = p->rt_priority;
    attr->sched_runtime = dl->dl_runtime;
    attr->sched_deadline = dl->dl_deadline;
    attr->sched_period = dl->dl_period;
    // Bits outside the mask stay as the caller passed them in.
    attr->sched_flags = (attr->sched_flags & ~DL_PARAM_FLAGS) | dl->flags;
}

bool dl_param_changed(task_struct* p, const sched_attributes* attr)
{
    sched_dl_entity* dl = &p->dl;
    return dl->dl_runtime != attr->sched_runtime || dl->dl_deadline != attr->sched_deadline ||
           dl->dl_period != attr->sched_period || dl->flags != (attr->sched_flags & DL_PARAM_FLAGS);
}

}  // namespace orvek
