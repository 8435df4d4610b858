// The page-fault handler behind the storage and TLB-error exceptions: a user
// or kernel access to a user mapping is resolved by the memory-mapping layer;
// a bad user access is signalled to the task; a bad kernel access takes the
// kernel error path (fault_oops.cpp): the exception table's fix-up (the
// user-copy routines) or an oops.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/extable.h>
#include <orvek/irqflags.h>
#include <orvek/mm_types.h>
#include <orvek/page_layout.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/arch/ptrace.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>
#include <orvek/signum.h>
#include <orvek/syscalls.h>
#include <orvek/traps.h>
#include <orvek/uaccess.h>
#include <orvek/arch/cputable.h>
#include <orvek/arch/user_window.h>
#include <orvek/arch/mmu.h>

namespace orvek {

namespace {

constexpr int SEGV_MAPERR = 1;
constexpr int SEGV_ACCERR = 2;
constexpr int BUS_ADRERR = 2;


// The user id of the task's subjective credentials; there is only the
// initial user namespace, whose ids map to themselves.
int fault_uid() { return int(current->subjective_cred->uid); }

int bad_area_nosemaphore(pt_regs* regs, unsigned long address, int code = SEGV_MAPERR)
{
    if (!user_mode(regs))
        return SIGSEGV;
    force_sig_fault(SIGSEGV, code, address);
    return 0;
}

int bad_access(pt_regs* regs, unsigned long address)
{
    mmap_read_unlock(current->mm);
    return bad_area_nosemaphore(regs, address, SEGV_ACCERR);
}

// Read from the fault's flags, which stay live across the look-up anyway, so
// that the kind of access is not also held in registers of its own. The
// store case is laid out in line: it is the first touch of every anonymous
// page.
// The flag of the VMA each kind of access needs (any of them for a read) is
// tested by a branch of its own, so that no truth value is formed.
[[gnu::always_inline]] inline bool access_error(unsigned int flags, const vm_area_struct* vma)
{
    unsigned long vm_flags = vma->vm_flags;
    if (unlikely(flags & FAULT_FLAG_INSTRUCTION)) {
        if (!(vm_flags & VM_EXEC))
            return true;
    } else if (likely(flags & FAULT_FLAG_WRITE)) {
        if (unlikely(!(vm_flags & VM_WRITE)))
            return true;
    } else if (!(vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
        return true;
    }
    return false;
}

// Kernel-mode faults that are never resolved: execution of non-user or user
// pages, kernel addresses, and user accesses with the user window closed.
bool bad_kernel_fault(pt_regs* regs, unsigned long address, bool is_exec, bool is_write)
{
    if (is_exec) {
        printk_ratelimited(KERN_CRIT "kernel tried to execute %s page (%lx) - exploit attempt? (uid: %d)\n",
                           address >= TASK_SIZE ? "exec-protected" : "user", address, fault_uid());
        return true;
    }
    if (address >= TASK_SIZE)
        return true;
    if (user_window_guarded() && regs->saved_pid == 0) {
        printk_ratelimited(KERN_CRIT "Kernel attempted to %s user page (%lx) - exploit attempt? (uid: %d)\n",
                           is_write ? "write" : "read", address, fault_uid());
        if (search_exception_tables(regs->nip))
            WARN(1, "Bug: %s fault blocked by KUAP!", is_write ? "Write" : "Read");
        return true;
    }
    return false;
}

int mm_fault_error(pt_regs* regs, unsigned long address, unsigned int fault)
{
    task_struct* tsk = current;
    if (fatal_signal_pending(tsk) && !user_mode(regs))
        return SIGKILL;
    if (fault & VM_FAULT_OOM) {
        if (!user_mode(regs))
            return SIGSEGV;
        pagefault_out_of_memory();
        return 0;
    }
    if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
        if (!user_mode(regs))
            return SIGBUS;
        tsk->thread.last_fault_code = BUS_ADRERR;
        force_sig_fault(SIGBUS, BUS_ADRERR, address);
        return 0;
    }
    if (fault & VM_FAULT_SIGSEGV)
        return bad_area_nosemaphore(regs, address);
    BUG();
}

// A user access above the user range, reported out of line so that the
// handler keeps nothing for the report.
[[gnu::noinline, gnu::cold]] void report_user_kernel_access(unsigned long address)
{
    task_struct* tsk = current;
    printk_ratelimited(KERN_CRIT "%s[%d]: User access of kernel address (%lx) - exploit attempt? (uid: %d)\n",
                       tsk->comm, tsk->pid, address, fault_uid());
}

// Returns 0 when the fault was handled, else the signal for the kernel
// error path.
int ___do_page_fault(pt_regs* regs, unsigned long address, unsigned long error_code)
{
    bool is_exec = trap_number(regs) == TRAP_INSTRUCTION_STORAGE;
    // The saved MSR is read once for both the mode and the interrupt state.
    unsigned long msr = regs->msr;
    bool is_user = msr & MSR_PR;
    bool is_write = error_code & ESR_ST;
    // The task is read from its register at each use rather than kept in a
    // saved register of the handler: it does not change while the fault is
    // handled.
    mm_struct* mm = current->mm;

    if (is_user && address >= TASK_SIZE && address != ~0ul)
        report_user_kernel_access(address);

    if (!is_user && bad_kernel_fault(regs, address, is_exec, is_write))
        return SIGSEGV;

    if (faulthandler_disabled() || !mm) {
        if (is_user)
            printk_ratelimited(KERN_ERR "Page fault in user mode with faulthandler_disabled()=%d mm=%p\n",
                               int(faulthandler_disabled()), static_cast<void*>(mm));
        return bad_area_nosemaphore(regs, address);
    }

    // A fault from user mode always has interrupts on: enabling them again
    // is the in-line case.
    if (likely(msr & MSR_EE))
        local_irq_enable();

    unsigned int flags = FAULT_FLAG_DEFAULT;
    if (is_user)
        flags |= FAULT_FLAG_USER;
    if (is_write)
        flags |= FAULT_FLAG_WRITE;
    if (is_exec)
        flags |= FAULT_FLAG_INSTRUCTION;

    for (;;) {
        vm_area_struct* vma = lock_mm_and_find_vma(mm, address, regs);
        if (!vma)
            return bad_area_nosemaphore(regs, address);
        if (unlikely(access_error(flags, vma)))
            return bad_access(regs, address);

        unsigned int fault = handle_mm_fault(vma, address, flags, regs);
        if (fault & VM_FAULT_RETRY) {
            bool user = flags & FAULT_FLAG_USER;
            if (fatal_signal_pending(current))
                return user ? 0 : SIGBUS;
            if (user && signal_pending(current))
                return 0;
        }
        if (fault & VM_FAULT_COMPLETED)
            return 0;
        if (fault & VM_FAULT_RETRY) {
            flags |= FAULT_FLAG_TRIED;
            continue;
        }
        mmap_read_unlock(mm);
        if (fault & VM_FAULT_ERROR)
            return mm_fault_error(regs, address, fault);
        return 0;
    }
}

}  // namespace

void do_page_fault(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    int sig = ___do_page_fault(regs, regs->dar, regs->dsisr);
    if (sig)
        bad_page_fault(regs, sig);
}

}  // namespace orvek
