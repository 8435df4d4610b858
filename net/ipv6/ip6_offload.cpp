// IPv6 segmentation and receive-coalescing dispatch: the fixed header and
// the extension headers are handled here and the rest goes to the
// transport's callbacks in inet6_offloads; merged packets above 65535 bytes
// carry a jumbo hop-by-hop header. The IPv6-in-IPv4 (sit), IPv6-in-IPv6 and
// IPv4-in-IPv6 callbacks wrap the same work behind their checks. Boot
// registers the IPv6 packet offload and the tunnel records.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/in_abi.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp6.h>

namespace orvek {

namespace {

// Headers the segmentation and merge walkers skip; they have no callbacks of their own.
const net_offload rthdr_offload = {{}, INET6_PROTO_GSO_EXTHDR};
const net_offload dstopt_offload = {{}, INET6_PROTO_GSO_EXTHDR};

// Pulls the hop-by-hop header and the extension headers the walkers skip;
// the protocol of what follows (where the walk stopped when a header could
// not be pulled).
int ipv6_gso_pull_exthdrs(sk_buff* skb, int proto)
{
    for (;;) {
        if (proto != NEXTHDR_HOP) {
            const net_offload* ops = rcu_dereference(inet6_offloads[proto]);
            if (!ops || !(ops->flags & INET6_PROTO_GSO_EXTHDR))
                break;
        }
        if (!pskb_may_pull(skb, 8))
            break;
        unsigned len = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr*>(skb->data));
        if (!pskb_may_pull(skb, len))
            break;
        proto = reinterpret_cast<const ipv6_opt_hdr*>(skb->data)->nexthdr;
        skb_pull(skb, len);
    }
    return proto;
}

// The bytes of the hop-by-hop and skipped extension headers behind the
// fixed header; *opps the record of the protocol after them (or none).
unsigned ipv6_exthdrs_len(const ipv6hdr* iph, const net_offload** opps)
{
    const u8* opth = reinterpret_cast<const u8*>(iph);
    unsigned len = 0, optlen = sizeof(ipv6hdr);
    int proto = iph->nexthdr;
    *opps = nullptr;
    for (;;) {
        if (proto != NEXTHDR_HOP) {
            *opps = rcu_dereference(inet6_offloads[proto]);
            if (!*opps || !((*opps)->flags & INET6_PROTO_GSO_EXTHDR))
                break;
        }
        opth += optlen;
        optlen = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr*>(opth));
        len += optlen;
        proto = reinterpret_cast<const ipv6_opt_hdr*>(opth)->nexthdr;
    }
    return len;
}

// What follows the jumbo hop-by-hop header of a merged packet (TCP, or the
// extension headers that merging steps over in front of it), or 0 when the
// packet has none to remove.
int ipv6_has_hopopt_jumbo(const sk_buff* skb)
{
    if (skb->len <= GRO_LEGACY_MAX_SIZE || skb->protocol != cpu_to_be16(ETH_P_IPV6))
        return 0;
    if (unsigned(skb_network_offset(skb)) + sizeof(ipv6hdr) + sizeof(hop_jumbo_hdr) > skb_headlen(skb))
        return 0;
    const ipv6hdr* nhdr = ipv6_hdr(skb);
    if (nhdr->nexthdr != NEXTHDR_HOP)
        return 0;
    const auto* jhdr = reinterpret_cast<const hop_jumbo_hdr*>(nhdr + 1);
    if (jhdr->tlv_type != IPV6_TLV_JUMBO || jhdr->hdrlen != 0)
        return 0;
    if (jhdr->nexthdr != IPPROTO_TCP && jhdr->nexthdr != NEXTHDR_DEST && jhdr->nexthdr != NEXTHDR_ROUTING)
        return 0;
    return jhdr->nexthdr;
}

// Cuts the jumbo header out of a merged packet before it is segmented
// again: 0, or -1 when the head cannot be made private.
int ipv6_hopopt_jumbo_remove(sk_buff* skb)
{
    int nexthdr = ipv6_has_hopopt_jumbo(skb);
    if (!nexthdr)
        return 0;
    if (skb_cow(skb, 0))
        return -1;
    constexpr unsigned hophdr_len = sizeof(hop_jumbo_hdr);
    memmove(skb_mac_header(skb) + hophdr_len, skb_mac_header(skb),
            size_t(skb_network_header(skb) - skb_mac_header(skb)) + sizeof(ipv6hdr));
    skb_pull(skb, hophdr_len);
    skb->network_header = u16(skb->network_header + hophdr_len);
    skb->mac_header = u16(skb->mac_header + hophdr_len);
    ipv6_hdr(skb)->nexthdr = u8(nexthdr);
    return 0;
}

}  // namespace

sk_buff* ipv6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    skb_reset_network_header(skb);
    if (ipv6_hopopt_jumbo_remove(skb))
        return ERR_PTR<sk_buff>(-ENOMEM);
    int nhoff = int(skb_network_header(skb) - skb_mac_header(skb));
    if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
        return ERR_PTR<sk_buff>(-EINVAL);
    bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev ? skb->dev->hw_enc_features : 0;
    SKB_GSO_CB(skb)->encap_level += int(sizeof(ipv6hdr));
    u8 first_nexthdr = ipv6_hdr(skb)->nexthdr;
    skb_pull(skb, sizeof(ipv6hdr));
    int proto = ipv6_gso_pull_exthdrs(skb, first_nexthdr);

    u32 gso_type = skb_shinfo(skb)->gso_type;
    bool udpfrag;
    if (skb->encapsulation && (gso_type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)))
        udpfrag = proto == IPPROTO_UDP && encap && (gso_type & SKB_GSO_UDP);
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation && (gso_type & SKB_GSO_UDP);

    sk_buff* segs = ERR_PTR<sk_buff>(-EPROTONOSUPPORT);
    const net_offload* ops = rcu_dereference(inet6_offloads[proto]);
    if (ops && ops->callbacks.gso_segment) {
        // The transport header's offset must fit its 16-bit field.
        if (skb->data - skb->head > 0xffff)
            return segs;
        skb_reset_transport_header(skb);
        segs = ip_offload_gso_segment(ops, skb, features, nhoff);
    }
    if (IS_ERR_OR_NULL(segs))
        return segs;

    bool gso_partial = (skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL) != 0;
    int offset = 0;
    for (sk_buff* s = segs; s; s = s->next) {
        auto* ipv6h = reinterpret_cast<ipv6hdr*>(skb_mac_header(s) + nhoff);
        unsigned payload_len;
        if (gso_partial && skb_is_gso(s))
            payload_len = skb_shinfo(s)->gso_size + unsigned(SKB_GSO_CB(s)->data_offset) +
                          unsigned(s->head - reinterpret_cast<unsigned char*>(ipv6h + 1));
        else
            payload_len = s->len - unsigned(nhoff) - sizeof(ipv6hdr);
        ipv6h->payload_len = cpu_to_be16(u16(payload_len));
        s->network_header = u16(reinterpret_cast<unsigned char*>(ipv6h) - s->head);
        skb_reset_mac_len(s);
        if (udpfrag) {
            u8* prevhdr;
            int err = ip6_find_1stfragopt(s, &prevhdr);
            if (err < 0) {
                kfree_skb_list(segs);
                return ERR_PTR<sk_buff>(err);
            }
            auto* fptr = reinterpret_cast<frag_hdr*>(reinterpret_cast<u8*>(ipv6h) + err);
            u16 word = u16(offset);
            if (s->next)
                word |= IP6_MF;
            fptr->frag_off = cpu_to_be16(word);
            offset += int(be16_to_cpu(ipv6h->payload_len)) - int(sizeof(frag_hdr));
        }
        if (encap) {
            s->inner_network_header = s->network_header;
            s->inner_transport_header = s->transport_header;
            s->inner_mac_header = s->mac_header;
        }
    }
    return segs;
}

sk_buff* ipv6_gro_receive(list_head* head, sk_buff* skb)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    sk_buff* pp = nullptr;
    int flush = 1;
    unsigned off = skb_gro_offset(skb);
    unsigned hlen = off + sizeof(ipv6hdr);
    auto* iph = static_cast<ipv6hdr*>(skb_gro_header(skb, hlen, off));
    const net_offload* ops;
    int proto;
    unsigned nlen;
    if (!iph)
        goto out;
    skb_set_network_header(skb, int(off));
    flush += be16_to_cpu(iph->payload_len) != skb->len - hlen;
    proto = iph->nexthdr;
    ops = rcu_dereference(inet6_offloads[proto]);
    skb_gro_pull(skb, sizeof(ipv6hdr));
    if (!ops || !ops->callbacks.gro_receive) {
        // Extension headers first, read from the linear part; the GRO
        // offset moves past them.
        if (!pskb_pull(skb, skb_gro_offset(skb)))
            goto out;
        cb->frag0 = nullptr;
        cb->frag0_len = 0;
        unsigned before = skb->len;
        proto = ipv6_gso_pull_exthdrs(skb, proto);
        skb_gro_pull(skb, before - skb->len);
        skb_push(skb, skb_gro_offset(skb));
        ops = rcu_dereference(inet6_offloads[proto]);
        if (!ops || !ops->callbacks.gro_receive)
            goto out;
        iph = ipv6_hdr(skb);
    }
    skb_set_transport_header(skb, int(skb_gro_offset(skb)));
    cb->proto = u16(proto);
    flush--;
    nlen = unsigned(skb->transport_header - skb->network_header);

    for (list_head* l = head->next; l != head; l = l->next) {
        sk_buff* p = list_entry(l, sk_buff, list);
        napi_gro_cb* pcb = NAPI_GRO_CB(p);
        if (!pcb->same_flow)
            continue;
        auto* iph2 = reinterpret_cast<const ipv6hdr*>(p->data + off);
        u32 first_word = get_unaligned_be32(iph) ^ get_unaligned_be32(iph2);
        if ((first_word & 0xF00FFFFF) || !ipv6_addr_equal(&iph->saddr, &iph2->saddr) ||
            !ipv6_addr_equal(&iph->daddr, &iph2->daddr) || iph->nexthdr != iph2->nexthdr ||
            (nlen > sizeof(ipv6hdr) && memcmp(iph + 1, iph2 + 1, nlen - sizeof(ipv6hdr)))) {
            pcb->same_flow = 0;
            continue;
        }
        // A different traffic class or hop limit ends the held packet.
        pcb->flush |= u16(((first_word & 0x0FF00000) || iph->hop_limit != iph2->hop_limit) ? 1 : 0);
        pcb->flush |= u16(flush);
        if (cb->is_atomic)
            pcb->flush_id = 0;
    }
    cb->is_atomic = 1;
    cb->flush |= u16(flush);
    skb_gro_postpull_rcsum(skb, iph, nlen);
    if (++cb->recursion_counter == GRO_RECURSION_LIMIT) {
        cb->flush |= 1;
        return nullptr;
    }
    pp = ops->callbacks.gro_receive(head, skb);
out:
    if (!IS_ERR(pp) || PTR_ERR(pp) != -EINPROGRESS)
        cb->flush |= u16(flush);
    return pp;
}

int ipv6_gro_complete(sk_buff* skb, int nhoff)
{
    if (skb->encapsulation) {
        skb->inner_protocol = cpu_to_be16(ETH_P_IPV6);
        skb->inner_network_header = u16(skb->data + nhoff - skb->head);
    }
    ipv6hdr* iph;
    unsigned payload_len = skb->len - unsigned(nhoff) - sizeof(ipv6hdr);
    if (payload_len > IPV6_MAXPLEN) {
        // The link and fixed headers move 8 bytes towards the head, and a
        // jumbo header goes into the room behind the fixed header; any
        // extension headers stay where they are, in front of the transport.
        constexpr unsigned hoplen = sizeof(hop_jumbo_hdr);
        // A head without that room in front of the link header is grown
        // first (the merged packet is dropped when it cannot be).
        if (skb->mac_header < hoplen && pskb_expand_head(skb, int(hoplen), 0, GFP_ATOMIC))
            return -ENOMEM;
        memmove(skb_mac_header(skb) - hoplen, skb_mac_header(skb),
                size_t(skb->network_header + sizeof(ipv6hdr) - skb->mac_header));
        skb->data -= hoplen;
        skb->len += hoplen;
        skb->mac_header = u16(skb->mac_header - hoplen);
        skb->network_header = u16(skb->network_header - hoplen);
        iph = reinterpret_cast<ipv6hdr*>(skb->data + nhoff);
        auto* jumbo = reinterpret_cast<hop_jumbo_hdr*>(iph + 1);
        jumbo->nexthdr = iph->nexthdr;
        jumbo->hdrlen = 0;
        jumbo->tlv_type = IPV6_TLV_JUMBO;
        jumbo->tlv_len = 4;
        jumbo->jumbo_payload_len = cpu_to_be32(payload_len + hoplen);
        iph->nexthdr = NEXTHDR_HOP;
        iph->payload_len = be16(0);
    } else {
        iph = reinterpret_cast<ipv6hdr*>(skb->data + nhoff);
        iph->payload_len = cpu_to_be16(u16(payload_len));
    }
    const net_offload* ops;
    nhoff += int(sizeof(ipv6hdr) + ipv6_exthdrs_len(iph, &ops));
    if (WARN_ON(!ops || !ops->callbacks.gro_complete))
        return -ENOSYS;
    return ops->callbacks.gro_complete(skb, nhoff);
}

sk_buff* sit_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ip_tunnel_gso_segment(skb, features, SKB_GSO_IPXIP4, ipv6_gso_segment);
}

sk_buff* ip6ip6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ip_tunnel_gso_segment(skb, features, SKB_GSO_IPXIP6, ipv6_gso_segment);
}

sk_buff* ip4ip6_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ip_tunnel_gso_segment(skb, features, SKB_GSO_IPXIP6, inet_gso_segment);
}

sk_buff* sit_ip6ip6_gro_receive(list_head* head, sk_buff* skb)
{
    return ip_tunnel_gro_receive(head, skb, ipv6_gro_receive);
}

sk_buff* ip4ip6_gro_receive(list_head* head, sk_buff* skb)
{
    return ip_tunnel_gro_receive(head, skb, inet_gro_receive);
}

int sit_gro_complete(sk_buff* skb, int nhoff)
{
    return ip_tunnel_gro_complete(skb, nhoff, SKB_GSO_IPXIP4, ipv6_gro_complete);
}

int ip6ip6_gro_complete(sk_buff* skb, int nhoff)
{
    return ip_tunnel_gro_complete(skb, nhoff, SKB_GSO_IPXIP6, ipv6_gro_complete);
}

int ip4ip6_gro_complete(sk_buff* skb, int nhoff)
{
    return ip_tunnel_gro_complete(skb, nhoff, SKB_GSO_IPXIP6, inet_gro_complete);
}

namespace {

packet_offload ipv6_packet_offload = {
    .type = cpu_to_be16(ETH_P_IPV6),
    .priority = 0,
    .callbacks = {.gso_segment = ipv6_gso_segment, .gro_receive = ipv6_gro_receive,
                  .gro_complete = ipv6_gro_complete},
    .list = {},
};

const net_offload sit_offload = {
    .callbacks = {.gso_segment = sit_gso_segment, .gro_receive = sit_ip6ip6_gro_receive,
                  .gro_complete = sit_gro_complete},
    .flags = 0,
};

const net_offload ip4ip6_offload = {
    .callbacks = {.gso_segment = ip4ip6_gso_segment, .gro_receive = ip4ip6_gro_receive,
                  .gro_complete = ip4ip6_gro_complete},
    .flags = 0,
};

const net_offload ip6ip6_offload = {
    .callbacks = {.gso_segment = ip6ip6_gso_segment, .gro_receive = sit_ip6ip6_gro_receive,
                  .gro_complete = ip6ip6_gro_complete},
    .flags = 0,
};

}  // namespace

int ipv6_exthdrs_offload_init()
{
    int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
    if (ret)
        inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
    return ret;
}

int ipv6_offload_init()
{
    if (tcpv6_offload_init() < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0)
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);
    dev_add_offload(&ipv6_packet_offload);
    inet_add_offload(&sit_offload, IPPROTO_IPV6);
    inet6_add_offload(&ip6ip6_offload, IPPROTO_IPV6);
    inet6_add_offload(&ip4ip6_offload, IPPROTO_IPIP);
    return 0;
}
fs_initcall(ipv6_offload_init);

}  // namespace orvek
