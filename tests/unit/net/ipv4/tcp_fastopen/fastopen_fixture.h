// The Fast Open tests' two hosts: the client in the initial namespace on a
// test NIC with 10.1.0.1/24, the server in a namespace of the test's own on
// a second test NIC with 10.1.0.2/24, and a wire between the two NICs that
// the test drives: every frame either NIC sends is logged and, unless the
// test's filter drops it, received by the other. Sockets are kernel
// sockets; the client's cookie cache is emptied around each test.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/etherdevice.h>
#include <orvek/in_abi.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/siphash.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>
#include <orvek/workqueue.h>

#include "../ifaddr_helper.h"
#include "net_namespace_internal.h"
#include "tcp_internal.h"

namespace fotest {

using namespace orvek;
using bytes = std::vector<u8>;

inline be32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }
inline u16 be16_at(const bytes& d, size_t off) { return u16(d[off] << 8 | d[off + 1]); }
inline u32 be32_at(const bytes& d, size_t off)
{
    return u32(d[off]) << 24 | u32(d[off + 1]) << 16 | u32(d[off + 2]) << 8 | d[off + 3];
}

const be32 CLIENT = ip4(10, 1, 0, 1), SERVER = ip4(10, 1, 0, 2);
constexpr u16 SERVER_PORT = 7000;
const u8 CLIENT_MAC[6] = {0x02, 0, 0, 0, 1, 1}, SERVER_MAC[6] = {0x02, 0, 0, 0, 1, 2};

// One TCP segment of a frame on the wire, decoded (ok false for any other
// frame).
struct segment {
    bool ok = false;
    bool from_client = false;
    u16 sport = 0, dport = 0;
    u32 seq = 0, ack = 0;
    u8 flags = 0;
    bytes payload;
    int cookie_len = -1;  // Fast Open option: -1 none, 0 a request
    bytes cookie;
    bool exp = false;     // in the experimental option
};

inline segment decode(const bytes& f, bool from_client)
{
    segment s;
    if (f.size() < 14 + 20 || be16_at(f, 12) != 0x0800 || f[14 + 9] != IPPROTO_TCP)
        return s;
    size_t ihl = size_t(f[14] & 0x0f) * 4;
    size_t tot = be16_at(f, 16);
    size_t th = 14 + ihl;
    size_t doff = size_t(f[th + 12] >> 4) * 4;
    s.ok = true;
    s.from_client = from_client;
    s.sport = be16_at(f, th);
    s.dport = be16_at(f, th + 2);
    s.seq = be32_at(f, th + 4);
    s.ack = be32_at(f, th + 8);
    s.flags = f[th + 13];
    s.payload.assign(f.begin() + long(th + doff), f.begin() + long(14 + tot));
    for (size_t o = th + 20; o < th + doff;) {
        u8 kind = f[o];
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP) {
            o++;
            continue;
        }
        u8 len = f[o + 1];
        if (kind == TCPOPT_FASTOPEN) {
            s.cookie_len = len - 2;
            s.cookie.assign(f.begin() + long(o + 2), f.begin() + long(o + len));
        } else if (kind == TCPOPT_EXP && len >= 4 && be16_at(f, o + 2) == 0xF989) {
            s.cookie_len = len - 4;
            s.exp = true;
            s.cookie.assign(f.begin() + long(o + 4), f.begin() + long(o + len));
        }
        o += len ? len : 1;
    }
    return s;
}

// Rewrites an Ethernet frame's IPv4 total length and checksum and its TCP
// checksum after the test changed it.
inline void fix_ipv4_tcp(bytes& f)
{
    auto fold = [](u32 sum) {
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        return u16(~sum);
    };
    size_t ihl = size_t(f[14] & 0x0f) * 4;
    size_t tot = f.size() - 14;
    f[16] = u8(tot >> 8);
    f[17] = u8(tot);
    f[24] = f[25] = 0;
    u32 sum = 0;
    for (size_t i = 14; i < 14 + ihl; i += 2)
        sum += u32(f[i] << 8 | f[i + 1]);
    u16 ipsum = fold(sum);
    f[24] = u8(ipsum >> 8);
    f[25] = u8(ipsum);
    size_t th = 14 + ihl;
    f[th + 16] = f[th + 17] = 0;
    sum = 0;
    for (size_t i = 26; i < 34; i += 2)
        sum += u32(f[i] << 8 | f[i + 1]);
    sum += IPPROTO_TCP + u32(f.size() - th);
    for (size_t i = th; i < f.size(); i += 2)
        sum += u32(f[i] << 8 | (i + 1 < f.size() ? f[i + 1] : 0));
    u16 tcpsum = fold(sum);
    f[th + 16] = u8(tcpsum >> 8);
    f[th + 17] = u8(tcpsum);
}

// The cookie of a client at saddr for a server at daddr under a key of 16
// bytes: SipHash-2-4 keyed with the bytes read as two little-endian words,
// over the two addresses as they stand in the IPv4 header, the result
// little-endian.
inline bytes expected_cookie(const u8* key, be32 saddr, be32 daddr)
{
    sip_key128 k{};
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 8; i++)
            k.key[w] |= u64(key[w * 8 + i]) << (8 * i);
    u8 msg[8];
    std::memcpy(msg, &saddr, 4);
    std::memcpy(msg + 4, &daddr, 4);
    u64 h = __siphash_unaligned(msg, sizeof(msg), &k);
    bytes c(8);
    for (int i = 0; i < 8; i++)
        c[size_t(i)] = u8(h >> (8 * i));
    return c;
}

class FastOpenTest : public ::testing::Test {
protected:
    struct net* server_net = nullptr;
    net_device* client_dev = nullptr;
    net_device* server_dev = nullptr;
    std::vector<socket*> socks;
    // Every frame that left either NIC, in order, with its direction.
    std::vector<std::pair<bool, bytes>> wire_log;
    // Frames the filter returns true for are lost on the wire.
    std::function<bool(bool from_client, const segment&)> drop;
    size_t taken[2] = {0, 0};
    int saved_blackhole = 0;

    static net_device* nic_in(struct net* n, const u8* mac, be32 addr)
    {
        test_nic::options o;
        o.data = true;
        net_device* dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        if (!dev)
            return nullptr;
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        dev_net_set(dev, n);
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        return fibtest::up_with_addr(dev, addr, 24, true);
    }

    void SetUp() override
    {
        server_net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
        ASSERT_FALSE(IS_ERR(server_net));
        client_dev = nic_in(&init_net, CLIENT_MAC, CLIENT);
        server_dev = nic_in(server_net, SERVER_MAC, SERVER);
        ASSERT_NE(client_dev, nullptr);
        ASSERT_NE(server_dev, nullptr);
        // The server takes Fast Open from listeners that ask for it.
        server_net->ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
        saved_blackhole = init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout;
        atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
        tcp_metrics_flush_all(&init_net);
    }
    void TearDown() override
    {
        for (socket* s : socks)
            sock_release(s);
        socks.clear();
        drop = nullptr;
        pump();
        init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = saved_blackhole;
        atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
        tcp_metrics_flush_all(&init_net);
        for (net_device* dev : {client_dev, server_dev}) {
            if (dev) {
                unregister_netdev(dev);
                free_netdev(dev);
            }
        }
        if (server_net && !IS_ERR(server_net))
            put_net(server_net);
        flush_workqueue(netns_workqueue);
        rcu_barrier();
    }

    // Moves frames across the wire until neither NIC sends more.
    void pump()
    {
        for (int round = 0; round < 200; round++) {
            bool moved = false;
            for (int side = 0; side < 2; side++) {
                net_device* from = side ? server_dev : client_dev;
                net_device* to = side ? client_dev : server_dev;
                if (!from)
                    continue;
                test_nic::complete_tx(from, 0);
                auto& w = test_nic::data(from).wire;
                while (taken[side] < w.size()) {
                    bytes f = w[taken[side]++];
                    moved = true;
                    bool from_client = side == 0;
                    wire_log.emplace_back(from_client, f);
                    if (drop && drop(from_client, decode(f, from_client)))
                        continue;
                    EXPECT_TRUE(test_nic::receive(to, 0, f));
                }
            }
            test_nic::run_pending();
            if (!moved)
                return;
        }
        ADD_FAILURE() << "the wire never went quiet";
    }
    // Lets virtual time pass, a tick or so at a time, moving frames as
    // they go.
    void run_for(unsigned long ticks)
    {
        const unsigned long end = jiffies + ticks;
        while (time_before(jiffies, end)) {
            schedule_timeout_uninterruptible(1);
            pump();
        }
    }

    // The TCP segments of the log (from the given point on).
    std::vector<segment> segments(size_t from = 0) const
    {
        std::vector<segment> out;
        for (size_t i = from; i < wire_log.size(); i++) {
            segment s = decode(wire_log[i].second, wire_log[i].first);
            if (s.ok)
                out.push_back(s);
        }
        return out;
    }
    static const segment* first(const std::vector<segment>& segs, bool from_client, u8 flags)
    {
        for (const segment& s : segs)
            if (s.from_client == from_client && (s.flags & flags) == flags)
                return &s;
        return nullptr;
    }

    socket* new_sock(struct net* n)
    {
        socket* s = nullptr;
        EXPECT_EQ(sock_create_kern(n, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s), 0);
        if (s)
            socks.push_back(s);
        return s;
    }
    static sockaddr_in sin_of(be32 addr, u16 p)
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = cpu_to_be16(p);
        sin.sin_addr.s_addr = addr;
        return sin;
    }
    static int set_int(socket* s, int name, int v)
    {
        return tcp_setsockopt(s->sk, IPPROTO_TCP, name, KERNEL_SOCKPTR(&v), sizeof(v));
    }
    // A listener of the server with Fast Open for up to qlen pending
    // requests.
    socket* listener(int qlen)
    {
        socket* s = new_sock(server_net);
        if (!s)
            return nullptr;
        sockaddr_in sin = sin_of(SERVER, SERVER_PORT);
        EXPECT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(set_int(s, TCP_FASTOPEN, qlen), 0);
        EXPECT_EQ(kernel_listen(s, 16), 0);
        return s;
    }
    // A client's send with MSG_FASTOPEN to the server: its result.
    int fastopen_send(socket* s, const std::string& data)
    {
        sockaddr_in sin = sin_of(SERVER, SERVER_PORT);
        msghdr m{};
        m.msg_name = &sin;
        m.msg_namelen = sizeof(sin);
        m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
        kvec v = {const_cast<char*>(data.data()), data.size()};
        return kernel_sendmsg(s, &m, &v, 1, data.size());
    }
    static int send(socket* s, const std::string& data)
    {
        msghdr m{};
        m.msg_flags = MSG_DONTWAIT;
        kvec v = {const_cast<char*>(data.data()), data.size()};
        return kernel_sendmsg(s, &m, &v, 1, data.size());
    }
    static std::string recv_all(socket* s)
    {
        std::string out;
        char buf[512];
        for (;;) {
            msghdr m{};
            kvec v = {buf, sizeof(buf)};
            int n = kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.append(buf, size_t(n));
        }
    }
    // The next child of the listener, or null.
    socket* accept(socket* l)
    {
        socket* c = nullptr;
        if (kernel_accept(l, &c, O_NONBLOCK) != 0)
            return nullptr;
        socks.push_back(c);
        return c;
    }
    static fastopen_queue& fastopenq(socket* l) { return inet_csk(l->sk)->accept_queue.fastopenq; }
};

}  // namespace fotest
