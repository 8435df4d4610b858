// The scheduler's settings under "kernel": the fair class's child-first
// switch, the real-time bandwidth and round-robin slice, and the limits of a
// deadline task's period.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/sched/core.h>
#include <orvek/sysctl.h>

#include <limits>

#include "classes.h"
#include "sched.h"

namespace orvek {

namespace {

// Exposes scheduler variables as sysctl files and carries accepted writes into the running
// scheduler. Late initcalls register the tables, whose entries point straight at the variables.
// The fair and deadline entries use stock handlers. The real-time handlers run under a mutex, let
// the stock parser store the value first, and only then check or convert it, so a rejected
// bandwidth has to be rolled back.
constexpr unsigned int RR_TIMESLICE = 10;  // ticks: 100 ms at 100 Hz
constexpr int RR_TIMESLICE_MS = 100;

// The tables keep pointers to their bounds, so the bounds need static storage.
constinit int sysctl_one = 1;
constinit int sysctl_neg_one = -1;
constinit int sysctl_int_max = std::numeric_limits<int>::max();

constinit DEFINE_MUTEX(rt_constraints_mutex);
constinit DEFINE_MUTEX(rr_timeslice_mutex);

int sched_rt_global_validate()
{
    // A runtime of -1 means no limit and must leave before the cast below, which would turn it
    // into a huge unsigned number. The cast comes before the multiplication because 3000000 us *
    // 1000 no longer fits an int.
    int runtime = READ_ONCE(sysctl_sched_rt_runtime);
    if (runtime == -1)
        return 0;
    if (runtime > READ_ONCE(sysctl_sched_rt_period) || u64(runtime) * 1000 > MAX_BW)
        return -EINVAL;
    return 0;
}

void sched_rt_do_global()
{
    // With interrupts off, nothing on this CPU can see a new period beside an old runtime. The run
    // queue has its own copy of the runtime, which must change with the default.
    unsigned long flags = local_irq_save();
    def_rt_bandwidth.rt_period = s64(global_rt_period());
    def_rt_bandwidth.rt_runtime = global_rt_runtime();
    this_rq()->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    local_irq_restore(flags);
}

}  // namespace

int sched_rt_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    mutex_guard guard(&rt_constraints_mutex);
    // Saved under the mutex, so a rollback cannot overwrite another writer's values. Both are kept
    // because each is checked against the other: with period 1000000 and runtime 950000, writing
    // 500000 to the period fails, and the runtime has to be lowered first.
    int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        ret = sched_rt_global_validate();
        if (!ret)
            ret = sched_dl_global_validate();
        // Applied only once both classes accept the pair, so a failure has just the two variables
        // to restore.
        if (!ret) {
            sched_rt_do_global();
            sched_dl_do_global();
        }
    }
    if (ret) {
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
    }
    return ret;
}

int sched_rr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    mutex_guard guard(&rr_timeslice_mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        // Zero or less selects the default: writing 0 gives a slice of 10 ticks, and the file then
        // reads back 100.
        int ms = sysctl_sched_rr_timeslice;
        sched_rr_timeslice = ms <= 0 ? RR_TIMESLICE : unsigned(msecs_to_jiffies(unsigned(ms)));
        if (ms <= 0)
            sysctl_sched_rr_timeslice = RR_TIMESLICE_MS;
    }
    return ret;
}

namespace {

constinit ctl_table sched_fair_sysctls[] = {
    {.procname = "sched_child_runs_first",
     .data = &sysctl_sched_child_runs_first,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
};

constinit ctl_table sched_rt_sysctls[] = {
    {.procname = "sched_rt_period_us",
     .data = &sysctl_sched_rt_period,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = sched_rt_handler,
     .extra1 = &sysctl_one,
     .extra2 = &sysctl_int_max},
    {.procname = "sched_rt_runtime_us",
     .data = &sysctl_sched_rt_runtime,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = sched_rt_handler,
     .extra1 = &sysctl_neg_one,
     .extra2 = &sysctl_int_max},
    {.procname = "sched_rr_timeslice_ms",
     .data = &sysctl_sched_rr_timeslice,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = sched_rr_handler},
};

// Each limit bounds the other: the maximum may not go below the minimum.
constinit ctl_table sched_dl_sysctls[] = {
    {.procname = "sched_deadline_period_max_us",
     .data = &sysctl_sched_dl_period_max,
     .maxlen = sizeof(unsigned int),
     .mode = 0644,
     .proc_handler = proc_douintvec_minmax,
     .extra1 = &sysctl_sched_dl_period_min},
    {.procname = "sched_deadline_period_min_us",
     .data = &sysctl_sched_dl_period_min,
     .maxlen = sizeof(unsigned int),
     .mode = 0644,
     .proc_handler = proc_douintvec_minmax,
     .extra2 = &sysctl_sched_dl_period_max},
};

}  // namespace

// The core table "sched_core_sysctls" has no entry on this build.
int sched_core_sysctl_init() { return 0; }

int sched_fair_sysctl_init()
{
    register_sysctl_init("kernel", sched_fair_sysctls, "sched_fair_sysctls");
    return 0;
}

int sched_rt_sysctl_init()
{
    register_sysctl_init("kernel", sched_rt_sysctls, "sched_rt_sysctls");
    return 0;
}

int sched_dl_sysctl_init()
{
    register_sysctl_init("kernel", sched_dl_sysctls, "sched_dl_sysctls");
    return 0;
}

late_initcall(sched_core_sysctl_init);
late_initcall(sched_fair_sysctl_init);
late_initcall(sched_rt_sysctl_init);
late_initcall(sched_dl_sysctl_init);

}  // namespace orvek
