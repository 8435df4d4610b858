// The real-time class: FIFO and round-robin tasks in 100 priority lists,
// ahead of every fair task, with a limit on the share of each period that
// real-time work may take so that fair tasks are never starved outright.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/jiffies.h>
#include <orvek/posix-timers.h>
#include <orvek/printk.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/core.h>

#include "classes.h"
#include "sched.h"

namespace orvek {

constinit unsigned int sched_rr_timeslice = 10;
constinit rt_bandwidth def_rt_bandwidth = {};

namespace {

task_struct* rt_task_of(sched_rt_entity* rt_se) { return container_of(rt_se, task_struct, rt); }

void rt_bitmap_set(rt_prio_array* array, int idx) { array->bitmap[idx / 32] |= 1u << (idx % 32); }
void rt_bitmap_clear(rt_prio_array* array, int idx) { array->bitmap[idx / 32] &= ~(1u << (idx % 32)); }

// The lowest set bit; bit MAX_RT_PRIO is always set, so the search ends.
int rt_bitmap_first(const rt_prio_array* array)
{
    for (int w = 0; w < 4; ++w)
        if (array->bitmap[w])
            return w * 32 + __builtin_ctz(array->bitmap[w]);
    return 4 * 32;
}

// A limit applies only while the setting and the bandwidth record have one.
bool rt_bandwidth_enabled() { return READ_ONCE(sysctl_sched_rt_runtime) >= 0; }

// The class's tasks enter nr_running as one block: removed around every
// change of the queues, and hidden altogether while the class is throttled.
void dequeue_top_rt_rq(rq* rq, unsigned int count)
{
    rt_rq* rt_rq = &rq->rt;
    if (!rt_rq->rt_queued)
        return;
    BUG_ON(!rq->nr_running);
    rq->nr_running -= count;
    rt_rq->rt_queued = 0;
}

void enqueue_top_rt_rq(rq* rq)
{
    rt_rq* rt_rq = &rq->rt;
    if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
        return;
    rq->nr_running += rt_rq->rt_nr_running;
    rt_rq->rt_queued = 1;
}

void start_rt_bandwidth(rt_bandwidth* rt_b)
{
    if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
        return;
    if (rt_b->rt_period_active)
        return;
    rt_b->rt_period_active = 1;
    hrtimer* timer = &rt_b->rt_period_timer;
    hrtimer_forward(timer, timer->base->get_time(), 0);
    hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, HRTIMER_MODE_ABS_PINNED_HARD);
}

// Takes the entity off its list (the save-without-move case keeps it there).
void __dequeue_rt_entity(rq* rq, sched_rt_entity* rt_se, int flags)
{
    rt_rq* rt_rq = &rq->rt;
    task_struct* p = rt_task_of(rt_se);
    if (!((flags & DEQUEUE_SAVE) && !(flags & DEQUEUE_MOVE)) && rt_se->on_list) {
        list_del_init(&rt_se->run_list);
        if (list_empty(&rt_rq->active.queue[p->prio]))
            rt_bitmap_clear(&rt_rq->active, p->prio);
        rt_se->on_list = 0;
    }
    rt_se->on_rq = 0;
    WARN_ON_ONCE(!rt_rq->rt_nr_running);
    if (rt_rq->rt_nr_running)
        rt_rq->rt_nr_running--;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running--;
}

void requeue_task_rt(rq* rq, task_struct* p, bool head)
{
    sched_rt_entity* rt_se = &p->rt;
    if (!rt_se->on_rq)
        return;
    list_head* queue = &rq->rt.active.queue[p->prio];
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

// One period boundary: pay back up to overrun periods of runtime, lift the
// throttle once the debt is below the runtime, and tell whether the timer
// may stop.
int do_sched_rt_period_timer(rt_bandwidth* rt_b, int overrun)
{
    rq* rq = this_rq();
    rt_rq* rt_rq = &rq->rt;
    int idle = 1;
    int throttled = 0;
    int enqueue = 0;

    if (rt_rq->rt_runtime != RUNTIME_INF)
        rt_rq->rt_runtime = rt_b->rt_runtime;
    if (rt_rq->rt_time || rt_rq->rt_nr_running) {
        update_rq_clock(rq);
        if (rt_rq->rt_time) {
            u64 runtime = rt_rq->rt_runtime;
            u64 pay = u64(overrun) * runtime;
            rt_rq->rt_time -= rt_rq->rt_time < pay ? rt_rq->rt_time : pay;
            if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
                rt_rq->rt_throttled = 0;
                enqueue = 1;
                // A clock-update skip asked for while only the idle task ran
                // would leave the woken class with a stale clock.
                if (rt_rq->rt_nr_running && rq->curr == rq->idle)
                    rq->clock_update_flags &= ~RQCF_REQ_SKIP;
            }
            if (rt_rq->rt_time || rt_rq->rt_nr_running)
                idle = 0;
        } else if (rt_rq->rt_nr_running) {
            idle = 0;
            if (!rt_rq->rt_throttled)
                enqueue = 1;
        }
        if (rt_rq->rt_throttled)
            throttled = 1;
        if (enqueue) {
            enqueue_top_rt_rq(rq);
            if (rt_rq->rt_nr_running)
                resched_curr(rq);
        }
    }
    if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
        return 1;
    return idle;
}

}  // namespace

constinit bool rt_throttling_reported = false;

hrtimer_restart sched_rt_period_timer(hrtimer* timer)
{
    rt_bandwidth* rt_b = container_of(timer, rt_bandwidth, rt_period_timer);
    int idle = 0;
    for (;;) {
        u64 overrun = hrtimer_forward(timer, timer->base->get_time(), ktime_t(rt_b->rt_period));
        if (!overrun)
            break;
        idle = do_sched_rt_period_timer(rt_b, int(overrun));
    }
    if (idle)
        rt_b->rt_period_active = 0;
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = s64(period);
    rt_b->rt_runtime = runtime;
    rt_b->rt_period_active = 0;
    hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    rt_b->rt_period_timer.callback = sched_rt_period_timer;
}

void init_rt_rq(rt_rq* rt_rq)
{
    rt_prio_array* array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; ++i) {
        INIT_LIST_HEAD(&array->queue[i]);
        rt_bitmap_clear(array, i);
    }
    rt_bitmap_set(array, MAX_RT_PRIO);
    rt_rq->rt_nr_running = 0;
    rt_rq->rr_nr_running = 0;
    rt_rq->rt_queued = 0;
    rt_rq->rt_throttled = 0;
    rt_rq->rt_time = 0;
    rt_rq->rt_runtime = 0;
}

void update_curr_rt(rq* rq)
{
    task_struct* curr = rq->curr;
    if (curr->sched_class != rt_sched_class())
        return;
    s64 delta = update_curr_common(rq);
    if (delta <= 0)
        return;

    rt_rq* rt_rq = &rq->rt;
    if (!rt_bandwidth_enabled() || rt_rq->rt_runtime == RUNTIME_INF)
        return;
    rt_rq->rt_time += u64(delta);
    if (rt_rq->rt_throttled) {
        resched_curr(rq);
        start_rt_bandwidth(&def_rt_bandwidth);
        return;
    }
    u64 runtime = rt_rq->rt_runtime;
    if (runtime >= u64(def_rt_bandwidth.rt_period))
        return;
    if (rt_rq->rt_time > runtime) {
        // With no runtime at all there is nothing to throttle against: the
        // time is forgiven instead of stopping the class for good.
        if (def_rt_bandwidth.rt_runtime == 0) {
            rt_rq->rt_time = 0;
            return;
        }
        rt_rq->rt_throttled = 1;
        if (!rt_throttling_reported) {
            rt_throttling_reported = true;
            printk_deferred("sched: RT throttling activated\n");
        }
        dequeue_top_rt_rq(rq, rt_rq->rt_nr_running);
        resched_curr(rq);
        start_rt_bandwidth(&def_rt_bandwidth);
    }
}

void enqueue_task_rt(rq* rq, task_struct* p, int flags)
{
    sched_rt_entity* rt_se = &p->rt;
    rt_rq* rt_rq = &rq->rt;
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    dequeue_top_rt_rq(rq, rt_rq->rt_nr_running);
    if (rt_se->on_rq)
        __dequeue_rt_entity(rq, rt_se, flags);
    if (!((flags & ENQUEUE_RESTORE) && !(flags & ENQUEUE_MOVE))) {
        list_head* queue = &rt_rq->active.queue[p->prio];
        if (rt_se->on_list)
            list_del_init(&rt_se->run_list);
        if (flags & ENQUEUE_HEAD)
            list_add(&rt_se->run_list, queue);
        else
            list_add_tail(&rt_se->run_list, queue);
        rt_bitmap_set(&rt_rq->active, p->prio);
        rt_se->on_list = 1;
    }
    rt_se->on_rq = 1;
    rt_rq->rt_nr_running++;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running++;
    start_rt_bandwidth(&def_rt_bandwidth);
    enqueue_top_rt_rq(rq);
}

void dequeue_task_rt(rq* rq, task_struct* p, int flags)
{
    update_curr_rt(rq);
    dequeue_top_rt_rq(rq, rq->rt.rt_nr_running);
    __dequeue_rt_entity(rq, &p->rt, flags);
    enqueue_top_rt_rq(rq);
}

void yield_task_rt(rq* rq)
{
    task_struct* curr = rq->curr;
    if (curr->rt.on_list)
        requeue_task_rt(rq, curr, false);
}

void wakeup_preempt_rt(rq* rq, task_struct* p, int)
{
    if (p->prio < rq->curr->prio)
        resched_curr(rq);
}

task_struct* pick_next_task_rt(rq* rq)
{
    rt_rq* rt_rq = &rq->rt;
    if (rt_rq->rt_queued <= 0)
        return nullptr;
    int idx = rt_bitmap_first(&rt_rq->active);
    BUG_ON(idx >= MAX_RT_PRIO);
    list_head* queue = &rt_rq->active.queue[idx];
    if (WARN_ON_ONCE(list_empty(queue)))
        return nullptr;
    task_struct* p = rt_task_of(container_of(queue->next, sched_rt_entity, run_list));
    set_next_task_rt(rq, p, true);
    return p;
}

void put_prev_task_rt(rq* rq, task_struct*) { update_curr_rt(rq); }

void set_next_task_rt(rq* rq, task_struct* p, bool) { p->se.exec_start = rq->clock_task; }

namespace {

// The RLIMIT_RTTIME watchdog: counts the ticks the task has run since it
// last woke, and once they pass the lower of its limits, makes the CPU-timer
// check of this tick look at the task, which sends the limit's signal.
void watchdog(task_struct* p)
{
    u32* limit = p->signal->rlimits[RLIMIT_RTTIME_INDEX];
    u32 soft = READ_ONCE(limit[0]);
    if (soft == RLIM_INFINITY_VALUE)
        return;
    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    u32 hard = READ_ONCE(limit[1]);
    u32 lowest = soft < hard ? soft : hard;
    // Rounded up without the sum that would wrap for limits near 2^32 us.
    const u32 tick_us = u32(USEC_PER_SEC / HZ);
    u32 limit_ticks = lowest / tick_us + (lowest % tick_us != 0);
    if (p->rt.timeout > limit_ticks)
        p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt = p->se.sum_exec_runtime;
}

}  // namespace

void task_tick_rt(rq* rq, task_struct* p, int)
{
    update_curr_rt(rq);
    watchdog(p);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = sched_rr_timeslice;
    sched_rt_entity* rt_se = &p->rt;
    if (rt_se->run_list.prev != rt_se->run_list.next) {
        requeue_task_rt(rq, p, false);
        resched_curr(rq);
    }
}

void switched_to_rt(rq* rq, task_struct* p)
{
    if (task_current(rq, p))
        return;
    if (task_on_rq_queued(p) && p->prio < rq->curr->prio)
        resched_curr(rq);
}

void prio_changed_rt(rq* rq, task_struct* p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (task_current(rq, p)) {
        if (oldprio < p->prio)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

unsigned int get_rr_interval_rt(rq*, task_struct* p) { return p->policy == SCHED_RR ? sched_rr_timeslice : 0; }

// ---- Settings ---------------------------------------------------------------

u64 global_rt_period() { return u64(READ_ONCE(sysctl_sched_rt_period)) * 1000; }

u64 global_rt_runtime()
{
    int runtime = READ_ONCE(sysctl_sched_rt_runtime);
    return runtime < 0 ? RUNTIME_INF : u64(runtime) * 1000;
}

}  // namespace orvek
