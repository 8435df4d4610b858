// Routing a locally generated IPv4 packet again after its addresses
// changed: the new destination's route and device, the old route released,
// the source kept or left to the route by its kind, a head grown for a
// device that needs more room; a packet accepted from a queue at local
// output routed again only when its route keys changed while it waited, an
// IPv6 one by the IPv6 layer's operation; and nf_route by family.
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_ipv4.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/netfilter_queue.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>

#include "../ipv4/ifaddr_helper.h"

namespace reroute_test {
namespace {

using namespace orvek;

be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

// Two links: a with 10.1.0.1/24, b with 10.2.0.1/24.
class Reroute : public ::testing::Test {
protected:
    net_device* a = nullptr;
    net_device* b = nullptr;
    void SetUp() override
    {
        a = link(ip4(10, 1, 0, 1));
        b = link(ip4(10, 2, 0, 1));
    }
    void TearDown() override
    {
        for (net_device* d : {a, b}) {
            unregister_netdev(d);
            free_netdev(d);
        }
    }
    static net_device* link(be32 addr)
    {
        net_device* d = test_nic::alloc();
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(register_netdev(d), 0);
        fibtest::up_with_addr(d, addr, 24, true);
        return d;
    }
    // A packet this host sends from saddr to daddr with its output route,
    // headroom bytes in front of the IPv4 header.
    static sk_buff* local_packet(be32 saddr, be32 daddr, unsigned headroom = 64)
    {
        sk_buff* skb = alloc_skb(headroom + 40, GFP_KERNEL);
        skb_reserve(skb, int(headroom));
        auto* iph = static_cast<iphdr*>(skb_put(skb, 40));
        std::memset(iph, 0, 40);
        iph->version_ihl = 0x45;
        iph->tot_len = cpu_to_be16(40);
        iph->ttl = 64;
        iph->protocol = 17;
        iph->saddr = saddr;
        iph->daddr = daddr;
        skb_reset_network_header(skb);
        ipv4_flow fl4 = {};
        fl4.daddr = daddr;
        fl4.saddr = saddr;
        rtable* rt = ip_route_output_key(&init_net, &fl4);
        EXPECT_FALSE(IS_ERR(rt));
        if (!IS_ERR(rt))
            skb_dst_set(skb, &rt->dst);
        return skb;
    }
    static net_device* route_dev(const sk_buff* skb) { return skb_dst(skb) ? skb_dst(skb)->device : nullptr; }
};

// A route per destination: the packet leaves by the new destination's
// device, and the route it had is released; a destination without a route
// is an error that leaves the packet its route.
TEST_F(Reroute, ANewDestinationTakesTheRouteOfItsDevice)
{
    struct dest_case {
        const char* name;
        be32 daddr;
        net_device* dev;  // null: the error
        int ret;
    } cases[] = {
        {"another link's network", ip4(10, 2, 0, 9), b, 0},
        {"the same link's network", ip4(10, 1, 0, 9), a, 0},
        {"this host", ip4(10, 2, 0, 1), init_net.loopback_dev, 0},
        {"nowhere", ip4(192, 0, 2, 1), nullptr, -ENETUNREACH},
    };
    for (const dest_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = local_packet(ip4(10, 1, 0, 1), ip4(10, 1, 0, 7));
        ASSERT_EQ(route_dev(skb), a);
        dst_entry* old = skb_dst(skb);
        dst_hold(old);
        unsigned held = rcuref_read(&old->refs);
        ip_hdr(skb)->daddr = c.daddr;
        EXPECT_EQ(ip_route_me_harder(&init_net, nullptr, skb, RTN_UNSPEC), c.ret);
        if (c.dev) {
            EXPECT_EQ(route_dev(skb), c.dev);
            // The link's routes are cached per next hop: another device's is
            // another route, and the packet's hold on the old one is gone.
            if (c.dev != a) {
                EXPECT_NE(skb_dst(skb), old);
                EXPECT_EQ(rcuref_read(&old->refs), held - 1);
            }
        } else {
            EXPECT_EQ(skb_dst(skb), old);
            EXPECT_EQ(rcuref_read(&old->refs), held);
        }
        dst_release(old);
        kfree_skb(skb);
    }
}

// A source this host owns, or another host's unicast address (a rewritten
// source, as a transparent proxy makes), is kept and allowed; a source that
// cannot be one (multicast) is left for the route to choose.
TEST_F(Reroute, TheSourceIsKeptOrLeftToTheRouteByItsKind)
{
    struct source_case {
        const char* name;
        be32 saddr;
        unsigned addr_type;
    } cases[] = {
        {"this host's", ip4(10, 1, 0, 1), RTN_UNSPEC},
        {"another host's", ip4(10, 9, 9, 9), RTN_UNSPEC},
        {"a multicast one", ip4(239, 1, 1, 1), RTN_UNSPEC},
        {"one the caller says is a broadcast", ip4(10, 9, 9, 9), RTN_BROADCAST},
    };
    for (const source_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = local_packet(ip4(10, 1, 0, 1), ip4(10, 1, 0, 7));
        ip_hdr(skb)->saddr = c.saddr;
        ip_hdr(skb)->daddr = ip4(10, 2, 0, 9);
        EXPECT_EQ(ip_route_me_harder(&init_net, nullptr, skb, c.addr_type), 0);
        EXPECT_EQ(route_dev(skb), b);
        EXPECT_EQ(ip_hdr(skb)->saddr, c.saddr) << "the header is not changed";
        kfree_skb(skb);
    }
}

// A new device with a longer link header than the packet has room for:
// the head grows by the shortfall rounded up to 16 bytes.
TEST_F(Reroute, TheHeadGrowsForTheNewDevicesLinkHeader)
{
    unsigned short saved = b->hard_header_len;
    b->hard_header_len = 60;
    sk_buff* skb = local_packet(ip4(10, 1, 0, 1), ip4(10, 1, 0, 7), 8);
    ip_hdr(skb)->daddr = ip4(10, 2, 0, 9);
    std::vector<u8> before(skb->data, skb->data + skb->len);
    EXPECT_EQ(ip_route_me_harder(&init_net, nullptr, skb, RTN_UNSPEC), 0);
    EXPECT_GE(skb_headroom(skb), 60u);
    EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), before);
    kfree_skb(skb);
    b->hard_header_len = saved;
}

// ---- After a queue ----

nf_queue_entry* held;
int queue_it(nf_queue_entry* entry, unsigned int)
{
    held = entry;
    return 0;
}
void drop_nothing(struct net*) {}
const nf_queue_handler holder = {.outfn = queue_it, .nf_hook_drop = drop_nothing};
unsigned int to_queue(void*, sk_buff*, const nf_hook_state*) { return NF_QUEUE_NR(0); }

// The device and route of each packet that got through.
std::vector<std::pair<net_device*, dst_entry*>> sent;
int record_output(struct net*, struct sock*, sk_buff* skb)
{
    sent.emplace_back(skb_dst(skb) ? skb_dst(skb)->device : nullptr, skb_dst(skb));
    kfree_skb(skb);
    return 0;
}

// A queue handler that changes a packet's destination (or mark) before
// accepting it has it routed again; one that changes nothing keeps its
// route; one whose new destination has no route drops it.
TEST_F(Reroute, AnAcceptedPacketIsRoutedAgainWhenItsKeysChanged)
{
    nf_hook_ops ops{.hook = to_queue, .dev = nullptr, .priv = nullptr, .pf = NFPROTO_IPV4,
                    .hook_ops_type = NF_HOOK_OP_UNDEFINED, .hooknum = NF_INET_LOCAL_OUT, .priority = 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    nf_register_queue_handler(&holder);
    struct change_case {
        const char* name;
        be32 daddr;  // 0: unchanged
        u32 mark;
        net_device* dev;  // null: dropped
    } cases[] = {
        {"nothing changed", be32{}, 0, a},
        {"a new destination", ip4(10, 2, 0, 9), 0, b},
        {"only the mark", be32{}, 7, a},
        {"a destination without a route", ip4(192, 0, 2, 1), 0, nullptr},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        held = nullptr;
        sk_buff* skb = local_packet(ip4(10, 1, 0, 1), ip4(10, 1, 0, 7));
        dst_entry* before = skb_dst(skb);
        dst_hold(before);
        local_bh_disable();
        EXPECT_EQ(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, &init_net, nullptr, skb, nullptr, a, record_output), 0);
        local_bh_enable();
        ASSERT_NE(held, nullptr);
        if (c.daddr != be32{})
            ip_hdr(held->skb)->daddr = c.daddr;
        held->skb->mark = c.mark;
        nf_reinject(held, NF_ACCEPT);
        if (!c.dev) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, c.dev);
            if (c.daddr == be32{} && !c.mark) {
                EXPECT_EQ(sent[0].second, before) << "not looked up again";
            }
        }
        dst_release(before);
    }
    nf_unregister_queue_handler();
    nf_unregister_net_hook(&init_net, &ops);
}

// ---- IPv6 and nf_route ----

in6_addr ip6(std::initializer_list<u16> words)
{
    in6_addr a{};
    int i = 0;
    for (u16 w : words)
        a.s6_addr16[i++] = cpu_to_be16(w);
    return a;
}

// nf_route looks up by family: an IPv4 flow's route; for either family an
// error and no route for an unreachable destination; nothing at all for
// another family.
TEST_F(Reroute, NfRouteLooksUpTheRouteOfTheFlowsFamily)
{
    ipv4_flow to_b = {};
    to_b.daddr = ip4(10, 2, 0, 9);
    ipv4_flow nowhere4 = {};
    nowhere4.daddr = ip4(192, 0, 2, 1);
    flowi6 nowhere6 = {};
    nowhere6.daddr = ip6({0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1});
    struct route_case {
        const char* name;
        void* flow;
        unsigned short family;
        bool ok;
        net_device* dev;  // null: no route stored
    } cases[] = {
        {"IPv4", &to_b, AF_INET, true, b},
        {"IPv4 without a route", &nowhere4, AF_INET, false, nullptr},
        {"IPv6 without a route", &nowhere6, AF_INET6, false, nullptr},
        {"another family", &to_b, AF_UNSPEC, true, nullptr},
    };
    for (const route_case& c : cases) {
        SCOPED_TRACE(c.name);
        dst_entry* dst = nullptr;
        int err = nf_route(&init_net, &dst, c.flow, false, c.family);
        if (c.ok)
            EXPECT_EQ(err, 0);
        else
            EXPECT_LT(err, 0);
        EXPECT_EQ(dst ? dst->device : nullptr, c.dev);
        if (dst)
            dst_release(dst);
    }
}

// An IPv6 packet accepted from a queue is routed again by the IPv6 layer's
// operation, whose answer nf_reroute returns; without the IPv6 layer's
// table there is nothing to do.
const nf_queue_entry* v6_rerouted;
int v6_reroute(sk_buff*, const nf_queue_entry* entry)
{
    v6_rerouted = entry;
    return -EHOSTUNREACH;
}
const nf_ipv6_ops_table v6_recorder = {.route_input = nullptr, .fragment = nullptr, .reroute = v6_reroute};

TEST_F(Reroute, AnIPv6PacketIsRoutedAgainByTheIPv6Layer)
{
    const nf_ipv6_ops_table* installed = nf_ipv6_ops;
    nf_queue_entry entry{};
    entry.state.pf = NFPROTO_IPV6;
    entry.state.hook = NF_INET_LOCAL_OUT;
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    for (const nf_ipv6_ops_table* table : {&v6_recorder, static_cast<const nf_ipv6_ops_table*>(nullptr)}) {
        SCOPED_TRACE(table ? "the IPv6 layer's table" : "no table");
        v6_rerouted = nullptr;
        rcu_assign_pointer(nf_ipv6_ops, table);
        EXPECT_EQ(nf_reroute(skb, &entry), table ? -EHOSTUNREACH : 0);
        EXPECT_EQ(v6_rerouted, table ? &entry : nullptr);
    }
    rcu_assign_pointer(nf_ipv6_ops, installed);
    synchronize_rcu();
    kfree_skb(skb);
}

}  // namespace
}  // namespace reroute_test
