// The restart rules of a system call interrupted by a signal, in the board's
// frame: the simulated board saves the same frame and runs the same rules.
#include <orvek/errno.h>
#include <orvek/ptrace.h>
#include <orvek/signal.h>

namespace orvek {

namespace {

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

}  // namespace

// A failed system call that asked for a restart: re-executed (the `sc`
// again, with its first argument as it came in), or turned into EINTR when a
// handler runs and the error does not allow its restart.
void check_syscall_restart(pt_regs* regs, const k_sigaction* ka, bool has_handler)
{
    if (!trap_is_syscall(regs) || (regs->trap & TRAP_FLAG_NORESTART) || !(regs->ccr & CR0_SO))
        return;
    switch (regs->gpr[3]) {
    case ERESTART_RESTARTBLOCK:
        if (has_handler) {
            set_eintr(regs);
        } else {
            regs->gpr[0] = 0;  // the restart call
            regs->nip -= 4;
            regs->result = 0;
        }
        break;
    case ERESTARTNOHAND:
        if (has_handler)
            set_eintr(regs);
        else
            restart_back(regs);
        break;
    case ERESTARTSYS:
        if (has_handler && !(ka->flags & SA_RESTART))
            set_eintr(regs);
        else
            restart_back(regs);
        break;
    case ERESTARTNOINTR:
        restart_back(regs);
        break;
    default:
        break;
    }
}

}  // namespace orvek
