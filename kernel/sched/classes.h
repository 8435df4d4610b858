// The slots of the scheduling classes, gathered into sched_classes.
#pragma once

#include "sched.h"

namespace orvek {

#define ORVEK_SCHED_CLASS_SLOTS(cls)                                   \
    void enqueue_task_##cls(rq* rq, task_struct* p, int flags);        \
    void dequeue_task_##cls(rq* rq, task_struct* p, int flags);        \
    void yield_task_##cls(rq* rq);                                     \
    void put_prev_task_##cls(rq* rq, task_struct* p);                  \
    void set_next_task_##cls(rq* rq, task_struct* p, bool first);      \
    void task_tick_##cls(rq* rq, task_struct* p, int queued);          \
    void switched_to_##cls(rq* rq, task_struct* p);                    \
    void prio_changed_##cls(rq* rq, task_struct* p, int oldprio);      \
    void update_curr_##cls(rq* rq);

ORVEK_C_BEGIN
ORVEK_SCHED_CLASS_SLOTS(fair)
ORVEK_SCHED_CLASS_SLOTS(rt)
ORVEK_SCHED_CLASS_SLOTS(dl)
ORVEK_SCHED_CLASS_SLOTS(idle)

bool yield_to_task_fair(rq* rq, task_struct* p);
void check_preempt_wakeup_fair(rq* rq, task_struct* p, int flags);
task_struct* __pick_next_task_fair(rq* rq);
void task_fork_fair(task_struct* p);
void switched_from_fair(rq* rq, task_struct* p);
unsigned int get_rr_interval_fair(rq* rq, task_struct* p);

void wakeup_preempt_rt(rq* rq, task_struct* p, int flags);
task_struct* pick_next_task_rt(rq* rq);
unsigned int get_rr_interval_rt(rq* rq, task_struct* p);

void wakeup_preempt_dl(rq* rq, task_struct* p, int flags);
task_struct* pick_next_task_dl(rq* rq);
void task_fork_dl(task_struct* p);
void switched_from_dl(rq* rq, task_struct* p);

void wakeup_preempt_idle(rq* rq, task_struct* p, int flags);

// Bandwidths: fractions with 20 fraction bits; RUNTIME_INF is no limit.
constexpr u64 RUNTIME_INF = ~0ull;
constexpr unsigned BW_SHIFT = 20;
constexpr u64 BW_UNIT = 1ull << BW_SHIFT;
constexpr unsigned RATIO_SHIFT = 8;
constexpr u64 MAX_BW = (1ull << 44) - 1;  // largest real-time runtime, ns
// runtime / period as a fraction (BW_UNIT for no limit, 0 for no period).
u64 to_ratio(u64 period, u64 runtime);

// The real-time settings in ns, and the bandwidth record they set.
extern rt_bandwidth def_rt_bandwidth;
u64 global_rt_period();
u64 global_rt_runtime();
void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime);

// The deadline pool and the limits derived from the real-time settings:
// validate refuses (-EBUSY) a bandwidth below what admitted tasks hold.
void init_dl_rq(dl_rq* dl_rq);
void init_dl_rq_bw_ratio(dl_rq* dl_rq);
int sched_dl_global_validate();
void sched_dl_do_global();

// Deadline parameters, for the policy calls: the admission test returns 0
// or -1 (reported as -EBUSY).
bool __checkparam_dl(const sched_attributes* attr);
int sched_dl_overflow(task_struct* p, int policy, const sched_attributes* attr);
void __setparam_dl(task_struct* p, const sched_attributes* attr);
void __getparam_dl(task_struct* p, sched_attributes* attr);
bool dl_param_changed(task_struct* p, const sched_attributes* attr);
ORVEK_C_END

#undef ORVEK_SCHED_CLASS_SLOTS

}  // namespace orvek
