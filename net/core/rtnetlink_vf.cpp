// Virtual functions in link messages: the settings a set-link request
// applies through the driver's virtual-function operations (the entries of
// IFLA_VFINFO_LIST and IFLA_VF_PORTS, and the device's own IFLA_PORT_SELF),
// and the description of each virtual function that a link message carries
// for a device whose parent has them.
//
// A virtual function is named by the number its payload starts with;
// numbers from INT_MAX on are refused, so that no number reaches a driver
// as negative (-1 is the device's own port). An operation the driver lacks
// makes its attribute fail with -EOPNOTSUPP. Every function runs with the
// RTNL held.
#include <cstddef>

#include <orvek/arp.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/if_link.h>
#include <orvek/if_vlan.h>
#include <orvek/kernel.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "rtnetlink_internal.h"

namespace orvek {

static_assert(sizeof(ifla_vf_mac) == 36);
static_assert(sizeof(ifla_vf_vlan) == 12);
static_assert(sizeof(ifla_vf_vlan_info) == 16);
static_assert(sizeof(ifla_vf_tx_rate) == 8);
static_assert(sizeof(ifla_vf_rate) == 12);
static_assert(sizeof(ifla_vf_setting) == 8);
static_assert(sizeof(ifla_vf_guid) == 16 && offsetof(ifla_vf_guid, guid) == 8);

namespace {

// The port of the device itself, as the port operations name it.
constexpr int PORT_SELF_VF = -1;

// Inside IFLA_VF_INFO: each fixed payload at its minimum length; 8 (the
// statistics a dump reports) is accepted and ignored, 13 (the broadcast
// address a dump reports) refused.
constexpr nla_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_mac)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_vlan)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_tx_rate)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_setting)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_setting)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_rate)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_setting)),
    nla_policy_entry(nla_kind_nested),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_setting)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_guid)),
    nla_policy_entry(nla_kind_unspec, sizeof(ifla_vf_guid)),
    nla_policy_entry(nla_kind_nested),
    nla_policy_entry(nla_kind_reject),
};

// Inside IFLA_VF_PORT and IFLA_PORT_SELF.
constexpr nla_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_u32),
    nla_policy_entry(nla_kind_string, 40),
    nla_policy_entry(nla_kind_binary, 8),
    nla_policy_entry(nla_kind_binary, 16),
    nla_policy_entry(nla_kind_string, 16),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u16),
};

// The record a driver's ndo_get_vf_config fills, before the call.
ifla_vf_info vf_info_blank(u32 vf)
{
    ifla_vf_info ivf{};
    ivf.vf = vf;
    ivf.vlan_proto = cpu_to_be16(ETH_P_8021Q);
    return ivf;
}

// A payload copied out: attribute data is only 4-byte aligned.
template <typename T>
T vf_read(const nlattr* attr)
{
    T v;
    memcpy(&v, nla_data(attr), sizeof(v));
    return v;
}

// 0 when vf may be passed to op; -EINVAL for a number from INT_MAX on,
// -EOPNOTSUPP when the driver lacks the operation.
template <typename Op>
int vf_check(u32 vf, Op op)
{
    if (vf >= u32(INT_MAX))
        return -EINVAL;
    return op ? 0 : -EOPNOTSUPP;
}

int vf_set_mac(net_device* dev, const nlattr* attr)
{
    auto v = vf_read<ifla_vf_mac>(attr);
    int err = vf_check(v.vf, dev->netdev_ops->ndo_set_vf_mac);
    return err ? err : dev->netdev_ops->ndo_set_vf_mac(dev, int(v.vf), v.mac);
}

int vf_set_vlan(net_device* dev, const nlattr* attr)
{
    auto v = vf_read<ifla_vf_vlan>(attr);
    int err = vf_check(v.vf, dev->netdev_ops->ndo_set_vf_vlan);
    return err ? err : dev->netdev_ops->ndo_set_vf_vlan(dev, int(v.vf), v.vlan, v.qos, cpu_to_be16(ETH_P_8021Q));
}

// A list of one VLAN with its protocol: every entry must be a whole
// IFLA_VF_VLAN_INFO; a second one is more than a virtual function takes.
int vf_set_vlan_list(net_device* dev, const nlattr* list)
{
    ifla_vf_vlan_info info{};
    int count = 0;
    nlattr* entry;
    int rem;
    nla_for_each_nested(entry, list, rem) {
        if (nla_type(entry) != IFLA_VF_VLAN_INFO || nla_len(entry) < int(sizeof(info)))
            return -EINVAL;
        if (count)
            return -EOPNOTSUPP;
        info = vf_read<ifla_vf_vlan_info>(entry);
        count++;
    }
    if (!count)
        return -EINVAL;
    int err = vf_check(info.vf, dev->netdev_ops->ndo_set_vf_vlan);
    return err ? err : dev->netdev_ops->ndo_set_vf_vlan(dev, int(info.vf), info.vlan, info.qos, be16(info.vlan_proto));
}

// A maximum of 0 is no limit; any other may not be below the minimum.
int vf_apply_rate(net_device* dev, u32 vf, u32 min_tx_rate, u32 max_tx_rate)
{
    if (max_tx_rate && max_tx_rate < min_tx_rate)
        return -EINVAL;
    int err = vf_check(vf, dev->netdev_ops->ndo_set_vf_rate);
    return err ? err : dev->netdev_ops->ndo_set_vf_rate(dev, int(vf), min_tx_rate, max_tx_rate);
}

// The maximum alone keeps the minimum the driver has.
int vf_set_tx_rate(net_device* dev, const nlattr* attr)
{
    auto v = vf_read<ifla_vf_tx_rate>(attr);
    int err = vf_check(v.vf, dev->netdev_ops->ndo_get_vf_config);
    if (err)
        return err;
    ifla_vf_info ivf = vf_info_blank(v.vf);
    err = dev->netdev_ops->ndo_get_vf_config(dev, int(v.vf), &ivf);
    if (err)
        return err;
    return vf_apply_rate(dev, v.vf, ivf.min_tx_rate, v.rate);
}

int vf_set_rate(net_device* dev, const nlattr* attr)
{
    auto v = vf_read<ifla_vf_rate>(attr);
    return vf_apply_rate(dev, v.vf, v.min_tx_rate, v.max_tx_rate);
}

// Spoof checking, RSS query and trust: a setting that is on when non-zero.
template <auto slot>
int vf_set_flag(net_device* dev, const nlattr* attr)
{
    auto v = vf_read<ifla_vf_setting>(attr);
    auto op = dev->netdev_ops->*slot;
    int err = vf_check(v.vf, op);
    return err ? err : op(dev, int(v.vf), v.setting != 0);
}

int vf_set_link_state(net_device* dev, const nlattr* attr)
{
    auto v = vf_read<ifla_vf_setting>(attr);
    int err = vf_check(v.vf, dev->netdev_ops->ndo_set_vf_link_state);
    return err ? err : dev->netdev_ops->ndo_set_vf_link_state(dev, int(v.vf), v.setting);
}

// Node and port GUIDs exist only on InfiniBand devices.
template <int guid_type>
int vf_set_guid(net_device* dev, const nlattr* attr)
{
    auto v = vf_read<ifla_vf_guid>(attr);
    if (v.vf >= u32(INT_MAX))
        return -EINVAL;
    if (dev->type != ARPHRD_INFINIBAND)
        return -EOPNOTSUPP;
    int err = vf_check(v.vf, dev->netdev_ops->ndo_set_vf_guid);
    return err ? err : dev->netdev_ops->ndo_set_vf_guid(dev, int(v.vf), v.guid, guid_type);
}

struct vf_step {
    int type;
    int (*apply)(net_device* dev, const nlattr* attr);
};

// The order in which an entry's settings are applied.
constexpr vf_step vf_steps[] = {
    {IFLA_VF_MAC, vf_set_mac},
    {IFLA_VF_VLAN, vf_set_vlan},
    {IFLA_VF_VLAN_LIST, vf_set_vlan_list},
    {IFLA_VF_TX_RATE, vf_set_tx_rate},
    {IFLA_VF_RATE, vf_set_rate},
    {IFLA_VF_SPOOFCHK, vf_set_flag<&net_device_ops::ndo_set_vf_spoofchk>},
    {IFLA_VF_LINK_STATE, vf_set_link_state},
    {IFLA_VF_RSS_QUERY_EN, vf_set_flag<&net_device_ops::ndo_set_vf_rss_query_en>},
    {IFLA_VF_TRUST, vf_set_flag<&net_device_ops::ndo_set_vf_trust>},
    {IFLA_VF_IB_NODE_GUID, vf_set_guid<IFLA_VF_IB_NODE_GUID>},
    {IFLA_VF_IB_PORT_GUID, vf_set_guid<IFLA_VF_IB_PORT_GUID>},
};

// An entry of a list: its type and at least an attribute header.
bool vf_list_entry_ok(const nlattr* attr, int type) { return nla_type(attr) == type && nla_len(attr) >= NLA_HDRLEN; }

int parse_port(nlattr** port, const nlattr* attr, netlink_ext_ack* extack)
{
    return __nla_parse(port, IFLA_PORT_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr),
                       ifla_port_policy, nla_validate_liberal, extack);
}

}  // namespace

int rtnl_set_vfinfo(net_device* dev, const nlattr* list, netlink_ext_ack* extack)
{
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, list, rem) {
        if (!vf_list_entry_ok(attr, IFLA_VF_INFO))
            return -EINVAL;
        nlattr* vf[IFLA_VF_MAX + 1];
        int err = __nla_parse(vf, IFLA_VF_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr),
                              ifla_vf_policy, nla_validate_liberal, extack);
        if (err < 0)
            return err;
        for (const vf_step& step : vf_steps) {
            if (!vf[step.type])
                continue;
            err = step.apply(dev, vf[step.type]);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

int rtnl_set_vf_ports(net_device* dev, const nlattr* list, netlink_ext_ack* extack)
{
    if (!dev->netdev_ops->ndo_set_vf_port)
        return -EOPNOTSUPP;
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, list, rem) {
        if (!vf_list_entry_ok(attr, IFLA_VF_PORT))
            return -EINVAL;
        nlattr* port[IFLA_PORT_MAX + 1];
        int err = parse_port(port, attr, extack);
        if (err < 0)
            return err;
        if (!port[IFLA_PORT_VF])
            return -EOPNOTSUPP;
        u32 vf = nla_get_u32(port[IFLA_PORT_VF]);
        if (vf >= u32(INT_MAX))
            return -EINVAL;
        err = dev->netdev_ops->ndo_set_vf_port(dev, int(vf), port);
        if (err < 0)
            return err;
    }
    return 0;
}

int rtnl_set_port_self(net_device* dev, const nlattr* attr, netlink_ext_ack* extack)
{
    nlattr* port[IFLA_PORT_MAX + 1];
    int err = parse_port(port, attr, extack);
    if (err < 0)
        return err;
    if (!dev->netdev_ops->ndo_set_vf_port)
        return -EOPNOTSUPP;
    return dev->netdev_ops->ndo_set_vf_port(dev, PORT_SELF_VF, port);
}

// ---- Describing the virtual functions -------------------------------------------------------

namespace {

int dev_num_vf(device* dev)
{
    if (dev->bus && dev->bus->num_vf)
        return dev->bus->num_vf(dev);
    return 0;
}

// The virtual functions are described for a device with a parent, when
// the request's filter asks for them.
bool vf_described(const net_device* dev, u32 ext_filter_mask)
{
    return dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF);
}

template <typename T>
int put_vf_record(sk_buff* skb, int type, const T& v)
{
    return nla_put(skb, type, int(sizeof(v)), &v);
}

int put_vf_settings(sk_buff* skb, net_device* dev, u32 vf, const ifla_vf_info& ivf)
{
    ifla_vf_mac mac{};
    mac.vf = vf;
    memcpy(mac.mac, ivf.mac, sizeof(mac.mac));
    u8 broadcast[32] = {};
    memcpy(broadcast, dev->broadcast, sizeof(broadcast));
    ifla_vf_vlan vlan{vf, ivf.vlan, ivf.qos};
    ifla_vf_rate rate{vf, ivf.min_tx_rate, ivf.max_tx_rate};
    ifla_vf_tx_rate tx_rate{vf, ivf.max_tx_rate};
    if (put_vf_record(skb, IFLA_VF_MAC, mac) || nla_put(skb, IFLA_VF_BROADCAST, int(sizeof(broadcast)), broadcast) ||
        put_vf_record(skb, IFLA_VF_VLAN, vlan) || put_vf_record(skb, IFLA_VF_RATE, rate) ||
        put_vf_record(skb, IFLA_VF_TX_RATE, tx_rate) ||
        put_vf_record(skb, IFLA_VF_SPOOFCHK, ifla_vf_setting{vf, ivf.spoofchk}) ||
        put_vf_record(skb, IFLA_VF_LINK_STATE, ifla_vf_setting{vf, ivf.linkstate}) ||
        put_vf_record(skb, IFLA_VF_RSS_QUERY_EN, ifla_vf_setting{vf, ivf.rss_query_en}) ||
        put_vf_record(skb, IFLA_VF_TRUST, ifla_vf_setting{vf, ivf.trusted}))
        return -EMSGSIZE;
    return 0;
}

// Node and port GUIDs, when the driver gives them.
int put_vf_guids(sk_buff* skb, net_device* dev, u32 vf)
{
    if (!dev->netdev_ops->ndo_get_vf_guid)
        return 0;
    u64 node = 0, port = 0;
    if (dev->netdev_ops->ndo_get_vf_guid(dev, int(vf), &node, &port))
        return 0;
    ifla_vf_guid node_guid{};
    node_guid.vf = vf;
    node_guid.guid = node;
    ifla_vf_guid port_guid{};
    port_guid.vf = vf;
    port_guid.guid = port;
    if (put_vf_record(skb, IFLA_VF_IB_NODE_GUID, node_guid) || put_vf_record(skb, IFLA_VF_IB_PORT_GUID, port_guid))
        return -EMSGSIZE;
    return 0;
}

int put_vf_vlan_list(sk_buff* skb, u32 vf, const ifla_vf_info& ivf)
{
    nlattr* list = nla_nest_start_noflag(skb, IFLA_VF_VLAN_LIST);
    if (!list)
        return -EMSGSIZE;
    ifla_vf_vlan_info info{};
    info.vf = vf;
    info.vlan = ivf.vlan;
    info.qos = ivf.qos;
    info.vlan_proto = u16(ivf.vlan_proto);
    if (put_vf_record(skb, IFLA_VF_VLAN_INFO, info))
        return -EMSGSIZE;
    nla_nest_end(skb, list);
    return 0;
}

// The counters, zero where the driver gives none.
int put_vf_stats(sk_buff* skb, net_device* dev, u32 vf)
{
    ifla_vf_stats st{};
    if (dev->netdev_ops->ndo_get_vf_stats)
        dev->netdev_ops->ndo_get_vf_stats(dev, int(vf), &st);
    nlattr* stats = nla_nest_start_noflag(skb, IFLA_VF_STATS);
    if (!stats)
        return -EMSGSIZE;
    const struct {
        int type;
        u64 value;
    } counters[] = {
        {IFLA_VF_STATS_RX_PACKETS, st.rx_packets}, {IFLA_VF_STATS_TX_PACKETS, st.tx_packets},
        {IFLA_VF_STATS_RX_BYTES, st.rx_bytes},     {IFLA_VF_STATS_TX_BYTES, st.tx_bytes},
        {IFLA_VF_STATS_BROADCAST, st.broadcast},   {IFLA_VF_STATS_MULTICAST, st.multicast},
        {IFLA_VF_STATS_RX_DROPPED, st.rx_dropped}, {IFLA_VF_STATS_TX_DROPPED, st.tx_dropped},
    };
    for (const auto& c : counters)
        if (nla_put_u64_64bit(skb, c.type, c.value, IFLA_VF_STATS_PAD))
            return -EMSGSIZE;
    nla_nest_end(skb, stats);
    return 0;
}

// One IFLA_VF_INFO entry: 0, 1 when the driver cannot describe the
// function (the list ends before it), or -EMSGSIZE.
int put_vf(sk_buff* skb, net_device* dev, u32 vf, u32 ext_filter_mask)
{
    ifla_vf_info ivf = vf_info_blank(vf);
    if (dev->netdev_ops->ndo_get_vf_config(dev, int(vf), &ivf))
        return 1;
    nlattr* entry = nla_nest_start_noflag(skb, IFLA_VF_INFO);
    if (!entry)
        return -EMSGSIZE;
    if (put_vf_settings(skb, dev, vf, ivf) || put_vf_guids(skb, dev, vf) || put_vf_vlan_list(skb, vf, ivf))
        return -EMSGSIZE;
    if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS) && put_vf_stats(skb, dev, vf))
        return -EMSGSIZE;
    nla_nest_end(skb, entry);
    return 0;
}

// The driver's port attributes inside a nest of its own; an error other
// than a full buffer leaves the nest out.
int put_port_nest(sk_buff* skb, net_device* dev, int type, int vf)
{
    nlattr* nest = nla_nest_start_noflag(skb, type);
    if (!nest)
        return -EMSGSIZE;
    if (vf != PORT_SELF_VF && nla_put_u32(skb, IFLA_PORT_VF, u32(vf))) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    int err = dev->netdev_ops->ndo_get_vf_port(dev, vf, skb);
    if (err) {
        nla_nest_cancel(skb, nest);
        return err == -EMSGSIZE ? err : 1;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int put_vf_port_list(sk_buff* skb, net_device* dev, int num_vfs)
{
    nlattr* list = nla_nest_start_noflag(skb, IFLA_VF_PORTS);
    if (!list)
        return -EMSGSIZE;
    for (int vf = 0; vf < num_vfs; vf++) {
        int err = put_port_nest(skb, dev, IFLA_VF_PORT, vf);
        if (err) {
            nla_nest_cancel(skb, list);
            return err < 0 ? err : 0;
        }
    }
    nla_nest_end(skb, list);
    return 0;
}

}  // namespace

size_t rtnl_vfinfo_size(const net_device* dev, u32 ext_filter_mask)
{
    if (!(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    // The count's value: the fixed part of the estimate already holds its
    // attribute header.
    size_t size = 4;
    if (dev->dev.parent) {
        size_t num_vfs = size_t(dev_num_vf(dev->dev.parent));
        size += 4 + num_vfs * 196;
        if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS))
            size += num_vfs * 100;
        if (dev->netdev_ops->ndo_get_vf_guid)
            size += num_vfs * 40;
    }
    return size;
}

size_t rtnl_port_size(const net_device* dev, u32 ext_filter_mask)
{
    if (!dev->netdev_ops->ndo_get_vf_port || !vf_described(dev, ext_filter_mask))
        return 0;
    size_t num_vfs = size_t(dev_num_vf(dev->dev.parent));
    return num_vfs ? 124 + 116 * num_vfs : 116;
}

int rtnl_put_vfinfo(sk_buff* skb, net_device* dev, u32 ext_filter_mask)
{
    if (!vf_described(dev, ext_filter_mask))
        return 0;
    int num_vfs = dev_num_vf(dev->dev.parent);
    if (nla_put_u32(skb, IFLA_NUM_VF, u32(num_vfs)))
        return -EMSGSIZE;
    if (!dev->netdev_ops->ndo_get_vf_config)
        return 0;
    nlattr* list = nla_nest_start_noflag(skb, IFLA_VFINFO_LIST);
    if (!list)
        return -EMSGSIZE;
    for (int vf = 0; vf < num_vfs; vf++) {
        int err = put_vf(skb, dev, u32(vf), ext_filter_mask);
        if (err < 0)
            return err;
        if (err)
            break;
    }
    nla_nest_end(skb, list);
    return 0;
}

int rtnl_put_vf_ports(sk_buff* skb, net_device* dev, u32 ext_filter_mask)
{
    if (!dev->netdev_ops->ndo_get_vf_port || !vf_described(dev, ext_filter_mask))
        return 0;
    int err = put_port_nest(skb, dev, IFLA_PORT_SELF, PORT_SELF_VF);
    if (err < 0)
        return err;
    int num_vfs = dev_num_vf(dev->dev.parent);
    return num_vfs ? put_vf_port_list(skb, dev, num_vfs) : 0;
}

}  // namespace orvek
