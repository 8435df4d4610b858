// Conversions between jiffies, milliseconds, microseconds, nanoseconds, user
// clock ticks and seconds-plus-nanoseconds values. HZ and USER_HZ are both
// 100, so jiffies and user clock ticks are the same unit.
#include <orvek/jiffies.h>
#include <orvek/math64.h>
#include <orvek/time.h>

namespace orvek {

namespace {
constexpr u64 NSEC_PER_JIFFY = 10000000;
constexpr unsigned MSEC_PER_JIFFY = 10;
constexpr unsigned USEC_PER_JIFFY = 10000;
}  // namespace

struct timezone sys_tz;

unsigned int jiffies_to_msecs(unsigned long j) { return unsigned(j * MSEC_PER_JIFFY); }

unsigned int jiffies_to_usecs(unsigned long j) { return unsigned(j * USEC_PER_JIFFY); }

unsigned long __msecs_to_jiffies(unsigned int m)
{
    if (int(m) < 0)
        return MAX_JIFFY_OFFSET;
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
    if (value->tv_sec >= s64(MAX_JIFFY_OFFSET / HZ))
        return (MAX_JIFFY_OFFSET / HZ) * HZ;
    return (unsigned long)(sec * HZ + (u64(value->tv_nsec) + NSEC_PER_JIFFY - 1) / NSEC_PER_JIFFY);
}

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
    if (rem < 0) {
        ts.tv_sec--;
        rem += s32(NSEC_PER_SEC);
    }
    ts.tv_nsec = rem;
    return ts;
}

kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
    timespec64 ts = ns_to_timespec64(nsec);
    return {s32(ts.tv_sec), s32(ts.tv_nsec / 1000)};
}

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

time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour, unsigned int min,
                  unsigned int sec)
{
    unsigned int mon = mon0, year = year0;
    // Months from March, so that the leap day comes last.
    if (int(mon -= 2) <= 0) {
        mon += 12;
        year -= 1;
    }
    s64 days = s64(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + s64(year) * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs)
{
    timespec64 res;
    set_normalized_timespec64(&res, time64_t(u64(lhs.tv_sec) + u64(rhs.tv_sec)), s64(lhs.tv_nsec) + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
        res.tv_sec = TIME64_MAX;
        res.tv_nsec = 0;
    }
    return res;
}

}  // namespace orvek
