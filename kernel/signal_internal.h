// What the signal sources share beyond <orvek/signal.h>: queue entries, the
// send-side decisions and the stop and trace steps of the delivery loop.
#pragma once

#include <orvek/gfp.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>

namespace orvek {

// The action-table lock of a task: interrupts off; null (interrupts as they
// were) when the task has released its table.
sighand_struct* __lock_task_sighand(task_struct* t, unsigned long* flags);
void unlock_task_sighand(task_struct* t, unsigned long flags);

inline bool task_traced(const task_struct* t) { return t->ptrace_flags & TRACE_ATTACHED; }
inline bool task_seized(const task_struct* t) { return t->ptrace_flags & TRACE_SEIZED; }
inline bool task_is_global_init(const task_struct* t) { return t->tgid == 1; }
inline k_sigaction* sig_action(task_struct* t, int sig) { return &t->sighand->actions[sig - 1]; }
inline bool sig_handler_ignored(unsigned long handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Charges the entry to the task's real user; null when refused or out of
// memory. override lifts the pending-signals limit.
sigqueue* __sigqueue_alloc(int sig, task_struct* t, gfp_t gfp, bool override, u32 sigqueue_flags);
void __sigqueue_free(sigqueue* q);

// Lock held: false when the signal is to be dropped (ignored, or the group is
// exiting); stop and continue signals take their effect on the queues here.
bool prepare_signal(int sig, task_struct* p, bool force);
// Lock held: picks a thread to handle the signal and wakes it, or starts a
// group exit for a fatal one.
void complete_signal(int sig, task_struct* p, pid_type type);

// Lock held: hands the shared signals of which that blocks to threads that
// can take them.
void retarget_shared_pending(task_struct* tsk, sigset_t* which);
// Lock held: the stop step of the delivery loop; true when the thread slept
// stopped (the lock was dropped and is taken again).
bool do_signal_stop(int signr);
// Lock held (dropped while stopped): the tracee's stop; the signal the tracer
// resumed it with.
int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo* info);
int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message);

// The user time and system time of a task in clock ticks.
u32 task_utime_ticks(const task_struct* t, bool with_group);
u32 task_stime_ticks(const task_struct* t, bool with_group);

}  // namespace orvek
