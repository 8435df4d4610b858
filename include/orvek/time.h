// Seconds-and-nanoseconds time values, their user layouts, calendar
// conversion and the time-of-day system calls.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/ktime.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;

using time64_t = s64;

// The host C library defines the clock ids as macros; they are hidden while
// the enumerators are declared.
#pragma push_macro("CLOCK_REALTIME")
#undef CLOCK_REALTIME
#pragma push_macro("CLOCK_MONOTONIC")
#undef CLOCK_MONOTONIC
#pragma push_macro("CLOCK_PROCESS_CPUTIME_ID")
#undef CLOCK_PROCESS_CPUTIME_ID
#pragma push_macro("CLOCK_THREAD_CPUTIME_ID")
#undef CLOCK_THREAD_CPUTIME_ID
#pragma push_macro("CLOCK_MONOTONIC_RAW")
#undef CLOCK_MONOTONIC_RAW
#pragma push_macro("CLOCK_REALTIME_COARSE")
#undef CLOCK_REALTIME_COARSE
#pragma push_macro("CLOCK_MONOTONIC_COARSE")
#undef CLOCK_MONOTONIC_COARSE
#pragma push_macro("CLOCK_BOOTTIME")
#undef CLOCK_BOOTTIME
#pragma push_macro("CLOCK_REALTIME_ALARM")
#undef CLOCK_REALTIME_ALARM
#pragma push_macro("CLOCK_BOOTTIME_ALARM")
#undef CLOCK_BOOTTIME_ALARM
#pragma push_macro("CLOCK_TAI")
#undef CLOCK_TAI
enum : int {
    CLOCK_REALTIME = 0,
    CLOCK_MONOTONIC = 1,
    CLOCK_PROCESS_CPUTIME_ID = 2,
    CLOCK_THREAD_CPUTIME_ID = 3,
    CLOCK_MONOTONIC_RAW = 4,
    CLOCK_REALTIME_COARSE = 5,
    CLOCK_MONOTONIC_COARSE = 6,
    CLOCK_BOOTTIME = 7,
    CLOCK_REALTIME_ALARM = 8,
    CLOCK_BOOTTIME_ALARM = 9,
    CLOCK_TAI = 11,
    MAX_CLOCKS = 16,
};
#pragma pop_macro("CLOCK_REALTIME")
#pragma pop_macro("CLOCK_MONOTONIC")
#pragma pop_macro("CLOCK_PROCESS_CPUTIME_ID")
#pragma pop_macro("CLOCK_THREAD_CPUTIME_ID")
#pragma pop_macro("CLOCK_MONOTONIC_RAW")
#pragma pop_macro("CLOCK_REALTIME_COARSE")
#pragma pop_macro("CLOCK_MONOTONIC_COARSE")
#pragma pop_macro("CLOCK_BOOTTIME")
#pragma pop_macro("CLOCK_REALTIME_ALARM")
#pragma pop_macro("CLOCK_BOOTTIME_ALARM")
#pragma pop_macro("CLOCK_TAI")

// The largest settable wall-clock second: 30 years of uptime below the
// largest time value.
constexpr s64 TIME_SETTOD_SEC_MAX = KTIME_SEC_MAX - 946080000;
constexpr s64 TIME64_MAX = 0x7fffffffffffffffll;
// The seconds of a calendar day, which counts no leap second.
constexpr s64 SECS_PER_DAY = 86400;

struct timespec64 {
    time64_t tv_sec;
    long tv_nsec;  // 0-999999999 where the time code produces it
};

inline bool timespec64_equal(const timespec64& a, const timespec64& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct itimerspec64 {
    timespec64 it_interval;
    timespec64 it_value;
};

// User layouts of the 32-bit ABI (native byte order on the board).
struct user_timespec64 {
    s64 tv_sec;
    s64 tv_nsec;
};
static_assert(sizeof(user_timespec64) == 16);

struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
static_assert(sizeof(old_timespec32) == 8);

struct user_itimerspec64 {
    user_timespec64 it_interval;
    user_timespec64 it_value;
};
static_assert(sizeof(user_itimerspec64) == 32);

struct old_itimerspec32 {
    old_timespec32 it_interval;
    old_timespec32 it_value;
};
static_assert(sizeof(old_itimerspec32) == 16);

struct kernel_old_timeval {
    s32 tv_sec;
    s32 tv_usec;
};
static_assert(sizeof(kernel_old_timeval) == 8);

struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
static_assert(sizeof(timezone) == 8);

// The 32-bit user form of the clock-adjustment record.
struct old_timex32 {
    u32 modes;
    s32 offset;
    s32 freq;
    s32 maxerror;
    s32 esterror;
    s32 status;
    s32 constant;
    s32 precision;
    s32 tolerance;
    kernel_old_timeval time;
    s32 tick;
    s32 ppsfreq;
    s32 jitter;
    s32 shift;
    s32 stabil;
    s32 jitcnt;
    s32 calcnt;
    s32 errcnt;
    s32 stbcnt;
    s32 tai;
    s32 reserved[11];
};
static_assert(sizeof(old_timex32) == 128);

// The kernel form of the clock-adjustment record.
struct timex_time {
    s64 tv_sec;
    s64 tv_usec;  // microseconds, or nanoseconds with the nanosecond status bit
};
struct timex {
    u32 modes;
    s64 offset;
    s64 freq;
    s64 maxerror;
    s64 esterror;
    s32 status;
    s64 constant;
    s64 precision;
    s64 tolerance;
    timex_time time;
    s64 tick;
    s64 ppsfreq;
    s64 jitter;
    s32 shift;
    s64 stabil;
    s64 jitcnt;
    s64 calcnt;
    s64 errcnt;
    s64 stbcnt;
    s32 tai;
    s32 reserved[11];
};
static_assert(sizeof(timex) == 208);

struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;    // 0-11
    long tm_year;  // years since 1900
    int tm_wday;   // 0 = Sunday
    int tm_yday;   // 0-365
};

inline bool timespec64_valid(const timespec64* ts) { return ts->tv_sec >= 0 && u64(ts->tv_nsec) < u64(NSEC_PER_SEC); }
// Valid and within the range of a time value.
inline bool timespec64_valid_strict(const timespec64* ts) { return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX; }
inline bool timespec64_valid_settod(const timespec64* ts)
{
    return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}
inline s64 timespec64_to_ns(const timespec64* ts)
{
    if (ts->tv_sec >= KTIME_SEC_MAX)
        return KTIME_MAX;
    return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
inline ktime_t timespec64_to_ktime(timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
inline int timespec64_compare(const timespec64* a, const timespec64* b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    return a->tv_nsec < b->tv_nsec ? -1 : a->tv_nsec > b->tv_nsec ? 1 : 0;
}

ORVEK_C_BEGIN
// The system time zone, zero until settimeofday sets it.
extern struct timezone sys_tz;

// Breaks totalsecs + offset (seconds) into the calendar record, UTC.
void time64_to_tm(time64_t totalsecs, int offset, tm* result);
// Seconds since 1970-01-01 00:00:00 UTC of a Gregorian date (month 1-12).
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
                  unsigned int sec);
void set_normalized_timespec64(timespec64* ts, time64_t sec, s64 nsec);
timespec64 ns_to_timespec64(s64 nsec);
kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
// The sum, or the largest time when the seconds overflow.
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);
inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }

// Copies to and from the user layouts: 0, or -EFAULT. None validates values.
int get_timespec64(timespec64* ts, const user_timespec64 __user* uts);
int put_timespec64(const timespec64* ts, user_timespec64 __user* uts);
int get_old_timespec32(timespec64* ts, const old_timespec32 __user* uts);
int put_old_timespec32(const timespec64* ts, old_timespec32 __user* uts);
int get_itimerspec64(itimerspec64* it, const user_itimerspec64 __user* uit);
int put_itimerspec64(const itimerspec64* it, user_itimerspec64 __user* uit);
int get_old_itimerspec32(itimerspec64* its, const old_itimerspec32 __user* uits);
int put_old_itimerspec32(const itimerspec64* its, old_itimerspec32 __user* uits);
int get_old_timex32(timex* txc, const old_timex32 __user* utp);
int put_old_timex32(old_timex32 __user* utp, const timex* txc);

// The time-of-day system calls; their arguments are 0 and 1 (syscall_arg):
// time (32-bit word or null), stime (32-bit word), gettimeofday and
// settimeofday (time value or null, time zone or null), adjtimex (32-bit
// record).
long sys_time32(pt_regs* regs);
long sys_stime32(pt_regs* regs);
long sys_gettimeofday(pt_regs* regs);
long sys_settimeofday(pt_regs* regs);
long sys_adjtimex_time32(pt_regs* regs);
// Sets the wall clock and/or the time zone: 0 or a negative error number.
int do_sys_settimeofday64(const timespec64* tv, const struct timezone* tz);
ORVEK_C_END

}  // namespace orvek
