// What the socket-helper tests share: loopback up in both families, TCP
// and UDP kernel sockets of either family bound, listening and connected
// over loopback, the socket tuples a program would pass, hand-built
// segments with their checksums, packets as program contexts, and the
// helpers called through their prototypes under the RCU read lock the
// program runners hold.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf_abi.h>
#include <orvek/cred.h>
#include <orvek/fcntl.h>
#include <orvek/in6.h>
#include <orvek/in_abi.h>
#include <orvek/inet.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inetdevice.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>

#include "filter_sock.h"
#include "lib/workqueue_boot.h"

namespace socktests {

using namespace orvek;
using bytes = std::vector<u8>;

// The loopback address the sockets bind and connect to (127.0.0.1).
inline constexpr u32 LO4 = 0x7f000001;

// Outgoing IPv4 packets to this address are dropped (ip_local_out is
// wrapped), so a SYN "from" it leaves a request socket behind.
constexpr u32 SILENT_PEER = 0x7f000002;  // 127.0.0.2
extern bool drop_to_silent_peer;

// A helper called as a program would, under the runner's RCU read lock
// with bottom halves off.
inline u64 call(const bpf_func_proto& p, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0, u64 e = 0)
{
    local_bh_disable();
    rcu_read_lock();
    u64 r = p.func(a, b, c, d, e);
    rcu_read_unlock();
    local_bh_enable();
    return r;
}
template <typename T>
inline u64 p2u(T* p)
{
    return u64(reinterpret_cast<orvek::uintptr_t>(p));
}
inline struct sock* u2sk(u64 v) { return reinterpret_cast<struct sock*>(orvek::uintptr_t(v)); }
inline long err_of(u64 v) { return long(s64(v)); }

inline void loopback_up(struct net* net)
{
    rtnl_lock();
    net_device* lo = net->loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
    }
    in_device* in_dev = __in_dev_get_rtnl(lo);
    if (in_dev)
        IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, 1);
    rtnl_unlock();
}

// A namespace of the test's own, its loopback up, entered by the calling
// task; the namespace the task leaves in *home. Null when none was made.
inline struct net* enter_new_net(struct net** home)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    EXPECT_FALSE(IS_ERR(net));
    if (IS_ERR(net))
        return nullptr;
    *home = current->nsproxy->net_ns;
    current->nsproxy->net_ns = net;
    loopback_up(net);
    return net;
}

// An address of either family with a port, as the socket calls take it.
struct endpoint {
    int family;
    u8 addr[16];
    u16 port;

    static endpoint v4(u32 a, u16 p)
    {
        endpoint e{AF_INET, {}, p};
        be32 n = cpu_to_be32(a);
        std::memcpy(e.addr, &n, 4);
        return e;
    }
    static endpoint v6(const char* text, u16 p)
    {
        endpoint e{AF_INET6, {}, p};
        EXPECT_EQ(in6_pton(text, -1, e.addr, -1, nullptr), 1) << text;
        return e;
    }
    int to_sockaddr(sockaddr_storage* ss) const
    {
        std::memset(ss, 0, sizeof(*ss));
        if (family == AF_INET) {
            auto* s = reinterpret_cast<sockaddr_in*>(ss);
            s->sin_family = AF_INET;
            s->sin_port = cpu_to_be16(port);
            std::memcpy(&s->sin_addr.s_addr, addr, 4);
            return sizeof(sockaddr_in);
        }
        auto* s = reinterpret_cast<sockaddr_in6*>(ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = cpu_to_be16(port);
        std::memcpy(&s->sin6_addr, addr, 16);
        return sizeof(sockaddr_in6);
    }
};

// The tuple of a packet from remote to local (remote is the source).
inline bpf_sock_tuple tuple_of(const endpoint& remote, const endpoint& local, u32* len)
{
    bpf_sock_tuple t;
    std::memset(&t, 0, sizeof(t));
    if (remote.family == AF_INET) {
        std::memcpy(&t.ipv4.saddr, remote.addr, 4);
        std::memcpy(&t.ipv4.daddr, local.addr, 4);
        t.ipv4.sport = u16(cpu_to_be16(remote.port));
        t.ipv4.dport = u16(cpu_to_be16(local.port));
        *len = sizeof(t.ipv4);
    } else {
        std::memcpy(t.ipv6.saddr, remote.addr, 16);
        std::memcpy(t.ipv6.daddr, local.addr, 16);
        t.ipv6.sport = u16(cpu_to_be16(remote.port));
        t.ipv6.dport = u16(cpu_to_be16(local.port));
        *len = sizeof(t.ipv6);
    }
    return t;
}

inline socket* new_socket(struct net* net, int family, int type, int proto)
{
    socket* so = nullptr;
    EXPECT_EQ(sock_create_kern(net, family, type, proto, &so), 0);
    return so;
}

inline socket* bound(struct net* net, const endpoint& e, int type, int proto)
{
    socket* so = new_socket(net, e.family, type, proto);
    if (!so)
        return nullptr;
    sockaddr_storage ss;
    int len = e.to_sockaddr(&ss);
    EXPECT_EQ(kernel_bind(so, reinterpret_cast<sockaddr*>(&ss), len), 0);
    return so;
}

inline socket* listener(struct net* net, const endpoint& e)
{
    socket* so = bound(net, e, SOCK_STREAM, IPPROTO_TCP);
    if (so) {
        EXPECT_EQ(kernel_listen(so, 8), 0);
    }
    return so;
}

// A connection over loopback: the client bound to from, connected to the
// listener at to; the accepted server side in *server.
inline socket* connected(struct net* net, const endpoint& from, const endpoint& to, socket* l, socket** server)
{
    socket* c = bound(net, from, SOCK_STREAM, IPPROTO_TCP);
    if (!c)
        return nullptr;
    sockaddr_storage ss;
    int len = to.to_sockaddr(&ss);
    int r = kernel_connect(c, reinterpret_cast<sockaddr*>(&ss), len, O_NONBLOCK);
    EXPECT_TRUE(r == 0 || r == -EINPROGRESS) << r;
    wq_boot::run_queued_work();
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    *server = nullptr;
    EXPECT_EQ(kernel_accept(l, server, O_NONBLOCK), 0);
    return c;
}

// The one's-complement sum of bytes, folded.
inline u32 sum16(const u8* p, size_t n, u32 s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += u32(p[n - 1] << 8);
    return s;
}
inline u16 fold(u32 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

// An IPv4 TCP segment (header, options, no payload) with both checksums.
inline bytes tcp4_segment(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags,
                          const bytes& opts = {})
{
    size_t thl = 20 + opts.size();
    bytes d(20 + thl, 0);
    d[0] = 0x45;
    d[2] = u8(d.size() >> 8);
    d[3] = u8(d.size());
    d[6] = 0x40;
    d[8] = 64;
    d[9] = 6;
    for (int i = 0; i < 4; i++) {
        d[12 + i] = u8(saddr >> (24 - 8 * i));
        d[16 + i] = u8(daddr >> (24 - 8 * i));
    }
    u16 ic = fold(sum16(d.data(), 20));
    d[10] = u8(ic >> 8);
    d[11] = u8(ic);
    u8* t = d.data() + 20;
    t[0] = u8(sport >> 8);
    t[1] = u8(sport);
    t[2] = u8(dport >> 8);
    t[3] = u8(dport);
    for (int i = 0; i < 4; i++) {
        t[4 + i] = u8(seq >> (24 - 8 * i));
        t[8 + i] = u8(ack >> (24 - 8 * i));
    }
    t[12] = u8((thl / 4) << 4);
    t[13] = flags;
    t[14] = 0xff;
    t[15] = 0xff;
    if (!opts.empty())
        std::memcpy(t + 20, opts.data(), opts.size());
    u32 ps = sum16(d.data() + 12, 8);
    ps += 6 + u32(thl);
    u16 tc = fold(sum16(t, thl, ps));
    t[16] = u8(tc >> 8);
    t[17] = u8(tc);
    return d;
}

// The same over IPv6 (40-byte header, next header TCP).
inline bytes tcp6_segment(const u8 saddr[16], const u8 daddr[16], u16 sport, u16 dport, u32 seq, u32 ack, u8 flags,
                          const bytes& opts = {})
{
    size_t thl = 20 + opts.size();
    bytes d(40 + thl, 0);
    d[0] = 0x60;
    d[4] = u8(thl >> 8);
    d[5] = u8(thl);
    d[6] = 6;
    d[7] = 64;
    std::memcpy(&d[8], saddr, 16);
    std::memcpy(&d[24], daddr, 16);
    u8* t = d.data() + 40;
    t[0] = u8(sport >> 8);
    t[1] = u8(sport);
    t[2] = u8(dport >> 8);
    t[3] = u8(dport);
    for (int i = 0; i < 4; i++) {
        t[4 + i] = u8(seq >> (24 - 8 * i));
        t[8 + i] = u8(ack >> (24 - 8 * i));
    }
    t[12] = u8((thl / 4) << 4);
    t[13] = flags;
    t[14] = 0xff;
    t[15] = 0xff;
    if (!opts.empty())
        std::memcpy(t + 20, opts.data(), opts.size());
    u32 ps = sum16(d.data() + 8, 32);
    ps += 6 + u32(thl);
    u16 tc = fold(sum16(t, thl, ps));
    t[16] = u8(tc >> 8);
    t[17] = u8(tc);
    return d;
}

// An IPv4 packet as loopback receives it.
inline void receive_on_loopback(struct net* net, const bytes& pkt)
{
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb->dev = net->loopback_dev;
    skb->protocol = cpu_to_be16(0x0800);
    skb->pkt_type = PACKET_HOST;
    skb_reset_network_header(skb);
    skb_reset_mac_header(skb);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// A packet as a program context: on the device, at tc ingress or not.
struct ctx_skb {
    sk_buff* skb;
    explicit ctx_skb(net_device* dev, bool ingress = true)
    {
        skb = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve(skb, 64);
        skb_put(skb, 40);
        skb->dev = dev;
        skb->tc_at_ingress = ingress ? 1 : 0;
    }
    ~ctx_skb() { kfree_skb(skb); }
    u64 arg() const { return p2u(skb); }
};

}  // namespace socktests
