// The simulated board's half of signal delivery on the way back to user
// mode: the board's restart rules of an interrupted system call
// (check_syscall_restart) and a plain handler frame on the user stack: the signal information, the
// blocked mask before the handler and the 48 register words, with the
// handler entered with the signal number, the information and the frame in
// r3-r5 and the action's restorer as its return address.
#include <orvek/arch/atomic.h>
#include <orvek/errno.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/syscalls.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

struct host_sigframe {
    u8 info[SIGINFO_USER_SIZE];
    sigset_t mask;
    u32 regs[48];
};

void clear_flag(unsigned long bit) { fetch_andnot(&current_thread_info()->flags, bit); }

int setup_frame(signal_delivery* ksig, const sigset_t* oldset, pt_regs* regs)
{
    unsigned long sp = regs->gpr[1];
    if ((ksig->ka.flags & SA_ONSTACK) && current->altstack_size &&
        ((current->altstack_flags & SS_AUTODISARM) || !on_sig_stack(sp)))
        sp = current->altstack_sp + current->altstack_size;
    unsigned long frame = (sp - sizeof(host_sigframe)) & ~15ul;
    auto* uf = reinterpret_cast<host_sigframe __user*>(frame);
    if (!access_ok(uf, sizeof(*uf)) || copy_siginfo_to_user(uf->info, &ksig->info) ||
        copy_to_user(&uf->mask, oldset, sizeof(*oldset)) || copy_to_user(uf->regs, regs, sizeof(uf->regs)))
        return 1;
    regs->gpr[1] = frame - 16;
    regs->gpr[3] = unsigned(ksig->sig);
    regs->gpr[4] = frame;
    regs->gpr[5] = frame;
    regs->link = ksig->ka.restorer;
    regs->nip = ksig->ka.handler;
    return 0;
}

}  // namespace

void do_notify_resume(pt_regs* regs, unsigned long flags)
{
    task_struct* t = current;
    if (flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL)) {
        const sigset_t* oldset = t->restore_sigmask ? &t->saved_sigmask : &t->blocked;
        signal_delivery ksig = {};
        bool handler = get_signal(&ksig);
        check_syscall_restart(regs, &ksig.ka, handler);
        if (handler) {
            sigset_t old = *oldset;
            int failed = setup_frame(&ksig, &old, regs);
            regs->trap |= TRAP_FLAG_NORESTART;
            signal_setup_done(failed, &ksig, int(t->ti.flags & TIF_SINGLESTEP));
        } else {
            restore_saved_sigmask();
            regs->trap |= TRAP_FLAG_NORESTART;
        }
    }
    if (flags & TIF_NOTIFY_RESUME) {
        clear_flag(TIF_NOTIFY_RESUME);
        if (task_work_pending(t))
            task_work_run();
    }
}

}  // namespace orvek
