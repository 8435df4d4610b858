// UDP receive lookup: random sockets and 4-tuples against a brute-force
// scorer that walks the same slots; reuse-port groups keep a flow on one
// member; the early demultiplexer attaches only the exact connected match
// at the head of its slot.
#include <map>
#include <random>
#include <set>
#include <vector>

#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/sock_reuseport.h>

#include "inet_fixture.h"

namespace inettest {
namespace {

// Checks the UDP receive lookup by asking the same question twice: lookup() calls the real code,
// while brute() walks the table by hand and rates the sockets with score(). make() creates and
// binds sockets and stores them in socks, which TearDown() empties. Tests also write sock fields
// directly, such as the family or the peer, to reach states quickly. After the random comparison
// come fixed cases whose winner is known beforehand, and the last test sets early demultiplexing
// against the full lookup.
class Lookup : public InetTest {
protected:
    std::vector<socket*> socks;
    // The family and the IPv6-only flag go back to their IPv4 values before the release, because
    // tests overwrite them on sockets that were created as AF_INET.
    void TearDown() override
    {
        for (socket* s : socks) {
            s->sk->sk_family = AF_INET;
            s->sk->sk_ipv6only = 0;
            sock_release(s);
        }
        socks.clear();
        settle();
        InetTest::TearDown();
    }
    // The options are written before the bind, since the port conflict check depends on them: a
    // second socket on a port needs reuse or reuseport set by then. The result is borrowed, as
    // socks keeps the owning socket. EXPECT is used because a fatal assertion cannot stand in a
    // function that returns a value.
    struct sock* make(be32 addr, unsigned p, int dev = 0, bool reuseport = false, bool reuse = false)
    {
        socket* s;
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
        socks.push_back(s);
        s->sk->sk_bound_dev_if = dev;
        s->sk->sk_reuseport = reuseport;
        s->sk->sk_reuse = reuse;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = addr;
        sin.sin_port = port(p);
        EXPECT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        return s->sk;
    }
    // A fatal assertion in here ends only this helper, so after a failed connect the calling test
    // runs on.
    static void connect_to(struct sock* sk, be32 addr, unsigned p)
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = addr;
        sin.sin_port = port(p);
        ASSERT_EQ(kernel_connect(sk->sk_socket, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), 0), 0);
    }
    // Takes ports in host order and converts them. The read guard covers just the walk; the
    // pointer stays usable afterwards because socks still holds the socket.
    static struct sock* lookup(be32 saddr, unsigned sport, be32 daddr, unsigned dport, int dif = 0, int sdif = 0)
    {
        rcu_read_guard g;
        return __udp4_lib_lookup(&init_net, saddr, port(sport), daddr, port(dport), dif, sdif,
                                 init_net.ipv4.udp_table, nullptr);
    }

    // The scoring rules, written out, over one slot in its order.
    static int score(struct sock* sk, be32 saddr, be16 sport, be32 daddr, unsigned hnum, int dif, int sdif)
    {
        // -1 means no match at all. The address has to be equal, so a wildcard socket matches only
        // when the caller passes a zero daddr.
        if (sk->sk_num != hnum || sk->sk_ipv6only || sk->sk_rcv_saddr != daddr)
            return -1;
        // An IPv4 socket connected to this very peer gets 2 + 4 + 4 = 10; a device match makes it
        // 14 and the processor point 15.
        int s = sk->sk_family == AF_INET ? 2 : 1;
        if (sk->sk_daddr != be32{}) {
            if (sk->sk_daddr != saddr)
                return -1;
            s += 4;
        }
        if (sk->sk_dport != be16{}) {
            if (sk->sk_dport != sport)
                return -1;
            s += 4;
        }
        if (sk->sk_bound_dev_if) {
            if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
                return -1;
            s += 4;
        } else if (sdif && !init_net.ipv4.sysctl_udp_l3mdev_accept) {
            // The datagram has an sdif but the socket names no device; without the sysctl it may
            // not take it.
            return -1;
        }
        // One point cannot outweigh a 4-point match, but it can level the families: a dual-stack
        // socket with it has 1 + 1 = 2, the same as an IPv4 socket without it, and slot order then
        // decides.
        if (sk->sk_incoming_cpu == 0)
            s++;
        return s;
    }
    static struct sock* brute_slot(be32 saddr, unsigned sport, be32 daddr, unsigned dport, int dif, int sdif)
    {
        struct udp_table* t = init_net.ipv4.udp_table;
        unsigned slot = ipv4_portaddr_hash(&init_net, daddr, dport) & t->mask;
        struct sock* best = nullptr;
        int best_score = 0;
        for (hlist_node* n = t->hash2[slot].head.first; n; n = n->next) {
            // The chain links udp_portaddr_node, so the node is first turned back into its
            // udp_sock; the cast relies on the sock lying at the start of that.
            struct sock* sk = reinterpret_cast<struct sock*>(owner_of<&udp_sock::udp_portaddr_node>(n));
            int s = score(sk, saddr, port(sport), daddr, dport, dif, sdif);
            // Strictly greater, so the first of several equal sockets in chain order is kept.
            // Starting from 0 also shuts out the -1 of a mismatch.
            if (s > best_score) {
                best_score = s;
                best = sk;
            }
        }
        return best;
    }
    // The wildcard slot is asked only when the exact address gave nothing. An unconnected socket
    // on the address, with score 2, therefore beats a connected wildcard socket that would reach
    // 10.
    static struct sock* brute(be32 saddr, unsigned sport, be32 daddr, unsigned dport, int dif, int sdif)
    {
        struct sock* sk = brute_slot(saddr, sport, daddr, dport, dif, sdif);
        return sk ? sk : brute_slot(saddr, sport, be32{}, dport, dif, sdif);
    }
};

TEST_F(Lookup, RandomSocketsAndTuplesMatchTheBruteForceScorer)
{
    // The fixed seed gives the same draws on every run, so a failure printed with its n can be
    // repeated.
    std::mt19937 rng(7);
    auto pick = [&](unsigned n) { return rng() % n; };
    const be32 locals[] = {be32{}, ip(127, 0, 0, 1), ip(127, 0, 0, 2)};
    const be32 remotes[] = {ip(127, 0, 0, 1), ip(127, 0, 0, 3), ip(127, 0, 0, 4)};
    const unsigned ports[] = {5000, 5001, 5002};
    init_net.ipv4.sysctl_ip_nonlocal_bind = 1;
    second_link link2;
    const int devs[] = {init_net.loopback_dev->ifindex, link2.ifindex()};
    for (int i = 0; i < 60; i++) {
        socket* s;
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
        socks.push_back(s);
        struct sock* sk = s->sk;
        // Everybody may share a port: the lookup sees every combination.
        sk->sk_reuse = 1;
        sk->sk_bound_dev_if = pick(4) == 0 ? devs[pick(2)] : 0;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = locals[pick(3)];
        sin.sin_port = port(ports[pick(3)]);
        ASSERT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        // Connecting comes before the disguise below, while the socket is still a plain IPv4 one.
        if (pick(3) == 0)
            connect_to(sk, remotes[pick(3)], 6000 + pick(2));
        // Some pose as IPv6 dual-stack or IPv6-only sockets, some have
        // received on another processor.
        unsigned kind = pick(8);
        if (kind == 0)
            sk->sk_family = AF_INET6;
        else if (kind == 1)
            sk->sk_ipv6only = 1;
        sk->sk_incoming_cpu = pick(3) == 0 ? 0 : -1;
    }
    init_net.ipv4.sysctl_ip_nonlocal_bind = 0;
    int found = 0;
    for (int n = 0; n < 4000; n++) {
        be32 saddr = remotes[pick(3)];
        // The connects above use peer ports 6000 and 6001, so 6002 misses every connected socket
        // on the port alone.
        unsigned sport = 6000 + pick(3);
        be32 daddr = locals[1 + pick(2)];
        unsigned dport = ports[pick(3)];
        int dif = int(pick(3));
        int sdif = pick(5) == 0 ? 3 : 0;
        // Has to be set before both lookups, so that they answer under the same rule; score()
        // reads it when sdif is nonzero.
        init_net.ipv4.sysctl_udp_l3mdev_accept = pick(2);
        struct sock* want = brute(saddr, sport, daddr, dport, dif, sdif);
        ASSERT_EQ(lookup(saddr, sport, daddr, dport, dif, sdif), want) << n;
        found += want != nullptr;
    }
    init_net.ipv4.sysctl_udp_l3mdev_accept = 0;
    // More than a quarter of the 4000 queries must find a socket; otherwise the agreement could
    // come mostly from null on both sides.
    EXPECT_GT(found, 1000);
}

TEST_F(Lookup, TheConnectedSocketWinsAndOthersFallBackToTheWildcard)
{
    struct sock* wild = make(be32{}, 5100, 0, false, true);
    init_net.ipv4.sysctl_ip_nonlocal_bind = 1;
    socket* s;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
    socks.push_back(s);
    s->sk->sk_reuse = 1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ip(10, 0, 0, 1);
    sin.sin_port = port(5100);
    ASSERT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    init_net.ipv4.sysctl_ip_nonlocal_bind = 0;
    struct sock* conn = s->sk;
    conn->sk_daddr = ip(10, 0, 0, 2);
    conn->sk_dport = port(6000);
    conn->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(lookup(ip(10, 0, 0, 2), 6000, ip(10, 0, 0, 1), 5100), conn);
    // A wrong peer address or port rules the connected socket out entirely, and the search goes on
    // to the wildcard slot.
    EXPECT_EQ(lookup(ip(10, 0, 0, 3), 6000, ip(10, 0, 0, 1), 5100), wild);
    EXPECT_EQ(lookup(ip(10, 0, 0, 2), 6001, ip(10, 0, 0, 1), 5100), wild);

    // A socket bound to device 2 never takes a datagram that came in on 1.
    struct sock* dev2 = make(ip(127, 0, 0, 1), 5101, 2);
    // Port 5101 has no wildcard socket to fall back on, so the refusal ends in null.
    EXPECT_EQ(lookup(ip(127, 0, 0, 1), 1, ip(127, 0, 0, 1), 5101, 1), nullptr);
    EXPECT_EQ(lookup(ip(127, 0, 0, 1), 1, ip(127, 0, 0, 1), 5101, 2), dev2);

    // An IPv4 socket beats an IPv6 dual-stack one of the same score.
    struct sock* six = make(ip(127, 0, 0, 1), 5102, 0, false, true);
    socket* s4;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s4), 0);
    socks.push_back(s4);
    s4->sk->sk_reuse = 1;
    sin.sin_addr.s_addr = ip(127, 0, 0, 1);
    sin.sin_port = port(5102);
    ASSERT_EQ(kernel_bind(s4, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // Changed after both binds, which therefore ran as IPv4. The base scores are now 1 for this
    // socket and 2 for the other.
    six->sk_family = AF_INET6;
    EXPECT_EQ(lookup(ip(127, 0, 0, 1), 1, ip(127, 0, 0, 1), 5102), s4->sk);
}

TEST_F(Lookup, AReusePortGroupKeepsEachFlowOnOneMember)
{
    std::vector<struct sock*> members;
    for (int i = 0; i < 4; i++)
        members.push_back(make(ip(127, 0, 0, 1), 5200, 0, true));
    ASSERT_NE(members[0]->sk_reuseport_cb, nullptr);
    EXPECT_EQ(members[0]->sk_reuseport_cb, members[3]->sk_reuseport_cb);
    std::set<struct sock*> chosen;
    // 64 source ports make 64 flows. Repeating each lookup shows that the choice follows from the
    // 4-tuple and not from earlier calls.
    for (unsigned sport = 1000; sport < 1064; sport++) {
        struct sock* first = lookup(ip(127, 0, 0, 9), sport, ip(127, 0, 0, 1), 5200);
        ASSERT_NE(first, nullptr);
        for (int again = 0; again < 3; again++)
            ASSERT_EQ(lookup(ip(127, 0, 0, 9), sport, ip(127, 0, 0, 1), 5200), first);
        chosen.insert(first);
    }
    // Different flows spread over the members.
    EXPECT_GT(chosen.size(), 1u);

    // Once a member is connected, the group's choice is scored against it.
    connect_to(members[2], ip(127, 0, 0, 9), 1000);
    EXPECT_EQ(lookup(ip(127, 0, 0, 9), 1000, ip(127, 0, 0, 1), 5200), members[2]);
}

TEST_F(Lookup, EarlyDemuxAttachesOnlyTheExactMatchAtTheHeadOfTheSlot)
{
    ASSERT_NE(init_net.loopback_dev, nullptr);
    net_device* lo = init_net.loopback_dev;
    struct sock* a = make(ip(127, 0, 0, 1), 5300, 0, false, true);
    connect_to(a, ip(127, 0, 0, 1), 7000);
    // Builds 28 bytes: a 20-byte IPv4 header (0x45 is version 4 with five 32-bit words) and a UDP
    // header of length 8 without payload. Both header offsets are set here, and a zero UDP
    // checksum means that none was computed.
    auto packet = [&](be32 saddr, unsigned sport, be32 daddr, unsigned dport, u8 type) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reset_network_header(skb);
        auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
        *iph = {};
        iph->version_ihl = 0x45;
        iph->protocol = IPPROTO_UDP;
        iph->saddr = saddr;
        iph->daddr = daddr;
        skb_set_transport_header(skb, sizeof(iphdr));
        auto* uh = static_cast<udphdr*>(skb_put(skb, sizeof(udphdr)));
        *uh = {port(sport), port(dport), cpu_to_be16(8), 0};
        skb->dev = lo;
        skb->pkt_type = type;
        return skb;
    };
    struct demux_case {
        be32 saddr;
        unsigned sport;
        unsigned dport;
        u8 type;
        bool attached;
    };
    // The first row matches in full; each of the others changes one thing: source port, source
    // address or packet type.
    const demux_case cases[] = {
        {ip(127, 0, 0, 1), 7000, 5300, PACKET_HOST, true},
        {ip(127, 0, 0, 1), 7001, 5300, PACKET_HOST, false},
        {ip(127, 0, 0, 2), 7000, 5300, PACKET_HOST, false},
        {ip(127, 0, 0, 1), 7000, 5300, PACKET_BROADCAST, false},
        {ip(127, 0, 0, 1), 7000, 5300, PACKET_MULTICAST, false},
    };
    for (const demux_case& c : cases) {
        sk_buff* skb = packet(c.saddr, c.sport, ip(127, 0, 0, 1), c.dport, c.type);
        unsigned refs = refcount_read(&a->sk_refcnt);
        // The return value is 0 with or without a match, so the outcome has to be read from
        // skb->sk.
        EXPECT_EQ(udp_v4_early_demux(skb), 0);
        EXPECT_EQ(skb->sk, c.attached ? a : nullptr);
        // An attached socket costs one reference, which freeing the buffer must give back.
        EXPECT_EQ(refcount_read(&a->sk_refcnt), refs + (c.attached ? 1 : 0));
        kfree_skb(skb);
        EXPECT_EQ(refcount_read(&a->sk_refcnt), refs);
    }
    // A newer socket at the head of the same slot hides the exact match.
    struct sock* b = make(ip(127, 0, 0, 1), 5300, 0, false, true);
    ASSERT_NE(b, a);
    sk_buff* skb = packet(ip(127, 0, 0, 1), 7000, ip(127, 0, 0, 1), 5300, PACKET_HOST);
    EXPECT_EQ(udp_v4_early_demux(skb), 0);
    // b is not connected and so is no exact match, and the search does not go on to a behind it.
    EXPECT_EQ(skb->sk, nullptr);
    kfree_skb(skb);
    // The full lookup still finds the connected socket.
    EXPECT_EQ(lookup(ip(127, 0, 0, 1), 7000, ip(127, 0, 0, 1), 5300), a);
}

}  // namespace
}  // namespace inettest
