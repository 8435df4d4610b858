// TODO(interim): the notify-resume step of the way back to user mode, until
// the signal layer delivers signals: the signal bits are dropped so that the
// return is not held up, and task work queued for the return (or for the
// signal check) runs here, with no locks held.
#include <orvek/sched.h>
#include <orvek/syscalls.h>
#include <orvek/task_work.h>

namespace orvek {

void do_notify_resume(pt_regs*, unsigned long thread_flags)
{
    __atomic_fetch_and(&current_thread_info()->flags,
                       ~(thread_flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL | TIF_NOTIFY_RESUME)), __ATOMIC_SEQ_CST);
    if (thread_flags & (TIF_NOTIFY_RESUME | TIF_NOTIFY_SIGNAL))
        task_work_run();
}

}  // namespace orvek
