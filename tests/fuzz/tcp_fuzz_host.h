// The host the TCP fuzz targets drive: one Ethernet device (10.0.0.1/24)
// whose transmit checks every frame and throws it away, permanent
// neighbours for the peer 10.0.0.2 and a router 10.0.0.254, and the
// frames the targets play the peer with, received through the device
// receive core.
//
// Every frame the host sends must be well-formed IPv4 with good IPv4 and
// TCP sums (else the target aborts); each TCP segment leaving is shown to
// the target's tcp_sent hook, if it set one.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

namespace orvek {
namespace tcp_fuzz_host {

inline net_device* dev;
// A TCP segment the host sent: its header and everything after it.
inline void (*tcp_sent)(const u8* th, size_t len);

inline u32 sum_words(const u8* p, size_t n, u32 s = 0)
{
    for (size_t i = 0; i < n; i += 2)
        s += u32(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    return s;
}
inline u16 fold(u32 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(s);
}
inline u32 be32_at(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
inline void put16(u8* p, u32 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
inline void put32(u8* p, u32 v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}
inline u32 tcp_pseudo(const u8* ip, size_t tcp_len) { return sum_words(ip + 12, 8) + IPPROTO_TCP + u32(tcp_len); }

// What leaves: IPv4 frames are checked (TCP ones with their checksum too).
inline int check_xmit(sk_buff* skb, net_device*)
{
    std::vector<u8> b(skb->len);
    if (skb_copy_bits(skb, 0, b.data(), int(b.size())))
        std::abort();
    if (b.size() >= ETH_HLEN && b[12] == 0x08 && b[13] == 0x00) {
        const u8* ip = b.data() + ETH_HLEN;
        size_t len = b.size() - ETH_HLEN;
        if (len < 20 || (ip[0] >> 4) != 4)
            std::abort();
        size_t ihl = size_t(ip[0] & 15) * 4;
        size_t tot = size_t(ip[2] << 8 | ip[3]);
        if (ihl < 20 || ihl > len || tot < ihl || tot > len)
            std::abort();
        if (fold(sum_words(ip, ihl)) != 0xffff)
            std::abort();
        if (ip[9] == IPPROTO_TCP && !(ip[6] & 0x3f) && !ip[7]) {
            const u8* th = ip + ihl;
            size_t tcp_len = tot - ihl;
            if (tcp_len < 20 || fold(sum_words(th, tcp_len, tcp_pseudo(ip, tcp_len))) != 0xffff)
                std::abort();
            if (tcp_sent)
                tcp_sent(th, tcp_len);
        }
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

inline const net_device_ops fuzz_ops = {
    .ndo_start_xmit = check_xmit,
};

// An IPv4 packet arriving from the peer's MAC address.
inline void receive(const u8* ip, size_t len)
{
    sk_buff* skb = alloc_skb(unsigned(len + ETH_HLEN + 64 + NET_IP_ALIGN), GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, 32 + NET_IP_ALIGN + ETH_HLEN);
    std::memcpy(skb_put(skb, unsigned(len)), ip, len);
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    u8* eth = skb->data;
    std::memcpy(eth, dev->dev_addr, 6);
    const u8 src[6] = {0x02, 0, 0, 0, 0x10, 2};
    std::memcpy(eth + 6, src, 6);
    eth[12] = 0x08;
    eth[13] = 0x00;
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkt_type = PACKET_HOST;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// An IPv4 header for a datagram of len bytes (payload included).
inline void ip_header(u8* ip, size_t len, u8 proto, const char* saddr, const char* daddr)
{
    std::memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, u32(len));
    put16(ip + 4, 1);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = proto;
    be32 s = in_aton(saddr), d = in_aton(daddr);
    std::memcpy(ip + 12, &s, 4);
    std::memcpy(ip + 16, &d, 4);
    put16(ip + 10, u16(~fold(sum_words(ip, 20))));
}

// A TCP segment from the peer, its options and data given; the checksum
// right unless bad.
inline void send_segment(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, u16 window, const u8* opts,
                         size_t optlen, const u8* data, size_t datalen, bool bad)
{
    std::vector<u8> b(20 + 20 + optlen + datalen);
    u8* th = b.data() + 20;
    ip_header(b.data(), b.size(), IPPROTO_TCP, "10.0.0.2", "10.0.0.1");
    put16(th, sport);
    put16(th + 2, dport);
    put32(th + 4, seq);
    put32(th + 8, ack);
    th[12] = u8((20 + optlen) / 4 << 4);
    th[13] = flags;
    put16(th + 14, window);
    if (optlen)
        std::memcpy(th + 20, opts, optlen);
    if (datalen)
        std::memcpy(th + 20 + optlen, data, datalen);
    size_t tcp_len = b.size() - 20;
    put16(th + 16, u16(~fold(sum_words(th, tcp_len, tcp_pseudo(b.data(), tcp_len)))) ^ (bad ? 0x55 : 0));
    receive(b.data(), b.size());
}

inline void add_address(net_device* d, be32 local, int prefix)
{
    in_device* in_dev = __in_dev_get_rtnl(d);
    in_ifaddr* ifa = inet_alloc_ifa();
    if (!in_dev || !ifa)
        std::abort();
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = u8(prefix);
    ifa->ifa_mask = inet_make_mask(prefix);
    std::strcpy(ifa->ifa_label, d->name);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (inet_insert_ifa(ifa))
        std::abort();
}

inline void permanent_neighbour(const char* addr, u8 last)
{
    be32 key = in_aton(addr);
    neighbour* n = __neigh_create(&arp_tbl, &key, dev, true);
    if (IS_ERR(n))
        std::abort();
    const u8 ha[6] = {0x02, 0, 0, 0, 0x10, last};
    neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(n);
}

// The device with its address and neighbours, up.
inline void host_setup()
{
    rtnl_lock();
    dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    eth_hw_addr_set(dev, mac);
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        std::abort();
    add_address(dev, in_aton("10.0.0.1"), 24);
    permanent_neighbour("10.0.0.2", 2);
    permanent_neighbour("10.0.0.254", 3);
    rtnl_unlock();
}

// An IPv4 socket address.
inline sockaddr_in inet_address(const char* addr, u16 port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(port);
    sin.sin_addr.s_addr = in_aton(addr);
    return sin;
}

// A kernel TCP socket bound to the host's address and port, not yet
// listening.
inline socket* bound_tcp_socket(u16 port)
{
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s))
        std::abort();
    sockaddr_in sin = inet_address("10.0.0.1", port);
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)))
        std::abort();
    return s;
}

inline int set_tcp_int(socket* s, int name, int v)
{
    return tcp_setsockopt(s->sk, IPPROTO_TCP, name, KERNEL_SOCKPTR(&v), 4);
}

// Reads whatever the socket has queued.
inline void drain(socket* s)
{
    char buf[512];
    for (;;) {
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) <= 0)
            return;
    }
}

inline s16 s16_at(const u8* p) { return s16(u16(p[0] << 8 | p[1])); }

}  // namespace tcp_fuzz_host
}  // namespace orvek
