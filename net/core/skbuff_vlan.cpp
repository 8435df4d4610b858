// Header push and pop on packet buffers: 802.1Q/802.1ad tags between the
// packet bytes and the offloaded tag fields, MPLS label stack entries and
// whole Ethernet headers, keeping the header offsets, mac_len, protocol and
// a CHECKSUM_COMPLETE sum consistent.
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr unsigned MPLS_HLEN = 4;
constexpr u32 MPLS_LS_TTL_MASK = 0xff;

// Network-order fields at any alignment.
be16 load_be16(const void* p)
{
    be16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

void store_be16(void* p, be16 v) { memcpy(p, &v, sizeof v); }

be32 load_be32(const void* p)
{
    be32 v;
    memcpy(&v, p, sizeof v);
    return v;
}

void store_be32(void* p, be32 v) { memcpy(p, &v, sizeof v); }

bool eth_p_mpls(be16 proto) { return proto == cpu_to_be16(ETH_P_MPLS_UC) || proto == cpu_to_be16(ETH_P_MPLS_MC); }

bool skb_vlan_tagged(const sk_buff* skb) { return skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol); }

void vlan_hwaccel_put_tag(sk_buff* skb, be16 proto, u16 tci)
{
    skb->vlan_proto = proto;
    skb->vlan_tci = tci;
}

// Bytes added at start: a CHECKSUM_COMPLETE sum gains their sum.
void skb_postpush_rcsum(sk_buff* skb, const void* start, unsigned len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_add(skb->csum, csum_partial(start, int(len), 0), 0);
}

// Bytes removed at start: a CHECKSUM_COMPLETE sum loses their sum, and a
// partial checksum whose start now lies before data is dropped.
void skb_postpull_rcsum(sk_buff* skb, const void* start, unsigned len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_sub(skb->csum, csum_partial(start, int(len), 0), 0);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = CHECKSUM_NONE;
}

// Room for n header bytes in front of data, in a head of our own.
int skb_make_room(sk_buff* skb, unsigned n)
{
    unsigned headroom = skb_headroom(skb);
    unsigned delta = n > headroom ? ALIGN(n - headroom, 64u) : 0;
    if (delta || skb_header_cloned(skb))
        return pskb_expand_head(skb, int(delta), 0, GFP_ATOMIC);
    return 0;
}

// protocol from the EtherType or 802.3 length at off: below 0x600 the frame
// is 802.3, raw when the next two bytes are 0xffff, else LLC.
void vlan_set_encap_proto(sk_buff* skb, be16 proto, int next_off)
{
    if (be16_to_cpu(proto) >= ETH_P_802_3_MIN) {
        skb->protocol = proto;
        return;
    }
    u8 next[2] = {};
    bool raw = skb_copy_bits(skb, next_off, next, 2) == 0 && next[0] == 0xff && next[1] == 0xff;
    skb->protocol = cpu_to_be16(raw ? ETH_P_802_3 : ETH_P_802_2);
}

// The tag of an in-packet header at the Ethernet addresses, written there
// in front of the EtherType.
int vlan_insert_inner_tag(sk_buff* skb, be16 proto, u16 tci)
{
    if (skb_make_room(skb, VLAN_HLEN))
        return -ENOMEM;
    skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    if (skb_mac_header_was_set(skb))
        skb->mac_header = u16(skb->mac_header - VLAN_HLEN);
    store_be16(skb->data + 2 * ETH_ALEN, proto);
    store_be16(skb->data + 2 * ETH_ALEN + 2, cpu_to_be16(tci));
    skb->mac_len = u16(skb->mac_len + VLAN_HLEN);
    skb_postpush_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
    return 0;
}

// The link header (before data) and any XDP metadata in front of it move up
// by the 4 tag bytes just pulled.
sk_buff* skb_reorder_vlan_header(sk_buff* skb)
{
    if (skb_header_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return nullptr;
    }
    int mac_len = int(skb->data - skb_mac_header(skb));
    if (mac_len > int(VLAN_HLEN + 2))
        memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), size_t(mac_len) - VLAN_HLEN - 2);
    if (unsigned meta_len = skb_shinfo(skb)->meta_len) {
        unsigned char* meta = skb_mac_header(skb) - meta_len;
        memmove(meta + VLAN_HLEN, meta, meta_len);
    }
    skb->mac_header = u16(skb->mac_header + VLAN_HLEN);
    return skb;
}

be32 mpls_lse_at(const sk_buff* skb) { return load_be32(skb_network_header(skb)); }

}  // namespace

int skb_mod_eth_type(sk_buff* skb, unsigned char* eth, be16 ethertype)
{
    unsigned char* field = eth + 2 * ETH_ALEN;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        // The old value's complement and the new value, as the bytes lie.
        u16 diff[2] = {u16(~static_cast<u16>(load_be16(field))), static_cast<u16>(ethertype)};
        skb->csum = csum_partial(diff, sizeof diff, skb->csum);
    }
    store_be16(field, ethertype);
    return 0;
}

int __skb_vlan_pop(sk_buff* skb, u16* vlan_tci)
{
    int offset = int(skb->data - skb_mac_header(skb));
    if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
        return -EINVAL;
    int err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
    if (unlikely(err))
        return err;
    unsigned char* tag = skb->data + 2 * ETH_ALEN;
    skb_postpull_rcsum(skb, tag, VLAN_HLEN);
    *vlan_tci = be16_to_cpu(load_be16(tag + 2));
    be16 inner = load_be16(tag + VLAN_HLEN);
    memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
    vlan_set_encap_proto(skb, inner, int(VLAN_ETH_HLEN));
    __skb_pull(skb, VLAN_HLEN);
    skb->mac_header = u16(skb->mac_header + VLAN_HLEN);
    if (skb_network_offset(skb) < int(ETH_HLEN))
        skb_set_network_header(skb, int(ETH_HLEN));
    skb_reset_mac_len(skb);
    return 0;
}

int skb_vlan_pop(sk_buff* skb)
{
    u16 vlan_tci;
    if (likely(skb_vlan_tag_present(skb))) {
        skb->vlan_all = 0;
    } else {
        if (unlikely(!eth_type_vlan(skb->protocol)))
            return 0;
        int err = __skb_vlan_pop(skb, &vlan_tci);
        if (err)
            return err;
    }
    // A second tag in the packet becomes the offloaded one.
    if (likely(!eth_type_vlan(skb->protocol)))
        return 0;
    be16 vlan_proto = skb->protocol;
    int err = __skb_vlan_pop(skb, &vlan_tci);
    if (unlikely(err))
        return err;
    vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
    return 0;
}

int skb_vlan_push(sk_buff* skb, be16 vlan_proto, u16 vlan_tci)
{
    if (skb_vlan_tag_present(skb)) {
        int offset = int(skb->data - skb_mac_header(skb));
        if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
            return -EINVAL;
        be16 old_proto = skb->vlan_proto;
        if (vlan_insert_inner_tag(skb, old_proto, skb->vlan_tci))
            return -ENOMEM;
        skb->protocol = old_proto;
    }
    vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
    return 0;
}

sk_buff* skb_vlan_untag(sk_buff* skb)
{
    if (unlikely(skb_vlan_tag_present(skb)))
        return skb;
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    if (unlikely(!pskb_may_pull(skb, VLAN_HLEN + 2))) {
        kfree_skb(skb);
        return nullptr;
    }
    u16 tci = be16_to_cpu(load_be16(skb->data));
    be16 inner = load_be16(skb->data + 2);
    vlan_hwaccel_put_tag(skb, skb->protocol, tci);
    skb_pull_rcsum(skb, VLAN_HLEN);
    vlan_set_encap_proto(skb, inner, 0);
    skb = skb_reorder_vlan_header(skb);
    if (unlikely(!skb))
        return nullptr;
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    return skb;
}

int skb_mpls_push(sk_buff* skb, be32 mpls_lse, be16 mpls_proto, int mac_len, bool ethernet)
{
    if (unlikely(!eth_p_mpls(mpls_proto)))
        return -EINVAL;
    // Tunnel and MPLS segmentation do not mix.
    if (skb->encapsulation)
        return -EINVAL;
    int err = skb_make_room(skb, MPLS_HLEN);
    if (unlikely(err))
        return err;
    if (skb->inner_protocol == be16(0)) {
        skb->inner_network_header = skb->network_header;
        skb->inner_protocol = skb->protocol;
    }
    skb_push(skb, MPLS_HLEN);
    memmove(skb_mac_header(skb) - MPLS_HLEN, skb_mac_header(skb), size_t(mac_len));
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    skb_reset_mac_len(skb);
    store_be32(skb_network_header(skb), mpls_lse);
    skb_postpush_rcsum(skb, skb_network_header(skb), MPLS_HLEN);
    if (ethernet && mac_len >= int(ETH_HLEN))
        skb_mod_eth_type(skb, skb_network_header(skb) - ETH_HLEN, mpls_proto);
    skb->protocol = mpls_proto;
    return 0;
}

int skb_mpls_pop(sk_buff* skb, be16 next_proto, int mac_len, bool ethernet)
{
    if (unlikely(!eth_p_mpls(skb->protocol)))
        return 0;
    int err = skb_ensure_writable(skb, unsigned(mac_len) + MPLS_HLEN);
    if (unlikely(err))
        return err;
    skb_postpull_rcsum(skb, skb_network_header(skb), MPLS_HLEN);
    memmove(skb_mac_header(skb) + MPLS_HLEN, skb_mac_header(skb), size_t(mac_len));
    __skb_pull(skb, MPLS_HLEN);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    if (ethernet && mac_len >= int(ETH_HLEN))
        skb_mod_eth_type(skb, skb_network_header(skb) - ETH_HLEN, next_proto);
    skb->protocol = next_proto;
    if (!eth_p_mpls(next_proto))
        skb->inner_protocol = be16(0);
    return 0;
}

int skb_mpls_update_lse(sk_buff* skb, be32 mpls_lse)
{
    if (unlikely(!eth_p_mpls(skb->protocol)))
        return -EINVAL;
    int err = skb_ensure_writable(skb, skb->mac_len + MPLS_HLEN);
    if (unlikely(err))
        return err;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        u32 diff[2] = {~static_cast<u32>(mpls_lse_at(skb)), static_cast<u32>(mpls_lse)};
        skb->csum = csum_partial(diff, sizeof diff, skb->csum);
    }
    store_be32(skb_network_header(skb), mpls_lse);
    return 0;
}

int skb_mpls_dec_ttl(sk_buff* skb)
{
    if (unlikely(!eth_p_mpls(skb->protocol)))
        return -EINVAL;
    if (!pskb_may_pull(skb, unsigned(skb_network_offset(skb)) + MPLS_HLEN))
        return -ENOMEM;
    u32 lse = be32_to_cpu(mpls_lse_at(skb));
    // The TTL is a byte of its own: counting down must not reach the rest
    // of the entry.
    u8 ttl = u8(lse & MPLS_LS_TTL_MASK);
    if (!--ttl)
        return -EINVAL;
    lse = (lse & ~MPLS_LS_TTL_MASK) | ttl;
    return skb_mpls_update_lse(skb, cpu_to_be32(lse));
}

int skb_eth_push(sk_buff* skb, const u8* dst, const u8* src)
{
    if (skb_network_offset(skb) || skb_vlan_tag_present(skb))
        return -EPROTO;
    int err = skb_make_room(skb, ETH_HLEN);
    if (unlikely(err))
        return err;
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    memcpy(skb->data, dst, ETH_ALEN);
    memcpy(skb->data + ETH_ALEN, src, ETH_ALEN);
    store_be16(skb->data + 2 * ETH_ALEN, skb->protocol);
    skb_postpush_rcsum(skb, skb->data, ETH_HLEN);
    return 0;
}

int skb_eth_pop(sk_buff* skb)
{
    if (!pskb_may_pull(skb, ETH_HLEN) || skb_vlan_tagged(skb) || skb_network_offset(skb) < int(ETH_HLEN))
        return -EPROTO;
    skb_pull_rcsum(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    return 0;
}

}  // namespace orvek
