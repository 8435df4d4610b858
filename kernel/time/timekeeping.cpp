// Timekeeping: the clocks from the counter of the current clocksource.
// Elapsed cycles are accumulated once per tick into a shadow timekeeper,
// which is then published to the live one under the timekeeper sequence
// count. Writers run with interrupts disabled; readers retry.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/clocksource.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/math64.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/string.h>
#include <orvek/tick.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

#include "time_internal.h"

namespace orvek {

ORVEK_C_BEGIN
void add_device_randomness(const void* buf, size_t len);
ORVEK_C_END

namespace {

// Actions of timekeeping_update.
constexpr unsigned TK_CLEAR_NTP = 1;
constexpr unsigned TK_MIRROR = 2;
constexpr unsigned TK_CLOCK_WAS_SET = 4;

struct {
    seqcount seq;
    timekeeper tk;
} tk_core;

timekeeper shadow_timekeeper;

// A reader that never waits: two copies of a view, the one not being
// written is always consistent.
struct fast_timekeeper {
    seqcount seq;
    tk_clock_view base[2];
};

fast_timekeeper tk_fast_mono;
fast_timekeeper tk_fast_raw;

bool timekeeping_suspended;
bool persistent_clock_exists;
bool persistent_clock_is_local;

raw_notifier_head pvclock_gtod_chain = {nullptr};

inline u64 tk_clock_read(const tk_clock_view* tkr)
{
    clocksource* clock = READ_ONCE(tkr->clock);
    return clock->read(clock);
}

inline u64 timekeeping_cycles_to_ns(const tk_clock_view* tkr, u64 cycles)
{
    u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
    return (delta * tkr->mult + tkr->shifted_ns) >> tkr->shift;
}

inline u64 timekeeping_get_ns(const tk_clock_view* tkr) { return timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr)); }

inline ktime_t* tk_offset(timekeeper* tk, tk_offsets offs)
{
    switch (offs) {
    case TK_OFFS_BOOT:
        return &tk->boot_offset;
    case TK_OFFS_TAI:
        return &tk->tai_offset;
    default:
        return &tk->real_offset;
    }
}

timespec64 tk_xtime(const timekeeper* tk)
{
    timespec64 ts = {tk->wall_sec, long(tk->mono.shifted_ns >> tk->mono.shift)};
    return ts;
}

void tk_set_xtime(timekeeper* tk, const timespec64* ts)
{
    tk->wall_sec = ts->tv_sec;
    tk->mono.shifted_ns = u64(ts->tv_nsec) << tk->mono.shift;
}

void tk_set_wall_to_mono(timekeeper* tk, timespec64 wtm)
{
    timespec64 tmp;
    // The real-time offset is always the negated wall-to-monotonic time.
    set_normalized_timespec64(&tmp, -tk->wall_to_mono.tv_sec, -s64(tk->wall_to_mono.tv_nsec));
    WARN_ON_ONCE(tk->real_offset != timespec64_to_ktime(tmp));
    tk->wall_to_mono = wtm;
    set_normalized_timespec64(&tmp, -wtm.tv_sec, -s64(wtm.tv_nsec));
    tk->real_offset = timespec64_to_ktime(tmp);
    tk->tai_offset = ktime_add_safe(tk->real_offset, ktime_set(tk->tai_seconds, 0));
}

void update_fast_timekeeper(const tk_clock_view* tkr, fast_timekeeper* tkf)
{
    write_seqcount_begin(&tkf->seq);
    tkf->base[0] = *tkr;
    write_seqcount_end(&tkf->seq);
    tkf->base[1] = tkf->base[0];
}

u64 fast_read(fast_timekeeper* tkf, bool real)
{
    unsigned int seq;
    u64 now;
    do {
        seq = READ_ONCE(tkf->seq.sequence);
        barrier();
        const tk_clock_view* tkr = &tkf->base[seq & 1];
        now = (real ? tkr->base_real : u64(tkr->base)) + timekeeping_get_ns(tkr);
        barrier();
    } while (READ_ONCE(tkf->seq.sequence) != seq);
    return now;
}

void tk_update_leap_state(timekeeper* tk)
{
    tk->next_leap = ntp_get_next_leap();
    if (tk->next_leap != KTIME_MAX)
        tk->next_leap = tk->next_leap - tk->real_offset;
}

void tk_update_ktime_data(timekeeper* tk)
{
    s64 seconds = tk->wall_sec + tk->wall_to_mono.tv_sec;
    u32 nsec = u32(tk->wall_to_mono.tv_nsec);
    tk->mono.base = seconds * NSEC_PER_SEC + nsec;
    // The coarse second counts the nanoseconds since the last second too.
    nsec += u32(tk->mono.shifted_ns >> tk->mono.shift);
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->mono_sec = u32(seconds);
    tk->raw.base = s64(tk->raw_sec) * NSEC_PER_SEC;
}

void timekeeping_update(timekeeper* tk, unsigned action)
{
    if (action & TK_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    tk_update_leap_state(tk);
    tk_update_ktime_data(tk);
    update_vsyscall(tk);
    raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
    tk->mono.base_real = u64(tk->mono.base + tk->real_offset);
    update_fast_timekeeper(&tk->mono, &tk_fast_mono);
    update_fast_timekeeper(&tk->raw, &tk_fast_raw);
    if (action & TK_CLOCK_WAS_SET)
        tk->set_seq++;
    if (action & TK_MIRROR)
        memcpy(&shadow_timekeeper, &tk_core.tk, sizeof(tk_core.tk));
}

void tk_setup_internals(timekeeper* tk, clocksource* clock)
{
    tk->source_seq++;
    clocksource* old_clock = tk->mono.clock;
    tk->mono.clock = clock;
    tk->mono.mask = clock->mask;
    tk->mono.cycle_last = tk_clock_read(&tk->mono);
    tk->raw.clock = clock;
    tk->raw.mask = clock->mask;
    tk->raw.cycle_last = tk->mono.cycle_last;

    // Cycles per tick, rounded to the nearest cycle.
    u64 ntpinterval = u64(TICK_PERIOD_NS) << clock->shift;
    u64 interval = ntpinterval + clock->mult / 2;
    interval = div64_u64(interval, clock->mult);
    if (!interval)
        interval = 1;
    tk->cycle_interval = interval;
    tk->ns_interval = interval * clock->mult;
    tk->ns_remainder = s64(ntpinterval - tk->ns_interval);
    tk->raw_interval = interval * clock->mult;

    if (old_clock) {
        int shift_change = int(clock->shift) - int(old_clock->shift);
        if (shift_change < 0) {
            tk->mono.shifted_ns >>= -shift_change;
            tk->raw.shifted_ns >>= -shift_change;
        } else {
            tk->mono.shifted_ns <<= shift_change;
            tk->raw.shifted_ns <<= shift_change;
        }
    }
    tk->mono.shift = clock->shift;
    tk->raw.shift = clock->shift;
    tk->mono.mult = clock->mult;
    tk->raw.mult = clock->mult;
    tk->ntp_error = 0;
    tk->ntp_error_shift = 32 - clock->shift;
    tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
    tk->ntp_err_mult = 0;
    tk->skip_second = 0;
}

void tk_normalize_raw(timekeeper* tk)
{
    u64 nsecps = u64(NSEC_PER_SEC) << tk->raw.shift;
    while (tk->raw.shifted_ns >= nsecps) {
        tk->raw.shifted_ns -= nsecps;
        tk->raw_sec++;
    }
}

void timekeeping_forward_now(timekeeper* tk)
{
    u64 cycle_now = tk_clock_read(&tk->mono);
    u64 delta = (cycle_now - tk->mono.cycle_last) & tk->mono.mask;
    tk->mono.cycle_last = cycle_now;
    tk->raw.cycle_last = cycle_now;
    tk->mono.shifted_ns += delta * tk->mono.mult;
    tk->raw.shifted_ns += delta * tk->raw.mult;
    u64 nsecps = u64(NSEC_PER_SEC) << tk->mono.shift;
    while (tk->mono.shifted_ns >= nsecps) {
        tk->mono.shifted_ns -= nsecps;
        tk->wall_sec++;
    }
    tk_normalize_raw(tk);
}

// Moves whole seconds out of the shifted nanoseconds, with the leap-second
// handling of every second boundary crossed.
unsigned accumulate_nsecs_to_secs(timekeeper* tk)
{
    u64 nsecps = u64(NSEC_PER_SEC) << tk->mono.shift;
    unsigned action = 0;
    while (tk->mono.shifted_ns >= nsecps) {
        tk->mono.shifted_ns -= nsecps;
        tk->wall_sec++;
        if (tk->skip_second) {
            tk->skip_second = 0;
            continue;
        }
        int leap = second_overflow(tk->wall_sec);
        if (unlikely(leap)) {
            tk->wall_sec += leap;
            timespec64 wtm = tk->wall_to_mono;
            wtm.tv_sec -= leap;
            tk_set_wall_to_mono(tk, wtm);
            tk->tai_seconds -= leap;
            tk->tai_offset = ktime_add_safe(tk->real_offset, ktime_set(tk->tai_seconds, 0));
            action = TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

u64 logarithmic_accumulation(timekeeper* tk, u64 offset, int shift, unsigned* clock_set)
{
    u64 interval = tk->cycle_interval << shift;
    if (offset < interval)
        return offset;
    offset -= interval;
    tk->mono.cycle_last += interval;
    tk->raw.cycle_last += interval;
    tk->mono.shifted_ns += tk->ns_interval << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);
    tk->raw.shifted_ns += tk->raw_interval << shift;
    tk_normalize_raw(tk);
    tk->ntp_error += s64(tk->ntp_tick << shift);
    tk->ntp_error -= s64((tk->ns_interval + u64(tk->ns_remainder)) << (tk->ntp_error_shift + shift));
    return offset;
}

// Nudges the multiplier by one unit to pay back the accumulated error.
void timekeeping_adjust(timekeeper* tk, s64 offset)
{
    u64 tl = ntp_tick_length();
    u32 mult;
    if (likely(tk->ntp_tick == tl)) {
        mult = tk->mono.mult - tk->ntp_err_mult;
    } else {
        tk->ntp_tick = tl;
        mult = u32(div64_u64((tl >> tk->ntp_error_shift) - u64(tk->ns_remainder), tk->cycle_interval));
    }
    tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
    mult += tk->ntp_err_mult;

    s32 adj = s32(mult - tk->mono.mult);
    if (adj) {
        s64 interval = s64(tk->cycle_interval);
        if (adj == -1) {
            interval = -interval;
            offset = -offset;
        } else if (adj != 1) {
            interval *= adj;
            offset *= adj;
        }
        if (adj > 0 && tk->mono.mult + u32(adj) < tk->mono.mult) {
            WARN_ON_ONCE(1);
        } else {
            tk->mono.mult += u32(adj);
            tk->ns_interval += u64(interval);
            tk->mono.shifted_ns -= u64(offset);
        }
    }
    clocksource* clock = tk->mono.clock;
    if (clock->maxadj) {
        s64 diff = s64(tk->mono.mult) - s64(clock->mult);
        if (diff < 0)
            diff = -diff;
        static bool warned;
        if (diff > s64(clock->maxadj) && !warned) {
            warned = true;
            pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name, long(tk->mono.mult),
                    long(clock->mult + clock->maxadj));
        }
    }
    // A multiplier lowered below the accumulated nanoseconds borrows a second.
    if (unlikely(s64(tk->mono.shifted_ns) < 0)) {
        tk->mono.shifted_ns += u64(NSEC_PER_SEC) << tk->mono.shift;
        tk->wall_sec--;
        tk->skip_second = 1;
    }
}

bool timekeeping_advance(int mode)
{
    timekeeper* real_tk = &tk_core.tk;
    timekeeper* tk = &shadow_timekeeper;
    unsigned clock_set = 0;
    unsigned long flags = local_irq_save();
    if (unlikely(timekeeping_suspended)) {
        local_irq_restore(flags);
        return false;
    }
    u64 offset = (tk_clock_read(&tk->mono) - tk->mono.cycle_last) & tk->mono.mask;
    if (mode == 0 && offset < real_tk->cycle_interval) {
        local_irq_restore(flags);
        return false;
    }
    // Accumulate in chunks of 2^shift ticks: O(log n) for n missed ticks.
    int shift = (fls64(offset) - 1) - (fls64(tk->cycle_interval) - 1);
    if (shift < 0)
        shift = 0;
    // The tick length shifted by the chunk size must not overflow.
    int maxshift = 63 - fls64(ntp_tick_length());
    if (shift > maxshift)
        shift = maxshift;
    while (offset >= tk->cycle_interval) {
        offset = logarithmic_accumulation(tk, offset, shift, &clock_set);
        if (offset < tk->cycle_interval << shift)
            shift--;
        if (shift < 0)
            shift = 0;
    }
    timekeeping_adjust(tk, s64(offset));
    clock_set |= accumulate_nsecs_to_secs(tk);

    write_seqcount_begin(&tk_core.seq);
    timekeeping_update(tk, clock_set);
    memcpy(real_tk, tk, sizeof(*tk));
    write_seqcount_end(&tk_core.seq);
    local_irq_restore(flags);
    return clock_set != 0;
}

void timekeeping_warn_suspended()
{
    WARN_ON(timekeeping_suspended);
}

}  // namespace

const timekeeper* timekeeper_live() { return &tk_core.tk; }

namespace {

// Runs `read` on the live timekeeper until no update overlapped it.
template <typename F>
auto tk_read(F read)
{
    unsigned int seq;
    decltype(read(static_cast<const timekeeper*>(&tk_core.tk))) ret;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = read(static_cast<const timekeeper*>(&tk_core.tk));
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

// Nanoseconds of the view since its last accumulation (0 before a source).
u64 view_ns(const tk_clock_view* tkr) { return tkr->clock ? timekeeping_get_ns(tkr) : 0; }

ktime_t tk_offset_of(const timekeeper* tk, tk_offsets offs)
{
    return *tk_offset(const_cast<timekeeper*>(tk), offs);
}

}  // namespace

ktime_t ktime_get()
{
    timekeeping_warn_suspended();
    return tk_read([](const timekeeper* tk) { return ktime_add_ns(tk->mono.base, view_ns(&tk->mono)); });
}

ktime_t ktime_get_with_offset(tk_offsets offs)
{
    timekeeping_warn_suspended();
    return tk_read([offs](const timekeeper* tk) {
        return ktime_add_ns(tk->mono.base + tk_offset_of(tk, offs), view_ns(&tk->mono));
    });
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
    timekeeping_warn_suspended();
    return tk_read([offs](const timekeeper* tk) {
        return ktime_add_ns(tk->mono.base + tk_offset_of(tk, offs), tk->mono.shifted_ns >> tk->mono.shift);
    });
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs)
{
    return tk_read([tmono, offs](const timekeeper* tk) { return tmono + tk_offset_of(tk, offs); });
}

ktime_t ktime_get_raw()
{
    return tk_read([](const timekeeper* tk) { return ktime_add_ns(tk->raw.base, view_ns(&tk->raw)); });
}

void ktime_get_ts64(timespec64* ts)
{
    timekeeping_warn_suspended();
    *ts = tk_read([](const timekeeper* tk) {
        timespec64 t;
        set_normalized_timespec64(&t, tk->wall_sec + tk->wall_to_mono.tv_sec,
                                  s64(view_ns(&tk->mono)) + tk->wall_to_mono.tv_nsec);
        return t;
    });
}

void ktime_get_raw_ts64(timespec64* ts)
{
    *ts = tk_read([](const timekeeper* tk) {
        timespec64 t;
        set_normalized_timespec64(&t, s64(tk->raw_sec), s64(view_ns(&tk->raw)));
        return t;
    });
}

void ktime_get_real_ts64(timespec64* ts)
{
    timekeeping_warn_suspended();
    *ts = tk_read([](const timekeeper* tk) {
        timespec64 t;
        set_normalized_timespec64(&t, tk->wall_sec, s64(view_ns(&tk->mono)));
        return t;
    });
}

void ktime_get_coarse_real_ts64(timespec64* ts)
{
    *ts = tk_read([](const timekeeper* tk) { return tk_xtime(tk); });
}

void ktime_get_coarse_ts64(timespec64* ts)
{
    *ts = tk_read([](const timekeeper* tk) {
        timespec64 now = tk_xtime(tk), t;
        set_normalized_timespec64(&t, now.tv_sec + tk->wall_to_mono.tv_sec, s64(now.tv_nsec) + tk->wall_to_mono.tv_nsec);
        return t;
    });
}

time64_t ktime_get_seconds()
{
    timekeeping_warn_suspended();
    return READ_ONCE(tk_core.tk.mono_sec);
}

time64_t ktime_get_real_seconds()
{
    return tk_read([](const timekeeper* tk) { return tk->wall_sec; });
}

time64_t __ktime_get_real_seconds() { return tk_core.tk.wall_sec; }

u32 ktime_get_resolution_ns()
{
    timekeeping_warn_suspended();
    return tk_read([](const timekeeper* tk) { return tk->mono.mult >> tk->mono.shift; });
}

void getboottime64(timespec64* ts)
{
    *ts = ns_to_timespec64(tk_core.tk.real_offset - tk_core.tk.boot_offset);
}

u64 ktime_get_mono_fast_ns() { return tk_fast_mono.base[0].clock ? fast_read(&tk_fast_mono, false) : 0; }

u64 ktime_get_raw_fast_ns() { return tk_fast_raw.base[0].clock ? fast_read(&tk_fast_raw, false) : 0; }

u64 ktime_get_real_fast_ns() { return tk_fast_mono.base[0].clock ? fast_read(&tk_fast_mono, true) : 0; }

u64 ktime_get_boot_fast_ns() { return ktime_get_mono_fast_ns() + u64(READ_ONCE(tk_core.tk.boot_offset)); }

u64 ktime_get_tai_fast_ns() { return ktime_get_mono_fast_ns() + u64(READ_ONCE(tk_core.tk.tai_offset)); }

ktime_t ktime_get_update_offsets_now(unsigned int* cwsseq, ktime_t* offs_real, ktime_t* offs_boot,
                                     ktime_t* offs_tai)
{
    timekeeper* tk = &tk_core.tk;
    unsigned int seq;
    ktime_t base;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = ktime_add_ns(tk->mono.base, view_ns(&tk->mono));
        if (*cwsseq != tk->set_seq) {
            *cwsseq = tk->set_seq;
            *offs_real = tk->real_offset;
            *offs_boot = tk->boot_offset;
            *offs_tai = tk->tai_offset;
        }
        // From the leap instant until the tick that applies it.
        if (unlikely(base >= tk->next_leap))
            *offs_real = tk->real_offset - NSEC_PER_SEC;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return base;
}

unsigned long random_get_entropy_fallback()
{
    clocksource* clock = READ_ONCE(tk_core.tk.mono.clock);
    if (timekeeping_suspended || !clock)
        return 0;
    return (unsigned long)clock->read(clock);
}

bool timekeeping_valid_for_hres()
{
    return tk_read([](const timekeeper* tk) {
        return tk->mono.clock && (tk->mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES);
    });
}

void update_wall_time()
{
    if (timekeeping_advance(0))
        clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
    WRITE_ONCE(jiffies_64, jiffies_64 + ticks);
    barrier();
    calc_global_load();
}

namespace {

// Sets the wall clock to `now`, `delta` from its current value, keeping
// monotonic time: -EINVAL when the boot would move before time 0.
int tk_move_wall_clock(timekeeper* tk, const timespec64* delta, const timespec64* now)
{
    if (timespec64_compare(&tk->wall_to_mono, delta) > 0)
        return -EINVAL;
    timespec64 wtm;
    set_normalized_timespec64(&wtm, tk->wall_to_mono.tv_sec - delta->tv_sec,
                              s64(tk->wall_to_mono.tv_nsec) - delta->tv_nsec);
    tk_set_wall_to_mono(tk, wtm);
    tk_set_xtime(tk, now);
    return 0;
}

// Publishes a set clock (also after a refused change: time was forwarded)
// and ends the write section begun with interrupts saved in `flags`.
void tk_publish_clock_set(timekeeper* tk, unsigned long flags)
{
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    local_irq_restore(flags);
    clock_was_set(CLOCK_SET_WALL);
}

}  // namespace

int do_settimeofday64(const timespec64* ts)
{
    if (!timespec64_valid_settod(ts))
        return -EINVAL;
    timekeeper* tk = &tk_core.tk;
    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timespec64 xt = tk_xtime(tk);
    timespec64 delta;
    set_normalized_timespec64(&delta, ts->tv_sec - xt.tv_sec, s64(ts->tv_nsec) - xt.tv_nsec);
    int ret = tk_move_wall_clock(tk, &delta, ts);
    tk_publish_clock_set(tk, flags);
    if (!ret)
        add_device_randomness(ts, sizeof(*ts));
    return ret;
}

int timekeeping_inject_offset(const timespec64* ts)
{
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    timekeeper* tk = &tk_core.tk;
    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timespec64 xt = tk_xtime(tk);
    timespec64 tmp;
    set_normalized_timespec64(&tmp, xt.tv_sec + ts->tv_sec, s64(xt.tv_nsec) + ts->tv_nsec);
    int ret = timespec64_valid_settod(&tmp) ? tk_move_wall_clock(tk, ts, &tmp) : -EINVAL;
    tk_publish_clock_set(tk, flags);
    return ret;
}

void timekeeping_warp_clock()
{
    if (sys_tz.tz_minuteswest != 0) {
        persistent_clock_is_local = true;
        timespec64 adjust = {s64(sys_tz.tz_minuteswest) * 60, 0};
        timekeeping_inject_offset(&adjust);
    }
}

int timekeeping_notify(clocksource* clock)
{
    timekeeper* tk = &tk_core.tk;
    if (tk->mono.clock == clock)
        return 0;
    unsigned long flags = local_irq_save();
    // The new source must start before the old one stops.
    if (!clock->enable || clock->enable(clock) == 0) {
        write_seqcount_begin(&tk_core.seq);
        timekeeping_forward_now(tk);
        clocksource* old = tk->mono.clock;
        tk_setup_internals(tk, clock);
        timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
        write_seqcount_end(&tk_core.seq);
        if (old && old->disable)
            old->disable(old);
    }
    local_irq_restore(flags);
    tick_clock_notify();
    return tk->mono.clock == clock ? 0 : -1;
}

int pvclock_gtod_register_notifier(notifier_block* nb)
{
    unsigned long flags = local_irq_save();
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core.tk);
    local_irq_restore(flags);
    return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block* nb)
{
    unsigned long flags = local_irq_save();
    int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
    local_irq_restore(flags);
    return ret;
}

void timekeeping_init()
{
    timespec64 wall = {0, 0};
    read_persistent_clock64(&wall);
    timespec64 boot_offset = ns_to_timespec64(s64(sched_clock()));

    if (timespec64_valid_settod(&wall) && (wall.tv_sec || wall.tv_nsec)) {
        persistent_clock_exists = true;
    } else if (wall.tv_sec || wall.tv_nsec) {
        pr_warn("Persistent clock returned invalid value\n");
        wall = {0, 0};
    }
    if (timespec64_compare(&wall, &boot_offset) < 0)
        boot_offset = {0, 0};
    timespec64 wall_to_mono;
    set_normalized_timespec64(&wall_to_mono, boot_offset.tv_sec - wall.tv_sec,
                              s64(boot_offset.tv_nsec) - wall.tv_nsec);

    timekeeper* tk = &tk_core.tk;
    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    memset(tk, 0, sizeof(*tk));
    ntp_init();
    clocksource* clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);
    tk_set_xtime(tk, &wall);
    tk->raw_sec = 0;
    tk_set_wall_to_mono(tk, wall_to_mono);
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    local_irq_restore(flags);
}

}  // namespace orvek
