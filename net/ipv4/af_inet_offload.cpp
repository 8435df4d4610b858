// IPv4 segmentation and receive-coalescing dispatch: the IPv4 header is
// handled here and the rest goes to the transport's callbacks in
// inet_offloads; the same callbacks serve IP-in-IP behind a check.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/in6.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/printk.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>

namespace orvek {

namespace {

// Length of a header without options. The receive side accepts only this length, while
// segmentation treats it as a minimum and takes the real length from the header.
constexpr unsigned IPH_LEN = sizeof(iphdr);

// The header checksum of a 20-byte header verifies (its sum folds to 0).
bool iph_checksum_ok(const iphdr* iph) { return ip_fast_csum(iph, 5) == 0; }

// Replaces a 16-bit field the checksum covers and updates the checksum.
void csum_replace2_field(u16* check, be16 old, be16 now)
{
    // One's complement arithmetic removes the old value by adding its inverse, so the rest of the
    // header need not be summed again. With check 0x1234, old 0x0054 and now 0x0100 the sum is
    // 0x1ee76, which folds to 0xee77 and gives a new check of 0x1188.
    u32 sum = u16(~*check) + u16(~u16(old)) + u16(now);
    sum = (sum & 0xffff) + (sum >> 16);
    // The first fold can itself carry: 0x1ffff becomes 0x10000, and only the second fold brings it
    // to 1.
    sum = (sum & 0xffff) + (sum >> 16);
    *check = u16(~sum);
}

}  // namespace

// Strips the IPv4 header, lets the transport's callback cut the payload, then repairs the IPv4
// header of each resulting segment. For IP-in-IP it is entered again for the inner header, and
// encap_level tells the two passes apart.
sk_buff* inet_gso_segment(sk_buff* skb, netdev_features_t features)
{
    skb_reset_network_header(skb);
    // Kept as a distance from the MAC header, because the same distance finds the IPv4 header in
    // every segment later.
    int nhoff = skb_network_header(skb) - skb_mac_header(skb);
    if (!pskb_may_pull(skb, IPH_LEN))
        return ERR_PTR<sk_buff>(-EINVAL);
    iphdr* iph = ip_hdr(skb);
    unsigned ihl = iph_ihl(iph) * 4;
    if (ihl < IPH_LEN || !pskb_may_pull(skb, ihl))
        return ERR_PTR<sk_buff>(-EINVAL);
    // The pull may have moved the header data to a new buffer, so the earlier pointer cannot be
    // used any more.
    iph = ip_hdr(skb);
    u16 id = be16_to_cpu(iph->id);
    u8 proto = iph->protocol;
    skb_pull(skb, ihl);

    // A level above 0 means an outer header was already handled. The features are then cut to what
    // the device offers for encapsulated packets, or to none without a device.
    bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev ? skb->dev->hw_enc_features : 0;
    SKB_GSO_CB(skb)->encap_level += int(ihl);
    skb_reset_transport_header(skb);

    bool udpfrag = false, fixedid = false;
    u32 gso_type = skb_shinfo(skb)->gso_type;
    // The GSO type describes the innermost packet. On the outer pass of an encapsulated packet
    // both flags therefore stay false, and the outer headers get ordinary increasing ids.
    if (!skb->encapsulation || encap) {
        udpfrag = (gso_type & SKB_GSO_UDP) != 0;
        fixedid = (gso_type & SKB_GSO_TCP_FIXEDID) != 0;
        // A repeated id is acceptable only on datagrams that cannot be fragmented, since
        // reassembly tells datagrams apart by id.
        if (fixedid && !(be16_to_cpu(iph->frag_off) & IP_DF))
            return ERR_PTR<sk_buff>(-EPROTONOSUPPORT);
    }

    const net_offload* ops = rcu_dereference(inet_offloads[proto]);
    sk_buff* segs = ops && ops->callbacks.gso_segment ? ip_offload_gso_segment(ops, skb, features, nhoff)
                                                      : ERR_PTR<sk_buff>(-EPROTONOSUPPORT);
    if (IS_ERR_OR_NULL(segs))
        return segs;

    bool gso_partial = (skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL) != 0;
    unsigned offset = 0;
    for (sk_buff* s = segs; s; s = s->next) {
        iph = reinterpret_cast<iphdr*>(skb_mac_header(s) + nhoff);
        unsigned len;
        if (udpfrag) {
            // Fragment offsets count 8-byte units. With 1480 payload bytes per fragment the second
            // one stores 1480 >> 3 = 185. All but the last carry IP_MF, and the id is left alone
            // because fragments of one datagram must share it.
            iph->frag_off = cpu_to_be16(u16(offset >> 3));
            if (s->next)
                iph->frag_off = cpu_to_be16(u16(be16_to_cpu(iph->frag_off) | IP_MF));
            offset += s->len - unsigned(nhoff) - ihl;
            len = s->len - unsigned(nhoff);
        } else if (skb_is_gso(s)) {
            // A segment that is still GSO will be cut further later on, so it reserves one id per
            // final packet: with id 7 and gso_segs 4, the next segment starts at 11.
            if (!fixedid) {
                iph->id = cpu_to_be16(id);
                id = u16(id + skb_shinfo(s)->gso_segs);
            }
            // The header must describe one final packet, not the whole buffer: the distance from
            // the IPv4 header to the payload plus one gso_size. With 40 header bytes and a
            // gso_size of 1448 that is 1488.
            if (gso_partial)
                len = skb_shinfo(s)->gso_size + unsigned(SKB_GSO_CB(s)->data_offset) +
                      unsigned(s->head - reinterpret_cast<unsigned char*>(iph));
            else
                len = s->len - unsigned(nhoff);
        } else {
            if (!fixedid)
                iph->id = cpu_to_be16(id++);
            len = s->len - unsigned(nhoff);
        }
        iph->tot_len = cpu_to_be16(u16(len));
        // Must follow the writes to id, frag_off and tot_len, all of which the checksum covers.
        ip_send_check(iph);
        // In a nested pass the current offsets describe the inner packet, so they are saved in the
        // inner fields, leaving the plain ones free for the outer headers.
        if (encap) {
            s->inner_network_header = s->network_header;
            s->inner_transport_header = s->transport_header;
            s->inner_mac_header = s->mac_header;
        }
        s->network_header = u16(reinterpret_cast<unsigned char*>(iph) - s->head);
        skb_reset_mac_len(s);
    }
    return segs;
}

sk_buff* inet_gro_receive(list_head* head, sk_buff* skb)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    unsigned hlen = off + IPH_LEN;
    auto* iph = static_cast<iphdr*>(skb_gro_header(skb, hlen, off));
    if (!iph) {
        cb->flush |= 1;
        return nullptr;
    }
    u8 proto = iph->protocol;
    const net_offload* ops = rcu_dereference(inet_offloads[proto]);
    // The byte 0x45 means version 4 with a five-word header, so packets with options are not
    // merged. Neither are fragments, nor headers whose checksum fails.
    if (!ops || !ops->callbacks.gro_receive || iph->version_ihl != 0x45 ||
        (be16_to_cpu(iph->frag_off) & (IP_MF | IP_OFFSET)) || !iph_checksum_ok(iph)) {
        cb->flush |= 1;
        return nullptr;
    }
    cb->proto = proto;
    u16 frag = be16_to_cpu(iph->frag_off);
    // Nonzero if tot_len differs from the bytes present, as with a padded short frame (tot_len 40,
    // 46 bytes present), or if a fragment-field bit other than IP_DF is set.
    int flush = (u16(be16_to_cpu(iph->tot_len)) != skb_gro_len(skb)) | ((frag & ~IP_DF) != 0);
    u16 id = be16_to_cpu(iph->id);

    for (list_head* l = head->next; l != head; l = l->next) {
        sk_buff* p = list_entry(l, sk_buff, list);
        napi_gro_cb* pcb = NAPI_GRO_CB(p);
        if (!pcb->same_flow)
            continue;
        auto* iph2 = reinterpret_cast<iphdr*>(p->data + off);
        if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
            // Clearing the mark also makes later layers skip this held packet, as the test above
            // does for marks cleared earlier.
            pcb->same_flow = 0;
            continue;
        }
        // A difference here does not end the flow match. It marks the held packet for flushing, so
        // it is not merged with the new one.
        pcb->flush |= u16((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                          (((be16_to_cpu(iph->frag_off) ^ be16_to_cpu(iph2->frag_off)) & IP_DF) ? 1 : 0) | flush);
        // Identification steps by one per merged segment, unless both are
        // atomic datagrams (don't-fragment), where any value will do.
        u16 step = u16(id - be16_to_cpu(iph2->id));
        // With a held id of 100 and count 3, a new id of 103 gives step 3 and is accepted as 0,
        // while 104 becomes 0xffff. The 16-bit subtraction keeps this right when ids wrap.
        if (!pcb->is_atomic || !(frag & IP_DF))
            step = step == pcb->count ? 0 : 0xffff;
        // The new packet's mark still has its value from before this header, since it is updated
        // only after the loop. If set, an outer header's id result may be overwritten; otherwise
        // it is kept and combined.
        if (cb->is_atomic)
            pcb->flush_id = step;
        else
            pcb->flush_id |= step;
    }
    cb->is_atomic = (frag & IP_DF) ? 1 : 0;
    skb->network_header = u16(skb->data + off - skb->head);
    skb_gro_pull(skb, IPH_LEN);
    skb->transport_header = u16(skb->data + skb_gro_offset(skb) - skb->head);

    // Nested headers re-enter this function through the callbacks, so the counter bounds stack use
    // by giving up at the fifteenth level.
    if (++cb->recursion_counter == 15) {
        cb->flush |= 1;
        return nullptr;
    }
    sk_buff* pp = ops->callbacks.gro_receive(head, skb);
    cb->flush |= u16(flush);
    return pp;
}

// Rewrites the length of the merged packet's IPv4 header, then hands over to the transport with
// the offset just past that header.
int inet_gro_complete(sk_buff* skb, int nhoff)
{
    auto* iph = reinterpret_cast<iphdr*>(skb->data + nhoff);
    if (skb->encapsulation) {
        skb->inner_protocol = cpu_to_be16(ETH_P_IP);
        skb->inner_network_header = u16(skb->data + nhoff - skb->head);
    }
    unsigned total = skb->len - unsigned(nhoff);
    // The field holds 16 bits, so a merged packet above 65535 bytes stores 0 instead of a
    // truncated length.
    be16 newlen = cpu_to_be16(u16(total > 0xffff ? 0 : total));
    // Needs the old tot_len, so it runs before the field is overwritten.
    csum_replace2_field(&iph->check, iph->tot_len, newlen);
    iph->tot_len = newlen;
    const net_offload* ops = rcu_dereference(inet_offloads[iph->protocol]);
    if (!ops || !ops->callbacks.gro_complete) {
        WARN_ON_ONCE(true);
        return -ENOSYS;
    }
    return ops->callbacks.gro_complete(skb, nhoff + int(IPH_LEN));
}

// Reached through inet_offloads when the outer header's protocol is IPPROTO_IPIP; the inner header
// then goes back to inet_gso_segment.
sk_buff* ipip_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return ip_tunnel_gso_segment(skb, features, SKB_GSO_IPXIP4, inet_gso_segment);
}

sk_buff* ipip_gro_receive(list_head* head, sk_buff* skb) { return ip_tunnel_gro_receive(head, skb, inet_gro_receive); }

int ipip_gro_complete(sk_buff* skb, int nhoff)
{
    return ip_tunnel_gro_complete(skb, nhoff, SKB_GSO_IPXIP4, inet_gro_complete);
}

namespace {

packet_offload ip_packet_offload = {
    .type = cpu_to_be16(ETH_P_IP),
    .callbacks = {.gso_segment = inet_gso_segment, .gro_receive = inet_gro_receive,
                  .gro_complete = inet_gro_complete},
};

const net_offload ipip_offload = {
    .callbacks = {.gso_segment = ipip_gso_segment, .gro_receive = ipip_gro_receive,
                  .gro_complete = ipip_gro_complete},
};

}  // namespace

int ipv4_offload_init()
{
    if (udpv4_offload_init() < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
    if (tcpv4_offload_init() < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", "ipv4_offload_init");
    if (inet_add_offload(&ipip_offload, IPPROTO_IPIP) < 0)
        pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", "ipv4_offload_init");
    // Comes last, so the transport callbacks are already in place when IPv4 packets start to be
    // dispatched here.
    dev_add_offload(&ip_packet_offload);
    return 0;
}
fs_initcall(ipv4_offload_init);

}  // namespace orvek
