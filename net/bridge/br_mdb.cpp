// The multicast database over routing netlink: RTM_NEWMDB requests (host
// joins, (*, G) port groups with source lists, S, G and layer-2 entries,
// replacement), RTM_DELMDB requests, RTM_GETMDB dumps that resume inside an
// entry, and the RTNLGRP_MDB notices of every change, whether a request or
// the snooping code made it, and of router ports coming and going.
//
// Requests and dumps run under RTNL; each change runs under the bridge's
// multicast lock with bottom halves disabled, the lock the snooping code
// holds, so timers and received reports cannot interleave with it.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sprintf.h>

#include "br_private.h"

namespace orvek {

namespace {

// One source of a request's source list.
struct br_mdb_src_entry {
    // Only proto and the source address are filled in. When the S, G entry is made, the group
    // address and the VID come from br_mdb_config.group.
    br_ip addr;
};

// An add or delete request, as checked.
struct br_mdb_config {
    net_bridge* br;
    net_bridge_port* p;  // null: the bridge itself (a host join)
    // Points into the MDBA_SET_ENTRY payload of the request rather than to a copy, so it is valid
    // only as long as the message. br_mdb_add and br_mdb_del write each VLAN's VID through it when
    // they expand a request.
    br_mdb_entry* entry;
    // The lookup key built from entry. Its vid and entry->vid must change together:
    // br_mdb_add_group picks the VLAN context by entry->vid but finds the group by this key.
    br_ip group;
    bool src_entry;  // an S, G entry made from a (*, G) source list
    // BR_MCAST_EXCLUDE unless the request names a mode. INCLUDE forwards the listed sources to the
    // port, EXCLUDE blocks them.
    u8 filter_mode;
    // NLM_F_REPLACE is the flag tested here: it turns the "already joined" and "already exists"
    // errors into updates. br_mdb_del passes 0.
    u16 nlflags;
    // Owned by this structure: allocated in br_mdb_config_src_list_init and released by
    // br_mdb_config_src_list_fini, which br_mdb_add and br_mdb_del call on success and failure
    // alike.
    br_mdb_src_entry* src_entries;
    int num_src_entries;
    u8 rt_protocol;
};

// The range lets through any length from 4 to 16, so 5 passes at this point; is_valid_mdb_source
// then demands exactly 4 or 16, depending on the protocol.
const nla_policy br_mdbe_src_list_entry_pol[MDBE_SRCATTR_MAX + 1] = {
    {},
    {.kind = nla_kind_binary, .rule = nla_rule_range, .len = 0, .min = 4, .max = 16},
};

const nla_policy br_mdbe_src_list_pol[MDBE_SRC_LIST_ENTRY + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = 0, .len = MDBE_SRCATTR_MAX, .nested_policy = br_mdbe_src_list_entry_pol},
};

// The table is indexed by attribute number, so the position of each line matters. The policy
// limits the filter mode to the two known values and refuses routing protocols below
// RTPROT_STATIC; the attributes marked as rejected fail the parse outright.
const nla_policy br_mdbe_attrs_pol[MDBE_ATTR_MAX + 1] = {
    {},
    {.kind = nla_kind_binary, .rule = nla_rule_range, .len = 0, .min = 4, .max = 16},
    {.kind = nla_kind_nested, .rule = 0, .len = MDBE_SRC_LIST_ENTRY, .nested_policy = br_mdbe_src_list_pol},
    {.kind = nla_kind_u8, .rule = nla_rule_range, .len = 0, .min = BR_MCAST_EXCLUDE, .max = BR_MCAST_INCLUDE},
    {.kind = nla_kind_u8, .rule = nla_rule_min, .len = 0, .min = RTPROT_STATIC, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
    {.kind = nla_kind_reject, .rule = 0, .len = 0, .min = 0, .max = 0},
};

// A zero protocol marks a layer-2 group, whose address is the MAC in dst.mac_addr.
bool br_group_is_l2(const br_ip* group) { return group->proto == be16{}; }

// Whether the context keeps source lists and filter modes for the
// protocol (IGMPv3, MLDv2).
bool br_multicast_should_handle_mode(const net_bridge_mcast_ctx* brmctx, be16 proto)
{
    if (proto == P_IP)
        return brmctx->multicast_igmp_version == 3;
    if (proto == P_IPV6)
        return brmctx->multicast_mld_version == 2;
    return false;
}

// ---- Filling ----

// The reply flags of a port group.
u8 br_mdb_entry_flags(u8 pg_flags)
{
    // The internal and the reply flags are separate sets, so they are translated one by one and an
    // internal flag without a counterpart is dropped. MDB_PG_FLAGS_PERMANENT is among those:
    // __mdb_fill_info reports it as the entry's state instead.
    u8 f = 0;
    if (pg_flags & MDB_PG_FLAGS_OFFLOAD)
        f |= MDB_FLAGS_OFFLOAD;
    if (pg_flags & MDB_PG_FLAGS_FAST_LEAVE)
        f |= MDB_FLAGS_FAST_LEAVE;
    if (pg_flags & MDB_PG_FLAGS_STAR_EXCL)
        f |= MDB_FLAGS_STAR_EXCL;
    if (pg_flags & MDB_PG_FLAGS_BLOCKED)
        f |= MDB_FLAGS_BLOCKED;
    return f;
}

// When something does not fit, the source's nest is cancelled before the list's nest, so the
// message never keeps half a list, and the caller gets -EMSGSIZE. A group without sources yields
// an empty nest.
int br_mdb_fill_src_list(sk_buff* skb, const net_bridge_port_group* p)
{
    nlattr* nest = nla_nest_start(skb, MDBA_MDB_EATTR_SRC_LIST);
    if (!nest)
        return -EMSGSIZE;
    const net_bridge_group_src* ent;
    // A dump gets here under the RCU read lock without the multicast lock, so sources may come and
    // go during the walk.
    hlist_for_each_entry_rcu(ent, &p->src_list, node) {
        nlattr* nest_ent = nla_nest_start(skb, MDBA_MDB_SRCLIST_ENTRY);
        if (!nest_ent)
            goto out_cancel;
        int err = p->key.addr.proto == P_IP
                      ? nla_put(skb, MDBA_MDB_SRCATTR_ADDRESS, 4, &ent->addr.src.ip4)
                      : nla_put(skb, MDBA_MDB_SRCATTR_ADDRESS, 16, &ent->addr.src.ip6);
        if (err || nla_put_u32(skb, MDBA_MDB_SRCATTR_TIMER, u32(br_timer_value(&ent->tmr)))) {
            nla_nest_cancel(skb, nest_ent);
            goto out_cancel;
        }
        nla_nest_end(skb, nest_ent);
    }
    nla_nest_end(skb, nest);
    return 0;
out_cancel:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

// One member of an entry: the port group p, or the host join without one.
int __mdb_fill_info(sk_buff* skb, const net_bridge_mdb_entry* mp, const net_bridge_port_group* p)
{
    // The entry record follows the nest header directly, without an attribute header of its own,
    // and the timer and the other attributes come after it in the same nest. A failure cancels the
    // nest, so the message holds a whole member or nothing of it.
    nlattr* nest_ent = nla_nest_start_noflag(skb, MDBA_MDB_ENTRY_INFO);
    if (!nest_ent)
        return -EMSGSIZE;
    br_mdb_entry e{};
    unsigned long ifl_timer;
    if (p) {
        e.ifindex = unsigned(p->key.port->dev->ifindex);
        e.state = (p->flags & MDB_PG_FLAGS_PERMANENT) ? MDB_PERMANENT : MDB_TEMPORARY;
        e.flags = br_mdb_entry_flags(p->flags);
        ifl_timer = br_timer_value(&p->tmr);
    } else {
        // A host join is reported under the bridge device's own index. It has no port group, so
        // the time shown is that of the entry's timer.
        e.ifindex = unsigned(mp->br->dev->ifindex);
        ifl_timer = br_timer_value(&mp->tmr);
    }
    e.vid = mp->addr.vid;
    e.addr.proto = u16(mp->addr.proto);
    if (mp->addr.proto == P_IP) {
        e.addr.u.ip4 = u32(mp->addr.dst.ip4);
    } else if (mp->addr.proto == P_IPV6) {
        memcpy(e.addr.u.ip6, &mp->addr.dst.ip6, 16);
    } else {
        memcpy(e.addr.u.mac_addr, mp->addr.dst.mac_addr, ETH_ALEN);
        // Replaces the state chosen above. br_mdb_add accepts only permanent layer-2 entries, and
        // a host join has no port group flags to read that from.
        e.state = MDB_PERMANENT;
    }
    const net_bridge_mcast_ctx* brmctx = &mp->br->multicast_ctx;
    if (nla_put_nohdr(skb, sizeof(e), &e) || nla_put_u32(skb, MDBA_MDB_EATTR_TIMER, u32(ifl_timer)))
        goto cancel;
    // A zero source address means (*, G); the source attribute is then left out.
    if (mp->addr.proto == P_IP && mp->addr.src.ip4 != be32{}) {
        if (nla_put(skb, MDBA_MDB_EATTR_SOURCE, 4, &mp->addr.src.ip4))
            goto cancel;
    } else if (mp->addr.proto == P_IPV6 && !ipv6_addr_any(&mp->addr.src.ip6)) {
        if (nla_put(skb, MDBA_MDB_EATTR_SOURCE, 16, &mp->addr.src.ip6))
            goto cancel;
    }
    if (p) {
        if (nla_put_u8(skb, MDBA_MDB_EATTR_RTPROT, p->rt_protocol))
            goto cancel;
        // rtnl_mdb_nlmsg_size makes the same test when it sizes a notice. The two must stay in
        // step, or the attributes written here would outgrow the buffer.
        if (br_multicast_should_handle_mode(brmctx, mp->addr.proto)) {
            if (br_mdb_fill_src_list(skb, p) || nla_put_u8(skb, MDBA_MDB_EATTR_GROUP_MODE, p->filter_mode))
                goto cancel;
        }
    }
    nla_nest_end(skb, nest_ent);
    return 0;
cancel:
    nla_nest_cancel(skb, nest_ent);
    return -EMSGSIZE;
}

// The bridge's entries from the saved entry and member indexes on.
int br_mdb_fill_info(sk_buff* skb, netlink_callback* cb, net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return 0;
    // cb->args lasts from one part of a dump to the next: args[1] is the number of entries already
    // finished and args[2] the number of port groups already sent from the next one. With 3 and 2,
    // three entries are skipped and the fourth resumes at its third port group.
    const long s_idx = cb->args[1], s_pidx_saved = cb->args[2];
    long s_pidx = s_pidx_saved, idx = 0, pidx = 0;
    int err = 0;
    nlattr* nest = nla_nest_start_noflag(skb, MDBA_MDB);
    if (!nest)
        return -EMSGSIZE;
    net_bridge_mdb_entry* mp;
    hlist_for_each_entry_rcu(mp, &br->mdb_list, mdb_node) {
        if (idx < s_idx)
            goto skip;
        {
            nlattr* nest2 = nla_nest_start_noflag(skb, MDBA_MDB_ENTRY);
            if (!nest2) {
                err = -EMSGSIZE;
                break;
            }
            bool host_written = false;
            // The host join comes before the ports and has no index of its own. A saved index
            // above 0 means that an earlier part already carried it.
            if (!s_pidx && mp->host_joined) {
                err = __mdb_fill_info(skb, mp, nullptr);
                if (err) {
                    // Nothing of this entry has been written yet, so its nest is removed. idx
                    // still names the entry and pidx is 0, so the next part starts it afresh.
                    nla_nest_cancel(skb, nest2);
                    break;
                }
                host_written = true;
            }
            for (net_bridge_port_group* p = rcu_dereference(mp->ports); p; p = rcu_dereference(p->next)) {
                // A group without a port is passed over without raising pidx, so the saved index
                // counts only groups that can be reported.
                if (!p->key.port)
                    continue;
                if (pidx >= s_pidx) {
                    err = __mdb_fill_info(skb, mp, p);
                    if (err) {
                        // Resuming at member 0 writes the host information
                        // again: an entry that holds only that goes whole
                        // into the next part instead.
                        if (host_written && pidx == 0)
                            nla_nest_cancel(skb, nest2);
                        else
                            nla_nest_end(skb, nest2);
                        goto out;
                    }
                }
                pidx++;
            }
            pidx = 0;
            // The saved port group index belongs to the first entry of this part only; the entries
            // after it start from the beginning.
            s_pidx = 0;
            nla_nest_end(skb, nest2);
        }
    skip:
        idx++;
    }
out:
    // The position is saved on success too. After a full walk idx equals the number of entries, so
    // another call for this bridge skips them all. The outer nest is closed rather than cancelled,
    // which keeps the entries that did fit.
    cb->args[1] = idx;
    cb->args[2] = pidx;
    nla_nest_end(skb, nest);
    return err;
}

// Has to allow for everything nlmsg_populate_mdb_fill and __mdb_fill_info write. A notice cannot
// be continued in a second message as a dump can, so an estimate that is too low loses it with
// -EMSGSIZE. Any attribute added to the filling code needs its share here.
size_t rtnl_mdb_nlmsg_size(const net_bridge_port_group* pg)
{
    size_t size = NLMSG_ALIGN(sizeof(br_port_msg)) + nla_total_size(0) + nla_total_size(0) +
                  nla_total_size(sizeof(br_mdb_entry)) + nla_total_size(sizeof(u32));
    // A host join carries no routing protocol, source or filter mode, so the common part is its
    // full size.
    if (!pg)
        return size;
    const int addr_size = pg->key.addr.proto == P_IP ? 4 : 16;
    size += nla_total_size(sizeof(u8));  // routing protocol
    if (!br_multicast_is_star_g(&pg->key.addr) && !br_group_is_l2(&pg->key.addr))
        size += nla_total_size(addr_size);
    if (br_multicast_should_handle_mode(&pg->key.port->br->multicast_ctx, pg->key.addr.proto)) {
        size += nla_total_size(sizeof(u8)) + nla_total_size(0);  // filter mode, source list
        const net_bridge_group_src* ent;
        // Each source takes a nest header, an address and a timer: 4 + 8 + 8 = 20 bytes for IPv4
        // and 4 + 20 + 8 = 32 for IPv6. The list must not grow between this count and the filling;
        // the request code holds the multicast lock across both.
        hlist_for_each_entry_rcu(ent, &pg->src_list, node)
            size += nla_total_size(0) + nla_total_size(addr_size) + nla_total_size(sizeof(u32));
    }
    return size;
}

// Builds a notice about a single member: the port group pg, or the host join when pg is null. Any
// failure cancels the whole message, so the caller only has to free the buffer.
int nlmsg_populate_mdb_fill(sk_buff* skb, net_device* dev, const net_bridge_mdb_entry* mp,
                            const net_bridge_port_group* pg, int type)
{
    nlmsghdr* nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_port_msg), 0);
    if (!nlh)
        return -EMSGSIZE;
    auto* bpm = static_cast<br_port_msg*>(nlmsg_data(nlh));
    memset(bpm, 0, sizeof(*bpm));
    bpm->family = AF_BRIDGE_FAMILY;
    bpm->ifindex = unsigned(dev->ifindex);
    nlattr* nest = nla_nest_start_noflag(skb, MDBA_MDB);
    if (!nest)
        goto cancel;
    {
        nlattr* nest2 = nla_nest_start_noflag(skb, MDBA_MDB_ENTRY);
        if (!nest2)
            goto end;
        if (__mdb_fill_info(skb, mp, pg))
            goto end;
        nla_nest_end(skb, nest2);
        nla_nest_end(skb, nest);
    }
    nlmsg_end(skb, nlh);
    return 0;
end:
    nla_nest_end(skb, nest);
cancel:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// ---- Router ports ----

// The context of port p that belongs to the bridge or VLAN context: for a
// VLAN, the port's context of that VID (none when the port lacks the VLAN).
const net_bridge_mcast_port_ctx* br_rports_port_ctx(const net_bridge_mcast_ctx* brmctx, const net_bridge_port* p)
{
    if (!brmctx->vlan)
        return &p->multicast_ctx;
    const net_bridge_vlan* pv = br_vlan_find(nbp_vlan_group_rcu(p), brmctx->vlan->vid);
    return pv ? &pv->port_mcast_ctx : nullptr;
}

}  // namespace

// Writes one nest for each port on a router list, and nothing at all when routing is off or there
// is no such port. No position is saved, so if one port does not fit the whole section is removed
// and has to be started again in a later message.
int br_rports_fill_info(sk_buff* skb, const net_bridge_mcast_ctx* brmctx)
{
    if (!brmctx->multicast_router || !br_multicast_ctx_has_rport(brmctx))
        return 0;
    nlattr* nest = nla_nest_start_noflag(skb, MDBA_ROUTER);
    if (!nest)
        return -EMSGSIZE;
    const net_bridge_port* p;
    list_for_each_entry_rcu(p, &brmctx->br->port_list, list) {
        const net_bridge_mcast_port_ctx* pmctx = br_rports_port_ctx(brmctx, p);
        if (!pmctx)
            continue;
        // Being on a protocol's router list is what makes a port a router port for it. A port on
        // neither list is skipped.
        const bool have4 = !hlist_unhashed(&pmctx->ip4_rlist);
        const bool have6 = !hlist_unhashed(&pmctx->ip6_rlist);
        if (!have4 && !have6)
            continue;
        const u32 t4 = have4 ? u32(br_timer_value(&pmctx->ip4_mc_router_timer)) : 0;
        const u32 t6 = have6 ? u32(br_timer_value(&pmctx->ip6_mc_router_timer)) : 0;
        nlattr* port_nest = nla_nest_start_noflag(skb, MDBA_ROUTER_PORT);
        if (!port_nest)
            goto fail;
        const u32 ifindex = u32(p->dev->ifindex);
        // The interface index goes in bare, ahead of the attributes. The general timer is the
        // longer of the two: with 20 seconds left for IPv4 and 50 for IPv6 it shows 50, and each
        // protocol's own timer follows. The VID appears only for a VLAN's context.
        if (nla_put_nohdr(skb, sizeof(ifindex), &ifindex) ||
            nla_put_u32(skb, MDBA_ROUTER_PATTR_TIMER, max(t4, t6)) ||
            nla_put_u8(skb, MDBA_ROUTER_PATTR_TYPE, READ_ONCE(p->multicast_ctx.multicast_router)) ||
            (have4 && nla_put_u32(skb, MDBA_ROUTER_PATTR_INET_TIMER, t4)) ||
            (have6 && nla_put_u32(skb, MDBA_ROUTER_PATTR_INET6_TIMER, t6)) ||
            (pmctx->vlan && nla_put_u16(skb, MDBA_ROUTER_PATTR_VID, pmctx->vlan->vid))) {
            nla_nest_cancel(skb, port_nest);
            goto fail;
        }
        nla_nest_end(skb, port_nest);
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

// Walks the two router lists separately, so a port on both is counted twice although
// br_rports_fill_info writes a single nest for it.
size_t br_rports_size(const net_bridge_mcast_ctx* brmctx)
{
    size_t size = nla_total_size(0);
    const hlist_node* n;
    for (n = brmctx->ip4_mc_router_list.first; n; n = n->next)
        size += 48;
    for (n = brmctx->ip6_mc_router_list.first; n; n = n->next)
        size += 48;
    return size;
}

// Writes one part of the dump for one bridge. The message is closed even when err is set, so what
// fitted is kept, and the error tells the caller that the bridge is not finished.
int br_mdb_dump(net_device* dev, sk_buff* skb, netlink_callback* cb)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_GETMDB,
                              sizeof(br_port_msg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    auto* bpm = static_cast<br_port_msg*>(nlmsg_data(nlh));
    memset(bpm, 0, sizeof(*bpm));
    bpm->ifindex = unsigned(dev->ifindex);
    int err;
    {
        rcu_read_guard rcu;
        err = br_mdb_fill_info(skb, cb, dev);
        // Router ports follow once the walk over the entries ends without error. If they do not
        // fit, the saved index makes the next call pass over the entries and try only this section
        // again.
        if (!err)
            err = br_rports_fill_info(skb, &br->multicast_ctx);
    }
    nlmsg_end(skb, nlh);
    return err;
}

// Tells switchdev first and then the netlink listeners. A null pg stands for the host join. The
// request code calls this with the multicast lock held and bottom halves disabled, so the
// allocations must not sleep, hence GFP_ATOMIC.
void br_mdb_notify(net_device* dev, net_bridge_mdb_entry* mp, net_bridge_port_group* pg, int type)
{
    br_switchdev_mdb_notify(dev, mp, pg, type);
    struct net* net = dev_net(dev);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(rtnl_mdb_nlmsg_size(pg), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = nlmsg_populate_mdb_fill(skb, dev, mp, pg, type);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_MDB, nullptr, GFP_ATOMIC);
    return;
errout:
    // A notice that could not be built is reported as an error on the listeners' sockets, so they
    // learn that they missed a change and can ask for a new dump.
    rtnl_set_sk_err(net, RTNLGRP_MDB, err);
}

namespace {

// Carries only the port's interface index and, when vid is not 0, the VID; the timers of a dump
// are not part of it. Cancelling the message also discards the open nest, so one label serves both
// failures.
int nlmsg_populate_rtr_fill(sk_buff* skb, net_device* dev, int ifindex, u16 vid, int type)
{
    nlmsghdr* nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_port_msg), 0);
    if (!nlh)
        return -EMSGSIZE;
    auto* bpm = static_cast<br_port_msg*>(nlmsg_data(nlh));
    memset(bpm, 0, sizeof(*bpm));
    bpm->family = AF_BRIDGE_FAMILY;
    bpm->ifindex = unsigned(dev->ifindex);
    nlattr* nest = nla_nest_start_noflag(skb, MDBA_ROUTER);
    if (!nest)
        goto cancel;
    if (nla_put_u32(skb, MDBA_ROUTER_PORT, u32(ifindex)) || (vid && nla_put_u16(skb, MDBA_ROUTER_PATTR_VID, vid)))
        goto cancel;
    nla_nest_end(skb, nest);
    nlmsg_end(skb, nlh);
    return 0;
cancel:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Room for the VID is always counted, even though the attribute is left out when there is no VLAN.
size_t rtnl_rtr_nlmsg_size()
{
    return NLMSG_ALIGN(sizeof(br_port_msg)) + nla_total_size(0) + nla_total_size(sizeof(u32)) +
           nla_total_size(sizeof(u16));
}

}  // namespace

void br_rtr_notify(net_device* dev, net_bridge_mcast_port_ctx* pmctx, int type)
{
    struct net* net = dev_net(dev);
    // pmctx may be null; the notice then carries interface index 0 and no VID.
    const int ifindex = pmctx ? pmctx->port->dev->ifindex : 0;
    const u16 vid = pmctx && pmctx->vlan ? pmctx->vlan->vid : 0;
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(rtnl_rtr_nlmsg_size(), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = nlmsg_populate_rtr_fill(skb, dev, ifindex, vid, type);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_MDB, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_MDB, err);
}

// ---- Requests ----

namespace {

// The policy accepts a range of lengths, so the exact one is enforced here; the code that later
// copies the address relies on it. A source is a single sender, which rules out multicast
// addresses, for IPv6 those whose first byte is 0xff. Any other protocol is refused, so a layer-2
// entry cannot have a source.
bool is_valid_mdb_source(const nlattr* attr, be16 proto, netlink_ext_ack* extack)
{
    if (proto == P_IP) {
        if (nla_len(attr) != 4) {
            nl_set_err_msg(extack, "bridge: IPv4 invalid source address length");
            return false;
        }
        be32 a;
        memcpy(&a, nla_data(attr), 4);
        if (ipv4_is_multicast(a)) {
            nl_set_err_msg(extack, "bridge: IPv4 multicast source address is not allowed");
            return false;
        }
        return true;
    }
    if (proto == P_IPV6) {
        if (nla_len(attr) != 16) {
            nl_set_err_msg(extack, "bridge: IPv6 invalid source address length");
            return false;
        }
        if (static_cast<const u8*>(nla_data(attr))[0] == 0xff) {
            nl_set_err_msg(extack, "bridge: IPv6 multicast source address is not allowed");
            return false;
        }
        return true;
    }
    nl_set_err_msg(extack, "bridge: Invalid protocol used with source address");
    return false;
}

// The group key of a request's entry record, with the source attribute
// when given.
void __mdb_entry_to_br_ip(const br_mdb_entry* entry, br_ip* ip, nlattr** mdb_attrs)
{
    // Fields not set below stay zero, so a request without a source attribute produces the (*, G)
    // key. The source copies take a fixed 4 or 16 bytes, which is why the attribute has to pass
    // is_valid_mdb_source first.
    memset(ip, 0, sizeof(*ip));
    ip->vid = entry->vid;
    ip->proto = be16(entry->addr.proto);
    if (ip->proto == P_IP) {
        ip->dst.ip4 = be32(entry->addr.u.ip4);
        if (mdb_attrs && mdb_attrs[MDBE_ATTR_SOURCE])
            memcpy(&ip->src.ip4, nla_data(mdb_attrs[MDBE_ATTR_SOURCE]), 4);
    } else if (ip->proto == P_IPV6) {
        memcpy(&ip->dst.ip6, entry->addr.u.ip6, 16);
        if (mdb_attrs && mdb_attrs[MDBE_ATTR_SOURCE])
            memcpy(&ip->src.ip6, nla_data(mdb_attrs[MDBE_ATTR_SOURCE]), 16);
    } else {
        memcpy(ip->dst.mac_addr, entry->addr.u.mac_addr, ETH_ALEN);
    }
}

int br_mdb_config_src_entry_init(nlattr* src_entry, br_mdb_src_entry* src, be16 proto, netlink_ext_ack* extack)
{
    if (!(src_entry->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, src_entry, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[MDBE_SRCATTR_MAX + 1];
    int err = nla_parse_nested(tb, MDBE_SRCATTR_MAX, src_entry, br_mdbe_src_list_entry_pol, extack);
    if (err)
        return err;
    if (!tb[MDBE_SRCATTR_ADDRESS]) {
        nl_set_err_attr_missing(extack, src_entry, MDBE_SRCATTR_ADDRESS);
        return -EINVAL;
    }
    if (!is_valid_mdb_source(tb[MDBE_SRCATTR_ADDRESS], proto, extack))
        return -EINVAL;
    src->addr.proto = proto;
    // The length is the attribute's own, which the check above has just held to 4 or 16, so it
    // fits the address. The rest of src is still zero from kcalloc.
    memcpy(&src->addr.src, nla_data(tb[MDBE_SRCATTR_ADDRESS]), size_t(nla_len(tb[MDBE_SRCATTR_ADDRESS])));
    return 0;
}

// Goes over the list twice: once to count, so that the array can be allocated in one piece, and
// once to parse. A bad source frees the array and resets the count, which leaves cfg as if no list
// had been given.
int br_mdb_config_src_list_init(nlattr* src_list, br_mdb_config* cfg, netlink_ext_ack* extack)
{
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, src_list, rem)
        cfg->num_src_entries++;
    // The limit itself is already too many: if it were 32, then 31 sources would pass and 32 would
    // be refused, which is why the message names the limit less one.
    if (cfg->num_src_entries >= int(PG_SRC_ENT_LIMIT)) {
        if (extack) {
            // The text is formatted into the buffer inside extack because it has to outlast this
            // function.
            snprintf(extack->_msg_buf, sizeof extack->_msg_buf,
                     "bridge: Exceeded maximum number of source entries (%u)", PG_SRC_ENT_LIMIT - 1);
            nl_set_err_msg(extack, extack->_msg_buf);
        }
        return -EINVAL;
    }
    cfg->src_entries =
        static_cast<br_mdb_src_entry*>(kcalloc(size_t(cfg->num_src_entries), sizeof(br_mdb_src_entry), GFP_KERNEL));
    // A list without sources is not a failed allocation. br_mdb_config_attrs_init later refuses it
    // for INCLUDE and accepts it for EXCLUDE.
    if (!cfg->src_entries && cfg->num_src_entries)
        return -ENOMEM;
    int i = 0;
    nla_for_each_nested(attr, src_list, rem) {
        int err = br_mdb_config_src_entry_init(attr, &cfg->src_entries[i], be16(cfg->entry->addr.proto), extack);
        if (err) {
            kfree(cfg->src_entries);
            cfg->src_entries = nullptr;
            cfg->num_src_entries = 0;
            return err;
        }
        i++;
    }
    return 0;
}

// May run after any failure of br_mdb_config_init, and more than once: that function clears the
// structure before anything else, and kfree ignores a null pointer.
void br_mdb_config_src_list_fini(br_mdb_config* cfg)
{
    kfree(cfg->src_entries);
    cfg->src_entries = nullptr;
    cfg->num_src_entries = 0;
}

// The order of the steps matters. The source is checked before it is copied into the key, the key
// is built before the (*, G) tests read it, and the mode is read before the source list is judged
// against it.
int br_mdb_config_attrs_init(nlattr* set_attrs, br_mdb_config* cfg, netlink_ext_ack* extack)
{
    if (!(set_attrs->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, set_attrs, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* mdb_attrs[MDBE_ATTR_MAX + 1];
    int err = nla_parse_nested(mdb_attrs, MDBE_ATTR_MAX, set_attrs, br_mdbe_attrs_pol, extack);
    if (err)
        return err;
    const be16 proto = be16(cfg->entry->addr.proto);
    if (mdb_attrs[MDBE_ATTR_SOURCE] && !is_valid_mdb_source(mdb_attrs[MDBE_ATTR_SOURCE], proto, extack))
        return -EINVAL;
    __mdb_entry_to_br_ip(cfg->entry, &cfg->group, mdb_attrs);
    if (mdb_attrs[MDBE_ATTR_GROUP_MODE]) {
        if (!cfg->p) {
            nl_set_err_msg(extack, "bridge: Filter mode cannot be set for host groups");
            return -EINVAL;
        }
        if (!br_multicast_is_star_g(&cfg->group)) {
            nl_set_err_msg(extack, "bridge: Filter mode can only be set for (*, G) entries");
            return -EINVAL;
        }
        cfg->filter_mode = nla_get_u8(mdb_attrs[MDBE_ATTR_GROUP_MODE]);
    }
    if (mdb_attrs[MDBE_ATTR_SRC_LIST]) {
        if (!cfg->p) {
            nl_set_err_msg(extack, "bridge: Source list cannot be set for host groups");
            return -EINVAL;
        }
        if (!br_multicast_is_star_g(&cfg->group)) {
            nl_set_err_msg(extack, "bridge: Source list can only be set for (*, G) entries");
            return -EINVAL;
        }
        if (!mdb_attrs[MDBE_ATTR_GROUP_MODE]) {
            nl_set_err_msg(extack, "bridge: Source list cannot be set without filter mode");
            return -EINVAL;
        }
        err = br_mdb_config_src_list_init(mdb_attrs[MDBE_ATTR_SRC_LIST], cfg, extack);
        if (err)
            return err;
    }
    // Catches INCLUDE both without a list and with an empty one, since such a group would accept
    // no source at all. EXCLUDE without sources is fine: it is the plain join that accepts all of
    // them.
    if (!cfg->num_src_entries && cfg->filter_mode == BR_MCAST_INCLUDE) {
        nl_set_err_msg(extack, "bridge: Cannot add (*, G) INCLUDE with an empty source list");
        return -EINVAL;
    }
    if (mdb_attrs[MDBE_ATTR_RTPROT]) {
        if (!cfg->p) {
            nl_set_err_msg(extack, "bridge: Protocol cannot be set for host groups");
            return -EINVAL;
        }
        cfg->rt_protocol = nla_get_u8(mdb_attrs[MDBE_ATTR_RTPROT]);
    }
    return 0;
}

// Turns the request into cfg. RTNL must be held, as the port and its bridge are used without
// references, and tb[MDBA_SET_ENTRY] must be present and hold a whole br_mdb_entry.
int br_mdb_config_init(br_mdb_config* cfg, net_device* dev, nlattr* tb[], u16 nlmsg_flags, netlink_ext_ack* extack)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->filter_mode = BR_MCAST_EXCLUDE;
    cfg->rt_protocol = RTPROT_STATIC;
    cfg->nlflags = nlmsg_flags;
    cfg->br = static_cast<net_bridge*>(netdev_priv(dev));
    if (!netif_running(dev)) {
        nl_set_err_msg(extack, "bridge: Bridge device is not running");
        return -EINVAL;
    }
    if (!br_opt_get(cfg->br, BROPT_MULTICAST_ENABLED)) {
        nl_set_err_msg(extack, "bridge: Bridge's multicast processing is disabled");
        return -EINVAL;
    }
    cfg->entry = static_cast<br_mdb_entry*>(nla_data(tb[MDBA_SET_ENTRY]));
    // A request that names the bridge's own index is about the host join and leaves cfg->p null.
    // Any other index must belong to a port of this very bridge.
    if (int(cfg->entry->ifindex) != dev->ifindex) {
        net_device* pdev = __dev_get_by_index(dev_net(dev), int(cfg->entry->ifindex));
        if (!pdev) {
            nl_set_err_msg(extack, "bridge: Port net device doesn't exist");
            return -ENODEV;
        }
        net_bridge_port* p = br_port_get_rtnl(pdev);
        if (!p) {
            nl_set_err_msg(extack, "bridge: Net device is not a bridge port");
            return -EINVAL;
        }
        if (p->br != cfg->br) {
            nl_set_err_msg(extack, "bridge: Port belongs to a different bridge device");
            return -EINVAL;
        }
        cfg->p = p;
    }
    if (be16(cfg->entry->addr.proto) == P_IP && cfg->entry->addr.u.ip4 == 0) {
        nl_set_err_msg(extack, "bridge: IPv4 entry group address 0.0.0.0 is not allowed");
        return -EINVAL;
    }
    if (tb[MDBA_SET_ENTRY_ATTRS])
        return br_mdb_config_attrs_init(tb[MDBA_SET_ENTRY_ATTRS], cfg, extack);
    __mdb_entry_to_br_ip(cfg->entry, &cfg->group, nullptr);
    return 0;
}

// An entry that a failed add made and left without members goes at the
// next tick rather than staying empty for good.
void br_mdb_expire_if_empty(net_bridge_mdb_entry* mp, int err)
{
    // The removal is left to the entry's own timer, set to fire at once. Entries that still have a
    // port or a host join are not touched, and no timer is armed while the bridge is down.
    if (err && !mp->ports && !mp->host_joined && netif_running(mp->br->dev))
        mod_timer(&mp->tmr, jiffies);
}

// Changes the port group in place, so it stays linked throughout. The old group may have had a
// running timer, so a permanent replacement has to stop it, while a temporary one starts a fresh
// membership interval. Entries made from a source list get no timer here, because the source's own
// timer or the (*, G) group's governs them.
int br_mdb_replace_group_sg(const br_mdb_config* cfg, net_bridge_mdb_entry* mp, net_bridge_port_group* pg,
                            net_bridge_mcast_ctx* brmctx, u8 flags)
{
    pg->flags = flags;
    pg->rt_protocol = cfg->rt_protocol;
    if (!(flags & MDB_PG_FLAGS_PERMANENT) && !cfg->src_entry)
        mod_timer(&pg->tmr, jiffies + brmctx->multicast_membership_interval);
    else
        timer_delete(&pg->tmr);
    br_mdb_notify(cfg->br->dev, mp, pg, RTM_NEWMDB);
    return 0;
}

int br_mdb_add_group_sg(const br_mdb_config* cfg, net_bridge_mdb_entry* mp, net_bridge_mcast_ctx* brmctx,
                        u8 flags, netlink_ext_ack* extack)
{
    net_bridge_port_group** pp;
    net_bridge_port_group* p;
    // The list is kept in descending order of port address, so the walk can stop at the first
    // lower one, and pp is then the place to insert. With ports at 0x3000 and 0x1000, adding
    // 0x2000 stops at 0x1000 with pp at the next pointer of 0x3000.
    for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
        if (p->key.port == cfg->p) {
            if (!(cfg->nlflags & NLM_F_REPLACE)) {
                nl_set_err_msg(extack, "bridge: (S, G) group is already joined by port");
                return -EEXIST;
            }
            return br_mdb_replace_group_sg(cfg, mp, p, brmctx, flags);
        }
        if (uintptr_t(p->key.port) < uintptr_t(cfg->p))
            break;
    }
    p = br_multicast_new_port_group(cfg->p, &cfg->group, *pp, flags, nullptr, BR_MCAST_INCLUDE, cfg->rt_protocol,
                                    extack);
    if (unlikely(!p))
        return -ENOMEM;
    // The new group was created with *pp as its successor, so this single store links it in: a
    // reader under RCU sees the list either without it or with it complete.
    rcu_assign_pointer(*pp, p);
    if (!(flags & MDB_PG_FLAGS_PERMANENT) && !cfg->src_entry)
        mod_timer(&p->tmr, jiffies + brmctx->multicast_membership_interval);
    br_mdb_notify(cfg->br->dev, mp, p, RTM_NEWMDB);
    // Every port of the (*, G) entry in exclude mode also receives the
    // new source-specific group.
    if (br_multicast_should_handle_mode(brmctx, cfg->group.proto)) {
        br_ip star_group = cfg->group;
        // Clearing the source turns the key into that of the (*, G) entry for the same group and
        // VLAN. When no such entry exists there is nothing to add.
        memset(&star_group.src, 0, sizeof(star_group.src));
        if (net_bridge_mdb_entry* star_mp = br_mdb_ip_get(cfg->br, &star_group))
            br_multicast_sg_add_exclude_ports(star_mp, p);
    }
    return 0;
}

// Gives one source of a (*, G) request its own S, G entry for the same port. The entry may be new
// or may already serve other ports.
int br_mdb_add_group_src_fwd(const br_mdb_config* cfg, const br_ip* src_ip, net_bridge_mcast_ctx* brmctx,
                             netlink_ext_ack* extack)
{
    br_ip sg_ip = cfg->group;
    sg_ip.src = src_ip->src;
    net_bridge_mdb_entry* sgmp = br_multicast_new_group(cfg->br, &sg_ip);
    if (IS_ERR(sgmp)) {
        nl_set_err_msg(extack, "bridge: Failed to add (S, G) MDB entry");
        return int(PTR_ERR(sgmp));
    }
    u8 flags = 0;
    if (cfg->entry->state == MDB_PERMANENT)
        flags |= MDB_PG_FLAGS_PERMANENT;
    // An EXCLUDE list names the senders the port does not want, so their entries are installed as
    // blocked; for INCLUDE they are ordinary forwarding entries.
    if (cfg->filter_mode == BR_MCAST_EXCLUDE)
        flags |= MDB_PG_FLAGS_BLOCKED;
    // The derived request shares the entry record, so the state and the VID stay the same, and it
    // takes over nlflags, so a replace of the (*, G) group may also replace the S, G entries.
    // src_entry keeps br_mdb_add_group_sg from arming a timer.
    br_mdb_config sg_cfg{};
    int err;
    sg_cfg.br = cfg->br;
    sg_cfg.p = cfg->p;
    sg_cfg.entry = cfg->entry;
    sg_cfg.group = sg_ip;
    sg_cfg.src_entry = true;
    sg_cfg.filter_mode = BR_MCAST_INCLUDE;
    sg_cfg.rt_protocol = cfg->rt_protocol;
    sg_cfg.nlflags = cfg->nlflags;
    err = br_mdb_add_group_sg(&sg_cfg, sgmp, brmctx, flags, extack);
    // The entry may have been created a moment ago just for this source, so it must not be left
    // behind empty when the add fails.
    br_mdb_expire_if_empty(sgmp, err);
    return err;
}

// Adds a source to pg or, with NLM_F_REPLACE, refreshes one that is already there, and then
// installs its forwarding entry.
int br_mdb_add_group_src(const br_mdb_config* cfg, net_bridge_port_group* pg, net_bridge_mcast_ctx* brmctx,
                         const br_mdb_src_entry* src, netlink_ext_ack* extack)
{
    net_bridge_group_src* ent = br_multicast_find_group_src(pg, &src->addr);
    if (!ent) {
        ent = br_multicast_new_group_src(pg, &src->addr);
        if (!ent) {
            nl_set_err_msg(extack, "bridge: Failed to add new source entry");
            return -ENOSPC;
        }
    } else if (!(cfg->nlflags & NLM_F_REPLACE)) {
        nl_set_err_msg(extack, "bridge: Source entry already exists");
        return -EEXIST;
    }
    // Only the sources of a temporary INCLUDE group expire one by one; in EXCLUDE mode the group's
    // own timer runs instead. The timer is stopped in the other cases because a source being
    // replaced may still have one running.
    if (cfg->filter_mode == BR_MCAST_INCLUDE && cfg->entry->state == MDB_TEMPORARY)
        mod_timer(&ent->tmr, jiffies + brmctx->multicast_membership_interval);
    else
        timer_delete(&ent->tmr);
    // The source's own S, G forwarding entry.
    int err = br_mdb_add_group_src_fwd(cfg, &ent->addr, brmctx, extack);
    if (err) {
        __br_multicast_del_group_src(ent);
        return err;
    }
    // A plain assignment, not an OR: it also clears the BR_SGRP_F_DELETE mark set by
    // br_mdb_replace_group_srcs, which is what saves this source from removal there.
    ent->flags = BR_SGRP_F_INSTALLED | BR_SGRP_F_USER_ADDED;
    return 0;
}

void br_mdb_del_group_src(net_bridge_port_group* pg, const br_mdb_src_entry* src)
{
    net_bridge_group_src* ent = br_multicast_find_group_src(pg, &src->addr);
    // The rollback names only sources that were added just before under the same lock, so not
    // finding one is unexpected and worth a warning.
    if (WARN_ON_ONCE(!ent))
        return;
    br_multicast_del_group_src(ent, false);
}

// Adds the request's sources in order and undoes them on failure. Without NLM_F_REPLACE, a source
// listed twice fails with -EEXIST at its second copy.
int br_mdb_add_group_srcs(const br_mdb_config* cfg, net_bridge_port_group* pg, net_bridge_mcast_ctx* brmctx,
                          netlink_ext_ack* extack)
{
    int i;
    for (i = 0; i < cfg->num_src_entries; i++) {
        int err = br_mdb_add_group_src(cfg, pg, brmctx, &cfg->src_entries[i], extack);
        if (err) {
            // Stepping back first leaves out the source that failed, which br_mdb_add_group_src
            // has already dealt with: after a failure at index 2, sources 1 and 0 are removed.
            for (i--; i >= 0; i--)
                br_mdb_del_group_src(pg, &cfg->src_entries[i]);
            return err;
        }
    }
    return 0;
}

// Marks all present sources, adds those of the request, which clears their marks, and deletes what
// is still marked. Replacing A and B by B and C marks A and B, clears B, adds C unmarked and
// removes A.
int br_mdb_replace_group_srcs(const br_mdb_config* cfg, net_bridge_port_group* pg, net_bridge_mcast_ctx* brmctx,
                              netlink_ext_ack* extack)
{
    net_bridge_group_src* ent;
    hlist_node* tmp;
    hlist_for_each_entry(ent, &pg->src_list, node)
        ent->flags |= BR_SGRP_F_DELETE;
    int err = br_mdb_add_group_srcs(cfg, pg, brmctx, extack);
    if (err) {
        // The marks are taken off again, so the sources that remain are not treated as due for
        // deletion later.
        hlist_for_each_entry(ent, &pg->src_list, node)
            ent->flags &= u8(~BR_SGRP_F_DELETE);
        return err;
    }
    // The safe form of the walk is needed because the loop body deletes the source it stands on.
    hlist_for_each_entry_safe(ent, tmp, &pg->src_list, node) {
        if (ent->flags & BR_SGRP_F_DELETE)
            br_multicast_del_group_src(ent, false);
    }
    return 0;
}

int br_mdb_replace_group_star_g(const br_mdb_config* cfg, net_bridge_mdb_entry* mp, net_bridge_port_group* pg,
                                net_bridge_mcast_ctx* brmctx, u8 flags, netlink_ext_ack* extack)
{
    // The sources come first because this is the step that can fail; the group's flags, mode and
    // protocol change only after it has succeeded.
    int err = br_mdb_replace_group_srcs(cfg, pg, brmctx, extack);
    if (err)
        return err;
    pg->flags = flags;
    pg->filter_mode = cfg->filter_mode;
    pg->rt_protocol = cfg->rt_protocol;
    // In EXCLUDE mode the group lives by its own timer. In INCLUDE mode the sources' timers take
    // that part, so one left running from an earlier EXCLUDE group has to be stopped.
    if (!(flags & MDB_PG_FLAGS_PERMANENT) && cfg->filter_mode == BR_MCAST_EXCLUDE)
        mod_timer(&pg->tmr, jiffies + brmctx->multicast_membership_interval);
    else
        timer_delete(&pg->tmr);
    br_mdb_notify(cfg->br->dev, mp, pg, RTM_NEWMDB);
    // Called for either mode, since a replace may have switched the port in either direction. A
    // fresh add needs it only for EXCLUDE.
    if (br_multicast_should_handle_mode(brmctx, cfg->group.proto))
        br_multicast_star_g_handle_mode(pg, cfg->filter_mode);
    return 0;
}

int br_mdb_add_group_star_g(const br_mdb_config* cfg, net_bridge_mdb_entry* mp, net_bridge_mcast_ctx* brmctx,
                            u8 flags, netlink_ext_ack* extack)
{
    net_bridge_port_group** pp;
    net_bridge_port_group* p;
    for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
        if (p->key.port == cfg->p) {
            if (!(cfg->nlflags & NLM_F_REPLACE)) {
                nl_set_err_msg(extack, "bridge: (*, G) group is already joined by port");
                return -EEXIST;
            }
            return br_mdb_replace_group_star_g(cfg, mp, p, brmctx, flags, extack);
        }
        if (uintptr_t(p->key.port) < uintptr_t(cfg->p))
            break;
    }
    p = br_multicast_new_port_group(cfg->p, &cfg->group, *pp, flags, nullptr, cfg->filter_mode, cfg->rt_protocol,
                                    extack);
    if (unlikely(!p))
        return -ENOMEM;
    // The sources are attached before the group is linked into mp->ports, so no reader sees it
    // with part of its list. On failure the group can be deleted without having been visible.
    int err = br_mdb_add_group_srcs(cfg, p, brmctx, extack);
    if (err) {
        br_multicast_del_port_group(p);
        return err;
    }
    rcu_assign_pointer(*pp, p);
    if (!(flags & MDB_PG_FLAGS_PERMANENT) && cfg->filter_mode == BR_MCAST_EXCLUDE)
        mod_timer(&p->tmr, jiffies + brmctx->multicast_membership_interval);
    br_mdb_notify(cfg->br->dev, mp, p, RTM_NEWMDB);
    // An exclude-mode port also receives every source-specific group of
    // the other ports.
    if (br_multicast_should_handle_mode(brmctx, cfg->group.proto) && cfg->filter_mode == BR_MCAST_EXCLUDE)
        br_multicast_star_g_handle_mode(p, BR_MCAST_EXCLUDE);
    return 0;
}

// Runs under the multicast lock taken by __br_mdb_add. With VLAN snooping on, the request must
// name a configured VLAN that has multicast enabled, and that VLAN's context then supplies the
// membership interval and protocol versions. These checks precede br_multicast_new_group, so a
// request they refuse leaves no empty entry behind.
int br_mdb_add_group(const br_mdb_config* cfg, netlink_ext_ack* extack)
{
    net_bridge* br = cfg->br;
    net_bridge_mcast_ctx* brmctx = &br->multicast_ctx;
    if (br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) {
        if (!cfg->entry->vid) {
            nl_set_err_msg(extack, "bridge: Cannot add an entry without a vlan when vlan snooping is enabled");
            return -EINVAL;
        }
        net_bridge_vlan* v = br_vlan_find(br_vlan_group(br), cfg->entry->vid);
        if (!v) {
            nl_set_err_msg(extack, "bridge: Vlan is not configured");
            return -EINVAL;
        }
        if (!(v->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED)) {
            nl_set_err_msg(extack, "bridge: Vlan's multicast processing is disabled");
            return -EINVAL;
        }
        brmctx = &v->br_mcast_ctx;
    }
    net_bridge_mdb_entry* mp = br_multicast_new_group(br, &cfg->group);
    if (IS_ERR(mp))
        return int(PTR_ERR(mp));
    if (!cfg->p) {
        // With NLM_F_REPLACE a repeated host join is no error: it is carried out again and
        // announced again.
        if (mp->host_joined && !(cfg->nlflags & NLM_F_REPLACE)) {
            nl_set_err_msg(extack, "bridge: Group is already joined by host");
            return -EEXIST;
        }
        br_multicast_host_join(brmctx, mp, false);
        br_mdb_notify(br->dev, mp, nullptr, RTM_NEWMDB);
        return 0;
    }
    const u8 flags = cfg->entry->state == MDB_PERMANENT ? MDB_PG_FLAGS_PERMANENT : 0;
    const int err = br_multicast_is_star_g(&cfg->group) ? br_mdb_add_group_star_g(cfg, mp, brmctx, flags, extack)
                                                        : br_mdb_add_group_sg(cfg, mp, brmctx, flags, extack);
    br_mdb_expire_if_empty(mp, err);
    return err;
}

// The lock covers one group in one VLAN, so a request that is expanded over many VLANs releases it
// between them.
int __br_mdb_add(const br_mdb_config* cfg, netlink_ext_ack* extack)
{
    spin_bh_guard g(&cfg->br->multicast_lock);
    return br_mdb_add_group(cfg, extack);
}

// Removes a single member, matched by the interface index in the request: the host join or one
// port's group. An unknown group or member gives -EINVAL.
int __br_mdb_del(const br_mdb_config* cfg)
{
    net_bridge* br = cfg->br;
    spin_bh_guard g(&br->multicast_lock);
    net_bridge_mdb_entry* mp = br_mdb_ip_get(br, &cfg->group);
    if (!mp)
        return -EINVAL;
    // The bridge itself: its host join.
    if (int(cfg->entry->ifindex) == br->dev->ifindex && mp->host_joined) {
        br_multicast_host_leave(mp, false);
        br_mdb_notify(br->dev, mp, nullptr, RTM_DELMDB);
        // When the host join was the last member, the entry's timer is made to fire at once so
        // that the empty entry goes away.
        if (!mp->ports && netif_running(br->dev))
            mod_timer(&mp->tmr, jiffies);
        return 0;
    }
    // pp is the address of the link that leads to p, which br_multicast_del_pg is given along with
    // p to take it out of the list.
    for (net_bridge_port_group** pp = &mp->ports; *pp; pp = &(*pp)->next) {
        net_bridge_port_group* p = *pp;
        if (!p->key.port || p->key.port->dev->ifindex != int(cfg->entry->ifindex))
            continue;
        br_multicast_del_pg(mp, p, pp);
        return 0;
    }
    return -EINVAL;
}

// The VLAN group whose every VLAN a request without a VID applies to: with
// filtering on, the port's (or the bridge's for the bridge itself).
net_bridge_vlan_group* br_mdb_expand_vg(const br_mdb_config* cfg, net_device* dev)
{
    // Null means that the request is handled once, with the VID it carries. That is the case when
    // VLAN filtering is off or a VID was given.
    if (!br_vlan_enabled(dev) || cfg->entry->vid)
        return nullptr;
    return cfg->p ? nbp_vlan_group(cfg->p) : br_vlan_group(cfg->br);
}

}  // namespace

int br_mdb_add(net_device* dev, nlattr* tb[], u16 nlmsg_flags, netlink_ext_ack* extack)
{
    br_mdb_config cfg;
    int err = br_mdb_config_init(&cfg, dev, tb, nlmsg_flags, extack);
    if (err) {
        br_mdb_config_src_list_fini(&cfg);
        return err;
    }
    // Stands for the refusals below and is also the result when the VLAN list turns out to be
    // empty.
    err = -EINVAL;
    // A host join of an IP group carries no state and no source.
    if (!cfg.p && !br_group_is_l2(&cfg.group)) {
        if (cfg.entry->state) {
            nl_set_err_msg(extack, "bridge: Flags are not allowed for host groups");
            goto out;
        }
        if (!br_multicast_is_star_g(&cfg.group)) {
            nl_set_err_msg(extack, "bridge: Groups with sources cannot be manually host joined");
            goto out;
        }
    }
    // Group membership reports exist for IP groups only, so nothing would refresh a temporary
    // layer-2 entry.
    if (br_group_is_l2(&cfg.group) && cfg.entry->state != MDB_PERMANENT) {
        nl_set_err_msg(extack, "bridge: Only permanent L2 entries allowed");
        goto out;
    }
    if (cfg.p && cfg.p->state == BR_STATE_DISABLED && cfg.entry->state != MDB_PERMANENT) {
        nl_set_err_msg(extack, "bridge: Port is in disabled state and entry is not permanent");
        goto out;
    }
    if (net_bridge_vlan_group* vg = br_mdb_expand_vg(&cfg, dev)) {
        net_bridge_vlan* v;
        // Without a VID, a request on a port in VLANs 10 and 20 makes one entry in each. The first
        // error ends the walk and is returned, while entries already added for earlier VLANs stay.
        list_for_each_entry(v, &vg->vlan_list, vlist) {
            cfg.entry->vid = v->vid;
            cfg.group.vid = v->vid;
            err = __br_mdb_add(&cfg, extack);
            if (err)
                break;
        }
    } else {
        err = __br_mdb_add(&cfg, extack);
    }
out:
    br_mdb_config_src_list_fini(&cfg);
    return err;
}

// The request is parsed by the same br_mdb_config_init as an add, so it must meet the same
// conditions, such as a running bridge with multicast enabled. The source list is released on
// every path here as well.
int br_mdb_del(net_device* dev, nlattr* tb[], netlink_ext_ack* extack)
{
    br_mdb_config cfg;
    int err = br_mdb_config_init(&cfg, dev, tb, 0, extack);
    if (err) {
        br_mdb_config_src_list_fini(&cfg);
        return err;
    }
    if (net_bridge_vlan_group* vg = br_mdb_expand_vg(&cfg, dev)) {
        net_bridge_vlan* v;
        // Goes on past a VLAN where the group is not found, unlike the walk in br_mdb_add, so the
        // member is also removed from the VLANs that follow.
        list_for_each_entry(v, &vg->vlan_list, vlist) {
            cfg.entry->vid = v->vid;
            cfg.group.vid = v->vid;
            err = __br_mdb_del(&cfg);
        }
    } else {
        err = __br_mdb_del(&cfg);
    }
    br_mdb_config_src_list_fini(&cfg);
    return err;
}

}  // namespace orvek
