// The run queue and the task switch: schedule and its variants, the clock of
// the run queue, need-resched, and the queries other subsystems make.
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/mm_types.h>
#include <orvek/module.h>
#include <orvek/panic.h>
#include <orvek/pid.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/stacktrace.h>
#include <orvek/timer.h>
#include <orvek/traps.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "../rcu/tiny.h"
#include "fair_pick.h"
#include "sched.h"

namespace orvek {

constinit rq runqueue = {};
constinit bool scheduler_running = false;

namespace {

// The highest address at which a 4-byte child-TID word still lies in user
// space.
constexpr unsigned long CHILD_TID_LAST = 0xBFFFFFFC;

[[gnu::noinline, gnu::cold]] void report_scheduling_while_atomic(task_struct* prev)
{
    if (oops_in_progress)
        return;
    pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
    print_modules();
    check_panic_on_warn("scheduling while atomic");
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

void put_prev_task(rq* rq, task_struct* prev)
{
    WARN_ON_ONCE(rq->curr != prev);
    prev->sched_class->put_prev_task(rq, prev);
}

task_struct* pick_next_task(rq* rq, task_struct* prev)
{
    const sched_class* cls = prev->sched_class;
    if (cls == fair_sched_class() && rq->nr_running == rq->cfs.h_nr_running) {
        // A fair prev still queued, the common case, with only fair tasks
        // runnable, goes straight to the pick beside it; one gone to sleep,
        // with a fair task to pick, to the pick of the fair class that has
        // nothing to put back.
        if (prev->se.on_rq) {
            if (rq->cfs.curr == &prev->se)
                return pick_beside_curr(rq, prev);
        } else if (rq->cfs.nr_running) {
            return pick_next_task_fair_slept(rq);
        }
    }
    if (!sched_class_above(cls, fair_sched_class()) && rq->nr_running == rq->cfs.h_nr_running) {
        // Otherwise the fair class's whole pick, when it has a task: prev is
        // the running task, as pick_next_task_fair would check.
        if (rq->cfs.nr_running)
            return pick_next_task_fair_full(rq, prev);
        put_prev_task(rq, prev);
        task_struct* p = pick_next_task_idle(rq);
        idle_sched_class()->set_next_task(rq, p, true);
        return p;
    }
    put_prev_task(rq, prev);
    for (const sched_class& c : sched_classes) {
        task_struct* p = c.pick_next_task(rq);
        if (p)
            return p;
    }
    BUG();
}

// The run queue mirrors the membarrier state of the address space that runs,
// so that a registration made meanwhile is seen by the next command.
void membarrier_switch_mm(rq* rq, mm_struct* prev_mm, mm_struct* next_mm)
{
    if (prev_mm == next_mm)
        return;
    int state = atomic_read(&next_mm->membarrier_state);
    if (READ_ONCE(rq->membarrier_state) != state)
        WRITE_ONCE(rq->membarrier_state, state);
}

// A task with its own address space switches to it; a kernel thread has none
// and borrows the one that is loaded, so that no switch is needed for it. The
// borrowed context is held by a lazy reference: taken from a user task's
// context, or passed on from the kernel thread that borrowed it before, and
// dropped once a user task's context replaces it.
void switch_mm_context(rq* rq, task_struct* prev, task_struct* next)
{
    if (next->mm) {
        membarrier_switch_mm(rq, prev->active_mm, next->mm);
        // Which also marks the address space as run on this processor.
        switch_mm_irqs_off(prev->active_mm, next->mm, next);
        if (!prev->mm) {
            rq->prev_mm = prev->active_mm;
            prev->active_mm = nullptr;
        }
        return;
    }
    next->active_mm = prev->active_mm;
    if (prev->mm)
        mmgrab(prev->active_mm);
    else
        prev->active_mm = nullptr;
}

// Inline: every switch ends with it, in the frame of the switch.
[[gnu::always_inline]] inline void finish_task_switch(task_struct* last)
{
    if (WARN_ONCE(preempt_count(), "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid,
                  preempt_count()))
        current_thread_info()->preempt_count = 0;
    rq* rq = this_rq();
    mm_struct* mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    long prev_state = READ_ONCE(last->state);
    local_irq_enable();
    if (mm)
        mmdrop(mm);
    if (prev_state == TASK_DEAD) {
        if (last->sched_class->task_dead)
            last->sched_class->task_dead(last);
        put_task_stack(last);
        put_task_struct_rcu_user(last);
    }
}

// `count_tested` when the caller has just found the preemption count zero.
template <bool count_tested = false>
__sched void __schedule(bool preempt)
{
    rq* rq = this_rq();
    task_struct* prev = rq->curr;
    if (*end_of_stack(prev) != STACK_END_MAGIC)
        panic("corrupted stack end detected inside scheduler\n");
    if (!count_tested && preempt_count()) {
        report_scheduling_while_atomic(prev);
        current_thread_info()->preempt_count = 0;
    }
    local_irq_disable();
    rcu_qs_irqs_off_inline();
    rcu_tasks_trace_qs(prev);

    // A skip asked for before the switch (RQCF_REQ_SKIP) is the active one
    // (RQCF_ACT_SKIP, the flags shifted up by one) for this update, after
    // which the flags are RQCF_UPDATED. The shifted flags are not stored:
    // with interrupts off nothing reads them before that store, and their
    // active-skip bit is the requested-skip bit of the flags as they are.
    static_assert(RQCF_ACT_SKIP == RQCF_REQ_SKIP << 1);
    if (!(rq->clock_update_flags & RQCF_REQ_SKIP))
        advance_rq_clock(rq);
    rq->clock_update_flags = RQCF_UPDATED;

    unsigned long* switch_count = &prev->nivcsw;
    // A preempting switch leaves prev queued whatever its state: the state
    // is read only for the others.
    long prev_state = preempt ? long(TASK_RUNNING) : READ_ONCE(prev->state);
    if (prev_state != TASK_RUNNING) {
        if ((prev_state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && signal_pending_state(prev_state, prev)) {
            WRITE_ONCE(prev->state, TASK_RUNNING);
        } else {
            prev->sched_contributes_to_load =
                (prev_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) == TASK_UNINTERRUPTIBLE;
            if (prev->sched_contributes_to_load)
                rq->nr_uninterruptible++;
            deactivate_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            if (prev->in_iowait)
                atomic_inc(&rq->nr_iowait);
        }
        switch_count = &prev->nvcsw;
    }

    task_struct* next = pick_next_task(rq, prev);
    // The atomic clear only when there is something to clear.
    if (test_tsk_need_resched(prev))
        clear_ti_flag_bits(prev, TIF_NEED_RESCHED);
    if (next == prev) {
        local_irq_enable();
        return;
    }
    rq->nr_switches++;
    rq->curr = next;
    ++*switch_count;
    switch_mm_context(rq, prev, next);
    task_struct* last = __switch_to(prev, next);
    finish_task_switch(last);
}

}  // namespace

// ---- Clock and need-resched ------------------------------------------------

hrtimer_restart hrtick(hrtimer* timer)
{
    rq* rq = container_of(timer, struct rq, hrtick_timer);
    unsigned long flags = local_irq_save();
    update_rq_clock(rq);
    rq->curr->sched_class->task_tick(rq, rq->curr, 1);
    local_irq_restore(flags);
    return HRTIMER_NORESTART;
}

void resched_curr(rq* rq)
{
    task_struct* curr = rq->curr;
    if (test_tsk_need_resched(curr))
        return;
    set_ti_flag_bits(curr, TIF_NEED_RESCHED);
}

void resched_cpu(int cpu)
{
    unsigned long flags = local_irq_save();
    if (cpu == 0)
        resched_curr(this_rq());
    local_irq_restore(flags);
}

rq* task_rq_lock(task_struct*, unsigned long* flags)
{
    *flags = local_irq_save();
    return this_rq();
}

void task_rq_unlock(rq*, task_struct*, unsigned long* flags) { local_irq_restore(*flags); }

void check_class_changed(rq* rq, task_struct* p, const sched_class* prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_prio(p->prio)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
}

// ---- Switching -------------------------------------------------------------

namespace {

// The switches schedule repeats while a need to reschedule was set again.
// Out of line: in schedule's own loop the invariants of the switch would be
// held in saved registers on every call.
__sched [[gnu::noinline]] void schedule_again(task_struct* tsk)
{
    do {
        __schedule(false);
    } while (test_tsk_need_resched(tsk));
}

}  // namespace

// Flattened: the switch is the common path of every sleep and yield.
__sched [[gnu::flatten]] void schedule()
{
    task_struct* tsk = current;
    if (!scheduler_running) {
        // Before start-up has made the run queue, the caller is the only
        // task: its wait is a quiescent state, and the callbacks that could
        // end it run instead.
        rcu_qs();
        rcu_process_callbacks(nullptr);
        return;
    }
    // A worker that blocks lets its pool start another; it counts as
    // running again once it runs.
    if (tsk->state != TASK_RUNNING && (tsk->flags & PF_WQ_WORKER))
        wq_worker_sleeping(tsk);
    // A task that blocks sends what it has plugged first: the I/O it
    // may be waiting for could be among it.
    if (tsk->state != TASK_RUNNING && tsk->plug)
        __blk_flush_plug(tsk->plug, true);
    __schedule(false);
    if (test_tsk_need_resched(tsk))
        schedule_again(tsk);
    if (tsk->flags & PF_WQ_WORKER)
        wq_worker_running(tsk);
}

__sched void schedule_idle()
{
    WARN_ON_ONCE(current->state != TASK_RUNNING);
    do {
        __schedule(false);
    } while (test_tsk_need_resched(current));
}

__sched void schedule_preempt_disabled() { schedule(); }

__sched void preempt_schedule_irq()
{
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        local_irq_enable();
        __schedule(true);
        local_irq_disable();
    } while (test_tsk_need_resched(current));
}

int io_schedule_prepare()
{
    int old = current->in_iowait;
    current->in_iowait = 1;
    // The I/O this task is about to wait for may still sit in its plug.
    if (current->plug)
        __blk_flush_plug(current->plug, true);
    return old;
}

void io_schedule_finish(int token) { current->in_iowait = token; }

__sched void io_schedule()
{
    int token = io_schedule_prepare();
    schedule();
    io_schedule_finish(token);
}

__sched long io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare();
    long ret = schedule_timeout(timeout);
    io_schedule_finish(token);
    return ret;
}

namespace {

// The preempting switches __cond_resched repeats while a need to reschedule
// was set again. Out of line, as schedule_again is.
__sched [[gnu::noinline]] void preempt_schedule_again()
{
    do {
        __schedule(true);
    } while (test_tsk_need_resched(current));
}

}  // namespace

// Flattened: the first preempting switch is inline, its preempt test folded
// away.
__sched [[gnu::flatten]] int __cond_resched()
{
    if (!scheduler_running || preempt_count() || !test_tsk_need_resched(current) || irqs_disabled())
        return 0;
    __schedule<true>(true);
    if (test_tsk_need_resched(current))
        preempt_schedule_again();
    return 1;
}

namespace {

__sched int cond_resched_locked()
{
    if (preempt_count())
        return 0;
    if (test_tsk_need_resched(current)) {
        __cond_resched();
        return 1;
    }
    return 0;
}

}  // namespace

int __cond_resched_lock(void*) { return cond_resched_locked(); }
int __cond_resched_rwlock_read(void*) { return cond_resched_locked(); }
int __cond_resched_rwlock_write(void*) { return cond_resched_locked(); }

void schedule_tail(task_struct* prev)
{
    finish_task_switch(prev);
    // The child's thread id as its own namespace sees it, when the word lies
    // wholly in user space.
    task_struct* self = current;
    int __user* tid = self->set_child_tid;
    if (tid && reinterpret_cast<unsigned long>(tid) <= CHILD_TID_LAST) {
        int nr = pid_nr_ns(task_pid(self), task_active_pid_ns(self));
        (void)put_user(nr, tid);
    }
    calculate_sigpending();
}

void do_task_dead()
{
    local_irq_disable();
    WRITE_ONCE(current->state, TASK_DEAD);
    current->flags |= PF_NOFREEZE;
    __schedule(false);
    BUG();
}

unsigned long wait_task_inactive(task_struct* p, long match_state)
{
    for (;;) {
        rq* rq = this_rq();
        // One processor: the running task is the caller itself, which is
        // never off the processor.
        if (task_current(rq, p))
            return 0;
        unsigned long flags;
        task_rq_lock(p, &flags);
        bool running = task_current(rq, p);
        bool queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        if (READ_ONCE(p->state) & match_state) {
            ncsw = p->nvcsw | 0x80000000ul;
        } else if (READ_ONCE(p->saved_state) & match_state) {
            ncsw = p->nvcsw | 0x80000000ul;
            queued = true;
        }
        task_rq_unlock(rq, p, &flags);
        if (!ncsw)
            return 0;
        if (running)
            continue;
        if (queued) {
            // Runnable but not running: look again a tick later.
            ktime_t to = ktime_t(TICK_NSEC);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&to, HRTIMER_MODE_REL_HARD);
            continue;
        }
        return ncsw;
    }
}

int task_call_func(task_struct* p, int (*func)(task_struct*, void*), void* arg)
{
    unsigned long flags = local_irq_save();
    int ret = func(p, arg);
    local_irq_restore(flags);
    return ret;
}

// The bounds of the scheduler's text section, set by the linker.
extern "C" const char __start_orvek_sched_text[];
extern "C" const char __stop_orvek_sched_text[];

int in_sched_functions(unsigned long addr)
{
    return addr >= reinterpret_cast<unsigned long>(__start_orvek_sched_text) &&
           addr < reinterpret_cast<unsigned long>(__stop_orvek_sched_text);
}

unsigned long get_wchan(task_struct* p)
{
    if (!p || p == current)
        return 0;
    unsigned long ip = 0;
    unsigned long flags = local_irq_save();
    long state = READ_ONCE(p->state);
    if (state != TASK_RUNNING && state != TASK_WAKING && !task_on_rq_queued(p))
        ip = __get_wchan(p);
    local_irq_restore(flags);
    return ip;
}

bool task_curr(const task_struct* p) { return this_rq()->curr == p; }

task_struct* cpu_curr_snapshot(int)
{
    unsigned long flags = local_irq_save();
    task_struct* t = this_rq()->curr;
    local_irq_restore(flags);
    return t;
}

bool single_task_running() { return this_rq()->nr_running == 1; }
unsigned int nr_running() { return this_rq()->nr_running; }
u64 nr_context_switches() { return this_rq()->nr_switches; }
unsigned int nr_iowait() { return unsigned(atomic_read(&this_rq()->nr_iowait)); }

EXPORT_SYMBOL(__cond_resched);

}  // namespace orvek
