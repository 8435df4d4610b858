// The clock discipline: the correction state a time daemon sets through
// adjtimex, the length of each tick it gives timekeeping, the once-a-second
// leap-second state machine, and the 11-minute copy of the system time to
// the real-time clock while the clock is synchronised.
//
// Scaled values are nanoseconds shifted left by 32. All state is guarded by
// the timekeeper's write side.
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/math64.h>
#include <orvek/printk.h>
#include <orvek/rtc.h>
#include <orvek/tick.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/timex.h>
#include <orvek/workqueue.h>

#include "time_internal.h"

namespace orvek {

namespace {

constexpr s64 NTP_INTERVAL_FREQ = 100;  // the tick rate
constexpr int NTP_SCALE_SHIFT = 32;
constexpr s64 USER_HZ_VALUE = 100;
constexpr s64 MAXPHASE = 500000000;
constexpr s64 MAXFREQ = 500000;  // ns/s, 500 ppm
constexpr s64 MAXFREQ_SCALED = MAXFREQ << NTP_SCALE_SHIFT;
constexpr s64 MINSEC = 256;
constexpr s64 MAXSEC = 2048;
constexpr long MAXTC = 10;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr s64 PPM_SCALE = 1000 << 16;
constexpr s64 PPM_SCALE_INV = 34359739;
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr long MAX_TICKADJ = 500;  // µs per second of adjtime slew
constexpr s64 MAX_TICKADJ_SCALED = (s64(MAX_TICKADJ) * 1000 / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
constexpr long MAX_TAI_OFFSET = 100000;
constexpr long NTP_PHASE_LIMIT = 16000000;  // µs

constinit unsigned long tick_usec_value = 10000;
constinit u32 tick_nsec = 10000000;
constinit u64 tick_length_value;
constinit u64 tick_length_base;
constinit int time_state = TIME_OK;
constinit int time_status = STA_UNSYNC;
constinit s64 time_offset;
constinit long time_constant = 2;
constinit long time_maxerror = NTP_PHASE_LIMIT;
constinit long time_esterror = NTP_PHASE_LIMIT;
constinit s64 time_freq;
constinit time64_t time_reftime;
constinit long time_adjust;
constinit s64 ntp_tick_adj;
constinit time64_t ntp_next_leap_sec = TIME64_MAX;

// Arithmetic right shift that rounds towards zero for negative values.
s64 shift_right_signed(s64 v, int s) { return v < 0 ? -s64(u64(-v) >> s) : s64(u64(v) >> s); }

template <typename T>
T clamp_value(T v, T lo, T hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

bool ntp_synced() { return !(time_status & STA_UNSYNC); }

bool is_error_status(int status) { return status & (STA_UNSYNC | STA_CLOCKERR); }

void ntp_update_frequency()
{
    u64 second_length = u64(s64(tick_usec_value) * 1000 * USER_HZ_VALUE) << NTP_SCALE_SHIFT;
    second_length += u64(ntp_tick_adj);
    second_length += u64(time_freq);
    tick_nsec = u32(div_u64(second_length, u32(HZ)) >> NTP_SCALE_SHIFT);
    u64 new_base = div_u64(second_length, u32(NTP_INTERVAL_FREQ));
    // The change applies at once, not at the next second.
    tick_length_value += new_base - tick_length_base;
    tick_length_base = new_base;
}

// The frequency correction of the FLL mode for an offset measured `secs`
// after the previous one, or 0 in PLL mode.
s64 ntp_update_offset_fll(s64 offset, s64 secs)
{
    time_status &= ~STA_MODE;
    if (secs < MINSEC)
        return 0;
    if (!(time_status & STA_FLL) && secs <= MAXSEC)
        return 0;
    time_status |= STA_MODE;
    return div64_s64(offset * (s64(1) << (NTP_SCALE_SHIFT - SHIFT_FLL)), secs);
}

void ntp_update_offset(s64 offset, time64_t now)
{
    if (!(time_status & STA_PLL))
        return;
    if (!(time_status & STA_NANO)) {
        offset = clamp_value<s64>(offset, -1000000, 1000000);
        offset *= 1000;
    }
    offset = clamp_value<s64>(offset, -MAXPHASE, MAXPHASE);
    s64 secs = (time_status & STA_FREQHOLD) ? 0 : now - time_reftime;
    time_reftime = now;
    s64 freq_adj = ntp_update_offset_fll(offset, secs);
    // The PLL's reach is bounded by its time constant.
    if (secs > (s64(1) << (SHIFT_PLL + 1 + time_constant)))
        secs = s64(1) << (SHIFT_PLL + 1 + time_constant);
    freq_adj += (offset * secs) * (s64(1) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + int(time_constant))));
    freq_adj = clamp_value(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    time_freq = freq_adj;
    time_offset = div64_s64(offset * (s64(1) << NTP_SCALE_SHIFT), NTP_INTERVAL_FREQ);
}

constexpr int ntp_settable_status = 0x00FF;

void process_adj_status(const timex* txc, time64_t now)
{
    if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
        ntp_next_leap_sec = TIME64_MAX;
    }
    // A newly started PLL measures its first interval from now.
    if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
        time_reftime = now;
    // A request sets the low eight bits only: the read-only byte above them
    // stays, and so does every bit beyond the sixteen the status has.
    time_status = (time_status & STA_RONLY) | (txc->status & ntp_settable_status);
}

void process_adjtimex_modes(const timex* txc, time64_t now, s32* time_tai)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc, now);
    if (txc->modes & ADJ_NANO)
        time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY) {
        // The field is first cut to just beyond the largest frequency the
        // scaled range holds, so that the product cannot overflow and a
        // huge request keeps its sign.
        constexpr s64 FREQ_REQUEST_MAX = MAXFREQ_SCALED / PPM_SCALE + 1;
        s64 freq = clamp_value<s64>(txc->freq, -FREQ_REQUEST_MAX, FREQ_REQUEST_MAX);
        time_freq = clamp_value(freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    }
    if (txc->modes & ADJ_MAXERROR)
        time_maxerror = long(clamp_value<s64>(txc->maxerror, 0, NTP_PHASE_LIMIT));
    if (txc->modes & ADJ_ESTERROR)
        time_esterror = long(clamp_value<s64>(txc->esterror, 0, NTP_PHASE_LIMIT));
    if (txc->modes & ADJ_TIMECONST) {
        time_constant = long(clamp_value<s64>(txc->constant, 0, MAXTC));
        if (!(time_status & STA_NANO))
            time_constant += 4;
        time_constant = clamp_value<long>(time_constant, 0, MAXTC);
    }
    if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAX_TAI_OFFSET)
        *time_tai = s32(txc->constant);
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset(txc->offset, now);
    if (txc->modes & ADJ_TICK)
        tick_usec_value = unsigned(txc->tick);
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

// ---- Copying the time to the real-time clock ---------------------------------

constexpr long RTC_SET_OFFSET_DEFAULT = 500000000;  // ns before the second
constexpr long TIME_SET_NSEC_FUZZ = 5 * 10000000;   // five ticks

constinit hrtimer sync_hrtimer = {};
constinit work_struct sync_work = {};
constinit long sync_rtc_offset = RTC_SET_OFFSET_DEFAULT;  // the RTC's last known set offset

hrtimer_restart sync_timer_callback(hrtimer*)
{
    queue_work(system_freezable_power_efficient_wq, &sync_work);
    return HRTIMER_NORESTART;
}

void sched_sync_hw_clock(long offset_nsec, bool retry)
{
    ktime_t exp = ktime_set(ktime_get_real_seconds(), 0);
    exp = ktime_add_safe(exp, retry ? 2 * NSEC_PER_SEC : 660 * NSEC_PER_SEC);
    exp -= offset_nsec;
    hrtimer_start(&sync_hrtimer, exp, HRTIMER_MODE_ABS);
}

// The seconds to set for the next full second at which the write lands on
// time, or false when now is not close enough to that instant.
bool rtc_tv_nsec_ok(long set_offset_nsec, timespec64* to_set, const timespec64* now)
{
    set_normalized_timespec64(to_set, now->tv_sec, s64(now->tv_nsec) + set_offset_nsec);
    if (to_set->tv_nsec < TIME_SET_NSEC_FUZZ) {
        to_set->tv_nsec = 0;
        return true;
    }
    if (to_set->tv_nsec > NSEC_PER_SEC - TIME_SET_NSEC_FUZZ) {
        to_set->tv_sec++;
        to_set->tv_nsec = 0;
        return true;
    }
    return false;
}

// Through the RTC class: -ENODEV when there is no usable RTC (stop), 0 or
// an error to retry with; the offset may change.
int update_rtc(timespec64* to_set, long* offset_nsec)
{
    rtc_device* rtc = rtc_class_open("rtc0");
    if (!rtc)
        return -ENODEV;
    int err = -ENODEV;
    if (!rtc->ops || !rtc->ops->set_time) {
        rtc_class_close(rtc);
        return err;
    }
    if (long(rtc->set_offset_nsec) != *offset_nsec) {
        *offset_nsec = long(rtc->set_offset_nsec);
        rtc_class_close(rtc);
        return -EAGAIN;
    }
    rtc_time tm;
    rtc_time64_to_tm(to_set->tv_sec, &tm);
    err = rtc_set_time(rtc, &tm);
    rtc_class_close(rtc);
    return err;
}

}  // namespace

u64 ntp_tick_length() { return tick_length_value; }

void ntp_clear()
{
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    ntp_update_frequency();
    tick_length_value = tick_length_base;
    time_offset = 0;
    ntp_next_leap_sec = TIME64_MAX;
}

ktime_t ntp_get_next_leap()
{
    if (time_state == TIME_INS && (time_status & STA_INS))
        return ktime_set(ntp_next_leap_sec, 0);
    return KTIME_MAX;
}

int second_overflow(time64_t secs)
{
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS) {
            time_state = TIME_INS;
            ntp_next_leap_sec = secs + SECS_PER_DAY - secs % SECS_PER_DAY;
        } else if (time_status & STA_DEL) {
            time_state = TIME_DEL;
            ntp_next_leap_sec = secs + SECS_PER_DAY - (secs + 1) % SECS_PER_DAY;
        }
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            ntp_next_leap_sec = TIME64_MAX;
            time_state = TIME_OK;
        } else if (secs == ntp_next_leap_sec) {
            leap = -1;
            time_state = TIME_OOP;
            printk_deferred(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            ntp_next_leap_sec = TIME64_MAX;
            time_state = TIME_OK;
        } else if (secs == ntp_next_leap_sec) {
            leap = 1;
            ntp_next_leap_sec = TIME64_MAX;
            time_state = TIME_WAIT;
            printk_deferred(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        ntp_next_leap_sec = TIME64_MAX;
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    // Without updates the error bound grows by the maximum frequency error.
    time_maxerror += MAXFREQ / 1000;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }

    // A share of the remaining phase correction goes into this second.
    tick_length_value = tick_length_base;
    s64 delta = shift_right_signed(time_offset, SHIFT_PLL + int(time_constant));
    time_offset -= delta;
    tick_length_value += u64(delta);

    if (!time_adjust)
        return leap;
    if (time_adjust > MAX_TICKADJ) {
        time_adjust -= MAX_TICKADJ;
        tick_length_value += u64(MAX_TICKADJ_SCALED);
        return leap;
    }
    if (time_adjust < -MAX_TICKADJ) {
        time_adjust += MAX_TICKADJ;
        tick_length_value -= u64(MAX_TICKADJ_SCALED);
        return leap;
    }
    tick_length_value += u64(s64(time_adjust) * 10) << NTP_SCALE_SHIFT;
    time_adjust = 0;
    return leap;
}

int __do_adjtimex(timex* txc, const timespec64* ts, s32* time_tai)
{
    if (txc->modes & ADJ_ADJTIME) {
        long save_adjust = time_adjust;
        if (!(txc->modes & ADJ_OFFSET_READONLY)) {
            time_adjust = long(txc->offset);
            ntp_update_frequency();
        }
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, ts->tv_sec, time_tai);
        txc->offset = shift_right_signed(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
        if (!(time_status & STA_NANO))
            txc->offset = txc->offset / 1000;
    }

    int result = time_state;
    if (is_error_status(time_status))
        result = TIME_ERROR;

    txc->freq = shift_right_signed((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = 1;
    txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
    txc->tick = s64(tick_usec_value);
    txc->tai = *time_tai;
    txc->ppsfreq = 0;
    txc->jitter = 0;
    txc->shift = 0;
    txc->stabil = 0;
    txc->jitcnt = 0;
    txc->calcnt = 0;
    txc->errcnt = 0;
    txc->stbcnt = 0;
    txc->time.tv_sec = ts->tv_sec;
    txc->time.tv_usec = ts->tv_nsec;
    if (!(time_status & STA_NANO))
        txc->time.tv_usec = ts->tv_nsec / 1000;

    // The second before the leap has not been accumulated yet: report it
    // as the leap second itself.
    if (ts->tv_sec >= ntp_next_leap_sec) {
        if (time_state == TIME_INS && (time_status & STA_INS)) {
            result = TIME_OOP;
            txc->tai++;
            txc->time.tv_sec--;
        }
        if (time_state == TIME_DEL && (time_status & STA_DEL)) {
            result = TIME_WAIT;
            txc->tai--;
            txc->time.tv_sec++;
        }
        if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec)
            result = TIME_WAIT;
    }
    return result;
}

void sync_hw_clock(work_struct*)
{
    long offset_nsec = sync_rtc_offset;
    if (!ntp_synced() || hrtimer_is_queued(&sync_hrtimer))
        return;
    timespec64 now;
    ktime_get_real_ts64(&now);
    timespec64 target;
    // The write happens `offset` before the full second it sets.
    timespec64 now_minus = {now.tv_sec - 1, now.tv_nsec};
    if (!rtc_tv_nsec_ok(offset_nsec, &target, &now_minus)) {
        sched_sync_hw_clock(offset_nsec, true);
        return;
    }
    if (persistent_clock_is_local_time())
        target.tv_sec -= s64(sys_tz.tz_minuteswest) * 60;
    int res = update_persistent_clock64(target);
    if (res != -ENODEV) {
        sched_sync_hw_clock(offset_nsec, res != 0);
        return;
    }
    res = update_rtc(&target, &offset_nsec);
    sync_rtc_offset = offset_nsec;
    if (res == -ENODEV)
        return;
    sched_sync_hw_clock(offset_nsec, res != 0);
}

void ntp_notify_cmos_timer()
{
    if (!ntp_synced() || hrtimer_is_queued(&sync_hrtimer))
        return;
    queue_work(system_freezable_power_efficient_wq, &sync_work);
}

void ntp_init()
{
    ntp_clear();
    hrtimer_init(&sync_hrtimer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    sync_hrtimer.callback = sync_timer_callback;
    INIT_WORK(&sync_work, sync_hw_clock);
}

namespace {

// "ntp_tick_adj=": a boot-time correction of the tick length, in ns per
// second (scaled here).
int ntp_tick_adj_setup(char* str)
{
    long long v;
    int rc = kstrtoll(str, 0, &v);
    if (rc)
        return rc;
    ntp_tick_adj = s64(u64(v) << NTP_SCALE_SHIFT);
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

}  // namespace

}  // namespace orvek
