// Segmented callback lists: one queue of callbacks split into four segments
// by the grace period each waits for. Only RCU's own flavours use them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Segments, in queue order.
constexpr int RCU_DONE_TAIL = 0;        // grace period over: ready to invoke
constexpr int RCU_WAIT_TAIL = 1;        // waiting for the current grace period
constexpr int RCU_NEXT_READY_TAIL = 2;  // waiting for the next one
constexpr int RCU_NEXT_TAIL = 3;        // newly queued, no grace period yet
constexpr int RCU_CBLIST_NSEGS = 4;

constexpr u8 SEGCBLIST_ENABLED = 0x1;

// Each tail is the address of the `next` field (or of `head`) that ends its
// segment, so a whole segment moves with a few pointer stores. A segment is
// empty when its tail equals the one before it. The owner serialises every
// operation (interrupts off).
struct rcu_segcblist {
    rcu_callback* head;
    rcu_callback** tails[RCU_CBLIST_NSEGS];
    u32 gp_seq[RCU_CBLIST_NSEGS];  // for the wait and next-ready segments
    long len;
    long seglen[RCU_CBLIST_NSEGS];
    u8 flags;
};

// A plain list of callbacks taken out of a segmented one.
struct rcu_cblist {
    rcu_callback* head;
    rcu_callback** tail;
    long len;
};

inline void rcu_cblist_init(rcu_cblist* rclp)
{
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
    rclp->len = 0;
}

inline bool rcu_segcblist_is_enabled(const rcu_segcblist* rsclp) { return rsclp->flags & SEGCBLIST_ENABLED; }
inline long rcu_segcblist_n_cbs(const rcu_segcblist* rsclp) { return READ_ONCE(rsclp->len); }
inline bool rcu_segcblist_empty(const rcu_segcblist* rsclp) { return !READ_ONCE(rsclp->head); }
inline bool rcu_segcblist_segempty(const rcu_segcblist* rsclp, int seg)
{
    if (seg == RCU_DONE_TAIL)
        return &rsclp->head == rsclp->tails[RCU_DONE_TAIL];
    return rsclp->tails[seg - 1] == rsclp->tails[seg];
}
inline bool rcu_segcblist_restempty(const rcu_segcblist* rsclp, int seg)
{
    return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}

ORVEK_C_BEGIN
void rcu_segcblist_init(rcu_segcblist* rsclp);
// Warns once unless the list is empty; the list is then disabled.
void rcu_segcblist_disable(rcu_segcblist* rsclp);
bool rcu_segcblist_ready_cbs(rcu_segcblist* rsclp);
bool rcu_segcblist_pend_cbs(rcu_segcblist* rsclp);
void rcu_segcblist_add_len(rcu_segcblist* rsclp, long v);
// Appends to the newly queued segment.
void rcu_segcblist_enqueue(rcu_segcblist* rsclp, rcu_callback* rhp);
// Appends behind every queued callback, in the last non-empty segment, so
// that it runs after them without a grace period of its own; false (nothing
// queued) when the list is empty.
bool rcu_segcblist_entrain(rcu_segcblist* rsclp, rcu_callback* rhp);
// Moves the done callbacks to rclp; the list's len still counts them.
void rcu_segcblist_extract_done_cbs(rcu_segcblist* rsclp, rcu_cblist* rclp);
rcu_callback* rcu_cblist_dequeue(rcu_cblist* rclp);
// Moves the segments whose grace period seq has reached into done.
void rcu_segcblist_advance(rcu_segcblist* rsclp, u32 seq);
// Gives the newly queued callbacks the grace period seq, merging them with
// any segment that already waits for it; true when anything moved.
bool rcu_segcblist_accelerate(rcu_segcblist* rsclp, u32 seq);
ORVEK_C_END

}  // namespace orvek
