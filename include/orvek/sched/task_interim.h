// TODO(interim): the least of the task subsystem the scheduler needs until
// fork, PIDs and the full task record exist: kernel threads made from a
// function, lookup by ID, the stack-end marker and the last reference.
#pragma once

#include <orvek/compiler.h>
#include <orvek/sched.h>

namespace orvek {

constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;

ORVEK_C_BEGIN
// A new kernel thread that runs fn(arg) and then exits, in state new with the
// creator's scheduling parameters (sched_fork); it runs once woken with
// wake_up_new_task. Null when memory runs out.
task_struct* sched_interim_create_thread(int (*fn)(void*), void* arg, const char* name);
// The task with this ID among the boot task and the threads made above, or
// null.
task_struct* find_task_by_vpid(int nr);
// Calls fn for the boot task and every thread made above.
void sched_interim_for_each_task(void (*fn)(task_struct* p, void* arg), void* arg);
void set_task_stack_end_magic(task_struct* t);
unsigned long* end_of_stack(task_struct* t);
// Drops the scheduler's reference on a dead task: frees it if it was made
// above.
void put_task_struct_rcu_user(task_struct* t);
// Sets the signal-pending flag of the current task when a signal is pending:
// nothing to do while no signals exist.
void calculate_sigpending();
// The soft resource limits RLIMIT_NICE and RLIMIT_RTPRIO of a task: 0, the
// default, while no resource limits exist.
unsigned long task_rlimit_nice(const task_struct* p);
unsigned long task_rlimit_rtprio(const task_struct* p);
ORVEK_C_END

}  // namespace orvek
