// Transmit validation: the features that apply to one frame, software VLAN
// insertion, segmentation and linearisation for devices that lack them, the
// Internet and SCTP checksum fall-backs, and the reports around checksums
// and offloads.
#include <orvek/crc.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/skbuff_walk.h>
#include <orvek/sock.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>

#include "dev_internal.h"
#include "skbuff_internal.h"

namespace orvek {

namespace {

constexpr unsigned VLAN_MAX_DEPTH = 8;
constexpr netdev_features_t NETIF_F_HW_VLAN_TX_ALL = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;

bool skb_frag_shared(const sk_buff* skb)
{
    return skb_is_nonlinear(skb) && (skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG);
}

// An IPv6 jumbogram: over 64 KiB with a hop-by-hop header that holds the
// jumbo option and TCP behind it.
bool ipv6_jumbogram(const sk_buff* skb)
{
    if (skb->len <= 65536 || skb->transport_header - skb->network_header != 48)
        return false;
    const unsigned char* ip6 = skb_network_header(skb);
    return ip6[6] == 0 && ip6[40] == 6 && ip6[42] == 0xc2;
}

netdev_features_t harmonize_features(sk_buff* skb, netdev_features_t features)
{
    u16 type = be16_to_cpu(skb_network_protocol(skb, nullptr));
    if (type == ETH_P_MPLS_UC || type == ETH_P_MPLS_MC)
        features &= skb->dev->mpls_features;
    if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, type))
        features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
    return features;
}

netdev_features_t dflt_features_check(sk_buff* skb, netdev_features_t features)
{
    bool multiple = false;
    if (skb_vlan_tag_present(skb)) {
        multiple = eth_type_vlan(skb->protocol);
    } else if (eth_type_vlan(skb->protocol)) {
        if (pskb_may_pull(skb, VLAN_ETH_HLEN))
            multiple = eth_type_vlan(cpu_to_be16(get_unaligned_be16(skb->data + 16)));
    }
    if (multiple)
        features &= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_VLAN_CTAG_TX |
                    NETIF_F_HW_VLAN_STAG_TX;
    return features;
}

netdev_features_t gso_features_check(sk_buff* skb, net_device* dev, netdev_features_t features)
{
    const skb_shared_info* shinfo = skb_shinfo(skb);
    u16 gso_segs = shinfo->gso_segs;
    bool ipv6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
    unsigned limit = ipv6 ? dev->gso_max_size : dev->gso_ipv4_max_size;
    if (gso_segs > READ_ONCE(dev->gso_max_segs) || skb->len >= limit)
        return features & ~NETIF_F_GSO_MASK;
    if (unlikely(!shinfo->gso_type)) {
        skb_warn_bad_offload(skb);
        return features & ~NETIF_F_GSO_MASK;
    }
    if (!(shinfo->gso_type & SKB_GSO_PARTIAL))
        features &= ~dev->gso_partial_features;
    if (shinfo->gso_type & SKB_GSO_TCPV4) {
        const unsigned char* iph = skb->encapsulation ? skb->head + skb->inner_network_header : skb_network_header(skb);
        if (!(iph[6] & 0x40))
            features &= ~NETIF_F_TSO_MANGLEID;
    }
    if ((features & NETIF_F_IPV6_CSUM) &&
        ((shinfo->gso_type & SKB_GSO_TCPV6) ||
         ((shinfo->gso_type & SKB_GSO_UDP_L4) && skb_network_protocol(skb, nullptr) == cpu_to_be16(ETH_P_IPV6))) &&
        skb_transport_header_was_set(skb) && skb->transport_header - skb->network_header != 40) {
        if (!ipv6_jumbogram(skb))
            features &= ~(NETIF_F_IPV6_CSUM | NETIF_F_TSO6 | NETIF_F_GSO_UDP_L4);
    }
    return features;
}

bool netif_needs_gso(sk_buff* skb, netdev_features_t features)
{
    return skb_is_gso(skb) && (!skb_gso_ok(skb, features) ||
                               (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}

void free_in_any_context(sk_buff* skb) { dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }

// Writes the out-of-band tag into the frame behind the MAC addresses.
sk_buff* vlan_hwaccel_push_inside(sk_buff* skb)
{
    unsigned headroom = skb_headroom(skb);
    bool cloned = skb_header_cloned(skb);
    if (headroom < VLAN_HLEN || cloned) {
        int grow = headroom < VLAN_HLEN ? int(NET_SKB_PAD) : 0;
        if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
            free_in_any_context(skb);
            return nullptr;
        }
    }
    int mac_off = int(skb->data - skb_mac_header(skb));
    skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * 6);
    put_unaligned_be16(be16_to_cpu(skb->vlan_proto), skb->data + 12);
    put_unaligned_be16(skb->vlan_tci, skb->data + 14);
    skb->mac_header -= VLAN_HLEN;
    (void)mac_off;
    if (skb->mac_len)
        skb->mac_len += VLAN_HLEN;
    skb->vlan_all = 0;
    return skb;
}

sk_buff* sk_validate_xmit_skb(sk_buff* skb, net_device* dev)
{
    sock* sk = skb->sk;
    if (sk && sk_fullsock(sk) && sk->sk_validate_xmit_skb) {
        skb = sk->sk_validate_xmit_skb(sk, dev, skb);
    }
    // No frame is marked decrypted before the TLS offload, so the refusal
    // of a decrypted frame without a validating socket never applies.
    return skb;
}

sk_buff* validate_xmit_skb(sk_buff* skb, net_device* dev, bool* again)
{
    netdev_features_t features = netif_skb_features(skb);
    if (skb_vlan_tag_present(skb) &&
        !(features & (skb->vlan_proto == cpu_to_be16(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX
                                                                     : NETIF_F_HW_VLAN_CTAG_TX))) {
        skb = vlan_hwaccel_push_inside(skb);
        if (!skb)
            goto out_null;
    }
    skb = sk_validate_xmit_skb(skb, dev);
    if (!skb)
        goto out_null;
    if (netif_needs_gso(skb, features)) {
        sk_buff* segs = __skb_gso_segment(skb, features, true);
        if (IS_ERR(segs)) {
            goto out_kfree_skb;
        } else if (segs) {
            consume_skb(skb);
            skb = segs;
        }
    } else {
        if (skb_needs_linearize(skb, features) && skb_linearize(skb))
            goto out_kfree_skb;
        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            if (skb->encapsulation)
                skb->inner_transport_header = skb->csum_start;
            else
                skb->transport_header = skb->csum_start;
            if (skb_csum_hwoffload_help(skb, features))
                goto out_kfree_skb;
        }
    }
    return skb;
out_kfree_skb:
    kfree_skb(skb);
out_null:
    dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
    return nullptr;
}

__wsum crc32c_update(const void* buff, int len, __wsum sum) { return __crc32c_le(sum, static_cast<const u8*>(buff), size_t(len)); }
__wsum crc32c_combine(__wsum csum, __wsum csum2, int, int len) { return __crc32c_le_shift(csum, size_t(len)) ^ csum2; }
constexpr skb_checksum_ops crc32c_ops = {.update = crc32c_update, .combine = crc32c_combine};

}  // namespace

// ---- Features ----------------------------------------------------------------------------------

netdev_features_t passthru_features_check(sk_buff*, net_device*, netdev_features_t features) { return features; }

be16 skb_network_protocol(sk_buff* skb, int* depth)
{
    be16 type = skb->protocol;
    if (type == cpu_to_be16(ETH_P_TEB)) {
        if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
            return be16(0);
        type = cpu_to_be16(get_unaligned_be16(skb->data + 12));
    }
    int vlan_depth = skb->mac_len;
    if (eth_type_vlan(type)) {
        if (vlan_depth) {
            if (WARN_ON(vlan_depth < int(VLAN_HLEN)))
                return be16(0);
            vlan_depth -= VLAN_HLEN;
        } else {
            vlan_depth = ETH_HLEN;
        }
        unsigned tags = 0;
        do {
            unsigned char vh[VLAN_HLEN];
            if (++tags >= VLAN_MAX_DEPTH || skb_copy_bits(skb, vlan_depth, vh, VLAN_HLEN))
                return be16(0);
            type = cpu_to_be16(get_unaligned_be16(vh + 2));
            vlan_depth += VLAN_HLEN;
        } while (eth_type_vlan(type));
        if (!pskb_may_pull(skb, unsigned(vlan_depth)))
            return be16(0);
    }
    if (depth)
        *depth = vlan_depth;
    return type;
}

netdev_features_t netif_skb_features(sk_buff* skb)
{
    net_device* dev = skb->dev;
    netdev_features_t features = dev->features;
    if (skb_is_gso(skb))
        features = gso_features_check(skb, dev, features);
    if (skb->encapsulation)
        features &= dev->hw_enc_features;
    if (skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol))
        features = netdev_intersect_features(features, dev->vlan_features | NETIF_F_HW_VLAN_TX_ALL);
    if (dev->netdev_ops->ndo_features_check)
        features &= dev->netdev_ops->ndo_features_check(skb, dev, features);
    else
        features &= dflt_features_check(skb, features);
    return harmonize_features(skb, features);
}

// ---- Validation ----------------------------------------------------------------------------------

sk_buff* validate_xmit_skb_list(sk_buff* skb, net_device* dev, bool* again)
{
    sk_buff* head = nullptr;
    sk_buff* tail = nullptr;
    while (skb) {
        sk_buff* next = skb->next;
        skb->next = nullptr;
        skb->prev = skb;
        skb = validate_xmit_skb(skb, dev, again);
        if (skb) {
            if (!head)
                head = skb;
            else
                tail->next = skb;
            // A segmented frame brings its whole list; its prev names the
            // last segment.
            sk_buff* last = skb;
            while (last->next)
                last = last->next;
            tail = last;
        }
        skb = next;
    }
    return head;
}

// ---- Checksum fall-backs -------------------------------------------------------------------------

int skb_csum_hwoffload_help(sk_buff* skb, netdev_features_t features)
{
    if (unlikely(skb->csum_crc32c))
        return !!(features & NETIF_F_SCTP_CRC) ? 0 : skb_crc32c_csum_help(skb);
    if (features & NETIF_F_HW_CSUM)
        return 0;
    if (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) {
        if (be16_to_cpu(skb_network_protocol(skb, nullptr)) == ETH_P_IPV6 &&
            skb->transport_header - skb->network_header != 40 && !ipv6_jumbogram(skb))
            return skb_checksum_help(skb);
        switch (skb->csum_offset) {
        case 16:  // TCP
        case 6:   // UDP
            return 0;
        }
    }
    return skb_checksum_help(skb);
}

int skb_checksum_help(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        skb->ip_summed = CHECKSUM_NONE;
        return 0;
    }
    if (unlikely(skb_is_gso(skb))) {
        skb_warn_bad_offload(skb);
        return -EINVAL;
    }
    if (skb_frag_shared(skb) && skb_linearize(skb))
        return -ENOMEM;
    int offset = skb_checksum_start_offset(skb);
    if (unlikely(offset < 0 || unsigned(offset) >= skb_headlen(skb))) {
        ORVEK_DATA_ONCE static bool warned;  // re-armed with the other once-only flags
        if (!warned) {
            warned = true;
            skb_dump(KERN_WARNING, skb, false);
            WARN(1, "offset (%d) >= skb_headlen() (%u)\n", offset, skb_headlen(skb));
        }
        return -EINVAL;
    }
    __wsum csum = skb_checksum(skb, offset, int(skb->len) - offset, 0);
    offset += skb->csum_offset;
    if (unlikely(size_t(offset) + 2 > skb_headlen(skb))) {
        ORVEK_DATA_ONCE static bool warned;  // re-armed with the other once-only flags
        if (!warned) {
            warned = true;
            skb_dump(KERN_WARNING, skb, false);
            WARN(1, "offset+2 (%zu) > skb_headlen() (%u)\n", size_t(offset) + 2, skb_headlen(skb));
        }
        return -EINVAL;
    }
    int ret = skb_ensure_writable(skb, unsigned(offset) + 2);
    if (ret)
        return ret;
    u16 folded = csum_fold(csum);
    put_unaligned_be16(folded ? folded : 0xffff, skb->data + offset);
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

int skb_crc32c_csum_help(sk_buff* skb)
{
    if (skb->ip_summed != CHECKSUM_PARTIAL || skb_is_gso(skb))
        return 0;
    if (skb_frag_shared(skb) && skb_linearize(skb))
        return -ENOMEM;
    int start = skb_checksum_start_offset(skb);
    unsigned offset = unsigned(start) + 8;
    if (WARN_ON_ONCE(start < 0 || offset + 4 > skb_headlen(skb)))
        return -EINVAL;
    int ret = skb_ensure_writable(skb, offset + 4);
    if (ret)
        return ret;
    u32 crc = ~__skb_checksum(skb, start, int(skb->len) - start, ~0u, &crc32c_ops);
    unsigned char* p = skb->data + offset;
    p[0] = u8(crc);
    p[1] = u8(crc >> 8);
    p[2] = u8(crc >> 16);
    p[3] = u8(crc >> 24);
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum_crc32c = 0;
    return 0;
}

// ---- Reports -------------------------------------------------------------------------------------

void skb_warn_bad_offload(const sk_buff* skb)
{
    static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
    if (!__ratelimit(&rs))
        return;
    skb_dump(KERN_WARNING, skb, false);
    const net_device* dev = skb->dev;
    const char* name = "";
    if (dev) {
        if (dev->dev.parent && dev->dev.parent->driver)
            name = dev->dev.parent->driver->name;
        else
            name = netdev_name(dev);
    }
    netdev_features_t features = dev ? dev->features : 0;
    netdev_features_t route_caps = skb->sk ? skb->sk->sk_route_caps : 0;
    WARN(1, "%s: caps=(%pNF, %pNF)\n", name, &features, &route_caps);
}

void netdev_rx_csum_fault(net_device* dev, sk_buff* skb)
{
    static bool warned;
    if (warned)
        return;
    warned = true;
    netdev_err(dev, "hw csum failure\n");
    skb_dump(KERN_ERR, skb, true);
    dump_stack();
}

}  // namespace orvek
