// The deadline class: a Constant Bandwidth Server. Each task may use its
// runtime once per period, the earliest absolute deadline runs first, and a
// task that has used up its runtime waits, throttled, for a timer to give it
// the next period's. Admission control keeps the admitted bandwidths within
// the real-time limit; reclaiming tasks may use what others leave free.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/ktime.h>
#include <orvek/math64.h>
#include <orvek/printk.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>

#include "classes.h"
#include "sched.h"

namespace orvek {

// Enforces the runtime reservations of deadline tasks and accounts for their bandwidth. While a
// task runs, update_curr_dl charges its runtime; at zero the task leaves the tree and dl_timer
// brings it back through an ENQUEUE_REPLENISH enqueue. A sleeping task stays in running_bw until
// its zero-lag time, when inactive_timer or an early wake-up settles the matter. Three sums must
// stay in step: total_bw holds what was admitted, this_bw what belongs to the queue, and
// running_bw the part of this_bw still active. Both timer callbacks take the run-queue lock and
// recheck the task's state, since it may have changed between expiry and the lock.
unsigned int sysctl_sched_dl_period_max = 1u << 22;  // µs
unsigned int sysctl_sched_dl_period_min = 100;       // µs

namespace {

// The flag bits that belong to the deadline parameters: __setparam_dl stores only these, and
// __getparam_dl replaces only these in the caller's flags.
constexpr u64 DL_PARAM_FLAGS = 0x10000006;

task_struct* dl_task_of(sched_dl_entity* dl_se) { return container_of(dl_se, task_struct, dl); }
sched_dl_entity* dl_se_of(rb_node* node) { return container_of(node, sched_dl_entity, rb_node_); }

// Compares through the signed difference, so the order survives a wrap of the clock: a = 2^64 - 10
// and b = 5 differ by -15, so a is earlier. Holds while the two lie less than 2^63 apart.
bool dl_time_before(u64 a, u64 b) { return s64(a - b) < 0; }
// An entity that is not boosted points to itself, so pi_of yields the right parameters in both
// cases.
bool is_dl_boosted(const sched_dl_entity* dl_se) { return dl_se->pi_se != dl_se; }
sched_dl_entity* pi_of(sched_dl_entity* dl_se) { return dl_se->pi_se; }
bool dl_is_implicit(const sched_dl_entity* dl_se) { return dl_se->dl_deadline == dl_se->dl_period; }
// Reliable only because init_dl_entity and __dequeue_dl_entity clear the node; a plain rb_erase
// would leave it looking queued.
bool on_dl_rq(const sched_dl_entity* dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node_); }
bool dl_task(const task_struct* p) { return dl_prio(p->prio); }
// True while the clock has not yet reached the start of the next period. With an absolute deadline
// of 140, a relative one of 40 and a period of 100, the period began at 100 and the next starts at
// 200, so a clock of 150 gives true.
bool dl_next_period_before_clock(const sched_dl_entity* dl_se, u64 clock)
{
    return dl_time_before(clock, dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period);
}

void sub_clamped(u64* value, u64 bw)
{
    // An accounting mismatch is reported once and the sum pinned at zero; wrapping would turn it
    // into a huge bandwidth.
    WARN_ON_ONCE(*value < bw);
    *value = *value < bw ? 0 : *value - bw;
}

void add_running_bw(u64 bw, dl_rq* dl_rq) { dl_rq->running_bw += bw; }
void sub_running_bw(u64 bw, dl_rq* dl_rq) { sub_clamped(&dl_rq->running_bw, bw); }
void add_rq_bw(u64 bw, dl_rq* dl_rq) { dl_rq->this_bw += bw; }
void sub_rq_bw(u64 bw, dl_rq* dl_rq) { sub_clamped(&dl_rq->this_bw, bw); }

// The pool of admitted bandwidth.
void __dl_add(dl_bw* dl_b, u64 bw, dl_rq* dl_rq)
{
    dl_b->total_bw += bw;
    // extra_bw is the part of the limit nobody has reserved, so it moves against total_bw.
    dl_rq->extra_bw -= bw;
}
void __dl_sub(dl_bw* dl_b, u64 bw, dl_rq* dl_rq)
{
    dl_b->total_bw -= bw;
    dl_rq->extra_bw += bw;
}
bool __dl_overflow(const dl_bw* dl_b, u64 old_bw, u64 new_bw)
{
    // old_bw is what the task already holds and would give up. With a limit of 95 and a total of
    // 60, going from 20 to 50 makes 90 and fits; going to 56 makes 96 and does not. RUNTIME_INF
    // switches the test off.
    return dl_b->bw != RUNTIME_INF && dl_b->bw < dl_b->total_bw - old_bw + new_bw;
}

// A task leaving the class gives its bandwidth back and forgets its
// parameters.
void dl_clear_params(sched_dl_entity* dl_se)
{
    // A zero dl_runtime also tells task_contending and task_non_contending that there is no
    // reservation to account for.
    dl_se->dl_runtime = 0;
    dl_se->dl_deadline = 0;
    dl_se->dl_period = 0;
    dl_se->flags = 0;
    dl_se->dl_bw = 0;
    dl_se->dl_density = 0;
    dl_se->dl_throttled = 0;
    dl_se->dl_yielded = 0;
    dl_se->dl_non_contending = 0;
    dl_se->dl_overrun = 0;
    dl_se->pi_se = dl_se;
}

void task_return_bw(rq* rq, task_struct* p)
{
    // Must come before the clearing, which zeroes the dl_bw read here.
    __dl_sub(&rq->dl.dl_bw, p->dl.dl_bw, &rq->dl);
    dl_clear_params(&p->dl);
}

// A timer that was armed holds a task reference; whoever cancels it takes
// the reference over.
void cancel_timer_and_put(hrtimer* timer, task_struct* p)
{
    // Only a result of 1 means the timer was dequeued before it fired. Otherwise it was idle and
    // holds no reference, or its callback is running and drops the reference itself.
    if (hrtimer_try_to_cancel(timer) == 1)
        put_task_struct(p);
}

void replenish_dl_new_period(sched_dl_entity* dl_se, rq* rq)
{
    sched_dl_entity* pi = pi_of(dl_se);
    // Counts from the clock, not from the old deadline: leftover runtime and debt are both
    // dropped.
    dl_se->deadline = rq->clock + pi->dl_deadline;
    dl_se->runtime = s64(pi->dl_runtime);
}

bool dl_replenish_lag_reported = false;

void replenish_dl_entity(sched_dl_entity* dl_se, rq* rq)
{
    sched_dl_entity* pi = pi_of(dl_se);
    // The loop below ends only if each round adds a positive budget.
    WARN_ON_ONCE(s64(pi->dl_runtime) <= 0);
    // An entity without parameters of its own, such as a boosted task from another class, has no
    // earlier deadline to advance from.
    if (dl_se->dl_deadline == 0)
        replenish_dl_new_period(dl_se, rq);
    // Yielding gives up what is left, so the loop runs at least once and moves the deadline on.
    if (dl_se->dl_yielded && dl_se->runtime > 0)
        dl_se->runtime = 0;
    // An overrun is paid back in whole periods: a runtime of -25 with a budget of 10 takes three
    // rounds, ending at 5 with the deadline three periods later.
    while (dl_se->runtime <= 0) {
        dl_se->deadline += pi->dl_period;
        dl_se->runtime += s64(pi->dl_runtime);
    }
    // Even after the debt is paid the deadline may lie in the past; the entity then starts afresh
    // from the clock.
    if (dl_time_before(dl_se->deadline, rq->clock)) {
        if (!dl_replenish_lag_reported) {
            dl_replenish_lag_reported = true;
            printk_deferred("sched: DL replenish lagged too much\n");
        }
        replenish_dl_new_period(dl_se, rq);
    }
    dl_se->dl_yielded = 0;
    dl_se->dl_throttled = 0;
}

// The CBS wake-up test: can the runtime left be used before the deadline at
// the reserved rate? Compared at microsecond granularity against overflow.
bool dl_entity_overflow(sched_dl_entity* dl_se, u64 t)
{
    sched_dl_entity* pi = pi_of(dl_se);
    // The runtime left is shifted as the signed number it is: a negative
    // one (an overrun) never overflows the rate.
    u64 left = (pi->dl_deadline >> 10) * u64(dl_se->runtime >> 10);
    // Cross-multiplied form of runtime / time left > budget / relative deadline, which avoids
    // dividing. With 5 left, 10 to go and a budget of 4 per 10, left is 50 and right is 40: the
    // runtime left is too much for this deadline.
    u64 right = ((dl_se->deadline - t) >> 10) * (pi->dl_runtime >> 10);
    return dl_time_before(right, left);
}

// A constrained-deadline task woken before its deadline keeps it, with the
// runtime the density allows in what is left of it.
void update_dl_revised_wakeup(sched_dl_entity* dl_se, rq* rq)
{
    u64 laxity = dl_se->deadline - rq->clock;
    WARN_ON(dl_time_before(dl_se->deadline, rq->clock));
    // dl_density is budget over relative deadline in fixed point: at a density of one quarter and
    // 8 ms to the deadline, the task gets 2 ms.
    dl_se->runtime = s64((dl_se->dl_density * laxity) >> BW_SHIFT);
}

void update_dl_entity(sched_dl_entity* dl_se, rq* rq)
{
    // If neither test holds, the task goes on with its current deadline and runtime, so a short
    // sleep earns no new budget.
    if (dl_time_before(dl_se->deadline, rq->clock) || dl_entity_overflow(dl_se, rq->clock)) {
        if (!dl_is_implicit(dl_se) && !dl_time_before(dl_se->deadline, rq->clock) && !is_dl_boosted(dl_se)) {
            update_dl_revised_wakeup(dl_se, rq);
            return;
        }
        replenish_dl_new_period(dl_se, rq);
    }
}

}  // namespace

// The replenishment timer fires at the start of the next period, moved from
// the run-queue clock to the timer's clock; a microsecond late is too late.
bool start_dl_timer(sched_dl_entity* dl_se, rq* rq)
{
    hrtimer* timer = &dl_se->dl_timer;
    task_struct* p = dl_task_of(dl_se);
    ktime_t now = timer->base->get_time();
    // The deadline less its relative part is the period's start; one period later the next begins.
    s64 act = s64(dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period);
    // Carries the instant over by the distance between the clocks: next period 1300, run-queue
    // clock 1000 and timer clock 5000 give 5300.
    act += s64(now) - s64(rq->clock);
    s64 delta = s64(now) - act;
    // False means no timer will come, so the caller has to replenish the task itself.
    if (delta >= NSEC_PER_USEC)
        return false;
    if (!hrtimer_is_queued(timer)) {
        // Taken before arming, as the callback may run at once and drops this reference at its
        // end. A timer already queued holds its own.
        get_task_struct(p);
        hrtimer_start_range_ns(timer, ktime_t(act), 0, HRTIMER_MODE_ABS_HARD);
    }
    return true;
}

namespace {

void task_contending(sched_dl_entity* dl_se, rq* rq)
{
    if (dl_se->dl_runtime == 0)
        return;
    if (dl_se->dl_non_contending) {
        // The bandwidth never left running_bw, so adding it again would count it twice. The flag
        // is cleared first: a callback already waiting for the run-queue lock then finds nothing
        // to subtract.
        dl_se->dl_non_contending = 0;
        cancel_timer_and_put(&dl_se->inactive_timer, dl_task_of(dl_se));
    } else {
        add_running_bw(dl_se->dl_bw, &rq->dl);
    }
}

// The time the runtime left lasts at the reserved rate: runtime x period /
// runtime budget, without the overflow of the 64-bit product (runtime and
// period may both come near 2^32 ns).
s64 runtime_at_reserved_rate(const sched_dl_entity* dl_se)
{
    u64 left = dl_se->runtime < 0 ? -u64(dl_se->runtime) : u64(dl_se->runtime);
    // 3 ms left of a 10 ms budget per 100 ms lasts 30 ms. The division works on the magnitude; the
    // sign is put back after it, so a debt gives a negative time.
    s64 t = s64(mul_u64_u64_div_u64(left, dl_se->dl_period, dl_se->dl_runtime));
    return dl_se->runtime < 0 ? -t : t;
}

// A task going to sleep or leaving keeps its bandwidth active until its
// zero-lag time, when the inactive timer takes it back.
void task_non_contending(task_struct* p, rq* rq)
{
    sched_dl_entity* dl_se = &p->dl;
    hrtimer* timer = &dl_se->inactive_timer;
    dl_rq* dl_rq = &rq->dl;
    if (dl_se->dl_runtime == 0)
        return;
    if (WARN_ON_ONCE(dl_se->dl_non_contending))
        return;
    // With the deadline 50 ms away and 3 ms left of 10 per 100, the zero-lag time is 50 - 30 = 20
    // ms from now. Giving the bandwidth back sooner would let others use time this task could
    // still claim on waking.
    s64 zerolag = s64(dl_se->deadline - rq->clock) - runtime_at_reserved_rate(dl_se);
    // The zero-lag time has passed or the timer is still busy, so the accounting is settled here
    // without arming it.
    if (zerolag < 0 || hrtimer_active(timer)) {
        if (dl_task(p))
            sub_running_bw(dl_se->dl_bw, dl_rq);
        // A task that merely sleeps keeps its admission and its place in this_bw; one that left
        // the class or died gives its admission back.
        if (!dl_task(p) || READ_ONCE(p->state) == TASK_DEAD) {
            if (READ_ONCE(p->state) == TASK_DEAD)
                sub_rq_bw(dl_se->dl_bw, dl_rq);
            task_return_bw(rq, p);
        }
        return;
    }
    // Marks the bandwidth as still in running_bw although the task is off the queue; whoever
    // clears the flag must settle that sum.
    dl_se->dl_non_contending = 1;
    get_task_struct(p);
    hrtimer_start(timer, ktime_t(zerolag), HRTIMER_MODE_REL_HARD);
}

bool __dl_less(rb_node* a, const rb_node* b)
{
    // Strictly less, so tasks with equal deadlines stay in order of arrival.
    return dl_time_before(dl_se_of(a)->deadline, dl_se_of(const_cast<rb_node*>(b))->deadline);
}

void __enqueue_dl_entity(sched_dl_entity* dl_se, rq* rq)
{
    rb_add_cached(&dl_se->rb_node_, &rq->dl.root, [](rb_node* a, rb_node* b) { return __dl_less(a, b); });
    rq->dl.dl_nr_running++;
    rq->nr_running++;
}

void __dequeue_dl_entity(sched_dl_entity* dl_se, rq* rq)
{
    // A throttled task is already off the tree, and its counts must not drop twice.
    if (!on_dl_rq(dl_se))
        return;
    rb_erase_cached(&dl_se->rb_node_, &rq->dl.root);
    RB_CLEAR_NODE(&dl_se->rb_node_);
    WARN_ON_ONCE(!rq->dl.dl_nr_running);
    rq->dl.dl_nr_running--;
    rq->nr_running--;
}

void enqueue_dl_entity(sched_dl_entity* dl_se, rq* rq, int flags)
{
    WARN_ON_ONCE(on_dl_rq(dl_se));
    if (!dl_se->dl_throttled && !dl_is_implicit(dl_se)) {
        // Woken after its deadline but before its next period, a constrained task must wait, or it
        // would get two budgets within one period. With period 100 and relative deadline 40, a
        // wake-up at 50 waits until 100. An implicit deadline leaves no such gap.
        if (dl_time_before(dl_se->deadline, rq->clock) && dl_next_period_before_clock(dl_se, rq->clock) &&
            !is_dl_boosted(dl_se) && start_dl_timer(dl_se, rq)) {
            dl_se->dl_throttled = 1;
            if (dl_se->runtime > 0)
                dl_se->runtime = 0;
        }
    }
    // Puts back what dequeue_task_dl took out for the same kind of move. Done before the throttled
    // return, because throttled tasks count in both sums too.
    if (flags & (ENQUEUE_RESTORE | ENQUEUE_MIGRATING)) {
        add_rq_bw(dl_se->dl_bw, &rq->dl);
        add_running_bw(dl_se->dl_bw, &rq->dl);
    }
    // The task stays off the tree until its timer enqueues it with ENQUEUE_REPLENISH. If it is
    // waking, its bandwidth becomes active all the same.
    if (dl_se->dl_throttled && !(flags & ENQUEUE_REPLENISH)) {
        if (flags & ENQUEUE_WAKEUP)
            task_contending(dl_se, rq);
        return;
    }
    if (flags & ENQUEUE_WAKEUP) {
        task_contending(dl_se, rq);
        update_dl_entity(dl_se, rq);
    } else if (flags & ENQUEUE_REPLENISH) {
        replenish_dl_entity(dl_se, rq);
    } else if ((flags & ENQUEUE_RESTORE) && !is_dl_boosted(dl_se) && dl_time_before(dl_se->deadline, rq->clock)) {
        replenish_dl_new_period(dl_se, rq);
    }
    __enqueue_dl_entity(dl_se, rq);
}

bool dl_deboost_reported = false;

}  // namespace

u64 to_ratio(u64 period, u64 runtime)
{
    // Fixed-point runtime / period: 10 per 100 gives a tenth of BW_UNIT. Unlimited runtime counts
    // as one whole CPU, and a zero period gives 0 without dividing.
    if (runtime == RUNTIME_INF)
        return BW_UNIT;
    if (!period)
        return 0;
    return (runtime << BW_SHIFT) / period;
}

void enqueue_task_dl(rq* rq, task_struct* p, int flags)
{
    sched_dl_entity* dl_se = &p->dl;
    if (is_dl_boosted(dl_se)) {
        if (dl_se->dl_throttled) {
            // A boosted task must not wait for its own replenishment: it runs now on the
            // parameters pi_se points to.
            cancel_timer_and_put(&dl_se->dl_timer, p);
            dl_se->dl_throttled = 0;
        }
    } else if (!dl_prio(p->normal_prio)) {
        // The task is no longer boosted and its normal priority lies outside this class, so it is
        // not put on the tree.
        dl_se->dl_throttled = 0;
        if (!(flags & ENQUEUE_REPLENISH) && !dl_deboost_reported) {
            dl_deboost_reported = true;
            printk_deferred("sched: DL de-boosted task PID %d: REPLENISH flag missing\n", p->pid);
        }
        return;
    }
    if (p->on_rq == 2)
        flags |= ENQUEUE_MIGRATING;
    enqueue_dl_entity(dl_se, rq, flags);
}

void dequeue_task_dl(rq* rq, task_struct* p, int flags)
{
    // Charges the time up to now first. This may throttle the task and take it off the tree, hence
    // the test that follows.
    update_curr_dl(rq);
    sched_dl_entity* dl_se = &p->dl;
    if (on_dl_rq(dl_se)) {
        WARN_ON_ONCE(!dl_prio(p->prio));
        __dequeue_dl_entity(dl_se, rq);
    }
    if (flags & (DEQUEUE_SAVE | DEQUEUE_MIGRATING)) {
        sub_running_bw(dl_se->dl_bw, &rq->dl);
        sub_rq_bw(dl_se->dl_bw, &rq->dl);
    }
    if (flags & DEQUEUE_SLEEP)
        task_non_contending(p, rq);
}

void update_curr_dl(rq* rq)
{
    task_struct* curr = rq->curr;
    sched_dl_entity* dl_se = &curr->dl;
    if (!dl_task(curr) || !on_dl_rq(dl_se))
        return;
    s64 delta = update_curr_common(rq);
    // A yield has to throttle the task even when no time has passed since the last charge.
    if (delta <= 0 && !dl_se->dl_yielded)
        return;
    if (delta > 0) {
        u64 scaled = u64(delta);
        if (dl_se->flags & SCHED_FLAG_RECLAIM) {
            // What the other tasks leave free, not more than the largest
            // usable bandwidth less this task's own.
            dl_rq* dl_rq = &rq->dl;
            // Bandwidth of tasks on this queue that are past their zero-lag time and so free for
            // others.
            u64 inactive = dl_rq->this_bw - dl_rq->running_bw;
            u64 u;
            // With a maximum of 95 and an own share of 20: 10 inactive and 30 extra give u = 55,
            // while 30 inactive and 50 extra exceed 75 and give u = 20. The task is thus never
            // charged below its own rate, and the subtraction cannot go below zero.
            if (inactive + dl_rq->extra_bw > dl_rq->max_bw - dl_se->dl_bw)
                u = dl_se->dl_bw;
            else
                u = dl_rq->max_bw - inactive - dl_rq->extra_bw;
            // bw_ratio is the inverse of the usable share. With a limit of 95%, u = 0.55 becomes
            // about 0.58, so 10 ms of running costs about 5.8 ms of runtime.
            u = (u * dl_rq->bw_ratio) >> RATIO_SHIFT;
            scaled = (u64(delta) * u) >> BW_SHIFT;
        }
        dl_se->runtime -= s64(scaled);
    }
    if (dl_se->runtime <= 0 || dl_se->dl_yielded) {
        dl_se->dl_throttled = 1;
        if (dl_se->runtime <= 0 && (dl_se->flags & SCHED_FLAG_DL_OVERRUN))
            dl_se->dl_overrun = 1;
        __dequeue_dl_entity(dl_se, rq);
        // A boosted task may not wait, and a timer that was not armed will not wake anyone; in
        // both cases the task is replenished and queued again at once.
        if (is_dl_boosted(dl_se) || !start_dl_timer(dl_se, rq))
            enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
        // The task is off the tree, or its later deadline has put it behind another.
        if (!rq->dl.root.leftmost || rq->dl.root.leftmost != &dl_se->rb_node_)
            resched_curr(rq);
    }
    // Deadline time counts against the real-time share too.
    if (delta > 0 && READ_ONCE(sysctl_sched_rt_runtime) >= 0 && rq->rt.rt_runtime != RUNTIME_INF) {
        // Without an active period timer, time is added only while rt_time is still below the
        // limit.
        if (def_rt_bandwidth.rt_period_active || rq->rt.rt_time < def_rt_bandwidth.rt_runtime)
            rq->rt.rt_time += u64(delta);
    }
}

hrtimer_restart dl_task_timer(hrtimer* timer)
{
    sched_dl_entity* dl_se = container_of(timer, sched_dl_entity, dl_timer);
    task_struct* p = dl_task_of(dl_se);
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    // Between expiry and the lock the task may have left the class, been boosted or been
    // replenished by another path.
    if (dl_task(p) && !is_dl_boosted(dl_se) && dl_se->dl_throttled) {
        update_rq_clock(rq);
        // A sleeping task only gets its new budget and loses the throttled mark; its wake-up puts
        // it on the tree.
        if (!task_on_rq_queued(p)) {
            replenish_dl_entity(dl_se, rq);
        } else {
            enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
            // Deadlines can be compared only if the running task has one; otherwise the deadline
            // task goes first.
            if (dl_task(rq->curr))
                wakeup_preempt_dl(rq, p, 0);
            else
                resched_curr(rq);
        }
    }
    task_rq_unlock(rq, p, &flags);
    // Drops the reference start_dl_timer took. It comes last, since the task may be freed here and
    // dl_se lives inside it.
    put_task_struct(p);
    return HRTIMER_NORESTART;
}

hrtimer_restart inactive_task_timer(hrtimer* timer)
{
    sched_dl_entity* dl_se = container_of(timer, sched_dl_entity, inactive_timer);
    task_struct* p = dl_task_of(dl_se);
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    update_rq_clock(rq);
    if (!dl_task(p) || READ_ONCE(p->state) == TASK_DEAD) {
        // A dead task whose flag is still set has not yet been taken out of the queue's sums.
        if (READ_ONCE(p->state) == TASK_DEAD && dl_se->dl_non_contending) {
            sub_running_bw(dl_se->dl_bw, &rq->dl);
            sub_rq_bw(dl_se->dl_bw, &rq->dl);
            dl_se->dl_non_contending = 0;
        }
        task_return_bw(rq, p);
    } else if (dl_se->dl_non_contending) {
        // The task still sleeps at its zero-lag time: it leaves running_bw but stays in this_bw,
        // which makes its share reclaimable. A task that woke earlier has cleared the flag and is
        // left alone.
        sub_running_bw(dl_se->dl_bw, &rq->dl);
        dl_se->dl_non_contending = 0;
    }
    task_rq_unlock(rq, p, &flags);
    put_task_struct(p);
    return HRTIMER_NORESTART;
}

void yield_task_dl(rq* rq)
{
    // Must be set before update_curr_dl, which then throttles the task until its next period even
    // with runtime left.
    rq->curr->dl.dl_yielded = 1;
    update_rq_clock(rq);
    update_curr_dl(rq);
    rq->clock_update_flags |= RQCF_REQ_SKIP;
}

void wakeup_preempt_dl(rq* rq, task_struct* p, int)
{
    // The caller makes sure that the running task is a deadline task. Equal deadlines do not
    // preempt.
    if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline))
        resched_curr(rq);
}

task_struct* pick_next_task_dl(rq* rq)
{
    if (!rq->dl.dl_nr_running)
        return nullptr;
    rb_node* left = rb_first_cached(&rq->dl.root);
    if (WARN_ON_ONCE(!left))
        return nullptr;
    // The picked task stays in the tree while it runs; update_curr_dl charges only a task it finds
    // there.
    task_struct* p = dl_task_of(dl_se_of(left));
    set_next_task_dl(rq, p, true);
    return p;
}

void put_prev_task_dl(rq* rq, task_struct*) { update_curr_dl(rq); }
void set_next_task_dl(rq* rq, task_struct* p, bool) { p->se.exec_start = rq->clock_task; }
void task_tick_dl(rq* rq, task_struct*, int) { update_curr_dl(rq); }
void task_fork_dl(task_struct*) {}

void switched_from_dl(rq* rq, task_struct* p)
{
    sched_dl_entity* dl_se = &p->dl;
    // A queued task keeps its admitted bandwidth until its zero-lag time, as if it had gone to
    // sleep.
    if (task_on_rq_queued(p) && dl_se->dl_runtime)
        task_non_contending(p, rq);
    if (!task_on_rq_queued(p)) {
        if (dl_se->dl_non_contending)
            sub_running_bw(dl_se->dl_bw, &rq->dl);
        sub_rq_bw(dl_se->dl_bw, &rq->dl);
        // A sleeper already past its zero-lag time has no inactive timer
        // left to give its bandwidth back: it goes back now.
        if (!dl_se->dl_non_contending && !hrtimer_active(&dl_se->inactive_timer))
            task_return_bw(rq, p);
    }
    // A timer still pending then finds a task outside the class and only returns its admitted
    // bandwidth, leaving the queue's sums alone.
    dl_se->dl_non_contending = 0;
}

void switched_to_dl(rq* rq, task_struct* p)
{
    // A timer left from an earlier stay in the class would otherwise give back the new
    // reservation.
    cancel_timer_and_put(&p->dl.inactive_timer, p);
    if (!task_on_rq_queued(p)) {
        // A sleeper joins this_bw only; task_contending adds it to running_bw when it wakes.
        add_rq_bw(p->dl.dl_bw, &rq->dl);
        return;
    }
    if (!task_current(rq, p)) {
        if (dl_task(rq->curr))
            wakeup_preempt_dl(rq, p, 0);
        else
            resched_curr(rq);
    }
}

void prio_changed_dl(rq* rq, task_struct* p, int)
{
    if (task_on_rq_queued(p))
        resched_curr(rq);
}

// ---- Parameters and admission -------------------------------------------------

bool __checkparam_dl(const sched_attributes* attr)
{
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return true;
    // dl_entity_overflow shifts the runtime right by 10, so a budget below 1024 ns would count as
    // zero there.
    if (attr->sched_deadline == 0 || attr->sched_runtime < 1024)
        return false;
    // The top bit must be free for the signed differences that order the times.
    if ((attr->sched_deadline | attr->sched_period) & (1ull << 63))
        return false;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    // Requires runtime <= deadline <= period; a period of zero stands for the deadline.
    if (period < attr->sched_deadline || attr->sched_deadline < attr->sched_runtime)
        return false;
    // Widened before the conversion from µs to ns: the default maximum of 2^22 µs is 4194304000
    // ns, barely below 2^32, and a larger setting would overflow 32 bits.
    u64 max = u64(READ_ONCE(sysctl_sched_dl_period_max)) * 1000;
    u64 min = u64(READ_ONCE(sysctl_sched_dl_period_min)) * 1000;
    return period >= min && period <= max;
}

int sched_dl_overflow(task_struct* p, int policy, const sched_attributes* attr)
{
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return 0;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = policy == int(SCHED_DEADLINE) ? to_ratio(period, attr->sched_runtime) : 0;
    // An unchanged bandwidth needs no admission, even if runtime and period both change.
    if (new_bw == p->dl.dl_bw && task_has_dl_policy(p))
        return 0;
    rq* rq = this_rq();
    dl_bw* dl_b = &rq->dl.dl_bw;
    unsigned long flags = local_irq_save();
    int err = -1;
    if (policy == int(SCHED_DEADLINE) && !task_has_dl_policy(p) && !__dl_overflow(dl_b, 0, new_bw)) {
        // The task left the class a short while ago and its old share is still in the pool; it is
        // taken out here because switched_to_dl cancels the timer that would have done so.
        if (hrtimer_active(&p->dl.inactive_timer))
            __dl_sub(dl_b, p->dl.dl_bw, &rq->dl);
        __dl_add(dl_b, new_bw, &rq->dl);
        err = 0;
    } else if (policy == int(SCHED_DEADLINE) && task_has_dl_policy(p) && !__dl_overflow(dl_b, p->dl.dl_bw, new_bw)) {
        u64 old_bw = p->dl.dl_bw;
        __dl_sub(dl_b, old_bw, &rq->dl);
        __dl_add(dl_b, new_bw, &rq->dl);
        // A task off the queue has no dequeue and enqueue to carry the change into the queue's
        // sums, so they are adjusted here.
        if (!task_on_rq_queued(p)) {
            if (p->dl.dl_non_contending) {
                sub_running_bw(old_bw, &rq->dl);
                p->dl.dl_non_contending = 0;
                cancel_timer_and_put(&p->dl.inactive_timer, p);
            }
            sub_rq_bw(old_bw, &rq->dl);
            add_rq_bw(new_bw, &rq->dl);
        }
        err = 0;
    } else if (policy != int(SCHED_DEADLINE) && task_has_dl_policy(p)) {
        // The bandwidth goes back at the zero-lag time.
        err = 0;
    }
    local_irq_restore(flags);
    return err;
}

void __setparam_dl(task_struct* p, const sched_attributes* attr)
{
    sched_dl_entity* dl = &p->dl;
    dl->dl_runtime = attr->sched_runtime;
    dl->dl_deadline = attr->sched_deadline;
    dl->dl_period = attr->sched_period ? attr->sched_period : dl->dl_deadline;
    dl->flags = unsigned(attr->sched_flags & DL_PARAM_FLAGS);
    // With runtime 10, deadline 40 and period 100 the bandwidth is 1/10, used for admission, and
    // the density 1/4, used by the revised wake-up.
    dl->dl_bw = to_ratio(dl->dl_period, dl->dl_runtime);
    dl->dl_density = to_ratio(dl->dl_deadline, dl->dl_runtime);
}

void __getparam_dl(task_struct* p, sched_attributes* attr)
{
    sched_dl_entity* dl = &p->dl;
    attr->sched_priority = p->rt_priority;
    attr->sched_runtime = dl->dl_runtime;
    attr->sched_deadline = dl->dl_deadline;
    attr->sched_period = dl->dl_period;
    attr->sched_flags = (attr->sched_flags & ~DL_PARAM_FLAGS) | dl->flags;
}

bool dl_param_changed(task_struct* p, const sched_attributes* attr)
{
    sched_dl_entity* dl = &p->dl;
    return dl->dl_runtime != attr->sched_runtime || dl->dl_deadline != attr->sched_deadline ||
           dl->dl_period != attr->sched_period || dl->flags != (attr->sched_flags & DL_PARAM_FLAGS);
}

// ---- Limits from the real-time settings ------------------------------------------

void init_dl_rq_bw_ratio(dl_rq* dl_rq)
{
    if (global_rt_runtime() == RUNTIME_INF) {
        dl_rq->bw_ratio = 1 << RATIO_SHIFT;
        dl_rq->max_bw = dl_rq->extra_bw = BW_UNIT;
    } else {
        // The arguments are swapped on purpose to get period / runtime: 950 of 1000 gives about
        // 1.05, the factor update_curr_dl applies when reclaiming.
        dl_rq->bw_ratio = to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - RATIO_SHIFT);
        dl_rq->max_bw = dl_rq->extra_bw = to_ratio(global_rt_period(), global_rt_runtime());
    }
}

namespace {

u64 global_dl_bw()
{
    // RUNTIME_INF has to be passed on as it is, since to_ratio would turn it into BW_UNIT, a real
    // limit for __dl_overflow.
    return global_rt_runtime() == RUNTIME_INF ? RUNTIME_INF : to_ratio(global_rt_period(), global_rt_runtime());
}

}  // namespace

void init_dl_rq(dl_rq* dl_rq)
{
    *dl_rq = {};
    dl_rq->root = {};
    dl_rq->dl_bw.bw = global_dl_bw();
    init_dl_rq_bw_ratio(dl_rq);
}

int sched_dl_global_validate()
{
    u64 new_bw = to_ratio(global_rt_period(), global_rt_runtime());
    unsigned long flags = local_irq_save();
    // A new limit below what is already admitted is refused, as running reservations cannot be
    // withdrawn.
    int ret = new_bw < this_rq()->dl.dl_bw.total_bw ? -EBUSY : 0;
    local_irq_restore(flags);
    return ret;
}

void sched_dl_do_global()
{
    unsigned long flags = local_irq_save();
    dl_rq* dl_rq = &this_rq()->dl;
    dl_rq->dl_bw.bw = global_dl_bw();
    init_dl_rq_bw_ratio(dl_rq);
    local_irq_restore(flags);
}

void init_dl_entity(sched_dl_entity* dl_se)
{
    // A zeroed node does not count as empty, so on_dl_rq needs this before the first enqueue.
    RB_CLEAR_NODE(&dl_se->rb_node_);
    hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    dl_se->dl_timer.callback = dl_task_timer;
    hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    dl_se->inactive_timer.callback = inactive_task_timer;
    dl_se->runtime = 0;
    dl_se->deadline = 0;
    dl_clear_params(dl_se);
}

}  // namespace orvek
