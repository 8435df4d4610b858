// The timer-list report printed to the kernel log by the SysRq show-timers
// key and by panic reporting: the high-resolution timer bases with their
// queued timers, the per-CPU timer state and the tick device.
#include <orvek/clockchips.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>
#include <orvek/timer_list.h>

#include "time_internal.h"

#include <cstdarg>

namespace orvek {

namespace {

// Prints one report as a series of separate kernel log calls, each formatted through vprintk. The
// entry point reads the clock once and passes that value down through the CPU, clock-base and
// queue printers, so the relative expiry times share one reference instant. Queued timers are
// copied one at a time with interrupts disabled and printed from the copy after the interrupt
// state is restored. The remaining fields are read directly without a lock, so the report is not
// one consistent snapshot.
__printf(1, 2) void tl_print(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

// A copy of the timer at position `idx` of the base's queue, taken with
// interrupts disabled; false past the end.
bool timer_at(hrtimer_clock_base* base, int idx, hrtimer* copy, hrtimer** addr)
{
    // Interrupts stay off for both the walk and the copy, so no interrupt handler on this CPU can
    // unlink the timer between reaching it and copying it.
    unsigned long flags = local_irq_save();
    timerqueue_node* curr = timerqueue_getnext(&base->queue);
    // Stops at position idx or at the end of the queue: with three timers queued, idx 2 gives the
    // last one and idx 3 leaves curr null, which ends the caller's loop.
    for (int i = 0; curr && i < idx; i++)
        curr = timerqueue_iterate_next(curr);
    bool found = curr != nullptr;
    if (found) {
        *addr = container_of(curr, hrtimer, node);
        *copy = **addr;
    }
    local_irq_restore(flags);
    return found;
}

void print_active_timers(hrtimer_clock_base* base, u64 now)
{
    hrtimer tmp;
    hrtimer* timer;
    // Walked again from the start for each timer: the queue may change
    // between lines.
    for (int idx = 0; timer_at(base, idx, &tmp, &timer); idx++) {
        // The address is only printed; the fields come from the copy, because the timer itself may
        // be gone by now.
        tl_print(" #%d: <%p>, %ps", idx, timer, reinterpret_cast<void*>(tmp.callback));
        tl_print(KERN_CONT ", S:%02x", unsigned(tmp.state));
        tl_print(KERN_CONT "\n");
        // The timer may fire anywhere between its soft and hard expiry. The differences are signed
        // so that an overdue time shows as negative: with now at 1000, expiries of 900 and 1200
        // print as -100 to 200.
        s64 soft = hrtimer_get_softexpires(&tmp);
        s64 hard = hrtimer_get_expires(&tmp);
        tl_print(" # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n", (unsigned long long)soft,
                 (unsigned long long)hard, (long long)(soft - s64(now)), (long long)(hard - s64(now)));
    }
}

void print_base(hrtimer_clock_base* base, u64 now)
{
    tl_print("  .base:       %p\n", base);
    tl_print("  .index:      %d\n", int(base->index));
    tl_print("  .resolution: %u nsecs\n", hrtimer_resolution);
    tl_print("  .get_time:   %ps\n", reinterpret_cast<void*>(base->get_time));
    tl_print("  .offset:     %llu nsecs\n", (unsigned long long)base->offset);
    tl_print("active timers:\n");
    // Expiry times are on the base's own clock, so now is moved by the base's offset: 1000 with an
    // offset of 5000 gives 6000, and a timer due at 6500 shows 500 nsecs left. A negative offset
    // also works, as the unsigned sum wraps to the right value.
    print_active_timers(base, now + u64(base->offset));
}

void print_cpu(int cpu, u64 now)
{
    // The timer bases come from this one state whatever cpu is; the argument selects only the
    // label and the tick state.
    hrtimer_cpu_state* cpu_base = &hrtimer_cpu;
    tl_print("cpu: %d\n", cpu);
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        tl_print(" clock %d:\n", int(i));
        print_base(cpu_base->clock_base + i, now);
    }
    tl_print("  .%-15s: %llu nsecs\n", "expires_next", (unsigned long long)cpu_base->expires_next);
    tl_print("  .%-15s: %llu\n", "hres_active", (unsigned long long)cpu_base->hres_active);
    tl_print("  .%-15s: %llu\n", "nr_events", (unsigned long long)cpu_base->nr_events);
    tl_print("  .%-15s: %llu\n", "nr_retries", (unsigned long long)cpu_base->nr_retries);
    tl_print("  .%-15s: %llu\n", "nr_hangs", (unsigned long long)cpu_base->nr_hangs);
    tl_print("  .%-15s: %llu\n", "max_hang_time", (unsigned long long)cpu_base->max_hang_time);

    // The tick never stops on this system: the idle fields stay zero.
    tick_sched* ts = tick_get_tick_sched(cpu);
    tl_print("  .%-15s: %llu\n", "nohz_mode", (unsigned long long)ts->tickless_mode);
    tl_print("  .%-15s: %llu nsecs\n", "last_tick", 0ull);  // the tick's expiry kept when it stops
    tl_print("  .%-15s: %llu\n", "tick_stopped", (unsigned long long)((ts->flags & TS_FLAG_STOPPED) ? 1 : 0));
    tl_print("  .%-15s: %llu\n", "idle_jiffies", 0ull);
    tl_print("  .%-15s: %llu\n", "idle_calls", 0ull);
    tl_print("  .%-15s: %llu\n", "idle_sleeps", 0ull);
    tl_print("  .%-15s: %llu nsecs\n", "idle_entrytime", 0ull);
    tl_print("  .%-15s: %llu nsecs\n", "idle_waketime", 0ull);
    tl_print("  .%-15s: %llu nsecs\n", "idle_exittime", 0ull);
    tl_print("  .%-15s: %llu nsecs\n", "idle_sleeptime", 0ull);
    tl_print("  .%-15s: %llu nsecs\n", "iowait_sleeptime", 0ull);
    tl_print("  .%-15s: %llu\n", "last_jiffies", (unsigned long long)ts->last_seen_jiffies);
    tl_print("  .%-15s: %llu\n", "next_timer", (unsigned long long)ts->next_tick_expiry);
    tl_print("  .%-15s: %llu nsecs\n", "idle_expires", 0ull);
    tl_print("jiffies: %llu\n", (unsigned long long)get_jiffies_64());
    tl_print("\n");
}

void print_tickdevice(tick_device* td, int cpu)
{
    clockevent_device* dev = td->event_device;
    tl_print("Tick Device: mode:     %d\n", int(td->mode));
    tl_print("Per CPU device: %d\n", cpu);
    tl_print("Clock Event Device: ");
    // Finishes the line begun above and stops, since everything below reads through dev.
    if (!dev) {
        tl_print(KERN_CONT "<NULL>\n");
        return;
    }
    tl_print(KERN_CONT "%s\n", dev->name);
    tl_print(" max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    tl_print(" min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    tl_print(" mult:           %u\n", dev->mult);
    tl_print(" shift:          %u\n", dev->shift);
    tl_print(" mode:           %d\n", int(dev->state));
    tl_print(" next_event:     %lld nsecs\n", (long long)dev->next_event);
    tl_print(" set_next_event: %ps\n", reinterpret_cast<void*>(dev->set_next_event));
    // The state and resume callbacks are optional, and a line appears just for those that are set.
    if (dev->set_state_shutdown)
        tl_print(" shutdown:       %ps\n", reinterpret_cast<void*>(dev->set_state_shutdown));
    if (dev->set_state_periodic)
        tl_print(" periodic:       %ps\n", reinterpret_cast<void*>(dev->set_state_periodic));
    if (dev->set_state_oneshot)
        tl_print(" oneshot:        %ps\n", reinterpret_cast<void*>(dev->set_state_oneshot));
    if (dev->set_state_oneshot_stopped)
        tl_print(" oneshot stopped: %ps\n", reinterpret_cast<void*>(dev->set_state_oneshot_stopped));
    if (dev->tick_resume)
        tl_print(" resume:         %ps\n", reinterpret_cast<void*>(dev->tick_resume));
    tl_print(" event_handler:  %ps\n", reinterpret_cast<void*>(dev->event_handler));
    tl_print("\n");
    tl_print(" retries:        %lu\n", dev->retries);
    tl_print("\n");
}

}  // namespace

void sysrq_timer_list_show()
{
    // Taken before any printing, so later lines still measure from this instant and not from the
    // moment they reach the log.
    u64 now = u64(ktime_get());
    tl_print("Timer List Version: v0.9\n");
    tl_print("HRTIMER_MAX_CLOCK_BASES: %d\n", int(HRTIMER_MAX_CLOCK_BASES));
    tl_print("now at %lld nsecs\n", (long long)now);
    tl_print("\n");
    print_cpu(0, now);
    print_tickdevice(tick_get_device(0), 0);
}

// There is no timer-list file in /proc.
int init_timer_list_procfs() { return 0; }
device_initcall(init_timer_list_procfs);

}  // namespace orvek
