// The 100 Hz tick. At boot the one-shot device emulates periodic mode by
// programming the next period after each tick; once high resolution is on,
// the tick is an hrtimer every 10 ms. The tick never stops.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/cpumask.h>
#include <orvek/debugfs.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kstrtox.h>
#include <orvek/module.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/ptrace.h>
#include <orvek/seq_file.h>
#include <orvek/sched/core.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

#include "time_internal.h"

namespace orvek {

// Keeps a steady 10 ms tick running on one clock event device and moves jiffies, process
// accounting and wall time forward from it. A device accepted by tick_check_new_device starts in
// periodic mode, where tick_handle_periodic counts each period and reprograms a one-shot device by
// itself. After tick_switch_to_oneshot has exchanged the handler, tick_setup_sched_timer carries
// the same count on in an hrtimer. The ticking paths change next_tick_time, last_jiffies_time and
// jiffies inside jiffies_seq write sections. The later part copies the timekeeper into the vDSO
// records and counts sleep lengths for debugfs.
int jiffies_owner_cpu = -2;
ktime_t next_tick_time;
// The periodic path leaves this at zero, which is how tick_setup_sched_timer recognises the first
// hand-over.
ktime_t last_jiffies_time;

namespace {

tick_device tick_cpu_device;
tick_sched tick_cpu_sched;

// Returns 1 only when the saved interrupt registers show user mode; without saved registers the
// tick is charged to the kernel.
int irq_user_tick()
{
    pt_regs* regs = __irq_regs;
    return regs && user_mode(regs) ? 1 : 0;
}

// The loop repeats when a writer was inside its jiffies_seq section during the read, so a
// half-updated time is never returned.
ktime_t read_next_tick_time()
{
    ktime_t next;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        next = next_tick_time;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    return next;
}

// Only the owning CPU moves the global count, while the process accounting runs on every call.
void tick_periodic(int cpu)
{
    if (jiffies_owner_cpu == cpu) {
        write_seqcount_begin(&jiffies_seq);
        next_tick_time += TICK_PERIOD_NS;
        do_timer(1);
        write_seqcount_end(&jiffies_seq);
        // Runs after the write section is closed, so readers of jiffies_seq need not retry for as
        // long as the wall time update takes.
        update_wall_time();
    }
    update_process_times(irq_user_tick());
}

// Counts every period that ended by now and stays on the 10 ms grid. With last_jiffies_time 90 ms,
// next_tick_time 100 ms and now 125 ms, delta is 25 ms, extra is 2 and ticks is 3; the last update
// becomes 120 ms and the next one is due at 130 ms.
void tick_do_update_jiffies64(ktime_t now)
{
    if (now < read_next_tick_time())
        return;
    write_seqcount_begin(&jiffies_seq);
    // The first test ran outside the write section, so the time is compared again in case the
    // period was counted in between; without this it would be counted twice.
    if (now < next_tick_time) {
        write_seqcount_end(&jiffies_seq);
        return;
    }
    s64 delta = now - next_tick_time;
    unsigned long ticks = 1;
    if (delta >= TICK_PERIOD_NS) {
        s64 extra = __ktime_divns(delta, TICK_PERIOD_NS);
        ticks += (unsigned long)extra;
        last_jiffies_time += s64(ticks) * TICK_PERIOD_NS;
    } else {
        last_jiffies_time += TICK_PERIOD_NS;
    }
    WRITE_ONCE(jiffies_64, jiffies_64 + ticks);
    next_tick_time = last_jiffies_time + TICK_PERIOD_NS;
    write_seqcount_end(&jiffies_seq);
    calc_global_load();
    update_wall_time();
}

// A device without a CPU mask is refused, as is one whose mask lacks bit 0.
bool tick_device_serves_cpu0(const clockevent_device* dev) { return dev->cpumask && (dev->cpumask->bits[0] & 1); }

void tick_setup_device(tick_device* td, clockevent_device* newdev, int cpu)
{
    void (*handler)(clockevent_device*) = nullptr;
    ktime_t next_event = 0;
    if (!td->event_device) {
        // The value -2 means that no CPU has the jiffies duty yet; the first device set up claims
        // it and starts the tick grid at the current time.
        if (jiffies_owner_cpu == -2) {
            jiffies_owner_cpu = cpu;
            next_tick_time = ktime_get();
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        // The handler and the pending expiry must be read before the old device is given the no-op
        // handler, because a device in one-shot mode continues with exactly these two. In periodic
        // mode they are not used.
        handler = td->event_device->event_handler;
        next_event = td->event_device->next_event;
        // A late event from the replaced device then no longer counts a tick.
        td->event_device->event_handler = clockevents_handle_noop;
    }
    td->event_device = newdev;
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

}  // namespace

tick_device* tick_get_device(int) { return &tick_cpu_device; }

tick_sched* tick_get_tick_sched(int) { return &tick_cpu_sched; }

// A device without one-shot support may not displace one that has it, nor come in once one-shot
// mode is active, because the hrtimer tick could not run on it.
bool tick_check_replacement(clockevent_device* curdev, clockevent_device* newdev)
{
    if (!tick_device_serves_cpu0(newdev))
        return false;
    if (!(newdev->features & CE_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CE_FEAT_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    // On equal ratings the current device stays.
    return !curdev || newdev->rating > curdev->rating;
}

void tick_install_replacement(clockevent_device* newdev)
{
    tick_device* td = &tick_cpu_device;
    clockevent_device* olddev = td->event_device;
    clockevents_exchange_device(olddev, newdev);
    tick_setup_device(td, newdev, 0);
    // Sets bit 0 so that the next tick_check_oneshot_change looks again at whether one-shot
    // operation has become possible.
    if (newdev->features & CE_FEAT_ONESHOT)
        tick_cpu_sched.recheck_clocks |= 1;
}

void tick_check_new_device(clockevent_device* newdev)
{
    if (!tick_check_replacement(tick_cpu_device.event_device, newdev))
        return;
    // The tick holds the driver's module while it uses the device.
    if (!try_module_get(newdev->owner))
        return;
    tick_install_replacement(newdev);
}

void tick_setup_periodic(clockevent_device* dev, int broadcast)
{
    dev->event_handler = tick_handle_periodic;
    // A dummy device gets the handler but is never programmed.
    if (dev->features & CE_FEAT_DUMMY)
        return;
    if (dev->features & CE_FEAT_PERIODIC) {
        clockevents_switch_state(dev, CE_STATE_PERIODIC);
        return;
    }
    // Kept so that the test after the loop can tell whether any period was skipped.
    const ktime_t first = read_next_tick_time();
    ktime_t next = first;
    clockevents_switch_state(dev, CE_STATE_ONESHOT);
    // Programming without force fails for a time already past, so each try moves one period on.
    // With the first tick due at 100 ms and the clock at 125 ms, 100, 110 and 120 fail and 130 is
    // taken, which then becomes next_tick_time.
    while (clockevents_program_event(dev, next, false))
        next += TICK_PERIOD_NS;
    // The periods that passed before the device could be programmed get no
    // tick: the next tick is the programmed one, and the hand-over to the
    // hrtimer tick starts from it.
    if (next != first) {
        write_seqcount_begin(&jiffies_seq);
        next_tick_time = next;
        write_seqcount_end(&jiffies_seq);
    }
}

void tick_handle_periodic(clockevent_device* dev)
{
    // Read before the tick runs, because work done in the tick may reprogram the device and change
    // this field.
    ktime_t next = dev->next_event;
    tick_periodic(0);
    // The switch to high resolution may have happened inside the tick.
    if (dev->event_handler != tick_handle_periodic || !clockevent_state_oneshot(dev))
        return;
    for (;;) {
        next += TICK_PERIOD_NS;
        if (!clockevents_program_event(dev, next, false))
            return;
        // The next period already passed: run the missed tick.
        if (timekeeping_valid_for_hres())
            tick_periodic(0);
    }
}

int tick_program_event(ktime_t expires, int force)
{
    clockevent_device* dev = tick_cpu_device.event_device;
    // KTIME_MAX means that no timer is waiting, so the device is stopped and the call succeeds
    // without programming anything.
    if (unlikely(expires == KTIME_MAX)) {
        clockevents_switch_state(dev, CE_STATE_ONESHOT_STOPPED);
        dev->next_event = KTIME_MAX;
        return 0;
    }
    // A stopped device has to return to one-shot state before it can take a new expiry.
    if (unlikely(clockevent_state_oneshot_stopped(dev)))
        clockevents_switch_state(dev, CE_STATE_ONESHOT);
    return clockevents_program_event(dev, expires, force);
}

void tick_setup_oneshot(clockevent_device* newdev, void (*handler)(clockevent_device*), ktime_t next_event)
{
    newdev->event_handler = handler;
    clockevents_switch_state(newdev, CE_STATE_ONESHOT);
    // The expiry taken over from the old device may already have passed, hence the force flag.
    clockevents_program_event(newdev, next_event, true);
}

void tick_resume_oneshot()
{
    clockevent_device* dev = tick_cpu_device.event_device;
    clockevents_switch_state(dev, CE_STATE_ONESHOT);
    // Asking for an event at the current time brings the handler in at once, and it can then set
    // up the following expiry.
    clockevents_program_event(dev, ktime_get(), true);
}

// On failure the mode, the handler and the device state stay as they were, so the periodic tick
// goes on. On success no event is programmed here, and tick_handle_periodic leaves without
// programming one when it sees the new handler; the next event has to come from a timer started
// after the switch.
int tick_switch_to_oneshot(void (*handler)(clockevent_device*))
{
    tick_device* td = &tick_cpu_device;
    clockevent_device* dev = td->event_device;
    if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else if (dev->features & CE_FEAT_DUMMY)
            pr_cont(" %s is not functional.\n", dev->name);
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_switch_state(dev, CE_STATE_ONESHOT);
    return 0;
}

int tick_init_highres() { return tick_switch_to_oneshot(hrtimer_interrupt); }

bool tick_oneshot_mode_active()
{
    unsigned long flags = local_irq_save();
    bool ret = tick_cpu_device.mode == TICKDEV_MODE_ONESHOT;
    local_irq_restore(flags);
    return ret;
}

bool tick_is_oneshot_available()
{
    clockevent_device* dev = tick_cpu_device.event_device;
    return dev && (dev->features & CE_FEAT_ONESHOT);
}

bool tick_check_oneshot_change(int allow_tickless)
{
    tick_sched* ts = &tick_cpu_sched;
    bool was_set = ts->recheck_clocks & 1;
    // The request is used up whatever the outcome below; a new try needs another tick_clock_notify
    // or device change.
    ts->recheck_clocks &= ~1ul;
    if (!was_set || ts->tickless_mode)
        return false;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return false;
    // There is no tickless mode to switch to.
    return !allow_tickless;
}

// The hrtimer tick: updates jiffies, watches for a stalled owner, does the process accounting and
// rearms itself one period on.
hrtimer_restart tick_sched_timer(hrtimer* timer)
{
    tick_sched* ts = container_of(timer, tick_sched, tick_timer);
    ktime_t now = ktime_get();
    if (jiffies_owner_cpu == 0)
        tick_do_update_jiffies64(now);
    // A jiffies owner that stopped advancing would stall time: take over.
    if (ts->last_seen_jiffies != jiffies) {
        ts->stall_count = 0;
        ts->last_seen_jiffies = jiffies;
    } else if (++ts->stall_count == 5) {
        // Reached on the fifth tick in a row that finds jiffies unchanged, about 50 ms. The update
        // checks the due time itself, so nothing is counted too early.
        tick_do_update_jiffies64(now);
        ts->stall_count = 0;
        ts->last_seen_jiffies = jiffies;
    }
    if (ts->flags & TS_FLAG_INIDLE)
        ts->idle_tick_seen = 1;
    if (__irq_regs)
        update_process_times(irq_user_tick());
    else
        ts->next_tick_expiry = 0;
    // Tested after the accounting, so the tick that finds the flag set is still charged before the
    // timer is left unarmed.
    if (ts->flags & TS_FLAG_STOPPED)
        return HRTIMER_NORESTART;
    // Moves the expiry by whole periods from its old value, not from now, so a late callback does
    // not shift the grid: expiry 100 ms handled at 125 ms gives 130 ms.
    hrtimer_forward(timer, now, TICK_PERIOD_NS);
    return HRTIMER_RESTART;
}

void tick_setup_sched_timer()
{
    tick_sched* ts = &tick_cpu_sched;
    ktime_t now = ktime_get();
    hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    ts->tick_timer.callback = tick_sched_timer;

    // The first jiffy of this mode is at the first 10 ms boundary after the
    // last one periodic mode counted (one period before the one it had
    // due), so that no tick interval grows beyond a period; the last update
    // is one period before that boundary, so that the update made there
    // sets the next one a period on.
    write_seqcount_begin(&jiffies_seq);
    // Done only at the first hand-over; a later call keeps the grid already in use.
    if (!last_jiffies_time) {
        const ktime_t counted = next_tick_time - TICK_PERIOD_NS;
        // With next_tick_time at 1234 ms, the last counted jiffy is 1224 ms; 1224 + 10 - 4 gives
        // 1230 ms as the next one and 1220 ms as the last update. If the counted time is already a
        // multiple of 10 ms, the due time does not change.
        next_tick_time = counted + TICK_PERIOD_NS - counted % TICK_PERIOD_NS;
        last_jiffies_time = next_tick_time - TICK_PERIOD_NS;
    }
    hrtimer_set_expires(&ts->tick_timer, next_tick_time);
    write_seqcount_end(&jiffies_seq);

    // Skips expiries already past; the jiffies belonging to them are still counted, since
    // tick_do_update_jiffies64 works from next_tick_time and not from the timer.
    hrtimer_forward(&ts->tick_timer, now, TICK_PERIOD_NS);
    hrtimer_start_range_ns(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), 0, HRTIMER_MODE_ABS_PINNED_HARD);
}

// Only leaves a mark; the switch itself waits until tick_check_oneshot_change is asked.
void tick_clock_notify() { tick_cpu_sched.recheck_clocks |= 1; }

void tick_irq_enter() {}

void tick_suspend()
{
    if (tick_cpu_device.event_device)
        clockevents_shutdown(tick_cpu_device.event_device);
}

void tick_resume()
{
    tick_device* td = &tick_cpu_device;
    if (td->event_device) {
        clockevents_tick_resume(td->event_device);
        // The mode outlives suspend, so the device is restarted the way it was running before.
        if (td->mode == TICKDEV_MODE_ONESHOT)
            tick_resume_oneshot();
        else
            tick_setup_periodic(td->event_device, 0);
    }
    hrtimers_resume_local();
}

int tick_broadcast_oneshot_control(int)
{
    clockevent_device* dev = tick_cpu_device.event_device;
    return dev && (dev->features & CE_FEAT_STOPS_IN_IDLE) ? -EBUSY : 0;
}

void tick_init() {}

int skew_tick_value;

namespace {

// "skew_tick=": the skew is a multiple of the CPU number, so always 0 here.
int skew_tick(char* str) { return str ? kstrtoint(str, 0, &skew_tick_value) : -EINVAL; }
early_param("skew_tick", skew_tick);

}  // namespace

}  // namespace orvek

// Time data of the vDSO and sleep-time statistics.

namespace orvek {

namespace {
constexpr unsigned SLEEP_TIME_BINS = 32;
unsigned int sleep_time_bin[SLEEP_TIME_BINS];
}  // namespace

namespace {

// Moves whole seconds out of nanoseconds shifted left by `shift`.
void vdso_normalise(vdso_timestamp* ts, u32 shift)
{
    // One second in the shifted unit of ts->nsec, so the loop carries seconds without losing the
    // fraction below a nanosecond.
    u64 nsecps = u64(NSEC_PER_SEC) << shift;
    while (ts->nsec >= nsecps) {
        ts->nsec -= nsecps;
        ts->sec++;
    }
}

// Moves both counters together. The barriers keep the compiler from moving the record writes
// across the change of the counters.
void vdso_seq_bump(vdso_time_data* vd)
{
    barrier();
    WRITE_ONCE(vd[0].seq, vd[0].seq + 1);
    WRITE_ONCE(vd[1].seq, vd[1].seq + 1);
    barrier();
}

}  // namespace

void update_vsyscall(timekeeper* tk)
{
    vdso_time_data* vd = vdso_time_records;
    if (!vd)
        return;
    const tk_clock_view* mono = &tk->mono;
    // Odd while the records change.
    vdso_seq_bump(vd);
    // Without a clock the mode is 0, which also leaves out the counter-based clocks below.
    s32 clock_mode = tk->mono.clock ? tk->mono.clock->vdso_clock_mode : 0;
    vd[0].clock_mode = clock_mode;
    vd[1].clock_mode = clock_mode;

    vd[0].basetime[CLOCK_REALTIME] = {u64(tk->wall_sec), mono->shifted_ns};
    vd[0].basetime[CLOCK_REALTIME_COARSE] = {u64(tk->wall_sec), mono->shifted_ns >> mono->shift};
    // The two nanosecond parts can add up to more than a second: 0.7 s and 0.6 s become one more
    // second and 0.3 s in vdso_normalise.
    vdso_timestamp coarse = {u64(tk->wall_sec + tk->wall_to_mono.tv_sec),
                             (mono->shifted_ns >> mono->shift) + u64(tk->wall_to_mono.tv_nsec)};
    vdso_normalise(&coarse, 0);
    vd[0].basetime[CLOCK_MONOTONIC_COARSE] = coarse;
    vd[0].hrtimer_res = hrtimer_resolution;

    // The counter-read clocks only when user space can read the counter.
    if (clock_mode != 0) {
        // Record 0 takes the NTP-adjusted view of the counter, record 1 the raw one.
        vd[0].cycle_last = mono->cycle_last;
        vd[0].mask = mono->mask;
        vd[0].mult = mono->mult;
        vd[0].shift = mono->shift;
        vd[1].cycle_last = tk->raw.cycle_last;
        vd[1].mask = tk->raw.mask;
        vd[1].mult = tk->raw.mult;
        vd[1].shift = tk->raw.shift;

        // The offset is shifted left first, because shifted_ns is in that unit.
        vdso_timestamp mono_ts = {u64(tk->wall_sec + tk->wall_to_mono.tv_sec),
                                  mono->shifted_ns + (u64(tk->wall_to_mono.tv_nsec) << mono->shift)};
        vdso_normalise(&mono_ts, mono->shift);
        vd[0].basetime[CLOCK_MONOTONIC] = mono_ts;
        vdso_timestamp boot = {mono_ts.sec + u64(tk->mono_to_boot.tv_sec),
                               mono_ts.nsec + (u64(tk->mono_to_boot.tv_nsec) << mono->shift)};
        vdso_normalise(&boot, mono->shift);
        vd[0].basetime[CLOCK_BOOTTIME] = boot;
        vd[1].basetime[CLOCK_MONOTONIC_RAW] = {tk->raw_sec, tk->raw.shifted_ns};
        // TAI differs from real time by whole seconds, so the nanosecond part is used unchanged.
        vd[0].basetime[CLOCK_TAI] = {u64(tk->wall_sec + tk->tai_seconds), mono->shifted_ns};
    }
    // Makes the counters even again, and must stay after the last record write.
    vdso_seq_bump(vd);
}

void update_vsyscall_tz()
{
    vdso_time_data* vd = vdso_time_records;
    if (!vd)
        return;
    vd[0].tz_minuteswest = sys_tz.tz_minuteswest;
    vd[0].tz_dsttime = sys_tz.tz_dsttime;
}

// Only the low 32 bits of the seconds count and the nanoseconds are dropped: 5.9 s gives fls(5) =
// 3, the bin from 4 up to 8 s.
void tk_debug_account_sleep_time(const timespec64* t)
{
    // Bin b counts sleeps of 2^(b-1) up to 2^b seconds; bin 0 those under 1 s.
    unsigned bin = unsigned(fls(u32(t->tv_sec)));
    // fls returns 32 when bit 31 is set, one past the last bin, so such sleeps join bin 31.
    if (bin > SLEEP_TIME_BINS - 1)
        bin = SLEEP_TIME_BINS - 1;
    sleep_time_bin[bin]++;
}

unsigned int tk_debug_sleep_time_count(unsigned int bin) { return bin < SLEEP_TIME_BINS ? sleep_time_bin[bin] : 0; }

namespace {

int sleep_time_show(seq_file* m, void*)
{
    seq_puts(m, "      time (secs)        count\n");
    seq_puts(m, "------------------------------\n");
    for (unsigned bin = 0; bin < SLEEP_TIME_BINS; bin++) {
        if (!sleep_time_bin[bin])
            continue;
        // Bin 0 needs its own lower bound, since its shift count would be out of range; bin 3
        // prints as 4 - 8.
        seq_printf(m, "%10u - %-10u %4u\n", bin == 0 ? 0 : 1u << (bin - 1), 1u << bin, sleep_time_bin[bin]);
    }
    return 0;
}

int sleep_time_open(inode* ino, file* f) { return single_open(f, sleep_time_show, ino->i_private); }

const file_operations sleep_time_fops = {
    .open = sleep_time_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

}  // namespace

// /sys/kernel/debug/sleep_time: how long the system slept, in power-of-two
// bins of seconds.
int tk_debug_sleep_time_init()
{
    debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &sleep_time_fops);
    return 0;
}
late_initcall(tk_debug_sleep_time_init);

}  // namespace orvek
