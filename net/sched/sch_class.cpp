// The class requests RTM_NEWTCLASS, RTM_DELTCLASS and RTM_GETTCLASS with
// the class dump: which instance a class belongs to follows from the
// request's parent and handle; the kind's class operations do the work,
// RTNLGRP_TC hears of it and the filters are re-bound.
#include <orvek/errno.h>
#include <orvek/gen_stats.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/wait.h>

#include "sch_internal.h"

namespace orvek {

namespace {

// Answers requests to create, change, delete, fetch and dump traffic classes. A request is
// resolved to an instance and then to a class, an opaque number in which 0 means none, and the
// kind's class operations act on it. One fill routine builds the message for notifications,
// replies and dumps alike. A dump spans several calls, with the instance position in cb->args[0]
// and the class position in cb->args[1].
int tc_fill_tclass(sk_buff* skb, Qdisc* q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event,
                   netlink_ext_ack* extack)
{
    const Qdisc_class_ops* cl_ops = q->ops->cl_ops;
    cond_resched();
    // Remembers the end of the buffer, so that a failed fill is cut off whole; in a dump, earlier
    // classes in the same buffer stay intact.
    u8* b = skb_tail_pointer(skb);
    tcmsg* tcm;
    nlmsghdr* nlh = tc_msg_start(skb, q, portid, seq, flags, event, &tcm);
    if (!nlh)
        goto fail;
    {
        // Set before the kind's dump hook runs, so the hook can put a parent class in its place.
        tcm->tcm_parent = q->handle;
        if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
            goto fail;
        stats_dump d;
        if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0)
            goto fail;
        if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
            goto fail;
        if (gnet_stats_finish_copy(&d) < 0)
            goto fail;
        if (int len = tc_msg_end(skb, nlh, extack); len >= 0)
            return len;
    }
fail:
    nlmsg_trim(skb, b);
    return -1;
}

// Also serves as the reply to RTM_GETTCLASS, which is why the caller passes the event. The buffer
// is freed here if filling fails, and otherwise rtnetlink_send takes it over.
int tclass_notify(struct net* net, sk_buff* oskb, nlmsghdr* n, Qdisc* q, unsigned long cl, int event,
                  netlink_ext_ack* extack)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tc_fill_tclass(skb, q, cl, portid, n->nlmsg_seq, 0, event, extack) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

// The message is filled before the class goes, as the kind may free it.
int tclass_del_notify(struct net* net, const Qdisc_class_ops* cops, sk_buff* oskb, nlmsghdr* n, Qdisc* q,
                      unsigned long cl, netlink_ext_ack* extack)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    if (!cops->del)
        return -EOPNOTSUPP;
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tc_fill_tclass(skb, q, cl, portid, n->nlmsg_seq, 0, RTM_DELTCLASS, extack) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int err = cops->del(q, cl, extack);
    if (err) {
        // The class is still there, so the prepared message is discarded and no listener hears of
        // a deletion.
        kfree_skb(skb);
        return err;
    }
    return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

}  // namespace

int tc_ctl_tclass(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tca[TCA_MAX + 1];
    tcmsg* tcm;
    net_device* dev;
    int err = tc_parse_request(skb, n, tca, &tcm, &dev, extack);
    if (err < 0)
        return err;
    u32 portid = tcm->tcm_parent;
    u32 clid = tcm->tcm_handle;
    u32 qid = TC_H_MAJ(clid);

    // The instance: from the handle's major, else the parent's, else the
    // root; a parent then names a class of that instance.
    if (portid != TC_H_ROOT) {
        u32 qid1 = TC_H_MAJ(portid);
        // When both ids carry a major number they must agree; otherwise the one that is present
        // decides. Parent 1:10 with handle 0:20 gives instance 1:0, and the handle is completed to
        // 1:20 below.
        if (qid && qid1) {
            if (qid != qid1)
                return -EINVAL;
        } else if (qid1) {
            qid = qid1;
        } else if (qid == 0) {
            qid = dev->qdisc->handle;
        }
        // A parent of 0 is left alone, so that the kind can still tell that none was named.
        if (portid)
            portid = TC_H_MAKE(qid, portid);
    } else if (qid == 0) {
        qid = dev->qdisc->handle;
    }
    Qdisc* q = qdisc_lookup(dev, qid);
    if (!q)
        return -ENOENT;
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;

    // With the root as parent, a handle of 0 means the instance's own id. Otherwise it stays 0, no
    // lookup is made, and only a creation can go on.
    if (clid == 0) {
        if (portid == TC_H_ROOT)
            clid = qid;
    } else {
        clid = TC_H_MAKE(qid, clid);
    }
    unsigned long cl = clid ? cops->find(q, clid) : 0;

    if (cl == 0) {
        if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
    } else {
        switch (n->nlmsg_type) {
        case RTM_NEWTCLASS:
            if (n->nlmsg_flags & NLM_F_EXCL)
                return -EEXIST;
            break;
        case RTM_DELTCLASS:
            err = tclass_del_notify(net, cops, skb, n, q, cl, extack);
            // The filters let go of the class asked for, whatever the
            // deletion gave.
            tc_bind_tclass(q, portid, clid, 0);
            return err;
        case RTM_GETTCLASS:
            // The class is reported as RTM_NEWTCLASS, the type that the dump uses too.
            return tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS, extack);
        default:
            return -EINVAL;
        }
    }

    if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
        nl_set_err_msg(extack, "Shared blocks are not supported for classes");
        return -EOPNOTSUPP;
    }
    if (clid == TC_H_ROOT) {
        nl_set_err_msg(extack, "Cannot create traffic class with classid TC_H_ROOT");
        return -EINVAL;
    }
    // Starts as the class found, or 0, and the kind's change hook may replace it. A difference
    // afterwards means a new class, which the filters must be bound to.
    unsigned long new_cl = cl;
    err = -EOPNOTSUPP;
    if (cops->change)
        err = cops->change(q, clid, portid, tca, &new_cl, extack);
    if (err == 0) {
        // The result is ignored, as the change has been made whether or not the listeners could be
        // told.
        tclass_notify(net, skb, n, q, new_cl, RTM_NEWTCLASS, extack);
        if (cl != new_cl)
            tc_bind_tclass(q, portid, clid, new_cl);
    }
    return err;
}

// ---- Dump ----------------------------------------------------------------------------------

namespace {

struct qdisc_dump_args {
    // Must stay first, because qdisc_class_dump gets a pointer to it and casts that back to the
    // whole struct.
    qdisc_walker w;
    sk_buff* skb;
    netlink_callback* cb;
};

int qdisc_class_dump(Qdisc* q, unsigned long cl, qdisc_walker* arg)
{
    auto* a = reinterpret_cast<qdisc_dump_args*>(arg);
    return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                          RTM_NEWTCLASS, nullptr);
}

// Counts the instance in *t_p even when it is passed over, so that positions mean the same in the
// next call. If the third instance fills the buffer after 40 classes, args[0] is 2 and args[1] is
// 40; the next call passes over two instances and skips 40 classes in the third.
int tc_dump_tclass_qdisc(Qdisc* q, sk_buff* skb, const tcmsg* tcm, netlink_callback* cb, int* t_p, int s_t)
{
    if (tc_qdisc_dump_ignore(q, false) || *t_p < s_t || !q->ops->cl_ops ||
        (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
        (*t_p)++;
        return 0;
    }
    // Past the resumed instance the saved class position no longer applies and must be cleared, or
    // the next instance would lose its first classes.
    if (*t_p > s_t)
        for (int i = 1; i < 6; i++)
            cb->args[i] = 0;
    qdisc_dump_args arg{};
    arg.w.fn = qdisc_class_dump;
    arg.skb = skb;
    arg.cb = cb;
    arg.w.skip = int(cb->args[1]);
    arg.w.count = 0;
    q->ops->cl_ops->walk(q, &arg.w);
    cb->args[1] = arg.w.count;
    // Returning before the count is raised makes the next call resume at this same instance.
    if (arg.w.stop)
        return -1;
    (*t_p)++;
    return 0;
}

int tc_dump_tclass_root(Qdisc* root, sk_buff* skb, const tcmsg* tcm, netlink_callback* cb, int* t_p, int s_t,
                        bool recur)
{
    if (!root)
        return 0;
    // The root comes first and separately, as it is not in the device hash.
    if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
        return -1;
    net_device* dev = qdisc_dev(root);
    if (!dev || !recur)
        return 0;
    // A parent in the request narrows the dump to one instance, so a single lookup replaces the
    // walk over the hash.
    if (tcm->tcm_parent) {
        Qdisc* q = qdisc_match_from_root(root, TC_H_MAJ(tcm->tcm_parent));
        if (q && q != root && tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
            return -1;
        return 0;
    }
    for (hlist_head& bucket : dev->qdisc_hash) {
        Qdisc* q;
        hlist_for_each_entry(q, &bucket, hash_node)
            if (tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
                return -1;
    }
    return 0;
}

}  // namespace

int tc_dump_tclass(sk_buff* skb, netlink_callback* cb)
{
    if (nlmsg_len(cb->nlh) < int(sizeof(tcmsg)))
        return 0;
    const auto* tcm = static_cast<const tcmsg*>(nlmsg_data(cb->nlh));
    net_device* dev = dev_get_by_index(sock_net(skb->sk), tcm->tcm_ifindex);
    if (!dev)
        return 0;
    int s_t = int(cb->args[0]);
    int t = 0;
    // The ingress instance follows only if the buffer has not filled up. It is dumped without
    // recursion, since the hash belongs to the device and has been walked already.
    if (tc_dump_tclass_root(dev->qdisc, skb, tcm, cb, &t, s_t, true) >= 0 && dev->ingress_queue)
        tc_dump_tclass_root(dev->ingress_queue->qdisc_sleeping, skb, tcm, cb, &t, s_t, false);
    cb->args[0] = t;
    dev_put(dev);
    // A length above 0 brings another call. Once all positions have been passed, the next call
    // adds nothing and returns 0, which ends the dump.
    return int(skb->len);
}

}  // namespace orvek
