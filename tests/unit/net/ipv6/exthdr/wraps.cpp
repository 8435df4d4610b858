// The calls the extension header tests answer themselves, and the
// fixture's set-up: input routes by destination, recorded drops, ICMPv6
// errors and new receives, the RPL loop check against the host's two
// addresses, and one IOAM namespace (0x1234) whose traces are recorded and
// marked.
#include <orvek/icmpv6.h>
#include <orvek/rcupdate.h>
#include <orvek/ioam6.h>

#include "exthdr_support.h"

namespace exttest {

state& st()
{
    static state s;
    return s;
}

namespace {

struct routes {
    rt6_info local{};
    rt6_info fwd{};
    rt6_info error{};
    dst_ops ops{};
};

routes& rts()
{
    static routes r;
    return r;
}

int fwd_input(sk_buff* skb)
{
    st().forwarded.push_back(skb_bytes(skb, skb_network_offset(skb)));
    st().forwarded_hlim.push_back(ipv6_hdr(skb)->hop_limit);
    EXPECT_EQ(skb->data, skb_network_header(skb)) << "forwarded packets start at the network header";
    consume_skb(skb);
    return 0;
}

int error_input(sk_buff* skb)
{
    st().error_inputs++;
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
    return 0;
}

int local_input(sk_buff* skb)
{
    ADD_FAILURE() << "a local route's input must not run for a routing header";
    consume_skb(skb);
    return 0;
}

unsigned int test_dst_mtu(const dst_entry*) { return 1500; }

void init_route(rt6_info& rt, net_device* dev, inet6_dev* idev, int (*input)(sk_buff*))
{
    rt = {};
    dst_init(&rt.dst, &rts().ops, dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
    rt.dst.input_fn = input;
    rt.idev = idev;
}

struct ioam_ns_storage {
    alignas(8) u8 bytes[256];
};
ioam_ns_storage known_ns;

}  // namespace

void ExtHdrTest::SetUp()
{
    st() = {};
    test_nic::options o;
    o.name = "x6a%d";
    o.data = true;
    dev = test_nic::alloc(o);
    dev->header_ops = &eth_header_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    EXPECT_EQ(register_netdevice(dev), 0);
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    test_nic::set_carrier(dev, true);
    idev = new inet6_dev{};
    idev->dev = dev;
    idev->conf.hop_limit = 64;
    idev->conf.seg6_enabled = 1;
    idev->conf.rpl_seg_enabled = 1;
    idev->conf.ioam6_enabled = 1;
    WRITE_ONCE(dev->ip6_ptr, idev);
    lo_idev = {};
    lo_idev.dev = init_net.loopback_dev;
    lo_idev.conf.hop_limit = 64;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, &lo_idev);
    init_net.ipv6.devconf_all->seg6_enabled = 1;
    init_net.ipv6.devconf_all->rpl_seg_enabled = 1;
    saved_limits[0] = init_net.ipv6.sysctl_max_hbh_opts_cnt;
    saved_limits[1] = init_net.ipv6.sysctl_max_dst_opts_cnt;
    saved_limits[2] = init_net.ipv6.sysctl_max_hbh_opts_len;
    saved_limits[3] = init_net.ipv6.sysctl_max_dst_opts_len;

    rts().ops = {};
    rts().ops.family = 10;
    rts().ops.mtu = test_dst_mtu;
    init_route(rts().local, init_net.loopback_dev, &lo_idev, local_input);
    init_route(rts().fwd, dev, idev, fwd_input);
    init_route(rts().error, dev, idev, error_input);
    rts().error.dst.route_error = s16(-ENETUNREACH);
    st().recording = true;
}

void ExtHdrTest::TearDown()
{
    st().recording = false;
    init_net.ipv6.sysctl_max_hbh_opts_cnt = saved_limits[0];
    init_net.ipv6.sysctl_max_dst_opts_cnt = saved_limits[1];
    init_net.ipv6.sysctl_max_hbh_opts_len = saved_limits[2];
    init_net.ipv6.sysctl_max_dst_opts_len = saved_limits[3];
    init_net.ipv6.devconf_all->seg6_enabled = 0;
    init_net.ipv6.devconf_all->rpl_seg_enabled = 0;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, nullptr);
    WRITE_ONCE(dev->ip6_ptr, nullptr);
    rcu_barrier();
    for (rt6_info* rt : {&rts().local, &rts().fwd, &rts().error})
        dev_put(rt->dst.device);
    synchronize_net();
    delete idev;
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace exttest

using namespace orvek;
using namespace exttest;

extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff*, skb_drop_reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                        skb_drop_reason reason)
{
    if (st().recording && skb && reason != SKB_CONSUMED)
        st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

extern "C" void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff*, u8 type, u8 code, u32 info, const in6_addr*, const inet6_skb_parm*)
{
    st().icmp.push_back({type, code, info});
}

extern "C" void __wrap__ZN5orvek24icmpv6_param_prob_reasonEPNS_7sk_buffEhiNS_15skb_drop_reasonE(sk_buff* skb, u8 code,
                                                                                              int pos,
                                                                                              skb_drop_reason reason)
{
    st().icmp.push_back({ICMPV6_PARAMPROB, code, u32(pos)});
    kfree_skb_reason(skb, reason);
}

extern "C" void __wrap__ZN5orvek15ip6_route_inputEPNS_7sk_buffE(sk_buff* skb)
{
    const in6_addr* daddr = &ipv6_hdr(skb)->daddr;
    static const in6_addr dead = addr6("2001:db8:dead::1");
    rt6_info* rt = &rts().fwd;
    if (is_local(daddr))
        rt = &rts().local;
    else if (ipv6_addr_equal(daddr, &dead))
        rt = &rts().error;
    skb_dst_drop(skb);
    skb_dst_set_noref(skb, &rt->dst);
}

extern "C" int __wrap__ZN5orvek8netif_rxEPNS_7sk_buffE(sk_buff* skb)
{
    EXPECT_EQ(skb->data, skb_network_header(skb));
    EXPECT_EQ(skb_dst(skb), nullptr) << "a new receive starts without a route";
    st().rx.push_back({skb_bytes(skb), skb->protocol});
    consume_skb(skb);
    return 0;
}

extern "C" int __wrap__ZN5orvek21ipv6_chk_rpl_srh_loopEPNS_3netEPKNS_8in6_addrEh(struct net*, const in6_addr* segs,
                                                                                  unsigned char nsegs)
{
    st().loop_checks++;
    for (unsigned i = 0; i < nsegs; i++)
        if (is_local(&segs[i]))
            return 1;
    return 0;
}

extern "C" struct ioam6_namespace* __wrap__ZN5orvek15ioam6_namespaceEPNS_3netENS_4be16E(struct net*, be16 id)
{
    if (be16_to_cpu(id) == 0x1234)
        return reinterpret_cast<struct ioam6_namespace*>(known_ns.bytes);
    return nullptr;
}

// Trace type bits 0 and 1 (hop limit and node id, interface ids): one unit
// each; the tests use no others.
extern "C" u8 __wrap__ZN5orvek27ioam6_trace_compute_nodelenEj(u32 trace_type)
{
    return u8(((trace_type >> 31) & 1) + ((trace_type >> 30) & 1));
}

// Marks the node's slot at the end of the free space, as a transit node
// would fill it.
extern "C" void __wrap__ZN5orvek21ioam6_fill_trace_dataEPNS_7sk_buffEPNS_15ioam6_namespaceEPNS_15ioam6_trace_hdrEb(
    sk_buff* skb, struct ioam6_namespace*, ioam6_trace_hdr* trace, bool is_input)
{
    EXPECT_TRUE(is_input);
    EXPECT_GE(reinterpret_cast<u8*>(trace), skb_network_header(skb));
    EXPECT_LE(reinterpret_cast<u8*>(trace) + 8, skb_tail_pointer(skb));
    st().ioam_filled.push_back(be16_to_cpu(trace->namespace_id));
    unsigned rem = ioam6_trace_remlen(trace), nodelen = ioam6_trace_nodelen(trace);
    std::memset(trace->data + (rem - nodelen) * 4, 0xab, nodelen * 4);
    ioam6_trace_set_remlen(trace, rem - nodelen);
}
