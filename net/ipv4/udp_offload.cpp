// UDPv4 segmentation and receive offload: the offload record of protocol
// 17, the older UDP fragmentation's IPv4 end (one datagram turned into IPv4
// fragments), and IPv4's side of receive coalescing. The segmenters and
// the coalescing both families share are in net/udp_offload.cpp.
//
// Everything runs in softirq context on one buffer at a time; socket
// lookups are made under RCU and take no reference.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/export.h>
#include <orvek/gro.h>
#include <orvek/inet.h>
#include <orvek/ip.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/udp.h>

#include "../udp_steps.h"
#include "udp_internal.h"

namespace orvek {

sk_buff* udp4_ufo_fragment(sk_buff* skb, netdev_features_t features)
{
    udp_ufo_step first = udp_ufo_prologue(skb, features, false);
    if (first.done)
        return first.segs;

    // The device cannot checksum a datagram sent as several fragments:
    // the checksum is completed here, over the whole datagram.
    udphdr* uh = udp_hdr(skb);
    const iphdr* iph = ip_hdr(skb);
    uh->check = 0;
    __wsum csum = skb_checksum(skb, 0, int(skb->len), 0);
    u16 check = udp_wire_csum(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum);
    uh->check = udp_field(check ? check : CSUM_MANGLED_0);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    // With no outer header checksum pending, the segmenter may take the
    // checksum as done.
    if (!skb->encap_hdr_csum)
        features |= NETIF_F_HW_CSUM;
    // The IPv4 layer turns the pieces into fragments.
    return skb_segment(skb, features);
}

// ---- Receive coalescing ----

namespace {

// IPv4's side of aggregating one packet (udp_gro_family).
struct udp_v4_gro {
    static constexpr bool is_ipv6 = false;
    sk_buff* skb;

    static bool encap_on() { return static_key_enabled(&udp_encap_needed_key); }
    // The network header is read once the UDP header is pulled, which
    // may move it.
    const iphdr* iph() const { return static_cast<const iphdr*>(skb_gro_network_header(skb)); }
    __wsum pseudo() const { return csum_tcpudp_nofold(iph()->saddr, iph()->daddr, skb_gro_len(skb), IPPROTO_UDP, 0); }
    struct sock* lookup(const udphdr* uh, int iif, int sdif) const
    {
        net* n = dev_net(skb->dev);
        const iphdr* ip = iph();
        return __udp4_lib_lookup(n, ip->saddr, uh->source, ip->daddr, uh->dest, iif, sdif, n->ipv4.udp_table, nullptr);
    }
};
static_assert(udp_gro_family<udp_v4_gro>);

}  // namespace

sk_buff* udp4_gro_receive(list_head* head, sk_buff* skb) { return udp_gro_receive_with(head, skb, udp_v4_gro{skb}); }

namespace {
// IPv4's side of completing one merged datagram (udp_gro_complete_family).
struct udp_v4_gro_end {
    const iphdr* iph;

    static struct sock* lookup_at(const sk_buff* skb, int, be16 sport, be16 dport)
    {
        return udp4_lib_lookup_skb(skb, sport, dport);
    }
    u16 field(unsigned len) const
    {
        return udp_field(csum_fold16(csum_tcpudp_nofold(iph->saddr, iph->daddr, len, IPPROTO_UDP, 0)));
    }
};
static_assert(udp_gro_complete_family<udp_v4_gro_end>);

}  // namespace

int udp4_gro_complete(sk_buff* skb, int nhoff)
{
    const auto* iph = reinterpret_cast<const iphdr*>(skb->data + nhoff - int(sizeof(iphdr)));
    return udp_gro_complete_with(skb, nhoff, udp_v4_gro_end{iph});
}

namespace {

const net_offload udpv4_offload = {
    .callbacks = {.gso_segment = udp4_ufo_fragment, .gro_receive = udp4_gro_receive,
                  .gro_complete = udp4_gro_complete},
};

}  // namespace

int udpv4_offload_init() { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }

}  // namespace orvek
