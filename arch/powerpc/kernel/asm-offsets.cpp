// Record offsets and sizes for the assembly sources. This file is compiled to
// assembly only (never linked); each DEFINE leaves a "->NAME value" line that
// the build turns into <generated/asm-offsets.h>.
#include <orvek/arch/cputable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/syscall.h>
#include <orvek/errno.h>
#include <orvek/jump_label.h>
#include <orvek/sched.h>

#include <cstddef>

#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %0\"" ::"i"(val))

namespace orvek {

void asm_offsets()
{
    DEFINE(TASK_THREAD, offsetof(task_struct, thread));
    DEFINE(TASK_STACK, offsetof(task_struct, stack));
    DEFINE(THREAD_SIZE, THREAD_SIZE);
    DEFINE(TI_FLAGS, offsetof(thread_info, flags));
    DEFINE(TI_LOCAL_FLAGS, offsetof(thread_info, local_flags));

    // Fields of arch_thread_state.
    DEFINE(THREAD_KSP, offsetof(arch_thread_state, kernel_sp));
    DEFINE(THREAD_REGS, offsetof(arch_thread_state, user_frame));
    DEFINE(THREAD_SCRATCH, offsetof(arch_thread_state, entry_scratch));
    DEFINE(THREAD_PGDIR, offsetof(arch_thread_state, page_dir));
    DEFINE(THREAD_SPE_HIGH, offsetof(arch_thread_state, spe_high));
    DEFINE(THREAD_SPE_ACC, offsetof(arch_thread_state, spe_acc));
    DEFINE(THREAD_SPE_USED, offsetof(arch_thread_state, spe_used));
    DEFINE(THREAD_USER_PID, offsetof(arch_thread_state, user_pid));
    DEFINE(THREAD_DBCR0, offsetof(arch_thread_state, debug_state.dbcr0));
    // The system-call path's common-case tests.
    DEFINE(ASM_NR_SYSCALLS, NR_syscalls);
    DEFINE(ASM_ENOSYS, ENOSYS);
    DEFINE(ASM_MSR_PR_EE, MSR_PR | MSR_EE);
    DEFINE(ASM_CR0_SO, CR0_SO);
    DEFINE(ASM_SYSCALL_WORK_MASK, SYSCALL_WORK_MASK);
    DEFINE(ASM_SYSCALL_EXIT_SLOW_MASK, SYSCALL_EXIT_SLOW_MASK);
    DEFINE(STATIC_KEY_ENABLED, offsetof(static_key, enabled));

    // MMU features that select code of the assembly sources.
    DEFINE(ASM_MMU_FTR_KUAP, MMU_FTR_KUAP);

    // The exception frame: a stack-frame header, then pt_regs.
    DEFINE(INT_FRAME_SIZE, INT_FRAME_SIZE);
    DEFINE(STACK_INT_FRAME_REGS, STACK_FRAME_OVERHEAD);
    DEFINE(STACK_FRAME_REGS_MARKER, STACK_FRAME_REGS_MARKER);
    DEFINE(STACK_INT_FRAME_MARKER, STACK_FRAME_MARKER_WORD * 4);
#define FRAME(name, field) DEFINE(name, STACK_FRAME_OVERHEAD + offsetof(pt_regs, field))
    FRAME(GPR0, gpr[0]);
    FRAME(_NIP, nip);
    FRAME(_MSR, msr);
    FRAME(ORIG_GPR3, orig_r3);
    FRAME(_CTR, ctr);
    FRAME(_LINK, link);
    FRAME(_XER, xer);
    FRAME(_CCR, ccr);
    FRAME(_TRAP, trap);
    FRAME(_DAR, dar);
    FRAME(_DSISR, dsisr);
    FRAME(RESULT, result);
    FRAME(SAVED_PID, saved_pid);
    FRAME(MAS0, mas0);
    FRAME(MAS1, mas1);
    FRAME(MAS2, mas2);
    FRAME(MAS3, mas3);
    FRAME(MAS6, mas6);
    FRAME(_SRR0, srr0);
    FRAME(_SRR1, srr1);
    FRAME(_CSRR0, csrr0);
    FRAME(_CSRR1, csrr1);
    FRAME(_DSRR0, dsrr0);
    FRAME(_DSRR1, dsrr1);
#undef FRAME
}

}  // namespace orvek
