// The four scheduling classes, consecutive and in priority order: deadline,
// real-time, fair, idle.
#include "classes.h"

namespace orvek {

// The table gives the scheduler core one set of handlers per class, and the position of an entry
// is its priority. When pick_next_task in core.cpp takes no fair or idle shortcut, it walks the
// array from the front and runs the first task a class returns, so a runnable deadline task wins
// over a real-time one, and idle must stay last as the fallback. An entry may omit a slot only
// where callers allow for it: check_class_changed tests switched_from before calling it, which
// real-time and idle leave out, but calls switched_to and prio_changed untested, so all four
// entries set those.
const sched_class sched_classes[4] = {
    {
        .enqueue_task = enqueue_task_dl,
        .dequeue_task = dequeue_task_dl,
        .yield_task = yield_task_dl,
        .wakeup_preempt = wakeup_preempt_dl,
        .pick_next_task = pick_next_task_dl,
        .put_prev_task = put_prev_task_dl,
        .set_next_task = set_next_task_dl,
        .task_tick = task_tick_dl,
        .task_fork = task_fork_dl,
        .switched_from = switched_from_dl,
        .switched_to = switched_to_dl,
        .prio_changed = prio_changed_dl,
        .update_curr = update_curr_dl,
    },
    {
        .enqueue_task = enqueue_task_rt,
        .dequeue_task = dequeue_task_rt,
        .yield_task = yield_task_rt,
        .wakeup_preempt = wakeup_preempt_rt,
        .pick_next_task = pick_next_task_rt,
        .put_prev_task = put_prev_task_rt,
        .set_next_task = set_next_task_rt,
        .task_tick = task_tick_rt,
        .switched_to = switched_to_rt,
        .prio_changed = prio_changed_rt,
        .get_rr_interval = get_rr_interval_rt,
        .update_curr = update_curr_rt,
    },
    {
        .enqueue_task = enqueue_task_fair,
        .dequeue_task = dequeue_task_fair,
        .yield_task = yield_task_fair,
        .yield_to_task = yield_to_task_fair,
        .wakeup_preempt = check_preempt_wakeup_fair,
        .pick_next_task = __pick_next_task_fair,
        .put_prev_task = put_prev_task_fair,
        .set_next_task = set_next_task_fair,
        .task_tick = task_tick_fair,
        .task_fork = task_fork_fair,
        .switched_from = switched_from_fair,
        .switched_to = switched_to_fair,
        .prio_changed = prio_changed_fair,
        .get_rr_interval = get_rr_interval_fair,
        .update_curr = update_curr_fair,
    },
    {
        .dequeue_task = dequeue_task_idle,
        .wakeup_preempt = wakeup_preempt_idle,
        .pick_next_task = pick_next_task_idle,
        .put_prev_task = put_prev_task_idle,
        .set_next_task = set_next_task_idle,
        .task_tick = task_tick_idle,
        .switched_to = switched_to_idle,
        .prio_changed = prio_changed_idle,
        .update_curr = update_curr_idle,
    },
};

}  // namespace orvek
