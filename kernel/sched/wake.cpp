// Wake-ups and new tasks: every wake-up in the system ends in try_to_wake_up.
#include <orvek/arch/atomic.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>
#include <orvek/wait.h>

#include "sched.h"

namespace orvek {

namespace {

// wakeup_preempt in the wake-up's own frame.
[[gnu::always_inline]] inline void wakeup_preempt_inline(rq* rq, task_struct* p, int flags)
{
    // The scheduling class decides first. A task of the same class is left to that class's own
    // hook, one of a higher class forces a reschedule, and one of a lower class changes nothing
    // here.
    task_struct* curr = rq->curr;
    if (p->sched_class == curr->sched_class)
        curr->sched_class->wakeup_preempt(rq, p, flags);
    else if (sched_class_above(p->sched_class, curr->sched_class))
        resched_curr(rq);
    // The callers in this file have just run update_rq_clock, so the reschedule that is now due
    // can skip another update.
    if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
        rq->clock_update_flags |= RQCF_REQ_SKIP;
}

}  // namespace

void wakeup_preempt(rq* rq, task_struct* p, int flags) { wakeup_preempt_inline(rq, p, flags); }

// Returns 1 if state or saved_state shares a bit with the mask, 0 if the task was not sleeping in
// a way the caller may end. Not finding a match is a normal result, not an error.
int try_to_wake_up(task_struct* p, unsigned int state, int wake_flags)
{
    if (!scheduler_running) {
        // Before start-up there is no run queue: only the state changes.
        if (!(READ_ONCE(p->state) & state))
            return 0;
        WRITE_ONCE(p->state, TASK_RUNNING);
        return 1;
    }
    if (p == current) {
        // The task never left the run queue.
        if (READ_ONCE(p->state) & state) {
            WRITE_ONCE(p->state, TASK_RUNNING);
            return 1;
        }
        if (READ_ONCE(p->saved_state) & state) {
            WRITE_ONCE(p->saved_state, TASK_RUNNING);
            return 1;
        }
        return 0;
    }

    // Interrupts stay off until return, so a wake-up from an interrupt on this CPU cannot enqueue
    // the same task between the on_rq test and activate_task.
    irq_save_guard irq;
    rq* rq = this_rq();
    if (!(READ_ONCE(p->state) & state)) {
        if (!(READ_ONCE(p->saved_state) & state))
            return 0;
        WRITE_ONCE(p->saved_state, TASK_RUNNING);
        return 1;
    }
    if (READ_ONCE(p->on_rq)) {
        // It set its state but has not been dequeued yet.
        if (!task_current(rq, p)) {
            update_rq_clock(rq);
            wakeup_preempt(rq, p, wake_flags);
        }
        WRITE_ONCE(p->state, TASK_RUNNING);
        return 1;
    }
    // The clock is brought up to date once here, which is why activate_task gets ENQUEUE_NOCLOCK.
    update_rq_clock(rq);
    // The sleeper was counted as load or as waiting for I/O; both counts are taken back before it
    // is queued again.
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    if (p->in_iowait)
        atomic_dec(&rq->nr_iowait);
    activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
    wakeup_preempt_inline(rq, p, wake_flags);
    WRITE_ONCE(p->state, TASK_RUNNING);
    return 1;
}

int wake_up_process(task_struct* p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

int wake_up_state(task_struct* p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(wait_entry* curr, unsigned mode, int wake_flags, void*)
{
    return try_to_wake_up(static_cast<task_struct*>(curr->task), mode, wake_flags);
}

// ---- Deferred wake-up lists ------------------------------------------------

namespace {

// The next pointer doubles as the mark of being on a list: null means free, and even the last node
// holds WAKE_Q_TAIL. The cmpxchg therefore lets one list claim a task, and a second add returns
// false.
bool wake_q_claim(wake_q_head* head, task_struct* task)
{
    wake_q_node* node = &task->wake_q;
    wake_q_node* expected = nullptr;
    if (!try_cmpxchg(&node->next, &expected, WAKE_Q_TAIL))
        return false;
    *head->lastp = node;
    head->lastp = &node->next;
    return true;
}

}  // namespace

// Takes a reference of its own, but only for a task it really added; wake_up_q drops it.
void wake_q_add(wake_q_head* head, task_struct* task)
{
    if (wake_q_claim(head, task))
        get_task_struct(task);
}

// Here the caller hands over a reference. If the task is already on a list, that list holds its
// own, and the extra one is dropped.
void wake_q_add_safe(wake_q_head* head, task_struct* task)
{
    if (!wake_q_claim(head, task))
        put_task_struct(task);
}

void wake_up_q(wake_q_head* head)
{
    wake_q_node* node = head->first;
    while (node != WAKE_Q_TAIL) {
        task_struct* task = container_of(node, task_struct, wake_q);
        // The link must be read and cleared before the wake-up: once next is null the task can be
        // claimed for another list, which overwrites it. The reference goes last, as the node
        // lives inside the task.
        wake_q_node* next = node->next;
        WRITE_ONCE(node->next, nullptr);
        wake_up_process(task);
        put_task_struct(task);
        node = next;
    }
}

// ---- New tasks -------------------------------------------------------------

void __sched_fork(task_struct* p)
{
    p->on_rq = 0;
    p->se.on_rq = 0;
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->se.vruntime = 0;
    p->se.vlag = 0;
    p->se.slice = sysctl_sched_base_slice;
    RB_CLEAR_NODE(&p->se.run_node);
    init_dl_entity(&p->dl);
    INIT_LIST_HEAD(&p->rt.run_list);
    p->rt.timeout = 0;
    p->rt.time_slice = sched_rr_timeslice;
    p->rt.on_rq = 0;
    p->rt.on_list = 0;
    // The parent's slot, if it was compacting, is not the child's.
    p->capture_control = nullptr;
}

int sched_fork(unsigned long, task_struct* p)
{
    __sched_fork(p);
    p->state = TASK_NEW;
    // Taking normal_prio rather than prio keeps a temporary boost of the parent from passing to
    // the child.
    p->prio = current->normal_prio;
    // A real-time or deadline child falls back to SCHED_NORMAL at nice 0. For a normal one only a
    // negative nice value is reset: -5 becomes 0, while 5 stays 5. The flag is then cleared, so
    // the child's own children are not reset.
    if (p->sched_reset_on_fork) {
        if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
            p->timer_slack_ns = p->default_timer_slack_ns;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        set_load_weight(p, false);
        p->sched_reset_on_fork = 0;
    }
    // Tested after the reset above, so a deadline parent can still fork when reset-on-fork is set.
    if (dl_prio(p->prio))
        return -EAGAIN;
    p->sched_class = rt_prio(p->prio) ? rt_sched_class() : fair_sched_class();
    p->ti.preempt_count = 0;
    return 0;
}

void sched_cgroup_fork(task_struct* p, void*)
{
    unsigned long flags = local_irq_save();
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);
    local_irq_restore(flags);
}

void sched_post_fork(task_struct*) {}

void wake_up_new_task(task_struct* p)
{
    unsigned long flags = local_irq_save();
    rq* rq = this_rq();
    // Replaces the TASK_NEW set by sched_fork, before the task becomes visible on the run queue.
    WRITE_ONCE(p->state, TASK_RUNNING);
    update_rq_clock(rq);
    activate_task(rq, p, ENQUEUE_NOCLOCK);
    wakeup_preempt(rq, p, WF_FORK);
    local_irq_restore(flags);
}

}  // namespace orvek
