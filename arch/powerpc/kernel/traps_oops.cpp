// The oops path, the signal-raising path of faults and the handlers of the
// exceptions that belong to no other layer: program checks (traps, BUG and
// WARN sites, illegal and privileged instructions), alignment, cache locking
// and unknown exceptions.
#include <orvek/module.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/panic.h>
#include <orvek/preempt.h>
#include <orvek/mm_types.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/stacktrace.h>
#include <orvek/syscalls.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

// Turns processor exceptions into one of three outcomes: the instruction is repaired or emulated
// and stepped past, the current task is signalled, or the kernel oopses. After
// interrupt_enter_prepare, a handler decides from the saved registers and typically hands an
// unresolved fault to _exception, which sends kernel-mode faults to die and user-mode faults to
// the signal path. A successfully emulated instruction also goes through report_pending_step, so a
// task being single-stepped still sees that step.
constexpr unsigned long TRAP_SYSTEM_RESET = 0x100;
constexpr unsigned long KERNEL_BASE = 0xc0000000;
constexpr unsigned long NMI_OR_IRQ_MASK = 0x00ffff00;
constexpr unsigned long UNALIGN_SIGBUS = 0x2;
constexpr unsigned long DBCR0_IC = 0x08000000;

int die_nest_count;
int die_counter;

const char* signame(int signr)
{
    switch (signr) {
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGSEGV: return "segfault";
    case SIGTRAP: return "unhandled trap";
    default: return "unknown signal";
    }
}

// Interrupts come back on only if the interrupted context had them on; enabling them regardless
// would break a region that runs with them off.
void cond_irq_enable(pt_regs* regs)
{
    if (regs->msr & MSR_EE)
        local_irq_enable();
}

// A second for the console to show the report before the system panics or
// the task ends.
void oops_wait()
{
    // Busy-waits 1000 times 1000 microseconds rather than sleeping, because die may get here from
    // interrupt context.
    for (int i = 0; i < 1000; ++i)
        udelay(1000);
}

}  // namespace

// Prints the report with local interrupts off, then decides whether the caller survives. It can
// return, so callers must be ready to continue afterwards. Here err is the signal number; it is
// printed and later becomes the exit code of the dying task.
void die(const char* str, pt_regs* regs, long err)
{
    oops_enter();
    unsigned long flags = local_irq_save();
    ++die_nest_count;
    console_verbose();
    bust_spinlocks(1);
    // An oops before the board record is chosen names no board.
    const char* machine = arch_machine_name();
    WARN_ON(!machine);
    printk("Oops: %s, sig: %ld [#%d]\n", str, err, ++die_counter);
    printk("%s PAGE_SIZE=%luK%s%s%s%s%s%s %s\n", "BE", 4ul, "", "", "", "", "", "", machine ? machine : "");
    // A notifier that claims the event suppresses the module and register dump, and the zeroed err
    // makes the check further down return instead of ending the task.
    if (notify_die(DIE_OOPS, str, regs, err, 255, SIGSEGV) == NOTIFY_STOP) {
        err = 0;
    } else {
        print_modules();
        show_regs(regs);
    }
    bust_spinlocks(0);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    --die_nest_count;
    oops_exit();
    printk("\n");
    local_irq_restore(flags);

    if (regs->trap == TRAP_SYSTEM_RESET || !err)
        return;
    task_struct* t = current;
    // The mask skips the low byte, which holds the preemption depth: a count of 0x00000001 does
    // not match, while 0x00010000, one hard interrupt deep, does. The idle task and init wait too.
    if ((preempt_count() & NMI_OR_IRQ_MASK) || panic_on_oops || t->pid == 0 || t->tgid == 1)
        oops_wait();
    if (panic_on_oops)
        panic("Fatal exception");
    make_task_dead(static_cast<int>(err));
}

void show_signal_msg(int signr, pt_regs* regs, int code, unsigned long addr)
{
    // One budget is shared by all tasks. The limiter is tested last in the condition below, so
    // signals that would not be reported anyway use none of it.
    static constinit ratelimit rs = {.interval = 500, .burst = 10};
    // Only signals the task does not handle are worth a report.
    if (!show_unhandled_signals || !unhandled_signal(current, signr) || !__ratelimit(&rs))
        return;
    pr_info("%s[%d]: %s (%d) at %lx nip %lx lr %lx code %x", current->comm, current->pid, signame(signr), signr,
            addr, regs->nip, regs->link, code);
    print_vma_addr(KERN_CONT " in ", regs->nip);
    pr_cont("\n");
    show_user_instructions(regs);
}

// For a kernel-mode fault signr only labels the oops, and the return after die matters because die
// may come back; without it the current task would be signalled for a fault that was not its own.
void _exception(int signr, pt_regs* regs, int code, unsigned long addr)
{
    if (!user_mode(regs)) {
        die("Exception in kernel mode", regs, signr);
        return;
    }
    show_signal_msg(signr, regs, code, addr);
    current->thread.last_fault_code = static_cast<unsigned long>(code);
    force_sig_fault(signr, code, addr);
}

void unknown_exception(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap);
    _exception(SIGTRAP, regs, 5, 0);
}

// An emulated instruction never ran on the processor, so no hardware step exception follows it.
// Call this after advancing nip, so that the step is reported at the next instruction.
void report_pending_step(pt_regs* regs)
{
    if (current->thread.debug_state.dbcr0 & DBCR0_IC)
        __single_step_exception(regs);
}

namespace {

void do_program_check(pt_regs* regs)
{
    unsigned long reason = regs->dsisr;
    if (reason & ESR_FP) {
        _exception(SIGFPE, regs, 0, regs->nip);
        return;
    }
    // A trap instruction is a debugger breakpoint, a BUG or WARN site, or a user trap, and is
    // tried in that order.
    if (reason & ESR_PTR) {
        if (notify_die(DIE_BPT, "breakpoint", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
            return;
        unsigned long bugaddr = regs->nip;
        // With translation off the address is the physical one.
        if (bugaddr < KERNEL_BASE && !(regs->msr & 0x20))
            bugaddr += KERNEL_BASE;
        // A WARN site resumes after its 4-byte trap instruction; leaving nip in place would hit
        // the same trap again. Any other result falls through, which in kernel mode ends in die.
        if (!user_mode(regs) && report_bug(bugaddr, regs) == BUG_TRAP_TYPE_WARN) {
            regs->nip += 4;
            return;
        }
        cond_irq_enable(regs);
        _exception(SIGTRAP, regs, 1, regs->nip);
        return;
    }
    // Only user-mode instructions are emulated. A result other than 0 or -EFAULT falls through to
    // SIGILL, whose code depends on whether the privileged bit is set.
    if (user_mode(regs) && (reason & (ESR_PIL | ESR_PPR | ESR_PUO))) {
        cond_irq_enable(regs);
        int r = emulate_instruction(regs);
        if (r == 0) {
            regs->nip += 4;
            report_pending_step(regs);
            return;
        }
        if (r == -EFAULT) {
            _exception(SIGSEGV, regs, 1, regs->nip);
            return;
        }
    }
    if (reason & ESR_PPR)
        _exception(SIGILL, regs, 5, regs->nip);
    else
        _exception(SIGILL, regs, 1, regs->nip);
}

}  // namespace

void program_check_exception(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    do_program_check(regs);
}

// This vector supplies its own reason bits, overwriting dsisr, so do_program_check takes the
// emulation path for user mode. ESR_PPR stays clear, so a failed emulation gives SIGILL with code
// 1, not 5.
void emulation_assist_interrupt(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    regs->dsisr = ESR_PIL | ESR_PUO;
    do_program_check(regs);
}

void alignment_exception(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    cond_irq_enable(regs);
    int sig = SIGBUS;
    int code = 1;
    // A task that asked for SIGBUS skips the fix-up. Otherwise 1 means the access was completed in
    // software, -EFAULT switches the signal to SIGSEGV with code 2, and other results keep SIGBUS
    // with code 1.
    if (!(current->thread.unaligned_ctl & UNALIGN_SIGBUS)) {
        int r = fix_alignment(regs);
        if (r == 1) {
            regs->nip += 4;
            report_pending_step(regs);
            return;
        }
        if (r == -EFAULT) {
            sig = SIGSEGV;
            code = 2;
        }
    }
    if (user_mode(regs)) {
        _exception(sig, regs, code, regs->dar);
    } else {
        bad_page_fault(regs, sig);
    }
}

void CacheLockingException(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    if (regs->dsisr & (ESR_DLK | ESR_ILK))
        _exception(SIGILL, regs, 5, regs->nip);
}

// Reached directly from report_pending_step as well as for a real step. The step bit is cleared
// first, so one request yields one report even when a notifier consumes it.
void __single_step_exception(pt_regs* regs)
{
    current->thread.debug_state.dbcr0 &= ~DBCR0_IC;
    if (notify_die(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
        return;
    _exception(SIGTRAP, regs, 2, regs->nip);
}

}  // namespace orvek
