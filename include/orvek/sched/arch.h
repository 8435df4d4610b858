// What the scheduler needs of the architecture: the context switch, the
// first frame of a kernel thread, the idle wait, the nanosecond clock and the
// address-space switch.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#if __has_include(<orvek/arch/processor.h>) && __has_include(<orvek/arch/time.h>)
#include <orvek/arch/processor.h>
#include <orvek/arch/time.h>
#else
// TODO(interim): a target whose half of these headers is not written yet
// gets the declarations of the interface, so that portable code compiles.
namespace orvek {
struct task_struct;
ORVEK_C_BEGIN
task_struct* __switch_to(task_struct* prev, task_struct* next);
int arch_copy_kernel_thread(task_struct* p, int (*fn)(void*), void* arg);
void arch_cpu_idle();
u64 sched_clock();
ORVEK_C_END
}  // namespace orvek
#endif

namespace orvek {
struct mm_struct;
struct task_struct;
ORVEK_C_BEGIN
// Loads next's address-space number and page-table root for tsk; interrupts
// are off.
void switch_mm_irqs_off(mm_struct* prev, mm_struct* next, task_struct* tsk);
ORVEK_C_END
}  // namespace orvek
