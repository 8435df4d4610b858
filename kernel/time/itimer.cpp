// The classic interval timers of a process: real (wall-clock time,
// SIGALRM), virtual (user CPU time, SIGVTALRM) and profiling (user and
// system CPU time, SIGPROF), and alarm. The real timer is an hrtimer in
// the process record; the CPU ones expire in the tick-driven CPU-timer
// check.
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/posix-timers.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/syscalls.h>
#include <orvek/tick.h>
#include <orvek/time.h>
#include <orvek/uaccess.h>

#include "posix_timers.h"

// Reads and sets the interval timers of the calling process. The system calls convert between the
// user's microsecond layout and itimerspec64, and do_getitimer and do_setitimer pick the timer by
// its number. The real timer is cancelled and restarted as an hrtimer, while the two CPU timers
// keep an absolute expiry in signal->it that is compared with sampled CPU time. sys_alarm is a
// one-shot setting of the real timer, so the two calls replace each other's setting. Timer state
// is read and changed with interrupts disabled.
ORVEK_HIDE_SIGNAL_MACROS
#include <orvek/signum_undef.h>

namespace orvek {

namespace {

constexpr int ITIMER_REAL_WHICH = 0;
constexpr int ITIMER_VIRTUAL_WHICH = 1;
constexpr int ITIMER_PROF_WHICH = 2;

// The user layout: interval, then value, each seconds and microseconds.
struct kernel_old_itimerval {
    kernel_old_timeval it_interval;
    kernel_old_timeval it_value;
};
static_assert(sizeof(kernel_old_itimerval) == 16);

timespec64 itimer_get_remtime(hrtimer* timer)
{
    ktime_t rem = __hrtimer_get_remaining(timer, true);
    // Expired but its callback has not run yet: about to fire.
    if (hrtimer_active(timer)) {
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    } else {
        rem = 0;
    }
    return ktime_to_timespec64(rem);
}

void get_cpu_itimer(task_struct* tsk, unsigned int clock_id, itimerspec64* value)
{
    cpu_itimer* it = &tsk->signal->it[clock_id];
    unsigned long flags = local_irq_save();
    u64 val = it->expires;
    u64 interval = it->incr;
    if (val) {
        u64 samples[CPUCLOCK_MAX];
        thread_group_sample_cputime(tsk, samples);
        u64 t = samples[clock_id];
        // The stored expiry is absolute CPU time: 50 ms with 30 ms used leaves 20 ms. If it has
        // been reached but not yet handled, one tick is reported, because 0 would mean that the
        // timer is off.
        val = t < val ? val - t : u64(TICK_PERIOD_NS);
    }
    local_irq_restore(flags);
    value->it_value = ns_to_timespec64(s64(val));
    value->it_interval = ns_to_timespec64(s64(interval));
}

int do_getitimer(int which, itimerspec64* value)
{
    task_struct* tsk = current;
    switch (which) {
    case ITIMER_REAL_WHICH: {
        unsigned long flags = local_irq_save();
        value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
        value->it_interval = ktime_to_timespec64(tsk->signal->real_incr);
        local_irq_restore(flags);
        return 0;
    }
    case ITIMER_VIRTUAL_WHICH:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        return 0;
    case ITIMER_PROF_WHICH:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        return 0;
    default:
        return -EINVAL;
    }
}

kernel_old_timeval timespec_to_timeval(const timespec64& ts)
{
    return {s32(ts.tv_sec), s32(ts.tv_nsec / 1000)};
}

int put_itimerval(kernel_old_itimerval __user* o, const itimerspec64* i)
{
    kernel_old_itimerval v = {timespec_to_timeval(i->it_interval), timespec_to_timeval(i->it_value)};
    return copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

// Nanoseconds clamped to the signed 64-bit range.
u64 timespec64_to_ns_clamped(const timespec64& ts)
{
    // Tested before the multiplication, which could overflow for such large second counts.
    if (ts.tv_sec >= KTIME_SEC_MAX)
        return u64(KTIME_MAX);
    if (ts.tv_sec <= -KTIME_SEC_MAX)
        return u64(-KTIME_MAX - 1);
    return u64(ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec);
}

void set_cpu_itimer(task_struct* tsk, unsigned int clock_id, const itimerspec64* value, itimerspec64* ovalue)
{
    cpu_itimer* it = &tsk->signal->it[clock_id];
    u64 nval = timespec64_to_ns_clamped(value->it_value);
    u64 ninterval = timespec64_to_ns_clamped(value->it_interval);
    unsigned long flags = local_irq_save();
    u64 oval = it->expires;
    u64 ointerval = it->incr;
    // Skipped only if the timer was off and stays off.
    if (oval || nval) {
        // The timer fires at the first tick after the time has passed.
        if (nval > 0)
            nval += u64(TICK_PERIOD_NS);
        // Both values go in by pointer, so what the call leaves in them is what gets stored in
        // expires and reported as the old value.
        set_process_cpu_timer(tsk, clock_id, &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    local_irq_restore(flags);
    if (ovalue) {
        ovalue->it_value = ns_to_timespec64(s64(oval));
        ovalue->it_interval = ns_to_timespec64(s64(ointerval));
    }
}

// The cast turns a negative microsecond count into a huge unsigned one, so a single comparison
// rejects both ends of the range.
bool timeval_valid(const kernel_old_timeval& tv) { return tv.tv_sec >= 0 && u32(tv.tv_usec) < 1000000u; }

}  // namespace

// Signals the process whose signal record contains the timer. It does not restart the timer, so
// one start gives one SIGALRM from here, whatever real_incr holds.
hrtimer_restart it_real_fn(hrtimer* timer)
{
    signal_struct* sig = container_of(timer, signal_struct, real_timer);
    kill_pid_info(SIGALRM, SIGINFO_KERNEL, sig->pids[PIDTYPE_TGID]);
    return HRTIMER_NORESTART;
}

int do_setitimer(int which, itimerspec64* value, itimerspec64* ovalue)
{
    task_struct* tsk = current;
    switch (which) {
    case ITIMER_REAL_WHICH: {
        hrtimer* timer = &tsk->signal->real_timer;
        for (;;) {
            // The guard lives for one pass of the loop. On continue it is released, so interrupts
            // return to the caller's state and the running callback can finish before the next
            // try.
            irq_save_guard irq;
            // Must be read before the cancel, after which the timer would count as inactive and
            // the remaining time would be 0.
            if (ovalue) {
                ovalue->it_value = itimer_get_remtime(timer);
                ovalue->it_interval = ktime_to_timespec64(tsk->signal->real_incr);
            }
            // A running callback sends its signal first; then try again.
            if (hrtimer_try_to_cancel(timer) < 0)
                continue;
            ktime_t expires = timespec64_to_ktime(value->it_value);
            if (expires != 0) {
                tsk->signal->real_incr = timespec64_to_ktime(value->it_interval);
                hrtimer_start(timer, expires, HRTIMER_MODE_REL);
            } else {
                // A zero value disarms the timer, and the interval passed along with it is
                // dropped.
                tsk->signal->real_incr = 0;
            }
            return 0;
        }
    }
    case ITIMER_VIRTUAL_WHICH:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF_WHICH:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

long sys_getitimer(pt_regs* regs)
{
    itimerspec64 get_buffer = {};
    int error = do_getitimer(int(syscall_arg(regs, 0)), &get_buffer);
    // The buffer is copied out only on success, so an invalid timer number leaves the user's
    // memory untouched.
    if (!error && put_itimerval(syscall_arg_ptr<kernel_old_itimerval>(regs, 1), &get_buffer))
        error = -EFAULT;
    return error;
}

long sys_setitimer(pt_regs* regs)
{
    int which = int(syscall_arg(regs, 0));
    auto* value = syscall_arg_ptr<const kernel_old_itimerval>(regs, 1);
    auto* ovalue = syscall_arg_ptr<kernel_old_itimerval>(regs, 2);
    // Zeroed because a null value pointer skips the copy below: the request then acts as a zero
    // timeout and disarms the timer.
    itimerspec64 set_buffer = {}, get_buffer = {};
    if (value) {
        kernel_old_itimerval v;
        if (copy_from_user(&v, value, sizeof(v)))
            return -EFAULT;
        if (!timeval_valid(v.it_value) || !timeval_valid(v.it_interval))
            return -EINVAL;
        set_buffer.it_value = {v.it_value.tv_sec, long(v.it_value.tv_usec) * 1000};
        set_buffer.it_interval = {v.it_interval.tv_sec, long(v.it_interval.tv_usec) * 1000};
    } else {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                    current->comm);
        }
    }
    // The old value is gathered only if the user wants it. If copying it out fails, the call
    // returns -EFAULT although the new setting is already in force.
    int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
    if (error || !ovalue)
        return error;
    return put_itimerval(ovalue, &get_buffer);
}

long sys_alarm(pt_regs* regs)
{
    unsigned int seconds = unsigned(syscall_arg(regs, 0));
    // Limits the timeout to the largest signed 32-bit value; larger requests are shortened, not
    // refused.
    if (seconds > 0x7fffffffu)
        seconds = 0x7fffffffu;
    itimerspec64 it_new = {{0, 0}, {s64(seconds), 0}}, it_old = {};
    do_setitimer(ITIMER_REAL_WHICH, &it_new, &it_old);
    // A pending alarm never reads as 0 seconds left.
    unsigned int oldalarm = unsigned(it_old.it_value.tv_sec);
    // Rounds to the nearest second, but never down to 0: 3.4 s left gives 3, 3.6 s gives 4 and 0.2
    // s gives 1.
    if ((!oldalarm && it_old.it_value.tv_nsec) || it_old.it_value.tv_nsec >= 500000000)
        oldalarm++;
    return long(oldalarm);
}

}  // namespace orvek

ORVEK_RESTORE_SIGNAL_MACROS
