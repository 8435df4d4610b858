// Link messages: the description of one device that get-link requests and
// dumps return and that listeners of the link group receive whenever a
// device appears, changes or goes; its size bound; the link attribute
// policy that every link request is parsed with.
//
// Every builder runs with the RTNL held.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/devlink.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "rtnetlink_internal.h"

namespace orvek {

// ---- The link attribute policy -------------------------------------------------------------

namespace {

struct policy_table {
    nla_policy p[IFLA_MAX + 1];
};

constexpr policy_table make_link_policy()
{
    policy_table t{};
    auto set = [&t](int type, u8 kind, u16 len = 0) {
        t.p[type].kind = kind;
        t.p[type].len = len;
    };
    auto set_min = [&t](int type, u8 kind, s16 min) {
        t.p[type] = nla_policy{.kind = kind, .rule = nla_rule_min, .len = 0, .min = min, .max = 0};
    };
    set(IFLA_ADDRESS, nla_kind_binary, MAX_ADDR_LEN);
    set(IFLA_BROADCAST, nla_kind_binary, MAX_ADDR_LEN);
    set(IFLA_IFNAME, nla_kind_string, IFNAMSIZ - 1);
    set(IFLA_MTU, nla_kind_u32);
    set(IFLA_LINK, nla_kind_u32);
    set(IFLA_MASTER, nla_kind_u32);
    set(IFLA_TXQLEN, nla_kind_u32);
    set(IFLA_MAP, nla_kind_unspec, sizeof(rtnl_link_ifmap));
    set(IFLA_WEIGHT, nla_kind_u32);
    set(IFLA_OPERSTATE, nla_kind_u8);
    set(IFLA_LINKMODE, nla_kind_u8);
    set(IFLA_LINKINFO, nla_kind_nested);
    set(IFLA_NET_NS_PID, nla_kind_u32);
    set(IFLA_IFALIAS, nla_kind_binary, IFALIASZ - 1);
    set(IFLA_VFINFO_LIST, nla_kind_nested);
    set(IFLA_VF_PORTS, nla_kind_nested);
    set(IFLA_PORT_SELF, nla_kind_nested);
    set(IFLA_AF_SPEC, nla_kind_nested);
    set(IFLA_GROUP, nla_kind_u32);
    set(IFLA_NET_NS_FD, nla_kind_u32);
    set(IFLA_EXT_MASK, nla_kind_u32);
    set(IFLA_PROMISCUITY, nla_kind_u32);
    set(IFLA_NUM_TX_QUEUES, nla_kind_u32);
    set(IFLA_NUM_RX_QUEUES, nla_kind_u32);
    set(IFLA_CARRIER, nla_kind_u8);
    set(IFLA_PHYS_PORT_ID, nla_kind_binary, MAX_PHYS_ITEM_ID_LEN);
    set(IFLA_CARRIER_CHANGES, nla_kind_u32);
    set(IFLA_PHYS_SWITCH_ID, nla_kind_binary, MAX_PHYS_ITEM_ID_LEN);
    set(IFLA_LINK_NETNSID, nla_kind_s32);
    set(IFLA_PROTO_DOWN, nla_kind_u8);
    set(IFLA_GSO_MAX_SEGS, nla_kind_u32);
    set_min(IFLA_GSO_MAX_SIZE, nla_kind_u32, 321);
    set(IFLA_XDP, nla_kind_nested);
    set(IFLA_EVENT, nla_kind_u32);
    set(IFLA_TARGET_NETNSID, nla_kind_s32);
    set(IFLA_CARRIER_UP_COUNT, nla_kind_u32);
    set(IFLA_CARRIER_DOWN_COUNT, nla_kind_u32);
    set_min(IFLA_NEW_IFINDEX, nla_kind_s32, 1);
    set(IFLA_MIN_MTU, nla_kind_u32);
    set(IFLA_MAX_MTU, nla_kind_u32);
    set(IFLA_PROP_LIST, nla_kind_nested);
    set(IFLA_ALT_IFNAME, nla_kind_string, 127);
    set(IFLA_PERM_ADDRESS, nla_kind_reject);
    set(IFLA_PROTO_DOWN_REASON, nla_kind_nested);
    set(IFLA_PARENT_DEV_NAME, nla_kind_nul_string);
    set(IFLA_GRO_MAX_SIZE, nla_kind_u32);
    set(IFLA_TSO_MAX_SIZE, nla_kind_reject);
    set(IFLA_TSO_MAX_SEGS, nla_kind_reject);
    set(IFLA_ALLMULTI, nla_kind_reject);
    set_min(IFLA_GSO_IPV4_MAX_SIZE, nla_kind_u32, 321);
    set(IFLA_GRO_IPV4_MAX_SIZE, nla_kind_u32);
    return t;
}

constexpr policy_table link_policy = make_link_policy();

}  // namespace

const nla_policy* const rtnl_link_policy = link_policy.p;

int rtnl_nla_parse_ifinfomsg(nlattr** tb, const nlattr* nla_peer, netlink_ext_ack* extack)
{
    // The peer's link header comes first; a nest too short to hold it
    // carries no peer.
    if (nla_len(nla_peer) < int(sizeof(ifinfomsg)))
        return -EINVAL;
    ifinfomsg ifm;
    memcpy(&ifm, nla_data(nla_peer), sizeof(ifm));
    if (ifm.ifi_index < 0) {
        nl_set_err_msg_attr(extack, nla_peer, "ifindex can't be negative");
        return -EINVAL;
    }
    const auto* attrs = reinterpret_cast<const nlattr*>(static_cast<const u8*>(nla_data(nla_peer)) + sizeof(ifm));
    return __nla_parse(tb, IFLA_MAX, attrs, nla_len(nla_peer) - int(sizeof(ifm)), rtnl_link_policy,
                       nla_validate_liberal, extack);
}

// ---- Sizes ---------------------------------------------------------------------------------

namespace {

// The kind's part of the link-info nest, counted only for a device that
// has a kind itself.
size_t rtnl_link_get_size(const net_device* dev)
{
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    if (!ops)
        return 0;
    size_t size = size_t(nla_total_size(sizeof(nlattr))) + size_t(nla_total_size(int(strlen(ops->kind_name) + 1)));
    if (ops->link_info_size)
        size += size_t(nla_total_size(sizeof(nlattr))) + ops->link_info_size(dev);
    if (ops->kind_xstats_size)
        size += size_t(nla_total_size(int(ops->kind_xstats_size(dev))));
    // The slave part, when the master has a kind. The dump's size estimate
    // runs under RCU alone, so the master is looked up the RCU way.
    rcu_read_guard rcu;
    net_device* master = netdev_master_upper_dev_get_rcu(const_cast<net_device*>(dev));
    if (master && master->rtnl_link_ops) {
        const rtnl_link_ops* mops = master->rtnl_link_ops;
        size += size_t(nla_total_size(int(strlen(mops->kind_name) + 1)));
        if (mops->slave_info_size)
            size += size_t(nla_total_size(sizeof(nlattr))) + mops->slave_info_size(master, dev);
    }
    return size;
}

size_t rtnl_link_get_af_size(const net_device* dev, u32 ext_filter_mask)
{
    size_t size = size_t(nla_total_size(sizeof(nlattr)));
    rcu_read_guard rcu;
    for (rtnl_af_ops& af : list_entries<&rtnl_af_ops::list>(rtnl_af_ops_list())) {
        if (af.link_af_size)
            size += size_t(nla_total_size(sizeof(nlattr))) + af.link_af_size(dev, ext_filter_mask);
    }
    return size;
}

size_t rtnl_prop_list_size(const net_device* dev)
{
    if (list_empty(&dev->name_node->list))
        return 0;
    size_t size = size_t(nla_total_size(0));
    for (netdev_name_node& n : list_entries<&netdev_name_node::list>(&dev->name_node->list)) {
        (void)n;
        size += size_t(nla_total_size(ALTIFNAMSIZ));
    }
    return size;
}

size_t rtnl_proto_down_size(const net_device* dev)
{
    size_t size = size_t(nla_total_size(1));
    if (dev->proto_down_reason)
        size += size_t(nla_total_size(0)) + size_t(nla_total_size(4));
    return size;
}

}  // namespace

size_t if_nlmsg_size(const net_device* dev, u32 ext_filter_mask)
{
    // The link header and every fixed-size attribute (names, alias and
    // addresses at their largest, both statistics blocks, the map, the
    // counters and flags, the header of the VF count).
    size_t size = 1128;
    size += rtnl_vfinfo_size(dev, ext_filter_mask);
    size += rtnl_port_size(dev, ext_filter_mask);
    size += rtnl_link_get_size(dev);
    size += rtnl_link_get_af_size(dev, ext_filter_mask);
    size += rtnl_proto_down_size(dev);
    size += rtnl_prop_list_size(dev);
    // IFLA_DEVLINK_PORT: the nest, with the port's handle when there is one.
    size += size_t(nla_total_size(0));
    if (dev->devlink_port)
        size += devlink_nl_port_handle_size(static_cast<devlink_port*>(dev->devlink_port));
    return size;
}

// ---- Building ------------------------------------------------------------------------------

namespace {

int put_master(sk_buff* skb, net_device* dev)
{
    net_device* upper = netdev_master_upper_dev_get(dev);
    if (upper)
        return nla_put_u32(skb, IFLA_MASTER, u32(upper->ifindex));
    return 0;
}

int put_phys_port_id(sk_buff* skb, net_device* dev)
{
    netdev_phys_item_id ppid{};
    int err = dev_get_phys_port_id(dev, &ppid);
    if (err)
        return err == -EOPNOTSUPP ? 0 : err;
    return nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id);
}

int put_phys_port_name(sk_buff* skb, net_device* dev)
{
    char name[IFNAMSIZ];
    int err = dev_get_phys_port_name(dev, name, sizeof(name));
    if (err)
        return err == -EOPNOTSUPP ? 0 : err;
    return nla_put_string(skb, IFLA_PHYS_PORT_NAME, name);
}

int put_switch_id(sk_buff* skb, net_device* dev)
{
    netdev_phys_item_id psid{};
    int err = dev_get_port_parent_id(dev, &psid, false);
    if (err)
        return err == -EOPNOTSUPP ? 0 : err;
    return nla_put(skb, IFLA_PHYS_SWITCH_ID, psid.id_len, psid.id);
}

int put_stats(sk_buff* skb, net_device* dev)
{
    nlattr* attr = nla_reserve(skb, IFLA_STATS64, int(sizeof(rtnl_link_stats64)));
    if (!attr)
        return -EMSGSIZE;
    rtnl_link_stats64 s;
    dev_get_stats(dev, &s);
    memcpy(nla_data(attr), &s, sizeof(s));
    // The 32-bit form: the first 24 counters, each its low half.
    attr = nla_reserve(skb, IFLA_STATS, 24 * 4);
    if (!attr)
        return -EMSGSIZE;
    const u64* from = &s.rx_packets;
    u32 low[24];
    for (int i = 0; i < 24; i++)
        low[i] = u32(from[i]);
    memcpy(nla_data(attr), low, sizeof(low));
    return 0;
}

// Puts the id of the program of one XDP mode when it has one, and folds the
// mode into the attached mode (several modes report "multi").
int put_xdp_prog(sk_buff* skb, net_device* dev, bpf_xdp_mode mode, int attr, u8 attached, u8* mode_out,
                 u32* id_out)
{
    u32 id = dev_xdp_prog_id(dev, mode);
    if (!id)
        return 0;
    *id_out = id;
    *mode_out = *mode_out == XDP_ATTACHED_NONE ? attached : u8(XDP_ATTACHED_MULTI);
    return nla_put_u32(skb, attr, id);
}

int put_xdp(sk_buff* skb, net_device* dev)
{
    nlattr* xdp = nla_nest_start_noflag(skb, IFLA_XDP);
    if (!xdp)
        return -EMSGSIZE;
    u8 mode = XDP_ATTACHED_NONE;
    u32 prog_id = 0;
    if (put_xdp_prog(skb, dev, XDP_MODE_SKB, IFLA_XDP_SKB_PROG_ID, XDP_ATTACHED_SKB, &mode, &prog_id) ||
        put_xdp_prog(skb, dev, XDP_MODE_DRV, IFLA_XDP_DRV_PROG_ID, XDP_ATTACHED_DRV, &mode, &prog_id) ||
        put_xdp_prog(skb, dev, XDP_MODE_HW, IFLA_XDP_HW_PROG_ID, XDP_ATTACHED_HW, &mode, &prog_id) ||
        nla_put_u8(skb, IFLA_XDP_ATTACHED, mode) ||
        (mode != XDP_ATTACHED_NONE && mode != XDP_ATTACHED_MULTI && nla_put_u32(skb, IFLA_XDP_PROG_ID, prog_id))) {
        nla_nest_cancel(skb, xdp);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, xdp);
    return 0;
}

int put_linkinfo(sk_buff* skb, const net_device* dev)
{
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    net_device* master = netdev_master_upper_dev_get(const_cast<net_device*>(dev));
    const rtnl_link_ops* mops = master ? master->rtnl_link_ops : nullptr;
    if (!ops && !mops)
        return 0;
    nlattr* linkinfo = nla_nest_start_noflag(skb, IFLA_LINKINFO);
    if (!linkinfo)
        return -EMSGSIZE;
    int err = -EMSGSIZE;
    if (ops) {
        if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind_name) < 0)
            goto out;
        if (ops->put_kind_xstats) {
            err = ops->put_kind_xstats(skb, dev);
            if (err < 0)
                goto out;
        }
        if (ops->put_link_info) {
            nlattr* data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
            err = -EMSGSIZE;
            if (!data)
                goto out;
            err = ops->put_link_info(skb, dev);
            if (err < 0)
                goto out;
            nla_nest_end(skb, data);
        }
    }
    if (mops) {
        err = -EMSGSIZE;
        if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, mops->kind_name) < 0)
            goto out;
        if (mops->put_slave_info) {
            nlattr* data = nla_nest_start_noflag(skb, IFLA_INFO_SLAVE_DATA);
            if (!data)
                goto out;
            err = mops->put_slave_info(skb, master, dev);
            if (err < 0)
                goto out;
            nla_nest_end(skb, data);
        }
    }
    nla_nest_end(skb, linkinfo);
    return 0;
out:
    nla_nest_cancel(skb, linkinfo);
    return err;
}

int put_link_netnsid(sk_buff* skb, const net_device* dev, struct net* src_net, gfp_t gfp)
{
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    if (ops && ops->lower_link_net) {
        struct net* link_net = ops->lower_link_net(dev);
        if (!net_eq(dev_net(dev), link_net)) {
            int id = peernet2id_alloc(src_net, link_net, gfp);
            if (nla_put_s32(skb, IFLA_LINK_NETNSID, id))
                return -EMSGSIZE;
            return nla_put_u32(skb, IFLA_LINK, u32(dev_get_iflink(dev)));
        }
    }
    int iflink = dev_get_iflink(dev);
    if (iflink != dev->ifindex)
        return nla_put_u32(skb, IFLA_LINK, u32(iflink));
    return 0;
}

int put_af_spec(sk_buff* skb, const net_device* dev, u32 ext_filter_mask)
{
    nlattr* af_spec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
    if (!af_spec)
        return -EMSGSIZE;
    for (rtnl_af_ops& af : list_entries<&rtnl_af_ops::list>(rtnl_af_ops_list())) {
        if (!af.put_link_af)
            continue;
        nlattr* af_nest = nla_nest_start_noflag(skb, af.family);
        if (!af_nest) {
            nla_nest_cancel(skb, af_spec);
            return -EMSGSIZE;
        }
        int err = af.put_link_af(skb, dev, ext_filter_mask);
        // A family with nothing to say leaves no nest.
        if (err == -ENODATA) {
            nla_nest_cancel(skb, af_nest);
            continue;
        }
        if (err < 0) {
            nla_nest_cancel(skb, af_spec);
            return err;
        }
        nla_nest_end(skb, af_nest);
    }
    nla_nest_end(skb, af_spec);
    return 0;
}

int put_prop_list(sk_buff* skb, const net_device* dev)
{
    if (list_empty(&dev->name_node->list))
        return 0;
    nlattr* prop_list = nla_nest_start(skb, IFLA_PROP_LIST);
    if (!prop_list)
        return -EMSGSIZE;
    for (netdev_name_node& n : list_entries<&netdev_name_node::list>(&dev->name_node->list)) {
        if (nla_put_string(skb, IFLA_ALT_IFNAME, n.name)) {
            nla_nest_cancel(skb, prop_list);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, prop_list);
    return 0;
}

int put_proto_down(sk_buff* skb, const net_device* dev)
{
    if (nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
        return -EMSGSIZE;
    if (!dev->proto_down_reason)
        return 0;
    nlattr* pr = nla_nest_start(skb, IFLA_PROTO_DOWN_REASON);
    if (!pr)
        return -EMSGSIZE;
    if (nla_put_u32(skb, IFLA_PROTO_DOWN_REASON_VALUE, u32(dev->proto_down_reason))) {
        nla_nest_cancel(skb, pr);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, pr);
    return 0;
}

int put_parent(sk_buff* skb, const net_device* dev)
{
    const device* parent = dev->dev.parent;
    if (!parent)
        return 0;
    if (nla_put_string(skb, IFLA_PARENT_DEV_NAME, dev_name(parent)))
        return -EMSGSIZE;
    if (parent->bus && nla_put_string(skb, IFLA_PARENT_DEV_BUS_NAME, parent->bus->name))
        return -EMSGSIZE;
    return 0;
}

bool all_zero(const u8* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

}  // namespace

int nla_put_ifalias(sk_buff* skb, net_device* dev)
{
    char buf[IFALIASZ];
    int ret = dev_get_alias(dev, buf, sizeof(buf));
    return ret > 0 ? nla_put_string(skb, IFLA_IFALIAS, buf) : 0;
}

int rtnl_fill_ifinfo(sk_buff* skb, net_device* dev, struct net* src_net, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask, u32 event, int* new_nsid, int new_ifindex,
                     int tgt_netnsid, gfp_t gfp)
{
    ASSERT_RTNL();
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, int(sizeof(ifinfomsg)), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    ifm->ifi_family = AF_UNSPEC;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
    u32 up = u32(atomic_read(&dev->carrier_up_count));
    u32 down = u32(atomic_read(&dev->carrier_down_count));

    if (tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid))
        goto nla_put_failure;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||                                  //
        nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||                             //
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||                                   //
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||                               //
        nla_put_u32(skb, IFLA_MTU, dev->mtu) ||                                         //
        nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) ||                                 //
        nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) ||                                 //
        nla_put_u32(skb, IFLA_GROUP, u32(dev->group)) ||                                //
        nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||                         //
        nla_put_u32(skb, IFLA_ALLMULTI, dev->allmulti) ||                               //
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||                     //
        nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||                       //
        nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||                       //
        nla_put_u32(skb, IFLA_GRO_MAX_SIZE, dev->gro_max_size) ||                       //
        nla_put_u32(skb, IFLA_GSO_IPV4_MAX_SIZE, dev->gso_ipv4_max_size) ||             //
        nla_put_u32(skb, IFLA_GRO_IPV4_MAX_SIZE, dev->gro_ipv4_max_size) ||             //
        nla_put_u32(skb, IFLA_TSO_MAX_SIZE, dev->tso_max_size) ||                       //
        nla_put_u32(skb, IFLA_TSO_MAX_SEGS, dev->tso_max_segs) ||                       //
        put_master(skb, dev) ||                                                         //
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev) ? 1 : 0))
        goto nla_put_failure;
    {
        Qdisc* qdisc = READ_ONCE(dev->qdisc);
        if (qdisc && nla_put_string(skb, IFLA_QDISC, qdisc->ops->id))
            goto nla_put_failure;
    }
    if (nla_put_ifalias(skb, dev) ||                                //
        nla_put_u32(skb, IFLA_CARRIER_CHANGES, up + down) ||        //
        nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, up) ||              //
        nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, down) ||          //
        put_proto_down(skb, dev))
        goto nla_put_failure;
    if (event && nla_put_u32(skb, IFLA_EVENT, event))
        goto nla_put_failure;
    {
        rtnl_link_ifmap map{};
        map.mem_start = dev->mem_start;
        map.mem_end = dev->mem_end;
        map.base_addr = dev->base_addr;
        map.irq = u16(dev->irq);
        map.dma = dev->dma;
        map.port = dev->if_port;
        if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
            goto nla_put_failure;
    }
    if (dev->addr_len) {
        if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
            nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
            goto nla_put_failure;
    }
    if (put_phys_port_id(skb, dev) || put_phys_port_name(skb, dev) || put_switch_id(skb, dev))
        goto nla_put_failure;
    if (put_stats(skb, dev) || rtnl_put_vfinfo(skb, dev, ext_filter_mask) ||
        rtnl_put_vf_ports(skb, dev, ext_filter_mask) || put_xdp(skb, dev) ||
        put_linkinfo(skb, dev) || put_link_netnsid(skb, dev, src_net, gfp))
        goto nla_put_failure;
    if (new_nsid && nla_put_s32(skb, IFLA_NEW_NETNSID, *new_nsid) < 0)
        goto nla_put_failure;
    if (new_ifindex && nla_put_s32(skb, IFLA_NEW_IFINDEX, new_ifindex) < 0)
        goto nla_put_failure;
    if (!all_zero(dev->perm_addr, dev->addr_len) && nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
        goto nla_put_failure;
    {
        rcu_read_guard rcu;
        if (put_af_spec(skb, dev, ext_filter_mask) || put_prop_list(skb, dev))
            goto nla_put_failure;
    }
    if (put_parent(skb, dev))
        goto nla_put_failure;
    {
        // The devlink port's handle; empty for a device without one.
        nlattr* port = nla_nest_start(skb, IFLA_DEVLINK_PORT);
        if (!port)
            goto nla_put_failure;
        if (dev->devlink_port && devlink_nl_port_handle_fill(skb, static_cast<devlink_port*>(dev->devlink_port)))
            goto nla_put_failure;
        nla_nest_end(skb, port);
    }
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// ---- Notifications -------------------------------------------------------------------------

sk_buff* rtmsg_ifinfo_build_skb(int type, net_device* dev, unsigned int change, u32 event, gfp_t flags,
                                int* new_nsid, int new_ifindex, u32 portid, const nlmsghdr* nlh)
{
    struct net* net = dev_net(dev);
    u32 seq = 0;
    if (nlh && (nlh->nlmsg_flags & NLM_F_ECHO))
        seq = nlh->nlmsg_seq;
    else
        portid = 0;
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
    if (skb) {
        err = rtnl_fill_ifinfo(skb, dev, dev_net(dev), type, portid, seq, change, 0, 0, event, new_nsid,
                               new_ifindex, -1, flags);
        if (err >= 0)
            return skb;
        // The buffer was sized for the message: a misfit is a fault here.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return nullptr;
}

void rtmsg_ifinfo_send(sk_buff* skb, net_device* dev, gfp_t flags, u32 portid, const nlmsghdr* nlh)
{
    int report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO) ? 1 : 0;
    nlmsg_notify(dev_net(dev)->rtnl, skb, portid, RTNLGRP_LINK, report, flags);
}

namespace {

void rtmsg_ifinfo_event(int type, net_device* dev, unsigned int change, u32 event, gfp_t flags, int* new_nsid,
                        int new_ifindex, u32 portid, const nlmsghdr* nlh)
{
    if (dev->reg_state != NETREG_REGISTERED)
        return;
    sk_buff* skb = rtmsg_ifinfo_build_skb(type, dev, change, event, flags, new_nsid, new_ifindex, portid, nlh);
    if (skb)
        rtmsg_ifinfo_send(skb, dev, flags, portid, nlh);
}

}  // namespace

void rtmsg_ifinfo(int type, net_device* dev, unsigned int change, gfp_t flags, u32 portid, const nlmsghdr* nlh)
{
    rtmsg_ifinfo_event(type, dev, change, 0, flags, nullptr, 0, portid, nlh);
}

void rtmsg_ifinfo_newnet(int type, net_device* dev, unsigned int change, gfp_t flags, int* new_nsid,
                         int new_ifindex)
{
    rtmsg_ifinfo_event(type, dev, change, 0, flags, new_nsid, new_ifindex, 0, nullptr);
}

// ---- Route attributes ----------------------------------------------------------------------

namespace {

// The 32-byte cache-information record of attribute 12.
struct rta_cacheinfo {
    u32 rta_clntref;
    u32 rta_lastuse;
    s32 rta_expires;
    u32 rta_error;
    u32 rta_used;
    u32 rta_id;
    u32 rta_ts;
    u32 rta_tsage;
};
static_assert(sizeof(rta_cacheinfo) == 32);

}  // namespace

int rtnl_put_cacheinfo(sk_buff* skb, dst_entry* dst, u32 id, long expires, u32 error)
{
    rta_cacheinfo ci = {};
    if (dst) {
        ci.rta_clntref = rcuref_read(&dst->refs);
        long idle = long(jiffies - dst->last_use);
        ci.rta_lastuse = u32(jiffies_to_clock_t(idle > 0 ? (unsigned long)idle : 0));
        ci.rta_used = u32(dst->use_count);
    }
    if (expires) {
        unsigned long mag = jiffies_to_clock_t((unsigned long)(expires < 0 ? -expires : expires));
        if (mag > 2147483647UL)
            mag = 2147483647UL;
        ci.rta_expires = expires < 0 ? -s32(mag) : s32(mag);
    }
    ci.rta_error = error;
    ci.rta_id = id;
    return nla_put(skb, 12, sizeof(ci), &ci);
}

int rtnetlink_put_metrics(sk_buff* skb, u32* metrics)
{
    if (metrics == default_metrics.metrics)
        return 0;
    nlattr* mx = nla_nest_start_noflag(skb, 8);
    if (!mx)
        return -ENOBUFS;
    bool any = false;
    for (int i = 0; i < 17; i++) {
        if (!metrics[i])
            continue;
        int err;
        if (i == 15) {
            // The congestion-control algorithm, by name; a key no
            // registered algorithm has puts nothing.
            char name[TCP_CA_NAME_MAX];
            if (!tcp_ca_get_name_by_key(metrics[i], name))
                continue;
            err = nla_put_string(skb, i + 1, name);
        } else {
            u32 val = metrics[i];
            if (i == 11) {
                val &= 0xF;
                if (!val)
                    continue;
            }
            err = nla_put_u32(skb, i + 1, val);
        }
        if (err) {
            nla_nest_cancel(skb, mx);
            return -EMSGSIZE;
        }
        any = true;
    }
    if (!any) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
}

// ---- Get-link requests and dumps -----------------------------------------------------------

namespace {

constexpr unsigned LINK_STRICT = nla_validate_strict;

int rtnl_valid_getlink_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
        nl_set_err_msg(extack, "Invalid header for get link");
        return -EINVAL;
    }
    if (!netlink_strict_get_check(skb))
        return rtnl_nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, rtnl_link_policy, nla_validate_liberal,
                                extack);
    const auto* ifm = static_cast<const ifinfomsg*>(nlmsg_data(nlh));
    if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
        nl_set_err_msg(extack, "Invalid values in header for get link request");
        return -EINVAL;
    }
    int err = rtnl_nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, rtnl_link_policy, LINK_STRICT, extack);
    if (err)
        return err;
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_IFNAME:
        case IFLA_ALT_IFNAME:
        case IFLA_EXT_MASK:
        case IFLA_TARGET_NETNSID:
            break;
        default:
            nl_set_err_msg(extack, "Unsupported attribute in get link request");
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

net_device* rtnl_dev_get(struct net* net, nlattr* tb[])
{
    char ifname[ALTIFNAMSIZ];
    if (tb[IFLA_IFNAME])
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else if (tb[IFLA_ALT_IFNAME])
        nla_strscpy(ifname, tb[IFLA_ALT_IFNAME], ALTIFNAMSIZ);
    else
        return nullptr;
    netdev_name_node* node = netdev_name_node_lookup(net, ifname);
    return node ? node->dev : nullptr;
}

int rtnl_getlink(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    struct net* tgt_net = net;
    nlattr* tb[IFLA_MAX + 1];
    int err = rtnl_valid_getlink_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        nl_set_err_msg(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    int netnsid = -1;
    if (tb[IFLA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, netnsid);
        if (IS_ERR(tgt_net))
            return int(PTR_ERR(tgt_net));
    }
    u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;

    const auto* ifm = static_cast<const ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev = nullptr;
    err = -EINVAL;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(tgt_net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(tgt_net, tb);
    else
        goto out;
    err = -ENODEV;
    if (!dev)
        goto out;
    {
        err = -ENOBUFS;
        sk_buff* nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
        if (!nskb)
            goto out;
        err = rtnl_fill_ifinfo(nskb, dev, net, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
                               ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(nskb);
        } else {
            err = rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
        }
    }
out:
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

namespace {

int rtnl_valid_dump_ifinfo_req(const nlmsghdr* nlh, bool strict_check, nlattr** tb, netlink_ext_ack* extack)
{
    if (strict_check) {
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
            nl_set_err_msg(extack, "Invalid header for link dump");
            return -EINVAL;
        }
        const auto* ifm = static_cast<const ifinfomsg*>(nlmsg_data(nlh));
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
            nl_set_err_msg(extack, "Invalid values in header for link dump request");
            return -EINVAL;
        }
        if (ifm->ifi_index) {
            nl_set_err_msg(extack, "Filter by device index not supported for link dumps");
            return -EINVAL;
        }
        return rtnl_nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, rtnl_link_policy, LINK_STRICT, extack);
    }
    // A bare generic header is accepted in place of the link header.
    int hdrlen = nlmsg_len(nlh) < int(sizeof(ifinfomsg)) ? int(sizeof(rtgenmsg)) : int(sizeof(ifinfomsg));
    return rtnl_nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, rtnl_link_policy, nla_validate_liberal, extack);
}

// The kind a dump's link-info filter names, or none.
const rtnl_link_ops* linkinfo_to_kind_ops(const nlattr* nla)
{
    nlattr* linfo[IFLA_INFO_MAX + 1];
    if (__nla_parse(linfo, IFLA_INFO_MAX, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), ifla_info_policy,
                    nla_validate_liberal, nullptr) < 0)
        return nullptr;
    if (!linfo[IFLA_INFO_KIND])
        return nullptr;
    char kind[60];
    nla_strscpy(kind, linfo[IFLA_INFO_KIND], sizeof(kind));
    return rtnl_link_kind_find(kind);
}

bool link_master_filtered(net_device* dev, int master_idx)
{
    if (!master_idx)
        return false;
    net_device* master = netdev_master_upper_dev_get(dev);
    // -1 keeps the devices without a master.
    if (master_idx == -1)
        return master != nullptr;
    return !master || master->ifindex != master_idx;
}

bool link_kind_filtered(const net_device* dev, const rtnl_link_ops* kind_ops)
{
    return kind_ops && dev->rtnl_link_ops != kind_ops;
}

}  // namespace

int rtnl_dump_ifinfo(sk_buff* skb, netlink_callback* cb)
{
    netlink_ext_ack* extack = cb->extack;
    const nlmsghdr* nlh = cb->nlh;
    struct net* net = sock_net(skb->sk);
    struct net* tgt_net = net;
    int h, s_h = int(cb->args[0]);
    int idx = 0, s_idx = int(cb->args[1]);
    u32 ext_filter_mask = 0;
    const rtnl_link_ops* kind_ops = nullptr;
    int master_idx = 0;
    int netnsid = -1;
    unsigned int flags = NLM_F_MULTI;
    nlattr* tb[IFLA_MAX + 1];
    int err = rtnl_valid_dump_ifinfo_req(nlh, cb->strict_check, tb, extack);
    if (err < 0) {
        if (cb->strict_check)
            return err;
        goto walk_entries;
    }
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_TARGET_NETNSID:
            netnsid = nla_get_s32(tb[i]);
            tgt_net = rtnl_get_net_ns_capable(skb->sk, netnsid);
            if (IS_ERR(tgt_net)) {
                nl_set_err_msg(extack, "Invalid target network namespace id");
                return int(PTR_ERR(tgt_net));
            }
            break;
        case IFLA_EXT_MASK:
            ext_filter_mask = nla_get_u32(tb[i]);
            break;
        case IFLA_MASTER:
            master_idx = int(nla_get_u32(tb[i]));
            break;
        case IFLA_LINKINFO:
            kind_ops = linkinfo_to_kind_ops(tb[i]);
            break;
        default:
            if (cb->strict_check) {
                nl_set_err_msg(extack, "Unsupported attribute in link dump request");
                if (netnsid >= 0)
                    put_net(tgt_net);
                return -EINVAL;
            }
        }
    }
    if (master_idx || kind_ops)
        flags |= NLM_F_DUMP_FILTERED;

walk_entries:
    for (h = s_h; h < int(NETDEV_HASHENTRIES); h++, s_idx = 0) {
        idx = 0;
        for (net_device& dev : hlist_entries<&net_device::index_hlist>(&tgt_net->dev_index_head[h])) {
            if (idx < s_idx || link_master_filtered(&dev, master_idx) || link_kind_filtered(&dev, kind_ops))
                goto cont;
            err = rtnl_fill_ifinfo(skb, &dev, net, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, 0,
                                   flags, ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
            if (err < 0) {
                if (likely(skb->len))
                    goto out;
                goto out_err;
            }
        cont:
            idx++;
        }
    }
out:
    err = int(skb->len);
out_err:
    cb->args[1] = idx;
    cb->args[0] = h;
    cb->seq = tgt_net->dev_base_seq;
    if (skb->len)
        nl_dump_check_consistent(cb, nlmsg_hdr(skb));
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

EXPORT_SYMBOL(rtnetlink_put_metrics);
EXPORT_SYMBOL(rtnl_nla_parse_ifinfomsg);
EXPORT_SYMBOL(rtnl_put_cacheinfo);

}  // namespace orvek
