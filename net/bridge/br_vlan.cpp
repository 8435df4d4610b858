// VLAN filtering: the VLAN groups of the bridge and its ports, adding and
// deleting their entries with full undo, and the ingress, egress, learning
// and tagging rules the data path applies per frame.
//
// Configuration runs under RTNL. The data path reads groups, hash tables
// and lists under RCU: entries are published (hash, then list) only once
// they are complete, and removed entries and groups are freed after a
// grace period.
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

#include "br_private.h"

namespace orvek {

namespace {

// The hash table takes zero as a match, so the test is an inequality: key 10 against an entry with
// vid 10 gives 0, against vid 11 it gives 1.
int br_vlan_cmp(rhashtable_compare_arg* arg, const void* ptr)
{
    const net_bridge_vlan* v = static_cast<const net_bridge_vlan*>(ptr);
    return v->vid != *static_cast<const u16*>(arg->key);
}

// The key is the vid field inside the entry, so vid has to be set before the entry is inserted and
// must not change while it is hashed. The ceiling of 4096 equals the number of values a 12-bit VID
// can take.
constinit const rhashtable_params br_vlan_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(u16),
    .key_offset = u16(offsetof(net_bridge_vlan, vid)),
    .head_offset = u16(offsetof(net_bridge_vlan, vnode)),
    .max_size = 4096,
    .min_size = 0,
    .automatic_shrinking = true,
    .obj_cmpfn = br_vlan_cmp,
};

// PVID changes: the state is written before the PVID so that a reader of
// the PVID never sees the state of another VID.
void br_vlan_set_pvid_state(net_bridge_vlan_group* vg, u8 state) { WRITE_ONCE(vg->pvid_state, state); }

// A group has one PVID slot, so a new PVID simply replaces the old one and needs no delete first.
// If the entry already is the PVID, nothing is written, not even the state.
void __vlan_add_pvid(net_bridge_vlan_group* vg, const net_bridge_vlan* v)
{
    if (vg->pvid == v->vid)
        return;
    br_vlan_set_pvid_state(vg, v->state);
    smp_wmb();
    WRITE_ONCE(vg->pvid, v->vid);
}

// Clears the slot only when it holds this VID, so callers can pass whatever VID they are removing:
// with PVID 100, a call for VID 1 changes nothing. Zero means no PVID, and __allowed_ingress then
// drops untagged frames.
void __vlan_delete_pvid(net_bridge_vlan_group* vg, u16 vid)
{
    if (vg->pvid != vid)
        return;
    smp_wmb();
    WRITE_ONCE(vg->pvid, u16(0));
}

// The master test picks which owner pointer is read, so a bridge entry needs its MASTER flag
// before it comes here; br_vlan_add sets it right after allocating the entry.
net_bridge_vlan_group* br_vlan_owner_group(const net_bridge_vlan* v)
{
    return br_vlan_is_master(v) ? br_vlan_group(v->br) : nbp_vlan_group(v->port);
}

// Whether the flags would change the entry: PVID membership or the
// untagged bit.
bool __vlan_flags_would_change(const net_bridge_vlan* v, u16 flags)
{
    net_bridge_vlan_group* vg = br_vlan_owner_group(v);
    bool change = false;
    // A missing flag counts as a request to clear it. If VID 10 is the PVID and the new flags lack
    // the PVID bit, that is a change; if the PVID is 1 and the flags for VID 10 lack the bit, it
    // is not.
    if (flags & BRIDGE_VLAN_INFO_PVID)
        change = vg->pvid != v->vid;
    else
        change = vg->pvid == v->vid;
    if (bool(flags & BRIDGE_VLAN_INFO_UNTAGGED) != bool(v->flags & BRIDGE_VLAN_INFO_UNTAGGED))
        change = true;
    return change;
}

// Applies the PVID and untagged flags; true when anything changed.
bool __vlan_add_flags(net_bridge_vlan* v, u16 flags)
{
    net_bridge_vlan_group* vg = br_vlan_owner_group(v);
    const u16 old_flags = v->flags;
    const u16 old_pvid = vg->pvid;
    if (flags & BRIDGE_VLAN_INFO_PVID)
        __vlan_add_pvid(vg, v);
    else
        __vlan_delete_pvid(vg, v->vid);
    if (flags & BRIDGE_VLAN_INFO_UNTAGGED)
        v->flags |= BRIDGE_VLAN_INFO_UNTAGGED;
    else
        v->flags &= u16(~BRIDGE_VLAN_INFO_UNTAGGED);
    // The PVID is kept in the group and not in v->flags, so both have to be compared. Making an
    // already untagged VID 10 the PVID in place of VID 1 leaves v->flags alone but moves vg->pvid
    // from 1 to 10, which gives true.
    return old_flags != v->flags || old_pvid != vg->pvid;
}

// Keeps the list sorted by ascending VID, which __vlan_flush relies on to merge consecutive VIDs
// into one notification. With 10, 20 and 30 present, adding 25 steps back over 30, stops at 20 and
// is linked behind it.
void __vlan_add_list(net_bridge_vlan* v)
{
    net_bridge_vlan_group* vg = br_vlan_owner_group(v);
    list_head* headp = &vg->vlan_list;
    list_head* hpos = headp->prev;
    // From the tail towards the head past every larger VID.
    while (hpos != headp) {
        net_bridge_vlan* vent = list_entry(hpos, net_bridge_vlan, vlist);
        if (v->vid >= vent->vid)
            break;
        hpos = hpos->prev;
    }
    // If the list is empty or every VID in it is larger, hpos has reached the head and the entry
    // becomes the first one.
    list_add_rcu(&v->vlist, hpos);
}

void __vlan_del_list(net_bridge_vlan* v) { list_del_rcu(&v->vlist); }

// The VID through the switch driver, else the port device's 802.1Q filter.
int __vlan_vid_add(net_device* dev, net_bridge* br, net_bridge_vlan* v, u16 flags, netlink_ext_ack* extack)
{
    int err = br_switchdev_port_vlan_add(dev, v->vid, flags, false, extack);
    // Only -EOPNOTSUPP selects the 802.1Q filter; any other error from the driver is a refusal and
    // fails the add.
    if (err == -EOPNOTSUPP)
        return vlan_vid_add(dev, br->vlan_proto, v->vid);
    // The flag records which side holds the VID. __vlan_vid_del uses it to decide whether a filter
    // must be dropped, and __br_vlan_set_proto uses it to skip entries that have no 802.1Q filter.
    if (!err)
        v->priv_flags |= BR_VLFLAG_ADDED_BY_SWITCHDEV;
    return err;
}

int __vlan_vid_del(net_device* dev, net_bridge* br, const net_bridge_vlan* v)
{
    // The driver is told in either case, but the device filter is released only if __vlan_vid_add
    // took it. A driver without support is no error here, since the filter then did the work.
    int err = br_switchdev_port_vlan_del(dev, v->vid);
    if (!(v->priv_flags & BR_VLFLAG_ADDED_BY_SWITCHDEV))
        vlan_vid_del(dev, br->vlan_proto, v->vid);
    return err == -EOPNOTSUPP ? 0 : err;
}

// Returns the bridge entry for a VID with one reference taken for the calling port entry, creating
// the bridge entry if there is none. The reference is given back through br_vlan_put_master. Null
// means the bridge entry could not be made.
net_bridge_vlan* br_vlan_get_master(net_bridge* br, u16 vid, netlink_ext_ack* extack)
{
    net_bridge_vlan_group* vg = br_vlan_group(br);
    net_bridge_vlan* masterv = br_vlan_find(vg, vid);
    if (!masterv) {
        bool changed;
        // A master entry that is only the port entries' shared context.
        if (br_vlan_add(br, vid, 0, &changed, extack))
            return nullptr;
        masterv = br_vlan_find(vg, vid);
        if (WARN_ON(!masterv))
            return nullptr;
        // br_vlan_add sets the count only for entries with the BRENTRY flag. This one was made
        // with flags 0, so its first reference, the port entry's, is set here.
        refcount_set(&masterv->refcnt, 1);
        return masterv;
    }
    refcount_inc(&masterv->refcnt);
    return masterv;
}

// The statistics block may be shared by port entries, and it is released together with the bridge
// entry. That works because each port entry holds a reference, so the count cannot reach zero
// while one of them still uses the block.
void br_master_vlan_rcu_free(rcu_head* rcu)
{
    net_bridge_vlan* v = container_of(rcu, net_bridge_vlan, rcu);
    WARN_ON(!br_vlan_is_master(v));
    kfree(v->stats);
    kfree(v);
}

// Drops one reference and tears the bridge entry down with the last one. The bridge's own use
// counts as one and each port entry as another: a bridge entry with two ports stands at 3, and
// deleting it on the bridge leaves 2, so it stays hashed as hidden context.
void br_vlan_put_master(net_bridge_vlan* masterv)
{
    if (!br_vlan_is_master(masterv))
        return;
    net_bridge_vlan_group* vg = br_vlan_group(masterv->br);
    if (refcount_dec_and_test(&masterv->refcnt)) {
        // Unlinked from the hash and the list first, so no new reader finds it; readers that
        // already hold it are covered by the grace period before the free.
        rhashtable_remove_fast(&vg->vlan_hash, &masterv->vnode, br_vlan_rht_params);
        __vlan_del_list(masterv);
        br_multicast_toggle_one_vlan(masterv, false);
        br_multicast_ctx_deinit(&masterv->br_mcast_ctx);
        call_rcu(&masterv->rcu, br_master_vlan_rcu_free);
    }
}

void nbp_vlan_rcu_free(rcu_head* rcu)
{
    net_bridge_vlan* v = container_of(rcu, net_bridge_vlan, rcu);
    WARN_ON(br_vlan_is_master(v));
    // Without this flag v->stats points at the bridge entry's block, which br_master_vlan_rcu_free
    // releases; freeing it here as well would be a double free.
    if (v->priv_flags & BR_VLFLAG_PER_PORT_STATS)
        kfree(v->stats);
    kfree(v);
}

// The common add. The entry has its VID and owner; it is published only
// when complete, and every step is undone on failure.
int __vlan_add(net_bridge_vlan* v, u16 flags, netlink_ext_ack* extack)
{
    net_bridge_vlan* masterv = nullptr;
    net_bridge_port* p = nullptr;
    net_bridge_vlan_group* vg;
    net_device* dev;
    net_bridge* br;
    int err;

    // The two owners differ in which device and group they use. p stays null for a bridge entry,
    // and the rest of the function, the undo path included, branches on that.
    if (br_vlan_is_master(v)) {
        br = v->br;
        dev = br->dev;
        vg = br_vlan_group(br);
    } else {
        p = v->port;
        br = p->br;
        dev = p->dev;
        vg = nbp_vlan_group(p);
    }

    if (p) {
        err = __vlan_vid_add(dev, br, v, flags, extack);
        if (err)
            goto out;
        // With the MASTER flag the port's VID is also added to the bridge itself as a real bridge
        // entry. Without it, br_vlan_get_master below makes a hidden one if the VID is new.
        if (flags & BRIDGE_VLAN_INFO_MASTER) {
            bool changed;
            err = br_vlan_add(br, v->vid, u16(flags | BRIDGE_VLAN_INFO_BRENTRY), &changed, extack);
            if (err)
                goto out_filt;
            if (changed)
                br_vlan_notify(br, nullptr, v->vid, 0, RTM_NEWVLAN);
        }
        masterv = br_vlan_get_master(br, v->vid, extack);
        if (!masterv) {
            err = -ENOMEM;
            goto out_filt;
        }
        v->brvlan = masterv;
        // The option is read once per entry and its result kept in priv_flags, so the free path
        // follows what was allocated and not the option's later value. br_vlan_set_stats_per_port
        // refuses a change while a port group has entries in use.
        if (br_opt_get(br, BROPT_VLAN_STATS_PER_PORT)) {
            v->stats = static_cast<pcpu_sw_netstats*>(kzalloc(sizeof(pcpu_sw_netstats), GFP_KERNEL));
            if (!v->stats) {
                err = -ENOMEM;
                goto out_filt;
            }
            v->priv_flags |= BR_VLFLAG_PER_PORT_STATS;
        } else {
            v->stats = masterv->stats;
        }
        br_multicast_port_ctx_init(p, v, &v->port_mcast_ctx);
    } else {
        // A hidden context is not announced to the switch driver at this point. br_vlan_add does
        // that later, if the entry is turned into a bridge entry.
        if (br_vlan_should_use(v)) {
            err = br_switchdev_port_vlan_add(dev, v->vid, flags, false, extack);
            if (err && err != -EOPNOTSUPP)
                goto out;
        }
        br_multicast_ctx_init(br, v, &v->br_mcast_ctx);
        v->priv_flags |= BR_VLFLAG_GLOBAL_MCAST_ENABLED;
    }

    // Entries in use get the device's own address in the forwarding table for this VID and count
    // in num_vlans. Hidden contexts get neither, and the undo path and __vlan_del apply the same
    // test so the count stays balanced.
    if (br_vlan_should_use(v)) {
        err = br_fdb_add_local(br, p, dev->dev_addr, v->vid);
        if (err) {
            pr_err("%s: failed insert local address into bridge forwarding table\n", br->dev->name);
            goto out_filt;
        }
        vg->num_vlans++;
    }

    // The state has to be in place before the insert below, as lookups can then find the entry and
    // read it. __vlan_add_flags also copies it into the group if this entry becomes the PVID.
    if (br_opt_get(br, BROPT_MST_ENABLED)) {
        br_mst_vlan_init_state(v);
    } else {
        v->msti = 0;
        v->state = BR_STATE_FORWARDING;
    }

    // The insert fails if the VID is already present, so a group cannot hold two entries for one
    // VID. From here on the data path can find the entry, and no later step can fail.
    err = rhashtable_lookup_insert_fast(&vg->vlan_hash, &v->vnode, br_vlan_rht_params);
    if (err)
        goto out_fdb_insert;

    __vlan_add_list(v);
    __vlan_add_flags(v, flags);
    br_multicast_toggle_one_vlan(v, true);

    // A new port entry may be the first one on an up port for this VID, which can turn on the
    // carrier of a VLAN device bound to the bridge.
    if (p)
        br_vlan_bound_carrier_update(br, v->vid);
out:
    return err;

// The labels undo in reverse order and fall through: a failed insert removes the local address and
// the count, then goes on to the filter and the master reference. The entry itself is left to the
// caller to free.
out_fdb_insert:
    if (br_vlan_should_use(v)) {
        br_fdb_find_delete_local(br, p, dev->dev_addr, v->vid);
        vg->num_vlans--;
    }

out_filt:
    if (p) {
        __vlan_vid_del(dev, br, v);
        if (masterv) {
            // Only a block of the entry's own is freed; a shared one still belongs to masterv. The
            // pointers and the flag are cleared before the caller frees the entry, and the block
            // must go before the reference is put.
            if (v->stats && masterv->stats != v->stats)
                kfree(v->stats);
            v->stats = nullptr;
            v->priv_flags &= u16(~BR_VLFLAG_PER_PORT_STATS);
            br_vlan_put_master(masterv);
            v->brvlan = nullptr;
        }
    } else {
        (void)br_switchdev_port_vlan_del(dev, v->vid);
    }
    goto out;
}

// The common delete.
int __vlan_del(net_bridge_vlan* v)
{
    net_bridge_vlan* masterv = v;
    net_bridge_vlan_group* vg;
    net_bridge_port* p = nullptr;
    int err = 0;

    if (br_vlan_is_master(v)) {
        vg = br_vlan_group(v->br);
    } else {
        p = v->port;
        vg = nbp_vlan_group(p);
        masterv = v->brvlan;
    }

    // The PVID goes first, so untagged frames stop being assigned to this VID before its entry is
    // taken away.
    __vlan_delete_pvid(vg, v->vid);
    if (p) {
        err = __vlan_vid_del(p->dev, p->br, v);
        if (err)
            return err;
    } else {
        err = br_switchdev_port_vlan_del(v->br->dev, v->vid);
        if (err && err != -EOPNOTSUPP)
            return err;
        err = 0;
    }

    if (br_vlan_should_use(v)) {
        // A master entry that stays as the port entries' shared context
        // stops its own queries with its bridge-entry flag.
        if (!p)
            br_multicast_toggle_one_vlan(v, false);
        // Clearing the flag turns a bridge entry into hidden context for any ports still using it.
        // If none are left, br_vlan_put_master below removes it entirely.
        v->flags &= u16(~BRIDGE_VLAN_INFO_BRENTRY);
        vg->num_vlans--;
    }

    if (p) {
        vlan_tunnel_info_del(vg, v);
        // The entry leaves the hash and the list before the carrier update, because that update
        // looks the VID up on the ports and must no longer count this one.
        rhashtable_remove_fast(&vg->vlan_hash, &v->vnode, br_vlan_rht_params);
        __vlan_del_list(v);
        br_vlan_bound_carrier_update(p->br, v->vid);
        br_multicast_toggle_one_vlan(v, false);
        br_multicast_port_ctx_deinit(&v->port_mcast_ctx);
        call_rcu(&v->rcu, nbp_vlan_rcu_free);
    }

    // For a port entry this returns the reference taken in __vlan_add; for a bridge entry masterv
    // is v itself and its own reference goes. After this call v may be queued for freeing, so it
    // must not be touched.
    br_vlan_put_master(masterv);
    return err;
}

void __vlan_group_free(net_bridge_vlan_group* vg)
{
    WARN_ON(!list_empty(&vg->vlan_list));
    rhashtable_destroy(&vg->vlan_hash);
    vlan_tunnel_deinit(vg);
    kfree(vg);
}

// Deletes every entry, notifying each run of consecutive VIDs once.
void __vlan_flush(const net_bridge* br, const net_bridge_port* p, net_bridge_vlan_group* vg)
{
    u16 v_start = 0, v_end = 0;
    // Clears whatever PVID the group has before the loop, so untagged frames lose their VID at
    // once and not when the loop reaches that entry.
    __vlan_delete_pvid(vg, vg->pvid);
    net_bridge_vlan* vlan;
    net_bridge_vlan* tmp;
    list_for_each_entry_safe(vlan, tmp, &vg->vlan_list, vlist) {
        // Zero marks that no run has started. With VIDs 10, 11, 12 and 20, the run grows to 10-12,
        // is reported when 20 breaks it, and 20 is reported after the loop as a run of its own.
        if (!v_start) {
            v_start = v_end = vlan->vid;
        } else if (vlan->vid - v_end != 1) {
            br_vlan_notify(br, p, v_start, v_end, RTM_DELVLAN);
            v_start = v_end = vlan->vid;
        } else {
            v_end = vlan->vid;
        }
        // The VID is copied because the error message needs it after __vlan_del, which may already
        // have handed the entry over for freeing.
        const u16 vid = vlan->vid;
        int err = __vlan_del(vlan);
        if (err) {
            if (p)
                pr_err("%s: port %u(%s) failed to delete vlan %d: %pe\n", br->dev->name, unsigned(p->port_no),
                       p->dev->name, int(vid), ERR_PTR<void>(err));
            else
                pr_err("%s: failed to delete vlan %d: %pe\n", br->dev->name, int(vid), ERR_PTR<void>(err));
        }
    }
    if (v_start)
        br_vlan_notify(br, p, v_start, v_end, RTM_DELVLAN);
}

// Failure has two forms: null when the group itself cannot be allocated, an error pointer when the
// hash or the tunnel part fails. Callers have to test for both.
net_bridge_vlan_group* br_vlan_group_alloc()
{
    auto* vg = static_cast<net_bridge_vlan_group*>(kzalloc(sizeof(net_bridge_vlan_group), GFP_KERNEL));
    if (!vg)
        return nullptr;
    int err = rhashtable_init(&vg->vlan_hash, &br_vlan_rht_params);
    if (err) {
        kfree(vg);
        return ERR_PTR<net_bridge_vlan_group>(err);
    }
    err = vlan_tunnel_init(vg);
    if (err) {
        rhashtable_destroy(&vg->vlan_hash);
        kfree(vg);
        return ERR_PTR<net_bridge_vlan_group>(err);
    }
    INIT_LIST_HEAD(&vg->vlan_list);
    return vg;
}

// The sequence count brackets the update so that br_vlan_get_stats can detect it and retry,
// instead of reading a packet count that does not match its byte count.
void br_vlan_count(pcpu_sw_netstats* stats, unsigned len, bool rx)
{
    write_seqcount_begin(&stats->syncp);
    if (rx) {
        stats->rx_packets++;
        stats->rx_bytes += len;
    } else {
        stats->tx_packets++;
        stats->tx_bytes += len;
    }
    write_seqcount_end(&stats->syncp);
}

// Writes an out-of-band tag of a foreign protocol back into the frame
// behind the Ethernet addresses; data stays behind the (now outer) link
// header. False when the frame was freed.
bool br_vlan_tag_to_frame(sk_buff* skb)
{
    const unsigned mac_room = unsigned(skb_mac_header(skb) - skb->head);
    // Writing needs 4 free bytes before the link header and a header that is not shared with a
    // clone. The copy adds headroom only if it is short of that.
    if (mac_room < VLAN_HLEN || skb_header_cloned(skb)) {
        if (pskb_expand_head(skb, mac_room < VLAN_HLEN ? 64 : 0, 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return false;
        }
    }
    // Read after the possible reallocation, which may have moved the buffer. Moving the two
    // addresses 4 bytes forward opens a gap between them and the old EtherType, which takes the
    // protocol and the TCI.
    u8* mac = skb_mac_header(skb);
    memmove(mac - VLAN_HLEN, mac, 2 * ETH_ALEN);
    skb->mac_header = u16(skb->mac_header - VLAN_HLEN);
    mac -= VLAN_HLEN;
    const be16 proto = skb->vlan_proto;
    const be16 tci = cpu_to_be16(skb->vlan_tci);
    memcpy(mac + 2 * ETH_ALEN, &proto, 2);
    memcpy(mac + 2 * ETH_ALEN + 2, &tci, 2);
    // data moves to the tag's TCI, as for a frame received with the tag in
    // its bytes.
    skb_push(skb, VLAN_HLEN);
    // A complete checksum covers the bytes from data onwards, so the 4 bytes just uncovered by the
    // push have to be added to it.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(skb->csum, csum_partial(skb->data, VLAN_HLEN, 0));
    skb->protocol = proto;
    skb->mac_len = u16(skb->mac_len ? skb->mac_len : ETH_HLEN);
    // Clears protocol and TCI together, so the frame no longer carries an offloaded tag and the
    // bridge can attach its own.
    skb->vlan_all = 0;
    return true;
}

// Assigns the frame to a VID and decides whether it may enter. On false the frame has been freed,
// so the caller must not use it again. skb is a reference because removing an in-frame tag may
// replace the buffer. state comes in as the port's state and is narrowed to the VLAN's state only
// when the port is forwarding.
bool __allowed_ingress(const net_bridge* br, net_bridge_vlan_group* vg, sk_buff*& skb, u16* vid, u8* state,
                       net_bridge_vlan** vlan)
{
    pcpu_sw_netstats* stats;
    net_bridge_vlan* v;
    bool tagged;

    BR_INPUT_SKB_CB(skb)->vlan_filtered = true;
    // An in-frame tag of the bridge's protocol becomes the offloaded one.
    if (unlikely(!skb_vlan_tag_present(skb) && skb->protocol == br->vlan_proto)) {
        skb = skb_vlan_untag(skb);
        if (unlikely(!skb))
            return false;
    }

    if (!skb_vlan_tag_present(skb)) {
        *vid = 0;
        tagged = false;
    } else {
        *vid = u16(skb->vlan_tci & VLAN_VID_MASK);
        tagged = true;
        if (unlikely(skb->vlan_proto != br->vlan_proto)) {
            // A tag of the other protocol is payload here: the frame is
            // untagged for this bridge.
            if (!br_vlan_tag_to_frame(skb))
                return false;
            *vid = 0;
            tagged = false;
        }
    }

    if (!*vid) {
        const u16 pvid = br_get_pvid(vg);
        if (!pvid)
            goto drop;
        *vid = pvid;
        if (likely(!tagged))
            __vlan_hwaccel_put_tag(skb, br->vlan_proto, pvid);
        else
            skb->vlan_tci |= pvid;

        // Nothing further needs the entry here, so the hash lookup is skipped and the state comes
        // from the group's copy. The caller's vlan pointer then stays null although the frame is
        // accepted.
        if (!br_opt_get(br, BROPT_VLAN_STATS_ENABLED) && !br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) {
            if (*state == BR_STATE_FORWARDING) {
                *state = READ_ONCE(vg->pvid_state);
                if (!br_vlan_state_allowed(*state, true))
                    goto drop;
            }
            return true;
        }
    }
    v = br_vlan_find(vg, *vid);
    // A hidden context is found by the lookup but does not count as membership, so the frame is
    // dropped as if the VID were missing.
    if (!v || !br_vlan_should_use(v))
        goto drop;

    if (*state == BR_STATE_FORWARDING) {
        *state = READ_ONCE(v->state);
        if (!br_vlan_state_allowed(*state, true))
            goto drop;
    }

    if (br_opt_get(br, BROPT_VLAN_STATS_ENABLED)) {
        stats = this_cpu_ptr(v->stats);
        br_vlan_count(stats, skb->len, true);
    }
    *vlan = v;
    return true;

drop:
    kfree_skb(skb);
    return false;
}

}  // namespace

net_bridge_vlan* br_vlan_find(net_bridge_vlan_group* vg, u16 vid)
{
    // Ports and bridges without a group are treated as having no VLANs, so callers may pass the
    // group pointer unchecked.
    if (!vg)
        return nullptr;
    return static_cast<net_bridge_vlan*>(rhashtable_lookup_fast(&vg->vlan_hash, &vid, br_vlan_rht_params));
}

bool br_allowed_ingress(const net_bridge* br, net_bridge_vlan_group* vg, sk_buff*& skb, u16* vid, u8* state,
                        net_bridge_vlan** vlan)
{
    *vlan = nullptr;
    // With filtering off the frame is marked as unfiltered and vid is left as the caller set it.
    // br_allowed_egress and br_handle_vlan go by this mark and not by the option, so a frame keeps
    // the treatment it got on entry even if the option changes meanwhile.
    if (!br_opt_get(br, BROPT_VLAN_ENABLED)) {
        BR_INPUT_SKB_CB(skb)->vlan_filtered = false;
        return true;
    }
    return __allowed_ingress(br, vg, skb, vid, state, vlan);
}

bool br_allowed_egress(net_bridge_vlan_group* vg, const sk_buff* skb)
{
    if (!BR_INPUT_SKB_CB(const_cast<sk_buff*>(skb))->vlan_filtered)
        return true;
    // A frame without a tag gives VID 0, so the check then depends on whether the group has an
    // entry for VID 0.
    const u16 vid = skb_vlan_tag_present(skb) ? u16(skb->vlan_tci & VLAN_VID_MASK) : 0;
    const net_bridge_vlan* v = br_vlan_find(vg, vid);
    return v && br_vlan_should_use(v) && br_vlan_state_allowed(READ_ONCE(v->state), false);
}

// Repeats the VID choice of the ingress check without changing, counting or freeing the frame. The
// result goes into vid, which is left alone when filtering is off.
bool br_should_learn(net_bridge_port* p, sk_buff* skb, u16* vid)
{
    net_bridge* br = p->br;
    if (!br_opt_get(br, BROPT_VLAN_ENABLED))
        return true;
    net_bridge_vlan_group* vg = nbp_vlan_group_rcu(p);
    if (!vg || !vg->num_vlans)
        return false;
    // A tag of the other protocol is ignored here, just as ingress treats it as payload, and the
    // frame falls under the PVID.
    if (skb_vlan_tag_present(skb) && skb->vlan_proto == br->vlan_proto)
        *vid = u16(skb->vlan_tci & VLAN_VID_MASK);
    else
        *vid = 0;
    if (!*vid) {
        *vid = br_get_pvid(vg);
        return *vid && br_vlan_state_allowed(READ_ONCE(vg->pvid_state), true);
    }
    const net_bridge_vlan* v = br_vlan_find(vg, *vid);
    return v && br_vlan_state_allowed(READ_ONCE(v->state), true);
}

// Prepares a frame for leaving through a port, or for the bridge device when p is null. Null is
// returned when the frame was freed, so the caller has to go on with the returned pointer.
sk_buff* br_handle_vlan(net_bridge* br, const net_bridge_port* p, net_bridge_vlan_group* vg, sk_buff* skb)
{
    if (!BR_INPUT_SKB_CB(skb)->vlan_filtered)
        return skb;
    const u16 vid = skb_vlan_tag_present(skb) ? u16(skb->vlan_tci & VLAN_VID_MASK) : 0;
    net_bridge_vlan* v = br_vlan_find(vg, vid);
    if (!v || !br_vlan_should_use(v)) {
        // A promiscuous bridge device sees every frame of its own.
        if ((br->dev->flags & IFF_PROMISC) && skb->dev == br->dev)
            return skb;
        kfree_skb(skb);
        return nullptr;
    }
    if (br_opt_get(br, BROPT_VLAN_STATS_ENABLED))
        br_vlan_count(this_cpu_ptr(v->stats), skb->len, false);
    // The tag is left on when the switch does the transmit forwarding, since the hardware needs
    // the VID to forward by and handles the tag per port itself.
    if ((v->flags & BRIDGE_VLAN_INFO_UNTAGGED) && !br_switchdev_frame_uses_tx_fwd_offload(skb))
        skb->vlan_all = 0;
    if (p && (p->flags & BR_VLAN_TUNNEL) && br_handle_egress_vlan_tunnel(skb, v)) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

void br_vlan_get_stats(const net_bridge_vlan* v, pcpu_sw_netstats* stats)
{
    memset(stats, 0, sizeof *stats);
    // One block per processor: this system has one.
    const pcpu_sw_netstats* cpu = per_cpu_ptr(v->stats, 0);
    u64 rxp, rxb, txp, txb;
    unsigned start;
    // The values go into locals first and are added after the loop, so a retry caused by a
    // concurrent update starts over and counts nothing twice.
    do {
        start = read_seqcount_begin(&cpu->syncp);
        rxp = cpu->rx_packets;
        rxb = cpu->rx_bytes;
        txp = cpu->tx_packets;
        txb = cpu->tx_bytes;
    } while (read_seqcount_retry(&cpu->syncp, start));
    stats->rx_packets += rxp;
    stats->rx_bytes += rxb;
    stats->tx_packets += txp;
    stats->tx_bytes += txb;
}

int br_vlan_add(net_bridge* br, u16 vid, u16 flags, bool* changed, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    *changed = false;
    net_bridge_vlan_group* vg = br_vlan_group(br);
    net_bridge_vlan* vlan = br_vlan_find(vg, vid);
    if (vlan) {
        if (br_vlan_is_brentry(vlan)) {
            // Only the flags can change.
            if (__vlan_flags_would_change(vlan, flags)) {
                // The driver is asked before anything is changed, so a refusal leaves the entry
                // and the group as they were.
                int ret = br_switchdev_port_vlan_add(br->dev, vid, flags, true, extack);
                if (ret && ret != -EOPNOTSUPP)
                    return ret;
                __vlan_add_flags(vlan, flags);
                *changed = true;
            } else {
                __vlan_add_flags(vlan, flags);
            }
            return 0;
        }
        // The hidden context of port entries becomes a bridge entry.
        if (!(flags & BRIDGE_VLAN_INFO_BRENTRY))
            return -EINVAL;
        int ret = br_switchdev_port_vlan_add(br->dev, vid, flags, false, extack);
        if (ret && ret != -EOPNOTSUPP)
            return ret;
        ret = br_fdb_add_local(br, nullptr, br->dev->dev_addr, vid);
        if (ret) {
            pr_err("%s: failed to insert local address into bridge forwarding table\n", br->dev->name);
            (void)br_switchdev_port_vlan_del(br->dev, vid);
            return ret;
        }
        // The bridge's own use is one more reference beside those of the ports: a context shared
        // by two ports goes from 2 to 3, and a later br_vlan_delete takes it back to 2.
        refcount_inc(&vlan->refcnt);
        vlan->flags |= BRIDGE_VLAN_INFO_BRENTRY;
        vg->num_vlans++;
        *changed = true;
        br_multicast_toggle_one_vlan(vlan, true);
        __vlan_add_flags(vlan, flags);
        return 0;
    }

    vlan = static_cast<net_bridge_vlan*>(kzalloc(sizeof(net_bridge_vlan), GFP_KERNEL));
    if (!vlan)
        return -ENOMEM;
    vlan->stats = static_cast<pcpu_sw_netstats*>(kzalloc(sizeof(pcpu_sw_netstats), GFP_KERNEL));
    if (!vlan->stats) {
        kfree(vlan);
        return -ENOMEM;
    }
    vlan->vid = vid;
    // The PVID bit is kept out of the entry's flags because the group alone records the PVID;
    // __vlan_add receives the full flags and applies it there.
    vlan->flags = u16((flags | BRIDGE_VLAN_INFO_MASTER) & ~BRIDGE_VLAN_INFO_PVID);
    vlan->br = br;
    if (flags & BRIDGE_VLAN_INFO_BRENTRY)
        refcount_set(&vlan->refcnt, 1);
    int ret = __vlan_add(vlan, flags, extack);
    // A failed __vlan_add never put the entry in the hash or the list, so it can be freed
    // directly, without a grace period.
    if (ret) {
        kfree(vlan->stats);
        kfree(vlan);
    } else {
        *changed = true;
    }
    return ret;
}

int br_vlan_delete(net_bridge* br, u16 vid)
{
    ASSERT_RTNL();
    net_bridge_vlan_group* vg = br_vlan_group(br);
    net_bridge_vlan* v = br_vlan_find(vg, vid);
    // A hidden context is reported as missing: it belongs to the port entries and goes away with
    // the last of them.
    if (!v || !br_vlan_is_brentry(v))
        return -ENOENT;
    br_fdb_find_delete_local(br, nullptr, br->dev->dev_addr, vid);
    br_fdb_delete_by_port(br, nullptr, vid, 0);
    return __vlan_del(v);
}

int nbp_vlan_add(net_bridge_port* port, u16 vid, u16 flags, bool* changed, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    *changed = false;
    net_bridge_vlan* vlan = br_vlan_find(nbp_vlan_group(port), vid);
    if (vlan) {
        const bool would_change = __vlan_flags_would_change(vlan, flags);
        if (would_change) {
            int ret = br_switchdev_port_vlan_add(port->dev, vid, flags, true, extack);
            if (ret && ret != -EOPNOTSUPP)
                return ret;
        }
        __vlan_add_flags(vlan, flags);
        *changed = would_change;
        return 0;
    }
    vlan = static_cast<net_bridge_vlan*>(kzalloc(sizeof(net_bridge_vlan), GFP_KERNEL));
    if (!vlan)
        return -ENOMEM;
    // The MASTER flag is not stored in the entry even if the caller passed it, since that flag
    // would make this a bridge entry. __vlan_add gets it as an argument only.
    vlan->vid = vid;
    vlan->port = port;
    int ret = __vlan_add(vlan, flags, extack);
    if (ret)
        kfree(vlan);
    else
        *changed = true;
    return ret;
}

int nbp_vlan_delete(net_bridge_port* port, u16 vid)
{
    ASSERT_RTNL();
    net_bridge_vlan* v = br_vlan_find(nbp_vlan_group(port), vid);
    if (!v)
        return -ENOENT;
    // The forwarding entries go first, while the VLAN entry is still there to match them.
    br_fdb_find_delete_local(port->br, port, port->dev->dev_addr, vid);
    br_fdb_delete_by_port(port->br, port, vid, 0);
    return __vlan_del(v);
}

int br_vlan_init(net_bridge* br)
{
    net_bridge_vlan_group* vg = br_vlan_group_alloc();
    if (!vg)
        return -ENOMEM;
    if (IS_ERR(vg))
        return int(PTR_ERR(vg));
    br->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    br->default_pvid = 1;
    // Only the empty group is set up here. The default PVID's entry is added when the bridge
    // device is registered, in br_vlan_bridge_event.
    rcu_assign_pointer(br->vlgrp, vg);
    return 0;
}

void br_vlan_flush(net_bridge* br)
{
    ASSERT_RTNL();
    net_bridge_vlan_group* vg = br_vlan_group(br);
    if (!vg)
        return;
    __vlan_flush(br, nullptr, vg);
    // The order matters: entries are deleted while the group can still be looked up, then the
    // pointer is cleared, and only after readers of the old pointer have finished is the group
    // freed.
    RCU_INIT_POINTER(br->vlgrp, static_cast<net_bridge_vlan_group*>(nullptr));
    synchronize_rcu();
    __vlan_group_free(vg);
}

int nbp_vlan_init(net_bridge_port* p, netlink_ext_ack* extack)
{
    switchdev_attr attr{};
    attr.orig_dev = p->br->dev;
    attr.id = SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING;
    attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP;
    attr.u.vlan_filtering = br_opt_get(p->br, BROPT_VLAN_ENABLED);
    int ret = switchdev_port_attr_set(p->dev, &attr, extack);
    if (ret && ret != -EOPNOTSUPP)
        return ret;

    net_bridge_vlan_group* vg = br_vlan_group_alloc();
    if (!vg)
        return -ENOMEM;
    if (IS_ERR(vg))
        return int(PTR_ERR(vg));
    // The group has to be published before the default PVID is added, because nbp_vlan_add and
    // __vlan_add find it through the port.
    rcu_assign_pointer(p->vlgrp, vg);
    if (p->br->default_pvid) {
        bool changed;
        ret = nbp_vlan_add(p, p->br->default_pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &changed,
                           extack);
        if (ret) {
            RCU_INIT_POINTER(p->vlgrp, static_cast<net_bridge_vlan_group*>(nullptr));
            synchronize_rcu();
            __vlan_group_free(vg);
            return ret;
        }
        br_vlan_notify(p->br, p, p->br->default_pvid, 0, RTM_NEWVLAN);
    }
    return 0;
}

void nbp_vlan_flush(net_bridge_port* port)
{
    ASSERT_RTNL();
    net_bridge_vlan_group* vg = nbp_vlan_group(port);
    if (!vg)
        return;
    __vlan_flush(port->br, port, vg);
    RCU_INIT_POINTER(port->vlgrp, static_cast<net_bridge_vlan_group*>(nullptr));
    synchronize_rcu();
    __vlan_group_free(vg);
}

}  // namespace orvek

// ---- Getters for drivers ----

namespace orvek {

namespace {

// The bridge port behind dev (its receive handler is the bridge's); with
// rtnl also its bridge-port flag.
net_bridge_port* br_vlan_port_of(const net_device* dev, bool rtnl)
{
    void* h = READ_ONCE(dev->rx_handler);
    // The handler is checked before its data is used: the same field holds another type when some
    // other driver has claimed the device.
    if (!h || h != reinterpret_cast<void*>(br_get_rx_handler(dev)))
        return nullptr;
    if (rtnl && !netif_is_bridge_port(dev))
        return nullptr;
    return static_cast<net_bridge_port*>(rcu_dereference(dev->rx_handler_data));
}

// The VLAN group of a bridge or port device; false for other devices.
bool br_vlan_dev_group(const net_device* dev, bool rtnl, net_bridge_vlan_group** vg)
{
    if (netif_is_bridge_master(dev)) {
        const net_bridge* br = static_cast<const net_bridge*>(netdev_priv(dev));
        *vg = rtnl ? br_vlan_group(br) : br_vlan_group_rcu(br);
        return true;
    }
    net_bridge_port* p = br_vlan_port_of(dev, rtnl);
    if (!p)
        return false;
    *vg = rtnl ? nbp_vlan_group(p) : nbp_vlan_group_rcu(p);
    return true;
}

int br_vlan_get_pvid_common(const net_device* dev, bool rtnl, u16* p_pvid)
{
    net_bridge_vlan_group* vg;
    // Both lookups depend on the caller's locking: rtnl true needs the RTNL lock, false needs an
    // RCU read section.
    if (!br_vlan_dev_group(dev, rtnl, &vg))
        return -EINVAL;
    *p_pvid = br_get_pvid(vg);
    return 0;
}

int br_vlan_get_info_common(const net_device* dev, bool rtnl, u16 vid, bridge_vlan_info* p_vinfo)
{
    net_bridge_vlan_group* vg;
    if (!br_vlan_dev_group(dev, rtnl, &vg))
        return -EINVAL;
    const net_bridge_vlan* v = br_vlan_find(vg, vid);
    if (!v)
        return -ENOENT;
    p_vinfo->vid = vid;
    p_vinfo->flags = v->flags;
    // The entry's own flags lack the PVID bit, so it is put back from the group for the caller.
    if (vid == br_get_pvid(vg))
        p_vinfo->flags |= BRIDGE_VLAN_INFO_PVID;
    return 0;
}

}  // namespace

int br_vlan_get_pvid(const net_device* dev, u16* p_pvid)
{
    ASSERT_RTNL();
    return br_vlan_get_pvid_common(dev, true, p_pvid);
}

int br_vlan_get_pvid_rcu(net_device* dev, u16* p_pvid)
{
    return br_vlan_get_pvid_common(dev, false, p_pvid);
}

int br_vlan_get_info(const net_device* dev, u16 vid, bridge_vlan_info* p_vinfo)
{
    ASSERT_RTNL();
    return br_vlan_get_info_common(dev, true, vid, p_vinfo);
}

int br_vlan_get_info_rcu(const net_device* dev, u16 vid, bridge_vlan_info* p_vinfo)
{
    return br_vlan_get_info_common(dev, false, vid, p_vinfo);
}

int br_vlan_get_proto(const net_device* dev, u16* p_proto)
{
    if (!netif_is_bridge_master(dev))
        return -EINVAL;
    *p_proto = be16_to_cpu(static_cast<const net_bridge*>(netdev_priv(dev))->vlan_proto);
    return 0;
}

EXPORT_SYMBOL(br_vlan_get_info);
EXPORT_SYMBOL(br_vlan_get_info_rcu);
EXPORT_SYMBOL(br_vlan_get_proto);
EXPORT_SYMBOL(br_vlan_get_pvid);
EXPORT_SYMBOL(br_vlan_get_pvid_rcu);

}  // namespace orvek
