// Active open's refusals: a short address, another family, a broadcast or
// multicast destination, a source route without a destination; each
// leaves the socket closed with no peer.
#include <orvek/ip.h>
#include <orvek/slab.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

class Connect : public Tcp4Test {};

// Each row is one refused call; len is the address length claimed to connect, so 15 tests a short
// length although the sockaddr_in behind it is complete.
struct connect_case {
    const char* name;
    int len;
    u16 family;
    be32 daddr;
    bool source_route;
    int want;
};

TEST_F(Connect, RefusalsLeaveTheSocketClosed)
{
    const connect_case cases[] = {
        {"15-byte address", 15, AF_INET, ip(127, 0, 0, 1), false, -EINVAL},
        {"IPv6 family", 16, AF_INET6, ip(127, 0, 0, 1), false, -EAFNOSUPPORT},
        {"limited broadcast", 16, AF_INET, ip(255, 255, 255, 255), false, -ENETUNREACH},
        {"multicast", 16, AF_INET, ip(224, 0, 0, 1), false, -ENETUNREACH},
        {"the loopback network's broadcast", 16, AF_INET, ip(127, 255, 255, 255), false, -ENETUNREACH},
        {"source route to 0.0.0.0", 16, AF_INET, be32{}, true, -EINVAL},
    };
    // The 8 bytes past the struct match opt_len below. One block serves the whole table, so it
    // must outlive the loop.
    auto* opt = static_cast<ip_opts_rcu*>(kzalloc(sizeof(ip_opts_rcu) + 8, GFP_KERNEL));
    ASSERT_NE(opt, nullptr);
    opt->opt.srr_off = 1;
    opt->opt.opt_len = 8;
    for (const connect_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh zeroed socket per row keeps one refusal from affecting the next, and lets the
        // zero checks on sk_dport and inet_saddr show that nothing was left behind.
        struct sock* sk = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        ASSERT_NE(sk, nullptr);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_state = TCP_CLOSE;
        sk->sk_protocol = IPPROTO_TCP;
        inet_sk(sk)->inet_opt = c.source_route ? opt : nullptr;
        sockaddr_in sin{};
        sin.sin_family = c.family;
        // The port is non-zero so that a destination port left on the socket would show.
        sin.sin_port = port(80);
        sin.sin_addr.s_addr = c.daddr;
        EXPECT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr*>(&sin), c.len), c.want);
        EXPECT_EQ(sk->sk_state, TCP_CLOSE);
        EXPECT_EQ(sk->sk_dport, be16{});
        EXPECT_EQ(inet_sk(sk)->inet_saddr, be32{});
        // Frees the socket alone; inet_opt may point at the shared opt, which is freed after the
        // loop.
        kfree(tcp_sk(sk));
    }
    kfree(opt);
    // The pre-connect check refuses only a short address.
    EXPECT_EQ(tcp_v4_pre_connect(nullptr, nullptr, 15), -EINVAL);
    // Both pointers are null in these two calls, so only the length, 15 against 16, can change the
    // result.
    EXPECT_EQ(tcp_v4_pre_connect(nullptr, nullptr, 16), 0);
}

}  // namespace
}  // namespace tcp4test
