// Solicitations and advertisements received: the checks common to every
// ND message, the answers (and non-answers) to solicitations with their
// part in DAD, the entries advertisements create and update, a queued
// packet released by the advertisement that resolves its next hop, and the
// probe counters.
#include <orvek/timer.h>

#include "nd_support.h"

namespace ndtest {
namespace {

using NdRcvTest = NdTest;

// Messages dropped before or while their options are read, by reason.
TEST_F(NdRcvTest, MalformedMessagesAreDroppedWithTheirReason)
{
    struct row {
        const char* frame;
        int reason;
    } rows[] = {
        {"ns_hl254", SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT},
        {"ns_code1", SKB_DROP_REASON_IPV6_NDISC_BAD_CODE},
        {"ns_tail1", SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS},
        {"ns_zero_opt", SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS},
        {"ns_bad_sllao", SKB_DROP_REASON_NOT_SPECIFIED},
        {"ns_mc_target", SKB_DROP_REASON_NOT_SPECIFIED},
        {"short_ns", SKB_DROP_REASON_PKT_TOO_SMALL},
        {"dad_ns_allnodes", SKB_DROP_REASON_NOT_SPECIFIED},
        {"dad_ns_sllao", SKB_DROP_REASON_NOT_SPECIFIED},
        {"ns_other", SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST},
        {"na_sol_mc", SKB_DROP_REASON_NOT_SPECIFIED},
        {"na_bad_tllao", SKB_DROP_REASON_NOT_SPECIFIED},
    };
    add_addr("2001:db8::1");
    for (const row& r : rows) {
        st().drops.clear();
        receive(frame(r.frame));
        EXPECT_EQ(st().drops, std::vector<int>{r.reason}) << r.frame;
    }
    EXPECT_TRUE(sent().empty()) << "nothing is answered";
    EXPECT_TRUE(st().dad_failures.empty());
    EXPECT_EQ(entry("2001:db8::2"), nullptr) << "no entry is made";
}

// A solicitation for our address is answered; unicast and group
// solicitations differ in Override, the target option and the counter.
TEST_F(NdRcvTest, ASolicitationIsAnsweredAndTeachesTheSender)
{
    add_addr("2001:db8::1");
    receive(frame("ns"));
    receive(frame("ns_mc"));
    receive(frame("ns_unknown_opt"));
    EXPECT_EQ(st().drops, std::vector<int>{});
    auto m = analyse(sent());
    ASSERT_EQ(m.size(), 3u);
    for (auto& r : m) {
        EXPECT_EQ(r.eth_dst, "02:00:00:00:00:0b") << "straight to the sender";
        EXPECT_EQ(r.src, "2001:db8::1");
        EXPECT_EQ(r.dst, "2001:db8::2");
        EXPECT_EQ(r.hlim, "255");
        EXPECT_EQ(r.type, "136");
        EXPECT_EQ(r.csum, "1");
        EXPECT_EQ(r.s, "1");
        EXPECT_EQ(r.r, "0");
    }
    EXPECT_EQ(m[0].o, "0") << "unicast: no override";
    EXPECT_EQ(m[0].linkaddr, "") << "unicast: no target option";
    EXPECT_EQ(m[1].o, "1");
    EXPECT_EQ(m[1].linkaddr, "02:00:00:00:00:0a");
    EXPECT_EQ(m[2].o, "0") << "an unknown option is skipped";

    neighbour* n = entry("2001:db8::2");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->state & (NUD_AGED | NUD_WAITING | NUD_PROBING)) << int(n->state);
    EXPECT_EQ(bytes(n->ha, n->ha + 6), (bytes{2, 0, 0, 0, 0, 0x0b}));
    ASSERT_NE(nd_tbl.counters, nullptr);
    EXPECT_EQ(nd_tbl.counters->rcv_probes_ucast - stats_before.rcv_probes_ucast, 2u);
    EXPECT_EQ(nd_tbl.counters->rcv_probes_mcast - stats_before.rcv_probes_mcast, 1u);
}

TEST_F(NdRcvTest, TheFirstOfTwoSourceOptionsIsUsed)
{
    add_addr("2001:db8::1");
    receive(frame("ns_two_sllao"));
    neighbour* n = entry("2001:db8::2");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(bytes(n->ha, n->ha + 6), (bytes{2, 0, 0, 0, 0, 0x0b}));
    EXPECT_EQ(sent().size(), 1u);
}

// DAD: our own looped probe is ignored, any other probe for an address we
// are still checking is a collision, and a probe for an address we own is
// defended with an advertisement to all nodes.
TEST_F(NdRcvTest, DuplicateAddressDetection)
{
    struct row {
        const char* frame;
        u32 flags;
        u64 nonce;
        bool failure;
        bool defended;
    } rows[] = {
        {"dad_ns", IFA_F_TENTATIVE, 0x0102030405060000ull, false, false},  // our nonce
        {"dad_ns", IFA_F_TENTATIVE, 0x0102030405070000ull, true, false},
        {"dad_ns_nononce", IFA_F_TENTATIVE, 0x0102030405060000ull, true, false},
        {"dad_ns", IFA_F_TENTATIVE | IFA_F_OPTIMISTIC, 0x1111ull << 48, true, false},
        {"dad_ns", 0, 0, false, true},
    };
    for (const row& r : rows) {
        for (inet6_ifaddr* a : st().addrs)
            a->addr = addr6("::");
        add_addr("2001:db8::1", r.flags, r.nonce);
        st().dad_failures.clear();
        receive(frame(r.frame));
        EXPECT_EQ(st().dad_failures.size(), r.failure ? 1u : 0u) << r.frame << " " << r.flags << " " << r.nonce;
        auto m = analyse(sent());
        ASSERT_EQ(m.size(), r.defended ? 1u : 0u) << r.frame;
        if (r.defended) {
            EXPECT_EQ(m[0].dst, "ff02::1");
            EXPECT_EQ(m[0].eth_dst, "33:33:00:00:00:01");
            EXPECT_EQ(m[0].s, "0");
            EXPECT_EQ(m[0].o, "1");
            EXPECT_EQ(m[0].linkaddr, "02:00:00:00:00:0a");
        }
    }
}

// Before DAD ends only an optimistic address is answered for, without
// Override.
TEST_F(NdRcvTest, TentativeAddressesAreNotAnsweredUnlessOptimistic)
{
    inet6_ifaddr* a = add_addr("2001:db8::1", IFA_F_TENTATIVE);
    receive(frame("ns_mc"));
    EXPECT_TRUE(sent().empty());
    a->flags = IFA_F_TENTATIVE | IFA_F_OPTIMISTIC;
    receive(frame("ns_mc"));
    auto m = analyse(sent());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].o, "0");
    EXPECT_EQ(m[0].s, "1");
    EXPECT_TRUE(st().dad_failures.empty());
}

// Anycast and proxied targets; a proxied group solicitation is delayed.
TEST_F(NdRcvTest, AnycastAndProxiedTargetsAreServed)
{
    st().anycast.push_back(addr6("2001:db8::77"));
    receive(frame("ns_other"));
    auto m = analyse(sent());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].src, "2001:db8::1") << "a chosen source";
    EXPECT_EQ(m[0].o, "0");
    st().anycast.clear();

    idev->conf.forwarding = 1;
    idev->conf.proxy_ndp = 1;
    in6_addr target = addr6("2001:db8::77");
    rtnl_lock();
    pneigh_entry* pn = pneigh_lookup(&nd_tbl, &init_net, &target, dev, 1);
    rtnl_unlock();
    ASSERT_NE(pn, nullptr);
    pn->ntf_flags |= NTF_IS_ROUTER;
    in6_addr snma;
    addrconf_addr_solict_mult(&target, &snma);
    ASSERT_EQ(st().joins.size(), 1u);
    EXPECT_TRUE(st().joins[0].first);
    EXPECT_TRUE(ipv6_addr_equal(&st().joins[0].second, &snma)) << "the proxy joins the target's group";

    receive(frame("ns_other"));
    m = analyse(sent());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].r, "1") << "the proxy entry's router flag";

    // To the group: answered after the proxy delay.
    st().drops.clear();
    receive(frame("ns_other_mc"));
    EXPECT_TRUE(sent().empty());
    schedule_timeout_uninterruptible(HZ);
    m = analyse(sent());
    ASSERT_EQ(m.size(), 1u) << "answered once the delay ran out";
    EXPECT_EQ(m[0].dst, "2001:db8::2");

    rtnl_lock();
    EXPECT_EQ(pneigh_delete(&nd_tbl, &init_net, &target, dev), 0);
    rtnl_unlock();
    ASSERT_EQ(st().joins.size(), 2u);
    EXPECT_FALSE(st().joins[1].first) << "and leaves it";
}

// Advertisements: what they may change and create.
TEST_F(NdRcvTest, AdvertisementsUpdateAndCreateEntries)
{
    // No entry, not forwarding: nothing is created.
    receive(frame("na_sol"));
    EXPECT_EQ(entry("2001:db8::2"), nullptr);

    // An existing entry becomes reachable with the advertised address.
    in6_addr peer = addr6("2001:db8::2");
    neighbour* n = __neigh_create(&nd_tbl, &peer, dev, false);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    st().drops.clear();
    receive(frame("na_sol"));
    EXPECT_TRUE(st().drops.empty());
    EXPECT_EQ(n->state, NUD_CONFIRMED);
    EXPECT_EQ(bytes(n->ha, n->ha + 6), (bytes{2, 0, 0, 0, 0, 0x0b}));

    // Unsolicited ones are refused when the device says so.
    idev->conf.drop_unsolicited_na = 1;
    receive(frame("na_unsol"));
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
    EXPECT_EQ(n->state, NUD_CONFIRMED);
    idev->conf.drop_unsolicited_na = 0;
    receive(frame("na_unsol"));
    EXPECT_EQ(n->state, NUD_CONFIRMED) << "unsolicited with the same address: unchanged";

    // A router creates untracked entries as "accept_untracked_na" says.
    idev->conf.forwarding = 1;
    struct row {
        int accept;
        bool onlink;
        const char* frame;
        bool created;
    } rows[] = {
        {0, true, "na_other_sol", false},
        {1, false, "na_offlink", true},
        {2, false, "na_offlink", false},
        {2, true, "na_other_sol", true},
    };
    for (const row& r : rows) {
        neigh_ifdown(&nd_tbl, dev);
        idev->conf.accept_untracked_na = r.accept;
        st().onlink = r.onlink;
        receive(frame(r.frame));
        neighbour* e = entry("2001:db8::5");
        EXPECT_EQ(e != nullptr, r.created) << r.accept << " " << r.frame;
        if (e) {
            EXPECT_EQ(e->state, NUD_AGED) << "a created entry is stale";
        }
    }
}

// An advertisement of an address we are checking is a collision; of one
// we own, a warning.
TEST_F(NdRcvTest, AnAdvertisementOfOurAddress)
{
    add_addr("2001:db8::1", IFA_F_TENTATIVE);
    receive(frame("na_ours"));
    ASSERT_EQ(st().dad_failures.size(), 1u);
    st().addrs[0]->flags = 0;
    receive(frame("na_ours"));
    EXPECT_EQ(st().dad_failures.size(), 1u);
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED, SKB_DROP_REASON_NOT_SPECIFIED}));
}

// A packet for an unresolved next hop waits; the group solicitation goes
// out from the packet's own source; the advertisement releases the packet
// to the advertised address.
TEST_F(NdRcvTest, AQueuedPacketIsReleasedByItsAdvertisement)
{
    add_addr("2001:db8::1");
    in6_addr peer = addr6("2001:db8::2");
    neighbour* n = __neigh_create(&nd_tbl, &peer, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));

    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* h = static_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr) + 8));
    std::memset(h, 0, sizeof(ipv6hdr) + 8);
    h->version_prio = 0x60;
    h->payload_len = cpu_to_be16(8);
    h->nexthdr = 59;
    h->hop_limit = 64;
    h->saddr = addr6("2001:db8::1");
    h->daddr = peer;
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = dev;
    local_bh_disable();
    rcu_read_lock();
    EXPECT_EQ(n->output_fn(n, skb), 0);
    rcu_read_unlock();
    local_bh_enable();
    EXPECT_EQ(n->state, NUD_RESOLVING);

    auto m = analyse(sent());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, "135");
    EXPECT_EQ(m[0].dst, "ff02::1:ff00:2") << "the solicited-node group";
    EXPECT_EQ(m[0].eth_dst, "33:33:ff:00:00:02");
    EXPECT_EQ(m[0].src, "2001:db8::1") << "the waiting packet's source";
    EXPECT_EQ(m[0].target, "2001:db8::2");
    EXPECT_EQ(m[0].linkaddr, "02:00:00:00:00:0a");
    EXPECT_EQ(m[0].csum, "1");

    receive(frame("na_sol"));
    std::vector<bytes> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bytes(out[0].begin(), out[0].begin() + 6), (bytes{2, 0, 0, 0, 0, 0x0b}));
    EXPECT_EQ(bytes(out[0].begin() + 14 + 24, out[0].begin() + 14 + 40), bytes(peer.s6_addr, peer.s6_addr + 16));
    EXPECT_EQ(n->state, NUD_CONFIRMED);
    neigh_release(n);
}

// Without an answer the entry retries, then fails and reports the packet
// it held.
TEST_F(NdRcvTest, AnUnansweredSolicitationFails)
{
    add_addr("2001:db8::1");
    in6_addr peer = addr6("2001:db8::2");
    neighbour* n = __neigh_create(&nd_tbl, &peer, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* h = static_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
    std::memset(h, 0, sizeof(ipv6hdr));
    h->version_prio = 0x60;
    h->nexthdr = 59;
    h->saddr = addr6("2001:db8::1");
    h->daddr = peer;
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->dev = dev;
    local_bh_disable();
    n->output_fn(n, skb);
    local_bh_enable();
    for (int i = 0; i < 5; i++) {
        schedule_timeout_uninterruptible(HZ);
    }
    auto m = analyse(sent());
    EXPECT_EQ(m.size(), 3u) << "mcast_solicit group solicitations";
    for (auto& r : m)
        EXPECT_EQ(r.dst, "ff02::1:ff00:2");
    EXPECT_EQ(n->state, NUD_UNREACHABLE);
    neigh_release(n);
}

}  // namespace
}  // namespace ndtest
