// Bridge-family link messages: a port's (or the bridge's) link message with
// the port settings, the VLAN list (full or compressed into ranges), the
// VLAN-to-tunnel map and the per-VLAN spanning-tree states, answered to
// get-link requests and sent to RTNLGRP_LINK whenever a port or the bridge
// changes.
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>

#include "br_private.h"

namespace orvek {

namespace {

constexpr u32 BR_AF_SPEC_FILTERS = RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED | RTEXT_FILTER_MRP |
                                   RTEXT_FILTER_CFM_CONFIG | RTEXT_FILTER_CFM_STATUS | RTEXT_FILTER_MST;
constexpr u32 BR_UNBUILT_FILTERS = RTEXT_FILTER_MRP | RTEXT_FILTER_CFM_CONFIG | RTEXT_FILTER_CFM_STATUS;

// The tunnel identifier of a VLAN entry (host order).
u64 br_vlan_tunid(const net_bridge_vlan* v)
{
    u64 id;
    memcpy(&id, v->tinfo.tunnel_id, sizeof id);
    return be64_to_cpu(be64(id));
}

// The flags a VLAN entry is reported with.
u16 br_vlan_report_flags(const net_bridge_vlan* v, u16 pvid)
{
    u16 flags = 0;
    if (v->vid == pvid)
        flags |= BRIDGE_VLAN_INFO_PVID;
    if (v->flags & BRIDGE_VLAN_INFO_UNTAGGED)
        flags |= BRIDGE_VLAN_INFO_UNTAGGED;
    return flags;
}

// The records of the compressed list: two for each range of consecutive
// VIDs with equal flags, one for each single VID.
int __get_num_vlan_infos(const net_bridge_vlan_group* vg)
{
    u16 vid_range_start = 0, vid_range_end = 0, vid_range_flags = 0;
    const u16 pvid = br_get_pvid(vg);
    int num_vlans = 0;
    const net_bridge_vlan* v;
    list_for_each_entry_rcu(v, &vg->vlan_list, vlist) {
        if (!br_vlan_should_use(v))
            continue;
        const u16 flags = br_vlan_report_flags(v, pvid);
        if (vid_range_start && v->vid - vid_range_end == 1 && flags == vid_range_flags) {
            vid_range_end = v->vid;
            continue;
        }
        if (vid_range_start)
            num_vlans += vid_range_end - vid_range_start > 0 ? 2 : 1;
        vid_range_start = vid_range_end = v->vid;
        vid_range_flags = flags;
    }
    if (vid_range_start)
        num_vlans += vid_range_end - vid_range_start > 0 ? 2 : 1;
    return num_vlans;
}

int br_get_num_vlan_infos(const net_bridge_vlan_group* vg, u32 filter_mask)
{
    if (!vg)
        return 0;
    if (filter_mask & RTEXT_FILTER_BRVLAN)
        return vg->num_vlans;
    if (!(filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED))
        return 0;
    rcu_read_guard rcu;
    return __get_num_vlan_infos(vg);
}

// Whether an entry takes part in the tunnel map (for the size: a tunnel
// identifier; for the fill: a tunnel route).
bool br_vlan_tunnel_counted(const net_bridge_vlan* v) { return br_vlan_should_use(v) && br_vlan_tunid(v); }
bool br_vlan_tunnel_filled(const net_bridge_vlan* v) { return br_vlan_should_use(v) && v->tinfo.tunnel_dst; }

int br_fill_vlan_tinfo(sk_buff* skb, u16 vid, u32 tunid, u16 flags)
{
    nlattr* tmap = nla_nest_start(skb, IFLA_BRIDGE_VLAN_TUNNEL_INFO);
    if (!tmap)
        return -EMSGSIZE;
    if (nla_put_u32(skb, IFLA_BRIDGE_VLAN_TUNNEL_ID, tunid) || nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_VID, vid) ||
        nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_FLAGS, flags)) {
        nla_nest_cancel(skb, tmap);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, tmap);
    return 0;
}

int br_fill_vlan_tinfo_range(sk_buff* skb, const net_bridge_vlan* vtbegin, const net_bridge_vlan* vtend)
{
    if (vtend && vtend->vid - vtbegin->vid > 0) {
        int err = br_fill_vlan_tinfo(skb, vtbegin->vid, u32(br_vlan_tunid(vtbegin)), BRIDGE_VLAN_INFO_RANGE_BEGIN);
        if (err)
            return err;
        return br_fill_vlan_tinfo(skb, vtend->vid, u32(br_vlan_tunid(vtend)), BRIDGE_VLAN_INFO_RANGE_END);
    }
    return br_fill_vlan_tinfo(skb, vtbegin->vid, u32(br_vlan_tunid(vtbegin)), 0);
}

int br_fill_ifvlaninfo_range(sk_buff* skb, u16 vid_start, u16 vid_end, u16 flags)
{
    bridge_vlan_info vinfo{};
    if (vid_end - vid_start > 0) {
        vinfo.vid = vid_start;
        vinfo.flags = u16(flags | BRIDGE_VLAN_INFO_RANGE_BEGIN);
        if (nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof vinfo, &vinfo))
            return -EMSGSIZE;
        vinfo.vid = vid_end;
        vinfo.flags = u16(flags | BRIDGE_VLAN_INFO_RANGE_END);
        if (nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof vinfo, &vinfo))
            return -EMSGSIZE;
        return 0;
    }
    vinfo.vid = vid_start;
    vinfo.flags = flags;
    return nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof vinfo, &vinfo) ? -EMSGSIZE : 0;
}

int br_fill_ifvlaninfo_compressed(sk_buff* skb, const net_bridge_vlan_group* vg)
{
    u16 vid_range_start = 0, vid_range_end = 0, vid_range_flags = 0;
    const u16 pvid = br_get_pvid(vg);
    const net_bridge_vlan* v;
    list_for_each_entry_rcu(v, &vg->vlan_list, vlist) {
        if (!br_vlan_should_use(v))
            continue;
        const u16 flags = br_vlan_report_flags(v, pvid);
        if (vid_range_start && v->vid - vid_range_end == 1 && flags == vid_range_flags) {
            vid_range_end = v->vid;
            continue;
        }
        if (vid_range_start) {
            int err = br_fill_ifvlaninfo_range(skb, vid_range_start, vid_range_end, vid_range_flags);
            if (err)
                return err;
        }
        vid_range_start = vid_range_end = v->vid;
        vid_range_flags = flags;
    }
    if (vid_range_start)
        return br_fill_ifvlaninfo_range(skb, vid_range_start, vid_range_end, vid_range_flags);
    return 0;
}

int br_fill_ifvlaninfo(sk_buff* skb, const net_bridge_vlan_group* vg)
{
    const u16 pvid = br_get_pvid(vg);
    const net_bridge_vlan* v;
    list_for_each_entry_rcu(v, &vg->vlan_list, vlist) {
        if (!br_vlan_should_use(v))
            continue;
        bridge_vlan_info vinfo{};
        vinfo.vid = v->vid;
        vinfo.flags = br_vlan_report_flags(v, pvid);
        if (nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof vinfo, &vinfo))
            return -EMSGSIZE;
    }
    return 0;
}

int br_put_flag(sk_buff* skb, int type, const net_bridge_port* p, u32 flag)
{
    return nla_put_u8(skb, type, u8(bool(p->flags & flag)));
}

// The room of br_port_fill_attrs: 25 one-byte, 6 two-byte and 7 four-byte
// values, two identifiers and three 64-bit timers with their padding.
size_t br_port_info_size()
{
    return 25 * nla_total_size(sizeof(u8)) + 6 * nla_total_size(sizeof(u16)) + 7 * nla_total_size(sizeof(u32)) +
           2 * nla_total_size(sizeof(bridge_id)) + 3 * (nla_total_size(sizeof(u64)) + nla_total_size(0));
}

size_t br_nlmsg_size(net_device* dev, u32 filter_mask)
{
    return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
           nla_total_size(4) + nla_total_size(4) + nla_total_size(4) + nla_total_size(1) +
           nla_total_size(int(br_port_info_size())) +
           nla_total_size(int(br_get_link_af_size_filtered(dev, filter_mask)));
}

}  // namespace

bool vlan_tunid_inrange(const net_bridge_vlan* v_curr, const net_bridge_vlan* v_last)
{
    return br_vlan_tunid(v_curr) - br_vlan_tunid(v_last) == 1;
}

int br_get_vlan_tunnel_info_size(const net_bridge_vlan_group* vg)
{
    if (!vg)
        return 0;
    const net_bridge_vlan *vtbegin = nullptr, *vtend = nullptr;
    int num_tinfos = 0;
    rcu_read_guard rcu;
    const net_bridge_vlan* v;
    list_for_each_entry_rcu(v, &vg->vlan_list, vlist) {
        if (!br_vlan_tunnel_counted(v))
            continue;
        if (vtbegin && v->vid - vtend->vid == 1 && vlan_tunid_inrange(v, vtend)) {
            vtend = v;
            continue;
        }
        if (vtbegin)
            num_tinfos += vtend->vid - vtbegin->vid > 0 ? 2 : 1;
        vtbegin = vtend = v;
    }
    if (vtbegin)
        num_tinfos += vtend->vid - vtbegin->vid > 0 ? 2 : 1;
    // Each record: the nest, the identifier, the VID and the flags.
    return num_tinfos * (nla_total_size(0) + nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u16)));
}

int br_fill_vlan_tunnel_info(sk_buff* skb, const net_bridge_vlan_group* vg)
{
    const net_bridge_vlan *vtbegin = nullptr, *vtend = nullptr;
    const net_bridge_vlan* v;
    list_for_each_entry_rcu(v, &vg->vlan_list, vlist) {
        if (!br_vlan_tunnel_filled(v))
            continue;
        if (vtbegin && v->vid - vtend->vid == 1 && vlan_tunid_inrange(v, vtend)) {
            vtend = v;
            continue;
        }
        if (vtbegin) {
            int err = br_fill_vlan_tinfo_range(skb, vtbegin, vtend);
            if (err)
                return err;
        }
        vtbegin = vtend = v;
    }
    if (vtbegin)
        return br_fill_vlan_tinfo_range(skb, vtbegin, vtend);
    return 0;
}

size_t br_get_link_af_size_filtered(const net_device* dev, u32 filter_mask)
{
    rcu_read_guard rcu;
    const net_bridge_port* p = nullptr;
    const net_bridge_vlan_group* vg;
    if (netif_is_bridge_port(dev)) {
        p = br_port_get_check_rcu(dev);
        if (!p)
            return 0;
        vg = nbp_vlan_group_rcu(p);
    } else if (netif_is_bridge_master(dev)) {
        vg = br_vlan_group_rcu(static_cast<const net_bridge*>(netdev_priv(dev)));
    } else {
        return 0;
    }
    size_t vinfo_sz = size_t(br_get_num_vlan_infos(vg, filter_mask)) * size_t(nla_total_size(sizeof(bridge_vlan_info)));
    if (p && (p->flags & BR_VLAN_TUNNEL))
        vinfo_sz += size_t(br_get_vlan_tunnel_info_size(vg));
    if (p && (filter_mask & RTEXT_FILTER_MST))
        vinfo_sz += br_mst_info_size(vg);
    if (!p && (filter_mask & RTEXT_FILTER_CFM_STATUS))
        vinfo_sz += size_t(nla_total_size(0));
    return vinfo_sz;
}

int br_port_fill_attrs(sk_buff* skb, const net_bridge_port* p)
{
    const u16 designated_cost = u16(p->designated_cost);
    if (nla_put_u8(skb, IFLA_BRPORT_STATE, p->state) || nla_put_u16(skb, IFLA_BRPORT_PRIORITY, p->priority) ||
        nla_put_u32(skb, IFLA_BRPORT_COST, p->path_cost) || br_put_flag(skb, IFLA_BRPORT_MODE, p, BR_HAIRPIN_MODE) ||
        br_put_flag(skb, IFLA_BRPORT_GUARD, p, BR_BPDU_GUARD) ||
        br_put_flag(skb, IFLA_BRPORT_PROTECT, p, BR_ROOT_BLOCK) ||
        br_put_flag(skb, IFLA_BRPORT_FAST_LEAVE, p, BR_MULTICAST_FAST_LEAVE) ||
        br_put_flag(skb, IFLA_BRPORT_MCAST_TO_UCAST, p, BR_MULTICAST_TO_UNICAST) ||
        br_put_flag(skb, IFLA_BRPORT_LEARNING, p, BR_LEARNING) ||
        br_put_flag(skb, IFLA_BRPORT_UNICAST_FLOOD, p, BR_FLOOD) ||
        br_put_flag(skb, IFLA_BRPORT_MCAST_FLOOD, p, BR_MCAST_FLOOD) ||
        br_put_flag(skb, IFLA_BRPORT_BCAST_FLOOD, p, BR_BCAST_FLOOD) ||
        br_put_flag(skb, IFLA_BRPORT_PROXYARP, p, BR_PROXYARP) ||
        br_put_flag(skb, IFLA_BRPORT_PROXYARP_WIFI, p, BR_PROXYARP_WIFI) ||
        nla_put(skb, IFLA_BRPORT_ROOT_ID, sizeof(bridge_id), &p->designated_root) ||
        nla_put(skb, IFLA_BRPORT_BRIDGE_ID, sizeof(bridge_id), &p->designated_bridge) ||
        nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_PORT, p->designated_port) ||
        nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_COST, designated_cost) ||
        nla_put_u16(skb, IFLA_BRPORT_ID, p->port_id_) || nla_put_u16(skb, IFLA_BRPORT_NO, p->port_no) ||
        nla_put_u8(skb, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, p->topology_change_ack) ||
        nla_put_u8(skb, IFLA_BRPORT_CONFIG_PENDING, p->config_pending) ||
        br_put_flag(skb, IFLA_BRPORT_VLAN_TUNNEL, p, BR_VLAN_TUNNEL) ||
        nla_put_u16(skb, IFLA_BRPORT_GROUP_FWD_MASK, p->group_fwd_mask) ||
        br_put_flag(skb, IFLA_BRPORT_NEIGH_SUPPRESS, p, BR_NEIGH_SUPPRESS) ||
        nla_put_u8(skb, IFLA_BRPORT_MRP_RING_OPEN, 0) || nla_put_u8(skb, IFLA_BRPORT_MRP_IN_OPEN, 0) ||
        br_put_flag(skb, IFLA_BRPORT_ISOLATED, p, BR_ISOLATED) ||
        br_put_flag(skb, IFLA_BRPORT_LOCKED, p, BR_PORT_LOCKED) || br_put_flag(skb, IFLA_BRPORT_MAB, p, BR_PORT_MAB) ||
        br_put_flag(skb, IFLA_BRPORT_NEIGH_VLAN_SUPPRESS, p, BR_NEIGH_VLAN_SUPPRESS) ||
        br_put_flag(skb, IFLA_BRPORT_BPDU_FILTER, p, BR_BPDU_FILTER))
        return -EMSGSIZE;
    if (nla_put_u64_64bit(skb, IFLA_BRPORT_MESSAGE_AGE_TIMER, br_timer_value(&p->message_age_timer),
                          IFLA_BRPORT_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BRPORT_FORWARD_DELAY_TIMER, br_timer_value(&p->forward_delay_timer),
                          IFLA_BRPORT_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BRPORT_HOLD_TIMER, br_timer_value(&p->hold_timer), IFLA_BRPORT_PAD))
        return -EMSGSIZE;
    if (nla_put_u8(skb, IFLA_BRPORT_MULTICAST_ROUTER, READ_ONCE(p->multicast_ctx.multicast_router)) ||
        nla_put_u32(skb, IFLA_BRPORT_MCAST_EHT_HOSTS_LIMIT, p->mcast_eht_hosts_limit) ||
        nla_put_u32(skb, IFLA_BRPORT_MCAST_EHT_HOSTS_CNT, p->mcast_eht_hosts_cnt) ||
        nla_put_u32(skb, IFLA_BRPORT_MCAST_N_GROUPS, br_multicast_ngroups_get(&p->multicast_ctx)) ||
        nla_put_u32(skb, IFLA_BRPORT_MCAST_MAX_GROUPS, br_multicast_ngroups_get_max(&p->multicast_ctx)) ||
        nla_put_u8(skb, IFLA_BRPORT_MCAST_WAKEUPCALL, READ_ONCE(p->multicast_wakeupcall)))
        return -EMSGSIZE;
    {
        rcu_read_guard rcu;
        const net_bridge_port* backup_p = rcu_dereference(p->backup_port);
        if (backup_p && nla_put_u32(skb, IFLA_BRPORT_BACKUP_PORT, u32(backup_p->dev->ifindex)))
            return -EMSGSIZE;
    }
    if (p->backup_nhid && nla_put_u32(skb, IFLA_BRPORT_BACKUP_NHID, READ_ONCE(p->backup_nhid)))
        return -EMSGSIZE;
    return 0;
}

int br_fill_ifinfo(sk_buff* skb, const net_bridge_port* port, u32 pid, u32 seq, int event, unsigned int flags,
                   u32 filter_mask, const net_device* dev)
{
    const net_bridge* br = port ? port->br : static_cast<const net_bridge*>(netdev_priv(dev));
    const u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifinfomsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* hdr = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    hdr->ifi_family = AF_BRIDGE_FAMILY;
    hdr->__ifi_pad = 0;
    hdr->ifi_type = dev->type;
    hdr->ifi_index = dev->ifindex;
    hdr->ifi_flags = dev_get_flags(dev);
    hdr->ifi_change = 0;
    nlattr* af = nullptr;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MASTER, u32(br->dev->ifindex)) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, u32(dev_get_iflink(dev)))))
        goto nla_put_failure;
    if (event == RTM_NEWLINK && port) {
        nlattr* nest = nla_nest_start(skb, IFLA_PROTINFO);
        if (!nest || br_port_fill_attrs(skb, port) < 0)
            goto nla_put_failure;
        nla_nest_end(skb, nest);
    }
    if (filter_mask & BR_AF_SPEC_FILTERS) {
        af = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
        if (!af)
            goto nla_put_failure;
    }
    {
        rcu_read_guard rcu;
        if (filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED)) {
            const net_bridge_vlan_group* vg = port ? nbp_vlan_group_rcu(port) : br_vlan_group_rcu(br);
            if (!vg || !vg->num_vlans)
                goto done;
            int err = (filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED) ? br_fill_ifvlaninfo_compressed(skb, vg)
                                                                      : br_fill_ifvlaninfo(skb, vg);
            if (!err && port && (port->flags & BR_VLAN_TUNNEL))
                err = br_fill_vlan_tunnel_info(skb, vg);
            if (err)
                goto nla_put_failure;
        }
        // Ring redundancy and connectivity-fault management are not built:
        // asking for them ends the family part here.
        if (filter_mask & BR_UNBUILT_FILTERS)
            goto done;
        if ((filter_mask & RTEXT_FILTER_MST) && br_opt_get(br, BROPT_MST_ENABLED) && port) {
            const net_bridge_vlan_group* vg = nbp_vlan_group_rcu(port);
            if (!vg || !vg->num_vlans)
                goto done;
            nlattr* mst_nest = nla_nest_start(skb, IFLA_BRIDGE_MST);
            if (!mst_nest || br_mst_fill_info(skb, vg) < 0)
                goto nla_put_failure;
            nla_nest_end(skb, mst_nest);
        }
    }
done:
    if (af) {
        if (skb_tail_pointer(skb) - reinterpret_cast<u8*>(af) > NLA_HDRLEN)
            nla_nest_end(skb, af);
        else
            nla_nest_cancel(skb, af);
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void br_info_notify(int event, const net_bridge* br, const net_bridge_port* port, u32 filter)
{
    const net_device* dev;
    if (port)
        dev = port->dev;
    else if (br)
        dev = br->dev;
    else {
        pr_warn("bridge: link notice without a bridge or a port\n");
        return;
    }
    struct net* net = dev_net(dev);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(br_nlmsg_size(const_cast<net_device*>(dev), filter), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = br_fill_ifinfo(skb, port, 0, 0, event, 0, filter, dev);
    if (err < 0) {
        if (err == -EMSGSIZE)
            pr_warn("%s: link notice did not fit its message\n", dev->name);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

void br_ifinfo_notify(int event, const net_bridge* br, const net_bridge_port* port)
{
    br_info_notify(event, br, port, RTEXT_FILTER_BRVLAN_COMPRESSED);
}

int br_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask, int nlflags)
{
    const net_bridge_port* port = br_port_get_rtnl(dev);
    if (!port && !(filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED | BR_UNBUILT_FILTERS)))
        return 0;
    return br_fill_ifinfo(skb, port, pid, seq, RTM_NEWLINK, unsigned(nlflags), filter_mask, dev);
}


// ---- Changes: port settings, VLAN lists, tunnel maps, MST states ----

namespace {

constexpr nla_policy pol(u8 kind, u8 rule = 0, s16 min = 0, s16 max = 0)
{
    nla_policy p{};
    p.kind = kind;
    p.rule = rule;
    p.min = min;
    p.max = max;
    return p;
}
constexpr nla_policy pol_strict_start(u16 type)
{
    nla_policy p{};
    p.strict_start_type = type;
    return p;
}

// Attributes from the EHT host count (38) on are validated strictly.
const nla_policy br_port_policy[IFLA_BRPORT_MAX + 1] = {
    pol_strict_start(IFLA_BRPORT_MCAST_EHT_HOSTS_CNT),
    pol(nla_kind_u8),      // 1 state
    pol(nla_kind_u16),     // 2 priority
    pol(nla_kind_u32),     // 3 cost
    pol(nla_kind_u8),      // 4 hairpin mode
    pol(nla_kind_u8),      // 5 BPDU guard
    pol(nla_kind_u8),      // 6 root block
    pol(nla_kind_u8),      // 7 fast leave
    pol(nla_kind_u8),      // 8 learning
    pol(nla_kind_u8),      // 9 unicast flood
    pol(nla_kind_u8),      // 10 proxy ARP
    pol(nla_kind_unspec),  // 11
    pol(nla_kind_u8),      // 12 proxy ARP for Wi-Fi
    pol(nla_kind_unspec), pol(nla_kind_unspec), pol(nla_kind_unspec), pol(nla_kind_unspec),  // 13-16
    pol(nla_kind_unspec), pol(nla_kind_unspec), pol(nla_kind_unspec), pol(nla_kind_unspec),  // 17-20
    pol(nla_kind_unspec), pol(nla_kind_unspec), pol(nla_kind_unspec), pol(nla_kind_unspec),  // 21-24
    pol(nla_kind_u8),      // 25 multicast router
    pol(nla_kind_unspec),  // 26
    pol(nla_kind_u8),      // 27 multicast flood
    pol(nla_kind_u8),      // 28 multicast to unicast
    pol(nla_kind_u8),      // 29 VLAN tunnel
    pol(nla_kind_u8),      // 30 broadcast flood
    pol(nla_kind_u16),     // 31 group forward mask
    pol(nla_kind_u8),      // 32 neighbour suppression
    pol(nla_kind_u8),      // 33 isolated
    pol(nla_kind_u32),     // 34 backup port
    pol(nla_kind_unspec), pol(nla_kind_unspec),  // 35, 36
    pol(nla_kind_u32),     // 37 EHT hosts limit
    pol(nla_kind_unspec),  // 38
    pol(nla_kind_u8),      // 39 locked
    pol(nla_kind_u8),      // 40 MAB
    pol(nla_kind_reject),  // 41 group count
    pol(nla_kind_u32),     // 42 maximum groups
    pol(nla_kind_u8, nla_rule_max, 0, 1),  // 43 per-VLAN neighbour suppression
    pol(nla_kind_u32),     // 44 backup next-hop id
    pol(nla_kind_u8),      // 45 BPDU filter
    pol(nla_kind_u8),      // 46 wake-up call
};

const nla_policy br_vlan_tunnel_policy[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1] = {
    {},
    pol(nla_kind_u32),
    pol(nla_kind_u16),
    pol(nla_kind_u16),
};

// The flag attributes of a port and their flags.
constexpr struct {
    u16 attr;
    u32 flag;
} br_port_flag_attrs[] = {
    {IFLA_BRPORT_MODE, BR_HAIRPIN_MODE},
    {IFLA_BRPORT_GUARD, BR_BPDU_GUARD},
    {IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE},
    {IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK},
    {IFLA_BRPORT_LEARNING, BR_LEARNING},
    {IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD},
    {IFLA_BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD},
    {IFLA_BRPORT_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST},
    {IFLA_BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD},
    {IFLA_BRPORT_PROXYARP, BR_PROXYARP},
    {IFLA_BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI},
    {IFLA_BRPORT_VLAN_TUNNEL, BR_VLAN_TUNNEL},
    {IFLA_BRPORT_NEIGH_SUPPRESS, BR_NEIGH_SUPPRESS},
    {IFLA_BRPORT_ISOLATED, BR_ISOLATED},
    {IFLA_BRPORT_LOCKED, BR_PORT_LOCKED},
    {IFLA_BRPORT_MAB, BR_PORT_MAB},
    {IFLA_BRPORT_NEIGH_VLAN_SUPPRESS, BR_NEIGH_VLAN_SUPPRESS},
    {IFLA_BRPORT_BPDU_FILTER, BR_BPDU_FILTER},
};

constexpr u16 BR_GROUPFWD_MACPAUSE = 1u << 1;

// The tunnel record of one family-part walk.
struct vtunnel_info {
    u32 tunid;
    u16 vid;
    u16 flags;
};

int br_parse_vlan_tunnel_info(nlattr* attr, vtunnel_info* tinfo)
{
    memset(tinfo, 0, sizeof(*tinfo));
    nlattr* tb[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1];
    int err = __nla_parse(tb, IFLA_BRIDGE_VLAN_TUNNEL_MAX, static_cast<nlattr*>(nla_data(attr)), nla_len(attr),
                          br_vlan_tunnel_policy, nla_validate_liberal, nullptr);
    if (err < 0)
        return err;
    if (!tb[IFLA_BRIDGE_VLAN_TUNNEL_ID] || !tb[IFLA_BRIDGE_VLAN_TUNNEL_VID])
        return -EINVAL;
    const u16 vid = nla_get_u16(tb[IFLA_BRIDGE_VLAN_TUNNEL_VID]);
    if (vid > BR_VLAN_VID_MAX)
        return -ERANGE;
    tinfo->tunid = nla_get_u32(tb[IFLA_BRIDGE_VLAN_TUNNEL_ID]);
    tinfo->vid = vid;
    if (tb[IFLA_BRIDGE_VLAN_TUNNEL_FLAGS])
        tinfo->flags = nla_get_u16(tb[IFLA_BRIDGE_VLAN_TUNNEL_FLAGS]);
    return 0;
}

int br_vlan_tunnel_info(const net_bridge_port* p, int cmd, u16 vid, u32 tun_id, bool* changed)
{
    if (!p)
        return -EINVAL;
    int err = 0;
    switch (cmd) {
    case RTM_SETLINK:
        err = nbp_vlan_tunnel_info_add(p, vid, tun_id);
        if (!err)
            *changed = true;
        break;
    case RTM_DELLINK:
        if (!nbp_vlan_tunnel_info_delete(p, vid))
            *changed = true;
        break;
    }
    return err;
}

// Collects the changed VIDs of a tunnel range into runs of entries that
// one VLAN notice can report.
void __vlan_tunnel_handle_range(const net_bridge_port* p, net_bridge_vlan** v_start, net_bridge_vlan** v_end, u16 v,
                                bool curr_change)
{
    net_bridge_vlan_group* vg = nbp_vlan_group(p);
    if (!vg || !curr_change)
        return;
    net_bridge_vlan* vlan = br_vlan_find(vg, v);
    if (!vlan)
        return;
    if (*v_start) {
        if (*v_end && br_vlan_can_enter_range(vlan, *v_end, br_get_pvid(vg))) {
            *v_end = vlan;
            return;
        }
        br_vlan_notify(p->br, p, (*v_start)->vid, (*v_end)->vid, RTM_NEWVLAN);
    }
    *v_start = *v_end = vlan;
}

int br_process_vlan_tunnel_info(const net_bridge* br, const net_bridge_port* p, int cmd, vtunnel_info* tinfo_curr,
                                vtunnel_info* tinfo_last, bool* changed)
{
    if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
        if (tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN)
            return -EINVAL;
        *tinfo_last = *tinfo_curr;
        return 0;
    }
    if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_END) {
        if (!(tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN))
            return -EINVAL;
        if (tinfo_curr->vid < tinfo_last->vid)
            return -EINVAL;
        if (u32(tinfo_curr->vid - tinfo_last->vid) != tinfo_curr->tunid - tinfo_last->tunid)
            return -EINVAL;
        net_bridge_vlan *v_start = nullptr, *v_end = nullptr;
        u32 t = tinfo_last->tunid;
        int err = 0;
        for (u32 v = tinfo_last->vid; v <= tinfo_curr->vid; v++, t++) {
            bool curr_change = false;
            err = br_vlan_tunnel_info(p, cmd, u16(v), t, &curr_change);
            if (err)
                break;
            if (curr_change)
                *changed = true;
            __vlan_tunnel_handle_range(p, &v_start, &v_end, u16(v), curr_change);
        }
        if (v_start && v_end)
            br_vlan_notify(br, p, v_start->vid, v_end->vid, RTM_NEWVLAN);
        if (err)
            return err;
        *tinfo_last = {};
        *tinfo_curr = {};
        return 0;
    }
    if (tinfo_last->flags)
        return -EINVAL;
    int err = br_vlan_tunnel_info(p, cmd, tinfo_curr->vid, tinfo_curr->tunid, changed);
    if (err)
        return err;
    br_vlan_notify(br, p, tinfo_curr->vid, 0, RTM_NEWVLAN);
    *tinfo_last = {};
    *tinfo_curr = {};
    return 0;
}

int br_afspec(net_bridge* br, net_bridge_port* p, nlattr* af_spec, int cmd, bool* changed,
              netlink_ext_ack* extack)
{
    vtunnel_info tinfo_last{}, tinfo_curr{};
    bridge_vlan_info* vinfo_last = nullptr;
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, af_spec, rem) {
        int err;
        switch (nla_type(attr)) {
        case IFLA_BRIDGE_VLAN_TUNNEL_INFO:
            if (!p || !(p->flags & BR_VLAN_TUNNEL))
                return -EINVAL;
            err = br_parse_vlan_tunnel_info(attr, &tinfo_curr);
            if (err)
                return err;
            err = br_process_vlan_tunnel_info(br, p, cmd, &tinfo_curr, &tinfo_last, changed);
            if (err)
                return err;
            break;
        case IFLA_BRIDGE_VLAN_INFO:
            if (nla_len(attr) != int(sizeof(bridge_vlan_info)))
                return -EINVAL;
            err = br_process_vlan_info(br, p, cmd, static_cast<bridge_vlan_info*>(nla_data(attr)), &vinfo_last,
                                       changed, extack);
            if (err)
                return err;
            break;
        case IFLA_BRIDGE_MRP:
        case IFLA_BRIDGE_CFM:
            return -EOPNOTSUPP;
        case IFLA_BRIDGE_MST:
            if (!p) {
                nl_set_err_msg(extack, "MST states can only be set on bridge ports");
                return -EINVAL;
            }
            if (cmd != RTM_SETLINK) {
                nl_set_err_msg(extack, "MST states can only be set through RTM_SETLINK");
                return -EINVAL;
            }
            err = br_mst_process(p, attr, extack);
            if (err)
                return err;
            break;
        default:
            break;
        }
    }
    return 0;
}

nlattr* br_link_attr(nlmsghdr* nlh, int type)
{
    return nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)), type);
}

}  // namespace

int br_set_port_state(net_bridge_port* p, u8 state)
{
    if (state > BR_STATE_BLOCKING)
        return -EINVAL;
    // The bridge's own spanning tree decides the states.
    if (p->br->stp_enabled == BR_KERNEL_STP)
        return -EBUSY;
    if (!netif_running(p->dev) || (!netif_oper_up(p->dev) && state != BR_STATE_DISABLED))
        return -ENETDOWN;
    br_set_state(p, state);
    br_port_state_selection(p->br);
    return 0;
}

int br_setport(net_bridge_port* p, nlattr* tb[], netlink_ext_ack* extack)
{
    const unsigned long old_flags = p->flags;
    for (const auto& f : br_port_flag_attrs) {
        if (!tb[f.attr])
            continue;
        if (nla_get_u8(tb[f.attr]))
            p->flags |= f.flag;
        else
            p->flags &= ~static_cast<unsigned long>(f.flag);
    }
    if ((p->flags & BR_PORT_MAB) && (!(p->flags & BR_PORT_LOCKED) || !(p->flags & BR_LEARNING))) {
        nl_set_err_msg(extack, "Bridge port must be locked and have learning enabled when MAB is enabled");
        p->flags = old_flags;
        return -EINVAL;
    }
    if (!(p->flags & BR_PORT_MAB) && (old_flags & BR_PORT_MAB)) {
        // Only the entries MAB locked go.
        net_bridge_fdb_flush_desc desc{};
        desc.flags = 1ul << BR_FDB_LOCKED;
        desc.flags_mask = 1ul << BR_FDB_LOCKED;
        desc.port_ifindex = p->dev->ifindex;
        br_fdb_flush(p->br, &desc);
    }
    const unsigned long changed_mask = old_flags ^ p->flags;
    int err = br_switchdev_set_port_flag(p, p->flags, changed_mask, extack);
    if (err) {
        p->flags = old_flags;
        return err;
    }
    if ((changed_mask & BR_VLAN_TUNNEL) && !(p->flags & BR_VLAN_TUNNEL))
        nbp_vlan_tunnel_info_flush(p);
    br_port_flags_change(p, changed_mask);
    if (tb[IFLA_BRPORT_COST]) {
        err = br_stp_set_path_cost(p, nla_get_u32(tb[IFLA_BRPORT_COST]));
        if (err)
            return err;
    }
    if (tb[IFLA_BRPORT_PRIORITY]) {
        err = br_stp_set_port_priority(p, nla_get_u16(tb[IFLA_BRPORT_PRIORITY]));
        if (err)
            return err;
    }
    if (tb[IFLA_BRPORT_STATE]) {
        err = br_set_port_state(p, nla_get_u8(tb[IFLA_BRPORT_STATE]));
        if (err)
            return err;
    }
    if (tb[IFLA_BRPORT_FLUSH])
        br_fdb_delete_by_port(p->br, p, 0, 0);
    if (tb[IFLA_BRPORT_MULTICAST_ROUTER]) {
        err = br_multicast_set_port_router(&p->multicast_ctx, nla_get_u8(tb[IFLA_BRPORT_MULTICAST_ROUTER]));
        if (err)
            return err;
    }
    if (tb[IFLA_BRPORT_MCAST_EHT_HOSTS_LIMIT]) {
        err = br_multicast_eht_set_hosts_limit(p, nla_get_u32(tb[IFLA_BRPORT_MCAST_EHT_HOSTS_LIMIT]));
        if (err)
            return err;
    }
    if (tb[IFLA_BRPORT_MCAST_MAX_GROUPS])
        br_multicast_ngroups_set_max(&p->multicast_ctx, nla_get_u32(tb[IFLA_BRPORT_MCAST_MAX_GROUPS]));
    if (tb[IFLA_BRPORT_MCAST_WAKEUPCALL]) {
        err = br_multicast_set_wakeupcall(p, nla_get_u8(tb[IFLA_BRPORT_MCAST_WAKEUPCALL]));
        if (err)
            return err;
    }
    if (tb[IFLA_BRPORT_GROUP_FWD_MASK]) {
        const u16 fwd_mask = nla_get_u16(tb[IFLA_BRPORT_GROUP_FWD_MASK]);
        if (fwd_mask & BR_GROUPFWD_MACPAUSE)
            return -EINVAL;
        p->group_fwd_mask = fwd_mask;
    }
    if (tb[IFLA_BRPORT_BACKUP_PORT]) {
        net_device* backup_dev = nullptr;
        const u32 backup_ifindex = nla_get_u32(tb[IFLA_BRPORT_BACKUP_PORT]);
        if (backup_ifindex) {
            backup_dev = __dev_get_by_index(dev_net(p->dev), int(backup_ifindex));
            if (!backup_dev)
                return -ENOENT;
        }
        err = nbp_backup_change(p, backup_dev);
        if (err)
            return err;
    }
    if (tb[IFLA_BRPORT_BACKUP_NHID])
        WRITE_ONCE(p->backup_nhid, nla_get_u32(tb[IFLA_BRPORT_BACKUP_NHID]));
    return 0;
}

int br_setlink(net_device* dev, nlmsghdr* nlh, u16 flags, netlink_ext_ack* extack)
{
    nlattr* protinfo = br_link_attr(nlh, IFLA_PROTINFO);
    nlattr* afspec = br_link_attr(nlh, IFLA_AF_SPEC);
    if (!protinfo && !afspec)
        return 0;
    net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p && !afspec)
        return -EINVAL;
    if (!p && !netif_is_bridge_master(dev))
        return -EINVAL;
    net_bridge* br = p ? p->br : static_cast<net_bridge*>(netdev_priv(dev));
    bool changed = false;
    int err = 0;
    if (p && protinfo) {
        if (protinfo->nla_type & NLA_F_NESTED) {
            nlattr* tb[IFLA_BRPORT_MAX + 1];
            err = __nla_parse(tb, IFLA_BRPORT_MAX, static_cast<nlattr*>(nla_data(protinfo)), nla_len(protinfo),
                              br_port_policy, nla_validate_liberal, extack);
            if (err)
                return err;
            spin_bh_guard g(&p->br->lock);
            err = br_setport(p, tb, extack);
        } else {
            // A plain state byte.
            if (nla_len(protinfo) < 1)
                return -EINVAL;
            spin_bh_guard g(&p->br->lock);
            err = br_set_port_state(p, nla_get_u8(protinfo));
        }
        if (err)
            return err;
        changed = true;
    }
    if (afspec)
        err = br_afspec(br, p, afspec, RTM_SETLINK, &changed, extack);
    if (changed)
        br_ifinfo_notify(RTM_NEWLINK, br, p);
    return err;
}

int br_dellink(net_device* dev, nlmsghdr* nlh, u16 flags)
{
    nlattr* afspec = br_link_attr(nlh, IFLA_AF_SPEC);
    if (!afspec)
        return 0;
    net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p && !netif_is_bridge_master(dev))
        return -EINVAL;
    net_bridge* br = p ? p->br : static_cast<net_bridge*>(netdev_priv(dev));
    bool changed = false;
    int err = br_afspec(br, p, afspec, RTM_DELLINK, &changed, nullptr);
    if (changed)
        br_ifinfo_notify(RTM_NEWLINK, br, p);
    return err;
}

}  // namespace orvek
