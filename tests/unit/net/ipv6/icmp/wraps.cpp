// The calls the ICMPv6 tests answer themselves, and the fixture: the
// sending socket made once through the tests' raw switch entry (the raw
// transport is not part of these tests), one output route, the
// host's addresses, source selection, a route output that keeps every packet,
// and recorded raw-socket errors, ND, MLD and path-MTU hand-offs.
#include <orvek/bottom_half.h>
#include <orvek/inet_sock.h>
#include <orvek/rcupdate.h>
#include <orvek/sock.h>
#include <orvek/transp_v6.h>

#include "icmp6_support.h"

namespace icmp6test {

// Packets enter through receive or send_error, and the ICMPv6 code's calls to routing, address
// checks and hand-offs then land in the __wrap_ functions below. Those take their answers from the
// one state object returned here and append what they saw to its lists, which a test reads
// afterwards. SetUp empties that state before it builds the device and the route, and drops are
// recorded only between its last line and the first line of TearDown. The __wrap_ and __real_
// names follow the linker's --wrap option, so each contains the mangled signature of the function
// it replaces and must change with it.
state& st()
{
    static state s;
    return s;
}

// One object outlives the tests and SetUp initialises it again for each; the lookups below hand
// out counted references to its dst.
route& rte()
{
    static route r;
    return r;
}

namespace {

// The route answers 1500 whatever the device says, so a size limit taken from the route stays the
// same in each test.
unsigned int route_mtu(const dst_entry*) { return 1500; }

// The route's output: every packet that passed local output is kept.
int route_output(struct net*, struct sock*, sk_buff* skb)
{
    // skb_copy_bits also gathers data held outside the linear area, so the kept copy is the whole
    // packet in one piece. The buffer is then consumed, not dropped, which keeps a sent packet out
    // of st().drops.
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    st().sent.push_back(b);
    consume_skb(skb);
    return 0;
}

// ICMPv6 started at boot: its receive record is in its slot.
void start_icmpv6() { ASSERT_NE(inet6_protos[58], nullptr); }

// Compares by value, and an empty list matches nothing: after the reset in SetUp no address counts
// as an anycast source until a test lists one.
bool listed(const std::vector<in6_addr>& v, const in6_addr* a)
{
    for (const in6_addr& x : v)
        if (ipv6_addr_equal(&x, a))
            return true;
    return false;
}

}  // namespace

void Icmp6Test::SetUp()
{
    start_icmpv6();
    // Has to come before the addresses are filled in, as it throws away everything the previous
    // test listed or recorded.
    st() = {};
    st().route_src = addr6("2001:db8::1");
    st().ours = {addr6("2001:db8::1"), addr6("fe80::1"), addr6("::1")};

    test_nic::options o;
    o.name = "w6i%d";
    o.data = true;
    dev = test_nic::alloc(o);
    dev->header_ops = &eth_header_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
    // register_netdevice and dev_open expect the caller to hold the RTNL lock; unregister_netdev
    // in TearDown takes it itself.
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    ASSERT_EQ(register_netdevice(dev), 0);
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    test_nic::set_carrier(dev, true);
    idev = new inet6_dev{};
    idev->dev = dev;
    idev->conf.hop_limit = 64;
    refcount_set(&idev->refcnt, 1);
    // Published last, once the fields and the reference count are set, because readers pick the
    // pointer up without a lock.
    WRITE_ONCE(dev->ip6_ptr, idev);

    rte().ops = {};
    rte().ops.family = AF_INET6;
    rte().ops.mtu = route_mtu;
    rte().rt = {};
    // The entry starts with one reference of its own, and DST_FLAG_NOCOUNT keeps it out of the
    // ops' entry count. The output function is set afterwards so that initialisation cannot
    // overwrite it.
    dst_init(&rte().rt.dst, &rte().ops, dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
    rte().rt.dst.output_fn = route_output;
    rte().rt.idev = idev;
    set_route(128, 0, "2001:db8::2");

    // The namespace's ICMPv6 settings as start-up leaves them, a peer store
    // of the test's own, and a namespace bucket that never runs dry.
    saved6 = init_net.ipv6;
    init_net.ipv6.sysctl_icmpv6_ratelimit = 100;
    init_net.ipv6.sysctl_icmpv6_echo_ignore_all = 0;
    init_net.ipv6.sysctl_icmpv6_echo_ignore_multicast = 0;
    init_net.ipv6.sysctl_icmpv6_echo_ignore_anycast = 0;
    init_net.ipv6.sysctl_icmpv6_error_anycast_as_unicast = 0;
    // The store is initialised before init_net points to it; the old pointer is kept for TearDown.
    inet_peer_base_init(&peers);
    saved_peers = init_net.ipv6.peers;
    init_net.ipv6.peers = &peers;
    init_net.ipv4.sysctl_icmp_msgs_per_sec = 1000000;
    init_net.ipv4.sysctl_icmp_msgs_burst = 1000000;
    atomic_set(&init_net.ipv4.icmp_global_credit, 1000000);
    st().recording = true;
}

void Icmp6Test::TearDown()
{
    st().recording = false;
    // Puts back the whole settings block in one copy, undoing the changes SetUp or a test made to
    // it.
    init_net.ipv6 = saved6;
    init_net.ipv6.peers = saved_peers;
    // Emptied only after init_net has its former store back, so no new lookup can enter the tree
    // while it is cleared.
    inetpeer_invalidate_tree(&peers);
    // This pointer refers to an array inside the same structure, so it is aimed at the live
    // namespace's own array after the copy.
    init_net.ipv6.icmpv6_ratemask_ptr = init_net.ipv6.icmpv6_ratemask;
    // The pointer is cleared first and pending RCU callbacks are waited for next; deleting idev
    // earlier could leave them with freed memory.
    WRITE_ONCE(dev->ip6_ptr, nullptr);
    rcu_barrier();
    // Gives back the route's hold on the device. unregister_netdev waits for outstanding
    // references, so it would not finish with this one left.
    dev_put(rte().rt.dst.device);
    delete idev;
    unregister_netdev(dev);
    free_netdev(dev);
}

void Icmp6Test::receive(const bytes& pkt, net_device* on, u8 pkt_type)
{
    sk_buff* skb = rx_skb(pkt, on ? on : dev, pkt_type);
    // Removes the 40-byte fixed header so that the data starts at the ICMPv6 message, as a
    // transport handler expects. Extension headers are not skipped: the message must follow the
    // fixed header directly.
    skb_pull(skb, sizeof(ipv6hdr));
    skb_reset_transport_header(skb);
    // Gives the handler the context of real packet reception: bottom halves off and inside an RCU
    // read section. The handler takes over the buffer, so nothing is freed here.
    local_bh_disable();
    rcu_read_lock();
    icmpv6_rcv(skb);
    rcu_read_unlock();
    local_bh_enable();
}

void Icmp6Test::send_error(const bytes& pkt, u8 type, u8 code, u32 info, u8 pkt_type)
{
    // The IPv6 header stays in place, since the error has to quote the offending packet from
    // there. icmp6_send only borrows the buffer, which is why it is consumed at the end.
    sk_buff* skb = rx_skb(pkt, dev, pkt_type);
    rcu_read_lock();
    icmp6_send(skb, type, code, info, nullptr, IP6CB(skb));
    rcu_read_unlock();
    consume_skb(skb);
}

}  // namespace icmp6test

using namespace orvek;
using namespace icmp6test;

extern "C" {

void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff*, skb_drop_reason);
void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb, skb_drop_reason reason)
{
    // A null buffer and a normal consumption are not drops; the call is passed on to the real
    // function in either case.
    if (st().recording && skb && reason != SKB_CONSUMED)
        st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

// Every flow is routed by the one test route; a flow without a source gets
// routing's choice.
int __wrap__ZN5orvek14ip6_dst_lookupEPNS_3netEPNS_4sockEPPNS_9dst_entryEPNS_6flowi6E(struct net*, struct sock*,
                                                                                     dst_entry** dst, flowi6* fl6)
{
    // A refused lookup returns before anything is added to st().routed, so that list holds
    // successful lookups only.
    if (st().no_route) {
        *dst = nullptr;
        return -ENETUNREACH;
    }
    // Filled in before the flow is recorded, so a test sees the source that was finally chosen.
    if (ipv6_addr_any(&fl6->saddr))
        fl6->saddr = st().route_src;
    st().routed.push_back(*fl6);
    // The caller releases what a lookup returns; without this hold the static route's count would
    // fall with each packet.
    dst_hold(&rte().rt.dst);
    *dst = &rte().rt.dst;
    return 0;
}

dst_entry* __wrap__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(struct net*,
                                                                                      const struct sock*,
                                                                                      flowi6*, int)
{
    // Ignores no_route and records nothing; only the reference matters here.
    dst_hold(&rte().rt.dst);
    return &rte().rt.dst;
}

bool __wrap__ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi(struct net*, const in6_addr* addr,
                                                                                 const net_device*, int)
{
    return listed(st().ours, addr);
}

bool __wrap__ZN5orvek23ipv6_chk_acast_addr_srcEPNS_3netEPNS_10net_deviceEPKNS_8in6_addrE(struct net*, net_device*,
                                                                                        const in6_addr* addr)
{
    return listed(st().anycast_src, addr);
}

int __wrap__ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_(
    struct net*, const net_device* dev, const in6_addr*, unsigned int, in6_addr* saddr)
{
    // The address given differs from the route_src set in SetUp, so a packet's source shows which
    // of the two selections supplied it.
    st().saddr_devs.push_back(dev->ifindex);
    *saddr = addr6("2001:db8::99");
    return 0;
}

void __wrap__ZN5orvek15raw6_icmp_errorEPNS_7sk_buffEihhiNS_4be32E(sk_buff*, int nexthdr, u8 type, u8 code,
                                                                  int offset, be32 info)
{
    st().raw_errors.push_back({nexthdr, type, code, offset, be32_to_cpu(info)});
}

skb_drop_reason __wrap__ZN5orvek9ndisc_rcvEPNS_7sk_buffE(sk_buff* skb)
{
    // The buffer is not freed here, unlike in the two MLD functions below, which consume theirs.
    st().nd_types.push_back(icmp6_hdr(skb)->icmp6_type);
    return SKB_CONSUMED;
}

int __wrap__ZN5orvek17igmp6_event_queryEPNS_7sk_buffE(sk_buff* skb)
{
    // The type is read first, because the buffer may be gone once it is consumed.
    st().mld_types.push_back(icmp6_hdr(skb)->icmp6_type);
    consume_skb(skb);
    return 0;
}

int __wrap__ZN5orvek18igmp6_event_reportEPNS_7sk_buffE(sk_buff* skb)
{
    st().mld_types.push_back(icmp6_hdr(skb)->icmp6_type);
    consume_skb(skb);
    return 0;
}

void __wrap__ZN5orvek15ip6_update_pmtuEPNS_7sk_buffEPNS_3netENS_4be32Eijj(sk_buff*, struct net*, be32 mtu, int,
                                                                          u32, u32)
{
    st().pmtu.push_back(be32_to_cpu(mtu));
}

u8 __real__ZN5orvek13get_random_u8Ev();
u8 __wrap__ZN5orvek13get_random_u8Ev()
{
    // Zero is a value a test can pin; only a negative setting falls through to the real generator.
    if (st().random_u8 >= 0)
        return u8(st().random_u8);
    return __real__ZN5orvek13get_random_u8Ev();
}

}  // extern "C"
