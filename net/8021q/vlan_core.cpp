// The VLAN state every VLAN user of a real device shares: the VIDs held on
// it (each first holder programs the device's receive filter, the last one
// removes it), the table of VLAN devices stacked on it, the lookups of the
// bridge and switch layers, the receive step that hands a tagged frame to
// its VLAN device, and the receive offloads of tagged frames.
//
// Locking: writers hold the RTNL; vlan_do_receive and the deep lookup read
// under RCU, and the record is freed after a grace period.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/init.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "vlan.h"

namespace orvek {

namespace {

// Whether the device's receive filter takes VIDs of this protocol.
bool vlan_hw_filter_capable(const net_device* dev, be16 proto)
{
    // The two tag protocols have separate filter bits, CTAG for 802.1Q and STAG for 802.1ad, so a
    // device may filter one and not the other. Any other protocol counts as unfiltered.
    if (proto == cpu_to_be16(ETH_P_8021Q))
        return dev->features & NETIF_F_HW_VLAN_CTAG_FILTER;
    if (proto == cpu_to_be16(ETH_P_8021AD))
        return dev->features & NETIF_F_HW_VLAN_STAG_FILTER;
    return false;
}

int vlan_add_rx_filter_info(net_device* dev, be16 proto, u16 vid)
{
    // Without the matching filter there is nothing to program and a hold on the VID is pure
    // bookkeeping, so this succeeds. The test comes before the presence test, so such a device
    // gives 0 even while it is absent.
    if (!vlan_hw_filter_capable(dev, proto))
        return 0;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->netdev_ops->ndo_vlan_rx_add_vid(dev, proto, vid);
}

int vlan_kill_rx_filter_info(net_device* dev, be16 proto, u16 vid)
{
    // Same tests in the same order as the add, so with unchanged feature bits a VID recorded
    // without calling the driver is also removed without calling it.
    if (!vlan_hw_filter_capable(dev, proto))
        return 0;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->netdev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid);
}

vlan_real_info* vlan_info_alloc(net_device* dev)
{
    // The zeroed memory gives an empty device table and nr_vids of 0. The record stays private to
    // the caller until it is stored in dev->vlan_info.
    auto* info = static_cast<vlan_real_info*>(kzalloc(sizeof(vlan_real_info), GFP_KERNEL));
    if (!info)
        return nullptr;
    info->real_dev = dev;
    INIT_LIST_HEAD(&info->vid_list);
    return info;
}

void vlan_info_free(vlan_real_info* info)
{
    // Parts of the table that were never allocated are null, which kfree accepts. VID entries are
    // not freed here: vlan_vid_del hands the record over only once nr_vids has reached 0.
    for (auto& proto_arrays : info->grp.vlan_devices_arrays)
        for (net_device** array : proto_arrays)
            kfree(array);
    kfree(info);
}

void vlan_info_rcu_free(rcu_callback* rcu) { vlan_info_free(container_of(rcu, vlan_real_info, rcu)); }

vlan_vid_info* vlan_vid_info_get(vlan_real_info* info, be16 proto, u16 vid)
{
    // Both values must match: VID 5 under 802.1Q and VID 5 under 802.1ad are two entries with
    // separate counts.
    for (vlan_vid_info& v : list_entries<&vlan_vid_info::list>(&info->vid_list))
        if (v.proto == proto && v.vid == vid)
            return &v;
    return nullptr;
}

int __vlan_vid_add(vlan_real_info* info, be16 proto, u16 vid, vlan_vid_info** pvid_info)
{
    // Memory comes before the device call, so running out leaves the filter untouched, and a
    // refusal by the driver leaves neither an entry nor a count behind. The refcount stays 0 here;
    // vlan_vid_add raises it.
    auto* vid_info = static_cast<vlan_vid_info*>(kzalloc(sizeof(vlan_vid_info), GFP_KERNEL));
    if (!vid_info)
        return -ENOMEM;
    vid_info->proto = proto;
    vid_info->vid = vid;
    int err = vlan_add_rx_filter_info(info->real_dev, proto, vid);
    if (err) {
        kfree(vid_info);
        return err;
    }
    list_add(&vid_info->list, &info->vid_list);
    info->nr_vids++;
    *pvid_info = vid_info;
    return 0;
}

void __vlan_vid_del(vlan_real_info* info, vlan_vid_info* vid_info)
{
    net_device* dev = info->real_dev;
    int err = vlan_kill_rx_filter_info(dev, vid_info->proto, vid_info->vid);
    // A failure is only reported, and not even that while the device unregisters. The entry is
    // dropped either way, which keeps the list and nr_vids in step.
    if (err && dev->reg_state != NETREG_UNREGISTERING)
        netdev_warn(dev, "failed to kill vid %04x/%d\n", unsigned(be16_to_cpu(vid_info->proto)), vid_info->vid);
    list_del(&vid_info->list);
    kfree(vid_info);
    info->nr_vids--;
}

// Walks back from entry towards the list head, dropping every earlier
// entry that qualifies.
template <typename Qualifies, typename Undo>
void vlan_walk_back(vlan_real_info* info, vlan_vid_info* entry, Qualifies qualifies, Undo undo)
{
    // Starting at the predecessor leaves out entry itself, whose add failed and left nothing to
    // undo. With A, B, C in list order and C failing, B is undone first, then A. The undo must not
    // unlink v from this list, because the loop still reads pos->prev afterwards.
    for (list_head* pos = entry->list.prev; pos != &info->vid_list; pos = pos->prev) {
        vlan_vid_info* v = container_of(pos, vlan_vid_info, list);
        if (qualifies(v))
            undo(v);
    }
}

}  // namespace

ORVEK_C_BEGIN

void vlan_proto_idx_warn(be16 proto)
{
    WARN_ONCE(1, "invalid VLAN protocol: 0x%04x", unsigned(be16_to_cpu(proto)));
}

// Takes one hold on the pair; each success needs one vlan_vid_del. Three adds leave a refcount of
// 3 after a single filter update, and only the third delete removes the filter again.
int vlan_vid_add(net_device* dev, be16 proto, u16 vid)
{
    ASSERT_RTNL();
    vlan_real_info* info = vlan_info_of(dev);
    bool created = false;
    if (!info) {
        info = vlan_info_alloc(dev);
        if (!info)
            return -ENOMEM;
        created = true;
    }
    vlan_vid_info* vid_info = vlan_vid_info_get(info, proto, vid);
    if (!vid_info) {
        int err = __vlan_vid_add(info, proto, vid, &vid_info);
        if (err) {
            // A record made by this call is unpublished and has no device arrays yet, so a plain
            // kfree is enough. An older record still serves other VIDs and must stay.
            if (created)
                kfree(info);
            return err;
        }
    }
    vid_info->refcount++;
    // Published last, when the first VID is already listed and counted, so a reader under RCU
    // cannot meet a half-built record.
    if (created)
        rcu_assign_pointer(dev->vlan_info, info);
    return 0;
}

void vlan_vid_del(net_device* dev, be16 proto, u16 vid)
{
    ASSERT_RTNL();
    vlan_real_info* info = vlan_info_of(dev);
    if (!info)
        return;
    vlan_vid_info* vid_info = vlan_vid_info_get(info, proto, vid);
    if (!vid_info)
        return;
    if (--vid_info->refcount == 0) {
        __vlan_vid_del(info, vid_info);
        // The last VID takes the record and its device table with it, so a user of the table must
        // keep a hold on some VID. The pointer is cleared before call_rcu: new readers find no
        // record, while those already inside a read section can finish with the old one.
        if (info->nr_vids == 0) {
            RCU_INIT_POINTER(dev->vlan_info, static_cast<void*>(nullptr));
            call_rcu(&info->rcu, vlan_info_rcu_free);
        }
    }
}

// Copies the VIDs of by_dev to dev, one hold each whatever their refcount on by_dev, and only for
// protocols that by_dev filters. Either all of them are taken or none.
int vlan_vids_add_by_dev(net_device* dev, const net_device* by_dev)
{
    ASSERT_RTNL();
    vlan_real_info* info = vlan_info_of(by_dev);
    if (!info)
        return 0;
    auto qualifies = [by_dev](const vlan_vid_info* v) { return vlan_hw_filter_capable(by_dev, v->proto); };
    for (vlan_vid_info& v : list_entries<&vlan_vid_info::list>(&info->vid_list)) {
        if (!qualifies(&v))
            continue;
        int err = vlan_vid_add(dev, v.proto, v.vid);
        if (err) {
            // The same test as in the loop keeps skipped entries from being released. The deletes
            // work on the record of dev, not on the list being walked.
            vlan_walk_back(info, &v, qualifies, [dev](vlan_vid_info* w) { vlan_vid_del(dev, w->proto, w->vid); });
            return err;
        }
    }
    return 0;
}

// Gives back the holds of vlan_vids_add_by_dev. The two balance only if by_dev has the same VIDs
// and filter features at both calls.
void vlan_vids_del_by_dev(net_device* dev, const net_device* by_dev)
{
    ASSERT_RTNL();
    vlan_real_info* info = vlan_info_of(by_dev);
    if (!info)
        return;
    for (vlan_vid_info& v : list_entries<&vlan_vid_info::list>(&info->vid_list))
        if (vlan_hw_filter_capable(by_dev, v.proto))
            vlan_vid_del(dev, v.proto, v.vid);
}

// Programs VIDs that are already held, leaving the refcounts alone. The filter feature must be on
// by now, or vlan_add_rx_filter_info returns 0 without reaching the driver.
int vlan_filter_push_vids(vlan_real_info* info, be16 proto)
{
    net_device* real_dev = info->real_dev;
    auto same_proto = [proto](const vlan_vid_info* v) { return v->proto == proto; };
    for (vlan_vid_info& v : list_entries<&vlan_vid_info::list>(&info->vid_list)) {
        if (!same_proto(&v))
            continue;
        int err = vlan_add_rx_filter_info(real_dev, proto, v.vid);
        if (err) {
            vlan_walk_back(info, &v, same_proto,
                           [real_dev](vlan_vid_info* w) { vlan_kill_rx_filter_info(real_dev, w->proto, w->vid); });
            return err;
        }
    }
    return 0;
}

// Entries and counts survive, so vlan_filter_push_vids can restore the filter later. The feature
// bit must still be set during this call for the driver to be told.
void vlan_filter_drop_vids(vlan_real_info* info, be16 proto)
{
    for (vlan_vid_info& v : list_entries<&vlan_vid_info::list>(&info->vid_list))
        if (v.proto == proto)
            vlan_kill_rx_filter_info(info->real_dev, v.proto, v.vid);
}

bool vlan_uses_dev(const net_device* dev)
{
    ASSERT_RTNL();
    vlan_real_info* info = vlan_info_of(dev);
    // A record alone does not mean a VLAN device exists, since VIDs can be held without one.
    return info && info->grp.nr_vlan_devs != 0;
}

int vlan_for_each(net_device* dev, int (*action)(net_device* dev, int vid, void* arg), void* arg)
{
    ASSERT_RTNL();
    vlan_real_info* info = vlan_info_of(dev);
    if (!info)
        return 0;
    for (vlan_vid_info& v : list_entries<&vlan_vid_info::list>(&info->vid_list)) {
        // The lookup need not yield a device, as vlan_vid_add puts none in the table, so action
        // has to cope with that. Its first nonzero result ends the walk and is returned.
        net_device* vdev = vlan_group_get_device(&info->grp, v.proto, v.vid);
        if (int err = action(vdev, v.vid, arg))
            return err;
    }
    return 0;
}

net_device* __vlan_find_dev_deep_rcu(net_device* dev, be16 proto, u16 vid)
{
    while (dev) {
        // The nearest record decides, even if its table has no match. The climb to the master
        // happens only from devices without a record, such as ports whose VLANs are stacked on
        // their master.
        if (auto* info = static_cast<vlan_real_info*>(rcu_dereference(dev->vlan_info)))
            return vlan_group_get_device(&info->grp, proto, vid);
        dev = netdev_master_upper_dev_get_rcu(dev);
    }
    return nullptr;
}

bool is_vlan_dev(const net_device* dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }

net_device* vlan_dev_real_dev(const net_device* dev)
{
    // One step down may land on another VLAN device: for a VLAN on a VLAN on an Ethernet device,
    // the loop passes the middle one. The argument must itself be a VLAN device, as its private
    // area is read without a test.
    net_device* ret = vlan_dev_priv_of(dev)->real_dev;
    while (is_vlan_dev(ret))
        ret = vlan_dev_priv_of(ret)->real_dev;
    return ret;
}

u16 vlan_dev_vlan_id(const net_device* dev) { return vlan_dev_priv_of(dev)->vlan_id; }

be16 vlan_dev_vlan_proto(const net_device* dev) { return vlan_dev_priv_of(dev)->vlan_proto; }

u16 vlan_dev_get_flags(const net_device* dev) { return vlan_dev_priv_of(dev)->flags; }

ORVEK_C_END

// ---- Receive ----------------------------------------------------------------------------

namespace {

// Puts the out-of-band tag back into the frame after the first mac_len - 2
// header bytes (the MAC addresses of an Ethernet header). The data starts
// at the MAC header. False when the head cannot be made writable.
bool vlan_insert_inner_tag(sk_buff* skb, be16 proto, u16 tci, unsigned mac_len)
{
    unsigned delta = skb_headroom(skb) < VLAN_HLEN ? 64 : 0;
    // A cloned header is copied even when the headroom suffices, since the bytes moved below would
    // otherwise change under the other clone.
    if ((delta || skb_header_cloned(skb)) && pskb_expand_head(skb, int(delta), 0, GFP_ATOMIC))
        return false;
    // With mac_len 14 the push opens 4 bytes, the move shifts the 12 address bytes to the front,
    // and bytes 12 to 15 become free for protocol and TCI. The old EtherType, now at byte 16,
    // serves as the encapsulated protocol.
    skb_push(skb, VLAN_HLEN);
    if (mac_len > 2)
        memmove(skb->data, skb->data + VLAN_HLEN, mac_len - 2);
    if (skb_mac_header_was_set(skb))
        skb->mac_header = u16(skb->mac_header - VLAN_HLEN);
    // Placed so that the tag ends where the payload starts: for mac_len 14 the offset is 14 + 4 -
    // 18 = 0. A header shorter than 2 bytes has no type field to reuse, so skb->protocol supplies
    // it.
    auto* veth = reinterpret_cast<vlan_ethhdr*>(skb->data + mac_len + VLAN_HLEN - VLAN_ETH_HLEN);
    if (mac_len >= 2)
        veth->h_vlan_proto = proto;
    else
        veth->h_vlan_encapsulated_proto = skb->protocol;
    veth->h_vlan_TCI = cpu_to_be16(tci);
    return true;
}

}  // namespace

ORVEK_C_BEGIN

bool vlan_do_receive(sk_buff** skbp)
{
    // False has two outcomes, told apart by *skbp: still set if no VLAN device matched and the
    // caller keeps the frame, null if the frame was consumed here. A TCI of 0x6064 means VID 100
    // with priority 3; only the VID takes part in the lookup.
    sk_buff* skb = *skbp;
    be16 vlan_proto = skb->vlan_proto;
    u16 vlan_id = skb->vlan_tci & VLAN_VID_MASK;
    net_device* vlan_dev = vlan_find_dev(skb->dev, vlan_proto, vlan_id);
    if (!vlan_dev)
        return false;

    // The steps below write to the sk_buff, which its other holders would notice, so a shared one
    // is replaced by a clone. The reference to the original is dropped even if cloning fails.
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        skb = *skbp = nskb;
        if (unlikely(!skb))
            return false;
    }
    if (unlikely(!(vlan_dev->flags & IFF_UP))) {
        kfree_skb(skb);
        *skbp = nullptr;
        return false;
    }

    skb->dev = vlan_dev;
    // The type was set by comparing with the real device's address. A VLAN device with an address
    // of its own needs a second look, or its frames would count as someone else's.
    if (unlikely(skb->pkt_type == PACKET_OTHERHOST)) {
        if (ether_addr_equal(reinterpret_cast<const ethhdr*>(skb_mac_header(skb))->h_dest, vlan_dev->dev_addr))
            skb->pkt_type = PACKET_HOST;
    }

    vlan_dev_priv* vlan = vlan_dev_priv_of(vlan_dev);
    if (!(vlan->flags & VLAN_FLAG_REORDER_HDR) && !(vlan_dev->priv_flags & (IFF_MACVLAN_PORT | IFF_BRIDGE_PORT))) {
        // The frame on the VLAN device keeps its tag after the addresses.
        unsigned offset = unsigned(skb->data - skb_mac_header(skb));
        // The insertion wants the data at the MAC header. With an offset of 14 the data goes back
        // 14, gains 4 and moves on 18, ending at the payload again; mac_len must then be
        // recomputed for the longer header.
        skb_push(skb, offset);
        if (!vlan_insert_inner_tag(skb, skb->vlan_proto, skb->vlan_tci, skb->mac_len)) {
            kfree_skb(skb);
            *skbp = nullptr;
            return false;
        }
        skb_pull(skb, offset + VLAN_HLEN);
        skb_reset_mac_len(skb);
    }

    // Must be read before the next line wipes the tag. Left in place, the tag would make the frame
    // still look tagged on the VLAN device.
    skb->priority = vlan_get_ingress_priority(vlan_dev, skb->vlan_tci);
    skb->vlan_all = 0;

    vlan_pcpu_stats* st = this_cpu_ptr(vlan->vlan_pcpu_stats);
    // The sequence count lets vlan_dev_get_stats64 notice a concurrent update and read again. A
    // tag put back into the frame is not in rx_bytes, since the data already starts after it.
    write_seqcount_begin(&st->syncp);
    st->rx_packets++;
    st->rx_bytes += skb->len;
    if (skb->pkt_type == PACKET_MULTICAST)
        st->rx_multicast++;
    write_seqcount_end(&st->syncp);
    return true;
}

// ---- Receive offload of tagged frames ---------------------------------------------------

sk_buff* vlan_gro_receive(list_head* head, sk_buff* skb)
{
    unsigned off_vlan = skb_gro_offset(skb);
    unsigned hlen = off_vlan + VLAN_HLEN;
    const vlan_hdr* vhdr;
    if (!skb_gro_header_hard(skb, hlen))
        vhdr = static_cast<const vlan_hdr*>(skb_gro_header_fast(skb, off_vlan));
    else
        vhdr = static_cast<const vlan_hdr*>(skb_gro_header(skb, hlen, off_vlan));
    if (unlikely(!vhdr)) {
        // Flush keeps GRO from merging or holding this frame, so it travels on by itself.
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    // The next header starts right after the tag, so an off_vlan of 14 records 18. With stacked
    // tags the inner call overwrites the value with its own.
    NAPI_GRO_CB(skb)->network_offsets[NAPI_GRO_CB(skb)->encap_mark] = u16(hlen);

    be16 type = vhdr->h_vlan_encapsulated_proto;
    packet_offload* ptype;
    {
        rcu_read_guard rcu;
        ptype = gro_find_receive_by_type(type);
    }
    if (!ptype) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }

    // The whole 32-bit header, PCP and DEI included, belongs to the flow.
    for (sk_buff& p : list_entries<&sk_buff::list>(head)) {
        // same_flow is only ever cleared here, so a mismatch found by an outer layer stands.
        if (!NAPI_GRO_CB(&p)->same_flow)
            continue;
        if (memcmp(p.data + off_vlan, vhdr, VLAN_HLEN) != 0)
            NAPI_GRO_CB(&p)->same_flow = 0;
    }

    // The next handler must find its own header at the GRO offset, and a receive checksum that no
    // longer covers the tag.
    skb_gro_pull(skb, VLAN_HLEN);
    skb_gro_postpull_rcsum(skb, vhdr, VLAN_HLEN);

    // Each stacked tag re-enters this function through the offload lookup, so the counter bounds
    // the stack depth.
    if (NAPI_GRO_CB(skb)->recursion_counter == GRO_RECURSION_LIMIT) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    NAPI_GRO_CB(skb)->recursion_counter = u16(NAPI_GRO_CB(skb)->recursion_counter + 1);
    return ptype->callbacks.gro_receive(head, skb);
}

int vlan_gro_complete(sk_buff* skb, int nhoff)
{
    // nhoff points at the TCI, with the encapsulated protocol 2 bytes on. The read gives host
    // order, and the lookup takes network order.
    be16 type = cpu_to_be16(get_unaligned_be16(skb->data + nhoff + 2));
    packet_offload* ptype;
    {
        rcu_read_guard rcu;
        ptype = gro_find_complete_by_type(type);
    }
    if (!ptype)
        return -ENOENT;
    return ptype->callbacks.gro_complete(skb, nhoff + int(VLAN_HLEN));
}

ORVEK_C_END

namespace {

// Both protocols share the handlers because their tags have the same layout; only the outer type
// differs.
constinit packet_offload vlan_packet_offloads[] = {
    {
        .type = cpu_to_be16(ETH_P_8021Q),
        .priority = 10,
        .callbacks = {.gro_receive = vlan_gro_receive, .gro_complete = vlan_gro_complete},
        .list = {nullptr, nullptr},
    },
    {
        .type = cpu_to_be16(ETH_P_8021AD),
        .priority = 10,
        .callbacks = {.gro_receive = vlan_gro_receive, .gro_complete = vlan_gro_complete},
        .list = {nullptr, nullptr},
    },
};

int vlan_offload_init()
{
    for (packet_offload& po : vlan_packet_offloads)
        dev_add_offload(&po);
    return 0;
}

}  // namespace

fs_initcall(vlan_offload_init);

}  // namespace orvek
