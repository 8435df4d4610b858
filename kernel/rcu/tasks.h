// The records of the RCU Tasks Trace flavour, for its own code and tests.
#pragma once

#include <orvek/atomic.h>
#include <orvek/completion.h>
#include <orvek/irq_work.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcuwait.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

#include "rcu_segcblist.h"

namespace orvek {

struct tasks_rcu_flavour;

// The kthread's steps, in gp_state.
constexpr int RTGS_WAIT_GP = 2;
constexpr int RTGS_PRE_WAIT_GP = 3;
constexpr int RTGS_SCAN_TASKLIST = 4;
constexpr int RTGS_POST_SCAN_TASKLIST = 5;
constexpr int RTGS_WAIT_SCAN_HOLDOUTS = 6;
constexpr int RTGS_SCAN_HOLDOUTS = 7;
constexpr int RTGS_POST_GP = 8;
constexpr int RTGS_INVOKE_CBS = 10;
constexpr int RTGS_WAIT_CBS = 11;

// The callback queue of one CPU (one instance here). Changed with
// interrupts off.
struct tasks_rcu_queue {
    rcu_segcblist cblist;
    unsigned long lock_jiffies;
    int lock_retries;
    timer lazy_timer;  // wakes the kthread for a batch of lazy callbacks
    int urgent_gp;     // grace periods to run without laziness
    work_struct work;
    irq_work wake_work;
    rcu_callback barrier_cb;
    list_head blocked_tasks;  // readers that blocked in their sections
    int cpu;
    tasks_rcu_flavour* rtpp;
};

struct tasks_rcu_flavour {
    rcuwait cbs_wait;  // the kthread waits here for callbacks
    // Serialises grace periods (the kthread's, and those run synchronously
    // mid-boot): guards gp_start, the changes of gp_seq and the
    // invoking of the first queue's callbacks.
    mutex gp_mutex;
    int gp_state;              // written by the grace period's runner; read without a lock for reports
    unsigned long gp_jiffies;  // with gp_state
    unsigned long gp_sleep;    // set at start-up
    unsigned long init_fract;  // set at start-up
    unsigned long gp_start;    // under gp_mutex
    unsigned long gp_seq;      // changed under gp_mutex; read without it (READ_ONCE)
    unsigned long n_ipis;
    unsigned long n_ipis_fails;
    task_struct* gp_kthread;
    unsigned long lazy_jiffies;
    void (*gp_func)(tasks_rcu_flavour* rtp);
    void (*pregp_func)(list_head* hop);
    void (*pertask_func)(task_struct* t, list_head* hop);
    void (*postscan_func)(list_head* hop);
    void (*holdouts_func)(list_head* hop, bool needreport, bool* firstreport);
    void (*postgp_func)(tasks_rcu_flavour* rtp);
    void (*call_func)(rcu_callback* rhp, rcu_callback_t func);
    tasks_rcu_queue* rtpcpu;
    tasks_rcu_queue** rtpcp_array;
    // The queue limits: set at start-up, then changed by the kthread alone.
    int enqueue_shift;
    int enqueue_lim;
    int dequeue_lim;
    unsigned long percpu_dequeue_gpseq;
    mutex barrier_mutex;  // serialises barriers: guards barrier_seq's changes
    atomic_t barrier_count;
    completion barrier_done;
    unsigned long barrier_seq;  // changed under barrier_mutex; read without it (READ_ONCE)
    const char* name;
    const char* kname;
};

ORVEK_C_BEGIN
extern tasks_rcu_flavour rcu_tasks_trace;
extern tasks_rcu_queue rcu_tasks_trace__percpu;
extern int rcu_task_lazy_lim;
extern int rcu_task_stall_timeout;
extern int rcu_task_stall_info;
extern int rcu_task_stall_info_mult;
extern int rcu_tasks_trace_lazy_ms;
ORVEK_C_END

}  // namespace orvek
