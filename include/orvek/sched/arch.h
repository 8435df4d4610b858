// What the scheduler needs of the architecture: the context switch, the
// first frame of a kernel thread, the idle wait and the nanosecond clock.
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
