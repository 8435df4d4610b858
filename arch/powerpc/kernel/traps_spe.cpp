// The SPE floating-point data and round exceptions: the instruction the
// unit left to software is emulated, then stepped past like an executed one
// (a single-stepping task gets its step reported), or the task is signalled.
#include <orvek/arch/math_emu.h>
#include <orvek/arch/processor.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/signum.h>
#include <orvek/syscalls.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

// The end of an SPE floating-point exception once software has emulated (or
// failed to emulate) the instruction: step past it, or signal the task.
void spe_emulation_done(pt_regs* regs, int err, int fpe_code)
{
    if (err == 0) {
        regs->nip += 4;
        report_pending_step(regs);
        return;
    }
    if (err == -EFAULT)
        _exception(SIGSEGV, regs, 2, regs->nip);
    else if (err == -EINVAL)
        pr_err("unrecognized spe instruction in %s at %lx\n", current->comm, regs->nip);
    else
        _exception(SIGFPE, regs, fpe_code, regs->nip);
}

}  // namespace

void SPEFloatingPointException(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    if (regs->msr & MSR_EE)
        local_irq_enable();
    flush_spe_to_thread(current);
    arch_thread_state& t = current->thread;
    unsigned long spefscr = t.spefscr, mode = t.fp_exc_mode;
    int code = 14;
    if ((spefscr & 0x100) && (mode & 0x00020000))
        code = 4;
    else if ((spefscr & 0x200) && (mode & 0x00040000))
        code = 5;
    else if ((spefscr & 0x400) && (mode & 0x00010000))
        code = 3;
    else if ((spefscr & 0x800) && (mode & 0x00100000))
        code = 7;
    else if ((spefscr & 0x3000) && (mode & 0x00080000))
        code = 6;
    spe_emulation_done(regs, do_spe_mathemu(regs), code);
}

void SPEFloatingPointRoundException(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    if (regs->msr & MSR_EE)
        local_irq_enable();
    if (regs->msr & MSR_SPE)
        giveup_spe(current);
    regs->nip -= 4;
    spe_emulation_done(regs, speround_handler(regs), 14);
}

}  // namespace orvek
