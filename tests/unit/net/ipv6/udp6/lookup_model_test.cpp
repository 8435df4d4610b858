// The UDPv6 socket lookup against a model of its score: rounds of random
// sockets on one port (bound to :: or to the host's address, bound to a
// device or not, connected to one of several peers), then random
// datagrams looked up; the socket found must be the best-scoring socket of
// the exact address's chain, else of the wildcard's, a connected best one
// winning at once.
#include <random>

#include <orvek/rcupdate.h>

#include "udp6_fixture.h"

namespace udp6test {
namespace {

const char* const LOCAL = "2001:db8::1";
const char* const PEERS[] = {"2001:db8::2", "2001:db8::3", "2001:db8::4"};

// The score of the datagram saddr:sport -> daddr:7000 arriving on dif for
// one socket, as the lookup is specified; -1 when it does not match.
int model_score(struct sock* sk, const in6_addr& saddr, u16 sport, const in6_addr& daddr, int dif)
{
    if (sk->sk_num != 7000 || sk->sk_family != AF_INET6)
        return -1;
    if (std::memcmp(sk->sk_v6_rcv_saddr, &daddr, 16) != 0)
        return -1;
    int score = 0;
    if (sk->sk_dport != be16{}) {
        if (be16_to_cpu(sk->sk_dport) != sport)
            return -1;
        score++;
    }
    in6_addr any{};
    if (std::memcmp(sk->sk_v6_daddr, &any, 16) != 0) {
        if (std::memcmp(sk->sk_v6_daddr, &saddr, 16) != 0)
            return -1;
        score++;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score++;
    }
    if (sk->sk_incoming_cpu == 0)
        score++;
    return score;
}

TEST_F(Udp6Test, LookupAgainstTheScoreModel)
{
    std::mt19937 rng(1234);
    int lo = init_net.loopback_dev->ifindex;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        std::vector<socket*> round_socks;
        int n = 11 + int(rng() % 4);
        for (int i = 0; i < n; i++) {
            socket* s = udp6_socket();
            ASSERT_EQ(setopt(s, SOL_SOCKET, SO_REUSEADDR, 1), 0);
            ASSERT_EQ(setopt(s, SOL_IPV6, IPV6_FREEBIND, 1), 0);
            if (rng() % 3 == 0) {
                ASSERT_EQ(setopt(s, SOL_SOCKET, SO_BINDTOIFINDEX, lo), 0);
            }
            ASSERT_EQ(bind6(s, rng() % 2 ? LOCAL : "::", 7000), 0);
            if (rng() % 3 == 0) {
                sockaddr_in6 peer = sin6(PEERS[rng() % 3], u16(5000 + rng() % 2));
                ASSERT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), 0), 0);
            }
            // Some have received before (on this one processor).
            if (rng() % 4 == 0)
                s->sk->sk_incoming_cpu = 0;
            round_socks.push_back(s);
        }
        for (int k = 0; k < 30; k++) {
            in6_addr saddr = a6(PEERS[rng() % 3]);
            u16 sport = u16(5000 + rng() % 2);
            in6_addr daddr = a6(rng() % 4 ? LOCAL : "2001:db8::9");
            int dif = rng() % 2 ? lo : lo + 1000;
            struct sock* found;
            {
                rcu_read_guard g;
                found = __udp6_lib_lookup(&init_net, &saddr, cpu_to_be16(sport), &daddr, cpu_to_be16(7000), dif, 0,
                                          init_net.ipv4.udp_table, nullptr);
            }
            // The model: the best of the exact chain, else of the wildcard's.
            int best = -1;
            for (socket* s : round_socks)
                best = std::max(best, model_score(s->sk, saddr, sport, daddr, dif));
            in6_addr any{};
            if (best < 0) {
                for (socket* s : round_socks)
                    best = std::max(best, model_score(s->sk, saddr, sport, any, dif));
                if (best >= 0) {
                    ASSERT_NE(found, nullptr);
                    EXPECT_EQ(model_score(found, saddr, sport, any, dif), best);
                } else {
                    EXPECT_EQ(found, nullptr);
                }
            } else {
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(model_score(found, saddr, sport, daddr, dif), best);
            }
        }
        for (socket* s : round_socks) {
            sock_release(s);
            socks.erase(std::find(socks.begin(), socks.end(), s));
        }
    }
}

TEST_F(Udp6Test, AMappedWildcardBindOnACrowdedSlotMeetsTheIpv4Bind)
{
    // Past ten sockets a primary slot is searched through the address
    // slots. A dual-stack socket bound to the mapped wildcard is judged as
    // the IPv4 wildcard: it is not bound to a specific address, so the
    // whole slot is searched and the IPv4 socket on its port is met.
    const unsigned slots = udp_table.mask + 1;
    ASSERT_LE(12 * slots, 60000u);
    const u16 port = u16(slots + 7);
    auto v4 = [&](u16 p) {
        socket* s = nullptr;
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
        socks.push_back(s);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = cpu_to_be16(p);
        a.sin_addr.s_addr = cpu_to_be32(0x7f000001);
        return kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    };
    for (unsigned k = 2; k < 13; k++)
        ASSERT_EQ(v4(u16(port + k * slots - slots)), 0);
    ASSERT_EQ(v4(port), 0);
    socket* s6 = udp6_socket();
    ASSERT_EQ(setopt(s6, SOL_IPV6, IPV6_V6ONLY, 0), 0);
    EXPECT_EQ(bind6(s6, "::ffff:0.0.0.0", port), -EADDRINUSE);
}

}  // namespace
}  // namespace udp6test
