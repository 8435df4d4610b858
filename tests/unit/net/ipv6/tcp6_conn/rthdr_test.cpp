// TCP over IPv6 with a sticky routing header: connect() routes towards the
// header's first hop and keeps the final destination as the peer, the
// header's bytes are taken off the segment size, and every segment leaves
// with the header.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>

#include "conn_support.h"

namespace tcp6conn {
namespace {

class Tcp6RoutingHeader : public inettest::InetTest {
protected:
    std::vector<socket*> socks;
    void SetUp() override
    {
        inettest::InetTest::SetUp();
        w = wire{};
    }
    void TearDown() override
    {
        for (auto it = socks.rbegin(); it != socks.rend(); ++it)
            sock_release(*it);
        pump();
        inettest::InetTest::TearDown();
    }
    socket* keep(socket* so)
    {
        if (so)
            socks.push_back(so);
        return so;
    }
};

int set_rthdr(socket* so, bytes h)
{
    return do_ipv6_setsockopt(so->sk, SOL_IPV6, IPV6_RTHDR, KERNEL_SOCKPTR(h.data()), unsigned(h.size()));
}

TEST_F(Tcp6RoutingHeader, ConnectRoutesToTheFirstHopAndTalksToThePeer)
{
    static u16 next_port = 17190;
    const u16 port = next_port++;
    socket* l = keep(tcp6_socket());
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(bind6(l, "::", port), 0);
    ASSERT_EQ(kernel_listen(l, 4), 0);
    socket* c = keep(tcp6_socket());
    ASSERT_NE(c, nullptr);
    // Segments: 0 (the destination's place) and 2001:db8:51::1, one left.
    bytes srh(8 + 32, 0);
    srh[1] = 4;
    srh[2] = 4;
    srh[3] = 1;
    srh[4] = 1;
    const in6_addr hop = a6("2001:db8:51::1");
    std::memcpy(&srh[24], &hop, 16);
    ASSERT_EQ(set_rthdr(c, srh), 0);

    ASSERT_EQ(connect6(c, "::1", port), -EINPROGRESS);
    ASSERT_FALSE(w.lookups.empty());
    EXPECT_TRUE(same(w.lookups[0].daddr, hop)) << "the route is looked up for the first hop";
    EXPECT_TRUE(same(*reinterpret_cast<const in6_addr*>(c->sk->sk_v6_daddr), a6("::1")));
    EXPECT_EQ(inet_csk(c->sk)->ext_hdr_len, 40);
    ASSERT_EQ(w.opt_lens.size(), 1u);
    EXPECT_EQ(w.opt_lens[0], 40) << "the SYN goes out with the header";
    pump();
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    socket* a = nullptr;
    ASSERT_EQ(kernel_accept(l, &a, O_NONBLOCK), 0);
    keep(a);
    // The segment size leaves room for the header.
    EXPECT_EQ(tcp_sk(c->sk)->mss_cache + 40u, tcp_sk(a->sk)->mss_cache);

    msghdr m{};
    m.msg_flags = MSG_DONTWAIT;
    char text[] = "over a routing header";
    kvec v{text, sizeof text - 1};
    size_t before = w.opt_lens.size();
    ASSERT_EQ(kernel_sendmsg(c, &m, &v, 1, sizeof text - 1), int(sizeof text - 1));
    pump();
    char buf[64] = {};
    msghdr rm{};
    kvec rv{buf, sizeof buf};
    EXPECT_EQ(kernel_recvmsg(a, &rm, &rv, 1, sizeof buf, MSG_DONTWAIT), int(sizeof text - 1));
    EXPECT_STREQ(buf, text);
    for (const flowi6& f : w.lookups)
        EXPECT_TRUE(same(f.daddr, hop) || same(f.daddr, a6("::1")));
    ASSERT_GT(w.opt_lens.size(), before);
    EXPECT_EQ(w.opt_lens[before], 40) << "data segments carry it too";
}

}  // namespace
}  // namespace tcp6conn
