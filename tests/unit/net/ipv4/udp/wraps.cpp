// The tests' own drop call (records the reason, then frees), the ICMP
// error sender (records the answer instead of sending it) and the IPv4 send
// of a built datagram (copies it, then sends it or frees it).
#include <orvek/dst.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/ping.h>
#include <orvek/skbuff.h>

#include "udp_support.h"

namespace udptest {

state& st()
{
    static state s;
    return s;
}

}  // namespace udptest

using namespace orvek;

extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                     skb_drop_reason reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                     skb_drop_reason reason)
{
    if (skb && udptest::st().recording && reason != SKB_CONSUMED)
        udptest::st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

extern "C" void __wrap__ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE(sk_buff*, int type, int code,
                                                                                    be32, const ip_opts*)
{
    udptest::st().icmp.emplace_back(type, code);
}

namespace {

void record_sent(sk_buff* skb)
{
    udptest::sent_datagram d;
    int off = skb_network_offset(skb);
    d.data.resize(skb->len - unsigned(off));
    EXPECT_EQ(skb_copy_bits(skb, off, d.data.data(), int(d.data.size())), 0);
    // The IPv4 output fills in the total length and the header checksum
    // after this call; the copy gets them as they will leave.
    if (d.data.size() >= 20) {
        size_t ihl = size_t(d.data[0] & 0x0f) * 4;
        d.data[2] = u8(d.data.size() >> 8);
        d.data[3] = u8(d.data.size());
        d.data[10] = d.data[11] = 0;
        unsigned long sum = 0;
        for (size_t i = 0; i + 1 < ihl && i + 1 < d.data.size(); i += 2)
            sum += unsigned(d.data[i] << 8 | d.data[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        d.data[10] = u8(~sum >> 8);
        d.data[11] = u8(~sum);
    }
    d.gso_size = skb_shinfo(skb)->gso_size;
    d.gso_segs = skb_shinfo(skb)->gso_segs;
    d.gso_type = skb_shinfo(skb)->gso_type;
    d.ip_summed = skb->ip_summed;
    d.nr_frags = skb_shinfo(skb)->nr_frags;
    d.shared_frag = skb_shinfo(skb)->flags & orvek::SKBFL_SHARED_FRAG;
    if (skb_dst(skb) && skb_dst(skb)->device)
        d.route_ifindex = skb_dst(skb)->device->ifindex;
    udptest::st().sent.push_back(std::move(d));
}

}  // namespace

extern "C" int __real__ZN5orvek11ip_send_skbEPNS_3netEPNS_7sk_buffE(struct net* net, sk_buff* skb);
extern "C" int __wrap__ZN5orvek11ip_send_skbEPNS_3netEPNS_7sk_buffE(struct net* net, sk_buff* skb)
{
    record_sent(skb);
    if (udptest::st().swallow) {
        consume_skb(skb);
        return 0;
    }
    return __real__ZN5orvek11ip_send_skbEPNS_3netEPNS_7sk_buffE(net, skb);
}

// Ping sockets send through the IPv4 layer's own push, which reaches the
// local output without the call above: their datagrams are copied here.
extern "C" int __real__ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE(struct net* net, struct sock* sk,
                                                                            sk_buff* skb);
extern "C" int __wrap__ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE(struct net* net, struct sock* sk,
                                                                            sk_buff* skb)
{
    if (sk && sk->sk_prot == &ping_prot && sk->sk_family == AF_INET) {
        record_sent(skb);
        if (udptest::st().swallow) {
            consume_skb(skb);
            return 0;
        }
    }
    return __real__ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE(net, sk, skb);
}
