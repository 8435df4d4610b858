// Redirects: only a redirect from the router in use, received by a host that accepts redirects,
// for a unicast destination, with a link-local target or on-link, changes the first hop.
#include "route_fixture.h"

#include <orvek/icmpv6.h>
#include <orvek/rcupdate.h>

using namespace orvek;
using namespace rt6test;

namespace {

// Whether two addresses are equal, for values.
bool same(const in6_addr& x, const in6_addr& y) { return ipv6_addr_equal(&x, &y); }

struct redirect {
    const char* from = "fe80::1";  // the sender
    const char* target = "fe80::2";
    const char* dest = "2001:db8:77::5";
    int lladdr_len = 1;             // 8-byte units; 0: no target link-layer option
    bool quoted = false;            // with a redirected-header option quoting a packet to dest
};

// The redirect as received on dev: network header at the outer IPv6 header, transport header at
// the ICMPv6 message; with a quoted packet the data starts at the quoted header.
sk_buff* redirect_packet(net_device* dev, const redirect& r)
{
    sk_buff* skb = alloc_skb(512, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* ip = reinterpret_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
    std::memset(ip, 0, sizeof(*ip));
    ip->version_prio = 0x60;
    ip->nexthdr = 58;
    ip->hop_limit = 255;
    ip->saddr = addr6(r.from);
    ip->daddr = addr6("2001:db8:1::10");
    skb_reset_network_header(skb);
    auto* msg = reinterpret_cast<rd_msg*>(skb_put(skb, sizeof(rd_msg)));
    std::memset(msg, 0, sizeof(*msg));
    skb_set_transport_header(skb, int(sizeof(ipv6hdr)));
    msg->icmph.icmp6_type = NDISC_REDIRECT;
    msg->target = addr6(r.target);
    msg->dest = addr6(r.dest);
    if (r.lladdr_len) {
        u8* o = static_cast<u8*>(skb_put(skb, unsigned(r.lladdr_len) * 8));
        std::memset(o, 0, size_t(r.lladdr_len) * 8);
        o[0] = ND_OPT_TARGET_LL_ADDR;
        o[1] = u8(r.lladdr_len);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x22};
        std::memcpy(o + 2, mac, 6);
    }
    unsigned quoted_at = 0;
    if (r.quoted) {
        u8* o = static_cast<u8*>(skb_put(skb, 8 + 40));
        std::memset(o, 0, 48);
        o[0] = ND_OPT_REDIRECT_HDR;
        o[1] = 6;
        auto* q = reinterpret_cast<ipv6hdr*>(o + 8);
        q->version_prio = 0x60;
        q->nexthdr = 17;
        q->saddr = ip->daddr;
        q->daddr = addr6(r.dest);
        quoted_at = unsigned(o + 8 - skb->data);
    }
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    if (r.quoted)
        skb_pull(skb, quoted_at);
    return skb;
}

class Rt6RedirectTest : public Rt6TableTest {
protected:
    fib6_info* dflt = nullptr;

    void SetUp() override
    {
        Rt6TableTest::SetUp();
        all.forwarding = 0;
        a.idev->conf.forwarding = 0;
        a.idev->conf.accept_redirects = 1;
        dflt = add("::", 0, a.dev, "fe80::1", RTF_ADDRCONF | RTF_DEFAULT);
        set_nd("fe80::1", 0x02, NTF_IS_ROUTER);
    }
    void receive(const redirect& r)
    {
        sk_buff* skb = redirect_packet(a.dev, r);
        rcu_read_lock();
        if (r.quoted)
            ip6_redirect(skb, net, a.dev->ifindex, 0, 0);
        else
            ip6_redirect_no_header(skb, net, a.dev->ifindex);
        rcu_read_unlock();
        kfree_skb(skb);
    }
    rt6_info* clone_for(const char* dest)
    {
        fib6_result res = result(dflt);
        in6_addr d = addr6(dest);
        rcu_read_guard g;
        return rt6_find_cached_rt(&res, &d, nullptr);
    }
    // The first hop a host packet to dest takes now.
    in6_addr first_hop(const char* dest)
    {
        flowi6 fl6{};
        fl6.daddr = addr6(dest);
        fl6.saddr = addr6("2001:db8:1::10");
        dst_entry* dst = ip6_route_output(net, nullptr, &fl6);
        rt6_info* rt = dst_rt6_info(dst);
        in6_addr gw = (rt->flags & RTF_GATEWAY) ? rt->gateway : rt->dst_key.addr;
        dst_release(dst);
        return gw;
    }
};

TEST_F(Rt6RedirectTest, OnlyValidRedirectsChangeTheFirstHop)
{
    struct {
        const char* what;
        redirect r;
        int forwarding, accept;
        bool taken;
    } cases[] = {
        {"from the router in use", {}, 0, 1, true},
        {"with the quoted packet", {.quoted = true}, 0, 1, true},
        {"without a link-layer option", {.lladdr_len = 0}, 0, 1, true},
        {"from another router", {.from = "fe80::9"}, 0, 1, false},
        {"while forwarding", {}, 1, 1, false},
        {"with accept_redirects 0", {}, 0, 0, false},
        {"for a multicast destination", {.dest = "ff0e::5"}, 0, 1, false},
        {"to a global target", {.target = "2001:db8:1::2"}, 0, 1, false},
        {"with a short link-layer option", {.lladdr_len = 2}, 0, 1, false},
    };
    for (const auto& c : cases) {
        a.idev->conf.forwarding = c.forwarding;
        a.idev->conf.accept_redirects = c.accept;
        st().nd_updates.clear();
        receive(c.r);
        rt6_info* clone = clone_for(c.r.dest);
        in6_addr hop = first_hop(c.r.dest);
        if (c.taken) {
            ASSERT_NE(clone, nullptr) << c.what;
            EXPECT_EQ(clone->flags, RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE) << c.what;
            EXPECT_TRUE(ipv6_addr_equal(&hop, &clone->gateway)) << c.what;
            EXPECT_TRUE(same(hop, addr6("fe80::2"))) << c.what;
            ASSERT_EQ(st().nd_updates.size(), 1u) << c.what;
            const nd_update& u = st().nd_updates[0];
            EXPECT_TRUE(same(u.addr, addr6("fe80::2")));
            EXPECT_EQ(u.state, 0x04);
            EXPECT_EQ(u.flags, 0x47u);
            EXPECT_EQ(u.type, NDISC_REDIRECT);
            EXPECT_EQ(u.has_lladdr, c.r.lladdr_len != 0);
            EXPECT_EQ(rt6_remove_exception_rt(clone), 0);
        } else {
            EXPECT_EQ(clone, nullptr) << c.what;
            EXPECT_TRUE(same(hop, addr6("fe80::1"))) << c.what;
            EXPECT_TRUE(st().nd_updates.empty()) << c.what;
        }
    }
}

TEST_F(Rt6RedirectTest, OnLinkAndRepeatedRedirects)
{
    redirect onlink;
    onlink.target = onlink.dest = "2001:db8:77::8";
    receive(onlink);
    rt6_info* c = clone_for("2001:db8:77::8");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags, RTF_UP | RTF_DYNAMIC | RTF_CACHE);
    EXPECT_TRUE(same(c->gateway, addr6("2001:db8:77::8")));
    ASSERT_EQ(st().nd_updates.size(), 1u);
    EXPECT_EQ(st().nd_updates[0].flags, 0x03u) << "no router flags for an on-link destination";

    // A second redirect for one destination replaces the first clone; the current first hop of the
    // clone may send it.
    redirect first;
    receive(first);
    rt6_info* c1 = clone_for(first.dest);
    ASSERT_NE(c1, nullptr);
    unsigned count = net->ipv6.rt6_stats->fib_rt_cache;
    redirect again;
    again.from = "fe80::2";
    again.target = "fe80::3";
    receive(again);
    rt6_info* c2 = clone_for(first.dest);
    ASSERT_NE(c2, nullptr);
    EXPECT_NE(c2, c1);
    EXPECT_TRUE(same(c2->gateway, addr6("fe80::3")));
    EXPECT_EQ(net->ipv6.rt6_stats->fib_rt_cache, count);
    EXPECT_TRUE(same(first_hop(first.dest), addr6("fe80::3")));
}

}  // namespace
