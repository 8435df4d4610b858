// Router discovery and redirects: the solicitation sent, solicitations a
// router learns from, advertisements applied to the device (flags, hop
// limit, ND times, MTU, prefixes, user options, default-router lifetime
// rules), redirects received and redirects sent with their rate limit and
// size.
#include <orvek/addrconf_abi.h>
#include <orvek/dst.h>
#include <orvek/inetpeer.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>
#include <orvek/netlink.h>
#include <orvek/timer.h>

#include "nd_support.h"
#include "support/console_capture.h"

namespace ndtest {
namespace {

using NdRouterTest = NdTest;

TEST_F(NdRouterTest, ARouterSolicitationCarriesOurAddress)
{
    in6_addr src = addr6("fe80::1"), dst = addr6("ff02::2");
    ndisc_send_rs(dev, &src, &dst);
    std::vector<bytes> out = sent();
    auto m = analyse(out);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, "133");
    EXPECT_EQ(m[0].eth_dst, "33:33:00:00:00:02");
    EXPECT_EQ(m[0].src, "fe80::1");
    EXPECT_EQ(m[0].hlim, "255");
    EXPECT_EQ(m[0].csum, "1");
    EXPECT_EQ(m[0].linkaddr, "02:00:00:00:00:0a");
    EXPECT_EQ(out[0].size(), 14u + 40 + 8 + 8);
}

TEST_F(NdRouterTest, OnlyRoutersLearnFromSolicitations)
{
    receive(frame("rs"));
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED}) << "a host ignores them";
    EXPECT_EQ(entry("fe80::2"), nullptr);
    idev->conf.forwarding = 1;
    st().drops.clear();
    receive(frame("rs_any"));
    receive(frame("rs_bad_sllao"));
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED, SKB_DROP_REASON_NOT_SPECIFIED}));
    st().drops.clear();
    receive(frame("rs"));
    EXPECT_TRUE(st().drops.empty());
    neighbour* n = entry("fe80::2");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, NUD_AGED);
    EXPECT_EQ(bytes(n->ha, n->ha + 6), (bytes{2, 0, 0, 0, 0, 0x0b}));
    EXPECT_TRUE(sent().empty());
}

// Times in milliseconds become ticks (at least 1 and 10); the hop limit,
// the M and O bits and the router's entry are taken.
TEST_F(NdRouterTest, AnAdvertisementSetsTheLinkParameters)
{
    idev->flags |= IDEV_RS_SENT;
    receive(frame("ra_times"));
    EXPECT_TRUE(st().drops.empty());
    EXPECT_EQ(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME), 1);
    EXPECT_EQ(neigh_var(idev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME), 10);
    EXPECT_EQ(neigh_var(idev->nd_params, NEIGH_VAR_GC_STALETIME), 30);
    EXPECT_EQ(idev->conf.hop_limit, 42);
    EXPECT_TRUE(idev->flags & IDEV_RA_RCVD);
    EXPECT_TRUE(idev->flags & IDEV_RA_MANAGED);
    EXPECT_TRUE(idev->flags & IDEV_RA_OTHERCONF);
    EXPECT_EQ(st().ifinfo_notifies, 1);
    neighbour* n = entry("fe80::2");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->ntf_flags & NTF_IS_ROUTER);
    EXPECT_EQ(st().dflt_lookups, 1) << "lifetime 0: looked up to be removed";
    EXPECT_EQ(st().dflt_adds, 0);

    // The minimum hop limit refuses a lower one.
    idev->conf.accept_ra_min_hop_limit = 50;
    receive(frame("ra_times"));
    EXPECT_EQ(idev->conf.hop_limit, 42);
}

// A lifetime below the minimum neither adds nor refreshes the default
// route, but the times still apply; from a global source nothing applies.
TEST_F(NdRouterTest, TheDefaultRouterRules)
{
    idev->conf.accept_ra_min_lft = 300;
    receive(frame("ra_life100"));
    EXPECT_EQ(st().dflt_lookups, 0);
    EXPECT_EQ(st().dflt_adds, 0);
    EXPECT_EQ(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME), 1);
    idev->conf.accept_ra_min_lft = 0;
    receive(frame("ra_life100"));
    EXPECT_EQ(st().dflt_adds, 1) << "a new default router";

    neigh_var_set(idev->nd_params, NEIGH_VAR_RETRANS_TIME, 100);
    st().drops.clear();
    receive(frame("ra_global"));
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
    EXPECT_EQ(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME), 100);

    // A forwarding device with accept_ra 1 only learns the router's entry.
    idev->conf.forwarding = 1;
    receive(frame("ra_times"));
    EXPECT_EQ(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME), 100);
    EXPECT_EQ(idev->conf.hop_limit, 64);
    EXPECT_NE(entry("fe80::2"), nullptr);
}

// An existing default route through the RA's source: lifetime 0 deletes
// it, and the rest of the RA still applies; a lifetime refreshes its expiry
// and sets its hop-limit metric.
TEST_F(NdRouterTest, TheDefaultRouteIsRefreshedOrWithdrawn)
{
    fib6_info* rt = fib6_info_alloc(GFP_KERNEL, true);
    ASSERT_NE(rt, nullptr);
    rt->fib6_nh[0].nh_common.nhc_gw_family = AF_INET6;
    rt->fib6_nh[0].nh_common.nhc_gw.ipv6 = addr6("fe80::2");
    rt->fib6_nh[0].nh_common.nhc_dev = dev;
    rt->metric = 1024;
    idev->conf.ra_defrtr_metric = 1024;
    st().dflt_route = rt;

    receive(frame("ra_life100"));
    EXPECT_EQ(st().dflt_deletes, 0);
    EXPECT_EQ(st().dflt_adds, 0) << "the route is there";
    EXPECT_TRUE(rt->flags & RTF_EXPIRES);
    EXPECT_EQ(long(rt->expires - jiffies), 100L * HZ);
    neighbour* n = entry("fe80::2");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->ntf_flags & NTF_IS_ROUTER);

    receive(frame("ra_times"));
    EXPECT_EQ(st().dflt_deletes, 1) << "lifetime 0 withdraws it";
    EXPECT_EQ(neigh_var(idev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME), 10) << "the times still apply";
    EXPECT_EQ(idev->conf.hop_limit, 42) << "and the hop limit";

    // Another metric: replaced by a new route.
    idev->conf.ra_defrtr_metric = 2048;
    receive(frame("ra_life100"));
    EXPECT_EQ(st().dflt_deletes, 2);
    EXPECT_EQ(st().dflt_adds, 1);
    st().dflt_route = nullptr;
    EXPECT_EQ(refcount_read(&rt->refcnt), 1u) << "every reference taken was dropped";
    // The route's device is the test's, not counted: its release must not drop a reference.
    rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
    fib6_info_release(rt);
}

TEST_F(NdRouterTest, TheMtuOptionIsRecordedAndAppliedFrom1280)
{
    receive(frame("ra_mtu1279"));
    EXPECT_EQ(idev->ra_mtu, 1279u);
    EXPECT_EQ(idev->conf.mtu, 1500);
    EXPECT_TRUE(st().mtu_changes.empty());
    EXPECT_EQ(st().ifinfo_notifies, 1);
    receive(frame("ra_mtu1280"));
    EXPECT_EQ(idev->conf.mtu, 1280);
    EXPECT_EQ(st().mtu_changes, std::vector<unsigned>{1280});
}

// Prefixes reach address configuration in their order; every user option
// becomes one message to user space, with the router's address.
TEST_F(NdRouterTest, PrefixesAndUserOptions)
{
    receive(frame("ra_pfx3"));
    ASSERT_EQ(st().prefixes.size(), 3u);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(st().prefixes[size_t(i)].size(), 32u);
        EXPECT_EQ(st().prefixes[size_t(i)][0], ND_OPT_PREFIX_INFO);
        EXPECT_EQ(st().prefixes[size_t(i)][16 + 5], u8(0x0a + i)) << "2001:db8:a::, :b::, :c:: in order";
    }
    ASSERT_EQ(st().useropts.size(), 4u);
    const u8 types[] = {3, 3, 25, 3};
    for (size_t i = 0; i < 4; i++) {
        const bytes& msg = st().useropts[i];
        ASSERT_GE(msg.size(), 16u + 16u);
        u32 len = u32(msg[0]) | u32(msg[1]) << 8 | u32(msg[2]) << 16 | u32(msg[3]) << 24;
        u16 type = u16(msg[4] | msg[5] << 8);
        EXPECT_EQ(type, RTM_NEWNDUSEROPT);
        const u8* body = msg.data() + 16;
        EXPECT_EQ(body[0], 10);
        u16 opts_len;
        std::memcpy(&opts_len, body + 2, 2);
        int ifindex;
        std::memcpy(&ifindex, body + 4, 4);
        EXPECT_EQ(ifindex, dev->ifindex);
        EXPECT_EQ(body[8], 134);
        EXPECT_EQ(body[16], types[i]) << i;
        EXPECT_EQ(len, 16u + 16 + opts_len + 20);
        const u8* attr = body + 16 + opts_len;
        EXPECT_EQ(attr[2] | attr[3] << 8, NDUSEROPT_SRCADDR);
        in6_addr src = addr6("fe80::2");
        EXPECT_EQ(bytes(attr + 4, attr + 20), bytes(src.s6_addr, src.s6_addr + 16));
    }
}

// Redirects: only from link-local routers; one without the redirected
// header goes to the route code; one with it reaches the quoted packet's
// protocol.
struct seen_redirect {
    int type, offset;
};
std::vector<seen_redirect>& seen()
{
    static std::vector<seen_redirect> v;
    return v;
}
int t253_rcv(sk_buff* skb)
{
    consume_skb(skb);
    return 0;
}
int t253_err(sk_buff*, inet6_skb_parm*, u8 type, u8, int offset, be32)
{
    seen().push_back({type, offset});
    return 0;
}
const inet6_protocol t253 = {t253_rcv, t253_err, INET6_PROTO_NOPOLICY};

TEST_F(NdRouterTest, RedirectsReceived)
{
    seen().clear();
    ASSERT_EQ(inet6_add_protocol(&t253, 253), 0);
    receive(frame("redirect_global"));
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
    receive(frame("redirect_nohdr"));
    EXPECT_EQ(st().no_header_redirects, 1);
    st().drops.clear();
    receive(frame("redirect"));
    EXPECT_TRUE(st().drops.empty());
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].type, NDISC_REDIRECT);
    EXPECT_EQ(seen()[0].offset, 40);
    EXPECT_EQ(inet6_del_protocol(&t253, 253), 0);
}

// Device ND hooks that add an 8-byte option of type 253 to a redirect,
// carrying two bytes the space hook keeps in the caller's buffer.
int redirect_hook_space(const net_device*, u8 type, neighbour*, u8* buf, u8** ha)
{
    if (type != NDISC_REDIRECT || !buf || !ha)
        return 0;
    buf[0] = 0xaa;
    buf[1] = 0xbb;
    *ha = buf;
    return 8;
}

void redirect_hook_fill(const net_device*, sk_buff* skb, u8 type, const u8* ha)
{
    if (type != NDISC_REDIRECT || !ha)
        return;
    u8* p = static_cast<u8*>(skb_put(skb, 8));
    std::memset(p, 0, 8);
    p[0] = 253;
    p[1] = 1;
    p[2] = ha[0];
    p[3] = ha[1];
}

// A packet about to be forwarded back out of the device it came by: the
// redirect names the better next hop with its link-layer address and as
// much of the packet as fits 1280 bytes; one source gets a burst of six,
// then one a second.
TEST_F(NdRouterTest, RedirectsSentAreLimitedAndSized)
{
    inet_peer_base peers{};
    inet_peer_base_init(&peers);
    inet_peer_base* saved = init_net.ipv6.peers;
    init_net.ipv6.peers = &peers;

    in6_addr target = addr6("fe80::5");
    neighbour* tn = __neigh_create(&nd_tbl, &target, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(tn));
    const u8 tmac[6] = {2, 0, 0, 0, 0, 0x05};
    neigh_update(tn, tmac, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(tn);
    // The sender is a known neighbour too.
    in6_addr sender = addr6("2001:db8::2");
    neighbour* sn = __neigh_create(&nd_tbl, &sender, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(sn));
    const u8 smac[6] = {2, 0, 0, 0, 0, 0x0b};
    neigh_update(sn, smac, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(sn);

    rt6_info* in_rt = ip6_dst_alloc(&init_net, dev, 0);
    ASSERT_NE(in_rt, nullptr);
    in_rt->idev = idev;
    in6_dev_hold(idev);
    st().out_route = ip6_dst_alloc(&init_net, dev, 0);
    ASSERT_NE(st().out_route, nullptr);
    st().out_route->idev = idev;
    in6_dev_hold(idev);
    st().out_route->dst.output_fn = ip6_output;

    auto forwarded = [&](unsigned total) {
        sk_buff* skb = alloc_skb(total + 128, GFP_KERNEL);
        skb_reserve(skb, 64);
        auto* h = static_cast<ipv6hdr*>(skb_put(skb, total));
        std::memset(h, 0, total);
        h->version_prio = 0x60;
        h->payload_len = cpu_to_be16(u16(total - 40));
        h->nexthdr = 59;
        h->hop_limit = 63;
        h->saddr = addr6("2001:db8::2");
        h->daddr = addr6("2001:db8:9::9");
        for (unsigned i = 40; i < total; i++)
            reinterpret_cast<u8*>(h)[i] = u8(i);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        skb->dev = dev;
        dst_hold(&in_rt->dst);
        skb_dst_set(skb, &in_rt->dst);
        return skb;
    };

    for (int i = 0; i < 8; i++) {
        sk_buff* skb = forwarded(100);
        rcu_read_lock();
        ndisc_send_redirect(skb, &target);
        rcu_read_unlock();
        kfree_skb(skb);
    }
    std::vector<bytes> out = sent();
    EXPECT_EQ(out.size(), 6u) << "a burst of six";
    schedule_timeout_uninterruptible(HZ);
    for (int i = 0; i < 2; i++) {
        sk_buff* skb = forwarded(1500);
        rcu_read_lock();
        ndisc_send_redirect(skb, &target);
        rcu_read_unlock();
        kfree_skb(skb);
    }
    std::vector<bytes> big = sent();
    ASSERT_EQ(big.size(), 1u) << "then one a second";

    std::vector<testsupport::frame_bytes> frames{out[0], big[0]};
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                           {"eth.dst", "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.checksum.status",
                                            "icmpv6.nd.rd.target_address", "icmpv6.opt.linkaddr", "frame.len"});
    ASSERT_EQ(rows.size(), 2u);
    for (auto& r : rows) {
        EXPECT_EQ(r[0], "02:00:00:00:00:0b") << "to the sender";
        EXPECT_EQ(r[1], "fe80::1");
        EXPECT_EQ(r[2], "2001:db8::2");
        EXPECT_EQ(r[3], "137");
        EXPECT_EQ(r[4], "1");
        EXPECT_EQ(r[5], "fe80::5");
        EXPECT_EQ(r[6], "02:00:00:00:00:05");
    }
    // 100 bytes and the option's 8 are rounded down to whole units.
    EXPECT_EQ(rows[0][7], std::to_string(14 + 40 + 40 + 8 + 104)) << "a short packet quoted in whole units";
    EXPECT_EQ(rows[1][7], std::to_string(14 + 1280)) << "the quote stops at 1200 bytes less the option";
    const bytes& b = big[0];
    size_t rh = 14 + 40 + 40 + 8;  // the redirected-header option
    EXPECT_EQ(b[rh], ND_OPT_REDIRECT_HDR);
    EXPECT_EQ(b[rh + 1], 1192 / 8);

    // Refused without a word, as the packets of others reach these
    // refusals one by one: a target that is not link-local, a sender behind
    // a gateway.
    test_support::console_capture cap;
    schedule_timeout_uninterruptible(10 * HZ);
    in6_addr global = addr6("2001:db8::5");
    sk_buff* skb = forwarded(100);
    rcu_read_lock();
    ndisc_send_redirect(skb, &global);
    rcu_read_unlock();
    kfree_skb(skb);
    st().out_route->flags |= RTF_GATEWAY;
    skb = forwarded(100);
    rcu_read_lock();
    ndisc_send_redirect(skb, &target);
    rcu_read_unlock();
    kfree_skb(skb);
    st().out_route->flags &= ~RTF_GATEWAY;
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(cap.has("Redirect")) << test_support::console_text;

    // A device's ND hooks: the data its option-space hook keeps for a
    // redirect reaches its fill hook, after the target's address option.
    static const nd_device_hooks hooks = {.option_space = redirect_hook_space, .fill_option = redirect_hook_fill};
    dev->nd_hooks = &hooks;
    skb = forwarded(100);
    rcu_read_lock();
    ndisc_send_redirect(skb, &target);
    rcu_read_unlock();
    kfree_skb(skb);
    dev->nd_hooks = nullptr;
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    size_t hook_opt = 14 + 40 + 40 + 8;
    ASSERT_GE(out[0].size(), hook_opt + 8);
    EXPECT_EQ(bytes(out[0].begin() + long(hook_opt), out[0].begin() + long(hook_opt) + 4), (bytes{253, 1, 0xaa, 0xbb}));
    EXPECT_EQ(out[0][hook_opt + 8], ND_OPT_REDIRECT_HDR) << "the quote follows the hook's option";

    dst_release(&in_rt->dst);
    dst_release(&st().out_route->dst);
    st().out_route = nullptr;
    init_net.ipv6.peers = saved;
    inetpeer_invalidate_tree(&peers);
}

}  // namespace
}  // namespace ndtest
