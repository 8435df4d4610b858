// The per-task CPU controls reached through exec and the process-control
// calls: the start of a new program, the debug settings, the floating-point
// exception mode, the endianness and the unaligned-access policy.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ptrace.h>

namespace orvek {

struct task_struct;

// fp_exc_mode with this flag holds the SPE exception enables directly.
constexpr unsigned long PR_FP_EXC_SW_ENABLE = 0x80;
constexpr unsigned long PR_FP_EXC_SPE_ENABLES = 0x001f0000;
constexpr unsigned long PR_ENDIAN_BIG = 0;
// Personality flag: the task's address space is laid out without randomness.
constexpr unsigned int ADDR_NO_RANDOMIZE = 0x00040000;
// Personality flag: the mapping area is laid out bottom-up.
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x00200000;

ORVEK_C_BEGIN
void start_thread(pt_regs* regs, unsigned long start, unsigned long sp);
void flush_thread();
void arch_setup_new_exec();
// The initial user stack pointer moved down by a random 0 to 4095 bytes
// (unless the task or the system turned randomisation off), aligned to 16.
unsigned long arch_align_stack(unsigned long sp);
int set_fpexc_mode(task_struct* tsk, unsigned int val);
int get_fpexc_mode(task_struct* tsk, unsigned long adr);
int set_endian(task_struct* tsk, unsigned int val);
int get_endian(task_struct* tsk, unsigned long adr);
int set_unalign_ctl(task_struct* tsk, unsigned int val);
int get_unalign_ctl(task_struct* tsk, unsigned long adr);
// The SPE status and control register (a plain word on the simulated board).
unsigned long arch_read_spefscr();
void arch_write_spefscr(unsigned long v);
ORVEK_C_END

}  // namespace orvek
