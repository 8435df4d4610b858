// System calls made by tests: the frame is built as the board's system-call
// vector builds it, the dispatch and the exit path follow the board's, and
// the result is decoded as user space decodes it. Dispatch and exit are the
// kernel's own.
#include <orvek/arch/atomic.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/syscall.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/thread_state.h>

namespace orvek {

const syscall_fn_t* host_syscall_table;

syscall_fn_t syscall_handler(unsigned long nr)
{
    if (host_syscall_table) {
        syscall_fn_t fn = host_syscall_table[nr];
        return fn ? fn : sys_ni_syscall;
    }
    return sys_call_table[nr];
}

namespace {

// The frame of an entry from user mode: the top 256 bytes of the kernel
// stack, a 16-byte frame header and then the registers.
unsigned long* frame_area(task_struct* t)
{
    return reinterpret_cast<unsigned long*>(static_cast<char*>(t->stack) + THREAD_SIZE - INT_FRAME_SIZE);
}

}  // namespace

// The simulated board has no debug registers and no user-access window to
// switch on entry and exit; of the SPE unit it keeps only the status
// register, as a word (the SPE emulation reads and writes it).
void interrupt_enter_prepare(pt_regs*) {}
void arch_exit_to_user_prepare(pt_regs*) {}
void arch_exit_to_kernel_prepare(pt_regs*) {}
namespace {
unsigned long host_spefscr;
}
unsigned long arch_read_spefscr() { return host_spefscr; }
void arch_write_spefscr(unsigned long v) { host_spefscr = v; }

pt_regs* host_user_frame(task_struct* t) { return reinterpret_cast<pt_regs*>(frame_area(t) + 4); }

long host_syscall(unsigned long nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                  unsigned long a4, unsigned long a5)
{
    task_struct* t = current;
    unsigned long saved_irq = local_irq_save();
    unsigned long* header = frame_area(t);
    pt_regs* regs = host_user_frame(t);
    memset(header, 0, 256);
    header[STACK_FRAME_MARKER_WORD] = STACK_FRAME_REGS_MARKER;
    const unsigned long args[6] = {a0, a1, a2, a3, a4, a5};
    regs->gpr[0] = nr;
    for (unsigned i = 0; i < 6; ++i)
        regs->gpr[3 + i] = args[i];
    regs->orig_r3 = a0;
    regs->msr = MSR_USER;
    regs->trap = TRAP_SYSCALL;
    t->thread.user_frame = reinterpret_cast<unsigned long>(regs);

    long r = system_call_exception(regs, nr);
    syscall_exit_prepare(static_cast<unsigned long>(r), regs, 0);
    header[STACK_FRAME_MARKER_WORD] = 0;
    local_irq_restore(saved_irq);
    return (regs->ccr & CR0_SO) ? -static_cast<long>(regs->gpr[3]) : static_cast<long>(regs->gpr[3]);
}

}  // namespace orvek
