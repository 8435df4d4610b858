// Shared state of the time code: sequence counts, the jiffies lock and the
// entry points between clock events, the tick, hrtimers and timekeeping.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ktime.h>
#include <orvek/types.h>

namespace orvek {

struct clockevent_device;
struct clocksource;

// A sequence count: odd while a writer runs; readers retry when it changed.
// Writers are serialised by disabling interrupts.
struct seqcount {
    unsigned int sequence;
};

inline unsigned int read_seqcount_begin(const seqcount* s)
{
    unsigned int v;
    while ((v = READ_ONCE(s->sequence)) & 1)
        barrier();
    barrier();
    return v;
}
inline bool read_seqcount_retry(const seqcount* s, unsigned int start)
{
    barrier();
    return READ_ONCE(s->sequence) != start;
}
inline void write_seqcount_begin(seqcount* s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    barrier();
}
inline void write_seqcount_end(seqcount* s)
{
    barrier();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}

// Guards jiffies_64 and the tick's next_tick_time.
extern seqcount jiffies_seq;

// The event handler of high-resolution mode (the hrtimer interrupt).
void hrtimer_interrupt(clockevent_device* dev);

// TODO(interim): per-tick hooks of RCU and of the POSIX CPU timers, called
// by update_process_times; their owners provide them.
ORVEK_C_BEGIN
void rcu_sched_clock_irq(int user);
void run_posix_cpu_timers();
ORVEK_C_END

}  // namespace orvek
