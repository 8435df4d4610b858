// The slots of the scheduling classes, gathered into sched_classes.
#pragma once

#include <orvek/sched/core.h>
#include <orvek/sched/rq.h>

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

// Deadline parameters (TODO(interim): with the deadline class).
bool __checkparam_dl(const sched_attributes* attr);
int sched_dl_overflow(task_struct* p, int policy, const sched_attributes* attr);
void __setparam_dl(task_struct* p, const sched_attributes* attr);
void __getparam_dl(task_struct* p, sched_attributes* attr);
bool dl_param_changed(task_struct* p, const sched_attributes* attr);
ORVEK_C_END

#undef ORVEK_SCHED_CLASS_SLOTS

}  // namespace orvek
