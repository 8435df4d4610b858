// Namespace ids: each namespace's table from small ids to the peer
// namespaces it knows by them, the kernel's on-demand assignment, and the
// RTM_NEWNSID/RTM_GETNSID requests with their dump and the events sent to
// the namespace-id group.
//
// The table holds no reference on its peers: cleanup removes a dying
// namespace's ids from every live namespace (announcing each) before the
// namespace goes. Changes take the owner's nsid_lock with bottom halves
// off, since ids can be assigned from softirq context; lookups run under
// RCU. Events are sent after the lock is released.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/idr.h>
#include <orvek/kernel.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>

#include "net_namespace_internal.h"
#include "rtnetlink_internal.h"

namespace orvek {

namespace {

// Stops the walk on the entry that holds the peer: its id, or -1 for id 0
// (a walk stops only on a non-zero result).
int net_eq_idr(int id, void* net, void* peer)
{
    if (net_eq(static_cast<struct net*>(net), static_cast<struct net*>(peer)))
        return id ? id : NETNSA_NSID_NOT_ASSIGNED;
    return 0;
}

// Under the owner's lock or RCU.
int __peernet2id(const struct net* net, struct net* peer)
{
    int id = idr_for_each(&net->netns_ids, net_eq_idr, peer);
    if (id == NETNSA_NSID_NOT_ASSIGNED)
        return 0;
    if (id > 0)
        return id;
    return NETNSA_NSID_NOT_ASSIGNED;
}

// Under the owner's lock: reqid < 0 takes the lowest free id, else exactly
// reqid (-ENOSPC when it is taken).
int alloc_netid(struct net* net, struct net* peer, int reqid)
{
    int min = 0, max = 0;
    if (reqid >= 0) {
        min = reqid;
        // An end of 0 reaches the highest id, the only one above INT_MAX - 1.
        max = reqid < INT_MAX ? reqid + 1 : 0;
    }
    return idr_alloc(&net->netns_ids, peer, min, max, GFP_ATOMIC);
}

struct net_fill_args {
    u32 portid;
    u32 seq;
    int flags;
    int cmd;
    int nsid;
    bool add_ref;
    int ref_nsid;
};

size_t rtnl_net_get_size()
{
    return size_t(NLMSG_ALIGN(int(sizeof(rtgenmsg)))) + size_t(nla_total_size(4)) + size_t(nla_total_size(4));
}

int rtnl_net_fill(sk_buff* skb, const net_fill_args* args)
{
    nlmsghdr* nlh = nlmsg_put(skb, args->portid, args->seq, args->cmd, int(sizeof(rtgenmsg)), args->flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* rth = static_cast<rtgenmsg*>(nlmsg_data(nlh));
    rth->rtgen_family = AF_UNSPEC;
    if (nla_put_s32(skb, NETNSA_NSID, args->nsid))
        goto nla_put_failure;
    if (args->add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, args->ref_nsid))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// The request policy; the current-id attribute is not validated.
constexpr nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    {},
    {.kind = nla_kind_s32, .rule = 0, .len = 0, .strict_start_type = 0},
    {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0},
    {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0},
    {.kind = nla_kind_s32, .rule = 0, .len = 0, .strict_start_type = 0},
    {},
};

// The deprecated strict mode: trailing data and unknown types refused.
constexpr unsigned NSID_STRICT = nla_reject_trailing | nla_reject_unknown_type;

// The peer a request names by process (preferred) or namespace file, with
// a reference or an error pointer; *nla is the attribute used, null when
// the request names neither.
struct net* peer_by_pid_or_fd(nlattr** tb, nlattr** nla)
{
    if (tb[NETNSA_PID]) {
        *nla = tb[NETNSA_PID];
        return get_net_ns_by_pid(int(nla_get_u32(tb[NETNSA_PID])));
    }
    if (tb[NETNSA_FD]) {
        *nla = tb[NETNSA_FD];
        return get_net_ns_by_fd(int(nla_get_u32(tb[NETNSA_FD])));
    }
    return nullptr;
}

int rtnl_net_newid(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tb[NETNSA_MAX + 1];
    int err = rtnl_nlmsg_parse(nlh, int(sizeof(rtgenmsg)), tb, NETNSA_MAX, rtnl_net_policy, nla_validate_liberal,
                               extack);
    if (err < 0)
        return err;
    if (!tb[NETNSA_NSID]) {
        nl_set_err_msg(extack, "nsid is missing");
        return -EINVAL;
    }
    int nsid = nla_get_s32(tb[NETNSA_NSID]);

    nlattr* nla = nullptr;
    struct net* peer = peer_by_pid_or_fd(tb, &nla);
    if (!nla) {
        nl_set_err_msg(extack, "Peer netns reference is missing");
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        nl_set_err_msg_attr(extack, nla, "Peer netns reference is invalid");
        return int(PTR_ERR(peer));
    }

    bool assigned;
    {
        spin_bh_guard lock(&net->nsid_lock);
        assigned = __peernet2id(net, peer) >= 0;
        if (!assigned)
            err = alloc_netid(net, peer, nsid);
    }
    if (assigned) {
        nl_set_err_msg_attr(extack, nla, "Peer netns already has a nsid assigned");
        put_net(peer);
        return -EEXIST;
    }
    if (err >= 0) {
        rtnl_net_notifyid(net, RTM_NEWNSID, err, NETLINK_CB(skb).portid, nlh, GFP_KERNEL);
        err = 0;
    } else if (err == -ENOSPC && nsid >= 0) {
        err = -EEXIST;
        nl_set_err_msg_attr(extack, tb[NETNSA_NSID], "The specified nsid is already used");
    }
    put_net(peer);
    return err;
}

int rtnl_valid_getid_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    if (!netlink_strict_get_check(skb))
        return rtnl_nlmsg_parse(nlh, int(sizeof(rtgenmsg)), tb, NETNSA_MAX, rtnl_net_policy, nla_validate_liberal,
                                extack);
    int err =
        rtnl_nlmsg_parse(nlh, int(sizeof(rtgenmsg)), tb, NETNSA_MAX, rtnl_net_policy, NSID_STRICT, extack);
    if (err)
        return err;
    for (int i = 0; i <= NETNSA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NETNSA_PID:
        case NETNSA_FD:
        case NETNSA_NSID:
        case NETNSA_TARGET_NSID:
            break;
        default:
            nl_set_err_msg(extack, "Unsupported attribute in peer netns getid request");
            return -EINVAL;
        }
    }
    return 0;
}

int rtnl_net_getid(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tb[NETNSA_MAX + 1];
    net_fill_args fillargs = {
        .portid = NETLINK_CB(skb).portid,
        .seq = nlh->nlmsg_seq,
        .flags = 0,
        .cmd = RTM_NEWNSID,
        .nsid = 0,
        .add_ref = false,
        .ref_nsid = 0,
    };
    int err = rtnl_valid_getid_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;

    nlattr* nla = nullptr;
    struct net* peer = peer_by_pid_or_fd(tb, &nla);
    if (!nla && tb[NETNSA_NSID]) {
        // By id, as the requesting namespace knows it.
        peer = get_net_ns_by_id(net, nla_get_s32(tb[NETNSA_NSID]));
        if (!peer)
            peer = ERR_PTR<struct net>(-ENOENT);
        nla = tb[NETNSA_NSID];
    }
    if (!nla) {
        nl_set_err_msg(extack, "Peer netns reference is missing");
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        nl_set_err_msg_attr(extack, nla, "Peer netns reference is invalid");
        return int(PTR_ERR(peer));
    }

    struct net* target = nullptr;
    if (tb[NETNSA_TARGET_NSID]) {
        int id = nla_get_s32(tb[NETNSA_TARGET_NSID]);
        target = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, id);
        if (IS_ERR(target)) {
            nl_set_err_msg_attr(extack, tb[NETNSA_TARGET_NSID], "Target netns reference is invalid");
            err = int(PTR_ERR(target));
            put_net(peer);
            return err;
        }
        fillargs.add_ref = true;
        fillargs.ref_nsid = peernet2id(net, peer);
    }

    sk_buff* msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
    if (!msg) {
        err = -ENOMEM;
    } else {
        fillargs.nsid = peernet2id(target ? target : net, peer);
        err = rtnl_net_fill(msg, &fillargs);
        if (err < 0)
            nlmsg_free(msg);
        else
            err = rtnl_unicast(msg, net, NETLINK_CB(skb).portid);
    }
    if (target)
        put_net(target);
    put_net(peer);
    return err;
}

struct rtnl_net_dump_cb {
    struct net* tgt_net;
    struct net* ref_net;
    sk_buff* skb;
    net_fill_args fillargs;
    int idx;
    int s_idx;
};

// One entry of the dump; a non-zero result stops the walk.
int rtnl_net_dumpid_one(int id, void* peer, void* data)
{
    auto* net_cb = static_cast<rtnl_net_dump_cb*>(data);
    if (net_cb->idx < net_cb->s_idx)
        goto cont;
    net_cb->fillargs.nsid = id;
    if (net_cb->fillargs.add_ref)
        net_cb->fillargs.ref_nsid = __peernet2id(net_cb->ref_net, static_cast<struct net*>(peer));
    if (rtnl_net_fill(net_cb->skb, &net_cb->fillargs) < 0)
        return -EMSGSIZE;
cont:
    net_cb->idx++;
    return 0;
}

int rtnl_valid_dump_net_req(const nlmsghdr* nlh, struct sock* sk, rtnl_net_dump_cb* net_cb, netlink_callback* cb)
{
    netlink_ext_ack* extack = cb->extack;
    nlattr* tb[NETNSA_MAX + 1];
    int err = rtnl_nlmsg_parse(nlh, int(sizeof(rtgenmsg)), tb, NETNSA_MAX, rtnl_net_policy, NSID_STRICT, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= NETNSA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i == NETNSA_TARGET_NSID) {
            struct net* net = rtnl_get_net_ns_capable(sk, nla_get_s32(tb[i]));
            if (IS_ERR(net)) {
                nl_set_err_msg_attr(extack, tb[i], "Invalid target network namespace id");
                return int(PTR_ERR(net));
            }
            net_cb->fillargs.add_ref = true;
            net_cb->ref_net = net_cb->tgt_net;
            net_cb->tgt_net = net;
        } else {
            nl_set_err_msg_attr(extack, tb[i], "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    return 0;
}

int rtnl_net_dumpid(sk_buff* skb, netlink_callback* cb)
{
    rtnl_net_dump_cb net_cb = {
        .tgt_net = sock_net(skb->sk),
        .skb = skb,
        .fillargs =
            {
                .portid = NETLINK_CB(cb->skb).portid,
                .seq = cb->nlh->nlmsg_seq,
                .flags = NLM_F_MULTI,
                .cmd = RTM_NEWNSID,
                .nsid = 0,
                .add_ref = false,
                .ref_nsid = 0,
            },
        .idx = 0,
        .s_idx = int(cb->args[0]),
    };
    int err = 0;
    if (cb->strict_check) {
        err = rtnl_valid_dump_net_req(cb->nlh, skb->sk, &net_cb, cb);
        if (err < 0)
            goto end;
    }
    {
        rcu_read_guard rcu;
        idr_for_each(&net_cb.tgt_net->netns_ids, rtnl_net_dumpid_one, &net_cb);
    }
    cb->args[0] = net_cb.idx;
end:
    if (net_cb.fillargs.add_ref)
        put_net(net_cb.tgt_net);
    return err < 0 ? err : int(skb->len);
}

}  // namespace

int peernet2id(const struct net* net, struct net* peer)
{
    rcu_read_guard rcu;
    return __peernet2id(net, peer);
}

bool peernet_has_id(const struct net* net, struct net* peer) { return peernet2id(net, peer) >= 0; }

int peernet2id_alloc(struct net* net, struct net* peer, gfp_t gfp)
{
    // A namespace being torn down assigns nothing.
    if (refcount_read(&net->ns.count) == 0)
        return NETNSA_NSID_NOT_ASSIGNED;

    int id;
    {
        spin_bh_guard lock(&net->nsid_lock);
        id = __peernet2id(net, peer);
        if (id >= 0)
            return id;
        // Cleanup has already removed a dying peer's ids: never enter it again.
        if (!get_net_unless_dead(peer))
            return NETNSA_NSID_NOT_ASSIGNED;
        id = alloc_netid(net, peer, -1);
    }
    put_net(peer);
    if (id < 0)
        return NETNSA_NSID_NOT_ASSIGNED;
    rtnl_net_notifyid(net, RTM_NEWNSID, id, 0, nullptr, gfp);
    return id;
}

struct net* get_net_ns_by_id(const struct net* net, int id)
{
    if (id < 0)
        return nullptr;
    rcu_read_guard rcu;
    auto* peer = static_cast<struct net*>(idr_find(&net->netns_ids, unsigned(id)));
    if (peer && get_net_unless_dead(peer))
        return peer;
    return nullptr;
}

void rtnl_net_notifyid(struct net* net, int cmd, int id, u32 portid, const nlmsghdr* nlh, gfp_t gfp)
{
    net_fill_args fillargs = {
        .portid = portid,
        .seq = nlh ? nlh->nlmsg_seq : 0,
        .flags = 0,
        .cmd = cmd,
        .nsid = id,
        .add_ref = false,
        .ref_nsid = 0,
    };
    int err = -ENOMEM;
    sk_buff* msg = nlmsg_new(rtnl_net_get_size(), gfp);
    if (msg) {
        err = rtnl_net_fill(msg, &fillargs);
        if (err >= 0) {
            rtnl_notify(msg, net, portid, RTNLGRP_NSID, nlh, gfp);
            return;
        }
        nlmsg_free(msg);
    }
    rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

void rtnl_net_register_handlers()
{
    rtnl_register(AF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, RTNL_HANDLER_UNLOCKED);
    rtnl_register(AF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, RTNL_HANDLER_UNLOCKED);
}

}  // namespace orvek
