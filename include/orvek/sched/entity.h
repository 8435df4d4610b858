// The scheduling records carried inside every task: the fair-class entity,
// the real-time and deadline entities, the deferred-wake-up link and the
// CPU-time pair kept for monotonic reporting.
#pragma once

#include <orvek/hrtimer.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;

// A weight and its inverse (2^32 / weight), used instead of a division; an
// inverse of 0 is computed on first use.
struct load_weight {
    unsigned long weight;
    u32 inv_weight;
};

// A fair-class entity: a task competing by virtual runtime and deadline.
struct sched_entity {
    load_weight load;
    rb_node run_node;
    u64 deadline;      // virtual deadline
    u64 min_deadline;  // smallest deadline in this node's subtree
    unsigned int on_rq;
    u64 exec_start;  // task clock when last started or charged
    u64 sum_exec_runtime;
    u64 prev_sum_exec_runtime;
    u64 vruntime;
    s64 vlag;   // lag saved at dequeue; while running, the deadline when picked
    u64 slice;  // requested slice, ns
};

struct sched_rt_entity {
    list_head run_list;
    unsigned int timeout;
    unsigned long watchdog_stamp;
    unsigned int time_slice;
    unsigned short on_rq;
    unsigned short on_list;
    sched_rt_entity* back;
};

struct sched_dl_entity {
    rb_node rb_node_;
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
    u64 dl_bw;
    u64 dl_density;
    s64 runtime;
    u64 deadline;
    unsigned int flags;
    unsigned int dl_throttled : 1;
    unsigned int dl_yielded : 1;
    unsigned int dl_non_contending : 1;
    unsigned int dl_overrun : 1;
    hrtimer dl_timer;        // replenishment at the next period
    hrtimer inactive_timer;  // the zero-lag time of a task that stopped contending
    sched_dl_entity* pi_se;
};

// A link on a deferred wake-up list: null when on no list, 1 for the last.
struct wake_q_node {
    wake_q_node* next;
};

struct prev_cputime {
    u64 utime;
    u64 stime;
};

}  // namespace orvek
