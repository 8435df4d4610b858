// Segmented callback lists: queueing, and moving whole segments as grace
// periods are assigned and end.
#include <orvek/bug.h>

#include "rcu_segcblist.h"

namespace orvek {

namespace {

// Compares across wrap-around by the sign of the difference: for a 0xfffffffe and b 2 it is -4, so
// a comes first. This holds while the two are less than 2^31 apart.
bool seq_before(u32 a, u32 b) { return s32(a - b) < 0; }

}  // namespace

void rcu_segcblist_init(rcu_segcblist* rsclp)
{
    rsclp->head = nullptr;
    // There is one linked list; tails[i] points at the next field that ends segment i. A segment
    // is empty when its tail equals the one before, so all tails at &head make an empty list.
    for (int i = 0; i < RCU_CBLIST_NSEGS; ++i) {
        rsclp->tails[i] = &rsclp->head;
        rsclp->gp_seq[i] = 0;
        rsclp->seglen[i] = 0;
    }
    rsclp->len = 0;
    rsclp->flags = SEGCBLIST_ENABLED;
}

void rcu_segcblist_disable(rcu_segcblist* rsclp)
{
    WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
    WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
    rsclp->flags &= u8(~SEGCBLIST_ENABLED);
}

bool rcu_segcblist_ready_cbs(rcu_segcblist* rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) && &rsclp->head != READ_ONCE(rsclp->tails[RCU_DONE_TAIL]);
}

bool rcu_segcblist_pend_cbs(rcu_segcblist* rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) && !rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL);
}

void rcu_segcblist_add_len(rcu_segcblist* rsclp, long v) { WRITE_ONCE(rsclp->len, rsclp->len + v); }

void rcu_segcblist_enqueue(rcu_segcblist* rsclp, rcu_callback* rhp)
{
    rcu_segcblist_add_len(rsclp, 1);
    rsclp->seglen[RCU_NEXT_TAIL]++;
    rhp->next = nullptr;
    // The old last link is written through the tail before the tail itself moves on to the new
    // callback.
    WRITE_ONCE(*rsclp->tails[RCU_NEXT_TAIL], rhp);
    WRITE_ONCE(rsclp->tails[RCU_NEXT_TAIL], &rhp->next);
}

// Adds the callback behind the last one present, in that one's segment, so it waits for no later
// grace period. An empty list is refused, with rhp untouched.
bool rcu_segcblist_entrain(rcu_segcblist* rsclp, rcu_callback* rhp)
{
    if (!rcu_segcblist_n_cbs(rsclp))
        return false;
    rcu_segcblist_add_len(rsclp, 1);
    rhp->next = nullptr;
    int i;
    for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; --i)
        if (!rcu_segcblist_segempty(rsclp, i))
            break;
    rsclp->seglen[i]++;
    WRITE_ONCE(*rsclp->tails[i], rhp);
    // The segments after i are empty and share its tail, so they must move along with it.
    for (; i <= RCU_NEXT_TAIL; ++i)
        WRITE_ONCE(rsclp->tails[i], &rhp->next);
    return true;
}

void rcu_segcblist_extract_done_cbs(rcu_segcblist* rsclp, rcu_cblist* rclp)
{
    if (!rcu_segcblist_ready_cbs(rsclp))
        return;
    // The length is set, not added, so rclp should come in empty. The total in rsclp->len is left
    // as it was; lowering it is up to the caller.
    rclp->len = rsclp->seglen[RCU_DONE_TAIL];
    *rclp->tail = rsclp->head;
    WRITE_ONCE(rsclp->head, *rsclp->tails[RCU_DONE_TAIL]);
    WRITE_ONCE(*rsclp->tails[RCU_DONE_TAIL], nullptr);
    rclp->tail = rsclp->tails[RCU_DONE_TAIL];
    // Runs downwards so that the done tail, which the others are compared with, is reset last.
    for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; --i)
        if (rsclp->tails[i] == rsclp->tails[RCU_DONE_TAIL])
            WRITE_ONCE(rsclp->tails[i], &rsclp->head);
    rsclp->seglen[RCU_DONE_TAIL] = 0;
}

rcu_callback* rcu_cblist_dequeue(rcu_cblist* rclp)
{
    rcu_callback* rhp = rclp->head;
    if (!rhp)
        return nullptr;
    rclp->len--;
    rclp->head = rhp->next;
    // With the last callback gone the tail would point into it, so it goes back to the head.
    if (!rclp->head)
        rclp->tail = &rclp->head;
    return rhp;
}

void rcu_segcblist_advance(rcu_segcblist* rsclp, u32 seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
    if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
        return;

    // The segments whose grace period has ended join the done segment.
    int i;
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; ++i) {
        if (seq_before(seq, rsclp->gp_seq[i]))
            break;
        WRITE_ONCE(rsclp->tails[RCU_DONE_TAIL], rsclp->tails[i]);
        rsclp->seglen[RCU_DONE_TAIL] += rsclp->seglen[i];
        rsclp->seglen[i] = 0;
    }
    if (i == RCU_WAIT_TAIL)
        return;
    // These segments are empty now; their tails must not stay behind the done tail.
    for (int j = RCU_WAIT_TAIL; j < i; ++j)
        WRITE_ONCE(rsclp->tails[j], rsclp->tails[RCU_DONE_TAIL]);

    // Close the gap: the segments still waiting move down behind done.
    for (int j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; ++i, ++j) {
        if (rsclp->tails[j] == rsclp->tails[RCU_NEXT_TAIL])
            break;
        WRITE_ONCE(rsclp->tails[j], rsclp->tails[i]);
        rsclp->seglen[j] = rsclp->seglen[i];
        rsclp->seglen[i] = 0;
        rsclp->gp_seq[j] = rsclp->gp_seq[i];
    }
}

// Assigns grace period seq to callbacks that need none later. True means that some were given it.
bool rcu_segcblist_accelerate(rcu_segcblist* rsclp, u32 seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
    if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
        return false;

    // The highest waiting segment that needs an earlier grace period than
    // seq; everything after it can wait for seq together.
    int i;
    for (i = RCU_NEXT_READY_TAIL; i > RCU_DONE_TAIL; --i)
        if (!rcu_segcblist_segempty(rsclp, i) && seq_before(rsclp->gp_seq[i], seq))
            break;
    if (rcu_segcblist_restempty(rsclp, i) || ++i >= RCU_NEXT_TAIL)
        return false;

    // With 2 callbacks waiting for period 8 and 3 new ones, seq 12 leaves the 2 alone and moves
    // the 3 into the segment after them, marked 12.
    for (int j = i + 1; j <= RCU_NEXT_TAIL; ++j) {
        rsclp->seglen[i] += rsclp->seglen[j];
        rsclp->seglen[j] = 0;
    }
    for (; i < RCU_NEXT_TAIL; ++i) {
        WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_NEXT_TAIL]);
        rsclp->gp_seq[i] = seq;
    }
    return true;
}

}  // namespace orvek
