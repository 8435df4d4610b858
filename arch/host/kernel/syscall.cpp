// System calls made by tests: the frame is built as the board's system-call
// vector builds it, the dispatch and the exit path follow the board's, and
// the result is decoded as user space decodes it.
#include <orvek/arch/atomic.h>
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/sched.h>
#include <orvek/string.h>

namespace orvek {

const syscall_fn_t* host_syscall_table;
host_exit_work_hooks host_exit_work;

namespace {

constexpr unsigned long REGS_MARKER = 0x52454753;  // "REGS"
constexpr unsigned long TRAP_SYSCALL = 0xc00;
constexpr unsigned long SYSCALL_WORK = TIF_SYSCALL_TRACE | TIF_SYSCALL_EMU | TIF_SYSCALL_AUDIT | TIF_SECCOMP |
                                       TIF_SYSCALL_TRACEPOINT;
constexpr unsigned long EXIT_WORK = 0x604e;  // reschedule, signals, notify-resume and the reserved bits
constexpr unsigned long RESTORE_ALL = 0x800;

// The frame of an entry from user mode: the top 256 bytes of the kernel
// stack, a 16-byte frame header and then the registers.
unsigned long* frame_area(task_struct* t)
{
    return reinterpret_cast<unsigned long*>(static_cast<char*>(t->stack) + THREAD_SIZE - 256);
}

long sys_ni_syscall(pt_regs*) { return -ENOSYS; }

long system_call_exception(pt_regs* regs, unsigned long r0)
{
    BUG_ON(!(regs->msr & MSR_PR) || !(regs->msr & MSR_EE));
    local_irq_enable();
    // TODO(interim): the trace, audit and seccomp hooks run here when tracing
    // exists; with their work bits set the call proceeds untraced.
    if (r0 >= NR_syscalls)
        return -ENOSYS;
    syscall_fn_t fn = host_syscall_table ? host_syscall_table[r0] : nullptr;
    return (fn ? fn : sys_ni_syscall)(regs);
}

// The return-to-user work, run with interrupts disabled on entry and exit.
unsigned long exit_user_prepare_main(unsigned long ret, pt_regs* regs)
{
    thread_info* ti = current_thread_info();
    unsigned long flags;
    unsigned rounds = 0;
    while ((flags = READ_ONCE(ti->flags)) & EXIT_WORK) {
        // Work that is never done would keep the task from ever returning.
        if (++rounds > 100000)
            panic("return to user: work flags 0x%lx never clear", flags & EXIT_WORK);
        local_irq_enable();
        if (flags & TIF_NEED_RESCHED) {
            if (!host_exit_work.schedule)
                panic("return to user with a reschedule pending and no scheduler");
            host_exit_work.schedule();
        } else {
            if (!host_exit_work.notify_resume)
                panic("return to user with work pending (flags 0x%lx) and no handler", flags);
            host_exit_work.notify_resume(regs, flags);
            if (flags & TIF_SIGPENDING)
                ret = RESTORE_ALL;
        }
        local_irq_disable();
    }
    return ret;
}

unsigned long syscall_exit_prepare(long r3, pt_regs* regs)
{
    thread_info* ti = current_thread_info();
    unsigned long v = static_cast<unsigned long>(r3);
    unsigned long ret = 0;
    regs->result = v;
    unsigned long flags = READ_ONCE(ti->flags);
    if (!(flags & (TIF_RESTOREALL | TIF_NOERROR))) {
        if (v >= static_cast<unsigned long>(-4095)) {
            regs->ccr |= CR0_SO;
            v = -v;
        }
        regs->gpr[3] = v;
    } else {
        if (flags & TIF_RESTOREALL)
            ret = RESTORE_ALL;
        else
            regs->gpr[3] = v;
        arch_fetch_andnot(&ti->flags, TIF_RESTOREALL | TIF_NOERROR);
    }
    if (flags & SYSCALL_WORK)
        ret = RESTORE_ALL;
    local_irq_disable();
    return exit_user_prepare_main(ret, regs);
}

}  // namespace

pt_regs* host_user_frame(task_struct* t) { return reinterpret_cast<pt_regs*>(frame_area(t) + 4); }

long host_syscall(unsigned long nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                  unsigned long a4, unsigned long a5)
{
    task_struct* t = get_current();
    unsigned long saved_irq = local_irq_save();
    unsigned long* header = frame_area(t);
    pt_regs* regs = host_user_frame(t);
    memset(header, 0, 256);
    header[2] = REGS_MARKER;
    const unsigned long args[6] = {a0, a1, a2, a3, a4, a5};
    regs->gpr[0] = nr;
    for (unsigned i = 0; i < 6; ++i)
        regs->gpr[3 + i] = args[i];
    regs->orig_gpr3 = a0;
    regs->msr = MSR_USER;
    regs->trap = TRAP_SYSCALL;
    t->thread.regs = reinterpret_cast<unsigned long>(regs);

    long r = system_call_exception(regs, nr);
    syscall_exit_prepare(r, regs);
    header[2] = 0;
    local_irq_restore(saved_irq);
    return (regs->ccr & CR0_SO) ? -static_cast<long>(regs->gpr[3]) : static_cast<long>(regs->gpr[3]);
}

}  // namespace orvek
