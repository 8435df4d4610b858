// The scheduler's own records: the run queue, the table of scheduling classes
// and the fair class's internals. One processor, one run queue; all of it is
// protected by disabling interrupts. Only the scheduler and its tests read
// this header; other subsystems use <orvek/sched/core.h>.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/rbtree.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

// Enqueue and dequeue flags.
constexpr int ENQUEUE_WAKEUP = 0x1;
constexpr int ENQUEUE_RESTORE = 0x2;
constexpr int ENQUEUE_MOVE = 0x4;
constexpr int ENQUEUE_NOCLOCK = 0x8;
constexpr int ENQUEUE_HEAD = 0x10;
constexpr int ENQUEUE_REPLENISH = 0x20;
constexpr int ENQUEUE_INITIAL = 0x80;
constexpr int ENQUEUE_MIGRATING = 0x100;
constexpr int DEQUEUE_SLEEP = 0x1;
constexpr int DEQUEUE_SAVE = 0x2;
constexpr int DEQUEUE_MOVE = 0x4;
constexpr int DEQUEUE_NOCLOCK = 0x8;
constexpr int DEQUEUE_MIGRATING = 0x100;

// Wake flags.
constexpr int WF_FORK = 0x4;
constexpr int WF_SYNC = 0x10;

// Run-queue clock update flags.
constexpr unsigned RQCF_REQ_SKIP = 0x1;
constexpr unsigned RQCF_ACT_SKIP = 0x2;
constexpr unsigned RQCF_UPDATED = 0x4;

constexpr u64 TICK_NSEC = 10000000;

struct rq;

// The operations of one scheduling class; a null slot is an operation the
// class does not support.
struct sched_class {
    void (*enqueue_task)(rq* rq, task_struct* p, int flags);
    void (*dequeue_task)(rq* rq, task_struct* p, int flags);
    void (*yield_task)(rq* rq);
    bool (*yield_to_task)(rq* rq, task_struct* p);
    void (*wakeup_preempt)(rq* rq, task_struct* p, int flags);
    task_struct* (*pick_next_task)(rq* rq);
    void (*put_prev_task)(rq* rq, task_struct* p);
    void (*set_next_task)(rq* rq, task_struct* p, bool first);
    void (*task_tick)(rq* rq, task_struct* p, int queued);
    void (*task_fork)(task_struct* p);
    void (*task_dead)(task_struct* p);
    void (*switched_from)(rq* rq, task_struct* p);
    void (*switched_to)(rq* rq, task_struct* p);
    void (*prio_changed)(rq* rq, task_struct* p, int oldprio);
    unsigned int (*get_rr_interval)(rq* rq, task_struct* p);
    void (*update_curr)(rq* rq);
};

// The four classes, stored consecutively in priority order (see
// sched_classes): a class is above another when its record comes first.
ORVEK_C_BEGIN
extern const sched_class sched_classes[4];
ORVEK_C_END
inline const sched_class* dl_sched_class() { return &sched_classes[0]; }
inline const sched_class* rt_sched_class() { return &sched_classes[1]; }
inline const sched_class* fair_sched_class() { return &sched_classes[2]; }
inline const sched_class* idle_sched_class() { return &sched_classes[3]; }
inline bool sched_class_above(const sched_class* a, const sched_class* b) { return a < b; }

struct cfs_rq {
    load_weight load;
    unsigned int nr_running;
    unsigned int h_nr_running;
    s64 avg_vruntime;
    u64 avg_load;
    u64 min_vruntime;
    rb_root_cached tasks_timeline;
    sched_entity* curr;
};

// The real-time queues: one list per priority and a bitmap of the non-empty
// ones; bit MAX_RT_PRIO is always set so that a search stops there.
struct rt_prio_array {
    u32 bitmap[4];
    list_head queue[MAX_RT_PRIO];
};

// The real-time class's part of the run queue. Its tasks count in the run
// queue's nr_running as one block (rt_queued), which throttling removes.
struct rt_rq {
    rt_prio_array active;
    unsigned int rt_nr_running;  // queued real-time tasks, the running one included
    unsigned int rr_nr_running;  // those of the round-robin policy
    int rt_queued;               // 1 while rt_nr_running is part of nr_running
    int rt_throttled;            // 1 while the period's runtime is used up
    u64 rt_time;                 // real-time and deadline run time of this period, ns
    u64 rt_runtime;              // ns allowed per period, or all ones for no limit
};

// The real-time bandwidth: ns of real-time run time allowed per period, and
// the timer that starts each period while real-time work or debt exists.
struct rt_bandwidth {
    s64 rt_period;
    u64 rt_runtime;  // all ones for no limit
    hrtimer rt_period_timer;
    int rt_period_active;
};

// The deadline bandwidth pool, fractions with 20 fraction bits: the allowed
// total (all ones for no limit) and what admitted tasks hold.
struct dl_bw {
    u64 bw;
    u64 total_bw;
};

// The deadline class's part of the run queue: queued entities by absolute
// deadline, and the bandwidth sums of the server.
struct dl_rq {
    rb_root_cached root;
    unsigned int dl_nr_running;
    struct dl_bw dl_bw;
    u64 running_bw;  // bandwidth of the active (contending) tasks
    u64 this_bw;     // bandwidth of every deadline task of this queue
    u64 extra_bw;    // reclaimable bandwidth
    u64 max_bw;      // the largest usable bandwidth
    u64 bw_ratio;    // 1 / max_bw, 8 fraction bits
};

struct rq {
    unsigned int nr_running;
    u64 nr_switches;
    cfs_rq cfs;
    rt_rq rt;
    dl_rq dl;
    unsigned int nr_uninterruptible;
    task_struct* curr;
    task_struct* idle;
    mm_struct* prev_mm;  // a borrowed address space to release after the switch
    unsigned int clock_update_flags;
    u64 clock;
    u64 clock_task;
    atomic_t nr_iowait;
    int membarrier_state;
    unsigned long calc_load_update;
    long calc_load_active;
    // The high-resolution tick: ready at start-up, armed by no path.
    hrtimer hrtick_timer;
};

ORVEK_C_BEGIN
extern rq runqueue;
ORVEK_C_END
inline rq* this_rq() { return &runqueue; }
inline rq* task_rq(task_struct*) { return &runqueue; }

// The run-queue lock takes nothing on one processor: interrupt disabling
// (task_rq_lock) is what protects the run queue.
inline void raw_spin_rq_lock_nested(rq*, int) {}
inline void raw_spin_rq_unlock(rq*) {}

ORVEK_C_BEGIN
// Advances the run queue's clocks to the scheduler clock, unless it reads
// behind them; update_rq_clock's steps after its skip test, which the
// switch makes itself.
[[gnu::always_inline]] inline void advance_rq_clock(rq* rq)
{
    s64 delta = s64(sched_clock_cpu(0) - rq->clock);
    if (delta < 0)
        return;
    rq->clock += u64(delta);
    rq->clock_task += u64(delta);
}
// Advances the run queue's clocks to the scheduler clock, unless a skip was
// asked for (RQCF_ACT_SKIP) or the clock reads behind them. Inline, in the
// caller's frame: every task switch and every wake-up runs it.
[[gnu::always_inline]] inline void update_rq_clock(rq* rq)
{
    if (rq->clock_update_flags & RQCF_ACT_SKIP)
        return;
    advance_rq_clock(rq);
}
// The load-average sample of the tick.
void calc_global_load_tick(rq* rq);
// Handler of the run queue's high-resolution tick.
hrtimer_restart hrtick(hrtimer* timer);
// The timer that ends injected idle time (play_idle_precise).
hrtimer_restart idle_inject_timer_fn(hrtimer* timer);
void resched_curr(rq* rq);
// Saves and disables interrupts; unlocking restores them.
rq* task_rq_lock(task_struct* p, unsigned long* flags);
void task_rq_unlock(rq* rq, task_struct* p, unsigned long* flags);
// Queues and dequeues a task through its class. Inline: every wake-up and
// every sleep runs one.
inline void activate_task(rq* rq, task_struct* p, int flags)
{
    p->sched_class->enqueue_task(rq, p, flags);
    p->on_rq = 1;
}
inline void deactivate_task(rq* rq, task_struct* p, int flags)
{
    p->on_rq = 0;
    p->sched_class->dequeue_task(rq, p, flags);
}
void wakeup_preempt(rq* rq, task_struct* p, int flags);
// Clears a task's scheduling state, as fork does for a child.
void __sched_fork(task_struct* p);
void check_class_changed(rq* rq, task_struct* p, const sched_class* prev_class, int oldprio);

// Fair class (EEVDF).
extern unsigned int sysctl_sched_base_slice;
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
constexpr unsigned long WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 1431655765;
void init_cfs_rq(cfs_rq* cfs_rq);
u64 avg_vruntime(cfs_rq* cfs_rq);
bool entity_eligible(cfs_rq* cfs_rq, sched_entity* se);
s64 entity_lag(u64 avruntime, sched_entity* se);
task_struct* pick_next_task_fair(rq* rq, task_struct* prev);
void reweight_task(task_struct* p, const load_weight* lw);
void init_entity_runnable_average(sched_entity* se);
void post_init_entity_util_avg(task_struct* p);
// Start-up of the fair class: nothing to do without load balancing.
void init_sched_fair_class();

task_struct* pick_next_task_idle(rq* rq);
extern unsigned int sched_rr_timeslice;  // round-robin slice, ticks

// Real-time class.
void init_rt_rq(rt_rq* rt_rq);
hrtimer_restart sched_rt_period_timer(hrtimer* timer);
// Set once "sched: RT throttling activated" has been printed.
extern bool rt_throttling_reported;

// Deadline class.
void init_dl_entity(sched_dl_entity* dl_se);
hrtimer_restart dl_task_timer(hrtimer* timer);
// Starts the replenishment timer at the next period's start; false, with
// nothing started, when that start is a microsecond or more in the past.
// Interrupts disabled (the run-queue lock).
bool start_dl_timer(sched_dl_entity* dl_se, rq* rq);
hrtimer_restart inactive_task_timer(hrtimer* timer);

// Policies and priorities.
void set_load_weight(task_struct* p, bool update_load);
int normal_prio(task_struct* p);
ORVEK_C_END

inline bool task_current(rq* rq, const task_struct* p) { return rq->curr == p; }
inline bool task_on_rq_queued(const task_struct* p) { return p->on_rq == 1; }

// The charge of the real-time and deadline classes: the running task's time
// since exec_start, up to the queue's task clock, goes to its own sum and to
// its process's CPU-timer sum (which process CPU clocks and timers read).
// Returns the time charged; when it is not positive nothing changes.
inline s64 update_curr_common(rq* rq)
{
    task_struct* curr = rq->curr;
    s64 delta = s64(rq->clock_task - curr->se.exec_start);
    if (delta <= 0)
        return delta;
    curr->se.exec_start = rq->clock_task;
    curr->se.sum_exec_runtime += u64(delta);
    account_group_exec_runtime(curr, u64(delta));
    return delta;
}

}  // namespace orvek
