// ICMP errors about datagrams a socket sent: the error number by type and
// code, which ones reach a connected or unconnected socket with and
// without IP_RECVERR, and errors nobody sent.
#include <orvek/errno.h>
#include <orvek/ip_options.h>
#include <orvek/ip_tunnels.h>
#include <orvek/socket_abi.h>

#include "udp_support.h"

namespace udptest {
namespace {

class Errors : public UdpTest {
protected:
    // An ICMP error of (type, code) quoting a datagram 127.0.0.1:5000 ->
    // 127.0.0.2:4000, handed to UDP as the ICMP layer does: the data at
    // the quoted IPv4 header, the transport header at the ICMP header.
    static int deliver(int type, int code, u32 info = 0, be32 quoted_dst = ip(127, 0, 0, 2))
    {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve(skb, 32);
        u8* icmp = static_cast<u8*>(skb_put(skb, 8 + 20 + 8));
        std::memset(icmp, 0, 36);
        icmp[0] = u8(type);
        icmp[1] = u8(code);
        u8* q = icmp + 8;
        q[0] = 0x45;
        q[3] = 28 + 100;
        q[8] = 64;
        q[9] = 17;
        be32 src = ip(127, 0, 0, 1);
        std::memcpy(q + 12, &src, 4);
        std::memcpy(q + 16, &quoted_dst, 4);
        u8* u = q + 20;
        u[0] = 5000 >> 8, u[1] = 5000 & 0xff, u[2] = 4000 >> 8, u[3] = 4000 & 0xff, u[5] = 108;
        skb_reset_transport_header(skb);
        skb_pull(skb, 8);
        skb_reset_network_header(skb);
        skb->dev = init_net.loopback_dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        rcu_read_lock();
        int r = udp_err(skb, info);
        rcu_read_unlock();
        kfree_skb(skb);
        return r;
    }
    int sock(bool connected, bool recverr)
    {
        int fd = udp_socket();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
        if (connected) {
            EXPECT_EQ(connect_in(fd, ip(127, 0, 0, 2), port(4000)), 0);
        }
        if (recverr) {
            EXPECT_EQ(setsockopt_int(fd, IPPROTO_IP, IP_RECVERR, 1), 0);
        }
        return fd;
    }
};

TEST_F(Errors, EachErrorReachesTheSocketsThatMustSeeIt)
{
    struct err_case {
        int type, code;
        bool connected, recverr;
        int seen;  // the error a read then returns, or 0
    };
    const err_case cases[] = {
        // Port unreachable: fatal.
        {3, 3, true, false, ECONNREFUSED},
        {3, 3, false, false, 0},
        {3, 3, false, true, ECONNREFUSED},
        // Host unreachable: not fatal, seen only with IP_RECVERR.
        {3, 1, true, false, 0},
        {3, 1, true, true, EHOSTUNREACH},
        // Codes above 15 are host unreachable.
        {3, 16, true, false, 0},
        {3, 16, false, true, EHOSTUNREACH},
        {3, 2, true, false, ENOPROTOOPT},
        {3, 13, true, false, EHOSTUNREACH},
        {11, 0, true, false, 0},
        {11, 0, false, true, EHOSTUNREACH},
        {12, 0, true, false, EPROTO},
        {12, 0, false, false, 0},
        // Source quench and redirect never become errors.
        {4, 0, true, true, 0},
        {5, 1, true, true, 0},
        // Fragmentation needed: fatal while path-MTU discovery is on.
        {3, 4, true, false, EMSGSIZE},
        // Unknown types are host unreachable.
        {42, 0, false, true, EHOSTUNREACH},
    };
    for (const err_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.code << (c.connected ? " connected" : "")
                                        << (c.recverr ? " recverr" : ""));
        int fd = sock(c.connected, c.recverr);
        EXPECT_EQ(deliver(c.type, c.code, c.code == 4 ? 1200 : 0), 0);
        EXPECT_EQ(recv(fd, 200, 0), c.seen ? -c.seen : -EAGAIN);
        // Only a queued error is read back from the error queue.
        bool queued = c.recverr && c.seen;
        EXPECT_EQ(recv(fd, 200, MSG_ERRQUEUE) >= 0, queued);
        close(fd);
    }
}

TEST_F(Errors, FragmentationNeededIsIgnoredWithPathMtuDiscoveryOff)
{
    int fd = sock(true, false);
    ASSERT_EQ(setsockopt_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT), 0);
    EXPECT_EQ(deliver(3, 4, 1200), 0);
    EXPECT_EQ(recv(fd, 200, 0), -EAGAIN);
}

TEST_F(Errors, AnErrorAboutNoSocketsDatagramIsNotFound)
{
    EXPECT_EQ(deliver(3, 3), -ENOENT);
    int fd = sock(true, false);
    // Quoting another peer than the connected one.
    EXPECT_EQ(deliver(3, 3, 0, ip(127, 0, 0, 9)), -ENOENT);
    EXPECT_EQ(recv(fd, 200, 0), -EAGAIN);
}

int tunnel_errors_seen;
int tunnel_answer;
int tunnel_err(sk_buff*, u32 info)
{
    tunnel_errors_seen++;
    EXPECT_EQ(info, 1400u);
    return tunnel_answer;
}
const ip_tunnel_encap_ops tunnel_ops = {tunnel_err};

TEST_F(Errors, AnErrorNoSocketClaimsGoesToTheRegisteredTunnelEncapsulations)
{
    udp_encap_enable();
    ASSERT_EQ(ip_tunnel_encap_add_ops(&tunnel_ops, 3), 0);
    EXPECT_EQ(ip_tunnel_encap_add_ops(&tunnel_ops, 3), -EEXIST);
    EXPECT_EQ(ip_tunnel_encap_add_ops(&tunnel_ops, 8), -ERANGE);
    tunnel_errors_seen = 0;
    tunnel_answer = 0;
    EXPECT_EQ(deliver(3, 4, 1400), 0);  // taken
    EXPECT_EQ(tunnel_errors_seen, 1);
    tunnel_answer = -ENOENT;
    EXPECT_EQ(deliver(3, 4, 1400), -ENOENT);  // refused
    EXPECT_EQ(tunnel_errors_seen, 2);
    EXPECT_EQ(ip_tunnel_encap_del_ops(&tunnel_ops, 3), 0);
    EXPECT_EQ(deliver(3, 4, 1400), -ENOENT);
    EXPECT_EQ(tunnel_errors_seen, 2);
}

}  // namespace
}  // namespace udptest
