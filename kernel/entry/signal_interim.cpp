// TODO(interim): the notify-resume step of the way back to user mode, until
// the signal layer delivers signals and runs resume work. Without it the
// work bits are dropped so that the return is not held up.
#include <orvek/sched.h>
#include <orvek/syscalls.h>

namespace orvek {

[[gnu::weak]] void do_notify_resume(pt_regs*, unsigned long thread_flags)
{
    __atomic_fetch_and(&current_thread_info()->flags,
                       ~(thread_flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL | TIF_NOTIFY_RESUME)), __ATOMIC_SEQ_CST);
}

}  // namespace orvek
