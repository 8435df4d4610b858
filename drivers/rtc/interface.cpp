// The calls drivers and the rest of the kernel make on a clock: time and
// alarm reads and writes with the range extension applied, the queue of
// timers sharing the one hardware alarm, update events through that alarm,
// periodic events on a high-resolution timer, and the offset.
#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/rtc.h>
#include <orvek/signum.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "rtc_core.h"

namespace orvek {

namespace {

// Many timers share one hardware alarm through a queue ordered by expiry, which is changed only
// under the ops lock. Adding or removing the earliest timer reprograms the clock. When the alarm
// arrives, or an expiry turns out to have passed already, the work item fires the due timers and
// programs the next one. Alarm and update timers end in rtc_handle_legacy_irq, which records the
// event and wakes readers. Periodic events reach the same function from a high-resolution timer,
// without the queue.
bool has_feature(const rtc_device* rtc, unsigned bit) { return test_bit(bit, &rtc->features); }

// The time without the ops lock.
int __rtc_read_time(rtc_device* rtc, rtc_time* tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_time)
        return -EINVAL;
    memset(tm, 0, sizeof(*tm));
    int err = rtc->ops->read_time(rtc->dev.parent, tm);
    if (err < 0) {
        dev_dbg(&rtc->dev, "read_time: fail to read: %d\n", err);
        return err;
    }
    // The driver reports time in the range the hardware can hold. The offset is applied before the
    // validity check, so what is checked is what the caller receives.
    rtc_range_add_offset(rtc_range_of(rtc), tm);
    err = rtc_valid_tm(tm);
    if (err < 0)
        dev_dbg(&rtc->dev, "read_time: rtc_time isn't valid\n");
    return err;
}

// Programs the hardware alarm; -ETIME when its time has come already.
int __rtc_set_alarm(rtc_device* rtc, rtc_wkalrm* alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    // Taken before the offset is subtracted from the alarm, so that it compares directly with the
    // results of __rtc_read_time, which have the offset added.
    time64_t scheduled = rtc_tm_to_time64(&alarm->time);

    rtc_time tm;
    err = __rtc_read_time(rtc, &tm);
    if (err)
        return err;
    time64_t now = rtc_tm_to_time64(&tm);
    if (scheduled <= now)
        return -ETIME;

    rtc_range_subtract_offset(rtc_range_of(rtc), &alarm->time);

    if (!rtc->ops)
        return -ENODEV;
    if (!has_feature(rtc, RTC_FEATURE_ALARM))
        return -EINVAL;
    err = rtc->ops->set_alarm(rtc->dev.parent, alarm);

    // An alarm a second away may have passed while the driver wrote it.
    if (!err && scheduled <= now + 1) {
        // For an alarm at second 100 written at second 99, the clock may reach 100 before the
        // write is complete and the match may never happen. A second reading of 100 turns this
        // into -ETIME, and the queue code runs the work instead of waiting.
        err = __rtc_read_time(rtc, &tm);
        if (!err && scheduled <= rtc_tm_to_time64(&tm))
            err = -ETIME;
    }
    return err;
}

void rtc_alarm_disable(rtc_device* rtc)
{
    if (!rtc->ops || !has_feature(rtc, RTC_FEATURE_ALARM) || !rtc->ops->alarm_irq_enable)
        return;
    rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// Programs the hardware for `expires`.
int rtc_program_alarm(rtc_device* rtc, ktime_t expires)
{
    // __rtc_set_alarm shifts the record's time into the hardware range, so it is given a local
    // copy and the expiry in the queue stays as it was.
    rtc_wkalrm alarm = {};
    alarm.time = rtc_ktime_to_tm(expires);
    alarm.enabled = 1;
    return __rtc_set_alarm(rtc, &alarm);
}

// Queues `timer`, programming the hardware when it became the earliest.
// Called with the ops lock held.
int rtc_timer_enqueue(rtc_device* rtc, rtc_timer* timer)
{
    rtc_time tm;
    int err = __rtc_read_time(rtc, &tm);
    if (err)
        return err;
    ktime_t now = rtc_tm_to_ktime(tm);

    timer->enabled = 1;
    // The first timer still to come, past those that expired unhandled.
    timerqueue_node* next = timerqueue_getnext(&rtc->timerqueue);
    // Overdue timers belong to the work and no longer hold the alarm. With now at 100 and timers
    // at 90 and 200 queued, a new one at 150 is compared with 200 and gets programmed.
    while (next && next->expires < now)
        next = timerqueue_iterate_next(next);

    timerqueue_add(&rtc->timerqueue, &timer->node);
    if (!next || timer->node.expires < next->expires) {
        err = rtc_program_alarm(rtc, timer->node.expires);
        if (err == -ETIME) {
            // The expiry has passed already. The timer stays queued for the work to fire, and the
            // caller sees success.
            queue_work(system_percpu_wq, &rtc->irqwork);
        } else if (err) {
            // With any other error the timer leaves the queue again, so a failed call does not
            // leave it marked as enabled.
            timerqueue_del(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            return err;
        }
    }
    return 0;
}

// Takes `timer` out, reprogramming or disabling the hardware when it was
// the earliest. Called with the ops lock held.
void rtc_timer_remove(rtc_device* rtc, rtc_timer* timer)
{
    // The head is noted before the deletion, since afterwards nothing tells whether this timer was
    // the earliest.
    timerqueue_node* next = timerqueue_getnext(&rtc->timerqueue);
    timerqueue_del(&rtc->timerqueue, &timer->node);
    timer->enabled = 0;
    if (next != &timer->node)
        return;
    next = timerqueue_getnext(&rtc->timerqueue);
    if (!next) {
        rtc_alarm_disable(rtc);
        return;
    }
    if (rtc_program_alarm(rtc, next->expires) == -ETIME)
        queue_work(system_percpu_wq, &rtc->irqwork);
}

void rtc_aie_update_irq(rtc_device* rtc) { rtc_handle_legacy_irq(rtc, 1, int(RTC_AF)); }
void rtc_uie_update_irq(rtc_device* rtc) { rtc_handle_legacy_irq(rtc, 1, int(RTC_UF)); }

hrtimer_restart rtc_pie_update_irq(hrtimer* timer)
{
    rtc_device* rtc = container_of(timer, rtc_device, pie_timer);
    // At 64 events a second the period is 15,625,000 ns.
    ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
    // hrtimer_forward moves the expiry past the present and returns how many periods that took. A
    // callback that runs three periods late therefore reports all of them in one call.
    u64 count = hrtimer_forward(timer, ktime_get(), period);
    rtc_handle_legacy_irq(rtc, int(count), int(RTC_PF));
    return HRTIMER_RESTART;
}

void rtc_update_hrtimer(rtc_device* rtc, int enabled)
{
    // Waits for a callback that is running.
    hrtimer_cancel(&rtc->pie_timer);
    if (enabled) {
        ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
        hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
    }
}

bool rtc_valid_range_tm(rtc_device* rtc, const rtc_time* tm) { return rtc_range_valid(rtc_range_of(rtc), tm) == 0; }

}  // namespace

// The queue head and the work must be set up before any timer is started. The callbacks are fixed
// here; later calls change only expiry, period and state.
void rtc_timers_prepare(rtc_device* rtc)
{
    timerqueue_init_head(&rtc->timerqueue);
    INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
    rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
    rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
    hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rtc->pie_timer.callback = rtc_pie_update_irq;
    rtc->pie_enabled = 0;
}

void rtc_timers_drop(rtc_device* rtc)
{
    {
        // With the queue emptied first, a work item that still runs finds nothing to fire or to
        // program.
        mutex_guard guard(&rtc->ops_lock);
        while (timerqueue_node* node = timerqueue_getnext(&rtc->timerqueue)) {
            timerqueue_del(&rtc->timerqueue, node);
            container_of(node, rtc_timer, node)->enabled = 0;
        }
    }
    // This waits for the work to finish, and the work takes the ops lock, so the lock must be
    // released before this point.
    cancel_work_sync(&rtc->irqwork);
    hrtimer_cancel(&rtc->pie_timer);
}

int rtc_read_time(rtc_device* rtc, rtc_time* tm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    err = __rtc_read_time(rtc, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_read_time);

int rtc_set_time(rtc_device* rtc, rtc_time* tm)
{
    int err = rtc_valid_tm(tm);
    if (err)
        return err;
    if (!rtc_valid_range_tm(rtc, tm))
        return -ERANGE;
    rtc_range_subtract_offset(rtc_range_of(rtc), tm);

    // The next update was computed from the old time: set the clock back an hour and it would stay
    // silent for an hour. Update events are therefore stopped and started again around the change,
    // both outside the ops lock, which rtc_update_irq_enable takes itself.
    bool uie = rtc->uie_rtctimer.enabled;
    if (uie) {
        err = rtc_update_irq_enable(rtc, 0);
        if (err)
            return err;
    }

    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops)
        err = -ENODEV;
    else if (!rtc->ops->set_time)
        err = -EINVAL;
    else
        err = rtc->ops->set_time(rtc->dev.parent, tm);
    // A timer may have expired at the new time.
    queue_work(system_percpu_wq, &rtc->irqwork);
    mutex_unlock(&rtc->ops_lock);

    if (uie) {
        int uerr = rtc_update_irq_enable(rtc, 1);
        if (uerr)
            return uerr;
    }
    return err;
}
EXPORT_SYMBOL_GPL(rtc_set_time);

// Asks the hardware, while rtc_read_alarm answers from the queue's own timer. It locks around each
// single access, so it must be called without the ops lock.
int __rtc_read_alarm(rtc_device* rtc, rtc_wkalrm* alarm)
{
    rtc_time before = {}, now = {};
    int err = rtc_read_time(rtc, &before);
    if (err < 0)
        return err;

    // Read the alarm until the time around it did not change its minute,
    // hour, month or year, so that the missing fields come from one moment.
    for (bool first = true;; first = false) {
        if (!first)
            before = now;
        err = mutex_lock_interruptible(&rtc->ops_lock);
        if (err)
            return err;
        if (!rtc->ops) {
            err = -ENODEV;
        } else if (!has_feature(rtc, RTC_FEATURE_ALARM) || !rtc->ops->read_alarm) {
            err = -EINVAL;
        } else {
            alarm->enabled = 0;
            alarm->pending = 0;
            // The driver overwrites the fields its hardware keeps. A date field still at -1 fails
            // rtc_valid_tm, which shows that the alarm is incomplete.
            alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
            err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
        }
        mutex_unlock(&rtc->ops_lock);
        if (err)
            return err;
        if (rtc_valid_tm(&alarm->time) == 0)
            break;
        err = rtc_read_time(rtc, &now);
        if (err < 0)
            return err;
        // A reading of 10:59 before and 11:00 after sends the loop round again; 10:59 both times
        // lets the alarm fields be combined with that date.
        if (before.tm_min == now.tm_min && before.tm_hour == now.tm_hour && before.tm_mon == now.tm_mon &&
            before.tm_year == now.tm_year)
            break;
    }

    if (rtc_valid_tm(&alarm->time) != 0) {
        // The loop ends with an incomplete alarm only after a successful second reading, so the
        // time passed here is filled in.
        err = rtc_alarm_complete(&rtc->dev, alarm, now);
        if (err)
            return err;
    }
    if (rtc_valid_tm(&alarm->time) == 0)
        rtc_range_add_offset(rtc_range_of(rtc), &alarm->time);
    return 0;
}

// Reports the alarm timer as the queue knows it, with no access to the hardware. A disabled alarm
// still shows its last time.
int rtc_read_alarm(rtc_device* rtc, rtc_wkalrm* alarm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!has_feature(rtc, RTC_FEATURE_ALARM)) {
        err = -EINVAL;
    } else {
        memset(alarm, 0, sizeof(*alarm));
        alarm->enabled = static_cast<unsigned char>(rtc->aie_timer.enabled);
        alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_read_alarm);

int rtc_set_alarm(rtc_device* rtc, rtc_wkalrm* alarm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!has_feature(rtc, RTC_FEATURE_ALARM))
        return -EINVAL;
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    if (!rtc_valid_range_tm(rtc, &alarm->time))
        return -ERANGE;

    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // A queued node must not have its expiry changed, because the queue is ordered by it. The old
    // alarm is taken out first.
    if (rtc->aie_timer.enabled)
        rtc_timer_remove(rtc, &rtc->aie_timer);
    ktime_t expires = rtc_tm_to_ktime(alarm->time);
    // A clock that matches whole minutes cannot honour seconds, so an alarm for 07:30:45 is moved
    // back to 07:30:00.
    if (has_feature(rtc, RTC_FEATURE_ALARM_RES_MINUTE))
        expires = expires - s64(alarm->time.tm_sec) * NSEC_PER_SEC;
    rtc->aie_timer.node.expires = expires;
    rtc->aie_timer.period = 0;
    // A disabled alarm still leaves its time in the timer, so rtc_alarm_irq_enable can queue it
    // later without being given the time again.
    if (alarm->enabled)
        err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_set_alarm);

int rtc_initialize_alarm(rtc_device* rtc, rtc_wkalrm* alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    rtc_time now;
    err = rtc_read_time(rtc, &now);
    if (err)
        return err;

    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // The time is recorded in either case, but an alarm that is already past, or is disabled,
    // stays out of the queue.
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = 0;
    // The hardware holds the alarm already: only the queue learns of it.
    if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
        rtc->aie_timer.enabled = 1;
        timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
    }
    mutex_unlock(&rtc->ops_lock);
    return 0;
}
EXPORT_SYMBOL_GPL(rtc_initialize_alarm);

int rtc_alarm_irq_enable(rtc_device* rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // Only a real change of state touches the queue, so a repeated request cannot add the same
    // node twice or remove one that is not there.
    if (rtc->aie_timer.enabled != int(enabled != 0)) {
        if (enabled)
            err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
        else
            rtc_timer_remove(rtc, &rtc->aie_timer);
    }
    if (err) {
        // The enqueue's error stands.
    } else if (!rtc->ops) {
        err = -ENODEV;
    } else if (!has_feature(rtc, RTC_FEATURE_ALARM) || !rtc->ops->alarm_irq_enable) {
        err = -EINVAL;
    } else {
        err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_alarm_irq_enable);

int rtc_update_irq_enable(rtc_device* rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (rtc->uie_rtctimer.enabled == int(enabled != 0)) {
        // Already in the wanted state.
    } else if (!has_feature(rtc, RTC_FEATURE_UPDATE_INTERRUPT) || !has_feature(rtc, RTC_FEATURE_ALARM)) {
        err = -EINVAL;
    } else if (enabled) {
        rtc_time tm;
        err = __rtc_read_time(rtc, &tm);
        if (!err) {
            ktime_t onesec = NSEC_PER_SEC;
            // A clock reading 12:00:00 gives the first update event at 12:00:01. The period then
            // makes the work queue it again each second.
            rtc->uie_rtctimer.node.expires = rtc_tm_to_ktime(tm) + onesec;
            rtc->uie_rtctimer.period = onesec;
            err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
            if (!err && rtc->ops && rtc->ops->alarm_irq_enable)
                err = rtc->ops->alarm_irq_enable(rtc->dev.parent, 1);
        }
    } else {
        rtc_timer_remove(rtc, &rtc->uie_rtctimer);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_update_irq_enable);

void rtc_handle_legacy_irq(rtc_device* rtc, int num, int mode)
{
    {
        spin_irqsave_guard guard(&rtc->irq_lock);
        // The count is added from bit 8 up and the flags are merged in below it, so three events
        // raise the word by 768 and different kinds of event can share it until a read clears it.
        rtc->irq_data = (rtc->irq_data + (static_cast<unsigned long>(num) << 8)) | RTC_IRQF | static_cast<unsigned long>(mode);
    }
    wake_up_interruptible(&rtc->irq_queue);
    kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}
EXPORT_SYMBOL_GPL(rtc_handle_legacy_irq);

void rtc_update_irq(rtc_device* rtc, unsigned long, unsigned long)
{
    if (IS_ERR_OR_NULL(rtc))
        return;
    // Timer handling needs the ops lock, a mutex that may sleep, so a caller in interrupt context
    // can only hand the job on to the work.
    queue_work(system_percpu_wq, &rtc->irqwork);
}
EXPORT_SYMBOL_GPL(rtc_update_irq);

void rtc_timer_do_work(work_struct* work)
{
    rtc_device* rtc = container_of(work, rtc_device, irqwork);
    // The lock is held for the whole run, timer functions included, so such a function must not
    // call anything here that takes the ops lock.
    mutex_guard guard(&rtc->ops_lock);
    for (;;) {
        rtc_time tm;
        if (__rtc_read_time(rtc, &tm))
            break;
        ktime_t now = rtc_tm_to_ktime(tm);
        while (timerqueue_node* next = timerqueue_getnext(&rtc->timerqueue)) {
            if (next->expires > now)
                break;
            rtc_timer* timer = container_of(next, rtc_timer, node);
            // Taken off before the function runs, and before the expiry is moved on below, since
            // changing it in the queue would break the order.
            timerqueue_del(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            if (timer->func)
                timer->func(timer->rtc);
            // A periodic timer comes back one period later.
            if (timer->period) {
                // Counting from the old expiry rather than from now keeps the timer from drifting.
                // With a period of 1 s, an expiry at second 100 handled at second 103 fires for
                // 100, 101, 102 and 103 in this loop and then stands at 104.
                timer->node.expires = timer->node.expires + timer->period;
                timer->enabled = 1;
                timerqueue_add(&rtc->timerqueue, &timer->node);
            }
        }

        timerqueue_node* next = timerqueue_getnext(&rtc->timerqueue);
        if (!next) {
            rtc_alarm_disable(rtc);
            break;
        }
        bool again = false;
        for (int attempt = 1;; attempt++) {
            int err = rtc_program_alarm(rtc, next->expires);
            if (!err)
                break;
            if (err == -ETIME) {
                again = true;  // it came meanwhile: fire it
                break;
            }
            // The fourth failure in a row drops the timer, so that one the clock refuses does not
            // hold up those queued behind it.
            if (attempt < 4)
                continue;
            rtc_timer* timer = container_of(next, rtc_timer, node);
            timerqueue_del(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
            // Another round tries the timer that is now at the head.
            again = true;
            break;
        }
        if (!again)
            break;
    }
}

void rtc_timer_init(rtc_timer* timer, void (*func)(rtc_device*), rtc_device* rtc)
{
    timerqueue_init(&timer->node);
    timer->node.expires = 0;
    timer->enabled = 0;
    timer->period = 0;
    timer->func = func;
    timer->rtc = rtc;
}
EXPORT_SYMBOL_GPL(rtc_timer_init);

int rtc_timer_start(rtc_device* rtc, rtc_timer* timer, ktime_t expires, ktime_t period)
{
    mutex_guard guard(&rtc->ops_lock);
    // A running timer may be started again: it leaves the queue before its expiry changes, then
    // goes in at its new place.
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
    timer->node.expires = expires;
    timer->period = period;
    int ret = rtc_timer_enqueue(rtc, timer);
    return ret;
}
EXPORT_SYMBOL_GPL(rtc_timer_start);

void rtc_timer_cancel(rtc_device* rtc, rtc_timer* timer)
{
    mutex_guard guard(&rtc->ops_lock);
    // Cancelling a timer that is not queued does nothing, so a second cancel has no effect.
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
}
EXPORT_SYMBOL_GPL(rtc_timer_cancel);

int rtc_irq_set_state(rtc_device* rtc, int enabled)
{
    enabled = enabled != 0;
    // Switching on while already on restarts the timer with a full period; switching off while
    // already off does nothing.
    if (rtc->pie_enabled != enabled) {
        rtc->pie_enabled = enabled;
        rtc_update_hrtimer(rtc, enabled);
    } else if (enabled) {
        rtc_update_hrtimer(rtc, enabled);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_state);

int rtc_irq_set_freq(rtc_device* rtc, int freq)
{
    if (freq <= 0 || freq > RTC_MAX_FREQ)
        return -EINVAL;
    rtc->irq_freq = freq;
    // A running timer is restarted so that the new rate applies at once. Otherwise the rate waits
    // until periodic events are switched on.
    if (rtc->pie_enabled)
        rtc_update_hrtimer(rtc, 1);
    return 0;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_freq);

int rtc_read_offset(rtc_device* rtc, long* offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_offset)
        return -EINVAL;
    // Since the lock is taken here, a caller that already holds it has to let go first, as the
    // ioctl for the correction parameter does.
    mutex_guard guard(&rtc->ops_lock);
    int ret = rtc->ops->read_offset(rtc->dev.parent, offset);
    return ret;
}
EXPORT_SYMBOL_GPL(rtc_read_offset);

int rtc_set_offset(rtc_device* rtc, long offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_offset)
        return -EINVAL;
    mutex_guard guard(&rtc->ops_lock);
    int ret = rtc->ops->set_offset(rtc->dev.parent, offset);
    return ret;
}
EXPORT_SYMBOL_GPL(rtc_set_offset);

}  // namespace orvek
