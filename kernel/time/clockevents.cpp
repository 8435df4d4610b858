// Clock event devices: the device list, ns <-> device tick conversion, state
// switching and programming with a retry at the minimum delta for expiries
// that are already past. The device list lock is interrupt disabling.
#include <orvek/bug.h>
#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/cpumask.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/math64.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>

#include "time_internal.h"

namespace orvek {

namespace {

// Registered devices are kept here, newest at the head. A device the tick gives up moves to
// clockevents_released and waits there until the next registration offers it again.
list_head clockevent_devices = {&clockevent_devices, &clockevent_devices};
list_head clockevents_released = {&clockevents_released, &clockevents_released};

constexpr unsigned PROGRAM_RETRIES = 10;

// Inverts ticks = ns * mult >> shift. With mult 3 and shift 2, a minimum of 1000 ticks becomes
// (4000 + 2) / 3 = 1334 ns, which converts back to 1000 ticks; without the rounding, 1333 ns would
// give 999, below the hardware's minimum.
u64 cev_delta2ns(unsigned long latch, clockevent_device* evt, bool ismax)
{
    u64 clc = u64(latch) << evt->shift;
    // A zero multiplier would make the division below trap, and rnd would wrap, so it is replaced
    // before either uses it.
    if (unlikely(!evt->mult)) {
        evt->mult = 1;
        WARN_ON(1);
    }
    u64 rnd = u64(evt->mult) - 1;
    // A shift that loses bits saturates.
    if ((clc >> evt->shift) != u64(latch))
        clc = ~0ull;
    // Round up for the minimum so it never falls below the hardware's;
    // for the maximum only when that cannot exceed it.
    if ((~0ull - clc > rnd) && (!ismax || evt->mult <= (1ull << evt->shift)))
        clc += rnd;
    clc = div64_u64(clc, evt->mult);
    // The result is at least 1000 ns, however short a delta the hardware accepts.
    return clc > 1000 ? clc : 1000;
}

void clockevents_config(clockevent_device* dev, u32 freq)
{
    // Without one-shot mode no delta is ever programmed, so the factors and ns limits are left as
    // they are.
    if (!(dev->features & CE_FEAT_ONESHOT))
        return;
    // The longest delta in whole seconds sets the range the factors must cover: 0xffffffff ticks
    // at 24 MHz give 178 s, while 0xffff ticks at 1 MHz give 0, which is raised to 1.
    u64 sec = dev->max_delta_ticks / freq;
    if (!sec)
        sec = 1;
    // The conversion runs from ns to ticks, hence 10^9 as the source rate. It must come before the
    // two calls below, which divide by the new mult.
    clocks_calc_mult_shift(&dev->mult, &dev->shift, 1000000000u, freq, u32(sec));
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

int __clockevents_switch_state(clockevent_device* dev, clock_event_state state)
{
    // A dummy device has no hardware to switch; reporting success lets the caller still record the
    // new state.
    if (dev->features & CE_FEAT_DUMMY)
        return 0;
    switch (state) {
    case CE_STATE_DETACHED:
    case CE_STATE_SHUTDOWN:
        // A missing callback counts as success here and for periodic and one-shot mode, but not
        // for ONESHOT_STOPPED, where it yields -ENOSYS and the device stays in ONESHOT.
        return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CE_STATE_PERIODIC:
        if (!(dev->features & CE_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CE_STATE_ONESHOT:
        if (!(dev->features & CE_FEAT_ONESHOT))
            return -ENOSYS;
        return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CE_STATE_ONESHOT_STOPPED:
        if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", dev->state))
            return -EINVAL;
        return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
    }
    return -ENOSYS;
}

// The delta grows by min_delta_ns on each try and is counted from a fresh ktime_get(). With a
// minimum of 1000 ns the tries use 1000, 2000 and so on up to 10000 ns, after which -ETIME is
// returned.
int clockevents_program_min_delta(clockevent_device* dev)
{
    u64 delta = 0;
    for (unsigned i = 0; i < PROGRAM_RETRIES; ++i) {
        delta += dev->min_delta_ns;
        dev->next_event = ktime_add_ns(ktime_get(), delta);
        if (clockevent_state_shutdown(dev))
            return 0;
        dev->retries++;
        unsigned long clc = (unsigned long)((delta * dev->mult) >> dev->shift);
        if (dev->set_next_event(clc, dev) == 0)
            return 0;
    }
    return -ETIME;
}

}  // namespace

u64 clockevent_delta2ns(unsigned long latch, clockevent_device* evt) { return cev_delta2ns(latch, evt, false); }

void clockevents_switch_state(clockevent_device* dev, clock_event_state state)
{
    if (dev->state == state)
        return;
    // On an error the old state is kept, so dev->state describes the last switch that succeeded.
    // The caller gets no result and has to look at the state if it matters.
    if (__clockevents_switch_state(dev, state))
        return;
    dev->state = state;
    // With mult 0 every delta would convert to 0 ticks.
    if (clockevent_state_oneshot(dev) && WARN_ONCE(!dev->mult, "Current state: %d\n", dev->state))
        dev->mult = 1;
}

void clockevents_shutdown(clockevent_device* dev)
{
    clockevents_switch_state(dev, CE_STATE_SHUTDOWN);
    // KTIME_MAX stands for no pending event.
    dev->next_event = KTIME_MAX;
}

void clockevents_tick_resume(clockevent_device* dev)
{
    if (dev->tick_resume)
        dev->tick_resume(dev);
}

int clockevents_program_event(clockevent_device* dev, ktime_t expires, bool force)
{
    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;
    // The expiry is recorded even for a device that is shut down, although the hardware is then
    // left alone.
    dev->next_event = expires;
    if (clockevent_state_shutdown(dev))
        return 0;
    WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", dev->state);
    // These devices take the absolute time, so the delta, its limits and the tick conversion do
    // not apply.
    if (dev->features & CE_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);

    s64 delta = expires - ktime_get();
    // Without force the caller learns that the expiry has passed and must handle it; with force an
    // interrupt is arranged as soon as the device can deliver one.
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;
    u64 d = u64(delta);
    // An expiry beyond the device's range is shortened, so the interrupt comes before next_event.
    // With a limit of 2 s, an expiry 5 s away fires after 2 s.
    if (d > dev->max_delta_ns)
        d = dev->max_delta_ns;
    if (d < dev->min_delta_ns)
        d = dev->min_delta_ns;
    unsigned long clc = (unsigned long)((d * dev->mult) >> dev->shift);
    int rc = dev->set_next_event(clc, dev);
    // The device may refuse a delta that was still ahead when computed; force then falls back to
    // the growing minimum delta.
    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(clockevent_device* dev)
{
    // Set directly so that no shutdown callback runs; clockevents_exchange_device() expects a
    // detached device.
    dev->state = CE_STATE_DETACHED;
    if (!dev->cpumask)
        dev->cpumask = cpu_possible_mask;  // CPU 0's mask on this system
    unsigned long flags = local_irq_save();
    // The device is listed before the tick sees it. If the tick does not take it, it stays here
    // detached, as a candidate for a later unbind.
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    // Offer the devices the tick gave back once more.
    while (!list_empty(&clockevents_released)) {
        clockevent_device* d = list_first_entry(&clockevents_released, clockevent_device, list);
        // Moving the device first takes it off the released list, so the loop advances whatever
        // the tick decides about it.
        list_move(&d->list, &clockevent_devices);
        tick_check_new_device(d);
    }
    local_irq_restore(flags);
}

void clockevents_config_and_register(clockevent_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

// Either argument may be null: without old nothing is released, without dev nothing is started.
// The new device is left shut down, and its user selects the operating mode. Interrupts must be
// off, since the lists are changed.
void clockevents_exchange_device(clockevent_device* old, clockevent_device* dev)
{
    if (old) {
        module_put(old->owner);
        clockevents_switch_state(old, CE_STATE_DETACHED);
        list_move(&old->list, &clockevents_released);
    }
    if (dev) {
        WARN_ON(!clockevent_state_detached(dev));
        clockevents_shutdown(dev);
    }
}

void clockevents_handle_noop(clockevent_device*) {}

void clockevents_suspend()
{
    // Walks from the tail, so the oldest registration is suspended first; clockevents_resume()
    // walks the other way. Detached devices are skipped in both, as nobody uses them.
    for (list_head* p = clockevent_devices.prev; p != &clockevent_devices; p = p->prev) {
        clockevent_device* dev = list_entry(p, clockevent_device, list);
        if (dev->suspend && !clockevent_state_detached(dev))
            dev->suspend(dev);
    }
}

void clockevents_resume()
{
    for (list_head* p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
        clockevent_device* dev = list_entry(p, clockevent_device, list);
        if (dev->resume && !clockevent_state_detached(dev))
            dev->resume(dev);
    }
}

namespace {

mutex clockevents_mutex;

// Called with clockevents_mutex held.
int __clockevents_unbind(clockevent_device* ced, int cpu)
{
    mutex_assert_held(&clockevents_mutex);
    // A detached device serves no CPU, so it can leave the list without a replacement.
    if (clockevent_state_detached(ced)) {
        list_del_init(&ced->list);
        return 0;
    }
    // A device in use that is not this CPU's tick device cannot be exchanged here.
    if (ced != tick_get_device(cpu)->event_device)
        return -EBUSY;
    // Replace the tick device with the best detached one whose module can
    // be held; a candidate that is bettered lets its module go again.
    clockevent_device* best = nullptr;
    for (list_head* p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
        clockevent_device* dev = list_entry(p, clockevent_device, list);
        if (dev == ced || !clockevent_state_detached(dev))
            continue;
        // The module reference is tried last, so it is taken only for a device that beats the
        // current best. At the end of the loop one reference is held, that of best.
        if (!tick_check_replacement(best, dev) || !try_module_get(dev->owner))
            continue;
        if (best)
            module_put(best->owner);
        best = dev;
    }
    if (!best)
        return -EBUSY;
    tick_install_replacement(best);
    // This unlinks ced from whichever of the two lists it is on after the replacement.
    list_del_init(&ced->list);
    return 0;
}

// Searches the main list, not the released one. Interrupts must stay off while the result is used,
// or the device could leave the list.
clockevent_device* clockevents_find(bool (*match)(clockevent_device*, const void*), const void* key)
{
    for (list_head* p = clockevent_devices.next; p != &clockevent_devices; p = p->next) {
        clockevent_device* dev = list_entry(p, clockevent_device, list);
        if (match(dev, key))
            return dev;
    }
    return nullptr;
}

// Comparing addresses means an unregistered device is rejected with -ENODEV before its fields are
// read.
bool same_device(clockevent_device* dev, const void* key) { return dev == key; }

bool same_name(clockevent_device* dev, const void* key)
{
    return strcmp(dev->name, static_cast<const char*>(key)) == 0;
}

}  // namespace

int clockevents_unbind_device(clockevent_device* ced, int cpu)
{
    // The mutex may sleep, so it is taken before interrupts go off. The guard releases it after
    // they are restored.
    mutex_guard guard(&clockevents_mutex);
    unsigned long flags = local_irq_save();
    int ret = clockevents_find(same_device, ced) ? __clockevents_unbind(ced, cpu) : -ENODEV;
    local_irq_restore(flags);
    return ret;
}

ssize_t clockevents_unbind_by_name(const char* buf, size_t count)
{
    char name[CS_NAME_LEN];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    mutex_guard guard(&clockevents_mutex);
    unsigned long flags = local_irq_save();
    clockevent_device* dev = clockevents_find(same_name, name);
    // Unbinding by name acts on CPU 0's tick device.
    int err = dev ? __clockevents_unbind(dev, 0) : -ENODEV;
    local_irq_restore(flags);
    return err ? err : ret;
}

ssize_t clockevents_show_current_device(char* buf, size_t size)
{
    // With interrupts off the tick device cannot be exchanged between loading the pointer and
    // printing its name.
    unsigned long flags = local_irq_save();
    clockevent_device* dev = tick_get_device(0)->event_device;
    ssize_t count = scnprintf(buf, size, "%s\n", dev ? dev->name : "");
    local_irq_restore(flags);
    return count;
}

EXPORT_SYMBOL(clockevent_delta2ns);
EXPORT_SYMBOL(clockevents_unbind_device);

}  // namespace orvek
