// Scheduler start-up and its settings.
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/kthread.h>
#include <orvek/mm_types.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>
#include <orvek/wait.h>

#include "classes.h"
#include "sched.h"

namespace orvek {

// Settings under "kernel" (their tables and handlers are in sysctl.cpp).
constinit int sysctl_sched_child_runs_first = 0;
constinit int sysctl_sched_rt_period = 1000000;  // µs
constinit int sysctl_sched_rt_runtime = 950000;  // µs
constinit int sysctl_sched_rr_timeslice = 100;   // ms
constinit int sched_thermal_decay_shift = 0;

namespace {

constexpr unsigned int SCHED_BASE_SLICE_NS = 700000;

}  // namespace

int setup_sched_thermal_decay_shift(char* str)
{
    int shift = 0;
    if (kstrtoint(str, 0, &shift)) {
        pr_warn("Unable to set scheduler thermal pressure decay shift parameter\n");
        shift = 0;
    }
    sched_thermal_decay_shift = clamp(shift, 0, 10);
    return 1;
}
__setup("sched_thermal_decay_shift=", setup_sched_thermal_decay_shift);

void sched_init_granularity()
{
    // The base value times the factor for one processor, 1.
    sysctl_sched_base_slice = SCHED_BASE_SLICE_NS;
}

void sched_init_smp() { sched_init_granularity(); }

void sched_init()
{
    BUG_ON(dl_sched_class() + 1 != rt_sched_class() || rt_sched_class() + 1 != fair_sched_class() ||
           fair_sched_class() + 1 != idle_sched_class());
    wait_bit_init();
    init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
    rq* rq = this_rq();
    *rq = {};
    rq->calc_load_update = jiffies + LOAD_FREQ;
    init_cfs_rq(&rq->cfs);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    rq->hrtick_timer.callback = hrtick;
    atomic_set(&rq->nr_iowait, 0);

    // The boot task's static record is a nice-0 normal task.
    task_struct* boot = &init_task;
    set_load_weight(boot, false);
    // The boot task has no address space of its own: it borrows the
    // kernel's initial one.
    mmgrab(&init_mm);
    if (!boot->active_mm)
        boot->active_mm = &init_mm;
    if (!boot->worker_private)
        WARN_ON(!set_kthread_struct(boot));
    __sched_fork(boot);
    init_idle(boot, 0);

    calc_load_update = jiffies + LOAD_FREQ;
    init_sched_fair_class();
    scheduler_running = true;
}

}  // namespace orvek
