// Shared state of the time code: the jiffies lock and the
// entry points between clock events, the tick, hrtimers and timekeeping.
#pragma once

#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/ktime.h>
#include <orvek/sched.h>
#include <orvek/seqlock.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

struct clockevent_device;
struct clocksource;
struct work_struct;
struct restart_block;

// Guards jiffies_64 and the tick's next_tick_time.
extern seqcount jiffies_seq;

// One view of the clocksource: ns = ((counter - cycle_last) & mask) * mult
// + shifted_ns, shifted right by shift, since `base`.
struct tk_clock_view {
    clocksource* clock;
    u64 mask;
    u64 cycle_last;
    u32 mult;
    u32 shift;
    u64 shifted_ns;
    ktime_t base;
    u64 base_real;  // base plus the real-time offset (monotonic view)
};

struct timekeeper {
    // The coarse real time's two words come first, at the offsets the
    // inline coarse read of timekeeping.h takes (checked in timekeeping.cpp).
    s64 wall_sec;
    // The nanoseconds of the wall time at the last update (shifted_ns of
    // the monotonic view scaled down), made by every update under the
    // write side, so that a coarse read takes it as it is.
    u32 coarse_nsec;
    tk_clock_view mono;  // adjusted by NTP
    tk_clock_view raw;   // not adjusted
    u32 mono_sec;
    timespec64 wall_to_mono;
    ktime_t real_offset;
    ktime_t boot_offset;
    ktime_t tai_offset;
    s32 tai_seconds;
    u32 set_seq;
    u8 source_seq;
    ktime_t next_leap;
    u64 raw_sec;
    timespec64 mono_to_boot;
    u64 cycle_interval;
    u64 ns_interval;
    s64 ns_remainder;
    u64 raw_interval;
    u64 ntp_tick;
    s64 ntp_error;
    u32 ntp_error_shift;
    u32 ntp_err_mult;
    u32 skip_second;
};

// The live timekeeper (read under its sequence count).
const timekeeper* timekeeper_live();

// The clock discipline (ntp.cpp), under the timekeeper's write side: the
// scaled length of the current tick, the reset after the clock was set, the
// boot set-up, the pending leap second as a real time (KTIME_MAX for none),
// the once-a-second step at each new second (-1 insert a second, +1 delete
// one, 0), and the adjtimex core given the real time and the TAI offset (in
// and out), which returns the clock state.
u64 ntp_tick_length();
void ntp_clear();
void ntp_init();
ktime_t ntp_get_next_leap();
int second_overflow(time64_t secs);
int __do_adjtimex(timex* txc, const timespec64* ts, s32* time_tai);
// After an adjtimex: queues the RTC copy when synchronised and not queued.
void ntp_notify_cmos_timer();
// The RTC copy, run as work.
void sync_hw_clock(work_struct* work);
// Whether the board's battery-backed clock keeps local time.
bool persistent_clock_is_local_time();

// Writes the time left of an interrupted sleep where its restart record
// says: -ERESTART_RESTARTBLOCK, or -EFAULT.
int nanosleep_copyout(restart_block* restart, timespec64* ts);

// Names written to the selection files: at most this long with the
// terminating zero.
constexpr unsigned CS_NAME_LEN = 32;
// Copies a written name of 1 to 31 characters (one trailing newline
// dropped) into dst: the byte count, or -EINVAL.
ssize_t sysfs_get_uname(const char* buf, char* dst, size_t cnt);

// The tick device's name and a newline (empty without one), and unbinding a
// device by its written name: the byte count, -EINVAL, -ENODEV or -EBUSY.
ssize_t clockevents_show_current_device(char* buf, size_t size);
ssize_t clockevents_unbind_by_name(const char* buf, size_t count);

// Clocksource selection: the boot switch, the user's override and unbinding
// by name (1 to 31 characters, one trailing newline dropped: the byte count,
// -EINVAL, -ENODEV or -EBUSY), and the name of the source in use.
int clocksource_done_booting();
int init_jiffies_clocksource();
ssize_t clocksource_set_current(const char* buf, size_t count);
ssize_t clocksource_unbind_by_name(const char* buf, size_t count);
const char* clocksource_current_name();
// The names of the sources offered for selection, each followed by a space,
// then a newline, within size bytes (a page for the sysfs file).
ssize_t clocksource_show_available(char* buf, size_t size);

// Sleeps counted in sleep-time bin `bin`.
unsigned int tk_debug_sleep_time_count(unsigned int bin);
// Creates the debugfs file "sleep_time": the non-empty bins (late initcall).
int tk_debug_sleep_time_init();

// Whether a signal (or signal-like work) waits for the task: a sleep ends
// early for it.
inline bool task_signal_pending(const task_struct* t) { return t->ti.flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL); }

}  // namespace orvek
