// High-resolution timers: per clock base a timerqueue ordered by hard
// expiry. Low-resolution mode runs the queues from every tick; in
// high-resolution mode the clock event device is programmed for the
// earliest expiry. One CPU: the lock of the CPU state is interrupt disabling.
#include <orvek/bug.h>
#include <orvek/clockchips.h>
#include <orvek/export.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/interrupt.h>
#include <orvek/string.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/timerfd.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "time_internal.h"

namespace orvek {

// Queues timers per clock, runs the callbacks of those that are due and keeps the event device
// armed for the earliest expiry left. The state sits in hrtimer_cpu: clock bases in a hard half,
// run straight from the tick or the device interrupt, and a soft half, run from HRTIMER_SOFTIRQ.
// Starting or cancelling a timer changes a queue with interrupts disabled, then touches the device
// only if the earliest expiry may have changed. Expiries of different clocks are compared after
// subtracting the base's offset. hrtimers_init must run before a timer is started; low-resolution
// mode lasts until hrtimer_run_queues makes the switch.
unsigned int hrtimer_resolution = unsigned(TICK_PERIOD_NS);
hrtimer_cpu_state hrtimer_cpu;

namespace {

bool hrtimer_hres_enabled = true;

// Clock id -> base index within the hard or soft half.
int hrtimer_clock_to_base(int clock_id)
{
    switch (clock_id) {
    case CLOCK_REALTIME:
        return HRTIMER_BASE_REALTIME;
    case CLOCK_MONOTONIC:
        return HRTIMER_BASE_MONOTONIC;
    case CLOCK_BOOTTIME:
        return HRTIMER_BASE_BOOTTIME;
    case CLOCK_TAI:
        return HRTIMER_BASE_TAI;
    default:
        WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        return HRTIMER_BASE_MONOTONIC;
    }
}

// Both tables are indexed by base index modulo 4, so their order must match each other and the
// HRTIMER_BASE_ values that hrtimer_clock_to_base returns.
constexpr int base_clock_ids[4] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
constexpr ktime_t (*base_get_time[4])() = {ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai};

bool hres_active(const hrtimer_cpu_state* cpu_base) { return cpu_base->hres_active; }

bool __hrtimer_hres_active() { return hres_active(&hrtimer_cpu); }

// Takes the lowest set bit out of the caller's mask and returns its base, so repeated calls walk
// the bases in index order. The zero test must come first because __builtin_ctz is undefined for
// 0.
hrtimer_clock_base* next_base(hrtimer_cpu_state* cpu_base, unsigned int* active)
{
    if (!*active)
        return nullptr;
    unsigned idx = unsigned(__builtin_ctz(*active));
    *active &= ~(1u << idx);
    return &cpu_base->clock_base[idx];
}

// Only the head of each queue is looked at, since the queues are ordered by hard expiry. As a side
// effect the winner is left in first_soft or first_hard, so callers clear that pointer beforehand.
ktime_t __hrtimer_next_event_base(hrtimer_cpu_state* cpu_base, unsigned int active, ktime_t expires_next)
{
    while (hrtimer_clock_base* base = next_base(cpu_base, &active)) {
        timerqueue_node* next = timerqueue_getnext(&base->queue);
        if (!next)
            continue;
        hrtimer* timer = container_of(next, hrtimer, node);
        // Brings the expiry onto the common monotonic scale: a real-time expiry of 1000 with an
        // offset of 900 is due at monotonic 100.
        ktime_t expires = timer->node.expires - base->offset;
        if (expires < expires_next) {
            expires_next = expires;
            if (timer->soft)
                cpu_base->first_soft = timer;
            else
                cpu_base->first_hard = timer;
        }
    }
    // An expiry that lies before the offset gives a negative time, for example 50 - 900 = -850. It
    // is reported as 0, meaning due at once.
    return expires_next < 0 ? 0 : expires_next;
}

ktime_t hrtimer_update_next_event(hrtimer_cpu_state* cpu_base)
{
    ktime_t expires_next = KTIME_MAX, soft = KTIME_MAX;
    // While the softirq is pending the soft queues are left out: they are already due, and
    // counting them would arm the device for a time in the past. hrtimer_run_softirq arms for them
    // again when it is done.
    if (!cpu_base->softirq_raised) {
        cpu_base->first_soft = nullptr;
        soft = __hrtimer_next_event_base(cpu_base, cpu_base->active_mask & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
        cpu_base->soft_expires_next = soft;
    }
    cpu_base->first_hard = nullptr;
    expires_next =
        __hrtimer_next_event_base(cpu_base, cpu_base->active_mask & HRTIMER_ACTIVE_HARD, KTIME_MAX);
    // The soft expiry wins only when strictly earlier.
    if (!cpu_base->softirq_raised && expires_next > soft) {
        // first_hard names the timer the device is armed for, so it can point at a soft timer.
        // __remove_hrtimer and hrtimer_start_range_ns rely on this when they compare against it.
        cpu_base->first_hard = cpu_base->first_soft;
        expires_next = soft;
    }
    return expires_next;
}

void __hrtimer_reprogram(hrtimer_cpu_state* cpu_base, ktime_t expires_next)
{
    cpu_base->expires_next = expires_next;
    // The expiry is recorded even when the device is left alone. After a hang the device is
    // deliberately armed late, and programming it here would undo that pause; hrtimer_interrupt
    // clears hang_seen once it can program normally again.
    if (!hres_active(cpu_base) || cpu_base->hang_seen)
        return;
    tick_program_event(expires_next, 1);
}

// Searches the queues afresh, which is needed when the timer the device was armed for has gone or
// moved. With skip_equal the device is not written if the earliest expiry stayed the same.
void hrtimer_force_reprogram(hrtimer_cpu_state* cpu_base, bool skip_equal)
{
    ktime_t expires_next = hrtimer_update_next_event(cpu_base);
    if (skip_equal && expires_next == cpu_base->expires_next)
        return;
    __hrtimer_reprogram(cpu_base, expires_next);
}

// The cheap path for a timer just queued: it can only make the next event earlier, so comparing
// with the recorded expiries is enough and no queue is searched.
void hrtimer_reprogram(hrtimer* timer, bool reprogram)
{
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    hrtimer_clock_base* base = timer->base;
    WARN_ON_ONCE(timer->node.expires < 0);
    ktime_t expires = timer->node.expires - base->offset;
    if (expires < 0)
        expires = 0;
    if (timer->soft) {
        // hrtimer_run_softirq looks up the next soft expiry after running the queues, so nothing
        // has to be recorded here.
        if (cpu_base->softirq_raised)
            return;
        if (expires >= cpu_base->soft_expires_next)
            return;
        cpu_base->first_soft = timer;
        cpu_base->soft_expires_next = expires;
        if (!reprogram || expires >= cpu_base->expires_next)
            return;
    }
    if (expires >= cpu_base->expires_next)
        return;
    // hrtimer_interrupt works out the next event itself after its callbacks have run, so a device
    // write from inside a callback would be wasted.
    if (cpu_base->in_interrupt)
        return;
    cpu_base->first_hard = timer;
    __hrtimer_reprogram(cpu_base, expires);
}

// Returns whether the timer became the head of its queue, which is the only case in which it can
// be the new earliest event.
bool enqueue_hrtimer(hrtimer* timer, hrtimer_clock_base* base)
{
    WARN_ON_ONCE(!base->cpu_state->online);
    base->cpu_state->active_mask |= 1u << base->index;
    WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
    return timerqueue_add(&base->queue, &timer->node);
}

void __remove_hrtimer(hrtimer* timer, hrtimer_clock_base* base, u8 newstate, bool reprogram)
{
    hrtimer_cpu_state* cpu_base = base->cpu_state;
    u8 state = timer->state;
    // The new state is written even if the timer was not queued. hrtimer_start_range_ns passes
    // ENQUEUED for a timer it is about to queue again, while expiry and cancel pass INACTIVE.
    WRITE_ONCE(timer->state, newstate);
    if (!(state & HRTIMER_STATE_ENQUEUED))
        return;
    // The queue is now empty, so its bit is cleared and next_base skips it. enqueue_hrtimer sets
    // the bit again.
    if (!timerqueue_del(&base->queue, &timer->node))
        cpu_base->active_mask &= ~(1u << base->index);
    // The device stays armed for a removed first timer when not asked to
    // reprogram: it fires once for nothing, which is cheaper than a
    // reprogram on every removal.
    if (reprogram && timer == cpu_base->first_hard)
        hrtimer_force_reprogram(cpu_base, true);
}

void hrtimer_update_base(hrtimer_cpu_state* base, ktime_t* now)
{
    ktime_t* offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
    ktime_t* offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
    ktime_t* offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
    *now = ktime_get_update_offsets_now(&base->set_seq, offs_real, offs_boot, offs_tai);
    // A hard base and its soft twin must use the same offset, or one clock would expire at
    // different times in the two halves. The monotonic bases are not written here and keep the 0
    // from hrtimers_init.
    base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
    base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
    base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
}

void __run_hrtimer(hrtimer_cpu_state* cpu_base, hrtimer_clock_base* base, hrtimer* timer, unsigned long flags)
{
    // The count moves by two around the state change, so a reader of
    // hrtimer_active that overlapped it retries and never waits.
    base->running = timer;
    WRITE_ONCE(base->seq, base->seq + 2);
    barrier();
    __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
    // The callback pointer is read while interrupts are still disabled; the callback itself then
    // runs with the interrupt state that the outermost caller had saved.
    hrtimer_restart (*fn)(hrtimer*) = timer->callback;
    local_irq_restore(flags);
    hrtimer_restart restart = fn(timer);
    local_irq_disable();
    // The callback may have started the timer again itself. Adding a node that is already in the
    // queue would corrupt it, so the state is checked even when a restart is asked for.
    if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base);
    barrier();
    WRITE_ONCE(base->seq, base->seq + 2);
    WARN_ON_ONCE(base->running != timer);
    base->running = nullptr;
}

void __hrtimer_run_queues(hrtimer_cpu_state* cpu_base, ktime_t now, unsigned long flags, unsigned int mask)
{
    // Every base of the mask in index order, each looked at when its turn
    // comes: a callback may have queued a due timer on a later base.
    for (unsigned int idx = 0; idx < HRTIMER_MAX_CLOCK_BASES; idx++) {
        if (!(mask & (1u << idx)))
            continue;
        hrtimer_clock_base* base = &cpu_base->clock_base[idx];
        ktime_t basenow = now + base->offset;
        while (timerqueue_node* node = timerqueue_getnext(&base->queue)) {
            hrtimer* timer = container_of(node, hrtimer, node);
            // The device is armed for the hard expiry, but a timer may run as soon as its soft
            // expiry has passed. With a soft expiry of 100 and a hard one of 150, an interrupt at
            // 120 already runs it. The walk stops at the first head that is not ready, even if one
            // behind it has an earlier soft expiry.
            if (basenow < timer->soft_expiry)
                break;
            __run_hrtimer(cpu_base, base, timer, flags);
        }
    }
}

void hrtimer_raise_softirq_if_due(hrtimer_cpu_state* cpu_base, ktime_t now)
{
    if (now >= cpu_base->soft_expires_next) {
        // Together with softirq_raised this keeps the softirq from being raised again for the same
        // timers before it has run.
        cpu_base->soft_expires_next = KTIME_MAX;
        cpu_base->softirq_raised = 1;
        raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    }
}

void hrtimer_run_softirq(softirq*)
{
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    unsigned long flags = local_irq_save();
    ktime_t now;
    hrtimer_update_base(cpu_base, &now);
    __hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
    // Cleared only after the queues have run. From here on soft timers count again, which the
    // hrtimer_reprogram call below depends on.
    cpu_base->softirq_raised = 0;
    cpu_base->first_soft = nullptr;
    ktime_t expires = __hrtimer_next_event_base(cpu_base, cpu_base->active_mask & HRTIMER_ACTIVE_SOFT,
                                                KTIME_MAX);
    if (expires != KTIME_MAX) {
        // hrtimer_reprogram ignores a soft expiry that is not earlier than the recorded one, so
        // the record is reset to let the timer found above through.
        cpu_base->soft_expires_next = KTIME_MAX;
        hrtimer_reprogram(cpu_base->first_soft, true);
    }
    local_irq_restore(flags);
}

void retrigger_next_event()
{
    hrtimer_cpu_state* base = &hrtimer_cpu;
    ktime_t now;
    hrtimer_update_base(base, &now);
    // In low-resolution mode only the recorded first timers and soft_expires_next are refreshed,
    // as the device is not programmed from here.
    if (hres_active(base)) {
        base->expires_next = hrtimer_update_next_event(base);
        if (!base->hang_seen)
            tick_program_event(base->expires_next, 1);
    } else {
        hrtimer_update_next_event(base);
    }
}

void hrtimer_switch_to_hres()
{
    hrtimer_cpu_state* base = &hrtimer_cpu;
    if (tick_init_highres()) {
        pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
        return;
    }
    // Set before retrigger_next_event, which programs the device only when this flag is on. If
    // tick_init_highres fails, nothing has been changed and the tick goes on running the queues.
    base->hres_active = 1;
    hrtimer_resolution = 1;
    tick_setup_sched_timer();
    retrigger_next_event();
}

void __hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode)
{
    bool softtimer = mode & HRTIMER_MODE_SOFT;
    clear_record(timer);
    // Relative real-time timers do not follow clock changes.
    if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
        clock_id = CLOCK_MONOTONIC;
    int base = (softtimer ? int(HRTIMER_BASE_MONOTONIC_SOFT) : 0) + hrtimer_clock_to_base(clock_id);
    timer->soft = softtimer;
    timer->hard = (mode & HRTIMER_MODE_HARD) != 0;
    timer->base = &hrtimer_cpu.clock_base[base];
    timerqueue_init(&timer->node);
}

hrtimer_restart hrtimer_wakeup(hrtimer* timer)
{
    hrtimer_sleeper* t = container_of(timer, hrtimer_sleeper, timer);
    task_struct* task = t->task;
    // The cleared pointer tells the sleeper that its timer fired, so it must be written before the
    // wakeup.
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

void clock_was_set_work_fn(work_struct*) { clock_was_set(CLOCK_SET_WALL); }

work_struct hrtimer_work = {};

}  // namespace

bool hrtimer_hres_active() { return __hrtimer_hres_active(); }

void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode) { __hrtimer_init(timer, clock_id, mode); }

void hrtimer_init_sleeper(hrtimer_sleeper* sl, int clock_id, hrtimer_mode mode)
{
    __hrtimer_init(&sl->timer, clock_id, mode);
    sl->timer.callback = hrtimer_wakeup;
    sl->task = current;
}

// The timer may run from tim on and is queued by tim plus delta_ns. A timer that is already queued
// is moved. The soft bit in mode must match the one given at init, since that chose the base.
void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode)
{
    if (WARN_ON_ONCE(!timer->callback))
        return;
    WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->soft);
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    hrtimer_clock_base* base = timer->base;
    unsigned long flags = local_irq_save();

    // If the device is armed for this timer, the removal skips reprogramming and one forced search
    // follows after queueing. That writes the device at most once, and also covers a new expiry
    // later than another timer's.
    bool force_local = timer == cpu_base->first_hard && cpu_base->online;
    // Keep the state enqueued while moving, so hrtimer_active stays true.
    if (timer->state & HRTIMER_STATE_ENQUEUED)
        __remove_hrtimer(timer, base, HRTIMER_STATE_ENQUEUED, !force_local);
    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, base->get_time());
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);
    bool first = enqueue_hrtimer(timer, base);
    if (!cpu_base->in_interrupt) {
        if (force_local)
            hrtimer_force_reprogram(cpu_base, true);
        else if (first)
            hrtimer_reprogram(timer, true);
    }
    local_irq_restore(flags);
}

void hrtimer_sleeper_start_expires(hrtimer_sleeper* sl, hrtimer_mode mode)
{
    hrtimer_start_range_ns(&sl->timer, sl->timer.soft_expiry,
                           u64(sl->timer.node.expires - sl->timer.soft_expiry), mode);
}

// Returns 0 if the timer was idle, 1 if it was queued and has been removed, and -1 if its callback
// is running and cannot be stopped.
int hrtimer_try_to_cancel(hrtimer* timer)
{
    if (!hrtimer_active(timer))
        return 0;
    unsigned long flags = local_irq_save();
    hrtimer_clock_base* base = timer->base;
    int ret = -1;
    if (base->running != timer) {
        ret = 0;
        if (timer->state & HRTIMER_STATE_ENQUEUED) {
            __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, true);
            ret = 1;
        }
    }
    local_irq_restore(flags);
    return ret;
}

// Waits for a running callback to finish. It must not be called from the timer's own callback:
// running stays set until that returns, so the loop would never end.
int hrtimer_cancel(hrtimer* timer)
{
    int ret;
    do {
        ret = hrtimer_try_to_cancel(timer);
        if (ret < 0)
            barrier();
    } while (ret < 0);
    return ret;
}

bool hrtimer_active(const hrtimer* timer)
{
    hrtimer_clock_base* base;
    unsigned int seq;
    do {
        base = READ_ONCE(timer->base);
        while ((seq = READ_ONCE(base->seq)) & 1)
            barrier();
        barrier();
        // During the callback the state is INACTIVE but running points at the timer, so both are
        // needed. If the sequence count moved between the reads, they may belong to different
        // moments and are taken again.
        if (timer->state != HRTIMER_STATE_INACTIVE || base->running == timer)
            return true;
        barrier();
    } while (READ_ONCE(base->seq) != seq || timer->base != base);
    return false;
}

ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool)
{
    unsigned long flags = local_irq_save();
    ktime_t rem = timer->node.expires - timer->base->get_time();
    local_irq_restore(flags);
    return rem;
}

// Moves an expired timer past now in whole intervals and returns how many were added, or 0 if it
// has not expired. With expiry 100, interval 10 and now 135, the division gives 3 and expiry 130;
// that is still not past now, so one more interval makes it 140 and the result 4.
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - timer->node.expires;
    if (delta < 0)
        return 0;
    if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    // Raises intervals shorter than the resolution, which also keeps a zero interval out of the
    // division.
    if (interval < ktime_t(hrtimer_resolution))
        interval = hrtimer_resolution;
    u64 orun = 1;
    if (unlikely(delta >= interval)) {
        s64 incr = interval;
        orun = u64(__ktime_divns(delta, incr));
        timer->node.expires = ktime_t(u64(timer->node.expires) + u64(incr) * orun);
        timer->soft_expiry = ktime_t(u64(timer->soft_expiry) + u64(incr) * orun);
        if (timer->node.expires > now)
            return orun;
        orun++;
    }
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    timer->soft_expiry = ktime_add_safe(timer->soft_expiry, interval);
    return orun;
}

void hrtimer_interrupt(clockevent_device* dev)
{
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = KTIME_MAX;

    unsigned long flags = local_irq_save();
    ktime_t entry_time, now;
    hrtimer_update_base(cpu_base, &now);
    entry_time = now;
    int retries = 0;
    for (;;) {
        // From here until the next event has been computed, callbacks that start timers leave the
        // device alone.
        cpu_base->in_interrupt = 1;
        cpu_base->expires_next = KTIME_MAX;
        hrtimer_raise_softirq_if_due(cpu_base, now);
        __hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
        ktime_t expires_next = hrtimer_update_next_event(cpu_base);
        cpu_base->expires_next = expires_next;
        cpu_base->in_interrupt = 0;
        local_irq_restore(flags);

        // Without force, a nonzero result means that the expiry could not be programmed because it
        // has already passed.
        if (!tick_program_event(expires_next, 0)) {
            cpu_base->hang_seen = 0;
            return;
        }
        // The next expiry already passed while the queues ran.
        flags = local_irq_save();
        hrtimer_update_base(cpu_base, &now);
        cpu_base->nr_retries++;
        // The queues run at most three times in one interrupt, the first pass included.
        if (++retries < 3)
            continue;
        break;
    }
    // Give up for a while rather than spend all time in this interrupt.
    cpu_base->nr_hangs++;
    cpu_base->hang_seen = 1;
    local_irq_restore(flags);
    ktime_t delta = now - entry_time;
    if (u32(delta) > cpu_base->max_hang_time)
        cpu_base->max_hang_time = u32(delta);
    // The pause equals the time just spent, capped at 100 ms: after 5 ms of work the device fires
    // 5 ms from now, after 250 ms it fires 100 ms from now.
    if (delta > 100 * NSEC_PER_MSEC)
        tick_program_event(now + 100 * NSEC_PER_MSEC, 1);
    else
        tick_program_event(now + delta, 1);
    static bool reported;
    if (!reported) {
        reported = true;
        pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
    }
}

void hrtimer_run_queues()
{
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    // In high-resolution mode hrtimer_interrupt runs the queues, so the tick has nothing to do
    // here.
    if (__hrtimer_hres_active())
        return;
    if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
        hrtimer_switch_to_hres();
        return;
    }
    unsigned long flags = local_irq_save();
    ktime_t now;
    hrtimer_update_base(cpu_base, &now);
    hrtimer_raise_softirq_if_due(cpu_base, now);
    __hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
    local_irq_restore(flags);
}

void clock_was_set(unsigned int)
{
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    if (hres_active(cpu_base)) {
        // The next interrupt, at the latest the next tick, runs the queues
        // with the new offsets.
        unsigned long flags = local_irq_save();
        ktime_t now;
        hrtimer_update_base(cpu_base, &now);
        local_irq_restore(flags);
    }
    timerfd_clock_was_set();
}

// Hands clock_was_set to the workqueue instead of calling it directly. hrtimers_init must have set
// up the work item first.
void clock_was_set_delayed() { schedule_work(&hrtimer_work); }

void hrtimers_resume_local() { retrigger_next_event(); }

void hrtimers_init()
{
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    memset(cpu_base, 0, sizeof(*cpu_base));
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; ++i) {
        hrtimer_clock_base* b = &cpu_base->clock_base[i];
        b->cpu_state = cpu_base;
        b->index = i;
        // The modulo gives the soft half the same clocks as the hard half: base 5 gets entry 1,
        // the real-time clock.
        b->clock_id = base_clock_ids[i % 4];
        b->get_time = base_get_time[i % 4];
        timerqueue_init_head(&b->queue);
    }
    cpu_base->cpu = 0;
    // KTIME_MAX means that nothing is armed. With the 0 left by memset no timer would count as
    // earlier, and the device would not be programmed for it.
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->soft_expires_next = KTIME_MAX;
    cpu_base->online = 1;
    hrtimer_resolution = unsigned(TICK_PERIOD_NS);
    INIT_WORK(&hrtimer_work, clock_was_set_work_fn);
    open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

namespace {

// "highres=": whether high-resolution mode may be used.
int setup_hrtimer_hres(char* str) { return kstrtobool(str, &hrtimer_hres_enabled) == 0 ? 1 : 0; }
__setup("highres=", setup_hrtimer_hres);

}  // namespace

EXPORT_SYMBOL(hrtimer_init);
EXPORT_SYMBOL(hrtimer_start_range_ns);
EXPORT_SYMBOL(hrtimer_cancel);
EXPORT_SYMBOL(hrtimer_resolution);

}  // namespace orvek
