// Conversions between jiffies, milliseconds, microseconds, nanoseconds, user
// clock ticks and seconds-plus-nanoseconds values. HZ and USER_HZ are both
// 100, so jiffies and user clock ticks are the same unit.
#include <orvek/arch/atomic.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/math64.h>
#include <orvek/syscalls.h>
#include <orvek/time.h>

namespace orvek {

namespace {
// Converts between the kernel's time units and carries time values across the system call
// boundary. The conversions are plain arithmetic without shared state; those that turn a timeout
// into jiffies round up, while nanosecond counts are rounded down. The copy helpers translate
// between timespec64, itimerspec64 or timex and the user layouts, and report a failed copy as
// -EFAULT. The system calls at the end take their arguments from the saved registers and pass them
// to the do_ functions, which copy, check and then read or set the clock. The time zone in sys_tz
// is the state they share.
constexpr u64 NSEC_PER_JIFFY = 10000000;
constexpr unsigned MSEC_PER_JIFFY = 10;
constexpr unsigned USEC_PER_JIFFY = 10000;
}  // namespace

struct timezone sys_tz;

// The result is cut to 32 bits and wraps after 2^32 ms, about 49.7 days.
unsigned int jiffies_to_msecs(unsigned long j) { return unsigned(j * MSEC_PER_JIFFY); }

// Wraps after 2^32 microseconds, about 71.6 minutes.
unsigned int jiffies_to_usecs(unsigned long j) { return unsigned(j * USEC_PER_JIFFY); }

unsigned long __msecs_to_jiffies(unsigned int m)
{
    // A timeout with the top bit set, such as -1 passed as unsigned, stands for the longest wait.
    if (int(m) < 0)
        return MAX_JIFFY_OFFSET;
    // Rounds up so that a wait is not cut short: 0 gives 0, 1 and 10 give 1, 11 gives 2.
    return (m + MSEC_PER_JIFFY - 1) / MSEC_PER_JIFFY;
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
    // The 32-bit wrapped value of MAX_JIFFY_OFFSET jiffies in microseconds.
    if (u > unsigned(MAX_JIFFY_OFFSET * USEC_PER_JIFFY))
        return MAX_JIFFY_OFFSET;
    return (u + USEC_PER_JIFFY - 1) / USEC_PER_JIFFY;
}

unsigned long timespec64_to_jiffies(const timespec64* value)
{
    u64 sec = u64(value->tv_sec);
    // Compared before the multiplication, so that large seconds cannot overflow it; the cap is a
    // whole number of seconds.
    if (value->tv_sec >= s64(MAX_JIFFY_OFFSET / HZ))
        return (MAX_JIFFY_OFFSET / HZ) * HZ;
    // A started jiffy counts in full: 1 s and 1 ns give 100 + 1 = 101.
    return (unsigned long)(sec * HZ + (u64(value->tv_nsec) + NSEC_PER_JIFFY - 1) / NSEC_PER_JIFFY);
}

// For example, 123 jiffies are 1230000000 ns, which splits into 1 s and 230000000 ns.
void jiffies_to_timespec64(unsigned long j, timespec64* value)
{
    u32 rem;
    value->tv_sec = s64(div_u64_rem(u64(j) * NSEC_PER_JIFFY, u32(NSEC_PER_SEC), &rem));
    value->tv_nsec = long(rem);
}

unsigned long jiffies_to_clock_t(unsigned long x) { return x; }

unsigned long clock_t_to_jiffies(unsigned long x) { return x; }

u64 jiffies_64_to_clock_t(u64 x) { return x; }

u64 jiffies64_to_nsecs(u64 j) { return j * NSEC_PER_JIFFY; }

u64 jiffies64_to_msecs(u64 j) { return j * MSEC_PER_JIFFY; }

// Rounds down, unlike the timeout conversions: 19999999 ns is 1 jiffy.
u64 nsecs_to_jiffies64(u64 n) { return div64_u64(n, NSEC_PER_JIFFY); }

unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)(nsecs_to_jiffies64(n)); }

u64 nsec_to_clock_t(u64 x) { return div64_u64(x, NSEC_PER_JIFFY); }

timespec64 ns_to_timespec64(s64 nsec)
{
    timespec64 ts = {0, 0};
    if (!nsec)
        return ts;
    s32 rem;
    ts.tv_sec = div_s64_rem(nsec, s32(NSEC_PER_SEC), &rem);
    // Division rounds toward zero, so a negative time leaves a negative remainder; borrowing a
    // second keeps tv_nsec in 0 to 999999999. For -1 ns, 0 s and -1 become -1 s and 999999999.
    if (rem < 0) {
        ts.tv_sec--;
        rem += s32(NSEC_PER_SEC);
    }
    ts.tv_nsec = rem;
    return ts;
}

// The microseconds are never negative, because ns_to_timespec64 has already borrowed from the
// seconds; the seconds are cut to 32 bits.
kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
    timespec64 ts = ns_to_timespec64(nsec);
    return {s32(ts.tv_sec), s32(ts.tv_nsec / 1000)};
}

// Carries or borrows one second per step, so the running time grows with the size of nsec. With
// sec 5 and nsec -1 the result is 4 s and 999999999 ns.
void set_normalized_timespec64(timespec64* ts, time64_t sec, s64 nsec)
{
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = long(nsec);
}

// Gives the seconds since 1970-01-01 00:00:00 for a Gregorian date, with months and days counted
// from 1. Hour 24 or second 60 simply carries over into the following time.
time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour, unsigned int min,
                  unsigned int sec)
{
    unsigned int mon = mon0, year = year0;
    // Months from March, so that the leap day comes last.
    if (int(mon -= 2) <= 0) {
        // January and February become months 11 and 12 of the year before, and March becomes month
        // 1.
        mon += 12;
        year -= 1;
    }
    // The term 367 * mon / 12 supplies the uneven month lengths, and the constant moves day zero
    // to 1970. For 1970-01-01, mon is 11 and year 1969: 492 - 19 + 4 + 336 + 1 = 814, plus 718685
    // is 719499, so days is 0.
    s64 days = s64(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + s64(year) * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs)
{
    // Unsigned arithmetic: the seconds may wrap, which the test below sees.
    u64 sec = u64(lhs.tv_sec) + u64(rhs.tv_sec);
    s64 nsec = s64(lhs.tv_nsec) + rhs.tv_nsec;
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    timespec64 res = {time64_t(sec), long(nsec)};
    // For non-negative inputs a sum smaller than either operand means that the seconds wrapped,
    // and the result is held at the largest time instead.
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
        res.tv_sec = TIME64_MAX;
        res.tv_nsec = 0;
    }
    return res;
}

}  // namespace orvek

// Copies to and from the user layouts, and the time-of-day system calls.

#include <orvek/errno.h>
#include <orvek/ptrace.h>
#include <orvek/security.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "time_internal.h"

namespace orvek {

// *ts is written only after the whole structure was copied, so a fault leaves it unchanged. The
// range of the nanoseconds is not checked here.
int get_timespec64(timespec64* ts, const user_timespec64 __user* uts)
{
    user_timespec64 kts;
    if (copy_from_user(&kts, uts, sizeof(kts)))
        return -EFAULT;
    ts->tv_sec = kts.tv_sec;
    // Only the low 32 bits of the nanoseconds count.
    ts->tv_nsec = long(s32(kts.tv_nsec));
    return 0;
}

int put_timespec64(const timespec64* ts, user_timespec64 __user* uts)
{
    user_timespec64 kts = {ts->tv_sec, s64(ts->tv_nsec)};
    return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(timespec64* ts, const old_timespec32 __user* uts)
{
    old_timespec32 t;
    if (copy_from_user(&t, uts, sizeof(t)))
        return -EFAULT;
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

int put_old_timespec32(const timespec64* ts, old_timespec32 __user* uts)
{
    // Seconds that do not fit in 32 bits wrap: 2147483648 is stored as -2147483648.
    old_timespec32 t = {s32(ts->tv_sec), s32(ts->tv_nsec)};
    return copy_to_user(uts, &t, sizeof(t)) ? -EFAULT : 0;
}

int get_itimerspec64(itimerspec64* it, const user_itimerspec64 __user* uit)
{
    using R = user_itimerspec64;
    // The two halves are copied one after the other, so a fault on the second leaves it_interval
    // already filled; *it is complete only when 0 is returned.
    int ret = get_timespec64(&it->it_interval, user_field<const user_timespec64>(uit, offsetof(R, it_interval)));
    return ret ? ret : get_timespec64(&it->it_value, user_field<const user_timespec64>(uit, offsetof(R, it_value)));
}

int put_itimerspec64(const itimerspec64* it, user_itimerspec64 __user* uit)
{
    using R = user_itimerspec64;
    // A fault on the second half likewise leaves the interval already written to user memory.
    int ret = put_timespec64(&it->it_interval, user_field<user_timespec64>(uit, offsetof(R, it_interval)));
    return ret ? ret : put_timespec64(&it->it_value, user_field<user_timespec64>(uit, offsetof(R, it_value)));
}

int get_old_itimerspec32(itimerspec64* its, const old_itimerspec32 __user* uits)
{
    using R = old_itimerspec32;
    int ret = get_old_timespec32(&its->it_interval, user_field<const old_timespec32>(uits, offsetof(R, it_interval)));
    return ret ? ret
               : get_old_timespec32(&its->it_value, user_field<const old_timespec32>(uits, offsetof(R, it_value)));
}

int put_old_itimerspec32(const itimerspec64* its, old_itimerspec32 __user* uits)
{
    using R = old_itimerspec32;
    int ret = put_old_timespec32(&its->it_interval, user_field<old_timespec32>(uits, offsetof(R, it_interval)));
    return ret ? ret : put_old_timespec32(&its->it_value, user_field<old_timespec32>(uits, offsetof(R, it_value)));
}

int get_old_timex32(timex* txc, const old_timex32 __user* utp)
{
    old_timex32 tx32;
    // Clears the fields that the 32-bit layout does not supply, and leaves an all-zero structure
    // if the copy fails.
    memset(txc, 0, sizeof(*txc));
    if (copy_from_user(&tx32, utp, sizeof(tx32)))
        return -EFAULT;
    txc->modes = tx32.modes;
    txc->offset = tx32.offset;
    txc->freq = tx32.freq;
    txc->maxerror = tx32.maxerror;
    txc->esterror = tx32.esterror;
    txc->status = tx32.status;
    txc->constant = tx32.constant;
    txc->precision = tx32.precision;
    txc->tolerance = tx32.tolerance;
    txc->time.tv_sec = tx32.time.tv_sec;
    txc->time.tv_usec = tx32.time.tv_usec;
    txc->tick = tx32.tick;
    txc->ppsfreq = tx32.ppsfreq;
    txc->jitter = tx32.jitter;
    txc->shift = tx32.shift;
    txc->stabil = tx32.stabil;
    txc->jitcnt = tx32.jitcnt;
    txc->calcnt = tx32.calcnt;
    txc->errcnt = tx32.errcnt;
    txc->stbcnt = tx32.stbcnt;
    txc->tai = tx32.tai;
    return 0;
}

int put_old_timex32(old_timex32 __user* utp, const timex* txc)
{
    old_timex32 tx32;
    // Zeroes bytes that no assignment below reaches, so that no old stack contents are copied to
    // user space.
    memset(&tx32, 0, sizeof(tx32));
    tx32.modes = txc->modes;
    // From here on the wide fields are narrowed to their low 32 bits.
    tx32.offset = s32(txc->offset);
    tx32.freq = s32(txc->freq);
    tx32.maxerror = s32(txc->maxerror);
    tx32.esterror = s32(txc->esterror);
    tx32.status = txc->status;
    tx32.constant = s32(txc->constant);
    tx32.precision = s32(txc->precision);
    tx32.tolerance = s32(txc->tolerance);
    tx32.time.tv_sec = s32(txc->time.tv_sec);
    tx32.time.tv_usec = s32(txc->time.tv_usec);
    tx32.tick = s32(txc->tick);
    tx32.ppsfreq = s32(txc->ppsfreq);
    tx32.jitter = s32(txc->jitter);
    tx32.shift = txc->shift;
    tx32.stabil = s32(txc->stabil);
    tx32.jitcnt = s32(txc->jitcnt);
    tx32.calcnt = s32(txc->calcnt);
    tx32.errcnt = s32(txc->errcnt);
    tx32.stbcnt = s32(txc->stbcnt);
    tx32.tai = txc->tai;
    return copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

namespace {

long do_time32(s32 __user* tloc)
{
    s32 i = s32(ktime_get_real_seconds());
    // The pointer is optional, but a fault on a given one replaces the time as the result.
    if (tloc && copy_to_user(tloc, &i, sizeof(i)))
        return -EFAULT;
    // A time after 2038 is negative as 32 bits, and still no error.
    fetch_or(&current_thread_info()->flags, TIF_NOERROR);
    return i;
}

long do_stime32(s32 __user* tptr)
{
    s32 t;
    if (copy_from_user(&t, tptr, sizeof(t)))
        return -EFAULT;
    timespec64 tv = {t, 0};
    // The permission check comes before the clock is touched.
    int err = cap_settime(&tv, nullptr);
    if (err)
        return err;
    do_settimeofday64(&tv);
    return 0;
}

// Either pointer may be null. The time is written first, so a fault on the zone can still leave
// *tv filled in.
long do_gettimeofday(kernel_old_timeval __user* tv, struct timezone __user* tz)
{
    if (tv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        kernel_old_timeval v = {s32(ts.tv_sec), s32(ts.tv_nsec / 1000)};
        if (copy_to_user(tv, &v, sizeof(v)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

// Until the first time zone is set, one that comes without a time warps the
// clock from local time.
bool tz_first_set = true;

}  // namespace

int do_sys_settimeofday64(const timespec64* tv, const struct timezone* tz)
{
    // An invalid time is refused before the permission check and before the zone is changed.
    if (tv && !timespec64_valid_settod(tv))
        return -EINVAL;
    int error = cap_settime(tv, tz);
    if (error)
        return error;
    if (tz) {
        // The zone may lie at most 15 hours, or 900 minutes, to either side of UTC.
        if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
            return -EINVAL;
        sys_tz = *tz;
        // The vDSO records hold their own copy of the zone, which has to follow sys_tz.
        update_vsyscall_tz();
        if (tz_first_set) {
            // Cleared even when a time comes with the zone, so only the very first zone set can
            // warp the clock.
            tz_first_set = false;
            if (!tv)
                timekeeping_warp_clock();
        }
    }
    if (tv) {
        error = do_settimeofday64(tv);
        return error;
    }
    return 0;
}

namespace {

long do_settimeofday(kernel_old_timeval __user* tv, struct timezone __user* tz)
{
    timespec64 new_ts;
    struct timezone new_tz;
    if (tv) {
        kernel_old_timeval v;
        if (copy_from_user(&v, tv, sizeof(v)))
            return -EFAULT;
        // As unsigned, a negative value becomes very large, so one comparison covers both ends of
        // the range: -1 turns into 4294967295 and is refused.
        if (u32(v.tv_usec) > 999999)
            return -EINVAL;
        new_ts.tv_sec = v.tv_sec;
        new_ts.tv_nsec = long(v.tv_usec) * 1000;
    }
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    // A null pointer is passed on as null, which lets the callee tell a zone-only call from one
    // that also sets the time.
    return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long do_adjtimex_time32(old_timex32 __user* utp)
{
    timex txc;
    if (get_old_timex32(&txc, utp))
        return -EFAULT;
    int ret = do_adjtimex(&txc);
    // The structure is copied back whatever do_adjtimex returned, and a fault here takes the place
    // of that result.
    if (put_old_timex32(utp, &txc))
        return -EFAULT;
    return ret;
}

}  // namespace

long sys_time32(pt_regs* regs) { return do_time32(syscall_arg_ptr<s32>(regs, 0)); }

long sys_stime32(pt_regs* regs) { return do_stime32(syscall_arg_ptr<s32>(regs, 0)); }

long sys_gettimeofday(pt_regs* regs)
{
    return do_gettimeofday(syscall_arg_ptr<kernel_old_timeval>(regs, 0), syscall_arg_ptr<struct timezone>(regs, 1));
}

long sys_settimeofday(pt_regs* regs)
{
    return do_settimeofday(syscall_arg_ptr<kernel_old_timeval>(regs, 0), syscall_arg_ptr<struct timezone>(regs, 1));
}

long sys_adjtimex_time32(pt_regs* regs) { return do_adjtimex_time32(syscall_arg_ptr<old_timex32>(regs, 0)); }

EXPORT_SYMBOL(clock_t_to_jiffies);
EXPORT_SYMBOL(jiffies64_to_msecs);
EXPORT_SYMBOL(jiffies64_to_nsecs);
EXPORT_SYMBOL(jiffies_64_to_clock_t);
EXPORT_SYMBOL(jiffies_to_clock_t);
EXPORT_SYMBOL(jiffies_to_msecs);
EXPORT_SYMBOL(jiffies_to_timespec64);
EXPORT_SYMBOL(jiffies_to_usecs);
EXPORT_SYMBOL(mktime64);
EXPORT_SYMBOL(__msecs_to_jiffies);
EXPORT_SYMBOL(ns_to_kernel_old_timeval);
EXPORT_SYMBOL(ns_to_timespec64);
EXPORT_SYMBOL(nsecs_to_jiffies);
EXPORT_SYMBOL(nsecs_to_jiffies64);
EXPORT_SYMBOL(set_normalized_timespec64);
EXPORT_SYMBOL(timespec64_to_jiffies);
EXPORT_SYMBOL(__usecs_to_jiffies);

}  // namespace orvek
