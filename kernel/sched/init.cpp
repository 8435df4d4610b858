// Scheduler start-up and its settings.
#include <orvek/bug.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/rq.h>
#include <orvek/sched/task_interim.h>
#include <orvek/wait.h>

namespace orvek {

// Settings under "kernel". TODO(interim): held as data until the sysctl
// layer registers the tables "sched_fair_sysctls" ("sched_child_runs_first"),
// "sched_rt_sysctls" ("sched_rt_period_us", "sched_rt_runtime_us",
// "sched_rr_timeslice_ms") and "sched_dl_sysctls"
// ("sched_deadline_period_max_us", "sched_deadline_period_min_us").
constinit int sysctl_sched_child_runs_first = 0;
constinit int sysctl_sched_rt_period = 1000000;  // µs
constinit int sysctl_sched_rt_runtime = 950000;  // µs
constinit int sysctl_sched_rr_timeslice = 100;   // ms
constinit int sched_thermal_decay_shift = 0;

namespace {

constexpr unsigned int SCHED_BASE_SLICE_NS = 700000;

}  // namespace

int setup_sched_thermal_decay_shift(const char* str)
{
    int shift = 0;
    if (kstrtoint(str, 0, &shift)) {
        pr_warn("Unable to set scheduler thermal pressure decay shift parameter\n");
        shift = 0;
    }
    sched_thermal_decay_shift = clamp(shift, 0, 10);
    return 1;
}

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
    // TODO(interim): the real-time bandwidth is set up here once the
    // real-time class owns it.
    wait_bit_init();
    rq* rq = this_rq();
    *rq = {};
    rq->calc_load_update = jiffies + LOAD_FREQ;
    init_cfs_rq(&rq->cfs);
    rq->rt.rt_runtime = sysctl_sched_rt_runtime < 0 ? ~0ull : u64(sysctl_sched_rt_runtime) * 1000;
    atomic_set(&rq->nr_iowait, 0);

    // TODO(interim): the boot task's static record does not carry its
    // priority yet; it is a nice-0 normal task.
    task_struct* boot = &init_task;
    // TODO(interim): start-up marks the end of the boot task's stack once
    // the task subsystem provides the call; the switch path checks it.
    set_task_stack_end_magic(boot);
    if (!boot->static_prio) {
        boot->static_prio = boot->normal_prio = boot->prio = DEFAULT_PRIO;
        boot->policy = SCHED_NORMAL;
    }
    set_load_weight(boot, false);
    // TODO(interim): the lazy reference on the initial memory context and the
    // kernel-thread record of the boot task come with those subsystems.
    __sched_fork(boot);
    init_idle(boot, 0);

    calc_load_update = jiffies + LOAD_FREQ;
    scheduler_running = true;
}

}  // namespace orvek
