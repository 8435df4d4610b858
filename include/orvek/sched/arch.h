// What the scheduler needs of the architecture: the context switch, the
// first frame of a kernel thread, the idle wait, the nanosecond clock and the
// address-space switch.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <orvek/arch/processor.h>
#include <orvek/arch/time.h>

namespace orvek {
struct mm_struct;
struct task_struct;
ORVEK_C_BEGIN
// Loads next's address-space number and page-table root for tsk; interrupts
// are off.
void switch_mm_irqs_off(mm_struct* prev, mm_struct* next, task_struct* tsk);
ORVEK_C_END
}  // namespace orvek
