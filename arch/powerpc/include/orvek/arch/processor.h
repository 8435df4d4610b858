// Task CPU state on the board: the context switch, new tasks' first frames
// and the lazy hand-over of the SPE unit.
#pragma once

#include <orvek/sched.h>
#include <orvek/sched/task.h>

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct arch_thread_state;
struct pt_regs;

ORVEK_C_BEGIN
task_struct* __switch_to(task_struct* prev, task_struct* next);
task_struct* _switch(arch_thread_state* prev, arch_thread_state* next);
int copy_thread(task_struct* p, const kernel_clone_args* args);
int arch_copy_kernel_thread(task_struct* p, int (*fn)(void*), void* arg);

void giveup_all(task_struct* tsk);
void flush_all_to_thread(task_struct* tsk);
void giveup_spe(task_struct* tsk);
void __giveup_spe(task_struct* tsk);
void enable_kernel_spe();
void flush_spe_to_thread(task_struct* tsk);
// Store and load the SPE state of a thread record: the upper halves of the
// general registers, the accumulator and SPEFSCR.
void spe_save_state(arch_thread_state* t);
void spe_load_state(arch_thread_state* t);
unsigned long msr_check_and_set(unsigned long bits);
void __msr_check_and_clear(unsigned long bits);
int arch_dup_task_struct(task_struct* dst, task_struct* src);
// The idle wait: the board's power-save hook, entered and left with external
// interrupts disabled.
void arch_cpu_idle();
ORVEK_C_END

extern unsigned long msr_all_available;
extern bool strict_msr_control;

}  // namespace orvek
