// Clock event devices: programmable timers that raise an interrupt at a
// requested time. The driver fills the record and registers it; the tick
// layer owns the device from then on.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ktime.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct cpumask;
struct module;

enum clock_event_state : int {
    CE_STATE_DETACHED = 0,
    CE_STATE_SHUTDOWN = 1,
    CE_STATE_PERIODIC = 2,
    CE_STATE_ONESHOT = 3,
    CE_STATE_ONESHOT_STOPPED = 4,
};

constexpr u32 CE_FEAT_PERIODIC = 0x01;
constexpr u32 CE_FEAT_ONESHOT = 0x02;
constexpr u32 CE_FEAT_KTIME = 0x04;
constexpr u32 CE_FEAT_STOPS_IN_IDLE = 0x08;
constexpr u32 CE_FEAT_DUMMY = 0x10;

struct clockevent_device {
    void (*event_handler)(clockevent_device*);
    int (*set_next_event)(unsigned long ticks, clockevent_device*);
    int (*set_next_ktime)(ktime_t expires, clockevent_device*);
    ktime_t next_event;  // KTIME_MAX when shut down
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;  // ticks = (ns * mult) >> shift
    u32 shift;
    clock_event_state state;
    unsigned int features;
    unsigned long retries;
    int (*set_state_periodic)(clockevent_device*);
    int (*set_state_oneshot)(clockevent_device*);
    int (*set_state_oneshot_stopped)(clockevent_device*);
    int (*set_state_shutdown)(clockevent_device*);
    int (*tick_resume)(clockevent_device*);
    void (*broadcast)(const struct cpumask* mask);
    void (*suspend)(clockevent_device*);
    void (*resume)(clockevent_device*);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char* name;
    int rating;
    int irq;
    int bound_on;
    const struct cpumask* cpumask;
    list_head list;
    module* owner;
};

ORVEK_C_BEGIN
// Stores the tick limits, computes the conversion for freq Hz (one-shot
// devices) and registers the device.
void clockevents_config_and_register(clockevent_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
void clockevents_register_device(clockevent_device* dev);
// Nanoseconds of `latch` device ticks (rounded up, at least 1 µs).
u64 clockevent_delta2ns(unsigned long latch, clockevent_device* evt);
void clockevents_switch_state(clockevent_device* dev, clock_event_state state);
void clockevents_shutdown(clockevent_device* dev);
void clockevents_tick_resume(clockevent_device* dev);
// Programs the device for `expires`: 0, or -ETIME when it already passed and
// `force` is false. A forced program always arms the device.
int clockevents_program_event(clockevent_device* dev, ktime_t expires, bool force);
void clockevents_exchange_device(clockevent_device* old, clockevent_device* dev);
void clockevents_handle_noop(clockevent_device* dev);
void clockevents_suspend();
void clockevents_resume();
int clockevents_unbind_device(clockevent_device* ced, int cpu);
ORVEK_C_END

inline bool clockevent_state_detached(const clockevent_device* dev) { return dev->state == CE_STATE_DETACHED; }
inline bool clockevent_state_shutdown(const clockevent_device* dev) { return dev->state == CE_STATE_SHUTDOWN; }
inline bool clockevent_state_periodic(const clockevent_device* dev) { return dev->state == CE_STATE_PERIODIC; }
inline bool clockevent_state_oneshot(const clockevent_device* dev) { return dev->state == CE_STATE_ONESHOT; }
inline bool clockevent_state_oneshot_stopped(const clockevent_device* dev)
{
    return dev->state == CE_STATE_ONESHOT_STOPPED;
}

}  // namespace orvek
