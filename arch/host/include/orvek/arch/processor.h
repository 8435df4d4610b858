// Tasks on the simulated board: the context switch, the start of a new kernel
// thread and the idle wait.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct kernel_clone_args;

// Saves the running task's registers and kernel stack pointer and resumes
// next where it last switched away (or, the first time, at its start).
// Returns the task that ran just before the caller was switched back in.
// Called with interrupts disabled.
task_struct* __switch_to(task_struct* prev, task_struct* next);

// Builds the first frame of kernel thread p on its stack (p->stack, THREAD_SIZE
// bytes): its first switch-in enters the kernel-thread start, which calls
// schedule_tail with the previous task and then fn(arg). Returning from fn is
// a BUG. Returns 0.
int arch_copy_kernel_thread(task_struct* p, int (*fn)(void*), void* arg);

// The CPU state of a new task p made by the clone call of args: a kernel
// thread's first frame (args->fn); a copy of a user task is -EINVAL, as the
// simulated board runs no user code of its own. Returns 0 or a negative error.
int copy_thread(task_struct* p, const kernel_clone_args* args);

// Copies the record of task src into dst for a fork. The simulated board
// keeps no register state outside the record, so this is a plain copy.
// Returns 0.
int arch_dup_task_struct(task_struct* dst, task_struct* src);

// The idle wait, called with interrupts disabled: returns once an interrupt
// has been taken, with interrupts disabled again. On the simulated board an
// idle CPU advances virtual time to the next event.
void arch_cpu_idle();

// The simulated board has no SPE unit, so no task state is ever left in one:
// nothing to flush or give up (arch/host/kernel/traps.cpp).
void flush_spe_to_thread(task_struct* tsk);
void giveup_spe(task_struct* tsk);

}  // namespace orvek
