// High-resolution timers: callbacks at a nanosecond time of the monotonic,
// real, boot or TAI clock, run from the hard interrupt or the HRTIMER soft
// interrupt. The lock of the timer state is interrupt disabling.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ktime.h>
#include <orvek/time.h>
#include <orvek/timerqueue.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct clockevent_device;
struct hrtimer_clock_base;
struct hrtimer_cpu_state;
struct restart_block;
struct pt_regs;

enum hrtimer_restart : int {
    HRTIMER_NORESTART = 0,
    HRTIMER_RESTART = 1,
};

// Mode bits of init and start.
enum hrtimer_mode : unsigned {
    HRTIMER_MODE_ABS = 0x00,
    HRTIMER_MODE_REL = 0x01,
    HRTIMER_MODE_PINNED = 0x02,
    HRTIMER_MODE_SOFT = 0x04,
    HRTIMER_MODE_HARD = 0x08,
    HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
    HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
};

constexpr u8 HRTIMER_STATE_INACTIVE = 0;
constexpr u8 HRTIMER_STATE_ENQUEUED = 1;

struct hrtimer {
    timerqueue_node node;  // its expiry is the hard expiry
    ktime_t soft_expiry;   // the earliest time the timer may run
    hrtimer_restart (*callback)(hrtimer*);
    hrtimer_clock_base* base;
    u8 state;
    u8 relative;
    u8 soft;
    u8 hard;
};

// A timer that wakes `task` and clears it when it fires.
struct hrtimer_sleeper {
    hrtimer timer;
    task_struct* task;
};

// Clock bases: four clocks expiring in hard interrupt, the same four in the
// soft interrupt.
enum : unsigned {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_BASE_MONOTONIC_SOFT,
    HRTIMER_BASE_REALTIME_SOFT,
    HRTIMER_BASE_BOOTTIME_SOFT,
    HRTIMER_BASE_TAI_SOFT,
    HRTIMER_MAX_CLOCK_BASES,
};
constexpr unsigned HRTIMER_ACTIVE_HARD = 0x0f;
constexpr unsigned HRTIMER_ACTIVE_SOFT = 0xf0;
constexpr unsigned HRTIMER_ACTIVE_ALL = 0xff;
// The bases that follow the wall clock.
constexpr unsigned CLOCK_SET_WALL = 0xaa;

struct hrtimer_clock_base {
    hrtimer_cpu_state* cpu_state;
    unsigned int index;
    int clock_id;
    unsigned int seq;  // bumped by 2 around each callback run
    hrtimer* running;
    timerqueue_head queue;
    ktime_t (*get_time)();
    ktime_t offset;  // this clock minus monotonic time
};

struct hrtimer_cpu_state {
    unsigned int cpu;
    unsigned int active_mask;
    unsigned int set_seq;
    unsigned int hres_active : 1;
    unsigned int in_interrupt : 1;
    unsigned int hang_seen : 1;
    unsigned int softirq_raised : 1;
    unsigned int online : 1;
    unsigned int nr_events;
    u16 nr_retries;
    u16 nr_hangs;
    unsigned int max_hang_time;
    ktime_t expires_next;
    hrtimer* first_hard;
    ktime_t soft_expires_next;
    hrtimer* first_soft;
    hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

ORVEK_C_BEGIN
// 10 ms in low-resolution mode, 1 ns once high resolution is on.
extern unsigned int hrtimer_resolution;
extern hrtimer_cpu_state hrtimer_cpu;

void hrtimer_init(hrtimer* timer, int clock_id, hrtimer_mode mode);
void hrtimer_init_sleeper(hrtimer_sleeper* sl, int clock_id, hrtimer_mode mode);
// Starts (or moves) the timer: it may run from `tim` (absolute, or relative
// to now) up to `range_ns` later.
void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 range_ns, hrtimer_mode mode);
void hrtimer_sleeper_start_expires(hrtimer_sleeper* sl, hrtimer_mode mode);
// 1 removed, 0 was not active, -1 its callback runs now.
int hrtimer_try_to_cancel(hrtimer* timer);
// Cancels and waits for a running callback; not from inside that callback.
int hrtimer_cancel(hrtimer* timer);
// True while queued or while its callback runs.
bool hrtimer_active(const hrtimer* timer);
ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool adjust);
// Moves the expiry past `now` by whole intervals: the number of intervals.
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
void hrtimer_interrupt(clockevent_device* dev);
void hrtimer_run_queues();
void clock_was_set(unsigned int bases);
void clock_was_set_delayed();
void hrtimers_resume_local();
void hrtimers_init();
// True once the system runs in high-resolution mode.
bool hrtimer_hres_active();

// Sleeps of the calling task on an hrtimer; the task state set beforehand
// decides whether it sleeps. 0 when the time-out passed, -EINTR when woken
// earlier (or at once for a null expiry, after one schedule).
int schedule_hrtimeout_range_clock(ktime_t* expires, u64 delta, hrtimer_mode mode, int clock_id);
int schedule_hrtimeout_range(ktime_t* expires, u64 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t* expires, hrtimer_mode mode);
// nanosleep: 0, -ERESTARTNOHAND (absolute sleep cut short), or
// -ERESTART_RESTARTBLOCK with the task's restart record filled.
long hrtimer_nanosleep(ktime_t rqtp, hrtimer_mode mode, int clockid);
long hrtimer_nanosleep_restart(restart_block* restart);
// The 32-bit nanosleep call: the request in argument 0, the time left (or
// null) in argument 1.
long sys_nanosleep_time32(pt_regs* regs);
ORVEK_C_END

inline void hrtimer_start(hrtimer* timer, ktime_t tim, hrtimer_mode mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
inline void hrtimer_set_expires(hrtimer* timer, ktime_t time)
{
    timer->node.expires = time;
    timer->soft_expiry = time;
}
inline void hrtimer_set_expires_range_ns(hrtimer* timer, ktime_t time, u64 delta)
{
    timer->soft_expiry = time;
    timer->node.expires = ktime_add_safe(time, ktime_t(delta));
}
inline ktime_t hrtimer_get_expires(const hrtimer* timer) { return timer->node.expires; }
inline ktime_t hrtimer_get_softexpires(const hrtimer* timer) { return timer->soft_expiry; }
inline bool hrtimer_is_queued(const hrtimer* timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
inline ktime_t hrtimer_get_remaining(const hrtimer* timer) { return __hrtimer_get_remaining(timer, false); }

}  // namespace orvek
