// The transmit path of the device core: queue selection, the discipline and
// queueless paths to the driver, the transmit taps, direct transmit, the
// transmit softirq with its completion and output lists, queue wake-ups and
// frame frees from any context.
#include <orvek/bottom_half.h>
#include <orvek/errqueue.h>
#include <orvek/interrupt.h>
#include <orvek/bpf_abi.h>
#include <orvek/filter.h>
#include <orvek/netfilter.h>
#include <orvek/irqflags.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>
#include <orvek/timekeeping.h>

#include "dev_internal.h"
#include "skbuff_internal.h"

namespace orvek {

namespace {

constexpr u16 NO_QUEUE = 0xffff;

void netdev_xmit_more_set(bool more) { this_softnet()->xmit.more = more; }

bool netdev_xmit_txqueue_skipped() { return this_softnet()->xmit.skip_txqueue; }

// The bytes a GSO frame stands for on the wire: its headers once per
// segment. A transport header that cannot be read adds nothing to the
// header length, which then counts from the data to the transport header.
void qdisc_pkt_len_init(sk_buff* skb)
{
    const skb_shared_info* shinfo = skb_shinfo(skb);
    qdisc_skb_cb(skb)->pkt_len = skb->len;
    if (!shinfo->gso_size || !skb_transport_header_was_set(skb))
        return;
    unsigned hdr_len = unsigned(skb_transport_offset(skb));
    if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        tcphdr th;
        if (!skb_copy_bits(skb, int(hdr_len), &th, sizeof(th)))
            hdr_len += __tcp_hdrlen(&th);
    } else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
        udphdr uh;
        if (!skb_copy_bits(skb, int(hdr_len), &uh, sizeof(uh)))
            hdr_len += UDP_HLEN;
    }
    unsigned gso_segs = shinfo->gso_segs;
    if (shinfo->gso_type & SKB_GSO_DODGY) {
        int payload = int(skb->len) - int(hdr_len);
        if (payload <= 0)
            return;
        gso_segs = DIV_ROUND_UP(unsigned(payload), shinfo->gso_size);
    }
    qdisc_skb_cb(skb)->pkt_len += (gso_segs - 1) * hdr_len;
}

void netdev_queue_index_warn(net_device* dev, int index)
{
    if (net_ratelimit())
        pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                int(dev->real_num_tx_queues));
}

netdev_queue* netdev_tx_queue_mapping(net_device* dev, sk_buff* skb)
{
    int qm = skb->queue_mapping;
    if (unlikely(unsigned(qm) >= dev->real_num_tx_queues)) {
        netdev_queue_index_warn(dev, qm);
        qm = 0;
    }
    return netdev_get_tx_queue(dev, unsigned(qm));
}

bool skb_loop_sk(packet_type* ptype, sk_buff* skb)
{
    if (!ptype->af_packet_priv || !skb->sk)
        return false;
    if (ptype->id_match)
        return ptype->id_match(ptype, skb->sk);
    return ptype->af_packet_priv == static_cast<void*>(skb->sk);
}

namespace {

// An instance that holds no packet, counting the engine's own lists.
bool qdisc_empty_for_bypass(const Qdisc* q)
{
    return !qdisc_qlen_sum(q) && skb_queue_empty(&q->requeue_list) && skb_queue_empty(&q->bad_txq_list);
}

// A lockless instance: no root lock; enqueue and run are serialised by the
// bottom-half-disabled transmit path.
int xmit_nolock_qdisc(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq)
{
    sk_buff* to_free = nullptr;
    int rc;
    if (unlikely(test_bit(QSTATE_DEACTIVATED, &q->state))) {
        __qdisc_drop(skb, &to_free);
        rc = NET_XMIT_DROP;
    } else if ((q->flags & QF_CAN_BYPASS) && qdisc_empty_for_bypass(q) && qdisc_run_claim(q)) {
        qdisc_bstats_update(q, skb);
        if (sch_direct_xmit(skb, q, dev, txq, nullptr, true) && !qdisc_empty_for_bypass(q))
            __qdisc_run(q);
        qdisc_run_release(q);
        rc = NET_XMIT_SUCCESS;
    } else {
        rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
        qdisc_run(q);
    }
    if (unlikely(to_free))
        kfree_skb_list_reason(to_free, SKB_DROP_REASON_QDISC_DROP);
    return rc;
}

}  // namespace

int __dev_queue_xmit_qdisc(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq)
{
    if (q->flags & QF_NOLOCK)
        return xmit_nolock_qdisc(skb, q, dev, txq);
    sk_buff* to_free = nullptr;
    int rc;
    spinlock_t* root_lock = qdisc_lock(q);
    spin_lock(root_lock);
    if (unlikely(q->owner == netdev_this_cpu())) {
        spin_unlock(root_lock);
        kfree_skb_reason(skb, SKB_DROP_REASON_TC_RECLASSIFY_LOOP);
        return NET_XMIT_DROP;
    }
    if (unlikely(test_bit(QSTATE_DEACTIVATED, &q->state))) {
        __qdisc_drop(skb, &to_free);
        rc = NET_XMIT_DROP;
    } else if ((q->flags & QF_CAN_BYPASS) && qdisc_empty_for_bypass(q) && qdisc_run_claim(q)) {
        qdisc_bstats_update(q, skb);
        if (sch_direct_xmit(skb, q, dev, txq, root_lock, true))
            __qdisc_run(q);
        qdisc_run_release(q);
        rc = NET_XMIT_SUCCESS;
    } else {
        WRITE_ONCE(q->owner, netdev_this_cpu());
        rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
        WRITE_ONCE(q->owner, -1);
        qdisc_run(q);
    }
    spin_unlock(root_lock);
    if (unlikely(to_free))
        kfree_skb_list_reason(to_free, SKB_DROP_REASON_QDISC_DROP);
    return rc;
}

int xmit_one(sk_buff* skb, net_device* dev, netdev_queue* txq, bool more)
{
    if (dev_nit_active(dev))
        dev_queue_xmit_nit(skb, dev);
    if (dev->tx_frame_hook) {
        skb = dev->tx_frame_hook(dev, skb);
        if (!skb)
            return NETDEV_TX_OK;
    }
    netdev_xmit_more_set(more);
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

}  // namespace

// ---- Queue selection -----------------------------------------------------------------------------

u16 dev_pick_tx_zero(net_device*, sk_buff*, net_device*) { return 0; }
u16 dev_pick_tx_cpu_id(net_device* dev, sk_buff*, net_device*) { return u16(0 % dev->real_num_tx_queues); }

void netdev_xmit_skip_txqueue(bool skip) { this_softnet()->xmit.skip_txqueue = skip; }

u16 netdev_pick_tx(net_device* dev, sk_buff* skb, net_device* sb_dev)
{
    sock* sk = skb->sk;
    if (!sb_dev)
        sb_dev = dev;
    int queue_index = -1;
    if (sk && sk->sk_tx_queue_mapping != NO_QUEUE)
        queue_index = sk->sk_tx_queue_mapping;
    if (queue_index < 0 || skb->queue_change_ok || unsigned(queue_index) >= dev->real_num_tx_queues) {
        u16 qoffset = 0;
        u16 qcount = u16(dev->real_num_tx_queues);
        if (dev->num_tc) {
            u8 tc = dev->prio_tc_map[skb->priority & TC_BITMASK];
            qoffset = sb_dev->tc_to_txq[tc].offset;
            qcount = sb_dev->tc_to_txq[tc].count;
            if (unlikely(!qcount)) {
                if (net_ratelimit())
                    pr_warn("%s: invalid qcount, qoffset %u for tc %u\n", dev->name, unsigned(qoffset),
                            unsigned(tc));
                qoffset = 0;
                qcount = u16(dev->real_num_tx_queues);
            }
        }
        int new_index;
        if (skb->queue_mapping) {
            u32 hash = u32(skb->queue_mapping - 1);
            if (hash >= qoffset)
                hash -= qoffset;
            while (unlikely(hash >= qcount))
                hash -= qcount;
            new_index = int(hash + qoffset);
        } else {
            new_index = int(u16((u64(skb_get_hash(skb)) * qcount) >> 32) + qoffset);
        }
        if (queue_index != new_index && sk && sk_fullsock(sk) && READ_ONCE(sk->sk_dst_cache))
            sk->sk_tx_queue_mapping = u16(new_index);
        queue_index = new_index;
    }
    return u16(queue_index);
}

netdev_queue* netdev_core_pick_tx(net_device* dev, sk_buff* skb, net_device* sb_dev)
{
    int queue_index = 0;
    if (dev->real_num_tx_queues != 1) {
        const net_device_ops* ops = dev->netdev_ops;
        if (ops->ndo_select_queue)
            queue_index = ops->ndo_select_queue(dev, skb, sb_dev);
        else
            queue_index = netdev_pick_tx(dev, skb, sb_dev);
        if (unlikely(unsigned(queue_index) >= dev->real_num_tx_queues)) {
            netdev_queue_index_warn(dev, queue_index);
            queue_index = 0;
        }
    }
    skb->queue_mapping = u16(queue_index);
    return netdev_get_tx_queue(dev, unsigned(queue_index));
}

// ---- Queue transmit ------------------------------------------------------------------------------

int __dev_queue_xmit(sk_buff* skb, net_device* sb_dev)
{
    net_device* dev = skb->dev;
    netdev_queue* txq = nullptr;
    int rc = -ENOMEM;

    skb_reset_mac_header(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP)
        __skb_tstamp_tx(skb, nullptr, nullptr, skb->sk, SCM_TSTAMP_SCHED);
    local_bh_disable();
    qdisc_pkt_len_init(skb);
    skb->tc_at_ingress = 0;
    if (atomic_read(&netdev_keys.egress) > 0) {
        if (!skb->nf_skip_egress) {
            if (const nf_hook_entries* e = rcu_dereference(dev->nf_hooks_egress)) {
                nf_hook_state state;
                nf_hook_state_init(&state, NF_NETDEV_EGRESS, NFPROTO_NETDEV, nullptr, dev, nullptr, dev_net(dev),
                                   nullptr);
                int verdict = nf_hook_slow(skb, &state, e, 0);
                if (verdict < 0) {
                    rc = NET_XMIT_DROP;
                    goto out;
                }
                if (verdict == 0) {
                    rc = NET_XMIT_SUCCESS;
                    goto out;
                }
            }
        }
        netdev_xmit_skip_txqueue(false);
        skb->nf_skip_egress = 1;
        if (void* tcx = rcu_dereference(dev->tcx_egress)) {
            int drop_reason = SKB_DROP_REASON_TC_EGRESS;
            int verdict = TCX_NEXT;
            if (atomic_read(&netdev_keys.tcx) > 0)
                verdict = tcx_run(tcx, skb, false);
            if (verdict == TCX_NEXT)
                verdict = tc_run(tcx, skb, &drop_reason);
            switch (verdict) {
            case TC_ACT_SHOT:
                kfree_skb_reason(skb, skb_drop_reason(drop_reason));
                rc = NET_XMIT_DROP;
                goto out;
            case TC_ACT_STOLEN:
            case TC_ACT_QUEUED:
            case TC_ACT_TRAP:
                kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
                rc = NET_XMIT_SUCCESS;
                goto out;
            case TC_ACT_REDIRECT:
                // The redirect consumes the frame whatever it does with it.
                skb_do_redirect(skb);
                rc = NET_XMIT_SUCCESS;
                goto out;
            case TC_ACT_CONSUMED:
                rc = NET_XMIT_SUCCESS;
                goto out;
            default:
                break;
            }
        }
        skb->nf_skip_egress = 0;
        if (netdev_xmit_txqueue_skipped())
            txq = netdev_tx_queue_mapping(dev, skb);
    }
    // A frame that keeps its route past this read-side section (queued in
    // a discipline, say) holds a counted reference, not a borrowed one.
    if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
        skb_dst_drop(skb);
    else
        skb_dst_force(skb);
    if (!txq)
        txq = netdev_core_pick_tx(dev, skb, sb_dev);
    {
        Qdisc* q = rcu_dereference(txq->qdisc);
        if (q->enqueue) {
            // An administrator's size table decides the scheduled length.
            if (const qdisc_size_table* stab = rcu_dereference(q->stab))
                __qdisc_calculate_pkt_len(skb, stab);
            rc = __dev_queue_xmit_qdisc(skb, q, dev, txq);
            goto out;
        }
    }
    // Queueless devices: loopback, tunnels and the like.
    if (dev->flags & IFF_UP) {
        int cpu = netdev_this_cpu();
        if (READ_ONCE(txq->xmit_lock_owner) != cpu && !dev_xmit_recursion()) {
            bool again = false;
            skb = validate_xmit_skb_list(skb, dev, &again);
            if (!skb)
                goto out;
            bool lockless = dev->features & NETIF_F_LLTX;
            if (!lockless)
                __netif_tx_lock(txq, cpu);
            if (!netif_xmit_stopped(txq)) {
                dev_xmit_recursion_inc();
                skb = dev_hard_start_xmit(skb, dev, txq, &rc);
                dev_xmit_recursion_dec();
                if (dev_xmit_complete(rc)) {
                    if (!lockless)
                        __netif_tx_unlock(txq);
                    goto out;
                }
            }
            if (!lockless)
                __netif_tx_unlock(txq);
            if (net_ratelimit())
                pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
        } else {
            if (net_ratelimit())
                pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        }
    }
    rc = -ENETDOWN;
    local_bh_enable();
    dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
    kfree_skb_list(skb);
    return rc;
out:
    local_bh_enable();
    return rc;
}

sk_buff* dev_hard_start_xmit(sk_buff* first, net_device* dev, netdev_queue* txq, int* ret)
{
    sk_buff* skb = first;
    int rc = NETDEV_TX_OK;
    while (skb) {
        sk_buff* next = skb->next;
        skb->next = nullptr;
        rc = xmit_one(skb, dev, txq, next != nullptr);
        if (unlikely(!dev_xmit_complete(rc))) {
            skb->next = next;
            goto out;
        }
        if (rc == NETDEV_TX_OK)
            txq_trans_update(txq);
        skb = next;
        if (netif_tx_queue_stopped(txq) && skb) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
out:
    *ret = rc;
    return skb;
}

int __dev_direct_xmit(sk_buff* skb, u16 queue_id)
{
    net_device* dev = skb->dev;
    sk_buff* orig_skb = skb;
    int ret = NETDEV_TX_BUSY;
    bool again = false;
    if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
        goto drop;
    skb = validate_xmit_skb_list(skb, dev, &again);
    if (skb != orig_skb)
        goto drop;
    skb->queue_mapping = queue_id;
    {
        netdev_queue* txq = netdev_get_tx_queue(dev, queue_id);
        bool lockless = dev->features & NETIF_F_LLTX;
        local_bh_disable();
        dev_xmit_recursion_inc();
        if (!lockless)
            __netif_tx_lock(txq, netdev_this_cpu());
        if (!netif_xmit_frozen_or_drv_stopped(txq)) {
            netdev_xmit_more_set(false);
            ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
            if (ret == NETDEV_TX_OK)
                txq_trans_update(txq);
        }
        if (!lockless)
            __netif_tx_unlock(txq);
        dev_xmit_recursion_dec();
        local_bh_enable();
    }
    return ret;
drop:
    dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
    kfree_skb_list(skb);
    return NET_XMIT_DROP;
}

// ---- Transmit taps -------------------------------------------------------------------------------

void dev_queue_xmit_nit(sk_buff* skb, net_device* dev)
{
    list_head* ptype_list = &ptype_all;
    sk_buff* skb2 = nullptr;
    packet_type* pt_prev = nullptr;
    rcu_read_guard rcu;
again:
    for (packet_type& ptype : list_entries<&packet_type::list>(ptype_list)) {
        if (ptype.ignore_outgoing)
            continue;
        if (skb_loop_sk(&ptype, skb))
            continue;
        if (pt_prev) {
            deliver_skb(skb2, pt_prev, skb->dev);
            pt_prev = &ptype;
            continue;
        }
        skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            goto out_unlock;
        skb2->tstamp = net_timestamp_users() > 0 ? ktime_get_real() : 0;
        skb2->mono_tstamp = 0;
        skb_reset_mac_header(skb2);
        if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
            if (net_ratelimit())
                pr_crit("protocol %04x is buggy, dev %s\n", unsigned(be16_to_cpu(skb2->protocol)), dev->name);
            skb_reset_network_header(skb2);
        }
        skb2->transport_header = skb2->network_header;
        skb2->pkt_type = PACKET_OUTGOING;
        pt_prev = &ptype;
    }
    if (ptype_list == &ptype_all) {
        ptype_list = &dev->ptype_all;
        goto again;
    }
out_unlock:
    if (pt_prev) {
        // A tap may keep the clone: it gets kernel copies of user pages,
        // whatever the sender's record allows.
        if (!skb_orphan_frags_rx(skb2, GFP_ATOMIC))
            pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
        else
            kfree_skb(skb2);
    }
}

// ---- Softirq, scheduling, wake-ups ---------------------------------------------------------------

void net_tx_action(softirq*)
{
    softnet_data* sd = this_softnet();
    if (sd->completion_queue) {
        sk_buff* clist;
        {
            irq_save_guard irq;
            clist = sd->completion_queue;
            sd->completion_queue = nullptr;
        }
        while (clist) {
            sk_buff* skb = clist;
            clist = clist->next;
            WARN_ON(refcount_read(&skb->users));
            skb_drop_reason reason = skb_drop_reason(get_kfree_skb_cb(skb)->reason);
            refcount_set(&skb->users, 1);
            if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
                kfree_skb_reason(skb, reason);
            else
                __napi_kfree_skb(skb, reason);
        }
    }
    if (sd->output_queue) {
        Qdisc* head;
        {
            irq_save_guard irq;
            head = sd->output_queue;
            sd->output_queue = nullptr;
            sd->output_queue_tailp = &sd->output_queue;
        }
        rcu_read_guard rcu;
        while (head) {
            Qdisc* q = head;
            head = head->next_sched;
            clear_bit(QSTATE_SCHED, &q->state);
            if (q->flags & QF_NOLOCK) {
                // A closed lockless instance stays off the list.
                if (!test_bit(QSTATE_DEACTIVATED, &q->state))
                    qdisc_run(q);
                continue;
            }
            spin_guard g(qdisc_lock(q));
            qdisc_run(q);
        }
    }
}

void __netif_schedule(Qdisc* q)
{
    if (test_and_set_bit(QSTATE_SCHED, &q->state))
        return;
    softnet_data* sd = this_softnet();
    unsigned long flags = local_irq_save();
    q->next_sched = nullptr;
    *sd->output_queue_tailp = q;
    sd->output_queue_tailp = &q->next_sched;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void netif_schedule_queue(netdev_queue* txq)
{
    rcu_read_guard rcu;
    if (!netif_xmit_stopped(txq)) {
        Qdisc* q = rcu_dereference(txq->qdisc);
        if (q && q->enqueue)
            __netif_schedule(q);
    }
}

void netif_tx_wake_queue(netdev_queue* dev_queue)
{
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state)) {
        rcu_read_guard rcu;
        Qdisc* q = rcu_dereference(dev_queue->qdisc);
        if (q && q->enqueue)
            __netif_schedule(q);
    }
}

void dev_kfree_skb_irq_reason(sk_buff* skb, int reason)
{
    if (!skb)
        return;
    if (refcount_read(&skb->users) == 1) {
        refcount_set(&skb->users, 0);
    } else if (!refcount_dec_and_test(&skb->users)) {
        return;
    }
    get_kfree_skb_cb(skb)->reason = reason;
    softnet_data* sd = this_softnet();
    unsigned long flags = local_irq_save();
    skb->next = sd->completion_queue;
    sd->completion_queue = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void dev_kfree_skb_any_reason(sk_buff* skb, int reason)
{
    if (in_hardirq() || irqs_disabled())
        dev_kfree_skb_irq_reason(skb, reason);
    else
        kfree_skb_reason(skb, skb_drop_reason(reason));
}

}  // namespace orvek
