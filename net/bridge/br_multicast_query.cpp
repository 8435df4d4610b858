// IGMP and MLD snooping: the bridge's own queries. General, group and
// group-and-source queries built and sent out of a port or to the bridge
// itself, their timers and retransmissions, the wake-up call (echo requests
// to the hosts behind a port after an MLD query), the router ports, the
// querier election and the querier and router settings, and the timers of
// bridge and port contexts set up and stopped.
//
// Everything here runs under the bridge's multicast lock but the context
// set-up and stop calls, which wait for the timers, and the wake-up timer,
// which reads the FDB entry under RCU.
#include <orvek/addrconf.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/if_vlan.h>
#include <orvek/igmp.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/netfilter.h>
#include <orvek/netlink.h>
#include <orvek/nh_fields.h>
#include <orvek/nlattr.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/seqlock.h>
#include <orvek/switchdev.h>

#include "br_multicast_internal.h"

namespace orvek {

// ---- Queries ----

namespace {

// The 8-bit IGMPv3 code for a value in tenths of a second: exact below 128,
// else the floating-point form (exponent 3 bits, mantissa 4 bits), rounded
// down and saturated at the largest code.
u8 igmpv3_code(unsigned long v)
{
    // Seven bits hold small values as they are, so the default query interval of 125 seconds goes
    // out as 125, while 128 is the first value that needs the floating-point form.
    if (v < 128)
        return u8(v);
    unsigned exp = 0;
    // v is at least 128 here, so the shifted value starts at 16 or more, and the loop stops once
    // it fits five bits. The mantissa therefore has bit 4 set, which the receiver implies and the
    // mask below drops. For v = 1000, the shifts give 125, 62, 31, so exp is 2 and the code is
    // 0xaf, which reads back as 31 << 5 = 992.
    while ((v >> (exp + 3)) > 0x1f && exp < 7)
        exp++;
    unsigned long mant = v >> (exp + 3);
    // Reached with exp at 7 and v of 32768 or more. Without this check the mask would cut high
    // bits and turn a huge value into a small one.
    if (mant > 0x1f)
        return 0xff;
    return u8(0x80 | (exp << 4) | (mant & 0x0f));
}

// The 16-bit MLDv2 code for a value in milliseconds (exponent 3 bits,
// mantissa 12 bits), rounded down and saturated.
u16 mldv2_code(unsigned long v)
{
    if (v < 32768)
        return u16(v);
    unsigned exp = 0;
    // Same scheme with a 13-bit mantissa whose top bit is implied. 40000 >> 3 is 5000, which fits
    // at once, so exp stays 0 and the code is 0x8000 | (5000 - 4096) = 0x8388, which reads back as
    // 5000 << 3 = 40000.
    while ((v >> (exp + 3)) > 0x1fff && exp < 7)
        exp++;
    unsigned long mant = v >> (exp + 3);
    if (mant > 0x1fff)
        return 0xffff;
    return u16(0x8000 | (exp << 12) | (mant & 0x0fff));
}

// Ethernet multicast addresses carry just the low 23 bits of an IPv4 group. The top nine bits are
// lost, so 32 groups share one MAC; the group 0xe0000001 gives 01:00:5e:00:00:01.
void ip_eth_mc_map4(be32 a, u8* mac)
{
    const u32 h = be32_to_cpu(a);
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5e;
    mac[3] = u8((h >> 16) & 0x7f);
    mac[4] = u8(h >> 8);
    mac[5] = u8(h);
}

// Whether a source of a port group goes into a group-and-source query: its
// timer lies beyond now + LMQT exactly when over_lmqt is asked, and it has
// retransmissions left.
bool src_listed(const net_bridge_group_src* ent, unsigned long lmqt_time, bool over_lmqt)
{
    // time_after is strict, so a timer that expires exactly at now + LMQT belongs to the second
    // kind of query, the one at or below LMQT. __grp_src_query_marked_and_rexmit relies on this
    // when it lowers timers to that very moment.
    return over_lmqt == time_after(ent->tmr.expires, lmqt_time) && ent->src_query_rexmit_cnt > 0;
}

// The sources of a query; each listed source uses up one retransmission,
// and *need_rexmit tells whether any still has one left.
unsigned count_query_srcs(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, bool with_srcs, bool over_lmqt)
{
    // General and plain group queries list no sources, whatever the port group holds.
    if (!pg || !with_srcs)
        return 0;
    const unsigned long lmqt_time = jiffies + br_multicast_lmqt(brmctx);
    unsigned n = 0;
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node)
        n += src_listed(ent, lmqt_time, over_lmqt);
    return n;
}

// Writes the addresses back to back and charges one retransmission per source written.
// *need_rexmit is set but not cleared here, so a caller that passes it must start it at false.
void put_query_srcs(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, bool over_lmqt, u8* out,
                    unsigned addr_len, bool* need_rexmit)
{
    const unsigned long lmqt_time = jiffies + br_multicast_lmqt(brmctx);
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node) {
        if (!src_listed(ent, lmqt_time, over_lmqt))
            continue;
        memcpy(out, &ent->addr.src, addr_len);
        out += addr_len;
        ent->src_query_rexmit_cnt--;
        if (need_rexmit && ent->src_query_rexmit_cnt)
            *need_rexmit = true;
    }
}

// Builds a complete Ethernet frame with an IPv4 header and the IGMP message, which the caller then
// owns. Null means either that no memory was available or that a group-and-source query had no
// source to list. Version 2 has no source list, so with that version with_srcs yields a plain
// group query and spends no source retransmissions.
sk_buff* br_ip4_multicast_alloc_query(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, be32 ip_dst,
                                      be32 group, bool with_srcs, bool over_lmqt, bool sflag, bool* need_rexmit)
{
    net_bridge* br = brmctx->br;
    const bool v3 = brmctx->multicast_igmp_version == 3;
    const unsigned nsrcs = v3 ? count_query_srcs(brmctx, pg, with_srcs, over_lmqt) : 0;
    // A version 3 query for a group with an empty source list is a group query, which asks about
    // the whole group. Sending it here would ask the wrong question, so nothing is sent.
    if (pg && with_srcs && v3 && !nsrcs)
        return nullptr;
    // Version 3 with two sources takes 12 + 8 = 20 bytes of IGMP, and with 14 bytes of Ethernet
    // and 24 of IPv4 header the frame is 58 bytes. Version 2 takes 8 bytes of IGMP.
    const unsigned igmp_len = v3 ? unsigned(sizeof(igmpv3_query)) + 4 * nsrcs : unsigned(sizeof(igmphdr));
    const unsigned len = ETH_HLEN + 24 + igmp_len;
    // The allocation may not sleep, since queries are built in timers and under the multicast
    // lock.
    sk_buff* skb = __netdev_alloc_skb_ip_align(br->dev, len, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->protocol = P_IP;
    BR_INPUT_SKB_CB(skb)->igmp = IGMP_HOST_MEMBERSHIP_QUERY;
    skb_reset_mac_header(skb);
    u8* d = static_cast<u8*>(skb_put(skb, len));
    // Fields not written below stay zero: the IP identification, the reserved bytes and above all
    // both checksum fields, which have to be zero while the sums are computed.
    memset(d, 0, len);
    auto* eth = reinterpret_cast<ethhdr*>(d);
    ip_eth_mc_map4(ip_dst, eth->h_dest);
    memcpy(eth->h_source, br->dev->dev_addr, ETH_ALEN);
    eth->h_proto = P_IP;
    skb_set_network_header(skb, ETH_HLEN);
    auto* iph = reinterpret_cast<iphdr*>(d + ETH_HLEN);
    u8* ip = d + ETH_HLEN;
    // Version 4 with a header of six 32-bit words: 20 fixed bytes and the 4-byte Router Alert
    // option written at offset 20. The checksum below covers the same six words.
    ip[0] = 0x46;
    ip[1] = 0xc0;
    put_unaligned_be16(u16(len - ETH_HLEN), ip + 2);
    put_unaligned_be16(0x4000, ip + 6);
    // A time to live of 1 keeps the query on the local link.
    ip[8] = 1;
    ip[9] = IPPROTO_IGMP;
    // Without the option the query carries the zero address. That address is later stored as the
    // bridge's own querier address, and br_ip4_multicast_select_querier lets whoever asks next
    // replace a stored zero.
    be32 saddr = br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR) ? inet_select_addr(br->dev, be32{}, RT_SCOPE_LINK) : be32{};
    memcpy(ip + 12, &saddr, 4);
    memcpy(ip + 16, &ip_dst, 4);
    put_unaligned_be32(0x94040000u, ip + 20);
    {
        const u16 c = ip_fast_csum(ip, 6);
        memcpy(ip + 10, &c, 2);
    }
    (void)iph;
    skb_set_transport_header(skb, ETH_HLEN + 24);
    u8* ig = d + ETH_HLEN + 24;
    // A group query wants a quick answer because a member may just have left, so it carries the
    // short last-member interval. With the defaults that is HZ, or 10 tenths; a general query
    // carries 10 * HZ, or 100 tenths.
    const unsigned long ival = group != be32{} ? brmctx->multicast_last_member_interval
                                     : brmctx->multicast_query_response_interval;
    const unsigned long tenths = ival * 10 / HZ;
    ig[0] = IGMP_HOST_MEMBERSHIP_QUERY;
    memcpy(ig + 4, &group, 4);
    if (v3) {
        ig[1] = igmpv3_code(tenths);
        // Bit 3 is the S flag, which tells other routers not to lower their timers on this query.
        // The low three bits are the robustness value 2, so a query with the flag has 0x0a here.
        ig[8] = u8((sflag ? 0x08 : 0) | 2);
        // This field uses the same 8-bit code as the response time but counts whole seconds, hence
        // the division by HZ alone.
        ig[9] = igmpv3_code(brmctx->multicast_query_interval / HZ);
        put_unaligned_be16(u16(nsrcs), ig + 10);
        if (nsrcs)
            put_query_srcs(brmctx, pg, over_lmqt, ig + 12, 4, need_rexmit);
    } else {
        // The version 2 field holds at most 25.5 s.
        ig[1] = u8(min(tenths, 255ul));
    }
    {
        put_unaligned_be16(csum_fold(csum_partial(ig, int(igmp_len), 0)), ig + 2);
    }
    return skb;
}

// The MLD counterpart of br_ip4_multicast_alloc_query, with the same rules on null and on source
// lists. It also fails when the bridge has no usable IPv6 source address. no_delay is for the
// wake-up call, whose host is to answer at once.
sk_buff* br_ip6_multicast_alloc_query(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg,
                                      const in6_addr* ip6_dst, const in6_addr* group, bool with_srcs,
                                      bool over_lmqt, bool sflag, bool* need_rexmit, bool no_delay = false)
{
    net_bridge* br = brmctx->br;
    const bool v2 = brmctx->multicast_mld_version == 2;
    const unsigned nsrcs = v2 ? count_query_srcs(brmctx, pg, with_srcs, over_lmqt) : 0;
    if (pg && with_srcs && v2 && !nsrcs)
        return nullptr;
    const unsigned mld_len = v2 ? unsigned(sizeof(mld2_query)) + 16 * nsrcs : unsigned(sizeof(mld_msg));
    const unsigned len = ETH_HLEN + sizeof(ipv6hdr) + 8 + mld_len;
    in6_addr saddr{};
    // The outcome is kept in BROPT_HAS_IPV6_ADDR, which br_multicast_querier_exists reads: a
    // bridge without an address can send no MLD query and so does not count as an MLD querier. The
    // flag is set again by the next query that finds an address.
    if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, ip6_dst, 0, &saddr)) {
        br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, false);
        return nullptr;
    }
    br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, true);
    sk_buff* skb = __netdev_alloc_skb_ip_align(br->dev, len, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->protocol = P_IPV6;
    BR_INPUT_SKB_CB(skb)->igmp = ICMPV6_MGM_QUERY;
    skb_reset_mac_header(skb);
    u8* d = static_cast<u8*>(skb_put(skb, len));
    memset(d, 0, len);
    auto* eth = reinterpret_cast<ethhdr*>(d);
    // An IPv6 multicast MAC is 33:33 followed by the last four bytes of the destination address.
    eth->h_dest[0] = 0x33;
    eth->h_dest[1] = 0x33;
    memcpy(eth->h_dest + 2, ip6_dst->s6_addr + 12, 4);
    memcpy(eth->h_source, br->dev->dev_addr, ETH_ALEN);
    eth->h_proto = P_IPV6;
    skb_set_network_header(skb, ETH_HLEN);
    u8* ip = d + ETH_HLEN;
    put_unaligned_be32(0x60000000u, ip);
    // The IPv6 payload length counts the 8-byte hop-by-hop header as well as the MLD message. A
    // version 1 query has 8 + 24 = 32 here.
    put_unaligned_be16(u16(8 + mld_len), ip + 4);
    ip[6] = 0;  // hop-by-hop options
    ip[7] = 1;
    memcpy(ip + 8, &saddr, 16);
    memcpy(ip + 24, ip6_dst, 16);
    u8* hbh = ip + 40;
    hbh[0] = NEXTHDR_ICMP;
    // The extension header's length is given in units of 8 bytes beyond the first 8, so 0 means
    // exactly the 8 bytes set aside for it.
    hbh[1] = 0;
    hbh[2] = 5;  // router alert
    hbh[3] = 2;
    hbh[4] = 0;
    hbh[5] = 0;
    // Router alert value 0 (MLD), then two Pad1 bytes (0).
    skb_set_transport_header(skb, ETH_HLEN + 48);
    u8* m = hbh + 8;
    const unsigned long ival = ipv6_addr_any(group) ? brmctx->multicast_query_response_interval
                                                    : brmctx->multicast_last_member_interval;
    // A query that asks for an answer at once (the wake-up call's) has
    // no response delay.
    const unsigned long ms = no_delay ? 0 : jiffies_to_msecs(ival);
    m[0] = ICMPV6_MGM_QUERY;
    if (v2) {
        put_unaligned_be16(mldv2_code(ms), m + 4);
        memcpy(m + 8, group, 16);
        m[24] = u8((sflag ? 0x08 : 0) | 2);
        m[25] = igmpv3_code(brmctx->multicast_query_interval / HZ);
        put_unaligned_be16(u16(nsrcs), m + 26);
        if (nsrcs)
            put_query_srcs(brmctx, pg, over_lmqt, m + 28, 16, need_rexmit);
    } else {
        // The version 1 field holds at most 65.535 s.
        put_unaligned_be16(u16(min(ms, 65535ul)), m + 4);
        memcpy(m + 8, group, 16);
    }
    // The sum covers the pseudo header and the MLD message. Its length is mld_len, without the
    // hop-by-hop bytes, and the next header is ICMPv6 although the IPv6 header itself names the
    // options first.
    const __wsum sum = csum_ipv6_nofold(&saddr, ip6_dst, mld_len, NEXTHDR_ICMP, csum_partial(m, int(mld_len), 0));
    {
        put_unaligned_be16(csum_fold(sum), m + 2);
    }
    return skb;
}

// The echo identifier of wake-up calls; only replies carrying it are
// answered with a unicast query.
constexpr u16 BR_WAKEUPCALL_ECHO_ID = 0xEC6B;

// 14 bytes of Ethernet, 40 of IPv6 and 8 of ICMPv6 echo header; the echo carries no data.
constexpr unsigned BR_WAKEUPCALL_FRAME_LEN = 62;

// fe80::/64 with the modified EUI-64 interface identifier of a MAC.
in6_addr br_wakeupcall_ll_addr(const u8* mac)
{
    in6_addr a{};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    // The modified form flips the universal/local bit, so a first MAC byte of 0x52 becomes 0x50.
    // The bytes ff and fe then go between the two halves of the MAC.
    a.s6_addr[8] = mac[0] ^ 0x02;
    a.s6_addr[9] = mac[1];
    a.s6_addr[10] = mac[2];
    a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 0xfe;
    a.s6_addr[13] = mac[3];
    a.s6_addr[14] = mac[4];
    a.s6_addr[15] = mac[5];
    return a;
}

// After an MLD query went out of a port with the option: each host behind
// the port (learned without a VLAN) gets its echo requests within 3/4 of
// the query's response time. A pending timer keeps its earlier expiry.
// Local entries are skipped: one can lose its port before it fires.
void br_multicast_schedule_wakeupcalls(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                       const in6_addr* group)
{
    const unsigned long intvl = ipv6_addr_any(group) ? brmctx->multicast_query_response_interval
                                                     : brmctx->multicast_last_member_interval;
    // Three quarters of the interval, split so that the multiplication works on small numbers. For
    // 10 ticks, 10 / 4 * 3 = 6 plus 2 * 3 / 4 = 1 gives 7, the same as 7.5 rounded down. The
    // random delay then lies between 0 and 6.
    const u32 range = u32(intvl / 4 * 3 + (intvl % 4) * 3 / 4);
    net_bridge_fdb_entry* fdb;
    rcu_read_guard rcu;
    hlist_for_each_entry_rcu(fdb, &brmctx->br->fdb_list, fdb_node) {
        // The pointer is read once, because the entry can move to another port or lose its port
        // while the list is walked without its lock.
        const net_bridge_port* dst = READ_ONCE(fdb->dst);
        if (!dst || dst->dev != pmctx->port->dev || fdb->key.vlan_id || test_bit(BR_FDB_LOCAL, &fdb->flags))
            continue;
        // An interval of 0 or 1 tick leaves no room to spread: now.
        const unsigned long delay = range ? __get_random_u32_below(range) : 0;
        timer_reduce(&fdb->wakeupcall_timer, jiffies + delay);
    }
}

// A query of a VLAN context leaves tagged unless its VLAN entry is untagged.
void __br_multicast_query_handle_vlan(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                      sk_buff* skb)
{
    // A port-VLAN context decides first, since the same VLAN may be tagged on one port and
    // untagged on another. The bridge's own entry counts only for a context without a port VLAN.
    // The tag is kept beside the frame, so the header offsets used by the callers stay the same.
    net_bridge_vlan* vlan = nullptr;
    if (pmctx && br_multicast_port_ctx_is_vlan(pmctx))
        vlan = pmctx->vlan;
    else if (br_multicast_ctx_is_vlan(brmctx))
        vlan = brmctx->vlan;
    if (vlan && !(vlan->flags & BRIDGE_VLAN_INFO_UNTAGGED))
        __vlan_hwaccel_put_tag(skb, brmctx->br->vlan_proto, vlan->vid);
}

// Takes over the frame and passes it through the bridge's local-out netfilter hook to the transmit
// path. The callers set skb->dev and pull the Ethernet header first.
void br_wakeupcall_xmit(sk_buff* skb)
{
    NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev,
            br_dev_queue_push_xmit);
}

}  // namespace

void __br_multicast_send_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                               net_bridge_port_group* pg, const br_ip* ip_dst, const br_ip* group, bool with_srcs,
                               bool sflag, bool* need_rexmit)
{
    if (!br_multicast_ctx_should_use(brmctx, pmctx) || !br_multicast_ctx_matches_vlan_snooping(brmctx))
        return;
    // With the S flag the first pass takes the sources above LMQT; without it there is one pass,
    // for those at or below it.
    bool over_lmqt = sflag;
again:
    sk_buff* skb = nullptr;
    // Without ip_dst the query goes to all hosts on the link, which is where general queries are
    // sent.
    if (group->proto == P_IP)
        skb = br_ip4_multicast_alloc_query(brmctx, pg, ip_dst ? ip_dst->dst.ip4 : cpu_to_be32(0xe0000001u),
                                           group->dst.ip4, with_srcs, over_lmqt, sflag, need_rexmit);
    else if (group->proto == P_IPV6) {
        in6_addr all{};
        all.s6_addr[0] = 0xff;
        all.s6_addr[1] = 0x02;
        all.s6_addr[15] = 1;
        skb = br_ip6_multicast_alloc_query(brmctx, pg, ip_dst ? &ip_dst->dst.ip6 : &all, &group->dst.ip6,
                                           with_srcs, over_lmqt, sflag, need_rexmit);
    }
    net_bridge* br = brmctx->br;
    if (skb)
        __br_multicast_query_handle_vlan(brmctx, pmctx, skb);
    if (pmctx) {
        if (skb) {
            skb->dev = pmctx->port->dev;
            // skb->len still includes the Ethernet header, so it is added to both limits. A query
            // that is too long is dropped whole, yet its sources have already used up a
            // retransmission.
            if (skb->len > pmctx->port->dev->mtu + ETH_HLEN || skb->len > br->dev->mtu + ETH_HLEN) {
                kfree_skb(skb);
            } else {
                // Counting comes before the hook, because the frame belongs to the netfilter and
                // transmit path after that.
                br_multicast_count(br, pmctx->port, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_TX);
                skb_pull(skb, ETH_HLEN);
                NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev,
                        br_dev_queue_push_xmit);
                if (group->proto == P_IPV6 && READ_ONCE(pmctx->port->multicast_wakeupcall))
                    br_multicast_schedule_wakeupcalls(brmctx, pmctx, &group->dst.ip6);
            }
        }
        // This sits outside the test for a frame on purpose: when no source lies above LMQT the
        // first pass builds nothing, but the sources at or below it still need their query.
        // Clearing over_lmqt limits the function to one repeat.
        if (over_lmqt && with_srcs && sflag) {
            over_lmqt = false;
            goto again;
        }
    } else if (skb) {
        // The bridge's own query: its source becomes the selected querier.
        if (group->proto == P_IP) {
            br_mcast_querier* q = &brmctx->ip4_querier;
            // br_multicast_read_querier copies the address without the multicast lock, so the
            // write is bracketed by the sequence count and a reader that overlaps it tries again.
            // The address is taken from the finished frame, which has to happen before netif_rx
            // gives the frame away.
            write_seqcount_begin(&q->seq);
            memcpy(&q->addr.src.ip4, skb->data + ETH_HLEN + 12, 4);
            write_seqcount_end(&q->seq);
        } else {
            br_mcast_querier* q = &brmctx->ip6_querier;
            write_seqcount_begin(&q->seq);
            memcpy(&q->addr.src.ip6, skb->data + ETH_HLEN + 8, 16);
            write_seqcount_end(&q->seq);
        }
        // Counted as received, because the bridge device takes this query in as if it had arrived
        // from the network.
        br_multicast_count(br, nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_RX);
        skb->protocol = eth_type_trans(skb, br->dev);
        netif_rx(skb);
    }
}

namespace {

// Sends a general query and arms the timer for the next one. The address family follows from which
// own_query was passed: the context's ip4_own_query means IGMP, otherwise MLD. When the bridge is
// no querier, or another one is present, it returns without arming the timer, and
// br_multicast_start_querier has to set the queries going again.
void br_multicast_send_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                             br_mcast_own_query* own_query)
{
    if (!br_multicast_ctx_should_use(brmctx, pmctx) || !br_opt_get(brmctx->br, BROPT_MULTICAST_ENABLED) ||
        !brmctx->multicast_querier)
        return;
    br_ip br_group{};
    br_mcast_other_query* other;
    if (pmctx ? own_query == &pmctx->ip4_own_query : own_query == &brmctx->ip4_own_query) {
        other = &brmctx->ip4_other_query;
        br_group.proto = P_IP;
    } else {
        other = &brmctx->ip6_other_query;
        br_group.proto = P_IPV6;
    }
    if (timer_pending(&other->tmr))
        return;
    if (!pmctx) {
        br_mcast_querier* q = br_group.proto == P_IP ? &brmctx->ip4_querier : &brmctx->ip6_querier;
        // A nonzero port means the record still names another querier heard on that port. It is
        // cleared before the own query stores the bridge's address, so readers do not pair the old
        // port with the new address.
        if (q->port_ifidx) {
            write_seqcount_begin(&q->seq);
            q->port_ifidx = 0;
            memset(&q->addr.src, 0, sizeof(q->addr.src));
            write_seqcount_end(&q->seq);
        }
    }
    __br_multicast_send_query(brmctx, pmctx, nullptr, nullptr, &br_group);
    // The timer is armed even if no frame could be built, so a failed query is made up for by the
    // next. With the defaults the first expiry raises startup_sent to 1 and the next query follows
    // after 31.25 seconds; the second raises it to 2, and from then on the interval is 125
    // seconds.
    const unsigned long t = jiffies + (own_query->startup_sent < brmctx->multicast_startup_query_count
                                           ? brmctx->multicast_startup_query_interval
                                           : brmctx->multicast_query_interval);
    mod_timer(&own_query->tmr, t);
}

void br_multicast_query_expired(net_bridge_mcast_ctx* brmctx, br_mcast_own_query* query)
{
    spin_guard g(&brmctx->br->multicast_lock);
    // Checked under the lock, because snooping in this VLAN may have been switched off while the
    // callback waited for it.
    if (br_multicast_ctx_vlan_disabled(brmctx))
        return;
    // The counter stops at the configured count, so it cannot wrap round and start the short
    // intervals again.
    if (query->startup_sent < brmctx->multicast_startup_query_count)
        query->startup_sent++;
    br_multicast_send_query(brmctx, nullptr, query);
}

// A timer callback receives nothing but its timer. Each address family has its own wrapper, which
// finds the enclosing context from the member the timer is embedded in and passes on the matching
// query.
void br_ip4_multicast_query_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip4_own_query.tmr);
    br_multicast_query_expired(c, &c->ip4_own_query);
}

void br_ip6_multicast_query_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip6_own_query.tmr);
    br_multicast_query_expired(c, &c->ip6_own_query);
}

void br_multicast_port_query_expired(net_bridge_mcast_port_ctx* pmctx, br_mcast_own_query* query)
{
    net_bridge* br = pmctx->port->br;
    spin_guard g(&br->multicast_lock);
    // A stopped port sends nothing and does not arm its timer again; br_multicast_enable_query
    // restarts its queries.
    if (br_multicast_port_ctx_state_stopped(pmctx))
        return;
    net_bridge_mcast_ctx* brmctx = br_multicast_bridge_ctx(pmctx);
    if (query->startup_sent < brmctx->multicast_startup_query_count)
        query->startup_sent++;
    br_multicast_send_query(brmctx, pmctx, query);
}

void br_ip4_multicast_port_query_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip4_own_query.tmr);
    br_multicast_port_query_expired(p, &p->ip4_own_query);
}

void br_ip6_multicast_port_query_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip6_own_query.tmr);
    br_multicast_port_query_expired(p, &p->ip6_own_query);
}

}  // namespace

// ---- Group and group-and-source queries for a port group ----

namespace {

br_mcast_other_query* other_query_of(net_bridge_mcast_ctx* brmctx, const br_ip* key)
{
    return key->proto == P_IP ? &brmctx->ip4_other_query : &brmctx->ip6_other_query;
}

// Whether this bridge is the one to ask: its querier is on and no other querier of the group's
// address family has been heard within the querier interval.
bool querier_active(net_bridge_mcast_ctx* brmctx, const net_bridge_port_group* pg)
{
    return brmctx->multicast_querier && !timer_pending(&other_query_of(brmctx, &pg->key.addr)->tmr);
}

void rexmit_soon(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg)
{
    const unsigned long t = jiffies + brmctx->multicast_last_member_interval;
    // Brings the retransmission forward or starts it, but does not postpone one that is due
    // sooner. Repeated leaves therefore cannot keep pushing the query back.
    if (!timer_pending(&pg->rexmit_timer) || time_after(pg->rexmit_timer.expires, t))
        mod_timer(&pg->rexmit_timer, t);
}

}  // namespace

// Called after the record steps have marked sources with BR_SGRP_F_SEND. It takes the marks off,
// cuts the sources' timers to LMQT and, if this bridge is the querier, asks for them. A source no
// host answers for then runs out after LMQT.
void __grp_src_query_marked_and_rexmit(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                       net_bridge_port_group* pg)
{
    net_bridge* br = brmctx->br;
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    const unsigned long lmqt_time = jiffies + br_multicast_lmqt(brmctx);
    const bool active = querier_active(brmctx, pg);
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &pg->src_list, node) {
        if (!(ent->flags & BR_SGRP_F_SEND))
            continue;
        ent->flags &= u8(~BR_SGRP_F_SEND);
        // In jiffies order: across the counter's wrap a later expiry is
        // numerically smaller.
        if (time_after(ent->tmr.expires, lmqt_time)) {
            if (active)
                ent->src_query_rexmit_cnt = u8(brmctx->multicast_last_member_count);
            // The timer is lowered even when another querier does the asking, since the answer is
            // due in the same time. With the defaults LMQT is 2 * HZ: a source with 200 seconds
            // left drops to 2, gets two transmissions, uses one in the query below and the other
            // in br_multicast_port_group_rexmit.
            mod_timer(&ent->tmr, lmqt_time);
        }
    }
    if (!active)
        return;
    __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, true, true, nullptr);
    rexmit_soon(brmctx, pg);
}

void __br_grp_send_query_and_rexmit(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                 net_bridge_port_group* pg)
{
    net_bridge* br = brmctx->br;
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    if (querier_active(brmctx, pg)) {
        // One less than the configured count, because the first query goes out on the next line.
        // The default of 2 leaves one for the retransmission timer.
        pg->grp_query_rexmit_cnt = u8(brmctx->multicast_last_member_count - 1);
        __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, false, false, nullptr);
        rexmit_soon(brmctx, pg);
    }
    const unsigned long t = jiffies + br_multicast_lmqt(brmctx);
    // Only an EXCLUDE-mode group lives by its own timer; in INCLUDE mode the sources' timers
    // decide. The timer is started if it was idle and shortened if it ran beyond LMQT, but not
    // extended, so a further leave does not prolong a membership that is about to end.
    if (pg->filter_mode == BR_MCAST_EXCLUDE && (!timer_pending(&pg->tmr) || time_after(pg->tmr.expires, t)))
        mod_timer(&pg->tmr, t);
}

void br_multicast_port_group_rexmit(timer* t)
{
    auto* pg = container_of(t, net_bridge_port_group, rexmit_timer);
    net_bridge* br = pg->key.port->br;
    spin_guard g(&br->multicast_lock);
    // The port group may have been deleted while this callback waited for the lock. Being off the
    // port's mglist shows that, and the record stays valid until its timers are shut down.
    if (!netif_running(br->dev) || hlist_unhashed(&pg->mglist) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    net_bridge_mcast_port_ctx* pmctx = br_multicast_pg_to_port_ctx(pg);
    if (!pmctx)
        return;
    net_bridge_mcast_ctx* brmctx = br_multicast_bridge_ctx(pmctx);
    if (!brmctx->multicast_querier || timer_pending(&other_query_of(brmctx, &pg->key.addr)->tmr))
        return;
    // Two kinds of retransmission share this timer. A pending group query goes first, followed by
    // the group-and-source query for the sources that still have transmissions left.
    if (pg->grp_query_rexmit_cnt) {
        pg->grp_query_rexmit_cnt--;
        __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, false, true, nullptr);
    }
    bool need_rexmit = false;
    __br_multicast_send_query(brmctx, pmctx, pg, &pg->key.addr, &pg->key.addr, true, false, &need_rexmit);
    // Armed again only while something is left to send, so the chain ends by itself once both
    // kinds of counter are used up.
    if (pg->grp_query_rexmit_cnt || need_rexmit)
        mod_timer(&pg->rexmit_timer, jiffies + brmctx->multicast_last_member_interval);
}

// ---- Router ports ----

namespace {

void br_port_mc_router_state_change(net_bridge_port* p, bool is_mc_router)
{
    switchdev_attr attr{};
    attr.orig_dev = p->dev;
    attr.id = SWITCHDEV_ATTR_ID_PORT_MROUTER;
    // The change is deferred because the callers hold the multicast lock, where a driver that may
    // sleep cannot be called. The result is ignored: snooping in software goes on whether or not
    // the hardware follows.
    attr.flags = SWITCHDEV_F_DEFER;
    attr.u.mrouter = is_mc_router;
    (void)switchdev_port_attr_set(p->dev, &attr, nullptr);
}

void br_mc_router_state_change(net_bridge* br, bool is_mc_router)
{
    switchdev_attr attr{};
    attr.orig_dev = br->dev;
    attr.id = SWITCHDEV_ATTR_ID_BRIDGE_MROUTER;
    attr.flags = SWITCHDEV_F_DEFER;
    attr.u.mrouter = is_mc_router;
    (void)switchdev_port_attr_set(br->dev, &attr, nullptr);
}

}  // namespace

// Puts the port context on one family's router list, which is kept in descending order of the
// port's address in memory. Calling it for a context already listed changes nothing. With ports at
// 0x30 and 0x10 listed, a port at 0x20 finds slot at 0x30 and goes in behind it.
void br_multicast_add_router(net_bridge_mcast_port_ctx* pmctx, hlist_node* rlist, hlist_head* mc_router_list)
{
    if (!hlist_unhashed(rlist))
        return;
    hlist_node* slot = nullptr;
    for (hlist_node* n = mc_router_list->first; n; n = n->next) {
        // A context has one node per address family, and which one this list links follows from
        // rlist. The matching offset has to be subtracted, or the result would not point at the
        // start of the context.
        auto* c = reinterpret_cast<net_bridge_mcast_port_ctx*>(
            reinterpret_cast<char*>(n) - (rlist == &pmctx->ip4_rlist ? offsetof(net_bridge_mcast_port_ctx, ip4_rlist)
                                                                     : offsetof(net_bridge_mcast_port_ctx, ip6_rlist)));
        if (uintptr_t(c->port) <= uintptr_t(pmctx->port))
            break;
        slot = n;
    }
    if (slot)
        hlist_add_behind_rcu(rlist, slot);
    else
        hlist_add_head_rcu(rlist, mc_router_list);
    // Listeners and the hardware know one router state per port, not one per family. They are told
    // when the port joins its first list; br_multicast_rport_del_notify is the counterpart when it
    // leaves its last.
    hlist_node* other = rlist == &pmctx->ip4_rlist ? &pmctx->ip6_rlist : &pmctx->ip4_rlist;
    if (hlist_unhashed(other)) {
        br_rtr_notify(pmctx->port->br->dev, pmctx, RTM_NEWMDB);
        br_port_mc_router_state_change(pmctx->port, true);
    }
}

namespace {

void br_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, timer* t,
                              hlist_node* rlist, hlist_head* mc_router_list)
{
    const unsigned long now = jiffies;
    if (!netif_running(brmctx->br->dev))
        return;
    if (!pmctx) {
        if (br_multicast_ctx_vlan_disabled(brmctx))
            return;
        if (brmctx->multicast_router == MDB_RTR_TYPE_TEMP_QUERY) {
            // The state changes only if neither family's timer was running. The test has to come
            // before mod_timer, which makes one of them pending.
            if (!timer_pending(&brmctx->ip4_mc_router_timer) && !timer_pending(&brmctx->ip6_mc_router_timer))
                br_mc_router_state_change(brmctx->br, true);
            mod_timer(t, now + brmctx->multicast_querier_interval);
        }
        return;
    }
    // A disabled port does not become a router port by being asked, and a permanent one is on the
    // lists already and must not get a timer that would end that.
    if (br_multicast_port_ctx_state_disabled(pmctx) || pmctx->multicast_router == MDB_RTR_TYPE_DISABLED ||
        pmctx->multicast_router == MDB_RTR_TYPE_PERM)
        return;
    br_multicast_add_router(pmctx, rlist, mc_router_list);
    mod_timer(t, now + brmctx->multicast_querier_interval);
}

}  // namespace

void br_ip4_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx)
{
    if (pmctx)
        br_multicast_mark_router(brmctx, pmctx, &pmctx->ip4_mc_router_timer, &pmctx->ip4_rlist,
                                 &brmctx->ip4_mc_router_list);
    else
        br_multicast_mark_router(brmctx, nullptr, &brmctx->ip4_mc_router_timer, nullptr, nullptr);
}

void br_ip6_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx)
{
    if (pmctx)
        br_multicast_mark_router(brmctx, pmctx, &pmctx->ip6_mc_router_timer, &pmctx->ip6_rlist,
                                 &brmctx->ip6_mc_router_list);
    else
        br_multicast_mark_router(brmctx, nullptr, &brmctx->ip6_mc_router_timer, nullptr, nullptr);
}

// Called after a node was taken off a list. While the other family still lists the port it remains
// a router port, and nothing is reported.
void br_multicast_rport_del_notify(net_bridge_mcast_port_ctx* pmctx)
{
    if (!hlist_unhashed(&pmctx->ip4_rlist) || !hlist_unhashed(&pmctx->ip6_rlist))
        return;
    br_rtr_notify(pmctx->port->br->dev, pmctx, RTM_DELMDB);
    br_port_mc_router_state_change(pmctx->port, false);
    // The temporary setting lasts for one term: once it has run out, the port goes back to
    // learning from queries.
    if (pmctx->multicast_router == MDB_RTR_TYPE_TEMP)
        pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
}

// The result tells the caller whether the port was listed at all, and so whether a notification
// may be due. The node is left marked as unlisted, which is what the tests in
// br_multicast_add_router rely on.
bool br_multicast_rport_del(hlist_node* rlist)
{
    if (hlist_unhashed(rlist))
        return false;
    hlist_del_init_rcu(rlist);
    return true;
}

namespace {

void br_multicast_router_expired(net_bridge_mcast_port_ctx* pmctx, timer* t, hlist_node* rlist)
{
    spin_guard g(&pmctx->port->br->multicast_lock);
    // A timer that is pending again was renewed by a new query while this callback waited for the
    // lock, so the port keeps its place.
    if (pmctx->multicast_router == MDB_RTR_TYPE_DISABLED || pmctx->multicast_router == MDB_RTR_TYPE_PERM ||
        timer_pending(t))
        return;
    if (br_multicast_rport_del(rlist))
        br_multicast_rport_del_notify(pmctx);
}

void br_ip4_multicast_router_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip4_mc_router_timer);
    br_multicast_router_expired(p, t, &p->ip4_rlist);
}

void br_ip6_multicast_router_expired(timer* t)
{
    auto* p = container_of(t, net_bridge_mcast_port_ctx, ip6_mc_router_timer);
    br_multicast_router_expired(p, t, &p->ip6_rlist);
}

void br_multicast_local_router_expired(net_bridge_mcast_ctx* brmctx)
{
    spin_guard g(&brmctx->br->multicast_lock);
    // The bridge has one router state for both families, so the first timer to run out leaves it
    // alone and the last one ends it.
    if (brmctx->multicast_router == MDB_RTR_TYPE_DISABLED || brmctx->multicast_router == MDB_RTR_TYPE_PERM ||
        timer_pending(&brmctx->ip4_mc_router_timer) || timer_pending(&brmctx->ip6_mc_router_timer))
        return;
    br_mc_router_state_change(brmctx->br, false);
}

void br_ip4_multicast_local_router_expired(timer* t)
{
    br_multicast_local_router_expired(container_of(t, net_bridge_mcast_ctx, ip4_mc_router_timer));
}

void br_ip6_multicast_local_router_expired(timer* t)
{
    br_multicast_local_router_expired(container_of(t, net_bridge_mcast_ctx, ip6_mc_router_timer));
}

}  // namespace

// ---- Querier election ----

void br_multicast_open_query(br_mcast_own_query* q, bool snooping)
{
    q->startup_sent = 0;
    if (snooping)
        mod_timer(&q->tmr, jiffies);
}

void br_multicast_enable_query(br_mcast_own_query* q)
{
    q->startup_sent = 0;
    // A result below zero means the timer's callback is running now. It may be waiting for the
    // lock held here, so waiting for it would deadlock; it sends the query itself afterwards.
    // timer_delete then succeeds only if the timer was armed anew, in which case it is set to fire
    // now.
    if (try_to_del_timer_sync(&q->tmr) >= 0 || timer_delete(&q->tmr))
        mod_timer(&q->tmr, jiffies);
}

namespace {

// Restarts one family's general queries, for the bridge itself and for its ports, with the startup
// count back at zero. For a VLAN context the ports' contexts of the same VID are used, and ports
// without that VLAN are passed over.
void br_multicast_start_querier(net_bridge_mcast_ctx* brmctx, br_mcast_own_query* query)
{
    net_bridge* br = brmctx->br;
    if (!br_multicast_ctx_matches_vlan_snooping(brmctx))
        return;
    br_multicast_open_query(query, br_opt_get(br, BROPT_MULTICAST_ENABLED));
    const bool ip4 = query == &brmctx->ip4_own_query;
    net_bridge_port* port;
    list_for_each_entry_rcu(port, &br->port_list, list) {
        net_bridge_mcast_port_ctx* pmctx;
        if (br_multicast_ctx_is_vlan(brmctx)) {
            // A stopped port is out for all of its VLANs, whatever the state of the VLAN context.
            if (br_multicast_port_ctx_state_stopped(&port->multicast_ctx))
                continue;
            pmctx = br_multicast_port_vlan_ctx(port, brmctx->vlan->vid);
            if (!pmctx)
                continue;
        } else {
            pmctx = &port->multicast_ctx;
        }
        if (br_multicast_port_ctx_state_stopped(pmctx))
            continue;
        br_multicast_enable_query(ip4 ? &pmctx->ip4_own_query : &pmctx->ip6_own_query);
    }
}

// Runs when no other querier has been heard for the querier interval: the bridge takes over the
// asking. br_multicast_send_query still checks whether the bridge's querier is switched on.
void br_multicast_querier_expired(net_bridge_mcast_ctx* brmctx, br_mcast_own_query* query)
{
    spin_guard g(&brmctx->br->multicast_lock);
    if (!netif_running(brmctx->br->dev) || !br_opt_get(brmctx->br, BROPT_MULTICAST_ENABLED) ||
        br_multicast_ctx_vlan_global_disabled(brmctx))
        return;
    br_multicast_start_querier(brmctx, query);
}

void br_ip4_multicast_querier_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip4_other_query.tmr);
    br_multicast_querier_expired(c, &c->ip4_own_query);
}

void br_ip6_multicast_querier_expired(timer* t)
{
    auto* c = container_of(t, net_bridge_mcast_ctx, ip6_other_query.tmr);
    br_multicast_querier_expired(c, &c->ip6_own_query);
}

// Nothing is to be done at this expiry. The timer is used for whether it is pending, which
// br_multicast_querier_exists reads.
void br_multicast_query_delay_expired(timer*) {}

void br_multicast_update_querier(br_mcast_querier* q, int ifidx, const br_ip* saddr)
{
    write_seqcount_begin(&q->seq);
    q->port_ifidx = ifidx;
    q->addr.src = saddr->src;
    write_seqcount_end(&q->seq);
}

}  // namespace

void br_multicast_update_other(net_bridge_mcast_ctx* brmctx, br_mcast_other_query* other, unsigned long max_delay)
{
    // The delay starts only with a newly present querier; one already known merely has its term
    // extended. The test comes first because the mod_timer below makes the timer pending. Until
    // the delay has run out, hosts may not have answered yet and br_multicast_querier_exists says
    // no.
    if (!timer_pending(&other->tmr))
        mod_timer(&other->delay_timer, jiffies + max_delay);
    mod_timer(&other->tmr, jiffies + brmctx->multicast_querier_interval);
}

bool br_ip4_multicast_select_querier(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, be32 saddr)
{
    // With neither an own query scheduled nor another querier present, the stored address belongs
    // to nobody active, so the sender wins whatever its address.
    if (!timer_pending(&brmctx->ip4_own_query.tmr) && !timer_pending(&brmctx->ip4_other_query.tmr))
        goto update;
    if (brmctx->ip4_querier.addr.src.ip4 == be32{})
        goto update;
    // Compared in host order so that the leading byte weighs most. On one subnet a sender ending
    // in 2 replaces a querier ending in 5, and one ending in 9 does not. Equality counts as a win,
    // so the selected querier's own later queries keep renewing it.
    if (be32_to_cpu(saddr) <= be32_to_cpu(brmctx->ip4_querier.addr.src.ip4))
        goto update;
    return false;
update: {
    br_ip a{};
    a.src.ip4 = saddr;
    // An interface index of 0 stands for the bridge itself, from which
    // __br_multicast_get_querier_port finds no port.
    br_multicast_update_querier(&brmctx->ip4_querier, pmctx ? pmctx->port->dev->ifindex : 0, &a);
    return true;
}
}

bool br_ip6_multicast_select_querier(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                     const in6_addr* saddr)
{
    if (!timer_pending(&brmctx->ip6_own_query.tmr) && !timer_pending(&brmctx->ip6_other_query.tmr))
        goto update;
    // IPv6 addresses lie in network order, most significant byte first, so a bytewise comparison
    // orders them as numbers.
    if (memcmp(saddr, &brmctx->ip6_querier.addr.src.ip6, 16) <= 0)
        goto update;
    return false;
update: {
    br_ip a{};
    a.src.ip6 = *saddr;
    br_multicast_update_querier(&brmctx->ip6_querier, pmctx ? pmctx->port->dev->ifindex : 0, &a);
    return true;
}
}

// ---- Context timers ----

void br_multicast_stop_ctx(net_bridge_mcast_ctx* c)
{
    timer_delete_sync(&c->ip4_mc_router_timer);
    // The other querier's timer goes before the own query's, since its callback arms the own query
    // through br_multicast_start_querier. In the reverse order the own query could be running
    // again after its deletion.
    timer_delete_sync(&c->ip4_other_query.tmr);
    timer_delete_sync(&c->ip4_other_query.delay_timer);
    timer_delete_sync(&c->ip4_own_query.tmr);
    timer_delete_sync(&c->ip6_mc_router_timer);
    timer_delete_sync(&c->ip6_other_query.tmr);
    timer_delete_sync(&c->ip6_other_query.delay_timer);
    timer_delete_sync(&c->ip6_own_query.tmr);
}

// Prepares a context that is not yet in use: defaults, empty router lists and timers that are set
// up but not started. Without a vlan it is the bridge's own context.
void br_multicast_ctx_init(net_bridge* br, net_bridge_vlan* vlan, net_bridge_mcast_ctx* c)
{
    c->br = br;
    c->vlan = vlan;
    c->multicast_last_member_count = 2;
    c->multicast_startup_query_count = 2;
    // With IGMPv2 and MLDv1 as the defaults, queries carry no source lists until a newer version
    // is set.
    c->multicast_igmp_version = 2;
    c->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
    c->multicast_mld_version = 1;
    c->multicast_last_member_interval = HZ;
    // The two long intervals follow from the others with a robustness of 2: 2 * 125 + 10 = 260
    // seconds for a membership, and 2 * 125 + 10 / 2 = 255 for another querier. Changing the query
    // interval does not adjust them.
    c->multicast_membership_interval = 260 * HZ;
    c->multicast_querier_interval = 255 * HZ;
    c->multicast_query_interval = 125 * HZ;
    c->multicast_query_response_interval = 10 * HZ;
    // Multiplied before dividing, which keeps the fraction: with HZ at 100 this is 3125 ticks, or
    // 31.25 seconds.
    c->multicast_startup_query_interval = 125 * HZ / 4;
    INIT_HLIST_HEAD(&c->ip4_mc_router_list);
    INIT_HLIST_HEAD(&c->ip6_mc_router_list);
    timer_setup(&c->ip4_mc_router_timer, br_ip4_multicast_local_router_expired, 0);
    timer_setup(&c->ip4_other_query.tmr, br_ip4_multicast_querier_expired, 0);
    timer_setup(&c->ip4_other_query.delay_timer, br_multicast_query_delay_expired, 0);
    timer_setup(&c->ip4_own_query.tmr, br_ip4_multicast_query_expired, 0);
    timer_setup(&c->ip6_mc_router_timer, br_ip6_multicast_local_router_expired, 0);
    timer_setup(&c->ip6_other_query.tmr, br_ip6_multicast_querier_expired, 0);
    timer_setup(&c->ip6_other_query.delay_timer, br_multicast_query_delay_expired, 0);
    timer_setup(&c->ip6_own_query.tmr, br_ip6_multicast_query_expired, 0);
    c->ip4_querier.addr = br_ip{};
    c->ip4_querier.addr.proto = P_IP;
    c->ip4_querier.port_ifidx = 0;
    c->ip4_querier.seq.sequence = 0;
    c->ip6_querier.addr = br_ip{};
    c->ip6_querier.addr.proto = P_IPV6;
    c->ip6_querier.port_ifidx = 0;
    c->ip6_querier.seq.sequence = 0;
}

void br_multicast_ctx_deinit(net_bridge_mcast_ctx* brmctx) { br_multicast_stop_ctx(brmctx); }

void br_multicast_port_ctx_init(net_bridge_port* port, net_bridge_vlan* vlan, net_bridge_mcast_port_ctx* pmctx)
{
    pmctx->port = port;
    pmctx->vlan = vlan;
    pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
    INIT_HLIST_NODE(&pmctx->ip4_rlist);
    INIT_HLIST_NODE(&pmctx->ip6_rlist);
    timer_setup(&pmctx->ip4_mc_router_timer, br_ip4_multicast_router_expired, 0);
    timer_setup(&pmctx->ip4_own_query.tmr, br_ip4_multicast_port_query_expired, 0);
    timer_setup(&pmctx->ip6_mc_router_timer, br_ip6_multicast_router_expired, 0);
    timer_setup(&pmctx->ip6_own_query.tmr, br_ip6_multicast_port_query_expired, 0);
    if (vlan) {
        // Groups learned in this VLAN before its context existed count.
        spin_bh_guard g(&port->br->multicast_lock);
        u32 n = 0;
        net_bridge_port_group* pg;
        hlist_for_each_entry(pg, &port->mglist, mglist)
            if (pg->key.addr.vid == vlan->vid)
                n++;
        WRITE_ONCE(pmctx->mcast_n_groups, n);
    }
}

void br_multicast_port_ctx_deinit(net_bridge_mcast_port_ctx* pmctx)
{
    // Deleted before the lock is taken, because this waits for callbacks that take the same lock.
    // With the router timers gone, no expiry competes with the removal from the lists below.
    timer_delete_sync(&pmctx->ip6_mc_router_timer);
    timer_delete_sync(&pmctx->ip4_mc_router_timer);
    // The record goes after this; its own queries must not fire again.
    timer_delete_sync(&pmctx->ip6_own_query.tmr);
    timer_delete_sync(&pmctx->ip4_own_query.tmr);
    spin_bh_guard g(&pmctx->port->br->multicast_lock);
    bool del = br_multicast_rport_del(&pmctx->ip6_rlist);
    // Both removals have to run, so the results are joined with |= ; a short-circuiting || would
    // skip the second list. One notification then covers both.
    del |= br_multicast_rport_del(&pmctx->ip4_rlist);
    if (del)
        br_multicast_rport_del_notify(pmctx);
}

// ---- The wake-up call ----

int br_multicast_set_wakeupcall(net_bridge_port* p, unsigned long val)
{
    // The value is the number of echo requests sent to each host, kept in eight bits; 0 turns the
    // wake-up call off.
    if (val > 255)
        return -EINVAL;
    WRITE_ONCE(p->multicast_wakeupcall, u8(val));
    return 0;
}

// The wake-up timer of one FDB entry: the echo requests to its host.
void br_multicast_send_wakeupcall(timer* t)
{
    auto* fdb = container_of(t, net_bridge_fdb_entry, wakeupcall_timer);
    rcu_read_guard rcu;
    net_bridge_port* port = READ_ONCE(fdb->dst);
    if (!port)
        return;
    net_bridge* br = port->br;
    // Read once, so that the test for zero and the number of frames sent agree even if the setting
    // changes meanwhile.
    const unsigned copies = READ_ONCE(port->multicast_wakeupcall);
    if (!copies)
        return;
    const in6_addr daddr = br_wakeupcall_ll_addr(fdb->key.addr);
    in6_addr saddr{};
    if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, &daddr, 0, &saddr))
        return;
    sk_buff* skb = __netdev_alloc_skb_ip_align(br->dev, BR_WAKEUPCALL_FRAME_LEN, GFP_ATOMIC);
    if (!skb)
        return;
    u8* d = static_cast<u8*>(skb_put(skb, BR_WAKEUPCALL_FRAME_LEN));
    memset(d, 0, BR_WAKEUPCALL_FRAME_LEN);
    // Sent to the host's own MAC, so the frame wakes that one host instead of the whole segment.
    memcpy(d, fdb->key.addr, ETH_ALEN);
    memcpy(d + 6, br->dev->dev_addr, ETH_ALEN);
    put_unaligned_be16(ETH_P_IPV6, d + 12);
    u8* ip = d + ETH_HLEN;
    put_unaligned_be32(0x60000000u, ip);
    put_unaligned_be16(8, ip + 4);
    ip[6] = NEXTHDR_ICMP;
    ip[7] = 1;
    memcpy(ip + 8, &saddr, 16);
    memcpy(ip + 24, &daddr, 16);
    u8* icmp = ip + 40;
    icmp[0] = ICMPV6_ECHO_REQUEST;
    icmp[1] = 0;
    put_unaligned_be16(BR_WAKEUPCALL_ECHO_ID, icmp + 4);
    put_unaligned_be16(0, icmp + 6);
    const __wsum sum = csum_ipv6_nofold(&saddr, &daddr, 8, NEXTHDR_ICMP, csum_partial(icmp, 8, 0));
    put_unaligned_be16(csum_fold(sum), icmp + 2);
    skb->protocol = P_IPV6;
    skb->dev = port->dev;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb_set_transport_header(skb, ETH_HLEN + sizeof(ipv6hdr));
    skb_pull(skb, ETH_HLEN);
    // Sends copies - 1 clones and then the frame itself: for 3, the loop runs with i = 1 and 2,
    // and the original is the third. If a clone fails, the original is freed and the remaining
    // requests are dropped.
    for (unsigned i = 1; i < copies; i++) {
        sk_buff* c = skb_clone(skb, GFP_ATOMIC);
        if (!c) {
            kfree_skb(skb);
            return;
        }
        br_wakeupcall_xmit(c);
    }
    br_wakeupcall_xmit(skb);
}

// A frame for the bridge itself: an echo reply to a wake-up call draws an
// MLD general query without response delay, sent to that host's MAC only.
// The frame itself is left as it is, to be passed up.
void br_multicast_wakeupcall_rcv(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb,
                                 u16 vid)
{
    // Frames in a VLAN are passed over, matching br_multicast_schedule_wakeupcalls, which wakes no
    // host learned in one.
    if (!pmctx || !READ_ONCE(pmctx->port->multicast_wakeupcall) || vid)
        return;
    net_bridge* br = brmctx->br;
    const ethhdr* eth = br_eth_hdr(skb);
    // The source MAC becomes the destination of the answer, so it has to be a proper unicast
    // address.
    if (eth->h_proto != P_IPV6 || !ether_addr_equal(eth->h_dest, br->dev->dev_addr) ||
        !is_valid_ether_addr(eth->h_source))
        return;
    const unsigned nh = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, nh + sizeof(ipv6hdr)))
        return;
    const unsigned plen = nh_ip6_payload_len(skb);
    // The stated payload has to be present and nonzero before the ICMPv6 check reads it. An echo
    // reply behind extension headers is not taken, since ICMPv6 has to follow the IPv6 header
    // directly.
    if ((skb_network_header(skb)[0] >> 4) != 6 || !plen || nh + sizeof(ipv6hdr) + plen > skb->len ||
        *nh_field(skb, offsetof(ipv6hdr, nexthdr)) != NEXTHDR_ICMP)
        return;
    skb_set_transport_header(skb, int(nh + sizeof(ipv6hdr)));
    if (ipv6_mc_check_icmpv6(skb))
        return;
    if (!pskb_may_pull(skb, nh + sizeof(ipv6hdr) + 8))
        return;
    const u8* icmp = skb_transport_header(skb);
    if (icmp[0] != ICMPV6_ECHO_REPLY || get_unaligned_be16(icmp + 4) != BR_WAKEUPCALL_ECHO_ID)
        return;
    u8 host[ETH_ALEN];
    // The Ethernet header is looked up anew: pskb_may_pull can move the frame's data, which would
    // leave the eth pointer from above dangling.
    memcpy(host, br_eth_hdr(skb)->h_source, ETH_ALEN);
    in6_addr all{};
    all.s6_addr[0] = 0xff;
    all.s6_addr[1] = 0x02;
    all.s6_addr[15] = 1;
    const in6_addr any{};
    sk_buff* q = br_ip6_multicast_alloc_query(brmctx, nullptr, &all, &any, false, false, false, nullptr, true);
    if (!q)
        return;
    q->dev = pmctx->port->dev;
    // Only the Ethernet destination is replaced. The IPv6 destination stays all nodes, as a
    // general query requires, and no checksum covers the MAC, so none needs updating.
    memcpy(reinterpret_cast<ethhdr*>(q->data)->h_dest, host, ETH_ALEN);
    br_multicast_count(br, pmctx->port, q, ICMPV6_MGM_QUERY, BR_MCAST_DIR_TX);
    skb_pull(q, ETH_HLEN);
    br_wakeupcall_xmit(q);
}

// ---- Querier and router settings ----

int br_multicast_set_vlan_router(net_bridge_vlan* v, u8 mcast_router)
{
    if (br_vlan_is_master(v))
        return br_multicast_set_router(&v->br_mcast_ctx, mcast_router);
    return br_multicast_set_port_router(&v->port_mcast_ctx, mcast_router);
}

// Switching the querier off stops no timers: the next expiry finds it off in
// br_multicast_send_query and does not arm itself again. Setting the value already in force
// returns early, so the startup queries are not repeated.
int br_multicast_set_querier(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    spin_bh_guard g(&brmctx->br->multicast_lock);
    const bool on = val != 0;
    if (brmctx->multicast_querier == on)
        return 0;
    brmctx->multicast_querier = on;
    if (!on)
        return 0;
    const unsigned long max_delay = brmctx->multicast_query_response_interval;
    // Memberships are unknown until hosts have answered the first query, so
    // br_multicast_querier_exists holds back for one response time. If another querier is present,
    // its queries have already drawn those answers and no delay is needed.
    if (!timer_pending(&brmctx->ip4_other_query.tmr))
        mod_timer(&brmctx->ip4_other_query.delay_timer, jiffies + max_delay);
    br_multicast_start_querier(brmctx, &brmctx->ip4_own_query);
    if (!timer_pending(&brmctx->ip6_other_query.tmr))
        mod_timer(&brmctx->ip6_other_query.delay_timer, jiffies + max_delay);
    br_multicast_start_querier(brmctx, &brmctx->ip6_own_query);
    return 0;
}

int br_multicast_set_igmp_version(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    if (val != 2 && val != 3)
        return -EINVAL;
    // The lock keeps the change from falling into the middle of a query that a timer is building,
    // as those are built under the same lock.
    spin_bh_guard g(&brmctx->br->multicast_lock);
    brmctx->multicast_igmp_version = u8(val);
    return 0;
}

int br_multicast_set_mld_version(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    if (val != 1 && val != 2)
        return -EINVAL;
    spin_bh_guard g(&brmctx->br->multicast_lock);
    brmctx->multicast_mld_version = u8(val);
    return 0;
}

int br_multicast_set_router(net_bridge_mcast_ctx* brmctx, unsigned long val)
{
    spin_bh_guard g(&brmctx->br->multicast_lock);
    switch (val) {
    case MDB_RTR_TYPE_DISABLED:
    case MDB_RTR_TYPE_PERM:
        br_mc_router_state_change(brmctx->br, val == MDB_RTR_TYPE_PERM);
        // The waiting form of the deletion would deadlock with callbacks that take the lock held
        // here. A callback already under way gets the lock later, sees the new mode and does
        // nothing.
        timer_delete(&brmctx->ip4_mc_router_timer);
        timer_delete(&brmctx->ip6_mc_router_timer);
        brmctx->multicast_router = u8(val);
        return 0;
    case MDB_RTR_TYPE_TEMP_QUERY:
        // Coming from another mode, the bridge is no router until a query is seen. If the mode is
        // unchanged, a learned state must not be reported as gone.
        if (brmctx->multicast_router != MDB_RTR_TYPE_TEMP_QUERY)
            br_mc_router_state_change(brmctx->br, false);
        brmctx->multicast_router = u8(val);
        return 0;
    default:
        return -EINVAL;
    }
}

int br_multicast_set_port_router(net_bridge_mcast_port_ctx* pmctx, unsigned long val)
{
    net_bridge_mcast_ctx* brmctx = br_multicast_bridge_ctx(pmctx);
    spin_bh_guard g(&brmctx->br->multicast_lock);
    const unsigned long now = jiffies;
    // Setting the same mode again changes nothing, except that the temporary mode gets a fresh
    // term in both families.
    if (pmctx->multicast_router == val) {
        if (val == MDB_RTR_TYPE_TEMP) {
            mod_timer(&pmctx->ip4_mc_router_timer, now + brmctx->multicast_querier_interval);
            mod_timer(&pmctx->ip6_mc_router_timer, now + brmctx->multicast_querier_interval);
        }
        return 0;
    }
    bool del = false;
    switch (val) {
    case MDB_RTR_TYPE_DISABLED:
        // The mode is set before the notification, so br_multicast_rport_del_notify does not take
        // the port for one whose temporary term ran out and put it back to learning.
        pmctx->multicast_router = MDB_RTR_TYPE_DISABLED;
        del |= br_multicast_rport_del(&pmctx->ip4_rlist);
        del |= br_multicast_rport_del(&pmctx->ip6_rlist);
        timer_delete(&pmctx->ip4_mc_router_timer);
        timer_delete(&pmctx->ip6_mc_router_timer);
        if (del)
            br_multicast_rport_del_notify(pmctx);
        return 0;
    case MDB_RTR_TYPE_TEMP_QUERY:
        pmctx->multicast_router = MDB_RTR_TYPE_TEMP_QUERY;
        // The port leaves both lists until the next query is seen on it. A router timer still
        // running does no harm, as its callback finds the port unlisted and reports nothing.
        del |= br_multicast_rport_del(&pmctx->ip4_rlist);
        del |= br_multicast_rport_del(&pmctx->ip6_rlist);
        if (del)
            br_multicast_rport_del_notify(pmctx);
        return 0;
    case MDB_RTR_TYPE_PERM:
        pmctx->multicast_router = MDB_RTR_TYPE_PERM;
        // A permanent router port has no term. A port already on a list stays there, since
        // br_multicast_add_router leaves listed nodes alone.
        timer_delete(&pmctx->ip4_mc_router_timer);
        timer_delete(&pmctx->ip6_mc_router_timer);
        br_multicast_add_router(pmctx, &pmctx->ip4_rlist, &brmctx->ip4_mc_router_list);
        br_multicast_add_router(pmctx, &pmctx->ip6_rlist, &brmctx->ip6_mc_router_list);
        return 0;
    case MDB_RTR_TYPE_TEMP:
        // Set before the calls below, because marking a port as router is refused while its mode
        // is still disabled or permanent.
        pmctx->multicast_router = MDB_RTR_TYPE_TEMP;
        br_ip4_multicast_mark_router(brmctx, pmctx);
        br_ip6_multicast_mark_router(brmctx, pmctx);
        return 0;
    default:
        return -EINVAL;
    }
}

// ---- Querier and router state ----

bool br_multicast_querier_exists(net_bridge_mcast_ctx* brmctx, const ethhdr* eth, const net_bridge_mdb_entry* mdb)
{
    switch (eth->h_proto) {
    case P_IP:
        // The bridge's own querier or another one will do, but not within the delay after either
        // appeared, while answers may still be outstanding.
        return !timer_pending(&brmctx->ip4_other_query.delay_timer) &&
               (brmctx->multicast_querier || timer_pending(&brmctx->ip4_other_query.tmr));
    case P_IPV6:
        return !timer_pending(&brmctx->ip6_other_query.delay_timer) &&
               ((brmctx->multicast_querier && br_opt_get(brmctx->br, BROPT_HAS_IPV6_ADDR)) ||
                timer_pending(&brmctx->ip6_other_query.tmr));
    default:
        // Groups that are plain MAC addresses have no IGMP or MLD and therefore no querier. For
        // them an entry in the database is enough.
        return mdb && mdb->addr.proto == be16{};
    }
}

bool br_multicast_is_router(net_bridge_mcast_ctx* brmctx, const sk_buff* skb)
{
    switch (brmctx->multicast_router) {
    case MDB_RTR_TYPE_PERM:
        return true;
    case MDB_RTR_TYPE_TEMP_QUERY:
        if (skb) {
            // A frame is judged by its own family: an IGMP querier seen on the bridge does not
            // make it a router for IPv6. Without a frame either family will do.
            if (skb->protocol == P_IP)
                return timer_pending(&brmctx->ip4_mc_router_timer);
            if (skb->protocol == P_IPV6)
                return timer_pending(&brmctx->ip6_mc_router_timer);
            return false;
        }
        return timer_pending(&brmctx->ip4_mc_router_timer) || timer_pending(&brmctx->ip6_mc_router_timer);
    default:
        return false;
    }
}

// Copies the record without the multicast lock and repeats the copy if a writer was active, so
// port and address belong together. The sequence count of dest is left untouched.
void br_multicast_read_querier(const br_mcast_querier* querier, br_mcast_querier* dest)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&querier->seq);
        dest->port_ifidx = querier->port_ifidx;
        dest->addr = querier->addr;
    } while (read_seqcount_retry(&querier->seq, seq));
}

// The caller has to be in an RCU read section and may use the port only within it. The interface
// may have left the bridge, or joined another, since its index was recorded, which is why the
// port's bridge is compared.
net_bridge_port* __br_multicast_get_querier_port(net_bridge* br, const br_mcast_querier* querier)
{
    const int ifidx = querier->port_ifidx;
    if (!ifidx)
        return nullptr;
    net_device* dev = dev_get_by_index_rcu(dev_net(br->dev), ifidx);
    if (!dev)
        return nullptr;
    net_bridge_port* p = br_port_get_check_rcu(dev);
    return p && p->br == br ? p : nullptr;
}

// Room for what br_multicast_dump_querier_state writes: 4 bytes for the nest, 8 + 12 + 8 for the
// IPv4 address, timer and port, and 20 + 12 + 8 for IPv6, which makes 72.
size_t br_multicast_querier_state_size() { return 72; }

// Adds a nested attribute with the querier of each family. With snooping off it adds nothing and
// returns 0; if the message has no room it returns -EMSGSIZE and takes the partial nest out again.
int br_multicast_dump_querier_state(sk_buff* skb, const net_bridge_mcast_ctx* brmctx, int nest_attr)
{
    net_bridge* br = brmctx->br;
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED) || br_multicast_ctx_vlan_global_disabled(brmctx))
        return 0;
    nlattr* nest = nla_nest_start(skb, nest_attr);
    if (!nest)
        return -EMSGSIZE;
    rcu_read_guard rcu;
    br_mcast_querier q{};
    if (brmctx->multicast_querier || timer_pending(&brmctx->ip4_other_query.tmr)) {
        br_multicast_read_querier(&brmctx->ip4_querier, &q);
        if (nla_put(skb, BRIDGE_QUERIER_IP_ADDRESS, 4, &q.addr.src.ip4))
            goto out_err;
        // The remaining time and the port describe another querier. While the bridge itself does
        // the asking, the address alone is written.
        if (timer_pending(&brmctx->ip4_other_query.tmr)) {
            if (nla_put_u64_64bit(skb, BRIDGE_QUERIER_IP_OTHER_TIMER, br_timer_value(&brmctx->ip4_other_query.tmr),
                                  BRIDGE_QUERIER_PAD))
                goto out_err;
            if (net_bridge_port* p = __br_multicast_get_querier_port(br, &q))
                if (nla_put_u32(skb, BRIDGE_QUERIER_IP_PORT, u32(p->dev->ifindex)))
                    goto out_err;
        }
    }
    if (brmctx->multicast_querier || timer_pending(&brmctx->ip6_other_query.tmr)) {
        br_multicast_read_querier(&brmctx->ip6_querier, &q);
        if (nla_put(skb, BRIDGE_QUERIER_IPV6_ADDRESS, 16, &q.addr.src.ip6))
            goto out_err;
        if (timer_pending(&brmctx->ip6_other_query.tmr)) {
            if (nla_put_u64_64bit(skb, BRIDGE_QUERIER_IPV6_OTHER_TIMER,
                                  br_timer_value(&brmctx->ip6_other_query.tmr), BRIDGE_QUERIER_PAD))
                goto out_err;
            if (net_bridge_port* p = __br_multicast_get_querier_port(br, &q))
                if (nla_put_u32(skb, BRIDGE_QUERIER_IPV6_PORT, u32(p->dev->ifindex)))
                    goto out_err;
        }
    }
    // If nothing was written behind the nest's header, the empty nest is removed so that the
    // reader does not find an attribute without content.
    if (skb_tail_pointer(skb) == reinterpret_cast<u8*>(nest) + NLA_HDRLEN)
        nla_nest_cancel(skb, nest);
    else
        nla_nest_end(skb, nest);
    return 0;
out_err:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

// Takes the multicast lock itself, so callers must not hold it. dev has to be a bridge, since its
// private data is used as one without a check, and the answer is for the bridge's own context, not
// for a VLAN's.
bool br_multicast_router(const net_device* dev)
{
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    spin_bh_guard g(&br->multicast_lock);
    return br_multicast_is_router(&br->multicast_ctx, nullptr);
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(br_multicast_router);

}  // namespace orvek
