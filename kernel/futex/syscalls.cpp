// The futex system calls: the command dispatcher with its time-out rules,
// the wait-on-many call and the robust-list registration.
#include <orvek/errno.h>
#include <orvek/pid.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/rwsem.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "futex.h"

namespace orvek {

// Maps each command onto the function that does its work, with simpler commands folded into the
// general ones by fixing an argument. What val, val2 and val3 mean depends on the command: val is
// the expected word for a wait but a wake count for a wake. An unknown command gives -ENOSYS.
long do_futex(u32 __user* uaddr, int op, u32 val, ktime_t* timeout, u32 __user* uaddr2, u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = 0;
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    // Just three commands take the real-time clock bit. FUTEX_WAIT with it ends here with -ENOSYS,
    // before the futex word is looked at.
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
            return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_WAIT:
        // The caller's val3 is overwritten: a plain wait answers to every wake bitset and cannot
        // run into the -EINVAL that futex_wait gives for an empty one.
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, int(val), val3);
    case FUTEX_REQUEUE:
        // The null pointer says that there is no expected value. FUTEX_CMP_REQUEUE passes the
        // address of val3 instead, so zero remains a value that can be compared.
        return futex_requeue(uaddr, flags, uaddr2, int(val), int(val2), nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, int(val), int(val2), &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, int(val), int(val2), int(val3));
    case FUTEX_LOCK_PI:
        // Its time-out is always on the real-time clock.
        flags |= FLAGS_CLOCKRT;
        [[fallthrough]];
    case FUTEX_LOCK_PI2:
        return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI:
        val3 = FUTEX_BITSET_MATCH_ANY;
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, int(val), int(val2), &val3, 1);
    default:
        return -ENOSYS;
    }
}

namespace {

// Decides how futex_call reads the fourth system call argument. A command with a time-out has to
// be listed here as well as in do_futex: if it is not, its pointer is passed on as a count and the
// wait has no time limit.
bool futex_cmd_has_timeout(int cmd)
{
    switch (cmd) {
    case FUTEX_WAIT:
    case FUTEX_LOCK_PI:
    case FUTEX_LOCK_PI2:
    case FUTEX_WAIT_BITSET:
    case FUTEX_WAIT_REQUEUE_PI:
        return true;
    default:
        return false;
    }
}

// The plain wait's time-out is relative to now on the monotonic clock; all
// others are absolute already.
int futex_init_timeout(int cmd, const timespec64* ts, ktime_t* t)
{
    if (!timespec64_valid(ts))
        return -EINVAL;
    *t = timespec64_to_ktime(*ts);
    // A 5 s wait begun at monotonic 100 s gets the expiry 105 s. As the expiry is absolute, the
    // retries in futex_wait and a restart after a signal do not lengthen the wait. The safe add
    // caps a huge sum, which would otherwise wrap into the past.
    if (cmd == FUTEX_WAIT)
        *t = ktime_add_safe(ktime_get(), *t);
    return 0;
}

// Decodes the arguments for both time layouts; get_time copies the user's structure and returns
// nonzero on failure. The converted time lives in this frame, so the pointer given to do_futex is
// good for that call only.
template <typename GetTime>
long futex_call(pt_regs* regs, GetTime get_time)
{
    auto* uaddr = reinterpret_cast<u32 __user*>(syscall_arg(regs, 0));
    int op = int(syscall_arg(regs, 1));
    u32 val = u32(syscall_arg(regs, 2));
    unsigned long utime = syscall_arg(regs, 3);
    auto* uaddr2 = reinterpret_cast<u32 __user*>(syscall_arg(regs, 4));
    u32 val3 = u32(syscall_arg(regs, 5));
    int cmd = op & FUTEX_CMD_MASK;
    ktime_t t, *tp = nullptr;
    // A null time-out leaves tp null, which means waiting without a limit. For FUTEX_REQUEUE an
    // argument of 3 is never dereferenced and arrives in do_futex as val2 = 3.
    if (utime && futex_cmd_has_timeout(cmd)) {
        timespec64 ts;
        if (get_time(&ts, utime))
            return -EFAULT;
        int ret = futex_init_timeout(cmd, &ts, &t);
        if (ret)
            return ret;
        tp = &t;
    }
    // For the other commands the pointer argument is a count.
    return do_futex(uaddr, op, val, tp, uaddr2, u32(utime), val3);
}

}  // namespace

long sys_futex(pt_regs* regs)
{
    return futex_call(regs, [](timespec64* ts, unsigned long p) {
        return get_timespec64(ts, reinterpret_cast<const user_timespec64 __user*>(p));
    });
}

long sys_futex_time32(pt_regs* regs)
{
    return futex_call(regs, [](timespec64* ts, unsigned long p) {
        return get_old_timespec32(ts, reinterpret_cast<const old_timespec32 __user*>(p));
    });
}

// ---- futex_waitv ---------------------------------------------------------------

namespace {

// Copies each entry once and checks the kernel's copy, so later writes by user space cannot change
// what was checked. Nothing is queued yet, so an error half-way needs no undoing.
int futex_parse_waitv(futex_vector* futexv, const futex_waitv __user* uwaitv, unsigned int nr)
{
    for (unsigned int i = 0; i < nr; ++i) {
        futex_waitv aux;
        if (copy_from_user(&aux, &uwaitv[i], sizeof aux))
            return -EFAULT;
        if ((aux.flags & ~(FUTEX2_SIZE_U32 | FUTEX2_PRIVATE)) || aux.__reserved)
            return -EINVAL;
        if (!(aux.flags & FUTEX2_SIZE_U32))
            return -EINVAL;
        futexv[i].w = aux;
        futexv[i].q = futex_q_init();
    }
    return 0;
}

}  // namespace

// Returns the index of a woken entry, or a negative error.
long sys_futex_waitv(pt_regs* regs)
{
    auto* waiters = reinterpret_cast<const futex_waitv __user*>(syscall_arg(regs, 0));
    unsigned int nr_futexes = unsigned(syscall_arg(regs, 1));
    unsigned int flags = unsigned(syscall_arg(regs, 2));
    auto* timeout = reinterpret_cast<const user_timespec64 __user*>(syscall_arg(regs, 3));
    int clockid = int(syscall_arg(regs, 4));

    if (flags)
        return -EINVAL;
    // The upper bound also limits the size of the array allocated below.
    if (!nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
        return -EINVAL;
    hrtimer_sleeper to;
    if (timeout) {
        if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC)
            return -EINVAL;
        timespec64 ts;
        if (get_timespec64(&ts, timeout))
            return -EFAULT;
        if (!timespec64_valid(&ts))
            return -EINVAL;
        ktime_t time = timespec64_to_ktime(ts);
        // The timer is only prepared here and starts once the entries have been parsed. From this
        // point every path must reach the cancel at the end, which is why a failed allocation sets
        // ret and does not return.
        futex_setup_timer(&time, &to, clockid == CLOCK_REALTIME ? FLAGS_CLOCKRT : 0, 0);
    }
    auto* futexv = static_cast<futex_vector*>(kcalloc(nr_futexes, sizeof(futex_vector), GFP_KERNEL));
    long ret;
    if (!futexv) {
        ret = -ENOMEM;
    } else {
        ret = futex_parse_waitv(futexv, waiters, nr_futexes);
        if (!ret) {
            if (timeout)
                hrtimer_sleeper_start_expires(&to, HRTIMER_MODE_ABS);
            ret = futex_wait_multiple(futexv, nr_futexes, timeout ? &to : nullptr);
        }
        // futex_wait_multiple dequeues every entry before it returns, on errors too, so no bucket
        // still points into the array.
        kfree(futexv);
    }
    if (timeout)
        futex_cancel_timer(&to);
    return ret;
}

// ---- robust lists --------------------------------------------------------------

long sys_set_robust_list(pt_regs* regs)
{
    auto* head = reinterpret_cast<robust_list_head __user*>(syscall_arg(regs, 0));
    size_t len = size_t(syscall_arg(regs, 1));
    if (len != sizeof(robust_list_head))
        return -EINVAL;
    // Read only at exit or exec: a bad head just ends that walk early.
    current->robust_list = head;
    return 0;
}

long sys_get_robust_list(pt_regs* regs)
{
    int pid = int(syscall_arg(regs, 0));
    auto* head_ptr = reinterpret_cast<u32 __user*>(syscall_arg(regs, 1));
    auto* len_ptr = reinterpret_cast<u32 __user*>(syscall_arg(regs, 2));

    task_struct* p = current;
    if (pid) {
        // The RCU section keeps the found task from being freed until the reference is taken;
        // after that, each way out has to drop it.
        rcu_read_guard rcu;
        p = find_task_by_vpid(pid);
        if (!p)
            return -ESRCH;
        get_task_struct(p);
    } else {
        // The caller's own task is referenced as well, so the exits below need not tell the two
        // cases apart.
        get_task_struct(p);
    }
    // Held across the access check and the read of the pointer, so an exec cannot change the
    // task's credentials between them.
    long ret = down_read_killable(&p->signal->exec_update_lock);
    if (ret) {
        put_task_struct(p);
        return ret;
    }
    if (!ptrace_may_access(p, PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)) {
        up_read(&p->signal->exec_update_lock);
        put_task_struct(p);
        return -EPERM;
    }
    // Taken into a local so that the writes to user memory, which may fault, come after the lock
    // and the reference are dropped.
    u32 head = u32(reinterpret_cast<uintptr_t>(p->robust_list));
    up_read(&p->signal->exec_update_lock);
    put_task_struct(p);
    // The length goes out first: if storing the head then fails, the call returns an error with
    // the length already written.
    if (put_user(u32(sizeof(robust_list_head)), len_ptr))
        return -EFAULT;
    return put_user(head, head_ptr);
}

}  // namespace orvek
