// The "netdev" generic-netlink family. Requests run in the requester's
// context with RTNL around the device lookup and the fill; notifications
// come from the netdevice notifier chain (under RTNL) and are best effort.
#include <orvek/errno.h>
#include <orvek/genetlink.h>
#include <orvek/init.h>
#include <orvek/netdev_genl.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/xdp.h>

namespace orvek {

namespace {

// RTNL for the extent of a scope.
struct netdev_rtnl_guard {
    netdev_rtnl_guard() { rtnl_lock(); }
    ~netdev_rtnl_guard() { rtnl_unlock(); }
};

// Builds one device message: 0, or -EMSGSIZE with nothing left behind.
int netdev_nl_dev_fill(net_device* dev, sk_buff* rsp, u32 portid, u32 seq, u8 cmd)
{
    void* hdr = genlmsg_put(rsp, portid, seq, &netdev_nl_family, 0, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_u32(rsp, NETDEV_A_DEV_IFINDEX, u32(dev->ifindex)) ||
        nla_put_u64_64bit(rsp, NETDEV_A_DEV_XDP_FEATURES, dev->xdp_features, NETDEV_A_DEV_PAD) ||
        ((dev->xdp_features & NETDEV_XDP_ACT_XSK_ZEROCOPY) &&
         nla_put_u32(rsp, NETDEV_A_DEV_XDP_ZC_MAX_SEGS, dev->xdp_zc_max_segs))) {
        genlmsg_cancel(rsp, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(rsp, hdr);
    return 0;
}

void netdev_genl_dev_notify(net_device* dev, u8 cmd)
{
    if (!genl_has_listeners(&netdev_nl_family, dev_net(dev), NETDEV_NLGRP_MGMT))
        return;
    sk_buff* ntf = genlmsg_new(NLMSG_DEFAULT_SIZE - GENL_HDRLEN, GFP_KERNEL);
    if (!ntf)
        return;
    if (netdev_nl_dev_fill(dev, ntf, 0, 0, cmd)) {
        nlmsg_free(ntf);
        return;
    }
    genlmsg_multicast_netns(&netdev_nl_family, dev_net(dev), ntf, 0, NETDEV_NLGRP_MGMT, GFP_KERNEL);
}

int netdev_nl_dev_get_doit(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[NETDEV_A_DEV_IFINDEX]) {
        nl_set_err_attr_missing(info->extack, nullptr, NETDEV_A_DEV_IFINDEX);
        return -EINVAL;
    }
    u32 ifindex = nla_get_u32(info->attrs[NETDEV_A_DEV_IFINDEX]);
    sk_buff* rsp = genlmsg_new(NLMSG_DEFAULT_SIZE - GENL_HDRLEN, GFP_KERNEL);
    if (!rsp)
        return -ENOMEM;
    int err;
    {
        netdev_rtnl_guard rtnl;
        net_device* dev = __dev_get_by_index(genl_info_net(info), int(ifindex));
        err = dev ? netdev_nl_dev_fill(dev, rsp, info->snd_portid, info->snd_seq, info->genlhdr->cmd) : -ENODEV;
    }
    if (err) {
        nlmsg_free(rsp);
        return err;
    }
    (void)skb;
    return genlmsg_reply(rsp, info);
}

// The device of the namespace with the lowest index at or above from.
net_device* netdev_next_by_index(struct net* net, int from)
{
    net_device* best = nullptr;
    for_each_netdev(net, dev) {
        if (dev->ifindex >= from && (!best || dev->ifindex < best->ifindex))
            best = dev;
    }
    return best;
}

int netdev_nl_dev_get_dumpit(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    const genl_info* info = genl_info_dump(cb);
    long& cursor = cb->args[0];
    int err = 0;
    netdev_rtnl_guard rtnl;
    while (net_device* dev = netdev_next_by_index(net, int(cursor))) {
        err = netdev_nl_dev_fill(dev, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, info->genlhdr->cmd);
        if (err)
            break;
        cursor = dev->ifindex + 1;
    }
    if (err == -EMSGSIZE)
        return int(skb->len);
    return err;
}

int netdev_genl_netdevice_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REGISTER: netdev_genl_dev_notify(dev, NETDEV_CMD_DEV_ADD_NTF); break;
    case NETDEV_UNREGISTER: netdev_genl_dev_notify(dev, NETDEV_CMD_DEV_DEL_NTF); break;
    case NETDEV_XDP_FEAT_CHANGE: netdev_genl_dev_notify(dev, NETDEV_CMD_DEV_CHANGE_NTF); break;
    default: break;
    }
    return NOTIFY_OK;
}

constinit const nla_policy netdev_dev_get_nl_policy[NETDEV_A_DEV_IFINDEX + 1] = {
    {},
    {.kind = nla_kind_u32, .rule = nla_rule_min, .len = 0, .min = 1},
};

constexpr genl_split_ops netdev_op_do()
{
    genl_split_ops o{};
    o.doit = netdev_nl_dev_get_doit;
    o.policy = netdev_dev_get_nl_policy;
    o.maxattr = NETDEV_A_DEV_IFINDEX;
    o.cmd = NETDEV_CMD_DEV_GET;
    o.flags = GENL_CMD_CAP_DO;
    return o;
}

constexpr genl_split_ops netdev_op_dump()
{
    genl_split_ops o{};
    // Every member of the dump form is set, so that it is the union's
    // active member in a constant initializer.
    o.start = nullptr;
    o.dumpit = netdev_nl_dev_get_dumpit;
    o.done = nullptr;
    o.cmd = NETDEV_CMD_DEV_GET;
    o.flags = GENL_CMD_CAP_DUMP;
    return o;
}

constinit const genl_split_ops netdev_nl_ops[2] = {netdev_op_do(), netdev_op_dump()};

constinit const genl_multicast_group netdev_nl_mcgrps[1] = {{"mgmt", 0}};

notifier_block netdev_genl_nb = {netdev_genl_netdevice_event, nullptr, 0};

int netdev_genl_init()
{
    int err = register_netdevice_notifier(&netdev_genl_nb);
    if (err)
        return err;
    err = genl_register_family(&netdev_nl_family);
    if (err)
        unregister_netdevice_notifier(&netdev_genl_nb);
    return err;
}
subsys_initcall(netdev_genl_init);

}  // namespace

constinit genl_family netdev_nl_family = {
    .name = "netdev",
    .version = NETDEV_FAMILY_VERSION,
    .netnsok = true,
    .parallel_ops = true,
    .n_split_ops = 2,
    .n_mcgrps = 1,
    .resv_start_op = NETDEV_CMD_DEV_GET + 1,
    .split_ops = netdev_nl_ops,
    .mcgrps = netdev_nl_mcgrps,
};

}  // namespace orvek
