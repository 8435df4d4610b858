// The fair class: Earliest Eligible Virtual Deadline First. Every entity's
// virtual runtime advances inversely to its weight; among the entities not
// ahead of the weighted average virtual time, the earliest virtual deadline
// runs.
#include <initializer_list>

#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/rbtree_augmented.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>

#include "classes.h"
#include "fair_pick.h"
#include "sched.h"

namespace orvek {

constinit unsigned int sysctl_sched_base_slice = 700000;

// Weights by nice + 20: each step of nice changes the share by about 10%.
const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,  335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,   15,
};

// 2^32 / weight, the multiplier that replaces a division by the weight.
const u32 sched_prio_to_wmult[40] = {
    48388,    59856,    76040,    92818,    118348,   147320,    184698,    229616,    287308,    360437,
    449829,   563644,   704093,   875809,   1099582,  1376151,   1717300,   2157191,   2708050,   3363326,
    4194304,  5237765,  6557202,  8165337,  10153587, 12820798,  15790321,  19976592,  24970740,  31350126,
    39045157, 49367440, 61356676, 76695844, 95443717, 119304647, 148102320, 186737708, 238609294, 286331153,
};

namespace {

constexpr u64 MIN_VRUNTIME_START = 0xFFFFFFFFFFF00000ull;

// a / load rounded toward zero, the quotient the 64-bit division gives, for
// a positive load: one 32-bit division when a fits in 32 bits, as the small
// lags and averages of a quiet queue do; a shift when the load is a power of
// two, as the sums of reference weights are (a negative a is biased by
// load - 1 first, so that the shift too rounds toward zero).
s64 div_by_load(s64 a, long load)
{
    if (load > 0) {
        if (a == s64(s32(a)))
            return s64(s32(a) / s32(load));
        if ((load & (load - 1)) == 0) {
            const s64 bias = a < 0 ? s64(load - 1) : 0;
            return (a + bias) >> __builtin_ctzl(static_cast<unsigned long>(load));
        }
    }
    return a / load;
}

// delta * mul >> shift, with the product kept to 96 bits.
u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned shift)
{
    u32 ah = u32(a >> 32), al = u32(a);
    u64 ret = (u64(al) * mul) >> shift;
    if (ah)
        ret += (u64(ah) * mul) << (32 - shift);
    return ret;
}

}  // namespace

u64 __calc_delta(u64 delta, unsigned long weight, load_weight* lw)
{
    if (!lw->inv_weight)
        lw->inv_weight = lw->weight ? u32(0xFFFFFFFFu / lw->weight) : 0xFFFFFFFFu;
    u64 fact = u64(weight) * lw->inv_weight;
    unsigned shift = 32;
    if (u32 hi = u32(fact >> 32)) {
        int n = fls(hi);
        fact >>= n;
        shift -= unsigned(n);
    }
    return mul_u64_u32_shr(delta, u32(fact), shift);
}

namespace {

void avg_vruntime_add(cfs_rq* cfs_rq, sched_entity* se)
{
    unsigned long w = se->load.weight;
    cfs_rq->avg_vruntime += entity_key(cfs_rq, se) * s64(w);
    cfs_rq->avg_load += w;
}

void avg_vruntime_sub(cfs_rq* cfs_rq, sched_entity* se)
{
    unsigned long w = se->load.weight;
    cfs_rq->avg_vruntime -= entity_key(cfs_rq, se) * s64(w);
    cfs_rq->avg_load -= w;
}

// The weighted sum and load of the queue, the running entity included.
[[gnu::always_inline]] inline void queue_average(cfs_rq* cfs_rq, s64* avg, long* load)
{
    sched_entity* curr = cfs_rq->curr;
    *avg = cfs_rq->avg_vruntime;
    *load = long(cfs_rq->avg_load);
    if (curr && curr->on_rq) {
        unsigned long w = curr->load.weight;
        *avg += entity_key(cfs_rq, curr) * s64(w);
        *load += long(w);
    }
}

// The weighted average virtual time of the sums queue_average made, rounded
// toward minus infinity.
[[gnu::always_inline]] inline u64 average_of(cfs_rq* cfs_rq, s64 avg, long load)
{
    if (load) {
        if (avg < 0)
            avg -= load - 1;
        avg = div_by_load(avg, load);
    }
    return cfs_rq->min_vruntime + u64(avg);
}

// The queue's weighted average virtual time, in the caller's frame.
[[gnu::always_inline]] inline u64 queue_avg_vruntime(cfs_rq* cfs_rq)
{
    s64 avg;
    long load;
    queue_average(cfs_rq, &avg, &load);
    return average_of(cfs_rq, avg, load);
}

u64 se_min_deadline(sched_entity* se)
{
    u64 min = se->deadline;
    for (rb_node* child : {se->run_node.left, se->run_node.right}) {
        if (child && deadline_gt(min, se_of(child)->min_deadline))
            min = se_of(child)->min_deadline;
    }
    return min;
}

using min_deadline_cb = rb_augment_for<&sched_entity::run_node, &sched_entity::min_deadline, se_min_deadline>;

void __enqueue_entity(cfs_rq* cfs_rq, sched_entity* se)
{
    avg_vruntime_add(cfs_rq, se);
    se->min_deadline = se->deadline;
    rb_node** link = &cfs_rq->tasks_timeline.rb_root.rb_node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        sched_entity* entry = se_of(parent);
        if (deadline_gt(entry->min_deadline, se->deadline))
            entry->min_deadline = se->deadline;
        if (s64(se->vruntime - entry->vruntime) < 0) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&se->run_node, parent, link);
    rb_insert_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost, &min_deadline_cb::callbacks);
}

void __dequeue_entity(cfs_rq* cfs_rq, sched_entity* se)
{
    rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_deadline_cb::callbacks);
    RB_CLEAR_NODE(&se->run_node);
    avg_vruntime_sub(cfs_rq, se);
}

[[gnu::always_inline]] inline bool eligible(cfs_rq* cfs_rq, sched_entity* se)
{
    s64 avg;
    long load;
    queue_average(cfs_rq, &avg, &load);
    return eligible_by_sums(cfs_rq, se, avg, load);
}

}  // namespace

// The queue's sums are made once for every eligibility test of the search:
// nothing changes them meanwhile.
sched_entity* pick_eevdf_search(cfs_rq* cfs_rq)
{
    rb_node* node = cfs_rq->tasks_timeline.rb_root.rb_node;
    sched_entity* curr = cfs_rq->curr;
    s64 avg;
    long load;
    queue_average(cfs_rq, &avg, &load);
    auto is_eligible = [&](sched_entity* se) { return eligible_by_sums(cfs_rq, se, avg, load); };
    if (curr && (!curr->on_rq || !is_eligible(curr)))
        curr = nullptr;
    sched_entity* best = curr;
    sched_entity* best_left = nullptr;

    // Once picked, an entity runs until it has a new deadline.
    if (curr && curr->vlag == s64(curr->deadline))
        return curr;

    while (node) {
        sched_entity* se = se_of(node);
        if (!is_eligible(se)) {
            node = node->left;
            continue;
        }
        if (!best || deadline_gt(best->deadline, se->deadline))
            best = se;
        if (node->left) {
            sched_entity* left = se_of(node->left);
            if (!best_left || deadline_gt(best_left->min_deadline, left->min_deadline))
                best_left = left;
            // The earliest deadline is in the fully eligible left subtree.
            if (left->min_deadline == se->min_deadline)
                break;
        }
        if (se->deadline == se->min_deadline)
            break;
        node = node->right;
    }
    if (!best_left || deadline_gt(best_left->min_deadline, best->deadline))
        return best;
    for (node = &best_left->run_node; node;) {
        sched_entity* se = se_of(node);
        if (se->deadline == se->min_deadline)
            return se;
        if (node->left && se_of(node->left)->min_deadline == se->min_deadline)
            node = node->left;
        else
            node = node->right;
    }
    return nullptr;
}

namespace {

// A wake-up beside the running entity, the usual case, finds one node in the
// tree: the two entities' order decides what the search would find.
sched_entity* __pick_eevdf(cfs_rq* cfs_rq)
{
    rb_node* root = cfs_rq->tasks_timeline.rb_root.rb_node;
    sched_entity* curr = cfs_rq->curr;
    if (curr && curr->on_rq && root && !root->left && !root->right) {
        bool decided;
        sched_entity* se = pick_eevdf_of_two(cfs_rq, curr, se_of(root), &decided);
        if (decided) [[likely]]
            return se;
    }
    return pick_eevdf_search(cfs_rq);
}

sched_entity* pick_eevdf(cfs_rq* cfs_rq)
{
    sched_entity* se = __pick_eevdf(cfs_rq);
    if (!se) {
        sched_entity* left = pick_first_entity(cfs_rq);
        if (left) {
            pr_err("EEVDF scheduling fail, picking leftmost\n");
            return left;
        }
    }
    return se;
}

}  // namespace

two_entity_pick pick_of_two_by_sums(cfs_rq* cfs_rq, sched_entity* curr, sched_entity* other)
{
    // The queue's sums with curr counted, as queue_average makes them.
    const s64 avg =
        s64(u64(cfs_rq->avg_vruntime) + u64(wrapping_mul(entity_key(cfs_rq, curr), s64(curr->load.weight))));
    const long load = long(u32(cfs_rq->avg_load) + u32(curr->load.weight));
    auto is_eligible = [&](sched_entity* se) { return eligible_by_sums(cfs_rq, se, avg, load); };
    const two_entity_pick keep = {pick_of_two::curr, 0};
    const two_entity_pick search = {pick_of_two::search, 0};
    // Queued, curr would be the root's left child when its vruntime is
    // smaller, else its right child; the search starts at the root.
    if (s64(curr->vruntime - other->vruntime) < 0) {
        // An eligible root makes its whole left side eligible.
        if (is_eligible(other)) {
            if (!deadline_gt(curr->deadline, other->deadline))
                return keep;
        } else if (is_eligible(curr)) {
            return keep;
        } else {
            return search;
        }
    } else {
        if (!is_eligible(other))
            return search;
        if (deadline_gt(other->deadline, curr->deadline) && is_eligible(curr))
            return keep;
    }
    return {pick_of_two::other, s64(u64(avg) - u64(wrapping_mul(entity_key(cfs_rq, other), s64(other->load.weight))))};
}

void renew_deadline(cfs_rq* cfs_rq, sched_entity* se)
{
    se->slice = sysctl_sched_base_slice;
    se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
    if (cfs_rq->nr_running > 1)
        resched_curr(rq_of(cfs_rq));
}

namespace {

void charge_curr(cfs_rq* cfs_rq, sched_entity* curr, u64 now, s64 delta)
{
    charge_curr_inline(cfs_rq, curr, now, delta, false);
}

// Charges the running entity for its run time since it was last charged:
// vruntime, deadline, the queue's min_vruntime and the process's CPU timers.
// The test is inline: a call right after another finds nothing to charge.
// With `in_frame` the charge too runs in the caller's frame.
template <bool in_frame = false>
[[gnu::always_inline]] inline void update_curr(cfs_rq* cfs_rq)
{
    sched_entity* curr = cfs_rq->curr;
    if (!curr)
        return;
    u64 now;
    s64 delta = uncharged_time(cfs_rq, curr, &now);
    if (delta <= 0)
        return;
    if constexpr (in_frame)
        charge_curr_inline(cfs_rq, curr, now, delta, false);
    else
        charge_curr(cfs_rq, curr, now, delta);
}

// The queue's sums are made once: the average and the lag's scale share
// their load. Inline in a wake-up's enqueue.
[[gnu::always_inline]] inline void place_entity_inline(cfs_rq* cfs_rq, sched_entity* se, int flags)
{
    s64 avg;
    long load;
    queue_average(cfs_rq, &avg, &load);
    u64 vruntime = average_of(cfs_rq, avg, load);
    se->slice = sysctl_sched_base_slice;
    u64 vslice = calc_delta_fair(se->slice, se);
    s64 lag = 0;
    if (cfs_rq->nr_running) {
        lag = se->vlag;
        lag *= load + long(se->load.weight);
        if (WARN_ON_ONCE(!load))
            load = 1;
        lag = div_by_load(lag, load);
    }
    se->vruntime = vruntime - u64(lag);
    if (flags & ENQUEUE_INITIAL)
        vslice /= 2;
    se->deadline = se->vruntime + vslice;
}

void place_entity(cfs_rq* cfs_rq, sched_entity* se, int flags) { place_entity_inline(cfs_rq, se, flags); }

void set_next_entity(cfs_rq* cfs_rq, sched_entity* se)
{
    if (se->on_rq) {
        __dequeue_entity(cfs_rq, se);
        set_next_entity_taken(cfs_rq, se);
        return;
    }
    start_running(cfs_rq, se);
}

// The pick when nothing runs and one entity is queued, taken off the tree.
[[gnu::always_inline]] inline sched_entity* take_only_entity(cfs_rq* cfs_rq)
{
    rb_root_cached* timeline = &cfs_rq->tasks_timeline;
    rb_node* root = timeline->rb_root.rb_node;
    if (!root || root->left || root->right || cfs_rq->curr)
        return nullptr;
    sched_entity* se = se_of(root);
    if (!eligible(cfs_rq, se))
        return nullptr;
    timeline->rb_root.rb_node = nullptr;
    if (timeline->leftmost == root)
        timeline->leftmost = nullptr;
    RB_CLEAR_NODE(root);
    avg_vruntime_sub(cfs_rq, se);
    return se;
}

// The search's pick when nothing runs, made the running entity.
[[gnu::noinline]] sched_entity* pick_searched_entity(cfs_rq* cfs_rq)
{
    sched_entity* se = pick_eevdf(cfs_rq);
    set_next_entity(cfs_rq, se);
    return se;
}

// The pick when nothing runs, made the running entity: the only queued
// entity in the caller's frame, the search out of line.
[[gnu::always_inline]] inline sched_entity* pick_next_entity(cfs_rq* cfs_rq)
{
    sched_entity* se = take_only_entity(cfs_rq);
    if (se) {
        set_next_entity_taken(cfs_rq, se);
        return se;
    }
    return pick_searched_entity(cfs_rq);
}

}  // namespace

task_struct* pick_next_task_fair_full(rq* rq, task_struct* prev)
{
    // A fair prev gone to sleep, the usual case, has nothing to put back:
    // the pick that only clears the queue's running entity first.
    if (prev && prev->sched_class == fair_sched_class() && !prev->se.on_rq)
        return pick_next_task_fair_slept(rq);
    if (prev)
        prev->sched_class->put_prev_task(rq, prev);
    return task_of(pick_next_entity(&rq->cfs));
}

task_struct* pick_next_task_fair_slept(rq* rq)
{
    rq->cfs.curr = nullptr;
    return task_of(pick_next_entity(&rq->cfs));
}

// ---- Class slots -----------------------------------------------------------

void enqueue_task_fair(rq* rq, task_struct* p, int flags)
{
    cfs_rq* cfs_rq = &rq->cfs;
    sched_entity* se = &p->se;
    if (!se->on_rq) {
        bool curr = cfs_rq->curr == se;
        if (curr) {
            place_entity(cfs_rq, se, flags);
            update_curr(cfs_rq);
        } else {
            // A wake-up, the usual case: the running entity is charged and
            // the woken one placed in this frame.
            update_curr<true>(cfs_rq);
            place_entity_inline(cfs_rq, se, flags);
        }
        cfs_rq->load.weight += se->load.weight;
        cfs_rq->load.inv_weight = 0;
        cfs_rq->nr_running++;
        if (!curr)
            __enqueue_entity(cfs_rq, se);
        se->on_rq = 1;
    }
    cfs_rq->h_nr_running++;
    rq->nr_running++;
}

void dequeue_task_fair(rq* rq, task_struct* p, int flags)
{
    cfs_rq* cfs_rq = &rq->cfs;
    sched_entity* se = &p->se;
    if (se == cfs_rq->curr && se->on_rq) {
        // The running entity going to sleep, the usual case: charged in this
        // frame, as the queued entity it still is.
        u64 now;
        s64 delta = uncharged_time(cfs_rq, se, &now);
        if (delta > 0)
            charge_curr_inline(cfs_rq, se, now, delta, true);
    } else {
        update_curr(cfs_rq);
    }
    se->vlag = entity_lag(queue_avg_vruntime(cfs_rq), se);
    if (se != cfs_rq->curr)
        __dequeue_entity(cfs_rq, se);
    se->on_rq = 0;
    cfs_rq->load.weight -= se->load.weight;
    cfs_rq->load.inv_weight = 0;
    cfs_rq->nr_running--;
    // An entity that comes straight back must not find the base moved past it.
    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
        update_min_vruntime(cfs_rq);
    cfs_rq->h_nr_running--;
    rq->nr_running--;
}

// Flattened: every yield runs the clock read, the charge and the
// eligibility test.
[[gnu::flatten]] void yield_task_fair(rq* rq)
{
    if (rq->nr_running == 1)
        return;
    cfs_rq* cfs_rq = &rq->cfs;
    update_rq_clock(rq);
    update_curr(cfs_rq);
    rq->clock_update_flags |= RQCF_REQ_SKIP;
    // Read here, not held through the charge.
    sched_entity* se = &rq->curr->se;
    if (!eligible(cfs_rq, se))
        return;
    se->vruntime = se->deadline;
    se->deadline += calc_delta_fair(se->slice, se);
    update_min_vruntime(cfs_rq);
}

bool yield_to_task_fair(rq* rq, task_struct* p)
{
    if (!p->se.on_rq)
        return false;
    yield_task_fair(rq);
    return true;
}

void check_preempt_wakeup_fair(rq* rq, task_struct* p, int)
{
    task_struct* curr = rq->curr;
    if (curr == p || test_tsk_need_resched(curr))
        return;
    if (task_has_idle_policy(curr)) {
        if (!task_has_idle_policy(p))
            resched_curr(rq);
        return;
    }
    // Batch and idle-policy tasks never preempt on wake-up.
    if (p->policy != SCHED_NORMAL)
        return;
    update_curr(&rq->cfs);
    if (pick_eevdf(&rq->cfs) == &p->se)
        resched_curr(rq);
}

task_struct* __pick_next_task_fair(rq* rq) { return pick_next_task_fair(rq, nullptr); }

void put_prev_task_fair(rq* rq, task_struct* p)
{
    cfs_rq* cfs_rq = &rq->cfs;
    sched_entity* se = &p->se;
    if (se->on_rq) {
        update_curr(cfs_rq);
        __enqueue_entity(cfs_rq, se);
    }
    cfs_rq->curr = nullptr;
}

void set_next_task_fair(rq* rq, task_struct* p, bool) { set_next_entity(&rq->cfs, &p->se); }

void task_tick_fair(rq* rq, task_struct*, int queued)
{
    update_curr(&rq->cfs);
    if (queued)
        resched_curr(rq);
}

void task_fork_fair(task_struct* p)
{
    rq* rq = this_rq();
    update_rq_clock(rq);
    if (rq->cfs.curr)
        update_curr(&rq->cfs);
    place_entity(&rq->cfs, &p->se, ENQUEUE_INITIAL);
}

void switched_from_fair(rq*, task_struct*) {}

void switched_to_fair(rq* rq, task_struct* p)
{
    if (!task_on_rq_queued(p))
        return;
    if (task_current(rq, p))
        resched_curr(rq);
    else
        wakeup_preempt(rq, p, 0);
}

void prio_changed_fair(rq* rq, task_struct* p, int oldprio)
{
    if (!task_on_rq_queued(p) || rq->cfs.nr_running == 1)
        return;
    if (task_current(rq, p)) {
        if (p->prio > oldprio)
            resched_curr(rq);
    } else {
        wakeup_preempt(rq, p, 0);
    }
}

unsigned int get_rr_interval_fair(rq* rq, task_struct* p)
{
    if (!rq->cfs.load.weight)
        return 0;
    return unsigned(p->se.slice / TICK_NSEC);
}

void update_curr_fair(rq* rq) { update_curr(&rq->cfs); }

u64 avg_vruntime(cfs_rq* cfs_rq) { return queue_avg_vruntime(cfs_rq); }

bool entity_eligible(cfs_rq* cfs_rq, sched_entity* se) { return eligible(cfs_rq, se); }

s64 entity_lag(u64 avruntime, sched_entity* se)
{
    s64 lag = s64(avruntime - se->vruntime);
    s64 limit = s64(calc_delta_fair(max(2 * se->slice, TICK_NSEC), se));
    return clamp(lag, -limit, limit);
}

task_struct* pick_next_task_fair(rq* rq, task_struct* prev)
{
    cfs_rq* cfs_rq = &rq->cfs;
    if (!cfs_rq->nr_running)
        return nullptr;
    if (prev) {
        WARN_ON_ONCE(rq->curr != prev);
        sched_entity* curr = &prev->se;
        if (prev->sched_class == fair_sched_class() && cfs_rq->curr == curr && curr->on_rq)
            return pick_beside_curr(rq, prev);
    }
    return pick_next_task_fair_full(rq, prev);
}

void reweight_task(task_struct* p, const load_weight* lw)
{
    sched_entity* se = &p->se;
    cfs_rq* cfs_rq = &this_rq()->cfs;
    s64 w = s64(se->load.weight), w2 = s64(lw->weight);
    if (se->on_rq) {
        update_curr(cfs_rq);
        u64 v = avg_vruntime(cfs_rq);
        if (se != cfs_rq->curr)
            __dequeue_entity(cfs_rq, se);
        cfs_rq->load.weight -= se->load.weight;
        if (v != se->vruntime) {
            s64 lag = entity_lag(v, se);
            lag = lag * w / w2;
            se->vruntime = v - u64(lag);
        }
        se->deadline = v + u64(s64(se->deadline - v) * w / w2);
    } else {
        se->vlag = se->vlag * w / w2;
    }
    se->load.weight = lw->weight;
    se->load.inv_weight = 0;
    if (se->on_rq) {
        cfs_rq->load.weight += se->load.weight;
        if (se != cfs_rq->curr)
            __enqueue_entity(cfs_rq, se);
        update_min_vruntime(cfs_rq);
    }
    se->load.inv_weight = lw->inv_weight;
}

void init_cfs_rq(cfs_rq* cfs_rq)
{
    *cfs_rq = {};
    cfs_rq->tasks_timeline = RB_ROOT_CACHED;
    cfs_rq->min_vruntime = MIN_VRUNTIME_START;
}

void init_entity_runnable_average(sched_entity*) {}
void post_init_entity_util_avg(task_struct*) {}
void init_sched_fair_class() {}

}  // namespace orvek
