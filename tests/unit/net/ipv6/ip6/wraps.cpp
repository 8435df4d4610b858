// The calls the IPv6 layer tests answer themselves, and the fixture's
// set-up: input routes by destination, multicast membership from the
// test's list, raw-socket offers, hop-by-hop parsing that steps over the
// header, recorded ICMPv6 errors, ND entries that take the packets handed
// to them, and recorded fragmentation, loop-back and socket errors.
#include <new>

#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/ndisc.h>
#include <orvek/rcupdate.h>

#include "ip6_support.h"

namespace ip6test {

// One record shared by the fixture and the wrapped calls below. It is built on first use, so a
// wrapped call that runs before any test still finds a valid object.
state& st()
{
    static state s;
    return s;
}

// Static storage, because packets carry pointers to these routes without holding a reference.
routes& rts()
{
    static routes r;
    return r;
}

// Null before the first SetUp and again after each TearDown.
Ip6Test*& current_test()
{
    static Ip6Test* t;
    return t;
}

namespace {

// Reads route_mtu at each call, so a test can change the MTU of all three routes after SetUp.
unsigned int test_dst_mtu(const dst_entry*) { return rts().route_mtu; }

// The routes differ in their input handler and metrics; output is the same for all. dst_init takes
// a device reference that TearDown gives back.
void init_route(rt6_info& rt, wire& w, int (*input)(sk_buff*), metrics_block* metrics)
{
    rt = {};
    dst_init(&rt.dst, &rts().ops, w.dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
    rt.dst.input_fn = input;
    rt.dst.output_fn = ip6_output;
    if (metrics)
        rt.dst.metrics_word = reinterpret_cast<unsigned long>(metrics);
    rt.idev = w.idev;
}

// Shared by the route lookup and the membership check, so the two cannot disagree about a group.
// An empty list joins nothing.
bool is_joined(const in6_addr* group)
{
    for (const in6_addr& g : st().joined)
        if (ipv6_addr_equal(&g, group))
            return true;
    return false;
}

// Stands in for the link: copies what the tests compare while the packet still exists, then frees
// it as delivered, not dropped.
int nd_output(neighbour* n, sk_buff* skb)
{
    sent_packet p;
    p.data = skb_bytes(skb);
    std::memcpy(&p.nexthop, n->key, sizeof(p.nexthop));
    p.mark = skb->mark;
    p.priority = skb->priority;
    p.hash = skb->hash;
    p.cb_flags = IP6CB(skb)->flags;
    p.dev = skb->dev;
    st().sent.push_back(p);
    consume_skb(skb);
    return 0;
}

// One ND entry serves every next hop; its key is the last one asked for.
neighbour* test_neigh()
{
    // The 16 extra bytes leave room for the IPv6 address copied into key.
    alignas(8) static u8 storage[sizeof(neighbour) + 16];
    static neighbour* n = new (storage) neighbour{};
    return n;
}

}  // namespace

void Ip6Test::SetUp()
{
    current_test() = this;
    // Also turns recording off until the end of the set-up.
    st() = {};
    rts().ops = {};
    rts().ops.family = 10;
    rts().ops.mtu = test_dst_mtu;
    rts().route_mtu = 1500;
    rts().out_metrics = {};
    // The block is part of static storage, so the fixture keeps this one reference itself.
    refcount_set(&rts().out_metrics.refcnt, 1);
    init_route(rts().local, a, ip6_input, nullptr);
    init_route(rts().mcast, a, ip6_mc_input, nullptr);
    init_route(rts().out, a, ip6_input, &rts().out_metrics);
    st().joined.push_back(addr6("ff02::1"));
    lo_idev = {};
    lo_idev.dev = init_net.loopback_dev;
    lo_idev.conf.hop_limit = 64;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, &lo_idev);
    // Last, so that nothing freed during the set-up counts as a drop.
    st().recording = true;
}

// Recording stops first, so packets freed by late callbacks are not noted. The loopback pointer is
// cleared before the wait because lo_idev belongs to the fixture, and the device references go
// back only after pending RCU callbacks have run.
void Ip6Test::TearDown()
{
    st().recording = false;
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, nullptr);
    rcu_barrier();
    for (rt6_info* rt : {&rts().local, &rts().mcast, &rts().out})
        dev_put(rt->dst.device);
    current_test() = nullptr;
}

// Hands the packet over to ipv6_rcv, so skb must not be touched after the call. The result is
// whatever ipv6_rcv returns.
int Ip6Test::receive(const bytes& pkt, net_device* dev, u8 pkt_type, bool complete_csum)
{
    sk_buff* skb = rx_skb(pkt, dev, pkt_type);
    if (complete_csum) {
        skb->ip_summed = CHECKSUM_COMPLETE;
        // A complete checksum covers everything from skb->data on, the IPv6 header included.
        skb->csum = csum_partial(skb->data, int(skb->len), 0);
    }
    // The receive path expects softirq conditions, and the route attached without a reference is
    // only valid inside the RCU read section.
    local_bh_disable();
    rcu_read_lock();
    int r = ipv6_rcv(skb, dev, nullptr, dev);
    rcu_read_unlock();
    local_bh_enable();
    return r;
}

}  // namespace ip6test

using namespace orvek;
using namespace ip6test;

// The linker's wrap option sends calls to the __wrap_ name and keeps the original under __real_.
// The names hold the mangled signature, so a changed parameter list needs new names here.
extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff*, skb_drop_reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                        skb_drop_reason reason)
{
    // Normal consumption and null packets are left out of the list, but every call still reaches
    // the real function.
    if (st().recording && skb && reason != SKB_CONSUMED)
        st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

// Counts the lookup even when it finds nothing; without a route the packet simply keeps no dst.
// With the set-up's list, ff02::1 takes mcast, an unjoined group or 2001:db8::1 takes local, and
// 2001:db8::2 takes out.
extern "C" void __wrap__ZN5orvek15ip6_route_inputEPNS_7sk_buffE(sk_buff* skb)
{
    st().lookups++;
    if (st().no_route)
        return;
    const in6_addr* daddr = &ipv6_hdr(skb)->daddr;
    const in6_addr host = addr6("2001:db8::1");
    rt6_info* rt = &rts().out;
    if (ipv6_addr_is_multicast(daddr))
        rt = is_joined(daddr) ? &rts().mcast : &rts().local;
    else if (ipv6_addr_equal(daddr, &host) || ipv6_addr_loopback(daddr))
        rt = &rts().local;
    skb_dst_set_noref(skb, &rt->dst);
}

extern "C" bool __wrap__ZN5orvek18raw6_local_deliverEPNS_7sk_buffEi(sk_buff*, int nexthdr)
{
    // Each offer is noted, whether or not the raw socket takes it.
    st().raw_seen.push_back(nexthdr);
    return nexthdr == st().raw_protocol;
}

// Device and source are ignored, so source filters play no part here.
extern "C" bool __wrap__ZN5orvek19ipv6_chk_mcast_addrEPNS_10net_deviceEPKNS_8in6_addrES4_(net_device*,
                                                                                         const in6_addr* group,
                                                                                         const in6_addr*)
{
    return is_joined(group);
}

// Both lists grow together, so an index names the same error in each. The packet is not freed and
// stays with the caller.
extern "C" void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff* skb, u8 type, u8 code, u32 info, const in6_addr*, const inet6_skb_parm*)
{
    st().icmp.push_back({type, code, info});
    st().icmp_dev.push_back(skb->dev);
}

// Steps over the hop-by-hop header as its parser does when it accepts it.
extern "C" int __wrap__ZN5orvek18ipv6_parse_hopoptsEPNS_7sk_buffE(sk_buff* skb)
{
    st().hopopts_len.push_back(skb->len);
    const u8* hbh = skb_transport_header(skb);
    // The length byte counts 8-byte units beyond the first: 0 gives 8 bytes, 1 gives 16.
    unsigned len = (unsigned(hbh[1]) + 1) * 8;
    // Taken before the transport header moves, since the next-header byte is the first of this
    // header. Directly behind the fixed header that is offset 40.
    IP6CB(skb)->nhoff = u16(skb->transport_header - skb->network_header);
    skb->transport_header = u16(skb->transport_header + len);
    return 1;
}

extern "C" neighbour* __real__ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb(neigh_table*,
                                                                                                const void*,
                                                                                                net_device*, bool);
extern "C" neighbour* __wrap__ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb(neigh_table* tbl,
                                                                                                const void* key,
                                                                                                net_device* dev,
                                                                                                bool want_ref)
{
    // Other neighbour tables keep their real entries.
    if (tbl != &nd_tbl)
        return __real__ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb(tbl, key, dev, want_ref);
    in6_addr k;
    std::memcpy(&k, key, sizeof(k));
    // Noted before the failure check, so a failed request shows up too.
    st().neigh_keys.push_back(k);
    if (st().neigh_fail)
        return ERR_PTR<neighbour>(-ENOBUFS);
    neighbour* n = test_neigh();
    std::memcpy(n->key, key, 16);
    n->device = dev;
    n->output_fn = nd_output;
    // Clears what an earlier settled request left in the shared entry.
    n->state = 0;
    n->header_cache.hh_len = 0;
    if (st().neigh_settled) {
        // Towards 02:00:00:00:99:01, right-aligned in the first 16 bytes.
        static const u8 eth[14] = {0x02, 0, 0, 0, 0x99, 0x01, 0x02, 0, 0, 0, 0, 0x0a, 0x86, 0xdd};
        n->state = NUD_PERMANENT;
        seqlock_init(&n->header_cache.hh_lock);
        // With a 16-byte HH_DATA_MOD the 14 bytes start at offset 2.
        std::memcpy(n->header_cache.hh_data + HH_DATA_MOD - sizeof(eth), eth, sizeof(eth));
        n->header_cache.hh_len = sizeof(eth);
    }
    return n;
}

extern "C" void __wrap__ZN5orvek16ipv6_local_errorEPNS_4sockEiPNS_6flowi6Ej(struct sock*, int err, flowi6*,
                                                                            u32 info)
{
    st().local_errors.push_back({err, info});
}

// The output callback is never called, so the packet is kept whole in fragmented and nothing from
// here reaches sent.
extern "C" int __wrap__ZN5orvek12ip6_fragmentEPNS_3netEPNS_4sockEPNS_7sk_buffEPFiS1_S3_S5_E(
    struct net*, struct sock*, sk_buff* skb, int (*)(struct net*, struct sock*, sk_buff*))
{
    st().fragmented.push_back(skb_bytes(skb));
    consume_skb(skb);
    return 0;
}

// The copy ends here and is not received again.
extern "C" int __wrap__ZN5orvek17dev_loopback_xmitEPNS_3netEPNS_4sockEPNS_7sk_buffE(struct net*, struct sock*,
                                                                                    sk_buff* skb)
{
    st().looped.push_back(skb_bytes(skb));
    consume_skb(skb);
    return 0;
}
