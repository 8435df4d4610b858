// Nexthop objects on the netlink side and towards drivers: the message
// body and its notifications, RTM_DELNEXTHOP, RTM_GETNEXTHOP and its dump,
// device events that remove the objects of a device, the per-namespace
// notifier chain with its replay, and the hardware flags drivers report.
//
// Handlers and device events run under the RTNL; the flag feedback finds
// objects under RCU.
#include <orvek/nexthop.h>

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "nexthop_internal.h"

namespace orvek {

namespace {

constexpr nla_policy P_NONE = {.kind = nla_kind_unspec, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_U32 = {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_FLAG = {.kind = nla_kind_flag, .rule = 0, .len = 0, .strict_start_type = 0};

// Get and delete requests: the id only.
constinit const nla_policy rtm_nh_policy_get[NHA_ID + 1] = {P_NONE, P_U32};
// Dump requests: device, groups-only, master and FDB.
constinit const nla_policy rtm_nh_policy_dump[NHA_FDB + 1] = {
    P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_U32, P_NONE, P_NONE, P_NONE, P_FLAG, P_U32, P_FLAG,
};

constexpr int NHM_MIN = NLMSG_HDRLEN + int(sizeof(nhmsg));

// Writes the group's attributes in order and stops with -EMSGSIZE at the first that does not fit.
// What was already written stays in the buffer, so the caller has to cancel the whole message, as
// nh_fill_node does.
int nla_put_nh_group(sk_buff* skb, const nh_grp_table* nhg)
{
    if (nhg->fdb_nh && nla_put_flag(skb, NHA_FDB))
        return -EMSGSIZE;
    u16 group_type = nhg->hash_threshold ? NEXTHOP_GRP_TYPE_MPATH : NEXTHOP_GRP_TYPE_RES;
    if (nla_put_u16(skb, NHA_GROUP_TYPE, group_type))
        return -EMSGSIZE;
    int len = int(sizeof(nexthop_grp)) * nhg->num_nh;
    // __nla_reserve does not test for room itself, so the padded size of the member array is
    // checked against the tailroom first. Without this the loop below could write past the end of
    // the buffer.
    if (skb_tailroom(skb) < nla_total_size(len))
        return -EMSGSIZE;
    nlattr* nla = __nla_reserve(skb, NHA_GROUP, len);
    auto* p = static_cast<nexthop_grp*>(nla_data(nla));
    for (int i = 0; i < nhg->num_nh; i++) {
        // Clearing the entry first keeps stale buffer bytes out of the fields that are not set
        // below.
        p[i] = {};
        p[i].id = nhg->nh_entries[i].nh->id;
        // The message carries the weight less one, so that 256 still fits in a byte: weight 1 is
        // sent as 0, weight 256 as 255.
        p[i].weight = u8(nhg->nh_entries[i].weight - 1);
    }
    if (nhg->resilient && nla_put_nh_res_group(skb, nhg))
        return -EMSGSIZE;
    return 0;
}

}  // namespace

// The length check has to come first: it guarantees that a whole nhmsg follows the netlink header,
// which the callers read once this has succeeded.
int nh_parse_req(const nlmsghdr* nlh, nlattr** tb, int maxtype, const nla_policy* policy, netlink_ext_ack* extack)
{
    if (int(nlh->nlmsg_len) < NHM_MIN) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, sizeof(nhmsg)), nlmsg_attrlen(nlh, sizeof(nhmsg)), policy,
                       nla_validate_strict, extack);
}

// Family and scope start as 0, which is what a group keeps; nh_fill_node overwrites them for a
// single. If the id does not fit, the started message is cancelled, so a null return leaves no
// partial message in skb.
nlmsghdr* nh_msg_start(sk_buff* skb, const nexthop* nh, int event, u32 portid, u32 seq, unsigned int nlflags,
                       u8 nh_flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(nhmsg), int(nlflags));
    if (!nlh)
        return nullptr;
    auto* nhm = static_cast<nhmsg*>(nlmsg_data(nlh));
    nhm->nh_family = 0;
    nhm->nh_flags = nh_flags;
    nhm->nh_protocol = nh->protocol;
    nhm->nh_scope = 0;
    nhm->resvd = 0;
    if (nla_put_u32(skb, NHA_ID, nh->id)) {
        nlmsg_cancel(skb, nlh);
        return nullptr;
    }
    return nlh;
}

namespace {

// Builds one complete message or none: each failure after the start goes through nla_put_failure,
// which trims skb back to where the message began. A dump relies on this, because the messages
// already in skb must stay intact when the next one does not fit.
int nh_fill_node(sk_buff* skb, nexthop* nh, int event, u32 portid, u32 seq, unsigned int nlflags)
{
    nlmsghdr* nlh = nh_msg_start(skb, nh, event, portid, seq, nlflags, nh->nh_flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* nhm = static_cast<nhmsg*>(nlmsg_data(nlh));
    if (nh->is_group) {
        if (nla_put_nh_group(skb, nh->nh_grp))
            goto nla_put_failure;
    } else {
        const nexthop_single* nhi = nh->nhi;
        const fib_nh_common* nhc = &nhi->nh4.nh_common;
        nhm->nh_family = nhi->family;
        // A reject nexthop is described by its family and the blackhole flag alone, so device,
        // scope, gateway and encapsulation are skipped and the scope stays 0.
        if (nhi->reject_nh) {
            if (nla_put_flag(skb, NHA_BLACKHOLE))
                goto nla_put_failure;
            goto out;
        }
        if (nhi->fdb_nh) {
            if (nla_put_flag(skb, NHA_FDB))
                goto nla_put_failure;
        } else if (nhc->nhc_dev && nla_put_u32(skb, NHA_OIF, u32(nhc->nhc_dev->ifindex))) {
            goto nla_put_failure;
        }
        // Both families keep their scope and gateway in the common part. The gateway's own family,
        // not the nexthop's, decides between the 4 and the 16 byte form; any other value means
        // that no gateway is sent.
        nhm->nh_scope = nhc->nhc_scope;
        if (nhc->nhc_gw_family == 2 && nla_put(skb, NHA_GATEWAY, 4, &nhc->nhc_gw.ipv4))
            goto nla_put_failure;
        if (nhc->nhc_gw_family == 10 && nla_put(skb, NHA_GATEWAY, 16, &nhc->nhc_gw.ipv6))
            goto nla_put_failure;
        if (nhc->nhc_lwtstate && lwtunnel_fill_encap(skb, nhc->nhc_lwtstate, NHA_ENCAP, NHA_ENCAP_TYPE) < 0)
            goto nla_put_failure;
    }
out:
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// An upper bound for what nh_fill_node writes, used to size the notification buffer. An attribute
// added there must be counted here too, or the WARN_ON in nexthop_notify can fire. For a single
// the device, a flag and the larger gateway are all counted, 8 + 4 + 20 = 32 bytes, although they
// do not all occur together.
size_t nh_nlmsg_size(const nexthop* nh)
{
    size_t sz = NLMSG_ALIGN(sizeof(nhmsg)) + size_t(nla_total_size(4));
    if (nh->is_group) {
        const nh_grp_table* nhg = nh->nh_grp;
        sz += size_t(nla_total_size(int(sizeof(nexthop_grp)) * nhg->num_nh)) + size_t(nla_total_size(2)) +
              size_t(nla_total_size(0));
        if (nhg->resilient)
            sz += nh_res_group_nlmsg_size();
    } else {
        const nexthop_single* nhi = nh->nhi;
        const fib_nh_common* nhc = &nhi->nh4.nh_common;
        sz += size_t(nla_total_size(4)) + size_t(nla_total_size(0)) + size_t(nla_total_size(16));
        if (nhc->nhc_lwtstate)
            sz += size_t(lwtunnel_get_encap_size(nhc->nhc_lwtstate)) + size_t(nla_total_size(2));
    }
    return sz;
}

}  // namespace

// Tells the nexthop group about nh. info must not be null, but its nlh may be, for a change no
// request caused; sequence number and flags are then 0. After rtnl_notify the skb is no longer
// ours, hence the early return.
void nexthop_notify(int event, nexthop* nh, const nh_nl_info* info)
{
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    // The message and its sending allocate alike: atomically in a softirq.
    gfp_t gfp = in_softirq() ? GFP_ATOMIC : GFP_KERNEL;
    sk_buff* skb = nlmsg_new(nh_nlmsg_size(nh), gfp);
    if (skb) {
        err = nh_fill_node(skb, nh, event, info->portid, seq, info->nlh ? info->nlh->nlmsg_flags : 0);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_NEXTHOP, info->nlh, gfp);
            return;
        }
    }
    // Reached when allocating or filling failed. The change itself stands, so the listeners get a
    // socket error, from which they can tell that they missed a message.
    rtnl_set_sk_err(info->nl_net, RTNLGRP_NEXTHOP, err);
}

namespace {

// Accepts a request that carries an id other than 0 and whose header fields, apart from the
// family, are 0. *id is meaningful only when 0 is returned.
int nh_valid_get_del_req(const nlmsghdr* nlh, u32* id, netlink_ext_ack* extack)
{
    nlattr* tb[NHA_ID + 1] = {};
    int err = nh_parse_req(nlh, tb, NHA_ID, rtm_nh_policy_get, extack);
    if (err < 0)
        return err;
    const auto* nhm = static_cast<const nhmsg*>(nlmsg_data(nlh));
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        nl_set_err_msg(extack, "Invalid values in header");
        return -EINVAL;
    }
    if (!tb[NHA_ID]) {
        nl_set_err_msg(extack, "Nexthop id is missing");
        return -EINVAL;
    }
    *id = nla_get_u32(tb[NHA_ID]);
    if (!*id) {
        nl_set_err_msg(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    return 0;
}

// The object a get or delete request names, or an error pointer.
nexthop* nh_get_del_target(sk_buff* skb, const nlmsghdr* nlh, netlink_ext_ack* extack)
{
    u32 id;
    int err = nh_valid_get_del_req(nlh, &id, extack);
    if (err)
        return static_cast<nexthop*>(ERR_PTR(err));
    nexthop* nh = nexthop_find_by_id(sock_net(skb->sk), id);
    return nh ? nh : static_cast<nexthop*>(ERR_PTR(-ENOENT));
}

}  // namespace

// Passes the request along in info, so that the removal can be reported with the sender's port and
// sequence number.
int rtm_del_nexthop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    nexthop* nh = nh_get_del_target(skb, nlh, extack);
    if (IS_ERR(nh))
        return int(PTR_ERR(nh));
    struct net* net = sock_net(skb->sk);
    nh_nl_info info = {nlh, net, NETLINK_CB(skb).portid};
    remove_nexthop(net, nh, &info);
    return 0;
}

int rtm_get_nexthop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    nexthop* nh = nh_get_del_target(skb, nlh, extack);
    if (IS_ERR(nh))
        return int(PTR_ERR(nh));
    struct net* net = sock_net(skb->sk);
    sk_buff* out = alloc_skb(NH_REPLY_SIZE, GFP_KERNEL);
    if (!out)
        return -ENOBUFS;
    // The reply is of type RTM_NEWNEXTHOP and repeats the request's sequence number, by which the
    // sender matches it. The buffer has a fixed size here, unlike in nexthop_notify.
    int err = nh_fill_node(out, nh, RTM_NEWNEXTHOP, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(out);
        return err;
    }
    return rtnl_unicast(out, net, NETLINK_CB(skb).portid);
}

// Returns true when nh is to be left out. A family, device or master filter leaves out all groups,
// since those properties belong to singles; the groups-only filter leaves out all singles.
// Combining both kinds therefore yields an empty dump.
bool nh_dump_filtered(const nexthop* nh, const nh_dump_filter* filter, u8 family)
{
    if (filter->group_filter && !nh->is_group)
        return true;
    if (!filter->dev_idx && !filter->master_idx && !family)
        return false;
    if (nh->is_group)
        return true;
    const nexthop_single* nhi = nh->nhi;
    if (family && nhi->family != family)
        return true;
    net_device* dev = nhi->nh4.nh_common.nhc_dev;
    if (filter->dev_idx && (!dev || dev->ifindex != filter->dev_idx))
        return true;
    if (filter->master_idx) {
        if (!dev)
            return true;
        // The lookup of the upper device needs the RTNL, so dumps that filter by master must run
        // under it.
        net_device* master = netdev_master_upper_dev_get(dev);
        if (!master || master->ifindex != filter->master_idx)
            return true;
    }
    return false;
}

int nh_valid_dump_filter(const nlmsghdr* nlh, const nlattr* oif, const nlattr* master, nh_dump_filter* filter,
                         netlink_ext_ack* extack)
{
    // A device index filter: above the largest int it names no device.
    auto ifindex = [extack](const nlattr* attr, int* out, const char* msg) {
        u32 idx = nla_get_u32(attr);
        if (idx > 2147483647u) {
            nl_set_err_msg(extack, msg);
            return -EINVAL;
        }
        *out = int(idx);
        return 0;
    };
    if (oif && ifindex(oif, &filter->dev_idx, "Invalid device index"))
        return -EINVAL;
    if (master && ifindex(master, &filter->master_idx, "Invalid master device index"))
        return -EINVAL;
    // The family is not checked here because it is a filter: both dumps read it from the same
    // header afterwards.
    const auto* nhm = static_cast<const nhmsg*>(nlmsg_data(nlh));
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        nl_set_err_msg(extack, "Invalid values in header for nexthop dump request");
        return -EINVAL;
    }
    return 0;
}

namespace {

int nh_valid_dump_req(const nlmsghdr* nlh, nh_dump_filter* filter, netlink_callback* cb)
{
    netlink_ext_ack* extack = cb->extack;
    nlattr* tb[NHA_FDB + 1] = {};
    int err = nh_parse_req(nlh, tb, NHA_FDB, rtm_nh_policy_dump, extack);
    if (err < 0)
        return err;
    filter->group_filter = tb[NHA_GROUPS] != nullptr;
    filter->fdb_filter = tb[NHA_FDB] != nullptr;
    return nh_valid_dump_filter(nlh, tb[NHA_OIF], tb[NHA_MASTER], filter, extack);
}

}  // namespace

// Ends a dump call in a way netlink understands: a positive length asks for another call, 0 ends
// the dump, and a negative value is an error. Running out of room after at least one message thus
// counts as progress, while a first message that does not fit an empty skb is reported as
// -EMSGSIZE.
int nh_dump_end(sk_buff* skb, netlink_callback* cb, int err)
{
    if (err < 0 && skb->len)
        err = int(skb->len);
    // The sequence number is compared with that of the previous call, and a difference marks the
    // first message in skb as interrupted.
    cb->seq = net_nexthop(sock_net(skb->sk))->seq;
    if (skb->len)
        nl_dump_check_consistent(cb, nlmsg_hdr(skb));
    return err;
}

// Walks the tree in ascending id order and resumes at the id kept in cb->args[0], so objects may
// come and go between calls without the position becoming invalid.
int rtm_dump_nexthop(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    nh_dump_filter filter = {};
    int err = nh_valid_dump_req(cb->nlh, &filter, cb);
    if (err < 0)
        return err;
    u8 family = static_cast<const nhmsg*>(nlmsg_data(cb->nlh))->nh_family;
    netns_nexthop* nn = net_nexthop(net);
    u32 from = u32(cb->args[0]);
    err = 0;
    for (rb_node* node = rb_first(&nn->root); node; node = rb_next(node)) {
        nexthop* nh = container_of(node, nexthop, rb_link);
        if (nh->id < from)
            continue;
        // Stored before the message is written, so an object that did not fit is tried again. With
        // ids 1, 5 and 9 and no room left at 5, the next call starts at 5 and repeats nothing.
        cb->args[0] = long(nh->id);
        if (nh_dump_filtered(nh, &filter, family))
            continue;
        err = nh_fill_node(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI);
        if (err < 0)
            break;
    }
    return nh_dump_end(skb, cb, err);
}

// ---- Devices ----

void nexthop_flush_dev(net_device* dev, unsigned long event)
{
    struct net* net = dev_net(dev);
    hlist_head* head = nh_dev_bucket(dev);
    nexthop_single* nhi;
    hlist_node* tmp;
    // The removal unlinks the entry being visited, so the walk has to fetch the next one
    // beforehand. Other devices can hash to this bucket too, which is why the device is compared.
    hlist_for_each_entry_safe (nhi, tmp, head, dev_hash) {
        if (nhi->nh4.nh_common.nhc_dev != dev)
            continue;
        // A reject nexthop forwards nothing through its device, so losing the link does not affect
        // it. When the device is unregistered it must go as well, because it still refers to that
        // device.
        if (nhi->reject_nh && (event == NETDEV_DOWN || event == NETDEV_CHANGE))
            continue;
        remove_nexthop(net, nhi->nh_parent, nullptr);
    }
}

namespace {

// Passes the new and the previous MTU to the IPv4 nexthops of dev; the device already holds the
// new value when the event arrives.
void nexthop_sync_mtu(net_device* dev, u32 orig_mtu)
{
    hlist_head* head = nh_dev_bucket(dev);
    nexthop_single* nhi;
    hlist_for_each_entry (nhi, head, dev_hash) {
        if (nhi->nh4.nh_common.nhc_dev == dev && nhi->family == 2)
            fib_nhc_update_mtu(&nhi->nh4.nh_common, dev->mtu, orig_mtu);
    }
}

int nh_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        nexthop_flush_dev(dev, event);
        break;
    case NETDEV_CHANGE:
        // A change event matters only when the device shows neither flag; with either one still
        // set its nexthops stay.
        if (!(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP)))
            nexthop_flush_dev(dev, event);
        break;
    case NETDEV_CHANGEMTU: {
        // The longer info structure comes with the MTU event, so this cast is valid in this case
        // alone. Its mtu is the old value.
        const auto* info_ext = static_cast<const netdev_notifier_info_ext*>(ptr);
        nexthop_sync_mtu(dev, info_ext->ext.mtu);
        rt_cache_flush(dev_net(dev));
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block nh_netdev_notifier = {
    .notifier_call = nh_netdev_event,
    .priority = 0,
};

// Shows nb each object in id order and stops at the first error, which becomes the result.
int nexthops_dump(struct net* net, notifier_block* nb, unsigned long event_type, netlink_ext_ack* extack)
{
    for (rb_node* node = rb_first(&net_nexthop(net)->root); node; node = rb_next(node)) {
        nexthop* nh = container_of(node, nexthop, rb_link);
        int err = call_nexthop_notifier_block(nb, net, event_type, nh, extack);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

// ---- Drivers ----

int register_nexthop_notifier(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    rtnl_lock();
    // The replay and the registration share one RTNL section, so no object can be added or removed
    // between them and be missed or reported twice. If nb refuses an object, it is not registered.
    int err = nexthops_dump(net, nb, NEXTHOP_EVENT_REPLACE, extack);
    if (!err)
        err = blocking_notifier_chain_register(&net_nexthop(net)->notifier_chain, nb);
    rtnl_unlock();
    return err;
}

int unregister_nexthop_notifier(struct net* net, notifier_block* nb)
{
    rtnl_lock();
    int err = blocking_notifier_chain_unregister(&net_nexthop(net)->notifier_chain, nb);
    // Off the chain already, nb is told to drop each object as if it were deleted. A null extack
    // is passed and errors are ignored, since the unregistration has already happened.
    if (!err)
        nexthops_dump(net, nb, NEXTHOP_EVENT_DEL, nullptr);
    rtnl_unlock();
    return err;
}

void nexthop_set_hw_flags(struct net* net, u32 id, bool offload, bool trap)
{
    rcu_read_guard rcu;
    nexthop* nh = nexthop_find_by_id(net, id);
    if (nh) {
        // The new value is put together in a local and stored once, so a reader never sees both
        // flags briefly cleared. The other flags are kept, and an unknown id is ignored.
        u8 flags = u8(READ_ONCE(nh->nh_flags) & ~(RTNH_F_OFFLOAD | RTNH_F_TRAP));
        if (offload)
            flags |= RTNH_F_OFFLOAD;
        if (trap)
            flags |= RTNH_F_TRAP;
        WRITE_ONCE(nh->nh_flags, flags);
    }
}

// ---- Start-up ----

int nexthop_init()
{
    // The namespace state comes first because the device events and the message handlers
    // registered below look it up.
    if (register_pernet_subsys(&nexthop_net_ops))
        panic("nexthop: cannot register the per-namespace state\n");
    register_netdevice_notifier(&nh_netdev_notifier);
    static const rtnl_handler_spec handlers[] = {
        {nullptr, 0, RTM_NEWNEXTHOP, rtm_new_nexthop, nullptr, 0},
        {nullptr, 0, RTM_DELNEXTHOP, rtm_del_nexthop, nullptr, 0},
        {nullptr, 0, RTM_GETNEXTHOP, rtm_get_nexthop, rtm_dump_nexthop, 0},
        {nullptr, 2, RTM_NEWNEXTHOP, rtm_new_nexthop, nullptr, 0},
        {nullptr, 2, RTM_GETNEXTHOP, nullptr, rtm_dump_nexthop, 0},
        {nullptr, 10, RTM_NEWNEXTHOP, rtm_new_nexthop, nullptr, 0},
        {nullptr, 10, RTM_GETNEXTHOP, nullptr, rtm_dump_nexthop, 0},
        {nullptr, 0, RTM_GETNEXTHOPBUCKET, rtm_get_nexthop_bucket, rtm_dump_nexthop_bucket, 0},
    };
    if (__rtnl_register_many(handlers, int(sizeof(handlers) / sizeof(handlers[0]))))
        panic("nexthop: cannot register the message handlers\n");
    return 0;
}
subsys_initcall(nexthop_init);

}  // namespace orvek
