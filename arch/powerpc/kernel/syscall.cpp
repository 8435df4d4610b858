// The dispatch of a system call and the steps of the way back to user mode:
// the result convention (CR0[SO] and a positive error number), the trace
// hooks, and the pending work (reschedule first, then signals).
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/randomize_kstack.h>
#include <orvek/sched.h>
#include <orvek/syscalls.h>
#include <orvek/wait.h>

#include <orvek/arch/barrier_nospec.h>
#include <orvek/arch/syscall.h>
#include <orvek/arch/time.h>

namespace orvek {

namespace {

unsigned long thread_flags() { return __atomic_load_n(&current_thread_info()->flags, __ATOMIC_RELAXED); }

void clear_thread_flags(unsigned long bits)
{
    // Interrupt handlers set other bits of the same word.
    __atomic_fetch_and(&current_thread_info()->flags, ~bits, __ATOMIC_SEQ_CST);
}

long dispatch(pt_regs* regs, unsigned long r0)
{
    if (thread_flags() & SYSCALL_WORK_MASK) {
        long nr = do_syscall_trace_enter(regs);
        if (static_cast<unsigned long>(nr) >= NR_syscalls)
            return static_cast<long>(regs->gpr[3]);
        r0 = static_cast<unsigned long>(nr);
    }
    if (r0 >= NR_syscalls)
        return -ENOSYS;
    barrier_nospec();
    return syscall_handler(r0)(regs);
}

}  // namespace

long do_syscall_trace_enter(pt_regs* regs)
{
    // TODO(interim): the tracer's entry stop and system-call emulation come
    // with ptrace; audit, seccomp and tracepoints have no effect in this build.
    unsigned long nr = regs->gpr[0];
    if (nr >= NR_syscalls) {
        regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
        return -1;
    }
    return static_cast<long>(nr);
}

void do_syscall_trace_leave(pt_regs*)
{
    // TODO(interim): single-step and exit-stop reports come with ptrace.
}

long system_call_exception(pt_regs* regs, unsigned long r0)
{
    interrupt_enter_prepare(regs);
    if (static_key_enabled(&randomize_kstack_offset)) {
        // The handler's frames start below this block.
        void* pad = __builtin_alloca(kstack_offset_bytes(current->thread.kstack_offset_seed));
        __asm__ __volatile__("" ::"r"(pad) : "memory");
    }
    BUG_ON(!(regs->msr & MSR_PR) || !(regs->msr & MSR_EE));
    local_irq_enable();
    long ret = dispatch(regs, r0);
    if (static_key_enabled(&randomize_kstack_offset)) {
        u32& seed = current->thread.kstack_offset_seed;
        seed = kstack_next_seed(seed, get_tbl());
    }
    return ret;
}

unsigned long interrupt_exit_user_prepare_main(unsigned long ret, pt_regs* regs)
{
    unsigned long flags;
    while ((flags = thread_flags()) & EXIT_WORK_MASK) {
        local_irq_enable();
        if (flags & TIF_NEED_RESCHED) {
            schedule();
        } else {
            do_notify_resume(regs, flags);
            if (flags & TIF_SIGPENDING)
                ret = EXIT_RESTORE_ALL;
        }
        local_irq_disable();
    }
    arch_exit_to_user_prepare(regs);
    return ret;
}

unsigned long interrupt_exit_user_prepare(pt_regs* regs)
{
    BUG_ON(!(regs->msr & MSR_EE));
    local_irq_disable();
    return interrupt_exit_user_prepare_main(0, regs);
}

unsigned long interrupt_exit_kernel_prepare(pt_regs* regs)
{
    bool emulate_store = thread_flags() & TIF_EMULATE_STACK_STORE;
    local_irq_disable();
    if (emulate_store) {
        clear_thread_flags(TIF_EMULATE_STACK_STORE);
        return 1;
    }
    arch_exit_to_kernel_prepare(regs);
    return 0;
}

unsigned long syscall_exit_prepare(unsigned long r3, pt_regs* regs, long)
{
    unsigned long ret = 0;
    regs->result = r3;
    unsigned long flags = thread_flags();
    if (!(flags & (TIF_RESTOREALL | TIF_NOERROR))) {
        if (r3 >= static_cast<unsigned long>(-4095)) {
            regs->ccr |= CR0_SO;
            r3 = -r3;
        }
        regs->gpr[3] = r3;
    } else {
        if (flags & TIF_RESTOREALL)
            ret = EXIT_RESTORE_ALL;
        else
            regs->gpr[3] = r3;
        clear_thread_flags(TIF_RESTOREALL | TIF_NOERROR);
    }
    if (flags & SYSCALL_WORK_MASK) {
        do_syscall_trace_leave(regs);
        ret = EXIT_RESTORE_ALL;
    }
    local_irq_disable();
    return interrupt_exit_user_prepare_main(ret, regs);
}

}  // namespace orvek
