// The timer wheel: callbacks run in the TIMER soft interrupt at a jiffy
// granular time, never earlier than asked and later the farther away the
// expiry lies. A caller embeds a `timer` in its own record.
#pragma once

#include <orvek/compiler.h>
#include <orvek/jiffies.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;

struct timer {
    timer* next;       // next timer in the same bucket
    timer** pprev;     // link to this timer (null when not queued)
    unsigned long expires;
    void (*function)(timer*);  // null once shut down
    u32 flags;
};

// Flag bits.
constexpr u32 TIMER_CPUMASK = 0x0003ffff;
constexpr u32 TIMER_MIGRATING = 0x00040000;
constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;
constexpr u32 TIMER_INIT_FLAGS = TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE;
constexpr u32 TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xffc00000;

// The value `next` holds after removal.
inline timer* const TIMER_ENTRY_POISON = reinterpret_cast<timer*>(0x122);

// Sleep without a time-out.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;

ORVEK_C_BEGIN
// Initialises a timer that is not pending; only the deferrable, pinned and
// IRQ-safe flags are accepted. The name and key are not used.
void init_timer_key(timer* t, void (*func)(timer*), unsigned int flags, const char* name, void* key);

// Starts the timer at `expires` or moves it there: 1 if it was pending.
int mod_timer(timer* t, unsigned long expires);
// Moves a pending timer; an idle timer is left idle (0).
int mod_timer_pending(timer* t, unsigned long expires);
// Starts the timer, or moves a pending one only to an earlier expiry.
int timer_reduce(timer* t, unsigned long expires);
// Starts an idle timer at its stored expiry.
void add_timer(timer* t);
void add_timer_on(timer* t, int cpu);
// Dequeues the timer: 1 if it was pending. The callback may still run.
int timer_delete(timer* t);
// -1 while the callback runs, else as timer_delete.
int try_to_del_timer_sync(timer* t);
// Dequeues the timer and waits until its callback is not running; never call
// it from hard-interrupt context for a timer whose callback may be running.
int timer_delete_sync(timer* t);
// As the delete forms, and later starts are ignored until re-initialised.
int timer_shutdown(timer* t);
int timer_shutdown_sync(timer* t);

// Expiries rounded to whole seconds, for timers that need not be exact.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The per-tick work; user_tick is 1 when the tick interrupted user mode.
void update_process_times(int user_tick);
void init_timers();

// Sleeps of the calling task: the task state set beforehand decides whether
// it sleeps. Returns the jiffies left (0 when the time-out passed), or
// MAX_SCHEDULE_TIMEOUT for a sleep without time-out.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
ORVEK_C_END

inline void timer_setup(timer* t, void (*func)(timer*), unsigned int flags)
{
    init_timer_key(t, func, flags, nullptr, nullptr);
}
inline bool timer_pending(const timer* t) { return t->pprev != nullptr; }
inline int del_timer(timer* t) { return timer_delete(t); }
inline int del_timer_sync(timer* t) { return timer_delete_sync(t); }

}  // namespace orvek
