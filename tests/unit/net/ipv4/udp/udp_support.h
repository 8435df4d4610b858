// The UDP tests' base: the AF_INET tests' sockets and user memory, the
// scapy datagrams injected as if received on a device, recorded drops with
// their reasons, recorded port-unreachable answers, and a copy of every
// datagram UDP hands to the IPv4 layer.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/etherdevice.h>
#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/scm.h>
#include <orvek/skbuff.h>
#include <orvek/udp.h>

#include "inet_fixture.h"
#include "support/hex_frames.h"

namespace udptest {

using namespace orvek;
using bytes = std::vector<u8>;
using inettest::ip;
using inettest::port;

// One control message of the IP level (type, data), as a sender lays it
// out in its control area.
inline bytes ip_control(int type, const bytes& data)
{
    bytes c(CMSG_SPACE(data.size()), 0);
    cmsghdr h{u32(CMSG_LEN(data.size())), IPPROTO_IP, type};
    std::memcpy(c.data(), &h, sizeof(h));
    std::memcpy(c.data() + sizeof(h), data.data(), data.size());
    return c;
}

// A loose source route through `hop`, the IP options of a send.
inline bytes loose_source_route(be32 hop)
{
    bytes o = {131, 7, 4, 0, 0, 0, 0};
    std::memcpy(&o[3], &hop, 4);
    return o;
}

inline const bytes& datagram(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_UDP_DATAGRAMS);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

// One datagram as UDP handed it to the IPv4 layer.
struct sent_datagram {
    bytes data;  // from the IPv4 header on
    unsigned gso_size = 0, gso_segs = 0, gso_type = 0;
    u8 ip_summed = 0;
    unsigned nr_frags = 0;     // page fragments of the buffer
    bool shared_frag = false;  // its fragments may be written by others
    int route_ifindex = 0;     // the device of the route it was sent by
};

struct state {
    bool recording = false;
    std::vector<int> drops;  // reasons other than "consumed", in order
    std::vector<std::pair<int, int>> icmp;  // (type, code) of each answer
    std::vector<sent_datagram> sent;
    bool swallow = false;  // sent datagrams go no further
};
state& st();

class UdpTest : public inettest::InetTest {
protected:
    // User memory: the message record, its vector, the control area and
    // the data buffer.
    static constexpr unsigned long MSG = UMEM + 0x1000;
    static constexpr unsigned long IOV = UMEM + 0x1040;
    static constexpr unsigned long CTL = UMEM + 0x1080;
    static constexpr unsigned long NAME = UMEM + 0x1400;
    static constexpr unsigned long BUF = UMEM + 0x2000;
    static constexpr size_t BUF_SIZE = UMEM_SIZE - 0x2000;

    void SetUp() override
    {
        inettest::InetTest::SetUp();
        st() = state{};
        st().recording = true;
        // Datagrams from 127.0.0.2 arrive on loopback without a route
        // attached, as if from another host: the loopback network must be
        // routable as a source.
        rtnl_lock();
        in_device* in_dev = __in_dev_get_rtnl(init_net.loopback_dev);
        ASSERT_NE(in_dev, nullptr);
        IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, 1);
        rtnl_unlock();
    }
    void TearDown() override
    {
        st().recording = false;
        inettest::InetTest::TearDown();
    }

    int udp_socket(int protocol = IPPROTO_UDP) { return inet_socket(SOCK_DGRAM, protocol); }

    // The datagram as received by dev (loopback by default), in the
    // connection of ct_ref when given.
    static void inject(const bytes& pkt, net_device* dev = nullptr, u8 pkt_type = PACKET_HOST,
                       unsigned long ct_ref = 0, struct sock* assigned = nullptr)
    {
        if (!dev)
            dev = init_net.loopback_dev;
        sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->pkt_type = pkt_type;
        skb->ct_ref = ct_ref;
        skb_reset_network_header(skb);
        skb_reset_mac_header(skb);
        if (assigned) {
            // As a program's socket assignment leaves it (with a reference
            // only on a socket not freed after a grace period).
            if (sk_is_refcounted(assigned))
                sock_hold(assigned);
            skb->sk = assigned;
            skb->destructor = sock_pfree;
        }
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
    static void inject(const std::string& name, net_device* dev = nullptr, u8 pkt_type = PACKET_HOST)
    {
        inject(datagram(name), dev, pkt_type);
    }

    // recvmsg into BUF: the result; the data, message flags and source in
    // the out-parameters when given.
    long recv(int fd, size_t len, int flags, bytes* data = nullptr, int* msg_flags = nullptr,
              sockaddr_in* from = nullptr, unsigned long controllen = 0)
    {
        put<u32>(IOV, u32(BUF));
        put<u32>(IOV + 4, u32(len));
        user_msghdr m{};
        m.msg_name = u32(NAME);
        m.msg_namelen = sizeof(sockaddr_in);
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        m.msg_control = controllen ? u32(CTL) : 0;
        m.msg_controllen = u32(controllen);
        put(MSG, m);
        long r = call(sys_recvmsg, {unsigned(fd), MSG, unsigned(flags | MSG_DONTWAIT)});
        user_msghdr out = get<user_msghdr>(MSG);
        if (msg_flags)
            *msg_flags = out.msg_flags;
        if (from)
            *from = get<sockaddr_in>(NAME);
        if (data && r >= 0) {
            data->resize(std::min<size_t>(size_t(r), len));
            for (size_t i = 0; i < data->size(); i++)
                (*data)[i] = get<u8>(BUF + i);
        }
        return r;
    }

    // sendmsg of len bytes (0, 1, 2, ... unless a payload is given) to
    // *to, or to the connected peer when to is null.
    long send(int fd, size_t len, const sockaddr_in* to, int flags = 0, const bytes& control = {},
              const bytes* payload = nullptr)
    {
        for (size_t i = 0; i < len && i < BUF_SIZE; i++)
            put<u8>(BUF + i, payload ? (*payload)[i] : u8(i));
        put<u32>(IOV, u32(BUF));
        put<u32>(IOV + 4, u32(len));
        user_msghdr m{};
        if (to) {
            put(NAME, *to);
            m.msg_name = u32(NAME);
            m.msg_namelen = sizeof(sockaddr_in);
        }
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        if (!control.empty()) {
            put_bytes(CTL, control.data(), control.size());
            m.msg_control = u32(CTL);
            m.msg_controllen = u32(control.size());
        }
        put(MSG, m);
        return call(sys_sendmsg, {unsigned(fd), MSG, unsigned(flags)});
    }
    static sockaddr_in sin(be32 a, be16 p, u16 family = AF_INET)
    {
        sockaddr_in s{};
        s.sin_family = family;
        s.sin_port = p;
        s.sin_addr.s_addr = a;
        return s;
    }
    int getsockopt_int(int fd, int level, int name, int* value, int len = 4)
    {
        put<int>(ADDRLEN, len);
        put<int>(OPT, -7);
        int r = int(call(sys_getsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPT, ADDRLEN}));
        *value = get<int>(OPT);
        return r;
    }
    int ioctl_int(int fd, unsigned cmd, int* value)
    {
        int r = int(call(sys_ioctl, {unsigned(fd), cmd, OPT}));
        *value = get<int>(OPT);
        return r;
    }
    static int drops_of(int fd) { return atomic_read(&sk_of(fd)->sk_drops); }
    static int rmem_of(int fd) { return atomic_read(&sk_of(fd)->sk_backlog.rmem_alloc); }
};

// Packet building independent of the stack: the ones'-complement sum of
// 16-bit big-endian words, its fold, and big-endian 16-bit stores and loads.
inline unsigned fold(unsigned long s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return unsigned(s);
}
inline unsigned long sum16(const u8* p, size_t n, unsigned long s = 0)
{
    for (size_t i = 0; i < n; i += 2)
        s += unsigned(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    return s;
}
inline void put16(u8* p, unsigned v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
inline unsigned get16(const u8* p) { return unsigned(p[0] << 8 | p[1]); }

}  // namespace udptest
