// Timekeeping: the system's clocks from the counter of the current
// clocksource. Readers are lock-free and retry while an update runs.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ktime.h>
#include <orvek/seqlock.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

struct clocksource;
struct notifier_block;

// The system time and counter at one instant.
struct time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    unsigned int cs_id;
    unsigned int set_seq;
    u8 source_seq;
};

// A counter value and the clocksource it was read from, filled by a
// driver's cross-timestamp callback.
struct counter_sample {
    u64 cycles;
    clocksource* cs;
};

// A device time with the real and raw system times of the same instant.
struct device_crosstime {
    ktime_t device;
    ktime_t sys_realtime;
    ktime_t sys_monoraw;
};

// Offsets selected by number.
enum tk_offsets : int {
    TK_OFFS_REAL = 0,
    TK_OFFS_BOOT = 1,
    TK_OFFS_TAI = 2,
    TK_OFFS_MAX = 3,
};

ORVEK_C_BEGIN
ktime_t ktime_get();
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
ktime_t ktime_get_raw();
void ktime_get_ts64(timespec64* ts);
void ktime_get_raw_ts64(timespec64* ts);
void ktime_get_real_ts64(timespec64* ts);
void ktime_get_coarse_real_ts64(timespec64* ts);
void ktime_get_coarse_ts64(timespec64* ts);
time64_t ktime_get_seconds();
time64_t ktime_get_real_seconds();
time64_t __ktime_get_real_seconds();
u32 ktime_get_resolution_ns();
void getboottime64(timespec64* ts);
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_real_fast_ns();
u64 ktime_get_boot_fast_ns();
u64 ktime_get_tai_fast_ns();
// Monotonic now; refreshes *cwsseq and the three offsets when a clock was
// set since the caller's copy.
ktime_t ktime_get_update_offsets_now(unsigned int* cwsseq, ktime_t* offs_real, ktime_t* offs_boot,
                                     ktime_t* offs_tai);
unsigned long random_get_entropy_fallback();
bool timekeeping_valid_for_hres();

// Writers.
void update_wall_time();
void do_timer(unsigned long ticks);
// 0, or -EINVAL for a time out of range or before the boot.
int do_settimeofday64(const timespec64* ts);
int timekeeping_inject_offset(const timespec64* ts);
void timekeeping_warp_clock();
int do_adjtimex(timex* txc);
// Switches to clocksource `clock`: 0 when it is in use afterwards.
int timekeeping_notify(clocksource* clock);
void timekeeping_init();
// The target's battery-backed time, read at start-up; 0 seconds without a
// clock. Each target defines it.
void read_persistent_clock64(timespec64* ts);
// Writes the time to the board's clock: 0, an error, or -ENODEV when the
// board has no such hook. Each target defines it.
int update_persistent_clock64(timespec64 now);

// System suspend: the clocks stop with the counter and resume with the
// sleep injected from the suspend clocksource or the persistent clock.
int timekeeping_suspend();
void timekeeping_resume();
int timekeeping_init_ops();
// The counter and the real and raw times of one instant.
void ktime_get_snapshot(time_snapshot* snap);
// The real and raw times of a device time the callback reads (maybe more
// than once), interpolated back from `history` when the counter value
// lies before the current tick interval: 0, the callback's error, -ENODEV
// (foreign clocksource), -EINVAL (no usable history) or -EOVERFLOW.
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t* device_time, counter_sample* sample, void* ctx),
                                  void* ctx, time_snapshot* history, device_crosstime* xtstamp);
// Notifiers called on every timekeeper update (value 1 when a clock was
// set); registering calls the chain once at once.
int pvclock_gtod_register_notifier(notifier_block* nb);
int pvclock_gtod_unregister_notifier(notifier_block* nb);
ORVEK_C_END

inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
inline u64 ktime_get_ns() { return u64(ktime_get()); }
inline u64 ktime_get_real_ns() { return u64(ktime_get_real()); }
inline u64 ktime_get_boottime_ns() { return u64(ktime_get_boottime()); }
inline u64 ktime_get_raw_ns() { return u64(ktime_get_raw()); }

// The live timekeeper with its sequence count (timekeeping.cpp), and the
// byte offsets in it of the count and of the coarse real time's seconds and
// nanoseconds, and its least alignment, which its definition checks at
// build time.
struct tk_core_data;
extern tk_core_data tk_core;
constexpr unsigned long TK_CORE_ALIGN = 8;
constexpr unsigned long TK_CORE_SEQ_OFFSET = 0;
constexpr unsigned long TK_CORE_WALL_SEC_OFFSET = 8;
constexpr unsigned long TK_CORE_COARSE_NSEC_OFFSET = 16;

// ktime_get_coarse_real_ts64 in line, for the file time checks of every
// read and write: the same words under the same count, read again while an
// update ran meanwhile.
[[gnu::always_inline]] inline void ktime_get_coarse_real_ts64_inline(timespec64* ts)
{
    // The object's alignment is not known from its declaration: say it, or
    // the words would be read a byte at a time.
    const char* core = static_cast<const char*>(__builtin_assume_aligned(&tk_core, TK_CORE_ALIGN));
    const seqcount* seq = reinterpret_cast<const seqcount*>(core + TK_CORE_SEQ_OFFSET);
    const s64* sec = reinterpret_cast<const s64*>(core + TK_CORE_WALL_SEC_OFFSET);
    const u32* nsec = reinterpret_cast<const u32*>(core + TK_CORE_COARSE_NSEC_OFFSET);
    unsigned int start;
    do {
        start = read_seqcount_begin(seq);
        ts->tv_sec = *sec;
        ts->tv_nsec = long(*nsec);
    } while (read_seqcount_retry(seq, start));
}

}  // namespace orvek
