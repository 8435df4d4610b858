// Segmentation and receive offload of GRE-encapsulated traffic: a GSO
// buffer whose transport header is a GRE header is cut by the inner
// protocol's segmenter and each segment gets the outer headers back (with
// its GRE checksum); received GRE packets of one flow (flags, protocol and
// key) are merged by the inner protocol's GRO handler.
//
// Everything runs in the packet path on buffers the caller owns; the
// inner handlers are looked up under RCU.
#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/gre.h>
#include <orvek/gro.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/udp.h>

namespace orvek {

namespace {

// Offset of the checksum field in a GRE header that has one.
constexpr unsigned GRE_CSUM_OFFSET = GRE_BASE_HLEN;

struct gre_tunnel_state {
    be16 protocol;
    u16 mac_len;
    bool need_csum, offload_csum;
};

// Puts the outer headers back after the inner segmenter failed.
void gre_gso_unwind(sk_buff* skb, const gre_tunnel_state& t, unsigned tnl_hlen, u16 mac_offset)
{
    skb->protocol = t.protocol;
    skb->encapsulation = 1;
    skb_push(skb, tnl_hlen);
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->network_header = u16(skb->mac_header + t.mac_len);
    skb->mac_len = t.mac_len;
}

// Rebuilds the outer headers of one inner segment and its GRE checksum.
void gre_fix_segment(sk_buff* skb, const gre_tunnel_state& t, unsigned outer_hlen, unsigned gre_offset,
                     bool gso_partial)
{
    // An inner checksum left to the device keeps the device's one checksum
    // slot: the GRE checksum is then made in software.
    skb_gso_restore_outer(skb, t.mac_len, t.protocol, outer_hlen, gre_offset);
    if (!t.need_csum)
        return;
    auto* pcsum = reinterpret_cast<u16*>(skb_transport_header(skb) + GRE_CSUM_OFFSET);
    if (gso_partial && skb_is_gso(skb)) {
        // The device fills in each segment's checksum from one made for an
        // MSS-sized segment: start from the difference to the real length.
        unsigned partial_adj = skb->len + skb_headroom(skb) - unsigned(SKB_GSO_CB(skb)->data_offset) -
                               skb_shinfo(skb)->gso_size;
        pcsum[0] = u16(cpu_to_be16(u16(~csum_fold(partial_adj))));
    } else {
        pcsum[0] = 0;
    }
    pcsum[1] = 0;  // reserved
    if (skb->encapsulation || !t.offload_csum) {
        pcsum[0] = u16(cpu_to_be16(gso_make_checksum(skb, 0)));
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = u16(GRE_CSUM_OFFSET);
    }
}

}  // namespace

sk_buff* gre_gso_segment(sk_buff* skb, netdev_features_t features)
{
    int tnl_hlen = int(skb->head + skb->inner_mac_header - skb_transport_header(skb));
    if (!skb->encapsulation || tnl_hlen < int(GRE_BASE_HLEN) || !pskb_may_pull(skb, unsigned(tnl_hlen)))
        return ERR_PTR<sk_buff>(-EINVAL);
    gre_tunnel_state t{.protocol = skb->protocol, .mac_len = skb->mac_len};
    u16 mac_offset = skb->mac_header;

    skb->encapsulation = 0;
    SKB_GSO_CB(skb)->encap_level += tnl_hlen;
    skb_pull(skb, unsigned(tnl_hlen));
    skb_reset_mac_header(skb);
    int inner_nhoff = int(skb->head + skb->inner_network_header - skb->data);
    skb_set_network_header(skb, inner_nhoff);
    skb->mac_len = u16(inner_nhoff);
    skb->protocol = skb->inner_protocol;

    t.need_csum = (skb_shinfo(skb)->gso_type & SKB_GSO_GRE_CSUM) != 0;
    skb->encap_hdr_csum = t.need_csum;
    features &= skb->dev ? skb->dev->hw_enc_features : 0;
    if (t.need_csum)
        features &= ~NETIF_F_SCTP_CRC;
    // A route through an IPsec transform has its packets changed after
    // this point: the checksum cannot be left to the device.
    const dst_entry* dst = skb_dst(skb);
    bool need_ipsec = dst && dst->bundle_state;
    t.offload_csum = t.need_csum && !need_ipsec && skb->dev && (skb->dev->features & NETIF_F_HW_CSUM);

    sk_buff* segs = skb_mac_gso_segment(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        gre_gso_unwind(skb, t, unsigned(tnl_hlen), mac_offset);
        return segs;
    }
    bool gso_partial = (skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL) != 0;
    unsigned outer_hlen = unsigned(int(skb->mac_header) - SKB_GSO_CB(skb)->mac_offset);
    unsigned gre_offset = outer_hlen - unsigned(tnl_hlen);
    for (sk_buff* s = segs; s; s = s->next)
        gre_fix_segment(s, t, outer_hlen, gre_offset, gso_partial);
    return segs;
}

namespace {

// Whether held packet p, in the list at the same offset, is of skb's flow.
bool gre_same_flow(const sk_buff* p, unsigned off, const gre_base_hdr* greh)
{
    const auto* greh2 = reinterpret_cast<const gre_base_hdr*>(p->data + off);
    if (greh2->flags != greh->flags || greh2->protocol != greh->protocol)
        return false;
    u16 flags = be16_to_cpu(greh->flags);
    if (!(flags & GRE_KEY))
        return true;
    // The key follows the checksum section when there is one.
    unsigned key_at = GRE_BASE_HLEN + ((flags & GRE_CSUM) ? GRE_SECTION_LEN : 0);
    return memcmp(reinterpret_cast<const u8*>(greh2) + key_at, reinterpret_cast<const u8*>(greh) + key_at,
                  GRE_SECTION_LEN) == 0;
}

}  // namespace

sk_buff* gre_gro_receive(list_head* head, sk_buff* skb)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    rcu_read_guard rcu;
    // A GRE packet inside another tunnel of this pass is not merged.
    if (cb->encap_mark) {
        cb->flush |= 1;
        return nullptr;
    }
    cb->encap_mark = 1;

    unsigned off = skb_gro_offset(skb);
    auto* greh = static_cast<const gre_base_hdr*>(skb_gro_header(skb, off + GRE_BASE_HLEN, off));
    if (!greh) {
        cb->flush |= 1;
        return nullptr;
    }
    u16 flags = be16_to_cpu(greh->flags);
    // Version 0 with nothing but a key and a checksum; a checksum inside a
    // UDP encapsulation is left to that encapsulation's receive path.
    packet_offload* ptype = nullptr;
    if (!(flags & ~(GRE_KEY | GRE_CSUM)) && !((flags & GRE_CSUM) && cb->is_fou))
        ptype = gro_find_receive_by_type(greh->protocol);
    if (!ptype) {
        cb->flush |= 1;
        return nullptr;
    }
    unsigned grehlen = gre_offload_hlen(greh->flags);
    greh = static_cast<const gre_base_hdr*>(skb_gro_header(skb, off + grehlen, off));
    if (!greh) {
        cb->flush |= 1;
        return nullptr;
    }
    if ((flags & GRE_CSUM) && !cb->flush) {
        if (skb_gro_checksum_validate(skb, true, 0)) {
            cb->flush |= 1;
            return nullptr;
        }
        skb_gro_checksum_try_convert(skb, true, 0);
    }
    for (sk_buff& held : list_entries<&sk_buff::list>(head)) {
        if (NAPI_GRO_CB(&held)->same_flow && !gre_same_flow(&held, off, greh))
            NAPI_GRO_CB(&held)->same_flow = 0;
    }
    skb_gro_pull(skb, grehlen);
    skb_gro_postpull_rcsum(skb, greh, grehlen);
    if (++cb->recursion_counter == GRO_RECURSION_LIMIT) {
        cb->flush |= 1;
        return nullptr;
    }
    return ptype->callbacks.gro_receive(head, skb);
}

int gre_gro_complete(sk_buff* skb, int nhoff)
{
    const auto* greh = reinterpret_cast<const gre_base_hdr*>(skb->data + nhoff);
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
    int grehlen = int(gre_offload_hlen(greh->flags));
    packet_offload* ptype;
    {
        rcu_read_guard rcu;
        ptype = gro_find_complete_by_type(greh->protocol);
    }
    int err = ptype ? ptype->callbacks.gro_complete(skb, nhoff + grehlen) : -ENOENT;
    skb->inner_mac_header = u16(skb->data + nhoff + grehlen - skb->head);
    return err;
}

namespace {

const net_offload gre_offload = {
    .callbacks = {.gso_segment = gre_gso_segment, .gro_receive = gre_gro_receive,
                  .gro_complete = gre_gro_complete},
    .flags = 0,
};

}  // namespace

int gre_offload_init()
{
    int err = inet_add_offload(&gre_offload, IPPROTO_GRE);
    if (err)
        return err;
    err = inet6_add_offload(&gre_offload, IPPROTO_GRE);
    if (err)
        inet_del_offload(&gre_offload, IPPROTO_GRE);
    return err;
}
device_initcall(gre_offload_init);

}  // namespace orvek
