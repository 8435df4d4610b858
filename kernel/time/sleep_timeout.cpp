// Nanosecond sleeps on an on-stack hrtimer sleeper: the hrtimeout forms,
// usleep_range and nanosleep with its restart after a signal.
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/ptrace.h>
#include <orvek/restart_block.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>

#include "time_internal.h"

namespace orvek {

// Puts the current task to sleep on an hrtimer in its own stack frame; the sleeper's task pointer
// is null once the timer has expired, which tells a timeout from an early wake-up. A nanosleep
// call first records in the task's restart block where the time left goes, then sleeps in
// do_nanosleep. If a signal cuts a relative sleep short, the clock and absolute expiry are saved
// in that block, so the restart sleeps only for the remainder. The hrtimeout functions leave the
// block alone and report an early wake-up as -EINTR.
int nanosleep_copyout(restart_block* restart, timespec64* ts)
{
    switch (restart->nanosleep.type) {
    case TT_COMPAT:
        if (put_old_timespec32(ts, restart->nanosleep.compat_rmtp))
            return -EFAULT;
        break;
    case TT_NATIVE:
        if (put_timespec64(ts, restart->nanosleep.rmtp))
            return -EFAULT;
        break;
    default:
        BUG();
    }
    return -ERESTART_RESTARTBLOCK;
}

namespace {

__sched int do_nanosleep(hrtimer_sleeper* t, hrtimer_mode mode)
{
    do {
        // The state is set before the timer starts, so an expiry ahead of schedule() makes the
        // task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        hrtimer_sleeper_start_expires(t, mode);
        if (t->task)
            schedule();
        hrtimer_cancel(&t->timer);
        // The timer now holds an absolute expiry: a 10 ms sleep woken after 4 ms goes on for 6 ms,
        // not another 10.
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !task_signal_pending(current));
    __set_current_state(TASK_RUNNING);
    if (!t->task)
        return 0;
    restart_block* restart = &current->restart_block;
    if (restart->nanosleep.type != TT_NONE) {
        ktime_t rem = hrtimer_get_remaining(&t->timer);
        // The time can run out between the wake-up and this check; that counts as a full sleep.
        if (rem <= 0)
            return 0;
        timespec64 rmt = ktime_to_timespec64(rem);
        return nanosleep_copyout(restart, &rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

}  // namespace

__sched int schedule_hrtimeout_range_clock(ktime_t* expires, u64 delta, hrtimer_mode mode, int clock_id)
{
    // Without an expiry only a wake-up ends the sleep, so the result is -EINTR.
    if (!expires) {
        schedule();
        return -EINTR;
    }
    // Nothing to wait for: an expiry of 0 has always passed.
    if (!*expires) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    hrtimer_sleeper t;
    hrtimer_init_sleeper(&t, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_sleeper_start_expires(&t, mode);
    if (t.task)
        schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return !t.task ? 0 : -EINTR;
}

__sched int schedule_hrtimeout_range(ktime_t* expires, u64 delta, hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

__sched int schedule_hrtimeout(ktime_t* expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }

__sched void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
    // Fixed once as an absolute time, so repeated passes do not lengthen the sleep; min 100 and
    // max 150 give now + 100000 ns with a delta of 50000 ns.
    ktime_t exp = ktime_add_ns(ktime_get(), u64(min) * NSEC_PER_USEC);
    u64 delta = u64(u32(max - min)) * NSEC_PER_USEC;
    for (;;) {
        // Set on each pass, because the sleep returns in TASK_RUNNING.
        __set_current_state(long(state));
        // Whatever wakes the task early, it never returns before min.
        if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
            break;
    }
}

long hrtimer_nanosleep(ktime_t rqtp, hrtimer_mode mode, int clockid)
{
    hrtimer_sleeper t;
    hrtimer_init_sleeper(&t, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, rqtp, current->timer_slack_ns);
    int ret = do_nanosleep(&t, mode);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    // An absolute sleep is restarted as it was, without a time left.
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;
    restart_block* restart = &current->restart_block;
    restart->nanosleep.clockid = t.timer.base->clock_id;
    restart->nanosleep.expires = hrtimer_get_expires(&t.timer);
    restart->fn = hrtimer_nanosleep_restart;
    return ret;
}

// The type and user pointer are still in the block, so a second interruption reports the time left
// again.
long hrtimer_nanosleep_restart(restart_block* restart)
{
    hrtimer_sleeper t;
    hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, restart->nanosleep.expires);
    return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

long sys_nanosleep_time32(pt_regs* regs)
{
    auto* rqtp = reinterpret_cast<old_timespec32 __user*>(syscall_arg(regs, 0));
    auto* rmtp = reinterpret_cast<old_timespec32 __user*>(syscall_arg(regs, 1));
    timespec64 tu;
    if (get_old_timespec32(&tu, rqtp))
        return -EFAULT;
    if (!timespec64_valid(&tu))
        return -EINVAL;
    restart_block* restart = &current->restart_block;
    // Stays in place unless an interrupted relative sleep installs hrtimer_nanosleep_restart.
    restart->fn = do_no_restart_syscall;
    restart->nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
    restart->nanosleep.compat_rmtp = rmtp;
    return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

}  // namespace orvek
