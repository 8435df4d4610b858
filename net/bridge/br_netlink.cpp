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

}  // namespace orvek
