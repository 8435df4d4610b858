// The fair class's pick beside the running entity, and the charge of run
// time it makes first: inline in the task switch, whose frame they share, and
// in the fair class itself. Only the scheduler includes this header.
#pragma once

#include <orvek/kernel.h>
#include <orvek/rbtree_augmented.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>

#include "sched.h"

namespace orvek {

constexpr unsigned long NICE_0_LOAD = 1024;

// delta * weight / lw->weight, lw's inverse computed first where unset.
u64 __calc_delta(u64 delta, unsigned long weight, load_weight* lw);
// A new slice and deadline for an entity that has reached its deadline.
[[gnu::noinline]] void renew_deadline(cfs_rq* cfs_rq, sched_entity* se);

// The task whose entity se is.
inline task_struct* task_of(sched_entity* se) { return container_of(se, task_struct, se); }

// The run queue's own fair queue is the only one: its run queue is the one
// that holds it, found from the pointer in hand.
inline rq* rq_of(cfs_rq* cfs_rq) { return container_of(cfs_rq, rq, cfs); }
// The entity of a tree node.
inline sched_entity* se_of(rb_node* n) { return container_of(n, sched_entity, run_node); }

// delta ns of run time as virtual time of se: unchanged for the reference
// weight, scaled inversely to se's weight otherwise.
inline u64 calc_delta_fair(u64 delta, sched_entity* se)
{
    // The reference weight, the usual one, takes the time as it is.
    if (se->load.weight == NICE_0_LOAD) [[likely]]
        return delta;
    return __calc_delta(delta, NICE_0_LOAD, &se->load);
}

// Whether deadline a is later than b, across the wrap of the clock.
inline bool deadline_gt(u64 a, u64 b) { return s64(a - b) > 0; }

// se's virtual time from the queue's base, the key of the weighted sums.
inline s64 entity_key(cfs_rq* cfs_rq, sched_entity* se) { return s64(se->vruntime - cfs_rq->min_vruntime); }

// a * b in 64 bits, wrapping as the processor's multiply does.
[[gnu::always_inline]] inline s64 wrapping_mul(s64 a, s64 b) { return s64(u64(a) * u64(b)); }

// Whether se is eligible, not ahead of the queue's weighted average virtual
// time, given the queue's weighted sum avg and load.
[[gnu::always_inline]] inline bool eligible_by_sums(cfs_rq* cfs_rq, sched_entity* se, s64 avg, long load)
{
    return avg >= wrapping_mul(entity_key(cfs_rq, se), load);
}

// The queued entity of the smallest virtual time, or null.
inline sched_entity* pick_first_entity(cfs_rq* cfs_rq)
{
    rb_node* left = rb_first_cached(&cfs_rq->tasks_timeline);
    return left ? se_of(left) : nullptr;
}

// Moves the queue's base to vruntime when that is ahead of it, the weighted
// sum rebased with it.
[[gnu::always_inline]] inline void advance_min_vruntime(cfs_rq* cfs_rq, u64 vruntime)
{
    s64 delta = s64(vruntime - cfs_rq->min_vruntime);
    if (delta > 0) {
        cfs_rq->avg_vruntime -= s64(cfs_rq->avg_load) * delta;
        cfs_rq->min_vruntime = vruntime;
    }
}

// Moves the queue's base forward to the smallest virtual time of the running
// and queued entities, the weighted sum rebased with it.
[[gnu::always_inline]] inline void update_min_vruntime(cfs_rq* cfs_rq)
{
    sched_entity* se = pick_first_entity(cfs_rq);
    sched_entity* curr = cfs_rq->curr;
    u64 vruntime = cfs_rq->min_vruntime;
    if (curr && !curr->on_rq)
        curr = nullptr;
    if (curr)
        vruntime = curr->vruntime;
    if (se) {
        if (!curr || s64(se->vruntime - vruntime) < 0)
            vruntime = se->vruntime;
    }
    advance_min_vruntime(cfs_rq, vruntime);
}

// update_min_vruntime where the running entity, curr, is known to be queued:
// the same base, without the tests of the running entity.
[[gnu::always_inline]] inline void update_min_vruntime_queued_curr(cfs_rq* cfs_rq, sched_entity* curr)
{
    sched_entity* se = pick_first_entity(cfs_rq);
    u64 vruntime = curr->vruntime;
    if (se && s64(se->vruntime - vruntime) < 0)
        vruntime = se->vruntime;
    advance_min_vruntime(cfs_rq, vruntime);
}

// The test inline: most charges end before the deadline.
[[gnu::always_inline]] inline void update_deadline(cfs_rq* cfs_rq, sched_entity* se)
{
    if (s64(se->vruntime - se->deadline) >= 0)
        renew_deadline(cfs_rq, se);
}

// Charges the running entity with `delta` ns of run time ending at `now`;
// `queued` when the caller knows it to be queued. Inline in the pick of a
// switch, whose frame it then shares.
[[gnu::always_inline]] inline void charge_curr_inline(cfs_rq* cfs_rq, sched_entity* curr, u64 now, s64 delta,
                                                      bool queued)
{
    curr->exec_start = now;
    curr->sum_exec_runtime += u64(delta);
    curr->vruntime += calc_delta_fair(u64(delta), curr);
    update_deadline(cfs_rq, curr);
    if (queued)
        update_min_vruntime_queued_curr(cfs_rq, curr);
    else
        update_min_vruntime(cfs_rq);
    account_group_exec_runtime(task_of(curr), u64(delta));
}

// The run time of the running entity `curr` not yet charged, ending at the
// queue's task clock (`*now`); none when not positive.
[[gnu::always_inline]] inline s64 uncharged_time(cfs_rq* cfs_rq, sched_entity* curr, u64* now)
{
    *now = rq_of(cfs_rq)->clock_task;
    return s64(*now - curr->exec_start);
}

// Makes se the running entity from `now`, the queue's task clock, on.
[[gnu::always_inline]] inline void start_running_at(cfs_rq* cfs_rq, sched_entity* se, u64 now)
{
    se->exec_start = now;
    cfs_rq->curr = se;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// Makes se the running entity from the queue's task clock on.
inline void start_running(cfs_rq* cfs_rq, sched_entity* se) { start_running_at(cfs_rq, se, rq_of(cfs_rq)->clock_task); }

// set_next_entity_taken where the caller holds the queue's task clock, `now`.
[[gnu::always_inline]] inline void set_next_entity_taken_at(cfs_rq* cfs_rq, sched_entity* se, u64 now)
{
    se->vlag = s64(se->deadline);
    start_running_at(cfs_rq, se, now);
}

// Makes a queued entity that is no longer in the tree the running one.
inline void set_next_entity_taken(cfs_rq* cfs_rq, sched_entity* se)
{
    set_next_entity_taken_at(cfs_rq, se, rq_of(cfs_rq)->clock_task);
}

// set_next_entity_taken_at for the entity that is the queue's running one
// already, as pick_beside_curr's callers have found prev's to be: the same
// steps but the store of the running entity, which would not change it.
[[gnu::always_inline]] inline void keep_running_at(sched_entity* se, u64 now)
{
    se->vlag = s64(se->deadline);
    se->exec_start = now;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// A switch with at most one other entity queued, the usual case, needs
// neither the tree's insertion, its search nor its erasure: with two entities
// their order and two eligibility tests decide what the search would find.
// pick_beside_curr below and take_only_entity (fair.cpp) give the pick those
// steps make and leave the tree exactly as they would. When the full steps
// must decide (more entities, or a search that finds none), take_only_entity
// returns null having changed nothing, and pick_beside_curr runs them itself.

// The previous task put back, then the pick over the whole queue.
[[gnu::noinline]] task_struct* pick_next_task_fair_full(rq* rq, task_struct* prev);
// pick_next_task_fair_full for a fair prev that is no longer queued: the
// queue's running entity cleared, then the pick.
[[gnu::noinline]] task_struct* pick_next_task_fair_slept(rq* rq);

// What the pick beside the running entity makes of it and the one queued
// entity: curr stays, the other runs (with the queue's sum that then holds
// curr and not it), the full steps decide, or, from the shortcut below, the
// sums must decide.
enum class pick_of_two { curr, other, search, undecided };
struct two_entity_pick {
    pick_of_two pick;
    s64 avg_vruntime;  // with `other` picked
};

// The pick of curr or other from the queue's sums with curr counted, as the
// search would make it over the tree holding both: their order and two
// eligibility tests. Out of line: the shortcut below decides nearly always.
[[gnu::noinline]] two_entity_pick pick_of_two_by_sums(cfs_rq* cfs_rq, sched_entity* curr, sched_entity* other);

// The same pick from the order of the two alone. With other the only entity
// in the sums (load and weighted sum its own), both keys of 32 bits and both
// weights from 1 to 2^29, nothing wraps, and with avg the sums' total and
// load their weight,
//   curr eligible:  ko*wo + kc*wc >= kc*(wo + wc)  <=>  ko >= kc,
//   other eligible: ko*wo + kc*wc >= ko*(wo + wc)  <=>  kc >= ko;
// the sum with other taken out is kc*wc. Outside those bounds the sums
// decide (undecided). The bounds are tested as one word, a bit set for each
// that fails. Within them each weight is a positive 32-bit signed value, so
// that the products are signed 32-by-32-bit ones; outside them the word is
// set by the weights' own bits whatever the product. two_entity_outside
// makes that word, zero when every bound holds; pick_of_two_by_order the pick.
[[gnu::always_inline]] inline u32 two_entity_outside(cfs_rq* cfs_rq, sched_entity* curr, sched_entity* other)
{
    const s64 kc = entity_key(cfs_rq, curr), ko = entity_key(cfs_rq, other);
    const u32 wc = u32(curr->load.weight), wo = u32(other->load.weight);
    const u64 own = u64(s64(s32(ko)) * s64(s32(wo)));
    return (u32(u64(kc) >> 32) ^ u32(s32(kc) >> 31)) | (u32(u64(ko) >> 32) ^ u32(s32(ko) >> 31)) |
           (((wc - 1) | (wo - 1)) >> 29) | u32(cfs_rq->avg_load >> 32) | (u32(cfs_rq->avg_load) ^ wo) |
           (u32(u64(cfs_rq->avg_vruntime) >> 32) ^ u32(own >> 32)) | (u32(cfs_rq->avg_vruntime) ^ u32(own));
}

[[gnu::always_inline]] inline two_entity_pick pick_of_two_by_order(cfs_rq* cfs_rq, sched_entity* curr,
                                                                 sched_entity* other)
{
    const s64 kc = entity_key(cfs_rq, curr), ko = entity_key(cfs_rq, other);
    const u32 wc = u32(curr->load.weight);
    const u32 outside = two_entity_outside(cfs_rq, curr, other);
    if (outside) [[unlikely]]
        return {pick_of_two::undecided, 0};
    if (s32(kc) < s32(ko) || (s32(kc) == s32(ko) && deadline_gt(other->deadline, curr->deadline)))
        return {pick_of_two::curr, 0};
    return {pick_of_two::other, s64(s32(kc)) * s64(s32(wc))};
}

// The search over the queue's tree, the running entity counted; null when it
// finds none.
sched_entity* pick_eevdf_search(cfs_rq* cfs_rq);

// What pick_eevdf_search finds when the running entity, curr, is queued and
// other is the tree's only node, from the order of the two alone and within
// the bounds of pick_of_two_by_order, where curr is eligible exactly when
// its key is not above other's and other exactly when its key is not above
// curr's. The search's steps in its order: an eligible curr whose deadline
// is still the one it was picked with stays; otherwise the earlier deadline
// of the eligible ones, curr on a tie. *decided is false, and the result
// null, outside the bounds, where the search must run.
[[gnu::always_inline]] inline sched_entity* pick_eevdf_of_two(cfs_rq* cfs_rq, sched_entity* curr,
                                                             sched_entity* other, bool* decided)
{
    if (two_entity_outside(cfs_rq, curr, other)) [[unlikely]] {
        *decided = false;
        return nullptr;
    }
    *decided = true;
    const s32 kc = s32(entity_key(cfs_rq, curr)), ko = s32(entity_key(cfs_rq, other));
    sched_entity* best = kc <= ko ? curr : nullptr;
    if (best && curr->vlag == s64(curr->deadline))
        return curr;
    if (ko <= kc && (!best || deadline_gt(best->deadline, other->deadline)))
        best = other;
    return best;
}

// Whether curr, alone in the queue, is eligible: the sums of an empty tree
// are zero, so that curr's own terms make both sides equal; the full test
// otherwise.
[[gnu::always_inline]] inline bool alone_eligible(cfs_rq* cfs_rq, sched_entity* curr)
{
    const unsigned long wc = curr->load.weight;
    if (!cfs_rq->avg_vruntime && !cfs_rq->avg_load && s32(wc) >= 0) [[likely]]
        return true;
    const s64 avg = s64(u64(cfs_rq->avg_vruntime) + u64(wrapping_mul(entity_key(cfs_rq, curr), s64(wc))));
    const long load = long(u32(cfs_rq->avg_load) + u32(wc));
    return eligible_by_sums(cfs_rq, curr, avg, load);
}

// The pick when the running entity, prev's, still queued, would be charged
// and put back into the tree and the search run over it; the pick is taken
// off the tree and made the running entity as set_next_entity would. Its
// callers have found prev's entity the queue's running one (cfs_rq->curr). The
// charge put_prev_task_fair would make comes first, in the same frame; after
// a yield, which has charged already, there is none. When the full steps must
// decide, they run from here.
[[gnu::always_inline]] inline task_struct* pick_beside_curr(rq* rq, task_struct* prev)
{
    cfs_rq* cfs_rq = &rq->cfs;
    sched_entity* curr = &prev->se;
    u64 now;
    s64 delta = uncharged_time(cfs_rq, curr, &now);
    if (delta > 0)
        charge_curr_inline(cfs_rq, curr, now, delta, true);
    rb_root_cached* timeline = &cfs_rq->tasks_timeline;
    rb_node* root = timeline->rb_root.rb_node;
    if (root && (root->left || root->right))
        return pick_next_task_fair_full(rq, prev);
    if (!root) {
        // Alone, curr would be the root and the search's only candidate.
        if (!alone_eligible(cfs_rq, curr))
            return pick_next_task_fair_full(rq, prev);
        keep_running_at(curr, now);
        return prev;
    }
    sched_entity* other = se_of(root);
    two_entity_pick r = pick_of_two_by_order(cfs_rq, curr, other);
    if (r.pick == pick_of_two::undecided) [[unlikely]]
        r = pick_of_two_by_sums(cfs_rq, curr, other);
    if (r.pick == pick_of_two::curr) {
        // Taking curr off again recomputes the root's summary.
        other->min_deadline = other->deadline;
        keep_running_at(curr, now);
        return prev;
    }
    if (r.pick == pick_of_two::search) [[unlikely]]
        return pick_next_task_fair_full(rq, prev);
    // curr takes the root's place, colour and summary included; the sums
    // become those with curr counted and other not.
    rb_node* node = &curr->run_node;
    node->parent_colour = root->parent_colour;
    node->left = node->right = nullptr;
    curr->min_deadline = curr->deadline;
    timeline->rb_root.rb_node = node;
    timeline->leftmost = node;
    cfs_rq->avg_vruntime = r.avg_vruntime;
    cfs_rq->avg_load += curr->load.weight;
    cfs_rq->avg_load -= other->load.weight;
    RB_CLEAR_NODE(root);
    set_next_entity_taken_at(cfs_rq, other, now);
    return task_of(other);
}

}  // namespace orvek
