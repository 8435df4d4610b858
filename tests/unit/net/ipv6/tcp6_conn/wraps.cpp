// The connection tests' wire: route lookups answered with a local route on
// loopback (the source chosen as the destination's own host address), the
// IPv6 transmit keeping each segment as the IPv6 packet it would leave as,
// and the pump that receives them again.
#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/tcp6.h>

#include "conn_support.h"

namespace tcp6conn {

// The wraps, the pump and the tests meet in this object. The lookup wrap appends to lookups, the
// transmit wrap to queued, captured and opt_lens, and pump() empties only queued, so the other
// lists keep growing until a fixture assigns a fresh wire.
wire w;

namespace {

// Accepts the route whatever the cookie, so this check reports no cached route as stale.
dst_entry* conn_check(dst_entry* dst, u32 cookie) { return dst; }
unsigned conn_mtu(const dst_entry*) { return 1500; }
// 1440: the 1500-byte MTU less 40 bytes of IPv6 header and 20 of TCP header.
unsigned conn_advmss(const dst_entry*) { return 1500 - 40 - 20; }

dst_ops conn_route_ops = [] {
    dst_ops o{};
    o.family = AF_INET6;
    o.check = conn_check;
    o.mtu = conn_mtu;
    o.default_advmss = conn_advmss;
    return o;
}();

dst_entry* local_route(bool local = true)
{
    if (!conn_route_ops.cache)
        conn_route_ops.cache = kmem_cache_create("conn_rt6", sizeof(rt6_info), 0, 0, nullptr);
    auto* rt = static_cast<rt6_info*>(dst_alloc(&conn_route_ops, init_net.loopback_dev, 1, DST_OBSOLETE_FORCE_CHK, 0));
    EXPECT_NE(rt, nullptr);
    // Clears only what follows the dst_entry, which dst_alloc has already filled in. This and the
    // cast above need dst to be the first member of rt6_info.
    std::memset(reinterpret_cast<u8*>(rt) + sizeof(dst_entry), 0, sizeof(rt6_info) - sizeof(dst_entry));
    rt->sernum = 1;
    rt->flags = local ? RTF_LOCAL : 0;
    return &rt->dst;
}

void deliver(const bytes& pkt)
{
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    net_device* lo = init_net.loopback_dev;
    skb->dev = lo;
    skb->iif = lo->ifindex;
    skb->protocol = cpu_to_be16(0x86DD);
    skb->pkt_type = PACKET_HOST;
    skb_reset_network_header(skb);
    skb_reset_mac_header(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6hdr)));
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = lo->ifindex;
    // Offset 6 is the next-header byte of the fixed IPv6 header, where the transmit wrap stores
    // IPPROTO_TCP.
    IP6CB(skb)->nhoff = 6;
    local_bh_disable();
    rcu_read_lock();
    // Early demux runs while data still points at the IPv6 header. A route it attaches is kept;
    // otherwise one is made below, local or not as w.to_this_host says.
    tcp_v6_early_demux(skb);
    if (!skb_dst(skb))
        skb_dst_set(skb, local_route(w.to_this_host));
    skb_pull(skb, sizeof(ipv6hdr));
    tcp_v6_rcv(skb);
    rcu_read_unlock();
    local_bh_enable();
}

}  // namespace

void pump(int rounds)
{
    while (rounds-- > 0 && !w.queued.empty()) {
        // Taking the whole queue first makes a round deliver only what was waiting when it began.
        // Replies go into the emptied w.queued for the next round, and the loop never walks a
        // vector that is growing.
        std::vector<bytes> now;
        now.swap(w.queued);
        for (const bytes& p : now)
            deliver(p);
    }
}

}  // namespace tcp6conn

using namespace tcp6conn;

extern "C" dst_entry* __wrap__ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE(
    net* n, const sock* sk, flowi6* fl6, const in6_addr* final_dst)
{
    // Recorded before the error return and before daddr is overwritten, so tests also see failed
    // lookups and, with a routing header, the first hop.
    w.lookups.push_back(*fl6);
    if (w.lookup_error)
        return ERR_PTR<dst_entry>(w.lookup_error);
    if (final_dst)
        fl6->daddr = *final_dst;
    if (ipv6_addr_any(&fl6->saddr))
        fl6->saddr = ipv6_addr_loopback(&fl6->daddr) ? fl6->daddr : a6("2001:db8::1");
    return local_route();
}

extern "C" int __wrap__ZN5orvek8ip6_xmitEPKNS_4sockEPNS_7sk_buffEPNS_6flowi6EjPNS_14ipv6_txoptionsEij(
    const sock* sk, sk_buff* skb, flowi6* fl6, u32 mark, ipv6_txoptions* opt, int tclass, u32 priority)
{
    bytes seg(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, seg.data(), int(skb->len)), 0);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // As a device would: the sum from the checksum start on.
        unsigned start = unsigned(skb->csum_start - (skb->data - skb->head));
        u32 sum = 0;
        // Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded
        // with zero.
        for (size_t i = start; i < seg.size(); i += 2)
            sum += u32(seg[i] << 8 | (i + 1 < seg.size() ? seg[i + 1] : 0));
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        u16 check = u16(~sum);
        seg[start + skb->csum_offset] = u8(check >> 8);
        seg[start + skb->csum_offset + 1] = u8(check);
    }
    bytes pkt(40);
    // Version 6, then the traffic class from bit 20 and the 20-bit flow label: class 0x20 with
    // label 0 gives 0x62000000.
    u32 word = 0x60000000u | (u32(u8(tclass)) << 20) | (be32_to_cpu(fl6->flowlabel) & 0xfffff);
    pkt[0] = u8(word >> 24);
    pkt[1] = u8(word >> 16);
    pkt[2] = u8(word >> 8);
    pkt[3] = u8(word);
    pkt[4] = u8(seg.size() >> 8);
    pkt[5] = u8(seg.size());
    pkt[6] = IPPROTO_TCP;
    pkt[7] = w.hop_limit;
    std::memcpy(&pkt[8], &fl6->saddr, 16);
    std::memcpy(&pkt[24], &fl6->daddr, 16);
    pkt.insert(pkt.end(), seg.begin(), seg.end());
    w.queued.push_back(pkt);
    w.captured.push_back(pkt);
    // Extension headers are only counted, not written into pkt, so the receiver gets a plain TCP
    // segment.
    w.opt_lens.push_back(opt ? int(opt->opt_nflen + opt->opt_flen) : 0);
    consume_skb(skb);
    return 0;
}
