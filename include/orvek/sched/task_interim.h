// TODO(interim): what the scheduler's tests and benchmarks still take from
// the task layer's stand-ins: a plain kernel thread made from a function,
// with the task caches made on first use, as they run no start-up sequence.
#pragma once

#include <orvek/compiler.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>

namespace orvek {

ORVEK_C_BEGIN
// A new kernel thread that runs fn(arg) and then exits, not yet started; it
// runs once woken with wake_up_new_task and is reaped by nobody's wait: it is
// released at its exit. Null when memory runs out.
task_struct* sched_interim_create_thread(int (*fn)(void*), void* arg, const char* name);
ORVEK_C_END

}  // namespace orvek
