// Fatal exceptions, the signal-raising path of faults, register dumps and
// the stack walk over the back-chain words of kernel stacks.
#pragma once

#include <orvek/compiler.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/ptrace.h>

namespace orvek {

struct task_struct;

// The exception-reason bits (ESR_*) and the stack-frame words
// (STACK_FRAME_*) are the target's, in <orvek/arch/ptrace.h>.

// The stack walk gives up after this many frames.
constexpr unsigned STACK_WALK_MAX_FRAMES = 65;

ORVEK_C_BEGIN
// The hard-interrupt and soft-interrupt stacks (THREAD_SIZE bytes each),
// null until they are allocated at boot.
extern void* hardirq_ctx;
extern void* softirq_ctx;

// Returns when the oops is not fatal to the system.
void die(const char* str, pt_regs* regs, long err);
void _exception(int signr, pt_regs* regs, int code, unsigned long addr);
void show_signal_msg(int signr, pt_regs* regs, int code, unsigned long addr);

void unknown_exception(pt_regs* regs);
void program_check_exception(pt_regs* regs);
void emulation_assist_interrupt(pt_regs* regs);
void alignment_exception(pt_regs* regs);
void CacheLockingException(pt_regs* regs);
void machine_check_exception(pt_regs* regs);
void WatchdogException(pt_regs* regs);
void spe_unavailable_exception(pt_regs* regs);
void SPEFloatingPointException(pt_regs* regs);
void SPEFloatingPointRoundException(pt_regs* regs);
void __single_step_exception(pt_regs* regs);
// An emulated instruction completes like an executed one: a task that
// single-steps gets its step reported.
void report_pending_step(pt_regs* regs);
void user_single_step_report(pt_regs* regs);

// Performs the misaligned access at the frame's `nip` in software: 1 when
// done, 0 when not handled, -EFAULT for an access fault, -EIO or -EINVAL for
// forms it refuses.
int fix_alignment(pt_regs* regs);
// Emulates the user instruction at `nip` that raised a program check: 0 when
// emulated (the caller advances `nip`), -EINVAL when not emulated, -EFAULT
// when the instruction or its operands could not be reached.
int emulate_instruction(pt_regs* regs);

// The load or store of a port access whose machine check arrived at nip (the
// words there are its sync or trap, then a no-op or an isync), or null when
// the words at nip are no such sequence.
const u32* bad_port_access(const u32* nip);
// Reports the faulted port access behind the frame's nip ("IN from" or "OUT
// to", the port relative to io_base) and resumes at fixup; false, with the
// frame untouched, when nip follows no port access.
bool fixup_bad_port(pt_regs* regs, unsigned long fixup, unsigned long io_base);

void show_regs(pt_regs* regs);
void __show_regs(pt_regs* regs);
void show_stack(task_struct* tsk, unsigned long* sp, const char* loglvl);
void show_user_instructions(pt_regs* regs);
// 1 when n bytes at sp lie on the task's kernel stack or an interrupt stack.
int validate_sp_size(unsigned long sp, task_struct* p, unsigned long nbytes);
// Where a sleeping task waits: the first return address on its stack outside
// the scheduler, or 0.
unsigned long __get_wchan(task_struct* p);

// The module list the fault paths print is <orvek/module.h>'s, the oops
// hooks are <orvek/panic.h>'s, the die notifiers <orvek/notifier.h>'s and
// make_task_dead the task layer's.
// The kernel's way out of a fault it cannot serve: the exception table's
// fix-up for the faulting instruction if it has one, else an oops.
void bad_page_fault(pt_regs* regs, int sig);
// Non-zero for an address inside the scheduler's own text.
int in_sched_functions(unsigned long addr);
// The board's name for the oops header, "" for a record without one; null
// before the board record is chosen (an oops then warns).
const char* arch_machine_name();
ORVEK_C_END

constexpr int DIE_OOPS = 1;
constexpr int DIE_BPT = 4;
constexpr int DIE_SSTEP = 5;

ORVEK_C_BEGIN
// The architecture's exception set-up at start-up.
void trap_init();
ORVEK_C_END

}  // namespace orvek
