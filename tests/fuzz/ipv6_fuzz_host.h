// The pieces the IPv6 receive fuzz targets share: addresses from text, the
// upper-layer checksum of a packet, a device transmit that checks every
// IPv6 frame the host sends and frees it, a test transport that takes
// what reaches it, and device IPv6 state as address configuration would
// give it.
#pragma once

#include <cstdlib>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/ipv6.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>

namespace orvek::ipv6_fuzz_host {

inline in6_addr addr6(const char* text)
{
    in6_addr a{};
    if (in6_pton(text, -1, a.s6_addr, -1, nullptr) != 1)
        std::abort();
    return a;
}

// The ones' complement sum of an IPv6 packet's upper-layer payload with its
// pseudo-header: 0xffff when the checksum in it is right.
inline u16 l4_fold(const u8* ip, u8 nh, size_t len)
{
    u32 s = nh + u32(len);
    for (int i = 8; i < 40; i += 2)
        s += u32(ip[i] << 8 | ip[i + 1]);
    const u8* p = ip + 40;
    for (size_t i = 0; i + 1 < len; i += 2)
        s += u32(p[i] << 8 | p[i + 1]);
    if (len & 1)
        s += u32(p[len - 1]) << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(s);
}

// What leaves: IPv6 frames are checked, everything is freed.
inline int check_xmit(sk_buff* skb, net_device*)
{
    std::vector<u8> b(skb->len);
    if (skb_copy_bits(skb, 0, b.data(), int(b.size())))
        std::abort();
    if (b.size() >= ETH_HLEN && b[12] == 0x86 && b[13] == 0xdd) {
        const u8* ip = b.data() + ETH_HLEN;
        size_t len = b.size() - ETH_HLEN;
        if (len < 40 || (ip[0] >> 4) != 6)
            std::abort();
        size_t plen = size_t(ip[4] << 8 | ip[5]);
        if (40 + plen > len)
            std::abort();
        // ICMPv6 the host wrote itself (sent from its ICMPv6 or ND socket),
        // directly behind the fixed header: its checksum is right.
        // Forwarded packets (which belong to no socket) keep the sender's
        // bytes, whatever source they claim.
        if (skb->sk && ip[6] == 58 && (plen < 4 || l4_fold(ip, 58, plen) != 0xffff))
            std::abort();
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

inline const net_device_ops fuzz_ops = {
    .ndo_start_xmit = check_xmit,
};

inline int test_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

inline const inet6_protocol test_proto = {
    .handler = test_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// IPv6 device state made by hand, as address configuration would give it.
inline inet6_dev* give_idev(net_device* dev, int mtu)
{
    auto* idev = new inet6_dev{};
    idev->dev = dev;
    refcount_set(&idev->refcnt, 1);
    rwlock_init(&idev->lock);
    INIT_LIST_HEAD(&idev->addresses);
    INIT_LIST_HEAD(&idev->temp_addrs);
    idev->conf.hop_limit = 64;
    idev->conf.mtu = mtu;
    idev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
    if (!idev->nd_params)
        std::abort();
    // The device's MLD state: the proxy entry joins its group.
    ipv6_mc_init_dev(idev);
    WRITE_ONCE(dev->ip6_ptr, idev);
    return idev;
}

}  // namespace orvek::ipv6_fuzz_host
