// Redirects: only a redirect from the router in use, received by a host that accepts redirects,
// for a unicast destination, with a link-local target or on-link, changes the first hop.
#include "route_fixture.h"

#include <map>
#include <string>

#include <orvek/icmpv6.h>
#include <orvek/rcupdate.h>

#include "support/hex_frames.h"

using namespace orvek;
using namespace rt6test;

namespace {

// Whether two addresses are equal, for values.
bool same(const in6_addr& x, const in6_addr& y) { return ipv6_addr_equal(&x, &y); }

const std::vector<u8>& frame(const std::string& name)
{
    static const std::map<std::string, std::vector<u8>> m = testsupport::load_hex_frames(ORVEK_REDIRECT_FRAMES);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const std::vector<u8> none;
    return it == m.end() ? none : it->second;
}

// A redirect as received on dev: network header at the IPv6 header, transport header at the
// ICMPv6 message; with a redirected-header option the data starts at the quoted packet. True in
// *quoted when there is one.
sk_buff* redirect_packet(net_device* dev, const std::vector<u8>& b, bool* quoted)
{
    sk_buff* skb = alloc_skb(unsigned(b.size()) + 128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6hdr)));
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    *quoted = false;
    for (size_t off = sizeof(ipv6hdr) + sizeof(rd_msg); off + 8 <= b.size() && b[off + 1];) {
        if (b[off] == ND_OPT_REDIRECT_HDR) {
            skb_pull(skb, unsigned(off + 8));
            *quoted = true;
            break;
        }
        off += size_t(b[off + 1]) * 8;
    }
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
    void receive(const std::string& name)
    {
        bool quoted;
        sk_buff* skb = redirect_packet(a.dev, frame(name), &quoted);
        rcu_read_lock();
        if (quoted)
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
        const char* frame;
        const char* dest;
        int forwarding, accept;
        bool taken, lladdr;
    } cases[] = {
        {"from the router in use", "plain", "2001:db8:77::5", 0, 1, true, true},
        {"with the quoted packet", "quoted", "2001:db8:77::5", 0, 1, true, true},
        {"without a link-layer option", "nolladdr", "2001:db8:77::5", 0, 1, true, false},
        {"from another router", "other_router", "2001:db8:77::5", 0, 1, false, true},
        {"while forwarding", "plain", "2001:db8:77::5", 1, 1, false, true},
        {"with accept_redirects 0", "plain", "2001:db8:77::5", 0, 0, false, true},
        {"for a multicast destination", "multicast", "ff0e::5", 0, 1, false, true},
        {"to a global target", "global_target", "2001:db8:77::5", 0, 1, false, true},
        {"with a short link-layer option", "short_lladdr", "2001:db8:77::5", 0, 1, false, true},
    };
    for (const auto& c : cases) {
        a.idev->conf.forwarding = c.forwarding;
        a.idev->conf.accept_redirects = c.accept;
        st().nd_updates.clear();
        receive(c.frame);
        rt6_info* clone = clone_for(c.dest);
        in6_addr hop = first_hop(c.dest);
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
            EXPECT_EQ(u.has_lladdr, c.lladdr);
            if (c.lladdr) {
                EXPECT_EQ(u.lladdr[5], 0x22);
            }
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
    receive("onlink");
    rt6_info* c = clone_for("2001:db8:77::8");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags, RTF_UP | RTF_DYNAMIC | RTF_CACHE);
    EXPECT_TRUE(same(c->gateway, addr6("2001:db8:77::8")));
    ASSERT_EQ(st().nd_updates.size(), 1u);
    EXPECT_EQ(st().nd_updates[0].flags, 0x03u) << "no router flags for an on-link destination";

    // A second redirect for one destination replaces the first clone; the current first hop of the
    // clone may send it.
    receive("plain");
    rt6_info* c1 = clone_for("2001:db8:77::5");
    ASSERT_NE(c1, nullptr);
    unsigned count = net->ipv6.rt6_stats->fib_rt_cache;
    receive("again");
    rt6_info* c2 = clone_for("2001:db8:77::5");
    ASSERT_NE(c2, nullptr);
    EXPECT_NE(c2, c1);
    EXPECT_TRUE(same(c2->gateway, addr6("fe80::3")));
    EXPECT_EQ(net->ipv6.rt6_stats->fib_rt_cache, count);
    EXPECT_TRUE(same(first_hop("2001:db8:77::5"), addr6("fe80::3")));
}

}  // namespace
