// The 100 Hz tick: driven by the clock event device, periodic (emulated on a
// one-shot device) at boot and an hrtimer once high resolution is on. It
// never stops.
#pragma once

#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/ktime.h>
#include <orvek/types.h>

namespace orvek {

struct clockevent_device;
struct timekeeper;

constexpr s64 TICK_PERIOD_NS = 10000000;

enum tick_device_mode : int {
    TICKDEV_MODE_PERIODIC = 0,
    TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
    clockevent_device* event_device;
    tick_device_mode mode;
};

struct tick_sched {
    u8 flags;  // bit 7 in idle, bit 6 tick stopped
    unsigned int stall_count;
    unsigned long last_seen_jiffies;
    hrtimer tick_timer;
    ktime_t next_tick_expiry;
    unsigned int idle_tick_seen;
    int tickless_mode;
    unsigned long recheck_clocks;
};

constexpr u8 TS_FLAG_INIDLE = 0x80;
constexpr u8 TS_FLAG_STOPPED = 0x40;

ORVEK_C_BEGIN
// The CPU that advances jiffies: -2 until the first device is set up.
extern int jiffies_owner_cpu;
extern ktime_t next_tick_time;
extern ktime_t last_jiffies_time;
// Set by "skew_tick="; it has no effect on one CPU.
extern int skew_tick_value;

// Offers a registered or released device to the tick.
void tick_check_new_device(clockevent_device* dev);
void tick_install_replacement(clockevent_device* dev);
bool tick_check_replacement(clockevent_device* curdev, clockevent_device* newdev);
void tick_handle_periodic(clockevent_device* dev);
void tick_setup_periodic(clockevent_device* dev, int broadcast);
void tick_setup_oneshot(clockevent_device* newdev, void (*handler)(clockevent_device*), ktime_t nextevt);
// Programs the tick device; KTIME_MAX stops it.
int tick_program_event(ktime_t expires, int force);
void tick_resume_oneshot();
int tick_switch_to_oneshot(void (*handler)(clockevent_device*));
int tick_init_highres();
bool tick_oneshot_mode_active();
bool tick_is_oneshot_available();
bool tick_check_oneshot_change(int allow_tickless);
void tick_setup_sched_timer();
hrtimer_restart tick_sched_timer(hrtimer* timer);
tick_device* tick_get_device(int cpu);
tick_sched* tick_get_tick_sched(int cpu);
// The clocksource changed: check again whether one-shot mode is possible.
void tick_clock_notify();
void tick_irq_enter();
void tick_suspend();
void tick_resume();
// -EBUSY: the device stops in deep idle, which is therefore not allowed.
int tick_broadcast_oneshot_control(int state);
void tick_init();
// Writes the time data of the vDSO page.
void update_vsyscall(timekeeper* tk);
void update_vsyscall_tz();
void tk_debug_account_sleep_time(const timespec64* t);
ORVEK_C_END

}  // namespace orvek
