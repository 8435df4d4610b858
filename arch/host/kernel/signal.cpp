// The simulated board's half of signal delivery on the way back to user
// mode: the restart rules of an interrupted system call (those of the board)
// and a plain handler frame on the user stack: the signal information, the
// blocked mask before the handler and the 48 register words, with the
// handler entered with the signal number, the information and the frame in
// r3-r5 and the action's restorer as its return address.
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

void clear_flag(unsigned long bit) { __atomic_fetch_and(&current_thread_info()->flags, ~bit, __ATOMIC_SEQ_CST); }

void set_eintr(pt_regs* regs)
{
    regs->gpr[3] = EINTR;
    regs->ccr |= CR0_SO;
    regs->result = static_cast<unsigned long>(-EINTR);
}

void restart_back(pt_regs* regs)
{
    regs->gpr[3] = regs->orig_r3;
    regs->nip -= 4;
    regs->result = 0;
}

void check_syscall_restart(pt_regs* regs, const k_sigaction* ka, bool has_handler)
{
    if (trap_number(regs) != TRAP_SYSCALL || (regs->trap & TRAP_FLAG_NORESTART) || !(regs->ccr & CR0_SO))
        return;
    switch (regs->gpr[3]) {
    case ERESTART_RESTARTBLOCK:
        if (has_handler) {
            set_eintr(regs);
        } else {
            regs->gpr[0] = 0;
            regs->nip -= 4;
            regs->result = 0;
        }
        break;
    case ERESTARTNOHAND:
        has_handler ? set_eintr(regs) : restart_back(regs);
        break;
    case ERESTARTSYS:
        (has_handler && !(ka->flags & SA_RESTART)) ? set_eintr(regs) : restart_back(regs);
        break;
    case ERESTARTNOINTR:
        restart_back(regs);
        break;
    default:
        break;
    }
}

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
