// Timekeeping: the clocks from the counter of the current clocksource.
// Elapsed cycles are accumulated once per tick into a shadow timekeeper,
// which is then published to the live one under the timekeeper sequence
// count. Writers run with interrupts disabled; readers retry.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/math64.h>
#include <orvek/module.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/string.h>
#include <orvek/device.h>
#include <orvek/export.h>
#include <orvek/tick.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/timerfd.h>
#include <orvek/timex.h>
#include <orvek/random.h>

#include "time_internal.h"

namespace orvek {

// The live timekeeper under its sequence count.
struct tk_core_data {
    // Odd while a writer is changing tk, even otherwise. A reader notes the count, copies what it
    // needs and starts again if the count has moved.
    seqcount seq;
    timekeeper tk;
};
tk_core_data tk_core;
// These assertions tie the layout to fixed constants. Moving seq, wall_sec or coarse_nsec, or
// changing their sizes, stops the build here, so the constants must be changed together with the
// structures.
static_assert(alignof(tk_core_data) >= TK_CORE_ALIGN);
static_assert(offsetof(tk_core_data, seq) == TK_CORE_SEQ_OFFSET);
static_assert(offsetof(tk_core_data, tk) + offsetof(timekeeper, wall_sec) == TK_CORE_WALL_SEC_OFFSET);
static_assert(offsetof(tk_core_data, tk) + offsetof(timekeeper, coarse_nsec) == TK_CORE_COARSE_NSEC_OFFSET);
static_assert(sizeof(seqcount) == sizeof(unsigned int) && sizeof(timekeeper::wall_sec) == sizeof(s64) &&
              sizeof(timekeeper::coarse_nsec) == sizeof(u32));

namespace {

// Actions of timekeeping_update.
constexpr unsigned TK_CLEAR_NTP = 1;
// Copies the live timekeeper over the shadow. It belongs to writers that changed the live one;
// timekeeping_advance must not pass it, since the copy would undo what it has just accumulated in
// the shadow.
constexpr unsigned TK_MIRROR = 2;
// Bumps set_seq, by which ktime_get_update_offsets_now and the cross timestamps notice a changed
// offset, and passes 1 instead of 0 to the pvclock chain.
constexpr unsigned TK_CLOCK_WAS_SET = 4;

// Working copy of the tick. timekeeping_advance copies it over the live timekeeper, so a change
// made to the live one alone is lost at the next tick unless it is mirrored here.
timekeeper shadow_timekeeper;

// A reader that never waits: two copies of a view, the one not being
// written is always consistent.
struct fast_timekeeper {
    // The lowest bit selects the copy to read: even means base[0], odd means base[1].
    seqcount seq;
    tk_clock_view base[2];
};

// Also serves the fast real-time clock, through base_real.
fast_timekeeper tk_fast_mono;
fast_timekeeper tk_fast_raw;

// True from timekeeping_suspend to timekeeping_resume. It stops accumulation in
// timekeeping_advance and makes dummy_clock_read return a frozen value.
bool timekeeping_suspended;
bool persistent_clock_exists;
bool persistent_clock_is_local;

raw_notifier_head pvclock_gtod_chain = {nullptr};

inline u64 tk_clock_read(const tk_clock_view* tkr)
{
    // The pointer is loaded once, so the function called and the source passed to it belong
    // together even if another clocksource is being published meanwhile.
    clocksource* clock = READ_ONCE(tkr->clock);
    return clock->read(clock);
}

inline u64 timekeeping_cycles_to_ns(const tk_clock_view* tkr, u64 cycles)
{
    // The mask makes the difference right across a wrap of the counter: with mask 255, cycle_last
    // 250 and a reading of 5, (5 - 250) & 255 is 11 cycles.
    u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
    // shifted_ns holds nanoseconds times 2^shift, including the fraction below a nanosecond.
    // Adding it before the shift keeps that fraction in the sum, so the result does not step back
    // at an accumulation.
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
    // Wall time at the last accumulation, not now; callers that need the present run
    // timekeeping_forward_now first. The fraction below a nanosecond is dropped.
    timespec64 ts = {tk->wall_sec, long(tk->mono.shifted_ns >> tk->mono.shift)};
    return ts;
}

void tk_set_xtime(timekeeper* tk, const timespec64* ts)
{
    tk->wall_sec = ts->tv_sec;
    // Uses the current shift, so the clocksource must have been set up before. Any fraction held
    // in shifted_ns is discarded.
    tk->mono.shifted_ns = u64(ts->tv_nsec) << tk->mono.shift;
}

void tk_set_wall_to_mono(timekeeper* tk, timespec64 wtm)
{
    timespec64 tmp;
    // The real-time offset is always the negated wall-to-monotonic time.
    set_normalized_timespec64(&tmp, -tk->wall_to_mono.tv_sec, -s64(tk->wall_to_mono.tv_nsec));
    // Checks the old pair before replacing it: a mismatch means that something changed
    // wall_to_mono or real_offset without going through this function. After the memset in
    // timekeeping_init both are zero and agree.
    WARN_ON_ONCE(tk->real_offset != timespec64_to_ktime(tmp));
    tk->wall_to_mono = wtm;
    set_normalized_timespec64(&tmp, -wtm.tv_sec, -s64(wtm.tv_nsec));
    tk->real_offset = timespec64_to_ktime(tmp);
    // TAI is stored as an offset from monotonic time, so it has to follow each change of
    // real_offset.
    tk->tai_offset = ktime_add_safe(tk->real_offset, ktime_set(tk->tai_seconds, 0));
}

void update_fast_timekeeper(const tk_clock_view* tkr, fast_timekeeper* tkf)
{
    // The count turns odd and sends readers to base[1], which still holds the previous view, while
    // base[0] is overwritten.
    write_seqcount_begin(&tkf->seq);
    tkf->base[0] = *tkr;
    // Even again: readers move to the new base[0], and base[1] can then be brought up to date.
    // Copying both within one phase would leave readers without a whole copy.
    write_seqcount_end(&tkf->seq);
    tkf->base[1] = tkf->base[0];
}

u64 fast_read(fast_timekeeper* tkf, bool real)
{
    unsigned int seq;
    u64 now;
    do {
        // The count is read raw, without waiting for an even value, so this also works when the
        // reader has interrupted the writer. With the count at 7 it uses base[1]; if the count has
        // become 8 by the end, the pass is repeated with base[0].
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
    // The leap instant comes as wall time and is turned into monotonic time, because
    // ktime_get_update_offsets_now compares it with a monotonic reading. KTIME_MAX, meaning no
    // leap, is left alone so that the subtraction does not make it a real instant.
    tk->next_leap = ntp_get_next_leap();
    if (tk->next_leap != KTIME_MAX)
        tk->next_leap = tk->next_leap - tk->real_offset;
}

void tk_update_ktime_data(timekeeper* tk)
{
    // The base is monotonic time at the last whole wall second; the nanoseconds since then stay in
    // shifted_ns and are added by the readers.
    s64 seconds = tk->wall_sec + tk->wall_to_mono.tv_sec;
    u32 nsec = u32(tk->wall_to_mono.tv_nsec);
    tk->mono.base = seconds * NSEC_PER_SEC + nsec;
    tk->coarse_nsec = u32(tk->mono.shifted_ns >> tk->mono.shift);
    // The coarse second counts the nanoseconds since the last second too.
    nsec += tk->coarse_nsec;
    // Both parts are below one second, so one carry is enough. With wall_sec 1005, wall_to_mono of
    // -1000 s and 600,000,000 ns, and 500,000,000 ns accumulated, the base is 5.6 s but mono_sec
    // is 6.
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->mono_sec = u32(seconds);
    tk->raw.base = s64(tk->raw_sec) * NSEC_PER_SEC;
}

void timekeeping_update(timekeeper* tk, unsigned action)
{
    // Called inside the write section of tk_core.seq, on the live timekeeper or, from
    // timekeeping_advance, on the shadow. A clock that was set or re-sourced starts without the
    // old error.
    if (action & TK_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    // The derived values come first, since the vsyscall data, the notifiers and the fast copies
    // below are all made from them.
    tk_update_leap_state(tk);
    tk_update_ktime_data(tk);
    update_vsyscall(tk);
    raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
    // Must precede the copy to tk_fast_mono, from which ktime_get_real_fast_ns takes its base.
    tk->mono.base_real = u64(tk->mono.base + tk->real_offset);
    update_fast_timekeeper(&tk->mono, &tk_fast_mono);
    update_fast_timekeeper(&tk->raw, &tk_fast_raw);
    if (action & TK_CLOCK_WAS_SET)
        tk->set_seq++;
    // Last on purpose: the shadow then also receives base_real and the new set_seq.
    if (action & TK_MIRROR)
        memcpy(&shadow_timekeeper, &tk_core.tk, sizeof(tk_core.tk));
}

void tk_setup_internals(timekeeper* tk, clocksource* clock)
{
    // Snapshots taken on the previous source no longer match, so get_device_system_crosststamp
    // refuses to interpolate across the change.
    tk->source_seq++;
    clocksource* old_clock = tk->mono.clock;
    tk->mono.clock = clock;
    tk->mono.mask = clock->mask;
    // Counting starts from the new source's present value. The caller must have accounted for the
    // old source's cycles already, since they cannot be converted with the new multiplier.
    tk->mono.cycle_last = tk_clock_read(&tk->mono);
    tk->raw.clock = clock;
    tk->raw.mask = clock->mask;
    tk->raw.cycle_last = tk->mono.cycle_last;

    // Cycles per tick, rounded to the nearest cycle.
    u64 ntpinterval = u64(TICK_PERIOD_NS) << clock->shift;
    // Half the multiplier is added to round. With shift 10, mult 3000 and a tick of 1,000,000 ns,
    // ntpinterval is 1,024,000,000 and the interval 341,333 cycles. These are worth 1,023,999,000
    // shifted nanoseconds, which leaves an ns_remainder of 1000.
    u64 interval = ntpinterval + clock->mult / 2;
    interval = div64_u64(interval, clock->mult);
    // A counter slower than the tick would give zero, and both the loop in timekeeping_advance and
    // the division in timekeeping_adjust need a nonzero interval.
    if (!interval)
        interval = 1;
    tk->cycle_interval = interval;
    tk->ns_interval = interval * clock->mult;
    tk->ns_remainder = s64(ntpinterval - tk->ns_interval);
    tk->raw_interval = interval * clock->mult;

    // Nanoseconds already accumulated are rescaled to the new shift, or they would change value:
    // from shift 10 to 8, 4096 (4 ns) becomes 1024 (still 4 ns). At start-up there is no old clock
    // and nothing to rescale.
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
    // ntp_error and ntp_tick carry 32 fractional bits; this shift takes a value from the clock's
    // scale to theirs.
    tk->ntp_error_shift = 32 - clock->shift;
    tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
    tk->ntp_err_mult = 0;
    tk->skip_second = 0;
}

void tk_normalize_raw(timekeeper* tk)
{
    u64 nsecps = u64(NSEC_PER_SEC) << tk->raw.shift;
    // Keeps the raw nanoseconds below one second, with the whole seconds in raw_sec, from which
    // raw.base is computed.
    while (tk->raw.shifted_ns >= nsecps) {
        tk->raw.shifted_ns -= nsecps;
        tk->raw_sec++;
    }
}

void timekeeping_forward_now(timekeeper* tk)
{
    u64 cycle_now = tk_clock_read(&tk->mono);
    u64 delta = (cycle_now - tk->mono.cycle_last) & tk->mono.mask;
    // Brings the timekeeper up to the present, in cycles that need not be a whole number of ticks.
    // Both views share one reading and one cycle_last, so they stay in step.
    tk->mono.cycle_last = cycle_now;
    tk->raw.cycle_last = cycle_now;
    tk->mono.shifted_ns += delta * tk->mono.mult;
    tk->raw.shifted_ns += delta * tk->raw.mult;
    u64 nsecps = u64(NSEC_PER_SEC) << tk->mono.shift;
    while (tk->mono.shifted_ns >= nsecps) {
        tk->mono.shifted_ns -= nsecps;
        // Whole seconds are moved without calling second_overflow; leap handling is left to
        // accumulate_nsecs_to_secs.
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
        // This second was borrowed by timekeeping_adjust and has been crossed before. Skipping the
        // call keeps second_overflow from seeing the same boundary twice.
        if (tk->skip_second) {
            tk->skip_second = 0;
            continue;
        }
        int leap = second_overflow(tk->wall_sec);
        if (unlikely(leap)) {
            // With leap -1 the wall clock repeats a second. wall_to_mono rises by one second, so
            // monotonic time does not jump, and tai_seconds rises by one, so TAI does not either.
            tk->wall_sec += leap;
            timespec64 wtm = tk->wall_to_mono;
            wtm.tv_sec -= leap;
            tk_set_wall_to_mono(tk, wtm);
            tk->tai_seconds -= leap;
            // tk_set_wall_to_mono computed tai_offset from the old tai_seconds, so it has to be
            // done again after the change.
            tk->tai_offset = ktime_add_safe(tk->real_offset, ktime_set(tk->tai_seconds, 0));
            action = TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

u64 logarithmic_accumulation(timekeeper* tk, u64 offset, int shift, unsigned* clock_set)
{
    u64 interval = tk->cycle_interval << shift;
    // Too few cycles for a chunk of this size: nothing is changed, and the caller tries a smaller
    // shift.
    if (offset < interval)
        return offset;
    offset -= interval;
    // cycle_last moves by exactly the cycles accounted for, not to the present reading, so the
    // remaining offset is still counted by readers and by the next tick.
    tk->mono.cycle_last += interval;
    tk->raw.cycle_last += interval;
    tk->mono.shifted_ns += tk->ns_interval << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);
    tk->raw.shifted_ns += tk->raw_interval << shift;
    tk_normalize_raw(tk);
    // The error grows by the length the tick should have had and shrinks by the length that was
    // accumulated. A positive value means that the clock is behind.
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
        // The tick length is unchanged, so the base multiplier is the present one without the
        // extra unit of the last round.
        mult = tk->mono.mult - tk->ntp_err_mult;
    } else {
        tk->ntp_tick = tl;
        // The new tick length, brought to the clock's scale and divided by the cycles per tick,
        // gives the new base multiplier.
        mult = u32(div64_u64((tl >> tk->ntp_error_shift) - u64(tk->ns_remainder), tk->cycle_interval));
    }
    // One unit faster while the clock is behind, the base rate otherwise; alternating between the
    // two keeps the error near zero.
    tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
    mult += tk->ntp_err_mult;

    s32 adj = s32(mult - tk->mono.mult);
    if (adj) {
        // The cases for -1 and 1 avoid the multiplications, as these are the usual steps when only
        // the extra unit changes.
        s64 interval = s64(tk->cycle_interval);
        if (adj == -1) {
            interval = -interval;
            offset = -offset;
        } else if (adj != 1) {
            interval *= adj;
            offset *= adj;
        }
        // A multiplier that would wrap past 32 bits is refused, and the old rate stays in force.
        if (adj > 0 && tk->mono.mult + u32(adj) < tk->mono.mult) {
            WARN_ON_ONCE(1);
        } else {
            tk->mono.mult += u32(adj);
            tk->ns_interval += u64(interval);
            // Cycles not yet accumulated will be converted at the new rate, so the difference is
            // taken out here to keep the present time unchanged. With 500 cycles pending and mult
            // going from 3000 to 3001, 500 is subtracted now and comes back through the
            // multiplication.
            tk->mono.shifted_ns -= u64(offset);
        }
    }
    clocksource* clock = tk->mono.clock;
    if (clock->maxadj) {
        s64 diff = s64(tk->mono.mult) - s64(clock->mult);
        if (diff < 0)
            diff = -diff;
        static bool warned;
        // Only a warning, given once; the multiplier is not limited.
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
        // When shifted_ns passes a second again, wall_sec gets back the second taken here, and
        // that boundary has already had its leap check.
        tk->skip_second = 1;
    }
}

bool timekeeping_advance(int mode)
{
    timekeeper* real_tk = &tk_core.tk;
    timekeeper* tk = &shadow_timekeeper;
    unsigned clock_set = 0;
    // The shadow is worked on outside the sequence count, so disabled interrupts are what keep
    // this CPU's other timekeeping writers away from it.
    irq_save_guard irq;
    if (unlikely(timekeeping_suspended))
        return false;
    u64 offset = (tk_clock_read(&tk->mono) - tk->mono.cycle_last) & tk->mono.mask;
    // Mode 0 is the tick, which waits for at least one whole interval. Mode 1, from do_adjtimex,
    // goes on regardless so that timekeeping_adjust applies a new frequency at once.
    if (mode == 0 && offset < real_tk->cycle_interval)
        return false;
    // Accumulate in chunks of 2^shift ticks: O(log n) for n missed ticks.
    int shift = (fls64(offset) - 1) - (fls64(tk->cycle_interval) - 1);
    if (shift < 0)
        shift = 0;
    // The tick length shifted by the chunk size must not overflow.
    int maxshift = 63 - fls64(ntp_tick_length());
    if (shift > maxshift)
        shift = maxshift;
    // With an interval of 1000 cycles and an offset of 10,500, shift starts at 4. A chunk of
    // 16,000 is too large, 8000 is taken, 4000 is too large for the remaining 2500, then 2000 is
    // taken. Ten ticks are done, and 500 cycles stay for later.
    while (offset >= tk->cycle_interval) {
        offset = logarithmic_accumulation(tk, offset, shift, &clock_set);
        if (offset < tk->cycle_interval << shift)
            shift--;
        if (shift < 0)
            shift = 0;
    }
    timekeeping_adjust(tk, s64(offset));
    // The adjustment can push shifted_ns over a second boundary, so the seconds are collected once
    // more before publishing.
    clock_set |= accumulate_nsecs_to_secs(tk);

    // The calculation is finished, so readers have to retry only for the time of the update and
    // the copy.
    write_seqcount_begin(&tk_core.seq);
    timekeeping_update(tk, clock_set);
    memcpy(real_tk, tk, sizeof(*tk));
    write_seqcount_end(&tk_core.seq);
    return clock_set != 0;
}

void timekeeping_warn_suspended()
{
    WARN_ON(timekeeping_suspended);
}

}  // namespace

// Gives the live structure without any protection; a consistent view of several members needs the
// sequence count.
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
        // May run on half-updated data and more than once, so `read` must have no side effects;
        // its result counts only once the retry check passes.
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
    // The offset and the monotonic time come from the same update. Adding an offset read
    // separately could mix the values before and after a clock setting.
    timekeeping_warn_suspended();
    return tk_read([offs](const timekeeper* tk) {
        return ktime_add_ns(tk->mono.base + tk_offset_of(tk, offs), view_ns(&tk->mono));
    });
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
    timekeeping_warn_suspended();
    // Time of the last accumulation: the counter is not read, so the result can lag by the time
    // since then.
    return tk_read([offs](const timekeeper* tk) {
        return ktime_add_ns(tk->mono.base + tk_offset_of(tk, offs), tk->mono.shifted_ns >> tk->mono.shift);
    });
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs)
{
    // Uses the offset valid now, even for a tmono taken before the clock was set.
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
        // The two nanosecond parts can add up to more than a second, so the sum is normalized
        // instead of stored directly.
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

// Every update leaves the wall time's nanoseconds ready: the read is its
// words under the count, stored straight to the caller's record, as the
// in-line reader makes it.
void ktime_get_coarse_real_ts64(timespec64* ts) { ktime_get_coarse_real_ts64_inline(ts); }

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
    // One word is loaded, so no retry is needed. It moves on at updates only.
    return READ_ONCE(tk_core.tk.mono_sec);
}

time64_t ktime_get_real_seconds()
{
    return tk_read([](const timekeeper* tk) { return tk->wall_sec; });
}

// Takes no sequence count and so does not wait for a writer; it can be used inside a write
// section, where the loop of tk_read would not end.
time64_t __ktime_get_real_seconds() { return tk_core.tk.wall_sec; }

u32 ktime_get_resolution_ns()
{
    timekeeping_warn_suspended();
    // Whole nanoseconds per cycle, rounded down: mult 3000 with shift 10 gives 2.
    return tk_read([](const timekeeper* tk) { return tk->mono.mult >> tk->mono.shift; });
}

void getboottime64(timespec64* ts)
{
    *ts = ns_to_timespec64(tk_core.tk.real_offset - tk_core.tk.boot_offset);
}

// The null check covers calls before timekeeping_init has published a clocksource; the result is
// then 0.
u64 ktime_get_mono_fast_ns() { return tk_fast_mono.base[0].clock ? fast_read(&tk_fast_mono, false) : 0; }

u64 ktime_get_raw_fast_ns() { return tk_fast_raw.base[0].clock ? fast_read(&tk_fast_raw, false) : 0; }

u64 ktime_get_real_fast_ns() { return tk_fast_mono.base[0].clock ? fast_read(&tk_fast_mono, true) : 0; }

// The offset is read apart from the monotonic time, so around a resume the two can come from
// different updates.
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
        // The offsets are stored only if the caller's sequence number is out of date. A caller
        // that has kept its number and offsets together may go on using its copies.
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
    // Tested before the read, because a suspended counter must not be touched and before start-up
    // there is none.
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
    // wall_to_mono minus delta must not become positive. After a boot at wall time 1000 s it is
    // -1000 s; a delta of -1200 s would make it +200 s, a boot 200 s before time 0, and is refused
    // with nothing changed.
    if (timespec64_compare(&tk->wall_to_mono, delta) > 0)
        return -EINVAL;
    timespec64 wtm;
    set_normalized_timespec64(&wtm, tk->wall_to_mono.tv_sec - delta->tv_sec,
                              s64(tk->wall_to_mono.tv_nsec) - delta->tv_nsec);
    // Changed by the opposite amount to the wall clock, so their sum, monotonic time, stays as it
    // was.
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
    // Must come before tk_xtime, which gives only accumulated time; the delta would otherwise
    // include the cycles since the last tick.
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
    // A negative offset keeps its nanoseconds positive: -0.5 s is given as -1 s and 500,000,000
    // ns.
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    timekeeper* tk = &tk_core.tk;
    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timespec64 xt = tk_xtime(tk);
    timespec64 tmp;
    set_normalized_timespec64(&tmp, xt.tv_sec + ts->tv_sec, s64(xt.tv_nsec) + ts->tv_nsec);
    // Both the resulting wall time and the move of the boot time are checked before anything is
    // set.
    int ret = timespec64_valid_settod(&tmp) ? tk_move_wall_clock(tk, ts, &tmp) : -EINVAL;
    tk_publish_clock_set(tk, flags);
    return ret;
}

void timekeeping_warp_clock()
{
    if (sys_tz.tz_minuteswest != 0) {
        persistent_clock_is_local = true;
        // The zone is in minutes west of Greenwich, so a local time of zone 300 needs 18,000 s
        // added to become UTC.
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
    // The driver's module is held while its source is the current one, and
    // the new source must start before the old one stops.
    if (try_module_get(clock->owner)) {
        // A nonzero result means that the source did not start: its module is released and the old
        // source stays in use.
        if (clock->enable && clock->enable(clock)) {
            module_put(clock->owner);
        } else {
            write_seqcount_begin(&tk_core.seq);
            // The last cycles of the old source are converted with the old multiplier before it is
            // replaced.
            timekeeping_forward_now(tk);
            clocksource* old = tk->mono.clock;
            tk_setup_internals(tk, clock);
            timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
            write_seqcount_end(&tk_core.seq);
            // Stopped and released only after the new source is published, as readers could still
            // be using the old one until then.
            if (old) {
                if (old->disable)
                    old->disable(old);
                module_put(old->owner);
            }
        }
    }
    local_irq_restore(flags);
    tick_clock_notify();
    // The live clock decides the result, so a failed module_get or enable gives -1.
    return tk->mono.clock == clock ? 0 : -1;
}

int pvclock_gtod_register_notifier(notifier_block* nb)
{
    unsigned long flags = local_irq_save();
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    // Hands the current state to the new listener at once instead of at the next update. The whole
    // chain is called, so earlier listeners are notified again too.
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
    // Without a usable persistent clock, wall is 0 and the boot offset is dropped, so real and
    // monotonic time both start at 0.
    if (timespec64_compare(&wall, &boot_offset) < 0)
        boot_offset = {0, 0};
    timespec64 wall_to_mono;
    // With a wall time of 1,000,000 s and 2 s since boot this is -999,998 s, which makes monotonic
    // time start at 2 s.
    set_normalized_timespec64(&wall_to_mono, boot_offset.tv_sec - wall.tv_sec,
                              s64(boot_offset.tv_nsec) - wall.tv_nsec);

    timekeeper* tk = &tk_core.tk;
    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    // Leaves the clock pointer null, so tk_setup_internals finds no old source to rescale from.
    memset(tk, 0, sizeof(*tk));
    ntp_init();
    clocksource* clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);
    // After tk_setup_internals, because the nanoseconds are stored with the shift set there.
    tk_set_xtime(tk, &wall);
    tk->raw_sec = 0;
    tk_set_wall_to_mono(tk, wall_to_mono);
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    local_irq_restore(flags);
}

bool persistent_clock_is_local_time() { return persistent_clock_is_local; }

// ---- The clock discipline's entry ------------------------------------------

namespace {

int timekeeping_validate_timex(const timex* txc)
{
    if (txc->modes & ADJ_ADJTIME) {
        if (!(txc->modes & ADJ_OFFSET))
            return -EINVAL;
        // ADJ_OFFSET_READONLY only asks for the remaining adjustment, so it needs no privilege;
        // likewise modes 0 in the branch below is a plain query.
        if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        // The tick may move by a tenth of its nominal length.
        if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
            return -EINVAL;
    }
    if (txc->modes & ADJ_SETOFFSET) {
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        if (txc->time.tv_usec < 0)
            return -EINVAL;
        // tv_usec holds nanoseconds when ADJ_NANO is set, so its limit changes with the mode.
        if (txc->modes & ADJ_NANO) {
            if (txc->time.tv_usec >= NSEC_PER_SEC)
                return -EINVAL;
        } else if (txc->time.tv_usec >= USEC_PER_SEC) {
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

int do_adjtimex(timex* txc)
{
    int ret = timekeeping_validate_timex(txc);
    if (ret)
        return ret;
    add_device_randomness(txc, sizeof(*txc));
    if (txc->modes & ADJ_SETOFFSET) {
        timespec64 delta = {txc->time.tv_sec, long(txc->time.tv_usec)};
        if (!(txc->modes & ADJ_NANO))
            delta.tv_nsec *= 1000;
        // Done before the write section below, since it opens one of its own.
        ret = timekeeping_inject_offset(&delta);
        if (ret)
            return ret;
    }
    timespec64 ts;
    // Read before write_seqcount_begin: inside the section this reader would wait for an even
    // count that its own caller is holding back.
    ktime_get_real_ts64(&ts);
    add_device_randomness(&ts, sizeof(ts));

    timekeeper* tk = &tk_core.tk;
    bool clock_set = false;
    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    s32 orig_tai = tk->tai_seconds;
    s32 tai = orig_tai;
    ret = __do_adjtimex(txc, &ts, &tai);
    if (tai != orig_tai) {
        tk->tai_seconds = tai;
        // real_offset has not moved, so only the TAI offset is recomputed.
        tk->tai_offset = ktime_add_safe(tk->real_offset, ktime_set(tai, 0));
        timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        clock_set = true;
    }
    // The call may have scheduled or cancelled a leap second. The shadow gets the same instant,
    // because the mirroring above happens only when the TAI offset changed.
    tk_update_leap_state(tk);
    shadow_timekeeper.next_leap = tk->next_leap;
    write_seqcount_end(&tk_core.seq);
    local_irq_restore(flags);

    // A new frequency takes effect from now, not from the next tick.
    if (txc->modes & (ADJ_FREQUENCY | ADJ_TICK))
        clock_set |= timekeeping_advance(1);
    if (clock_set)
        clock_was_set(CLOCK_SET_WALL);
    ntp_notify_cmos_timer();
    return ret;
}

// ---- Suspend and resume ------------------------------------------------------

namespace {

constinit timespec64 timekeeping_suspend_time = {};
constinit timespec64 suspend_old_delta = {};
constinit u64 cycles_at_suspend;

// While suspended the fast readers see the counter value of the suspend.
u64 dummy_clock_read(clocksource*) { return timekeeping_suspended ? cycles_at_suspend : sched_clock(); }

constinit clocksource dummy_clock = {
    .read = dummy_clock_read,
    .mask = ~0ull,
    .name = "dummy",
};

void halt_fast_timekeeper(const timekeeper* tk)
{
    static tk_clock_view tkr_dummy;
    // The counter is read once while it still runs; every fast read during the suspend then sees
    // this value, and the fast clocks stand still.
    cycles_at_suspend = tk_clock_read(&tk->mono);
    tkr_dummy = tk->mono;
    tkr_dummy.clock = &dummy_clock;
    // tk->mono was copied whole, but base_real is computed again from the base and offset it
    // depends on.
    tkr_dummy.base_real = u64(tk->mono.base + tk->real_offset);
    update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);
    tkr_dummy = tk->raw;
    tkr_dummy.clock = &dummy_clock;
    update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

s64 timespec64_diff_ns(const timespec64& a, const timespec64& b)
{
    return (a.tv_sec - b.tv_sec) * NSEC_PER_SEC + (a.tv_nsec - b.tv_nsec);
}

void __timekeeping_inject_sleeptime(timekeeper* tk, const timespec64* delta)
{
    // An invalid length changes nothing, so the clocks go on as if the sleep had not been counted.
    if (delta->tv_sec < 0 || u64(delta->tv_nsec) >= u64(NSEC_PER_SEC) || delta->tv_sec >= KTIME_SEC_MAX) {
        printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk->wall_sec += delta->tv_sec;
    tk->mono.shifted_ns += u64(delta->tv_nsec) << tk->mono.shift;
    u64 nsecps = u64(NSEC_PER_SEC) << tk->mono.shift;
    // One subtraction is enough: both the accumulated part and the added part are below a second.
    if (tk->mono.shifted_ns >= nsecps) {
        tk->mono.shifted_ns -= nsecps;
        tk->wall_sec++;
    }
    timespec64 wtm;
    set_normalized_timespec64(&wtm, tk->wall_to_mono.tv_sec - delta->tv_sec,
                              s64(tk->wall_to_mono.tv_nsec) - delta->tv_nsec);
    // The wall clock gained delta and wall_to_mono loses it, so monotonic time does not count the
    // sleep; boot_offset takes it up instead.
    tk_set_wall_to_mono(tk, wtm);
    tk->boot_offset = ktime_add_safe(tk->boot_offset, timespec64_to_ktime(*delta));
    tk->mono_to_boot = ktime_to_timespec64(tk->boot_offset);
    tk_debug_account_sleep_time(delta);
}

}  // namespace

int timekeeping_suspend()
{
    timekeeper* tk = &tk_core.tk;
    read_persistent_clock64(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exists = true;

    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    // Accounts for the cycles up to now before the counter may stop or lose its value.
    timekeeping_forward_now(tk);
    timekeeping_suspended = true;
    clocksource_start_suspend_timing(tk->mono.clock, tk->mono.cycle_last);
    if (persistent_clock_exists) {
        // Small drifts between the two clocks are folded into the suspend
        // time, so that repeated short sleeps do not add them up.
        timespec64 xt = tk_xtime(tk);
        timespec64 delta;
        set_normalized_timespec64(&delta, xt.tv_sec - timekeeping_suspend_time.tv_sec,
                                  s64(xt.tv_nsec) - timekeeping_suspend_time.tv_nsec);
        // Adding the change to the suspend time restores the earlier difference between the
        // clocks: if it was 0.3 s and is now 0.5 s, the suspend time moves 0.2 s later. A change
        // of 2 s or more is taken for a set clock and becomes the new reference.
        s64 delta_delta = timespec64_diff_ns(delta, suspend_old_delta);
        if (delta_delta >= 2 * NSEC_PER_SEC || delta_delta <= -2 * NSEC_PER_SEC) {
            suspend_old_delta = delta;
        } else {
            set_normalized_timespec64(&timekeeping_suspend_time, timekeeping_suspend_time.tv_sec,
                                      s64(timekeeping_suspend_time.tv_nsec) + delta_delta);
        }
    }
    timekeeping_update(tk, TK_MIRROR);
    // After timekeeping_update, which has just published views with the real source; in the other
    // order it would overwrite the frozen ones.
    halt_fast_timekeeper(tk);
    write_seqcount_end(&tk_core.seq);
    local_irq_restore(flags);

    tick_suspend();
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

void timekeeping_resume()
{
    timekeeper* tk = &tk_core.tk;
    timespec64 ts_new;
    read_persistent_clock64(&ts_new);
    clockevents_resume();
    // The clocksource has to run again before it is read below.
    clocksource_resume();

    unsigned long flags = local_irq_save();
    write_seqcount_begin(&tk_core.seq);
    u64 cycle_now = tk_clock_read(&tk->mono);
    // A source that counted through the sleep is preferred. The persistent clock is the second
    // choice, and if it has not advanced either, no sleep time is added.
    u64 nsec = clocksource_stop_suspend_timing(tk->mono.clock, cycle_now);
    timespec64 ts_delta = {0, 0};
    bool inject = false;
    if (nsec > 0) {
        ts_delta = ns_to_timespec64(s64(nsec));
        inject = true;
    } else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
        set_normalized_timespec64(&ts_delta, ts_new.tv_sec - timekeeping_suspend_time.tv_sec,
                                  s64(ts_new.tv_nsec) - timekeeping_suspend_time.tv_nsec);
        inject = true;
    }
    if (inject)
        __timekeeping_inject_sleeptime(tk, &ts_delta);
    // The sleep was added as a whole, so counting starts afresh from here. With the old
    // cycle_last, cycles counted during the sleep would be added a second time.
    tk->mono.cycle_last = cycle_now;
    tk->raw.cycle_last = cycle_now;
    tk->ntp_error = 0;
    timekeeping_suspended = false;
    // Also replaces the frozen views of the fast readers with the real source.
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    local_irq_restore(flags);

    tick_resume();
    timerfd_resume();
}

namespace {

// The system-core record of timekeeping: its suspend and resume hooks (it
// has nothing to do at shutdown).
constinit syscore_ops timekeeping_syscore_ops = {
    .suspend = timekeeping_suspend,
    .resume = timekeeping_resume,
};

}  // namespace

int timekeeping_init_ops()
{
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}
device_initcall(timekeeping_init_ops);

// ---- Device time correlation -------------------------------------------------

void ktime_get_snapshot(time_snapshot* snap)
{
    timekeeper* tk = &tk_core.tk;
    WARN_ON_ONCE(timekeeping_suspended);
    unsigned int seq;
    u64 now, nsec_real, nsec_raw;
    ktime_t base_real, base_raw;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        now = tk_clock_read(&tk->mono);
        // The source is used without a null check, so a snapshot needs timekeeping_init to have
        // run.
        snap->cs_id = tk->mono.clock->id;
        snap->source_seq = tk->source_seq;
        snap->set_seq = tk->set_seq;
        base_real = tk->mono.base + tk->real_offset;
        base_raw = tk->raw.base;
        // Both times are computed from the one reading in `now`, so real, raw and cycles describe
        // the same instant.
        nsec_real = timekeeping_cycles_to_ns(&tk->mono, now);
        nsec_raw = timekeeping_cycles_to_ns(&tk->raw, now);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    snap->cycles = now;
    snap->real = base_real + s64(nsec_real);
    snap->raw = base_raw + s64(nsec_raw);
}

namespace {

// Whether `test` lies in [before, after], the range wrapping when before >
// after.
bool cycle_between(u64 before, u64 test, u64 after)
{
    if (test >= before && test <= after)
        return true;
    // With before 10 below the 64-bit maximum and after 5, a test value of 3 lies in the range and
    // 100 does not.
    return before > after && (test >= before || test <= after);
}

// base * mult / div, -EOVERFLOW when that does not fit 64 bits.
int scale64_check_overflow(u64 mult, u64 div, u64* base)
{
    u64 rem;
    // Dividing first keeps the products small: 1000 * 3 / 7 becomes 142 * 3 = 426 plus 6 * 3 / 7 =
    // 2, so 428.
    u64 tmp = div64_u64_rem(*base, div, &rem);
    // The bit lengths of the factors must add up to at most 64. This is cautious and can refuse a
    // product that would just fit.
    if (64 - fls64(mult) < fls64(tmp) || 64 - fls64(mult) < fls64(rem))
        return -EOVERFLOW;
    tmp *= mult;
    rem = div64_u64(rem * mult, div);
    *base = tmp + rem;
    return 0;
}

int adjust_historical_crosststamp(const time_snapshot* history, u64 partial, u64 total, bool discontinuity,
                                  device_crosstime* ts)
{
    timekeeper* tk = &tk_core.tk;
    // The sample lies on the later end, for which `ts` is already right.
    if (total == 0 || partial == 0)
        return 0;
    // Interpolate from the nearer end.
    bool forward = partial > total / 2;
    // `partial` counts back from the end of the history. With a total of 100 and partial 80, the
    // sample is 20 cycles after the start, so 20/100 of the elapsed time is added to the start;
    // with partial 30, 30/100 is taken off the end.
    partial = forward ? total - partial : partial;
    u64 corr_raw = u64(ts->sys_monoraw - history->raw);
    int ret = scale64_check_overflow(partial, total, &corr_raw);
    if (ret)
        return ret;
    u64 corr_real;
    if (discontinuity) {
        // The real clock was set in between: scale the raw correction.
        corr_real = mul_u64_u64_div_u64(corr_raw, tk->mono.mult, tk->raw.mult);
    } else {
        // Scaled separately from the raw time, as the two clocks may run at different rates.
        corr_real = u64(ts->sys_realtime - history->real);
        ret = scale64_check_overflow(partial, total, &corr_real);
        if (ret)
            return ret;
    }
    if (forward) {
        ts->sys_monoraw = history->raw + s64(corr_raw);
        ts->sys_realtime = history->real + s64(corr_real);
    } else {
        ts->sys_monoraw -= s64(corr_raw);
        ts->sys_realtime -= s64(corr_real);
    }
    return 0;
}

}  // namespace

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t* device_time, counter_sample* sample, void* ctx),
                                  void* ctx, time_snapshot* history_begin, device_crosstime* xtstamp)
{
    timekeeper* tk = &tk_core.tk;
    counter_sample sample;
    unsigned int seq, set_seq = 0;
    u8 source_seq = 0;
    u64 cycles, nsec_real, nsec_raw;
    ktime_t base_real, base_raw;
    bool do_interp;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        // Called again on every retry, so it must be able to deliver a new sample each time.
        int ret = get_time_fn(&xtstamp->device, &sample, ctx);
        if (ret)
            return ret;
        // The sample can be converted only if it was taken from the counter that timekeeping uses
        // now.
        if (tk->mono.clock != sample.cs)
            return -ENODEV;
        cycles = sample.cycles;
        u64 now = tk_clock_read(&tk->mono);
        u64 interval_start = tk->mono.cycle_last;
        // A sample from before the last accumulation cannot be converted with the present base.
        // The times are computed for cycle_last instead and then interpolated back towards the
        // caller's snapshot.
        if (!cycle_between(interval_start, cycles, now)) {
            set_seq = tk->set_seq;
            source_seq = tk->source_seq;
            cycles = interval_start;
            do_interp = true;
        } else {
            do_interp = false;
        }
        base_real = tk->mono.base + tk->real_offset;
        base_raw = tk->raw.base;
        nsec_real = timekeeping_cycles_to_ns(&tk->mono, cycles);
        nsec_raw = timekeeping_cycles_to_ns(&tk->raw, cycles);
    } while (read_seqcount_retry(&tk_core.seq, seq));

    xtstamp->sys_realtime = base_real + s64(nsec_real);
    xtstamp->sys_monoraw = base_raw + s64(nsec_raw);
    if (do_interp) {
        // The sample must lie between the snapshot and cycle_last, on an unchanged source;
        // otherwise there is no interval to interpolate in.
        if (!history_begin || !cycle_between(history_begin->cycles, sample.cycles, cycles) ||
            history_begin->source_seq != source_seq)
            return -EINVAL;
        u64 partial = cycles - sample.cycles;
        u64 total = cycles - history_begin->cycles;
        // The real clock was set since the snapshot, so the difference of the two real times
        // includes the jump and cannot be scaled.
        bool discontinuity = history_begin->set_seq != set_seq;
        return adjust_historical_crosststamp(history_begin, partial, total, discontinuity, xtstamp);
    }
    return 0;
}

EXPORT_SYMBOL(ktime_get);

}  // namespace orvek
