// TODO(interim): what the scheduler and its tests still take from the task
// layer's stand-ins: a plain kernel thread made from a function, a walk over
// every task, and the limit queries until resource limits exist.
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
// Calls fn for the boot task and every thread of every process.
void sched_interim_for_each_task(void (*fn)(task_struct* p, void* arg), void* arg);
// The soft resource limits RLIMIT_NICE and RLIMIT_RTPRIO of a task: 0, the
// default, while no resource limits exist.
unsigned long task_rlimit_nice(const task_struct* p);
unsigned long task_rlimit_rtprio(const task_struct* p);
ORVEK_C_END

}  // namespace orvek
