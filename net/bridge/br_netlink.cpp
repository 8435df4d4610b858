// Bridge-family link messages: a port's (or the bridge's) link message with
// the port settings, the VLAN list (full or compressed into ranges), the
// VLAN-to-tunnel map and the per-VLAN spanning-tree states, answered to
// get-link requests and sent to RTNLGRP_LINK whenever a port or the bridge
// changes.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>

#include "br_private.h"

namespace orvek {

namespace {

// The filter bits that make br_fill_ifinfo open a family part. br_getlink tests a narrower set for
// a device that is not a port: a request there with MST alone gets no message, because the
// spanning-tree states are written for ports.
constexpr u32 BR_AF_SPEC_FILTERS = RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED | RTEXT_FILTER_MRP |
                                   RTEXT_FILTER_CFM_CONFIG | RTEXT_FILTER_CFM_STATUS | RTEXT_FILTER_MST;
// Bits a request may carry although no records exist for them. br_fill_ifinfo ends the family part
// when it meets one, after the VLAN records and before the MST part, so a request with both MRP
// and MST gets no MST states.
constexpr u32 BR_UNBUILT_FILTERS = RTEXT_FILTER_MRP | RTEXT_FILTER_CFM_CONFIG | RTEXT_FILTER_CFM_STATUS;

// The tunnel identifier of a VLAN entry (host order).
u64 br_vlan_tunid(const net_bridge_vlan* v)
{
    // The stored bytes are in network order and are copied out, not read in place, so the
    // conversion does not depend on the field's alignment. Bytes 00 00 00 00 00 00 00 64 give 100.
    // An entry without an identifier gives 0, which keeps it out of the tunnel count.
    u64 id;
    memcpy(&id, v->tinfo.tunnel_id, sizeof id);
    return be64_to_cpu(be64(id));
}

// The flags a VLAN entry is reported with.
u16 br_vlan_report_flags(const net_bridge_vlan* v, u16 pvid)
{
    // The PVID bit comes from comparing the VID with the group's PVID, and of the entry's own
    // flags UNTAGGED alone is passed on. Other entry flags therefore do not show up in the message
    // and do not split a compressed range.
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
    // Same walk and same break conditions as br_fill_ifvlaninfo_compressed. The two loops have to
    // change together, or the message is sized for another number of records than it gets. With
    // PVID 1 and untagged VIDs 1, 10, 11, 12 and 20 the result is 1 + 2 + 1 = 4.
    u16 vid_range_start = 0, vid_range_end = 0, vid_range_flags = 0;
    const u16 pvid = br_get_pvid(vg);
    int num_vlans = 0;
    const net_bridge_vlan* v;
    list_for_each_entry_rcu(v, &vg->vlan_list, vlist) {
        if (!br_vlan_should_use(v))
            continue;
        const u16 flags = br_vlan_report_flags(v, pvid);
        // A start of 0 means that no run is open yet. Equal flags are needed as well as the next
        // VID: with VIDs 10, 11 and 12 and PVID 11, the PVID bit on 11 breaks the run twice and
        // three single records result.
        if (vid_range_start && v->vid - vid_range_end == 1 && flags == vid_range_flags) {
            vid_range_end = v->vid;
            continue;
        }
        // The entry does not extend the open run, so that run is counted now: 10 to 12 differ by 2
        // and need a begin and an end record, while a lone 20 differs by 0 and needs one.
        if (vid_range_start)
            num_vlans += vid_range_end - vid_range_start > 0 ? 2 : 1;
        vid_range_start = vid_range_end = v->vid;
        vid_range_flags = flags;
    }
    // The loop counts a run when its successor arrives, so the last one is still open here. An
    // empty list leaves the start at 0 and adds nothing.
    if (vid_range_start)
        num_vlans += vid_range_end - vid_range_start > 0 ? 2 : 1;
    return num_vlans;
}

int br_get_num_vlan_infos(const net_bridge_vlan_group* vg, u32 filter_mask)
{
    if (!vg)
        return 0;
    // With both VLAN bits set, the size follows the full list although br_fill_ifinfo then writes
    // the compressed one. That leaves enough room, since a compressed list has at most one record
    // for each entry it covers.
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
    // Writes one mapping as a nest of identifier, VID and flags. If a value does not fit, the nest
    // is cancelled, so the message does not keep half a mapping.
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
    // A run is told by its two ends: VIDs 10 to 12 with identifiers 100 to 102 become (10, 100,
    // begin) and (12, 102, end), and the reader counts up both numbers in between. Identifiers are
    // cut to 32 bits because the attribute holds a u32.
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
    // Writes a run with the shared flags on both of its records, plus the begin or end mark. VIDs
    // 10 to 12, untagged, give 10 with UNTAGGED and RANGE_BEGIN, then 12 with UNTAGGED and
    // RANGE_END. A run of one VID gets a single record without a mark.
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
    // The writing twin of __get_num_vlan_infos: it keeps one open run and writes it when an entry
    // breaks it. The caller must hold the RCU read lock for the list walk, as br_fill_ifinfo does.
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
        // The finished run has to be written before its bounds are overwritten below. On the first
        // usable entry there is no run yet, and nothing is written.
        if (vid_range_start) {
            int err = br_fill_ifvlaninfo_range(skb, vid_range_start, vid_range_end, vid_range_flags);
            if (err)
                return err;
        }
        vid_range_start = vid_range_end = v->vid;
        vid_range_flags = flags;
    }
    // Writes the run left open by the loop. Without this the highest VIDs would be missing from
    // the list.
    if (vid_range_start)
        return br_fill_ifvlaninfo_range(skb, vid_range_start, vid_range_end, vid_range_flags);
    return 0;
}

int br_fill_ifvlaninfo(sk_buff* skb, const net_bridge_vlan_group* vg)
{
    const u16 pvid = br_get_pvid(vg);
    const net_bridge_vlan* v;
    // The full form: one record for each usable entry and no range marks. Like the compressed
    // form, it relies on the caller's RCU read lock.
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
    // The conversion to bool comes first because flags above bit 7 would be lost in a u8: 0x100
    // cast directly gives 0, but through bool it gives 1.
    return nla_put_u8(skb, type, u8(bool(p->flags & flag)));
}

// The room of br_port_fill_attrs: 25 one-byte, 6 two-byte and 7 four-byte
// values, two identifiers and three 64-bit timers with their padding.
size_t br_port_info_size()
{
    // A one-, two- or four-byte value takes 8 bytes here: a 4-byte header and a payload padded to
    // 4. An attribute added to br_port_fill_attrs must be added to these counts too, or a notice
    // may run out of room.
    return 25 * nla_total_size(sizeof(u8)) + 6 * nla_total_size(sizeof(u16)) + 7 * nla_total_size(sizeof(u32)) +
           2 * nla_total_size(sizeof(bridge_id)) + 3 * (nla_total_size(sizeof(u64)) + nla_total_size(0));
}

size_t br_nlmsg_size(net_device* dev, u32 filter_mask)
{
    // Follows br_fill_ifinfo: the header, name and address, then four bytes each for master, MTU
    // and link, one byte for the operational state, and the two nests. Name and address are taken
    // at their largest, so shorter ones leave spare room.
    return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
           nla_total_size(4) + nla_total_size(4) + nla_total_size(4) + nla_total_size(1) +
           nla_total_size(int(br_port_info_size())) +
           nla_total_size(int(br_get_link_af_size_filtered(dev, filter_mask)));
}

}  // namespace

bool vlan_tunid_inrange(const net_bridge_vlan* v_curr, const net_bridge_vlan* v_last)
{
    // True when the current identifier directly follows the last one, as 101 follows 100. The
    // order of the arguments matters: with the two swapped, the unsigned difference is a huge
    // number and the test fails.
    return br_vlan_tunid(v_curr) - br_vlan_tunid(v_last) == 1;
}

int br_get_vlan_tunnel_info_size(const net_bridge_vlan_group* vg)
{
    if (!vg)
        return 0;
    // Finds runs like the VLAN list does, except that VID and tunnel identifier must both go up by
    // one. VIDs 10, 11, 12 with identifiers 100, 101, 200 give a run of two and a single, so three
    // records. vtbegin and vtend are set together, so testing vtbegin covers both.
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
    // The last run is still open when the list ends and is counted here.
    if (vtbegin)
        num_tinfos += vtend->vid - vtbegin->vid > 0 ? 2 : 1;
    // Each record: the nest, the identifier, the VID and the flags.
    return num_tinfos * (nla_total_size(0) + nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u16)));
}

int br_fill_vlan_tunnel_info(sk_buff* skb, const net_bridge_vlan_group* vg)
{
    // Writes the mappings in runs, with the break rule of br_get_vlan_tunnel_info_size but its own
    // choice of entries. It takes no lock itself: the caller must hold the RCU read lock, since
    // vtbegin and vtend point at list entries across iterations.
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
    // The last run has no following entry to push it out, so it is written after the loop. A group
    // without tunnel mappings returns 0 with nothing added.
    if (vtbegin)
        return br_fill_vlan_tinfo_range(skb, vtbegin, vtend);
    return 0;
}

size_t br_get_link_af_size_filtered(const net_device* dev, u32 filter_mask)
{
    // Works out the room for the family part. It serves br_nlmsg_size and is also the link_af_size
    // hook of br_af_ops, so it must cope with a device that is neither a port nor a bridge, for
    // which it returns 0. The lock covers the group pointer and the list walks below.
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
    // A VLAN record is a 4-byte header and a 4-byte payload, so four records need 32 bytes. A
    // missing group counts as no records.
    size_t vinfo_sz = size_t(br_get_num_vlan_infos(vg, filter_mask)) * size_t(nla_total_size(sizeof(bridge_vlan_info)));
    // Added without a look at the filter, while br_fill_ifinfo writes the tunnel map only along
    // with a VLAN list. A request without a VLAN filter may thus reserve more than it uses.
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
    // The attribute is 16 bits wide, so a larger cost loses its upper half: 70000 is reported as
    // 4464.
    const u16 designated_cost = u16(p->designated_cost);
    // The chain stops at the first value that does not fit. What was written before it stays in
    // the buffer, so the caller has to drop the enclosing nest or message on error. br_fill_ifinfo
    // does this by cancelling the whole message.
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
    // 64-bit values go through a helper that may put a padding attribute in front to align the
    // payload. This is why br_port_info_size adds an empty attribute for each of the three timers.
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
        // The backup port is an RCU pointer that may change meanwhile, so it is read once and its
        // device is used inside the guard. A port without a backup sends no attribute.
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
    // Without a port, dev has to be the bridge itself, since its private area is read as a
    // net_bridge.
    const net_bridge* br = port ? port->br : static_cast<const net_bridge*>(netdev_priv(dev));
    // A device that is not running is reported as down, whatever state it last stored.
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
    // The master is the bridge's own index also when the message is about the bridge. Address and
    // link are left out when they say nothing: no address length, or a device that is its own
    // lower link.
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MASTER, u32(br->dev->ifindex)) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, u32(dev_get_iflink(dev)))))
        goto nla_put_failure;
    // Port settings go out with new-link messages alone. A notice that a port is leaving carries
    // just the link attributes and, if asked for, the family part.
    if (event == RTM_NEWLINK && port) {
        nlattr* nest = nla_nest_start(skb, IFLA_PROTINFO);
        if (!nest || br_port_fill_attrs(skb, port) < 0)
            goto nla_put_failure;
        nla_nest_end(skb, nest);
    }
    // The nest is opened before it is known whether something will go in. The paths through "done"
    // decide by its length whether to close it or take it out again.
    if (filter_mask & BR_AF_SPEC_FILTERS) {
        af = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
        if (!af)
            goto nla_put_failure;
    }
    {
        // Covers the group pointers and the list walks of the fill functions, which take no lock
        // of their own. The gotos leave this block, and that releases the guard.
        rcu_read_guard rcu;
        if (filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED)) {
            const net_bridge_vlan_group* vg = port ? nbp_vlan_group_rcu(port) : br_vlan_group_rcu(br);
            // Without VLANs there are no list, tunnel or MST records to write, so the rest of the
            // family part is skipped. The message itself is still completed.
            if (!vg || !vg->num_vlans)
                goto done;
            // If both VLAN bits are set, the compressed form wins.
            int err = (filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED) ? br_fill_ifvlaninfo_compressed(skb, vg)
                                                                      : br_fill_ifvlaninfo(skb, vg);
            // The tunnel map follows the VLAN records, for ports with tunnelling switched on. An
            // error from the list is kept and skips this step.
            if (!err && port && (port->flags & BR_VLAN_TUNNEL))
                err = br_fill_vlan_tunnel_info(skb, vg);
            if (err)
                goto nla_put_failure;
        }
        // Ring redundancy and connectivity-fault management are not built:
        // asking for them ends the family part here.
        if (filter_mask & BR_UNBUILT_FILTERS)
            goto done;
        // The states need three things: the request asks for them, the bridge has MST enabled, and
        // the message is about a port. Otherwise the part is left out without an error.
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
        const ptrdiff_t af_len = skb_tail_pointer(skb) - reinterpret_cast<u8*>(af);
        // An attribute's length is 16 bits: a family part longer than that
        // (thousands of tunnel mappings) cannot be told in one message.
        if (af_len > 0xffff)
            goto nla_put_failure;
        // A length of just the header means that nothing was added, for example with MST asked for
        // on a bridge where it is off. The empty nest is removed so that the reader does not get a
        // family part without content.
        if (af_len > NLA_HDRLEN)
            nla_nest_end(skb, af);
        else
            nla_nest_cancel(skb, af);
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    // Cuts the buffer back to where this message began. Messages already in the same buffer stay
    // intact, so a dump can send them and try this one again in the next buffer.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void br_info_notify(int event, const net_bridge* br, const net_bridge_port* port, u32 filter)
{
    // A port takes precedence over the bridge as the subject of the message. The bridge argument
    // is used when there is no port.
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
    // Preset for a failed allocation, which jumps to errout before another error is assigned.
    int err = -ENOBUFS;
    // The allocation must not sleep, so a notice can also be raised while a spinlock is held. The
    // buffer is sized with the same filter that the fill gets below.
    sk_buff* skb = nlmsg_new(br_nlmsg_size(const_cast<net_device*>(dev), filter), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = br_fill_ifinfo(skb, port, 0, 0, event, 0, filter, dev);
    if (err < 0) {
        // The buffer was sized for this very message, so -EMSGSIZE means that size and fill
        // disagree, or that the family part passed its 16-bit length. That is worth a line in the
        // log.
        if (err == -EMSGSIZE)
            pr_warn("%s: link notice did not fit its message\n", dev->name);
        kfree_skb(skb);
        goto errout;
    }
    // The buffer is handed over here. The error path above is the only place in this function that
    // frees it.
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
    return;
errout:
    // Listeners of the group are told that a notice was lost, so that they can read the state
    // again and not miss a change unnoticed.
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

void br_ifinfo_notify(int event, const net_bridge* br, const net_bridge_port* port)
{
    // The usual notice after a change: VLANs as ranges, which keeps it short for ports with many
    // VLANs, and no MST states.
    br_info_notify(event, br, port, RTEXT_FILTER_BRVLAN_COMPRESSED);
}

int br_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask, int nlflags)
{
    // Called with the RTNL held, which keeps the port attached to the device while the message is
    // built.
    const net_bridge_port* port = br_port_get_rtnl(dev);
    // For the bridge itself there are no port settings to report, so a request that asks for no
    // VLAN, MRP or CFM data returns 0 and adds nothing.
    if (!port && !(filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED | BR_UNBUILT_FILTERS)))
        return 0;
    return br_fill_ifinfo(skb, port, pid, seq, RTM_NEWLINK, unsigned(nlflags), filter_mask, dev);
}


// ---- Changes: port settings, VLAN lists, tunnel maps, MST states ----

namespace {

constexpr nla_policy pol(u8 kind, u8 rule = 0, s16 min = 0, s16 max = 0)
{
    // Builds a policy entry from its kind and an optional rule with bounds. It is constexpr so
    // that the tables below can be written as plain lists, where the position is the attribute
    // number.
    nla_policy p{};
    p.kind = kind;
    p.rule = rule;
    p.min = min;
    p.max = max;
    return p;
}
// No rule: any payload is accepted, also where the attributes are
// validated strictly.
constexpr nla_policy pol_any() { return pol(nla_kind_binary); }
constexpr nla_policy pol_strict_start(u16 type)
{
    // Goes into slot 0 of a table, where no real attribute lives. Its number says from which
    // attribute type on the strict checks apply, while older types keep the lenient ones.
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
    pol_any(),  // 11
    pol(nla_kind_u8),      // 12 proxy ARP for Wi-Fi
    pol_any(), pol_any(), pol_any(), pol_any(),  // 13-16
    pol_any(), pol_any(), pol_any(), pol_any(),  // 17-20
    pol_any(), pol_any(), pol_any(), pol_any(),  // 21-24
    pol(nla_kind_u8),      // 25 multicast router
    pol_any(),  // 26
    pol(nla_kind_u8),      // 27 multicast flood
    pol(nla_kind_u8),      // 28 multicast to unicast
    pol(nla_kind_u8),      // 29 VLAN tunnel
    pol(nla_kind_u8),      // 30 broadcast flood
    pol(nla_kind_u16),     // 31 group forward mask
    pol(nla_kind_u8),      // 32 neighbour suppression
    pol(nla_kind_u8),      // 33 isolated
    pol(nla_kind_u32),     // 34 backup port
    pol_any(), pol_any(),  // 35, 36
    pol(nla_kind_u32),     // 37 EHT hosts limit
    pol(nla_kind_unspec),  // 38 (validated strictly: refused)
    pol(nla_kind_u8),      // 39 locked
    pol(nla_kind_u8),      // 40 MAB
    pol(nla_kind_reject),  // 41 group count
    pol(nla_kind_u32),     // 42 maximum groups
    pol(nla_kind_u8, nla_rule_max, 0, 1),  // 43 per-VLAN neighbour suppression
    pol(nla_kind_u32),     // 44 backup next-hop id
    pol(nla_kind_u8),      // 45 BPDU filter
    pol(nla_kind_u8),      // 46 wake-up call
};

// Indexed by attribute type: 1 is the 32-bit identifier, 2 the VID and 3 the flags, both of 16
// bits. Slot 0 is unused.
const nla_policy br_vlan_tunnel_policy[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1] = {
    {},
    pol(nla_kind_u32),
    pol(nla_kind_u16),
    pol(nla_kind_u16),
};

// The flag attributes of a port and their flags.
constexpr struct {
    // One row ties an attribute to the port flag it switches. br_setport walks the table, so a new
    // on/off setting needs a row here, an entry in br_port_policy, and a line in
    // br_port_fill_attrs to be reported.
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

// Bit n of a forward mask stands for the group address ending in n, so this is 01-80-C2-00-00-01,
// the address of pause frames. br_setport refuses a port mask with this bit: 0x0006 fails and
// 0x0004 passes.
constexpr u16 BR_GROUPFWD_MACPAUSE = 1u << 1;

// The tunnel record of one family-part walk.
struct vtunnel_info {
    // br_afspec keeps two of these, the current record and the last one. The last one is empty,
    // with flags 0, unless a range begin is waiting for its end.
    u32 tunid;
    u16 vid;
    u16 flags;
};

int br_parse_vlan_tunnel_info(nlattr* attr, vtunnel_info* tinfo)
{
    // Cleared first, so that a record without a flags attribute reads as a single mapping and
    // nothing is left over from the record before.
    memset(tinfo, 0, sizeof(*tinfo));
    nlattr* tb[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1];
    int err = __nla_parse(tb, IFLA_BRIDGE_VLAN_TUNNEL_MAX, static_cast<nlattr*>(nla_data(attr)), nla_len(attr),
                          br_vlan_tunnel_policy, nla_validate_liberal, nullptr);
    if (err < 0)
        return err;
    // Identifier and VID are both required, also for a removal, where the identifier is not used
    // for the lookup.
    if (!tb[IFLA_BRIDGE_VLAN_TUNNEL_ID] || !tb[IFLA_BRIDGE_VLAN_TUNNEL_VID])
        return -EINVAL;
    const u16 vid = nla_get_u16(tb[IFLA_BRIDGE_VLAN_TUNNEL_VID]);
    // Checked before anything is stored, so the later steps work with VIDs in range.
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
    // On a set, a failure is returned and stops the walk. On a delete, a mapping that cannot be
    // removed is no error: it merely leaves *changed untouched, so removing a range with gaps goes
    // through to its end.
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
    // A VID that did not change leaves the open run as it is. The next changed VID is then
    // compared with the end of that run.
    net_bridge_vlan_group* vg = nbp_vlan_group(p);
    if (!vg || !curr_change)
        return;
    net_bridge_vlan* vlan = br_vlan_find(vg, v);
    if (!vlan)
        return;
    // An entry that cannot join the open run makes that run be reported at once, and a new one
    // starts with this entry. The final run is not reported here: the caller does it after its
    // loop.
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
    // A begin record changes nothing yet. It is remembered in tinfo_last until its end arrives,
    // and a second begin before that is refused.
    if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
        if (tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN)
            return -EINVAL;
        *tinfo_last = *tinfo_curr;
        return 0;
    }
    // An end needs a waiting begin and must not lie below it. Equal VIDs are allowed and give a
    // range of one.
    if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_END) {
        if (!(tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN))
            return -EINVAL;
        if (tinfo_curr->vid < tinfo_last->vid)
            return -EINVAL;
        // VIDs and identifiers have to span the same distance. 10 to 12 with 100 to 102 gives 2 on
        // both sides and passes. An identifier that runs backwards, 100 to 98, wraps to 4294967294
        // and fails.
        if (u32(tinfo_curr->vid - tinfo_last->vid) != tinfo_curr->tunid - tinfo_last->tunid)
            return -EINVAL;
        net_bridge_vlan *v_start = nullptr, *v_end = nullptr;
        u32 t = tinfo_last->tunid;
        int err = 0;
        // Both numbers go up together: 10 gets 100, 11 gets 101, 12 gets 102. The loop stops at
        // the first failure, and the mappings made before it stay.
        for (u32 v = tinfo_last->vid; v <= tinfo_curr->vid; v++, t++) {
            bool curr_change = false;
            err = br_vlan_tunnel_info(p, cmd, u16(v), t, &curr_change);
            if (err)
                break;
            // The flag is set but not cleared here, so one changed VID is enough for the caller to
            // send the link notice.
            if (curr_change)
                *changed = true;
            __vlan_tunnel_handle_range(p, &v_start, &v_end, u16(v), curr_change);
        }
        // Reports the last run of changed VIDs. This comes before the error check because entries
        // changed ahead of a failure have to be announced as well.
        if (v_start && v_end)
            br_vlan_notify(br, p, v_start->vid, v_end->vid, RTM_NEWVLAN);
        if (err)
            return err;
        *tinfo_last = {};
        *tinfo_curr = {};
        return 0;
    }
    // A single record between a begin and its end is refused, since tinfo_last still holds the
    // begin flag.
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
    // Range state that lives across the records of one walk. The begin and end of a range arrive
    // as separate attributes, so their order in the message matters, and VLAN ranges and tunnel
    // ranges are tracked independently.
    vtunnel_info tinfo_last{}, tinfo_curr{};
    bridge_vlan_info* vinfo_last = nullptr;
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, af_spec, rem) {
        int err;
        switch (nla_type(attr)) {
        case IFLA_BRIDGE_VLAN_TUNNEL_INFO:
            // Tunnel mappings exist on ports with tunnelling switched on. br_setlink applies the
            // port settings first, so one message can switch tunnelling on and add mappings.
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
            // The payload is read as a bridge_vlan_info in place, so its length has to match
            // exactly.
            if (nla_len(attr) != int(sizeof(bridge_vlan_info)))
                return -EINVAL;
            err = br_process_vlan_info(br, p, cmd, static_cast<bridge_vlan_info*>(nla_data(attr)), &vinfo_last,
                                       changed, extack);
            if (err)
                return err;
            break;
        case IFLA_BRIDGE_MRP:
        case IFLA_BRIDGE_CFM:
            // Refused outright, unlike the unknown types below, so that a request to configure
            // them does not seem to succeed.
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
        // Unknown types are skipped. Earlier records of the walk stay applied if a later one
        // fails, and *changed tells the caller about them.
        default:
            break;
        }
    }
    return 0;
}

nlattr* br_link_attr(nlmsghdr* nlh, int type)
{
    // Looks among the attributes that follow the ifinfomsg header and gives null when the type is
    // absent.
    return nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)), type);
}

}  // namespace

int br_set_port_state(net_bridge_port* p, u8 state)
{
    // The state constants are ordered with blocking as the highest, so one comparison rejects
    // unknown values.
    if (state > BR_STATE_BLOCKING)
        return -EINVAL;
    // The bridge's own spanning tree decides the states.
    if (p->br->stp_enabled == BR_KERNEL_STP)
        return -EBUSY;
    // A port whose device is down cannot be given a state. If the device is running but has no
    // link, disabled is the one state still accepted.
    if (!netif_running(p->dev) || (!netif_oper_up(p->dev) && state != BR_STATE_DISABLED))
        return -ENETDOWN;
    br_set_state(p, state);
    br_port_state_selection(p->br);
    return 0;
}

int br_setport(net_bridge_port* p, nlattr* tb[], netlink_ext_ack* extack)
{
    // Kept for two purposes: to restore the flags when the new set is refused, and to work out
    // what changed. Both callers hold the bridge lock.
    const unsigned long old_flags = p->flags;
    // A missing attribute leaves its flag alone, a nonzero value sets it and 0 clears it. The new
    // flags are collected first and checked together, so the order of attributes in the message
    // does not matter.
    for (const auto& f : br_port_flag_attrs) {
        if (!tb[f.attr])
            continue;
        if (nla_get_u8(tb[f.attr]))
            p->flags |= f.flag;
        else
            p->flags &= ~static_cast<unsigned long>(f.flag);
    }
    // MAB depends on locked and learning. The check sees the combined result: one message may set
    // the three flags together, and a message that clears just learning on a MAB port is refused
    // as well, with the old flags put back.
    if ((p->flags & BR_PORT_MAB) && (!(p->flags & BR_PORT_LOCKED) || !(p->flags & BR_LEARNING))) {
        nl_set_err_msg(extack, "Bridge port must be locked and have learning enabled when MAB is enabled");
        p->flags = old_flags;
        return -EINVAL;
    }
    // MAB goes from on to off. Setting the locked bit in both the value and the mask selects
    // entries that carry it, and the index limits the flush to this port.
    if (!(p->flags & BR_PORT_MAB) && (old_flags & BR_PORT_MAB)) {
        // Only the entries MAB locked go.
        net_bridge_fdb_flush_desc desc{};
        desc.flags = 1ul << BR_FDB_LOCKED;
        desc.flags_mask = 1ul << BR_FDB_LOCKED;
        desc.port_ifindex = p->dev->ifindex;
        br_fdb_flush(p->br, &desc);
    }
    // XOR leaves the bits that differ: old 0x05 and new 0x06 give 0x03.
    const unsigned long changed_mask = old_flags ^ p->flags;
    // The switch driver can refuse the flags, so it is asked before the follow-up work below. On
    // refusal the port keeps its old flags.
    int err = br_switchdev_set_port_flag(p, p->flags, changed_mask, extack);
    if (err) {
        p->flags = old_flags;
        return err;
    }
    // With tunnelling just switched off, the mappings have lost their use and are dropped. A port
    // that had it off before is not touched.
    if ((changed_mask & BR_VLAN_TUNNEL) && !(p->flags & BR_VLAN_TUNNEL))
        nbp_vlan_tunnel_info_flush(p);
    br_port_flags_change(p, changed_mask);
    // From here on the settings are applied one after another in this order. A failure returns at
    // once, with the flags and the earlier settings kept.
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
    // A trigger without a value: the presence of the attribute is enough to flush this port's
    // entries.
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
        // Index 0 stands for no backup: backup_dev stays null and the change removes the current
        // one. Another index is looked up in the port's own namespace, and an unknown one fails
        // with -ENOENT.
        if (backup_ifindex) {
            backup_dev = __dev_get_by_index(dev_net(p->dev), int(backup_ifindex));
            if (!backup_dev)
                return -ENOENT;
        }
        err = nbp_backup_change(p, backup_dev);
        if (err)
            return err;
    }
    // Stored as one write to pair with the READ_ONCE in br_port_fill_attrs. The value 0 clears the
    // setting, and the attribute is then no longer reported.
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
    // The bridge itself has no port settings, so without a family part there is nothing that could
    // apply to it.
    if (!p && !afspec)
        return -EINVAL;
    if (!p && !netif_is_bridge_master(dev))
        return -EINVAL;
    net_bridge* br = p ? p->br : static_cast<net_bridge*>(netdev_priv(dev));
    bool changed = false;
    int err = 0;
    if (p && protinfo) {
        // Two forms are accepted. A nested attribute carries the full settings, while a plain one
        // is a single state byte.
        if (protinfo->nla_type & NLA_F_NESTED) {
            nlattr* tb[IFLA_BRPORT_MAX + 1];
            err = __nla_parse(tb, IFLA_BRPORT_MAX, static_cast<nlattr*>(nla_data(protinfo)), nla_len(protinfo),
                              br_port_policy, nla_validate_liberal, extack);
            if (err)
                return err;
            // Taken after parsing, so a malformed message is refused without the lock. The guard
            // ends with this branch, before the VLAN work and the notice below.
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
        // The port settings went through, so a notice is due even if the family part fails
        // afterwards.
        changed = true;
    }
    if (afspec)
        err = br_afspec(br, p, afspec, RTM_SETLINK, &changed, extack);
    // Sent regardless of err, because part of the request may have been applied. The error still
    // goes back to the caller.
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
    // Removal works on the family part alone, as port settings have no delete form. MST states are
    // refused here, since br_afspec takes them with RTM_SETLINK.
    int err = br_afspec(br, p, afspec, RTM_DELLINK, &changed, nullptr);
    // The link itself still exists after VLANs or mappings were removed, so listeners get a
    // new-link message with what is left.
    if (changed)
        br_ifinfo_notify(RTM_NEWLINK, br, p);
    return err;
}


// ---- The "bridge" link kind ----

namespace {

// The position in the list is the attribute number, so an entry must not be dropped or moved.
// Types without a rule still hold a place, and the option block at 46 must have exactly the size
// of its structure, because br_changelink copies that many bytes.
const nla_policy br_policy[IFLA_BR_MAX + 1] = {
    {},
    pol(nla_kind_u32), pol(nla_kind_u32), pol(nla_kind_u32), pol(nla_kind_u32), pol(nla_kind_u32),  // 1-5
    pol(nla_kind_u16),     // 6 priority
    pol(nla_kind_u8),      // 7 VLAN filtering
    pol(nla_kind_u16),     // 8 VLAN protocol
    pol(nla_kind_u16),     // 9 group forward mask
    pol_any(), pol_any(), pol_any(), pol_any(),  // 10-13
    pol_any(), pol_any(), pol_any(), pol_any(),  // 14-17
    pol_any(), pol_any(),                                              // 18, 19
    pol(nla_kind_binary, nla_rule_max, 0, ETH_ALEN),  // 20 group address
    pol_any(),  // 21 FDB flush
    pol(nla_kind_u8), pol(nla_kind_u8), pol(nla_kind_u8), pol(nla_kind_u8),      // 22-25
    pol(nla_kind_u32), pol(nla_kind_u32), pol(nla_kind_u32), pol(nla_kind_u32),  // 26-29
    pol(nla_kind_u64), pol(nla_kind_u64), pol(nla_kind_u64), pol(nla_kind_u64), pol(nla_kind_u64),
    pol(nla_kind_u64),  // 30-35
    pol(nla_kind_u8), pol(nla_kind_u8), pol(nla_kind_u8),  // 36-38
    pol(nla_kind_u16),     // 39 default PVID
    pol_any(),  // 40 padding
    pol(nla_kind_u8), pol(nla_kind_u8), pol(nla_kind_u8), pol(nla_kind_u8), pol(nla_kind_u8),  // 41-45
    pol(nla_kind_binary, nla_rule_range, sizeof(bridge_boolopt_multi), sizeof(bridge_boolopt_multi)),  // 46
    pol_any(),  // 47 querier state
};

int br_validate(nlattr* tb[], nlattr* data[], netlink_ext_ack* extack)
{
    // The address length is checked before the address is looked at, since is_valid_ether_addr
    // reads six bytes.
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS]))))
            return -EADDRNOTAVAIL;
    }
    if (!data)
        return 0;
    // The attribute carries the protocol in network order, so it is compared with converted
    // constants. 802.1Q and 802.1AD are the two accepted values.
    if (data[IFLA_BR_VLAN_PROTOCOL]) {
        const be16 proto = be16(nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL]));
        if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD))
            return -EPROTONOSUPPORT;
    }
    // A PVID of 0 passes here: the check is for the upper end alone.
    if (data[IFLA_BR_VLAN_DEFAULT_PVID] && nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]) > BR_VLAN_VID_MAX)
        return -EINVAL;
    return 0;
}

int br_port_slave_changelink(net_device* brdev, net_device* dev, nlattr* tb[], nlattr* data[],
                             netlink_ext_ack* extack)
{
    if (!data)
        return 0;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(brdev));
    net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p)
        return -EINVAL;
    // br_setport expects the bridge lock. This is the same route as br_setlink takes, reached
    // through the link kind's port attributes.
    spin_bh_guard g(&br->lock);
    return br_setport(p, data, extack);
}

int br_port_fill_slave_info(sk_buff* skb, const net_device* brdev, const net_device* dev)
{
    const net_bridge_port* p = br_port_get_rtnl(dev);
    // Uses the same writer as the IFLA_PROTINFO nest, so both views of a port carry the same
    // attributes. A device that is not a port adds nothing.
    return p ? br_port_fill_attrs(skb, p) : 0;
}

size_t br_port_get_slave_size(const net_device* brdev, const net_device* dev) { return br_port_info_size(); }

}  // namespace

int br_changelink(net_device* brdev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(brdev));
    if (!data)
        return 0;
    int err;
// Applies one setting if its attribute is present and leaves the function on the first error.
// Settings made before that stay in force. br_dev_newlink deals with this by deleting the new
// bridge.
#define BR_SET(attr, call)         \
    if (data[attr]) {              \
        err = (call);              \
        if (err)                   \
            return err;            \
    }
    // The order is fixed by the code and does not follow the order of the attributes in the
    // message.
    BR_SET(IFLA_BR_FORWARD_DELAY, br_set_forward_delay(br, nla_get_u32(data[IFLA_BR_FORWARD_DELAY])));
    BR_SET(IFLA_BR_HELLO_TIME, br_set_hello_time(br, nla_get_u32(data[IFLA_BR_HELLO_TIME])));
    BR_SET(IFLA_BR_MAX_AGE, br_set_max_age(br, nla_get_u32(data[IFLA_BR_MAX_AGE])));
    BR_SET(IFLA_BR_AGEING_TIME, br_set_ageing_time(br, nla_get_u32(data[IFLA_BR_AGEING_TIME])));
    BR_SET(IFLA_BR_STP_STATE, br_stp_set_enabled(br, nla_get_u32(data[IFLA_BR_STP_STATE]), extack));
    if (data[IFLA_BR_PRIORITY])
        br_stp_set_bridge_priority(br, nla_get_u16(data[IFLA_BR_PRIORITY]));
    BR_SET(IFLA_BR_VLAN_FILTERING, br_vlan_filter_toggle(br, nla_get_u8(data[IFLA_BR_VLAN_FILTERING]), extack));
    BR_SET(IFLA_BR_VLAN_PROTOCOL,
           __br_vlan_set_proto(br, be16(nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL])), extack));
    BR_SET(IFLA_BR_VLAN_DEFAULT_PVID,
           __br_vlan_set_default_pvid(br, nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]), extack));
    BR_SET(IFLA_BR_VLAN_STATS_ENABLED, br_vlan_set_stats(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_ENABLED])));
    BR_SET(IFLA_BR_VLAN_STATS_PER_PORT,
           br_vlan_set_stats_per_port(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_PER_PORT])));
    if (data[IFLA_BR_GROUP_FWD_MASK]) {
        // A mask with a restricted bit is refused whole, and the old mask stays.
        const u16 fwd_mask = nla_get_u16(data[IFLA_BR_GROUP_FWD_MASK]);
        if (fwd_mask & BR_GROUPFWD_RESTRICTED)
            return -EINVAL;
        br->group_fwd_mask = fwd_mask;
    }
    if (data[IFLA_BR_GROUP_ADDR]) {
        if (nla_len(data[IFLA_BR_GROUP_ADDR]) != ETH_ALEN)
            return -EINVAL;
        u8 new_addr[ETH_ALEN];
        memcpy(new_addr, nla_data(data[IFLA_BR_GROUP_ADDR]), ETH_ALEN);
        // Only the link-local groups 01-80-C2-00-00-00 and -04 to -0F.
        const u16 last = u16((new_addr[4] << 8) | new_addr[5]);
        // The last two bytes are joined into one number, so 00-0E gives 14 and passes, while 01-00
        // gives 256 and fails. The check below then takes out 1, 2 and 3.
        if (new_addr[0] != 0x01 || new_addr[1] != 0x80 || new_addr[2] != 0xc2 || new_addr[3] != 0x00 || last > 15)
            return -EINVAL;
        if (new_addr[5] == 1 || new_addr[5] == 2 || new_addr[5] == 3)
            return -EINVAL;
        {
            // The six bytes are replaced under the lock, so code that holds it cannot see a mix of
            // old and new address.
            spin_bh_guard g(&br->lock);
            memcpy(br->group_addr, new_addr, ETH_ALEN);
        }
        br_opt_toggle(br, BROPT_GROUP_ADDR_SET, true);
        br_recalculate_fwd_mask(br);
    }
    if (data[IFLA_BR_FDB_FLUSH]) {
        net_bridge_fdb_flush_desc desc{};
        // The value stays 0 while the mask names the static bit, which selects entries with that
        // bit clear. Static entries survive the flush.
        desc.flags_mask = 1ul << BR_FDB_STATIC;
        br_fdb_flush(br, &desc);
    }
    net_bridge_mcast_ctx* brmctx = &br->multicast_ctx;
    BR_SET(IFLA_BR_MCAST_ROUTER, br_multicast_set_router(brmctx, nla_get_u8(data[IFLA_BR_MCAST_ROUTER])));
    BR_SET(IFLA_BR_MCAST_SNOOPING, br_multicast_toggle(br, nla_get_u8(data[IFLA_BR_MCAST_SNOOPING]), extack));
    if (data[IFLA_BR_MCAST_QUERY_USE_IFADDR])
        br_opt_toggle(br, BROPT_MULTICAST_QUERY_USE_IFADDR, nla_get_u8(data[IFLA_BR_MCAST_QUERY_USE_IFADDR]) != 0);
    BR_SET(IFLA_BR_MCAST_QUERIER, br_multicast_set_querier(brmctx, nla_get_u8(data[IFLA_BR_MCAST_QUERIER])));
    // The attribute is still accepted so that old requests do not fail, but its value is not
    // stored. br_fill_info reports the same fixed 16.
    if (data[IFLA_BR_MCAST_HASH_ELASTICITY])
        pr_warn("%s: the hash_elasticity option has been deprecated and is always %u\n", br->dev->name, 16u);
    if (data[IFLA_BR_MCAST_HASH_MAX])
        br->hash_max = nla_get_u32(data[IFLA_BR_MCAST_HASH_MAX]);
    if (data[IFLA_BR_MCAST_LAST_MEMBER_CNT])
        brmctx->multicast_last_member_count = nla_get_u32(data[IFLA_BR_MCAST_LAST_MEMBER_CNT]);
    if (data[IFLA_BR_MCAST_STARTUP_QUERY_CNT])
        brmctx->multicast_startup_query_count = nla_get_u32(data[IFLA_BR_MCAST_STARTUP_QUERY_CNT]);
    // Intervals: hundredths of a second, equal to ticks; the low 32 bits.
    if (data[IFLA_BR_MCAST_LAST_MEMBER_INTVL])
        brmctx->multicast_last_member_interval = u32(nla_get_u64(data[IFLA_BR_MCAST_LAST_MEMBER_INTVL]));
    if (data[IFLA_BR_MCAST_MEMBERSHIP_INTVL])
        brmctx->multicast_membership_interval = u32(nla_get_u64(data[IFLA_BR_MCAST_MEMBERSHIP_INTVL]));
    if (data[IFLA_BR_MCAST_QUERIER_INTVL])
        brmctx->multicast_querier_interval = u32(nla_get_u64(data[IFLA_BR_MCAST_QUERIER_INTVL]));
    BR_SET(IFLA_BR_MCAST_QUERY_INTVL,
           br_multicast_set_query_intvl(brmctx, u32(nla_get_u64(data[IFLA_BR_MCAST_QUERY_INTVL]))));
    if (data[IFLA_BR_MCAST_QUERY_RESPONSE_INTVL])
        brmctx->multicast_query_response_interval = u32(nla_get_u64(data[IFLA_BR_MCAST_QUERY_RESPONSE_INTVL]));
    BR_SET(IFLA_BR_MCAST_STARTUP_QUERY_INTVL,
           br_multicast_set_startup_query_intvl(brmctx, u32(nla_get_u64(data[IFLA_BR_MCAST_STARTUP_QUERY_INTVL]))));
    if (data[IFLA_BR_MCAST_STATS_ENABLED])
        br_opt_toggle(br, BROPT_MULTICAST_STATS_ENABLED, nla_get_u8(data[IFLA_BR_MCAST_STATS_ENABLED]) != 0);
    BR_SET(IFLA_BR_MCAST_IGMP_VERSION,
           br_multicast_set_igmp_version(brmctx, nla_get_u8(data[IFLA_BR_MCAST_IGMP_VERSION])));
    BR_SET(IFLA_BR_MCAST_MLD_VERSION,
           br_multicast_set_mld_version(brmctx, nla_get_u8(data[IFLA_BR_MCAST_MLD_VERSION])));
#undef BR_SET
    if (data[IFLA_BR_NF_CALL_IPTABLES])
        br_opt_toggle(br, BROPT_NF_CALL_IPTABLES, nla_get_u8(data[IFLA_BR_NF_CALL_IPTABLES]) != 0);
    if (data[IFLA_BR_NF_CALL_IP6TABLES])
        br_opt_toggle(br, BROPT_NF_CALL_IP6TABLES, nla_get_u8(data[IFLA_BR_NF_CALL_IP6TABLES]) != 0);
    if (data[IFLA_BR_NF_CALL_ARPTABLES])
        br_opt_toggle(br, BROPT_NF_CALL_ARPTABLES, nla_get_u8(data[IFLA_BR_NF_CALL_ARPTABLES]) != 0);
    if (data[IFLA_BR_MULTI_BOOLOPT]) {
        bridge_boolopt_multi bm;
        // Copied into a local, since the payload in the message need not be aligned for the
        // structure. This is the last step, so its result is the result of the function.
        memcpy(&bm, nla_data(data[IFLA_BR_MULTI_BOOLOPT]), sizeof bm);
        return br_boolopt_multi_toggle(br, &bm, extack);
    }
    return 0;
}

namespace {

int br_dev_newlink(struct net* src_net, net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    // The device is registered before the settings are applied, as they work on a live bridge. If
    // this step fails there is nothing here to undo.
    int err = register_netdevice(dev);
    if (err)
        return err;
    // An address given at creation also becomes the base of the bridge identifier, which is
    // changed under the bridge lock.
    if (tb[IFLA_ADDRESS]) {
        spin_bh_guard g(&br->lock);
        br_stp_change_bridge_id(br, static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS])));
    }
    // A bad setting must not leave a half-configured bridge behind, so the device just registered
    // is deleted again and the error is returned.
    err = br_changelink(dev, tb, data, extack);
    if (err)
        br_dev_delete(dev, nullptr);
    return err;
}

size_t br_get_size(const net_device* brdev)
{
    // 22 one-byte, 6 two-byte and 7 four-byte values, two identifiers,
    // the group address, the boolean options and ten 64-bit values with
    // their padding.
    return 22 * size_t(nla_total_size(sizeof(u8))) + 6 * size_t(nla_total_size(sizeof(u16))) +
           7 * size_t(nla_total_size(sizeof(u32))) + 2 * size_t(nla_total_size(sizeof(bridge_id))) +
           size_t(nla_total_size(ETH_ALEN)) + size_t(nla_total_size(sizeof(bridge_boolopt_multi))) +
           10 * size_t(nla_total_size(sizeof(u64)) + nla_total_size(0)) + br_multicast_querier_state_size();
}

int br_fill_info(sk_buff* skb, const net_device* brdev)
{
    const net_bridge* br = static_cast<const net_bridge*>(netdev_priv(brdev));
    const net_bridge_mcast_ctx* brmctx = &br->multicast_ctx;
    // The timers are read before the message is written, along with the priority and the options,
    // so the chain below just copies values.
    const u64 hello_timer = br_timer_value(&br->hello_timer);
    const u64 tcn_timer = br_timer_value(&br->tcn_timer);
    const u64 topology_change_timer = br_timer_value(&br->topology_change_timer);
    const u64 gc_timer = br_timer_value(&br->gc_work.timer);
    // The priority is stored as two bytes, high one first: 0x80 and 0x00 give 32768.
    const u16 priority = u16((br->bridge_id_.prio[0] << 8) | br->bridge_id_.prio[1]);
    bridge_boolopt_multi bm;
    br_boolopt_multi_get(br, &bm);
    // As in br_port_fill_attrs, the first value that does not fit ends the function, and the
    // caller has to discard what was written. New attributes here need room in br_get_size.
    if (nla_put_u64_64bit(skb, IFLA_BR_HELLO_TIMER, hello_timer, IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_TCN_TIMER, tcn_timer, IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_TOPOLOGY_CHANGE_TIMER, topology_change_timer, IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_GC_TIMER, gc_timer, IFLA_BR_PAD) ||
        nla_put_u32(skb, IFLA_BR_FORWARD_DELAY, u32(br->forward_delay)) ||
        nla_put_u32(skb, IFLA_BR_HELLO_TIME, u32(br->hello_time)) ||
        nla_put_u32(skb, IFLA_BR_MAX_AGE, u32(br->max_age)) ||
        nla_put_u32(skb, IFLA_BR_AGEING_TIME, u32(br->ageing_time)) ||
        nla_put_u32(skb, IFLA_BR_STP_STATE, br->stp_enabled) || nla_put_u16(skb, IFLA_BR_PRIORITY, priority) ||
        nla_put_u8(skb, IFLA_BR_VLAN_FILTERING, u8(br_opt_get(br, BROPT_VLAN_ENABLED))) ||
        nla_put_u16(skb, IFLA_BR_GROUP_FWD_MASK, br->group_fwd_mask) ||
        nla_put(skb, IFLA_BR_BRIDGE_ID, sizeof(bridge_id), &br->bridge_id_) ||
        nla_put(skb, IFLA_BR_ROOT_ID, sizeof(bridge_id), &br->designated_root) ||
        nla_put_u16(skb, IFLA_BR_ROOT_PORT, br->root_port) ||
        nla_put_u32(skb, IFLA_BR_ROOT_PATH_COST, br->root_path_cost) ||
        nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE, br->topology_change) ||
        nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, br->topology_change_detected) ||
        nla_put(skb, IFLA_BR_GROUP_ADDR, ETH_ALEN, br->group_addr) ||
        nla_put(skb, IFLA_BR_MULTI_BOOLOPT, sizeof(bm), &bm))
        return -EMSGSIZE;
    if (nla_put_u16(skb, IFLA_BR_VLAN_PROTOCOL, u16(br->vlan_proto)) ||
        nla_put_u16(skb, IFLA_BR_VLAN_DEFAULT_PVID, br->default_pvid) ||
        nla_put_u8(skb, IFLA_BR_VLAN_STATS_ENABLED, u8(br_opt_get(br, BROPT_VLAN_STATS_ENABLED))) ||
        nla_put_u8(skb, IFLA_BR_VLAN_STATS_PER_PORT, u8(br_opt_get(br, BROPT_VLAN_STATS_PER_PORT))))
        return -EMSGSIZE;
    if (nla_put_u8(skb, IFLA_BR_MCAST_ROUTER, brmctx->multicast_router) ||
        nla_put_u8(skb, IFLA_BR_MCAST_SNOOPING, u8(br_opt_get(br, BROPT_MULTICAST_ENABLED))) ||
        nla_put_u8(skb, IFLA_BR_MCAST_QUERY_USE_IFADDR, u8(br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR))) ||
        nla_put_u8(skb, IFLA_BR_MCAST_QUERIER, brmctx->multicast_querier) ||
        nla_put_u8(skb, IFLA_BR_MCAST_STATS_ENABLED, u8(br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))) ||
        nla_put_u32(skb, IFLA_BR_MCAST_HASH_ELASTICITY, 16) || nla_put_u32(skb, IFLA_BR_MCAST_HASH_MAX, br->hash_max) ||
        nla_put_u32(skb, IFLA_BR_MCAST_LAST_MEMBER_CNT, brmctx->multicast_last_member_count) ||
        nla_put_u32(skb, IFLA_BR_MCAST_STARTUP_QUERY_CNT, brmctx->multicast_startup_query_count) ||
        nla_put_u8(skb, IFLA_BR_MCAST_IGMP_VERSION, brmctx->multicast_igmp_version) ||
        br_multicast_dump_querier_state(skb, brmctx, IFLA_BR_MCAST_QUERIER_STATE) ||
        nla_put_u8(skb, IFLA_BR_MCAST_MLD_VERSION, brmctx->multicast_mld_version))
        return -EMSGSIZE;
    if (nla_put_u64_64bit(skb, IFLA_BR_MCAST_LAST_MEMBER_INTVL, brmctx->multicast_last_member_interval,
                          IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_MCAST_MEMBERSHIP_INTVL, brmctx->multicast_membership_interval,
                          IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_MCAST_QUERIER_INTVL, brmctx->multicast_querier_interval, IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_MCAST_QUERY_INTVL, brmctx->multicast_query_interval, IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, brmctx->multicast_query_response_interval,
                          IFLA_BR_PAD) ||
        nla_put_u64_64bit(skb, IFLA_BR_MCAST_STARTUP_QUERY_INTVL, brmctx->multicast_startup_query_interval,
                          IFLA_BR_PAD))
        return -EMSGSIZE;
    if (nla_put_u8(skb, IFLA_BR_NF_CALL_IPTABLES, u8(br_opt_get(br, BROPT_NF_CALL_IPTABLES))) ||
        nla_put_u8(skb, IFLA_BR_NF_CALL_IP6TABLES, u8(br_opt_get(br, BROPT_NF_CALL_IP6TABLES))) ||
        nla_put_u8(skb, IFLA_BR_NF_CALL_ARPTABLES, u8(br_opt_get(br, BROPT_NF_CALL_ARPTABLES))))
        return -EMSGSIZE;
    return 0;
}

const net_bridge_vlan_group* br_xstats_vg(const net_device* dev, int attr, const net_bridge_port** p)
{
    *p = nullptr;
    // Picks the VLAN group by the kind of statistics asked for: a port's own group for the slave
    // form, the bridge's for the other. The null result covers a device of the wrong kind as well
    // as a missing group.
    if (attr == IFLA_STATS_LINK_XSTATS_SLAVE) {
        *p = br_port_get_rtnl(dev);
        return *p ? nbp_vlan_group(*p) : nullptr;
    }
    return netif_is_bridge_master(dev) ? br_vlan_group(static_cast<const net_bridge*>(netdev_priv(dev))) : nullptr;
}

size_t br_get_linkxstats_size(const net_device* dev, int attr)
{
    const net_bridge_port* p;
    const net_bridge_vlan_group* vg;
    if (attr == IFLA_STATS_LINK_XSTATS) {
        vg = br_xstats_vg(dev, attr, &p);
    } else if (attr == IFLA_STATS_LINK_XSTATS_SLAVE) {
        vg = br_xstats_vg(dev, attr, &p);
        // A device that is not a port has no slave statistics and needs no room.
        if (!p)
            return 0;
    } else {
        return 0;
    }
    // Counts the list itself and not a stored number, because br_fill_linkxstats also writes a
    // record for each entry, without leaving out some.
    size_t num_vlans = 0;
    if (vg) {
        const net_bridge_vlan* v;
        list_for_each_entry(v, &vg->vlan_list, vlist)
            num_vlans++;
    }
    // Room for the VLAN records, the multicast block with its padding, the spanning-tree block
    // with its padding for ports, and the header of the outer nest.
    return num_vlans * size_t(nla_total_size(sizeof(bridge_vlan_xstats))) +
           size_t(nla_total_size(sizeof(br_mcast_stats)) + nla_total_size(0)) +
           (p ? size_t(nla_total_size(sizeof(bridge_stp_xstats)) + nla_total_size(0)) : 0) +
           size_t(nla_total_size(0));
}

int br_fill_linkxstats(sk_buff* skb, const net_device* dev, int* prividx, int attr)
{
    const net_bridge_port* p = nullptr;
    const net_bridge_vlan_group* vg;
    const net_bridge* br;
    // A device that does not fit the requested form returns 0 and leaves the message as it was,
    // while an unknown form is an error.
    switch (attr) {
    case IFLA_STATS_LINK_XSTATS:
        if (!netif_is_bridge_master(dev))
            return 0;
        br = static_cast<const net_bridge*>(netdev_priv(dev));
        vg = br_vlan_group(br);
        break;
    case IFLA_STATS_LINK_XSTATS_SLAVE:
        p = br_port_get_rtnl(dev);
        if (!p)
            return 0;
        br = p->br;
        vg = nbp_vlan_group(p);
        break;
    default:
        return -EINVAL;
    }
    // Opened before the records. If even this header does not fit, *prividx is left as it was, so
    // the next message starts at the same record.
    nlattr* nest = nla_nest_start_noflag(skb, LINK_XSTATS_TYPE_BRIDGE);
    if (!nest)
        return -EMSGSIZE;
    // An attribute's length is 16 bits: a record that would carry this
    // block, or the statistics attribute just around it, past 65535 bytes
    // does not fit the message either (a long VLAN list does that), and a
    // dump goes on with it in the next message.
    auto fits_nest = [&](size_t payload) {
        const size_t used = size_t(skb_tail_pointer(skb) - reinterpret_cast<u8*>(nest));
        // The 64-bit records may take a padding attribute before them.
        return size_t(NLA_HDRLEN) + used + size_t(NLA_HDRLEN) + size_t(nla_total_size(int(payload))) <= 0xffff;
    };
    // Records are numbered from 1 in output order; those below the resume
    // index were sent before.
    int vl_idx = 0;
    if (vg) {
        const u16 pvid = br_get_pvid(vg);
        const net_bridge_vlan* v;
        list_for_each_entry(v, &vg->vlan_list, vlist) {
            // With a resume index of 3, entries 1 and 2 are skipped and 3 is sent. An index of 0
            // or 1 sends the list from its start. The count goes up for skipped entries too, which
            // keeps the numbers stable from pass to pass.
            if (++vl_idx < *prividx)
                continue;
            bridge_vlan_xstats vxi{};
            vxi.vid = v->vid;
            vxi.flags = v->flags;
            // The PVID is kept by the group, so its bit is added for the report. Unlike the link
            // messages, the entry's own flags are passed on unfiltered.
            if (v->vid == pvid)
                vxi.flags |= BRIDGE_VLAN_INFO_PVID;
            pcpu_sw_netstats stats{};
            br_vlan_get_stats(v, &stats);
            vxi.rx_bytes = stats.rx_bytes;
            vxi.rx_packets = stats.rx_packets;
            vxi.tx_bytes = stats.tx_bytes;
            vxi.tx_packets = stats.tx_packets;
            if (!fits_nest(sizeof(vxi)) || nla_put(skb, BRIDGE_XSTATS_VLAN, sizeof(vxi), &vxi))
                goto nla_put_failure;
        }
    }
    // The multicast block takes the number after the last VLAN: with three VLANs it is record 4.
    // Without a VLAN group it is record 1.
    if (++vl_idx >= *prividx) {
        if (!fits_nest(sizeof(br_mcast_stats)))
            goto nla_put_failure;
        nlattr* nla = nla_reserve_64bit(skb, BRIDGE_XSTATS_MCAST, sizeof(br_mcast_stats), BRIDGE_XSTATS_PAD);
        if (!nla)
            goto nla_put_failure;
        // Filled aside: the payload need not be 8-byte aligned in memory.
        br_mcast_stats mstats;
        br_multicast_get_stats(br, p, &mstats);
        memcpy(nla_data(nla), &mstats, sizeof(mstats));
    }
    if (p) {
        if (!fits_nest(sizeof(bridge_stp_xstats)))
            goto nla_put_failure;
        nlattr* nla = nla_reserve_64bit(skb, BRIDGE_XSTATS_STP, sizeof(bridge_stp_xstats), BRIDGE_XSTATS_PAD);
        if (!nla)
            goto nla_put_failure;
        bridge_stp_xstats stp;
        {
            // The six counters are copied under the bridge lock so that they belong together. The
            // const cast is needed just to take the lock, and the message is written after it is
            // released.
            spin_bh_guard g(&const_cast<net_bridge*>(br)->lock);
            stp.transition_blk = p->stp_xstats.transition_blk;
            stp.transition_fwd = p->stp_xstats.transition_fwd;
            stp.rx_bpdu = p->stp_xstats.rx_bpdu;
            stp.tx_bpdu = p->stp_xstats.tx_bpdu;
            stp.rx_tcn = p->stp_xstats.rx_tcn;
            stp.tx_tcn = p->stp_xstats.tx_tcn;
        }
        memcpy(nla_data(nla), &stp, sizeof(stp));
    }
    // Everything fitted, so the nest is closed and the resume index is reset for the next device.
    nla_nest_end(skb, nest);
    *prividx = 0;
    return 0;
nla_put_failure:
    // The nest is closed and not cancelled, so the records that did fit are sent. The stored
    // number is that of the record reached: if the third VLAN did not fit, 3 is stored and the
    // next pass begins with it.
    nla_nest_end(skb, nest);
    *prividx = vl_idx;
    return -EMSGSIZE;
}

// Registered for the bridge family so that the size of its family part can be asked for generally,
// through the same function that sizes the notices here.
rtnl_af_ops br_af_ops = {
    .list = {},
    .family = AF_BRIDGE_FAMILY,
    .link_af_size = br_get_link_af_size_filtered,
};

}  // namespace

// The table through which rtnetlink reaches this code for links of kind "bridge". The first group
// of hooks works on the bridge and the slave hooks on its ports, with br_port_policy shared with
// br_setlink. Each policy array must have one entry more than the maximum named beside it.
constinit rtnl_link_ops br_link_ops = {
    .list = {},
    .kind_name = "bridge",
    .private_size = sizeof(net_bridge),
    .setup_link_dev = br_dev_setup,
    .refund_on_exit = false,
    .max_attr = IFLA_BR_MAX,
    .attr_policy = br_policy,
    .check_attrs = br_validate,
    .create_link_dev = br_dev_newlink,
    .change_link_dev = br_changelink,
    .delete_link_dev = br_dev_delete,
    .link_info_size = br_get_size,
    .put_link_info = br_fill_info,
    .slave_max_attr = IFLA_BRPORT_MAX,
    .slave_attr_policy = br_port_policy,
    .change_slave = br_port_slave_changelink,
    .slave_info_size = br_port_get_slave_size,
    .put_slave_info = br_port_fill_slave_info,
    .link_xstats_size = br_get_linkxstats_size,
    .put_link_xstats = br_fill_linkxstats,
};

int br_netlink_init()
{
    // Runs first, so a failure here returns before the family and link operations are registered.
    int err = br_vlan_rtnl_init();
    if (err)
        return err;
    rtnl_af_register(&br_af_ops);
    err = rtnl_link_register(&br_link_ops);
    if (err) {
        // If the link kind cannot be registered, the family operations are taken back, so that a
        // failed start does not leave them in the list.
        rtnl_af_unregister(&br_af_ops);
        return err;
    }
    return 0;
}

}  // namespace orvek
