// The sender's scoreboard: SACK and D-SACK blocks read from an ACK,
// validated, sorted and tagged on the retransmit queue (what the previous
// ACK tagged is skipped through its block cache), duplicate segments counted
// for undo, reordering measured, the duplicate-ACK counting of peers
// without SACK, and lost marking. Newly SACKed page data joins the SACKed
// buffer before it, so that long SACKed runs take few buffers.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/err.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_mark_skb_lost(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    if (tcb->sacked & TCPCB_SACKED_ACKED)
        return;
    // Retransmission starts at the lowest lost segment.
    sk_buff* hint = tp->retransmit_skb_hint;
    if ((!hint && tp->retrans_out >= tp->lost_out) || (hint && before(tcb->seq, TCP_SKB_CB(hint)->seq)))
        tp->retransmit_skb_hint = skb;
    u32 pcount = tcp_skb_pcount(skb);
    if (tcb->sacked & TCPCB_LOST) {
        if (tcb->sacked & TCPCB_SACKED_RETRANS) {
            // Its retransmission is lost too.
            tcb->sacked &= u8(~TCPCB_SACKED_RETRANS);
            tp->retrans_out -= pcount;
            tp->lost += pcount;
        }
        return;
    }
    tp->lost_out += pcount;
    tcb->sacked |= TCPCB_LOST;
    tp->lost += pcount;
}
EXPORT_SYMBOL(tcp_mark_skb_lost);

namespace {

// A SACK block as it travels: two sequence numbers in network order.
struct sack_wire_block {
    be32 start_seq;
    be32 end_seq;
};

// D-SACK detection on the first block (RFC 2883): below the cumulative ACK,
// or inside the second block. Returns whether block 0 is a D-SACK that was
// taken (counted and believed).
bool tcp_check_dsack(struct sock* sk, const sk_buff* ack_skb, const tcp_sack_block* sp, int num_sacks,
                     u32 prior_snd_una, tcp_sacktag_state* state)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 s0 = sp[0].start_seq, e0 = sp[0].end_seq;
    bool dsack = before(s0, TCP_SKB_CB(ack_skb)->ack_seq);
    if (!dsack && num_sacks > 1) {
        u32 s1 = sp[1].start_seq, e1 = sp[1].end_seq;
        dsack = !after(e0, e1) && !before(s0, s1);
    }
    if (!dsack)
        return false;

    // A dubious range is ignored.
    if (!before(s0, e0) || e0 - s0 > tp->max_window)
        return false;
    u32 dup_segs;
    if (e0 - s0 > tp->mss_cache) {
        dup_segs = (e0 - s0 + tp->mss_cache - 1) / tp->mss_cache;
    } else {
        dup_segs = 1;
        if (tp->tlp_high_seq && tp->tlp_high_seq == e0)
            state->flag |= ACKF_DSACK_TLP;
    }
    tp->dsack_dups += dup_segs;
    // More duplicates than we ever sent twice: not believed.
    if (tp->dsack_dups > tp->total_retrans)
        return false;

    tp->rx_opt.sack_ok |= 4;
    if (tp->reord_seen && !(state->flag & ACKF_DSACK_TLP))
        tp->rack.dsack_seen = 1;
    state->flag |= ACKF_DSACKING;
    state->sack_delivered += dup_segs;
    // Retransmissions of the episode proven needless.
    if (tp->undo_marker && tp->undo_retrans > 0 && !after(e0, prior_snd_una) && after(e0, tp->undo_marker))
        tp->undo_retrans = tp->undo_retrans > s32(dup_segs) ? tp->undo_retrans - s32(dup_segs) : 0;
    return true;
}

bool tcp_is_sackblock_valid(const tcp_sock* tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
    if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
        return false;
    if (!before(start_seq, tp->snd_nxt))
        return false;
    if (after(start_seq, tp->snd_una))
        return true;
    // Below snd_una only a D-SACK of this undo episode makes sense.
    if (!is_dsack || !tp->undo_marker)
        return false;
    if (after(end_seq, tp->snd_una))
        return false;
    if (!before(start_seq, tp->undo_marker))
        return true;
    if (!after(end_seq, tp->undo_marker))
        return false;
    return !before(start_seq, end_seq - tp->max_window);
}

// The scoreboard update of one SACKed range; returns the new tag bits.
u8 tcp_sacktag_one(struct sock* sk, tcp_sacktag_state* state, u8 sacked, u32 start_seq, u32 end_seq, bool dup_sack,
                   int pcount, u64 xmit_time)
{
    tcp_sock* tp = tcp_sk(sk);

    if (dup_sack && (sacked & TCPCB_RETRANS)) {
        if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
            tp->undo_retrans = tp->undo_retrans > pcount ? tp->undo_retrans - pcount : 0;
        if ((sacked & TCPCB_SACKED_ACKED) && before(start_seq, state->reord))
            state->reord = start_seq;
    }
    // About to go with the cumulative ACK.
    if (!after(end_seq, tp->snd_una))
        return sacked;

    if (!(sacked & TCPCB_SACKED_ACKED)) {
        tcp_rack_advance(tp, sacked, end_seq, xmit_time);
        if (sacked & TCPCB_SACKED_RETRANS) {
            // A retransmission not marked lost is taken as still in flight:
            // only one that was lost is counted out here.
            if (sacked & TCPCB_LOST) {
                sacked &= u8(~(TCPCB_LOST | TCPCB_SACKED_RETRANS));
                tp->lost_out -= u32(pcount);
                tp->retrans_out -= u32(pcount);
            }
        } else {
            if (!(sacked & TCPCB_RETRANS)) {
                // Data sent once and SACKed below the highest SACK: the
                // network reordered it.
                if (before(start_seq, tcp_highest_sack_seq(tp)) && before(start_seq, state->reord))
                    state->reord = start_seq;
                if (!after(end_seq, tp->high_seq))
                    state->flag |= ACKF_ORIG_SACK_ACKED;
                if (!state->first_sackt)
                    state->first_sackt = xmit_time;
                state->last_sackt = xmit_time;
            }
            if (sacked & TCPCB_LOST) {
                sacked &= u8(~TCPCB_LOST);
                tp->lost_out -= u32(pcount);
            }
        }
        sacked |= TCPCB_SACKED_ACKED;
        state->flag |= ACKF_DATA_SACKED;
        tp->sacked_out += u32(pcount);
        state->sack_delivered += u32(pcount);
        if (tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
            tp->lost_cnt_hint += pcount;
    }
    // A D-SACK of a retransmission: the copy arrived, so it is no longer
    // in flight.
    if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
        sacked &= u8(~TCPCB_SACKED_RETRANS);
        tp->retrans_out -= u32(pcount);
    }
    return sacked;
}

// Whether buffer skb lies within [start_seq, end_seq) (1), not (0), or a
// split failed (negative). A buffer of several segments partly inside is
// split at a segment boundary so that the part inside stands alone.
int tcp_match_skb_to_sack(struct sock* sk, sk_buff* skb, u32 start_seq, u32 end_seq)
{
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    bool in_sack = !after(start_seq, tcb->seq) && !before(end_seq, tcb->end_seq);
    if (tcp_skb_pcount(skb) > 1 && !in_sack && after(tcb->end_seq, start_seq)) {
        unsigned mss = tcp_skb_mss(skb);
        unsigned pkt_len;
        in_sack = !after(start_seq, tcb->seq);
        if (!in_sack) {
            pkt_len = start_seq - tcb->seq;
            if (pkt_len < mss)
                pkt_len = mss;
        } else {
            pkt_len = end_seq - tcb->seq;
            if (pkt_len < mss)
                return -EINVAL;
        }
        // Whole segments only.
        if (pkt_len > mss) {
            unsigned new_len = (pkt_len / mss) * mss;
            if (!in_sack && new_len < pkt_len)
                new_len += mss;
            pkt_len = new_len;
        }
        if (pkt_len >= skb->len && !in_sack)
            return 0;
        int err = tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, pkt_len, mss, GFP_ATOMIC);
        if (err < 0)
            return err;
    }
    return in_sack;
}

// The length of one segment of a queued buffer.
unsigned tcp_skb_seglen(const sk_buff* skb) { return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb); }

sk_buff* skb_rb_prev_of(const sk_buff* skb) { return reinterpret_cast<sk_buff*>(rb_prev(&skb->rbnode)); }

// Only page data can move between buffers.
bool skb_can_shift(const sk_buff* skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }

// Accounts pcount segments (shifted bytes) of skb that moved to its SACKed
// predecessor prev. True when skb is left empty and was freed.
bool tcp_shifted_skb(struct sock* sk, sk_buff* prev, sk_buff* skb, tcp_sacktag_state* state, unsigned pcount,
                     int shifted, unsigned mss, bool dup_sack)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 start_seq = TCP_SKB_CB(skb)->seq;
    u32 end_seq = start_seq + u32(shifted);

    tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, int(pcount),
                    tcp_skb_timestamp_us(skb));
    tcp_rate_skb_delivered(sk, skb, state->rate);
    if (skb == tp->lost_skb_hint)
        tp->lost_cnt_hint += s32(pcount);

    TCP_SKB_CB(prev)->end_seq += u32(shifted);
    TCP_SKB_CB(skb)->seq += u32(shifted);
    tcp_skb_pcount_add(prev, int(pcount));
    WARN_ON_ONCE(tcp_skb_pcount(skb) < pcount);
    tcp_skb_pcount_add(skb, -int(pcount));
    // A buffer that held one segment learns the segment size.
    if (!TCP_SKB_CB(prev)->tcp_gso_size)
        TCP_SKB_CB(prev)->tcp_gso_size = u16(mss);
    if (tcp_skb_pcount(skb) <= 1)
        TCP_SKB_CB(skb)->tcp_gso_size = 0;
    // What was retransmitted stays known as such.
    TCP_SKB_CB(prev)->sacked |= u8(TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);

    if (skb->len > 0) {
        WARN_ON_ONCE(!tcp_skb_pcount(skb));
        return false;
    }

    // All of skb moved: it goes.
    if (skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = prev;
    if (skb == tp->lost_skb_hint) {
        tp->lost_skb_hint = prev;
        tp->lost_cnt_hint -= s32(tcp_skb_pcount(prev));
    }
    TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
    TCP_SKB_CB(prev)->eor = TCP_SKB_CB(skb)->eor;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        TCP_SKB_CB(prev)->end_seq++;
    if (skb == tp->highest_sack)
        tp->highest_sack = skb_rb_next(skb);
    tcp_skb_collapse_tstamp(prev, skb);
    if (TCP_SKB_CB(prev)->tx.delivered_mstamp)
        TCP_SKB_CB(prev)->tx.delivered_mstamp = 0;
    tcp_rtx_queue_unlink_and_free(skb, sk);
    return true;
}

// Moves what [start_seq, end_seq) covers of skb into its SACKed
// predecessor. Returns the predecessor when it took something (the walk
// goes on after it), skb when nothing is to be done, null when shifting is
// not possible here (plain tagging follows).
sk_buff* tcp_shift_skb_data(struct sock* sk, sk_buff* skb, tcp_sacktag_state* state, u32 start_seq, u32 end_seq,
                            bool dup_sack)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* prev;
    unsigned mss, pcount = 0;
    int len;
    bool in_sack;

    // A retransmission in flight but not lost is left to plain tagging.
    if (!dup_sack && (TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
        return nullptr;
    if (!skb_can_shift(skb))
        return nullptr;
    if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
        return nullptr;
    prev = skb_rb_prev_of(skb);
    if (!prev)
        return nullptr;
    if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
        return nullptr;
    if (!tcp_skb_can_collapse(prev, skb))
        return nullptr;

    in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
    if (in_sack) {
        len = int(skb->len);
        pcount = tcp_skb_pcount(skb);
        mss = tcp_skb_seglen(skb);
        if (mss != tcp_skb_seglen(prev))
            return nullptr;
    } else {
        if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
            return skb;
        if (tcp_skb_pcount(skb) <= 1)
            return skb;
        // The block begins inside skb: its head is not SACKed.
        if (after(start_seq, TCP_SKB_CB(skb)->seq))
            return nullptr;
        len = int(end_seq - TCP_SKB_CB(skb)->seq);
        mss = tcp_skb_mss(skb);
        if (mss != tcp_skb_seglen(prev))
            return nullptr;
        if (len == int(mss)) {
            pcount = 1;
        } else if (len < int(mss)) {
            return skb;
        } else {
            pcount = unsigned(len) / mss;
            len = int(pcount * mss);
        }
    }
    // What the cumulative ACK covers is about to go anyway.
    if (!after(TCP_SKB_CB(skb)->seq + u32(len), tp->snd_una))
        return nullptr;
    if (!tcp_skb_shift(prev, skb, int(pcount), len))
        return nullptr;
    if (!tcp_shifted_skb(sk, prev, skb, state, pcount, len, mss, dup_sack))
        return prev;

    // The hole filled: the next buffer may join as well when it is SACKed
    // whole.
    skb = skb_rb_next(prev);
    if (!skb)
        return prev;
    if (!skb_can_shift(skb) || (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED ||
        mss != tcp_skb_seglen(skb) || !tcp_skb_can_collapse(prev, skb))
        return prev;
    len = int(skb->len);
    pcount = tcp_skb_pcount(skb);
    if (tcp_skb_shift(prev, skb, int(pcount), len))
        tcp_shifted_skb(sk, prev, skb, state, pcount, len, mss, false);
    return prev;
}

// Tags the buffers from skb on that lie in [start_seq, end_seq); the part
// of a next D-SACK block found on the way is tagged as duplicate.
sk_buff* tcp_sacktag_walk(sk_buff* skb, struct sock* sk, const tcp_sack_block* next_dup, tcp_sacktag_state* state,
                          u32 start_seq, u32 end_seq, bool dup_sack_in)
{
    tcp_sock* tp = tcp_sk(sk);
    for (; skb; skb = skb_rb_next(skb)) {
        bool dup_sack = dup_sack_in;
        if (!before(TCP_SKB_CB(skb)->seq, end_seq))
            break;
        int in_sack = 0;
        if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
            in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0)
                dup_sack = true;
        }
        if (in_sack <= 0) {
            sk_buff* tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
            if (tmp) {
                if (tmp != skb) {
                    // Merged into its predecessor: go on after that.
                    skb = tmp;
                    continue;
                }
                in_sack = 0;
            } else {
                in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
            }
        }
        if (in_sack < 0)
            break;
        if (in_sack) {
            tcp_skb_cb* tcb = TCP_SKB_CB(skb);
            tcb->sacked = tcp_sacktag_one(sk, state, tcb->sacked, tcb->seq, tcb->end_seq, dup_sack,
                                          int(tcp_skb_pcount(skb)), tcp_skb_timestamp_us(skb));
            tcp_rate_skb_delivered(sk, skb, state->rate);
            if (tcb->sacked & TCPCB_SACKED_ACKED)
                list_del_init(&skb->tsorted_anchor);
            if (!before(tcb->seq, tcp_highest_sack_seq(tp)))
                tp->highest_sack = skb_rb_next(skb);
        }
    }
    return skb;
}

// The buffer that holds seq, or null: searched in the ordered queue.
sk_buff* tcp_sacktag_bsearch(struct sock* sk, u32 seq)
{
    rb_node* parent = tcp_sk(sk)->tcp_rtx_queue.rb_node;
    while (parent) {
        sk_buff* skb = reinterpret_cast<sk_buff*>(parent);
        if (before(seq, TCP_SKB_CB(skb)->seq)) {
            parent = parent->left;
            continue;
        }
        if (!before(seq, TCP_SKB_CB(skb)->end_seq)) {
            parent = parent->right;
            continue;
        }
        return skb;
    }
    return nullptr;
}

sk_buff* tcp_sacktag_skip(sk_buff* skb, struct sock* sk, u32 skip_to_seq)
{
    if (skb && after(TCP_SKB_CB(skb)->seq, skip_to_seq))
        return skb;
    return tcp_sacktag_bsearch(sk, skip_to_seq);
}

// Skips what the previous ACK tagged, except a pending D-SACK inside it.
sk_buff* tcp_maybe_skipping_dsack(sk_buff* skb, struct sock* sk, const tcp_sack_block* next_dup,
                                  tcp_sacktag_state* state, u32 skip_to_seq)
{
    if (!next_dup)
        return skb;
    if (before(next_dup->start_seq, skip_to_seq)) {
        skb = tcp_sacktag_skip(skb, sk, next_dup->start_seq);
        u32 end = before(skip_to_seq, next_dup->end_seq) ? skip_to_seq : next_dup->end_seq;
        skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, end, true);
    }
    return skb;
}

bool tcp_sack_cache_ok(const tcp_sock* tp, const tcp_sack_block* cache)
{
    return cache < tp->recv_sack_cache + int(sizeof(tp->recv_sack_cache) / sizeof(tp->recv_sack_cache[0]));
}

}  // namespace

int tcp_sacktag_write_queue(struct sock* sk, const sk_buff* ack_skb, u32 prior_snd_una, tcp_sacktag_state* state)
{
    tcp_sock* tp = tcp_sk(sk);
    const u8* ptr = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
    const sack_wire_block* sp_wire = reinterpret_cast<const sack_wire_block*>(ptr + 2);
    tcp_sack_block sp[TCP_NUM_SACKS];
    int num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) >> 3;
    if (num_sacks > int(TCP_NUM_SACKS))
        num_sacks = int(TCP_NUM_SACKS);
    int used_sacks = 0;
    bool found_dup_sack = false;
    int first_sack_index;

    state->flag = 0;
    state->reord = tp->snd_nxt;
    if (!tp->sacked_out)
        tp->highest_sack = tcp_rtx_queue_head(sk);

    tcp_sack_block blocks[TCP_NUM_SACKS];
    for (int i = 0; i < num_sacks; i++) {
        const u8* b = reinterpret_cast<const u8*>(&sp_wire[i]);
        blocks[i].start_seq = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
        blocks[i].end_seq = u32(b[4]) << 24 | u32(b[5]) << 16 | u32(b[6]) << 8 | b[7];
    }
    if (num_sacks <= 0)
        return 0;
    found_dup_sack = tcp_check_dsack(sk, ack_skb, blocks, num_sacks, prior_snd_una, state);

    // Far older than anything in flight: ignore it.
    if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
        return 0;
    if (!tp->packets_out)
        goto out;

    first_sack_index = 0;
    for (int i = 0; i < num_sacks; i++) {
        bool dup_sack = !i && found_dup_sack;
        sp[used_sacks] = blocks[i];
        if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq) ||
            !after(sp[used_sacks].end_seq, prior_snd_una)) {
            if (i == 0)
                first_sack_index = -1;
            continue;
        }
        used_sacks++;
    }

    // Sorted by start; the D-SACK's place is followed.
    for (int i = used_sacks - 1; i > 0; i--) {
        for (int j = 0; j < i; j++) {
            if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
                tcp_sack_block tmp = sp[j];
                sp[j] = sp[j + 1];
                sp[j + 1] = tmp;
                if (j == first_sack_index)
                    first_sack_index = j + 1;
                else if (j + 1 == first_sack_index)
                    first_sack_index = j;
            }
        }
    }

    {
        state->mss_now = tcp_current_mss(sk);
        sk_buff* skb = nullptr;
        int i = 0;
        tcp_sack_block* cache;
        if (!tp->sacked_out) {
            // Nothing SACKed before: the cache says nothing.
            cache = tp->recv_sack_cache + int(sizeof(tp->recv_sack_cache) / sizeof(tp->recv_sack_cache[0]));
        } else {
            cache = tp->recv_sack_cache;
            // Empty leading slots.
            while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
                cache++;
        }

        while (i < used_sacks) {
            u32 start_seq = sp[i].start_seq;
            u32 end_seq = sp[i].end_seq;
            bool dup_sack = found_dup_sack && i == first_sack_index;
            const tcp_sack_block* next_dup = nullptr;
            if (found_dup_sack && i + 1 == first_sack_index)
                next_dup = &sp[i + 1];

            // Cache entries wholly before this block.
            while (tcp_sack_cache_ok(tp, cache) && !before(start_seq, cache->end_seq))
                cache++;

            // What the previous ACK tagged is not walked again.
            if (tcp_sack_cache_ok(tp, cache) && !dup_sack && after(end_seq, cache->start_seq)) {
                if (before(start_seq, cache->start_seq)) {
                    skb = tcp_sacktag_skip(skb, sk, start_seq);
                    skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, cache->start_seq, dup_sack);
                }
                // Rest of the block already in.
                if (!after(end_seq, cache->end_seq))
                    goto advance_sp;
                skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, state, cache->end_seq);
                // Up to the highest SACK: go on from there.
                if (tcp_highest_sack_seq(tp) == cache->end_seq) {
                    skb = tp->highest_sack;
                    if (!skb)
                        break;
                    cache++;
                    goto walk;
                }
                skb = tcp_sacktag_skip(skb, sk, cache->end_seq);
                cache++;
                continue;
            }

            if (!before(start_seq, tcp_highest_sack_seq(tp))) {
                skb = tp->highest_sack;
                if (!skb)
                    break;
            }
            skb = tcp_sacktag_skip(skb, sk, start_seq);
        walk:
            skb = tcp_sacktag_walk(skb, sk, next_dup, state, start_seq, end_seq, dup_sack);
        advance_sp:
            i++;
        }

        // The cache for the next ACK: the used blocks at its end.
        int cache_len = int(sizeof(tp->recv_sack_cache) / sizeof(tp->recv_sack_cache[0]));
        for (i = 0; i < cache_len - used_sacks; i++) {
            tp->recv_sack_cache[i].start_seq = 0;
            tp->recv_sack_cache[i].end_seq = 0;
        }
        for (int j = 0; j < used_sacks; j++)
            tp->recv_sack_cache[i++] = sp[j];
    }

    if (inet_csk(sk)->ca_state != TCP_CA_Loss || tp->undo_marker)
        tcp_check_sack_reordering(sk, state->reord, 0);

out:
    WARN_ON_ONCE(s32(tp->sacked_out) < 0 || s32(tp->lost_out) < 0 || s32(tp->retrans_out) < 0 ||
                 s32(tcp_packets_in_flight(tp)) < 0);
    return state->flag;
}

int tcp_skb_shift(sk_buff* to, sk_buff* from, int pcount, int shiftlen)
{
    // A buffer of 65535 segments of at least 8 bytes is the most one holds.
    if (to->len + unsigned(shiftlen) >= 65535u * 8)
        return 0;
    if (tcp_skb_pcount(to) + unsigned(pcount) > 65535)
        return 0;
    return skb_shift(to, from, shiftlen);
}

void tcp_dsack_extend(struct sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->rx_opt.dsack) {
        tcp_dsack_set(sk, seq, end_seq);
        return;
    }
    // Widen the pending block when the new range touches it.
    tcp_sack_extend(&tp->duplicate_sack[0], seq, end_seq);
}

void tcp_check_sack_reordering(struct sock* sk, u32 low_seq, unsigned int ts)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 fack = tcp_highest_sack_seq(tp);
    if (!before(low_seq, fack))
        return;
    u32 metric = fack - low_seq;
    if (metric > tp->reordering * tp->mss_cache && tp->mss_cache) {
        u32 segs = (metric + tp->mss_cache - 1) / tp->mss_cache;
        u32 max_reordering = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
        tp->reordering = segs < max_reordering ? segs : max_reordering;
    }
    tp->reord_seen++;
}

bool tcp_limit_reno_sacked(tcp_sock* tp)
{
    u32 lost = tp->lost_out > 1 ? tp->lost_out : 1;
    u32 holes = lost < tp->packets_out ? lost : tp->packets_out;
    if (tp->sacked_out + holes <= tp->packets_out)
        return false;
    tp->sacked_out = tp->packets_out - holes;
    return true;
}

namespace {

// Without SACK the duplicate ACKs stand for segments that arrived; they can
// never be more than the segments out less the holes. More means the
// network reordered: the reordering estimate is raised.
void tcp_check_reno_reordering(struct sock* sk, u32 addend)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_limit_reno_sacked(tp))
        return;
    u32 max_reordering = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
    u32 reordering = tp->packets_out + addend;
    tp->reordering = reordering < max_reordering ? reordering : max_reordering;
    tp->reord_seen++;
}

}  // namespace

void tcp_add_reno_sack(struct sock* sk, int num_dupack, bool ece_ack)
{
    if (num_dupack <= 0)
        return;
    tcp_sock* tp = tcp_sk(sk);
    u32 prior_sacked = tp->sacked_out;
    tp->sacked_out += u32(num_dupack);
    tcp_check_reno_reordering(sk, 0);
    s32 delivered = s32(tp->sacked_out - prior_sacked);
    if (delivered > 0) {
        tp->delivered += u32(delivered);
        if (ece_ack)
            tp->delivered_ce += u32(delivered);
    }
    WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

void tcp_remove_reno_sacks(struct sock* sk, int acked, bool ece_ack)
{
    if (acked <= 0)
        return;
    tcp_sock* tp = tcp_sk(sk);
    u32 delivered = u32(acked) > tp->sacked_out ? u32(acked) - tp->sacked_out : 1;
    tp->delivered += delivered;
    if (ece_ack)
        tp->delivered_ce += delivered;
    if (u32(acked - 1) >= tp->sacked_out)
        tp->sacked_out = 0;
    else
        tp->sacked_out -= u32(acked - 1);
    tcp_check_reno_reordering(sk, u32(acked));
    WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

void tcp_mark_head_lost(struct sock* sk, int packets, int mark_head)
{
    tcp_sock* tp = tcp_sk(sk);
    const u32 loss_high = tp->snd_nxt;
    WARN_ON(packets > int(tp->packets_out));
    sk_buff* skb = tp->lost_skb_hint;
    int cnt;
    if (skb) {
        // The head was done already.
        if (mark_head && after(TCP_SKB_CB(skb)->seq, tp->snd_una))
            return;
        cnt = tp->lost_cnt_hint;
    } else {
        skb = tcp_rtx_queue_head(sk);
        cnt = 0;
    }
    for (; skb; skb = skb_rb_next(skb)) {
        // The hint moves on with the walk.
        tp->lost_skb_hint = skb;
        tp->lost_cnt_hint = cnt;
        if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
            break;
        if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
            cnt += int(tcp_skb_pcount(skb));
        if (cnt > packets)
            break;
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_LOST))
            tcp_mark_skb_lost(sk, skb);
        if (mark_head)
            break;
    }
    WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

void tcp_identify_packet_loss(struct sock* sk, int* ack_flag)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_rtx_queue_head(sk))
        return;
    if (tcp_is_reno(tp)) {
        tcp_newreno_mark_lost(sk, *ack_flag & ACKF_SND_UNA_ADVANCED);
    } else if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & 0x1) {
        u32 prior_retrans = tp->retrans_out;
        if (tcp_rack_mark_lost(sk))
            *ack_flag &= ~ACKF_SET_XMIT_TIMER;
        if (prior_retrans > tp->retrans_out)
            *ack_flag |= ACKF_LOST_RETRANS;
    }
}

}  // namespace orvek
