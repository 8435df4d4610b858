// The dispatch of a system call and the steps of the way back to user mode:
// the result convention (CR0[SO] and a positive error number), the trace
// hooks, and the pending work (reschedule first, then signals).
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/ptrace.h>
#include <orvek/randomize_kstack.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/syscalls.h>
#include <orvek/traps.h>
#include <orvek/wait.h>

#include <orvek/arch/barrier_nospec.h>
#include <orvek/arch/syscall.h>
#include <orvek/arch/time.h>

namespace orvek {

namespace {

unsigned long thread_flags() { return READ_ONCE(current_thread_info()->flags); }

void clear_thread_flags(unsigned long bits)
{
    // Interrupt handlers set other bits of the same word.
    fetch_andnot(&current_thread_info()->flags, bits);
}

// The call of a task with system-call work (tracing, emulation): the
// tracer's entry stop may change the number or skip the call.
[[gnu::noinline]] long dispatch_traced(pt_regs* regs)
{
    long nr = do_syscall_trace_enter(regs);
    if (static_cast<unsigned long>(nr) >= NR_syscalls)
        return static_cast<long>(regs->gpr[3]);
    barrier_nospec();
    return syscall_handler(static_cast<unsigned long>(nr))(regs);
}

// Interrupts on, then the call: the thread flags are read once, and the
// call without work is one bound check and one indexed call.
[[gnu::always_inline]] inline long dispatch(pt_regs* regs, unsigned long r0)
{
    local_irq_enable();
    if (__builtin_expect(thread_flags() & SYSCALL_WORK_MASK, 0))
        return dispatch_traced(regs);
    if (r0 >= NR_syscalls)
        return -ENOSYS;
    barrier_nospec();
    return syscall_handler(r0)(regs);
}

[[gnu::noinline]] long dispatch_debug(pt_regs* regs, unsigned long r0)
{
    arch_syscall_enter_debug();
    return dispatch(regs, r0);
}

// From the frame check to the handler's result. Rare work leaves by tail
// calls, so the common call builds no stack frame of its own.
[[gnu::always_inline]] inline long run_syscall(pt_regs* regs, unsigned long r0)
{
    BUG_ON(~regs->msr & (MSR_PR | MSR_EE));
    if (arch_syscall_debug_active())
        return dispatch_debug(regs, r0);
    return dispatch(regs, r0);
}

// The two ways to the handler, each out of line so that the one with the
// random offset differs from the other by the offset block alone: the
// handler's frames start below that block, and the seed moves on after it.
[[gnu::noinline]] long run_syscall_plain(pt_regs* regs, unsigned long r0) { return run_syscall(regs, r0); }

[[gnu::noinline]] long run_syscall_offset(pt_regs* regs, unsigned long r0)
{
    void* pad = __builtin_alloca(kstack_offset_bytes(current->thread.kstack_offset_seed));
    __asm__ __volatile__("" ::"r"(pad) : "memory");
    long ret = run_syscall(regs, r0);
    u32& seed = current->thread.kstack_offset_seed;
    seed = kstack_next_seed(seed, get_tbl());
    return ret;
}

// The exit work: reschedule first, then signals and notify-resume work,
// until none is left with interrupts disabled. In line in each of its two
// callers, which are out of line themselves.
[[gnu::always_inline]] inline unsigned long exit_work(unsigned long ret, pt_regs* regs, unsigned long flags)
{
    do {
        local_irq_enable();
        if (flags & TIF_NEED_RESCHED) {
            schedule();
        } else {
            do_notify_resume(regs, flags);
            if (flags & TIF_SIGPENDING)
                ret = EXIT_RESTORE_ALL;
        }
        local_irq_disable();
    } while ((flags = thread_flags()) & EXIT_WORK_MASK);
    return ret;
}

[[gnu::noinline]] unsigned long exit_to_user_slow(unsigned long ret, pt_regs* regs, unsigned long flags)
{
    if (flags & EXIT_WORK_MASK)
        ret = exit_work(ret, regs, flags);
    arch_syscall_exit_to_user();
    return ret;
}

// With interrupts disabled: the thread flags and the task's debug mode are
// tested together, and without work only the address space comes back.
[[gnu::always_inline]] inline unsigned long exit_to_user(unsigned long ret, pt_regs* regs)
{
    unsigned long flags = thread_flags();
    if (__builtin_expect((flags & EXIT_WORK_MASK) || arch_syscall_debug_active(), 0))
        return exit_to_user_slow(ret, regs, flags);
    arch_syscall_exit_window();
    return ret;
}

}  // namespace

ORVEK_C_BEGIN
// With interrupts disabled: the result of a task that asked for a full
// restore or no conversion, or that has system-call work (steps the common
// call never needs), then the exit work and the task's debug settings. The
// address space comes back in the entry code, after this. flags are the
// thread flags read with interrupts disabled. The entry code calls it
// directly when its own read of the flags finds a bit of
// SYSCALL_EXIT_SLOW_MASK, as syscall_exit_prepare would.
unsigned long syscall_exit_work(unsigned long r3, pt_regs* regs, unsigned long flags);
ORVEK_C_END

[[gnu::noinline]] unsigned long syscall_exit_work(unsigned long r3, pt_regs* regs, unsigned long flags)
{
    unsigned long ret = 0;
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
        local_irq_enable();
        do_syscall_trace_leave(regs);
        local_irq_disable();
        ret = EXIT_RESTORE_ALL;
    }
    flags = thread_flags();
    if (flags & EXIT_WORK_MASK)
        ret = exit_work(ret, regs, flags);
    arch_syscall_exit_debug();
    return ret;
}

long do_syscall_trace_enter(pt_regs* regs)
{
    // Audit, seccomp and tracepoints have no effect in this build.
    unsigned long flags = thread_flags();
    if (flags & (TIF_SYSCALL_TRACE | TIF_SYSCALL_EMU)) {
        // The tracer may change the number and the arguments while the task
        // is stopped, or kill it.
        if (current->ptrace_flags & TRACE_ATTACHED) {
            if (ptrace_report_syscall_entry(regs)) {
                if (!(flags & TIF_SYSCALL_EMU))
                    regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
                return -1;
            }
        }
        // An emulated call is not made: the tracer leaves its result in r3.
        if (flags & TIF_SYSCALL_EMU)
            return -1;
    }
    unsigned long nr = regs->gpr[0];
    if (nr >= NR_syscalls) {
        regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
        return -1;
    }
    return static_cast<long>(nr);
}

// A step that ended in a system call is reported on its way out, as the
// debug interrupt would have after the call instruction.
void user_single_step_report(pt_regs* regs) { force_sig_fault(SIGTRAP, 2, regs->nip); }

void do_syscall_trace_leave(pt_regs* regs)
{
    unsigned long flags = thread_flags();
    if (flags & TIF_SINGLESTEP) {
        user_single_step_report(regs);
        return;
    }
    if ((flags & TIF_SYSCALL_TRACE) && (current->ptrace_flags & TRACE_ATTACHED))
        ptrace_report_syscall_exit(regs, 0);
}

// The user address space is already closed by the entry code, which runs
// the common call itself (the same tests as run_syscall, then the table)
// and comes here for every other.
long system_call_exception(pt_regs* regs, unsigned long r0)
{
    if (static_key_enabled(&randomize_kstack_offset))
        return run_syscall_offset(regs, r0);
    return run_syscall_plain(regs, r0);
}

unsigned long interrupt_exit_user_prepare_main(unsigned long ret, pt_regs* regs) { return exit_to_user(ret, regs); }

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

// Interrupts off first, so that the thread flags are read once, with one
// mask, together with the task's debug mode; without work only the result
// is converted. The entry code makes the same tests and conversion inline
// and calls this when a test fails.
unsigned long syscall_exit_prepare(unsigned long r3, pt_regs* regs, long)
{
    regs->result = r3;
    local_irq_disable();
    unsigned long flags = thread_flags();
    if (__builtin_expect((flags & SYSCALL_EXIT_SLOW_MASK) || arch_syscall_debug_active(), 0))
        return syscall_exit_work(r3, regs, flags);
    if (r3 >= static_cast<unsigned long>(-4095)) {
        regs->ccr |= CR0_SO;
        r3 = -r3;
    }
    regs->gpr[3] = r3;
    return 0;
}

}  // namespace orvek
