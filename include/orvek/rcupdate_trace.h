// RCU Tasks Trace: an RCU flavour whose readers may sleep and run long. A
// reader marks only its own task (a nesting count); a grace period waits
// until every task that was inside a read section when it started has left
// it. Grace periods run in the "rcu_tasks_trace_kthread" thread.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>

namespace orvek {

// Values of a task's need-qs byte.
constexpr u8 TRACE_NEED_QS = 0x1;     // the grace period waits for this reader
constexpr u8 TRACE_QS_CHECKED = 0x2;  // checked: not holding the grace period up
// The nesting value a reader stores while it leaves its outermost section.
constexpr int TRACE_NESTING_LEAVING = int(0x80000000u);

ORVEK_C_BEGIN
void call_rcu_tasks_trace(rcu_callback* head, rcu_callback_t func);
// Waits for a grace period; before the scheduler starts it warns once and
// returns at once.
void synchronize_rcu_tasks_trace();
// Waits for every callback queued before the call.
void rcu_barrier_tasks_trace();
task_struct* get_rcu_tasks_trace_gp_kthread();
// The outermost unlock when a grace period asked the reader to report, or
// it blocked in its section.
void rcu_read_unlock_trace_special(task_struct* t);
// Puts a reader that blocks inside its section on the blocked list.
void rcu_tasks_trace_qs_blkd(task_struct* t);
// Exchanges the need-qs byte from old to new; returns the value found.
u8 rcu_trc_cmpxchg_need_qs(task_struct* t, u8 old, u8 new_);
// The fields of a new task.
void rcu_copy_process(task_struct* p);
// The exit path's brackets: only the finish has work on this build.
void exit_tasks_rcu_start();
void exit_tasks_rcu_stop();
void exit_tasks_rcu_finish();
ORVEK_C_END

inline void rcu_read_lock_trace()
{
    task_struct* t = current;
    WRITE_ONCE(t->trace_nesting, READ_ONCE(t->trace_nesting) + 1);
    barrier();
}

inline void rcu_read_unlock_trace()
{
    task_struct* t = current;
    barrier();
    int nesting = READ_ONCE(t->trace_nesting) - 1;
    // An inspector that sees the leaving value knows to look again.
    WRITE_ONCE(t->trace_nesting, TRACE_NESTING_LEAVING + nesting);
    barrier();
    if (nesting || !READ_ONCE(t->trace_special.s)) {
        WRITE_ONCE(t->trace_nesting, nesting);
        return;
    }
    rcu_read_unlock_trace_special(t);
}

// The quiescent-state hook of a context switch (and of long loops that
// yield voluntarily): a task outside any section reports, one that blocks
// inside its section goes on the blocked list.
inline void rcu_tasks_trace_qs(task_struct* t)
{
    int nesting = READ_ONCE(t->trace_nesting);
    if (READ_ONCE(t->trace_special.b.need_qs) == TRACE_NEED_QS && !nesting)
        rcu_trc_cmpxchg_need_qs(t, TRACE_NEED_QS, TRACE_QS_CHECKED);
    else if (nesting && nesting != TRACE_NESTING_LEAVING && !READ_ONCE(t->trace_special.b.blocked))
        rcu_tasks_trace_qs_blkd(t);
}

}  // namespace orvek
