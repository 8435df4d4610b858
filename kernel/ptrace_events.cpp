// The stops a traced task makes for its tracer on its own behalf: the events
// its tracer asked to hear of, and the entry and exit of system calls.
#include <orvek/pid.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/signal.h>

namespace orvek {

void ptrace_event(int event, unsigned long message)
{
    if (current->ptrace_flags & pt_event_flag(event))
        ptrace_notify((event << 8) | SIGTRAP, message);
}

void ptrace_event_pid(int event, pid* p)
{
    if (!(current->ptrace_flags & pt_event_flag(event)))
        return;
    unsigned long message = 0;
    {
        rcu_read_guard rcu;
        if (pid_namespace* ns = task_active_pid_ns(current->tracer))
            message = unsigned(pid_nr_ns(p, ns));
    }
    ptrace_event(event, message);
}

namespace {

// The stop itself: the signal the tracer resumed with is sent again, so
// that it is delivered as if it had just arrived.
void ptrace_report_syscall(unsigned long message)
{
    task_struct* cur = current;
    int code = SIGTRAP | ((cur->ptrace_flags & PT_TRACESYSGOOD) ? 0x80 : 0);
    int signr = ptrace_notify(code, message);
    if (signr)
        send_sig(signr, cur, 1);
}

}  // namespace

bool ptrace_report_syscall_entry(pt_regs*)
{
    ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_ENTRY);
    return fatal_signal_pending(current);
}

void ptrace_report_syscall_exit(pt_regs*, int)
{
    ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_EXIT);
}

}  // namespace orvek
