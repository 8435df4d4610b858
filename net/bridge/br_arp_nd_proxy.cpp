// Proxy ARP and ARP/ND suppression: the bridge answers ARP requests and
// neighbour solicitations from the neighbour tables of its device, on
// behalf of hosts behind proxying or suppressing ports, and marks the frame
// so that flooding keeps it away from suppressing ports.
//
// Runs in the receive softirq or the bridge device's transmit, under RCU;
// neighbour entries are held by a reference dropped before returning and
// replies are allocated atomically.
#include <cstddef>

#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/inetdevice.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "br_private.h"

namespace orvek {

namespace {

constexpr unsigned ARPHRD_IEEE1394_TYPE = 24;
constexpr u8 ND_OPT_SOURCE_LL = 1, ND_OPT_TARGET_LL = 2;
constexpr unsigned NA_LEN = sizeof(nd_msg) + 8;  // one link-layer option

// A neighbour entry that may be answered from.
bool neigh_valid(const neighbour* n) { return n->state & NUD_USABLE; }

void neigh_ha_copy(neighbour* n, u8* ha, unsigned len)
{
    unsigned seq;
    do {
        seq = read_seqbegin(&n->ha_seq);
        memcpy(ha, n->ha, len);
    } while (read_seqretry(&n->ha_seq, seq));
}

// The device the bridge's neighbour tables are read for: the bridge, or the
// VLAN device stacked on it for the frame's VLAN.
net_device* lookup_dev(net_bridge* br, const sk_buff* skb, u16 vid)
{
    if (!vid)
        return br->dev;
    return __vlan_find_dev_deep_rcu(br->dev, skb->vlan_proto, vid);
}

// The PVID replies are compared with: the ingress port's, or the bridge's
// for frames the host sent.
u16 reply_pvid(const net_bridge* br, const net_bridge_port* p)
{
    return br_get_pvid(p ? nbp_vlan_group_rcu(p) : br_vlan_group_rcu(br));
}

// Tags a reply like its request, except on the PVID (untagged there).
void tag_reply(sk_buff* reply, be16 vlan_proto, u16 vlan_tci, const net_bridge* br, const net_bridge_port* p)
{
    if ((vlan_tci & VLAN_VID_MASK) == reply_pvid(br, p))
        reply->vlan_all = 0;
    else
        __vlan_hwaccel_put_tag(reply, vlan_proto, vlan_tci);
}

// Hands a reply built for the host itself up the bridge device.
void deliver_to_host(sk_buff* reply, net_bridge* br)
{
    reply->protocol = eth_type_trans(reply, br->dev);
    reply->ip_summed = CHECKSUM_UNNECESSARY;
    netif_rx(reply);
}

void br_arp_send(net_bridge* br, const net_bridge_port* p, net_device* dev, be32 dest_ip, be32 src_ip,
                 const u8* dest_hw, const u8* src_hw, const u8* target_hw, be16 vlan_proto, u16 vlan_tci)
{
    if (!vlan_tci) {
        arp_send(ARPOP_REPLY, ETH_P_ARP, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
        return;
    }
    sk_buff* reply = arp_create(ARPOP_REPLY, ETH_P_ARP, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!reply)
        return;
    tag_reply(reply, vlan_proto, vlan_tci, br, p);
    if (p) {
        arp_xmit(reply);
    } else {
        skb_reset_mac_header(reply);
        deliver_to_host(reply, br);
    }
}

int br_chk_addr_ip(net_device* dev, void* data)
{
    const be32 ip = *static_cast<const be32*>(data);
    in_device* in_dev = __in_dev_get_rcu(dev);
    // A device without IPv4 configuration owns only 0.0.0.0.
    be32 addr{};
    if (in_dev)
        addr = inet_confirm_addr(dev_net(dev), in_dev, be32{}, ip, RT_SCOPE_HOST);
    return addr == ip ? 1 : 0;
}

bool br_is_local_ip(net_device* dev, be32 ip)
{
    be32 key = ip;
    if (br_chk_addr_ip(dev, &key))
        return true;
    // Devices stacked on the lookup device (VLAN devices, macvlans...).
    return netdev_walk_all_upper_dev_rcu(dev, br_chk_addr_ip, &key) != 0;
}

int br_chk_addr_ip6(net_device* dev, void* data)
{
    const auto* addr = static_cast<const in6_addr*>(data);
    return ipv6_chk_addr(dev_net(dev), addr, dev, 0) ? 1 : 0;
}

bool br_is_local_ip6(net_device* dev, in6_addr* addr)
{
    if (br_chk_addr_ip6(dev, addr))
        return true;
    return netdev_walk_all_upper_dev_rcu(dev, br_chk_addr_ip6, addr) != 0;
}

// One neighbour advertisement answering the solicitation in request.
void br_nd_send(net_bridge* br, const net_bridge_port* p, sk_buff* request, neighbour* n, be16 vlan_proto,
                u16 vlan_tci)
{
    net_device* dev = request->dev;
    if (!dev)
        return;
    if (skb_linearize(request))
        return;
    // The link-layer reserve, rounded as the IPv6 output rounds it; the
    // Ethernet header is written there whatever the device declares.
    const unsigned ll_space = (max(unsigned(dev->hard_header_len), unsigned(ETH_HLEN)) + dev->needed_headroom + 15u) & ~15u;
    const unsigned len = ll_space + sizeof(ipv6hdr) + NA_LEN + dev->needed_tailroom;
    sk_buff* reply = alloc_skb(len, GFP_ATOMIC);
    if (!reply)
        return;
    reply->protocol = P_IPV6;
    reply->dev = dev;
    skb_reserve(reply, int(ll_space));
    skb_push(reply, ETH_HLEN);
    skb_reset_mac_header(reply);

    // The request's headers are read where they lie: the sender may have
    // built the frame at any offset.
    const u8* nh = skb_network_header(request);
    in6_addr req_saddr;
    memcpy(&req_saddr, nh + offsetof(ipv6hdr, saddr), sizeof(req_saddr));
    const u8* ns = nh + sizeof(ipv6hdr);
    const u8* ns_opt = ns + offsetof(nd_msg, opt);
    const bool dad = ipv6_addr_any(&req_saddr);

    // The destination MAC: the solicitation's source link-layer option, else
    // its Ethernet source. A malformed option list gets no answer.
    const u8* daddr = br_eth_hdr(request)->h_source;
    // The options end with the IPv6 payload (link padding is no option).
    const int in_frame = int(request->len) - (skb_network_offset(request) + int(sizeof(ipv6hdr)));
    const int payload_len = get_unaligned_be16(nh + offsetof(ipv6hdr, payload_len));
    const int ns_olen = min(in_frame, payload_len) - int(sizeof(nd_msg));
    for (int i = 0; i < ns_olen - 1; i += ns_opt[i + 1] << 3) {
        if (!ns_opt[i + 1] || i + (ns_opt[i + 1] << 3) > ns_olen) {
            kfree_skb(reply);
            return;
        }
        if (ns_opt[i] == ND_OPT_SOURCE_LL) {
            daddr = ns_opt + i + 2;
            break;
        }
    }

    u8 n_ha[ETH_ALEN];
    neigh_ha_copy(n, n_ha, ETH_ALEN);
    auto* eth = reinterpret_cast<ethhdr*>(skb_mac_header(reply));
    static constexpr u8 all_nodes_mac[ETH_ALEN] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    memcpy(eth->h_dest, dad ? all_nodes_mac : daddr, ETH_ALEN);
    memcpy(eth->h_source, n_ha, ETH_ALEN);
    eth->h_proto = P_IPV6;
    skb_pull(reply, ETH_HLEN);

    skb_reset_network_header(reply);
    auto* ip6 = static_cast<u8*>(skb_put(reply, sizeof(ipv6hdr)));
    memset(ip6, 0, sizeof(ipv6hdr));
    // Version 6 with the upper traffic-class bits of the request.
    ip6[0] = u8(0x60 | (skb_network_header(request)[0] & 0x0f));
    put_unaligned_be16(u16(NA_LEN), ip6 + 4);
    ip6[6] = NEXTHDR_ICMP;
    ip6[7] = 255;
    in6_addr saddr, dst;
    memcpy(&saddr, n->key, sizeof(saddr));
    if (dad) {
        dst = in6_addr{};
        dst.s6_addr[0] = 0xff;
        dst.s6_addr[1] = 0x02;
        dst.s6_addr[15] = 1;
    } else {
        dst = req_saddr;
    }
    memcpy(ip6 + 8, &saddr, 16);
    memcpy(ip6 + 24, &dst, 16);

    skb_set_transport_header(reply, int(sizeof(ipv6hdr)));
    auto* na = static_cast<u8*>(skb_put(reply, NA_LEN));
    memset(na, 0, NA_LEN);
    na[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
    u8 flags = 0x20;  // override
    if (n->ntf_flags & NTF_IS_ROUTER)
        flags |= 0x80;
    if (!dad)
        flags |= 0x40;  // solicited
    na[4] = flags;
    memcpy(na + 8, ns + offsetof(nd_msg, target), 16);
    na[24] = ND_OPT_TARGET_LL;
    na[25] = 1;
    memcpy(na + 26, n_ha, ETH_ALEN);
    const __wsum sum = csum_ipv6_nofold(&saddr, &dst, NA_LEN, NEXTHDR_ICMP, csum_partial(na, int(NA_LEN), 0));
    put_unaligned_be16(csum_fold(sum), na + 2);
    reply->ip_summed = CHECKSUM_UNNECESSARY;

    if (vlan_tci)
        tag_reply(reply, vlan_proto, vlan_tci, br, p);
    if (p) {
        skb_push(reply, ETH_HLEN);
        dev_queue_xmit(reply);
    } else {
        skb_push(reply, ETH_HLEN);
        deliver_to_host(reply, br);
    }
}

}  // namespace

void br_recalculate_neigh_suppress_enabled(net_bridge* br)
{
    bool neigh_suppress = false;
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list) {
        if (p->flags & (BR_NEIGH_SUPPRESS | BR_NEIGH_VLAN_SUPPRESS)) {
            neigh_suppress = true;
            break;
        }
    }
    br_opt_toggle(br, BROPT_NEIGH_SUPPRESS_ENABLED, neigh_suppress);
}

bool br_is_neigh_suppress_enabled(const net_bridge_port* p, u16 vid)
{
    if (!p)
        return false;
    if (vid && (p->flags & BR_NEIGH_VLAN_SUPPRESS)) {
        const net_bridge_vlan* v = br_vlan_find(nbp_vlan_group_rcu(p), vid);
        return v && (READ_ONCE(v->priv_flags) & BR_VLFLAG_NEIGH_SUPPRESS_ENABLED);
    }
    return p->flags & BR_NEIGH_SUPPRESS;
}

void br_do_proxy_suppress_arp(sk_buff* skb, net_bridge* br, u16 vid, net_bridge_port* p)
{
    net_device* dev = br->dev;
    BR_INPUT_SKB_CB(skb)->proxyarp_replied = 0;
    if (dev->flags & IFF_NOARP)
        return;
    const unsigned hln = dev->addr_len;
    const unsigned hdr_len = dev->type == ARPHRD_IEEE1394_TYPE ? hln + 16 : 8 + 2 * (hln + 4);
    const unsigned nh = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, nh + hdr_len))
        return;
    const u8* arp = skb_network_header(skb);
    const u16 op = get_unaligned_be16(arp + 6);
    if (get_unaligned_be16(arp + 2) != ETH_P_IP || arp[4] != hln || arp[5] != 4)
        return;
    u8 sha[MAX_ADDR_LEN];
    be32 sip, tip;
    memcpy(sha, arp + 8, hln);
    memcpy(&sip, arp + 8 + hln, 4);
    memcpy(&tip, arp + 8 + hln + 4 + hln, 4);
    const u32 t = be32_to_cpu(tip);
    if ((t >> 24) == 127 || (t & 0xf0000000u) == 0xe0000000u)
        return;

    const bool suppress = br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED);
    if (suppress) {
        if (br_is_neigh_suppress_enabled(p, vid))
            return;
        if (op == 3 || op == 4)  // reverse ARP
            return;
        if (sip == tip) {  // gratuitous ARP
            BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
            return;
        }
    }
    if (op != ARPOP_REQUEST)
        return;

    net_device* vlandev = lookup_dev(br, skb, vid);
    if (!vlandev)
        return;
    if (suppress && br_is_local_ip(vlandev, tip)) {
        // The host answers for its own addresses.
        BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
        return;
    }
    neighbour* n = neigh_lookup(&arp_tbl, &tip, vlandev);
    if (!n)
        return;
    if (!neigh_valid(n)) {
        neigh_release(n);
        return;
    }
    u8 n_ha[MAX_ADDR_LEN];
    neigh_ha_copy(n, n_ha, hln);
    net_bridge_fdb_entry* f = br_fdb_find_rcu(br, n_ha, vid);
    if (!f) {
        neigh_release(n);
        return;
    }
    const net_bridge_port* fp = READ_ONCE(f->dst);
    const bool replied = (p && (p->flags & BR_PROXYARP)) || (fp && (fp->flags & BR_PROXYARP_WIFI)) ||
                         br_is_neigh_suppress_enabled(fp, vid);
    if (replied && memcmp(n_ha, sha, hln)) {
        br_arp_send(br, p, skb->dev, sip, tip, sha, n_ha, sha, vid ? skb->vlan_proto : be16{},
                    vid ? skb->vlan_tci : u16(0));
        BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
    } else if (suppress) {
        BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
    }
    neigh_release(n);
}

// The message is copied to msg: in the frame it may lie at any alignment.
const nd_msg* br_is_nd_neigh_msg(const sk_buff* skb, nd_msg* msg)
{
    const void* m = br_header_pointer(skb, skb_network_offset(skb) + int(sizeof(ipv6hdr)), sizeof(nd_msg), msg);
    if (!m)
        return nullptr;
    if (m != msg)
        memcpy(msg, m, sizeof(*msg));
    const u8 type = msg->icmph.icmp6_type;
    if (msg->icmph.icmp6_code != 0 || (type != NDISC_NEIGHBOUR_SOLICITATION && type != NDISC_NEIGHBOUR_ADVERTISEMENT))
        return nullptr;
    return msg;
}

void br_do_suppress_nd(sk_buff* skb, net_bridge* br, u16 vid, net_bridge_port* p, const nd_msg* msg)
{
    BR_INPUT_SKB_CB(skb)->proxyarp_replied = 0;
    if (br_is_neigh_suppress_enabled(p, vid))
        return;
    if (msg->icmph.icmp6_type == NDISC_NEIGHBOUR_ADVERTISEMENT) {
        // An unsolicited advertisement goes no further than non-suppressing
        // ports; a solicited one answers someone's solicitation.
        if (!(reinterpret_cast<const u8*>(msg)[4] & 0x40))
            BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
        return;
    }
    in6_addr saddr, daddr;
    memcpy(&saddr, skb_network_header(skb) + offsetof(ipv6hdr, saddr), sizeof(saddr));
    memcpy(&daddr, skb_network_header(skb) + offsetof(ipv6hdr, daddr), sizeof(daddr));
    if (ipv6_addr_equal(&saddr, &daddr)) {
        BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
        return;
    }
    net_device* vlandev = lookup_dev(br, skb, vid);
    if (!vlandev)
        return;
    in6_addr target = msg->target;
    if (br_is_local_ip6(vlandev, &target)) {
        BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
        return;
    }
    neigh_table* tbl = ipv6_stub ? ipv6_stub->nd_tbl : nullptr;
    if (!tbl)
        return;
    neighbour* n = neigh_lookup(tbl, &target, vlandev);
    if (!n)
        return;
    if (!neigh_valid(n)) {
        neigh_release(n);
        return;
    }
    u8 n_ha[ETH_ALEN];
    neigh_ha_copy(n, n_ha, ETH_ALEN);
    net_bridge_fdb_entry* f = br_fdb_find_rcu(br, n_ha, vid);
    if (!f) {
        neigh_release(n);
        return;
    }
    if (br_is_neigh_suppress_enabled(READ_ONCE(f->dst), vid)) {
        if (vid)
            br_nd_send(br, p, skb, n, skb->vlan_proto, skb->vlan_tci);
        else
            br_nd_send(br, p, skb, n, be16{}, 0);
        BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
    } else if (br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED)) {
        BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
    }
    neigh_release(n);
}

}  // namespace orvek
