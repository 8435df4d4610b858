// Per-task CPU controls: the register state of a new program, the reset of
// the debug settings at exec, and the process-control modes.
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/thread_state.h>
#include <orvek/uaccess.h>

#include "thread_regs.h"

namespace orvek {

namespace {

constexpr unsigned long USER_WORD_LIMIT = 0xbffffffc;

int put_user_word(unsigned long val, unsigned long adr)
{
    if (adr > USER_WORD_LIMIT)
        return -EFAULT;
    return put_user(static_cast<u32>(val), reinterpret_cast<u32 __user*>(adr));
}

}  // namespace

void start_thread(pt_regs* regs, unsigned long start, unsigned long sp)
{
    for (int i = 2; i < 32; ++i)
        regs->gpr[i] = 0;
    regs->gpr[1] = sp;
    regs->nip = start;
    regs->ctr = regs->link = regs->xer = regs->ccr = regs->mq = 0;
    regs->msr = MSR_USER;
    arch_thread_state& t = current->thread;
    memset(t.spe_high, 0, sizeof t.spe_high);
    t.spe_acc = 0;
    // The register too: the running task's, which the next switch would
    // save over the field, handing the old program's modes to the new one.
    t.spefscr = 0;
    arch_write_spefscr(0);
    t.spe_used = 0;
}

void flush_thread()
{
    auto& d = current->thread.debug_state;
    d.dbcr0 = 0;
    // The instruction and data address compares apply to user mode only.
    d.dbcr1 = 0xcc00cc00;
    d.dbcr2 = 0xcc000000;
    d.iac1 = d.iac2 = d.dac1 = d.dac2 = 0;
}

unsigned long arch_align_stack(unsigned long sp)
{
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        sp -= get_random_u16() >> 4;
    return sp & ~0xful;
}

void arch_setup_new_exec()
{
    task_struct* t = current;
    if (!t->thread.user_frame)
        t->thread.user_frame = reinterpret_cast<unsigned long>(t->stack) + THREAD_SIZE - sizeof(pt_regs);
}

int set_fpexc_mode(task_struct* tsk, unsigned int val)
{
    if (val & PR_FP_EXC_SW_ENABLE) {
        tsk->thread.spefscr_at_trap = arch_read_spefscr();
        tsk->thread.fp_exc_mode = val & (PR_FP_EXC_SPE_ENABLES | PR_FP_EXC_SW_ENABLE);
        return 0;
    }
    if (val > 3)
        return -EINVAL;
    unsigned long mode = ((val & 2ul) << 10) | ((val & 1ul) << 8);
    tsk->thread.fp_exc_mode = mode;
    if (pt_regs* regs = user_regs(tsk); regs && (regs->msr & MSR_FP))
        regs->msr = (regs->msr & ~(MSR_FE0 | MSR_FE1)) | mode;
    return 0;
}

int get_fpexc_mode(task_struct* tsk, unsigned long adr)
{
    unsigned long val;
    if (tsk->thread.fp_exc_mode & PR_FP_EXC_SW_ENABLE) {
        tsk->thread.spefscr_at_trap = arch_read_spefscr();
        val = tsk->thread.fp_exc_mode;
    } else {
        unsigned long m = tsk->thread.fp_exc_mode;
        val = ((m & MSR_FE0) ? 2 : 0) | ((m & MSR_FE1) ? 1 : 0);
    }
    return put_user_word(val, adr);
}

int set_endian(task_struct* tsk, unsigned int val)
{
    pt_regs* regs = user_regs(tsk);
    if (!regs || val != PR_ENDIAN_BIG)
        return -EINVAL;
    regs->msr &= ~1ul;  // MSR[LE]
    return 0;
}

int get_endian(task_struct*, unsigned long) { return -EINVAL; }

int set_unalign_ctl(task_struct* tsk, unsigned int val)
{
    tsk->thread.unaligned_ctl = val;
    return 0;
}

int get_unalign_ctl(task_struct* tsk, unsigned long adr) { return put_user_word(tsk->thread.unaligned_ctl, adr); }

}  // namespace orvek
