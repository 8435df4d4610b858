// The TCP-over-IPv6 tests' suite set-up and bare socks.
#include <orvek/inet.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/string.h>

#include "tcp6_support.h"

namespace tcp6test {

in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// Gives 32 lowercase digits without colons, high nibble first: ::1 becomes 31 zeros and a 1.
std::string hex16(const in6_addr& a)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (u8 b : a.s6_addr) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

struct sock* bare_sock6(const in6_addr& laddr, u16 lport, const in6_addr& raddr, u16 rport, int state, int dev)
{
    struct sock* sk;
    if (state == TCP_TIME_WAIT) {
        auto* tw = static_cast<tcp_timewait_sock*>(kzalloc(sizeof(tcp_timewait_sock), GFP_KERNEL));
        EXPECT_NE(tw, nullptr);
        tw->tw_substate = TCP_TIME_WAIT;
        // Going through sock_common lands on the part both kinds of sock share, so the assignments
        // below must stay within fields a minisocket has too.
        sk = reinterpret_cast<struct sock*>(static_cast<sock_common*>(tw));
    } else {
        auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        EXPECT_NE(tp, nullptr);
        sk = tcp_to_sk(tp);
    }
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    sk->sk_state = u8(state);
    sk->sk_prot = &tcp_prot;
    std::memcpy(sk->sk_v6_rcv_saddr, laddr.s6_addr, 16);
    std::memcpy(sk->sk_v6_daddr, raddr.s6_addr, 16);
    // The local port stays in host order, while the remote one is stored in network order.
    sk->sk_num = lport;
    sk->sk_dport = cpu_to_be16(rport);
    sk->sk_bound_dev_if = dev;
    // Zeroed memory would name CPU 0 here; -1 means none.
    sk->sk_incoming_cpu = -1;
    refcount_set(&sk->sk_refcnt, 1);
    return sk;
}

// Frees the memory whatever the reference count says, so the sock must be out of every table
// first.
void free_bare_sock6(struct sock* sk) { kfree(sk); }

void Tcp6Test::SetUpTestSuite()
{
    if (!tcp_hashinfo.ehash) {
        constexpr unsigned entries = 16;
        ASSERT_EQ(inet_hashinfo2_init_mod(&tcp_hashinfo), 0);
        tcp_hashinfo.ehash = static_cast<inet_ehash_bucket*>(kcalloc(entries, sizeof(inet_ehash_bucket), GFP_KERNEL));
        ASSERT_NE(tcp_hashinfo.ehash, nullptr);
        // The mask picks a bucket only because entries is a power of two: with 16, hash 0x25 & 15
        // is bucket 5.
        tcp_hashinfo.ehash_mask = entries - 1;
        // Each chain's end marker carries its bucket number, by which a lockless lookup notices
        // that it strayed onto another chain.
        for (unsigned i = 0; i < entries; i++)
            INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
    }
    // Checked apart from ehash, since tcp_table() reads this pointer even when the table already
    // existed.
    if (!init_net.ipv4.tcp_death_row.hashinfo)
        init_net.ipv4.tcp_death_row.hashinfo = &tcp_hashinfo;
}

}  // namespace tcp6test
