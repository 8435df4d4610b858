// Forwarding: each check in its order with its drop reason, result and
// ICMPv6 error (hop limit before size, the MTU rule with its 1280 floor and
// a locked route MTU, reassembled packets, source checks), redirects with
// their target, routing-header exception and per-destination rate,
// router-alert delivery to the raw sockets that asked, proxied neighbour
// discovery answered locally with its hop limit, the FORWARD hook and the
// hardware-forwarded mark. Packets are the scapy fixture's; they leave
// through the tests' neighbour hand-off. Redirects, proxy entries and raw
// delivery are answered here.
#include <algorithm>
#include <cstdlib>
#include <random>

#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/inetpeer.h>
#include <orvek/jiffies.h>
#include <orvek/ndisc.h>
#include <orvek/netfilter.h>
#include <orvek/route_abi.h>
#include <orvek/transp_v6.h>

#include "ip6_support.h"
#include "support/tshark.h"

namespace ip6test {
namespace {

// Record shared by the link-time replacements below and the tests. The replacements are free
// functions with fixed signatures and cannot reach a fixture, so they go through fs(). SetUp
// assigns a fresh value before each test; inside a test the fields add up until the test clears
// them.
struct fwd_state {
    // Consulted by the pneigh_lookup replacement alone; the redirect and raw-socket replacements
    // record whatever its value.
    bool active = false;
    std::vector<in6_addr> proxied;          // proxy entries of the ND table (any device)
    std::vector<in6_addr> redirect_targets;
    std::vector<const struct sock*> raw_taken;  // raw sockets handed a router-alert packet
    std::vector<int> delivered_hops;        // hop limits of packets the ICMPv6 stand-in took
    int link_failures = 0;
};

// A function-local static is built on first use, so a replacement called early never meets an
// unconstructed vector.
fwd_state& fs()
{
    static fwd_state s;
    return s;
}

}  // namespace
}  // namespace ip6test

using namespace orvek;
using namespace ip6test;

// Takes the place of orvek::ndisc_send_redirect through the linker's symbol wrapping, which is why
// the name is the mangled one. The address is copied, so a test can compare it after the packet is
// gone or the route's gateway has been changed.
extern "C" void __wrap__ZN5orvek19ndisc_send_redirectEPNS_7sk_buffEPKNS_8in6_addrE(sk_buff*, const in6_addr* target)
{
    fs().redirect_targets.push_back(*target);
}

extern "C" pneigh_entry* __real__ZN5orvek13pneigh_lookupEPNS_11neigh_tableEPNS_3netEPKvPNS_10net_deviceEi(
    neigh_table*, struct net*, const void*, net_device*, int);
// Answers ND proxy lookups from fs().proxied while a forwarding test runs; other tables, and
// lookups outside these tests, reach the real function. net, dev and creat play no part in a
// substituted answer, so a miss gives null and creates nothing.
extern "C" pneigh_entry* __wrap__ZN5orvek13pneigh_lookupEPNS_11neigh_tableEPNS_3netEPKvPNS_10net_deviceEi(
    neigh_table* tbl, struct net* net, const void* key, net_device* dev, int creat)
{
    if (!fs().active || tbl != &nd_tbl)
        return __real__ZN5orvek13pneigh_lookupEPNS_11neigh_tableEPNS_3netEPKvPNS_10net_deviceEi(tbl, net, key, dev,
                                                                                                 creat);
    // One zeroed, aligned block serves for any match. It tells the caller that an entry exists;
    // its members carry no information.
    alignas(8) static unsigned char entry[256];
    for (const in6_addr& a : fs().proxied)
        if (!std::memcmp(&a, key, sizeof(a)))
            return reinterpret_cast<pneigh_entry*>(entry);
    return nullptr;
}

// Takes ownership of the packet as the real receiver would, so it must free it. The order of the
// entries in raw_taken is the order of delivery.
extern "C" int __wrap__ZN5orvek9rawv6_rcvEPNS_4sockEPNS_7sk_buffE(struct sock* sk, sk_buff* skb)
{
    fs().raw_taken.push_back(sk);
    consume_skb(skb);
    return 0;
}

namespace ip6test {
namespace {

// Installed for next header 58 by SetUp. The hop limit has to be read before the packet is
// consumed; 0 reports the packet as taken.
int record_icmp(sk_buff* skb)
{
    fs().delivered_hops.push_back(ipv6_hdr(skb)->hop_limit);
    consume_skb(skb);
    return 0;
}

// Installed for next header 60: steps over a destination options header without interpreting its
// options, so that the ICMPv6 message behind it is reached. Returning 1 asks the delivery code to
// carry on with the following header.
int step_dstopt(sk_buff* skb)
{
    const u8* h = skb_transport_header(skb);
    // Offset of this header from the IPv6 header; its first byte names the next protocol. It must
    // be taken before transport_header moves on.
    IP6CB(skb)->nhoff = u16(skb->transport_header - skb->network_header);
    // The length byte counts 8-byte units beyond the first 8 bytes: 0 moves on by 8, 1 by 16.
    skb->transport_header = u16(skb->transport_header + (unsigned(h[1]) + 1) * 8);
    return 1;
}

// Counts unreachable-link reports made through the route's dst operations; the packet stays with
// the caller.
void record_link_failure(sk_buff*) { fs().link_failures++; }

// FINAL marks an upper-layer protocol that ends the header chain; the options handler lacks it
// because another header follows. NOPOLICY on both keeps IPsec policy checks out of these tests.
const inet6_protocol icmp_recorder = {record_icmp, nullptr, INET6_PROTO_FINAL | INET6_PROTO_NOPOLICY};
const inet6_protocol dstopt_stepper = {step_dstopt, nullptr, INET6_PROTO_NOPOLICY};

// The tweaks a case applies to the packet before forwarding.
struct tweak {
    // The defaults describe a plain packet addressed to this host at link level, so a case names
    // just the fields it changes.
    u8 pkt_type = PACKET_HOST;
    u16 cb_flags = 0;
    // Router-alert value in network byte order; it counts only together with IP6SKB_ROUTERALERT in
    // cb_flags.
    be16 ra{};
    // Offset of a routing header, 0 for none; 40 places it right behind the fixed header.
    u16 srcrt = 0;
    u16 frag_max_size = 0;
    bool ignore_df = false;
    // Attaches the fixture's owner socket to the packet, which a packet to be forwarded must not
    // have.
    bool owned = false;
};

// Fixture whose route fwd leaves through wire A. A packet given in on b.dev is therefore forwarded
// between links, while one given in on a.dev goes back out of its own link, which is what earns a
// redirect. SetUp points init_net and two protocol slots at the fixture's own objects, and
// TearDown must put the saved pointers back before those members die.
class Ip6FwdTest : public Ip6Test {
protected:
    // Replaces the namespace-wide IPv6 settings; all start at zero, so proxying is off unless a
    // test turns it on.
    ipv6_devconf all{};
    ipv6_devconf* saved_all = nullptr;
    // A private peer store, so redirect tokens used up in one test cannot affect another.
    inet_peer_base peers{};
    inet_peer_base* saved_peers = nullptr;
    // Packets carry this route without a reference, so it has to outlive them; as a member it
    // does.
    rt6_info fwd{};
    metrics_block metrics{};
    const inet6_protocol* saved58 = nullptr;
    const inet6_protocol* saved60 = nullptr;
    test_sock owner;

    void SetUp() override
    {
        Ip6Test::SetUp();
        // Clears what an earlier test recorded; it must come before the flag and the proxy entries
        // are set.
        fs() = {};
        fs().active = true;
        // One global and one link-local proxied address: forwarding treats ordinary traffic to the
        // two differently.
        fs().proxied.push_back(addr6("2001:db8:2::5"));
        fs().proxied.push_back(addr6("fe80::5"));
        all.forwarding = 1;
        saved_all = init_net.ipv6.devconf_all;
        init_net.ipv6.devconf_all = &all;
        // The store is initialised before init_net points to it, so a lookup cannot meet it half
        // made.
        inet_peer_base_init(&peers);
        saved_peers = init_net.ipv6.peers;
        init_net.ipv6.peers = &peers;
        a.idev->conf.mtu = 1500;
        rts().ops.link_failure = record_link_failure;
        refcount_set(&metrics.refcnt, 1);
        dst_init(&fwd.dst, &rts().ops, a.dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
        fwd.dst.input_fn = ip6_forward;
        fwd.dst.output_fn = ip6_output;
        // The metrics word holds the block's address as an integer, so a test can change the
        // route's MTU by writing to metrics without touching the route.
        fwd.dst.metrics_word = reinterpret_cast<unsigned long>(&metrics);
        fwd.idev = a.idev;
        // Both handlers are saved before either slot is overwritten. WRITE_ONCE suits the table,
        // which the receive path reads without a lock.
        saved58 = inet6_protos[58];
        saved60 = inet6_protos[60];
        WRITE_ONCE(inet6_protos[58], &icmp_recorder);
        WRITE_ONCE(inet6_protos[60], &dstopt_stepper);
    }
    // Undoes SetUp from the outside in: the global pointers go back first, then the peers are
    // released, and the base class, which owns the wires, comes last.
    void TearDown() override
    {
        WRITE_ONCE(inet6_protos[58], saved58);
        WRITE_ONCE(inet6_protos[60], saved60);
        init_net.ipv6.devconf_all = saved_all;
        init_net.ipv6.peers = saved_peers;
        inetpeer_invalidate_tree(&peers);
        fs().active = false;
        // Gives back the device reference that the route took when dst_init tied it to wire A.
        dev_put(fwd.dst.device);
        Ip6Test::TearDown();
    }

    int forward(const char* name, net_device* in, const tweak& t = {}) { return forward(frame(name), in, t); }
    // Hands a packet straight to ip6_forward, skipping the receive path, so the control block that
    // receive would have filled is written here by hand. The packet belongs to ip6_forward
    // afterwards, whatever the result; tests look at st() and fs() instead.
    int forward(const bytes& pkt, net_device* in, const tweak& t = {})
    {
        sk_buff* skb = rx_skb(pkt, in, t.pkt_type);
        // As receive left it: the upper layer behind the fixed header.
        skb->transport_header = u16(skb->network_header + 40);
        inet6_skb_parm* cb = IP6CB(skb);
        // The next-header field is byte 6 of the fixed header, as there are no extension headers
        // that receive has stepped over.
        cb->nhoff = 6;
        // The arrival interface is compared with the route's device to tell a packet going back
        // out of its link.
        cb->iif = in->ifindex;
        cb->flags = t.cb_flags;
        cb->ra = t.ra;
        cb->srcrt = t.srcrt;
        cb->frag_max_size = t.frag_max_size;
        skb->ignore_df = t.ignore_df;
        if (t.owned)
            skb->sk = owner.sk();
        // Forwarding normally runs in softirq context under RCU. The read lock must be held before
        // the route is attached, since an uncounted route is protected by nothing else.
        local_bh_disable();
        rcu_read_lock();
        skb_dst_set_noref(skb, &fwd.dst);
        int r = ip6_forward(skb);
        rcu_read_unlock();
        local_bh_enable();
        return r;
    }
};

// Result of ip6_forward for a packet that was passed on; a refused one gives a negative errno.
constexpr int SENT = 0;

TEST_F(Ip6FwdTest, EachCheckInItsOrder)
{
    // Settings, packet and expected outcome of a case. The MTUs belong to the outgoing side, wire
    // A. An icmp entry is type, code and info, where info carries the reported MTU for packet too
    // big: 1300 bytes against a device MTU of 1000 is refused with 1280, while 1280 bytes pass.
    struct {
        const char* name;
        const char* frame;
        int idev_mtu;
        int locked_mtu;  // 0: none
        bool forwarding;
        tweak t;
        int want;
        std::vector<int> drops;
        std::vector<icmp6_record> icmp;
    } cases[] = {
        {"forwarded", "fwd", 1500, 0, true, {}, SENT, {}, {}},
        {"forwarding off", "fwd", 1500, 0, false, {}, -EINVAL, {SKB_DROP_REASON_IP_INADDRERRORS}, {}},
        {"another host's frame", "fwd", 1500, 0, true, {.pkt_type = PACKET_OTHERHOST}, -EINVAL,
         {SKB_DROP_REASON_NOT_SPECIFIED}, {}},
        {"owned by a socket", "fwd", 1500, 0, true, {.owned = true}, -EINVAL, {SKB_DROP_REASON_NOT_SPECIFIED}, {}},
        // The hop limit is checked before the size.
        {"hop limit 1 and too big", "fwd_hl1", 1280, 0, true, {}, -ETIMEDOUT, {SKB_DROP_REASON_IP_INHDR},
         {{ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0}}},
        {"hop limit 0", "fwd_hl0", 1500, 0, true, {}, -ETIMEDOUT, {SKB_DROP_REASON_IP_INHDR},
         {{ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0}}},
        // Never below the IPv6 minimum, whatever the device says.
        {"1400 bytes, device MTU 1000", "fwd_1400", 1000, 0, true, {}, -EMSGSIZE, {SKB_DROP_REASON_PKT_TOO_BIG},
         {{ICMPV6_PKT_TOOBIG, 0, 1280}}},
        {"1280 bytes, device MTU 1000", "fwd_1280", 1000, 0, true, {}, SENT, {}, {}},
        {"1300 bytes, device MTU 1000", "fwd_1300", 1000, 0, true, {}, -EMSGSIZE, {SKB_DROP_REASON_PKT_TOO_BIG},
         {{ICMPV6_PKT_TOOBIG, 0, 1280}}},
        {"1400 bytes, device MTU 1400", "fwd_1400", 1400, 0, true, {}, SENT, {}, {}},
        {"1400 bytes, device MTU 1399", "fwd_1400", 1399, 0, true, {}, -EMSGSIZE, {SKB_DROP_REASON_PKT_TOO_BIG},
         {{ICMPV6_PKT_TOOBIG, 0, 1399}}},
        {"locked route MTU over the device's", "fwd_1400", 1500, 1300, true, {}, -EMSGSIZE,
         {SKB_DROP_REASON_PKT_TOO_BIG}, {{ICMPV6_PKT_TOOBIG, 0, 1300}}},
        {"device MTU over the IPv6 maximum", "fwd_1400", 70000, 0, true, {}, SENT, {}, {}},
        {"reassembled from a fragment over the MTU, ignoring DF", "fwd_1400", 1280, 0, true,
         {.frag_max_size = 1400, .ignore_df = true}, -EMSGSIZE, {SKB_DROP_REASON_PKT_TOO_BIG},
         {{ICMPV6_PKT_TOOBIG, 0, 1280}}},
        {"reassembled from fragments that fit, ignoring DF", "fwd_1400", 1280, 0, true,
         {.frag_max_size = 1200, .ignore_df = true}, SENT, {}, {}},
        {"unspecified source", "fwd_src_any", 1500, 0, true, {}, -EINVAL, {SKB_DROP_REASON_IP_INADDRERRORS}, {}},
        {"multicast source", "fwd_src_mc", 1500, 0, true, {}, -EINVAL, {SKB_DROP_REASON_IP_INADDRERRORS}, {}},
        {"loopback source", "fwd_src_lo", 1500, 0, true, {}, -EINVAL, {SKB_DROP_REASON_IP_INADDRERRORS}, {}},
        {"link-local source to another link", "fwd_src_ll", 1500, 0, true, {}, -EINVAL,
         {SKB_DROP_REASON_IP_INADDRERRORS}, {{ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0}}},
    };
    // The cases share one fixture, so the records are emptied and the settings rewritten for each;
    // otherwise a drop or MTU would leak into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().drops.clear();
        st().icmp.clear();
        st().icmp_dev.clear();
        st().sent.clear();
        st().fragmented.clear();
        all.forwarding = c.forwarding;
        a.idev->conf.mtu = c.idev_mtu;
        // Metric numbers start at 1, hence the index less one. The lock word has one bit per
        // metric. With locked_mtu 1300 the route's value beats the device's 1500, so 1400 bytes
        // are refused; with 0 the lock is clear and the device's MTU counts.
        metrics.metrics[RTAX_LOCK - 1] = c.locked_mtu ? 1u << RTAX_MTU : 0;
        metrics.metrics[RTAX_MTU - 1] = u32(c.locked_mtu);
        EXPECT_EQ(forward(c.frame, b.dev, c.t), c.want);
        EXPECT_EQ(st().drops, c.drops);
        // Must be an ASSERT: the loop below indexes the recorded errors by the expected count.
        ASSERT_EQ(st().icmp.size(), c.icmp.size());
        for (size_t i = 0; i < c.icmp.size(); i++) {
            EXPECT_EQ(st().icmp[i].type, c.icmp[i].type);
            EXPECT_EQ(st().icmp[i].code, c.icmp[i].code);
            EXPECT_EQ(st().icmp[i].info, c.icmp[i].info);
            // A packet-too-big error is sourced on the outgoing link.
            EXPECT_EQ(st().icmp_dev[i], c.icmp[i].type == ICMPV6_PKT_TOOBIG ? a.dev : b.dev);
        }
        const bytes& in = frame(c.frame);
        // A forwarded packet lands in one of two lists. The case with 1400 bytes and a largest
        // fragment of 1200 passes the forwarding check but is then cut by output, so it is found
        // in fragmented.
        size_t out = st().sent.size() + st().fragmented.size();
        EXPECT_EQ(out, c.want == SENT ? 1u : 0u);
        if (c.want == SENT) {
            // The fragmenting path records the packet before it is cut, so the same comparison
            // with the input fits both lists.
            const bytes& p = st().sent.empty() ? st().fragmented[0] : st().sent[0].data;
            ASSERT_EQ(p.size(), in.size());
            EXPECT_EQ(p[7], in[7] - 1) << "the hop limit is decremented";
            // Starts at byte 8, the source address, just past the hop limit at byte 7.
            EXPECT_TRUE(std::equal(p.begin() + 8, p.end(), in.begin() + 8));
        }
        // These packets arrive on b and leave on a, so a better first hop on the same link does
        // not exist.
        EXPECT_TRUE(fs().redirect_targets.empty());
    }
}

TEST_F(Ip6FwdTest, RedirectsForPacketsSentBackOutOfTheirLink)
{
    // The target is the destination itself when it is on the link, and the gateway when the route
    // has one. A source-routed packet earns no redirect.
    struct {
        const char* name;
        const char* frame;
        bool gateway;
        u16 srcrt;
        const char* target;  // none: no redirect
    } cases[] = {
        {"on-link destination", "fwd", false, 0, "2001:db8:2::2"},
        {"through a gateway", "fwd", true, 0, "fe80::1"},
        {"with a routing header", "fwd", false, 40, nullptr},
        // Sent back to its own link, a link-local source is not refused.
        {"link-local source", "fwd_src_ll", false, 0, "2001:db8:2::2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the destination's rate limit, so a case cannot go without a redirect because of
        // earlier ones.
        inetpeer_invalidate_tree(&peers);
        fs().redirect_targets.clear();
        st().sent.clear();
        fwd.flags = c.gateway ? RTF_GATEWAY : 0;
        // Set in every case; without RTF_GATEWAY the address must be ignored, which the on-link
        // case shows.
        fwd.gateway = addr6("fe80::1");
        EXPECT_EQ(forward(c.frame, a.dev, {.srcrt = c.srcrt}), 0);
        EXPECT_EQ(st().sent.size(), 1u) << "the packet is still forwarded";
        if (c.target) {
            ASSERT_EQ(fs().redirect_targets.size(), 1u);
            EXPECT_TRUE(same(fs().redirect_targets[0], c.target));
        } else {
            EXPECT_TRUE(fs().redirect_targets.empty());
        }
        // The list is not cleared between cases, so one error from any earlier case fails here
        // too.
        EXPECT_TRUE(st().icmp.empty());
    }
}

// Each destination has its own token bucket of one redirect a second; a
// destination not seen before may take the peer store's burst of 6.
TEST_F(Ip6FwdTest, RedirectsAreRateLimitedPerDestination)
{
    // Eight packets in a row to a new destination: the first six find tokens, the last two go out
    // without a redirect.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(forward("fwd", a.dev), 0);
    EXPECT_EQ(fs().redirect_targets.size(), 6u);
    EXPECT_EQ(st().sent.size(), 8u);
    // Another destination starts with a bucket of its own although the first is empty, which makes
    // seven.
    EXPECT_EQ(forward("fwd_to3", a.dev), 0);
    EXPECT_EQ(fs().redirect_targets.size(), 7u);
    // Time is moved by hand. Half a second earns half a token, so the next packet gets no
    // redirect, yet the refusal does not lose that half: after the second step the token is whole
    // and the count becomes 8. It is then spent, and the following packet gets none.
    jiffies_64 += HZ / 2;
    EXPECT_EQ(forward("fwd", a.dev), 0);
    EXPECT_EQ(fs().redirect_targets.size(), 7u);
    jiffies_64 += HZ / 2;
    EXPECT_EQ(forward("fwd", a.dev), 0);
    EXPECT_EQ(fs().redirect_targets.size(), 8u);
    EXPECT_EQ(forward("fwd", a.dev), 0);
    EXPECT_EQ(fs().redirect_targets.size(), 8u);
}

TEST_F(Ip6FwdTest, RouterAlertGoesToTheSocketsThatAskedForIt)
{
    // s1 and s2 ask for value 0 and should match; other_sel asks for value 1 and other_dev is
    // bound to the wrong device.
    test_sock s1, s2, other_sel, other_dev;
    other_dev.inet.sk.sk_bound_dev_if = a.dev->ifindex;  // the packet comes in on b
    ip6_ra_chain links[] = {{nullptr, s1.sk(), 0}, {nullptr, other_sel.sk(), 1}, {nullptr, other_dev.sk(), 0},
                            {nullptr, s2.sk(), 0}};
    // Links the array in order and leaves the last element's next null, which ends the chain.
    for (size_t i = 0; i + 1 < std::size(links); i++)
        links[i].next = &links[i + 1];
    // The chain is global and also read from softirq context, hence the write lock with bottom
    // halves off. Its links live on this stack, so the old head must be back before the test
    // returns; the checks in between are EXPECTs, which do not leave early.
    write_lock_bh(&ip6_ra_lock);
    ip6_ra_chain* saved = ip6_ra_chain_head;
    ip6_ra_chain_head = &links[0];
    write_unlock_bh(&ip6_ra_lock);

    EXPECT_EQ(forward("fwd", b.dev, {.cb_flags = IP6SKB_ROUTERALERT, .ra = cpu_to_be16(0)}), 0);
    // Both matching sockets get the packet, in chain order, with the two that do not match stepped
    // over. Delivery replaces forwarding, so nothing is sent.
    EXPECT_EQ(fs().raw_taken, (std::vector<const struct sock*>{s1.sk(), s2.sk()}));
    EXPECT_TRUE(st().sent.empty());
    // No socket asked for this value: the packet is forwarded.
    fs().raw_taken.clear();
    EXPECT_EQ(forward("fwd", b.dev, {.cb_flags = IP6SKB_ROUTERALERT, .ra = cpu_to_be16(2)}), 0);
    EXPECT_TRUE(fs().raw_taken.empty());
    EXPECT_EQ(st().sent.size(), 1u);
    // Without the router-alert flag the chain is not asked.
    EXPECT_EQ(forward("fwd", b.dev, {.ra = cpu_to_be16(0)}), 0);
    EXPECT_TRUE(fs().raw_taken.empty());
    EXPECT_EQ(st().sent.size(), 2u);

    write_lock_bh(&ip6_ra_lock);
    ip6_ra_chain_head = saved;
    write_unlock_bh(&ip6_ra_lock);
}

// A socket that isolates its router alerts takes only packets of its own
// namespace's devices; one that does not takes them from any namespace.
TEST_F(Ip6FwdTest, RouterAlertIsolationKeepsToTheSocketsNamespace)
{
    static struct net elsewhere;  // only its address is compared
    test_sock isolated_here, isolated_elsewhere, open_elsewhere;
    // Sets the isolation option on two of the three sockets; open_elsewhere keeps it off and so
    // differs from isolated_elsewhere in that alone.
    for (test_sock* ts : {&isolated_here, &isolated_elsewhere})
        ts->np.opt_flags = IPV6_OPT_RA_ISOLATE;
    isolated_elsewhere.inet.sk.sk_net = &elsewhere;
    open_elsewhere.inet.sk.sk_net = &elsewhere;
    ip6_ra_chain links[] = {{nullptr, isolated_elsewhere.sk(), 0}, {nullptr, isolated_here.sk(), 0},
                            {nullptr, open_elsewhere.sk(), 0}};
    links[0].next = &links[1];
    links[1].next = &links[2];
    write_lock_bh(&ip6_ra_lock);
    ip6_ra_chain* saved = ip6_ra_chain_head;
    ip6_ra_chain_head = &links[0];
    write_unlock_bh(&ip6_ra_lock);

    EXPECT_EQ(forward("fwd", b.dev, {.cb_flags = IP6SKB_ROUTERALERT, .ra = cpu_to_be16(0)}), 0);
    // The first link is skipped because it is isolated in another namespace. The walk goes on past
    // it, and the last socket is served although its namespace differs as well.
    EXPECT_EQ(fs().raw_taken, (std::vector<const struct sock*>{isolated_here.sk(), open_elsewhere.sk()}));

    write_lock_bh(&ip6_ra_lock);
    ip6_ra_chain_head = saved;
    write_unlock_bh(&ip6_ra_lock);
}

// A packet merged by large-receive offload (paged, with a segment size but
// no segmentation type) cannot be forwarded.
TEST_F(Ip6FwdTest, AnLroMergedPacketIsNotForwarded)
{
    // Built by hand rather than through forward(), because the packet has to be altered between
    // its creation and ip6_forward.
    sk_buff* skb = rx_skb(frame("fwd"), b.dev);
    page* p = alloc_page(GFP_KERNEL);
    std::memset(page_address(p), 0, 100);
    // Adding a page fragment is what makes the packet paged; the page belongs to the packet from
    // here and goes away with it.
    skb_add_rx_frag(skb, 0, p, 0, 100, 4096);
    // gso_type is left at 0. A segment size without a type is how a received merge is told from a
    // packet that can be segmented again.
    skb_shinfo(skb)->gso_size = 1000;
    IP6CB(skb)->iif = b.dev->ifindex;
    local_bh_disable();
    rcu_read_lock();
    skb_dst_set_noref(skb, &fwd.dst);
    EXPECT_EQ(ip6_forward(skb), -EINVAL);
    rcu_read_unlock();
    local_bh_enable();
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED}));
    EXPECT_TRUE(st().sent.empty());
}

TEST_F(Ip6FwdTest, ProxiedNeighbourDiscoveryIsAnsweredLocally)
{
    // Three outcomes: taken locally, forwarded, or refused. A hop limit of 255 at delivery shows
    // that the packet was handed over before the decrement; neighbour discovery requires exactly
    // 255, so 254 would be rejected.
    struct {
        const char* name;
        const char* frame;
        bool proxy_ndp;
        int want;
        int delivered_hops;  // -1: not delivered locally
        size_t sent;
        int link_failures;
    } cases[] = {
        {"solicitation for a proxied address", "ns_proxied", true, 0, 255, 0, 0},
        {"behind destination options", "ns_proxied_dstopt", true, 0, 255, 0, 0},
        {"proxying off", "ns_proxied", false, 0, -1, 1, 0},
        {"other traffic to a proxied address", "udp_proxied", true, 0, -1, 1, 0},
        {"other traffic to a proxied link-local address", "udp_proxied_ll", true, -EINVAL, -1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs().delivered_hops.clear();
        fs().link_failures = 0;
        st().sent.clear();
        st().drops.clear();
        // Read through init_net.ipv6.devconf_all, which SetUp pointed at this member.
        all.proxy_ndp = c.proxy_ndp;
        EXPECT_EQ(forward(c.frame, b.dev), c.want);
        if (c.delivered_hops >= 0)
            EXPECT_EQ(fs().delivered_hops, (std::vector<int>{c.delivered_hops}));
        else
            EXPECT_TRUE(fs().delivered_hops.empty());
        EXPECT_EQ(st().sent.size(), c.sent);
        // Ordinary traffic to a proxied link-local address cannot cross links, so the sender is
        // told through the link-failure operation and the packet is dropped.
        EXPECT_EQ(fs().link_failures, c.link_failures);
        if (c.want) {
            EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED}));
        }
    }
}

// Passed to the hook as its private pointer: the verdict goes in, and what the hook saw comes out.
struct fwd_hook {
    unsigned verdict;
    int calls = 0;
    net_device* in = nullptr;
    net_device* out = nullptr;
    int hop_limit = -1;
};

unsigned int fwd_hook_fn(void* priv, sk_buff* skb, const nf_hook_state* state)
{
    auto* h = static_cast<fwd_hook*>(priv);
    h->calls++;
    h->in = state->in;
    h->out = state->out;
    // Copied at the time of the call, since the packet may be freed once the verdict is returned.
    h->hop_limit = ipv6_hdr(skb)->hop_limit;
    return h->verdict;
}

TEST_F(Ip6FwdTest, TheForwardHookSeesBothDevicesAndTheNewHopLimit)
{
    for (unsigned verdict : {NF_ACCEPT, NF_DROP}) {
        SCOPED_TRACE(verdict);
        st().sent.clear();
        // A new record for each verdict, so calls counts one packet. The registered ops point to
        // it, and both are locals of this iteration.
        fwd_hook h{verdict};
        nf_hook_ops ops{};
        ops.hook = fwd_hook_fn;
        ops.priv = &h;
        ops.pf = NFPROTO_IPV6;
        ops.hooknum = NF_INET_FORWARD;
        ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
        int r = forward("fwd", b.dev);
        // Unregistered before the checks, so the hook is gone before h and ops leave scope.
        nf_unregister_net_hook(&init_net, &ops);
        EXPECT_EQ(h.calls, 1);
        EXPECT_EQ(h.in, b.dev);
        EXPECT_EQ(h.out, a.dev);
        // The packet comes in with 64, so 63 means that the hook runs after the decrement.
        EXPECT_EQ(h.hop_limit, 63);
        if (verdict == NF_ACCEPT) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(st().sent.size(), 1u);
        } else {
            // The exact error for a dropped packet is left open; what matters is that it is not
            // reported as sent.
            EXPECT_NE(r, 0);
            EXPECT_TRUE(st().sent.empty());
        }
    }
}

// The receive time stamp does not go out with the packet; a delivery time
// does.
TEST_F(Ip6FwdTest, OnlyADeliveryTimeStaysOnTheForwardedPacket)
{
    // Read where the packet leaves, in the output hook.
    static s64 seen;
    nf_hook_ops ops{};
    // A lambda used as a plain function pointer cannot capture, so the value goes out through the
    // static variable.
    ops.hook = [](void*, sk_buff* skb, const nf_hook_state*) -> unsigned int {
        seen = skb->tstamp;
        return NF_ACCEPT;
    };
    ops.pf = NFPROTO_IPV6;
    ops.hooknum = NF_INET_POST_ROUTING;
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    for (bool delivery_time : {false, true}) {
        SCOPED_TRACE(delivery_time);
        // Neither expected value is -1, so a hook that never ran cannot pass for a cleared stamp.
        seen = -1;
        sk_buff* skb = rx_skb(frame("fwd"), b.dev);
        skb->tstamp = 123456789;
        // Says what tstamp means: set, it is the time to send at and must survive; clear, it is
        // the time of receipt and must read 0 on output.
        skb->mono_tstamp = delivery_time;
        skb_dst_set_noref(skb, &fwd.dst);
        local_bh_disable();
        // Calls the step after the FORWARD hook directly, so none of the forwarding checks take
        // part.
        EXPECT_EQ(ip6_forward_finish(&init_net, nullptr, skb), 0);
        local_bh_enable();
        EXPECT_EQ(seen, delivery_time ? 123456789 : 0);
    }
    nf_unregister_net_hook(&init_net, &ops);
    EXPECT_EQ(st().sent.size(), 2u);
}

TEST_F(Ip6FwdTest, HardwareForwardedPacketsAreNotSentAgain)
{
    sk_buff* skb = rx_skb(frame("fwd"), b.dev);
    skb->offload_l3_fwd_mark = 1;
    skb_dst_set_noref(skb, &fwd.dst);
    // Success with neither a sent packet nor a drop: the hardware has already passed it on, so
    // this copy is quietly consumed.
    EXPECT_EQ(ip6_forward_finish(&init_net, nullptr, skb), 0);
    EXPECT_TRUE(st().sent.empty());
    EXPECT_TRUE(st().drops.empty());
}

// A packet of next header 253 with the given fixed-header fields and
// payload bytes.
bytes random_packet(std::mt19937& rng, const in6_addr& src, u8 hop_limit, unsigned payload)
{
    // Value-initialised, so the traffic class, flow label and other bytes not written below are
    // zero.
    bytes p(40 + payload);
    p[0] = 0x60;
    // Payload length in network byte order: 1500 is stored as 0x05, 0xdc.
    p[4] = u8(payload >> 8);
    p[5] = u8(payload);
    p[6] = 253;
    p[7] = hop_limit;
    std::memcpy(&p[8], &src, 16);
    const in6_addr dst = addr6("2001:db8:2::2");
    std::memcpy(&p[24], &dst, 16);
    for (unsigned i = 40; i < p.size(); i++)
        p[i] = u8(rng());
    return p;
}

// Random packets (ORVEK_IPV6_FWD_FRAMES of them, seed ORVEK_IPV6_FWD_SEED)
// against a model of the checks: hop limit, then the source unless the
// packet goes back out of its own link, then the MTU (the device's, 1280 at
// least, over which only packets that may be cut pass); everything else
// leaves with its hop limit one less, which the analyser reads whole.
TEST_F(Ip6FwdTest, RandomPacketsMeetTheModel)
{
    // Both environment values are optional. A given seed replays the same packets, because the
    // generator's sequence is fixed by the C++ standard and is reduced with % rather than by a
    // library distribution. Adding or reordering draws changes every later packet.
    size_t count = 10000;
    if (const char* e = std::getenv("ORVEK_IPV6_FWD_FRAMES"))
        count = size_t(std::strtoul(e, nullptr, 10));
    unsigned seed = 179;
    if (const char* e = std::getenv("ORVEK_IPV6_FWD_SEED"))
        seed = unsigned(std::strtoul(e, nullptr, 10));
    std::mt19937 rng(seed);
    // The model refers to these by index: 0 is an ordinary source, 1 to 3 are never valid across
    // links, and 4 is link-local.
    const char* sources[] = {"2001:db8:1::2", "::", "ff02::1", "::1", "fe80::2"};
    // Chosen around the limit: 0 and 1 expire, and 2 is the smallest that can still be forwarded.
    const u8 hops[] = {0, 1, 2, 64, 255};
    std::vector<bytes> out;
    std::vector<int> out_hops;
    for (size_t n = 0; n < count; n++) {
        const int src = int(rng() % 5);
        const u8 hl = hops[rng() % 5];
        // Gives packets of 40 to 1739 bytes, against device MTUs of 1000 to 1699, so sizes fall on
        // both sides of the limit and of the 1280 floor.
        const unsigned payload = unsigned(rng() % 1700);
        const bool back_out = rng() % 3 == 0;  // in on wire A, the route's
        const int idev_mtu = 1000 + int(rng() % 700);
        tweak t;
        t.ignore_df = rng() % 4 == 0;
        // Three packets in four keep 0, meaning not reassembled; the rest get 1200 to 1599.
        if (rng() % 4 == 0)
            t.frag_max_size = u16(1200 + rng() % 400);
        SCOPED_TRACE(testing::Message() << "packet " << n << ": source " << sources[src] << ", hop limit " << int(hl)
                                        << ", " << 40 + payload << " bytes, device MTU " << idev_mtu
                                        << (back_out ? ", back out of its link" : "") << ", ignore DF "
                                        << t.ignore_df << ", largest fragment " << t.frag_max_size);
        a.idev->conf.mtu = idev_mtu;
        st().drops.clear();
        st().icmp.clear();
        st().sent.clear();
        st().fragmented.clear();
        const bytes pkt = random_packet(rng, addr6(sources[src]), hl, payload);

        // The model.
        int want = 0;
        int want_drop = -1;
        std::vector<int> want_icmp;  // type, code, info
        const unsigned len = 40 + payload;
        // A device MTU of 1100 counts as 1280, one of 1450 as it is.
        const unsigned mtu = std::max(unsigned(idev_mtu), 1280u);
        // The order of the branches is the order of the checks: a packet with hop limit 1, a bad
        // source and too many bytes must report just the expired hop limit.
        if (hl <= 1) {
            want = -ETIMEDOUT, want_drop = SKB_DROP_REASON_IP_INHDR, want_icmp = {3, 0, 0};
        } else if (!back_out && src >= 1 && src <= 3) {
            want = -EINVAL, want_drop = SKB_DROP_REASON_IP_INADDRERRORS;
        } else if (!back_out && src == 4) {
            want = -EINVAL, want_drop = SKB_DROP_REASON_IP_INADDRERRORS, want_icmp = {1, 2, 0};
        } else if (len > mtu && ((t.frag_max_size && t.frag_max_size > mtu) || !t.ignore_df)) {
            want = -EMSGSIZE, want_drop = SKB_DROP_REASON_PKT_TOO_BIG, want_icmp = {2, 0, int(mtu)};
        }

        // An ASSERT ends the run at the first mismatch, with the trace above naming the packet.
        ASSERT_EQ(forward(pkt, back_out ? a.dev : b.dev, t), want);
        if (want_drop >= 0) {
            EXPECT_EQ(st().drops, (std::vector<int>{want_drop}));
        } else {
            EXPECT_TRUE(st().drops.empty());
        }
        // Flattened to type, code and info in a row, so one comparison also catches a surplus
        // error.
        std::vector<int> icmp;
        for (const icmp6_record& r : st().icmp)
            icmp.insert(icmp.end(), {r.type, r.code, int(r.info)});
        EXPECT_EQ(icmp, want_icmp);
        ASSERT_EQ(st().sent.size() + st().fragmented.size(), want ? 0u : 1u);
        if (!want) {
            // Output cuts what exceeds the route's own MTU (1500) or, for a
            // reassembled packet, its largest fragment.
            const bool cut = len > 1500 || (t.frag_max_size && len > t.frag_max_size);
            // Forwarding and output use different limits: 1400 bytes with a device MTU of 1450 and
            // a largest fragment of 1300 pass the forwarding check and are still cut.
            EXPECT_EQ(st().fragmented.size(), cut ? 1u : 0u);
            const bytes& p = st().sent.empty() ? st().fragmented[0] : st().sent[0].data;
            ASSERT_EQ(p.size(), pkt.size());
            EXPECT_EQ(p[7], hl - 1);
            EXPECT_TRUE(std::equal(p.begin() + 8, p.end(), pkt.begin() + 8));
            // Kept for one analyser run after the loop instead of one per packet; out_hops stays
            // in step with out.
            out.push_back(p);
            out_hops.push_back(hl - 1);
        }
    }
    // Guards against a run in which every packet was refused and the analyser had nothing to
    // check.
    ASSERT_FALSE(out.empty());
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, out, {}, {"ipv6.hlim", "ipv6.plen", "_ws.malformed"});
    ASSERT_EQ(rows.size(), out.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][0], std::to_string(out_hops[i])) << i;
        // The payload length field excludes the 40-byte fixed header.
        EXPECT_EQ(rows[i][1], std::to_string(out[i].size() - 40)) << i;
        EXPECT_EQ(rows[i][2], "") << i;
    }
}

// Through the receive path: a packet for another host arrives on wire A,
// is routed back out of it, leaves with its hop limit decremented and
// earns its sender a redirect.
TEST_F(Ip6FwdTest, AReceivedPacketForAnotherHostIsForwarded)
{
    // The route used for received packets now leads to forwarding, so receive() passes through the
    // real header checks first and fills the control block itself.
    rts().out.dst.input_fn = ip6_forward;
    EXPECT_EQ(receive(frame("fwd"), a.dev), 0);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(st().sent[0].data[7], 63);
    // The route has no gateway here, so the neighbour is the destination itself.
    EXPECT_TRUE(same(st().sent[0].nexthop, "2001:db8:2::2"));
    ASSERT_EQ(fs().redirect_targets.size(), 1u);
    EXPECT_TRUE(st().drops.empty());
    // The analyser reads the forwarded packet whole, its UDP checksum
    // still right after the hop limit changed.
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {st().sent[0].data},
                                           {"udp.check_checksum:TRUE"},
                                           {"ipv6.hlim", "ipv6.dst", "udp.checksum.status", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    // A checksum status of 1 means good: the UDP checksum does not cover the hop limit, so
    // forwarding need not update it.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"63", "2001:db8:2::2", "1", ""}));
}

}  // namespace
}  // namespace ip6test
