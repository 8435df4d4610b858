// Record offsets and sizes for the assembly sources. This file is compiled to
// assembly only (never linked); each DEFINE leaves a "->NAME value" line that
// the build turns into <generated/asm-offsets.h>.
#include <orvek/sched.h>

#include <cstddef>

#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %0\"" ::"i"(val))

namespace orvek {

void asm_offsets()
{
    DEFINE(TASK_THREAD, offsetof(task_struct, thread));
    DEFINE(THREAD_SIZE, THREAD_SIZE);
}

}  // namespace orvek
