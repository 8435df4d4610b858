// The VLAN database over routing netlink: RTM_NEWVLAN and RTM_DELVLAN
// requests, RTM_GETVLAN dumps in compressed ranges, and the notices of
// every membership change to RTNLGRP_BRVLAN.
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>

#include "br_private.h"

namespace orvek {

namespace {

// Lets user space add, delete, list and tune the VLANs of a bridge or of its ports. A request
// enters at br_vlan_rtm_process, which finds the device and hands entry nests to the membership
// and option code, and global-options nests to a path of their own for the bridge. Membership is
// applied before options, because options need entries that already exist. Changed neighbours are
// gathered into runs, so that one notice can speak for many VIDs. The dump uses the same join
// rules and fill functions, and keeps its place between calls in the callback's args. The notices
// assert that RTNL is held, while the dump reads under an RCU guard.
constexpr int RTNLGRP_BRVLAN = 33;

// The VLAN message header.
struct br_vlan_msg {
    // Must be set to the bridge family; br_vlan_msg_put clears the whole header before filling
    // this and the index.
    u8 family;
    u8 reserved1;
    u16 reserved2;
    // The bridge or port the message is about. In a dump request, zero asks for all devices.
    u32 ifindex;
};
static_assert(sizeof(br_vlan_msg) == 8);

// Collects changed entries into runs that may be reported as one range;
// each run is notified when it cannot grow or an unchanged entry ends it.
template <typename CanJoin, typename Notify>
struct br_vlan_runs {
    // Called with the candidate first and the last entry of the open run second, so it compares
    // neighbours, not the candidate with the start.
    CanJoin can_join;
    // Called with the first and last VID of a run; both are the same when the run holds one entry.
    Notify notify;
    // Null when no run is open. Both pointers are set and cleared together, and they are borrowed,
    // so the entries must stay alive until the run is flushed.
    net_bridge_vlan* start = nullptr;
    net_bridge_vlan* end = nullptr;
    // Feed entries in ascending VID order and after their options have been applied, because the
    // join test reads the new values. For example, 10 and 11 changed, 12 unchanged and 13 changed
    // gives the notices 10 to 11 and 13 to 13, provided 10 and 11 may join.
    void add(net_bridge_vlan* v, bool changed)
    {
        if (!changed) {
            flush();
            return;
        }
        if (start && can_join(v, end)) {
            end = v;
            return;
        }
        // The entry cannot extend the open run, so that run is reported first and a new one starts
        // here.
        flush();
        start = end = v;
    }
    // Must be called once after the last add, since nothing else reports the run still open at the
    // end. With no open run it does nothing.
    void flush()
    {
        if (start)
            notify(start->vid, end->vid);
        start = end = nullptr;
    }
};
// Lets callers pass lambdas, whose types cannot be spelled as template arguments.
template <typename CanJoin, typename Notify>
br_vlan_runs(CanJoin, Notify) -> br_vlan_runs<CanJoin, Notify>;

// Starts a VLAN message of the bridge family for a device; null when full.
nlmsghdr* br_vlan_msg_put(sk_buff* skb, u32 portid, u32 seq, int type, int ifindex, int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, type, sizeof(br_vlan_msg), flags);
    if (!nlh)
        return nullptr;
    auto* bvm = static_cast<br_vlan_msg*>(nlmsg_data(nlh));
    // Zeroes the reserved fields too, so no stale buffer bytes reach user space.
    memset(bvm, 0, sizeof *bvm);
    bvm->family = AF_BRIDGE_FAMILY;
    bvm->ifindex = u32(ifindex);
    return nlh;
}

// These enum values are attribute numbers on the wire, so existing ones must keep their value. The
// MAX entries size the policy tables and the parse arrays.
enum {
    BRIDGE_VLANDB_UNSPEC,
    BRIDGE_VLANDB_ENTRY,
    BRIDGE_VLANDB_GLOBAL_OPTIONS,
    BRIDGE_VLANDB_MAX = BRIDGE_VLANDB_GLOBAL_OPTIONS,
};
enum {
    BRIDGE_VLANDB_DUMP_UNSPEC,
    BRIDGE_VLANDB_DUMP_FLAGS,
    BRIDGE_VLANDB_DUMP_MAX = BRIDGE_VLANDB_DUMP_FLAGS,
};
// With this flag each VLAN gets its own entry in a dump, because counters cannot be shared by a
// range.
constexpr u32 BRIDGE_VLANDB_DUMPF_STATS = 0x1;
// With this flag the dump writes the bridge's global options instead of entries, and ports yield
// nothing.
constexpr u32 BRIDGE_VLANDB_DUMPF_GLOBAL = 0x2;
enum {
    BRIDGE_VLANDB_ENTRY_UNSPEC,
    BRIDGE_VLANDB_ENTRY_INFO,
    BRIDGE_VLANDB_ENTRY_RANGE,
    BRIDGE_VLANDB_ENTRY_STATE,
    BRIDGE_VLANDB_ENTRY_TUNNEL_INFO,
    BRIDGE_VLANDB_ENTRY_STATS,
    BRIDGE_VLANDB_ENTRY_MCAST_ROUTER,
    BRIDGE_VLANDB_ENTRY_MCAST_N_GROUPS,
    BRIDGE_VLANDB_ENTRY_MCAST_MAX_GROUPS,
    BRIDGE_VLANDB_ENTRY_NEIGH_SUPPRESS,
    BRIDGE_VLANDB_ENTRY_MAX = BRIDGE_VLANDB_ENTRY_NEIGH_SUPPRESS,
};
enum {
    BRIDGE_VLANDB_STATS_UNSPEC,
    BRIDGE_VLANDB_STATS_RX_BYTES,
    BRIDGE_VLANDB_STATS_RX_PACKETS,
    BRIDGE_VLANDB_STATS_TX_BYTES,
    BRIDGE_VLANDB_STATS_TX_PACKETS,
    BRIDGE_VLANDB_STATS_PAD,
};

// Command codes for membership changes inside the bridge code. The tunnel command attribute of an
// entry is compared with the same two values.
constexpr int RTM_SETLINK_CMD = 19, RTM_DELLINK_CMD = 17;

// Indexed by attribute number through position alone, like the other policy tables here: element 0
// is the unused number and element n describes attribute n. Inserting a row in the middle would
// shift the rules of all later attributes.
const nla_policy br_vlan_db_policy[BRIDGE_VLANDB_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_nested, .rule = 0, .len = 0, .min = 0, .max = 0},
};

const nla_policy br_vlan_db_dump_policy[BRIDGE_VLANDB_DUMP_MAX + 1] = {
    {},
    {.kind = nla_kind_u32, .rule = 0, .len = 0, .min = 0, .max = 0},
};

// The two rejected rows are the statistics and the group count, which are written in replies but
// refused in requests. Neighbour suppression accepts 0 or 1.
const nla_policy br_vlan_db_entry_policy[BRIDGE_VLANDB_ENTRY_MAX + 1] = {
    {},
    // The info record, exactly 4 bytes.
    {.kind = nla_kind_binary, .rule = nla_rule_range, .len = 0, .min = sizeof(bridge_vlan_info),
     .max = sizeof(bridge_vlan_info)},
    {.kind = nla_kind_u16, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_u8, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_nested, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_u8, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_u32, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_u8, .rule = nla_rule_range, .len = 0, .min = 0, .max = 1},
};

// The router mode of an entry's multicast context.
u8 br_vlan_multicast_router(const net_bridge_vlan* v)
{
    // A bridge-level entry keeps its mode in the bridge context and a port entry in the port
    // context, so the reader must pick by the kind of entry.
    return br_vlan_is_master(v) ? v->br_mcast_ctx.multicast_router : v->port_mcast_ctx.multicast_router;
}

// The room br_vlan_opts_fill may need for one entry's option attributes.
size_t br_vlan_opts_nl_size() { return 52; }

// Per-VLAN options in entries: the state, tunnel mapping, neighbour
// suppression, the multicast router mode and, for a port entry whose
// snooping is not off, its group count and limit.
bool br_vlan_opts_fill(sk_buff* skb, const net_bridge_vlan* v, const net_bridge_port* p)
{
    // A failed put returns without undoing what was written before it; br_vlan_fill_vids cancels
    // the enclosing nest, which drops it all.
    if (nla_put_u8(skb, BRIDGE_VLANDB_ENTRY_STATE, v->state))
        return false;
    // The nest is present just when a tunnel destination exists, so its absence tells the reader
    // that the VLAN is not mapped.
    if (v->tinfo.tunnel_dst) {
        nlattr* nest = nla_nest_start(skb, BRIDGE_VLANDB_ENTRY_TUNNEL_INFO);
        u64 id;
        // The id is stored as big-endian bytes. It is copied out, swapped to host order and
        // reported as its low 32 bits.
        memcpy(&id, v->tinfo.tunnel_id, sizeof id);
        if (!nest || nla_put_u32(skb, 1, u32(be64_to_cpu(be64(id)))))
            return false;
        nla_nest_end(skb, nest);
    }
    // The flag is reduced to bool before the narrowing to u8, so the value sent is 0 or 1 wherever
    // the bit sits in the word.
    if (nla_put_u8(skb, BRIDGE_VLANDB_ENTRY_NEIGH_SUPPRESS, u8(bool(v->priv_flags & BR_VLFLAG_NEIGH_SUPPRESS_ENABLED))))
        return false;
    if (nla_put_u8(skb, BRIDGE_VLANDB_ENTRY_MCAST_ROUTER, br_vlan_multicast_router(v)))
        return false;
    // Bridge entries pass a null port and skip this, as the group count and limit are kept in the
    // port context.
    if (p && !br_multicast_port_ctx_vlan_disabled(&v->port_mcast_ctx) &&
        (nla_put_u32(skb, BRIDGE_VLANDB_ENTRY_MCAST_N_GROUPS, br_multicast_ngroups_get(&v->port_mcast_ctx)) ||
         nla_put_u32(skb, BRIDGE_VLANDB_ENTRY_MCAST_MAX_GROUPS, br_multicast_ngroups_get_max(&v->port_mcast_ctx))))
        return false;
    return true;
}

// Tells whether the options of one entry can stand for its neighbour in a range. Tunnel ids must
// rise with the VIDs: VID 10 mapped to 100 and VID 11 to 101 join, as 101 - 100 is 1, and the
// range then reports just 100. If VID 11 also mapped to 100, the two would stay apart.
bool br_vlan_opts_eq_range(const net_bridge_vlan* v, const net_bridge_vlan* range_end)
{
    // Neither mapped, or mapped to consecutive tunnel ids.
    auto tunid = [](const net_bridge_vlan* e) {
        u64 id;
        memcpy(&id, e->tinfo.tunnel_id, sizeof id);
        return be64_to_cpu(be64(id));
    };
    const bool tun_ok = (!v->tinfo.tunnel_dst && !range_end->tinfo.tunnel_dst) ||
                        (v->tinfo.tunnel_dst && range_end->tinfo.tunnel_dst && tunid(v) - tunid(range_end) == 1);
    return v->state == range_end->state && br_vlan_multicast_router(v) == br_vlan_multicast_router(range_end) &&
           tun_ok;
}

// Writes the four counters as one nest, or nothing: on a lack of room the nest is cancelled. The
// pad attribute is there for the alignment of the 64-bit values.
bool br_vlan_stats_fill(sk_buff* skb, const net_bridge_vlan* v)
{
    pcpu_sw_netstats stats;
    nlattr* nest = nla_nest_start(skb, BRIDGE_VLANDB_ENTRY_STATS);
    if (!nest)
        return false;
    br_vlan_get_stats(v, &stats);
    if (nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_RX_BYTES, stats.rx_bytes, BRIDGE_VLANDB_STATS_PAD) ||
        nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_RX_PACKETS, stats.rx_packets, BRIDGE_VLANDB_STATS_PAD) ||
        nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_TX_BYTES, stats.tx_bytes, BRIDGE_VLANDB_STATS_PAD) ||
        nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_TX_PACKETS, stats.tx_packets, BRIDGE_VLANDB_STATS_PAD)) {
        nla_nest_cancel(skb, nest);
        return false;
    }
    nla_nest_end(skb, nest);
    return true;
}

// The payload room for a notice with one entry: 8 for the header, 4 for the nest, 8 for the range,
// 8 for the info record and 52 for options, so 80 bytes. Statistics are not counted, because
// br_vlan_notify does not ask for them. A new attribute in br_vlan_opts_fill must be added to the
// size, or notices may fail with EMSGSIZE.
size_t rtnl_vlan_nlmsg_size()
{
    return NLMSG_ALIGN(sizeof(br_vlan_msg)) + size_t(nla_total_size(0)) /* entry */ +
           size_t(nla_total_size(sizeof(u16))) /* range */ + size_t(nla_total_size(sizeof(bridge_vlan_info))) +
           br_vlan_opts_nl_size();
}

// The bridge and port of a bridge or port device; false for other devices.
bool br_vlan_dev_split(net_device* dev, net_bridge** br, net_bridge_port** p)
{
    // A bridge gives a null port, which the callees take to mean the bridge's own VLAN group.
    if (netif_is_bridge_master(dev)) {
        *br = static_cast<net_bridge*>(netdev_priv(dev));
        *p = nullptr;
        return true;
    }
    if (netif_is_bridge_port(dev)) {
        *p = br_port_get_rtnl(dev);
        if (!*p)
            return false;
        *br = (*p)->br;
        return true;
    }
    return false;
}

// One membership change (a set-link add or a delete-link delete).
int br_vlan_info(net_bridge* br, net_bridge_port* p, int cmd, bridge_vlan_info* vinfo, bool* changed,
                 netlink_ext_ack* extack)
{
    bool curr_change = false;
    int err = 0;
    // Adding passes errors back, while the delete branch below ignores them: deleting a VLAN that
    // is not there leaves changed untouched and still returns 0.
    if (cmd == RTM_SETLINK_CMD) {
        if (p) {
            err = nbp_vlan_add(p, vinfo->vid, vinfo->flags, &curr_change, extack);
        } else {
            // This writes into the caller's record. The range loop passes a scratch copy, so the
            // request's own start record is not altered there.
            vinfo->flags |= BRIDGE_VLAN_INFO_BRENTRY;
            err = br_vlan_add(br, vinfo->vid, vinfo->flags, &curr_change, extack);
        }
        if (curr_change)
            *changed = true;
        return err;
    }
    if (p) {
        if (!nbp_vlan_delete(p, vinfo->vid))
            *changed = true;
        // With the master flag, a delete on a port also tries to delete the bridge's own entry for
        // the VID. Success of either one counts as a change.
        if ((vinfo->flags & BRIDGE_VLAN_INFO_MASTER) && !br_vlan_delete(p->br, vinfo->vid))
            *changed = true;
    } else if (!br_vlan_delete(br, vinfo->vid)) {
        *changed = true;
    }
    return 0;
}

}  // namespace

// A VLAN list record, or a range of them (range begin then range end),
// applied to the bridge or a port; changed runs are notified.
int br_process_vlan_info(net_bridge* br, net_bridge_port* p, int cmd, bridge_vlan_info* vinfo_curr,
                         bridge_vlan_info** vinfo_last, bool* changed, netlink_ext_ack* extack)
{
    // Notices carry the VLAN message types, while the membership code works with the link command
    // codes.
    const int rtm_cmd = cmd == RTM_SETLINK_CMD ? RTM_NEWVLAN : RTM_DELVLAN;
    if (!br_vlan_valid_id(vinfo_curr->vid)) {
        nl_set_err_msg(extack, "bridge: Vlan id is invalid");
        return -EINVAL;
    }
    // The start of a range applies nothing. It is remembered through vinfo_last until the end
    // record arrives, so the record must stay valid until that call.
    if (vinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
        if (vinfo_curr->flags & BRIDGE_VLAN_INFO_PVID) {
            nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
            return -EINVAL;
        }
        if (*vinfo_last) {
            nl_set_err_msg(extack, "bridge: Found a new vlan range start while processing one");
            return -EINVAL;
        }
        *vinfo_last = vinfo_curr;
        return 0;
    }
    // A start is pending, so this record has to be the matching end.
    if (*vinfo_last) {
        if (vinfo_curr->flags & BRIDGE_VLAN_INFO_PVID) {
            nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
            return -EINVAL;
        }
        if (!(vinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_END)) {
            nl_set_err_msg(extack, "bridge: Vlan range end flag is missing");
            return -EINVAL;
        }
        // The end must be strictly above the start; a single VID is sent as a plain record
        // instead.
        if (vinfo_curr->vid <= (*vinfo_last)->vid) {
            nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
            return -EINVAL;
        }
        // The flags for the whole range come from the start record. The end record supplies just
        // the last VID.
        bridge_vlan_info tmp = **vinfo_last;
        int v_change_start = 0;
        int err = 0;
        // Applies the VIDs one by one and tracks the current run of real changes. For a range of
        // 10 to 14 where 12 was already in place, 10 and 11 are notified when the loop reaches 12,
        // and 13 to 14 after the loop.
        for (int v = (*vinfo_last)->vid; v <= vinfo_curr->vid; v++) {
            bool curr_change = false;
            tmp.vid = u16(v);
            err = br_vlan_info(br, p, cmd, &tmp, &curr_change, extack);
            // A failure stops the loop, but the VIDs handled before it keep their change and are
            // still notified below.
            if (err)
                break;
            // A range can span every VID: let others run between them.
            cond_resched();
            if (curr_change) {
                *changed = true;
                if (!v_change_start)
                    v_change_start = v;
            } else if (v_change_start) {
                // An unchanged VID ends the run.
                br_vlan_notify(br, p, u16(v_change_start), u16(v - 1), rtm_cmd);
                v_change_start = 0;
            }
        }
        // Reports the run still open at the end. After an error tmp.vid is the VID that failed, so
        // the run ends one before it: if 10 to 14 succeeded and 15 failed, the notice covers 10 to
        // 14.
        if (v_change_start)
            br_vlan_notify(br, p, u16(v_change_start), err ? u16(tmp.vid - 1) : vinfo_curr->vid, rtm_cmd);
        *vinfo_last = nullptr;
        return err;
    }
    // No range is pending, so the record stands for one VID. The notice passes 0 as range end,
    // which makes br_vlan_fill_vids leave out the range attribute.
    int err = br_vlan_info(br, p, cmd, vinfo_curr, changed, extack);
    if (*changed)
        br_vlan_notify(br, p, vinfo_curr->vid, 0, rtm_cmd);
    return err;
}

// The PVID stays out of ranges on either side, as the entry format carries its flag on a single
// VID. Otherwise the candidate must be the very next VID with equal flags and matching options: 11
// may follow 10, but 12 may not.
bool br_vlan_can_enter_range(const net_bridge_vlan* v_curr, const net_bridge_vlan* range_end, u16 pvid)
{
    return v_curr->vid != pvid && range_end->vid != pvid && v_curr->vid - range_end->vid == 1 &&
           v_curr->flags == range_end->flags && br_vlan_opts_eq_range(v_curr, range_end);
}

// Adds one entry nest for a VID or a range to a message already started. Options and statistics
// are read from v_opts, which speaks for the whole range, so callers pass its first entry. A null
// v_opts leaves both out, as in delete notices. Returns false when the message is full.
bool br_vlan_fill_vids(sk_buff* skb, u16 vid, u16 vid_range, const net_bridge_vlan* v_opts,
                       const net_bridge_port* p, u16 flags, bool dump_stats)
{
    (void)p;
    nlattr* nest = nla_nest_start(skb, BRIDGE_VLANDB_ENTRY);
    if (!nest)
        return false;
    // Just the untagged and PVID flags are passed on; other bits of the entry's flags stay
    // internal.
    bridge_vlan_info info{};
    info.vid = vid;
    if (flags & BRIDGE_VLAN_INFO_UNTAGGED)
        info.flags |= BRIDGE_VLAN_INFO_UNTAGGED;
    if (flags & BRIDGE_VLAN_INFO_PVID)
        info.flags |= BRIDGE_VLAN_INFO_PVID;
    if (nla_put(skb, BRIDGE_VLANDB_ENTRY_INFO, sizeof(info), &info))
        goto out_err;
    // The range attribute is written for a true range alone: an end of 0, or one equal to vid,
    // means a single VLAN.
    if (vid_range && vid < vid_range && !(flags & BRIDGE_VLAN_INFO_PVID) &&
        nla_put_u16(skb, BRIDGE_VLANDB_ENTRY_RANGE, vid_range))
        goto out_err;
    if (v_opts) {
        if (!br_vlan_opts_fill(skb, v_opts, p))
            goto out_err;
        if (dump_stats && !br_vlan_stats_fill(skb, v_opts))
            goto out_err;
    }
    nla_nest_end(skb, nest);
    return true;
// Cancelling trims the message back to where the nest began, so entries written earlier stay
// intact. The dump relies on this to send a part that is full.
out_err:
    nla_nest_cancel(skb, nest);
    return false;
}

// Tells listeners about one VID or a range on a bridge, or on a port when p is set. The caller
// must make sure that the range shares flags and options, since they are read from the entry of
// vid alone.
void br_vlan_notify(const net_bridge* br, const net_bridge_port* p, u16 vid, u16 vid_range, int cmd)
{
    ASSERT_RTNL();
    net_bridge_vlan_group* vg;
    int ifindex;
    struct net* net;
    if (p) {
        ifindex = p->dev->ifindex;
        vg = nbp_vlan_group(p);
        net = dev_net(p->dev);
    } else {
        ifindex = br->dev->ifindex;
        vg = br_vlan_group(br);
        net = dev_net(br->dev);
    }
    net_bridge_vlan* v = nullptr;
    u16 flags = 0;
    switch (cmd) {
    case RTM_NEWVLAN:
        // The VID must be in the group and in use.
        v = br_vlan_find(vg, vid);
        // An entry that is missing or not in use produces no notice.
        if (!v || !br_vlan_should_use(v))
            return;
        flags |= v->flags;
        // The PVID is a property of the group and not of the entry, so its flag is worked out
        // here.
        if (br_get_pvid(vg) == v->vid)
            flags |= BRIDGE_VLAN_INFO_PVID;
        break;
    // No lookup for a delete: the entry may already be gone, so the notice carries VIDs without
    // options or flags.
    case RTM_DELVLAN:
        break;
    default:
        return;
    }
    // Holds the error for the step under way: no buffer first, then a message too small. The
    // function returns nothing, so listeners learn of a lost notice through the socket error set
    // at the end.
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(rtnl_vlan_nlmsg_size(), GFP_KERNEL);
    if (!skb)
        goto out_err;
    {
        err = -EMSGSIZE;
        nlmsghdr* nlh = br_vlan_msg_put(skb, 0, 0, cmd, ifindex, 0);
        if (!nlh)
            goto out_kfree;
        if (!br_vlan_fill_vids(skb, vid, vid_range, v, p, flags, false))
            goto out_kfree;
        nlmsg_end(skb, nlh);
        // The buffer is handed over here, so the success path returns before the free below.
        rtnl_notify(skb, net, 0, RTNLGRP_BRVLAN, nullptr, GFP_KERNEL);
        return;
    }
out_kfree:
    kfree_skb(skb);
out_err:
    rtnl_set_sk_err(net, RTNLGRP_BRVLAN, err);
}

namespace {

// ---- Global options of the bridge's VLANs ----

enum {
    BRIDGE_VLANDB_GOPTS_UNSPEC,
    BRIDGE_VLANDB_GOPTS_ID,
    BRIDGE_VLANDB_GOPTS_RANGE,
    BRIDGE_VLANDB_GOPTS_MCAST_SNOOPING,
    BRIDGE_VLANDB_GOPTS_MCAST_IGMP_VERSION,
    BRIDGE_VLANDB_GOPTS_MCAST_MLD_VERSION,
    BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_CNT,
    BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_CNT,
    BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_INTVL,
    BRIDGE_VLANDB_GOPTS_PAD,
    BRIDGE_VLANDB_GOPTS_MCAST_MEMBERSHIP_INTVL,
    BRIDGE_VLANDB_GOPTS_MCAST_QUERIER_INTVL,
    BRIDGE_VLANDB_GOPTS_MCAST_QUERY_INTVL,
    BRIDGE_VLANDB_GOPTS_MCAST_QUERY_RESPONSE_INTVL,
    BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_INTVL,
    BRIDGE_VLANDB_GOPTS_MCAST_QUERIER,
    BRIDGE_VLANDB_GOPTS_MCAST_ROUTER_PORTS = 16,
    BRIDGE_VLANDB_GOPTS_MCAST_QUERIER_STATE = 17,
    BRIDGE_VLANDB_GOPTS_MSTI = 18,
    // A plain number here, unlike the other MAX values, so a new attribute needs this raised along
    // with a new row in the policy table.
    BRIDGE_VLANDB_GOPTS_MAX = 18,
};

const nla_policy br_vlan_db_gpol[BRIDGE_VLANDB_GOPTS_MAX + 1] = {
    {},
    {.kind = nla_kind_u16, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 1 id
    {.kind = nla_kind_u16, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 2 range
    {.kind = nla_kind_u8, .rule = 0, .len = 0, .min = 0, .max = 0},                                   // 3 snooping
    {.kind = nla_kind_u8, .rule = 0, .len = 0, .min = 0, .max = 0},                                   // 4 IGMP version
    {.kind = nla_kind_u8, .rule = 0, .len = 0, .min = 0, .max = 0},                                   // 5 MLD version
    {.kind = nla_kind_u32, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 6
    {.kind = nla_kind_u32, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 7
    {.kind = nla_kind_u64, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 8
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},                               // 9 pad
    {.kind = nla_kind_u64, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 10
    {.kind = nla_kind_u64, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 11
    {.kind = nla_kind_u64, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 12
    {.kind = nla_kind_u64, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 13
    {.kind = nla_kind_u64, .rule = 0, .len = 0, .min = 0, .max = 0},                                  // 14
    {.kind = nla_kind_u8, .rule = 0, .len = 0, .min = 0, .max = 0},                                   // 15 querier
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},                               // 16
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},                               // 17
    {.kind = nla_kind_u16, .rule = nla_rule_max, .len = 0, .min = 0, .max = 4095},                    // 18 MSTI
};

// Whether two VLANs' bridge-level multicast contexts report alike.
bool br_multicast_ctx_options_equal(const net_bridge_mcast_ctx* a, const net_bridge_mcast_ctx* b)
{
    // Contexts with router ports do not join, not even when their lists match, because the ports
    // are reported per VLAN and one nest would have to speak for the whole range.
    return a->multicast_igmp_version == b->multicast_igmp_version &&
           a->multicast_last_member_count == b->multicast_last_member_count &&
           a->multicast_startup_query_count == b->multicast_startup_query_count &&
           a->multicast_last_member_interval == b->multicast_last_member_interval &&
           a->multicast_membership_interval == b->multicast_membership_interval &&
           a->multicast_querier_interval == b->multicast_querier_interval &&
           a->multicast_query_interval == b->multicast_query_interval &&
           a->multicast_query_response_interval == b->multicast_query_response_interval &&
           a->multicast_startup_query_interval == b->multicast_startup_query_interval &&
           a->multicast_querier == b->multicast_querier && a->multicast_router == b->multicast_router &&
           a->multicast_mld_version == b->multicast_mld_version && !br_multicast_ctx_has_rport(a) &&
           !br_multicast_ctx_has_rport(b);
}

// The join test for global options: consecutive VIDs with the same MSTI, the same snooping switch
// and equal multicast settings. Entry flags and the PVID play no part, since the global nest does
// not carry them.
bool br_vlan_global_opts_can_enter_range(const net_bridge_vlan* v_curr, const net_bridge_vlan* r_end)
{
    return v_curr->vid - r_end->vid == 1 && v_curr->msti == r_end->msti &&
           (v_curr->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED) ==
               (r_end->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED) &&
           br_multicast_ctx_options_equal(&v_curr->br_mcast_ctx, &r_end->br_mcast_ctx);
}

// The room of one global-options nest: the scalars, six padded 64-bit
// intervals, the querier state and the router ports.
size_t br_vlan_global_opts_nl_size()
{
    // The fixed parts come to 4 + 16 + 32 + 16 + 96 + 8 = 172 bytes, plus the querier state. An
    // interval takes 12 bytes and up to 4 for its padding. The router-port nest varies by VLAN, so
    // br_vlan_global_opts_notify adds its room.
    return size_t(nla_total_size(0)) + 2 * size_t(nla_total_size(sizeof(u16))) /* id, range */ +
           4 * size_t(nla_total_size(sizeof(u8))) /* snooping, IGMP, MLD, querier */ +
           2 * size_t(nla_total_size(sizeof(u32))) /* counts */ + 6 * size_t(nla_total_size(sizeof(u64)) + nla_total_size(0)) /* intervals, padded */ +
           br_multicast_querier_state_size() + size_t(nla_total_size(sizeof(u16))) /* MSTI */;
}

// Writes one global-options nest, with v_opts speaking for all VIDs from vid to vid_range. It
// either fits as a whole or is cancelled, and false tells the dump to continue in a fresh buffer.
bool br_vlan_global_opts_fill(sk_buff* skb, u16 vid, u16 vid_range, const net_bridge_vlan* v_opts)
{
    nlattr* nest = nla_nest_start(skb, BRIDGE_VLANDB_GLOBAL_OPTIONS);
    if (!nest)
        return false;
    const net_bridge_mcast_ctx* c = &v_opts->br_mcast_ctx;
    if (nla_put_u16(skb, BRIDGE_VLANDB_GOPTS_ID, vid) ||
        (vid_range && vid_range > vid && nla_put_u16(skb, BRIDGE_VLANDB_GOPTS_RANGE, vid_range)) ||
        nla_put_u8(skb, BRIDGE_VLANDB_GOPTS_MCAST_SNOOPING,
                   u8(bool(v_opts->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED))) ||
        nla_put_u8(skb, BRIDGE_VLANDB_GOPTS_MCAST_IGMP_VERSION, c->multicast_igmp_version) ||
        nla_put_u32(skb, BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_CNT, c->multicast_last_member_count) ||
        nla_put_u32(skb, BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_CNT, c->multicast_startup_query_count) ||
        nla_put_u8(skb, BRIDGE_VLANDB_GOPTS_MCAST_QUERIER, c->multicast_querier) ||
        br_multicast_dump_querier_state(skb, c, BRIDGE_VLANDB_GOPTS_MCAST_QUERIER_STATE))
        goto out_err;
    {
        // Hundredths of a second are ticks of this system's clock.
        const struct {
            int type;
            unsigned long val;
        } intervals[] = {
            {BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_INTVL, c->multicast_last_member_interval},
            {BRIDGE_VLANDB_GOPTS_MCAST_MEMBERSHIP_INTVL, c->multicast_membership_interval},
            {BRIDGE_VLANDB_GOPTS_MCAST_QUERIER_INTVL, c->multicast_querier_interval},
            {BRIDGE_VLANDB_GOPTS_MCAST_QUERY_INTVL, c->multicast_query_interval},
            {BRIDGE_VLANDB_GOPTS_MCAST_QUERY_RESPONSE_INTVL, c->multicast_query_response_interval},
            {BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_INTVL, c->multicast_startup_query_interval},
        };
        // Intervals are kept in jiffies and sent in clock ticks, the unit in which requests bring
        // them.
        for (const auto& i : intervals)
            if (nla_put_u64_64bit(skb, i.type, u64(jiffies_to_clock_t(i.val)), BRIDGE_VLANDB_GOPTS_PAD))
                goto out_err;
    }
    // The router ports, only when the VLAN's context has any.
    if (!hlist_empty(&c->ip4_mc_router_list) || !hlist_empty(&c->ip6_mc_router_list)) {
        nlattr* rports = nla_nest_start(skb, BRIDGE_VLANDB_GOPTS_MCAST_ROUTER_PORTS);
        if (!rports || br_rports_fill_info(skb, c))
            goto out_err;
        nla_nest_end(skb, rports);
    }
    if (nla_put_u8(skb, BRIDGE_VLANDB_GOPTS_MCAST_MLD_VERSION, c->multicast_mld_version) ||
        nla_put_u16(skb, BRIDGE_VLANDB_GOPTS_MSTI, v_opts->msti))
        goto out_err;
    nla_nest_end(skb, nest);
    return true;
out_err:
    nla_nest_cancel(skb, nest);
    return false;
}

// Sends the options of the first VID for the whole run, so the run must have passed the global
// join test. A VID without an entry sends nothing.
void br_vlan_global_opts_notify(const net_bridge* br, u16 vid, u16 vid_range)
{
    ASSERT_RTNL();
    net_bridge_vlan* v = br_vlan_find(br_vlan_group(br), vid);
    if (!v)
        return;
    struct net* net = dev_net(br->dev);
    int err = -ENOBUFS;
    // The room depends on the VLAN: besides the fixed part it needs a nest header and the router
    // ports of this very context.
    sk_buff* skb = nlmsg_new(NLMSG_ALIGN(sizeof(br_vlan_msg)) + br_vlan_global_opts_nl_size() +
                                 size_t(nla_total_size(0)) + br_rports_size(&v->br_mcast_ctx),
                             GFP_KERNEL);
    if (!skb)
        goto out_err;
    {
        err = -EMSGSIZE;
        nlmsghdr* nlh = br_vlan_msg_put(skb, 0, 0, RTM_NEWVLAN, br->dev->ifindex, 0);
        if (!nlh)
            goto out_kfree;
        if (!br_vlan_global_opts_fill(skb, vid, vid_range, v))
            goto out_kfree;
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, net, 0, RTNLGRP_BRVLAN, nullptr, GFP_KERNEL);
        return;
    }
out_kfree:
    kfree_skb(skb);
out_err:
    rtnl_set_sk_err(net, RTNLGRP_BRVLAN, err);
}

// Applies the attributes present in tb to one VLAN, in a fixed order. An error returns at once,
// and options set before it on this VLAN stay set. Apart from snooping, an attribute that is
// present and accepted counts as a change, even when its value is the one already held.
int br_vlan_process_global_one_opts(net_bridge_vlan* v, nlattr** tb, bool* changed, netlink_ext_ack* extack)
{
    *changed = false;
    net_bridge_mcast_ctx* c = &v->br_mcast_ctx;
    int err;
    // The toggle itself reports whether the switch moved, so repeating the current value causes no
    // notice.
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_SNOOPING])
        *changed |= br_multicast_toggle_global_vlan(v, nla_get_u8(tb[BRIDGE_VLANDB_GOPTS_MCAST_SNOOPING]) != 0);
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_IGMP_VERSION]) {
        err = br_multicast_set_igmp_version(c, nla_get_u8(tb[BRIDGE_VLANDB_GOPTS_MCAST_IGMP_VERSION]));
        if (err)
            return err;
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_CNT]) {
        c->multicast_last_member_count = nla_get_u32(tb[BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_CNT]);
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_CNT]) {
        c->multicast_startup_query_count = nla_get_u32(tb[BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_CNT]);
        *changed = true;
    }
    // Only the low 32 bits of a 64-bit interval are converted.
    auto intvl = [&](int type) { return clock_t_to_jiffies(u32(nla_get_u64(tb[type]))); };
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_INTVL]) {
        c->multicast_last_member_interval = intvl(BRIDGE_VLANDB_GOPTS_MCAST_LAST_MEMBER_INTVL);
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_MEMBERSHIP_INTVL]) {
        c->multicast_membership_interval = intvl(BRIDGE_VLANDB_GOPTS_MCAST_MEMBERSHIP_INTVL);
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_QUERIER_INTVL]) {
        c->multicast_querier_interval = intvl(BRIDGE_VLANDB_GOPTS_MCAST_QUERIER_INTVL);
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_QUERY_INTVL]) {
        // This setter and the startup query one get the value in clock ticks, without the
        // conversion the other intervals go through here.
        br_multicast_set_query_intvl(c, u32(nla_get_u64(tb[BRIDGE_VLANDB_GOPTS_MCAST_QUERY_INTVL])));
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_QUERY_RESPONSE_INTVL]) {
        c->multicast_query_response_interval = intvl(BRIDGE_VLANDB_GOPTS_MCAST_QUERY_RESPONSE_INTVL);
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_INTVL]) {
        br_multicast_set_startup_query_intvl(c, u32(nla_get_u64(tb[BRIDGE_VLANDB_GOPTS_MCAST_STARTUP_QUERY_INTVL])));
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_QUERIER]) {
        err = br_multicast_set_querier(c, nla_get_u8(tb[BRIDGE_VLANDB_GOPTS_MCAST_QUERIER]));
        if (err)
            return err;
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MCAST_MLD_VERSION]) {
        err = br_multicast_set_mld_version(c, nla_get_u8(tb[BRIDGE_VLANDB_GOPTS_MCAST_MLD_VERSION]));
        if (err)
            return err;
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_MSTI]) {
        int err = br_mst_vlan_set_msti(v, nla_get_u16(tb[BRIDGE_VLANDB_GOPTS_MSTI]));
        if (err)
            return err;
        *changed = true;
    }
    return 0;
}

// Parses one global-options nest, then applies it to each VID from the id to the range end. The
// parsed attributes are shared by the whole range, so all VLANs in it receive the same settings.
int br_vlan_rtm_process_global_options(net_device* dev, const nlattr* attr, int cmd, netlink_ext_ack* extack)
{
    if (cmd != RTM_NEWVLAN) {
        nl_set_err_msg(extack, "bridge: Global vlan options support only set operation");
        return -EINVAL;
    }
    if (!netif_is_bridge_master(dev)) {
        nl_set_err_msg(extack, "bridge: Global vlan options can only be set on bridge device");
        return -EINVAL;
    }
    if (!(attr->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg(extack, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[BRIDGE_VLANDB_GOPTS_MAX + 1];
    int err = nla_parse_nested(tb, BRIDGE_VLANDB_GOPTS_MAX, attr, br_vlan_db_gpol, extack);
    if (err)
        return err;
    if (!tb[BRIDGE_VLANDB_GOPTS_ID]) {
        nl_set_err_msg(extack, "bridge: Missing vlan entry id");
        return -EINVAL;
    }
    const u16 vid = nla_get_u16(tb[BRIDGE_VLANDB_GOPTS_ID]);
    // Without a range attribute the end equals the start, and the loop below runs once. That is
    // why the order check applies only when the attribute was sent.
    const u16 vid_range = tb[BRIDGE_VLANDB_GOPTS_RANGE] ? nla_get_u16(tb[BRIDGE_VLANDB_GOPTS_RANGE]) : vid;
    if (!br_vlan_valid_id(vid) || !br_vlan_valid_id(vid_range)) {
        nl_set_err_msg(extack, "bridge: Vlan id is invalid");
        return -EINVAL;
    }
    if (tb[BRIDGE_VLANDB_GOPTS_RANGE] && vid_range <= vid) {
        nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
        return -EINVAL;
    }
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    net_bridge_vlan_group* vg = br_vlan_group(br);
    // Joins changed VLANs whose global options now match. The start entry's values are what the
    // notice reports.
    br_vlan_runs runs{br_vlan_global_opts_can_enter_range,
                      [br](u16 first, u16 last) { br_vlan_global_opts_notify(br, first, last); }};
    for (u32 v = vid; v <= vid_range; v++) {
        // Hidden context counts: global options belong to the VID.
        net_bridge_vlan* e = br_vlan_find(vg, u16(v));
        if (!e) {
            nl_set_err_msg(extack, "bridge: Vlan in range doesn't exist, can't process global options");
            err = -ENOENT;
            break;
        }
        bool changed = false;
        // On failure this VLAN is not added to the run, but the earlier ones are still notified by
        // the flush after the loop.
        err = br_vlan_process_global_one_opts(e, tb, &changed, extack);
        if (err)
            break;
        runs.add(e, changed);
    }
    runs.flush();
    return err;
}

// The options of one entry: state and neighbour suppression.
int br_vlan_process_one_opts(const net_bridge* br, const net_bridge_port* p, net_bridge_vlan_group* vg,
                             net_bridge_vlan* v, u16 info_vid, nlattr** tb, bool* changed, netlink_ext_ack* extack)
{
    *changed = false;
    if (tb[BRIDGE_VLANDB_ENTRY_STATE]) {
        ASSERT_RTNL();
        const u8 state = nla_get_u8(tb[BRIDGE_VLANDB_ENTRY_STATE]);
        // Valid states run from 0 up to the blocking value, so one upper bound is enough for the
        // unsigned number.
        if (state > BR_STATE_BLOCKING) {
            nl_set_err_msg(extack, "bridge: Invalid vlan state");
            return -EINVAL;
        }
        // While the kernel's spanning tree runs, it owns the port states, and a manual change
        // would compete with it. The MST check that follows guards the state in the same way.
        if (br->stp_enabled == BR_KERNEL_STP) {
            nl_set_err_msg(extack, "bridge: Can't modify vlan state when using kernel STP");
            return -EBUSY;
        }
        if (br_opt_get(br, BROPT_MST_ENABLED)) {
            nl_set_err_msg(extack, "bridge: Can't modify vlan state directly when MST is enabled");
            return -EBUSY;
        }
        // Writing the current state again is not a change, so it causes no multicast update and no
        // notice.
        if (v->state != state) {
            // The PVID's copy first, as the data path reads it alone.
            if (vg->pvid == v->vid)
                WRITE_ONCE(vg->pvid_state, state);
            // Written with WRITE_ONCE because readers may load the state without holding RTNL.
            WRITE_ONCE(v->state, state);
            br_multicast_update_vlan_mcast_ctx(v, state);
            *changed = true;
        }
    }
    if (tb[BRIDGE_VLANDB_ENTRY_TUNNEL_INFO]) {
        if (!p) {
            nl_set_err_msg(extack, "bridge: Can't modify tunnel mapping of non-port vlans");
            return -EINVAL;
        }
        if (!(p->flags & BR_VLAN_TUNNEL)) {
            nl_set_err_msg(extack, "bridge: Port doesn't have tunnel flag set");
            return -EINVAL;
        }
        // Inside the tunnel nest, attribute 1 is the tunnel id and attribute 2 the command, both
        // 32 bits wide.
        static const nla_policy tun_pol[3] = {
            {},
            {.kind = nla_kind_u32, .rule = 0, .len = 0, .min = 0, .max = 0},
            {.kind = nla_kind_u32, .rule = 0, .len = 0, .min = 0, .max = 0},
        };
        const nlattr* ta = tb[BRIDGE_VLANDB_ENTRY_TUNNEL_INFO];
        if (!(ta->nla_type & NLA_F_NESTED)) {
            nl_set_err_msg(extack, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        nlattr* ttb[3];
        int err = nla_parse_nested(ttb, 2, ta, tun_pol, extack);
        if (err)
            return err;
        // The command is required in both cases, the id just for a set.
        if (!ttb[2]) {
            nl_set_err_msg(extack, "bridge: Missing tunnel command attribute");
            return -ENOENT;
        }
        const u32 tcmd = nla_get_u32(ttb[2]);
        bool tchanged = false;
        if (tcmd == u32(RTM_SETLINK_CMD)) {
            if (!ttb[1]) {
                nl_set_err_msg(extack, "bridge: Missing tunnel id attribute");
                return -ENOENT;
            }
            // A range maps to consecutive ids from the request's first VID.
            const u32 id = nla_get_u32(ttb[1]) + u32(v->vid - info_vid);
            // For a request that starts at VID 10 with tunnel id 100, VID 12 gets 100 + (12 - 10)
            // = 102. Consecutive ids also let the mapped VLANs be reported as one range again.
            err = nbp_vlan_tunnel_info_add(p, v->vid, id);
            if (err)
                return err;
            tchanged = true;
        } else if (tcmd == u32(RTM_DELLINK_CMD)) {
            // Deleting a mapping that cannot be deleted is not an error; it just does not count as
            // a change.
            tchanged = !nbp_vlan_tunnel_info_delete(p, v->vid);
        } else {
            nl_set_err_msg(extack, "bridge: Unsupported tunnel command");
            return -EINVAL;
        }
        *changed |= tchanged;
    }
    if (tb[BRIDGE_VLANDB_ENTRY_MCAST_ROUTER]) {
        int err = br_multicast_set_vlan_router(v, nla_get_u8(tb[BRIDGE_VLANDB_ENTRY_MCAST_ROUTER]));
        if (err)
            return err;
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_ENTRY_MCAST_MAX_GROUPS]) {
        if (!p) {
            nl_set_err_msg(extack, "bridge: Can't set mcast_max_groups for non-port vlans");
            return -EINVAL;
        }
        // The limit belongs to the port's per-VLAN snooping context, so it is refused while that
        // context is off.
        if (br_multicast_port_ctx_vlan_disabled(&v->port_mcast_ctx)) {
            nl_set_err_msg(extack, "bridge: Multicast snooping disabled on this VLAN");
            return -EINVAL;
        }
        br_multicast_ngroups_set_max(&v->port_mcast_ctx, nla_get_u32(tb[BRIDGE_VLANDB_ENTRY_MCAST_MAX_GROUPS]));
        *changed = true;
    }
    if (tb[BRIDGE_VLANDB_ENTRY_NEIGH_SUPPRESS]) {
        if (!p) {
            nl_set_err_msg(extack, "bridge: Can't set neigh_suppress for non-port vlans");
            return -EINVAL;
        }
        const bool on = nla_get_u8(tb[BRIDGE_VLANDB_ENTRY_NEIGH_SUPPRESS]);
        if (on != bool(v->priv_flags & BR_VLFLAG_NEIGH_SUPPRESS_ENABLED)) {
            // The wanted value is known to differ from the current one here, so flipping the bit
            // sets it correctly.
            v->priv_flags ^= BR_VLFLAG_NEIGH_SUPPRESS_ENABLED;
            *changed = true;
        }
    }
    return 0;
}

}  // namespace

// Applies the same parsed options to all VLANs from range_start to range_end and notifies the
// changes in runs. Both ends must exist and be in use; a null end is reported as missing. They may
// be the same entry for a single VLAN.
int br_vlan_process_options(const net_bridge* br, const net_bridge_port* p, net_bridge_vlan* range_start,
                            net_bridge_vlan* range_end, nlattr** tb, netlink_ext_ack* extack)
{
    net_bridge_vlan_group* vg = p ? nbp_vlan_group(p) : br_vlan_group(br);
    if (!range_start || !br_vlan_should_use(range_start)) {
        nl_set_err_msg(extack, "bridge: Vlan range start doesn't exist, can't process options");
        return -ENOENT;
    }
    if (!range_end || !br_vlan_should_use(range_end)) {
        nl_set_err_msg(extack, "bridge: Vlan range end doesn't exist, can't process options");
        return -ENOENT;
    }
    // Read once, as the options handled here do not move the PVID. The join test needs it to keep
    // that VLAN in a notice of its own.
    const u16 pvid = br_get_pvid(vg);
    br_vlan_runs runs{[pvid](const net_bridge_vlan* v, const net_bridge_vlan* end) {
                          return br_vlan_can_enter_range(v, end, pvid);
                      },
                      [br, p](u16 first, u16 last) { br_vlan_notify(br, p, first, last, RTM_NEWVLAN); }};
    int err = 0;
    for (u32 vid = range_start->vid; vid <= range_end->vid; vid++) {
        net_bridge_vlan* v = br_vlan_find(vg, u16(vid));
        // A gap in the middle stops the work. VLANs before the gap keep their new options, and the
        // flush below reports them.
        if (!v || !br_vlan_should_use(v)) {
            nl_set_err_msg(extack, "bridge: Vlan in range doesn't exist, can't process options");
            err = -ENOENT;
            break;
        }
        bool changed = false;
        err = br_vlan_process_one_opts(br, p, vg, v, range_start->vid, tb, &changed, extack);
        if (err)
            break;
        runs.add(v, changed);
    }
    runs.flush();
    return err;
}

namespace {

// Writes one message with as many ranges of this device as fit. Returns -EMSGSIZE when some are
// left, with the position stored in args[1], and resets that position to 0 once the device is
// complete, so the next device starts from its first VLAN.
int br_vlan_dump_dev(const net_device* dev, sk_buff* skb, netlink_callback* cb, u32 dump_flags)
{
    long* idx = &cb->args[1];
    const bool dump_global = dump_flags & BRIDGE_VLANDB_DUMPF_GLOBAL;
    const bool dump_stats = dump_flags & BRIDGE_VLANDB_DUMPF_STATS;
    net_bridge_vlan_group* vg;
    const net_bridge_port* p = nullptr;
    if (netif_is_bridge_master(dev)) {
        vg = br_vlan_group_rcu(static_cast<const net_bridge*>(netdev_priv(dev)));
    } else {
        // Global options are the bridge's only.
        if (dump_global)
            return 0;
        // Neither bridge nor port: a request any user may make, refused.
        p = netif_is_bridge_port(dev) ? br_port_get_rcu(dev) : nullptr;
        if (!p)
            return -EINVAL;
        vg = nbp_vlan_group_rcu(p);
    }
    // A device without a VLAN group has nothing to list, which is not an error.
    if (!vg)
        return 0;
    nlmsghdr* nlh = br_vlan_msg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWVLAN,
                                    dev->ifindex, NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    const u16 pvid = br_get_pvid(vg);

    int err = 0;
    // The starting position is kept apart from the stored one, because the stored one moves
    // forward while ranges are written.
    long s_idx = *idx;
    long i = 0;
    const net_bridge_vlan* range_start = nullptr;
    const net_bridge_vlan* range_end = nullptr;
    net_bridge_vlan* v;
    // Writes the open range; false when it does not fit.
    auto fill_range = [&] {
        // The range's first entry supplies the options. For global options no flags are needed.
        if (dump_global)
            return br_vlan_global_opts_fill(skb, range_start->vid, range_end->vid, range_start);
        u16 flags = range_start->flags;
        // The PVID does not join a range, so this flag ends up on an entry with one VID.
        if (range_start->vid == pvid)
            flags |= BRIDGE_VLAN_INFO_PVID;
        return br_vlan_fill_vids(skb, range_start->vid, range_end->vid, range_start, p, flags, dump_stats);
    };
    list_for_each_entry_rcu(v, &vg->vlan_list, vlist) {
        // Global dumps list hidden context too.
        if (!dump_global && !br_vlan_should_use(v))
            continue;
        // Skips what earlier calls have sent. The filter above runs first, so the count covers the
        // same entries on each call.
        if (i < s_idx) {
            i++;
            continue;
        }
        if (!range_start) {
            range_start = v;
            range_end = v;
            continue;
        }
        // With statistics no entries are joined, since each VLAN has its own counters and one nest
        // could not hold the numbers of several.
        if (dump_global ? br_vlan_global_opts_can_enter_range(v, range_end)
                        : !dump_stats && br_vlan_can_enter_range(v, range_end, pvid)) {
            range_end = v;
            continue;
        }
        // The open range is written only when an entry that cannot join it turns up. If 10 to 12
        // fit and 20 does not, the position has moved by 12 - 10 + 1 = 3, and the next call
        // resumes at 20.
        if (!fill_range()) {
            err = -EMSGSIZE;
            break;
        }
        // The position advances past the VIDs written.
        *idx += range_end->vid - range_start->vid + 1;
        range_start = v;
        range_end = v;
    }
    // The last range has no follower to push it out, so it is written here. If it does not fit,
    // the position still points at its first entry.
    if (!err && range_start && !fill_range())
        err = -EMSGSIZE;
    if (!err)
        *idx = 0;
    // The position counts in-use entries: ranges hold consecutive VIDs of
    // in-use entries only, so the VID count equals the entry count.
    nlmsg_end(skb, nlh);
    return err;
}

// Runs repeatedly until the dump is complete: args[0] holds the index of the device to resume at
// and args[1] the place within it. A positive length asks for another call, and 0 ends the dump.
int br_vlan_rtm_dump(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(cb->skb->sk);
    // Checked before the header is read, because a shorter message would not hold all its fields.
    if (cb->nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(br_vlan_msg)))) {
        nl_set_err_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr* dtb[BRIDGE_VLANDB_DUMP_MAX + 1];
    int err = __nla_parse(dtb, BRIDGE_VLANDB_DUMP_MAX, nlmsg_attrdata(cb->nlh, sizeof(br_vlan_msg)),
                          nlmsg_attrlen(cb->nlh, sizeof(br_vlan_msg)), br_vlan_db_dump_policy,
                          nla_validate_strict, cb->extack);
    if (err < 0)
        return err;
    const auto* bvm = static_cast<const br_vlan_msg*>(nlmsg_data(cb->nlh));
    // A request without the flags attribute gets a plain dump of entries.
    const u32 dump_flags = dtb[BRIDGE_VLANDB_DUMP_FLAGS] ? nla_get_u32(dtb[BRIDGE_VLANDB_DUMP_FLAGS]) : 0;
    rcu_read_guard guard;
    // A request for one device returns 0 when all of it fit, which ends the dump there, or the
    // error.
    if (bvm->ifindex) {
        net_device* dev = dev_get_by_index_rcu(net, int(bvm->ifindex));
        if (!dev)
            return -ENODEV;
        err = br_vlan_dump_dev(dev, skb, cb, dump_flags);
        // A full buffer ends this part of the dump; the rest follows.
        if (err != -EMSGSIZE)
            return err;
    } else {
        long s_idx = cb->args[0];
        long idx = 0;
        for_each_netdev(net, dev) {
            // Counts all devices, whether or not they belong to a bridge, so that the stored index
            // matches this walk.
            if (idx < s_idx) {
                idx++;
                continue;
            }
            if (netif_is_bridge_master(dev) || (netif_is_bridge_port(dev) && br_port_get_rcu(dev))) {
                err = br_vlan_dump_dev(dev, skb, cb, dump_flags);
                // Leaves before the index is raised, so the next call comes back to this same
                // device and continues from args[1].
                if (err == -EMSGSIZE)
                    break;
            }
            idx++;
        }
        cb->args[0] = idx;
    }
    return int(skb->len);
}

// Handles one entry nest: checks it, changes the membership unless told to leave that alone, then
// applies options for a new-VLAN request. An error in the options does not take back the
// membership change made before.
int br_vlan_rtm_process_one(net_device* dev, const nlattr* attr, int cmd, netlink_ext_ack* extack)
{
    nlattr* tb[BRIDGE_VLANDB_ENTRY_MAX + 1];
    int err = nla_parse_nested(tb, BRIDGE_VLANDB_ENTRY_MAX, attr, br_vlan_db_entry_policy, extack);
    if (err)
        return err;
    if (!tb[BRIDGE_VLANDB_ENTRY_INFO]) {
        nl_set_err_msg(extack, "bridge: Missing vlan entry info");
        return -EINVAL;
    }
    bridge_vlan_info vrange_end{};
    bridge_vlan_info vinfo;
    memcpy(&vinfo, nla_data(tb[BRIDGE_VLANDB_ENTRY_INFO]), sizeof vinfo);
    // Ranges are given by the range attribute here, so the begin and end flags are refused from
    // outside. The code below sets them itself to reuse br_process_vlan_info.
    if (vinfo.flags & (BRIDGE_VLAN_INFO_RANGE_BEGIN | BRIDGE_VLAN_INFO_RANGE_END)) {
        nl_set_err_msg(extack, "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls");
        return -EINVAL;
    }
    if (!br_vlan_valid_id(vinfo.vid)) {
        nl_set_err_msg(extack, "bridge: Vlan id is invalid");
        return -EINVAL;
    }
    bridge_vlan_info* vinfo_last = nullptr;
    if (tb[BRIDGE_VLANDB_ENTRY_RANGE]) {
        vrange_end.vid = nla_get_u16(tb[BRIDGE_VLANDB_ENTRY_RANGE]);
        // Taken from the flags before the begin bit is added on the next line. With that bit the
        // end record would look like a second range start and be refused.
        vrange_end.flags = u16(vinfo.flags | BRIDGE_VLAN_INFO_RANGE_END);
        vinfo.flags |= BRIDGE_VLAN_INFO_RANGE_BEGIN;
        // Acts as if the begin record had already been processed, so a single call with the end
        // record applies the whole range.
        vinfo_last = &vinfo;
        if (!br_vlan_valid_id(vrange_end.vid)) {
            nl_set_err_msg(extack, "bridge: Vlan id is invalid");
            return -EINVAL;
        }
        if (vinfo.flags & BRIDGE_VLAN_INFO_PVID) {
            nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
            return -EINVAL;
        }
        if (vrange_end.vid <= vinfo.vid) {
            nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
            return -EINVAL;
        }
    } else {
        // A single VLAN becomes a range of one, so the option step below needs no separate case.
        vrange_end = vinfo;
    }
    net_bridge* br;
    net_bridge_port* p;
    if (!br_vlan_dev_split(dev, &br, &p))
        return -EINVAL;
    const int lcmd = cmd == RTM_NEWVLAN ? RTM_SETLINK_CMD : RTM_DELLINK_CMD;
    // With the only-options flag the membership is left as it is, and the VLANs must already
    // exist.
    if (!(vinfo.flags & BRIDGE_VLAN_INFO_ONLY_OPTS)) {
        bool changed = false;
        bridge_vlan_info* cur = vinfo_last ? &vrange_end : &vinfo;
        err = br_process_vlan_info(br, p, lcmd, cur, &vinfo_last, &changed, extack);
        // Sent before the error is checked, because part of a range may have been applied before
        // the failure.
        if (changed)
            br_ifinfo_notify(lcmd, br, p);
        if (err)
            return err;
    }
    if (cmd == RTM_NEWVLAN) {
        net_bridge_vlan_group* vg = p ? nbp_vlan_group(p) : br_vlan_group(br);
        // Looked up after the membership step, as the entries may have been created by it. A
        // missing one gives null, which br_vlan_process_options turns into an error.
        net_bridge_vlan* range_start = br_vlan_find(vg, vinfo.vid);
        net_bridge_vlan* range_end = br_vlan_find(vg, vrange_end.vid);
        return br_vlan_process_options(br, p, range_start, range_end, tb, extack);
    }
    return 0;
}

// Serves both new and delete requests, passing the message type on to tell them apart. The nests
// are handled in order, and the first failure ends the work without undoing the nests before it.
int br_vlan_rtm_process(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(br_vlan_msg)))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    // Checks the top-level attributes of the whole message before any of them is acted on.
    int err = __nla_validate(nlmsg_attrdata(nlh, sizeof(br_vlan_msg)), nlmsg_attrlen(nlh, sizeof(br_vlan_msg)),
                             BRIDGE_VLANDB_MAX, br_vlan_db_policy, nla_validate_strict, extack);
    if (err < 0)
        return err;
    const auto* bvm = static_cast<const br_vlan_msg*>(nlmsg_data(nlh));
    net_device* dev = __dev_get_by_index(net, int(bvm->ifindex));
    if (!dev)
        return -ENODEV;
    if (!netif_is_bridge_master(dev) && !netif_is_bridge_port(dev)) {
        nl_set_err_msg(extack, "bridge: The device is not a valid bridge or bridge port");
        return -EINVAL;
    }
    int vlans = 0;
    const nlattr* attr;
    int rem;
    nla_for_each_attr(attr, nlmsg_attrdata(nlh, sizeof(br_vlan_msg)), nlmsg_attrlen(nlh, sizeof(br_vlan_msg)), rem) {
        switch (nla_type(attr)) {
        case BRIDGE_VLANDB_ENTRY:
            err = br_vlan_rtm_process_one(dev, attr, nlh->nlmsg_type, extack);
            break;
        case BRIDGE_VLANDB_GLOBAL_OPTIONS:
            err = br_vlan_rtm_process_global_options(dev, attr, nlh->nlmsg_type, extack);
            break;
        // Other attribute types are passed over without being counted. The continue belongs to the
        // loop, so it also skips the error check.
        default:
            continue;
        }
        vlans++;
        if (err)
            break;
    }
    // A message without a single entry or global-options nest is refused, so a request that does
    // nothing does not look like a success.
    if (!vlans) {
        nl_set_err_msg(extack, "bridge: No vlans found to process");
        err = -EINVAL;
    }
    return err;
}

}  // namespace

// Registers one request function for adding and deleting and a dump function for listing, all
// under the bridge family. Returns the result of the registration.
int br_vlan_rtnl_init()
{
    static const rtnl_handler_spec handlers[] = {
        {.protocol = AF_BRIDGE_FAMILY, .msgtype = RTM_NEWVLAN, .request_fn = br_vlan_rtm_process, .flags = 0},
        {.protocol = AF_BRIDGE_FAMILY, .msgtype = RTM_DELVLAN, .request_fn = br_vlan_rtm_process, .flags = 0},
        {.protocol = AF_BRIDGE_FAMILY, .msgtype = RTM_GETVLAN, .dump_fn = br_vlan_rtm_dump, .flags = 0},
    };
    // The count must match the number of rows in the table above.
    return __rtnl_register_many(handlers, 3);
}

}  // namespace orvek
