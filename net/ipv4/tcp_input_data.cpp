// Data reception: in-order data onto the receive queue (merged into its
// tail where possible), data beyond rcv_nxt into the out-of-order tree with
// overlap removal and SACK blocks, duplicates and out-of-window data dropped
// with an immediate ACK and a D-SACK. When receive memory runs out the
// queues are compacted, then the out-of-order tree is pruned from its end.
// The receive-side estimators live here too: the receive MSS, the
// delayed-ACK interval, the receiver RTT, the window growth limit
// rcv_ssthresh and the receive buffer's growth as the application reads.
//
// Everything runs with the socket owned. Buffers on either queue are charged
// to the socket's receive memory (skb_set_owner_r); a buffer merged into
// another gives its charge to the target.
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/inet_ecn.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The largest new buffer a collapse makes: a page less the shared info.
constexpr int TCP_COLLAPSE_CHUNK = int(SKB_MAX_HEAD_FRAG);
// Segments of at least this many bytes may grow the window.
constexpr unsigned TCP_GROW_MIN_LEN = 128;
// SACK blocks past this many make a pending compressed ACK go out first.
constexpr int TCP_SACK_BLOCKS_EXPECTED = 2;

void tcp_sack_reset(tcp_options_received* rx_opt)
{
    rx_opt->dsack = 0;
    rx_opt->num_sacks = 0;
}

void tcp_rcv_nxt_update(tcp_sock* tp, u32 seq)
{
    u32 delta = seq - tp->rcv_nxt;
    tp->bytes_received += delta;
    WRITE_ONCE(tp->rcv_nxt, seq);
}

void tcp_ecn_check_ce(struct sock* sk, const sk_buff* skb)
{
    if (tcp_sk(sk)->ecn_flags & TCP_ECN_OK)
        __tcp_ecn_check_ce(sk, skb);
}

// ---- Receiver RTT and the receive MSS ----

void tcp_rcv_rtt_measure(tcp_sock* tp)
{
    if (tp->rcv_rtt_est.time) {
        if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
            return;
        u64 delta = tp->tcp_mstamp - tp->rcv_rtt_est.time;
        tcp_rcv_rtt_update(tp, delta ? u32(delta) : 1, true);
    }
    tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
    tp->rcv_rtt_est.time = tp->tcp_mstamp;
}

}  // namespace

void tcp_gro_dev_warn(const struct sock* sk, const sk_buff* skb, unsigned int len)
{
    // Once per boot: a segment below its device's MTU is not the driver's
    // doing and uses nothing up.
    ORVEK_DATA_ONCE static bool warned;
    if (warned)
        return;
    rcu_read_guard g;
    net_device* dev = dev_get_by_index_rcu(sock_net(sk), skb->iif);
    if (dev && len < dev->mtu)
        return;
    warned = true;
    pr_warn("TCP: %s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
            dev ? dev->name : "Unknown driver");
}

namespace {

// ---- Window growth ----

// The share of a segment's true size that its payload stands for; a
// segment whose data all lies in page fragments is not charged its head.
unsigned int tcp_truesize_adjust(bool adjust, const sk_buff* skb)
{
    unsigned int truesize = skb->truesize;
    if (adjust && !skb_headlen(skb)) {
        truesize -= SKB_TRUESIZE(skb_end_offset(skb));
        if (int(truesize) < int(skb->len))
            return skb->truesize;
    }
    return truesize;
}

// Growth earned by a segment that uses its memory less well than the
// window assumes: only while rcv_ssthresh is small enough that such
// segments still fit.
int __tcp_grow_window(const struct sock* sk, const sk_buff* skb, unsigned int skbtruesize)
{
    const tcp_sock* tp = tcp_sk(sk);
    int truesize = tcp_win_from_space(sk, int(skbtruesize)) >> 1;
    int window = tcp_win_from_space(sk, READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2])) >> 1;
    while (tp->rcv_ssthresh <= u32(window)) {
        if (truesize <= int(skb->len))
            return 2 * inet_csk(sk)->ack.rcv_mss;
        truesize >>= 1;
        window >>= 1;
    }
    return 0;
}

// ---- Memory ----

void tcp_clamp_window(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);
    int rmem2 = READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]);

    inet_csk(sk)->ack.quick = 0;
    if (sk->sk_rcvbuf < rmem2 && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !READ_ONCE(tcp_memory_pressure) &&
        sk_memory_allocated(sk) < READ_ONCE(sk->sk_prot->sysctl_mem[0])) {
        int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
        WRITE_ONCE(sk->sk_rcvbuf, rmem < rmem2 ? rmem : rmem2);
    }
    if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf) {
        u32 cap = 2u * tp->advmss;
        tp->rcv_ssthresh = tp->window_clamp < cap ? tp->window_clamp : cap;
    }
}

sk_buff* tcp_skb_next(sk_buff* skb, sk_buff_head* list)
{
    if (list)
        return skb_queue_is_last(list, skb) ? nullptr : skb->next;
    return skb_rb_next(skb);
}

sk_buff* tcp_collapse_one(struct sock* sk, sk_buff* skb, sk_buff_head* list, rb_root* root)
{
    sk_buff* next = tcp_skb_next(skb, list);
    if (list)
        __skb_unlink(skb, list);
    else
        rb_erase(&skb->rbnode, root);
    __kfree_skb(skb);
    (void)sk;
    return next;
}

constexpr u8 TCP_SYN_OR_FIN = TCPHDR_SYN | TCPHDR_FIN;

// The first buffer of [head, tail) worth collapsing: one that wastes space,
// begins before start, or leaves a gap or overlap to its successor. Buffers
// without new data are freed on the way; *start moves past buffers kept.
sk_buff* tcp_collapse_first(struct sock* sk, sk_buff_head* list, rb_root* root, sk_buff* skb, sk_buff* tail,
                            u32* start)
{
    while (skb && skb != tail) {
        sk_buff* n = tcp_skb_next(skb, list);
        const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
        if (!before(*start, tcb->end_seq)) {
            skb = tcp_collapse_one(sk, skb, list, root);
            continue;
        }
        if (!(tcb->tcp_flags & TCP_SYN_OR_FIN) &&
            (tcp_win_from_space(sk, int(skb->truesize)) > int(skb->len) || before(tcb->seq, *start)))
            return skb;
        if (n && n != tail && tcb->end_seq != TCP_SKB_CB(n)->seq)
            return skb;
        *start = tcb->end_seq;
        skb = n;
    }
    return nullptr;
}

// Copies the bytes [start, end) of the buffers from skb on (up to tail) into
// new, densely packed buffers and frees the sources they replace. In a list
// the new buffers take the sources' place; for the tree they are inserted
// afterwards.
void tcp_collapse(struct sock* sk, sk_buff_head* list, rb_root* root, sk_buff* head, sk_buff* tail, u32 start,
                  u32 end)
{
    sk_buff* skb = tcp_collapse_first(sk, list, root, head, tail, &start);
    if (!skb || (TCP_SKB_CB(skb)->tcp_flags & TCP_SYN_OR_FIN))
        return;

    sk_buff_head tmp;
    __skb_queue_head_init(&tmp);
    while (before(start, end)) {
        int copy = int(end - start) < TCP_COLLAPSE_CHUNK ? int(end - start) : TCP_COLLAPSE_CHUNK;
        sk_buff* nskb = alloc_skb(unsigned(copy), GFP_ATOMIC);
        if (!nskb)
            break;
        memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
        TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
        if (list)
            __skb_queue_before(list, skb, nskb);
        else
            __skb_queue_tail(&tmp, nskb);
        skb_set_owner_r(nskb, sk);

        while (copy > 0) {
            int offset = int(start - TCP_SKB_CB(skb)->seq);
            int size = int(TCP_SKB_CB(skb)->end_seq - start);
            WARN_ON_ONCE(offset < 0);
            if (size > 0) {
                if (size > copy)
                    size = copy;
                WARN_ON_ONCE(skb_copy_bits(skb, offset, skb_put(nskb, unsigned(size)), size));
                TCP_SKB_CB(nskb)->end_seq += u32(size);
                copy -= size;
                start += u32(size);
            }
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                skb = tcp_collapse_one(sk, skb, list, root);
                if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & TCP_SYN_OR_FIN))
                    goto end;
            }
        }
    }
end:
    while (sk_buff* n = __skb_dequeue(&tmp))
        tcp_rbtree_insert(root, n);
}

// Collapses runs of overlapping or touching out-of-order buffers that hold
// more than one buffer or a page's worth of data; tiny runs are left alone
// until they add up to an eighth of the receive buffer.
void tcp_collapse_ofo_queue(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 sum_tiny = 0;
    sk_buff* skb = skb_rb_first(&tp->out_of_order_queue);

    while (skb) {
        u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
        u32 range_truesize = skb->truesize;
        sk_buff* head = skb;
        for (;;) {
            skb = skb_rb_next(skb);
            if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start))
                break;
            range_truesize += skb->truesize;
            if (before(TCP_SKB_CB(skb)->seq, start))
                start = TCP_SKB_CB(skb)->seq;
            if (after(TCP_SKB_CB(skb)->end_seq, end))
                end = TCP_SKB_CB(skb)->end_seq;
        }
        if (range_truesize != head->truesize || end - start >= u32(TCP_COLLAPSE_CHUNK)) {
            tcp_collapse(sk, nullptr, &tp->out_of_order_queue, head, skb, start, end);
        } else {
            sum_tiny += range_truesize;
            if (sum_tiny > u32(sk->sk_rcvbuf >> 3))
                break;
        }
    }
    tp->ooo_last_skb = skb_rb_last(&tp->out_of_order_queue);
}

// Makes the receive memory fit the buffer: clamp, collapse both queues,
// prune the out-of-order tree. 0 when it fits afterwards, -1 otherwise.
int tcp_prune_queue(struct sock* sk, const sk_buff* in_skb)
{
    tcp_sock* tp = tcp_sk(sk);
    auto fits = [sk] { return atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf; };

    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf)
        tcp_clamp_window(sk);
    else if (READ_ONCE(tcp_memory_pressure))
        tcp_adjust_rcv_ssthresh(sk);
    if (fits())
        return 0;
    tcp_collapse_ofo_queue(sk);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        tcp_collapse(sk, &sk->sk_receive_queue, nullptr, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
                     tp->rcv_nxt);
    if (fits())
        return 0;
    tcp_prune_ofo_queue(sk, in_skb);
    if (fits())
        return 0;
    tp->pred_flags = be32(0);
    return -1;
}

// ---- The out-of-order tree and the SACK blocks ----

// Merges block 0 with every later block it now touches.
void tcp_sack_maybe_coalesce(tcp_sock* tp)
{
    tcp_sack_block* sp = &tp->selective_acks[0];
    int this_sack = 1;
    while (this_sack < tp->rx_opt.num_sacks) {
        tcp_sack_block* swalk = &sp[this_sack];
        if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
            tp->rx_opt.num_sacks--;
            for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
                sp[i] = sp[i + 1];
            continue;
        }
        this_sack++;
    }
}

// Records [seq, end_seq) in the SACK blocks, most recent first.
void tcp_sack_new_ofo_skb(struct sock* sk, u32 seq, u32 end_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_sack_block* sp = tp->selective_acks;
    int cur_sacks = tp->rx_opt.num_sacks;
    int this_sack;

    if (!cur_sacks)
        goto new_sack;
    for (this_sack = 0; this_sack < cur_sacks; this_sack++) {
        if (tcp_sack_extend(&sp[this_sack], seq, end_seq)) {
            if (this_sack >= TCP_SACK_BLOCKS_EXPECTED)
                tcp_sack_compress_send_ack(sk);
            for (; this_sack > 0; this_sack--) {
                tcp_sack_block t = sp[this_sack];
                sp[this_sack] = sp[this_sack - 1];
                sp[this_sack - 1] = t;
            }
            if (cur_sacks > 1)
                tcp_sack_maybe_coalesce(tp);
            return;
        }
    }
    if (this_sack >= TCP_SACK_BLOCKS_EXPECTED)
        tcp_sack_compress_send_ack(sk);
    // Full: the oldest block is forgotten; the peer learns it again from
    // the next ACKs if it still matters.
    if (this_sack >= int(TCP_NUM_SACKS)) {
        this_sack--;
        tp->rx_opt.num_sacks--;
    }
    for (; this_sack > 0; this_sack--)
        sp[this_sack] = sp[this_sack - 1];
new_sack:
    sp[0].start_seq = seq;
    sp[0].end_seq = end_seq;
    tp->rx_opt.num_sacks++;
}

// Drops the SACK blocks that rcv_nxt has reached.
void tcp_sack_remove(tcp_sock* tp)
{
    if (RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
        tp->rx_opt.num_sacks = 0;
        return;
    }
    int num_sacks = tp->rx_opt.num_sacks;
    for (int this_sack = 0; this_sack < num_sacks;) {
        tcp_sack_block* sp = &tp->selective_acks[this_sack];
        if (!before(tp->rcv_nxt, sp->start_seq)) {
            WARN_ON_ONCE(before(tp->rcv_nxt, sp->end_seq));
            for (int i = this_sack + 1; i < num_sacks; i++)
                tp->selective_acks[i - 1] = tp->selective_acks[i];
            num_sacks--;
            continue;
        }
        this_sack++;
    }
    tp->rx_opt.num_sacks = u8(num_sacks);
}

bool tcp_ooo_try_coalesce(struct sock* sk, sk_buff* to, sk_buff* from, bool* fragstolen)
{
    unsigned int gso_segs = skb_shinfo(to)->gso_segs ? skb_shinfo(to)->gso_segs : 1;
    bool res = tcp_try_coalesce(sk, to, from, fragstolen);
    if (res) {
        gso_segs += skb_shinfo(from)->gso_segs ? skb_shinfo(from)->gso_segs : 1;
        skb_shinfo(to)->gso_segs = u16(gso_segs < 0xffff ? gso_segs : 0xffff);
    }
    return res;
}

// Moves what rcv_nxt now reaches from the tree to the receive queue.
void tcp_ofo_queue(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 dsack_high = tp->rcv_nxt;

    while (rb_node* p = rb_first(&tp->out_of_order_queue)) {
        sk_buff* skb = rb_to_skb(p);
        tcp_skb_cb* tcb = TCP_SKB_CB(skb);
        if (after(tcb->seq, tp->rcv_nxt))
            break;
        if (before(tcb->seq, dsack_high)) {
            u32 dsack = before(tcb->end_seq, dsack_high) ? tcb->end_seq : dsack_high;
            tcp_dsack_extend(sk, tcb->seq, dsack);
        }
        rb_erase(p, &tp->out_of_order_queue);
        if (!after(tcb->end_seq, tp->rcv_nxt)) {
            tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFO_DROP);
            continue;
        }
        skb->dev = nullptr;
        sk_buff* tail = skb_peek_tail(&sk->sk_receive_queue);
        bool fragstolen = false;
        bool eaten = tail && tcp_try_coalesce(sk, tail, skb, &fragstolen);
        tcp_rcv_nxt_update(tp, tcb->end_seq);
        bool fin = tcb->tcp_flags & TCPHDR_FIN;
        if (!eaten)
            __skb_queue_tail(&sk->sk_receive_queue, skb);
        else
            kfree_skb_partial(skb, fragstolen);
        if (fin) {
            tcp_fin(sk);
            break;
        }
    }
}

// Queues a segment beyond rcv_nxt in the out-of-order tree: merged into a
// neighbour, dropped when already held, or inserted with what it covers
// removed; its range joins the SACK blocks.
void tcp_data_queue_ofo(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    rb_root* root = &tp->out_of_order_queue;

    tcp_ecn_check_ce(sk, skb);
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        sk->sk_data_ready(sk);
        tcp_drop_reason(sk, skb, SKB_DROP_REASON_PROTO_MEM);
        return;
    }
    tp->pred_flags = be32(0);
    inet_csk_schedule_ack(sk);
    tp->rcv_ooopack += skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;

    u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    bool fragstolen = false;
    sk_buff* skb1;

    if (RB_EMPTY_ROOT(root)) {
        if (tcp_is_sack(tp)) {
            tp->rx_opt.num_sacks = 1;
            tp->selective_acks[0].start_seq = seq;
            tp->selective_acks[0].end_seq = end_seq;
        }
        rb_link_node(&skb->rbnode, nullptr, p);
        rb_insert_color(&skb->rbnode, root);
        tp->ooo_last_skb = skb;
        goto end;
    }
    // The common case: this segment continues the last one.
    if (tcp_ooo_try_coalesce(sk, tp->ooo_last_skb, skb, &fragstolen)) {
coalesce_done:
        if (tcp_is_sack(tp))
            tcp_grow_window(sk, skb, true);
        kfree_skb_partial(skb, fragstolen);
        skb = nullptr;
        goto add_sack;
    }
    if (!before(seq, TCP_SKB_CB(tp->ooo_last_skb)->end_seq)) {
        parent = &tp->ooo_last_skb->rbnode;
        p = &parent->right;
        goto insert;
    }
    while (*p) {
        parent = *p;
        skb1 = rb_to_skb(parent);
        if (before(seq, TCP_SKB_CB(skb1)->seq)) {
            p = &parent->left;
            continue;
        }
        if (before(seq, TCP_SKB_CB(skb1)->end_seq)) {
            if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
                // Everything is here already.
                tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFOMERGE);
                skb = nullptr;
                tcp_dsack_set(sk, seq, end_seq);
                goto add_sack;
            }
            if (after(seq, TCP_SKB_CB(skb1)->seq)) {
                tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
            } else {
                // Same start, and skb covers skb1: skb takes its place.
                rb_replace_node(&skb1->rbnode, &skb->rbnode, root);
                tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
                tcp_drop_reason(sk, skb1, SKB_DROP_REASON_TCP_OFOMERGE);
                goto merge_right;
            }
        } else if (tcp_ooo_try_coalesce(sk, skb1, skb, &fragstolen)) {
            goto coalesce_done;
        }
        p = &parent->right;
    }
insert:
    rb_link_node(&skb->rbnode, parent, p);
    rb_insert_color(&skb->rbnode, root);
merge_right:
    // Remove what skb covers after it.
    while ((skb1 = skb_rb_next(skb)) != nullptr) {
        if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
            break;
        if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
            tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
            break;
        }
        rb_erase(&skb1->rbnode, root);
        tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
        tcp_drop_reason(sk, skb1, SKB_DROP_REASON_TCP_OFOMERGE);
    }
    if (!skb1)
        tp->ooo_last_skb = skb;
add_sack:
    if (tcp_is_sack(tp))
        tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
    if (skb) {
        // Without SACK the window stays put so that the sender keeps
        // seeing duplicate ACKs.
        if (tcp_is_sack(tp))
            tcp_grow_window(sk, skb, false);
        skb_condense(skb);
        skb_set_owner_r(skb, sk);
    }
}

// Queues an in-order segment (step 7 of the data queue).
void tcp_data_queue_in_order(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        icsk->ack.pending |= ICSK_ACK_NOMEM | ICSK_ACK_NOW;
        inet_csk_schedule_ack(sk);
        sk->sk_data_ready(sk);
        if (!skb_queue_empty(&sk->sk_receive_queue)) {
            tcp_drop_reason(sk, skb, SKB_DROP_REASON_PROTO_MEM);
            return;
        }
        // With nothing queued the reader could never free memory for the
        // next segment: take this one whatever it costs.
        sk_forced_mem_schedule(sk, int(skb->truesize));
    }
    bool fragstolen = false;
    int eaten = tcp_queue_rcv(sk, skb, &fragstolen);
    if (skb->len)
        tcp_event_data_recv(sk, skb);
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        tcp_fin(sk);
    if (!RB_EMPTY_ROOT(&tp->out_of_order_queue)) {
        tcp_ofo_queue(sk);
        // A filled gap is acknowledged at once.
        if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
            icsk->ack.pending |= ICSK_ACK_NOW;
    }
    if (tp->rx_opt.num_sacks)
        tcp_sack_remove(tp);
    tcp_fast_path_check(sk);
    if (eaten > 0)
        kfree_skb_partial(skb, fragstolen);
    if (!sock_flag(sk, SOCK_DEAD))
        tcp_data_ready(sk);
}

}  // namespace

void tcp_rcv_rtt_update(tcp_sock* tp, u32 sample, bool win_dep)
{
    u64 rtt = tp->rcv_rtt_est.rtt_us;
    // The estimate is eight times the RTT: a sample of more than 2^29 us
    // (an old echoed timestamp) saturates rather than wraps to a small one.
    u64 m = u64(sample) << 3;
    // A lower sample is taken as it is. Without timestamps a sample spans a
    // whole window, so only its minimum says something about the RTT; an
    // echoed timestamp is smoothed in like the sender's estimate.
    if (!rtt || m < rtt)
        rtt = m;
    else if (!win_dep)
        rtt = rtt - (rtt >> 3) + sample;
    tp->rcv_rtt_est.rtt_us = u32(rtt > U32_MAX ? U32_MAX : rtt);
}

// ---- The data queue ----

void tcp_data_queue(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    skb_drop_reason reason;

    if (tcb->seq == tcb->end_seq) {
        __kfree_skb(skb);
        return;
    }
    skb_dst_drop(skb);
    skb_ext_del(skb, SKB_EXT_SEC_PATH);
    skb_pull(skb, tcp_hdrlen(skb));
    tp->rx_opt.dsack = 0;

    if (tcb->seq == tp->rcv_nxt) {
        if (tcp_receive_window(tp) == 0) {
            reason = SKB_DROP_REASON_TCP_ZEROWINDOW;
            goto out_of_window;
        }
        tcp_data_queue_in_order(sk, skb);
        return;
    }
    if (!after(tcb->end_seq, tp->rcv_nxt)) {
        // All of it was here before: our ACK was lost.
        tcp_rcv_spurious_retrans(sk, skb);
        tcp_dsack_set(sk, tcb->seq, tcb->end_seq);
        reason = SKB_DROP_REASON_TCP_OLD_DATA;
        goto out_of_window;
    }
    if (!before(tcb->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
        reason = SKB_DROP_REASON_TCP_OVERWINDOW;
        goto out_of_window;
    }
    if (before(tcb->seq, tp->rcv_nxt)) {
        // Partly old: report the old part, keep the new one.
        tcp_dsack_set(sk, tcb->seq, tp->rcv_nxt);
        if (!tcp_receive_window(tp)) {
            reason = SKB_DROP_REASON_TCP_ZEROWINDOW;
            goto out_of_window;
        }
        tcp_data_queue_in_order(sk, skb);
        return;
    }
    tcp_data_queue_ofo(sk, skb);
    return;

out_of_window:
    tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
    inet_csk_schedule_ack(sk);
    tcp_drop_reason(sk, skb, reason);
}

int tcp_queue_rcv(struct sock* sk, sk_buff* skb, bool* fragstolen)
{
    sk_buff* tail = skb_peek_tail(&sk->sk_receive_queue);
    int eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
    tcp_rcv_nxt_update(tcp_sk(sk), TCP_SKB_CB(skb)->end_seq);
    if (!eaten) {
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    return eaten;
}

bool tcp_try_coalesce(struct sock* sk, sk_buff* to, sk_buff* from, bool* fragstolen)
{
    int delta;
    *fragstolen = false;
    if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
        return false;
    if (!skb_try_coalesce(to, from, fragstolen, &delta))
        return false;
    atomic_add(delta, &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, delta);
    TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
    TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
    TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
    if (TCP_SKB_CB(from)->has_rxtstamp) {
        TCP_SKB_CB(to)->has_rxtstamp = 1;
        to->tstamp = from->tstamp;
        skb_shinfo(to)->hw_tstamp = skb_shinfo(from)->hw_tstamp;
    }
    return true;
}

int tcp_try_rmem_schedule(struct sock* sk, const sk_buff* skb, unsigned int size)
{
    if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, int(size))) {
        if (tcp_prune_queue(sk, skb) < 0)
            return -1;
        while (!sk_rmem_schedule(sk, skb, int(size))) {
            if (!tcp_prune_ofo_queue(sk, skb))
                return -1;
        }
    }
    return 0;
}

bool tcp_prune_ofo_queue(struct sock* sk, const sk_buff* in_skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (RB_EMPTY_ROOT(&tp->out_of_order_queue))
        return false;

    bool pruned = false;
    int goal = sk->sk_rcvbuf >> 3;
    rb_node* node = &tp->ooo_last_skb->rbnode;
    do {
        sk_buff* skb = rb_to_skb(node);
        // An incoming segment that would land last anyway is not worth
        // making room for.
        if (after(TCP_SKB_CB(in_skb)->seq, TCP_SKB_CB(skb)->seq))
            break;
        pruned = true;
        rb_node* prev = rb_prev(node);
        rb_erase(node, &tp->out_of_order_queue);
        goal -= int(skb->truesize);
        tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE);
        tp->ooo_last_skb = prev ? rb_to_skb(prev) : nullptr;
        if (!prev || goal <= 0) {
            if (atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf && !READ_ONCE(tcp_memory_pressure))
                break;
            goal = sk->sk_rcvbuf >> 3;
        }
        node = prev;
    } while (node);
    if (!pruned)
        return false;
    // What was SACKed may be gone: start the SACK state afresh, as after a
    // timeout.
    if (tp->rx_opt.sack_ok)
        tcp_sack_reset(&tp->rx_opt);
    return true;
}

// ---- Estimators ----

void tcp_event_data_recv(struct sock* sk, sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);

    inet_csk_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    tcp_rcv_rtt_measure(tp);

    u32 now = tcp_jiffies32();
    if (!icsk->ack.ato) {
        // The first data: start with quick ACKs, the window opens fast.
        tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
        icsk->ack.ato = TCP_ATO_MIN;
    } else {
        s32 m = s32(now - icsk->ack.lrcvtime);
        if (m <= s32(TCP_ATO_MIN / 2)) {
            icsk->ack.ato = (icsk->ack.ato >> 1) + TCP_ATO_MIN / 2;
        } else if (m < s32(icsk->ack.ato)) {
            icsk->ack.ato = (icsk->ack.ato >> 1) + u32(m);
            if (icsk->ack.ato > icsk->rto)
                icsk->ack.ato = icsk->rto;
        } else if (m > s32(icsk->rto)) {
            // The sender seems to restart after idling: ACK fast again.
            tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
        }
    }
    icsk->ack.lrcvtime = now;
    tcp_ecn_check_ce(sk, skb);
    if (skb->len >= TCP_GROW_MIN_LEN)
        tcp_grow_window(sk, skb, true);
}

void tcp_measure_rcv_mss(struct sock* sk, const sk_buff* skb)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    const unsigned int lss = icsk->ack.last_seg_size;

    icsk->ack.last_seg_size = 0;
    unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
    if (len >= icsk->ack.rcv_mss) {
        if (len != icsk->ack.rcv_mss) {
            // A ratio of 256 would not fit the byte and read as 0: a window
            // of nothing for ever.
            u64 val = (u64(skb->len) << 8) / (skb->truesize ? skb->truesize : 1);
            u8 ratio = u8(val == 0 ? 1 : val > 255 ? 255 : val);
            if (ratio != tp->scaling_ratio) {
                tp->scaling_ratio = ratio;
                u32 clamp = u32(tcp_win_from_space(sk, sk->sk_rcvbuf));
                WRITE_ONCE(tp->window_clamp, clamp);
                if (clamp < tp->rcvq_space.space)
                    tp->rcvq_space.space = clamp;
            }
        }
        icsk->ack.rcv_mss = u16(len < tp->advmss ? len : tp->advmss);
        if (len > icsk->ack.rcv_mss + MAX_TCP_OPTION_SPACE)
            tcp_gro_dev_warn(sk, skb, len);
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH)
            icsk->ack.pending |= ICSK_ACK_PUSHED;
        return;
    }
    // A short segment: count it as full-sized when it is a plausible MSS
    // (header included, the options may vary) and repeats.
    len += unsigned(skb->data - skb_transport_header(skb));
    if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
        (len >= TCP_MIN_MSS + sizeof(tcphdr) && !(tcp_hdr(skb)->flags & TCP_REMNANT))) {
        len -= tp->tcp_header_len;
        icsk->ack.last_seg_size = u16(len);
        if (len == lss) {
            icsk->ack.rcv_mss = u16(len);
            return;
        }
    }
    if (icsk->ack.pending & ICSK_ACK_PUSHED)
        icsk->ack.pending |= ICSK_ACK_PUSHED2;
    icsk->ack.pending |= ICSK_ACK_PUSHED;
}

void tcp_grow_window(struct sock* sk, const sk_buff* skb, bool adjust)
{
    tcp_sock* tp = tcp_sk(sk);
    int space = tcp_space(sk);
    int room = (int(tp->window_clamp) < space ? int(tp->window_clamp) : space) - int(tp->rcv_ssthresh);
    if (room <= 0)
        return;
    if (READ_ONCE(tcp_memory_pressure)) {
        tcp_adjust_rcv_ssthresh(sk);
        return;
    }
    unsigned int truesize = tcp_truesize_adjust(adjust, skb);
    int incr;
    if (tcp_win_from_space(sk, int(truesize)) <= int(skb->len))
        incr = 2 * tp->advmss;
    else
        incr = __tcp_grow_window(sk, skb, truesize);
    if (incr) {
        if (incr < 2 * int(skb->len))
            incr = 2 * int(skb->len);
        tp->rcv_ssthresh += u32(room < incr ? room : incr);
        inet_csk(sk)->ack.quick |= 1;
    }
}

void __tcp_ecn_check_ce(struct sock* sk, const sk_buff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    switch (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) {
    case INET_ECN_NOT_ECT:
        // The peer marked earlier segments: a missing mark may mean a
        // reordering or a lost CE, so ACK quickly.
        if (tp->ecn_flags & TCP_ECN_SEEN)
            tcp_enter_quickack_mode(sk, 2);
        break;
    case INET_ECN_CE:
        if (tcp_ca_needs_ecn(sk))
            tcp_ca_event(sk, CA_EVENT_ECN_IS_CE);
        if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
            tcp_enter_quickack_mode(sk, 2);
            tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
        }
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    default:
        if (tcp_ca_needs_ecn(sk))
            tcp_ca_event(sk, CA_EVENT_ECN_NO_CE);
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    }
}

void tcp_data_ready(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    int avail = int(tp->rcv_nxt - tp->copied_seq);
    if (sock_flag(sk, SOCK_DONE)) {
        sk->sk_data_ready(sk);
        return;
    }
    if (avail <= 0)
        return;
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    if (avail >= READ_ONCE(sk->sk_rcvlowat) || READ_ONCE(tcp_memory_pressure) ||
        atomic_read(&sk->sk_backlog.rmem_alloc) > rcvbuf - (rcvbuf >> 3) ||
        tcp_receive_window(tp) <= inet_csk(sk)->ack.rcv_mss)
        sk->sk_data_ready(sk);
}

void tcp_rcv_space_adjust(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const net* net = sock_net(sk);

    tcp_mstamp_refresh(tp);
    u64 time = tp->tcp_mstamp - tp->rcvq_space.time;
    if (tp->rcv_rtt_est.rtt_us == 0 || time < (tp->rcv_rtt_est.rtt_us >> 3))
        return;

    u32 copied = tp->copied_seq - tp->rcvq_space.seq;
    if (s32(copied) > s32(tp->rcvq_space.space)) {
        u32 space = tp->rcvq_space.space;
        if (READ_ONCE(net->ipv4.sysctl_tcp_moderate_rcvbuf) && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && space) {
            // Room for twice what the reader took in one RTT, more when the
            // rate grows, so that the sender is never held back by us.
            u64 rcvwin = (u64(copied) << 1) + 16u * tp->advmss;
            u64 grow = rcvwin * (copied - space) / space;
            rcvwin += grow << 1;
            if (rcvwin > 0x7fffffff)
                rcvwin = 0x7fffffff;
            // The buffer for that window, in 64 bits: an int would go
            // negative for a window near the clamp.
            u8 ratio = tp->scaling_ratio;
            s64 rcvbuf = s64(ratio ? (rcvwin << 8) / ratio : rcvwin);
            int rmem2 = READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]);
            if (rcvbuf > rmem2)
                rcvbuf = rmem2;
            if (rcvbuf > sk->sk_rcvbuf) {
                WRITE_ONCE(sk->sk_rcvbuf, int(rcvbuf));
                WRITE_ONCE(tp->window_clamp, u32(tcp_win_from_space(sk, int(rcvbuf))));
            }
        }
        tp->rcvq_space.space = copied;
    }
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = tp->tcp_mstamp;
}

int tcp_send_rcvq(struct sock* sk, msghdr* msg, size_t size)
{
    if (size == 0)
        return 0;
    size_t data_len = 0;
    if (size > PAGE_SIZE) {
        size_t npages = size >> PAGE_SHIFT;
        if (npages > MAX_SKB_FRAGS)
            npages = MAX_SKB_FRAGS;
        data_len = npages << PAGE_SHIFT;
        size = data_len + (size & (PAGE_SIZE - 1));
    }

    int err = -ENOMEM;
    sk_buff* skb = alloc_skb_with_frags(size - data_len, data_len, int(PAGE_ALLOC_COSTLY_ORDER), &err, sk->sk_allocation);
    if (!skb)
        return err;
    // The page part is in already; the linear part follows the head.
    skb->tail += unsigned(size - data_len);
    skb->len += unsigned(size - data_len);
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, int(size));
    if (err) {
        kfree_skb(skb);
        return err;
    }
    tcp_sock* tp = tcp_sk(sk);
    TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + u32(size);
    TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
    bool fragstolen = false;
    if (tcp_queue_rcv(sk, skb, &fragstolen)) {
        WARN_ON_ONCE(fragstolen);
        __kfree_skb(skb);
    }
    return int(size);
}

void tcp_rbtree_insert(rb_root* root, sk_buff* skb)
{
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(rb_to_skb(parent))->seq))
            p = &parent->left;
        else
            p = &parent->right;
    }
    rb_link_node(&skb->rbnode, parent, p);
    rb_insert_color(&skb->rbnode, root);
}

}  // namespace orvek
