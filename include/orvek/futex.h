// Futexes: user-space locks that enter the kernel only to sleep and wake.
//
// The user ABI: a futex is an aligned 32-bit word. For PI and robust futexes
// it holds the owner's thread ID in bits 0-29, the owner-died bit 30 and the
// waiters bit 31. A thread registers the head of the list of robust locks it
// holds, which the kernel walks when the thread exits or execs.
#pragma once

#include <orvek/compiler.h>
#include <orvek/futex_ops.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/sched.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;

// The futex word of PI and robust futexes.
constexpr u32 FUTEX_WAITERS = 0x80000000;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// Flags of one futex_waitv entry, and the most entries of one call.
constexpr u32 FUTEX2_SIZE_U32 = 0x02;
constexpr u32 FUTEX2_PRIVATE = 0x80;
constexpr unsigned FUTEX_WAITV_MAX = 128;

// The operations' internal flags: a shared futex, a time-out on the
// real-time clock, a time-out stored in the restart record.
constexpr unsigned int FLAGS_SHARED = 0x1;
constexpr unsigned int FLAGS_CLOCKRT = 0x2;
constexpr unsigned int FLAGS_HAS_TIMEOUT = 0x4;

// Futex exit states of a task.
constexpr unsigned int FUTEX_STATE_OK = 0;
constexpr unsigned int FUTEX_STATE_EXITING = 1;
constexpr unsigned int FUTEX_STATE_DEAD = 2;

// The most robust-list entries walked at exit.
constexpr unsigned ROBUST_LIST_LIMIT = 2048;

// One entry of the wait-on-many call (24 bytes, native order).
struct futex_waitv {
    u64 val;      // expected value; the low 32 bits are compared
    u64 uaddr;    // the word's address in the low 32 bits
    u32 flags;    // FUTEX2_SIZE_U32, optionally FUTEX2_PRIVATE
    u32 __reserved;
};
static_assert(sizeof(futex_waitv) == 24);

// The registered head of a thread's robust list (12 bytes). Bit 0 of every
// entry pointer marks a PI futex.
struct robust_list {
    u32 next;
};
struct robust_list_head {
    robust_list list;    // the first entry; the list ends where it points back here
    s32 futex_offset;    // from an entry's address to its futex word
    u32 list_op_pending; // the entry being taken or released, or 0
};
static_assert(sizeof(robust_list_head) == 12);

ORVEK_C_BEGIN
// Wakes up to nr_wake waiters whose bitset shares a bit with bitset (at
// least one when any matches): the number woken or a negative error.
int futex_wake(u32 __user* uaddr, unsigned int flags, int nr_wake, u32 bitset);
// The futex clean-up of a task at exit, at exec, and when the exit path is
// entered a second time.
void futex_exit_release(task_struct* tsk);
void futex_exec_release(task_struct* tsk);
void futex_exit_recursive(task_struct* tsk);
// The dispatcher behind the futex calls; timeout is absolute (ns) or null.
long do_futex(u32 __user* uaddr, int op, u32 val, ktime_t* timeout, u32 __user* uaddr2, u32 val2, u32 val3);
// System calls 221 futex_time32, 422 futex, 449 futex_waitv, 299
// get_robust_list and 300 set_robust_list.
long sys_futex_time32(pt_regs* regs);
long sys_futex(pt_regs* regs);
long sys_futex_waitv(pt_regs* regs);
long sys_get_robust_list(pt_regs* regs);
long sys_set_robust_list(pt_regs* regs);
ORVEK_C_END

// A new task holds no robust list and no PI state.
inline void futex_init_task(task_struct* tsk)
{
    tsk->robust_list = nullptr;
    INIT_LIST_HEAD(&tsk->pi_state_list);
    tsk->pi_state_cache = nullptr;
    tsk->futex_state = FUTEX_STATE_OK;
    tsk->futex_exit_mutex = __MUTEX_INITIALIZER(tsk->futex_exit_mutex);
}

}  // namespace orvek
