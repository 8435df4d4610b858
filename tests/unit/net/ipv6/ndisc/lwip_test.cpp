// Neighbour discovery against an independent IPv6 stack: an lwIP host at
// 2001:db8::2 on the test NIC's wire resolves the host and pings it, the
// host resolves lwIP for a waiting datagram, re-probes a stale entry with
// unicast solicitations, gives up on a silent neighbour, and each side's
// duplicate detection catches the other's address.
#include <orvek/checksum.h>
#include <orvek/ip6_route.h>
#include <orvek/timer.h>

#include "nd_support.h"
#include "support/lwip/lwip_peer.h"

namespace ndtest {
namespace {

// The tests compare against this address as the text "02:00:00:00:00:0b" too, so a change here
// must be made in those strings as well.
const unsigned char LW_MAC[6] = {0x02, 0, 0, 0, 0, 0x0b};

// Runs for a frame the peer transmits, with from_peer as ctx. It only stores a copy, so the host
// never receives a frame from inside an lwIP call; pump() delivers it later.
void collect(void* ctx, const void* frame, size_t len)
{
    auto* v = static_cast<std::vector<bytes>*>(ctx);
    const u8* f = static_cast<const u8*>(frame);
    v->emplace_back(f, f + len);
}

class NdLwipTest : public NdTest {
protected:
    lwpeer* peer = nullptr;
    std::vector<bytes> from_peer;
    int to_peer = 0;

    void SetUp() override
    {
        // The base comes first because the route below is built on its dev and idev.
        NdTest::SetUp();
        peer = lwpeer_new(LW_MAC, "10.9.9.2", "255.255.255.0", nullptr, 1500, collect, &from_peer);
        ASSERT_NE(peer, nullptr);
        st().out_route = ip6_dst_alloc(&init_net, dev, 0);
        ASSERT_NE(st().out_route, nullptr);
        st().out_route->idev = idev;
        // The route keeps its own reference to idev, beside the one the fixture works with.
        in6_dev_hold(idev);
        st().out_route->dst.output_fn = ip6_output;
    }
    void TearDown() override
    {
        // Teardown runs backwards: the peer goes while from_peer still exists, then the route, and
        // the base's device state last. The pointer is cleared because st() outlives the test.
        lwpeer_free(peer);
        dst_release(&st().out_route->dst);
        st().out_route = nullptr;
        NdTest::TearDown();
    }
    // Moves frames both ways until the wire is quiet.
    void pump()
    {
        for (int round = 0; round < 20; round++) {
            std::vector<bytes> in;
            // Swapping empties from_peer before delivery, so frames the peer emits during
            // lwpeer_input() land in a fresh vector for the next round. For a first ping, round
            // one carries the peer's solicitation and our advertisement, round two the echo and
            // its reply, and round three finds nothing and returns.
            in.swap(from_peer);
            for (const bytes& f : in)
                receive(f);
            std::vector<bytes> out = sent();
            for (const bytes& f : out) {
                EXPECT_EQ(lwpeer_input(peer, f.data(), f.size()), 0);
                to_peer++;
            }
            if (in.empty() && out.empty() && from_peer.empty())
                return;
        }
    }
    // Both clocks move by ms, in steps, with the wire pumped.
    void run_ms(unsigned ms, bool wire = true)
    {
        // One host tick is taken as 10 ms to keep the two clocks level. A length that is no
        // multiple of 10 is rounded up: 25 runs three steps, 30 ms.
        for (unsigned t = 0; t < ms; t += 10) {
            lwpeer_advance(10);
            schedule_timeout_uninterruptible(1);
            if (wire)
                pump();
            else
                from_peer.clear();
        }
    }
    // The peer's IPv6 with 2001:db8::2, past its duplicate detection.
    void peer_up()
    {
        // A failed ASSERT leaves only this helper, not the calling test. The wire is pumped during
        // the wait, so the host sees the peer's DAD probes, and addresses it already owns can take
        // part.
        ASSERT_EQ(lwpeer_ip6_enable(peer, 0), 0);
        ASSERT_GE(lwpeer_ip6_add(peer, "2001:db8::2"), 1);
        run_ms(3000);
    }
    int peer_addr_state(const char* text)
    {
        lwpeer_ip6_addr a[8];
        int n = lwpeer_ip6_addrs(peer, a, 8);
        // The second bound keeps the scan inside the array should the reported count exceed 8. An
        // address not listed gives -1.
        for (int i = 0; i < n && i < 8; i++)
            if (!std::strcmp(a[i].text, text))
                return a[i].state;
        return -1;
    }
    // A UDP datagram from the host to the peer's port 7000, handed to the
    // peer's ND entry as IPv6 output does.
    void send_datagram(neighbour* n, const bytes& payload)
    {
        // The 40-byte IPv6 header, the 8-byte UDP header and the data: a 300-byte payload makes
        // 348. The 64 bytes reserved below leave headroom for the Ethernet header.
        unsigned total = unsigned(40 + 8 + payload.size());
        sk_buff* skb = alloc_skb(total + 128, GFP_KERNEL);
        skb_reserve(skb, 64);
        u8* p = static_cast<u8*>(skb_put(skb, total));
        std::memset(p, 0, total);
        auto* h = reinterpret_cast<ipv6hdr*>(p);
        h->version_prio = 0x60;
        h->payload_len = cpu_to_be16(u16(total - 40));
        h->nexthdr = 17;
        h->hop_limit = 64;
        // Must be an address the host owns, as the solicitation for a waiting packet takes its
        // source from that packet.
        h->saddr = addr6("2001:db8::1");
        h->daddr = addr6("2001:db8::2");
        u8* u = p + 40;
        u[0] = 0x1f, u[1] = 0x40;  // 8000
        u[2] = 0x1b, u[3] = 0x58;  // 7000
        // The UDP length, high byte first: 308 for a 300-byte payload, stored as 0x01, 0x34.
        u[4] = u8((total - 40) >> 8), u[5] = u8(total - 40);
        std::copy(payload.begin(), payload.end(), u + 8);
        // The sum is taken while the checksum field is still zero from the memset; the
        // pseudo-header with the same length and protocol 17 is then added.
        __wsum sum = csum_partial(u, int(total - 40), 0);
        u16 c = csum_fold(csum_ipv6_nofold(&h->saddr, &h->daddr, total - 40, 17, sum));
        u[6] = u8(c >> 8), u[7] = u8(c);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        skb->dev = dev;
        local_bh_disable();
        rcu_read_lock();
        // The entry's state decides whether the packet waits or leaves at once. The skb is handed
        // over here and must not be touched afterwards.
        n->output_fn(n, skb);
        rcu_read_unlock();
        local_bh_enable();
    }
};

TEST_F(NdLwipTest, ThePeerResolvesAndPingsTheHost)
{
    add_addr("2001:db8::1");
    add_addr("fe80::1");
    peer_up();
    // The length doubles as the sequence number, so a reply left over from an earlier round would
    // not match.
    for (unsigned len : {0u, 56u, 1000u}) {
        ASSERT_EQ(lwpeer_ping(peer, "2001:db8::1", 0x4242, len, len), 0);
        pump();
        char src[LWPEER_ADDRSTRLEN] = {};
        unsigned id = 0, seq = 0;
        int ok = 0;
        EXPECT_EQ(lwpeer_ping_recv(peer, src, &id, &seq, &ok), long(len)) << len;
        EXPECT_TRUE(ok) << "the request's data, byte for byte";
        EXPECT_STREQ(src, "2001:db8::1");
        EXPECT_EQ(id, 0x4242u);
        EXPECT_EQ(seq, len);
    }
    // entry() keeps no reference, so nothing is released here.
    neighbour* n = entry("2001:db8::2");
    ASSERT_NE(n, nullptr) << "the peer's solicitation taught the host its address";
    EXPECT_EQ(bytes(n->ha, n->ha + 6), bytes(LW_MAC, LW_MAC + 6));
    // The "struct" is needed because a function of the same name hides the type.
    struct lwpeer_counts c{};
    lwpeer_counts(&c);
    EXPECT_EQ(c.icmp6_chkerr, 0u) << "every message we sent had a good checksum";
}

TEST_F(NdLwipTest, AWaitingDatagramIsReleasedByThePeersAdvertisement)
{
    add_addr("2001:db8::1");
    peer_up();
    ASSERT_EQ(lwpeer_udp_open(peer, 7000), 0);
    in6_addr a = addr6("2001:db8::2");
    neighbour* n = __neigh_create(&nd_tbl, &a, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    // The multiplier 13 is odd, so values repeat only after 256 bytes and shifted or reordered
    // data would show.
    bytes payload(300);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = u8(i * 13);
    send_datagram(n, payload);
    EXPECT_EQ(n->state, NUD_RESOLVING);
    pump();
    EXPECT_EQ(n->state, NUD_CONFIRMED);
    // Larger than the payload, so a datagram that arrived too long would show in the returned
    // length.
    bytes got(1000);
    char src[LWPEER_ADDRSTRLEN] = {};
    unsigned sport = 0, dport = 0;
    long len = lwpeer_udp_recvfrom(peer, got.data(), got.size(), src, &sport, &dport);
    ASSERT_EQ(len, long(payload.size()));
    got.resize(size_t(len));
    EXPECT_EQ(got, payload);
    EXPECT_STREQ(src, "2001:db8::1");
    EXPECT_EQ(sport, 8000u);

    // Stale, then used: after the first-probe delay the entry is probed
    // with unicast solicitations, which the peer answers.
    neigh_update(n, nullptr, NUD_AGED, NEIGH_UPD_ADMIN, 0);
    // A stale entry still has its link-layer address, so this datagram leaves at once and is the
    // first frame gathered in probes; the solicitation follows after the delay.
    send_datagram(n, payload);
    EXPECT_EQ(n->state, NUD_WAITING);
    std::vector<bytes> probes;
    // Up to 7 s at 10 ms a tick, beyond the protocol's usual 5 s first-probe delay. pump() is not
    // used because it would consume the frames that are to be analysed.
    for (int i = 0; i < 700 && n->state != NUD_CONFIRMED; i++) {
        lwpeer_advance(10);
        schedule_timeout_uninterruptible(1);
        std::vector<bytes> out = sent();
        for (const bytes& f : out) {
            probes.push_back(f);
            lwpeer_input(peer, f.data(), f.size());
        }
        std::vector<bytes> in;
        in.swap(from_peer);
        for (const bytes& f : in)
            receive(f);
    }
    EXPECT_EQ(n->state, NUD_CONFIRMED);
    auto m = analyse(probes);
    ASSERT_GE(m.size(), 2u);
    // The datagram is among the frames too, so only type 135 is counted.
    size_t ns = 0;
    for (auto& r : m)
        if (r.type == "135") {
            ns++;
            EXPECT_EQ(r.dst, "2001:db8::2") << "a unicast probe";
            EXPECT_EQ(r.eth_dst, "02:00:00:00:00:0b");
        }
    EXPECT_EQ(ns, 1u) << "one probe, answered";
    neigh_release(n);
}

// A silent neighbour: three unicast probes after the delay, then the entry
// fails.
TEST_F(NdLwipTest, ASilentNeighbourIsProbedThreeTimesThenFails)
{
    add_addr("2001:db8::1");
    peer_up();
    in6_addr a = addr6("2001:db8::2");
    neighbour* n = __neigh_create(&nd_tbl, &a, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    // The address is installed by hand as already stale, so no resolution takes place and the
    // first solicitations are the unicast probes.
    neigh_update(n, LW_MAC, NUD_AGED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    send_datagram(n, bytes(20));
    (void)sent();
    std::vector<bytes> probes;
    // The peer is silent because the host's frames are collected but never passed to it. With the
    // usual timing, 5 s of delay and three probes a second apart end near 8 s, well within these
    // 12 s.
    for (int i = 0; i < 1200; i++) {
        schedule_timeout_uninterruptible(1);
        std::vector<bytes> out = sent();
        probes.insert(probes.end(), out.begin(), out.end());
    }
    auto m = analyse(probes);
    ASSERT_EQ(m.size(), 3u);
    for (auto& r : m) {
        EXPECT_EQ(r.type, "135");
        EXPECT_EQ(r.dst, "2001:db8::2");
        EXPECT_EQ(r.eth_dst, "02:00:00:00:00:0b");
    }
    EXPECT_EQ(n->state, NUD_UNREACHABLE);
    neigh_release(n);
}

// The peer's probe for an address the host owns is defended; the host's
// probe for the peer's address is answered and fails the host's DAD.
TEST_F(NdLwipTest, DuplicateDetectionBothWays)
{
    // Added without the tentative flag, so the host defends the address when the peer probes for
    // it.
    add_addr("2001:db8::1");
    peer_up();
    int slot = lwpeer_ip6_add(peer, "2001:db8::1");
    ASSERT_GE(slot, 1);
    run_ms(3000);
    EXPECT_EQ(peer_addr_state("2001:db8::1"), LWPEER_IP6_DUPLICATED);

    // Added only after the peer has finished its own detection, or the two would collide earlier.
    // The tentative flag is what turns the peer's answer into a failure; the nonce occupies the
    // upper six bytes, which is why the low 16 bits are zero.
    inet6_ifaddr* ours = add_addr("2001:db8::2", IFA_F_TENTATIVE, 0x1122334455660000ull);
    in6_addr target = ours->addr, snma, any{};
    // The group is ff02::1:ff00:0 with the target's low 24 bits, here ff02::1:ff00:2.
    addrconf_addr_solict_mult(&target, &snma);
    ndisc_send_ns(dev, &target, &snma, &any, ours->dad_nonce);
    // sent() takes the probe off the wire, so it is handed to the peer below by hand; pump() then
    // brings the peer's answer back.
    std::vector<bytes> probe = sent();
    auto m = analyse(probe);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].src, "::");
    EXPECT_EQ(m[0].dst, "ff02::1:ff00:2");
    EXPECT_EQ(m[0].target, "2001:db8::2");
    EXPECT_EQ(m[0].linkaddr, "") << "no source option from ::";
    EXPECT_EQ(m[0].nonce, "112233445566");
    for (const bytes& f : probe)
        EXPECT_EQ(lwpeer_input(peer, f.data(), f.size()), 0);
    pump();
    ASSERT_EQ(st().dad_failures.size(), 1u);
    EXPECT_TRUE(ipv6_addr_equal(&st().dad_failures[0], &target));
    EXPECT_EQ(peer_addr_state("2001:db8::2"), LWPEER_IP6_PREFERRED) << "the peer keeps its address";
}

}  // namespace
}  // namespace ndtest
