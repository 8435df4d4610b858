// The run queue and the scheduling classes. One processor, one run queue;
// all of it is protected by disabling interrupts.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/rbtree.h>
#include <orvek/sched.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

// Task states beyond those every sleeper uses, which <orvek/wait.h> names
// (running, interruptible, uninterruptible, wake-kill, no-load, killable,
// idle).
constexpr long __TASK_STOPPED = 0x0004;
constexpr long __TASK_TRACED = 0x0008;
constexpr long EXIT_DEAD = 0x0010;
constexpr long EXIT_ZOMBIE = 0x0020;
constexpr long TASK_PARKED = 0x0040;
constexpr long TASK_DEAD = 0x0080;
constexpr long TASK_WAKING = 0x0200;
constexpr long TASK_NEW = 0x0800;
constexpr long TASK_RTLOCK_WAIT = 0x1000;
constexpr long TASK_FREEZABLE = 0x2000;
constexpr long TASK_FROZEN = 0x8000;

// Task flags read or set by the scheduler.
constexpr unsigned PF_VCPU = 0x1;
// The other task flags are in <orvek/sched.h>.

// The thread flag set while the idle loop watches need-resched itself.
constexpr unsigned long TIF_POLLING_NRFLAG = 0x80000;

// The host C library defines macros of these names: they are hidden while
// the constants are declared (a test writes the plain numbers).
#pragma push_macro("SCHED_NORMAL")
#undef SCHED_NORMAL
#pragma push_macro("SCHED_FIFO")
#undef SCHED_FIFO
#pragma push_macro("SCHED_RR")
#undef SCHED_RR
#pragma push_macro("SCHED_BATCH")
#undef SCHED_BATCH
#pragma push_macro("SCHED_IDLE")
#undef SCHED_IDLE
#pragma push_macro("SCHED_DEADLINE")
#undef SCHED_DEADLINE
#pragma push_macro("SCHED_RESET_ON_FORK")
#undef SCHED_RESET_ON_FORK
// Policies.
constexpr unsigned SCHED_NORMAL = 0;
constexpr unsigned SCHED_FIFO = 1;
constexpr unsigned SCHED_RR = 2;
constexpr unsigned SCHED_BATCH = 3;
constexpr unsigned SCHED_IDLE = 5;
constexpr unsigned SCHED_DEADLINE = 6;
constexpr int SCHED_RESET_ON_FORK = 0x40000000;
#pragma pop_macro("SCHED_NORMAL")
#pragma pop_macro("SCHED_FIFO")
#pragma pop_macro("SCHED_RR")
#pragma pop_macro("SCHED_BATCH")
#pragma pop_macro("SCHED_IDLE")
#pragma pop_macro("SCHED_DEADLINE")
#pragma pop_macro("SCHED_RESET_ON_FORK")

constexpr int MAX_RT_PRIO = 100;
constexpr int DEFAULT_PRIO = 120;
constexpr int MAX_PRIO = 140;
constexpr int MAX_DL_PRIO = 0;
inline int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
inline int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }
inline int task_nice(const task_struct* p) { return PRIO_TO_NICE(p->static_prio); }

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

// TODO(interim): the real-time and deadline queues hold what the run queue
// reads of them until those classes exist.
struct rt_rq {
    unsigned int rt_nr_running;
    u64 rt_runtime;  // ns allowed per period, or all ones for no limit
};
// The real-time bandwidth: ns of real-time run time allowed per period.
struct rt_bandwidth {
    s64 rt_period;
    u64 rt_runtime;  // all ones for no limit
};
// The deadline bandwidth pool, fractions with 20 fraction bits: the allowed
// total (all ones for no limit) and what admitted tasks hold.
struct dl_bw {
    u64 bw;
    u64 total_bw;
};
struct dl_rq {
    unsigned int dl_nr_running;
    struct dl_bw dl_bw;
    u64 running_bw;
    u64 this_bw;
    u64 extra_bw;
    u64 max_bw;    // the largest usable bandwidth
    u64 bw_ratio;  // 1 / max_bw, 8 fraction bits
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
void update_rq_clock(rq* rq);
// Handler of the run queue's high-resolution tick.
hrtimer_restart hrtick(hrtimer* timer);
// The timer that ends injected idle time (play_idle_precise).
hrtimer_restart idle_inject_timer_fn(hrtimer* timer);
void resched_curr(rq* rq);
void resched_cpu(int cpu);
// Saves and disables interrupts; unlocking restores them.
rq* task_rq_lock(task_struct* p, unsigned long* flags);
void task_rq_unlock(rq* rq, task_struct* p, unsigned long* flags);
void activate_task(rq* rq, task_struct* p, int flags);
void deactivate_task(rq* rq, task_struct* p, int flags);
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
u64 calc_delta_fair(u64 delta, sched_entity* se);
void init_entity_runnable_average(sched_entity* se);
void post_init_entity_util_avg(task_struct* p);
// Start-up of the fair class: nothing to do without load balancing.
void init_sched_fair_class();

task_struct* pick_next_task_idle(rq* rq);
extern unsigned int sched_rr_timeslice;  // round-robin slice, ticks

// Policies and priorities.
void set_load_weight(task_struct* p, bool update_load);
int normal_prio(task_struct* p);
ORVEK_C_END

inline bool task_has_idle_policy(const task_struct* p) { return p->policy == SCHED_IDLE; }
inline bool task_has_dl_policy(const task_struct* p) { return p->policy == SCHED_DEADLINE; }
inline bool task_has_rt_policy(const task_struct* p) { return p->policy == SCHED_FIFO || p->policy == SCHED_RR; }
inline bool task_current(rq* rq, const task_struct* p) { return rq->curr == p; }
inline bool task_on_rq_queued(const task_struct* p) { return p->on_rq == 1; }
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
// Thread flags are set and cleared atomically: interrupt handlers set them.
inline void set_ti_flag_bits(task_struct* p, unsigned long bits) { __atomic_fetch_or(&p->ti.flags, bits, __ATOMIC_SEQ_CST); }
inline void clear_ti_flag_bits(task_struct* p, unsigned long bits)
{
    __atomic_fetch_and(&p->ti.flags, ~bits, __ATOMIC_SEQ_CST);
}
inline bool test_tsk_need_resched(const task_struct* p) { return READ_ONCE(p->ti.flags) & TIF_NEED_RESCHED; }

}  // namespace orvek
