// Futexes as the task and memory-mapping layers call them at exit and exec.
//
// TODO(interim): the least of the futex calls that the address-space release
// needs, until futexes exist: no task waits on a futex, so a wake finds no
// waiter and the exit and exec clean-ups have nothing to release.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;

constexpr unsigned int FLAGS_SHARED = 0x1;
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

ORVEK_C_BEGIN
// Wakes up to nr_wake waiters on the futex word; the number woken.
int futex_wake(u32 __user* uaddr, unsigned int flags, int nr_wake, u32 bitset);
// Releases the robust and PI futex state of an exiting or exec-ing task.
void futex_exit_release(task_struct* tsk);
void futex_exec_release(task_struct* tsk);
ORVEK_C_END

}  // namespace orvek
