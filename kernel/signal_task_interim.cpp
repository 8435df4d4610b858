// TODO(interim): the signal operations tasks need until the signal subsystem
// queues and delivers signals: a dying child wakes its parent's waiters and
// is reaped at once when the parent ignores SIGCHLD or asked for no zombies,
// and group signals only mark the receiving threads.
#include <orvek/pid.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>

namespace orvek {

// Pollers of the process's pidfds learn that its thread group is gone.
void do_notify_pidfd(task_struct* tsk)
{
    wake_up_all(&task_pid(tsk)->wait_pidfd);
}

bool do_notify_parent(task_struct* tsk, int sig)
{
    if (thread_group_leader(tsk) && thread_group_empty(tsk))
        do_notify_pidfd(tsk);
    task_struct* parent = tsk->tracer ? tsk->tracer : tsk->real_parent;
    bool autoreap = false;
    if (!tsk->ptrace_flags && sig == SIGCHLD) {
        const k_sigaction& ka = parent->sighand->actions[SIGCHLD - 1];
        autoreap = ka.handler == SIG_IGN_HANDLER || (ka.flags & SA_NOCLDWAIT);
    }
    // The boot task never waits for the children it starts.
    if (parent->pid == 0)
        autoreap = true;
    __wake_up_parent(tsk, parent);
    return autoreap;
}

int group_send_sig_info(int sig, task_struct* p)
{
    if (sig > 0 && sig <= _NSIG)
        p->pending_signal |= 1ul << (sig - 1);
    return 0;
}

void exit_signals(task_struct* tsk) { tsk->flags |= PF_EXITING; }

void ignore_signals(task_struct* t)
{
    for (auto& ka : t->sighand->actions)
        ka.handler = SIG_IGN_HANDLER;
}

void zap_other_threads(task_struct* p)
{
    task_struct* t;
    for_each_thread(p, t) {
        if (t != p)
            group_send_sig_info(SIGKILL, t);
    }
}

}  // namespace orvek
