// The plain FIFO kinds on the instance's own queue: "pfifo" (a packet
// limit), "bfifo" (a byte limit), "pfifo_head_drop" (drops the oldest when
// full); and "blackhole", which drops everything.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// ---- Shared queue operations -----

sk_buff* qdisc_peek_head(Qdisc* sch) { return skb_peek(&sch->q); }

// Takes the oldest packet off the queue and its length out of the backlog. bstats grows here
// rather than at enqueue, so dropped packets are not in it. An empty queue returns null and
// touches no counter.
sk_buff* qdisc_dequeue_head(Qdisc* sch)
{
    sk_buff* skb = __skb_dequeue(&sch->q);
    if (skb) {
        qdisc_qstats_backlog_dec(sch, skb);
        qdisc_bstats_update(sch, skb);
    }
    return skb;
}

void qdisc_reset_queue(Qdisc* sch)
{
    // The packets are released through rtnl_kfree_skbs, so the caller must hold RTNL.
    ASSERT_RTNL();
    sk_buff* skb;
    while ((skb = __skb_dequeue(&sch->q)))
        rtnl_kfree_skbs(skb, skb);
}

namespace {

// Makes no limit test of its own; the callers compare against sch->limit first. The backlog grows
// by the same length that qdisc_dequeue_head later subtracts.
int qdisc_enqueue_tail(sk_buff* skb, Qdisc* sch)
{
    __skb_queue_tail(&sch->q, skb);
    qdisc_qstats_backlog_inc(sch, skb);
    return NET_XMIT_SUCCESS;
}

u32 link_frame(const net_device* dev) { return dev->mtu + dev->hard_header_len; }

// Payload of TCA_OPTIONS in both directions: __fifo_init reads it and __fifo_dump writes it. The
// limit is in bytes for bfifo and in packets for the other kinds.
struct tc_fifo_qopt {
    u32 limit;
};

int bfifo_enqueue(sk_buff* skb, Qdisc* sch, sk_buff** to_free)
{
    // The packet's own length is part of the test. With limit 3000 and 1500 bytes queued, a
    // 1500-byte packet still fits; after it even a 1-byte packet is dropped.
    if (likely(sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_drop(skb, sch, to_free);
}

int pfifo_enqueue(sk_buff* skb, Qdisc* sch, sk_buff** to_free)
{
    // qlen does not yet include this packet, hence the strict comparison: limit 2 admits at qlen 0
    // and 1, and limit 0 admits nothing.
    if (likely(sch->q.qlen < sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_drop(skb, sch, to_free);
}

int pfifo_tail_enqueue(sk_buff* skb, Qdisc* sch, sk_buff** to_free)
{
    // With limit 0 the queue can be empty, and the path for a full queue below would then work on
    // a null head.
    if (unlikely(sch->limit == 0))
        return qdisc_drop(skb, sch, to_free);
    if (likely(sch->q.qlen < sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    // Full: the oldest packet makes room for the new one.
    unsigned int prev_backlog = sch->qstats.backlog;
    sk_buff* head = __skb_dequeue(&sch->q);
    qdisc_qstats_backlog_dec(sch, head);
    qdisc_drop(head, sch, to_free);
    qdisc_enqueue_tail(skb, sch);
    // One packet left and one came, so the packet count passed up is 0 and only the byte
    // difference counts. Replacing 1500 bytes by 100 gives 1400; a larger newcomer gives a
    // negative value, hence the int.
    qdisc_tree_reduce_backlog(sch, 0, int(prev_backlog - sch->qstats.backlog));
    return NET_XMIT_CN;
}

bool is_bfifo(const Qdisc* sch) { return sch->ops == &bfifo_qdisc_ops; }

// Runs at creation and again on a change, so it sets the limit and the bypass flag afresh each
// time. Packets already queued above a lowered limit stay queued.
int __fifo_init(Qdisc* sch, nlattr* opt)
{
    net_device* dev = qdisc_dev(sch);
    if (!opt) {
        // For bfifo the device's queue length is turned into bytes: 1000 packets at mtu 1500 plus
        // a 14-byte header give 1514000.
        u32 limit = dev->tx_queue_len;
        if (is_bfifo(sch))
            limit *= link_frame(dev);
        sch->limit = limit;
    } else {
        if (nla_len(opt) < int(sizeof(tc_fifo_qopt)))
            return -EINVAL;
        sch->limit = static_cast<const tc_fifo_qopt*>(nla_data(opt))->limit;
    }
    // A packet that bypasses the queue also skips the limit test, so bypass needs a limit that an
    // empty queue could honour: one full link frame for bfifo, one packet otherwise.
    bool bypass = is_bfifo(sch) ? sch->limit >= link_frame(dev) : sch->limit >= 1;
    if (bypass)
        sch->flags |= QF_CAN_BYPASS;
    else
        sch->flags &= ~QF_CAN_BYPASS;
    return 0;
}

// Tells a driver that offloads tc of the instance's (re)configuration or
// destruction; -EOPNOTSUPP for one that does not.
int fifo_offload(Qdisc* sch, tc_fifo_command command)
{
    net_device* dev = qdisc_dev(sch);
    if (!(dev->features & NETIF_F_HW_TC) || !dev->netdev_ops->ndo_setup_tc)
        return -EOPNOTSUPP;
    tc_fifo_qopt_offload qopt{command, sch->handle, sch->parent, {&sch->bstats, &sch->qstats}};
    return dev->netdev_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_FIFO, &qopt);
}

int fifo_init(Qdisc* sch, nlattr* opt, netlink_ext_ack*)
{
    int err = __fifo_init(sch, opt);
    if (err)
        return err;
    // The result is ignored, because a driver without offload must not make the setup fail.
    fifo_offload(sch, TC_FIFO_REPLACE);
    return 0;
}

int fifo_hd_init(Qdisc* sch, nlattr* opt, netlink_ext_ack*) { return __fifo_init(sch, opt); }

void fifo_destroy(Qdisc* sch) { fifo_offload(sch, TC_FIFO_DESTROY); }

int __fifo_dump(Qdisc* sch, sk_buff* skb)
{
    tc_fifo_qopt opt{sch->limit};
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return int(skb->len);
}

// The driver's counts are added to the instance's own, and its answer
// decides whether the instance is reported as in hardware.
int fifo_dump(Qdisc* sch, sk_buff* skb)
{
    tc_fifo_qopt_offload qopt{TC_FIFO_STATS, sch->handle, sch->parent, {&sch->bstats, &sch->qstats}};
    int err = qdisc_offload_dump_helper(sch, TC_SETUP_QDISC_FIFO, &qopt);
    if (err)
        return err;
    return __fifo_dump(sch, skb);
}

int fifo_hd_dump(Qdisc* sch, sk_buff* skb) { return __fifo_dump(sch, skb); }

int blackhole_enqueue(sk_buff* skb, Qdisc* sch, sk_buff** to_free)
{
    qdisc_drop(skb, sch, to_free);
    // Replaces the result of qdisc_drop: the sender sees success, and the bypass flag says that
    // nothing was queued.
    return NET_XMIT_SUCCESS | NET_XMIT_BYPASS;
}

sk_buff* blackhole_dequeue(Qdisc*) { return nullptr; }

}  // namespace

constinit Qdisc_ops pfifo_qdisc_ops = {
    .id = "pfifo",
    .enqueue = pfifo_enqueue,
    .dequeue = qdisc_dequeue_head,
    .peek = qdisc_peek_head,
    .init = fifo_init,
    .reset = qdisc_reset_queue,
    .destroy = fifo_destroy,
    .change = fifo_init,
    .dump = fifo_dump,
};

constinit Qdisc_ops bfifo_qdisc_ops = {
    .id = "bfifo",
    .enqueue = bfifo_enqueue,
    .dequeue = qdisc_dequeue_head,
    .peek = qdisc_peek_head,
    .init = fifo_init,
    .reset = qdisc_reset_queue,
    .destroy = fifo_destroy,
    .change = fifo_init,
    .dump = fifo_dump,
};

// Its init and dump do not call the driver, so it needs no destroy hook to undo an offload.
constinit Qdisc_ops pfifo_head_drop_qdisc_ops = {
    .id = "pfifo_head_drop",
    .enqueue = pfifo_tail_enqueue,
    .dequeue = qdisc_dequeue_head,
    .peek = qdisc_peek_head,
    .init = fifo_hd_init,
    .reset = qdisc_reset_queue,
    .change = fifo_hd_init,
    .dump = fifo_hd_dump,
};

constinit Qdisc_ops blackhole_qdisc_ops = {
    .id = "blackhole",
    .enqueue = blackhole_enqueue,
    .dequeue = blackhole_dequeue,
    .peek = blackhole_dequeue,
};

int fifo_set_limit(Qdisc* q, unsigned int limit)
{
    // Skipping the first letter lets "pfifo", "bfifo" and "pfifo_head_drop" all match. Other kinds
    // return 0 with their limit untouched.
    if (strncmp(q->ops->id + 1, "fifo", 4) != 0 || !q->ops->change)
        return 0;
    auto* nla = static_cast<nlattr*>(kmalloc(nla_attr_size(sizeof(tc_fifo_qopt)), GFP_KERNEL));
    if (!nla)
        return -ENOMEM;
    nla->nla_type = 36;
    nla->nla_len = u16(nla_attr_size(sizeof(tc_fifo_qopt)));
    static_cast<tc_fifo_qopt*>(nla_data(nla))->limit = limit;
    int ret = q->ops->change(q, nla, nullptr);
    // The attribute can go at once, since __fifo_init has copied the limit out of it.
    kfree(nla);
    return ret;
}

// Returns a new instance or an ERR_PTR value, not null, so callers must test with IS_ERR. If the
// limit cannot be set, the new instance is put again before the error is returned.
Qdisc* fifo_create_dflt(Qdisc* sch, Qdisc_ops* ops, unsigned int limit, netlink_ext_ack* extack)
{
    Qdisc* q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1), extack);
    if (!q)
        return static_cast<Qdisc*>(ERR_PTR(-ENOMEM));
    int err = fifo_set_limit(q, limit);
    if (err < 0) {
        qdisc_put(q);
        return static_cast<Qdisc*>(ERR_PTR(err));
    }
    return q;
}

namespace {
int blackhole_init() { return register_qdisc(&blackhole_qdisc_ops); }
device_initcall(blackhole_init);
}  // namespace

EXPORT_SYMBOL(bfifo_qdisc_ops);
EXPORT_SYMBOL(pfifo_qdisc_ops);

}  // namespace orvek
