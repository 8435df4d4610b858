// The IPv6 netfilter glue: a locally generated packet routed again after its
// addresses changed (the flow asked for, strict for link-local and multicast
// destinations, error routes, the head grown for a longer link header), a
// packet accepted from a queue at local output routed again only when its
// route keys changed, the service table, the route helper's lookup and the
// bridge's refragmentation.
#include <cstring>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bottom_half.h>
#include <orvek/br_skb_cb.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/netfilter_queue.h>
#include <orvek/rcuref.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "net/testnic/test_nic.h"

using namespace orvek;
using bytes = std::vector<u8>;

namespace {

in6_addr addr6(const char* text)
{
    in6_addr a{};
    // The helper returns a value, so it cannot use ASSERT; text that does not parse fails the test
    // but the caller still gets an address and runs on.
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The flow is stored by value so that a test can still read it after the caller's own flowi6 has
// gone out of scope.
struct lookup_call {
    flowi6 fl6;
    int flags;
};

struct lookup_state {
    bool active = false;
    std::deque<dst_entry*> answers;  // handed out in order, each with a new reference
    std::vector<lookup_call> calls;
};

// A function-local static is built at first use, so the wrapper and the tests share one state
// whichever of them runs first.
lookup_state& ls()
{
    static lookup_state s;
    return s;
}

}  // namespace

// The __real_ and __wrap_ prefixes are what the linker's --wrap option expects: calls to the
// mangled ip6_route_output_flags land in the wrapper, and __real_ reaches the genuine function.
// extern "C" keeps these names from being mangled a second time, so a change to the function's
// signature means changing both names.
extern "C" dst_entry* __real__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(struct net*,
                                                                                               const struct sock*,
                                                                                               flowi6*, int);
extern "C" dst_entry* __wrap__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(
    struct net* net, const struct sock* sk, flowi6* fl6, int flags)
{
    // Without a queued answer the call goes to the real lookup and is not recorded, so calls
    // counts just the lookups answered from the queue.
    if (!ls().active || ls().answers.empty())
        return __real__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(net, sk, fl6, flags);
    ls().calls.push_back({*fl6, flags});
    dst_entry* dst = ls().answers.front();
    ls().answers.pop_front();
    // The caller gets a reference of its own to give back, as from a real lookup; TearDown finds
    // any that was not.
    dst_hold(dst);
    return dst;
}

namespace {

// The routes are members of the fixture, not heap objects: via_a is the route packets start with,
// via_b the usual new answer, unreach a route that carries an error. Each starts with one
// reference, which belongs to the fixture and must be the last one left.
class Glue : public ::testing::Test {
protected:
    net_device* a = nullptr;
    net_device* b = nullptr;
    dst_ops ops{};
    rt6_info via_a{}, via_b{}, unreach{};

    void SetUp() override
    {
        a = nic("glua%d");
        b = nic("glub%d");
        ops.family = 10;
        dst_init(&via_a.dst, &ops, a, 1, DST_VALID, DST_FLAG_NOCOUNT);
        dst_init(&via_b.dst, &ops, b, 1, DST_VALID, DST_FLAG_NOCOUNT);
        dst_init(&unreach.dst, &ops, a, 1, DST_VALID, DST_FLAG_NOCOUNT);
        // The failure is stored inside a valid route rather than returned as an error pointer, so
        // the code under test has to look at the route's error and release the route itself.
        unreach.dst.route_error = -ENETUNREACH;
        // The state outlives a fixture, so answers and calls left by an earlier test are dropped
        // here.
        ls() = {};
        ls().active = true;
    }
    void TearDown() override
    {
        ls().active = false;
        for (rt6_info* rt : {&via_a, &via_b, &unreach}) {
            EXPECT_EQ(rcuref_read(&rt->dst.refs), 1u) << "a route reference was left behind";
            // No dst_release destroys these routes, so the device reference of each is dropped by
            // hand, before the devices are unregistered and freed below.
            dev_put(rt->dst.device);
        }
        for (net_device* d : {a, b}) {
            unregister_netdev(d);
            free_netdev(d);
        }
    }
    static net_device* nic(const char* name)
    {
        test_nic::options o;
        o.name = name;
        net_device* d = test_nic::alloc(o);
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(register_netdev(d), 0);
        return d;
    }
    // A packet this host sends from saddr to daddr by route, headroom bytes
    // in front of the IPv6 header and payload bytes of UDP after it.
    static sk_buff* local_packet(const char* saddr, const char* daddr, dst_entry* route, unsigned headroom = 64,
                                 unsigned payload = 32)
    {
        // With the defaults this is 64 + 40 + 32 = 136 bytes, all in the linear area, so tests may
        // index the header and payload directly.
        sk_buff* skb = alloc_skb(headroom + 40 + payload, GFP_KERNEL);
        skb_reserve(skb, int(headroom));
        auto* ip6 = static_cast<ipv6hdr*>(skb_put(skb, 40 + payload));
        std::memset(ip6, 0, 40 + payload);
        // Version 6 in the top four bits, traffic class and flow label zero.
        put_unaligned_be32(0x60000000, ip6);
        ip6->payload_len = cpu_to_be16(u16(payload));
        ip6->nexthdr = 17;
        ip6->hop_limit = 64;
        ip6->saddr = addr6(saddr);
        ip6->daddr = addr6(daddr);
        for (unsigned i = 0; i < payload; i++)
            reinterpret_cast<u8*>(ip6 + 1)[i] = u8(i * 5 + 1);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        // The packet owns this reference, so the route's count is 2 until the packet is freed or
        // given another route.
        dst_hold(route);
        skb_dst_set(skb, route);
        skb->dev = route->device;
        return skb;
    }
};

TEST_F(Glue, ANewDestinationIsRoutedAgain)
{
    struct Case {
        const char* name;
        const char* daddr;
        bool strict;
    };
    const Case cases[] = {
        {"global destination", "2001:db8:2::9", false},
        {"link-local destination", "fe80::9", true},
        {"multicast destination", "ff02::1:3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ls().calls.clear();
        sk_buff* skb = local_packet("2001:db8:1::1", "2001:db8:1::7", &via_a.dst);
        skb->mark = 42;
        // The address is rewritten after the route was attached, so the packet now carries a route
        // chosen for its former destination.
        ipv6_hdr(skb)->daddr = addr6(c.daddr);
        ls().answers = {&via_b.dst};
        EXPECT_EQ(ip6_route_me_harder(&init_net, nullptr, skb), 0);
        EXPECT_EQ(skb_dst(skb), &via_b.dst);
        EXPECT_EQ(rcuref_read(&via_a.dst.refs), 1u) << "the old route is released";
        ASSERT_EQ(ls().calls.size(), 1u);
        const flowi6& fl6 = ls().calls[0].fl6;
        in6_addr want_d = addr6(c.daddr), want_s = addr6("2001:db8:1::1");
        EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &want_d));
        EXPECT_TRUE(ipv6_addr_equal(&fl6.saddr, &want_s));
        EXPECT_EQ(fl6.flowi6_mark, 42u);
        // Without a socket, the old route's device only for a strict lookup.
        EXPECT_EQ(fl6.flowi6_oif, c.strict ? a->ifindex : 0);
        // The strict cases show up in flowi6_oif alone; the flags stay 0, unlike in nf_ip6_route,
        // where strictness is a flag.
        EXPECT_EQ(ls().calls[0].flags, 0);
        kfree_skb(skb);
    }
}

// A time-wait mini socket has only the common part: its bound device is
// used, nothing else of it is read.
TEST_F(Glue, ATimeWaitSocketLendsOnlyItsBoundDevice)
{
    // Just the common part is allocated, so reading a full socket's field would run past the end
    // of the memory.
    auto* tw = static_cast<struct sock*>(kzalloc(sizeof(sock_common), GFP_KERNEL));
    ASSERT_NE(tw, nullptr);
    tw->sk_state = TCP_TIME_WAIT;
    // The packet's old route leaves by a, so finding b in the flow shows that the socket's binding
    // wins over the old route's device, even for a link-local destination.
    tw->sk_bound_dev_if = b->ifindex;
    sk_buff* skb = local_packet("2001:db8:1::1", "fe80::9", &via_a.dst);
    ls().answers = {&via_b.dst};
    EXPECT_EQ(ip6_route_me_harder(&init_net, tw, skb), 0);
    ASSERT_EQ(ls().calls.size(), 1u);
    EXPECT_EQ(ls().calls[0].fl6.flowi6_oif, b->ifindex);
    EXPECT_EQ(ls().calls[0].fl6.flowi6_uid, 0u);
    EXPECT_EQ(skb_dst(skb), &via_b.dst);
    kfree_skb(skb);
    kfree(tw);
}

TEST_F(Glue, AnErrorRouteLeavesThePacketItsRoute)
{
    sk_buff* skb = local_packet("2001:db8:1::1", "2001:db8:1::7", &via_a.dst);
    ls().answers = {&unreach.dst};
    EXPECT_EQ(ip6_route_me_harder(&init_net, nullptr, skb), -ENETUNREACH);
    // On failure the packet still belongs to the caller, with its old route and that route's
    // reference, hence the kfree_skb at the end.
    EXPECT_EQ(skb_dst(skb), &via_a.dst);
    EXPECT_EQ(rcuref_read(&unreach.dst.refs), 1u) << "the error route is released";
    kfree_skb(skb);
}

TEST_F(Glue, TheHeadGrowsForTheNewDevicesLinkHeader)
{
    unsigned short saved = b->hard_header_len;
    // The packet is built with 8 bytes of headroom, so 60 bytes of link header cannot fit without
    // a larger head.
    b->hard_header_len = 60;
    sk_buff* skb = local_packet("2001:db8:1::1", "2001:db8:1::7", &via_a.dst, 8);
    // Growing the head may move the data, so the bytes are copied now and compared later through a
    // freshly read skb->data.
    bytes before(skb->data, skb->data + skb->len);
    ls().answers = {&via_b.dst};
    EXPECT_EQ(ip6_route_me_harder(&init_net, nullptr, skb), 0);
    EXPECT_GE(skb_headroom(skb), 60u);
    EXPECT_EQ(bytes(skb->data, skb->data + skb->len), before);
    kfree_skb(skb);
    b->hard_header_len = saved;
}

TEST_F(Glue, RouteHelperLookup)
{
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "loose");
        ls().calls.clear();
        flowi6 fl6{};
        fl6.daddr = addr6("2001:db8:2::9");
        fl6.flowi6_oif = b->ifindex;
        dst_entry* dst = nullptr;
        ls().answers = {&via_b.dst};
        EXPECT_EQ(nf_ip6_route(&init_net, &dst, &fl6, strict), 0);
        EXPECT_EQ(dst, &via_b.dst);
        ASSERT_EQ(ls().calls.size(), 1u);
        // Other lookup flags are masked out; the test fixes only whether the interface flag
        // follows strict.
        EXPECT_EQ(ls().calls[0].flags & RT6_LOOKUP_F_IFACE, strict ? RT6_LOOKUP_F_IFACE : 0);
        // On success the reference passes to the caller of nf_ip6_route. In the error case below
        // dst stays null, and TearDown checks that the error route was released.
        dst_release(dst);
    }
    dst_entry* dst = nullptr;
    flowi6 fl6{};
    ls().answers = {&unreach.dst};
    EXPECT_EQ(nf_ip6_route(&init_net, &dst, &fl6, false), -ENETUNREACH);
    EXPECT_EQ(dst, nullptr);
}

TEST_F(Glue, ServiceTableIsPublished)
{
    // rcu_dereference needs a read-side section around it and around the use of the table.
    rcu_read_guard g;
    const nf_ipv6_ops_table* t = rcu_dereference(nf_ipv6_ops);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->route_input, ip6_route_input);
    EXPECT_EQ(t->fragment, ip6_fragment);
    EXPECT_EQ(t->reroute, nf_ip6_reroute);
}

// ---- After a queue ----

nf_queue_entry* held;
// Returning 0 takes the entry over; it stays parked in held until the test hands it back with
// nf_reinject. There is room for one entry at a time.
int queue_it(nf_queue_entry* entry, unsigned int)
{
    held = entry;
    return 0;
}
void drop_nothing(struct net*) {}
const nf_queue_handler holder = {.outfn = queue_it, .nf_hook_drop = drop_nothing};
unsigned int to_queue(void*, sk_buff*, const nf_hook_state*) { return NF_QUEUE_NR(0); }

std::vector<dst_entry*> sent;
int record_output(struct net*, struct sock*, sk_buff* skb)
{
    // The route is noted before kfree_skb drops the packet's reference. The pointer is used for
    // comparison, and the route itself lives in the fixture.
    sent.push_back(skb_dst(skb));
    kfree_skb(skb);
    return 0;
}

// A native hook at local output queues the packet; the verdict's side
// changes it and accepts it: a new destination, source or mark is routed
// again, a new payload is not.
TEST_F(Glue, AnAcceptedPacketIsRoutedAgainWhenItsKeysChanged)
{
    nf_hook_ops hook{.hook = to_queue, .dev = nullptr, .priv = nullptr, .pf = NFPROTO_IPV6,
                     .hook_ops_type = NF_HOOK_OP_UNDEFINED, .hooknum = NF_INET_LOCAL_OUT, .priority = 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &hook), 0);
    nf_register_queue_handler(&holder);
    enum class change { none, payload, daddr, saddr, mark, unroutable };
    struct Case {
        const char* name;
        change what;
        dst_entry* want;  // null: dropped
        bool looked_up;
    };
    const Case cases[] = {
        {"nothing changed", change::none, &via_a.dst, false},
        {"only the payload", change::payload, &via_a.dst, false},
        {"a new destination", change::daddr, &via_b.dst, true},
        {"a new source", change::saddr, &via_b.dst, true},
        {"a new mark", change::mark, &via_b.dst, true},
        {"a destination without a route", change::unroutable, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        held = nullptr;
        ls().calls.clear();
        sk_buff* skb = local_packet("2001:db8:1::1", "2001:db8:1::7", &via_a.dst);
        local_bh_disable();
        // The hook queues the packet, so record_output has not run when this returns; the changes
        // below are made to the packet inside the held entry.
        EXPECT_EQ(nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, &init_net, nullptr, skb, nullptr, a, record_output), 0);
        local_bh_enable();
        ASSERT_NE(held, nullptr);
        ipv6hdr* ip6 = ipv6_hdr(held->skb);
        switch (c.what) {
        case change::none:
            break;
        case change::payload:
            reinterpret_cast<u8*>(ip6 + 1)[3] ^= 0xff;
            break;
        case change::daddr:
            ip6->daddr = addr6("2001:db8:2::9");
            ls().answers = {&via_b.dst};
            break;
        case change::saddr:
            ip6->saddr = addr6("2001:db8:1::2");
            ls().answers = {&via_b.dst};
            break;
        case change::mark:
            held->skb->mark = 9;
            ls().answers = {&via_b.dst};
            break;
        case change::unroutable:
            ip6->daddr = addr6("2001:db8:3::9");
            ls().answers = {&unreach.dst};
            break;
        }
        local_bh_disable();
        // This uses up the entry, so held must not be read afterwards; the next round sets it to
        // null before queueing again.
        nf_reinject(held, NF_ACCEPT);
        local_bh_enable();
        EXPECT_EQ(ls().calls.size(), c.looked_up ? 1u : 0u);
        if (!c.want) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.want);
        }
        // An answer that was not used would otherwise be handed to a lookup in the next case.
        ls().answers.clear();
    }
    nf_unregister_queue_handler();
    nf_unregister_net_hook(&init_net, &hook);
}

// ---- Bridge refragmentation ----

struct bridge_out {
    std::vector<bytes> frags;
    std::vector<const nf_bridge_frag_data*> datas;
    int err = 0;
};
bridge_out bout;
int bridge_output(struct net*, struct sock*, const nf_bridge_frag_data* data, sk_buff* skb)
{
    // A fragment need not be linear, so its bytes are gathered with skb_copy_bits instead of being
    // read through skb->data.
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    bout.frags.push_back(b);
    bout.datas.push_back(data);
    kfree_skb(skb);
    return bout.err;
}

TEST_F(Glue, BridgeRefragmentation)
{
    auto* data = reinterpret_cast<nf_bridge_frag_data*>(&bout);  // passed through untouched
    struct Case {
        const char* name;
        unsigned frag_max;
        unsigned dev_mtu;
        bool sent;
    };
    // IPv6 requires links to carry 1280 bytes, which makes 1000 too small and 1280 the smallest
    // size accepted; 1500 fails because the device takes 1400.
    const Case cases[] = {
        {"largest fragment 1000: below the minimum", 1000, 1500, false},
        {"largest fragment above the device MTU", 1500, 1400, false},
        {"largest fragment 1280", 1280, 1500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bout = {};
        a->mtu = c.dev_mtu;
        sk_buff* skb = local_packet("2001:db8:1::1", "2001:db8:1::7", &via_a.dst, 64, 3000);
        // br_ip6_fragment consumes the packet, so the expected payload is saved first.
        bytes payload(skb->data + 40, skb->data + skb->len);
        BR_INPUT_SKB_CB(skb)->frag_max_size = u16(c.frag_max);
        // The result is 0 for refused packets too, so the absence of output is what tells the
        // cases apart.
        EXPECT_EQ(br_ip6_fragment(&init_net, nullptr, skb, data, bridge_output), 0);
        if (!c.sent) {
            EXPECT_TRUE(bout.frags.empty());
            continue;
        }
        // A 1280-byte fragment holds 1280 - 40 - 8 = 1232 bytes of data, a multiple of 8, so 3000
        // bytes split into at least 1232, 1232 and 536.
        ASSERT_GE(bout.frags.size(), 3u);
        bytes joined;
        u32 id = 0;
        for (size_t i = 0; i < bout.frags.size(); i++) {
            const bytes& f = bout.frags[i];
            EXPECT_LE(f.size(), c.frag_max);
            EXPECT_EQ(bout.datas[i], data);
            // 40 bytes of fixed header and 8 of fragment header; the reads up to f[47] below
            // depend on it.
            ASSERT_GE(f.size(), 48u);
            EXPECT_EQ(f[6], NEXTHDR_FRAGMENT);
            EXPECT_EQ(size_t((f[4] << 8) | f[5]), f.size() - 40);
            // The low three bits are not part of the offset, and as offsets count in units of 8,
            // clearing them leaves the offset in bytes. The second full fragment has 1232 | 1 =
            // 0x04d1. Comparing with the bytes joined so far rules out gaps, overlaps and
            // reordering; bit 0 says that more fragments follow.
            unsigned off_word = (f[42] << 8) | f[43];
            EXPECT_EQ(off_word & ~7u, joined.size());
            EXPECT_EQ(bool(off_word & 1), i + 1 < bout.frags.size());
            u32 fid = (u32(f[44]) << 24) | (u32(f[45]) << 16) | (u32(f[46]) << 8) | f[47];
            if (i == 0)
                id = fid;
            EXPECT_EQ(fid, id);
            joined.insert(joined.end(), f.begin() + 48, f.end());
        }
        EXPECT_EQ(joined, payload);
    }
    a->mtu = 1500;
}

}  // namespace
