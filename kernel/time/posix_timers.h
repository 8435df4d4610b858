// The POSIX clock and timer records shared by the hrtimer clocks, the CPU
// clocks and the alarm clocks: the table of clock operations and the timer
// record.
#pragma once

#include <orvek/alarmtimer.h>
#include <orvek/irqflags.h>
#include <orvek/hrtimer.h>
#include <orvek/list.h>
#include <orvek/posix-timers.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

struct k_itimer;
struct sigqueue;
struct timex;
struct restart_block;

// One clock's operations; a null slot is not supported.
struct k_clock {
    int (*clock_getres)(int which_clock, timespec64* tp);
    int (*clock_set)(int which_clock, const timespec64* tp);
    int (*clock_get_timespec)(int which_clock, timespec64* tp);
    ktime_t (*clock_get_ktime)(int which_clock);
    int (*clock_adj)(int which_clock, timex* tx);
    int (*timer_create)(k_itimer* timer);
    int (*nsleep)(int which_clock, int flags, const timespec64* rqtp);
    int (*timer_set)(k_itimer* timr, int flags, itimerspec64* new_setting, itimerspec64* old_setting);
    int (*timer_del)(k_itimer* timr);
    void (*timer_get)(k_itimer* timr, itimerspec64* cur_setting);
    void (*timer_rearm)(k_itimer* timr);
    s64 (*timer_forward)(k_itimer* timr, ktime_t now);
    ktime_t (*timer_remaining)(k_itimer* timr, ktime_t now);
    int (*timer_try_to_cancel)(k_itimer* timr);
    void (*timer_arm)(k_itimer* timr, ktime_t expires, bool absolute, bool sigev_none);
    void (*timer_wait_running)(k_itimer* timr);
};

// One POSIX timer. Guarded by it_lock, taken with interrupts disabled.
struct k_itimer {
    list_head list;          // in the owner's posix_timers
    hlist_node hash_node;    // in the global timer hash
    spinlock_t it_lock;
    const k_clock* kclock;
    int clock_id;
    int timer_id;
    int active;              // armed and not yet expired
    s64 overrun;             // expiries since the last delivery (-1 before the first)
    s64 overrun_last;        // overruns of the last delivered signal
    unsigned int requeue_pending;  // generation; bit 0: a queued signal asks for a re-arm
    int notify;              // SIGEV_* delivery mode
    ktime_t it_interval;     // reload interval, 0 one-shot
    signal_struct* owner_signal;  // null until fully created and after deletion
    union {
        pid* target_pid;
        task_struct* target_task;  // the internal timer of a CPU-clock sleep
    };
    sigqueue* sigq;
    union {
        struct {
            hrtimer timer;
        } real;
        cpu_timer cpu;
        struct {
            struct alarm alarmtimer;
        } alarm;
    } it;
    rcu_callback rcu;
};

#pragma push_macro("TIMER_ABSTIME")
#undef TIMER_ABSTIME
constexpr int TIMER_ABSTIME = 1;  // flag bit 0: an absolute expiry
#pragma pop_macro("TIMER_ABSTIME")
constexpr int REQUEUE_PENDING = 1;

extern const k_clock clock_posix_cpu;
extern const k_clock clock_process;
extern const k_clock clock_thread;
extern const k_clock alarm_clock;
extern const k_clock clock_posix_dynamic;

// The table of a clock id, or null for an invalid one.
const k_clock* clockid_to_kclock(int id);
// Boot: the cache of timer records.
int init_posix_timers();

// Sends the timer's signal with `si_private` as its private word: non-zero
// when it was not queued (ignored). Timer lock held.
int posix_timer_event(k_itimer* timr, int si_private);
void common_timer_get(k_itimer* timr, itimerspec64* cur_setting);
int common_timer_set(k_itimer* timr, int flags, itimerspec64* new_setting, itimerspec64* old_setting);
int common_timer_del(k_itimer* timer);

// The timer lock as interrupt disabling (one processor).
inline unsigned long lock_timer_irqsave(k_itimer*) { return local_irq_save(); }
inline void unlock_timer(k_itimer*, unsigned long flags) { local_irq_restore(flags); }

// The signal lock of a task's process (interrupt disabling on one
// processor): false, interrupts restored, when the task has no handlers any
// more.
bool lock_task_sighand_irqsave(task_struct* tsk, unsigned long* flags);
inline void unlock_task_sighand_irqrestore(unsigned long flags) { local_irq_restore(flags); }

// CPU-clock sleeping.
int posix_cpu_nsleep(int which_clock, int flags, const timespec64* rqtp);

// A timer operation's answer that the timer is firing now: the caller
// drops its lock and tries again.
constexpr int TIMER_RETRY = 1;

}  // namespace orvek
