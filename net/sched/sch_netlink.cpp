// The administrator's interface to queueing disciplines: RTM_NEWQDISC,
// RTM_DELQDISC and RTM_GETQDISC with its dump, the grafting of instances
// onto a device root, the ingress queue or a class, the notifications of
// every change to RTNLGRP_TC, and the helpers through which kinds talk to
// offloading drivers.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gen_stats.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/wait.h>

#include "sch_internal.h"

namespace orvek {

namespace {

// The returned table is zero-initialised, so an attribute without an entry here keeps a zero kind.
// TCA_OPTIONS is one of these: its layout differs from kind to kind, and it is handed as it came
// to the kind's init or change.
constexpr tca_policy_table make_tca_policy()
{
    tca_policy_table t{};
    t.p[TCA_KIND].kind = nla_kind_string;
    t.p[TCA_RATE].kind = nla_kind_binary;
    t.p[TCA_RATE].len = 2;
    t.p[TCA_STAB].kind = nla_kind_nested;
    t.p[TCA_DUMP_INVISIBLE].kind = nla_kind_flag;
    t.p[TCA_CHAIN].kind = nla_kind_u32;
    t.p[TCA_INGRESS_BLOCK].kind = nla_kind_u32;
    t.p[TCA_EGRESS_BLOCK].kind = nla_kind_u32;
    return t;
}

// Automatic handles: majors from 8001 on, one system-wide counter.
u32 autohandle = 0x80000000u;

}  // namespace

const tca_policy_table rtm_tca_policy = make_tca_policy();

// On success the entries of tca point into the request itself, and an attribute the sender left
// out is a null pointer, which callers test directly. The device comes back without a reference of
// its own, so it may be used only while RTNL stays held; tc_modify_qdisc parses again after any
// step that dropped the lock.
int tc_parse_request(sk_buff* skb, nlmsghdr* n, nlattr** tca, tcmsg** tcm, net_device** dev,
                     netlink_ext_ack* extack)
{
    // This has to come first: both the attribute offset and the later read of the tcmsg assume
    // that the fixed header is really present.
    if (n->nlmsg_len < NLMSG_HDRLEN + sizeof(tcmsg)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tca, TCA_MAX, nlmsg_attrdata(n, sizeof(tcmsg)), nlmsg_attrlen(n, sizeof(tcmsg)),
                          rtm_tca_policy.p, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    *tcm = static_cast<tcmsg*>(nlmsg_data(n));
    *dev = __dev_get_by_index(sock_net(skb->sk), (*tcm)->tcm_ifindex);
    return *dev ? 0 : -ENODEV;
}

// Built-in instances stay hidden whatever the caller asks. Invisible ones appear only when a dump
// carried TCA_DUMP_INVISIBLE; notifications pass false and so leave them out.
bool tc_qdisc_dump_ignore(const Qdisc* q, bool dump_invisible)
{
    if (q->flags & QF_BUILTIN)
        return true;
    return (q->flags & QF_INVISIBLE) && !dump_invisible;
}

// ---- Messages ------------------------------------------------------------------------------

nlmsghdr* tc_msg_start(sk_buff* skb, const Qdisc* q, u32 portid, u32 seq, u16 flags, int event, tcmsg** tcm)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        return nullptr;
    *tcm = static_cast<tcmsg*>(nlmsg_data(nlh));
    **tcm = {};
    (*tcm)->tcm_ifindex = qdisc_dev(q)->ifindex;
    (*tcm)->tcm_handle = q->handle;
    if (nla_put_string(skb, TCA_KIND, q->ops->id))
        return nullptr;
    return nlh;
}

// Closes the message, adding any text held in extack as a warning attribute. The result is the
// length of the whole buffer, earlier messages included, not of this message alone; a negative
// value means the warning did not fit.
int tc_msg_end(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    if (extack && extack->_msg && nla_put_string(skb, TCA_EXT_WARN_MSG, extack->_msg))
        return -1;
    nlmsg_end(skb, nlh);
    return int(skb->len);
}

// Appends one complete message for q, or nothing at all: every failure goes through the trim at
// the end. A dump depends on this, since a buffer that fills up must still end on a whole message
// while the instance is sent again in the next one. clid is what gets reported as the parent,
// which lets a notification name the place in the request.
int tc_fill_qdisc(sk_buff* skb, Qdisc* q, u32 clid, u32 portid, u32 seq, u16 flags, int event,
                  netlink_ext_ack* extack)
{
    cond_resched();
    // Remembered before anything is written, so that the failure path can cut off a half-built
    // message and keep those in front of it.
    u8* b = skb_tail_pointer(skb);
    tcmsg* tcm;
    nlmsghdr* nlh = tc_msg_start(skb, q, portid, seq, flags, event, &tcm);
    if (!nlh)
        goto fail;
    {
        tcm->tcm_parent = clid;
        tcm->tcm_info = refcount_read(&q->refcnt);
        if (q->ops->ingress_block_get) {
            // Zero stands for no shared block and is left out of the message, which is why
            // qdisc_block_indexes_set refuses it as an index.
            u32 block = q->ops->ingress_block_get(q);
            if (block && nla_put_u32(skb, TCA_INGRESS_BLOCK, block))
                goto fail;
        }
        if (q->ops->egress_block_get) {
            u32 block = q->ops->egress_block_get(q);
            if (block && nla_put_u32(skb, TCA_EGRESS_BLOCK, block))
                goto fail;
        }
        // The dump callback runs before the offload flag is written below, because a kind may
        // refresh QF_OFFLOADED from its dump through qdisc_offload_dump_helper. With the order
        // reversed the message would carry the state of the previous query.
        if (q->ops->dump && q->ops->dump(q, skb) < 0)
            goto fail;
        if (nla_put_u8(skb, TCA_HW_OFFLOAD, (q->flags & QF_OFFLOADED) ? 1 : 0))
            goto fail;
        if (const qdisc_size_table* stab = q->stab) {
            nlattr* nest = nla_nest_start_noflag(skb, TCA_STAB);
            if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts))
                goto fail;
            nla_nest_end(skb, nest);
        }
        qdisc_dump_counters c = qdisc_counters_for_dump(q);
        stats_dump d;
        // Opens the statistics in both layouts, the nested TCA_STATS2 and the older TCA_STATS with
        // TCA_XSTATS. Everything up to gnet_stats_finish_copy adds to this one dump state, so the
        // kind's own figures and the generic counters must be copied between the two calls.
        if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0)
            goto fail;
        if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
            goto fail;
        if (gnet_stats_copy_basic(&d, c.cpu_bstats, &q->bstats, true) < 0 ||
            gnet_stats_copy_rate_est(&d, &q->rate_est) < 0 ||
            gnet_stats_copy_queue(&d, c.cpu_qstats, &q->qstats, c.qlen) < 0)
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

// Puts up to two messages in one buffer: a deletion for old, then a creation for nw, marked
// NLM_F_REPLACE when there was an old one. Without a request, port and sequence number are 0. If
// both instances are hidden or absent the buffer stays empty, is freed and -EINVAL comes back; the
// callers here ignore the result, so a lost notification does not undo the change.
int qdisc_notify(struct net* net, sk_buff* oskb, nlmsghdr* n, u32 clid, Qdisc* old, Qdisc* nw,
                 netlink_ext_ack* extack)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    u32 seq = n ? n->nlmsg_seq : 0;
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (old && !tc_qdisc_dump_ignore(old, false) &&
        tc_fill_qdisc(skb, old, clid, portid, seq, 0, RTM_DELQDISC, extack) < 0)
        goto err;
    if (nw && !tc_qdisc_dump_ignore(nw, false) &&
        tc_fill_qdisc(skb, nw, clid, portid, seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC, extack) < 0)
        goto err;
    // rtnetlink_send takes over the buffer, so the free below is reached only when nothing was
    // sent.
    if (skb->len)
        return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_ECHO));
err:
    kfree_skb(skb);
    return -EINVAL;
}

namespace {

// The message is built first because it reads the handle, kind and counters of old, which the put
// may free. The put is done even if the notification failed.
void notify_and_destroy(struct net* net, sk_buff* skb, nlmsghdr* n, u32 clid, Qdisc* old, Qdisc* nw,
                        netlink_ext_ack* extack)
{
    if (nw || old)
        qdisc_notify(net, skb, n, clid, old, nw, extack);
    if (old)
        qdisc_put(old);
}

// Built-in instances are not counted, so they are left alone here. Every other new pointer to an
// instance needs one reference of its own.
void qdisc_refcount_inc(Qdisc* q)
{
    if (!(q->flags & QF_BUILTIN))
        refcount_inc(&q->refcnt);
}

// A lockless instance under a locked parent runs under the parent's lock
// and so keeps plain counters.
void qdisc_clear_nolock(Qdisc* sch)
{
    sch->flags &= ~QF_NOLOCK;
    if (!(sch->flags & QF_CPUSTATS))
        return;
    // A rate estimator samples the records it was given: it moves to the
    // plain counters, which take over what the per-CPU ones hold, before
    // those are freed.
    local_bh_disable();
    u64 bytes, packets;
    gnet_stats_basic_sync_read(sch->cpu_bstats, &bytes, &packets);
    _bstats_update(&sch->bstats, bytes, packets);
    if (sch->rate_est)
        sch->rate_est->cpu_bstats = nullptr;
    local_bh_enable();
    kfree(sch->cpu_bstats);
    kfree(sch->cpu_qstats);
    sch->cpu_bstats = nullptr;
    sch->cpu_qstats = nullptr;
    sch->flags &= ~QF_CPUSTATS;
}

}  // namespace

// ---- Offload -------------------------------------------------------------------------------

int qdisc_offload_dump_helper(Qdisc* sch, int type, void* type_data)
{
    net_device* dev = qdisc_dev(sch);
    sch->flags &= ~QF_OFFLOADED;
    if (!(dev->features & NETIF_F_HW_TC) || !dev->netdev_ops->ndo_setup_tc)
        return 0;
    int err = dev->netdev_ops->ndo_setup_tc(dev, type, type_data);
    if (err == -EOPNOTSUPP)
        return 0;
    if (!err)
        sch->flags |= QF_OFFLOADED;
    return err;
}

// Tells the driver about a graft without being able to stop it: the function returns nothing, and
// a refusal at most leaves a message in extack. That message appears only when a real new instance
// is being installed and at least one of the three involved was offloaded; for software-only
// setups a refusal is no news.
void qdisc_offload_graft_helper(net_device* dev, Qdisc* sch, Qdisc* nw, Qdisc* old, int type, void* type_data,
                                netlink_ext_ack* extack)
{
    if (!(dev->features & NETIF_F_HW_TC) || !dev->netdev_ops->ndo_setup_tc)
        return;
    int err = dev->netdev_ops->ndo_setup_tc(dev, type, type_data);
    bool any_offloaded = (nw && (nw->flags & QF_OFFLOADED)) || (sch && (sch->flags & QF_OFFLOADED)) ||
                         (old && (old->flags & QF_OFFLOADED));
    if (err && nw && nw != &noop_qdisc && any_offloaded)
        nl_set_err_msg(extack, "Offloading graft operation failed.");
}

// The result is zeroed before the driver is asked, so a driver without ndo_setup_tc, or one that
// leaves the structure untouched, reads as having no capabilities.
void qdisc_offload_query_caps(net_device* dev, int type, void* caps, unsigned int caps_len)
{
    memset(caps, 0, caps_len);
    if (dev->netdev_ops->ndo_setup_tc) {
        tc_query_caps_base base = {.type = type, .caps = caps};
        dev->netdev_ops->ndo_setup_tc(dev, TC_QUERY_CAPS, &base);
    }
}

namespace {

// nw is null on deletion and the driver then sees handle 0. The direction is taken from whichever
// instance is present, so removing an ingress instance is still announced as ingress.
void qdisc_offload_graft_root(net_device* dev, Qdisc* nw, Qdisc* old, netlink_ext_ack* extack)
{
    tc_root_qopt_offload graft_offload = {
        .command = TC_ROOT_GRAFT,
        .handle = nw ? nw->handle : 0,
        .ingress = (nw && (nw->flags & QF_INGRESS)) || (old && (old->flags & QF_INGRESS)),
    };
    qdisc_offload_graft_helper(dev, nullptr, nw, old, TC_SETUP_ROOT_QDISC, &graft_offload, extack);
}

// ---- Grafting ------------------------------------------------------------------------------

Qdisc* qdisc_leaf(Qdisc* p, u32 classid, netlink_ext_ack* extack)
{
    const Qdisc_class_ops* cops = p->ops->cl_ops;
    if (!cops) {
        nl_set_err_msg(extack, "Parent qdisc is not classful");
        return static_cast<Qdisc*>(ERR_PTR(-EOPNOTSUPP));
    }
    unsigned long cl = cops->find(p, classid);
    if (!cl) {
        nl_set_err_msg(extack, "Specified class not found");
        return static_cast<Qdisc*>(ERR_PTR(-ENOENT));
    }
    return cops->leaf(p, cl);
}

// The walker must remain the first member: check_loop_fn receives only a pointer to it and casts
// that back to the whole structure.
struct check_loop_arg {
    qdisc_walker w;
    Qdisc* p;
    int depth;
};

int check_loop_fn(Qdisc* q, unsigned long cl, qdisc_walker* w);

// Searches the tree below q for p, to refuse putting q under its own descendant. If 1: holds 2:
// and a request wants 1: grafted below 2:, the walk from 1: meets 2: and reports -ELOOP. A
// classless q has nothing below it and passes at once. The verdict arrives through w.stop, so it
// relies on the kind's walk setting that field when the callback returns an error.
int check_loop(Qdisc* q, Qdisc* p, int depth)
{
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops)
        return 0;
    check_loop_arg arg{};
    arg.w.fn = check_loop_fn;
    arg.p = p;
    arg.depth = depth;
    cops->walk(q, &arg.w);
    return arg.w.stop ? -ELOOP : 0;
}

int check_loop_fn(Qdisc* q, unsigned long cl, qdisc_walker* w)
{
    auto* arg = reinterpret_cast<check_loop_arg*>(w);
    Qdisc* leaf = q->ops->cl_ops->leaf(q, cl);
    if (!leaf)
        return 0;
    // The depth limit bounds the recursion, and so stack use, even if p is never met. The first
    // call has depth 0, so leaves are followed through depth 7, and a leaf found at depth 8 counts
    // as a loop.
    if (leaf == arg->p || arg->depth > 7)
        return -ELOOP;
    return check_loop(leaf, arg->p, arg->depth + 1);
}

}  // namespace

// Installs nw, or removes what is there if nw is null. Without a parent it works on the whole
// device, either the transmit root or the ingress queue; with one it works on the class classid.
// On success the caller's reference to nw has passed to the tree; on error the caller still owns
// it and must put it, as tc_modify_qdisc does. In the class case the replaced instance comes from
// the parent's graft callback, not from the old argument.
int qdisc_graft(net_device* dev, Qdisc* parent, sk_buff* skb, nlmsghdr* n, u32 classid, Qdisc* nw, Qdisc* old,
                netlink_ext_ack* extack)
{
    struct net* net = dev_net(dev);
    if (!parent) {
        bool ingress = false;
        netdev_queue* dev_queue = nullptr;
        if (nw)
            nw->depth = 0;
        if ((old && (old->flags & QF_INGRESS)) || (nw && (nw->flags & QF_INGRESS))) {
            ingress = true;
            dev_queue = dev->ingress_queue;
            if (!dev_queue) {
                nl_set_err_msg(extack, "Device does not have an ingress queue");
                return -ENOENT;
            }
            // A successful refcount_dec_if_one already leaves the count at zero, so no error
            // return may follow from here on. If somebody else holds a reference, the count is
            // unchanged and the present instance stays in service.
            Qdisc* cur = dev_queue->qdisc_sleeping;
            // Filter requests hold references on the ingress instance
            // without RTNL: replace it only when nobody else does.
            if (!(cur->flags & QF_BUILTIN) && !refcount_dec_if_one(&cur->refcnt)) {
                nl_set_err_msg(extack, "Current ingress or clsact Qdisc has ongoing filter requests");
                return -EBUSY;
            }
        }
        // A running device is stopped before its queue pointers change and started again at the
        // end, so that packets do not pass through a half-replaced set of queues.
        if (dev->flags & IFF_UP)
            dev_deactivate(dev);
        qdisc_offload_graft_root(dev, nw, old, extack);
        if (!ingress) {
            // A kind with an attach callback fills the transmit queues itself, further down, so
            // the loop is only for a single instance shared by all of them.
            if (!(nw && nw->ops->attach)) {
                // The reference the caller brought covers queue 0, each further queue takes one
                // more, and dev->qdisc takes another below. With 4 transmit queues this adds 3 and
                // 1, so together with the caller's own 5 references are in use. The instance each
                // queue held before is put as it is replaced.
                for (unsigned i = 0; i < dev->num_tx_queues; i++) {
                    Qdisc* o = dev_graft_qdisc(netdev_get_tx_queue(dev, i), nw);
                    if (nw && i > 0)
                        qdisc_refcount_inc(nw);
                    qdisc_put(o);
                }
            }
            Qdisc* o = dev->qdisc;
            if (nw && !nw->ops->attach)
                qdisc_refcount_inc(nw);
            // Deletion leaves noop_qdisc here, so dev->qdisc is not null afterwards.
            rcu_assign_pointer(dev->qdisc, nw ? nw : &noop_qdisc);
            notify_and_destroy(net, skb, n, classid, o, nw, extack);
            if (nw && nw->ops->attach)
                nw->ops->attach(nw);
        } else {
            // The order differs from the root case: the old instance is unhooked, announced and
            // torn down before the new one goes in, so the two never serve the ingress queue
            // together. qdisc_destroy is used in place of qdisc_put because the last reference was
            // already dropped by the check above.
            Qdisc* o = dev_graft_qdisc(dev_queue, nullptr);
            qdisc_notify(net, skb, n, classid, o, nw, extack);
            qdisc_destroy(o);
            dev_graft_qdisc(dev_queue, nw);
        }
        if (dev->flags & IFF_UP)
            dev_activate(dev);
        return 0;
    }

    const Qdisc_class_ops* cops = parent->ops->cl_ops;
    // Must happen before the parent's graft makes the instance reachable, since the locking mode
    // and counters may not change under traffic.
    if (nw && (nw->flags & QF_NOLOCK) && !(parent->flags & QF_NOLOCK))
        qdisc_clear_nolock(nw);
    if (!cops || !cops->graft)
        return -EOPNOTSUPP;
    unsigned long cl = cops->find(parent, classid);
    if (!cl) {
        nl_set_err_msg(extack, "Specified class not found");
        return -ENOENT;
    }
    if (nw) {
        if (nw->ops == &noqueue_qdisc_ops) {
            nl_set_err_msg(extack, "Cannot assign noqueue to a class");
            return -EINVAL;
        }
        if (!(parent->flags & QF_MQROOT) && nw->stab) {
            nl_set_err_msg(extack, "STAB not supported on a non root");
            return -EINVAL;
        }
        // The root has depth 0 and each child one more than its parent. A parent at depth 6 is
        // still accepted and gives a child at 7; a parent at 7 is refused.
        if (parent->depth > 6) {
            nl_set_err_msg(extack, "Qdisc hierarchy is too deep");
            return -E2BIG;
        }
    }
    Qdisc* o = nullptr;
    int err = cops->graft(parent, cl, nw, &o, extack);
    if (err)
        return err;
    // Set only after the parent has accepted the instance, so a refused graft leaves its depth as
    // it was.
    if (nw)
        nw->depth = parent->depth + 1;
    notify_and_destroy(net, skb, n, classid, o, nw, extack);
    return 0;
}

// ---- Creation ------------------------------------------------------------------------------

namespace {

// Returns a free automatic handle or 0 if none is left; the caller turns 0 into -ENOSPC. The
// counter starts at 8000: and is advanced before use, so the first handle is 8001:. Since it is
// shared by all devices, a second device usually continues where the first stopped.
u32 qdisc_alloc_handle(net_device* dev)
{
    for (int i = 0x8000; i > 0; i--) {
        // Adding 0x10000 steps the major number and keeps the minor at 0. After fffe: the sum
        // would be ffff:, the major of TC_H_ROOT and TC_H_INGRESS, so the counter returns to 8000:
        // instead. That leaves 0x7fff majors, and 0x8000 rounds are enough to try each one.
        autohandle += TC_H_MAKE(0x10000u, 0);
        if (autohandle == TC_H_MAKE(TC_H_ROOT, 0))
            autohandle = TC_H_MAKE(0x80000000u, 0);
        if (!qdisc_lookup(dev, autohandle))
            return autohandle;
        cond_resched();
    }
    return 0;
}

int qdisc_block_indexes_set(Qdisc* sch, nlattr** tca, netlink_ext_ack* extack)
{
    if (tca[TCA_INGRESS_BLOCK]) {
        u32 block_index = nla_get_u32(tca[TCA_INGRESS_BLOCK]);
        if (!block_index) {
            nl_set_err_msg(extack, "Ingress block index cannot be 0");
            return -EINVAL;
        }
        if (!sch->ops->ingress_block_set) {
            nl_set_err_msg(extack, "Ingress block sharing is not supported");
            return -EOPNOTSUPP;
        }
        sch->ops->ingress_block_set(sch, block_index);
    }
    if (tca[TCA_EGRESS_BLOCK]) {
        u32 block_index = nla_get_u32(tca[TCA_EGRESS_BLOCK]);
        if (!block_index) {
            nl_set_err_msg(extack, "Egress block index cannot be 0");
            return -EINVAL;
        }
        if (!sch->ops->egress_block_set) {
            nl_set_err_msg(extack, "Egress block sharing is not supported");
            return -EOPNOTSUPP;
        }
        sch->ops->egress_block_set(sch, block_index);
    }
    return 0;
}

}  // namespace

// Builds an instance that is hashed but not yet grafted. It must be called with RTNL held, and may
// drop and retake it to load a module. A null return comes with the reason in errp, where -EAGAIN
// means that nothing was created and the whole request should be run again from parsing.
Qdisc* qdisc_create(net_device* dev, netdev_queue* dev_queue, u32 parent, u32 handle, nlattr** tca, int* errp,
                    netlink_ext_ack* extack)
{
    nlattr* kind = tca[TCA_KIND];
    Qdisc_ops* ops = qdisc_lookup_ops(kind);
    Qdisc* sch;
    int err;
    if (!ops && kind) {
        char name[16];
        if (nla_strscpy(name, kind, sizeof(name)) >= 0) {
            // The kind may come as a module: ask for it without RTNL, then
            // have the whole request run again, as the device and the tree
            // may have changed meanwhile.
            rtnl_unlock();
            request_module("sch_%s", name);
            rtnl_lock();
            ops = qdisc_lookup_ops(kind);
            if (ops) {
                // The lookup took a reference on the module. It is given back here because the
                // repeated request does its own lookup.
                module_put(ops->owner);
                *errp = -EAGAIN;
                return nullptr;
            }
        }
    }
    if (!ops) {
        nl_set_err_msg(extack, "Specified qdisc kind is unknown");
        *errp = -ENOENT;
        return nullptr;
    }
    // Up to this point only the module reference needs undoing. Once the instance exists, errors
    // leave through the labels at the end: free for a failure before init, destroy once init has
    // been called.
    sch = qdisc_alloc(dev_queue, ops, extack);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        *errp = int(PTR_ERR(sch));
        return nullptr;
    }
    sch->parent = parent;
    if (handle == TC_H_INGRESS) {
        if (!(sch->flags & QF_INGRESS)) {
            nl_set_err_msg(extack, "Specified parent ID is reserved for ingress and clsact Qdiscs");
            err = -EINVAL;
            goto free;
        }
        // The request passes the parent id as handle for ingress, and masking off its minor makes
        // the handle ffff:0.
        handle = TC_H_MAKE(TC_H_INGRESS, 0);
    } else {
        if (handle == 0) {
            handle = qdisc_alloc_handle(dev);
            if (handle == 0) {
                nl_set_err_msg(extack, "Maximum number of qdisc handles was exceeded");
                err = -ENOSPC;
                goto free;
            }
        }
        if (dev->num_tx_queues <= 1)
            sch->flags |= QF_ONETXQUEUE;
    }
    sch->handle = handle;
    // Has to precede init, where a kind may derive its default limit from tx_queue_len; with 0
    // such a queue could hold nothing.
    if ((dev->priv_flags & IFF_NO_QUEUE) && dev->tx_queue_len == 0) {
        WRITE_ONCE(dev->tx_queue_len, 1000u);
        netdev_info(dev, "Caught tx_queue_len zero misconfig\n");
    }
    // The block indexes are stored before init runs, so that init can already bind to the chosen
    // blocks.
    err = qdisc_block_indexes_set(sch, tca, extack);
    if (err)
        goto free;
    if (tca[TCA_STAB]) {
        qdisc_size_table* stab = qdisc_get_stab(tca[TCA_STAB], extack);
        if (IS_ERR(stab)) {
            err = int(PTR_ERR(stab));
            goto free;
        }
        rcu_assign_pointer(sch->stab, stab);
    }
    if (ops->init) {
        // A failed init also goes to destroy, so a kind's destroy must cope with an instance that
        // was only partly set up.
        err = ops->init(sch, tca[TCA_OPTIONS], extack);
        if (err)
            goto destroy;
    }
    // A multi-queue root is refused an estimator here, whereas qdisc_change silently skips the
    // attribute for it. As this is the last step that can fail, the unwinding below never has an
    // estimator to stop.
    if (tca[TCA_RATE]) {
        if (sch->flags & QF_MQROOT) {
            nl_set_err_msg(extack, "Cannot attach rate estimator to a multi-queue root qdisc");
            err = -EOPNOTSUPP;
            goto destroy;
        }
        err = gen_new_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, true, tca[TCA_RATE]);
        if (err) {
            nl_set_err_msg(extack, "Failed to generate new estimator");
            goto destroy;
        }
    }
    // Hashing comes last, so qdisc_lookup cannot find an instance that might still be torn down.
    qdisc_hash_add(sch, false);
    return sch;

destroy:
    if (ops->destroy)
        ops->destroy(sch);
    qdisc_put_stab(sch->stab);
    sch->stab = nullptr;
free:
    dev_put(dev);
    qdisc_free_rcu(sch);
    module_put(ops->owner);
    *errp = err;
    return nullptr;
}

namespace {

// Without TCA_OPTIONS the kind is not consulted at all, and only the size table and the estimator
// are handled.
int qdisc_change(Qdisc* sch, nlattr** tca, netlink_ext_ack* extack)
{
    if (tca[TCA_OPTIONS]) {
        if (!sch->ops->change) {
            nl_set_err_msg(extack, "Change operation not supported by specified qdisc");
            return -EINVAL;
        }
        if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
            nl_set_err_msg(extack, "Change of blocks is not supported");
            return -EOPNOTSUPP;
        }
        int err = sch->ops->change(sch, tca[TCA_OPTIONS], extack);
        if (err)
            return err;
    }
    // The table is replaced on every change, so a request without TCA_STAB removes the present
    // one. The new pointer is published before the old table is released, so readers are not led
    // to a released one.
    qdisc_size_table* stab = nullptr;
    if (tca[TCA_STAB]) {
        stab = qdisc_get_stab(tca[TCA_STAB], extack);
        if (IS_ERR(stab))
            return int(PTR_ERR(stab));
    }
    qdisc_size_table* ostab = sch->stab;
    rcu_assign_pointer(sch->stab, stab);
    qdisc_put_stab(ostab);
    // Best effort: the instance keeps working without a new estimate.
    if (tca[TCA_RATE] && !(sch->flags & QF_MQROOT))
        gen_replace_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, true, tca[TCA_RATE]);
    return 0;
}

// A request that names no kind agrees with any instance.
bool kind_differs(const nlattr* kind, const Qdisc* q) { return kind && nla_strcmp(kind, q->ops->id); }

// ---- Requests ------------------------------------------------------------------------------

int tc_modify_qdisc(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
// Reached again after a module was loaded with RTNL released. Everything from the device lookup on
// is repeated, since none of the pointers found earlier may be relied upon.
replay:
    nlattr* tca[TCA_MAX + 1];
    tcmsg* tcm;
    net_device* dev;
    int err = tc_parse_request(skb, n, tca, &tcm, &dev, extack);
    if (err < 0)
        return err;
    u32 clid = tcm->tcm_parent;
    Qdisc* q = nullptr;
    Qdisc* p = nullptr;

    if (clid) {
        if (clid != TC_H_ROOT) {
            if (clid != TC_H_INGRESS) {
                p = qdisc_lookup(dev, TC_H_MAJ(clid));
                // A class id with major 0, such as 0:5, names no parent instance.
                if (!TC_H_MAJ(clid) || !p) {
                    nl_set_err_msg(extack, "Failed to find specified qdisc");
                    return -ENOENT;
                }
                q = qdisc_leaf(p, clid, extack);
                if (IS_ERR(q))
                    return int(PTR_ERR(q));
            } else if (netdev_queue* iq = dev_ingress_queue_create(dev)) {
                q = iq->qdisc_sleeping;
            }
        } else {
            q = dev->qdisc;
        }
        // An automatic default instance counts as none.
        if (q && q->handle == 0)
            q = nullptr;

        // Skipped when the handle names the instance already in place, which leads straight to a
        // change. With 1: at the root, a request for handle 1: changes it, one for 2: is an
        // override and needs NLM_F_REPLACE, and one without a handle means whatever is there.
        if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
            if (tcm->tcm_handle) {
                if (q && !(n->nlmsg_flags & NLM_F_REPLACE)) {
                    nl_set_err_msg(extack, "NLM_F_REPLACE needed to override");
                    return -EEXIST;
                }
                if (TC_H_MIN(tcm->tcm_handle)) {
                    nl_set_err_msg(extack, "Invalid minor handle");
                    return -EINVAL;
                }
                // The handle may belong to an instance elsewhere on the device. It is then reused
                // rather than created, but only under the same parent, with the same kind and
                // without forming a loop.
                q = qdisc_lookup(dev, tcm->tcm_handle);
                if (!q)
                    goto create_n_graft;
                if (q->parent != tcm->tcm_parent) {
                    nl_set_err_msg(extack, "Cannot move an existing qdisc to a different parent");
                    return -EINVAL;
                }
                if (n->nlmsg_flags & NLM_F_EXCL) {
                    nl_set_err_msg(extack, "Exclusivity flag on, cannot override");
                    return -EEXIST;
                }
                if (kind_differs(tca[TCA_KIND], q)) {
                    nl_set_err_msg(extack, "Invalid qdisc name");
                    return -EINVAL;
                }
                if (q->flags & QF_INGRESS) {
                    nl_set_err_msg(extack, "Cannot regraft ingress or clsact Qdiscs");
                    return -EINVAL;
                }
                if (q == p || (p && check_loop(q, p, 0))) {
                    nl_set_err_msg(extack, "Qdisc parent/child loop detected");
                    return -ELOOP;
                }
                if (clid == TC_H_INGRESS) {
                    nl_set_err_msg(extack, "Ingress cannot graft directly");
                    return -EINVAL;
                }
                // The new place needs a reference of its own. It also makes this path match
                // creation, so the put after a failed graft is right for both.
                qdisc_refcount_inc(q);
                goto graft;
            }
            if (!q)
                goto create_n_graft;
            // A kind different from the present one: a replacement is
            // asked for by create with replace or exclusive, or by no
            // flag at all; anything else is a change (and refused there).
            if (kind_differs(tca[TCA_KIND], q)) {
                u16 f = n->nlmsg_flags;
                if ((f & NLM_F_CREATE) && (f & (NLM_F_REPLACE | NLM_F_EXCL)))
                    goto create_n_graft;
                if (!(f & (NLM_F_CREATE | NLM_F_EXCL | NLM_F_REPLACE)))
                    goto create_n_graft2;
            }
        }
    } else {
        // Without a parent the handle is the only way to find the instance, and the request can
        // only change it, not create one.
        if (!tcm->tcm_handle) {
            nl_set_err_msg(extack, "Handle cannot be zero");
            return -EINVAL;
        }
        q = qdisc_lookup(dev, tcm->tcm_handle);
    }

    // Change.
    if (!q) {
        nl_set_err_msg(extack, "Specified qdisc not found");
        return -ENOENT;
    }
    if (n->nlmsg_flags & NLM_F_EXCL) {
        nl_set_err_msg(extack, "Exclusivity flag on, cannot modify");
        return -EEXIST;
    }
    if (kind_differs(tca[TCA_KIND], q)) {
        nl_set_err_msg(extack, "Invalid qdisc name");
        return -EINVAL;
    }
    err = qdisc_change(q, tca, extack);
    if (err == 0)
        qdisc_notify(net, skb, n, clid, nullptr, q, extack);
    return err;

create_n_graft:
    if (!(n->nlmsg_flags & NLM_F_CREATE)) {
        nl_set_err_msg(extack, "Qdisc not found. To create specify NLM_F_CREATE flag");
        return -ENOENT;
    }
// Entered directly when no flag was given and the kind differs, which passes by the demand for
// NLM_F_CREATE above.
create_n_graft2:
    if (clid == TC_H_INGRESS) {
        if (!dev->ingress_queue) {
            nl_set_err_msg(extack, "Cannot find ingress queue for specified device");
            return -ENOENT;
        }
        q = qdisc_create(dev, dev->ingress_queue, tcm->tcm_parent, tcm->tcm_parent, tca, &err, extack);
    } else {
        netdev_queue* dev_queue;
        // A parent may choose the transmit queue for a child, as a multi-queue root must;
        // otherwise the child uses its parent's queue, and a new root starts out on queue 0.
        if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
            dev_queue = p->ops->cl_ops->select_queue(p, tcm);
        else if (p)
            dev_queue = p->dev_queue;
        else
            dev_queue = netdev_get_tx_queue(dev, 0);
        q = qdisc_create(dev, dev_queue, tcm->tcm_parent, tcm->tcm_handle, tca, &err, extack);
    }
    if (!q) {
        if (err == -EAGAIN)
            goto replay;
        return err;
    }

graft:
    // old is passed as null here; for the root and for classes, qdisc_graft finds the replaced
    // instance itself.
    err = qdisc_graft(dev, p, skb, n, clid, q, nullptr, extack);
    if (err) {
        qdisc_put(q);
        return err;
    }
    return 0;
}

// Serves both RTM_DELQDISC and RTM_GETQDISC, which find their instance in the same way: by place
// if a parent is given, checked against the handle if there is one, or by handle alone. Deletion
// insists on a place, because it is carried out as a graft of null there.
int tc_get_qdisc(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tca[TCA_MAX + 1];
    tcmsg* tcm;
    net_device* dev;
    int err = tc_parse_request(skb, n, tca, &tcm, &dev, extack);
    if (err < 0)
        return err;
    u32 clid = tcm->tcm_parent;
    Qdisc* q = nullptr;
    Qdisc* p = nullptr;
    if (clid) {
        if (clid != TC_H_ROOT) {
            // Only majors are compared, so any id under ffff: other than TC_H_ROOT, which was
            // handled above, leads to the ingress queue.
            if (TC_H_MAJ(clid) != TC_H_MAJ(TC_H_INGRESS)) {
                p = qdisc_lookup(dev, TC_H_MAJ(clid));
                if (!p) {
                    nl_set_err_msg(extack, "Failed to find qdisc with specified classid");
                    return -ENOENT;
                }
                q = qdisc_leaf(p, clid, extack);
            } else if (dev->ingress_queue) {
                q = dev->ingress_queue->qdisc_sleeping;
            }
        } else {
            q = dev->qdisc;
        }
        // An ERR_PTR from qdisc_leaf is not null and passes this test, to be returned with its own
        // code just below.
        if (!q) {
            nl_set_err_msg(extack, "Cannot find specified qdisc on specified device");
            return -ENOENT;
        }
        if (IS_ERR(q))
            return int(PTR_ERR(q));
        if (tcm->tcm_handle && q->handle != tcm->tcm_handle) {
            nl_set_err_msg(extack, "Invalid handle");
            return -EINVAL;
        }
    } else {
        q = qdisc_lookup(dev, tcm->tcm_handle);
        if (!q) {
            nl_set_err_msg(extack, "Failed to find qdisc with specified handle");
            return -ENOENT;
        }
    }
    if (kind_differs(tca[TCA_KIND], q)) {
        nl_set_err_msg(extack, "Invalid qdisc name");
        return -EINVAL;
    }
    if (n->nlmsg_type == RTM_DELQDISC) {
        if (!clid) {
            nl_set_err_msg(extack, "Classid cannot be zero");
            return -EINVAL;
        }
        // Handle 0 marks an automatic default, which tc_modify_qdisc likewise treats as no
        // instance at all.
        if (q->handle == 0) {
            nl_set_err_msg(extack, "Cannot delete qdisc with handle of zero");
            return -ENOENT;
        }
        return qdisc_graft(dev, p, skb, n, clid, nullptr, q, extack);
    }
    qdisc_notify(net, skb, n, clid, nullptr, q, nullptr);
    return 0;
}

// ---- Dump ----------------------------------------------------------------------------------

int tc_dump_qdisc_root(Qdisc* root, sk_buff* skb, netlink_callback* cb, int* q_idx_p, int s_q_idx, bool recur,
                       bool dump_invisible)
{
    int q_idx = *q_idx_p;
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;
    if (!root)
        return 0;
    if (q_idx < s_q_idx) {
        q_idx++;
    } else {
        if (!tc_qdisc_dump_ignore(root, dump_invisible) &&
            tc_fill_qdisc(skb, root, root->parent, portid, seq, NLM_F_MULTI, RTM_NEWQDISC, nullptr) <= 0)
            goto done;
        q_idx++;
    }
    if (net_device* dev = qdisc_dev(root); dev && recur) {
        for (hlist_head& bucket : dev->qdisc_hash) {
            Qdisc* q;
            hlist_for_each_entry(q, &bucket, hash_node) {
                if (q_idx < s_q_idx) {
                    q_idx++;
                    continue;
                }
                if (!tc_qdisc_dump_ignore(q, dump_invisible) &&
                    tc_fill_qdisc(skb, q, q->parent, portid, seq, NLM_F_MULTI, RTM_NEWQDISC, nullptr) <= 0)
                    goto done;
                q_idx++;
            }
        }
    }
    *q_idx_p = q_idx;
    return 0;
done:
    *q_idx_p = q_idx;
    return -1;
}

// Called repeatedly until a call adds nothing. cb->args carries the resume point between calls:
// the device's position in the list and the instance's position within that device.
int tc_dump_qdisc(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    const nlmsghdr* nlh = cb->nlh;
    WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/sched/sch_api", __LINE__);
    if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(tcmsg)) {
        nl_set_err_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr* tca[TCA_MAX + 1];
    int err = __nla_parse(tca, TCA_MAX, nlmsg_attrdata(nlh, sizeof(tcmsg)), nlmsg_attrlen(nlh, sizeof(tcmsg)),
                          rtm_tca_policy.p, nla_validate_liberal, cb->extack);
    if (err < 0)
        return err;
    bool dump_invisible = tca[TCA_DUMP_INVISIBLE];
    int s_idx = int(cb->args[0]);
    int s_q_idx = int(cb->args[1]);
    int idx = 0;
    int q_idx = 0;
    for_each_netdev(net, dev) {
        if (idx < s_idx)
            goto cont;
        // The saved instance position belongs only to the device where the last buffer ended;
        // later devices start from 0.
        if (idx > s_idx)
            s_q_idx = 0;
        q_idx = 0;
        if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx, true, dump_invisible) < 0)
            goto done;
        // q_idx carries on from the root's count, so one number covers both. recur is false
        // because the device's hash table was already walked with the root, and a second walk
        // would list its instances twice.
        if (netdev_queue* iq = dev->ingress_queue;
            iq && tc_dump_qdisc_root(iq->qdisc_sleeping, skb, cb, &q_idx, s_q_idx, false, dump_invisible) < 0)
            goto done;
    cont:
        idx++;
    }
done:
    // After the last device idx equals the number of devices, so the next call skips them all and
    // returns 0, which ends the dump.
    cb->args[0] = idx;
    cb->args[1] = q_idx;
    return int(skb->len);
}

}  // namespace

// Only the two GET requests have a dump handler. With flags 0 the handlers run under RTNL, which
// the code above depends on: tc_dump_qdisc checks for it and qdisc_create releases and retakes it.
void sch_register_handlers()
{
    rtnl_register(AF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, 0);
    rtnl_register(AF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, 0);
}

EXPORT_SYMBOL(qdisc_offload_dump_helper);
EXPORT_SYMBOL(qdisc_offload_graft_helper);
EXPORT_SYMBOL(qdisc_offload_query_caps);

}  // namespace orvek
