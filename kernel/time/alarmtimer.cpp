// Alarm timers: hrtimers on the real-time and boot-time clocks that the
// suspend path programs into an RTC able to wake the system, the POSIX
// clocks 8 and 9 with their timers and sleeps, and the kernel interface of
// timer files. Without such an RTC the alarm clocks are unavailable to user
// space, while the kernel interface still works as plain hrtimers.
#include <orvek/export.h>
#include <orvek/module.h>
#include <orvek/alarmtimer.h>
#include <orvek/capability.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/platform_device.h>
#include <orvek/pm_wakeup.h>
#include <orvek/posix-timers.h>
#include <orvek/restart_block.h>
#include <orvek/rtc.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>

#include "alarmtimer_internal.h"
#include "posix_timers.h"
#include "time_internal.h"

namespace orvek {

namespace {

// Keeps an alarm in two places: an hrtimer, which fires it while the system runs, and the queue of
// its clock's alarm_base, from which alarmtimer_suspend takes the earliest expiry to program into
// the RTC. node.expires is the leading value, and the hrtimer gets a copy whenever the alarm is
// started or restarted. The POSIX timer hooks and the sleeps are built on the same alarm_start,
// alarm_forward and cancel calls as other users. The queues and rtcdev are shared and are changed
// with local interrupts off. alarmtimer_init sets up the queue heads, so no alarm may be queued
// before it has run.
struct alarm_base {
    timerqueue_head timerqueue;
    ktime_t (*get_ktime)();
    void (*get_timespec)(timespec64* tp);
    int base_clockid;
};

void get_boottime_timespec(timespec64* tp) { *tp = ktime_to_timespec64(ktime_get_boottime()); }

// Indexed by alarmtimer_type, so the order of the entries must match the values of ALARM_REALTIME
// and ALARM_BOOTTIME. base_clockid must name the clock that get_ktime reads, because the hrtimer
// and the code here judge the same expiry by them.
constinit alarm_base alarm_bases[ALARM_NUMTYPE] = {
    {.timerqueue = {}, .get_ktime = ktime_get_real, .get_timespec = ktime_get_real_ts64, .base_clockid = CLOCK_REALTIME},
    {.timerqueue = {}, .get_ktime = ktime_get_boottime, .get_timespec = get_boottime_timespec,
     .base_clockid = CLOCK_BOOTTIME},
};

// Set once by alarmtimer_rtc_add_device, which also takes references on the device and its module.
// While it is null, the POSIX clock, timer creation and sleep calls fail.
constinit rtc_device* rtcdev;
constinit rtc_timer rtctimer = {};
constinit ktime_t freezer_delta;
constinit class_interface alarmtimer_rtc_interface = {};

// A reference on the RTC driver's module.
bool rtc_module_get(module* owner) { return try_module_get(owner); }

// Call with interrupts off. A queued node is taken out first, because adding it twice would
// corrupt the tree; this also moves it to its new place when its expiry has changed.
void alarmtimer_enqueue(alarm_base* base, alarm* alarm)
{
    if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &alarm->node);
    timerqueue_add(&base->timerqueue, &alarm->node);
    alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base* base, alarm* alarm)
{
    if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &alarm->node);
    alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

hrtimer_restart alarmtimer_fired(hrtimer* timer)
{
    struct alarm* alarm = container_of(timer, struct alarm, hr_timer);
    alarm_base* base = &alarm_bases[alarm->type];
    unsigned long flags = local_irq_save();
    // The alarm leaves the queue before its function runs, so the function can start it anew or
    // move node.expires while the node is in no tree.
    alarmtimer_dequeue(base, alarm);
    local_irq_restore(flags);
    alarmtimer_restart restart = ALARMTIMER_NORESTART;
    if (alarm->function)
        restart = alarm->function(alarm, base->get_ktime());
    hrtimer_restart ret = HRTIMER_NORESTART;
    flags = local_irq_save();
    if (restart != ALARMTIMER_NORESTART) {
        // A function that asks for a restart must have moved node.expires past the present, or the
        // hrtimer expires again at once.
        hrtimer_set_expires(&alarm->hr_timer, alarm->node.expires);
        alarmtimer_enqueue(base, alarm);
        ret = HRTIMER_RESTART;
    }
    local_irq_restore(flags);
    return ret;
}

alarmtimer_type clock2alarm(int clockid) { return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME; }

// ---- POSIX clocks 8 and 9 ------------------------------------------------------

alarmtimer_restart alarm_handle_timer(struct alarm* alarm, ktime_t now)
{
    k_itimer* ptr = container_of(alarm, k_itimer, it.alarm.alarmtimer);
    alarmtimer_restart result = ALARMTIMER_NORESTART;
    unsigned long flags = lock_timer_irqsave(ptr);
    ptr->active = 0;
    int si_private = 0;
    if (ptr->it_interval)
        si_private = int(++ptr->requeue_pending);
    // When the signal was queued, the result stays ALARMTIMER_NORESTART even for an interval
    // timer; alarm_timer_rearm is the hook that starts it again and catches up on missed
    // intervals.
    if (posix_timer_event(ptr, si_private) && ptr->it_interval) {
        // Ignored: keep running, at most once a tick for fast intervals.
        if (ptr->it_interval < TICK_PERIOD_NS)
            now = ktime_add_safe(now, TICK_PERIOD_NS);
        // Example with a 4 ms tick and a 1 ms interval, expiring on time: now was moved 4 ms
        // ahead, so alarm_forward steps over 5 intervals and the next expiry is 5 ms after this
        // one. The steps in between are counted as overruns instead of firing.
        ptr->overrun += s64(alarm_forward(alarm, now, ptr->it_interval));
        ++ptr->requeue_pending;
        ptr->active = 1;
        result = ALARMTIMER_RESTART;
    }
    unlock_timer(ptr, flags);
    return result;
}

void alarm_timer_rearm(k_itimer* timr)
{
    struct alarm* alarm = &timr->it.alarm.alarmtimer;
    // node.expires still holds the expiry that fired, so stepping on from it keeps the timer on
    // its original grid however late the rearm comes.
    timr->overrun += s64(alarm_forward_now(alarm, timr->it_interval));
    alarm_start(alarm, alarm->node.expires);
}

s64 alarm_timer_forward(k_itimer* timr, ktime_t now)
{
    return s64(alarm_forward(&timr->it.alarm.alarmtimer, now, timr->it_interval));
}

ktime_t alarm_timer_remaining(k_itimer* timr, ktime_t now) { return timr->it.alarm.alarmtimer.node.expires - now; }

int alarm_timer_try_to_cancel(k_itimer* timr) { return alarm_try_to_cancel(&timr->it.alarm.alarmtimer); }

void alarm_timer_wait_running(k_itimer*) {}

void alarm_timer_arm(k_itimer* timr, ktime_t expires, bool absolute, bool sigev_none)
{
    struct alarm* alarm = &timr->it.alarm.alarmtimer;
    alarm_base* base = &alarm_bases[alarm->type];
    if (!absolute)
        expires = ktime_add_safe(expires, base->get_ktime());
    // With sigev_none the expiry is only recorded for alarm_timer_remaining to read. Neither the
    // queue nor the hrtimer is started, so such a timer does not wake the system.
    if (sigev_none)
        alarm->node.expires = expires;
    else
        alarm_start(&timr->it.alarm.alarmtimer, expires);
}

int alarm_clock_getres(int, timespec64* tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    tp->tv_sec = 0;
    tp->tv_nsec = long(hrtimer_resolution);
    return 0;
}

int alarm_clock_get_timespec(int which_clock, timespec64* tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    alarm_bases[clock2alarm(which_clock)].get_timespec(tp);
    return 0;
}

ktime_t alarm_clock_get_ktime(int which_clock)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    return alarm_bases[clock2alarm(which_clock)].get_ktime();
}

int alarm_timer_create(k_itimer* new_timer)
{
    if (!alarmtimer_get_rtcdev())
        return -EOPNOTSUPP;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->clock_id), alarm_handle_timer);
    return 0;
}

alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm* alarm, ktime_t)
{
    auto* task = static_cast<task_struct*>(alarm->data);
    // A null data is how the sleeper learns that the alarm fired, so it is cleared before the
    // wakeup.
    alarm->data = nullptr;
    if (task)
        wake_up_process(task);
    return ALARMTIMER_NORESTART;
}

int alarmtimer_do_nsleep(struct alarm* alarm, ktime_t absexp, alarmtimer_type type)
{
    alarm->data = current;
    do {
        // The state is set before the alarm starts. If the alarm fires before schedule(), its
        // wakeup makes the task running again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        alarm_start(alarm, absexp);
        if (likely(alarm->data))
            schedule();
        // The alarm lives on the caller's stack, so it must be stopped and off the queue before
        // this function returns. After a wakeup by neither the alarm nor a signal, the loop starts
        // it again with the same absolute expiry.
        alarm_cancel(alarm);
    } while (alarm->data && !task_signal_pending(current));
    __set_current_state(TASK_RUNNING);
    if (!alarm->data)
        return 0;
    restart_block* restart = &current->restart_block;
    if (restart->nanosleep.type != TT_NONE) {
        ktime_t rem = absexp - alarm_bases[type].get_ktime();
        if (rem <= 0)
            return 0;
        timespec64 rmt = ktime_to_timespec64(rem);
        return nanosleep_copyout(restart, &rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

long alarm_timer_nsleep_restart(restart_block* restart)
{
    alarmtimer_type type = clock2alarm(restart->nanosleep.clockid);
    ktime_t exp = restart->nanosleep.expires;
    struct alarm alarm;
    alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
    return alarmtimer_do_nsleep(&alarm, exp, type);
}

int alarm_timer_nsleep(int which_clock, int flags, const timespec64* tsreq)
{
    alarmtimer_type type = clock2alarm(which_clock);
    if (!alarmtimer_get_rtcdev())
        return -EOPNOTSUPP;
    if (flags & ~TIMER_ABSTIME)
        return -EINVAL;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    struct alarm alarm;
    alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
    ktime_t exp = timespec64_to_ktime(*tsreq);
    if (flags != TIMER_ABSTIME)
        exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);
    int ret = alarmtimer_do_nsleep(&alarm, exp, type);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    // An absolute sleep can be repeated with its own arguments, so nothing is saved for it.
    if (flags == TIMER_ABSTIME)
        return -ERESTARTNOHAND;
    // The absolute expiry is saved, not the length, so that interruptions do not stretch the
    // sleep. A 10 s sleep begun at 100 s ends at 110 s; if a signal interrupts it at 104 s, the
    // restart still waits for 110 s, not 114 s.
    restart_block* restart = &current->restart_block;
    restart->nanosleep.clockid = which_clock;
    restart->nanosleep.expires = exp;
    restart->fn = alarm_timer_nsleep_restart;
    return ret;
}

}  // namespace

const k_clock alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_get_timespec = alarm_clock_get_timespec,
    .clock_get_ktime = alarm_clock_get_ktime,
    .timer_create = alarm_timer_create,
    .nsleep = alarm_timer_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = alarm_timer_rearm,
    .timer_forward = alarm_timer_forward,
    .timer_remaining = alarm_timer_remaining,
    .timer_try_to_cancel = alarm_timer_try_to_cancel,
    .timer_arm = alarm_timer_arm,
    .timer_wait_running = alarm_timer_wait_running,
};

// ---- The kernel interface ----------------------------------------------------

void alarm_init(struct alarm* alarm, alarmtimer_type type, alarmtimer_restart (*function)(struct alarm*, ktime_t))
{
    hrtimer_init(&alarm->hr_timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
    alarm->hr_timer.callback = alarmtimer_fired;
    // Node and state are reset without a look at the queue, so this must not be called on an alarm
    // that is still queued: the tree would keep a node the alarm no longer knows of.
    timerqueue_init(&alarm->node);
    alarm->function = function;
    alarm->type = type;
    alarm->state = 0;
    alarm->data = nullptr;
}

void alarm_start(struct alarm* alarm, ktime_t start)
{
    alarm_base* base = &alarm_bases[alarm->type];
    unsigned long flags = local_irq_save();
    alarm->node.expires = start;
    // Queueing and starting the hrtimer share one stretch with interrupts off, so alarmtimer_fired
    // cannot run on this CPU between the two.
    alarmtimer_enqueue(base, alarm);
    hrtimer_start(&alarm->hr_timer, alarm->node.expires, HRTIMER_MODE_ABS);
    local_irq_restore(flags);
}

void alarm_start_relative(struct alarm* alarm, ktime_t start)
{
    alarm_base* base = &alarm_bases[alarm->type];
    alarm_start(alarm, ktime_add_safe(start, base->get_ktime()));
}

void alarm_restart(struct alarm* alarm)
{
    alarm_base* base = &alarm_bases[alarm->type];
    unsigned long flags = local_irq_save();
    hrtimer_set_expires(&alarm->hr_timer, alarm->node.expires);
    hrtimer_start(&alarm->hr_timer, alarm->node.expires, HRTIMER_MODE_ABS);
    alarmtimer_enqueue(base, alarm);
    local_irq_restore(flags);
}

int alarm_try_to_cancel(struct alarm* alarm)
{
    alarm_base* base = &alarm_bases[alarm->type];
    unsigned long flags = local_irq_save();
    int ret = hrtimer_try_to_cancel(&alarm->hr_timer);
    // A negative result means the callback is running. The alarm is then left alone, since
    // alarmtimer_fired dequeues it and may queue it again. Zero means the hrtimer was not active;
    // the dequeue then does nothing if the alarm has already left the queue.
    if (ret >= 0)
        alarmtimer_dequeue(base, alarm);
    local_irq_restore(flags);
    return ret;
}

// Repeats until the callback has finished, so the alarm's own function must not call it: it would
// wait for itself without end.
int alarm_cancel(struct alarm* alarm)
{
    for (;;) {
        int ret = alarm_try_to_cancel(alarm);
        if (ret >= 0)
            return ret;
    }
}

// Moves only node.expires; the queue place and the hrtimer follow when the alarm is started again.
// Returns the number of intervals stepped over, or 0 while the expiry is still ahead.
u64 alarm_forward(struct alarm* alarm, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - alarm->node.expires;
    if (delta < 0)
        return 0;
    // No caller passes an empty interval; it would divide by zero.
    if (interval <= 0) {
        BUG_ON(interval < 0);
        return 0;
    }
    u64 overrun = 1;
    // Example with expiry 100 and interval 30: at now = 120 delta is 20, so a single step gives
    // 130 and returns 1. At now = 170 delta is 70; two whole intervals lead to 160, which is not
    // past now, so a third gives 190 and returns 3.
    if (unlikely(delta >= interval)) {
        overrun = u64(delta / interval);
        alarm->node.expires = ktime_add_safe(alarm->node.expires, ktime_t(u64(interval) * overrun));
        if (alarm->node.expires > now)
            return overrun;
        // The division left the expiry at or before now: one more.
        overrun++;
    }
    alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
    return overrun;
}

u64 alarm_forward_now(struct alarm* alarm, ktime_t interval)
{
    alarm_base* base = &alarm_bases[alarm->type];
    return alarm_forward(alarm, base->get_ktime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm* alarm)
{
    alarm_base* base = &alarm_bases[alarm->type];
    return alarm->node.expires - base->get_ktime();
}

rtc_device* alarmtimer_get_rtcdev()
{
    unsigned long flags = local_irq_save();
    rtc_device* ret = rtcdev;
    local_irq_restore(flags);
    return ret;
}

// ---- The RTC choice, suspend and resume ----------------------------------------

int alarmtimer_rtc_add_device(rtc_device* rtc)
{
    // Only an early way out. The check that decides is repeated below with interrupts off, because
    // registering the platform device may sleep and has to happen before that.
    if (rtcdev)
        return -EBUSY;
    if (!(rtc->features & (1ul << RTC_FEATURE_ALARM)))
        return -EPERM;
    if (!device_may_wakeup(rtc->dev.parent))
        return -EPERM;
    // The device the suspend and resume operations of the "alarmtimer"
    // driver run on, below the RTC.
    platform_device* pdev = platform_device_register_data(&rtc->dev, "alarmtimer", PLATFORM_ID_AUTO, nullptr, 0);
    if (!IS_ERR(pdev))
        device_init_wakeup(&pdev->dev, true);
    int ret = -EPERM;
    unsigned long flags = local_irq_save();
    if (!IS_ERR(pdev) && !rtcdev && rtc_module_get(rtc->owner)) {
        rtcdev = rtc;
        get_device(&rtc->dev);
        pdev = nullptr;  // kept for good
        ret = 0;
    }
    local_irq_restore(flags);
    // Another RTC was chosen meanwhile: this one's device goes.
    platform_device_unregister(pdev);
    return ret;
}

namespace {

int alarmtimer_rtc_add_dev(device* dev) { return alarmtimer_rtc_add_device(to_rtc_device(dev)); }

}  // namespace

int alarmtimer_suspend()
{
    unsigned long flags = local_irq_save();
    ktime_t min = freezer_delta;
    freezer_delta = 0;
    local_irq_restore(flags);
    rtc_device* rtc = alarmtimer_get_rtcdev();
    if (!rtc)
        return 0;
    // The earliest alarm of both clocks. A freezer delta counts only when
    // one was set; an alarm due now (delta 0) is the nearest there is.
    bool have_min = min != 0;
    bool have_alarm = false;
    for (int i = 0; i < ALARM_NUMTYPE; i++) {
        alarm_base* base = &alarm_bases[i];
        flags = local_irq_save();
        timerqueue_node* next = timerqueue_getnext(&base->timerqueue);
        local_irq_restore(flags);
        if (!next)
            continue;
        // Time left is compared instead of expiry, because the two clocks count from different
        // starting points.
        ktime_t delta = next->expires - base->get_ktime();
        if (!have_min || delta < min)
            min = delta;
        have_min = have_alarm = true;
    }
    if (!have_alarm)
        return 0;
    // Too close: the system would not be asleep before it must be awake.
    if (min < 2 * NSEC_PER_SEC)
        return -EBUSY;
    rtc_timer_cancel(rtc, &rtctimer);
    rtc_time tm;
    // The RTC keeps its own time, so the time left is added to a fresh reading of it: with the RTC
    // at 1000 s and the nearest alarm 20 s away, the wakeup is set for 1020 s.
    rtc_read_time(rtc, &tm);
    ktime_t now = rtc_tm_to_ktime(tm);
    now = ktime_add_safe(now, min);
    return rtc_timer_start(rtc, &rtctimer, now, 0);
}

int alarmtimer_resume()
{
    rtc_device* rtc = alarmtimer_get_rtcdev();
    // With the system awake the hrtimers fire the alarms, so the RTC wakeup is no longer needed.
    if (rtc)
        rtc_timer_cancel(rtc, &rtctimer);
    return 0;
}

namespace {

int alarmtimer_driver_suspend(platform_device*, int) { return alarmtimer_suspend(); }
int alarmtimer_driver_resume(platform_device*) { return alarmtimer_resume(); }

constinit platform_driver alarmtimer_driver = {
    .suspend = alarmtimer_driver_suspend,
    .resume = alarmtimer_driver_resume,
    .driver = {.name = "alarmtimer"},
    .no_probe_deferral = false,
};

}  // namespace

int alarmtimer_init()
{
    // No callback is given: the RTC timer only has to wake the system, and the hrtimers then run
    // the alarm functions.
    rtc_timer_init(&rtctimer, nullptr, nullptr);
    for (auto& base : alarm_bases)
        timerqueue_init_head(&base.timerqueue);
    // Both fields must be set before the registration, which also calls add_dev for RTCs that are
    // already present. An RTC may therefore be chosen before class_interface_register returns.
    alarmtimer_rtc_interface.cls = rtc_class;
    alarmtimer_rtc_interface.add_dev = alarmtimer_rtc_add_dev;
    int error = class_interface_register(&alarmtimer_rtc_interface);
    if (error)
        return error;
    error = platform_driver_register(&alarmtimer_driver);
    if (error)
        class_interface_unregister(&alarmtimer_rtc_interface);
    return error;
}
device_initcall(alarmtimer_init);

EXPORT_SYMBOL(alarmtimer_get_rtcdev);

}  // namespace orvek
